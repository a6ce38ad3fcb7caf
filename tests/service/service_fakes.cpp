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

const char kFakeBin[] = "/tmp/fakebin";
const char kStatsDir[] = "/tmp/fake-stats";

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool PathExists(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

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
        std::filesystem::remove_all(path, ignored);
    }
}

RecordingScript::RecordingScript(std::string path, int exit_status, const std::string &stop_ending)
    : log_("/tmp/" + path.substr(path.rfind('/') + 1) + ".calls") {
    unlink(log_.c_str());
    WriteExecutable(
        path,
        "#!/bin/sh\n"
        "{\n"
        "    printf 'call %s %s\\n' \"$#\" \"$*\"\n"
        "    env | grep '^SYSLOGNG_CLIENT_' | sort || true\n"
        "} >> '" +
            log_ +
            "'\n"
            "echo noise on stdout\n"
            "echo noise on stderr >&2\n" +
            (stop_ending.empty() ? std::string()
                                 : "if [ \"$1\" = stop ]; then " + stop_ending + "; fi\n") +
            "exit " + std::to_string(exit_status) + "\n");
}

std::vector<ScriptCall> RecordingScript::Calls() const {
    std::vector<ScriptCall> calls;
    for (const std::string &line : Lines(ReadFile(log_))) {
        if (line.rfind("call ", 0) == 0) {
            ScriptCall call;
            const std::size_t blank = line.find(' ', 5);
            call.argc = std::atoi(line.substr(5, blank - 5).c_str());
            call.args = blank == std::string::npos ? "" : line.substr(blank + 1);
            calls.push_back(call);
        } else if (!calls.empty()) {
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

FakeStatsTool::FakeStatsTool() {
    mkdir(kFakeBin, 0755);
    mkdir(kStatsDir, 0755);
    const std::string dir = kStatsDir;
    for (const char *stale : {"/count", "/calls", "/last"}) {
        unlink((dir + stale).c_str());
    }
    WriteExecutable(std::string(kFakeBin) + "/syslog-ng-ctl",
                    "#!/bin/sh\n"
                    "set -eu\n"
                    "dir='" +
                        dir +
                        "'\n"
                        "n=$(( $(cat \"$dir/count\" 2>/dev/null || echo 0) + 1 ))\n"
                        "echo \"$n\" > \"$dir/count\"\n"
                        "printf '%s\\n' \"$*\" >> \"$dir/calls\"\n"
                        "last=$(cat \"$dir/last\" 2>/dev/null || echo 0)\n"
                        "[ \"$n\" -le \"$last\" ] || n=$last\n"
                        "[ ! -f \"$dir/out.$n\" ] || cat \"$dir/out.$n\"\n");
    const char *path = std::getenv("PATH");
    if (path != nullptr && std::strncmp(path, kFakeBin, sizeof(kFakeBin) - 1) == 0) {
        return;
    }
    const std::string search =
        std::string(kFakeBin) + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    setenv("PATH", search.c_str(), 1);
}

void FakeStatsTool::SetOutputs(const std::vector<std::string> &outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::ofstream(std::string(kStatsDir) + "/out." + std::to_string(i + 1), std::ios::trunc)
            << outputs[i];
    }
    std::ofstream(std::string(kStatsDir) + "/last", std::ios::trunc) << outputs.size() << "\n";
}

std::vector<std::string> FakeStatsTool::Calls() const {
    return Lines(ReadFile(std::string(kStatsDir) + "/calls"));
}

BoundSocket::BoundSocket(const std::string &path, bool listening) {
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ >= 0 &&
        (bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
         (listening && listen(fd_, 16) != 0))) {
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
