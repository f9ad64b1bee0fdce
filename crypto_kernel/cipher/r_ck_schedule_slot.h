/*
 * The set-key slot shared by the ECB and CBC records of the block ciphers
 * whose decryption schedule is derived from the encryption schedule (AES,
 * DES, triple DES). A family F supplies good_len(key length), expand(area,
 * key, key length) and derive(decryption area, encryption area; may be the
 * same area). A context keyed for one direction holds that direction's
 * schedule only, converted in place when there is no second area; the
 * set-key flag 0x4 keeps both. Kernel statuses.
 */
#ifndef CRYPTO_KERNEL_CIPHER_R_CK_SCHEDULE_SLOT_H
#define CRYPTO_KERNEL_CIPHER_R_CK_SCHEDULE_SLOT_H

#include "crypto_kernel/cipher/r_ck_impl.h"

template <class F>
int ri_ecb_cbc_set_key(R_CK_CIPHER_CTX *ctx, const unsigned char *key, unsigned int key_len, int direction,
                       unsigned int flags)
{
    const bool both = (flags & R_CK_SK_BOTH) != 0;
    const bool enc = (direction & 1) != 0;
    if (key) {
        if (!F::good_len(key_len))
            return R_CK_E_BAD_LEN;
        if (!ctx->ks) {
            if (!ctx->ks2)
                return R_CK_E_INTERNAL;
            ctx->ks = ctx->ks2;
            ctx->ks2 = nullptr;
        }
        F::expand(ctx->ks, key, key_len);
    } else {
        if (!(ctx->keying_flags & R_CK_CTX_KEYED))
            return R_CK_E_NOT_KEYED;
        if (!both) {
            if (enc)
                return ctx->ks ? 0 : R_CK_E_UNSUPPORTED;
            if (ctx->ks2)
                return 0;
            ctx->ks2 = ctx->ks;
            ctx->ks = nullptr;
            F::derive(ctx->ks2, ctx->ks2);
            return 0;
        }
        if (!ctx->ks)
            return R_CK_E_UNSUPPORTED;
    }
    // Completion.
    if (both && (!ctx->ks2 || ctx->ks2 == ctx->ks)) {
        void *p = nullptr;
        const int st = r_mem_alloc(&p, ctx->impl->key_schedule_size, ctx->mem, R_MEM_FLAG_ZERO);
        if (st)
            return st;
        ctx->ctx_flags |= R_CK_CTX_F_KS2_APART;
        ctx->ks2 = p;
    }
    if (enc && !both) {
        // A separate decryption block left by an earlier keying with both
        // directions follows the new key, so that a later change of
        // direction never decrypts under the old one.
        if (key && ctx->ks2 && ctx->ks2 != ctx->ks)
            F::derive(ctx->ks2, ctx->ks);
        return 0;
    }
    if (!ctx->ks2) {
        ctx->ks2 = ctx->ks;
        ctx->ks = nullptr;
        F::derive(ctx->ks2, ctx->ks2);
        return 0;
    }
    F::derive(ctx->ks2, ctx->ks);
    return 0;
}

#endif
