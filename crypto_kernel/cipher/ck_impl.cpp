// Implementation records: the record information items, the processor
// capability mask and the tested candidate lists.
#include <cstring>

#include "crypto_kernel/cipher/r_ck_impl.h"
#include "crypto_kernel/core/r_cpu.h"

extern "C" {

// Answers 1 when the processor has each capability whose bit is set in requirement, else 0. For
// 0x84 the loop picks bit 2 (AVX state), clears it, then picks bit 7 (AVX2), and stops when rest
// reaches 0.
int r_ck_cpu_capability_mask(uint32_t requirement)
{
    // A record with no requirement is usable without reading any feature.
    if (requirement == 0)
        return 1;
    // The index is the bit number in the requirement, so the order is part of the record format:
    // reordering entries changes what existing cpu_req values demand. MMX sits at both bit 0 and
    // bit 9.
    static const uint16_t features[22] = {R_CPU_FEATURE_MMX,          R_CPU_FEATURE_SSE_STATE,
                                          R_CPU_FEATURE_AVX_STATE,    R_CPU_FEATURE_AVX512_OPMASK_STATE,
                                          R_CPU_FEATURE_BMI1,         R_CPU_FEATURE_BMI2,
                                          R_CPU_FEATURE_AVX,          R_CPU_FEATURE_AVX2,
                                          R_CPU_FEATURE_SHA,          R_CPU_FEATURE_MMX,
                                          R_CPU_FEATURE_AES,          R_CPU_FEATURE_PCLMULQDQ,
                                          R_CPU_FEATURE_PADLOCK_PHE,  R_CPU_FEATURE_PADLOCK_ACE,
                                          R_CPU_FEATURE_PADLOCK_ACE2, R_CPU_FEATURE_PADLOCK_PMM,
                                          R_CPU_FEATURE_SSE2,         R_CPU_FEATURE_SSE3,
                                          R_CPU_FEATURE_SSSE3,        R_CPU_FEATURE_SSE41,
                                          R_CPU_FEATURE_SSE42,        R_CPU_FEATURE_SSE4A};
    // One bit per table entry, here 0x3FFFFF. It must grow with the table, as it is also what
    // keeps the index from __builtin_ctz below 22.
    constexpr uint32_t kKnown = (1u << 22) - 1;
    // A requirement naming a capability outside the table is never met.
    if ((requirement & ~kKnown) != 0)
        return 0;
    // Only the required capabilities are tested: this runs on every object
    // set-up, and each test reads the shared feature cache.
    for (uint32_t rest = requirement; rest != 0; rest &= rest - 1)
        if (!r_cpu_feature_test(features[__builtin_ctz(rest)]))
            return 0;
    return 1;
}

// Resolves the record and state from ctx when they are not given, answers plain fields directly
// and forwards the rest to the record's own hooks. Without ctx the state may stay null, so a hook
// can be called with no state.
int r_ck_cipher_impl_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, void *state, int id, int32_t *io,
                              void **out)
{
    if (!impl)
        impl = ctx ? ctx->impl : nullptr;
    if (!impl)
        return R_CK_E_NULL;
    if (!state && ctx)
        state = ctx->state;
    // Both outputs are optional. Clearing *out keeps a caller from reading a stale pointer after
    // an integer item.
    auto value = [&](int32_t v) {
        if (io)
            *io = v;
        if (out)
            *out = nullptr;
        return 0;
    };
    switch (id) {
    case 1: return value(impl->granularity);
    case 2: return value(impl->min_key_len);
    case 3: return value(impl->max_key_len);
    case 4: return value(impl->default_key_len);
    case 6: return value(impl->iv_len);
    case 7: return value(impl->key_schedule_size + impl->state_size);
    case 13:
        if (out)
            *out = const_cast<void **>(&impl->reserved[0]);
        if (io)
            *io = 0;
        return 0;
    case 14: return value(impl->word);
    case 15:
        if ((impl->flags & R_CK_IMPL_F_NAME_SLOT) && impl->get_info)
            return impl->get_info(impl, ctx, state, id, io, out);
        if (out)
            *out = const_cast<char *>(impl->name);
        if (io)
            *io = 0;
        return 0;
    // This item has no default answer, unlike the group from 27 to 37, which reports 0 when the
    // record has no get_info.
    case 17:
        if (!impl->get_info)
            return R_CK_E_NO_ITEM;
        return impl->get_info(impl, ctx, state, id, io, out);
    // The record's own check is asked after the capability test passes, so it may rely on the
    // required instructions. Otherwise the capability result is the answer.
    case 23: {
        const int ok = r_ck_cpu_capability_mask(impl->cpu_req);
        if (ok && impl->extra_info)
            return impl->extra_info(impl, ctx, state, id, io, out);
        return value(ok);
    }
    case 27:
    case 31:
    case 32:
    case 34:
    case 35:
    case 37:
        if (!impl->get_info)
            return value(0);
        return impl->get_info(impl, ctx, state, id, io, out);
    case 33: return value(impl->state_size);
    default:
        if (!impl->extra_info)
            return R_CK_E_NO_ITEM;
        return impl->extra_info(impl, ctx, state, id, io, out);
    }
}

int r_ck_impl_get_info(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, int id, int32_t *io, void **out)
{
    return r_ck_cipher_impl_get_info(impl, ctx, nullptr, id, io, out);
}

// An error and a genuine value of 0 look the same to the caller.
int r_ck_impl_query(const R_CK_CIPHER_IMPL *impl, R_CK_CIPHER_CTX *ctx, int id)
{
    int32_t v = 0;
    void *o = nullptr;
    if (r_ck_cipher_impl_get_info(impl, ctx, nullptr, id, &v, &o))
        return 0;
    return v;
}

// Fills storage with the usable records and returns it. Storage needs five slots: up to four
// candidates and the closing null.
const R_CK_CIPHER_IMPL *const *ri_impl_list_tested(const R_CK_IMPL_GETTER *candidates, const R_CK_CIPHER_IMPL **storage,
                                                   int *all_usable)
{
    int n = 0, all = 1;
    for (int i = 0; i < 4 && candidates[i]; ++i) {
        const R_CK_CIPHER_IMPL *r = candidates[i]();
        // A getter without a record counts as unusable, and either case clears the all-usable
        // result.
        if (!r || r_ck_impl_query(r, nullptr, R_CK_II_USABLE) == 0) {
            all = 0;
            continue;
        }
        // Duplicates are compared with the first entry alone: getters yielding A, A, B give the
        // list A, B. A skipped duplicate leaves the all-usable result as it was.
        if (n > 0 && storage[0] == r)
            continue;
        storage[n++] = r;
    }
    storage[n] = nullptr;
    if (all_usable)
        *all_usable = all;
    return storage;
}

}  // extern "C"
