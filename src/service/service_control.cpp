#include <sys/wait.h>

#include <cstdlib>

#include "vorn_facts.h"
#include "vornsyslogclient.h"

int VornSyslogSetting::ServiceEnable(_SYSLOG_SERVICE_ENABLE_CMD_tag command) {
    const char *line = nullptr;
    switch (command) {
        case SYSLOG_SERVICE_START:
            line = VORN_RUN_SCRIPT " start > /dev/null 2>&1";
            break;
        case SYSLOG_SERVICE_STOP:
            line = VORN_RUN_SCRIPT " stop > /dev/null 2>&1";
            break;
        case SYSLOG_SERVICE_RESTART:
            line = VORN_RUN_SCRIPT " restart > /dev/null 2>&1";
            break;
    }
    if (line == nullptr) {
        return -1;
    }
    // The script has already logged its reason; the caller only needs to know that it refused,
    // so that a forwarder that does not run is never reported as started.
    const int status = std::system(line);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return 0;
}
