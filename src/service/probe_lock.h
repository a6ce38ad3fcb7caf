// The lock that lets one connection test at a time work on the fixed test daemon: an exclusive
// flock on VORN_TEST_LOCK_FILE, which the kernel lets go when its holder dies.
#ifndef VORNSYSLOGCLIENT_SERVICE_PROBE_LOCK_H
#define VORNSYSLOGCLIENT_SERVICE_PROBE_LOCK_H

// How long a test waits for another caller's test to end before it gives up as busy.
inline constexpr int kProbeLockWaitMs = 30000;

// Holds the lock from construction until destruction, when it was taken.
class ProbeLock {
  public:
    // Makes the state directory (0700) and the lock file (0600) where they are missing, then
    // waits at most wait_ms for the lock.
    explicit ProbeLock(int wait_ms = kProbeLockWaitMs);
    ~ProbeLock();
    ProbeLock(const ProbeLock &) = delete;
    ProbeLock &operator=(const ProbeLock &) = delete;

    // The locked descriptor, or -1 when the lock was not taken.
    int fd() const { return fd_; }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

#endif
