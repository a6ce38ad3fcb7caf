#ifndef VORNHOST_ATOMIC_WRITE_H
#define VORNHOST_ATOMIC_WRITE_H

#include <functional>
#include <string>

namespace vornhost {

// What an edit made of the old text: a new one to put in its place, nothing to change, or a
// refusal.
enum class EditAnswer { kReplace, kKeep, kRefuse };

// Gets the file's old text ("" when there is none, had_file false) and makes the new one.
using EditText =
    std::function<EditAnswer(const std::string &old_text, bool had_file, std::string *new_text)>;

// Replaces the file at path, or the file a symlink there points to, with edit's text; edit runs
// under the writers' lock, so a read, a decision and a write of one caller are one commit.
// 0 on success (and when edit kept the file), -errno on failure (-EINVAL when edit refused,
// -EFBIG for a text too large; the file is then as it was, unless only the final directory sync
// failed).
int ReplaceFile(const char *path, const EditText &edit);

}  // namespace vornhost

#endif  // VORNHOST_ATOMIC_WRITE_H
