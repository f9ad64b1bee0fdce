// The encoding modules at the head of the RSA chains: PKCS #1 v1.5 block
// types 1 and 2 and their checks, EME-OAEP, EMSA-PSS, ANSI X9.31, the
// DigestInfo of PKCS #1 v1.5 signatures, raw output and the comparison of a
// raw signature. Each turns its input into the block the modules below
// exponentiate, or checks the block that comes back. A malformed signature
// gives a result of 0 and no error.
#include "crypto_kernel/rsa/r_ck_rsa.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"

#include <cstring>
#include <vector>

namespace {

constexpr unsigned int kMaxDigestInfo = 128;

// What every encoding module learns from the settings that pass it.
struct EncState {
    R_MEM *mem = nullptr;
    unsigned int k = 0;     // modulus bytes without leading zeros
    unsigned int bits = 0;  // modulus bits
    std::vector<unsigned char> n, e;
    const RiRsaRandomSource *rnd = nullptr;
    int32_t digest = 0;
    int32_t mgf = 0;
    int32_t salt_len = -1;
    std::vector<unsigned char> label;
    // OAEP: a fixed seed (34, 21); PSS: a fixed salt (35, 16). Empty: the
    // seed or salt is drawn from the random generator.
    std::vector<unsigned char> fixed;

    int start(R_MEM *m)
    {
        mem = m;
        return 0;
    }
    ~EncState()
    {
        r_mem_cleanse(label.data(), label.size());
        r_mem_cleanse(fixed.data(), fixed.size());
    }
    int random(R_CK_RANDOM **out) const
    {
        *out = nullptr;
        return rnd ? rnd->get(rnd->ctx, out) : R_ERROR_INTERNAL_ERROR;
    }
};

EncState *enc_of(R_CK_PROVIDER *prov)
{
    return r_ck_provider_state<EncState>(prov);
}

// Big-endian bytes without leading zeros.
void keep_minimal(std::vector<unsigned char> *to, const R_ITEM *v)
{
    unsigned int z = 0;
    while (z < v->len && v->data[z] == 0)
        ++z;
    to->assign(v->data + z, v->data + v->len);
}

int32_t int_of(const void *value)
{
    int32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    return v;
}

// Replaces the fixed seed or salt with the bytes of item (none: cleared).
int keep_fixed(EncState *s, const R_ITEM *item)
{
    if (item && !item->data && item->len)
        return R_ERROR_NULL_ARG;
    r_mem_cleanse(s->fixed.data(), s->fixed.size());
    s->fixed.clear();
    if (item && item->len)
        s->fixed.assign(item->data, item->data + item->len);
    return 0;
}

// The PSS salt as a byte string: with data a fixed salt of its length,
// without data only the salt length, absent no salt length at all.
int set_pss_salt(EncState *s, const R_ITEM *item)
{
    const bool salt = item && item->data;
    int st = keep_fixed(s, salt ? item : nullptr);
    if (!st)
        s->salt_len = item ? static_cast<int32_t>(item->len) : -1;
    return st;
}

bool is_fixed_item(int id, int sub_id)
{
    return (id == RI_RSA_ITEM_OAEP && sub_id == RI_RSA_SUB_OAEP_SEED) ||
           (id == RI_RSA_ITEM_PSS && sub_id == RI_RSA_SUB_PSS_SALT);
}

int enc_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    EncState *s = enc_of(prov);
    if (!s || (!value && !is_fixed_item(id, sub_id)))
        return R_ERROR_NULL_ARG;
    const auto *item = static_cast<const R_ITEM *>(value);
    switch (id) {
    case RI_RSA_ITEM_KEY:
        if (sub_id == RI_RSA_MOD) {
            keep_minimal(&s->n, item);
            s->k = static_cast<unsigned int>(s->n.size());
            unsigned int top_bits = 0;
            for (unsigned int t = s->k ? s->n[0] : 0; t; t >>= 1)
                ++top_bits;
            s->bits = s->k ? 8 * (s->k - 1) + top_bits : 0;
        } else if (sub_id == RI_RSA_PUB_EXP) {
            keep_minimal(&s->e, item);
        }
        break;
    case RI_RSA_ITEM_ATTACH:
        if (sub_id == RI_RSA_SUB_RANDOM)
            s->rnd = static_cast<const RiRsaRandomSource *>(value);
        break;
    case RI_RSA_ITEM_DIGEST:
        if (sub_id == RI_RSA_SUB_DIGEST_ID)
            s->digest = int_of(value);
        break;
    case RI_RSA_ITEM_OAEP:
        if (sub_id == RI_RSA_SUB_OAEP_HASH || sub_id == RI_RSA_SUB_OAEP_BOTH)
            s->digest = int_of(value);
        if (sub_id == RI_RSA_SUB_OAEP_MGF1 || sub_id == RI_RSA_SUB_OAEP_BOTH)
            s->mgf = int_of(value);
        if (sub_id == RI_RSA_SUB_OAEP_SEED) {
            const int st = keep_fixed(s, item);
            if (st)
                return st;
        }
        if (sub_id == RI_RSA_SUB_OAEP_LABEL) {
            if (!item->data && item->len)
                return R_ERROR_NULL_ARG;
            r_mem_cleanse(s->label.data(), s->label.size());
            s->label.assign(item->data, item->data + item->len);
        }
        break;
    case RI_RSA_ITEM_PSS:
        if (sub_id == RI_RSA_SUB_PSS_HASH)
            s->digest = int_of(value);
        else if (sub_id == RI_RSA_SUB_PSS_MGF1)
            s->mgf = int_of(value);
        else if (sub_id == RI_RSA_SUB_PSS_SALT_LEN)
            s->salt_len = int_of(value);
        else if (sub_id == RI_RSA_SUB_PSS_SALT) {
            const int st = set_pss_salt(s, item);
            if (st)
                return st;
        }
        break;
    default: break;
    }
    // a cleared seed or salt means nothing to the modules below, which take
    // no empty values
    return value ? r_ck_provider_pass_set(prov, id, sub_id, value) : 0;
}

int enc_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    return r_ck_provider_pass_get(prov, id, sub_id, out, R_ERROR_NOT_IMPLEMENTED);
}

bool op_is(int code, int op_class, int bits)
{
    return (code & RI_RSA_OP_CLASS_MASK) == op_class && (code & bits) != 0;
}

// The encoded block em (k bytes) through the modules below into the
// caller's output (k bytes); a failure leaves no part of a result there.
int finish_block(R_CK_PROVIDER *prov, EncState *s, int code, R_CK_REQ_OUT *r, std::vector<unsigned char> *em, int st)
{
    if (!st)
        st = ri_rsa_run_raw(prov, code, em->data(), s->k, r->out, s->k, static_cast<uint32_t>(r->flag), s->mem);
    r_mem_cleanse(em->data(), em->size());
    if (st) {
        r_mem_cleanse(r->out, s->k);
        return st;
    }
    *r->produced = s->k;
    return 0;
}

// The checks every encoding module makes before producing a block.
int block_prologue(EncState *s, void *params, int code, int op_class, int bits, R_CK_REQ_OUT **out)
{
    auto *r = static_cast<R_CK_REQ_OUT *>(params);
    if (!s || !r || !r->produced)
        return R_ERROR_NULL_ARG;
    if (!op_is(code, op_class, bits))
        return R_ERROR_INTERNAL_ERROR;
    if (r->capacity < s->k || !r->out)
        return R_ERROR_BUFFER_TOO_SMALL;
    *out = r;
    return 0;
}

// ---------------------------------------------------------------- PAD1, PAD2

template <int Type>
int pad_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    R_CK_REQ_OUT *r = nullptr;
    int st = block_prologue(s, params, code, RI_RSA_OP_CLASS_PRIVATE, RI_RSA_OP_ENCRYPT_BIT, &r);
    if (st)
        return st;
    std::vector<unsigned char> em(s->k);
    if (Type == 1) {
        st = ri_rsa_pad_type1(em.data(), s->k, r->in, r->in_len);
    } else {
        R_CK_RANDOM *rng = nullptr;
        st = s->random(&rng);
        if (!st)
            st = ri_rsa_pad_type2(em.data(), s->k, r->in, r->in_len, rng);
    }
    return finish_block(prov, s, code, r, &em, st);
}

// ---------------------------------------------------------------- UNPAD1, UNPAD2

template <int Type>
int unpad_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    auto *r = static_cast<R_CK_REQ_OUT *>(params);
    if (!s || !r || !r->produced)
        return R_ERROR_NULL_ARG;
    if (!op_is(code, RI_RSA_OP_CLASS_PRIVATE, RI_RSA_OP_DECRYPT_BIT))
        return R_ERROR_INTERNAL_ERROR;
    if (r->in_len != s->k)
        return R_ERROR_BAD_LENGTH;
    std::vector<unsigned char> em(s->k);
    int st = ri_rsa_run_raw(prov, code, r->in, r->in_len, em.data(), s->k, static_cast<uint32_t>(r->flag), s->mem);
    if (!st) {
        unsigned int n = r->capacity;
        st = ri_rsa_unpad(em.data(), s->k, Type, r->out, &n);
        if (!st)
            *r->produced = n;
    }
    r_mem_cleanse(em.data(), em.size());
    return st;
}

// ---------------------------------------------------------------- OAEP-E, OAEP-D

int oaep_encode_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    R_CK_REQ_OUT *r = nullptr;
    int st = block_prologue(s, params, code, RI_RSA_OP_CLASS_PRIVATE, RI_RSA_OP_ENCRYPT_BIT, &r);
    if (st)
        return st;
    if (!s->digest || !s->mgf)
        return R_ERROR_INTERNAL_ERROR;
    std::vector<unsigned char> em(s->k);
    const R_ITEM fixed = {static_cast<unsigned int>(s->fixed.size()), s->fixed.data()};
    // a fixed seed needs no generator
    R_CK_RANDOM *rng = nullptr;
    st = s->fixed.empty() ? s->random(&rng) : 0;
    if (!st)
        st = ri_rsa_oaep_encode(em.data(), s->k, r->in, r->in_len, s->digest, s->mgf, s->label.data(),
                                static_cast<unsigned int>(s->label.size()), s->fixed.empty() ? nullptr : &fixed, rng,
                                s->mem);
    return finish_block(prov, s, code, r, &em, st);
}

// Decryption only; both digests must be set, and the label is the one set
// last. Without an output buffer the size needed is the input length.
int oaep_decode_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    auto *r = static_cast<R_CK_REQ_OUT *>(params);
    if (!s || !r || !r->produced)
        return R_ERROR_NULL_ARG;
    if (!op_is(code, RI_RSA_OP_CLASS_PRIVATE, RI_RSA_OP_DECRYPT_BIT))
        return R_ERROR_INTERNAL_ERROR;
    if (!s->digest || !s->mgf)
        return R_ERROR_INTERNAL_ERROR;
    if (r->in_len > s->k)
        return R_ERROR_BAD_LENGTH;
    if (!r->out) {
        *r->produced = r->in_len;
        return 0;
    }
    std::vector<unsigned char> em(s->k);
    int st = ri_rsa_run_raw(prov, code, r->in, r->in_len, em.data(), s->k, static_cast<uint32_t>(r->flag), s->mem);
    if (!st) {
        unsigned int n = r->capacity;
        st = ri_rsa_oaep_decode(em.data(), s->k, s->digest, s->mgf, s->label.data(),
                                static_cast<unsigned int>(s->label.size()), r->out, &n, s->mem);
        if (!st)
            *r->produced = n;
    }
    r_mem_cleanse(em.data(), em.size());
    return st;
}

// ---------------------------------------------------------------- verification

// The verification request, its result cleared; a signature whose length
// is not the modulus length (or, when short is allowed, above it) is not
// verified and *done is set.
int verify_prologue(EncState *s, void *params, int code, bool allow_short, R_CK_REQ_VERIFY **out, bool *done)
{
    auto *v = static_cast<R_CK_REQ_VERIFY *>(params);
    *done = false;
    if (!s || !v || !v->result || !v->sig || (!v->in && v->in_len))
        return R_ERROR_NULL_ARG;
    if (!op_is(code, RI_RSA_OP_CLASS_PUBLIC, RI_RSA_OP_VERIFY_BIT))
        return R_ERROR_INTERNAL_ERROR;
    *v->result = 0;
    *done = allow_short ? v->sig_len > s->k : v->sig_len != s->k;
    *out = v;
    return 0;
}

bool malformed(int st)
{
    return st == R_ERROR_BAD_DATA || st == R_ERROR_BAD_LENGTH;
}

// The block of the signature under the public operation, k bytes; a
// signature of the wrong length or not below the modulus is not verified.
int signature_block(R_CK_PROVIDER *prov, EncState *s, void *params, int code, bool allow_short, R_CK_REQ_VERIFY **v,
                    std::vector<unsigned char> *em, bool *done)
{
    int st = verify_prologue(s, params, code, allow_short, v, done);
    if (st || *done)
        return st;
    em->assign(s->k, 0);
    st = ri_rsa_run_raw(prov, RI_RSA_OP_DECRYPT, (*v)->sig, (*v)->sig_len, em->data(), s->k, 0, s->mem);
    *done = st == R_ERROR_BAD_LENGTH;
    return *done ? 0 : st;
}

// A comparison of the data the modules below recovered (n bytes of got)
// with the verification request's expected data; it sets the result.
using RecoveredCompare = int (*)(const EncState *s, const R_CK_REQ_VERIFY *v, const std::vector<unsigned char> &got,
                                 unsigned int n);

// The verify modules that compare recovered data: the data is recovered
// from the signature through the modules below (code 0x4002: through UNPAD1
// or RAWOUT) and compared; a signature of the wrong length or a malformed
// block is not verified.
int verify_recovered(R_CK_PROVIDER *prov, void *params, int code, RecoveredCompare compare)
{
    R_CK_REQ_VERIFY *v = nullptr;
    bool done = false;
    int st = verify_prologue(enc_of(prov), params, code, false, &v, &done);
    if (st || done)
        return st;
    R_CK_PROVIDER *next = prov->next;
    if (!next || !next->method || !next->method->operate)
        return R_ERROR_INTERNAL_ERROR;
    std::vector<unsigned char> got(v->sig_len, 0);
    unsigned int n = 0;
    R_CK_REQ_OUT r = {got.data(), v->sig_len, &n, v->sig, v->sig_len, 0, 0};
    st = next->method->operate(next, &r, RI_RSA_OP_DECRYPT, next->method);
    if (malformed(st))
        return 0;
    return st ? st : compare(enc_of(prov), v, got, n);
}

// ---------------------------------------------------------------- PSS-S, PSS-V

int pss_sign_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    R_CK_REQ_OUT *r = nullptr;
    int st = block_prologue(s, params, code, RI_RSA_OP_CLASS_PRIVATE, RI_RSA_OP_ENCRYPT_BIT, &r);
    if (st)
        return st;
    if (!s->digest)
        return R_ERROR_INTERNAL_ERROR;
    if (r->in_len != ri_rsa_digest_len(s->digest))
        return R_ERROR_BAD_LENGTH;
    // a fixed salt is the salt, and a salt length given besides must be its
    if (!s->fixed.empty() && s->salt_len >= 0 && static_cast<unsigned int>(s->salt_len) != s->fixed.size())
        return R_ERROR_BAD_LENGTH;
    std::vector<unsigned char> em(s->k);
    R_CK_RANDOM *rng = nullptr;
    st = s->fixed.empty() ? s->random(&rng) : 0;
    if (!st)
        st = ri_rsa_pss_encode(em.data(), s->bits, r->in, s->digest, s->mgf ? s->mgf : s->digest,
                               s->fixed.empty() ? s->salt_len : static_cast<int>(s->fixed.size()),
                               s->fixed.empty() ? nullptr : s->fixed.data(), rng, s->mem);
    return finish_block(prov, s, code, r, &em, st);
}

int pss_verify_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    R_CK_REQ_VERIFY *v = nullptr;
    bool done = false;
    std::vector<unsigned char> em;
    int st = signature_block(prov, s, params, code, false, &v, &em, &done);
    if (st || done)
        return st;
    if (!s->digest)
        return R_ERROR_INTERNAL_ERROR;
    if (v->in_len != ri_rsa_digest_len(s->digest))
        return 0;
    int good = 0;
    st = ri_rsa_pss_verify(em.data(), s->bits, v->in, s->digest, s->mgf ? s->mgf : s->digest, s->salt_len, s->mem,
                           &good);
    if (malformed(st))
        return 0;
    if (!st)
        *v->result = good == 1 ? 1 : 0;
    return st;
}

// ---------------------------------------------------------------- X931-S, X931-V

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
int x931_key_ok(const EncState *s)
{
    if (s->bits < kX931MinBits || s->bits % kX931BitsStep != 0)
        return R_ERROR_BAD_LENGTH;
    if (s->e.empty() || !(s->e.back() & 1))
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
int x931_fold(const EncState *es, unsigned char *buf, unsigned int k, bool verifying)
{
    RiRsaBnCtx c(es->mem);
    RiBnLocal n(es->mem), s(es->mem), t(es->mem);
    r_bn_from_bytes(&n, es->n.data(), static_cast<unsigned int>(es->n.size()), &c.c);
    r_bn_from_bytes(&s, buf, k, &c.c);
    r_bn_sub(&t, &n, &s, &c.c);
    if (c.c.status)
        return r_bn_error_to_status(c.c.status);
    const bool take_other = verifying ? (&s)->top != 0 && ((&s)->d[0] & 0xF) != 12 : r_bn_compare(&t, &s, &c.c) < 0;
    return ri_rsa_bn_to_fixed(take_other ? &t : &s, buf, k, &c.c);
}

int x931_sign_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    R_CK_REQ_OUT *r = nullptr;
    int st = block_prologue(s, params, code, RI_RSA_OP_CLASS_PRIVATE, RI_RSA_OP_ENCRYPT_BIT, &r);
    if (st)
        return st;
    if ((st = x931_key_ok(s)) != 0)
        return st;
    if (!s->digest)
        return R_ERROR_INTERNAL_ERROR;
    std::vector<unsigned char> em(s->k);
    st = x931_encode(em.data(), s->k, r->in, r->in_len, s->digest);
    if ((st = finish_block(prov, s, code, r, &em, st)) != 0)
        return st;
    // the signature is min(s, n - s), written at the modulus length
    if ((st = x931_fold(s, r->out, s->k, false)) != 0)
        r_mem_cleanse(r->out, s->k);
    return st;
}

// An X9.31 signature may come in its minimal form.
int x931_verify_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    R_CK_REQ_VERIFY *v = nullptr;
    bool done = false;
    std::vector<unsigned char> em;
    int st = s ? x931_key_ok(s) : R_ERROR_NULL_ARG;
    if (!st)
        st = signature_block(prov, s, params, code, true, &v, &em, &done);
    if (st || done)
        return st;
    std::vector<unsigned char> want(s->k);
    if (!s->digest)
        return R_ERROR_INTERNAL_ERROR;
    if ((st = x931_fold(s, em.data(), s->k, true)) != 0)
        return st;
    *v->result = x931_encode(want.data(), s->k, v->in, v->in_len, s->digest) == 0 && want == em ? 1 : 0;
    return 0;
}

// ---------------------------------------------------------------- DI-S, DI-V

int dinfo_sign_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    auto *r = static_cast<R_CK_REQ_OUT *>(params);
    if (!s || !r)
        return R_ERROR_NULL_ARG;
    if (!op_is(code, RI_RSA_OP_CLASS_PRIVATE, RI_RSA_OP_SIGN_BIT))
        return R_ERROR_INTERNAL_ERROR;
    if (!s->digest)
        return R_ERROR_INTERNAL_ERROR;
    R_CK_PROVIDER *next = prov->next;
    if (!next || !next->method || !next->method->operate)
        return R_ERROR_INTERNAL_ERROR;
    unsigned char di[kMaxDigestInfo];
    unsigned int di_len = 0;
    const int st = ri_rsa_digestinfo(s->digest, r->in, r->in_len, true, di, sizeof di, &di_len);
    if (st)
        return st;
    R_CK_REQ_OUT sub = *r;
    sub.in = di;
    sub.in_len = di_len;
    return next->method->operate(next, &sub, code, next->method);
}

// The DigestInfo with NULL parameters, or without them.
int dinfo_compare(const EncState *s, const R_CK_REQ_VERIFY *v, const std::vector<unsigned char> &got, unsigned int n)
{
    if (!s->digest)
        return R_ERROR_INTERNAL_ERROR;
    for (bool with_null : {true, false}) {
        unsigned char di[kMaxDigestInfo];
        unsigned int di_len = 0;
        if (ri_rsa_digestinfo(s->digest, v->in, v->in_len, with_null, di, sizeof di, &di_len) == 0 && di_len == n &&
            std::memcmp(di, got.data(), n) == 0)
            *v->result = 1;
    }
    return 0;
}

// ---------------------------------------------------------------- RAWOUT, RAWCMP

// The number in and out at the modulus length.
int raw_output_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    EncState *s = enc_of(prov);
    auto *r = static_cast<R_CK_REQ_OUT *>(params);
    if (!s || !r || !r->produced)
        return R_ERROR_NULL_ARG;
    if (!op_is(code, RI_RSA_OP_CLASS_PRIVATE, RI_RSA_OP_ENCRYPT_BIT | RI_RSA_OP_DECRYPT_BIT))
        return R_ERROR_INTERNAL_ERROR;
    if (r->in_len > s->k)
        return R_ERROR_BAD_LENGTH;
    if (r->capacity < s->k || !r->out)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::vector<unsigned char> em(s->k);
    if (r->in_len)
        std::memcpy(em.data() + (s->k - r->in_len), r->in, r->in_len);
    return finish_block(prov, s, code, r, &em, 0);
}

// Leading zero bytes of a recovered number (a full-width block) are not
// part of the data, nor are those of the expected data then.
int raw_compare(const EncState *s, const R_CK_REQ_VERIFY *v, const std::vector<unsigned char> &got, unsigned int n)
{
    unsigned int z = 0, lz = 0;
    if (n == s->k) {
        while (z < n && got[z] == 0)
            ++z;
        while (lz < v->in_len && v->in[lz] == 0)
            ++lz;
    }
    *v->result = n - z == v->in_len - lz && (n == z || std::memcmp(got.data() + z, v->in + lz, n - z) == 0) ? 1 : 0;
    return 0;
}

template <RecoveredCompare Compare>
int recovered_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    return verify_recovered(prov, params, code, Compare);
}

using OperateFn = int (*)(R_CK_PROVIDER *, void *, int, const R_CK_PROVIDER_METHOD *);

template <OperateFn Op>
const R_CK_PROVIDER_METHOD *record()
{
    static const R_CK_PROVIDER_METHOD m = {Op, r_ck_provider_lifecycle<EncState>, enc_set, enc_get};
    return &m;
}

}  // namespace

// The record getters of the encoding modules.
#define RI_RSA_ENCODING_METHOD(getter, op)   \
    const R_CK_PROVIDER_METHOD *getter(void) \
    {                                        \
        return record<op>();                 \
    }
RI_RSA_ENCODING_METHOD(ri_rsa_pad1_method, pad_operate<1>)
RI_RSA_ENCODING_METHOD(ri_rsa_pad2_method, pad_operate<2>)
RI_RSA_ENCODING_METHOD(ri_rsa_unpad1_method, unpad_operate<1>)
RI_RSA_ENCODING_METHOD(ri_rsa_unpad2_method, unpad_operate<2>)
RI_RSA_ENCODING_METHOD(ri_rsa_oaep_encode_method, oaep_encode_operate)
RI_RSA_ENCODING_METHOD(ri_rsa_oaep_decode_method, oaep_decode_operate)
RI_RSA_ENCODING_METHOD(ri_rsa_pss_sign_method, pss_sign_operate)
RI_RSA_ENCODING_METHOD(ri_rsa_pss_verify_method, pss_verify_operate)
RI_RSA_ENCODING_METHOD(ri_rsa_x931_sign_method, x931_sign_operate)
RI_RSA_ENCODING_METHOD(ri_rsa_x931_verify_method, x931_verify_operate)
RI_RSA_ENCODING_METHOD(ri_rsa_dinfo_sign_method, dinfo_sign_operate)
RI_RSA_ENCODING_METHOD(ri_rsa_dinfo_verify_method, recovered_operate<dinfo_compare>)
RI_RSA_ENCODING_METHOD(ri_rsa_raw_output_method, raw_output_operate)
RI_RSA_ENCODING_METHOD(ri_rsa_raw_cmp_method, recovered_operate<raw_compare>)
#undef RI_RSA_ENCODING_METHOD
