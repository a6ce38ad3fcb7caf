#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>

#include "api/api_common.h"
#include "rules/forwarder_status_text.h"
#include "rules/stats_client.h"

struct vornsc_status {
    int state = VORNSC_STATE_UNKNOWN;
    long long pid = -1;
    vorn::ForwarderStatus file;
    long long counters[VORNSC_COUNTER_RELAY_DROPPED + 1] = {-1, -1, -1, -1, -1};
    long long counters2[VORNSC_COUNTER_DISK_BYTES + 1] = {-1, -1, -1, -1};
    int relay = -1;
    std::string unknown_reason;
};

namespace vorn::api {
namespace {

// The stats call's bound.
constexpr int kStatsTimeoutMs = 2000;

// Field 22 of /proc/PID/stat, the process's start time; empty when it cannot be read.
std::string StartTimeOf(long long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return "";
    }
    // The command name may hold blanks and parentheses; the fields follow its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return "";
    }
    std::size_t at = close + 2;
    // Field 3 is the state, right after the name; field 22 is 19 further on.
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at);
        if (at != std::string::npos) {
            ++at;
        }
    }
    if (at == std::string::npos) {
        return "";
    }
    return stat.substr(at, stat.find(' ', at) - at);
}

void ReadStatusFile(vornsc_status *status) {
    ForwarderStatus &file = status->file;
    switch (vorn::ReadStatusFile(kForwarderStatusFile, &file)) {
        case StatusFileRead::kMissing:
        case StatusFileRead::kUnreadable:
            status->unknown_reason = std::string("the forwarder's status file ") +
                                     kForwarderStatusFile +
                                     " cannot be read: the forwarder has not run since boot, or "
                                     "its scripts do not write it";
            return;
        case StatusFileRead::kNoState:
        case StatusFileRead::kRead:
            break;
    }
    if (file.state == ForwarderStatus::State::kStopped) {
        status->state = VORNSC_STATE_STOPPED;
    } else if (file.state == ForwarderStatus::State::kRunning && file.pid > 0 &&
               file.start_time >= 0) {
        const std::string now = StartTimeOf(file.pid);
        if (now == std::to_string(file.start_time)) {
            status->state = VORNSC_STATE_RUNNING;
            status->pid = file.pid;
        } else if (now.empty() && !(kill(static_cast<pid_t>(file.pid), 0) != 0 && errno == ESRCH)) {
            status->unknown_reason = "the forwarder's process cannot be looked at by this user";
        } else {
            // Under a supervisor a new forwarder may already run, whose start has not been
            // written yet.
            status->unknown_reason =
                "the forwarder (pid " + std::to_string(file.pid) + ") has ended without saying so";
        }
    } else {
        status->unknown_reason = std::string("the status file ") + kForwarderStatusFile +
                                 " names no state this library knows";
    }
}

void ReadCounters(vornsc_status *status) {
    std::string stats;
    if (!QueryStats(kForwarderControlSocket, kStatsTimeoutMs, &stats)) {
        return;
    }
    const ForwarderCounters counters = CountersOf(stats, status->file);
    status->counters[VORNSC_COUNTER_PROCESSED] = counters.first.processed;
    status->counters[VORNSC_COUNTER_DROPPED] = counters.first.dropped;
    status->counters[VORNSC_COUNTER_QUEUED] = counters.first.queued;
    status->counters[VORNSC_COUNTER_DISK_BYTES] = QueueDiskBytes(status->file, kForwarderQueueFile);
    status->counters[VORNSC_COUNTER_RELAY_DROPPED] = counters.relay ? counters.relay_dropped : 0;
    status->relay = counters.relay ? 1 : 0;
    if (!status->file.second.server.empty()) {
        status->counters2[VORNSC_COUNTER_PROCESSED] = counters.second.processed;
        status->counters2[VORNSC_COUNTER_DROPPED] = counters.second.dropped;
        status->counters2[VORNSC_COUNTER_QUEUED] = counters.second.queued;
    }
}

}  // namespace
}  // namespace vorn::api

extern "C" {

int vornsc_status_read(vornsc_status **status) {
    if (status == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    *status = nullptr;
    try {
        auto read = std::make_unique<vornsc_status>();
        vorn::api::ReadStatusFile(read.get());
        // The control socket is root's alone; counters are for root only.
        if (read->state == VORNSC_STATE_RUNNING && geteuid() == 0) {
            vorn::api::ReadCounters(read.get());
        }
        *status = read.release();
        return VORNSC_OK;
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}

int vornsc_status_state(const vornsc_status *status) {
    return status == nullptr ? -1 : status->state;
}

long long vornsc_status_pid(const vornsc_status *status) {
    return status == nullptr ? -1 : status->pid;
}

const char *vornsc_status_server(const vornsc_status *status) {
    return status == nullptr ? "" : status->file.first.server.c_str();
}

long vornsc_status_port(const vornsc_status *status) {
    return status == nullptr ? -1 : status->file.first.port;
}

const char *vornsc_status_transport(const vornsc_status *status) {
    return status == nullptr ? "" : status->file.first.transport.c_str();
}

int vornsc_status_tls(const vornsc_status *status) {
    return status == nullptr ? -1 : status->file.first.tls;
}

int vornsc_status_destinations(const vornsc_status *status) {
    if (status == nullptr || status->file.first.server.empty()) {
        return 0;
    }
    return status->file.second.server.empty() ? 1 : 2;
}

const char *vornsc_status_server2(const vornsc_status *status) {
    return status == nullptr ? "" : status->file.second.server.c_str();
}

long vornsc_status_port2(const vornsc_status *status) {
    return status == nullptr ? -1 : status->file.second.port;
}

const char *vornsc_status_transport2(const vornsc_status *status) {
    return status == nullptr ? "" : status->file.second.transport.c_str();
}

int vornsc_status_tls2(const vornsc_status *status) {
    return status == nullptr ? -1 : status->file.second.tls;
}

long long vornsc_status_counter(const vornsc_status *status, int counter) {
    if (status == nullptr || counter < 0 || counter > VORNSC_COUNTER_RELAY_DROPPED) {
        return -1;
    }
    return status->counters[counter];
}

long long vornsc_status_counter2(const vornsc_status *status, int counter) {
    if (status == nullptr || counter < 0 || counter > VORNSC_COUNTER_DISK_BYTES) {
        return -1;
    }
    return status->counters2[counter];
}

const char *vornsc_status_destination_server(const vornsc_status *status, int destination) {
    return destination == 1   ? vornsc_status_server(status)
           : destination == 2 ? vornsc_status_server2(status)
                              : "";
}

long vornsc_status_destination_port(const vornsc_status *status, int destination) {
    return destination == 1   ? vornsc_status_port(status)
           : destination == 2 ? vornsc_status_port2(status)
                              : -1;
}

const char *vornsc_status_destination_transport(const vornsc_status *status, int destination) {
    return destination == 1   ? vornsc_status_transport(status)
           : destination == 2 ? vornsc_status_transport2(status)
                              : "";
}

int vornsc_status_destination_tls(const vornsc_status *status, int destination) {
    return destination == 1   ? vornsc_status_tls(status)
           : destination == 2 ? vornsc_status_tls2(status)
                              : -1;
}

long long vornsc_status_destination_counter(const vornsc_status *status, int destination,
                                            int counter) {
    return destination == 1   ? vornsc_status_counter(status, counter)
           : destination == 2 ? vornsc_status_counter2(status, counter)
                              : -1;
}

int vornsc_status_relay(const vornsc_status *status) {
    return status == nullptr ? -1 : status->relay;
}

long long vornsc_status_changed(const vornsc_status *status) {
    return status == nullptr ? -1 : status->file.changed;
}

const char *vornsc_status_last_error(const vornsc_status *status) {
    return status == nullptr ? "" : status->file.last_error.c_str();
}

const char *vornsc_status_unknown_reason(const vornsc_status *status) {
    return status == nullptr ? "" : status->unknown_reason.c_str();
}

void vornsc_status_free(vornsc_status *status) {
    delete status;
}

}  // extern "C"
