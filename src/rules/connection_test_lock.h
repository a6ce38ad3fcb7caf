// The lock that lets one connection test at a time work on the fixed test daemon: an exclusive
// flock on VORN_TEST_LOCK_FILE, which the kernel lets go when its holder dies. The one
// implementation for the library and its helper.
//
// A flock belongs to the open file, and fork copies open files: a host that forks a worker
// (without exec) while a test runs would hold the test's lock in that worker for the worker's
// whole life, and a cancel that ended every holder would end the worker. So the lock file is
// opened through process/fork_guard.h: a forked child closes its copy at once, and SpawnChild
// keeps other forks out while it hands the lock to a script.
#ifndef VORN_RULES_CONNECTION_TEST_LOCK_H
#define VORN_RULES_CONNECTION_TEST_LOCK_H

#include <string>

namespace vorn {

// How long a test waits for another caller's test to end before it gives up as busy.
inline constexpr int kTestLockWaitMs = 30000;

class TestLock {
  public:
    enum Outcome { kHeld, kBusy, kCancelled, kFailed };

    TestLock() = default;
    ~TestLock() { Release(); }
    TestLock(const TestLock &) = delete;
    TestLock &operator=(const TestLock &) = delete;

    // Makes the state directory (0700) and the lock file (0600) where they are missing, opens
    // the file (a regular file only, no link followed, never a controlling terminal) and waits
    // at most wait_ms for the lock, or until cancel_fd (when not negative) turns readable.
    // *why says what failed for kFailed.
    Outcome Take(int wait_ms, int cancel_fd, std::string *why);

    // Takes fd, a descriptor that a caller handed over, when it is an open file of the lock file
    // that holds (or can take at once) the lock. The descriptor is not closed by Release.
    bool Adopt(int fd);

    // The locked descriptor, or -1.
    int fd() const { return fd_; }
    bool held() const { return fd_ >= 0; }
    // Lets the lock go (closes the descriptor it opened).
    void Release();

  private:
    int fd_ = -1;
    bool owned_ = false;
};

}  // namespace vorn

#endif
