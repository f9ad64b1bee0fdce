// GMAC (SP 800-38D) as a digest method record: the message is the
// additional authenticated data of an AES-GCM implementation context with no
// ciphertext, and the MAC is its 16-byte tag.
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/gcm/r_ck_gcm.h"
#include "crypto_kernel/mac/r_ck_mac.h"

namespace {

// Computes GMAC by driving an AES-GCM context that receives additional authenticated data only.
// The driver state holds the GCM context, its own copy of the key and a 12-byte IV. The GCM
// context is created when first needed, by a reset, a key or an import, and each full reset loads
// the stored key and IV into it again. Updates feed the message in, and final closes the data and
// reads the tag. Key, IV and cipher choice arrive through the info items.
static_assert(sizeof(R_CK_GMAC_STATE) == 48, "GMAC driver state is 48 bytes");

R_CK_GMAC_STATE *state_of(R_CK_DIGEST_CTX *ctx)
{
    return static_cast<R_CK_GMAC_STATE *>(ctx->drv_state);
}

int gcm_item(R_CK_CIPHER_CTX *gcm, int id, int32_t *io, void **out)
{
    if (gcm->impl->get_info == nullptr)
        return R_CK_DKERR_NO_ITEM;
    return gcm->impl->get_info(gcm->impl, gcm, gcm->state, id, io, out);
}

// Restarts the GCM context from the stored key and IV. The key goes first because the IV is set up
// on a keyed context.
int rekey(R_CK_GMAC_STATE *st)
{
    int rc = ri_cipher_ctx_keyed_op(st->gcm, st->key, st->key_len, 1, R_CK_SK_COPY_KEY);
    if (rc == 0)
        rc = st->gcm->impl->set_iv(st->gcm, st->gcm->state, st->iv, 12);
    return rc;
}

// Creates the GCM context on first use from the selector in the method record; a context already
// attached, perhaps with another implementation, is kept.
int ensure_cipher(R_CK_DIGEST_CTX *ctx, R_CK_GMAC_STATE *st)
{
    if (st->gcm != nullptr)
        return 0;
    if (ctx->impl->cipher_select == nullptr)
        return R_CK_DKERR_NO_METHOD;
    return ri_gmac_attach_cipher(st, ctx->impl->cipher_select(), ctx->mem);
}

// Saved form: key length (2 bytes) and key, the item-1 value (1 byte), the
// IV and the GCM context's state area.
int gmac_export(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t *len, uint32_t avail)
{
    // With a 16-byte key the item-1 byte is at offset 18, the IV at 19..30 and the GCM state from
    // 31, so the total is 31 + slen.
    R_CK_GMAC_STATE *st = state_of(ctx);
    if (st->gcm == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    const uint32_t slen = st->gcm->impl->state_size;
    *len = 2 + st->key_len + 1 + 12 + slen;
    if (out == nullptr)
        return 0;
    if (avail < *len)
        return R_CK_DKERR_BUF_SMALL;
    out[0] = (unsigned char)(st->key_len >> 8);
    out[1] = (unsigned char)st->key_len;
    if (st->key_len > 0)
        memcpy(out + 2, st->key, st->key_len);
    out[2 + st->key_len] = (unsigned char)st->info1;
    memcpy(out + 3 + st->key_len, st->iv, 12);
    memcpy(out + 15 + st->key_len, st->gcm->state, slen);
    return 0;
}

int gmac_import(R_CK_DIGEST_CTX *ctx, const unsigned char *in, uint32_t len, uint32_t *consumed)
{
    R_CK_GMAC_STATE *st = state_of(ctx);
    // The GCM context must exist before the length check, because its record gives the state size.
    int rc = ensure_cipher(ctx, st);
    if (rc != 0)
        return rc;
    // The two length bytes have to be there before klen can be read and the full length checked.
    if (len < 2)
        return R_CK_DKERR_BAD_LEN;
    const uint32_t klen = ((uint32_t)in[0] << 8) | in[1];
    const uint32_t slen = st->gcm->impl->state_size;
    if (len < 2 + klen + 1 + 12 + slen)
        return R_CK_DKERR_BAD_LEN;
    if (klen > 0) {
        // Goes through the SET_KEY item, which makes the context's own copy, so the input buffer
        // need not outlive the call.
        rc = r_ck_digest_ctx_info_value(ctx, R_CK_DI_SET_KEY, (int)klen, const_cast<unsigned char *>(in + 2));
        if (rc != 0)
            return rc;
    }
    memcpy(st->iv, in + 3 + klen, 12);
    // The saved state is copied last: rekey hands the same state area to set_iv, which would undo
    // a state restored earlier.
    if (klen > 0 && (rc = rekey(st)) != 0)
        return rc;
    memcpy(st->gcm->state, in + 15 + klen, slen);
    if (consumed != nullptr)
        *consumed = 15 + klen + slen;
    return 0;
}

const uint32_t kGmacLayout[] = {R_CK_LAYOUT(1, 1, 1, 0, 1), 0};  // transported by gmac_export/gmac_import

// The 48 is the driver state size and has to agree with the static_assert above.
const R_CK_DIGEST_DRIVER kGmacDriver = {ri_gmac_reset, ri_gmac_update, ri_gmac_final, ri_gmac_cleanup, kGmacLayout, 48,
                                        gmac_export,   gmac_import};

unsigned char kOidGmac[] = {0x06, 0x05, 0x28, 0xcc, 0x45, 0x03, 0x04};
// The closing entry is the selector that ensure_cipher calls when no GCM context is attached yet.
const R_CK_DIGEST_IMPL kGmac = {
    "gmac aes fast hash", {sizeof(kOidGmac), kOidGmac}, 16, 0, 1, &kGmacDriver, nullptr, ri_gmac_get_info, 1, 0x6001, 0,
    ri_gcm_select_64k};

void set_int(int *iout, int v)
{
    if (iout != nullptr)
        *iout = v;
}

}  // namespace

extern "C" {

const R_CK_DIGEST_IMPL *ri_impl_gmac_aes_fast_hash(void)
{
    return &kGmac;
}

// Replaces st->gcm without releasing what it held, so a caller must free an old context first. The
// new context has no key yet; the next full reset loads the stored one.
int ri_gmac_attach_cipher(R_CK_GMAC_STATE *st, const R_CK_CIPHER_IMPL *gcm, R_MEM *mem)
{
    if (st == nullptr || gcm == nullptr)
        return R_CK_DKERR_NULL;
    // Only records that carry this flag bit are accepted, whichever way the record was chosen.
    if (!(gcm->flags & 0x80000u))
        return R_CK_DKERR_BAD_CIPHER;
    const int rc = ri_cipher_ctx_new(&st->gcm, gcm, mem);
    if (rc != 0)
        return rc;
    if (st->spare != nullptr) {
        r_mem_free(st->spare, mem);
        st->spare = nullptr;
    }
    // The result of the query is not checked, so v starts at 0 as the value to keep if the item is
    // not answered.
    int32_t v = 0;
    ri_cipher_ctx_info(st->gcm, 1, &v, nullptr);
    st->info1 = (uint32_t)v;
    return 0;
}

int ri_gmac_reset(R_CK_DIGEST_CTX *ctx, int mode)
{
    R_CK_GMAC_STATE *st = state_of(ctx);
    int rc = ensure_cipher(ctx, st);
    // With bit 0 of mode set, the call only makes sure a GCM context exists and leaves key and IV
    // unloaded.
    if (rc != 0 || (mode & 1))
        return rc;
    // Without a key there is nothing to restart; the GCM context refuses
    // data until it is keyed and has an IV.
    if (st->key == nullptr)
        return 0;
    // The stored IV is used again as it stands. GCM needs a different IV for each message under
    // one key, so set the new one before this runs.
    return rekey(st);
}

int ri_gmac_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    R_CK_GMAC_STATE *st = state_of(ctx);
    if (st->gcm == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    return ri_gcm_process(st->gcm, nullptr, data, len, nullptr);
}

int ri_gmac_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *)
{
    if (len < ctx->impl->digest_len)
        return R_CK_DKERR_BUF_SMALL;
    R_CK_GMAC_STATE *st = state_of(ctx);
    if (st->gcm == nullptr || st->key == nullptr)
        return R_CK_DKERR_NOT_KEYED;
    // The data phase has to be closed before the tag is asked for. The tag item takes the output
    // buffer itself in its pointer argument, hence the cast.
    int rc = gcm_item(st->gcm, R_CK_GCM_II_END_AAD, nullptr, nullptr);
    int32_t n = 0;
    if (rc == 0)
        rc = gcm_item(st->gcm, R_CK_GCM_II_TAG, &n, reinterpret_cast<void **>(out));
    return rc;
}

// Releases what the state points to and then wipes the state, which leaves null pointers behind.
// The state block itself is not freed here.
void ri_gmac_cleanup(R_CK_DIGEST_CTX *ctx)
{
    R_CK_GMAC_STATE *st = state_of(ctx);
    R_MEM *mem = ctx->mem;
    if (st->gcm != nullptr)
        ri_cipher_ctx_free(st->gcm);
    if (st->key != nullptr)
        ri_mem_clear_free(st->key, st->key_len, mem);
    if (st->spare != nullptr)
        r_mem_free(st->spare, mem);
    r_mem_cleanse(st, sizeof(*st));
}

int ri_gmac_get_info(const R_CK_DIGEST_IMPL *, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout)
{
    R_CK_GMAC_STATE *st = ctx != nullptr ? state_of(ctx) : nullptr;
    // Items that take input find it in *pout, and a length, where there is one, in *iout.
    void *arg = pout != nullptr ? *pout : nullptr;
    switch (item) {
    case R_CK_DI_CTX_SIZE: set_int(iout, 80 + 48); return 0;
    case R_CK_DI_DIGEST_LEN: set_int(iout, 16); return 0;
    case R_CK_DI_SHARE_INNER: {
        auto *other = static_cast<R_CK_DIGEST_CTX *>(arg);
        if (st == nullptr || st->gcm == nullptr || other == nullptr || other->drv_state == nullptr)
            return R_CK_DKERR_NULL;
        return ri_gmac_attach_cipher(state_of(other), st->gcm->impl, other->mem);
    }
    case R_CK_DI_SET_KEY: {
        if (st == nullptr)
            return R_CK_DKERR_NULL;
        const auto *key = static_cast<const unsigned char *>(arg);
        const unsigned int klen = iout != nullptr ? (unsigned)*iout : 0;
        if (key == nullptr)
            return R_CK_DKERR_NULL;
        // The new key is copied before the old one is freed, so a failed allocation leaves the old
        // key in place.
        int rc = ensure_cipher(ctx, st);
        unsigned char *copy = nullptr;
        if (rc == 0)
            rc = ri_mem_dup(&copy, key, klen, ctx->mem);
        if (rc != 0)
            return rc;
        if (st->key != nullptr)
            ri_mem_clear_free(st->key, st->key_len, ctx->mem);
        st->key = copy;
        st->key_len = klen;
        // Loads the key only. The IV follows with the next full reset or SET_IV item.
        return ri_cipher_ctx_keyed_op(st->gcm, st->key, st->key_len, 1, R_CK_SK_COPY_KEY);
    }
    case R_CK_DI_SET_CIPHER:
        if (st == nullptr)
            return R_CK_DKERR_NULL;
        // Freed and cleared first, so if the new record is refused the state holds no stale
        // pointer and ensure_cipher can attach the default later.
        if (st->gcm != nullptr) {
            ri_cipher_ctx_free(st->gcm);
            st->gcm = nullptr;
        }
        return ri_gmac_attach_cipher(st, static_cast<const R_CK_CIPHER_IMPL *>(arg), ctx->mem);
    case R_CK_DI_KEY_HINT:
        if (st == nullptr)
            return R_CK_DKERR_NULL;
        set_int(iout, st->gcm != nullptr && st->key_len > 0 ? (int)st->key_len : 16);
        return 0;
    case R_CK_DI_SET_IV:
        if (st == nullptr)
            return R_CK_DKERR_NULL;
        if (arg != nullptr) {
            // Reads 12 bytes whatever the caller has, as no length is looked at here. Before a key
            // is set the IV is just stored, and rekey applies it later.
            memcpy(st->iv, arg, 12);
            if (st->gcm != nullptr && st->key != nullptr)
                return st->gcm->impl->set_iv(st->gcm, st->gcm->state, st->iv, 12);
        }
        return 0;
    case R_CK_DI_USABLE: {
        // Starts at 1, so a record without an info function counts as usable.
        int32_t ok = 1;
        const R_CK_CIPHER_IMPL *rec = st != nullptr && st->gcm != nullptr ? st->gcm->impl : ri_gcm_select_64k();
        if (rec->get_info != nullptr)
            rec->get_info(rec, st != nullptr ? st->gcm : nullptr, nullptr, R_CK_GCM_II_USABLE, &ok, nullptr);
        set_int(iout, ok);
        return 0;
    }
    case R_CK_DI_RESTORED: set_int(iout, 0); return 0;
    default: return R_CK_DKERR_NO_ITEM;
    }
}

}  // extern "C"
