/*
 * Collects the log lines that scripts send while the tool runs them. The constructor binds a
 * datagram socket in a fresh temporary directory, publishes its path in an environment variable
 * and starts a thread that receives and parses the lines. The listener must therefore exist before
 * a script is started, so that the script inherits the variable. Stop ends the thread, picks up
 * what is still queued, undoes the set-up and returns the lines.
 */
#include "script_log.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace vornctl {
namespace {

constexpr const char *kVariable = "VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET";

// A TMPDIR of at most 63 characters plus 30 for the directory and socket names makes 93, which
// fits the 108 bytes of sun_path on Linux with its closing zero. A relative or longer TMPDIR gives
// way to /tmp.
std::string TempParent() {
    const char *tmp = std::getenv("TMPDIR");
    // Room for "/vornsyslogctl.XXXXXX/log.sock" in sun_path.
    if (tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) < 64) {
        return tmp;
    }
    return "/tmp";
}

}  // namespace

// "<13>10:00:00 demo[42]: started" loses its priority, splits at the first ": ", keeps the last
// word before it and drops the process number: the tag is demo and the text is started. Without ":
// " the tag is empty and all the remaining text is kept.
ScriptLine ParseScriptLine(const std::string &datagram) {
    std::string text = datagram;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    if (!text.empty() && text[0] == '<') {
        const std::size_t end = text.find('>');
        if (end != std::string::npos) {
            text.erase(0, end + 1);
        }
    }
    // The timestamp's colons are followed by digits, so the first ": " ends the tag.
    const std::size_t colon = text.find(": ");
    if (colon == std::string::npos) {
        return {"", text};
    }
    std::string head = text.substr(0, colon);
    const std::size_t blank = head.rfind(' ');
    std::string tag = blank == std::string::npos ? head : head.substr(blank + 1);
    const std::size_t pid = tag.find('[');
    if (pid != std::string::npos) {
        tag.erase(pid);
    }
    return {tag, text.substr(colon + 2)};
}

void to_json(nlohmann::json &object, const ScriptLine &line) {
    object = {{"tag", line.tag}, {"text", line.text}};
}

// A failure on the way returns early instead of throwing: the variable is untouched, no thread
// runs, and Stop removes only what had been made.
ScriptLogListener::ScriptLogListener(bool echo) : echo_(echo) {
    std::string dir = TempParent() + "/vornsyslogctl.XXXXXX";
    // mkdtemp writes the real name over the X's in place, so dir can be used for the socket path
    // only after this call.
    if (mkdtemp(dir.data()) == nullptr) {
        return;
    }
    dir_ = dir;
    path_ = dir + "/log.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // The directory is private (mkdtemp makes it 0700), so only this user can write here.
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
    // The old value is copied before setenv replaces it; Receive forwards to it and Stop restores
    // it. The variable is set only once the socket is bound, and before the thread starts, because
    // changing the environment is not thread-safe.
    if (const char *old = std::getenv(kVariable)) {
        previous_ = old;
    }
    setenv(kVariable, path_.c_str(), 1);
    thread_ = std::thread([this] { Loop(); });
}

ScriptLogListener::~ScriptLogListener() {
    Stop();
}

// Takes one datagram, or with drain every one that is queued; MSG_DONTWAIT makes recv fail on an
// empty queue, which ends the loop.
void ScriptLogListener::Receive(bool drain) {
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
            return;
        }
        const std::string datagram(buffer.data(), static_cast<std::size_t>(got));
        // An outer listener named by the variable still gets each datagram in its raw form. The
        // send does not wait and its result is ignored, so a full or vanished outer socket cannot
        // hold up this one.
        if (previous_) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (previous_->size() < sizeof address.sun_path) {
                std::memcpy(address.sun_path, previous_->c_str(), previous_->size() + 1);
                sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&address), sizeof address);
            }
        }
        ScriptLine line = ParseScriptLine(datagram);
        if (echo_) {
            std::cerr << (line.tag.empty() ? "" : line.tag + ": ") << line.text << std::endl;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
        if (!drain) {
            return;
        }
    }
}

void ScriptLogListener::Loop() {
    while (!stopping_) {
        pollfd entry{fd_, POLLIN, 0};
        // The 50 ms limit lets the thread notice stopping_ even when no script writes anything.
        if (poll(&entry, 1, 50) > 0) {
            Receive(false);
        }
    }
}

// The steps run once, and a later call, such as the destructor's, only returns the lines again.
// The thread is joined first, so that nothing else uses fd_ or the environment while they are
// changed here.
std::vector<ScriptLine> ScriptLogListener::Stop() {
    if (!stopped_) {
        stopped_ = true;
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            // Lines sent just before the stop may still wait in the socket, so they are read
            // before it is closed.
            Receive(true);
            close(fd_);
            fd_ = -1;
            if (previous_) {
                setenv(kVariable, previous_->c_str(), 1);
            } else {
                unsetenv(kVariable);
            }
        }
        // The socket file goes first because rmdir removes only an empty directory.
        if (!path_.empty()) {
            unlink(path_.c_str());
        }
        if (!dir_.empty()) {
            rmdir(dir_.c_str());
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

}  // namespace vornctl
