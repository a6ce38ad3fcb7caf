// SendTestLogMsg of the production library, with the real test script and a real syslog-ng test
// daemon, against syslog-ng receivers on the loopback of the test's own network namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_env.h"
#include "support/sandbox.h"
#include "vornsyslogclient.h"

namespace {

using vorn::test::E2eEnv;
using vorn::test::TestScriptErrors;

// Sends one test message per case and compares three things: the answer, the errors the script
// logged, and the lines that reached the receiver. E2eTest builds a fresh environment for each
// case; kRows feeds ConnectionMatrix with working and failing connections, Payloads feeds
// Injection with hostile values, and WithoutEth0 covers a machine without that interface.
// Certificates come first, then the receiver, then the message. The receiver is stopped last,
// because only then is its file complete.
const int kPort = 5140;
// Every receiver in these tests listens on kPort, so a connection to this port finds nobody.
const int kClosedPort = 5141;
const int kUdp = 1;
const int kTcp = 0;
// Resolves to ::1 only, by the /etc/hosts of the sandbox's mount namespace.
const char kIpv6OnlyName[] = "v6only.vorn.test";

// The sandbox's own /etc/hosts, with kIpv6OnlyName added; the host's file stays as it is.
bool AddIpv6OnlyName(const std::string &dir) {
    // Remembers success for the whole process, so that later cases neither copy nor mount again.
    // The bind mount holds on to the file itself, so it outlasts the directory of the case that
    // made it.
    static bool added = false;
    if (added) {
        return true;
    }
    const std::string copy = dir + "/hosts";
    std::error_code error;
    std::filesystem::copy_file("/etc/hosts", copy, error);
    std::ofstream(copy, std::ios::app) << "::1 " << kIpv6OnlyName << "\n";
    // Mounts only when the copy succeeded. This must run in the sandbox's own mount namespace, or
    // the whole host would see the changed names.
    added = !error && mount(copy.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    return added;
}

class E2eTest : public testing::Test {
  protected:
    // A skip returns from here at once, so /etc/hosts is touched only when the environment stands.
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::string why;
        if (!env_.SetUp(WithEth0(), &why)) {
            GTEST_SKIP() << "no end-to-end environment here: " << why;
        }
        ASSERT_TRUE(AddIpv6OnlyName(env_.Dir()));
    }

    // Asked from SetUp and not from a constructor, so the override of a derived class takes
    // effect.
    virtual bool WithEth0() const { return true; }

    int Test(const std::string &server, int port, int trans_mode, int ssl,
             const std::string &ca_path) {
        VornSyslogSetting setting;
        setting.ServerSet(server);
        setting.PortSet(port);
        setting.TransModeSet(trans_mode);
        setting.SSLSet(ssl);
        setting.CertPathSet(ca_path);
        return setting.SendTestLogMsg();
    }

    // Every line the script logged is one short line: a reason, never a configuration.
    static void ExpectShortLines(const std::vector<std::string> &lines) {
        for (const std::string &line : lines) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            // A script that echoed a refused value would break this bound with the payloads of
            // 70000 characters.
            EXPECT_LT(line.size(), 300U) << line;
        }
    }

    // Lives as long as one case, and its destructor ends the daemons even when an ASSERT leaves
    // the test early.
    E2eEnv env_;
};

// The receiver fields say what really runs, the fields from server to ca_path what the library is
// told. With an empty receiver nothing is started, and its address and certificate go unused.
struct Row {
    const char *name;
    const char *receiver;  // "", or the receiver's transport: udp, tcp or tls
    const char *receiver_address;
    const char *receiver_cert;
    const char *server;
    int port;
    int trans_mode;
    int ssl;
    const char *ca_path;  // "@@/file" names a file of the environment
    int expected;
    const char *log_fragment;  // in the script's log line when the answer is -1
};

// A failing row needs its log fragment as well as -1, to show that it failed for the intended
// reason. For example, 70000 cut to 16 bits would be port 4464, and a failure to reach that port
// would not say "refused". Rows whose settings are refused still name a receiver, so that the test
// can see that nothing arrived.
const Row kRows[] = {
    {"UdpAnswered", "udp", "127.0.0.1", "", "127.0.0.1", kPort, kUdp, 0, "", 0, ""},
    {"TcpAnswered", "tcp", "127.0.0.1", "", "127.0.0.1", kPort, kTcp, 0, "", 0, ""},
    {"TcpOverIpv6Answered", "tcp", "::1", "", "::1", kPort, kTcp, 0, "", 0, ""},
    {"TcpToIpv6OnlyNameAnswered", "tcp", "::1", "", kIpv6OnlyName, kPort, kTcp, 0, "", 0, ""},
    {"UdpToIpv6OnlyNameAnswered", "udp", "::1", "", kIpv6OnlyName, kPort, kUdp, 0, "", 0, ""},
    // No route from the test's namespace: the daemon keeps the datagram, nothing was sent.
    {"UdpNoRoute", "", "", "", "198.51.100.1", kPort, kUdp, 0, "", -1,
     "not delivered: syslog-ng did not send the message"},
    {"TlsByNameAnswered", "tls", "127.0.0.1", "server", "localhost", kPort, kTcp, 1, "@@/ca.pem", 0,
     ""},
    {"TlsByAddressAnswered", "tls", "127.0.0.1", "server", "127.0.0.1", kPort, kTcp, 1, "@@/ca.pem",
     0, ""},
    {"TcpPortClosed", "", "", "", "127.0.0.1", kClosedPort, kTcp, 0, "", -1,
     "no TCP connection to the server"},
    {"HostNameUnresolvable", "", "", "", "no-such-host.invalid", kPort, kUdp, 0, "", -1,
     "SYSLOGNG_CLIENT_IP: the host name does not resolve"},
    {"TlsCertificateFromOtherCa", "tls", "127.0.0.1", "server-other-ca", "localhost", kPort, kTcp,
     1, "@@/ca.pem", -1, "SYSLOGNG_CLIENT_CA_FILE_PATH: the server's certificate is not trusted"},
    {"TlsCertificateForOtherName", "tls", "127.0.0.1", "server-wrong-name", "localhost", kPort,
     kTcp, 1, "@@/ca.pem", -1, "SYSLOGNG_CLIENT_IP: the server's certificate is not issued for"},
    {"TlsPortClosed", "", "", "", "localhost", kClosedPort, kTcp, 1, "@@/ca.pem", -1,
     "SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT: no TCP connection to the server"},
    {"TlsCertificateForOtherAddress", "tls", "127.0.0.1", "server-wrong-name", "127.0.0.1", kPort,
     kTcp, 1, "@@/ca.pem", -1, "SYSLOGNG_CLIENT_IP: the server's certificate is not issued for"},
    {"TlsHostNameUnresolvable", "", "", "", "no-such-host.invalid", kPort, kTcp, 1, "@@/ca.pem", -1,
     "SYSLOGNG_CLIENT_IP: the host name does not resolve"},
    {"TlsCaFileMissing", "tls", "127.0.0.1", "server", "localhost", kPort, kTcp, 1,
     "@@/missing.pem", -1, "SYSLOGNG_CLIENT_CA_FILE_PATH refused: no readable file"},
    {"TlsOverUdp", "udp", "127.0.0.1", "", "127.0.0.1", kPort, kUdp, 1, "@@/ca.pem", -1,
     "SYSLOGNG_CLIENT_SSL refused: TLS over udp"},
    {"ServerEmpty", "udp", "127.0.0.1", "", "", kPort, kUdp, 0, "", -1,
     "SYSLOGNG_CLIENT_IP refused: the server is empty"},
    {"PortZero", "udp", "127.0.0.1", "", "127.0.0.1", 0, kUdp, 0, "", -1,
     "SYSLOGNG_CLIENT_PORT refused"},
    {"PortAboveRange", "udp", "127.0.0.1", "", "127.0.0.1", 70000, kUdp, 0, "", -1,
     "SYSLOGNG_CLIENT_PORT refused"},
};

// CTest shows the row's name rather than its bytes.
void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

class ConnectionMatrix : public E2eTest, public testing::WithParamInterface<Row> {};

TEST_P(ConnectionMatrix, AnswersWhatTheServerDid) {
    const Row &row = GetParam();
    // Made before the receiver, which may need one of them. TlsOverUdp gets them too, so its CA
    // file exists and the transport remains its only fault.
    if (row.ssl == 1) {
        ASSERT_TRUE(env_.MakeCertificates());
    }
    const std::string receiver = row.receiver;
    if (!receiver.empty()) {
        ASSERT_TRUE(env_.StartReceiver("receiver", receiver, row.receiver_address, kPort,
                                       row.receiver_cert));
    }

    // The table is fixed at compile time, while the environment's directory is known only now, so
    // "@@" is replaced here.
    EXPECT_EQ(Test(env_.Resolve(row.server), row.port, row.trans_mode, row.ssl,
                   env_.Resolve(row.ca_path)),
              row.expected);

    const std::vector<std::string> log = env_.LogLines();
    ExpectShortLines(log);
    if (row.expected == 0) {
        // An empty fragment matches every error line, so this asks for none at all. log.front() is
        // evaluated only on failure, and then log has a line.
        EXPECT_TRUE(TestScriptErrors(log, "").empty()) << log.front();
    } else {
        // Together with the count for the empty fragment below, this means that the expected
        // reason is the only error logged.
        EXPECT_EQ(TestScriptErrors(log, row.log_fragment).size(), 1U)
            << "wanted one log line with \"" << row.log_fragment << "\", got "
            << (log.empty() ? std::string("none") : log.front());
        // One reason, not a second one that tells another story.
        EXPECT_EQ(TestScriptErrors(log, "").size(), 1U) << log.back();
    }
    EXPECT_FALSE(env_.TestDaemonLeftBehind());

    if (!receiver.empty()) {
        // Stopping comes before counting, since a line still on its way into the file would be
        // missed.
        const std::vector<std::string> arrived = env_.StopReceiver("receiver");
        const std::string message =
            "Test message from Vornway Syslog Client from (" + env_.ExpectedAddress() + ")";
        const auto times = std::count(arrived.begin(), arrived.end(), message);
        EXPECT_EQ(times, row.expected == 0 ? 1 : 0);
        // Rejects anything beyond the test message: two lines with one match give 2 against 1. The
        // sizes can differ only when arrived has a line, so front() is valid there.
        EXPECT_EQ(arrived.size(), static_cast<std::size_t>(times)) << arrived.front();
    }
}

// The row's name becomes the end of the test's name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ConnectionMatrix, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

// Differs from the base only in the missing eth0, which leaves the library without an address to
// put into the message.
class WithoutEth0 : public E2eTest {
  protected:
    bool WithEth0() const override { return false; }
};

// The message still goes out, with the text the library uses for an address it cannot get.
TEST_F(WithoutEth0, TestMessageCarriesUnknownAddress) {
    ASSERT_TRUE(env_.StartReceiver("receiver", "tcp", "127.0.0.1", kPort));
    EXPECT_EQ(Test("127.0.0.1", kPort, kTcp, 0, ""), 0);
    // Comparing the whole vector also rules out a second copy or a stray line.
    EXPECT_EQ(env_.StopReceiver("receiver"),
              std::vector<std::string>{"Test message from Vornway Syslog Client from (unknown)"});
}

// Values that would change the daemon's configuration, or run a command, if pasted into it.
struct Payload {
    const char *name;
    std::string server;
    std::string ca_path;  // with TLS on
    const char *setting;  // the variable that the log line names
};

// The payloads spell this path out themselves, so a change here must be made there as well, or the
// check for the file would prove nothing.
const char kMarker[] = "/tmp/injected";

// Each one, pasted into the configuration, would make a valid one that runs a command.
std::vector<Payload> Payloads() {
    const std::string good_ca = "@@/ca.pem";
    // Ends the quoted CA path, then closes the tls options, the driver and the whole destination
    // block, so that text after it would be read as new top-level statements.
    const std::string tls_end = "\") peer-verify(required-trusted))); };";
    // A destination that runs a command and a log path that feeds it from the test daemon's own
    // source; without the log path the destination would stay unused.
    const std::string add_program =
        " destination d_x { program(\"touch /tmp/injected\"); };"
        " log { source(s_vorn_test); destination(d_x); };";
    // Closes the server's string early and supplies the remaining options itself, ending with
    // tls_end, so that the block is complete before add_program begins.
    const std::string server_end =
        "localhost\" port(5140) transport(\"tls\") tls(ca-file(\"@@/ca.pem" + tls_end;
    const char *server = "SYSLOGNG_CLIENT_IP";
    const char *ca = "SYSLOGNG_CLIENT_CA_FILE_PATH";
    // The closing "#" turns the rest of the original line into a comment, so that leftover quotes
    // and brackets would not spoil the syntax. The other payloads try backticks, which syslog-ng
    // replaces with a variable's value, shell substitution, a bare driver, an escaped quote and
    // sheer length.
    return {
        {"ServerClosesTheString", server_end + add_program + " #", good_ca, server},
        {"ServerLineBreak", server_end + "\n" + add_program + "\n#", good_ca, server},
        {"ServerBackticks", "`HOSTNAME`", good_ca, server},
        {"ServerCommandSubstitution", "$(touch /tmp/injected)", good_ca, server},
        {"ServerProgramDriver", "program(\"touch /tmp/injected\")", good_ca, server},
        {"ServerBackslash", "localhost\\\"", good_ca, server},
        {"ServerVeryLong", std::string(70000, 'a'), good_ca, server},
        {"CaPathClosesTheString", "localhost", good_ca + tls_end + add_program + " #", ca},
        {"CaPathLineBreak", "localhost", good_ca + tls_end + "\n" + add_program + "\n#", ca},
        {"CaPathBackticks", "localhost", "@@/`HOME`/ca.pem", ca},
        {"CaPathCommandSubstitution", "localhost", "@@/$(touch /tmp/injected)", ca},
        {"CaPathVeryLong", "localhost", "/" + std::string(70000, 'a'), ca},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Payload.
void PrintTo(const Payload &payload, std::ostream *out) {
    *out << payload.name;
}

class Injection : public E2eTest, public testing::WithParamInterface<Payload> {};

// Everything but the payload would work, so only the payload can be the reason for -1.
TEST_P(Injection, IsRefusedAndDoesNothing) {
    // The string members are built at run time from shared pieces, and "@@" is still in them until
    // Resolve is called below.
    const Payload &payload = GetParam();
    ASSERT_TRUE(env_.MakeCertificates());
    ASSERT_TRUE(env_.StartReceiver("receiver", "tls", "127.0.0.1", kPort, "server"));

    EXPECT_EQ(Test(env_.Resolve(payload.server), kPort, kTcp, 1, env_.Resolve(payload.ca_path)),
              -1);

    const std::vector<std::string> log = env_.LogLines();
    ExpectShortLines(log);
    // Asks for "refused" after the variable's name, so a value that was accepted and merely failed
    // to connect does not pass.
    EXPECT_EQ(TestScriptErrors(log, std::string(payload.setting) + " refused").size(), 1U)
        << (log.empty() ? std::string("no log line") : log.front());
    // Checked after the answer is in: a payload that ran would have created this file, whatever
    // the library returned.
    EXPECT_FALSE(std::filesystem::exists(kMarker));
    EXPECT_FALSE(std::filesystem::exists("/run/vorn-syslogclient-test/syslog-ng.conf"));
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
    // Nothing at all may arrive here, not even a proper test message sent despite the refusal.
    EXPECT_TRUE(env_.StopReceiver("receiver").empty());
}

// Payloads() is called while the tests are being registered, before any environment exists, which
// is why it can use only "@@" for the directory.
INSTANTIATE_TEST_SUITE_P(Payloads, Injection, testing::ValuesIn(Payloads()),
                         [](const testing::TestParamInfo<Payload> &info) {
                             return info.param.name;
                         });

}  // namespace
