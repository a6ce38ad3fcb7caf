#include "api/api_common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::api {

// A NULL array with count 0 gives an empty list. On a NULL key or value the pairs before it are
// already in *out, so a caller must drop *out when this answers false.
bool CopyPairs(const vornsc_pair *pairs, std::size_t count, Pairs *out) {
    if (count > 0 && pairs == nullptr) {
        return false;
    }
    out->clear();
    out->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (pairs[i].key == nullptr || pairs[i].value == nullptr) {
            return false;
        }
        out->emplace_back(pairs[i].key, pairs[i].value);
    }
    return true;
}

std::string ValueOf(const Pairs &pairs, const std::string &key, const std::string &fallback) {
    for (const auto &pair : pairs) {
        if (pair.first == key) {
            return pair.second;
        }
    }
    return fallback;
}

bool Ran(const ChildResult &result) {
    return result.kind == ChildResult::kExited && result.status != 126 && result.status != 127;
}

}  // namespace vorn::api

extern "C" {

size_t vornsc_problems_count(const vornsc_problems *problems) {
    return problems == nullptr ? 0 : problems->items.size();
}

// The pointer belongs to the list and is good until vornsc_problems_free.
const char *vornsc_problem_key(const vornsc_problems *problems, size_t index) {
    if (problems == nullptr || index >= problems->items.size()) {
        return "";
    }
    return problems->items[index].key.c_str();
}

int vornsc_problem_code(const vornsc_problems *problems, size_t index) {
    if (problems == nullptr || index >= problems->items.size()) {
        return 0;
    }
    return problems->items[index].code;
}

const char *vornsc_problem_message(const vornsc_problems *problems, size_t index) {
    if (problems == nullptr || index >= problems->items.size()) {
        return "";
    }
    return problems->items[index].message.c_str();
}

void vornsc_problems_free(vornsc_problems *problems) {
    delete problems;
}

}  // extern "C"
