/*
 * Runs one service action through vornsc_service and reports how it went as complaints for a
 * person, one JSON object for a script, or both. The reasons are turned into a JSON list first and
 * both reports read that list, so they agree. Failing to find the settings file does not stop the
 * action; the reports then leave its name out.
 */
#include <string>

#include "api_view.h"
#include "commands.h"
#include "vornsc.h"

namespace vornctl {

int RunService(const std::string &action, const Output &output) {
    // Any word other than "start" or "stop" becomes a restart, so the caller must have checked the
    // action.
    const int command = action == "start"  ? VORNSC_SERVICE_START
                        : action == "stop" ? VORNSC_SERVICE_STOP
                                           : VORNSC_SERVICE_RESTART;
    // The run script finds its file itself; the name is only there to say which file it read.
    std::string file;
    std::string why;
    const bool named = ResolveFile(std::nullopt, &file, &why);
    vornsc_problems *reasons = nullptr;
    const int answer = vornsc_service(command, &reasons);
    const bool done = answer == VORNSC_OK;
    nlohmann::json list = ProblemsJson(reasons);
    if (!done && list.empty()) {
        list.push_back({{"key", ""},
                        {"option", ""},
                        {"code", 0},
                        {"reason", answer == VORNSC_E_NOMEM ? "out of memory"
                                                            : "the run script could not be run"}});
    }
    // Freed here because the JSON list holds its own strings; nothing below reads reasons.
    vornsc_problems_free(reasons);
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
