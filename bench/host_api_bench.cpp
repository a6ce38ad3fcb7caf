// The host API's connection test (vornsc.h) end to end, with the real scripts, helper and
// syslog-ng, against receivers in a private network namespace (the end-to-end tests' set-up),
// on loopback and across a kernel-level link of 100 ms round trip (tests/e2e/kernel_link.h):
//   passes over UDP, TCP and TLS on loopback, TCP and TLS across the link: each must leave
//   exactly one message at the receiver;
//   known failures: a closed TCP port, a name that does not resolve and a TLS server whose
//   certificate the CA file does not trust, on loopback, and the closed port and the untrusted
//   certificate across the link: each must end as failed, naming the key at fault;
//   for reference, the blocking SendTestLogMsg against the closed port (no budget).
// Every case runs once per round, in a new random order each round. Each row shows the time from
// vornsc_test_start to the result and, separately, to vornsc_test_free returning (min, median,
// max) beside the case's budget: a pass 1.10 x the old call's 0.5 s floor on loopback and
// 0.5 s + 0.1 s + 3 round trips across the link, a failure 0.2 s + one round trip.
//   host_api_bench [ROUNDS [REFERENCE_ROUNDS]]   10 and 3 by default; the reference runs in the
//                                                first REFERENCE_ROUNDS rounds only (3 s each)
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

using vorn::test::E2eEnv;
using vorn::test::KernelLink;

const int kClosedPort = 5199;
const double kRtt = 0.100;
// Far beyond every budget; only keeps a broken build from hanging the run.
const int kWaitMs = 60000;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Case {
    const char *name;
    const char *proto;  // of the receiver: udp, tcp or tls; "" for none
    const char *cert;   // the receiver's certificate, for tls
    int port;
    const char *server;
    const char *trans;
    const char *ca;  // file in the environment's directory, or ""
    bool link;       // across the 100 ms link
    int result;      // the expected VORNSC_RESULT_
    const char *key;
    bool reference = false;  // through SendTestLogMsg instead
};

struct Result {
    std::vector<double> toResult;
    std::vector<double> toFree;
    std::vector<int> received;
    int wrong = 0;  // other result or key, or a pass that did not leave exactly one message
    int left = 0;   // runs after which a test daemon or its files were left
    std::string lastReason;
};

std::unique_ptr<KernelLink> delayLink;

double Budget(const Case &c) {
    const double rtt = c.link ? kRtt : 0;
    if (c.result == VORNSC_RESULT_FAILED) {
        return 0.2 + rtt;
    }
    return c.link ? 0.5 + 0.1 + 3 * rtt : 1.10 * 0.5;
}

std::string ReceiverName(const Case &c) {
    return std::string(c.name) + "-rx";
}

std::string Message(const E2eEnv &env, const Case &c) {
    return "Test message from Vornway Syslog Client from (" +
           (c.link ? std::string(vorn::test::kNearIpv4) : env.ExpectedAddress()) + ")";
}

int Arrived(const E2eEnv &env, const Case &c) {
    const std::vector<std::string> lines =
        vorn::test::ReadLines(env.Dir() + "/" + ReceiverName(c) + ".log");
    const std::string message = Message(env, c);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(message) != std::string::npos;
    }));
}

bool StartReceiver(E2eEnv &env, const Case &c) {
    if (c.proto[0] == '\0') {
        return true;
    }
    if (c.link) {
        return vorn::test::StartFarReceiver(env, *delayLink, ReceiverName(c), c.proto, false,
                                            c.port);
    }
    return env.StartReceiver(ReceiverName(c), c.proto, "127.0.0.1", c.port, c.cert);
}

// The old blocking call against the same settings; its time counts as both columns.
void RunReference(const E2eEnv &env, const Case &c, Result *r) {
    VornSyslogSetting setting;
    setting.ServerSet(c.server);
    setting.PortSet(c.port);
    setting.TransModeSet(std::strcmp(c.trans, "udp") == 0 ? 1 : 0);
    setting.SSLSet(c.ca[0] != '\0' ? 1 : 0);
    setting.CertPathSet(c.ca[0] != '\0' ? env.Dir() + "/" + c.ca : "");
    const double began = Now();
    const int answer = setting.SendTestLogMsg();
    const double took = Now() - began;
    r->toResult.push_back(took);
    r->toFree.push_back(took);
    r->wrong += answer == (c.result == VORNSC_RESULT_FAILED ? -1 : 0) ? 0 : 1;
}

void RunOnce(E2eEnv &env, const Case &c, Result *r) {
    const int before = c.proto[0] != '\0' ? Arrived(env, c) : 0;
    if (c.link) {
        delayLink->EnterNear();
    }
    if (c.reference) {
        RunReference(env, c, r);
    } else {
        const std::string port = std::to_string(c.port);
        const std::string ca = c.ca[0] != '\0' ? env.Dir() + "/" + c.ca : "";
        const vornsc_pair pairs[] = {{"server_addr", c.server},
                                     {"server_port", port.c_str()},
                                     {"server_trans", c.trans},
                                     {"server_ssl", ca.empty() ? "0" : "1"},
                                     {"server_ca_path", ca.c_str()}};
        vornsc_test *test = nullptr;
        const double began = Now();
        bool right =
            vornsc_test_start(pairs, sizeof pairs / sizeof pairs[0], 0, &test) == VORNSC_OK &&
            vornsc_test_wait(test, kWaitMs) == VORNSC_OK;
        r->toResult.push_back(Now() - began);
        right = right && vornsc_test_result(test) == c.result &&
                std::strcmp(vornsc_test_key(test), c.key) == 0;
        r->lastReason = vornsc_test_reason(test);
        vornsc_test_free(test);
        r->toFree.push_back(Now() - began);
        r->wrong += right ? 0 : 1;
    }
    if (c.link) {
        delayLink->Leave();
    }
    r->left += env.TestDaemonLeftBehind() ? 1 : 0;
    if (c.proto[0] != '\0') {
        // A pass's message is counted once the file has grown (up to 1 s) and stayed so for
        // 50 ms more, so a late duplicate counts with its test; a failure waits the 50 ms only.
        int now = Arrived(env, c);
        for (int i = 0; c.result != VORNSC_RESULT_FAILED && i < 50 && now == before; ++i) {
            usleep(20000);
            now = Arrived(env, c);
        }
        usleep(50000);
        const int got = Arrived(env, c) - before;
        r->received.push_back(got);
        r->wrong += got == (c.result == VORNSC_RESULT_FAILED ? 0 : 1) ? 0 : 1;
    }
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string Seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void PrintRow(const Case &c, const Result &r) {
    if (r.toResult.empty()) {
        return;
    }
    const auto [resultMin, resultMax] = std::minmax_element(r.toResult.begin(), r.toResult.end());
    const auto [freeMin, freeMax] = std::minmax_element(r.toFree.begin(), r.toFree.end());
    std::string messages = "-";
    if (!r.received.empty()) {
        const auto [low, high] = std::minmax_element(r.received.begin(), r.received.end());
        messages = std::to_string(*low) + ".." + std::to_string(*high);
    }
    const double median = Median(r.toResult);
    char ratio[16] = "-";
    if (!c.reference) {
        std::snprintf(ratio, sizeof ratio, "%.2f", median / Budget(c));
    }
    std::printf(
        "%-22s %4zu %6s %6s %6s  %6s %6s %6s  %6s %5s %6s %5d %4d\n", c.name, r.toResult.size(),
        Seconds(*resultMin).c_str(), Seconds(median).c_str(), Seconds(*resultMax).c_str(),
        Seconds(*freeMin).c_str(), Seconds(Median(r.toFree)).c_str(), Seconds(*freeMax).c_str(),
        c.reference ? "-" : Seconds(Budget(c)).c_str(), ratio, messages.c_str(), r.wrong, r.left);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int referenceRounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 3;
    std::string why;
    if (!vorn::test::SandboxEnter(&why)) {
        std::fprintf(stderr, "host_api_bench: no private mount namespace here: %s\n", why.c_str());
        return 77;
    }
    E2eEnv env;
    if (!env.SetUp(true, &why) || !env.MakeCertificates() ||
        !vorn::test::MakeLinkCertificate(env)) {
        std::fprintf(stderr, "host_api_bench: no receivers here: %s\n", why.c_str());
        return 77;
    }
    // Before the first test starts a thread.
    delayLink = std::make_unique<KernelLink>();
    vorn::test::LinkShape shape;
    shape.near_to_far_ms = kRtt * 1000 / 2;
    shape.far_to_near_ms = kRtt * 1000 / 2;
    if (delayLink->SetUp("api100", env.Dir(), shape, &why) != vorn::test::LinkState::kReady) {
        std::fprintf(stderr, "host_api_bench: no 100 ms link here: %s\n", why.c_str());
        return 77;
    }
    std::printf("link of 100 ms round trip: shortest TCP connect of its self-check %.1f ms\n",
                delayLink->MeasuredConnect() * 1000);

    const char *const kFar = vorn::test::kFarIpv4;
    const int kFailed = VORNSC_RESULT_FAILED;
    const int kDelivered = VORNSC_RESULT_DELIVERED;
    const std::vector<Case> cases = {
        {"udp", "udp", "", 5140, "127.0.0.1", "udp", "", false, VORNSC_RESULT_SENT, ""},
        {"tcp", "tcp", "", 5141, "127.0.0.1", "tcp", "", false, kDelivered, ""},
        {"tls", "tls", "server", 5142, "localhost", "tcp", "ca.pem", false, kDelivered, ""},
        {"closed-port", "", "", kClosedPort, "127.0.0.1", "tcp", "", false, kFailed, "server_port"},
        {"unresolvable-name", "", "", 514, "no-such-host.invalid", "tcp", "", false, kFailed,
         "server_addr"},
        {"wrong-ca", "tls", "server-other-ca", 5143, "localhost", "tcp", "ca.pem", false, kFailed,
         "server_ca_path"},
        {"tcp-rtt100", "tcp", "", 5144, kFar, "tcp", "", true, kDelivered, ""},
        {"tls-rtt100", "tls", "", 5145, kFar, "tcp", "ca.pem", true, kDelivered, ""},
        {"closed-port-rtt100", "", "", kClosedPort, kFar, "tcp", "", true, kFailed, "server_port"},
        // The far receiver's certificate is signed by ca.pem; the other CA does not trust it.
        {"wrong-ca-rtt100", "tls", "", 5146, kFar, "tcp", "other-ca.pem", true, kFailed,
         "server_ca_path"},
        {"closed-port-blocking", "", "", kClosedPort, "127.0.0.1", "tcp", "", false, kFailed, "",
         true},
    };
    for (const Case &c : cases) {
        if (!StartReceiver(env, c)) {
            std::fprintf(stderr, "host_api_bench: cannot start the %s receiver\n", c.name);
            return 1;
        }
    }

    std::map<std::string, Result> results;
    std::vector<std::size_t> order(cases.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::mt19937 random(20261226);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (std::size_t i : order) {
            if (!cases[i].reference || round < referenceRounds) {
                RunOnce(env, cases[i], &results[cases[i].name]);
            }
        }
    }

    std::printf("\n%-22s %4s %20s  %20s  %6s %5s %6s %5s %4s\n", "", "", "start to result (s)",
                "start to free (s)", "", "", "", "", "");
    std::printf("%-22s %4s %6s %6s %6s  %6s %6s %6s  %6s %5s %6s %5s %4s\n", "case", "runs", "min",
                "median", "max", "min", "median", "max", "budget", "ratio", "msgs", "wrong",
                "left");
    for (const Case &c : cases) {
        PrintRow(c, results[c.name]);
    }
    std::printf(
        "(budget: a pass 1.10 x 0.5 s on loopback, 0.5 s + 0.1 s + 3 round trips across the "
        "link; a known failure 0.2 s + one round trip; closed-port-blocking is the blocking "
        "SendTestLogMsg against the same closed port, for reference. An untrusted certificate "
        "reaches the client two round trips after the connect begins (TCP's handshake, then "
        "TLS's hellos). ratio: median to result / budget. msgs: the fewest..most test "
        "messages the receiver got in one run. wrong: runs with another result or key, or a "
        "pass without exactly one message. left: runs that left a test daemon or its files)\n");
    std::printf("\nreasons of the failures (last run):\n");
    for (const Case &c : cases) {
        if (c.result == kFailed && !c.reference) {
            std::printf("  %-20s %s: %s\n", c.name, c.key, results[c.name].lastReason.c_str());
        }
    }
    int wrong = 0;
    for (const auto &entry : results) {
        wrong += entry.second.wrong + entry.second.left;
    }
    return wrong == 0 ? 0 : 1;
}
