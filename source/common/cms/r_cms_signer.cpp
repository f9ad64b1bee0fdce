// One SignerInfo: its identifier, the digest and signature algorithms chosen
// for the signer's key, the signed and unsigned attribute lists and the
// signature, with signing over a content digest and its verification.
// Signed attributes, when present, are what the signature covers; they must
// then carry the content type and the content digest.
#include "source/common/cms/r_cms_signer_int.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "r_alg_params.h"
#include "r_error.h"
#include "r_mem.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/crypto/r_alg_params_int.h"
#include "source/common/oid/r_oid_int.h"
#include "source/common/time/r_time_int.h"

namespace r_cms {

// Attribute type OIDs are held as contents octets only, without tag and length: put_tlv adds the
// header when an attribute is encoded, and find_attr compares these bytes with the contents that
// decode_attrs stored.
const Bytes kOidContentType = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
const Bytes kOidMessageDigest = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
const Bytes kOidSigningTime = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x05};
const Bytes kOidCounterSignature = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x06};

namespace {

// Largest digest in bytes, the 64 of SHA-512 and SHA3-512; longer caller digests are turned away
// before they are stored or used.
constexpr size_t kMaxDigest = 64;
constexpr uint8_t kTagSet = 0x31, kTagSeq = 0x30, kTagOid = 0x06, kTagInt = 0x02, kTagOctets = 0x04;
// The context tags take the place of universal ones: 0x80 marks a key identifier, 0xa0 the signed
// attribute set and 0xa1 the unsigned one, where the sets would otherwise carry 0x31.
constexpr uint8_t kTagCtx0Prim = 0x80, kTagCtx0Cons = 0xa0, kTagCtx1Cons = 0xa1;
// kRawDsa and kRawEcdsa also stand as scheme numbers in kSchemes and in the decoder, so raw_of
// hands them back unchanged.
constexpr int kRawRsa = R_CR_ID_RSA_PKCS1, kRawPss = R_CR_ID_RSA_PSS_BASE, kRawDsa = 116, kRawEcdsa = R_CR_ID_ECDSA;
constexpr int kBitsPerByte = 8;

// Bare key algorithms that name no digest (the digest comes from digestAlgorithm).
const unsigned char kOidRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const unsigned char kOidEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const unsigned char kOidDsa[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};
const unsigned char kOidSki[] = {0x55, 0x1d, 0x0e};

// A digest and its output length in bytes.
struct DigestRow {
    int32_t id;
    unsigned int len;
};
// Searched in this order when a key gets its algorithms.
const DigestRow kDigests[] = {
    {R_CR_ID_SHA256, 32},     {R_CR_ID_SHA512, 64},     {R_CR_ID_SHA224, 28},   {R_CR_ID_SHA384, 48},
    {R_CR_ID_SHA512_224, 28}, {R_CR_ID_SHA512_256, 32}, {R_CR_ID_SHA3_256, 32}, {R_CR_ID_SHA3_512, 64},
    {R_CR_ID_SHA3_224, 28},   {R_CR_ID_SHA3_384, 48},   {R_CR_ID_SHA1, 20},     {R_CR_ID_MD5, 16},
};
// Ties a key type to a signature scheme and to the room it needs: a digest of len bytes fits when
// len * mul + add is no more than the key size in bytes. With mul 2 and add 1, SHA-512 needs 129
// bytes, so a 1024-bit RSA key (128 bytes) is passed over while SHA-256 (65 bytes) fits.
struct SchemeRow {
    int key_type;
    int32_t scheme;
    unsigned int mul, add;
};
// Row order is preference order within one digest: an RSA key gets PKCS1 wherever that pairing
// exists and its parameters can be made, and the PSS rows are tried after it.
const SchemeRow kSchemes[] = {
    {R_PKEY_TYPE_RSA, R_CR_ID_RSA_PKCS1, 1, 0},
    {R_PKEY_TYPE_RSA, R_CR_ID_RSA_PSS, 2, 1},
    {R_PKEY_TYPE_RSA, R_CR_ID_RSA_PSS_SHA512, 2, 1},
    {R_PKEY_TYPE_RSA, R_CR_ID_RSA_PSS_SHA1, 2, 1},
    {R_PKEY_TYPE_DSA, kRawDsa, 1, 0},
    {R_PKEY_TYPE_ECC, kRawEcdsa, 1, 0},
};

// Returns 0 for a digest missing from kDigests, and callers use that 0 as the test for an
// unsupported digest.
unsigned int digest_len_of(int32_t id)
{
    for (const DigestRow &r : kDigests)
        if (r.id == id)
            return r.len;
    return 0;
}

// Frees the parameters on each way out of a function, so the early returns need no cleanup of
// their own.
struct Params {
    R_ALG_PARAMS *p = nullptr;
    ~Params()
    {
        R_ALG_PARAMS_free(p);
    }
};
// Owns a signature operation in the same way; raw_op may fail after creating it, and the caller's
// Op still releases it.
struct Op {
    R_CR *p = nullptr;
    ~Op()
    {
        R_CR_delete(&p);
    }
};

// The n == 0 test keeps memcmp away from null pointers when both sides are empty.
bool eq(const Bytes &a, const unsigned char *b, size_t n)
{
    return a.size() == n && (n == 0 || memcmp(a.data(), b, n) == 0);
}

// The raw signature operation under a signature algorithm: it signs or checks
// a digest computed elsewhere.
int raw_of(int32_t scheme, int32_t *raw)
{
    switch (scheme) {
    case R_CR_ID_RSA_PKCS1: *raw = kRawRsa; return 0;
    case kRawDsa: *raw = kRawDsa; return 0;
    case kRawEcdsa: *raw = kRawEcdsa; return 0;
    // The PSS variants share one raw operation; which digest is meant is told to it separately in
    // raw_op.
    case R_CR_ID_RSA_PSS:
    case R_CR_ID_RSA_PSS_SHA1:
    case R_CR_ID_RSA_PSS_SHA224:
    case R_CR_ID_RSA_PSS_SHA384:
    case R_CR_ID_RSA_PSS_SHA512:
    case R_CR_ID_RSA_PSS_SHA512_224:
    case R_CR_ID_RSA_PSS_SHA512_256:
    case R_CR_ID_RSA_PSS_SHA3_224:
    case R_CR_ID_RSA_PSS_SHA3_256:
    case R_CR_ID_RSA_PSS_SHA3_384:
    case R_CR_ID_RSA_PSS_SHA3_512: *raw = kRawPss; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// A raw operation for the algorithm that the AlgorithmIdentifier DER names,
// initialised with the key and told the digest it signs.
int raw_op(R_CR_CTX *cr, R_MEM *mem, const Bytes &alg, R_PKEY *key, bool sign, Op *op)
{
    // The parameters are needed only during set-up: PSS settings are copied into the operation at
    // the end, and this object then goes away.
    Params params;
    int st = r_alg_params_new_from_der(cr, mem, R_CR_CLASS_SIGNATURE, r_oid_table_signatures(), nullptr, 0,
                                       static_cast<unsigned int>(alg.size()), alg.data(), nullptr, &params.p);
    int32_t alg_id = 0, digest = 0, scheme = 0, key_type = -1, raw = 0;
    if (st == 0)
        st = R_ALG_PARAMS_get_info(params.p, R_ALG_PARAMS_INFO_ALG_ID, &alg_id);
    // Splits the combined algorithm into digest, scheme and the key type it requires; the three
    // steps below each use one of them.
    if (st == 0)
        st = r_sig_alg_map(alg_id, &digest, &scheme, &key_type);
    if (st == 0)
        st = raw_of(scheme, &raw);
    // Checked before an operation exists, so a key of the wrong kind gives R_ERROR_BAD_TYPE, which
    // r_cms_signer_verify reports as a failed signature and not as an error of the call.
    if (st == 0 && R_PKEY_get_type(key) != key_type)
        st = R_ERROR_BAD_TYPE;
    if (st == 0)
        st = R_CR_new_ef(cr, mem, R_CR_CLASS_SIGNATURE, raw, 0, &op->p);
    if (st == 0)
        st = sign ? R_CR_sign_init(op->p, key) : R_CR_verify_init(op->p, key);
    // RSA and DSA operations are told which digest they are given; the ECDSA one works on the
    // digest bytes alone and is not told.
    if (st == 0 && raw != kRawEcdsa)
        st = R_CR_set_info(op->p, R_CR_INFO_ID_SIG_DIGEST, &digest);
    // PSS has further settings in its AlgorithmIdentifier, so the parsed parameters are stored
    // into the operation, after the init call that set its key.
    if (st == 0 && raw == kRawPss)
        st = R_ALG_PARAMS_ctrl(params.p, R_ALG_PARAMS_CTRL_STORE, 0, op->p);
    return st;
}

}  // namespace

// Appends one element to out, header first. The value must not lie inside out itself, because the
// header may make the vector reallocate before the value is copied.
void put_tlv(Bytes &out, uint8_t tag, const unsigned char *v, size_t n)
{
    r_der::put_header(out, tag, n);
    out.insert(out.end(), v, v + n);
}
void put_tlv(Bytes &out, uint8_t tag, const Bytes &v)
{
    put_tlv(out, tag, v.data(), v.size());
}

// Reads the elements of a constructed BER body one after the other.
int BerWalk::next(R_CMS_BER *e)
{
    // An exhausted body gives R_ERROR_NOT_FOUND, which tells the end apart from a malformed
    // element.
    if (n_ == 0)
        return R_ERROR_NOT_FOUND;
    const int st = r_cms_ber_read(p_, n_, e);
    if (st)
        return st;
    // The walk moves on only after a good read, so a failed call leaves it at the same element.
    p_ += e->total;
    n_ -= e->total;
    return 0;
}
// Reads the element once into a scratch copy to check its tag and then takes it through next, so a
// mismatch leaves both the position and the caller's element as they were.
int BerWalk::expect(uint8_t tag, R_CMS_BER *e)
{
    R_CMS_BER x;
    if (n_ == 0 || r_cms_ber_read(p_, n_, &x) != 0 || x.tag != tag)
        return R_ERROR_BAD_DATA;
    return next(e);
}
// Looks at the first byte only and reads no length; the decoder uses it to see whether an optional
// field is there before committing to it.
bool BerWalk::peek_tag(uint8_t tag) const
{
    return n_ > 0 && p_[0] == tag;
}

// Builds the digest AlgorithmIdentifier with the OID alone and no parameters field. A 9-byte OID
// gives a body of 11 bytes and 13 in all. out is left alone when the digest has no OID in the
// table.
int digest_alg_der(int32_t digest, Bytes *out)
{
    const unsigned char *oid = nullptr;
    int32_t n = 0;
    const int st = r_oid_table_der_by_number(r_oid_table_digests(), digest, &oid, &n);
    if (st)
        return st;
    Bytes body;
    put_tlv(body, kTagOid, oid, static_cast<size_t>(n));
    out->clear();
    put_tlv(*out, kTagSeq, body);
    return 0;
}

// The digest named by a digestAlgorithm field; a signature algorithm in that
// place gives its digest part.
int digest_from_alg(const unsigned char *der, size_t len, int32_t *digest)
{
    R_CMS_BER seq, oid;
    // The SEQUENCE must fill the given length exactly. What follows the OID inside it, such as a
    // NULL, is not examined.
    if (r_cms_ber_read(der, len, &seq) != 0 || seq.tag != kTagSeq || seq.total != len)
        return R_ERROR_BAD_DATA;
    BerWalk w(seq.content, seq.content_len);
    if (w.expect(kTagOid, &oid) != 0)
        return R_ERROR_BAD_DATA;
    int32_t id = 0;
    // The digest table is tried first, and a hit counts only if kDigests knows its length, since
    // later length checks depend on that.
    if (r_oid_table_id_of(r_oid_table_digests(), oid.content, static_cast<int32_t>(oid.content_len), &id) == 0 &&
        digest_len_of(id) != 0) {
        *digest = id;
        return 0;
    }
    int32_t scheme = 0;
    // Falls back to the signature table, where r_sig_alg_map writes the digest part to *digest; an
    // OID naming SHA-256 with RSA thus yields SHA-256.
    if (r_oid_table_id_of(r_oid_table_signatures(), oid.content, static_cast<int32_t>(oid.content_len), &id) == 0 &&
        r_sig_alg_map(id, digest, &scheme, nullptr) == 0 && digest_len_of(*digest) != 0)
        return 0;
    return R_ERROR_NOT_SUPPORTED;
}

}  // namespace r_cms

using namespace r_cms;

// Releases what the signer holds except its reference on the owner, which r_cms_signer_free gives
// back after this has run. The attached object is freed only if a free function came with it.
R_CMS_SIGNER::~R_CMS_SIGNER()
{
    if (key)
        R_PKEY_delete(&key);
    if (cert)
        R_CERT_delete(cert);
    if (attached && attached_free)
        attached_free(attached);
    if (!content_digest.empty())
        R_MEM_cleanse(content_digest.data(), content_digest.size());
}

namespace {

// The identifier kind from what is stored: 3 by key identifier, 1 by issuer and serial, else 0.
void recompute_kind(R_CMS_SIGNER *s)
{
    // The flag alone is not enough: with no key identifier stored, the issuer and serial still
    // decide the kind.
    if ((s->flags & R_CMS_SIGNER_FLAG_SKI) && !s->ski.empty())
        s->id_kind = 3;
    else if (!s->issuer.empty() && !s->serial.empty())
        s->id_kind = 1;
    else
        s->id_kind = 0;
}

// Finds the subject key identifier among the certificate's extensions. A certificate without one
// is no error: the result is 0 with ski empty, so callers test ski for emptiness.
int cert_ski(R_CERT *cert, Bytes *ski)
{
    ski->clear();
    R_CERT_INFO_TYPED ext{};
    if (R_CERT_get_info(cert, R_CERT_INFO_EXTENSIONS, &ext) != 0 || ext.len == 0 || !ext.data)
        return 0;
    r_der::Elem seq, e, oid, v;
    if (r_der::read(ext.data, ext.len, &seq) != 0)
        return R_ERROR_BAD_DATA;
    r_der::Cursor c(seq);
    while (!c.done()) {
        if (c.next(&e) != 0)
            return R_ERROR_BAD_DATA;
        r_der::Cursor ec(e);
        if (ec.next(&oid) != 0 || oid.len != sizeof(kOidSki) || memcmp(oid.body, kOidSki, oid.len) != 0)
            continue;
        // An extension may have a critical BOOLEAN between its OID and its value, so elements are
        // skipped until the OCTET STRING.
        while (ec.next(&v) == 0 && v.tag != r_der::kTagOctetString) {}
        r_der::Elem inner;
        // The extension value wraps a second OCTET STRING holding the identifier: in 04 16 04 14
        // followed by 20 bytes, v has a 22-byte body and inner the 20 bytes that are kept.
        if (v.tag == r_der::kTagOctetString && r_der::read(v.body, v.len, &inner) == 0 &&
            inner.tag == r_der::kTagOctetString)
            ski->assign(inner.body, inner.body + inner.len);
        return 0;
    }
    return 0;
}

}  // namespace

namespace r_cms {

// Copies everything, so the attribute does not depend on the caller's buffers. A tag above 0 means
// value is the contents of a single element; tag 0 means value is the whole contents of the SET.
Attr make_attr(const unsigned char *oid, size_t oid_len, int tag, const unsigned char *v, size_t n)
{
    Attr a;
    a.oid.assign(oid, oid + oid_len);
    a.tag = tag;
    a.value.assign(v, v + n);
    return a;
}

// Wraps the OID and the value set in a SEQUENCE. A content type attribute with a 9-byte OID as its
// value has an 11-byte OID element and a 13-byte SET, so its body is 24 bytes and the result
// starts 30 18.
Bytes encode_attr(const Attr &a)
{
    Bytes body, set;
    put_tlv(body, kTagOid, a.oid);
    if (a.tag > 0)
        put_tlv(set, static_cast<uint8_t>(a.tag), a.value);
    else
        set = a.value;  // the values as received
    put_tlv(body, kTagSet, set);
    Bytes out;
    put_tlv(out, kTagSeq, body);
    return out;
}

// The SET OF attributes with the SET tag; sorted into DER order when asked.
Bytes encode_attrs(const std::vector<Attr> &list, bool sort)
{
    std::vector<Bytes> enc;
    enc.reserve(list.size());
    for (const Attr &a : list)
        enc.push_back(encode_attr(a));
    // Comparing the complete encodings byte by byte gives the DER order of a SET OF; no element
    // can be a mere prefix of another because each starts with its own length. Unsorted, the list
    // order is kept.
    if (sort)
        std::sort(enc.begin(), enc.end());
    Bytes body;
    for (const Bytes &e : enc)
        body.insert(body.end(), e.begin(), e.end());
    Bytes out;
    put_tlv(out, kTagSet, body);
    return out;
}

// Takes the contents of the attribute set, without its tag and length. Attributes collect in a
// local list that is swapped in at the end, so an error leaves *out as it was. An empty body gives
// an empty list.
int decode_attrs(const unsigned char *p, size_t n, std::vector<Attr> *out)
{
    std::vector<Attr> list;
    BerWalk w(p, n);
    R_CMS_BER a, oid, set;
    while (!w.done()) {
        if (w.expect(kTagSeq, &a) != 0)
            return R_ERROR_BAD_DATA;
        BerWalk aw(a.content, a.content_len);
        // Each attribute must be exactly an OID and a SET with nothing after them.
        if (aw.expect(kTagOid, &oid) != 0 || oid.content_len == 0 || aw.expect(kTagSet, &set) != 0 || !aw.done())
            return R_ERROR_BAD_DATA;
        Attr at;
        at.oid.assign(oid.content, oid.content + oid.content_len);
        BerWalk sw(set.content, set.content_len);
        R_CMS_BER v;
        if (sw.next(&v) != 0)
            return R_ERROR_BAD_DATA;  // an attribute holds at least one value
        // One value with a tag from 1 to 0x1e is stored as tag and contents, for example 0x17 for
        // a UTCTime. Several values, or a constructed one such as a SEQUENCE (0x30), go in under
        // tag 0 with their headers kept, so readers must look at the tag before using the value.
        if (sw.done() && v.tag > 0 && v.tag < 0x1f && !v.indefinite) {
            at.tag = v.tag;
            at.value.assign(v.content, v.content + v.content_len);
        } else {
            at.tag = 0;
            at.value.assign(set.content, set.content + set.content_len);
        }
        list.push_back(std::move(at));
    }
    out->swap(list);
    return 0;
}

// index counts from 0 among attributes with this OID only, because it is decremented just on a
// match. The pointer returned leads into the list and is lost when the list changes.
const Attr *find_attr(const std::vector<Attr> &list, const Bytes &oid, int index)
{
    for (const Attr &a : list)
        if (a.oid == oid && index-- == 0)
            return &a;
    return nullptr;
}

}  // namespace r_cms

namespace {

// Keeps attributes in the list they belong to: content type, message digest and signing time may
// not be unsigned, and a countersignature may not be signed.
bool refused(const Bytes &oid, bool unsigned_list)
{
    if (unsigned_list)
        return oid == kOidContentType || oid == kOidMessageDigest || oid == kOidSigningTime;
    return oid == kOidCounterSignature;
}

int owner_cr(R_CMS_SIGNER *s, R_CR_CTX **cr)
{
    return r_cms_ctx_get_info(s->owner, R_CMS_CTX_INFO_CR_CTX, cr);
}

// The digest and signature algorithms for the key (flag 2 choose again, 4
// fall back to any digest, 8 no fallback).
int choose(R_CMS_SIGNER *s, int flags, int32_t want)
{
    // A choice already made stands until flag 2 asks for a new one. This also lets a decoded
    // signer, which has algorithms but perhaps no key, pass without reaching the key test.
    if (s->fixed && s->digest_id && !(flags & 2))
        return 0;
    if (!s->key)
        return R_ERROR_DENIED;
    // With no digest asked for, the one already set is preferred; if that is 0 as well, the search
    // runs over the whole table.
    if (want == 0)
        want = s->digest_id;
    R_CR_CTX *cr = nullptr;
    int st = owner_cr(s, &cr);
    if (st)
        return st;
    const int bits = R_PKEY_get_size(s->key);
    // Rounds bits up to whole bytes: a size of 521 gives 66, so a 64-byte SHA-512 digest fits,
    // while 256 gives 32 and rules it out.
    const unsigned int key_bytes = static_cast<unsigned int>((bits + kBitsPerByte - 1) / kBitsPerByte);
    const int type = R_PKEY_get_type(s->key);
    for (int pass = 0; pass < 2; ++pass) {
        for (const DigestRow &d : kDigests) {
            if (want && d.id != want)
                continue;
            for (const SchemeRow &r : kSchemes) {
                if (r.key_type != type || d.len * r.mul + r.add > key_bytes)
                    continue;
                int32_t sig = 0;
                // Not every digest and scheme pair has a signature algorithm; a pair without one,
                // or whose parameters cannot be made for this key, is skipped and the search goes
                // on.
                if (r_sig_alg_from_parts(nullptr, d.id, r.scheme, &sig) != 0)
                    continue;
                Params params;
                R_ITEM der{0, nullptr};
                if (r_sig_params_new(cr, s->mem, sig, s->key, &params.p, &der) != 0 || !der.data)
                    continue;
                Bytes dder;
                if (digest_alg_der(d.id, &dder) != 0)
                    continue;
                // The fields are stored together and only after every step for the pair has
                // worked, so a failed search leaves the earlier choice whole.
                s->digest_id = d.id;
                s->sig_id = sig;
                s->digest_alg = dder;
                s->sig_alg.assign(der.data, der.data + der.len);
                s->verify_alg = s->sig_alg;
                s->fixed = true;
                return 0;
            }
        }
        // A second pass runs only when a particular digest was wanted, flag 4 allows another one
        // and flag 8 is not set; want is then cleared so that any digest qualifies.
        if (!((flags & 4) && want && !(flags & 8)))
            break;
        want = 0;
    }
    return R_ERROR_NOT_AVAILABLE;
}

// Stores the certificate and takes the signer's identifiers from it. With keep the caller's object
// is shared by reference count, otherwise a duplicate is held; either way the signer has its own
// reference to delete.
int set_cert(R_CMS_SIGNER *s, R_CERT *cert, bool keep)
{
    R_CERT *c = cert;
    int st = 0;
    if (keep)
        st = R_CERT_ctrl(cert, R_CERT_CTRL_ADD_REF, nullptr);
    else
        st = R_CERT_dup(cert, 0, &c);
    if (st)
        return st;
    R_CERT_INFO_TYPED issuer{};
    R_ITEM serial{0, nullptr};
    Bytes ski;
    const bool has_issuer = R_CERT_get_info(c, R_CERT_INFO_ISSUER, &issuer) == 0 && issuer.len > 0;
    const bool has_serial = R_CERT_get_info(c, R_CERT_INFO_SERIAL, &serial) == 0 && serial.len > 0;
    cert_ski(c, &ski);
    // A certificate must offer issuer and serial together, or a key identifier; otherwise the new
    // reference is dropped and the signer keeps its former certificate and identifiers.
    if (!(has_issuer && has_serial) && ski.empty()) {
        R_CERT_delete(c);
        return R_ERROR_FAILED;
    }
    // The old certificate goes only after the new reference is held, so setting the same shared
    // object again does not destroy it in between.
    if (s->cert)
        R_CERT_delete(s->cert);
    s->cert = c;
    s->issuer = has_issuer ? Bytes(issuer.data, issuer.data + issuer.len) : Bytes();
    s->serial = has_serial ? Bytes(serial.data, serial.data + serial.len) : Bytes();
    s->ski = ski;
    // The stored identifiers have changed, so the kind must be worked out again; the key
    // identifier flag decides between them when both are present.
    recompute_kind(s);
    return 0;
}

// Adds or replaces one attribute in the signed or unsigned list, copying the caller's bytes. Empty
// OIDs and empty values are rejected.
int add_attr(R_CMS_SIGNER *s, const R_CMS_ATTR *a, bool unsigned_list, bool replace)
{
    if (!a || !a->oid || !a->value)
        return R_ERROR_NULL_ARG;
    if (a->oid_len == 0 || a->value_len == 0)
        return R_ERROR_BAD_DATA;
    Attr at = make_attr(a->oid, a->oid_len, a->tag, a->value, a->value_len);
    if (refused(at.oid, unsigned_list))
        return R_ERROR_BAD_TYPE;
    std::vector<Attr> &list = unsigned_list ? s->uattrs : s->sattrs;
    // a changed list is encoded anew: the bytes as received no longer stand for it
    (unsigned_list ? s->unsigned_der : s->signed_der).clear();
    // In the signed list an attribute of the same type is always replaced, whatever the flag. In
    // the unsigned list index picks which one: with two countersignatures, replacing index 1
    // overwrites the second, and index 2 finds nothing and is appended.
    if (replace || !unsigned_list) {
        int idx = unsigned_list ? a->index : 0;
        for (Attr &x : list)
            if (x.oid == at.oid && idx-- == 0) {
                x = std::move(at);
                return 0;
            }
    }
    list.push_back(std::move(at));
    return 0;
}

// The bytes a signature with signed attributes covers: the attribute set with the SET OF tag.
Bytes signed_part(const R_CMS_SIGNER *s)
{
    // Works on a copy because signed_der may hold received bytes under tag 0xa0. Only the first
    // byte changes, a0 3c becoming 31 3c, so length and contents stay exactly what was signed.
    Bytes d = s->signed_der;
    if (!d.empty())
        d[0] = kTagSet;
    return d;
}

}  // namespace

extern "C" {

// Creates an empty signer that holds a reference on its owner for as long as it lives. Without a
// mem argument the owner's is used.
int r_cms_signer_new(R_CMS_CTX *owner, R_MEM *mem, R_CMS_SIGNER **out)
{
    if (!owner || !out)
        return R_ERROR_NULL_ARG;
    R_CMS_SIGNER *s = new (std::nothrow) R_CMS_SIGNER;
    if (!s)
        return R_ERROR_ALLOC_FAILURE;
    if (!mem)
        r_cms_ctx_get_info(owner, R_CMS_CTX_INFO_MEM, &mem);
    s->owner = owner;
    s->mem = mem;
    r_cms_ctx_add_ref(owner);
    *out = s;
    return 0;
}

int r_cms_signer_free(R_CMS_SIGNER *s)
{
    if (!s)
        return R_ERROR_NULL_ARG;
    if (--s->refs == 0) {
        // The owner is read before the delete and released after it: the signer's key and memory
        // object may depend on the owner while the destructor runs.
        R_CMS_CTX *owner = s->owner;
        delete s;
        r_cms_ctx_free(owner);
    }
    return 0;
}

int r_cms_signer_add_ref(R_CMS_SIGNER *s)
{
    if (!s)
        return R_ERROR_NULL_ARG;
    ++s->refs;
    return 0;
}

// What out points to depends on id. Items, attributes, the certificate and the owner are lent, not
// copied and with no reference added, so they hold only until the signer is changed or freed.
int r_cms_signer_get_info(R_CMS_SIGNER *s, int id, void *out)
{
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    // An empty field counts as absent, so a caller never gets an item of length 0 from here.
    auto give = [out](const Bytes &b) {
        if (b.empty())
            return R_ERROR_NOT_FOUND;
        *static_cast<R_ITEM *>(out) =
            R_ITEM{static_cast<unsigned int>(b.size()), const_cast<unsigned char *>(b.data())};
        return 0;
    };
    auto give_attr = [out](const Attr *a) {
        if (!a)
            return R_ERROR_NOT_FOUND;
        R_CMS_ATTR *r = static_cast<R_CMS_ATTR *>(out);
        r->oid = a->oid.data();
        r->oid_len = static_cast<unsigned int>(a->oid.size());
        r->tag = a->tag;
        r->value = a->value.data();
        r->value_len = static_cast<unsigned int>(a->value.size());
        return 0;
    };
    int st = 0;
    switch (id) {
    case R_CMS_SIGNER_INFO_SKI: return give(s->ski);
    case R_CMS_SIGNER_INFO_ISSUER: return give(s->issuer);
    case R_CMS_SIGNER_INFO_SERIAL: return give(s->serial);
    case R_CMS_SIGNER_INFO_SIG_ALG:
        // Asking for an algorithm can also make the choice: with a key set and nothing fixed,
        // choose picks and stores one here, and later signing uses it. Without a key an unfixed
        // signer gives R_ERROR_DENIED.
        if ((st = choose(s, 4, 0)) == 0)
            *static_cast<int *>(out) = s->sig_id;
        return st;
    // The identifier kind doubles as the version: 1 or 3, or 0 while no usable identifier is set.
    case R_CMS_SIGNER_INFO_VERSION: *static_cast<int *>(out) = s->id_kind; return 0;
    case R_CMS_SIGNER_INFO_CERT_GET:
        if (!s->cert)
            return R_ERROR_NOT_FOUND;
        *static_cast<R_CERT **>(out) = s->cert;
        return 0;
    case R_CMS_SIGNER_INFO_DIGEST_ALG:
        if ((st = choose(s, 4, 0)) == 0)
            *static_cast<int *>(out) = s->digest_id;
        return st;
    case R_CMS_SIGNER_INFO_SKI_FLAG: *static_cast<int *>(out) = (s->flags & R_CMS_SIGNER_FLAG_SKI) ? 1 : 0; return 0;
    case R_CMS_SIGNER_INFO_SIGNED_ATTR:
    case R_CMS_SIGNER_INFO_UNSIGNED_ATTR: {
        const std::vector<Attr> &l = id == R_CMS_SIGNER_INFO_SIGNED_ATTR ? s->sattrs : s->uattrs;
        // The attribute structure is input as well as output: the caller sets index, here a
        // position in the whole list and not a count per OID.
        const int i = static_cast<R_CMS_ATTR *>(out)->index;
        if (i < 0 || static_cast<size_t>(i) >= l.size())
            return R_ERROR_BAD_RANGE;
        return give_attr(&l[static_cast<size_t>(i)]);
    }
    case R_CMS_SIGNER_INFO_SIGNED_BY_OID:
    case R_CMS_SIGNER_INFO_UNSIGNED_BY_OID:
    case R_CMS_SIGNER_INFO_ATTR_BY_OID: {
        R_CMS_ATTR *r = static_cast<R_CMS_ATTR *>(out);
        if (!r->oid)
            return R_ERROR_NULL_ARG;
        const Bytes oid(r->oid, r->oid + r->oid_len);
        const Attr *a = nullptr;
        // The general lookup tries the signed list first and the unsigned one only if nothing was
        // found there; index starts afresh in each list.
        if (id != R_CMS_SIGNER_INFO_UNSIGNED_BY_OID)
            a = find_attr(s->sattrs, oid, r->index);
        if (!a && id != R_CMS_SIGNER_INFO_SIGNED_BY_OID)
            a = find_attr(s->uattrs, oid, r->index);
        return give_attr(a);
    }
    case R_CMS_SIGNER_INFO_CONTENT_TYPE: {
        const Attr *a = find_attr(s->sattrs, kOidContentType);
        return a ? give(a->value) : R_ERROR_NOT_FOUND;
    }
    case R_CMS_SIGNER_INFO_MESSAGE_DIGEST: {
        const Attr *a = find_attr(s->sattrs, kOidMessageDigest);
        return a ? give(a->value) : R_ERROR_NOT_FOUND;
    }
    case R_CMS_SIGNER_INFO_SIGNING_TIME: {
        // the signed signing time into the caller's time object
        const Attr *a = find_attr(s->sattrs, kOidSigningTime);
        if (!a)
            return R_ERROR_NOT_FOUND;
        // The stored tag tells which of the two time forms the text has; an attribute kept under
        // tag 0 is refused.
        int format = 0;
        if (a->tag == static_cast<int>(r_der::kTagUtcTime))
            format = R_TIME_FMT_UTCTIME;
        else if (a->tag == static_cast<int>(r_der::kTagGeneralizedTime))
            format = R_TIME_FMT_GENERALIZEDTIME;
        else
            return R_ERROR_BAD_DATA;
        return r_time_from_string(static_cast<R_TIME *>(out), format, a->value.data(),
                                  static_cast<uint32_t>(a->value.size()));
    }
    case R_CMS_SIGNER_INFO_COUNTERSIG: {
        R_CMS_ATTR *r = static_cast<R_CMS_ATTR *>(out);
        const Attr *a = find_attr(s->uattrs, kOidCounterSignature, r->index);
        if (!a)
            return R_ERROR_NOT_FOUND;
        // index is left as the caller set it, so a loop can raise it up to the countersignature
        // count. A decoded countersignature has tag 0 and its SEQUENCE header in value, while one
        // set through this interface has tag 0x30 and the contents alone.
        r->oid = a->oid.data();
        r->oid_len = static_cast<unsigned int>(a->oid.size());
        r->tag = a->tag;
        r->value = a->value.data();
        r->value_len = static_cast<unsigned int>(a->value.size());
        return 0;
    }
    case R_CMS_SIGNER_INFO_COUNTERSIG_COUNT: {
        int n = 0;
        for (const Attr &a : s->uattrs)
            n += a.oid == kOidCounterSignature;
        *static_cast<int *>(out) = n;
        return 0;
    }
    case R_CMS_SIGNER_INFO_SIGNED_COUNT: *static_cast<int *>(out) = static_cast<int>(s->sattrs.size()); return 0;
    case R_CMS_SIGNER_INFO_UNSIGNED_COUNT: *static_cast<int *>(out) = static_cast<int>(s->uattrs.size()); return 0;
    case R_CMS_SIGNER_INFO_ATTACHED:
        *static_cast<void **>(out) = s->attached;
        return s->attached ? 0 : R_ERROR_NOT_FOUND;
    case R_CMS_SIGNER_INFO_SIGNATURE: return give(s->signature);
    case R_CMS_SIGNER_INFO_OWNER: *static_cast<R_CMS_CTX **>(out) = s->owner; return 0;
    case R_CMS_SIGNER_INFO_KIND: *static_cast<unsigned int *>(out) = R_CMS_KIND_SIGNER; return 0;
    case R_CMS_SIGNER_INFO_MEM: *static_cast<R_MEM **>(out) = s->mem; return 0;
    // Changing the list clears the stored encoding, so this reports not found until signing,
    // verifying or encoding has built it again.
    case R_CMS_SIGNER_INFO_SIGNED_DER: return s->sattrs.empty() ? R_ERROR_NOT_FOUND : give(s->signed_der);
    case R_CMS_SIGNER_INFO_UNSIGNED_DER: return s->uattrs.empty() ? R_ERROR_NOT_FOUND : give(s->unsigned_der);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Sets one property; the type behind value depends on id. Allocation failures are caught here so
// that no C++ exception crosses the C interface.
int r_cms_signer_set_info(R_CMS_SIGNER *s, int id, int flags, const void *value)
{
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    try {
        switch (id) {
        case R_CMS_SIGNER_INFO_CERT:
            // Bit 0 of flags asks for the certificate to be shared and not duplicated.
            return set_cert(s, const_cast<R_CERT *>(static_cast<const R_CERT *>(value)), flags & 1);
        case R_CMS_SIGNER_INFO_PKEY: {
            R_PKEY *k = const_cast<R_PKEY *>(static_cast<const R_PKEY *>(value));
            R_PKEY *mine = nullptr;
            // The signer works with its own duplicate, so the caller keeps and releases the
            // original key. The duplicate is made before the old key is deleted, and a failure
            // leaves the old one in place.
            const int st = R_PKEY_dup_ef(k, s->mem, 0, &mine);
            if (st)
                return st;
            if (s->key)
                R_PKEY_delete(&s->key);
            s->key = mine;
            // Fixed algorithms may not suit the new key, so they are chosen again (2) while
            // holding to the same digest (8). If nothing was fixed, the choice waits until it is
            // needed.
            return s->fixed ? choose(s, 2 | 8, s->digest_id) : 0;
        }
        case R_CMS_SIGNER_INFO_SIG_ALG: {
            // a caller's choice of signature algorithm fixes digest and scheme
            const int32_t sig = *static_cast<const int *>(value);
            int32_t digest = 0, scheme = 0, key_type = -1;
            if (r_sig_alg_map(sig, &digest, &scheme, &key_type) != 0 || digest_len_of(digest) == 0)
                return R_ERROR_NOT_SUPPORTED;
            if (!s->key)
                return R_ERROR_DENIED;
            if (R_PKEY_get_type(s->key) != key_type)
                return R_ERROR_BAD_TYPE;
            R_CR_CTX *cr = nullptr;
            int st = owner_cr(s, &cr);
            Params params;
            R_ITEM der{0, nullptr};
            Bytes dder;
            if (st == 0)
                st = r_sig_params_new(cr, s->mem, sig, s->key, &params.p, &der);
            if (st == 0)
                st = digest_alg_der(digest, &dder);
            if (st)
                return st;
            // Everything that can be refused has been tried by now, so a rejected request leaves
            // the previous algorithms standing.
            s->digest_id = digest;
            s->sig_id = sig;
            s->digest_alg.swap(dder);
            s->sig_alg.assign(der.data, der.data + der.len);
            s->verify_alg = s->sig_alg;
            s->fixed = true;
            return 0;
        }
        case R_CMS_SIGNER_INFO_DIGEST_ALG: {
            const int32_t want = *static_cast<const int *>(value);
            // Zero has to be refused here because choose would read it as no preference and fall
            // back to the current digest or any other.
            if (want == 0 || digest_len_of(want) == 0)
                return R_ERROR_BAD_VALUE;
            return choose(s, 2 | 8, want);
        }
        case R_CMS_SIGNER_INFO_SKI_FLAG:
            if (*static_cast<const int *>(value))
                s->flags |= R_CMS_SIGNER_FLAG_SKI;
            else
                s->flags &= ~static_cast<unsigned int>(R_CMS_SIGNER_FLAG_SKI);
            recompute_kind(s);
            return 0;
        case R_CMS_SIGNER_INFO_SIGNED_ATTR:
        case R_CMS_SIGNER_INFO_UNSIGNED_ATTR:
            return add_attr(s, static_cast<const R_CMS_ATTR *>(value), id == R_CMS_SIGNER_INFO_UNSIGNED_ATTR,
                            flags & R_CMS_ATTR_REPLACE);
        case R_CMS_SIGNER_INFO_CONTENT_TYPE: {
            const R_ITEM *oid = static_cast<const R_ITEM *>(value);
            const R_CMS_ATTR a{kOidContentType.data(),
                               static_cast<unsigned int>(kOidContentType.size()),
                               kTagOid,
                               oid->data,
                               oid->len,
                               0};
            return add_attr(s, &a, false, true);
        }
        case R_CMS_SIGNER_INFO_SIGNING_TIME: {
            // UTCTime before 2050, GeneralizedTime from then on (RFC 5652 11.3)
            const char *t = static_cast<const char *>(value);
            const size_t n = strlen(t);
            // Only the length tells the two forms apart: YYMMDDHHMMSSZ has 13 characters and
            // YYYYMMDDHHMMSSZ has 15. The year itself is not looked at, so the caller picks the
            // form.
            if (n != 13 && n != 15)
                return R_ERROR_BAD_DATA;
            const R_CMS_ATTR a{kOidSigningTime.data(),
                               static_cast<unsigned int>(kOidSigningTime.size()),
                               static_cast<int>(n == 13 ? r_der::kTagUtcTime : r_der::kTagGeneralizedTime),
                               reinterpret_cast<const unsigned char *>(t),
                               static_cast<unsigned int>(n),
                               0};
            return add_attr(s, &a, false, true);
        }
        case R_CMS_SIGNER_INFO_COUNTERSIG: {
            // an encoded SignerInfo kept as the value of a countersignature (unsigned) attribute
            const R_CMS_ATTR *c = static_cast<const R_CMS_ATTR *>(value);
            const R_CMS_ATTR a{kOidCounterSignature.data(),
                               static_cast<unsigned int>(kOidCounterSignature.size()),
                               0x30,
                               c->value,
                               c->value_len,
                               c->index};
            // The value must be one complete SEQUENCE with no bytes after it. Its header is
            // removed here and encode_attr puts it back from tag 0x30.
            R_CMS_BER e;
            if (!c->value || r_cms_ber_read(c->value, c->value_len, &e) != 0 || e.tag != 0x30 ||
                e.total != c->value_len)
                return R_ERROR_BAD_DATA;
            // the SignerInfo goes in as its contents under a SEQUENCE tag
            const R_CMS_ATTR inner{a.oid,  a.oid_len, a.tag, e.content, static_cast<unsigned int>(e.content_len),
                                   a.index};
            return add_attr(s, &inner, true, flags & R_CMS_ATTR_REPLACE);
        }
        case R_CMS_SIGNER_INFO_SORT_SIGNED:
        case R_CMS_SIGNER_INFO_SORT_UNSIGNED: {
            const unsigned int bit =
                id == R_CMS_SIGNER_INFO_SORT_SIGNED ? R_CMS_SIGNER_FLAG_SORT_SIGNED : R_CMS_SIGNER_FLAG_SORT_UNSIGNED;
            if (*static_cast<const int *>(value))
                s->flags |= bit;
            else
                s->flags &= ~bit;
            return 0;
        }
        // Keeps a copy that signing and verifying use when they are called with a null digest.
        // Length 0 empties it, which counts as not set.
        case R_CMS_SIGNER_INFO_CONTENT_DIGEST: {
            const R_ITEM *d = static_cast<const R_ITEM *>(value);
            if (d->len > kMaxDigest || (!d->data && d->len))
                return R_ERROR_BAD_LENGTH;
            s->content_digest.assign(d->data, d->data + d->len);
            return 0;
        }
        case R_CMS_SIGNER_INFO_SIGNED_DER:
        case R_CMS_SIGNER_INFO_UNSIGNED_DER: {
            const R_ITEM *d = static_cast<const R_ITEM *>(value);
            R_CMS_BER set;
            // Expects the full set under tag 0x31, filling the given length.
            if (!d->data || r_cms_ber_read(d->data, d->len, &set) != 0 || set.tag != kTagSet || set.total != d->len)
                return R_ERROR_BAD_DATA;
            std::vector<Attr> l;
            // The decoded list replaces the old one as a whole, and the old one is freed with l.
            // The given bytes are not kept, so the next use encodes the list anew.
            const int st = decode_attrs(set.content, set.content_len, &l);
            if (st)
                return st;
            (id == R_CMS_SIGNER_INFO_SIGNED_DER ? s->sattrs : s->uattrs).swap(l);
            (id == R_CMS_SIGNER_INFO_SIGNED_DER ? s->signed_der : s->unsigned_der).clear();
            return 0;
        }
        default: return R_ERROR_NOT_SUPPORTED;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Hangs an object on the signer, first freeing the previous one if it came with a free function.
// With a null free_fn the caller keeps ownership.
int r_cms_signer_attach(R_CMS_SIGNER *s, void *object, void (*free_fn)(void *))
{
    if (!s)
        return R_ERROR_NULL_ARG;
    if (s->attached && s->attached_free)
        s->attached_free(s->attached);
    s->attached = object;
    s->attached_free = free_fn;
    return 0;
}

// Signs a content digest that the caller has already computed, or the stored one when digest is
// null. To learn which digest to compute, ask for R_CMS_SIGNER_INFO_DIGEST_ALG first, since that
// query fixes the algorithm used here.
int r_cms_signer_sign(R_CMS_SIGNER *s, const unsigned char *digest, unsigned int digest_len)
{
    if (!s)
        return R_ERROR_NULL_ARG;
    if (!digest) {
        if (s->content_digest.empty())
            return R_ERROR_NULL_ARG;
        digest = s->content_digest.data();
        digest_len = static_cast<unsigned int>(s->content_digest.size());
    }
    if (digest_len == 0 || digest_len > kMaxDigest)
        return R_ERROR_BAD_LENGTH;
    int st = choose(s, 8, 0);
    if (st)
        return st;
    // The digest must have the length of the chosen algorithm: with SHA-256 chosen, a 20-byte
    // digest is refused.
    if (digest_len != digest_len_of(s->digest_id))
        return R_ERROR_BAD_LENGTH;
    R_CR_CTX *cr = nullptr;
    if ((st = owner_cr(s, &cr)) != 0)
        return st;
    try {
        Bytes sig;
        Params params;
        R_ITEM der{0, nullptr};
        // Parameters are made afresh for this signature, and their encoding is what ends up in
        // sig_alg, so the identifier sent out describes the parameters really used.
        if ((st = r_sig_params_new(cr, s->mem, s->sig_id, s->key, &params.p, &der)) != 0)
            return st;
        // The presence of a content type attribute selects the way of signing: with it the
        // attribute set is signed, and with no signed attributes at all the digest is signed
        // directly.
        const bool bound = find_attr(s->sattrs, kOidContentType) != nullptr;
        if (!bound && !s->sattrs.empty())
            return R_ERROR_INVALID_STATE;  // signed attributes the signature would not cover
        if (bound) {
            const R_CMS_ATTR md{kOidMessageDigest.data(),
                                static_cast<unsigned int>(kOidMessageDigest.size()),
                                kTagOctets,
                                digest,
                                digest_len,
                                0};
            // The message digest must be in the list before it is encoded. add_attr replaces one
            // left from an earlier signature, so signing again does not leave two.
            if ((st = add_attr(s, &md, false, true)) != 0)
                return st;
            s->signed_der = encode_attrs(s->sattrs, s->flags & R_CMS_SIGNER_FLAG_SORT_SIGNED);
            const Bytes part = signed_part(s);
            // The attribute set is passed whole, as a message, while the other branch hands over a
            // finished digest to a raw operation.
            st = r_sig_sign(cr, s->mem, params.p, s->key, part.data(), part.size(), &sig);
        } else {
            s->signed_der.clear();
            Op op;
            const Bytes alg(der.data, der.data + der.len);
            st = raw_op(cr, s->mem, alg, s->key, true, &op);
            int32_t n = 0;
            if (st == 0)
                st = R_CR_get_info(op.p, R_CR_INFO_ID_SIG_LEN, &n);
            if (st == 0 && n <= 0)
                st = R_ERROR_FAILED;
            // Goes in as the size of the buffer and comes back as the length written, hence the
            // second resize: an ECDSA signature, for one, can be shorter than its maximum.
            unsigned int out_len = static_cast<unsigned int>(n);
            if (st == 0) {
                sig.resize(out_len);
                st = R_CR_sign(op.p, digest, digest_len, sig.data(), &out_len);
                sig.resize(out_len);
            }
        }
        if (st)
            return st;
        // Signature and algorithm fields are replaced together and only after success, so a failed
        // attempt does not overwrite an earlier signature.
        s->sig_alg.assign(der.data, der.data + der.len);
        s->verify_alg = s->sig_alg;
        s->signature.swap(sig);
        recompute_kind(s);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// The return value and *result say different things: the return tells whether the check could be
// carried out, *result whether the signature holds. Callers must look at *result, which starts as
// failed and becomes 0 only at the end.
int r_cms_signer_verify(R_CMS_SIGNER *s, R_PKEY *key, const unsigned char *ctype, unsigned int ctype_len,
                        const unsigned char *digest, unsigned int digest_len, int *result)
{
    if (!result)
        return R_ERROR_NULL_ARG;
    *result = R_ERROR_FAILED;
    if (!s || !key)
        return R_ERROR_NULL_ARG;
    if (!digest) {
        if (s->content_digest.empty())
            return R_ERROR_NULL_ARG;
        digest = s->content_digest.data();
        digest_len = static_cast<unsigned int>(s->content_digest.size());
    }
    if (digest_len > kMaxDigest)
        return R_ERROR_BAD_LENGTH;
    // Both fields come from decoding or signing, so one of these must have happened before.
    if (s->verify_alg.empty() || s->signature.empty())
        return R_ERROR_INVALID_STATE;
    R_CR_CTX *cr = nullptr;
    int st = owner_cr(s, &cr);
    if (st)
        return st;
    try {
        int good = 0;
        if (!s->sattrs.empty()) {
            // the signature covers the attributes, which must bind the content type and digest
            const Attr *ct = find_attr(s->sattrs, kOidContentType);
            const Attr *md = find_attr(s->sattrs, kOidMessageDigest);
            // The tag test also turns away an attribute with several values, because decode_attrs
            // keeps such a one under tag 0.
            if (!ct || !md || ct->tag != kTagOid || md->tag != kTagOctets)
                return R_ERROR_FAILED;
            // The content type is compared only if the caller supplies one.
            if (ctype && !eq(ct->value, ctype, ctype_len))
                return R_ERROR_FAILED;
            // This comparison ties the signature to the content: the signature itself covers only
            // the attributes, and through them this digest value.
            if (!eq(md->value, digest, digest_len))
                return R_ERROR_FAILED;
            // After decoding, the received bytes are present and are used as they came; an
            // encoding is built only when the list was set or changed locally.
            if (s->signed_der.empty())
                s->signed_der = encode_attrs(s->sattrs, s->flags & R_CMS_SIGNER_FLAG_SORT_SIGNED);
            const Bytes part = signed_part(s);
            st = r_sig_verify(cr, s->mem, s->verify_alg.data(), static_cast<unsigned int>(s->verify_alg.size()), key,
                              nullptr, part.data(), static_cast<unsigned int>(part.size()), s->signature.data(),
                              static_cast<unsigned int>(s->signature.size()), &good);
            if (st)
                return st;
        } else {
            // Without signed attributes the digest itself is what was signed, so its length has to
            // match the signer's digest algorithm.
            if (digest_len != digest_len_of(s->digest_id))
                return R_ERROR_FAILED;
            Op op;
            st = raw_op(cr, s->mem, s->verify_alg, key, false, &op);
            if (st == R_ERROR_BAD_TYPE) {
                *result = R_ERROR_FAILED;  // a key of another kind did not make it
                return 0;
            }
            if (st)
                return st;
            // Starts as a mismatch, so the signature counts as good only if R_CR_verify both
            // succeeds and clears this.
            int mismatch = 1;
            st = R_CR_verify(op.p, digest, digest_len, s->signature.data(),
                             static_cast<unsigned int>(s->signature.size()), &mismatch);
            // These two codes mean that the signature bytes do not fit the key or digest, which
            // makes a bad signature; other codes are passed on as errors of the operation.
            if (st != 0 && st != R_ERROR_BAD_DATA && st != R_ERROR_FAILED)
                return st;
            good = st == 0 && mismatch == 0;
        }
        *result = good ? 0 : R_ERROR_FAILED;
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Tells whether cert is the one the signer's identifier names. It is a comparison only and checks
// no signature; a certificate lacking the needed fields gives *match 0 with a return of 0.
int r_cms_signer_match(R_CMS_SIGNER *s, R_CERT *cert, int *match)
{
    if (!match)
        return R_ERROR_NULL_ARG;
    *match = 0;
    if (!s || !cert)
        return R_ERROR_NULL_ARG;
    // With kind 3 only the key identifiers are compared, and issuer and serial play no part.
    if (s->id_kind == 3) {
        Bytes ski;
        cert_ski(cert, &ski);
        *match = !ski.empty() && ski == s->ski;
        return 0;
    }
    R_CERT_INFO_TYPED issuer{};
    R_ITEM serial{0, nullptr};
    if (R_CERT_get_info(cert, R_CERT_INFO_ISSUER, &issuer) != 0 || R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial))
        return 0;
    *match = !s->issuer.empty() && eq(s->issuer, issuer.data, issuer.len) && eq(s->serial, serial.data, serial.len);
    return 0;
}

// Parses one SignerInfo into local variables and moves them into the signer only when all of it
// has been accepted, so a parse error leaves the signer as it was. Certificate, key, stored
// content digest and attached object are not touched.
int r_cms_signer_decode(R_CMS_SIGNER *s, int /*flags*/, unsigned int len, const unsigned char *bytes,
                        unsigned int *consumed)
{
    if (!s || !bytes)
        return R_ERROR_NULL_ARG;
    try {
        R_CMS_BER si, ver, sid, dalg, sattrs, salg, sig, uattrs;
        if (r_cms_ber_read(bytes, len, &si) != 0 || si.tag != kTagSeq)
            return R_ERROR_BAD_DATA;
        BerWalk w(si.content, si.content_len);
        // The version must be a single byte. The identifier is taken with any tag here, because
        // its form is judged together with the version further down.
        if (w.expect(kTagInt, &ver) != 0 || ver.content_len != 1 || w.next(&sid) != 0 || w.expect(kTagSeq, &dalg))
            return R_ERROR_BAD_DATA;
        // Both attribute sets are optional, so the tag is looked at first; once it is seen, a
        // failure to read the element is an error.
        const bool has_signed = w.peek_tag(kTagCtx0Cons);
        if (has_signed && w.next(&sattrs) != 0)
            return R_ERROR_BAD_DATA;
        if (w.expect(kTagSeq, &salg) != 0 || w.expect(kTagOctets, &sig) != 0 || sig.content_len == 0)
            return R_ERROR_BAD_DATA;
        const bool has_unsigned = w.peek_tag(kTagCtx1Cons);
        if (has_unsigned && w.next(&uattrs) != 0)
            return R_ERROR_BAD_DATA;
        if (!w.done())
            return R_ERROR_BAD_DATA;
        // identifier: version 1 with issuerAndSerialNumber, version 3 with a key identifier
        Bytes issuer, serial, ski;
        const int version = ver.content[0];
        // Version and identifier form must agree; a key identifier under version 1, for example,
        // is refused.
        if (version == 1 && sid.tag == kTagSeq) {
            BerWalk iw(sid.content, sid.content_len);
            R_CMS_BER name, num;
            if (iw.expect(kTagSeq, &name) != 0 || iw.expect(kTagInt, &num) != 0 || !iw.done() || num.content_len == 0)
                return R_ERROR_BAD_DATA;
            // The issuer is kept as a complete element, starting hdr bytes before its contents,
            // while the serial is kept as contents only. r_cms_signer_encode and
            // r_cms_signer_match rely on exactly these forms.
            issuer.assign(name.content - name.hdr, name.content - name.hdr + name.total);
            serial.assign(num.content, num.content + num.content_len);
        } else if (version == 3 && sid.tag == kTagCtx0Prim && sid.content_len > 0) {
            ski.assign(sid.content, sid.content + sid.content_len);
        } else {
            return R_ERROR_BAD_DATA;
        }
        // algorithms: a bare key algorithm takes its digest from digestAlgorithm
        int32_t digest = 0;
        int st = digest_from_alg(dalg.content - dalg.hdr, dalg.total, &digest);
        if (st)
            return st == R_ERROR_NOT_SUPPORTED ? st : R_ERROR_BAD_DATA;
        const unsigned char *salg_der = salg.content - salg.hdr;
        R_CMS_BER soid;
        BerWalk sw(salg.content, salg.content_len);
        if (sw.expect(kTagOid, &soid) != 0)
            return R_ERROR_BAD_DATA;
        // Two identifiers are kept: sig_alg as received, for encoding again, and verify_alg, which
        // always names a digest as raw_op needs. They differ only for bare key algorithms.
        Bytes verify_alg;
        int32_t sig_id = 0;
        auto bare = [&](const unsigned char *oid, size_t n) {
            return soid.content_len == n && memcmp(soid.content, oid, n) == 0;
        };
        int32_t scheme = 0;
        if (bare(kOidRsaEncryption, sizeof(kOidRsaEncryption)))
            scheme = R_CR_ID_RSA_PKCS1;
        else if (bare(kOidEcPublicKey, sizeof(kOidEcPublicKey)))
            scheme = kRawEcdsa;
        else if (bare(kOidDsa, sizeof(kOidDsa)))
            scheme = kRawDsa;
        if (scheme) {
            // Joins the two fields into one algorithm: rsaEncryption together with SHA-256 becomes
            // SHA-256 with RSA.
            if (r_sig_alg_from_parts(nullptr, digest, scheme, &sig_id) != 0)
                return R_ERROR_NOT_SUPPORTED;
            const unsigned char *oid = nullptr;
            int32_t n = 0;
            if (r_oid_table_der_by_number(r_oid_table_signatures(), sig_id, &oid, &n) != 0)
                return R_ERROR_NOT_SUPPORTED;
            Bytes body;
            put_tlv(body, kTagOid, oid, static_cast<size_t>(n));
            // The RSA PKCS1 identifiers carry a NULL as parameters (05 00); the ECDSA and DSA ones
            // are built without any.
            if (scheme == R_CR_ID_RSA_PKCS1)
                body.insert(body.end(), {0x05, 0x00});
            put_tlv(verify_alg, kTagSeq, body);
        } else {
            R_CR_CTX *cr = nullptr;
            if ((st = owner_cr(s, &cr)) != 0)
                return st;
            Params params;
            unsigned int used = 0;
            st = r_alg_params_new_from_der(cr, s->mem, R_CR_CLASS_SIGNATURE, r_oid_table_signatures(), nullptr, 0,
                                           static_cast<unsigned int>(salg.total), salg_der, &used, &params.p);
            // The parser has to use up the whole element, so stray bytes inside the identifier are
            // refused.
            if (st || used != salg.total)
                return st == R_ERROR_NOT_SUPPORTED ? st : R_ERROR_BAD_DATA;
            int32_t sdigest = 0;
            if (R_ALG_PARAMS_get_info(params.p, R_ALG_PARAMS_INFO_ALG_ID, &sig_id) != 0 ||
                r_sig_alg_map(sig_id, &sdigest, &scheme, nullptr) != 0)
                return R_ERROR_NOT_SUPPORTED;
            // A signature algorithm that names its own digest must name the same one as
            // digestAlgorithm.
            if (sdigest != digest)
                return R_ERROR_BAD_DATA;
            verify_alg.assign(salg_der, salg_der + salg.total);
        }
        std::vector<Attr> sl, ul;
        Bytes sder, uder;
        if (has_signed) {
            if ((st = decode_attrs(sattrs.content, sattrs.content_len, &sl)) != 0)
                return st;
            // A signed attribute field that is present must hold at least one attribute. Taken as
            // empty, it would look to verification like a signer without signed attributes.
            if (sl.empty())
                return R_ERROR_BAD_DATA;
            // the signature covers the attributes exactly as they were received
            sder.assign(sattrs.content - sattrs.hdr, sattrs.content - sattrs.hdr + sattrs.total);
        }
        // The unsigned set is stored with the SET tag at once, whereas the signed one keeps 0xa0
        // as received and is retagged by signed_part or r_cms_signer_encode.
        if (has_unsigned) {
            if ((st = decode_attrs(uattrs.content, uattrs.content_len, &ul)) != 0)
                return st;
            uder.assign(uattrs.content - uattrs.hdr, uattrs.content - uattrs.hdr + uattrs.total);
            if (!uder.empty())
                uder[0] = kTagSet;
        }
        s->issuer.swap(issuer);
        s->serial.swap(serial);
        s->ski.swap(ski);
        s->id_kind = version;
        if (version == 3)
            s->flags |= R_CMS_SIGNER_FLAG_SKI;
        else
            s->flags &= ~static_cast<unsigned int>(R_CMS_SIGNER_FLAG_SKI);
        // The received order has to stay, so sorting is off for any later encoding unless the
        // caller turns it on again.
        s->flags &= ~static_cast<unsigned int>(R_CMS_SIGNER_FLAG_SORT_SIGNED | R_CMS_SIGNER_FLAG_SORT_UNSIGNED);
        s->digest_id = digest;
        s->sig_id = sig_id;
        digest_alg_der(digest, &s->digest_alg);
        s->sig_alg.assign(salg_der, salg_der + salg.total);
        s->verify_alg.swap(verify_alg);
        // Makes choose return at once, so that a decoded signer reports its algorithms without a
        // key.
        s->fixed = true;
        s->signature.assign(sig.content, sig.content + sig.content_len);
        s->sattrs.swap(sl);
        s->uattrs.swap(ul);
        s->signed_der.swap(sder);
        s->unsigned_der.swap(uder);
        // Bytes after the SignerInfo are allowed, and this count lets the caller go on to the next
        // one.
        if (consumed)
            *consumed = static_cast<unsigned int>(si.total);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Creates an object of the given kind through the library's resource table, so the maker is found
// by kind and not called directly; for signers the entry is r_cms_signer_item at the end.
int r_cms_info_new(R_CMS_CTX *owner, R_MEM *mem, unsigned int kind, void **out)
{
    if (!owner || !out)
        return R_ERROR_NULL_ARG;
    int st = 0;
    if (!mem)
        st = r_cms_ctx_get_info(owner, R_CMS_CTX_INFO_MEM, &mem);
    R_LIB_CTX *lib = nullptr;
    const R_RES_ITEM *item = nullptr;
    if (st == 0)
        st = r_cms_ctx_get_info(owner, R_CMS_CTX_INFO_LIB_CTX, &lib);
    if (st == 0 && R_LIB_CTX_get_resource(lib, R_CMS_RES_TYPE, R_CMS_RES_INFO, kind, nullptr, &item) != 0)
        st = R_ERROR_NOT_FOUND;
    if (st)
        return st;
    const R_CMS_INFO_HEAD *m = nullptr;
    st = R_RES_ITEM_get_impl(item, reinterpret_cast<const void **>(&m));
    // An entry without a constructor is reported here, before the call through the pointer.
    if (st == 0 && (!m || !m->new_obj))
        st = R_ERROR_METHOD_UNDEFINED;
    return st ? st : m->new_obj(owner, item, mem, out);
}

// Typed form of r_cms_info_new. The cast is unchecked, so kind must be one whose constructor
// yields an R_CMS_SIGNER.
int r_cms_content_new(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, R_CMS_SIGNER **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    void *obj = nullptr;
    const int st = r_cms_info_new(ctx, mem, kind, &obj);
    if (st == 0)
        *out = static_cast<R_CMS_SIGNER *>(obj);
    return st;
}

// Creates and decodes in one step. *out is written only on success, and a signer whose decoding
// failed is freed here.
int r_cms_content_create(R_CMS_CTX *ctx, R_MEM *mem, int flags, unsigned int kind, unsigned int len,
                         const unsigned char *bytes, unsigned int *consumed, R_CMS_SIGNER **out)
{
    if (!ctx || !bytes || !out)
        return R_ERROR_NULL_ARG;
    R_CMS_SIGNER *s = nullptr;
    int st = r_cms_content_new(ctx, mem, kind, &s);
    // A kind with no registered entry is reported to the caller as not supported.
    if (st)
        return st == R_ERROR_NOT_FOUND ? R_ERROR_NOT_SUPPORTED : st;
    st = r_cms_signer_decode(s, flags, len, bytes, consumed);
    if (st) {
        r_cms_signer_free(s);
        return st;
    }
    *out = s;
    return 0;
}

}  // extern "C"

// Writes the SignerInfo in the field order that r_cms_signer_decode reads. The algorithms must be
// fixed and a signature present, so signing or decoding comes first.
int r_cms_signer_encode(R_CMS_SIGNER *s, Bytes *out)
{
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    if (!s->fixed || s->digest_alg.empty() || s->sig_alg.empty())
        return R_ERROR_INVALID_STATE;
    if (s->signature.empty())
        return R_ERROR_NOT_FOUND;
    try {
        Bytes body;
        // The same condition as in recompute_kind, so the version written agrees with the
        // identifier that follows: 3 with a key identifier, 1 with issuer and serial.
        const bool by_ski = (s->flags & R_CMS_SIGNER_FLAG_SKI) && !s->ski.empty();
        const unsigned char version = by_ski ? 3 : 1;
        put_tlv(body, kTagInt, &version, 1);
        if (by_ski) {
            put_tlv(body, kTagCtx0Prim, s->ski);
        } else {
            if (s->issuer.empty() || s->serial.empty())
                return R_ERROR_FAILED;
            // The issuer already has its own header and goes in as it is; the serial needs its
            // INTEGER header added.
            Bytes ias = s->issuer;
            put_tlv(ias, kTagInt, s->serial);
            put_tlv(body, kTagSeq, ias);
        }
        body.insert(body.end(), s->digest_alg.begin(), s->digest_alg.end());
        if (!s->sattrs.empty()) {
            // Stored signed bytes are written out unchanged, as the signature covers them exactly;
            // encoding the list again could alter the order or the length forms and break it.
            if (s->signed_der.empty())
                s->signed_der = encode_attrs(s->sattrs, s->flags & R_CMS_SIGNER_FLAG_SORT_SIGNED);
            Bytes a = s->signed_der;
            // The implicit tag replaces the SET tag in the copy, and the stored bytes keep theirs.
            a[0] = kTagCtx0Cons;
            body.insert(body.end(), a.begin(), a.end());
        }
        body.insert(body.end(), s->sig_alg.begin(), s->sig_alg.end());
        put_tlv(body, kTagOctets, s->signature);
        if (!s->uattrs.empty()) {
            // No signature of this signer covers the unsigned attributes, so they are encoded anew
            // each time, following the current sort flag.
            s->unsigned_der = encode_attrs(s->uattrs, s->flags & R_CMS_SIGNER_FLAG_SORT_UNSIGNED);
            Bytes a = s->unsigned_der;
            a[0] = kTagCtx1Cons;
            body.insert(body.end(), a.begin(), a.end());
        }
        out->clear();
        put_tlv(*out, kTagSeq, body);
        return 0;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

namespace {
// Fits r_cms_signer_new to the constructor signature of the resource table; the resource item is
// not needed.
int signer_new(R_CMS_CTX *owner, const R_RES_ITEM *, R_MEM *mem, void **out)
{
    R_CMS_SIGNER *s = nullptr;
    const int st = r_cms_signer_new(owner, mem, &s);
    if (st == 0)
        *out = s;
    return st;
}

// The head with the constructor must stay the first member, because r_cms_info_new reads this
// table through a pointer to R_CMS_INFO_HEAD.
const R_CMS_INFO_METHOD kSignerMethod = {{1, R_CMS_KIND_SIGNER, signer_new},
                                         r_cms_signer_free,
                                         r_cms_signer_get_info,
                                         r_cms_signer_set_info,
                                         r_cms_signer_decode};
}  // namespace

// The explicit extern gives this const object external linkage, which a const at namespace scope
// would otherwise lack, so tables elsewhere can refer to it.
extern "C" const R_RES_ITEM r_cms_signer_item = {
    R_CMS_RES_TYPE,
    R_CMS_RES_INFO,
    R_CMS_KIND_SIGNER,
    R_RES_FLAG_EXACT_ID,
    &r_res_provider_vks,
    r_res_item_method_default,
    nullptr,
    &kSignerMethod,
};

namespace r_cms {
// Makes cert_ski, which is local to this source, callable from others, with the same rule that an
// empty ski and a 0 return mean no key identifier.
int cert_key_id(R_CERT *cert, Bytes *ski)
{
    return cert_ski(cert, ski);
}
}  // namespace r_cms
