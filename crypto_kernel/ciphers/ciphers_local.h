// Helpers shared by the ARIA, SEED, Camellia and GOST sources: byte order,
// the record layout macros and the set-key slot of the ciphers that decrypt
// with their encryption schedule.
#ifndef CRYPTO_KERNEL_CIPHERS_CIPHERS_LOCAL_H
#define CRYPTO_KERNEL_CIPHERS_CIPHERS_LOCAL_H

#include <cstring>

#include "crypto_kernel/ciphers/r_ciphers.h"

namespace ri_ciphers {

inline uint32_t ld_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline void st_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint32_t ld_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint32_t rotl32(uint32_t v, unsigned int n)
{
    return (v << (n & 31)) | (v >> ((32 - n) & 31));
}

// Keying of a cipher whose decryption runs on the encryption schedule: the
// second schedule is the key-schedule area itself.
template <class Expand>
int same_schedule_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, Expand expand)
{
    if (!key)
        return (ctx->keying_flags & R_CK_CTX_KEYED) ? 0 : R_CK_E_NOT_KEYED;
    if (!ctx->ks)
        return R_CK_E_INTERNAL;
    const int st = expand(ctx->ks, key, key_len);
    if (st)
        return st;
    ctx->ks2 = ctx->ks;
    return 0;
}

}  // namespace ri_ciphers

#define RI_CORE(f) reinterpret_cast<R_CK_CORE_ENTRY>(&(f))

// One record: name, key lengths, granularity, IV length, schedule and state
// sizes, the slots, the flag word and the core table; no processor
// requirement.
#define RI_CIPHER_REC(name, maxk, defk, mink, gran, iv, ks, state, dir, setiv, setkey, ivctrl, proc, cleanup, info, \
                      extra, flags, core, layout)                                                                   \
    {                                                                                                               \
        name, {nullptr, nullptr}, maxk, defk, mink, gran, iv, ks, state, 1, 0, dir, setiv, setkey, ivctrl, proc,    \
            cleanup, info, extra, flags, 0, core, layout, nullptr                                                   \
    }

// The four shapes of a 16-byte-block record.
#define RI_REC128_ECB(name, maxk, defk, mink, ks, setkey, flags, core)                                   \
    RI_CIPHER_REC(name, maxk, defk, mink, 16, 0, ks, 2, ri_mode_ecb_direction, nullptr, setkey, nullptr, \
                  ri_mode128_ecb_process, nullptr, ri_mode_ecb_get_info, nullptr, flags, core, ri_state_layout_ecb)
#define RI_REC128_CBC(name, maxk, defk, mink, ks, setkey, flags, core)                                              \
    RI_CIPHER_REC(name, maxk, defk, mink, 16, 16, ks, 34, ri_mode_cbc_direction, ri_mode_cbc_set_iv, setkey,        \
                  ri_mode_cbc_iv_ctrl, ri_mode128_cbc_process, nullptr, ri_mode_cbc_get_info, nullptr, flags, core, \
                  ri_state_layout_cbc128)
#define RI_REC128_FB(name, maxk, defk, mink, ks, setkey, proc, flags, core)                                       \
    RI_CIPHER_REC(name, maxk, defk, mink, 1, 16, ks, 36, ri_mode128_cfb_ofb_direction, ri_mode128_cfb_ofb_set_iv, \
                  setkey, ri_mode128_cfb_ofb_iv_ctrl, proc, nullptr, ri_mode128_cfb_ofb_get_info, nullptr, flags, \
                  core, ri_state_layout_cfb128)

// A single-record candidate list: tested (the record when usable, with the
// all-usable flag) or untested (always the record).
#define RI_LIST_TESTED(fn, getter)                                 \
    const R_CK_CIPHER_IMPL *const *fn(int *all_usable)             \
    {                                                              \
        static const R_CK_IMPL_GETTER cand[2] = {getter, nullptr}; \
        static const R_CK_CIPHER_IMPL *list[2];                    \
        return ri_impl_list_tested(cand, list, all_usable);        \
    }
#define RI_LIST_UNTESTED(fn, getter)                                        \
    const R_CK_CIPHER_IMPL *const *fn(int *all_usable)                      \
    {                                                                       \
        static const R_CK_CIPHER_IMPL *const list[2] = {getter(), nullptr}; \
        if (all_usable)                                                     \
            *all_usable = 1;                                                \
        return list;                                                        \
    }

#endif
