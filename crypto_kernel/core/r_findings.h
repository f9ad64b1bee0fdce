/*
 * The status list of an object that checks record their findings on: a
 * certificate or a CRL. Such an object is often shared (a store's trust
 * anchor, a store's CRL) and checked by many threads at once, for as long as
 * the process runs, so the list changes and is read under the object's lock,
 * and a finding the list holds already (same code, source file and line) is
 * not added again: the list holds each distinct finding of its object once,
 * in the order first met, and remembers which of them was met last.
 */
#ifndef CRYPTO_KERNEL_CORE_R_FINDINGS_H
#define CRYPTO_KERNEL_CORE_R_FINDINGS_H

#ifdef __cplusplus

#include <cstddef>
#include <cstdint>
#include <vector>

#include "r_types.h"

/* One finding: {library << 24 | function << 12 | reason}, where it was met. */
struct r_finding {
    int32_t code;
    const char *file; /* static text, or null */
    int32_t line;
};

class r_finding_list {
public:
    /* Each call takes the object lock of `locks` (the set the object counts
     * its references under; none for a null set) and gives 0, the failure
     * of taking it, or R_ERROR_ALLOC_FAILURE. */

    /* Records the finding unless the list holds it already; either way it
     * is the finding met last. */
    int add(R_LOCK_SET *locks, const r_finding &finding);
    /* The finding met last (last), or the one at the read position, which
     * advance moves past it; R_ERROR_NOT_FOUND when there is none. */
    int next(R_LOCK_SET *locks, bool last, bool advance, r_finding *out);
    /* Empties the list and its read position. */
    int clear(R_LOCK_SET *locks);

private:
    std::vector<r_finding> findings_;
    size_t pos_ = 0;
    size_t last_ = 0; /* index of the finding met last, while there is one */
};

#endif

#endif
