#include "connection_test/daemon_counters.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "connection_test/process_identity.h"
#include "rules/stats_client.h"
#include "vorn_facts.h"

namespace vorn::connection_test {
namespace {

const char kDestination[] = VORN_TEST_DESTINATION;

bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> Split(const std::string &line) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (std::size_t semicolon = line.find(';'); semicolon != std::string::npos;
         semicolon = line.find(';', at)) {
        fields.push_back(line.substr(at, semicolon - at));
        at = semicolon + 1;
    }
    fields.push_back(line.substr(at));
    return fields;
}

bool Number(const std::string &text, long long *number) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *number = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

bool Counters::Idle() const {
    return seen && connections == 0 && taken >= 0 && taken == entered && processed == entered &&
           queued == 0 && written + dropped == processed;
}

Counters ParseCounters(const std::string &reply, long port) {
    Counters counters;
    const std::string driver_id = std::string(kDestination) + "#";
    const std::string instance_end = ":" + std::to_string(port);
    std::size_t at = 0;
    while (at < reply.size()) {
        std::size_t end = reply.find('\n', at);
        if (end == std::string::npos) {
            end = reply.size();
        }
        const std::vector<std::string> f = Split(reply.substr(at, end - at));
        at = end + 1;
        long long number = 0;
        if (f.size() != 6 || !Number(f[5], &number)) {
            continue;
        }
        const std::string &name = f[0];
        const std::string &id = f[1];
        const std::string &type = f[4];
        if (name == "source" && id == "s_vorn_test" && type == "processed") {
            counters.taken = number;
        } else if (name == "destination" && id == kDestination && type == "processed") {
            counters.entered = number;
        } else if (name == "src.unix-stream" && id == "s_vorn_test" && type == "connections") {
            counters.connections = number;
        } else if (name.compare(0, 4, "dst.") == 0 &&
                   id.compare(0, driver_id.size(), driver_id) == 0 &&
                   EndsWith(f[2], instance_end)) {
            // Only the driver that talks to this test's server and port.
            if (type == "processed") {
                counters.processed += number;
                counters.seen = true;
            } else if (type == "written") {
                counters.written += number;
            } else if (type == "dropped") {
                counters.dropped += number;
            } else if (type == "queued") {
                counters.queued += number;
            }
        }
    }
    return counters;
}

bool ReadCounters(pid_t pid, long port, long long deadline_ms, Counters *counters) {
    const long long left = deadline_ms - Milliseconds();
    std::string reply;
    StatsPeer daemon;
    daemon.pid = pid;
    if (left <= 0 ||
        !QueryStats(VORN_TEST_CONTROL_SOCKET, static_cast<int>(left), &reply, daemon)) {
        return false;
    }
    *counters = ParseCounters(reply, port);
    return true;
}

}  // namespace vorn::connection_test
