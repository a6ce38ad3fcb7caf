/*
 * Drives TestMsgSend and the helpers behind its text, FormatLogTime and InterfaceAddrGet, and
 * checks what comes out at both ends. The sending tests first enter a network namespace of their
 * own, which also clears the fakes, then bind the local socket or leave it unbound, and only then
 * send. What was sent is read back from the fake record writer, and what was logged from the
 * seams. Both are shared by the whole process, so a test that skipped the reset would see the
 * records of the one before it. The time tests need no network, but they change TZ and put it
 * back.
 */
#include "service/test_message.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_record_writer.h"
#include "libc_seams.h"
#include "service_fakes.h"
#include "support/sandbox.h"

namespace vorn::test {
namespace {

// Ends with the open parenthesis, so a test adds the address and the closing one to get the whole
// message.
const char kMessageStart[] = "Test message from Vornway Syslog Client from (";

// "YYYY-MM-DDTHH:MM:SS" and nothing more.
bool IsLogTime(const std::string &text) {
    // A 'd' stands for a digit and every other character for itself. Only the shape is held to, so
    // a month of 99 would pass.
    const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // Equal lengths keep text[i] in range below, and also turn away a zone or a fraction:
    // "2026-12-22T17:00:00Z" has 20 characters, not 19.
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    return true;
}

// --- The time stamp. ---

class FormatLogTimeTest : public testing::Test {
  protected:
    // TZ belongs to the whole process, so the value found here must outlive whatever the test
    // sets.
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        // Unset and empty are kept apart, because an empty TZ means UTC while an unset one means
        // the system's own zone.
        had_tz_ = tz != nullptr;
        old_tz_ = had_tz_ ? tz : "";
    }
    void TearDown() override {
        if (had_tz_) {
            ::setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Makes the C library take up the restored TZ now, not at some later conversion in another
        // test.
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(FormatLogTimeTest, WritesLocalTimeWithoutZoneOrFraction) {
    // Two hours east of UTC, written in POSIX form so no zone database is needed.
    ::setenv("TZ", "VRN-2", 1);
    char buffer[1024];
    // With no zero byte in the buffer beforehand, the text can end only where FormatLogTime ended
    // it.
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    EXPECT_EQ(FormatLogTime(1797951600, buffer, sizeof(buffer)), 0);  // 2026-12-22T15:00:00Z
    EXPECT_STREQ(buffer, "2026-12-22T17:00:00");
    EXPECT_EQ(std::string(buffer).size(), 19u);
}

// Both calls run in one process, so a zone remembered from the first would give midnight again in
// the second.
TEST_F(FormatLogTimeTest, FollowsAChangedTimeZone) {
    char buffer[32];
    ::setenv("TZ", "UTC0", 1);
    FormatLogTime(0, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "1970-01-01T00:00:00");
    ::setenv("TZ", "VRN+5", 1);
    FormatLogTime(0, buffer, sizeof(buffer));
    // In POSIX form a plus sign means west of UTC, so second 0 is five hours before midnight, on
    // the day before.
    EXPECT_STREQ(buffer, "1969-12-31T19:00:00");
}

// The text needs 19 characters and a terminator, 20 bytes in all. With 10 the answer is still 0,
// so a caller learns of the failure only from the empty text.
TEST_F(FormatLogTimeTest, BufferTooSmallGivesEmptyText) {
    char buffer[10];
    std::fill(std::begin(buffer), std::end(buffer), 'z');
    EXPECT_EQ(FormatLogTime(0, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
}

// --- The address of eth0, in a network namespace of the test's own. ---

enum class Eth0 { kMissing, kWithoutAddress, kWithAddress };

// There is no SetUp: each test says which eth0 it wants through ENTER_NETWORK, before it binds a
// socket or sets a writer's answer.
class TestMessageFixture : public testing::Test {
  protected:
    // eth0 is made in a network namespace of this process alone, so the host's is never seen.
    void EnterNetwork(Eth0 eth0) {
        VORN_REQUIRE_SANDBOX();
        // Each call moves the process into a new namespace, so an eth0 made by an earlier test is
        // not in the way. The ip commands below are children and inherit it.
        if (unshare(CLONE_NEWNET) != 0) {
            // A skip or a failed ASSERT returns from this method only, and the test body would run
            // on. ENTER_NETWORK exists to stop it there.
            GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
        }
        if (eth0 != Eth0::kMissing &&
            std::system("{ ip link add eth0 type dummy || "
                        "ip link add eth0 type veth peer name vornpeer0; } >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "cannot make an eth0 (no dummy or veth links here)";
        }
        if (eth0 == Eth0::kWithAddress) {
            ASSERT_EQ(std::system("ip addr add 192.0.2.7/24 dev eth0"), 0);
        }
        ClearFixedPaths();
        ResetSeams();
        ResetRecordWriter();
    }
};

// Ends the test where the network could not be made, as skipped or failed.
#define ENTER_NETWORK(eth0)                     \
    do {                                        \
        EnterNetwork(eth0);                     \
        if (IsSkipped() || HasFatalFailure()) { \
            return;                             \
        }                                       \
    } while (0)

struct AddressCase {
    const char *name;
    Eth0 eth0;
    std::string address;
    // Lets a failure show the case's name in place of the struct's raw bytes.
    friend void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.name; }
};

class InterfaceAddress : public TestMessageFixture,
                         public testing::WithParamInterface<AddressCase> {};

TEST_P(InterfaceAddress, MessageCarriesTheAddressOfEth0) {
    ENTER_NETWORK(GetParam().eth0);
    // Must be bound before the send: with nothing listening, TestMsgSend fails at the connect and
    // the writer gets no record.
    BoundSocket listener(kLocalSocket, true);
    ASSERT_TRUE(listener.ok());
    EXPECT_EQ(InterfaceAddrGet(), GetParam().address);
    EXPECT_EQ(TestMsgSend(), 0);
    ASSERT_EQ(RecordWriter().records.size(), 1u);
    EXPECT_EQ(RecordWriter().records[0].message,
              std::string(kMessageStart) + GetParam().address + ")");
}

// An eth0 without an address and no eth0 at all give the same placeholder, and the message is sent
// all the same.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, InterfaceAddress,
    testing::Values(AddressCase{"WithAddress", Eth0::kWithAddress, "192.0.2.7"},
                    AddressCase{"WithoutAddress", Eth0::kWithoutAddress, kUnknownInterfaceAddr},
                    AddressCase{"Missing", Eth0::kMissing, kUnknownInterfaceAddr}),
    [](const auto &info) { return std::string(info.param.name); });

// --- The record and its delivery. ---

TEST_F(TestMessageFixture, RecordHasAllSixMembers) {
    ENTER_NETWORK(Eth0::kWithAddress);
    BoundSocket listener(kLocalSocket, true);
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(TestMsgSend(), 0);
    ASSERT_EQ(RecordWriter().records.size(), 1u);
    const WrittenRecord &record = RecordWriter().records[0];
    // In syslog's numbering facility 1 is user and severity 6 is informational, which together
    // make priority 1 * 8 + 6 = 14.
    EXPECT_EQ(record.facility, 1);
    EXPECT_EQ(record.severity, 6);
    ASSERT_TRUE(record.timestamp.has_value());
    // The time comes from the clock, so only its shape can be compared. The check above must be an
    // ASSERT, as an empty optional may not be dereferenced.
    EXPECT_TRUE(IsLogTime(*record.timestamp)) << *record.timestamp;
    EXPECT_EQ(record.host, std::nullopt);
    EXPECT_EQ(record.tag, "System");
    EXPECT_EQ(record.message, "Test message from Vornway Syslog Client from (192.0.2.7)");
    EXPECT_EQ(record.peer, kLocalSocket);
    EXPECT_TRUE(Seams().logged.empty());
}

struct NoDaemonCase {
    const char *name;
    bool stale_socket;
    std::string error;
    friend void PrintTo(const NoDaemonCase &c, std::ostream *os) { *os << c.name; }
};

class TestMsgSendWithoutDaemon : public TestMessageFixture,
                                 public testing::WithParamInterface<NoDaemonCase> {};

TEST_P(TestMsgSendWithoutDaemon, LogsTheConnectErrorAndSkipsTheWriter) {
    ENTER_NETWORK(Eth0::kMissing);
    // A socket bound but not listening is what a daemon that went away leaves behind.
    std::unique_ptr<BoundSocket> stale;
    // Held by a pointer declared outside the block, so that the socket is still bound when
    // TestMsgSend runs.
    if (GetParam().stale_socket) {
        stale = std::make_unique<BoundSocket>(kLocalSocket, false);
        ASSERT_TRUE(stale->ok());
    }
    EXPECT_EQ(TestMsgSend(), -1);
    EXPECT_TRUE(RecordWriter().records.empty());
    // The whole log is compared, so a second line would fail too. The line break at the end is
    // part of the text.
    EXPECT_EQ(Seams().logged,
              (std::vector<LogLine>{
                  {LOG_ERR, "Error connecting to target server: " + GetParam().error + "\n"}}));
}

// With no file at the path connect gives ENOENT; with a socket file nobody listens on it gives
// ECONNREFUSED.
INSTANTIATE_TEST_SUITE_P(Sockets, TestMsgSendWithoutDaemon,
                         testing::Values(NoDaemonCase{"NoSocketFile", false, std::strerror(ENOENT)},
                                         NoDaemonCase{"StaleSocketFile", true,
                                                      std::strerror(ECONNREFUSED)}),
                         [](const auto &info) { return std::string(info.param.name); });

struct WriterCase {
    const char *name;
    int writer_answer;
    int result;
    std::vector<LogLine> logged;
    friend void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }
};

class TestMsgSendWriterAnswer : public TestMessageFixture,
                                public testing::WithParamInterface<WriterCase> {};

// The writer's answer is not passed on: 42 comes back as 0, and -1 comes back as -1 with one line
// in the log.
TEST_P(TestMsgSendWriterAnswer, OnlyANegativeAnswerIsAFailure) {
    ENTER_NETWORK(Eth0::kMissing);
    BoundSocket listener(kLocalSocket, true);
    ASSERT_TRUE(listener.ok());
    // Set after ENTER_NETWORK, which resets the writer.
    RecordWriter().answer = GetParam().writer_answer;
    EXPECT_EQ(TestMsgSend(), GetParam().result);
    EXPECT_EQ(RecordWriter().records.size(), 1u);
    EXPECT_EQ(Seams().logged, GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TestMsgSendWriterAnswer,
    testing::Values(WriterCase{"Zero", 0, 0, {}}, WriterCase{"Positive", 42, 0, {}},
                    WriterCase{"MinusOne", -1, -1, {{LOG_ERR, "Fail to write socket"}}}),
    [](const auto &info) { return std::string(info.param.name); });

enum class Delivery { kNoListener, kWriterFails, kWriterSucceeds };

class TestMsgSendDescriptors : public TestMessageFixture,
                               public testing::WithParamInterface<Delivery> {};

TEST_P(TestMsgSendDescriptors, FiveCallsLeaveNoDescriptorOpen) {
    ENTER_NETWORK(Eth0::kWithAddress);
    std::unique_ptr<BoundSocket> listener;
    if (GetParam() != Delivery::kNoListener) {
        listener = std::make_unique<BoundSocket>(kLocalSocket, true);
        ASSERT_TRUE(listener->ok());
    }
    RecordWriter().answer = GetParam() == Delivery::kWriterFails ? -1 : 0;
    // Counted once the listener is open, so its descriptor is in both counts.
    const int before = OpenDescriptorCount();
    // A count that could not be taken would equal itself afterwards and prove nothing.
    ASSERT_GT(before, 0);
    // The results are ignored here. One descriptor lost in each call would show as before + 5.
    for (int call = 0; call < 5; ++call) {
        TestMsgSend();
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
    // Shows that the intended path was taken: without a listener the writer is not reached, while
    // a failing writer is still called every time.
    EXPECT_EQ(RecordWriter().records.size(), GetParam() == Delivery::kNoListener ? 0u : 5u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, TestMsgSendDescriptors,
                         testing::Values(Delivery::kNoListener, Delivery::kWriterFails,
                                         Delivery::kWriterSucceeds),
                         [](const auto &info) {
                             // There is no default, so a compiler can warn about a new outcome.
                             // The last case leaves the switch for the return after it, so every
                             // path returns a name.
                             switch (info.param) {
                                 case Delivery::kNoListener:
                                     return std::string("NoListener");
                                 case Delivery::kWriterFails:
                                     return std::string("WriterFails");
                                 case Delivery::kWriterSucceeds:
                                     break;
                             }
                             return std::string("WriterSucceeds");
                         });

}  // namespace
}  // namespace vorn::test
