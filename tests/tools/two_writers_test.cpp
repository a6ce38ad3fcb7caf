// Two writers of different keys of one settings file at once, each answering success: the tool,
// the host API, the settings class and the page. Neither change may be lost, whichever comes
// first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vorn_facts.h"
#include "vornsc.h"
#include "vornsyslogclient.h"

namespace {

constexpr int kRounds = 40;

const char kBase[] =
    "server_enable=\"no\"\nserver_addr=\"192.0.2.10\"\nserver_port=\"514\"\n"
    "server_trans=\"udp\"\nserver_ssl=\"0\"\nserver_ca_path=\"\"\n"
    "server_facfilter=\"user\"\nserver_sevfilter=\"\"\n";

// A writer runs in a child of its own once the start is given, and exits 0 when its save
// answered success.
using Writer = std::function<void(const std::string &path, int round)>;

std::string PortOf(int round) {
    return std::to_string(1000 + round);
}

std::string FacilitiesOf(int round) {
    return round % 2 == 0 ? "auth" : "daemon";
}

std::string FormatOf(int round) {
    return round % 2 == 0 ? "rfc5424" : "rfc3164";
}

[[noreturn]] void ApiSave(const std::string &path, const char *key, const std::string &value) {
    const vornsc_pair pair = {key, value.c_str()};
    _exit(vornsc_settings_save(path.c_str(), &pair, 1, nullptr) == VORNSC_OK ? 0 : 1);
}

[[noreturn]] void Exec(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
}

// Starts WRITER in a child that waits for START to reach its end, then DELAY_US more.
pid_t Spawn(const Writer &writer, const std::string &path, int round, int start_read,
            int start_write, int delay_us) {
    const pid_t child = fork();
    if (child == 0) {
        close(start_write);
        char byte;
        while (read(start_read, &byte, 1) > 0) {
        }
        if (delay_us > 0) {
            usleep(static_cast<useconds_t>(delay_us));
        }
        writer(path, round);
        _exit(2);
    }
    return child;
}

// The child's exit status; 128 when it did not end within 20 s (and was killed) or died.
int Reap(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return 128;
        }
        usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

struct Row {
    const char *name;
    Writer first;   // sets the port
    Writer second;  // sets another key
    const char *second_key;
    std::string (*second_value)(int round);
    // How much later the other writer starts, in steps, and how much more the port's writer
    // waits when it is the later one: the page's writer takes some ms longer to its write.
    int step_us;
    int lead_us;
};

std::string ValueIn(const std::string &path, const char *key) {
    vornsc_settings *settings = nullptr;
    if (vornsc_settings_load(path.c_str(), &settings) != VORNSC_OK) {
        return "(does not load)";
    }
    const char *value = vornsc_settings_get(settings, key);
    const std::string text = value == nullptr ? "(none)" : value;
    vornsc_settings_free(settings);
    return text;
}

// The page under test, serving the settings file at PATH on loopback; its token for changes.
class Page {
  public:
    // A port another program holds ends the page at once; a few others are tried then.
    explicit Page(const std::string &path) {
        for (int attempt = 0; attempt < 5 && token_.empty(); ++attempt) {
            port_ = 20000 + static_cast<int>((getpid() + attempt * 7919) % 20000);
            pid_ = fork();
            if (pid_ == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, STDERR_FILENO);
#ifdef VORN_WEBUI
                Exec({VORN_WEBUI, "--listen", Address(), "--settings", path});
#endif
                _exit(127);
            }
            // Bounded: 60 tries, 50 ms apart.
            int status = 0;
            for (int i = 0; i < 60 && token_.empty(); ++i) {
                usleep(50000);
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                token_ = FetchToken();
            }
            if (token_.empty() && pid_ > 0) {
                kill(pid_, SIGTERM);
                Reap(pid_);
                pid_ = -1;
            }
        }
    }
    ~Page() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Reap(pid_);
        }
    }
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;

    std::string Address() const {
        return "127.0.0.1:" + std::to_string(port_);
    }
    const std::string &token() const {
        return token_;
    }

  private:
    std::string FetchToken() const {
        const std::string command = "curl -sf http://" + Address() + "/";
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return "";
        }
        std::string page;
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            page.append(buffer, got);
        }
        pclose(pipe);
        const std::string mark = "name=\"vorn-token\" content=\"";
        const size_t at = page.find(mark);
        if (at == std::string::npos) {
            return "";
        }
        const size_t start = at + mark.size();
        return page.substr(start, page.find('"', start) - start);
    }

    int port_ = 0;
    pid_t pid_ = -1;
    std::string token_;
};

Page *the_page = nullptr;

const Writer kToolPort = [](const std::string &path, int round) {
    Exec({VORN_TOOL, "set", path, "--port", PortOf(round)});
};
const Writer kApiPort = [](const std::string &path, int round) {
    ApiSave(path, VORN_KEY_PORT, PortOf(round));
};
// The class as a host uses it: loaded before, saved with a new port.
const Writer kClassPort = [](const std::string &path, int round) {
    VornSyslogSetting setting;
    if (setting.SettingLoad(path) != 0) {
        _exit(1);
    }
    setting.PortSet(1000 + round);
    _exit(setting.SettingSave(path) == 0 ? 0 : 1);
};
const Writer kApiFacilities = [](const std::string &path, int round) {
    ApiSave(path, VORN_KEY_FACFILTER, FacilitiesOf(round));
};
const Writer kApiFormat = [](const std::string &path, int round) {
    ApiSave(path, VORN_KEY_FORMAT, FormatOf(round));
};
const Writer kPageFacilities = [](const std::string &, int round) {
    const std::string address = the_page->Address();
    Exec({"/usr/bin/curl", "-sf", "-o", "/dev/null", "-X", "POST", "-H",
          "Content-Type: application/json", "-H", "X-Vorn-Token: " + the_page->token(), "-H",
          "Origin: http://" + address, "--data",
          "{\"settings\":{\"" VORN_KEY_FACFILTER "\":\"" + FacilitiesOf(round) + "\"}}",
          "http://" + address + "/api/save"});
};

class TwoWriters : public ::testing::TestWithParam<Row> {};

TEST_P(TwoWriters, LoseNeitherChange) {
    const Row &row = GetParam();
    TempDir dir;
    const std::string path = dir.Path("remote-log.conf");
    std::ofstream(path) << kBase;
    std::unique_ptr<Page> page;
    if (std::string(row.name) == "ToolAndPage") {
#ifndef VORN_WEBUI
        GTEST_SKIP() << "the page is not built";
#else
        page = std::make_unique<Page>(path);
        ASSERT_FALSE(page->token().empty()) << "the page did not answer at " << page->Address();
        the_page = page.get();
#endif
    }
    int lost = 0;
    std::ostringstream losses;
    for (int round = 0; round < kRounds; ++round) {
        std::ofstream(path, std::ios::trunc) << kBase;
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        // Each writer starts first in half the rounds, the other 0 to 19 steps later.
        const int delay_us = (round / 2) * row.step_us;
        const pid_t first = Spawn(row.first, path, round, start[0], start[1],
                                  round % 2 == 0 ? 0 : row.lead_us + delay_us);
        const pid_t second =
            Spawn(row.second, path, round, start[0], start[1], round % 2 == 0 ? delay_us : 0);
        close(start[0]);
        close(start[1]);
        ASSERT_EQ(Reap(first), 0) << "round " << round << ": the port's writer failed";
        ASSERT_EQ(Reap(second), 0) << "round " << round << ": the other writer failed";
        const std::string port = ValueIn(path, VORN_KEY_PORT);
        const std::string other = ValueIn(path, row.second_key);
        if (port != PortOf(round) || other != row.second_value(round)) {
            ++lost;
            losses << " round " << round << ": port " << port << ", " << row.second_key << " "
                   << other << ";";
        }
    }
    the_page = nullptr;
    EXPECT_EQ(lost, 0) << lost << " of " << kRounds << " rounds lost a change:" << losses.str();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TwoWriters,
    ::testing::Values(
        Row{"ToolAndApi", kToolPort, kApiFacilities, VORN_KEY_FACFILTER, FacilitiesOf, 200, 0},
        Row{"ApiAndApi", kApiPort, kApiFacilities, VORN_KEY_FACFILTER, FacilitiesOf, 100, 0},
        Row{"ClassAndApi", kClassPort, kApiFormat, VORN_KEY_FORMAT, FormatOf, 100, 0},
        Row{"ToolAndPage", kToolPort, kPageFacilities, VORN_KEY_FACFILTER, FacilitiesOf, 200,
            2000}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

}  // namespace
