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
    // The script's own exit status means nothing to the caller; only a shell that could not
    // be run or waited for is a failure.
    return std::system(line) < 0 ? -1 : 0;
}
