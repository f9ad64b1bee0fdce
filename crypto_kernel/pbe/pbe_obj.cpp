// Password-based encryption (PKCS #5, RFC 8018) as cipher objects of kind 2:
// PBES1 (PBKDF1 with DES-CBC or RC2-CBC) and PBES2 (PBKDF2 with an HMAC PRF
// and one of eight CBC ciphers). Each owns a key derivation object and a
// cipher object; init derives the key (and for PBES1 the IV) and hands it to
// the cipher, the data calls pass straight through.
#include <cstring>

#include "crypto_kernel/core/r_key_view.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

// Function codes, handed to r_ck_report as its third argument to tell which call failed.
enum { F_PBES1_NEW = 1801, F_PBES1_INIT = 1802, F_PBES1_GET = 1803, F_PBES2_INIT = 1804, F_PBES2_SET = 1805 };
// Reason codes, the second argument of r_ck_report. They add detail to the returned status:
// E_BAD_ALG and E_DKLEN both come back as R_ERROR_BAD_VALUE.
enum {
    E_NO_SKEY = 1801,
    E_NO_CTX = 1802,
    E_CIPHER_NULL = 1803,
    E_PW_LEN = 1804,
    E_NO_SALT = 1805,
    E_ZERO_ITER = 1806,
    E_NO_ENC = 1807,
    E_DKLEN = 1808,
    E_BAD_ALG = 1809,
    E_RC5_ONLY = 1811,
    E_RC5_ROUNDS = 1812,
    E_RC5_BLOCK = 1813,
    E_RC2_ONLY = 1814,
    E_RC2_BITS = 1815,
    E_RC5_IV = 1816,
    E_NO_KDF = 1006,
    E_NO_CIPHER = 1007,
    E_NOT_PROVIDED = 1702,
};

constexpr int32_t kRc2Cbc = 37, kRc5Cbc = 120;
// Lies outside the 0 and 1 that a successful init stores, so it marks an object that was never
// initialised.
constexpr int kDirUnset = -1;
// Both directions are requested because the cipher object is created before init tells which one
// is wanted.
constexpr uint32_t kCipherFlags = 24;  // encrypt and decrypt
constexpr unsigned int kPbes1Derived = 16, kPbes1Half = 8;
// Equals the 8 key bytes of PBES1 times 8, so RC2 uses the full derived key.
constexpr int32_t kPbes1Rc2Bits = 64;

// Information identifiers of the PBE objects (those of r_cr.h and the
// cipher items they forward).
enum {
    // PBES2 treats this and I_DKLEN as one setting; PBES1 uses I_DKLEN only towards its key
    // derivation object.
    I_KEY_LEN = 30002,
    I_DKLEN = 45002,
    I_PASSWORD = 30015,
    I_SALT = 30016,
    I_ITER = 30017,
    // Sets several values at once from a struct; the struct differs between PBES2 and PBES1.
    I_BLOCK = 30018,
    I_CIPHER = 30019,
    I_PRF = 45007,
    I_RC2_BITS = 41001,
    I_PARAM_3 = 41003,
    I_RC5_IV = 41005,
    I_RC5_ROUNDS = 41007,
    I_RC5_BLOCK = 41009,
    I_PADDING = 41020,
};

// Key length limits of a PBES2 cipher in bytes, both ends included.
struct CipherRow {
    int32_t id;
    uint32_t min_len, max_len;
};
// Equal limits mean a fixed key length: 44 takes exactly 24 bytes, while 37 takes 1 to 128. Row
// 120 admits 0, which leaves dk_len at its "not set" value, so init asks the cipher for the
// length.
const CipherRow kPbes2Ciphers[] = {{31, 8, 8},    {37, 1, 128},  {44, 24, 24},  {98, 5, 5},
                                   {120, 0, 256}, {142, 16, 16}, {146, 24, 24}, {150, 32, 32}};
// Pairs of PRF id and the key derivation algorithm that runs it: PRF 243 (HMAC_SHA1) gives 60004.
const int32_t kPrfRows[][2] = {{243, 60004}, {285, 60005}, {246, 60006}, {286, 60007},
                               {287, 60008}, {288, 60014}, {289, 60015}};

// Null for an id outside the table, which is how I_CIPHER refuses a cipher.
const CipherRow *cipher_row(int32_t id)
{
    for (const CipherRow &r : kPbes2Ciphers)
        if (r.id == id)
            return &r;
    return nullptr;
}

// Returns 0 for an unknown PRF. A PRF that was never set is 0 as well and matches no row, so init
// catches that case with the same test.
int32_t kdf_of_prf(int32_t prf)
{
    for (const auto &r : kPrfRows)
        if (r[0] == prf)
            return r[1];
    return 0;
}

// A new operation object of the class through the crypto context.
int new_inner(R_KALG *obj, int cls, int32_t alg, R_CR **out)
{
    return r_ck_sub_cr_new(obj, cls, alg, cls == R_CR_CLASS_CIPHER ? kCipherFlags : 0u, out);
}

// Takes the address of the pointer so that it can null it, which makes a second call harmless.
void delete_inner(R_CR **cr)
{
    if (*cr)
        r_ck_cr_free(*cr);
    *cr = nullptr;
}

// Calls the object's own set_info method directly; a missing object or method table is reported as
// R_ERROR_NULL_ARG.
int inner_set(R_CR *cr, int id, const void *value)
{
    R_KALG *o = r_ck_obj(cr);
    return o && o->method ? o->method->set_info(o, id, value) : R_ERROR_NULL_ARG;
}

int inner_get(R_CR *cr, int id, void *out)
{
    return r_ck_cr_get_info(cr, id, out);
}

// Callers pass zero as well as errors and return the result as it is.
int pass_status(R_KALG *obj, R_CR *inner, int st)
{
    return r_ck_sub_cr_status(obj, inner, st);
}

// Initialises the inner cipher with key bytes and an IV.
int cipher_init(R_KALG *obj, R_CR *cipher, unsigned char *key, unsigned int key_len, R_ITEM *iv, int dir)
{
    // The init record wants an R_SKEY pointer, so the raw bytes are wrapped in a holder on the
    // stack. The key bytes stay with the caller, which wipes them after this returns.
    R_CK_RAW_KEY holder;
    r_ck_raw_key_init(&holder, key, key_len);
    R_CR_INIT_CIPHER rec = {dir, reinterpret_cast<R_SKEY *>(&holder), iv};
    const int st = r_ck_cr_desc_init(cipher, &rec);
    return pass_status(obj, cipher, st);
}

// Gives dst its own copy of src. A failure leaves dst untouched; on success its old pointer is
// overwritten without being freed, so callers pass an empty item.
int item_copy(R_MEM *mem, R_ITEM *dst, const R_ITEM *src)
{
    void *p = nullptr;
    // An empty item still gets one byte, so its data pointer is not null. Init tests that pointer
    // to see whether a salt was set, and an empty salt must count as set.
    const int st = r_mem_alloc(&p, src->len ? src->len : 1, mem, R_MEM_FLAG_ZERO);
    if (st)
        return r_mem_error_to_status(st);
    if (src->len)
        std::memcpy(p, src->data, src->len);
    dst->data = static_cast<unsigned char *>(p);
    dst->len = src->len;
    return 0;
}

// Wipes and frees an item that item_copy filled. The length of 1 for an empty item mirrors the
// allocation there.
void item_drop(R_MEM *mem, R_ITEM *it)
{
    if (it->data)
        ri_mem_clear_free(it->data, it->len ? it->len : 1, mem);
    it->data = nullptr;
    it->len = 0;
}

// ---------------------------------------------------------------- PBES2

struct Pbes2 {
    // Zero means not set: init then asks the cipher for its key length. Choosing a cipher resets
    // it.
    uint32_t dk_len;
    // This and the salt are owned copies; a null data pointer means not set.
    R_ITEM password;
    R_ITEM salt;
    // Zero means not set, which is why set_info refuses zero.
    uint32_t iter;
    // Made afresh by each init, since the PRF decides its algorithm.
    R_CR *kdf;
    // Made when I_CIPHER is set, so it is null until then.
    R_CR *cipher;
    int32_t direction;
    int32_t prf;
    // Id from kPbes2Ciphers, or zero before a cipher is chosen; set together with the cipher
    // object.
    int32_t enc;
};

// The cast is unchecked, so the object must be a PBES2 one. Null comes back before new has run and
// after free.
Pbes2 *pbes2_of(R_KALG *obj)
{
    return obj ? static_cast<Pbes2 *>(obj->impl_ctx) : nullptr;
}

// Copies bytes rather than dereferencing, so the value needs no particular alignment.
int as_i32(const void *v, int32_t *out)
{
    if (!v)
        return R_ERROR_NULL_ARG;
    std::memcpy(out, v, sizeof *out);
    return 0;
}

}  // namespace

extern "C" {

// Makes only an empty state. Cipher and PRF are the caller's choice through set_info, so no inner
// object can exist yet, unlike PBES1.
int r_crn_ciph_pbes2_new(R_KALG *obj, const R_RES_ITEM *)
{
    if (!obj)
        return R_ERROR_NULL_ARG;
    Pbes2 *s = nullptr;
    const int st = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(Pbes2), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return r_mem_error_to_status(st);
    // The zeroed allocation would leave 0 here, which is a real direction.
    s->direction = kDirUnset;
    obj->impl_ctx = s;
    return 0;
}

void r_crn_ciph_pbes2_free(R_KALG *obj)
{
    Pbes2 *s = pbes2_of(obj);
    if (!s)
        return;
    item_drop(obj->mem, &s->password);
    item_drop(obj->mem, &s->salt);
    delete_inner(&s->kdf);
    delete_inner(&s->cipher);
    r_mem_cleanse(s, sizeof *s);
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

// I_CIPHER must come before the key length and the cipher's own settings, because those are
// checked against the chosen cipher and stored in it. Password, salt, iteration count and PRF may
// come in any order.
int r_crn_ciph_pbes2_set_info(R_KALG *obj, int id, const void *value)
{
    Pbes2 *s = pbes2_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    int32_t v = 0;
    int st = 0;
    switch (id) {
    case I_KEY_LEN:
    case I_DKLEN: {
        if (!s->enc || !s->cipher)
            return r_ck_report(obj, E_NO_ENC, F_PBES2_SET, R_ERROR_FAILED);
        if ((st = as_i32(value, &v)) != 0)
            return st;
        // For cipher 44 a value of 16 is refused with E_DKLEN, since its row allows 24 only; for
        // cipher 37 the same 16 passes.
        const CipherRow *row = cipher_row(s->enc);
        if (!row || v < 0 || static_cast<uint32_t>(v) < row->min_len || static_cast<uint32_t>(v) > row->max_len)
            return r_ck_report(obj, E_DKLEN, F_PBES2_SET, R_ERROR_BAD_VALUE);
        const uint32_t len = static_cast<uint32_t>(v);
        // The cipher is told first and dk_len is stored only if it agrees, so the derived length
        // and the cipher's key length stay equal.
        if ((st = inner_set(s->cipher, I_KEY_LEN, &len)) != 0)
            return pass_status(obj, s->cipher, st);
        s->dk_len = len;
        return 0;
    }
    case I_PASSWORD: {
        const auto *pw = static_cast<const R_ITEM *>(value);
        if (!pw || !pw->data)
            return R_ERROR_NULL_ARG;
        // An empty password is refused, whereas an empty salt with a non-null pointer is accepted
        // below.
        if (pw->len == 0)
            return r_ck_report(obj, E_PW_LEN, F_PBES2_SET, R_ERROR_BAD_VALUE);
        R_ITEM copy{0, nullptr};
        // The copy is made before the old password is dropped. A failed allocation then keeps the
        // old one, and the value may even be the item that get_info handed out, which points at
        // the old buffer.
        if ((st = item_copy(obj->mem, &copy, pw)) != 0)
            return st;
        item_drop(obj->mem, &s->password);
        s->password = copy;
        return 0;
    }
    case I_SALT: {
        const auto *salt = static_cast<const R_ITEM *>(value);
        if (!salt || !salt->data)
            return r_ck_report(obj, E_NO_SALT, F_PBES2_SET, R_ERROR_NULL_ARG);
        R_ITEM copy{0, nullptr};
        if ((st = item_copy(obj->mem, &copy, salt)) != 0)
            return st;
        item_drop(obj->mem, &s->salt);
        s->salt = copy;
        return 0;
    }
    case I_ITER:
        if ((st = as_i32(value, &v)) != 0)
            return st;
        if (v == 0)
            return r_ck_report(obj, E_ZERO_ITER, F_PBES2_SET, R_ERROR_BAD_VALUE);
        s->iter = static_cast<uint32_t>(v);
        return 0;
    case I_PRF:
        if ((st = as_i32(value, &v)) != 0)
            return st;
        // Only ids with a key derivation algorithm are stored, so the lookup in init can fail only
        // when no PRF was set.
        if (!kdf_of_prf(v))
            return r_ck_report(obj, E_BAD_ALG, F_PBES2_SET, R_ERROR_BAD_VALUE);
        s->prf = v;
        return 0;
    case I_CIPHER: {
        if ((st = as_i32(value, &v)) != 0)
            return st;
        if (!cipher_row(v))
            return r_ck_report(obj, E_BAD_ALG, F_PBES2_SET, R_ERROR_BAD_VALUE);
        R_CR *c = nullptr;
        // The new cipher is created before the old one is deleted, so a failure keeps the earlier
        // cipher and its id usable.
        if ((st = new_inner(obj, R_CR_CLASS_CIPHER, v, &c)) != 0)
            return r_ck_report(obj, E_NO_CIPHER, F_PBES2_SET, st);
        delete_inner(&s->cipher);
        s->cipher = c;
        s->enc = v;
        // A length chosen for the old cipher may not fit the new one: 24 suits 44 but not 142,
        // which needs 16. Settings held in the old cipher, such as padding, are gone too and must
        // be set again.
        s->dk_len = 0;
        return 0;
    }
    case I_BLOCK: {
        // The caller's memory must have exactly this layout, as the value arrives as an untyped
        // pointer.
        struct Block {
            R_ITEM password, salt;
            int32_t iter, prf, enc;
        };
        const auto *b = static_cast<const Block *>(value);
        if (!b)
            return R_ERROR_NULL_ARG;
        // Each part goes through its own case and so gets the same checks. The first failure ends
        // the call, and the parts before it stay set. The cipher comes last and resets dk_len, so
        // an explicit key length has to be set after the block.
        if ((st = r_crn_ciph_pbes2_set_info(obj, I_PASSWORD, &b->password)) != 0 ||
            (st = r_crn_ciph_pbes2_set_info(obj, I_SALT, &b->salt)) != 0 ||
            (st = r_crn_ciph_pbes2_set_info(obj, I_ITER, &b->iter)) != 0 ||
            (st = r_crn_ciph_pbes2_set_info(obj, I_PRF, &b->prf)) != 0)
            return st;
        return r_crn_ciph_pbes2_set_info(obj, I_CIPHER, &b->enc);
    }
    case I_RC2_BITS:
        if (!s->enc || !s->cipher)
            return r_ck_report(obj, E_NO_ENC, F_PBES2_SET, R_ERROR_FAILED);
        if (s->enc != kRc2Cbc)
            return r_ck_report(obj, E_RC2_ONLY, F_PBES2_SET, R_ERROR_NOT_SUPPORTED);
        if ((st = as_i32(value, &v)) != 0)
            return st;
        // The upper limit of 1024 bits is the 128 bytes that row 37 allows as the longest key.
        if (v < 1 || v > 1024)
            return r_ck_report(obj, E_RC2_BITS, F_PBES2_SET, R_ERROR_BAD_VALUE);
        return pass_status(obj, s->cipher, inner_set(s->cipher, id, value));
    case I_RC5_IV:
    case I_RC5_ROUNDS:
    case I_RC5_BLOCK:
        if (!s->enc || !s->cipher)
            return r_ck_report(obj, E_NO_ENC, F_PBES2_SET, R_ERROR_FAILED);
        if (s->enc != kRc5Cbc)
            return r_ck_report(obj, E_RC5_ONLY, F_PBES2_SET, R_ERROR_NOT_SUPPORTED);
        if ((st = as_i32(value, &v)) != 0)
            return st;
        if (id == I_RC5_IV && v != 8 && v != 16)
            return r_ck_report(obj, E_RC5_IV, F_PBES2_SET, R_ERROR_BAD_VALUE);
        // Only the rounds the RC5 cipher itself accepts.
        if (id == I_RC5_ROUNDS && v != 8 && v != 12 && v != 16 && v != 255)
            return r_ck_report(obj, E_RC5_ROUNDS, F_PBES2_SET, R_ERROR_BAD_VALUE);
        // A bad block size gives R_ERROR_BAD_VALUE, while 8 and 16 give R_ERROR_NOT_SUPPORTED, so
        // the caller can tell a wrong value from a setting that is not offered. Nothing reaches
        // the cipher in either case.
        if (id == I_RC5_BLOCK)
            return (v != 8 && v != 16) ? r_ck_report(obj, E_RC5_BLOCK, F_PBES2_SET, R_ERROR_BAD_VALUE)
                                       : r_ck_report(obj, E_NOT_PROVIDED, F_PBES2_SET, R_ERROR_NOT_SUPPORTED);
        return pass_status(obj, s->cipher, inner_set(s->cipher, id, value));
    // Forwarded unchecked; the cipher judges the value.
    case I_PARAM_3:
    case I_PADDING:
        if (!s->cipher)
            return r_ck_report(obj, E_NO_ENC, F_PBES2_SET, R_ERROR_FAILED);
        return pass_status(obj, s->cipher, inner_set(s->cipher, id, value));
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int r_crn_ciph_pbes2_get_info(R_KALG *obj, int id, void *out)
{
    Pbes2 *s = pbes2_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case I_KEY_LEN:
    case I_DKLEN:
        // An explicit length wins. Otherwise the cipher's own key length is reported, the same
        // fallback that init uses.
        if (s->dk_len) {
            *static_cast<uint32_t *>(out) = s->dk_len;
            return 0;
        }
        return s->cipher ? inner_get(s->cipher, I_KEY_LEN, out) : R_ERROR_FAILED;
    // Hands out the object's own pointer, not a copy. It holds until the password is set again or
    // the object is freed, and the caller must not free it.
    case I_PASSWORD: *static_cast<R_ITEM *>(out) = s->password; return 0;
    case I_SALT: *static_cast<R_ITEM *>(out) = s->salt; return 0;
    case I_ITER: *static_cast<uint32_t *>(out) = s->iter; return 0;
    case I_CIPHER: *static_cast<int32_t *>(out) = s->enc; return 0;
    case I_PRF: *static_cast<int32_t *>(out) = s->prf; return 0;
    case I_RC2_BITS:
    case I_PARAM_3:
    case I_RC5_IV:
    case I_RC5_ROUNDS:
    case I_RC5_BLOCK:
    case I_PADDING: return s->cipher ? inner_get(s->cipher, id, out) : R_ERROR_FAILED;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Derives the key with PBKDF2 and initialises the cipher with it and the
// caller's IV; the derived key never outlives the call.
int r_crn_ciph_pbes2_init(R_KALG *obj, const void *args)
{
    Pbes2 *s = pbes2_of(obj);
    const auto *a = static_cast<const R_CR_INIT_CIPHER *>(args);
    if (!a)
        return R_ERROR_NULL_ARG;
    // The key comes from the password, so a caller who supplies one is refused.
    if (a->key)
        return R_ERROR_BAD_VALUE;
    if (!s || !s->cipher)
        return R_ERROR_FAILED;
    uint32_t dk_len = s->dk_len;
    int st = 0;
    // Only the local length is filled in; s->dk_len stays zero, so a later init asks the cipher
    // again.
    if (!dk_len && (st = inner_get(s->cipher, I_KEY_LEN, &dk_len)) != 0)
        return pass_status(obj, s->cipher, st);
    const int32_t kdf_alg = kdf_of_prf(s->prf);
    if (!kdf_alg)
        return R_ERROR_BAD_VALUE;
    // All inputs must be present before any inner object is touched. The length is tested again
    // because the cipher may have reported zero.
    if (!s->password.data || !s->salt.data || !s->iter || !dk_len)
        return R_ERROR_BAD_VALUE;
    // The old object may belong to another PRF, so a re-initialisation starts with a new one.
    delete_inner(&s->kdf);
    if ((st = new_inner(obj, R_CR_CLASS_KDF, kdf_alg, &s->kdf)) != 0)
        return r_ck_report(obj, E_NO_KDF, F_PBES2_INIT, st);
    // The items here point at the buffers that s owns; nothing is duplicated at this step.
    R_CK_PBKDF_PARAMS p = {s->password, s->salt, s->iter, dk_len};
    if ((st = inner_set(s->kdf, R_CK_KDF_INFO_PARAMS, &p)) != 0)
        return pass_status(obj, s->kdf, st);
    unsigned char *dk = nullptr;
    if ((st = r_mem_alloc(reinterpret_cast<void **>(&dk), dk_len, obj->mem, R_MEM_FLAG_ZERO)) != 0)
        return r_mem_error_to_status(st);
    R_KALG *k = r_ck_obj(s->kdf);
    // The derive operation takes no length. It works to the dk_len given in the parameters above,
    // so the buffer must be allocated with that same value.
    const auto gen = reinterpret_cast<R_CK_OP_KDF>(r_ck_kind_slot(r_ck_kind_of(k), R_CK_SLOT_KDF_DERIVE));
    st = gen ? gen(k, dk) : R_ERROR_NOT_AVAILABLE;
    if (st)
        st = pass_status(obj, s->kdf, st);
    else
        st = cipher_init(obj, s->cipher, dk, dk_len, a->iv, a->mode ? 1 : 0);
    // Reached by success and failure alike, and only after the cipher has been initialised with
    // these bytes.
    ri_mem_clear_free(dk, dk_len, obj->mem);
    // Recorded only on success, so a failed init leaves the previous direction in place.
    if (st == 0)
        s->direction = a->mode ? 1 : 0;
    return st;
}

// Copies the configuration; the destination makes its own key derivation
// object when it is initialised (the source need not have one yet).
int r_crn_ciph_pbes2_dup(R_KALG *src, R_KALG *dst, const void *)
{
    // The destination must already have been through new, as its state is filled in here and not
    // created.
    Pbes2 *a = pbes2_of(src), *b = pbes2_of(dst);
    if (!a || !b)
        return R_ERROR_NULL_ARG;
    int st = 0;
    // Going through set_info gives the destination its own buffer. The test is needed because
    // set_info refuses a null pointer, and a source without a password may still be copied.
    if (a->password.data && (st = r_crn_ciph_pbes2_set_info(dst, I_PASSWORD, &a->password)) != 0)
        return st;
    if (a->salt.data && (st = r_crn_ciph_pbes2_set_info(dst, I_SALT, &a->salt)) != 0)
        return st;
    // Assigned directly: set_info would refuse a zero count, and setting I_CIPHER would build a
    // fresh cipher and clear dk_len.
    b->iter = a->iter;
    b->prf = a->prf;
    b->enc = a->enc;
    b->dk_len = a->dk_len;
    b->direction = a->direction;
    if (a->cipher) {
        R_KALG *c = r_ck_obj(a->cipher);
        R_KALG *copy = nullptr;
        // Duplicating the cipher object, rather than creating one from the id, is meant to carry
        // over the settings held inside it. The destination's old cipher is dropped only once the
        // copy exists.
        if ((st = c->method->dup(c, dst->mem, &copy)) != 0)
            return pass_status(src, a->cipher, st);
        delete_inner(&b->cipher);
        b->cipher = r_ck_cr(copy);
    }
    return 0;
}

// The data calls of both kinds: the inner cipher's one-shot, update and
// final.
int r_crn_ciph_pbe_oneshot(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                           unsigned int *out_len);
int r_crn_ciph_pbe_update(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                          unsigned int *out_len);
int r_crn_ciph_pbe_final(R_KALG *obj, unsigned char *out, unsigned int *out_len);

}  // extern "C"

namespace {

// Holds no password, salt or count of its own: these live in the key derivation object, and
// get_info and dup read them back from there.
struct Pbes1 {
    R_CR *kdf;
    R_CR *cipher;
    int32_t direction;
};

Pbes1 *pbes1_of(R_KALG *obj)
{
    return obj ? static_cast<Pbes1 *>(obj->impl_ctx) : nullptr;
}

// Both kinds keep their cipher object first after the kind-specific head;
// the data calls find it through the kind table.
R_CR *cipher_of(R_KALG *obj);

}  // namespace

extern "C" {

int r_crn_ciph_pbes1_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item || !item->impl)
        return R_ERROR_NULL_ARG;
    // The resource item fixes both algorithms, so PBES1 can build its inner objects now and offers
    // no setting to change them.
    const auto *rec = static_cast<const R_SW_PBES_REC *>(item->impl);
    Pbes1 *s = nullptr;
    int st = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(Pbes1), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return r_mem_error_to_status(st);
    s->direction = kDirUnset;
    obj->impl_ctx = s;
    const uint32_t derived = kPbes1Derived;
    const int32_t bits = kPbes1Rc2Bits;
    // Each step runs only if the ones before it succeeded, and the first error falls through to
    // the single cleanup below. The 16-byte output length is set here once and must match the
    // buffer in init.
    if ((st = new_inner(obj, R_CR_CLASS_KDF, rec->kdf, &s->kdf)) != 0)
        st = r_ck_report(obj, E_NO_KDF, F_PBES1_NEW, st);
    else if ((st = inner_set(s->kdf, I_DKLEN, &derived)) != 0)
        st = pass_status(obj, s->kdf, st);
    else if ((st = new_inner(obj, R_CR_CLASS_CIPHER, rec->cipher, &s->cipher)) != 0)
        st = r_ck_report(obj, E_NO_CIPHER, F_PBES1_NEW, st);
    else if (rec->cipher == kRc2Cbc && (st = inner_set(s->cipher, I_RC2_BITS, &bits)) != 0)
        st = pass_status(obj, s->cipher, st);
    // Handles any point of failure, since delete_inner accepts an object that was never made.
    // Nulling impl_ctx turns a later free into a no-op.
    if (st) {
        delete_inner(&s->kdf);
        delete_inner(&s->cipher);
        r_mem_free(s, obj->mem);
        obj->impl_ctx = nullptr;
    }
    return st;
}

void r_crn_ciph_pbes1_free(R_KALG *obj)
{
    Pbes1 *s = pbes1_of(obj);
    if (!s)
        return;
    delete_inner(&s->kdf);
    delete_inner(&s->cipher);
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

int r_crn_ciph_pbes1_set_info(R_KALG *obj, int id, const void *value)
{
    Pbes1 *s = pbes1_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    switch (id) {
    // Passed on without checks here; the key derivation object accepts or refuses the value.
    case I_PASSWORD:
    case I_SALT:
    case I_ITER: return pass_status(obj, s->kdf, inner_set(s->kdf, id, value));
    case I_BLOCK: {
        // Shorter than the PBES2 block: PRF and cipher are missing because the resource item
        // already fixed them. The caller's memory must match this layout.
        struct Block {
            R_ITEM password, salt;
            int32_t iter;
        };
        const auto *b = static_cast<const Block *>(value);
        if (!b)
            return R_ERROR_NULL_ARG;
        // Each later part is set only if the earlier ones were accepted, and those stay set when
        // one fails.
        int st = inner_set(s->kdf, I_PASSWORD, &b->password);
        if (!st)
            st = inner_set(s->kdf, I_SALT, &b->salt);
        if (!st)
            st = inner_set(s->kdf, I_ITER, &b->iter);
        return pass_status(obj, s->kdf, st);
    }
    case I_PARAM_3:
    case I_PADDING:
        if (!s->cipher)
            return R_ERROR_FAILED;
        return pass_status(obj, s->cipher, inner_set(s->cipher, id, value));
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int r_crn_ciph_pbes1_get_info(R_KALG *obj, int id, void *out)
{
    Pbes1 *s = pbes1_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    // Read before the id is looked at, so a failure here also fails a request for a cipher item
    // such as padding.
    R_CK_PBKDF_PARAMS p{};
    const int st = inner_get(s->kdf, R_CK_KDF_INFO_PARAMS, &p);
    if (st)
        return pass_status(obj, s->kdf, st);
    switch (id) {
    case I_PASSWORD: *static_cast<R_ITEM *>(out) = p.password; return 0;
    case I_SALT: *static_cast<R_ITEM *>(out) = p.salt; return 0;
    case I_ITER: *static_cast<uint32_t *>(out) = p.count; return 0;
    case I_PARAM_3:
    case I_PADDING:
        if (!s->cipher)
            return r_ck_report(obj, E_CIPHER_NULL, F_PBES1_GET, R_ERROR_FAILED);
        return inner_get(s->cipher, id, out);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// PKCS #5 v1.5: 16 derived bytes, the first 8 the key and the last 8 the IV.
int r_crn_ciph_pbes1_init(R_KALG *obj, const void *args)
{
    Pbes1 *s = pbes1_of(obj);
    const auto *a = static_cast<const R_CR_INIT_CIPHER *>(args);
    if (!s || !a)
        return R_ERROR_NULL_ARG;
    // Unlike PBES2, an IV is refused too, because both key and IV are derived.
    if (a->key || a->iv)
        return R_ERROR_BAD_VALUE;
    // Sized to the output length that new gave the key derivation object, as the derive call
    // itself takes no length.
    unsigned char dk[kPbes1Derived];
    R_KALG *k = r_ck_obj(s->kdf);
    const auto gen = reinterpret_cast<R_CK_OP_KDF>(r_ck_kind_slot(r_ck_kind_of(k), R_CK_SLOT_KDF_DERIVE));
    int st = gen ? gen(k, dk) : R_ERROR_NOT_AVAILABLE;
    if (st) {
        st = pass_status(obj, s->kdf, st);
    } else {
        // Points into dk at bytes 8 to 15 and owns nothing, so dk must stay intact until
        // cipher_init returns.
        R_ITEM iv{kPbes1Half, dk + kPbes1Half};
        st = cipher_init(obj, s->cipher, dk, kPbes1Half, &iv, a->mode ? 1 : 0);
    }
    // Runs whether or not derivation succeeded, and wipes key and IV together.
    r_mem_cleanse(dk, sizeof dk);
    if (st == 0)
        s->direction = a->mode ? 1 : 0;
    return st;
}

int r_crn_ciph_pbes1_dup(R_KALG *src, R_KALG *dst, const void *)
{
    Pbes1 *a = pbes1_of(src), *b = pbes1_of(dst);
    if (!a || !b)
        return R_ERROR_NULL_ARG;
    R_CK_PBKDF_PARAMS p{};
    int st = inner_get(a->kdf, R_CK_KDF_INFO_PARAMS, &p);
    // The parameters are copied only as a complete set. With just a password in the source, for
    // example, the destination's key derivation object is left as it was.
    if (!st && p.password.data && p.salt.data && p.count)
        st = inner_set(b->kdf, R_CK_KDF_INFO_PARAMS, &p);
    if (st)
        return st;
    b->direction = a->direction;
    // The destination has had a cipher since new; it is replaced by a duplicate of the source's
    // once that duplicate exists.
    R_KALG *c = r_ck_obj(a->cipher);
    R_KALG *copy = nullptr;
    if ((st = c->method->dup(c, dst->mem, &copy)) != 0)
        return st;
    delete_inner(&b->cipher);
    b->cipher = r_ck_cr(copy);
    return 0;
}

// Declared ahead because cipher_of compares against its address, while the table itself needs the
// functions defined before it. The extern also gives the constant external linkage.
extern const R_CK_KIND_TABLE r_crn_ciph_pbes1_kind_table;

}  // extern "C"

namespace {

// The address of the kind table tells which state struct impl_ctx points to. Anything that is not
// PBES1 is read as Pbes2, so a further kind sharing the data calls would need its own branch here.
R_CR *cipher_of(R_KALG *obj)
{
    if (r_ck_kind_of(obj) == &r_crn_ciph_pbes1_kind_table) {
        Pbes1 *s = pbes1_of(obj);
        return s ? s->cipher : nullptr;
    }
    Pbes2 *s = pbes2_of(obj);
    return s ? s->cipher : nullptr;
}

// Yields null when there is no cipher or its impl is not set; the data calls turn that into
// R_ERROR_INIT_NOT_CALLED.
R_KALG *ready_cipher(R_KALG *obj)
{
    R_CR *c = cipher_of(obj);
    R_KALG *k = c ? r_ck_obj(c) : nullptr;
    return k && k->impl ? k : nullptr;
}

}  // namespace

extern "C" {

int r_crn_ciph_pbe_oneshot(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                           unsigned int *out_len)
{
    R_KALG *c = ready_cipher(obj);
    if (!c)
        return R_ERROR_INIT_NOT_CALLED;
    // Slots hold a generic function pointer, so the cast must name the type the slot's function
    // really has. An empty slot gives R_ERROR_NOT_AVAILABLE.
    const auto op = reinterpret_cast<R_CK_OP_IO>(r_ck_kind_slot(r_ck_kind_of(c), R_CK_SLOT_ONESHOT));
    return pass_status(obj, r_ck_cr(c), op ? op(c, in, len, out, out_len) : R_ERROR_NOT_AVAILABLE);
}

int r_crn_ciph_pbe_update(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out,
                          unsigned int *out_len)
{
    R_KALG *c = ready_cipher(obj);
    if (!c)
        return R_ERROR_INIT_NOT_CALLED;
    const auto op = reinterpret_cast<R_CK_OP_IO>(r_ck_kind_slot(r_ck_kind_of(c), R_CK_SLOT_UPDATE));
    return pass_status(obj, r_ck_cr(c), op ? op(c, in, len, out, out_len) : R_ERROR_NOT_AVAILABLE);
}

int r_crn_ciph_pbe_final(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    R_KALG *c = ready_cipher(obj);
    if (!c)
        return R_ERROR_INIT_NOT_CALLED;
    // The final slot has a type of its own, without input arguments, so it must not be called
    // through R_CK_OP_IO.
    const auto op = reinterpret_cast<R_CK_OP_FINAL>(r_ck_kind_slot(r_ck_kind_of(c), R_CK_SLOT_FINAL));
    return pass_status(obj, r_ck_cr(c), op ? op(c, out, out_len) : R_ERROR_NOT_AVAILABLE);
}

// Entries are matched to slots by position: one-shot, update and final first, the other five
// empty. Both tables share it because the functions find the right state through cipher_of.
#define PBE_OPS                                                                                                \
    {                                                                                                          \
        reinterpret_cast<R_CK_OP>(&r_crn_ciph_pbe_oneshot), reinterpret_cast<R_CK_OP>(&r_crn_ciph_pbe_update), \
            reinterpret_cast<R_CK_OP>(&r_crn_ciph_pbe_final), nullptr, nullptr, nullptr, nullptr, nullptr      \
    }

// Filled by position: new, free, dup, get_info, set_info, init, then the operations. New and free,
// or get_info and set_info, must not trade places.
const R_CK_KIND_TABLE r_crn_ciph_pbes2_kind_table = {
    R_CK_KIND_TABLE_V1,        R_CK_KIND_CIPHER,      r_crn_ciph_pbes2_new,
    r_crn_ciph_pbes2_free,     r_crn_ciph_pbes2_dup,  r_crn_ciph_pbes2_get_info,
    r_crn_ciph_pbes2_set_info, r_crn_ciph_pbes2_init, PBE_OPS};
// Besides its entries, its address serves as the mark by which cipher_of recognises a PBES1
// object, so PBES1 objects must use this very table.
const R_CK_KIND_TABLE r_crn_ciph_pbes1_kind_table = {
    R_CK_KIND_TABLE_V1,        R_CK_KIND_CIPHER,      r_crn_ciph_pbes1_new,
    r_crn_ciph_pbes1_free,     r_crn_ciph_pbes1_dup,  r_crn_ciph_pbes1_get_info,
    r_crn_ciph_pbes1_set_info, r_crn_ciph_pbes1_init, PBE_OPS};

// The list is fetched on the first call and kept in a function-local static, which C++ initialises
// once even with several threads; later calls return the same pointer.
const R_RES_ITEM *const *r_ck_pbes1_res_items(void)
{
    static const R_RES_ITEM *const *list = r_sw_pbes1_items(&r_crn_ciph_pbes1_kind_table);
    return list;
}

const R_RES_ITEM *const *r_ck_pbes2_res_items(void)
{
    static const R_RES_ITEM *const *list = r_sw_pbes2_items(&r_crn_ciph_pbes2_kind_table);
    return list;
}

}  // extern "C"
