// What the host API's calls share: the handles' contents, the check, the keys.
#ifndef VORNSYSLOGCLIENT_API_API_COMMON_H
#define VORNSYSLOGCLIENT_API_API_COMMON_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "process/child_process.h"
#include "process/watched_child.h"
#include "vornsc.h"

struct vornsc_problems {
    struct Problem {
        std::string key;
        int code = 0;
        std::string message;
    };
    std::vector<Problem> items;
};

namespace vorn::api {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the caller's pairs; false when one of them is NULL.
bool CopyPairs(const vornsc_pair *pairs, std::size_t count, Pairs *out);

// Every problem of the pairs, as vornsc_check describes.
void CheckPairs(const Pairs &pairs, unsigned flags, vornsc_problems *problems);

// The value of key in pairs, or fallback.
std::string ValueOf(const Pairs &pairs, const std::string &key, const std::string &fallback);

// Whether a script's run counts as one that ran: not unstartable and not 126 or 127 (the shell's
// "cannot execute" and "not found").
bool Ran(const ChildResult &result);

}  // namespace vorn::api

#endif
