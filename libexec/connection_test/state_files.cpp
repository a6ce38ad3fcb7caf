/*
 * Manages the test's files on disk: the private state directory and its lock, the key=value
 * records, and the control socket with its temporary directory. TakeTestLock either adopts a lock
 * descriptor handed over in the environment or prepares the directory and takes the lock itself;
 * the record writers rely on that lock. MakeControlDir makes a private directory in /tmp,
 * PlaceControlSocket moves a finished socket to its fixed path, and RemoveControlLeftovers clears
 * what earlier runs left behind.
 */
#include "connection_test/state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "atomic_write.h"
#include "rules/connection_test_lock.h"
#include "unique_fd.h"
#include "vorn_facts.h"

namespace vorn::connection_test {
namespace {

// MakeControlDir's template has to begin with this, or RemoveControlLeftovers will not find its
// directories.
const char kControlDirPrefix[] = "vorn-syslogclient-test.";

std::string Error(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

int Rename2(const char *from, const char *to, unsigned flags) {
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
}

// Depth-first under the open directory fd; counts down *budget.
bool EmptyDirectory(UniqueFd fd, dev_t device, long *budget, int depth) {
    DIR *dir = fdopendir(fd.get());
    if (dir == nullptr) {
        return false;
    }
    // The stream owns it now, and closedir closes it.
    fd.release();
    bool ok = true;
    for (dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        // The budget is shared by all levels: with 2 left, the third entry met makes it -1 and
        // ends this loop, then those of the levels above at their next entry.
        if (--*budget < 0) {
            ok = false;
            break;
        }
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0 || errno == ENOENT) {
            continue;
        }
        struct stat info {};
        // A directory on another device, such as a mount point, is not entered. The depth limit
        // also bounds the open descriptors, as each level keeps its stream open while it recurses.
        if (depth > 64 || fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode) || info.st_dev != device) {
            ok = false;
            continue;
        }
        UniqueFd child(
            openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // ok stands last so that an earlier failure does not keep this subtree from being emptied.
        ok = child && EmptyDirectory(std::move(child), device, budget, depth + 1) &&
             unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR) == 0 && ok;
    }
    closedir(dir);
    return ok;
}

}  // namespace

bool MakeStateDir(std::string *why) {
    const char *dir = VORN_TEST_STATE_DIR;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        *why = Error(std::string("cannot make ") + dir);
        return false;
    }
    // EEXIST says nothing about what is there, so the path is opened without following a symlink,
    // and owner and mode are checked and set on that descriptor rather than by name.
    const UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0) {
        *why = std::string(dir) + " is not a directory";
        return false;
    }
    const bool ok = (info.st_uid == geteuid() || fchown(fd.get(), geteuid(), getegid()) == 0) &&
                    ((info.st_mode & 07777) == 0700 || fchmod(fd.get(), 0700) == 0);
    if (!ok) {
        *why = Error(std::string("cannot make ") + dir + " private");
    }
    return ok;
}

// Returns 0 with the lock held, -1 when Take reports it busy and -2 on any other failure. An
// unusable handed-over descriptor is no error: the lock is then taken the normal way.
int TakeTestLock(int wait_seconds, TestLock *lock, std::string *why) {
    const char *handed = std::getenv(VORN_TEST_LOCK_FD_VARIABLE);
    if (handed != nullptr && *handed >= '0' && *handed <= '9') {
        char *end = nullptr;
        const long number = std::strtol(handed, &end, 10);
        if (*end == '\0' && number >= 0 && number <= INT_MAX &&
            lock->Adopt(static_cast<int>(number))) {
            return 0;
        }
    }
    if (!MakeStateDir(why)) {
        return -2;
    }
    switch (lock->Take(wait_seconds * 1000, -1, why)) {
        case TestLock::kHeld:
            return 0;
        case TestLock::kBusy:
            return -1;
        case TestLock::kCancelled:
        case TestLock::kFailed:
            break;
    }
    return -2;
}

bool WriteFileAtomically(const std::string &path, const std::string &text) {
    // The test's lock orders every writer of the state directory, which only its owner can write
    // to: no lock file of the writer's own, and the owner's symlink there is followed.
    vornhost::ReplaceOptions options;
    options.own_mode = 0600;
    options.lock = false;
    return vornhost::WriteFileText(path.c_str(), text, options) == 0;
}

// A value with a line break would read back as two lines, so the record is refused before anything
// is written. Keys must hold no '=' or line break, as ReadRecord splits at the first '='.
bool WriteRecord(const std::string &path, const std::map<std::string, std::string> &record) {
    std::string text;
    for (const auto &[key, value] : record) {
        if (value.find('\n') != std::string::npos) {
            return false;
        }
        text += key + "=" + value + "\n";
    }
    return WriteFileAtomically(path, text);
}

std::map<std::string, std::string> ReadRecord(const std::string &path) {
    std::map<std::string, std::string> record;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return record;
    }
    char buffer[8192];
    const ssize_t size = read(fd.get(), buffer, sizeof(buffer));
    std::string text(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // A last line without its line break is dropped, so a record cut at the buffer's end
        // yields no shortened value.
        if (end == std::string::npos) {
            break;
        }
        const std::string line = text.substr(at, end - at);
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            // The line "exe=/a=b" gives key exe and value /a=b; a repeated key keeps its last
            // value.
            record[line.substr(0, equals)] = line.substr(equals + 1);
        }
        at = end + 1;
    }
    return record;
}

// Succeeds when name is already gone. max_entries counts what lies below name; running out returns
// false and leaves a partly emptied tree.
bool RemoveTree(int dirfd, const char *name, long max_entries) {
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    struct stat info {};
    if (fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(info.st_mode)) {
        return false;
    }
    UniqueFd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    long budget = max_entries;
    return fd && EmptyDirectory(std::move(fd), info.st_dev, &budget, 0) &&
           unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

bool PlaceControlSocket(const std::string &made, std::string *why) {
    struct stat info {};
    if (lstat(made.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        *why = "syslog-ng made no control socket";
        return false;
    }
    // Done before the move, so that the socket does not reach its final path with wider
    // permissions.
    if (chmod(made.c_str(), 0600) != 0) {
        *why = "cannot make the control socket private";
        return false;
    }
    // An exchange needs something at the path and a plain move needs nothing there; another
    // user can flip between the two only by winning a race on every single try.
    for (int tries = 0; tries < 1000; ++tries) {
        if (Rename2(made.c_str(), VORN_TEST_CONTROL_SOCKET, RENAME_EXCHANGE) == 0) {
            // What was there is now in our own directory, out of that user's reach by path.
            const std::string dir = made.substr(0, made.rfind('/'));
            const UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd) {
                // For "/tmp/d/ctl" dir is "/tmp/d" and the offset 7 yields "ctl", which now names
                // the old occupant. Failing to remove it is ignored, since the socket is already
                // in place.
                RemoveTree(fd.get(), made.c_str() + dir.size() + 1, 100000);
            }
            return true;
        }
        // ENOENT is taken to mean that the final path is empty, so the plain move is tried; EEXIST
        // from that means something appeared in between, and the loop starts over.
        if (errno != ENOENT) {
            break;
        }
        if (Rename2(made.c_str(), VORN_TEST_CONTROL_SOCKET, RENAME_NOREPLACE) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    *why = Error(std::string("cannot put the control socket at ") + VORN_TEST_CONTROL_SOCKET);
    return false;
}

// Must run before MakeControlDir, since a fresh directory matches as well: right prefix, own uid,
// mode 0700.
void RemoveControlLeftovers() {
    struct stat info {};
    if (lstat(VORN_TEST_CONTROL_SOCKET, &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_uid == geteuid()) {
        unlink(VORN_TEST_CONTROL_SOCKET);
    }
    UniqueFd tmp(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tmp) {
        return;
    }
    DIR *dir = fdopendir(tmp.get());
    if (dir == nullptr) {
        return;
    }
    tmp.release();
    // Bounded: /tmp may hold many entries of other users.
    long entries = 0;
    for (dirent *entry = readdir(dir); entry != nullptr && entries < 100000;
         entry = readdir(dir), ++entries) {
        if (std::strncmp(entry->d_name, kControlDirPrefix, sizeof(kControlDirPrefix) - 1) != 0) {
            continue;
        }
        struct stat found {};
        // /tmp is shared, so the name proves nothing: type, owner and the exact mode mkdtemp gives
        // must match before removal.
        if (fstatat(dirfd(dir), entry->d_name, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(found.st_mode) && found.st_uid == geteuid() &&
            (found.st_mode & 07777) == 0700) {
            RemoveTree(dirfd(dir), entry->d_name, 1000);
        }
    }
    closedir(dir);
}

bool MakeControlDir(std::string *dir, std::string *why) {
    char path[] = "/tmp/vorn-syslogclient-test.XXXXXX";
    if (mkdtemp(path) == nullptr) {
        *why = Error("cannot make a directory for the control socket in /tmp");
        return false;
    }
    *dir = path;
    return true;
}

}  // namespace vorn::connection_test
