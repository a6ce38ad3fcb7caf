// Where the forwarding service reads its settings: VORN_SETTINGS_FILE, or the file the
// VORN_SYSLOGCLIENT_SETTINGS= line of its defaults file names, as the host API tells it. The
// defaults file is parsed, never sourced, by the one parser the run script's helper uses.
#ifndef VORNSYSLOGCTL_SERVICE_FILE_H
#define VORNSYSLOGCTL_SERVICE_FILE_H

#include <string>

namespace vornctl {

// The service's settings file. False, with *why, when the defaults file cannot be used; the run
// script refuses to start then as well.
bool ServiceSettingsFile(std::string *file, std::string *why);

}  // namespace vornctl

#endif
