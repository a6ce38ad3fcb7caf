// The tool's subcommands. Each answers the process exit status.
#ifndef VORNSYSLOGCTL_COMMANDS_H
#define VORNSYSLOGCTL_COMMANDS_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "options.h"
#include "vorn_facts.h"

namespace vornctl {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// status: the forwarder does not run (as an LSB status action says it).
constexpr int kExitNotRunning = 3;
// status: whether it runs cannot be told.
constexpr int kExitUnknown = 4;

constexpr const char *kScriptDir = VORN_SCRIPTS_DIR;
constexpr const char *kTestScript = VORN_TEST_SCRIPT;
constexpr const char *kRunScript = VORN_RUN_SCRIPT;

// How a command prints: one JSON object on stdout instead of text; with it, verbose keeps the
// progress and reasons on stderr as well.
struct Output {
    bool json = false;
    bool verbose = false;
};

// FILE, when not given, is the service's settings file.
// DESTINATION 2 shows the second destination's keys.
int RunShow(const std::optional<std::string> &file, const Output &output, int destination = 1);
int RunSet(const std::optional<std::string> &file, const SettingOptions &options);
int RunTest(const std::optional<std::string> &file, const SettingOptions &options,
            const Output &output);
int RunService(const std::string &action, const Output &output);
int RunStatus(const Output &output);

// Writes "vornsyslogctl: " and the text as one line on stderr.
void Complain(const std::string &text);

// The object as one line on stdout; bytes that are not UTF-8 become U+FFFD, so it always parses.
void PrintJson(const nlohmann::json &object);

// The settings file a command works on: FILE, or the service's one. False, complained, when
// the defaults file that would name it cannot be used.
bool ResolveFile(const std::optional<std::string> &file, std::string *path);
// What applies saved settings to a running forwarder.
inline constexpr char kRestartCommand[] = "vornsyslogctl service restart";
// The same, with the reason in *why instead of on stderr.
bool ResolveFile(const std::optional<std::string> &file, std::string *path, std::string *why);

}  // namespace vornctl

#endif
