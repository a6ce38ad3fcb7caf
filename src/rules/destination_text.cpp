#include "rules/destination_text.h"

#include "rules/value_rules.h"

namespace vorn {
namespace {

// The bytes that RFC 5424's PRINTUSASCII leaves out, but NUL: the controls, space, DEL and
// every byte of 128 and above. The config text must be UTF-8, so they are made at run time, by
// at most 64 a call.
std::string NotPrintable() {
    std::string text;
    int in_call = 0;
    for (int byte = 1; byte < 256; ++byte) {
        if (byte > ' ' && byte < 127) {
            continue;
        }
        text += in_call == 0 ? "$(binary " : " ";
        text += std::to_string(byte);
        if (++in_call == 64) {
            text += ")";
            in_call = 0;
        }
    }
    return in_call == 0 ? text : text + ")";
}

// MACRO's value as a header field of 1 to MOST printable ASCII characters: every other byte
// replaced by '_', cut at MOST, and "-" (the nil value) when it is empty. Quotes as they stand
// inside the template string; the condition's strings are in single quotes, which keep when the
// whole is quoted again for its length.
std::string HeaderField(const char *macro, int most) {
    return "$(substr \\\"$(replace-delimiter \\\"" + NotPrintable() + "\\\" _ \\\"${" + macro +
           ":--}\\\")\\\" 0 " + std::to_string(most) + ")";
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
