// Stand-ins for a few C library calls, defined by the test binary so that the library's code in
// it binds to them: sleeps are counted instead of slept, system-log lines are captured instead of
// sent, and setenv calls are recorded, so a test can tell that the process environment was never
// changed. Everything else passes through.
#ifndef VORN_TESTS_SERVICE_LIBC_SEAMS_H
#define VORN_TESTS_SERVICE_LIBC_SEAMS_H

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::test {

struct LogLine {
    int priority;
    std::string text;
    bool operator==(const LogLine &other) const {
        return priority == other.priority && text == other.text;
    }
    friend void PrintTo(const LogLine &line, std::ostream *os) {
        *os << "(" << line.priority << ", \"" << line.text << "\")";
    }
};

struct LibcSeams {
    std::vector<LogLine> logged;
    std::vector<useconds_t> sleeps;
    // Runs on every sleep with its number, counted from 1.
    std::function<void(int)> on_sleep;
    std::vector<std::string> setenv_names;
};

// Cleared by Reset(); tests read and set it directly.
LibcSeams &Seams();
void ResetSeams();

}  // namespace vorn::test

#endif
