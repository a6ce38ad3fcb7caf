// The delivery check over TCP and TLS: the test passes only when the server has every byte the
// daemon wrote and the connection closed in order.
#ifndef VORN_LIBEXEC_CONNECTION_TEST_DELIVERY_CHECK_H
#define VORN_LIBEXEC_CONNECTION_TEST_DELIVERY_CHECK_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace vorn::connection_test {

// Takes a copy of the daemon's connection to port (pidfd_getfd), waits until everything the
// daemon wrote is acknowledged (over TLS the handshake done and the record after it sent),
// SIGKILLs the daemon so that it cannot shut the connection down itself (syslog-ng shuts it
// down both ways, which turns whatever the server still sends, session tickets or its
// close_notify, into a reset), then closes the copy in order: our FIN, everything the server
// sends read up to its FIN, no reset. Nothing when delivered, else the reason; all by
// deadline_ms (monotonic), which deadline_text names in the reasons.
std::optional<std::string> ConfirmDelivery(int pidfd, pid_t pid, long port, bool tls,
                                           long long deadline_ms, const std::string &deadline_text);

}  // namespace vorn::connection_test

#endif
