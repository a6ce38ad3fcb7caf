// SendTestLogMsg over links that are not a perfect loopback: a relay between the test daemon and
// the receiver that delays, stalls or holds back a lost segment, a TLS server that sends bytes
// the client never asked for, and servers that close or never accept the daemon's connection.
// A pass must mean that exactly one test message is at the receiver; a test that cannot deliver
// must answer -1 and say why.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_env.h"
#include "support/sandbox.h"
#include "vornsyslogclient.h"

namespace {

using vorn::test::E2eEnv;
using vorn::test::TestScriptErrors;

// The daemon talks to kPort; the relay, when there is one, forwards to kBehind.
const int kPort = 5140;
const int kBehind = 5150;
const int kTcp = 0;

enum class Server {
    kSyslogNg,      // a syslog-ng receiver, behind the relay
    kTickets,       // the TLS server that sends tickets and a record of its own, behind the relay
    kTickets12,     // the same, TLS 1.2 only: the record waits for the server's Finished
    kClosing,       // closes what it accepts, unread
    kOneConnection  // serves the first connection only
};

struct Link {
    const char *name;
    bool tls;
    Server server;
    const char *relay;  // netem.py relay options; nullptr for no relay
    int expected;
    const char *log_fragment;  // in the script's log line when the answer is -1
};

// Half the round trip each way. Over TCP the script's check is the relay's first connection and
// the daemon's the second; over TLS the daemon's comes first, its check's beside it. A stall or a
// lost segment meets the daemon's.
const Link kLinks[] = {
    {"TcpRtt0", false, Server::kSyslogNg, "--delay 0", 0, ""},
    {"TcpRtt25", false, Server::kSyslogNg, "--delay 12.5", 0, ""},
    {"TcpRtt100", false, Server::kSyslogNg, "--delay 50", 0, ""},
    {"TcpRtt300", false, Server::kSyslogNg, "--delay 150", 0, ""},
    {"TlsRtt0", true, Server::kSyslogNg, "--delay 0", 0, ""},
    {"TlsRtt25", true, Server::kSyslogNg, "--delay 12.5", 0, ""},
    {"TlsRtt100", true, Server::kSyslogNg, "--delay 50", 0, ""},
    {"TlsRtt300", true, Server::kSyslogNg, "--delay 150", 0, ""},
    {"TcpStalledOneSecond", false, Server::kSyslogNg, "--every 2 --stall 1", 0, ""},
    {"TlsStalledOneSecond", true, Server::kSyslogNg, "--every 2 --nth 1 --stall 1", 0, ""},
    {"TcpLostSegment", false, Server::kSyslogNg, "--delay 5 --every 2 --hold 0.3", 0, ""},
    {"TlsLostSegment", true, Server::kSyslogNg, "--delay 5 --every 2 --nth 1 --hold 0.3", 0, ""},
    {"TlsTicketsAndUnaskedBytes", true, Server::kTickets, "--delay 5", 0, ""},
    {"TlsTicketsAtRtt100", true, Server::kTickets, "--delay 50", 0, ""},
    {"Tls12AtRtt100", true, Server::kTickets12, "--delay 50", 0, ""},
    {"TcpStalledForGood", false, Server::kSyslogNg, "--every 2 --stall inf", -1,
     "not delivered: the server did not close the connection within"},
    // The check beside the daemon connects first, so either connection may be the stalled one;
    // either way the reason is the handshake that never finished.
    {"TlsStalledForGood", true, Server::kSyslogNg, "--every 2 --nth 1 --stall inf", -1,
     "TLS handshake"},
    {"TcpServerClosesUnread", false, Server::kClosing, nullptr, -1,
     "not delivered: the test daemon has no connection to the server"},
    {"TcpServerTakesOneConnection", false, Server::kOneConnection, nullptr, -1,
     "not delivered: the server did not close the connection within"},
};

void PrintTo(const Link &link, std::ostream *out) {
    *out << link.name;
}

class LinkTest : public testing::TestWithParam<Link> {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::string why;
        if (!env_.SetUp(false, &why)) {
            GTEST_SKIP() << "no end-to-end environment here: " << why;
        }
    }

    E2eEnv env_;
};

TEST_P(LinkTest, PassesOnlyWithTheMessageAtTheServer) {
    const Link &link = GetParam();
    ASSERT_TRUE(env_.MakeCertificates());
    const int receiver_port = link.relay != nullptr ? kBehind : kPort;
    switch (link.server) {
        case Server::kSyslogNg:
            ASSERT_TRUE(env_.StartReceiver("receiver", link.tls ? "tls" : "tcp", "127.0.0.1",
                                           receiver_port, "server"));
            break;
        case Server::kTickets:
        case Server::kTickets12:
            ASSERT_TRUE(env_.StartFixture("receiver",
                                          "tls " + std::to_string(receiver_port) +
                                              " @@/server.pem @@/server.key @@/receiver.log" +
                                              (link.server == Server::kTickets12 ? " 1.2" : "")));
            break;
        case Server::kClosing:
            ASSERT_TRUE(env_.StartFixture("receiver", "close " + std::to_string(receiver_port)));
            break;
        case Server::kOneConnection:
            ASSERT_TRUE(env_.StartFixture(
                "receiver", "one " + std::to_string(receiver_port) + " @@/receiver.log"));
            break;
    }
    if (link.relay != nullptr) {
        ASSERT_TRUE(env_.StartFixture("relay", "relay " + std::to_string(kPort) + " " +
                                                   std::to_string(kBehind) + " " + link.relay));
    }

    VornSyslogSetting setting;
    setting.ServerSet(link.tls ? "localhost" : "127.0.0.1");
    setting.PortSet(kPort);
    setting.TransModeSet(kTcp);
    setting.SSLSet(link.tls ? 1 : 0);
    setting.CertPathSet(link.tls ? env_.Dir() + "/ca.pem" : "");
    EXPECT_EQ(setting.SendTestLogMsg(), link.expected);

    const std::vector<std::string> log = env_.LogLines();
    if (link.expected == 0) {
        EXPECT_TRUE(TestScriptErrors(log, "").empty()) << log.front();
    } else {
        EXPECT_EQ(TestScriptErrors(log, link.log_fragment).size(), 1U)
            << "wanted one log line with \"" << link.log_fragment << "\", got "
            << (log.empty() ? std::string("none") : log.front());
    }
    EXPECT_FALSE(env_.TestDaemonLeftBehind());

    if (link.relay != nullptr) {
        env_.StopFixture("relay");
    }
    const std::vector<std::string> arrived = link.server == Server::kSyslogNg
                                                 ? env_.StopReceiver("receiver")
                                                 : env_.StopFixture("receiver");
    const std::string message = "Test message from Vornway Syslog Client from (unknown)";
    const auto times = std::count_if(arrived.begin(), arrived.end(), [&](const std::string &line) {
        return line.find(message) != std::string::npos;
    });
    if (link.expected == 0) {
        EXPECT_EQ(times, 1);
    }
    EXPECT_EQ(arrived.size(), static_cast<std::size_t>(times));
}

INSTANTIATE_TEST_SUITE_P(Links, LinkTest, testing::ValuesIn(kLinks),
                         [](const testing::TestParamInfo<Link> &info) { return info.param.name; });

}  // namespace
