// The shared table of values (validation_cases.txt), read for the C++ side.
#ifndef VORN_TESTS_VALIDATION_CASES_H
#define VORN_TESTS_VALIDATION_CASES_H

#include <ostream>
#include <string>
#include <vector>

struct ValidationCase {
    int line = 0;
    std::string kind;
    std::string verdict;
    std::string value;
};

// Names a case in test output by its line rather than its bytes.
inline void PrintTo(const ValidationCase &item, std::ostream *out) {
    *out << "line " << item.line;
}

// The cases of the table at path; a line it cannot read comes back as kind "unreadable".
std::vector<ValidationCase> LoadValidationCases(const std::string &path);

#endif
