/*
 * Checks the quoting of arbitrary bytes as a JSON string, with each input paired with its exact
 * output. Valid UTF-8 must pass through unchanged, while control characters are escaped and
 * malformed bytes are replaced, so the output stays valid text whatever goes in.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Case {
    const char *name;
    // A std::string, as a text may hold a NUL; such cases give the length to keep the bytes after
    // it.
    std::string text;
    std::string json;
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

class JsonStringTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonStringTest, QuotesTheText) {
    EXPECT_EQ(vornctl::JsonString(GetParam().text), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, JsonStringTest,
    ::testing::Values(
        Case{"Empty", "", "\"\""},
        Case{"PlainAscii", "syslog.example.net", "\"syslog.example.net\""},
        Case{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        Case{"ShortEscapes", "\n\r\t", "\"\\n\\r\\t\""},
        Case{"OtherControlCharacters", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        Case{"NulInside", std::string("a\0b", 3), "\"a\\u0000b\""},
        Case{"SlashStaysPlain", "/etc/ssl", "\"/etc/ssl\""},
        Case{"WellFormedUtf8PassesThrough", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c",
             "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c\""},
        Case{"StrayContinuationByte", "a\x80z", "\"a\\ufffdz\""},
        Case{"InvalidLeadByte", "\xff", "\"\\ufffd\""},
        Case{"TruncatedSequenceAtEnd", "x\xe2\x82", "\"x\\ufffd\\ufffd\""},
        Case{"TruncatedSequenceBeforeAscii", "\xe2\x82q", "\"\\ufffd\\ufffdq\""},
        Case{"OverlongForm", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        Case{"Surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        Case{"AboveUnicodeRange", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
