/*
 * Checks the start and stop of the test daemon through its script, and how readiness and processed
 * messages are told from the control socket and the statistics output. Before each test the
 * fixture clears the fixed paths and the seams, so scripts and sockets are made in the test body.
 * For the start, a RecordingScript shows what environment the child got, while the seams show
 * which variables were set and what was logged. For readiness, a ControlPathMaker puts one kind of
 * file at the control path and a FakeStatsTool answers if it is asked.
 */
#include "service/test_daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "libc_seams.h"
#include "service_fakes.h"
#include "support/sandbox.h"
#include "vorn_facts.h"

namespace vorn::test {
namespace {

using Env = std::map<std::string, std::string>;

const std::string kTestScript = std::string(kScriptDir) + "/testscript.sh";
// The order matters: it is compared directly with the order in which TestDaemonStart sets the
// variables.
const std::vector<std::string> kVariables = {"SYSLOGNG_CLIENT_IP", "SYSLOGNG_CLIENT_PORT",
                                             "SYSLOGNG_CLIENT_TRANS_MODE", "SYSLOGNG_CLIENT_SSL",
                                             "SYSLOGNG_CLIENT_CA_FILE_PATH"};

// Looks at this process's own environment, where a start must leave none of the five behind.
std::vector<std::string> VariablesStillSet() {
    std::vector<std::string> set;
    for (const std::string &name : kVariables) {
        if (std::getenv(name.c_str()) != nullptr) {
            set.push_back(name);
        }
    }
    return set;
}

// Keeps order and repeats, so a comparison with kVariables also fails when a variable is set
// twice. Other setenv calls are filtered out by the prefix.
std::vector<std::string> OwnSetenvCalls() {
    std::vector<std::string> names;
    for (const std::string &name : Seams().setenv_names) {
        if (name.rfind("SYSLOGNG_CLIENT_", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// While SIGCHLD is ignored the kernel reaps children by itself, and waiting for one fails with
// ECHILD. That lets a test run the script normally and still have its exit status lost. The old
// handling returns at the end of the scope.
class SigchldIgnored {
  public:
    SigchldIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ignore, &saved_);
    }
    ~SigchldIgnored() { sigaction(SIGCHLD, &saved_, nullptr); }

  private:
    struct sigaction saved_ {};
};

class TestDaemonFixture : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        ClearFixedPaths();
        ResetSeams();
    }
};

// --- The start: what the test script gets. ---

struct StartCase {
    const char *name;
    std::string server;
    int port;
    int trans_mode;
    int ssl;
    std::string cert_path;
    // Compared as a whole map, so a variable too many fails the case just as a missing one does.
    Env expected;
    friend void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }
};

class TestDaemonStartVariables : public TestDaemonFixture,
                                 public testing::WithParamInterface<StartCase> {};

TEST_P(TestDaemonStartVariables, ScriptSeesTheSettingsAndTheyAreGoneAfterwards) {
    RecordingScript script(kTestScript, 0);
    const StartCase &c = GetParam();
    EXPECT_EQ(TestDaemonStart(c.server, c.port, c.trans_mode, c.ssl, c.cert_path), 0);
    const auto calls = script.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argc, 1);
    EXPECT_EQ(calls[0].args, "start");
    EXPECT_EQ(calls[0].env, c.expected);
    // Equal lists mean each variable was set exactly once, in order.
    EXPECT_EQ(OwnSetenvCalls(), kVariables);
    // The settings are for the script only; the calling process must not pass them on to children
    // it starts later.
    EXPECT_TRUE(VariablesStillSet().empty());
    EXPECT_TRUE(Seams().logged.empty());
}

// Takes the values as the script sees them, already turned into text, so the table can show how
// each number is written.
Env Expect(const std::string &ip, const std::string &port, const std::string &trans,
           const std::string &ssl, const std::string &ca) {
    return {{"SYSLOGNG_CLIENT_IP", ip},
            {"SYSLOGNG_CLIENT_PORT", port},
            {"SYSLOGNG_CLIENT_TRANS_MODE", trans},
            {"SYSLOGNG_CLIENT_SSL", ssl},
            {"SYSLOGNG_CLIENT_CA_FILE_PATH", ca}};
}

// Transport 0 gives "tcp" and the other values tried, 1, 2 and -1, give "udp". TLS is on for 1
// alone, so 2 and -1 become "0". Ports are passed on unchecked, even -1 and 70000, and the texts
// of 600 and 700 characters must arrive uncut.
INSTANTIATE_TEST_SUITE_P(
    Settings, TestDaemonStartVariables,
    testing::Values(
        StartCase{"TcpPlain", "192.0.2.1", 514, 0, 0, "",
                  Expect("192.0.2.1", "514", "tcp", "0", "")},
        StartCase{"UdpFromOne", "h", 514, 1, 0, "", Expect("h", "514", "udp", "0", "")},
        StartCase{"UdpFromTwo", "h", 514, 2, 0, "", Expect("h", "514", "udp", "0", "")},
        StartCase{"UdpFromMinusOne", "h", 514, -1, 0, "", Expect("h", "514", "udp", "0", "")},
        StartCase{"TlsOnlyFromOne", "h", 6514, 0, 1, "/etc/ca.pem",
                  Expect("h", "6514", "tcp", "1", "/etc/ca.pem")},
        StartCase{"TlsOffFromTwo", "h", 6514, 0, 2, "/c", Expect("h", "6514", "tcp", "0", "/c")},
        StartCase{"TlsOffFromMinusOne", "h", 6514, 0, -1, "/c",
                  Expect("h", "6514", "tcp", "0", "/c")},
        StartCase{"NegativePort", "h", -1, 0, 0, "", Expect("h", "-1", "tcp", "0", "")},
        StartCase{"PortAboveRange", "h", 70000, 0, 0, "", Expect("h", "70000", "tcp", "0", "")},
        StartCase{"EmptyTexts", "", 0, 0, 0, "", Expect("", "0", "tcp", "0", "")},
        StartCase{"LongServerText", std::string(600, 'a'), 514, 0, 0, std::string(700, 'c'),
                  Expect(std::string(600, 'a'), "514", "tcp", "0", std::string(700, 'c'))}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TestDaemonFixture, VariablesThatExistedBeforeAreOverwrittenThenRemoved) {
    RecordingScript script(kTestScript, 0);
    // The old values are not put back after the start: a caller that had set these variables
    // itself loses them.
    for (const std::string &name : kVariables) {
        ::setenv(name.c_str(), "old", 1);
    }
    ResetSeams();
    EXPECT_EQ(TestDaemonStart("new", 1, 0, 0, "new-ca"), 0);
    ASSERT_EQ(script.Calls().size(), 1u);
    EXPECT_EQ(script.Calls()[0].env, Expect("new", "1", "tcp", "0", "new-ca"));
    EXPECT_TRUE(VariablesStillSet().empty());
}

TEST_F(TestDaemonFixture, FailedThirdVariableStopsTheStart) {
    RecordingScript script(kTestScript, 0);
    ::setenv("SYSLOGNG_CLIENT_CA_FILE_PATH", "old", 1);
    // Empties the list of recorded names, so the one compared below holds only what the start
    // itself set.
    ResetSeams();
    // The failure hits the third of five variables, with two already set and two still to come.
    Seams().failing_setenv = "SYSLOGNG_CLIENT_TRANS_MODE";
    EXPECT_EQ(TestDaemonStart("h", 514, 1, 1, "/c"), -1);
    EXPECT_TRUE(script.Calls().empty());
    // The failing name is recorded as well, since the attempt was made; the last two are not
    // tried.
    EXPECT_EQ(OwnSetenvCalls(),
              (std::vector<std::string>{"SYSLOGNG_CLIENT_IP", "SYSLOGNG_CLIENT_PORT",
                                        "SYSLOGNG_CLIENT_TRANS_MODE"}));
    // The CA path was set before the call and not by it, yet it is gone too: the clean-up covers
    // all five names, not just those that were set.
    EXPECT_TRUE(VariablesStillSet().empty());
    EXPECT_EQ(Seams().logged,
              (std::vector<LogLine>{
                  {LOG_ERR, "Fail to set environment variable (SYSLOGNG_CLIENT_TRANS_MODE)"}}));
}

// A failed start is told by the missing control socket: of the start's exit statuses only the
// busy one counts (below), while the stop's is handed on.
TEST_F(TestDaemonFixture, StartIgnoresTheScriptsExitStatus) {
    // An ordinary failure status of 1 still gives 0 here.
    RecordingScript script(kTestScript, 1);
    EXPECT_EQ(TestDaemonStart("h", 514, 0, 0, ""), 0);
    EXPECT_EQ(script.Args(), std::vector<std::string>{"start"});
}

struct StopEnding {
    const char *name;
    const char *ending;  // shell code that ends the stop
    // What TestDaemonStop must return for this ending.
    int answer;
};

void PrintTo(const StopEnding &c, std::ostream *os) {
    *os << c.name;
}

class StopStatus : public TestDaemonFixture, public testing::WithParamInterface<StopEnding> {};

TEST_P(StopStatus, AnswersTheScriptsExitStatus) {
    // The script's general status is 0, so any other answer can only come from the ending given
    // for "stop".
    RecordingScript script(kTestScript, 0, GetParam().ending);
    // A bound socket that does not listen is a leftover. It has to go whatever status the script
    // ends with.
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestDaemonStop(), GetParam().answer);
    EXPECT_FALSE(PathExists(kControlSocket));
    EXPECT_TRUE(Seams().logged.empty());
}

// Plain statuses come back unchanged, so "exit 3" is the value of kStopNotDelivered. A script
// killed by SIGTERM, signal 15, answers 128 + 15 = 143, the way a shell reports it.
INSTANTIATE_TEST_SUITE_P(Endings, StopStatus,
                         testing::Values(StopEnding{"Success", "exit 0", 0},
                                         StopEnding{"Failure", "exit 1", 1},
                                         StopEnding{"NotDelivered", "exit 3", kStopNotDelivered},
                                         StopEnding{"KilledBySignal", "kill -TERM $$", 128 + 15}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another caller's test holds the daemon: whatever is at the control socket is not this test's.
TEST_F(TestDaemonFixture, StartRefusedWhileAnotherTestRunsFails) {
    // The one exit status of a start that becomes a failure, in contrast to the 1 above.
    RecordingScript script(kTestScript, VORN_TEST_BUSY_STATUS);
    EXPECT_EQ(TestDaemonStart("h", 514, 0, 0, ""), -1);
    EXPECT_EQ(script.Args(), std::vector<std::string>{"start"});
    // A refused start has already set the variables for the script, so it has to remove them as
    // well.
    EXPECT_TRUE(VariablesStillSet().empty());
}

TEST_F(TestDaemonFixture, StartFailsWhenTheShellCannotBeWaitedFor) {
    RecordingScript script(kTestScript, 0);
    int answer = 0;
    {
        SigchldIgnored ignored;
        answer = TestDaemonStart("h", 514, 0, 0, "");
    }
    // Checked outside the scope, once SIGCHLD is handled as before. Without a status the start
    // cannot rule out the busy case, and the answer is -1.
    EXPECT_EQ(answer, -1);
    EXPECT_TRUE(VariablesStillSet().empty());
    EXPECT_TRUE(Seams().logged.empty());
}

// --- The stop. ---

TEST_F(TestDaemonFixture, StopRemovesTheControlSocket) {
    RecordingScript script(kTestScript, 0);
    // Bound without listening, so a connect is refused and the file counts as left behind.
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestDaemonStop(), 0);
    EXPECT_EQ(script.Args(), std::vector<std::string>{"stop"});
    EXPECT_FALSE(PathExists(kControlSocket));
}

// A socket someone accepts on is a running daemon's, by then perhaps the next test's.
TEST_F(TestDaemonFixture, StopLeavesAControlSocketADaemonListensOn) {
    RecordingScript script(kTestScript, 0);
    BoundSocket control(kControlSocket, true);
    ASSERT_TRUE(control.ok());
    // Leaving the socket alone is no failure: the answer is still the script's 0.
    EXPECT_EQ(TestDaemonStop(), 0);
    EXPECT_TRUE(PathExists(kControlSocket));
}

// Only the user's own socket counts as a daemon's: a link there goes, wherever it leads.
TEST_F(TestDaemonFixture, StopRemovesALinkEvenToASocketADaemonListensOn) {
    RecordingScript script(kTestScript, 0);
    // This target does listen, so a connect through the link would succeed. The link must be
    // recognised by looking at the path itself, before or instead of connecting.
    BoundSocket elsewhere("/tmp/elsewhere.ctl", true);
    ASSERT_TRUE(elsewhere.ok());
    ASSERT_EQ(symlink("/tmp/elsewhere.ctl", kControlSocket), 0);
    EXPECT_EQ(TestDaemonStop(), 0);
    struct stat info {};
    // lstat does not follow links, so a link that was still there would be found.
    EXPECT_NE(lstat(kControlSocket, &info), 0);
}

TEST_F(TestDaemonFixture, StopWithoutControlSocketSucceeds) {
    RecordingScript script(kTestScript, 0);
    // With nothing to remove, the answer is simply the script's status.
    EXPECT_EQ(TestDaemonStop(), 0);
    EXPECT_EQ(script.Args(), std::vector<std::string>{"stop"});
}

TEST_F(TestDaemonFixture, FailedStopLeavesTheControlSocket) {
    RecordingScript script(kTestScript, 0);
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    int answer = 0;
    {
        SigchldIgnored ignored;
        answer = TestDaemonStop();
    }
    // Here the script's status is unknown, unlike a status that reports failure. The daemon may
    // still be running, so its socket stays, while a stop that ended with "exit 1" does remove it.
    EXPECT_EQ(answer, -1);
    EXPECT_TRUE(PathExists(kControlSocket));
    EXPECT_TRUE(Seams().logged.empty());
}

// --- Readiness and the statistics line. ---

enum class ControlPath {
    kMissing,
    kSocket,
    kRegularFile,
    kDirectory,
    kSymlinkToSocket,
    kDangling,
    kOtherUsersSocket,
};

// An ordinary user's uid, for files another user made.
const uid_t kOtherUser = 65534;

// Keeps a socket bound where one is wanted, for as long as the test runs.
class ControlPathMaker {
  public:
    // Expects the path to be free, which the fixture's clearing ensures; mkdir and symlink do not
    // replace what is already there.
    explicit ControlPathMaker(ControlPath kind) {
        switch (kind) {
            case ControlPath::kMissing:
                break;
            case ControlPath::kSocket:
                socket_ = std::make_unique<BoundSocket>(kControlSocket, false);
                break;
            case ControlPath::kRegularFile:
                // An empty file will do, as only its type matters.
                WriteExecutable(kControlSocket, "");
                break;
            case ControlPath::kDirectory:
                mkdir(kControlSocket, 0755);
                break;
            case ControlPath::kSymlinkToSocket:
                // The target is a real socket of the same user, so only the link itself can make
                // this case count as not ready.
                socket_ = std::make_unique<BoundSocket>("/tmp/real.ctl", false);
                symlink("/tmp/real.ctl", kControlSocket);
                break;
            case ControlPath::kDangling:
                symlink("/tmp/nowhere.ctl", kControlSocket);
                break;
            case ControlPath::kOtherUsersSocket:
                // This socket even listens, which leaves its owner as the one thing that sets it
                // apart from a usable one.
                socket_ = std::make_unique<BoundSocket>(kControlSocket, true);
                made_ = lchown(kControlSocket, kOtherUser, kOtherUser) == 0;
                break;
        }
    }
    // Whether the path is what the case asks for (another user's file needs a real root).
    bool made() const { return made_; }

  private:
    // Only the change of owner can turn this false.
    bool made_ = true;
    std::unique_ptr<BoundSocket> socket_;
};

struct ReadyCase {
    const char *name;
    ControlPath kind;
    // Serves for three checks: the readiness answer, the processed answer and the number of times
    // the statistics tool ran.
    int ready;
    friend void PrintTo(const ReadyCase &c, std::ostream *os) { *os << c.name; }
};

class TestDaemonReadiness : public TestDaemonFixture,
                            public testing::WithParamInterface<ReadyCase> {};

// Where the path is no socket the statistics command must not even run.
TEST_P(TestDaemonReadiness, OnlyASocketCountsAsReady) {
    FakeStatsTool stats;
    // A positive count, so an answer of 0 from TestMsgIsProcessed must come from the path and not
    // from the statistics.
    stats.SetOutputs({"destination;d_vorn_internet;;a;processed;4\n"});
    ControlPathMaker maker(GetParam().kind);
    if (!maker.made()) {
        GTEST_SKIP() << "cannot give a file to uid " << kOtherUser << " here";
    }
    EXPECT_EQ(TestDaemonIsReady(), GetParam().ready);
    EXPECT_EQ(TestMsgIsProcessed(), GetParam().ready);
    // One call after both functions have run shows that asking for readiness does not start the
    // tool; only the second question does.
    EXPECT_EQ(stats.Calls().size(), GetParam().ready == 1 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TestDaemonReadiness,
    testing::Values(ReadyCase{"Missing", ControlPath::kMissing, 0},
                    ReadyCase{"Socket", ControlPath::kSocket, 1},
                    ReadyCase{"RegularFile", ControlPath::kRegularFile, 0},
                    ReadyCase{"Directory", ControlPath::kDirectory, 0},
                    ReadyCase{"SymlinkToSocket", ControlPath::kSymlinkToSocket, 0},
                    ReadyCase{"DanglingSymlink", ControlPath::kDangling, 0},
                    ReadyCase{"OtherUsersSocket", ControlPath::kOtherUsersSocket, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct StatsCase {
    const char *name;
    std::string output;
    int processed;
    friend void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }
};

class TestMsgIsProcessedOutput : public TestDaemonFixture,
                                 public testing::WithParamInterface<StatsCase> {};

// The answer is whether the count is above zero, not the count itself: 3 gives 1, while 0 and -2
// give 0.
TEST_P(TestMsgIsProcessedOutput, FirstLineWithThePrefixDecides) {
    FakeStatsTool stats;
    stats.SetOutputs({GetParam().output});
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestMsgIsProcessed(), GetParam().processed);
    // The list holds one entry, so the tool is asked once per question, with the control path
    // spelled out.
    EXPECT_EQ(stats.Calls(), std::vector<std::string>{"stats --control=/tmp/syslog-ng-test.ctl"});
}

// The count follows directly after the last semicolon.
const std::string kPrefix = "destination;d_vorn_internet;;a;processed;";

// The first line that holds the prefix settles the answer, even if it yields no count. "x" before
// the prefix or no digits after it gives 0, although the next line has 6 or 2. Blanks before the
// digits are accepted, and a count too large for an int still counts as positive. The line of 600
// characters is read as 255, 255 and 90 with its newline; none of these holds the prefix, so the
// next line decides.
INSTANTIATE_TEST_SUITE_P(
    Lines, TestMsgIsProcessedOutput,
    testing::Values(
        StatsCase{"Three", "src.internal;s_src#0;;a;processed;9\n" + kPrefix + "3\n", 1},
        StatsCase{"Zero", kPrefix + "0\n", 0}, StatsCase{"Negative", kPrefix + "-2\n", 0},
        StatsCase{"NoSuchLine", "destination;d_other;;a;processed;5\ncenter;;queued;processed;8\n",
                  0},
        StatsCase{"EmptyOutput", "", 0},
        StatsCase{"ZeroBeforePositive", kPrefix + "0\n" + kPrefix + "6\n", 0},
        StatsCase{"PrefixAfterOtherText", "x" + kPrefix + "5\n" + kPrefix + "6\n", 0},
        StatsCase{"BlankBeforePrefix", " " + kPrefix + "5\n", 0},
        StatsCase{"BlanksBeforeDigits", kPrefix + "  7\n", 1},
        StatsCase{"NoDigits", kPrefix + "\n" + kPrefix + "2\n", 0},
        StatsCase{"NoFinalNewline", kPrefix + "1", 1},
        StatsCase{"CountAboveIntRange", kPrefix + "99999999999999\n", 1},
        // A line is read 255 characters at a time and each piece stands alone, so a prefix
        // that begins the second piece decides.
        StatsCase{"PrefixStartsSecondPieceOfLongLine", std::string(255, 'x') + kPrefix + "2\n", 1},
        StatsCase{"LongLineWithoutPrefixIsPassedOver",
                  std::string(600, 'y') + "\n" + kPrefix + "4\n", 1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::test
