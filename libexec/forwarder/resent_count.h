// What the forwarder may have sent to its servers a second time, counted across its runs: before
// a syslog-ng starts on a queue, what its disk buffers say was taken out for sending and not
// acknowledged (syslog-ng sends it again), and after an end without a stop, the journal entries
// that its cursor had not passed yet (read and queued again). An upper bound, never below what a
// server got twice; "unknown" from an end after which the disk buffers' headers may be older
// than the forwarder's last word (the host went down with it running).
#ifndef VORN_LIBEXEC_RESENT_COUNT_H
#define VORN_LIBEXEC_RESENT_COUNT_H

#include <string>
#include <vector>

#include "disk_buffer_header.h"
#include "forwarder_run_file.h"

namespace vorn::helper {

// Beside the queue, so that they outlive a boot: the count, and the mark of a forwarder that runs
// on this queue (the boot it runs in), which only a stop that ended it removes.
inline constexpr char kResentFileName[] = "forward.resent";
inline constexpr char kRunningMarkName[] = "forward.running";

// How the forwarder that last ran on QUEUE_DIR ended: stopped, gone without a stop in this
// boot (the kernel kept what syslog-ng had written into its files), or in an earlier one.
enum class LastEnd { kStopped, kThisBoot, kEarlierBoot };
LastEnd LastEndOf(const std::string &queue_dir);
bool PutRunningMark(const std::string &queue_dir);
void RemoveRunningMark(const std::string &queue_dir);

// How many entries may be sent again after an end, given the headers of the queue's disk buffers:
// every backlog record, and after an end without a stop from the journal, at most WINDOW entries
// past the cursor (the source's window of entries not yet acknowledged), each of them in some disk
// buffer still (a record queued or in a backlog), sent again to each destination.
// DESTINATIONS_WITHOUT_BUFFER (UDP) hold them in memory, where nothing tells how many.
struct ResentEnd {
    std::vector<DiskBufferHeader> headers;
    int destinations_without_buffer = 0;
    bool journal = false;
    bool unclean = false;
};
long long ResentBound(const ResentEnd &end, long long window);

// Before a syslog-ng starts with RUN: adds what it may send again to the count beside RUN's queue
// and rewinds each disk buffer's backlog, so that it is sent now and its acknowledgements count
// from its first record on (syslog-ng itself rewinds only on a lost connection, and meanwhile
// takes each acknowledgement for the oldest record of the backlog). UNCLEAN: its predecessor
// ended without a stop; KNOWN false: the headers may be stale, and the count becomes unknown.
void CountResent(const RunFile &run, bool unclean, bool known);

// The count beside QUEUE_DIR: 0 before any, -1 when unknown or unreadable.
long long ReadResent(const std::string &queue_dir);

}  // namespace vorn::helper

#endif
