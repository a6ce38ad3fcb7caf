// The disk buffer's header as the helper reads it, and the resent count made of it: headers of
// other kinds are refused rather than read wrong, and the count never falls below what may be
// sent again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include "forwarder/disk_buffer_header.h"
#include "forwarder/forwarder_config.h"
#include "forwarder/resent_count.h"

namespace {

using vorn::helper::DiskBufferHeader;
using vorn::helper::HeaderRead;

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void Put(std::string *bytes, std::size_t at, std::int64_t value) {
    std::memcpy(&(*bytes)[at], &value, sizeof value);
}

// A header of FILE_SIZE bytes' file as syslog-ng 3.38 writes one on this host.
std::string Header(std::int64_t read_head, std::int64_t write_head, std::int64_t length,
                   std::int64_t backlog_head, std::int64_t backlog_len) {
    std::string bytes(4096, '\0');
    bytes.replace(0, 4, "SLRQ");
    bytes[4] = 2;
    Put(&bytes, 8, read_head);
    Put(&bytes, 16, write_head);
    Put(&bytes, 24, length);
    Put(&bytes, 80, backlog_head);
    Put(&bytes, 88, backlog_len);
    return bytes;
}

struct HeaderCase {
    const char *name;
    std::string bytes;
    std::int64_t file_size;
    HeaderRead want;
    std::int64_t backlog_len;  // when read
};

void PrintTo(const HeaderCase &c, std::ostream *out) {
    *out << c.name;
}

HeaderCase Changed(const char *name, std::size_t at, char to, HeaderRead want) {
    std::string bytes = Header(5000, 6000, 2, 4096, 3);
    bytes[at] = to;
    return {name, bytes, 8192, want, 0};
}

class DiskBufferHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(DiskBufferHeaderTest, ReadsOnlyWhatItKnows) {
    const HeaderCase &c = GetParam();
    DiskBufferHeader header;
    std::string why;
    ASSERT_EQ(vorn::helper::ParseDiskBufferHeader(c.bytes, c.file_size, &header, &why), c.want)
        << why;
    if (c.want == HeaderRead::kRead) {
        EXPECT_EQ(header.backlog_len, c.backlog_len);
    } else {
        EXPECT_FALSE(why.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, DiskBufferHeaderTest,
    testing::Values(
        HeaderCase{"backlog", Header(5000, 6000, 2, 4096, 3), 8192, HeaderRead::kRead, 3},
        // Wrapped: the writer is past the end and began again before the reader.
        HeaderCase{"wrapped", Header(7000, 5000, 4, 6500, 1), 8192, HeaderRead::kRead, 1},
        // The non-reliable buffer keeps its backlog in memory, not in the file.
        Changed("non-reliable", 2, 'Q', HeaderRead::kUnknown),
        Changed("version 1", 4, 1, HeaderRead::kUnknown),
        Changed("version 3", 4, 3, HeaderRead::kUnknown),
        Changed("other byte order", 5, 1, HeaderRead::kUnknown),
        HeaderCase{"read head in the header", Header(100, 6000, 2, 4096, 3), 8192,
                   HeaderRead::kUnknown, 0},
        HeaderCase{"write head past the file", Header(5000, 9000, 2, 4096, 3), 8192,
                   HeaderRead::kUnknown, 0},
        HeaderCase{"records where none are", Header(5000, 5000, 2, 4096, 3), 8192,
                   HeaderRead::kUnknown, 0},
        HeaderCase{"backlog of no records", Header(5000, 6000, 2, 5000, 3), 8192,
                   HeaderRead::kUnknown, 0},
        HeaderCase{"negative backlog", Header(5000, 6000, 2, 4096, -1), 8192, HeaderRead::kUnknown,
                   0},
        HeaderCase{"short", std::string("SLRQ\x02", 5), 5, HeaderRead::kUnreadable, 0}));

class TempDir : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/resent-test-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        // Reasons go nowhere.
        setenv("VORN_SYSLOGCLIENT_SCRIPT_LOG_SOCKET", (dir_ + "/no-log").c_str(), 1);
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    std::string dir_;
};

using RealFileTest = TempDir;

// A file syslog-ng 3.38 made: three records queued for a server that was not there.
TEST_F(RealFileTest, ReadsWhatSyslogNgWrote) {
    const std::string path = dir_ + "/syslog-ng-00000.rqf";
    WriteAll(path, ReadAll(VORN_FIXTURES_DIR "/three-queued.rqf"));
    DiskBufferHeader header;
    std::string why;
    ASSERT_EQ(vorn::helper::ReadDiskBufferHeader(path, &header, &why), HeaderRead::kRead) << why;
    EXPECT_EQ(header.length, 3);
    EXPECT_EQ(header.backlog_len, 0);
    EXPECT_EQ(header.read_head, 4096);
    EXPECT_EQ(header.backlog_head, 4096);
    EXPECT_GT(header.write_head, 4096);
}

struct BoundCase {
    const char *name;
    std::vector<DiskBufferHeader> headers;
    int buffered;
    int without_buffer;
    bool journal;
    bool unclean;
    long long want;
};

void PrintTo(const BoundCase &c, std::ostream *out) {
    *out << c.name;
}

DiskBufferHeader Held(std::int64_t length, std::int64_t backlog_len) {
    DiskBufferHeader header;
    header.length = length;
    header.backlog_len = backlog_len;
    return header;
}

class ResentBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(ResentBoundTest, Bound) {
    const BoundCase &c = GetParam();
    vorn::helper::ResentEnd end;
    end.headers = c.headers;
    end.buffered_destinations = c.buffered;
    end.destinations_without_buffer = c.without_buffer;
    end.journal = c.journal;
    end.unclean = c.unclean;
    EXPECT_EQ(vorn::helper::ResentBound(end, 100), c.want);
}

// Each row: headers (queued, backlog), destinations with and without a buffer, journal, killed.
INSTANTIATE_TEST_SUITE_P(
    Ends, ResentBoundTest,
    testing::Values(
        BoundCase{"log socket, killed: the backlog", {Held(50, 2)}, 1, 0, false, true, 2},
        BoundCase{
            "log socket over udp: a buffer nobody sends", {Held(50, 2)}, 0, 1, false, true, 0},
        // A stop leaves entries past the cursor as a kill does, when the buffer kept them.
        BoundCase{
            "journal, stopped: and what the buffer holds", {Held(5, 2)}, 1, 0, true, false, 2 + 7},
        // And the entry the kill may have come amid the writing of.
        BoundCase{"journal, killed: and what the buffer holds",
                  {Held(5, 2)},
                  1,
                  0,
                  true,
                  true,
                  2 + 7 + 1},
        BoundCase{"journal, killed: at most the window", {Held(500, 2)}, 1, 0, true, true, 2 + 100},
        BoundCase{"journal, two buffers: to each",
                  {Held(5, 1), Held(3, 0)},
                  2,
                  0,
                  true,
                  false,
                  1 + 2 * 9},
        BoundCase{"journal, udp alone, stopped", {}, 0, 1, true, false, 0},
        BoundCase{"journal, udp alone, killed: the window", {}, 0, 1, true, true, 100},
        BoundCase{"journal, two over udp: the window to each", {}, 0, 2, true, false, 2 * 100},
        BoundCase{"journal, udp beside a buffer: the window to each",
                  {Held(5, 1)},
                  1,
                  1,
                  true,
                  false,
                  1 + 2 * 100},
        BoundCase{"journal, stopped, empty", {Held(0, 0)}, 1, 0, true, false, 0},
        BoundCase{"journal, killed, empty", {Held(0, 0)}, 1, 0, true, true, 1}));

using CountResentTest = TempDir;

TEST_F(CountResentTest, AddsEachStartAndSaysUnknownRatherThanLess) {
    const std::string path = dir_ + "/syslog-ng-00000.rqf";
    std::string bytes = Header(5000, 6000, 2, 4096, 3);
    bytes.resize(8192);
    WriteAll(path, bytes);
    vorn::helper::RunFile run;
    run.queue_dir = dir_;
    run.log_socket = vorn::helper::kJournalSource;
    run.first = {"192.0.2.1", 514, "tcp", 0};
    EXPECT_EQ(vorn::helper::ReadResent(dir_), 0);
    // Killed: the backlog of 3, and the journal entries the buffer may hold twice (3 + 2, and
    // one amid its writing).
    vorn::helper::CountResent(run, true, true);
    EXPECT_EQ(vorn::helper::ReadResent(dir_), 3 + 5 + 1);
    // Read, never written: syslog-ng's own file.
    EXPECT_TRUE(ReadAll(path) == bytes);
    // Sent and empty by the next start: nothing more.
    std::string empty = Header(4096, 4096, 0, 4096, 0);
    empty.resize(8192);
    WriteAll(path, empty);
    vorn::helper::CountResent(run, false, true);
    EXPECT_EQ(vorn::helper::ReadResent(dir_), 9);
    // After the kernel restarted with it running the files may be older than its last word.
    vorn::helper::CountResent(run, true, false);
    EXPECT_EQ(vorn::helper::ReadResent(dir_), -1);
    vorn::helper::CountResent(run, false, true);
    EXPECT_EQ(vorn::helper::ReadResent(dir_), -1);
}

TEST_F(CountResentTest, AHeaderOfAnotherKindMakesItUnknown) {
    std::string bytes = Header(5000, 6000, 2, 4096, 3);
    bytes[4] = 3;
    bytes.resize(8192);
    WriteAll(dir_ + "/syslog-ng-00000.rqf", bytes);
    vorn::helper::RunFile run;
    run.queue_dir = dir_;
    run.log_socket = "/dev/log";
    run.first = {"192.0.2.1", 514, "tcp", 0};
    vorn::helper::CountResent(run, true, true);
    EXPECT_EQ(vorn::helper::ReadResent(dir_), -1);
    EXPECT_TRUE(ReadAll(dir_ + "/syslog-ng-00000.rqf") == bytes);
}

}  // namespace
