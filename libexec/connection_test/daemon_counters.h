// The test daemon's own counters, read by talking to its control socket directly: a reply that
// does not come within the deadline is an answer too ("cannot tell"), never a hang.
#ifndef VORN_LIBEXEC_CONNECTION_TEST_DAEMON_COUNTERS_H
#define VORN_LIBEXEC_CONNECTION_TEST_DAEMON_COUNTERS_H

#include <sys/types.h>

#include <string>

namespace vorn::connection_test {

struct Counters {
    long long taken = -1;        // the source took
    long long entered = -1;      // entered the destination
    long long connections = -1;  // clients still connected to the source
    bool seen = false;           // any row of the active destination's driver
    long long processed = 0;
    long long written = 0;
    long long dropped = 0;
    long long queued = 0;

    // Nothing more will be sent: every message taken was written or dropped, none waits.
    bool Idle() const;
};

// The counters of the daemon pid, whose control socket it must be (by the socket's peer), for
// the destination driver that talks to port. False when they cannot be read by deadline_ms
// (monotonic).
bool ReadCounters(pid_t pid, long port, long long deadline_ms, Counters *counters);

// Parses the reply of the STATS command; public for the tests.
Counters ParseCounters(const std::string &reply, long port);

}  // namespace vorn::connection_test

#endif
