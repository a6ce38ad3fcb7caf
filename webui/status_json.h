// The body of GET /api/status, from what the host API tells of the forwarder. Kept apart from
// the server so that its rules (null for the unknown, destination 2 only when there is one) are
// tested without a running forwarder. A fresh appliance (no settings file, a forwarder that never
// ran) is stopped, and not configured, rather than unknown.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace webui {

// As the vornsc_status_ calls answer them: -1 (or "") for unknown or none.
struct StatusFacts {
    struct Destination {
        std::string server;
        long port = -1;
        std::string transport;
        int tls = -1;
        long long processed = -1;
        long long dropped = -1;
        long long queued = -1;
    };
    int state = -1;  // VORNSC_STATE_
    long long pid = -1;
    int destinations = 0;
    Destination first;
    Destination second;
    long long disk_bytes = -1;
    int relay = -1;
    long long relay_dropped = -1;
    long long changed = -1;
    std::string last_error;
    std::string unknown_reason;
    // Whether the settings file is there, and whether the forwarder's status file is: without
    // it the forwarder has not run since boot, which an admin knows as stopped.
    bool configured = true;
    bool status_file = true;
};

nlohmann::json StatusJson(const StatusFacts &facts);

}  // namespace webui
