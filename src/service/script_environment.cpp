#include "service/script_environment.h"

#include <cstdlib>

namespace {

const char *const kPassedOn[] = {"VORN_SYSLOGCLIENT_DEFAULTS",
                                 "VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET"};

}  // namespace

void AddCallersScriptVariables(std::vector<std::string> *environment) {
    for (const char *name : kPassedOn) {
        // Read, never written: the library changes no one's environment.
        const char *value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            environment->push_back(std::string(name) + "=" + value);
        }
    }
}
