// The syslog-ng text of a remote destination, written in one place for the connection test's
// daemon and for the forwarder, so that what a test passes is what the forwarder sends.
#ifndef VORN_RULES_DESTINATION_TEXT_H
#define VORN_RULES_DESTINATION_TEXT_H

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

struct Destination {
    std::string server;
    long port = 0;
    bool udp = false;
    bool tls = false;
    std::string ca_path;
    // 6 when the server is an IPv6 address or a name that resolves to IPv6 only; syslog-ng
    // otherwise asks for IPv4 addresses and finds none.
    int ip_family = 4;
};

// `network("SERVER" port(N) transport(...) ...EXTRA)`, or nothing when a value breaks its rule
// (a value is never pasted unchecked: one could close the string and add a command). TLS over
// UDP, and TLS without a CA path, break the rules too. EXTRA is the caller's own options text.
std::optional<std::string> NetworkDriver(const Destination &destination, std::string_view extra);

}  // namespace vorn

#endif
