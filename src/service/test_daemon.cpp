#include "service/test_daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn_facts.h"

namespace {

const char kStartCommand[] = VORN_TEST_SCRIPT " start > /dev/null 2>&1";
const char kStopCommand[] = VORN_TEST_SCRIPT " stop > /dev/null 2>&1";
const char kControlSocket[] = VORN_TEST_CONTROL_SOCKET;
const char kStatsCommand[] = "syslog-ng-ctl stats --control=" VORN_TEST_CONTROL_SOCKET;
const char kStatsPrefix[] = "destination;" VORN_TEST_DESTINATION ";;a;processed;";

// In the order in which they are set and removed.
const char *const kVariables[] = {
    "SYSLOGNG_CLIENT_IP",  "SYSLOGNG_CLIENT_PORT",         "SYSLOGNG_CLIENT_TRANS_MODE",
    "SYSLOGNG_CLIENT_SSL", "SYSLOGNG_CLIENT_CA_FILE_PATH",
};

bool SetVariable(const char *name, const char *value) {
    if (setenv(name, value, 1) == 0) {
        return true;
    }
    syslog(LOG_ERR, "Fail to set environment variable (%s)", name);
    return false;
}

bool SetAllVariables(const std::string &server, int port, int transMode, int ssl,
                     const std::string &certPath) {
    char value[512];
    if (!SetVariable(kVariables[0], server.c_str())) {
        return false;
    }
    std::snprintf(value, sizeof(value), "%d", port);
    if (!SetVariable(kVariables[1], value)) {
        return false;
    }
    // Any non-zero transport means UDP, but only exactly 1 turns TLS on.
    std::snprintf(value, sizeof(value), "%s", transMode != 0 ? "udp" : "tcp");
    if (!SetVariable(kVariables[2], value)) {
        return false;
    }
    std::snprintf(value, sizeof(value), "%s", ssl == 1 ? "1" : "0");
    if (!SetVariable(kVariables[3], value)) {
        return false;
    }
    return SetVariable(kVariables[4], certPath.c_str());
}

// The count that follows the prefix, or 0 when the line does not begin with the prefix or no
// number follows it. strtol rather than a "%d" conversion, so that a count too large for an int
// is still read as large instead of being undefined.
long StatsLineCount(const char *line) {
    const std::size_t prefix_length = sizeof(kStatsPrefix) - 1;
    if (std::strncmp(line, kStatsPrefix, prefix_length) != 0) {
        return 0;
    }
    const char *digits = line + prefix_length;
    char *end = nullptr;
    const long count = std::strtol(digits, &end, 10);
    return end == digits ? 0 : count;
}

// Whether a daemon accepts on the control socket: that socket belongs to a test that runs, the
// next one's when this test's stop has already let it in. Non-blocking, since a full backlog
// would hold a blocking connect; EAGAIN says someone listens all the same.
bool ControlSocketIsLive() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kControlSocket, sizeof(kControlSocket));
    const bool live =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 ||
        errno == EAGAIN;
    close(fd);
    return live;
}

}  // namespace

int TestDaemonStart(std::string server, int port, int transMode, int ssl, std::string certPath) {
    int result = -1;
    if (SetAllVariables(server, port, transMode, ssl, certPath)) {
        const int status = std::system(kStartCommand);
        // Busy: another caller's test holds the daemon, and nothing at the control socket is ours.
        if (status >= 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == VORN_TEST_BUSY_STATUS)) {
            result = 0;
        }
    }
    // Also those never set: a variable the process had before must not outlive the start.
    for (const char *name : kVariables) {
        unsetenv(name);
    }
    return result;
}

int TestDaemonStop() {
    const int status = std::system(kStopCommand);
    if (status < 0) {
        return -1;
    }
    // The daemon leaves its control socket behind; without it the next test would take a
    // daemon that is not up yet for a ready one.
    // Only our own socket is probed: a link or another user's socket there is just removed.
    if (TestDaemonIsReady() == 0 || !ControlSocketIsLive()) {
        unlink(kControlSocket);
    }
    // As the shell tells a script ended by a signal, so that no signal reads as an exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Anyone may put things in /tmp: only a socket itself, not a link, and one of this user's own
// (the test daemon's, made by the test script as the same user) counts.
int TestDaemonIsReady() {
    struct stat info {};
    if (lstat(kControlSocket, &info) != 0) {
        return 0;
    }
    return (info.st_mode & S_IFMT) == S_IFSOCK && info.st_uid == geteuid() ? 1 : 0;
}

int TestMsgIsProcessed() {
    if (TestDaemonIsReady() == 0) {
        return 0;
    }
    FILE *stats = popen(kStatsCommand, "r");
    if (stats == nullptr) {
        return 0;
    }
    int result = 0;
    // A longer line arrives in several reads, each of which is taken as a line of its own.
    char line[256];
    while (std::fgets(line, sizeof(line), stats) != nullptr) {
        if (std::strstr(line, kStatsPrefix) == nullptr) {
            continue;
        }
        result = StatsLineCount(line) > 0 ? 1 : 0;
        break;
    }
    pclose(stats);
    return result;
}
