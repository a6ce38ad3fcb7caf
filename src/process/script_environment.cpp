/*
 * Builds the few environment entries that scripts inherit from the caller, and blocks SIGCHLD in
 * one thread for the lifetime of an object.
 */
#include "process/script_environment.h"

#include <pthread.h>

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

// The old mask is saved whole, so a SIGCHLD that was already blocked stays blocked after the
// destructor.
SigchldHeldBack::SigchldHeldBack() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, &saved_);
}

SigchldHeldBack::~SigchldHeldBack() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
