// Loading and saving the settings file for the tool, with a reason a person can act on when
// either fails.
#ifndef VORNSYSLOGCTL_SETTINGS_FILE_H
#define VORNSYSLOGCTL_SETTINGS_FILE_H

#include <string>

#include "vornsyslogclient.h"

namespace vornctl {

enum class Missing { kIsError, kGivesDefaults };

// Loads all eight settings. A file that is not there leaves the object as it is when missing
// is kGivesDefaults; any other failure answers false with *why set.
bool LoadSettings(const std::string &path, Missing missing, VornSyslogSetting *setting,
                  std::string *why);

// Saves the object; false with *why set when the file was not written.
bool SaveSettings(const std::string &path, VornSyslogSetting *setting, std::string *why);

}  // namespace vornctl

#endif
