// What another user, or a mistake, can leave at the settings path or beside it: a load and a
// save never wait on it, never take more than a settings file's memory, never write through a
// planted link, and leave owner, group and mode as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "file_text.h"
#include "settings/settings_snapshot.h"
#include "support/temp_dir.h"
#include "vornsyslogclient.h"

namespace {

// Plants an obstacle at the settings path or its lock, runs a load and then a save in a child
// process, and inspects the files afterwards. Each table row holds a plant function, the two
// expected answers and a check function; plant and check run in the parent, before and after the
// child. The child reports through its exit status, so a hang, a failed change of user and a wrong
// answer can be told apart. These settings are what each save writes, whatever the load before it
// found, and SavedText spells the same settings as file text.
const SettingsSnapshot kSettings{1, "logs.example", 514, 0, 0, "/etc/ca.pem", {"kern"}, {"err"}};
// Differs from 0 and -1, the answers the table expects. A skipped call yields this same value, so
// it compares equal and counts as passed.
constexpr int kNotRun = 99;

// Has to match byte for byte what a save of kSettings writes: the at_the_limit case saves over
// this text and expects the file unchanged.
std::string SavedText() {
    return "server_enable=\"yes\"\nserver_addr=\"logs.example\"\nserver_port=\"514\"\n"
           "server_trans=\"tcp\"\nserver_ssl=\"0\"\nserver_ca_path=\"/etc/ca.pem\"\n"
           "server_facfilter=\"kern\"\nserver_sevfilter=\"err\"\n";
}

// text, after a comment line that pads it to exactly size bytes.
std::string PaddedTo(size_t size, const std::string &text) {
    // The 2 stands for the '#' and the line feed. For size 10 and a text of 3 bytes, 5 fill bytes
    // remain: 1 + 5 + 1 + 3 = 10. The text must be at least 2 bytes shorter than size, or the
    // unsigned subtraction wraps.
    const size_t comment = size - text.size() - 2;
    return "#" + std::string(comment, 'p') + "\n" + text;
}

struct Stat {
    bool exists = false;
    struct stat st {};
};
// Does not follow a symlink, so a link at the path is reported as a link and not as its target.
// When nothing is there, st stays zeroed and the file type tests on it come out false.
Stat Lstat(const std::string &path) {
    Stat result;
    result.exists = lstat(path.c_str(), &result.st) == 0;
    return result;
}

// The functions are plain pointers, so the lambdas in the table cannot capture and get all they
// need from dir and path. The last three members have defaults, so most rows stop at check.
struct Hostile {
    const char *name;
    // Makes what the case is about; path is where the settings file belongs.
    void (*plant)(const TempDir &dir, const std::string &path);
    int load;  // SettingLoad's answer, kNotRun to skip it
    int save;  // SettingSave's answer for kSettings, kNotRun to skip it
    // What must hold afterwards.
    void (*check)(const TempDir &dir, const std::string &path);
    // Set in the child only; files that plant makes are created under the umask of the test
    // process.
    mode_t umask_value = 022;
    // For rows that give files to other ids or switch user, which an ordinary user may not do.
    bool needs_root = false;
    uid_t run_as = 0;  // an ordinary user's id (also taken as group) to load and save as
};
void PrintTo(const Hostile &c, std::ostream *out) {
    *out << c.name;
}

// Also used for a lock path and for a link's target, so it takes whatever path the caller wants
// examined.
void IsAFifo(const TempDir &, const std::string &path) {
    EXPECT_TRUE(S_ISFIFO(Lstat(path).st.st_mode));
}
// Reads the file back into a fresh object in the parent, so the comparison rests on what reached
// the disk and not on what the child held in memory.
void FileIsSaved(const TempDir &, const std::string &path) {
    VornSyslogSetting loaded;
    ASSERT_EQ(loaded.SettingLoad(path), 0);
    EXPECT_EQ(SettingsSnapshot::Of(loaded), kSettings);
}
void FileIsUntouched(const TempDir &, const std::string &path) {
    EXPECT_EQ(ReadBytes(path), SavedText());
}
// Opening a dangling symlink with O_CREAT creates its target, so a victim file here would mean
// that the lock was opened through the link.
void NoVictim(const TempDir &dir, const std::string &path) {
    EXPECT_FALSE(Exists(dir.Path("victim"))) << "created through the lock's symlink";
    FileIsUntouched(dir, path);
}
void VictimUntouched(const TempDir &dir, const std::string &path) {
    EXPECT_EQ(ReadBytes(dir.Path("victim")), "someone else's\n");
    FileIsUntouched(dir, path);
}
// The size alone would not show that the hole was filled, so the allocated blocks are counted too.
// st_blocks is in units of 512 bytes, and fewer than 2048 of them means under 1 MiB on disk for a
// file of 1 GiB.
void StillSparse(const TempDir &dir, const std::string &path) {
    const Stat s = Lstat(path);
    EXPECT_EQ(s.st.st_size, off_t{1} << 30);
    EXPECT_LT(s.st.st_blocks * 512, 1 << 20) << "the save filled the file";
    EXPECT_FALSE(Exists(path + ".tmp"));
    (void)dir;
}
void OwnerGroupMode(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
    const Stat s = Lstat(path);
    EXPECT_EQ(s.st.st_uid, uid);
    EXPECT_EQ(s.st.st_gid, gid);
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file's 0100644 becomes 0644.
    EXPECT_EQ(s.st.st_mode & 07777, mode);
}

class HostileFiles : public ::testing::TestWithParam<Hostile> {
  protected:
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
};

// Load and save run in a child that an alarm ends, so a call that waits fails the case instead
// of hanging the suite.
TEST_P(HostileFiles, NeitherWaitsNorWritesWhereItMustNot) {
    const Hostile &c = GetParam();
    if (c.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    c.plant(dir, path);
    // The alarm, the umask and the change of user then end with the child, and the parent keeps
    // its rights for the check.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGALRM's default action ends the process, which the parent sees as death by a signal.
        // Ten seconds cover load and save together.
        alarm(10);
        umask(c.umask_value);
        // The group goes first, since after setuid to an ordinary user the process may no longer
        // change its group.
        if (c.run_as != 0 && (setgid(c.run_as) != 0 || setuid(c.run_as) != 0)) {
            _exit(4);
        }
        VornSyslogSetting settings;
        const int load = c.load == kNotRun ? kNotRun : settings.SettingLoad(path);
        // Applied after the load, so the save is given kSettings whether the load filled the
        // object, failed or was skipped.
        kSettings.ApplyTo(settings);
        const int save = c.save == kNotRun ? kNotRun : settings.SettingSave(path);
        // Bit 1 marks a wrong load and bit 2 a wrong save, so 3 means both; 4 above is kept for
        // the failed change of user. A failed expectation recorded in the child would not reach
        // the parent, so only the status carries the result. _exit also skips the exit handlers
        // and buffered output copied from the parent.
        _exit((load == c.load ? 0 : 1) | (save == c.save ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tested before the exit code is read, because WEXITSTATUS has a meaning only for a child that
    // exited normally.
    ASSERT_FALSE(WIFSIGNALED(status)) << "load or save waited until signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status) & 4, 0) << "could not become user " << c.run_as;
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "SettingLoad did not answer " << c.load;
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "SettingSave did not answer " << c.save;
    c.check(dir, path);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFiles,
    ::testing::Values(Hostile{"fifo_at_the_path",
                              [](const TempDir &, const std::string &path) {
                                  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                              },
                              -1, -1, IsAFifo},
                      Hostile{"symlink_to_a_fifo",
                              [](const TempDir &dir, const std::string &path) {
                                  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
                                  // The target is relative, so it resolves to the fifo beside the
                                  // link.
                                  ASSERT_EQ(symlink("fifo", path.c_str()), 0);
                              },
                              -1, -1,
                              [](const TempDir &dir, const std::string &path) {
                                  IsAFifo(dir, dir.Path("fifo"));
                                  // The refused save must not leave a lock beside the file that
                                  // the link leads to either.
                                  EXPECT_FALSE(Exists(dir.Path("fifo.lock")));
                                  (void)path;
                              }},
                      Hostile{"directory_at_the_path",
                              [](const TempDir &, const std::string &path) {
                                  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                              },
                              -1, -1,
                              [](const TempDir &, const std::string &path) {
                                  EXPECT_TRUE(S_ISDIR(Lstat(path).st.st_mode));
                              }},
                      Hostile{"symlink_to_dev_zero",
                              [](const TempDir &, const std::string &path) {
                                  // Reading /dev/zero never reaches an end, so a load that read
                                  // until end of file would go on until memory or the alarm
                                  // stopped it. The save is not run here and nothing is checked
                                  // afterwards.
                                  ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
                              },
                              -1, kNotRun, [](const TempDir &, const std::string &) {}},
                      Hostile{"fifo_at_the_lock",
                              [](const TempDir &, const std::string &path) {
                                  WriteBytes(path, SavedText());
                                  // The load is expected to succeed, so it must not depend on the
                                  // lock. The save needs it and has to refuse: opening a fifo for
                                  // one direction normally waits for the other end.
                                  ASSERT_EQ(mkfifo((path + ".lock").c_str(), 0600), 0);
                              },
                              0, -1,
                              [](const TempDir &dir, const std::string &path) {
                                  FileIsUntouched(dir, path);
                                  IsAFifo(dir, path + ".lock");
                              }},
                      Hostile{"symlink_at_the_lock_to_nothing",
                              [](const TempDir &dir, const std::string &path) {
                                  WriteBytes(path, SavedText());
                                  // The link is absolute and its target does not exist, so
                                  // creating the lock through it would bring the victim into
                                  // being.
                                  ASSERT_EQ(
                                      symlink(dir.Path("victim").c_str(), (path + ".lock").c_str()),
                                      0);
                              },
                              0, -1, NoVictim},
                      Hostile{"symlink_at_the_lock_to_a_file",
                              [](const TempDir &dir, const std::string &path) {
                                  WriteBytes(path, SavedText());
                                  // Gives the link a real target, so that truncating or writing
                                  // the lock through it would show in these bytes.
                                  WriteBytes(dir.Path("victim"), "someone else's\n");
                                  ASSERT_EQ(
                                      symlink(dir.Path("victim").c_str(), (path + ".lock").c_str()),
                                      0);
                              },
                              0, -1, VictimUntouched},
                      Hostile{"sparse_file_of_a_gibibyte",
                              [](const TempDir &, const std::string &path) {
                                  WriteBytes(path, SavedText());
                                  // Extends the file with a hole that reads as zero bytes. The
                                  // valid settings still stand at the start, so the refusal must
                                  // come from the size and not from the text.
                                  ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0);
                              },
                              -1, -1, StillSparse},
                      Hostile{"one_byte_over_the_limit",
                              [](const TempDir &, const std::string &path) {
                                  // The text is valid and only its length is wrong, one byte more
                                  // than the limit. The check expects the same bytes, so the
                                  // refused save may neither trim nor rewrite it.
                                  WriteBytes(path,
                                             PaddedTo(vornhost::kLargestFile + 1, SavedText()));
                              },
                              -1, -1,
                              [](const TempDir &, const std::string &path) {
                                  EXPECT_EQ(ReadBytes(path),
                                            PaddedTo(vornhost::kLargestFile + 1, SavedText()));
                              }},
                      Hostile{"at_the_limit",
                              [](const TempDir &, const std::string &path) {
                                  // The other side of the same boundary: exactly the limit is
                                  // accepted by both calls. The saved lines equal those already
                                  // there, so the file keeps its length, and the comment line must
                                  // survive the save.
                                  WriteBytes(path, PaddedTo(vornhost::kLargestFile, SavedText()));
                              },
                              0, 0,
                              [](const TempDir &, const std::string &path) {
                                  EXPECT_EQ(ReadBytes(path),
                                            PaddedTo(vornhost::kLargestFile, SavedText()));
                              }},
                      Hostile{"a_save_that_would_pass_the_limit",
                              [](const TempDir &, const std::string &path) {
                                  // The file is full to the limit and holds only a short
                                  // server_addr line. Saving kSettings lengthens that line and
                                  // adds the other keys, so the result cannot fit while the
                                  // comment is kept. The load answers -1, as in the other rows
                                  // whose file holds this one key.
                                  WriteBytes(path, PaddedTo(vornhost::kLargestFile,
                                                            "server_addr=\"h\"\n"));
                              },
                              -1, -1,
                              [](const TempDir &, const std::string &path) {
                                  EXPECT_EQ(ReadBytes(path), PaddedTo(vornhost::kLargestFile,
                                                                      "server_addr=\"h\"\n"));
                              }},
                      Hostile{"new_file_under_umask_000",
                              [](const TempDir &, const std::string &) {}, -1, 0,
                              [](const TempDir &dir, const std::string &path) {
                                  FileIsSaved(dir, path);
                                  // A umask of 000 takes no bits away, so 0644 has to come from
                                  // the mode the save itself asks for.
                                  OwnerGroupMode(path, geteuid(), getegid(), 0644);
                              },
                              0},
                      Hostile{"private_file_under_umask_000",
                              [](const TempDir &, const std::string &path) {
                                  WriteBytes(path, "server_addr=\"old\"\n");
                                  // With a umask of 000 nothing but the file's own mode can keep
                                  // it private, so a save that fell back to a new file's 0644
                                  // would show in the check.
                                  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
                              },
                              -1, 0,
                              [](const TempDir &dir, const std::string &path) {
                                  FileIsSaved(dir, path);
                                  OwnerGroupMode(path, geteuid(), getegid(), 0600);
                              },
                              0},
                      Hostile{"file_of_another_user",
                              [](const TempDir &, const std::string &path) {
                                  WriteBytes(path, "server_addr=\"old\"\n");
                                  // Owner and group get different numbers so that a mix-up of the
                                  // two would show. The child runs as root here, so a file it made
                                  // anew would be root's unless both were given back.
                                  ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
                                  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
                              },
                              -1, 0,
                              [](const TempDir &dir, const std::string &path) {
                                  FileIsSaved(dir, path);
                                  OwnerGroupMode(path, 4321, 4322, 0640);
                              },
                              022, true},
                      Hostile{"file_of_another_group",
                              [](const TempDir &, const std::string &path) {
                                  WriteBytes(path, "server_addr=\"old\"\n");
                                  // Only the group differs from the running user's, so this row
                                  // shows the group being kept where the owner needs no change.
                                  ASSERT_EQ(chown(path.c_str(), geteuid(), 4322), 0);
                                  ASSERT_EQ(chmod(path.c_str(), 0660), 0);
                              },
                              -1, 0,
                              [](const TempDir &dir, const std::string &path) {
                                  FileIsSaved(dir, path);
                                  OwnerGroupMode(path, geteuid(), 4322, 0660);
                              },
                              022, true},
                      Hostile{"own_file_of_an_ordinary_user",
                              [](const TempDir &dir, const std::string &path) {
                                  // The directory is opened to everyone so that user 4322 can
                                  // create the files a save needs beside the settings.
                                  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
                                  WriteBytes(path, "server_addr=\"old\"\n");
                                  ASSERT_EQ(chown(path.c_str(), 4322, 4322), 0);
                              },
                              -1, 0,
                              [](const TempDir &dir, const std::string &path) {
                                  FileIsSaved(dir, path);
                                  OwnerGroupMode(path, 4322, 4322, 0644);
                              },
                              022, true, 4322},
                      Hostile{"another_users_file_saved_by_an_ordinary_user",
                              [](const TempDir &dir, const std::string &path) {
                                  // The directory would let user 4322 replace the file, so the
                                  // refusal cannot come from there. An ordinary user cannot give a
                                  // file to user 4321, so a replacement could not keep its owner,
                                  // and the save has to fail.
                                  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
                                  WriteBytes(path, "server_addr=\"old\"\n");
                                  ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
                              },
                              -1, -1,
                              [](const TempDir &dir, const std::string &path) {
                                  EXPECT_EQ(ReadBytes(path), "server_addr=\"old\"\n");
                                  OwnerGroupMode(path, 4321, 4321, 0644);
                                  // The refused save must also clear away its temporary file, not
                                  // just leave the settings as they were.
                                  EXPECT_FALSE(Exists(path + ".tmp"));
                                  (void)dir;
                              },
                              022, true, 4322}),
    [](const ::testing::TestParamInfo<Hostile> &info) { return info.param.name; });

}  // namespace
