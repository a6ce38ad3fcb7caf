// The eight settings as a person reads them and as JSON.
#ifndef VORNSYSLOGCTL_SETTINGS_VIEW_H
#define VORNSYSLOGCTL_SETTINGS_VIEW_H

#include <string>

#include "vornsyslogclient.h"

namespace vornctl {

// One "name: value" line per setting, filters as comma-joined text.
std::string SettingsText(VornSyslogSetting &setting);

// One JSON object with the same names; switches are booleans, the port a number.
std::string SettingsJson(VornSyslogSetting &setting);

}  // namespace vornctl

#endif
