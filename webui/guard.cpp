/*
 * Checks text from the command line, request headers and the defaults file against narrow forms,
 * and refuses what does not fit instead of repairing it. SplitHostPort and IsAddressLiteral serve
 * both ParseListen and Guard::HostAllowed, so a change to either affects the listening address and
 * the Host check alike. OriginAllowed builds on HostAllowed and needs the Host of the same
 * request. TokenStore stands apart: Issue and Valid share tokens_ under one mutex, so server
 * threads may call them at the same time.
 */
#include "guard.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <vornsc.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace webui {
namespace {

// The limit of five digits keeps std::stol in the callers from overflowing; 99999 still passes, so
// the range is theirs to check.
bool AllDigits(const std::string &text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsAddressLiteral(const std::string &host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// "host:port" or "[v6]:port" into host (brackets dropped) and port text.
bool SplitHostPort(const std::string &text, std::string *host, std::string *port) {
    std::size_t colon;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // "[::1]" without a port is refused here. For "[::1]:8470" close is 4, the host is "::1"
        // and the port starts at 6.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        *host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            return false;
        }
        *host = text.substr(0, colon);
        // A bare IPv6 address is ambiguous: "::1:8470" would split into "::1" and 8470, so
        // brackets are required.
        if (host->find(':') != std::string::npos) {
            return false;
        }
    }
    *port = text.substr(colon + 1);
    return AllDigits(*port);
}

// The host[:port] part of an origin.
std::string Authority(const std::string &origin) {
    const std::size_t slashes = origin.find("://");
    return slashes == std::string::npos ? "" : origin.substr(slashes + 3);
}

// Quotes, spaces and $ are outside the set, so a value such as $HOME/x or one with an unmatched
// quote is refused, not taken literally.
bool SafePath(const std::string &path) {
    if (path.empty() || path.front() != '/' || path.size() > VORNSC_VALUE_MAX) {
        return false;
    }
    return std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '+' || c == '/';
    });
}

}  // namespace

// Names, even localhost, are refused because HttpServer::Bind takes address literals only. *host
// may be written even when the result is false; *port is set only on success.
bool ParseListen(const std::string &text, std::string *host, int *port) {
    std::string port_text;
    if (!SplitHostPort(text, host, &port_text) || !IsAddressLiteral(*host)) {
        return false;
    }
    const long value = std::stol(port_text);
    if (value > 65535) {
        return false;
    }
    *port = static_cast<int>(value);
    return true;
}

bool IsLoopback(const std::string &host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Origins are later compared byte for byte, so upper case and a trailing slash are refused here;
// neither would match what a browser sends.
bool IsOriginText(const std::string &origin) {
    const std::size_t slashes = origin.find("://");
    if (slashes == std::string::npos || origin.size() > 255) {
        return false;
    }
    const std::string scheme = origin.substr(0, slashes);
    const std::string authority = origin.substr(slashes + 3);
    return (scheme == "http" || scheme == "https") && !authority.empty() &&
           std::all_of(authority.begin(), authority.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                      c == ':' || c == '[' || c == ']';
           });
}

bool Guard::HostAllowed(const std::string &host) const {
    for (const std::string &origin : origins_) {
        if (Authority(origin) == host) {
            return true;
        }
    }
    std::string name;
    std::string port;
    if (!SplitHostPort(host, &name, &port) || std::stol(port) != port_) {
        return false;
    }
    return name == "localhost" || IsAddressLiteral(name);
}

bool Guard::OriginAllowed(const std::string &origin, const std::string &host) const {
    if (origin.empty()) {
        return false;
    }
    if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) {
        return true;
    }
    // Only http, as this server speaks no TLS itself; an https origin has to be a configured one.
    return HostAllowed(host) && origin == "http://" + host;
}

std::string TokenStore::Issue() {
    unsigned char bytes[16];
    // On failure nothing is stored, and Valid refuses "" because stored tokens are 32 characters
    // long.
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        return "";
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The 33rd page load pushes out the first page's token; that page's POSTs are then refused
    // until it is reloaded.
    if (tokens_.size() >= kKept) {
        tokens_.erase(tokens_.begin());
    }
    tokens_.push_back(token);
    return token;
}

// A match does not use the token up; it stays good until newer ones push it out.
bool TokenStore::Valid(const std::string &token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    for (const std::string &kept : tokens_) {
        // Every byte compared, so the time does not tell how much of a guess was right.
        unsigned char differ = kept.size() == token.size() ? 0 : 1;
        // Runs over the stored length; a shorter guess is padded with zeros, and one of another
        // length already differs.
        for (std::size_t i = 0; i < kept.size(); ++i) {
            differ |= static_cast<unsigned char>(kept[i] ^ (i < token.size() ? token[i] : 0));
        }
        found = found || differ == 0;
    }
    return found;
}

bool ResolveSettingsFile(const std::string &defaults_file, const std::string &fallback_settings,
                         std::string *file, std::string *why) {
    *file = fallback_settings;
    struct stat info {};
    // Only an absent file gives the fallback. After any other stat failure info is still zero, so
    // the S_ISREG test below reports the error.
    if (stat(defaults_file.c_str(), &info) != 0 && errno == ENOENT) {
        return true;
    }
    std::ifstream in(defaults_file);
    if (!S_ISREG(info.st_mode) || !in) {
        *why = "defaults file " + defaults_file + " is not a readable file";
        return false;
    }
    const std::string key = "VORN_SYSLOGCLIENT_SETTINGS=";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t begin = line.find_first_not_of(" \t");
        // Comments, "export" lines and a space before the = do not match the key and are skipped
        // without an error.
        if (begin == std::string::npos || line.compare(begin, key.size(), key) != 0) {
            continue;
        }
        std::string value = line.substr(begin + key.size());
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // The first bad value ends the search with an error, even if a good line follows; among
        // good ones the last wins.
        if (!SafePath(value)) {
            *why = "defaults file " + defaults_file +
                   ": VORN_SYSLOGCLIENT_SETTINGS is not an absolute path of letters, digits and "
                   ". _ - + /";
            return false;
        }
        *file = value;
    }
    return true;
}

}  // namespace webui
