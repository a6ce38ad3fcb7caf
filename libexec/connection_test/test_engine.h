// The connection test's daemon, as the test script runs it:
//   vornsyslogclient-helper test start [--wait=SECONDS]
//   vornsyslogclient-helper test stop [--wait=SECONDS]
// with the settings in SYSLOGNG_CLIENT_IP, _PORT, _TRANS_MODE, _SSL and _CA_FILE_PATH. Exit
// statuses: 0 started (stop: delivered, or sent over UDP), 1 refused or failed, 3 not
// delivered, 4 another test holds the lock for all of SECONDS.
#ifndef VORN_LIBEXEC_CONNECTION_TEST_TEST_ENGINE_H
#define VORN_LIBEXEC_CONNECTION_TEST_TEST_ENGINE_H

namespace vorn::connection_test {

// argv[0] is the verb.
int TestMain(int argc, char **argv);

}  // namespace vorn::connection_test

#endif
