/*
 * Sends records with VORNSyslogSocketWrite over unix stream sockets and compares what arrives at
 * the other end, byte for byte. Connect gives the sending end, while a Listener collects on its
 * own thread until EOF, so a test must close its descriptor before it asks for the received text.
 * Bad arguments and a vanished peer are tried on socket pairs, which need no listener. The last
 * test starts a real syslog-ng, waits for its socket and reads the messages back from the file it
 * writes, and is skipped where the program is not installed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vornhost.h"

namespace {

namespace fs = std::filesystem;

sockaddr_un Address(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminator. The path has to fit, which a short temp directory ensures.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// Returns a descriptor that the caller must close, or -1 if either the socket or the connection
// fails.
int Connect(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address(path);
    if (fd >= 0 &&
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A unix stream listener that takes one connection and keeps all it receives until EOF.
class Listener {
  public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns; the backlog holds it until accept runs. A failure leaves fd_ at
    // -1 and starts no thread, which ok() reports.
    explicit Listener(const std::string &path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = Address(path);
        if (fd_ >= 0 &&
            (bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
             listen(fd_, 4) != 0)) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) {
            reader_ = std::thread([this] { Read(); });
        }
    }
    ~Listener() {
        if (reader_.joinable()) {
            // Wakes a reader still blocked in accept when a test ends before its client connected;
            // without it the join would hang. The descriptor is closed only after the join, so the
            // thread never uses a number that has been given away.
            shutdown(fd_, SHUT_RDWR);
            reader_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    // Everything the one client sent, once it has closed its end.
    std::string Received() {
        // Waits for the client's EOF, and the join also makes received_ readable without a lock. A
        // later call finds nothing to join and returns the same text.
        if (reader_.joinable()) {
            reader_.join();
        }
        return received_;
    }

  private:
    void Read() {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) {
            return;
        }
        char buffer[4096];
        // Stops at EOF, where read gives 0, and on an error, where it gives -1. A stream has no
        // record borders, so the pieces are simply joined.
        for (ssize_t n; (n = read(client, buffer, sizeof(buffer))) > 0;) {
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        close(client);
    }

    std::string path_;
    int fd_ = -1;
    // Started in the constructor's body, not in an initializer, because Read uses received_, which
    // is constructed after this member.
    std::thread reader_;
    std::string received_;
};

// Pointers may be null here: a null host is ordinary, while a null in one of the other three makes
// the record invalid.
struct Texts {
    const char *timestamp;
    const char *host;
    const char *tag;
    const char *message;
};

struct WriteCase {
    const char *name;
    int facility;
    int severity;
    Texts texts;
    // Only the sign counts: 0 for success, -1 for any negative answer.
    int answer;
    std::string bytes;
    // Keeps failure messages to the case's name instead of a dump of the struct.
    friend void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }
};

class RecordWriterBytes : public testing::TestWithParam<WriteCase> {};

TEST_P(RecordWriterBytes, ArriveAsOneLine) {
    const WriteCase &c = GetParam();
    TempDir dir;
    Listener listener(dir.Path("in.sock"));
    ASSERT_TRUE(listener.ok());
    const int fd = Connect(dir.Path("in.sock"));
    ASSERT_GE(fd, 0);
    SyslogSocketRecord record{c.facility,   c.severity,  c.texts.timestamp,
                              c.texts.host, c.texts.tag, c.texts.message};
    const int answer = VORNSyslogSocketWrite(fd, &record);
    // Gives the reader its EOF; Received would otherwise wait forever.
    close(fd);
    EXPECT_EQ(answer < 0 ? -1 : 0, c.answer);
    // For a refused record the expected text is empty, so the arguments must be checked before the
    // first byte is sent.
    EXPECT_EQ(listener.Received(), c.bytes);
}

const Texts kNormal{"2026-12-22T17:00:00", nullptr, "System", "hello"};

// The number in front is facility * 8 + severity: 1 and 6 give 14, and the largest pair, 23 and 7,
// gives 191. Each CR or LF turns into one blank, so "a\r\nb" arrives with two. An empty timestamp
// disappears together with its blank, whereas a null one is refused.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordWriterBytes,
    testing::Values(
        WriteCase{"Normal", 1, 6, kNormal, 0, "<14>2026-12-22T17:00:00 System: hello\n"},
        WriteCase{"HostIsLeftOut",
                  1,
                  6,
                  {"2026-12-22T17:00:00", "gw1", "System", "hello"},
                  0,
                  "<14>2026-12-22T17:00:00 System: hello\n"},
        WriteCase{"EmptyHost",
                  1,
                  6,
                  {"2026-12-22T17:00:00", "", "System", "hello"},
                  0,
                  "<14>2026-12-22T17:00:00 System: hello\n"},
        WriteCase{"LineBreaksInMessageBecomeBlanks",
                  1,
                  6,
                  {"2026-12-22T17:00:00", nullptr, "System", "a\r\nb\nc\r"},
                  0,
                  "<14>2026-12-22T17:00:00 System: a  b c \n"},
        WriteCase{"LineBreaksInTagAndTimeBecomeBlanks",
                  1,
                  6,
                  {"2026-12-22\nT17", nullptr, "Sys\rtem", "m"},
                  0,
                  "<14>2026-12-22 T17 Sys tem: m\n"},
        WriteCase{"EmptyTimestampIsLeftOut",
                  1,
                  6,
                  {"", nullptr, "System", "hello"},
                  0,
                  "<14>System: hello\n"},
        WriteCase{"EmptyMessage",
                  1,
                  6,
                  {"2026-12-22T17:00:00", nullptr, "System", ""},
                  0,
                  "<14>2026-12-22T17:00:00 System: \n"},
        WriteCase{"LowestPriority", 0, 0, kNormal, 0, "<0>2026-12-22T17:00:00 System: hello\n"},
        WriteCase{"HighestPriority", 23, 7, kNormal, 0, "<191>2026-12-22T17:00:00 System: hello\n"},
        WriteCase{"FacilityTooLarge", 24, 6, kNormal, -1, ""},
        WriteCase{"FacilityNegative", -1, 6, kNormal, -1, ""},
        WriteCase{"SeverityTooLarge", 1, 8, kNormal, -1, ""},
        WriteCase{"SeverityNegative", 1, -1, kNormal, -1, ""},
        WriteCase{"NoTimestamp", 1, 6, {nullptr, nullptr, "System", "hello"}, -1, ""},
        WriteCase{"NoTag", 1, 6, {"2026-12-22T17:00:00", nullptr, nullptr, "hello"}, -1, ""},
        WriteCase{"NoMessage", 1, 6, {"2026-12-22T17:00:00", nullptr, "System", nullptr}, -1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Each call has one bad argument beside a good one, so neither refusal can hide the other.
TEST(RecordWriter, RefusesNullRecordAndBadDescriptor) {
    SyslogSocketRecord record{1, 6, "t", nullptr, "System", "m"};
    EXPECT_LT(VORNSyslogSocketWrite(-1, &record), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_LT(VORNSyslogSocketWrite(pair[0], nullptr), 0);
    close(pair[0]);
    close(pair[1]);
}

// More than a socket buffer holds, so the text goes out in several partial sends.
TEST(RecordWriter, LongMessageArrivesWhole) {
    TempDir dir;
    Listener listener(dir.Path("in.sock"));
    ASSERT_TRUE(listener.ok());
    const int fd = Connect(dir.Path("in.sock"));
    ASSERT_GE(fd, 0);
    // 1048576 bytes. The listener drains the socket while the write is still going on; with nobody
    // reading, a blocking write of this size would not finish.
    const std::string message(1 << 20, 'm');
    SyslogSocketRecord record{1, 6, "2026-12-22T17:00:00", nullptr, "System", message.c_str()};
    EXPECT_EQ(VORNSyslogSocketWrite(fd, &record), 0);
    close(fd);
    EXPECT_EQ(listener.Received(), "<14>2026-12-22T17:00:00 System: " + message + "\n");
}

// A peer that went away must give a failure, not end the host process with SIGPIPE.
TEST(RecordWriter, ClosedPeerFailsWithoutSignal) {
    struct sigaction deflt {};
    struct sigaction saved {};
    // A test runner may have SIGPIPE ignored, which children inherit and which would hide the
    // signal. The default action makes it fatal, and the saved one is put back at the end.
    deflt.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &deflt, &saved);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    SyslogSocketRecord record{1, 6, "t", nullptr, "System", "m"};
    EXPECT_LT(VORNSyslogSocketWrite(pair[0], &record), 0);
    close(pair[0]);
    sigaction(SIGPIPE, &saved, nullptr);
}

// --- What syslog-ng itself makes of the records. ---

std::optional<std::string> FindProgram(const std::string &name) {
    const char *path = std::getenv("PATH");
    // The system directories are added because daemons often live there while a user's PATH leaves
    // them out.
    std::istringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        // An empty part of PATH is skipped; it would otherwise yield a candidate in the root
        // directory.
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A syslog-ng of the test's own in the foreground, ended by the destructor.
class Receiver {
  public:
    // Every path the program is given lies in dir, so it stays apart from a syslog-ng that the
    // machine itself runs. The template writes facility, level, program and text, which shows how
    // each record was parsed.
    Receiver(const std::string &program, const std::string &dir) {
        const std::string conf = dir + "/receiver.conf";
        std::ofstream(conf)
            << "@version: 3.38\n"
               "source s { unix-stream(\""
            << dir
            << "/in.sock\"); };\n"
               "destination d { file(\""
            << dir
            << "/out.log\" template(\"${FACILITY}.${LEVEL} ${PROGRAM} ${MSG}\\n\")); "
               "};\n"
               "log { source(s); destination(d); };\n";
        const std::vector<std::string> args = {program,
                                               "--foreground",
                                               "--no-caps",
                                               "-f",
                                               conf,
                                               "--control=" + dir + "/ctl",
                                               "--pidfile=" + dir + "/pid",
                                               "--persist-file=" + dir + "/persist"};
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (const std::string &arg : args) {
                argv.push_back(const_cast<char *>(arg.c_str()));
            }
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            freopen("/dev/null", "w", stdout);
            execv(argv[0], argv.data());
            // Reached only if execv failed. Without it the child would return into the test and
            // run a second copy of it.
            _exit(127);
        }
    }
    ~Receiver() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Reaps the process, so it has stopped using the directory before that is removed; the
            // receiver is declared after the TempDir and thus destroyed first.
            waitpid(pid_, nullptr, 0);
        }
    }
    // Tells only that fork worked. A program that fails to start shows itself by a socket that
    // never appears.
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

// Polls for about five seconds, 500 rounds of 10 ms, and looks once more after the last sleep.
bool WaitFor(const std::function<bool()> &done) {
    for (int round = 0; round < 500; ++round) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A file that does not exist yet gives no lines, so this can be polled before the first message is
// written.
std::vector<std::string> FileLines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(RecordWriterWithSyslogNg, EachRecordIsOneMessageOfTheRightProgram) {
    const auto program = FindProgram("syslog-ng");
    if (!program) {
        GTEST_SKIP() << "syslog-ng is not installed";
    }
    TempDir dir;
    Receiver receiver(*program, dir.path());
    ASSERT_TRUE(receiver.started());
    const std::string socket_path = dir.Path("in.sock");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(socket_path); })) << "syslog-ng did not start";

    const int fd = Connect(socket_path);
    ASSERT_GE(fd, 0);
    SyslogSocketRecord plain{1, 6, "2026-12-22T17:00:00", nullptr, "System", "hello there"};
    SyslogSocketRecord with_host{1, 6, "2026-12-22T17:00:00", "gw1", "System", "second"};
    // Severity 3 comes back as err and 6 as info. A line feed sent as it is would end the record
    // after "one", and a fourth message would appear.
    SyslogSocketRecord with_break{1, 3, "2026-12-22T17:00:00", nullptr, "System", "one\ntwo"};
    EXPECT_EQ(VORNSyslogSocketWrite(fd, &plain), 0);
    EXPECT_EQ(VORNSyslogSocketWrite(fd, &with_host), 0);
    EXPECT_EQ(VORNSyslogSocketWrite(fd, &with_break), 0);
    close(fd);

    const std::string out = dir.Path("out.log");
    // Waiting for at least three lines lets a surplus one through to the comparison below, which
    // then fails and prints them all.
    EXPECT_TRUE(WaitFor([&] { return FileLines(out).size() >= 3; }));
    EXPECT_EQ(FileLines(out),
              (std::vector<std::string>{"user.info System hello there", "user.info System second",
                                        "user.err System one two"}));
}

}  // namespace
