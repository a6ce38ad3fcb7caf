// One line of a key/value file, as the reader and the writer both see it.
#ifndef VORNHOST_KEY_VALUE_LINE_H
#define VORNHOST_KEY_VALUE_LINE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornhost {

struct KeyValueLine {
    std::string_view key;    // the bytes before the first '='
    std::string_view value;  // between the quotes; valid only when readable
    bool readable = false;   // key="value" with no NUL in the value
};

// line excludes its LF; a trailing CR is ignored. False when the line has no '=' at all.
bool ParseKeyValueLine(std::string_view line, KeyValueLine *out);

// Calls visit(line) for each line of text without its LF; the last line may lack one.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            visit(text.substr(start));
            return;
        }
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

// The value of key's last readable line in text; false when it has none.
bool FindValue(std::string_view text, std::string_view key, std::string_view *value);

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Whether the line format can hold the key and the value, so that the reader gives them back.
bool WritableKey(std::string_view key);
bool WritableValue(std::string_view value);

// old_text with each key of entries written as key="value": its first line replaced in place,
// its later lines gone; other lines stay in their order; keys without a line are appended in
// the order of entries.
std::string MergeKeys(std::string_view old_text, const KeyValues &entries);

}  // namespace vornhost

#endif  // VORNHOST_KEY_VALUE_LINE_H
