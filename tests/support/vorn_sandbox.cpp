// vorn-sandbox COMMAND [ARG...]: runs a command inside the test sandbox. Exits 77 (the skip code
// of CTest) with a line saying why when no sandbox can be made here.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/sandbox.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vorn-sandbox COMMAND [ARG...]\n");
        return 2;
    }
    std::string why;
    if (!vorn::test::SandboxEnter(&why)) {
        std::fprintf(stderr, "vorn-sandbox: no private mount namespace here: %s\n", why.c_str());
        return 77;
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
