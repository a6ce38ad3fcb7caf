#ifndef VORNHOST_ATOMIC_WRITE_H
#define VORNHOST_ATOMIC_WRITE_H

#include <sys/types.h>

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

// How the helper's own state files differ from the settings file. They live in directories only
// their writer (root) can write to, so a symlink there is the writer's own and is followed.
struct ReplaceOptions {
    // Where set (>= 0), the file is the writer's own with this mode, whatever the old one had;
    // otherwise a new file gets 0644 and a replaced one keeps its owner, group and mode.
    int own_mode = -1;
    // Writers take the flock on "<target>.lock". A caller whose own lock already orders every
    // writer of the file sets this false, and leaves no lock file beside it.
    bool lock = true;
};

int ReplaceFile(const char *path, const EditText &edit, const ReplaceOptions &options);

// Replaces the file at path with text, whatever it held: ReplaceFile's result.
int WriteFileText(const char *path, const std::string &text, const ReplaceOptions &options);

}  // namespace vornhost

#endif  // VORNHOST_ATOMIC_WRITE_H
