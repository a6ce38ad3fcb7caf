// What the forwarder may have sent to its servers a second time, counted across its runs: before
// each syslog-ng starts on a queue, what its disk buffers say was taken out for sending without
// its write being confirmed (syslog-ng's network destination sends that again when it starts),
// and from the journal, the entries its saved cursor may not have passed (read and queued
// again). An upper bound, never below what a server got twice; "unknown" from an end after which
// the disk buffers' headers may be older than the forwarder's last word (the kernel restarted
// while it ran).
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

// How many entries may be sent again by a start after an end, given the headers of the queue's
// disk buffers: every backlog record, and from the journal the entries past the saved cursor,
// each sent again to each destination. Those are at most the source's WINDOW (entries not yet
// acknowledged by every destination), and each is still held by a disk buffer (queued or in its
// backlog; a buffer's records are in order, so one that holds it holds every later one too),
// whether the end was a stop or a kill, and after a kill one more that a buffer was being
// written when it came. A destination without a buffer (UDP) keeps them in
// memory: with another destination beside it, any of the window may have been sent to that one
// and forgotten; alone, only a kill may come between a datagram and its acknowledgement.
struct ResentEnd {
    // Of every disk buffer in the queue directory (one a destination no longer uses counts too).
    std::vector<DiskBufferHeader> headers;
    // Over TCP or TLS, with a disk buffer; over UDP, without one.
    int buffered_destinations = 0;
    int destinations_without_buffer = 0;
    bool journal = false;
    bool unclean = false;
};
long long ResentBound(const ResentEnd &end, long long window);

// Before a syslog-ng starts with RUN: adds what it may send again to the count beside RUN's queue.
// UNCLEAN: its predecessor ended without a stop; KNOWN false: the headers may be stale, and the
// count becomes unknown for good.
void CountResent(const RunFile &run, bool unclean, bool known);

// The count beside QUEUE_DIR: 0 before any, -1 when unknown or unreadable.
long long ReadResent(const std::string &queue_dir);

}  // namespace vorn::helper

#endif
