// Child processes that start the same whoever calls: the caller's open descriptors, signal
// dispositions and mask, environment, PATH and locale never reach the child. Every program the
// library, its helper and the tool run goes through here.
#ifndef VORN_PROCESS_CHILD_PROCESS_H
#define VORN_PROCESS_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn {

// The PATH every child gets: a caller's (cron's /usr/bin:/bin, say) must not decide whether
// syslog-ng is found.
inline constexpr const char kChildPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

struct ChildSpec {
    // argv[0] is the program: an absolute path, or a name looked up in kChildPath.
    std::vector<std::string> argv;
    // The child's whole environment as NAME=VALUE, besides PATH=kChildPath and LC_ALL=C, which
    // are always set (a PATH or LC_ALL given here is replaced).
    std::vector<std::string> environment;
    // Descriptors of the caller handed to the child as 3, 4, ... in this order; every other
    // descriptor from 3 up is closed in the child.
    std::vector<int> keep;
    // The child's 0, 1 and 2: a descriptor of the caller, or -1 for /dev/null.
    int in = -1;
    int out = -1;
    int err = -1;
    // A process group of its own, so that a timeout ends the child's children too.
    bool own_group = true;
};

// How a child ended, as the shell tells it: its exit status, or 128 + the signal that ended it.
// kSpawnFailed: it could not be started (the program is missing, not executable, or fork
// failed); errno_value holds why. kTimedOut: it ran past its time and was killed with its group.
struct ChildResult {
    enum Kind { kExited, kSpawnFailed, kTimedOut, kLost } kind = kLost;
    int status = -1;      // for kExited: 0..255, or 128 + signal
    int errno_value = 0;  // for kSpawnFailed and kLost
};

// The program's path: NAME itself when it holds a slash, else the first executable of that name
// in kChildPath, so the lookup never depends on the caller's PATH; NAME again when there is none.
std::string ProgramPath(const std::string &name);

// Starts the child; its pid, or -errno when it could not be started.
pid_t SpawnChild(const ChildSpec &spec);

// Waits for the child for at most timeout_ms (negative: no limit). On timeout it sends SIGKILL
// to the child (its group when it has one), reaps it and answers kTimedOut. kLost: the child
// could not be waited for (the caller ignores SIGCHLD, so the kernel reaped it).
ChildResult WaitChild(pid_t pid, int timeout_ms, bool own_group = true);

// Starts the child, waits for it for at most timeout_ms and answers how it ended.
ChildResult RunChild(const ChildSpec &spec, int timeout_ms);

// As RunChild, with the child's standard output read into output, at most max_bytes of it (the
// rest is read and dropped, so the child never blocks on a full pipe).
ChildResult RunChildCapture(ChildSpec spec, int timeout_ms, std::size_t max_bytes,
                            std::string *output);

}  // namespace vorn

#endif
