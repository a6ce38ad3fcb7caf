// The tool's subcommands. Each answers the process exit status.
#ifndef VORNSYSLOGCTL_COMMANDS_H
#define VORNSYSLOGCTL_COMMANDS_H

#include <optional>
#include <string>

#include "options.h"

namespace vornctl {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int RunShow(const std::string &file, bool json);
int RunSet(const std::string &file, const SettingOptions &options);
int RunTest(const std::optional<std::string> &file, const SettingOptions &options);
int RunService(const std::string &action);

// Writes "vornsyslogctl: " and the text as one line on stderr.
void Complain(const std::string &text);

}  // namespace vornctl

#endif
