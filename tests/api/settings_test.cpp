// vornsc_settings_load and _save: by keys, through the library's own load and save, so other
// keys and lines stay and a refused change leaves the file as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vornsc.h"

namespace {

std::map<std::string, std::string> Load(const std::string &path, int *answer) {
    vornsc_settings *settings = nullptr;
    *answer = vornsc_settings_load(path.c_str(), &settings);
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < vornsc_settings_count(settings); ++i) {
        values[vornsc_settings_key(settings, i)] = vornsc_settings_value(settings, i);
    }
    vornsc_settings_free(settings);
    return values;
}

int Save(const std::string &path, const std::vector<vornsc_pair> &pairs,
         std::vector<std::string> *problem_keys = nullptr) {
    vornsc_problems *problems = nullptr;
    const int answer = vornsc_settings_save(path.c_str(), pairs.data(), pairs.size(), &problems);
    for (std::size_t i = 0; problem_keys != nullptr && i < vornsc_problems_count(problems); ++i) {
        problem_keys->push_back(vornsc_problem_key(problems, i));
    }
    vornsc_problems_free(problems);
    return answer;
}

const char kFile[] =
    "# remote log\n"
    "server_enable=\"yes\"\n"
    "server_addr=\"192.0.2.10\"\n"
    "server_port=\"514\"\n"
    "site=\"north\"\n"
    "server_trans=\"udp\"\n"
    "server_ssl=\"0\"\n"
    "server_ca_path=\"\"\n"
    "server_facfilter=\"kern,auth\"\n"
    "server_sevfilter=\"err\"\n";

TEST(Settings, LoadAnswersTheEightKeysAsSaved) {
    TempDir dir;
    WriteBytes(dir.Path("conf"), kFile);
    int answer = 0;
    const auto values = Load(dir.Path("conf"), &answer);
    EXPECT_EQ(answer, VORNSC_OK);
    const std::map<std::string, std::string> expected = {
        {"server_enable", "yes"},          {"server_addr", "192.0.2.10"}, {"server_port", "514"},
        {"server_trans", "udp"},           {"server_ssl", "0"},           {"server_ca_path", ""},
        {"server_facfilter", "kern,auth"}, {"server_sevfilter", "err"}};
    EXPECT_EQ(values, expected);
}

TEST(Settings, LoadTellsAMissingFileFromABrokenOne) {
    TempDir dir;
    int answer = 0;
    EXPECT_TRUE(Load(dir.Path("none"), &answer).empty());
    EXPECT_EQ(answer, VORNSC_E_NOFILE);
    WriteBytes(dir.Path("half"), "server_enable=\"yes\"\n");
    EXPECT_TRUE(Load(dir.Path("half"), &answer).empty());
    EXPECT_EQ(answer, VORNSC_E_IO);
    vornsc_settings *settings = nullptr;
    EXPECT_EQ(vornsc_settings_load(nullptr, nullptr), VORNSC_E_ARGUMENT);
    EXPECT_EQ(vornsc_settings_get(settings, "server_addr"), nullptr);
}

TEST(Settings, SaveChangesOnlyTheKeysGiven) {
    TempDir dir;
    WriteBytes(dir.Path("conf"), kFile);
    ASSERT_EQ(
        Save(dir.Path("conf"), {{"server_port", "6514"}, {"server_sevfilter", " warn , err,"}}),
        VORNSC_OK);
    std::string expected = kFile;
    expected.replace(expected.find("\"514\""), 5, "\"6514\"");
    expected.replace(expected.find("server_sevfilter=\"err\""), 22,
                     "server_sevfilter=\"warn,err\"");
    EXPECT_EQ(ReadBytes(dir.Path("conf")), expected);
}

TEST(Settings, RefusedChangeLeavesTheFile) {
    TempDir dir;
    WriteBytes(dir.Path("conf"), kFile);
    std::vector<std::string> keys;
    // TLS over the file's UDP: the clash is with a key the caller did not give.
    EXPECT_EQ(Save(dir.Path("conf"), {{"server_ssl", "1"}, {"server_port", "x"}}, &keys),
              VORNSC_E_INVALID);
    EXPECT_EQ(keys, (std::vector<std::string>{"server_port", "server_ssl", "server_ca_path"}));
    keys.clear();
    EXPECT_EQ(Save(dir.Path("conf"), {{"colour", "red"}}, &keys), VORNSC_E_INVALID);
    EXPECT_EQ(keys, std::vector<std::string>{"colour"});
    EXPECT_EQ(ReadBytes(dir.Path("conf")), kFile);
}

TEST(Settings, SaveMakesAMissingFileFromANewRecord) {
    TempDir dir;
    ASSERT_EQ(Save(dir.Path("conf"), {{"server_addr", "logs.example.net"}}), VORNSC_OK);
    int answer = 0;
    const auto values = Load(dir.Path("conf"), &answer);
    ASSERT_EQ(answer, VORNSC_OK);
    EXPECT_EQ(values.at("server_enable"), "no");
    EXPECT_EQ(values.at("server_addr"), "logs.example.net");
    EXPECT_EQ(values.at("server_port"), "0");
    EXPECT_EQ(values.at("server_trans"), "tcp");
    // Without a server the forwarder cannot be switched on.
    EXPECT_EQ(Save(dir.Path("other"), {{"server_enable", "yes"}}), VORNSC_E_INVALID);
    EXPECT_FALSE(Exists(dir.Path("other")));
}

// A file the library cannot load is not replaced by defaults behind the caller's back.
TEST(Settings, BrokenFileIsSavedOnlyWhole) {
    TempDir dir;
    WriteBytes(dir.Path("conf"), "server_enable=\"yes\"\n");
    EXPECT_EQ(Save(dir.Path("conf"), {{"server_port", "514"}}), VORNSC_E_IO);
    EXPECT_EQ(ReadBytes(dir.Path("conf")), "server_enable=\"yes\"\n");
    EXPECT_EQ(Save(dir.Path("conf"), {{"server_enable", "yes"},
                                      {"server_addr", "192.0.2.1"},
                                      {"server_port", "514"},
                                      {"server_trans", "tcp"},
                                      {"server_ssl", "0"},
                                      {"server_ca_path", ""},
                                      {"server_facfilter", ""},
                                      {"server_sevfilter", ""}}),
              VORNSC_OK);
    int answer = 0;
    EXPECT_EQ(Load(dir.Path("conf"), &answer).at("server_addr"), "192.0.2.1");
}

// Without a path: the file the forwarding service reads, as the defaults file names it.
TEST(Settings, NoPathMeansTheFileTheDefaultsFileNames) {
    TempDir dir;
    WriteBytes(dir.Path("defaults"),
               "VORN_SYSLOGCLIENT_SETTINGS=" + dir.Path("service.conf") + "\n");
    setenv("VORN_SYSLOGCLIENT_DEFAULTS", dir.Path("defaults").c_str(), 1);
    const vornsc_pair pair{"server_addr", "192.0.2.7"};
    EXPECT_EQ(vornsc_settings_save(nullptr, &pair, 1, nullptr), VORNSC_OK);
    vornsc_settings *settings = nullptr;
    EXPECT_EQ(vornsc_settings_load(nullptr, &settings), VORNSC_OK);
    EXPECT_STREQ(vornsc_settings_get(settings, "server_addr"), "192.0.2.7");
    vornsc_settings_free(settings);
    // A defaults file that cannot be used names no file at all.
    WriteBytes(dir.Path("defaults"), "VORN_SYSLOGCLIENT_SETTINGS=relative.conf\n");
    EXPECT_EQ(vornsc_settings_save(nullptr, &pair, 1, nullptr), VORNSC_E_IO);
    unsetenv("VORN_SYSLOGCLIENT_DEFAULTS");
    int answer = 0;
    EXPECT_EQ(Load(dir.Path("service.conf"), &answer).at("server_addr"), "192.0.2.7");
}

TEST(Settings, UnwritablePlaceAnswersIo) {
    EXPECT_EQ(Save("/nonexistent-dir/conf", {{"server_addr", "192.0.2.1"}}), VORNSC_E_IO);
}

}  // namespace
