#include "status_json.h"

#include <vornsc.h>

namespace webui {
namespace {

using nlohmann::json;

json NumberOrNull(long long value) {
    return value < 0 ? json(nullptr) : json(value);
}

json SwitchOrNull(int value) {
    return value < 0 ? json(nullptr) : json(value == 1);
}

}  // namespace

json StatusJson(const StatusFacts &facts) {
    static const char *const kStates[] = {"unknown", "running", "stopped"};
    const StatusFacts::Destination &first = facts.first;
    const StatusFacts::Destination &second = facts.second;
    const bool known = facts.state >= VORNSC_STATE_UNKNOWN && facts.state <= VORNSC_STATE_STOPPED;
    const bool never_ran = !facts.status_file && facts.state != VORNSC_STATE_RUNNING;
    json body = {{"state", never_ran ? "stopped"
                           : known   ? kStates[facts.state]
                                     : "unknown"},
                 {"configured", facts.configured},
                 {"pid", NumberOrNull(facts.pid)},
                 {"server", first.server},
                 {"port", NumberOrNull(first.port)},
                 {"transport", first.transport},
                 {"tls", SwitchOrNull(first.tls)},
                 {"counters",
                  {{"processed", NumberOrNull(first.processed)},
                   {"dropped", NumberOrNull(first.dropped)},
                   {"queued", NumberOrNull(first.queued)},
                   {"disk_bytes", NumberOrNull(facts.disk_bytes)},
                   {"relay_dropped", NumberOrNull(facts.relay_dropped)}}},
                 {"relay", SwitchOrNull(facts.relay)},
                 {"changed", NumberOrNull(facts.changed)},
                 {"destinations", facts.destinations},
                 {"server2", second.server},
                 {"port2", NumberOrNull(second.port)},
                 {"transport2", second.transport},
                 {"tls2", SwitchOrNull(second.tls)},
                 {"last_error", facts.last_error},
                 {"unknown_reason", never_ran ? "" : facts.unknown_reason}};
    // A page tells "no second destination" from "its counters are unknown" by this key alone.
    if (facts.destinations == 2) {
        body["counters2"] = {{"processed", NumberOrNull(second.processed)},
                             {"dropped", NumberOrNull(second.dropped)},
                             {"queued", NumberOrNull(second.queued)}};
    }
    return body;
}

}  // namespace webui
