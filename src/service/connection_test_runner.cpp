#include "service/connection_test_runner.h"

#include <cerrno>
#include <string>

#include "service/test_message.h"

namespace vorn {
namespace {

enum class Sent { kTaken, kNotTaken, kNotWritten, kNotReady, kStopped };

// Waits for the control socket as the timing says; kStopped on a cancel.
Sent WaitForDaemon(ConnectionTestFront *front, const TestTiming &timing) {
    if (timing.ready_checks <= 0) {
        return Sent::kTaken;
    }
    if (front->Pause(timing.ready_first_pause_ms)) {
        return Sent::kStopped;
    }
    for (int check = 0; check < timing.ready_checks; ++check) {
        if (front->DaemonReady()) {
            return Sent::kTaken;
        }
        if (front->Pause(timing.ready_pause_ms)) {
            return Sent::kStopped;
        }
    }
    front->NotReady();
    return Sent::kNotReady;
}

Sent SendUntilTaken(ConnectionTestFront *front, const TestTiming &timing) {
    const Sent ready = WaitForDaemon(front, timing);
    if (ready != Sent::kTaken) {
        return ready;
    }
    for (int attempt = 0; attempt < timing.send_attempts; ++attempt) {
        std::string why;
        if (TestMsgWrite(&why) != 0) {
            front->NotWritten(why);
            return Sent::kNotWritten;
        }
        front->Written();
        for (int check = 0; check < timing.stats_checks; ++check) {
            // What the front learnt meanwhile (a report, a cancel) ends the wait.
            front->ReadReports();
            if (front->Ended()) {
                return Sent::kStopped;
            }
            if (front->DestinationTookOne()) {
                return Sent::kTaken;
            }
            if (timing.stats_pause_ms > 0 && front->Pause(timing.stats_pause_ms)) {
                return Sent::kStopped;
            }
        }
    }
    front->NotTaken();
    return Sent::kNotTaken;
}

bool Started(const ChildResult &start) {
    return start.kind == ChildResult::kExited && start.status == 0;
}

// Ends what a cancelled test started: the stop, told so, cleans up at once.
void Abort(ConnectionTestFront *front, TestLock *lock) {
    bool cancelled = false;
    front->RunScript(TestScriptRun::kCleanup, lock->fd(), &cancelled);
    lock->Release();
    front->Aborted();
}

}  // namespace

void RunConnectionTest(ConnectionTestFront *front) {
    const TestTiming timing = front->Timing();
    // Held to the end of the stop: while another caller's test runs, the daemon, its sockets
    // and its counters are that caller's, so a busy test touches none of them, not even to stop.
    TestLock lock;
    std::string why;
    const TestLock::Outcome outcome = lock.Take(timing.lock_wait_ms, front->CancelFd(), &why);
    if (outcome != TestLock::kHeld) {
        front->LockNotTaken(outcome, errno, why);
        return;
    }
    if (!front->LockTaken()) {
        return;
    }
    bool cancelled = false;
    const ChildResult start = front->RunScript(TestScriptRun::kStart, lock.fd(), &cancelled);
    if (cancelled) {
        Abort(front, &lock);
        return;
    }
    if (!front->StartEnded(start)) {
        return;
    }
    bool taken = false;
    if (Started(start) && !front->Ended()) {
        taken = SendUntilTaken(front, timing) == Sent::kTaken;
    }
    if (front->Cancelled() && !front->Ended()) {
        Abort(front, &lock);
        return;
    }
    // A failed start may still have left a daemon running, so the stop runs on every path that
    // ran the start.
    const ChildResult stop = front->RunScript(TestScriptRun::kStop, lock.fd(), &cancelled);
    if (cancelled) {
        Abort(front, &lock);
        return;
    }
    if (stop.kind == ChildResult::kTimedOut) {
        // Killed at its time limit, the stop may not have reached the daemon: the cleanup ends
        // whatever the start recorded, at once, before another test may begin.
        front->RunScript(TestScriptRun::kCleanup, lock.fd(), &cancelled);
    }
    lock.Release();
    front->StopEnded(stop, taken);
}

}  // namespace vorn
