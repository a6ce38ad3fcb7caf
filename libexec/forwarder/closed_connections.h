// Connections the server has closed, ended before syslog-ng writes into them. Over TLS syslog-ng
// notices a server's close only when it next writes, and what it writes then is lost: the
// kernel takes it, the server answers with a reset, and the queue counts it as sent. The holder
// looks for its syslog-ng's connections to a TLS server in CLOSE_WAIT (the server's FIN came)
// and destroys them in the kernel, so the next write fails, the queue keeps its messages and
// syslog-ng connects again.
#ifndef VORN_LIBEXEC_CLOSED_CONNECTIONS_H
#define VORN_LIBEXEC_CLOSED_CONNECTIONS_H

#include <sys/types.h>

#include <vector>

namespace vorn::helper {

// Ends PROCESS's TCP connections to one of PORTS that the peer has closed; answers how many.
int EndClosedConnections(pid_t process, const std::vector<int> &ports);

}  // namespace vorn::helper

#endif
