// The forwarder's status file and statistics rows as the helper and the host API both read them.
#include "rules/forwarder_status_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using vorn::ForwarderStatus;
using vorn::StatusFileRead;

// Every member has a value of its own, so one that is lost or swapped in writing or reading shows.
// The second destination has an IPv6 address and TLS, which the first has not.
ForwarderStatus Both() {
    ForwarderStatus status;
    status.state = ForwarderStatus::State::kRunning;
    status.pid = 4242;
    status.start_time = 987654;
    status.first = {"192.0.2.10", 514, "tcp", 0};
    status.second = {"2001:db8::7", 6514, "tcp", 1};
    status.changed = 1766700000;
    status.last_error = "connection refused";
    status.queue_dir = "/var/lib/vorn-syslogclient";
    return status;
}

// Compares member by member with EXPECT, so one run reports every difference.
void ExpectSame(const ForwarderStatus &got, const ForwarderStatus &want) {
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.pid, want.pid);
    EXPECT_EQ(got.start_time, want.start_time);
    // The first pair is spelled out because the list's element type is deduced from it; the second
    // is then converted to that type.
    for (const auto &[g, w] : {std::pair{got.first, want.first}, {got.second, want.second}}) {
        EXPECT_EQ(g.server, w.server);
        EXPECT_EQ(g.port, w.port);
        EXPECT_EQ(g.transport, w.transport);
        EXPECT_EQ(g.tls, w.tls);
    }
    EXPECT_EQ(got.changed, want.changed);
    EXPECT_EQ(got.last_error, want.last_error);
    EXPECT_EQ(got.queue_dir, want.queue_dir);
}

TEST(StatusFileText, ReadsBackWhatIsWritten) {
    ForwarderStatus read;
    // The same object is read into again below, so a second destination left over from this
    // reading would fail the last comparison.
    ASSERT_EQ(vorn::ParseStatusFile(vorn::StatusFileText(Both()), &read), StatusFileRead::kRead);
    ExpectSame(read, Both());

    ForwarderStatus one = Both();
    // An empty second destination is left out of the text altogether, and reading such a text
    // gives an empty one back.
    one.second = {};
    const std::string text = vorn::StatusFileText(one);
    EXPECT_EQ(text.find("server2="), std::string::npos) << text;
    ASSERT_EQ(vorn::ParseStatusFile(text, &read), StatusFileRead::kRead);
    ExpectSame(read, one);
}

// A value with a line break in it cannot add a line: the state stays what was written.
TEST(StatusFileText, NoValueAddsALine) {
    ForwarderStatus status = Both();
    // The LF and the CR each become a space on writing. Otherwise the reader would find a second
    // state and a pid of 1.
    status.last_error = "refused\nstate=stopped\rpid=1";
    ForwarderStatus read;
    ASSERT_EQ(vorn::ParseStatusFile(vorn::StatusFileText(status), &read), StatusFileRead::kRead);
    EXPECT_EQ(read.state, ForwarderStatus::State::kRunning);
    EXPECT_EQ(read.pid, 4242);
    EXPECT_EQ(read.last_error, "refused state=stopped pid=1");
}

// Gives both the answer and the members expected after it, because a file without a usable state
// still hands over the rest.
struct ParseCase {
    const char *name;
    const char *text;
    StatusFileRead answer;
    long long pid;
    long port;
    const char *transport;
    int tls;
};

void PrintTo(const ParseCase &row, std::ostream *out) {
    *out << row.name;
}

class StatusFileParse : public testing::TestWithParam<ParseCase> {};

// What a file cannot mean is unknown (-1, ""), never a value it did not say.
TEST_P(StatusFileParse, TakesOnlyWhatItKnows) {
    const ParseCase &row = GetParam();
    ForwarderStatus read;
    // The object starts fresh for each row, so -1 and "" also cover members the text does not
    // mention.
    EXPECT_EQ(vorn::ParseStatusFile(row.text, &read), row.answer);
    EXPECT_EQ(read.pid, row.pid);
    EXPECT_EQ(read.first.port, row.port);
    EXPECT_EQ(read.first.transport, row.transport);
    EXPECT_EQ(read.first.tls, row.tls);
}

// 65536 is one above the highest port, a sign makes a number unknown, and the 20-digit pid is
// beyond a long long, whose highest value has 19 digits. One bad line does not spoil the others,
// and the last line counts even without a line break.
const ParseCase kParseCases[] = {
    {"Running", "state=running\npid=7\nport=514\ntransport=udp\ntls=0\n", StatusFileRead::kRead, 7,
     514, "udp", 0},
    {"NoState", "pid=7\nport=514\n", StatusFileRead::kNoState, 7, 514, "", -1},
    {"StateNobodyWrites", "state=paused\npid=7\n", StatusFileRead::kNoState, 7, -1, "", -1},
    {"PortBeyondAnyPort", "state=running\nport=65536\n", StatusFileRead::kRead, -1, -1, "", -1},
    {"SignedPid", "state=running\npid=-5\n", StatusFileRead::kRead, -1, -1, "", -1},
    {"NumberTooLong", "state=running\npid=12345678901234567890\n", StatusFileRead::kRead, -1, -1,
     "", -1},
    {"OtherTransport", "state=running\ntransport=sctp\ntls=yes\n", StatusFileRead::kRead, -1, -1,
     "", -1},
    {"NoFinalLineBreak", "state=stopped\nport=6514", StatusFileRead::kRead, -1, 6514, "", -1},
    {"Empty", "", StatusFileRead::kNoState, -1, -1, "", -1},
};

INSTANTIATE_TEST_SUITE_P(Files, StatusFileParse, testing::ValuesIn(kParseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A missing file is an answer of its own; a directory, a symbolic link and an oversized file all
// count as unreadable.
TEST(StatusFileRead, TellsMissingFromUnreadable) {
    TempDir dir;
    ForwarderStatus read;
    EXPECT_EQ(vorn::ReadStatusFile(dir.Path("none"), &read), StatusFileRead::kMissing);
    EXPECT_EQ(vorn::ReadStatusFile(dir.path(), &read), StatusFileRead::kUnreadable);
    WriteBytes(dir.Path("status"), vorn::StatusFileText(Both()));
    ASSERT_EQ(symlink(dir.Path("status").c_str(), dir.Path("link").c_str()), 0);
    // The link points to a good status file, as the last reading here shows, so it is refused for
    // being a link.
    EXPECT_EQ(vorn::ReadStatusFile(dir.Path("link"), &read), StatusFileRead::kUnreadable);
    // Far beyond any status file: not read at all rather than read in part.
    WriteBytes(dir.Path("huge"), "state=running\n" + std::string(70000, 'x') + "\n");
    // The file starts with a valid state line, so reading just its beginning would have given
    // kRead.
    EXPECT_EQ(vorn::ReadStatusFile(dir.Path("huge"), &read), StatusFileRead::kUnreadable);
    ASSERT_EQ(vorn::ReadStatusFile(dir.Path("status"), &read), StatusFileRead::kRead);
    ExpectSame(read, Both());
}

// With TLS the name starts with "tls" although the transport is tcp. An IPv6 address gets
// brackets, to set its colons apart from the one before the port.
TEST(StatsInstance, IsSyslogNgsNameOfTheDestination) {
    EXPECT_EQ(vorn::StatsInstance(Both().first), "tcp,192.0.2.10:514");
    EXPECT_EQ(vorn::StatsInstance(Both().second), "tls,[2001:db8::7]:6514");
    EXPECT_EQ(vorn::StatsInstance({"logs.example", 514, "udp", 0}), "udp,logs.example:514");
}

// Rows as syslog-ng 3.38 answers them, with those of what does not run now beside them.
const char kStats[] =
    "SourceName;SourceId;SourceInstance;State;Type;Number\n"
    "dst.network;d_vorn_forward#0;tcp,192.0.2.10:514;a;processed;40\n"
    "dst.network;d_vorn_forward#0;tcp,192.0.2.10:514;a;dropped;2\n"
    "dst.network;d_vorn_forward#0;tcp,192.0.2.10:514;a;queued;5\n"
    "dst.network;d_vorn_forward#0;tcp,192.0.2.10:514;a;written;33\n"
    "dst.network;d_vorn_forward#0;tcp,192.0.2.10:514;a;msg_size_max;120\n"
    // A reload left the old port's rows, still active and under the same name.
    "dst.network;d_vorn_forward#0;tcp,192.0.2.10:601;a;processed;1000\n"
    "dst.network;d_vorn_forward#1;tcp,192.0.2.10:514;o;processed;3000\n"
    "destination;d_vorn_forward;;a;processed;5000\n"
    // RFC 5424 goes through syslog(), whose rows are named for it.
    "dst.syslog;d_vorn_forward2#0;tls,[2001:db8::7]:6514;a;processed;40\n"
    "dst.syslog;d_vorn_forward2#0;tls,[2001:db8::7]:6514;a;queued;9\n"
    "dst.unix-dgram;d_vorn_host#0;unix-dgram,localhost.afunix:/run/vorn-syslogclient/host-log;a;"
    "dropped;17\n"
    "dst.unix-dgram;d_vorn_host#0;unix-dgram,localhost.afunix:/run/vorn-syslogclient/host-log;a;"
    "processed;40\n"
    // The forwarder's own trouble notes to the old logger are not the host's messages.
    "dst.unix-dgram;d_vorn_host_trouble#0;unix-dgram,localhost.afunix:/run/vorn-syslogclient/"
    "host-log;a;dropped;900\n"
    "dst.network;d_vorn_forward#0;tcp,192.0.2.10:514;a;dropped;not a number\n"
    "dst.network;d_vorn_forward#0;tcp,192.0.2.10:514;a;dropped\n"
    ".\n";

// Rows count only if their instance is the one StatsInstance makes from the status, so the same
// rows with another status give other numbers.
TEST(CountersOf, CountsTheActiveDestinationsAndTheRelayOnly) {
    const vorn::ForwarderCounters counters = vorn::CountersOf(kStats, Both());
    // Just the row of 40 counts: the 1000 belong to another port, the 3000 to a row in state o,
    // and the 5000 to the row for the destination as a whole.
    EXPECT_EQ(counters.first.processed, 40);
    // The two malformed dropped rows, one with words for its number and one with none, add nothing
    // to the 2.
    EXPECT_EQ(counters.first.dropped, 2);
    EXPECT_EQ(counters.first.queued, 5);
    EXPECT_EQ(counters.second.processed, 40);
    // No dropped row exists for the second destination, and that reads as 0.
    EXPECT_EQ(counters.second.dropped, 0);
    EXPECT_EQ(counters.second.queued, 9);
    EXPECT_TRUE(counters.relay);
    // The 900 of the trouble destination stay out, although its name begins like the relay's.
    EXPECT_EQ(counters.relay_dropped, 17);
}

// The rows of the second destination are there, but the status does not name one, so its 40 are
// not counted. The relay flag tells no relay rows from a relay that dropped nothing.
TEST(CountersOf, NoSecondDestinationAndNoRelayCountNothing) {
    ForwarderStatus one = Both();
    one.second = {};
    const std::string stats =
        "dst.network;d_vorn_forward#0;tcp,192.0.2.10:514;a;processed;4\n"
        "dst.syslog;d_vorn_forward2#0;tls,[2001:db8::7]:6514;a;processed;40\n.\n";
    const vorn::ForwarderCounters counters = vorn::CountersOf(stats, one);
    EXPECT_EQ(counters.first.processed, 4);
    EXPECT_EQ(counters.second.processed, 0);
    EXPECT_FALSE(counters.relay);
    EXPECT_EQ(counters.relay_dropped, 0);
}

// The sum is 1000 + 234 = 1234. The persist file has another ending, and the link has a matching
// name but the 7000 bytes behind it are not added.
TEST(QueueDiskBytes, AddsTheDiskBuffersOwnFilesOnly) {
    TempDir dir;
    WriteBytes(dir.Path("syslog-ng-00000.rqf"), std::string(1000, 'q'));
    WriteBytes(dir.Path("syslog-ng-00001.rqf"), std::string(234, 'q'));
    WriteBytes(dir.Path("forward.persist"), std::string(5000, 'p'));
    WriteBytes(dir.Path("elsewhere"), std::string(7000, 'e'));
    ASSERT_EQ(symlink(dir.Path("elsewhere").c_str(), dir.Path("syslog-ng-00002.rqf").c_str()), 0);
    ForwarderStatus status;
    status.queue_dir = dir.path();
    // The status names the directory itself, so a missing queue file does no harm.
    EXPECT_EQ(vorn::QueueDiskBytes(status, dir.Path("no-queue-file")), 1234);
    // A status file of an older helper has no queue directory: the queue file names it.
    status.queue_dir.clear();
    // The line break after the path must not become part of the directory's name.
    WriteBytes(dir.Path("queue-file"), dir.path() + "\n");
    EXPECT_EQ(vorn::QueueDiskBytes(status, dir.Path("queue-file")), 1234);
    // With no directory known the answer is -1, which sets it apart from an empty queue of 0
    // bytes.
    EXPECT_EQ(vorn::QueueDiskBytes(status, dir.Path("no-queue-file")), -1);
    // A relative path would depend on the working directory of whoever reads it, and it is
    // answered as unknown.
    WriteBytes(dir.Path("queue-file"), "relative/dir\n");
    EXPECT_EQ(vorn::QueueDiskBytes(status, dir.Path("queue-file")), -1);
}

}  // namespace
