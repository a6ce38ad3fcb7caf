// A file descriptor that closes itself: the one owner of every descriptor the library, its helper
// and the tool open. Move-only, so a descriptor has exactly one owner and is closed exactly once.
#ifndef VORN_BASE_UNIQUE_FD_H
#define VORN_BASE_UNIQUE_FD_H

#include <unistd.h>

#include <cerrno>

namespace vorn {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes now and says whether the close succeeded (false with errno set): for a file just
    // written, whose write error may show only at its close.
    bool close() {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

    // Closes what it holds (errno kept, so a caller's report of an earlier failure stays true)
    // and takes fd.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace vorn

#endif
