// Whether a process is the daemon we started: its pid, owner, executable and start time must
// all agree. A pid alone may have been reused, and a command line is anyone's to write.
#ifndef VORN_LIBEXEC_DAEMON_IDENTITY_H
#define VORN_LIBEXEC_DAEMON_IDENTITY_H

#include <sys/types.h>

#include <string>

namespace vorn::helper {

struct DaemonIdentity {
    pid_t pid = 0;
    // Field 22 of /proc/PID/stat: clock ticks after boot, unique for the pid while it lives.
    unsigned long long start_time = 0;
};

enum class Liveness { kAlive, kGone, kUnknown };

// Whether PID lives (a zombie counts as gone); with *start_time and *parent when alive.
Liveness ProcessState(pid_t pid, unsigned long long *start_time, pid_t *parent = nullptr);

// Whether IDENTITY is alive with its start time.
Liveness IdentityState(const DaemonIdentity &identity);

// The identity of live PID now, or false.
bool IdentityOf(pid_t pid, DaemonIdentity *identity);

// Alive with its start time, owned by this process's user and running EXECUTABLE (a path
// replaced by an upgrade still counts).
bool IsOurDaemon(const DaemonIdentity &identity, const std::string &executable);

// The absolute path a program name comes to in the children's PATH (ProgramPath), symlinks
// resolved; empty when there is none.
std::string ResolvedProgramPath(const std::string &name);
// This program's own path.
std::string OwnPath();

// Ends the daemon: SIGNAL, up to SECONDS for it to go, then SIGKILL and up to 1 s more. Only a
// process IsOurDaemon confirms is signalled, through a pidfd, so a pid reused meanwhile is never
// hit. True when it is gone (or was not ours to end). *ENDED_BY_SIGNAL, where given, tells
// whether it was alive and went on SIGNAL itself.
bool EndDaemon(const DaemonIdentity &identity, const std::string &executable, int seconds,
               int signal, bool *ended_by_signal = nullptr);

// "PID START_TIME" (a pid alone reads with start time 0, which matches nothing).
bool ReadIdentityFile(const std::string &path, DaemonIdentity *identity);
bool WriteIdentityFile(const std::string &path, const DaemonIdentity &identity);
// The first number of a pid file.
pid_t ReadPidFile(const std::string &path);

}  // namespace vorn::helper

#endif
