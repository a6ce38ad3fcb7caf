/*
 * Reads one key from a settings file and writes a table of keys into one, through two C functions
 * that let no exception out. A read loads the whole text and copies the found value into the
 * caller's buffer. A write checks the format and every entry before ReplaceFile is called, then
 * merges the table into the old text. Failures are answered as a negative errno value, also left
 * in errno.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "atomic_write.h"
#include "file_text.h"
#include "key_value_line.h"
#include "string_table.h"

namespace {

// Compared with the caller's format, never printed with; AppendLine spells out the same form, so
// both must change together.
const char kLineFormat[] = "%s=\"%s\"\n";

bool WritableTable(const QARNSzHash &table) {
    for (const auto &entry : table.entries) {
        if (!vornhost::WritableKey(entry.first) || !vornhost::WritableValue(entry.second)) {
            return false;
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
    // Merging inside the edit works on the text read under the writers' lock, so keys another
    // writer has just saved are kept.
    return vornhost::ReplaceFile(
        path, [&](const std::string &old_text, bool /*had_file*/, std::string *new_text) {
            *new_text = vornhost::MergeKeys(old_text, table.entries);
            return vornhost::EditAnswer::kReplace;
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
        // The value needs room for its NUL: with size 4, three bytes fit and answer 4, while four
        // bytes answer 0.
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
    // Released only after the edit that reads its entries has run, and also after a refusal or an
    // exception.
    delete table;
    // Also in errno, for a caller whose own answer carries only success or failure.
    if (result < 0) {
        errno = -result;
    }
    return result;
}
