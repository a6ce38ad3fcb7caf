// Whether the second destination names the server of the first again: the same address, port
// and transport would get every message twice, so the check, the page, the tool and the
// forwarder all refuse it under the second destination's server key.
#ifndef VORN_RULES_SAME_SERVER_H
#define VORN_RULES_SAME_SERVER_H

#include <string_view>

namespace vorn {

// The reason given under server2_addr.
extern const char kSameServerTwice[];

// True when both name one server: addresses equal as addresses (2001:db8::1 is 2001:DB8:0::1,
// ::ffff:192.0.2.1 is 192.0.2.1), host names equal in any case, and the same port and transport. A
// name and an address are never resolved to be compared.
bool IsSameServer(std::string_view server, long port, bool udp, std::string_view server2,
                  long port2, bool udp2);

}  // namespace vorn

#endif
