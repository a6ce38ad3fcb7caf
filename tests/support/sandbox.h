// A private mount namespace in which this process owns the system's fixed paths: its own /tmp
// and /run (so /var/run) on tmpfs, and /usr under a writable overlay, so tests can create
// "/usr/vorn/syslogclient/scripts" and the fixed sockets without touching the host.
#ifndef VORN_TESTS_SUPPORT_SANDBOX_H
#define VORN_TESTS_SUPPORT_SANDBOX_H

#include <string>

namespace vorn::test {

// Enters the sandbox; must run before the process starts any thread. Answers true when the
// process is now inside one, false with *why set when none can be made here.
bool SandboxEnter(std::string *why);

// Whether SandboxEnter succeeded in this process, and why not.
bool SandboxActive();
const std::string &SandboxUnavailableReason();

}  // namespace vorn::test

// Skips the current test where no sandbox could be made, saying why.
#define VORN_REQUIRE_SANDBOX()                                        \
    do {                                                              \
        if (!::vorn::test::SandboxActive()) {                         \
            GTEST_SKIP() << "needs a private mount namespace: "       \
                         << ::vorn::test::SandboxUnavailableReason(); \
        }                                                             \
    } while (0)

#endif
