#include <unistd.h>

#include <string>

#include "commands.h"
#include "vorn_facts.h"

namespace vornctl {
namespace {

constexpr const char *kRunScript = VORN_RUN_SCRIPT;

}  // namespace

// The library reports only whether the shell ran, not how the script ended, so a script that
// is not there would pass as success without this check.
int RunService(const std::string &action) {
    const _SYSLOG_SERVICE_ENABLE_CMD_tag command = action == "start"  ? SYSLOG_SERVICE_START
                                                   : action == "stop" ? SYSLOG_SERVICE_STOP
                                                                      : SYSLOG_SERVICE_RESTART;
    if (access(kRunScript, X_OK) != 0) {
        Complain(std::string("service: ") + kRunScript + " is missing or not executable");
        return kExitFailed;
    }
    VornSyslogSetting setting;
    if (setting.ServiceEnable(command) != 0) {
        Complain("service: " + action + ": the run script could not be run");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace vornctl
