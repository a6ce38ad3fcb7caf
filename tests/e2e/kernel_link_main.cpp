// kernel_link TAG DIR NEAR_TO_FAR_MS FAR_TO_NEAR_MS LOSS_PERCENT: a delayed and lossy link made in
// the kernel (kernel_link.h) for a shell test. Prints the near and the far namespace's names (under
// /run/netns) and the far side's IPv4 address on one line, then keeps the link until its stdin
// ends. Exits 77 where this machine
// cannot make one, 1 where it is made but does not delay as asked, 2 on a usage error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_link.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s TAG DIR NEAR_TO_FAR_MS FAR_TO_NEAR_MS LOSS_PERCENT\n",
                     argv[0]);
        return 2;
    }
    vorn::test::LinkShape shape;
    shape.near_to_far_ms = std::atof(argv[3]);
    shape.far_to_near_ms = std::atof(argv[4]);
    shape.loss_percent = std::atof(argv[5]);
    vorn::test::KernelLink link;
    std::string why;
    switch (link.SetUp(argv[1], argv[2], shape, &why)) {
        case vorn::test::LinkState::kReady:
            break;
        case vorn::test::LinkState::kUnavailable:
            std::fprintf(stderr, "kernel_link: %s\n", why.c_str());
            return 77;
        case vorn::test::LinkState::kBroken:
            std::fprintf(stderr, "kernel_link: %s\n", why.c_str());
            return 1;
    }
    std::printf("%s %s %s\n", link.NearName().c_str(), link.FarName().c_str(),
                vorn::test::kFarIpv4);
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
