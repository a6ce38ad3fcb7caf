// The host API's answers in the tool's terms: a settings key at fault becomes the option that
// sets it, so a reason reads as what the admin typed.
#ifndef VORNSYSLOGCTL_API_VIEW_H
#define VORNSYSLOGCTL_API_VIEW_H

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vornsc.h"
#include "vornsyslogclient.h"

namespace vornctl {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The option that sets a settings key ("server_port" -> "--port"); "" for none.
std::string OptionOf(const std::string &key);

// "--port 6601: reason", "--port: reason" when the value is not known, or the reason alone.
std::string ReasonText(const std::string &key, const std::string &reason, const Pairs &pairs);

// The object's eight values as the settings file holds them.
Pairs PairsOf(VornSyslogSetting &setting);

// Every problem of the list as {key, option, code, reason}.
nlohmann::json ProblemsJson(const vornsc_problems *problems);

}  // namespace vornctl

#endif
