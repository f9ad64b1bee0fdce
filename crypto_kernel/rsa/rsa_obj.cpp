// The RSA algorithm objects: kind 1 (public and private encryption and
// decryption) and kind 6 (signing and verifying bytes the caller has already
// digested or encoded), their resource items of the software provider, and
// the random generator a padding or blinding step draws from. Each object
// runs its work through the module chain its item names for the direction,
// made with the key's components and the caller's settings: a cipher object
// builds it on its first use, a signature object at init. Information is
// read and set through the row tables of the item's record.
#include "crypto_kernel/rsa/r_ck_rsa.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "crypto_kernel/kind/r_ck_strength.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "r_cr.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

enum class Scheme { Pkcs1, Pkcs1Raw, Raw, Oaep, Pss, X931 };

// A table of information rows of a record.
struct RowTable {
    const R_CK_INFO_ROW *rows;
    unsigned int count;
};
constexpr unsigned int kMaxRowTables = 5;

// The chain of each direction, head first: the encryption or signing chain
// and the decryption or verification chain; the information rows the
// objects of the record answer.
struct RsaRecord {
    Scheme scheme;
    int32_t default_digest;  // OAEP: the OAEP and MGF1 digest; 0 none
    bool private_key;        // the item serves private-key operations
    const R_CK_METHOD_GETTER *encrypt_chain;
    const R_CK_METHOD_GETTER *decrypt_chain;
    const RowTable *rows;  // kMaxRowTables at most, ended by an empty table
};

constexpr int kDigestSha1 = 64;
constexpr int kKeyInfoType = 2006;
constexpr int32_t kKeyTypeRsa = 6;
constexpr int kKeyInfoSize = 2007;
constexpr int kDefaultStrength = 128;
constexpr int kMaxStrength = 256;
constexpr int kIdsPerExtraPrime = 3;

// The components a private key hands its chain before the further primes.
constexpr int kPrivateParts[] = {RI_RSA_MOD,   RI_RSA_PUB_EXP, RI_RSA_PRIV_EXP, RI_RSA_PRIME_Q,
                                 RI_RSA_EXP_Q, RI_RSA_PRIME_P, RI_RSA_EXP_P,    RI_RSA_COEFF};
constexpr int kPublicParts[] = {RI_RSA_MOD, RI_RSA_PUB_EXP};

// A key component copied at init, handed to the chain when it is built.
struct KeyPart {
    int id;
    std::vector<unsigned char> bytes;
};

struct RsaState {
    R_CK_RANDOM_PAIR rnd{};         // the generator made for this object
    R_CR *caller_random = nullptr;  // information 30011, the caller's
    R_CK_RANDOM *rng = nullptr;
    RiRsaRandomSource random_src{};  // how the chain reaches rng
    const RsaRecord *rec = nullptr;
    bool cipher = false;  // kind 1: the chain is built on first use
    R_CK_PROVIDER *chain = nullptr;
    R_CK_ROW_NODE *info_rows = nullptr;
    std::vector<KeyPart> key;  // the key's components since the last init
    bool key_set = false;      // an init took a key
    unsigned int k = 0;        // modulus length in bytes, once the chain is built
    int direction = 0;         // 1 encrypt or sign, 0 decrypt or verify
    bool blinding = true;
    bool fault_check = true;
    int digest_id = 0;
    int mgf_id = 0;
    int salt_len = -1;
    std::vector<unsigned char> label;
    int strength = kDefaultStrength;
    RCkChooser chooser;  // the library context's, when it offers one

    void drop_key()
    {
        for (KeyPart &p : key)
            r_mem_cleanse(p.bytes.data(), p.bytes.size());
        key.clear();
        key_set = false;
    }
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

void drop_chain(RsaState *s)
{
    r_ck_impl_chain_free(s->chain);
    s->chain = nullptr;
    s->k = 0;
}

// The record's information rows, pushed onto the object's row list.
int push_info_rows(R_KALG *obj, RsaState *s)
{
    for (const RowTable *t = s->rec->rows; t && t->rows; ++t) {
        const int st = r_ck_push_info_rows(obj->mem, &s->info_rows, t->rows, t->count);
        if (st)
            return st;
    }
    return 0;
}

int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item)
        return R_ERROR_NULL_ARG;
    void *mem = nullptr;
    const int st = r_mem_alloc(&mem, sizeof(RsaState), obj->mem, R_MEM_FLAG_ZERO);
    if (st)
        return r_mem_error_to_status(st);
    auto *s = new (mem) RsaState();
    s->rec = record_of(item);
    s->cipher = (item->identifier & (R_CR_DIR_SIGN | R_CR_DIR_VERIFY)) == 0;
    s->random_src = {chain_random, obj};
    s->digest_id = s->rec->default_digest;
    s->mgf_id = s->rec->default_digest;
    obj->impl_ctx = s;
    int built = push_info_rows(obj, s);
    if (!built)
        built = s->chooser.fetch(obj);
    if (built) {
        free_state(obj);
        return built;
    }
    return 0;
}

void free_state(R_KALG *obj)
{
    RsaState *s = state_of(obj);
    if (!s)
        return;
    drop_chain(s);
    r_ck_node_list_free(obj->mem, &s->info_rows);
    r_ck_alg_key_rand_free(&s->rnd);
    r_mem_cleanse(s->label.data(), s->label.size());
    s->drop_key();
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
    // the salt length as a byte string without data; none: the digest length
    const R_ITEM salt = {static_cast<unsigned int>(s->salt_len < 0 ? 0 : s->salt_len), nullptr};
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
        settings.push_back({RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT, s->salt_len < 0 ? nullptr : &salt});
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

using KeyGet = int (*)(void *, int, void *, int);

// Copies component id of the key into the state; *present tells whether
// the key has it (non-empty).
void copy_part(RsaState *s, KeyGet get, void *key, int id, bool *present)
{
    R_ITEM v = {0, nullptr};
    *present = get(key, id, &v, 0) == 0 && v.data && v.len;
    if (*present)
        s->key.push_back({id, std::vector<unsigned char>(v.data, v.data + v.len)});
}

// The key's strength (the crypto context's rating of its size in bits, 128
// when the key tells no size) and the items of its third and further primes
// (25, 26, 27, then 28, ...) until the key lacks a prime. One prime past the
// most the CRT holds is kept as well, so that such a key works with d.
void ri_rsa_key_extra_primes(R_KALG *obj, RsaState *s, KeyGet get, void *key)
{
    int32_t bits = 0;
    int strength = 0;
    const bool sized = get(key, kKeyInfoSize, &bits, 0) == 0 && bits > 0;
    if (!sized || r_ck_ctx_strength(obj->cctx, R_CR_CTX_CTRL_STRENGTH_MODULUS, bits, 0, &strength) != 0 ||
        strength <= 0)
        strength = kDefaultStrength;
    s->strength = strength > kMaxStrength ? kMaxStrength : strength;
    bool present = false;
    for (int i = 0; i <= RI_RSA_MAX_EXTRA_PRIMES; ++i) {
        const int id = RI_RSA_PRIME_3 + kIdsPerExtraPrime * i;
        copy_part(s, get, key, id, &present);
        if (!present)
            return;
        for (int j = 1; j < kIdsPerExtraPrime; ++j)
            copy_part(s, get, key, id + j, &present);
    }
}

// The chain of the object's direction with the key copied at init and the
// caller's settings; built once until the next init. A key the chain cannot
// use is reported here.
int prepare(RsaState *s, R_MEM *mem)
{
    if (s->chain)
        return 0;
    if (!s->key_set)
        return R_ERROR_NOT_FOUND;
    // the chain layer reports in kernel statuses (an allocation failure above all)
    int st = r_mem_error_to_status(
        r_ck_impl_chain_build(&s->chain, s->direction ? s->rec->encrypt_chain : s->rec->decrypt_chain, mem));
    for (KeyPart &p : s->key) {
        if (st)
            break;
        R_ITEM v = {static_cast<unsigned int>(p.bytes.size()), p.bytes.data()};
        st = r_ck_method_call(s->chain, RI_RSA_ITEM_KEY, p.id, &v);
    }
    if (!st)
        st = apply_settings(s);
    if (!st)
        st = set_blinding(s);
    int32_t k = 0;
    if (!st)
        st = r_ck_info_chain_query(s->chain, RI_RSA_ITEM_ATTACH, RI_RSA_SUB_OUT_LEN, &k);
    if (st) {
        drop_chain(s);
        return st;
    }
    s->k = static_cast<unsigned int>(k);
    return 0;
}

// Takes the key's components for the direction; a cipher object builds its
// chain on first use, a signature object at once.
int init_common(R_KALG *obj, const void *args)
{
    RsaState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    auto get = reinterpret_cast<KeyGet>(r_obj_slot(a->key, R_OBJ_KEY_SLOT_GET_INFO));
    int32_t type = 0;
    if (!get || get(a->key, kKeyInfoType, &type, 0) != 0 || type != kKeyTypeRsa)
        return R_ERROR_FAILED;
    drop_chain(s);
    s->drop_key();
    s->direction = a->mode ? 1 : 0;
    bool present = false;
    if (s->rec->private_key) {
        for (int id : kPrivateParts)
            copy_part(s, get, a->key, id, &present);
    } else {
        for (int id : kPublicParts)
            copy_part(s, get, a->key, id, &present);
    }
    ri_rsa_key_extra_primes(obj, s, get, a->key);
    s->key_set = true;
    return s->cipher ? 0 : prepare(s, obj->mem);
}

// The request flag of a private-key result: without the fault check when
// the caller switched it off.
int check_flag(const RsaState *s)
{
    return s->fault_check ? 0 : RI_RSA_REQ_NO_CHECK;
}

// ---------------------------------------------------------------- kind 1

// The checks both cipher directions share, after the chain is built; true
// in *done when the call only asked for the output length (answered).
int cipher_prologue(R_KALG *obj, RsaState *s, int direction, const unsigned char *out, unsigned int *out_len,
                    const unsigned char *in, unsigned int in_len, bool *done)
{
    *done = false;
    if (!s || !out_len || (!in && in_len))
        return R_ERROR_NULL_ARG;
    const int st = prepare(s, obj->mem);
    if (st)
        return st;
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
    const int st = cipher_prologue(obj, s, 1, out, out_len, in, in_len, &done);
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
    const int st = cipher_prologue(obj, s, 0, out, out_len, in, in_len, &done);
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
    if (!s->chain || s->direction != 1 || !s->rec->private_key)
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
    if (!s->chain || s->direction != 0)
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

// ---------------------------------------------------------------- information rows

// Row entries. The object's state holds what the caller set; the chain,
// built on first need, answers what only it knows.

// 30002 and 50002: the modulus length in bytes.
int row_get_out_len(R_KALG *obj, R_CK_PROVIDER *, int, int, int, void *out)
{
    RsaState *s = state_of(obj);
    if (!s->key_set)
        return R_ERROR_BAD_VALUE;
    const int st = prepare(s, obj->mem);
    if (st)
        return st;
    *static_cast<int32_t *>(out) = static_cast<int32_t>(s->k);
    return 0;
}

// 30027: the method name of a modular-multiplication context; before a key
// the public context exists, without a method yet.
int row_get_method_name(R_KALG *obj, R_CK_PROVIDER *, int item_id, int sub_id, int, void *out)
{
    RsaState *s = state_of(obj);
    if (s->key_set) {
        const int st = prepare(s, obj->mem);
        if (st)
            return st;
        return r_ck_info_chain_query(s->chain, item_id, sub_id, out);
    }
    auto *name = static_cast<R_CR_RSA_METHOD_NAME *>(out);
    name->name = name->index == 0 ? "undef" : "NA";
    return 0;
}

// 30011: the caller's random object; the generator is taken from it when
// next needed.
int row_set_random(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int, int, const void *value)
{
    RsaState *s = state_of(obj);
    s->caller_random = const_cast<R_CR *>(static_cast<const R_CR *>(value));
    s->rng = nullptr;
    return 0;
}

int32_t int_value(const void *value)
{
    return *static_cast<const int32_t *>(value);
}

// 40103: the blinding switch (on by default).
int row_get_blinding(R_KALG *obj, R_CK_PROVIDER *, int, int, int, void *out)
{
    *static_cast<int32_t *>(out) = state_of(obj)->blinding ? 1 : 0;
    return 0;
}
int row_set_blinding(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int, int, const void *value)
{
    RsaState *s = state_of(obj);
    s->blinding = int_value(value) != 0;
    return set_blinding(s);
}

// 50004: the check of a private result with the public key (on by default).
int row_get_fault_check(R_KALG *obj, R_CK_PROVIDER *, int, int, int, void *out)
{
    *static_cast<int32_t *>(out) = state_of(obj)->fault_check ? 1 : 0;
    return 0;
}
int row_set_fault_check(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int, int, const void *value)
{
    state_of(obj)->fault_check = int_value(value) != 0;
    return 0;
}

// 40108: the blinding pair of the chain.
int row_get_blinding_values(R_KALG *obj, R_CK_PROVIDER *, int item_id, int sub_id, int, void *out)
{
    RsaState *s = state_of(obj);
    if (!s->key_set)
        return R_ERROR_NOT_FOUND;
    const int st = prepare(s, obj->mem);
    return st ? st : r_ck_info_chain_query(s->chain, item_id, sub_id, out);
}
int row_set_blinding_values(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int item_id, int sub_id, const void *value)
{
    RsaState *s = state_of(obj);
    if (!s->key_set)
        return R_ERROR_INVALID_STATE;
    const int st = prepare(s, obj->mem);
    return st ? st : r_ck_method_call(s->chain, item_id, sub_id, value);
}

// 50005: the digest of a PKCS #1 v1.5, PSS or X9.31 signature by id; 40106
// and 40107: the OAEP or PSS message digest and the MGF1 digest.
static_assert(RI_RSA_SUB_OAEP_MGF1 == RI_RSA_SUB_PSS_MGF1, "one sub-id names the MGF1 digest of both encodings");
int row_set_digest_id(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int, int sub_id, const void *value)
{
    RsaState *s = state_of(obj);
    const int32_t v = int_value(value);
    if (ri_rsa_digest_len(v) == 0)
        return R_ERROR_BAD_VALUE;
    (sub_id == RI_RSA_SUB_OAEP_MGF1 ? s->mgf_id : s->digest_id) = v;
    return apply_settings(s);
}

// 40104: the PSS salt length (-1: the digest length when signing, taken
// from the signature when verifying).
int row_get_salt_len(R_KALG *obj, R_CK_PROVIDER *, int, int, int, void *out)
{
    *static_cast<int32_t *>(out) = state_of(obj)->salt_len;
    return 0;
}
int row_set_salt_len(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int, int, const void *value)
{
    RsaState *s = state_of(obj);
    const int32_t v = int_value(value);
    if (v < -1)
        return R_ERROR_BAD_VALUE;
    s->salt_len = v;
    return apply_settings(s);
}

// 40105: the OAEP label.
int row_set_label(R_KALG *obj, R_CK_PROVIDER *, uint32_t, int, int, const void *value)
{
    RsaState *s = state_of(obj);
    const auto *item = static_cast<const R_ITEM *>(value);
    if (!item->data && item->len)
        return R_ERROR_NULL_ARG;
    r_mem_cleanse(s->label.data(), s->label.size());
    s->label.assign(item->data, item->data + item->len);
    return apply_settings(s);
}

#define RI_RSA_ROW(INFO, GET, SET, ID, SUB)                                                    \
    {                                                                                          \
        INFO, reinterpret_cast<R_OBJ_SLOT>(GET), reinterpret_cast<R_OBJ_SLOT>(SET), 0, SUB, ID \
    }
constexpr R_CK_INFO_GET kNoGet = nullptr;
constexpr R_CK_INFO_SET kNoSet = nullptr;

// Every RSA object: the output length, the method names, the random object.
const R_CK_INFO_ROW kCommonRows[] = {
    RI_RSA_ROW(RI_RSA_INFO_OUT_LEN, row_get_out_len, kNoSet, RI_RSA_ITEM_ATTACH, RI_RSA_SUB_OUT_LEN),
    RI_RSA_ROW(RI_RSA_INFO_SIG_LEN, row_get_out_len, kNoSet, RI_RSA_ITEM_ATTACH, RI_RSA_SUB_OUT_LEN),
    RI_RSA_ROW(RI_RSA_INFO_METHOD_NAME, row_get_method_name, kNoSet, RI_RSA_ITEM_DESC, RI_RSA_SUB_METHOD_NAME),
    RI_RSA_ROW(RI_RSA_INFO_RANDOM, kNoGet, row_set_random, RI_RSA_ITEM_ATTACH, RI_RSA_SUB_RANDOM),
};
// Private-key objects: blinding and the fault check.
const R_CK_INFO_ROW kPrivateRows[] = {
    RI_RSA_ROW(RI_RSA_INFO_BLINDING, row_get_blinding, row_set_blinding, RI_RSA_ITEM_BLIND, RI_RSA_SUB_BLIND_SWITCH),
    RI_RSA_ROW(RI_RSA_INFO_FAULT_CHECK, row_get_fault_check, row_set_fault_check, 0, 0),
    RI_RSA_ROW(RI_RSA_INFO_BLINDING_VALUES, row_get_blinding_values, row_set_blinding_values, RI_RSA_ITEM_BLIND,
               RI_RSA_SUB_BLIND_VALUES),
};
// Objects whose encoding names a digest by id.
const R_CK_INFO_ROW kDigestIdRows[] = {
    RI_RSA_ROW(RI_RSA_INFO_DIGEST_ID, kNoGet, row_set_digest_id, RI_RSA_ITEM_DIGEST, RI_RSA_SUB_DIGEST_ID),
};
const R_CK_INFO_ROW kOaepRows[] = {
    RI_RSA_ROW(RI_RSA_INFO_OAEP_DIGEST, kNoGet, row_set_digest_id, RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_HASH),
    RI_RSA_ROW(RI_RSA_INFO_MGF1_DIGEST, kNoGet, row_set_digest_id, RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_MGF1),
    RI_RSA_ROW(RI_RSA_INFO_OAEP_LABEL, kNoGet, row_set_label, RI_RSA_ITEM_OAEP, RI_RSA_SUB_OAEP_LABEL),
};
const R_CK_INFO_ROW kPssRows[] = {
    RI_RSA_ROW(RI_RSA_INFO_OAEP_DIGEST, kNoGet, row_set_digest_id, RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_HASH),
    RI_RSA_ROW(RI_RSA_INFO_MGF1_DIGEST, kNoGet, row_set_digest_id, RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_MGF1),
    RI_RSA_ROW(RI_RSA_INFO_SALT_LEN, row_get_salt_len, row_set_salt_len, RI_RSA_ITEM_PSS, RI_RSA_SUB_PSS_SALT),
};
#undef RI_RSA_ROW

template <size_t N>
constexpr RowTable table_of(const R_CK_INFO_ROW (&rows)[N])
{
    return {rows, static_cast<unsigned int>(N)};
}
constexpr RowTable kNoRows = {nullptr, 0};
const RowTable kCommonTable = table_of(kCommonRows), kPrivateTable = table_of(kPrivateRows),
               kDigestIdTable = table_of(kDigestIdRows), kOaepTable = table_of(kOaepRows),
               kPssTable = table_of(kPssRows);

// The row tables of each kind of record (an empty table ends each list).
const RowTable kPubRows[kMaxRowTables] = {kCommonTable, kNoRows};
const RowTable kPrivRows[kMaxRowTables] = {kCommonTable, kPrivateTable, kNoRows};
const RowTable kPubDigestRows[kMaxRowTables] = {kCommonTable, kDigestIdTable, kNoRows};
const RowTable kPrivDigestRows[kMaxRowTables] = {kCommonTable, kPrivateTable, kDigestIdTable, kNoRows};
const RowTable kOaepPubRows[kMaxRowTables] = {kCommonTable, kOaepTable, kNoRows};
const RowTable kOaepPrivRows[kMaxRowTables] = {kCommonTable, kPrivateTable, kOaepTable, kNoRows};
const RowTable kPssPubRows[kMaxRowTables] = {kCommonTable, kDigestIdTable, kPssTable, kNoRows};
const RowTable kPssPrivRows[kMaxRowTables] = {kCommonTable, kPrivateTable, kDigestIdTable, kPssTable, kNoRows};

int get_info(R_KALG *obj, int id, void *out)
{
    RsaState *s = state_of(obj);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    return r_ck_info_table_get(obj, s->chain, s->info_rows, id, out);
}

int set_info(R_KALG *obj, int id, const void *value)
{
    RsaState *s = state_of(obj);
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    return r_ck_info_table_set(obj, s->chain, s->info_rows, id, value);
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
    auto get = reinterpret_cast<KeyGet>(r_obj_slot(key, R_OBJ_KEY_SLOT_GET_INFO));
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
const RsaRecord kPkcs1Pub = {Scheme::Pkcs1, 0, false, kPad2Pub, kUnpad1Pub, kPubDigestRows};
const RsaRecord kPkcs1Priv = {Scheme::Pkcs1, 0, true, kPad1Priv, kUnpad2Priv, kPrivDigestRows};
const RsaRecord kRawPub = {Scheme::Raw, 0, false, kRawOutPub, kRawOutPub, kPubRows};
const RsaRecord kRawPriv = {Scheme::Raw, 0, true, kRawOutPriv, kRawOutPriv, kPrivRows};
const RsaRecord kPkcs1SignPriv = {Scheme::Pkcs1, 0, true, kDinfoSign, kDinfoVerify, kPrivDigestRows};
const RsaRecord kPkcs1SignPub = {Scheme::Pkcs1, 0, false, kDinfoVerify, kDinfoVerify, kPubDigestRows};
const RsaRecord kPkcs1RawSignPriv = {Scheme::Pkcs1Raw, 0, true, kPad1Priv, kRawCmpUnpad1, kPrivRows};
const RsaRecord kPkcs1RawSignPub = {Scheme::Pkcs1Raw, 0, false, kRawCmpUnpad1, kRawCmpUnpad1, kPubRows};
const RsaRecord kRawSignPriv = {Scheme::Raw, 0, true, kRawOutPriv, kRawCmpOut, kPrivRows};
const RsaRecord kRawSignPub = {Scheme::Raw, 0, false, kRawCmpOut, kRawCmpOut, kPubRows};
const RsaRecord kPssPriv = {Scheme::Pss, 0, true, kPssSign, kPssVerify, kPssPrivRows};
const RsaRecord kPssPub = {Scheme::Pss, 0, false, kPssVerify, kPssVerify, kPssPubRows};
const RsaRecord kX931Priv = {Scheme::X931, 0, true, kX931Sign, kX931Verify, kPrivDigestRows};
const RsaRecord kX931Pub = {Scheme::X931, 0, false, kX931Verify, kX931Verify, kPubDigestRows};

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
            oaep_pub[i] = {Scheme::Oaep, kOaepAlgs[i].digest, false, kOaepEPub, kOaepDPub, kOaepPubRows};
            oaep_priv[i] = {Scheme::Oaep, kOaepAlgs[i].digest, true, kOaepEPriv, kOaepDPriv, kOaepPrivRows};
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
