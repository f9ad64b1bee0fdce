// Bytes held through operator new in this test program: the current amount
// and the peak since the last reset, for bounds on what a check may hold.
#pragma once

#include <cstddef>

namespace allocmeter {

/* Starts a new peak at the current amount. */
void reset_peak();
/* The most held at once since reset_peak, above what was held then. */
size_t peak_above_reset();

}  // namespace allocmeter
