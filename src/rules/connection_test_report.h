// The report of a connection test, from the helper that runs the test daemon to the caller that
// handed it a report descriptor (the library): one line per message, written whole, in the
// settings file's own keys. Both sides speak it through these functions only.
//
//   stage NAME        the stage NAME has begun
//   done NAME         the stage NAME has completed (the handshake finished, the message sent)
//   fail KEY<TAB>TEXT the test failed; KEY is the settings-file key at fault, or "-"
//   pass delivered    the stop confirmed that the server has the message (TCP, TLS)
//   pass sent         the message was sent (UDP)
//
// NAME is one of resolving, connecting, tls, sent, confirmed; a stage that does not apply to
// the transport (connecting and tls over UDP, tls over plain TCP) is never reported.
#ifndef VORN_RULES_CONNECTION_TEST_REPORT_H
#define VORN_RULES_CONNECTION_TEST_REPORT_H

#include <string>

// The descriptor the caller hands over, and the variable that names it to the helper.
#define VORN_TEST_REPORT_FD_VARIABLE "VORN_TEST_REPORT_FD"
// Set to 1 for the stop that cleans up after a cancel: the daemon is ended at once, nothing is
// confirmed and nothing reported.
#define VORN_TEST_CANCELLED_VARIABLE "VORN_TEST_CANCELLED"

namespace vorn::report {

// The stages, numbered as vornsc.h numbers them.
enum Stage { kResolving = 1, kConnecting = 2, kTls = 3, kSent = 4, kConfirmed = 5 };

struct Message {
    enum Kind { kUnknown, kStage, kDone, kFail, kPass } kind = kUnknown;
    int stage = 0;           // kStage, kDone
    std::string key;         // kFail: the key at fault, "" for none
    std::string text;        // kFail: the reason, never empty
    bool delivered = false;  // kPass
};

// Each line with its LF.
std::string StageLine(Stage stage);
std::string DoneLine(Stage stage);
// Control characters in text become '?', so the reason stays one line.
std::string FailLine(const std::string &key, const std::string &text);
std::string PassLine(bool delivered);

// One line without its LF; kUnknown for anything else, which a reader passes over.
Message ParseLine(const std::string &line);

// The text with its control characters as '?': a reason, in the report or the log, stays one
// line.
std::string OneLine(const std::string &text);

}  // namespace vorn::report

#endif
