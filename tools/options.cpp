#include "options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

namespace vornctl {
namespace {

// What the settings file's reader can take back; longer values would not load again.
constexpr std::size_t kMaxValueLength = 4094;

constexpr std::array<const char *, 20> kFacilities = {
    "kern",   "user",   "mail",   "daemon",   "auth",   "syslog", "lpr",
    "news",   "uucp",   "cron",   "authpriv", "ftp",    "local0", "local1",
    "local2", "local3", "local4", "local5",   "local6", "local7"};
constexpr std::array<const char *, 8> kSeverities = {"emerg",   "alert",  "crit", "err",
                                                     "warning", "notice", "info", "debug"};

bool IsHostLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsHostName(const std::string &text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string label = text.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), IsHostLabelChar)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool IsIpAddress(const std::string &text) {
    unsigned char address[16];
    return inet_pton(AF_INET, text.c_str(), address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), address) == 1;
}

template <std::size_t N>
bool IsNameList(const std::string &text, const std::array<const char *, N> &names) {
    if (text.empty()) {
        return true;
    }
    for (const std::string &item : Tokenize(text, ",")) {
        if (std::none_of(names.begin(), names.end(),
                         [&item](const char *name) { return item == name; })) {
            return false;
        }
    }
    return true;
}

template <std::size_t N>
std::string NameListHelp(const char *what, const std::array<const char *, N> &names) {
    std::string text = std::string("takes a comma-separated list of ") + what + " names (";
    for (std::size_t i = 0; i < N; ++i) {
        text += (i == 0 ? "" : " ") + std::string(names[i]);
    }
    return text + "), or \"\" to clear the list";
}

CLI::Validator Check(std::string (*check)(const std::string &)) {
    return CLI::Validator([check](std::string &value) { return check(value); }, "");
}

}  // namespace

std::string CheckServer(const std::string &value) {
    if (IsIpAddress(value) || IsHostName(value)) {
        return "";
    }
    return "takes a host name or an IPv4 or IPv6 address";
}

std::string CheckPort(const std::string &value) {
    const bool digits =
        !value.empty() && value.size() <= 5 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && std::stol(value) >= 1 && std::stol(value) <= 65535) {
        return "";
    }
    return "takes a port number from 1 to 65535";
}

std::string CheckTransport(const std::string &value) {
    return value == "udp" || value == "tcp" ? "" : "takes udp or tcp";
}

std::string CheckTls(const std::string &value) {
    return value == "on" || value == "off" ? "" : "takes on or off";
}

// The same characters that the test script takes: anything else could change the daemon
// configuration that the path ends up in.
std::string CheckCaPath(const std::string &value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '+' || c == '/';
    });
    if (value.empty() || (value.front() == '/' && plain && value.size() <= kMaxValueLength)) {
        return "";
    }
    return "takes an absolute file path of letters, digits and . _ - + /, or \"\" to clear it";
}

std::string CheckFacilities(const std::string &value) {
    return IsNameList(value, kFacilities) ? "" : NameListHelp("facility", kFacilities);
}

std::string CheckSeverities(const std::string &value) {
    return IsNameList(value, kSeverities) ? "" : NameListHelp("severity", kSeverities);
}

void AddSettingOptions(CLI::App *command, SettingOptions *options) {
    CLI::Option *enable = command->add_flag("--enable", options->enable, "Turn forwarding on");
    CLI::Option *disable = command->add_flag("--disable", options->disable, "Turn forwarding off");
    enable->excludes(disable);
    command->add_option("--server", options->server, "Remote server: host name or IP address")
        ->type_name("HOST")
        ->check(Check(CheckServer));
    command->add_option("--port", options->port, "Remote server port, 1 to 65535")
        ->type_name("N")
        ->check(Check(CheckPort));
    command->add_option("--transport", options->transport, "udp or tcp")
        ->type_name("udp|tcp")
        ->check(Check(CheckTransport));
    command->add_option("--tls", options->tls, "TLS on or off (needs tcp)")
        ->type_name("on|off")
        ->check(Check(CheckTls));
    command->add_option("--ca", options->ca, "CA certificate for TLS, absolute path")
        ->type_name("PATH")
        ->check(Check(CheckCaPath));
    command
        ->add_option("--facilities", options->facilities,
                     "Facility names, comma-separated (\"\" clears the list)")
        ->type_name("LIST")
        ->check(Check(CheckFacilities));
    command
        ->add_option("--severities", options->severities,
                     "Severity names, comma-separated (\"\" clears the list)")
        ->type_name("LIST")
        ->check(Check(CheckSeverities));
}

void ApplySettingOptions(const SettingOptions &options, VornSyslogSetting *setting) {
    if (options.enable) {
        setting->ServiceSet(1);
    }
    if (options.disable) {
        setting->ServiceSet(0);
    }
    if (options.server) {
        setting->ServerSet(*options.server);
    }
    if (options.port) {
        setting->PortSet(std::stoi(*options.port));
    }
    if (options.transport) {
        setting->TransModeSet(*options.transport == "udp" ? 1 : 0);
    }
    if (options.tls) {
        setting->SSLSet(*options.tls == "on" ? 1 : 0);
    }
    if (options.ca) {
        setting->CertPathSet(*options.ca);
    }
    if (options.facilities) {
        setting->FacilityStrSet(*options.facilities);
    }
    if (options.severities) {
        setting->SeverityStrSet(*options.severities);
    }
}

// TLS runs over TCP only; the daemon refuses the pair at start-up.
std::string CheckCombination(VornSyslogSetting &setting) {
    if (setting.SSLGet() != 0 && setting.TransModeGet() != 0) {
        return "--tls: on needs --transport tcp";
    }
    return "";
}

}  // namespace vornctl
