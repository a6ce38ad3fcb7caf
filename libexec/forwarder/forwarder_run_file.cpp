/*
 * Converts a run record to and from a ForwarderStatus, so the status file's writer and parser
 * serve both files. A field added to RunFile has to be copied in both directions or it is lost on
 * reading.
 */
#include "forwarder_run_file.h"

#include <string>

#include "atomic_write.h"

namespace vorn::helper {

bool WriteRunFile(const std::string &path, const RunFile &run) {
    // In the status file's words, with the log socket, which only this file holds.
    ForwarderStatus status;
    status.state = ForwarderStatus::State::kRunning;
    status.first = run.first;
    status.second = run.second;
    status.queue_dir = run.queue_dir;
    status.settings_digest = run.settings_digest;
    status.log_socket = run.log_socket;
    const std::string text = StatusFileText(status);
    // The old content is ignored, so nothing of an earlier run survives.
    return vornhost::ReplaceFile(path.c_str(),
                                 [&text](const std::string &, bool, std::string *out) {
                                     *out = text;
                                     return vornhost::EditAnswer::kReplace;
                                 }) == 0;
}

bool ReadRunFile(const std::string &path, RunFile *run) {
    ForwarderStatus status;
    // A missing queue directory or first server is refused too; on false, *run is left untouched.
    if (ReadStatusFile(path, &status) != StatusFileRead::kRead || status.log_socket.empty() ||
        status.queue_dir.empty() || status.first.server.empty()) {
        return false;
    }
    run->first = status.first;
    run->second = status.second;
    run->queue_dir = status.queue_dir;
    run->settings_digest = status.settings_digest;
    run->log_socket = status.log_socket;
    return true;
}

std::string RunFileOf(const std::string &config) {
    const std::string name = "forward.conf";
    // The last match counts, so a directory of that name earlier in the path stays as it is.
    const std::size_t at = config.rfind(name);
    if (at == std::string::npos) {
        return config + ".run";
    }
    // The suffix is kept: forward.conf.old gives forward.run.old.
    return config.substr(0, at) + "forward.run" + config.substr(at + name.size());
}

}  // namespace vorn::helper
