// The read cache answers exactly as a fresh read would, and notices every way the file can change
// after it was kept. Most cases use a clock that makes every file look settled, so a file written
// by the test is kept at once; the real margin is checked through libvornhost itself.
#include "read_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_calls.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

timespec Later() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += 3600;
    return now;
}

timespec Epoch() {
    return timespec{};
}

timespec g_now{};
timespec Fixed() {
    return g_now;
}

constexpr long long kMargin = 3'000'000'000LL;

struct Answer {
    int read;
    bool found;
    std::string value;
    bool operator==(const Answer &o) const {
        return read == o.read && found == o.found && value == o.value;
    }
};
std::ostream &operator<<(std::ostream &out, const Answer &a) {
    return out << "{" << a.read << ", " << a.found << ", \"" << a.value << "\"}";
}

Answer Find(vornhost::ReadCache &cache, const std::string &path, const std::string &key) {
    Answer answer{0, false, ""};
    std::string_view value;
    std::shared_ptr<const void> keep;
    answer.read = cache.Find(path.c_str(), key, &value, &answer.found, &keep);
    if (answer.read <= 0) {
        answer.found = false;
    } else if (answer.found) {
        answer.value = std::string(value);
    }
    return answer;
}

struct stat StatOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

void SetMtime(const std::string &path, const timespec &mtime) {
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Overwrites the file's first bytes and puts its mtime back, repeating until its ctime moved:
// on a kernel with coarse timestamps two changes within one tick share a ctime.
void RewriteInPlace(const std::string &path, const std::string &bytes) {
    const struct stat before = StatOf(path);
    for (int attempt = 0; attempt < 2000; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        close(fd);
        SetMtime(path, before.st_mtim);
        const struct stat after = StatOf(path);
        ASSERT_EQ(after.st_size, before.st_size);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "ctime never moved";
}

// Writes a file beside path with bytes and path's mtime, then renames it over name.
void ReplaceByRename(const std::string &path, const std::string &name, const std::string &bytes) {
    const std::string temp = path + ".new";
    WriteBytes(temp, bytes);
    SetMtime(temp, StatOf(path).st_mtim);
    ASSERT_EQ(rename(temp.c_str(), name.c_str()), 0);
}

const std::string kOld = "a=\"1111\"\nb=\"2\"\n";
const std::string kNew = "a=\"2222\"\nb=\"3\"\n";

struct ChangeCase {
    const char *name;
    std::function<void(const std::string &dir, const std::string &path)> change;
    Answer a;
};
void PrintTo(const ChangeCase &c, std::ostream *out) {
    *out << c.name;
}

class SeenAfterAKeptRead : public ::testing::TestWithParam<ChangeCase> {
  protected:
    TempDir dir;
    // Read through a link, so that retargeting it is one of the changes.
    const std::string target = dir.Path("first.conf");
    const std::string path = dir.Path("settings.conf");
};

TEST_P(SeenAfterAKeptRead, AnswersFromTheChangedFile) {
    WriteBytes(target, kOld);
    ASSERT_EQ(symlink("first.conf", path.c_str()), 0);
    vornhost::ReadCache cache(Later, kMargin);
    ASSERT_EQ(Find(cache, path, "a"), (Answer{1, true, "1111"}));
    ASSERT_TRUE(cache.Holds(path.c_str()));
    GetParam().change(dir.path(), path);
    EXPECT_EQ(Find(cache, path, "a"), GetParam().a);
    EXPECT_FALSE(GetParam().a.read <= 0 && cache.Holds(path.c_str())) << "a failure was kept";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SeenAfterAKeptRead,
    ::testing::Values(ChangeCase{"RewrittenInPlaceSameSizeAndMtime",
                                 [](const std::string &, const std::string &p) {
                                     RewriteInPlace(p, kNew);
                                 },
                                 {1, true, "2222"}},
                      ChangeCase{"ReplacedByRenameSameSizeAndMtime",
                                 [](const std::string &d, const std::string &) {
                                     ReplaceByRename(d + "/first.conf", d + "/first.conf", kNew);
                                 },
                                 {1, true, "2222"}},
                      ChangeCase{"LinkRetargetedSameSizeAndMtime",
                                 [](const std::string &d, const std::string &p) {
                                     WriteBytes(d + "/second.conf", kNew);
                                     SetMtime(d + "/second.conf", StatOf(p).st_mtim);
                                     ASSERT_EQ(symlink("second.conf", (d + "/link").c_str()), 0);
                                     ASSERT_EQ(rename((d + "/link").c_str(), p.c_str()), 0);
                                 },
                                 {1, true, "2222"}},
                      ChangeCase{"TruncatedMtimeRestored",
                                 [](const std::string &, const std::string &p) {
                                     const timespec mtime = StatOf(p).st_mtim;
                                     ASSERT_EQ(truncate(p.c_str(), 0), 0);
                                     SetMtime(p, mtime);
                                 },
                                 {1, false, ""}},
                      ChangeCase{"TargetRemoved",
                                 [](const std::string &d, const std::string &) {
                                     ASSERT_EQ(unlink((d + "/first.conf").c_str()), 0);
                                 },
                                 {0, false, ""}},
                      ChangeCase{"ReplacedByADirectory",
                                 [](const std::string &d, const std::string &) {
                                     ASSERT_EQ(unlink((d + "/first.conf").c_str()), 0);
                                     ASSERT_EQ(mkdir((d + "/first.conf").c_str(), 0700), 0);
                                 },
                                 {-1, false, ""}}),
    [](const ::testing::TestParamInfo<ChangeCase> &info) { return info.param.name; });

// A kept file answers every key, even odd ones, as a fresh read does.
TEST(ReadCache, KeptAnswersAreTheFreshAnswers) {
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
    const std::vector<std::string> pieces = {"a",  "b", "ab", "=", "\"", "\"\"", "\n", "\r\n",
                                             "\r", "x", "",   " ", "#",  "\0"s,  "a=", "=\""};
    const std::vector<std::string> keys = {"a", "b", "ab", "", "a=", "x\r", "=", "#a", " a"};
    std::mt19937 random(20261222);
    vornhost::ReadCache kept(Later, kMargin);
    vornhost::ReadCache fresh(Epoch, kMargin);
    for (int file = 0; file < 400; ++file) {
        std::string bytes;
        const size_t count = random() % 40;
        for (size_t i = 0; i < count; ++i) {
            bytes += pieces[random() % pieces.size()];
        }
        WriteBytes(path, bytes);
        for (const std::string &key : keys) {
            const Answer want = Find(fresh, path, key);
            ASSERT_FALSE(fresh.Holds(path.c_str()));
            ASSERT_EQ(Find(kept, path, key), want) << "key \"" << key << "\" in:\n" << bytes;
            ASSERT_TRUE(kept.Holds(path.c_str()));
        }
    }
}

// Kept only when both times are older than the margin before the read began.
TEST(ReadCache, KeepsOnlyAFileOlderThanTheMargin) {
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
    WriteBytes(path, kOld);
    vornhost::ReadCache cache(Fixed, kMargin);
    const struct stat st = StatOf(path);

    g_now = st.st_ctim;
    g_now.tv_sec += 3;
    EXPECT_EQ(Find(cache, path, "a"), (Answer{1, true, "1111"}));
    EXPECT_FALSE(cache.Holds(path.c_str())) << "changed exactly one margin ago";

    g_now.tv_nsec += 1;
    EXPECT_EQ(Find(cache, path, "a"), (Answer{1, true, "1111"}));
    EXPECT_TRUE(cache.Holds(path.c_str())) << "changed just over one margin ago";

    // An mtime set into the future leaves the ctime old; the file is still not settled.
    timespec future = st.st_ctim;
    future.tv_sec += 3600;
    SetMtime(path, future);
    g_now = StatOf(path).st_ctim;
    g_now.tv_sec += 60;
    EXPECT_EQ(Find(cache, path, "a"), (Answer{1, true, "1111"}));
    EXPECT_FALSE(cache.Holds(path.c_str()));
}

TEST(ReadCache, KeepsNoFileOverOneMebibyte) {
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
    WriteBytes(path, "x=\"" + std::string(1 << 20, 'x') + "\"\na=\"1\"\n");
    vornhost::ReadCache cache(Later, kMargin);
    EXPECT_EQ(Find(cache, path, "a"), (Answer{1, true, "1"}));
    EXPECT_FALSE(cache.Holds(path.c_str()));
}

TEST(ReadCache, AnotherFileOrADropForgetsTheKeptOne) {
    TempDir dir;
    const std::string first = dir.Path("first.conf");
    const std::string second = dir.Path("second.conf");
    WriteBytes(first, kOld);
    WriteBytes(second, kNew);
    vornhost::ReadCache cache(Later, kMargin);
    EXPECT_EQ(Find(cache, first, "a").value, "1111");
    EXPECT_EQ(Find(cache, second, "a").value, "2222");
    EXPECT_TRUE(cache.Holds(second.c_str()));
    cache.Drop();
    EXPECT_FALSE(cache.Holds(second.c_str()));
    EXPECT_EQ(Find(cache, second, "a").value, "2222");
    EXPECT_FALSE(cache.Holds(first.c_str()));
    EXPECT_FALSE(cache.Holds(second.c_str())) << "asking for another file drops the kept one";
}

// Root reads whatever the mode says, so the reader gives up root's rights (in a child process,
// since they apply to the whole process) and takes them back only to change the modes.
TEST(ReadCache, LostReadPermissionIsSeen) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch users";
    }
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
    WriteBytes(path, kOld);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const uid_t nobody = 65534;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vornhost::ReadCache cache(Later, kMargin);
        auto as_nobody = [&](const char *why, const Answer &want) {
            if (seteuid(nobody) != 0) {
                _exit(10);
            }
            Answer got = Find(cache, path, "a");
            if (!(got == want) || (want.read > 0) != cache.Holds(path.c_str())) {
                fprintf(stderr, "%s: got %d %s\n", why, got.read, got.value.c_str());
                _exit(11);
            }
            if (seteuid(0) != 0) {
                _exit(12);
            }
        };
        as_nobody("readable", {1, true, "1111"});
        if (chmod(path.c_str(), 0) != 0) {
            _exit(13);
        }
        as_nobody("file mode 000", {-1, false, ""});
        if (chmod(path.c_str(), 0644) != 0) {
            _exit(14);
        }
        as_nobody("readable again", {1, true, "1111"});
        if (chmod(dir.path().c_str(), 0700) != 0) {
            _exit(15);
        }
        as_nobody("directory closed", {-1, false, ""});
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Readers on several threads while the file is replaced again and again: every answer is one
// whole value that the file held.
TEST(ReadCache, ThreadsGetWholeValuesWhileTheFileIsReplaced) {
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
    const std::string values[2] = {std::string(64, 'p'), std::string(64, 'q')};
    WriteBytes(path, "a=\"" + values[0] + "\"\n");
    vornhost::ReadCache cache(Later, kMargin);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 20000 && !done; ++i) {
                Answer got = Find(cache, path, "a");
                if (got.read != 1 || !got.found ||
                    (got.value != values[0] && got.value != values[1])) {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        ReplaceByRename(path, path, "a=\"" + values[i % 2] + "\"\n");
    }
    done = true;
    for (std::thread &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Find(cache, path, "a").value, values[1]);
}

// Through libvornhost with its real margin: a file changed twice within the same moment, size
// and mtime the same each time, is read afresh each time.
TEST(KeyValueReadCache, RecentChangesAreAlwaysReadAfresh) {
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
    WriteBytes(path, kOld);
    const timespec mtime = StatOf(path).st_mtim;
    EXPECT_EQ(GetKey(path, "a").value, "1111");
    for (const char *bytes : {"a=\"2222\"", "a=\"3333\"", "a=\"1111\""}) {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes, 8, 0), 8);
        close(fd);
        SetMtime(path, mtime);
        EXPECT_EQ(GetKey(path, "a").value, std::string(bytes).substr(3, 4));
    }
}

// A settled file, which libvornhost keeps, still shows a change that leaves no trace but the ctime,
// and a write through the same library at once.
TEST(KeyValueReadCache, SettledFileIsKeptAndStillSeesEveryChange) {
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
    ASSERT_EQ(SetKeys(path, {{"a", "1111"}, {"b", "2"}}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_EQ(GetKey(path, "a").value, "1111");
    EXPECT_EQ(GetKey(path, "b").value, "2");
    RewriteInPlace(path, "a=\"2222\"");
    EXPECT_EQ(GetKey(path, "a").value, "2222");
    ASSERT_EQ(SetKeys(path, {{"a", "3333"}}), 0);
    EXPECT_EQ(GetKey(path, "a").value, "3333");
    EXPECT_EQ(GetKey(path, "b").value, "2");
}

}  // namespace
