#include "process/child_process.h"
#include "process/script_environment.h"
#include "vorn_facts.h"
#include "vornsyslogclient.h"

namespace {

// Far beyond a forwarder's start or stop; a script still running then has hung.
constexpr int kRunScriptTimeoutMs = 60000;

}  // namespace

int VornSyslogSetting::ServiceEnable(_SYSLOG_SERVICE_ENABLE_CMD_tag command) {
    const char *verb = nullptr;
    switch (command) {
        case SYSLOG_SERVICE_START:
            verb = "start";
            break;
        case SYSLOG_SERVICE_STOP:
            verb = "stop";
            break;
        case SYSLOG_SERVICE_RESTART:
            verb = "restart";
            break;
    }
    if (verb == nullptr) {
        return -1;
    }
    // The script has already logged its reason; the caller only needs to know that it refused,
    // so that a forwarder that does not run is never reported as started. Its output goes to
    // /dev/null, as the child's standard streams do unless given.
    try {
        vorn::ChildSpec spec;
        spec.argv = {VORN_RUN_SCRIPT, verb};
        AddCallersScriptVariables(&spec.environment);
        const SigchldHeldBack held;
        const vorn::ChildResult ran = vorn::RunChild(spec, kRunScriptTimeoutMs);
        return ran.kind == vorn::ChildResult::kExited && ran.status == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}
