// The scripts' reasons in the user's terms: the scripts name their settings by their variables
// (SYSLOGNG_CLIENT_PORT) or by the settings file's keys (server_port); a user typed --port.
#ifndef VORNSYSLOGCTL_REASONS_H
#define VORNSYSLOGCTL_REASONS_H

#include <string>
#include <vector>

#include "vornsyslogclient.h"

namespace vornctl {

struct NamedSetting {
    std::string script_name;  // what the script calls it
    std::string option;       // the tool's option
    std::string value;        // the value the script was given, as the option writes it
};

struct ReasonContext {
    std::vector<NamedSetting> settings;
    std::string server;
    std::string where;   // for the file's keys: the settings file, named after the reason
    bool values = true;  // whether the values are known, else only the options are named
};

// The connection test's settings under the names the test script's environment gives them.
ReasonContext TestScriptNames(VornSyslogSetting &setting);

// The settings file's keys, as the run script names them, with the values of that file when it
// loaded (setting is then not null).
ReasonContext RunScriptNames(VornSyslogSetting *setting, const std::string &file);

// One line of a script, its setting names turned into options with their values.
std::string UserReason(const std::string &text, const ReasonContext &context);

}  // namespace vornctl

#endif
