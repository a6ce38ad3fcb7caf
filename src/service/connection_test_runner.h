// The one runner of a connection test, for SendTestLogMsg and the host API alike: it owns the
// steps and their order (take the test lock, start the test script, wait for the daemon's
// control socket, write the test message through the host's writer, read the destination's
// statistics, run the stop on every path that ran the start, let the lock go). A front gives the
// policies (how long to wait and how often, how a script is run and cancelled, where the
// statistics come from) and makes its own answer of what the runner tells it as it goes.
#ifndef VORNSYSLOGCLIENT_SERVICE_CONNECTION_TEST_RUNNER_H
#define VORNSYSLOGCLIENT_SERVICE_CONNECTION_TEST_RUNNER_H

#include <string>

#include "process/child_process.h"
#include "rules/connection_test_lock.h"

namespace vorn {

struct TestTiming {
    int lock_wait_ms = kTestLockWaitMs;
    // Looks for the control socket after the start: 0 when the start's success says already
    // that the daemon is ready. A pause before the first look, and one after each that found
    // none.
    int ready_checks = 0;
    int ready_first_pause_ms = 0;
    int ready_pause_ms = 0;
    // Messages written while none is taken, and looks at the statistics after each message,
    // with a pause after each look that found none (0: no pause).
    int send_attempts = 1;
    int stats_checks = 1;
    int stats_pause_ms = 0;
};

// The script runs of a test: its start, its stop, and the stop that cleans up after a cancel.
enum class TestScriptRun { kStart, kStop, kCleanup };

class ConnectionTestFront {
  public:
    virtual ~ConnectionTestFront() = default;

    // The policies.
    virtual TestTiming Timing() const = 0;
    // Readable once the test is cancelled; -1 for a test that cannot be.
    virtual int CancelFd() const { return -1; }
    // Runs the test script with the lock as its fd 3; *cancelled when a cancel ended it.
    virtual ChildResult RunScript(TestScriptRun run, int lock_fd, bool *cancelled) = 0;
    // Waits ms; true when the test was cancelled meanwhile.
    virtual bool Pause(int ms) = 0;
    // Whether the control socket is there; asked only when the timing looks for it.
    virtual bool DaemonReady() { return true; }
    // Whether the test daemon's destination has processed a message.
    virtual bool DestinationTookOne() = 0;
    // Reads what the test's processes reported while no script runs; asked while the runner
    // waits for the statistics.
    virtual void ReadReports() {}
    // Whether the test's answer is known already (from a report, say): the runner then waits
    // no more, and goes on to the stop.
    virtual bool Ended() { return false; }
    virtual bool Cancelled() { return false; }

    // What the runner tells as it goes.
    // The lock was not taken (error: errno just after the try); nothing else runs.
    virtual void LockNotTaken(TestLock::Outcome outcome, int error, const std::string &why) = 0;
    // The lock is held; false ends the test here, before its start.
    virtual bool LockTaken() { return true; }
    // How the start ended; false when nothing ran that a stop would have to end.
    virtual bool StartEnded(const ChildResult &start) = 0;
    virtual void NotReady() {}
    virtual void NotWritten(const std::string &why) = 0;
    virtual void Written() {}
    // Every message written, none taken.
    virtual void NotTaken() {}
    // How the stop ended, and whether the destination took a message before it.
    virtual void StopEnded(const ChildResult &stop, bool taken) = 0;
    // The cleanup after a cancel has run and the lock is let go.
    virtual void Aborted() {}
};

// Runs one connection test through the front's policies; returns once the lock is let go.
void RunConnectionTest(ConnectionTestFront *front);

}  // namespace vorn

#endif
