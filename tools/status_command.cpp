#include <iostream>
#include <string>

#include "commands.h"
#include "settings_view.h"
#include "vornsc.h"

namespace vornctl {
namespace {

nlohmann::json NumberOrNull(long long value) {
    return value < 0 ? nlohmann::json(nullptr) : nlohmann::json(value);
}

std::string NumberOrUnknown(long long value) {
    return value < 0 ? "unknown" : std::to_string(value);
}

}  // namespace

int RunStatus(const Output &output) {
    vornsc_status *status = nullptr;
    if (vornsc_status_read(&status) != VORNSC_OK) {
        Complain("status: out of memory");
        if (output.json) {
            PrintJson({{"state", "unknown"}, {"running", nullptr}, {"reason", "out of memory"}});
        }
        return kExitFailed;
    }
    const int state = vornsc_status_state(status);
    const char *state_name = state == VORNSC_STATE_RUNNING   ? "running"
                             : state == VORNSC_STATE_STOPPED ? "stopped"
                                                             : "unknown";
    const struct {
        const char *name;
        int counter;
    } kCounters[] = {{"processed", VORNSC_COUNTER_PROCESSED},
                     {"dropped", VORNSC_COUNTER_DROPPED},
                     {"queued", VORNSC_COUNTER_QUEUED},
                     {"disk_bytes", VORNSC_COUNTER_DISK_BYTES}};
    const std::string server = vornsc_status_server(status);
    const std::string transport = vornsc_status_transport(status);
    const long port = vornsc_status_port(status);
    const int tls = vornsc_status_tls(status);
    const std::string last_error = vornsc_status_last_error(status);
    const std::string unknown_reason = vornsc_status_unknown_reason(status);
    if (output.json) {
        nlohmann::json counters = nlohmann::json::object();
        for (const auto &counter : kCounters) {
            counters[counter.name] = NumberOrNull(vornsc_status_counter(status, counter.counter));
        }
        PrintJson({{"state", state_name},
                   {"running", state == VORNSC_STATE_UNKNOWN
                                   ? nlohmann::json(nullptr)
                                   : nlohmann::json(state == VORNSC_STATE_RUNNING)},
                   {"pid", NumberOrNull(vornsc_status_pid(status))},
                   {"server", server},
                   {"port", NumberOrNull(port)},
                   {"transport", transport},
                   {"tls", tls < 0 ? nlohmann::json(nullptr) : nlohmann::json(tls == 1)},
                   {"counters", counters},
                   {"changed", NumberOrNull(vornsc_status_changed(status))},
                   {"last_error", last_error},
                   {"reason", unknown_reason}});
    } else {
        std::cout << Row("forwarding", state_name);
        if (!unknown_reason.empty()) {
            std::cout << Row("why", unknown_reason);
        }
        if (state == VORNSC_STATE_RUNNING) {
            std::cout << Row("pid", NumberOrUnknown(vornsc_status_pid(status)));
        }
        if (!server.empty()) {
            std::cout << Row("server", server) << Row("port", NumberOrUnknown(port))
                      << Row("transport", transport.empty() ? "unknown" : transport)
                      << Row("tls", tls < 0    ? "unknown"
                                    : tls == 1 ? "on"
                                               : "off");
        }
        if (state == VORNSC_STATE_RUNNING) {
            for (const auto &counter : kCounters) {
                std::cout << Row(counter.name,
                                 NumberOrUnknown(vornsc_status_counter(status, counter.counter)));
            }
        }
        if (!last_error.empty()) {
            std::cout << Row("last error", last_error);
        }
        std::cout << std::flush;
    }
    vornsc_status_free(status);
    return state == VORNSC_STATE_RUNNING   ? kExitOk
           : state == VORNSC_STATE_STOPPED ? kExitNotRunning
                                           : kExitUnknown;
}

}  // namespace vornctl
