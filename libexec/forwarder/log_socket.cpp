#include "log_socket.h"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "atomic_write.h"
#include "reason_log.h"
#include "rules/defaults_file.h"
#include "unique_fd.h"

namespace vorn::helper {
namespace {

bool Fill(const std::string &path, sockaddr_un *address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool Listening(const std::string &path, int type) {
    sockaddr_un address;
    if (!Fill(path, &address)) {
        return false;
    }
    const vorn::UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return false;
    }
    // Non-blocking: a stream logger with a full backlog answers EAGAIN, and is alive.
    const int connected =
        connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    return connected == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

bool IsSocket(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool Exists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

bool SameFile(const std::string &one, const std::string &other) {
    struct stat a {};
    struct stat b {};
    return stat(one.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool Fail(std::string *why, const std::string &text) {
    *why = text;
    return false;
}

}  // namespace

std::string ListeningType(const std::string &path) {
    if (Listening(path, SOCK_DGRAM)) {
        return "dgram";
    }
    if (Listening(path, SOCK_STREAM)) {
        return "stream";
    }
    return "";
}

bool ReadTaken(const std::string &taken_file, TakenRecord *record) {
    std::ifstream in(taken_file);
    if (!in) {
        return false;
    }
    TakenRecord read;
    for (std::string line; std::getline(in, line);) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "path") {
            read.path = value;
        } else if (key == "kind") {
            read.kind = value;
        } else if (key == "relay") {
            read.relay = value;
        } else if (key == "aside") {
            read.aside = value;
        } else if (key == "target") {
            read.target = value;
        }
    }
    *record = read;
    return true;
}

bool TakeLogSocket(const std::string &path, const std::string &taken_file,
                   const std::string &host_log, std::string *relay, std::string *why) {
    TakenRecord record;
    record.path = path;
    record.kind = "none";
    relay->clear();
    unlink(host_log.c_str());
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        record.kind = "link";
        char target[PATH_MAX];
        const ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
        if (size <= 0) {
            return Fail(why, "cannot read the link at " + path);
        }
        record.target.assign(target, static_cast<std::size_t>(size));
        if (record.target.find('\n') != std::string::npos) {
            return Fail(why, path + " is a link with a line break in its target");
        }
        *relay = ListeningType(path);
        char resolved[PATH_MAX];
        if (!relay->empty() && realpath(path.c_str(), resolved) != nullptr) {
            if (symlink(resolved, host_log.c_str()) != 0) {
                return Fail(why, "cannot link " + host_log + ": " + std::strerror(errno));
            }
        } else {
            relay->clear();
        }
    } else if (S_ISSOCK(info.st_mode) && IsSocket(path)) {
        *relay = ListeningType(path);
        if (!relay->empty()) {
            record.kind = "socket";
            const std::size_t slash = path.rfind('/');
            const std::string dir = path.substr(0, slash);
            const std::string base = path.substr(slash + 1);
            record.aside = dir + "/." + base + ".vorn-syslogclient";
            if (record.aside.size() > kLongestSocketPath) {
                return Fail(why, record.aside + " would be longer than " +
                                     std::to_string(kLongestSocketPath) + " bytes; the logger at " +
                                     path + " is left alone");
            }
            if (IsSocket(record.aside) && ListeningType(record.aside).empty()) {
                unlink(record.aside.c_str());
            }
            if (Exists(record.aside)) {
                return Fail(
                    why, record.aside + " is in the way; the logger at " + path + " is left alone");
            }
            // A hard link: the path never goes missing (syslog-ng unlinks the old name itself
            // as it binds).
            if (link(path.c_str(), record.aside.c_str()) != 0 &&
                rename(path.c_str(), record.aside.c_str()) != 0) {
                return Fail(why, "cannot move the logger at " + path + " aside");
            }
            if (symlink(record.aside.c_str(), host_log.c_str()) != 0) {
                return Fail(why, "cannot link " + host_log + ": " + std::strerror(errno));
            }
        } else {
            // A dead socket is no one's.
            unlink(path.c_str());
        }
    } else if (Exists(path)) {
        return Fail(why, path + " is neither a socket nor a link; forwarding not started");
    }
    const std::string text = "path=" + record.path + "\nkind=" + record.kind + "\nrelay=" + *relay +
                             "\naside=" + record.aside + "\ntarget=" + record.target + "\n";
    // Root's own record in root's directory; the service's lock orders its writers.
    vornhost::ReplaceOptions options;
    options.own_mode = 0644;
    options.lock = false;
    const int written = vornhost::WriteFileText(taken_file.c_str(), text, options);
    if (written != 0) {
        return Fail(why, "cannot write " + taken_file + ": " + std::strerror(-written));
    }
    return true;
}

bool GiveBackLogSocket(const std::string &taken_file, const std::string &host_log,
                       std::string *why) {
    TakenRecord taken;
    if (!ReadTaken(taken_file, &taken)) {
        return true;
    }
    const std::string &path = taken.path;
    const std::string &aside = taken.aside;
    if (taken.kind == "socket") {
        // No forwarder runs now, so a live socket at the path is a logger's that came up
        // meanwhile: it stays, and a dead one never replaces anything.
        if (SameFile(path, aside)) {
            unlink(aside.c_str());
        } else if (!ListeningType(path).empty()) {
            if (IsSocket(aside) && ListeningType(aside).empty()) {
                unlink(aside.c_str());
            }
        } else if (IsSocket(aside) && !ListeningType(aside).empty()) {
            if (rename(aside.c_str(), path.c_str()) != 0) {
                return Fail(why, "cannot give " + path + " back: " + std::strerror(errno));
            }
        } else {
            unlink(aside.c_str());
            if (IsSocket(path)) {
                unlink(path.c_str());
            }
        }
    } else if (taken.kind == "link") {
        const std::string next = path + ".vorn-syslogclient-link";
        unlink(next.c_str());
        if (symlink(taken.target.c_str(), next.c_str()) != 0 ||
            rename(next.c_str(), path.c_str()) != 0) {
            unlink(next.c_str());
            return Fail(why, "cannot give the link at " + path + " back: " + std::strerror(errno));
        }
    } else if (IsSocket(path) && ListeningType(path).empty()) {
        // The forwarder's own socket, dead now; a logger that came up at the path meanwhile
        // stays.
        unlink(path.c_str());
    }
    unlink(taken_file.c_str());
    unlink(host_log.c_str());
    return true;
}

int BindLogSocket(const std::string &path) {
    sockaddr_un address;
    if (!Fill(path, &address)) {
        return -1;
    }
    vorn::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return -1;
    }
    // As a reader that binds the path itself would: what was kept of an old logger is reachable
    // under another name by now.
    if ((unlink(path.c_str()) != 0 && errno != ENOENT) ||
        bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        chmod(path.c_str(), 0666) != 0) {
        return -1;
    }
    return fd.release();
}

namespace {

// Writes all of DATA to the non-blocking FD before DEADLINE.
bool SendAll(int fd, const char *data, std::size_t size,
             std::chrono::steady_clock::time_point deadline) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now())
                                   .count();
        pollfd ready{fd, POLLOUT, 0};
        if (error != EAGAIN || left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int PassOnLeftovers(int fd, const std::string &host_log, int wait_ms) {
    // From here on senders are refused rather than queued where nothing reads: what the socket
    // already holds stays readable.
    shutdown(fd, SHUT_RD);
    bool stream = false;
    const vorn::UniqueFd out(ConnectToLogger(host_log, &stream));
    if (!out) {
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // A stream logger takes one message a line.
    char buffer[65536 + 1];
    int passed = 0;
    // Senders that go on writing meanwhile never keep it past the deadline.
    for (ssize_t size; std::chrono::steady_clock::now() < deadline &&
                       (size = recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT)) >= 0;) {
        std::size_t length = static_cast<std::size_t>(size);
        if (stream && (length == 0 || buffer[length - 1] != '\n')) {
            buffer[length++] = '\n';
        }
        if (!SendAll(out.get(), buffer, length, deadline)) {
            break;
        }
        ++passed;
    }
    return passed;
}

}  // namespace vorn::helper
