// The library's calls from callers in every inherited state that once changed their results:
// the scripts must start the same whatever the caller's descriptors, signals and PATH are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/child_process.h"
#include "service_fakes.h"
#include "support/sandbox.h"
#include "vornsyslogclient.h"

namespace vorn::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kTestScript = std::string(kScriptDir) + "/testscript.sh";
const std::string kRunScript = std::string(kScriptDir) + "/runscript.sh";
// The last field is the processed count. With 1 there, the connection test is satisfied by its
// first look at the statistics.
const std::string kProcessed = "destination;d_vorn_internet;;a;processed;1\n";
const char kCallersFile[] = "/tmp/callers-own-file";
// An empty signal mask as 16 hexadecimal digits, compared as text with what a script reports.
const char kNoSignals[] = "0000000000000000";

enum class CallerState {
    kPlain,
    kStdinClosed,
    kAllStandardStreamsClosed,
    kCronPath,
    kExtraDescriptor,
    kSigchldIgnored,
    kSigchldReaper,
    kSigpipeIgnored,
    kSignalsBlocked,
};

struct StateCase {
    const char *name;
    CallerState state;
    // GoogleTest finds this through the argument's type and prints the case name in failure
    // messages instead of the raw bytes of the struct.
    friend void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }
};

void ReapEveryChild(int) {
    // waitpid sets errno to ECHILD once no child is left. Without the restore, the code this
    // handler interrupts could read that value as its own error.
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Puts the caller into its state and takes it out again, whatever the test found.
class CallerStateScope {
  public:
    // Everything is saved before the switch changes anything, whichever state is asked for, so the
    // destructor can restore it all without knowing the state.
    explicit CallerStateScope(CallerState state) {
        // With a null new set this only reads the current mask.
        sigprocmask(SIG_SETMASK, nullptr, &mask_);
        sigaction(SIGCHLD, nullptr, &sigchld_);
        sigaction(SIGPIPE, nullptr, &sigpipe_);
        const char *path = std::getenv("PATH");
        path_ = path != nullptr ? path : "";
        for (int fd = 0; fd < 3; ++fd) {
            // The copies sit at 10 or above, so closing 0 to 2 really leaves those numbers free,
            // and close-on-exec keeps the copies out of the scripts. A stream that was already
            // closed yields -1, and the destructor then leaves it alone.
            saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        }
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        switch (state) {
            case CallerState::kPlain:
                break;
            case CallerState::kStdinClosed:
                // The lowest free number is handed out first, so the next descriptor opened under
                // this scope becomes 0. A launcher that assumes its own descriptors lie above 2
                // would break here.
                close(0);
                break;
            case CallerState::kAllStandardStreamsClosed:
                close(0);
                close(1);
                close(2);
                break;
            case CallerState::kCronPath:
                // The scripts are still expected to see kChildPath, so this value must not reach
                // them.
                setenv("PATH", "/usr/bin:/bin", 1);
                break;
            case CallerState::kExtraDescriptor:
                // Inheritable on purpose, as a careless host leaves one.
                extra_ = open(kCallersFile, O_RDWR | O_CREAT, 0600);
                break;
            case CallerState::kSigchldIgnored:
                // With SIGCHLD ignored the kernel discards exit statuses, and a plain waitpid in
                // this process ends in ECHILD.
                sigaction(SIGCHLD, &ignore, nullptr);
                break;
            case CallerState::kSigchldReaper: {
                // As many servers have: every child that ends is reaped at once.
                struct sigaction reaper {};
                reaper.sa_handler = ReapEveryChild;
                // Restarts interrupted calls where the kernel allows it, so this case is about the
                // lost exit status more than about EINTR.
                reaper.sa_flags = SA_RESTART;
                sigaction(SIGCHLD, &reaper, nullptr);
                break;
            }
            case CallerState::kSigpipeIgnored:
                sigaction(SIGPIPE, &ignore, nullptr);
                break;
            case CallerState::kSignalsBlocked: {
                sigset_t all;
                // The full set includes SIGKILL and SIGSTOP, which the kernel silently leaves
                // unblocked. The mask would be inherited across fork and exec unless the launcher
                // clears it.
                sigfillset(&all);
                sigprocmask(SIG_BLOCK, &all, nullptr);
                break;
            }
        }
    }
    // The mask goes back last, after both signal actions, so a signal that became pending while
    // blocked is delivered to the caller's original handling.
    ~CallerStateScope() {
        for (int fd = 0; fd < 3; ++fd) {
            if (saved_[fd] >= 0) {
                // dup2 also replaces whatever took the number while the stream was closed.
                dup2(saved_[fd], fd);
                close(saved_[fd]);
            }
        }
        if (extra_ >= 0) {
            close(extra_);
        }
        setenv("PATH", path_.c_str(), 1);
        sigaction(SIGCHLD, &sigchld_, nullptr);
        sigaction(SIGPIPE, &sigpipe_, nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    CallerStateScope(const CallerStateScope &) = delete;
    CallerStateScope &operator=(const CallerStateScope &) = delete;

  private:
    sigset_t mask_{};
    struct sigaction sigchld_ {};
    struct sigaction sigpipe_ {};
    std::string path_;
    int saved_[3] = {-1, -1, -1};
    // Stays -1 in every state but kExtraDescriptor, so the destructor closes nothing that this
    // object did not open.
    int extra_ = -1;
};

// A script started clean: its standard streams on /dev/null, nothing of the caller's open, no
// signal ignored or blocked, the fixed PATH.
void ExpectCleanStart(const ScriptCall &call) {
    for (int fd = 0; fd < 3; ++fd) {
        // An assertion, because at() on the next line would throw for a missing descriptor. It
        // leaves only this helper; the calling test goes on with its other checks.
        ASSERT_EQ(call.fds.count(fd), 1u) << call.args << " fd " << fd;
        EXPECT_EQ(call.fds.at(fd), "/dev/null") << call.args << " fd " << fd;
    }
    // Goes through all descriptors and not just 3, since a leaked file could turn up under any
    // number.
    for (const auto &fd : call.fds) {
        EXPECT_NE(fd.second, kCallersFile) << call.args << " has the caller's file as " << fd.first;
    }
    EXPECT_EQ(call.sig_ignored, kNoSignals) << call.args;
    EXPECT_EQ(call.sig_blocked, kNoSignals) << call.args;
    EXPECT_EQ(call.vars.at("PATH"), kChildPath) << call.args;
}

class CallerStateTest : public testing::TestWithParam<StateCase> {
  protected:
    // The sockets, scripts and lock file live at fixed paths shared by all tests, so leftovers are
    // cleared before each one.
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        ClearFixedPaths();
    }
};

TEST_P(CallerStateTest, ConnectionTestPassesAndItsScriptsStartClean) {
    RecordingScript script(kTestScript, 0);
    FakeStatsTool stats;
    stats.SetOutputs({kProcessed});
    // Both sockets are made before the scope closes any stream. Made inside it, they could land on
    // 0 to 2 and change the state being tested.
    BoundSocket listener(kLocalSocket, true);
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(listener.ok() && control.ok());
    VornSyslogSetting setting;
    setting.ServerSet("192.0.2.10");
    setting.PortSet(6514);
    setting.SSLSet(1);
    setting.CertPathSet("/etc/ca.pem");
    int result = 0;
    {
        // The scope ends before the first expectation, so failure messages have a working stdout
        // and the recorded calls are read in the normal state.
        CallerStateScope scope(GetParam().state);
        result = setting.SendTestLogMsg();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(stats.Calls().size(), 1u);
    const auto calls = script.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, "start");
    // The whole map is compared, so an extra setting fails as well as a missing one. No transport
    // was set, which makes "tcp" the object's default.
    EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{
                                {"SYSLOGNG_CLIENT_IP", "192.0.2.10"},
                                {"SYSLOGNG_CLIENT_PORT", "6514"},
                                {"SYSLOGNG_CLIENT_TRANS_MODE", "tcp"},
                                {"SYSLOGNG_CLIENT_SSL", "1"},
                                {"SYSLOGNG_CLIENT_CA_FILE_PATH", "/etc/ca.pem"}}));
    EXPECT_EQ(calls[1].args, "stop");
    for (const ScriptCall &call : calls) {
        ExpectCleanStart(call);
        // The lock file is the one descriptor handed over besides the standard streams, and it
        // must be number 3. If 3 is absent the comparison runs against an empty string and fails,
        // where at() would throw.
        EXPECT_EQ(call.fds.count(3) == 1 ? call.fds.at(3) : "", kLockFile) << call.args;
        // The script learns the descriptor's number from this variable, so it has to agree with
        // the number checked above.
        EXPECT_EQ(call.vars.at("VORN_TEST_LOCK_FD"), "3") << call.args;
    }
}

TEST_P(CallerStateTest, ServiceStartSucceedsAndItsScriptStartsClean) {
    RecordingScript script(kRunScript, 0);
    VornSyslogSetting setting;
    int result = -1;
    {
        CallerStateScope scope(GetParam().state);
        result = setting.ServiceEnable(SYSLOG_SERVICE_START);
    }
    EXPECT_EQ(result, 0);
    const auto calls = script.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, "start");
    ExpectCleanStart(calls[0]);
    // Unlike the connection test's scripts, the service script must not receive the lock file: a
    // daemon it leaves running would otherwise keep the descriptor open.
    for (const auto &fd : calls[0].fds) {
        EXPECT_NE(fd.second, kLockFile) << "fd " << fd.first;
    }
    EXPECT_TRUE(calls[0].env.empty());
}

// Reduces an environment to its names, so one set comparison catches both missing and additional
// variables while values are checked separately.
std::set<std::string> Names(const std::map<std::string, std::string> &environment) {
    std::set<std::string> names;
    for (const auto &entry : environment) {
        names.insert(entry.first);
    }
    return names;
}

// Of the caller's environment only the scripts' own two settings reach them; the rest, also
// variables of the names the test script reads, stays behind.
class CallerEnvironment : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        ClearFixedPaths();
        for (const char *name : kSet) {
            // Each value carries its origin, such as "callers-HOME", so a value seen in a script
            // shows whether it came from the caller.
            setenv(name, (std::string("callers-") + name).c_str(), 1);
        }
    }
    void TearDown() override {
        for (const char *name : kSet) {
            // The variables are removed and not put back, HOME and LANG included, so later tests
            // in this process must not count on them.
            unsetenv(name);
        }
    }
    // The first two names must pass through unchanged. SYSLOGNG_CLIENT_IP and VORN_TEST_LOCK_FD
    // are names the library sets itself, so the caller's value must be replaced; the others must
    // disappear.
    static constexpr const char *kSet[] = {"VORN_SYSLOGCLIENT_DEFAULTS",
                                           "VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET",
                                           "SYSLOGNG_CLIENT_IP",
                                           "VORN_TEST_LOCK_FD",
                                           "LD_PRELOAD_NOT_REALLY",
                                           "HOME",
                                           "LANG",
                                           "TZ_OF_THE_CALLER"};
};

TEST_F(CallerEnvironment, ScriptsGetOnlyTheirOwnSettingsFromTheCaller) {
    RecordingScript test_script(kTestScript, 0);
    RecordingScript run_script(kRunScript, 0);
    FakeStatsTool stats;
    stats.SetOutputs({kProcessed});
    BoundSocket listener(kLocalSocket, true);
    BoundSocket control(kControlSocket, false);
    ASSERT_TRUE(listener.ok() && control.ok());
    VornSyslogSetting setting;
    setting.ServerSet("198.51.100.1");
    EXPECT_EQ(setting.SendTestLogMsg(), 0);
    EXPECT_EQ(setting.ServiceEnable(SYSLOG_SERVICE_RESTART), 0);

    // The base set for every script run. The start and stop sets below are built from it, and the
    // service script must get exactly this.
    const std::set<std::string> passed = {"VORN_SYSLOGCLIENT_DEFAULTS",
                                          "VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET", "PATH", "LC_ALL",
                                          "PWD"};
    std::set<std::string> test_start = passed;
    test_start.insert({"SYSLOGNG_CLIENT_IP", "SYSLOGNG_CLIENT_PORT", "SYSLOGNG_CLIENT_TRANS_MODE",
                       "SYSLOGNG_CLIENT_SSL", "SYSLOGNG_CLIENT_CA_FILE_PATH", "VORN_TEST_LOCK_FD"});
    std::set<std::string> test_stop = passed;
    // The stop still needs the lock's descriptor number but no longer the connection settings,
    // which only the start receives.
    test_stop.insert("VORN_TEST_LOCK_FD");
    const auto test_calls = test_script.Calls();
    ASSERT_EQ(test_calls.size(), 2u);
    EXPECT_EQ(Names(test_calls[0].all_env), test_start);
    EXPECT_EQ(Names(test_calls[1].all_env), test_stop);
    // The caller had put "callers-SYSLOGNG_CLIENT_IP" here; the object's own server must win.
    EXPECT_EQ(test_calls[0].all_env.at("SYSLOGNG_CLIENT_IP"), "198.51.100.1");
    EXPECT_EQ(test_calls[0].all_env.at("VORN_TEST_LOCK_FD"), "3");
    EXPECT_EQ(test_calls[0].all_env.at("VORN_SYSLOGCLIENT_DEFAULTS"),
              "callers-VORN_SYSLOGCLIENT_DEFAULTS");
    EXPECT_EQ(test_calls[0].all_env.at("LC_ALL"), "C");
    const auto run_calls = run_script.Calls();
    ASSERT_EQ(run_calls.size(), 1u);
    EXPECT_EQ(Names(run_calls[0].all_env), passed);
    EXPECT_EQ(run_calls[0].all_env.at("VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET"),
              "callers-VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET");
}

INSTANTIATE_TEST_SUITE_P(
    States, CallerStateTest,
    testing::Values(StateCase{"Plain", CallerState::kPlain},
                    StateCase{"StdinClosed", CallerState::kStdinClosed},
                    StateCase{"AllStandardStreamsClosed", CallerState::kAllStandardStreamsClosed},
                    StateCase{"CronPath", CallerState::kCronPath},
                    StateCase{"ExtraDescriptor", CallerState::kExtraDescriptor},
                    StateCase{"SigchldIgnored", CallerState::kSigchldIgnored},
                    StateCase{"SigchldHandlerReapsEveryChild", CallerState::kSigchldReaper},
                    StateCase{"SigpipeIgnored", CallerState::kSigpipeIgnored},
                    StateCase{"SignalsBlocked", CallerState::kSignalsBlocked}),
    [](const auto &info) { return std::string(info.param.name); });

// Two threads test at once: one test runs start to stop before the other starts, and each
// script sees its own caller's settings, never a mix.
TEST(ConnectionTestThreads, TwoTestsAtOnceRunOneAfterTheOther) {
    VORN_REQUIRE_SANDBOX();
    ClearFixedPaths();
    // Slow enough that the second thread arrives while the first test runs.
    RecordingScript script(kTestScript, 0, "", "sleep 0.3");
    FakeStatsTool stats;
    stats.SetOutputs({kProcessed});
    BoundSocket listener(kLocalSocket, true);
    // Listened on, so the first test's stop leaves it for the second.
    BoundSocket control(kControlSocket, true);
    ASSERT_TRUE(listener.ok() && control.ok());

    // The two objects differ in server, port and transport (601 over tcp, 602 over udp), so
    // settings mixed between the threads show up as a wrong pair.
    VornSyslogSetting first;
    first.ServerSet("first.example");
    first.PortSet(601);
    VornSyslogSetting second;
    second.ServerSet("second.example");
    second.PortSet(602);
    second.TransModeSet(1);
    // 1 is neither the pass value 0 nor the failure value -1, so a result that was never written
    // cannot look like a pass.
    int first_result = 1;
    int second_result = 1;
    std::thread one([&] { first_result = first.SendTestLogMsg(); });
    std::thread two([&] { second_result = second.SendTestLogMsg(); });
    // Each thread writes only its own result, and joining both before the reads makes those reads
    // race-free.
    one.join();
    two.join();

    EXPECT_EQ(first_result, 0);
    EXPECT_EQ(second_result, 0);
    const auto calls = script.Calls();
    ASSERT_EQ(calls.size(), 4u);
    // Overlapping tests would record start, start, stop, stop; this order shows that the second
    // waited for the first one's stop.
    EXPECT_EQ(script.Args(), (Lines{"start", "stop", "start", "stop"}));
    std::set<std::string> seen;
    // In the order just checked, the starts are calls 0 and 2.
    for (const std::size_t start : {0u, 2u}) {
        const auto &env = calls[start].env;
        const std::string server = env.at("SYSLOGNG_CLIENT_IP");
        seen.insert(server);
        // Either thread may win the lock, so the expected port and transport are chosen by the
        // server found and not by position.
        if (server == "first.example") {
            EXPECT_EQ(env.at("SYSLOGNG_CLIENT_PORT"), "601");
            EXPECT_EQ(env.at("SYSLOGNG_CLIENT_TRANS_MODE"), "tcp");
        } else {
            EXPECT_EQ(env.at("SYSLOGNG_CLIENT_PORT"), "602");
            EXPECT_EQ(env.at("SYSLOGNG_CLIENT_TRANS_MODE"), "udp");
        }
    }
    // Both servers must appear; two starts with the same settings would pass the loop above.
    EXPECT_EQ(seen, (std::set<std::string>{"first.example", "second.example"}));
    for (const ScriptCall &call : calls) {
        EXPECT_EQ(call.lock, "held") << call.args;
    }
}

}  // namespace
}  // namespace vorn::test
