/*
 * Builds the syslog-ng driver text for one remote destination, after checking the values that go
 * into it against each other and against the rules in value_rules.
 */
#include "rules/destination_text.h"

#include "rules/value_rules.h"

namespace vorn {

// The result ends without a semicolon or a surrounding block; extra goes in as given, so its text
// must already be valid options.
std::optional<std::string> NetworkDriver(const Destination &destination, std::string_view extra) {
    const ServerKind kind = ServerKindOf(destination.server);
    const std::string port = std::to_string(destination.port);
    // A host name may go with either family, a literal address just with its own. The comparison
    // of the two empty() results refuses a certificate without a key and the reverse.
    if (kind == ServerKind::kNone || !IsPort(port) ||
        (destination.tls && (destination.udp || !IsSafePath(destination.ca_path))) ||
        (destination.ip_family != 4 && destination.ip_family != 6) ||
        (kind == ServerKind::kIpv6 && destination.ip_family != 6) ||
        (kind == ServerKind::kIpv4 && destination.ip_family != 4) ||
        destination.cert_path.empty() != destination.key_path.empty() ||
        (!destination.cert_path.empty() &&
         (!destination.tls || !IsSafePath(destination.cert_path) ||
          !IsSafePath(destination.key_path)))) {
        return std::nullopt;
    }
    std::string text = (destination.rfc5424 ? "syslog(\"" : "network(\"") + destination.server +
                       "\" port(" + port + ")";
    if (destination.tls) {
        text += " transport(\"tls\") tls(ca-file(\"" + destination.ca_path + "\")";
        if (!destination.cert_path.empty()) {
            text += " cert-file(\"" + destination.cert_path + "\") key-file(\"" +
                    destination.key_path + "\")";
        }
        // The server must present a certificate that the CA file vouches for. The last parenthesis
        // closes tls( opened above.
        text += " peer-verify(required-trusted))";
    } else {
        text += destination.udp ? " transport(\"udp\")" : " transport(\"tcp\")";
    }
    if (destination.ip_family == 6) {
        text += " ip-protocol(6)";
    }
    text += extra;
    text += ")";
    return text;
}

}  // namespace vorn
