// The temporary test daemon of the connection test, as the library sees it: the test script's
// start and stop commands, its control socket and its destination's statistics.
#ifndef VORNSYSLOGCLIENT_SERVICE_TEST_DAEMON_H
#define VORNSYSLOGCLIENT_SERVICE_TEST_DAEMON_H

#include <string>
#include <vector>

#include "process/child_process.h"
#include "vorn_facts.h"

// The bounds of the library's children: a script that takes longer has hung, and so has a
// statistics command that does not answer at once.
inline constexpr int kStartTimeoutMs = 15000;
inline constexpr int kStopTimeoutMs = 10000;
// The stop told to end whatever the start recorded at once, confirming nothing.
inline constexpr int kCleanupTimeoutMs = 5000;
inline constexpr int kStatsTimeoutMs = 2000;

// The settings under test as the test script's variables have them.
struct TestScriptSettings {
    std::string server;
    std::string port;
    std::string transport;  // udp or tcp
    std::string ssl;        // 1 or 0
    std::string ca_path;
    // Handed on only when not empty.
    std::string cert_path;
    std::string key_path;
    std::string format;
};

// The one way the library runs the test script, for SendTestLogMsg and the host API alike: verb,
// the settings in the SYSLOGNG_CLIENT_ variables when given, the caller's lock as fd 3
// (VORN_TEST_LOCK_FD=3) and a report pipe as fd 4 (VORN_TEST_REPORT_FD=4) when given, and the
// caller's passed-on variables (script_environment.h); nothing else of the caller's.
vorn::ChildSpec TestScriptSpec(const char *verb, const TestScriptSettings *settings, int lock_fd,
                               int report_fd, const std::vector<std::string> &passed);

// Runs the test script's start command with the settings in the five SYSLOGNG_CLIENT_ variables
// of the script's own environment (the process's environment is left alone), and lock_fd, the
// caller's test lock, as the script's descriptor 3 when it is not negative. 0 when the script
// started the daemon (exit status 0); -1 for every other ending: refused (1), busy
// (VORN_TEST_BUSY_STATUS), not executable (126, 127), ended by a signal or past
// kStartTimeoutMs.
int TestDaemonStart(std::string server, int port, int transMode, int ssl, std::string certPath,
                    int lock_fd = -1);

// Runs the test script's stop command, handing lock_fd on as the start does, and then removes
// the control socket file, unless the next caller's daemon already listens there. The script's
// exit status (126 or 127 when it could not be run, as the shell tells it; 128 + the signal's
// number when a signal ended it); -1 when it ran past kStopTimeoutMs or its ending could not be
// learnt (the file is then left alone). kStopNotDelivered is the status with which the script says
// that it could not confirm delivery of the test message.
const int kStopNotDelivered = VORN_TEST_NOT_DELIVERED_STATUS;
// The shell's statuses for a script that could not be run.
const int kStopCannotExec = 126;
const int kStopNotFound = 127;
int TestDaemonStop(int lock_fd = -1);

// The same two runs as the child's ending, for a caller that decides on it itself; the stop
// removes the control socket as TestDaemonStop does. kLost when the run could not be made.
vorn::ChildResult RunTestDaemonStart(const std::string &server, int port, int transMode, int ssl,
                                     const std::string &certPath, int lock_fd);
vorn::ChildResult RunTestDaemonStop(int lock_fd);
// The stop as a cleanup (VORN_TEST_CANCELLED=1), for a stop that ran past its limit.
vorn::ChildResult RunTestDaemonCleanup(int lock_fd);

// A child's ending as the shell tells it: its exit status, 126 or 127 when it could not be run,
// -1 when it ran past its limit or its ending could not be learnt.
int ShellStatus(const vorn::ChildResult &result);

// 1 when a socket of the caller's own effective user is at the control socket path (a symbolic
// link there is not followed and does not count), else 0.
int TestDaemonIsReady();

// 1 when the first statistics line of the remote destination shows a processed count above 0,
// else 0, also when the statistics command has not answered within kStatsTimeoutMs. Runs no
// command while the control socket is missing.
int TestMsgIsProcessed();

#endif
