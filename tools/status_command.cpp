#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "reasons.h"
#include "script_log.h"
#include "settings_view.h"

namespace vornctl {
namespace {

constexpr int kStatusSeconds = 10;
constexpr std::size_t kMostOutput = 65536;

struct ScriptRun {
    int status = -1;  // exit status, -1 when it did not end by itself
    std::string out;
    std::string failure;
};

// Runs "runscript.sh status" without a shell and reads its stdout, for at most kStatusSeconds.
ScriptRun RunStatusScript() {
    ScriptRun run;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run.failure = "no pipe for the run script";
        return run;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        run.failure = "the run script could not be started";
        return run;
    }
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(kRunScript, kRunScript, "status", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStatusSeconds);
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd entry{pipe_fds[0], POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        if (run.out.size() < kMostOutput) {
            run.out.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(pipe_fds[0]);
    if (timed_out) {
        kill(pid, SIGKILL);
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        run.failure = "the run script's status did not answer within " +
                      std::to_string(kStatusSeconds) + " s";
    } else if (WIFEXITED(wait_status)) {
        run.status = WEXITSTATUS(wait_status);
    } else {
        run.failure =
            "the run script's status was killed by signal " + std::to_string(WTERMSIG(wait_status));
    }
    return run;
}

bool IsNumber(const std::string &text) {
    return !text.empty() && text.size() <= 18 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// "running pid=1234 server=... tls=0 ..." as its pairs, in their order.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string &line) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = line.find(' ');
    while (start != std::string::npos) {
        const std::size_t end = line.find(' ', start + 1);
        const std::string word = line.substr(start + 1, end - start - 1);
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos && equals > 0) {
            pairs.emplace_back(word.substr(0, equals), word.substr(equals + 1));
        }
        start = end;
    }
    return pairs;
}

}  // namespace

int RunStatus(const Output &output) {
    std::string failure;
    ScriptRun run;
    std::vector<ScriptLine> lines;
    if (access(kRunScript, X_OK) != 0) {
        failure = std::string(kRunScript) + " is missing or not executable";
    } else {
        ScriptLogListener listener(output.verbose);
        run = RunStatusScript();
        lines = listener.Stop();
        failure = run.failure;
    }
    std::string line = run.out.substr(0, run.out.find('\n'));
    const bool running = failure.empty() && run.status == 0 && line.rfind("running", 0) == 0 &&
                         (line.size() == 7 || line[7] == ' ');
    const bool stopped = failure.empty() && run.status == kExitNotRunning && line == "not running";
    if (failure.empty() && !running && !stopped) {
        std::string why;
        for (const ScriptLine &script_line : lines) {
            why += (why.empty() ? "" : "; ") + script_line.text;
        }
        failure = "the run script's status exited " + std::to_string(run.status) +
                  (why.empty() ? " with \"" + line + "\"" : ": " + why);
    }
    if (!failure.empty()) {
        if (output.json) {
            PrintJson({{"running", nullptr}, {"reasons", {failure}}});
        } else {
            Complain("status: " + failure);
        }
        return kExitFailed;
    }
    const auto pairs = Pairs(line);
    if (output.json) {
        nlohmann::json object = {{"running", running}};
        for (const auto &[key, value] : pairs) {
            if (key == "tls") {
                object[key] = value == "1";
            } else if (IsNumber(value)) {
                object[key] = std::stoll(value);
            } else {
                object[key] = value;
            }
        }
        PrintJson(object);
    } else {
        std::cout << Row("forwarding", running ? "running" : "not running");
        for (const auto &[key, value] : pairs) {
            std::cout << Row(key, key == "tls" ? (value == "1" ? "on" : "off") : value);
        }
        std::cout << std::flush;
    }
    return running ? kExitOk : kExitNotRunning;
}

}  // namespace vornctl
