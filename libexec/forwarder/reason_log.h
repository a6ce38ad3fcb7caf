// The helper's reasons: one line each on stderr and at user.err in the system log, or on the
// log socket that VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET names (the tool and tests read it there).
#ifndef VORN_LIBEXEC_REASON_LOG_H
#define VORN_LIBEXEC_REASON_LOG_H

#include <string>

namespace vorn::helper {

// KEY: TEXT (or TEXT alone when key is empty) under TAG. A missing or stuck log listener neither
// fails nor holds the caller.
void LogReason(const char *tag, const std::string &key, const std::string &text);
// The same to the log socket at SOCKET_PATH.
void LogReasonTo(const std::string &socket_path, const char *tag, const std::string &key,
                 const std::string &text);

// A non-blocking connection to the logger listening at PATH, a datagram or a stream one as it
// takes (*STREAM tells which), or -1.
int ConnectToLogger(const std::string &path, bool *stream);

// TEXT fit for a log line: every byte but letters, digits and . _ - as '?'.
std::string Shown(const std::string &text);

}  // namespace vorn::helper

#endif
