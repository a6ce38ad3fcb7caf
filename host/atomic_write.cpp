#include "atomic_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "file_text.h"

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

// The path of the file that a symlink chain at path ends in, which need not exist yet.
bool ResolveTarget(const char *path, std::string *target) {
    *target = path;
    for (int hops = 0; hops <= kMaxSymlinks; ++hops) {
        struct stat st;
        if (lstat(target->c_str(), &st) != 0) {
            return errno == ENOENT;
        }
        if (!S_ISLNK(st.st_mode)) {
            return true;
        }
        char link[PATH_MAX];
        ssize_t length = readlink(target->c_str(), link, sizeof link);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof link) {
            return false;
        }
        std::string next(link, static_cast<size_t>(length));
        *target = next.front() == '/' ? next : DirectoryOf(*target) + "/" + next;
    }
    return false;
}

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

bool SyncDirectory(const std::string &directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Some file systems cannot sync a directory; their rename is as durable as it gets.
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    close(fd);
    return ok;
}

// 1 with the old text and its mode bits, 0 when there is no file, -1 on a failure.
int ReadOld(const std::string &target, std::string *text, mode_t *mode) {
    int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, st.st_size, text);
    close(fd);
    if (!ok) {
        return -1;
    }
    *mode = st.st_mode & 07777;
    return 1;
}

int WriteReplacement(const std::string &target, const EditText &edit) {
    std::string old_text;
    mode_t mode = 0;
    int had_file = ReadOld(target, &old_text, &mode);
    std::string new_text;
    if (had_file < 0 || !edit(old_text, &new_text)) {
        return -1;
    }
    const std::string temp = target + ".tmp";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    bool ok = WriteAll(fd, new_text) && (had_file == 0 || fchmod(fd, mode) == 0) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
        unlink(temp.c_str());
        return -1;
    }
    return SyncDirectory(DirectoryOf(target)) ? 0 : -1;
}

}  // namespace

// Readers take no lock, so the file only ever changes by a rename of a complete, synced temp
// file: a reader sees the old text or the new one, and a crash leaves one of them whole. Writers
// serialise their read-modify-write with an flock on "<target>.lock", which the kernel drops when
// its holder dies, so a killed writer blocks no one; the temp name is fixed because only the lock
// holder uses it, and the next writer removes what a killed one left.
int ReplaceFile(const char *path, const EditText &edit) {
    std::string target;
    if (!ResolveTarget(path, &target)) {
        return -1;
    }
    const std::string lock_path = target + ".lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        return -1;
    }
    int locked;
    do {
        locked = flock(lock, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    int result = -1;
    try {
        result = locked == 0 ? WriteReplacement(target, edit) : -1;
    } catch (...) {
        result = -1;
    }
    close(lock);
    return result;
}

}  // namespace vornhost
