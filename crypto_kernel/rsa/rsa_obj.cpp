// The RSA algorithm objects: kind 1 (public and private encryption and
// decryption) and kind 6 (signing and verifying bytes the caller has already
// digested or encoded), their resource items of the software provider, and
// the random generator a padding or blinding step draws from.
#include "crypto_kernel/rsa/r_ck_rsa.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_cr.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

enum class Scheme { Pkcs1, Pkcs1Raw, Raw, Oaep, Pss, X931 };

struct RsaRecord {
    Scheme scheme;
    int32_t default_digest;  // OAEP: the OAEP and MGF1 digest; 0 none
    bool private_key;        // the item serves private-key operations
};

constexpr int kDigestSha1 = 64;
constexpr int kKeyInfoStrength = 2060;
constexpr int kDefaultStrength = 128;
constexpr int kMaxStrength = 256;

struct RsaState {
    R_CK_RANDOM_PAIR rnd{};         // the generator made for this object
    R_CR *caller_random = nullptr;  // information 30011, the caller's
    R_CK_RANDOM *rng = nullptr;
    const RsaRecord *rec = nullptr;
    RiRsaKey key{};
    RiRsaBlind blind{};
    bool key_ready = false;
    int direction = 0;  // 1 encrypt or sign, 0 decrypt or verify
    bool blinding = true;
    bool fault_check = true;
    int digest_id = 0;
    int mgf_id = 0;
    int salt_len = -1;
    std::vector<unsigned char> label;
    std::vector<unsigned char> blind_out;  // the pair handed out by information 40108
    int strength = kDefaultStrength;
    RCkChooser chooser;  // the library context's, when it offers one
};

RsaState *state_of(R_KALG *obj)
{
    return obj ? static_cast<RsaState *>(obj->impl_ctx) : nullptr;
}
const RsaRecord *record_of(const R_RES_ITEM *item)
{
    return static_cast<const RsaRecord *>(item->impl);
}

void free_state(R_KALG *obj);

int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item)
        return R_ERROR_NULL_ARG;
    void *mem = nullptr;
    const int st = r_mem_alloc(&mem, sizeof(RsaState), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return st;
    auto *s = new (mem) RsaState();
    s->rec = record_of(item);
    ri_rsa_key_init(&s->key, obj->mem);
    ri_rsa_blind_init(&s->blind, obj->mem);
    s->digest_id = s->rec->default_digest;
    s->mgf_id = s->rec->default_digest;
    obj->impl_ctx = s;
    const int fetched = s->chooser.fetch(obj);
    if (fetched) {
        free_state(obj);
        return fetched;
    }
    s->key.source = s->chooser.source();
    return 0;
}

void free_state(R_KALG *obj)
{
    RsaState *s = state_of(obj);
    if (!s)
        return;
    ri_rsa_key_release(&s->key);
    ri_rsa_blind_release(&s->blind);
    r_ck_alg_key_rand_free(&s->rnd);
    r_mem_cleanse(s->label.data(), s->label.size());
    r_mem_cleanse(s->blind_out.data(), s->blind_out.size());
    s->~RsaState();
    r_mem_free(s, obj->mem);
    obj->impl_ctx = nullptr;
}

// The generator for padding, salts and blinding: the caller's (30011), else
// one of the object's strength from the crypto context.
int random_of(R_KALG *obj, RsaState *s, R_CK_RANDOM **out)
{
    if (!s->rng) {
        void *kr = nullptr;
        const int st = r_ck_alg_random(obj, &s->rnd, s->caller_random, s->strength, &kr);
        if (st)
            return st;
        s->rng = static_cast<R_CK_RANDOM *>(kr);
    }
    *out = s->rng;
    return 0;
}

int init_common(R_KALG *obj, const void *args)
{
    RsaState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    using KeyGet = int (*)(void *, int, void *, int);
    auto get = reinterpret_cast<KeyGet>(r_obj_slot(a->key, 3));
    int32_t type = 0;
    if (!get || get(a->key, 2006, &type, 0) != 0 || type != 6)
        return R_ERROR_FAILED;
    s->direction = a->mode ? 1 : 0;
    s->key_ready = false;
    ri_rsa_blind_release(&s->blind);
    int st = ri_rsa_key_load(&s->key, a->key, s->rec->private_key);
    if (st)
        return st;
    int32_t strength = 0;
    s->strength = (get(a->key, kKeyInfoStrength, &strength, 0) == 0 && strength > 0) ? strength : kDefaultStrength;
    if (s->strength > kMaxStrength)
        s->strength = kMaxStrength;
    s->key_ready = true;
    return 0;
}

int private_op(R_KALG *obj, RsaState *s, const unsigned char *in, unsigned int len, unsigned char *out, bool check)
{
    R_CK_RANDOM *rng = nullptr;
    if (s->blinding) {
        const int st = random_of(obj, s, &rng);
        if (st)
            return st;
    }
    return ri_rsa_private(&s->key, s->blinding ? &s->blind : nullptr, rng, check, in, len, out);
}

// ---------------------------------------------------------------- kind 1

// The checks both cipher directions share; true in *done when the call only
// asked for the output length (answered).
int cipher_prologue(RsaState *s, int direction, const unsigned char *out, unsigned int *out_len,
                    const unsigned char *in, unsigned int in_len, bool *done)
{
    *done = false;
    if (!s || !out_len || (!in && in_len))
        return R_ERROR_NULL_ARG;
    if (!s->key_ready)
        return R_ERROR_NOT_FOUND;
    if (!out) {
        *out_len = s->key.k;
        *done = true;
        return 0;
    }
    return s->direction == direction ? 0 : R_ERROR_INVALID_STATE;
}

int asym_encrypt(R_KALG *obj, unsigned char *out, unsigned int *out_len, unsigned int cap, const unsigned char *in,
                 unsigned int in_len)
{
    RsaState *s = state_of(obj);
    bool done = false;
    int st = cipher_prologue(s, 1, out, out_len, in, in_len, &done);
    if (st || done)
        return st;
    const unsigned int k = s->key.k;
    if (cap < k)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::vector<unsigned char> em(k);
    switch (s->rec->scheme) {
    case Scheme::Pkcs1:
        if (s->rec->private_key) {
            st = ri_rsa_pad_type1(em.data(), k, in, in_len);
        } else {
            R_CK_RANDOM *rng = nullptr;
            st = random_of(obj, s, &rng);
            if (!st)
                st = ri_rsa_pad_type2(em.data(), k, in, in_len, rng);
        }
        break;
    case Scheme::Oaep: {
        R_CK_RANDOM *rng = nullptr;
        if (!s->digest_id || !s->mgf_id)
            return R_ERROR_INTERNAL_ERROR;
        st = random_of(obj, s, &rng);
        if (!st)
            st = ri_rsa_oaep_encode(em.data(), k, in, in_len, s->digest_id, s->mgf_id, s->label.data(),
                                    static_cast<unsigned int>(s->label.size()), rng, obj->mem);
        break;
    }
    case Scheme::Raw:
        if (in_len > k)
            return R_ERROR_BAD_LENGTH;
        std::memcpy(em.data() + (k - in_len), in, in_len);
        break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    if (!st)
        st = s->rec->private_key ? private_op(obj, s, em.data(), k, out, s->fault_check)
                                 : ri_rsa_public(&s->key, em.data(), k, out);
    r_mem_cleanse(em.data(), em.size());
    if (st) {
        r_mem_cleanse(out, k);
        return st;
    }
    *out_len = k;
    return 0;
}

int asym_decrypt(R_KALG *obj, unsigned char *out, unsigned int *out_len, unsigned int cap, const unsigned char *in,
                 unsigned int in_len)
{
    RsaState *s = state_of(obj);
    bool done = false;
    int st = cipher_prologue(s, 0, out, out_len, in, in_len, &done);
    if (st || done)
        return st;
    const unsigned int k = s->key.k;
    // a padded block is exactly the modulus length; a raw number may be shorter
    if (in_len > k || (s->rec->scheme != Scheme::Raw && in_len != k))
        return R_ERROR_BAD_LENGTH;
    std::vector<unsigned char> em(k);
    // OAEP and raw private decryption recompute the result with the public
    // key as well (always: only private encryption can switch it off)
    st = s->rec->private_key ? private_op(obj, s, in, in_len, em.data(), s->rec->scheme != Scheme::Pkcs1)
                             : ri_rsa_public(&s->key, in, in_len, em.data());
    if (!st) {
        unsigned int n = cap;
        switch (s->rec->scheme) {
        case Scheme::Pkcs1: st = ri_rsa_unpad(em.data(), k, s->rec->private_key ? 2 : 1, out, &n); break;
        case Scheme::Oaep:
            st = (!s->digest_id || !s->mgf_id)
                     ? R_ERROR_INTERNAL_ERROR
                     : ri_rsa_oaep_decode(em.data(), k, s->digest_id, s->mgf_id, s->label.data(),
                                          static_cast<unsigned int>(s->label.size()), out, &n, obj->mem);
            break;
        case Scheme::Raw:
            if (cap < k) {
                st = R_ERROR_BUFFER_TOO_SMALL;
            } else {
                std::memcpy(out, em.data(), k);
                n = k;
            }
            break;
        default: st = R_ERROR_NOT_SUPPORTED;
        }
        if (!st)
            *out_len = n;
    }
    r_mem_cleanse(em.data(), em.size());
    return st;
}

// ---------------------------------------------------------------- kind 6

// ANSI X9.31: the hash identifier of a digest, 0 when it has none.
unsigned char x931_hash_id(int digest_id)
{
    switch (digest_id) {
    case 64: return 0x33;   // SHA-1
    case 162: return 0x34;  // SHA-256
    case 164: return 0x35;  // SHA-512
    case 163: return 0x36;  // SHA-384
    case 165: return 0x38;  // SHA-224
    case 160: return 0x39;  // SHA-512/224
    case 161: return 0x3A;  // SHA-512/256
    default: return 0;
    }
}

constexpr unsigned int kX931MinBits = 1024, kX931BitsStep = 256;
constexpr unsigned char kX931Header = 0x6B, kX931Fill = 0xBB, kX931Separator = 0xBA, kX931Trailer = 0xCC;

// X9.31 keys: at least 1024 bits in steps of 256, an odd public exponent.
int x931_key_ok(const RiRsaKey *key)
{
    if (key->bits < kX931MinBits || key->bits % kX931BitsStep != 0)
        return R_ERROR_BAD_LENGTH;
    if (!key->has_e || !(key->e.d[0] & 1))
        return R_ERROR_BAD_VALUE;
    return 0;
}

// The block 6B BB .. BB BA digest id CC of k bytes.
int x931_encode(unsigned char *em, unsigned int k, const unsigned char *digest, unsigned int len, int digest_id)
{
    const unsigned char id = x931_hash_id(digest_id);
    if (!id)
        return R_ERROR_BAD_VALUE;
    if (len != ri_rsa_digest_len(digest_id))
        return R_ERROR_BAD_LENGTH;
    if (k < len + 4)
        return R_ERROR_BAD_LENGTH;
    em[0] = kX931Header;
    std::memset(em + 1, kX931Fill, k - len - 4);
    em[k - len - 3] = kX931Separator;
    std::memcpy(em + k - len - 2, digest, len);
    em[k - 2] = id;
    em[k - 1] = kX931Trailer;
    return 0;
}

// s or n - s, whichever is smaller, and the other way when verifying: the
// representative t is taken as it is when t = 12 mod 16, else as n - t.
int x931_fold(const RiRsaKey *key, unsigned char *buf, unsigned int k, bool verifying)
{
    R_BN_CTX c;
    r_bn_ctx_init(&c, key->mem);
    R_BN s, t;
    r_bn_init(&s, key->mem);
    r_bn_init(&t, key->mem);
    r_bn_from_bytes(&s, buf, k, &c);
    r_bn_sub(&t, &key->n, &s, &c);
    bool take_other = false;
    if (c.status == 0) {
        if (verifying) {
            take_other = s.top != 0 && (s.d[0] & 0xF) != 12;
        } else {
            take_other = r_bn_compare(&t, &s, &c) < 0;
        }
    }
    unsigned int len = 0;
    const R_BN *v = take_other ? &t : &s;
    if (c.status == 0) {
        r_bn_to_bytes(&len, nullptr, 0, v, &c);
        std::memset(buf, 0, k - len);
        r_bn_to_bytes(&len, buf + (k - len), len, v, &c);
    }
    const int st = r_bn_error_to_status(c.status);
    r_bn_free(&s, R_BN_FREE_WIPE);
    r_bn_free(&t, R_BN_FREE_WIPE);
    r_bn_ctx_free(&c, R_BN_FREE_WIPE);
    return st;
}

int sig_sign(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    RsaState *s = state_of(obj);
    if (!s || !out_len || (!in && len))
        return R_ERROR_NULL_ARG;
    if (!s->key_ready || s->direction != 1 || !s->rec->private_key)
        return R_ERROR_NOT_SUPPORTED;
    const unsigned int k = s->key.k;
    if (!out) {
        *out_len = k;
        return 0;
    }
    if (*out_len < k)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::vector<unsigned char> em(k);
    int st = 0;
    switch (s->rec->scheme) {
    case Scheme::Pkcs1: {
        if (!s->digest_id)
            return R_ERROR_INTERNAL_ERROR;
        unsigned char di[128];
        unsigned int di_len = 0;
        st = ri_rsa_digestinfo(s->digest_id, in, len, true, di, sizeof di, &di_len);
        if (!st)
            st = ri_rsa_pad_type1(em.data(), k, di, di_len);
        break;
    }
    case Scheme::Pkcs1Raw: st = ri_rsa_pad_type1(em.data(), k, in, len); break;
    case Scheme::Pss: {
        if (!s->digest_id)
            return R_ERROR_INTERNAL_ERROR;
        if (len != ri_rsa_digest_len(s->digest_id))
            return R_ERROR_BAD_LENGTH;
        R_CK_RANDOM *rng = nullptr;
        st = random_of(obj, s, &rng);
        if (!st)
            st = ri_rsa_pss_encode(em.data(), s->key.bits, in, s->digest_id, s->mgf_id ? s->mgf_id : s->digest_id,
                                   s->salt_len, rng, obj->mem);
        break;
    }
    case Scheme::Raw:
        if (len > k)
            return R_ERROR_BAD_LENGTH;
        std::memcpy(em.data() + (k - len), in, len);
        break;
    case Scheme::X931:
        if ((st = x931_key_ok(&s->key)) != 0)
            return st;
        if (!s->digest_id)
            return R_ERROR_INTERNAL_ERROR;
        st = x931_encode(em.data(), k, in, len, s->digest_id);
        break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    if (!st)
        st = private_op(obj, s, em.data(), k, out, s->fault_check);
    // the signature is min(s, n - s), written at the modulus length
    if (!st && s->rec->scheme == Scheme::X931)
        st = x931_fold(&s->key, out, k, false);
    r_mem_cleanse(em.data(), em.size());
    if (st) {
        r_mem_cleanse(out, k);
        return st;
    }
    *out_len = k;
    return 0;
}

int sig_verify(R_KALG *obj, const unsigned char *in, unsigned int len, const unsigned char *sig, unsigned int sig_len,
               int *result)
{
    RsaState *s = state_of(obj);
    if (!s || !result || (!in && len) || !sig)
        return R_ERROR_NULL_ARG;
    *result = R_ERROR_FAILED;
    if (!s->key_ready || s->direction != 0)
        return R_ERROR_NOT_SUPPORTED;
    const unsigned int k = s->key.k;
    if (s->rec->scheme == Scheme::X931) {
        const int st = x931_key_ok(&s->key);
        if (st)
            return st;
    }
    // a malformed signature is a failed verification, not an error; an
    // X9.31 signature may come in its minimal form
    if (sig_len != k && !(s->rec->scheme == Scheme::X931 && sig_len < k))
        return 0;
    std::vector<unsigned char> em(k);
    int st = ri_rsa_public(&s->key, sig, sig_len, em.data());
    if (st == R_ERROR_BAD_LENGTH)
        return 0;
    if (st)
        return st;
    bool ok = false;
    switch (s->rec->scheme) {
    case Scheme::Pkcs1:
    case Scheme::Pkcs1Raw: {
        // the block of a signature is public: the block the message must give
        // is built and compared whole, instead of decoding without branches
        std::vector<unsigned char> want(k);
        static const unsigned char kNothing = 0;
        if (s->rec->scheme == Scheme::Pkcs1Raw) {
            ok = ri_rsa_pad_type1(want.data(), k, len ? in : &kNothing, len) == 0 && want == em;
            break;
        }
        if (!s->digest_id)
            return R_ERROR_INTERNAL_ERROR;
        // the DigestInfo with NULL parameters, or without them
        for (bool with_null : {true, false}) {
            unsigned char di[128];
            unsigned int di_len = 0;
            if (ri_rsa_digestinfo(s->digest_id, in, len, with_null, di, sizeof di, &di_len) == 0 &&
                ri_rsa_pad_type1(want.data(), k, di, di_len) == 0 && want == em)
                ok = true;
        }
        break;
    }
    case Scheme::Pss: {
        if (!s->digest_id)
            return R_ERROR_INTERNAL_ERROR;
        if (len != ri_rsa_digest_len(s->digest_id))
            break;
        int good = 0;
        st = ri_rsa_pss_verify(em.data(), s->key.bits, in, s->digest_id, s->mgf_id ? s->mgf_id : s->digest_id,
                               s->salt_len, obj->mem, &good);
        if (st == R_ERROR_BAD_DATA || st == R_ERROR_BAD_LENGTH)
            st = 0;
        if (st)
            return st;
        ok = good == 1;
        break;
    }
    case Scheme::X931: {
        if (!s->digest_id)
            return R_ERROR_INTERNAL_ERROR;
        if ((st = x931_fold(&s->key, em.data(), k, true)) != 0)
            return st;
        std::vector<unsigned char> want(k);
        ok = x931_encode(want.data(), k, in, len, s->digest_id) == 0 && want == em;
        break;
    }
    case Scheme::Raw: {
        // leading zero bytes of the recovered number are not part of the data
        unsigned int z = 0;
        while (z < k && em[z] == 0)
            ++z;
        unsigned int lz = 0;
        while (lz < len && in[lz] == 0)
            ++lz;
        ok = k - z == len - lz && std::memcmp(em.data() + z, in + lz, k - z) == 0;
        break;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
    if (ok)
        *result = 0;
    return 0;
}

// ---------------------------------------------------------------- information

int get_info(R_KALG *obj, int id, void *out)
{
    RsaState *s = state_of(obj);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    auto *v = static_cast<int32_t *>(out);
    switch (id) {
    case RI_RSA_INFO_OUT_LEN:
    case RI_RSA_INFO_SIG_LEN:
        if (!s->key_ready)
            return R_ERROR_BAD_VALUE;
        *v = static_cast<int32_t>(s->key.k);
        return 0;
    case RI_RSA_INFO_BLINDING:
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        *v = s->blinding ? 1 : 0;
        return 0;
    case RI_RSA_INFO_FAULT_CHECK:
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        *v = s->fault_check ? 1 : 0;
        return 0;
    case RI_RSA_INFO_BLINDING_VALUES: {
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        if (!s->key_ready)
            return R_ERROR_NOT_FOUND;
        const unsigned int k = s->key.k;
        r_mem_cleanse(s->blind_out.data(), s->blind_out.size());
        s->blind_out.assign(2 * static_cast<size_t>(k), 0);
        const int st = ri_rsa_blind_get(&s->key, &s->blind, s->blind_out.data(), s->blind_out.data() + k);
        if (st)
            return st;
        auto *pair = static_cast<R_CR_RSA_BLINDING_VALUES *>(out);
        pair->a = {k, s->blind_out.data()};
        pair->b = {k, s->blind_out.data() + k};
        return 0;
    }
    case RI_RSA_INFO_METHOD_NAME: {
        auto *name = static_cast<R_CR_RSA_METHOD_NAME *>(out);
        name->name = ri_rsa_method_name(&s->key, name->index);
        return 0;
    }
    case RI_RSA_INFO_SALT_LEN:
        if (s->rec->scheme != Scheme::Pss)
            return R_ERROR_NOT_SUPPORTED;
        *v = s->salt_len;
        return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

bool known_digest(int id)
{
    return ri_rsa_digest_len(id) != 0;
}

int set_info(R_KALG *obj, int id, const void *value)
{
    RsaState *s = state_of(obj);
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    const int32_t v = *static_cast<const int32_t *>(value);
    const bool pkcs_sig =
        s->rec->scheme == Scheme::Pkcs1 || s->rec->scheme == Scheme::Pss || s->rec->scheme == Scheme::X931;
    switch (id) {
    case RI_RSA_INFO_RANDOM:
        s->caller_random = const_cast<R_CR *>(static_cast<const R_CR *>(value));
        s->rng = nullptr;
        return 0;
    case RI_RSA_INFO_BLINDING:
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        s->blinding = v != 0;
        ri_rsa_blind_release(&s->blind);
        return 0;
    case RI_RSA_INFO_FAULT_CHECK:
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        s->fault_check = v != 0;
        return 0;
    case RI_RSA_INFO_BLINDING_VALUES: {
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        if (!s->key_ready)
            return R_ERROR_INVALID_STATE;
        const auto *pair = static_cast<const R_CR_RSA_BLINDING_VALUES *>(value);
        if ((!pair->a.data && pair->a.len) || (!pair->b.data && pair->b.len))
            return R_ERROR_NULL_ARG;
        return ri_rsa_blind_set(&s->key, &s->blind, pair->a.data, pair->a.len, pair->b.data, pair->b.len);
    }
    case RI_RSA_INFO_DIGEST_ID:
        if (!pkcs_sig)
            return R_ERROR_NOT_SUPPORTED;
        if (!known_digest(v))
            return R_ERROR_BAD_VALUE;
        s->digest_id = v;
        return 0;
    case RI_RSA_INFO_OAEP_DIGEST:
    case RI_RSA_INFO_MGF1_DIGEST:
        if (s->rec->scheme != Scheme::Oaep && s->rec->scheme != Scheme::Pss)
            return R_ERROR_NOT_SUPPORTED;
        if (!known_digest(v))
            return R_ERROR_BAD_VALUE;
        (id == RI_RSA_INFO_OAEP_DIGEST ? s->digest_id : s->mgf_id) = v;
        return 0;
    case RI_RSA_INFO_SALT_LEN:
        if (s->rec->scheme != Scheme::Pss)
            return R_ERROR_NOT_SUPPORTED;
        if (v < -1)
            return R_ERROR_BAD_VALUE;
        s->salt_len = v;
        return 0;
    case RI_RSA_INFO_OAEP_LABEL: {
        if (s->rec->scheme != Scheme::Oaep)
            return R_ERROR_NOT_SUPPORTED;
        const auto *item = static_cast<const R_ITEM *>(value);
        if (!item->data && item->len)
            return R_ERROR_NULL_ARG;
        s->label.assign(item->data, item->data + item->len);
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// ---------------------------------------------------------------- tables

const R_CK_KIND_TABLE kAsymTable = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_ASYM_CIPHER,
    new_state,
    free_state,
    nullptr,
    get_info,
    set_info,
    init_common,
    {nullptr, nullptr, nullptr, nullptr, reinterpret_cast<R_CK_OP>(&asym_encrypt),
     reinterpret_cast<R_CK_OP>(&asym_decrypt), nullptr, nullptr},
};

const R_CK_KIND_TABLE kSigTable = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_SIGNATURE,
    new_state,
    free_state,
    nullptr,
    get_info,
    set_info,
    init_common,
    {reinterpret_cast<R_CK_OP>(&sig_sign), nullptr, nullptr, reinterpret_cast<R_CK_OP>(&sig_verify), nullptr, nullptr,
     nullptr, nullptr},
};

int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE:
        *static_cast<const void **>(out) =
            (item->identifier & (R_CR_DIR_SIGN | R_CR_DIR_VERIFY)) ? &kSigTable : &kAsymTable;
        return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = item->impl; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// The item serves a request without a key, or a key that answers the
// exponent the operation needs with a non-empty value.
int key_has(const void *key, int id)
{
    if (!key)
        return 0;
    using KeyGet = int (*)(void *, int, void *, int);
    auto get = reinterpret_cast<KeyGet>(r_obj_slot(key, 3));
    R_ITEM v = {0, nullptr};
    return get && get(const_cast<void *>(key), id, &v, 0) == 0 && v.data && v.len ? 0 : R_ERROR_NOT_SUPPORTED;
}
int match_public(const R_RES_ITEM *, const void *key)
{
    return key_has(key, RI_RSA_PUB_EXP);
}
int match_private(const R_RES_ITEM *, const void *key)
{
    return key_has(key, RI_RSA_PRIV_EXP);
}

constexpr RsaRecord kPkcs1Pub = {Scheme::Pkcs1, 0, false};
constexpr RsaRecord kPkcs1Priv = {Scheme::Pkcs1, 0, true};
constexpr RsaRecord kRawSigPub = {Scheme::Pkcs1Raw, 0, false};
constexpr RsaRecord kRawSigPriv = {Scheme::Pkcs1Raw, 0, true};
constexpr RsaRecord kRawPub = {Scheme::Raw, 0, false};
constexpr RsaRecord kRawPriv = {Scheme::Raw, 0, true};
constexpr RsaRecord kPssPub = {Scheme::Pss, 0, false};
constexpr RsaRecord kPssPriv = {Scheme::Pss, 0, true};
constexpr RsaRecord kX931Pub = {Scheme::X931, 0, false};
constexpr RsaRecord kX931Priv = {Scheme::X931, 0, true};

struct OaepAlg {
    int32_t id;
    int32_t digest;
};
// The OAEP algorithms and their default OAEP and MGF1 digest.
constexpr OaepAlg kOaepAlgs[] = {{155, kDigestSha1}, {10004, 162}, {10005, 165}, {10006, 163},
                                 {10007, 164},       {10008, 160}, {10009, 161}, {10010, 171},
                                 {10011, 172},       {10012, 173}, {10013, 174}, {10014, kDigestSha1}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_rsa_res_items(void)
{
    constexpr uint32_t kPE = R_CR_DIR_PUB_ENCRYPT, kPD = R_CR_DIR_PUB_DECRYPT, kSE = R_CR_DIR_PRIV_ENCRYPT,
                       kSD = R_CR_DIR_PRIV_DECRYPT, kS = R_CR_DIR_SIGN, kV = R_CR_DIR_VERIFY;
    auto item = [](int32_t id, uint32_t cap, const RsaRecord *rec) {
        return R_RES_ITEM{R_RES_TYPE_ALG_IMPL,
                          id,
                          cap,
                          0,
                          &r_res_provider_software,
                          item_method,
                          rec->private_key ? match_private : match_public,
                          rec};
    };
    constexpr size_t kOaep = sizeof kOaepAlgs / sizeof kOaepAlgs[0];
    static RsaRecord oaep_pub[kOaep], oaep_priv[kOaep];
    static std::vector<R_RES_ITEM> items;
    static std::vector<const R_RES_ITEM *> list;
    static const bool built = [&] {
        // within one algorithm id, the order of the built-in list
        items.push_back(item(6, kS, &kPkcs1Priv));
        items.push_back(item(6, kV, &kPkcs1Pub));
        items.push_back(item(6, kSD, &kPkcs1Priv));
        items.push_back(item(6, kSE, &kPkcs1Priv));
        items.push_back(item(6, kPE, &kPkcs1Pub));
        items.push_back(item(6, kPD, &kPkcs1Pub));
        items.push_back(item(19, kSD, &kRawPriv));
        items.push_back(item(19, kSE, &kRawPriv));
        items.push_back(item(19, kPE, &kRawPub));
        items.push_back(item(19, kPD, &kRawPub));
        items.push_back(item(19, kS, &kRawPriv));
        items.push_back(item(19, kV, &kRawPub));
        for (size_t i = 0; i < kOaep; ++i) {
            oaep_pub[i] = {Scheme::Oaep, kOaepAlgs[i].digest, false};
            oaep_priv[i] = {Scheme::Oaep, kOaepAlgs[i].digest, true};
            items.push_back(item(kOaepAlgs[i].id, kPE, &oaep_pub[i]));
            items.push_back(item(kOaepAlgs[i].id, kSD, &oaep_priv[i]));
            items.push_back(item(kOaepAlgs[i].id, kPD, &oaep_pub[i]));
            items.push_back(item(kOaepAlgs[i].id, kSE, &oaep_priv[i]));
        }
        items.push_back(item(242, kS, &kPssPriv));
        items.push_back(item(242, kV, &kPssPub));
        // 10116 behaves as RSA_PSS_Base
        items.push_back(item(10116, kS, &kPssPriv));
        items.push_back(item(10116, kV, &kPssPub));
        items.push_back(item(10001, kPE, &kPkcs1Pub));
        items.push_back(item(10001, kSD, &kPkcs1Priv));
        items.push_back(item(10002, kS, &kRawSigPriv));
        items.push_back(item(10002, kV, &kRawSigPub));
        items.push_back(item(10003, kS, &kX931Priv));
        items.push_back(item(10003, kV, &kX931Pub));
        for (const R_RES_ITEM &i : items)
            list.push_back(&i);
        list.push_back(nullptr);
        return true;
    }();
    (void)built;
    return list.data();
}
