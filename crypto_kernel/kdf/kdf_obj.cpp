// The key derivation algorithm objects (kind 10): PBKDF1 and PBKDF2 of
// PKCS #5 (RFC 8018), scrypt (RFC 7914) on the "scrypt" bit generator, the
// X9.63 KDFs with a fixed digest, and their resource items.
#include <string.h>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

// Function codes and reasons of the KDF objects.
enum {
    F_SET_SALT = 1201,
    F_SET_ITER = 1202,
    F_SET_DKLEN = 1203,
    F_PBKDF1 = 1204,
    F_PBKDF2 = 1205,
    F_SCRYPT_DERIVE = 1206,
    F_SCRYPT_SET = 1207,
    F_SCRYPT_NEW = 1208,
};
enum {
    // These numbers overlap the function codes above, so 1201 means E_SALT_NOT_8 as the second
    // argument of r_ck_report and F_SET_SALT as the third. Swapped arguments would still compile
    // and give a plausible but misleading report.
    E_SALT_NOT_8 = 1201,
    E_SALT_SMALL = 1202,
    E_ZERO_ITER = 1203,
    E_ZERO_DKLEN = 1204,
    E_DKLEN_LARGE = 1205,
    E_NO_PASSWORD = 1206,
    E_NO_ITER = 1207,
    E_NO_SALT = 1208,
    E_NO_DKLEN = 1209,
    E_NO_DIGEST = 1210,
    E_BAD_LEN = 1211,
    E_NO_N = 1212,
    E_NO_R = 1213,
    E_NO_P = 1214,
    E_NO_OUT_LEN = 1215,
    E_DIGEST_UNUSABLE = 1216,
    E_BAD_N = 1217,
    E_BAD_R = 1218,
    E_BAD_P = 1219,
    E_NO_RESOURCE = 1220,
};

// State shared by PBKDF1 and PBKDF2. The version, digest and length limit are fixed when the
// object is created, while params holds what the caller sets through set_info.
struct PbkdfObj {
    // Allocated separately and zeroed, so a null data pointer or a zero number here means "not set
    // yet"; derive_checks relies on that.
    R_CK_PBKDF_PARAMS *params;
    int32_t version;
    int32_t alg;
    // Largest derived key length set_info accepts; 0xffffffff stands for no limit.
    uint32_t limit;
};

// A null object and an object without state both give null, so callers need only one test.
PbkdfObj *pbkdf_of(R_KALG *obj)
{
    return obj != nullptr ? static_cast<PbkdfObj *>(obj->impl_ctx) : nullptr;
}

// Wipes the bytes before releasing them, because items hold passwords and salts. Clearing the
// pointer and length makes a second call harmless and marks the item as not set.
void drop_item(R_ITEM *item, R_MEM *mem)
{
    if (item->data != nullptr)
        ri_mem_clear_free(item->data, item->len, mem);
    item->data = nullptr;
    item->len = 0;
}

// Replaces dst with its own copy of src. The new buffer is filled before the old one is dropped,
// so a failed allocation leaves dst unchanged, and src->data may point into the buffer being
// replaced.
int copy_item(R_ITEM *dst, const R_ITEM *src, R_MEM *mem)
{
    unsigned char *copy = nullptr;
    // An empty input still gets one byte, so data is non-null afterwards. That is how
    // derive_checks tells an empty password that was set from one that was never set.
    const int rc = r_mem_alloc(reinterpret_cast<void **>(&copy), src->len > 0 ? src->len : 1, mem, R_MEM_FLAG_ZERO);
    if (rc != 0)
        return rc;
    // The length test also covers scrypt inputs whose data pointer is null with length 0, which
    // must not reach memcpy.
    if (src->len > 0)
        memcpy(copy, src->data, src->len);
    drop_item(dst, mem);
    dst->data = copy;
    dst->len = src->len;
    return 0;
}

// Version 1 takes a salt of exactly 8 bytes, version 2 any salt of at least one byte. Nothing is
// stored here, so the PARAMS case can run all its checks before it changes the object.
int check_salt(R_KALG *obj, const PbkdfObj *s, const R_ITEM *salt)
{
    if (salt == nullptr || salt->data == nullptr)
        return R_ERROR_NULL_ARG;
    if (s->version == 1 && salt->len != 8)
        return r_ck_report(obj, E_SALT_NOT_8, F_SET_SALT, R_ERROR_BAD_VALUE);
    if (s->version == 2 && salt->len < 1)
        return r_ck_report(obj, E_SALT_SMALL, F_SET_SALT, R_ERROR_BAD_VALUE);
    return 0;
}

int check_iter(R_KALG *obj, uint32_t count)
{
    return count == 0 ? r_ck_report(obj, E_ZERO_ITER, F_SET_ITER, R_ERROR_BAD_VALUE) : 0;
}

// The limit comes from the resource record. With a limit of 16, a length of 16 passes and 17 is
// refused; with 0xffffffff only zero is refused.
int check_dklen(R_KALG *obj, const PbkdfObj *s, uint32_t len)
{
    if (len == 0)
        return r_ck_report(obj, E_ZERO_DKLEN, F_SET_DKLEN, R_ERROR_BAD_VALUE);
    if (len > s->limit)
        return r_ck_report(obj, E_DKLEN_LARGE, F_SET_DKLEN, R_ERROR_BAD_VALUE);
    return 0;
}

// An empty password is accepted as long as its data pointer is not null. The allocation error from
// copy_item is turned into a library status before it leaves the object.
int set_password(R_KALG *obj, PbkdfObj *s, const R_ITEM *pw)
{
    if (pw == nullptr || pw->data == nullptr)
        return R_ERROR_NULL_ARG;
    return r_mem_error_to_status(copy_item(&s->params->password, pw, obj->mem));
}

// Common checks of both derive entries.
int derive_checks(R_KALG *obj, const PbkdfObj *s, const void *out, int func)
{
    // A null object also ends here, since pbkdf_of gives null for it, so the reports below always
    // have an object to attach to. The func argument names the derive entry in the report.
    if (s == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_CK_PBKDF_PARAMS *p = s->params;
    if (p->password.data == nullptr)
        return r_ck_report(obj, E_NO_PASSWORD, func, R_ERROR_NULL_ARG);
    if (p->salt.data == nullptr)
        return r_ck_report(obj, E_NO_SALT, func, R_ERROR_NULL_ARG);
    if (p->count == 0)
        return r_ck_report(obj, E_NO_ITER, func, R_ERROR_BAD_VALUE);
    if (p->dkey_len == 0)
        return r_ck_report(obj, E_NO_DKLEN, func, R_ERROR_BAD_VALUE);
    return 0;
}

// ----------------------------------------------------------------- scrypt
struct ScryptObj {
    // Created together with the object and kept for its lifetime; each derive call instantiates it
    // again with the current password and salt.
    R_CK_RBG *rbg;
    // Zero until the output length is set; derive refuses to run while it is zero.
    uint32_t dkey_len;
    R_ITEM password;
    R_ITEM salt;
    int32_t digest;
    R_CK_SCRYPT_PARAMS *params;
};

ScryptObj *scrypt_of(R_KALG *obj)
{
    return obj != nullptr ? static_cast<ScryptObj *>(obj->impl_ctx) : nullptr;
}

// A power of two has a single bit set, so n & (n - 1) is zero: 16 & 15 = 0 passes, 12 & 11 = 8
// fails. The lower bound rejects 0 and 1, which the bit test alone would let through.
bool valid_n(uint32_t n)
{
    return n >= 2 && (n & (n - 1)) == 0;
}

// ------------------------------------------------------------------- items
const R_CK_RBG_METHOD *scrypt_engine()
{
    // The scrypt resource record carries this function as its engine getter, and
    // r_ck_kdf_scrypt_new calls it to obtain the generator method.
    return ri_scrypt_record();
}

}  // namespace

extern "C" {

// ------------------------------------------------------------------ PBKDF

int r_crn_kdf_pbkdf_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (obj == nullptr || item == nullptr || item->impl == nullptr)
        return R_ERROR_NULL_ARG;
    const auto *rec = static_cast<const R_SW_PBKDF_REC *>(item->impl);
    PbkdfObj *s = nullptr;
    // Zeroed memory matters for the error path: if the second allocation fails, s is valid but
    // s->params is still null, so only s has to be freed.
    int rc = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(PbkdfObj), obj->mem, R_MEM_FLAG_ZERO);
    if (rc == 0)
        rc = r_mem_alloc(reinterpret_cast<void **>(&s->params), sizeof(R_CK_PBKDF_PARAMS), obj->mem, R_MEM_FLAG_ZERO);
    if (rc != 0) {
        if (s != nullptr)
            r_mem_free(s, obj->mem);
        return r_mem_error_to_status(rc);
    }
    s->version = rec->version;
    s->alg = rec->digest;
    // A negative max_len in the record means unlimited. The PBKDF2 records use -1, and the PBKDF1
    // records carry 16 or 20.
    s->limit = rec->max_len < 0 ? 0xffffffffu : (uint32_t)rec->max_len;
    // The state is attached only once it is complete, so a failed call leaves impl_ctx as it was.
    obj->impl_ctx = s;
    return 0;
}

// Items must be dropped before params is freed, because params holds the only pointers to them.
// Clearing impl_ctx turns a repeated call into a no-op and makes later set_info and get_info calls
// return an invalid-state error.
void r_crn_kdf_pbkdf_free(R_KALG *obj)
{
    PbkdfObj *s = pbkdf_of(obj);
    if (s == nullptr)
        return;
    if (s->params != nullptr) {
        drop_item(&s->params->password, obj->mem);
        drop_item(&s->params->salt, obj->mem);
        s->params->count = 0;
        s->params->dkey_len = 0;
        r_mem_free(s->params, obj->mem);
    }
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

// Each case validates first and stores afterwards, so a refused value leaves the earlier setting
// in force. Items may be set in any order, as completeness is checked only at derive time.
int r_crn_kdf_pbkdf_set_info(R_KALG *obj, int id, const void *value)
{
    PbkdfObj *s = pbkdf_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    int rc = 0;
    switch (id) {
    case R_CK_KDF_INFO_PASSWORD: return set_password(obj, s, static_cast<const R_ITEM *>(value));
    case R_CK_KDF_INFO_SALT: {
        const auto *salt = static_cast<const R_ITEM *>(value);
        if ((rc = check_salt(obj, s, salt)) != 0)
            return rc;
        return r_mem_error_to_status(copy_item(&s->params->salt, salt, obj->mem));
    }
    case R_CK_KDF_INFO_ITER: {
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        // Read as a 32-bit value, so the caller must pass the address of a uint32_t and not of a
        // wider or narrower type.
        const uint32_t count = *static_cast<const uint32_t *>(value);
        if ((rc = check_iter(obj, count)) != 0)
            return rc;
        s->params->count = count;
        return 0;
    }
    case R_CK_KDF_INFO_PARAMS: {
        const auto *p = static_cast<const R_CK_PBKDF_PARAMS *>(value);
        if (p == nullptr)
            return R_ERROR_NULL_ARG;
        // Everything is checked before anything is replaced.
        if (p->password.data == nullptr)
            return R_ERROR_NULL_ARG;
        if ((rc = check_salt(obj, s, &p->salt)) != 0 || (rc = check_iter(obj, p->count)) != 0 ||
            (rc = check_dklen(obj, s, p->dkey_len)) != 0)
            return rc;
        // Both copies are made into temporaries first. If the salt copy fails, the password copy
        // is wiped and freed and the object still holds its old, matching set of parameters.
        R_ITEM pw{0, nullptr}, salt{0, nullptr};
        rc = copy_item(&pw, &p->password, obj->mem);
        if (rc == 0)
            rc = copy_item(&salt, &p->salt, obj->mem);
        if (rc != 0) {
            drop_item(&pw, obj->mem);
            return r_mem_error_to_status(rc);
        }
        drop_item(&s->params->password, obj->mem);
        drop_item(&s->params->salt, obj->mem);
        // Ownership of both buffers moves into params here, so the temporaries must not be dropped
        // after this point.
        s->params->password = pw;
        s->params->salt = salt;
        s->params->count = p->count;
        s->params->dkey_len = p->dkey_len;
        return 0;
    }
    case R_CR_INFO_ID_KDF_OUT_LEN: {
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        const uint32_t len = *static_cast<const uint32_t *>(value);
        if ((rc = check_dklen(obj, s, len)) != 0)
            return rc;
        s->params->dkey_len = len;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Items are returned as shallow copies: the data pointers still belong to the object. They stop
// being valid when that item is set again or the object is freed, and the caller must not free
// them.
int r_crn_kdf_pbkdf_get_info(R_KALG *obj, int id, void *out)
{
    PbkdfObj *s = pbkdf_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CK_KDF_INFO_PASSWORD: *static_cast<R_ITEM *>(out) = s->params->password; return 0;
    case R_CK_KDF_INFO_SALT: *static_cast<R_ITEM *>(out) = s->params->salt; return 0;
    case R_CK_KDF_INFO_ITER: *static_cast<uint32_t *>(out) = s->params->count; return 0;
    case R_CK_KDF_INFO_PARAMS: *static_cast<R_CK_PBKDF_PARAMS *>(out) = *s->params; return 0;
    case R_CR_INFO_ID_KDF_OUT_LEN: *static_cast<uint32_t *>(out) = s->params->dkey_len; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Runs the whole derivation on a temporary NIST PBKDF generator, so repeated calls with the same
// settings give the same key. The buffer behind out must hold dkey_len bytes; it is written
// although the parameter is const.
int r_crn_kdf_pbkdf2_derive_key(R_KALG *obj, const void *out)
{
    PbkdfObj *s = pbkdf_of(obj);
    int rc = derive_checks(obj, s, out, F_PBKDF2);
    if (rc != 0)
        return rc;
    const R_CK_DIGEST_CHOICE *choice = ri_hmac_digest_choice(s->alg);
    if (choice == nullptr)
        return r_ck_report(obj, E_NO_DIGEST, F_PBKDF2, R_ERROR_NOT_SUPPORTED);
    const R_CK_PBKDF_PARAMS *p = s->params;
    R_CK_RBG *rbg = nullptr;
    int count = (int)p->count;
    // The order is fixed: instantiate creates the generator's HMAC, and control 1 can set a digest
    // only on an existing HMAC. The password is keyed later, inside generate, when the digest is
    // known.
    rc = r_ck_rbg_new(&rbg, ri_impl_nist_pbkdf(), obj->mem);
    if (rc == 0)
        rc = r_ck_rbg_instantiate(rbg, p->password.data, p->password.len, p->salt.data, p->salt.len, 0);
    if (rc == 0)
        rc = r_ck_rbg_ctrl(rbg, 1, nullptr, const_cast<R_CK_DIGEST_IMPL *>(choice->select()));
    if (rc != 0) {
        r_ck_rbg_free(rbg);
        return r_ck_report(obj, E_NO_DIGEST, F_PBKDF2, r_mem_error_to_status(rc));
    }
    // Control 10 is the iteration count. It travels as an int and is cast back to uint32_t by the
    // generator.
    rc = r_ck_rbg_ctrl(rbg, 10, &count, nullptr);
    const R_CK_RBG_PIECE piece = {static_cast<unsigned char *>(const_cast<void *>(out)), p->dkey_len};
    if (rc == 0)
        rc = r_ck_rbg_generate(rbg, &piece, 1);
    r_ck_rbg_free(rbg);
    return r_mem_error_to_status(rc);
}

// Computes T1 = Hash(password || salt) and then rehashes it until count hashes have been made; the
// key is the leading part of the last T. There is no block counter, so the output cannot exceed
// one digest.
int r_crn_kdf_pbkdf1_derive_key(R_KALG *obj, const void *out)
{
    PbkdfObj *s = pbkdf_of(obj);
    int rc = derive_checks(obj, s, out, F_PBKDF1);
    if (rc != 0)
        return rc;
    const R_CK_DIGEST_CHOICE *choice = ri_digest_choice_by_alg(s->alg);
    R_CK_DIGEST_CTX *ctx = nullptr;
    if (choice == nullptr || r_ck_digest_ctx_new(&ctx, choice->select(), obj->mem) != 0)
        return r_ck_report(obj, E_NO_DIGEST, F_PBKDF1, R_ERROR_NOT_SUPPORTED);
    const R_CK_PBKDF_PARAMS *p = s->params;
    const uint32_t hlen = ctx->impl->digest_len;
    // Checks the length again, this time against the digest really in use rather than the limit
    // from the record. The context already exists, so it has to be freed before returning.
    if (p->dkey_len > hlen) {
        r_ck_digest_ctx_free(ctx);
        return r_ck_report(obj, E_BAD_LEN, F_PBKDF1, R_ERROR_BAD_VALUE);
    }
    unsigned char T[64];
    rc = r_ck_digest_ctx_init(ctx);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(ctx, p->password.data, p->password.len);
    if (rc == 0)
        rc = r_ck_digest_ctx_update(ctx, p->salt.data, p->salt.len);
    if (rc == 0)
        rc = r_ck_digest_ctx_final(ctx, T);
    // Starts at 1 because the first hash is already done: a count of 1 skips the loop, and 1000
    // gives 999 more hashes. T is both input and output.
    for (uint32_t i = 1; rc == 0 && i < p->count; i++)
        rc = r_ck_digest_ctx_digest(ctx, T, hlen, T);
    if (rc == 0) {
        // Only a completed derivation is counted, and the output is written only then, so a
        // failure leaves the caller's buffer untouched.
        ri_pbkdf_count(p->count);
        memcpy(const_cast<void *>(out), T, p->dkey_len);
    }
    // T holds the full digest even when a shorter key was returned, so it is wiped on success and
    // failure alike.
    r_mem_cleanse(T, sizeof(T));
    r_ck_digest_ctx_free(ctx);
    return r_mem_error_to_status(rc);
}

// ----------------------------------------------------------------- scrypt

int r_ck_kdf_scrypt_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (obj == nullptr)
        return R_ERROR_NULL_ARG;
    const void *info = nullptr;
    // A missing item, a failed lookup and an item without a record all end in the same report,
    // with the status telling them apart.
    int rc = item != nullptr ? r_res_item_get_info(item, &info) : R_ERROR_NULL_ARG;
    if (rc == 0 && info == nullptr)
        rc = R_ERROR_NOT_SUPPORTED;
    if (rc != 0)
        return r_ck_report(obj, E_NO_RESOURCE, F_SCRYPT_NEW, rc);
    const auto *rec = static_cast<const R_SW_ENGINE_KDF_REC *>(info);
    const auto *method = reinterpret_cast<const R_CK_RBG_METHOD *>(rec->engine != nullptr ? rec->engine() : nullptr);
    if (method == nullptr)
        return r_ck_report(obj, E_NO_RESOURCE, F_SCRYPT_NEW, R_ERROR_NOT_SUPPORTED);
    ScryptObj *s = nullptr;
    rc = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(ScryptObj), obj->mem, R_MEM_FLAG_ZERO);
    if (rc == 0)
        rc = r_ck_rbg_new(&s->rbg, method, obj->mem);
    if (rc == 0)
        rc = r_mem_alloc(reinterpret_cast<void **>(&s->params), sizeof(R_CK_SCRYPT_PARAMS), obj->mem, R_MEM_FLAG_ZERO);
    // Zeroed state lets one cleanup path serve each failure point: s->rbg is null if the generator
    // was never made, and r_ck_rbg_free accepts null.
    if (rc != 0) {
        if (s != nullptr) {
            r_ck_rbg_free(s->rbg);
            r_mem_free(s, obj->mem);
        }
        return r_mem_error_to_status(rc);
    }
    // Default digest number, used unless the caller sets R_CK_KDF_INFO_DIGEST before deriving.
    s->digest = 162;
    obj->impl_ctx = s;
    return 0;
}

// The generator goes first, taking its own copies of password and salt with it; then the object's
// copies are wiped. The state is cleansed before it is freed, after its pointers have been used.
void r_ck_kdf_scrypt_free(R_KALG *obj)
{
    ScryptObj *s = scrypt_of(obj);
    if (s == nullptr)
        return;
    r_ck_rbg_free(s->rbg);
    drop_item(&s->password, obj->mem);
    drop_item(&s->salt, obj->mem);
    if (s->params != nullptr)
        r_mem_free(s->params, obj->mem);
    r_mem_cleanse(s, sizeof(*s));
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

// Stores settings without running anything in the generator; derive passes them on. Bad values
// inside a full parameter set are reported with a reason code, while the single-value items only
// return a status.
int r_ck_kdf_scrypt_set_info(R_KALG *obj, int id, const void *value)
{
    ScryptObj *s = scrypt_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CK_KDF_INFO_PARAMS: {
        const auto *p = static_cast<const R_CK_SCRYPT_PARAMS *>(value);
        // All three numbers are checked before the structure is copied, so a bad p cannot leave a
        // new n and r behind.
        if (!valid_n(p->n))
            return r_ck_report(obj, E_BAD_N, F_SCRYPT_SET, R_ERROR_BAD_DATA);
        if (p->r == 0)
            return r_ck_report(obj, E_BAD_R, F_SCRYPT_SET, R_ERROR_BAD_DATA);
        if (p->p == 0)
            return r_ck_report(obj, E_BAD_P, F_SCRYPT_SET, R_ERROR_BAD_DATA);
        *s->params = *p;
        return 0;
    }
    case R_CK_KDF_INFO_SCRYPT_N: {
        const uint32_t v = *static_cast<const uint32_t *>(value);
        if (!valid_n(v))
            return R_ERROR_BAD_VALUE;
        s->params->n = v;
        return 0;
    }
    case R_CK_KDF_INFO_SCRYPT_R:
    case R_CK_KDF_INFO_SCRYPT_P: {
        const uint32_t v = *static_cast<const uint32_t *>(value);
        if (v == 0)
            return R_ERROR_BAD_VALUE;
        (id == R_CK_KDF_INFO_SCRYPT_R ? s->params->r : s->params->p) = v;
        return 0;
    }
    case R_CK_KDF_INFO_PASSWORD:
    case R_CK_KDF_INFO_SECRET: {
        const auto *it = static_cast<const R_ITEM *>(value);
        // Null data is allowed with length 0, so an empty password or salt can be set; null data
        // with a non-zero length is an error.
        if (it->data == nullptr && it->len != 0)
            return R_ERROR_NULL_ARG;
        return r_mem_error_to_status(copy_item(&s->password, it, obj->mem));
    }
    case R_CK_KDF_INFO_SALT: {
        const auto *it = static_cast<const R_ITEM *>(value);
        if (it->data == nullptr && it->len != 0)
            return R_ERROR_NULL_ARG;
        return r_mem_error_to_status(copy_item(&s->salt, it, obj->mem));
    }
    case R_CR_INFO_ID_KDF_OUT_LEN: {
        const uint32_t v = *static_cast<const uint32_t *>(value);
        if (v == 0)
            return R_ERROR_BAD_VALUE;
        s->dkey_len = v;
        return 0;
    }
    case R_CK_KDF_INFO_DIGEST: {
        const int32_t alg = *static_cast<const int32_t *>(value);
        // The number is looked up only to prove that the digest exists; the lookup is repeated at
        // derive time, when the record is selected.
        if (ri_digest_choice_by_alg(alg) == nullptr)
            return R_ERROR_NOT_SUPPORTED;
        s->digest = alg;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// As with the PBKDF objects, password and salt come back as pointers into the object's own buffers
// and stay valid only until they are replaced or freed.
int r_ck_kdf_scrypt_get_info(R_KALG *obj, int id, void *out)
{
    ScryptObj *s = scrypt_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CK_KDF_INFO_PARAMS: *static_cast<R_CK_SCRYPT_PARAMS *>(out) = *s->params; return 0;
    case R_CK_KDF_INFO_SCRYPT_N: *static_cast<uint32_t *>(out) = s->params->n; return 0;
    case R_CK_KDF_INFO_SCRYPT_R: *static_cast<uint32_t *>(out) = s->params->r; return 0;
    case R_CK_KDF_INFO_SCRYPT_P: *static_cast<uint32_t *>(out) = s->params->p; return 0;
    case R_CK_KDF_INFO_PASSWORD:
    case R_CK_KDF_INFO_SECRET: *static_cast<R_ITEM *>(out) = s->password; return 0;
    case R_CK_KDF_INFO_SALT: *static_cast<R_ITEM *>(out) = s->salt; return 0;
    case R_CR_INFO_ID_KDF_OUT_LEN: *static_cast<uint32_t *>(out) = s->dkey_len; return 0;
    case R_CK_KDF_INFO_DIGEST: *static_cast<int32_t *>(out) = s->digest; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Checks the settings, then instantiates the generator, selects the digest, sets the costs and
// generates. A password or salt that was never set counts as empty, unlike in the PBKDF entries.
int r_ck_kdf_scrypt_derive_key(R_KALG *obj, const void *out)
{
    ScryptObj *s = scrypt_of(obj);
    if (s == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_CK_SCRYPT_PARAMS p = *s->params;
    if (p.n == 0)
        return r_ck_report(obj, E_NO_N, F_SCRYPT_DERIVE, R_ERROR_INVALID_STATE);
    if (p.r == 0)
        return r_ck_report(obj, E_NO_R, F_SCRYPT_DERIVE, R_ERROR_INVALID_STATE);
    if (p.p == 0)
        return r_ck_report(obj, E_NO_P, F_SCRYPT_DERIVE, R_ERROR_INVALID_STATE);
    if (s->dkey_len == 0)
        return r_ck_report(obj, E_NO_OUT_LEN, F_SCRYPT_DERIVE, R_ERROR_INVALID_STATE);
    // Must come before control 1: instantiating creates the inner PBKDF2 generator that receives
    // the digest, and without it the control fails.
    int rc = r_ck_rbg_instantiate(s->rbg, s->password.data, s->password.len, s->salt.data, s->salt.len, 0);
    if (rc != 0)
        return r_mem_error_to_status(rc);
    const R_CK_DIGEST_CHOICE *choice = ri_digest_choice_by_alg(s->digest);
    rc = choice != nullptr ? r_ck_rbg_ctrl(s->rbg, 1, nullptr, const_cast<R_CK_DIGEST_IMPL *>(choice->select()))
                           : R_CK_DKERR_NO_METHOD;
    if (rc != 0)
        return r_ck_report(obj, E_DIGEST_UNUSABLE, F_SCRYPT_DERIVE, r_mem_error_to_status(rc));
    // One variable carries all three costs, which works because r_ck_rbg_ctrl reads *ival during
    // the call. Controls 12, 11 and 10 stand for p, r and N.
    int v = (int)p.p;
    rc = r_ck_rbg_ctrl(s->rbg, 12, &v, nullptr);
    v = (int)p.r;
    if (rc == 0)
        rc = r_ck_rbg_ctrl(s->rbg, 11, &v, nullptr);
    v = (int)p.n;
    if (rc == 0)
        rc = r_ck_rbg_ctrl(s->rbg, 10, &v, nullptr);
    const R_CK_RBG_PIECE piece = {static_cast<unsigned char *>(const_cast<void *>(out)), s->dkey_len};
    if (rc == 0)
        rc = r_ck_rbg_generate(s->rbg, &piece, 1);
    return r_mem_error_to_status(rc);
}

// ---------------------------------------------------- X9.63 with a digest

int r_ck_kdf_x963_digest_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (obj == nullptr || item == nullptr)
        return R_ERROR_NULL_ARG;
    const void *info = nullptr;
    int rc = r_res_item_get_info(item, &info);
    if (rc != 0)
        return rc;
    const auto *rec = static_cast<const R_SW_X963_REC *>(info);
    // Remembered so the object can be put back if no candidate accepts it.
    const R_RES_ITEM *prev_item = obj->impl_item;
    const R_KALG_IMPL *prev_impl = obj->impl;
    // Looks for implementations of algorithm 60020 using the object's own capability flags and
    // filters, so the replacement meets the same selection rules as the object itself.
    R_RES_REQUEST req = {R_RES_TYPE_ALG_IMPL, 60020, obj->cap_flags, nullptr, obj->nfilters, obj->filters};
    R_RES_CAND_LIST own;
    r_res_cand_init(&own);
    R_RES_CAND_LIST *list = &own;
    rc = r_ctx_query_resources(obj->cctx, &req, obj->mem, &list);
    if (rc != 0)
        return rc == R_ERROR_NOT_FOUND ? R_ERROR_NOT_SUPPORTED : rc;
    const R_RES_ITEM **items = r_res_cand_items(list);
    for (uint32_t i = 0; i < list->count; ++i) {
        // Skips the item being created, which would otherwise lead straight back into this
        // function.
        if (items[i] == item)
            continue;
        const void *table = nullptr;
        if (R_RES_ITEM_get_impl(items[i], &table) != 0 || table == nullptr)
            continue;
        const auto *k = static_cast<const R_CK_KIND_TABLE *>(table);
        // The object is switched to the candidate before its new_state runs, so that code finds
        // itself as the current implementation. From here on the object works through the
        // candidate's table and no longer through the X9.63 digest table.
        obj->impl_item = items[i];
        obj->impl = reinterpret_cast<const R_KALG_IMPL *>(k);
        if (k->new_state != nullptr && k->new_state(obj, items[i]) != 0) {
            if (k->free_state != nullptr)
                k->free_state(obj);
            continue;
        }
        // Hand the digest's information record to the new generator (ctrl 1
        // through the generic object's digest item).
        const R_CK_DIGEST_CHOICE *choice = ri_digest_choice_by_alg(rec->digest);
        // The lookup result serves only as a support test; what set_info receives is the address
        // of this digest number.
        int32_t alg = rec->digest;
        rc = choice != nullptr && k->set_info != nullptr ? k->set_info(obj, R_CK_KDF_INFO_DIGEST, &alg)
                                                         : R_ERROR_NOT_SUPPORTED;
        r_res_cand_free(list, &own, obj->mem);
        return rc;
    }
    r_res_cand_free(list, &own, obj->mem);
    // No candidate could be used, so the values a rejected one may have left behind are undone.
    obj->impl_item = prev_item;
    obj->impl = prev_impl;
    return R_ERROR_NOT_SUPPORTED;
}

// Nothing to release: the state belongs to the table that r_ck_kdf_x963_digest_new switches the
// object to.
static void x963_digest_free(R_KALG *) {}

const R_CK_KIND_TABLE r_crn_kdf_pbkdf1_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KDF,
    r_crn_kdf_pbkdf_new,
    r_crn_kdf_pbkdf_free,
    nullptr,
    r_crn_kdf_pbkdf_get_info,
    r_crn_kdf_pbkdf_set_info,
    reinterpret_cast<int (*)(R_KALG *, const void *)>(r_crn_kdf_pbkdf1_derive_key),
    {}};
// Differs from the PBKDF1 table only in the derive entry. Both share new, free and the info calls,
// and the version in the resource record selects the salt rule.
const R_CK_KIND_TABLE r_crn_kdf_pbkdf2_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KDF,
    r_crn_kdf_pbkdf_new,
    r_crn_kdf_pbkdf_free,
    nullptr,
    r_crn_kdf_pbkdf_get_info,
    r_crn_kdf_pbkdf_set_info,
    reinterpret_cast<int (*)(R_KALG *, const void *)>(r_crn_kdf_pbkdf2_derive_key),
    {}};
const R_CK_KIND_TABLE r_ck_kdf_scrypt_kind_table = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_KDF,
    r_ck_kdf_scrypt_new,
    r_ck_kdf_scrypt_free,
    nullptr,
    r_ck_kdf_scrypt_get_info,
    r_ck_kdf_scrypt_set_info,
    reinterpret_cast<int (*)(R_KALG *, const void *)>(r_ck_kdf_scrypt_derive_key),
    {}};
// The info and derive slots can stay null because a successful new replaces the object's table
// with that of the implementation it found.
const R_CK_KIND_TABLE r_ck_kdf_x963_digest_kind_table = {R_CK_KIND_TABLE_V1,
                                                         R_CK_KIND_KDF,
                                                         r_ck_kdf_x963_digest_new,
                                                         x963_digest_free,
                                                         nullptr,
                                                         nullptr,
                                                         nullptr,
                                                         nullptr,
                                                         {}};

// GET_INFO hands out the item's record, which is what the scrypt and X9.63 new functions read
// through r_res_item_get_info. Other commands go to the common table handler.
static int kdf_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (cmd == R_RES_CMD_GET_INFO && item != nullptr && out != nullptr) {
        *static_cast<const void **>(out) = item->impl;
        return 0;
    }
    return ri_table_item_method(item, cmd, out);
}

const R_RES_ITEM *const *r_ck_kdf_res_items(void)
{
    // Each row gives table, algorithm number, digest number, version and longest key, where -1
    // means no limit. A new row also needs the 10 in kN raised.
    static const R_SW_PBKDF_REC kPbkdf[] = {
        {&r_crn_kdf_pbkdf1_kind_table, 60001, 3, 1, 16},   {&r_crn_kdf_pbkdf1_kind_table, 60002, 4, 1, 16},
        {&r_crn_kdf_pbkdf1_kind_table, 60003, 64, 1, 20},  {&r_crn_kdf_pbkdf2_kind_table, 60004, 243, 2, -1},
        {&r_crn_kdf_pbkdf2_kind_table, 60005, 285, 2, -1}, {&r_crn_kdf_pbkdf2_kind_table, 60006, 246, 2, -1},
        {&r_crn_kdf_pbkdf2_kind_table, 60007, 286, 2, -1}, {&r_crn_kdf_pbkdf2_kind_table, 60008, 287, 2, -1},
        {&r_crn_kdf_pbkdf2_kind_table, 60014, 288, 2, -1}, {&r_crn_kdf_pbkdf2_kind_table, 60015, 289, 2, -1},
    };
    // Pairs of algorithm number and digest number; the digest is fixed by the algorithm the caller
    // asks for.
    static const int32_t kX963[][2] = {{60009, 64},  {60010, 162}, {60011, 163}, {60012, 164},
                                       {60013, 165}, {60016, 160}, {60017, 161}};
    static R_SW_X963_REC x963[7];
    static const R_SW_ENGINE_KDF_REC kScrypt = {&r_ck_kdf_scrypt_kind_table, 162,
                                                reinterpret_cast<R_SW_IMPL_GETTER>(scrypt_engine)};
    // Ten PBKDF rows, seven X9.63 rows and one for scrypt. The fill loop below has no bounds
    // check, so this sum must match the tables.
    constexpr size_t kN = 10 + 7 + 1;
    static R_RES_ITEM items[kN];
    static const R_RES_ITEM *list[kN + 1];
    // The initializer of a local static runs once, even when several threads arrive together, so
    // the arrays are complete before any caller gets the list.
    static const bool built = [] {
        size_t n = 0;
        // The password-based KDFs carry no capability bits.
        for (const auto &r : kPbkdf)
            items[n++] = {R_RES_TYPE_ALG_IMPL, r.alg_id, 0, 0, &r_res_provider_software, kdf_item_method, nullptr, &r};
        for (size_t i = 0; i < 7; i++) {
            x963[i] = {&r_ck_kdf_x963_digest_kind_table, kX963[i][1]};
            items[n++] = {R_RES_TYPE_ALG_IMPL,      kX963[i][0],     0x80000000u, 0,
                          &r_res_provider_software, kdf_item_method, nullptr,     &x963[i]};
        }
        items[n++] = {R_RES_TYPE_ALG_IMPL, 307,     0x80000000u, 0, &r_res_provider_software,
                      kdf_item_method,     nullptr, &kScrypt};
        for (size_t i = 0; i < n; i++)
            list[i] = &items[i];
        // The null entry ends the list, which is why it has kN + 1 slots.
        list[n] = nullptr;
        return true;
    }();
    (void)built;
    return list;
}

}  // extern "C"
