// The temporary test daemon of the connection test, as the library sees it: the test script's
// start and stop commands, its control socket and its destination's statistics.
#ifndef VORNSYSLOGCLIENT_SERVICE_TEST_DAEMON_H
#define VORNSYSLOGCLIENT_SERVICE_TEST_DAEMON_H

#include <string>

#include "vorn_facts.h"

// Hands the settings to the test script in the five SYSLOGNG_CLIENT_ variables, runs its start
// command and removes the variables again on every path. 0 when the command was run, -1 when a
// variable could not be set, the shell could not be run, or the script answered that another
// caller's test holds the daemon (VORN_TEST_BUSY_STATUS).
int TestDaemonStart(std::string server, int port, int transMode, int ssl, std::string certPath);

// Runs the test script's stop command and then removes the control socket file, unless the
// next caller's daemon already listens there. The script's exit status when the command was run
// (128 + the signal's number when a signal ended it), -1 when the shell could not be run (the file
// is then left alone). kStopNotDelivered is the status with which the script says that it could not
// confirm delivery of the test message.
const int kStopNotDelivered = VORN_TEST_NOT_DELIVERED_STATUS;
int TestDaemonStop();

// 1 when a socket of the caller's own effective user is at the control socket path (a symbolic
// link there is not followed and does not count), else 0.
int TestDaemonIsReady();

// 1 when the first statistics line of the remote destination shows a processed count above 0,
// else 0. Runs no command while the control socket is missing.
int TestMsgIsProcessed();

#endif
