#include "daemon_identity.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "atomic_write.h"
#include "process/child_process.h"
#include "unique_fd.h"

namespace vorn::helper {
namespace {

// Reads at most size - 1 bytes of a small file; false when it cannot be read.
bool ReadSmall(const std::string &path, char *buffer, std::size_t size, int *error) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        *error = errno;
        return false;
    }
    std::size_t used = 0;
    while (used + 1 < size) {
        const ssize_t got = read(fd.get(), buffer + used, size - 1 - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    buffer[used] = '\0';
    return true;
}

std::string Executable(pid_t pid) {
    char target[PATH_MAX + 16];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) {
        return "";
    }
    std::string path(target, static_cast<std::size_t>(size));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.erase(path.size() - deleted.size());
    }
    return path;
}

// The same file, where the path reads otherwise: a process with a view of the mounts of its own
// (syslog-ng under the holder, in a chroot) names its executable from the root of that view.
bool SameExecutable(pid_t pid, const std::string &executable) {
    struct stat running {};
    struct stat file {};
    return stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
           stat(executable.c_str(), &file) == 0 && running.st_dev == file.st_dev &&
           running.st_ino == file.st_ino;
}

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSignal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Up to MS for the process behind PIDFD to end.
bool WaitGone(int pidfd, const DaemonIdentity &identity, int ms) {
    for (int waited = 0; waited <= ms; waited += 20) {
        pollfd entry{pidfd, POLLIN, 0};
        if (poll(&entry, 1, 20) > 0) {
            return true;
        }
        // A zombie is not readable until reaped by its parent, but it is gone for us.
        if (IdentityState(identity) == Liveness::kGone) {
            return true;
        }
    }
    return false;
}

}  // namespace

Liveness ProcessState(pid_t pid, unsigned long long *start_time, pid_t *parent) {
    if (pid <= 0) {
        return Liveness::kGone;
    }
    char text[1024];
    int error = 0;
    if (!ReadSmall("/proc/" + std::to_string(pid) + "/stat", text, sizeof text, &error)) {
        return error == ENOENT || error == ESRCH ? Liveness::kGone : Liveness::kUnknown;
    }
    // The command name may itself hold ") ", so the fields start after the last one.
    const char *close_paren = std::strrchr(text, ')');
    if (close_paren == nullptr || close_paren[1] != ' ') {
        return Liveness::kUnknown;
    }
    const char *field = close_paren + 2;  // field 3, the state
    if (*field == 'Z' || *field == 'X' || *field == 'x') {
        return Liveness::kGone;
    }
    unsigned long long values[20] = {};
    // Fields 4 to 22 are numbers.
    const char *at = field + 1;
    for (int index = 4; index <= 22; ++index) {
        char *end = nullptr;
        errno = 0;
        const long long value = std::strtoll(at, &end, 10);
        if (end == at || errno != 0) {
            return Liveness::kUnknown;
        }
        values[index - 4] = static_cast<unsigned long long>(value);
        at = end;
    }
    if (parent != nullptr) {
        *parent = static_cast<pid_t>(values[0]);
    }
    *start_time = values[22 - 4];
    return Liveness::kAlive;
}

Liveness IdentityState(const DaemonIdentity &identity) {
    unsigned long long start = 0;
    const Liveness state = ProcessState(identity.pid, &start);
    if (state == Liveness::kAlive && start != identity.start_time) {
        return Liveness::kGone;
    }
    return state;
}

bool IdentityOf(pid_t pid, DaemonIdentity *identity) {
    unsigned long long start = 0;
    if (ProcessState(pid, &start) != Liveness::kAlive) {
        return false;
    }
    identity->pid = pid;
    identity->start_time = start;
    return true;
}

bool IsOurDaemon(const DaemonIdentity &identity, const std::string &executable) {
    if (identity.pid <= 0 || identity.start_time == 0 ||
        IdentityState(identity) != Liveness::kAlive) {
        return false;
    }
    struct stat info {};
    if (stat(("/proc/" + std::to_string(identity.pid)).c_str(), &info) != 0 ||
        info.st_uid != geteuid()) {
        return false;
    }
    return !executable.empty() &&
           (Executable(identity.pid) == executable || SameExecutable(identity.pid, executable)) &&
           // Read last: the pid could have been reused while the other checks ran.
           IdentityState(identity) == Liveness::kAlive;
}

std::string ResolvedProgramPath(const std::string &name) {
    const std::string found = ProgramPath(name);
    char resolved[PATH_MAX];
    // A bare name back means none was found: resolved, it would be a file of the working
    // directory.
    if (found.find('/') == std::string::npos || realpath(found.c_str(), resolved) == nullptr) {
        return "";
    }
    return resolved;
}

std::string OwnPath() {
    return Executable(getpid());
}

bool EndDaemon(const DaemonIdentity &identity, const std::string &executable, int seconds,
               int signal, bool *ended_by_signal) {
    if (ended_by_signal != nullptr) {
        *ended_by_signal = false;
    }
    const UniqueFd pidfd(PidfdOpen(identity.pid));
    if (!pidfd) {
        return true;
    }
    // Checked after the pidfd is open: the process it names is the one that passed.
    if (!IsOurDaemon(identity, executable)) {
        return true;
    }
    const bool signalled = PidfdSignal(pidfd.get(), signal) == 0;
    bool gone = !signalled || WaitGone(pidfd.get(), identity, seconds * 1000);
    if (ended_by_signal != nullptr) {
        *ended_by_signal = signalled && gone;
    }
    if (!gone) {
        gone = PidfdSignal(pidfd.get(), SIGKILL) != 0 || WaitGone(pidfd.get(), identity, 1000);
    }
    return gone;
}

bool ReadIdentityFile(const std::string &path, DaemonIdentity *identity) {
    char text[128];
    int error = 0;
    if (!ReadSmall(path, text, sizeof text, &error)) {
        return false;
    }
    long long pid = 0;
    unsigned long long start = 0;
    const int got = std::sscanf(text, "%lld %llu", &pid, &start);
    if (got < 1 || pid <= 0 || pid > INT_MAX) {
        return false;
    }
    identity->pid = static_cast<pid_t>(pid);
    identity->start_time = got == 2 ? start : 0;
    return true;
}

bool WriteIdentityFile(const std::string &path, const DaemonIdentity &identity) {
    const std::string text =
        std::to_string(identity.pid) + " " + std::to_string(identity.start_time) + "\n";
    // The service's lock orders its writers, and the file's directory is root's alone, so a
    // symlink there is root's own and is followed.
    vornhost::ReplaceOptions options;
    options.own_mode = 0600;
    options.lock = false;
    return vornhost::WriteFileText(path.c_str(), text, options) == 0;
}

pid_t ReadPidFile(const std::string &path) {
    DaemonIdentity identity;
    return ReadIdentityFile(path, &identity) ? identity.pid : 0;
}

}  // namespace vorn::helper
