// The input is a settings file's bytes; every key the library loads is read from it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn_facts.h"
#include "vornhost.h"

namespace {

const std::string &FilePath() {
    static const std::string path = [] {
        const char *dir = std::getenv("TMPDIR");
        return std::string(dir != nullptr ? dir : "/tmp") + "/vorn-fuzz-" +
               std::to_string(getpid()) + ".conf";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = FilePath();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        abort();
    }
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        abort();
    }
    close(fd);

    char value[VORN_VALUE_BUFFER_SIZE];
    for (const char *key : vorn_facts::kKeys) {
        std::memset(value, 0x7f, sizeof value);
        int answer = QARNFileGetKeyValue(path.c_str(), key, value, sizeof value - 1, 0);
        if (answer > 0 && (answer > VORN_VALUE_READ_SIZE || value[answer - 1] != '\0' ||
                           std::strlen(value) != static_cast<size_t>(answer - 1))) {
            abort();  // the answer must be the value's length plus one
        }
        if (value[VORN_VALUE_READ_SIZE] != 0x7f) {
            abort();  // written past the size it was given
        }
    }
    unlink(path.c_str());
    return 0;
}
