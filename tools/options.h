// The settings options that "set" and "test" share: their checks and how they change a settings
// object. Every check runs while the command line is parsed, before any file is touched.
#ifndef VORNSYSLOGCTL_OPTIONS_H
#define VORNSYSLOGCTL_OPTIONS_H

#include <optional>
#include <string>

#include "vornsyslogclient.h"

namespace CLI {
class App;
}

namespace vornctl {

struct SettingOptions {
    bool enable = false;
    bool disable = false;
    std::optional<std::string> server;
    std::optional<std::string> port;
    std::optional<std::string> transport;
    std::optional<std::string> tls;
    std::optional<std::string> ca;
    std::optional<std::string> facilities;
    std::optional<std::string> severities;
    std::optional<std::string> min_severity;
    // The client certificate pair and the format, and which destination the options are for.
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::optional<std::string> format;
    int destination = 1;
};

// Each check answers the empty text for a good value, otherwise what the option takes.
std::string CheckServer(const std::string &value);
std::string CheckPort(const std::string &value);
std::string CheckTransport(const std::string &value);
std::string CheckTls(const std::string &value);
std::string CheckCaPath(const std::string &value);
std::string CheckFacilities(const std::string &value);
std::string CheckSeverities(const std::string &value);
std::string CheckMinSeverity(const std::string &value);
std::string CheckFormat(const std::string &value);
std::string CheckDestination(const std::string &value);

// Registers --destination on a subcommand.
void AddDestinationOption(CLI::App *command, int *destination);

// The severities from the most severe down to LEVEL (an alias taken, any case), as syslog's
// levels mean it: "warning" gives emerg,alert,crit,err,warning. Empty for an unknown level.
std::string SeveritiesDownTo(const std::string &level);

// Registers the options on a subcommand, each with its check.
void AddSettingOptions(CLI::App *command, SettingOptions *options);

// Applies the options that were given through the object's setters.
void ApplySettingOptions(const SettingOptions &options, VornSyslogSetting *setting);

// Checks the settings that result, as a whole; the empty text when they go together.
std::string CheckCombination(VornSyslogSetting &setting);

}  // namespace vornctl

#endif
