// The XTS cipher object: the generic cipher object fed one data unit per
// process call (the implementation advances the data-unit number per
// unit), without padding, with the key-half check on; and the software
// provider's AES-XTS rows.
#include <cstring>

#include "crypto_kernel/aes/r_aes_xts.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

// Adapts the generic cipher object to XTS by feeding it one data unit per update call. The unit
// size lives in the state's block field, set at creation from a parameter or later by
// xts_set_info; the whole-unit flag lives in the object instead. xts_update does the cutting,
// xts_final hands over held output and ends the run, and xts_oneshot chains the two. The kind
// table joins these with the generic entries for initialising and freeing.
constexpr uint32_t kUnitMin = 16;
constexpr uint32_t kUnitMax = 16777216;
constexpr uint32_t kUnitUnset = 1;
/* Object flag: the whole input of an update is one data unit. */
constexpr uint32_t kObjWholeUnit = 0x20000u;

enum XtsObjInfo {
    kInfoSwitchImpl = 30013,
    kInfoPadding = 41002,
    kInfoUnitSize = 41009,
    kInfoPadMode = 41020,
    kInfoHalfCheck = 41025,
    kInfoWholeUnit = 41027,
};

// The setting travels through the implementation's get-info entry, with the address of the value
// as its argument.
int set_half_check(R_CK_CIPHER_STATE *st, int32_t on)
{
    R_CK_CIPHER_CTX *ctx = st->ctx;
    const int s = r_ck_cipher_impl_get_info(ctx->impl, ctx, ctx->state, R_XTS_II_HALF_CHECK, &on, nullptr);
    return s ? r_mem_error_to_status(s) : 0;
}

// Sets the object up through the generic base, then fixes the unit size, turns padding off and
// switches the half check on.
int xts_new(R_KALG *obj, const R_RES_ITEM *item)
{
    int s = r_ck_cipher_new_base(obj, item);
    if (s)
        return s;
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    R_ITEM unit = {0, nullptr};
    uint32_t size = 0;
    if (r_item_list_get_item(obj->params, R_KALG_PARAM_ITEM_ID, kInfoUnitSize, nullptr, &unit, 0) == 0 &&
        unit.len == sizeof size && unit.data) {
        std::memcpy(&size, unit.data, sizeof size);
        // A size out of range is passed over here and the base's block value stays, whereas
        // xts_set_info refuses it with an error.
        if (size >= kUnitMin && size <= kUnitMax)
            st->block = size;
    }
    if ((s = r_ck_cipher_set_padding(obj, R_CK_PAD_NONE)) != 0)
        return s;
    return set_half_check(st, 1);
}

int xts_get_info(R_KALG *obj, int id, void *out)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st || !out)
        return r_ck_cipher_get_info(obj, id, out);
    switch (id) {
    case kInfoUnitSize:
        // A block value of 1 marks a unit size that was not set, so it is reported as an error and
        // not as a size.
        if (st->block == kUnitUnset)
            return R_ERROR_BAD_VALUE;
        *static_cast<int32_t *>(out) = static_cast<int32_t>(st->block);
        return 0;
    case kInfoWholeUnit: *static_cast<int32_t *>(out) = (obj->state_flags & kObjWholeUnit) ? 1 : 0; return 0;
    default: return r_ck_cipher_get_info(obj, id, out);
    }
}

// Padding changes and implementation switching are refused outright. The three settings handled
// here go on to the checks below, and other identifiers go to the generic object.
int xts_set_info(R_KALG *obj, int id, const void *value)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    switch (id) {
    case kInfoSwitchImpl:
    case kInfoPadding:
    case kInfoPadMode: return R_ERROR_NOT_SUPPORTED;
    case kInfoUnitSize:
    case kInfoHalfCheck:
    case kInfoWholeUnit: break;
    default: return r_ck_cipher_set_info(obj, id, value);
    }
    if (!st)
        return R_ERROR_BAD_VALUE;
    if (!value)
        return R_ERROR_NULL_ARG;
    const int32_t v = *static_cast<const int32_t *>(value);
    if (id == kInfoHalfCheck)
        return set_half_check(st, v);
    if (id == kInfoWholeUnit) {
        obj->state_flags = v ? (obj->state_flags | kObjWholeUnit) : (obj->state_flags & ~kObjWholeUnit);
        return 0;
    }
    // The signed comparison comes first, so negative values are rejected before the cast to
    // unsigned.
    if (v < static_cast<int32_t>(kUnitMin) || static_cast<uint32_t>(v) > kUnitMax)
        return R_ERROR_BAD_VALUE;
    st->block = static_cast<uint32_t>(v);
    // The buffers were laid out for the former block value, so they are dropped and the no-padding
    // setup is run again.
    r_ck_cipher_free_buffers(obj);
    return r_ck_cipher_set_padding(obj, R_CK_PAD_NONE);
}

// Cuts the input into data units; each goes through the frame's update with
// the output room still left.
int xts_update(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    if (!out_len)
        return R_ERROR_NULL_ARG;
    const unsigned int unit = (obj->state_flags & kObjWholeUnit) || st->block == 0 ? len : st->block;
    const unsigned int cap = *out_len;
    unsigned int done = 0, pos = 0;
    // The body runs at least once, so an empty input still reaches the generic update.
    do {
        const unsigned int piece = len - pos < unit ? len - pos : unit;
        // Each piece sees only the room not yet used. On an error *out_len is left alone, even if
        // earlier units were already written.
        unsigned int n = cap - done;
        const int s = r_ck_cipher_update(obj, in ? in + pos : in, piece, out ? out + done : out, &n);
        if (s)
            return s;
        done += n;
        pos += piece;
    } while (pos < len);
    *out_len = done;
    return 0;
}

// Input still buffered means an incomplete run and is refused. A null out reports the held length
// and keeps the held bytes.
int xts_final(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    R_CK_CIPHER_STATE *st = r_ck_cipher_state(obj);
    if (!st)
        return R_ERROR_BAD_VALUE;
    if (!out_len)
        return R_ERROR_NULL_ARG;
    if (st->buffered)
        return R_ERROR_INVALID_STATE;
    if (out && st->held) {
        if (*out_len < st->held)
            return R_ERROR_BUFFER_TOO_SMALL;
        std::memcpy(out, st->held_buf, st->held);
    }
    *out_len = st->held;
    if (out)
        st->held = 0;
    // Without the initialised bit, r_ck_cipher_get_state will not save this object until it is
    // initialised again.
    st->flags &= ~(R_CK_CF_INIT | R_CK_CF_RUNNING);
    return 0;
}

// The final step gets the room that the update left, starting right after its output. *out_len is
// set to the sum only when both succeed.
int xts_oneshot(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    if (!out_len)
        return R_ERROR_NULL_ARG;
    const unsigned int cap = *out_len;
    unsigned int n = cap;
    int s = xts_update(obj, in, len, out, &n);
    if (s)
        return s;
    unsigned int m = cap - n;
    if ((s = xts_final(obj, out ? out + n : out, &m)) != 0)
        return s;
    *out_len = n + m;
    return 0;
}

// The range test relies on the XTS identifiers lying together between the 128-bit and the 256-bit
// one; others get null.
R_SW_IMPL_GETTER xts_impl_for(int32_t alg)
{
    return alg >= R_CR_ID_AES_128_XTS && alg <= R_CR_ID_AES_256_XTS ? reinterpret_cast<R_SW_IMPL_GETTER>(ri_xts_select)
                                                                    : nullptr;
}

}  // namespace

extern "C" {

const R_CK_KIND_TABLE r_ck_cipher_xts_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_CIPHER,
    xts_new,
    r_ck_cipher_free,
    nullptr,
    xts_get_info,
    xts_set_info,
    r_ck_cipher_kind_init,
    {reinterpret_cast<R_CK_OP>(&xts_oneshot), reinterpret_cast<R_CK_OP>(&xts_update),
     reinterpret_cast<R_CK_OP>(&xts_final), nullptr, nullptr, nullptr, nullptr, nullptr},
};

const R_RES_ITEM *const *r_ck_xts_res_items(void)
{
    // The static local builds the rows on the first call, and later calls return the same pointer.
    static const R_RES_ITEM *const *items =
        r_sw_cipher_items(R_SW_CIPHER_XTS, &r_ck_cipher_xts_kind_table, xts_impl_for);
    return items;
}

}  // extern "C"
