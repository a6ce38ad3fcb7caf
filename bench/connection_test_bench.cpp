// SendTestLogMsg of the production library with the real test script and syslog-ng, against
// syslog-ng receivers on the loopback of a private network namespace (the end-to-end tests'
// set-up), beside the floors that its fixed sleeps set:
//   success over UDP, TCP and TLS: 20 tests each, median wall time against the first 0.5 s
//   sleep, and the test messages that the receiver got per test;
//   failure against a closed TCP port: 5 tests, median against the 3.0 s of the wait phase,
//   and whether a daemon or socket was left behind.
// The calls that the library makes (system, popen/pclose, usleep) bind to this binary's
// wrappers (exported, so they come first), which time them, so each test splits into start,
// sleeps, statistics, stop and the rest. Then the test script runs on its own under xtrace to
// split start and stop further.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_env.h"
#include "support/sandbox.h"
#include "vornsyslogclient.h"

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What one SendTestLogMsg spent in each of the calls it makes, in seconds.
struct Phases {
    double start = 0;
    double sleep = 0;
    double stats = 0;
    double stop = 0;
    int sleeps = 0;
    int statsCalls = 0;
};

bool tracing = false;
Phases phases;
double popenBegan = 0;

template <typename Function>
Function Real(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int system(const char *command) {
    static const auto real = Real<int (*)(const char *)>("system");
    const double began = Now();
    const int status = real(command);
    if (tracing && command != nullptr) {
        const double took = Now() - began;
        if (std::strstr(command, "testscript.sh start") != nullptr) {
            phases.start += took;
        } else if (std::strstr(command, "testscript.sh stop") != nullptr) {
            phases.stop += took;
        }
    }
    return status;
}

extern "C" __attribute__((visibility("default"))) FILE *popen(const char *command,
                                                              const char *mode) {
    static const auto real = Real<FILE *(*)(const char *, const char *)>("popen");
    popenBegan = Now();
    return real(command, mode);
}

extern "C" __attribute__((visibility("default"))) int pclose(FILE *stream) {
    static const auto real = Real<int (*)(FILE *)>("pclose");
    const int status = real(stream);
    if (tracing) {
        phases.stats += Now() - popenBegan;
        ++phases.statsCalls;
    }
    return status;
}

extern "C" __attribute__((visibility("default"))) int usleep(useconds_t microseconds) {
    static const auto real = Real<int (*)(useconds_t)>("usleep");
    const double began = Now();
    const int result = real(microseconds);
    if (tracing) {
        phases.sleep += Now() - began;
        ++phases.sleeps;
    }
    return result;
}

namespace {

using vorn::test::E2eEnv;

const char kScript[] = "/usr/vorn/syslogclient/scripts/testscript.sh";
const int kClosedPort = 5199;

struct Case {
    const char *name;
    const char *proto;  // of the receiver; "" for none
    int port;
    const char *server;
    int transMode;
    int ssl;
    bool withCa;
};

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Result {
    std::vector<double> total;
    std::vector<Phases> phases;
    int failures = 0;  // answers other than the expected one
    int leftBehind = 0;
    double messagesPerTest = -1;
};

Result RunCase(E2eEnv &env, const Case &c, int runs, int expected) {
    Result result;
    VornSyslogSetting setting;
    setting.ServerSet(c.server);
    setting.PortSet(c.port);
    setting.TransModeSet(c.transMode);
    setting.SSLSet(c.ssl);
    setting.CertPathSet(c.withCa ? env.Dir() + "/ca.pem" : "");
    if (c.proto[0] != '\0' && !env.StartReceiver(c.name, c.proto, "127.0.0.1", c.port, "server")) {
        std::fprintf(stderr, "cannot start the %s receiver\n", c.name);
        std::exit(1);
    }
    for (int run = 0; run < runs; ++run) {
        phases = Phases();
        tracing = true;
        const double began = Now();
        const int answer = setting.SendTestLogMsg();
        result.total.push_back(Now() - began);
        tracing = false;
        result.phases.push_back(phases);
        result.failures += answer == expected ? 0 : 1;
        result.leftBehind += env.TestDaemonLeftBehind() ? 1 : 0;
    }
    if (c.proto[0] != '\0') {
        const std::string message =
            "Test message from Vornway Syslog Client from (" + env.ExpectedAddress() + ")";
        const std::vector<std::string> arrived = env.StopReceiver(c.name);
        result.messagesPerTest =
            static_cast<double>(std::count(arrived.begin(), arrived.end(), message)) / runs;
    }
    return result;
}

// The script's own steps, from its xtrace: each step starts at its first traced command.
struct Step {
    const char *name;
    const char *marker;  // the first traced run of this command starts the step
};

const Step kStartSteps[] = {
    {"bash, sourcing", ""},
    {"setting checks", "vorn_check_client_settings"},
    {"clear old daemon", "clear_old_daemon"},
    {"preflight", "preflight"},
    {"state dir, config", "make_state_dir"},
    {"syslog-ng launch", "syslog-ng"},
};
const Step kStopSteps[] = {
    {"bash, sourcing", ""},
    {"daemon's counters", "destination_idle"},
    {"end daemon", "vorn_end_daemon"},
    {"remove files", "remove_sockets"},
};

// Runs the script's action under xtrace with a time stamp on every traced line; answers the
// seconds of each step and the untraced-comparable total.
std::vector<double> TraceScript(const std::string &variables, const char *action,
                                const std::vector<Step> &steps, int *shortSleeps) {
    const std::string trace = "/tmp/bench-trace";
    // PS4 is not taken from the environment by a root shell, so the script is sourced by a
    // shell that sets it; $0 stays the script's own path.
    const std::string command =
        variables +
        " bash -c 'PS4=\"+ \\$EPOCHREALTIME \"; BASH_XTRACEFD=9; set -x; . \"$0\" \"$1\"' " +
        kScript + " " + action + " 9>" + trace + " >/dev/null 2>&1";
    const double began = WallNow();
    tracing = false;
    system(command.c_str());
    const double ended = WallNow();

    std::vector<double> starts(steps.size(), -1);
    starts[0] = began;
    *shortSleeps = 0;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const std::size_t stamp = line.find_first_not_of('+');
        if (stamp == std::string::npos || line.compare(stamp, 1, " ") != 0) {
            continue;
        }
        char *end = nullptr;
        const double at = std::strtod(line.c_str() + stamp + 1, &end);
        if (end == nullptr || *end != ' ') {
            continue;
        }
        const std::string text(end + 1);
        if (text == "sleep 0.005") {
            ++*shortSleeps;
        }
        for (std::size_t i = 1; i < steps.size(); ++i) {
            const std::string marker = steps[i].marker;
            if (starts[i] < 0 && (text == marker || text.rfind(marker + " ", 0) == 0)) {
                starts[i] = at;
            }
        }
    }
    std::vector<double> seconds;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        double next = ended;
        for (std::size_t j = i + 1; j < steps.size(); ++j) {
            if (starts[j] >= 0) {
                next = starts[j];
                break;
            }
        }
        seconds.push_back(starts[i] < 0 ? 0 : next - starts[i]);
    }
    seconds.push_back(ended - began);
    return seconds;
}

void PrintRow(const std::string &figure, const std::string &ours, const std::string &reference,
              double ratio) {
    std::printf("%-46s %12s %12s %7.2f\n", figure.c_str(), ours.c_str(), reference.c_str(), ratio);
}

std::string Seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", value);
    return text;
}

std::string Milliseconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", value * 1000);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 20;
    int failureRuns = 5;
    if (argc > 1) {
        runs = std::max(1, std::atoi(argv[1]));
    }
    if (argc > 2) {
        failureRuns = std::max(1, std::atoi(argv[2]));
    }
    std::string why;
    if (!vorn::test::SandboxEnter(&why)) {
        std::fprintf(stderr, "connection_test_bench: no private mount namespace here: %s\n",
                     why.c_str());
        return 77;
    }
    E2eEnv env;
    if (!env.SetUp(true, &why) || !env.MakeCertificates()) {
        std::fprintf(stderr, "connection_test_bench: no receivers here: %s\n", why.c_str());
        return 77;
    }

    const Case successes[] = {
        {"udp", "udp", 5140, "127.0.0.1", 1, 0, false},
        {"tcp", "tcp", 5141, "127.0.0.1", 0, 0, false},
        {"tls", "tls", 5142, "localhost", 0, 1, true},
    };
    const Case closed = {"closed-tcp", "", kClosedPort, "127.0.0.1", 0, 0, false};

    std::map<std::string, Result> results;
    for (const Case &c : successes) {
        results[c.name] = RunCase(env, c, runs, 0);
    }
    results[closed.name] = RunCase(env, closed, failureRuns, -1);

    std::printf("\n%-46s %12s %12s %7s\n", "figure", "ours", "reference", "ratio");
    for (const Case &c : successes) {
        const Result &r = results[c.name];
        const double median = Median(r.total);
        PrintRow(std::string(c.name) + ": median of " + std::to_string(runs) + " tests",
                 Seconds(median), Seconds(0.5), median / 0.5);
        char count[32];
        std::snprintf(count, sizeof count, "%.2f", r.messagesPerTest);
        PrintRow(std::string(c.name) + ": messages received per test", count, "1.00",
                 r.messagesPerTest);
    }
    {
        const Result &r = results[closed.name];
        const double median = Median(r.total);
        PrintRow("closed TCP port: median of " + std::to_string(failureRuns) + " tests",
                 Seconds(median), Seconds(3.0), median / 3.0);
    }
    std::printf("\n%-14s %8s %8s %8s %8s %8s %8s %7s %7s %5s %5s\n", "case", "total", "start",
                "sleeps", "stats", "stop", "rest", "sleeps#", "stats#", "fail", "left");
    for (const auto &[name, r] : results) {
        std::vector<double> start, sleep, stats, stop, rest;
        std::vector<double> sleeps, statsCalls;
        for (std::size_t i = 0; i < r.total.size(); ++i) {
            const Phases &p = r.phases[i];
            start.push_back(p.start);
            sleep.push_back(p.sleep);
            stats.push_back(p.stats);
            stop.push_back(p.stop);
            rest.push_back(r.total[i] - p.start - p.sleep - p.stats - p.stop);
            sleeps.push_back(p.sleeps);
            statsCalls.push_back(p.statsCalls);
        }
        std::printf("%-14s %8s %8s %8s %8s %8s %8s %7.1f %7.1f %5d %5d\n", name.c_str(),
                    Milliseconds(Median(r.total)).c_str(), Milliseconds(Median(start)).c_str(),
                    Milliseconds(Median(sleep)).c_str(), Milliseconds(Median(stats)).c_str(),
                    Milliseconds(Median(stop)).c_str(), Milliseconds(Median(rest)).c_str(),
                    Median(sleeps), Median(statsCalls), r.failures, r.leftBehind);
    }
    std::printf(
        "(medians of each column over the tests; fail: answers other than 0, or -1 for the"
        " closed port; left: tests after which a daemon or socket was left)\n");

    // The script on its own, traced: where its start and stop spend their time.
    const std::vector<Step> startSteps(std::begin(kStartSteps), std::end(kStartSteps));
    const std::vector<Step> stopSteps(std::begin(kStopSteps), std::end(kStopSteps));
    std::printf("\nscript under xtrace (median of 5; xtrace itself slows the traced steps)\n");
    std::printf("%-10s %-24s %10s\n", "case", "step", "time");
    for (const Case &c : successes) {
        if (!env.StartReceiver(c.name + std::string("-trace"), c.proto, "127.0.0.1", c.port,
                               "server")) {
            continue;
        }
        const std::string variables =
            std::string("SYSLOGNG_CLIENT_IP=") + c.server +
            " SYSLOGNG_CLIENT_PORT=" + std::to_string(c.port) +
            " SYSLOGNG_CLIENT_TRANS_MODE=" + (c.transMode != 0 ? "udp" : "tcp") +
            " SYSLOGNG_CLIENT_SSL=" + (c.ssl == 1 ? "1" : "0") +
            " SYSLOGNG_CLIENT_CA_FILE_PATH=" + (c.withCa ? env.Dir() + "/ca.pem" : "");
        std::vector<std::vector<double>> startTimes(startSteps.size() + 1);
        std::vector<std::vector<double>> stopTimes(stopSteps.size() + 1);
        std::vector<double> shortSleeps;
        for (int run = 0; run < 5; ++run) {
            int sleeps = 0;
            const std::vector<double> s = TraceScript(variables, "start", startSteps, &sleeps);
            for (std::size_t i = 0; i < s.size(); ++i) {
                startTimes[i].push_back(s[i]);
            }
            usleep(100000);
            const std::vector<double> t = TraceScript("", "stop", stopSteps, &sleeps);
            for (std::size_t i = 0; i < t.size(); ++i) {
                stopTimes[i].push_back(t[i]);
            }
            shortSleeps.push_back(sleeps);
        }
        env.StopReceiver(c.name + std::string("-trace"));
        for (std::size_t i = 0; i < startSteps.size(); ++i) {
            std::printf("%-10s start: %-17s %10s\n", c.name, startSteps[i].name,
                        Milliseconds(Median(startTimes[i])).c_str());
        }
        std::printf("%-10s start: %-17s %10s\n", c.name, "(all)",
                    Milliseconds(Median(startTimes.back())).c_str());
        for (std::size_t i = 0; i < stopSteps.size(); ++i) {
            std::printf("%-10s stop: %-18s %10s\n", c.name, stopSteps[i].name,
                        Milliseconds(Median(stopTimes[i])).c_str());
        }
        std::printf("%-10s stop: %-18s %10s  (%.0f polls of 5 ms)\n", c.name, "(all)",
                    Milliseconds(Median(stopTimes.back())).c_str(), Median(shortSleeps));
    }
    return 0;
}
