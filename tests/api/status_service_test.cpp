// vornsc_status_read and vornsc_service in the test's own mount namespace: the status file and
// the run script at their fixed places.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "vornsc.h"

namespace {

namespace fs = std::filesystem;

// Checks what the library tells of the forwarder's state and counters, and how it drives the run
// script. The status tests write a file at the fixed path, then read it back in this process
// through Read and as an ordinary user through StateAsNobody. The Counters tests put a real
// syslog-ng behind that file and poll until its counts arrive. The Service tests install a fake
// run script and look at the verb it got and the reasons handed back. The paths are shared, so
// each test sets up the files it relies on, and two tests cannot run at once in one mount
// namespace.
const char kStatusFile[] = "/run/vorn-syslogclient.status";
const char kStateDir[] = "/run/vorn-syslogclient";
const char kScriptsDir[] = "/usr/vorn/syslogclient/scripts";
const uid_t kNobody = 65534;

// Field 22 of this process's /proc stat line.
std::string OwnStartTime() {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    // The second field is the command name in parentheses and may itself hold spaces or a ')', so
    // the search is for the last ')'. Skipping it and the space after it leaves REST at field 3.
    std::string rest = stat.substr(stat.rfind(')') + 2);
    // Each turn drops one field: 19 turns take REST from field 3 to field 22.
    for (int field = 3; field < 22; ++field) {
        rest = rest.substr(rest.find(' ') + 1);
    }
    return rest.substr(0, rest.find(' '));
}

void WriteStatus(const std::string &text, mode_t mode = 0644) {
    WriteBytes(kStatusFile, text);
    // Sets the mode outright, so that the umask has no say in who can read the file.
    chmod(kStatusFile, mode);
}

// Status text of a running forwarder with one destination. The Counters test replaces parts of
// this text by exact match, so a change to the server, port, transport or tls lines must be made
// there too.
std::string Running(long long pid, const std::string &start_time) {
    return "state=running\npid=" + std::to_string(pid) + "\nstart_time=" + start_time +
           "\nserver=192.0.2.10\nport=6514\ntransport=tcp\ntls=1\nchanged=1766700000\n"
           "last_error=\n";
}

// What Read copies out of a status. The numbers other than the state start at -2, because -1 is
// the library's own answer for unknown and a value never filled in must not pass for it.
struct Seen {
    int state = -1;
    long long pid = -2;
    long long processed = -2;
    std::string server;
    long port = -2;
    int tls = -2;
    std::string last_error;
};

Seen Read() {
    vornsc_status *status = nullptr;
    EXPECT_EQ(vornsc_status_read(&status), VORNSC_OK);
    Seen seen;
    seen.state = vornsc_status_state(status);
    seen.pid = vornsc_status_pid(status);
    seen.processed = vornsc_status_counter(status, VORNSC_COUNTER_PROCESSED);
    // The text is copied into a std::string here, so Seen stays valid after the status is freed
    // below.
    seen.server = vornsc_status_server(status);
    seen.port = vornsc_status_port(status);
    seen.tls = vornsc_status_tls(status);
    seen.last_error = vornsc_status_last_error(status);
    vornsc_status_free(status);
    return seen;
}

// The state as an ordinary user reads it, from a child that has become nobody.
int StateAsNobody() {
    // The change of user cannot be undone once root is given up, so it happens in a child and the
    // answer comes back as its exit status. The codes 100 to 102 are kept for failures: 100 for
    // the change of user, 101 for the read, 102 for a counter or relay that was told after all.
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(100);
        }
        vornsc_status *status = nullptr;
        if (vornsc_status_read(&status) != VORNSC_OK) {
            _exit(101);
        }
        const int state = vornsc_status_state(status);
        // Counters are root's: an ordinary user gets them as unknown.
        const bool counters_unknown =
            vornsc_status_counter(status, VORNSC_COUNTER_QUEUED) == -1 &&
            vornsc_status_counter(status, VORNSC_COUNTER_RELAY_DROPPED) == -1 &&
            vornsc_status_counter2(status, VORNSC_COUNTER_QUEUED) == -1 &&
            vornsc_status_relay(status) == -1;
        vornsc_status_free(status);
        // _exit leaves without running the exit handlers or flushing the output buffers copied
        // from the test process.
        _exit(counters_unknown ? state : 102);
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    // A child ended by a signal has no exit status and gives -1, which matches no state a test
    // expects.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

class Status : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        std::error_code ignored;
        // The error code overload does not throw, and a file that is not there is no error. Each
        // test thus starts without a status file, which the NoFile row depends on.
        fs::remove(kStatusFile, ignored);
    }
};

TEST_F(Status, RunningWhenThePidLivesWithItsStartTime) {
    // This test process plays the forwarder: its pid is alive and its start time is the true one,
    // so both halves of the check hold.
    WriteStatus(Running(getpid(), OwnStartTime()));
    const Seen seen = Read();
    EXPECT_EQ(seen.state, VORNSC_STATE_RUNNING);
    EXPECT_EQ(seen.pid, getpid());
    EXPECT_EQ(seen.server, "192.0.2.10");
    EXPECT_EQ(seen.port, 6514);
    EXPECT_EQ(seen.tls, 1);
    EXPECT_EQ(StateAsNobody(), VORNSC_STATE_RUNNING);
}

TEST_F(Status, StoppedOnlyWhenTheFileSaysSo) {
    WriteStatus("state=stopped\nchanged=1766700000\nlast_error=server_addr: does not resolve\n");
    const Seen seen = Read();
    EXPECT_EQ(seen.state, VORNSC_STATE_STOPPED);
    // The file has no pid line, so the pid is unknown and not 0.
    EXPECT_EQ(seen.pid, -1);
    EXPECT_EQ(seen.last_error, "server_addr: does not resolve");
    EXPECT_EQ(StateAsNobody(), VORNSC_STATE_STOPPED);
}

// A status never read answers unknown, never a count or a state.
TEST(StatusOfNull, IsUnknown) {
    EXPECT_EQ(vornsc_status_read(nullptr), VORNSC_E_ARGUMENT);
    EXPECT_EQ(vornsc_status_state(nullptr), -1);
    EXPECT_EQ(vornsc_status_destinations(nullptr), 0);
    EXPECT_EQ(vornsc_status_counter(nullptr, VORNSC_COUNTER_PROCESSED), -1);
    EXPECT_EQ(vornsc_status_counter(nullptr, VORNSC_COUNTER_RELAY_DROPPED), -1);
    EXPECT_EQ(vornsc_status_counter2(nullptr, VORNSC_COUNTER_PROCESSED), -1);
    EXPECT_EQ(vornsc_status_relay(nullptr), -1);
    EXPECT_STREQ(vornsc_status_server2(nullptr), "");
}

// One status file and the state it must give. With other_start_time the file holds this process's
// live pid but the start time 1, as if the pid had been taken over by another process.
struct StateRow {
    const char *name;
    bool file;
    bool other_start_time;
    mode_t mode;
    int state;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of StateRow. Failures
// then show the row's name and not its raw bytes.
void PrintTo(const StateRow &row, std::ostream *out) {
    *out << row.name;
}

class StateOfFile : public Status, public testing::WithParamInterface<StateRow> {};

// No file is no forwarder since boot, and a process that is gone runs nothing: stopped, as the
// run script's status verb says. Whatever cannot be told is unknown, for root and for an
// ordinary user alike, never stopped.
TEST_P(StateOfFile, IsWhatCanBeTold) {
    const StateRow &row = GetParam();
    if (row.file) {
        WriteStatus(Running(getpid(), row.other_start_time ? "1" : OwnStartTime()), row.mode);
    }
    const int as_nobody = StateAsNobody();
    // Root reads a file whatever its mode, so mode 0600 hides nothing from it. The state in such a
    // row is expected of the ordinary user only.
    if (row.mode == 0644) {
        EXPECT_EQ(Read().state, row.state);
    }
    EXPECT_EQ(as_nobody, row.state);
    // The run script's verb, from the same reader, tells the same.
    const int want = row.state == VORNSC_STATE_RUNNING   ? 0
                     : row.state == VORNSC_STATE_STOPPED ? 3
                                                         : 4;
    // Runs the verb through the shell, with AS as a command prefix that may be empty, and gives
    // its exit status. The expected 0, 3 and 4 are the usual init script answers for running, not
    // running and unknown.
    const auto verb = [](const std::string &as) {
        const int code =
            std::system((as + " " + VORN_HELPER + " forward status >/dev/null 2>&1").c_str());
        return WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    };
    if (row.mode == 0644) {
        EXPECT_EQ(verb(""), want);
    }
    // setpriv replaces itself with the helper, so the status seen is the helper's. Clearing the
    // groups takes away those inherited from root.
    EXPECT_EQ(verb("setpriv --reuid=65534 --regid=65534 --clear-groups"), want);
}

const StateRow kStateRows[] = {
    {"NoFile", false, false, 0644, VORNSC_STATE_STOPPED},
    {"PidOfAnotherProcess", true, true, 0644, VORNSC_STATE_STOPPED},
    {"FileUnreadable", true, false, 0600, VORNSC_STATE_UNKNOWN},
};

// The row's name becomes the end of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, StateOfFile, testing::ValuesIn(kStateRows),
                         [](const testing::TestParamInfo<StateRow> &info) {
                             return info.param.name;
                         });

struct CountersRow {
    const char *name;
    bool second;  // a second destination, in RFC 5424 through syslog()
    bool relay;   // a relay to an old logger that is gone
};

void PrintTo(const CountersRow &row, std::ostream *out) {
    *out << row.name;
}

class Counters : public Status, public testing::WithParamInterface<CountersRow> {};

// The counters come from the forwarder's own control socket, for root: each destination's own
// rows, and what the relay to the old logger dropped.
TEST_P(Counters, RootReadsEachDestinationsAndTheRelays) {
    const CountersRow &row = GetParam();
    TempDir dir;
    // The control socket given to syslog-ng below is created in this directory, so it must be
    // there first.
    fs::create_directories(kStateDir);
    constexpr int kSent = 30;
    // The relay's queue holds 5: with its logger gone the rest of what it takes is dropped.
    std::string conf = "@version: 3.38\nsource s { unix-dgram(\"" + dir.Path("in") +
                       "\"); };\n"
                       "destination d_vorn_forward { network(\"127.0.0.1\" port(5999) "
                       "transport(\"udp\")); };\n"
                       "log { source(s); destination(d_vorn_forward); };\n";
    // The queue directory is where the disk-buffer file of 1234 bytes is written below, and that
    // size is the disk count expected at the end.
    std::string status_text = "queue_dir=" + dir.path() + "\n";
    if (row.second) {
        // The second log path reads the same source, so each message counts once for each
        // destination: 30 sent make 30 processed in both.
        conf +=
            "destination d_vorn_forward2 { syslog(\"127.0.0.1\" port(5998) transport(\"udp\")); "
            "};\nlog { source(s); destination(d_vorn_forward2); };\n";
        status_text += "server2=127.0.0.1\nport2=5998\ntransport2=udp\ntls2=0\n";
    }
    if (row.relay) {
        // Nothing ever creates this socket, so the relay can deliver nothing. Of 30 messages its
        // queue of 5 cannot hold all, and some must be dropped.
        conf += "destination d_vorn_host { unix-dgram(\"" + dir.Path("gone") +
                "\" log-fifo-size(5)); };\nlog { source(s); destination(d_vorn_host); };\n";
    }
    WriteBytes(dir.Path("forward.conf"), conf);
    // Disk-buffer files of a known size.
    WriteBytes(dir.Path("syslog-ng-00000.rqf"), std::string(1234, 'q'));
    const std::string pid_file = dir.Path("pid");
    // In background mode the command returns once the daemon has started, so a status of 0 means
    // the configuration was taken and the pid file can be read next.
    ASSERT_EQ(std::system(("syslog-ng --process-mode=background -f " + dir.Path("forward.conf") +
                           " --control=/run/vorn-syslogclient/forward.ctl --pidfile=" + pid_file +
                           " --persist-file=" + dir.Path("persist"))
                              .c_str()),
              0);
    long long pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // The same walk to field 22 as in OwnStartTime, for the daemon's pid: the status counts as
    // running only if pid and start time belong together.
    std::ifstream stat_in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(stat_in, stat);
    std::string rest = stat.substr(stat.rfind(')') + 2);
    for (int field = 3; field < 22; ++field) {
        rest = rest.substr(rest.find(' ') + 1);
    }
    std::string running = Running(pid, rest.substr(0, rest.find(' ')));
    // The first destination as this forwarder has it.
    running.replace(running.find("port=6514\ntransport=tcp\ntls=1"), 29,
                    "port=5999\ntransport=udp\ntls=0");
    running.replace(running.find("server=192.0.2.10"), 17, "server=127.0.0.1");
    WriteStatus(running + status_text);

    const int in = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so the path keeps its ending null.
    std::strncpy(address.sun_path, dir.Path("in").c_str(), sizeof(address.sun_path) - 1);
    for (int i = 0; i < kSent; ++i) {
        // Priority 14 is facility 1 times 8 plus severity 6, that is user.info.
        const std::string message = "<14>Dec 24 12:00:00 counted: n=" + std::to_string(i);
        EXPECT_GE(sendto(in, message.data(), message.size(), 0,
                         reinterpret_cast<const sockaddr *>(&address), sizeof(address)),
                  0);
    }
    close(in);
    long long processed = -1;
    long long processed2 = -1;
    long long relay_dropped = -1;
    long long disk = -1;
    int relay = -2;
    // What counter2 leaves to counter, and numbers no counter has: unknown.
    std::vector<long long> never_counted;
    bool indexed_agree = false;
    // The daemon counts at its own pace, so the status is read anew up to 100 times, 50 ms apart,
    // about 5 seconds in all. The values of the last round are the ones checked after the loop.
    for (int i = 0; i < 100; ++i) {
        vornsc_status *status = nullptr;
        if (vornsc_status_read(&status) != VORNSC_OK) {
            break;
        }
        processed = vornsc_status_counter(status, VORNSC_COUNTER_PROCESSED);
        processed2 = vornsc_status_counter2(status, VORNSC_COUNTER_PROCESSED);
        relay_dropped = vornsc_status_counter(status, VORNSC_COUNTER_RELAY_DROPPED);
        disk = vornsc_status_counter(status, VORNSC_COUNTER_DISK_BYTES);
        relay = vornsc_status_relay(status);
        // The destination-indexed getters answer as the first's and the *2 ones.
        indexed_agree = true;
        // Runs from -1 to one past the relay's counter, so that numbers at both ends are compared
        // too. Destinations count from 1; the third does not exist and must answer -1 for each
        // number.
        for (int counter = -1; counter <= VORNSC_COUNTER_RELAY_DROPPED + 1; ++counter) {
            indexed_agree = indexed_agree &&
                            vornsc_status_destination_counter(status, 1, counter) ==
                                vornsc_status_counter(status, counter) &&
                            vornsc_status_destination_counter(status, 2, counter) ==
                                vornsc_status_counter2(status, counter) &&
                            vornsc_status_destination_counter(status, 3, counter) == -1;
        }
        // One side is made a std::string so that the texts are compared and not the pointers.
        indexed_agree = indexed_agree &&
                        std::string(vornsc_status_destination_server(status, 1)) ==
                            vornsc_status_server(status) &&
                        std::string(vornsc_status_destination_server(status, 2)) ==
                            vornsc_status_server2(status) &&
                        vornsc_status_destination_port(status, 2) == vornsc_status_port2(status) &&
                        vornsc_status_destination_port(status, 1) == vornsc_status_port(status) &&
                        std::string(vornsc_status_destination_transport(status, 2)) ==
                            vornsc_status_transport2(status) &&
                        vornsc_status_destination_tls(status, 2) == vornsc_status_tls2(status) &&
                        vornsc_status_destination_tls(status, 1) == vornsc_status_tls(status) &&
                        std::string(vornsc_status_destination_server(status, 0)).empty() &&
                        vornsc_status_destination_port(status, 3) == -1;
        never_counted = {vornsc_status_counter2(status, VORNSC_COUNTER_DISK_BYTES),
                         vornsc_status_counter2(status, VORNSC_COUNTER_RELAY_DROPPED),
                         vornsc_status_counter2(status, -1),
                         vornsc_status_counter(status, VORNSC_COUNTER_RESENT + 1)};
        vornsc_status_free(status);
        // Leaves early only when all that this row expects has arrived; a count that never comes
        // runs out the tries and fails the checks below.
        if (processed == kSent && (!row.second || processed2 == kSent) &&
            (!row.relay || relay_dropped > 0)) {
            break;
        }
        usleep(50 * 1000);
    }
    // Must come before the SIGTERM, as the state is running only while the daemon lives. It also
    // shows that an ordinary user gets no counters even when there are some to tell.
    const int as_nobody = StateAsNobody();
    kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_EQ(processed, kSent);
    // Without a second destination its count is unknown, not 0.
    EXPECT_EQ(processed2, row.second ? kSent : -1);
    EXPECT_EQ(relay, row.relay ? 1 : 0);
    if (row.relay) {
        // How many are dropped depends on timing, so only the bounds are checked.
        EXPECT_GT(relay_dropped, 0);
        EXPECT_LE(relay_dropped, kSent);
    } else {
        // With no relay the answer is a known 0, unlike the -1 of a missing second destination.
        EXPECT_EQ(relay_dropped, 0);
    }
    EXPECT_EQ(disk, 1234);
    EXPECT_EQ(never_counted, std::vector<long long>(4, -1));
    EXPECT_TRUE(indexed_agree);
    EXPECT_EQ(as_nobody, VORNSC_STATE_RUNNING);
}

const CountersRow kCountersRows[] = {
    {"OneDestinationNoRelay", false, false},
    {"TwoDestinations", true, false},
    {"RelayToAGoneLogger", false, true},
    {"TwoDestinationsAndARelay", true, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, Counters, testing::ValuesIn(kCountersRows),
                         [](const testing::TestParamInfo<CountersRow> &info) {
                             return info.param.name;
                         });

class Service : public testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_SANDBOX();
        fs::create_directories(kScriptsDir);
    }

    // A run script that prints LINES on stderr and exits STATUS.
    static void FakeRunScript(const std::string &lines, int status) {
        const std::string path = std::string(kScriptsDir) + "/runscript.sh";
        // LINES is used as a printf format inside single quotes: a backslash and n in it become a
        // line break, while a quote or a percent sign would spoil the script. The verb file keeps
        // only the last call's first argument.
        WriteBytes(path, "#!/bin/sh\nprintf '" + lines + "' >&2\necho \"$1\" > " + kScriptsDir +
                             "/verb\nexit " + std::to_string(status) + "\n");
        chmod(path.c_str(), 0755);
    }

    struct Reason {
        std::string key;
        std::string message;
        bool operator==(const Reason &other) const {
            return key == other.key && message == other.message;
        }
    };

    // Calls the service and adds its reasons to REASONS, copied before the problems are freed. It
    // does not empty the vector, so a caller that uses it twice must clear it between calls.
    static int Run(int action, std::vector<Reason> *reasons) {
        vornsc_problems *found = nullptr;
        const int answer = vornsc_service(action, &found);
        for (std::size_t i = 0; i < vornsc_problems_count(found); ++i) {
            EXPECT_EQ(vornsc_problem_code(found, i), VORNSC_CODE_SERVICE);
            reasons->push_back({vornsc_problem_key(found, i), vornsc_problem_message(found, i)});
        }
        vornsc_problems_free(found);
        return answer;
    }
};

TEST_F(Service, RefusalAnswersTheScriptsReasonsWithTheirKeys) {
    FakeRunScript("server_port: not a port: 0\\nforwarding failed to start\\n", 1);
    std::vector<Reason> reasons;
    EXPECT_EQ(Run(VORNSC_SERVICE_RESTART, &reasons), VORNSC_E_FAILED);
    // The key ends at the first colon, and the later one stays in the message: "server_port: not a
    // port: 0" gives "server_port" and "not a port: 0". A line without a key gives an empty one.
    EXPECT_EQ(reasons, (std::vector<Reason>{{"server_port", "not a port: 0"},
                                            {"", "forwarding failed to start"}}));
    EXPECT_EQ(ReadBytes(std::string(kScriptsDir) + "/verb"), "restart\n");
}

TEST_F(Service, SuccessAnswersOk) {
    FakeRunScript("", 0);
    std::vector<Reason> reasons;
    EXPECT_EQ(Run(VORNSC_SERVICE_STOP, &reasons), VORNSC_OK);
    EXPECT_TRUE(reasons.empty());
    EXPECT_EQ(ReadBytes(std::string(kScriptsDir) + "/verb"), "stop\n");
}

// A failure the script gives no reason for still gets one.
TEST_F(Service, SilentFailureAndMissingScriptGetAReason) {
    FakeRunScript("", 1);
    std::vector<Reason> reasons;
    EXPECT_EQ(Run(VORNSC_SERVICE_START, &reasons), VORNSC_E_FAILED);
    ASSERT_EQ(reasons.size(), 1U);
    EXPECT_NE(reasons[0].message.find("exit status 1"), std::string::npos) << reasons[0].message;
    // With the script gone there is no exit status to report, so the reason must say that it could
    // not be run.
    fs::remove(std::string(kScriptsDir) + "/runscript.sh");
    reasons.clear();
    EXPECT_EQ(Run(VORNSC_SERVICE_START, &reasons), VORNSC_E_FAILED);
    ASSERT_EQ(reasons.size(), 1U);
    EXPECT_NE(reasons[0].message.find("could not be run"), std::string::npos) << reasons[0].message;
    // 7 is no action, and the call must refuse it even when the caller asks for no reasons.
    EXPECT_EQ(vornsc_service(7, nullptr), VORNSC_E_ARGUMENT);
}

}  // namespace
