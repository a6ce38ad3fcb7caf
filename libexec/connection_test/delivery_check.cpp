#include "connection_test/delivery_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "connection_test/process_identity.h"
#include "unique_fd.h"

namespace vorn::connection_test {
namespace {

// The states of linux/tcp_states.h that matter here.
enum : unsigned char {
    kEstablished = 1,
    kFinWait1 = 4,
    kCloseWait = 8,
    kLastAck = 9,
    kClosing = 11,
};

using Fd = vorn::UniqueFd;

bool Info(int fd, tcp_info *info) {
    socklen_t size = sizeof(*info);
    std::memset(info, 0, sizeof(*info));
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &size) == 0;
}

// Bytes not yet acknowledged by the server, sent or not.
int Unacknowledged(int fd) {
    int bytes = 0;
    return ioctl(fd, TIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

bool SocketError(int fd) {
    int error = 0;
    socklen_t size = sizeof(error);
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0;
}

long PeerPort(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0) {
        return -1;
    }
    if (peer.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
    }
    if (peer.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port);
    }
    return -1;
}

// A copy of the daemon's TCP connection to port, none with *why when there is none.
Fd TakeConnection(int pidfd, pid_t pid, long port, std::string *why) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(dir.c_str());
    if (fds == nullptr) {
        *why = "the test daemon ended before its message was confirmed";
        return Fd();
    }
    Fd found;
    for (dirent *entry = readdir(fds); entry != nullptr && !found; entry = readdir(fds)) {
        char target[64];
        const ssize_t size = readlinkat(dirfd(fds), entry->d_name, target, sizeof(target) - 1);
        if (size <= 0 || std::strncmp(target, "socket:", 7) != 0) {
            continue;
        }
        Fd copy(PidfdGetfd(pidfd, std::atoi(entry->d_name)));
        if (!copy) {
            *why = std::string("cannot take over the test daemon's connection: ") +
                   std::strerror(errno);
            break;
        }
        int type = 0;
        socklen_t length = sizeof(type);
        if (getsockopt(copy.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
            type == SOCK_STREAM && PeerPort(copy.get()) == port) {
            found = std::move(copy);
        }
    }
    closedir(fds);
    if (!found && why->empty()) {
        *why = "the test daemon has no connection to the server";
    }
    return found;
}

}  // namespace

std::optional<std::string> ConfirmDelivery(int pidfd, pid_t pid, long port, bool tls,
                                           long long deadline_ms,
                                           const std::string &deadline_text) {
    std::string why;
    Fd connection = TakeConnection(pidfd, pid, port, &why);
    const int fd = connection.get();
    if (fd < 0) {
        return why;
    }
    // A record that waits behind Nagle for the previous one's acknowledgement costs a round trip.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const std::string not_acknowledged =
        "the server did not acknowledge the message within " + deadline_text;
    // A TLS client sends its hello, then its Finished, then the record, each a write of its own;
    // the record follows the Finished at once, and over TLS 1.2 only after the server's Finished.
    for (;;) {
        tcp_info info{};
        if (!Info(fd, &info) ||
            (info.tcpi_state != kEstablished && info.tcpi_state != kCloseWait) || SocketError(fd)) {
            return std::string("the server reset the connection");
        }
        const bool handshake =
            !tls || (info.tcpi_bytes_received > 0 && info.tcpi_data_segs_out >= 3);
        if (info.tcpi_bytes_sent > 0 && Unacknowledged(fd) == 0 && handshake) {
            break;
        }
        if (Milliseconds() >= deadline_ms) {
            if (!handshake) {
                return "the TLS handshake did not finish within " + deadline_text;
            }
            return not_acknowledged;
        }
        poll(nullptr, 0, 1);
    }

    PidfdKill(pidfd);
    pollfd gone{pidfd, POLLIN, 0};
    poll(&gone, 1, static_cast<int>(std::max(0LL, deadline_ms - Milliseconds())));

    // The copy is now the only one: nothing the daemon does can touch the connection any more.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool shut = false;
    bool eof = false;
    while (!(shut && eof)) {
        if (!shut && Unacknowledged(fd) == 0) {
            shutdown(fd, SHUT_WR);
            shut = true;
            continue;
        }
        const long long left = deadline_ms - Milliseconds();
        if (left <= 0) {
            return shut ? "the server did not close the connection within " + deadline_text
                        : not_acknowledged;
        }
        if (eof) {
            // The server closed first; what is still unacknowledged needs its time.
            poll(nullptr, 0, 1);
            continue;
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, shut ? static_cast<int>(left) : 1) != 1) {
            continue;
        }
        for (;;) {
            char buffer[65536];
            const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got == 0) {
                eof = true;
                break;
            }
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    break;
                }
                return std::string("the server reset the connection");
            }
        }
    }
    // The FIN is acknowledged once the state has left FIN-WAIT-1, CLOSING and LAST-ACK.
    for (;;) {
        tcp_info info{};
        if (!Info(fd, &info)) {
            break;
        }
        if (info.tcpi_state != kFinWait1 && info.tcpi_state != kClosing &&
            info.tcpi_state != kLastAck) {
            break;
        }
        if (Milliseconds() >= deadline_ms) {
            return "the server did not close the connection within " + deadline_text;
        }
        poll(nullptr, 0, 1);
    }
    if (SocketError(fd)) {
        return std::string("the server reset the connection");
    }
    return std::nullopt;
}

}  // namespace vorn::connection_test
