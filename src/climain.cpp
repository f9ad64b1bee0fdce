// Program entry of halvcmd.
#include <cstdio>
#include <cstring>

#include "buildInfo.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "-v") == 0 ||
            std::strcmp(argv[i], "--version") == 0) {
            std::printf("Version:  %s\nRevision: %s\n", cli::clientVersion, cli::sourceRevision);
            return 0;
        }
    }
    std::fprintf(stderr, "halvcmd: only -version is available in this build.\n");
    return 5;
}
