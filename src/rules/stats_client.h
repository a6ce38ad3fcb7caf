// The one client of a daemon's STATS command on its control socket, for the library, its helper
// and the tool: the forwarder's status and the connection test both read their counters so.
#ifndef VORN_RULES_STATS_CLIENT_H
#define VORN_RULES_STATS_CLIENT_H

#include <sys/types.h>

#include <string>

namespace vorn {

// Who must listen on a control socket for its answer to count: a socket that another process
// listens on is not the daemon's, whatever it answers. pid 0 and uid -1 check nothing.
struct StatsPeer {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
};

// The STATS answer from CONTROL_SOCKET, complete (ended by a line of one dot) within TIMEOUT_MS,
// from a listener that PEER describes (by SO_PEERCRED), or false.
bool QueryStats(const std::string &control_socket, int timeout_ms, std::string *answer,
                const StatsPeer &peer = StatsPeer());

}  // namespace vorn

#endif
