/*
 * Processor feature detection. The cache is a set of atomics so that threads
 * that probe at the same time, or a module that overrides the cache while
 * others read it, never race; two threads probing at once store the same
 * values.
 */
#include "crypto_kernel/core/r_cpu.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define R_CPU_X86 1
#else
#define R_CPU_X86 0
#endif

namespace {

// Cached words have the mask already applied, so readers need not consult g_mask.
std::atomic<uint32_t> g_words[R_CPU_FEATURE_WORDS];
// Doubles as the sign that nothing has been cached yet: readers that find R_CPU_FAMILY_UNKNOWN
// probe first.
std::atomic<uint32_t> g_family{R_CPU_FAMILY_UNKNOWN};
std::atomic<uint32_t> g_mask[R_CPU_FEATURE_WORDS];
/* Moves on every change of the cache, so that a choice made from it can be
 * kept until the features it was made from change. */
std::atomic<uint32_t> g_generation{1};

void cache_changed()
{
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

constexpr uint32_t bit(unsigned n)
{
    return 1u << n;
}

/* Leaf 0 EDX of the vendors told apart (little-endian register text). */
constexpr uint32_t kVendorAmd = 0x69746e65;     /* "enti" of AuthenticAMD */
constexpr uint32_t kVendorCentaur = 0x48727561; /* "aurH" of CentaurHauls */

struct Regs {
    uint32_t eax, ebx, ecx, edx;
};

Regs cpuid(uint32_t leaf, uint32_t subleaf)
{
    uint32_t r[4] = {0, 0, 0, 0};
    ri_cpu_cpuid(leaf, subleaf, r);
    return Regs{r[0], r[1], r[2], r[3]};
}

/* Family code from the vendor and the leaf 1 signature. May clear the
 * PadLock enable bits of word 4 on early Centaur steppings. */
uint32_t family_code(uint32_t vendor_edx, uint32_t signature, uint32_t words[R_CPU_FEATURE_WORDS])
{
    const uint32_t stepping = signature & 0xF;
    const uint32_t model = (signature >> 4) & 0xF;
    const uint32_t family = (signature >> 8) & 0xF;
    const uint32_t ext_model = (signature >> 16) & 0xF;
    const uint32_t ext_family = (signature >> 20) & 0xFF;
    // Folds the extended family into the key so that later families stay distinct: family 0x17 is
    // reported as base 0xF plus extended 8, giving 0x8F.
    const uint32_t fam_key = ext_family * 16 + family;
    // For signature 0x906E9 the family is 6, the model 0xE and the extended model 9, so the full
    // model is 0x9E and the code 0x1014.
    const uint32_t full_model = (ext_model << 4) | model;

    if (vendor_edx == kVendorAmd) {
        switch (fam_key) {
        case 0x04: return 0x1004;
        case 0x05: return 0x3006;
        case 0x06: return 0x3007;
        case 0x0F: return 0x3008;
        case 0x6F: return 0x300A; /* family 0x15 */
        case 0x5F: return 0x300B; /* family 0x14 */
        case 0x8F: return 0x300D; /* family 0x17 */
        default: return 0x3009;
        }
    }
    if (vendor_edx == kVendorCentaur) {
        switch (family * 256 + model) {
        case 0x608: return 0x4020;
        case 0x609: return 0x4021;
        case 0x60A:
        case 0x60D: return 0x4022;
        default:
            if (stepping <= 2)
                words[4] &= ~(bit(7) | bit(9));
            return 0x4023;
        }
    }
    // Every vendor other than the two above is classified by this table, and an unlisted family
    // falls to 0x100A.
    switch (fam_key) {
    case 0x04: return 0x1004;
    case 0x05: return 0x1005;
    case 0x06:
        switch (full_model) {
        case 0x09: return 0x1009;
        case 0x0F:
        case 0x17:
        case 0x1A:
        case 0x1D: return 0x100A;
        case 0x1C:
        case 0x26:
        case 0x36: return 0x100B;
        case 0x25:
        case 0x2C:
        case 0x2F: return 0x100C;
        case 0x2A:
        case 0x2D: return 0x100D;
        case 0x3A:
        case 0x3E: return 0x100E;
        case 0x3C:
        case 0x3F:
        case 0x45:
        case 0x46: return 0x100F;
        case 0x3D:
        case 0x47:
        case 0x4F:
        case 0x56: return 0x1010;
        case 0x4E:
        case 0x5E: return 0x1011;
        case 0x8E:
        case 0x9E: return 0x1014;
        case 0x37: return 0x1020;
        default: return 0x1006;
        }
    case 0x07: return 0x2001;
    case 0x0F: return model < 3 ? 0x1007 : 0x1008;
    case 0x1F: return 0x2002;
    default: return 0x100A;
    }
}

/* Reads all ten words; the caller copies what it was asked for. */
uint32_t probe_all(uint32_t words[R_CPU_FEATURE_WORDS])
{
    // Leaves the processor does not offer must read as no features, so every word starts at zero.
    std::memset(words, 0, sizeof(uint32_t) * R_CPU_FEATURE_WORDS);
    uint32_t dummy[4];
    // This leaf number is a query to ri_cpu_cpuid about whether CPUID can be used at all, not a
    // real leaf. A result of 3 or 4 ends the probe with all words zero.
    const int avail = ri_cpu_cpuid(0xFFFFFFFFu, 0, dummy);
    if (avail == 3)
        return 3;
    if (avail == 4)
        return 0x1004;

    const Regs l0 = cpuid(0, 0);
    const uint32_t max_basic = l0.eax;
    const uint32_t vendor_edx = l0.edx;
    if (max_basic == 0)
        return 0x1004;
    // The extended ranges each report their own highest leaf. It is checked before a leaf is read,
    // because an unsupported leaf may return unrelated data instead of zeros.
    const uint32_t max_ext = cpuid(0x80000000u, 0).eax;
    const uint32_t max_centaur = cpuid(0xC0000000u, 0).eax;

    const Regs l1 = cpuid(1, 0);
    words[0] = l1.ecx;
    words[1] = l1.edx;
    if (max_ext >= 0x80000001u) {
        const Regs r = cpuid(0x80000001u, 0);
        words[2] = r.ecx;
        words[3] = r.edx;
    }
    if (max_centaur >= 0xC0000001u)
        words[4] = cpuid(0xC0000001u, 0).edx;
    if (max_basic >= 7) {
        const Regs r = cpuid(7, 0);
        words[5] = r.ebx;
        words[6] = r.ecx;
        // EDX of leaf 7 goes to word 9, since words 7 and 8 hold the state components from leaf
        // 13.
        words[9] = r.edx;
    }
    if (max_basic >= 13) {
        const Regs r = cpuid(0xD, 0);
        words[7] = r.eax;
        words[8] = r.edx;
    }

    if (!(words[0] & bit(26))) { /* no XSAVE: derive the basic state components */
        // x87 or MMX implies state component 0, and SSE implies component 1.
        if (words[1] & (bit(23) | bit(0)))
            words[7] |= bit(0);
        if (words[1] & bit(25))
            words[7] |= bit(1);
    }

    bool sse_off = false, avx_off = false, avx512_off = false;
    // XGETBV raises an invalid-opcode fault unless this bit is set, so the test must come before
    // the read.
    if (words[0] & bit(27)) { /* OSXSAVE: ask the operating system */
        const uint64_t xcr0 = ri_cpu_xgetbv(0);
        // XCR0 tells which registers the system saves on a context switch: bit 1 XMM, bit 2 the
        // upper YMM halves, bits 5 to 7 the AVX-512 state, all three needed. Losing a lower level
        // also turns off the higher ones. A value of 7 keeps SSE and AVX and sets only avx512_off.
        if (!(xcr0 & 0x2))
            sse_off = avx_off = avx512_off = true;
        if (!(xcr0 & 0x4))
            avx_off = avx512_off = true;
        if ((xcr0 & 0xE0) != 0xE0)
            avx512_off = true;
    } else {
        // Without OSXSAVE the wide registers cannot be enabled, but SSE stays on because its state
        // does not depend on XSAVE.
        avx_off = avx512_off = true;
    }

    const uint32_t code = family_code(vendor_edx, l1.eax, words);

    if (sse_off) {
        // SSE and SSE2 here, then SSE3, SSSE3, SSE4.1 and SSE4.2 in word 0, and SSE4a in word 2.
        words[1] &= ~(bit(25) | bit(26));
        words[0] &= ~(bit(0) | bit(9) | bit(19) | bit(20));
        words[2] &= ~bit(6);
    }
    if (avx_off) {
        // FMA, AVX and F16C, followed by AVX2 in word 5 and XOP in word 2.
        words[0] &= ~(bit(12) | bit(28) | bit(29));
        words[5] &= ~bit(5);
        words[2] &= ~bit(11);
        // The vector AES and carry-less instructions work on YMM registers.
        words[6] &= ~(bit(9) | bit(10));
    }
    if (avx512_off)
        words[5] &= ~(bit(16) | bit(21) | bit(26) | bit(27) | bit(28) | bit(30) | bit(31));
    return code;
}

// The words are stored before the family, whose release store pairs with the readers' acquire
// load: a thread that sees a known family for the first time also sees its words. Words from n
// upward keep their old values. The generation moves last.
void store_cache(uint32_t family, const uint32_t *words, int n)
{
    for (int i = 0; i < n; ++i)
        g_words[i].store(words[i] & ~g_mask[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    g_family.store(family, std::memory_order_release);
    cache_changed();
}

void refresh_cache()
{
    uint32_t words[R_CPU_FEATURE_WORDS];
    const uint32_t code = probe_all(words);
    store_cache(code, words, R_CPU_FEATURE_WORDS);
}

}  // namespace

extern "C" {

int ri_cpu_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4])
{
#if R_CPU_X86
    // Answers the availability query without executing CPUID; 5 is neither of the values that stop
    // probe_all.
    if (leaf == 0xFFFFFFFFu)
        return 5;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    if (out) {
        out[0] = a;
        out[1] = b;
        out[2] = c;
        out[3] = d;
    }
    return 0;
#else
    (void)leaf;
    (void)subleaf;
    if (out)
        std::memset(out, 0, 4 * sizeof(uint32_t));
    return 3; /* no CPUID on this processor */
#endif
}

#if R_CPU_X86
// The target attribute allows XGETBV in this function alone, without building the whole file for
// XSAVE. Callers must have seen the OSXSAVE bit first.
__attribute__((target("xsave"))) uint64_t ri_cpu_xgetbv(uint32_t reg)
{
    return _xgetbv(reg);
}
#else
uint64_t ri_cpu_xgetbv(uint32_t reg)
{
    (void)reg;
    return 0;
}
#endif

// Goes to the processor each time, neither reading nor changing the cache, and the mask is not
// applied. Features the operating system does not support are still removed.
uint32_t r_cpu_features_probe(uint32_t *words, int count)
{
    uint32_t all[R_CPU_FEATURE_WORDS];
    const uint32_t code = probe_all(all);
    if (words) {
        const int n = count < 0 ? 0 : (count > R_CPU_FEATURE_WORDS ? R_CPU_FEATURE_WORDS : count);
        for (int i = 0; i < n; ++i)
            words[i] = all[i];
    }
    return code;
}

// The probe fills at most R_CPU_FEATURE_WORDS words, so a longer array is cleared first: with a
// count of 12 the last two words are zero.
uint32_t r_cpu_features_read(uint32_t *words, int count)
{
    if (words && count > 0)
        std::memset(words, 0, sizeof(uint32_t) * static_cast<size_t>(count));
    return r_cpu_features_probe(words, count);
}

// Returns the cached, masked view and probes only on request or first use. Output words beyond
// R_CPU_FEATURE_WORDS are not written.
uint32_t r_cpu_features_get(uint32_t *out, int count, int refresh)
{
    if (refresh || g_family.load(std::memory_order_acquire) == R_CPU_FAMILY_UNKNOWN)
        refresh_cache();
    const uint32_t code = g_family.load(std::memory_order_acquire);
    if (out && count > 0) {
        const int n = count > R_CPU_FEATURE_WORDS ? R_CPU_FEATURE_WORDS : count;
        for (int i = 0; i < n; ++i)
            out[i] = g_words[i].load(std::memory_order_relaxed);
    }
    return code;
}

// Features are numbered across the words: 57 is word 1, bit 25, which is SSE. A number out of
// range reads as absent.
int r_cpu_feature_test(uint32_t n)
{
    if (n >= R_CPU_FEATURE_BITS)
        return 0;
    if (g_family.load(std::memory_order_acquire) == R_CPU_FAMILY_UNKNOWN)
        refresh_cache();
    return (g_words[n / 32].load(std::memory_order_relaxed) >> (n % 32)) & 1u;
}

// Probes first if needed; otherwise the number returned would go stale as soon as the first probe
// filled the cache.
uint32_t r_cpu_features_generation(void)
{
    if (g_family.load(std::memory_order_acquire) == R_CPU_FAMILY_UNKNOWN)
        refresh_cache();
    return g_generation.load(std::memory_order_acquire);
}

// The mask still applies to words set here. Null words or a count of zero or less change only the
// family, and setting R_CPU_FAMILY_UNKNOWN makes the next cached read probe again.
void r_cpu_features_set(uint32_t family, const uint32_t *words, int count)
{
    const int n = !words || count < 0 ? 0 : (count > R_CPU_FEATURE_WORDS ? R_CPU_FEATURE_WORDS : count);
    store_cache(family, words, n);
}

// Replaces the whole mask: words beyond the given count get an empty one. Newly masked bits leave
// the cache at once, but bits hidden by an earlier mask return only when the cache is next filled.
void r_cpu_features_mask_set(const uint32_t *mask, int count)
{
    const int n = !mask || count < 0 ? 0 : (count > R_CPU_FEATURE_WORDS ? R_CPU_FEATURE_WORDS : count);
    for (int i = 0; i < R_CPU_FEATURE_WORDS; ++i) {
        const uint32_t m = i < n ? mask[i] : 0;
        g_mask[i].store(m, std::memory_order_relaxed);
        g_words[i].fetch_and(~m, std::memory_order_relaxed);
    }
    cache_changed();
}

// Masked bits were erased from the cached words, so only a new probe can bring them back. It also
// replaces values stored by r_cpu_features_set.
void r_cpu_features_mask_clear(void)
{
    for (auto &m : g_mask)
        m.store(0, std::memory_order_relaxed);
    refresh_cache();
}

}  // extern "C"
