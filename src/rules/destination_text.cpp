#include "rules/destination_text.h"

#include "rules/value_rules.h"

namespace vorn {
namespace {

// MACRO's value as a header field of 1 to MOST printable ASCII characters: every other byte
// replaced by '_' (the controls by $(sanitize), space and DEL named to it, and the bytes of 128
// and above, escaped in the config text, by $(replace-delimiter), as sanitize's options must be
// ASCII), cut at MOST, and "-" (the nil value) when it is empty. Quotes as they stand inside the
// template string; sanitize's option is in single quotes, which keep when the whole is quoted
// again for its length. $(binary) would make those bytes too, but evaluates its every argument
// for every message (a third of the intake).
std::string HeaderField(const char *macro, int most) {
    static const char kHex[] = "0123456789abcdef";
    std::string high;
    for (int byte = 128; byte < 256; ++byte) {
        high += "\\x";
        high += kHex[byte / 16];
        high += kHex[byte % 16];
    }
    return "$(substr \\\"$(replace-delimiter \\\"" + high +
           "\\\" _ \\\"$(sanitize --invalid-chars ' \\x7f' \\\"${" + macro +
           ":--}\\\")\\\")\\\" 0 " + std::to_string(most) + ")";
}

// RFC 5424 as its text has it, where syslog-ng's syslog() driver sends the program name as it
// is and ends every octet-counted frame with a newline counted in its length: the header fields
// printable ASCII of their sizes, the time to the microsecond (a local sender's stamp has
// whole seconds only: then the time the message was read), and over TCP and TLS the frame's
// length counted here, RFC 6587's "LENGTH SP MESSAGE" without a newline.
std::string Rfc5424Options(bool udp) {
    const std::string message =
        "<${PRI}>1 $(if ('${S_USEC}' eq '000000') ${R_ISODATE} ${ISODATE}) "
        "${HOST:--} " +
        HeaderField("PROGRAM", 48) + " " + HeaderField("PID", 128) +
        " ${MSGID:--} ${SDATA:--} ${MSG}";
    return " frac-digits(6) template(\"" +
           (udp ? message : "$(length \\\"" + message + "\\\") " + message) + "\")";
}

}  // namespace

std::optional<std::string> NetworkDriver(const Destination &destination, std::string_view extra) {
    const ServerKind kind = ServerKindOf(destination.server);
    const std::string port = std::to_string(destination.port);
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
    std::string text = "network(\"" + destination.server + "\" port(" + port + ")";
    if (destination.tls) {
        text += " transport(\"tls\") tls(ca-file(\"" + destination.ca_path + "\")";
        if (!destination.cert_path.empty()) {
            text += " cert-file(\"" + destination.cert_path + "\") key-file(\"" +
                    destination.key_path + "\")";
        }
        text += " peer-verify(required-trusted))";
    } else {
        text += destination.udp ? " transport(\"udp\")" : " transport(\"tcp\")";
    }
    if (destination.ip_family == 6) {
        text += " ip-protocol(6)";
    }
    if (destination.rfc5424) {
        text += Rfc5424Options(destination.udp);
    }
    text += extra;
    text += ")";
    return text;
}

}  // namespace vorn
