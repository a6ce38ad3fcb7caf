/*
 * Pins down Tokenize and List2String with one table of cases each, then chains the two on
 * comma-joined text. Splitting keeps empty items, but joining writes no separator while the text
 * so far is empty, so the two are not exact inverses: leading empty items get lost, and an item
 * holding a comma comes back as two. The last test covers ullNumberToString from zero to the
 * largest value. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <list>
#include <ostream>
#include <string>

#include "vornsyslogclient.h"

namespace {

using Items = std::list<std::string>;

// The name also becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
struct SplitCase {
    const char *name;
    std::string text;
    std::string delimiters;
    Items items;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name;
}

class TokenizeTest : public testing::TestWithParam<SplitCase> {};

TEST_P(TokenizeTest, SplitsAtEveryDelimiterKeepingEmptyItems) {
    const SplitCase &c = GetParam();
    EXPECT_EQ(Tokenize(c.text, c.delimiters), c.items);
}

// Text with n delimiters gives n + 1 items, so ",," gives three; empty text is the exception and
// gives none. In "a, b" with the set ", " the comma and the blank each split, which leaves an
// empty item between them.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizeTest,
    testing::Values(
        SplitCase{"EmptyTextGivesNoItems", "", ",", {}},
        SplitCase{"EmptyTextWithEmptySetGivesNoItems", "", "", {}},
        SplitCase{"SingleItem", "a", ",", {"a"}}, SplitCase{"TwoItems", "a,b", ",", {"a", "b"}},
        SplitCase{"AdjacentDelimitersGiveEmptyItem", "a,,b", ",", {"a", "", "b"}},
        SplitCase{"LeadingDelimiterGivesEmptyFirstItem", ",a", ",", {"", "a"}},
        SplitCase{"TrailingDelimiterGivesEmptyLastItem", "a,", ",", {"a", ""}},
        SplitCase{"OneDelimiterOnlyGivesTwoEmptyItems", ",", ",", {"", ""}},
        SplitCase{"TwoDelimitersOnlyGiveThreeEmptyItems", ",,", ",", {"", "", ""}},
        SplitCase{"SpacesAreNeverTrimmed", " a , b ", ",", {" a ", " b "}},
        SplitCase{"EveryCharacterOfTheSetSplits", "a;b,c", ",;", {"a", "b", "c"}},
        SplitCase{"SetIsNotMatchedAsAWhole", "a, b", ", ", {"a", "", "b"}},
        SplitCase{"EmptySetGivesWholeText", "a,b", "", {"a,b"}},
        SplitCase{
            "NulIsAnOrdinaryByte", std::string("a\0b,c", 5), ",", {std::string("a\0b", 3), "c"}}),
    [](const testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

struct JoinCase {
    const char *name;
    Items items;
    std::string separator;
    std::string text;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const JoinCase &c, std::ostream *os) {
    *os << c.name;
}

class List2StringTest : public testing::TestWithParam<JoinCase> {};

TEST_P(List2StringTest, WritesSeparatorOnlyAfterNonEmptyText) {
    const JoinCase &c = GetParam();
    // The copy is needed because c refers to the stored case: comparing the list with itself would
    // hide a change.
    const Items before = c.items;
    EXPECT_EQ(List2String(c.items, c.separator), c.text);
    EXPECT_EQ(c.items, before);
}

// The rule shows in {"", "", "a", ""}: the text stays empty through two items, becomes "a" without
// a separator, then "a,".
INSTANTIATE_TEST_SUITE_P(
    Cases, List2StringTest,
    testing::Values(JoinCase{"EmptyListGivesEmptyText", {}, ",", ""},
                    JoinCase{"SingleItem", {"a"}, ",", "a"},
                    JoinCase{"TwoItems", {"a", "b"}, ",", "a,b"},
                    JoinCase{"EmptyMiddleItemGivesAdjacentSeparators", {"a", "", "b"}, ",", "a,,b"},
                    JoinCase{"EmptyLastItemGivesTrailingSeparator", {"a", ""}, ",", "a,"},
                    JoinCase{"LeadingEmptyItemLeavesNoTrace", {"", "a"}, ",", "a"},
                    JoinCase{
                        "LeadingEmptyItemsVanishTrailingOneStays", {"", "", "a", ""}, ",", "a,"},
                    JoinCase{"OnlyEmptyItemsGiveEmptyText", {"", ""}, ",", ""},
                    JoinCase{"OnlyEmptyItemsGiveEmptyTextForAnySeparator", {"", "", ""}, "--", ""},
                    JoinCase{"SeparatorInsideItemIsNotEscaped", {"a,b"}, ",", "a,b"},
                    JoinCase{"SeparatorIsWrittenWhole", {"a", "b"}, ", ", "a, b"},
                    JoinCase{"EmptySeparatorConcatenates", {"a", "b"}, "", "ab"}),
    [](const testing::TestParamInfo<JoinCase> &info) { return info.param.name; });

TEST(CommaJoinedText, ItemHoldingACommaComesBackAsTwoItems) {
    // The parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(Tokenize(List2String({"a,b"}, ","), ","), (Items{"a", "b"}));
}

// ",a,b" splits into "", "a", "b"; the empty first item adds nothing when joined, so "a,b" comes
// back.
TEST(CommaJoinedText, TextLosesOnlyItsLeadingCommasOnARoundTrip) {
    const struct {
        std::string text;
        std::string again;
    } cases[] = {{"a,b", "a,b"}, {",a,b", "a,b"}, {"a,,b,", "a,,b,"}, {",,", ""}, {"", ""}};
    for (const auto &c : cases) {
        EXPECT_EQ(List2String(Tokenize(c.text, ","), ","), c.again) << "text [" << c.text << "]";
    }
}

// These names are neither empty nor hold a comma, the conditions under which joining and splitting
// undo each other.
TEST(CommaJoinedText, LongListRoundTripsExactly) {
    Items items;
    for (int i = 0; i < 10000; ++i) {
        items.push_back("name" + std::to_string(i));
    }
    EXPECT_EQ(Tokenize(List2String(items, ","), ","), items);
}

// Zero must still give one digit, and the maximum, 2^64 - 1, needs all 20.
TEST(UllNumberToString, WritesPlainDecimalDigits) {
    EXPECT_EQ(ullNumberToString(0), "0");
    EXPECT_EQ(ullNumberToString(42), "42");
    EXPECT_EQ(ullNumberToString(514), "514");
    EXPECT_EQ(ullNumberToString(std::numeric_limits<unsigned long long>::max()),
              "18446744073709551615");
}

}  // namespace
