#include <syslog.h>
#include <unistd.h>

#include "rules/connection_test_lock.h"
#include "service/test_daemon.h"
#include "service/test_message.h"
#include "vornsyslogclient.h"

namespace {

const useconds_t kWaitStep = 500000;
const int kReadyChecks = 5;
const int kSendAttempts = 5;

// 0 when a test message was processed, -1 otherwise; logs each way of failing.
int WaitAndSend() {
    usleep(kWaitStep);
    bool ready = false;
    for (int check = 0; check < kReadyChecks && !ready; ++check) {
        ready = TestDaemonIsReady() != 0;
        if (!ready) {
            usleep(kWaitStep);
        }
    }
    if (!ready) {
        syslog(LOG_ERR, "Timeout when sending syslog testing log");
        return -1;
    }
    // No pause between attempts: the statistics command itself is the wait.
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (TestMsgSend() < 0) {
            syslog(LOG_ERR, "Fail to send test log message");
            return -1;
        }
        if (TestMsgIsProcessed() != 0) {
            return 0;
        }
    }
    return -1;
}

}  // namespace

int VornSyslogSetting::SendTestLogMsg() {
    // Held to the end of the stop: while another caller's test runs, the daemon, its sockets
    // and its counters are that caller's, so a busy test touches none of them, not even to stop.
    vorn::TestLock lock;
    std::string why;
    if (lock.Take(vorn::kTestLockWaitMs, -1, &why) != vorn::TestLock::kHeld) {
        syslog(LOG_ERR, "Fail to start test daemon");
        return -1;
    }
    int result = -1;
    if (TestDaemonStart(server, port, transMode, ssl, certPath, lock.fd()) < 0) {
        syslog(LOG_ERR, "Fail to start test daemon");
    } else {
        result = WaitAndSend();
    }
    // A failed start may still have left a daemon running, so the stop runs on every path. The
    // processed count rises before anything has left the machine; over TCP and TLS only the stop
    // can tell whether the server has the message, and a stop that hung told nothing.
    const int stopped = TestDaemonStop(lock.fd());
    // A stop that could not be run (126, 127) or did not end confirmed nothing either.
    if (stopped < 0 || stopped == kStopCannotExec || stopped == kStopNotFound) {
        syslog(LOG_ERR, "Fail to stop test daemon");
        result = -1;
    } else if (stopped == kStopNotDelivered && result == 0) {
        syslog(LOG_ERR, "Test log message not delivered to the server");
        result = -1;
    }
    return result;
}
