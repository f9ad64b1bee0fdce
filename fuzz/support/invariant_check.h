// The fuzz targets' check of an invariant: a failed one names itself (its
// line and condition) before the target aborts, so that a finding says which
// one broke.
#pragma once

#include <cstdio>
#include <cstdlib>

#define check(condition)                                                                     \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "invariant broken at line %d: %s\n", __LINE__, #condition); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (false)
