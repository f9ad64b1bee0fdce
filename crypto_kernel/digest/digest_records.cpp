// The digest method records, one per algorithm and processor variant, and
// per algorithm the selector that picks a record for this processor and the
// list of candidate records.
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/digest/r_ck_digest.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

#include <atomic>
#include <initializer_list>

namespace {

// In a layout entry the last two arguments are a byte offset into the core's state and the number
// of items found there; the entries follow the exported order and a 0 ends the list.
#define L R_CK_LAYOUT

unsigned char kOidMd5[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05};
unsigned char kOidSha1[] = {0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a};
unsigned char kOidSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
unsigned char kOidSha384[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
unsigned char kOidSha512[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
unsigned char kOidSha224[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04};
unsigned char kOidSha512_224[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x05};
unsigned char kOidSha512_256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x06};
unsigned char kOidSha3_224[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07};
unsigned char kOidSha3_256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08};
unsigned char kOidSha3_384[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09};
unsigned char kOidSha3_512[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a};
unsigned char kOidNull[] = {0x06, 0x02, 0x29, 0x04};
// Works on arrays only: sizeof of a pointer would give the pointer's size instead of the
// identifier's length.
#define OID(a)       \
    {                \
        sizeof(a), a \
    }

const uint32_t kLayoutMd5[] = {L(1, 4, 4, 0, 4), 0};
const uint32_t kLayoutSha1[] = {L(2, 4, 4, 0, 5), 0};
// The exported word order must equal kLayoutSha1's, but this core holds the first four words in
// reverse, at offsets 12, 8, 4 and 0, and the fifth at 28, the top of the second 16 bytes.
const uint32_t kLayoutSha1Intel[] = {L(2, 4, 4, 12, 1), L(2, 4, 4, 8, 1),  L(2, 4, 4, 4, 1),
                                     L(2, 4, 4, 0, 1),  L(2, 4, 4, 28, 1), 0};
const uint32_t kLayoutSha256[] = {L(2, 4, 4, 0, 8), 0};
// The same for the eight SHA-256 words: the first two lie at 12 and 8, the third and fourth at 28
// and 24, then 4, 0, 20 and 16. A changed offset would make saved states wrong for the other
// SHA-256 cores.
const uint32_t kLayoutSha256Intel[] = {L(2, 4, 4, 12, 1), L(2, 4, 4, 8, 1),  L(2, 4, 4, 28, 1),
                                       L(2, 4, 4, 24, 1), L(2, 4, 4, 4, 1),  L(2, 4, 4, 0, 1),
                                       L(2, 4, 4, 20, 1), L(2, 4, 4, 16, 1), 0};
const uint32_t kLayoutSha512[] = {L(2, 8, 8, 0, 8), 0};
// The 25 lanes of 8 bytes fill offsets 0 to 199, so the extra 4-byte word starts at 200; both
// travel in the exported state. The cores give 208 as the state size, which leaves 4 bytes after
// it.
const uint32_t kLayoutSha3[] = {L(2, 8, 8, 0, 25), L(2, 4, 4, 200, 1), 0};
const uint32_t kLayoutEmpty[] = {0};

// The three null functions accept any input and report success. null_final writes nothing, which
// agrees with the digest length of 0 in kNullDigest.
int null_init(void *, int, const R_CK_DIGEST_CORE *)
{
    return 0;
}
int null_block(void *, const unsigned char *, size_t, const R_CK_DIGEST_CORE *)
{
    return 0;
}
int null_final(void *, unsigned char *)
{
    return 0;
}

#define CORE(init, block, final, size, layout)                      \
    {                                                               \
        init, block, final, nullptr, nullptr, nullptr, size, layout \
    }
// The SHA-extension cores keep their words in the instructions' order; their
// states travel in the plain form (the spare field names it) so that a state
// saved under one record of an algorithm restores under any other.
#define CORE_REORDERED(init, block, final, size, layout, plain)           \
    {                                                                     \
        init, block, final, nullptr, nullptr, (void *)plain, size, layout \
    }
const R_CK_DIGEST_CORE kCoreMd5 = CORE(ri_md5_init, ri_md5_k8_64_block, ri_md5_final, 24, kLayoutMd5);
const R_CK_DIGEST_CORE kCoreSha1Ck = CORE(ri_sha1_init, ri_sha1_ck_64_block, ri_sha1_final, 24, kLayoutSha1);
const R_CK_DIGEST_CORE kCoreSha1_786p = CORE(ri_sha1_init, ri_sha1_786p_64_block, ri_sha1_final, 24, kLayoutSha1);
const R_CK_DIGEST_CORE kCoreSha1Ssse3 = CORE(ri_sha1_init, ri_sha1_ssse3_os_64_block, ri_sha1_final, 24, kLayoutSha1);
const R_CK_DIGEST_CORE kCoreSha1Avx = CORE(ri_sha1_init, ri_sha1_avx_64_block, ri_sha1_final, 24, kLayoutSha1);
// This core asks for 704 bytes of state instead of 24, but the layout still covers only the five
// chaining words, so a state exported from it also fits the 24-byte cores.
const R_CK_DIGEST_CORE kCoreSha1Ymm = CORE(ri_sha1_init, ri_sha1_ymm_64_block, ri_sha1_final, 704, kLayoutSha1);
// Init, block and final must come from the same family: the plain init would put the words where
// ri_sha1_intel_block does not expect them.
const R_CK_DIGEST_CORE kCoreSha1Intel =
    CORE_REORDERED(ri_sha1_intel_init, ri_sha1_intel_block, ri_sha1_intel_final, 40, kLayoutSha1Intel, kLayoutSha1);
// SHA-224 runs the SHA-256 compression from other starting words and cuts the result to 28 bytes,
// so only init and final are its own.
const R_CK_DIGEST_CORE kCoreSha224K8 = CORE(ri_sha224_init, ri_sha256_k8_64_block, ri_sha224_final, 32, kLayoutSha256);
const R_CK_DIGEST_CORE kCoreSha224Rorx = CORE(ri_sha224_init, ri_sha256_rorx_block, ri_sha224_final, 32, kLayoutSha256);
const R_CK_DIGEST_CORE kCoreSha224Intel = CORE_REORDERED(ri_sha224_intel_init, ri_sha256_intel_block,
                                                         ri_sha224_intel_final, 48, kLayoutSha256Intel, kLayoutSha256);
const R_CK_DIGEST_CORE kCoreSha256K8 = CORE(ri_sha256_init, ri_sha256_k8_64_block, ri_sha256_final, 32, kLayoutSha256);
const R_CK_DIGEST_CORE kCoreSha256Rorx = CORE(ri_sha256_init, ri_sha256_rorx_block, ri_sha256_final, 32, kLayoutSha256);
const R_CK_DIGEST_CORE kCoreSha256Intel = CORE_REORDERED(ri_sha256_intel_init, ri_sha256_intel_block,
                                                         ri_sha256_intel_final, 48, kLayoutSha256Intel, kLayoutSha256);
// The four 128-byte-block variants share one block function in the same way; what sets them apart
// is the starting words and the output length.
const R_CK_DIGEST_CORE kCoreSha384 = CORE(ri_sha384_init, ri_sha512_k8_64_block, ri_sha384_final, 72, kLayoutSha512);
const R_CK_DIGEST_CORE kCoreSha512 = CORE(ri_sha512_init, ri_sha512_k8_64_block, ri_sha512_final, 72, kLayoutSha512);
const R_CK_DIGEST_CORE kCoreSha512_224 =
    CORE(ri_sha512_224_init, ri_sha512_k8_64_block, ri_sha512_224_final, 72, kLayoutSha512);
const R_CK_DIGEST_CORE kCoreSha512_256 =
    CORE(ri_sha512_256_init, ri_sha512_k8_64_block, ri_sha512_256_final, 72, kLayoutSha512);
const R_CK_DIGEST_CORE kCoreSha3_224 = CORE(ri_sha3_224_init, ri_sha3_block, ri_sha3_224_final, 208, kLayoutSha3);
const R_CK_DIGEST_CORE kCoreSha3_256 = CORE(ri_sha3_256_init, ri_sha3_block, ri_sha3_256_final, 208, kLayoutSha3);
const R_CK_DIGEST_CORE kCoreSha3_384 = CORE(ri_sha3_384_init, ri_sha3_block, ri_sha3_384_final, 208, kLayoutSha3);
const R_CK_DIGEST_CORE kCoreSha3_512 = CORE(ri_sha3_512_init, ri_sha3_block, ri_sha3_512_final, 208, kLayoutSha3);
const R_CK_DIGEST_CORE kCoreNull = CORE(null_init, null_block, null_final, 4, kLayoutEmpty);

// Takes the driver and core by name and adds the & itself. req is the processor requirement; the
// records given 0 are the ones the selectors may return without asking usable().
#define REC(name, oid, dlen, blen, drv, core, cls, req)                             \
    {                                                                               \
        name, OID(oid), dlen, 0, blen, &drv, &core, nullptr, cls, 0x3, req, nullptr \
    }
const R_CK_DIGEST_IMPL kMd5 = REC("md5 k8 64", kOidMd5, 16, 64, ri_drv_md64_le, kCoreMd5, 1, 0);
const R_CK_DIGEST_IMPL kSha1Ck = REC("sha1 ck 64", kOidSha1, 20, 64, ri_drv_md64_be, kCoreSha1Ck, 2, 0);
const R_CK_DIGEST_IMPL kSha1_786p = REC("sha1 786p 64", kOidSha1, 20, 64, ri_drv_md64_be, kCoreSha1_786p, 2, 0);
const R_CK_DIGEST_IMPL kSha1Ssse3 =
    REC("sha1 ssse3 os 64", kOidSha1, 20, 64, ri_drv_md64_be, kCoreSha1Ssse3, 2, 0x50002);
const R_CK_DIGEST_IMPL kSha1Avx = REC("sha1 avx 64", kOidSha1, 20, 64, ri_drv_md64_be, kCoreSha1Avx, 2, 0x42);
const R_CK_DIGEST_IMPL kSha1Ymm = REC("sha1 ymm 64", kOidSha1, 20, 64, ri_drv_md64_be, kCoreSha1Ymm, 2, 0xF6);
const R_CK_DIGEST_IMPL kSha1Intel = REC("sha1 intel", kOidSha1, 20, 64, ri_drv_md64_be, kCoreSha1Intel, 2, 0x50102);
const R_CK_DIGEST_IMPL kSha224K8 = REC("sha224 k8 64 fast", kOidSha224, 28, 64, ri_drv_md64_be, kCoreSha224K8, 2, 0);
const R_CK_DIGEST_IMPL kSha224Intel =
    REC("sha224 intel", kOidSha224, 28, 64, ri_drv_md64_be, kCoreSha224Intel, 2, 0x50102);
const R_CK_DIGEST_IMPL kSha224Rorx =
    REC("sha224 rorx", kOidSha224, 28, 64, ri_drv_md64_be, kCoreSha224Rorx, 2, 0x50062);
const R_CK_DIGEST_IMPL kSha256K8 = REC("sha256 k8 64 fast", kOidSha256, 32, 64, ri_drv_md64_be, kCoreSha256K8, 2, 0);
const R_CK_DIGEST_IMPL kSha256Intel =
    REC("sha256 intel", kOidSha256, 32, 64, ri_drv_md64_be, kCoreSha256Intel, 2, 0x50102);
const R_CK_DIGEST_IMPL kSha256Rorx =
    REC("sha256 rorx", kOidSha256, 32, 64, ri_drv_md64_be, kCoreSha256Rorx, 2, 0x50062);
const R_CK_DIGEST_IMPL kSha384 = REC("sha384 k8 64 fast", kOidSha384, 48, 128, ri_drv_md128, kCoreSha384, 2, 0);
const R_CK_DIGEST_IMPL kSha512 = REC("sha512 k8 64 fast", kOidSha512, 64, 128, ri_drv_md128, kCoreSha512, 2, 0);
const R_CK_DIGEST_IMPL kSha512_224 =
    REC("sha512-224 k8 64 fast", kOidSha512_224, 28, 128, ri_drv_md128, kCoreSha512_224, 2, 0);
const R_CK_DIGEST_IMPL kSha512_256 =
    REC("sha512-256 k8 64 fast", kOidSha512_256, 32, 128, ri_drv_md128, kCoreSha512_256, 2, 0);
// For SHA-3 the block length is the 200-byte state less twice the digest length: 200 - 2 * 28 =
// 144 here, then 136, 104 and 72.
const R_CK_DIGEST_IMPL kSha3_224 = REC("sha3-224 C fast", kOidSha3_224, 28, 144, ri_drv_keccak, kCoreSha3_224, 2, 0);
const R_CK_DIGEST_IMPL kSha3_256 = REC("sha3-256 C fast", kOidSha3_256, 32, 136, ri_drv_keccak, kCoreSha3_256, 2, 0);
const R_CK_DIGEST_IMPL kSha3_384 = REC("sha3-384 C fast", kOidSha3_384, 48, 104, ri_drv_keccak, kCoreSha3_384, 2, 0);
const R_CK_DIGEST_IMPL kSha3_512 = REC("sha3-512 C fast", kOidSha3_512, 64, 72, ri_drv_keccak, kCoreSha3_512, 2, 0);
const R_CK_DIGEST_IMPL kNullDigest = REC("digest-null C", kOidNull, 0, 1, ri_drv_null, kCoreNull, 2, 0);

bool usable(const R_CK_DIGEST_IMPL *impl)
{
    return r_ck_digest_method_usable(impl, nullptr, R_CK_DI_USABLE) != 0;
}

// The choice of a selector, kept with the processor-feature generation it
// was made under (generation in the high half, position in the low half):
// every digest object asks its selector, and the features are tested again
// only when they changed (a probe, an override or a mask).
const R_CK_DIGEST_IMPL *first_usable(std::atomic<uint64_t> &kept,
                                     std::initializer_list<const R_CK_DIGEST_IMPL *> tested,
                                     const R_CK_DIGEST_IMPL *last)
{
    // Read before the tests: if the features change while they run, the result is stored under the
    // old generation and the next call tests again.
    const uint64_t generation = r_cpu_features_generation();
    const uint64_t seen = kept.load(std::memory_order_acquire);
    uint32_t pos = 0;
    // The generation must fit in 32 bits to match again. kept starts at 0, so the scheme also
    // needs a generation other than 0; with 0 an unfilled cell would pass for position 0.
    if ((seen >> 32) == generation) {
        pos = static_cast<uint32_t>(seen);
    } else {
        // Ends with the position of the first usable record, or tested.size() when there is none,
        // and that outcome is kept as well.
        for (const R_CK_DIGEST_IMPL *impl : tested) {
            if (usable(impl))
                break;
            ++pos;
        }
        // Both halves go in one 64-bit store, so a reader never pairs a position with the wrong
        // generation. With generation 5 and the second record the first usable one, 0x500000001 is
        // stored. Threads that race here test the same list and at worst repeat the work.
        kept.store(generation << 32 | pos, std::memory_order_release);
    }
    return pos < tested.size() ? tested.begin()[pos] : last;
}

// Packs the non-null entries to the front, so a candidate that cannot run is passed as nullptr and
// leaves no gap. storage needs one slot more than entries for the null end mark, and must outlive
// the call because it is returned.
const R_CK_DIGEST_IMPL *const *fill(const R_CK_DIGEST_IMPL **storage, int *count,
                                    std::initializer_list<const R_CK_DIGEST_IMPL *> entries)
{
    int n = 0;
    for (const R_CK_DIGEST_IMPL *impl : entries)
        if (impl != nullptr)
            storage[n++] = impl;
    storage[n] = nullptr;
    if (count != nullptr)
        *count = n;
    return storage;
}

// Each expansion is a function with its own static storage, so the lists do not overwrite one
// another.
#define SINGLE_LIST(fn, rec)                       \
    const R_CK_DIGEST_IMPL *const *fn(int *count)  \
    {                                              \
        static const R_CK_DIGEST_IMPL *storage[2]; \
        return fill(storage, count, {&rec});       \
    }

}  // namespace

extern "C" {

// The ri_impl_ accessors hand out fixed records without looking at the processor. For a record
// with a requirement, such as kSha1Ymm, the caller has to make sure it is usable.
const R_CK_DIGEST_IMPL *ri_impl_md5_k8_64(void)
{
    return &kMd5;
}
const R_CK_DIGEST_IMPL *ri_impl_sha1_ck_64(void)
{
    return &kSha1Ck;
}
const R_CK_DIGEST_IMPL *ri_impl_sha1_786p_64(void)
{
    return &kSha1_786p;
}
const R_CK_DIGEST_IMPL *ri_impl_sha1_ssse3_os_64(void)
{
    return &kSha1Ssse3;
}
const R_CK_DIGEST_IMPL *ri_impl_sha1_avx_64(void)
{
    return &kSha1Avx;
}
const R_CK_DIGEST_IMPL *ri_impl_sha1_ymm_64(void)
{
    return &kSha1Ymm;
}
const R_CK_DIGEST_IMPL *ri_impl_sha1_intel(void)
{
    return &kSha1Intel;
}
const R_CK_DIGEST_IMPL *ri_impl_sha224_k8_64_fast(void)
{
    return &kSha224K8;
}
const R_CK_DIGEST_IMPL *ri_impl_sha224_intel(void)
{
    return &kSha224Intel;
}
const R_CK_DIGEST_IMPL *ri_impl_sha224_rorx(void)
{
    return &kSha224Rorx;
}
const R_CK_DIGEST_IMPL *ri_impl_sha256_k8_64_fast(void)
{
    return &kSha256K8;
}
const R_CK_DIGEST_IMPL *ri_impl_sha256_intel(void)
{
    return &kSha256Intel;
}
const R_CK_DIGEST_IMPL *ri_impl_sha256_rorx(void)
{
    return &kSha256Rorx;
}
const R_CK_DIGEST_IMPL *ri_impl_sha384_k8_64_fast(void)
{
    return &kSha384;
}
const R_CK_DIGEST_IMPL *ri_impl_sha512_k8_64_fast(void)
{
    return &kSha512;
}
const R_CK_DIGEST_IMPL *ri_impl_sha512_224_k8_64_fast(void)
{
    return &kSha512_224;
}
const R_CK_DIGEST_IMPL *ri_impl_sha512_256_k8_64_fast(void)
{
    return &kSha512_256;
}
const R_CK_DIGEST_IMPL *ri_impl_sha3_224_c_fast(void)
{
    return &kSha3_224;
}
const R_CK_DIGEST_IMPL *ri_impl_sha3_256_c_fast(void)
{
    return &kSha3_256;
}
const R_CK_DIGEST_IMPL *ri_impl_sha3_384_c_fast(void)
{
    return &kSha3_384;
}
const R_CK_DIGEST_IMPL *ri_impl_sha3_512_c_fast(void)
{
    return &kSha3_512;
}
const R_CK_DIGEST_IMPL *ri_impl_digest_null_c(void)
{
    return &kNullDigest;
}

const R_CK_DIGEST_IMPL *ri_digest_select_md5(void)
{
    return &kMd5;
}

// Tries the records in order of preference, on each call, without a kept position. If none passes,
// the value of r_cpu_features_get decides between two records whose requirement is 0.
const R_CK_DIGEST_IMPL *r_ck_sha1_impl_select(void)
{
    for (const R_CK_DIGEST_IMPL *impl : {&kSha1Intel, &kSha1Ymm, &kSha1Avx, &kSha1Ssse3})
        if (usable(impl))
            return impl;
    return r_cpu_features_get(nullptr, 0, 0) == 4104 ? &kSha1_786p : &kSha1Ck;
}

const R_CK_DIGEST_IMPL *ri_digest_select_sha224(void)
{
    // One cell per selector: the position stored in it means something only for this selector's
    // own list.
    static std::atomic<uint64_t> kept{0};
    return first_usable(kept, {&kSha224Intel, &kSha224Rorx}, &kSha224K8);
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha256(void)
{
    static std::atomic<uint64_t> kept{0};
    // Where the first record is unusable and the second usable, position 1 is kept and kSha256Rorx
    // returned; with neither usable, position 2 falls past the list and kSha256K8 is returned.
    return first_usable(kept, {&kSha256Intel, &kSha256Rorx}, &kSha256K8);
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha384(void)
{
    return &kSha384;
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha512(void)
{
    return &kSha512;
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha512_224(void)
{
    return &kSha512_224;
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha512_256(void)
{
    return &kSha512_256;
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha3_224(void)
{
    return &kSha3_224;
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha3_256(void)
{
    return &kSha3_256;
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha3_384(void)
{
    return &kSha3_384;
}
const R_CK_DIGEST_IMPL *ri_digest_select_sha3_512(void)
{
    return &kSha3_512;
}

SINGLE_LIST(ri_digest_list_md5, kMd5)
SINGLE_LIST(ri_digest_list_sha384, kSha384)
SINGLE_LIST(ri_digest_list_sha512, kSha512)
SINGLE_LIST(ri_digest_list_sha512_224, kSha512_224)
SINGLE_LIST(ri_digest_list_sha512_256, kSha512_256)
SINGLE_LIST(ri_digest_list_sha3_224, kSha3_224)
SINGLE_LIST(ri_digest_list_sha3_256, kSha3_256)
SINGLE_LIST(ri_digest_list_sha3_384, kSha3_384)
SINGLE_LIST(ri_digest_list_sha3_512, kSha3_512)

const R_CK_DIGEST_IMPL *const *ri_digest_list_sha1(int *count)
{
    static const R_CK_DIGEST_IMPL *storage[3];
    // Holds only the two records without a processor requirement, so selection by index cannot
    // reach the four that r_ck_sha1_impl_select tests.
    return fill(storage, count, {&kSha1_786p, &kSha1Ck});
}

const R_CK_DIGEST_IMPL *const *ri_digest_list_sha224(int *count)
{
    static const R_CK_DIGEST_IMPL *storage[3];
    // Positions depend on the processor: with kSha224Intel usable, index 0 is that record and
    // index 1 is kSha224K8; without it, index 0 is kSha224K8 and index 1 is refused. kSha224Rorx
    // is not listed, though the selector may pick it.
    return fill(storage, count, {usable(&kSha224Intel) ? &kSha224Intel : nullptr, &kSha224K8});
}

const R_CK_DIGEST_IMPL *const *ri_digest_list_sha256(int *count)
{
    // Room for two records and the null end mark. The array is refilled on each call, so a list
    // returned earlier changes too if usability has changed since.
    static const R_CK_DIGEST_IMPL *storage[3];
    return fill(storage, count, {usable(&kSha256Intel) ? &kSha256Intel : nullptr, &kSha256K8});
}

const R_CK_DIGEST_CHOICE *ri_digest_choice_by_alg(int alg_id)
{
    static const R_CK_DIGEST_CHOICE kChoices[] = {
        {ri_digest_select_md5, ri_digest_list_md5, nullptr},
        {r_ck_sha1_impl_select, ri_digest_list_sha1, nullptr},
        {ri_digest_select_sha224, ri_digest_list_sha224, nullptr},
        {ri_digest_select_sha256, ri_digest_list_sha256, nullptr},
        {ri_digest_select_sha384, ri_digest_list_sha384, nullptr},
        {ri_digest_select_sha512, ri_digest_list_sha512, nullptr},
        {ri_digest_select_sha512_224, ri_digest_list_sha512_224, nullptr},
        {ri_digest_select_sha512_256, ri_digest_list_sha512_256, nullptr},
        {ri_digest_select_sha3_224, ri_digest_list_sha3_224, nullptr},
        {ri_digest_select_sha3_256, ri_digest_list_sha3_256, nullptr},
        {ri_digest_select_sha3_384, ri_digest_list_sha3_384, nullptr},
        {ri_digest_select_sha3_512, ri_digest_list_sha3_512, nullptr},
        {ri_impl_digest_null_c, nullptr, nullptr},
    };
    // The ids are not in table order: 165 is SHA-224 at position 2 and 162 is SHA-256 at position
    // 3. A row inserted in kChoices shifts the positions after it, and the cases have to follow.
    switch (alg_id) {
    case 4: return &kChoices[0];
    case 64: return &kChoices[1];
    case 165: return &kChoices[2];
    case 162: return &kChoices[3];
    case 163: return &kChoices[4];
    case 164: return &kChoices[5];
    case 160: return &kChoices[6];
    case 161: return &kChoices[7];
    case 171: return &kChoices[8];
    case 172: return &kChoices[9];
    case 173: return &kChoices[10];
    case 174: return &kChoices[11];
    // This row has no list, so ri_digest_select_by_index answers R_ERROR_NOT_IMPLEMENTED for the
    // null digest.
    case 50001: return &kChoices[12];
    // r_ck_digest_new turns a null choice into R_ERROR_NOT_SUPPORTED.
    default: return nullptr;
    }
}

}  // extern "C"
