// The forwarding service's defaults file: parsed, never sourced, by the run script's helper and
// by the tool alike, so both find the same settings file.
#ifndef VORN_RULES_DEFAULTS_FILE_H
#define VORN_RULES_DEFAULTS_FILE_H

#include <cstddef>
#include <string>

namespace vorn {

// The environment variable that names another defaults file.
inline constexpr const char kDefaultsVariable[] = "VORN_SYSLOGCLIENT_DEFAULTS";
// 64 MiB holds some 200,000 messages of average size: hours of a busy host's log.
inline constexpr unsigned long long kDefaultDiskBufferSize = 67108864;
inline constexpr unsigned long long kSmallestDiskBuffer = 1048576;
// A unix socket's path must fit sockaddr_un.sun_path with its terminator.
inline constexpr std::size_t kLongestSocketPath = 107;

struct ForwarderDefaults {
    std::string settings_file;
    std::string log_socket;
    std::string queue_dir;
    unsigned long long disk_buffer_size = kDefaultDiskBufferSize;
};

// What applies when the file says nothing.
ForwarderDefaults BuiltInDefaults();

// $VORN_SYSLOGCLIENT_DEFAULTS when set and not empty, else the fixed file.
std::string DefaultsFilePath();

// Reads PATH over *defaults: only the lines VORN_SYSLOGCLIENT_SETTINGS=, _LOG_SOCKET=,
// _QUEUE_DIR= (safe absolute paths) and _DISK_BUFFER_SIZE= (bytes), each value optionally in
// double or single quotes, count; other lines are skipped. A missing file changes nothing. False
// with *why, one line naming the file and the key, when the file or a value cannot be used.
bool ReadDefaultsFile(const std::string &path, ForwarderDefaults *defaults, std::string *why);

}  // namespace vorn

#endif
