/*
 * "One-Time-Pad Random", which hands out bytes it was given (it feeds the
 * known-answer tests), and "Test Entropy Random", the deterministic entropy
 * stand-in of test mode.
 */
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>

namespace {

// Implements two random sources that replay seeded bytes in order, both built on a growable queue
// that seeding appends to and generating reads from. The one-time pad wipes what it hands out, may
// return less than was asked for and fails once empty; it can also be switched to pass calls on to
// another generator. The test entropy source never runs short: when its queue is used up it pads
// the request with a fixed pattern. Both have the same shape of method table and share one control
// function that does nothing.
struct Pad {
    unsigned char *data;
    unsigned int len;
    unsigned int cap;
    // Index of the next unread byte. pos <= len <= cap holds throughout, and the bytes from pos up
    // to len are still to be read.
    unsigned int pos;
};

// Wipes the whole capacity, not just the unread part, and resets the fields so that the pad can be
// filled again.
void pad_free(R_MEM *mem, Pad *p)
{
    if (p->data)
        ri_mem_clear_free(p->data, p->cap, mem);
    *p = Pad{};
}

int pad_append(R_MEM *mem, Pad *p, const unsigned char *data, unsigned int len)
{
    if (!len)
        return 0;
    /* Unread bytes move to the front first. */
    const unsigned int keep = p->len - p->pos;
    // With len 10 and pos 4, the six unread bytes move to 0..5 and the stale copies at 6..9 are
    // wiped. The ranges can overlap, hence memmove.
    if (p->pos) {
        std::memmove(p->data, p->data + p->pos, keep);
        r_mem_cleanse(p->data + keep, p->len - keep);
        p->len = keep;
        p->pos = 0;
    }
    // Grows to exactly the size needed. If that fails, the unread bytes are still in place; on
    // success the old buffer is wiped before it is released.
    if (p->len + len > p->cap) {
        void *n = nullptr;
        if (r_mem_alloc(&n, p->len + len, mem, 0) != 0)
            return R_CK_RND_E_NO_MEMORY;
        if (p->data) {
            std::memcpy(n, p->data, p->len);
            ri_mem_clear_free(p->data, p->cap, mem);
        }
        p->data = static_cast<unsigned char *>(n);
        p->cap = p->len + len;
    }
    std::memcpy(p->data + p->len, data, len);
    p->len += len;
    return 0;
}

/* ---- One-Time-Pad ---- */
struct OtpCtx {
    Pad pad;
    // Bytes handed out from the pad so far. Forwarded requests are not counted, and emptying the
    // pad resets it.
    unsigned int total;
    int32_t block;
    int32_t strength;
    // Borrowed generator that takes over while pad mode is off; otp_cleanup does not free it.
    R_CK_RANDOM *outside;
};

int otp_init(R_CK_RANDOM *o)
{
    auto *c = static_cast<OtpCtx *>(o->ctx);
    c->strength = 256;
    c->block = 16;
    o->flags |= R_CK_RND_F_PAD_MODE;
    return 0;
}
void otp_cleanup(R_CK_RANDOM *o)
{
    pad_free(o->mem, &static_cast<OtpCtx *>(o->ctx)->pad);
}
int otp_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<OtpCtx *>(o->ctx);
    if (!(o->flags & R_CK_RND_F_PAD_MODE))
        return r_ck_random_generate(c->outside, out, out_len, len);
    const unsigned int left = c->pad.len - c->pad.pos;
    // A short pad gives a short success: with 10 bytes left, a request for 16 returns 0 and sets
    // *out_len to 10, so callers have to compare the length. An empty pad fails, and so does a
    // request for 0 bytes.
    const unsigned int n = len < left ? len : left;
    if (!n)
        return R_CK_RND_E_FAILED;
    std::memcpy(out, c->pad.data + c->pad.pos, n);
    // Wiped as soon as it is copied out, so no pad byte can be served twice.
    r_mem_cleanse(c->pad.data + c->pad.pos, n);
    c->pad.pos += n;
    c->total += n;
    *out_len = n;
    return 0;
}
int otp_generate_ex(R_CK_RANDOM *o, void *, unsigned int, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    return otp_generate(o, out, out_len, len);
}
int otp_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    auto *c = static_cast<OtpCtx *>(o->ctx);
    if (!(o->flags & R_CK_RND_F_PAD_MODE))
        return c->outside ? r_ck_random_seed(c->outside, data, len) : R_CK_RND_E_NULL;
    return pad_append(o->mem, &c->pad, data, len);
}
// Accepts every command without acting on it, so a success from here does not show that anything
// was done. Both method tables use it.
int otp_ctrl(R_CK_RANDOM *, int, long, void *)
{
    return 0;
}
int otp_get_info(R_CK_RANDOM *o, int type, int id, void *out)
{
    auto *c = static_cast<OtpCtx *>(o->ctx);
    if (!out)
        return R_CK_RND_E_NULL;
    auto *iv = static_cast<int32_t *>(out);
    if (type == R_CK_RND_T_BLOCK) {
        *iv = c->block;
        return 0;
    }
    if (type == R_CK_RND_FAM_OTP && id == 6) {
        *iv = static_cast<int32_t>(c->total);
        return 0;
    }
    if (type == R_CK_RND_FAM_OTP && id == R_CK_RND_I_MAX_STRENGTH) {
        *iv = c->strength;
        return 0;
    }
    return R_CK_RND_E_NOT_SUPPORTED;
}
int otp_set_info(R_CK_RANDOM *o, int type, int id, void *in)
{
    auto *c = static_cast<OtpCtx *>(o->ctx);
    if (type == R_CK_RND_T_BLOCK) {
        // The block size travels in id itself; in is not looked at.
        c->block = id;
        return 0;
    }
    // Settings meant for other families are ignored with success, while an unknown id of this
    // family is an error.
    if (type != R_CK_RND_FAM_OTP)
        return 0;
    switch (id) {
    case 2: c->outside = static_cast<R_CK_RANDOM *>(in); return 0;
    // Turning pad mode off keeps the unread bytes, so they are served again once it is turned back
    // on.
    case 3: o->flags &= ~R_CK_RND_F_PAD_MODE; return 0;
    case 4: o->flags |= R_CK_RND_F_PAD_MODE; return 0;
    case 5:
        pad_free(o->mem, &c->pad);
        c->total = 0;
        return 0;
    case R_CK_RND_I_MAX_STRENGTH:
        if (!in)
            return R_CK_RND_E_NULL;
        c->strength = *static_cast<int32_t *>(in);
        return 0;
    default: return R_CK_RND_E_FAILED;
    }
}
const R_CK_RANDOM_METHOD kOtp = {otp_init, otp_cleanup,    otp_generate,         otp_generate_ex,
                                 otp_seed, otp_ctrl,       otp_get_info,         otp_set_info,
                                 nullptr,  sizeof(OtpCtx), "One-Time-Pad Random"};

/* ---- Test Entropy ---- */
struct TeCtx {
    int32_t strength;
    Pad buf;
};
int te_init(R_CK_RANDOM *o)
{
    static_cast<TeCtx *>(o->ctx)->strength = 128;
    return 0;
}
void te_cleanup(R_CK_RANDOM *o)
{
    pad_free(o->mem, &static_cast<TeCtx *>(o->ctx)->buf);
}
int te_generate_ex(R_CK_RANDOM *o, void *, unsigned int bits, unsigned char *out, unsigned int *out_len,
                   unsigned int len)
{
    auto *c = static_cast<TeCtx *>(o->ctx);
    const unsigned int left = c->buf.len - c->buf.pos;
    const unsigned int n = len < left ? len : left;
    if (n) {
        std::memcpy(out, c->buf.data + c->buf.pos, n);
        c->buf.pos += n;
    }
    // Fills whatever the queue could not supply: the first missing byte is the low byte of bits
    // and the rest are zero. With 4 bytes queued, a request for 16 at 128 bits gives those 4, then
    // 0x80, then 11 zeros. At 256 bits the low byte is 0, so the whole filling is zero.
    if (n < len) {
        std::memset(out + n, 0, len - n);
        out[n] = static_cast<unsigned char>(bits);
    }
    *out_len = len;
    return 0;
}
int te_generate(R_CK_RANDOM *o, unsigned char *out, unsigned int *out_len, unsigned int len)
{
    auto *c = static_cast<TeCtx *>(o->ctx);
    // Claims no more bits than the output can hold: 4 bytes give 32, while 32 bytes are held to
    // the strength, 128 unless changed.
    const unsigned int bits = 8 * len < static_cast<unsigned int>(c->strength) ? 8 * len : c->strength;
    return te_generate_ex(o, nullptr, bits, out, out_len, len);
}
int te_seed(R_CK_RANDOM *o, const unsigned char *data, unsigned int len)
{
    return pad_append(o->mem, &static_cast<TeCtx *>(o->ctx)->buf, data, len);
}
int te_get_info(R_CK_RANDOM *, int type, int, void *out)
{
    if (type == R_CK_RND_T_BLOCK && out) {
        *static_cast<int32_t *>(out) = 1;
        return 0;
    }
    return R_CK_RND_E_NOT_SUPPORTED;
}
int te_set_info(R_CK_RANDOM *o, int, int id, void *in)
{
    // Any other setting is ignored and still reported as success.
    if (id == R_CK_RND_I_MAX_STRENGTH && in)
        static_cast<TeCtx *>(o->ctx)->strength = *static_cast<int32_t *>(in);
    return 0;
}
const R_CK_RANDOM_METHOD kTe = {te_init, te_cleanup,    te_generate,          te_generate_ex,
                                te_seed, otp_ctrl,      te_get_info,          te_set_info,
                                nullptr, sizeof(TeCtx), "Test Entropy Random"};

}  // namespace

extern "C" {
const R_CK_RANDOM_METHOD *ri_otp_random_method(void)
{
    return &kOtp;
}
const R_CK_RANDOM_METHOD *ri_test_entropy_method(void)
{
    return &kTe;
}
}
