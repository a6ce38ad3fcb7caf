#include <iostream>
#include <string>

#include "commands.h"
#include "settings_view.h"
#include "vornsc.h"

namespace vornctl {
namespace {

// A negative number means the value is not known. Zero is a real value: -1 becomes null, 0 stays
// 0.
nlohmann::json NumberOrNull(long long value) {
    return value < 0 ? nlohmann::json(nullptr) : nlohmann::json(value);
}

// The text counterpart of NumberOrNull, with the same sign test, so both outputs agree on what is
// unknown.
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
                     {"disk_bytes", VORNSC_COUNTER_DISK_BYTES},
                     // What may have reached a server twice, over every run.
                     {"resent", VORNSC_COUNTER_RESENT}};
    // The second destination's; its disk buffer is in the same directory as the first's.
    const struct {
        const char *name;
        int counter;
    } kCounters2[] = {{"processed", VORNSC_COUNTER_PROCESSED},
                      {"dropped", VORNSC_COUNTER_DROPPED},
                      {"queued", VORNSC_COUNTER_QUEUED}};
    const std::string server = vornsc_status_server(status);
    const std::string transport = vornsc_status_transport(status);
    const long port = vornsc_status_port(status);
    const int tls = vornsc_status_tls(status);
    // The second destination, when the forwarder has one.
    const bool second = vornsc_status_destinations(status) == 2;
    const std::string server2 = vornsc_status_server2(status);
    const std::string transport2 = vornsc_status_transport2(status);
    const long port2 = vornsc_status_port2(status);
    const int tls2 = vornsc_status_tls2(status);
    // 1 relays to the old logger, 0 has none to relay to, -1 unknown.
    const int relay = vornsc_status_relay(status);
    const long long relay_dropped = vornsc_status_counter(status, VORNSC_COUNTER_RELAY_DROPPED);
    const std::string last_error = vornsc_status_last_error(status);
    const std::string unknown_reason = vornsc_status_unknown_reason(status);
    // 1: the saved settings are not the running ones yet.
    const int saved_differ = vornsc_status_saved_differ(status);
    if (output.json) {
        nlohmann::json counters = nlohmann::json::object();
        for (const auto &counter : kCounters) {
            counters[counter.name] = NumberOrNull(vornsc_status_counter(status, counter.counter));
        }
        counters["relay_dropped"] = NumberOrNull(relay_dropped);
        nlohmann::json destination2(nullptr);
        if (second) {
            nlohmann::json counters2 = nlohmann::json::object();
            for (const auto &counter : kCounters2) {
                counters2[counter.name] =
                    NumberOrNull(vornsc_status_counter2(status, counter.counter));
            }
            destination2 = {{"server", server2},
                            {"port", NumberOrNull(port2)},
                            {"transport", transport2},
                            {"tls", tls2 < 0 ? nlohmann::json(nullptr) : nlohmann::json(tls2 == 1)},
                            {"counters", counters2}};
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
                   {"destination2", destination2},
                   {"relay", relay < 0 ? nlohmann::json(nullptr) : nlohmann::json(relay == 1)},
                   {"counters", counters},
                   {"changed", NumberOrNull(vornsc_status_changed(status))},
                   {"saved_differ",
                    saved_differ < 0 ? nlohmann::json(nullptr) : nlohmann::json(saved_differ == 1)},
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
        if (second) {
            std::cout << Row("server 2", server2) << Row("port 2", NumberOrUnknown(port2))
                      << Row("transport 2", transport2.empty() ? "unknown" : transport2)
                      << Row("tls 2", tls2 < 0    ? "unknown"
                                      : tls2 == 1 ? "on"
                                                  : "off");
        }
        if (state == VORNSC_STATE_RUNNING) {
            for (const auto &counter : kCounters) {
                std::cout << Row(counter.name,
                                 NumberOrUnknown(vornsc_status_counter(status, counter.counter)));
            }
            if (second) {
                for (const auto &counter : kCounters2) {
                    std::cout << Row(
                        std::string(counter.name) + " 2",
                        NumberOrUnknown(vornsc_status_counter2(status, counter.counter)));
                }
            }
            std::cout << Row("relay drops", relay == 0 ? "none (no old logger to relay to)"
                                                       : NumberOrUnknown(relay_dropped));
            std::cout << Row("saved settings",
                             saved_differ == 1 ? "changed since the start: `" +
                                                     std::string(kRestartCommand) + "` applies them"
                             : saved_differ == 0 ? "the running ones"
                                                 : "unknown (not readable by this user)");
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
