/*
 * Runs a connection test in a worker thread: a script starts a temporary syslog daemon, one
 * message is written into it, and the script's stop tells by its exit status whether the server
 * got it. vornsc_test_start copies the input and launches Work, which drives TestRun::Run. Stage
 * and result come back through vornsc_test under its mutex, with event_fd signalled on changes;
 * the first result set stays. A file lock, shared with the scripts by descriptor, admits one test
 * at a time. Cancelling only signals cancel_fd, and the worker does the cleanup. Each started test
 * must go to vornsc_test_free, which joins the worker.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_common.h"
#include "rules/extension_keys.h"
#include "service/script_environment.h"
#include "vorn_facts.h"
#include "vornhost.h"

// Shared by the caller's threads and the worker. The mutex guards stage, result, key and reason,
// and is mutable so that the getters can lock it through a const pointer. The struct does not
// close its descriptors when destroyed.
struct vornsc_test {
    mutable std::mutex mutex;
    std::condition_variable ended;
    int stage = VORNSC_STAGE_WAITING;
    int result = VORNSC_RESULT_RUNNING;
    std::string key;
    std::string reason;
    // Becomes readable when the stage or the result changes. Nothing here drains it, so it stays
    // readable until the caller reads it.
    int event_fd = -1;
    // CancelledWithin polls it without reading, so one signal is seen by all its later checks too.
    int cancel_fd = -1;
    std::thread worker;

    // What the worker runs with, fixed before it starts.
    vorn::api::Pairs pairs;
    bool wait_busy = false;
    std::vector<std::string> passed_environment;
};

namespace vorn::api {
namespace {

// Flags outside this mask make vornsc_test_start fail.
constexpr unsigned kKnownFlags = VORNSC_TEST_WAIT_BUSY;
// The busy message in TakeLock says "30 s" in words and has to change along with this.
constexpr int kLockWaitMs = 30000;
// The start's preflight, launch and its own lock wait are bounded by the script; these only
// keep a script that hangs regardless from holding the test forever.
constexpr int kStartTimeoutMs = 60000;
constexpr int kStopTimeoutMs = 30000;
constexpr int kCleanupTimeoutMs = 10000;
// The daemon takes a message within milliseconds; this allows for a loaded machine.
constexpr int kTakenWaitMs = 3000;
constexpr int kPollStepMs = 10;
constexpr int kStragglerWaitMs = 300;

// Tells a test daemon from other syslog-ng processes. KillTestDaemons compares it with whole
// arguments, so it must equal what the daemon is started with, character for character.
const char kDaemonPidArgument[] = "--pidfile=" VORN_TEST_STATE_DIR "/syslog-ng.pid";

void Signal(int fd) {
    // An eventfd accepts only writes of an 8-byte integer, which it adds to its counter.
    const std::uint64_t one = 1;
    // Non-blocking: a counter that is full is readable already.
    (void)!write(fd, &one, sizeof(one));
}

// Sleeps for up to ms; true when the test was cancelled meanwhile.
bool CancelledWithin(int cancel_fd, int ms) {
    struct pollfd wait = {cancel_fd, POLLIN, 0};
    // A timeout and a failed poll both count as not cancelled. With ms at 0 this is a mere check
    // without sleeping.
    return poll(&wait, 1, ms) > 0;
}

// The IPv4 address of eth0, used only in the message text. On failure it gives "unknown", so a
// host without that interface can still run the test.
std::string InterfaceAddress() {
    struct ifreq request {};
    std::strncpy(request.ifr_name, "eth0", IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    // Nothing is sent on this socket; the ioctl merely needs one to ask through.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "unknown";
    }
    const int answer = ioctl(fd, SIOCGIFADDR, &request);
    close(fd);
    if (answer != 0 || request.ifr_addr.sa_family != AF_INET) {
        return "unknown";
    }
    struct sockaddr_in address {};
    std::memcpy(&address, &request.ifr_addr, sizeof(address));
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) != nullptr ? text : "unknown";
}

// The library's test message, as SendTestLogMsg writes it: user.info, tag System.
bool WriteTestRecord() {
    char timestamp[64] = {};
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr ||
        std::strftime(timestamp, sizeof(timestamp), "%Y-%m-%dT%H:%M:%S", &local) == 0) {
        // Without a usable local time the record goes out with an empty timestamp.
        timestamp[0] = '\0';
    }
    const std::string message =
        "Test message from Vornway Syslog Client from (" + InterfaceAddress() + ")";
    // The record holds plain pointers into timestamp and message, so both must live until the
    // write below is done.
    SyslogSocketRecord record{};
    record.facility = 1;
    record.severity = 6;
    record.timestamp = timestamp;
    record.tag = "System";
    record.message = message.c_str();

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, VORN_TEST_SOURCE_SOCKET, sizeof(address.sun_path) - 1);
    // True means only that the daemon's socket took the record. Whether the destination took it is
    // for DestinationTookOne to tell, and whether the server got it for the script's stop.
    const bool written =
        connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) == 0 &&
        VORNSyslogSocketWrite(fd, &record) >= 0;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return written;
}

// Whether the test daemon's destination has taken a message, by its own counter.
bool DestinationTookOne() {
    std::string stats = ControlStats(VORN_TEST_CONTROL_SOCKET);
    // Everything before the number in a statistics line. For a line ending in ";processed;1" the
    // text after the prefix is "1". When the daemon does not answer there are no lines, and the
    // caller asks again.
    const std::string prefix = "destination;" VORN_TEST_DESTINATION ";;a;processed;";
    for (const std::string &line : TakeLines(&stats)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::strtoll(line.c_str() + prefix.size(), nullptr, 10) > 0;
        }
    }
    return false;
}

// Kills every test daemon (and its launcher) in this mount namespace; whether it found one. The
// test lock is held, so any such daemon is this test's.
bool KillTestDaemons() {
    // The link's text names the namespace, as in "mnt:[4026531840]"; two processes share a mount
    // namespace when their texts are equal.
    char own[256] = {};
    const ssize_t own_size = readlink("/proc/self/ns/mnt", own, sizeof(own) - 1);
    DIR *proc = opendir("/proc");
    if (proc == nullptr || own_size <= 0) {
        if (proc != nullptr) {
            closedir(proc);
        }
        return false;
    }
    bool found = false;
    for (struct dirent *entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        const std::string name = entry->d_name;
        // Only the directories named by digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        char mounts[256] = {};
        const ssize_t size =
            readlink(("/proc/" + name + "/ns/mnt").c_str(), mounts, sizeof(mounts) - 1);
        // A process that has ended or may not be inspected gives -1 here and is passed over.
        if (size != own_size || std::memcmp(mounts, own, static_cast<std::size_t>(size)) != 0) {
            continue;
        }
        std::ifstream cmdline("/proc/" + name + "/cmdline");
        std::string word;
        bool daemon = false;
        bool first = true;
        bool syslog_ng = false;
        // The arguments in cmdline are separated by NUL bytes, hence the delimiter.
        while (std::getline(cmdline, word, '\0')) {
            if (first) {
                // Compares the end of the first argument, so a full path such as
                // /usr/sbin/syslog-ng matches as well as the bare name.
                syslog_ng = word.size() >= 9 && word.compare(word.size() - 9, 9, "syslog-ng") == 0;
                first = false;
            }
            daemon = daemon || word == kDaemonPidArgument;
        }
        // Both marks are needed: the name alone would also hit the system's own syslog-ng, the
        // argument alone a process that merely mentions the pid file.
        if (syslog_ng && daemon) {
            kill(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)), SIGKILL);
            // Says a signal was sent, not that the process is gone, which is why Abort looks
            // again.
            found = true;
        }
    }
    closedir(proc);
    return found;
}

// Kills every process of this mount namespace that holds the test's own lock descriptor (the same
// open file, as kcmp(2) tells): what the scripts ran under timeout(1) sits in a process group of
// its own, outside the script's, and would hold the lock and the daemon's connection for seconds.
// A test waiting for the lock has a file of its own and is left alone. Whether it found one.
bool KillLockHolders(int lock_fd) {
    char own[256] = {};
    const ssize_t own_size = readlink("/proc/self/ns/mnt", own, sizeof(own) - 1);
    DIR *proc = opendir("/proc");
    if (proc == nullptr || own_size <= 0) {
        if (proc != nullptr) {
            closedir(proc);
        }
        return false;
    }
    const pid_t self = getpid();
    bool found = false;
    for (struct dirent *entry = readdir(proc); entry != nullptr; entry = readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        char mounts[256] = {};
        const ssize_t size =
            readlink(("/proc/" + name + "/ns/mnt").c_str(), mounts, sizeof(mounts) - 1);
        // This process holds the lock descriptor itself and would otherwise be its own first
        // match.
        if (pid == self || size != own_size ||
            std::memcmp(mounts, own, static_cast<std::size_t>(size)) != 0) {
            continue;
        }
        DIR *fds = opendir(("/proc/" + name + "/fd").c_str());
        if (fds == nullptr) {
            continue;
        }
        for (struct dirent *fd = readdir(fds); fd != nullptr; fd = readdir(fds)) {
            // One byte more than the path needs, so that a longer link cannot pass as a match. For
            // a path of 20 characters readlink may fill 21, so a target of 25 returns 21 and fails
            // the comparison with 20.
            char target[sizeof(VORN_TEST_LOCK_FILE) + 1] = {};
            const std::string link = "/proc/" + name + "/fd/" + fd->d_name;
            if (readlink(link.c_str(), target, sizeof(target) - 1) !=
                    static_cast<ssize_t>(sizeof(VORN_TEST_LOCK_FILE) - 1) ||
                std::strcmp(target, VORN_TEST_LOCK_FILE) != 0) {
                continue;
            }
            const long other = std::strtol(fd->d_name, nullptr, 10);
            // The same path is not enough, as a waiting test has the file open too. Zero from kcmp
            // means both descriptors refer to one open file description, and that is what a flock
            // lock belongs to.
            if (syscall(SYS_kcmp, self, pid, KCMP_FILE, lock_fd, other) == 0) {
                kill(pid, SIGKILL);
                found = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

// One test from check to cleanup, used by the worker thread alone. The result is set through
// Finish as soon as it is known, while the remaining steps still run to clean up.
class TestRun {
  public:
    explicit TestRun(vornsc_test *test) : test_(test) {}
    TestRun(const TestRun &) = delete;
    TestRun &operator=(const TestRun &) = delete;
    ~TestRun() {
        CloseFd(&report_[0]);
        CloseFd(&report_[1]);
        // Closing the last descriptor of the lock lets the next test in.
        CloseFd(&lock_fd_);
    }

    void Run() {
        vornsc_problems problems;
        // Checked before the root test and the lock, so wrong settings are reported to any user
        // and without waiting. Only the first problem is passed on.
        CheckPairs(test_->pairs, VORNSC_CHECK_FOR_TEST, &problems);
        if (!problems.items.empty()) {
            Finish(VORNSC_RESULT_FAILED, problems.items[0].key, problems.items[0].message);
            return;
        }
        // The second destination is tested by its own keys given alone, as the first's.
        const std::string prefix = VORN_KEY2_PREFIX;
        // True only for a list that is not empty and whose keys all carry the prefix. One key
        // without it makes this a test of the first destination.
        second_ = !test_->pairs.empty();
        for (const auto &pair : test_->pairs) {
            second_ = second_ && pair.first.rfind(prefix, 0) == 0;
        }
        tested_ = test_->pairs;
        if (second_) {
            for (auto &pair : tested_) {
                // Renames to the first destination's keys, so that the later steps know one set of
                // names: the prefix followed by "port" becomes "server_port". Finish turns the
                // names back.
                pair.first = "server_" + pair.first.substr(prefix.size());
            }
        }
        udp_ = ValueOf(tested_, VORN_KEY_TRANS, "tcp") == "udp";
        if (geteuid() != 0) {
            Finish(VORNSC_RESULT_FAILED, "",
                   "the connection test needs root: its daemon works at fixed paths in /run and "
                   "/tmp");
            return;
        }
        if (!TakeLock()) {
            // TakeLock has set the result already.
            return;
        }
        if (!MakePipe(report_)) {
            Finish(VORNSC_RESULT_FAILED, "", std::string("no pipe: ") + std::strerror(errno));
            return;
        }
        Stage(VORNSC_STAGE_RESOLVING);
        bool cancelled = false;
        std::string err_text;
        // The pid goes to start_pid_, which Abort needs to kill what the script left in its
        // process group.
        const ChildResult start =
            Script("start", kStartTimeoutMs, test_->cancel_fd, &err_text, &cancelled, &start_pid_);
        if (cancelled) {
            Abort();
            return;
        }
        if (!Ran(start)) {
            Finish(VORNSC_RESULT_FAILED, "",
                   std::string("the test scripts are not installed at ") + VORN_SCRIPTS_DIR +
                       " (install the package)");
            // No script ran, so there is nothing to stop and returning here leaves no daemon
            // behind.
            return;
        }
        if (start.kind == ChildResult::kExited && start.status == VORN_TEST_BUSY_STATUS) {
            // Does not return: the stop below still runs, and its outcome is dropped because this
            // result is already set.
            Finish(VORNSC_RESULT_BUSY, "", "another connection test is running");
        } else if (start.kind != ChildResult::kExited || start.status != 0) {
            FailFromScript(err_text, "the test daemon could not be started");
        } else {
            SendAndWait();
        }
        // SendAndWait returns without a word when cancelled, so the signal is looked up here
        // before the normal stop.
        if (Cancelled()) {
            Abort();
            return;
        }
        // A failed start may have left a daemon; the stop runs on every path that ran start.
        err_text.clear();
        const ChildResult stop =
            Script("stop", kStopTimeoutMs, test_->cancel_fd, &err_text, &cancelled);
        if (cancelled) {
            Abort();
            return;
        }
        // Exit status 0 from the stop is what makes a test succeed. UDP has no confirmation from
        // the server, so it ends as sent and skips the confirmed stage. After a failed or busy
        // start both calls change nothing, since the result is no longer running.
        if (stop.kind == ChildResult::kExited && stop.status == 0) {
            if (!udp_) {
                Stage(VORNSC_STAGE_CONFIRMED);
            }
            Finish(udp_ ? VORNSC_RESULT_SENT : VORNSC_RESULT_DELIVERED, "", "");
        } else if (stop.kind == ChildResult::kExited &&
                   stop.status == VORN_TEST_NOT_DELIVERED_STATUS) {
            FailFromScript(err_text, "not delivered: the server did not confirm the test message");
        } else {
            FailFromScript(err_text, "the test daemon's stop failed");
        }
    }

  private:
    bool Cancelled() const { return CancelledWithin(test_->cancel_fd, 0); }

    // Moves forward only, which relies on the VORNSC_STAGE_ constants rising in the order of the
    // steps. A late "connecting" after "sent" is ignored, as is any stage once the result is set.
    void Stage(int stage) {
        std::lock_guard<std::mutex> hold(test_->mutex);
        if (stage > test_->stage && test_->result == VORNSC_RESULT_RUNNING) {
            test_->stage = stage;
            Signal(test_->event_fd);
        }
    }

    // Sets the result once; later calls return without effect. Callers use this by finishing early
    // and letting the cleanup run on through code that calls it again.
    void Finish(int result, const std::string &key, const std::string &reason) {
        {
            std::lock_guard<std::mutex> hold(test_->mutex);
            if (test_->result != VORNSC_RESULT_RUNNING) {
                return;
            }
            // A "-" stands for no key. For the second destination, KeyOf maps the renamed key back
            // to the one the caller used. Problems from the first check come before second_ is set
            // and so keep their keys as they are.
            test_->key = key == "-" ? "" : second_ ? KeyOf(2, key.c_str()) : key;
            test_->reason = reason;
            test_->result = result;
        }
        // Called after the mutex is released, so a woken waiter need not block on it at once.
        test_->ended.notify_all();
        Signal(test_->event_fd);
    }

    // The script's own reason when it gave one, else the last line it printed, else fallback.
    void FailFromScript(std::string err_text, const std::string &fallback) {
        if (!fail_reason_.empty()) {
            Finish(VORNSC_RESULT_FAILED, fail_key_, fail_reason_);
            return;
        }
        // Takes the last line that is not empty: "vorn-testscript: no route" followed by an empty
        // line gives "no route".
        std::string last;
        for (const std::string &line : TakeLines(&err_text)) {
            if (!line.empty()) {
                last = line;
            }
        }
        // The script's stderr lines begin with its log tag.
        const std::string tag = "vorn-testscript: ";
        if (last.compare(0, tag.size(), tag) == 0) {
            last.erase(0, tag.size());
        }
        Finish(VORNSC_RESULT_FAILED, "", last.empty() ? fallback : last);
    }

    // Handles one line of the report pipe, either "stage WORD" or "fail KEY, tab, REASON". Lines
    // of another form are ignored. It runs from within RunWatched, while a script is at work.
    void OnReport(const std::string &line) {
        static const struct {
            const char *word;
            int stage;
        } kStages[] = {{"resolving", VORNSC_STAGE_RESOLVING},
                       {"connecting", VORNSC_STAGE_CONNECTING},
                       {"tls", VORNSC_STAGE_TLS},
                       {"sent", VORNSC_STAGE_SENT},
                       {"confirmed", VORNSC_STAGE_CONFIRMED}};
        // What the stop reports during Abort must not turn a cancelled test into a failed one.
        if (aborting_) {
            return;
        }
        if (line.compare(0, 6, "stage ") == 0) {
            for (const auto &known : kStages) {
                // Compares all that follows "stage ", so "stage tls" matches and "stage tls2" does
                // not.
                if (line.compare(6, std::string::npos, known.word) == 0) {
                    Stage(known.stage);
                }
            }
        } else if (line.compare(0, 5, "fail ") == 0 && fail_reason_.empty()) {
            // For "fail k", a tab and "bad", the tab is at 6: the key is the one character from 5,
            // the reason starts at 7. Without a tab the whole rest is the reason. Only the first
            // such line is kept, as fail_reason_ is never left empty.
            const std::size_t tab = line.find('\t', 5);
            fail_key_ = tab == std::string::npos ? "" : line.substr(5, tab - 5);
            fail_reason_ = tab == std::string::npos ? line.substr(5) : line.substr(tab + 1);
            if (fail_reason_.empty()) {
                fail_reason_ = "the test failed";
            }
            // Known now: the caller need not wait for the script to clean up.
            Finish(VORNSC_RESULT_FAILED, fail_key_, fail_reason_);
        }
    }

    // Runs the test script with one verb and waits for it, feeding its report lines to OnReport.
    // Settings travel in the environment, so start and stop see the same ones. A cancel_fd of -1
    // makes the run ignore a cancellation.
    ChildResult Script(const char *verb, int timeout_ms, int cancel_fd, std::string *err_text,
                       bool *cancelled, pid_t *spawned = nullptr) {
        ChildSpec spec;
        spec.argv = {VORN_TEST_SCRIPT, verb};
        const Pairs &pairs = tested_;
        spec.environment = {
            "SYSLOGNG_CLIENT_IP=" + ValueOf(pairs, VORN_KEY_ADDR, ""),
            "SYSLOGNG_CLIENT_PORT=" + ValueOf(pairs, VORN_KEY_PORT, ""),
            std::string("SYSLOGNG_CLIENT_TRANS_MODE=") + (udp_ ? "udp" : "tcp"),
            "SYSLOGNG_CLIENT_SSL=" + ValueOf(pairs, VORN_KEY_SSL, "0"),
            "SYSLOGNG_CLIENT_CA_FILE_PATH=" + ValueOf(pairs, VORN_KEY_CA_PATH, ""),
            std::string(VORN_TEST_LOCK_FD_VARIABLE) + "=3",
            "VORN_TEST_REPORT_FD=4",
        };
        // Only when given: a test without them runs as it always did.
        const std::pair<const char *, const char *> extension[] = {
            {VORN_KEY_CERT_PATH, "SYSLOGNG_CLIENT_CERT_FILE_PATH="},
            {VORN_KEY_KEY_PATH, "SYSLOGNG_CLIENT_KEY_FILE_PATH="},
            {VORN_KEY_FORMAT, "SYSLOGNG_CLIENT_FORMAT="}};
        for (const auto &item : extension) {
            const std::string value = ValueOf(pairs, item.first, "");
            if (!value.empty()) {
                spec.environment.push_back(item.second + value);
            }
        }
        spec.environment.insert(spec.environment.end(), test_->passed_environment.begin(),
                                test_->passed_environment.end());
        // The order counts: the environment above names the lock as descriptor 3 and the report
        // pipe as 4.
        spec.keep = {lock_fd_, report_[1]};
        Watch watch;
        watch.report_fd = report_[0];
        watch.on_line = [this](const std::string &line) { OnReport(line); };
        watch.cancel_fd = cancel_fd;
        watch.spawned = spawned;
        return RunWatched(spec, timeout_ms, watch, err_text, cancelled);
    }

    // With the lock held on every path that returns true; false when the test has ended.
    bool TakeLock() {
        struct stat status {};
        if (mkdir(VORN_TEST_STATE_DIR, 0700) != 0 && errno != EEXIST) {
            Finish(VORNSC_RESULT_FAILED, "",
                   std::string("cannot make ") + VORN_TEST_STATE_DIR + ": " + std::strerror(errno));
            return false;
        }
        // With lstat a symbolic link at this path is refused, even one that leads to a directory.
        if (lstat(VORN_TEST_STATE_DIR, &status) != 0 || !S_ISDIR(status.st_mode)) {
            Finish(VORNSC_RESULT_FAILED, "",
                   std::string(VORN_TEST_STATE_DIR) + " is not a directory");
            return false;
        }
        // The descriptor stays in lock_fd_ on the failing paths below too, and the destructor
        // closes it.
        lock_fd_ = open(VORN_TEST_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock_fd_ < 0) {
            Finish(VORNSC_RESULT_FAILED, "",
                   std::string("cannot open ") + VORN_TEST_LOCK_FILE + ": " + std::strerror(errno));
            return false;
        }
        // Tries without blocking every 20 ms, as a blocking flock would not notice a cancellation.
        // The count adds up the sleeps, not clock time: 1500 rounds of 20 make 30000.
        for (int waited = 0;; waited += 20) {
            if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
                return true;
            }
            // EWOULDBLOCK means another holder and EINTR an interrupted call; both are tried
            // again. Other errors would not go away by waiting.
            if (errno != EWOULDBLOCK && errno != EINTR) {
                Finish(VORNSC_RESULT_FAILED, "",
                       std::string("cannot lock ") + VORN_TEST_LOCK_FILE + ": " +
                           std::strerror(errno));
                return false;
            }
            // Without wait_busy the first refusal ends the test as busy.
            if (!test_->wait_busy || waited >= kLockWaitMs) {
                Finish(VORNSC_RESULT_BUSY, "",
                       test_->wait_busy ? "another connection test is running; this one waited 30 s"
                                        : "another connection test is running");
                return false;
            }
            if (CancelledWithin(test_->cancel_fd, 20)) {
                Finish(VORNSC_RESULT_CANCELLED, "", "cancelled");
                return false;
            }
        }
    }

    // Sets a result only on failure. Taken by the destination and cancelled both return silently;
    // Run tells them apart by asking Cancelled.
    void SendAndWait() {
        if (!WriteTestRecord()) {
            Finish(VORNSC_RESULT_FAILED, "",
                   "the test message could not be written to the test daemon");
            return;
        }
        // Set before the destination has taken the message; the loop below waits for that.
        Stage(VORNSC_STAGE_SENT);
        // At most 300 rounds of 10 ms, plus the time each question to the daemon takes. Stopping
        // before the message is taken could end the daemon with the message still unsent.
        for (int waited = 0; waited < kTakenWaitMs; waited += kPollStepMs) {
            if (DestinationTookOne() || CancelledWithin(test_->cancel_fd, kPollStepMs)) {
                return;
            }
        }
        Finish(VORNSC_RESULT_FAILED, "", "the test daemon did not take the test message");
    }

    // Ends what a cancelled test started: the daemon (a launcher may still be bringing it up, in
    // a process group of its own), then the stop, which finds it gone and removes its files.
    void Abort() {
        // Must come first, since the stop script below reports through the same pipe.
        aborting_ = true;
        // What the start left running in its group (the TLS check beside the daemon) goes too;
        // while one of them lives the group's number cannot be another process's.
        if (start_pid_ > 0) {
            // A negative number addresses the whole process group. The test above is essential:
            // with start_pid_ still at -1 the call would be aimed at process 1.
            kill(-start_pid_, SIGKILL);
        }
        // Ends after three rounds in a row without a daemon, 20 ms apart, because a launcher may
        // still bring one up after an empty look. Each find starts the count anew, and 30 rounds
        // are the limit.
        for (int quiet = 0, rounds = 0; quiet < 3 && rounds < 30; ++rounds) {
            quiet = KillTestDaemons() ? 0 : quiet + 1;
            usleep(20000);
        }
        std::string err_text;
        bool cancelled = false;
        for (int round = 0; round < 2; ++round) {
            // Passes -1 because cancel_fd is already readable and would end this run at once. A
            // second round follows only if a daemon was found after the first.
            Script("stop", kCleanupTimeoutMs, -1, &err_text, &cancelled);
            if (!KillTestDaemons()) {
                break;
            }
        }
        // Repeats while holders are found, as one of them may have started another process before
        // it was killed.
        for (int round = 0; round < 5 && KillLockHolders(lock_fd_); ++round) {
            usleep(kPollStepMs * 1000);
        }
        // A holder that was still being killed lets go within moments; the next test should find
        // the lock free.
        CloseFd(&lock_fd_);
        // A separate open counts as a separate holder for flock, so locking it succeeds only once
        // the last descriptor of the old lock is closed. Our own had to be closed first, or the
        // probe would be refused every time.
        const int probe = open(VORN_TEST_LOCK_FILE, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        for (int waited = 0; probe >= 0 && waited < kStragglerWaitMs; waited += kPollStepMs) {
            if (flock(probe, LOCK_EX | LOCK_NB) == 0) {
                break;
            }
            usleep(kPollStepMs * 1000);
        }
        if (probe >= 0) {
            // Also gives up the lock the probe may have taken.
            close(probe);
        }
        // Comes last, so a caller that sees "cancelled" finds the cleanup done. A result set
        // before the cancellation stays.
        Finish(VORNSC_RESULT_CANCELLED, "", "cancelled");
    }

    vornsc_test *test_;
    // Inherited by the scripts, so the lock lasts as long as this process or one of theirs has it
    // open.
    int lock_fd_ = -1;
    // The worker reads from the first end; the scripts write to the second.
    int report_[2] = {-1, -1};
    bool udp_ = false;
    bool aborting_ = false;
    // Stays -1 until the start script has been spawned.
    pid_t start_pid_ = -1;
    // The first failure a script reported; FailFromScript prefers it to the script's printed
    // lines.
    std::string fail_key_;
    std::string fail_reason_;
    bool second_ = false;
    // The caller's pairs under the first destination's key names. The list in test_ stays as
    // given.
    Pairs tested_;
};

void Work(vornsc_test *test) {
    try {
        // The temporary is destroyed at the end of this statement, so the pipe and the lock are
        // closed before the last signal below.
        TestRun(test).Run();
    } catch (...) {
        // Out of memory in the worker: the test ends as failed rather than never.
        std::lock_guard<std::mutex> hold(test->mutex);
        // A result already set is kept. Otherwise the test fails with empty key and reason, since
        // filling them could need memory again.
        if (test->result == VORNSC_RESULT_RUNNING) {
            test->result = VORNSC_RESULT_FAILED;
        }
    }
    // Needed for the catch path, which notifies nobody itself. After a normal end it repeats the
    // signal, so event_fd may become readable once more with nothing new to see.
    test->ended.notify_all();
    Signal(test->event_fd);
}

// Fills *out only on success. The pairs are copied, so the caller's arrays may go once this
// returns.
int Start(const vornsc_pair *pairs, size_t count, unsigned flags, vornsc_test **out) {
    auto test = std::make_unique<vornsc_test>();
    if (!CopyPairs(pairs, count, &test->pairs)) {
        return VORNSC_E_ARGUMENT;
    }
    test->wait_busy = (flags & VORNSC_TEST_WAIT_BUSY) != 0;
    // Read here, in the caller's thread, rather than in the worker.
    AddCallersScriptVariables(&test->passed_environment);
    // Made after the copies above, which may throw: the struct would then be freed without closing
    // them.
    test->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    test->cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (test->event_fd < 0 || test->cancel_fd < 0) {
        CloseFd(&test->event_fd);
        CloseFd(&test->cancel_fd);
        return VORNSC_E_SYSTEM;
    }
    try {
        // The worker gets a plain pointer. The object keeps its address when the unique_ptr
        // releases it, and from then on only vornsc_test_free may delete it.
        test->worker = std::thread(Work, test.get());
    } catch (const std::system_error &) {
        CloseFd(&test->event_fd);
        CloseFd(&test->cancel_fd);
        return VORNSC_E_SYSTEM;
    }
    *out = test.release();
    return VORNSC_OK;
}

}  // namespace
}  // namespace vorn::api

extern "C" {

int vornsc_test_start(const vornsc_pair *pairs, size_t count, unsigned flags, vornsc_test **test) {
    if (test == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    *test = nullptr;
    if ((flags & ~vorn::api::kKnownFlags) != 0) {
        return VORNSC_E_ARGUMENT;
    }
    try {
        return vorn::api::Start(pairs, count, flags, test);
    } catch (...) {
        return VORNSC_E_NOMEM;
    }
}

// Meant for the caller's poll loop. The descriptor belongs to the test and is closed by
// vornsc_test_free.
int vornsc_test_fd(const vornsc_test *test) {
    return test == nullptr ? -1 : test->event_fd;
}

// VORNSC_OK says the test has ended, not that it succeeded. A negative timeout waits without
// limit, 0 only looks.
int vornsc_test_wait(vornsc_test *test, int timeout_ms) {
    if (test == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    std::unique_lock<std::mutex> hold(test->mutex);
    // Evaluated with the mutex held. It covers a result set before the call and wakeups without a
    // cause.
    const auto done = [test] { return test->result != VORNSC_RESULT_RUNNING; };
    if (timeout_ms < 0) {
        test->ended.wait(hold, done);
        return VORNSC_OK;
    }
    return test->ended.wait_for(hold, std::chrono::milliseconds(timeout_ms), done)
               ? VORNSC_OK
               : VORNSC_E_TIMEOUT;
}

int vornsc_test_stage(const vornsc_test *test) {
    if (test == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->stage;
}

int vornsc_test_result(const vornsc_test *test) {
    if (test == nullptr) {
        return -1;
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->result;
}

// Both texts are written once, when the result is set, and never again.
const char *vornsc_test_key(const vornsc_test *test) {
    if (test == nullptr) {
        return "";
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    // The pointer is used after the mutex is released, which works because key no longer changes
    // once a result is set. It is valid until vornsc_test_free.
    return test->result == VORNSC_RESULT_RUNNING ? "" : test->key.c_str();
}

const char *vornsc_test_reason(const vornsc_test *test) {
    if (test == nullptr) {
        return "";
    }
    std::lock_guard<std::mutex> hold(test->mutex);
    return test->result == VORNSC_RESULT_RUNNING ? "" : test->reason.c_str();
}

// Returns at once; the worker ends the test later, so wait for the result. A test that already has
// one keeps it.
int vornsc_test_cancel(vornsc_test *test) {
    if (test == nullptr) {
        return VORNSC_E_ARGUMENT;
    }
    vorn::api::Signal(test->cancel_fd);
    return VORNSC_OK;
}

// Cancels a test that still runs and blocks until the worker has cleaned up, which can take
// seconds. No other call may be using the test by then.
void vornsc_test_free(vornsc_test *test) {
    if (test == nullptr) {
        return;
    }
    vorn::api::Signal(test->cancel_fd);
    if (test->worker.joinable()) {
        // Must come before the descriptors are closed, as the worker polls and signals them to its
        // very end.
        test->worker.join();
    }
    vorn::api::CloseFd(&test->event_fd);
    vorn::api::CloseFd(&test->cancel_fd);
    delete test;
}

}  // extern "C"
