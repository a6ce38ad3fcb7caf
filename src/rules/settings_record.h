// The settings file as one record, read with one pass and written with one commit: the eight
// keys of the settings class and the extension keys. The host API and the helper read and
// change the file only through it; the class keeps its own calls of the host functions.
#ifndef VORN_RULES_SETTINGS_RECORD_H
#define VORN_RULES_SETTINGS_RECORD_H

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct SettingsRecord {
    // The eight in their order, each as the settings class loads the file's value and saves it
    // again ("yes"/"no", a decimal port, "udp"/"tcp", "1"/"0", lists as their text); only the
    // keys before the first unreadable one.
    KeyValues eight;
    // The extension keys that the file holds, in the order of ExtensionKeyNames.
    KeyValues extension;
    // The first of the eight that the file lacks (or holds in no readable line or longer than a
    // value can be); empty when the eight load.
    std::string unreadable;

    bool Loads() const { return unreadable.empty(); }
    // The value of KEY among the eight and the extension keys, or nullptr.
    const std::string *Find(const std::string &key) const;
};

// Destination 1's client pair and format, then destination 2's keys.
const std::vector<std::string> &ExtensionKeyNames();
bool IsExtensionKey(const std::string &key);

// The eight as a new settings record holds them.
KeyValues NewRecordValues();

// The record of a file's text, as the host's reader would answer each key (the last readable
// line of a key wins).
SettingsRecord ParseSettings(std::string_view text);

// 1 with *record, 0 when there is no file, -errno when it cannot be read.
int ReadSettings(const std::string &path, SettingsRecord *record);

// Decides a commit on the record that the file holds under the lock: false refuses; otherwise
// *changes are the keys to write (none: the file stays as it is).
using SettingsDecision =
    std::function<bool(bool had_file, const SettingsRecord &now, KeyValues *changes)>;

// Reads the file at PATH, lets DECIDE choose and writes its changes with one replacement (other
// lines kept), all under the writers' lock that the host's own save takes too, so that no other
// save comes between the read and the write. 0 when written or kept, 1 when DECIDE refused,
// -errno when the file could not be read or written (-EINVAL for a change the file format
// cannot hold).
int CommitSettings(const std::string &path, const SettingsDecision &decide);

}  // namespace vorn

#endif
