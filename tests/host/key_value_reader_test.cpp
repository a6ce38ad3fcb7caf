// QARNFileGetKeyValue on files of every shape: it answers as documented, never writes past the
// size it was given, and (under the sanitizers) never reads out of bounds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "host_calls.h"
#include "support/temp_dir.h"

namespace {

using namespace std::string_literals;

// Writes a file of chosen bytes, asks for one key with a chosen buffer size, and checks the
// answer, the text and the bytes behind the buffer. A found value answers its length plus one for
// the terminator, so an empty value gives 1, a key that is absent or unusable gives 0, and a
// failure is negative. The table covers odd lines, NUL bytes, garbage and size limits, while the
// separate tests at the end cover missing paths and bad arguments.
struct ReaderCase {
    const char *name;
    std::string bytes;
    std::string key;
    int size;
    int answer;
    std::string value;
};
void PrintTo(const ReaderCase &c, std::ostream *out) {
    *out << c.name;
}

// The seed is fixed and the generator's sequence is set by the C++ standard, so each run gets the
// same bytes. They can include quotes, line feeds and NUL bytes; the cases rely on none of them
// forming a line for the key a.
std::string Garbage(size_t length) {
    std::mt19937 random(20261222);
    std::string bytes(length, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(random() & 0xff);
    return bytes;
}

class KeyValueReader : public ::testing::TestWithParam<ReaderCase> {
  protected:
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
};

TEST_P(KeyValueReader, AnswersAndStaysWithinTheBuffer) {
    const ReaderCase &c = GetParam();
    WriteBytes(path, c.bytes);
    // Sixteen guard bytes follow the size the reader is told. With size 6, the value 12345 and its
    // terminator fill indexes 0 to 5, and 6 to 21 must still hold the fill byte.
    std::vector<char> buffer(static_cast<size_t>(c.size) + 16, '\x7f');
    int answer = QARNFileGetKeyValue(path.c_str(), c.key.c_str(), buffer.data(), c.size, 0);
    EXPECT_EQ(answer, c.answer);
    if (answer > 0) {
        EXPECT_EQ(std::string(buffer.data()), c.value);
    } else {
        // The buffer starts full of the fill byte, so a zero here was put there by the call even
        // though it found nothing or failed.
        EXPECT_EQ(buffer[0], '\0') << "a failed read leaves no stale text";
    }
    for (size_t i = static_cast<size_t>(c.size); i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], '\x7f') << "written past the size at " << i;
    }
}

// Far longer than any value, in a file below the size the reader takes.
const std::string kHugeLine = "a=\"" + std::string(1 << 19, 'x') + "\"\n";
// 6 bytes for the b line, 1048571 fill bytes and a line feed make 1048578, two more than 1 MiB.
// The key stands on the first line, yet the answer must be -EFBIG and not the value.
const std::string kOverTheLimit = "b=\"2\"\n" + std::string((1 << 20) - 5, '#') + "\n";

// A value that does not fit is answered as 0 and never cut short: 12345 needs 6 bytes, so size 5
// finds nothing. The s suffix on some literals keeps the bytes after a NUL, and in "1\0002" the
// escape takes three octal digits, leaving the 2 as text. Of repeated keys the last well-formed
// line counts, so an unclosed quote does not hide an earlier value.
INSTANTIATE_TEST_SUITE_P(
    Files, KeyValueReader,
    ::testing::Values(
        ReaderCase{"plain", "a=\"1\"\n", "a", 4095, 2, "1"},
        ReaderCase{"empty_value_is_found", "a=\"\"\n", "a", 4095, 1, ""},
        ReaderCase{"missing_key", "b=\"1\"\n", "a", 4095, 0, ""},
        ReaderCase{"empty_file", "", "a", 4095, 0, ""},
        ReaderCase{"only_line_feeds", "\n\n\n", "a", 4095, 0, ""},
        ReaderCase{"key_is_a_prefix", "ab=\"1\"\n", "a", 4095, 0, ""},
        ReaderCase{"key_with_space", "a =\"1\"\n", "a", 4095, 0, ""},
        ReaderCase{"unquoted_value", "a=1\n", "a", 4095, 0, ""},
        ReaderCase{"lone_quote", "a=\"\n", "a", 4095, 0, ""},
        ReaderCase{"crlf", "x=\"0\"\r\na=\"1\"\r\n", "a", 4095, 2, "1"},
        ReaderCase{"no_final_line_feed", "x=\"0\"\na=\"1\"", "a", 4095, 2, "1"},
        ReaderCase{"last_line_wins", "a=\"1\"\nb=\"x\"\na=\"2\"\n", "a", 4095, 2, "2"},
        ReaderCase{"broken_line_does_not_win", "a=\"1\"\na=\"2\n", "a", 4095, 2, "1"},
        ReaderCase{"comment_lines", "# a=\"no\"\na=\"yes\"\n", "a", 4095, 4, "yes"},
        ReaderCase{"nul_in_another_line", "x\0y=\"z\"\na=\"1\"\n"s, "a", 4095, 2, "1"},
        ReaderCase{"nul_in_the_value", "a=\"1\0002\"\n"s, "a", 4095, 0, ""},
        ReaderCase{"nul_in_the_key", "a\0=\"1\"\n"s, "a", 4095, 0, ""},
        ReaderCase{"garbage_then_a_key", Garbage(8192) + "\na=\"v\"\n", "a", 4095, 2, "v"},
        ReaderCase{"garbage_only", Garbage(8192), "a", 4095, 0, ""},
        ReaderCase{"half_a_mebibyte_value", kHugeLine + "b=\"2\"\n", "a", 4095, 0, ""},
        ReaderCase{"key_after_a_huge_line", kHugeLine + "b=\"2\"\n", "b", 4095, 2, "2"},
        ReaderCase{"file_over_one_mebibyte", kOverTheLimit, "b", 4095, -EFBIG, ""},
        ReaderCase{"value_exactly_fits", "a=\"12345\"\n", "a", 6, 6, "12345"},
        ReaderCase{"value_one_too_long", "a=\"12345\"\n", "a", 5, 0, ""},
        ReaderCase{"size_one_takes_only_empty", "a=\"\"\n", "a", 1, 1, ""}),
    [](const ::testing::TestParamInfo<ReaderCase> &info) { return info.param.name; });

TEST(KeyValueReaderPaths, NoFileIsMissingAndADirectoryIsAFailure) {
    TempDir dir;
    EXPECT_EQ(GetKey(dir.Path("none"), "a").answer, 0);
    // A missing parent directory counts as a missing file too, so a caller sees an absent key and
    // not an error. A directory at the path exists but cannot be read as text, and so is a
    // failure.
    EXPECT_EQ(GetKey(dir.Path("none/deeper"), "a").answer, 0);
    ASSERT_EQ(mkdir(dir.Path("directory").c_str(), 0700), 0);
    EXPECT_LT(GetKey(dir.Path("directory"), "a").answer, 0);
}

TEST(KeyValueReaderPaths, RefusesUnusableArguments) {
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
    // The key is present and each call below spoils one argument only, so a negative answer can
    // come from nothing but that argument. A size of 0 is refused because not even the terminator
    // would fit.
    WriteBytes(path, "a=\"1\"\n");
    char buffer[8];
    EXPECT_LT(QARNFileGetKeyValue(path.c_str(), "a", buffer, 0, 0), 0);
    EXPECT_LT(QARNFileGetKeyValue(path.c_str(), "a", buffer, -1, 0), 0);
    EXPECT_LT(QARNFileGetKeyValue(path.c_str(), "a", nullptr, 8, 0), 0);
    EXPECT_LT(QARNFileGetKeyValue(nullptr, "a", buffer, 8, 0), 0);
    EXPECT_LT(QARNFileGetKeyValue(path.c_str(), nullptr, buffer, 8, 0), 0);
}

}  // namespace
