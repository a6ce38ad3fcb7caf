// The tool's value rules against the table of values that the scripts' checks run too.
#include "rules/value_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "validation_cases.h"

namespace {

using vorn::FilterKind;
using vorn::ServerKind;

// The verdict the tool's rules give, in the table's words.
std::string Verdict(const ValidationCase &item) {
    // Server verdicts name the kind of address found, while the other rules give a plain accept or
    // refuse. A refused server uses the same word as they do.
    const auto word = [](bool accepted) { return accepted ? "accept" : "refuse"; };
    if (item.kind == "server") {
        switch (vorn::ServerKindOf(item.value)) {
            case ServerKind::kIpv4:
                return "ipv4";
            case ServerKind::kIpv6:
                return "ipv6";
            case ServerKind::kName:
                return "name";
            case ServerKind::kNone:
                return "refuse";
        }
    }
    if (item.kind == "port") {
        return word(vorn::IsPort(item.value));
    }
    if (item.kind == "transport") {
        return word(vorn::IsTransport(item.value));
    }
    if (item.kind == "ca_path") {
        return word(vorn::IsSafePath(item.value));
    }
    if (item.kind == "facilities") {
        return word(vorn::IsFilterList(FilterKind::kFacility, item.value));
    }
    if (item.kind == "severities") {
        return word(vorn::IsFilterList(FilterKind::kSeverity, item.value));
    }
    // Returned as a verdict so that a table line of an unknown kind fails the comparison with this
    // text in the message, rather than passing unnoticed.
    return "no rule for kind " + item.kind;
}

class SharedValueCase : public testing::TestWithParam<ValidationCase> {};

TEST_P(SharedValueCase, ToolRuleGivesTheTablesVerdict) {
    const ValidationCase &item = GetParam();
    // Stops at a line the loader could not split or decode, printing its raw text, or the path if
    // the table itself did not open.
    ASSERT_NE(item.kind, "unreadable") << item.value;
    EXPECT_EQ(Verdict(item), item.verdict) << item.kind << " \"" << item.value << "\"";
}

// The loader yields a case even when the table cannot be opened, so the suite is not left empty in
// that event. Test names must be unique and hold only letters, digits and underscores, so the line
// number is used rather than the value.
INSTANTIATE_TEST_SUITE_P(Table, SharedValueCase,
                         testing::ValuesIn(LoadValidationCases(VORN_VALIDATION_CASES)),
                         [](const testing::TestParamInfo<ValidationCase> &info) {
                             return info.param.kind == "unreadable"
                                        ? "unreadable_line_" + std::to_string(info.param.line)
                                        : info.param.kind + "_line_" +
                                              std::to_string(info.param.line);
                         });

}  // namespace
