// Stand-in for the system clock read as the count of 100-nanosecond
// intervals since 1601-01-01 UTC (what the time object was written against).
#ifndef HALV_SOURCE_COMMON_TIME_TIME_CLOCK_H
#define HALV_SOURCE_COMMON_TIME_TIME_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success; non-zero when the clock cannot be read. */
int r_time_system_file_time(uint64_t *ticks);

#ifdef __cplusplus
}
#endif

#endif
