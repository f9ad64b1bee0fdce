// The key wrap algorithm objects (kind 11) over the key-wrap cores: AES key
// wrap (RFC 3394), AES key wrap with padding (RFC 5649) and the password-
// recipient KEK wrap (RFC 3211), with their resource items.
#include <cstring>

#include "crypto_kernel/core/r_key_view.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/keywrap/r_ck_keywrap.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

// Function codes and reasons of the key-object operations.
enum {
    F_WRAP_SKEY = 2001,
    F_UNWRAP_SKEY = 2002,
    F_WRAP_PKEY = 2003,
    F_UNWRAP_PKEY = 2004,
    F_WRAP = 2010,
    F_UNWRAP = 2011,
    F_INIT = 2012
};
enum { E_NO_ENCODING = 2001, E_NO_RANDOM = 2004, E_NO_CIPHER = 2005, E_KEY_LEN = 2006 };

constexpr int kAnyLen = -1;
constexpr unsigned int kUnwrapSkeyRoom = 64;
constexpr unsigned int kMaxIv = 16;
constexpr int32_t kFormatRaw = 0;
constexpr int kRandomStrength = 256;

// Information record of a key wrap resource item.
struct KwInfo {
    int32_t key_len;
    int32_t iv_len;
    const R_CK_KEYWRAP_IMPL *(*record)(void);
    const void *spare;
    int32_t cipher;
    int32_t digest;
};

struct KwItemRec {
    const R_CK_KIND_TABLE *kind;
    const KwInfo *info;
};

constexpr uint32_t kFlagBindPending = 0x1u;
constexpr uint32_t kFlagRandomAttached = 0x2u;
constexpr uint32_t kFlagIvFromCaller = 0x4u;

struct KwState {
    int32_t format;
    R_CK_KEYWRAP_CTX *core;
    const KwInfo *info;
    uint32_t flags;
    int32_t cipher;
    R_CR *random;  // referenced
    R_CK_KW_RANDOM source;
    uint32_t key_len;  // 0 any
    uint32_t iv_len;   // 0 any
    uint32_t stored_iv_len;
    unsigned char stored_iv[kMaxIv];
};

KwState *state_of(R_KALG *obj)
{
    return obj ? static_cast<KwState *>(obj->impl_ctx) : nullptr;
}

// Kernel statuses of the core to toolkit statuses: a KEK too short for the
// cipher is a bad value of the caller's.
int core_status(int st)
{
    if (st == 0)
        return 0;
    if (st == R_CK_KW_E_KEY_SHORT)
        return R_ERROR_BAD_VALUE;
    if (st == R_CK_KW_E_CIPHER || st == R_CK_KW_E_SHORT_RANDOM)
        return R_ERROR_INTERNAL_ERROR;
    return r_mem_error_to_status(st);
}

int random_generate(void *arg, unsigned char *out, unsigned int len, unsigned int *out_len)
{
    return r_ck_cr_random_bytes(static_cast<R_CR *>(arg), len, out, out_len);
}

// The block cipher of an algorithm id: its implementation record goes to
// the core, its key length and block length become the object's.
int bind_cipher(R_KALG *obj, KwState *s, int32_t id)
{
    const R_RES_ITEM *item = nullptr;
    int st =
        r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, id, R_CK_CAP_BY_ID, nullptr, 0, nullptr, &item);
    if (st || !item || !item->method)
        return r_ck_report(obj, E_NO_CIPHER, F_INIT, st ? st : R_ERROR_NOT_FOUND);
    const void *impl = nullptr;
    uint32_t key_len = 0, block = 0;
    if ((st = item->method(item, R_CK_ITEM_CMD_IMPL, &impl)) != 0 || !impl ||
        (st = item->method(item, R_CK_ITEM_CMD_KEY_LEN, &key_len)) != 0 ||
        (st = item->method(item, R_CK_ITEM_CMD_BLOCK_SIZE, &block)) != 0)
        return r_ck_report(obj, E_NO_CIPHER, F_INIT, st ? st : R_ERROR_NOT_SUPPORTED);
    if ((st = ri_kw_ctx_set_cipher(s->core, static_cast<const R_CK_CIPHER_IMPL *>(impl))) != 0)
        return core_status(st);
    // A cipher chosen by the caller sets the lengths; the AES records keep
    // their own (an RFC 3394 IV is 8 bytes whatever the block).
    if (s->info->key_len == kAnyLen) {
        s->key_len = key_len;
        s->iv_len = block;
    }
    return 0;
}

int bind_pending(R_KALG *obj, KwState *s)
{
    if (!(s->flags & kFlagBindPending))
        return 0;
    s->flags &= ~kFlagBindPending;
    if (!(s->core->impl->flags & R_CK_KW_F_CIPHER))
        return 0;
    return bind_cipher(obj, s, s->cipher);
}

// The random source of the core: the object's random object, else the
// crypto context's default one.
int attach_random(R_KALG *obj, KwState *s)
{
    if ((s->flags & kFlagRandomAttached) || !(s->core->impl->flags & R_CK_KW_F_RANDOM))
        return 0;
    if (!s->random) {
        if (!obj->cctx || !obj->cctx->method || !obj->cctx->method->ctrl)
            return r_ck_report(obj, E_NO_RANDOM, F_WRAP, R_ERROR_NOT_AVAILABLE);
        const int st = obj->cctx->method->ctrl(obj->cctx, R_CR_CTX_CTRL_RANDOM, kRandomStrength, &s->random);
        if (st || !s->random)
            return r_ck_report(obj, E_NO_RANDOM, F_WRAP, st ? st : R_ERROR_NOT_AVAILABLE);
    }
    s->source.generate = random_generate;
    s->source.arg = s->random;
    const int st = ri_kw_ctx_ctrl(s->core, R_CK_KW_CMD_SET_RANDOM, nullptr, &s->source);
    if (st)
        return core_status(st);
    s->flags |= kFlagRandomAttached;
    return 0;
}

// A fresh IV for every wrap unless the caller set one: an IV is never
// reused across messages.
int gen_iv(R_KALG *obj, KwState *s)
{
    if (!(s->core->impl->flags & R_CK_KW_F_GEN_IV) || (s->flags & kFlagIvFromCaller))
        return 0;
    const unsigned int len = s->iv_len;
    if (len == 0 || len > kMaxIv)
        return r_ck_report(obj, E_NO_CIPHER, F_WRAP, R_ERROR_INIT_NOT_CALLED);
    unsigned int got = 0;
    int st = random_generate(s->random, s->stored_iv, len, &got);
    if (st == 0 && got != len)
        st = R_ERROR_INTERNAL_ERROR;
    if (st)
        return st;
    s->stored_iv_len = len;
    return ri_kw_ctx_set_iv(s->core, s->stored_iv, len) ? R_ERROR_BAD_VALUE : 0;
}

int check_io(R_KALG *obj, const unsigned char *in, unsigned int len, const unsigned int *out_len)
{
    if (!state_of(obj) || !in || !out_len || len == 0)
        return R_ERROR_NULL_ARG;
    return 0;
}

int ready(R_KALG *obj, KwState *s)
{
    int st = bind_pending(obj, s);
    if (st)
        return st;
    if (s->key_len && s->core->kek && s->core->kek_len != s->key_len)
        return r_ck_report(obj, E_KEY_LEN, F_INIT, R_ERROR_BAD_LENGTH);
    return 0;
}

int set_format(KwState *s, const void *value)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    std::memcpy(&s->format, value, sizeof s->format);
    return 0;
}

}  // namespace

extern "C" {

int ri_aeskw_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    const KwInfo *info = static_cast<const KwItemRec *>(item->impl)->info;
    KwState *s = nullptr;
    int st = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(KwState), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return r_mem_error_to_status(st);
    obj->impl_ctx = s;
    s->info = info;
    s->format = kFormatRaw;
    st = ri_kw_ctx_new(&s->core, info->record(), obj->mem);
    if (st) {
        r_mem_free(s, obj->mem);
        obj->impl_ctx = nullptr;
        return st == R_CK_E_NO_MEM_OBJ ? R_ERROR_FAILED : core_status(st);
    }
    s->key_len = info->key_len == kAnyLen ? 0 : static_cast<uint32_t>(info->key_len);
    s->iv_len = info->iv_len == kAnyLen ? 0 : static_cast<uint32_t>(info->iv_len);
    if (info->cipher) {
        s->cipher = info->cipher;
        s->flags |= kFlagBindPending;
    }
    return 0;
}

void ri_aeskw_free(R_KALG *obj)
{
    KwState *s = state_of(obj);
    if (!s)
        return;
    ri_kw_ctx_free(s->core);
    r_ck_kw_drop_object(&s->random);
    r_mem_cleanse(s, sizeof *s);
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

int ri_aeskw_set_info(R_KALG *obj, int id, const void *value)
{
    KwState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    switch (id) {
    case R_CR_INFO_ID_KW_IV: {
        const auto *iv = static_cast<const R_ITEM *>(value);
        if (!iv || (!iv->data && iv->len))
            return R_ERROR_NULL_ARG;
        if (iv->len > kMaxIv || (iv->len && s->iv_len && iv->len != s->iv_len))
            return R_ERROR_BAD_VALUE;
        if (ri_kw_ctx_set_iv(s->core, iv->data, iv->len))
            return R_ERROR_BAD_VALUE;
        if (iv->len)
            std::memcpy(s->stored_iv, iv->data, iv->len);
        s->stored_iv_len = iv->len;
        if (iv->len)
            s->flags |= kFlagIvFromCaller;
        else
            s->flags &= ~kFlagIvFromCaller;
        return 0;
    }
    case R_CR_INFO_ID_KW_RANDOM: {
        // the core takes the new source before the next wrap
        const int st = r_ck_kw_keep_object(value, R_CR_CLASS_RANDOM, &s->random);
        if (st == 0)
            s->flags &= ~kFlagRandomAttached;
        return st;
    }
    case R_CR_INFO_ID_KW_IV_LEN: return 0;
    case R_CR_INFO_ID_KW_CIPHER: {
        if (!value)
            return R_ERROR_NULL_ARG;
        std::memcpy(&s->cipher, value, sizeof s->cipher);
        s->flags |= kFlagBindPending;
        return 0;
    }
    case R_CR_INFO_ID_KW_FORMAT: return set_format(s, value);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int ri_aeskw_get_info(R_KALG *obj, int id, void *out)
{
    KwState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CR_INFO_ID_KEY_LEN: {
        const int st = bind_pending(obj, s);
        if (st)
            return st;
        *static_cast<uint32_t *>(out) = s->key_len;
        return 0;
    }
    case R_CR_INFO_ID_KW_NAME: {
        const int st = ri_kw_ctx_ctrl(s->core, R_CK_KW_CMD_NAME, nullptr, out);
        return core_status(st);
    }
    case R_CR_INFO_ID_KW_IV: {
        auto *o = static_cast<R_ITEM *>(out);
        o->len = s->stored_iv_len;
        o->data = s->stored_iv_len ? s->stored_iv : nullptr;
        return 0;
    }
    case R_CR_INFO_ID_KW_CIPHER: *static_cast<int32_t *>(out) = s->cipher; return 0;
    case R_CR_INFO_ID_KW_FORMAT: *static_cast<int32_t *>(out) = s->format; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Init arguments of the key wrap class: the key-encryption key (a secret-key
// object) or none, a value, the direction.
int ri_aeskw_init(R_KALG *obj, const void *args)
{
    KwState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYWRAP *>(args);
    if (!s || !a)
        return R_ERROR_NULL_ARG;
    int st = bind_pending(obj, s);
    if (st)
        return st;
    if (a->data) {
        R_ITEM key{0, nullptr};
        if ((st = r_ctx_get_info(a->data, R_CK_KEY_INFO_BYTES, &key)) != 0)
            return st;
        if (!key.data || (s->key_len && key.len != s->key_len))
            return r_ck_report(obj, E_KEY_LEN, F_INIT, R_ERROR_BAD_LENGTH);
        if ((st = ri_kw_ctx_set_key(s->core, key.data, key.len)) != 0)
            return core_status(st);
    }
    return 0;
}

int ri_aeskw_wrap(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    int st = check_io(obj, in, len, out_len);
    if (st)
        return st;
    KwState *s = state_of(obj);
    if ((st = ready(obj, s)) != 0 || (st = attach_random(obj, s)) != 0)
        return st;
    // Only a real wrap draws an IV; a length query leaves the IV alone.
    if (out && (st = gen_iv(obj, s)) != 0)
        return st;
    st = ri_kw_ctx_wrap(s->core, out, out_len, out ? *out_len : 0, in, len);
    return core_status(st);
}

int ri_aeskw_unwrap(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    int st = check_io(obj, in, len, out_len);
    if (st)
        return st;
    KwState *s = state_of(obj);
    if ((st = ready(obj, s)) != 0)
        return st;
    const unsigned int cap = out ? *out_len : 0;
    int valid = 0;
    st = ri_kw_ctx_unwrap(s->core, out, out_len, cap, in, len, &valid);
    if (st)
        return core_status(st);
    if (out && !valid) {
        r_mem_cleanse(out, cap);
        *out_len = 0;
        return R_ERROR_BAD_DATA;
    }
    return 0;
}

}  // extern "C"

namespace {

// ---- the key-object operations of every key wrap object

// The key-encoding format leads the state of every key wrap object.
int32_t format_of(R_KALG *obj)
{
    int32_t f = 0;
    std::memcpy(&f, obj->impl_ctx, sizeof f);
    return f;
}

// The encoding resource of the object's format: secret keys only format 0;
// private keys format 0 or 1 (format 2 is not offered).
int encoding_subtype(R_KALG *obj, bool pkey, int32_t *subtype)
{
    switch (format_of(obj)) {
    case 0: *subtype = R_CK_KW_ENC_RAW; return 0;
    case 1:
        if (!pkey)
            return R_ERROR_BAD_TYPE;
        *subtype = R_CK_KW_ENC_FMT1;
        return 0;
    case 2: return pkey ? R_ERROR_NOT_SUPPORTED : R_ERROR_BAD_TYPE;
    default: return R_ERROR_BAD_TYPE;
    }
}

// The codec of the key-encoding resource that offers the direction.
int find_codec(R_KALG *obj, bool pkey, uint32_t direction, int func, const R_CK_KW_KEY_CODEC **out)
{
    int32_t subtype = 0;
    int st = encoding_subtype(obj, pkey, &subtype);
    if (st)
        return st;
    const R_RES_ITEM *item = nullptr;
    const void *impl = nullptr;
    st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_TEMPLATE, subtype, direction, nullptr, 0, nullptr,
                             &item);
    if (st == 0)
        st = R_RES_ITEM_get_impl(item, &impl);
    const auto *codec = static_cast<const R_CK_KW_KEY_CODEC *>(impl);
    const bool encode = direction & (R_CK_KW_ENC_SKEY_ENCODE | R_CK_KW_ENC_PKEY_ENCODE);
    if (st || !codec || (encode ? !codec->encode : !codec->decode))
        return r_ck_report(obj, E_NO_ENCODING, func, R_ERROR_NOT_AVAILABLE);
    *out = codec;
    return 0;
}

using KindIo = int (*)(R_KALG *, const unsigned char *, unsigned int, unsigned char *, unsigned int *);

KindIo byte_op(R_KALG *obj, int slot)
{
    return reinterpret_cast<KindIo>(r_ck_kind_slot(r_ck_kind_of(obj), slot));
}

// The codec of the key kind and direction and the object's byte operation
// of that direction.
int key_route(R_KALG *obj, bool pkey, bool wrap, const R_CK_KW_KEY_CODEC **codec, KindIo *op)
{
    const uint32_t direction = pkey ? (wrap ? R_CK_KW_ENC_PKEY_ENCODE : R_CK_KW_ENC_PKEY_DECODE)
                                    : (wrap ? R_CK_KW_ENC_SKEY_ENCODE : R_CK_KW_ENC_SKEY_DECODE);
    const int func = pkey ? (wrap ? F_WRAP_PKEY : F_UNWRAP_PKEY) : (wrap ? F_WRAP_SKEY : F_UNWRAP_SKEY);
    const int st = find_codec(obj, pkey, direction, func, codec);
    if (st)
        return st;
    *op = byte_op(obj, wrap ? R_CK_SLOT_KW_WRAP : R_CK_SLOT_KW_UNWRAP);
    return *op ? 0 : R_ERROR_NOT_AVAILABLE;
}

// Encodes the key and wraps the encoding; the encoding is wiped.
int wrap_key(R_KALG *obj, void *key, unsigned char *out, unsigned int *out_len, bool pkey)
{
    if (!obj || !obj->impl_ctx || !key || !out_len)
        return R_ERROR_NULL_ARG;
    const R_CK_KW_KEY_CODEC *codec = nullptr;
    KindIo wrap = nullptr;
    int st = key_route(obj, pkey, true, &codec, &wrap);
    if (st)
        return st;
    unsigned int n = 0;
    if ((st = codec->encode(key, nullptr, &n)) != 0)
        return r_ck_report(obj, E_NO_ENCODING, pkey ? F_WRAP_PKEY : F_WRAP_SKEY, st);
    if (n == 0)
        return R_ERROR_BAD_DATA;
    unsigned char *buf = nullptr;
    if ((st = r_mem_alloc(reinterpret_cast<void **>(&buf), n, obj->mem, R_MEM_FLAG_ZERO)) != 0)
        return r_mem_error_to_status(st);
    const unsigned int room = n;
    st = codec->encode(key, buf, &n);
    if (st == 0)
        st = wrap(obj, buf, n, out, out_len);
    r_mem_cleanse(buf, room);
    r_mem_free(buf, obj->mem);
    return st;
}

// Unwraps into a buffer of room bytes (0: the size the unwrap asks for) and
// hands the key bytes to the decoder only when the unwrap verified them.
int unwrap_key(R_KALG *obj, const unsigned char *in, unsigned int len, void **target, bool pkey, unsigned int room)
{
    if (!obj || !obj->impl_ctx || !in || len == 0 || !target || !*target)
        return R_ERROR_NULL_ARG;
    const R_CK_KW_KEY_CODEC *codec = nullptr;
    KindIo unwrap = nullptr;
    int st = key_route(obj, pkey, false, &codec, &unwrap);
    if (st)
        return st;
    if (room == 0 && ((st = unwrap(obj, in, len, nullptr, &room)) != 0 || room == 0))
        return st ? st : R_ERROR_BAD_DATA;
    unsigned char *buf = nullptr;
    if ((st = r_mem_alloc(reinterpret_cast<void **>(&buf), room, obj->mem, R_MEM_FLAG_ZERO)) != 0)
        return r_mem_error_to_status(st);
    unsigned int n = room;
    st = unwrap(obj, in, len, buf, &n);
    if (st == 0)
        st = codec->decode(buf, n, *target);
    r_mem_cleanse(buf, room);
    r_mem_free(buf, obj->mem);
    return st;
}

}  // namespace

extern "C" {

// Wrapping a secret key: its raw bytes (format 0) through the byte wrap.
int r_ck_keywrap_wrap_skey(R_KALG *obj, void *key, unsigned char *out, unsigned int *out_len)
{
    return wrap_key(obj, key, out, out_len, false);
}

// Unwrapping into a secret key: *target is the caller's secret-key object,
// which receives the key bytes only when the integrity check passed. The
// unwrap works in a buffer of 64 bytes, the longest secret key taken.
int r_ck_keywrap_unwrap_skey(R_KALG *obj, const unsigned char *in, unsigned int len, void **target)
{
    return unwrap_key(obj, in, len, target, false, kUnwrapSkeyRoom);
}

int r_ck_keywrap_unwrap_skey_sized(R_KALG *obj, const unsigned char *in, unsigned int len, void **target)
{
    return unwrap_key(obj, in, len, target, false, 0);
}

// Wrapping a private key: its binary form (format 0) or the binary form of
// a copy marked with key item 2046 (format 1).
int r_ck_keywrap_wrap_pkey(R_KALG *obj, void *key, unsigned char *out, unsigned int *out_len)
{
    return wrap_key(obj, key, out, out_len, true);
}

// Unwrapping a private key into the caller's key object *target.
int r_ck_keywrap_unwrap_pkey(R_KALG *obj, const unsigned char *in, unsigned int len, void **target)
{
    return unwrap_key(obj, in, len, target, true, 0);
}

// ---- helpers the key wrap objects share

int r_ck_kw_set(R_CR *cr, int id, const void *value)
{
    R_KALG *o = r_ck_obj(cr);
    return o->method->set_info(o, id, value);
}

int r_ck_kw_keep_bytes(R_KALG *obj, const R_ITEM *item, unsigned char **data, unsigned int *len)
{
    if (!item || (!item->data && item->len))
        return R_ERROR_NULL_ARG;
    unsigned char *copy = nullptr;
    if (item->len) {
        const int st = r_mem_alloc(reinterpret_cast<void **>(&copy), item->len, obj->mem, 0);
        if (st)
            return r_mem_error_to_status(st);
        std::memcpy(copy, item->data, item->len);
    }
    r_ck_kw_drop_bytes(obj, data, len);
    *data = copy;
    *len = item->len;
    return 0;
}

void r_ck_kw_drop_bytes(R_KALG *obj, unsigned char **data, unsigned int *len)
{
    if (*data) {
        r_mem_cleanse(*data, *len);
        r_mem_free(*data, obj->mem);
    }
    *data = nullptr;
    *len = 0;
}

int r_ck_kw_keep_object(const void *value, int cls, R_CR **slot)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    R_CR *cr = static_cast<R_CR *>(const_cast<void *>(value));
    R_KALG *o = r_ck_obj(cr);
    if (!o->method || !o->method->ctrl)
        return R_ERROR_BAD_VALUE;
    if (cls && static_cast<int>(o->method->kind) != cls)
        return R_ERROR_BAD_TYPE;
    if (o->method->ctrl(o, R_KALG_CTRL_ADD_REF, 0, nullptr) != 0)
        return R_ERROR_BAD_VALUE;
    r_ck_kw_drop_object(slot);
    *slot = cr;
    return 0;
}

void r_ck_kw_drop_object(R_CR **slot)
{
    if (*slot)
        r_ck_cr_free(*slot);
    *slot = nullptr;
}

// The byte wrap or unwrap of another key wrap object.
static int run_other(R_CR *cr, int slot, const unsigned char *in, unsigned int len, unsigned char *out,
                     unsigned int *out_len)
{
    R_KALG *o = r_ck_obj(cr);
    if (!o || !o->method || !out_len)
        return R_ERROR_NULL_ARG;
    if (static_cast<int>(o->method->kind) != R_CR_CLASS_KEY_WRAP)
        return R_ERROR_BAD_TYPE;
    if (!o->impl)
        return R_ERROR_INIT_NOT_CALLED;
    const KindIo op = byte_op(o, slot);
    return op ? op(o, in, len, out, out_len) : R_ERROR_NOT_AVAILABLE;
}

int ri_kw_obj_wrap(R_CR *cr, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    return run_other(cr, R_CK_SLOT_KW_WRAP, in, len, out, out_len);
}

int ri_kw_obj_unwrap(R_CR *cr, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    return run_other(cr, R_CK_SLOT_KW_UNWRAP, in, len, out, out_len);
}

// The byte operations, the private-key operations (AES key wrap with
// padding only: a key's encoding has any length), the secret-key operations,
// in the order of the R_CK_SLOT_KW_* slots.
const R_CK_KIND_TABLE r_ck_aeskw_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KEY_WRAP,
    ri_aeskw_new,
    ri_aeskw_free,
    nullptr,
    ri_aeskw_get_info,
    ri_aeskw_set_info,
    ri_aeskw_init,
    {reinterpret_cast<R_CK_OP>(&ri_aeskw_wrap), reinterpret_cast<R_CK_OP>(&ri_aeskw_unwrap), nullptr, nullptr,
     reinterpret_cast<R_CK_OP>(&r_ck_keywrap_wrap_skey), reinterpret_cast<R_CK_OP>(&r_ck_keywrap_unwrap_skey), nullptr,
     nullptr},
};

const R_CK_KIND_TABLE r_ck_aeskwp_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KEY_WRAP,
    ri_aeskw_new,
    ri_aeskw_free,
    nullptr,
    ri_aeskw_get_info,
    ri_aeskw_set_info,
    ri_aeskw_init,
    {reinterpret_cast<R_CK_OP>(&ri_aeskw_wrap), reinterpret_cast<R_CK_OP>(&ri_aeskw_unwrap),
     reinterpret_cast<R_CK_OP>(&r_ck_keywrap_wrap_pkey), reinterpret_cast<R_CK_OP>(&r_ck_keywrap_unwrap_pkey),
     reinterpret_cast<R_CK_OP>(&r_ck_keywrap_wrap_skey), reinterpret_cast<R_CK_OP>(&r_ck_keywrap_unwrap_skey), nullptr,
     nullptr},
};

int ri_kw_res_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out || !item->impl)
        return R_ERROR_NULL_ARG;
    const auto *rec = static_cast<const KwItemRec *>(item->impl);
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = rec->kind; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = rec->info; return 0;
    case R_CK_ITEM_CMD_WRAP_KEYLEN: *static_cast<int32_t *>(out) = rec->info->key_len; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

const R_RES_ITEM *const *r_ck_keywrap_res_items(void)
{
    static const KwInfo kInfo[] = {
        {16, 8, ri_impl_rfc3394_aeskw, nullptr, R_CR_ID_AES_128_ECB, 0},
        {24, 8, ri_impl_rfc3394_aeskw, nullptr, R_CR_ID_AES_192_ECB, 0},
        {32, 8, ri_impl_rfc3394_aeskw, nullptr, R_CR_ID_AES_256_ECB, 0},
        {kAnyLen, kAnyLen, ri_impl_rfc3211_pwri_kek, nullptr, 0, 0},
        {16, 0, ri_impl_rfc5649_aeskw, nullptr, R_CR_ID_AES_128_ECB, 0},
        {24, 0, ri_impl_rfc5649_aeskw, nullptr, R_CR_ID_AES_192_ECB, 0},
        {32, 0, ri_impl_rfc5649_aeskw, nullptr, R_CR_ID_AES_256_ECB, 0},
    };
    // Identifiers and capability masks as the public list gives them, in its
    // order.
    static const struct {
        int32_t alg;
        uint32_t caps;
    } kRows[] = {
        {R_CR_ID_AES_128_KW, 0x841e0000u},     {R_CR_ID_AES_192_KW, 0x841e0000u},
        {R_CR_ID_AES_256_KW, 0x841e0000u},     {R_CR_ID_KW_PWRI_KEK, 0x841e0000u},
        {R_CR_ID_KW_PAD_AES_128, 0x847e0000u}, {R_CR_ID_KW_PAD_AES_192, 0x847e0000u},
        {R_CR_ID_KW_PAD_AES_256, 0x847e0000u},
    };
    constexpr size_t kN = sizeof kRows / sizeof kRows[0];
    static KwItemRec recs[kN];
    static R_RES_ITEM items[kN];
    static const R_RES_ITEM *list[kN + 1];
    static const bool built = [] {
        for (size_t i = 0; i < kN; ++i) {
            const bool padded = kInfo[i].record == ri_impl_rfc5649_aeskw;
            recs[i] = {padded ? &r_ck_aeskwp_kind_table : &r_ck_aeskw_kind_table, &kInfo[i]};
            items[i] = {R_RES_TYPE_ALG_IMPL,      kRows[i].alg,     kRows[i].caps, 0,
                        &r_res_provider_software, ri_kw_res_method, nullptr,       &recs[i]};
            list[i] = &items[i];
        }
        list[kN] = nullptr;
        return true;
    }();
    (void)built;
    return list;
}

}  // extern "C"
