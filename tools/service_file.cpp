#include "service_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "rules/value_rules.h"
#include "vorn_facts.h"

namespace vornctl {

using namespace vorn;
namespace {

constexpr const char *kDefaultsFile = VORN_DEFAULTS_FILE;
constexpr const char *kSettingsFile = VORN_SETTINGS_FILE;

}  // namespace

std::string DefaultsFile() {
    const char *named = std::getenv("VORN_SYSLOGCLIENT_DEFAULTS");
    return named != nullptr && *named != '\0' ? named : kDefaultsFile;
}

bool ServiceSettingsFile(std::string *file, std::string *why) {
    const std::string defaults = DefaultsFile();
    *file = kSettingsFile;
    struct stat info {};
    if (stat(defaults.c_str(), &info) != 0 && errno == ENOENT) {
        return true;
    }
    std::ifstream in(defaults);
    if (!S_ISREG(info.st_mode) || access(defaults.c_str(), R_OK) != 0 || !in) {
        *why = "defaults file " + defaults + " is not a readable file";
        return false;
    }
    const std::string prefix = "VORN_SYSLOGCLIENT_";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // [blanks]VORN_SYSLOGCLIENT_KEY=VALUE, KEY of capitals and _
        const std::size_t begin = line.find_first_not_of(" \t");
        const std::size_t equals = line.find('=');
        if (begin == std::string::npos || equals == std::string::npos || equals < begin) {
            continue;
        }
        const std::string key = line.substr(begin, equals - begin);
        const bool capitals = std::all_of(
            key.begin(), key.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
        if (!capitals || key.size() <= prefix.size() ||
            key.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        std::string value = line.substr(equals + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (key != "VORN_SYSLOGCLIENT_SETTINGS" && key != "VORN_SYSLOGCLIENT_LOG_SOCKET") {
            continue;
        }
        // The same paths as for the CA file: absolute, of letters, digits and . _ - + / only.
        if (!IsSafePath(value)) {
            *why = "defaults file " + defaults + ": " + key +
                   " is not an absolute path of letters, digits and . _ - + /";
            return false;
        }
        if (key == "VORN_SYSLOGCLIENT_SETTINGS") {
            *file = value;
        }
    }
    return true;
}

}  // namespace vornctl
