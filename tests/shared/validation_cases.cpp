/*
 * Turns a text table of kind|verdict|value lines into test cases, decoding escapes in the value.
 * Blank lines and those starting with # are passed over but still counted. Whatever cannot be read
 * becomes a case of kind "unreadable" instead of being dropped, so a broken table shows up as a
 * failing test.
 */
#include "validation_cases.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

// The escapes of the table: \n \t \s \\ and \*N,C.
bool Decode(const std::string &text, std::string *value) {
    value->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            value->push_back(text[i]);
            continue;
        }
        // Steps on to the escape letter; a backslash that ends the text has none and is refused.
        if (++i == text.size()) {
            return false;
        }
        switch (text[i]) {
            case 'n':
                value->push_back('\n');
                break;
            case 't':
                value->push_back('\t');
                break;
            case 's':
                value->push_back(' ');
                break;
            case '\\':
                value->push_back('\\');
                break;
            case '*': {
                const std::size_t comma = text.find(',', i);
                // Refuses a missing comma, a missing character after it and an empty count.
                if (comma == std::string::npos || comma + 1 >= text.size() || comma == i + 1) {
                    return false;
                }
                const std::string count = text.substr(i + 1, comma - i - 1);
                for (char c : count) {
                    if (!std::isdigit(static_cast<unsigned char>(c))) {
                        return false;
                    }
                }
                // For \*3,a this appends "aaa". The repeated character is taken raw, and i stops
                // on it so that the loop's own step moves past.
                value->append(std::strtoul(count.c_str(), nullptr, 10), text[comma + 1]);
                i = comma + 1;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

std::vector<ValidationCase> LoadValidationCases(const std::string &path) {
    std::vector<ValidationCase> cases;
    std::ifstream in(path);
    if (!in) {
        cases.push_back({0, "unreadable", "", path});
        return cases;
    }
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        if (text.empty() || text[0] == '#') {
            continue;
        }
        ValidationCase item;
        item.line = line;
        const std::size_t first = text.find('|');
        // Only the first two bars split the line, so the value may hold further bars itself.
        // Without a first bar, npos is carried over and the line is unreadable.
        const std::size_t second = first == std::string::npos ? first : text.find('|', first + 1);
        if (second == std::string::npos || !Decode(text.substr(second + 1), &item.value)) {
            cases.push_back({line, "unreadable", "", text});
            continue;
        }
        item.kind = text.substr(0, first);
        item.verdict = text.substr(first + 1, second - first - 1);
        cases.push_back(item);
    }
    return cases;
}
