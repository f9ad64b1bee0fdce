// The shared key derivation object (kind 10): a secret, a salt or context
// string, an output length and a digest, run through a bit generator whose
// method record the algorithm's resource names ("TLS PRF fast", "TLS 1.2
// PRF", "X9.63 KDF", "SS KDF", "hmac kdf", "SSH KDF"). The single-step KDF,
// HKDF and SSH KDF tables put their own information ids in front of the
// shared ones. Also the T-PRF of EAP-FAST (RFC 4851 section 5.5), which has
// an object of its own.
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/provider/r_sw_res.h"

namespace {

// Extract switch of the "hmac kdf" record (its control 4).
constexpr int kHkdfExtractOn = 1;
// Used when the caller supplies the pseudorandom key itself, so that the record skips its extract
// step.
constexpr int kHkdfExtractOff = 0;
// Record controls.
enum {
    // Control 1 goes to whichever record the object runs. The others are sent only by the set
    // functions of the matching family, apart from 6 and 7, which read results back from the HKDF
    // record.
    C_DIGEST = 1,
    C_HKDF_INFO = 3,
    C_HKDF_EXTRACT = 4,
    C_SS_OTHER = 5,
    C_HKDF_HASH_LEN = 6,
    C_HKDF_PRK = 7,
    C_HKDF_PRESET = 8,
    C_SSH_HASH = 20,
    C_SSH_LETTER = 21
};
// The context's default random object.
constexpr int kCctxDefaultRandom = 0;
// Largest digest output the records handle.
constexpr unsigned int kMaxHash = 64;
// T-PRF: HMAC-SHA1 output and the largest output length (two bytes).
constexpr int32_t kSha1 = 64;
// This is also the size of the chaining buffer in tprf_derive and the most that one round adds to
// the output.
constexpr uint32_t kSha1Len = 20;
constexpr uint32_t kTprfMaxOut = 65535;

// The state is allocated zeroed, so every item starts as null with length 0, the output length as
// 0 and the letter as not set. It hangs on obj->impl_ctx from r_ck_kdf_new until r_ck_kdf_free.
struct KdfState {
    R_CK_RBG *rbg;
    uint32_t out_len;
    R_ITEM secret;  // owned, wiped
    R_ITEM salt;    // owned
    int32_t digest;
    // The generator is handed the address of this item, not of the caller's, so it points at
    // memory the object owns.
    R_ITEM extra;   // the family's stored bytes: info, exchange hash
    R_ITEM preset;  // HKDF's preset previous block
    unsigned char letter;
    // Any byte value may be a letter, so a separate flag tells whether one was set.
    bool has_letter;
};

KdfState *state_of(R_KALG *obj)
{
    return obj != nullptr ? static_cast<KdfState *>(obj->impl_ctx) : nullptr;
}

void drop(R_ITEM *item, R_MEM *mem)
{
    // keep allocates one byte for an empty item, so the size given back here is at least 1 as
    // well. Clearing both fields makes a second drop harmless.
    if (item->data != nullptr)
        ri_mem_clear_free(item->data, item->len > 0 ? item->len : 1, mem);
    item->data = nullptr;
    item->len = 0;
}

// Replaces dst by a copy of len bytes (data may be null for a buffer to fill).
int keep(R_ITEM *dst, const unsigned char *data, uint32_t len, R_MEM *mem)
{
    // The new copy is complete before the old bytes are dropped. A failed allocation therefore
    // leaves dst unchanged, and data may point into dst's own buffer, as it does when a caller
    // sets an item it got from a get call.
    unsigned char *copy = nullptr;
    // An empty item still gets a one-byte buffer, so its data pointer is not null. The zero fill
    // gives defined contents when data is null.
    const int rc = r_mem_alloc(reinterpret_cast<void **>(&copy), len > 0 ? len : 1, mem, R_MEM_FLAG_ZERO);
    if (rc != 0)
        return r_mem_error_to_status(rc);
    if (data != nullptr && len > 0)
        memcpy(copy, data, len);
    drop(dst, mem);
    dst->data = copy;
    dst->len = len;
    return 0;
}

// The digest choice of a digest or HMAC algorithm id.
const R_CK_DIGEST_CHOICE *choice_of(int32_t alg)
{
    // Plain digest ids are tried first; an HMAC id is then looked up for the digest choice that
    // belongs to it.
    const R_CK_DIGEST_CHOICE *c = ri_digest_choice_by_alg(alg);
    return c != nullptr ? c : ri_hmac_digest_choice(alg);
}

// Hands the digest of alg to the generator (control 1). The X9.63 record
// takes the choice record, the others the digest method itself.
int give_digest(KdfState *s, int32_t alg)
{
    const R_CK_DIGEST_CHOICE *c = choice_of(alg);
    if (c == nullptr || c->select == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    // The record in use decides the argument type, since control 1 passes an untyped pointer.
    // Handing a method where the X9.63 record expects a choice would make it read the wrong
    // structure.
    void *arg = s->rbg->method == ri_x963_kdf_record()
                    ? const_cast<R_CK_DIGEST_CHOICE *>(c)
                    : static_cast<void *>(const_cast<R_CK_DIGEST_IMPL *>(c->select()));
    const int rc = r_ck_rbg_ctrl(s->rbg, C_DIGEST, nullptr, arg);
    if (rc != 0)
        return r_mem_error_to_status(rc);
    // The id is stored only after the generator took the digest, so a refused change leaves
    // get_info reporting the earlier one.
    s->digest = alg;
    return 0;
}

int ctrl_item(KdfState *s, int cmd, const R_ITEM *item)
{
    // The control takes a non-const pointer, hence the cast. Kernel codes are turned into toolkit
    // statuses here, so callers can return the result directly.
    return r_mem_error_to_status(r_ck_rbg_ctrl(s->rbg, cmd, nullptr, const_cast<R_ITEM *>(item)));
}

int put_u32(void *out, uint32_t v)
{
    *static_cast<uint32_t *>(out) = v;
    return 0;
}

// Draws len random bytes from the default random object of obj's context.
int random_salt(R_KALG *obj, unsigned char *buf, unsigned int len)
{
    R_CR *rnd = nullptr;
    // The object may have no context, or one that cannot answer; both count as no random object
    // found.
    if (obj->cctx == nullptr || obj->cctx->method == nullptr || obj->cctx->method->get_info == nullptr)
        return R_ERROR_NOT_FOUND;
    int rc = obj->cctx->method->get_info(obj->cctx, kCctxDefaultRandom, &rnd);
    if (rc == 0 && rnd == nullptr)
        rc = R_ERROR_NOT_FOUND;
    if (rc != 0)
        return rc;
    unsigned int got = 0;
    rc = r_ck_cr_random_bytes(rnd, len, buf, &got);
    // A short draw is an error, because the rest of the buffer would still be the zero fill from
    // keep.
    if (rc == 0 && got != len)
        rc = R_ERROR_INTERNAL_ERROR;
    return rc;
}

int set_secret(R_KALG *obj, KdfState *s, const void *value)
{
    const auto *it = static_cast<const R_ITEM *>(value);
    // An empty secret is refused before keep runs, so the secret already stored stays in use.
    if (it == nullptr || it->data == nullptr || it->len == 0)
        return R_ERROR_BAD_DATA;
    return keep(&s->secret, it->data, it->len, obj->mem);
}

}  // namespace

extern "C" {

int r_ck_kdf_new(R_KALG *obj, const R_RES_ITEM *item)
{
    if (obj == nullptr || item == nullptr)
        return R_ERROR_NULL_ARG;
    // The resource item's info is an engine record: a getter for the generator method and an
    // optional fixed digest id.
    const void *info = nullptr;
    int rc = r_res_item_get_info(item, &info);
    if (rc == 0 && info == nullptr)
        rc = R_ERROR_NOT_SUPPORTED;
    if (rc != 0)
        return rc;
    const auto *rec = static_cast<const R_SW_ENGINE_KDF_REC *>(info);
    const auto *method = static_cast<const R_CK_RBG_METHOD *>(rec->engine != nullptr ? rec->engine() : nullptr);
    if (method == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    KdfState *s = nullptr;
    rc = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(KdfState), obj->mem, R_MEM_FLAG_ZERO);
    if (rc != 0)
        return r_mem_error_to_status(rc);
    rc = r_mem_error_to_status(r_ck_rbg_new(&s->rbg, method, obj->mem));
    // A digest id of 0 means the record names none; one can then be given later through
    // R_CK_KDF_INFO_DIGEST.
    if (rc == 0 && rec->digest != 0)
        rc = give_digest(s, rec->digest);
    // obj->impl_ctx is not assigned until everything has succeeded, so the object never points at
    // the state freed here.
    if (rc != 0) {
        r_ck_rbg_free(s->rbg);
        r_mem_free(s, obj->mem);
        return rc;
    }
    obj->impl_ctx = s;
    return 0;
}

void r_ck_kdf_free(R_KALG *obj)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return;
    // The generator goes first, as it was handed the addresses of the items freed after it.
    r_ck_rbg_free(s->rbg);
    drop(&s->extra, obj->mem);
    drop(&s->preset, obj->mem);
    drop(&s->secret, obj->mem);
    drop(&s->salt, obj->mem);
    r_mem_cleanse(s, sizeof(*s));
    r_mem_free(s, obj->mem);
    // With the pointer cleared, a second free finds no state and returns.
    obj->impl_ctx = nullptr;
}

int r_ck_kdf_derive(R_KALG *obj, const void *out)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    // Every derive starts the generator afresh from the stored inputs, so
    // repeated derives with the same settings give the same bytes.
    int rc = r_ck_rbg_instantiate(s->rbg, s->secret.data, s->secret.len, s->salt.data, s->salt.len, 0);
    // The kind table's slot passes out as const, but it is the output buffer and must have room
    // for out_len bytes. The length is 0 until R_CR_INFO_ID_KDF_OUT_LEN is set.
    const R_CK_RBG_PIECE piece = {static_cast<unsigned char *>(const_cast<void *>(out)), s->out_len};
    if (rc == 0)
        rc = r_ck_rbg_generate(s->rbg, &piece, 1);
    return r_mem_error_to_status(rc);
}

int r_ck_kdf_set_info(R_KALG *obj, int id, const void *value)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    switch (id) {
    case R_CK_KDF_INFO_PASSWORD:
    // A password and a secret share one slot, so the later of the two replaces the earlier.
    case R_CK_KDF_INFO_SECRET: return set_secret(obj, s, value);
    case R_CK_KDF_INFO_SALT: {
        const auto *it = static_cast<const R_ITEM *>(value);
        if (it == nullptr || it->len == 0)
            return R_ERROR_BAD_DATA;
        if (it->data != nullptr)
            return keep(&s->salt, it->data, it->len, obj->mem);
        // A length alone asks for that many random bytes.
        R_ITEM fresh = {0, nullptr};
        // The random salt is built apart from the stored one, so a failed allocation or draw keeps
        // the old salt. A caller wanting 16 random bytes passes length 16 with null data and can
        // read the salt back afterwards.
        int rc = keep(&fresh, nullptr, it->len, obj->mem);
        if (rc == 0 && random_salt(obj, fresh.data, it->len) != 0)
            rc = R_ERROR_INTERNAL_ERROR;
        if (rc != 0) {
            drop(&fresh, obj->mem);
            return rc;
        }
        drop(&s->salt, obj->mem);
        // The buffer changes owner here. fresh must not be dropped after this line, or the stored
        // salt would point at freed memory.
        s->salt = fresh;
        return 0;
    }
    case R_CR_INFO_ID_KDF_OUT_LEN:
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        s->out_len = *static_cast<const uint32_t *>(value);
        return 0;
    case R_CK_KDF_INFO_DIGEST:
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        // The digest is passed on at once, not at derive time, so an unknown id is reported by
        // this call.
        return give_digest(s, *static_cast<const int32_t *>(value));
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int r_ck_kdf_get_info(R_KALG *obj, int id, void *out)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CK_KDF_INFO_PASSWORD:
    // The items handed out point at the object's own buffers, not at copies. They hold until that
    // value is set again or the object is freed, and the caller must not free them.
    case R_CK_KDF_INFO_SECRET: *static_cast<R_ITEM *>(out) = s->secret; return 0;
    case R_CK_KDF_INFO_SALT: *static_cast<R_ITEM *>(out) = s->salt; return 0;
    case R_CR_INFO_ID_KDF_OUT_LEN: return put_u32(out, s->out_len);
    case R_CK_KDF_INFO_DIGEST: *static_cast<int32_t *>(out) = s->digest; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// ------------------------------------------------------ single-step KDF

static int ss_set_info(R_KALG *obj, int id, const void *value)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (id != R_CK_KDF_INFO_INFO)
        return r_ck_kdf_set_info(obj, id, value);
    const auto *it = static_cast<const R_ITEM *>(value);
    // Empty info is allowed, with or without a pointer; only a length without bytes is refused.
    if (it == nullptr || (it->data == nullptr && it->len != 0))
        return R_ERROR_NULL_ARG;
    int rc = keep(&s->extra, it->data, it->len, obj->mem);
    // The record is given the stored item, so the caller's buffer may go away after this call.
    if (rc == 0)
        rc = ctrl_item(s, C_SS_OTHER, &s->extra);
    return rc;
}

// ---------------------------------------------------------------- HKDF

static int hkdf_set_info(R_KALG *obj, int id, const void *value)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    // The cast is made for every id, but some ids pass an integer instead. The pointer may be read
    // as an item only in the cases that expect one.
    const auto *it = static_cast<const R_ITEM *>(value);
    int rc = 0;
    switch (id) {
    case R_CK_KDF_INFO_SALT:
        // An HKDF salt is the caller's: a length without bytes is a mistake
        // here, never a request for random bytes.
        if (it == nullptr || it->data == nullptr)
            return R_ERROR_BAD_DATA;
        return r_ck_kdf_set_info(obj, id, value);
    case R_CK_KDF_INFO_SECRET: {
        // Secret and pseudorandom key are stored in the same slot, and each sets the extract
        // switch to match. Whichever was set last decides both what is stored and how it is used.
        int on = kHkdfExtractOn;
        if ((rc = set_secret(obj, s, value)) == 0)
            rc = r_mem_error_to_status(r_ck_rbg_ctrl(s->rbg, C_HKDF_EXTRACT, &on, nullptr));
        return rc;
    }
    case R_CK_KDF_INFO_HKDF_PRK: {
        // The stored bytes are already the extracted key, so derive should go straight to
        // expansion and the extract step is turned off.
        int off = kHkdfExtractOff;
        if ((rc = set_secret(obj, s, value)) == 0)
            rc = r_mem_error_to_status(r_ck_rbg_ctrl(s->rbg, C_HKDF_EXTRACT, &off, nullptr));
        return rc;
    }
    case R_CK_KDF_INFO_HKDF_DIGEST:
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        return give_digest(s, *static_cast<const int32_t *>(value));
    case R_CK_KDF_INFO_INFO:
    case R_CK_KDF_INFO_HKDF_PRESET: {
        if (it == nullptr || (it->data == nullptr && it->len != 0))
            return R_ERROR_NULL_ARG;
        // The preset stands for a previous output block, so it cannot be longer than the largest
        // digest, 64 bytes. The info string has no such limit.
        if (id == R_CK_KDF_INFO_HKDF_PRESET && it->len > kMaxHash)
            return R_ERROR_BAD_LENGTH;
        R_ITEM *dst = id == R_CK_KDF_INFO_INFO ? &s->extra : &s->preset;
        if ((rc = keep(dst, it->data, it->len, obj->mem)) == 0)
            rc = ctrl_item(s, id == R_CK_KDF_INFO_INFO ? C_HKDF_INFO : C_HKDF_PRESET, dst);
        return rc;
    }
    default: return r_ck_kdf_set_info(obj, id, value);
    }
}

int r_ck_kdf_hkdf_extracted_key(R_KALG *obj, unsigned char *buf, unsigned int *len)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (len == nullptr)
        return R_ERROR_NULL_ARG;
    // The generator is started from the stored secret and salt just as derive does it, so the key
    // matches the current settings even if no derive has run.
    int rc = r_ck_rbg_instantiate(s->rbg, s->secret.data, s->secret.len, s->salt.data, s->salt.len, 0);
    int hash_len = 0;
    if (rc == 0)
        rc = r_ck_rbg_ctrl(s->rbg, C_HKDF_HASH_LEN, nullptr, &hash_len);
    if (rc != 0)
        return r_mem_error_to_status(rc);
    // A null buf asks only for the length. Otherwise *len gives the room in buf: 20 is refused for
    // a 32-byte digest, with *len left unchanged.
    if (buf != nullptr) {
        if (*len < static_cast<unsigned int>(hash_len))
            return R_ERROR_BUFFER_TOO_SMALL;
        // The control returns a pointer to the key rather than filling a buffer. It is only copied
        // from here, not freed.
        unsigned char *prk = nullptr;
        if ((rc = r_ck_rbg_ctrl(s->rbg, C_HKDF_PRK, nullptr, &prk)) != 0)
            return r_mem_error_to_status(rc);
        memcpy(buf, prk, static_cast<size_t>(hash_len));
    }
    *len = static_cast<unsigned int>(hash_len);
    return 0;
}

// ------------------------------------------------------------- SSH KDF

static int ssh_set_info(R_KALG *obj, int id, const void *value)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    const auto *it = static_cast<const R_ITEM *>(value);
    switch (id) {
    case R_CK_KDF_INFO_SALT:
        // The session identifier is the protocol's, never random bytes.
        if (it == nullptr || it->data == nullptr)
            return R_ERROR_BAD_DATA;
        return r_ck_kdf_set_info(obj, id, value);
    case R_CK_KDF_INFO_SSH_HASH: {
        if (it == nullptr || (it->data == nullptr && it->len != 0))
            return R_ERROR_NULL_ARG;
        // The exchange hash is a digest output, so 64 bytes is its upper limit. A longer one is
        // refused before the stored hash is touched.
        if (it->len > kMaxHash)
            return R_ERROR_BAD_LENGTH;
        const int rc = keep(&s->extra, it->data, it->len, obj->mem);
        return rc != 0 ? rc : ctrl_item(s, C_SSH_HASH, &s->extra);
    }
    case R_CK_KDF_INFO_SSH_LETTER: {
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        // The control takes a non-const pointer, so the letter is handed over from a local copy.
        unsigned char letter = *static_cast<const unsigned char *>(value);
        const int rc = r_mem_error_to_status(r_ck_rbg_ctrl(s->rbg, C_SSH_LETTER, nullptr, &letter));
        // The letter is recorded only once the generator has accepted it, so a later get reports
        // the one in use.
        if (rc == 0) {
            s->letter = letter;
            s->has_letter = true;
        }
        return rc;
    }
    default: return r_ck_kdf_set_info(obj, id, value);
    }
}

// Get of a family's own ids (the listed ones); every other id goes to the
// shared entries.
static int family_get_info(R_KALG *obj, int id, void *out, std::initializer_list<int> own)
{
    KdfState *s = state_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    // The list keeps one family from answering for another: an HKDF object asked for the SSH
    // letter falls through to the shared function, which refuses it.
    if (std::find(own.begin(), own.end(), id) == own.end())
        return r_ck_kdf_get_info(obj, id, out);
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CK_KDF_INFO_HKDF_DIGEST: *static_cast<int32_t *>(out) = s->digest; return 0;
    case R_CK_KDF_INFO_SSH_LETTER:
        if (!s->has_letter)
            return R_ERROR_NOT_FOUND;
        *static_cast<unsigned char *>(out) = s->letter;
        return 0;
    // Only the info and exchange hash ids get this far, because the list has turned away the rest
    // and the other own ids have cases above. Both are kept in extra.
    default: *static_cast<R_ITEM *>(out) = s->extra; return 0; /* the info or the exchange hash */
    }
}

static int ss_get_info(R_KALG *obj, int id, void *out)
{
    return family_get_info(obj, id, out, {R_CK_KDF_INFO_INFO});
}

static int hkdf_get_info(R_KALG *obj, int id, void *out)
{
    // The preset is missing from the list, so it can be set but not read back.
    return family_get_info(obj, id, out, {R_CK_KDF_INFO_HKDF_DIGEST, R_CK_KDF_INFO_INFO});
}

static int ssh_get_info(R_KALG *obj, int id, void *out)
{
    return family_get_info(obj, id, out, {R_CK_KDF_INFO_SSH_HASH, R_CK_KDF_INFO_SSH_LETTER});
}

// --------------------------------------------------------------- T-PRF

struct TprfState {
    R_ITEM key;  // wiped
    // The label travels under the salt id, as the set and get functions below show.
    R_ITEM label;
    R_ITEM seed;  // wiped
    uint32_t out_len;
};

static TprfState *tprf_of(R_KALG *obj)
{
    return obj != nullptr ? static_cast<TprfState *>(obj->impl_ctx) : nullptr;
}

static int tprf_new(R_KALG *obj, const R_RES_ITEM *)
{
    if (obj == nullptr)
        return R_ERROR_NULL_ARG;
    TprfState *s = nullptr;
    // The zero fill matters to tprf_derive, which takes a null key as not set and skips a label or
    // seed of length 0.
    const int rc = r_mem_alloc(reinterpret_cast<void **>(&s), sizeof(TprfState), obj->mem, R_MEM_FLAG_ZERO);
    if (rc != 0)
        return r_mem_error_to_status(rc);
    obj->impl_ctx = s;
    return 0;
}

static void tprf_free(R_KALG *obj)
{
    TprfState *s = tprf_of(obj);
    if (s == nullptr)
        return;
    drop(&s->key, obj->mem);
    drop(&s->label, obj->mem);
    drop(&s->seed, obj->mem);
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

static int tprf_set_info(R_KALG *obj, int id, const void *value)
{
    TprfState *s = tprf_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    // For the output length, value points at a uint32_t. That case returns inside the switch, so
    // the item is read only for ids that chose a dst.
    const auto *it = static_cast<const R_ITEM *>(value);
    R_ITEM *dst = nullptr;
    switch (id) {
    case R_CK_KDF_INFO_SALT: dst = &s->label; break;
    case R_CK_KDF_INFO_SECRET: dst = &s->key; break;
    case R_CK_KDF_INFO_TPRF_SEED: dst = &s->seed; break;
    case R_CR_INFO_ID_KDF_OUT_LEN: {
        const uint32_t n = *static_cast<const uint32_t *>(value);
        // 65535 is still accepted, being the largest length that fits the two bytes mixed into
        // each block.
        if (n > kTprfMaxOut)
            return R_ERROR_BAD_DATA;
        s->out_len = n;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
    // Empty values are refused, so a label or seed is empty only when it was never set.
    if (it->data == nullptr || it->len == 0)
        return R_ERROR_BAD_DATA;
    return keep(dst, it->data, it->len, obj->mem);
}

static int tprf_get_info(R_KALG *obj, int id, void *out)
{
    TprfState *s = tprf_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    // These ids return the address of the stored item through an R_ITEM **, whereas the shared get
    // function fills in an R_ITEM. A caller has to know which kind of object it holds.
    case R_CK_KDF_INFO_SALT: *static_cast<R_ITEM **>(out) = &s->label; return 0;
    case R_CK_KDF_INFO_SECRET: *static_cast<R_ITEM **>(out) = &s->key; return 0;
    case R_CK_KDF_INFO_TPRF_SEED: *static_cast<R_ITEM **>(out) = &s->seed; return 0;
    case R_CR_INFO_ID_KDF_OUT_LEN: return put_u32(out, s->out_len);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// T1 = HMAC(key, S || L || 0x01), Ti = HMAC(key, T(i-1) || S || L || i) with
// S = label || 0x00 || seed and L the output length in two bytes.
static int tprf_derive(R_KALG *obj, const void *out_v)
{
    TprfState *s = tprf_of(obj);
    if (s == nullptr)
        return R_ERROR_INVALID_STATE;
    if (out_v == nullptr)
        return R_ERROR_NULL_ARG;
    // Only the key is required; a missing label or seed adds nothing to the input.
    if (s->key.data == nullptr)
        return R_ERROR_BAD_DATA;
    const R_CK_DIGEST_CHOICE *sha1 = ri_digest_choice_by_alg(kSha1);
    if (sha1 == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    R_CK_DIGEST_CTX *mac = nullptr;
    // The key is given once, and each round restarts the same context. If this fails, rc keeps the
    // loop from running and the code drops to the cleanup.
    int rc = ri_hmac_ctx_new(&mac, sha1->select(), s->key.data, s->key.len, obj->mem);
    auto *out = static_cast<unsigned char *>(const_cast<void *>(out_v));
    const unsigned char zero = 0;
    // The high byte comes first: a length of 300 gives 01 2C. The total length enters every block,
    // so a shorter request is not a prefix of a longer one.
    const unsigned char len2[2] = {static_cast<unsigned char>(s->out_len >> 8), static_cast<unsigned char>(s->out_len)};
    unsigned char t[kSha1Len];
    uint32_t done = 0;
    // For 50 bytes the loop runs three times and takes 20, 20 and 10 bytes. A length of 0 runs no
    // round and returns success with nothing written.
    for (unsigned int i = 1; rc == 0 && done < s->out_len; i++) {
        const unsigned char ctr = static_cast<unsigned char>(i);
        rc = r_ck_digest_ctx_init(mac);
        // From the second round on, t still holds the previous block and is fed in first; the
        // final call below then overwrites it.
        if (rc == 0 && i > 1)
            rc = r_ck_digest_ctx_update(mac, t, kSha1Len);
        if (rc == 0 && s->label.len > 0)
            rc = r_ck_digest_ctx_update(mac, s->label.data, s->label.len);
        // The zero byte goes in even without a label, so the boundary between label and seed stays
        // fixed.
        if (rc == 0)
            rc = r_ck_digest_ctx_update(mac, &zero, 1);
        if (rc == 0 && s->seed.len > 0)
            rc = r_ck_digest_ctx_update(mac, s->seed.data, s->seed.len);
        if (rc == 0)
            rc = r_ck_digest_ctx_update(mac, len2, 2);
        if (rc == 0)
            rc = r_ck_digest_ctx_update(mac, &ctr, 1);
        if (rc == 0)
            rc = r_ck_digest_ctx_final(mac, t);
        if (rc == 0) {
            // The last block may be needed only in part, so the copy is capped at what is left and
            // never runs past out_len.
            const uint32_t take = s->out_len - done < kSha1Len ? s->out_len - done : kSha1Len;
            memcpy(out + done, t, take);
            done += take;
        }
    }
    // t holds the last output block, part of which may not have been handed out, so it is wiped on
    // failure as well.
    r_mem_cleanse(t, sizeof(t));
    if (mac != nullptr)
        r_ck_digest_ctx_free(mac);
    return r_mem_error_to_status(rc);
}

static int tprf_item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    constexpr int kCmdModeAnswer = 1050;
    // The question is answered by the status alone; out is not written.
    if (cmd == kCmdModeAnswer)
        return 0;
    // The T-PRF has no record apart from its kind table: command 2 answers
    // that, as command 1 does, so every algorithm item has a record.
    if (cmd == R_CK_ITEM_CMD_IMPL_REC)
        cmd = R_CK_ITEM_CMD_KIND_TABLE;
    return r_res_item_method_default(item, cmd, out);
}

// The derive slot has this signature, which is why the derive functions take their output buffer
// as const void * and cast the const away.
#define KDF_OP(fn) reinterpret_cast<int (*)(R_KALG *, const void *)>(fn)

const R_CK_KIND_TABLE r_ck_kdf_generic_kind_table = {R_CK_KIND_TABLE_V1,
                                                     R_CK_KIND_KDF,
                                                     r_ck_kdf_new,
                                                     r_ck_kdf_free,
                                                     nullptr,
                                                     r_ck_kdf_get_info,
                                                     r_ck_kdf_set_info,
                                                     KDF_OP(r_ck_kdf_derive),
                                                     {}};
// The families differ from the shared table only in their get and set functions. All of them keep
// a KdfState, so creation, release and derive can be shared.
const R_CK_KIND_TABLE r_ck_kdf_ss_kind_table = {R_CK_KIND_TABLE_V1,
                                                R_CK_KIND_KDF,
                                                r_ck_kdf_new,
                                                r_ck_kdf_free,
                                                nullptr,
                                                ss_get_info,
                                                ss_set_info,
                                                KDF_OP(r_ck_kdf_derive),
                                                {}};
// The one table here with version 2, and the one with an entry in its trailing operation list: the
// call that returns the extracted key.
const R_CK_KIND_TABLE r_ck_kdf_hkdf_kind_table = {R_CK_KIND_TABLE_V2,
                                                  R_CK_KIND_KDF,
                                                  r_ck_kdf_new,
                                                  r_ck_kdf_free,
                                                  nullptr,
                                                  hkdf_get_info,
                                                  hkdf_set_info,
                                                  KDF_OP(r_ck_kdf_derive),
                                                  {reinterpret_cast<R_CK_OP>(r_ck_kdf_hkdf_extracted_key)}};
const R_CK_KIND_TABLE r_ck_kdf_ssh_kind_table = {R_CK_KIND_TABLE_V1,
                                                 R_CK_KIND_KDF,
                                                 r_ck_kdf_new,
                                                 r_ck_kdf_free,
                                                 nullptr,
                                                 ssh_get_info,
                                                 ssh_set_info,
                                                 KDF_OP(r_ck_kdf_derive),
                                                 {}};
// This object keeps a TprfState in impl_ctx, so its functions must not be mixed with the shared
// ones, which would read that memory as a KdfState.
const R_CK_KIND_TABLE r_ck_kdf_tprf_kind_table = {
    R_CK_KIND_TABLE_V1, R_CK_KIND_KDF,       tprf_new, tprf_free, nullptr, tprf_get_info,
    tprf_set_info,      KDF_OP(tprf_derive), {}};

#undef KDF_OP

const R_RES_ITEM *const *r_ck_kdf_engine_res_items(void)
{
    struct Family {
        const char *engine;
        const R_CK_KIND_TABLE *kind;
        const R_CK_RBG_METHOD *(*record)(void);
    };
    // Each row ties an engine name to the table its objects use and to the getter of its generator
    // record. The first three need no ids of their own and use the shared table.
    static const Family kFamilies[] = {
        {"TLS PRF fast", &r_ck_kdf_generic_kind_table, ri_impl_tls_prf_fast},
        {"TLS 1.2 PRF", &r_ck_kdf_generic_kind_table, ri_impl_tls12_prf},
        {"X9.63 KDF", &r_ck_kdf_generic_kind_table, ri_x963_kdf_record},
        {"SS KDF", &r_ck_kdf_ss_kind_table, ri_impl_ss_kdf},
        {"hmac kdf", &r_ck_kdf_hkdf_kind_table, ri_impl_hmac_kdf},
        {"SSH KDF", &r_ck_kdf_ssh_kind_table, ri_impl_ssh_kdf},
    };
    // The T-PRF is found without capability bits and answers the mode
    // question (approval bits 0x4 and 0x8) itself.
    static const R_RES_ITEM kTprf = {
        R_RES_TYPE_ALG_IMPL,      60021, 0, 0xcu, &r_res_provider_software, tprf_item_method, nullptr,
        &r_ck_kdf_tprf_kind_table};
    // The list is built once, on the first call, and not changed afterwards, so the pointer
    // returned stays valid for later callers.
    static const std::vector<const R_RES_ITEM *> all = [] {
        std::vector<const R_RES_ITEM *> v;
        // Each engine name may yield several items, which are appended in table order. A null list
        // adds nothing.
        for (const Family &f : kFamilies)
            for (const R_RES_ITEM *const *p =
                     r_sw_engine_kdf_items(f.engine, f.kind, reinterpret_cast<R_SW_IMPL_GETTER>(f.record));
                 p != nullptr && *p != nullptr; ++p)
                v.push_back(*p);
        v.push_back(&kTprf);
        // Callers get no count, so the closing null pointer is what ends their walk and has to
        // come last.
        v.push_back(nullptr);
        return v;
    }();
    return all.data();
}

}  // extern "C"
