// The disk buffer's header as the helper reads it, and the resent count made of it: headers of
// other kinds are refused rather than read wrong, a rewound backlog is the file syslog-ng had
// before it took those records out, and the count never falls below what may be sent again.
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
TEST_F(RealFileTest, RewindGivesBackWhatWasTakenOut) {
    const std::string original = ReadAll(VORN_FIXTURES_DIR "/three-queued.rqf");
    ASSERT_GT(original.size(), 4096u);
    const std::string path = dir_ + "/syslog-ng-00000.rqf";
    WriteAll(path, original);
    DiskBufferHeader header;
    std::string why;
    ASSERT_EQ(vorn::helper::ReadDiskBufferHeader(path, &header, &why), HeaderRead::kRead) << why;
    EXPECT_EQ(header.length, 3);
    EXPECT_EQ(header.backlog_len, 0);
    EXPECT_EQ(header.read_head, 4096);
    // Taken out for sending as syslog-ng takes one: past its length (4 bytes, big-endian).
    const auto record =
        static_cast<std::int64_t>(4 + ((static_cast<unsigned char>(original[4096]) << 24) |
                                       (static_cast<unsigned char>(original[4097]) << 16) |
                                       (static_cast<unsigned char>(original[4098]) << 8) |
                                       static_cast<unsigned char>(original[4099])));
    DiskBufferHeader taken = header;
    taken.read_head += record;
    taken.length -= 1;
    taken.backlog_len = 1;
    ASSERT_TRUE(vorn::helper::WriteDiskBufferHeader(path, taken));
    ASSERT_EQ(vorn::helper::ReadDiskBufferHeader(path, &header, &why), HeaderRead::kRead) << why;
    EXPECT_EQ(header.backlog_len, 1);
    ASSERT_TRUE(vorn::helper::WriteDiskBufferHeader(path, vorn::helper::Rewound(header)));
    EXPECT_TRUE(ReadAll(path) == original);
}

struct BoundCase {
    const char *name;
    std::vector<DiskBufferHeader> headers;
    int without_buffer;
    bool journal;
    bool unclean;
    long long want;
};

void PrintTo(const BoundCase &c, std::ostream *out) {
    *out << c.name;
}

// length, backlog_len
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
    end.destinations_without_buffer = c.without_buffer;
    end.journal = c.journal;
    end.unclean = c.unclean;
    EXPECT_EQ(vorn::helper::ResentBound(end, 100), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ResentBoundTest,
    testing::Values(
        BoundCase{"log socket, killed: the backlog", {Held(50, 2)}, 0, false, true, 2},
        BoundCase{"journal, stopped: the backlog", {Held(50, 2)}, 0, true, false, 2},
        BoundCase{"journal, killed: and what the buffer holds", {Held(5, 2)}, 0, true, true, 2 + 7},
        BoundCase{"journal, killed: at most the window", {Held(500, 2)}, 0, true, true, 2 + 100},
        BoundCase{"journal, killed, two buffers: to each",
                  {Held(5, 1), Held(3, 0)},
                  0,
                  true,
                  true,
                  1 + 2 * 9},
        BoundCase{"journal, killed, a destination over udp: the window to each",
                  {Held(5, 1)},
                  1,
                  true,
                  true,
                  1 + 2 * 100},
        BoundCase{"journal, killed, empty", {Held(0, 0)}, 0, true, true, 0}));

using CountResentTest = TempDir;

TEST_F(CountResentTest, CountsOnceAndSaysUnknownRatherThanLess) {
    const std::string path = dir_ + "/syslog-ng-00000.rqf";
    std::string bytes = Header(5000, 6000, 2, 4096, 3);
    bytes.resize(8192);
    WriteAll(path, bytes);
    vorn::helper::RunFile run;
    run.queue_dir = dir_;
    run.log_socket = vorn::helper::kJournalSource;
    run.first = {"192.0.2.1", 514, "tcp", 0};
    EXPECT_EQ(vorn::helper::ReadResent(dir_), 0);
    // Killed: the backlog of 3, and the journal entries the buffer may hold twice (3 + 2).
    vorn::helper::CountResent(run, true, true);
    EXPECT_EQ(vorn::helper::ReadResent(dir_), 3 + 5);
    DiskBufferHeader header;
    std::string why;
    ASSERT_EQ(vorn::helper::ReadDiskBufferHeader(path, &header, &why), HeaderRead::kRead) << why;
    EXPECT_EQ(header.backlog_len, 0);
    EXPECT_EQ(header.read_head, 4096);
    EXPECT_EQ(header.length, 5);
    // A start after a stop, the backlog sent again already: nothing more.
    vorn::helper::CountResent(run, false, true);
    EXPECT_EQ(vorn::helper::ReadResent(dir_), 8);
    // After the host went down with it running the files may be older than its last word.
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
    vorn::helper::CountResent(run, true, true);
    EXPECT_EQ(vorn::helper::ReadResent(dir_), -1);
    // Left as it was: only syslog-ng knows that kind.
    EXPECT_TRUE(ReadAll(dir_ + "/syslog-ng-00000.rqf") == bytes);
}

}  // namespace
