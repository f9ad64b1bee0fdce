// The "cbc-mac" method record of the digest family: a digest context made
// from it takes a CBC block-cipher record (item 13) and a key (item 12), and
// computes a CBC-MAC over the message with the CBC-MAC helper. A partial
// last block is padded with zero octets and there is no length prefix or
// final transformation, so the MAC is sound only where the caller's own
// encoding fixes the message length. An empty message has no MAC, and the
// final step needs the size of the caller's output area.
#include <cstring>

#include "crypto_kernel/ccm/r_ck_ccm.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"

namespace {

constexpr uint32_t kCtxHeader = 40;
constexpr int kItemMethodName = 16;

// Driver state behind a digest context. The key is kept beside the keyed cipher context because
// cbc_mac_export has to write it out again.
struct CbcMacState {
    unsigned char *key; /* key copy, owned */
    uint32_t key_len;
    R_CK_CBC_MAC mac;
};

CbcMacState *state_of(R_CK_DIGEST_CTX *ctx)
{
    return ctx ? static_cast<CbcMacState *>(ctx->drv_state) : nullptr;
}

void set_int(int *iout, int v)
{
    if (iout)
        *iout = v;
}

// Needs the cipher record to be set first, since that is what creates mac.ctx. Both the key item
// and cbc_mac_import come through here, and success always leaves a fresh message with zero
// chaining value and counts.
int set_key(R_CK_DIGEST_CTX *ctx, CbcMacState *st, const unsigned char *key, unsigned int key_len)
{
    if (!st->mac.ctx)
        return R_CK_DKERR_NO_METHOD;
    if (!key)
        return R_CK_DKERR_NULL;
    unsigned char *copy = nullptr;
    // The new copy is made before the old key is released, so a failed duplication leaves the old
    // key in place.
    int rc = ri_mem_dup(&copy, key, key_len, ctx->mem);
    if (rc)
        return rc;
    r_mem_cleanse(st->mac.buf, sizeof st->mac.buf);
    st->mac.pos = 0;
    if (st->key)
        ri_mem_clear_free(st->key, st->key_len, ctx->mem);
    st->key = copy;
    st->key_len = key_len;
    rc = ri_cipher_ctx_set_key(st->mac.ctx, nullptr, st->key, st->key_len, 1, R_CK_SK_COPY_KEY);
    return rc ? rc : ri_cbc_mac_reset(&st->mac);
}

// Saved form: key length (2 octets) and key, pending count (1), octets fed
// (8), the pending block and the chaining value (one block each).
int cbc_mac_export(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t *len, uint32_t avail)
{
    CbcMacState *st = state_of(ctx);
    if (!st->mac.ctx)
        return R_CK_DKERR_NOT_KEYED;
    const uint32_t B = st->mac.block;
    *len = 2 + st->key_len + 1 + 8 + 2 * B;
    // A null output area is a size query: the length is already in *len. With a 16-octet key and
    // 16-octet blocks it is 2 + 16 + 1 + 8 + 32 = 59.
    if (!out)
        return 0;
    if (avail < *len)
        return R_CK_DKERR_BUF_SMALL;
    unsigned char *p = out;
    *p++ = static_cast<unsigned char>(st->key_len >> 8);
    *p++ = static_cast<unsigned char>(st->key_len);
    // The raw key becomes part of the saved form, which therefore needs the same protection as the
    // key itself.
    if (st->key_len)
        std::memcpy(p, st->key, st->key_len);
    p += st->key_len;
    *p++ = static_cast<unsigned char>(st->mac.pos);
    ri_store_be64(p, st->mac.total);
    p += 8;
    std::memcpy(p, st->mac.buf, B);
    std::memcpy(p + B, st->mac.last, B);
    return 0;
}

// Rebuilds a running MAC from the form written by cbc_mac_export. The context must already hold a
// cipher record, since the saved form does not name one and its field sizes depend on that
// record's block size.
int cbc_mac_import(R_CK_DIGEST_CTX *ctx, const unsigned char *in, uint32_t len, uint32_t *consumed)
{
    CbcMacState *st = state_of(ctx);
    if (!st->mac.ctx)
        return R_CK_DKERR_NO_METHOD;
    const uint32_t B = st->mac.block;
    if (len < 2)
        return R_CK_DKERR_BAD_LEN;
    const uint32_t klen = static_cast<uint32_t>(in[0]) << 8 | in[1];
    // The two length octets are known to be present by now, and this check covers all the
    // remaining fields before any of them is read. A zero key length is refused.
    if (klen == 0 || len < 2 + klen + 1 + 8 + 2 * B)
        return R_CK_DKERR_BAD_LEN;
    const unsigned char *p = in + 2 + klen;
    const uint32_t pos = *p++;
    // The update code computes B - pos, so a pending count of a full block or more would wrap or
    // overrun the buffer. It is rejected before set_key changes anything.
    if (pos >= B)
        return R_CK_DKERR_BAD_LEN;
    int rc = set_key(ctx, st, in + 2, klen);
    if (rc)
        return rc;
    // These fields can only be filled in after set_key, which resets the MAC and would wipe them.
    st->mac.total = ri_load_be64(p);
    p += 8;
    std::memcpy(st->mac.buf, p, B);
    std::memcpy(st->mac.last, p + B, B);
    st->mac.pos = pos;
    const R_CK_CIPHER_IMPL *rec = st->mac.ctx->impl;
    // The cipher context keeps its own chaining state, so the saved value goes in as the IV. The
    // next block is then chained exactly as if the message had not been interrupted.
    rc = rec->set_iv ? rec->set_iv(st->mac.ctx, st->mac.ctx->state, st->mac.last, B) : R_CK_DKERR_NO_METHOD;
    if (rc)
        return rc;
    if (consumed)
        *consumed = 2 + klen + 1 + 8 + 2 * B;
    return 0;
}

const uint32_t kLayout[] = {R_CK_LAYOUT(1, 1, 1, 0, 1), 0};  // carried by cbc_mac_export and cbc_mac_import

// The state size given here is also what ri_cbc_mac_info adds to the context header for
// R_CK_DI_CTX_SIZE.
const R_CK_DIGEST_DRIVER kDriver = {ri_cbc_mac_driver_reset,
                                    ri_cbc_mac_driver_update,
                                    ri_cbc_mac_driver_final,
                                    ri_cbc_mac_driver_free,
                                    kLayout,
                                    static_cast<uint32_t>(sizeof(CbcMacState)),
                                    cbc_mac_export,
                                    cbc_mac_import};

unsigned char kOid[] = {0x06, 0x03, 0x29, 0x01, 0x02};
const R_CK_DIGEST_IMPL kCbcMac = {"cbc-mac", {sizeof kOid, kOid}, 0, 0,      0, &kDriver,
                                  nullptr,   ri_cbc_mac_info,     1, 0x2201, 0, nullptr};

}  // namespace

extern "C" {

const R_CK_DIGEST_IMPL *ri_impl_cbc_mac(void)
{
    return &kCbcMac;
}

int ri_cbc_mac_driver_reset(R_CK_DIGEST_CTX *ctx, int mode)
{
    // With the low mode bit set the call succeeds without touching the MAC, even when no cipher
    // has been chosen.
    if (mode & 1)
        return 0;
    CbcMacState *st = state_of(ctx);
    if (!st || !st->mac.ctx)
        return R_CK_DKERR_NO_METHOD;
    return ri_cbc_mac_reset(&st->mac);
}

int ri_cbc_mac_driver_update(R_CK_DIGEST_CTX *ctx, const unsigned char *data, unsigned int len)
{
    CbcMacState *st = state_of(ctx);
    if (!st || !st->mac.ctx)
        return R_CK_DKERR_NO_METHOD;
    return ri_cbc_mac_update(&st->mac, data, len);
}

int ri_cbc_mac_driver_final(R_CK_DIGEST_CTX *ctx, unsigned char *out, uint32_t len, const R_CK_DIGEST_DRIVER *)
{
    CbcMacState *st = state_of(ctx);
    if (!st || !st->mac.ctx)
        return R_CK_DKERR_NO_METHOD;
    // The record has no fixed MAC length: the caller's area must be sized.
    if (len < st->mac.block)
        return R_CK_DKERR_BUF_SMALL;
    // The helper wants an in-out length, so it gets a local copy. It writes one block, and the
    // caller is not told the length here; R_CK_DI_DIGEST_LEN reports it.
    unsigned int n = len;
    return ri_cbc_mac_final(&st->mac, out, &n);
}

// Releases what the state owns but not the state block itself. The cleared pointers make a
// repeated call find nothing to release.
void ri_cbc_mac_driver_free(R_CK_DIGEST_CTX *ctx)
{
    CbcMacState *st = state_of(ctx);
    if (!st)
        return;
    ri_cbc_mac_free(&st->mac, ctx->mem);
    if (st->key)
        ri_mem_clear_free(st->key, st->key_len, ctx->mem);
    st->key = nullptr;
    st->key_len = 0;
}

// Items that pass a pointer in read it from *pout, while integers travel through iout. Setting up
// a context takes two steps in order: R_CK_DI_SET_CIPHER creates the cipher context, then
// R_CK_DI_SET_KEY keys it.
int ri_cbc_mac_info(const R_CK_DIGEST_IMPL *impl, R_CK_DIGEST_CTX *ctx, int item, int *iout, void **pout)
{
    CbcMacState *st = state_of(ctx);
    void *arg = pout ? *pout : nullptr;
    switch (item) {
    case R_CK_DI_CTX_SIZE:
        // Answered from the record alone, so the size can be asked before a context exists.
        set_int(iout, static_cast<int>(kCtxHeader + ri_round8(impl ? impl->driver->state_size : 0)));
        return 0;
    case R_CK_DI_BLOCK_LEN:
    case R_CK_DI_DIGEST_LEN:
        if (!st)
            return R_CK_DKERR_NOT_KEYED;
        set_int(iout, static_cast<int>(st->mac.block));
        return 0;
    case R_CK_DI_SHARE_INNER: {
        auto *other = static_cast<R_CK_DIGEST_CTX *>(arg);
        if (!st || !st->mac.ctx)
            return R_CK_DKERR_NO_METHOD;
        CbcMacState *os = state_of(other);
        if (!os)
            return R_CK_DKERR_NULL;
        // Only the choice of cipher is passed on. The other context gets its own unkeyed cipher
        // context from its own memory, so it still needs a key.
        return ri_cbc_mac_init(&os->mac, st->mac.ctx->impl, other->mem);
    }
    case R_CK_DI_SET_KEY:
        if (!st)
            return R_CK_DKERR_NOT_KEYED;
        // The key length comes in through iout; without it the length is taken as zero.
        return set_key(ctx, st, static_cast<const unsigned char *>(arg), iout ? static_cast<unsigned int>(*iout) : 0);
    case R_CK_DI_SET_CIPHER:
        if (!st)
            return R_CK_DKERR_NOT_KEYED;
        // Choosing a cipher frees the previous cipher context and its key schedule, so the key has
        // to be set again afterwards.
        return ri_cbc_mac_init(&st->mac, static_cast<const R_CK_CIPHER_IMPL *>(arg), ctx->mem);
    case R_CK_DI_GET_PARAMS:
        if (!st || !st->mac.ctx)
            return R_CK_DKERR_NOT_KEYED;
        if (pout)
            *pout = const_cast<R_CK_CIPHER_IMPL *>(st->mac.ctx->impl);
        return 0;
    case R_CK_DI_KEY_HINT:
        if (!st || !st->mac.ctx)
            return R_CK_DKERR_NO_METHOD;
        set_int(iout, r_ck_impl_query(st->mac.ctx->impl, nullptr, R_CK_II_DEF_KEY));
        return 0;
    case R_CK_DI_USABLE:
        // With no cipher chosen yet there is nothing to object to, so the method counts as usable;
        // after that the cipher record decides.
        if (!st || !st->mac.ctx || r_ck_impl_query(st->mac.ctx->impl, nullptr, R_CK_II_USABLE)) {
            set_int(iout, 1);
            return 0;
        }
        set_int(iout, 0);
        return R_CK_DKERR_NO_ITEM;
    case R_CK_DI_RESTORED: return 0;
    default: return R_CK_DKERR_NO_ITEM;
    }
}

int r_ck_method_get_info(const R_CK_DIGEST_IMPL *record, void *holder, int item, int *iout, void **pout)
{
    // Without a record, the holder is read as a structure whose first member is the record
    // pointer, so that member has to stay first.
    if (!record && holder)
        record = *static_cast<const R_CK_DIGEST_IMPL *const *>(holder);
    if (!record)
        return R_CK_DKERR_NULL;
    // The name is answered here for every record, including one without a get_info function. The
    // caller receives the record's own string and must not write to it.
    if (item == kItemMethodName) {
        if (pout)
            *pout = const_cast<char *>(record->name);
        return 0;
    }
    if (!record->get_info)
        return R_CK_DKERR_NO_ITEM;
    return record->get_info(record, static_cast<R_CK_DIGEST_CTX *>(holder), item, iout, pout);
}

}  // extern "C"
