/*
 * Writes and reads the forwarder's status file, lines of key=value, and works out its counters and
 * queue size from what the file says. StatusFileText makes the text; ReadStatusFile loads a
 * bounded file and hands it to ParseStatusFile. The resulting ForwarderStatus feeds the rest:
 * StatsInstance names its destinations the way the statistics rows do, CountersOf adds up the rows
 * that match, and QueueDiskBytes measures the queue directory it names. No state is kept between
 * calls.
 */
#include "rules/forwarder_status_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace vorn {
namespace {

// A status file is a dozen short lines.
constexpr std::size_t kMostStatusBytes = 65536;

// Accepts digits only, so a sign or a blank is refused. At most 18 digits always fit a long long,
// whose largest value has 19, so strtoll cannot overflow. NUMBER is left alone on failure.
bool ToNumber(const std::string &text, long long *number) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *number = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// A line break inside a value would start a new line that reads as a key of its own: "x\npid=1" is
// written as "x pid=1".
std::string OneLine(std::string text) {
    for (char &c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

// Empty parts are kept, so fields hold their positions: "a;;b" gives three parts, and an empty
// text gives one empty part.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// SUFFIX is empty for the first destination and "2" for the second. An unknown port is written as
// 0 and an unknown TLS flag as "0", so they do not read back as unknown.
std::string DestinationText(const StatusDestination &destination, const std::string &suffix) {
    return "server" + suffix + "=" + OneLine(destination.server) + "\nport" + suffix + "=" +
           std::to_string(destination.port < 0 ? 0 : destination.port) + "\ntransport" + suffix +
           "=" + OneLine(destination.transport) + "\ntls" + suffix + "=" +
           (destination.tls == 1 ? "1" : "0") + "\n";
}

// One key of a destination's four; false when KEY is none of them.
bool TakeDestinationKey(const std::string &key, const std::string &value,
                        StatusDestination *destination) {
    long long number = 0;
    if (key == "server") {
        destination->server = value;
    } else if (key == "port") {
        // A value out of range leaves the field as it was, yet the key still counts as known.
        if (ToNumber(value, &number) && number <= 65535) {
            destination->port = static_cast<long>(number);
        }
    } else if (key == "transport") {
        if (value == "udp" || value == "tcp") {
            destination->transport = value;
        }
    } else if (key == "tls") {
        if (value == "0" || value == "1") {
            destination->tls = value == "1" ? 1 : 0;
        }
    } else {
        return false;
    }
    return true;
}

// Adds rather than sets, because several rows may belong to one destination. Rows of other types
// are ignored.
void Add(const std::string &type, long long number, DestinationCounters *counters) {
    if (type == "processed") {
        counters->processed += number;
    } else if (type == "dropped") {
        counters->dropped += number;
    } else if (type == "queued") {
        counters->queued += number;
    }
}

}  // namespace

// A state other than running, kNone included, is written as stopped. Negative numbers become 0,
// since ToNumber takes no sign.
std::string StatusFileText(const ForwarderStatus &status) {
    const bool running = status.state == ForwarderStatus::State::kRunning;
    std::string text = std::string("state=") + (running ? "running" : "stopped") + "\n";
    text += "pid=" + std::to_string(status.pid < 0 ? 0 : status.pid) + "\n";
    text += "start_time=" + std::to_string(status.start_time < 0 ? 0 : status.start_time) + "\n";
    text += DestinationText(status.first, "");
    text += "changed=" + std::to_string(status.changed < 0 ? 0 : status.changed) + "\n";
    text += "last_error=" + OneLine(status.last_error) + "\n";
    // Left out when empty; the parser then keeps the field's default.
    if (!status.queue_dir.empty()) {
        text += "queue_dir=" + OneLine(status.queue_dir) + "\n";
    }
    if (!status.settings_digest.empty()) {
        text += "settings_digest=" + OneLine(status.settings_digest) + "\n";
    }
    if (!status.log_socket.empty()) {
        text += "log_socket=" + OneLine(status.log_socket) + "\n";
    }
    // "unknown" is not a number, so it reads back as -1 and stays apart from a true 0.
    text +=
        "resent=" + (status.resent < 0 ? std::string("unknown") : std::to_string(status.resent)) +
        "\n";
    // Written only when there is one.
    if (!status.second.server.empty()) {
        text += DestinationText(status.second, "2");
    }
    return text;
}

// Fills a fresh status, so a key the text lacks gets its default and not the caller's old value.
// Unknown keys are passed over.
StatusFileRead ParseStatusFile(const std::string &text, ForwarderStatus *status) {
    ForwarderStatus read;
    for (const std::string &line : Split(text, '\n')) {
        // The first '=' ends the key and later ones belong to the value: "last_error=a=b" gives
        // "a=b".
        const std::size_t equals = line.find('=');
        // This also drops the empty part after the last line break.
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        long long number = 0;
        if (key == "state") {
            read.state = value == "running"   ? ForwarderStatus::State::kRunning
                         : value == "stopped" ? ForwarderStatus::State::kStopped
                                              : ForwarderStatus::State::kNone;
        } else if (key == "pid") {
            read.pid = ToNumber(value, &number) ? number : -1;
        } else if (key == "start_time") {
            read.start_time = ToNumber(value, &number) ? number : -1;
        } else if (key == "changed") {
            read.changed = ToNumber(value, &number) ? number : -1;
        } else if (key == "last_error") {
            read.last_error = value;
        } else if (key == "queue_dir") {
            read.queue_dir = value;
        } else if (key == "settings_digest") {
            read.settings_digest = value;
        } else if (key == "log_socket") {
            read.log_socket = value;
        } else if (key == "resent") {
            // The key without its last character picks the field: "port2" sets the port of the
            // second destination. This test comes after the keys of the whole file, none of which
            // ends in 2.
            read.resent = ToNumber(value, &number) ? number : -1;
        } else if (!key.empty() && key.back() == '2') {
            TakeDestinationKey(key.substr(0, key.size() - 1), value, &read.second);
        } else {
            TakeDestinationKey(key, value, &read.first);
        }
    }
    *status = read;
    // STATUS has been replaced even when no known state was found.
    return read.state == ForwarderStatus::State::kNone ? StatusFileRead::kNoState
                                                       : StatusFileRead::kRead;
}

// STATUS is written only once the whole file has been read; on kMissing and kUnreadable it keeps
// what it held.
StatusFileRead ReadStatusFile(const std::string &path, ForwarderStatus *status) {
    const UniqueFd fd(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // Only ENOENT means that there is no file. A refused permission or a link at the end of
        // the path counts as unreadable.
        return errno == ENOENT ? StatusFileRead::kMissing : StatusFileRead::kUnreadable;
    }
    struct stat info {};
    bool ok = fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    std::string text;
    char buffer[4096];
    while (ok) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // Zero bytes is the end of the file and a success; a negative count is a read error.
            ok = got == 0;
            break;
        }
        // Tested before appending, so a file that grows while it is read stays bounded as well.
        // Exactly 65536 bytes still pass.
        if (text.size() + static_cast<std::size_t>(got) > kMostStatusBytes) {
            ok = false;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!ok) {
        return StatusFileRead::kUnreadable;
    }
    return ParseStatusFile(text, status);
}

// TLS replaces the transport in the name: server "host", port 6514 and tls 1 give "tls,host:6514".
std::string StatsInstance(const StatusDestination &destination) {
    // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
    // one before the port.
    const bool literal6 = destination.server.find(':') != std::string::npos;
    return (destination.tls == 1 ? "tls" : destination.transport) + "," +
           (literal6 ? "[" + destination.server + "]" : destination.server) + ":" +
           std::to_string(destination.port);
}

ForwarderCounters CountersOf(const std::string &stats, const ForwarderStatus &status) {
    const std::string first = StatsInstance(status.first);
    // An empty name means no second destination, and the loop below then matches no row to it.
    const std::string second =
        status.second.server.empty() ? std::string() : StatsInstance(status.second);
    ForwarderCounters counters;
    for (const std::string &line : Split(stats, '\n')) {
        // KIND;NAME#N;INSTANCE;STATE;TYPE;NUMBER. "o" marks a row an older configuration left,
        // though syslog-ng marks such rows only sometimes.
        const std::vector<std::string> fields = Split(line, ';');
        long long number = 0;
        // Skips rows of another shape, rows not in state "a", and numbers that are negative or not
        // decimal.
        if (fields.size() != 6 || fields[3] != "a" || !ToNumber(fields[5], &number)) {
            continue;
        }
        const std::string &kind = fields[0];
        const std::string &name = fields[1];
        const std::string &instance = fields[2];
        // network() for the BSD format, syslog() for RFC 5424.
        const bool forward = kind == "dst.network" || kind == "dst.syslog";
        // The '#' ends the name, so "d_vorn_forward2#0" does not count for the first destination.
        // Comparing the instance leaves out rows for another server, port or transport.
        if (forward && name.rfind("d_vorn_forward#", 0) == 0 && instance == first) {
            Add(fields[4], number, &counters.first);
        } else if (forward && !second.empty() && name.rfind("d_vorn_forward2#", 0) == 0 &&
                   instance == second) {
            Add(fields[4], number, &counters.second);
        } else if (kind.rfind("dst.unix-", 0) == 0 && name.rfind("d_vorn_host#", 0) == 0) {
            // The relay never changes while one syslog-ng runs: a reload keeps the old logger.
            counters.relay = true;
            // Any active row with a valid number shows that the relay exists, but only its dropped
            // messages are added up.
            if (fields[4] == "dropped") {
                counters.relay_dropped += number;
            }
        }
    }
    return counters;
}

// Returns the summed lengths of the queue files in bytes, 0 when the directory holds none, and -1
// when the directory is not known or cannot be opened.
long long QueueDiskBytes(const ForwarderStatus &status, const std::string &queue_file) {
    std::string line = status.queue_dir;
    // Without a directory in the status, the first line of the queue file names it.
    if (line.empty()) {
        const UniqueFd fd(open(queue_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) {
            return -1;
        }
        char buffer[4096];
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got <= 0) {
            return -1;
        }
        line.assign(buffer, static_cast<std::size_t>(got));
        line = line.substr(0, line.find('\n'));
    }
    // A relative path would depend on the working directory of whoever asks.
    if (line.empty() || line[0] != '/') {
        return -1;
    }
    DIR *dir = opendir(line.c_str());
    if (dir == nullptr) {
        return -1;
    }
    long long total = 0;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The name needs something before the ending: "a.rqf" counts, ".rqf" alone does not.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".rqf") != 0) {
            continue;
        }
        struct stat info {};
        // Looks the name up in the open directory and does not follow links. A file that is gone
        // by now fails here and adds nothing.
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            total += info.st_size;
        }
    }
    // The returns above all come before the directory is open, so this one close is enough.
    closedir(dir);
    return total;
}

}  // namespace vorn
