// Processes writing one file at once: no update is lost, a load is always one saved version, and
// nothing is left beside the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "host_calls.h"
#include "settings/settings_snapshot.h"
#include "support/temp_dir.h"
#include "vornsyslogclient.h"

namespace {

// Each writer's counter runs from 0 to 299, so 299 is the value its key must hold at the end.
constexpr int kWritesEach = 300;

// Leaves through _exit, so the forked child never returns into the test runner and doesn't flush
// stdio buffers copied from the parent. A failed write shows up as exit code 1 in Reap.
[[noreturn]] void WriteCounter(const std::string &path, const std::string &key) {
    for (int i = 0; i < kWritesEach; ++i) {
        if (SetKeys(path, {{key, std::to_string(i)}}) < 0) {
            _exit(1);
        }
    }
    _exit(0);
}

// Waits for the children, bounded; any still running then is killed. Their exit codes, 128 for
// one that had to be killed or died of a signal.
std::vector<int> Reap(const std::vector<pid_t> &children) {
    // -1 marks a child not yet reaped; it can't collide with an exit status, which is 0 to 255.
    std::vector<int> codes(children.size(), -1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t left = children.size();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < children.size(); ++i) {
            int status = 0;
            // The -1 check comes first so that a child already reaped is not waited for again.
            if (codes[i] == -1 && waitpid(children[i], &status, WNOHANG) == children[i]) {
                codes[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                --left;
            }
        }
        usleep(1000);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        if (codes[i] == -1) {
            kill(children[i], SIGKILL);
            // This wait blocks, but SIGKILL can't be ignored, so it ends and leaves no zombie.
            waitpid(children[i], nullptr, 0);
            codes[i] = 128;
        }
    }
    return codes;
}

// Whether child has not exited yet; it stays to be reaped.
bool Running(pid_t child) {
    // Zeroed because waitid also returns 0 when no child has exited; si_pid staying 0 is what
    // tells the two apart. WNOWAIT leaves the exit status for Reap.
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::set<std::string> FilesIn(const std::string &directory) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(ConcurrentSave, TwoWritersKeepEachOthersKeysAndReadersSeeWholeFiles) {
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    // The writers touch only their own two keys, so every load during the run must equal this
    // record.
    const SettingsSnapshot settings{1, "shared.example", 514, 1, 0, "", {"kern"}, {"err"}};
    VornSyslogSetting saved;
    settings.ApplyTo(saved);
    ASSERT_EQ(saved.SettingSave(path), 0);

    std::vector<pid_t> writers;
    for (int i = 0; i < 2; ++i) {
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            WriteCounter(path, "writer_" + std::to_string(i));
        }
        writers.push_back(writer);
    }

    int failed_loads = 0;
    int loads = 0;
    // Loads go on while either writer runs; the count bounds the loop if one hangs.
    for (; loads < 1000000 && (Running(writers[0]) || Running(writers[1])); ++loads) {
        VornSyslogSetting loaded;
        if (loaded.SettingLoad(path) != 0 || !(SettingsSnapshot::Of(loaded) == settings)) {
            ++failed_loads;
        }
    }
    EXPECT_EQ(Reap(writers), (std::vector<int>{0, 0}));
    EXPECT_EQ(failed_loads, 0) << "of " << loads << " loads";
    const std::string last = std::to_string(kWritesEach - 1);
    // If one writer saved from a stale copy after the other had finished, the other's key would
    // fall back below 299 or vanish.
    EXPECT_EQ(GetKey(path, "writer_0").value, last);
    EXPECT_EQ(GetKey(path, "writer_1").value, last);
}

// The record that saver number saver writes as its save number n: every field tells (saver, n),
// and lengths and flags vary, so a load that mixed two versions cannot pass for either.
SettingsSnapshot Version(int saver, int n) {
    const std::string id = std::to_string(saver) + "-" + std::to_string(n);
    // For saver 1, n 9: the server is "saver1-9xx" (9 % 7 = 2), the number 1000009, the flags 1, 0
    // and 0, and the second list entry "kkkk" (9 % 5 = 4).
    return {n % 2,
            "saver" + id + std::string(static_cast<size_t>(n % 7), 'x'),
            saver * 1000000 + n,
            (n / 2) % 2,
            (n / 4) % 2,
            "/ca/" + id + ".pem",
            {"f" + id, std::string(static_cast<size_t>(n % 5), 'k')},
            {"s" + id}};
}

// Whether some save wrote exactly this record.
bool Saved(const SettingsSnapshot &loaded) {
    int saver = -1;
    int n = -1;
    // Parsing stops at the padding, so "saver1-9xx" gives 1 and 9; the full comparison below
    // checks the rest. Negative numbers are refused because Version would turn a negative
    // remainder into a huge string length.
    if (std::sscanf(loaded.server.c_str(), "saver%d-%d", &saver, &n) != 2 || saver < 0 || n < 0) {
        return false;
    }
    return loaded == Version(saver, n);
}

// Lives in a shared mapping, since ordinary memory becomes private to each process after fork.
struct Shared {
    std::atomic<int> stop;
    std::atomic<int> saves;
};

[[noreturn]] void SaveVersions(const std::string &path, int saver, Shared *shared) {
    VornSyslogSetting settings;
    // Starts at 1 because the parent has already saved Version(0, 0). The upper bound ends the
    // loop even if stop is never set.
    for (int n = 1; n < 10000000 && shared->stop.load() == 0; ++n) {
        Version(saver, n).ApplyTo(settings);
        if (settings.SettingSave(path) != 0) {
            _exit(1);
        }
        shared->saves.fetch_add(1);
    }
    _exit(0);
}

// Unset, non-numeric, zero or negative text gives the fallback.
int LoadsFromEnvironment(int fallback) {
    const char *text = std::getenv("VORN_CONSISTENCY_LOADS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

class SaversAndLoads : public ::testing::TestWithParam<int> {};

TEST_P(SaversAndLoads, EveryLoadIsOneSavedVersionAndNothingIsLeft) {
    const int savers = GetParam();
    const int loads = LoadsFromEnvironment(2000);
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    VornSyslogSetting first;
    Version(0, 0).ApplyTo(first);
    ASSERT_EQ(first.SettingSave(path), 0);

    // Mapped before the forks so that all children inherit the same pages.
    void *memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto *shared = new (memory) Shared{{0}, {0}};
    std::vector<pid_t> children;
    for (int i = 0; i < savers; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SaveVersions(path, i, shared);
        }
        children.push_back(child);
    }

    int unsaved = 0;
    int failed = 0;
    std::set<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < loads && std::chrono::steady_clock::now() < deadline; ++i) {
        VornSyslogSetting loaded;
        // A failed load is counted and printed, but has no record to compare.
        if (loaded.SettingLoad(path) != 0) {
            ++failed;
            continue;
        }
        const SettingsSnapshot got = SettingsSnapshot::Of(loaded);
        if (!Saved(got)) {
            ADD_FAILURE_AT(__FILE__, __LINE__) << "a record no save wrote: " << got;
            ++unsaved;
        }
        seen.insert(got.server);
    }
    // Must precede Reap, or the savers would keep running until its deadline and be killed with
    // code 128.
    shared->stop.store(1);
    EXPECT_EQ(Reap(children), std::vector<int>(static_cast<size_t>(savers), 0));
    const int saves = shared->saves.load();
    munmap(memory, sizeof(Shared));

    EXPECT_EQ(unsaved, 0);
    std::printf(
        "%d savers, %d saves: %d loads, %d unsettled (-1), %d records no save wrote, %zu "
        "versions seen\n",
        savers, saves, loads, failed, unsaved, seen.size());
    // The initial record alone gives one version, so a second proves that loads overlapped with
    // saves.
    EXPECT_GT(seen.size(), 1U) << "the loads never met a save";
    // The lock file is expected to remain; any other leftover makes the sets differ.
    EXPECT_EQ(FilesIn(dir.path()),
              (std::set<std::string>{"remote-log.conf", "remote-log.conf.lock"}));
}

INSTANTIATE_TEST_SUITE_P(Savers, SaversAndLoads, ::testing::Values(2, 8),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "_savers";
                         });

}  // namespace
