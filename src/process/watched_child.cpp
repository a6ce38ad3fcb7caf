/*
 * Runs one child under a poll loop until it ends, its time is up or it is cancelled. RunWatched
 * makes the stderr pipe, spawns the child and waits on up to four descriptors at once, passing
 * what arrives through DrainInto and TakeLines. The loop only decides why waiting stops; killing,
 * reaping and a last drain follow it in that order. Without a pidfd it asks Ended instead, which
 * leaves the status for WaitChild to collect.
 */
#include "process/watched_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

namespace vorn {

// Reads until the pipe is empty or closed. True means more may come (EAGAIN); false means end of
// file or a read error, and the poll loop then drops the descriptor. A blocking descriptor would
// hang here once it ran empty.
bool DrainInto(int fd, std::string *text) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got > 0) {
            // A script that floods its pipe must not take the caller's memory.
            if (text->size() < 65536) {
                text->append(buffer, static_cast<std::size_t>(got));
            }
            // Bytes past the cap are still read and dropped, so the writer does not stall on a
            // full pipe.
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// "a\nb\nc" yields "a" and "b" and leaves "c" in text, to be completed by a later read.
std::vector<std::string> TakeLines(std::string *text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text->find('\n'); end != std::string::npos;
         end = text->find('\n', start)) {
        lines.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    text->erase(0, start);
    return lines;
}

bool MakePipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    return true;
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

namespace {

long long NowMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether the child has ended, without reaping it.
bool Ended(pid_t pid) {
    // With WNOHANG, waitid also returns 0 while the child still runs, leaving si_pid at 0, so both
    // are checked.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace

ChildResult RunWatched(ChildSpec spec, int timeout_ms, const Watch &watch, std::string *err_text,
                       bool *cancelled) {
    ChildResult result;
    *cancelled = false;
    int err_pipe[2] = {-1, -1};
    if (!MakePipe(err_pipe)) {
        result.kind = ChildResult::kSpawnFailed;
        result.errno_value = errno;
        return result;
    }
    const UniqueFd err_read(err_pipe[0]);
    UniqueFd err_write(err_pipe[1]);
    spec.err = err_write.get();
    const pid_t pid = SpawnChild(spec);
    // The parent's own write end must go, or err_read would never reach its end.
    err_write.reset();
    if (pid < 0) {
        result.kind = ChildResult::kSpawnFailed;
        result.errno_value = -pid;
        return result;
    }
    const UniqueFd pid_watch(OpenPidFd(pid));
    const int pid_fd = pid_watch.get();
    std::string report;
    const long long deadline = NowMs() + timeout_ms;
    bool err_open = true;
    bool report_open = watch.report_fd >= 0;
    bool timed_out = false;
    bool cancel_open = watch.cancel_fd >= 0;
    for (;;) {
        struct pollfd fds[4] = {};
        int count = 0;
        // Slots are packed: with stderr closed and no cancel_fd, the report pipe gets 0 and the
        // pidfd 1. An index of -1 marks a source not polled this round.
        const int err_at = err_open ? count++ : -1;
        if (err_at >= 0) {
            fds[err_at] = {err_read.get(), POLLIN, 0};
        }
        const int report_at = report_open ? count++ : -1;
        if (report_at >= 0) {
            fds[report_at] = {watch.report_fd, POLLIN, 0};
        }
        const int cancel_at = cancel_open ? count++ : -1;
        if (cancel_at >= 0) {
            fds[cancel_at] = {watch.cancel_fd, POLLIN, 0};
        }
        const int pid_at = pid_fd >= 0 ? count++ : -1;
        if (pid_at >= 0) {
            fds[pid_at] = {pid_fd, POLLIN, 0};
        }
        const long long left = deadline - NowMs();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        // Without a pidfd the child's end is looked for every 20 ms.
        const int wait_ms = pid_fd >= 0 ? static_cast<int>(left < 1000 ? left : 1000)
                                        : static_cast<int>(left < 20 ? left : 20);
        const int ready = poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // Any revents counts, since a hang-up can arrive without POLLIN. At its end the descriptor
        // leaves the set, or poll would return at once every round.
        if (err_at >= 0 && fds[err_at].revents != 0) {
            err_open = DrainInto(err_read.get(), err_text);
        }
        if (report_at >= 0 && fds[report_at].revents != 0) {
            report_open = DrainInto(watch.report_fd, &report);
            for (const std::string &line : TakeLines(&report)) {
                watch.on_line(line);
            }
        }
        if (cancel_at >= 0 && fds[cancel_at].revents != 0) {
            if (!watch.cancel_applies || watch.cancel_applies()) {
                *cancelled = true;
                break;
            }
            // The descriptor may stay readable, and polling it further would spin the loop.
            cancel_open = false;
        }
        if ((pid_at >= 0 && fds[pid_at].revents != 0) || (pid_at < 0 && Ended(pid))) {
            break;
        }
    }
    if (*cancelled || timed_out) {
        kill(spec.own_group ? -pid : pid, SIGKILL);
    }
    result = WaitChild(pid, timed_out || *cancelled ? 0 : 5000, spec.own_group);
    if (timed_out) {
        result.kind = ChildResult::kTimedOut;
    }
    // Picks up output written after the last poll. The read end is non-blocking, so a grandchild
    // that still holds the pipe cannot stall this.
    DrainInto(err_read.get(), err_text);
    if (watch.report_fd >= 0) {
        DrainInto(watch.report_fd, &report);
        for (const std::string &line : TakeLines(&report)) {
            watch.on_line(line);
        }
    }
    return result;
}

}  // namespace vorn
