/*
 * Splits key="value" lines, looks a key up and merges new values into a text. Lookup and merge
 * share one parser, so they agree on where a key ends. Parsed keys and values are views into the
 * text passed in, which must outlive them; the merge builds a new string.
 */
#include "key_value_line.h"

#include "vorn_facts.h"

namespace vornhost {
namespace {

// What the library's read can take back, terminator excluded.
constexpr size_t kLongestValue = VORN_LONGEST_VALUE;

void AppendLine(const std::pair<std::string, std::string> &entry, std::string *text) {
    text->append(entry.first).append("=\"").append(entry.second).append("\"\n");
}

}  // namespace

bool ParseKeyValueLine(std::string_view line, KeyValueLine *out) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    out->key = line.substr(0, equals);
    std::string_view rest = line.substr(equals + 1);
    // The length check keeps a lone quote, which is both front and back, from passing as a quoted
    // empty value.
    out->readable = rest.size() >= 2 && rest.front() == '"' && rest.back() == '"';
    out->value = out->readable ? rest.substr(1, rest.size() - 2) : std::string_view();
    if (out->value.find('\0') != std::string_view::npos) {
        out->readable = false;
        out->value = std::string_view();
    }
    // True even when the value is unreadable: MergeKeys needs the key to replace such a line.
    return true;
}

bool FindValue(std::string_view text, std::string_view key, std::string_view *value) {
    bool found = false;
    ForEachLine(text, [&](std::string_view line) {
        // Only a line that starts with the key and '=' can hold it; the rest need no parse.
        if (line.size() <= key.size() || line[key.size()] != '=' ||
            line.compare(0, key.size(), key) != 0) {
            return;
        }
        KeyValueLine parsed;
        if (ParseKeyValueLine(line, &parsed) && parsed.readable && parsed.key == key) {
            found = true;
            *value = parsed.value;
        }
    });
    return found;
}

bool WritableKey(std::string_view key) {
    return !key.empty() && key.find_first_of("=\"\r\n") == std::string_view::npos;
}

bool WritableValue(std::string_view value) {
    return value.size() <= kLongestValue && value.find_first_of("\"\r\n") == std::string_view::npos;
}

std::string MergeKeys(std::string_view old_text, const KeyValues &entries) {
    std::vector<bool> written(entries.size(), false);
    size_t size = old_text.size();
    for (const auto &entry : entries) {
        // Four more bytes for the equals sign, two quotes and LF: port with 514 takes 4 + 3 + 4 =
        // 11.
        size += entry.first.size() + entry.second.size() + 4;
    }
    std::string new_text;
    new_text.reserve(size);
    ForEachLine(old_text, [&](std::string_view line) {
        KeyValueLine parsed;
        if (ParseKeyValueLine(line, &parsed)) {
            for (size_t i = 0; i < entries.size(); ++i) {
                if (parsed.key == entries[i].first) {
                    // Later lines of a key already written are dropped: FindValue takes the last
                    // readable one, so a leftover would hide the new value.
                    if (!written[i]) {
                        AppendLine(entries[i], &new_text);
                        written[i] = true;
                    }
                    return;
                }
            }
        }
        // The LF goes back even on a last line that had none, so an entry appended below starts
        // its own line.
        new_text.append(line).push_back('\n');
    });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!written[i]) {
            AppendLine(entries[i], &new_text);
        }
    }
    return new_text;
}

}  // namespace vornhost
