#include "file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vornhost {

bool ReadAll(int fd, off_t size, std::string *text) {
    // Sized by the caller's fstat, the file arrives in one read straight into the text, and the
    // read that finds its end needs only the byte left over; a file that grows meanwhile makes
    // the text grow as it comes.
    size_t used = 0;
    text->resize(size > 0 ? static_cast<size_t>(size) + 1 : 4096);
    for (;;) {
        if (used == text->size()) {
            text->resize(2 * used);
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
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, st.st_size, text);
    close(fd);
    if (ok && opened != nullptr) {
        *opened = st;
    }
    return ok ? 1 : -1;
}

}  // namespace vornhost
