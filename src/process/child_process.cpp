#include "process/child_process.h"

#include "process/fork_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace {

// Descriptors handed over are first copied above every target number (0, 1, 2 and one for
// each kept descriptor), so that placing one at its target cannot overwrite another that is
// still to be placed. No higher: a caller whose RLIMIT_NOFILE is low has no numbers to spare.
constexpr int kMostKept = 64;

// From linux/close_range.h, which older headers lack.
constexpr unsigned kCloseRangeCloexec = 1U << 2;

// Copies of the caller's descriptors that close when this goes out of scope.
class Staged {
  public:
    explicit Staged(int floor) : floor_(floor) {}
    Staged(const Staged &) = delete;
    Staged &operator=(const Staged &) = delete;
    ~Staged() {
        for (int fd : fds_) {
            close(fd);
        }
    }
    // A copy of fd at the floor or above, or -1 (errno set).
    int Add(int fd) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, floor_);
        if (copy >= 0) {
            fds_.push_back(copy);
        }
        return copy;
    }

  private:
    int floor_;
    std::vector<int> fds_;
};

bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string> &given) {
    std::vector<std::string> environment;
    environment.reserve(given.size() + 2);
    for (const std::string &entry : given) {
        if (!StartsWith(entry, "PATH=") && !StartsWith(entry, "LC_ALL=")) {
            environment.push_back(entry);
        }
    }
    environment.push_back(std::string("PATH=") + kChildPath);
    environment.push_back("LC_ALL=C");
    return environment;
}

std::vector<char *> Pointers(std::vector<std::string> &texts) {
    std::vector<char *> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string &text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

int MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

ChildResult FromStatus(int status) {
    ChildResult result;
    result.kind = ChildResult::kExited;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void KillChild(pid_t pid, bool own_group) {
    if (own_group) {
        kill(-pid, SIGKILL);
    }
    kill(pid, SIGKILL);
}

// Reaps pid if it has ended; true when it has, with its status.
bool Reaped(pid_t pid, int *status, int *error) {
    for (;;) {
        const pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid) {
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = errno;
            return true;
        }
        return false;
    }
}

// What the forked child needs, all made before the fork: after it, in a caller with threads,
// only async-signal-safe calls are allowed.
struct Prepared {
    std::vector<int> sources;  // the child's 0, 1, 2, 3 ... in order
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::vector<char *> argv_pointers;
    std::vector<char *> environment_pointers;
    std::string program;
    bool own_group = true;
};

void ResetDispositions() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        sigaction(signal, &default_action, nullptr);
    }
}

void WriteAll(int fd, const void *data, std::size_t size) {
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t wrote = write(fd, bytes, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

bool ReadAll(int fd, void *data, std::size_t size) {
    char *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// In the forked child: becomes the program, or reports errno on report and exits.
[[noreturn]] void ExecPrepared(const Prepared &prepared, int report) {
    ResetDispositions();
    if (prepared.own_group) {
        setpgid(0, 0);
    }
    const int count = static_cast<int>(prepared.sources.size());
    for (int target = 0; target < count; ++target) {
        if (dup2(prepared.sources[target], target) < 0) {
            const int error = errno;
            WriteAll(report, &error, sizeof(error));
            _exit(127);
        }
    }
    // Closed at the exec, so that the report pipe still tells of a failed one.
    if (syscall(SYS_close_range, count, ~0U, kCloseRangeCloexec) != 0) {
        for (int fd = count; fd < 65536; ++fd) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(prepared.program.c_str(), prepared.argv_pointers.data(),
           prepared.environment_pointers.data());
    const int error = errno;
    WriteAll(report, &error, sizeof(error));
    _exit(127);
}

// A caller that ignores SIGCHLD has the kernel reap its children, status and all, and one with
// a handler of its own may reap them (waitpid(-1)) in any of its threads. Its children are then
// started through a small supervisor of their own, which waits for the program and sends its
// status back on a pipe; the pipe of each such pid is kept here until it is waited for.
std::mutex supervised_mutex;
std::map<pid_t, int> supervised;

bool OthersMayReapChildren() {
    struct sigaction current {};
    sigaction(SIGCHLD, nullptr, &current);
    return current.sa_handler != SIG_DFL || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

// The supervisor: forks the program, sends its pid, then its wait status, on status.
[[noreturn]] void Supervise(const Prepared &prepared, int report, int status) {
    ResetDispositions();
    const pid_t program = fork();
    if (program == 0) {
        ExecPrepared(prepared, report);
    }
    WriteAll(status, &program, sizeof(program));
    if (program < 0) {
        _exit(1);
    }
    // Nothing of the caller's stays open here for the program's whole life.
    syscall(SYS_close_range, 0, status - 1, 0);
    syscall(SYS_close_range, status + 1, ~0U, 0);
    int wait_status = 0;
    while (waitpid(program, &wait_status, 0) < 0 && errno == EINTR) {
    }
    WriteAll(status, &wait_status, sizeof(wait_status));
    _exit(0);
}

}  // namespace

std::string ProgramPath(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const std::string path = kChildPath;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return name;
}

pid_t SpawnChild(const ChildSpec &spec) {
    if (spec.argv.empty() || spec.keep.size() > static_cast<std::size_t>(kMostKept)) {
        return -EINVAL;
    }
    // No other thread forks while the copies of descriptors handed over exist here: a forked
    // host child would keep them (the test lock among them).
    const ForkGuard no_forks(!spec.keep.empty());
    Staged staged(3 + static_cast<int>(spec.keep.size()));
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return -errno;
    }
    const int null_copy = staged.Add(null);
    const int saved = errno;
    close(null);
    if (null_copy < 0) {
        return -saved;
    }
    Prepared prepared;
    for (const int fd : {spec.in, spec.out, spec.err}) {
        prepared.sources.push_back(fd < 0 ? null_copy : staged.Add(fd));
    }
    for (const int fd : spec.keep) {
        prepared.sources.push_back(staged.Add(fd));
    }
    for (const int fd : prepared.sources) {
        if (fd < 0) {
            return -EBADF;
        }
    }
    prepared.argv = spec.argv;
    prepared.environment = ChildEnvironment(spec.environment);
    prepared.argv_pointers = Pointers(prepared.argv);
    prepared.environment_pointers = Pointers(prepared.environment);
    prepared.program = ProgramPath(spec.argv[0]);
    prepared.own_group = spec.own_group;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -errno;
    }
    int status[2] = {-1, -1};
    const bool supervise = OthersMayReapChildren();
    if (supervise && pipe2(status, O_CLOEXEC) != 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return -error;
    }
    // No handler of the caller may run in the child before the dispositions are reset.
    sigset_t all;
    sigset_t caller_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
    const pid_t forked = fork();
    if (forked == 0) {
        if (supervise) {
            Supervise(prepared, report[1], status[1]);
        }
        ExecPrepared(prepared, report[1]);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    close(report[1]);
    if (supervise) {
        close(status[1]);
    }
    pid_t pid = forked;
    if (forked < 0 || (supervise && (!ReadAll(status[0], &pid, sizeof(pid)) || pid < 0))) {
        close(report[0]);
        if (supervise) {
            close(status[0]);
        }
        return forked < 0 ? -fork_error : -EAGAIN;
    }
    int error = 0;
    const bool failed = ReadAll(report[0], &error, sizeof(error));
    close(report[0]);
    if (failed) {
        if (supervise) {
            close(status[0]);
        } else {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        return -error;
    }
    if (supervise) {
        const std::lock_guard<std::mutex> hold(supervised_mutex);
        supervised[pid] = status[0];
    }
    return pid;
}

namespace {

// WaitChild for a supervised child: its status comes on the pipe.
ChildResult WaitSupervised(pid_t pid, int status_fd, int timeout_ms, bool own_group) {
    pollfd readable{status_fd, POLLIN, 0};
    if (poll(&readable, 1, timeout_ms) == 0) {
        KillChild(pid, own_group);
        ChildResult result;
        result.kind = ChildResult::kTimedOut;
        close(status_fd);
        return result;
    }
    int wait_status = 0;
    const bool got = ReadAll(status_fd, &wait_status, sizeof(wait_status));
    close(status_fd);
    if (!got) {
        ChildResult lost;
        lost.kind = ChildResult::kLost;
        lost.errno_value = ECHILD;
        return lost;
    }
    return FromStatus(wait_status);
}

}  // namespace

ChildResult WaitChild(pid_t pid, int timeout_ms, bool own_group) {
    int status_fd = -1;
    {
        const std::lock_guard<std::mutex> hold(supervised_mutex);
        const auto found = supervised.find(pid);
        if (found != supervised.end()) {
            status_fd = found->second;
            supervised.erase(found);
        }
    }
    if (status_fd >= 0) {
        return WaitSupervised(pid, status_fd, timeout_ms, own_group);
    }
    ChildResult lost;
    lost.kind = ChildResult::kLost;
    int status = 0;
    int error = 0;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const int deadline = MonotonicMs() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        if (Reaped(pid, &status, &error)) {
            break;
        }
        int left = -1;
        if (timeout_ms >= 0) {
            left = deadline - MonotonicMs();
            if (left <= 0) {
                KillChild(pid, own_group);
                error = 0;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                if (pidfd >= 0) {
                    close(pidfd);
                }
                ChildResult result;
                result.kind = ChildResult::kTimedOut;
                return result;
            }
        }
        if (pidfd >= 0) {
            pollfd wait{pidfd, POLLIN, 0};
            poll(&wait, 1, left);
        } else {
            // Kernels (and valgrind) without pidfds: a short sleep between looks; not usleep,
            // whose calls a host may count as the library's own waits.
            const timespec step{0, 2000000};
            nanosleep(&step, nullptr);
        }
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    if (error != 0) {
        lost.errno_value = error;
        return lost;
    }
    return FromStatus(status);
}

ChildResult RunChild(const ChildSpec &spec, int timeout_ms) {
    const pid_t pid = SpawnChild(spec);
    if (pid < 0) {
        ChildResult result;
        result.kind = ChildResult::kSpawnFailed;
        result.errno_value = static_cast<int>(-pid);
        return result;
    }
    return WaitChild(pid, timeout_ms, spec.own_group);
}

ChildResult RunChildCapture(ChildSpec spec, int timeout_ms, std::size_t max_bytes,
                            std::string *output) {
    output->clear();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ChildResult result;
        result.kind = ChildResult::kSpawnFailed;
        result.errno_value = errno;
        return result;
    }
    spec.out = pipe_fds[1];
    const pid_t pid = SpawnChild(spec);
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        ChildResult result;
        result.kind = ChildResult::kSpawnFailed;
        result.errno_value = static_cast<int>(-pid);
        return result;
    }
    const int deadline = MonotonicMs() + (timeout_ms < 0 ? 0 : timeout_ms);
    char buffer[4096];
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            left = deadline - MonotonicMs();
            if (left <= 0) {
                break;
            }
        }
        pollfd readable{pipe_fds[0], POLLIN, 0};
        const int ready = poll(&readable, 1, left);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t got = read(pipe_fds[0], buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const std::size_t room = max_bytes - std::min(max_bytes, output->size());
        output->append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    close(pipe_fds[0]);
    const int left = timeout_ms < 0 ? -1 : std::max(0, deadline - MonotonicMs());
    return WaitChild(pid, left, spec.own_group);
}

}  // namespace vorn
