// The forwarding service's run script asks this program what it cannot safely find out itself:
// the settings exactly as the library loads them, and whether a logger listens at a socket.
//
//   vornsyslogclient-helper settings FILE    eight lines KEY=VALUE, exit 1 when the file does
//                                            not load
//   vornsyslogclient-helper listening PATH   prints dgram or stream and exits 0 when a socket at
//                                            PATH (links followed) takes a connection, 1 otherwise
//   vornsyslogclient-helper hold --pidfile=FILE PATH -- PROGRAM ARG...
//                                            binds a datagram socket at PATH, goes to the
//                                            background (its pid in FILE) and runs PROGRAM with
//                                            the socket passed as fd 3, again whenever it dies,
//                                            until SIGTERM
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "probe_test.h"
#include "vorn_facts.h"
#include "vornsyslogclient.h"

namespace {

// A value goes out on one line; the reader cannot give a line break, but a value that held one
// would make the next line of the answer.
bool Print(const char *key, const std::string &value) {
    if (value.find('\n') != std::string::npos) {
        std::fprintf(stderr, "%s holds a line break\n", key);
        return false;
    }
    std::printf("%s=%s\n", key, value.c_str());
    return true;
}

int Settings(const char *path) {
    VornSyslogSetting setting;
    if (setting.SettingLoad(path) != 0) {
        std::fprintf(stderr,
                     "the settings file does not load (a setting is missing or unreadable)\n");
        return 1;
    }
    const bool ok = Print(VORN_KEY_ENABLE, setting.ServiceGet() != 0 ? "yes" : "no") &&
                    Print(VORN_KEY_ADDR, setting.ServerGet()) &&
                    Print(VORN_KEY_PORT, std::to_string(setting.PortGet())) &&
                    Print(VORN_KEY_TRANS, setting.TransModeGet() != 0 ? "udp" : "tcp") &&
                    Print(VORN_KEY_SSL, setting.SSLGet() != 0 ? "1" : "0") &&
                    Print(VORN_KEY_CA_PATH, setting.CertPathGet()) &&
                    Print(VORN_KEY_FACFILTER, setting.FacilityStrGet()) &&
                    Print(VORN_KEY_SEVFILTER, setting.SeverityStrGet());
    return ok && std::fflush(stdout) == 0 ? 0 : 1;
}

// A connect() reaches the listener without sending anything, so the probe leaves no trace in
// that logger's log. A socket file whose process is gone refuses it.
bool Listening(const char *path, int type) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(address.sun_path)) {
        return false;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// The socket outlives every reader: datagrams a sender got accepted wait in its queue while the
// reader is restarted, instead of dying with the reader's process.
int BindLogSocket(const char *path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "%s is too long for a socket\n", path);
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    // As a reader that binds the path itself would: what the run script kept of an old logger is
    // reachable under another name by now.
    if ((unlink(path) != 0 && errno != ENOENT) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        chmod(path, 0666) != 0) {
        std::fprintf(stderr, "cannot bind %s: %s\n", path, std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool WritePidFile(const std::string &path, pid_t pid) {
    const std::string next = path + ".new";
    FILE *out = std::fopen(next.c_str(), "w");
    if (out == nullptr) {
        return false;
    }
    const bool written = std::fprintf(out, "%ld\n", static_cast<long>(pid)) > 0;
    if (std::fclose(out) != 0 || !written || std::rename(next.c_str(), path.c_str()) != 0) {
        std::remove(next.c_str());
        return false;
    }
    return true;
}

// The reader takes the socket the way a service manager hands one over.
pid_t Spawn(int fd, char **program, const sigset_t &blocked) {
    const pid_t holder = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // Should the holder be killed, its reader ends too, and the next start finds nothing running.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != holder) {
        _exit(1);
    }
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    if (fd == 3) {
        fcntl(fd, F_SETFD, 0);
    } else if (dup2(fd, 3) != 3) {
        _exit(1);
    }
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    unsetenv("LISTEN_FDNAMES");
    execvp(program[0], program);
    _exit(127);
}

double Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A reader that dies on its own is run again at once; one that keeps dying is given up on.
constexpr std::size_t kMostRestarts = 10;
constexpr double kRestartWindow = 60;

int Hold(const std::string &pid_file, const char *path, char **program) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&blocked, signal);
    }
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int fd = BindLogSocket(path);
    if (fd < 0) {
        return 1;
    }
    std::fflush(nullptr);
    const pid_t holder = fork();
    if (holder < 0) {
        std::perror("fork");
        return 1;
    }
    if (holder > 0) {
        if (!WritePidFile(pid_file, holder)) {
            std::fprintf(stderr, "cannot write %s\n", pid_file.c_str());
            kill(holder, SIGTERM);
            return 1;
        }
        return 0;
    }
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int target = 0; target < 3; ++target) {
            dup2(null, target);
        }
        if (null > 2) {
            close(null);
        }
    }
    std::deque<double> restarts;
    bool stopping = false;
    pid_t reader = Spawn(fd, program, blocked);
    int code = reader < 0 ? 1 : 0;
    while (reader > 0) {
        siginfo_t info{};
        const int signal = sigwaitinfo(&blocked, &info);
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
                break;
            }
            const double now = Now();
            while (!restarts.empty() && now - restarts.front() > kRestartWindow) {
                restarts.pop_front();
            }
            if (restarts.size() >= kMostRestarts) {
                code = 1;
                break;
            }
            restarts.push_back(now);
            reader = Spawn(fd, program, blocked);
            code = reader < 0 ? 1 : 0;
        }
    }
    close(fd);
    unlink(pid_file.c_str());
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "test") == 0) {
        return vorn::probe::TestMain(argc - 2, argv + 2);
    }
    if (argc == 3 && std::strcmp(argv[1], "settings") == 0) {
        return Settings(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "listening") == 0) {
        for (const auto &[type, name] : {std::pair{SOCK_DGRAM, "dgram"}, {SOCK_STREAM, "stream"}}) {
            if (Listening(argv[2], type)) {
                std::printf("%s\n", name);
                return 0;
            }
        }
        return 1;
    }
    const std::string pid_option = "--pidfile=";
    if (argc >= 6 && std::strcmp(argv[1], "hold") == 0 &&
        std::strncmp(argv[2], pid_option.c_str(), pid_option.size()) == 0 &&
        std::strcmp(argv[4], "--") == 0) {
        return Hold(argv[2] + pid_option.size(), argv[3], argv + 5);
    }
    std::fprintf(stderr,
                 "usage: %s settings FILE | listening PATH | hold --pidfile=FILE PATH -- "
                 "PROGRAM ARG... | test start|stop\n",
                 argv[0]);
    return 2;
}
