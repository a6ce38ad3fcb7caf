// SendTestLogMsg of the production library with the real test script and syslog-ng, against
// syslog-ng receivers in a private network namespace (the end-to-end tests' set-up), directly on
// loopback and through the network-conditions relay (tests/e2e/netem.py), beside the floors that
// its fixed sleeps set:
//   success over UDP, TCP and TLS on loopback and over TLS at 25 and 100 ms round trip: RUNS
//   tests each, the cases interleaved in a new random order every round; median wall time
//   against the first 0.5 s sleep (and, over the relay, against 0.5 s + 0.1 s + 3 round trips),
//   and the test messages that the receiver got in each single test (lowest and highest);
//   failure against a closed TCP port: 5 tests, median against the 3.0 s of the wait phase.
// The calls that the library makes (system, popen/pclose, usleep) bind to this binary's
// wrappers (exported, so they come first), which time them, so each test splits into start,
// sleeps, statistics, stop and the rest. Then the test script runs on its own under xtrace to
// split start and stop further.
//   connection_test_bench [RUNS [FAILURE_RUNS]]
//   connection_test_bench soak ROUNDS    TCP and TLS at 0, 25, 100 and 300 ms round trip, the
//                                        ticket-sending TLS server and a receiver that stalls
//                                        for 1 s, ROUNDS interleaved rounds: losses, duplicates,
//                                        time against the round-trip budget, leftovers.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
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
    const char *proto;  // of the receiver: udp, tcp, tls, or "tickets"; "" for none
    int port;           // the one the daemon talks to
    const char *server;
    int transMode;
    int ssl;
    bool withCa;
    double rtt = 0;               // seconds; above 0 (or with relay options) through the relay
    const char *relay = nullptr;  // further relay options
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
    std::vector<int> received;  // test messages that reached the receiver, per test
    int failures = 0;           // answers other than the expected one
    int leftBehind = 0;
};

bool ThroughRelay(const Case &c) {
    return c.rtt > 0 || c.relay != nullptr;
}

std::string ReceiverName(const Case &c) {
    return std::string(c.name) + "-rx";
}

// The receiver, and the relay in front of it when the case has one.
bool StartCase(E2eEnv &env, const Case &c) {
    const int port = ThroughRelay(c) ? c.port + 100 : c.port;
    bool ok = true;
    if (std::strcmp(c.proto, "tickets") == 0) {
        ok = env.StartFixture(ReceiverName(c), "tls " + std::to_string(port) +
                                                   " @@/server.pem @@/server.key @@/" +
                                                   ReceiverName(c) + ".log");
    } else if (c.proto[0] != '\0') {
        ok = env.StartReceiver(ReceiverName(c), c.proto, "127.0.0.1", port, "server");
    }
    if (ok && ThroughRelay(c)) {
        char delay[32];
        std::snprintf(delay, sizeof delay, "%g", c.rtt * 1000 / 2);
        ok = env.StartFixture(std::string(c.name) + "-relay",
                              "relay " + std::to_string(c.port) + " " + std::to_string(port) +
                                  " --delay " + delay + " " + (c.relay ? c.relay : ""));
    }
    return ok;
}

std::string Message(E2eEnv &env) {
    return "Test message from Vornway Syslog Client from (" + env.ExpectedAddress() + ")";
}

// Test messages in the receiver's file so far. syslog-ng receivers write $MSG, the fixture's
// whole lines, so a line counts when it holds the message.
int Arrived(E2eEnv &env, const Case &c) {
    const std::vector<std::string> lines =
        vorn::test::ReadLines(env.Dir() + "/" + ReceiverName(c) + ".log");
    const std::string message = Message(env);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(message) != std::string::npos;
    }));
}

// One test of case c; what reached the receiver is counted once the file has grown (up to 1 s)
// and stayed so for 50 ms more, so that a late duplicate is counted with its test.
void RunOnce(E2eEnv &env, const Case &c, int expected, Result *result) {
    VornSyslogSetting setting;
    setting.ServerSet(c.server);
    setting.PortSet(c.port);
    setting.TransModeSet(c.transMode);
    setting.SSLSet(c.ssl);
    setting.CertPathSet(c.withCa ? env.Dir() + "/ca.pem" : "");
    const int before = c.proto[0] != '\0' ? Arrived(env, c) : 0;
    phases = Phases();
    tracing = true;
    const double began = Now();
    const int answer = setting.SendTestLogMsg();
    result->total.push_back(Now() - began);
    tracing = false;
    result->phases.push_back(phases);
    result->failures += answer == expected ? 0 : 1;
    result->leftBehind += env.TestDaemonLeftBehind() ? 1 : 0;
    if (c.proto[0] != '\0') {
        int now = Arrived(env, c);
        for (int i = 0; i < 50 && now == before; ++i) {
            usleep(20000);
            now = Arrived(env, c);
        }
        usleep(50000);
        result->received.push_back(Arrived(env, c) - before);
    }
}

// Every case RUNS times, in rounds that take the cases in a new random order each time.
std::map<std::string, Result> RunInterleaved(E2eEnv &env, const std::vector<Case> &cases, int runs,
                                             int expected) {
    std::map<std::string, Result> results;
    std::vector<std::size_t> order(cases.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::mt19937 random(20261224);
    for (int run = 0; run < runs; ++run) {
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t i : order) {
            RunOnce(env, cases[i], expected, &results[cases[i].name]);
        }
    }
    return results;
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
    {"closer (python)", "/usr/bin/python3"},
    {"end daemon", "vorn_end_daemon"},
    {"remove files", "finish_stop"},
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

void PrintReceived(const std::string &name, const Result &r) {
    if (r.received.empty()) {
        return;
    }
    const auto [low, high] = std::minmax_element(r.received.begin(), r.received.end());
    char text[48];
    std::snprintf(text, sizeof text, "%d..%d", *low, *high);
    PrintRow(name + ": messages received per test (min..max)", text, "1..1",
             *low == 1 && *high == 1 ? 1.0 : 0.0);
}

// The fastest and the slowest test, the ratio the slowest one's.
void PrintSpread(const std::string &name, const Result &r, double floor) {
    if (r.total.empty()) {
        return;
    }
    const auto [low, high] = std::minmax_element(r.total.begin(), r.total.end());
    char text[48];
    std::snprintf(text, sizeof text, "%.3f..%.3f", *low, *high);
    PrintRow(name + ": fastest..slowest test (s)", text, Seconds(floor), *high / floor);
}

// Losses and duplicates over the link matrix, with the round-trip budget of each case.
int Soak(E2eEnv &env, int rounds) {
    const std::vector<Case> cases = {
        {"tcp-rtt0", "tcp", 5150, "127.0.0.1", 0, 0, false, 0, "--delay 0"},
        {"tcp-rtt25", "tcp", 5151, "127.0.0.1", 0, 0, false, 0.025},
        {"tcp-rtt100", "tcp", 5152, "127.0.0.1", 0, 0, false, 0.100},
        {"tcp-rtt300", "tcp", 5153, "127.0.0.1", 0, 0, false, 0.300},
        {"tls-rtt0", "tls", 5154, "localhost", 0, 1, true, 0, "--delay 0"},
        {"tls-rtt25", "tls", 5155, "localhost", 0, 1, true, 0.025},
        {"tls-rtt100", "tls", 5156, "localhost", 0, 1, true, 0.100},
        {"tls-rtt300", "tls", 5157, "localhost", 0, 1, true, 0.300},
        {"tls-tickets", "tickets", 5158, "localhost", 0, 1, true, 0.010},
        {"tcp-stall-1s", "tcp", 5159, "127.0.0.1", 0, 0, false, 0, "--every 2 --stall 1"},
        {"tls-stall-1s", "tls", 5160, "localhost", 0, 1, true, 0, "--every 2 --nth 1 --stall 1"},
    };
    for (const Case &c : cases) {
        if (!StartCase(env, c)) {
            std::fprintf(stderr, "cannot start the %s case\n", c.name);
            return 1;
        }
    }
    const std::map<std::string, Result> results = RunInterleaved(env, cases, rounds, 0);
    std::printf("\n%-14s %6s %6s %6s %6s %6s %10s %10s %10s %5s\n", "case", "tests", "passed",
                "lost", "dupl", "msgs", "median", "max", "budget", "left");
    int passed = 0, lost = 0, duplicated = 0, messages = 0, left = 0;
    for (const Case &c : cases) {
        const Result &r = results.at(c.name);
        int casePassed = 0, caseLost = 0, caseDuplicated = 0, caseMessages = 0;
        casePassed = static_cast<int>(r.total.size()) - r.failures;
        for (int got : r.received) {
            caseMessages += got;
            caseLost += got == 0 ? 1 : 0;
            caseDuplicated += got > 1 ? got - 1 : 0;
        }
        const double budget = 0.5 + 0.1 + 3 * c.rtt;
        const double median = Median(r.total);
        const double max = *std::max_element(r.total.begin(), r.total.end());
        std::printf("%-14s %6zu %6d %6d %6d %6.2f %10s %10s %10s %5d\n", c.name, r.total.size(),
                    casePassed, caseLost, caseDuplicated,
                    casePassed > 0 ? static_cast<double>(caseMessages) / casePassed : 0,
                    Seconds(median).c_str(), Seconds(max).c_str(), Seconds(budget).c_str(),
                    r.leftBehind);
        passed += casePassed;
        lost += caseLost;
        duplicated += caseDuplicated;
        messages += caseMessages;
        left += r.leftBehind;
    }
    std::printf(
        "all: %d passing tests, %d messages (%.2f per passing test), %d lost, %d"
        " duplicated, %d tests left something behind\n",
        passed, messages, passed > 0 ? static_cast<double>(messages) / passed : 0, lost, duplicated,
        left);
    std::printf(
        "(lost: tests whose message did not reach the receiver; msgs: messages per passing"
        " test; budget: 0.5 s + 0.1 s + 3 round trips)\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const bool soak = argc > 1 && std::strcmp(argv[1], "soak") == 0;
    int runs = 20;
    int failureRuns = 5;
    if (soak) {
        runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 19;
    } else {
        if (argc > 1) {
            runs = std::max(1, std::atoi(argv[1]));
        }
        if (argc > 2) {
            failureRuns = std::max(1, std::atoi(argv[2]));
        }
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
    if (soak) {
        return Soak(env, runs);
    }

    const std::vector<Case> successes = {
        {"udp", "udp", 5140, "127.0.0.1", 1, 0, false},
        {"tcp", "tcp", 5141, "127.0.0.1", 0, 0, false},
        {"tls", "tls", 5142, "localhost", 0, 1, true},
        {"tls-rtt25", "tls", 5143, "localhost", 0, 1, true, 0.025},
        {"tls-rtt100", "tls", 5144, "localhost", 0, 1, true, 0.100},
    };
    const Case closed = {"closed-tcp", "", kClosedPort, "127.0.0.1", 0, 0, false};
    for (const Case &c : successes) {
        if (!StartCase(env, c)) {
            std::fprintf(stderr, "cannot start the %s case\n", c.name);
            return 1;
        }
    }

    std::map<std::string, Result> results = RunInterleaved(env, successes, runs, 0);
    results[closed.name] = RunInterleaved(env, {closed}, failureRuns, -1)[closed.name];

    std::printf("\n%-46s %12s %12s %7s\n", "figure", "ours", "reference", "ratio");
    for (const Case &c : successes) {
        const Result &r = results[c.name];
        const double median = Median(r.total);
        const double floor = 0.5 + (c.rtt > 0 ? 0.1 + 3 * c.rtt : 0);
        PrintRow(std::string(c.name) + ": median of " + std::to_string(runs) + " tests",
                 Seconds(median), Seconds(floor), median / floor);
        PrintSpread(c.name, r, floor);
        PrintReceived(c.name, r);
    }
    {
        const Result &r = results[closed.name];
        const double median = Median(r.total);
        PrintRow("closed TCP port: median of " + std::to_string(failureRuns) + " tests",
                 Seconds(median), Seconds(3.0), median / 3.0);
    }
    std::printf(
        "(reference: the 0.5 s sleep on loopback; over the relay 0.5 s + 0.1 s + 3 round"
        " trips)\n");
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
        const int port = c.port + 200;
        if (ThroughRelay(c) || !env.StartReceiver(c.name + std::string("-trace"), c.proto,
                                                  "127.0.0.1", port, "server")) {
            continue;
        }
        const std::string variables =
            std::string("SYSLOGNG_CLIENT_IP=") + c.server +
            " SYSLOGNG_CLIENT_PORT=" + std::to_string(port) +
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
            // A message to confirm, as after a test.
            system("logger -u /var/run/test -t System 'Test message of the trace' 2>/dev/null");
            usleep(20000);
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
