#include "rules/settings_record.h"

#include <cerrno>
#include <iterator>

#include "atomic_write.h"
#include "file_text.h"
#include "key_value_line.h"
#include "rules/extension_keys.h"
#include "rules/port_text.h"
#include "vorn_facts.h"

namespace vorn {
namespace {

// What the class's read takes, terminator excluded.
constexpr std::size_t kLongestValue = VORN_LONGEST_VALUE;

// The value as SettingSave writes what SettingLoad made of TEXT.
std::string AsClassHoldsIt(const char *key, const std::string &text) {
    const std::string name = key;
    if (name == VORN_KEY_ENABLE) {
        return text == "yes" ? "yes" : "no";
    }
    if (name == VORN_KEY_PORT) {
        return std::to_string(PortFromText(text.c_str()));
    }
    if (name == VORN_KEY_TRANS) {
        return text == "udp" ? "udp" : "tcp";
    }
    if (name == VORN_KEY_SSL) {
        return text == "1" ? "1" : "0";
    }
    if (name == VORN_KEY_FACFILTER || name == VORN_KEY_SEVFILTER) {
        // Tokenize at commas and List2String again: only leading empty items are lost.
        const std::size_t first = text.find_first_not_of(',');
        return first == std::string::npos ? "" : text.substr(first);
    }
    return text;
}

// The last readable line of each of NAMES in TEXT, in one pass: a value longer than a value can
// be counts as none, as the host's reader answers it.
std::vector<const std::string_view *> LastValues(std::string_view text,
                                                 const std::vector<std::string> &names,
                                                 std::vector<std::string_view> *storage) {
    storage->assign(names.size(), std::string_view());
    std::vector<const std::string_view *> found(names.size(), nullptr);
    vornhost::ForEachLine(text, [&](std::string_view line) {
        vornhost::KeyValueLine parsed;
        if (!vornhost::ParseKeyValueLine(line, &parsed) || !parsed.readable) {
            return;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (parsed.key == names[i]) {
                (*storage)[i] = parsed.value;
                found[i] = parsed.value.size() <= kLongestValue ? &(*storage)[i] : nullptr;
                return;
            }
        }
    });
    return found;
}

const std::vector<std::string> &AllKeyNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list(std::begin(vorn_facts::kKeys), std::end(vorn_facts::kKeys));
        list.insert(list.end(), ExtensionKeyNames().begin(), ExtensionKeyNames().end());
        return list;
    }();
    return names;
}

}  // namespace

const std::string *SettingsRecord::Find(const std::string &key) const {
    for (const KeyValues *list : {&eight, &extension}) {
        for (const auto &pair : *list) {
            if (pair.first == key) {
                return &pair.second;
            }
        }
    }
    return nullptr;
}

const std::vector<std::string> &ExtensionKeyNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list = {VORN_KEY_CERT_PATH, VORN_KEY_KEY_PATH, VORN_KEY_FORMAT};
        for (const char *key :
             {VORN_KEY_ENABLE, VORN_KEY_ADDR, VORN_KEY_PORT, VORN_KEY_TRANS, VORN_KEY_SSL,
              VORN_KEY_CA_PATH, VORN_KEY_CERT_PATH, VORN_KEY_KEY_PATH, VORN_KEY_FORMAT}) {
            list.push_back(KeyOf(2, key));
        }
        return list;
    }();
    return names;
}

bool IsExtensionKey(const std::string &key) {
    for (const std::string &name : ExtensionKeyNames()) {
        if (name == key) {
            return true;
        }
    }
    return false;
}

KeyValues NewRecordValues() {
    return {{VORN_KEY_ENABLE, "no"},  {VORN_KEY_ADDR, ""},     {VORN_KEY_PORT, "0"},
            {VORN_KEY_TRANS, "tcp"},  {VORN_KEY_SSL, "0"},     {VORN_KEY_CA_PATH, ""},
            {VORN_KEY_FACFILTER, ""}, {VORN_KEY_SEVFILTER, ""}};
}

SettingsRecord ParseSettings(std::string_view text) {
    const std::vector<std::string> &names = AllKeyNames();
    std::vector<std::string_view> storage;
    const std::vector<const std::string_view *> found = LastValues(text, names, &storage);
    SettingsRecord record;
    const std::size_t eight = std::size(vorn_facts::kKeys);
    for (std::size_t i = 0; i < eight; ++i) {
        if (found[i] == nullptr) {
            record.unreadable = names[i];
            break;
        }
        record.eight.push_back(
            {names[i], AsClassHoldsIt(names[i].c_str(), std::string(*found[i]))});
    }
    for (std::size_t i = eight; i < names.size(); ++i) {
        if (found[i] != nullptr) {
            record.extension.push_back({names[i], std::string(*found[i])});
        }
    }
    return record;
}

int ReadSettings(const std::string &path, SettingsRecord *record) {
    std::string text;
    const int read = vornhost::ReadFileText(path.c_str(), &text);
    if (read > 0) {
        *record = ParseSettings(text);
    }
    return read;
}

int CommitSettings(const std::string &path, const SettingsDecision &decide) {
    bool refused = false;
    const int written = vornhost::ReplaceFile(
        path.c_str(), [&](const std::string &old_text, bool had_file, std::string *new_text) {
            KeyValues changes;
            if (!decide(had_file, ParseSettings(old_text), &changes)) {
                refused = true;
                return vornhost::EditAnswer::kRefuse;
            }
            if (changes.empty()) {
                return vornhost::EditAnswer::kKeep;
            }
            for (const auto &[key, value] : changes) {
                if (!vornhost::WritableKey(key) || !vornhost::WritableValue(value)) {
                    return vornhost::EditAnswer::kRefuse;
                }
            }
            *new_text = vornhost::MergeKeys(old_text, changes);
            return vornhost::EditAnswer::kReplace;
        });
    return refused ? 1 : written;
}

}  // namespace vorn
