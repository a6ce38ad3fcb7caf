#include "service/probe_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorn_facts.h"

namespace {

// Counted in steps rather than read from a clock, so the wait is bounded whatever sleeps do.
constexpr int kStepMs = 20;

int OpenLockFile() {
    // The directory may already be there, made by an earlier test or by the test script.
    if (mkdir(VORN_TEST_STATE_DIR, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    const int fd =
        open(VORN_TEST_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ProbeLock::ProbeLock(int wait_ms) {
    const int fd = OpenLockFile();
    if (fd < 0) {
        return;
    }
    const int steps = wait_ms / kStepMs;
    for (int step = 0;; ++step) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || step >= steps) {
            break;
        }
        usleep(kStepMs * 1000);
    }
    close(fd);
}

ProbeLock::~ProbeLock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}
