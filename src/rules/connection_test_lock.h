// The lock that lets one connection test at a time work on the fixed test daemon: an exclusive
// flock on VORN_TEST_LOCK_FILE, which the kernel lets go when its holder dies. The one
// implementation for the library and its helper.
//
// A flock belongs to the open file, and fork copies open files: a host that forks a worker
// (without exec) while a test runs would hold the test's lock in that worker for the worker's
// whole life, and a cancel that ended every holder would end the worker. So a child that fork
// makes closes its copies of every lock held here before it returns from fork (pthread_atfork),
// and ForkGuard keeps forks out while the lock is copied into a script that is being started.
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

// While one lives, no other thread of the process forks; the thread that holds it may (its own
// children get the copies it hands them and no other). Hold it around the start of a child that
// is handed the lock.
class ForkGuard {
  public:
    ForkGuard();
    ~ForkGuard();
    ForkGuard(const ForkGuard &) = delete;
    ForkGuard &operator=(const ForkGuard &) = delete;
};

}  // namespace vorn

#endif
