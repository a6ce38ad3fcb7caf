/*
 * Both log entry points format through one helper into the shared state, usleep adds to it and
 * returns at once, and setenv notes the name before the C library does the work. The state lasts
 * as long as the process, so tests have to reset it.
 */
#include "libc_seams.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vorn::test {

LibcSeams &Seams() {
    static LibcSeams seams;
    return seams;
}

void ResetSeams() {
    Seams() = LibcSeams{};
}

namespace {

void Capture(int priority, const char *format, va_list args) {
    // Longer text is cut to 2047 characters.
    char text[2048];
    std::vsnprintf(text, sizeof(text), format, args);
    Seams().logged.push_back({priority, text});
}

}  // namespace
}  // namespace vorn::test

extern "C" {

// Not taken from <syslog.h>, whose fortified form would rename the very function defined here.
void syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void __syslog_chk(int priority, int flag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vorn::test::Capture(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vorn::test::Capture(priority, format, args);
    va_end(args);
}

int usleep(useconds_t microseconds) {
    auto &seams = vorn::test::Seams();
    seams.sleeps.push_back(microseconds);
    if (seams.on_sleep) {
        // The sleep is already in the list, so its size is the sleep's number, 1 for the first.
        seams.on_sleep(static_cast<int>(seams.sleeps.size()));
    }
    return 0;
}

int setenv(const char *name, const char *value, int overwrite) noexcept {
    auto &seams = vorn::test::Seams();
    seams.setenv_names.push_back(name);
    using Setenv = int (*)(const char *, const char *, int);
    // RTLD_NEXT looks past this definition; calling setenv by name here would recurse.
    static const auto real = reinterpret_cast<Setenv>(dlsym(RTLD_NEXT, "setenv"));
    return real(name, value, overwrite);
}

}  // extern "C"
