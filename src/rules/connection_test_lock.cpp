#include "rules/connection_test_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process/fork_guard.h"
#include "vorn_facts.h"

namespace vorn {
namespace {

// Counted in steps rather than read from a clock, so the wait is bounded whatever sleeps do.
constexpr int kStepMs = 20;

bool MakeStateDir(std::string *why) {
    // The directory may already be there, made by an earlier test or by the helper.
    if (mkdir(VORN_TEST_STATE_DIR, 0700) != 0 && errno != EEXIST) {
        *why = std::string("cannot make ") + VORN_TEST_STATE_DIR + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    if (lstat(VORN_TEST_STATE_DIR, &info) != 0 || !S_ISDIR(info.st_mode)) {
        *why = std::string(VORN_TEST_STATE_DIR) + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace

TestLock::Outcome TestLock::Take(int wait_ms, int cancel_fd, std::string *why) {
    Release();
    if (!MakeStateDir(why)) {
        return kFailed;
    }
    // A forked child of the host closes its copy at once.
    fd_ = OpenForkClosed(VORN_TEST_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd_ < 0) {
        *why = std::string("cannot open ") + VORN_TEST_LOCK_FILE + ": " + std::strerror(errno);
        return kFailed;
    }
    owned_ = true;
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        Release();
        *why = std::string(VORN_TEST_LOCK_FILE) + " is not a regular file";
        return kFailed;
    }
    const int steps = wait_ms / kStepMs;
    for (int step = 0;; ++step) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            return kHeld;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *why = std::string("cannot lock ") + VORN_TEST_LOCK_FILE + ": " + std::strerror(errno);
            Release();
            return kFailed;
        }
        if (step >= steps) {
            Release();
            return kBusy;
        }
        if (cancel_fd < 0) {
            // A blocking caller's wait is a sleep of its own, as its other waits are.
            usleep(kStepMs * 1000);
            continue;
        }
        struct pollfd wait = {cancel_fd, POLLIN, 0};
        if (poll(&wait, 1, kStepMs) > 0) {
            Release();
            return kCancelled;
        }
    }
}

bool TestLock::Adopt(int fd) {
    Release();
    struct stat fd_info {};
    struct stat file_info {};
    if (fd < 0 || fstat(fd, &fd_info) != 0 || lstat(VORN_TEST_LOCK_FILE, &file_info) != 0 ||
        !S_ISREG(file_info.st_mode) || fd_info.st_dev != file_info.st_dev ||
        fd_info.st_ino != file_info.st_ino || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    fd_ = fd;
    owned_ = false;
    return true;
}

void TestLock::Release() {
    if (fd_ >= 0 && owned_) {
        CloseForkClosed(fd_);
    }
    fd_ = -1;
    owned_ = false;
}

}  // namespace vorn
