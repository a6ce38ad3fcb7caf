/*
 * Drives RunConnectionTest through a front that answers from a case and writes each step it is
 * asked for or told of into a list, which is then compared with the expected one. No script is
 * run: RunScript only notes whether the lock was held at that moment, so the order of the steps
 * and the span of the lock are checked together. Messages go to the fake record writer, whose
 * shared state SetUp resets. One more test takes the lock first and expects nothing but the report
 * of it.
 */
#include "service/connection_test_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_record_writer.h"
#include "libc_seams.h"
#include "rules/connection_test_lock.h"
#include "service_fakes.h"
#include "support/sandbox.h"
#include "unique_fd.h"

namespace vorn::test {
namespace {

using Events = std::vector<std::string>;

// Whether a new open of the lock file could take the lock now.
std::string LockState() {
    // A flock lock belongs to the open file description, so a fresh open conflicts even with a
    // lock held in this same process; the holder's own descriptor would not.
    const UniqueFd fd(open(kLockFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return "none";
    }
    // A probe that succeeds has taken the lock itself; it goes again when fd closes at the return.
    return flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? "free" : "held";
}

ChildResult Exited(int status) {
    ChildResult result;
    result.kind = ChildResult::kExited;
    result.status = status;
    return result;
}

// A front that plays the part its case gives and writes down what the runner asked and told.
struct FrontCase {
    const char *name;
    TestTiming timing;
    int start_status;
    bool start_cancelled;
    // What StartEnded returns; with false the run ends after the start, without a stop.
    bool stop_follows;
    int ready_at_look;       // 0: never
    int taken_at_look;       // 0: never
    int ended_at_look;       // 0: never; the front's answer is known from this look on
    int cancelled_at_pause;  // 0: never
    Events events;
    friend void PrintTo(const FrontCase &c, std::ostream *os) { *os << c.name; }
};

class RecordingFront : public ConnectionTestFront {
  public:
    explicit RecordingFront(const FrontCase &c) : c_(c) {}
    Events events;

    TestTiming Timing() const override { return c_.timing; }
    ChildResult RunScript(TestScriptRun run, int lock_fd, bool *cancelled) override {
        // Indexed by the enum's value, so the names must stand in the enumerators' order.
        const char *names[] = {"start", "stop", "cleanup"};
        events.push_back(std::string(names[static_cast<int>(run)]) + " lock " + LockState() +
                         (lock_fd >= 0 ? "" : " no fd"));
        if (run == TestScriptRun::kStart) {
            *cancelled = c_.start_cancelled;
            // Kept as well, so that Cancelled() agrees with the flag given back here.
            cancel_ = c_.start_cancelled;
            return Exited(c_.start_status);
        }
        return Exited(0);
    }
    bool Pause(int ms) override {
        events.push_back("pause " + std::to_string(ms));
        // Once cancelled, the front stays cancelled. Pauses count from 1, so a case with 0 never
        // matches and one with 1 cancels at the first pause.
        cancel_ = cancel_ || ++pauses_ == c_.cancelled_at_pause;
        return cancel_;
    }
    bool DaemonReady() override {
        events.push_back("ready?");
        // Equality, not >=: only the look numbered in the case says yes, and a further look would
        // get a no.
        return ++ready_looks_ == c_.ready_at_look;
    }
    bool DestinationTookOne() override {
        events.push_back("taken?");
        return ++stats_looks_ == c_.taken_at_look;
    }
    void ReadReports() override { ++reads_; }
    // Unlike the looks above, this stays true once reached. Reads are not in the events, so their
    // number shows only in when the wait ends: with 2, one "taken?" and one pause come before the
    // stop.
    bool Ended() override { return c_.ended_at_look != 0 && reads_ >= c_.ended_at_look; }
    bool Cancelled() override { return cancel_; }
    void LockNotTaken(TestLock::Outcome outcome, int, const std::string &) override {
        events.push_back(outcome == TestLock::kBusy ? "busy" : "lock failed");
    }
    bool StartEnded(const ChildResult &start) override {
        events.push_back("started " + std::to_string(start.status));
        return c_.stop_follows;
    }
    void NotReady() override { events.push_back("not ready"); }
    void NotWritten(const std::string &) override { events.push_back("not written"); }
    void Written() override { events.push_back("written"); }
    void NotTaken() override { events.push_back("not taken"); }
    void StopEnded(const ChildResult &, bool taken) override {
        // The lock is probed during the report, so "lock free" in a case means that the runner
        // lets go before it tells the result.
        events.push_back(std::string(taken ? "taken" : "none taken") + ", lock " + LockState());
    }
    void Aborted() override { events.push_back("aborted, lock " + LockState()); }

  private:
    const FrontCase &c_;
    int pauses_ = 0;
    int ready_looks_ = 0;
    int stats_looks_ = 0;
    int reads_ = 0;
    bool cancel_ = false;
};

class RunnerFixture : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        ClearFixedPaths();
        ResetRecordWriter();
        listener_ = std::make_unique<BoundSocket>(kLocalSocket, true);
        ASSERT_TRUE(listener_->ok());
    }
    std::unique_ptr<BoundSocket> listener_;
};

class RunnerSteps : public RunnerFixture, public testing::WithParamInterface<FrontCase> {};

TEST_P(RunnerSteps, RunsTheStepsInOrderAndStopsOnEveryPathThatStarted) {
    const FrontCase &c = GetParam();
    RecordingFront front(c);
    RunConnectionTest(&front);
    EXPECT_EQ(front.events, c.events);
    // The events say how many messages the runner reported, the fake writer how many arrived;
    // NeverTakenWritesEachAttempt expects three of each.
    std::size_t written = 0;
    for (const std::string &event : c.events) {
        written += event == "written" ? 1 : 0;
    }
    EXPECT_EQ(RecordWriter().records.size(), written);
    // StartThatRanNothingHasNoStop has no probe after its start, so its release of the lock is
    // checked only here.
    EXPECT_EQ(LockState(), "free");
}

TestTiming Timing(int ready_checks, int send_attempts, int stats_checks, int stats_pause_ms) {
    TestTiming timing;
    timing.lock_wait_ms = 0;
    timing.ready_checks = ready_checks;
    // With no ready checks, the cases expect neither a pause nor a look before the first message.
    timing.ready_first_pause_ms = ready_checks > 0 ? 500 : 0;
    timing.ready_pause_ms = ready_checks > 0 ? 500 : 0;
    timing.send_attempts = send_attempts;
    timing.stats_checks = stats_checks;
    timing.stats_pause_ms = stats_pause_ms;
    return timing;
}

const char kStart[] = "start lock held";
const char kStop[] = "stop lock held";

// In NeverReadyWritesNothingAndStops two checks make three pauses: one before the first look and
// one after each look that failed. In the cancel cases the cleanup takes the place of the stop,
// although stop_follows is true.
INSTANTIATE_TEST_SUITE_P(
    Paths, RunnerSteps,
    testing::Values(
        // The blocking front's timing: a pause, five looks for the socket, five messages with
        // one look at the statistics each.
        FrontCase{"TakenAtOnce", Timing(5, 5, 1, 0), 0, false, true, 1, 1, 0, 0,
                  Events{kStart, "started 0", "pause 500", "ready?", "written", "taken?", kStop,
                         "taken, lock free"}},
        FrontCase{"NeverReadyWritesNothingAndStops", Timing(2, 5, 1, 0), 0, false, true, 0, 1, 0, 0,
                  Events{kStart, "started 0", "pause 500", "ready?", "pause 500", "ready?",
                         "pause 500", "not ready", kStop, "none taken, lock free"}},
        FrontCase{
            "NeverTakenWritesEachAttempt", Timing(1, 3, 1, 0), 0, false, true, 1, 0, 0, 0,
            Events{kStart, "started 0", "pause 500", "ready?", "written", "taken?", "written",
                   "taken?", "written", "taken?", "not taken", kStop, "none taken, lock free"}},
        FrontCase{"FailedStartWritesNothingButStops", Timing(5, 5, 1, 0), 1, false, true, 1, 1, 0,
                  0, Events{kStart, "started 1", kStop, "none taken, lock free"}},
        FrontCase{"StartThatRanNothingHasNoStop", Timing(5, 5, 1, 0), 127, false, false, 1, 1, 0, 0,
                  Events{kStart, "started 127"}},
        // The host API's timing: the start says the daemon is ready; one message, looks at the
        // statistics with a pause after each.
        FrontCase{"TakenAtThirdLook", Timing(0, 1, 5, 10), 0, false, true, 0, 3, 0, 0,
                  Events{kStart, "started 0", "written", "taken?", "pause 10", "taken?", "pause 10",
                         "taken?", kStop, "taken, lock free"}},
        FrontCase{"AnswerKnownFromAReportEndsTheWait", Timing(0, 1, 5, 10), 0, false, true, 0, 0, 2,
                  0,
                  Events{kStart, "started 0", "written", "taken?", "pause 10", kStop,
                         "none taken, lock free"}},
        FrontCase{"CancelInTheStartCleansUpWithoutAStop", Timing(0, 1, 5, 10), 0, true, true, 0, 0,
                  0, 0, Events{kStart, "cleanup lock held", "aborted, lock free"}},
        FrontCase{"CancelWhileWaitingCleansUpWithoutAStop", Timing(0, 1, 5, 10), 0, false, true, 0,
                  0, 0, 1,
                  Events{kStart, "started 0", "written", "taken?", "pause 10", "cleanup lock held",
                         "aborted, lock free"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Another caller's test holds the lock: nothing of its daemon is touched, not even to stop it.
TEST_F(RunnerFixture, BusyLockRunsNoScript) {
    TestLock other;
    std::string why;
    ASSERT_EQ(other.Take(0, -1, &why), TestLock::kHeld) << why;
    // Every step of this case would succeed, so a runner that went on would show it in the events.
    // The case is a named object because the front keeps a reference to it.
    const FrontCase c{"Busy", Timing(5, 5, 1, 0), 0, false, true, 1, 1, 0, 0, Events{}};
    RecordingFront front(c);
    RunConnectionTest(&front);
    EXPECT_EQ(front.events, Events{"busy"});
    EXPECT_TRUE(RecordWriter().records.empty());
}

}  // namespace
}  // namespace vorn::test
