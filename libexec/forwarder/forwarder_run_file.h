// What a forwarder runs, in a file of its own beside each configuration: its log socket, its
// queue, its destinations and the fingerprint of the settings it was made from. Written whole
// at every start; an older configuration brought back brings its own file back with it.
#ifndef VORN_LIBEXEC_FORWARDER_RUN_FILE_H
#define VORN_LIBEXEC_FORWARDER_RUN_FILE_H

#include <string>

#include "rules/forwarder_status_text.h"

namespace vorn::helper {

struct RunFile {
    std::string log_socket;
    std::string queue_dir;
    StatusDestination first;
    // Its server is "" when there is no second destination.
    StatusDestination second;
    std::string settings_digest;
};

// Through the one atomic writer: a reader sees the old file or the new one.
bool WriteRunFile(const std::string &path, const RunFile &run);
// False when the file is missing, unreadable or names no log socket.
bool ReadRunFile(const std::string &path, RunFile *run);

// The run file that belongs to the configuration file CONFIG (forward.conf, forward.conf.old ...).
std::string RunFileOf(const std::string &config);

}  // namespace vorn::helper

#endif
