#include "rules/forwarder_state.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "rules/defaults_file.h"
#include "rules/settings_record.h"
#include "rules/stats_client.h"

namespace vorn {
namespace {

// Field 22 of /proc/PID/stat, the process's start time; empty when it cannot be read.
std::string StartTimeOf(long long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return "";
    }
    // The command name may hold blanks and parentheses; the fields follow its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return "";
    }
    std::size_t at = close + 2;
    // Field 3 is the state, right after the name; field 22 is 19 further on.
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at);
        if (at != std::string::npos) {
            ++at;
        }
    }
    if (at == std::string::npos) {
        return "";
    }
    return stat.substr(at, stat.find(' ', at) - at);
}

// FNV-1a: stable across builds, which std::hash is not.
std::string Fingerprint(const std::string &text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

}  // namespace

std::string SavedSettingsDigest() {
    ForwarderDefaults defaults = BuiltInDefaults();
    std::string why;
    if (!ReadDefaultsFile(DefaultsFilePath(), &defaults, &why)) {
        return "";
    }
    // The one settings record: the eight as the settings class loads them, and the extension
    // keys the file holds.
    SettingsRecord record;
    if (ReadSettings(defaults.settings_file, &record) != 1 || !record.Loads()) {
        return "";
    }
    // Each value on a line of its own: no value holds a line break.
    std::string text = defaults.settings_file + '\n' + defaults.log_socket + '\n' +
                       defaults.queue_dir + '\n' + std::to_string(defaults.disk_buffer_size) + '\n';
    for (const KeyValues *values : {&record.eight, &record.extension}) {
        for (const auto &[key, value] : *values) {
            text += key + '=' + value + '\n';
        }
    }
    return Fingerprint(text);
}

ForwarderView ReadForwarderView(bool with_counters, int stats_timeout_ms) {
    ForwarderView view;
    ForwarderStatus &file = view.file;
    switch (ReadStatusFile(kForwarderStatusFile, &file)) {
        case StatusFileRead::kMissing:
            // /run is new at every boot: no file, no forwarder since.
            view.state = ForwarderView::State::kStopped;
            return view;
        case StatusFileRead::kUnreadable:
            view.unknown_reason = std::string("the forwarder's status file ") +
                                  kForwarderStatusFile + " cannot be read by this user";
            return view;
        case StatusFileRead::kNoState:
        case StatusFileRead::kRead:
            break;
    }
    if (file.state == ForwarderStatus::State::kStopped) {
        view.state = ForwarderView::State::kStopped;
        return view;
    }
    if (file.state != ForwarderStatus::State::kRunning || file.pid <= 0 || file.start_time < 0) {
        view.unknown_reason = std::string("the status file ") + kForwarderStatusFile +
                              " names no state this version knows";
        return view;
    }
    const std::string now = StartTimeOf(file.pid);
    if (now.empty() && !(kill(static_cast<pid_t>(file.pid), 0) != 0 && errno == ESRCH)) {
        view.unknown_reason = "the forwarder's process cannot be looked at by this user";
        return view;
    }
    if (now != std::to_string(file.start_time)) {
        // Gone, or its pid is another process's now: it ended without saying so.
        view.state = ForwarderView::State::kStopped;
        return view;
    }
    view.state = ForwarderView::State::kRunning;
    if (!file.settings_digest.empty()) {
        const std::string saved = SavedSettingsDigest();
        view.saved_differ = saved.empty() ? -1 : saved != file.settings_digest ? 1 : 0;
    }
    // Only the forwarder that the status file names answers for it.
    StatsPeer forwarder;
    forwarder.pid = static_cast<pid_t>(file.pid);
    std::string stats;
    if (with_counters && QueryStats(kForwarderControlSocket, stats_timeout_ms, &stats, forwarder)) {
        view.counted = true;
        view.counters = CountersOf(stats, file);
        view.disk_bytes = QueueDiskBytes(file, kForwarderQueueFile);
    }
    return view;
}

}  // namespace vorn
