// The forwarder's status file, which every user may read (it holds no secret), and the status
// verb built on it: running, stopped or unknown, with the counters of the active destination.
#ifndef VORN_LIBEXEC_FORWARDER_STATUS_H
#define VORN_LIBEXEC_FORWARDER_STATUS_H

#include <string>

#include "daemon_identity.h"
#include "forwarder_run_file.h"

namespace vorn::helper {

struct StatusRecord {
    bool running = false;
    DaemonIdentity daemon;
    std::string server;
    long port = 0;
    std::string transport;
    bool tls = false;
    long long changed = 0;
    std::string last_error;
    // The second destination, written only when there is one.
    std::string server2;
    long port2 = 0;
    std::string transport2;
    bool tls2 = false;
    // Its disk buffers' directory, for the counters.
    std::string queue_dir;
    // The fingerprint of the settings it runs.
    std::string settings_digest;
    // The resent count beside its queue (resent_count.h), -1 unknown.
    long long resent = -1;
};

// The record of a forwarder that runs DAEMON as its run file RUN says: the one place where a
// running forwarder's record is made, by the start and by the holder alike.
StatusRecord RunningRecord(const DaemonIdentity &daemon, const RunFile &run);

// Written whole by temp file and rename, mode 0644, so a reader sees one version or the other.
bool WriteStatusFile(const StatusRecord &record);

enum class StatusRead { kRead, kMissing, kUnreadable };
StatusRead ReadStatusFile(StatusRecord *record);

// Keeps what the file says and sets the state to stopped with REASON as the last error.
void MarkStopped(const std::string &reason);
// Keeps what the file says and notes REASON as the last error.
void NoteError(const std::string &reason);

// syslog-ng's own trouble, one message a line on standard input, each noted as the last error
// (syslog-ng runs it as a program destination); ends with its input.
int NoteErrors();

// Prints the status line; answers 0 running, 3 stopped, 4 unknown, as the host API tells it. For
// root it holds the counters of each destination and what the relay to the old logger dropped;
// for everyone whether the saved settings are the running ones.
int ShowStatus();

}  // namespace vorn::helper

#endif
