// Two processes writing one file at once: no update is lost and readers always find every key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "host_calls.h"
#include "settings/settings_snapshot.h"
#include "support/temp_dir.h"
#include "vornsyslogclient.h"

namespace {

constexpr int kWritesEach = 300;

[[noreturn]] void WriteCounter(const std::string &path, const std::string &key) {
    for (int i = 0; i < kWritesEach; ++i) {
        if (SetKeys(path, {{key, std::to_string(i)}}) < 0) {
            _exit(1);
        }
    }
    _exit(0);
}

TEST(ConcurrentSave, TwoWritersKeepEachOthersKeysAndReadersSeeWholeFiles) {
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    const SettingsSnapshot settings{1, "shared.example", 514, 1, 0, "", {"kern"}, {"err"}};
    VornSyslogSetting saved;
    settings.ApplyTo(saved);
    ASSERT_EQ(saved.SettingSave(path), 0);

    pid_t writers[2];
    for (int i = 0; i < 2; ++i) {
        writers[i] = fork();
        ASSERT_GE(writers[i], 0);
        if (writers[i] == 0) {
            WriteCounter(path, "writer_" + std::to_string(i));
        }
    }

    int loads = 0;
    int failed_loads = 0;
    int running = 2;
    int exit_codes[2] = {-1, -1};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running > 0) {
        VornSyslogSetting loaded;
        if (loaded.SettingLoad(path) != 0 || !(SettingsSnapshot::Of(loaded) == settings)) {
            ++failed_loads;
        }
        ++loads;
        for (int i = 0; i < 2; ++i) {
            int status = 0;
            if (exit_codes[i] == -1 && waitpid(writers[i], &status, WNOHANG) == writers[i]) {
                exit_codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                --running;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            for (int i = 0; i < 2; ++i) {
                if (exit_codes[i] == -1) {
                    kill(writers[i], SIGKILL);
                    waitpid(writers[i], nullptr, 0);
                }
            }
            FAIL() << "the writers did not finish";
        }
    }

    EXPECT_EQ(exit_codes[0], 0);
    EXPECT_EQ(exit_codes[1], 0);
    EXPECT_EQ(failed_loads, 0) << "of " << loads << " loads";
    const std::string last = std::to_string(kWritesEach - 1);
    EXPECT_EQ(GetKey(path, "writer_0").value, last);
    EXPECT_EQ(GetKey(path, "writer_1").value, last);
}

}  // namespace
