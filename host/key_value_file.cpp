/*
 * Reads single values out of a file of key="value" lines and writes a whole table of them back. A
 * read loads the file's text, takes the key's last readable line and copies its value out. A write
 * checks the whole table first, then gives ReplaceFile a callback that merges the table into the
 * old text. C++ exceptions stop at the two extern "C" functions, which turn them into -ENOMEM.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "atomic_write.h"
#include "file_text.h"
#include "key_value_line.h"
#include "string_table.h"
#include "vorn_facts.h"

namespace {

const char kLineFormat[] = "%s=\"%s\"\n";
// What the library's read can take back, terminator excluded.
constexpr size_t kLongestValue = VORN_LONGEST_VALUE;

// An '=' would move the split, since the parser ends the key at the first one: a key a=b would
// read back as a.
bool WritableKey(const std::string &key) {
    return !key.empty() && key.find_first_of("=\"\r\n") == std::string::npos;
}

bool WritableValue(const std::string &value) {
    return value.size() <= kLongestValue && value.find_first_of("\"\r\n") == std::string::npos;
}

bool WritableTable(const QARNSzHash &table) {
    for (const auto &entry : table.entries) {
        if (!WritableKey(entry.first) || !WritableValue(entry.second)) {
            return false;
        }
    }
    return true;
}

void AppendLine(const std::pair<std::string, std::string> &entry, std::string *text) {
    text->append(entry.first).append("=\"").append(entry.second).append("\"\n");
}

// Each key of the table replaces its first line in place, and its later lines go; other lines
// stay in their order; keys without a line are appended in table order.
bool MergeTable(const QARNSzHash &table, const std::string &old_text, std::string *new_text) {
    std::vector<bool> written(table.entries.size(), false);
    size_t size = old_text.size();
    for (const auto &entry : table.entries) {
        // Four more bytes for the '=', two quotes and the LF: key a with value xy takes 1 + 2 + 4
        // = 7.
        size += entry.first.size() + entry.second.size() + 4;
    }
    new_text->reserve(size);
    vornhost::ForEachLine(old_text, [&](std::string_view line) {
        vornhost::KeyValueLine parsed;
        if (vornhost::ParseKeyValueLine(line, &parsed)) {
            for (size_t i = 0; i < table.entries.size(); ++i) {
                // The key alone decides, so an unreadable line such as a=1 is replaced by a
                // readable one too.
                if (parsed.key == table.entries[i].first) {
                    // The reader takes a key's last readable line, so an old one left further down
                    // would hide the new value.
                    if (!written[i]) {
                        AppendLine(table.entries[i], new_text);
                        written[i] = true;
                    }
                    return;
                }
            }
        }
        // The line still has its CR if it had one. A last line without an LF gains one, so that an
        // appended key starts on its own line.
        new_text->append(line).push_back('\n');
    });
    for (size_t i = 0; i < table.entries.size(); ++i) {
        if (!written[i]) {
            AppendLine(table.entries[i], new_text);
        }
    }
    return true;
}

int SetKeys(const char *path, const QARNSzHash &table, const char *line_format) {
    // The reader only understands this one form, so no other is written.
    if (path == nullptr || (line_format != nullptr && std::strcmp(line_format, kLineFormat) != 0)) {
        return -EINVAL;
    }
    if (!WritableTable(table)) {
        return -EINVAL;
    }
    return vornhost::ReplaceFile(path, [&](const std::string &old_text, std::string *new_text) {
        return MergeTable(table, old_text, new_text);
    });
}

}  // namespace

extern "C" int QARNFileGetKeyValue(const char *path, const char *key, char *value, int size,
                                   int /*flags*/) {
    if (path == nullptr || key == nullptr || value == nullptr || size <= 0) {
        errno = EINVAL;
        return -EINVAL;
    }
    value[0] = '\0';
    try {
        std::string text;
        int read = vornhost::ReadFileText(path, &text);
        if (read < 0) {
            errno = -read;
        }
        if (read <= 0) {
            return read;
        }
        std::string_view found_value;
        // size counts the NUL: with size 4, abc fits and answers 4, while abcd answers 0.
        if (!vornhost::FindValue(text, key, &found_value) ||
            found_value.size() >= static_cast<size_t>(size)) {
            return 0;
        }
        std::memcpy(value, found_value.data(), found_value.size());
        value[found_value.size()] = '\0';
        return static_cast<int>(found_value.size()) + 1;
    } catch (...) {
        errno = ENOMEM;
        return -ENOMEM;
    }
}

extern "C" int QARNFileSetKeys(const char *path, QARNSzHash *table, int /*flags*/,
                               const char *line_format) {
    if (table == nullptr) {
        errno = EINVAL;
        return -EINVAL;
    }
    int result;
    try {
        result = SetKeys(path, *table, line_format);
    } catch (...) {
        result = -ENOMEM;
    }
    // Reached after a refusal or an exception too, so the table is released whatever SetKeys did.
    delete table;
    // Also in errno, for a caller whose own answer carries only success or failure.
    if (result < 0) {
        errno = -result;
    }
    return result;
}
