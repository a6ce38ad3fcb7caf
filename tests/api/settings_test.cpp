// vornsc_settings_load and _save: by keys, one read and one commit of the file, so other
// keys and lines stay and a refused change leaves the file as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "vornsc.h"
#include "vornsyslogclient.h"

namespace {

// Copies the loaded record into a map, which sorts by key and so hides the order of the answer;
// LoadOrdered below keeps it. The loop and the free run after a failed load too, and the tests
// count on an empty map in that case.
std::map<std::string, std::string> Load(const std::string &path, int *answer) {
    vornsc_settings *settings = nullptr;
    *answer = vornsc_settings_load(path.c_str(), &settings);
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < vornsc_settings_count(settings); ++i) {
        values[vornsc_settings_key(settings, i)] = vornsc_settings_value(settings, i);
    }
    // Keys and values were copied into the map above, so nothing returned points into the freed
    // record.
    vornsc_settings_free(settings);
    return values;
}

// Saves the pairs and, when asked, adds the key of each problem to problem_keys. It appends
// without clearing, so a test that saves twice with one vector has to clear it in between.
int Save(const std::string &path, const std::vector<vornsc_pair> &pairs,
         std::vector<std::string> *problem_keys = nullptr) {
    vornsc_problems *problems = nullptr;
    const int answer = vornsc_settings_save(path.c_str(), pairs.data(), pairs.size(), &problems);
    // The null test stands in the loop condition, so without a vector no round runs, while the
    // problem list is still freed below.
    for (std::size_t i = 0; problem_keys != nullptr && i < vornsc_problems_count(problems); ++i) {
        problem_keys->push_back(vornsc_problem_key(problems, i));
    }
    vornsc_problems_free(problems);
    return answer;
}

// The starting file of most tests here. The remark and the site line, placed among the eight keys,
// are there to show that a save keeps lines it does not know. It uses UDP without TLS, so
// switching TLS on alone is a conflict. kEight below repeats its values and has to be changed
// along with it.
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

// The map is compared whole, so the site key turning up in the answer would fail the test as much
// as a missing key.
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

// The host API reads the file in one pass of its own; it must answer what the class's load of
// the same file gives, for the values a hand-edited file holds.
class LoadAsTheClass : public ::testing::TestWithParam<std::string> {};

// Builds a file that holds all eight keys, with a CA path of exactly the given number of bytes, so
// that the value's length is the one thing that differs between the two limit cases.
std::string WithCaPathOf(std::size_t length) {
    return "server_enable=\"no\"\nserver_addr=\"a\"\nserver_port=\"1\"\nserver_trans=\"tcp\"\n"
           "server_ssl=\"0\"\nserver_ca_path=\"" +
           std::string(length, 'x') + "\"\nserver_facfilter=\"\"\nserver_sevfilter=\"\"\n";
}

// Uses VornSyslogSetting as the reference: both loaders read the same bytes, and the expected map
// is built from the class's getters and not from fixed text. A change in how one of them parses
// has to be made in the other as well.
TEST_P(LoadAsTheClass, AnswersTheClassValues) {
    TempDir dir;
    const std::string path = dir.Path("conf");
    WriteBytes(path, GetParam());
    VornSyslogSetting setting;
    const int loaded = setting.SettingLoad(path);
    int answer = 0;
    const auto values = Load(path, &answer);
    // Only success or failure has to agree, since the two report errors with different codes. It
    // is an ASSERT because the values mean nothing once the two disagree.
    ASSERT_EQ(answer == VORNSC_OK, loaded == 0) << "answer " << answer;
    // Both refused the file, which counts as agreement; the getters are not consulted after a
    // failed load.
    if (loaded != 0) {
        return;
    }
    // The getters' numbers are turned into the API's words, so the API must answer normalised
    // values and not the raw text. A port written as " +514x", for example, cannot come back like
    // that, because std::to_string yields plain digits.
    const std::map<std::string, std::string> expected = {
        {"server_enable", setting.ServiceGet() != 0 ? "yes" : "no"},
        {"server_addr", setting.ServerGet()},
        {"server_port", std::to_string(setting.PortGet())},
        {"server_trans", setting.TransModeGet() != 0 ? "udp" : "tcp"},
        {"server_ssl", setting.SSLGet() != 0 ? "1" : "0"},
        {"server_ca_path", setting.CertPathGet()},
        {"server_facfilter", setting.FacilityStrGet()},
        {"server_sevfilter", setting.SeverityStrGet()}};
    EXPECT_EQ(values, expected);
}

// No name generator is given, so the cases are numbered 0 to 5 in the order listed, and one
// inserted in the middle renumbers those after it. The fourth has port -7 and also lacks the
// server_sevfilter line. The last two differ by a single byte in the CA path.
INSTANTIATE_TEST_SUITE_P(
    HandEdited, LoadAsTheClass,
    ::testing::Values(
        std::string(kFile),
        "server_enable=\"Yes\"\nserver_addr=\"a\"\nserver_port=\" +514x\"\nserver_trans=\"UDP\"\n"
        "server_ssl=\"01\"\nserver_ca_path=\"/c\"\nserver_facfilter=\",,kern,,auth,\"\n"
        "server_sevfilter=\",\"\n",
        // The last readable line of a key wins; CRLF and unreadable lines.
        "server_enable=\"yes\"\r\nserver_addr=\"a\"\nserver_addr=\"b\"\nserver_addr=broken\n"
        "server_port=\"99999999999\"\nserver_trans=\"udp\"\nserver_ssl=\"1\"\n"
        "server_ca_path=\"\"\nserver_facfilter=\"\"\nserver_sevfilter=\"x\"\n",
        "server_enable=\"no\"\nserver_addr=\"a\"\nserver_port=\"-7\"\nserver_trans=\"tcp\"\n"
        "server_ssl=\"0\"\nserver_ca_path=\"\"\nserver_facfilter=\"\"\n",
        // The longest value that loads, and one byte more.
        WithCaPathOf(VORNSC_VALUE_MAX), WithCaPathOf(VORNSC_VALUE_MAX + 1)));

TEST(Settings, LoadTellsAMissingFileFromABrokenOne) {
    TempDir dir;
    int answer = 0;
    EXPECT_TRUE(Load(dir.Path("none"), &answer).empty());
    EXPECT_EQ(answer, VORNSC_E_NOFILE);
    // The file can be read but holds one of the eight keys, which is answered as VORNSC_E_IO,
    // while a path with no file gives VORNSC_E_NOFILE.
    WriteBytes(dir.Path("half"), "server_enable=\"yes\"\n");
    EXPECT_TRUE(Load(dir.Path("half"), &answer).empty());
    EXPECT_EQ(answer, VORNSC_E_IO);
    vornsc_settings *settings = nullptr;
    // The missing output pointer is what is refused here; a null path by itself is allowed and
    // means the service's own file.
    EXPECT_EQ(vornsc_settings_load(nullptr, nullptr), VORNSC_E_ARGUMENT);
    // Asking a null record for a value answers nullptr, so a caller can look up a key after a
    // failed load without a check of its own.
    EXPECT_EQ(vornsc_settings_get(settings, "server_addr"), nullptr);
}

TEST(Settings, SaveChangesOnlyTheKeysGiven) {
    TempDir dir;
    WriteBytes(dir.Path("conf"), kFile);
    // The filter is tidied on its way in: " warn , err," is stored as warn,err, with the blanks
    // and the empty last item dropped.
    ASSERT_EQ(
        Save(dir.Path("conf"), {{"server_port", "6514"}, {"server_sevfilter", " warn , err,"}}),
        VORNSC_OK);
    std::string expected = kFile;
    // The search includes the quotes, so 5 characters are replaced: the three digits and both
    // quotes.
    expected.replace(expected.find("\"514\""), 5, "\"6514\"");
    // 22 is the length of the old text: 16 for the key, 1 for the equals sign and 5 for the quoted
    // err. The rest of kFile stays in the expected text, the remark and the site line included.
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
    // The problems do not follow the order of the pairs given, where server_ssl came first. The
    // port is refused for its value, server_ssl because the file says udp, and server_ca_path
    // because TLS needs a CA file and the file's value is empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"server_port", "server_ssl", "server_ca_path"}));
    // Save appends, so without this the keys of the first refusal would still be in the list.
    keys.clear();
    EXPECT_EQ(Save(dir.Path("conf"), {{"colour", "red"}}, &keys), VORNSC_E_INVALID);
    EXPECT_EQ(keys, std::vector<std::string>{"colour"});
    // One comparison covers both refusals: neither may have touched the file, not even for the
    // pairs that were valid.
    EXPECT_EQ(ReadBytes(dir.Path("conf")), kFile);
}

TEST(Settings, SaveMakesAMissingFileFromANewRecord) {
    TempDir dir;
    // With no file there is nothing to merge with, so the pair is laid over default values. They
    // are off, port 0 and tcp, as the lines below check.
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
    // A refused save must not leave a new file behind, neither an empty one nor one with defaults.
    EXPECT_FALSE(Exists(dir.Path("other")));
}

// A file the library cannot load is not replaced by defaults behind the caller's back.
TEST(Settings, BrokenFileIsSavedOnlyWhole) {
    TempDir dir;
    WriteBytes(dir.Path("conf"), "server_enable=\"yes\"\n");
    // A partial change needs the other values from the file, and this file cannot supply them, so
    // the save fails and the bytes stay as they were.
    EXPECT_EQ(Save(dir.Path("conf"), {{"server_port", "514"}}), VORNSC_E_IO);
    EXPECT_EQ(ReadBytes(dir.Path("conf")), "server_enable=\"yes\"\n");
    // With all eight keys given, nothing has to come from the broken file, so the save goes
    // through. The empty values count as given: leaving one out would make this a partial change
    // again.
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
    // The variable belongs to the whole process, so it has to be unset before the test ends or
    // later tests would see this directory's file.
    setenv("VORN_SYSLOGCLIENT_DEFAULTS", dir.Path("defaults").c_str(), 1);
    const vornsc_pair pair{"server_addr", "192.0.2.7"};
    // service.conf does not exist yet, so this save also creates it, at the path read from the
    // defaults file.
    EXPECT_EQ(vornsc_settings_save(nullptr, &pair, 1, nullptr), VORNSC_OK);
    vornsc_settings *settings = nullptr;
    EXPECT_EQ(vornsc_settings_load(nullptr, &settings), VORNSC_OK);
    EXPECT_STREQ(vornsc_settings_get(settings, "server_addr"), "192.0.2.7");
    vornsc_settings_free(settings);
    // A defaults file that cannot be used names no file at all.
    WriteBytes(dir.Path("defaults"), "VORN_SYSLOGCLIENT_SETTINGS=relative.conf\n");
    // A relative path is refused outright: the save does not fall back to some other file.
    EXPECT_EQ(vornsc_settings_save(nullptr, &pair, 1, nullptr), VORNSC_E_IO);
    unsetenv("VORN_SYSLOGCLIENT_DEFAULTS");
    int answer = 0;
    // Loaded by its explicit path, as the variable is already unset. The earlier file must still
    // be there and readable after the failed save.
    EXPECT_EQ(Load(dir.Path("service.conf"), &answer).at("server_addr"), "192.0.2.7");
}

TEST(Settings, ServiceFileIsNamedOrWhyNot) {
    TempDir dir;
    WriteBytes(dir.Path("defaults"),
               "VORN_SYSLOGCLIENT_SETTINGS=" + dir.Path("service.conf") + "\n");
    setenv("VORN_SYSLOGCLIENT_DEFAULTS", dir.Path("defaults").c_str(), 1);
    char path[4096];
    EXPECT_EQ(vornsc_settings_file(path, sizeof path, nullptr), VORNSC_OK);
    EXPECT_EQ(path, dir.Path("service.conf"));
    // The buffer has exactly as many bytes as the path has characters, which leaves no room for
    // the terminating null. This is the largest size that must fail, and the call answers an error
    // instead of a shortened path.
    EXPECT_EQ(vornsc_settings_file(path, dir.Path("service.conf").size(), nullptr),
              VORNSC_E_ARGUMENT);
    WriteBytes(dir.Path("defaults"), "VORN_SYSLOGCLIENT_SETTINGS=relative.conf\n");
    vornsc_problems *problems = nullptr;
    EXPECT_EQ(vornsc_settings_file(path, sizeof path, &problems), VORNSC_E_IO);
    // Unset before the ASSERT below, which could leave the test early and let the variable leak
    // into other tests.
    unsetenv("VORN_SYSLOGCLIENT_DEFAULTS");
    ASSERT_EQ(vornsc_problems_count(problems), 1u);
    // Only the setting's name is looked for, so the wording of the message can change as long as
    // it tells which setting is at fault.
    EXPECT_NE(std::string(vornsc_problem_message(problems, 0)).find("VORN_SYSLOGCLIENT_SETTINGS"),
              std::string::npos);
    vornsc_problems_free(problems);
}

// A load that fails says why: the key the file lacks, or what kept the file from being read.
TEST(Settings, LoadProblemsNameTheMissingKeyOrTheCause) {
    TempDir dir;
    std::string broken = kFile;
    // Removes one whole line, newline included, so that the file stays well formed and lacks
    // exactly one key.
    broken.erase(broken.find("server_trans"), std::string("server_trans=\"udp\"\n").size());
    WriteBytes(dir.Path("conf"), broken);
    vornsc_settings *settings = nullptr;
    vornsc_problems *problems = nullptr;
    EXPECT_EQ(vornsc_settings_load_problems(dir.Path("conf").c_str(), &settings, &problems),
              VORNSC_E_IO);
    // A failed load hands back no partly filled record, even though seven of the eight keys were
    // readable.
    EXPECT_EQ(settings, nullptr);
    ASSERT_EQ(vornsc_problems_count(problems), 1u);
    EXPECT_STREQ(vornsc_problem_key(problems, 0), "server_trans");
    EXPECT_EQ(vornsc_problem_code(problems, 0), VORNSC_CODE_REQUIRED);
    vornsc_problems_free(problems);

    // A directory can be named but not read as a file. No key is to blame, so the problem's key is
    // the empty string, not null, and the message is the system's text for the error.
    EXPECT_EQ(vornsc_settings_load_problems(dir.path().c_str(), &settings, &problems), VORNSC_E_IO);
    ASSERT_EQ(vornsc_problems_count(problems), 1u);
    EXPECT_STREQ(vornsc_problem_key(problems, 0), "");
    EXPECT_STREQ(vornsc_problem_message(problems, 0), "Is a directory");
    vornsc_problems_free(problems);

    EXPECT_EQ(vornsc_settings_load_problems(dir.Path("none").c_str(), &settings, &problems),
              VORNSC_E_NOFILE);
    // A missing file is told by the answer alone; callers must not expect a problem entry to go
    // with it.
    EXPECT_EQ(vornsc_problems_count(problems), 0u);
    vornsc_problems_free(problems);
}

// A CA file may come after its setting when the caller says so; nothing else is let through.
TEST(Settings, CaFileLaterOnlyWhenAsked) {
    TempDir dir;
    WriteBytes(dir.Path("conf"), kFile);
    const std::vector<vornsc_pair> pairs = {
        {"server_trans", "tcp"}, {"server_ssl", "1"}, {"server_ca_path", "/nonexistent/ca.pem"}};
    const std::string before = ReadBytes(dir.Path("conf"));
    // Without the flag the CA file has to be present. The transport is set to tcp in the same
    // save, so that the file's udp is not the reason for the refusal.
    EXPECT_EQ(Save(dir.Path("conf"), pairs), VORNSC_E_INVALID);
    // An unaccepted flag value is answered as a bad argument, apart from VORNSC_E_INVALID for
    // refused values, and nothing is written.
    EXPECT_EQ(vornsc_settings_save_flags(dir.Path("conf").c_str(), pairs.data(), pairs.size(), 2,
                                         nullptr),
              VORNSC_E_ARGUMENT);
    EXPECT_EQ(ReadBytes(dir.Path("conf")), before);
    EXPECT_EQ(vornsc_settings_save_flags(dir.Path("conf").c_str(), pairs.data(), pairs.size(),
                                         VORNSC_SAVE_CA_FILE_LATER, nullptr),
              VORNSC_OK);
    int answer = 0;
    EXPECT_EQ(Load(dir.Path("conf"), &answer).at("server_ca_path"), "/nonexistent/ca.pem");
    // The flag excuses the absent CA file and not other rules: port 70000 is above 65535 and is
    // still refused.
    const vornsc_pair bad_port{"server_port", "70000"};
    EXPECT_EQ(vornsc_settings_save_flags(dir.Path("conf").c_str(), &bad_port, 1,
                                         VORNSC_SAVE_CA_FILE_LATER, nullptr),
              VORNSC_E_INVALID);
}

using Ordered = std::vector<std::pair<std::string, std::string>>;

// Like Load, but in a vector, so that order and repeated keys show in a comparison. A failed load
// gives an empty list without its code; the tests compare with lists that are not empty, so a
// failure cannot pass unnoticed.
Ordered LoadOrdered(const std::string &path) {
    vornsc_settings *settings = nullptr;
    Ordered values;
    if (vornsc_settings_load(path.c_str(), &settings) != VORNSC_OK) {
        return values;
    }
    for (std::size_t i = 0; i < vornsc_settings_count(settings); ++i) {
        values.push_back({vornsc_settings_key(settings, i), vornsc_settings_value(settings, i)});
    }
    vornsc_settings_free(settings);
    return values;
}

const Ordered kEight = {
    {"server_enable", "yes"},          {"server_addr", "192.0.2.10"}, {"server_port", "514"},
    {"server_trans", "udp"},           {"server_ssl", "0"},           {"server_ca_path", ""},
    {"server_facfilter", "kern,auth"}, {"server_sevfilter", "err"}};

// Works on a copy of kEight and puts the extension keys behind it, which is the order a load must
// answer in.
Ordered EightWith(const Ordered &more) {
    Ordered all = kEight;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// The second destination as the file holds it after the round-trip case.
const Ordered kSecond = {{"server2_enable", "yes"}, {"server2_addr", "192.0.2.20"},
                         {"server2_port", "6514"},  {"server2_trans", "tcp"},
                         {"server2_ssl", "0"},      {"server2_format", "rfc5424"}};

// One save and what must hold after it. When the answer is not VORNSC_OK, the test compares the
// bytes with the starting file by itself, so bytes is needed only to pin the exact text after a
// save that succeeds.
struct ExtensionCase {
    const char *name;
    std::string file;   // the file before the save
    Ordered given;      // what the save gets
    int answer;         // what it answers
    Ordered loaded;     // what a load answers after it, in order
    const char *bytes;  // the whole file after it, or nullptr when only the load is compared
};

void PrintTo(const ExtensionCase &item, std::ostream *out) {
    *out << item.name;
}

// The second destination has an address but no port, which is accepted because it is off. A case
// that turns it on has to give the port too, as ExtensionLinesReplacedInPlace does with 514.
const std::string kWithSecond = std::string(kFile) +
                                "server_format=\"rfc3164\"\n"
                                "server2_enable=\"no\"\n"
                                "server2_addr=\"192.0.2.20\"\n";

// The round-trip row gives its keys in a mixed order, port first, while kSecond starts with
// server2_enable: a load answers in the library's own order, not in that of the call. In the
// refused rows the loaded list equals the starting file's values, even where one of the pairs was
// valid, such as port 6514 beside the format json. The lists used here must be defined above the
// table, as they are read while it is being initialised.
const ExtensionCase kExtensionCases[] = {
    {"ExtensionKeysRoundTrip",
     kFile,
     {{"server2_port", "6514"},
      {"server2_format", "rfc5424"},
      {"server2_enable", "yes"},
      {"server2_addr", "192.0.2.20"},
      {"server2_trans", "tcp"},
      {"server2_ssl", "0"}},
     VORNSC_OK,
     EightWith(kSecond),
     nullptr},
    {"ExtensionLinesReplacedInPlace",
     kWithSecond,
     {{"server2_enable", "yes"}, {"server_format", "rfc5424"}, {"server2_port", "514"}},
     VORNSC_OK,
     EightWith({{"server_format", "rfc5424"},
                {"server2_enable", "yes"},
                {"server2_addr", "192.0.2.20"},
                {"server2_port", "514"}}),
     nullptr},
    {"WithoutExtensionKeysAsBefore",
     kFile,
     {{"server_addr", "192.0.2.11"}},
     VORNSC_OK,
     Ordered{{"server_enable", "yes"},
             {"server_addr", "192.0.2.11"},
             {"server_port", "514"},
             {"server_trans", "udp"},
             {"server_ssl", "0"},
             {"server_ca_path", ""},
             {"server_facfilter", "kern,auth"},
             {"server_sevfilter", "err"}},
     "# remote log\n"
     "server_enable=\"yes\"\n"
     "server_addr=\"192.0.2.11\"\n"
     "server_port=\"514\"\n"
     "site=\"north\"\n"
     "server_trans=\"udp\"\n"
     "server_ssl=\"0\"\n"
     "server_ca_path=\"\"\n"
     "server_facfilter=\"kern,auth\"\n"
     "server_sevfilter=\"err\"\n"},
    {"RefusedFormatLeavesTheFile",
     kFile,
     {{"server_port", "6514"}, {"server_format", "json"}},
     VORNSC_E_INVALID,
     kEight,
     kFile},
    // TLS over the second destination's UDP: the clash is with a value the file holds.
    {"RefusedSecondDestinationLeavesTheFile",
     kWithSecond + "server2_trans=\"udp\"\n",
     {{"server2_ssl", "1"}, {"server2_ca_path", "/etc/passwd"}},
     VORNSC_E_INVALID,
     EightWith({{"server_format", "rfc3164"},
                {"server2_enable", "no"},
                {"server2_addr", "192.0.2.20"},
                {"server2_trans", "udp"}}),
     nullptr},
    {"ClientCertificateWithoutTlsLeavesTheFile",
     kFile,
     {{"server_cert_path", "/etc/passwd"}, {"server_key_path", "/etc/passwd"}},
     VORNSC_E_INVALID,
     kEight,
     kFile},
    {"SecondDestinationFilterIsUnknown",
     kWithSecond,
     {{"server2_facfilter", "auth"}},
     VORNSC_E_INVALID,
     EightWith(
         {{"server_format", "rfc3164"}, {"server2_enable", "no"}, {"server2_addr", "192.0.2.20"}}),
     nullptr},
};

class ExtensionSettings : public testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionSettings, SavesAndLoadsBack) {
    const ExtensionCase &item = GetParam();
    TempDir dir;
    const std::string path = dir.Path("conf");
    WriteBytes(path, item.file);
    std::vector<vornsc_pair> pairs;
    // References again, so that the pointers lead into the case's own strings, which live as long
    // as the test runs.
    for (const auto &[key, value] : item.given) {
        pairs.push_back({key.c_str(), value.c_str()});
    }
    EXPECT_EQ(vornsc_settings_save(path.c_str(), pairs.data(), pairs.size(), nullptr), item.answer);
    // Applies to each refused case, whether or not it sets bytes: a refusal must leave the file
    // the same to the byte.
    if (item.answer != VORNSC_OK) {
        EXPECT_EQ(ReadBytes(path), item.file);
    }
    if (item.bytes != nullptr) {
        EXPECT_EQ(ReadBytes(path), item.bytes);
    }
    // Runs after refusals as well, where it shows that the untouched file still loads with its old
    // values.
    EXPECT_EQ(LoadOrdered(path), item.loaded);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionSettings, testing::ValuesIn(kExtensionCases),
                         [](const testing::TestParamInfo<ExtensionCase> &info) {
                             return std::string(info.param.name);
                         });

// A file without the extension keys answers the eight alone, in their order.
TEST(Settings, FileWithoutExtensionKeysAnswersTheEight) {
    TempDir dir;
    WriteBytes(dir.Path("conf"), kFile);
    EXPECT_EQ(LoadOrdered(dir.Path("conf")), kEight);
}

// A client certificate pair of root's, made here: saved through the API and answered back.
TEST(Settings, ClientCertificatePairRoundTrips) {
    // The files made below belong to the user running the test, and the check accepts a private
    // key only when it is root's, so for another user the save would be refused.
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private key must be root's to pass the check";
    }
    TempDir dir;
    const std::string cert = dir.Path("client.pem");
    const std::string key = dir.Path("client.key");
    // Calls the openssl command, so it must be installed where the tests run. The paths are in
    // single quotes for the shell, and the output is discarded, which leaves the exit status
    // checked below as the only sign of failure.
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=client"
        " -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // Sets the key's mode explicitly, so the result does not depend on the umask or on how the
    // command creates its files.
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    WriteBytes(dir.Path("conf"), kFile);
    std::vector<std::string> keys;
    // The certificate is self-signed, so the same file can serve as CA file and as client
    // certificate. Transport tcp is given because kFile says udp, which TLS conflicts with. If the
    // save is refused, the first problem's key is printed.
    ASSERT_EQ(Save(dir.Path("conf"),
                   {{"server_trans", "tcp"},
                    {"server_ssl", "1"},
                    {"server_ca_path", cert.c_str()},
                    {"server_cert_path", cert.c_str()},
                    {"server_key_path", key.c_str()}},
                   &keys),
              VORNSC_OK)
        << (keys.empty() ? "" : keys[0]);
    const Ordered loaded = LoadOrdered(dir.Path("conf"));
    // Eight keys plus the pair make ten, so the pair sits at indexes 8 and 9. The ASSERT guards
    // those two reads.
    ASSERT_EQ(loaded.size(), 10u);
    EXPECT_EQ(loaded[8], (std::pair<std::string, std::string>{"server_cert_path", cert}));
    EXPECT_EQ(loaded[9], (std::pair<std::string, std::string>{"server_key_path", key}));
    // Taking the key away alone breaks the pair: refused, the file as it was.
    const std::string before = ReadBytes(dir.Path("conf"));
    // An empty value counts as no key, and the file still holds the certificate, so the merged
    // record has half a pair.
    EXPECT_EQ(Save(dir.Path("conf"), {{"server_key_path", ""}}), VORNSC_E_INVALID);
    EXPECT_EQ(ReadBytes(dir.Path("conf")), before);
}

// The directory itself does not exist, so the file cannot be created there. The answer is
// VORNSC_E_IO and not VORNSC_E_NOFILE, because a missing file alone is no error for a save.
TEST(Settings, UnwritablePlaceAnswersIo) {
    EXPECT_EQ(Save("/nonexistent-dir/conf", {{"server_addr", "192.0.2.1"}}), VORNSC_E_IO);
}

}  // namespace
