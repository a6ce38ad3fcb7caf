/*
 * Reads a file of NAME=VALUE lines into a ForwarderDefaults without running it through a shell.
 * BuiltInDefaults gives starting values, DefaultsFilePath the path, and ReadDefaultsFile lays the
 * file's values over what it is passed. It works on a copy and hands that back only after its
 * checks have passed, so a failure leaves the caller's values as they were. ReadSmallFile loads
 * the text whole, and its errno decides the wording of the error.
 */
#include "rules/defaults_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rules/value_rules.h"
#include "unique_fd.h"
#include "vorn_facts.h"

namespace vorn {
namespace {

// Far beyond any defaults file; a bigger one is refused before it is read.
constexpr std::size_t kMostBytes = 1 << 20;
// sizeof counts the terminating NUL, hence the sizeof kPrefix - 1 where keys are compared.
constexpr const char kPrefix[] = "VORN_SYSLOGCLIENT_";

bool Fail(std::string *why, const std::string &text) {
    *why = text;
    return false;
}

bool IsKeyChar(char c) {
    return (c >= 'A' && c <= 'Z') || c == '_';
}

// The whole file, or false with errno set (EFBIG when too large).
bool ReadSmallFile(const std::string &path, std::string *text) {
    // O_NONBLOCK: a FIFO at the path must not hold the reader.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return false;
    }
    struct stat info {};
    // Checked on the open descriptor, so it describes the very file that is read, even if the path
    // is replaced meanwhile.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    text->clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The close keeps errno.
            return false;
        }
        if (got == 0) {
            break;
        }
        text->append(buffer, static_cast<std::size_t>(got));
        if (text->size() > kMostBytes) {
            errno = EFBIG;
            return false;
        }
    }
    return true;
}

// Fifteen digits reach at most 999,999,999,999,999, which fits the type, so strtoull cannot
// overflow. The leading-zero test also refuses "0". *bytes is written even when the value is then
// found too small, so a caller must pass something it can discard.
bool IsBytes(const std::string &value, unsigned long long *bytes) {
    if (value.empty() || value.size() > 15 || value[0] == '0' ||
        value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *bytes = std::strtoull(value.c_str(), nullptr, 10);
    return *bytes >= kSmallestDiskBuffer;
}

}  // namespace

ForwarderDefaults BuiltInDefaults() {
    ForwarderDefaults defaults;
    defaults.settings_file = VORN_SETTINGS_FILE;
    defaults.log_socket = "/dev/log";
    defaults.queue_dir = "/var/lib/vorn-syslogclient";
    return defaults;
}

std::string DefaultsFilePath() {
    const char *named = std::getenv(kDefaultsVariable);
    return named != nullptr && *named != '\0' ? named : VORN_DEFAULTS_FILE;
}

bool ReadDefaultsFile(const std::string &path, ForwarderDefaults *defaults, std::string *why) {
    struct stat info {};
    // stat follows links, so a link to nothing counts as a missing file too. Other stat errors
    // fall through to the access check.
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        return true;
    }
    std::string text;
    if (access(path.c_str(), R_OK) != 0 || !ReadSmallFile(path, &text)) {
        return Fail(why,
                    "defaults file " + path +
                        (errno == EFBIG ? " is larger than 1 MiB" : " is not a readable file"));
    }
    ForwarderDefaults read = *defaults;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A last line without LF is still read; start then passes the size and ends the loop.
            end = text.size();
        }
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        if (key.size() <= sizeof kPrefix - 1 || key.compare(0, sizeof kPrefix - 1, kPrefix) != 0) {
            continue;
        }
        bool plain = true;
        for (const char c : key) {
            plain = plain && IsKeyChar(c);
        }
        // A key with a blank before the equals sign, as in "VORN_SYSLOGCLIENT_QUEUE_DIR =/x",
        // fails here, and the line is skipped without an error.
        if (!plain) {
            continue;
        }
        std::string value(line.substr(equals + 1));
        // The length test keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        const std::string name(key);
        const std::string at = "defaults file " + path + ": " + name;
        if (name == "VORN_SYSLOGCLIENT_SETTINGS" || name == "VORN_SYSLOGCLIENT_LOG_SOCKET" ||
            name == "VORN_SYSLOGCLIENT_QUEUE_DIR") {
            if (!IsSafePath(value)) {
                return Fail(why, at + " is not an absolute path of letters, digits and . _ - + /");
            }
            (name == "VORN_SYSLOGCLIENT_SETTINGS"     ? read.settings_file
             : name == "VORN_SYSLOGCLIENT_LOG_SOCKET" ? read.log_socket
                                                      : read.queue_dir) = value;
        } else if (name == "VORN_SYSLOGCLIENT_DISK_BUFFER_SIZE") {
            if (!IsBytes(value, &read.disk_buffer_size)) {
                return Fail(why, at + " is not a number of bytes of at least " +
                                     std::to_string(kSmallestDiskBuffer));
            }
        }
    }
    // Checked after the loop, so it covers the value in force at the end, even one the caller
    // passed in; an overlong path that a later line replaces is not refused.
    if (read.log_socket.size() > kLongestSocketPath) {
        return Fail(why, "defaults file " + path +
                             ": VORN_SYSLOGCLIENT_LOG_SOCKET is longer than " +
                             std::to_string(kLongestSocketPath) + " bytes");
    }
    *defaults = read;
    return true;
}

}  // namespace vorn
