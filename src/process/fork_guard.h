// Descriptors that a forked child must not keep. A lock held through an open file (flock) is
// held by every copy of that file, and fork copies them all: a host that forks a worker (without
// exec) would hold the lock in the worker for the worker's whole life. A child that fork makes
// closes its copies of the descriptors opened here before fork returns in it (pthread_atfork),
// and while a ForkGuard lives no other thread forks, so that a child handed such a descriptor
// gets the only copy that is made.
#ifndef VORN_PROCESS_FORK_GUARD_H
#define VORN_PROCESS_FORK_GUARD_H

#include <sys/types.h>

namespace vorn {

// open(2) with O_CLOEXEC added, the descriptor registered in the same step: no fork in between
// copies it unnoticed. -1 with errno set (EMFILE too when no slot is free).
int OpenForkClosed(const char *path, int flags, mode_t mode);
// Unregisters and closes a descriptor OpenForkClosed answered.
void CloseForkClosed(int fd);

// While one lives, no other thread of the process forks; the thread that holds it may (its own
// children get the copies it hands them). SpawnChild holds one while it hands descriptors over.
class ForkGuard {
  public:
    // Holds nothing back when active is false.
    explicit ForkGuard(bool active = true);
    ~ForkGuard();
    ForkGuard(const ForkGuard &) = delete;
    ForkGuard &operator=(const ForkGuard &) = delete;

  private:
    bool active_;
};

}  // namespace vorn

#endif
