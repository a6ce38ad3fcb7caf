// What the connection test tells its caller: each reason as one user.err line of the test's tag
// (to the log socket the caller named, else the system's) and on stderr, and, for a caller that
// handed over a report descriptor, the stages and the verdict in the settings file's own keys
// (rules/connection_test_report.h).
#ifndef VORN_LIBEXEC_CONNECTION_TEST_REASON_REPORT_H
#define VORN_LIBEXEC_CONNECTION_TEST_REASON_REPORT_H

#include <string>

#include "rules/connection_test_report.h"

namespace vorn::connection_test {

// A reason the test failed or refused. log is the line as the system log gets it (it names the
// variables of the script's environment, which the tool translates); key is the settings-file
// key at fault, or "-"; text is the reason in the admin's terms, naming no variable.
struct Reason {
    std::string key = "-";
    std::string log;
    std::string text;
};

// "NAME refused: TEXT".
Reason Refused(const char *name, const char *key, const std::string &text);
// "NAMES: TEXT", NAMES one variable or several joined by '/'.
Reason Named(const char *names, const char *key, const std::string &text);
// "not delivered: TEXT".
Reason NotDelivered(const std::string &text, const char *key = "-");
// TEXT alone.
Reason Plain(const std::string &text);

class Report {
  public:
    // Takes VORN_TEST_REPORT_FD and the log socket from the environment.
    Report();
    // The stage began; Done: it completed.
    void Stage(report::Stage stage) const;
    void Done(report::Stage stage) const;
    // The log line and stderr; with last, also the report's "fail" line.
    void Log(const Reason &reason, bool last = true) const;
    // The report's "fail" line alone: the reason is logged by whoever ends the test.
    void Tell(const Reason &reason) const;
    // Delivered (TCP, TLS) or sent (UDP).
    void Pass(bool delivered) const;
    // The report descriptor, so that no child is handed it.
    int Fd() const { return fd_; }

  private:
    void Line(const std::string &line) const;
    int fd_ = -1;
    std::string log_socket_;
};

}  // namespace vorn::connection_test

#endif
