// Mutual TLS, RFC 5424 and a second destination against real syslog-ng receivers on the
// loopback of the test's own namespace: the connection test through the host API, and the
// forwarder through the library and the run script.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_env.h"
#include "support/sandbox.h"
#include "vornsc.h"
#include "vornsyslogclient.h"

namespace {

namespace fs = std::filesystem;
using vorn::test::E2eEnv;
using vorn::test::ReadLines;
using vorn::test::Shell;

// The row for a faulty second destination aims at kPort + 9, so 5159 must stay a port where no
// receiver is started.
constexpr int kPort = 5150;
constexpr int kPort2 = 5151;
const char kTestText[] = "Test message from";

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Matches any part of a line, so a caller that means a whole field passes its separators too. With
// no lines the answer is false.
bool Any(const std::vector<std::string> &lines, const std::string &text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    });
}

// --- The connection test ---

struct TestCase {
    const char *name;
    const char *receiver;  // receiver.sh's proto
    KeyValues pairs;       // "@@" names a file of the environment
    const char *before;    // a shell command run first, "@@" as in pairs, or ""
    // Decides which half of the test body runs: a value other than VORNSC_RESULT_DELIVERED gets
    // the refusal checks and returns before the message is examined.
    int result;
    // An empty key is not compared, and an empty reason is found in each text, so a row with both
    // empty asserts just the failure and that nothing arrived.
    const char *key;     // the key at fault when failed
    const char *reason;  // in the reason when failed
    bool rfc5424;        // the receiver's line carries an IETF syslog message
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in TestCase's namespace;
// without it a failing case is shown as raw bytes.
void PrintTo(const TestCase &item, std::ostream *out) {
    *out << item.name;
}

// The extra pairs go behind the base ones and replace none, so a key named here again would reach
// the library twice.
KeyValues Tls(KeyValues more) {
    KeyValues pairs = {{"server_addr", "localhost"},
                       {"server_port", std::to_string(kPort)},
                       {"server_trans", "tcp"},
                       {"server_ssl", "1"},
                       {"server_ca_path", "@@/ca.pem"}};
    pairs.insert(pairs.end(), more.begin(), more.end());
    return pairs;
}

// Defined above kTestCases because that table copies it while being initialized, and the objects
// of one source file are initialized in the order they are written.
const KeyValues kClient = {{"server_cert_path", "@@/client.pem"},
                           {"server_key_path", "@@/client.key"}};

KeyValues Tcp(KeyValues more) {
    KeyValues pairs = {{"server_addr", "127.0.0.1"},
                       {"server_port", std::to_string(kPort)},
                       {"server_trans", "tcp"}};
    pairs.insert(pairs.end(), more.begin(), more.end());
    return pairs;
}

// Takes its first list by value, so kClient itself stays unchanged.
KeyValues Plus(KeyValues pairs, const KeyValues &more) {
    pairs.insert(pairs.end(), more.begin(), more.end());
    return pairs;
}

// The three rows about the key file differ from the first, passing row in one thing each: the
// mode, the owner, or a key from another pair. A refusal there can then be laid to that one
// change.
const TestCase kTestCases[] = {
    {"MutualTlsWithClientCertificatePasses", "tls-mutual", Tls(kClient), "",
     VORNSC_RESULT_DELIVERED, "", "", false},
    {"MutualTlsWithoutClientCertificateFails", "tls-mutual", Tls({}), "", VORNSC_RESULT_FAILED, "",
     "", false},
    {"MutualTlsWithCertificateOfAnotherCaFails", "tls-mutual",
     Tls({{"server_cert_path", "@@/client-other-ca.pem"},
          {"server_key_path", "@@/client-other-ca.key"}}),
     "", VORNSC_RESULT_FAILED, "", "", false},
    {"KeyOthersMayReadIsRefusedBeforeAnyDaemon", "tls-mutual", Tls(kClient),
     "chmod 644 @@/client.key", VORNSC_RESULT_FAILED, "server_key_path", "--key", false},
    {"KeyNotRootsIsRefusedBeforeAnyDaemon", "tls-mutual", Tls(kClient), "chown 1 @@/client.key",
     VORNSC_RESULT_FAILED, "server_key_path", "--key", false},
    {"KeyOfAnotherCertificateIsRefusedBeforeAnyDaemon", "tls-mutual",
     Tls({{"server_cert_path", "@@/client.pem"}, {"server_key_path", "@@/client-other-ca.key"}}),
     "", VORNSC_RESULT_FAILED, "server_key_path", "does not match", false},
    {"Rfc5424OverTcpArrivesWhole", "syslog-tcp", Tcp({{"server_format", "rfc5424"}}), "",
     VORNSC_RESULT_DELIVERED, "", "", true},
    {"Rfc5424OverTlsArrivesWhole", "syslog-tls", Tls({{"server_format", "rfc5424"}}), "",
     VORNSC_RESULT_DELIVERED, "", "", true},
    {"Rfc5424OverMutualTlsArrivesWhole", "syslog-tls-mutual",
     Tls(Plus(kClient, {{"server_format", "rfc5424"}})), "", VORNSC_RESULT_DELIVERED, "", "", true},
    {"SecondDestinationIsTestedByItsOwnKeys",
     "tcp",
     {{"server2_addr", "127.0.0.1"},
      {"server2_port", std::to_string(kPort)},
      {"server2_trans", "tcp"}},
     "",
     VORNSC_RESULT_DELIVERED,
     "",
     "",
     false},
    {"SecondDestinationsFaultNamesItsKey",
     "tcp",
     {{"server2_addr", "127.0.0.1"},
      {"server2_port", std::to_string(kPort + 9)},
      {"server2_trans", "tcp"}},
     "",
     VORNSC_RESULT_FAILED,
     "server2_port",
     "",
     false},
};

class PeerTest : public testing::TestWithParam<TestCase> {
  protected:
    // A skip or a fatal failure here keeps the test body from running, so the body can count on
    // the environment and its certificate files.
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::string why;
        if (!env_.SetUp(false, &why)) {
            GTEST_SKIP() << "no end-to-end environment here: " << why;
        }
        ASSERT_TRUE(env_.MakeCertificates());
    }
    E2eEnv env_;
};

TEST_P(PeerTest, AnswersWhatTheReceiverDid) {
    const TestCase &item = GetParam();
    // "tls-mutual", "syslog-tls" and "syslog-tls-mutual" contain "tls" and get the server
    // certificate; "tcp" and "syslog-tcp" get none.
    const std::string cert =
        std::string(item.receiver).find("tls") != std::string::npos ? "server" : "";
    ASSERT_TRUE(env_.StartReceiver("peer", item.receiver, "127.0.0.1", kPort, cert));
    // Runs after SetUp() has made the files and before the library is given them. The exit status
    // is asserted because a chmod or chown that failed would leave a good key, and the row would
    // no longer test a refusal.
    if (*item.before != '\0') {
        ASSERT_EQ(Shell(env_.Resolve(item.before)), 0);
    }
    // All values are resolved before a pointer to one is taken: a push_back that grows the vector
    // moves its strings, and an earlier c_str() could then dangle. For the same reason resolved
    // has to live as long as pairs is in use.
    std::vector<std::string> resolved;
    for (const auto &pair : item.pairs) {
        resolved.push_back(env_.Resolve(pair.second));
    }
    std::vector<vornsc_pair> pairs;
    for (std::size_t i = 0; i < item.pairs.size(); ++i) {
        pairs.push_back({item.pairs[i].first.c_str(), resolved[i].c_str()});
    }
    vornsc_test *test = nullptr;
    ASSERT_EQ(vornsc_test_start(pairs.data(), pairs.size(), VORNSC_TEST_WAIT_BUSY, &test),
              VORNSC_OK);
    // Success here means only that the test came to an end; rows that expect a failure pass this
    // line too, and the result tells them apart.
    ASSERT_EQ(vornsc_test_wait(test, 90000), VORNSC_OK);
    const int result = vornsc_test_result(test);
    // Copied into strings because the checks below use them after vornsc_test_free().
    const std::string key = vornsc_test_key(test);
    const std::string reason = vornsc_test_reason(test);
    vornsc_test_free(test);
    // Stopped before its lines are judged, so that the absence of a message is not checked while
    // the receiver is still taking input.
    const std::vector<std::string> got = env_.StopReceiver("peer");
    EXPECT_EQ(result, item.result) << key << ": " << reason;
    EXPECT_FALSE(env_.TestDaemonLeftBehind());
    if (item.result != VORNSC_RESULT_DELIVERED) {
        // A refusal sends nothing.
        EXPECT_FALSE(Any(got, kTestText));
        if (*item.key != '\0') {
            EXPECT_EQ(key, item.key) << reason;
        }
        EXPECT_NE(reason.find(item.reason), std::string::npos) << reason;
        return;
    }
    // Fatal, since the search below repeats this condition and its iterator is dereferenced
    // without a comparison with end().
    ASSERT_TRUE(Any(got, kTestText));
    if (item.rfc5424) {
        // PROGRAM|MSG|RAW: the program and text as sent, the raw message in the IETF format
        // ("<PRI>1 TIMESTAMP HOST APP ...").
        const auto line = std::find_if(got.begin(), got.end(), [](const std::string &l) {
            return l.find(kTestText) != std::string::npos;
        });
        EXPECT_EQ(line->rfind("System|Test message from", 0), 0u) << *line;
        // The last bar splits off RAW: "System|Test message from X|<P>1 T H System ..." leaves
        // "<P>1 T H System ...".
        const std::size_t raw = line->rfind('|');
        ASSERT_NE(raw, std::string::npos);
        const std::string text = line->substr(raw + 1);
        EXPECT_EQ(text.front(), '<') << text;
        // The version digit right after the priority marks the IETF format; a BSD header goes on
        // with the month there.
        EXPECT_NE(text.find(">1 "), std::string::npos) << text;
        EXPECT_NE(text.find(" System "), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerTest, testing::ValuesIn(kTestCases),
                         [](const testing::TestParamInfo<TestCase> &info) {
                             return std::string(info.param.name);
                         });

// --- The forwarder with two destinations ---

const char kScriptDir[] = "/usr/vorn/syslogclient/scripts";
const char kPidFile[] = "/run/vorn-syslogclient/forward.pid";
const char kDefaultsVariable[] = "VORN_SYSLOGCLIENT_DEFAULTS";

// Runs the forwarder from its installed place, with a defaults file that moves its settings, log
// socket and queue to places of this test. The variable that names the file must be set before the
// service starts.
class TwoDestinations : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::string why;
        if (!env_.SetUp(false, &why)) {
            GTEST_SKIP() << "no end-to-end environment here: " << why;
        }
        for (const char *name :
             {"runscript.sh", "syslogclient-facts.sh", "vornsyslogclient-helper"}) {
            const fs::path to = fs::path(kScriptDir) / name;
            fs::copy_file(fs::path(VORN_E2E_SCRIPTS_DIR) / name, to,
                          fs::copy_options::overwrite_existing);
            fs::permissions(to, fs::perms(0755));
        }
        std::error_code error;
        // sd_booted() takes this directory as the sign that systemd runs the host. The error_code
        // overload keeps a failed removal from throwing.
        fs::remove("/run/systemd/system", error);
        settings_ = env_.Dir() + "/syslogclient.conf";
        socket_ = env_.Dir() + "/dev-log";
        const std::string defaults = env_.Dir() + "/defaults";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the variable points to it.
        std::ofstream(defaults) << "VORN_SYSLOGCLIENT_SETTINGS=\"" << settings_
                                << "\"\nVORN_SYSLOGCLIENT_LOG_SOCKET="
                                << socket_
                                // Root's all the way up, as the forwarder requires of a queue.
                                << "\nVORN_SYSLOGCLIENT_QUEUE_DIR=/run/vorn-peer-queue\n";
        setenv(kDefaultsVariable, defaults.c_str(), 1);
        // Set last, because GoogleTest calls TearDown() even after a skipped or failed SetUp(),
        // when there is no service to stop.
        set_up_ = true;
    }
    void TearDown() override {
        if (!set_up_) {
            return;
        }
        service_.ServiceEnable(SYSLOG_SERVICE_STOP);
        std::ifstream in(kPidFile);
        int pid = 0;
        // A missing pid file makes the condition false. The pid > 0 test matters because kill()
        // with 0 or a negative number can signal whole process groups; signal 0 only asks whether
        // the process exists.
        if (in >> pid && pid > 0 && kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
        }
        unsetenv(kDefaultsVariable);
    }
    // The text is placed between single quotes in a shell command, so it must not contain one. The
    // tag "peer" is what the receiver shows as PROGRAM.
    void Send(const std::string &text) {
        Shell("/usr/bin/logger -u '" + socket_ + "' -t peer -p user.info -- '" + text +
              "' >/dev/null 2>&1");
    }
    // Waits up to 20 s for every text to reach receiver NAME.
    bool AllArrive(const std::string &name, const std::vector<std::string> &texts) {
        for (int i = 0; i < 400; ++i) {
            // Read afresh in each round and searched for all texts, so their order of arrival does
            // not matter.
            const std::vector<std::string> lines = ReadLines(env_.Dir() + "/" + name + ".log");
            if (std::all_of(texts.begin(), texts.end(),
                            [&](const std::string &text) { return Any(lines, text); })) {
                return true;
            }
            usleep(50 * 1000);
        }
        return false;
    }
    E2eEnv env_;
    VornSyslogSetting service_;
    std::string settings_;
    std::string socket_;
    bool set_up_ = false;
};

TEST_F(TwoDestinations, OneStoppedNeverHoldsTheOtherAndGetsAllOnItsReturn) {
    VornSyslogSetting record;
    record.ServiceSet(1);
    record.ServerSet("127.0.0.1");
    record.PortSet(kPort);
    record.TransModeSet(0);
    record.SSLSet(0);
    record.CertPathSet("");
    // Lets the user.info lines of Send() through and keeps out the mail.info line near the end.
    record.FacilityStrSet("user");
    record.SeverityStrSet("");
    ASSERT_EQ(record.SettingSave(settings_), 0);
    const std::string second =
        "server2_enable=\"yes\"\nserver2_addr=\"127.0.0.1\"\nserver2_port=\"" +
        std::to_string(kPort2) +
        "\"\nserver2_trans=\"tcp\"\nserver2_ssl=\"0\"\n"
        "server2_format=\"rfc5424\"\n";
    std::ofstream(settings_, std::ios::app) << second;
    // A save through the library keeps the extension lines as they are.
    ASSERT_EQ(record.SettingLoad(settings_), 0);
    ASSERT_EQ(record.SettingSave(settings_), 0);
    std::ifstream saved(settings_);
    const std::string text((std::istreambuf_iterator<char>(saved)),
                           std::istreambuf_iterator<char>());
    // Looked up as one block, so a line that the save dropped, changed or moved fails here.
    ASSERT_NE(text.find(second), std::string::npos) << text;

    ASSERT_TRUE(env_.StartReceiver("first", "tcp", "127.0.0.1", kPort));
    ASSERT_TRUE(env_.StartReceiver("second", "syslog-tcp", "127.0.0.1", kPort2));
    ASSERT_EQ(service_.ServiceEnable(SYSLOG_SERVICE_START), 0);
    // Status shows each destination.
    vornsc_status *status = nullptr;
    ASSERT_EQ(vornsc_status_read(&status), VORNSC_OK);
    EXPECT_EQ(vornsc_status_state(status), VORNSC_STATE_RUNNING);
    EXPECT_EQ(vornsc_status_destinations(status), 2);
    EXPECT_STREQ(vornsc_status_server(status), "127.0.0.1");
    EXPECT_EQ(vornsc_status_port(status), kPort);
    EXPECT_STREQ(vornsc_status_server2(status), "127.0.0.1");
    EXPECT_EQ(vornsc_status_port2(status), kPort2);
    EXPECT_STREQ(vornsc_status_transport2(status), "tcp");
    EXPECT_EQ(vornsc_status_tls2(status), 0);
    vornsc_status_free(status);
    Send("both-1");
    ASSERT_TRUE(AllArrive("first", {"both-1"}));
    // With the bars, this shows that program and message were parsed as separate fields, not just
    // that the text occurs in the raw record.
    ASSERT_TRUE(AllArrive("second", {"peer|both-1|"}));

    env_.StopReceiver("second");
    std::vector<std::string> away;
    for (int i = 0; i < 5; ++i) {
        away.push_back("while-away-" + std::to_string(i));
        Send(away.back());
        // The first destination keeps receiving while the second is down.
        ASSERT_TRUE(AllArrive("first", {away.back()})) << away.back();
        sleep(1);
    }
    ASSERT_TRUE(env_.StartReceiver("second", "syslog-tcp", "127.0.0.1", kPort2));
    std::vector<std::string> framed;
    for (const std::string &text : away) {
        framed.push_back("peer|" + text + "|");
    }
    // These texts were sent while the second receiver was stopped, so they can reach it now only
    // from what the forwarder kept.
    EXPECT_TRUE(AllArrive("second", framed));
    // Neither destination took a message the filter keeps out.
    Shell("/usr/bin/logger -u '" + socket_ +
          "' -t peer -p mail.info -- 'filtered-out' >/dev/null 2>&1");
    // A marker sent after the filtered line on the same socket. Once both receivers have it, a
    // filtered line that had slipped through should be there too, so its absence below does not
    // come from looking too early.
    Send("after-filtered");
    ASSERT_TRUE(AllArrive("first", {"after-filtered"}));
    ASSERT_TRUE(AllArrive("second", {"peer|after-filtered|"}));
    EXPECT_FALSE(Any(ReadLines(env_.Dir() + "/first.log"), "filtered-out"));
    EXPECT_FALSE(Any(ReadLines(env_.Dir() + "/second.log"), "filtered-out"));
}

}  // namespace
