// The host file functions answer the cause of a failure, -errno, and leave it in errno, so that a
// caller can tell a full disk from a read-only one or a refused value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "host_calls.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "vornsyslogclient.h"

namespace {

// Puts each call in front of a path or value that must fail, then checks that the errno is both
// returned negated and left in errno. A case's make builds the obstacle in the test's own
// temporary directory and answers the path, and an empty path skips the test. The host suite sends
// that path through GetKey or SetKeys. The library suite reuses the write cases through
// VornSyslogSetting, where the answer is a plain -1 and only errno tells the cause. In both, errno
// must be cleared after make and before the call, because make runs system calls of its own.
enum class Call { kRead, kWrite };

struct CauseCase {
    const char *name;
    Call call;
    // Makes what the call meets and answers its path; "" when that cannot be made here.
    std::function<std::string(const TempDir &)> make;
    KeyValues values;
    int cause;
    friend void PrintTo(const CauseCase &c, std::ostream *os) { *os << c.name; }
};

const KeyValues kOneKey = {{"server_port", "514"}};

// A file system of its own at dir/name, in the test's private mount namespace.
std::string Mounted(const TempDir &dir, const char *options, unsigned long flags) {
    const std::string point = dir.Path("mount");
    if (mkdir(point.c_str(), 0700) != 0 ||
        mount("tmpfs", point.c_str(), "tmpfs", 0, options) != 0) {
        return "";
    }
    // The remount turns flags such as MS_RDONLY on for the mount just made, and repeats the
    // options so that the size limit is stated both times. With flags of 0 the first mount is
    // already what the case wants.
    if (flags != 0 && mount("tmpfs", point.c_str(), "tmpfs", MS_REMOUNT | flags, options) != 0) {
        return "";
    }
    // The file itself is not created, so on a read-only or full mount the write under test is the
    // first to meet the obstacle.
    return point + "/settings.conf";
}

class HostErrorCause : public testing::TestWithParam<CauseCase> {
  protected:
    // Runs before each test body, and so before any make tries to mount. LibrarySaveCause inherits
    // it.
    void SetUp() override { VORN_REQUIRE_SANDBOX(); }
    TempDir dir_;
};

TEST_P(HostErrorCause, AnswersMinusErrnoAndLeavesItInErrno) {
    const CauseCase &c = GetParam();
    const std::string path = c.make(dir_);
    if (path.empty()) {
        GTEST_SKIP() << "cannot make this case here: " << std::strerror(errno);
    }
    // An errno left by make, for example from a mkdir, could otherwise pass for the cause.
    errno = 0;
    const int answer =
        c.call == Call::kRead ? GetKey(path, "server_port").answer : SetKeys(path, c.values);
    // Copied at once, because the expectations below and their messages may run code that changes
    // errno.
    const int left = errno;
    EXPECT_EQ(answer, -c.cause) << std::strerror(-answer);
    EXPECT_EQ(left, c.cause) << std::strerror(left);
}

// A suite of its own, so that it can be instantiated with the write cases alone; the fixture's
// set-up and directory stay the same.
class LibrarySaveCause : public HostErrorCause {};

// The library's own answer stays -1; the cause is still there for its caller to print.
TEST_P(LibrarySaveCause, AnswersMinusOneWithTheCauseInErrno) {
    const CauseCase &c = GetParam();
    const std::string path = c.make(dir_);
    if (path.empty()) {
        GTEST_SKIP() << "cannot make this case here: " << std::strerror(errno);
    }
    VornSyslogSetting setting;
    // The value the case's table refuses, or a long one where the disk is the limit.
    setting.ServerSet(c.values.size() == 1 ? c.values[0].second : std::string(4000, 's'));
    setting.CertPathSet(c.values.size() == 1 ? "" : "/" + std::string(4000, 'c'));
    errno = 0;
    EXPECT_EQ(setting.SettingSave(path), -1);
    EXPECT_EQ(errno, c.cause) << std::strerror(errno);
}

// Eight values of 4000 bytes make 32000 bytes, far over the 4 KiB mount, so the write runs out of
// space however the rest of the file is laid out.
KeyValues LongValues() {
    KeyValues values;
    for (const char *key : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        values.push_back({key, std::string(4000, 'x')});
    }
    return values;
}

// A directory can be opened for reading on Linux and fails only at the read, with EISDIR. The
// values stay empty because a read case never uses them.
const auto kReadCases = testing::Values(CauseCase{"ReadADirectory",
                                                  Call::kRead,
                                                  [](const TempDir &d) {
                                                      mkdir(d.Path("dir").c_str(), 0700);
                                                      return d.Path("dir");
                                                  },
                                                  {},
                                                  EISDIR},
                                        CauseCase{"ReadAFifo",
                                                  Call::kRead,
                                                  [](const TempDir &d) {
                                                      mkfifo(d.Path("fifo").c_str(), 0600);
                                                      return d.Path("fifo");
                                                  },
                                                  {},
                                                  EINVAL});

// Both write suites run these, so each case has to fail with the same errno through SetKeys and
// through SettingSave. The refused value holds a quote: written as server_addr="a"b" it would seem
// to end after the a.
const auto kWriteCases = testing::Values(
    CauseCase{"WriteIntoAMissingDirectory", Call::kWrite,
              [](const TempDir &d) { return d.Path("none/settings.conf"); }, kOneKey, ENOENT},
    CauseCase{"WriteOverADirectory", Call::kWrite,
              [](const TempDir &d) {
                  mkdir(d.Path("dir").c_str(), 0700);
                  return d.Path("dir");
              },
              kOneKey, EISDIR},
    CauseCase{"WriteARefusedValue", Call::kWrite,
              [](const TempDir &d) { return d.Path("settings.conf"); },
              KeyValues{{"server_addr", "a\"b"}}, EINVAL},
    CauseCase{"WriteOntoAReadOnlyFileSystem", Call::kWrite,
              [](const TempDir &d) { return Mounted(d, "size=1m", MS_RDONLY); }, kOneKey, EROFS},
    CauseCase{"WriteOntoAFullFileSystem", Call::kWrite,
              [](const TempDir &d) { return Mounted(d, "size=4k", 0); }, LongValues(), ENOSPC});

const auto kName = [](const auto &info) { return std::string(info.param.name); };

// The prefix Writes can serve twice below because the full test name also holds the suite's name.
INSTANTIATE_TEST_SUITE_P(Reads, HostErrorCause, kReadCases, kName);
INSTANTIATE_TEST_SUITE_P(Writes, HostErrorCause, kWriteCases, kName);
INSTANTIATE_TEST_SUITE_P(Writes, LibrarySaveCause, kWriteCases, kName);

}  // namespace
