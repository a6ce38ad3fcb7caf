#include "service/test_daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "process/child_process.h"
#include "process/script_environment.h"
#include "rules/connection_test_report.h"
#include "unique_fd.h"
#include "vorn_facts.h"

namespace {

const char kTestScript[] = VORN_TEST_SCRIPT;
const char kControlSocket[] = VORN_TEST_CONTROL_SOCKET;
const char kStatsPrefix[] = "destination;" VORN_TEST_DESTINATION ";;a;processed;";
// The statistics are read as through a line buffer of this size: a longer line comes in pieces,
// each taken as a line of its own.
constexpr std::size_t kLineBuffer = 256;
// Far more than the test daemon's few statistics lines.
constexpr std::size_t kStatsMaxBytes = 1 << 20;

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
    const vorn::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, kControlSocket, sizeof(kControlSocket));
    return connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 ||
           errno == EAGAIN;
}

std::vector<std::string> CallersVariables() {
    std::vector<std::string> passed;
    AddCallersScriptVariables(&passed);
    return passed;
}

}  // namespace

vorn::ChildResult RunTestDaemonStart(const std::string &server, int port, int transMode, int ssl,
                                     const std::string &certPath, int lock_fd) {
    try {
        TestScriptSettings settings;
        settings.server = server;
        settings.port = std::to_string(port);
        // Any non-zero transport means UDP, but only exactly 1 turns TLS on.
        settings.transport = transMode != 0 ? "udp" : "tcp";
        settings.ssl = ssl == 1 ? "1" : "0";
        settings.ca_path = certPath;
        const vorn::ChildSpec spec =
            TestScriptSpec("start", &settings, lock_fd, -1, CallersVariables());
        const SigchldHeldBack held;
        return vorn::RunChild(spec, kStartTimeoutMs);
    } catch (...) {
        return vorn::ChildResult();
    }
}

// As the shell would have told a program it could not run.
int ShellStatus(const vorn::ChildResult &result) {
    switch (result.kind) {
        case vorn::ChildResult::kExited:
            return result.status;
        case vorn::ChildResult::kSpawnFailed:
            return result.errno_value == ENOENT ? 127 : 126;
        case vorn::ChildResult::kTimedOut:
        case vorn::ChildResult::kLost:
            break;
    }
    return -1;
}

vorn::ChildSpec TestScriptSpec(const char *verb, const TestScriptSettings *settings, int lock_fd,
                               int report_fd, const std::vector<std::string> &passed) {
    vorn::ChildSpec spec;
    spec.argv = {kTestScript, verb};
    if (settings != nullptr) {
        spec.environment = {"SYSLOGNG_CLIENT_IP=" + settings->server,
                            "SYSLOGNG_CLIENT_PORT=" + settings->port,
                            "SYSLOGNG_CLIENT_TRANS_MODE=" + settings->transport,
                            "SYSLOGNG_CLIENT_SSL=" + settings->ssl,
                            "SYSLOGNG_CLIENT_CA_FILE_PATH=" + settings->ca_path};
        // Only when given: a test without them runs as it always did.
        const std::pair<const std::string *, const char *> extension[] = {
            {&settings->cert_path, "SYSLOGNG_CLIENT_CERT_FILE_PATH="},
            {&settings->key_path, "SYSLOGNG_CLIENT_KEY_FILE_PATH="},
            {&settings->format, "SYSLOGNG_CLIENT_FORMAT="}};
        for (const auto &item : extension) {
            if (!item.first->empty()) {
                spec.environment.push_back(item.second + *item.first);
            }
        }
    }
    // fd 3 and 4 are the first ones ChildSpec::keep fills.
    if (lock_fd >= 0) {
        spec.keep.push_back(lock_fd);
        spec.environment.push_back(VORN_TEST_LOCK_FD_VARIABLE "=3");
    }
    if (report_fd >= 0 && lock_fd >= 0) {
        spec.keep.push_back(report_fd);
        spec.environment.push_back(VORN_TEST_REPORT_FD_VARIABLE "=4");
    }
    spec.environment.insert(spec.environment.end(), passed.begin(), passed.end());
    return spec;
}

int TestDaemonStart(std::string server, int port, int transMode, int ssl, std::string certPath,
                    int lock_fd) {
    // Only a start that says it started counts: a refusal, a busy answer or a script that could
    // not run leaves nothing at the control socket that belongs to this test.
    return ShellStatus(RunTestDaemonStart(server, port, transMode, ssl, certPath, lock_fd)) == 0
               ? 0
               : -1;
}

vorn::ChildResult RunTestDaemonStop(int lock_fd) {
    vorn::ChildResult result;
    try {
        const SigchldHeldBack held;
        result = vorn::RunChild(TestScriptSpec("stop", nullptr, lock_fd, -1, CallersVariables()),
                                kStopTimeoutMs);
    } catch (...) {
        return vorn::ChildResult();
    }
    if (ShellStatus(result) < 0) {
        return result;
    }
    // The daemon leaves its control socket behind; without it the next test would take a
    // daemon that is not up yet for a ready one.
    // Only our own socket is probed: a link or another user's socket there is just removed.
    if (TestDaemonIsReady() == 0 || !ControlSocketIsLive()) {
        unlink(kControlSocket);
    }
    return result;
}

int TestDaemonStop(int lock_fd) {
    return ShellStatus(RunTestDaemonStop(lock_fd));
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
    std::string output;
    try {
        vorn::ChildSpec spec;
        spec.argv = {"syslog-ng-ctl", "stats", std::string("--control=") + kControlSocket};
        const SigchldHeldBack held;
        const vorn::ChildResult ran =
            vorn::RunChildCapture(spec, kStatsTimeoutMs, kStatsMaxBytes, &output);
        // Counters of a command that hung are not known, so nothing counts as processed.
        if (ran.kind == vorn::ChildResult::kTimedOut ||
            ran.kind == vorn::ChildResult::kSpawnFailed) {
            return 0;
        }
    } catch (...) {
        return 0;
    }
    std::size_t start = 0;
    char line[kLineBuffer];
    while (start < output.size()) {
        std::size_t length = output.find('\n', start);
        length = length == std::string::npos ? output.size() - start : length - start + 1;
        if (length > kLineBuffer - 1) {
            length = kLineBuffer - 1;
        }
        std::memcpy(line, output.data() + start, length);
        line[length] = '\0';
        start += length;
        // A NUL in the output ends that piece, as it would a C string.
        if (std::strstr(line, kStatsPrefix) != nullptr) {
            return StatsLineCount(line) > 0 ? 1 : 0;
        }
    }
    return 0;
}
