/*
 * Makes the table and stores pairs in it, turning C++ exceptions into NULL or -1 for C callers.
 * The table ends in QARNFileSetKeys, which deletes it.
 */
#include "string_table.h"

#include <new>

namespace {
// A caller's size is only a hint; it never makes the first allocation huge.
constexpr int kLargestReserve = 4096;
}  // namespace

extern "C" QARNSzHash *QARNSzHashAlloc(int size) {
    try {
        auto *table = new QARNSzHash;
        if (size > 0) {
            table->entries.reserve(
                static_cast<size_t>(size < kLargestReserve ? size : kLargestReserve));
        }
        return table;
    } catch (...) {
        return nullptr;
    }
}

extern "C" int QARNSzHashSetValue(QARNSzHash **table, const char *key, const char *value) {
    if (table == nullptr || *table == nullptr || key == nullptr || value == nullptr) {
        return -1;
    }
    try {
        // Setting a key again keeps its place and its single entry; MergeTable fills a key's line
        // from the first entry that matches.
        for (auto &entry : (*table)->entries) {
            if (entry.first == key) {
                entry.second = value;
                return 0;
            }
        }
        (*table)->entries.emplace_back(key, value);
        return 0;
    } catch (...) {
        return -1;
    }
}
