// A child starts the same whatever state its caller is in.
#include "process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn::ChildResult;
using vorn::ChildSpec;
using vorn::RunChildCapture;

// Runs the child with a limit of 5000 ms and a cap of 1 << 20 bytes (1,048,576) on what it prints.
// A child that times out or cannot be spawned is recorded as a test failure here, but the output
// is still returned, so the caller's own comparison is reported too.
std::string Capture(const ChildSpec &spec, ChildResult *result = nullptr) {
    std::string output;
    const ChildResult ran = RunChildCapture(spec, 5000, 1 << 20, &output);
    EXPECT_EQ(ran.kind, ChildResult::kExited);
    if (result != nullptr) {
        *result = ran;
    }
    return output;
}

// A final newline adds no empty element: "a\nb\n" gives two lines. Tests can therefore compare a
// whole listing with an exact vector.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The value of a "Name:\tvalue" line of /proc/PID/status.
std::string StatusField(const std::string &status, const std::string &name) {
    for (const std::string &line : Lines(status)) {
        // Searching backwards from position 0 can match only at the start of the line, so a name
        // inside another line's text is not taken for the field.
        if (line.rfind(name + ":", 0) == 0) {
            // For "Name:\tcat" the search begins at index 5, just past the colon, skips the tab
            // and returns "cat". The value must not be blank, because substr throws on npos.
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    // Equal to no signal mask, so a field that is absent fails the comparison instead of passing.
    return "?";
}

// The caller's own state, set for one test and put back after it.
class CallerState : public testing::Test {
  protected:
    // Actions go back before the mask, so a signal that was held back while blocked meets the
    // caller's original handling once it is let through.
    void TearDown() override {
        for (const auto &[signal, action] : saved_actions_) {
            sigaction(signal, &action, nullptr);
        }
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        for (int fd : opened_) {
            close(fd);
        }
        if (saved_stdin_ >= 0) {
            dup2(saved_stdin_, 0);
            close(saved_stdin_);
        }
    }
    // An ignored signal stays ignored across exec, while a caught one falls back to its default,
    // so ignoring is the disposition a child would really inherit. Call it once per signal in a
    // test: a second save would record SIG_IGN as the old action.
    void Ignore(int signal) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction old {};
        sigaction(signal, &ignore, &old);
        saved_actions_.emplace_back(signal, old);
    }
    void Block(int signal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        // Only the first call saves the mask. After Block(SIGTERM) and Block(SIGUSR1) the saved
        // mask is the one from before SIGTERM; saving again would leave SIGTERM blocked after the
        // test.
        sigprocmask(SIG_BLOCK, &set, saved_mask_set_ ? nullptr : &saved_mask_);
        saved_mask_set_ = true;
    }
    int OpenInheritable() {
        // Opened without O_CLOEXEC, so the descriptor would survive exec unless the launcher
        // closes it.
        const int fd = open("/dev/null", O_RDONLY);
        opened_.push_back(fd);
        return fd;
    }
    void CloseStdin() {
        // The copy takes a number of 10 or above and closes on exec, so it neither fills the low
        // slots under test nor reaches the child. With 0 closed, the next descriptor this process
        // opens lands on 0.
        saved_stdin_ = fcntl(0, F_DUPFD_CLOEXEC, 10);
        close(0);
    }

  private:
    std::vector<std::pair<int, struct sigaction>> saved_actions_;
    sigset_t saved_mask_{};
    bool saved_mask_set_ = false;
    std::vector<int> opened_;
    int saved_stdin_ = -1;
};

TEST_F(CallerState, ChildHasOnlyItsStandardDescriptorsAndWhatItIsHanded) {
    const int stray = OpenInheritable();
    const int handed = OpenInheritable();
    // A descriptor below 3 would be one of the standard streams, and the listing could not show
    // whether it leaked.
    ASSERT_GE(stray, 3);
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "cd /proc/self/fd && echo *"};
    spec.keep = {handed};
    // The shell's own descriptor for the directory it lists shows up as one more.
    const std::string listed = Capture(spec);
    EXPECT_TRUE(listed == "0 1 2 3\n" || listed == "0 1 2 3 4\n") << listed;
    // The keep list still holds the handed descriptor, which the child finds as 3 although the
    // stray one was opened before it.
    spec.argv = {"/bin/sh", "-c", "readlink /proc/self/fd/3"};
    EXPECT_EQ(Capture(spec), "/dev/null\n");
}

TEST_F(CallerState, ClosedStdinReachesTheChildAsDevNull) {
    CloseStdin();
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "readlink /proc/self/fd/0"};
    EXPECT_EQ(Capture(spec), "/dev/null\n");
}

TEST_F(CallerState, IgnoredAndBlockedSignalsAreNotInherited) {
    Ignore(SIGPIPE);
    Ignore(SIGCHLD);
    Ignore(SIGHUP);
    Block(SIGTERM);
    Block(SIGUSR1);
    ChildSpec spec;
    // Running cat directly, with no shell between, makes /proc/self the launched process itself.
    spec.argv = {"cat", "/proc/self/status"};
    const std::string status = Capture(spec);
    // The mask is hexadecimal with signal n at bit n - 1. A leaked SIGTERM (15) would show as
    // 0000000000004000.
    EXPECT_EQ(StatusField(status, "SigBlk"), "0000000000000000");
    EXPECT_EQ(StatusField(status, "SigIgn"), "0000000000000000");
}

TEST_F(CallerState, ExitStatusAndTimeoutAreKnownAlsoWhenTheCallerIgnoresSigchld) {
    // The kernel then reaps the caller's children itself, status and all.
    Ignore(SIGCHLD);
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "exit 3"};
    const ChildResult exited = vorn::RunChild(spec, 5000);
    EXPECT_EQ(exited.kind, ChildResult::kExited);
    EXPECT_EQ(exited.status, 3);
    // A child that sleeps 30 s against a limit of 100 ms can only end by the timeout, which must
    // be told apart from a lost exit status.
    spec.argv = {"sleep", "30"};
    EXPECT_EQ(vorn::RunChild(spec, 100).kind, ChildResult::kTimedOut);
    spec.argv = {"/nonexistent/program"};
    EXPECT_EQ(vorn::RunChild(spec, 5000).kind, ChildResult::kSpawnFailed);
}

void ReapEveryChild(int) {
    // One SIGCHLD can stand for several ended children, hence the loop. WNOHANG makes it stop,
    // without blocking, when the remaining children still run or none is left.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST_F(CallerState, ExitStatusIsKnownAlsoWhenTheCallersHandlerReapsEveryChild) {
    struct sigaction reaper {};
    reaper.sa_handler = ReapEveryChild;
    struct sigaction old {};
    sigaction(SIGCHLD, &reaper, &old);
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "exit 5"};
    std::vector<int> statuses;
    // Whether the handler or the library reaches the child first is a race, so one good run proves
    // little; twenty must all report 5.
    for (int run = 0; run < 20; ++run) {
        statuses.push_back(vorn::RunChild(spec, 5000).status);
    }
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(statuses, std::vector<int>(20, 5));
}

TEST(ChildEnvironment, IsExactlyWhatIsGivenWithTheFixedPathAndCLocale) {
    setenv("VORN_CALLERS_OWN", "leaks", 1);
    ChildSpec spec;
    spec.argv = {"env"};
    // The given PATH and LC_ALL differ from the expected ones on purpose: the fixed values must
    // win, and each name must appear just once.
    spec.environment = {"A=1", "PATH=/usr/bin:/bin", "LC_ALL=en_US.UTF-8"};
    const std::vector<std::string> lines = Lines(Capture(spec));
    unsetenv("VORN_CALLERS_OWN");
    EXPECT_EQ(lines, (std::vector<std::string>{"A=1", std::string("PATH=") + vorn::kChildPath,
                                               "LC_ALL=C"}));
}

TEST(ChildResultOf, ExitStatusAndSignalReadAsTheShellTellsThem) {
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "exit 3"};
    EXPECT_EQ(vorn::RunChild(spec, 5000).status, 3);
    spec.argv = {"/bin/sh", "-c", "kill -TERM $$"};
    const ChildResult killed = vorn::RunChild(spec, 5000);
    EXPECT_EQ(killed.kind, ChildResult::kExited);
    // SIGTERM is 15, so the status is 143, and the kind is still kExited although a signal ended
    // the child.
    EXPECT_EQ(killed.status, 128 + SIGTERM);
}

struct SpawnFailureCase {
    const char *name;
    // Null stands for the temporary file the test creates, whose path is not known before it runs.
    const char *program;
    int errno_value;
};

class SpawnFailure : public testing::TestWithParam<SpawnFailureCase> {};

TEST_P(SpawnFailure, IsToldApartFromAnExitStatus) {
    // A file without any execute bit: even root may not run it.
    char plain[] = "/tmp/vorn-child-XXXXXX";
    // mkstemp writes the final name into the array, so it has to be a writable buffer and not a
    // literal.
    const int fd = mkstemp(plain);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(plain, 0644);
    ChildSpec spec;
    spec.argv = {GetParam().program == nullptr ? plain : GetParam().program};
    const ChildResult result = vorn::RunChild(spec, 5000);
    EXPECT_EQ(result.kind, ChildResult::kSpawnFailed);
    EXPECT_EQ(result.errno_value, GetParam().errno_value);
    unlink(plain);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SpawnFailure,
    testing::Values(SpawnFailureCase{"missing_path", "/nonexistent/program", ENOENT},
                    SpawnFailureCase{"missing_name", "vorn-no-such-program", ENOENT},
                    SpawnFailureCase{"not_executable", nullptr, EACCES}),
    [](const testing::TestParamInfo<SpawnFailureCase> &info) { return info.param.name; });

bool Gone(pid_t pid) {
    // Once the process is gone the file cannot be opened, the read leaves the text empty, and that
    // counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // A killed orphan may linger as a zombie until its new parent reaps it.
    return text.empty() || text.find(") Z ") != std::string::npos;
}

TEST(ChildTimeout, KillsTheChildAndWhatItStartedInTime) {
    ChildSpec spec;
    // The shell prints the background sleep's pid and then becomes a sleep itself. The background
    // one also holds the output pipe, so killing the direct child alone would leave a writer on
    // it.
    spec.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; exec sleep 30"};
    std::string output;
    const ChildResult result = RunChildCapture(spec, 300, 1024, &output);
    EXPECT_EQ(result.kind, ChildResult::kTimedOut);
    // Output read before the timeout must still be returned; with none, atoi gives 0 and the next
    // check stops the test.
    const pid_t grandchild = std::atoi(output.c_str());
    ASSERT_GT(grandchild, 0) << output;
    bool gone = false;
    // At most 200 looks 10 ms apart, about 2 s, far below the 30 s after which the sleep would end
    // unaided.
    for (int look = 0; look < 200 && !gone; ++look) {
        gone = Gone(grandchild);
        if (!gone) {
            usleep(10000);
        }
    }
    EXPECT_TRUE(gone) << "pid " << grandchild << " outlived the timeout";
}

TEST(ChildCapture, KeepsAtMostTheCapAndStillReadsTheChildToItsEnd) {
    ChildSpec spec;
    // The output is a thousand times the cap. A reader that stopped at 1000 bytes would leave head
    // blocked on a full pipe or killed by SIGPIPE, so status 0 shows that the rest was drained.
    spec.argv = {"head", "-c", "1000000", "/dev/zero"};
    ChildResult result;
    std::string output;
    result = RunChildCapture(spec, 5000, 1000, &output);
    EXPECT_EQ(result.kind, ChildResult::kExited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output.size(), 1000u);
}

}  // namespace
