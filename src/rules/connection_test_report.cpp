/*
 * Turns the steps and the outcome of a connection test into text lines and back. The writers end
 * their line with LF, while ParseLine expects it already removed. StageOf and the stage writers
 * share kNames, so both directions use the same spelling.
 */
#include "rules/connection_test_report.h"

namespace vorn::report {
namespace {

// Indexed by Stage value, which starts at 1; slot 0 is null and must not be compared or printed.
const char *const kNames[] = {nullptr, "resolving", "connecting", "tls", "sent", "confirmed"};
constexpr int kLast = kConfirmed;

int StageOf(const std::string &name) {
    for (int stage = 1; stage <= kLast; ++stage) {
        if (name == kNames[stage]) {
            return stage;
        }
    }
    return 0;
}

bool StartsWith(const std::string &line, const char *prefix, std::string *rest) {
    const std::string start = prefix;
    if (line.compare(0, start.size(), start) != 0) {
        return false;
    }
    *rest = line.substr(start.size());
    return true;
}

}  // namespace

std::string StageLine(Stage stage) {
    return std::string("stage ") + kNames[stage] + "\n";
}

std::string DoneLine(Stage stage) {
    return std::string("done ") + kNames[stage] + "\n";
}

std::string FailLine(const std::string &key, const std::string &text) {
    // An empty key with "no\nroute" gives "fail -", a tab and "no?route". OneLine also replaces a
    // tab inside the key, so the first tab in the line is the separator.
    return "fail " + (key.empty() ? std::string("-") : OneLine(key)) + "\t" + OneLine(text) + "\n";
}

std::string PassLine(bool delivered) {
    return delivered ? "pass delivered\n" : "pass sent\n";
}

Message ParseLine(const std::string &line) {
    Message message;
    std::string rest;
    if (StartsWith(line, "stage ", &rest) || StartsWith(line, "done ", &rest)) {
        message.stage = StageOf(rest);
        // An unlisted stage name leaves the kind at kUnknown.
        if (message.stage != 0) {
            message.kind = line[0] == 's' ? Message::kStage : Message::kDone;
        }
    } else if (StartsWith(line, "fail ", &rest)) {
        const std::size_t tab = rest.find('\t');
        message.kind = Message::kFail;
        // Without a tab the whole rest is taken as the reason and no key is named.
        message.key = tab == std::string::npos ? "" : rest.substr(0, tab);
        message.text = tab == std::string::npos ? rest : rest.substr(tab + 1);
        if (message.key == "-") {
            message.key.clear();
        }
        if (message.text.empty()) {
            message.text = "the test failed";
        }
    } else if (line == "pass delivered" || line == "pass sent") {
        message.kind = Message::kPass;
        message.delivered = line == "pass delivered";
    }
    return message;
}

std::string OneLine(const std::string &text) {
    std::string line = text;
    for (char &c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return line;
}

}  // namespace vorn::report
