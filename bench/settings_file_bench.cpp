// SettingLoad and SettingSave through libvornhost, each beside the least that the same job needs
// on the same file in the same run: one read of the file for a load; one write, fsync and rename
// of it for a save. Files live in $VORN_BENCH_DIR (default /var/tmp), so the figures are for a
// real disk unless that points elsewhere.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pair_table_reporter.h"
#include "vornsc.h"
#include "vornsyslogclient.h"

namespace {

const std::string &BenchDirectory() {
    static const std::string directory = [] {
        const char *base = std::getenv("VORN_BENCH_DIR");
        std::string pattern =
            std::string(base != nullptr ? base : "/var/tmp") + "/vorn-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return pattern;
    }();
    return directory;
}

const char kEightKeys[] =
    "server_enable=\"yes\"\n"
    "server_addr=\"logs.example.net\"\n"
    "server_port=\"6514\"\n"
    "server_trans=\"tcp\"\n"
    "server_ssl=\"1\"\n"
    "server_ca_path=\"/etc/vorn/ca.pem\"\n"
    "server_facfilter=\"kern,user,daemon,auth,local7\"\n"
    "server_sevfilter=\"emerg,alert,crit,err,warning\"\n";

// The eight keys after the given number of lines of other settings, as a shared file may hold.
std::string FileText(std::int64_t otherLines) {
    std::string text;
    for (std::int64_t i = 0; i < otherLines; ++i) {
        text += "other_setting_" + std::to_string(i) + "=\"value of setting " + std::to_string(i) +
                "\"\n";
    }
    return text + kEightKeys;
}

std::string PathFor(const char *name, std::int64_t otherLines) {
    return BenchDirectory() + "/" + name + "-" + std::to_string(otherLines) + ".conf";
}

void Write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file a load reads, written once.
std::string LoadFile(std::int64_t otherLines) {
    const std::string path = PathFor("load", otherLines);
    const std::string text = FileText(otherLines);
    if (Read(path) != text) {
        Write(path, text);
    }
    return path;
}

void LoadOurs(benchmark::State &state) {
    const std::string path = LoadFile(state.range(0));
    VornSyslogSetting setting;
    for (auto _ : state) {
        if (setting.SettingLoad(path) != 0) {
            state.SkipWithError("SettingLoad failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Read(path).size()));
}

// One open, read and close: the floor a load is measured against. True when the file came whole.
bool ReadOnce(const std::string &path, std::size_t size, std::string *buffer) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = read(fd, &(*buffer)[0], buffer->size());
    close(fd);
    return got == static_cast<ssize_t>(size);
}

void LoadFloor(benchmark::State &state) {
    const std::string path = LoadFile(state.range(0));
    const std::string text = FileText(state.range(0));
    std::string buffer(text.size() + 1, '\0');
    for (auto _ : state) {
        if (!ReadOnce(path, text.size(), &buffer)) {
            state.SkipWithError("short read");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The least that the host interface allows: it reads the whole file once for each of the keys.
void LoadEightReads(benchmark::State &state) {
    const std::string path = LoadFile(state.range(0));
    const std::string text = FileText(state.range(0));
    std::string buffer(text.size() + 1, '\0');
    for (auto _ : state) {
        for (int key = 0; key < 8; ++key) {
            if (!ReadOnce(path, text.size(), &buffer)) {
                state.SkipWithError("short read");
                break;
            }
            benchmark::DoNotOptimize(buffer);
        }
    }
}

// A sparse file of a gibibyte at the path: a load refuses it by its size, so it costs about
// what one read of a small file costs, not a gigabyte of memory and seconds.
void LoadSparseGibibyte(benchmark::State &state) {
    const std::string path = BenchDirectory() + "/sparse.conf";
    Write(path, kEightKeys);
    if (truncate(path.c_str(), off_t{1} << 30) != 0) {
        state.SkipWithError("truncate failed");
        return;
    }
    VornSyslogSetting setting;
    for (auto _ : state) {
        if (setting.SettingLoad(path) != -1) {
            state.SkipWithError("SettingLoad took a gibibyte");
            break;
        }
    }
    unlink(path.c_str());
}

void SaveOurs(benchmark::State &state) {
    const std::string path = PathFor("save", state.range(0));
    Write(path, FileText(state.range(0)));
    VornSyslogSetting setting;
    if (setting.SettingLoad(path) != 0) {
        state.SkipWithError("SettingLoad failed");
        return;
    }
    for (auto _ : state) {
        if (setting.SettingSave(path) != 0) {
            state.SkipWithError("SettingSave failed");
            break;
        }
    }
    if (Read(path) != FileText(state.range(0))) {
        state.SkipWithError("SettingSave changed the file");
    }
}

// The file's new text written to a temp file, synced, and renamed over the old one; with
// syncDirectory also the directory sync that makes the rename itself survive a crash.
template <bool syncDirectory>
void SaveFloor(benchmark::State &state) {
    const std::string path = PathFor("save", state.range(0));
    const std::string temp = path + ".floor";
    const std::string text = FileText(state.range(0));
    Write(path, text);
    for (auto _ : state) {
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(fd) == 0;
        close(fd);
        ok = ok && rename(temp.c_str(), path.c_str()) == 0;
        if (ok && syncDirectory) {
            const int directory = open(BenchDirectory().c_str(), O_RDONLY | O_DIRECTORY);
            ok = fsync(directory) == 0;
            close(directory);
        }
        if (!ok) {
            state.SkipWithError("write, fsync or rename failed");
            break;
        }
    }
}

// The host API's load: one read of the file, parsed once into the eight and the extension keys.
void ApiLoad(benchmark::State &state) {
    const std::string path = PathFor("load", state.range(0));
    Write(path, FileText(state.range(0)));
    for (auto _ : state) {
        vornsc_settings *settings = nullptr;
        if (vornsc_settings_load(path.c_str(), &settings) != VORNSC_OK) {
            state.SkipWithError("vornsc_settings_load failed");
            break;
        }
        vornsc_settings_free(settings);
    }
}

// The host API's save of two of the eight and one extension key, as the page saves a form: one
// commit (read, check, replace) beside the durable floor of one replacement.
void ApiSave(benchmark::State &state) {
    const std::string path = PathFor("save", state.range(0));
    Write(path, FileText(state.range(0)));
    // TLS off: the file's CA path names no file here.
    const vornsc_pair pairs[] = {
        {"server_facfilter", "auth,daemon"}, {"server_ssl", "0"}, {"server_format", "rfc5424"}};
    for (auto _ : state) {
        if (vornsc_settings_save(path.c_str(), pairs, std::size(pairs), nullptr) != VORNSC_OK) {
            state.SkipWithError("vornsc_settings_save failed");
            break;
        }
    }
}

void Files(benchmark::internal::Benchmark *benchmark) {
    benchmark->ArgName("other lines")->Arg(0)->Arg(10000)->UseRealTime();
}

const char *FileSystemName() {
    struct statfs fs;
    if (statfs(BenchDirectory().c_str(), &fs) != 0) {
        return "unknown";
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:
            return "ext4";
        case 0x01021994UL:
            return "tmpfs";
        case 0x58465342UL:
            return "xfs";
        case 0x9123683EUL:
            return "btrfs";
        case 0x794C7630UL:
            return "overlay";
    }
    return "other";
}

}  // namespace

BENCHMARK(LoadOurs)->Name("SettingLoad/ours")->Apply(Files);
BENCHMARK(LoadFloor)->Name("SettingLoad/one read")->Apply(Files);
BENCHMARK(LoadOurs)->Name("SettingLoad vs 8 reads/ours")->Apply(Files);
BENCHMARK(LoadEightReads)->Name("SettingLoad vs 8 reads/8 reads")->Apply(Files);
BENCHMARK(LoadSparseGibibyte)
    ->Name("SettingLoad of a sparse GiB/ours")
    ->ArgName("other lines")
    ->Arg(0)
    ->UseRealTime();
BENCHMARK(LoadFloor)
    ->Name("SettingLoad of a sparse GiB/one read")
    ->ArgName("other lines")
    ->Arg(0)
    ->UseRealTime();
BENCHMARK(SaveOurs)->Name("SettingSave/ours")->Apply(Files);
BENCHMARK(SaveFloor<false>)->Name("SettingSave/write+fsync+rename")->Apply(Files);
BENCHMARK(SaveOurs)->Name("SettingSave vs durable floor/ours")->Apply(Files);
BENCHMARK(SaveFloor<true>)->Name("SettingSave vs durable floor/same+dir fsync")->Apply(Files);
BENCHMARK(ApiLoad)->Name("vornsc_settings_load/ours")->Apply(Files);
BENCHMARK(LoadFloor)->Name("vornsc_settings_load/one read")->Apply(Files);
BENCHMARK(ApiSave)->Name("vornsc_settings_save/ours")->Apply(Files);
BENCHMARK(SaveFloor<true>)->Name("vornsc_settings_save/durable floor")->Apply(Files);

int main(int argc, char **argv) {
    std::printf("settings files in %s (%s)\n", BenchDirectory().c_str(), FileSystemName());
    std::fflush(stdout);
    const int result = RunWithPairTable(argc, argv);
    std::error_code ignored;
    std::filesystem::remove_all(BenchDirectory(), ignored);
    return result;
}
