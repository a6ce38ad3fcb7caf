#include <unistd.h>

#include <string>

#include "api_view.h"
#include "commands.h"
#include "vornsc.h"

namespace vornctl {

int RunService(const std::string &action, const Output &output) {
    const int command = action == "start"  ? VORNSC_SERVICE_START
                        : action == "stop" ? VORNSC_SERVICE_STOP
                                           : VORNSC_SERVICE_RESTART;
    // The run script finds its file itself; the name is only there to say which file it read.
    std::string file;
    std::string why;
    const bool named = ResolveFile(std::nullopt, &file, &why);
    nlohmann::json list = nlohmann::json::array();
    bool done = false;
    if (geteuid() != 0) {
        // The forwarder takes the host's log socket and its state directory: the run script
        // would fail later, for a reason that does not say this.
        list.push_back({{"key", ""},
                        {"option", ""},
                        {"code", 0},
                        {"reason", "needs root: run it as root (for example with sudo)"}});
    } else {
        vornsc_problems *reasons = nullptr;
        const int answer = vornsc_service(command, &reasons);
        done = answer == VORNSC_OK;
        list = ProblemsJson(reasons);
        vornsc_problems_free(reasons);
        if (!done && list.empty()) {
            list.push_back(
                {{"key", ""},
                 {"option", ""},
                 {"code", 0},
                 {"reason",
                  answer == VORNSC_E_NOMEM ? "out of memory" : "the run script could not be run"}});
        }
    }
    if (!output.json || output.verbose) {
        for (const nlohmann::json &reason : list) {
            Complain("service " + action + ": " + ReasonText(reason["key"], reason["reason"], {}) +
                     (named && !reason["option"].get<std::string>().empty()
                          ? " (" + reason["key"].get<std::string>() + " in " + file + ")"
                          : ""));
        }
    }
    if (output.json) {
        PrintJson({{"action", action},
                   {"done", done},
                   {"file", named ? nlohmann::json(file) : nlohmann::json(nullptr)},
                   {"reasons", list}});
    }
    return done ? kExitOk : kExitFailed;
}

}  // namespace vornctl
