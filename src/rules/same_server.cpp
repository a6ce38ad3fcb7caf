#include "rules/same_server.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "rules/value_rules.h"

namespace vorn {
namespace {

// The 16 bytes of an IPv6 address, IPv4 as an IPv4-mapped one; false for a name.
bool AddressBytes(std::string_view text, unsigned char (*bytes)[16]) {
    const std::string copy(text);
    in_addr v4{};
    if (ServerKindOf(text) == ServerKind::kIpv4 && inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
        std::memset(*bytes, 0, sizeof *bytes);
        (*bytes)[10] = 0xff;
        (*bytes)[11] = 0xff;
        std::memcpy(*bytes + 12, &v4, sizeof v4);
        return true;
    }
    return ServerKindOf(text) == ServerKind::kIpv6 &&
           inet_pton(AF_INET6, copy.c_str(), *bytes) == 1;
}

std::string NameKey(std::string_view name) {
    std::string key(name);
    for (char &c : key) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

}  // namespace

const char kSameServerTwice[] =
    "the same server, port and transport as the first destination: every message would be sent "
    "twice";

bool IsSameServer(std::string_view server, long port, bool udp, std::string_view server2,
                  long port2, bool udp2) {
    if (port != port2 || udp != udp2 || server.empty() || server2.empty()) {
        return false;
    }
    unsigned char first[16];
    unsigned char second[16];
    const bool first_address = AddressBytes(server, &first);
    const bool second_address = AddressBytes(server2, &second);
    if (first_address || second_address) {
        return first_address && second_address && std::memcmp(first, second, sizeof first) == 0;
    }
    return NameKey(server) == NameKey(server2);
}

}  // namespace vorn
