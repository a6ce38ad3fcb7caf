// The report between the helper and the library: every message the helper writes reads back as
// what it said, and a line of anything else is passed over rather than misread.
#include "rules/connection_test_report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vorn::report {
namespace {

// The line comes from the helper's own writing functions and the other members are what ParseLine
// must make of it, so both sides are tested against each other.
struct Case {
    const char *name;
    std::string line;  // with its LF, as written
    Message::Kind kind;
    int stage;
    std::string key;
    std::string text;
    bool delivered;
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

class Messages : public testing::TestWithParam<Case> {};

TEST_P(Messages, ReadBackAsWritten) {
    const Case &c = GetParam();
    // An ASSERT, because back() on an empty string is undefined.
    ASSERT_FALSE(c.line.empty());
    EXPECT_EQ(c.line.back(), '\n');
    // The first LF must also be the last character, or a reader that splits on LF would see two
    // messages.
    EXPECT_EQ(c.line.find('\n'), c.line.size() - 1) << "one line";
    // ParseLine takes the line without its LF.
    const Message message = ParseLine(c.line.substr(0, c.line.size() - 1));
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.stage, c.stage);
    EXPECT_EQ(message.key, c.key);
    EXPECT_EQ(message.text, c.text);
    EXPECT_EQ(message.delivered, c.delivered);
}

// The done values carry on the numbering of the stages, 4 and 5 after 1 to 3, while fail and pass
// leave the stage at 0. An empty reason is replaced by a general one, so a failure is never
// without text.
INSTANTIATE_TEST_SUITE_P(
    Each, Messages,
    testing::Values(
        Case{"StageResolving", StageLine(kResolving), Message::kStage, 1, "", "", false},
        Case{"StageConnecting", StageLine(kConnecting), Message::kStage, 2, "", "", false},
        Case{"StageTls", StageLine(kTls), Message::kStage, 3, "", "", false},
        Case{"DoneSent", DoneLine(kSent), Message::kDone, 4, "", "", false},
        Case{"DoneConfirmed", DoneLine(kConfirmed), Message::kDone, 5, "", "", false},
        Case{"FailWithKey", FailLine("server_port", "no TCP connection to the server"),
             Message::kFail, 0, "server_port", "no TCP connection to the server", false},
        Case{"FailWithoutKey", FailLine("", "cannot write the record"), Message::kFail, 0, "",
             "cannot write the record", false},
        // A reason with a line break would be a second message.
        Case{"FailOnOneLine", FailLine("server_addr", "a\nb\tc"), Message::kFail, 0, "server_addr",
             "a?b?c", false},
        Case{"FailWithoutText", FailLine("server_port", ""), Message::kFail, 0, "server_port",
             "the test failed", false},
        Case{"PassDelivered", PassLine(true), Message::kPass, 0, "", "", true},
        Case{"PassSent", PassLine(false), Message::kPass, 0, "", "", false}),
    [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// Words must match exactly: a missing or unknown stage, a longer word, another case, or a space
// before or after makes the line unknown.
TEST(OtherLines, ArePassedOver) {
    for (const char *line : {"", "stage", "stage handshake", "done ", "passed", "pass later",
                             "Stage resolving", " stage resolving", "stage resolving "}) {
        EXPECT_EQ(ParseLine(line).kind, Message::kUnknown) << '"' << line << '"';
    }
}

}  // namespace
}  // namespace vorn::report
