// A lock held through a descriptor of OpenForkClosed stays the opener's: a child forked
// meanwhile (without exec) neither has the descriptor nor holds the lock once the opener lets go.
#include "process/fork_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vorn {
namespace {

TEST(ForkClosed, AForkedChildHoldsNoCopyAndNoLock) {
    char path[] = "/tmp/vorn-fork-guard-XXXXXX";
    const int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);
    const int fd = OpenForkClosed(path, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    int release[2];
    int running[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(running), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The worker of a host: it lives on, and must not have the descriptor.
        close(release[1]);
        close(running[0]);
        alarm(10);
        const bool copied = fcntl(fd, F_GETFD) >= 0;
        (void)!write(running[1], "r", 1);
        char byte = 0;
        (void)!read(release[0], &byte, 1);
        _exit(copied ? 1 : 0);
    }
    close(release[0]);
    close(running[1]);
    // Once fork has returned in the child, as it has for any worker that runs.
    char byte = 0;
    ASSERT_EQ(read(running[0], &byte, 1), 1);
    close(running[0]);
    CloseForkClosed(fd);
    // With the child still alive, the lock is free for the next taker.
    const int next = open(path, O_RDWR | O_CLOEXEC);
    ASSERT_GE(next, 0);
    EXPECT_EQ(flock(next, LOCK_EX | LOCK_NB), 0);
    close(next);
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child had the descriptor";
    unlink(path);
}

}  // namespace
}  // namespace vorn
