#include "closed_connections.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "unique_fd.h"

namespace vorn::helper {
namespace {

// The socket inodes PROCESS holds.
std::set<unsigned long> SocketsOf(pid_t process) {
    std::set<unsigned long> inodes;
    const std::string dir = "/proc/" + std::to_string(process) + "/fd";
    DIR *entries = opendir(dir.c_str());
    if (entries == nullptr) {
        return inodes;
    }
    for (const dirent *entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
        char target[64] = {};
        const ssize_t size = readlinkat(dirfd(entries), entry->d_name, target, sizeof target - 1);
        unsigned long inode = 0;
        if (size > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) {
            inodes.insert(inode);
        }
    }
    closedir(entries);
    return inodes;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// A request about the TCP sockets of FAMILY in STATES (a bit a state).
Request RequestFor(__u16 type, __u16 flags, int family, __u32 states) {
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = flags;
    request.body.sdiag_family = static_cast<__u8>(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = states;
    return request;
}

bool Send(int fd, const Request &request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof request);
}

struct Closed {
    inet_diag_sockid id;
    unsigned long inode;
};

// The TCP sockets of FAMILY in CLOSE_WAIT whose peer port is in PORTS.
std::vector<Closed> ClosedOf(int fd, int family, const std::vector<int> &ports) {
    std::vector<Closed> found;
    if (!Send(fd, RequestFor(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, family,
                             1U << TCP_CLOSE_WAIT))) {
        return found;
    }
    alignas(nlmsghdr) char buffer[16384];
    // A dump ends with NLMSG_DONE; bounded by the number of reads all the same.
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
        if (size <= 0) {
            return found;
        }
        int left = static_cast<int>(size);
        for (const nlmsghdr *message = reinterpret_cast<const nlmsghdr *>(buffer);
             NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                return found;
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
                continue;
            }
            const auto *diag = static_cast<const inet_diag_msg *>(NLMSG_DATA(message));
            const int port = ntohs(diag->id.idiag_dport);
            if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
                found.push_back({diag->id, diag->idiag_inode});
            }
        }
    }
    return found;
}

bool Destroy(int fd, int family, const inet_diag_sockid &id) {
    Request request = RequestFor(SOCK_DESTROY, NLM_F_REQUEST | NLM_F_ACK, family, ~0U);
    request.body.id = id;
    if (!Send(fd, request)) {
        return false;
    }
    alignas(nlmsghdr) char buffer[4096];
    const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
    const auto *message = reinterpret_cast<const nlmsghdr *>(buffer);
    if (size < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr)) ||
        message->nlmsg_type != NLMSG_ERROR) {
        return false;
    }
    return static_cast<const nlmsgerr *>(NLMSG_DATA(message))->error == 0;
}

}  // namespace

int EndClosedConnections(pid_t process, const std::vector<int> &ports) {
    if (ports.empty() || process <= 0) {
        return 0;
    }
    const UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) {
        return 0;
    }
    timeval wait{0, 200 * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int ended = 0;
    for (const int family : {AF_INET, AF_INET6}) {
        const std::vector<Closed> closed = ClosedOf(fd.get(), family, ports);
        // Rarely any: the process's descriptors are read only then. Only its own are ended.
        const std::set<unsigned long> inodes =
            closed.empty() ? std::set<unsigned long>() : SocketsOf(process);
        for (const Closed &socket : closed) {
            if (inodes.count(socket.inode) != 0 && Destroy(fd.get(), family, socket.id)) {
                ++ended;
            }
        }
    }
    return ended;
}

}  // namespace vorn::helper
