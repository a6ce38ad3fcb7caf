/*
 * Checks how comma-separated filter text becomes a list of names and turns back into text. One
 * table of cases runs through both the facility and the severity filter: the text goes in through
 * the StrSet call, then the stored list is compared with items and the text read back with again.
 * Two plain tests check that setting one filter leaves the other alone and that reading alters
 * nothing.
 */
#include <gtest/gtest.h>

#include <list>
#include <ostream>
#include <string>

#include "vornsyslogclient.h"

namespace {

using Items = std::list<std::string>;

struct FilterTextCase {
    const char *name;
    std::string text;
    Items items;
    // Differs from text when the first name is empty, because leading empty names leave no comma
    // behind: ",a,b" is stored as three names but reads back as "a,b".
    std::string again;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const FilterTextCase &c, std::ostream *os) {
    *os << c.name;
}

class FilterTextTest : public testing::TestWithParam<FilterTextCase> {};

TEST_P(FilterTextTest, FacilityTextSplitsAndJoins) {
    const FilterTextCase &c = GetParam();
    VornSyslogSetting s;
    // Filled beforehand so that the test shows the text replacing the list, not adding to it;
    // without this the empty-text case would pass on a setter that did nothing.
    s.FacilityFilterSet({"old", "items"});
    s.FacilityStrSet(c.text);
    EXPECT_EQ(s.FacilityFilterGet(), c.items);
    EXPECT_EQ(s.FacilityStrGet(), c.again);
}

TEST_P(FilterTextTest, SeverityTextSplitsAndJoins) {
    const FilterTextCase &c = GetParam();
    VornSyslogSetting s;
    s.SeverityFilterSet({"old", "items"});
    s.SeverityStrSet(c.text);
    EXPECT_EQ(s.SeverityFilterGet(), c.items);
    EXPECT_EQ(s.SeverityStrGet(), c.again);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTextTest,
    testing::Values(FilterTextCase{"EmptyTextEmptiesTheList", "", {}, ""},
                    FilterTextCase{"OneName", "a", {"a"}, "a"},
                    FilterTextCase{"TwoNames", "a,b", {"a", "b"}, "a,b"},
                    FilterTextCase{"EmptyMiddleNameIsKept", "a,,b", {"a", "", "b"}, "a,,b"},
                    FilterTextCase{"TrailingEmptyNameIsKept", "a,b,", {"a", "b", ""}, "a,b,"},
                    FilterTextCase{"LeadingCommaIsLostInText", ",a,b", {"", "a", "b"}, "a,b"},
                    FilterTextCase{"CommaOnlyGivesTwoEmptyNames", ",", {"", ""}, ""},
                    FilterTextCase{"SpacesStayPartOfNames", "a, b", {"a", " b"}, "a, b"}),
    [](const testing::TestParamInfo<FilterTextCase> &info) { return info.param.name; });

TEST(FilterText, SettingOneFilterLeavesTheOther) {
    VornSyslogSetting s;
    s.FacilityStrSet("auth,local0");
    s.SeverityStrSet("err,crit");
    s.FacilityStrSet("kern");
    EXPECT_EQ(s.SeverityFilterGet(), (Items{"err", "crit"}));
    s.SeverityStrSet("");
    EXPECT_EQ(s.FacilityFilterGet(), (Items{"kern"}));
}

TEST(FilterText, GettersChangeNothing) {
    VornSyslogSetting s;
    s.FacilityFilterSet({"", "a", ""});
    EXPECT_EQ(s.FacilityStrGet(), "a,");
    EXPECT_EQ(s.FacilityStrGet(), "a,");
    EXPECT_EQ(s.FacilityFilterGet(), (Items{"", "a", ""}));
}

}  // namespace
