// The input is a settings file's bytes; every key the library loads is read from it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vornhost.h"

namespace {

const char *const kKeys[] = {"server_enable",    "server_addr",     "server_port",
                             "server_trans",     "server_ssl",      "server_ca_path",
                             "server_facfilter", "server_sevfilter"};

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

    char value[4096];
    for (const char *key : kKeys) {
        std::memset(value, 0x7f, sizeof value);
        int answer = QARNFileGetKeyValue(path.c_str(), key, value, sizeof value - 1, 0);
        if (answer > 0 && (answer > 4095 || value[answer - 1] != '\0' ||
                           std::strlen(value) != static_cast<size_t>(answer - 1))) {
            abort();  // the answer must be the value's length plus one
        }
        if (value[4095] != 0x7f) {
            abort();  // written past the size it was given
        }
    }
    unlink(path.c_str());
    return 0;
}
