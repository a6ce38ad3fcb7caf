// The host functions as a test calls them: a whole table written at once, one key read back.
#ifndef VORN_TESTS_HOST_HOST_CALLS_H
#define VORN_TESTS_HOST_HOST_CALLS_H

#include <string>
#include <utility>
#include <vector>

#include "vornhost.h"

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Fills a table and writes it in one call, one key="value" line for each entry. If the table
// cannot be allocated it answers -1000 and the file is not touched; otherwise the answer is the
// host function's own.
inline int SetKeys(const std::string &path, const KeyValues &values, int table_size = 512) {
    QARNSzHash *table = QARNSzHashAlloc(table_size);
    if (table == nullptr) {
        return -1000;
    }
    for (const auto &entry : values) {
        QARNSzHashSetValue(&table, entry.first.c_str(), entry.second.c_str());
    }
    return QARNFileSetKeys(path.c_str(), table, 0, "%s=\"%s\"\n");
}

struct ReadAnswer {
    int answer;
    std::string value;
};

inline ReadAnswer GetKey(const std::string &path, const std::string &key, int size = 4095) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\x7f');
    int answer = QARNFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(), size, 0);
    // Ends the text in the spare byte past size, so that building the string stops inside the
    // buffer even if the call left no terminator. A found but empty value answers 1 and a missing
    // key 0; both give an empty string, so only answer tells them apart.
    buffer[static_cast<size_t>(size)] = '\0';
    return {answer, answer > 0 ? std::string(buffer.data()) : std::string()};
}

#endif  // VORN_TESTS_HOST_HOST_CALLS_H
