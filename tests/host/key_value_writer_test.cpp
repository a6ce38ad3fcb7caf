// QARNFileSetKeys and the string table, through the files they leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host_calls.h"
#include "support/temp_dir.h"

namespace {

// The layout these tests hand to the writer. It is more than a preference, as another layout is
// refused in RefusesAnotherLineFormatAndReleasesTheTable.
const char kFormat[] = "%s=\"%s\"\n";

class KeyValueWriter : public ::testing::Test {
  protected:
    TempDir dir;
    const std::string path = dir.Path("settings.conf");
};

// Setting a key again replaces its value but not its place: b is set to 2, then a to 1, then b to
// 3, and the file starts with b="3". An empty value is still written, as c="".
TEST_F(KeyValueWriter, ANewFileHoldsTheKeysInTheOrderTheyWereFirstSet) {
    ASSERT_EQ(SetKeys(path, {{"b", "2"}, {"a", "1"}, {"b", "3"}, {"c", ""}}), 0);
    EXPECT_EQ(ReadBytes(path), "b=\"3\"\na=\"1\"\nc=\"\"\n");
}

TEST_F(KeyValueWriter, TheTableGrowsPastItsSizeAndCopiesItsValues) {
    // Room for one entry, so the hundred keys below must make it grow. The setter gets the
    // pointer's address, which lets it put a larger table in its place; go on only with the
    // updated pointer.
    QARNSzHash *table = QARNSzHashAlloc(1);
    ASSERT_NE(table, nullptr);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        std::string key = "key" + std::to_string(i);
        std::string value = "value" + std::to_string(i);
        ASSERT_EQ(QARNSzHashSetValue(&table, key.c_str(), value.c_str()), 0);
        value.assign(value.size(), '#');  // the caller's text is gone right after the call
        // Built from i again, because value holds nothing but '#' by now.
        expected += "key" + std::to_string(i) + "=\"value" + std::to_string(i) + "\"\n";
    }
    // The call takes over the table, on failure too, so nothing here frees or reuses it
    // afterwards.
    ASSERT_EQ(QARNFileSetKeys(path.c_str(), table, 0, kFormat), 0);
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST_F(KeyValueWriter, KeepsOtherLinesInPlaceReplacesKeysInPlaceAndAppendsNewOnes) {
    // One line of each kind that a rewrite could damage: a comment, a foreign key, a blank line,
    // text without a key, a CRLF ending, a second a, and an end without a newline.
    WriteBytes(path,
               "# remote log\n"
               "other=\"x\"\n"
               "a=\"old\"\n"
               "\n"
               "not a setting\n"
               "windows=\"1\"\r\n"
               "a=\"older duplicate\"\n"
               "last line without newline");
    ASSERT_EQ(SetKeys(path, {{"z", "9"}, {"a", "new"}}), 0);
    // The first a takes the new value where it stands and the duplicate goes. The unfinished last
    // line gains a newline, without which z="9" would be glued to it. z comes last although it was
    // set first, since it is new to the file.
    EXPECT_EQ(ReadBytes(path),
              "# remote log\n"
              "other=\"x\"\n"
              "a=\"new\"\n"
              "\n"
              "not a setting\n"
              "windows=\"1\"\r\n"
              "last line without newline\n"
              "z=\"9\"\n");
}

TEST_F(KeyValueWriter, KeepsTheFileModeAndRemovesATempFileThatAKilledWriterLeft) {
    WriteBytes(path, "a=\"1\"\n");
    // Under the common umask 022 a file created with 0666 would get 0644, so 0640 shows that the
    // mode was carried over.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    WriteBytes(path + ".tmp", "half a file");
    ASSERT_EQ(SetKeys(path, {{"a", "2"}}), 0);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(Exists(path + ".tmp"));
    EXPECT_EQ(ReadBytes(path), "a=\"2\"\n");
}

TEST_F(KeyValueWriter, WritesTheTargetOfASymlinkChainAndKeepsTheLinks) {
    ASSERT_EQ(mkdir(dir.Path("real").c_str(), 0700), 0);
    WriteBytes(dir.Path("real/settings.conf"), "keep=\"me\"\n");
    ASSERT_EQ(symlink("real/settings.conf", dir.Path("middle").c_str()), 0);
    // The chain mixes both kinds of link: this one is absolute, while middle holds a relative
    // target that counts from the directory middle lies in, not from the working directory.
    ASSERT_EQ(symlink(dir.Path("middle").c_str(), path.c_str()), 0);

    ASSERT_EQ(SetKeys(path, {{"a", "1"}}), 0);

    struct stat st;
    // lstat looks at the link itself; stat would follow it and could not tell whether a regular
    // file had taken its place.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.Path("middle").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadBytes(dir.Path("real/settings.conf")), "keep=\"me\"\na=\"1\"\n");
    EXPECT_EQ(GetKey(path, "a").value, "1");
}

TEST_F(KeyValueWriter, ADanglingSymlinkGetsItsTargetCreated) {
    ASSERT_EQ(symlink("target.conf", path.c_str()), 0);
    ASSERT_EQ(SetKeys(path, {{"a", "1"}}), 0);
    EXPECT_EQ(ReadBytes(dir.Path("target.conf")), "a=\"1\"\n");
}

TEST_F(KeyValueWriter, TheLongestValueTheReaderTakesIsWrittenAndReadBack) {
    // The last length that is accepted, as 4095 bytes are refused below. The read's answer is one
    // more than the length of the value.
    const std::string longest(4094, 'v');
    ASSERT_EQ(SetKeys(path, {{"a", longest}}), 0);
    ReadAnswer read = GetKey(path, "a", 4095);
    EXPECT_EQ(read.answer, 4095);
    EXPECT_EQ(read.value, longest);
}

struct Refused {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    KeyValues values;
};
void PrintTo(const Refused &c, std::ostream *out) {
    *out << c.name;
}

class KeyValueWriterRefuses : public KeyValueWriter,
                              public ::testing::WithParamInterface<Refused> {};

TEST_P(KeyValueWriterRefuses, AndLeavesTheFileByteForByte) {
    // The CRLF and the missing final newline would not survive a rewrite that tidies lines, so
    // even a harmless-looking write shows up.
    const std::string before = "# keep\na=\"1\"\r\nb=\"2\"";
    WriteBytes(path, before);
    EXPECT_LT(SetKeys(path, GetParam().values), 0);
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_FALSE(Exists(path + ".tmp"));
}

// The same values with no file to start from: a refusal must come before anything is created under
// the final name.
TEST_P(KeyValueWriterRefuses, AndCreatesNoFile) {
    EXPECT_LT(SetKeys(path, GetParam().values), 0);
    EXPECT_FALSE(Exists(path));
}

// A quote would end the value early, and the line feed case would smuggle in a second setting,
// b=y. The bad value between two good ones shows that one refusal stops the whole set, not just
// its own key.
INSTANTIATE_TEST_SUITE_P(
    Values, KeyValueWriterRefuses,
    ::testing::Values(Refused{"quote", {{"a", "x\"y"}}}, Refused{"line_feed", {{"a", "x\nb=y"}}},
                      Refused{"carriage_return", {{"a", "x\r"}}},
                      Refused{"longer_than_the_reader_takes", {{"a", std::string(4095, 'v')}}},
                      Refused{"one_bad_value_among_good_ones",
                              {{"a", "fine"}, {"b", "bad\""}, {"c", "fine"}}},
                      Refused{"key_with_equals", {{"a=b", "x"}}},
                      Refused{"key_with_line_feed", {{"a\nb", "x"}}},
                      Refused{"empty_key", {{"", "x"}}}),
    [](const ::testing::TestParamInfo<Refused> &info) { return info.param.name; });

TEST_F(KeyValueWriter, RefusesAnotherLineFormatAndReleasesTheTable) {
    WriteBytes(path, "a=\"1\"\n");
    QARNSzHash *table = QARNSzHashAlloc(4);
    QARNSzHashSetValue(&table, "a", "2");
    EXPECT_LT(QARNFileSetKeys(path.c_str(), table, 0, "%s: %s\n"), 0);
    EXPECT_EQ(ReadBytes(path), "a=\"1\"\n");
}

TEST_F(KeyValueWriter, WithoutAPathReleasesTheTableAndWritesNothing) {
    QARNSzHash *table = QARNSzHashAlloc(4);
    ASSERT_EQ(QARNSzHashSetValue(&table, "a", "1"), 0);
    EXPECT_LT(QARNFileSetKeys(nullptr, table, 0, kFormat), 0);
    // Looks at the whole directory, so a stray temp file would fail the test as well.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(KeyValueWriter, FailsWithoutATableOrAWritablePlace) {
    EXPECT_LT(QARNFileSetKeys(path.c_str(), nullptr, 0, kFormat), 0);
    EXPECT_LT(SetKeys(dir.Path("no/such/dir/settings.conf"), {{"a", "1"}}), 0);
    // From here the path names a directory, which cannot be written as a settings file.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_LT(SetKeys(path, {{"a", "1"}}), 0);
}

TEST_F(KeyValueWriter, TheTableRefusesNullArguments) {
    QARNSzHash *table = QARNSzHashAlloc(512);
    ASSERT_NE(table, nullptr);
    EXPECT_LT(QARNSzHashSetValue(nullptr, "a", "1"), 0);
    EXPECT_LT(QARNSzHashSetValue(&table, nullptr, "1"), 0);
    EXPECT_LT(QARNSzHashSetValue(&table, "a", nullptr), 0);
    QARNSzHash *none = nullptr;
    EXPECT_LT(QARNSzHashSetValue(&none, "a", "1"), 0);
    // The refused calls left the table usable and empty, and saving an empty table counts as
    // success.
    EXPECT_EQ(QARNFileSetKeys(path.c_str(), table, 0, kFormat), 0);
    EXPECT_EQ(ReadBytes(path), "");
}

}  // namespace
