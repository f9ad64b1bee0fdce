// The system clock as 100-nanosecond intervals since 1601-01-01 UTC.
#include "source/common/time/time_clock.h"

#include <time.h>

extern "C" int r_time_system_file_time(uint64_t *ticks)
{
    struct timespec ts;
    if (ticks == nullptr || clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0)
        return 1;
    *ticks = (uint64_t)ts.tv_sec * 10000000u + (uint64_t)ts.tv_nsec / 100u + 116444736000000000ull;
    return 0;
}
