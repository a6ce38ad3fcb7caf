// Loading the settings file for the tool through the host API, with a reason a person can act
// on when it fails.
#ifndef VORNSYSLOGCTL_SETTINGS_LOAD_H
#define VORNSYSLOGCTL_SETTINGS_LOAD_H

#include <string>

#include "api_view.h"
#include "vornsyslogclient.h"

namespace vornctl {

enum class Missing { kIsError, kGivesDefaults };

// Loads the file in one read: the eight settings into *setting, the extension keys the file
// holds into *extension. A file that is not there leaves both as they are when missing is
// kGivesDefaults; any other failure answers false with *why set.
bool LoadSettings(const std::string &path, Missing missing, VornSyslogSetting *setting,
                  Pairs *extension, std::string *why);

}  // namespace vornctl

#endif
