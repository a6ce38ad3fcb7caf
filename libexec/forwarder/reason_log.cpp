#include "reason_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unique_fd.h"

namespace vorn::helper {
namespace {

constexpr const char kLogSocketVariable[] = "VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET";
constexpr int kUserErr = 8 + 3;

// "Dec 26 02:43:16", in English whatever the locale.
std::string Timestamp() {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return "Jan  1 00:00:00";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

void SendTo(const std::string &path, const std::string &datagram) {
    bool stream = false;
    const UniqueFd fd(ConnectToLogger(path, &stream));
    if (fd) {
        send(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

}  // namespace

int ConnectToLogger(const std::string &path, bool *stream) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            return -1;
        }
        if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            *stream = type == SOCK_STREAM;
            return fd.release();
        }
        const bool wrong_type = errno == EPROTOTYPE;
        fd.reset();
        if (!wrong_type) {
            return -1;
        }
    }
    return -1;
}

std::string Shown(const std::string &text) {
    std::string shown = text;
    for (char &c : shown) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!plain) {
            c = '?';
        }
    }
    return shown;
}

void LogReason(const char *tag, const std::string &key, const std::string &text) {
    const char *socket_path = std::getenv(kLogSocketVariable);
    LogReasonTo(socket_path != nullptr && *socket_path != '\0' ? socket_path : "/dev/log", tag, key,
                text);
}

void LogReasonTo(const std::string &socket_path, const char *tag, const std::string &key,
                 const std::string &text) {
    std::string line = key.empty() ? text : key + ": " + text;
    for (char &c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    const std::string datagram = "<" + std::to_string(kUserErr) + ">" + Timestamp() + " " + tag +
                                 "[" + std::to_string(getpid()) + "]: " + line;
    SendTo(socket_path, datagram);
}

}  // namespace vorn::helper
