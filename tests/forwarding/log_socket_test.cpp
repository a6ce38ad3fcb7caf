// The log socket's leftovers on their way to the host logger, against a datagram and a stream
// logger and none.
#include "forwarder/log_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Zeroing the struct and copying at most one byte less than sun_path holds keeps the path
// terminated; a longer path would be cut short.
sockaddr_un AddressOf(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

// Binding creates the socket file, so nothing may exist at the path yet. Only a stream socket
// listens, and a failed step gives -1.
int Bound(int type, const std::string &path) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 4) != 0)) {
        return -1;
    }
    return fd;
}

// All that FD has now, without waiting.
std::string Drain(int fd) {
    std::string got;
    char buffer[4096];
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop instead of
    // blocking. A datagram read returns one message, so each gets its own '|', while a stream read
    // joins whatever bytes are waiting.
    for (ssize_t size; (size = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(size)).append("|");
    }
    return got;
}

enum class Logger { kDatagram, kStream, kNone };

struct LeftoverCase {
    const char *name;
    Logger logger;
    int passed;
    const char *got;  // what the logger read, each read ending in '|'
};

// GoogleTest finds this by argument type and shows the case name on a failure instead of the
// struct's raw bytes.
void PrintTo(const LeftoverCase &c, std::ostream *out) {
    *out << c.name;
}

class PassOnLeftoversTest : public testing::TestWithParam<LeftoverCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/log-socket-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // rmdir removes only an empty directory, so the socket files go first. Without a logger there
    // is no /host, and that failed unlink is ignored.
    void TearDown() override {
        for (const char *name : {"/log", "/host"}) {
            unlink((dir_ + name).c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_P(PassOnLeftoversTest, EachMessageReachesTheLoggerAsItCame) {
    const LeftoverCase &c = GetParam();
    const std::string host = dir_ + "/host";
    const int log = Bound(SOCK_DGRAM, dir_ + "/log");
    ASSERT_GE(log, 0);
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un to = AddressOf(dir_ + "/log");
    // Only the middle message ends in a newline, to show that a stream gets one added where it is
    // missing and not doubled where it is present.
    for (const std::string message : {"<14>one", "<14>two\n", "<14>three"}) {
        ASSERT_EQ(sendto(sender, message.data(), message.size(), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(message.size()));
    }
    int listener = -1;
    if (c.logger != Logger::kNone) {
        listener = Bound(c.logger == Logger::kStream ? SOCK_STREAM : SOCK_DGRAM, host);
        ASSERT_GE(listener, 0);
    }

    EXPECT_EQ(vorn::helper::PassOnLeftovers(log, host, 1000), c.passed);

    std::string got;
    if (c.logger == Logger::kStream) {
        // The connection made during the hand-over waits in the listen backlog, so one thread can
        // accept it afterwards.
        const int accepted = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        got = Drain(accepted);
        close(accepted);
    } else if (c.logger == Logger::kDatagram) {
        got = Drain(listener);
    }
    EXPECT_EQ(got, c.got);
    // A sender after the hand-over is told, not queued where nothing reads any more.
    const std::string late = "<14>late";
    // The log socket is still open here, so EPIPE means its receiving side was shut down; a closed
    // one would give ECONNREFUSED.
    EXPECT_EQ(sendto(sender, late.data(), late.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to),
              -1);
    EXPECT_EQ(errno, EPIPE);
    // Nothing is left behind in the socket either way: it is about to close.
    EXPECT_EQ(Drain(log), c.logger == Logger::kNone ? "<14>one|<14>two\n|<14>three|" : "");
    close(sender);
    close(log);
    if (listener >= 0) {
        close(listener);
    }
}

// On the stream the messages of 7, 8 and 9 bytes arrive as 8 + 8 + 10 = 26 in one read, hence a
// single '|'.
const LeftoverCase kLeftoverCases[] = {
    {"DatagramLogger", Logger::kDatagram, 3, "<14>one|<14>two\n|<14>three|"},
    {"StreamLogger", Logger::kStream, 3, "<14>one\n<14>two\n<14>three\n|"},
    {"NoLogger", Logger::kNone, 0, ""},
};

// The case name becomes the test name's suffix, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Leftovers, PassOnLeftoversTest, testing::ValuesIn(kLeftoverCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
