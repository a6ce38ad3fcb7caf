#include "forwarder_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "rules/forwarder_status_text.h"

namespace vorn::helper {
namespace {

constexpr const char *kStatusFile = kForwarderStatusFile;
// Covers the whole wait for the answer, not each read.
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
    return record;
}

std::string Counted(long long value, bool known) {
    return known && value >= 0 ? std::to_string(value) : "unknown";
}

}  // namespace

StatusRecord RunningRecord(const DaemonIdentity &daemon, const ConfigHeader &header) {
    StatusRecord record;
    record.running = true;
    record.daemon = daemon;
    record.server = header.server;
    record.port = header.port;
    record.transport = header.transport;
    record.tls = header.tls;
    record.server2 = header.server2;
    record.port2 = header.port2;
    record.transport2 = header.transport2;
    record.tls2 = header.tls2;
    record.queue_dir = header.queue_dir;
    return record;
}

bool WriteStatusFile(const StatusRecord &record) {
    const std::string text = StatusFileText(ToText(record));
    std::string temp = std::string(kStatusFile) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = fchmod(fd, 0644) == 0 &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !written || rename(temp.c_str(), kStatusFile) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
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

// Keeps the server details of the last record but clears the process identity, so that a later
// check cannot match an old pid. An empty reason also wipes the previous error.
void MarkStopped(const std::string &reason) {
    StatusRecord record;
    ReadStatusFile(&record);
    record.running = false;
    record.daemon = DaemonIdentity{};
    record.changed = 0;
    record.last_error = reason;
    WriteStatusFile(record);
}

// Leaves the running state and the process identity as they are: a refused change of settings does
// not make a working forwarder look stopped. Without a readable record there is no process to
// name, so the state becomes stopped.
void NoteError(const std::string &reason) {
    StatusRecord record;
    if (ReadStatusFile(&record) != StatusRead::kRead) {
        record.running = false;
    }
    record.changed = 0;
    record.last_error = reason;
    WriteStatusFile(record);
}

// Reads standard input to its end. Each line that is not empty replaces the error before it, so
// the last one stays; a line over 2047 bytes arrives in pieces that are noted separately.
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

int ShowStatus(const std::string &control_socket, const std::string &queue_dir_file) {
    StatusRecord record;
    switch (ReadStatusFile(&record)) {
        case StatusRead::kMissing:
            // /run is new at every boot: no file, no forwarder since.
            std::printf("not running\n");
            return 3;
        case StatusRead::kUnreadable:
            std::printf("unknown: %s cannot be read\n", kStatusFile);
            return 4;
        case StatusRead::kRead:
            break;
    }
    if (!record.running) {
        std::printf("not running\n");
        return 3;
    }
    switch (IdentityState(record.daemon)) {
        case Liveness::kGone:
            std::printf("not running\n");
            return 3;
        case Liveness::kUnknown:
            std::printf("unknown: the forwarder's process (pid %d) cannot be looked at\n",
                        static_cast<int>(record.daemon.pid));
            return 4;
        case Liveness::kAlive:
            break;
    }
    // Root can tell the owner and the program too: a process that is not root's syslog-ng is no
    // forwarder, whatever its pid and start time.
    if (geteuid() == 0 && !IsOurDaemon(record.daemon, ProgramPath("syslog-ng"))) {
        std::printf("not running\n");
        return 3;
    }
    // The control socket and the queue are root's.
    std::string stats;
    const bool known = geteuid() == 0 && QueryStats(control_socket, kStatsTimeoutMs, &stats);
    const ForwarderStatus status = ToText(record);
    const ForwarderCounters counters = CountersOf(stats, status);
    const auto counted = [known](const char *name, long long value) {
        return std::string(" ") + name + "=" + Counted(value, known);
    };
    std::string line = "running pid=" + std::to_string(record.daemon.pid) +
                       " server=" + record.server + " port=" + std::to_string(record.port) +
                       " transport=" + record.transport + " tls=" + (record.tls ? "1" : "0");
    line += counted("processed", counters.first.processed) +
            counted("dropped", counters.first.dropped) + counted("queued", counters.first.queued) +
            counted("disk", known ? QueueDiskBytes(status, queue_dir_file) : -1);
    if (!record.server2.empty()) {
        line += " server2=" + record.server2 + " port2=" + std::to_string(record.port2) +
                " transport2=" + record.transport2 + " tls2=" + (record.tls2 ? "1" : "0");
        line += counted("processed2", counters.second.processed) +
                counted("dropped2", counters.second.dropped) +
                counted("queued2", counters.second.queued);
    }
    // "none": no logger had the log socket before, so nothing is relayed.
    line += known && !counters.relay ? " relay_dropped=none"
                                     : counted("relay_dropped", counters.relay_dropped);
    std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace vorn::helper
