// SendTestLogMsg: the blocking front of the connection test runner, with its fixed timing, the
// statistics of syslog-ng-ctl and its lines in the system log.
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "service/connection_test_runner.h"
#include "service/test_daemon.h"
#include "vornsyslogclient.h"

namespace {

constexpr int kWaitStepMs = 500;
constexpr int kReadyChecks = 5;
constexpr int kSendAttempts = 5;

class BlockingTest : public vorn::ConnectionTestFront {
  public:
    // The settings as they are when the test begins.
    BlockingTest(std::string server, int port, int transMode, int ssl, std::string certPath)
        : server_(std::move(server)),
          port_(port),
          trans_mode_(transMode),
          ssl_(ssl),
          cert_path_(std::move(certPath)) {}

    int result() const { return result_; }

    vorn::TestTiming Timing() const override {
        vorn::TestTiming timing;
        timing.lock_wait_ms = vorn::kTestLockWaitMs;
        timing.ready_checks = kReadyChecks;
        timing.ready_first_pause_ms = kWaitStepMs;
        timing.ready_pause_ms = kWaitStepMs;
        // No pause between attempts: the statistics command itself is the wait.
        timing.send_attempts = kSendAttempts;
        timing.stats_checks = 1;
        timing.stats_pause_ms = 0;
        return timing;
    }

    vorn::ChildResult RunScript(vorn::TestScriptRun run, int lock_fd, bool *) override {
        if (run == vorn::TestScriptRun::kStart) {
            return RunTestDaemonStart(server_, port_, trans_mode_, ssl_, cert_path_, lock_fd);
        }
        return run == vorn::TestScriptRun::kStop ? RunTestDaemonStop(lock_fd)
                                                 : RunTestDaemonCleanup(lock_fd);
    }

    bool Pause(int ms) override {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return false;
    }

    bool DaemonReady() override { return TestDaemonIsReady() != 0; }
    bool DestinationTookOne() override { return TestMsgIsProcessed() != 0; }

    void LockNotTaken(vorn::TestLock::Outcome, int, const std::string &) override {
        syslog(LOG_ERR, "Fail to start test daemon");
    }

    bool StartEnded(const vorn::ChildResult &start) override {
        if (ShellStatus(start) != 0) {
            syslog(LOG_ERR, "Fail to start test daemon");
        }
        return true;
    }

    void NotReady() override { syslog(LOG_ERR, "Timeout when sending syslog testing log"); }

    void NotWritten(const std::string &why) override {
        if (!why.empty()) {
            syslog(LOG_ERR, "%s", why.c_str());
        }
        syslog(LOG_ERR, "Fail to send test log message");
    }

    void StopEnded(const vorn::ChildResult &stop, bool taken) override {
        result_ = taken ? 0 : -1;
        // The processed count rises before anything has left the machine; over TCP and TLS
        // only the stop can tell whether the server has the message, and a stop that hung told
        // nothing.
        const int stopped = ShellStatus(stop);
        // A stop that could not be run (126, 127) or did not end confirmed nothing either.
        if (stopped < 0 || stopped == kStopCannotExec || stopped == kStopNotFound) {
            syslog(LOG_ERR, "Fail to stop test daemon");
            result_ = -1;
        } else if (stopped == kStopNotDelivered && result_ == 0) {
            syslog(LOG_ERR, "Test log message not delivered to the server");
            result_ = -1;
        }
    }

  private:
    const std::string server_;
    int port_;
    int trans_mode_;
    int ssl_;
    const std::string cert_path_;
    int result_ = -1;
};

}  // namespace

int VornSyslogSetting::SendTestLogMsg() {
    BlockingTest test(server, port, transMode, ssl, certPath);
    vorn::RunConnectionTest(&test);
    return test.result();
}
