// The forwarding service's verbs, as the run script hands them over: start, stop, restart and
// status, with the run script's exit statuses.
#ifndef VORN_LIBEXEC_FORWARDER_SERVICE_H
#define VORN_LIBEXEC_FORWARDER_SERVICE_H

#include <string>

namespace vorn::helper {

// Files in the run state directory that the holder uses too.
inline constexpr char kLockFileName[] = "lock";
inline constexpr char kTakenFileName[] = "log-socket.taken";
// syslog-ng's own view of the server's name (name_lookup.h).
inline constexpr char kHostsFileName[] = "forward.hosts";

// start, stop, restart: 0 done, 1 refused or failed; status: 0 running, 3 stopped, 4 unknown;
// 2 for an unknown verb.
int ForwardVerb(const std::string &verb);

// The holder of the log socket (descriptor 3): runs PROGRAM on it, again whenever it dies,
// until SIGTERM; gives up on one that keeps dying, and tells the logger at HOST_LOG so.
int Hold(const std::string &pid_file, const std::string &config_file, const std::string &host_log,
         char **program);

// In the holder's child: PROGRAM takes descriptor 3 as a service manager hands one over; with
// HOSTS, its host names come from that file alone.
int ExecListening(pid_t holder, const std::string &hosts, char **program);

// Runs PROGRAM with its host names from HOSTS alone (a mount namespace of its own), as the
// forwarder runs: syslog-ng's check of a configuration resolves the server's name too.
bool UseHostsFile(const std::string &hosts);
int ExecWithHosts(const std::string &hosts, char **program);

}  // namespace vorn::helper

#endif
