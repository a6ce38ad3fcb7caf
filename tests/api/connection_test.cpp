// The asynchronous connection test of vornsc.h with the real scripts and a real test daemon,
// against syslog-ng receivers on the loopback of the test's own network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_env.h"
#include "support/sandbox.h"
#include "unique_fd.h"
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

// A server that takes TCP connections and never says a word.
class SilentServer {
  public:
    explicit SilentServer(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ &&
              bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
              listen(fd_.get(), 8) == 0;
    }
    bool ok() const { return ok_; }

  private:
    vorn::UniqueFd fd_;
    bool ok_ = false;
};

class ApiTest : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::string why;
        if (!env_.SetUp(true, &why)) {
            GTEST_SKIP() << "no end-to-end environment here: " << why;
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

    // A TLS test of kClosedPort on the loopback, where a SilentServer never answers the handshake.
    vornsc_test *StartTlsToSilence(unsigned flags) {
        const Values values = {{"server_addr", "127.0.0.1"},
                               {"server_port", std::to_string(kClosedPort)},
                               {"server_ssl", "1"},
                               {"server_ca_path", env_.Resolve("@@/ca.pem")}};
        const std::vector<vornsc_pair> pairs = Pairs(values);
        vornsc_test *test = nullptr;
        EXPECT_EQ(vornsc_test_start(pairs.data(), pairs.size(), flags, &test), VORNSC_OK);
        return test;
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
    unsigned stages;  // begun, and at a pass done as well
};

void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

constexpr unsigned kResolvingBit = VORNSC_STAGE_BIT(VORNSC_STAGE_RESOLVING);
constexpr unsigned kConnectingBit = VORNSC_STAGE_BIT(VORNSC_STAGE_CONNECTING);
constexpr unsigned kTlsBit = VORNSC_STAGE_BIT(VORNSC_STAGE_TLS);
constexpr unsigned kSentBit = VORNSC_STAGE_BIT(VORNSC_STAGE_SENT);
constexpr unsigned kConfirmedBit = VORNSC_STAGE_BIT(VORNSC_STAGE_CONFIRMED);

// Only the stages that apply: no connection over UDP, no handshake without TLS.
const Row kPasses[] = {
    {"Udp", "udp", "127.0.0.1", "udp", "0", VORNSC_RESULT_SENT, VORNSC_STAGE_SENT,
     kResolvingBit | kSentBit},
    {"Tcp", "tcp", "127.0.0.1", "tcp", "0", VORNSC_RESULT_DELIVERED, VORNSC_STAGE_CONFIRMED,
     kResolvingBit | kConnectingBit | kSentBit | kConfirmedBit},
    {"TlsByName", "tls", "localhost", "tcp", "1", VORNSC_RESULT_DELIVERED, VORNSC_STAGE_CONFIRMED,
     kResolvingBit | kConnectingBit | kTlsBit | kSentBit | kConfirmedBit},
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
    EXPECT_EQ(vornsc_test_stages_begun(test), row.stages);
    EXPECT_EQ(vornsc_test_stages_done(test), row.stages);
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
    const SilentServer silent(kClosedPort);
    ASSERT_TRUE(silent.ok());
    vornsc_test *test = StartTlsToSilence(0);
    ASSERT_NE(test, nullptr);
    // Until the daemon is up and the message on its way: the handshake is what it waits for.
    for (int i = 0; i < 500 && vornsc_test_stage(test) < VORNSC_STAGE_SENT &&
                    vornsc_test_result(test) == VORNSC_RESULT_RUNNING;
         ++i) {
        usleep(10000);
    }
    ASSERT_EQ(vornsc_test_result(test), VORNSC_RESULT_RUNNING);
    // No handshake came, so neither it nor the sending is marked done.
    EXPECT_EQ(vornsc_test_stages_done(test) & (kTlsBit | kSentBit), 0u);
    EXPECT_NE(vornsc_test_stages_begun(test) & kTlsBit, 0u);
    // The server never answers: a short wait runs out, and says so.
    EXPECT_EQ(vornsc_test_wait(test, 50), VORNSC_E_TIMEOUT);
    EXPECT_STREQ(vornsc_test_reason(test), "");
    EXPECT_EQ(vornsc_test_cancel(test), VORNSC_OK);
    const Outcome outcome = Finish(test);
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

// Polls until the test has begun stage, for at most 5 s; whether it got there still running.
bool ReachedStage(vornsc_test *test, int stage) {
    for (int i = 0; i < 5000 && vornsc_test_stage(test) < stage &&
                    vornsc_test_result(test) == VORNSC_RESULT_RUNNING;
         ++i) {
        usleep(1000);
    }
    return vornsc_test_stage(test) >= stage && vornsc_test_result(test) == VORNSC_RESULT_RUNNING;
}

// The header promises 0.5 s; twice that allows for a loaded machine and still tells a cancel
// from a test that ran into its own 2-3 s deadline.
const int kCancelBoundMs = 1000;

// Where a TLS test against a server that never answers is when it is cancelled.
enum class CancelAt { kWaitingForTheLock, kInTheStart, kInTheStop };

struct CancelRow {
    const char *name;
    CancelAt at;
};

void PrintTo(const CancelRow &row, std::ostream *out) {
    *out << row.name;
}

class Cancel : public ApiTest, public testing::WithParamInterface<CancelRow> {};

TEST_P(Cancel, EndsTheTestAtOnceAndLeavesNoDaemon) {
    ASSERT_TRUE(env_.MakeCertificates());
    const SilentServer silent(kClosedPort);
    ASSERT_TRUE(silent.ok());
    int other = -1;
    if (GetParam().at == CancelAt::kWaitingForTheLock) {
        // Another caller's test holds the lock.
        mkdir("/run/vorn-syslogclient-test", 0700);
        other = open("/run/vorn-syslogclient-test/lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, LOCK_EX), 0);
    }
    vornsc_test *test = StartTlsToSilence(VORNSC_TEST_WAIT_BUSY);
    ASSERT_NE(test, nullptr);
    switch (GetParam().at) {
        case CancelAt::kWaitingForTheLock:
            usleep(100000);
            EXPECT_EQ(vornsc_test_stage(test), VORNSC_STAGE_WAITING);
            break;
        case CancelAt::kInTheStart:
            EXPECT_TRUE(ReachedStage(test, VORNSC_STAGE_RESOLVING));
            break;
        case CancelAt::kInTheStop:
            // The message is with the daemon; the stop waits for a handshake that never comes.
            EXPECT_TRUE(ReachedStage(test, VORNSC_STAGE_SENT));
            usleep(300000);
            break;
    }
    EXPECT_EQ(vornsc_test_result(test), VORNSC_RESULT_RUNNING);
    EXPECT_EQ(vornsc_test_cancel(test), VORNSC_OK);
    EXPECT_EQ(vornsc_test_wait(test, kCancelBoundMs), VORNSC_OK);
    const Outcome outcome = Finish(test);
    if (other >= 0) {
        close(other);
    }
    EXPECT_EQ(outcome.result, VORNSC_RESULT_CANCELLED) << outcome.reason;
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
}

const CancelRow kCancelRows[] = {
    {"WaitingForTheLock", CancelAt::kWaitingForTheLock},
    {"InTheStart", CancelAt::kInTheStart},
    {"InTheStop", CancelAt::kInTheStop},
};

INSTANTIATE_TEST_SUITE_P(Stages, Cancel, testing::ValuesIn(kCancelRows),
                         [](const testing::TestParamInfo<CancelRow> &info) {
                             return info.param.name;
                         });

// What went wrong over TLS, in words: dates of the server's certificate (with this host's
// clock), a client certificate the server refused, a server that never answers the handshake.
struct TlsRow {
    const char *name;
    const char *receiver;     // tls, tls-mutual, or silent
    const char *server_cert;  // the receiver's
    const char *client_cert;  // "" for none
    const char *key;
    const char *fragment;
};

void PrintTo(const TlsRow &row, std::ostream *out) {
    *out << row.name;
}

class TlsReasons : public ApiTest, public testing::WithParamInterface<TlsRow> {};

TEST_P(TlsReasons, NameWhatWentWrong) {
    const TlsRow &row = GetParam();
    ASSERT_TRUE(env_.MakeCertificates());
    std::unique_ptr<SilentServer> silent;
    if (std::string(row.receiver) == "silent") {
        silent = std::make_unique<SilentServer>(kPort);
        ASSERT_TRUE(silent->ok());
    } else {
        ASSERT_TRUE(
            env_.StartReceiver("receiver", row.receiver, "127.0.0.1", kPort, row.server_cert));
    }
    Values values = {{"server_addr", "127.0.0.1"},
                     {"server_port", std::to_string(kPort)},
                     {"server_ssl", "1"},
                     {"server_ca_path", env_.Resolve("@@/ca.pem")}};
    if (row.client_cert[0] != '\0') {
        values.push_back({"server_cert_path", env_.Resolve("@@/") + row.client_cert + ".pem"});
        values.push_back({"server_key_path", env_.Resolve("@@/") + row.client_cert + ".key"});
    }
    const Outcome outcome = RunTest(values);
    EXPECT_EQ(outcome.result, VORNSC_RESULT_FAILED);
    EXPECT_EQ(outcome.key, row.key) << outcome.reason;
    EXPECT_NE(outcome.reason.find(row.fragment), std::string::npos) << outcome.reason;
    EXPECT_EQ(outcome.reason.find("SYSLOGNG_CLIENT"), std::string::npos) << outcome.reason;
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
    if (!silent) {
        EXPECT_EQ(Arrived("receiver"), 0);
    }
}

const TlsRow kTlsRows[] = {
    {"Expired", "tls", "server-expired", "", "", "has expired (this host's clock reads 20"},
    {"NotYetValid", "tls", "server-not-yet-valid", "", "",
     "not valid yet (this host's clock reads 20"},
    {"ClientCertificateRefused", "tls-mutual", "server", "client-other-ca", "server_cert_path",
     "the server refused the client certificate"},
    {"NeverAnswersTheHandshake", "silent", "", "", "server_port",
     "accepted the TCP connection but did not answer the TLS handshake"},
};

INSTANTIATE_TEST_SUITE_P(Rows, TlsReasons, testing::ValuesIn(kTlsRows),
                         [](const testing::TestParamInfo<TlsRow> &info) {
                             return info.param.name;
                         });

// A child that the host forks without exec, as a worker would: it waits until released (at most
// 30 s).
class ForkedWorker {
  public:
    ForkedWorker() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ends[1]);
            alarm(30);
            char byte = 0;
            (void)!read(ends[0], &byte, 1);
            // Ends without an exit: a leak checker would count the heap of the parent's other
            // threads, which this copy does not have, as this copy's leaks.
            raise(SIGKILL);
            _exit(0);
        }
        close(ends[0]);
        release_ = ends[1];
    }
    ~ForkedWorker() {
        if (release_ >= 0) {
            close(release_);
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    ForkedWorker(const ForkedWorker &) = delete;
    ForkedWorker &operator=(const ForkedWorker &) = delete;

    bool ok() const { return pid_ > 0; }
    bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// The host's worker, forked while a test runs, is not the test's: it does not keep the lock
// after the test (the next test runs), and a cancel does not touch it.
TEST_F(ApiTest, AHostsForkedChildIsNeverTheTests) {
    ASSERT_TRUE(env_.StartReceiver("receiver", "udp", "127.0.0.1", kPort));
    const Values udp = {{"server_addr", "127.0.0.1"},
                        {"server_port", std::to_string(kPort)},
                        {"server_trans", "udp"}};
    const std::vector<vornsc_pair> pairs = Pairs(udp);
    vornsc_test *test = nullptr;
    ASSERT_EQ(vornsc_test_start(pairs.data(), pairs.size(), 0, &test), VORNSC_OK);
    ASSERT_TRUE(ReachedStage(test, VORNSC_STAGE_RESOLVING));
    const ForkedWorker during_pass;
    ASSERT_TRUE(during_pass.ok());
    EXPECT_EQ(Finish(test).result, VORNSC_RESULT_SENT);
    const Outcome next = RunTest(udp);
    EXPECT_EQ(next.result, VORNSC_RESULT_SENT) << next.reason;
    EXPECT_TRUE(during_pass.Alive());
    EXPECT_EQ(Arrived("receiver"), 2);

    ASSERT_TRUE(env_.MakeCertificates());
    const SilentServer silent(kClosedPort);
    ASSERT_TRUE(silent.ok());
    const Values tls = {{"server_addr", "127.0.0.1"},
                        {"server_port", std::to_string(kClosedPort)},
                        {"server_ssl", "1"},
                        {"server_ca_path", env_.Resolve("@@/ca.pem")}};
    const std::vector<vornsc_pair> tls_pairs = Pairs(tls);
    ASSERT_EQ(vornsc_test_start(tls_pairs.data(), tls_pairs.size(), 0, &test), VORNSC_OK);
    ASSERT_TRUE(ReachedStage(test, VORNSC_STAGE_SENT));
    const ForkedWorker during_cancel;
    ASSERT_TRUE(during_cancel.ok());
    EXPECT_EQ(vornsc_test_cancel(test), VORNSC_OK);
    EXPECT_EQ(Finish(test).result, VORNSC_RESULT_CANCELLED);
    EXPECT_TRUE(during_cancel.Alive());
    EXPECT_TRUE(during_pass.Alive());
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
}

// The soft descriptor limit, lowered for one test and put back after it.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    bool ok() const { return ok_; }

  private:
    struct rlimit saved_ {};
    bool ok_ = false;
};

// A host with the old select()-sized limit runs the test; one with almost no descriptors left
// is told so, not that the package is missing.
TEST_F(ApiTest, DescriptorsOfTheCaller) {
    ASSERT_TRUE(env_.StartReceiver("receiver", "udp", "127.0.0.1", kPort));
    const Values udp = {{"server_addr", "127.0.0.1"},
                        {"server_port", std::to_string(kPort)},
                        {"server_trans", "udp"}};
    const DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    const Outcome low = RunTest(udp);
    EXPECT_EQ(low.result, VORNSC_RESULT_SENT) << low.reason;

    std::vector<int> taken;
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && taken.size() < 64;
         fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
        taken.push_back(fd);
    }
    ASSERT_GE(taken.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        close(taken.back());
        taken.pop_back();
    }
    const Outcome starved = RunTest(udp);
    for (const int fd : taken) {
        close(fd);
    }
    EXPECT_EQ(starved.result, VORNSC_RESULT_FAILED);
    EXPECT_NE(starved.reason.find("file descriptors"), std::string::npos) << starved.reason;
    EXPECT_EQ(starved.reason.find("not installed"), std::string::npos) << starved.reason;
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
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
