// The holder of the log socket: the socket outlives every syslog-ng that reads it, so datagrams
// a sender got accepted wait in its queue while the reader is run again.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "closed_connections.h"
#include "daemon_identity.h"
#include "forwarder_run_file.h"
#include "forwarder_service.h"
#include "forwarder_status.h"
#include "log_socket.h"
#include "name_lookup.h"
#include "process/child_process.h"
#include "reason_log.h"
#include "resent_count.h"
#include "unique_fd.h"

namespace vorn::helper {
namespace {

// A reader that dies on its own is run again at once; one that keeps dying is given up on.
constexpr std::size_t kMostRestarts = 10;
constexpr double kRestartWindow = 60;
constexpr int kSocketFd = 3;
constexpr int kPassOnMs = 1000;
// A start or stop that runs meanwhile holds the lock for seconds at most.
constexpr int kGiveBackLockMs = 10000;
// How often the holder looks for a TLS server's close: what syslog-ng writes within this long
// of the server's FIN can still be lost.
constexpr long kWatchNs = 100L * 1000 * 1000;
constexpr const char kServiceManagerMark[] = "/run/systemd/system";

double Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The reader runs through ExecListening, which names it in LISTEN_PID, as a service manager
// hands a socket over.
pid_t Spawn(const std::string &own, char **program, const std::string &config, bool has_socket,
            const std::string &hosts) {
    ChildSpec spec;
    spec.argv = {own, "exec-listening", std::to_string(getpid())};
    struct stat info {};
    if (stat(hosts.c_str(), &info) == 0) {
        spec.argv.push_back("--hosts=" + hosts);
    }
    spec.argv.emplace_back("--");
    for (char **word = program; *word != nullptr; ++word) {
        spec.argv.emplace_back(*word);
    }
    if (has_socket) {
        spec.keep = {kSocketFd};
    }
    const pid_t pid = SpawnChild(spec);
    DaemonIdentity daemon;
    RunFile run;
    if (pid > 0 && IdentityOf(pid, &daemon) && ReadRunFile(RunFileOf(config), &run)) {
        WriteStatusFile(RunningRecord(daemon, run));
    }
    return pid;
}

// The service's lock, for a holder that has given up: false when a stop or start, which gives
// the path back itself, ends the holder meanwhile (SIGTERM) or the lock cannot be had in time.
bool LockForGiveBack(const std::string &lock_file, const sigset_t &blocked, UniqueFd *lock) {
    UniqueFd fd(open(lock_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return false;
    }
    for (int waited = 0; waited < kGiveBackLockMs; waited += 20) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            *lock = std::move(fd);
            return true;
        }
        const timespec wait{0, 20 * 1000 * 1000};
        siginfo_t info{};
        const int signal = sigtimedwait(&blocked, &info, &wait);
        if (signal == SIGTERM || signal == SIGINT) {
            return false;
        }
    }
    return false;
}

// The ports of the run file's TLS destinations, whose closed connections the holder ends.
std::vector<int> TlsPorts(const std::string &run_file) {
    RunFile run;
    std::vector<int> ports;
    if (ReadRunFile(run_file, &run)) {
        for (const StatusDestination *to : {&run.first, &run.second}) {
            if (!to->server.empty() && to->tls == 1 && to->port > 0) {
                ports.push_back(static_cast<int>(to->port));
            }
        }
    }
    return ports;
}

}  // namespace

// The server's name from the helper's hosts file alone: syslog-ng resolves on the thread that
// reads the socket, and a name server that does not answer must hold no one.
bool UseHostsFile(const std::string &hosts) {
    const std::string name_service = NameServiceFileOf(hosts);
    return unshare(CLONE_NEWNS) == 0 &&
           (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ||
            mount("none", "/run", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) &&
           mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
           mount(name_service.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

int ExecWithHosts(const std::string &hosts, char **program) {
    if (!UseHostsFile(hosts)) {
        return 1;
    }
    execvp(program[0], program);
    return 127;
}

int ExecListening(pid_t holder, const std::string &hosts, char **program) {
    // Should the holder be killed, its reader keeps the socket (a copy of the descriptor) and goes
    // on forwarding; the next start replaces both.
    if (getppid() != holder) {
        return 1;
    }
    // syslog-ng takes a handed-over socket only where it sees a service manager's mark: without
    // one, it gets a view of /run/systemd of its own that has the mark, which no one else sees.
    struct stat info {};
    if (stat(kServiceManagerMark, &info) != 0) {
        if ((mkdir("/run/systemd", 0755) != 0 && errno != EEXIST) || unshare(CLONE_NEWNS) != 0 ||
            // Nothing mounted here reaches anyone else (in a chroot, / is no mount point, but
            // /run is).
            (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
             mount("none", "/run", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ||
            mount("tmpfs", "/run/systemd", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755") !=
                0 ||
            mkdir(kServiceManagerMark, 0755) != 0) {
            return 1;
        }
    }
    if (!hosts.empty() && !UseHostsFile(hosts)) {
        return 1;
    }
    unsetenv("LISTEN_FDNAMES");
    // Reading the journal, no socket is handed over.
    if (fcntl(kSocketFd, F_GETFD) != -1) {
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    } else {
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_PID");
    }
    execv(program[0], program);
    return 127;
}

int Hold(const std::string &pid_file, const std::string &config_file, const std::string &host_log,
         char **program) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&blocked, signal);
    }
    // Reading the journal, the holder holds no socket, only the reader.
    const bool has_socket = fcntl(kSocketFd, F_GETFD) != -1;
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    setsid();
    const std::string own = OwnPath();
    std::deque<double> restarts;
    bool stopping = false;
    std::string gave_up;
    const std::string dir = config_file.substr(0, config_file.rfind('/'));
    const std::string hosts = dir + "/" + kHostsFileName;
    NameRefresher names(hosts, RunFileOf(config_file));
    std::vector<int> tls_ports = TlsPorts(RunFileOf(config_file));
    double ports_read = Now();
    pid_t reader = Spawn(own, program, config_file, has_socket, hosts);
    int code = reader < 0 ? 1 : 0;
    while (reader > 0) {
        siginfo_t info{};
        // Awake at least once a second to look the server's name up again, and ten times a
        // second for a TLS server's close.
        const timespec wait = tls_ports.empty() ? timespec{1, 0} : timespec{0, kWatchNs};
        const int signal = sigtimedwait(&blocked, &info, &wait);
        names.Poll();
        if (Now() - ports_read >= 1) {
            tls_ports = TlsPorts(RunFileOf(config_file));
            ports_read = Now();
        }
        EndClosedConnections(reader, tls_ports);
        if (signal == SIGTERM || signal == SIGINT) {
            stopping = true;
            kill(reader, SIGTERM);
        } else if (signal == SIGHUP) {
            kill(reader, SIGHUP);
        } else if (signal == SIGCHLD) {
            int status = 0;
            if (waitpid(reader, &status, WNOHANG) != reader) {
                continue;
            }
            if (stopping) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
                MarkStopped("");
                // It ended on the stop, by itself: what it left in its files is its last word.
                RunFile run;
                if (WIFEXITED(status) && ReadRunFile(RunFileOf(config_file), &run)) {
                    RemoveRunningMark(run.queue_dir);
                }
                break;
            }
            const double now = Now();
            while (!restarts.empty() && now - restarts.front() > kRestartWindow) {
                restarts.pop_front();
            }
            if (restarts.size() >= kMostRestarts) {
                gave_up = "syslog-ng kept dying: given up after " + std::to_string(kMostRestarts) +
                          " restarts within a minute";
                MarkStopped(gave_up);
                code = 1;
                break;
            }
            restarts.push_back(now);
            // It ended without a stop: what the next one may send again is counted before it runs.
            RunFile run;
            if (ReadRunFile(RunFileOf(config_file), &run)) {
                CountResent(run, true, true);
            }
            reader = Spawn(own, program, config_file, has_socket, hosts);
            code = reader < 0 ? 1 : 0;
        }
    }
    // The reader is gone for good: what senders wrote since it stopped reading goes to the logger
    // that has the path next, not with the socket.
    if (has_socket) {
        PassOnLeftovers(kSocketFd, host_log, kPassOnMs);
        close(kSocketFd);
    }
    unlink(pid_file.c_str());
    if (!gave_up.empty()) {
        // The socket held was the log socket itself: the logger that had the path before hears
        // of it, where there was one, and gets the path back, as a stop gives it.
        LogReasonTo(host_log, "vorn-syslogclient", "", gave_up);
        UniqueFd lock;
        if (has_socket && LockForGiveBack(dir + "/" + kLockFileName, blocked, &lock)) {
            std::string why;
            if (!GiveBackLogSocket(dir + "/" + kTakenFileName, host_log, &why)) {
                LogReasonTo(host_log, "vorn-syslogclient", "", why);
            }
        }
    }
    return code;
}

}  // namespace vorn::helper
