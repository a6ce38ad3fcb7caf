/*
 * Formats failure reasons and sends them to the log socket, stderr and the report descriptor. The
 * builder functions fill a Reason, whose log wording may differ from its text. Report reads both
 * destinations from the environment once, when constructed; its stage and verdict methods then go
 * through Line, which does nothing without a descriptor. Failed writes and sends are not reported
 * to the caller.
 */
#include "connection_test/reason_report.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "rules/connection_test_report.h"
#include "unique_fd.h"

namespace vorn::connection_test {
namespace {

const char kTag[] = "vorn-testscript";
const char kSystemLog[] = "/dev/log";

// A missing or stuck listener must not fail or hold the test: the datagram goes out without
// waiting, or not at all.
void SendToLog(const std::string &path, const std::string &record) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Datagram comes first; only EPROTOTYPE, which connect gives for a socket of another type,
    // leads to a second round with a stream.
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            return;
        }
        const bool connected =
            connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
        const int why = errno;
        if (connected) {
            // A stream keeps no message boundaries, so the line break marks the end of the record
            // there.
            const std::string data = type == SOCK_STREAM ? record + '\n' : record;
            (void)!send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (connected || why != EPROTOTYPE) {
            return;
        }
    }
}

}  // namespace

// For name "PORT" and text "not a number", log becomes "PORT refused: not a number" while text
// stays without the variable.
Reason Refused(const char *name, const char *key, const std::string &text) {
    return {key, std::string(name) + " refused: " + text, text};
}

Reason Named(const char *names, const char *key, const std::string &text) {
    return {key, std::string(names) + ": " + text, text};
}

Reason NotDelivered(const std::string &text, const char *key) {
    return {key, "not delivered: " + text, "not delivered: " + text};
}

Reason Plain(const std::string &text) {
    return {"-", text, text};
}

Report::Report() {
    const char *fd = std::getenv(VORN_TEST_REPORT_FD_VARIABLE);
    // The digit test stops the blanks and signs that strtol would accept, and F_GETFD proves the
    // number is an open descriptor. For "3x" end stops at the x and fd_ stays -1.
    if (fd != nullptr && *fd >= '0' && *fd <= '9') {
        char *end = nullptr;
        const long number = std::strtol(fd, &end, 10);
        if (*end == '\0' && number >= 0 && number <= INT_MAX &&
            fcntl(static_cast<int>(number), F_GETFD) >= 0) {
            fd_ = static_cast<int>(number);
        }
    }
    const char *socket = std::getenv("VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET");
    log_socket_ = socket != nullptr && *socket != '\0' ? socket : kSystemLog;
}

void Report::Line(const std::string &line) const {
    if (fd_ >= 0) {
        // One write, so that a reader never sees half a line.
        (void)!write(fd_, line.data(), line.size());
    }
}

void Report::Stage(report::Stage stage) const {
    Line(report::StageLine(stage));
}

void Report::Done(report::Stage stage) const {
    Line(report::DoneLine(stage));
}

void Report::Log(const Reason &reason, bool last) const {
    // A reason never carries a value, but a line break in one would make a second log line.
    const std::string text = report::OneLine(reason.log);
    const std::string shown = std::string(kTag) + ": " + text + "\n";
    (void)!write(STDERR_FILENO, shown.data(), shown.size());
    // The format of logger(1) on a local socket, in the C locale whatever the caller's.
    char stamp[32] = "";
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    }
    // Priority 11 is facility user, 1, times 8 plus severity err, 3. The stamp stays empty if the
    // local time cannot be had.
    SendToLog(log_socket_, "<11>" + std::string(stamp) + " " + kTag + ": " + text);
    if (last) {
        Line(report::FailLine(reason.key == "-" ? "" : reason.key, reason.text));
    }
}

// Log with last set writes the same fail line, so using both for one reason would report it twice.
void Report::Tell(const Reason &reason) const {
    Line(report::FailLine(reason.key == "-" ? "" : reason.key, reason.text));
}

void Report::Pass(bool delivered) const {
    Line(report::PassLine(delivered));
}

}  // namespace vorn::connection_test
