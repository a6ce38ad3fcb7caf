// Texts as JSON string literals.
#ifndef VORNSYSLOGCTL_JSON_TEXT_H
#define VORNSYSLOGCTL_JSON_TEXT_H

#include <string>

namespace vornctl {

// The text as a quoted JSON string. Settings are byte strings, so a byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD: the output always parses as JSON.
std::string JsonString(const std::string &text);

}  // namespace vornctl

#endif
