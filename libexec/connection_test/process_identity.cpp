/*
 * Reads a process's identity from /proc and turns a stored one back into a pidfd. IdentityOf
 * gathers pid, uid, start time and program path, and PutIdentity stores them as text under a
 * prefix. OpenIfSame takes such a record, opens the pidfd first, reads the identity afresh and
 * hands the pidfd out only when the fields agree. PidfdGetfd, PidfdKill and KillAndWait then work
 * on a pidfd.
 */
#include "connection_test/process_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vorn::connection_test {
namespace {

// A single read takes at most 4095 bytes, so a longer file is cut without notice. An empty file
// counts as a failure.
bool ReadSmallFile(const std::string &path, std::string *text) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    char buffer[4096];
    const ssize_t size = read(fd.get(), buffer, sizeof(buffer) - 1);
    if (size <= 0) {
        return false;
    }
    text->assign(buffer, static_cast<std::size_t>(size));
    return true;
}

// strtoull alone would accept blanks, a sign or trailing text, so anything but digits is refused
// first: "12a" and "-1" both fail.
bool ParseNumber(const std::string &text, unsigned long long *number) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *number = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdGetfd(int pidfd, int fd) {
    return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

int PidfdKill(int pidfd) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
}

long long Milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool IdentityOf(pid_t pid, ProcessIdentity *identity) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string stat;
    std::string status;
    if (pid <= 0 || !ReadSmallFile(dir + "/stat", &stat) ||
        !ReadSmallFile(dir + "/status", &status)) {
        return false;
    }
    // The command name may itself hold ") ".
    const std::size_t close = stat.rfind(") ");
    if (close == std::string::npos) {
        return false;
    }
    // For "812 (a) b) S 1 ..." this leaves "S 1 ...", with the state letter at the front.
    std::string fields = stat.substr(close + 2);
    if (fields.empty() || fields[0] == 'Z' || fields[0] == 'X') {
        return false;
    }
    // Field 3 (the state) is the first here; the start time is field 22.
    std::size_t at = 0;
    // Each of the 19 rounds steps over one field and its blank, so at ends on the first digit of
    // field 22.
    for (int field = 3; field < 22; ++field) {
        at = fields.find(' ', at);
        if (at == std::string::npos) {
            return false;
        }
        ++at;
    }
    const std::size_t end = fields.find(' ', at);
    unsigned long long start = 0;
    if (!ParseNumber(fields.substr(at, end - at), &start)) {
        return false;
    }
    const std::size_t uid_line = status.find("\nUid:\t");
    if (uid_line == std::string::npos) {
        return false;
    }
    // Six is the length of the searched text; the first number after it, up to the next tab, is
    // the real uid.
    const std::size_t uid_at = uid_line + 6;
    unsigned long long uid = 0;
    if (!ParseNumber(status.substr(uid_at, status.find('\t', uid_at) - uid_at), &uid)) {
        return false;
    }
    char exe[4096];
    const ssize_t size = readlink((dir + "/exe").c_str(), exe, sizeof(exe));
    // readlink cuts a long path silently, so a completely filled buffer is taken as truncated.
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof(exe)) {
        return false;
    }
    // Nothing is stored until every check has passed, so a false return leaves the caller's struct
    // as it was.
    identity->pid = pid;
    identity->uid = static_cast<uid_t>(uid);
    identity->start_time = start;
    identity->exe.assign(exe, static_cast<std::size_t>(size));
    // A program file replaced while the process runs (a package upgrade) is still its program.
    const std::string replaced = " (deleted)";
    if (identity->exe.size() > replaced.size() &&
        identity->exe.compare(identity->exe.size() - replaced.size(), replaced.size(), replaced) ==
            0) {
        identity->exe.erase(identity->exe.size() - replaced.size());
    }
    return true;
}

void PutIdentity(const ProcessIdentity &identity, const std::string &prefix,
                 std::map<std::string, std::string> *record) {
    (*record)[prefix + "pid"] = std::to_string(identity.pid);
    (*record)[prefix + "uid"] = std::to_string(identity.uid);
    (*record)[prefix + "start_time"] = std::to_string(identity.start_time);
    (*record)[prefix + "exe"] = identity.exe;
}

UniqueFd OpenIfSame(const std::map<std::string, std::string> &record, const std::string &prefix) {
    const auto field = [&](const char *name) {
        const auto found = record.find(prefix + name);
        return found == record.end() ? std::string() : found->second;
    };
    unsigned long long pid = 0;
    if (!ParseNumber(field("pid"), &pid) || pid == 0 || pid > 4194304) {
        return UniqueFd();
    }
    UniqueFd pidfd(PidfdOpen(static_cast<pid_t>(pid)));
    if (!pidfd) {
        return pidfd;
    }
    // Read after the pidfd is open: it cannot stand for a later process with this pid.
    ProcessIdentity now;
    // A missing record field reads as empty text, which matches no uid, start time or path read
    // here.
    if (IdentityOf(static_cast<pid_t>(pid), &now) && std::to_string(now.uid) == field("uid") &&
        std::to_string(now.start_time) == field("start_time") && now.exe == field("exe")) {
        return pidfd;
    }
    return UniqueFd();
}

// A zero group is skipped because kill(0) would signal the caller's own group. The pidfd turns
// readable once the process has ended; a negative timeout becomes 0, since poll would otherwise
// wait without end.
bool KillAndWait(int pidfd, pid_t group, int timeout_ms) {
    if (group > 0) {
        kill(-group, SIGKILL);
    }
    PidfdKill(pidfd);
    pollfd wait{pidfd, POLLIN, 0};
    return poll(&wait, 1, timeout_ms > 0 ? timeout_ms : 0) == 1;
}

}  // namespace vorn::connection_test
