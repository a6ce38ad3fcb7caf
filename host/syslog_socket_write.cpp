// The log record writer: one record as one line of the form that a unix-stream syslog source
// reads, "<PRI>TIMESTAMP TAG: MESSAGE\n".
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>
#include <string>

#include "vornhost.h"

namespace {

const int kMaxFacility = 23;
const int kMaxSeverity = 7;

// A CR or LF would end the line early and turn the rest into a second message.
void AppendOneLine(std::string *out, const char *text) {
    for (const char *c = text; *c != '\0'; ++c) {
        out->push_back(*c == '\r' || *c == '\n' ? ' ' : *c);
    }
}

// The host field is left out on purpose: the receiving source takes a word between the time
// stamp and the tag for the program name, so a host there would be misread.
void Compose(const SyslogSocketRecord &record, std::string *line) {
    char priority[8];
    std::snprintf(priority, sizeof(priority), "<%d>", record.facility * 8 + record.severity);
    *line = priority;
    if (record.timestamp[0] != '\0') {
        AppendOneLine(line, record.timestamp);
        line->push_back(' ');
    }
    AppendOneLine(line, record.tag);
    line->append(": ");
    AppendOneLine(line, record.message);
    line->push_back('\n');
}

bool SendAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL: a peer that went away must not end the host process with SIGPIPE.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int VORNSyslogSocketWrite(
    int fd, SyslogSocketRecord *record) {
    if (fd < 0 || record == nullptr || record->timestamp == nullptr || record->tag == nullptr ||
        record->message == nullptr) {
        return -1;
    }
    if (record->facility < 0 || record->facility > kMaxFacility || record->severity < 0 ||
        record->severity > kMaxSeverity) {
        return -1;
    }
    try {
        std::string line;
        Compose(*record, &line);
        return SendAll(fd, line.data(), line.size()) ? 0 : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
