// Recipient information objects: key transport to an RSA key (PKCS #1 v1.5
// or OAEP), a previously shared key-encryption key with AES key wrap, a
// password through PBKDF2 and the RFC 3211 wrap, and elliptic-curve key
// agreement with the X9.63 key derivation and AES key wrap. Each reads and
// writes its RecipientInfo and wraps or recovers the content-encryption key.
#include "source/common/cms/r_cms_env_int.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "crypto_kernel/r_ck_seam.h"
#include "r_cert.h"
#include "r_error.h"
#include "r_mem.h"
#include "r_rand.h"
#include "source/common/crypto/r_cr_int.h"
#include "source/common/time/r_time_int.h"

using namespace r_cms;

namespace {

// Converts one RecipientInfo between its BER form and an object, and uses that object to wrap or
// recover a content-encryption key. Decoding picks the kind from the outer tag and fills a new
// object; the private key, KEK or password is then set before the unwrap. When sending, the keys
// are set first, the wrap stores the encrypted key and its algorithm choices in the object, and
// the encoder writes them out, so encoding must follow a wrap or a decode. The symmetric wraps and
// unwraps all run through kw_run.
constexpr uint8_t kTagSeq = 0x30, kTagOid = 0x06, kTagInt = 0x02, kTagOctets = 0x04, kTagNull = 0x05;
constexpr uint8_t kTagBits = 0x03, kTagGenTime = 0x18;
constexpr uint8_t kTagCtx0Prim = 0x80, kTagCtx0Cons = 0xa0, kTagCtx1Cons = 0xa1, kTagCtx2Cons = 0xa2,
                  kTagCtx3Cons = 0xa3;
constexpr size_t kMinPs = 8;    // PKCS #1 v1.5: at least eight padding octets
// Also the size of the digest buffers in kari_kek and dh_kek, so it must not fall below 64 octets,
// the output of SHA-512, the longest digest in kKariRows.
constexpr size_t kMaxCek = 64;  // longest content-encryption key taken
constexpr size_t kAesBlock = 16;
constexpr int kBitsPerByte = 8;
constexpr int kCheckKeyAgreement = 9;  // the key validation's use: key agreement

const Bytes kOidRsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const Bytes kOidOaep = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x07};
const Bytes kOidMgf1 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08};
const Bytes kOidPwriKek = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x03, 0x09};
const Bytes kOidPbkdf2 = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c};
const Bytes kOidEcPublicKey = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const Bytes kOidDhPublicNumber = {0x2a, 0x86, 0x48, 0xce, 0x3e, 0x02, 0x01};
const Bytes kOidEsdh = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x03, 0x05};

// Links a toolkit algorithm id to its OID content octets, without tag and length. The meaning of
// len depends on the table: the digest length for digests and PRFs, the key length for wraps and
// ciphers.
struct OidRow {
    int32_t id;
    Bytes oid;
    size_t len;  // key length in bytes, digest length, or 0
};
const OidRow kDigestRows[] = {
    {R_CR_ID_SHA1, {0x2b, 0x0e, 0x03, 0x02, 0x1a}, 20},
    {R_CR_ID_SHA224, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 28},
    {R_CR_ID_SHA256, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 32},
    {R_CR_ID_SHA384, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 48},
    {R_CR_ID_SHA512, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 64},
};
// PBKDF2 pseudo-random functions: HMAC with a digest (digest id, OID)
const OidRow kPrfRows[] = {
    {R_CR_ID_PBKDF2_HMAC_SHA1, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x07}, 20},
    {R_CR_ID_PBKDF2_HMAC_SHA224, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x08}, 28},
    {R_CR_ID_PBKDF2_HMAC_SHA256, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x09}, 32},
    {R_CR_ID_PBKDF2_HMAC_SHA384, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x0a}, 48},
    {R_CR_ID_PBKDF2_HMAC_SHA512, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x0b}, 64},
};
// The len column is the KEK length. kari_wrap, kari_unwrap and the DH pair derive that many
// octets, and kekri_unwrap compares it with the KEK that was set, so a wrong number here breaks
// both.
const OidRow kWrapRows[] = {
    {R_CR_ID_AES_128_KW, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x05}, 16},
    {R_CR_ID_AES_192_KW, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x19}, 24},
    {R_CR_ID_AES_256_KW, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2d}, 32},
    {R_CR_ID_KW_PAD_AES_128, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x08}, 16},
    {R_CR_ID_KW_PAD_AES_192, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x1c}, 24},
    {R_CR_ID_KW_PAD_AES_256, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x30}, 32},
};
// The block ciphers of the password wrap (CBC, with the IV as parameter)
const OidRow kPwriCipherRows[] = {
    {R_CR_ID_AES_128_CBC, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02}, 16},
    {R_CR_ID_AES_192_CBC, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16}, 24},
    {R_CR_ID_AES_256_CBC, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a}, 32},
};
// Single-pass standard ECDH with an X9.63 KDF over a digest (RFC 5753)
const OidRow kKariRows[] = {
    {R_CR_ID_SHA1, {0x2b, 0x81, 0x05, 0x10, 0x86, 0x48, 0x3f, 0x00, 0x02}, 20},
    {R_CR_ID_SHA224, {0x2b, 0x81, 0x04, 0x01, 0x0b, 0x00}, 28},
    {R_CR_ID_SHA256, {0x2b, 0x81, 0x04, 0x01, 0x0b, 0x01}, 32},
    {R_CR_ID_SHA384, {0x2b, 0x81, 0x04, 0x01, 0x0b, 0x02}, 48},
    {R_CR_ID_SHA512, {0x2b, 0x81, 0x04, 0x01, 0x0b, 0x03}, 64},
};
// kekri: the key wrap chosen for a KEK and a CEK (KEK length, minimum CEK length, CEK length multiple)
struct KekRow {
    // A row fits when the KEK has exactly kek octets and the CEK has at least min_cek octets and
    // is a multiple of multiple.
    size_t kek, min_cek, multiple;
    int32_t alg;
};
// The order decides, as kekri_wrap takes the first row that fits. A 16-octet CEK under a 32-octet
// KEK gets the plain AES-256 wrap; a 21-octet CEK is no multiple of 8 and falls to the padded row
// for the same KEK.
const KekRow kKekRows[] = {
    {16, 8, 8, R_CR_ID_AES_128_KW},     {24, 8, 8, R_CR_ID_AES_192_KW},     {32, 8, 8, R_CR_ID_AES_256_KW},
    {16, 1, 1, R_CR_ID_KW_PAD_AES_128}, {24, 1, 1, R_CR_ID_KW_PAD_AES_192}, {32, 1, 1, R_CR_ID_KW_PAD_AES_256},
};

// Linear search over a fixed table. The result points into that table and needs no release; null
// means the id is not in this table, which the callers turn into an unsupported status.
template <size_t N>
const OidRow *row_by_id(const OidRow (&t)[N], int32_t id)
{
    for (const OidRow &r : t)
        if (r.id == id)
            return &r;
    return nullptr;
}
template <size_t N>
const OidRow *row_by_oid(const OidRow (&t)[N], const unsigned char *p, size_t n)
{
    // The lengths are compared first, so memcmp reads no further than either OID goes.
    for (const OidRow &r : t)
        if (r.oid.size() == n && memcmp(r.oid.data(), p, n) == 0)
            return &r;
    return nullptr;
}

// Owns one crypto object for the length of a scope, so that the many early returns below need no
// release of their own. Copying is barred because two owners would release the same object twice.
// A function that hands the object on must set p to null first, as pwri_kdf_get does.
struct Op {
    R_CR *p = nullptr;
    Op() = default;
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    ~Op()
    {
        R_CR_delete(&p);
    }
};
// The same scope ownership for a secret key object. kw_run holds both the wrapping key and the key
// being wrapped or recovered this way.
struct SKey {
    R_SKEY *p = nullptr;
    SKey() = default;
    SKey(const SKey &) = delete;
    SKey &operator=(const SKey &) = delete;
    ~SKey()
    {
        if (p)
            R_SKEY_free(p);
    }
};
// The same scope ownership for a key pair or public key: the ephemeral pairs of the wraps and the
// peer keys built for validation.
struct PKey {
    R_PKEY *p = nullptr;
    PKey() = default;
    PKey(const PKey &) = delete;
    PKey &operator=(const PKey &) = delete;
    ~PKey()
    {
        if (p)
            R_PKEY_free(p);
    }
};

// Fetches the crypto context of the recipient's owner. The context stays the owner's, so callers
// use it without releasing it.
int cr_of(R_CMS_RECIPIENT *r, R_CR_CTX **cr)
{
    return r_cms_ctx_get_info(r->owner, R_CMS_CTX_INFO_CR_CTX, cr);
}

// An AlgorithmIdentifier element: its OID content octets and the parameters element (absent: empty).
struct Alg {
    // The pointers refer to the bytes that were parsed. An Alg is usable only while those bytes
    // live, so values that must last are copied into the recipient.
    const unsigned char *oid = nullptr;
    size_t oid_len = 0;
    R_CMS_BER params{};
    bool has_params = false;
};
int read_alg(const R_CMS_BER &e, Alg *a)
{
    // Accepts an OID followed by at most one further element. has_params keeps absent parameters
    // apart from a NULL element, and params_absent_or_null joins the two again where the
    // difference does not matter.
    BerWalk w(e.content, e.content_len);
    R_CMS_BER o;
    if (w.expect(kTagOid, &o) != 0 || o.indefinite)
        return R_ERROR_BAD_DATA;
    a->oid = o.content;
    a->oid_len = o.content_len;
    a->has_params = !w.done();
    if (a->has_params && (w.next(&a->params) != 0 || !w.done()))
        return R_ERROR_BAD_DATA;
    return 0;
}
bool is_oid(const Alg &a, const Bytes &oid)
{
    return a.oid_len == oid.size() && memcmp(a.oid, oid.data(), oid.size()) == 0;
}
bool params_absent_or_null(const Alg &a)
{
    return !a.has_params || (a.params.tag == kTagNull && a.params.content_len == 0);
}
// A non-negative INTEGER of at most 32 bits.
int read_u32(const R_CMS_BER &e, uint32_t *v)
{
    // An empty INTEGER and a negative one are malformed.
    if (e.tag != kTagInt || e.content_len == 0 || (e.content[0] & 0x80))
        return R_ERROR_BAD_DATA;
    // Leading zeros are skipped whatever their number, but the last octet is kept so that zero
    // stays readable. 00 80 00 00 00 is thus accepted as 0x80000000: five octets on the wire, four
    // of value.
    size_t i = 0;
    while (i + 1 < e.content_len && e.content[i] == 0)
        ++i;
    // A well-formed number that is too large gets its own status, though most callers fold both
    // into bad data.
    if (e.content_len - i > sizeof(uint32_t))
        return R_ERROR_BAD_RANGE;
    uint32_t x = 0;
    for (; i < e.content_len; ++i)
        x = (x << kBitsPerByte) | e.content[i];
    *v = x;
    return 0;
}
void put_u32(Bytes &out, uint32_t v)
{
    unsigned char b[sizeof(uint32_t) + 1];
    size_t n = 0;
    // Walks from the top octet down and drops leading zeros, except the last octet. 2048 skips two
    // octets and writes 08 00; 0 writes one 00; 128 writes 00 80, because a set top bit would make
    // the INTEGER negative.
    for (int s = 24; s >= 0; s -= kBitsPerByte) {
        const unsigned char c = static_cast<unsigned char>(v >> s);
        if (n == 0 && c == 0 && s > 0)
            continue;
        if (n == 0 && (c & 0x80))
            b[n++] = 0;
        b[n++] = c;
    }
    put_tlv(out, kTagInt, b, n);
}

// ---- key transport --------------------------------------------------------

// The keyEncryptionAlgorithm of a key transport algorithm id.
int ktri_alg_der(int32_t alg, Bytes *out)
{
    // Replaces the output, unlike the put functions, which append. r_cms_recip_set_info also calls
    // this with a throwaway buffer, just to learn whether an algorithm id is supported.
    out->clear();
    if (alg == R_CR_ID_RSA_PKCS1) {
        env_put_alg(*out, kOidRsa, Bytes{kTagNull, 0});
        return 0;
    }
    int32_t digest = 0;
    if (alg == R_CR_ID_RSA_PKCS1_OAEP_SHA1)
        digest = R_CR_ID_SHA1;
    else if (alg == R_CR_ID_RSA_PKCS1_OAEP_SHA256)
        digest = R_CR_ID_SHA256;
    else if (alg == R_CR_ID_RSA_PKCS1_OAEP_SHA384)
        digest = R_CR_ID_SHA384;
    else if (alg == R_CR_ID_RSA_PKCS1_OAEP_SHA512)
        digest = R_CR_ID_SHA512;
    else
        return R_ERROR_NOT_SUPPORTED;
    Bytes params;
    // For another digest both fields are written: [0] holds the hash, and [1] holds MGF1 with the
    // same hash identifier as its parameter. ktri_alg_from later refuses two different digests, so
    // the pair must stay equal.
    if (digest != R_CR_ID_SHA1) {  // SHA-1 with MGF1-SHA-1 is the default: no fields
        const OidRow *d = row_by_id(kDigestRows, digest);
        Bytes h, mgf, inner;
        env_put_alg(h, d->oid, Bytes());
        put_tlv(inner, kTagCtx0Cons, h);
        env_put_alg(mgf, kOidMgf1, h);
        put_tlv(inner, kTagCtx1Cons, mgf);
        put_tlv(params, kTagSeq, inner);
    } else {
        // The default form is an empty SEQUENCE, 30 00, rather than absent parameters.
        put_tlv(params, kTagSeq, nullptr, 0);
    }
    env_put_alg(*out, kOidOaep, params);
    return 0;
}

// The digest of an OAEP digest field ([0] or the MGF1 parameter).
int oaep_digest(const R_CMS_BER &alg_elem, int32_t *digest)
{
    Alg a;
    if (alg_elem.tag != kTagSeq || read_alg(alg_elem, &a) != 0 || !params_absent_or_null(a))
        return R_ERROR_BAD_DATA;
    // An unknown digest is unsupported rather than malformed, because the structure around it was
    // sound.
    const OidRow *d = row_by_oid(kDigestRows, a.oid, a.oid_len);
    if (!d)
        return R_ERROR_NOT_SUPPORTED;
    *digest = d->id;
    return 0;
}

// The key transport algorithm id of a keyEncryptionAlgorithm: PKCS #1 v1.5, or OAEP with the same digest for the
// hash and MGF1 and an empty label.
int ktri_alg_from(const Alg &a, int32_t *alg)
{
    if (is_oid(a, kOidRsa) && params_absent_or_null(a)) {
        *alg = R_CR_ID_RSA_PKCS1;
        return 0;
    }
    if (!is_oid(a, kOidOaep))
        return R_ERROR_NOT_SUPPORTED;
    // Both start at SHA-1, the default of an absent field. Parameters that name only SHA-256 as
    // the hash therefore leave mgf at SHA-1 and end in the mismatch test below.
    int32_t hash = R_CR_ID_SHA1, mgf = R_CR_ID_SHA1;
    if (a.has_params && !(a.params.tag == kTagNull && a.params.content_len == 0)) {
        if (a.params.tag != kTagSeq)
            return R_ERROR_BAD_DATA;
        BerWalk w(a.params.content, a.params.content_len);
        R_CMS_BER f, inner;
        while (!w.done()) {
            if (w.next(&f) != 0)
                return R_ERROR_BAD_DATA;
            // Each field is explicitly tagged, so its contents must be exactly one element and
            // nothing after it.
            BerWalk fw(f.content, f.content_len);
            if (fw.next(&inner) != 0 || !fw.done())
                return R_ERROR_BAD_DATA;
            int st = 0;
            if (f.tag == kTagCtx0Cons) {
                st = oaep_digest(inner, &hash);
            } else if (f.tag == kTagCtx1Cons) {
                Alg m;
                if (inner.tag != kTagSeq || read_alg(inner, &m) != 0 || !is_oid(m, kOidMgf1) || !m.has_params)
                    return R_ERROR_BAD_DATA;
                st = oaep_digest(m.params, &mgf);
            } else {
                return R_ERROR_NOT_SUPPORTED;  // a label source other than the empty default
            }
            if (st)
                return st;
        }
    }
    // The toolkit's OAEP ids stand for one digest used in both places, so a mixed pair has no id
    // to map to.
    if (hash != mgf)
        return R_ERROR_NOT_SUPPORTED;
    switch (hash) {
    case R_CR_ID_SHA1: *alg = R_CR_ID_RSA_PKCS1_OAEP_SHA1; return 0;
    case R_CR_ID_SHA256: *alg = R_CR_ID_RSA_PKCS1_OAEP_SHA256; return 0;
    case R_CR_ID_SHA384: *alg = R_CR_ID_RSA_PKCS1_OAEP_SHA384; return 0;
    case R_CR_ID_SHA512: *alg = R_CR_ID_RSA_PKCS1_OAEP_SHA512; return 0;
    // SHA-224 is known to kDigestRows and can get this far, but there is no key transport id for
    // it here.
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Encrypts the CEK to the RSA public key that set_cert stored, and keeps the result in enc_key for
// encode_ktri. enc_key is replaced only after the encryption has succeeded.
int ktri_wrap(R_CMS_RECIPIENT *r, const unsigned char *cek, size_t cek_len)
{
    if (!r->pub)
        return R_ERROR_NOT_AVAILABLE;
    if (R_PKEY_get_type(r->pub) != R_PKEY_TYPE_RSA)
        return R_ERROR_NOT_AVAILABLE;
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    // The default is written back to the object because encode_ktri derives the algorithm
    // identifier from r->alg.
    if (r->alg == 0)
        r->alg = R_CR_ID_RSA_PKCS1;
    Op op;
    if ((st = R_CR_new(cr, R_CR_CLASS_ASYM_CIPHER, r->alg, R_CR_ASYM_PUBLIC_ENCRYPT, &op.p)) != 0 ||
        (st = r_ck_asym_encrypt_init(op.p, r->pub)) != 0)
        return st;
    // The first call, with a null buffer, asks for the output length; the second encrypts. n is
    // then set again to the length written, and the buffer is cut to it.
    unsigned int n = 0;
    if ((st = r_ck_asym_encrypt(op.p, cek, static_cast<unsigned int>(cek_len), nullptr, &n)) != 0)
        return st;
    Bytes out(n);
    if ((st = r_ck_asym_encrypt(op.p, cek, static_cast<unsigned int>(cek_len), out.data(), &n)) != 0)
        return st;
    out.resize(n);
    r->enc_key.swap(out);
    return 0;
}

// PKCS #1 v1.5 (RFC 3218 2.3): the private-key operation runs on the encrypted key; the block must be
// 00 02 PS 00 CEK with at least eight non-zero PS octets and a CEK of the expected length. Every test is folded
// into one mask and the CEK octets are chosen from the block or from random octets under that mask, so that a
// wrong padding costs the same time and ends in the same place as a wrong key: the content does not decrypt.
int ktri_unwrap_pkcs1(R_CMS_RECIPIENT *r, R_CR_CTX *cr, size_t cek_len, R_CMS_SECRET *cek)
{
    // The operation is opened as plain RSA rather than as the PKCS #1 algorithm, so that the
    // padded block comes back whole and the padding is judged by the masks below, not by an error
    // status.
    Op op;
    int st = R_CR_new(cr, R_CR_CLASS_ASYM_CIPHER, R_CR_ID_RSA, R_CR_ASYM_PRIVATE_DECRYPT, &op.p);
    if (st == 0)
        st = r_ck_asym_decrypt_init(op.p, r->priv);
    if (st)
        return st;
    R_CMS_SECRET fallback, em;
    // The random key is drawn before the decryption and on each call, so neither its cost nor its
    // failure depends on what the padding looks like.
    fallback.b.resize(cek_len);
    if ((st = env_random(r->owner, fallback.b.data(), cek_len)) != 0)
        return st;
    unsigned int k = 0;
    if ((st = r_ck_asym_decrypt(op.p, r->enc_key.data(), static_cast<unsigned int>(r->enc_key.size()), nullptr, &k)) !=
        0)
        return st;
    // The block needs room for 00 02, eight padding octets, the zero separator and the CEK. For a
    // 16-octet CEK that is 27 octets. It also keeps sep and the reads behind it inside the block.
    if (k < cek_len + kMinPs + 3)
        return R_ERROR_BAD_LENGTH;
    em.b.resize(k);
    unsigned int got = k;
    st = r_ck_asym_decrypt(op.p, r->enc_key.data(), static_cast<unsigned int>(r->enc_key.size()), em.b.data(), &got);
    if (st == R_ERROR_ALLOC_FAILURE)
        return st;
    // an encrypted key the operation refuses (its length or its value against this modulus: public facts) leaves
    // a block that fails the checks below, so that it ends like any other wrong key
    if (st != 0 || got != k)
        R_MEM_cleanse(em.b.data(), em.b.size());
    const unsigned char *b = em.b.data();
    // The separator's place follows from the expected CEK length, so no search for a zero octet is
    // needed. With k of 256 and a 16-octet CEK, sep is 239, the padding fills 2 to 238 and the CEK
    // 240 to 255.
    const size_t sep = k - cek_len - 1;
    uint32_t good = ri_ct_mask_eq(b[0], 0) & ri_ct_mask_eq(b[1], 2) & ri_ct_mask_eq(b[sep], 0);
    // The loop runs over the whole padding even after a mismatch. An early exit would make the
    // running time depend on where the padding is wrong.
    for (size_t i = 2; i < sep; ++i)
        good &= ri_ct_mask_ne(b[i], 0);
    // Each octet comes from the block when the mask is set and from fallback otherwise. The status
    // is 0 in both cases; a caller learns of a wrong key only when the content fails to decrypt,
    // and must not expect an error here.
    cek->wipe();
    cek->b.resize(cek_len);
    for (size_t i = 0; i < cek_len; ++i)
        cek->b[i] = static_cast<unsigned char>(ri_ct_select_uint(good, b[sep + 1 + i], fallback.b[i]));
    return 0;
}

// cek_len has to be known beforehand, from the content cipher, since it sets the position of the
// key in the PKCS #1 block and the size of the substitute key. The result has that length whenever
// the status is 0.
int ktri_unwrap(R_CMS_RECIPIENT *r, size_t cek_len, R_CMS_SECRET *cek)
{
    if (!r->priv || r->enc_key.empty() || r->alg == 0)
        return R_ERROR_NOT_AVAILABLE;
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    if (r->alg == R_CR_ID_RSA_PKCS1)
        return ktri_unwrap_pkcs1(r, cr, cek_len, cek);
    // OAEP: a decoding failure also gives a random key, so that every bad key transport ends alike
    Op op;
    if ((st = R_CR_new(cr, R_CR_CLASS_ASYM_CIPHER, r->alg, R_CR_ASYM_PRIVATE_DECRYPT, &op.p)) != 0 ||
        (st = r_ck_asym_decrypt_init(op.p, r->priv)) != 0)
        return st;
    R_CMS_SECRET out;
    // The recovered key cannot be longer than the encrypted one, so the length of enc_key is room
    // enough.
    out.b.resize(r->enc_key.size());
    unsigned int n = static_cast<unsigned int>(out.b.size());
    st = r_ck_asym_decrypt(op.p, r->enc_key.data(), static_cast<unsigned int>(r->enc_key.size()), out.b.data(), &n);
    cek->wipe();
    cek->b.resize(cek_len);
    // A key that decodes well but has another length than the content cipher needs is treated like
    // a decoding failure and replaced by random octets.
    if (st == 0 && n == cek_len) {
        memcpy(cek->b.data(), out.b.data(), cek_len);
        return 0;
    }
    // Running out of memory says nothing about the message, so it is reported instead of being
    // hidden behind a random key.
    if (st == R_ERROR_ALLOC_FAILURE)
        return st;
    return env_random(r->owner, cek->b.data(), cek_len);
}

// Takes over what the recipient needs from a certificate: both forms of identifier and the public
// key. The lookups that can return an error come first, so a bad certificate leaves the former key
// and identifiers in place.
int set_cert(R_CMS_RECIPIENT *r, R_CERT *cert)
{
    R_CERT_INFO_TYPED issuer{};
    R_ITEM serial{0, nullptr};
    if (R_CERT_get_info(cert, R_CERT_INFO_ISSUER, &issuer) != 0 || R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial))
        return R_ERROR_BAD_DATA;
    // The key identifier is fetched even while use_ski is off, because the flag may be set after
    // the certificate. It may be empty, in which case put_rid writes issuer and serial.
    Bytes ski;
    int st = cert_key_id(cert, &ski);
    if (st)
        return st;
    R_PKEY *pub = nullptr;
    if ((st = R_CERT_get_pkey(cert, 0, &pub)) != 0)
        return st;
    // The former key is released only now that its successor is at hand. The recipient owns pub,
    // and its destructor releases it.
    if (r->pub)
        R_PKEY_free(r->pub);
    r->pub = pub;
    r->issuer.assign(issuer.data, issuer.data + issuer.len);
    r->serial.assign(serial.data, serial.data + serial.len);
    r->ski.swap(ski);
    return 0;
}

// rid of ktri, or of a RecipientEncryptedKey of kari ([0] wraps a RecipientKeyIdentifier there).
int read_rid(R_CMS_RECIPIENT *r, const R_CMS_BER &e, bool kari)
{
    if (e.tag == kTagSeq) {
        BerWalk w(e.content, e.content_len);
        R_CMS_BER name, serial;
        if (w.expect(kTagSeq, &name) != 0 || w.expect(kTagInt, &serial) != 0 || !w.done() || name.indefinite)
            return R_ERROR_BAD_DATA;
        // The issuer is kept as a complete element, starting at its header, while the serial is
        // kept as content octets only. put_rid relies on this difference. An indefinite-length
        // name is refused above because this copy would miss its end-of-contents octets.
        r->issuer.assign(name.content - name.hdr, name.content + name.content_len);
        r->serial.assign(serial.content, serial.content + serial.content_len);
        r->use_ski = false;
        return 0;
    }
    // The two kinds tag the key identifier differently. Key transport uses a primitive [0] that
    // holds the octets directly, key agreement a constructed [0] around a SEQUENCE body whose
    // first element is the OCTET STRING.
    if (!kari && e.tag == kTagCtx0Prim) {
        r->ski.assign(e.content, e.content + e.content_len);
        r->use_ski = true;
        return 0;
    }
    if (kari && e.tag == kTagCtx0Cons) {
        BerWalk w(e.content, e.content_len);
        R_CMS_BER id;
        // Only the identifier is taken; the walk does not look at elements that may follow it.
        if (w.expect(kTagOctets, &id) != 0)
            return R_ERROR_BAD_DATA;
        r->ski.assign(id.content, id.content + id.content_len);
        r->use_ski = true;
        return 0;
    }
    return R_ERROR_BAD_DATA;
}

void put_rid(R_CMS_RECIPIENT *r, Bytes &out, bool kari)
{
    // The flag alone is not enough: without a stored key identifier the issuer and serial form is
    // written. encode_ktri repeats this exact condition to choose the version, so the two must
    // change together.
    if (r->use_ski && !r->ski.empty()) {
        if (kari) {
            Bytes id;
            put_tlv(id, kTagOctets, r->ski);
            put_tlv(out, kTagCtx0Cons, id);
        } else {
            put_tlv(out, kTagCtx0Prim, r->ski);
        }
        return;
    }
    // The issuer already carries its own header and is copied as it is; only the serial needs a
    // tag and length around it.
    Bytes ias = r->issuer;
    put_tlv(ias, kTagInt, r->serial);
    put_tlv(out, kTagSeq, ias);
}

// Fills the object field by field and may leave it half filled on failure. That is harmless
// because r_cms_recip_decode releases the object on a failing status; the other decode functions
// rely on the same rule.
int decode_ktri(R_CMS_RECIPIENT *r, const R_CMS_BER &whole)
{
    BerWalk w(whole.content, whole.content_len);
    R_CMS_BER ver, rid, alg, ek;
    uint32_t v = 0;
    if (w.expect(kTagInt, &ver) != 0 || read_u32(ver, &v) != 0)
        return R_ERROR_BAD_DATA;
    if (v != 0 && v != 2)
        return R_ERROR_NOT_SUPPORTED;
    if (w.next(&rid) != 0 || w.expect(kTagSeq, &alg) != 0 || w.expect(kTagOctets, &ek) != 0 || !w.done())
        return R_ERROR_BAD_DATA;
    int st = read_rid(r, rid, false);
    if (st)
        return st;
    // The version and the identifier form must agree: 0 goes with issuer and serial, 2 with a key
    // identifier. A version 2 that carries a SEQUENCE is refused, and so is a version 0 with [0].
    if ((v == 0) != (rid.tag == kTagSeq))
        return R_ERROR_BAD_DATA;
    Alg a;
    if ((st = read_alg(alg, &a)) != 0 || (st = ktri_alg_from(a, &r->alg)) != 0)
        return st;
    r->alg_fixed = true;
    r->version = static_cast<int>(v);
    r->enc_key.assign(ek.content, ek.content + ek.content_len);
    return 0;
}

// Needs the encrypted key from ktri_wrap or decode_ktri, and an identifier from set_cert, from
// r_cms_recip_set_info or from the message.
int encode_ktri(R_CMS_RECIPIENT *r, Bytes *out)
{
    if (r->enc_key.empty())
        return R_ERROR_BAD_DATA;
    Bytes body, alg;
    const bool by_ski = r->use_ski && !r->ski.empty();
    if (!by_ski && (r->issuer.empty() || r->serial.empty()))
        return R_ERROR_NOT_FOUND;
    // The version is computed from the identifier form that is about to be written; r->version is
    // not consulted.
    put_u32(body, by_ski ? 2 : 0);
    put_rid(r, body, false);
    int st = ktri_alg_der(r->alg, &alg);
    if (st)
        return st;
    body.insert(body.end(), alg.begin(), alg.end());
    put_tlv(body, kTagOctets, r->enc_key);
    put_tlv(*out, kTagSeq, body);
    return 0;
}

// ---- KEK ------------------------------------------------------------------

int kw_run(R_CMS_RECIPIENT *r, int32_t alg, const unsigned char *kek, size_t kek_len, bool wrap,
           const unsigned char *in, size_t in_len, R_CMS_SECRET *out_key, Bytes *wrapped, const Bytes *iv,
           int32_t pwri_cipher)
{
    // The one place where a key wrap runs. With wrap set, in is the CEK and the result goes to
    // wrapped; otherwise in is the wrapped key and the result goes to out_key. The pointer of the
    // other direction is not touched and may be null. iv and pwri_cipher are given only for the
    // password wrap.
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    Op op;
    SKey k, target;
    if ((st = R_CR_new(cr, R_CR_CLASS_KEY_WRAP, alg, 0, &op.p)) != 0)
        return st;
    // The inner block cipher and the IV are settings of the wrap object and are put in place
    // before the init call that hands it the key.
    if (pwri_cipher && (st = R_CR_set_info(op.p, R_CR_INFO_ID_KW_CIPHER, &pwri_cipher)) != 0)
        return st;
    if (iv) {
        R_ITEM it{static_cast<unsigned int>(iv->size()), const_cast<unsigned char *>(iv->data())};
        if ((st = R_CR_set_info(op.p, R_CR_INFO_ID_KW_IV, &it)) != 0)
            return st;
    }
    if ((st = env_skey(r->owner, kek, kek_len, &k.p)) != 0 || (st = R_CR_keywrap_init(op.p, k.p, 0)) != 0)
        return st;
    if (wrap) {
        if ((st = env_skey(r->owner, in, in_len, &target.p)) != 0)
            return st;
        // Asks for the length first and then wraps. wrapped is replaced only when both calls have
        // succeeded.
        unsigned int n = 0;
        if ((st = R_CR_keywrap_wrap(op.p, target.p, nullptr, &n)) != 0)
            return st;
        Bytes w(n);
        if ((st = R_CR_keywrap_wrap(op.p, target.p, w.data(), &n)) != 0)
            return st;
        w.resize(n);
        wrapped->swap(w);
        return 0;
    }
    // The unwrap is handed an existing key object to fill. It is created with one placeholder
    // octet, which is not read back unless the unwrap has succeeded.
    static const unsigned char kPlaceholder = 0;
    if ((st = env_skey(r->owner, &kPlaceholder, 1, &target.p)) != 0)
        return st;
    void *tp = target.p;
    if ((st = R_CR_keywrap_unwrap(op.p, in, static_cast<unsigned int>(in_len), &tp)) != 0)
        return st;
    const unsigned char *p = nullptr;
    size_t n = 0;
    if ((st = env_skey_bytes(target.p, &p, &n)) != 0)
        return st;
    // The octets are copied while target is still alive, as it is released when this function
    // returns. The former contents of out_key are wiped first.
    out_key->wipe();
    out_key->b.assign(p, p + n);
    return 0;
}

// Wraps the CEK under the key-encryption key that was set. Unless an algorithm was fixed by the
// caller or by a decoded message, it is chosen anew on each call, so that one object can wrap CEKs
// of different lengths.
int kekri_wrap(R_CMS_RECIPIENT *r, const unsigned char *cek, size_t cek_len)
{
    if (r->kek.b.empty())
        return R_ERROR_NOT_AVAILABLE;
    if (!r->alg_fixed || r->alg == 0) {
        r->alg = 0;
        // A row of kKekRows fits by KEK length, minimum CEK length and divisibility. The break
        // matters: without it a later padded row would replace the plain wrap.
        for (const KekRow &k : kKekRows)
            if (k.kek == r->kek.b.size() && cek_len >= k.min_cek && cek_len % k.multiple == 0) {
                r->alg = k.alg;
                break;
            }
        if (r->alg == 0)
            return R_ERROR_NOT_SUPPORTED;
    }
    Bytes w;
    const int st = kw_run(r, r->alg, r->kek.b.data(), r->kek.b.size(), true, cek, cek_len, nullptr, &w, nullptr, 0);
    if (st)
        return st;
    // The former wrapped key is cleansed before its buffer is swapped out and freed.
    if (!r->enc_key.empty())
        R_MEM_cleanse(r->enc_key.data(), r->enc_key.size());
    r->enc_key.swap(w);
    return 0;
}

int kekri_unwrap(R_CMS_RECIPIENT *r, R_CMS_SECRET *cek)
{
    if (r->kek.b.empty() || r->enc_key.empty() || r->alg == 0)
        return R_ERROR_NOT_AVAILABLE;
    // The KEK is set by the caller while the algorithm may come from the message, so their lengths
    // are compared here. A 16-octet KEK against an AES-256 wrap stops with a length error before
    // the wrap runs.
    const OidRow *w = row_by_id(kWrapRows, r->alg);
    if (!w || w->len != r->kek.b.size())
        return R_ERROR_BAD_LENGTH;
    return kw_run(r, r->alg, r->kek.b.data(), r->kek.b.size(), false, r->enc_key.data(), r->enc_key.size(), cek,
                  nullptr, nullptr, 0);
}

// Reads a version, a key identifier block, the wrap algorithm and the encrypted key. Both the date
// and the other attribute inside the identifier block are optional, but their order is fixed.
int decode_kekri(R_CMS_RECIPIENT *r, const R_CMS_BER &whole)
{
    BerWalk w(whole.content, whole.content_len);
    R_CMS_BER ver, kekid, alg, ek, id, e;
    uint32_t v = 0;
    if (w.expect(kTagInt, &ver) != 0 || read_u32(ver, &v) != 0 || w.expect(kTagSeq, &kekid) != 0 ||
        w.expect(kTagSeq, &alg) != 0 || w.expect(kTagOctets, &ek) != 0 || !w.done())
        return R_ERROR_BAD_DATA;
    BerWalk kw(kekid.content, kekid.content_len);
    if (kw.expect(kTagOctets, &id) != 0 || id.content_len == 0)
        return R_ERROR_BAD_DATA;
    r->key_id.assign(id.content, id.content + id.content_len);
    if (kw.peek_tag(kTagGenTime)) {
        if (kw.next(&e) != 0)
            return R_ERROR_BAD_DATA;
        // The date is kept as the text inside the GeneralizedTime, and the other attribute below
        // as a complete element with its header. encode_kekri wraps the first in a tag again and
        // copies the second unchanged.
        r->kek_date.assign(e.content, e.content + e.content_len);
    }
    if (kw.peek_tag(kTagSeq)) {
        if (kw.next(&e) != 0)
            return R_ERROR_BAD_DATA;
        r->kek_other.assign(e.content - e.hdr, e.content + e.content_len);
    }
    if (!kw.done())
        return R_ERROR_BAD_DATA;
    Alg a;
    int st = read_alg(alg, &a);
    if (st)
        return st;
    const OidRow *row = row_by_oid(kWrapRows, a.oid, a.oid_len);
    if (!row || !params_absent_or_null(a))
        return R_ERROR_NOT_SUPPORTED;
    if (ek.content_len == 0)
        return R_ERROR_BAD_DATA;
    r->alg = row->id;
    r->alg_fixed = true;
    // The object takes version 4, the same number encode_kekri writes, whatever number was read.
    r->version = 4;
    r->enc_key.assign(ek.content, ek.content + ek.content_len);
    return 0;
}

// Needs a key identifier and a wrapped key. The identifier of a KEK is a name agreed between the
// parties, so nothing here can derive it, and a missing one is reported.
int encode_kekri(R_CMS_RECIPIENT *r, Bytes *out)
{
    if (r->key_id.empty() || r->enc_key.empty())
        return R_ERROR_NOT_FOUND;
    const OidRow *row = row_by_id(kWrapRows, r->alg);
    if (!row)
        return R_ERROR_NOT_SUPPORTED;
    Bytes body, kekid;
    put_u32(body, 4);
    put_tlv(kekid, kTagOctets, r->key_id);
    if (!r->kek_date.empty())
        put_tlv(kekid, kTagGenTime, r->kek_date);
    // An absent attribute is an empty vector and inserts nothing.
    kekid.insert(kekid.end(), r->kek_other.begin(), r->kek_other.end());
    put_tlv(body, kTagSeq, kekid);
    env_put_alg(body, row->oid, Bytes());
    put_tlv(body, kTagOctets, r->enc_key);
    put_tlv(*out, kTagCtx2Cons, body);
    return 0;
}

// ---- password ---------------------------------------------------------------

// The KEK of the password recipient: PBKDF2 over the password with the recipient's salt, count and PRF.
int pwri_kek(R_CMS_RECIPIENT *r, size_t kek_len, R_CMS_SECRET *kek)
{
    // The length comes from the block cipher, not from the message: AES-256-CBC asks for 32
    // octets. Both wrap and unwrap come through here, so the same password, salt, count, PRF and
    // cipher lead to the same KEK.
    if (r->password.b.empty())
        return R_ERROR_NOT_AVAILABLE;
    // The count is tested again at the point of use. The work of PBKDF2 grows in step with it, so
    // this bound limits the time one recipient can take.
    if (r->iterations == 0 || r->iterations > R_CMS_PWRI_MAX_ITERATIONS)
        return R_ERROR_BAD_RANGE;
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    Op op;
    R_ITEM pw{static_cast<unsigned int>(r->password.b.size()), r->password.b.data()};
    R_ITEM salt{static_cast<unsigned int>(r->salt.size()), r->salt.data()};
    uint32_t iter = r->iterations;
    if ((st = R_CR_new(cr, R_CR_CLASS_KDF, r->prf, 0, &op.p)) != 0 ||
        (st = R_CR_set_info(op.p, R_CR_INFO_ID_KDF_PASSWORD, &pw)) != 0 ||
        (st = R_CR_set_info(op.p, R_CR_INFO_ID_KDF_SALT, &salt)) != 0 ||
        (st = R_CR_set_info(op.p, R_CR_INFO_ID_KDF_ITERATIONS, &iter)) != 0)
        return st;
    kek->wipe();
    kek->b.resize(kek_len);
    return R_CR_kdf_generate(op.p, static_cast<unsigned int>(kek_len), kek->b.data());
}

// Fills in what the caller left open, derives the KEK and wraps the CEK. The choices are stored in
// the object, since encode_pwri must write the very values the KEK was derived with; a second wrap
// therefore reuses the cipher, PRF, count and salt of the first.
int pwri_wrap(R_CMS_RECIPIENT *r, const unsigned char *cek, size_t cek_len)
{
    if (r->password.b.empty())
        return R_ERROR_NOT_AVAILABLE;
    if (r->alg == 0) {
        // the block cipher follows the CEK's strength; the PRF is the first whose output covers the CEK
        r->alg = cek_len > 24 ? R_CR_ID_AES_256_CBC : cek_len > 16 ? R_CR_ID_AES_192_CBC : R_CR_ID_AES_128_CBC;
    }
    // A 16-octet CEK gets HMAC-SHA-1 with 20 octets, a 24-octet one HMAC-SHA-224 with 28, and a
    // 32-octet one HMAC-SHA-256. The search depends on kPrfRows being sorted by output length.
    if (r->prf == 0) {
        for (const OidRow &p : kPrfRows)
            if (p.len >= cek_len) {
                r->prf = p.id;
                break;
            }
        if (r->prf == 0)
            return R_ERROR_NOT_FOUND;
    }
    if (r->iterations == 0)
        r->iterations = R_CMS_PWRI_DEFAULT_ITERATIONS;
    int st = 0;
    // A salt is drawn only when none is set, so one taken over from a caller's derivation object
    // is kept.
    if (r->salt.empty()) {
        r->salt.resize(R_CMS_PWRI_SALT_LEN);
        if ((st = env_random(r->owner, r->salt.data(), r->salt.size())) != 0)
            return st;
    }
    const OidRow *c = row_by_id(kPwriCipherRows, r->alg);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    R_CMS_SECRET kek;
    if ((st = pwri_kek(r, c->len, &kek)) != 0)
        return st;
    // a fresh IV for every wrap
    Bytes w, iv(kAesBlock);
    if ((st = env_random(r->owner, iv.data(), iv.size())) != 0 ||
        (st = kw_run(r, R_CR_ID_KW_PWRI_KEK, kek.b.data(), kek.b.size(), true, cek, cek_len, nullptr, &w, &iv,
                     r->alg)) != 0)
        return st;
    // The IV is stored together with the wrapped key it belongs to. Replacing one without the
    // other would make the key impossible to recover.
    r->enc_key.swap(w);
    r->pwri_iv.swap(iv);
    r->version = 0;
    return 0;
}

int pwri_unwrap(R_CMS_RECIPIENT *r, R_CMS_SECRET *cek)
{
    // Apart from the password, all of this comes from decode_pwri or from an earlier pwri_wrap on
    // the same object.
    if (r->password.b.empty() || r->enc_key.empty() || r->alg == 0 || r->prf == 0 || r->pwri_iv.empty())
        return R_ERROR_NOT_AVAILABLE;
    const OidRow *c = row_by_id(kPwriCipherRows, r->alg);
    if (!c)
        return R_ERROR_NOT_SUPPORTED;
    R_CMS_SECRET kek;
    int st = pwri_kek(r, c->len, &kek);
    if (st == 0)
        st = kw_run(r, R_CR_ID_KW_PWRI_KEK, kek.b.data(), kek.b.size(), false, r->enc_key.data(), r->enc_key.size(),
                    cek, nullptr, &r->pwri_iv, r->alg);
    // This applies to each failing status of the derivation or the unwrap, so the password has to
    // be set again before another attempt.
    if (st)
        r->password.wipe();  // a wrong password is not tried again without being set anew
    return st;
}

// The key-derivation object of information 40: a PBKDF2 object over the recipient's PRF, salt and count, with no
// password. It replaces the one handed out before.
int pwri_kdf_get(R_CMS_RECIPIENT *r, R_CR **out)
{
    // The PRF is unknown until it has been decoded, taken from a caller's object or chosen by
    // pwri_wrap; before that there is nothing to show.
    if (r->prf == 0)
        return R_ERROR_NOT_FOUND;
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    Op op;
    R_ITEM salt{static_cast<unsigned int>(r->salt.size()), r->salt.data()};
    // A count that is not set yet is shown as the default, the same value pwri_wrap would use. The
    // recipient itself is not changed by this.
    uint32_t iter = r->iterations != 0 ? r->iterations : R_CMS_PWRI_DEFAULT_ITERATIONS;
    if ((st = R_CR_new(cr, R_CR_CLASS_KDF, r->prf, 0, &op.p)) != 0 ||
        (!r->salt.empty() && (st = R_CR_set_info(op.p, R_CR_INFO_ID_KDF_SALT, &salt)) != 0) ||
        (st = R_CR_set_info(op.p, R_CR_INFO_ID_KDF_ITERATIONS, &iter)) != 0)
        return st;
    // The recipient keeps ownership of the object it hands out. The caller's pointer is good until
    // the next request for it or until the recipient is destroyed. Clearing op.p stops the scope
    // owner from deleting what kdf_view now holds.
    R_CR_delete(&r->kdf_view);
    r->kdf_view = op.p;
    op.p = nullptr;
    *out = r->kdf_view;
    return 0;
}

// Takes the algorithm, salt and count of a caller's PBKDF2 object as the recipient's derivation.
int pwri_kdf_set(R_CMS_RECIPIENT *r, R_CR *kdf)
{
    // The algorithm must be a PRF from kPrfRows, as its OID is needed when the recipient is
    // encoded.
    int32_t alg = 0;
    if (R_CR_get_info(kdf, R_CR_INFO_ID_ALG_ID, &alg) != 0 || !row_by_id(kPrfRows, alg))
        return R_ERROR_NOT_SUPPORTED;
    // An object without a readable salt counts as one with an empty salt; pwri_wrap then draws a
    // random one.
    R_ITEM salt{0, nullptr};
    if (R_CR_get_info(kdf, R_CR_INFO_ID_KDF_SALT, &salt) != 0 || (salt.len != 0 && salt.data == nullptr))
        salt = R_ITEM{0, nullptr};
    uint32_t iter = 0;
    if (R_CR_get_info(kdf, R_CR_INFO_ID_KDF_ITERATIONS, &iter) != 0)
        iter = 0;
    // the same cap as a count read from a message
    if (iter > R_CMS_PWRI_MAX_ITERATIONS)
        return R_ERROR_BAD_RANGE;
    // The three values are stored together after the last check, so a refused object leaves the
    // recipient's derivation as it was.
    r->salt.assign(salt.data, salt.data + salt.len);
    r->prf = alg;
    r->iterations = iter != 0 ? iter : R_CMS_PWRI_DEFAULT_ITERATIONS;
    return 0;
}

// Reads two nested algorithms: the key derivation under [0], and the password wrap, whose
// parameter is itself an algorithm identifier naming the block cipher and its IV. The recipient is
// filled at the end, once the whole message has passed.
int decode_pwri(R_CMS_RECIPIENT *r, const R_CMS_BER &whole)
{
    BerWalk w(whole.content, whole.content_len);
    R_CMS_BER ver, kdf, alg, ek;
    uint32_t v = 1;
    if (w.expect(kTagInt, &ver) != 0 || read_u32(ver, &v) != 0 || v != 0)
        return R_ERROR_BAD_DATA;
    if (w.expect(kTagCtx0Cons, &kdf) != 0 || w.expect(kTagSeq, &alg) != 0 || w.expect(kTagOctets, &ek) != 0 ||
        !w.done())
        return R_ERROR_BAD_DATA;
    // keyDerivationAlgorithm: PBKDF2 {salt OCTET STRING, iterationCount, keyLength OPTIONAL, prf DEFAULT SHA-1}
    Alg k;
    int st = read_alg(kdf, &k);
    if (st)
        return st;
    if (!is_oid(k, kOidPbkdf2))
        return R_ERROR_NOT_SUPPORTED;
    if (!k.has_params || k.params.tag != kTagSeq)
        return R_ERROR_BAD_DATA;
    BerWalk pw(k.params.content, k.params.content_len);
    R_CMS_BER salt, count, e;
    uint32_t iter = 0;
    // Only a salt carried directly as an OCTET STRING is taken.
    if (pw.expect(kTagOctets, &salt) != 0 || pw.expect(kTagInt, &count) != 0)
        return R_ERROR_BAD_DATA;
    // the count is checked before anything else is done with the message
    if (read_u32(count, &iter) != 0 || iter == 0 || iter > R_CMS_PWRI_MAX_ITERATIONS)
        return R_ERROR_BAD_RANGE;
    // The default applies when the PRF field is absent. encode_pwri leaves the field out for
    // exactly this PRF, so the two must agree.
    int32_t prf = R_CR_ID_PBKDF2_HMAC_SHA1;
    if (pw.peek_tag(kTagInt))
        if (pw.next(&e) != 0)  // keyLength: the wrap's cipher decides the KEK length
            return R_ERROR_BAD_DATA;
    if (!pw.done()) {
        Alg p;
        if (pw.expect(kTagSeq, &e) != 0 || read_alg(e, &p) != 0 || !pw.done() || !params_absent_or_null(p))
            return R_ERROR_BAD_DATA;
        const OidRow *row = row_by_oid(kPrfRows, p.oid, p.oid_len);
        if (!row)
            return R_ERROR_NOT_SUPPORTED;
        prf = row->id;
    }
    // keyEncryptionAlgorithm: id-alg-PWRI-KEK with the block cipher and its IV
    Alg a, c;
    if ((st = read_alg(alg, &a)) != 0)
        return st;
    if (!is_oid(a, kOidPwriKek))
        return R_ERROR_NOT_SUPPORTED;
    if (!a.has_params || a.params.tag != kTagSeq || read_alg(a.params, &c) != 0)
        return R_ERROR_BAD_DATA;
    const OidRow *crow = row_by_oid(kPwriCipherRows, c.oid, c.oid_len);
    if (!crow)
        return R_ERROR_NOT_SUPPORTED;
    // The IV must be one AES block, 16 octets, as the ciphers in kPwriCipherRows are AES in CBC
    // mode.
    if (!c.has_params || c.params.tag != kTagOctets || c.params.content_len != kAesBlock)
        return R_ERROR_BAD_DATA;
    if (ek.content_len == 0)
        return R_ERROR_BAD_DATA;
    r->salt.assign(salt.content, salt.content + salt.content_len);
    r->iterations = iter;
    r->prf = prf;
    r->alg = crow->id;
    r->alg_fixed = true;
    r->pwri_iv.assign(c.params.content, c.params.content + c.params.content_len);
    r->enc_key.assign(ek.content, ek.content + ek.content_len);
    return 0;
}

// Writes back what pwri_wrap or decode_pwri stored. The optional key length is not written, in
// line with the decoder, which takes the length from the cipher.
int encode_pwri(R_CMS_RECIPIENT *r, Bytes *out)
{
    const OidRow *c = row_by_id(kPwriCipherRows, r->alg);
    const OidRow *p = row_by_id(kPrfRows, r->prf);
    if (r->enc_key.empty() || !c || !p || r->pwri_iv.empty())
        return R_ERROR_BAD_DATA;
    Bytes body, params, kdf, cipher, iv;
    put_u32(body, 0);
    put_tlv(params, kTagOctets, r->salt);
    put_u32(params, r->iterations);
    if (r->prf != R_CR_ID_PBKDF2_HMAC_SHA1)
        env_put_alg(params, p->oid, Bytes{kTagNull, 0});
    Bytes seq;
    put_tlv(seq, kTagSeq, params);
    env_put_alg(kdf, kOidPbkdf2, seq);
    // The derivation algorithm is first built as an ordinary SEQUENCE, then its first octet is
    // changed from 30 to a0. The [0] tag replaces the SEQUENCE tag instead of wrapping it, so
    // length and contents stay valid.
    kdf[0] = kTagCtx0Cons;
    body.insert(body.end(), kdf.begin(), kdf.end());
    put_tlv(iv, kTagOctets, r->pwri_iv);
    env_put_alg(cipher, c->oid, iv);
    env_put_alg(body, kOidPwriKek, cipher);
    put_tlv(body, kTagOctets, r->enc_key);
    put_tlv(*out, kTagCtx3Cons, body);
    return 0;
}

// ---- key agreement (ECDH) ---------------------------------------------------

// The curve's OID content octets of an EC key.
int ec_curve_oid(R_PKEY *k, Bytes *oid)
{
    R_ITEM it{0, nullptr};
    const int st = R_PKEY_get_info(k, R_PKEY_INFO_ID_EC_CURVE_OID, &it);
    if (st)
        return st;
    // A key that reports no curve OID cannot be named in a message.
    if (it.len == 0 || !it.data)
        return R_ERROR_NOT_SUPPORTED;
    // the key may hand out the element or its contents
    if (it.data[0] == kTagOid && it.len >= 2 && it.data[1] == it.len - 2)
        oid->assign(it.data + 2, it.data + it.len);
    else
        oid->assign(it.data, it.data + it.len);
    return 0;
}

// A key on the curve of like that carries the encoded point as its public value. The point is checked by the
// kernel's key validation (on the curve, in the subgroup) before it is used in any agreement.
int ec_public_from_point(R_CMS_RECIPIENT *r, R_PKEY *like, const Bytes &point, PKey *out)
{
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    // Copying the recipient's key is how the new key gets its curve; its public value is then
    // replaced by the point from the message. out owns the copy from here on, also when a later
    // step fails.
    if ((st = R_PKEY_dup_ef(like, nullptr, 0, &out->p)) != 0)
        return st;
    R_ITEM pt{static_cast<unsigned int>(point.size()), const_cast<unsigned char *>(point.data())};
    if (point.empty() || R_PKEY_set_info(out->p, R_PKEY_INFO_ID_EC_PUBLIC, &pt) != 0)
        return R_ERROR_BAD_DATA;
    Op val;
    unsigned int failed = 0;
    if ((st = R_CR_new(cr, R_CR_CLASS_KEY_VALIDATE, R_CR_ID_KEY_VALIDATE, 0, &val.p)) != 0 ||
        (st = r_ck_pkeyval_set_key(val.p, out->p)) != 0)
        return st;
    // Two results count: the status of the call and the failed indication. Either one rejects the
    // point, and both end in the same bad data status.
    st = r_ck_pkeyval_validate(val.p, kCheckKeyAgreement, R_CR_KEYVAL_PUBLIC, &failed);
    if (st || failed)
        return R_ERROR_BAD_DATA;
    return 0;
}

// Z from the own private key and the peer's public key (both checked), then the KEK of kek_len bytes by the X9.63
// derivation with the ECC-CMS-SharedInfo of the wrap algorithm.
int kari_kek(R_CMS_RECIPIENT *r, R_PKEY *own, R_PKEY *peer, const Bytes &peer_point, int32_t wrap, size_t kek_len,
             R_CMS_SECRET *kek)
{
    (void)peer;
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    // The agreement itself works on peer_point. On the unwrap side it must have been through
    // ec_public_from_point first, which is why kari_unwrap calls that before this function.
    Op kx;
    if ((st = R_CR_new(cr, R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_ECDH, 0, &kx.p)) != 0 ||
        (st = R_CR_key_exchange_init(kx.p, own)) != 0)
        return st;
    // The first call gives the room needed for the shared secret, the second fills it, and the
    // buffer is then cut to the length written. z is a secret buffer of its own, separate from the
    // KEK.
    unsigned int zn = 0;
    if ((st = R_CR_key_exchange_secret(kx.p, peer_point.data(), static_cast<unsigned int>(peer_point.size()), nullptr,
                                       &zn)) != 0)
        return st;
    R_CMS_SECRET z;
    z.b.resize(zn);
    if ((st = R_CR_key_exchange_secret(kx.p, peer_point.data(), static_cast<unsigned int>(peer_point.size()),
                                       z.b.data(), &zn)) != 0)
        return st;
    z.b.resize(zn);
    const OidRow *w = row_by_id(kWrapRows, wrap);
    if (!w)
        return R_ERROR_NOT_SUPPORTED;
    // Sender and recipient must build these octets identically, as they enter the digest: the wrap
    // algorithm without parameters, the ukm under [0] when there is one, and the KEK length in
    // bits under [2].
    Bytes info, body, bits;
    env_put_alg(body, w->oid, Bytes());
    if (!r->ukm.empty()) {
        Bytes u;
        put_tlv(u, kTagOctets, r->ukm);
        put_tlv(body, kTagCtx0Cons, u);
    }
    // The length enters as four big-endian octets: a 32-octet KEK gives 256, written 00 00 01 00.
    const uint32_t kb = static_cast<uint32_t>(kek_len * kBitsPerByte);
    const unsigned char kbits[4] = {static_cast<unsigned char>(kb >> 24), static_cast<unsigned char>(kb >> 16),
                                    static_cast<unsigned char>(kb >> 8), static_cast<unsigned char>(kb)};
    Bytes o;
    put_tlv(o, kTagOctets, kbits, sizeof kbits);
    put_tlv(body, kTagCtx2Cons, o);
    put_tlv(info, kTagSeq, body);
    Op dg;
    if ((st = R_CR_new(cr, R_CR_CLASS_DIGEST, r->kdf_digest, 0, &dg.p)) != 0)
        return st;
    kek->wipe();
    // Each round digests the secret, a four-octet counter starting at 1, and the shared info. With
    // SHA-256 a 32-octet KEK takes one round; with SHA-1 it takes two, using 20 octets of the
    // first and 12 of the second.
    for (uint32_t counter = 1; kek->b.size() < kek_len; ++counter) {
        const unsigned char c[4] = {static_cast<unsigned char>(counter >> 24),
                                    static_cast<unsigned char>(counter >> 16), static_cast<unsigned char>(counter >> 8),
                                    static_cast<unsigned char>(counter)};
        unsigned char d[kMaxCek];
        unsigned int dn = sizeof d;
        if ((st = R_CR_digest_init(dg.p)) != 0 ||
            (st = R_CR_digest_update(dg.p, z.b.data(), static_cast<unsigned int>(z.b.size()))) != 0 ||
            (st = R_CR_digest_update(dg.p, c, sizeof c)) != 0 ||
            (st = R_CR_digest_update(dg.p, info.data(), static_cast<unsigned int>(info.size()))) != 0 ||
            (st = R_CR_digest_final(dg.p, d, &dn)) != 0) {
            R_MEM_cleanse(d, sizeof d);
            return st;
        }
        // The last round may give more than is still missing, and the surplus is dropped.
        const size_t take = kek_len - kek->b.size() < dn ? kek_len - kek->b.size() : dn;
        kek->b.insert(kek->b.end(), d, d + take);
        // The buffer held key material, so it is cleansed after each round as well as on the
        // failure path.
        R_MEM_cleanse(d, sizeof d);
    }
    return 0;
}

// ---- key agreement (X9.42 DH) -------------------------------------------------

// Big-endian bytes without leading zeros.
Bytes strip(const unsigned char *p, size_t n)
{
    // Zero comes out as an empty vector, which less and the callers treat as a number shorter than
    // any other.
    size_t i = 0;
    while (i < n && p[i] == 0)
        ++i;
    return Bytes(p + i, p + n);
}
// a < b for big-endian numbers without leading zeros.
bool less(const Bytes &a, const Bytes &b)
{
    // Without leading zeros the longer number is the larger: ff is less than 01 00. Numbers passed
    // in with leading zeros would break this, so both sides go through strip first.
    if (a.size() != b.size())
        return a.size() < b.size();
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The originator's public value must lie in 1 < y < p - 1 and in the subgroup of order q (the kernel's key
// validation) before it takes part in any agreement.
int dh_check_peer(R_CMS_RECIPIENT *r, R_PKEY *own, const Bytes &y_in)
{
    // The prime is taken from the recipient's own key, not from the message, which carries no
    // domain parameters that are used.
    R_ITEM p{0, nullptr};
    int st = R_PKEY_get_info(own, R_PKEY_INFO_ID_DH_PRIME_MOD, &p);
    if (st)
        return st;
    const Bytes prime = strip(p.data, p.len);
    const Bytes y = strip(y_in.data(), y_in.size());
    // An even modulus is no prime for this purpose, and the subtraction below depends on the last
    // octet being odd.
    if (prime.empty() || !(prime.back() & 1))
        return R_ERROR_BAD_DATA;
    Bytes p_minus_1 = prime;
    p_minus_1.back() = static_cast<unsigned char>(p_minus_1.back() - 1);  // p is odd: no borrow
    const Bytes one = {1};
    // Both bounds are exclusive: for a prime of 23 the values 2 to 21 pass, while 0, 1, 22 and
    // anything larger fail. Zero is an empty vector and fails the first test.
    if (!less(one, y) || !less(y, p_minus_1))
        return R_ERROR_BAD_DATA;
    R_CR_CTX *cr = nullptr;
    if ((st = cr_of(r, &cr)) != 0)
        return st;
    PKey peer;
    // The copy supplies the domain parameters, and the peer's value then replaces its public key,
    // so that the kernel validates that value within the recipient's group.
    if ((st = R_PKEY_dup_ef(own, nullptr, 0, &peer.p)) != 0)
        return st;
    R_ITEM it{static_cast<unsigned int>(y.size()), const_cast<unsigned char *>(y.data())};
    if (R_PKEY_set_info(peer.p, R_PKEY_INFO_ID_DH_PUB_KEY, &it) != 0)
        return R_ERROR_BAD_DATA;
    Op val;
    unsigned int failed = 0;
    if ((st = R_CR_new(cr, R_CR_CLASS_KEY_VALIDATE, R_CR_ID_KEY_VALIDATE, 0, &val.p)) != 0 ||
        (st = r_ck_pkeyval_set_key(val.p, peer.p)) != 0)
        return st;
    st = r_ck_pkeyval_validate(val.p, kCheckKeyAgreement, R_CR_KEYVAL_PUBLIC, &failed);
    return st || failed ? R_ERROR_BAD_DATA : 0;
}

// ZZ from the own private key and the peer's public value, then the KEK by the X9.42 derivation (RFC 2631) over
// SHA-1 with OtherInfo {keyInfo {wrap OID, counter}, partyAInfo (the ukm), suppPubInfo (the KEK bits)}.
int dh_kek(R_CMS_RECIPIENT *r, R_PKEY *own, const Bytes &peer_y, size_t kek_len, R_CMS_SECRET *kek)
{
    // The counterpart of kari_kek for DH. The digest is fixed to SHA-1, and the wrap OID comes
    // from r->alg, so the algorithm must be settled before the call.
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    const OidRow *w = row_by_id(kWrapRows, r->alg);
    if (!w)
        return R_ERROR_NOT_SUPPORTED;
    Op kx, dg;
    if ((st = R_CR_new(cr, R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_DH, 0, &kx.p)) != 0 ||
        (st = R_CR_key_exchange_init(kx.p, own)) != 0)
        return st;
    unsigned int zn = 0;
    if ((st = R_CR_key_exchange_secret(kx.p, peer_y.data(), static_cast<unsigned int>(peer_y.size()), nullptr, &zn)) !=
        0)
        return st;
    R_CMS_SECRET z;
    z.b.resize(zn);
    if ((st = R_CR_key_exchange_secret(kx.p, peer_y.data(), static_cast<unsigned int>(peer_y.size()), z.b.data(),
                                       &zn)) != 0)
        return st;
    z.b.resize(zn);
    if ((st = R_CR_new(cr, R_CR_CLASS_DIGEST, R_CR_ID_SHA1, 0, &dg.p)) != 0)
        return st;
    const uint32_t kb = static_cast<uint32_t>(kek_len * kBitsPerByte);
    const unsigned char kbits[4] = {static_cast<unsigned char>(kb >> 24), static_cast<unsigned char>(kb >> 16),
                                    static_cast<unsigned char>(kb >> 8), static_cast<unsigned char>(kb)};
    kek->wipe();
    // A 16-octet KEK needs one SHA-1 round, a 32-octet one two: 20 octets and then 12.
    for (uint32_t counter = 1; kek->b.size() < kek_len; ++counter) {
        const unsigned char c[4] = {static_cast<unsigned char>(counter >> 24),
                                    static_cast<unsigned char>(counter >> 16), static_cast<unsigned char>(counter >> 8),
                                    static_cast<unsigned char>(counter)};
        // The info is rebuilt in each round because the counter sits inside it, next to the wrap
        // OID. In kari_kek the counter is digested separately and the info stays the same.
        Bytes key_info, body, info, o;
        put_tlv(key_info, kTagOid, w->oid);
        put_tlv(key_info, kTagOctets, c, sizeof c);
        put_tlv(body, kTagSeq, key_info);
        if (!r->ukm.empty()) {
            Bytes u;
            put_tlv(u, kTagOctets, r->ukm);
            put_tlv(body, kTagCtx0Cons, u);
        }
        put_tlv(o, kTagOctets, kbits, sizeof kbits);
        put_tlv(body, kTagCtx2Cons, o);
        put_tlv(info, kTagSeq, body);
        unsigned char d[kMaxCek];
        unsigned int dn = sizeof d;
        if ((st = R_CR_digest_init(dg.p)) != 0 ||
            (st = R_CR_digest_update(dg.p, z.b.data(), static_cast<unsigned int>(z.b.size()))) != 0 ||
            (st = R_CR_digest_update(dg.p, info.data(), static_cast<unsigned int>(info.size()))) != 0 ||
            (st = R_CR_digest_final(dg.p, d, &dn)) != 0) {
            R_MEM_cleanse(d, sizeof d);
            return st;
        }
        const size_t take = kek_len - kek->b.size() < dn ? kek_len - kek->b.size() : dn;
        kek->b.insert(kek->b.end(), d, d + take);
        R_MEM_cleanse(d, sizeof d);
    }
    return 0;
}

// Wraps for a DH recipient. It is reached from kari_wrap, which has already made sure that r->pub
// is a DH key. The object's results are stored at the end, so a failing step leaves the former
// encrypted key in place.
int dh_wrap(R_CMS_RECIPIENT *r, const unsigned char *cek, size_t cek_len)
{
    R_CR_CTX *cr = nullptr;
    R_PKEY_CTX *pctx = nullptr;
    int st = cr_of(r, &cr);
    if (st == 0)
        st = r_cms_ctx_get_info(r->owner, R_CMS_CTX_INFO_PKEY_CTX, &pctx);
    if (st)
        return st;
    // The wrap is at least as strong as the CEK is long: up to 16 octets AES-128, up to 24
    // AES-192, above that AES-256.
    if (r->alg == 0)
        r->alg = cek_len > 24 ? R_CR_ID_AES_256_KW : cek_len > 16 ? R_CR_ID_AES_192_KW : R_CR_ID_AES_128_KW;
    const OidRow *w = row_by_id(kWrapRows, r->alg);
    if (!w)
        return R_ERROR_NOT_SUPPORTED;
    // a fresh ephemeral pair over the recipient's domain parameters for every wrap
    Op gen;
    PKey eph;
    // The recipient's public key serves as the source of the domain parameters, since both sides
    // must compute in the same group.
    if ((st = R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_DH, &eph.p)) != 0 ||
        (st = R_CR_new(cr, R_CR_CLASS_KEY_GEN, R_CR_ID_DH_KEY_GENERATION, 0, &gen.p)) != 0 ||
        (st = R_CR_set_info(gen.p, R_CR_INFO_ID_DH_DOMAIN_KEY, r->pub)) != 0 ||
        (st = R_CR_generate_key_init(gen.p)) != 0 || (st = R_CR_generate_key(gen.p, &eph.p)) != 0)
        return st;
    R_ITEM rp{0, nullptr}, ep{0, nullptr};
    if ((st = R_PKEY_get_info(r->pub, R_PKEY_INFO_ID_DH_PUB_KEY, &rp)) != 0 ||
        (st = R_PKEY_get_info(eph.p, R_PKEY_INFO_ID_DH_PUB_KEY, &ep)) != 0)
        return st;
    const Bytes peer(rp.data, rp.data + rp.len);
    R_CMS_SECRET kek;
    Bytes wrapped;
    // The agreement uses the ephemeral private key and the recipient's public value. Only the
    // ephemeral public value is kept afterwards; the pair itself is released on return.
    if ((st = dh_kek(r, eph.p, peer, w->len, &kek)) != 0 ||
        (st = kw_run(r, r->alg, kek.b.data(), kek.b.size(), true, cek, cek_len, nullptr, &wrapped, nullptr, 0)) != 0)
        return st;
    // Stored without leading zeros, the same form decode_kari uses. encode_kari adds a zero again
    // where the INTEGER needs one.
    r->orig_point = strip(ep.data, ep.len);
    r->enc_key.swap(wrapped);
    // SHA-1 is recorded although dh_kek does not read it: encode_kari looks up kdf_digest in
    // kKariRows, and kari_unwrap refuses an unset one.
    r->kdf_digest = R_CR_ID_SHA1;
    r->dh = true;
    r->version = 3;
    return 0;
}

int dh_unwrap(R_CMS_RECIPIENT *r, R_CMS_SECRET *cek)
{
    if (R_PKEY_get_type(r->priv) != R_PKEY_TYPE_DH)
        return R_ERROR_BAD_TYPE;
    // The range and subgroup check comes before dh_kek, so that the private key is not used with a
    // value that fails it.
    int st = dh_check_peer(r, r->priv, r->orig_point);
    if (st)
        return st;
    const OidRow *w = row_by_id(kWrapRows, r->alg);
    if (!w)
        return R_ERROR_NOT_SUPPORTED;
    R_CMS_SECRET kek;
    if ((st = dh_kek(r, r->priv, r->orig_point, w->len, &kek)) != 0)
        return st;
    return kw_run(r, r->alg, kek.b.data(), kek.b.size(), false, r->enc_key.data(), r->enc_key.size(), cek, nullptr,
                  nullptr, 0);
}

// Splits by the type of the recipient's public key: DH goes to dh_wrap, EC is handled here, and
// another type or a missing key is reported as not available.
int kari_wrap(R_CMS_RECIPIENT *r, const unsigned char *cek, size_t cek_len)
{
    if (r->pub && R_PKEY_get_type(r->pub) == R_PKEY_TYPE_DH)
        return dh_wrap(r, cek, cek_len);
    if (!r->pub || R_PKEY_get_type(r->pub) != R_PKEY_TYPE_ECC)
        return R_ERROR_NOT_AVAILABLE;
    R_CR_CTX *cr = nullptr;
    int st = cr_of(r, &cr);
    if (st)
        return st;
    // The defaults are stored in the object, as encode_kari names both the digest and the wrap in
    // the message.
    if (r->kdf_digest == 0)
        r->kdf_digest = R_CR_ID_SHA256;
    if (r->alg == 0)
        r->alg = cek_len > 24 ? R_CR_ID_AES_256_KW : cek_len > 16 ? R_CR_ID_AES_192_KW : R_CR_ID_AES_128_KW;
    const OidRow *w = row_by_id(kWrapRows, r->alg);
    if (!w)
        return R_ERROR_NOT_SUPPORTED;
    // a fresh ephemeral key on the recipient's curve for every wrap
    Op gen;
    PKey eph;
    // The recipient's key gives the curve for the new pair.
    if ((st = R_CR_new(cr, R_CR_CLASS_KEY_GEN, R_CR_ID_EC_KEY_GENERATION, 0, &gen.p)) != 0 ||
        (st = R_CR_set_info(gen.p, R_CR_INFO_ID_EC_CURVE_KEY, r->pub)) != 0 ||
        (st = R_CR_generate_key_init(gen.p)) != 0 || (st = R_CR_generate_key(gen.p, &eph.p)) != 0)
        return st;
    R_ITEM rp{0, nullptr}, ep{0, nullptr};
    if ((st = R_PKEY_get_info(r->pub, R_PKEY_INFO_ID_EC_PUBLIC, &rp)) != 0 ||
        (st = R_PKEY_get_info(eph.p, R_PKEY_INFO_ID_EC_PUBLIC, &ep)) != 0)
        return st;
    // The point is copied out of the key before it is used as the peer value of the agreement.
    const Bytes peer(rp.data, rp.data + rp.len);
    R_CMS_SECRET kek;
    if ((st = kari_kek(r, eph.p, r->pub, peer, r->alg, w->len, &kek)) != 0)
        return st;
    Bytes wrapped;
    if ((st = kw_run(r, r->alg, kek.b.data(), kek.b.size(), true, cek, cek_len, nullptr, &wrapped, nullptr, 0)) != 0)
        return st;
    r->orig_point.assign(ep.data, ep.data + ep.len);
    // The curve name is written next to the ephemeral point by encode_kari, and lets the
    // recipient's side compare it with its own curve.
    if ((st = ec_curve_oid(r->pub, &r->curve_oid)) != 0)
        return st;
    r->enc_key.swap(wrapped);
    r->version = 3;
    return 0;
}

// Needs a private key from r_cms_recip_set_info and the remaining fields from a decoded message or
// an earlier wrap. For a message with several recipients, r_cms_recip_match must come first so
// that enc_key is the entry meant for this key.
int kari_unwrap(R_CMS_RECIPIENT *r, R_CMS_SECRET *cek)
{
    if (!r->priv || r->enc_key.empty() || r->orig_point.empty() || r->alg == 0 || r->kdf_digest == 0)
        return R_ERROR_NOT_AVAILABLE;
    if (r->dh)
        return dh_unwrap(r, cek);
    if (R_PKEY_get_type(r->priv) != R_PKEY_TYPE_ECC)
        return R_ERROR_BAD_TYPE;
    Bytes own_curve;
    int st = ec_curve_oid(r->priv, &own_curve);
    if (st)
        return st;
    // A message may leave the curve out, in which case the recipient's own curve is assumed. A
    // curve that is named but different is refused before the point is looked at.
    if (!r->curve_oid.empty() && r->curve_oid != own_curve)
        return R_ERROR_BAD_VALUE;
    // the originator's point must be a valid point of the recipient's group before any secret is derived
    PKey peer;
    if ((st = ec_public_from_point(r, r->priv, r->orig_point, &peer)) != 0)
        return st;
    const OidRow *w = row_by_id(kWrapRows, r->alg);
    if (!w)
        return R_ERROR_NOT_SUPPORTED;
    R_CMS_SECRET kek;
    if ((st = kari_kek(r, r->priv, peer.p, r->orig_point, r->alg, w->len, &kek)) != 0)
        return st;
    return kw_run(r, r->alg, kek.b.data(), kek.b.size(), false, r->enc_key.data(), r->enc_key.size(), cek, nullptr,
                  nullptr, 0);
}

// The entry becomes the one this object names and unwraps.
void take_entry(R_CMS_RECIPIENT *r, size_t i)
{
    // Copies the identifier and encrypted key into the fields the rest of the object works with;
    // the entry itself stays in the list. The index must be valid, as it is not checked here.
    const R_CMS_RECIPIENT::Entry &en = r->entries[i];
    r->use_ski = en.use_ski;
    r->issuer = en.issuer;
    r->serial = en.serial;
    r->ski = en.ski;
    r->enc_key = en.enc_key;
}

// Reads the originator's public key, the optional ukm, the scheme with its wrap algorithm, and the
// list of encrypted keys. The kind of originator key decides first between DH and EC, because the
// scheme that follows is looked up differently for the two.
int decode_kari(R_CMS_RECIPIENT *r, const R_CMS_BER &whole)
{
    BerWalk w(whole.content, whole.content_len);
    R_CMS_BER ver, orig, e, alg, keys;
    uint32_t v = 0;
    if (w.expect(kTagInt, &ver) != 0 || read_u32(ver, &v) != 0 || w.expect(kTagCtx0Cons, &orig) != 0)
        return R_ERROR_BAD_DATA;
    // originator: only an originatorKey [1] {algorithm, publicKey BIT STRING} is taken
    BerWalk ow(orig.content, orig.content_len);
    R_CMS_BER okey, oalg, obits;
    if (ow.next(&okey) != 0 || !ow.done())
        return R_ERROR_BAD_DATA;
    if (okey.tag != kTagCtx1Cons)
        return R_ERROR_NOT_SUPPORTED;
    BerWalk kw(okey.content, okey.content_len);
    // The first octet of a BIT STRING counts unused bits, and a public key is made of whole
    // octets, so it must be 0 and at least one octet must follow.
    if (kw.expect(kTagSeq, &oalg) != 0 || kw.expect(kTagBits, &obits) != 0 || !kw.done() || obits.indefinite ||
        obits.content_len < 2 || obits.content[0] != 0)
        return R_ERROR_BAD_DATA;
    Alg oa;
    int st = read_alg(oalg, &oa);
    if (st)
        return st;
    if (is_oid(oa, kOidDhPublicNumber)) {
        // the public value is an INTEGER; the domain parameters are the recipient's own
        if (!params_absent_or_null(oa))
            return R_ERROR_BAD_DATA;
        R_CMS_BER y;
        // The INTEGER must fill the rest of the BIT STRING exactly: its total length is compared
        // with the contents less the unused-bits octet.
        if (r_cms_ber_read(obits.content + 1, obits.content_len - 1, &y) != 0 || y.tag != kTagInt ||
            y.total != obits.content_len - 1 || y.content_len == 0 || (y.content[0] & 0x80))
            return R_ERROR_BAD_DATA;
        r->orig_point = strip(y.content, y.content_len);
        if (r->orig_point.empty())
            return R_ERROR_BAD_DATA;  // zero is no public value
        r->dh = true;
    } else if (is_oid(oa, kOidEcPublicKey)) {
        // A named curve is kept for the comparison in kari_unwrap. Absent or NULL parameters leave
        // curve_oid empty, and other forms, such as explicit curve parameters, are refused.
        if (oa.has_params && oa.params.tag == kTagOid)
            r->curve_oid.assign(oa.params.content, oa.params.content + oa.params.content_len);
        else if (!params_absent_or_null(oa))
            return R_ERROR_BAD_VALUE;
        r->orig_point.assign(obits.content + 1, obits.content + obits.content_len);
    } else {
        return R_ERROR_NOT_SUPPORTED;
    }
    if (w.peek_tag(kTagCtx1Cons)) {
        if (w.next(&e) != 0)
            return R_ERROR_BAD_DATA;
        BerWalk uw(e.content, e.content_len);
        R_CMS_BER u;
        if (uw.expect(kTagOctets, &u) != 0 || !uw.done())
            return R_ERROR_BAD_DATA;
        r->ukm.assign(u.content, u.content + u.content_len);
    }
    if (w.expect(kTagSeq, &alg) != 0 || w.expect(kTagSeq, &keys) != 0 || !w.done())
        return R_ERROR_BAD_DATA;
    Alg ka, wa;
    if ((st = read_alg(alg, &ka)) != 0)
        return st;
    // DH has a single scheme here. Its SHA-1 row in kKariRows is used only to supply the digest
    // id; the row's own OID belongs to the EC scheme and is not what the message carried.
    const OidRow *scheme = r->dh ? (is_oid(ka, kOidEsdh) ? row_by_id(kKariRows, R_CR_ID_SHA1) : nullptr)
                                 : row_by_oid(kKariRows, ka.oid, ka.oid_len);
    if (!scheme)
        return R_ERROR_NOT_SUPPORTED;
    // The parameter of the agreement scheme is itself an algorithm identifier, naming the key
    // wrap.
    if (!ka.has_params || ka.params.tag != kTagSeq || read_alg(ka.params, &wa) != 0)
        return R_ERROR_BAD_DATA;
    const OidRow *wrap = row_by_oid(kWrapRows, wa.oid, wa.oid_len);
    if (!wrap)
        return R_ERROR_NOT_SUPPORTED;
    // recipientEncryptedKeys: all are kept (their count is bounded); the first names this object until a
    // certificate matches another
    BerWalk rw(keys.content, keys.content_len);
    r->entries.clear();
    while (!rw.done()) {
        R_CMS_BER rek, rid, ek;
        // The bound is tested before another entry is parsed, so the list cannot grow past
        // R_CMS_KARI_MAX_KEYS.
        if (r->entries.size() >= R_CMS_KARI_MAX_KEYS)
            return R_ERROR_ALLOC_FAILURE;
        if (rw.expect(kTagSeq, &rek) != 0)
            return R_ERROR_BAD_DATA;
        BerWalk ew(rek.content, rek.content_len);
        if (ew.next(&rid) != 0 || ew.expect(kTagOctets, &ek) != 0 || !ew.done() || ek.content_len == 0)
            return R_ERROR_BAD_DATA;
        // read_rid writes into the object itself, which serves as scratch space here; the values
        // are then copied into the entry. take_entry puts the first entry back once the loop is
        // over.
        if ((st = read_rid(r, rid, true)) != 0)
            return st;
        R_CMS_RECIPIENT::Entry en;
        en.use_ski = r->use_ski;
        en.issuer = r->issuer;
        en.serial = r->serial;
        en.ski = r->ski;
        en.enc_key.assign(ek.content, ek.content + ek.content_len);
        r->entries.push_back(en);
    }
    if (r->entries.empty())
        return R_ERROR_NOT_FOUND;
    take_entry(r, 0);
    r->kdf_digest = scheme->id;
    r->alg = wrap->id;
    r->alg_fixed = true;
    r->version = static_cast<int>(v);
    return 0;
}

// Needs the state left by kari_wrap or decode_kari: an encrypted key, the originator's public
// value, and a digest and wrap that have rows in the tables.
int encode_kari(R_CMS_RECIPIENT *r, Bytes *out)
{
    const OidRow *scheme = row_by_id(kKariRows, r->kdf_digest);
    const OidRow *wrap = row_by_id(kWrapRows, r->alg);
    if (r->enc_key.empty() || r->orig_point.empty() || !scheme || !wrap)
        return R_ERROR_INVALID_STATE;
    Bytes body, okey, oalg, bits, orig, alg, wparams, rek, keys;
    put_u32(body, 3);
    // The unused-bits octet of the BIT STRING; the public value is whole octets in both branches.
    bits.push_back(0);
    if (r->dh) {
        env_put_alg(oalg, kOidDhPublicNumber, Bytes());
        // DH values are INTEGERs, so a leading zero is restored when the top bit is set. An EC
        // point is placed in the BIT STRING as it is.
        Bytes y;
        if (!r->orig_point.empty() && (r->orig_point[0] & 0x80))
            y.push_back(0);
        y.insert(y.end(), r->orig_point.begin(), r->orig_point.end());
        put_tlv(bits, kTagInt, y);
    } else {
        Bytes curve;
        put_tlv(curve, kTagOid, r->curve_oid);
        env_put_alg(oalg, kOidEcPublicKey, curve);
        bits.insert(bits.end(), r->orig_point.begin(), r->orig_point.end());
    }
    // The key identifier is not wrapped in a SEQUENCE of its own: algorithm and bits go straight
    // under [1], and that under [0].
    okey = oalg;
    put_tlv(okey, kTagBits, bits);
    put_tlv(orig, kTagCtx1Cons, okey);
    put_tlv(body, kTagCtx0Cons, orig);
    if (!r->ukm.empty()) {
        Bytes u;
        put_tlv(u, kTagOctets, r->ukm);
        put_tlv(body, kTagCtx1Cons, u);
    }
    env_put_alg(wparams, wrap->oid, Bytes());
    env_put_alg(body, r->dh ? kOidEsdh : scheme->oid, wparams);
    if (r->entries.size() > 1) {
        // as read: every entry in its place
        R_CMS_RECIPIENT probe;
        Bytes all;
        for (const R_CMS_RECIPIENT::Entry &en : r->entries) {
            Bytes one;
            // put_rid reads its identifier from a recipient, so an empty one is filled with each
            // entry in turn. It has no owner and holds no keys, so destroying it releases nothing
            // of r.
            probe.use_ski = en.use_ski;
            probe.issuer = en.issuer;
            probe.serial = en.serial;
            probe.ski = en.ski;
            put_rid(&probe, one, true);
            put_tlv(one, kTagOctets, en.enc_key);
            put_tlv(all, kTagSeq, one);
        }
        keys.swap(all);
    } else {
        // With one entry or none the object's current fields are written, which is also the case
        // after a wrap on a new object.
        put_rid(r, rek, true);
        put_tlv(rek, kTagOctets, r->enc_key);
        put_tlv(keys, kTagSeq, rek);
    }
    put_tlv(body, kTagSeq, keys);
    put_tlv(*out, kTagCtx1Cons, body);
    return 0;
}

// Copies a caller's item, so the caller may free it afterwards. An empty item is allowed and
// clears the field; a length without data is refused.
int copy_item(const void *value, Bytes *out)
{
    const R_ITEM *it = static_cast<const R_ITEM *>(value);
    if (!it || (it->len && !it->data))
        return R_ERROR_NULL_ARG;
    out->assign(it->data, it->data + it->len);
    return 0;
}
// Hands out a pointer into the recipient's own buffer without copying. The caller must not change
// or free it, and it stays good only until the field is changed or the recipient is destroyed.
int give_item(const Bytes &b, void *out)
{
    if (b.empty())
        return R_ERROR_NOT_FOUND;
    R_ITEM *it = static_cast<R_ITEM *>(out);
    it->len = static_cast<unsigned int>(b.size());
    it->data = const_cast<unsigned char *>(b.data());
    return 0;
}

// Does the certificate carry the identifier the object holds now?
int match_one(R_CMS_RECIPIENT *r, R_CERT *cert, int *match)
{
    // When both sides have a key identifier, it alone decides. A certificate without one falls
    // through to the comparison by issuer and serial.
    if (r->use_ski && !r->ski.empty()) {
        Bytes ski;
        if (cert_key_id(cert, &ski) == 0 && !ski.empty()) {
            *match = ski == r->ski;
            return 0;
        }
    }
    R_CERT_INFO_TYPED issuer{};
    R_ITEM serial{0, nullptr};
    // A certificate that cannot give its issuer or serial is simply no match: the status is 0 and
    // match keeps the 0 that r_cms_recip_match stored.
    if (R_CERT_get_info(cert, R_CERT_INFO_ISSUER, &issuer) != 0 || R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial))
        return 0;
    *match = !r->issuer.empty() && r->issuer.size() == issuer.len &&
             memcmp(r->issuer.data(), issuer.data, issuer.len) == 0 && r->serial.size() == serial.len &&
             memcmp(r->serial.data(), serial.data, serial.len) == 0;
    return 0;
}

}  // namespace

// Releases the keys this object owns and cleanses the encrypted key. The reference on the owner
// goes last, because kdf_view was made in a crypto context that may end with it.
R_CMS_RECIPIENT::~R_CMS_RECIPIENT()
{
    if (pub)
        R_PKEY_free(pub);
    if (priv)
        R_PKEY_free(priv);
    if (!enc_key.empty())
        R_MEM_cleanse(enc_key.data(), enc_key.size());
    R_CR_delete(&kdf_view);
    if (owner)
        r_cms_ctx_free(owner);
}

extern "C" {

// Creates an empty recipient of one of the four kinds. The reference taken on the owner keeps its
// contexts alive for as long as the recipient exists.
int r_cms_recip_new(R_CMS_CTX *owner, unsigned int kind, R_CMS_RECIPIENT **out)
{
    if (!owner || !out)
        return R_ERROR_NULL_ARG;
    if (kind != R_CMS_RECIPIENT_KTRI && kind != R_CMS_RECIPIENT_KEKRI && kind != R_CMS_RECIPIENT_PWRI &&
        kind != R_CMS_RECIPIENT_KARI)
        return R_ERROR_NOT_SUPPORTED;
    R_CMS_RECIPIENT *r = new (std::nothrow) R_CMS_RECIPIENT;
    if (!r)
        return R_ERROR_ALLOC_FAILURE;
    r->kind = kind;
    r_cms_ctx_add_ref(owner);
    r->owner = owner;
    r->version = kind == R_CMS_RECIPIENT_KEKRI ? 4 : kind == R_CMS_RECIPIENT_KARI ? 3 : 0;
    *out = r;
    return 0;
}

// Drops one reference, and the last one deletes the object. A null pointer is accepted and does
// nothing.
int r_cms_recip_free(R_CMS_RECIPIENT *r)
{
    if (r && --r->refs == 0)
        delete r;
    return 0;
}

// The type behind out depends on the id: a number, a pointer or an R_ITEM. Items point into the
// recipient, so they are read, not freed, by the caller. Fields that belong to one kind are
// refused for the others, and an empty field gives not found.
int r_cms_recip_get_info(R_CMS_RECIPIENT *r, int id, void *out)
{
    if (!r || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CMS_RI_INFO_KIND: *static_cast<unsigned int *>(out) = r->kind; return 0;
    case R_CMS_RI_INFO_VERSION: *static_cast<int *>(out) = r->version; return 0;
    case R_CMS_RI_INFO_OWNER: *static_cast<R_CMS_CTX **>(out) = r->owner; return 0;
    case R_CMS_RI_INFO_KEY_ENC_ALG: *static_cast<int *>(out) = r->alg; return 0;
    case R_CMS_RI_INFO_ENCRYPTED_KEY: return give_item(r->enc_key, out);
    case R_CMS_RI_INFO_ISSUER: return give_item(r->issuer, out);
    case R_CMS_RI_INFO_SERIAL: return give_item(r->serial, out);
    // One id serves two fields: the agreed name of a KEK, or the subject key identifier of a
    // certificate.
    case R_CMS_RI_INFO_KEY_ID: return give_item(r->kind == R_CMS_RECIPIENT_KEKRI ? r->key_id : r->ski, out);
    case R_CMS_RI_INFO_SKI_FLAG: *static_cast<int *>(out) = r->use_ski ? 1 : 0; return 0;
    case R_CMS_RI_INFO_KEK_OTHER:
        if (r->kind != R_CMS_RECIPIENT_KEKRI)
            return R_ERROR_NOT_SUPPORTED;
        return give_item(r->kek_other, out);
    case R_CMS_RI_INFO_KEK_DATE:
        if (r->kind != R_CMS_RECIPIENT_KEKRI)
            return R_ERROR_NOT_SUPPORTED;
        if (r->kek_date.empty())
            return R_ERROR_NOT_FOUND;
        return r_time_from_string(static_cast<R_TIME *>(out), R_TIME_FMT_GENERALIZEDTIME, r->kek_date.data(),
                                  static_cast<uint32_t>(r->kek_date.size()));
    case R_CMS_RI_INFO_PWRI_ITERATIONS:
        if (r->kind != R_CMS_RECIPIENT_PWRI)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<unsigned int *>(out) = r->iterations;
        return 0;
    case R_CMS_RI_INFO_PWRI_KDF:
        if (r->kind != R_CMS_RECIPIENT_PWRI)
            return R_ERROR_NOT_SUPPORTED;
        return pwri_kdf_get(r, static_cast<R_CR **>(out));
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Changes the recipient. Values are copied or duplicated, so the caller keeps what was passed in.
// Running out of memory inside a container is caught here and becomes a status, since this is a C
// interface.
int r_cms_recip_set_info(R_CMS_RECIPIENT *r, int id, int flags, const void *value)
{
    (void)flags;
    if (!r || !value)
        return R_ERROR_NULL_ARG;
    // An object with more than one holder is not changed, as the other holders would see their
    // recipient altered.
    if (r->refs > 1)
        return R_ERROR_DENIED;
    const bool certified = r->kind == R_CMS_RECIPIENT_KTRI || r->kind == R_CMS_RECIPIENT_KARI;
    try {
        switch (id) {
        case R_CMS_RI_INFO_CERT:
            if (!certified)
                return R_ERROR_NOT_SUPPORTED;
            return set_cert(r, const_cast<R_CERT *>(static_cast<const R_CERT *>(value)));
        case R_CMS_RI_INFO_PKEY: {
            if (!certified)
                return R_ERROR_NOT_SUPPORTED;
            R_PKEY *k = const_cast<R_PKEY *>(static_cast<const R_PKEY *>(value));
            R_PKEY *copy = nullptr;
            // The new key is duplicated before the former one is released, so a failed copy leaves
            // the recipient with the key it had.
            const int st = R_PKEY_dup_ef(k, nullptr, 0, &copy);
            if (st)
                return st;
            if (r->priv)
                R_PKEY_free(r->priv);
            r->priv = copy;
            return 0;
        }
        case R_CMS_RI_INFO_KEY_ENC_ALG: {
            const int32_t a = *static_cast<const int *>(value);
            // The id must be one the matching encoder can write: key transport tries the encoding
            // itself, the password kind looks at its block ciphers, and the other two at the key
            // wraps. alg_fixed then stops kekri_wrap from choosing on its own.
            if (r->kind == R_CMS_RECIPIENT_KTRI) {
                Bytes der;
                if (ktri_alg_der(a, &der) != 0)
                    return R_ERROR_NOT_SUPPORTED;
            } else if (r->kind == R_CMS_RECIPIENT_PWRI) {
                if (!row_by_id(kPwriCipherRows, a))
                    return R_ERROR_NOT_SUPPORTED;
            } else if (!row_by_id(kWrapRows, a)) {
                return R_ERROR_NOT_SUPPORTED;
            }
            r->alg = a;
            r->alg_fixed = true;
            return 0;
        }
        case R_CMS_RI_INFO_SKI_FLAG: r->use_ski = *static_cast<const int *>(value) != 0; return 0;
        case R_CMS_RI_INFO_KEK: {
            if (r->kind != R_CMS_RECIPIENT_KEKRI)
                return R_ERROR_NOT_SUPPORTED;
            const R_ITEM *it = static_cast<const R_ITEM *>(value);
            // These are the three AES key lengths, the same ones kKekRows and kWrapRows are built
            // on.
            if (!it->data || (it->len != 16 && it->len != 24 && it->len != 32))
                return R_ERROR_BAD_LENGTH;
            r->kek.wipe();
            r->kek.b.assign(it->data, it->data + it->len);
            return 0;
        }
        case R_CMS_RI_INFO_KEY_ID:
            if (r->kind == R_CMS_RECIPIENT_KEKRI)
                return copy_item(value, &r->key_id);
            if (!certified)
                return R_ERROR_NOT_SUPPORTED;
            return copy_item(value, &r->ski);
        case R_CMS_RI_INFO_KEK_OTHER: {
            // OtherKeyAttribute ::= SEQUENCE { keyAttrId OID, keyAttr ANY OPTIONAL }, as DER
            if (r->kind != R_CMS_RECIPIENT_KEKRI)
                return R_ERROR_NOT_SUPPORTED;
            const R_ITEM *it = static_cast<const R_ITEM *>(value);
            R_CMS_BER seq, oid;
            // The value is spliced into the message unchanged by encode_kekri, so it is checked
            // here: one SEQUENCE of definite length that fills the item exactly and starts with an
            // OID.
            if (!it->data || r_cms_ber_read(it->data, it->len, &seq) != 0 || seq.tag != kTagSeq || seq.indefinite ||
                seq.total != it->len || r_cms_ber_read(seq.content, seq.content_len, &oid) != 0 || oid.tag != kTagOid)
                return R_ERROR_BAD_DATA;
            return copy_item(value, &r->kek_other);
        }
        case R_CMS_RI_INFO_KEK_DATE: {
            if (r->kind != R_CMS_RECIPIENT_KEKRI)
                return R_ERROR_NOT_SUPPORTED;
            char text[32] = {0};
            uint32_t n = 0;
            // The size passed is one less than the buffer, which was cleared before, so strlen
            // finds an end. The stored text leaves the NUL out, in the form decode_kekri also
            // keeps.
            const int st = r_time_to_string(static_cast<const R_TIME *>(value), R_TIME_FMT_GENERALIZEDTIME, text, &n,
                                            sizeof text - 1);
            if (st)
                return st;
            const size_t len = strlen(text);  // the text form ends with its NUL
            if (len == 0)
                return R_ERROR_BAD_DATA;
            r->kek_date.assign(text, text + len);
            return 0;
        }
        case R_CMS_RI_INFO_PASSWORD: {
            if (r->kind != R_CMS_RECIPIENT_PWRI)
                return R_ERROR_NOT_SUPPORTED;
            const R_ITEM *it = static_cast<const R_ITEM *>(value);
            if (!it->data || it->len == 0)
                return R_ERROR_BAD_LENGTH;
            // The former password is wiped before its buffer is reused.
            r->password.wipe();
            r->password.b.assign(it->data, it->data + it->len);
            return 0;
        }
        case R_CMS_RI_INFO_PWRI_ITERATIONS: {
            if (r->kind != R_CMS_RECIPIENT_PWRI)
                return R_ERROR_NOT_SUPPORTED;
            const unsigned int n = *static_cast<const unsigned int *>(value);
            if (n == 0 || n > R_CMS_PWRI_MAX_ITERATIONS)
                return R_ERROR_BAD_RANGE;
            r->iterations = n;
            return 0;
        }
        case R_CMS_RI_INFO_PWRI_KDF:
            if (r->kind != R_CMS_RECIPIENT_PWRI)
                return R_ERROR_NOT_SUPPORTED;
            return pwri_kdf_set(r, const_cast<R_CR *>(static_cast<const R_CR *>(value)));
        case R_CMS_RI_INFO_KDF_DIGEST: {
            if (r->kind != R_CMS_RECIPIENT_KARI)
                return R_ERROR_NOT_SUPPORTED;
            const int32_t d = *static_cast<const int *>(value);
            if (!row_by_id(kKariRows, d))
                return R_ERROR_NOT_SUPPORTED;
            r->kdf_digest = d;
            return 0;
        }
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Builds a recipient from the element at the start of bytes. Octets after it are allowed; consumed
// tells the caller where the next element begins. The caller owns the result, and on failure out
// is null once the arguments have passed the null check.
int r_cms_recip_decode(R_CMS_CTX *owner, unsigned int len, const unsigned char *bytes, unsigned int *consumed,
                       R_CMS_RECIPIENT **out)
{
    if (!owner || !bytes || !out)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    R_CMS_BER whole;
    if (r_cms_ber_read(bytes, len, &whole) != 0)
        return R_ERROR_BAD_DATA;
    unsigned int kind = 0;
    // The outer tag alone tells the kinds apart: key transport is an untagged SEQUENCE, and the
    // others carry [1], [2] and [3].
    switch (whole.tag) {
    case kTagSeq: kind = R_CMS_RECIPIENT_KTRI; break;
    case kTagCtx1Cons: kind = R_CMS_RECIPIENT_KARI; break;
    case kTagCtx2Cons: kind = R_CMS_RECIPIENT_KEKRI; break;
    case kTagCtx3Cons: kind = R_CMS_RECIPIENT_PWRI; break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    R_CMS_RECIPIENT *r = nullptr;
    int st = r_cms_recip_new(owner, kind, &r);
    if (st)
        return st;
    try {
        switch (kind) {
        case R_CMS_RECIPIENT_KTRI: st = decode_ktri(r, whole); break;
        case R_CMS_RECIPIENT_KARI: st = decode_kari(r, whole); break;
        case R_CMS_RECIPIENT_KEKRI: st = decode_kekri(r, whole); break;
        default: st = decode_pwri(r, whole); break;
        }
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    if (st) {
        // Releases the half-filled object, together with the reference it took on the owner.
        r_cms_recip_free(r);
        return st;
    }
    if (consumed)
        *consumed = static_cast<unsigned int>(whole.total);
    *out = r;
    return 0;
}

// Not a pure test: for key agreement with several entries it changes which encrypted key the
// object holds. It is therefore called after decoding and before the unwrap.
int r_cms_recip_match(R_CMS_RECIPIENT *r, R_CERT *cert, int *match)
{
    if (!r || !cert || !match)
        return R_ERROR_NULL_ARG;
    *match = 0;
    if (r->kind != R_CMS_RECIPIENT_KTRI && r->kind != R_CMS_RECIPIENT_KARI)
        return 0;
    // With fewer than two entries the object's fields already are the only candidate, so there is
    // nothing to switch.
    if (r->kind != R_CMS_RECIPIENT_KARI || r->entries.size() < 2)
        return match_one(r, cert, match);
    // the entry that names the certificate becomes the one this object unwraps
    try {
        for (size_t i = 0; i < r->entries.size(); ++i) {
            take_entry(r, i);
            const int st = match_one(r, cert, match);
            if (st || *match)
                return st;
        }
        // The loop has left the last entry in place, so the first is restored and an object
        // without a match looks as it did after decoding.
        take_entry(r, 0);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

}  // extern "C"

// Clears the output first, so the encoders can append to it. Nothing is computed here with keys:
// the encrypted key must already be in the object.
int r_cms_recip_encode(R_CMS_RECIPIENT *r, Bytes *out)
{
    if (!r || !out)
        return R_ERROR_NULL_ARG;
    out->clear();
    try {
        switch (r->kind) {
        case R_CMS_RECIPIENT_KTRI: return encode_ktri(r, out);
        case R_CMS_RECIPIENT_KARI: return encode_kari(r, out);
        case R_CMS_RECIPIENT_KEKRI: return encode_kekri(r, out);
        case R_CMS_RECIPIENT_PWRI: return encode_pwri(r, out);
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Checks the length once for all four kinds, then calls the wrap of the kind. At most 64 octets
// are taken, which also means that the PRF search in pwri_wrap finds a row.
int r_cms_recip_wrap(R_CMS_RECIPIENT *r, const unsigned char *cek, size_t cek_len)
{
    if (!r || !cek || cek_len == 0)
        return R_ERROR_NULL_ARG;
    if (cek_len > kMaxCek)
        return R_ERROR_BAD_LENGTH;
    try {
        switch (r->kind) {
        case R_CMS_RECIPIENT_KTRI: return ktri_wrap(r, cek, cek_len);
        case R_CMS_RECIPIENT_KARI: return kari_wrap(r, cek, cek_len);
        case R_CMS_RECIPIENT_KEKRI: return kekri_wrap(r, cek, cek_len);
        case R_CMS_RECIPIENT_PWRI: return pwri_wrap(r, cek, cek_len);
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

int r_cms_recip_unwrap(R_CMS_RECIPIENT *r, size_t cek_len, R_CMS_SECRET *cek)
{
    if (!r || !cek)
        return R_ERROR_NULL_ARG;
    if (cek_len == 0 || cek_len > kMaxCek)
        return R_ERROR_BAD_LENGTH;
    try {
        int st = 0;
        switch (r->kind) {
        // Key transport returns directly because it already yields cek_len octets on success, if
        // need be random ones. A length error from the check below would reveal what that
        // substitution hides.
        case R_CMS_RECIPIENT_KTRI: return ktri_unwrap(r, cek_len, cek);
        case R_CMS_RECIPIENT_KARI: st = kari_unwrap(r, cek); break;
        case R_CMS_RECIPIENT_KEKRI: st = kekri_unwrap(r, cek); break;
        case R_CMS_RECIPIENT_PWRI: st = pwri_unwrap(r, cek); break;
        default: return R_ERROR_NOT_SUPPORTED;
        }
        // The other kinds learn the key length from the unwrap itself. A key that does not fit the
        // content cipher is wiped rather than handed on.
        if (st == 0 && cek->b.size() != cek_len) {
            cek->wipe();
            return R_ERROR_BAD_LENGTH;
        }
        return st;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

namespace {

// Recipients are information objects of resource (2700, 4, kind) like signers: the kind comes from the item.
int recip_new_by_item(R_CMS_CTX *owner, const R_RES_ITEM *item, R_MEM *, void **out)
{
    // One constructor serves the four resource items; the identifier of the item it was found
    // through is the kind to create. The memory argument is left unnamed, as a recipient is made
    // with new.
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    R_CMS_RECIPIENT *r = nullptr;
    const int st = r_cms_recip_new(owner, item->identifier, &r);
    if (st == 0)
        *out = r;
    return st;
}

// The heads pair a kind with the shared constructor. Each kind must equal the identifier of the
// item below that points to its head, because the constructor goes by the item.
const R_CMS_INFO_HEAD kRecipKtri = {1, R_CMS_RECIPIENT_KTRI, recip_new_by_item};
const R_CMS_INFO_HEAD kRecipKari = {1, R_CMS_RECIPIENT_KARI, recip_new_by_item};
const R_CMS_INFO_HEAD kRecipKekri = {1, R_CMS_RECIPIENT_KEKRI, recip_new_by_item};
const R_CMS_INFO_HEAD kRecipPwri = {1, R_CMS_RECIPIENT_PWRI, recip_new_by_item};

}  // namespace

// Resource entries through which r_cms_info_new reaches the recipients by type, subtype and kind.
// The last field points to the head with the constructor.
extern "C" const R_RES_ITEM r_cms_recip_ktri_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_INFO,
    R_CMS_RECIPIENT_KTRI,
    R_RES_FLAG_EXACT_ID,
    &r_res_provider_vks,
    r_res_item_method_default,
    nullptr,
    &kRecipKtri,
};
extern "C" const R_RES_ITEM r_cms_recip_kari_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_INFO,
    R_CMS_RECIPIENT_KARI,
    R_RES_FLAG_EXACT_ID,
    &r_res_provider_vks,
    r_res_item_method_default,
    nullptr,
    &kRecipKari,
};
extern "C" const R_RES_ITEM r_cms_recip_kekri_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_INFO,
    R_CMS_RECIPIENT_KEKRI,
    R_RES_FLAG_EXACT_ID,
    &r_res_provider_vks,
    r_res_item_method_default,
    nullptr,
    &kRecipKekri,
};
extern "C" const R_RES_ITEM r_cms_recip_pwri_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_INFO,
    R_CMS_RECIPIENT_PWRI,
    R_RES_FLAG_EXACT_ID,
    &r_res_provider_vks,
    r_res_item_method_default,
    nullptr,
    &kRecipPwri,
};

namespace r_cms {

// Fills the buffer from the context's default generator, which may deliver less than was asked
// for. If 32 octets are wanted and 20 arrive, the next request is for 12, placed behind them.
int env_random(R_CMS_CTX *ctx, unsigned char *out, size_t n)
{
    R_CR_CTX *cr = nullptr;
    R_CR *rnd = nullptr;
    int st = r_cms_ctx_get_info(ctx, R_CMS_CTX_INFO_CR_CTX, &cr);
    if (st == 0)
        st = R_CR_CTX_get_info(cr, R_CR_CTX_INFO_ID_DEFAULT_RANDOM, &rnd);
    size_t have = 0;
    while (st == 0 && have < n) {
        unsigned int got = 0;
        st = R_CR_random_bytes(rnd, static_cast<unsigned int>(n - have), out + have, &got);
        if (st == 0 && got == 0)
            st = R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE;  // a generator that stalls is not asked forever
        have += got;
    }
    // A partly filled buffer is cleansed as a whole, so that a caller who overlooks the status
    // does not go on with some random and some stale octets.
    if (st)
        R_MEM_cleanse(out, n);
    return st;
}

// Makes a secret key object from raw octets in the library context. The caller owns the result;
// kw_run puts it straight into an SKey, which releases it.
int env_skey(R_CMS_CTX *ctx, const unsigned char *p, size_t n, R_SKEY **out)
{
    R_LIB_CTX *lib = nullptr;
    const int st = r_cms_ctx_get_info(ctx, R_CMS_CTX_INFO_LIB_CTX, &lib);
    if (st)
        return st;
    R_ITEM it{static_cast<unsigned int>(n), const_cast<unsigned char *>(p)};
    return R_SKEY_new_ef(lib, nullptr, 0, &it, out);
}

// Gives access to the octets of a key object without copying them, so they must be copied before
// the key is released.
int env_skey_bytes(R_SKEY *k, const unsigned char **p, size_t *n)
{
    R_ITEM it{0, nullptr};
    const int st = R_SKEY_get_info(k, R_SKEY_INFO_ID_BYTES, &it);
    if (st)
        return st;
    *p = it.data;
    *n = it.len;
    return 0;
}

// Appends a SEQUENCE of the OID and the parameters. params is a complete encoded element, or empty
// to leave the field out: the octets 05 00 after a 9-octet OID give 30 0d 06 09, the OID and 05
// 00.
void env_put_alg(Bytes &out, const Bytes &oid, const Bytes &params)
{
    Bytes body;
    put_tlv(body, kTagOid, oid);
    body.insert(body.end(), params.begin(), params.end());
    put_tlv(out, kTagSeq, body);
}

// Collects the differences of all n octets before looking at the result, so the running time does
// not show where two values first differ. Both buffers must hold n octets; with n of 0 the answer
// is true.
bool env_ct_equal(const unsigned char *a, const unsigned char *b, size_t n)
{
    uint32_t diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<uint32_t>(a[i] ^ b[i]);
    return ri_ct_mask_eq(diff, 0) != 0;
}

}  // namespace r_cms
