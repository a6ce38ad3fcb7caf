// The helper's state files go through the settings file's writer with their own options: each is
// the writer's own file at 0600 whatever stood there, the directory holds nothing but the file
// afterwards (no lock, no temp), and a symlink of the directory's owner is followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "atomic_write.h"
#include "support/temp_dir.h"

namespace {

vornhost::ReplaceOptions StateFile() {
    vornhost::ReplaceOptions options;
    options.own_mode = 0600;
    options.lock = false;
    return options;
}

std::set<std::string> Names(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(StateFileWrite, ReplacesWithTheWritersOwnPrivateFileAndLeavesNothingBeside) {
    TempDir dir;
    const std::string path = dir.Path("holder.pid");
    WriteBytes(path, "12 34\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(vornhost::WriteFileText(path.c_str(), "56 78\n", StateFile()), 0);
    EXPECT_EQ(ReadBytes(path), "56 78\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"holder.pid"});
}

TEST(StateFileWrite, NewFileIsPrivateWhateverTheUmask) {
    TempDir dir;
    const std::string path = dir.Path("daemon");
    const mode_t old_mask = umask(0);
    const int result = vornhost::WriteFileText(path.c_str(), "pid=1\n", StateFile());
    umask(old_mask);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadBytes(path), "pid=1\n");
}

TEST(StateFileWrite, FollowsTheOwnersSymlinkAndTheLinkStays) {
    TempDir dir;
    const std::string target = dir.Path("real.conf");
    const std::string link = dir.Path("syslog-ng.conf");
    WriteBytes(target, "old\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(vornhost::WriteFileText(link.c_str(), "new\n", StateFile()), 0);
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadBytes(target), "new\n");
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"real.conf", "syslog-ng.conf"}));
}

}  // namespace
