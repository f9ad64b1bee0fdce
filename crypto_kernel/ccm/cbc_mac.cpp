// CBC-MAC over a CBC block-cipher implementation context: the message runs
// through CBC encryption from a zero IV and the last chaining value is the
// MAC. The ciphertext itself is discarded.
#include <cstring>

#include "crypto_kernel/ccm/r_ck_ccm.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// A multiple of each block size ri_cbc_mac_init accepts (powers of two up to 16), so every piece
// cut by run_blocks ends on a block boundary.
constexpr unsigned int kScratch = 128;
constexpr unsigned int kMaxBlock = 16;

// Encrypts whole blocks in scratch-sized pieces and keeps the last one as
// the chaining value.
int run_blocks(R_CK_CBC_MAC *mac, const unsigned char *data, size_t len)
{
    unsigned char scratch[kScratch];
    int rc = 0;
    while (len > 0 && rc == 0) {
        const unsigned int n = len > kScratch ? kScratch : static_cast<unsigned int>(len);
        rc = ri_cipher_ctx_process(mac->ctx, scratch, data, n);
        // With 16-octet blocks, 304 octets go as 128, 128 and 48, and the last copy starts at
        // scratch + 32. A failed piece leaves the chaining value of the piece before it.
        if (rc == 0)
            std::memcpy(mac->last, scratch + n - mac->block, mac->block);
        data += n;
        len -= n;
    }
    r_mem_cleanse(scratch, sizeof scratch);
    return rc;
}

}  // namespace

extern "C" {

// The structure must be zeroed or already initialised on entry, because ri_cbc_mac_free reads its
// ctx pointer. The new context has no key yet, so ri_cbc_mac_set_key has to follow.
int ri_cbc_mac_init(R_CK_CBC_MAC *mac, const R_CK_CIPHER_IMPL *rec, R_MEM *mem)
{
    if (!mac || !rec)
        return R_CK_E_NULL;
    if (!(r_impl_get_field(rec) & R_CK_IMPL_F_CBC))
        return R_CK_E_BAD_MODE;
    const uint32_t block = static_cast<uint32_t>(r_ck_impl_query(rec, nullptr, R_CK_II_GRANULARITY));
    // The power-of-two test is needed because ri_cbc_mac_update rounds down with the mask B - 1,
    // and the upper limit keeps a block within kZero.
    if (block == 0 || block > kMaxBlock || (block & (block - 1)) != 0)
        return R_CK_E_BAD_MODE;
    ri_cbc_mac_free(mac, mem);
    const int rc = ri_cipher_ctx_new(&mac->ctx, rec, mem);
    if (rc)
        return rc;
    mac->block = block;
    return 0;
}

int ri_cbc_mac_set_key(R_CK_CBC_MAC *mac, const unsigned char *key, unsigned int key_len)
{
    if (!mac)
        return R_CK_E_NULL;
    if (!mac->ctx)
        return R_CK_E_NO_METHOD;
    r_mem_cleanse(mac->buf, sizeof mac->buf);
    mac->pos = 0;
    // Direction 1 is encryption: the MAC is built by encrypting, whether it is being produced or
    // checked.
    const int rc = ri_cipher_ctx_set_key(mac->ctx, nullptr, key, key_len, 1, 0);
    return rc ? rc : ri_cbc_mac_reset(mac);
}

int ri_cbc_mac_reset(R_CK_CBC_MAC *mac)
{
    if (!mac)
        return R_CK_E_NULL;
    if (!mac->ctx)
        return R_CK_E_NO_METHOD;
    static const unsigned char kZero[kMaxBlock] = {0};
    const R_CK_CIPHER_IMPL *rec = mac->ctx->impl;
    // The zero IV is loaded before any field is cleared, so a failure here leaves the pending
    // octets and counts as they were.
    int rc = rec->set_iv ? rec->set_iv(mac->ctx, mac->ctx->state, kZero, mac->block) : R_CK_E_NO_METHOD;
    if (rc)
        return rc;
    std::memset(mac->last, 0, sizeof mac->last);
    r_mem_cleanse(mac->buf, sizeof mac->buf);
    mac->pos = 0;
    mac->total = 0;
    return 0;
}

int ri_cbc_mac_update(R_CK_CBC_MAC *mac, const unsigned char *data, size_t len)
{
    if (!mac || (!data && len))
        return R_CK_E_NULL;
    if (!mac->ctx)
        return R_CK_E_NO_METHOD;
    const uint32_t B = mac->block;
    mac->total += len;
    // Tops up a partial block first. With B = 16, pos = 5 and len = 30, 11 octets complete the
    // block, 16 of the remaining 19 are processed directly and 3 are kept.
    if (mac->pos > 0) {
        if (len < B - mac->pos) {
            std::memcpy(mac->buf + mac->pos, data, len);
            mac->pos += static_cast<uint32_t>(len);
            return 0;
        }
        const size_t fill = B - mac->pos;
        std::memcpy(mac->buf + mac->pos, data, fill);
        data += fill;
        len -= fill;
        mac->pos = 0;
        const int rc = run_blocks(mac, mac->buf, B);
        if (rc)
            return rc;
    }
    const size_t whole = len & ~static_cast<size_t>(B - 1);
    const int rc = run_blocks(mac, data, whole);
    if (rc)
        return rc;
    mac->pos = static_cast<uint32_t>(len - whole);
    if (mac->pos)
        std::memcpy(mac->buf, data + whole, mac->pos);
    return 0;
}

int ri_cbc_mac_final(R_CK_CBC_MAC *mac, unsigned char *out, unsigned int *len_io)
{
    if (!mac || !out || !len_io)
        return R_CK_E_NULL;
    if (!mac->ctx)
        return R_CK_E_NO_METHOD;
    const uint32_t B = mac->block;
    if (*len_io < B)
        return R_CK_E_BUF_SMALL;
    // A pos of 0 also occurs after whole blocks, so only total can tell an empty message apart.
    if (mac->total == 0)
        return R_CK_E_BAD_LEN;
    if (mac->pos) {
        std::memset(mac->buf + mac->pos, 0, B - mac->pos);
        mac->pos = 0;
        const int rc = run_blocks(mac, mac->buf, B);
        r_mem_cleanse(mac->buf, sizeof mac->buf);
        if (rc)
            return rc;
    }
    // The chaining value is copied, not cleared: a repeated call returns the same MAC until
    // ri_cbc_mac_reset starts a new message.
    std::memcpy(out, mac->last, B);
    *len_io = B;
    return 0;
}

void ri_cbc_mac_free(R_CK_CBC_MAC *mac, R_MEM *)
{
    if (!mac)
        return;
    if (mac->ctx)
        ri_cipher_ctx_free(mac->ctx);
    // With the pointer cleared, a second call skips the release, and the other functions answer
    // R_CK_E_NO_METHOD.
    mac->ctx = nullptr;
    r_mem_cleanse(mac->last, sizeof mac->last);
    r_mem_cleanse(mac->buf, sizeof mac->buf);
    mac->pos = 0;
    mac->total = 0;
}

}  // extern "C"
