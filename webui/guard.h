// What the settings page lets through: where it listens, which Host and Origin a request may
// carry, the per-session tokens, and which settings file it serves. No HTTP in here, so the rules
// can be tested on their own.
#ifndef VORN_WEBUI_GUARD_H
#define VORN_WEBUI_GUARD_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace webui {

// HOST:PORT, [V6]:PORT; PORT 0 asks the kernel for a free one. False for anything else.
bool ParseListen(const std::string &text, std::string *host, int *port);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(const std::string &host);

// An origin as the browser sends it: scheme://host[:port], lower case, no path.
bool IsOriginText(const std::string &origin);

class Guard {
  public:
    // port: where the page listens; origins: the public origins of a reverse proxy in front.
    Guard(int port, std::vector<std::string> origins) : port_(port), origins_(std::move(origins)) {}

    // Whether a request's Host header names this page: an address literal or localhost with the
    // listening port, or the host of a configured origin. A name that only resolves here (a
    // rebinding attack) is refused, so a foreign page can never read a token.
    bool HostAllowed(const std::string &host) const;
    // Whether a changing request's Origin is this page's own: http://HOST for an allowed Host, or
    // a configured origin.
    bool OriginAllowed(const std::string &origin, const std::string &host) const;

  private:
    int port_;
    std::vector<std::string> origins_;
};

// Tokens handed out with the page, one per page load; the oldest go first past kKept.
class TokenStore {
  public:
    static constexpr std::size_t kKept = 32;
    // A new token (32 hex digits from getrandom), or "" when no randomness could be had.
    std::string Issue();
    bool Valid(const std::string &token) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> tokens_;
};

// The service's settings file as the service resolves it: VORN_SYSLOGCLIENT_SETTINGS from the
// defaults file when it names one, else fallback_settings. False with *why when the defaults
// file exists but cannot be read, or names a path that is not absolute and plain.
bool ResolveSettingsFile(const std::string &defaults_file, const std::string &fallback_settings,
                         std::string *file, std::string *why);

}  // namespace webui

#endif
