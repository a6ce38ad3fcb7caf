// The forwarding service end to end: ServiceEnable runs the installed run script, whose syslog-ng
// forwards what arrives on a test log socket to syslog-ng receivers on a private loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_env.h"
#include "e2e/kernel_link.h"
#include "support/sandbox.h"
#include "unique_fd.h"
#include "vornsc.h"
#include "vornsyslogclient.h"

namespace {

namespace fs = std::filesystem;
using vorn::test::E2eEnv;
using vorn::test::ReadLines;
using vorn::test::Shell;
using namespace std::string_literals;

const char kScriptDir[] = "/usr/vorn/syslogclient/scripts";
const char kPidFile[] = "/run/vorn-syslogclient/forward.pid";
// The holder keeps the log socket open and runs syslog-ng as its child, so it can run a new one
// when that dies. Tests that need syslog-ng to stay dead must end the holder first.
const char kHolderPidFile[] = "/run/vorn-syslogclient/holder.pid";
// Holds lines of the form key=value; the tests here read pid, state and last_error.
const char kStatusFile[] = "/run/vorn-syslogclient.status";
const char kDefaultsVariable[] = "VORN_SYSLOGCLIENT_DEFAULTS";
// Set by the test run that gives the sandbox's /run the mark of a running service manager, whose
// systemctl a stand-in plays: it runs the unit's commands as the unit would.
const char kUnitVariable[] = "VORN_TEST_SERVICE_MANAGER";
const char kServiceManagerMark[] = "/run/systemd/system";
const char kStandInSystemctl[] = "/usr/sbin/systemctl";
const char kSystemctlCalls[] = "/run/vorn-test-systemctl.calls";
// Root's, as the queue must be (the test's own directory is under /tmp).
const char kQueueDir[] = "/run/vorn-test-queue";
// Where a pasted command would leave its mark; /tmp is the sandbox's own.
const char kOwnedMark[] = "/tmp/owned";
// Two ports let a test tell by the receiver which settings the forwarder is using.
constexpr int kPortA = 5141;
constexpr int kPortB = 5142;

// The defaults describe a forwarder that works: TCP to port A without TLS or filters. A test
// changes just the fields it is about.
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

// Writes the string by its length, so NUL bytes inside it reach the file, which the hostile
// settings files need. The stream closes on return, so a script started next sees the whole text.
void WriteText(const std::string &path, const std::string &text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
}

std::string ReadText(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compares whole lines, unlike a search for a part, so "to a 1" is not found in "to a 10".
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
             {"runscript.sh", "syslogclient-facts.sh", "vornsyslogclient-helper"}) {
            const fs::path to = fs::path(kScriptDir) / name;
            fs::copy_file(fs::path(VORN_E2E_SCRIPTS_DIR) / name, to,
                          fs::copy_options::overwrite_existing);
            fs::permissions(to, fs::perms(0755));
        }
        unit_ = std::getenv(kUnitVariable) != nullptr;
        std::error_code error;
        if (unit_) {
            fs::create_directories(kServiceManagerMark);
        } else {
            fs::remove(kServiceManagerMark, error);
        }
        ASSERT_EQ(fs::is_directory(kServiceManagerMark), unit_);
        settings_path_ = env_.Dir() + "/syslogclient.conf";
        socket_ = env_.Dir() + "/dev-log";
        defaults_path_ = env_.Dir() + "/defaults";
        WriteDefaults(socket_);
        setenv(kDefaultsVariable, defaults_path_.c_str(), 1);
        if (unit_) {
            WriteStandInSystemctl();
        }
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
        // Removed after the stop above, which may still need the scripts to find this test's
        // files.
        unsetenv(kDefaultsVariable);
    }

    // systemctl's children get a clean environment, as the unit's commands do: the stand-in
    // names the test's files itself.
    void WriteStandInSystemctl() {
        // The values are wrapped in single quotes for the shell, so a path used here must not hold
        // one. A variable that is not set is left out and not passed as empty.
        std::string environment = "VORN_SYSLOGCLIENT_UNIT=1";
        for (const char *name : {kDefaultsVariable, "VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET"}) {
            if (const char *value = std::getenv(name)) {
                environment += " "s + name + "='" + value + "'";
            }
        }
        const std::string run = "env " + environment + " " + kScriptDir + "/runscript.sh";
        // A running unit reloads, else it starts.
        const std::string text =
            "#!/bin/sh\nset -eu\necho \"$*\" >>" + std::string(kSystemctlCalls) +
            "\n[ \"$2\" = vorn-syslogclient.service ] || exit 5\n"
            "pid=$(cat /run/vorn-syslogclient/service.pid 2>/dev/null || :)\n"
            "case \"$1\" in\n"
            "reload-or-restart)\n"
            "    if [ -n \"$pid\" ] && kill -0 \"$pid\" 2>/dev/null; then exec " +
            run + " restart; fi\n    exec " + run + " start ;;\nstop) exec " + run +
            " stop ;;\n*) exit 1 ;;\nesac\n";
        WriteText(kStandInSystemctl, text);
        fs::permissions(kStandInSystemctl, fs::perms(0755));
    }

    // Tests call this again while a forwarder runs, to move its socket or queue; the change takes
    // effect with the next verb, when the script reads the file.
    void WriteDefaults(const std::string &socket, const std::string &queue = kQueueDir) {
        WriteText(defaults_path_, "# moved for the test\nVORN_SYSLOGCLIENT_SETTINGS=\"" +
                                      settings_path_ + "\"\nVORN_SYSLOGCLIENT_LOG_SOCKET=" +
                                      socket + "\nVORN_SYSLOGCLIENT_QUEUE_DIR=" + queue + "\n");
    }

    // Saves through the library, so the file has the form the host layer writes. A failed
    // assertion in here ends this helper and not the calling test.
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

    // Gives a certificate for exactly "tls". The caller must have made the certificates before, as
    // the receiver is started with them.
    void StartReceiver(const std::string &name, const std::string &proto, int port,
                       const std::string &address = "127.0.0.1") {
        const std::string cert = proto == "tls" ? "server" : "";
        ASSERT_TRUE(env_.StartReceiver(name, proto, address, port, cert));
    }

    // Sends TEXT to the test log socket; a socket nobody listens on just drops it.
    void Send(const std::string &priority, const std::string &text) {
        // The text is put in single quotes for the shell, so it must not hold one. The result is
        // ignored on purpose: whether a message got through is judged at the receiver.
        Shell("/usr/bin/logger -u '" + socket_ + "' -p " + priority + " -- '" + text +
              "' >/dev/null 2>&1");
    }

    // Waits up to 5 s for TEXT to reach receiver NAME.
    bool Arrives(const std::string &name, const std::string &text) {
        // 100 rounds of 50 ms make the 5 s. The whole line has to equal the text, so a receiver's
        // line is expected to be the message alone.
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
        // A missing, empty or unreadable pidfile counts as no forwarder, and so does a number that
        // is not positive, which kill would take for a group of processes.
        std::ifstream in(kPidFile);
        int pid = 0;
        if (!(in >> pid) || pid <= 0) {
            return 0;
        }
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0) {
                // A dead process that has not been reaped still has a status file, with a line
                // such as "State: Z (zombie)". The other states are shown without a capital Z.
                return line.find('Z') == std::string::npos ? pid : 0;
            }
        }
        return 0;
    }

    // Forwarders of this sandbox, whatever their pidfile says.
    static int ForwarderCount() {
        // Walks through /proc and does not trust the pidfile, which can name one process at most
        // and so could not show a second forwarder.
        std::error_code error;
        const fs::path own_mounts = fs::read_symlink("/proc/self/ns/mnt", error);
        int count = 0;
        // syslog-ng may have a view of the mounts of its own; its holder is of this sandbox.
        const auto ours = [&own_mounts](const fs::path &process) {
            std::error_code ns_error;
            return fs::read_symlink(process / "ns/mnt", ns_error) == own_mounts && !ns_error;
        };
        for (const auto &entry : fs::directory_iterator("/proc", error)) {
            std::ifstream status(entry.path() / "status");
            std::string parent;
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("PPid:", 0) == 0) {
                    // Skips the tab after the name: "PPid:", a tab and "412" give "412", which is
                    // then used as a directory name under /proc.
                    parent = line.substr(line.find_first_not_of(" \t", 5));
                }
            }
            // A process counts when it or its parent is in this namespace. The second half is
            // needed for a syslog-ng with its own view of the mounts, and the first for one
            // without.
            if (!ours(entry.path()) && (parent.empty() || !ours(fs::path("/proc") / parent))) {
                continue;
            }
            std::ifstream cmdline(entry.path() / "cmdline");
            // The holder names syslog-ng's pidfile too, as the command it runs.
            std::string program;
            // The words of a command line are separated by NUL. The first must be syslog-ng
            // itself; an entry without a readable command line is passed over.
            if (!std::getline(cmdline, program, '\0') ||
                fs::path(program).filename() != "syslog-ng") {
                continue;
            }
            // The pidfile option tells this service's syslog-ng from the receivers, which may be
            // syslog-ng too. Leaving the loop at the first match counts a process once.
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
        // The lines are gathered in log_ with each call, so one that an earlier call fetched can
        // still be found by a later one.
        for (const std::string &line : env_.LogLines()) {
            log_.push_back(line);
        }
        return std::any_of(log_.begin(), log_.end(), [&](const std::string &line) {
            // The number is facility times eight plus severity: user is 1 and err is 3, which
            // gives 8 + 3 = 11.
            return line.rfind("<11>", 0) == 0 && line.find(text) != std::string::npos;
        });
    }

    std::string LogText() {
        // Called for its side effect: it moves the latest lines into log_ before they are joined.
        // The answer does not matter here.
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
    bool unit_ = false;
};

// --- Transports ---

struct TransportCase {
    const char *name;
    const char *proto;
    // The address the receiver listens on; it is saved as the server too, unless a name is given
    // below.
    const char *address;
    // The server as saved, when it is a name for the receiver's address rather than the address.
    const char *server = nullptr;
};

// A host name that resolves to ::1 only, in this sandbox's own /etc/hosts.
const char kIpv6OnlyName[] = "v6only.vorn.test";

bool ResolveOnlyToIpv6(const std::string &dir, const std::string &name) {
    // The bind mount lays this file over /etc/hosts without changing the one beneath. It has to
    // happen in the sandbox, whose mounts are its own, and before the forwarder starts and looks
    // the name up.
    const std::string hosts = dir + "/hosts";
    WriteText(hosts, "127.0.0.1 localhost\n::1 " + name + "\n");
    return Shell("mount --bind '" + hosts + "' /etc/hosts") == 0;
}

void PrintTo(const TransportCase &transport, std::ostream *out) {
    *out << transport.name;
}

// Adds the parameter through the interface class, because ForwardingTest already derives from
// testing::Test.
class TransportTest : public ForwardingTest, public testing::WithParamInterface<TransportCase> {};

// Each transport goes through start, stop and start again. Messages are sent in all three phases,
// and the one sent while stopped must not turn up later.
TEST_P(TransportTest, ForwardsWhileRunningAndNothingAfterStop) {
    const std::string proto = GetParam().proto;
    Settings settings;
    settings.server = GetParam().address;
    if (GetParam().server != nullptr) {
        ASSERT_TRUE(ResolveOnlyToIpv6(env_.Dir(), GetParam().server));
        settings.server = GetParam().server;
    }
    // 1 selects UDP and 0 TCP. "tls" therefore saves 0 here, and ssl = 1 below makes the
    // difference.
    settings.trans_mode = proto == "udp" ? 1 : 0;
    if (proto == "tls") {
        // Must come before the receiver starts, which for TLS is given the server's certificate,
        // and before the CA file is named in the settings.
        ASSERT_TRUE(env_.MakeCertificates());
        settings.ssl = 1;
        settings.ca = env_.Dir() + "/ca.pem";
    }
    StartReceiver("r", proto, kPortA, GetParam().address);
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
    // Waiting for this later message gives a wrongly kept one time to come out as well, before the
    // receiver is stopped and its lines are searched.
    ASSERT_TRUE(Arrives("r", "after the new start"));
    EXPECT_FALSE(Contains(env_.StopReceiver("r"), "sent while stopped"));
}

const TransportCase kTransportCases[] = {
    {"Udp", "udp", "127.0.0.1"},
    {"Tcp", "tcp", "127.0.0.1"},
    {"Tls", "tls", "127.0.0.1"},
    {"TcpOverIpv6", "tcp", "::1"},
    {"UdpOverIpv6", "udp", "::1"},
    {"TcpToIpv6OnlyName", "tcp", "::1", kIpv6OnlyName},
    {"UdpToIpv6OnlyName", "udp", "::1", kIpv6OnlyName},
};

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, testing::ValuesIn(kTransportCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- One record per message, with the host's own name ---

struct RecordCase {
    const char *name;
    const char *proto;  // the receiver's
    int trans_mode;
    int ssl;
    bool rfc5424;
    // The multi-line text as the receiver's JSON line holds it.
    const char *message;
};

void PrintTo(const RecordCase &record, std::ostream *out) {
    *out << record.name;
}

// Sends MESSAGE as one datagram to the socket at PATH; true when it was taken whole.
bool SendDatagram(const std::string &path, const std::string &message) {
    const vorn::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return sendto(fd.get(), message.data(), message.size(), 0,
                  reinterpret_cast<const sockaddr *>(&address),
                  sizeof(address)) == static_cast<ssize_t>(message.size());
}

class RecordTest : public ForwardingTest, public testing::WithParamInterface<RecordCase> {};

// A message with line breaks is one record at the server: RFC 5424 counts its octets and UDP
// sends it as one datagram, both as it was; BSD over TCP and TLS, which end a record at a line
// break, get #015 for each CR and #012 for each LF. A host name that a local sender wrote is
// never the record's: every record names this host.
TEST_P(RecordTest, MultiLineMessageIsOneRecordNamingThisHost) {
    const RecordCase &row = GetParam();
    Settings settings;
    settings.trans_mode = row.trans_mode;
    if (row.ssl == 1) {
        ASSERT_TRUE(env_.MakeCertificates());
        settings.ssl = 1;
        settings.ca = env_.Dir() + "/ca.pem";
    }
    ASSERT_TRUE(env_.StartReceiver("r", row.proto, "127.0.0.1", kPortA, row.ssl ? "server" : ""));
    Save(settings);
    if (row.rfc5424) {
        WriteText(settings_path_, "server_format=\"rfc5424\"\n", true);
    }
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    ASSERT_TRUE(SendDatagram(socket_, "<13>Jan  4 02:00:00 evil.example.com sshd[9]: Accepted"));
    ASSERT_TRUE(SendDatagram(socket_, "<14>Jan  4 02:00:00 multi[7]: first\nsecond\r\nthird\n"));
    ASSERT_TRUE(
        SendDatagram(socket_, "<14>1 2027-01-04T02:00:00Z elsewhere.example.com five - - - five"));
    Send("user.info", "the last one");
    std::vector<std::string> records;
    for (int i = 0; i < 100; ++i) {
        records.clear();
        // Over TLS syslog-ng's own start line comes first.
        for (const std::string &record : ReadLines(env_.Dir() + "/r.log")) {
            if (record.find("\"program\":\"syslog-ng\"") == std::string::npos) {
                records.push_back(record);
            }
        }
        if (records.size() >= 4 &&
            records.back().find("\"message\":\"the last one\"") != std::string::npos) {
            break;
        }
        usleep(50 * 1000);
    }
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string own = std::string(host).substr(0, std::string(host).find('.'));
    std::string all;
    for (const std::string &record : records) {
        all += record + "\n";
    }
    ASSERT_EQ(records.size(), 4u) << all;
    for (const std::string &record : records) {
        EXPECT_NE(record.find("\"host\":\"" + own + "\""), std::string::npos) << all;
        EXPECT_EQ(record.find("example.com\""), std::string::npos) << all;
    }
    EXPECT_NE(records[1].find("\"program\":\"multi\""), std::string::npos) << all;
    EXPECT_NE(records[1].find(std::string("\"message\":\"") + row.message + "\""),
              std::string::npos)
        << all;
}

const RecordCase kRecordCases[] = {
    {"BsdOverTcp", "record-tcp", 0, 0, false, "first#012second#015#012third"},
    {"BsdOverTls", "record-tls", 0, 1, false, "first#012second#015#012third"},
    {"BsdOverUdp", "record-udp", 1, 0, false, "first\\nsecond\\r\\nthird"},
    {"Rfc5424OverTcp", "record-syslog-tcp", 0, 0, true, "first\\nsecond\\r\\nthird"},
    {"Rfc5424OverUdp", "record-syslog-udp", 1, 0, true, "first\\nsecond\\r\\nthird"},
};

INSTANTIATE_TEST_SUITE_P(Records, RecordTest, testing::ValuesIn(kRecordCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Start, restart and the forwarding switch ---

TEST_F(ForwardingTest, RestartWithAChangedPortForwardsToTheNewPort) {
    // Both receivers listen from the beginning, so a message that went to the old port after the
    // restart would be seen there and not just be missing.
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
    // Start with unchanged settings has to succeed without touching the process. The pid is
    // compared because a new forwarder would look the same from outside.
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    EXPECT_EQ(ForwarderPid(), first);

    settings.port = kPortB;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    // For the changed settings only the effect is checked, the message at port B, and not whether
    // the process is a new one.
    Send("user.info", "after the changed start");
    EXPECT_TRUE(Arrives("b", "after the changed start"));
}

TEST_F(ForwardingTest, RunsAtOnceLeaveOneForwarder) {
    StartReceiver("r", "udp", kPortA);
    Settings settings;
    settings.trans_mode = 1;
    Save(settings);
    // Six restarts run at the same time. A plain "wait" answers 0 whatever the runs answered, so
    // this checks that they all end; the count and the message below check what they left.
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

    // With the switch off, start and restart both answer 0 and yet leave nothing running:
    // forwarding that is not wanted is no failure.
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
    // A receiver at port B alone is enough. The file names 5141 first and 5142 later, then two
    // lines with 9 that are malformed, one without quotes and one with a blank before the sign.
    // The last readable one, 5142, has to win.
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
    // The library reads the same file first, which ties the script's reading to the library's and
    // not merely to this test's idea of it.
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

    // If the file were run as shell code, either line would create the mark. Read as data, the
    // second value begins with a dollar sign, so it is refused as a path that is not absolute.
    WriteText(defaults_path_,
              "touch /tmp/owned\n"
              "VORN_SYSLOGCLIENT_SETTINGS=$(touch /tmp/owned)\n");
    ASSERT_EQ(Run(SYSLOG_SERVICE_RESTART), -1);
    EXPECT_TRUE(Logged("VORN_SYSLOGCLIENT_SETTINGS is not an absolute path")) << LogText();
    EXPECT_FALSE(fs::exists(kOwnedMark));
    // The refusal comes before the running forwarder is touched, so the same process goes on.
    EXPECT_EQ(ForwarderPid(), pid);
    // Stopping needs nothing from the defaults file.
    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    EXPECT_EQ(ForwarderPid(), 0);
}

// --- Filters ---

struct Sent {
    // In logger's form, facility and severity joined by a dot. It is part of the message text as
    // well, so it should occur once in a case.
    const char *priority;
    bool passes;
};

struct FilterCase {
    const char *name;
    const char *facilities;
    const char *severities;
    // Needs at least one message that passes: the test uses its priority for the closing message
    // and stops with an assertion if there is none.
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

    // Points into the case's own list, which lives longer than the test body, so no copy is
    // needed.
    const Sent *last_passing = nullptr;
    for (const Sent &sent : filter.sent) {
        Send(sent.priority, std::string("message at ") + sent.priority);
        if (sent.passes) {
            last_passing = &sent;
        }
    }
    // The stream keeps the order, so once the last passing message is in, every earlier one is.
    ASSERT_NE(last_passing, nullptr);
    // Sent at a priority known to pass, since a closing message that the filter held back would
    // never arrive and tell nothing about the others.
    Send(last_passing->priority, "end of the table");
    ASSERT_TRUE(Arrives("r", "end of the table"));
    const std::vector<std::string> received = env_.StopReceiver("r");
    for (const Sent &sent : filter.sent) {
        // Compares both ways: a message that should pass must be there, and one that should not
        // must be missing.
        EXPECT_EQ(Contains(received, std::string("message at ") + sent.priority), sent.passes)
            << sent.priority;
    }
}

// The first row crosses two facilities with two severities, so passing needs both: auth.info fails
// by severity and user.err by facility. The second shows that security means auth, warn means
// warning and panic means emerg, whatever the case and with a blank after the comma.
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
    // A part of the logged line that names the fault, looked for among the user.err lines.
    const char *logged;
};

void PrintTo(const RefusedCase &refused, std::ostream *out) {
    *out << refused.name;
}

class RefusedTest : public ForwardingTest, public testing::WithParamInterface<RefusedCase> {};

// A good forwarder is started first and the settings are spoilt afterwards. Restart and start must
// both answer -1, keep the old pid and go on forwarding, so the check has to come before anything
// is stopped.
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
        // Appended to the good file, where the later line of a key wins, so the fault under test
        // is the one difference.
        WriteText(settings_path_, refused.appended, true);
    }
    EXPECT_EQ(Run(SYSLOG_SERVICE_RESTART), -1);
    EXPECT_TRUE(Logged(refused.logged)) << LogText();
    EXPECT_EQ(ForwarderPid(), old_pid);
    EXPECT_EQ(Run(SYSLOG_SERVICE_START), -1);
    EXPECT_EQ(ForwarderPid(), old_pid);
    Send("user.info", "still forwarded");
    EXPECT_TRUE(Arrives("r", "still forwarded"));
    // Some rows carry a command that would create this file if a value were ever run by a shell or
    // by syslog-ng.
    EXPECT_FALSE(fs::exists(kOwnedMark));
}

// Ports 0 and 65536 lie just outside the range from 1 to 65535. The values with quotes would, if
// copied unchecked, end the quoted string in the syslog-ng configuration and add statements of
// their own; here they must fail as a bad address or path.
const RefusedCase kRefusedCases[] = {
    {"MissingSettingsFile", nullptr, "is missing or not readable"},
    {"EmptyServer", "server_addr=\"\"\n", "server_addr: the server is empty"},
    {"ServerClosingTheConfigString",
     "server_addr=\"127.0.0.1\" port(9)); }; destination d { program(\"touch /tmp/owned\"\n",
     "server_addr: not an IPv4 address"},
    {"ServerWithCommandSubstitution", "server_addr=\"$(touch /tmp/owned)\"\n",
     "server_addr: not an IPv4 address"},
    {"ServerWithBackticks", "server_addr=\"`SHELL`\"\n", "server_addr: not an IPv4 address"},
    {"PortZero", "server_port=\"0\"\n", "server_port: not a decimal port"},
    {"PortAboveRange", "server_port=\"65536\"\n", "server_port: not a decimal port"},
    {"TlsOverUdp", "server_trans=\"udp\"\nserver_ssl=\"1\"\nserver_ca_path=\"/etc/hostname\"\n",
     "TLS over udp"},
    {"CaFileMissing", "server_ssl=\"1\"\nserver_ca_path=\"/nonexistent/ca.pem\"\n",
     "server_ca_path: no readable file"},
    {"CaFileWithoutCertificate", "server_ssl=\"1\"\nserver_ca_path=\"/etc/hostname\"\n",
     "no PEM certificate"},
    {"CaPathWithQuote", "server_ssl=\"1\"\nserver_ca_path=\"/etc/ca\"); program(\"x\"\n",
     "server_ca_path: not an absolute path"},
    {"UnknownFacility", "server_facfilter=\"auth,bogus\"\n", "server_facfilter: unknown"},
    {"SyslogNgOnlyFacility", "server_facfilter=\"solaris-cron\"\n", "server_facfilter: unknown"},
    {"UnknownSeverity", "server_sevfilter=\"errr\"\n", "server_sevfilter: unknown"},
    {"SeverityRange", "server_sevfilter=\"err..crit\"\n", "server_sevfilter: unknown"},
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
    EXPECT_EQ(Run(SYSLOG_SERVICE_RESTART), -1);
    EXPECT_TRUE(Logged("the previous forwarder runs again")) << LogText();
    // Asks for a running forwarder and not for the old pid, since the previous settings may be
    // running in a new process.
    EXPECT_GT(ForwarderPid(), 0);
    Send("user.info", "through the old socket");
    EXPECT_TRUE(Arrives("r", "through the old socket"));
}

// Every value at fault is named, each in one line on stderr as in the log, by its key.
TEST_F(ForwardingTest, RefusedColdStartNamesEveryKeyAtFaultOnStderr) {
    // Two faults at once, a port of 0 and an unknown severity beside a known one, show that the
    // check does not end at the first.
    Settings settings;
    settings.port = 0;
    settings.severities = "err,fatal";
    Save(settings);
    EXPECT_EQ(Run(SYSLOG_SERVICE_START), -1);
    EXPECT_EQ(ForwarderPid(), 0);
    EXPECT_TRUE(Logged("server_sevfilter: unknown name \"fatal\"")) << LogText();
    const std::string err = env_.Dir() + "/start.err";
    // Runs the script directly, without the library, to catch its stderr. It answers 1, where the
    // library turned the same refusal into -1.
    EXPECT_EQ(Shell(std::string(kScriptDir) + "/runscript.sh start >/dev/null 2>" + err), 1);
    // The whole output is compared, so there may be no third line, and the port has to come before
    // the severity.
    EXPECT_EQ(ReadLines(err),
              (std::vector<std::string>{"server_port: not a decimal port from 1 to 65535",
                                        "server_sevfilter: unknown name \"fatal\""}));
}

// --- The settings as the library reads them ---

// Files that the library reads in its own way: the forwarder must come to the same settings, or
// refuse to start when the library cannot load the file.
struct HostileCase {
    const char *name;
    const char *dropped_key;  // its line is taken out of a good file; nullptr keeps every line
    std::string appended;
    bool loads;
    // Not looked at when the file does not load; those rows put 0 here.
    int port;  // where the forwarded messages go when the file loads
};

void PrintTo(const HostileCase &hostile, std::ostream *out) {
    *out << hostile.name;
}

class HostileFileTest : public ForwardingTest, public testing::WithParamInterface<HostileCase> {};

// The library is the measure: whatever it loads, the forwarder must follow, and where it refuses,
// the forwarder must not start. Two receivers show which of two ports was taken.
TEST_P(HostileFileTest, ForwarderSeesWhatTheLibraryLoads) {
    const HostileCase &hostile = GetParam();
    StartReceiver("a", "tcp", kPortA);
    StartReceiver("b", "tcp", kPortB);
    Save(Settings{});
    std::string text;
    // Copies the saved file without the line of the dropped key. The "=" belongs to the
    // comparison, so another key that merely begins with the same letters is kept.
    for (const std::string &line : ReadLines(settings_path_)) {
        if (hostile.dropped_key == nullptr ||
            line.rfind(std::string(hostile.dropped_key) + "=", 0) != 0) {
            text += line + "\n";
        }
    }
    WriteText(settings_path_, text + hostile.appended);
    VornSyslogSetting loaded;
    // Compares two truth values, so a file that loads against expectation fails the test just as
    // one that does not load.
    ASSERT_EQ(loaded.SettingLoad(settings_path_) == 0, hostile.loads);

    if (!hostile.loads) {
        EXPECT_EQ(Run(SYSLOG_SERVICE_START), -1);
        EXPECT_EQ(ForwarderPid(), 0);
        EXPECT_TRUE(Logged("does not load")) << LogText();
        return;
    }
    ASSERT_EQ(loaded.PortGet(), hostile.port);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    Send("user.info", "as the library read it");
    const std::string to = hostile.port == kPortA ? "a" : "b";
    EXPECT_TRUE(Arrives(to, "as the library read it")) << LogText();
}

// 5496 commas and the four letters of "user" make a value of 5500 characters. It stands above the
// table that uses it, as the order of definition is the order of initialisation here.
const std::string kLongFilter = std::string(5496, ',') + "user";

// "5142abc" is read as 5142, the digits before the first letter. The s after a literal keeps what
// follows the NUL, where a plain literal would end at it. The skipped NUL line leaves port 5141 in
// force, but when it is the key's only line the key is missing and the load fails.
const HostileCase kHostileCases[] = {
    {"TransportInCapitalsIsTcp", nullptr, "server_trans=\"UDP\"\n", true, kPortA},
    {"TlsSwitchOtherThanOneIsOff", nullptr, "server_ssl=\"yes\"\n", true, kPortA},
    {"PortReadLikeStrtol", nullptr, "server_port=\"" + std::to_string(kPortB) + "abc\"\n", true,
     kPortB},
    {"LineWithNulIsSkipped", nullptr, "server_port=\"" + std::to_string(kPortB) + "\0\"\n"s, true,
     kPortA},
    {"OnlyLineOfAKeyWithNulDoesNotLoad", "server_facfilter", "server_facfilter=\"us\0er\"\n"s,
     false, 0},
    {"FilterLongerThanTheReaderTakesDoesNotLoad", nullptr,
     "server_facfilter=\"" + kLongFilter + "\"\n", false, 0},
    {"KeyMissingDoesNotLoad", "server_sevfilter", "", false, 0},
};

INSTANTIATE_TEST_SUITE_P(HostileFiles, HostileFileTest, testing::ValuesIn(kHostileCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- The host's own logger keeps its log ---

// A logger of the host at a datagram socket: counts the numbered messages it gets.
// Whether PID has ended (or is only a zombie), waiting up to 5 s.
bool Ends(int pid) {
    // 250 rounds of 20 ms. A zombie counts as ended because its parent, which may not be this
    // test, decides when it is reaped; no status file at all counts as ended too.
    for (int i = 0; i < 250; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool alive = false;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0) {
                alive = line.find('Z') == std::string::npos;
            }
        }
        if (!alive) {
            return true;
        }
        usleep(20 * 1000);
    }
    return false;
}

// Runs the run script's VERB (through AS, a command that runs it as another user); answers its
// exit status and leaves its stdout in *out.
int Verb(const std::string &dir, const std::string &verb, std::vector<std::string> *out,
         const std::string &as = "") {
    // The one file is overwritten by each call, so *out holds the lines of the latest call alone.
    // An empty verb leaves the script without an argument, which a test uses.
    const std::string file = dir + "/verb.out";
    const int status =
        Shell(as + " " + kScriptDir + "/runscript.sh " + verb + " >" + file + " 2>/dev/null");
    *out = ReadLines(file);
    return status;
}

// The value of KEY in a status line ("" when it has none).
std::string Field(const std::string &line, const std::string &key) {
    const std::string tag = " " + key + "=";
    const std::size_t at = line.find(tag);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + tag.size();
    return line.substr(from, line.find(' ', from) - from);
}

// The run script's status line, as root.
std::string StatusLine(const std::string &dir) {
    std::vector<std::string> out;
    EXPECT_EQ(Verb(dir, "status", &out), 0);
    return out.size() == 1 ? out[0] : "";
}

// What the host API tells of the relay: whether there is one, and what it dropped.
struct ApiRelay {
    int relay = -2;
    long long dropped = -2;
};

// The state and the saved settings' word as the host API tells them.
struct ApiState {
    int state = -2;
    int saved_differ = -2;
};

ApiState StateThroughApi() {
    ApiState seen;
    vornsc_status *status = nullptr;
    if (vornsc_status_read(&status) == VORNSC_OK) {
        seen.state = vornsc_status_state(status);
        seen.saved_differ = vornsc_status_saved_differ(status);
    }
    vornsc_status_free(status);
    return seen;
}

ApiRelay RelayThroughApi() {
    ApiRelay seen;
    vornsc_status *status = nullptr;
    if (vornsc_status_read(&status) == VORNSC_OK) {
        seen.relay = vornsc_status_relay(status);
        seen.dropped = vornsc_status_counter(status, VORNSC_COUNTER_RELAY_DROPPED);
    }
    vornsc_status_free(status);
    return seen;
}

class StandInLogger {
  public:
    // Answers through ok() and not by throwing, so a test must check it before relying on the
    // logger. The count is the number of messages told apart, from 0 to count - 1.
    StandInLogger(const std::string &path, int count) : seen_(count, false) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies one byte less than there is room for into a zeroed address, so the path ends with
        // NUL even when it is cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // Asks for 4 MiB, as 4 << 20 is 4194304, to hold bursts that come faster than the thread
        // reads. The system may grant less.
        const int buffer = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        ok_ = fd_ >= 0 &&
              bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
        // The thread starts last, after the socket is bound and the members exist that it uses.
        if (ok_) {
            reader_ = std::thread([this] { Read(); });
        }
    }
    ~StandInLogger() {
        // The order matters: the flag ends the loop, the join waits for the thread, and only then
        // is the descriptor closed, which the thread would otherwise still be using. The path
        // itself is left in place.
        done_ = true;
        if (reader_.joinable()) {
            reader_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return ok_; }

    int Distinct() {
        std::lock_guard<std::mutex> lock(mutex_);
        return distinct_;
    }

    // Waits up to 5 s for COUNT distinct messages.
    bool WaitFor(int count) {
        // Takes the mutex afresh in each round through Distinct, so the reader can go on counting
        // in between.
        for (int i = 0; i < 100 && Distinct() < count; ++i) {
            usleep(50 * 1000);
        }
        return Distinct() >= count;
    }

    // Waits up to TRIES times 50 ms for a message holding TEXT; looks once for none.
    bool Got(const std::string &text, int tries = 100) {
        for (int i = 0; i < std::max(tries, 1); ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (std::any_of(other_.begin(), other_.end(), [&](const std::string &message) {
                        return message.find(text) != std::string::npos;
                    })) {
                    return true;
                }
            }
            usleep(50 * 1000);
        }
        return false;
    }

  private:
    void Read() {
        char buffer[2048];
        while (!done_) {
            pollfd ready{fd_, POLLIN, 0};
            // The limit of 50 ms brings the loop back to its flag even when nothing arrives, so
            // the destructor's join ends soon.
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            // One byte is kept free for the NUL set below, which the string functions need. A
            // longer datagram is cut to 2047 bytes.
            const ssize_t size = recv(fd_, buffer, sizeof(buffer) - 1, 0);
            if (size <= 0) {
                continue;
            }
            buffer[size] = '\0';
            std::lock_guard<std::mutex> lock(mutex_);
            // The marker is four characters long, so "standin: n=17" is read from number + 4 and
            // gives 17. A number outside the range goes to the other messages and not past the end
            // of seen_.
            const char *number = std::strstr(buffer, ": n=");
            const int n = number != nullptr ? std::atoi(number + 4) : -1;
            if (number != nullptr && n >= 0 && n < static_cast<int>(seen_.size())) {
                // A message that came twice counts once, so a repeat cannot hide a loss.
                if (!seen_[n]) {
                    seen_[n] = true;
                    ++distinct_;
                }
            } else {
                other_.emplace_back(buffer);
            }
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> done_{false};
    // Guards seen_, other_ and distinct_, which the reader writes and the test's thread reads.
    std::mutex mutex_;
    std::vector<bool> seen_;
    std::vector<std::string> other_;
    int distinct_ = 0;
    std::thread reader_;
};

// Sends messages FROM..TO-1 to PATH as a local program does: by name, every message. Answers
// how many the socket took; a send is given up after 2 s.
int SendNumbered(const std::string &path, int from, int to) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Two seconds and no microseconds, the limit after which a send to a full socket fails instead
    // of waiting on.
    timeval wait{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    int taken = 0;
    for (int n = from; n < to; ++n) {
        // The form matters to StandInLogger, which looks for ": n=" after the tag. The <14> is
        // user.info, 1 * 8 + 6, which a filter for auth keeps out.
        const std::string message = "<14>Dec 24 12:00:00 standin: n=" + std::to_string(n);
        // Sent to the path and not over a connection, so the path is looked up for each message.
        // When start or stop swaps the socket, the next message goes to the new one.
        if (sendto(fd, message.data(), message.size(), 0,
                   reinterpret_cast<const sockaddr *>(&address), sizeof(address)) >= 0) {
            ++taken;
        }
    }
    close(fd);
    return taken;
}

// What a path is: the socket's inode, or the link's text.
std::string PathIdentity(const std::string &path) {
    struct stat info {};
    // lstat does not follow a link, so a path that is a link is told from the socket it leads to.
    if (lstat(path.c_str(), &info) != 0) {
        return "nothing";
    }
    if (S_ISLNK(info.st_mode)) {
        return "link to " + fs::read_symlink(path).string();
    }
    // The inode tells a socket put back from a new one bound at the same path, which would look
    // alike by name.
    return (S_ISSOCK(info.st_mode) ? "socket " : "file ") + std::to_string(info.st_ino);
}

TEST_F(ForwardingTest, HostLoggerGetsEveryMessageBeforeDuringAndAfterForwarding) {
    constexpr int kCount = 10000;
    StandInLogger host(socket_, kCount);
    ASSERT_TRUE(host.ok());
    const std::string before = PathIdentity(socket_);
    StartReceiver("r", "tcp", kPortA);
    Settings settings;
    settings.facilities = "auth";  // the host logger is never filtered
    Save(settings);

    EXPECT_EQ(SendNumbered(socket_, 0, 3000), 3000);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    EXPECT_NE(PathIdentity(socket_), before);
    EXPECT_EQ(SendNumbered(socket_, 3000, 7000), 4000);
    Send("auth.info", "forwarded meanwhile");
    EXPECT_TRUE(Arrives("r", "forwarded meanwhile"));
    // A logger that keeps up loses nothing to the relay.
    const std::string line = StatusLine(env_.Dir());
    EXPECT_EQ(Field(line, "relay_dropped"), "0") << line;
    const ApiRelay api = RelayThroughApi();
    EXPECT_EQ(api.relay, 1);
    EXPECT_EQ(api.dropped, 0);
    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    EXPECT_EQ(PathIdentity(socket_), before);
    EXPECT_EQ(SendNumbered(socket_, 7000, kCount), 3000);
    EXPECT_TRUE(host.WaitFor(kCount)) << host.Distinct() << " of " << kCount;
}

// How forwarding comes to its end. The kill cases let syslog-ng or its holder die first, so what
// must be put back has to be known without their help.
enum class Ending {
    kStop,
    kForwardingOff,
    kKillThenStartThenStop,
    kKillThenForwardingOff,
    kKillHolderThenStartThenStop,  // only where the socket is held
    kKillHolderThenForwardingOff,
};

struct GiveBackCase {
    const char *name;
    bool through_link;  // the log socket is a link to the host logger's socket
    Ending ending;
};

void PrintTo(const GiveBackCase &give_back, std::ostream *out) {
    *out << give_back.name;
}

class GiveBackTest : public ForwardingTest, public testing::WithParamInterface<GiveBackCase> {};

TEST_P(GiveBackTest, PathIsTheHostLoggersAgainAfterwards) {
    const GiveBackCase &give_back = GetParam();
    const bool kills_holder = give_back.ending == Ending::kKillHolderThenStartThenStop ||
                              give_back.ending == Ending::kKillHolderThenForwardingOff;
    // With a link the logger listens beside the log socket and the link leads to it; without one
    // it is bound at the log socket itself.
    const std::string host_path = give_back.through_link ? env_.Dir() + "/host-dev-log" : socket_;
    StandInLogger host(host_path, 1);
    ASSERT_TRUE(host.ok());
    if (give_back.through_link) {
        // The target is relative and is resolved in the link's own directory. PathIdentity later
        // compares this very text.
        fs::create_symlink("host-dev-log", socket_);
    }
    const std::string before = PathIdentity(socket_);
    StartReceiver("r", "tcp", kPortA);
    Settings settings;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    Send("user.info", "while forwarding");
    EXPECT_TRUE(Arrives("r", "while forwarding"));
    if (kills_holder) {
        std::ifstream in(kHolderPidFile);
        int holder = 0;
        ASSERT_TRUE(in >> holder);
        ASSERT_EQ(kill(holder, SIGKILL), 0);
        // Waits for the death before going on, so that the message below is taken by a syslog-ng
        // without a holder.
        ASSERT_TRUE(Ends(holder));
        // Its syslog-ng keeps the socket and goes on.
        Send("user.info", "after the holder");
        EXPECT_TRUE(Arrives("r", "after the holder"));
    }

    switch (give_back.ending) {
        case Ending::kStop:
            ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
            break;
        case Ending::kForwardingOff:
            settings.service = 0;
            Save(settings);
            ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
            break;
        case Ending::kKillThenStartThenStop:
            ASSERT_EQ(kill(ForwarderPid(), SIGKILL), 0);
            usleep(100 * 1000);
            // From here on the case is the same as with a killed holder, whose kill was done above
            // the switch.
            [[fallthrough]];
        case Ending::kKillHolderThenStartThenStop:
            ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
            Send("user.info", "after the crash");
            EXPECT_TRUE(Arrives("r", "after the crash"));
            ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
            break;
        case Ending::kKillThenForwardingOff:
            ASSERT_EQ(kill(ForwarderPid(), SIGKILL), 0);
            // Gives the death time to be noticed. The holder may have a new syslog-ng running by
            // then, and switching off must end that one too.
            usleep(100 * 1000);
            [[fallthrough]];
        case Ending::kKillHolderThenForwardingOff:
            settings.service = 0;
            Save(settings);
            ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
            break;
    }
    EXPECT_EQ(ForwarderPid(), 0);
    // For a socket this compares the inode, for a link its text, so both forms have to be put back
    // as they were.
    EXPECT_EQ(PathIdentity(socket_), before);
    Send("user.info", "the host logger has it again");
    EXPECT_TRUE(host.Got("the host logger has it again")) << LogText();
    // The logger also got the message that was sent while the forwarder held the path.
    EXPECT_TRUE(host.Got("while forwarding"));
}

const GiveBackCase kGiveBackCases[] = {
    {"Stop", false, Ending::kStop},
    {"ForwardingOff", false, Ending::kForwardingOff},
    {"KillThenStartThenStop", false, Ending::kKillThenStartThenStop},
    {"KillThenForwardingOff", false, Ending::kKillThenForwardingOff},
    {"LinkStop", true, Ending::kStop},
    {"LinkKillThenStartThenStop", true, Ending::kKillThenStartThenStop},
    {"LinkKillThenForwardingOff", true, Ending::kKillThenForwardingOff},
    {"HolderKillThenStartThenStop", false, Ending::kKillHolderThenStartThenStop},
    {"HolderKillThenForwardingOff", false, Ending::kKillHolderThenForwardingOff},
    {"LinkHolderKillThenStartThenStop", true, Ending::kKillHolderThenStartThenStop},
};

INSTANTIATE_TEST_SUITE_P(HostLoggers, GiveBackTest, testing::ValuesIn(kGiveBackCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What programs log while the forwarder stops reaches the host logger: what syslog-ng no longer
// read is passed on from its socket, and the path is the logger's again right after.
TEST_F(ForwardingTest, MessagesLoggedDuringAStopReachTheHostLogger) {
    constexpr int kCount = 6000;
    StandInLogger host(socket_, kCount);
    ASSERT_TRUE(host.ok());
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    std::atomic<int> taken{0};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        // About 5,000 a second, each by name, as a busy host's programs log.
        for (int n = 0; n < kCount; ++n) {
            taken += SendNumbered(socket_, n, n + 1);
            sent = n + 1;
            usleep(200);
        }
    });
    for (int i = 0; i < 250 && sent < 1000; ++i) {
        usleep(20 * 1000);
    }
    EXPECT_EQ(Run(SYSLOG_SERVICE_STOP), 0) << LogText();
    const int during = sent;
    sender.join();
    EXPECT_LT(during, kCount) << "the stop did not overlap the sending";
    EXPECT_TRUE(host.WaitFor(taken)) << host.Distinct() << " of " << taken << " taken reached it";
}

// A host logger that restarts while the forwarder runs takes the path back itself; stop leaves
// it there and never puts the old, dead socket over it.
TEST_F(ForwardingTest, HostLoggerThatRestartedMeanwhileKeepsThePath) {
    // Held by pointer, so the test can end the first logger and make a second in its place while
    // the forwarder runs.
    auto host = std::make_unique<StandInLogger>(socket_, 1);
    ASSERT_TRUE(host->ok());
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    host.reset();
    // Takes the forwarder's socket off the path. Without this the new logger could not bind, as
    // bind refuses a name that exists.
    ASSERT_EQ(unlink(socket_.c_str()), 0);
    host = std::make_unique<StandInLogger>(socket_, 1);
    ASSERT_TRUE(host->ok());
    const std::string restarted = PathIdentity(socket_);

    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    // Stop must compare what is at the path now with what it put there; putting the first logger's
    // socket back would cut off the second.
    EXPECT_EQ(PathIdentity(socket_), restarted);
    Send("user.info", "to the restarted logger");
    EXPECT_TRUE(host->Got("to the restarted logger"));
}

// With nothing at the path the forwarder's socket is the only one, and it goes with it.
TEST_F(ForwardingTest, StopLeavesNothingWhereNothingWas) {
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    // No logger was there to take the place of, so the forwarder has to make the path by itself.
    EXPECT_NE(PathIdentity(socket_), "nothing");
    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    EXPECT_EQ(PathIdentity(socket_), "nothing");
}

// --- Status ---

TEST_F(ForwardingTest, StatusTellsWhetherItRunsAndItsCounters) {
    // Before the first start: stopped, for the run script and the host API alike.
    std::vector<std::string> out;
    EXPECT_EQ(Verb(env_.Dir(), "status", &out), 3);
    EXPECT_EQ(out, std::vector<std::string>{"not running"});
    EXPECT_EQ(StateThroughApi().state, VORNSC_STATE_STOPPED);
    EXPECT_EQ(Shell(std::string(VORN_TOOL) + " status >/dev/null 2>&1"), 3);

    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    Send("user.info", "counted");
    ASSERT_TRUE(Arrives("r", "counted"));
    EXPECT_EQ(Verb(env_.Dir(), "status", &out), 0);
    ASSERT_EQ(out.size(), 1u);
    const std::string want = "running pid=" + std::to_string(ForwarderPid()) +
                             " server=127.0.0.1 port=" + std::to_string(kPortA) +
                             " transport=tcp tls=0 processed=1 dropped=0 queued=0 disk=";
    EXPECT_EQ(out[0].substr(0, want.size()), want);
    // The disk buffer's size, and no relay: no logger had the log socket before.
    const std::string disk = Field(out[0], "disk");
    EXPECT_TRUE(!disk.empty() && disk.find_first_not_of("0123456789") == std::string::npos)
        << out[0];
    EXPECT_EQ(Field(out[0], "relay_dropped"), "none") << out[0];
    EXPECT_EQ(out[0].substr(out[0].rfind(' ')), " saved=applied") << out[0];
    EXPECT_EQ(RelayThroughApi().relay, 0);
    EXPECT_EQ(RelayThroughApi().dropped, 0);
    // Another user learns that it runs and where it sends; the counters are root's.
    EXPECT_EQ(
        Verb(env_.Dir(), "status", &out, "setpriv --reuid=65534 --regid=65534 --clear-groups"), 0);
    EXPECT_EQ(out, std::vector<std::string>{
                       "running pid=" + std::to_string(ForwarderPid()) +
                       " server=127.0.0.1 port=" + std::to_string(kPortA) +
                       " transport=tcp tls=0 processed=unknown dropped=unknown queued=unknown "
                       "disk=unknown relay_dropped=unknown resent=0 saved=unknown"});

    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    EXPECT_EQ(
        Verb(env_.Dir(), "status", &out, "setpriv --reuid=65534 --regid=65534 --clear-groups"), 3);
    EXPECT_EQ(out, std::vector<std::string>{"not running"});
    EXPECT_EQ(Verb(env_.Dir(), "status", &out), 3);
    EXPECT_EQ(out, std::vector<std::string>{"not running"});
    EXPECT_EQ(Verb(env_.Dir(), "reload", &out), 2);
    EXPECT_EQ(Verb(env_.Dir(), "", &out), 2);
}

// Settings saved while it runs are told as not yet applied, by the run script and the host API
// alike, until a start or restart applies them; a change that makes no difference to what runs
// is applied by the start that finds nothing to do.
TEST_F(ForwardingTest, StatusTellsWhenTheSavedSettingsAreNotTheRunningOnes) {
    StartReceiver("a", "tcp", kPortA);
    StartReceiver("b", "tcp", kPortB);
    Settings settings;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    EXPECT_EQ(Field(StatusLine(env_.Dir()), "saved"), "applied");
    EXPECT_EQ(StateThroughApi().saved_differ, 0);

    // The tool's set says what applies them, and its status agrees with the run script's.
    const std::string out = env_.Dir() + "/tool.out";
    ASSERT_EQ(Shell(std::string(VORN_TOOL) + " set --port " + std::to_string(kPortB) + " >" + out +
                    " 2>&1"),
              0);
    EXPECT_NE(ReadText(out).find("`vornsyslogctl service restart` applies them"), std::string::npos)
        << ReadText(out);
    EXPECT_EQ(Field(StatusLine(env_.Dir()), "saved"), "changed");
    EXPECT_EQ(StateThroughApi().saved_differ, 1);
    EXPECT_EQ(Shell(std::string(VORN_TOOL) + " status >" + out + " 2>&1"), 0);
    EXPECT_NE(ReadText(out).find("changed since the start"), std::string::npos) << ReadText(out);
    ASSERT_EQ(Run(SYSLOG_SERVICE_RESTART), 0) << LogText();
    EXPECT_EQ(Field(StatusLine(env_.Dir()), "saved"), "applied");
    EXPECT_EQ(StateThroughApi().saved_differ, 0);
    Send("user.info", "to the saved port");
    EXPECT_TRUE(Arrives("b", "to the saved port"));

    // The queue directory, from the defaults file, is part of what runs.
    WriteDefaults(socket_, std::string(kQueueDir) + "-moved");
    EXPECT_EQ(Field(StatusLine(env_.Dir()), "saved"), "changed");
    WriteDefaults(socket_);
    EXPECT_EQ(Field(StatusLine(env_.Dir()), "saved"), "applied");
}

// With a second destination the status line and the host API tell each one's counters apart. The
// second speaks RFC 5424, whose rows syslog-ng files under its syslog() driver.
TEST_F(ForwardingTest, StatusTellsEachDestinationsCounters) {
    StartReceiver("a", "tcp", kPortA);
    StartReceiver("b", "syslog-tcp", kPortB);
    Save(Settings{});
    WriteText(settings_path_,
              "server2_enable=\"yes\"\nserver2_addr=\"127.0.0.1\"\nserver2_port=\"" +
                  std::to_string(kPortB) +
                  "\"\nserver2_trans=\"tcp\"\nserver2_ssl=\"0\"\nserver2_format=\"rfc5424\"\n",
              true);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    for (int i = 0; i < 3; ++i) {
        Send("user.info", "to both " + std::to_string(i));
    }
    ASSERT_TRUE(Arrives("a", "to both 2"));
    bool second_has_it = false;
    for (int i = 0; i < 100 && !second_has_it; ++i) {
        for (const std::string &line : ReadLines(env_.Dir() + "/b.log")) {
            second_has_it = second_has_it || line.find("|to both 2|") != std::string::npos;
        }
        usleep(50 * 1000);
    }
    ASSERT_TRUE(second_has_it);

    const std::string line = StatusLine(env_.Dir());
    EXPECT_EQ(Field(line, "processed"), "3") << line;
    EXPECT_NE(line.find(" server2=127.0.0.1 port2=" + std::to_string(kPortB) +
                        " transport2=tcp tls2=0 processed2=3 dropped2=0 queued2=0 "),
              std::string::npos)
        << line;
    vornsc_status *status = nullptr;
    ASSERT_EQ(vornsc_status_read(&status), VORNSC_OK);
    EXPECT_EQ(vornsc_status_destinations(status), 2);
    // Each destination's own, never the two added up.
    EXPECT_EQ(vornsc_status_counter(status, VORNSC_COUNTER_PROCESSED), 3);
    EXPECT_EQ(vornsc_status_counter2(status, VORNSC_COUNTER_PROCESSED), 3);
    EXPECT_EQ(vornsc_status_counter2(status, VORNSC_COUNTER_DROPPED), 0);
    EXPECT_EQ(vornsc_status_counter2(status, VORNSC_COUNTER_QUEUED), 0);
    EXPECT_EQ(vornsc_status_counter2(status, VORNSC_COUNTER_DISK_BYTES), -1);
    EXPECT_GE(vornsc_status_counter(status, VORNSC_COUNTER_DISK_BYTES), 0);
    vornsc_status_free(status);
}

// --- What reaches the server, byte for byte ---

// A receiver on loopback that keeps the bytes as they came, where a syslog-ng receiver would
// take a trailing newline away or cut a long message at its own limit.
class RawReceiver {
  public:
    RawReceiver(bool udp, int port) {
        fd_.reset(socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
        const int on = 1;
        setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        const int buffer = 1 << 20;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ &&
              bind(fd_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 &&
              (udp || listen(fd_.get(), 4) == 0);
        udp_ = udp;
    }
    bool ok() const { return ok_; }

    // What arrived within MS milliseconds, until DONE says it is enough: over TCP the stream of
    // the first connection, over UDP the datagrams one after another.
    std::vector<std::string> Read(int ms, const std::function<bool(const std::string &)> &done) {
        std::vector<std::string> datagrams(1);
        vorn::UniqueFd connection;
        std::vector<char> buffer(1 << 20);
        for (int waited = 0; waited < ms && !done(Joined(datagrams)); waited += 20) {
            const int from = udp_ || !connection ? fd_.get() : connection.get();
            pollfd ready{from, POLLIN, 0};
            if (poll(&ready, 1, 20) != 1) {
                continue;
            }
            if (!udp_ && !connection) {
                connection.reset(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                continue;
            }
            const ssize_t got = recv(from, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                break;
            }
            if (udp_) {
                datagrams.emplace_back(buffer.data(), static_cast<std::size_t>(got));
            } else {
                datagrams[0].append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
        if (udp_) {
            datagrams.erase(datagrams.begin());
        }
        return datagrams;
    }

    static std::string Joined(const std::vector<std::string> &parts) {
        std::string text;
        for (const std::string &part : parts) {
            text += part;
        }
        return text;
    }

  private:
    vorn::UniqueFd fd_;
    bool ok_ = false;
    bool udp_ = false;
};

// RFC 6587's octet-counted frames, "LENGTH SP MESSAGE" one after another; false when the stream
// is anything else (such as a byte between frames).
bool OctetCountedFrames(const std::string &stream, std::vector<std::string> *frames) {
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t space = stream.find(' ', at);
        if (space == std::string::npos || space == at || space - at > 7 ||
            stream.find_first_not_of("0123456789", at) != space) {
            return false;
        }
        const std::size_t length = std::stoul(stream.substr(at, space - at));
        if (space + 1 + length > stream.size()) {
            return false;
        }
        frames->push_back(stream.substr(space + 1, length));
        at = space + 1 + length;
    }
    return true;
}

struct Rfc5424Case {
    const char *name;
    bool udp;
};

std::ostream &operator<<(std::ostream &out, const Rfc5424Case &item) {
    return out << item.name;
}

class ForwardingRfc5424 : public ForwardingTest, public testing::WithParamInterface<Rfc5424Case> {};

// RFC 5424 as its text has it: an APP-NAME of 1 to 48 printable ASCII characters whatever the
// program called itself, the time to the microsecond, and over TCP frames whose counted octets
// are the message and nothing more (no newline counted in, none between).
TEST_P(ForwardingRfc5424, MessagesFollowTheRfc) {
    const bool udp = GetParam().udp;
    RawReceiver receiver(udp, kPortB);
    ASSERT_TRUE(receiver.ok());
    Settings settings;
    settings.port = kPortB;
    settings.trans_mode = udp ? 1 : 0;
    Save(settings);
    WriteText(settings_path_, "server_format=\"rfc5424\"\n", true);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    const std::string long_name(60, 'x');
    EXPECT_TRUE(SendDatagram(socket_, "<14>Jan  4 02:31:00 h\xc3\xa9llo\x01[12]: not ascii"));
    EXPECT_TRUE(SendDatagram(socket_, "<14>Jan  4 02:31:00 " + long_name + ": too long"));
    EXPECT_TRUE(SendDatagram(socket_, "<14>Jan  4 02:31:00 plain: the last"));
    std::vector<std::string> messages;
    const auto all_three = [udp, &messages](const std::string &text) {
        messages.clear();
        return text.find("the last") != std::string::npos &&
               (udp || OctetCountedFrames(text, &messages));
    };
    const std::vector<std::string> got = receiver.Read(5000, all_three);
    if (udp) {
        messages = got;
    } else {
        messages.clear();
        ASSERT_TRUE(OctetCountedFrames(RawReceiver::Joined(got), &messages))
            << RawReceiver::Joined(got);
    }
    ASSERT_EQ(messages.size(), 3U) << RawReceiver::Joined(got);
    const std::regex header(
        R"(<14>1 \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d) [!-~]+ ([!-~]{1,48}) ([!-~]{1,128}) [!-~]+ .*)");
    const std::string app_names[] = {"h__llo_", std::string(48, 'x'), "plain"};
    const std::string texts[] = {"not ascii", "too long", "the last"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string &message = messages[i];
        std::smatch fields;
        EXPECT_TRUE(std::regex_match(message, fields, header)) << message;
        EXPECT_EQ(fields.size() > 2 ? fields[2].str() : "", app_names[i]) << message;
        ASSERT_FALSE(message.empty());
        EXPECT_NE(message.back(), '\n') << "a newline ends the message";
        EXPECT_EQ(message.substr(message.size() - std::strlen(texts[i].c_str())), texts[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ForwardingRfc5424,
                         testing::Values(Rfc5424Case{"tcp", false}, Rfc5424Case{"udp", true}),
                         [](const testing::TestParamInfo<Rfc5424Case> &info) {
                             return std::string(info.param.name);
                         });

// A message of 100,000 bytes reaches the server and the old logger whole, where syslog-ng's
// default limit cut it to 64 KiB without a word in the status.
TEST_F(ForwardingTest, LongMessageArrivesWholeAtTheServerAndTheOldLogger) {
    const vorn::UniqueFd old_logger(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(old_logger.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)),
              0);
    RawReceiver receiver(false, kPortB);
    ASSERT_TRUE(receiver.ok());
    Settings settings;
    settings.port = kPortB;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    const std::string body = "begin " + std::string(100000 - 10, 'b') + " end";
    EXPECT_TRUE(SendDatagram(socket_, "<14>Jan  4 02:31:00 long: " + body));
    const std::vector<std::string> got = receiver.Read(
        5000, [](const std::string &text) { return text.find(" end\n") != std::string::npos; });
    const std::string stream = RawReceiver::Joined(got);
    const std::size_t begin = stream.find("begin ");
    ASSERT_NE(begin, std::string::npos) << stream.size() << " bytes came";
    EXPECT_EQ(stream.find('\n', begin) - begin, body.size()) << "cut at the server";

    std::vector<char> buffer(1 << 20);
    std::string relayed;
    for (int i = 0; i < 250 && relayed.find("begin ") == std::string::npos; ++i) {
        pollfd ready{old_logger.get(), POLLIN, 0};
        if (poll(&ready, 1, 20) == 1) {
            const ssize_t size = recv(old_logger.get(), buffer.data(), buffer.size(), MSG_TRUNC);
            relayed.assign(buffer.data(),
                           static_cast<std::size_t>(std::max<ssize_t>(
                               0, std::min<ssize_t>(size, static_cast<ssize_t>(buffer.size())))));
        }
    }
    ASSERT_NE(relayed.find("begin "), std::string::npos) << "nothing relayed";
    EXPECT_EQ(relayed.size() - relayed.find("begin "), body.size()) << "cut at the old logger";
    EXPECT_EQ(relayed.substr(relayed.size() - 4), " end");
    const std::string line = StatusLine(env_.Dir());
    EXPECT_EQ(Field(line, "dropped"), "0") << line;
}

// Status reads only the destination that is active now: a reload to another port leaves the old
// destination's rows in syslog-ng's statistics, and they never count.
TEST_F(ForwardingTest, StatusAfterAReloadCountsOnlyTheNewDestination) {
    StartReceiver("a", "tcp", kPortA);
    StartReceiver("b", "tcp", kPortB);
    Settings settings;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    const int pid = ForwarderPid();
    for (int i = 0; i < 3; ++i) {
        Send("user.info", "to a " + std::to_string(i));
    }
    // The third message is waited for, so all three have been handled by the old destination
    // before the settings change.
    ASSERT_TRUE(Arrives("a", "to a 2"));

    settings.port = kPortB;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    // The test rests on this: in a new process the old counters would be gone anyway, and the
    // check below would show nothing.
    ASSERT_EQ(ForwarderPid(), pid) << "the change was not a reload";
    Send("user.info", "to b");
    ASSERT_TRUE(Arrives("b", "to b"));
    std::vector<std::string> out;
    ASSERT_EQ(Verb(env_.Dir(), "status", &out), 0);
    ASSERT_EQ(out.size(), 1u);
    // Three messages went to port A and one to port B. The answer must be processed=1, the new
    // destination's own, and not 4.
    const std::string want = "running pid=" + std::to_string(pid) +
                             " server=127.0.0.1 port=" + std::to_string(kPortB) +
                             " transport=tcp tls=0 processed=1 dropped=0 queued=0 disk=";
    EXPECT_EQ(out[0].substr(0, want.size()), want);
}

// A restart that cannot come up brings the previous forwarder back, and status tells that one's
// destination, not the new settings' and not question marks.
TEST_F(ForwardingTest, StatusAfterThePreviousForwarderIsBroughtBackTellsItsDestination) {
    ASSERT_TRUE(env_.MakeCertificates());
    StartReceiver("r", "tls", kPortA);
    Settings tls;
    tls.ssl = 1;
    tls.ca = env_.Dir() + "/ca.pem";
    Save(tls);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();

    // Differs from the first settings in port and in TLS, so the status line shows at two places
    // whose destination it tells.
    Settings other;
    other.port = kPortB;
    Save(other);
    // syslog-ng's syntax check passes this; only binding the socket fails.
    WriteDefaults(env_.Dir() + "/no-such-dir/dev-log");
    EXPECT_EQ(Run(SYSLOG_SERVICE_RESTART), -1);
    EXPECT_TRUE(Logged("the previous forwarder runs again")) << LogText();
    std::vector<std::string> out;
    ASSERT_EQ(Verb(env_.Dir(), "status", &out), 0);
    ASSERT_EQ(out.size(), 1u);
    // Port A and tls=1 belong to the first settings, although the settings file by now names port
    // B without TLS.
    const std::string want = "running pid=" + std::to_string(ForwarderPid()) +
                             " server=127.0.0.1 port=" + std::to_string(kPortA) +
                             " transport=tcp tls=1 processed=";
    EXPECT_EQ(out[0].substr(0, want.size()), want);
    Send("user.info", "through the previous forwarder");
    EXPECT_TRUE(Arrives("r", "through the previous forwarder"));
}

// A dead forwarder's pid taken by a process whose command line names the pid file: that process
// is not the forwarder, and nothing of the service touches it.
TEST_F(ForwardingTest, ProcessNamingThePidFileAtTheDeadForwardersPidIsNotTheForwarder) {
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    const int forwarder = ForwarderPid();
    ASSERT_GT(forwarder, 0);
    // Else the holder runs syslog-ng again.
    std::ifstream in(kHolderPidFile);
    int holder = 0;
    ASSERT_TRUE(in >> holder);
    // The holder goes first and its end is awaited; killed second, it could already have started
    // another syslog-ng.
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ASSERT_TRUE(Ends(holder));
    ASSERT_EQ(kill(forwarder, SIGKILL), 0);
    ASSERT_TRUE(Ends(forwarder));

    const pid_t decoy = fork();
    ASSERT_GE(decoy, 0);
    if (decoy == 0) {
        // What follows the command becomes the shell's $0 and $1, so the pidfile word stands in
        // the command line the decoy is started with and has no other effect.
        execl("/bin/sh", "sh", "-c", "sleep 30", "sh",
              (std::string("--pidfile=") + kPidFile).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // As a reused pid would be: the files name the decoy.
    WriteText(kPidFile, std::to_string(decoy) + "\n");
    std::string status_text;
    for (const std::string &line : ReadLines(kStatusFile)) {
        // Only the pid line is replaced, so the status file stays plausible in everything else.
        status_text += (line.rfind("pid=", 0) == 0 ? "pid=" + std::to_string(decoy) : line) + "\n";
    }
    WriteText(kStatusFile, status_text);
    // The decoy is the test's own child, and waitpid with WNOHANG answers 0 for a child that has
    // not ended. After it has ended the same call would reap it.
    const auto decoy_alive = [decoy] { return waitpid(decoy, nullptr, WNOHANG) == 0; };

    std::vector<std::string> out;
    EXPECT_EQ(Verb(env_.Dir(), "status", &out), 3);
    EXPECT_EQ(out, std::vector<std::string>{"not running"});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    const int restarted = ForwarderPid();
    EXPECT_GT(restarted, 0);
    EXPECT_NE(restarted, decoy);
    Send("user.info", "after the decoy");
    EXPECT_TRUE(Arrives("r", "after the decoy"));
    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    // Neither the start nor the stop may have sent it a signal, although the pidfile named it.
    EXPECT_TRUE(decoy_alive());
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
}

// --- The caller's process state never reaches the forwarder ---

enum class CallerState { kClosedStdin, kCronPath, kExtraDescriptor, kOddSignals };

struct CallerCase {
    const char *name;
    CallerState state;
};

void PrintTo(const CallerCase &caller, std::ostream *out) {
    *out << caller.name;
}

// The signals the odd caller ignores, besides blocking every signal.
constexpr int kCallerSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGCHLD, SIGPIPE, SIGUSR1};

// Runs the run script's VERB directly (no shell between) as a caller in STATE would; answers its
// exit status, or -1, and leaves its stdout in *out. INHERITED is the file an extra descriptor
// is open on.
int RunAsCaller(CallerState state, const std::string &verb, const std::string &dir,
                const std::string &inherited, std::vector<std::string> *out) {
    const std::string script = std::string(kScriptDir) + "/runscript.sh";
    const std::string out_file = dir + "/caller.out";
    // The environment is put together before the fork, so the child has little more to do than set
    // its state and run the script.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (state != CallerState::kCronPath || std::strncmp(*entry, "PATH=", 5) != 0) {
            environment.emplace_back(*entry);
        }
    }
    if (state == CallerState::kCronPath) {
        environment.emplace_back("PATH=/usr/bin:/bin");
    }
    std::vector<char *> envp;
    // The pointers are taken once the list of strings is complete, since adding to it could move
    // them.
    for (std::string &entry : environment) {
        envp.push_back(entry.data());
    }
    // execve finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    // Copies that can be changed, because argv takes pointers to non-const characters.
    std::string verb_text = verb;
    std::string script_text = script;
    char *argv[] = {script_text.data(), verb_text.data(), nullptr};
    // Closed on exec: the script gets the file as its stdout through dup2, whose copy does not
    // carry that flag, and has no second descriptor on it.
    const int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Opened without O_CLOEXEC on purpose, so that it survives the exec and the script has a
    // descriptor it did not ask for.
    const int extra = state == CallerState::kExtraDescriptor
                          ? open(inherited.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)
                          : -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        if (state == CallerState::kClosedStdin) {
            close(0);
        }
        if (state == CallerState::kOddSignals) {
            // Ignored signals and the blocked mask are both kept across an exec, unlike handlers,
            // so the script really begins with them.
            for (const int signal : kCallerSignals) {
                std::signal(signal, SIG_IGN);
            }
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, nullptr);
        }
        execve(script_text.c_str(), argv, envp.data());
        // Reached only when the exec failed. _exit ends the child without running the test
        // program's own exit work.
        _exit(127);
    }
    close(out_fd);
    // Closed in the parent too, so that processes the test starts later do not inherit it.
    if (extra >= 0) {
        close(extra);
    }
    int status = 0;
    bool ended = false;
    // 3000 rounds of 20 ms, about a minute. A script that hangs is then killed and reported as -1,
    // so the test itself does not hang.
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) {
            usleep(20 * 1000);
        }
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    *out = ReadLines(out_file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What PID inherited: its descriptor 0, whether any descriptor is open on PATH, and the blocked
// and ignored signals of its main thread.
struct Inherited {
    std::string stdin_target;
    bool has_path = false;
    unsigned long long blocked = 0;
    unsigned long long ignored = 0;
};

unsigned long long SignalBits(std::initializer_list<int> signals) {
    unsigned long long bits = 0;
    for (const int signal : signals) {
        // In /proc the lowest bit is signal 1, so signal n is bit n - 1. SIGHUP, 1, gives 0x1 and
        // SIGTERM, 15, gives 0x4000.
        bits |= 1ULL << (signal - 1);
    }
    return bits;
}

// Reads it all from /proc while the process runs. If it has gone, the fields stay empty, false or
// zero.
Inherited InheritedBy(int pid, const std::string &path) {
    Inherited inherited;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    inherited.stdin_target = fs::read_symlink(fds / "0", error).string();
    for (const auto &entry : fs::directory_iterator(fds, error)) {
        std::error_code link_error;
        // Once a descriptor on the path was seen the answer stays true. A link that cannot be read
        // gives an empty text, which does not match.
        inherited.has_path =
            inherited.has_path || fs::read_symlink(entry.path(), link_error).string() == path;
    }
    for (const std::string &line : ReadLines("/proc/" + std::to_string(pid) + "/status")) {
        if (line.rfind("SigBlk:", 0) == 0) {
            // The name with its colon is seven characters long. strtoull skips the tab after it
            // and reads the mask as hexadecimal.
            inherited.blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
        } else if (line.rfind("SigIgn:", 0) == 0) {
            inherited.ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
        }
    }
    return inherited;
}

class CallerStateTest : public ForwardingTest, public testing::WithParamInterface<CallerCase> {};

TEST_P(CallerStateTest, StartStatusAndStopWorkAndTheForwarderStartsClean) {
    const CallerState state = GetParam().state;
    // The file is opened, and so created, by the case with the extra descriptor; in the other
    // cases there is just nothing to find on it.
    const std::string inherited = env_.Dir() + "/inherited";
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    std::vector<std::string> out;
    ASSERT_EQ(RunAsCaller(state, "start", env_.Dir(), inherited, &out), 0) << LogText();
    const int pid = ForwarderPid();
    ASSERT_GT(pid, 0);
    Send("user.info", "started by an odd caller");
    EXPECT_TRUE(Arrives("r", "started by an odd caller")) << LogText();
    const Inherited got = InheritedBy(pid, inherited);
    // Asked of each case: whatever the caller's stdin was, even a closed one, the forwarder's must
    // be the null device. Else the next file it opened could become descriptor 0.
    EXPECT_EQ(got.stdin_target, "/dev/null");
    EXPECT_FALSE(got.has_path);
    // syslog-ng ignores SIGPIPE itself.
    const unsigned long long caller_signals =
        SignalBits({SIGTERM, SIGHUP, SIGINT, SIGCHLD, SIGUSR1});
    // Masks out the signals that matter, so others which syslog-ng may block for itself do not
    // fail the test.
    EXPECT_EQ(got.blocked & caller_signals, 0u) << std::hex << got.blocked;
    EXPECT_EQ(got.ignored & caller_signals, 0u) << std::hex << got.ignored;
    {
        std::ifstream in(kHolderPidFile);
        int holder = 0;
        ASSERT_TRUE(in >> holder);
        // The holder lives as long as the forwarder and would keep an inherited descriptor open
        // just the same, so it is checked as well.
        const Inherited of_holder = InheritedBy(holder, inherited);
        EXPECT_EQ(of_holder.stdin_target, "/dev/null");
        EXPECT_FALSE(of_holder.has_path);
    }

    // The later verbs run in the caller's odd state too, not only the start.
    ASSERT_EQ(RunAsCaller(state, "status", env_.Dir(), inherited, &out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("running pid=" + std::to_string(pid) + " ", 0), 0u) << out[0];
    ASSERT_EQ(RunAsCaller(state, "stop", env_.Dir(), inherited, &out), 0) << LogText();
    EXPECT_EQ(ForwarderPid(), 0);
    EXPECT_EQ(RunAsCaller(state, "status", env_.Dir(), inherited, &out), 3);
    EXPECT_EQ(out, std::vector<std::string>{"not running"});
}

const CallerCase kCallerCases[] = {
    {"ClosedStdin", CallerState::kClosedStdin},
    {"CronPath", CallerState::kCronPath},
    {"ExtraDescriptor", CallerState::kExtraDescriptor},
    {"IgnoredAndBlockedSignals", CallerState::kOddSignals},
};

INSTANTIATE_TEST_SUITE_P(Callers, CallerStateTest, testing::ValuesIn(kCallerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Nothing lost over TCP while the server is away ---

enum class Interruption { kNone, kRestart, kKillThenStart, kSettingsChange };

// The same messages wait through each interruption; the rows differ in what happens to the
// forwarder before the server comes.
struct QueueCase {
    const char *name;
    Interruption interruption;
    bool same_process;  // the change reaches the running forwarder without a new process
};

void PrintTo(const QueueCase &queue, std::ostream *out) {
    *out << queue.name;
}

class QueueTest : public ForwardingTest, public testing::WithParamInterface<QueueCase> {};

TEST_P(QueueTest, MessagesTakenWhileTheServerIsAwayArriveWhenItIsBack) {
    const QueueCase &queue = GetParam();
    Settings settings;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    const int pid = ForwarderPid();
    const std::string socket = PathIdentity(socket_);
    for (int i = 0; i < 5; ++i) {
        Send("user.info", "kept " + std::to_string(i));
    }
    usleep(300 * 1000);
    switch (queue.interruption) {
        case Interruption::kNone:
            break;
        case Interruption::kRestart:
            ASSERT_EQ(Run(SYSLOG_SERVICE_RESTART), 0);
            break;
        case Interruption::kKillThenStart:
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            usleep(100 * 1000);
            ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
            break;
        case Interruption::kSettingsChange:
            settings.severities = "info,err";
            Save(settings);
            ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
            break;
    }
    EXPECT_EQ(ForwarderPid() == pid, queue.same_process);
    if (queue.same_process) {
        EXPECT_EQ(PathIdentity(socket_), socket);
    }
    StartReceiver("r", "tcp", kPortA);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(Arrives("r", "kept " + std::to_string(i))) << i;
    }
    // The log socket's disk buffer is counted as the journal's: a number, after a kill too.
    std::vector<std::string> out;
    ASSERT_EQ(Verb(env_.Dir(), "status", &out), 0);
    ASSERT_EQ(out.size(), 1u);
    const std::string resent = Field(out[0], "resent");
    EXPECT_TRUE(!resent.empty() && resent.find_first_not_of("0123456789") == std::string::npos)
        << out[0];
}

const QueueCase kQueueCases[] = {
    {"ServerComesBack", Interruption::kNone, true},
    {"Restart", Interruption::kRestart, true},
    {"SettingsChange", Interruption::kSettingsChange, true},
    {"KillThenStart", Interruption::kKillThenStart, false},
};

INSTANTIATE_TEST_SUITE_P(Queue, QueueTest, testing::ValuesIn(kQueueCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- A server that restarts while the connection is idle ---

// Across a link made in the kernel (50 ms each way), the TLS server restarts while the
// forwarder's connection is idle, and programs log 0.3 s after the server's FIN: syslog-ng would
// write them into the closed connection, where the server's reset discards them while the queue
// counts them as sent. The holder ends such a connection first, so every message arrives.
TEST_F(ForwardingTest, TlsServerThatRestartedWhileIdleLosesNothing) {
    vorn::test::KernelLink link;
    vorn::test::LinkShape shape;
    shape.near_to_far_ms = 50;
    shape.far_to_near_ms = 50;
    std::string why;
    switch (link.SetUp("idle", env_.Dir(), shape, &why)) {
        case vorn::test::LinkState::kReady:
            break;
        case vorn::test::LinkState::kUnavailable:
            GTEST_SKIP() << "no kernel-level link here: " << why;
        case vorn::test::LinkState::kBroken:
            FAIL() << "the link does not delay as asked: " << why;
    }
    ASSERT_TRUE(env_.MakeCertificates());
    ASSERT_TRUE(vorn::test::MakeLinkCertificate(env_));
    ASSERT_TRUE(vorn::test::StartFarReceiver(env_, link, "r", "tls", false, kPortA));
    Settings settings;
    settings.server = vorn::test::kFarIpv4;
    settings.ssl = 1;
    settings.ca = env_.Dir() + "/ca.pem";
    Save(settings);
    ASSERT_TRUE(link.EnterNear());
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    ASSERT_TRUE(link.Leave());
    Send("user.info", "before the restart");
    for (int i = 0; i < 100 && !Contains(ReadLines(env_.Dir() + "/r.log"), "before the restart");
         ++i) {
        usleep(50 * 1000);
    }
    ASSERT_TRUE(Contains(ReadLines(env_.Dir() + "/r.log"), "before the restart"));

    env_.StopReceiver("r");
    ASSERT_TRUE(vorn::test::StartFarReceiver(env_, link, "r", "tls", false, kPortA));
    // The server's FIN crossed the link 0.25 s ago.
    usleep(300 * 1000);
    constexpr int kCount = 500;
    ASSERT_EQ(SendNumbered(socket_, 0, kCount), kCount);
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
        lines = ReadLines(env_.Dir() + "/r.log");
        if (std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
                return line.rfind("n=", 0) == 0;
            }) >= kCount) {
            break;
        }
        usleep(50 * 1000);
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    const long arrived = std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
        return line.rfind("n=", 0) == 0;
    });
    std::printf("arrived %ld of %d\n", arrived, kCount);
    EXPECT_EQ(arrived, kCount);
}

// --- A crash of syslog-ng where the log socket is held apart from it ---

// A start at once after the kill, before the holder has run syslog-ng again, finds the holder's
// socket and keeps it.
class KillMidStreamTest : public ForwardingTest, public testing::WithParamInterface<bool> {};

TEST_P(KillMidStreamTest, RefusesNothingAndLosesAtMostTheOneInHand) {
    const bool start_at_once = GetParam();
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    const int pid = ForwarderPid();
    ASSERT_GT(pid, 0);
    const std::string path = PathIdentity(socket_);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    // A sender waits for a slow reader up to a second, as a logging program would.
    const timeval wait{1, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)), 0);
    constexpr int kMessages = 3000;
    constexpr int kKillAt = 1000;
    std::vector<int> taken;
    for (int i = 0; i < kMessages; ++i) {
        if (i == kKillAt) {
            ASSERT_EQ(kill(pid, SIGKILL), 0);
            if (start_at_once) {
                ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
            }
        }
        const std::string datagram = "<14>probe: held " + std::to_string(i);
        if (send(fd, datagram.data(), datagram.size(), 0) ==
            static_cast<ssize_t>(datagram.size())) {
            taken.push_back(i);
        }
    }
    close(fd);
    // Nothing is refused: the socket takes datagrams while no syslog-ng reads it.
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kMessages));

    // One connection in order: once the last is in, the rest that will come has come.
    const std::string last = "held " + std::to_string(kMessages - 1);
    std::vector<std::string> arrived;
    for (int i = 0; i < 200 && !Contains(arrived, last); ++i) {
        usleep(50 * 1000);
        arrived = ReadLines(env_.Dir() + "/r.log");
    }
    std::sort(arrived.begin(), arrived.end());
    std::vector<int> lost_before;
    std::vector<int> lost_after;
    for (const int i : taken) {
        if (!std::binary_search(arrived.begin(), arrived.end(), "held " + std::to_string(i))) {
            (i < kKillAt ? lost_before : lost_after).push_back(i);
        }
    }
    // What the socket still held when syslog-ng died all arrives; only the one datagram syslog-ng
    // had read and not yet put in its disk queue may go with it.
    EXPECT_TRUE(lost_after.empty()) << lost_after.size() << " lost, first " << lost_after.front();
    EXPECT_LE(lost_before.size(), 1U)
        << lost_before.size() << " lost, first " << lost_before.front();
    const int now = ForwarderPid();
    EXPECT_GT(now, 0);
    EXPECT_NE(now, pid);
    EXPECT_EQ(PathIdentity(socket_), path);
    // Status follows the syslog-ng the holder runs now.
    std::vector<std::string> out;
    EXPECT_EQ(Verb(env_.Dir(), "status", &out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("running pid=" + std::to_string(now) + " ", 0), 0u) << out[0];
}

INSTANTIATE_TEST_SUITE_P(Held, KillMidStreamTest, testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "KillThenStartAtOnce" : "Kill");
});

TEST_F(ForwardingTest, SyslogNgThatKeepsDyingIsGivenUpAndTheNextStartBeginsAfresh) {
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0);
    // Ten restarts a minute, then the holder ends.
    int killed = 0;
    // Eleven kills: ten are answered by a new syslog-ng, the eleventh is not. Each round remembers
    // its pid, so that the next waits for a different one.
    for (int last = 0; killed < 11; ++killed) {
        int pid = 0;
        // Waits up to 100 times 20 ms for a pid that is neither 0 nor the one just killed, since
        // the pidfile may name the dead one for a moment.
        for (int i = 0; i < 100 && ((pid = ForwarderPid()) == 0 || pid == last); ++i) {
            usleep(20 * 1000);
        }
        ASSERT_NE(pid, last) << "not run again after " << killed << " kills";
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        last = pid;
    }
    // The holder's pidfile vanishing is the sign that it has given up; looking at the status
    // before that would be too early.
    for (int i = 0; i < 100 && fs::exists(kHolderPidFile); ++i) {
        usleep(20 * 1000);
    }
    EXPECT_FALSE(fs::exists(kHolderPidFile));
    EXPECT_EQ(ForwarderPid(), 0);
    const std::vector<std::string> status = ReadLines(kStatusFile);
    EXPECT_TRUE(Contains(status, "state=stopped"));
    EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](const std::string &line) {
        return line.rfind("last_error=", 0) == 0 && line.find("given up") != std::string::npos;
    }));
    std::vector<std::string> out;
    EXPECT_EQ(Verb(env_.Dir(), "status", &out), 3);
    EXPECT_EQ(out, std::vector<std::string>{"not running"});
    // A start by hand is not bound by the deaths counted before, so the service can be used again
    // at once.
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    Send("user.info", "after giving up");
    EXPECT_TRUE(Arrives("r", "after giving up"));
}

// A holder that gives up gives the log socket's path back as a stop does: the old logger has it
// again, and what programs log reaches it, rather than a dead socket.
TEST_F(ForwardingTest, HolderThatGivesUpGivesThePathBack) {
    StandInLogger host(socket_, 20);
    ASSERT_TRUE(host.ok());
    const std::string before = PathIdentity(socket_);
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    ASSERT_NE(PathIdentity(socket_), before);
    for (int killed = 0, last = 0; killed < 11; ++killed) {
        int pid = 0;
        for (int i = 0; i < 100 && ((pid = ForwarderPid()) == 0 || pid == last); ++i) {
            usleep(20 * 1000);
        }
        ASSERT_GT(pid, 0) << "not run again after " << killed << " kills";
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        last = pid;
    }
    for (int i = 0; i < 250 && (fs::exists(kHolderPidFile) || PathIdentity(socket_) != before);
         ++i) {
        usleep(20 * 1000);
    }
    EXPECT_EQ(PathIdentity(socket_), before);
    EXPECT_EQ(SendNumbered(socket_, 0, 20), 20);
    EXPECT_TRUE(host.WaitFor(20));
    EXPECT_TRUE(host.Got("given up", 1));
    std::vector<std::string> out;
    EXPECT_EQ(Verb(env_.Dir(), "status", &out), 3);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    Send("user.info", "after giving the path back");
    EXPECT_TRUE(Arrives("r", "after giving the path back"));
    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0);
    EXPECT_EQ(PathIdentity(socket_), before);
}

// A name server that takes queries and never answers, on a loopback address of its own.
class SilentNameServer {
  public:
    SilentNameServer() {
        const pid_t pid = getpid();
        address_ =
            "127.83." + std::to_string((pid >> 8) & 255) + "." + std::to_string((pid & 255) | 1);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(53);
        inet_pton(AF_INET, address_.c_str(), &where.sin_addr);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0;
    }
    ~SilentNameServer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return ok_; }
    const std::string &address() const { return address_; }

  private:
    std::string address_;
    int fd_ = -1;
    bool ok_ = false;
};

// With the server given by name and a name server that does not answer, the start succeeds and
// queues to disk, programs that log are never held (a full socket queue would hold them), and
// what waited arrives once the name resolves.
TEST_F(ForwardingTest, NameServerThatDoesNotAnswerHoldsNeitherLoggingNorTheStart) {
    SilentNameServer silent;
    ASSERT_TRUE(silent.ok());
    const std::string resolv = env_.Dir() + "/resolv.conf";
    WriteText(resolv, "nameserver " + silent.address() + "\n");
    ASSERT_EQ(Shell("mount --bind '" + resolv + "' /etc/resolv.conf"), 0);
    const std::string hosts = env_.Dir() + "/hosts";
    WriteText(hosts, "127.0.0.1 localhost\n");
    ASSERT_EQ(Shell("mount --bind '" + hosts + "' /etc/hosts"), 0);
    StartReceiver("r", "tcp", kPortA);
    Settings settings;
    settings.server = "forward.vorn.test";
    Save(settings);

    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_GT(ForwarderPid(), 0);
    // Four times what the socket's queue holds; a sender waits at most 2 s for each.
    constexpr int kCount = 2000;
    EXPECT_EQ(SendNumbered(socket_, 0, kCount), kCount);
    const auto sent = std::chrono::steady_clock::now();
    const auto ms = [](auto from, auto to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    std::printf("start %lld ms, %d sends %lld ms\n", static_cast<long long>(ms(before, started)),
                kCount, static_cast<long long>(ms(started, sent)));

    // The name resolves now: the holder finds it and what waited on disk goes.
    WriteText(hosts, "127.0.0.1 localhost\n127.0.0.1 forward.vorn.test\n");
    // The holder gives up a look-up after 10 s and tries again 3 s later.
    std::vector<std::string> lines;
    for (int i = 0; i < 450; ++i) {
        lines = ReadLines(env_.Dir() + "/r.log");
        if (lines.size() >= static_cast<std::size_t>(kCount)) {
            break;
        }
        usleep(100 * 1000);
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kCount));
}

// --- Local logging never waits for the old logger ---

// A logger that took the path first and then stops reading: its queue fills, the relay drops what
// does not fit, and neither the senders nor the forwarding wait for it.
TEST_F(ForwardingTest, OldLoggerThatStopsReadingHoldsNeitherSendersNorForwarding) {
    const int stuck = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stuck, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(stuck, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    constexpr int kCount = 20000;
    // Each send waits at most 2 s: one held by the old logger would be refused.
    EXPECT_EQ(SendNumbered(socket_, 0, kCount), kCount);
    Send("user.info", "after the flood");
    EXPECT_TRUE(Arrives("r", "after the flood"));
    // What the relay dropped is told, in the status line and through the host API alike.
    const std::string line = StatusLine(env_.Dir());
    const std::string dropped = Field(line, "relay_dropped");
    EXPECT_TRUE(!dropped.empty() && dropped.find_first_not_of("0123456789") == std::string::npos)
        << line;
    EXPECT_GT(std::atoll(dropped.c_str()), 0) << line;
    const ApiRelay api = RelayThroughApi();
    EXPECT_EQ(api.relay, 1);
    EXPECT_GT(api.dropped, 0);
    // Forwarding lost nothing: its own counter has none dropped.
    EXPECT_EQ(Field(line, "dropped"), "0") << line;
    close(stuck);
}

// --- The queue is root's alone ---

enum class QueuePlace {
    kUsersDirectory,
    kGroupWritable,
    kUnderWorldWritable,
    // A symbolic link or, below, a second name of a root file lies where the service would write
    // files of its own.
    kPlantedLink,
    kHardLink
};

struct QueuePlaceCase {
    const char *name;
    QueuePlace place;
};

void PrintTo(const QueuePlaceCase &place, std::ostream *out) {
    *out << place.name;
}

class QueuePlaceTest : public ForwardingTest, public testing::WithParamInterface<QueuePlaceCase> {};

// The file beside the queue shows whether something was written through a link. Each case begins
// with a directory that would be accepted and changes one thing about it.
TEST_P(QueuePlaceTest, UnsafeQueueIsRefusedAndNothingIsWrittenThroughIt) {
    const std::string victim = "/run/vorn-test-victim";
    WriteText(victim, "root's own\n");
    std::string queue = "/run/vorn-test-unsafe-queue";
    fs::create_directory(queue);
    fs::permissions(queue, fs::perms(0700));
    switch (GetParam().place) {
        case QueuePlace::kUsersDirectory:
            // Everything else stays as root made it, mode 0700 included, so the owner is the one
            // reason to refuse.
            ASSERT_EQ(chown(queue.c_str(), 65534, 65534), 0);
            break;
        case QueuePlace::kGroupWritable:
            fs::permissions(queue, fs::perms(0770));
            break;
        case QueuePlace::kUnderWorldWritable:
            // The directory is not made here; its parent, where every user may create names, is
            // reason enough.
            queue = "/tmp/vorn-test-queue";
            break;
        case QueuePlace::kPlantedLink:
            // A name like those syslog-ng gives its disk queue files, so opening the queue would
            // follow the link to the other file.
            fs::create_symlink(victim, queue + "/syslog-ng-00000.rqf");
            break;
        case QueuePlace::kHardLink:
            fs::create_hard_link(victim, queue + "/forward.persist");
            break;
    }
    WriteDefaults(socket_, queue);
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    EXPECT_EQ(Run(SYSLOG_SERVICE_START), -1);
    EXPECT_EQ(ForwarderPid(), 0);
    EXPECT_TRUE(Logged("forwarding not started: ")) << LogText();
    // The refusal has to come before the first write, so the text is still as it was.
    EXPECT_EQ(ReadLines(victim), std::vector<std::string>{"root's own"});
    // Made safe, the same queue serves.
    WriteDefaults(socket_);
    // WriteDefaults was called without a queue, so this start uses kQueueDir and shows that the
    // refusal left nothing behind that hinders it.
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    Send("user.info", "queue made safe");
    EXPECT_TRUE(Arrives("r", "queue made safe"));
}

const QueuePlaceCase kQueuePlaceCases[] = {
    {"MadeByALocalUser", QueuePlace::kUsersDirectory},
    {"GroupWritable", QueuePlace::kGroupWritable},
    {"UnderAWorldWritableDirectory", QueuePlace::kUnderWorldWritable},
    {"PlantedLink", QueuePlace::kPlantedLink},
    {"HardLinkToARootFile", QueuePlace::kHardLink},
};

INSTANTIATE_TEST_SUITE_P(QueuePlaces, QueuePlaceTest, testing::ValuesIn(kQueuePlaceCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ForwardingTest, QueueDirectoryChangeTakesWhatWaitsAlong) {
    // No receiver runs yet, so the messages sent below stay in the first queue directory until it
    // is changed.
    Save(Settings{});
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    constexpr int kWaiting = 50;
    for (int i = 0; i < kWaiting; ++i) {
        Send("user.info", "waiting " + std::to_string(i));
    }
    // Lets the messages reach the disk queue before the directory is changed.
    usleep(500 * 1000);
    const std::string moved = "/run/vorn-test-queue-moved";
    WriteDefaults(socket_, moved);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    // Started after the move, so what arrives must have come out of the new directory's queue.
    StartReceiver("r", "tcp", kPortA);
    for (int i = 0; i < kWaiting; ++i) {
        EXPECT_TRUE(Arrives("r", "waiting " + std::to_string(i))) << i;
    }
    std::vector<std::string> left;
    // The old directory must be empty: a file left there would mean that the queue was copied and
    // not moved along.
    for (const auto &entry : fs::directory_iterator(kQueueDir)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

// --- The forwarder's own trouble ---

TEST_F(ForwardingTest, SyslogNgsOwnTroubleReachesTheOldLoggerAndTheStatus) {
    StandInLogger host(socket_, 1);
    ASSERT_TRUE(host.ok());
    // No server listens: syslog-ng's connection fails.
    Save(Settings{});
    // Start answers 0 although the server cannot be reached, since that is trouble to report and
    // not a reason to refuse.
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    EXPECT_TRUE(host.Got("vorn-syslogclient: "));
    std::string last_error;
    // Looks for up to 5 s, because the message goes from syslog-ng through the helper before it
    // stands in the status file.
    for (int i = 0; i < 100 && last_error.empty(); ++i) {
        for (const std::string &line : ReadLines(kStatusFile)) {
            if (line.rfind("last_error=syslog-ng: ", 0) == 0) {
                last_error = line;
            }
        }
        usleep(50 * 1000);
    }
    EXPECT_NE(last_error, "");
}

struct TroubleCase {
    const char *name;
    // The receiver's certificate, by a CA other than the one saved.
    const char *cert;
    // Started first with the receiver's own CA, then restarted to the untrusted one.
    bool restart;
};

void PrintTo(const TroubleCase &trouble, std::ostream *out) {
    *out << trouble.name;
}

class TroubleTest : public ForwardingTest, public testing::WithParamInterface<TroubleCase> {};

// A TLS server whose certificate the saved CA does not trust: the forwarder's word on it reaches
// the old logger and the status' last error within 15 s of the start or restart, also when the
// host logs nothing meanwhile.
TEST_P(TroubleTest, UntrustedServerIsToldWithin15Seconds) {
    const TroubleCase &row = GetParam();
    StandInLogger host(socket_, 1);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(env_.MakeCertificates());
    ASSERT_TRUE(env_.StartReceiver("r", "tls", "127.0.0.1", kPortA, row.cert));
    Settings settings;
    settings.ssl = 1;
    settings.ca = env_.Dir() + (row.restart ? "/other-ca.pem" : "/ca.pem");
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    if (row.restart) {
        Send("user.info", "trusted");
        ASSERT_TRUE(Arrives("r", "trusted"));
        ASSERT_FALSE(host.Got("vorn-syslogclient: ", 0));
        settings.ca = env_.Dir() + "/ca.pem";
        Save(settings);
        ASSERT_EQ(Run(SYSLOG_SERVICE_RESTART), 0) << LogText();
    }
    // Nothing is logged meanwhile: the start itself must show the trouble.
    const auto started = std::chrono::steady_clock::now();
    std::string last_error;
    while (last_error.empty() &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
        for (const std::string &line : ReadLines(kStatusFile)) {
            if (line.rfind("last_error=syslog-ng: ", 0) == 0) {
                last_error = line;
            }
        }
        usleep(50 * 1000);
    }
    EXPECT_NE(last_error, "") << LogText();
    EXPECT_TRUE(host.Got("vorn-syslogclient: ", 1)) << last_error;
}

const TroubleCase kTroubleCases[] = {
    {"StartToAServerOfAnotherCa", "server-other-ca", false},
    {"RestartToAServerOfAnotherCa", "server-other-ca", true},
};

INSTANTIATE_TEST_SUITE_P(Untrusted, TroubleTest, testing::ValuesIn(kTroubleCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Through the service manager ---

TEST_F(ForwardingTest, VerbsGoThroughTheServiceManagerWhereOneRuns) {
    if (!unit_) {
        GTEST_SKIP() << "without a service manager the run script does the work itself";
    }
    StartReceiver("r", "tcp", kPortA);
    Settings settings;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    ASSERT_EQ(Run(SYSLOG_SERVICE_RESTART), 0) << LogText();
    ASSERT_EQ(Run(SYSLOG_SERVICE_STOP), 0) << LogText();
    // With forwarding switched off a start is asked for, but what reaches the service manager is a
    // stop.
    settings.service = 0;
    Save(settings);
    ASSERT_EQ(Run(SYSLOG_SERVICE_START), 0) << LogText();
    // Four verbs gave four calls. Start and restart both become "reload-or-restart", which leaves
    // it to the manager whether the unit runs already.
    EXPECT_EQ(ReadLines(kSystemctlCalls),
              (std::vector<std::string>{"reload-or-restart vorn-syslogclient.service",
                                        "reload-or-restart vorn-syslogclient.service",
                                        "stop vorn-syslogclient.service",
                                        "stop vorn-syslogclient.service"}));
}

// --- Boot ---

TEST_F(ForwardingTest, InitScriptRunsTheRunScriptWithItsExitCodes) {
    // The script is run from the source's boot directory but works with the installed run script,
    // whose exit codes it has to pass on.
    const std::string init = std::string(VORN_BOOT_DIR) + "/vorn-syslogclient.init";
    StartReceiver("r", "tcp", kPortA);
    Save(Settings{});
    EXPECT_EQ(Shell(init + " start >/dev/null 2>&1"), 0);
    EXPECT_GT(ForwarderPid(), 0);
    EXPECT_EQ(Shell(init + " status >/dev/null 2>&1"), 0);
    EXPECT_EQ(Shell(init + " force-reload >/dev/null 2>&1"), 0);
    EXPECT_EQ(Shell(init + " stop >/dev/null 2>&1"), 0);
    EXPECT_EQ(ForwarderPid(), 0);
    // 3 for a service that is not running and 2 for a word it does not know, the same as the run
    // script answers by itself.
    EXPECT_EQ(Shell(init + " status >/dev/null 2>&1"), 3);
    EXPECT_EQ(Shell(init + " bogus >/dev/null 2>&1"), 2);
}

// The unit names the installed run script, which exists here.
TEST_F(ForwardingTest, SystemdUnitVerifies) {
    // A system without the tool skips the test, as there is then nothing to judge the unit with.
    if (Shell("command -v systemd-analyze >/dev/null") != 0) {
        GTEST_SKIP() << "no systemd-analyze here";
    }
    const std::string unit = std::string(VORN_BOOT_DIR) + "/vorn-syslogclient.service";
    // The check of manual pages is turned off, so a page that is not installed does not fail the
    // unit.
    EXPECT_EQ(Shell("systemd-analyze verify --man=no " + unit), 0);
    // Sandboxed as a logger may be: an exposure of 5 or less.
    if (Shell("systemd-analyze security --help | grep -q -- --offline") == 0) {
        // The threshold is given in tenths, so 50 stands for an exposure of 5.0, and a higher one
        // makes the command fail. A systemd without the offline option passes over this part.
        EXPECT_EQ(
            Shell("systemd-analyze security --offline=yes --threshold=50 " + unit + " >/dev/null"),
            0);
    }
}

}  // namespace
