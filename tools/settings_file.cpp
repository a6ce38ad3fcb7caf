#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vorn_facts.h"
#include "vornhost.h"

namespace vornctl {
namespace {

// The key that stopped a load, and the reader's -errno when the file itself could not be read.
std::string UnreadableKey(const std::string &path, int *cause) {
    char value[VORN_VALUE_BUFFER_SIZE];
    // In the order the library reads them, to name the one that stopped a load.
    for (const char *key : vorn_facts::kKeys) {
        const int answer = QARNFileGetKeyValue(path.c_str(), key, value, sizeof value - 1, 0);
        if (answer <= 0) {
            *cause = answer;
            return key;
        }
    }
    return "";
}

}  // namespace

bool LoadSettings(const std::string &path, Missing missing, VornSyslogSetting *setting,
                  std::string *why) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT && missing == Missing::kGivesDefaults) {
            return true;
        }
        *why = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        *why = std::strerror(EISDIR);
        return false;
    }
    if (setting->SettingLoad(path) == 0) {
        return true;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    close(fd);
    int cause = 0;
    const std::string key = UnreadableKey(path, &cause);
    if (cause < 0) {
        *why = std::strerror(-cause);
        return false;
    }
    *why = key.empty() ? "not a complete settings file"
                       : "not a complete settings file: no readable " + key + " line";
    return false;
}

bool SaveSettings(const std::string &path, VornSyslogSetting *setting, std::string *why) {
    errno = 0;
    if (setting->SettingSave(path) == 0) {
        return true;
    }
    // The library answers only -1; the host writer leaves its cause in errno.
    const int error = errno;
    *why = error != 0 ? std::strerror(error) : "the settings writer refused it";
    return false;
}

}  // namespace vornctl
