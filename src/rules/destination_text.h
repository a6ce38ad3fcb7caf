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
    // A client certificate and its key for TLS, both or neither.
    std::string cert_path{};
    std::string key_path{};
    // IETF syslog, octet-counted over TCP and TLS, instead of the BSD format.
    bool rfc5424 = false;
};

// `network("SERVER" port(N) transport(...) ...EXTRA)`, or nothing when a value breaks its rule
// (a value is never pasted unchecked: one could close the string and add a command). TLS over
// UDP, TLS without a CA path, and a client certificate without its key (or either without TLS)
// break the rules too. EXTRA is the caller's own options text. In RFC 5424 a template makes the
// message and, over TCP and TLS, its octet count.
std::optional<std::string> NetworkDriver(const Destination &destination, std::string_view extra);

}  // namespace vorn

#endif
