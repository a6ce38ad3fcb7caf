#include <unistd.h>

#include <memory>
#include <string>

#include "api/api_common.h"
#include "rules/forwarder_state.h"

struct vornsc_status {
    int state = VORNSC_STATE_UNKNOWN;
    long long pid = -1;
    vorn::ForwarderStatus file;
    long long counters[VORNSC_COUNTER_RESENT + 1] = {-1, -1, -1, -1, -1, -1};
    long long counters2[VORNSC_COUNTER_DISK_BYTES + 1] = {-1, -1, -1, -1};
    int relay = -1;
    int saved_differ = -1;
    std::string unknown_reason;
};

namespace vorn::api {
namespace {

// The stats call's bound.
constexpr int kStatsTimeoutMs = 2000;

// What the run script's status verb tells too, from the same reader.
void Fill(const ForwarderView &view, vornsc_status *status) {
    status->file = view.file;
    status->unknown_reason = view.unknown_reason;
    status->saved_differ = view.saved_differ;
    // From the status file, for every user.
    status->counters[VORNSC_COUNTER_RESENT] = view.file.resent;
    switch (view.state) {
        case ForwarderView::State::kRunning:
            status->state = VORNSC_STATE_RUNNING;
            status->pid = view.file.pid;
            break;
        case ForwarderView::State::kStopped:
            status->state = VORNSC_STATE_STOPPED;
            break;
        case ForwarderView::State::kUnknown:
            status->state = VORNSC_STATE_UNKNOWN;
            break;
    }
    if (!view.counted) {
        return;
    }
    const ForwarderCounters &counters = view.counters;
    status->counters[VORNSC_COUNTER_PROCESSED] = counters.first.processed;
    status->counters[VORNSC_COUNTER_DROPPED] = counters.first.dropped;
    status->counters[VORNSC_COUNTER_QUEUED] = counters.first.queued;
    status->counters[VORNSC_COUNTER_DISK_BYTES] = view.disk_bytes;
    status->counters[VORNSC_COUNTER_RELAY_DROPPED] = counters.relay ? counters.relay_dropped : 0;
    status->relay = counters.relay ? 1 : 0;
    if (!view.file.second.server.empty()) {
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
        // The control socket is root's alone; counters are for root only.
        vorn::api::Fill(vorn::ReadForwarderView(geteuid() == 0, vorn::api::kStatsTimeoutMs),
                        read.get());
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
    if (status == nullptr || counter < 0 || counter > VORNSC_COUNTER_RESENT) {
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

int vornsc_status_saved_differ(const vornsc_status *status) {
    return status == nullptr ? -1 : status->saved_differ;
}

void vornsc_status_free(vornsc_status *status) {
    delete status;
}

}  // extern "C"
