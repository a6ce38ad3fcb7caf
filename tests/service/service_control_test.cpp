/*
 * Checks that ServiceEnable runs the service script once with the word for the given command and
 * turns its exit status into 0 or -1. A RecordingScript at kRunScript logs each run and ends with
 * a chosen status, and the tests read that log after the call. ClearFixedPaths must run before the
 * script is made, since it deletes the script's path along with old logs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "service_fakes.h"
#include "support/sandbox.h"
#include "vornsyslogclient.h"

namespace vorn::test {
namespace {

const std::string kRunScript = std::string(kScriptDir) + "/runscript.sh";

struct CommandCase {
    const char *name;
    _SYSLOG_SERVICE_ENABLE_CMD_tag command;
    const char *word;
    friend void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }
};

class ServiceEnableCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(ServiceEnableCommand, RunsOnlyItsOwnCommandLine) {
    VORN_REQUIRE_SANDBOX();
    ClearFixedPaths();
    RecordingScript script(kRunScript, 0);
    VornSyslogSetting setting;
    EXPECT_EQ(setting.ServiceEnable(GetParam().command), 0);
    ASSERT_EQ(script.Calls().size(), 1u);
    // The recorded arguments are joined by blanks, so the count is needed to show that the word
    // came as a single argument.
    EXPECT_EQ(script.Calls()[0].argc, 1);
    EXPECT_EQ(script.Calls()[0].args, GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Commands, ServiceEnableCommand,
                         testing::Values(CommandCase{"Start", SYSLOG_SERVICE_START, "start"},
                                         CommandCase{"Stop", SYSLOG_SERVICE_STOP, "stop"},
                                         CommandCase{"Restart", SYSLOG_SERVICE_RESTART, "restart"}),
                         [](const auto &info) { return std::string(info.param.name); });

class ServiceEnableOutOfRange : public testing::TestWithParam<int> {};

TEST_P(ServiceEnableOutOfRange, RunsNothingAndFails) {
    VORN_REQUIRE_SANDBOX();
    ClearFixedPaths();
    // The script would exit 0, so a command that did reach it would show both in the answer and in
    // the log.
    RecordingScript script(kRunScript, 0);
    VornSyslogSetting setting;
    EXPECT_EQ(setting.ServiceEnable(static_cast<_SYSLOG_SERVICE_ENABLE_CMD_tag>(GetParam())), -1);
    EXPECT_TRUE(script.Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Values, ServiceEnableOutOfRange, testing::Values(3, -1, 1000),
                         [](const auto &info) {
                             // A gtest case name may not hold a minus sign, so -1 becomes
                             // "Minus1".
                             return info.param < 0 ? "Minus" + std::to_string(-info.param)
                                                   : std::to_string(info.param);
                         });

// Only a script that exits 0 means the service did what was asked.
struct ExitCase {
    const char *name;
    int exit_status;
    int answer;
    friend void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }
};

class ServiceEnableExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ServiceEnableExit, AnswersFromTheScriptsExitStatus) {
    VORN_REQUIRE_SANDBOX();
    ClearFixedPaths();
    RecordingScript script(kRunScript, GetParam().exit_status);
    VornSyslogSetting setting;
    // The status itself is not handed on: 1, 3 and 255 all come back as -1.
    EXPECT_EQ(setting.ServiceEnable(SYSLOG_SERVICE_RESTART), GetParam().answer);
    EXPECT_EQ(script.Args(), std::vector<std::string>{"restart"});
}

INSTANTIATE_TEST_SUITE_P(Statuses, ServiceEnableExit,
                         testing::Values(ExitCase{"Zero", 0, 0}, ExitCase{"One", 1, -1},
                                         ExitCase{"NotRunning", 3, -1}, ExitCase{"High", 255, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServiceEnable, MissingScriptFails) {
    VORN_REQUIRE_SANDBOX();
    ClearFixedPaths();
    // Makes sure the failure below comes from the missing file and not from a script left by
    // another test.
    ASSERT_FALSE(PathExists(kRunScript));
    VornSyslogSetting setting;
    EXPECT_EQ(setting.ServiceEnable(SYSLOG_SERVICE_START), -1);
}

// The script's chatter must not reach the host program's own output.
TEST(ServiceEnable, DiscardsTheScriptsOutput) {
    VORN_REQUIRE_SANDBOX();
    ClearFixedPaths();
    RecordingScript script(kRunScript, 0);
    // The copies that dup2 puts on 1 and 2 do not inherit O_CLOEXEC, so a child gets the file as
    // its output streams but not through this descriptor.
    const int capture = open("/tmp/captured-output", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(capture, 0);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(capture, 1);
    dup2(capture, 2);
    VornSyslogSetting setting;
    // The answer is only stored here: a failed check before the streams are back would print its
    // report into the captured file.
    const int answer = setting.ServiceEnable(SYSLOG_SERVICE_STOP);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(capture);
    EXPECT_EQ(answer, 0);
    // Proves that the script ran, and with it that its noise on both streams was discarded rather
    // than never written.
    EXPECT_EQ(script.Args(), std::vector<std::string>{"stop"});
    EXPECT_EQ(ReadFile("/tmp/captured-output"), "");
}

}  // namespace
}  // namespace vorn::test
