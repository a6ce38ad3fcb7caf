/*
 * Calls SendTestLogMsg and checks it from outside: the return value, the error lines, the sleeps,
 * the messages written, and the calls to the test script and the statistics tool. Script and tool
 * are recording fakes, and the tests bind the daemon's sockets themselves, so a case chooses when
 * the daemon seems ready and whether it processes anything. Sleeps, log lines and the record
 * writer live in shared state that SetUp resets. Fakes and sockets must be in place before the
 * call, which goes through the whole sequence before it returns.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_record_writer.h"
#include "libc_seams.h"
#include "rules/connection_test_lock.h"
#include "service_fakes.h"
#include "support/sandbox.h"
#include "vorn_facts.h"
#include "vornsyslogclient.h"

namespace vorn::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kTestScript = std::string(kScriptDir) + "/testscript.sh";
// A statistics line up to its count. The cases append the number: 0 means not processed yet, while
// 1, 2 and 3 all count as processed.
const std::string kPrefix = "destination;d_vorn_internet;;a;processed;";
const useconds_t kStep = 500000;

const char kStartFailed[] = "Fail to start test daemon";
const char kTimeout[] = "Timeout when sending syslog testing log";
const char kSendFailed[] = "Fail to send test log message";
const char kStopFailed[] = "Fail to stop test daemon";

// ready_at_sleep: the control socket appears during that sleep; 0 never, -1 before the call.
struct SequenceCase {
    const char *name;
    int start_exit;
    int ready_at_sleep;
    bool listener;
    // What the fake writer returns. A write that fails with -1 still counts in writes, because the
    // call was made.
    int writer_answer;
    Lines stats_outputs;

    int result;
    std::size_t sleeps;
    std::size_t writes;
    std::size_t stats_calls;
    Lines logged;
    Lines script_args;
    friend void PrintTo(const SequenceCase &c, std::ostream *os) { *os << c.name; }
};

class ConnectionFixture : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        ClearFixedPaths();
        ResetSeams();
        ResetRecordWriter();
        // Saved so that TearDown can put the SIGCHLD action back for the next test, whatever the
        // code under test leaves.
        sigaction(SIGCHLD, nullptr, &saved_sigchld_);
    }
    void TearDown() override { sigaction(SIGCHLD, &saved_sigchld_, nullptr); }

    // The fixture keeps the socket: a local would end with this function, before the readiness
    // check that has to find it.
    void MakeControlSocket() {
        control_ = std::make_unique<BoundSocket>(kControlSocket, false);
        ASSERT_TRUE(control_->ok());
    }

    // Also fails the test when a line has a priority other than LOG_ERR, so a match with an empty
    // list means that nothing at all was logged.
    std::vector<std::string> LoggedErrors() const {
        std::vector<std::string> texts;
        for (const LogLine &line : Seams().logged) {
            EXPECT_EQ(line.priority, LOG_ERR) << line.text;
            texts.push_back(line.text);
        }
        return texts;
    }

    std::unique_ptr<BoundSocket> control_;
    std::unique_ptr<BoundSocket> listener_;

  private:
    struct sigaction saved_sigchld_ {};
};

class ConnectionTest : public ConnectionFixture,
                       public testing::WithParamInterface<SequenceCase> {};

TEST_P(ConnectionTest, RunsItsPhasesAndAlwaysStops) {
    const SequenceCase &c = GetParam();
    RecordingScript script(kTestScript, 0, "", "exit " + std::to_string(c.start_exit));
    FakeStatsTool stats;
    stats.SetOutputs(c.stats_outputs);
    if (c.listener) {
        listener_ = std::make_unique<BoundSocket>(kLocalSocket, true);
        ASSERT_TRUE(listener_->ok());
    }
    if (c.ready_at_sleep < 0) {
        MakeControlSocket();
    }
    // The socket appears during the sleep, so the check after that sleep is the first to see it.
    // Sleeps count from 1, so neither 0 nor -1 matches; for -1 the socket was made above.
    Seams().on_sleep = [this, &c](int sleep) {
        if (sleep == c.ready_at_sleep) {
            MakeControlSocket();
        }
    };
    RecordWriter().answer = c.writer_answer;

    VornSyslogSetting setting;
    const int result = setting.SendTestLogMsg();

    EXPECT_EQ(result, c.result);
    // Compares number and length at once: for 5, the list must be five entries of 500000
    // microseconds.
    EXPECT_EQ(Seams().sleeps, std::vector<useconds_t>(c.sleeps, kStep));
    EXPECT_EQ(RecordWriter().records.size(), c.writes);
    EXPECT_EQ(stats.Calls().size(), c.stats_calls);
    EXPECT_EQ(LoggedErrors(), c.logged);
    EXPECT_EQ(script.Args(), c.script_args);
}

// A failed start does not drop the stop: the refused and busy cases expect both runs too.
const Lines kStartStop = {"start", "stop"};
const Lines kProcessedAtOnce = {kPrefix + "1\n"};

// In NeverReady five checks make six sleeps, three seconds in all: one before the first check and
// one after each that failed. A socket that appears in the sixth sleep is therefore too late and
// ends in the same timeout. A failed connect or write ends the sending at once with no probe,
// while a message that is only not processed yet is followed by another, up to five, with one
// probe each.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConnectionTest,
    testing::Values(
        // name, start's exit status, ready at sleep, listener, writer answer, stats;
        // result, sleeps, writes, stats calls, logged, script calls.
        // A start that did not start sends nothing and probes nothing: the daemon there, if
        // any, is not this test's.
        SequenceCase{"StartRefused", 1, -1, true, 0, kProcessedAtOnce, -1, 0, 0, 0,
                     Lines{kStartFailed}, kStartStop},
        SequenceCase{"StartBusy", VORN_TEST_BUSY_STATUS, -1, true, 0, kProcessedAtOnce, -1, 0, 0, 0,
                     Lines{kStartFailed}, kStartStop},
        SequenceCase{"StartCannotExecItsProgram", 127, -1, true, 0, kProcessedAtOnce, -1, 0, 0, 0,
                     Lines{kStartFailed}, kStartStop},
        SequenceCase{"StartCannotRunItsProgram", 126, -1, true, 0, kProcessedAtOnce, -1, 0, 0, 0,
                     Lines{kStartFailed}, kStartStop},
        SequenceCase{"NeverReady", 0, 0, true, 0, kProcessedAtOnce, -1, 6, 0, 0, Lines{kTimeout},
                     kStartStop},
        SequenceCase{"ReadyOnlyAfterTheFifthCheck", 0, 6, true, 0, kProcessedAtOnce, -1, 6, 0, 0,
                     Lines{kTimeout}, kStartStop},
        SequenceCase{"ReadyAtFirstCheck", 0, 1, true, 0, kProcessedAtOnce, 0, 1, 1, 1, Lines{},
                     kStartStop},
        SequenceCase{"ReadyAtThirdCheck", 0, 3, true, 0, kProcessedAtOnce, 0, 3, 1, 1, Lines{},
                     kStartStop},
        SequenceCase{"ReadyAtFifthCheck", 0, 5, true, 0, kProcessedAtOnce, 0, 5, 1, 1, Lines{},
                     kStartStop},
        SequenceCase{"StaleControlSocketCountsAsReady", 0, -1, true, 0, kProcessedAtOnce, 0, 1, 1,
                     1, Lines{}, kStartStop},
        SequenceCase{"FirstWriteFails", 0, 1, true, -1, kProcessedAtOnce, -1, 1, 1, 0,
                     Lines{"Fail to write socket", kSendFailed}, kStartStop},
        SequenceCase{
            "NoDaemonOnTheLocalSocket", 0, 1, false, 0, kProcessedAtOnce, -1, 1, 0, 0,
            Lines{std::string("Error connecting to target server: ") + std::strerror(ENOENT) + "\n",
                  kSendFailed},
            kStartStop},
        SequenceCase{"ProcessedAtThirdProbe", 0, 1, true, 0,
                     Lines{kPrefix + "0\n", kPrefix + "0\n", kPrefix + "3\n"}, 0, 1, 3, 3, Lines{},
                     kStartStop},
        SequenceCase{"NeverProcessed", 0, 1, true, 0, Lines{kPrefix + "0\n"}, -1, 1, 5, 5, Lines{},
                     kStartStop},
        SequenceCase{"ProcessedAtFifthProbe", 0, 1, true, 0, Lines{"", "", "", "", kPrefix + "2\n"},
                     0, 1, 5, 5, Lines{}, kStartStop}),
    [](const auto &info) { return std::string(info.param.name); });

// What the stop says about delivery: "not delivered" turns a pass into -1, with one line, and
// so does a stop that hung and told nothing.
struct StopCase {
    const char *name;
    Lines stats_outputs;
    const char *stop_ending;
    int result;
    Lines logged;
    friend void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }
};

class StopVerdict : public ConnectionFixture, public testing::WithParamInterface<StopCase> {};

TEST_P(StopVerdict, OnlyAConfirmingStopKeepsAPass) {
    const StopCase &c = GetParam();
    RecordingScript script(kTestScript, 0, c.stop_ending);
    FakeStatsTool stats;
    stats.SetOutputs(c.stats_outputs);
    // With both sockets there and a start that succeeds, only the statistics and the stop's ending
    // are left to decide the result.
    listener_ = std::make_unique<BoundSocket>(kLocalSocket, true);
    MakeControlSocket();
    VornSyslogSetting setting;
    EXPECT_EQ(setting.SendTestLogMsg(), c.result);
    EXPECT_EQ(LoggedErrors(), c.logged);
    EXPECT_EQ(script.Args(), kStartStop);
}

const char kNotDelivered[] = "Test log message not delivered to the server";
const Lines kNeverProcessed = {kPrefix + "0\n"};

// Exit status 3 is the one that says "not delivered". Statuses 1 and 2 and a death by signal leave
// the pass standing, while 126 and 127 count as a stop that failed. After a failed probe phase the
// result is -1 already, and status 3 adds no line. In the hung case exec makes the sleep the
// shell's own process, so ending that process ends the sleep too.
INSTANTIATE_TEST_SUITE_P(
    Endings, StopVerdict,
    testing::Values(
        StopCase{"DeliveredPasses", kProcessedAtOnce, "exit 0", 0, Lines{}},
        StopCase{"NotDeliveredFails", kProcessedAtOnce, "exit 3", -1, Lines{kNotDelivered}},
        StopCase{"OtherStatusLeavesThePass", kProcessedAtOnce, "exit 1", 0, Lines{}},
        StopCase{"StatusTwoLeavesThePass", kProcessedAtOnce, "exit 2", 0, Lines{}},
        StopCase{"SignalLeavesThePass", kProcessedAtOnce, "kill -QUIT $$", 0, Lines{}},
        StopCase{"NotDeliveredAfterAFailureAddsNothing", kNeverProcessed, "exit 3", -1, Lines{}},
        StopCase{"HungStopFails", kProcessedAtOnce, "exec sleep 60", -1, Lines{kStopFailed}},
        // A stop that could not be run confirmed nothing.
        StopCase{"StopNotExecutableFails", kProcessedAtOnce, "exit 126", -1, Lines{kStopFailed}},
        StopCase{"StopNotFoundFails", kProcessedAtOnce, "exit 127", -1, Lines{kStopFailed}}),
    [](const auto &info) { return std::string(info.param.name); });

// A test daemon that comes up at once and processes the first message.
class ConnectionTestObject : public ConnectionFixture {
  protected:
    void SetUp() override {
        ConnectionFixture::SetUp();
        // A skip in the base SetUp returns only from that function; without this check the fakes
        // and sockets would still be set up.
        if (IsSkipped()) {
            return;
        }
        script_.emplace(kTestScript, 0);
        stats_.emplace();
        stats_->SetOutputs(kProcessedAtOnce);
        listener_ = std::make_unique<BoundSocket>(kLocalSocket, true);
        MakeControlSocket();
    }

    // Optional because the fixture is constructed before SetUp runs: emplace puts the fakes off
    // until the sandbox check is done.
    std::optional<RecordingScript> script_;
    std::optional<FakeStatsTool> stats_;
};

// The object's values as they are now, saved or not, switch off and filters set all the same.
TEST_F(ConnectionTestObject, TestsTheValuesTheObjectHoldsNow) {
    VornSyslogSetting setting;
    setting.ServiceSet(0);
    setting.ServerSet("198.51.100.4");
    setting.PortSet(6514);
    setting.TransModeSet(0);
    setting.SSLSet(1);
    setting.CertPathSet("/etc/vorn/ca.pem");
    // The environment expected below has no entry for the filters, and the maps are compared
    // whole, so one extra recorded variable fails the test.
    setting.FacilityStrSet("kern,user");
    setting.SeverityStrSet("err");

    EXPECT_EQ(setting.SendTestLogMsg(), 0);

    const auto calls = script_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, "start");
    EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{
                                {"SYSLOGNG_CLIENT_IP", "198.51.100.4"},
                                {"SYSLOGNG_CLIENT_PORT", "6514"},
                                {"SYSLOGNG_CLIENT_TRANS_MODE", "tcp"},
                                {"SYSLOGNG_CLIENT_SSL", "1"},
                                {"SYSLOGNG_CLIENT_CA_FILE_PATH", "/etc/vorn/ca.pem"}}));
    // The stop runs after the variables are gone.
    EXPECT_EQ(calls[1].args, "stop");
    EXPECT_TRUE(calls[1].env.empty());
    EXPECT_EQ(setting.ServerGet(), "198.51.100.4");
    EXPECT_EQ(setting.FacilityStrGet(), "kern,user");
}

// The next test must not take a daemon that is not up yet for a ready one.
TEST_F(ConnectionTestObject, StopLeavesNoControlSocketBehind) {
    VornSyslogSetting setting;
    EXPECT_EQ(setting.SendTestLogMsg(), 0);
    // SetUp bound this socket before the call, so its absence now is the work of the run.
    EXPECT_FALSE(PathExists(kControlSocket));
}

// Another caller's test holds the lock past the wait: nothing of the daemon is touched, not even
// by a stop, which would end that caller's test.
TEST_F(ConnectionTestObject, BusyLockFailsAsAStartAndRunsNoScript) {
    TestLock other;
    std::string why;
    ASSERT_EQ(other.Take(0, -1, &why), TestLock::kHeld) << why;
    VornSyslogSetting setting;
    EXPECT_EQ(setting.SendTestLogMsg(), -1);
    EXPECT_EQ(LoggedErrors(), Lines{kStartFailed});
    // SetUp left a daemon that looks ready, so a run that went on despite the lock would leave a
    // script call, a probe or a message here.
    EXPECT_TRUE(script_->Calls().empty());
    EXPECT_TRUE(stats_->Calls().empty());
    EXPECT_TRUE(RecordWriter().records.empty());
    // After a run that gets the lock this socket is gone; here it stands for the other caller's
    // daemon and must stay.
    EXPECT_TRUE(PathExists(kControlSocket));
    // The wait is bounded: its sleeps add up to the 30 s it is given.
    useconds_t waited = 0;
    // Only the sum is compared, so the wait may be cut into steps of any length. The limit is in
    // milliseconds and the sleeps are in microseconds: 30000 * 1000 = 30000000.
    for (const useconds_t sleep : Seams().sleeps) {
        waited += sleep;
    }
    EXPECT_EQ(waited, static_cast<useconds_t>(kTestLockWaitMs) * 1000);
}

// The lock is held through the whole test: both script runs find it taken by their caller.
TEST_F(ConnectionTestObject, LockIsHeldFromBeforeTheStartUntilAfterTheStop) {
    VornSyslogSetting setting;
    EXPECT_EQ(setting.SendTestLogMsg(), 0);
    const auto calls = script_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    // The state was noted during each script run; a probe after the call could not show that the
    // lock was held then.
    EXPECT_EQ(calls[0].lock, "held");
    EXPECT_EQ(calls[1].lock, "held");
    TestLock after;
    std::string why;
    EXPECT_EQ(after.Take(0, -1, &why), TestLock::kHeld) << why;
}

}  // namespace
}  // namespace vorn::test
