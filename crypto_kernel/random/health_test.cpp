/*
 * The continuous health tests of NIST SP 800-90B section 4.4 applied to the
 * credited samples of entropy sources: the repetition count test and the
 * adaptive proportion test (windows of 64 and 4096 samples).
 */
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>

// Watches an entropy source for getting stuck or turning lopsided, sample by sample.
// ri_entropy_health_test is the way in: at the first tested sample it builds a repetition test and
// two proportion tests from the claimed bits per sample, then runs the sample through them in turn
// and stops at the first that objects. The test state hangs on the source and comes from its mem,
// and the first sample fixes the sample size. A higher claim later on tightens the cutoffs, while
// a lower one leaves them as they are.
struct R_CK_HEALTH_RCT {
    unsigned char prev[64];
    unsigned int size;
    unsigned int count;
    int cutoff;
    unsigned long seen;
    int h;
};

struct R_CK_HEALTH_APT {
    unsigned char ref[64];
    unsigned int size;
    unsigned int matches;
    unsigned int window;
    unsigned int in_window;
    int cutoff;
    int h;
};

namespace {

constexpr unsigned int kMaxSample = 64;

/* Cutoffs for a false-positive probability of 2^-30, by H = 1 .. 31. */
const int kApt64[31] = {51, 35, 24, 16, 12, 9, 7, 5, 4, 4, 3, 3, 2, 2, 2, 2,
                        1,  1,  1,  1,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const int kApt4096[31] = {2240, 1193, 643, 354, 200, 117, 71, 45, 30, 21, 15, 11, 9, 7, 6, 5,
                          4,    4,    3,   3,   3,   2,   2,  2,  2,  2,  1,  1,  1, 1, 1};

// Needs h >= 1, since it divides by h. The division rounds up, giving 1 + ceil(30 / h): h = 1
// gives 31, h = 8 gives 1 + 37 / 8 = 5, and from h = 30 on the result stays at 2.
int rct_cutoff_for(int h)
{
    return 1 + (30 + h - 1) / h;
}

}  // namespace

extern "C" {

int ri_health_rct_new(R_CK_HEALTH_RCT **out, unsigned int size, int h, R_MEM *mem)
{
    if (!out)
        return R_CK_RND_E_NULL;
    if (size == 0 || size > kMaxSample || h < 1 || h > static_cast<int>(8 * size))
        return R_CK_RND_E_BAD_VALUE;
    void *p = nullptr;
    if (r_mem_alloc(&p, sizeof(R_CK_HEALTH_RCT), mem, R_MEM_FLAG_ZERO) != 0)
        return R_CK_RND_E_NO_MEMORY;
    auto *t = static_cast<R_CK_HEALTH_RCT *>(p);
    t->size = size;
    t->h = h;
    t->cutoff = rct_cutoff_for(h);
    *out = t;
    return 0;
}

int ri_health_rct_cutoff(const R_CK_HEALTH_RCT *t)
{
    return t ? t->cutoff : 0;
}

int ri_health_rct_run(R_CK_HEALTH_RCT *t, const unsigned char *sample, unsigned int size, int h)
{
    if (!t || !sample)
        return R_CK_RND_E_NULL;
    if (size != t->size)
        return R_CK_RND_E_BAD_LENGTH;
    if (h > t->h) {
        t->h = h;
        t->cutoff = rct_cutoff_for(h);
    }
    // A run starts with the first sample or with one that differs from prev, and that sample
    // counts as 1. With a cutoff of 5 the fifth equal sample in a row fails, and so does each
    // further repeat, because count is reset only by a different sample.
    if (t->seen++ == 0 || std::memcmp(t->prev, sample, size) != 0) {
        std::memcpy(t->prev, sample, size);
        t->count = 1;
        return 0;
    }
    if (static_cast<int>(++t->count) >= t->cutoff)
        return R_CK_RND_E_FAILED;
    return 0;
}

void ri_health_rct_free(R_CK_HEALTH_RCT *t, R_MEM *mem)
{
    if (t)
        ri_mem_clear_free(t, sizeof *t, mem);
}

int ri_health_apt_cutoff(unsigned int window, int h)
{
    // Samples of four bytes or more may claim over 31 bits, past the end of the tables. The cutoff
    // is then 0, and ri_health_apt_run fails at the first match in a window.
    if (h < 1 || h > 31)
        return 0;
    return window == 64 ? kApt64[h - 1] : window == 4096 ? kApt4096[h - 1] : 0;
}

int ri_health_apt_new(R_CK_HEALTH_APT **out, unsigned int size, unsigned int window, int h, R_MEM *mem)
{
    if (!out)
        return R_CK_RND_E_NULL;
    if (window != 64 && window != 4096)
        return R_CK_RND_E_NOT_FOUND;
    if (size == 0 || size > kMaxSample || h < 1 || h > static_cast<int>(8 * size))
        return R_CK_RND_E_BAD_VALUE;
    void *p = nullptr;
    if (r_mem_alloc(&p, sizeof(R_CK_HEALTH_APT), mem, R_MEM_FLAG_ZERO) != 0)
        return R_CK_RND_E_NO_MEMORY;
    auto *t = static_cast<R_CK_HEALTH_APT *>(p);
    t->size = size;
    t->window = window;
    t->in_window = window; /* the first sample opens a window */
    t->h = h;
    t->cutoff = ri_health_apt_cutoff(window, h);
    *out = t;
    return 0;
}

int ri_health_apt_run(R_CK_HEALTH_APT *t, const unsigned char *sample, unsigned int size, int h)
{
    if (!t || !sample)
        return R_CK_RND_E_NULL;
    if (size != t->size)
        return R_CK_RND_E_BAD_LENGTH;
    if (h > t->h) {
        if (h > static_cast<int>(8 * size))
            return R_CK_RND_E_BAD_VALUE;
        t->h = h;
        t->cutoff = ri_health_apt_cutoff(t->window, h);
    }
    // The sample that opens a window becomes its reference and is not itself counted as a match.
    if (t->in_window >= t->window) {
        std::memcpy(t->ref, sample, size);
        t->in_window = 0;
        t->matches = 0;
        return 0;
    }
    ++t->in_window;
    // The comparison is strict: for h = 1 and a window of 64 the cutoff is 51, so the 52nd match
    // fails. matches moves only when the sample equals ref.
    if (std::memcmp(t->ref, sample, size) == 0 && static_cast<int>(++t->matches) > t->cutoff)
        return R_CK_RND_E_FAILED;
    return 0;
}

void ri_health_apt_free(R_CK_HEALTH_APT *t, R_MEM *mem)
{
    if (t)
        ri_mem_clear_free(t, sizeof *t, mem);
}

int ri_entropy_health_test(R_CK_ENTROPY_SOURCE *src, int flags, const unsigned char *sample, unsigned int size,
                           int *bits)
{
    if (flags & 1)
        return 0;
    if (!src || !sample || !bits)
        return R_CK_RND_E_NULL;
    int st = 0;
    // rct also marks that the whole set exists, so a partly built set must be taken down
    // completely; otherwise the next call would skip creation and run with tests absent.
    if (!src->rct) {
        st = ri_health_rct_new(&src->rct, size, *bits, src->mem);
        if (st == 0)
            st = ri_health_apt_new(&src->apt[0], size, 64, *bits, src->mem);
        if (st == 0)
            st = ri_health_apt_new(&src->apt[1], size, 4096, *bits, src->mem);
        if (st) {
            ri_health_rct_free(src->rct, src->mem);
            ri_health_apt_free(src->apt[0], src->mem);
            ri_health_apt_free(src->apt[1], src->mem);
            src->rct = nullptr;
            src->apt[0] = src->apt[1] = nullptr;
        }
    }
    if (st == 0)
        st = ri_health_rct_run(src->rct, sample, size, *bits);
    // Ends at the first null entry, so the array needs one after the two tests.
    for (int i = 0; st == 0 && src->apt[i]; ++i)
        st = ri_health_apt_run(src->apt[i], sample, size, *bits);
    // Lack of memory is no fault of the source: the sample passes but is credited with 0 bits, and
    // the next call tries to build the tests again.
    if (st == R_CK_RND_E_NO_MEMORY) {
        *bits = 0;
        return 0;
    }
    if (st == R_CK_RND_E_FAILED) {
        src->flags |= R_CK_SRC_F_HEALTH;
        return R_CK_RND_E_FAILED;
    }
    // Covers a test that could not be run, such as a sample whose size differs from the first one.
    // The caller sees the same status as for a failed test; only the flag on the source tells them
    // apart.
    if (st) {
        src->flags |= R_CK_SRC_F_NO_TEST;
        return R_CK_RND_E_FAILED;
    }
    return 0;
}

}  // extern "C"
