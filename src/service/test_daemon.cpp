#include "service/test_daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "process/child_process.h"
#include "rules/connection_test_lock.h"
#include "service/script_environment.h"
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

// Runs a script that may be handed the test lock: no other thread forks while its copy of the
// lock is made (a forked host child would keep it).
vorn::ChildResult RunScript(const vorn::ChildSpec &spec, int timeout_ms) {
    pid_t pid = -1;
    {
        const vorn::ForkGuard no_forks;
        pid = vorn::SpawnChild(spec);
    }
    if (pid < 0) {
        vorn::ChildResult result;
        result.kind = vorn::ChildResult::kSpawnFailed;
        result.errno_value = static_cast<int>(-pid);
        return result;
    }
    return vorn::WaitChild(pid, timeout_ms, spec.own_group);
}

// The script with one verb and its own environment; the caller's lock, when it holds one, is
// the script's descriptor 3 (fd 3 is the first one ChildSpec::keep fills).
vorn::ChildSpec ScriptSpec(const char *verb, int lock_fd) {
    vorn::ChildSpec spec;
    spec.argv = {kTestScript, verb};
    AddCallersScriptVariables(&spec.environment);
    if (lock_fd >= 0) {
        spec.keep.push_back(lock_fd);
        spec.environment.push_back(VORN_TEST_LOCK_FD_VARIABLE "=3");
    }
    return spec;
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

int StartScript(const std::string &server, int port, int transMode, int ssl,
                const std::string &certPath, int lock_fd) {
    vorn::ChildSpec spec = ScriptSpec("start", lock_fd);
    char value[512];
    spec.environment.push_back("SYSLOGNG_CLIENT_IP=" + server);
    std::snprintf(value, sizeof(value), "%d", port);
    spec.environment.push_back(std::string("SYSLOGNG_CLIENT_PORT=") + value);
    // Any non-zero transport means UDP, but only exactly 1 turns TLS on.
    spec.environment.push_back(std::string("SYSLOGNG_CLIENT_TRANS_MODE=") +
                               (transMode != 0 ? "udp" : "tcp"));
    spec.environment.push_back(std::string("SYSLOGNG_CLIENT_SSL=") + (ssl == 1 ? "1" : "0"));
    spec.environment.push_back("SYSLOGNG_CLIENT_CA_FILE_PATH=" + certPath);
    const SigchldHeldBack held;
    return ShellStatus(RunScript(spec, kStartTimeoutMs));
}

}  // namespace

int TestDaemonStart(std::string server, int port, int transMode, int ssl, std::string certPath,
                    int lock_fd) {
    try {
        // Only a start that says it started counts: a refusal, a busy answer or a script that
        // could not run leaves nothing at the control socket that belongs to this test.
        return StartScript(server, port, transMode, ssl, certPath, lock_fd) == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int TestDaemonStop(int lock_fd) {
    int status = -1;
    try {
        const SigchldHeldBack held;
        status = ShellStatus(RunScript(ScriptSpec("stop", lock_fd), kStopTimeoutMs));
    } catch (...) {
        status = -1;
    }
    if (status < 0) {
        return -1;
    }
    // The daemon leaves its control socket behind; without it the next test would take a
    // daemon that is not up yet for a ready one.
    // Only our own socket is probed: a link or another user's socket there is just removed.
    if (TestDaemonIsReady() == 0 || !ControlSocketIsLive()) {
        unlink(kControlSocket);
    }
    return status;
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
