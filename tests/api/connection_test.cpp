// The asynchronous connection test of vornsc.h with the real scripts and a real test daemon,
// against syslog-ng receivers on the loopback of the test's own network namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_env.h"
#include "support/sandbox.h"
#include "vornsc.h"

namespace {

using vorn::test::E2eEnv;

const int kPort = 5140;
const int kClosedPort = 5141;
// Far beyond any test's own bounds; only keeps a broken build from hanging the suite.
const int kWaitMs = 60000;

struct Outcome {
    int result = -1;
    int stage = -1;
    std::string key;
    std::string reason;
};

using Values = std::vector<std::pair<std::string, std::string>>;

// The pairs point into the values, which must outlive them.
std::vector<vornsc_pair> Pairs(const Values &values) {
    std::vector<vornsc_pair> pairs;
    for (const auto &value : values) {
        pairs.push_back({value.first.c_str(), value.second.c_str()});
    }
    return pairs;
}

Outcome Finish(vornsc_test *test) {
    Outcome outcome;
    EXPECT_EQ(vornsc_test_wait(test, kWaitMs), VORNSC_OK);
    outcome.result = vornsc_test_result(test);
    outcome.stage = vornsc_test_stage(test);
    outcome.key = vornsc_test_key(test);
    outcome.reason = vornsc_test_reason(test);
    vornsc_test_free(test);
    return outcome;
}

Outcome RunTest(const Values &values, unsigned flags = 0) {
    const std::vector<vornsc_pair> pairs = Pairs(values);
    vornsc_test *test = nullptr;
    EXPECT_EQ(vornsc_test_start(pairs.data(), pairs.size(), flags, &test), VORNSC_OK);
    return Finish(test);
}

class ApiTest : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::string why;
        if (!env_.SetUp(true, &why)) {
            GTEST_SKIP() << "no end-to-end environment here: " << why;
        }
        // The lock is handed over by descriptor; a script without that would wait for it.
        std::ifstream script("/usr/vorn/syslogclient/scripts/testscript.sh");
        const std::string text((std::istreambuf_iterator<char>(script)),
                               std::istreambuf_iterator<char>());
        if (text.find("VORN_TEST_REPORT_FD") == std::string::npos) {
            GTEST_SKIP() << "the test script does not take the caller's lock and report yet";
        }
    }

    std::string Message() const {
        return "Test message from Vornway Syslog Client from (" + env_.ExpectedAddress() + ")";
    }

    // How many test messages receiver NAME got, once it has ended.
    long Arrived(const std::string &name) {
        const std::vector<std::string> lines = env_.StopReceiver(name);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), Message()),
                  static_cast<long>(lines.size()));
        return static_cast<long>(lines.size());
    }

    E2eEnv env_;
};

struct Row {
    const char *name;
    const char *receiver;  // udp, tcp or tls
    const char *server;
    const char *trans;
    const char *ssl;
    int result;
    int stage;
};

void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

const Row kPasses[] = {
    {"Udp", "udp", "127.0.0.1", "udp", "0", VORNSC_RESULT_SENT, VORNSC_STAGE_SENT},
    {"Tcp", "tcp", "127.0.0.1", "tcp", "0", VORNSC_RESULT_DELIVERED, VORNSC_STAGE_CONFIRMED},
    {"TlsByName", "tls", "localhost", "tcp", "1", VORNSC_RESULT_DELIVERED, VORNSC_STAGE_CONFIRMED},
};

class Passes : public ApiTest, public testing::WithParamInterface<Row> {};

// Followed through the descriptor, as an event loop would: every wake-up leaves a stage that
// only moves forward, and the end comes with one message at the receiver.
TEST_P(Passes, ReachTheReceiverOnce) {
    const Row &row = GetParam();
    const bool tls = std::string(row.ssl) == "1";
    if (tls) {
        ASSERT_TRUE(env_.MakeCertificates());
    }
    ASSERT_TRUE(
        env_.StartReceiver("receiver", row.receiver, "127.0.0.1", kPort, tls ? "server" : ""));
    const std::string ca = tls ? env_.Resolve("@@/ca.pem") : "";
    const Values values = {{"server_addr", row.server},
                           {"server_port", std::to_string(kPort)},
                           {"server_trans", row.trans},
                           {"server_ssl", row.ssl},
                           {"server_ca_path", ca}};
    const std::vector<vornsc_pair> pairs = Pairs(values);
    vornsc_test *test = nullptr;
    ASSERT_EQ(vornsc_test_start(pairs.data(), pairs.size(), 0, &test), VORNSC_OK);
    struct pollfd ready = {vornsc_test_fd(test), POLLIN, 0};
    int last_stage = VORNSC_STAGE_WAITING;
    for (int wakes = 0; wakes < 100 && vornsc_test_result(test) == VORNSC_RESULT_RUNNING; ++wakes) {
        ASSERT_GT(poll(&ready, 1, kWaitMs), 0);
        std::uint64_t count = 0;
        (void)!read(ready.fd, &count, sizeof(count));
        const int stage = vornsc_test_stage(test);
        EXPECT_GE(stage, last_stage);
        last_stage = stage;
    }
    const Outcome outcome = Finish(test);
    EXPECT_EQ(outcome.result, row.result) << outcome.reason;
    EXPECT_EQ(outcome.stage, row.stage);
    EXPECT_EQ(outcome.key, "");
    EXPECT_EQ(outcome.reason, "");
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
    EXPECT_EQ(Arrived("receiver"), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, Passes, testing::ValuesIn(kPasses),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

struct FailRow {
    const char *name;
    Values values;
    const char *key;
    const char *fragment;
    int stage_below;  // the test never got this far
};

void PrintTo(const FailRow &row, std::ostream *out) {
    *out << row.name;
}

class Fails : public ApiTest, public testing::WithParamInterface<FailRow> {};

// A failure the script knows before any message is sent: answered from the stage it failed in,
// never after a message was sent, with the key at fault.
TEST_P(Fails, NameTheKeyAtFault) {
    const FailRow &row = GetParam();
    const Outcome outcome = RunTest(row.values);
    EXPECT_EQ(outcome.result, VORNSC_RESULT_FAILED);
    EXPECT_EQ(outcome.key, row.key);
    EXPECT_NE(outcome.reason.find(row.fragment), std::string::npos) << outcome.reason;
    EXPECT_EQ(outcome.reason.find("SYSLOGNG_CLIENT"), std::string::npos) << outcome.reason;
    EXPECT_LT(outcome.stage, row.stage_below);
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
}

const FailRow kFailures[] = {
    {"ClosedPort",
     {{"server_addr", "127.0.0.1"}, {"server_port", std::to_string(kClosedPort)}},
     "server_port",
     "no TCP connection",
     VORNSC_STAGE_SENT},
    {"UnresolvableName",
     {{"server_addr", "no-such-host.invalid"}, {"server_port", "514"}, {"server_trans", "udp"}},
     "server_addr",
     "does not resolve",
     VORNSC_STAGE_CONNECTING},
};

INSTANTIATE_TEST_SUITE_P(Rows, Fails, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailRow> &info) {
                             return info.param.name;
                         });

const FailRow kRefusals[] = {
    {"PortOutOfRange",
     {{"server_addr", "127.0.0.1"}, {"server_port", "70000"}},
     "server_port",
     "not a port",
     VORNSC_STAGE_RESOLVING},
    {"TlsOverUdp",
     {{"server_addr", "127.0.0.1"},
      {"server_port", "514"},
      {"server_trans", "udp"},
      {"server_ssl", "1"},
      {"server_ca_path", "/etc/hostname"}},
     "server_ssl",
     "TLS needs TCP",
     VORNSC_STAGE_RESOLVING},
    {"NoServer",
     {{"server_port", "514"}},
     "server_addr",
     "a server is needed",
     VORNSC_STAGE_RESOLVING},
};

class Refused : public testing::TestWithParam<FailRow> {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        // The sandbox's own /run: an earlier case in this process may have made the lock.
        std::error_code ignored;
        std::filesystem::remove_all("/run/vorn-syslogclient-test", ignored);
    }
};

// Settings the check refuses end the test at once: no lock taken, no script run.
TEST_P(Refused, BeforeAnythingRuns) {
    const FailRow &row = GetParam();
    const Outcome outcome = RunTest(row.values);
    EXPECT_EQ(outcome.result, VORNSC_RESULT_FAILED);
    EXPECT_EQ(outcome.key, row.key);
    EXPECT_NE(outcome.reason.find(row.fragment), std::string::npos) << outcome.reason;
    EXPECT_LT(outcome.stage, row.stage_below);
    std::ifstream lock("/run/vorn-syslogclient-test/lock");
    EXPECT_FALSE(lock.good());
}

INSTANTIATE_TEST_SUITE_P(Rows, Refused, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<FailRow> &info) {
                             return info.param.name;
                         });

// A server that takes the connection and never answers the TLS handshake: cancelled while the
// test waits for it, nothing is left behind and the next test runs at once.
TEST_F(ApiTest, CancelledMidwayLeavesNoDaemon) {
    ASSERT_TRUE(env_.MakeCertificates());
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kClosedPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(silent, 8), 0);
    const std::string ca = env_.Resolve("@@/ca.pem");
    const Values values = {{"server_addr", "127.0.0.1"},
                           {"server_port", std::to_string(kClosedPort)},
                           {"server_ssl", "1"},
                           {"server_ca_path", ca}};
    const std::vector<vornsc_pair> pairs = Pairs(values);
    vornsc_test *test = nullptr;
    ASSERT_EQ(vornsc_test_start(pairs.data(), pairs.size(), 0, &test), VORNSC_OK);
    // Until the daemon is up and the message on its way: the handshake is what it waits for.
    for (int i = 0; i < 500 && vornsc_test_stage(test) < VORNSC_STAGE_SENT &&
                    vornsc_test_result(test) == VORNSC_RESULT_RUNNING;
         ++i) {
        usleep(10000);
    }
    ASSERT_EQ(vornsc_test_result(test), VORNSC_RESULT_RUNNING);
    // The server never answers: a short wait runs out, and says so.
    EXPECT_EQ(vornsc_test_wait(test, 50), VORNSC_E_TIMEOUT);
    EXPECT_STREQ(vornsc_test_reason(test), "");
    EXPECT_EQ(vornsc_test_cancel(test), VORNSC_OK);
    const Outcome outcome = Finish(test);
    close(silent);
    EXPECT_EQ(outcome.result, VORNSC_RESULT_CANCELLED);
    EXPECT_FALSE(env_.TestDaemonLeftBehind());

    ASSERT_TRUE(env_.StartReceiver("receiver", "udp", "127.0.0.1", kPort));
    EXPECT_EQ(RunTest({{"server_addr", "127.0.0.1"},
                       {"server_port", std::to_string(kPort)},
                       {"server_trans", "udp"}})
                  .result,
              VORNSC_RESULT_SENT);
    EXPECT_EQ(Arrived("receiver"), 1);
}

// Two threads at once: without waiting one of them is answered busy, and the other's message
// alone arrives; asked to wait, both pass one after the other.
TEST_F(ApiTest, TwoThreadsAtOnceNeverMix) {
    ASSERT_TRUE(env_.StartReceiver("receiver", "tcp", "127.0.0.1", kPort));
    const Values values = {{"server_addr", "127.0.0.1"}, {"server_port", std::to_string(kPort)}};
    for (const unsigned flags : {0u, VORNSC_TEST_WAIT_BUSY}) {
        Outcome first;
        Outcome second;
        std::thread one([&] { first = RunTest(values, flags); });
        std::thread two([&] { second = RunTest(values, flags); });
        one.join();
        two.join();
        std::vector<int> results = {first.result, second.result};
        std::sort(results.begin(), results.end());
        if (flags == 0) {
            // Both may also pass, when one ended before the other began.
            EXPECT_TRUE(
                results == (std::vector<int>{VORNSC_RESULT_DELIVERED, VORNSC_RESULT_BUSY}) ||
                results == (std::vector<int>{VORNSC_RESULT_DELIVERED, VORNSC_RESULT_DELIVERED}))
                << first.reason << " / " << second.reason;
        } else {
            EXPECT_EQ(results, (std::vector<int>{VORNSC_RESULT_DELIVERED, VORNSC_RESULT_DELIVERED}))
                << first.reason << " / " << second.reason;
        }
    }
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
    // One or two from the first round, two from the second.
    const long arrived = Arrived("receiver");
    EXPECT_GE(arrived, 3);
    EXPECT_LE(arrived, 4);
}

TEST(ApiTestArguments, RefusedBeforeAnythingRuns) {
    vornsc_test *test = nullptr;
    EXPECT_EQ(vornsc_test_start(nullptr, 0, 0, nullptr), VORNSC_E_ARGUMENT);
    EXPECT_EQ(vornsc_test_start(nullptr, 0, 0x10, &test), VORNSC_E_ARGUMENT);
    EXPECT_EQ(test, nullptr);
    EXPECT_EQ(vornsc_test_wait(nullptr, 0), VORNSC_E_ARGUMENT);
    EXPECT_EQ(vornsc_test_fd(nullptr), -1);
    EXPECT_STREQ(vornsc_test_reason(nullptr), "");
    vornsc_test_free(nullptr);
}

}  // namespace
