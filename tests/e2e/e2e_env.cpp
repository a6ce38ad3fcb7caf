/*
 * Builds and tears down the world of one end-to-end case: a private network namespace, a temporary
 * directory, installed scripts and a socket that collects the script's log lines. SetUp must
 * succeed before the other methods are used, as they work in its directory or on its socket.
 * Receivers and fixtures are started by name, and that name leads to their files in the directory.
 * The names are also kept, so the destructor can stop what a case left running.
 */
#include "e2e_env.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

const char kScriptDir[] = "/usr/vorn/syslogclient/scripts";
const char kDaemonPidFile[] = "/run/vorn-syslogclient-test/syslog-ng.pid";
const char kLogSocketVariable[] = "VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET";
// Given to eth0 in the test's own network namespace.
const char kEth0Address[] = "192.0.2.7";

std::string Receiver() {
    return VORN_E2E_RECEIVER_SCRIPT;
}

// Lies beside the receiver script.
std::string Netem() {
    return fs::path(VORN_E2E_RECEIVER_SCRIPT).parent_path() / "netem.py";
}

// Up to 100 times 20 ms.
bool WaitForFile(const std::string &path) {
    // With an error_code, a path that cannot be examined counts as not there yet instead of
    // throwing.
    std::error_code error;
    for (int i = 0; i < 100; ++i) {
        if (fs::exists(path, error)) {
            return true;
        }
        usleep(20000);
    }
    return false;
}

// SIGTERM, then up to 2 s for the process to go, then SIGKILL.
void EndProcess(pid_t pid) {
    // A pid of 0 or below must not reach kill, where 0 means the caller's whole process group and
    // -1 every process it may signal.
    if (pid <= 0 || kill(pid, SIGTERM) != 0) {
        return;
    }
    for (int i = 0; i < 100; ++i) {
        // waitpid also reaps the child. This works because StartFixture forked it from this same
        // process.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Reads errno, so it must be called right after the step that failed. It returns false so that
// SetUp can pass the result straight on.
bool Fail(std::string *why, const std::string &step) {
    *why = step + ": " + std::strerror(errno);
    return false;
}

bool InstallScripts() {
    std::error_code error;
    for (const char *name : {"testscript.sh", "vornsyslogclient-helper"}) {
        // The target directory must already exist, since copy_file does not create it.
        const fs::path to = fs::path(kScriptDir) / name;
        if (!fs::copy_file(fs::path(VORN_E2E_SCRIPTS_DIR) / name, to,
                           fs::copy_options::overwrite_existing, error)) {
            return false;
        }
        fs::permissions(to, fs::perms(0755), error);
        if (error) {
            return false;
        }
    }
    return true;
}

// Only processes of this sandbox count: every case's daemon has the same command line.
bool AnyProcessWith(const std::string &argument) {
    std::error_code error;
    // The link text identifies the mount namespace, and processes with the same text share this
    // sandbox. Entries of /proc that are not processes, or whose process has just ended, fail to
    // resolve and are skipped.
    const fs::path own_mounts = fs::read_symlink("/proc/self/ns/mnt", error);
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        std::error_code ns_error;
        if (fs::read_symlink(entry.path() / "ns/mnt", ns_error) != own_mounts || ns_error) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string word;
        // The arguments in cmdline are separated by null bytes, so each one is compared whole and
        // not as part of a longer one.
        while (std::getline(cmdline, word, '\0')) {
            if (word == argument) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Gives the exit status of the command, or -1 when it could not be run or its shell was ended by a
// signal.
int Shell(const std::string &command) {
    const int status = std::system(command.c_str());
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<std::string> ReadLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> TestScriptErrors(const std::vector<std::string> &lines,
                                          const std::string &fragment) {
    std::vector<std::string> found;
    for (const std::string &line : lines) {
        // The syslog priority is facility times 8 plus severity, so <11> is 1 * 8 + 3: user
        // facility, error severity. An empty fragment matches every such line.
        if (line.rfind("<11>", 0) == 0 && line.find("vorn-testscript: ") != std::string::npos &&
            line.find(fragment) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

bool E2eEnv::SetUp(bool with_eth0, std::string *why) {
    // Loopback of our own: fixed ports, no clash with parallel cases or the host.
    if (unshare(CLONE_NEWNET) != 0) {
        return Fail(why, "unshare(CLONE_NEWNET)");
    }
    if (Shell("ip link set lo up >/dev/null 2>&1") != 0) {
        *why = "ip link set lo up failed";
        return false;
    }
    // A failure here is not fatal: the expected address falls back to "unknown". The braces group
    // the commands so that the redirection covers them all.
    const bool eth0 =
        with_eth0 &&
        Shell(std::string("{ ip link add eth0 type veth peer name vorn-peer && ") + "ip addr add " +
              kEth0Address + "/24 dev eth0 && " +
              "ip link set vorn-peer up && ip link set eth0 up; } >/dev/null 2>&1") == 0;
    expected_address_ = eth0 ? kEth0Address : "unknown";

    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/e2e.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return Fail(why, "mkdtemp");
    }
    dir_ = dir;
    if (!InstallScripts()) {
        *why = "cannot copy the scripts to " + std::string(kScriptDir);
        return false;
    }

    const std::string log_socket = dir_ + "/log.sock";
    // A datagram socket keeps message borders, so each recv in LogLines yields one log message.
    // SOCK_CLOEXEC keeps the socket out of the programs started later.
    log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays terminated.
    std::strncpy(address.sun_path, log_socket.c_str(), sizeof(address.sun_path) - 1);
    if (log_fd_ < 0 ||
        bind(log_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        return Fail(why, "binding the log listener");
    }
    // Set only once the socket is bound, and inherited by the scripts that this process starts.
    setenv(kLogSocketVariable, log_socket.c_str(), 1);
    return true;
}

// The log socket goes last, after everything that might still write to it has been stopped. A
// receiver already stopped by the case is stopped again here, since its name stays in the list.
E2eEnv::~E2eEnv() {
    if (!dir_.empty()) {
        Shell(std::string(kScriptDir) + "/testscript.sh stop >/dev/null 2>&1");
    }
    for (const std::string &name : receivers_) {
        Shell(Receiver() + " stop '" + dir_ + "' " + name);
    }
    for (const std::string &name : fixtures_) {
        StopFixture(name);
    }
    if (log_fd_ >= 0) {
        close(log_fd_);
        unsetenv(kLogSocketVariable);
    }
}

bool E2eEnv::MakeCertificates() {
    return Shell(Receiver() + " certs '" + dir_ + "'") == 0;
}

bool E2eEnv::StartReceiver(const std::string &name, const std::string &proto,
                           const std::string &address, int port, const std::string &cert) {
    // Recorded before the start, so that a receiver which came up only halfway is stopped as well.
    receivers_.push_back(name);
    return Shell(Receiver() + " start '" + dir_ + "' " + name + " " + proto + " " + address + " " +
                 std::to_string(port) + " " + cert) == 0;
}

std::vector<std::string> E2eEnv::StopReceiver(const std::string &name) {
    Shell(Receiver() + " stop '" + dir_ + "' " + name);
    return ReadLines(dir_ + "/" + name + ".log");
}

std::string E2eEnv::Resolve(std::string text) const {
    // The search resumes at the inserted directory name, which contains no "@@", so the loop ends.
    // "@@/ca.pem" becomes the directory followed by /ca.pem.
    for (std::size_t at = text.find("@@"); at != std::string::npos; at = text.find("@@", at)) {
        text.replace(at, 2, dir_);
    }
    return text;
}

bool E2eEnv::StartFixture(const std::string &name, const std::string &mode_and_args) {
    const std::string args = Resolve(mode_and_args);
    const std::string ready = dir_ + "/" + name + ".ready";
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        setenv("READY_FILE", ready.c_str(), 1);
        // exec replaces the shell with Python, so the pid from fork is that of the fixture itself
        // and the signals of EndProcess reach it.
        const std::string command = "exec /usr/bin/python3 '" + Netem() + "' " + args + " >>'" +
                                    dir_ + "/" + name + ".err' 2>&1";
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    fixtures_.push_back(name);
    std::ofstream(dir_ + "/" + name + ".pid") << pid << "\n";
    // On a timeout this returns false, but the name and pid are already recorded, so the
    // destructor still ends the process.
    return WaitForFile(ready);
}

// Can be called twice: the pid file is removed after the first stop, so a second call only reads
// the log and cannot signal a pid that has been given to another process.
std::vector<std::string> E2eEnv::StopFixture(const std::string &name) {
    std::ifstream in(dir_ + "/" + name + ".pid");
    pid_t pid = 0;
    if (in >> pid) {
        EndProcess(pid);
        std::error_code error;
        fs::remove(dir_ + "/" + name + ".pid", error);
    }
    return ReadLines(dir_ + "/" + name + ".log");
}

std::vector<std::string> E2eEnv::LogLines() {
    std::vector<std::string> lines;
    char buffer[8192];
    for (int i = 0; i < 1000; ++i) {
        // Does not block: an empty socket gives a negative size and ends the loop. A datagram
        // above 8192 bytes would be cut to the buffer.
        const ssize_t size = recv(log_fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (size < 0) {
            break;
        }
        lines.emplace_back(buffer, static_cast<std::size_t>(size));
    }
    return lines;
}

// One trace is enough for true: the pid file, the control socket path, the run directory, or a
// live process started with that pid file argument.
bool E2eEnv::TestDaemonLeftBehind() const {
    std::error_code error;
    return fs::exists(kDaemonPidFile, error) || fs::exists("/tmp/syslog-ng-test.ctl", error) ||
           fs::exists("/var/run/test", error) ||
           AnyProcessWith(std::string("--pidfile=") + kDaemonPidFile);
}

}  // namespace vorn::test
