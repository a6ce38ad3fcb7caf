// SendTestLogMsg of the production library across a delayed and lossy link made in the kernel
// (two network namespaces, tests/e2e/kernel_link.h): the test daemon runs in the near namespace,
// a syslog-ng receiver in the far one, and every segment, the handshake's and the ACKs too,
// crosses the delay. A pass must leave exactly one test message at the receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_env.h"
#include "kernel_link.h"
#include "support/sandbox.h"
#include "vornsyslogclient.h"

namespace {

using vorn::test::E2eEnv;
using vorn::test::KernelLink;
using vorn::test::LinkShape;
using vorn::test::LinkState;
using vorn::test::TestScriptErrors;

const int kPort = 5140;
const int kTcp = 0;
const int kUdp = 1;

struct Row {
    const char *name;
    const char *proto;  // udp, tcp or tls
    bool ipv6;
    double rtt_ms;
    double loss_percent;
    bool listening;  // whether a receiver listens at the far port
    int expected;
    const char *log_fragment;  // in the script's log line when the answer is -1
};

const Row kRows[] = {
    {"TcpRtt25", "tcp", false, 25, 0, true, 0, ""},
    {"TcpRtt100", "tcp", false, 100, 0, true, 0, ""},
    {"TlsRtt25", "tls", false, 25, 0, true, 0, ""},
    {"TlsRtt100", "tls", false, 100, 0, true, 0, ""},
    {"TcpRtt100Ipv6", "tcp", true, 100, 0, true, 0, ""},
    {"TlsRtt25Ipv6", "tls", true, 25, 0, true, 0, ""},
    {"UdpRtt25", "udp", false, 25, 0, true, 0, ""},
    {"TcpRtt25Loss5", "tcp", false, 25, 5, true, 0, ""},
    {"TcpRtt100Loss5", "tcp", false, 100, 5, true, 0, ""},
    {"TlsRtt25Loss5", "tls", false, 25, 5, true, 0, ""},
    {"TlsRtt100Loss5", "tls", false, 100, 5, true, 0, ""},
    {"TcpRtt25NothingListens", "tcp", false, 25, 0, false, -1, "no TCP connection to the server"},
    {"TlsRtt100NothingListens", "tls", false, 100, 0, false, -1, "no TCP connection to the server"},
};

void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

class KernelLinkTest : public testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::string why;
        if (!env_.SetUp(false, &why)) {
            GTEST_SKIP() << "no end-to-end environment here: " << why;
        }
        ASSERT_TRUE(env_.MakeCertificates());
        ASSERT_TRUE(vorn::test::MakeLinkCertificate(env_));
        LinkShape shape;
        shape.near_to_far_ms = GetParam().rtt_ms / 2;
        shape.far_to_near_ms = GetParam().rtt_ms / 2;
        shape.loss_percent = GetParam().loss_percent;
        switch (link_.SetUp("t", env_.Dir(), shape, &why)) {
            case LinkState::kReady:
                break;
            case LinkState::kUnavailable:
                GTEST_SKIP() << "no kernel-level link here: " << why;
            case LinkState::kBroken:
                FAIL() << "the link does not delay as asked: " << why;
        }
    }

    // The link goes after the environment, whose receivers and daemon live on it.
    KernelLink link_;
    E2eEnv env_;
};

TEST_P(KernelLinkTest, PassesOnlyWithOneMessageAtTheFarReceiver) {
    const Row &row = GetParam();
    if (row.listening) {
        ASSERT_TRUE(
            vorn::test::StartFarReceiver(env_, link_, "receiver", row.proto, row.ipv6, kPort));
    }
    const bool tls = std::string(row.proto) == "tls";
    VornSyslogSetting setting;
    setting.ServerSet(row.ipv6 ? vorn::test::kFarIpv6 : vorn::test::kFarIpv4);
    setting.PortSet(kPort);
    setting.TransModeSet(std::string(row.proto) == "udp" ? kUdp : kTcp);
    setting.SSLSet(tls ? 1 : 0);
    setting.CertPathSet(tls ? env_.Dir() + "/ca.pem" : "");
    ASSERT_TRUE(link_.EnterNear());
    const int answer = setting.SendTestLogMsg();
    ASSERT_TRUE(link_.Leave());

    const std::vector<std::string> log = env_.LogLines();
    // Over a lossy link the retransmissions may outlast the test's 3 s bounds: then the honest
    // answer is a failure with its one reason ("not delivered", or a TLS check that ran out),
    // never a pass without the message.
    const bool missed = row.loss_percent > 0 && row.expected == 0 && answer == -1;
    if (missed) {
        EXPECT_EQ(TestScriptErrors(log, "").size(), 1U)
            << (log.empty() ? std::string("no log line") : log.front());
    } else if (row.expected == 0) {
        EXPECT_EQ(answer, 0);
        EXPECT_TRUE(TestScriptErrors(log, "").empty()) << log.front();
    } else {
        EXPECT_EQ(answer, row.expected);
        EXPECT_EQ(TestScriptErrors(log, row.log_fragment).size(), 1U)
            << "wanted one log line with \"" << row.log_fragment << "\", got "
            << (log.empty() ? std::string("none") : log.front());
    }
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
    if (!row.listening) {
        return;
    }
    // The message names the near side's eth0: it came over the link.
    const std::string message =
        std::string("Test message from Vornway Syslog Client from (") + vorn::test::kNearIpv4 + ")";
    const std::vector<std::string> arrived = env_.StopReceiver("receiver");
    const auto times = std::count_if(arrived.begin(), arrived.end(), [&](const std::string &line) {
        return line.find(message) != std::string::npos;
    });
    if (missed) {
        EXPECT_LE(times, 1);
    } else {
        EXPECT_EQ(times, 1);
    }
    EXPECT_EQ(arrived.size(), static_cast<std::size_t>(times));
}

INSTANTIATE_TEST_SUITE_P(Links, KernelLinkTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace
