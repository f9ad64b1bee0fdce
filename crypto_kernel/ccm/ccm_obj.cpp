// The CCM cipher object and the AES-CCM algorithm resources.
//
// Use: set the tag length (41010), L (41011) or the nonce (41012), the
// additional-data length (41014) and the payload length (41016), then init
// with the key, update with the additional data followed by the payload
// (they may share a call) and final.
//
// Encrypting, final writes the tag. Decrypting, nothing of the text leaves
// the object before the tag has been checked: updates keep the recovered
// text, final compares the computed tag with the expected one (set through
// 41017) in constant time and only then writes the text; on a mismatch the
// text is wiped. The one-shot form takes the ciphertext followed by its tag.
#include <cstring>

#include "crypto_kernel/ccm/r_ck_ccm.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/core/r_key_view.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

// Room on the stack for a computed or an expected tag. finish and ccm_oneshot copy o->M octets to
// or from such arrays, so M has to stay at or below this value.
constexpr unsigned int kMaxTag = 16;
constexpr uint32_t kDefaultM = 8;
// L is the width in octets of the message-length field; the nonce takes the other 15 - L octets,
// so the default of 2 goes with a 13-octet nonce.
constexpr uint32_t kDefaultL = 2;

enum CcmObjInfo {
    kInfoTagLen = 41010,
    kInfoL = 41011,
    kInfoNonce = 41012,
    kInfoIgnored1 = 41013,
    kInfoAadLen = 41014,
    kInfoIgnored2 = 41015,
    kInfoTextLen = 41016,
    // Handled here for reading alone. Setting it falls through to the generic object, which keeps
    // the expected tag in st->tag for ccm_final.
    kInfoTag = 41017,
};

// The object's own part: the lengths of the message and how much of it has
// been seen.
struct CcmObj {
    // alen and plen are the announced lengths and carry over from one message to the next;
    // aad_left counts down from alen and text_seen counts up to plen within a message.
    uint32_t alen;
    uint32_t plen;
    uint32_t aad_left;
    uint32_t text_seen;
    // M and L mirror what the record has accepted, so sizes can be worked out here without asking
    // it.
    uint32_t M;
    uint32_t L;
};

// The generic state's variant slot carries the CcmObj. It is null until ccm_new has filled it,
// which is why entry points test the result as well as st.
CcmObj *obj_of(R_CK_CIPHER_STATE *st)
{
    return static_cast<CcmObj *>(st->variant);
}

int kst(int s)
{
    return s ? r_mem_error_to_status(s) : 0;
}

int ctrl(R_CK_CIPHER_STATE *st, uint32_t id, uint64_t value, const void *ptr)
{
    return kst(ri_ccm_ctrl(st->ctx, id, value, ptr));
}

// Wipes and drops the text held back while decrypting.
void drop_held(R_KALG *obj, R_CK_CIPHER_STATE *st)
{
    // The block comes from ccm_update and is wiped over its full held_size, not just the part
    // filled so far. Clearing the pointer makes the next decryption allocate again, for whatever
    // plen then holds.
    if (st->held_buf) {
        r_mem_cleanse(st->held_buf, st->held_size);
        r_mem_free(st->held_buf, obj->mem);
    }
    st->held_buf = nullptr;
    st->held_size = 0;
    st->held = 0;
}

// Restarts the object's counters with the announced lengths unchanged. Text still held from an
// abandoned decryption is wiped here too.
void new_message(R_KALG *obj, R_CK_CIPHER_STATE *st)
{
    CcmObj *o = obj_of(st);
    o->aad_left = o->alen;
    o->text_seen = 0;
    drop_held(obj, st);
}

int ccm_new(R_KALG *obj, const R_RES_ITEM *item)
{
    int s = r_ck_cipher_new_base(obj, item);
    if (s)
        return s;
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    // The generic constructor turns buffering on for a record with a granularity above 1. This
    // object passes input straight on and manages held_buf itself, so the flag is taken off.
    st->flags &= ~R_CK_CF_BUFFERING;
    void *p = nullptr;
    if ((s = R_MEM_zalloc(obj->mem, sizeof(CcmObj), &p)) != 0) {
        r_ck_cipher_free(obj);
        return s;
    }
    // Once the part hangs on the state, r_ck_cipher_free releases it, so the failure path further
    // down needs no free of its own.
    st->variant = p;
    CcmObj *o = obj_of(st);
    o->M = kDefaultM;
    o->L = kDefaultL;
    R_CCM_PARAMS prm;
    std::memset(&prm, 0, sizeof prm);
    prm.M = kDefaultM;
    prm.L = kDefaultL;
    // The length bits are set although both lengths are zero: the record then starts from the same
    // alen and plen as the zeroed CcmObj.
    s = kst(ri_ccm_set_params(st->ctx, &prm, R_CCM_P_M | R_CCM_P_L | R_CCM_P_ALEN | R_CCM_P_PLEN));
    if (s)
        r_ck_cipher_free(obj);
    return s;
}

void ccm_free(R_KALG *obj)
{
    // The generic free also covers this object's extras: the variant block, and a held_buf left by
    // an unfinished decryption, which it wipes before giving it back.
    r_ck_cipher_free(obj);
}

int ccm_set_info(R_KALG *obj, int id, const void *value)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    // This first switch only sorts the ids: own items go on, two are accepted without effect, and
    // the rest, the expected tag among them, belong to the generic object.
    switch (id) {
    case kInfoTagLen:
    case kInfoL:
    case kInfoNonce:
    case kInfoAadLen:
    case kInfoTextLen: break;
    case kInfoIgnored1:
    case kInfoIgnored2: return 0;
    default: return r_ck_cipher_set_info(obj, id, value);
    }
    if (!st || !obj_of(st))
        return R_ERROR_INVALID_STATE;
    if (!value)
        return R_ERROR_NULL_ARG;
    CcmObj *o = obj_of(st);
    int s = 0;
    switch (id) {
    case kInfoTagLen: {
        const uint32_t m = *static_cast<const uint32_t *>(value);
        // The record decides whether a value is acceptable. The copy in CcmObj changes only after
        // it agreed, so a refused value leaves both sides as they were.
        if ((s = ctrl(st, R_CCM_P_M, m, nullptr)) == 0)
            o->M = m;
        break;
    }
    case kInfoL: {
        const uint32_t l = *static_cast<const uint32_t *>(value);
        if ((s = ctrl(st, R_CCM_P_L, l, nullptr)) == 0)
            o->L = l;
        break;
    }
    case kInfoNonce: {
        const auto *n = static_cast<const R_ITEM *>(value);
        // The nonce length fixes L, overriding one set earlier: a nonce of 12 octets gives L = 15
        // - 12 = 3.
        if ((s = ctrl(st, R_CCM_P_NONCE, n->len, n->data)) == 0)
            o->L = 15 - n->len;
        break;
    }
    case kInfoAadLen: {
        const uint32_t v = *static_cast<const uint32_t *>(value);
        if ((s = ctrl(st, R_CCM_P_ALEN, v, nullptr)) == 0)
            o->alen = v;
        break;
    }
    // Only the text length can get here, as the first switch let no other id through.
    default: {
        const uint32_t v = *static_cast<const uint32_t *>(value);
        if ((s = ctrl(st, R_CCM_P_PLEN, v, nullptr)) == 0)
            o->plen = v;
        break;
    }
    }
    // A null value pointer was refused above, so a null-argument status from the record is about
    // the item's content and is reported as a bad value.
    if (s == R_ERROR_NULL_ARG)
        return R_ERROR_BAD_VALUE;
    // Any accepted parameter restarts the counters and wipes held text, so parameters belong
    // before the first update of a message, not between updates.
    if (s == 0)
        new_message(obj, st);
    return s;
}

int ccm_get_info(R_KALG *obj, int id, void *out)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    // Without a state, a CCM part or an output pointer the generic function picks the error to
    // return.
    if (!st || !obj_of(st) || !out)
        return r_ck_cipher_get_info(obj, id, out);
    const CcmObj *o = obj_of(st);
    switch (id) {
    case kInfoTagLen: *static_cast<int32_t *>(out) = static_cast<int32_t>(o->M); return 0;
    case kInfoL: *static_cast<int32_t *>(out) = static_cast<int32_t>(o->L); return 0;
    case kInfoAadLen: *static_cast<int32_t *>(out) = static_cast<int32_t>(o->alen); return 0;
    case kInfoTextLen: *static_cast<int32_t *>(out) = static_cast<int32_t>(o->plen); return 0;
    case kInfoTag: {
        // The tag of the last encryption.
        if (!(st->flags & R_CK_CF_ENCRYPT) || !(st->flags & R_CK_CF_FINISHED))
            return R_ERROR_INVALID_STATE;
        auto *item = static_cast<R_ITEM *>(out);
        // The item points into the state, so the caller must not free it, and the next
        // encryption's final overwrites the bytes.
        item->data = st->tag_bytes;
        item->len = o->M;
        return 0;
    }
    default: return r_ck_cipher_get_info(obj, id, out);
    }
}

int ccm_init(R_KALG *obj, const void *args)
{
    const auto *a = static_cast<const R_CR_INIT_CIPHER *>(args);
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!a || !st || !obj_of(st))
        return R_ERROR_NULL_ARG;
    // The flags go first, so an init that fails further down leaves an object that update and
    // final refuse.
    st->flags &= ~(R_CK_CF_INIT | R_CK_CF_RUNNING | R_CK_CF_ENCRYPT | R_CK_CF_KEYED);
    if (a->mode)
        st->flags |= R_CK_CF_ENCRYPT;
    if (st->ctx->impl->flags & R_CK_IMPL_F_PREPARE)
        st->flags |= R_CK_CF_PREPARE;
    int s = ctrl(st, R_CCM_P_DIR, a->mode ? 1 : 0, nullptr);
    if (s)
        return s;
    // Without a key in the arguments the one already in the context is used again, which lets a
    // caller change direction or start over without supplying it anew.
    if (a->key) {
        R_ITEM key{0, nullptr};
        if ((s = r_ctx_get_info(a->key, R_CK_KEY_INFO_BYTES, &key)) != 0)
            return s;
        if ((s = ctrl(st, R_CCM_P_KEY, key.len, key.data)) != 0)
            return s;
    } else if (!(st->ctx->keying_flags & R_CK_CTX_KEYED)) {
        return R_ERROR_INIT_NOT_CALLED;
    }
    st->flags |= R_CK_CF_KEYED;
    if ((s = ctrl(st, R_CCM_P_DIR, a->mode ? 1 : 0, nullptr)) != 0)
        return s;
    new_message(obj, st);
    st->flags = (st->flags & ~R_CK_CF_FINISHED) | R_CK_CF_INIT;
    return 0;
}

// Encrypting: the ciphertext goes out at once. Decrypting: the text is kept
// until final has checked the tag.
int ccm_update(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st || !obj_of(st) || !out_len || (len && !in))
        return R_ERROR_NULL_ARG;
    if (!(st->flags & R_CK_CF_INIT))
        return R_ERROR_INIT_NOT_CALLED;
    CcmObj *o = obj_of(st);
    // One call may straddle the border: with 20 octets of additional data outstanding and 32
    // passed in, the first 20 are additional data and the other 12 are text.
    const uint32_t aad = len < o->aad_left ? len : o->aad_left;
    const uint32_t text = len - aad;
    // The subtraction can't wrap: text_seen grows only after this check has passed, and a new plen
    // sets it back to zero.
    if (text > o->plen - o->text_seen)
        return R_ERROR_BUFFER_TOO_SMALL;
    const bool enc = (st->flags & R_CK_CF_ENCRYPT) != 0;
    unsigned char *dst = nullptr;
    if (enc) {
        // A call that carries additional data alone needs no output buffer, so out is looked at
        // only when there is text.
        if (text && (!out || *out_len < text))
            return R_ERROR_BUFFER_TOO_SMALL;
        dst = out;
    } else if (text) {
        if (!st->held_buf) {
            void *p = nullptr;
            // The block is sized for the whole announced text at the first piece, so later pieces
            // are appended at text_seen without moving it.
            const int s = r_mem_alloc(&p, o->plen, obj->mem, 0);
            if (s)
                return s;
            st->held_buf = static_cast<unsigned char *>(p);
            st->held_size = o->plen;
        }
        dst = st->held_buf + o->text_seen;
    }
    // The additional data produces no output; the record writes the text
    // at the start of the output it is given.
    int s = 0;
    if (aad)
        s = kst(ri_cipher_ctx_process(st->ctx, nullptr, in, aad));
    if (s == 0 && text)
        s = kst(ri_cipher_ctx_process(st->ctx, dst, in + aad, text));
    if (s) {
        if (!enc)
            drop_held(obj, st);
        return s;
    }
    st->flags |= R_CK_CF_RUNNING;
    // The counters move only after both parts went through the record.
    o->aad_left -= aad;
    o->text_seen += text;
    if (!enc)
        st->held = o->text_seen;
    *out_len = enc ? text : 0;
    return 0;
}

int tags_equal(const unsigned char *a, const unsigned char *b, unsigned int n)
{
    // Differences are gathered with OR and the loop has no early exit, so its running time doesn't
    // tell where the first difference lies. One differing octet, 0x5a against 0x5b, leaves bit 0
    // set to the end.
    unsigned char diff = 0;
    for (unsigned int i = 0; i < n; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Completes the message and writes the tag (encrypting) or checks the
// expected tag and releases the text (decrypting).
int finish(R_KALG *obj, const unsigned char *expected, unsigned int expected_len, unsigned char *out,
           unsigned int *out_len)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    CcmObj *o = obj_of(st);
    const bool enc = (st->flags & R_CK_CF_ENCRYPT) != 0;
    const unsigned int need = enc ? o->M : o->plen;
    // Checked before the record is touched, so a caller with too small a buffer can call again
    // with a larger one and lose nothing.
    if (need && (!out || *out_len < need))
        return R_ERROR_BUFFER_TOO_SMALL;
    // A call with no input and no output closes the message in the record; the tag can be asked
    // for only after that.
    int s = kst(ri_cipher_ctx_process(st->ctx, nullptr, nullptr, 0));
    unsigned char tag[kMaxTag];
    if (s == 0)
        s = kst(ri_ccm_compute_tag(st->ctx, tag, sizeof tag));
    // These statuses are folded into the one that a wrong tag gives.
    if (s == R_ERROR_INVALID_STATE || s == R_ERROR_NOT_SUPPORTED || s == R_ERROR_BAD_TYPE)
        s = R_ERROR_BAD_DATA;
    if (s == 0 && enc) {
        // A copy stays in the state so that item 41017 can return the tag after final.
        std::memcpy(st->tag_bytes, tag, o->M);
        if (o->M)
            std::memcpy(out, tag, o->M);
        *out_len = o->M;
    } else if (s == 0) {
        // The lengths must agree first. With M = 0 there is nothing to compare, and an expected
        // length of 0 without a pointer passes.
        const bool ok = expected_len == o->M && (o->M == 0 || (expected && tags_equal(tag, expected, o->M)));
        if (!ok) {
            s = R_ERROR_BAD_DATA;
        } else {
            if (o->plen)
                std::memcpy(out, st->held_buf, o->plen);
            *out_len = o->plen;
        }
    }
    r_mem_cleanse(tag, sizeof tag);
    // Must come after the copy to out, as it wipes and frees the held text, whatever the outcome
    // was.
    new_message(obj, st);
    st->flags = (st->flags & ~(R_CK_CF_RUNNING | R_CK_CF_INIT)) | R_CK_CF_FINISHED;
    // Re-arm for the next message under the same key (it needs a fresh
    // nonce when encrypting).
    st->flags |= R_CK_CF_INIT;
    return s;
}

int ccm_final(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st || !obj_of(st) || !out_len)
        return R_ERROR_NULL_ARG;
    if (!(st->flags & R_CK_CF_INIT))
        return R_ERROR_INIT_NOT_CALLED;
    if (st->flags & R_CK_CF_ENCRYPT)
        return finish(obj, nullptr, 0, out, out_len);
    // With a tag length above zero, a decryption can't end without an expected tag; the recovered
    // text is dropped, not handed out unchecked.
    if (!st->tag.data && obj_of(st)->M) {
        drop_held(obj, st);
        return R_ERROR_BAD_DATA;
    }
    return finish(obj, st->tag.data, st->tag.len, out, out_len);
}

int ccm_oneshot(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st || !obj_of(st) || !out_len || (len && !in))
        return R_ERROR_NULL_ARG;
    if (!(st->flags & R_CK_CF_INIT))
        return R_ERROR_INIT_NOT_CALLED;
    const CcmObj *o = obj_of(st);
    const unsigned int cap = *out_len;
    if (st->flags & R_CK_CF_ENCRYPT) {
        // The comparison with aad_left comes first because the subtraction after it is unsigned.
        // With 20 octets of additional data, 52 of input and M = 8, the output needs 32 + 8 = 40
        // octets.
        if (len < o->aad_left || cap < len - o->aad_left + o->M)
            return R_ERROR_BUFFER_TOO_SMALL;
        unsigned int n = cap;
        int s = ccm_update(obj, in, len, out, &n);
        if (s)
            return s;
        // n went in as the capacity and came back as the text length, so the tag gets what is left
        // and lands right behind the text.
        unsigned int m = cap - n;
        if ((s = finish(obj, nullptr, 0, out + n, &m)) != 0)
            return s;
        *out_len = n + m;
        return 0;
    }
    if (len < o->M)
        return R_ERROR_BUFFER_TOO_SMALL;
    // The tag is the tail of the input: 60 octets with M = 8 leave a body of 52, additional data
    // first and then ciphertext.
    const unsigned int body = len - o->M;
    if (body < o->aad_left || cap < body - o->aad_left)
        return R_ERROR_BUFFER_TOO_SMALL;
    unsigned char expected[kMaxTag];
    // The tag from the input is what finish checks; one stored earlier through item 41017 plays no
    // part in the one-shot form.
    std::memcpy(expected, in + body, o->M);
    const unsigned int tag_len = o->M;
    // A capacity of 0 is enough, because a decrypting update writes to held_buf and reports no
    // output.
    unsigned int n = 0;
    int s = ccm_update(obj, in, body, out, &n);
    if (s == 0) {
        unsigned int m = cap;
        s = finish(obj, expected, tag_len, out, &m);
        if (s == 0)
            *out_len = m;
    }
    r_mem_cleanse(expected, sizeof expected);
    return s;
}

R_SW_IMPL_GETTER ccm_impl_for(int32_t alg)
{
    // The three ids 201 to 203 share one record getter; for any other id there is none.
    return alg >= 201 && alg <= 203 ? reinterpret_cast<R_SW_IMPL_GETTER>(ri_impl_ccm_aes_fast_ctr) : nullptr;
}

}  // namespace

extern "C" {

const R_CK_KIND_TABLE r_ck_cipher_ccm_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_CIPHER,
    ccm_new,
    ccm_free,
    nullptr,
    ccm_get_info,
    ccm_set_info,
    ccm_init,
    {reinterpret_cast<R_CK_OP>(&ccm_oneshot), reinterpret_cast<R_CK_OP>(&ccm_update),
     reinterpret_cast<R_CK_OP>(&ccm_final), nullptr, nullptr, nullptr, nullptr, nullptr},
};

const R_RES_ITEM *const *r_ck_ccm_res_items(void)
{
    // A function-local static: the list is built at the first call, and later calls return the
    // same pointer.
    static const R_RES_ITEM *const *items =
        r_sw_cipher_items(R_SW_CIPHER_CCM, &r_ck_cipher_ccm_kind_table, ccm_impl_for);
    return items;
}

}  // extern "C"
