#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "unique_fd.h"

namespace webui {
namespace {

using Clock = std::chrono::steady_clock;

// What a refused client may still send after the reply, read into a small buffer and dropped,
// so that closing with unread data does not reset the connection before the client has read the
// reply (a client still writing its body reads nothing once reset). Bounded in time and bytes.
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// How often a connection waiting for its next request looks whether the server stops.
constexpr int kStopLookMs = 100;

thread_local bool t_end_connection = false;

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Whether the client sends another request on the connection within timeout_sec, while the
// server still listens.
bool NextRequestComes(int fd, const std::atomic<socket_t> &listening, time_t timeout_sec) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_sec);
    while (listening != INVALID_SOCKET) {
        pollfd ready{fd, POLLIN, 0};
        const int wait = std::min(kStopLookMs, MillisecondsUntil(deadline));
        const int n = poll(&ready, 1, wait);
        if (n > 0) {
            return true;
        }
        if ((n < 0 && errno != EINTR) || wait == 0) {
            return false;
        }
    }
    return false;
}

// The reply has gone out; the end of the stream follows it, and what the client sends meanwhile
// is dropped, for a bounded time and number of bytes.
void EndAfterReply(int fd) {
    shutdown(fd, SHUT_WR);
    char scratch[4096];
    const Clock::time_point deadline = Clock::now() + kLingerTime;
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, MillisecondsUntil(deadline)) <= 0) {
            return;
        }
        const ssize_t n = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n <= 0) {
            return;
        }
        dropped += static_cast<std::size_t>(n);
    }
}

}  // namespace

HttpServer::HttpServer() {
    new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
}

int HttpServer::Bind(const std::string &host, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(*v4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(*v6);
    } else {
        errno = EINVAL;
        return -1;
    }
    vorn::UniqueFd fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return -1;
    }
    const int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (address.ss_family == AF_INET6) {
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
        ::listen(fd.get(), kBacklog) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return -1;
    }
    const int bound = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    // The library accepts on it from listen_after_bind on, and closes it in stop().
    svr_sock_ = fd.release();
    return bound;
}

void HttpServer::EndConnectionAfterReply() {
    t_end_connection = true;
}

// As the library serves a connection (its keep-alive count and timeouts, each request in a
// stream of its own), with TCP_NODELAY, so that a reply written in parts is not held back until
// the client acknowledges the first, and the end a handler asked for.
bool HttpServer::process_and_close_socket(socket_t sock) {
    vorn::UniqueFd owned(sock);
    const int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    t_end_connection = false;
    bool served = true;
    bool closed = false;
    for (std::size_t left = keep_alive_max_count_;
         left > 0 && served && !closed && !t_end_connection; --left) {
        if (!NextRequestComes(sock, svr_sock_, keep_alive_timeout_sec_)) {
            break;
        }
        served = httplib::detail::process_client_socket(
            sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
            [&](httplib::Stream &stream) {
                return process_request(stream, left == 1, closed, nullptr);
            });
    }
    if (t_end_connection) {
        t_end_connection = false;
        EndAfterReply(sock);
    } else {
        shutdown(sock, SHUT_RDWR);
    }
    return served;
}

}  // namespace webui
