#ifndef VORNHOST_ATOMIC_WRITE_H
#define VORNHOST_ATOMIC_WRITE_H

#include <functional>
#include <string>

namespace vornhost {

// Gets the file's old text ("" when there is none) and makes the new one; false gives up.
using EditText = std::function<bool(const std::string &old_text, std::string *new_text)>;

// Replaces the file at path, or the file a symlink there points to, with edit's text.
// 0 on success, -errno on failure (-EINVAL when edit gave up, -EFBIG for a text too large; the
// file is then as it was, unless only the final directory sync failed).
int ReplaceFile(const char *path, const EditText &edit);

}  // namespace vornhost

#endif  // VORNHOST_ATOMIC_WRITE_H
