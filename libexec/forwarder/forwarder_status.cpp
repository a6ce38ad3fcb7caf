#include "forwarder_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "atomic_write.h"
#include "resent_count.h"
#include "rules/forwarder_state.h"
#include "rules/forwarder_status_text.h"

namespace vorn::helper {
namespace {

constexpr const char *kStatusFile = kForwarderStatusFile;
constexpr int kStatsTimeoutMs = 3000;

ForwarderStatus ToText(const StatusRecord &record) {
    ForwarderStatus status;
    status.state =
        record.running ? ForwarderStatus::State::kRunning : ForwarderStatus::State::kStopped;
    status.pid = record.daemon.pid;
    status.start_time = static_cast<long long>(record.daemon.start_time);
    status.first = {record.server, record.port, record.transport, record.tls ? 1 : 0};
    status.second = {record.server2, record.port2, record.transport2, record.tls2 ? 1 : 0};
    status.changed = record.changed != 0 ? record.changed : time(nullptr);
    status.last_error = record.last_error;
    status.queue_dir = record.queue_dir;
    status.settings_digest = record.settings_digest;
    status.resent = record.resent;
    return status;
}

StatusRecord FromText(const ForwarderStatus &status) {
    StatusRecord record;
    record.running = status.state == ForwarderStatus::State::kRunning;
    record.daemon.pid = status.pid > 0 ? static_cast<pid_t>(status.pid) : 0;
    record.daemon.start_time =
        status.start_time > 0 ? static_cast<unsigned long long>(status.start_time) : 0;
    record.server = status.first.server;
    record.port = status.first.port < 0 ? 0 : status.first.port;
    record.transport = status.first.transport;
    record.tls = status.first.tls == 1;
    record.changed = status.changed < 0 ? 0 : status.changed;
    record.last_error = status.last_error;
    record.server2 = status.second.server;
    record.port2 = status.second.port < 0 ? 0 : status.second.port;
    record.transport2 = status.second.transport;
    record.tls2 = status.second.tls == 1;
    record.queue_dir = status.queue_dir;
    record.settings_digest = status.settings_digest;
    record.resent = status.resent;
    return record;
}

std::string Counted(long long value, bool known) {
    return known && value >= 0 ? std::to_string(value) : "unknown";
}

}  // namespace

StatusRecord RunningRecord(const DaemonIdentity &daemon, const RunFile &run) {
    StatusRecord record;
    record.running = true;
    record.daemon = daemon;
    record.server = run.first.server;
    record.port = run.first.port;
    record.transport = run.first.transport;
    record.tls = run.first.tls == 1;
    record.server2 = run.second.server;
    record.port2 = run.second.port;
    record.transport2 = run.second.transport;
    record.tls2 = run.second.tls == 1;
    record.queue_dir = run.queue_dir;
    record.settings_digest = run.settings_digest;
    record.resent = ReadResent(run.queue_dir);
    return record;
}

bool WriteStatusFile(const StatusRecord &record) {
    const std::string text = StatusFileText(ToText(record));
    // Readable by everyone; the callers hold the service's lock, which orders its writers.
    vornhost::ReplaceOptions options;
    options.own_mode = 0644;
    options.lock = false;
    return vornhost::WriteFileText(kStatusFile, text, options) == 0;
}

StatusRead ReadStatusFile(StatusRecord *record) {
    ForwarderStatus status;
    switch (vorn::ReadStatusFile(kStatusFile, &status)) {
        case StatusFileRead::kRead:
            *record = FromText(status);
            return StatusRead::kRead;
        case StatusFileRead::kMissing:
            return StatusRead::kMissing;
        case StatusFileRead::kUnreadable:
        case StatusFileRead::kNoState:
            break;
    }
    return StatusRead::kUnreadable;
}

void MarkStopped(const std::string &reason) {
    StatusRecord record;
    ReadStatusFile(&record);
    record.running = false;
    record.daemon = DaemonIdentity{};
    record.changed = 0;
    record.last_error = reason;
    WriteStatusFile(record);
}

void NoteError(const std::string &reason) {
    StatusRecord record;
    if (ReadStatusFile(&record) != StatusRead::kRead) {
        record.running = false;
    }
    record.changed = 0;
    record.last_error = reason;
    WriteStatusFile(record);
}

int NoteErrors() {
    char line[2048];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (!text.empty()) {
            NoteError("syslog-ng: " + text);
        }
    }
    return 0;
}

int ShowStatus() {
    // Root can read the control socket and the queue; the same reader as the host API's.
    const ForwarderView view = ReadForwarderView(geteuid() == 0, kStatsTimeoutMs);
    switch (view.state) {
        case ForwarderView::State::kStopped:
            std::printf("not running\n");
            return 3;
        case ForwarderView::State::kUnknown:
            std::printf("unknown: %s\n", view.unknown_reason.c_str());
            return 4;
        case ForwarderView::State::kRunning:
            break;
    }
    const ForwarderStatus &status = view.file;
    const bool known = view.counted;
    const ForwarderCounters &counters = view.counters;
    const auto counted = [known](const char *name, long long value) {
        return std::string(" ") + name + "=" + Counted(value, known);
    };
    const auto destination = [](const StatusDestination &to, const std::string &suffix) {
        return " server" + suffix + "=" + to.server + " port" + suffix + "=" +
               std::to_string(to.port < 0 ? 0 : to.port) + " transport" + suffix + "=" +
               to.transport + " tls" + suffix + "=" + (to.tls == 1 ? "1" : "0");
    };
    std::string line = "running pid=" + std::to_string(status.pid) + destination(status.first, "");
    line += counted("processed", counters.first.processed) +
            counted("dropped", counters.first.dropped) + counted("queued", counters.first.queued) +
            counted("disk", view.disk_bytes);
    if (!status.second.server.empty()) {
        line += destination(status.second, "2");
        line += counted("processed2", counters.second.processed) +
                counted("dropped2", counters.second.dropped) +
                counted("queued2", counters.second.queued);
    }
    // "none": no logger had the log socket before, so nothing is relayed.
    line += known && !counters.relay ? " relay_dropped=none"
                                     : counted("relay_dropped", counters.relay_dropped);
    // From the status file, for every user: what may have reached a server twice.
    line += " resent=" + Counted(status.resent, true);
    // "changed": the saved settings are not the running ones; a restart applies them.
    line += std::string(" saved=") + (view.saved_differ == 1   ? "changed"
                                      : view.saved_differ == 0 ? "applied"
                                                               : "unknown");
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace vorn::helper
