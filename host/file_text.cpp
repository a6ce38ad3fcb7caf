#include "file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "unique_fd.h"

namespace vornhost {

bool ReadAll(int fd, off_t size, std::string *text) {
    // Sized by the caller's fstat, the file arrives in one read straight into the text, and the
    // read that finds its end needs only the byte left over; a file that grows meanwhile makes
    // the text grow as it comes, up to one byte past the limit, which is enough to refuse it.
    const size_t most = kLargestFile + 1;
    if (size > static_cast<off_t>(kLargestFile)) {
        text->clear();
        return false;
    }
    size_t used = 0;
    text->resize(size > 0 ? static_cast<size_t>(size) + 1 : 4096);
    for (;;) {
        if (used == text->size()) {
            if (used >= most) {
                text->clear();
                return false;
            }
            // A string's own growth doubles its capacity; a new one holds only what is asked.
            std::string bigger;
            bigger.reserve(std::min(2 * used, most));
            bigger.assign(*text, 0, used);
            bigger.resize(bigger.capacity());
            text->swap(bigger);
        }
        ssize_t got = read(fd, &(*text)[used], text->size() - used);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            text->clear();
            return false;
        }
        if (got == 0) {
            text->resize(used);
            return true;
        }
        used += static_cast<size_t>(got);
    }
}

int ReadFileText(const char *path, std::string *text, struct stat *opened) {
    // O_NONBLOCK: opening a FIFO with no writer returns at once, and fstat then refuses it.
    const vorn::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        return errno == ENOENT || errno == ENOTDIR ? 0 : -errno;
    }
    struct stat st;
    int result = 1;
    if (fstat(fd.get(), &st) != 0) {
        result = -errno;
    } else if (!S_ISREG(st.st_mode)) {
        result = S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    } else if (st.st_size > static_cast<off_t>(kLargestFile)) {
        result = -EFBIG;
    } else {
        errno = 0;
        if (!ReadAll(fd.get(), st.st_size, text)) {
            // ReadAll fails without errno only for a file that grew past the limit.
            result = errno != 0 ? -errno : -EFBIG;
        }
    }
    if (result == 1 && opened != nullptr) {
        *opened = st;
    }
    return result;
}

}  // namespace vornhost
