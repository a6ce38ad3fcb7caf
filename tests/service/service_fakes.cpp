/*
 * Puts shell scripts and sockets at fixed paths and reads back what happened to them. The scripts
 * and the C++ side talk only through files under /tmp: a script appends text lines, and Calls,
 * Args and Pids parse the file anew each time they are asked. What a script prints and what its
 * reader expects therefore have to change together. Constructors delete old logs and counters
 * first, because the scripts append to them or count on from them.
 */
#include "service_fakes.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vorn::test {
namespace {

const char kStatsTool[] = "/usr/sbin/syslog-ng-ctl";
// Holds everything the fake tool and its C++ side share: the call counter, the argument log, the
// numbered outputs, the hang mark and the pids.
const char kStatsDir[] = "/tmp/fake-stats";

// A last line without a newline still counts, and an empty text gives no lines at all.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// A file that cannot be opened reads as an empty text, so a log that was never written simply
// means no calls.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool PathExists(const std::string &path) {
    // lstat looks at the path itself, so a dangling link counts as existing.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// The inner block closes the file before anyone can run it; Linux refuses to execute a file that
// is still open for writing.
void WriteExecutable(const std::string &path, const std::string &body) {
    {
        std::ofstream out(path, std::ios::trunc);
        out << body;
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    if (chmod(path.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot chmod " + path);
    }
}

// The count includes "." and ".." and the descriptor of the listing itself, so it is only good for
// comparison with another count. It is -1 when /proc cannot be read.
int OpenDescriptorCount() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

void ClearFixedPaths() {
    std::error_code ignored;
    for (const std::string &path :
         {std::string(kScriptDir) + "/runscript.sh", std::string(kScriptDir) + "/testscript.sh",
          std::string(kControlSocket), std::string(kLocalSocket), std::string("/tmp/real.ctl"),
          std::string(kStatsDir), std::string("/tmp/runscript.sh.calls"),
          std::string("/tmp/testscript.sh.calls")}) {
        // The path may be a file, a socket, a link or a directory, and remove_all takes them all.
        // A link is removed without touching its target, and a missing path is no error.
        std::filesystem::remove_all(path, ignored);
    }
}

// The log is named after the script, so ".../runscript.sh" writes to "/tmp/runscript.sh.calls", a
// name ClearFixedPaths lists too. The script finishes its record before it runs stop_ending or
// start_ending, so even a run that kills itself is logged. An ending that does not exit falls
// through to exit_status. The lock probe opens the file anew, since flock conflicts between
// separate opens.
RecordingScript::RecordingScript(std::string path, int exit_status, const std::string &stop_ending,
                                 const std::string &start_ending)
    : log_("/tmp/" + path.substr(path.rfind('/') + 1) + ".calls") {
    unlink(log_.c_str());
    // The descriptors are listed before the log's own redirection opens one more.
    WriteExecutable(
        path,
        "#!/bin/sh\n"
        "fds=$(for f in /proc/$$/fd/*; do printf 'fd %s %s\\n' \"${f##*/}\" "
        "\"$(readlink \"$f\")\"; done)\n"
        "lock=none\n"
        "if [ -e '" +
            std::string(kLockFile) +
            "' ]; then\n"
            "    if flock -n '" +
            std::string(kLockFile) +
            "' true; then lock=free; else lock=held; fi\n"
            "fi\n"
            "{\n"
            "    printf 'call %s %s\\n' \"$#\" \"$*\"\n"
            "    env | grep '^SYSLOGNG_CLIENT_' | sort || true\n"
            "    printf '%s\\n' \"$fds\"\n"
            // Read by the shell itself: while it forks a reader, it blocks every signal.
            "    while read -r key value; do\n"
            "        case $key in SigIgn: | SigBlk:) printf '%s\\t%s\\n' \"$key\" \"$value\" ;; "
            "esac\n"
            "    done < /proc/$$/status\n"
            "    env | sort | sed 's/^/env /'\n"
            "    printf 'var PATH=%s\\n' \"$PATH\"\n"
            "    printf 'var VORN_TEST_LOCK_FD=%s\\n' \"${VORN_TEST_LOCK_FD-unset}\"\n"
            "    printf 'pid %s\\nlock %s\\n' \"$$\" \"$lock\"\n"
            "} >> '" +
            log_ +
            "'\n"
            "echo noise on stdout\n"
            "echo noise on stderr >&2\n" +
            (stop_ending.empty() ? std::string()
                                 : "if [ \"$1\" = stop ]; then " + stop_ending + "; fi\n") +
            (start_ending.empty() ? std::string()
                                  : "if [ \"$1\" = start ]; then " + start_ending + "; fi\n") +
            "exit " + std::to_string(exit_status) + "\n");
}

// A "call" line begins a new entry and every line after it fills the latest entry, until the next
// "call" line.
std::vector<ScriptCall> RecordingScript::Calls() const {
    std::vector<ScriptCall> calls;
    for (const std::string &line : Lines(ReadFile(log_))) {
        if (line.rfind("call ", 0) == 0) {
            ScriptCall call;
            // For "call 1 start" the blank is at 6, so the count is "1" and the arguments are
            // "start". A call without arguments leaves a trailing blank and gives an empty text.
            const std::size_t blank = line.find(' ', 5);
            call.argc = std::atoi(line.substr(5, blank - 5).c_str());
            call.args = blank == std::string::npos ? "" : line.substr(blank + 1);
            calls.push_back(call);
        } else if (calls.empty()) {
            // Without an entry there is nothing to fill, and back() on an empty vector is
            // undefined.
            continue;
        } else if (line.rfind("env ", 0) == 0) {
            const std::size_t equals = line.find('=');
            // A value that spans lines leaves pieces without '='; such a piece is stored under its
            // own text with an empty value.
            calls.back().all_env[line.substr(4, equals - 4)] =
                equals == std::string::npos ? "" : line.substr(equals + 1);
        } else if (line.rfind("fd ", 0) == 0) {
            const std::size_t blank = line.find(' ', 3);
            calls.back().fds[std::atoi(line.substr(3, blank - 3).c_str())] =
                blank == std::string::npos ? "" : line.substr(blank + 1);
        } else if (line.rfind("SigIgn:", 0) == 0) {
            // Position 7 is just past "SigIgn:"; the tab after it is skipped to leave the bare hex
            // digits.
            calls.back().sig_ignored = line.substr(line.find_first_not_of(" \t", 7));
        } else if (line.rfind("SigBlk:", 0) == 0) {
            calls.back().sig_blocked = line.substr(line.find_first_not_of(" \t", 7));
        } else if (line.rfind("var ", 0) == 0) {
            const std::size_t equals = line.find('=');
            calls.back().vars[line.substr(4, equals - 4)] = line.substr(equals + 1);
        } else if (line.rfind("pid ", 0) == 0) {
            calls.back().pid = std::atoi(line.c_str() + 4);
        } else if (line.rfind("lock ", 0) == 0) {
            calls.back().lock = line.substr(5);
        } else {
            // What remains are the bare SYSLOGNG_CLIENT_ lines. A new kind of line in the script
            // needs its own branch above, or it ends up here as a variable.
            const std::size_t equals = line.find('=');
            calls.back().env[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return calls;
}

std::vector<std::string> RecordingScript::Args() const {
    std::vector<std::string> args;
    for (const ScriptCall &call : Calls()) {
        args.push_back(call.args);
    }
    return args;
}

// Removing "last" makes the tool print nothing until SetOutputs is called. After two outputs, the
// third call finds n=3 above last=2 and prints "out.2" again. In a hang the shell notes its pid
// and then replaces itself by sleep, so the noted pid is the sleeping process.
FakeStatsTool::FakeStatsTool() {
    mkdir(kStatsDir, 0755);
    const std::string dir = kStatsDir;
    for (const char *stale : {"/count", "/calls", "/last", "/hang", "/pids"}) {
        unlink((dir + stale).c_str());
    }
    WriteExecutable(kStatsTool,
                    "#!/bin/sh\n"
                    "set -eu\n"
                    "dir='" +
                        dir +
                        "'\n"
                        "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                        "echo \"$n\" > \"$dir/count\"\n"
                        "printf '%s\\n' \"$*\" >> \"$dir/calls\"\n"
                        "if [ -f \"$dir/hang\" ]; then\n"
                        "    echo \"$$\" >> \"$dir/pids\"\n"
                        "    exec sleep 60\n"
                        "fi\n"
                        "last=$(cat \"$dir/last\" 2>/dev/null || echo 0)\n"
                        "[ \"$n\" -le \"$last\" ] || n=$last\n"
                        "[ ! -f \"$dir/out.$n\" ] || cat \"$dir/out.$n\"\n");
}

void FakeStatsTool::SetHang() {
    // Only the presence of the file counts; the script does not read it.
    std::ofstream(std::string(kStatsDir) + "/hang", std::ios::trunc) << "1\n";
}

std::vector<int> FakeStatsTool::Pids() const {
    std::vector<int> pids;
    for (const std::string &line : Lines(ReadFile(std::string(kStatsDir) + "/pids"))) {
        pids.push_back(std::atoi(line.c_str()));
    }
    return pids;
}

bool ProcessRuns(int pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself hold blanks or parentheses, so the
    // last ')' is the reliable mark. In "42 (sh) Z 1" the state is two characters after it. A
    // vanished process gives an empty text and so no mark.
    const std::size_t paren = status.rfind(')');
    return paren != std::string::npos && paren + 2 < status.size() && status[paren + 2] != 'Z';
}

void FakeStatsTool::SetOutputs(const std::vector<std::string> &outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Files are numbered from 1 because the script raises its counter before using it. Outputs
        // left from a longer list are not reached, as "last" caps the number.
        std::ofstream(std::string(kStatsDir) + "/out." + std::to_string(i + 1), std::ios::trunc)
            << outputs[i];
    }
    std::ofstream(std::string(kStatsDir) + "/last", std::ios::trunc) << outputs.size() << "\n";
}

std::vector<std::string> FakeStatsTool::Calls() const {
    return Lines(ReadFile(std::string(kStatsDir) + "/calls"));
}

BoundSocket::BoundSocket(const std::string &path, bool listening) {
    // bind fails when a file is already at the path, even one that no process uses any more.
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and its final byte is not copied over, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ >= 0 &&
        (bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
         (listening && listen(fd_, 16) != 0))) {
        // After a failure the descriptor is closed at once and set to -1, which makes ok() false
        // and keeps the destructor from closing it again.
        close(fd_);
        fd_ = -1;
    }
}

BoundSocket::~BoundSocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

}  // namespace vorn::test
