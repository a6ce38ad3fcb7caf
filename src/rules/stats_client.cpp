#include "rules/stats_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "unique_fd.h"

namespace vorn {
namespace {

// An answer far beyond any real one is not read on.
constexpr std::size_t kMostStatsBytes = 4 << 20;

long long RemainingMs(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}

}  // namespace

bool QueryStats(const std::string &control_socket, int timeout_ms, std::string *answer,
                const StatsPeer &peer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (control_socket.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, control_socket.c_str(), control_socket.size() + 1);
    const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return false;
    }
    // A full backlog answers EAGAIN at once rather than blocking.
    ucred listener{};
    socklen_t size = sizeof listener;
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ((peer.pid != 0 || peer.uid != static_cast<uid_t>(-1)) &&
         (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 ||
          (peer.pid != 0 && listener.pid != peer.pid) ||
          (peer.uid != static_cast<uid_t>(-1) && listener.uid != peer.uid)))) {
        return false;
    }
    const char command[] = "STATS\n";
    if (send(fd.get(), command, sizeof command - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof command - 1)) {
        return false;
    }
    std::string text;
    bool complete = false;
    char buffer[8192];
    while (!complete && text.size() < kMostStatsBytes) {
        const long long left = RemainingMs(deadline);
        if (left <= 0) {
            break;
        }
        pollfd entry{fd.get(), POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // The answer ends with a line of one dot.
        complete = text.size() >= 3 && text.compare(text.size() - 3, 3, "\n.\n") == 0;
    }
    if (!complete) {
        return false;
    }
    *answer = std::move(text);
    return true;
}

}  // namespace vorn
