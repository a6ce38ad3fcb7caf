// What every reader tells of the forwarder: its state from the status file, for root the
// counters from its control socket, and whether the saved settings are the ones it runs. The
// run script's status verb and the host API both tell it through here, so they always agree.
#ifndef VORN_RULES_FORWARDER_STATE_H
#define VORN_RULES_FORWARDER_STATE_H

#include <string>

#include "rules/forwarder_status_text.h"

namespace vorn {

// A short fingerprint of everything that makes the forwarder's configuration: the defaults file's
// values and the settings file as the library loads it (the eight keys and the extension keys).
// Empty when the files cannot be read or do not load.
std::string SavedSettingsDigest();

struct ForwarderView {
    enum class State { kUnknown, kRunning, kStopped };
    State state = State::kUnknown;
    // Why the state is unknown ("" when it is known).
    std::string unknown_reason;
    // What the status file says.
    ForwarderStatus file;
    // Read from the forwarder itself: root's only, while it runs.
    bool counted = false;
    ForwarderCounters counters;
    long long disk_bytes = -1;
    // While it runs: 1 the saved settings differ from the running ones (a restart applies them),
    // 0 they are the same, -1 unknown (the files cannot be read by this user).
    int saved_differ = -1;
};

// Running only when the status file's pid lives with its start time; stopped when the file says
// so, when there is no file (no forwarder since boot), or when the process it names is gone;
// otherwise unknown. WITH_COUNTERS asks the control socket (bounded by STATS_TIMEOUT_MS).
ForwarderView ReadForwarderView(bool with_counters, int stats_timeout_ms);

}  // namespace vorn

#endif
