// The forwarding service end to end: ServiceEnable runs the installed run script, whose syslog-ng
// forwards what arrives on a test log socket to syslog-ng receivers on a private loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_env.h"
#include "support/sandbox.h"
#include "vornsyslogclient.h"

namespace {

namespace fs = std::filesystem;
using vorn::test::E2eEnv;
using vorn::test::ReadLines;
using vorn::test::Shell;

const char kScriptDir[] = "/usr/vorn/syslogclient/scripts";
const char kPidFile[] = "/run/vorn-syslogclient/forward.pid";
const char kDefaultsVariable[] = "VORN_SYSLOGCLIENT_DEFAULTS";
// Where a pasted command would leave its mark; /tmp is the sandbox's own.
const char kOwnedMark[] = "/tmp/owned";
constexpr int kPortA = 5141;
constexpr int kPortB = 5142;

struct Settings {
    int service = 1;
    std::string server = "127.0.0.1";
    int port = kPortA;
    int trans_mode = 0;  // tcp
    int ssl = 0;
    std::string ca;
    std::string facilities;
    std::string severities;
};

void WriteText(const std::string &path, const std::string &text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
}

bool Contains(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class ForwardingTest : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::string why;
        if (!env_.SetUp(false, &why)) {
            GTEST_SKIP() << "no end-to-end environment here: " << why;
        }
        for (const char *name :
             {"runscript.sh", "syslogclient-common.sh", "syslogclient-facts.sh"}) {
            const fs::path to = fs::path(kScriptDir) / name;
            fs::copy_file(fs::path(VORN_SCRIPTS_DIR) / name, to,
                          fs::copy_options::overwrite_existing);
            fs::permissions(to, fs::perms(0755));
        }
        settings_path_ = env_.Dir() + "/syslogclient.conf";
        socket_ = env_.Dir() + "/dev-log";
        defaults_path_ = env_.Dir() + "/defaults";
        WriteDefaults(socket_);
        setenv(kDefaultsVariable, defaults_path_.c_str(), 1);
        set_up_ = true;
    }

    void TearDown() override {
        if (!set_up_) {
            return;
        }
        service_.ServiceEnable(SYSLOG_SERVICE_STOP);
        // Should the script have failed to end it, the test still leaves nothing running.
        if (const int pid = ForwarderPid(); pid > 0) {
            kill(pid, SIGKILL);
        }
        unsetenv(kDefaultsVariable);
    }

    void WriteDefaults(const std::string &socket) {
        WriteText(defaults_path_, "# moved for the test\nVORN_SYSLOGCLIENT_SETTINGS=\"" +
                                      settings_path_ +
                                      "\"\nVORN_SYSLOGCLIENT_LOG_SOCKET=" + socket + "\n");
    }

    void Save(const Settings &settings) {
        VornSyslogSetting record;
        record.ServiceSet(settings.service);
        record.ServerSet(settings.server);
        record.PortSet(settings.port);
        record.TransModeSet(settings.trans_mode);
        record.SSLSet(settings.ssl);
        record.CertPathSet(settings.ca);
        record.FacilityStrSet(settings.facilities);
        record.SeverityStrSet(settings.severities);
        ASSERT_EQ(record.SettingSave(settings_path_), 0);
    }

    int Run(_SYSLOG_SERVICE_ENABLE_CMD_tag command) { return service_.ServiceEnable(command); }

    void StartReceiver(const std::string &name, const std::string &proto, int port,
                       const std::string &address = "127.0.0.1") {
        const std::string cert = proto == "tls" ? "server" : "";
        ASSERT_TRUE(env_.StartReceiver(name, proto, address, port, cert));
    }

    // Sends TEXT to the test log socket; a socket nobody listens on just drops it.
    void Send(const std::string &priority, const std::string &text) {
        Shell("/usr/bin/logger -u '" + socket_ + "' -p " + priority + " -- '" + text +
              "' >/dev/null 2>&1");
    }

    // Waits up to 5 s for TEXT to reach receiver NAME.
    bool Arrives(const std::string &name, const std::string &text) {
        for (int i = 0; i < 100; ++i) {
            if (Contains(ReadLines(env_.Dir() + "/" + name + ".log"), text)) {
                return true;
            }
            usleep(50 * 1000);
        }
        return false;
    }

    // The pid of the running forwarder, 0 when none runs.
    static int ForwarderPid() {
        std::ifstream in(kPidFile);
        int pid = 0;
        if (!(in >> pid) || pid <= 0) {
            return 0;
        }
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0) {
                return line.find('Z') == std::string::npos ? pid : 0;
            }
        }
        return 0;
    }

    // Forwarders of this sandbox, whatever their pidfile says.
    static int ForwarderCount() {
        std::error_code error;
        const fs::path own_mounts = fs::read_symlink("/proc/self/ns/mnt", error);
        int count = 0;
        for (const auto &entry : fs::directory_iterator("/proc", error)) {
            std::error_code ns_error;
            if (fs::read_symlink(entry.path() / "ns/mnt", ns_error) != own_mounts || ns_error) {
                continue;
            }
            std::ifstream cmdline(entry.path() / "cmdline");
            for (std::string word; std::getline(cmdline, word, '\0');) {
                if (word == std::string("--pidfile=") + kPidFile) {
                    ++count;
                    break;
                }
            }
        }
        return count;
    }

    // Whether the system log got one user.err line holding TEXT.
    bool Logged(const std::string &text) {
        for (const std::string &line : env_.LogLines()) {
            log_.push_back(line);
        }
        return std::any_of(log_.begin(), log_.end(), [&](const std::string &line) {
            return line.rfind("<11>", 0) == 0 && line.find(text) != std::string::npos;
        });
    }

    std::string LogText() {
        Logged("");
        std::string text;
        for (const std::string &line : log_) {
            text += line + "\n";
        }
        return text;
    }

    E2eEnv env_;
    VornSyslogSetting service_;
    std::string settings_path_;
    std::string socket_;
    std::string defaults_path_;
    std::vector<std::string> log_;
    bool set_up_ = false;
};

// --- Transports ---

struct TransportCase {
    const char *name;
    const char *proto;
    const char *address;
};

void PrintTo(const TransportCase &transport, std::ostream *out) {
    *out << transport.name;
}

class TransportTest : public ForwardingTest, public testing::WithParamInterface<TransportCase> {};

TEST_P(TransportTest, ForwardsWhileRunningAndNothingAfterStop) {
    const std::string proto = GetParam().proto;
    Settings settings;
    settings.server = GetParam().address;
    settings.trans_mode = proto == "udp" ? 1 : 0;
    if (proto == "tls") {
        ASSERT_TRUE(env_.MakeCertificates());
        settings.ssl = 1;
        settings.ca = env_.Dir() + "/ca.pem";
    }
    StartReceiver("r", proto, kPortA, settings.server);
    Save(settings);

    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    ASSERT_GT(ForwarderPid(), 0) << LogText();
    Send("user.info", "first message");
    EXPECT_TRUE(Arrives("r", "first message"));

    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    EXPECT_EQ(ForwarderPid(), 0);
    Send("user.info", "sent while stopped");

    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    Send("user.info", "after the new start");
    ASSERT_TRUE(Arrives("r", "after the new start"));
    EXPECT_FALSE(Contains(env_.StopReceiver("r"), "sent while stopped"));
}

const TransportCase kTransportCases[] = {
    {"Udp", "udp", "127.0.0.1"},   {"Tcp", "tcp", "127.0.0.1"},   {"Tls", "tls", "127.0.0.1"},
    {"TcpOverIpv6", "tcp", "::1"}, {"UdpOverIpv6", "udp", "::1"},
};

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, testing::ValuesIn(kTransportCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Start, restart and the forwarding switch ---

TEST_F(ForwardingTest, RestartWithAChangedPortForwardsToTheNewPort) {
    StartReceiver("a", "tcp", kPortA);
    StartReceiver("b", "tcp", kPortB);
    Settings settings;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    Send("user.info", "to port a");
    ASSERT_TRUE(Arrives("a", "to port a"));

    settings.port = kPortB;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_RESTART), 0);
    Send("user.info", "to port b");
    EXPECT_TRUE(Arrives("b", "to port b"));
    EXPECT_FALSE(Contains(env_.StopReceiver("a"), "to port b"));
}

TEST_F(ForwardingTest, StartAgainKeepsAnUnchangedForwarderAndReplacesAChangedOne) {
    StartReceiver("a", "udp", kPortA);
    StartReceiver("b", "udp", kPortB);
    Settings settings;
    settings.trans_mode = 1;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    const int first = ForwarderPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    EXPECT_EQ(ForwarderPid(), first);

    settings.port = kPortB;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    Send("user.info", "after the changed start");
    EXPECT_TRUE(Arrives("b", "after the changed start"));
}

TEST_F(ForwardingTest, RunsAtOnceLeaveOneForwarder) {
    StartReceiver("r", "udp", kPortA);
    Settings settings;
    settings.trans_mode = 1;
    Save(settings);
    ASSERT_EQ(Shell(std::string("for i in 1 2 3 4 5 6; do ") + kScriptDir +
                    "/runscript.sh restart >/dev/null 2>&1 & done; wait"),
              0);
    EXPECT_EQ(ForwarderCount(), 1);
    Send("user.info", "after the crowd");
    EXPECT_TRUE(Arrives("r", "after the crowd"));
}

TEST_F(ForwardingTest, ForwardingOffStopsTheRunningForwarder) {
    StartReceiver("r", "tcp", kPortA);
    Settings settings;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    ASSERT_GT(ForwarderPid(), 0);

    settings.service = 0;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    EXPECT_EQ(ForwarderPid(), 0);
    ASSERT_EQ(Run(SYSLOG_SERVICE_RESTART), 0);
    EXPECT_EQ(ForwarderPid(), 0);
}

// The script reads the file as the host layer does: other lines skipped, CR ignored, the last
// readable line of a key wins.
TEST_F(ForwardingTest, ReadsTheSettingsFileAsTheHostLayerDoes) {
    StartReceiver("b", "tcp", kPortB);
    WriteText(settings_path_,
              "# written by hand\r\n"
              "server_enable=\"yes\"\r\n"
              "server_addr=\"127.0.0.1\"\r\n"
              "server_port=\"" +
                  std::to_string(kPortA) +
                  "\"\r\n"
                  "server_trans=\"tcp\"\n"
                  "server_ssl=\"0\"\n"
                  "server_ca_path=\"\"\n"
                  "server_facfilter=\"\"\n"
                  "server_sevfilter=\"\"\n"
                  "server_port=\"" +
                  std::to_string(kPortB) +
                  "\"\r\n"
                  "server_port=9\n"
                  "server_port =\"9\"\n");
    VornSyslogSetting loaded;
    ASSERT_EQ(loaded.SettingLoad(settings_path_), 0);
    ASSERT_EQ(loaded.PortGet(), kPortB);

    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    Send("user.info", "to the last port line");
    EXPECT_TRUE(Arrives("b", "to the last port line")) << LogText();
}

TEST_F(ForwardingTest, DefaultsFileIsReadNeverRun) {
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    const int pid = ForwarderPid();
    ASSERT_GT(pid, 0);

    WriteText(defaults_path_,
              "touch /tmp/owned\n"
              "VORN_SYSLOGCLIENT_SETTINGS=$(touch /tmp/owned)\n");
    ASSERT_EQ(Run(SYSLOG_SERVICE_RESTART), 0);
    EXPECT_TRUE(Logged("VORN_SYSLOGCLIENT_SETTINGS is not an absolute path")) << LogText();
    EXPECT_FALSE(fs::exists(kOwnedMark));
    EXPECT_EQ(ForwarderPid(), pid);
    // Stopping needs nothing from the defaults file.
    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    EXPECT_EQ(ForwarderPid(), 0);
}

// --- Filters ---

struct Sent {
    const char *priority;
    bool passes;
};

struct FilterCase {
    const char *name;
    const char *facilities;
    const char *severities;
    std::vector<Sent> sent;
};

void PrintTo(const FilterCase &filter, std::ostream *out) {
    *out << filter.name;
}

class FilterTest : public ForwardingTest, public testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, OnlyListedFacilitiesAndSeveritiesArrive) {
    const FilterCase &filter = GetParam();
    StartReceiver("r", "tcp", kPortA);
    Settings settings;
    settings.facilities = filter.facilities;
    settings.severities = filter.severities;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    ASSERT_GT(ForwarderPid(), 0) << LogText();

    const Sent *last_passing = nullptr;
    for (const Sent &sent : filter.sent) {
        Send(sent.priority, std::string("message at ") + sent.priority);
        if (sent.passes) {
            last_passing = &sent;
        }
    }
    // The stream keeps the order, so once the last passing message is in, every earlier one is.
    ASSERT_NE(last_passing, nullptr);
    Send(last_passing->priority, "end of the table");
    ASSERT_TRUE(Arrives("r", "end of the table"));
    const std::vector<std::string> received = env_.StopReceiver("r");
    for (const Sent &sent : filter.sent) {
        EXPECT_EQ(Contains(received, std::string("message at ") + sent.priority), sent.passes)
            << sent.priority;
    }
}

const FilterCase kFilterCases[] = {
    {"ListedNamesOnly",
     "auth,local0",
     "err,crit",
     {{"auth.err", true},
      {"auth.crit", true},
      {"local0.err", true},
      {"local0.crit", true},
      {"auth.info", false},
      {"auth.warning", false},
      {"auth.emerg", false},
      {"local0.debug", false},
      {"authpriv.err", false},
      {"user.err", false},
      {"local1.crit", false},
      {"daemon.info", false}}},
    {"AliasesAndCaseMeanTheSameNames",
     "security, LOCAL7",
     "error,warn,panic",
     {{"auth.err", true},
      {"auth.warning", true},
      {"local7.emerg", true},
      {"auth.crit", false},
      {"local6.err", false},
      {"user.warning", false}}},
    {"EmptyListsPassEverything",
     "",
     "",
     {{"kern.debug", true}, {"mail.info", true}, {"local5.emerg", true}, {"cron.notice", true}}},
    {"EmptyFacilityListPassesEveryFacility",
     "",
     "notice",
     {{"mail.notice", true}, {"uucp.notice", true}, {"mail.info", false}, {"ftp.err", false}}},
    {"EmptySeverityListPassesEverySeverity",
     "mail,ftp",
     "",
     {{"mail.debug", true}, {"ftp.emerg", true}, {"news.err", false}, {"lpr.info", false}}},
};

INSTANTIATE_TEST_SUITE_P(Filters, FilterTest, testing::ValuesIn(kFilterCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Refusals: the forwarder that ran goes on running, and the log says why ---

struct RefusedCase {
    const char *name;
    // Appended to a good settings file (the last line of a key wins); nullptr removes the file.
    const char *appended;
    const char *logged;
};

void PrintTo(const RefusedCase &refused, std::ostream *out) {
    *out << refused.name;
}

class RefusedTest : public ForwardingTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, FailedRestartKeepsTheOldForwarderAndLogsWhy) {
    const RefusedCase &refused = GetParam();
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    const int old_pid = ForwarderPid();
    ASSERT_GT(old_pid, 0);

    if (refused.appended == nullptr) {
        fs::remove(settings_path_);
    } else {
        WriteText(settings_path_, refused.appended, true);
    }
    EXPECT_EQ(Run(SYSLOG_SERVICE_RESTART), 0);  // the library never sees the script's verdict
    EXPECT_TRUE(Logged(refused.logged)) << LogText();
    EXPECT_EQ(ForwarderPid(), old_pid);
    EXPECT_EQ(Run(SYSLOG_SERVICE_START), 0);
    EXPECT_EQ(ForwarderPid(), old_pid);
    Send("user.info", "still forwarded");
    EXPECT_TRUE(Arrives("r", "still forwarded"));
    EXPECT_FALSE(fs::exists(kOwnedMark));
}

const RefusedCase kRefusedCases[] = {
    {"MissingSettingsFile", nullptr, "is missing or not readable"},
    {"EmptyServer", "server_addr=\"\"\n", "server_addr refused"},
    {"ServerClosingTheConfigString",
     "server_addr=\"127.0.0.1\" port(9)); }; destination d { program(\"touch /tmp/owned\"\n",
     "server_addr refused"},
    {"ServerWithCommandSubstitution", "server_addr=\"$(touch /tmp/owned)\"\n",
     "server_addr refused"},
    {"ServerWithBackticks", "server_addr=\"`SHELL`\"\n", "server_addr refused"},
    {"PortZero", "server_port=\"0\"\n", "server_port refused"},
    {"PortAboveRange", "server_port=\"65536\"\n", "server_port refused"},
    {"PortWithText", "server_port=\"514abc\"\n", "server_port refused"},
    {"TransportInCapitals", "server_trans=\"UDP\"\n", "server_trans refused"},
    {"TlsNotAFlag", "server_ssl=\"yes\"\n", "server_ssl refused"},
    {"TlsOverUdp", "server_trans=\"udp\"\nserver_ssl=\"1\"\nserver_ca_path=\"/etc/hostname\"\n",
     "TLS over udp"},
    {"CaFileMissing", "server_ssl=\"1\"\nserver_ca_path=\"/nonexistent/ca.pem\"\n",
     "server_ca_path refused: no readable file"},
    {"CaFileWithoutCertificate", "server_ssl=\"1\"\nserver_ca_path=\"/etc/hostname\"\n",
     "no PEM certificate"},
    {"CaPathWithQuote", "server_ssl=\"1\"\nserver_ca_path=\"/etc/ca\"); program(\"x\"\n",
     "server_ca_path refused"},
    {"UnknownFacility", "server_facfilter=\"auth,bogus\"\n", "server_facfilter refused: unknown"},
    {"SyslogNgOnlyFacility", "server_facfilter=\"solaris-cron\"\n",
     "server_facfilter refused: unknown"},
    {"UnknownSeverity", "server_sevfilter=\"errr\"\n", "server_sevfilter refused: unknown"},
    {"SeverityRange", "server_sevfilter=\"err..crit\"\n", "server_sevfilter refused: unknown"},
};

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedTest, testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A forwarder that does not come up with the new settings is replaced by the old one again.
TEST_F(ForwardingTest, RestartThatCannotComeUpBringsTheOldForwarderBack) {
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    ASSERT_GT(ForwarderPid(), 0);

    // syslog-ng's syntax check passes this; only binding the socket fails.
    WriteDefaults(env_.Dir() + "/no-such-dir/dev-log");
    EXPECT_EQ(Run(SYSLOG_SERVICE_RESTART), 0);
    EXPECT_TRUE(Logged("the previous forwarder runs again")) << LogText();
    EXPECT_GT(ForwarderPid(), 0);
    Send("user.info", "through the old socket");
    EXPECT_TRUE(Arrives("r", "through the old socket"));
}

TEST_F(ForwardingTest, UnknownFilterNameRefusesAColdStart) {
    Settings settings;
    settings.severities = "err,fatal";
    Save(settings);
    EXPECT_EQ(Run(SYSLOG_SERVICE_START), 0);
    EXPECT_EQ(ForwarderPid(), 0);
    EXPECT_TRUE(Logged("server_sevfilter refused: unknown name \"fatal\"")) << LogText();
}

}  // namespace
