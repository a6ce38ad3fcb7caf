// SendTestLogMsg of the production library with the real test script and syslog-ng, against
// syslog-ng receivers in a private network namespace (the end-to-end tests' set-up), directly on
// loopback and across delayed links made in the kernel (tests/e2e/kernel_link.h: two network
// namespaces, so the handshake, the ACKs and the FINs cross the delay too), beside the floors
// that its fixed sleeps set:
//   success over UDP, TCP and TLS on loopback and over TCP and TLS at 25, 100 and 300 ms round
//   trip: RUNS tests each, the cases interleaved in a new random order every round; min, median
//   and max wall time against the first 0.5 s sleep (and, across a link, against the budget
//   0.5 s + 0.1 s + 3 round trips), and the test messages that the receiver got in each single
//   test (lowest and highest);
//   failure against a closed TCP port: 5 tests, median against the 3.0 s of the wait phase.
// The library's sleeps (usleep) bind to this binary's wrapper (exported, so it comes first),
// which times them, so each test splits into its sleeps and the rest.
//   connection_test_bench [RUNS [FAILURE_RUNS]]
//   connection_test_bench soak ROUNDS    TCP and TLS at 25, 100 and 300 ms round trip across the
//                                        links, and through the user-space relay
//                                        (tests/e2e/netem.py) at 0 ms, to the ticket-sending TLS
//                                        server and with a receiver that stalls for 1 s, ROUNDS
//                                        interleaved rounds: losses, duplicates, time against
//                                        the round-trip budget, leftovers.
//   connection_test_bench wrong-ca [RUNS]
//                                        the host API (vornsc_test_*) against a TLS server
//                                        across a 100 ms round trip with a CA file that does
//                                        not trust it: time to the result beside its floor
//                                        (2 round trips: the handshake's), and the time
//                                        vornsc_test_free takes right after the result.
//   connection_test_bench cancel [RUNS]  the host API's cancel of a TLS test against a server
//                                        that takes the connection and never answers, in the
//                                        start and in the stop: time from the cancel to the
//                                        result beside the header's 0.5 s, daemons left.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/e2e_env.h"
#include "e2e/kernel_link.h"
#include "support/sandbox.h"
#include "vornsc.h"
#include "vornsyslogclient.h"

namespace {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What one SendTestLogMsg spent asleep, in seconds, and in how many sleeps.
struct Sleeps {
    double seconds = 0;
    int count = 0;
};

bool tracing = false;
Sleeps slept;

}  // namespace

extern "C" __attribute__((visibility("default"))) int usleep(useconds_t microseconds) {
    static const auto real = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
    const double began = Now();
    const int result = real(microseconds);
    if (tracing) {
        slept.seconds += Now() - began;
        ++slept.count;
    }
    return result;
}

namespace {

using vorn::test::E2eEnv;
using vorn::test::KernelLink;

const int kClosedPort = 5199;

struct Case {
    const char *name;
    const char *proto;  // of the receiver: udp, tcp, tls, or "tickets"; "" for none
    int port;           // the one the daemon talks to
    const char *server;
    int transMode;
    int ssl;
    bool withCa;
    double rtt = 0;               // seconds; above 0 across the kernel link of that round trip
    const char *relay = nullptr;  // through the relay with these options instead
};

// The kernel links by round trip in ms, made before the cases start.
std::map<int, std::unique_ptr<KernelLink>> links;

int RttMs(const Case &c) {
    return static_cast<int>(c.rtt * 1000 + 0.5);
}

// The link case c crosses, or none.
const KernelLink *LinkOf(const Case &c) {
    const auto found = c.relay == nullptr && c.rtt > 0 ? links.find(RttMs(c)) : links.end();
    return found == links.end() ? nullptr : found->second.get();
}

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
    std::vector<Sleeps> sleeps;
    std::vector<int> received;  // test messages that reached the receiver, per test
    int failures = 0;           // answers other than the expected one
    int leftBehind = 0;
};

bool ThroughRelay(const Case &c) {
    return c.relay != nullptr;
}

bool AcrossLink(const Case &c) {
    return c.relay == nullptr && c.rtt > 0;
}

// A link of each round trip that the cases cross, each with its self-check done.
bool MakeLinks(E2eEnv &env, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        if (!AcrossLink(c) || links.count(RttMs(c)) != 0) {
            continue;
        }
        auto link = std::make_unique<KernelLink>();
        vorn::test::LinkShape shape;
        shape.near_to_far_ms = c.rtt * 1000 / 2;
        shape.far_to_near_ms = c.rtt * 1000 / 2;
        std::string why;
        if (link->SetUp("rtt" + std::to_string(RttMs(c)), env.Dir(), shape, &why) !=
            vorn::test::LinkState::kReady) {
            std::fprintf(stderr, "connection_test_bench: no %d ms link here: %s\n", RttMs(c),
                         why.c_str());
            return false;
        }
        std::printf("link of %d ms round trip: shortest TCP connect of its self-check %.1f ms\n",
                    RttMs(c), link->MeasuredConnect() * 1000);
        links[RttMs(c)] = std::move(link);
    }
    return true;
}

std::string ReceiverName(const Case &c) {
    return std::string(c.name) + "-rx";
}

// The receiver (on the far side of its link, where it crosses one), and the relay in front of
// it when the case has one.
bool StartCase(E2eEnv &env, const Case &c) {
    const int port = ThroughRelay(c) ? c.port + 100 : c.port;
    bool ok = true;
    if (const KernelLink *link = LinkOf(c)) {
        ok = vorn::test::StartFarReceiver(env, *link, ReceiverName(c), c.proto, false, port);
    } else if (std::strcmp(c.proto, "tickets") == 0) {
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

// Across a link the message names the near side's eth0.
std::string Message(E2eEnv &env, const Case &c) {
    return "Test message from Vornway Syslog Client from (" +
           (AcrossLink(c) ? std::string(vorn::test::kNearIpv4) : env.ExpectedAddress()) + ")";
}

// Test messages in the receiver's file so far. syslog-ng receivers write $MSG, the fixture's
// whole lines, so a line counts when it holds the message.
int Arrived(E2eEnv &env, const Case &c) {
    const std::vector<std::string> lines =
        vorn::test::ReadLines(env.Dir() + "/" + ReceiverName(c) + ".log");
    const std::string message = Message(env, c);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(message) != std::string::npos;
    }));
}

// One test of case c; what reached the receiver is counted once the file has grown (up to 1 s)
// and stayed so for 50 ms more, so that a late duplicate is counted with its test.
void RunOnce(E2eEnv &env, const Case &c, int expected, Result *result) {
    VornSyslogSetting setting;
    const KernelLink *link = LinkOf(c);
    setting.ServerSet(c.server);
    setting.PortSet(c.port);
    setting.TransModeSet(c.transMode);
    setting.SSLSet(c.ssl);
    setting.CertPathSet(c.withCa ? env.Dir() + "/ca.pem" : "");
    const int before = c.proto[0] != '\0' ? Arrived(env, c) : 0;
    if (link != nullptr) {
        link->EnterNear();
    }
    slept = Sleeps();
    tracing = true;
    const double began = Now();
    const int answer = setting.SendTestLogMsg();
    result->total.push_back(Now() - began);
    tracing = false;
    if (link != nullptr) {
        link->Leave();
    }
    result->sleeps.push_back(slept);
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

// One row of the spread table: wall times of the case's tests beside its reference.
void PrintSummary(const std::string &name, const Result &r, double reference) {
    if (r.total.empty()) {
        return;
    }
    const auto [fastest, slowest] = std::minmax_element(r.total.begin(), r.total.end());
    std::string messages = "-";
    if (!r.received.empty()) {
        const auto [low, high] = std::minmax_element(r.received.begin(), r.received.end());
        messages = std::to_string(*low) + ".." + std::to_string(*high);
    }
    const double median = Median(r.total);
    std::printf("%-12s %5zu %9s %9s %9s %9s %6.2f %8s %5d\n", name.c_str(), r.total.size(),
                Seconds(*fastest).c_str(), Seconds(median).c_str(), Seconds(*slowest).c_str(),
                Seconds(reference).c_str(), median / reference, messages.c_str(), r.failures);
}

// Losses and duplicates over the link matrix, with the round-trip budget of each case.
int Soak(E2eEnv &env, int rounds) {
    const char *const kFar = vorn::test::kFarIpv4;
    const std::vector<Case> cases = {
        {"tcp-rtt0", "tcp", 5150, "127.0.0.1", 0, 0, false, 0, "--delay 0"},
        {"tcp-rtt25", "tcp", 5151, kFar, 0, 0, false, 0.025},
        {"tcp-rtt100", "tcp", 5152, kFar, 0, 0, false, 0.100},
        {"tcp-rtt300", "tcp", 5153, kFar, 0, 0, false, 0.300},
        {"tls-rtt0", "tls", 5154, "localhost", 0, 1, true, 0, "--delay 0"},
        {"tls-rtt25", "tls", 5155, kFar, 0, 1, true, 0.025},
        {"tls-rtt100", "tls", 5156, kFar, 0, 1, true, 0.100},
        {"tls-rtt300", "tls", 5157, kFar, 0, 1, true, 0.300},
        {"tls-tickets", "tickets", 5158, "localhost", 0, 1, true, 0.010, ""},
        {"tcp-stall-1s", "tcp", 5159, "127.0.0.1", 0, 0, false, 0, "--every 2 --stall 1"},
        {"tls-stall-1s", "tls", 5160, "localhost", 0, 1, true, 0, "--every 2 --nth 1 --stall 1"},
    };
    if (!MakeLinks(env, cases)) {
        return 77;
    }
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

// The wrong-CA rows: RUNS tests through the host API, each timed to its result and its free.
int WrongCa(E2eEnv &env, int runs) {
    const Case c = {"wrong-ca-rtt100", "tls", 5150, vorn::test::kFarIpv4, 0, 1, true, 0.100};
    if (!MakeLinks(env, {c}) || !StartCase(env, c)) {
        return 77;
    }
    const KernelLink *link = LinkOf(c);
    const std::string ca = env.Dir() + "/other-ca.pem";
    const std::string port = std::to_string(c.port);
    const vornsc_pair pairs[] = {{"server_addr", c.server},
                                 {"server_port", port.c_str()},
                                 {"server_ssl", "1"},
                                 {"server_ca_path", ca.c_str()}};
    std::vector<double> answered;
    std::vector<double> freed;
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        if (!link->EnterNear()) {
            return 1;
        }
        vornsc_test *test = nullptr;
        const double began = Now();
        if (vornsc_test_start(pairs, 4, 0, &test) != VORNSC_OK) {
            link->Leave();
            return 1;
        }
        vornsc_test_wait(test, 60000);
        const double result = Now();
        const bool refused = vornsc_test_result(test) == VORNSC_RESULT_FAILED &&
                             std::strstr(vornsc_test_reason(test), "not trusted") != nullptr;
        vornsc_test_free(test);
        const double done = Now();
        link->Leave();
        failures += refused ? 0 : 1;
        answered.push_back(result - began);
        freed.push_back(done - result);
        // The next test starts on a quiet host, not beside this one's last clean-up.
        usleep(200000);
    }
    std::sort(answered.begin(), answered.end());
    std::sort(freed.begin(), freed.end());
    const double floor = 2 * c.rtt;
    std::printf("\n%-44s %9s %9s %9s %9s %9s\n", "wrong CA across 100 ms (host API)", "min",
                "median", "max", "floor", "target");
    std::printf("%-44s %9s %9s %9s %9s %9s\n", "start to result",
                Milliseconds(answered.front()).c_str(), Milliseconds(Median(answered)).c_str(),
                Milliseconds(answered.back()).c_str(), Milliseconds(floor).c_str(),
                Milliseconds(floor + 0.020).c_str());
    std::printf("%-44s %9s %9s %9s %9s %9s\n", "vornsc_test_free right after the result",
                Milliseconds(freed.front()).c_str(), Milliseconds(Median(freed)).c_str(),
                Milliseconds(freed.back()).c_str(), Milliseconds(0).c_str(), "-");
    std::printf(
        "(%d tests; floor: the two round trips of the handshake; target: floor + 20 ms;"
        " %d answered otherwise than \"not trusted\")\n",
        runs, failures);
    return failures == 0 ? 0 : 1;
}

// The cancel rows: RUNS tests cancelled in each stage, timed from the cancel to the result.
int CancelRows(E2eEnv &env, int runs) {
    const int port = 5151;
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (silent < 0 || bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(silent, 64) != 0) {
        return 1;
    }
    const std::string ca = env.Dir() + "/ca.pem";
    const std::string port_text = std::to_string(port);
    const vornsc_pair pairs[] = {{"server_addr", "127.0.0.1"},
                                 {"server_port", port_text.c_str()},
                                 {"server_ssl", "1"},
                                 {"server_ca_path", ca.c_str()}};
    struct Row {
        const char *name;
        int stage;       // cancelled once this stage has begun
        double settled;  // and this long after
    };
    const Row rows[] = {{"in the start", VORNSC_STAGE_RESOLVING, 0},
                        {"in the stop", VORNSC_STAGE_SENT, 0.3}};
    std::printf("\n%-44s %9s %9s %9s %9s %5s\n", "cancel of a TLS test, silent server", "min",
                "median", "max", "bound", "left");
    int bad = 0;
    for (const Row &row : rows) {
        std::vector<double> taken;
        int left = 0;
        for (int run = 0; run < runs; ++run) {
            vornsc_test *test = nullptr;
            if (vornsc_test_start(pairs, 4, 0, &test) != VORNSC_OK) {
                return 1;
            }
            for (int i = 0; i < 5000 && vornsc_test_stage(test) < row.stage &&
                            vornsc_test_result(test) == VORNSC_RESULT_RUNNING;
                 ++i) {
                usleep(1000);
            }
            usleep(static_cast<useconds_t>(row.settled * 1e6));
            const bool running = vornsc_test_result(test) == VORNSC_RESULT_RUNNING;
            const double cancelled = Now();
            vornsc_test_cancel(test);
            vornsc_test_wait(test, 60000);
            const double ended = Now();
            bad += running && vornsc_test_result(test) == VORNSC_RESULT_CANCELLED ? 0 : 1;
            vornsc_test_free(test);
            left += env.TestDaemonLeftBehind() ? 1 : 0;
            taken.push_back(ended - cancelled);
        }
        std::sort(taken.begin(), taken.end());
        std::printf("%-44s %9s %9s %9s %9s %5d\n", row.name, Milliseconds(taken.front()).c_str(),
                    Milliseconds(Median(taken)).c_str(), Milliseconds(taken.back()).c_str(),
                    Milliseconds(0.5).c_str(), left);
        bad += left;
    }
    close(silent);
    std::printf(
        "(%d tests per row, from vornsc_test_cancel to the result; left: tests after which"
        " a daemon or its files were left; %d tests not cancelled as asked)\n",
        runs, bad);
    return bad == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    const bool soak = argc > 1 && std::strcmp(argv[1], "soak") == 0;
    const bool wrong_ca = argc > 1 && std::strcmp(argv[1], "wrong-ca") == 0;
    const bool cancel = argc > 1 && std::strcmp(argv[1], "cancel") == 0;
    int runs = 20;
    int failureRuns = 5;
    if (soak || wrong_ca || cancel) {
        runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : soak ? 19 : 10;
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
    if (!env.SetUp(true, &why) || !env.MakeCertificates() ||
        !vorn::test::MakeLinkCertificate(env)) {
        std::fprintf(stderr, "connection_test_bench: no receivers here: %s\n", why.c_str());
        return 77;
    }
    if (soak) {
        return Soak(env, runs);
    }
    if (wrong_ca) {
        return WrongCa(env, runs);
    }
    if (cancel) {
        return CancelRows(env, runs);
    }

    const char *const kFar = vorn::test::kFarIpv4;
    const std::vector<Case> successes = {
        {"udp", "udp", 5140, "127.0.0.1", 1, 0, false},
        {"tcp", "tcp", 5141, "127.0.0.1", 0, 0, false},
        {"tls", "tls", 5142, "localhost", 0, 1, true},
        {"tcp-rtt25", "tcp", 5143, kFar, 0, 0, false, 0.025},
        {"tcp-rtt100", "tcp", 5144, kFar, 0, 0, false, 0.100},
        {"tcp-rtt300", "tcp", 5145, kFar, 0, 0, false, 0.300},
        {"tls-rtt25", "tls", 5146, kFar, 0, 1, true, 0.025},
        {"tls-rtt100", "tls", 5147, kFar, 0, 1, true, 0.100},
        {"tls-rtt300", "tls", 5148, kFar, 0, 1, true, 0.300},
    };
    const Case closed = {"closed-tcp", "", kClosedPort, "127.0.0.1", 0, 0, false};
    if (!MakeLinks(env, successes)) {
        return 77;
    }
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
        PrintReceived(c.name, r);
    }
    {
        const Result &r = results[closed.name];
        const double median = Median(r.total);
        PrintRow("closed TCP port: median of " + std::to_string(failureRuns) + " tests",
                 Seconds(median), Seconds(3.0), median / 3.0);
    }
    std::printf(
        "(reference: the 0.5 s sleep on loopback; across a link 0.5 s + 0.1 s + 3 round"
        " trips)\n");

    std::printf("\n%-12s %5s %9s %9s %9s %9s %6s %8s %5s\n", "spread", "tests", "min", "median",
                "max", "reference", "ratio", "messages", "fail");
    for (const Case &c : successes) {
        PrintSummary(c.name, results[c.name], 0.5 + (c.rtt > 0 ? 0.1 + 3 * c.rtt : 0));
    }
    PrintSummary(closed.name, results[closed.name], 3.0);
    std::printf(
        "(wall time of the tests of each case; ratio: median / reference; messages: the"
        " fewest..most that the receiver got in one test)\n");
    std::printf("\n%-14s %8s %8s %8s %7s %5s %5s\n", "case", "total", "sleeps", "rest", "sleeps#",
                "fail", "left");
    for (const auto &[name, r] : results) {
        std::vector<double> asleep, rest, count;
        for (std::size_t i = 0; i < r.total.size(); ++i) {
            asleep.push_back(r.sleeps[i].seconds);
            rest.push_back(r.total[i] - r.sleeps[i].seconds);
            count.push_back(r.sleeps[i].count);
        }
        std::printf("%-14s %8s %8s %8s %7.1f %5d %5d\n", name.c_str(),
                    Milliseconds(Median(r.total)).c_str(), Milliseconds(Median(asleep)).c_str(),
                    Milliseconds(Median(rest)).c_str(), Median(count), r.failures, r.leftBehind);
    }
    std::printf(
        "(medians of each column over the tests; sleeps: the library's own waits; rest: all"
        " but them, that is the lock, the script's start and stop, the readiness checks, the"
        " messages and the statistics; fail: answers other than 0, or -1 for the closed port;"
        " left: tests after which a daemon or socket was left)\n");
    return 0;
}
