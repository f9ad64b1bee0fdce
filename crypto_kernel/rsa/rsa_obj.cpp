// The RSA algorithm objects: kind 1 (public and private encryption and
// decryption) and kind 6 (signing and verifying bytes the caller has already
// digested or encoded), their resource items of the software provider, and
// the random generator a padding or blinding step draws from. Each object
// runs its work through the module chain its item names for the direction,
// built at init with the key's components and the caller's settings.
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

// The chain of each direction, head first: the encryption or signing chain
// and the decryption or verification chain.
struct RsaRecord {
    Scheme scheme;
    int32_t default_digest;  // OAEP: the OAEP and MGF1 digest; 0 none
    bool private_key;        // the item serves private-key operations
    const R_CK_METHOD_GETTER *encrypt_chain;
    const R_CK_METHOD_GETTER *decrypt_chain;
};

constexpr int kDigestSha1 = 64;
constexpr int kKeyInfoType = 2006;
constexpr int32_t kKeyTypeRsa = 6;
constexpr int kKeyInfoStrength = 2060;
constexpr int kDefaultStrength = 128;
constexpr int kMaxStrength = 256;
constexpr int kIdsPerExtraPrime = 3;

// The components a private key hands its chain before the further primes.
constexpr int kPrivateParts[] = {RI_RSA_MOD,   RI_RSA_PUB_EXP, RI_RSA_PRIV_EXP, RI_RSA_PRIME_Q,
                                 RI_RSA_EXP_Q, RI_RSA_PRIME_P, RI_RSA_EXP_P,    RI_RSA_COEFF};
constexpr int kPublicParts[] = {RI_RSA_MOD, RI_RSA_PUB_EXP};

struct RsaState {
    R_CK_RANDOM_PAIR rnd{};         // the generator made for this object
    R_CR *caller_random = nullptr;  // information 30011, the caller's
    R_CK_RANDOM *rng = nullptr;
    RiRsaRandomSource random_src{};  // how the chain reaches rng
    const RsaRecord *rec = nullptr;
    R_CK_PROVIDER *chain = nullptr;
    unsigned int k = 0;  // modulus length in bytes
    bool key_ready = false;
    int direction = 0;  // 1 encrypt or sign, 0 decrypt or verify
    bool blinding = true;
    bool fault_check = true;
    int digest_id = 0;
    int mgf_id = 0;
    int salt_len = -1;
    std::vector<unsigned char> label;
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

int random_of(R_KALG *obj, RsaState *s, R_CK_RANDOM **out);

// The generator a chain module asks for when it first needs one.
int chain_random(void *ctx, R_CK_RANDOM **out)
{
    auto *obj = static_cast<R_KALG *>(ctx);
    return random_of(obj, state_of(obj), out);
}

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
    s->random_src = {chain_random, obj};
    s->digest_id = s->rec->default_digest;
    s->mgf_id = s->rec->default_digest;
    obj->impl_ctx = s;
    const int fetched = s->chooser.fetch(obj);
    if (fetched) {
        free_state(obj);
        return fetched;
    }
    return 0;
}

void free_state(R_KALG *obj)
{
    RsaState *s = state_of(obj);
    if (!s)
        return;
    r_ck_impl_chain_free(s->chain);
    r_ck_alg_key_rand_free(&s->rnd);
    r_mem_cleanse(s->label.data(), s->label.size());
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

// The caller's settings of the scheme, handed to the chain.
int apply_settings(RsaState *s)
{
    if (!s->chain)
        return 0;
    const R_ITEM label = {static_cast<unsigned int>(s->label.size()), s->label.data()};
    struct Setting {
        int id, sub_id;
        const void *value;
    };
    std::vector<Setting> settings = {{RI_RSA_ITEM_ATTACH, RI_RSA_SUB_RANDOM, &s->random_src}};
    // without the context's chooser the keys keep the generic word method
    if (s->chooser.source() != nullptr)
        settings.push_back({RI_RSA_ITEM_ATTACH, RI_RSA_SUB_CHOOSER, s->chooser.source()});
    switch (s->rec->scheme) {
    case Scheme::Oaep:
        settings.push_back({RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_HASH, &s->digest_id});
        settings.push_back({RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_MGF1, &s->mgf_id});
        settings.push_back({RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_LABEL, &label});
        break;
    case Scheme::Pss:
        settings.push_back({RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_HASH, &s->digest_id});
        settings.push_back({RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_MGF1, &s->mgf_id});
        settings.push_back({RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT_LEN, &s->salt_len});
        break;
    case Scheme::Pkcs1:
    case Scheme::X931: settings.push_back({RI_RSA_ITEM_DIGEST, RI_RSA_SUB_DIGEST_ID, &s->digest_id}); break;
    default: break;
    }
    for (const Setting &x : settings) {
        const int st = r_ck_method_call(s->chain, x.id, x.sub_id, x.value);
        if (st)
            return st;
    }
    return 0;
}

// The blinding switch of a private-key chain; switching drops the pair.
int set_blinding(RsaState *s)
{
    const int32_t on = s->blinding ? 1 : 0;
    return s->chain && s->rec->private_key ? r_ck_method_call(s->chain, RI_RSA_ITEM_BLIND, RI_RSA_SUB_BLIND_SWITCH, &on)
                                           : 0;
}

// The key's components reach the chain as items (33, id): the public ones,
// or all of a private key with its further primes (25, 26, 27, then 28, ...)
// until the key lacks one. One prime past the most the CRT holds is handed
// on as well, so that such a key works with d.
int hand_key(RsaState *s, void *key)
{
    using KeyGet = int (*)(void *, int, void *, int);
    auto get = reinterpret_cast<KeyGet>(r_obj_slot(key, 3));
    auto hand = [&](int id, bool *present) {
        R_ITEM v = {0, nullptr};
        *present = get(key, id, &v, 0) == 0 && v.data && v.len;
        return *present ? r_ck_method_call(s->chain, RI_RSA_ITEM_KEY, id, &v) : 0;
    };
    bool present = false;
    int st = 0;
    if (!s->rec->private_key) {
        for (int id : kPublicParts)
            if ((st = hand(id, &present)) != 0)
                return st;
        return 0;
    }
    for (int id : kPrivateParts)
        if ((st = hand(id, &present)) != 0)
            return st;
    for (int i = 0; i <= RI_RSA_MAX_EXTRA_PRIMES; ++i) {
        const int id = RI_RSA_PRIME_3 + kIdsPerExtraPrime * i;
        if ((st = hand(id, &present)) != 0 || !present)
            return st;
        for (int j = 1; j < kIdsPerExtraPrime; ++j)
            if ((st = hand(id + j, &present)) != 0)
                return st;
    }
    return 0;
}

// A fresh chain of the direction holding the key and the caller's settings;
// a key the chain cannot use is reported here.
int init_common(R_KALG *obj, const void *args)
{
    RsaState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    using KeyGet = int (*)(void *, int, void *, int);
    auto get = reinterpret_cast<KeyGet>(r_obj_slot(a->key, 3));
    int32_t type = 0;
    if (!get || get(a->key, kKeyInfoType, &type, 0) != 0 || type != kKeyTypeRsa)
        return R_ERROR_FAILED;
    s->direction = a->mode ? 1 : 0;
    s->key_ready = false;
    r_ck_impl_chain_free(s->chain);
    s->chain = nullptr;
    int st = r_ck_impl_chain_build(&s->chain, s->direction ? s->rec->encrypt_chain : s->rec->decrypt_chain, obj->mem);
    if (!st)
        st = hand_key(s, a->key);
    if (!st)
        st = apply_settings(s);
    if (!st)
        st = set_blinding(s);
    int32_t k = 0;
    if (!st)
        st = r_ck_info_chain_query(s->chain, RI_RSA_ITEM_ATTACH, RI_RSA_SUB_OUT_LEN, &k);
    if (st) {
        r_ck_impl_chain_free(s->chain);
        s->chain = nullptr;
        return st;
    }
    s->k = static_cast<unsigned int>(k);
    int32_t strength = 0;
    s->strength = (get(a->key, kKeyInfoStrength, &strength, 0) == 0 && strength > 0) ? strength : kDefaultStrength;
    if (s->strength > kMaxStrength)
        s->strength = kMaxStrength;
    s->key_ready = true;
    return 0;
}

// The request flag of a private-key result: without the fault check when
// the caller switched it off.
int check_flag(const RsaState *s)
{
    return s->fault_check ? 0 : RI_RSA_REQ_NO_CHECK;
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
        *out_len = s->k;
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
    const int st = cipher_prologue(s, 1, out, out_len, in, in_len, &done);
    if (st || done)
        return st;
    if (cap < s->k)
        return R_ERROR_BUFFER_TOO_SMALL;
    const bool priv = s->rec->private_key;
    return r_ck_info_chain_run(s->chain, priv ? RI_RSA_OP_PRIV_ENCRYPT : RI_RSA_OP_PUB_ENCRYPT, out, out_len, cap, in,
                               in_len, priv ? check_flag(s) : 0);
}

int asym_decrypt(R_KALG *obj, unsigned char *out, unsigned int *out_len, unsigned int cap, const unsigned char *in,
                 unsigned int in_len)
{
    RsaState *s = state_of(obj);
    bool done = false;
    const int st = cipher_prologue(s, 0, out, out_len, in, in_len, &done);
    if (st || done)
        return st;
    // a padded block is exactly the modulus length; a raw number may be shorter
    if (in_len > s->k || (s->rec->scheme != Scheme::Raw && in_len != s->k))
        return R_ERROR_BAD_LENGTH;
    return r_ck_info_chain_run(s->chain, RI_RSA_OP_DECRYPT, out, out_len, cap, in, in_len, 0);
}

// ---------------------------------------------------------------- kind 6

int sig_sign(R_KALG *obj, const unsigned char *in, unsigned int len, unsigned char *out, unsigned int *out_len)
{
    RsaState *s = state_of(obj);
    if (!s || !out_len || (!in && len))
        return R_ERROR_NULL_ARG;
    if (!s->key_ready || s->direction != 1 || !s->rec->private_key)
        return R_ERROR_NOT_SUPPORTED;
    if (!out) {
        *out_len = s->k;
        return 0;
    }
    const unsigned int cap = *out_len;
    if (cap < s->k)
        return R_ERROR_BUFFER_TOO_SMALL;
    return r_ck_info_chain_sign(s->chain, out, out_len, cap, in, len, check_flag(s));
}

// A malformed signature is a failed verification, not an error.
int sig_verify(R_KALG *obj, const unsigned char *in, unsigned int len, const unsigned char *sig, unsigned int sig_len,
               int *result)
{
    RsaState *s = state_of(obj);
    if (!s || !result || (!in && len) || !sig)
        return R_ERROR_NULL_ARG;
    *result = R_ERROR_FAILED;
    if (!s->key_ready || s->direction != 0)
        return R_ERROR_NOT_SUPPORTED;
    static const unsigned char kNothing = 0;
    int verified = 0;
    const int st = r_ck_info_chain_verify(s->chain, &verified, sig, sig_len, len ? in : &kNothing, len, 0);
    if (st)
        return st;
    if (verified == 1)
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
        *v = static_cast<int32_t>(s->k);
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
    case RI_RSA_INFO_BLINDING_VALUES:
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        if (!s->key_ready)
            return R_ERROR_NOT_FOUND;
        return r_ck_info_chain_query(s->chain, RI_RSA_ITEM_BLIND, RI_RSA_SUB_BLIND_VALUES, out);
    case RI_RSA_INFO_METHOD_NAME: {
        auto *name = static_cast<R_CR_RSA_METHOD_NAME *>(out);
        if (s->chain)
            return r_ck_info_chain_query(s->chain, RI_RSA_ITEM_DESC, RI_RSA_SUB_METHOD_NAME, out);
        // before a key: the public context exists, without a method yet
        name->name = name->index == 0 ? "undef" : "NA";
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
        return set_blinding(s);
    case RI_RSA_INFO_FAULT_CHECK:
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        s->fault_check = v != 0;
        return 0;
    case RI_RSA_INFO_BLINDING_VALUES:
        if (!s->rec->private_key)
            return R_ERROR_NOT_SUPPORTED;
        if (!s->key_ready)
            return R_ERROR_INVALID_STATE;
        return r_ck_method_call(s->chain, RI_RSA_ITEM_BLIND, RI_RSA_SUB_BLIND_VALUES, value);
    case RI_RSA_INFO_DIGEST_ID:
        if (!pkcs_sig)
            return R_ERROR_NOT_SUPPORTED;
        if (!known_digest(v))
            return R_ERROR_BAD_VALUE;
        s->digest_id = v;
        return apply_settings(s);
    case RI_RSA_INFO_OAEP_DIGEST:
    case RI_RSA_INFO_MGF1_DIGEST:
        if (s->rec->scheme != Scheme::Oaep && s->rec->scheme != Scheme::Pss)
            return R_ERROR_NOT_SUPPORTED;
        if (!known_digest(v))
            return R_ERROR_BAD_VALUE;
        (id == RI_RSA_INFO_OAEP_DIGEST ? s->digest_id : s->mgf_id) = v;
        return apply_settings(s);
    case RI_RSA_INFO_SALT_LEN:
        if (s->rec->scheme != Scheme::Pss)
            return R_ERROR_NOT_SUPPORTED;
        if (v < -1)
            return R_ERROR_BAD_VALUE;
        s->salt_len = v;
        return apply_settings(s);
    case RI_RSA_INFO_OAEP_LABEL: {
        if (s->rec->scheme != Scheme::Oaep)
            return R_ERROR_NOT_SUPPORTED;
        const auto *item = static_cast<const R_ITEM *>(value);
        if (!item->data && item->len)
            return R_ERROR_NULL_ARG;
        r_mem_cleanse(s->label.data(), s->label.size());
        s->label.assign(item->data, item->data + item->len);
        return apply_settings(s);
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

// The chains, head first (PUB the raw public module, PRIV the raw private
// one).
constexpr R_CK_METHOD_GETTER kPad2Pub[] = {ri_rsa_pad2_method, ri_rsa_pub_method, nullptr};
constexpr R_CK_METHOD_GETTER kUnpad1Pub[] = {ri_rsa_unpad1_method, ri_rsa_pub_method, nullptr};
constexpr R_CK_METHOD_GETTER kPad1Priv[] = {ri_rsa_pad1_method, ri_rsa_blind_method, ri_rsa_check_method,
                                            ri_rsa_priv_method, nullptr};
// PKCS #1 v1.5 decryption keeps the fault check as every other private
// operation does: a faulty CRT half must not reach the unpadding.
constexpr R_CK_METHOD_GETTER kUnpad2Priv[] = {ri_rsa_unpad2_method, ri_rsa_blind_method, ri_rsa_check_method,
                                              ri_rsa_priv_method, nullptr};
constexpr R_CK_METHOD_GETTER kOaepEPub[] = {ri_rsa_oaep_encode_method, ri_rsa_pub_method, nullptr};
constexpr R_CK_METHOD_GETTER kOaepDPub[] = {ri_rsa_oaep_decode_method, ri_rsa_pub_method, nullptr};
constexpr R_CK_METHOD_GETTER kOaepEPriv[] = {ri_rsa_oaep_encode_method, ri_rsa_blind_method, ri_rsa_check_method,
                                             ri_rsa_priv_method, nullptr};
constexpr R_CK_METHOD_GETTER kOaepDPriv[] = {ri_rsa_oaep_decode_method, ri_rsa_blind_method, ri_rsa_check_method,
                                             ri_rsa_priv_method, nullptr};
constexpr R_CK_METHOD_GETTER kRawOutPub[] = {ri_rsa_raw_output_method, ri_rsa_pub_method, nullptr};
constexpr R_CK_METHOD_GETTER kRawOutPriv[] = {ri_rsa_raw_output_method, ri_rsa_blind_method, ri_rsa_check_method,
                                              ri_rsa_priv_method, nullptr};
constexpr R_CK_METHOD_GETTER kDinfoSign[] = {ri_rsa_dinfo_sign_method, ri_rsa_pad1_method, ri_rsa_blind_method,
                                             ri_rsa_check_method,      ri_rsa_priv_method, nullptr};
constexpr R_CK_METHOD_GETTER kDinfoVerify[] = {ri_rsa_dinfo_verify_method, ri_rsa_unpad1_method, ri_rsa_pub_method,
                                               nullptr};
constexpr R_CK_METHOD_GETTER kRawCmpUnpad1[] = {ri_rsa_raw_cmp_method, ri_rsa_unpad1_method, ri_rsa_pub_method,
                                                nullptr};
constexpr R_CK_METHOD_GETTER kRawCmpOut[] = {ri_rsa_raw_cmp_method, ri_rsa_raw_output_method, ri_rsa_pub_method,
                                             nullptr};
constexpr R_CK_METHOD_GETTER kX931Sign[] = {ri_rsa_x931_sign_method, ri_rsa_blind_method, ri_rsa_check_method,
                                            ri_rsa_priv_method, nullptr};
constexpr R_CK_METHOD_GETTER kX931Verify[] = {ri_rsa_x931_verify_method, ri_rsa_pub_method, nullptr};
constexpr R_CK_METHOD_GETTER kPssSign[] = {ri_rsa_pss_sign_method, ri_rsa_blind_method, ri_rsa_check_method,
                                           ri_rsa_priv_method, nullptr};
constexpr R_CK_METHOD_GETTER kPssVerify[] = {ri_rsa_pss_verify_method, ri_rsa_pub_method, nullptr};

// Cipher records: public-key encryption and decryption, private-key
// encryption and decryption. Signature records: a private key signs (and
// may verify), a public key only verifies.
constexpr RsaRecord kPkcs1Pub = {Scheme::Pkcs1, 0, false, kPad2Pub, kUnpad1Pub};
constexpr RsaRecord kPkcs1Priv = {Scheme::Pkcs1, 0, true, kPad1Priv, kUnpad2Priv};
constexpr RsaRecord kRawPub = {Scheme::Raw, 0, false, kRawOutPub, kRawOutPub};
constexpr RsaRecord kRawPriv = {Scheme::Raw, 0, true, kRawOutPriv, kRawOutPriv};
constexpr RsaRecord kPkcs1SignPriv = {Scheme::Pkcs1, 0, true, kDinfoSign, kDinfoVerify};
constexpr RsaRecord kPkcs1SignPub = {Scheme::Pkcs1, 0, false, kDinfoVerify, kDinfoVerify};
constexpr RsaRecord kPkcs1RawSignPriv = {Scheme::Pkcs1Raw, 0, true, kPad1Priv, kRawCmpUnpad1};
constexpr RsaRecord kPkcs1RawSignPub = {Scheme::Pkcs1Raw, 0, false, kRawCmpUnpad1, kRawCmpUnpad1};
constexpr RsaRecord kRawSignPriv = {Scheme::Raw, 0, true, kRawOutPriv, kRawCmpOut};
constexpr RsaRecord kRawSignPub = {Scheme::Raw, 0, false, kRawCmpOut, kRawCmpOut};
constexpr RsaRecord kPssPriv = {Scheme::Pss, 0, true, kPssSign, kPssVerify};
constexpr RsaRecord kPssPub = {Scheme::Pss, 0, false, kPssVerify, kPssVerify};
constexpr RsaRecord kX931Priv = {Scheme::X931, 0, true, kX931Sign, kX931Verify};
constexpr RsaRecord kX931Pub = {Scheme::X931, 0, false, kX931Verify, kX931Verify};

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
        items.push_back(item(6, kS, &kPkcs1SignPriv));
        items.push_back(item(6, kV, &kPkcs1SignPub));
        items.push_back(item(6, kSD, &kPkcs1Priv));
        items.push_back(item(6, kSE, &kPkcs1Priv));
        items.push_back(item(6, kPE, &kPkcs1Pub));
        items.push_back(item(6, kPD, &kPkcs1Pub));
        items.push_back(item(19, kSD, &kRawPriv));
        items.push_back(item(19, kSE, &kRawPriv));
        items.push_back(item(19, kPE, &kRawPub));
        items.push_back(item(19, kPD, &kRawPub));
        items.push_back(item(19, kS, &kRawSignPriv));
        items.push_back(item(19, kV, &kRawSignPub));
        for (size_t i = 0; i < kOaep; ++i) {
            oaep_pub[i] = {Scheme::Oaep, kOaepAlgs[i].digest, false, kOaepEPub, kOaepDPub};
            oaep_priv[i] = {Scheme::Oaep, kOaepAlgs[i].digest, true, kOaepEPriv, kOaepDPriv};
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
        items.push_back(item(10002, kS, &kPkcs1RawSignPriv));
        items.push_back(item(10002, kV, &kPkcs1RawSignPub));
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
