/*
 * Splits a line into its key and value, and finds a key's value by running that split over a text.
 * The results are views, valid only while the text they point into is.
 */
#include "key_value_line.h"

namespace vornhost {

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
    // The size check keeps a lone quote from counting as both ends; two quotes alone give a
    // readable empty value.
    out->readable = rest.size() >= 2 && rest.front() == '"' && rest.back() == '"';
    out->value = out->readable ? rest.substr(1, rest.size() - 2) : std::string_view();
    if (out->value.find('\0') != std::string_view::npos) {
        out->readable = false;
        out->value = std::string_view();
    }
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
        // Asked for key a=b, the line a=b="c" gets past the test above but parses as key a.
        if (ParseKeyValueLine(line, &parsed) && parsed.readable && parsed.key == key) {
            found = true;
            *value = parsed.value;
        }
    });
    return found;
}

}  // namespace vornhost
