#include "atomic_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "file_text.h"
#include "unique_fd.h"

namespace vornhost {
namespace {

constexpr int kMaxSymlinks = 40;

std::string DirectoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path of the file that a symlink chain at path ends in, which need not exist yet: 0, or
// -errno.
int ResolveTarget(const char *path, std::string *target) {
    *target = path;
    for (int hops = 0; hops <= kMaxSymlinks; ++hops) {
        struct stat st;
        if (lstat(target->c_str(), &st) != 0) {
            return errno == ENOENT ? 0 : -errno;
        }
        if (!S_ISLNK(st.st_mode)) {
            return 0;
        }
        char link[PATH_MAX];
        ssize_t length = readlink(target->c_str(), link, sizeof link);
        if (length < 0) {
            return -errno;
        }
        if (length == 0 || static_cast<size_t>(length) >= sizeof link) {
            return -ENAMETOOLONG;
        }
        std::string next(link, static_cast<size_t>(length));
        *target = next.front() == '/' ? next : DirectoryOf(*target) + "/" + next;
    }
    return -ELOOP;
}

// The errno of a failed call, or fallback where a call failed without one.
int Cause(int fallback) {
    return errno != 0 ? -errno : -fallback;
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// 0, or -errno.
int SyncDirectory(const std::string &directory) {
    const vorn::UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return -errno;
    }
    // Some file systems cannot sync a directory; their rename is as durable as it gets.
    return fsync(fd.get()) == 0 || errno == EINVAL ? 0 : -errno;
}

// The mode of a new file, whatever the umask: the settings hold nothing secret, and the
// services that read them may run as other users.
constexpr mode_t kNewFileMode = 0644;

// The new file takes the old one's owner, group and mode bits, so a save never hands the
// settings to another user or opens them wider; a user who cannot give them back (only root
// can chown) does not save. A new file gets kNewFileMode.
bool TakeOver(int fd, int had_file, const struct stat &old, const ReplaceOptions &options) {
    if (options.own_mode >= 0) {
        // Made by this writer, so already its own.
        return fchmod(fd, static_cast<mode_t>(options.own_mode) & 07777) == 0;
    }
    if (had_file == 0) {
        return fchmod(fd, kNewFileMode) == 0;
    }
    struct stat made;
    if (fstat(fd, &made) != 0) {
        return false;
    }
    // fchown clears set-id bits, so the mode follows it.
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    return fchmod(fd, old.st_mode & 07777) == 0;
}

int WriteReplacement(const std::string &target, const EditText &edit,
                     const ReplaceOptions &options) {
    std::string old_text;
    struct stat old {};
    int had_file = ReadFileText(target.c_str(), &old_text, &old);
    if (had_file < 0) {
        return had_file;
    }
    std::string new_text;
    const EditAnswer answer = edit(old_text, had_file != 0, &new_text);
    if (answer == EditAnswer::kRefuse) {
        return -EINVAL;
    }
    if (answer == EditAnswer::kKeep) {
        return 0;
    }
    if (new_text.size() > kLargestFile) {
        return -EFBIG;
    }
    const std::string temp = target + ".tmp";
    unlink(temp.c_str());
    // Only its owner can open it until it is complete and has its final owner and mode.
    vorn::UniqueFd fd(
        open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return -errno;
    }
    errno = 0;
    bool ok = WriteAll(fd.get(), new_text) && TakeOver(fd.get(), had_file, old, options) &&
              fsync(fd.get()) == 0;
    int result = ok ? 0 : Cause(EIO);
    if (!fd.close() && result == 0) {
        result = Cause(EIO);
    }
    if (result == 0 && rename(temp.c_str(), target.c_str()) != 0) {
        result = -errno;
    }
    if (result != 0) {
        unlink(temp.c_str());
        return result;
    }
    return SyncDirectory(DirectoryOf(target));
}

}  // namespace

// Readers take no lock, so the file only ever changes by a rename of a complete, synced temp
// file: a reader sees the old text or the new one, and a crash leaves one of them whole. Writers
// serialise their read-modify-write with an flock on "<target>.lock", which the kernel drops when
// its holder dies, so a killed writer blocks no one; the temp name is fixed because only the lock
// holder uses it, and the next writer removes what a killed one left.
int ReplaceFile(const char *path, const EditText &edit) {
    return ReplaceFile(path, edit, ReplaceOptions());
}

int ReplaceFile(const char *path, const EditText &edit, const ReplaceOptions &options) {
    std::string target;
    const int resolved = ResolveTarget(path, &target);
    if (resolved != 0) {
        return resolved;
    }
    // Checked again under the lock; this only keeps a lock from being made beside a FIFO or a
    // device that no save could replace anyway.
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    }
    vorn::UniqueFd lock;
    if (options.lock) {
        const std::string lock_path = target + ".lock";
        // Neither a symlink nor a FIFO or device planted at the lock's path is used.
        lock.reset(open(lock_path.c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (!lock) {
            return -errno;
        }
        struct stat lock_st;
        const int checked = fstat(lock.get(), &lock_st) != 0 ? -errno
                            : S_ISREG(lock_st.st_mode)       ? 0
                                                             : -EINVAL;
        if (checked != 0) {
            return checked;
        }
        int locked;
        do {
            locked = flock(lock.get(), LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            return -errno;
        }
    }
    try {
        return WriteReplacement(target, edit, options);
    } catch (...) {
        return -ENOMEM;
    }
}

int WriteFileText(const char *path, const std::string &text, const ReplaceOptions &options) {
    return ReplaceFile(
        path,
        [&text](const std::string &, bool, std::string *new_text) {
            *new_text = text;
            return EditAnswer::kReplace;
        },
        options);
}

}  // namespace vornhost
