#include "connection_test/test_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection_test/daemon_counters.h"
#include "connection_test/delivery_check.h"
#include "connection_test/process_identity.h"
#include "connection_test/reason_report.h"
#include "connection_test/state_files.h"
#include "process/child_process.h"
#include "rules/destination_text.h"
#include "rules/extension_keys.h"
#include "rules/value_rules.h"
#include "unique_fd.h"
#include "vorn_facts.h"

namespace vorn::connection_test {
namespace {

const std::string kStateDir = VORN_TEST_STATE_DIR;
const std::string kConfigFile = kStateDir + "/syslog-ng.conf";
const std::string kPidFile = kStateDir + "/syslog-ng.pid";
const std::string kPersistFile = kStateDir + "/syslog-ng.persist";
const std::string kCheckFile = kStateDir + "/tls-check";
// What the start launched, for the stop and for the next start.
const std::string kRecordFile = kStateDir + "/daemon";

// The preflight's and the TLS check's limit, and the stop's whole time to confirm delivery.
const int kPreflightMs = 3000;
const int kDeliveryMs = 3000;
const char kDeliveryText[] = "3 s";
const int kLaunchMs = 10000;
const int kVerdictSlackMs = 500;
const int kAlertGraceMs = 50;
const int kDefaultWaitSeconds = 30;
// The configuration's @version, and where Debian keeps that version's modules.
const char kSyslogNgVersion[] = "3.38";

const char kIp[] = "SYSLOGNG_CLIENT_IP";
const char kPort[] = "SYSLOGNG_CLIENT_PORT";
const char kTrans[] = "SYSLOGNG_CLIENT_TRANS_MODE";
const char kSsl[] = "SYSLOGNG_CLIENT_SSL";
const char kCa[] = "SYSLOGNG_CLIENT_CA_FILE_PATH";
// Absent, these mean a test without a client certificate, in the BSD format.
const char kCert[] = "SYSLOGNG_CLIENT_CERT_FILE_PATH";
const char kKey[] = "SYSLOGNG_CLIENT_KEY_FILE_PATH";
const char kFormat[] = "SYSLOGNG_CLIENT_FORMAT";

struct Settings {
    std::string server;
    std::string port;
    std::string transport;
    std::string tls;
    std::string ca_path;
    std::string cert_path;
    std::string key_path;
    std::string format;
};

std::string Variable(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The variable that carries a first destination's key to the test.
const char *VariableOf(const std::string &key) {
    static const struct {
        const char *key;
        const char *variable;
    } kVariables[] = {{VORN_KEY_ADDR, kIp},      {VORN_KEY_PORT, kPort},
                      {VORN_KEY_TRANS, kTrans},  {VORN_KEY_SSL, kSsl},
                      {VORN_KEY_CA_PATH, kCa},   {VORN_KEY_CERT_PATH, kCert},
                      {VORN_KEY_KEY_PATH, kKey}, {VORN_KEY_FORMAT, kFormat}};
    for (const auto &entry : kVariables) {
        if (key == entry.key) {
            return entry.variable;
        }
    }
    return kIp;
}

// The rules' own reasons, so the test refuses in the words of the settings check; only the CA
// file's reach is looked at here, where the test is about to read it.
std::vector<Reason> Check(const Settings &s) {
    DestinationValues values;
    values.enabled = true;
    values.addr = s.server;
    values.port = s.port;
    values.trans = s.transport;
    values.ssl = s.tls;
    values.ca_path = s.ca_path;
    values.cert_path = s.cert_path;
    values.key_path = s.key_path;
    values.format = s.format;
    std::vector<KeyReason> found;
    CheckServerValues(1, values, &found);
    Destination unused;
    CheckDestinationValues(1, values, &unused, &found);
    if (s.tls == "1") {
        const bool ca_named = std::any_of(found.begin(), found.end(), [](const KeyReason &reason) {
            return reason.key == VORN_KEY_CA_PATH;
        });
        struct stat info {};
        if (ca_named) {
            // Refused already for its form or its place.
        } else if (stat(s.ca_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                   access(s.ca_path.c_str(), R_OK) != 0) {
            found.push_back({VORN_KEY_CA_PATH, "no readable file there"});
        } else if (info.st_size > VORN_CA_FILE_MAX_BYTES) {
            found.push_back({VORN_KEY_CA_PATH,
                             "larger than " + std::to_string(VORN_CA_FILE_MAX_BYTES) + " bytes"});
        }
        CheckClientPair(1, s.cert_path, s.key_path, &found);
    }
    std::vector<Reason> refused;
    for (const KeyReason &reason : found) {
        refused.push_back(Refused(VariableOf(reason.key), reason.key.c_str(), reason.text));
    }
    return refused;
}

// getaddrinfo has no time limit of its own; a resolver that does not answer in time is left
// to finish in its thread, which ends with the process.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::vector<sockaddr_storage> addresses;
};

bool Resolve(const std::string &name, int timeout_ms, std::vector<sockaddr_storage> *v4,
             std::vector<sockaddr_storage> *v6) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        std::vector<sockaddr_storage> addresses;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
            for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
                if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
                    a->ai_addrlen <= sizeof(sockaddr_storage)) {
                    sockaddr_storage address{};
                    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
                    addresses.push_back(address);
                }
            }
            freeaddrinfo(found);
        }
        const std::lock_guard<std::mutex> hold(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->done = true;
        lookup->done_changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(lookup->mutex);
    if (!lookup->done_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                       [&] { return lookup->done; })) {
        return false;
    }
    for (const sockaddr_storage &address : lookup->addresses) {
        (address.ss_family == AF_INET ? v4 : v6)->push_back(address);
    }
    return !lookup->addresses.empty();
}

void SetPort(sockaddr_storage *address, long port) {
    if (address->ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(address)->sin_port = htons(static_cast<uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in6 *>(address)->sin6_port = htons(static_cast<uint16_t>(port));
    }
}

// A non-blocking connect to each address in turn, all by the deadline.
bool Connects(std::vector<sockaddr_storage> addresses, long port, long long deadline_ms) {
    for (sockaddr_storage &address : addresses) {
        SetPort(&address, port);
        const UniqueFd fd(socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            continue;
        }
        const socklen_t size =
            address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        bool connected = connect(fd.get(), reinterpret_cast<sockaddr *>(&address), size) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd ready{fd.get(), POLLOUT, 0};
            const long long left = deadline_ms - Milliseconds();
            int error = 0;
            socklen_t length = sizeof(error);
            connected = left > 0 && poll(&ready, 1, static_cast<int>(left)) == 1 &&
                        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                        error == 0;
        }
        if (connected) {
            return true;
        }
        if (Milliseconds() >= deadline_ms) {
            break;
        }
    }
    return false;
}

void RemoveSourceSocket() {
    struct stat info {};
    if (lstat(VORN_TEST_SOURCE_SOCKET, &info) == 0 &&
        (S_ISSOCK(info.st_mode) || S_ISLNK(info.st_mode))) {
        unlink(VORN_TEST_SOURCE_SOCKET);
    }
}

void RemoveFiles() {
    RemoveSourceSocket();
    RemoveControlLeftovers();
    for (const std::string &path :
         {kPidFile, kPersistFile, kPersistFile + "-", kConfigFile, kCheckFile, kRecordFile}) {
        unlink(path.c_str());
    }
}

// Ends what the last start launched, if it still is what it launched, and removes its files.
bool ClearOldDaemon(std::string *why) {
    const std::map<std::string, std::string> record = ReadRecord(kRecordFile);
    bool ended = true;
    const UniqueFd checker = OpenIfSame(record, "check_");
    if (checker) {
        KillAndWait(checker.get(), static_cast<pid_t>(std::atol(record.at("check_pid").c_str())),
                    1000);
    }
    const UniqueFd daemon = OpenIfSame(record, "daemon_");
    if (daemon) {
        // A daemon left over from an earlier test has nothing of value left to send.
        ended = KillAndWait(daemon.get(), 0, 3000);
    }
    if (!ended) {
        *why = "the old test daemon (pid file " + kPidFile + ") does not end";
        return false;
    }
    RemoveFiles();
    return true;
}

// The daemon's configuration needs three of syslog-ng's modules (the template functions of RFC
// 5424 among them); discovering all of them (each one loaded with its libraries) is a fifth of
// its start-up. A directory of links to the three, or nothing (the default path) where
// syslog-ng's modules are not where Debian puts them.
std::string ModulePath() {
    const std::string dir = kStateDir + "/modules";
    const char *const modules[] = {"libafsocket.so", "libsyslogformat.so", "libbasicfuncs.so"};
    const auto complete = [&](const std::string &in) {
        for (const char *module : modules) {
            struct stat info {};
            if (stat((in + "/" + module).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                return false;
            }
        }
        return true;
    };
    if (complete(dir)) {
        return dir;
    }
    const std::string found = "/usr/lib/syslog-ng/" + std::string(kSyslogNgVersion);
    if (!complete(found)) {
        return "";
    }
    RemoveTree(AT_FDCWD, dir.c_str(), 100);
    if (mkdir(dir.c_str(), 0700) != 0) {
        return "";
    }
    for (const char *module : modules) {
        if (symlink((found + "/" + module).c_str(), (dir + "/" + module).c_str()) != 0) {
            return "";
        }
    }
    return dir;
}

int Fail(const Report &report, const Reason &reason) {
    report.Log(reason);
    return 1;
}

std::string SelfPath() {
    char path[4096];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof(path));
    return size > 0 && static_cast<std::size_t>(size) < sizeof(path)
               ? std::string(path, static_cast<std::size_t>(size))
               : std::string();
}

// The TLS check's verdict in the check file: "ok", or KEY TAB LOG-LINE TAB TEXT.
struct Verdict {
    bool known = false;
    bool ok = false;
    Reason reason;
};

// Without waiting: known once the check has finished (it holds the file's lock until then).
Verdict ReadVerdict(bool *missing) {
    Verdict verdict;
    const UniqueFd fd(open(kCheckFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    *missing = !fd;
    if (!fd) {
        return verdict;
    }
    if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        char buffer[1024];
        const ssize_t size = read(fd.get(), buffer, sizeof(buffer) - 1);
        const std::string text(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
        verdict.known = true;
        const std::size_t tab1 = text.find('\t');
        const std::size_t tab2 = tab1 == std::string::npos ? tab1 : text.find('\t', tab1 + 1);
        if (text == "ok\n") {
            verdict.ok = true;
        } else if (tab2 != std::string::npos && text.back() == '\n') {
            verdict.reason.key = text.substr(0, tab1);
            verdict.reason.log = text.substr(tab1 + 1, tab2 - tab1 - 1);
            verdict.reason.text = text.substr(tab2 + 1, text.size() - tab2 - 2);
        } else {
            verdict.reason = NotDelivered("the check of the server's certificate did not finish");
        }
    }
    return verdict;
}

// Starts the TLS check beside the daemon: this program again, clean, with the locked check file
// as its fd 3. Its two round trips would otherwise add to every test; the daemon verifies the
// same CA and name itself and sends nothing to a server that fails them, so only the reason
// waits for it, in the stop.
bool StartTlsCheck(const Settings &s, int report_fd, ProcessIdentity *checker) {
    unlink(kCheckFile.c_str());
    UniqueFd fd(
        open(kCheckFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || flock(fd.get(), LOCK_EX) != 0) {
        return false;
    }
    ChildSpec spec;
    spec.argv = {SelfPath(), "test", "tls-check", s.server, s.port, s.ca_path};
    if (!s.cert_path.empty()) {
        spec.argv.insert(spec.argv.end(), {s.cert_path, s.key_path});
    }
    spec.keep = {fd.get()};
    if (report_fd >= 0) {
        // The caller's report, as its fd 4: a failed check is told as soon as it is known.
        spec.keep.push_back(report_fd);
        spec.environment.push_back(std::string(VORN_TEST_REPORT_FD_VARIABLE) + "=4");
    }
    const pid_t pid = SpawnChild(spec);
    fd.reset();
    if (pid <= 0) {
        return false;
    }
    if (!IdentityOf(pid, checker)) {
        // Already done: nothing of it to end later.
        checker->pid = 0;
    }
    return true;
}

// This host's clock as UTC, for a reason about a certificate's dates.
std::string HostClock() {
    char text[64] = "";
    const time_t now = time(nullptr);
    tm utc{};
    if (gmtime_r(&now, &utc) != nullptr) {
        strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &utc);
    }
    return text;
}

// The text after "alert " in openssl's error line: "unknown ca", "certificate required", ...
std::string AlertName(const std::string &output) {
    const std::size_t at = output.find(" alert ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + 7;
    const std::size_t end = output.find_first_of(":\n", start);
    return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Why openssl's handshake with the server failed, from what it printed.
Reason TlsReason(const std::string &output, bool established, bool alert, bool mutual) {
    if (output.find("hostname mismatch") != std::string::npos ||
        output.find("IP address mismatch") != std::string::npos) {
        return Named(kIp, VORN_KEY_ADDR,
                     "the server's certificate is not issued for this host name or address");
    }
    if (output.find("certificate has expired") != std::string::npos) {
        return Plain("the server's certificate has expired (this host's clock reads " +
                     HostClock() + ")");
    }
    if (output.find("certificate is not yet valid") != std::string::npos) {
        return Plain("the server's certificate is not valid yet (this host's clock reads " +
                     HostClock() + "; is it behind?)");
    }
    if (output.find("verify error") != std::string::npos) {
        return Named(kCa, VORN_KEY_CA_PATH,
                     "the server's certificate is not trusted by this CA file");
    }
    if (mutual && alert) {
        return Named(
            kCert, VORN_KEY_CERT_PATH,
            "the server refused the client certificate (TLS alert: " + AlertName(output) + ")");
    }
    if (output.find("connect:errno") != std::string::npos) {
        return Named("SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT", VORN_KEY_PORT,
                     "no TCP connection to the server");
    }
    if (!established && !alert && output.find("error") == std::string::npos) {
        return Named("SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT", VORN_KEY_PORT,
                     "the server accepted the TCP connection but did not answer the TLS handshake "
                     "within 3 s");
    }
    return Named("SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT", VORN_KEY_PORT,
                 "no TLS session with the server");
}

std::string VerdictLine(const Reason &reason) {
    return reason.key + "\t" + reason.log + "\t" + reason.text + "\n";
}

// The check itself: a handshake with the daemon's CA and name checks, by openssl, whose output
// says why it failed. Writes the verdict to fd 3.
int TlsCheck(int argc, char **argv) {
    if (argc != 4 && argc != 6) {
        return 2;
    }
    const std::string server = argv[1];
    const std::string port = argv[2];
    const std::string ca_path = argv[3];
    const std::string cert_path = argc == 6 ? argv[4] : "";
    const std::string key_path = argc == 6 ? argv[5] : "";
    if (argc == 6 && (!IsSafePath(cert_path) || !IsSafePath(key_path))) {
        return 2;
    }
    const ServerKind kind = ServerKindOf(server);
    std::string verdict = "ok\n";
    int pipe_fds[2];
    if (kind == ServerKind::kNone || !IsPort(port) || !IsSafePath(ca_path) ||
        pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return 2;
    }
    UniqueFd from_child(pipe_fds[0]);
    UniqueFd child_out(pipe_fds[1]);
    ChildSpec spec;
    const std::string target =
        (kind == ServerKind::kIpv6 ? "[" + server + "]" : server) + ":" + port;
    spec.argv = {
        "openssl", "s_client", "-connect", target, "-CAfile", ca_path, "-verify_return_error",
        "-brief"};
    if (!cert_path.empty()) {
        spec.argv.insert(spec.argv.end(), {"-cert", cert_path, "-key", key_path});
    }
    if (kind == ServerKind::kName) {
        spec.argv.insert(spec.argv.end(), {"-verify_hostname", server, "-servername", server});
    } else {
        spec.argv.insert(spec.argv.end(), {"-verify_ip", server});
    }
    spec.out = child_out.get();
    spec.err = child_out.get();
    // With a client certificate the server's refusal comes after the handshake, as an alert:
    // stdin stays open (nothing is ever written to it), so openssl waits for the server's word
    // rather than closing at once. Without one, stdin at its end closes after the handshake.
    UniqueFd child_in;
    UniqueFd held_open;
    const bool mutual = !cert_path.empty();
    int hold_open[2];
    if (mutual && pipe2(hold_open, O_CLOEXEC) == 0) {
        child_in.reset(hold_open[0]);
        held_open.reset(hold_open[1]);
        spec.in = child_in.get();
    }
    // In this check's group, which the stop ends as a whole.
    spec.own_group = false;
    const long long deadline = Milliseconds() + kPreflightMs;
    const pid_t pid = SpawnChild(spec);
    child_out.reset();
    child_in.reset();
    std::string output;
    bool timed_out = false;
    const long long began = Milliseconds();
    // With a client certificate: until the server's refusal would have come. It follows the
    // handshake by a round trip, and the handshake took two and openssl's start.
    long long accepted_at = deadline;
    while (pid > 0 && output.size() < 65536) {
        if (mutual && accepted_at == deadline &&
            output.find("CONNECTION ESTABLISHED") != std::string::npos) {
            const long long now = Milliseconds();
            accepted_at = std::min(deadline, now + (now - began) / 2 + kAlertGraceMs);
        }
        const long long until = std::min(deadline, accepted_at);
        const long long left = until - Milliseconds();
        pollfd readable{from_child.get(), POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) != 1) {
            timed_out = Milliseconds() >= until;
            if (timed_out) {
                kill(pid, SIGKILL);
            }
            break;
        }
        char buffer[4096];
        const ssize_t got = read(from_child.get(), buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
        // The verify error is the answer: openssl would wait for the server to close.
        if (output.find("verify error") != std::string::npos &&
            output.find('\n', output.find("verify error")) != std::string::npos) {
            kill(pid, SIGKILL);
            break;
        }
    }
    from_child.reset();
    const ChildResult result =
        pid > 0 ? WaitChild(pid, static_cast<int>(std::max(0LL, deadline - Milliseconds())), false)
                : ChildResult{};
    held_open.reset();
    const bool established = output.find("CONNECTION ESTABLISHED") != std::string::npos;
    const bool alert = output.find(" alert ") != std::string::npos;
    // A server that took the client's certificate says nothing more: the wait running out after
    // the handshake is its acceptance.
    const bool passed = (result.kind == ChildResult::kExited && result.status == 0 && !alert) ||
                        (mutual && established && !alert && timed_out);
    if (!passed) {
        const Reason reason = TlsReason(output, established, alert, mutual);
        verdict = VerdictLine(reason);
        // The stop logs it; the caller hears it now.
        const Report report;
        report.Tell(reason);
    }
    return write(3, verdict.data(), verdict.size()) == static_cast<ssize_t>(verdict.size()) ? 0 : 1;
}

int Start(const Report &report) {
    const Settings s{Variable(kIp), Variable(kPort), Variable(kTrans), Variable(kSsl),
                     Variable(kCa), Variable(kCert), Variable(kKey),   Variable(kFormat)};
    std::string why;
    const std::vector<Reason> refused = Check(s);
    if (!refused.empty()) {
        // A daemon left over from an earlier test must not answer for these settings.
        ClearOldDaemon(&why);
        for (std::size_t i = 0; i < refused.size(); ++i) {
            report.Log(refused[i], i + 1 == refused.size());
        }
        return 1;
    }
    if (!ClearOldDaemon(&why)) {
        return Fail(report, Plain(why));
    }
    const ServerKind kind = ServerKindOf(s.server);
    const bool tls = s.tls == "1";
    const bool udp = s.transport == "udp";
    const long port = std::atol(s.port.c_str());
    const long long preflight_end = Milliseconds() + kPreflightMs;

    report.Stage(report::kResolving);
    std::vector<sockaddr_storage> v4;
    std::vector<sockaddr_storage> v6;
    if (kind == ServerKind::kName) {
        if (!Resolve(s.server, kPreflightMs, &v4, &v6)) {
            return Fail(report, Named(kIp, VORN_KEY_ADDR, "the host name does not resolve"));
        }
    } else {
        sockaddr_storage address{};
        address.ss_family = kind == ServerKind::kIpv6 ? AF_INET6 : AF_INET;
        void *bytes =
            kind == ServerKind::kIpv6
                ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr)
                : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&address)->sin_addr);
        inet_pton(address.ss_family, s.server.c_str(), bytes);
        (kind == ServerKind::kIpv6 ? v6 : v4).push_back(address);
    }
    // The daemon asks for the addresses of one family: IPv4 where the name has any, so that a
    // name with both is tested as before, else IPv6.
    const bool over_ipv6 = v4.empty();
    report.Done(report::kResolving);

    // UDP connects to nothing; over TLS the check beside the daemon connects.
    if (!udp) {
        report.Stage(report::kConnecting);
    }
    if (!udp && !tls) {
        if (!Connects(over_ipv6 ? v6 : v4, port, preflight_end)) {
            return Fail(report, Named("SYSLOGNG_CLIENT_IP/SYSLOGNG_CLIENT_PORT", VORN_KEY_PORT,
                                      "no TCP connection to the server"));
        }
        report.Done(report::kConnecting);
    }

    Destination destination;
    destination.server = s.server;
    destination.port = port;
    destination.udp = udp;
    destination.tls = tls;
    destination.ca_path = s.ca_path;
    destination.cert_path = s.cert_path;
    destination.key_path = s.key_path;
    destination.rfc5424 = s.format == "rfc5424";
    destination.ip_family = over_ipv6 ? 6 : 4;
    const std::optional<std::string> driver = NetworkDriver(destination, "");
    if (!driver) {
        return Fail(report, Plain("the settings make no destination"));
    }
    const std::string config = std::string("@version: ") + kSyslogNgVersion + "\n" +
                               "source s_vorn_test { unix-stream(\"" VORN_TEST_SOURCE_SOCKET
                               "\" perm(0600)); };\n"
                               "destination " VORN_TEST_DESTINATION " { " +
                               *driver +
                               "; };\n"
                               "log { source(s_vorn_test); destination(" VORN_TEST_DESTINATION
                               "); };\n";
    if (!WriteFileAtomically(kConfigFile, config)) {
        return Fail(report, Plain("cannot write " + kConfigFile));
    }
    std::string control_dir;
    if (!MakeControlDir(&control_dir, &why)) {
        return Fail(report, Plain(why));
    }
    const std::string made = control_dir + "/ctl";
    std::map<std::string, std::string> record;
    record["transport"] = tls ? "tls" : udp ? "udp" : "tcp";
    record["port"] = std::to_string(port);
    record["control_dir"] = control_dir;
    if (tls) {
        // Before the daemon, so that its two round trips overlap the daemon's start and a
        // server the check fails is answered at once (the check reports on its own). The
        // daemon verifies the same CA and name itself and sends nothing to such a server.
        report.Stage(report::kTls);
        ProcessIdentity checker;
        if (!StartTlsCheck(s, report.Fd(), &checker)) {
            RemoveTree(AT_FDCWD, control_dir.c_str(), 1000);
            return Fail(report, Plain("cannot start the check of the server's certificate"));
        }
        if (checker.pid > 0) {
            PutIdentity(checker, "check_", &record);
        }
        if (!WriteRecord(kRecordFile, record)) {
            ClearOldDaemon(&why);
            RemoveTree(AT_FDCWD, control_dir.c_str(), 1000);
            return Fail(report, Plain("cannot write " + kRecordFile));
        }
    }
    // In the foreground, as a child of ours: it is up once its control socket is there, a few
    // milliseconds before a background launcher would have said so.
    ChildSpec launch;
    // In this helper's process group, so that whoever ends the group (a cancel, a time limit)
    // ends the daemon with it, also before its start is recorded.
    launch.own_group = false;
    launch.argv = {"syslog-ng",
                   "--foreground",
                   "-f",
                   kConfigFile,
                   "--control=" + made,
                   "--pidfile=" + kPidFile,
                   "--persist-file=" + kPersistFile};
    const std::string module_path = ModulePath();
    if (!module_path.empty()) {
        launch.argv.push_back("--module-path=" + module_path);
    }
    const pid_t child = SpawnChild(launch);
    int status = child > 0 ? -1 : 127;
    const long long launch_end = Milliseconds() + kLaunchMs;
    struct stat made_info {};
    while (status < 0 && lstat(made.c_str(), &made_info) != 0) {
        int wait_status = 0;
        if (waitpid(child, &wait_status, WNOHANG) == child) {
            status =
                WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
        } else if (Milliseconds() >= launch_end) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            status = 124;
        } else {
            poll(nullptr, 0, 1);
        }
    }
    ProcessIdentity daemon;
    if (status >= 0 || !IdentityOf(child, &daemon)) {
        if (status < 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        ClearOldDaemon(&why);
        RemoveTree(AT_FDCWD, control_dir.c_str(), 1000);
        return Fail(report, Plain("syslog-ng did not start with the test configuration (exit "
                                  "status " +
                                  std::to_string(status < 0 ? 1 : status) + ")"));
    }
    PutIdentity(daemon, "daemon_", &record);
    // Recorded before anything else can fail, so that any later start or stop can end it.
    if (!WriteRecord(kRecordFile, record)) {
        ClearOldDaemon(&why);
        return Fail(report, Plain("cannot write " + kRecordFile));
    }
    if (!PlaceControlSocket(made, &why)) {
        ClearOldDaemon(&why);
        RemoveTree(AT_FDCWD, control_dir.c_str(), 1000);
        return Fail(report, Plain(why));
    }
    rmdir(control_dir.c_str());
    return 0;
}

// Waits for the TLS check's verdict until the deadline; the check is bounded by its own limit
// and has had the whole test, so it is done by now unless it hangs.
Verdict AwaitVerdict(long long deadline_ms) {
    for (;;) {
        bool missing = false;
        Verdict verdict = ReadVerdict(&missing);
        if (missing) {
            verdict.known = true;
            verdict.reason = NotDelivered("the server's certificate was not checked");
            return verdict;
        }
        if (verdict.known) {
            return verdict;
        }
        if (Milliseconds() >= deadline_ms) {
            verdict.known = true;
            verdict.reason = NotDelivered("the check of the server's certificate did not finish");
            return verdict;
        }
        poll(nullptr, 0, 5);
    }
}

// Over TLS the check's passed handshake is the connection's and the handshake's completion.
void ReportHandshake(const Report &report) {
    report.Done(report::kConnecting);
    report.Done(report::kTls);
}

// The stop after a cancel: whatever the start recorded ends at once, nothing is confirmed.
int Abandon() {
    RemoveSourceSocket();
    const std::map<std::string, std::string> record = ReadRecord(kRecordFile);
    const UniqueFd checker = OpenIfSame(record, "check_");
    if (checker) {
        KillAndWait(checker.get(), static_cast<pid_t>(std::atol(record.at("check_pid").c_str())),
                    1000);
    }
    const UniqueFd daemon = OpenIfSame(record, "daemon_");
    bool ended = true;
    if (daemon) {
        ended = KillAndWait(daemon.get(), 0, 3000);
    }
    RemoveFiles();
    return ended ? 0 : 1;
}

int Stop(const Report &report) {
    const char *cancelled = std::getenv(VORN_TEST_CANCELLED_VARIABLE);
    if (cancelled != nullptr && std::strcmp(cancelled, "1") == 0) {
        return Abandon();
    }
    const long long deadline = Milliseconds() + kDeliveryMs;
    // No client can connect any more; whatever one sent before is in the counters below.
    RemoveSourceSocket();
    const std::map<std::string, std::string> record = ReadRecord(kRecordFile);
    if (record.empty()) {
        RemoveFiles();
        return 0;
    }
    const auto field = [&](const char *name) {
        const auto found = record.find(name);
        return found == record.end() ? std::string() : found->second;
    };
    const std::string transport = field("transport");
    const bool tls = transport == "tls";
    const bool udp = transport == "udp";
    const long port = std::atol(field("port").c_str());
    const pid_t pid = static_cast<pid_t>(std::atol(field("daemon_pid").c_str()));

    std::optional<Reason> reason;
    Verdict verdict;

    const UniqueFd daemon = OpenIfSame(record, "daemon_");
    if (!daemon) {
        // Gone, and with it whatever it had taken.
        reason = NotDelivered("the test daemon ended before its message was confirmed");
    } else {
        Counters counters;
        bool read = false;
        bool idle = false;
        bool sent = false;
        for (;;) {
            if (ReadCounters(pid, port, deadline, &counters)) {
                read = true;
                // Over TLS, written may count bytes that wait for a handshake: only the
                // confirmation tells that they left.
                if (!sent && !tls && counters.written > 0) {
                    report.Done(report::kSent);
                    sent = true;
                }
                if (counters.Idle()) {
                    idle = true;
                    break;
                }
            }
            // A server that failed the TLS check gets nothing from the daemon either.
            bool missing = false;
            if (tls && !verdict.known && (verdict = ReadVerdict(&missing)).known) {
                if (!verdict.ok) {
                    break;
                }
                ReportHandshake(report);
            }
            if (Milliseconds() + 5 >= deadline) {
                break;
            }
            poll(nullptr, 0, 5);
        }
        if (verdict.known && !verdict.ok) {
            // The check's reason is told below.
        } else if (!read) {
            reason = NotDelivered(std::string("the test daemon did not tell its counters within ") +
                                  kDeliveryText);
        } else if (counters.dropped > 0) {
            reason = NotDelivered("syslog-ng dropped " + std::to_string(counters.dropped) +
                                  " message(s)");
        } else if (udp && !idle) {
            // Over UDP a message written is the most there is to know; one still queued is not.
            reason = NotDelivered(
                "syslog-ng did not send the message (no route to the server, or the network "
                "refused it)");
        } else if (!idle) {
            // Its connection tells more than its queue: gone, or not taking what was written.
            const std::optional<std::string> failed =
                ConfirmDelivery(daemon.get(), pid, port, tls, deadline, kDeliveryText);
            reason = NotDelivered(
                failed ? *failed
                       : std::string("the test daemon did not send the message within ") +
                             kDeliveryText);
        } else if (!udp && counters.taken > 0) {
            const std::optional<std::string> failed =
                ConfirmDelivery(daemon.get(), pid, port, tls, deadline, kDeliveryText);
            if (failed) {
                reason = NotDelivered(*failed);
            } else {
                if (tls) {
                    ReportHandshake(report);
                }
                report.Done(report::kConfirmed);
            }
        }
        const bool ended = KillAndWait(
            daemon.get(), 0, static_cast<int>(std::max(100LL, deadline - Milliseconds())));
        if (!ended) {
            return Fail(report, Plain("the test daemon (pid file " + kPidFile + ") does not end"));
        }
    }
    if (tls && !verdict.known) {
        // The check has a limit of its own, which began before this stop: a little past this
        // stop's deadline its verdict is there, whatever the load.
        verdict = AwaitVerdict(deadline + kVerdictSlackMs);
        if (verdict.ok) {
            ReportHandshake(report);
        }
    }
    const UniqueFd checker = OpenIfSame(record, "check_");
    if (checker) {
        KillAndWait(checker.get(), static_cast<pid_t>(std::atol(field("check_pid").c_str())), 100);
    }
    RemoveFiles();
    // The check's reason is the more telling of the two.
    if (tls && !verdict.ok) {
        report.Log(verdict.reason);
        return VORN_TEST_NOT_DELIVERED_STATUS;
    }
    if (reason) {
        report.Log(*reason);
        return VORN_TEST_NOT_DELIVERED_STATUS;
    }
    report.Pass(!udp);
    return 0;
}

// Whoever calls, the test runs the same: fds 0-2 open (a later open must not land there), no
// signal blocked, children reaped by us, a closed reader never kills us, files root's alone.
void CleanProcessState() {
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            UniqueFd null(open("/dev/null", O_RDWR));
            if (null.get() == fd) {
                // The open took the free number itself: it stays.
                null.release();
            } else if (null) {
                dup2(null.get(), fd);
            }
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    umask(077);
}

}  // namespace

int TestMain(int argc, char **argv) {
    std::string verb = argc > 0 ? argv[0] : "";
    if (verb == "tls-check") {
        return TlsCheck(argc, argv);
    }
    int wait_seconds = kDefaultWaitSeconds;
    const std::string wait_option = "--wait=";
    if (argc == 2 && std::strncmp(argv[1], wait_option.c_str(), wait_option.size()) == 0) {
        wait_seconds = std::clamp(std::atoi(argv[1] + wait_option.size()), 0, kDefaultWaitSeconds);
    } else if (argc != 1) {
        verb.clear();
    }
    if (verb != "start" && verb != "stop") {
        std::fprintf(stderr, "usage: vornsyslogclient-helper test start|stop [--wait=SECONDS]\n");
        return 2;
    }
    CleanProcessState();
    const Report report;
    std::string why;
    TestLock held;
    const int lock = TakeTestLock(wait_seconds, &held, &why);
    if (lock == -1) {
        report.Log(Plain("another connection test is running; this one waited " +
                         std::to_string(wait_seconds) + " s and is refused"));
        return VORN_TEST_BUSY_STATUS;
    }
    if (lock < 0) {
        return Fail(report, Plain(why));
    }
    if (!MakeStateDir(&why)) {
        return Fail(report, Plain(why));
    }
    // The lock is released when this process ends, the caller's when the caller ends.
    return verb == "start" ? Start(report) : Stop(report);
}

}  // namespace vorn::connection_test
