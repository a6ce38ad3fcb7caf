#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "reasons.h"
#include "script_log.h"
#include "settings_file.h"

namespace vornctl {

int RunService(const std::string &action, const Output &output) {
    const _SYSLOG_SERVICE_ENABLE_CMD_tag command = action == "start"  ? SYSLOG_SERVICE_START
                                                   : action == "stop" ? SYSLOG_SERVICE_STOP
                                                                      : SYSLOG_SERVICE_RESTART;
    std::vector<std::string> reasons;
    std::vector<ScriptLine> lines;
    std::string file;
    if (!ResolveFile(std::nullopt, &file)) {
        return kExitFailed;
    }
    // A shell that cannot find the script fails like a script that refused; say which it was.
    if (access(kRunScript, X_OK) != 0) {
        reasons.push_back(std::string(kRunScript) + " is missing or not executable");
    } else {
        ScriptLogListener listener(output.verbose);
        VornSyslogSetting setting;
        const int answer = setting.ServiceEnable(command);
        lines = listener.Stop();
        VornSyslogSetting saved;
        std::string why;
        const bool loaded = LoadSettings(file, Missing::kIsError, &saved, &why);
        const ReasonContext context = RunScriptNames(loaded ? &saved : nullptr, file);
        for (const ScriptLine &line : lines) {
            if (line.tag == "vorn-syslogclient") {
                reasons.push_back(UserReason(line.text, context));
            }
        }
        // The run script logs a line only as it fails; a failure without one still needs a
        // reason.
        if (answer != 0 && reasons.empty()) {
            reasons.push_back("the run script failed and gave no reason");
        }
    }
    const bool done = reasons.empty();
    if (output.json) {
        PrintJson({{"action", action},
                   {"done", done},
                   {"file", file},
                   {"reasons", reasons},
                   {"script_lines", lines}});
    } else {
        for (const std::string &reason : reasons) {
            Complain("service " + action + ": " + reason);
        }
    }
    return done ? kExitOk : kExitFailed;
}

}  // namespace vornctl
