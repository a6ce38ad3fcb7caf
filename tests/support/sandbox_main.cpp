// main() of test binaries whose tests need the sandbox. Every test case runs as a process of its
// own under CTest, so each enters a sandbox of its own and they can run in parallel.
#include <gtest/gtest.h>

#include "support/sandbox.h"

int main(int argc, char **argv) {
    vorn::test::SandboxEnter(nullptr);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
