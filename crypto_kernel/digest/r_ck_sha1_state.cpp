/*
 * The raw SHA-1 chaining value of a digest context, as the FIPS 186-2
 * generator's function G needs it: H0 .. H4 big-endian, read from the core
 * state through its layout descriptor whichever SHA-1 record runs.
 */
#include <string.h>

#include "crypto_kernel/core/r_obj_state.h"
#include "crypto_kernel/digest/r_ck_digest.h"

extern "C" {

#define RI_SHA1_STATE_LEN 20
#define RI_SHA1_FIELD_HEAD 2         /* two-octet length before each exported field */
#define RI_SHA1_WORDS_CPU_BIT 0x100u /* the record keeps H0 .. H4 as five separate words */
#define RI_SHA1_SHAPE_ERROR 10021

int ri_fips186_sha1_state_words(R_CK_DIGEST_CTX *ctx, unsigned char *out)
{
    enum { kFields = 5, kFieldLen = RI_SHA1_FIELD_HEAD + 4, kLen = kFields * kFieldLen };
    unsigned char buf[kLen];
    uint32_t len = 0;
    int rc = r_obj_state_export(ctx->core_state, ctx->impl->core->layout, buf, &len, sizeof buf);
    if (rc != 0)
        return rc;
    if (len != kLen)
        return RI_SHA1_SHAPE_ERROR;
    for (int i = 0; i < kFields; i++) {
        const unsigned char *f = buf + i * kFieldLen;
        if (f[0] != 0x00 || f[1] != 0x04)
            return RI_SHA1_SHAPE_ERROR;
        memcpy(out + 4 * i, f + RI_SHA1_FIELD_HEAD, 4);
    }
    return 0;
}

int ri_fips186_sha1_state(R_CK_DIGEST_CTX *ctx, unsigned char *out)
{
    if (ctx == nullptr || out == nullptr || ctx->impl == nullptr || ctx->impl->core == nullptr)
        return R_CK_DKERR_NULL;
    if (ctx->impl->cpu_req & RI_SHA1_WORDS_CPU_BIT)
        return ri_fips186_sha1_state_words(ctx, out);
    /* the first field of the layout alone: one field of five 32-bit values */
    const uint32_t layout[2] = {ctx->impl->core->layout[0], 0};
    enum { kLen = RI_SHA1_FIELD_HEAD + RI_SHA1_STATE_LEN };
    unsigned char buf[kLen];
    uint32_t len = 0;
    int rc = r_obj_state_export(ctx->core_state, layout, buf, &len, sizeof buf);
    if (rc != 0)
        return rc;
    if (len != kLen)
        return RI_SHA1_SHAPE_ERROR;
    memcpy(out, buf + RI_SHA1_FIELD_HEAD, RI_SHA1_STATE_LEN);
    return 0;
}

}  // extern "C"
