// Wait between control retries. The stream layer waits with a readiness
// timeout; here a plain monotonic sleep does the same job.

#include <cerrno>
#include <ctime>

#include "source/common/bio/r_bio_int.h"

extern "C" void r_sleep_us(long usec)
{
    if (usec <= 0)
        return;
    struct timespec req;
    req.tv_sec = usec / 1000000;
    req.tv_nsec = (usec % 1000000) * 1000;
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}
