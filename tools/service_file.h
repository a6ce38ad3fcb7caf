// Where the forwarding service reads its settings: VORN_SETTINGS_FILE, or the file the
// VORN_SYSLOGCLIENT_SETTINGS= line of its defaults file names. The defaults file is parsed,
// never sourced, by the same rules as the run script's.
#ifndef VORNSYSLOGCTL_SERVICE_FILE_H
#define VORNSYSLOGCTL_SERVICE_FILE_H

#include <string>

namespace vornctl {

// The defaults file: $VORN_SYSLOGCLIENT_DEFAULTS when set and not empty, else the fixed one.
std::string DefaultsFile();

// The service's settings file. False, with *why, when a path the defaults file names cannot be
// used; the run script refuses to start then as well. Its queue settings are the run script's
// alone and are not checked here.
bool ServiceSettingsFile(std::string *file, std::string *why);

}  // namespace vornctl

#endif
