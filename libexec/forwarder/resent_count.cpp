#include "resent_count.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "atomic_write.h"
#include "forwarder_config.h"
#include "reason_log.h"

namespace vorn::helper {
namespace {

constexpr const char kTag[] = "vorn-syslogclient";
constexpr const char kUnknown[] = "unknown";

std::string ReadLine(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The kernel's: what syslog-ng wrote into its files' pages is kept as long as the kernel runs.
std::string KernelBootId() {
    return ReadLine("/proc/sys/kernel/random/boot_id");
}

bool WriteOwn(const std::string &path, const std::string &text) {
    vornhost::ReplaceOptions options;
    options.own_mode = 0600;
    options.lock = false;
    return vornhost::WriteFileText(path.c_str(), text, options) == 0;
}

// syslog-ng's names for reliable disk buffers, in their directory.
std::vector<std::string> DiskBufferFiles(const std::string &dir) {
    std::vector<std::string> files;
    DIR *entries = opendir(dir.c_str());
    if (entries == nullptr) {
        return files;
    }
    for (const dirent *entry = readdir(entries); entry != nullptr; entry = readdir(entries)) {
        if (fnmatch("syslog-ng-[0-9]*.rqf", entry->d_name, 0) == 0) {
            files.push_back(dir + "/" + entry->d_name);
        }
    }
    closedir(entries);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

LastEnd LastEndOf(const std::string &queue_dir) {
    struct stat info {};
    const std::string mark = queue_dir + "/" + kRunningMarkName;
    if (lstat(mark.c_str(), &info) != 0) {
        return LastEnd::kStopped;
    }
    const std::string now = KernelBootId();
    return !now.empty() && ReadLine(mark) == now ? LastEnd::kThisBoot : LastEnd::kEarlierBoot;
}

bool PutRunningMark(const std::string &queue_dir) {
    return WriteOwn(queue_dir + "/" + kRunningMarkName, KernelBootId() + "\n");
}

void RemoveRunningMark(const std::string &queue_dir) {
    unlink((queue_dir + "/" + kRunningMarkName).c_str());
}

long long ResentBound(const ResentEnd &end, long long window) {
    long long backlog = 0;
    long long held = 0;
    for (const DiskBufferHeader &header : end.headers) {
        backlog += header.backlog_len;
        held += header.length + header.backlog_len;
    }
    // No destination sends from a disk buffer: what it holds waits for one that does.
    const long long buffered = end.buffered_destinations;
    if (buffered == 0) {
        backlog = 0;
    }
    if (!end.journal) {
        return backlog;
    }
    // A kill may come between an entry's write into a buffer and the count that holds it.
    const long long writing = end.unclean ? 1 : 0;
    if (end.destinations_without_buffer == 0) {
        return backlog + buffered * std::min(window, held + writing);
    }
    // One destination alone, over UDP: its queue is in order, so after a stop nothing past the
    // cursor had been sent.
    if (buffered == 0 && end.destinations_without_buffer == 1) {
        return end.unclean ? window : 0;
    }
    return backlog + (buffered + end.destinations_without_buffer) * window;
}

void CountResent(const RunFile &run, bool unclean, bool known) {
    const long long before = ReadResent(run.queue_dir);
    bool counted = known && before >= 0;
    ResentEnd end;
    end.journal = run.log_socket == kJournalSource;
    end.unclean = unclean;
    for (const StatusDestination *to : {&run.first, &run.second}) {
        if (!to->server.empty()) {
            ++(to->transport == "udp" ? end.destinations_without_buffer
                                      : end.buffered_destinations);
        }
    }
    for (const std::string &path : DiskBufferFiles(run.queue_dir)) {
        DiskBufferHeader header;
        std::string why;
        if (ReadDiskBufferHeader(path, &header, &why) != HeaderRead::kRead) {
            // Counted as nothing would be a number below the truth.
            LogReason(kTag, "", "what " + path + " may send again cannot be told: " + why);
            counted = false;
            continue;
        }
        end.headers.push_back(header);
    }
    const std::string file = run.queue_dir + "/" + kResentFileName;
    if (!counted) {
        if (before != -1) {
            WriteOwn(file, std::string(kUnknown) + "\n");
        }
        return;
    }
    const long long added = ResentBound(end, kJournalWindow);
    if (added > 0) {
        WriteOwn(file, std::to_string(before + added) + "\n");
    }
}

long long ReadResent(const std::string &queue_dir) {
    struct stat info {};
    const std::string file = queue_dir + "/" + kResentFileName;
    if (lstat(file.c_str(), &info) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    const std::string line = ReadLine(file);
    if (line.empty() || line.size() > 18 ||
        line.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::strtoll(line.c_str(), nullptr, 10);
}

}  // namespace vorn::helper
