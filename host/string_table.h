// The string table behind the opaque QARNSzHash handle, shared by the table and the writer.
#ifndef VORNHOST_STRING_TABLE_H
#define VORNHOST_STRING_TABLE_H

#include <string>
#include <utility>
#include <vector>

#include "vornhost.h"

struct QARNSzHash {
    // Insertion order is the order the writer appends new keys in.
    std::vector<std::pair<std::string, std::string>> entries;
};

#endif  // VORNHOST_STRING_TABLE_H
