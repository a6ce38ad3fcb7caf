// Which process is the test's daemon: a pid alone may name a later process by the time anyone
// looks, so a daemon is ours only when its pid, owner, executable and start time all agree
// with what its start recorded.
#ifndef VORN_LIBEXEC_CONNECTION_TEST_PROCESS_IDENTITY_H
#define VORN_LIBEXEC_CONNECTION_TEST_PROCESS_IDENTITY_H

#include <sys/types.h>

#include <map>
#include <string>

#include "unique_fd.h"

namespace vorn::connection_test {

struct ProcessIdentity {
    pid_t pid = 0;
    uid_t uid = 0;
    unsigned long long start_time = 0;  // field 22 of /proc/PID/stat
    std::string exe;
};

// Of a live process (not a zombie); false when it has gone.
bool IdentityOf(pid_t pid, ProcessIdentity *identity);

void PutIdentity(const ProcessIdentity &identity, const std::string &prefix,
                 std::map<std::string, std::string> *record);

// A pidfd of the process that the record's PREFIX fields describe, when it still is that
// process; -1 otherwise. The pidfd pins the process: signals through it never reach a later one.
UniqueFd OpenIfSame(const std::map<std::string, std::string> &record, const std::string &prefix);

// SIGKILL through the pidfd (to its process group when group is set), then up to timeout_ms for
// it to go. True when it has.
bool KillAndWait(int pidfd, pid_t group, int timeout_ms);

long long Milliseconds();

// The pidfd calls, by syscall: this glibc's header declares them without C linkage.
int PidfdOpen(pid_t pid);
int PidfdGetfd(int pidfd, int fd);
int PidfdKill(int pidfd);

}  // namespace vorn::connection_test

#endif
