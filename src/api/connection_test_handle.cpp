#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_common.h"
#include "process/script_environment.h"
#include "rules/connection_test_lock.h"
#include "rules/connection_test_report.h"
#include "rules/extension_keys.h"
#include "rules/stats_client.h"
#include "service/connection_test_runner.h"
#include "service/test_daemon.h"
#include "unique_fd.h"
#include "vorn_facts.h"

struct vornsc_test {
    mutable std::mutex mutex;
    std::condition_variable ended;
    int stage = VORNSC_STAGE_WAITING;
    unsigned begun = 0;
    unsigned done = 0;
    int result = VORNSC_RESULT_RUNNING;
    std::string key;
    std::string reason;
    vorn::UniqueFd event_fd;
    vorn::UniqueFd cancel_fd;
    std::thread worker;

    // What the worker runs with, fixed before it starts.
    vorn::api::Pairs pairs;
    bool wait_busy = false;
    std::vector<std::string> passed_environment;
};

namespace vorn::api {
namespace {

constexpr unsigned kKnownFlags = VORNSC_TEST_WAIT_BUSY;
// The start's preflight, launch and its own lock wait are bounded by the script; these only
// keep a script that hangs regardless from holding the test forever.
constexpr int kStartTimeoutMs = 60000;
constexpr int kStopTimeoutMs = 30000;
constexpr int kCleanupTimeoutMs = 10000;
// The daemon takes a message within milliseconds; this allows for a loaded machine.
constexpr int kTakenWaitMs = 3000;
constexpr int kPollStepMs = 10;
constexpr int kStatsTimeoutMs = 2000;
void Signal(int fd) {
    const std::uint64_t one = 1;
    // Non-blocking: a counter that is full is readable already.
    (void)!write(fd, &one, sizeof(one));
}

// Sleeps for up to ms; true when the test was cancelled meanwhile.
bool CancelledWithin(int cancel_fd, int ms) {
    struct pollfd wait = {cancel_fd, POLLIN, 0};
    return poll(&wait, 1, ms) > 0;
}

bool OutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// The reason for a caller whose descriptors ran out.
std::string NoDescriptorsReason() {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    return "this program has too few free file descriptors for the test (it needs about 16; its "
           "limit is " +
           std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) + ")";
}

// The host API's front of the connection test runner: in a thread of its own, cancellable, with
// the stages that happened, the helper's reports and reasons a person can act on.
class TestRun : public ConnectionTestFront {
  public:
    explicit TestRun(vornsc_test *test) : test_(test) {}
    TestRun(const TestRun &) = delete;
    TestRun &operator=(const TestRun &) = delete;

    void Run() {
        vornsc_problems problems;
        CheckPairs(test_->pairs, VORNSC_CHECK_FOR_TEST, &problems);
        if (!problems.items.empty()) {
            Finish(VORNSC_RESULT_FAILED, problems.items[0].key, problems.items[0].message);
            return;
        }
        // The second destination is tested by its own keys given alone, as the first's.
        const std::string prefix = VORN_KEY2_PREFIX;
        second_ = !test_->pairs.empty();
        for (const auto &pair : test_->pairs) {
            second_ = second_ && pair.first.rfind(prefix, 0) == 0;
        }
        tested_ = test_->pairs;
        if (second_) {
            for (auto &pair : tested_) {
                pair.first = "server_" + pair.first.substr(prefix.size());
            }
        }
        udp_ = ValueOf(tested_, VORN_KEY_TRANS, "tcp") == "udp";
        tls_ = !udp_ && ValueOf(tested_, VORN_KEY_SSL, "0") == "1";
        if (geteuid() != 0) {
            Finish(VORNSC_RESULT_FAILED, "",
                   "the connection test needs root: its daemon works at fixed paths in /run and "
                   "/tmp");
            return;
        }
        RunConnectionTest(this);
    }

    TestTiming Timing() const override {
        TestTiming timing;
        timing.lock_wait_ms = test_->wait_busy ? kTestLockWaitMs : 0;
        // The start ends only once its daemon listens.
        timing.ready_checks = 0;
        timing.send_attempts = 1;
        timing.stats_checks = kTakenWaitMs / kPollStepMs;
        timing.stats_pause_ms = kPollStepMs;
        return timing;
    }

    int CancelFd() const override { return test_->cancel_fd.get(); }

    // A cancel, or a free after a result known early, ends the start at once: what it launched
    // is ended by the stop that follows. The stop, a cleanup only once the result is known, is
    // left to end by itself then rather than be killed and run again. The cleanup after a
    // cancel is told so and ends whatever daemon the start recorded, at once and confirming
    // nothing; the library looks at no process of its own accord.
    ChildResult RunScript(TestScriptRun run, int lock_fd, bool *cancelled) override {
        if (run == TestScriptRun::kCleanup) {
            ChildSpec spec = ScriptSpec("stop", lock_fd);
            spec.environment.push_back(std::string(VORN_TEST_CANCELLED_VARIABLE) + "=1");
            std::string err_text;
            return RunWatched(spec, kCleanupTimeoutMs, Watch(), &err_text, cancelled);
        }
        const bool start = run == TestScriptRun::kStart;
        err_text_.clear();
        Watch watch;
        watch.report_fd = report_[0].get();
        watch.on_line = [this](const std::string &line) { OnReport(line); };
        watch.cancel_fd = test_->cancel_fd.get();
        watch.cancel_applies = [this, start] { return start || !Ended(); };
        return RunWatched(ScriptSpec(start ? "start" : "stop", lock_fd),
                          start ? kStartTimeoutMs : kStopTimeoutMs, watch, &err_text_, cancelled);
    }

    bool Pause(int ms) override { return CancelledWithin(test_->cancel_fd.get(), ms); }

    // The daemon is root's, as this test is, so only a socket that a process of this user
    // listens on counts.
    bool DestinationTookOne() override {
        std::string stats;
        StatsPeer daemon;
        daemon.uid = geteuid();
        if (!QueryStats(VORN_TEST_CONTROL_SOCKET, kStatsTimeoutMs, &stats, daemon)) {
            return false;
        }
        const std::string prefix = "destination;" VORN_TEST_DESTINATION ";;a;processed;";
        for (const std::string &line : TakeLines(&stats)) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return std::strtoll(line.c_str() + prefix.size(), nullptr, 10) > 0;
            }
        }
        return false;
    }

    // What the check beside the daemon reports while no script runs ends the test now.
    void ReadReports() override {
        DrainInto(report_[0].get(), &pending_);
        for (const std::string &line : TakeLines(&pending_)) {
            OnReport(line);
        }
    }

    bool Ended() override {
        std::lock_guard<std::mutex> hold(test_->mutex);
        return test_->result != VORNSC_RESULT_RUNNING;
    }

    bool Cancelled() override { return CancelledWithin(test_->cancel_fd.get(), 0); }

    void LockNotTaken(TestLock::Outcome outcome, int error, const std::string &why) override {
        switch (outcome) {
            case TestLock::kHeld:
                return;
            case TestLock::kBusy:
                Finish(VORNSC_RESULT_BUSY, "",
                       test_->wait_busy ? "another connection test is running; this one waited 30 s"
                                        : "another connection test is running");
                return;
            case TestLock::kCancelled:
                Finish(VORNSC_RESULT_CANCELLED, "", "cancelled");
                return;
            case TestLock::kFailed:
                break;
        }
        Finish(VORNSC_RESULT_FAILED, "", OutOfDescriptors(error) ? NoDescriptorsReason() : why);
    }

    bool LockTaken() override {
        int ends[2] = {-1, -1};
        if (!MakePipe(ends)) {
            Finish(VORNSC_RESULT_FAILED, "",
                   OutOfDescriptors(errno) ? NoDescriptorsReason()
                                           : std::string("no pipe: ") + std::strerror(errno));
            return false;
        }
        report_[0].reset(ends[0]);
        report_[1].reset(ends[1]);
        Stage(VORNSC_STAGE_RESOLVING, false);
        return true;
    }

    bool StartEnded(const ChildResult &start) override {
        if (start.kind == ChildResult::kSpawnFailed && OutOfDescriptors(start.errno_value)) {
            Finish(VORNSC_RESULT_FAILED, "", NoDescriptorsReason());
            return false;
        }
        if (!Ran(start)) {
            Finish(VORNSC_RESULT_FAILED, "",
                   std::string("the test scripts are not installed at ") + VORN_SCRIPTS_DIR +
                       " (install the package)");
            return false;
        }
        if (start.kind == ChildResult::kExited && start.status == VORN_TEST_BUSY_STATUS) {
            Finish(VORNSC_RESULT_BUSY, "", "another connection test is running");
        } else if (start.kind != ChildResult::kExited || start.status != 0) {
            FailFromScript(err_text_, "the test daemon could not be started");
        }
        return true;
    }

    void NotWritten(const std::string &) override {
        Finish(VORNSC_RESULT_FAILED, "",
               "the test message could not be written to the test daemon");
    }

    // Handed to the daemon: the stop tells whether and when it left for the server.
    void Written() override { Stage(VORNSC_STAGE_SENT, false); }

    void NotTaken() override {
        Finish(VORNSC_RESULT_FAILED, "", "the test daemon did not take the test message");
    }

    void StopEnded(const ChildResult &stop, bool) override {
        if (stop.kind == ChildResult::kExited && stop.status == 0) {
            Passed();
        } else if (stop.kind == ChildResult::kExited &&
                   stop.status == VORN_TEST_NOT_DELIVERED_STATUS) {
            FailFromScript(err_text_, "not delivered: the server did not confirm the test message");
        } else {
            FailFromScript(err_text_, "the test daemon's stop failed");
        }
    }

    void Aborted() override { Finish(VORNSC_RESULT_CANCELLED, "", "cancelled"); }

  private:
    // A stage that began (and, with done, completed): only stages that happened are told.
    void Stage(int stage, bool done) {
        std::lock_guard<std::mutex> hold(test_->mutex);
        if (test_->result != VORNSC_RESULT_RUNNING) {
            return;
        }
        const unsigned bit = 1u << stage;
        const bool changed =
            (test_->begun & bit) == 0 || (done && (test_->done & bit) == 0) || stage > test_->stage;
        test_->begun |= bit;
        if (done) {
            test_->done |= bit;
        }
        if (stage > test_->stage) {
            test_->stage = stage;
        }
        if (changed) {
            Signal(test_->event_fd.get());
        }
    }

    // A pass completes every stage that applies to the transport.
    void Passed() {
        if (!udp_) {
            Stage(VORNSC_STAGE_CONNECTING, true);
        }
        if (tls_) {
            Stage(VORNSC_STAGE_TLS, true);
        }
        Stage(VORNSC_STAGE_SENT, true);
        if (!udp_) {
            Stage(VORNSC_STAGE_CONFIRMED, true);
        }
        Finish(udp_ ? VORNSC_RESULT_SENT : VORNSC_RESULT_DELIVERED, "", "");
    }

    void Finish(int result, const std::string &key, const std::string &reason) {
        {
            std::lock_guard<std::mutex> hold(test_->mutex);
            if (test_->result != VORNSC_RESULT_RUNNING) {
                return;
            }
            test_->key = key.empty() || key == "-" ? "" : second_ ? KeyOf(2, key.c_str()) : key;
            test_->reason = reason;
            test_->result = result;
        }
        test_->ended.notify_all();
        Signal(test_->event_fd.get());
    }

    // The script's own reason when it gave one, else the last line it printed, else fallback.
    void FailFromScript(std::string err_text, const std::string &fallback) {
        if (!fail_reason_.empty()) {
            Finish(VORNSC_RESULT_FAILED, fail_key_, fail_reason_);
            return;
        }
        std::string last;
        for (const std::string &line : TakeLines(&err_text)) {
            if (!line.empty()) {
                last = line;
            }
        }
        // The script's stderr lines begin with its log tag.
        const std::string tag = "vorn-testscript: ";
        if (last.compare(0, tag.size(), tag) == 0) {
            last.erase(0, tag.size());
        }
        Finish(VORNSC_RESULT_FAILED, "", last.empty() ? fallback : last);
    }

    void OnReport(const std::string &line) {
        const report::Message message = report::ParseLine(line);
        switch (message.kind) {
            case report::Message::kStage:
            case report::Message::kDone:
                Stage(message.stage, message.kind == report::Message::kDone);
                break;
            case report::Message::kFail:
                if (fail_reason_.empty()) {
                    fail_key_ = message.key;
                    fail_reason_ = message.text;
                    // Known now: the caller need not wait for the script to clean up.
                    Finish(VORNSC_RESULT_FAILED, fail_key_, fail_reason_);
                }
                break;
            case report::Message::kPass:
            case report::Message::kUnknown:
                // The stop's exit status says it as well.
                break;
        }
    }

    ChildSpec ScriptSpec(const char *verb, int lock_fd) const {
        const Pairs &pairs = tested_;
        TestScriptSettings settings;
        settings.server = ValueOf(pairs, VORN_KEY_ADDR, "");
        settings.port = ValueOf(pairs, VORN_KEY_PORT, "");
        settings.transport = udp_ ? "udp" : "tcp";
        settings.ssl = ValueOf(pairs, VORN_KEY_SSL, "0");
        settings.ca_path = ValueOf(pairs, VORN_KEY_CA_PATH, "");
        settings.cert_path = ValueOf(pairs, VORN_KEY_CERT_PATH, "");
        settings.key_path = ValueOf(pairs, VORN_KEY_KEY_PATH, "");
        settings.format = ValueOf(pairs, VORN_KEY_FORMAT, "");
        return TestScriptSpec(verb, &settings, lock_fd, report_[1].get(),
                              test_->passed_environment);
    }

    vornsc_test *test_;
    UniqueFd report_[2];
    std::string err_text_;
    std::string pending_;
    bool udp_ = false;
    bool tls_ = false;
    std::string fail_key_;
    std::string fail_reason_;
    bool second_ = false;
    Pairs tested_;
};

void Work(vornsc_test *test) {
    try {
        TestRun(test).Run();
    } catch (...) {
        // Out of memory in the worker: the test ends as failed rather than never.
        std::lock_guard<std::mutex> hold(test->mutex);
        if (test->result == VORNSC_RESULT_RUNNING) {
            test->result = VORNSC_RESULT_FAILED;
        }
    }
    test->ended.notify_all();
    Signal(test->event_fd.get());
}

int Start(const vornsc_pair *pairs, size_t count, unsigned flags, vornsc_test **out) {
    auto test = std::make_unique<vornsc_test>();
    if (!CopyPairs(pairs, count, &test->pairs)) {
        return VORNSC_E_ARGUMENT;
    }
    test->wait_busy = (flags & VORNSC_TEST_WAIT_BUSY) != 0;
    // Read here, in the caller's thread, rather than in the worker.
    AddCallersScriptVariables(&test->passed_environment);
    test->event_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    test->cancel_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!test->event_fd || !test->cancel_fd) {
        return VORNSC_E_SYSTEM;
    }
    try {
        test->worker = std::thread(Work, test.get());
    } catch (const std::system_error &) {
        return VORNSC_E_SYSTEM;
    }
    *out = test.release();
    return VORNSC_OK;
}

}  // namespace
}  // namespace vorn::api

extern "C" {

int vornsc_test_start(const vornsc_pair *pairs, size_t count, unsigned flags, vornsc_test **test) {
    if (test == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    *test = nullptr;
    if ((flags & ~vorn::api::kKnownFlags) != 0) {
        return VORNSC_E_ARGUMENT;
    }
    try {
        return vorn::api::Start(pairs, count, flags, test);
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}

int vornsc_test_fd(const vornsc_test *test) {
    return test == nullptr ? -1 : test->event_fd.get();
}

int vornsc_test_wait(vornsc_test *test, int timeout_ms) {
    if (test == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    std::unique_lock<std::mutex> hold(test->mutex);
    const auto done = [test] { return test->result != VORNSC_RESULT_RUNNING; };
    if (timeout_ms < 0) {
        test->ended.wait(hold, done);
        return VORNSC_OK;
    }
    return test->ended.wait_for(hold, std::chrono::milliseconds(timeout_ms), done)
               ? VORNSC_OK
               : VORNSC_E_TIMEOUT;
}

int vornsc_test_stage(const vornsc_test *test) {
    if (test == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->stage;
}

unsigned vornsc_test_stages_begun(const vornsc_test *test) {
    if (test == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->begun;
}

unsigned vornsc_test_stages_done(const vornsc_test *test) {
    if (test == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->done;
}

int vornsc_test_result(const vornsc_test *test) {
    if (test == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->result;
}

// Both texts are written once, when the result is set, and never again.
const char *vornsc_test_key(const vornsc_test *test) {
    if (test == nullptr) {
        return "";
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->result == VORNSC_RESULT_RUNNING ? "" : test->key.c_str();
}

const char *vornsc_test_reason(const vornsc_test *test) {
    if (test == nullptr) {
        return "";
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->result == VORNSC_RESULT_RUNNING ? "" : test->reason.c_str();
}

int vornsc_test_cancel(vornsc_test *test) {
    if (test == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    vorn::api::Signal(test->cancel_fd.get());
    return VORNSC_OK;
}

void vornsc_test_free(vornsc_test *test) {
    if (test == nullptr) {
        return;
    }
    vorn::api::Signal(test->cancel_fd.get());
    if (test->worker.joinable()) {
        test->worker.join();
    }
    // Its descriptors close with it.
    delete test;
}

}  // extern "C"
