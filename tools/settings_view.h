// The eight settings as a person reads them and as JSON.
#ifndef VORNSYSLOGCTL_SETTINGS_VIEW_H
#define VORNSYSLOGCTL_SETTINGS_VIEW_H

#include <nlohmann/json.hpp>
#include <string>

#include "vornsyslogclient.h"

namespace vornctl {

// One "name: value" line per setting, filters as comma-joined text.
std::string SettingsText(VornSyslogSetting &setting);

// One JSON object with the same names; switches are booleans, the port a number, the filters
// arrays of their names.
nlohmann::json SettingsJson(VornSyslogSetting &setting);

// The "name:" and value as one line, values aligned, no trailing blanks after an empty one.
std::string Row(const std::string &name, const std::string &value);

}  // namespace vornctl

#endif
