// The settings file's extension keys for the tool: a client certificate pair and the format of
// a destination, and the second destination's keys. The class of the eight keys neither reads
// nor writes them; the host layer keeps every other line when they are written.
#ifndef VORNSYSLOGCTL_EXTENSION_FILE_H
#define VORNSYSLOGCTL_EXTENSION_FILE_H

#include <string>

#include "api_view.h"
#include "options.h"
#include "vornsyslogclient.h"

namespace vornctl {

// The extension keys of DESTINATION that the file at PATH holds: for 1 the client pair and the
// format, for 2 every server2_ key. Keys not there are left out.
Pairs ReadExtensionPairs(const std::string &path, int destination);

// The options given, over PAIRS, as DESTINATION's keys: for 1 only the client pair and the
// format (the eight keys go through the class), for 2 every destination option.
void ApplyExtensionOptions(const SettingOptions &options, int destination, Pairs *pairs);

// Destination 2's keys as a settings object, for the descriptions that take one.
void DescribeSecond(const Pairs &pairs, VornSyslogSetting *setting);

// Writes PAIRS into the file at PATH, other lines as they were; false with *why.
bool WritePairs(const std::string &path, const Pairs &pairs, std::string *why);

}  // namespace vornctl

#endif
