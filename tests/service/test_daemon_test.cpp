/*
 * Drives the start, stop, readiness and statistics calls of the connection test, and its lock,
 * against real files, processes and sockets at fixed paths in a sandbox. A test first puts a
 * recording script, a fake statistics tool or a bound socket where the library looks, then makes
 * the call, then compares its answer with what the fakes logged and what is left at the control
 * socket. The fixed paths, the process environment and the libc seams are shared by the tests of
 * one process, so the fixture clears the paths and seams before each test, and tests that change
 * the environment put it back. Tables of cases cover the settings, exit statuses, kinds of path
 * and statistics output.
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
#include "rules/connection_test_lock.h"
#include "service_fakes.h"
#include "support/sandbox.h"
#include "vorn_facts.h"

namespace vorn::test {
namespace {

using Env = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

const std::string kTestScript = std::string(kScriptDir) + "/testscript.sh";
// The order counts: VariablesStillSet() reports names in this order, and one test compares its
// result with this whole list.
const std::vector<std::string> kVariables = {"SYSLOGNG_CLIENT_IP", "SYSLOGNG_CLIENT_PORT",
                                             "SYSLOGNG_CLIENT_TRANS_MODE", "SYSLOGNG_CLIENT_SSL",
                                             "SYSLOGNG_CLIENT_CA_FILE_PATH"};

// Looks at the environment as it is now, so a variable that was set and removed again does not
// show here; Seams().setenv_names covers that case. A variable set to an empty text still counts
// as set, because getenv answers null only for a missing name.
std::vector<std::string> VariablesStillSet() {
    std::vector<std::string> set;
    for (const std::string &name : kVariables) {
        if (std::getenv(name.c_str()) != nullptr) {
            set.push_back(name);
        }
    }
    return set;
}

// Base of all the suites here. The parameterized ones add WithParamInterface to it, so they get
// the same clearing before each case.
class TestDaemonFixture : public testing::Test {
  protected:
    void SetUp() override {
        // Has to stay first: the next call removes files at absolute paths, which must be the
        // sandbox's and not the machine's.
        VORN_REQUIRE_SANDBOX();
        ClearFixedPaths();
        // Empties the captured log lines and setenv names, so that the checks for empty lists
        // speak of this test alone.
        ResetSeams();
    }
};

// --- The start: what the test script gets. ---

struct StartCase {
    // Becomes the last part of the test's name, so it must be unique within the table and made of
    // letters, digits or underscores, as GoogleTest demands.
    const char *name;
    std::string server;
    int port;
    // 0 is handed on as "tcp"; the other values tried, 1, 2 and -1, become "udp".
    int trans_mode;
    // 1 turns TLS on; 2 and -1 are handed on as "0", so this is not a plain test for nonzero.
    int ssl;
    // Reaches the script even when TLS is off.
    std::string cert_path;
    // Compared as a whole map, so a missing variable and an unexpected extra one with the
    // SYSLOGNG_CLIENT_ prefix both fail the case.
    Env expected;
    // GoogleTest finds this by argument-dependent lookup and prints the short name in place of the
    // raw bytes of the struct.
    friend void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }
};

class TestDaemonStartVariables : public TestDaemonFixture,
                                 public testing::WithParamInterface<StartCase> {};

// The settings reach the script in its own environment: the process's is never touched, so no
// other thread or child can see them.
TEST_P(TestDaemonStartVariables, ScriptSeesTheSettingsAndTheProcessNever) {
    // Must exist before the start, which runs whatever is at this path.
    RecordingScript script(kTestScript, 0);
    const StartCase &c = GetParam();
    EXPECT_EQ(TestDaemonStart(c.server, c.port, c.trans_mode, c.ssl, c.cert_path), 0);
    const auto calls = script.Calls();
    // An ASSERT and not an EXPECT, because the lines below index the first call.
    ASSERT_EQ(calls.size(), 1u);
    // The arguments are logged joined by blanks, which hides where one ends; the count shows that
    // "start" was the sole one.
    EXPECT_EQ(calls[0].argc, 1);
    EXPECT_EQ(calls[0].args, "start");
    EXPECT_EQ(calls[0].env, c.expected);
    // Catches a variable that was set for the script and removed afterwards; the next check
    // catches one that was left behind.
    EXPECT_TRUE(Seams().setenv_names.empty());
    EXPECT_TRUE(VariablesStillSet().empty());
    EXPECT_TRUE(Seams().logged.empty());
}

// Lists all five variables even when a value is empty: the script has to see an empty variable,
// not a missing one.
Env Expect(const std::string &ip, const std::string &port, const std::string &trans,
           const std::string &ssl, const std::string &ca) {
    return {{"SYSLOGNG_CLIENT_IP", ip},
            {"SYSLOGNG_CLIENT_PORT", port},
            {"SYSLOGNG_CLIENT_TRANS_MODE", trans},
            {"SYSLOGNG_CLIENT_SSL", ssl},
            {"SYSLOGNG_CLIENT_CA_FILE_PATH", ca}};
}

// TlsOffFromTwo, for example, passes port 6514, mode 0, ssl 2 and "/c", and expects "6514", "tcp",
// "0" and "/c". Ports -1 and 70000 go through as plain decimal text, without a range check. The
// texts of 600 and 700 characters must arrive whole, so a fixed buffer on the way would show.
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

// Variables of the same names that the process has are neither handed on nor removed.
TEST_F(TestDaemonFixture, TheProcesssOwnVariablesStayAndDoNotReachTheScript) {
    RecordingScript script(kTestScript, 0);
    // Gives the process a conflicting value for each name, so that a script which inherited the
    // environment would see "old" or a duplicate.
    for (const std::string &name : kVariables) {
        ::setenv(name.c_str(), "old", 1);
    }
    // The loop above went through the recorded setenv too; this drops its five entries.
    ResetSeams();
    EXPECT_EQ(TestDaemonStart("new", 1, 0, 0, "new-ca"), 0);
    ASSERT_EQ(script.Calls().size(), 1u);
    EXPECT_EQ(script.Calls()[0].env, Expect("new", "1", "tcp", "0", "new-ca"));
    // Equal to the full list, so not one of the five was removed by the start.
    EXPECT_EQ(VariablesStillSet(), kVariables);
    for (const std::string &name : kVariables) {
        // The value is checked too, since a variable could still be set but overwritten. Each is
        // then removed, because other tests in this process expect none of them to be set.
        EXPECT_STREQ(std::getenv(name.c_str()), "old");
        ::unsetenv(name.c_str());
    }
}

// Only a start that says it started counts; every other ending leaves nothing of this test's
// at the control socket (busy: another caller's daemon may be there).
struct StartEnding {
    const char *name;
    std::string ending;  // shell code that ends the start, "" for the script's exit status
    // Takes effect when ending is empty. The cases with an ending give 0 here, so a script that
    // ignored its ending would answer as a successful start and fail the case.
    int exit_status;
    mode_t mode;  // of the script file
    // What TestDaemonStart returns: 0 for a start that counts and -1 for the rest, so the script's
    // own status is not passed on.
    int answer;
    friend void PrintTo(const StartEnding &c, std::ostream *os) { *os << c.name; }
};

class StartStatus : public TestDaemonFixture, public testing::WithParamInterface<StartEnding> {};

TEST_P(StartStatus, OnlyAStartThatStartedCounts) {
    const StartEnding &c = GetParam();
    // The third argument is the ending for "stop", left empty here; the fourth is the one for
    // "start".
    RecordingScript script(kTestScript, c.exit_status, "", c.ending);
    // Comes after the script was written, so that the mode of the case is the one in force. 0644
    // leaves no execute bit, and then exec is refused even to root.
    ASSERT_EQ(chmod(kTestScript.c_str(), c.mode), 0);
    EXPECT_EQ(TestDaemonStart("h", 514, 0, 0, ""), c.answer);
    // With an execute bit, the script logs one "start" before it ends, even in the failing cases;
    // a retry or a following "stop" would add an entry. Without the bit it never runs, and the log
    // is empty.
    EXPECT_EQ(script.Args(), (c.mode & S_IXUSR) != 0 ? std::vector<std::string>{"start"} : Lines{});
    EXPECT_TRUE(Seams().logged.empty());
}

// Busy gets the same -1 as Refused. An exec of a missing program ends the shell with a failure
// status after the call was logged, so these cases differ from a script that never ran.
INSTANTIATE_TEST_SUITE_P(
    Endings, StartStatus,
    testing::Values(StartEnding{"Started", "", 0, 0755, 0}, StartEnding{"Refused", "", 1, 0755, -1},
                    StartEnding{"Busy", "", VORN_TEST_BUSY_STATUS, 0755, -1},
                    StartEnding{"OtherStatus", "", 2, 0755, -1},
                    StartEnding{"ItsProgramCannotExec", "exec /nonexistent/program", 0, 0755, -1},
                    StartEnding{"ItsProgramIsNotExecutable", "exit 126", 0, 0755, -1},
                    StartEnding{"KilledBySignal", "kill -TERM $$", 0, 0755, -1},
                    StartEnding{"ScriptNotExecutable", "", 0, 0644, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TestDaemonFixture, MissingScriptIsAFailedStart) {
    ASSERT_FALSE(PathExists(kTestScript));
    EXPECT_EQ(TestDaemonStart("h", 514, 0, 0, ""), -1);
}

// A script whose interpreter is missing cannot exec: the kernel answers ENOENT, as for a
// missing script.
TEST_F(TestDaemonFixture, ScriptWithAMissingInterpreterIsAFailedStart) {
    // The file itself exists and is executable, so the failure can come only from the interpreter
    // named in its first line.
    WriteExecutable(kTestScript, "#!/nonexistent/sh\nexit 0\n");
    EXPECT_EQ(TestDaemonStart("h", 514, 0, 0, ""), -1);
}

// A start that hangs is ended with what it started, and counts as failed.
TEST_F(TestDaemonFixture, HungStartIsEndedAndFails) {
    // exec replaces the shell by sleep under the same pid, so the pid logged for the call is that
    // of the hanging process. Were the library to wait out the 60 seconds, sleep would end with 0
    // and the start would count as a success.
    RecordingScript script(kTestScript, 0, "", "exec sleep 60");
    EXPECT_EQ(TestDaemonStart("h", 514, 0, 0, ""), -1);
    const auto calls = script.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(ProcessRuns(calls[0].pid));
}

// The caller's test lock is the scripts' descriptor 3, named by VORN_TEST_LOCK_FD; without one
// the script has neither the lock file open nor the variable.
struct LockCase {
    const char *name;
    bool locked;
    friend void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }
};

class LockHandOver : public TestDaemonFixture, public testing::WithParamInterface<LockCase> {};

TEST_P(LockHandOver, BothRunsGetTheCallersLockAsDescriptorThree) {
    RecordingScript script(kTestScript, 0);
    // Declared outside the if, so that the lock object lives through both the start and the stop.
    std::unique_ptr<TestLock> lock;
    std::string why;
    if (GetParam().locked) {
        lock = std::make_unique<TestLock>();
        ASSERT_EQ(lock->Take(0, -1, &why), TestLock::kHeld) << why;
    }
    // -1 stands for no lock. The caller's descriptor can have another number; the script still has
    // to see it as 3.
    const int fd = lock ? lock->fd() : -1;
    EXPECT_EQ(TestDaemonStart("h", 514, 0, 0, "", fd), 0);
    EXPECT_EQ(TestDaemonStop(fd), 0);
    const auto calls = script.Calls();
    // One call for the start and one for the stop; the loop holds both to the same rules.
    ASSERT_EQ(calls.size(), 2u);
    for (const ScriptCall &call : calls) {
        if (GetParam().locked) {
            EXPECT_EQ(call.vars.at("VORN_TEST_LOCK_FD"), "3") << call.args;
            // Asks count() first, because at() would throw for a missing descriptor; the empty
            // text then fails the comparison in the usual way.
            EXPECT_EQ(call.fds.count(3) == 1 ? call.fds.at(3) : "", kLockFile) << call.args;
            // The script opens the lock file anew and cannot take it, so the lock was still in
            // force while the script ran.
            EXPECT_EQ(call.lock, "held") << call.args;
        } else {
            EXPECT_EQ(call.vars.at("VORN_TEST_LOCK_FD"), "unset") << call.args;
            // Looks through all the descriptors, not just 3, since the lock file could have leaked
            // under another number.
            for (const auto &fd : call.fds) {
                EXPECT_NE(fd.second, kLockFile) << call.args << " fd " << fd.first;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, LockHandOver,
                         testing::Values(LockCase{"Locked", true}, LockCase{"Unlocked", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Both locks are taken in one process, so the lock has to belong to the open file. With POSIX
// record locks, which belong to the process, the second Take would succeed.
TEST_F(TestDaemonFixture, LockIsBusyWhileAnotherOpenFileHoldsIt) {
    TestLock first;
    std::string why;
    ASSERT_EQ(first.Take(0, -1, &why), TestLock::kHeld) << why;
    struct stat info {};
    ASSERT_EQ(stat(kLockFile, &info), 0);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat("/run/vorn-syslogclient-test", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    TestLock second;
    EXPECT_EQ(second.Take(0, -1, &why), TestLock::kBusy);
}

// A link planted at the lock's path is not followed.
TEST_F(TestDaemonFixture, LockRefusesALinkAtItsPath) {
    // The results of mkdir and unlink are not looked at, as the directory may exist already and
    // the lock may not. The symlink below is asserted, because the test means nothing without it.
    mkdir("/run/vorn-syslogclient-test", 0700);
    unlink(kLockFile);
    ASSERT_EQ(symlink("/tmp/elsewhere-lock", kLockFile), 0);
    TestLock lock;
    std::string why;
    EXPECT_EQ(lock.Take(0, -1, &why), TestLock::kFailed);
    // The link's target does not exist, so an open that followed the link and created the file
    // would have left it here.
    EXPECT_FALSE(PathExists("/tmp/elsewhere-lock"));
    // Otherwise the link would stay in the way of later tests in this process that take the lock.
    unlink(kLockFile);
}

struct StopEnding {
    const char *name;
    const char *ending;  // shell code that ends the stop
    // What TestDaemonStop returns. Unlike a start, a stop hands the script's status on.
    int answer;
};

void PrintTo(const StopEnding &c, std::ostream *os) {
    *os << c.name;
}

class StopStatus : public TestDaemonFixture, public testing::WithParamInterface<StopEnding> {};

TEST_P(StopStatus, AnswersTheScriptsExitStatus) {
    RecordingScript script(kTestScript, 0, GetParam().ending);
    // Bound but not listening, so a connection is refused, as with a socket file left by a daemon
    // that is gone. It has to be removed for every ending in the table, the failures included.
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestDaemonStop(), GetParam().answer);
    EXPECT_FALSE(PathExists(kControlSocket));
    EXPECT_TRUE(Seams().logged.empty());
}

// SIGTERM is signal 15, so a script killed by it answers 128 + 15 = 143, as a shell reports it. An
// exec of a missing program makes the shell itself end with 127.
INSTANTIATE_TEST_SUITE_P(
    Endings, StopStatus,
    testing::Values(StopEnding{"Success", "exit 0", 0}, StopEnding{"Failure", "exit 1", 1},
                    StopEnding{"NotDelivered", "exit 3", kStopNotDelivered},
                    StopEnding{"KilledBySignal", "kill -TERM $$", 128 + 15},
                    StopEnding{"ItsProgramCannotExec", "exec /nonexistent/program", 127}),
    [](const auto &info) { return std::string(info.param.name); });

// As the shell would have told it: 127 for a script that is not there, 126 for one that cannot
// be executed.
struct StopScriptCase {
    const char *name;
    // False leaves the path empty, as SetUp cleared it; true puts a script there without execute
    // permission.
    bool present;
    int answer;
    friend void PrintTo(const StopScriptCase &c, std::ostream *os) { *os << c.name; }
};

class StopScriptThatCannotRun : public TestDaemonFixture,
                                public testing::WithParamInterface<StopScriptCase> {};

TEST_P(StopScriptThatCannotRun, AnswersAsTheShellWouldAndRemovesTheSocket) {
    if (GetParam().present) {
        WriteExecutable(kTestScript, "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(chmod(kTestScript.c_str(), 0644), 0);
    }
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestDaemonStop(), GetParam().answer);
    // The socket goes even though no stop script ran.
    EXPECT_FALSE(PathExists(kControlSocket));
}

INSTANTIATE_TEST_SUITE_P(Scripts, StopScriptThatCannotRun,
                         testing::Values(StopScriptCase{"Missing", false, 127},
                                         StopScriptCase{"NotExecutable", true, 126}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another caller's test holds the daemon: whatever is at the control socket is not this test's.
TEST_F(TestDaemonFixture, StartRefusedWhileAnotherTestRunsFails) {
    RecordingScript script(kTestScript, VORN_TEST_BUSY_STATUS);
    EXPECT_EQ(TestDaemonStart("h", 514, 0, 0, ""), -1);
    // A single "start" and no "stop": a stop sent after the refusal would reach the daemon of the
    // other test.
    EXPECT_EQ(script.Args(), std::vector<std::string>{"start"});
    EXPECT_TRUE(VariablesStillSet().empty());
}

// --- The stop. ---

TEST_F(TestDaemonFixture, StopRemovesTheControlSocket) {
    RecordingScript script(kTestScript, 0);
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestDaemonStop(), 0);
    EXPECT_EQ(script.Args(), std::vector<std::string>{"stop"});
    EXPECT_FALSE(PathExists(kControlSocket));
}

// A socket someone accepts on is a running daemon's, by then perhaps the next test's.
TEST_F(TestDaemonFixture, StopLeavesAControlSocketADaemonListensOn) {
    RecordingScript script(kTestScript, 0);
    // Listening is enough: the kernel completes a connection to the socket before anyone calls
    // accept, so the test needs no thread to serve it.
    BoundSocket control(kControlSocket, true);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestDaemonStop(), 0);
    EXPECT_TRUE(PathExists(kControlSocket));
}

// Only the user's own socket counts as a daemon's: a link there goes, wherever it leads.
TEST_F(TestDaemonFixture, StopRemovesALinkEvenToASocketADaemonListensOn) {
    RecordingScript script(kTestScript, 0);
    // The target listens, so a check that followed the link would find a live daemon and leave the
    // link in place.
    BoundSocket elsewhere("/tmp/elsewhere.ctl", true);
    ASSERT_TRUE(elsewhere.ok());
    ASSERT_EQ(symlink("/tmp/elsewhere.ctl", kControlSocket), 0);
    EXPECT_EQ(TestDaemonStop(), 0);
    struct stat info {};
    // lstat looks at the link itself, so it fails only once the link is gone, whatever has become
    // of the target.
    EXPECT_NE(lstat(kControlSocket, &info), 0);
}

TEST_F(TestDaemonFixture, StopWithoutControlSocketSucceeds) {
    RecordingScript script(kTestScript, 0);
    EXPECT_EQ(TestDaemonStop(), 0);
    // The script is run even though there is no socket that would point to a daemon.
    EXPECT_EQ(script.Args(), std::vector<std::string>{"stop"});
}

// A stop that hangs is ended and fails; the socket may still be its daemon's, and stays.
TEST_F(TestDaemonFixture, HungStopIsEndedFailsAndLeavesTheControlSocket) {
    // As exec keeps the shell's pid, the pid logged with the call is that of the sleep to be
    // ended.
    RecordingScript script(kTestScript, 0, "exec sleep 60");
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    // -1 cannot be mistaken for a status of the script, as exit statuses run from 0 to 255.
    EXPECT_EQ(TestDaemonStop(), -1);
    // The same kind of socket, bound without a listener, is removed after a stop that ends by
    // itself; here the hang alone makes the difference.
    EXPECT_TRUE(PathExists(kControlSocket));
    const auto calls = script.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(ProcessRuns(calls[0].pid));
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
    // Relies on SetUp having cleared the control path, so that kMissing needs no work and the
    // other kinds find the name free.
    explicit ControlPathMaker(ControlPath kind) {
        switch (kind) {
            case ControlPath::kMissing:
                break;
            case ControlPath::kSocket:
                socket_ = std::make_unique<BoundSocket>(kControlSocket, false);
                break;
            case ControlPath::kRegularFile:
                WriteExecutable(kControlSocket, "");
                break;
            case ControlPath::kDirectory:
                mkdir(kControlSocket, 0755);
                break;
            case ControlPath::kSymlinkToSocket:
                socket_ = std::make_unique<BoundSocket>("/tmp/real.ctl", false);
                symlink("/tmp/real.ctl", kControlSocket);
                break;
            case ControlPath::kDangling:
                symlink("/tmp/nowhere.ctl", kControlSocket);
                break;
            case ControlPath::kOtherUsersSocket:
                // Listening, so that a refusal comes from the owner and not from a dead socket.
                socket_ = std::make_unique<BoundSocket>(kControlSocket, true);
                // Giving a file away takes privilege. Where that is refused, made() turns false
                // and the test is skipped instead of running with the user's own socket.
                made_ = lchown(kControlSocket, kOtherUser, kOtherUser) == 0;
                break;
        }
    }
    // Whether the path is what the case asks for (another user's file needs a real root).
    bool made() const { return made_; }

  private:
    bool made_ = true;
    // Stays null for the kinds without a socket. Otherwise it holds the descriptor open until the
    // maker goes out of scope.
    std::unique_ptr<BoundSocket> socket_;
};

struct ReadyCase {
    const char *name;
    ControlPath kind;
    // Serves as the expected answer of both TestDaemonIsReady and TestMsgIsProcessed, and decides
    // how many runs of the statistics tool are expected.
    int ready;
    friend void PrintTo(const ReadyCase &c, std::ostream *os) { *os << c.name; }
};

class TestDaemonReadiness : public TestDaemonFixture,
                            public testing::WithParamInterface<ReadyCase> {};

// Where the path is no socket the statistics command must not even run.
TEST_P(TestDaemonReadiness, OnlyASocketCountsAsReady) {
    FakeStatsTool stats;
    // A positive count, so that a 0 from TestMsgIsProcessed can come only from the kind of path.
    stats.SetOutputs({"destination;d_vorn_internet;;a;processed;4\n"});
    ControlPathMaker maker(GetParam().kind);
    if (!maker.made()) {
        GTEST_SKIP() << "cannot give a file to uid " << kOtherUser << " here";
    }
    EXPECT_EQ(TestDaemonIsReady(), GetParam().ready);
    EXPECT_EQ(TestMsgIsProcessed(), GetParam().ready);
    // The one run belongs to TestMsgIsProcessed; the readiness check before it must not run the
    // tool at all.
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
    // 1 when the deciding line has a count above zero, otherwise 0; the count itself is not
    // returned.
    int processed;
    friend void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }
};

class TestMsgIsProcessedOutput : public TestDaemonFixture,
                                 public testing::WithParamInterface<StatsCase> {};

TEST_P(TestMsgIsProcessedOutput, FirstLineWithThePrefixDecides) {
    FakeStatsTool stats;
    stats.SetOutputs({GetParam().output});
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestMsgIsProcessed(), GetParam().processed);
    // Pins the exact arguments and a single run, so the counters are asked of the test daemon's
    // control socket.
    EXPECT_EQ(stats.Calls(), std::vector<std::string>{"stats --control=/tmp/syslog-ng-test.ctl"});
}

// The count follows directly after the last semicolon.
const std::string kPrefix = "destination;d_vorn_internet;;a;processed;";

// ZeroBeforePositive has 0 and then 6 and answers 0: counts are not added up, and the search ends
// at the first match. PrefixAfterOtherText answers 0 although a line with 6 follows, so a line
// with the prefix further in settles it as well. NoDigits likewise does not go on to the 2. In the
// last case 600 characters are read as pieces of 255, 255 and 90, none with the prefix, and the
// next line's 4 decides.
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

// Counters that do not come are not known: nothing counts as processed, and the command is
// ended rather than waited for.
TEST_F(TestDaemonFixture, HungStatisticsCommandCountsAsNotProcessedAndIsEnded) {
    FakeStatsTool stats;
    // The same output answers 1 when the tool does not hang, so the 0 below is due to the hang.
    stats.SetOutputs({kPrefix + "4\n"});
    stats.SetHang();
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    EXPECT_EQ(TestMsgIsProcessed(), 0);
    const std::vector<int> pids = stats.Pids();
    // One pid means one run: the command is not tried again after it was ended.
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_FALSE(ProcessRuns(pids[0]));
}

// The command is found where the library's children look, whatever the caller's PATH says.
TEST_F(TestDaemonFixture, StatisticsCommandIsFoundWithoutTheCallersPath) {
    FakeStatsTool stats;
    stats.SetOutputs({kPrefix + "4\n"});
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(control.ok());
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", "/usr/bin:/bin", 1);
    // PATH now lacks /usr/sbin, where the fake tool is. The answer is kept and checked after PATH
    // has been put back.
    const int processed = TestMsgIsProcessed();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(processed, 1);
}

}  // namespace
}  // namespace vorn::test
