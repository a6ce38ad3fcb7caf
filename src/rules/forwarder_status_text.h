// The forwarder's status as its helper writes it and every reader reads it: the status file,
// which every user may read (it holds no secret), and the rows of syslog-ng's statistics that
// belong to what runs now. The helper's status verb and the host API both read through here, so
// they never tell two stories; the rows come through rules/stats_client.h, included for them.
#ifndef VORN_RULES_FORWARDER_STATUS_TEXT_H
#define VORN_RULES_FORWARDER_STATUS_TEXT_H

#include <sys/types.h>

#include <string>

#include "rules/stats_client.h"
#include "vorn_facts.h"

namespace vorn {

inline constexpr char kForwarderStatusFile[] = VORN_FORWARD_STATUS_FILE;
inline constexpr char kForwarderControlSocket[] = VORN_FORWARD_STATE_DIR "/forward.ctl";
// One line: the queue directory of the forwarder that runs.
inline constexpr char kForwarderQueueFile[] = VORN_FORWARD_STATE_DIR "/forward.queue";

struct StatusDestination {
    std::string server;     // "" when unknown or when there is none
    long port = -1;         // -1 when unknown
    std::string transport;  // "udp", "tcp", or "" when unknown
    int tls = -1;           // 1, 0, or -1 when unknown
};

struct ForwarderStatus {
    enum class State { kNone, kRunning, kStopped };
    State state = State::kNone;
    long long pid = -1;
    long long start_time = -1;  // field 22 of /proc/PID/stat
    StatusDestination first;
    StatusDestination second;  // its server is "" when the forwarder has one destination
    long long changed = -1;
    std::string last_error;
    // Where the forwarder that runs keeps its disk buffers.
    std::string queue_dir;
    // The fingerprint of the settings it was started with (SavedSettingsDigest), or "".
    std::string settings_digest;
    // The log socket it reads; only the helper's own run file holds it.
    std::string log_socket;
    // Entries that may have reached a server a second time, over every run on this queue (the
    // helper's resent count); -1 when unknown.
    long long resent = -1;
};

// The file's text; line breaks inside values become blanks, so no value can add a line.
std::string StatusFileText(const ForwarderStatus &status);

enum class StatusFileRead { kRead, kMissing, kUnreadable, kNoState };
// Reads at most a small file (a regular file, never through a link). kNoState: the file names no
// state; *status then holds the rest of what it says.
StatusFileRead ReadStatusFile(const std::string &path, ForwarderStatus *status);
// The same from text already read.
StatusFileRead ParseStatusFile(const std::string &text, ForwarderStatus *status);

struct DestinationCounters {
    long long processed = 0;
    long long dropped = 0;
    long long queued = 0;
};

struct ForwarderCounters {
    DestinationCounters first;
    DestinationCounters second;
    // Whether the forwarder relays to the host's old logger, and what that relay dropped: it has
    // no flow control, so what its queue cannot hold while that logger is slow or gone is lost.
    bool relay = false;
    long long relay_dropped = 0;
};

// syslog-ng's name for a destination's statistics rows: "tcp,192.0.2.1:514", "tls,[::1]:6514".
std::string StatsInstance(const StatusDestination &destination);

// The counters of the destinations STATUS names and of the relay, from a STATS answer. A reload
// to another destination leaves the old one's rows, still marked active and under the same
// name: only rows of the address the status names count.
ForwarderCounters CountersOf(const std::string &stats, const ForwarderStatus &status);

// Bytes of the disk-buffer files in STATUS's queue directory or, for a status file without
// one, in the directory that QUEUE_FILE names; -1 when neither names one.
long long QueueDiskBytes(const ForwarderStatus &status, const std::string &queue_file);

}  // namespace vorn

#endif
