// The host API's check and save with the extension keys: the client pair, the format and the
// second destination are checked by their rules under their own names; a save of the eight keeps
// the extension lines, and a save of an extension key replaces its line in place.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "vornsc.h"

namespace {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// The keys are copied into std::string, so a Found stays usable after the library's problem list
// has been freed.
struct Found {
    int answer;
    std::vector<std::pair<std::string, int>> problems;  // key, code
};

// Runs vornsc_check over the pairs and gathers its answer and its problems in the order the
// library lists them. The vornsc_pair entries only borrow the characters of the given strings, so
// those must stay alive and unchanged until the call returns.
Found Check(const KeyValues &given, unsigned flags) {
    std::vector<vornsc_pair> pairs;
    // Binding by reference matters: with a copy for each round, c_str() would point into a string
    // that is gone before vornsc_check runs.
    for (const auto &[key, value] : given) {
        pairs.push_back({key.c_str(), value.c_str()});
    }
    vornsc_problems *problems = nullptr;
    // The problems are read whatever the answer is, so a problem listed beside VORNSC_OK would
    // still reach the test.
    Found found{vornsc_check(pairs.data(), pairs.size(), flags, &problems), {}};
    for (std::size_t i = 0; i < vornsc_problems_count(problems); ++i) {
        found.problems.push_back(
            {vornsc_problem_key(problems, i), vornsc_problem_code(problems, i)});
    }
    vornsc_problems_free(problems);
    return found;
}

// One row of the table. With a key set, only the first problem is compared and later ones are
// allowed; with nullptr the check must answer VORNSC_OK and list nothing. Rows are filled by
// position, so a new field in the middle shifts every row.
struct CheckCase {
    const char *name;
    KeyValues pairs;
    unsigned flags;
    const char *key;  // the first problem's key, nullptr for none
    int code;
};

// googletest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const CheckCase &item, std::ostream *out) {
    *out << item.name;
}

// Any regular file passes for a CA file here: only its presence is checked.
const KeyValues kTls = {
    {"server_enable", "no"}, {"server_ssl", "1"}, {"server_ca_path", "/etc/passwd"}};

// Takes the first list by value, so kTls itself is not changed. Keys are appended without looking
// for duplicates.
KeyValues With(KeyValues pairs, const KeyValues &more) {
    pairs.insert(pairs.end(), more.begin(), more.end());
    return pairs;
}

// The rows that use With(kTls, ...) need kTls defined above them, as initialisers in one source
// file run from top to bottom. Port 65536 is one past the largest, 65535. Two destinations clash
// only when address, port and transport all agree and the second is on: 2001:DB8:0:0::1 is the
// same address as 2001:db8::1, and host names match in any case, while port 601 against 514, or
// tcp against udp, is accepted.
const CheckCase kCases[] = {
    {"FormatsTaken", {{"server_format", "rfc5424"}, {"server2_format", "rfc3164"}}, 0, nullptr, 0},
    {"FormatUnknown", {{"server_format", "RFC5424"}}, 0, "server_format", VORNSC_CODE_INVALID},
    {"CertWithoutTls",
     {{"server_cert_path", "/c.pem"}, {"server_key_path", "/c.key"}},
     0,
     "server_cert_path",
     VORNSC_CODE_CONFLICT},
    {"KeyWithoutCert", With(kTls, {{"server_key_path", "/c.key"}}), 0, "server_cert_path",
     VORNSC_CODE_REQUIRED},
    {"CertPathWithQuote", With(kTls, {{"server_cert_path", "/c\".pem"}}), 0, "server_cert_path",
     VORNSC_CODE_INVALID},
    {"SecondOffNeedsNothing", {{"server2_enable", "no"}}, 0, nullptr, 0},
    {"SecondOnNeedsItsServer",
     {{"server2_enable", "yes"}, {"server2_port", "514"}},
     0,
     "server2_addr",
     VORNSC_CODE_REQUIRED},
    {"SecondBadPort", {{"server2_port", "65536"}}, 0, "server2_port", VORNSC_CODE_INVALID},
    {"SecondTlsOverUdp",
     {{"server2_trans", "udp"}, {"server2_ssl", "1"}, {"server2_ca_path", "/etc/passwd"}},
     0,
     "server2_ssl",
     VORNSC_CODE_CONFLICT},
    {"SecondAloneForATestNeedsItsServer",
     {{"server2_trans", "tcp"}},
     VORNSC_CHECK_FOR_TEST,
     "server2_addr",
     VORNSC_CODE_REQUIRED},
    {"SecondHasNoFilterOfItsOwn",
     {{"server2_facfilter", "auth"}},
     0,
     "server2_facfilter",
     VORNSC_CODE_UNKNOWN_KEY},
    {"StillUnknown", {{"server3_addr", "192.0.2.1"}}, 0, "server3_addr", VORNSC_CODE_UNKNOWN_KEY},
    // The same server twice would get every message twice.
    {"SecondSameAsFirst",
     {{"server_addr", "192.0.2.1"},
      {"server_port", "514"},
      {"server_trans", "tcp"},
      {"server2_enable", "yes"},
      {"server2_addr", "192.0.2.1"},
      {"server2_port", "514"},
      {"server2_trans", "tcp"}},
     0,
     "server2_addr",
     VORNSC_CODE_CONFLICT},
    {"SecondSameIpv6WrittenOtherwise",
     {{"server_addr", "2001:db8::1"},
      {"server_port", "514"},
      {"server2_enable", "yes"},
      {"server2_addr", "2001:DB8:0:0::1"},
      {"server2_port", "514"}},
     0,
     "server2_addr",
     VORNSC_CODE_CONFLICT},
    {"SecondSameNameInOtherCase",
     {{"server_addr", "logs.example"},
      {"server_port", "6514"},
      {"server2_enable", "yes"},
      {"server2_addr", "LOGS.Example"},
      {"server2_port", "6514"}},
     0,
     "server2_addr",
     VORNSC_CODE_CONFLICT},
    {"SecondSameServerOtherTransport",
     {{"server_addr", "192.0.2.1"},
      {"server_port", "514"},
      {"server_trans", "udp"},
      {"server2_enable", "yes"},
      {"server2_addr", "192.0.2.1"},
      {"server2_port", "514"},
      {"server2_trans", "tcp"}},
     0,
     nullptr,
     0},
    {"SecondSameServerOtherPort",
     {{"server_addr", "192.0.2.1"},
      {"server_port", "514"},
      {"server2_enable", "yes"},
      {"server2_addr", "192.0.2.1"},
      {"server2_port", "601"}},
     0,
     nullptr,
     0},
    {"SecondOffMayNameTheFirst",
     {{"server_addr", "192.0.2.1"},
      {"server_port", "514"},
      {"server2_enable", "no"},
      {"server2_addr", "192.0.2.1"},
      {"server2_port", "514"}},
     0,
     nullptr,
     0},
};

class ExtensionCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(ExtensionCheck, FindsWhatBreaksTheRules) {
    const CheckCase &item = GetParam();
    const Found found = Check(item.pairs, item.flags);
    if (item.key == nullptr) {
        EXPECT_EQ(found.answer, VORNSC_OK);
        // The streamed part is evaluated only when the expectation fails, that is when the list
        // has an entry, so index 0 is not read from an empty vector.
        EXPECT_TRUE(found.problems.empty()) << found.problems[0].first;
        return;
    }
    EXPECT_EQ(found.answer, VORNSC_E_INVALID);
    // Must be an ASSERT: it leaves the test before the lines below index an empty list.
    ASSERT_FALSE(found.problems.empty());
    EXPECT_EQ(found.problems[0].first, item.key);
    EXPECT_EQ(found.problems[0].second, item.code);
}

// The generator puts the row's name into the test name, so names have to be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExtensionCheck, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CheckCase> &info) {
                             return std::string(info.param.name);
                         });

// A save that turns the second destination into the first again is refused against what the
// file holds, and the file is left as it was.
TEST(ExtensionSave, RefusesTheSecondDestinationAsTheFirstAgain) {
    TempDir dir;
    const std::string file = dir.Path("syslogclient.conf");
    const std::string text =
        "server_enable=\"yes\"\nserver_addr=\"192.0.2.1\"\nserver_port=\"514\"\n"
        "server_trans=\"tcp\"\nserver_ssl=\"0\"\nserver_ca_path=\"\"\n"
        "server_facfilter=\"\"\nserver_sevfilter=\"\"\nserver2_enable=\"yes\"\n"
        "server2_addr=\"192.0.2.9\"\nserver2_port=\"514\"\nserver2_trans=\"tcp\"\n";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the save reads it.
    std::ofstream(file) << text;
    const vornsc_pair change[] = {{"server2_addr", "192.0.2.1"}};
    vornsc_problems *problems = nullptr;
    EXPECT_EQ(vornsc_settings_save(file.c_str(), change, 1, &problems), VORNSC_E_INVALID);
    ASSERT_EQ(vornsc_problems_count(problems), 1U);
    EXPECT_STREQ(vornsc_problem_key(problems, 0), "server2_addr");
    EXPECT_NE(std::string(vornsc_problem_message(problems, 0)).find("sent twice"),
              std::string::npos);
    vornsc_problems_free(problems);
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              text);
}

TEST(ExtensionSave, WritesTheEightKeepsTheExtensionLinesAndWritesThemInPlace) {
    TempDir dir;
    const std::string file = dir.Path("syslogclient.conf");
    // Kept as one string so that the find below proves the four lines are still there, adjacent
    // and in the same order.
    const std::string extension =
        "server_format=\"rfc5424\"\nserver2_enable=\"yes\"\nserver2_addr=\"192.0.2.9\"\n"
        "server2_port=\"514\"\n";
    std::ofstream(file) << "server_enable=\"no\"\nserver_addr=\"\"\nserver_port=\"0\"\n"
                           "server_trans=\"tcp\"\nserver_ssl=\"0\"\nserver_ca_path=\"\"\n"
                           "server_facfilter=\"\"\nserver_sevfilter=\"\"\n"
                        << extension;
    const vornsc_pair change[] = {{"server_addr", "192.0.2.1"}};
    // Passing nullptr for the problems is allowed when the caller wants only the answer.
    ASSERT_EQ(vornsc_settings_save(file.c_str(), change, 1, nullptr), VORNSC_OK);
    std::ifstream in(file);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function called text.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("server_addr=\"192.0.2.1\""), std::string::npos) << text;
    EXPECT_NE(text.find(extension), std::string::npos) << text;

    // An extension key is written in its own line's place; the others stay as they were.
    const vornsc_pair extended[] = {{"server_format", "rfc3164"}};
    EXPECT_EQ(vornsc_settings_save(file.c_str(), extended, 1, nullptr), VORNSC_OK);
    std::ifstream again(file);
    const std::string after((std::istreambuf_iterator<char>(again)),
                            std::istreambuf_iterator<char>());
    // The expectation is built from the bytes read after the first save, with 7 characters swapped
    // for 7. Comparing the whole file catches a line that was moved, doubled or appended as well
    // as a wrong value.
    std::string expected = text;
    expected.replace(expected.find("rfc5424"), 7, "rfc3164");
    EXPECT_EQ(after, expected);
}

}  // namespace
