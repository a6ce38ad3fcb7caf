#include "process/fork_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {
namespace {

constexpr int kSlots = 64;

// The registered descriptors, behind a mutex that every fork takes. Recursive, since a thread
// that holds a ForkGuard forks itself (the prepare handler takes it again); a plain pthread
// mutex, since the child makes it anew (its thread has another id there).
pthread_mutex_t registry = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int held_fds[kSlots];
bool handlers_installed = false;

class RegistryHeld {
  public:
    RegistryHeld() { pthread_mutex_lock(&registry); }
    ~RegistryHeld() { pthread_mutex_unlock(&registry); }
    RegistryHeld(const RegistryHeld &) = delete;
    RegistryHeld &operator=(const RegistryHeld &) = delete;
};

void PrepareFork() {
    pthread_mutex_lock(&registry);
}

void ParentAfterFork() {
    pthread_mutex_unlock(&registry);
}

// In the new child: its copies go, whatever it does next.
void ChildAfterFork() {
    for (int &fd : held_fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&registry, &recursive);
    pthread_mutexattr_destroy(&recursive);
}

// With the registry held.
void InstallHandlers() {
    if (!handlers_installed) {
        for (int &fd : held_fds) {
            fd = -1;
        }
        handlers_installed = pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork) == 0;
    }
}

}  // namespace

int OpenForkClosed(const char *path, int flags, mode_t mode) {
    const RegistryHeld hold;
    InstallHandlers();
    if (!handlers_installed) {
        errno = ENOMEM;
        return -1;
    }
    int *free_slot = nullptr;
    for (int &slot : held_fds) {
        if (slot < 0) {
            free_slot = &slot;
            break;
        }
    }
    if (free_slot == nullptr) {
        errno = EMFILE;
        return -1;
    }
    const int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) {
        *free_slot = fd;
    }
    return fd;
}

void CloseForkClosed(int fd) {
    if (fd < 0) {
        return;
    }
    const RegistryHeld hold;
    for (int &slot : held_fds) {
        if (slot == fd) {
            slot = -1;
        }
    }
    close(fd);
}

ForkGuard::ForkGuard(bool active) : active_(active) {
    if (active_) {
        pthread_mutex_lock(&registry);
    }
}

ForkGuard::~ForkGuard() {
    if (active_) {
        pthread_mutex_unlock(&registry);
    }
}

}  // namespace vorn
