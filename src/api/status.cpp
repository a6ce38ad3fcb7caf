/*
 * Builds a snapshot of the forwarder's state and hands it to C callers through accessors.
 * vornsc_status_read fills a new struct from a key=value status file and checks a claimed running
 * state against /proc. For root, and only when the process is confirmed, it adds counters from the
 * control socket and the size of the queue files. A forwarder whose state cannot be told is no
 * error: the call returns VORNSC_OK with an unknown state and a reason. Strings from the accessors
 * point into the snapshot and last until vornsc_status_free.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/api_common.h"
#include "vorn_facts.h"

// The initial values mean "not known": -1 for numbers, empty for texts. Readers overwrite a field
// only with a value that passed its check, so what is missing or malformed keeps them.
struct vornsc_status {
    int state = VORNSC_STATE_UNKNOWN;
    long long pid = -1;
    std::string server;
    long port = -1;
    std::string transport;
    int tls = -1;
    // Indexed by the VORNSC_COUNTER_ constants. A -1 says the counter was not read, while 0 is a
    // real count.
    long long counters[4] = {-1, -1, -1, -1};
    long long changed = -1;
    std::string last_error;
    std::string unknown_reason;
    std::string server2;
    long port2 = -1;
    std::string transport2;
    int tls2 = -1;
};

namespace vorn::api {
namespace {

const char kStatusFile[] = VORN_FORWARD_STATUS_FILE;
const char kControlSocket[] = VORN_FORWARD_STATE_DIR "/forward.ctl";
const char kInfoFile[] = VORN_FORWARD_STATE_DIR "/forward.info";
// Used unless the info file names another directory.
const char kQueueDir[] = "/var/lib/vorn-syslogclient";
// Compared as a prefix, so ids that go on after it are counted too.
const char kDestinationPrefix[] = "d_vorn_forward";
// A status file is a dozen short lines.
constexpr std::size_t kStatusFileMax = 65536;

// Takes plain decimal digits only: an empty text, "-1" and "+5" are refused and leave number
// unchanged. Up to 19 digits pass; strtoll clamps those above the largest long long.
bool ToNumber(const std::string &text, long long *number) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *number = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

// Field 22 of /proc/PID/stat, the process's start time; empty when it cannot be read.
std::string StartTimeOf(long long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return "";
    }
    // The command name may hold blanks and parentheses; the fields follow its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return "";
    }
    // Skips the ')' and the blank after it. With "812 (a (b) c) S 1 ..." this lands on the "S",
    // field 3, and 19 hops from blank to blank lead to field 22.
    std::size_t at = close + 2;
    // Field 3 is the state, right after the name; field 22 is 19 further on.
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = stat.find(' ', at);
        if (at != std::string::npos) {
            ++at;
        }
    }
    if (at == std::string::npos) {
        return "";
    }
    // With no further blank, npos - at is still more than what remains, so substr takes the rest
    // of the line.
    return stat.substr(at, stat.find(' ', at) - at);
}

// Appends to text, and true means the end of the file was reached within the limit. On false, text
// may hold a part of the file.
bool ReadSmallFile(const char *path, std::string *text) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before fstat can refuse it;
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    char buffer[4096];
    while (ok) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        // Zero is the end of the file and the only good way out; a read error gives false.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // Tested before appending, so a file of exactly 65536 bytes still passes and text never
        // grows beyond that.
        if (text->size() + static_cast<std::size_t>(got) > kStatusFileMax) {
            ok = false;
            break;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return ok;
}

void ReadStatusFile(vornsc_status *status) {
    std::string text;
    if (!ReadSmallFile(kStatusFile, &text)) {
        status->unknown_reason = std::string("the forwarder's status file ") + kStatusFile +
                                 " cannot be read: the forwarder has not run since boot, or its "
                                 "scripts do not write it";
        return;
    }
    std::string state;
    std::string start_time;
    long long pid = -1;
    for (const std::string &line : TakeLines(&text)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        long long number = 0;
        // A value that fails its check matches no later branch either and is dropped like an
        // unknown key: port=70000 leaves port at -1. When a key is repeated, its last accepted
        // value stays.
        if (key == "state") {
            state = value;
        } else if (key == "pid" && ToNumber(value, &number)) {
            pid = number;
        } else if (key == "start_time") {
            start_time = value;
        } else if (key == "server") {
            status->server = value;
        } else if (key == "port" && ToNumber(value, &number) && number <= 65535) {
            status->port = static_cast<long>(number);
        } else if (key == "transport" && (value == "udp" || value == "tcp")) {
            status->transport = value;
        } else if (key == "tls" && (value == "0" || value == "1")) {
            status->tls = value == "1" ? 1 : 0;
        } else if (key == "changed" && ToNumber(value, &number)) {
            status->changed = number;
        } else if (key == "server2") {
            status->server2 = value;
        } else if (key == "port2" && ToNumber(value, &number) && number <= 65535) {
            status->port2 = static_cast<long>(number);
        } else if (key == "transport2" && (value == "udp" || value == "tcp")) {
            status->transport2 = value;
        } else if (key == "tls2" && (value == "0" || value == "1")) {
            status->tls2 = value == "1" ? 1 : 0;
        } else if (key == "last_error") {
            status->last_error = value;
        }
    }
    if (state == "stopped") {
        status->state = VORNSC_STATE_STOPPED;
    } else if (state == "running" && pid > 0 && !start_time.empty()) {
        // A pid alone proves nothing, since the system reuses the numbers; the same pid with the
        // same start time is the same process. When the start time cannot be read, kill with
        // signal 0 sends nothing and only tests existence: ESRCH means the process is gone, and
        // other outcomes mean it is there but hidden from this user.
        const std::string now = StartTimeOf(pid);
        if (now == start_time) {
            status->state = VORNSC_STATE_RUNNING;
            // Set only for a confirmed process. The server and port fields, by contrast, are kept
            // in every state as the file gave them.
            status->pid = pid;
        } else if (now.empty() && !(kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            status->unknown_reason = "the forwarder's process cannot be looked at by this user";
        } else {
            // Under a supervisor a new forwarder may already run, whose start has not been
            // written yet.
            status->unknown_reason =
                "the forwarder (pid " + std::to_string(pid) + ") has ended without saying so";
        }
    } else {
        status->unknown_reason =
            std::string("the status file ") + kStatusFile + " names no state this library knows";
    }
}

void ReadCounters(vornsc_status *status) {
    std::string stats = ControlStats(kControlSocket);
    // No answer leaves all four counters at -1, the disk bytes included.
    if (stats.empty()) {
        return;
    }
    long long processed = 0;
    long long dropped = 0;
    long long queued = 0;
    for (const std::string &line : TakeLines(&stats)) {
        // SourceName;SourceId;SourceInstance;State;Type;Number
        std::string fields[6];
        std::size_t start = 0;
        int count = 0;
        // Leaves in count the number of fields found, at most six. "a;b;c" ends with 3 and is
        // skipped below; a seventh field is ignored and count stays 6.
        for (; count < 6; ++count) {
            const std::size_t end = line.find(';', start);
            fields[count] = line.substr(start, end == std::string::npos ? end : end - start);
            if (end == std::string::npos) {
                ++count;
                break;
            }
            start = end + 1;
        }
        long long number = 0;
        // Also drops the heading line, whose first field is no "dst.network".
        if (count != 6 || fields[0] != "dst.network" ||
            fields[1].compare(0, sizeof(kDestinationPrefix) - 1, kDestinationPrefix) != 0 ||
            !ToNumber(fields[5], &number)) {
            continue;
        }
        // Summed, because several destinations may share the prefix: 40 and 2 processed give 42.
        if (fields[4] == "processed") {
            processed += number;
        } else if (fields[4] == "dropped") {
            dropped += number;
        } else if (fields[4] == "queued") {
            queued += number;
        }
    }
    // Reached only after the socket answered, so an answer without matching lines gives 0 here
    // rather than -1.
    status->counters[VORNSC_COUNTER_PROCESSED] = processed;
    status->counters[VORNSC_COUNTER_DROPPED] = dropped;
    status->counters[VORNSC_COUNTER_QUEUED] = queued;

    std::string info;
    std::string queue_dir = kQueueDir;
    if (ReadSmallFile(kInfoFile, &info)) {
        const std::vector<std::string> lines = TakeLines(&info);
        // The second line counts only as an absolute path; otherwise the built-in directory stays.
        if (lines.size() >= 2 && !lines[1].empty() && lines[1][0] == '/') {
            queue_dir = lines[1];
        }
    }
    DIR *dir = opendir(queue_dir.c_str());
    if (dir == nullptr) {
        // The three counters above stand; only the disk bytes remain -1.
        return;
    }
    long long disk = 0;
    for (struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const std::string name = entry->d_name;
        struct stat file {};
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rqf") == 0 &&
            fstatat(dirfd(dir), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(file.st_mode)) {
            // Adds the file's length, not the blocks it uses. Links are not followed, and a file
            // removed since readdir fails fstatat and adds nothing.
            disk += file.st_size;
        }
    }
    closedir(dir);
    status->counters[VORNSC_COUNTER_DISK_BYTES] = disk;
}

}  // namespace
}  // namespace vorn::api

extern "C" {

// Sets *status to null first, so the caller holds a snapshot only when VORNSC_OK is returned, and
// must then free it.
int vornsc_status_read(vornsc_status **status) {
    if (status == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    *status = nullptr;
    // No exception may cross into C code. Whatever is thrown is reported as VORNSC_E_NOMEM, and
    // the unique_ptr frees the half-filled snapshot.
    try {
        auto read = std::make_unique<vornsc_status>();
        vorn::api::ReadStatusFile(read.get());
        // The control socket is root's alone; counters are for root only.
        if (read->state == VORNSC_STATE_RUNNING && geteuid() == 0) {
            vorn::api::ReadCounters(read.get());
        }
        *status = read.release();
        return VORNSC_OK;
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}

int vornsc_status_state(const vornsc_status *status) {
    return status == nullptr ? -1 : status->state;
}

long long vornsc_status_pid(const vornsc_status *status) {
    return status == nullptr ? -1 : status->pid;
}

const char *vornsc_status_server(const vornsc_status *status) {
    return status == nullptr ? "" : status->server.c_str();
}

// The -1 stands alike for a null snapshot and for a file without a valid port.
long vornsc_status_port(const vornsc_status *status) {
    return status == nullptr ? -1 : status->port;
}

const char *vornsc_status_transport(const vornsc_status *status) {
    return status == nullptr ? "" : status->transport.c_str();
}

int vornsc_status_tls(const vornsc_status *status) {
    return status == nullptr ? -1 : status->tls;
}

// A second server counts only beside a first one: with server empty the answer is 0 even if
// server2 is set.
int vornsc_status_destinations(const vornsc_status *status) {
    if (status == nullptr || status->server.empty()) {
        return 0;
    }
    return status->server2.empty() ? 1 : 2;
}

const char *vornsc_status_server2(const vornsc_status *status) {
    return status == nullptr ? "" : status->server2.c_str();
}

long vornsc_status_port2(const vornsc_status *status) {
    return status == nullptr ? -1 : status->port2;
}

const char *vornsc_status_transport2(const vornsc_status *status) {
    return status == nullptr ? "" : status->transport2.c_str();
}

int vornsc_status_tls2(const vornsc_status *status) {
    return status == nullptr ? -1 : status->tls2;
}

// An index out of range gives -1, the same as a counter that was not read.
long long vornsc_status_counter(const vornsc_status *status, int counter) {
    if (status == nullptr || counter < 0 || counter > VORNSC_COUNTER_DISK_BYTES) {
        return -1;
    }
    return status->counters[counter];
}

long long vornsc_status_changed(const vornsc_status *status) {
    return status == nullptr ? -1 : status->changed;
}

const char *vornsc_status_last_error(const vornsc_status *status) {
    return status == nullptr ? "" : status->last_error.c_str();
}

const char *vornsc_status_unknown_reason(const vornsc_status *status) {
    return status == nullptr ? "" : status->unknown_reason.c_str();
}

void vornsc_status_free(vornsc_status *status) {
    delete status;
}

}  // extern "C"
