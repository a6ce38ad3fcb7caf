// The rules a settings value must pass, the same that the scripts apply before they hand a value
// to the daemon: both are made from the shared facts and run one table of cases.
#ifndef VORN_RULES_VALUE_RULES_H
#define VORN_RULES_VALUE_RULES_H

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

enum class ServerKind { kNone, kIpv4, kIpv6, kName };
enum class FilterKind { kFacility, kSeverity };

// A dotted quad of decimal octets without leading zeros.
bool IsIpv4(std::string_view text);
// The textual forms of RFC 4291, section 2.2, without a zone index.
bool IsIpv6(std::string_view text);
// An RFC 1123 host name, none whose labels are all numbers (decimal, or hexadecimal after 0x):
// the resolver may read such a name as an address.
bool IsHostName(std::string_view text);
ServerKind ServerKindOf(std::string_view text);
// Decimal, no leading zeros, in the port range.
bool IsPort(std::string_view text);
bool IsTransport(std::string_view text);
// rfc3164 or rfc5424, in that case; an empty value is the default, rfc3164.
bool IsFormat(std::string_view text);
// Absolute, of letters, digits and the path punctuation only, no longer than a settings value.
bool IsSafePath(std::string_view text);
// Empty when the forwarding service, sandboxed by its unit, can read the file at PATH; else why
// not (the unit hides /home, /root and /run/user from it), for a file it reads: the CA, the
// client certificate and its key. The path is judged as written and as its links resolve.
std::string HiddenFromService(const std::string &path);
// Items split at commas; blanks around a name and empty items ignored, names matched in any
// case, aliases taken.
bool IsFilterList(FilterKind kind, std::string_view text);
// The list as the daemon's names, by the rules of IsFilterList, an alias given as its name (the
// daemon would read "security" as another facility). False with *unknown the first item that is
// no name, or empty when the list is too long.
bool FilterNamesOf(FilterKind kind, std::string_view text, std::vector<std::string> *names,
                   std::string *unknown);

}  // namespace vorn

#endif
