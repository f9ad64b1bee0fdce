// HMAC (RFC 2104) as a digest method record: the driver keeps the key
// block and the inner digest context, and saves the states after the
// key-XOR-ipad and key-XOR-opad blocks once per key, so a message costs no
// key-block compression.
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "r_asn1.h"

namespace {

// Computes HMAC over any digest record by running one inner digest context through both hash
// passes. Choosing the digest creates that context and a key block of the digest's block length;
// setting the key then saves the context's state after the ipad block and after the opad block.
// Reset restores the first state, updates go straight to the inner context, and final restores the
// second to hash the inner result. The order is therefore digest, key, reset, updates, final.
// Changing the digest drops the saved states, so the key step is needed again.
R_CK_HMAC_STATE *state_of(R_CK_DIGEST_CTX *ctx)
{
    return static_cast<R_CK_HMAC_STATE *>(ctx->drv_state);
}

void xor_block(unsigned char *block, uint32_t len, unsigned char v)
{
    for (uint32_t i = 0; i < len; i++)
        block[i] ^= v;
}

// Both areas have the same length, saved_len, which goes back to 0 with them. A null ipad_state is
// what reset takes to mean that no key is set.
void free_saved(R_CK_HMAC_STATE *st, R_MEM *mem)
{
    if (st->ipad_state != nullptr)
        ri_mem_clear_free(st->ipad_state, st->saved_len, mem);
    if (st->opad_state != nullptr)
        ri_mem_clear_free(st->opad_state, st->saved_len, mem);
    st->ipad_state = nullptr;
    st->opad_state = nullptr;
    st->saved_len = 0;
}

// Once the inner context exists its memory object is used for everything, so that blocks are
// allocated and freed through the same one.
R_MEM *mem_of(const R_CK_HMAC_STATE *st, R_MEM *fallback)
{
    return st->inner != nullptr ? st->inner->mem : fallback;
}

// Asks for the length by passing no buffer. The raw flag must already be set for the current
// digest, because the two forms of state may differ in size.
int measure(R_CK_HMAC_STATE *st, uint32_t *len)
{
    if (st->raw)
        return ri_digest_ctx_raw_get_state(st->inner, nullptr, len, 0);
    return r_ck_digest_ctx_get_state(st->inner, nullptr, len, 0);
}

// The target must have saved_len bytes; the length reported back is not needed and is dropped.
int save_inner(R_CK_HMAC_STATE *st, unsigned char *buf)
{
    uint32_t len = 0;
    if (st->raw)
        return ri_digest_ctx_raw_get_state(st->inner, buf, &len, st->saved_len);
    return r_ck_digest_ctx_get_state(st->inner, buf, &len, st->saved_len);
}

// Must use the same form, raw or not, that save_inner used; st->raw is therefore part of the
// exported state.
int restore_inner(R_CK_HMAC_STATE *st, const unsigned char *buf)
{
    if (st->raw)
        return ri_digest_ctx_raw_set_state(st->inner, buf, st->saved_len);
    return r_ck_digest_ctx_set_state(st->inner, buf, nullptr, st->saved_len);
}

// Layout of the HMAC state after the inner context's state: key block
// length and block, MAC length, saved length, both saved states, raw flag.
const uint32_t kHmacLayout[] = {
    R_CK_LAYOUT(2, 2, 4, offsetof(R_CK_HMAC_STATE, key_len), 0),
    R_CK_LAYOUT(4, 1, 1, offsetof(R_CK_HMAC_STATE, key), 0),
    R_CK_LAYOUT(2, 2, 4, offsetof(R_CK_HMAC_STATE, mac_len), 1),
    R_CK_LAYOUT(2, 2, 4, offsetof(R_CK_HMAC_STATE, saved_len), 0),
    R_CK_LAYOUT(4, 1, 1, offsetof(R_CK_HMAC_STATE, ipad_state), 0),
    R_CK_LAYOUT(4, 1, 1, offsetof(R_CK_HMAC_STATE, opad_state), 0),
    R_CK_LAYOUT(2, 1, 4, offsetof(R_CK_HMAC_STATE, raw), 1),
    0,
};

// Writes a 2-byte length, the inner context's state and then the fields in kHmacLayout. If those
// take 100 and 300 bytes, the total is 402, the length bytes are 0 and 100, and the fields start
// at offset 102.
int hmac_state_export(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t *len, uint32_t avail)
{
    R_CK_HMAC_STATE *st = state_of(ctx);
    if (st->inner == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    uint32_t ilen = 0;
    int rc = r_ck_digest_ctx_get_state(st->inner, nullptr, &ilen, 0);
    if (rc != 0)
        return rc;
    uint32_t rest = 0;
    rc = r_obj_state_export(st, kHmacLayout, nullptr, &rest, 0);
    if (rc != 0)
        return rc;
    *len = 2 + ilen + rest;
    // The total has already been stored, so a null buffer serves as a size query.
    if (out == nullptr)
        return 0;
    if (avail < *len)
        return R_CK_DKERR_BUF_SMALL;
    out[0] = (unsigned char)(ilen >> 8);
    out[1] = (unsigned char)ilen;
    rc = r_ck_digest_ctx_get_state(st->inner, out + 2, &ilen, ilen);
    if (rc == 0)
        rc = r_obj_state_export(st, kHmacLayout, out + 2 + ilen, &rest, rest);
    return rc;
}

// The inner digest must have been chosen beforehand: the saved form brings the inner state, but
// nothing here creates a context to take it.
int hmac_state_import(R_CK_DIGEST_CTX *ctx, const unsigned char *in, uint32_t len, uint32_t *consumed)
{
    R_CK_HMAC_STATE *st = state_of(ctx);
    if (st->inner == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    if (len < 2)
        return R_CK_DKERR_BAD_LEN;
    const uint32_t ilen = ((uint32_t)in[0] << 8) | in[1];
    // The check for two bytes above keeps len - 2 from wrapping around.
    if (ilen > len - 2)
        return R_CK_DKERR_BAD_LEN;
    int rc = r_ck_digest_ctx_set_state(st->inner, in + 2, nullptr, ilen);
    if (rc != 0)
        return rc;
    // The importer replaces the key block and the saved states: wipe them first.
    if (st->key != nullptr)
        r_mem_cleanse(st->key, st->key_len);
    if (st->ipad_state != nullptr)
        r_mem_cleanse(st->ipad_state, st->saved_len);
    if (st->opad_state != nullptr)
        r_mem_cleanse(st->opad_state, st->saved_len);
    uint32_t rest = 0;
    rc = r_obj_state_import(st, kHmacLayout, in + 2 + ilen, len - 2 - ilen, &rest, ctx->mem);
    if (rc != 0)
        return rc;
    if (consumed != nullptr)
        *consumed = 2 + ilen + rest;
    return 0;
}

// The 64 is the driver state size. ri_hmac_get_info reads it from here for the context size, and a
// static_assert below checks it against the struct.
const R_CK_DIGEST_DRIVER kHmacDriver = {ri_hmac_reset,     ri_hmac_update,   ri_hmac_final,
                                        ri_hmac_cleanup,   kHmacLayout,      64,
                                        hmac_state_export, hmac_state_import};

unsigned char kOidHmac[] = {0x06, 0x03, 0x29, 0x01, 0x01};
// The record cannot state a MAC length, since that depends on the digest chosen; the info items
// take it from the inner digest.
const R_CK_DIGEST_IMPL kHmac = {
    "hmac", {sizeof(kOidHmac), kOidHmac}, 0, 16, 0, &kHmacDriver, nullptr, ri_hmac_get_info, 1, 0x3001, 0, nullptr};

void set_int(int *iout, int v)
{
    if (iout != nullptr)
        *iout = v;
}

}  // namespace

static_assert(sizeof(R_CK_HMAC_STATE) == 64, "HMAC driver state is 64 bytes");

extern "C" {

const R_CK_DIGEST_IMPL *ri_impl_hmac(void)
{
    return &kHmac;
}

// Starts an inner context for the record and fits the key block to its block length, keeping the
// bytes already there.
int ri_hmac_set_digest(R_CK_HMAC_STATE *st, const R_CK_DIGEST_IMPL *record, R_MEM *mem)
{
    if (st == nullptr || record == nullptr)
        return R_CK_DKERR_NULL;
    // Picked before st->inner is overwritten, because mem_of reads it.
    mem = mem_of(st, mem);
    int rc = r_ck_digest_ctx_new(&st->inner, record, mem);
    if (rc == 0)
        rc = r_ck_digest_ctx_init(st->inner);
    // On failure the inner pointer is cleared, so later calls report that no digest is set instead
    // of using a half-made context.
    if (rc != 0) {
        r_ck_digest_ctx_free(st->inner);
        st->inner = nullptr;
        return rc;
    }
    mem = st->inner->mem;
    if (st->spare != nullptr) {
        r_mem_free(st->spare, mem);
        st->spare = nullptr;
    }
    const uint32_t B = record->block_len;
    // From a 64-byte to a 128-byte block, the old 64 bytes are copied to the front of a zeroed
    // area and the old block is wiped and freed. From 128 to 64, the block stays and bytes 64..127
    // are wiped.
    if (st->key == nullptr || st->key_len < B) {
        unsigned char *block = nullptr;
        rc = r_mem_alloc(reinterpret_cast<void **>(&block), B, mem, R_MEM_FLAG_ZERO);
        if (rc != 0) {
            r_ck_digest_ctx_free(st->inner);
            st->inner = nullptr;
            return rc;
        }
        if (st->key != nullptr) {
            memcpy(block, st->key, st->key_len);
            ri_mem_clear_free(st->key, st->key_len, mem);
        }
        st->key = block;
    } else if (st->key_len > B) {
        // The block stays; what lies beyond the new length is wiped now.
        r_mem_cleanse(st->key + B, st->key_len - B);
    }
    st->key_len = B;
    st->mac_len = record->digest_len;
    // The saved states belong to the previous digest. Without them reset refuses to run until the
    // key step has been done for the new one.
    free_saved(st, mem);
    return 0;
}

// Fills the key block and saves the two pad states. A null key means the block as it stands, which
// rebuilds the states after a change of digest; an empty key needs a non-null pointer and length
// 0. Afterwards the inner context stands in the opad state, so a reset must come before any data.
int ri_hmac_set_key(R_CK_HMAC_STATE *st, const unsigned char *key, unsigned int len, R_MEM *mem)
{
    if (st == nullptr)
        return R_CK_DKERR_NULL;
    if (st->inner == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    mem = mem_of(st, mem);
    const uint32_t B = st->key_len;
    unsigned char *block = st->key;
    int rc = 0;
    if (key != nullptr) {
        // The key must not point into st->key, which is cleared before the key is read. The zeros
        // also pad a short key or a hashed one up to B bytes.
        memset(block, 0, B);
        // Only a key longer than the block is hashed; one of exactly B bytes is copied as it is.
        if (len > B) {
            rc = r_ck_digest_ctx_init(st->inner);
            if (rc == 0)
                rc = r_ck_digest_ctx_update(st->inner, key, len);
            if (rc == 0)
                rc = r_ck_digest_ctx_final(st->inner, block);
            if (rc != 0)
                return rc;
        } else if (len > 0) {
            memcpy(block, key, len);
        }
    }
    // The pads are applied in place, with no second copy of the key. For a key byte 0x0B, this
    // gives 0x3D, the 0x6A step turns it into 0x57, which is 0x0B ^ 0x5C, and the last step brings
    // back 0x0B.
    xor_block(block, B, 0x36);
    rc = r_ck_digest_ctx_init(st->inner);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(st->inner, block, B);
    // With a null key and states already saved, the ipad state would come out the same, so it is
    // not saved again.
    if (rc == 0 && (key != nullptr || st->ipad_state == nullptr)) {
        // The raw flag is settled before measuring, because measure, save and restore all choose
        // the form of state by it.
        st->raw = (st->inner->impl->flags & R_CK_DIGEST_F_RAW) ? 1 : 0;
        uint32_t size = 0;
        rc = measure(st, &size);
        size = ri_round8(size);
        // A new key for the same digest keeps the two pad-state areas: they
        // are overwritten whole below, so only a change of size reallocates.
        const bool keep = rc == 0 && st->ipad_state != nullptr && st->opad_state != nullptr && st->saved_len == size;
        if (rc == 0 && !keep) {
            free_saved(st, mem);
            rc = r_mem_alloc(reinterpret_cast<void **>(&st->ipad_state), size, mem, R_MEM_FLAG_ZERO);
            if (rc == 0)
                rc = r_mem_alloc(reinterpret_cast<void **>(&st->opad_state), size, mem, R_MEM_FLAG_ZERO);
            // saved_len is set only when both areas exist. Should the second allocation fail, the
            // first still holds nothing but zeros, so freeing it with a length of 0 leaves no key
            // data behind.
            if (rc == 0)
                st->saved_len = size;
            else
                free_saved(st, mem);
        }
        if (rc == 0)
            rc = save_inner(st, st->ipad_state);
    }
    // 0x6A is 0x36 ^ 0x5C. This step and the 0x5C step run even after an error, so the block ends
    // up holding the plain key again.
    xor_block(block, B, 0x6A);
    if (rc == 0)
        rc = r_ck_digest_ctx_init(st->inner);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(st->inner, block, B);
    if (rc == 0)
        rc = save_inner(st, st->opad_state);
    xor_block(block, B, 0x5C);
    // A half-finished key setup leaves no states, so reset reports an unkeyed object.
    if (rc != 0)
        free_saved(st, mem);
    return rc;
}

int ri_hmac_reset(R_CK_DIGEST_CTX *ctx, int mode)
{
    // With bit 0 of mode set there is nothing to do, and neither a digest nor a key is required.
    if (mode & 1)
        return 0;
    R_CK_HMAC_STATE *st = state_of(ctx);
    if (st->inner == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    // A MAC without a key is no MAC: an object that was never keyed refuses
    // to run rather than silently keying itself with the empty key (an
    // explicit empty key is still accepted through item 12).
    if (st->ipad_state == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    return restore_inner(st, st->ipad_state);
}

int ri_hmac_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    R_CK_HMAC_STATE *st = state_of(ctx);
    if (st->inner == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    return r_ck_digest_ctx_update(st->inner, data, len);
}

// The output buffer also holds the inner digest between the two passes, so it needs mac_len bytes;
// the length argument is not looked at. A reset is needed before the next message, because the
// inner context has been used for the outer pass.
int ri_hmac_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t, const R_CK_DIGEST_DRIVER *)
{
    R_CK_HMAC_STATE *st = state_of(ctx);
    if (st->inner == nullptr)
        return R_CK_DKERR_NO_DIGEST;
    if (st->opad_state == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    int rc = r_ck_digest_ctx_final(st->inner, out);
    // The finished inner context is reused for the outer hash, starting just after the opad block.
    if (rc == 0)
        rc = restore_inner(st, st->opad_state);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(st->inner, out, st->mac_len);
    if (rc == 0)
        rc = r_ck_digest_ctx_final(st->inner, out);
    return rc;
}

void ri_hmac_cleanup(R_CK_DIGEST_CTX *ctx)
{
    R_CK_HMAC_STATE *st = state_of(ctx);
    // Looked up before anything is freed, since it comes from the inner context, which is released
    // further down.
    R_MEM *mem = mem_of(st, ctx->mem);
    free_saved(st, mem);
    if (st->key != nullptr)
        ri_mem_clear_free(st->key, st->key_len, mem);
    if (st->inner != nullptr)
        r_ck_digest_ctx_free(st->inner);
    if (st->spare != nullptr)
        r_mem_free(st->spare, mem);
    r_mem_cleanse(st, sizeof(*st));
}

int ri_hmac_get_info(const R_CK_DIGEST_IMPL *, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout)
{
    R_CK_HMAC_STATE *st = ctx != nullptr ? state_of(ctx) : nullptr;
    void *arg = pout != nullptr ? *pout : nullptr;
    switch (item) {
    case R_CK_DI_CTX_SIZE: set_int(iout, 40 + ri_round8(kHmacDriver.state_size)); return 0;
    case R_CK_DI_BLOCK_LEN:
        if (st == nullptr)
            return R_CK_DKERR_NOT_KEYED;
        if (st->inner == nullptr)
            return R_CK_DKERR_NO_DIGEST;
        set_int(iout, st->inner->impl->block_len);
        return 0;
    case R_CK_DI_DIGEST_LEN:
        if (st == nullptr)
            return R_CK_DKERR_NOT_KEYED;
        // Filled in on first request and kept, so even this query can write to the state.
        if (st->mac_len == 0) {
            if (st->inner == nullptr)
                return R_CK_DKERR_NO_DIGEST;
            st->mac_len = st->inner->impl->digest_len;
        }
        set_int(iout, (int)st->mac_len);
        return 0;
    case R_CK_DI_SHARE_INNER: {
        R_CK_DIGEST_CTX *other = static_cast<R_CK_DIGEST_CTX *>(arg);
        if (st == nullptr || other == nullptr || other->drv_state == nullptr)
            return R_CK_DKERR_NULL;
        if (st->inner == nullptr)
            return R_CK_DKERR_NO_DIGEST;
        // Gives the other context the same digest, but not the key; it has to be keyed on its own.
        return ri_hmac_set_digest(state_of(other), st->inner->impl, other->mem);
    }
    case R_CK_DI_GET_INNER:
        if (st == nullptr)
            return R_CK_DKERR_NULL;
        // Returns the digest's record, not the running inner context.
        if (pout != nullptr)
            *pout = st->inner != nullptr ? const_cast<R_CK_DIGEST_IMPL *>(st->inner->impl) : nullptr;
        return 0;
    case R_CK_DI_SET_INNER:
        if (st == nullptr)
            return R_CK_DKERR_NULL;
        return ri_hmac_set_digest(st, static_cast<const R_CK_DIGEST_IMPL *>(arg), ctx->mem);
    case R_CK_DI_SET_KEY:
        if (st == nullptr)
            return R_CK_DKERR_NULL;
        // A null pointer here does not mean an empty key: ri_hmac_set_key then works from the key
        // block already stored.
        return ri_hmac_set_key(st, static_cast<const unsigned char *>(arg), iout != nullptr ? (unsigned)*iout : 0,
                               ctx->mem);
    case R_CK_DI_KEY_HINT: set_int(iout, 16); return 0;
    case R_CK_DI_USABLE:
        // HMAC is as usable as its digest; without a digest chosen yet it answers 1.
        set_int(iout, st != nullptr && st->inner != nullptr
                          ? r_ck_digest_method_usable(st->inner->impl, nullptr, R_CK_DI_USABLE)
                          : 1);
        return 0;
    case R_CK_DI_RESTORED: set_int(iout, 0); return 0;
    default: return R_CK_DKERR_NO_ITEM;
    }
}

// Creates a context ready for a reset. The digest goes in before the key, as ri_hmac_set_key
// refuses to run without one. *out is written only on success, and on failure the context is
// freed.
int ri_hmac_ctx_new(R_CK_DIGEST_CTX **out, const R_CK_DIGEST_IMPL *digest, const unsigned char *key,
                    unsigned int key_len, R_MEM *mem)
{
    if (out == nullptr || digest == nullptr || (key == nullptr && key_len != 0))
        return R_CK_DKERR_NULL;
    static const unsigned char kEmpty[1] = {0};
    R_CK_DIGEST_CTX *ctx = nullptr;
    int rc = r_ck_digest_ctx_new(&ctx, &kHmac, mem);
    if (rc == 0)
        rc = r_ck_digest_ctx_info_value(ctx, R_CK_DI_SET_INNER, 0, const_cast<R_CK_DIGEST_IMPL *>(digest));
    // An empty key is passed as a real pointer with length 0, because a null pointer would not
    // count as a new key.
    if (rc == 0)
        rc =
            r_ck_digest_ctx_get_info_arg(ctx, const_cast<unsigned char *>(key != nullptr ? key : kEmpty), (int)key_len);
    if (rc != 0) {
        r_ck_digest_ctx_free(ctx);
        return rc;
    }
    *out = ctx;
    return 0;
}

}  // extern "C"
