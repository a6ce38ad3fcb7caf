/*
 * Runs the run script with a start, stop or restart verb and turns what it prints and how it ends
 * into a result code and a list of reasons. The exported function at the end owns that list while
 * the script runs, and the call blocks until the script ends or its time is up. Each non-empty
 * line of the script's error text becomes one reason, and a failure that printed nothing gets one
 * made from how the child ended.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/api_common.h"
#include "process/script_environment.h"
#include "vorn_facts.h"

namespace vorn::api {
namespace {

// A start waits up to 30 s for another run's lock and up to 10 s for each of its commands.
constexpr int kServiceTimeoutMs = 120000;

// Null for an unknown action, which the caller refuses before anything is launched.
const char *VerbOf(int action) {
    switch (action) {
        case VORNSC_SERVICE_START:
            return "start";
        case VORNSC_SERVICE_STOP:
            return "stop";
        case VORNSC_SERVICE_RESTART:
            return "restart";
        default:
            return nullptr;
    }
}

// "KEY: reason" names a key of the settings file; any other line is a reason alone.
void AddReason(const std::string &line, vornsc_problems *reasons) {
    if (line.empty()) {
        return;
    }
    for (const char *key : vorn_facts::kKeys) {
        const std::size_t length = std::strlen(key);
        // The second compare cannot throw: it runs only when the first has matched, so the line is
        // at least length characters long. Needing ": " right after the key keeps a longer word
        // that starts with it from matching.
        if (line.compare(0, length, key) == 0 && line.compare(length, 2, ": ") == 0) {
            reasons->items.push_back({key, VORNSC_CODE_SERVICE, line.substr(length + 2)});
            return;
        }
    }
    reasons->items.push_back({"", VORNSC_CODE_SERVICE, line});
}

int Service(int action, vornsc_problems *reasons) {
    const char *verb = VerbOf(action);
    if (verb == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    ChildSpec spec;
    spec.argv = {VORN_RUN_SCRIPT, verb};
    // Where the caller points the scripts' log and defaults elsewhere (a test, a staged install).
    AddCallersScriptVariables(&spec.environment);
    std::string err_text;
    bool cancelled = false;
    const ChildResult result = RunWatched(spec, kServiceTimeoutMs, Watch(), &err_text, &cancelled);
    // Returns before any reason is added, so the caller gets an empty list with this code.
    if (result.kind == ChildResult::kSpawnFailed && result.errno_value == EMFILE) {
        return VORNSC_E_SYSTEM;
    }
    for (const std::string &line : TakeLines(&err_text)) {
        AddReason(line, reasons);
    }
    AddReason(err_text, reasons);
    // Success does not clear the list: lines printed by a run that exits 0 still reach the caller.
    if (result.kind == ChildResult::kExited && result.status == 0) {
        return VORNSC_OK;
    }
    if (reasons->items.empty()) {
        std::string why;
        if (!Ran(result)) {
            why = std::string("the run script could not be run: is the package installed at ") +
                  VORN_SCRIPTS_DIR + "?";
            if (result.kind == ChildResult::kSpawnFailed) {
                why += std::string(" (") + std::strerror(result.errno_value) + ")";
            }
        } else if (result.kind == ChildResult::kTimedOut) {
            why = "the run script did not finish within 120 s and was ended";
        } else if (result.kind == ChildResult::kExited && result.status > 128) {
            why = "the run script was ended by signal " + std::to_string(result.status - 128);
        } else if (result.kind == ChildResult::kExited) {
            why = "the run script failed (exit status " + std::to_string(result.status) + ")";
        } else {
            why = "the run script's end could not be seen (SIGCHLD is ignored)";
        }
        reasons->items.push_back({"", VORNSC_CODE_SERVICE, why});
    }
    return VORNSC_E_FAILED;
}

}  // namespace
}  // namespace vorn::api

extern "C" int vornsc_service(int action, vornsc_problems **reasons) {
    if (reasons != nullptr) {
        *reasons = nullptr;
    }
    try {
        auto found = std::make_unique<vornsc_problems>();
        const int result = vorn::api::Service(action, found.get());
        // The caller owns the list from here, even an empty one; without a place to put it, it is
        // freed on return.
        if (reasons != nullptr && result != VORNSC_E_ARGUMENT) {
            *reasons = found.release();
        }
        return result;
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}
