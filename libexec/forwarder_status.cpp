/*
 * Keeps the forwarder's state in a small text file of key=value lines and turns it into the answer
 * of the status verb. Changes go through a whole-record cycle: read the old record, alter some
 * fields, then write a temporary file and rename it over the old one. The status answer starts
 * from that record, checks that the recorded process still lives, and then asks syslog-ng over its
 * control socket for the message counters. The file on disk is the state shared between runs, so
 * the writer and the reader must agree on every key.
 */
#include "forwarder_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vorn_facts.h"

namespace vorn::helper {
namespace {

constexpr const char kStatusFile[] = VORN_FORWARD_STATUS_FILE;
// A status file, or a stats answer, far beyond any real one is not read further.
constexpr std::size_t kMostStatusBytes = 16384;
// The two limits end differently: a status file past its limit is parsed as far as it was read,
// while a stats answer that reaches this one (4 MiB) without its end mark is thrown away.
constexpr std::size_t kMostStatsBytes = 4 << 20;
// Covers the whole wait for the answer, not each read.
constexpr int kStatsTimeoutMs = 3000;

// Takes plain digits only, so a sign, a space or an empty text is refused and *value keeps what it
// had. Up to 19 digits pass, as many as the largest long long has; strtoll clamps a 19-digit
// number above that to the maximum instead of wrapping.
bool ParseNumber(const std::string &text, long long *value) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// Keeps a value from starting a line of its own in the status file: "bad\nstate=stopped" becomes
// "bad state=stopped", which the reader takes as one value.
std::string OneLine(std::string text) {
    for (char &c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

// A final newline adds no empty last line: "a\nb\n" gives "a" and "b", and so does "a\nb". Empty
// lines in the middle are kept.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Empty fields count, so positions stay fixed: "a;;b" gives three fields and "a;" gives two. An
// empty line gives one empty field.
std::vector<std::string> SplitFields(const std::string &line, char separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(separator, start);
        fields.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            return fields;
        }
        start = end + 1;
    }
}

// Zero or negative once the deadline has passed. The cast drops fractions, so less than one
// millisecond left is also 0, which the caller treats as expired.
long long RemainingMs(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}

// Bytes of the queue's disk-buffer files.
long long DiskBytes(const std::string &queue_dir) {
    // Adds up file lengths, not allocated blocks. Links are not followed and only regular files
    // count; a directory that cannot be opened gives 0.
    long long total = 0;
    DIR *dir = opendir(queue_dir.c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".rqf") != 0) {
            continue;
        }
        struct stat info {};
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            total += info.st_size;
        }
    }
    closedir(dir);
    return total;
}

// The first line without its newline, at most 4095 bytes of it; a file that is missing or empty
// gives an empty string.
std::string ReadLineOf(const std::string &path) {
    FILE *in = std::fopen(path.c_str(), "re");
    if (in == nullptr) {
        return "";
    }
    char line[4096] = {};
    const bool got = std::fgets(line, sizeof line, in) != nullptr;
    std::fclose(in);
    std::string text = got ? line : "";
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

}  // namespace

// Carries over what the configuration header says about both servers. The fields changed and
// last_error are not set here and stay at the record's defaults.
StatusRecord RunningRecord(const DaemonIdentity &daemon, const ConfigHeader &header) {
    StatusRecord record;
    record.running = true;
    record.daemon = daemon;
    record.server = header.server;
    record.port = header.port;
    record.transport = header.transport;
    record.tls = header.tls;
    record.server2 = header.server2;
    record.port2 = header.port2;
    record.transport2 = header.transport2;
    record.tls2 = header.tls2;
    return record;
}

bool WriteStatusFile(const StatusRecord &record) {
    std::string text;
    text += std::string("state=") + (record.running ? "running" : "stopped") + "\n";
    text += "pid=" + std::to_string(record.daemon.pid) + "\n";
    text += "start_time=" + std::to_string(record.daemon.start_time) + "\n";
    text += "server=" + OneLine(record.server) + "\n";
    text += "port=" + std::to_string(record.port) + "\n";
    text += "transport=" + OneLine(record.transport) + "\n";
    text += std::string("tls=") + (record.tls ? "1" : "0") + "\n";
    // A record with changed at 0 is stamped with the present time, which is how MarkStopped and
    // NoteError ask for a new stamp.
    text +=
        "changed=" + std::to_string(record.changed != 0 ? record.changed : time(nullptr)) + "\n";
    text += "last_error=" + OneLine(record.last_error) + "\n";
    // The second server's keys are written only when there is one, so their absence means a single
    // server.
    if (!record.server2.empty()) {
        text += "server2=" + OneLine(record.server2) + "\n";
        text += "port2=" + std::to_string(record.port2) + "\n";
        text += "transport2=" + OneLine(record.transport2) + "\n";
        text += std::string("tls2=") + (record.tls2 ? "1" : "0") + "\n";
    }
    // The temporary file lies beside the real one, because rename replaces a file in one step only
    // within a file system. A reader thus finds the old record or the new one, not half of one.
    std::string temp = std::string(kStatusFile) + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp creates the file with mode 0600; callers other than root must be able to read the
    // status, and fchmod is not subject to the umask.
    const bool written = fchmod(fd, 0644) == 0 &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !written || rename(temp.c_str(), kStatusFile) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// *record is filled only on kRead and is untouched otherwise; MarkStopped and NoteError build on
// that when there is no usable file.
StatusRead ReadStatusFile(StatusRecord *record) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
    const int fd = open(kStatusFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing file is told apart from other failures because ShowStatus answers "not
        // running" for the one and "unknown" for the other.
        return errno == ENOENT ? StatusRead::kMissing : StatusRead::kUnreadable;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            close(fd);
            return StatusRead::kUnreadable;
        }
        if (got == 0 || text.size() > kMostStatusBytes) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    StatusRecord read;
    bool has_state = false;
    for (const std::string &line : SplitLines(text)) {
        // Splits at the first equals sign, so a value may hold more of them: "last_error=a=b"
        // yields "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        long long number = 0;
        if (key == "state") {
            // Any other word makes the whole file unreadable. Unknown keys, and numbers that do
            // not parse, are merely passed over.
            has_state = value == "running" || value == "stopped";
            read.running = value == "running";
        } else if (key == "pid" && ParseNumber(value, &number)) {
            read.daemon.pid = static_cast<pid_t>(number);
        } else if (key == "start_time" && ParseNumber(value, &number)) {
            read.daemon.start_time = static_cast<unsigned long long>(number);
        } else if (key == "server") {
            read.server = value;
        } else if (key == "port" && ParseNumber(value, &number)) {
            read.port = static_cast<long>(number);
        } else if (key == "transport") {
            read.transport = value;
        } else if (key == "tls") {
            read.tls = value == "1";
        } else if (key == "changed" && ParseNumber(value, &number)) {
            read.changed = number;
        } else if (key == "last_error") {
            read.last_error = value;
        } else if (key == "server2") {
            read.server2 = value;
        } else if (key == "port2" && ParseNumber(value, &number)) {
            read.port2 = static_cast<long>(number);
        } else if (key == "transport2") {
            read.transport2 = value;
        } else if (key == "tls2") {
            read.tls2 = value == "1";
        }
    }
    if (!has_state) {
        return StatusRead::kUnreadable;
    }
    *record = read;
    return StatusRead::kRead;
}

// Keeps the server details of the last record but clears the process identity, so that a later
// check cannot match an old pid. An empty reason also wipes the previous error.
void MarkStopped(const std::string &reason) {
    StatusRecord record;
    ReadStatusFile(&record);
    record.running = false;
    record.daemon = DaemonIdentity{};
    record.changed = 0;
    record.last_error = reason;
    WriteStatusFile(record);
}

// Leaves the running state and the process identity as they are: a refused change of settings does
// not make a working forwarder look stopped. Without a readable record there is no process to
// name, so the state becomes stopped.
void NoteError(const std::string &reason) {
    StatusRecord record;
    if (ReadStatusFile(&record) != StatusRead::kRead) {
        record.running = false;
    }
    record.changed = 0;
    record.last_error = reason;
    WriteStatusFile(record);
}

// Reads standard input to its end. Each line that is not empty replaces the error before it, so
// the last one stays; a line over 2047 bytes arrives in pieces that are noted separately.
int NoteErrors() {
    char line[2048];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (!text.empty()) {
            NoteError("syslog-ng: " + text);
        }
    }
    return 0;
}

// Must equal the third field of a stats row exactly, or ReadCounters finds nothing. Server
// "loghost", port 514 and transport "tcp" give "tcp,loghost:514"; with TLS on, "tls" takes the
// transport's place. A server holding a colon gets brackets to set it apart from the port. Only
// the first server is named, so rows for server2 are not counted.
std::string StatsInstance(const StatusRecord &record) {
    const bool literal6 = record.server.find(':') != std::string::npos;
    return (record.tls ? "tls" : record.transport) + "," +
           (literal6 ? "[" + record.server + "]" : record.server) + ":" +
           std::to_string(record.port);
}

bool ReadCounters(const std::string &control_socket, const std::string &instance, int timeout_ms,
                  Counters *counters) {
    // One fixed deadline on the steady clock: repeated wakeups or small reads cannot stretch the
    // wait, nor can a change of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing NUL; a longer one is refused rather than cut, since a
    // cut path would name another socket.
    if (control_socket.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, control_socket.c_str(), control_socket.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    // A full backlog answers EAGAIN at once rather than blocking.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return false;
    }
    const std::string command = "STATS\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(command.size())) {
        close(fd);
        return false;
    }
    std::string answer;
    bool complete = false;
    char buffer[8192];
    while (!complete && answer.size() < kMostStatsBytes) {
        const long long left = RemainingMs(deadline);
        if (left <= 0) {
            break;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(got));
        // The answer ends with a line holding a single dot. The test runs on all the text gathered
        // so far, because the three bytes may be split between two reads.
        complete = answer.size() >= 3 && answer.compare(answer.size() - 3, 3, "\n.\n") == 0;
    }
    close(fd);
    // A partial answer would give counts that are too low, so a timeout, an early close or an
    // overlong answer fails and leaves *counters alone.
    if (!complete) {
        return false;
    }
    Counters found;
    for (const std::string &line : SplitLines(answer)) {
        const std::vector<std::string> fields = SplitFields(line, ';');
        // dst.network;d_vorn_forward#0;INSTANCE;STATE;TYPE;NUMBER; "o" is a row an older
        // configuration left, which syslog-ng marks as such only sometimes.
        if (fields.size() != 6 || fields[0] != "dst.network" ||
            fields[1].rfind("d_vorn_forward#", 0) != 0 || fields[2] != instance ||
            fields[3] != "a") {
            continue;
        }
        long long number = 0;
        if (!ParseNumber(fields[5], &number)) {
            continue;
        }
        // Rows are summed, as several may match (#0, #1 and so on). For the instance
        // "tcp,loghost:514", the row "dst.network;d_vorn_forward#0;tcp,loghost:514;a;dropped;3"
        // adds 3 to dropped.
        if (fields[4] == "processed") {
            found.processed += number;
        } else if (fields[4] == "dropped") {
            found.dropped += number;
        } else if (fields[4] == "queued") {
            found.queued += number;
        }
    }
    *counters = found;
    return true;
}

// The checks go from cheap to costly: the file, the recorded state, the live process, its owner
// and program, then the counters. Each answer is one line on standard output plus the exit status.
int ShowStatus(const std::string &control_socket, const std::string &queue_dir_file) {
    StatusRecord record;
    switch (ReadStatusFile(&record)) {
        case StatusRead::kMissing:
            // /run is new at every boot: no file, no forwarder since.
            std::printf("not running\n");
            return 3;
        case StatusRead::kUnreadable:
            std::printf("unknown: %s cannot be read\n", kStatusFile);
            return 4;
        case StatusRead::kRead:
            break;
    }
    if (!record.running) {
        std::printf("not running\n");
        return 3;
    }
    // The file can outlive the process, for instance after a kill that left no time to record the
    // stop, so "running" in it is not enough.
    switch (IdentityState(record.daemon)) {
        case Liveness::kGone:
            std::printf("not running\n");
            return 3;
        case Liveness::kUnknown:
            std::printf("unknown: the forwarder's process (pid %d) cannot be looked at\n",
                        static_cast<int>(record.daemon.pid));
            return 4;
        case Liveness::kAlive:
            break;
    }
    // Root can tell the owner and the program too: a process that is not root's syslog-ng is no
    // forwarder, whatever its pid and start time.
    if (geteuid() == 0 && !IsOurDaemon(record.daemon, ProgramPath("syslog-ng"))) {
        std::printf("not running\n");
        return 3;
    }
    // Stays as it is for callers other than root, or when the control socket gives no full answer;
    // the forwarder is still reported as running, with status 0.
    std::string counters_text = "processed=unknown dropped=unknown queued=unknown disk=unknown";
    Counters counters;
    // The control socket and the queue are root's.
    if (geteuid() == 0 &&
        ReadCounters(control_socket, StatsInstance(record), kStatsTimeoutMs, &counters)) {
        // The queue directory comes from the file written when the forwarder came up, since the
        // status verb reads neither the defaults file nor the configuration.
        counters_text = "processed=" + std::to_string(counters.processed) +
                        " dropped=" + std::to_string(counters.dropped) +
                        " queued=" + std::to_string(counters.queued) +
                        " disk=" + std::to_string(DiskBytes(ReadLineOf(queue_dir_file)));
    }
    std::printf("running pid=%d server=%s port=%ld transport=%s tls=%d %s\n",
                static_cast<int>(record.daemon.pid), record.server.c_str(), record.port,
                record.transport.c_str(), record.tls ? 1 : 0, counters_text.c_str());
    return 0;
}

}  // namespace vorn::helper
