// Catches the log lines of the library's scripts: they send their reasons to the socket named by
// VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET, which the listener points at a socket of its own while it
// runs, so the tool can say why a run failed even on a host with no system log.
#ifndef VORNSYSLOGCTL_SCRIPT_LOG_H
#define VORNSYSLOGCTL_SCRIPT_LOG_H

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornctl {

struct ScriptLine {
    std::string tag;   // the script's tag, e.g. vorn-testscript
    std::string text;  // the message after "tag: "
};

// One syslog datagram as the scripts' logger writes it ("<PRI>TIMESTAMP TAG: TEXT").
ScriptLine ParseScriptLine(const std::string &datagram);

// In --json output: {"tag": ..., "text": ...}.
void to_json(nlohmann::json &object, const ScriptLine &line);

class ScriptLogListener {
  public:
    // echo: write each line to stderr as it arrives.
    explicit ScriptLogListener(bool echo);
    ~ScriptLogListener();
    ScriptLogListener(const ScriptLogListener &) = delete;
    ScriptLogListener &operator=(const ScriptLogListener &) = delete;

    // Whether the socket is in place; without it the scripts log where they would anyway.
    bool Listening() const { return fd_ >= 0; }

    // Ends listening, restores the variable and answers every line caught. The scripts have
    // ended by then, so every line they sent is already queued on the socket.
    std::vector<ScriptLine> Stop();

  private:
    void Receive(bool drain);
    void Loop();

    bool echo_;
    int fd_ = -1;
    std::string dir_;
    std::string path_;
    std::optional<std::string> previous_;  // the caller's own socket, which gets every line too
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<ScriptLine> lines_;
    bool stopped_ = false;
};

}  // namespace vornctl

#endif
