// A destination's keys beyond the eight, for the tool: a client certificate pair and the format
// of a destination, and the second destination's keys, taken from what the host API loaded and
// changed by the options.
#ifndef VORNSYSLOGCTL_DESTINATION_KEYS_H
#define VORNSYSLOGCTL_DESTINATION_KEYS_H

#include <string>

#include "api_view.h"
#include "options.h"
#include "vornsyslogclient.h"

namespace vornctl {

// The name of a first destination's key (server_...) for DESTINATION (2: server2_...).
std::string KeyOf(int destination, const char *key);

// The keys of DESTINATION among the loaded extension keys: for 1 the client pair and the
// format, for 2 every server2_ key.
Pairs DestinationPairs(const Pairs &extension, int destination);

// The options given, over PAIRS, as DESTINATION's keys: for 1 only the client pair and the
// format (the eight keys go through the class), for 2 every destination option.
void ApplyExtensionOptions(const SettingOptions &options, int destination, Pairs *pairs);

// Destination 2's keys as a settings object, for the descriptions that take one.
void DescribeSecond(const Pairs &pairs, VornSyslogSetting *setting);

}  // namespace vornctl

#endif
