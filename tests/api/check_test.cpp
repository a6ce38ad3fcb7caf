// vornsc_check: every bad value of every key is named with its key, and what passes the check is
// what the test script and the forwarder take.
#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vornsc.h"

namespace {

// Hands small sets of settings to vornsc_check and compares the problems that come back with the
// expected keys, codes and message fragments. Check is the path most tests take: it makes the
// call, copies the library's list into Problem values and frees the list, so a test holds nothing
// that the library owns. A table of bad values drives one parameterised test, each row altering a
// record that is otherwise valid. The remaining tests cover rules that span several keys, the
// order of the problems and refused arguments, and one checks the texts of the result codes.
struct Problem {
    std::string key;
    int code;
    std::string message;
};

// The pairs' problems, or one problem "call" with the call's answer when it failed otherwise.
std::vector<Problem> Check(const std::vector<vornsc_pair> &pairs, unsigned flags = 0) {
    // Starts as null so that the count, the loop and the free below have a defined value to work
    // on even when the call makes no list.
    vornsc_problems *problems = nullptr;
    const int answer = vornsc_check(pairs.data(), pairs.size(), flags, &problems);
    std::vector<Problem> found;
    for (std::size_t i = 0; i < vornsc_problems_count(problems); ++i) {
        // Key and message become std::string copies here, because the list they are read from is
        // freed before the function returns.
        found.push_back({vornsc_problem_key(problems, i), vornsc_problem_code(problems, i),
                         vornsc_problem_message(problems, i)});
    }
    vornsc_problems_free(problems);
    // The answer has to agree with the list: OK with no problem, INVALID with at least one. A
    // different code fails the calling test here, yet the problems found are still returned.
    EXPECT_EQ(answer, found.empty() ? VORNSC_OK : VORNSC_E_INVALID);
    return found;
}

// One bad value and the single problem it must cause. The value is a std::string since one row
// builds its text at run time: 4095 characters, one more than the 4094 bytes its message names.
struct Row {
    const char *name;
    const char *key;
    std::string value;
    int code;
    const char *fragment;  // in the message
};

// gtest finds this through the namespace of Row, so the two must stay together; without it a
// failing row would be printed as raw bytes.
void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

// Each row may break just one rule of the record in the test below, which demands exactly one
// problem. The rows for an empty server and port 0 count on that record being switched on.
const Row kBadValues[] = {
    {"EnableTrue", "server_enable", "true", VORNSC_CODE_INVALID, "\"yes\" or \"no\""},
    {"EnableCapital", "server_enable", "Yes", VORNSC_CODE_INVALID, "\"yes\" or \"no\""},
    {"AddrEmptyWhileOn", "server_addr", "", VORNSC_CODE_REQUIRED, "a server is needed"},
    {"AddrAllNumbers", "server_addr", "1.2.3", VORNSC_CODE_INVALID, "numbers only"},
    {"AddrLeadingZero", "server_addr", "192.168.001.1", VORNSC_CODE_INVALID, "IPv4"},
    {"AddrBlank", "server_addr", "log host", VORNSC_CODE_INVALID, "host name"},
    {"AddrQuote", "server_addr", "a\"b", VORNSC_CODE_INVALID, "double quote"},
    {"AddrLineBreak", "server_addr", "a\nb", VORNSC_CODE_INVALID, "line break"},
    {"AddrTooLong", "server_addr", std::string(4095, 'a'), VORNSC_CODE_INVALID, "4094 bytes"},
    {"PortZeroWhileOn", "server_port", "0", VORNSC_CODE_REQUIRED, "a port is needed"},
    {"PortAboveRange", "server_port", "65536", VORNSC_CODE_INVALID, "1 to 65535"},
    {"PortLeadingZero", "server_port", "0514", VORNSC_CODE_INVALID, "leading zeros"},
    {"PortSign", "server_port", "+514", VORNSC_CODE_INVALID, "not a port"},
    {"TransTls", "server_trans", "tls", VORNSC_CODE_INVALID, "\"udp\" or \"tcp\""},
    {"TransCapital", "server_trans", "UDP", VORNSC_CODE_INVALID, "\"udp\" or \"tcp\""},
    {"SslYes", "server_ssl", "yes", VORNSC_CODE_INVALID, "\"1\""},
    {"CaRelative", "server_ca_path", "ca.pem", VORNSC_CODE_INVALID, "absolute path"},
    {"CaBlank", "server_ca_path", "/etc/my ca.pem", VORNSC_CODE_INVALID, "absolute path"},
    {"FacilityUnknown", "server_facfilter", "kern,mailx", VORNSC_CODE_INVALID, "local7"},
    {"FacilityIsSeverity", "server_facfilter", "err", VORNSC_CODE_INVALID, "not a facility"},
    {"SeverityUnknown", "server_sevfilter", "err,fatal", VORNSC_CODE_INVALID, "debug"},
    {"SeverityIsFacility", "server_sevfilter", "auth", VORNSC_CODE_INVALID, "not a severity"},
    {"UnknownKey", "server_name", "x", VORNSC_CODE_UNKNOWN_KEY, "not a setting"},
};

class BadValue : public testing::TestWithParam<Row> {};

// A valid, enabled record with the row's value in place of its key's.
TEST_P(BadValue, IsNamedWithItsKey) {
    const Row &row = GetParam();
    std::vector<vornsc_pair> pairs = {
        {"server_enable", "yes"},          {"server_addr", "192.0.2.10"}, {"server_port", "514"},
        {"server_trans", "tcp"},           {"server_ssl", "0"},           {"server_ca_path", ""},
        {"server_facfilter", "kern,auth"}, {"server_sevfilter", "err"}};
    // The eight keys above are replaced in place, since a second pair with the same key would be
    // reported as a duplicate. Only the UnknownKey row matches none of them and is appended as a
    // ninth pair.
    bool replaced = false;
    for (vornsc_pair &pair : pairs) {
        if (std::string(pair.key) == row.key) {
            pair.value = row.value.c_str();
            replaced = true;
        }
    }
    if (!replaced) {
        pairs.push_back({row.key, row.value.c_str()});
    }
    const std::vector<Problem> found = Check(pairs);
    // Has to stop the test on a mismatch, because found[0] is read next and the list may be empty.
    ASSERT_EQ(found.size(), 1U) << (found.empty() ? "none" : found.back().key);
    EXPECT_EQ(found[0].key, row.key);
    EXPECT_EQ(found[0].code, row.code);
    EXPECT_NE(found[0].message.find(row.fragment), std::string::npos) << found[0].message;
    // Messages stay on one line, also for the row whose value itself holds a line break.
    EXPECT_EQ(found[0].message.find('\n'), std::string::npos);
}

// The row names become part of the test names, so they must be unique and hold no blanks or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, BadValue, testing::ValuesIn(kBadValues),
                         [](const testing::TestParamInfo<Row> &info) { return info.param.name; });

TEST(Check, TakesWhatTheRulesTake) {
    TempDir dir;
    // The content is no certificate, yet the record below passes: the check does not look into the
    // file.
    WriteBytes(dir.Path("ca.pem"), "not parsed here");
    const std::string ca = dir.Path("ca.pem");
    // The filters show what is tolerated in a list: blanks around a name, capitals and an empty
    // item between two commas.
    EXPECT_TRUE(Check({{"server_enable", "yes"},
                       {"server_addr", "logs.example.net"},
                       {"server_port", "6514"},
                       {"server_trans", "tcp"},
                       {"server_ssl", "1"},
                       {"server_ca_path", ca.c_str()},
                       {"server_facfilter", " Kern , security,,local7"},
                       {"server_sevfilter", "warn,ERR"}})
                    .empty());
    // Together with the next line this takes both ends of the port range, 1 and 65535, and leaves
    // out the other keys.
    EXPECT_TRUE(Check({{"server_addr", "2001:db8::1"}, {"server_port", "1"}}).empty());
    EXPECT_TRUE(Check({{"server_addr", "192.0.2.10"}, {"server_port", "65535"}}).empty());
}

// A form of a switched-off service may leave the server empty, as a new file holds it.
TEST(Check, ServerNeededOnlyWhenOnOrForATest) {
    EXPECT_TRUE(
        Check({{"server_enable", "no"}, {"server_addr", ""}, {"server_port", "0"}}).empty());
    EXPECT_TRUE(Check({}).empty());
    // Neither key is among the pairs, so a problem can name a key the caller never passed.
    const std::vector<Problem> on = Check({{"server_enable", "yes"}});
    ASSERT_EQ(on.size(), 2U);
    EXPECT_EQ(on[0].key, "server_addr");
    EXPECT_EQ(on[1].key, "server_port");
    // The service is not switched on here; the flag alone makes the server required.
    const std::vector<Problem> test = Check({{"server_port", "514"}}, VORNSC_CHECK_FOR_TEST);
    ASSERT_EQ(test.size(), 1U);
    EXPECT_EQ(test[0].key, "server_addr");
    EXPECT_EQ(test[0].code, VORNSC_CODE_REQUIRED);
}

// With TLS on the CA path must name a CA file; with TLS off a stale path blocks nothing.
TEST(Check, CaFileCountsWithTlsOn) {
    TempDir dir;
    const std::string big = dir.Path("big.pem");
    // 1048577 is 1024 * 1024 + 1, one byte above the limit.
    WriteBytes(big, std::string(1048577, 'x'));
    const struct {
        std::string path;
        const char *fragment;
    } rows[] = {{"/nonexistent/ca.pem", "no file"},
                {"/etc", "not a regular file"},
                {big, "larger than 1 MiB"}};
    for (const auto &row : rows) {
        const std::vector<Problem> on =
            Check({{"server_ssl", "1"}, {"server_ca_path", row.path.c_str()}});
        ASSERT_EQ(on.size(), 1U) << row.path;
        EXPECT_EQ(on[0].key, "server_ca_path");
        EXPECT_EQ(on[0].code, VORNSC_CODE_NO_FILE);
        EXPECT_NE(on[0].message.find(row.fragment), std::string::npos) << on[0].message;
        EXPECT_TRUE(Check({{"server_ssl", "0"}, {"server_ca_path", row.path.c_str()}}).empty());
    }
}

// The clash of TLS with UDP is put on server_ssl, not on server_trans, and does not hide the
// missing CA path.
TEST(Check, TlsNeedsTcpAndACaFile) {
    const std::vector<Problem> found = Check({{"server_addr", "192.0.2.10"},
                                              {"server_port", "6514"},
                                              {"server_trans", "udp"},
                                              {"server_ssl", "1"}});
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].key, "server_ssl");
    EXPECT_EQ(found[0].code, VORNSC_CODE_CONFLICT);
    EXPECT_EQ(found[1].key, "server_ca_path");
    EXPECT_EQ(found[1].code, VORNSC_CODE_REQUIRED);
}

// The second server_port is a good value in itself and is reported only as a repeat, so four pairs
// give four problems.
TEST(Check, EveryProblemInTheOrderOfThePairs) {
    const std::vector<Problem> found = Check({{"server_port", "x"},
                                              {"server_addr", "-bad-"},
                                              {"server_port", "514"},
                                              {"server_sevfilter", "nope"}});
    ASSERT_EQ(found.size(), 4U);
    EXPECT_EQ(found[0].key, "server_port");
    EXPECT_EQ(found[1].key, "server_addr");
    EXPECT_EQ(found[2].code, VORNSC_CODE_DUPLICATE);
    EXPECT_EQ(found[3].key, "server_sevfilter");
}

TEST(Check, RefusesMissingPointersAndFlags) {
    vornsc_problems *problems = nullptr;
    EXPECT_EQ(vornsc_check(nullptr, 0, 0, nullptr), VORNSC_E_ARGUMENT);
    EXPECT_EQ(vornsc_check(nullptr, 1, 0, &problems), VORNSC_E_ARGUMENT);
    // A null value is a misuse of the call, unlike an empty text, which is judged as a setting.
    const vornsc_pair no_value = {"server_addr", nullptr};
    EXPECT_EQ(vornsc_check(&no_value, 1, 0, &problems), VORNSC_E_ARGUMENT);
    EXPECT_EQ(vornsc_check(nullptr, 0, 0x80, &problems), VORNSC_E_ARGUMENT);
    // None of the refused calls above may have stored a list, so there is nothing to free.
    EXPECT_EQ(problems, nullptr);
    // Out of range answers the empty texts, never a bad pointer.
    EXPECT_STREQ(vornsc_problem_key(nullptr, 0), "");
    EXPECT_EQ(vornsc_problem_code(nullptr, 3), 0);
}

// Each result code has its own words, and a number that is no code says so.
TEST(ResultText, EachCodeHasItsOwnWords) {
    const int codes[] = {VORNSC_OK,        VORNSC_E_ARGUMENT, VORNSC_E_NOMEM,
                         VORNSC_E_INVALID, VORNSC_E_IO,       VORNSC_E_NOFILE,
                         VORNSC_E_TIMEOUT, VORNSC_E_SYSTEM,   VORNSC_E_FAILED};
    // Two codes sharing a text would leave fewer entries here than there are codes. A new code is
    // covered only once it is added to the array above.
    std::set<std::string> texts;
    for (const int code : codes) {
        const char *text = vornsc_strerror(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_NE(std::string(text), vornsc_strerror(-1000)) << code;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(codes));
    EXPECT_STREQ(vornsc_strerror(-1000), "unknown result code");
    EXPECT_STREQ(vornsc_strerror(1), "unknown result code");
}

}  // namespace
