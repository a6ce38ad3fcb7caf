// A saving process killed at any moment leaves the old settings or the new ones, never a mix,
// and the next save clears what it left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "settings/settings_snapshot.h"
#include "support/temp_dir.h"
#include "vornsyslogclient.h"

namespace {

// Differs from kSecond in every field, so a mixture of the two equals neither.
const SettingsSnapshot kFirst{1, "first.example", 514, 1, 0, "/etc/first.pem", {"kern"}, {"err"}};
// Longer than a page, so a torn write would show.
const SettingsSnapshot kSecond{
    0, std::string(3000, 's'), 6514, 0, 1, "/etc/second.pem", {"user", "auth"}, {"", "crit"}};

[[noreturn]] void SaveForever(const std::string &path) {
    VornSyslogSetting settings;
    // The bound ends a child that nobody kills. It begins with kSecond because the file holds
    // kFirst when the first round starts.
    for (int i = 0; i < 1000000; ++i) {
        (i % 2 == 0 ? kSecond : kFirst).ApplyTo(settings);
        settings.SettingSave(path);
    }
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the test
    // process.
    _exit(0);
}

// Takes the expected bytes from an undisturbed save, and leaves that save in the file.
std::string FileFor(const SettingsSnapshot &snapshot, const std::string &path) {
    VornSyslogSetting settings;
    snapshot.ApplyTo(settings);
    EXPECT_EQ(settings.SettingSave(path), 0);
    return ReadBytes(path);
}

TEST(SaveCrash, AKilledSaverLeavesTheOldOrTheNewSettings) {
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    const std::string second_bytes = FileFor(kSecond, path);
    // Must come second, so that the first round starts from a complete file with the first
    // settings.
    const std::string first_bytes = FileFor(kFirst, path);
    // A leading empty filter name does not come back.
    SettingsSnapshot second_loaded = kSecond;
    second_loaded.severities = {"crit"};

    std::mt19937 random(42);
    // From a kill before the first save is done to one after several microseconds or milliseconds
    // of saving. The fixed seed repeats the delays, not the scheduling.
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int seen_first = 0;
    int seen_second = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    int round = 0;
    for (; round < 300 && std::chrono::steady_clock::now() < deadline; ++round) {
        pid_t saver = fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            SaveForever(path);
        }
        usleep(static_cast<useconds_t>(delay_us(random)));
        kill(saver, SIGKILL);
        int status = 0;
        // kill returns before the process is gone; only once it is reaped can the file no longer
        // change under the checks.
        ASSERT_EQ(waitpid(saver, &status, 0), saver);

        const std::string bytes = ReadBytes(path);
        // The raw bytes come first, so a torn file is reported even if the loader would accept it.
        ASSERT_TRUE(bytes == first_bytes || bytes == second_bytes) << "round " << round;
        VornSyslogSetting loaded;
        ASSERT_EQ(loaded.SettingLoad(path), 0) << "round " << round;
        const SettingsSnapshot got = SettingsSnapshot::Of(loaded);
        ASSERT_TRUE(got == kFirst || got == second_loaded) << got;
        (got == kFirst ? seen_first : seen_second)++;
    }
    std::printf("%d savers killed: %d loads gave the first settings, %d the second\n", round,
                seen_first, seen_second);
    // Without both outcomes the rounds would prove nothing about a switch from one to the other.
    EXPECT_GT(seen_first, 0);
    EXPECT_GT(seen_second, 0) << "the saver never got a save done before it was killed";

    VornSyslogSetting settings;
    kFirst.ApplyTo(settings);
    ASSERT_EQ(settings.SettingSave(path), 0);
    std::set<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
        left.insert(entry.path().filename().string());
    }
    // The lock file is expected to stay; a leftover temp file from a killed saver is not.
    EXPECT_EQ(left, (std::set<std::string>{"remote-log.conf", "remote-log.conf.lock"}));
}

}  // namespace
