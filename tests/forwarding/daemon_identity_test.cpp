// The path of the daemon the forwarder runs and checks its processes against.
#include "forwarder/daemon_identity.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

// What an upgrade or a distribution's alternatives link to is the daemon's identity, so the path
// is the real file, not a link to it.
TEST(ResolvedProgramPath, IsTheRealFileOfTheFirstInTheChildrensPath) {
    char expected[PATH_MAX];
    ASSERT_NE(realpath("/bin/sh", expected), nullptr);
    EXPECT_EQ(vorn::helper::ResolvedProgramPath("sh"), expected);
}

// A program that is nowhere in the children's PATH is none, even beside the caller.
TEST(ResolvedProgramPath, IsEmptyForAProgramOnlyInTheWorkingDirectory) {
    TempDir dir;
    const std::string name = "vorn-only-here";
    std::ofstream(dir.Path(name)) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(dir.Path(name).c_str(), 0755), 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(vorn::helper::ResolvedProgramPath(name), "");
}

}  // namespace
