/*
 * Parameter handlers of the RSA padding schemes and of the hash-based and
 * password-recipient key derivation: RSAES-OAEP (606, 14; RFC 8017),
 * RSASSA-PSS (606, 15; RFC 8017), PWRI-KEK (606, 20; RFC 3211) and the
 * single-step and X9.63 KDFs (606, 22; their digest AlgorithmIdentifier)
 * and RSA-KEM-KWS (606, 23; RFC 5990), whose key derivation and key wrap are
 * parameter objects of their own.
 * Values live in the object's item list as bare numbers or bytes.
 *
 * Each family writes its identifiers with the family's own OID, and the
 * handlers settle the object's algorithm id from the parameters: a generic id
 * (242 RSA_PSS_Base) becomes the specific one (10107 SHA256_RSA_PSS) once the
 * digest is known. While the object's flag 0x10000 is set the id is settled
 * and names the parameters.
 *
 * Parameters read from DER are outside data: every element is read within
 * the bounds of its parent, unknown algorithms are refused, and values that
 * would change what the scheme computes (a label, a mask function other than
 * MGF1, a trailer other than 0xbc) are refused rather than ignored.
 */
#include "source/common/crypto/r_alg_params_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_cr.h"
#include "r_res.h"
#include "source/common/oid/r_oid_int.h"

#include <cstring>
#include <initializer_list>

namespace {

// As with the other ids here, one number serves as key in the item list and as info id of the
// operation object, so values move between the two under the same id.
constexpr int kPssSaltLen = R_CR_INFO_ID_RSA_SALT_LEN;
constexpr int kOaepDigest = R_CR_INFO_ID_RSA_OAEP_DIGEST;
constexpr int kMgfDigest = R_CR_INFO_ID_RSA_MGF1_DIGEST;
/* The PSS digest is kept under the OAEP digest's id; PSS does not offer it. */
constexpr int kPssDigest = R_CR_INFO_ID_RSA_OAEP_DIGEST;
// Also used by kem_get, which passes a request for it on to the key derivation sub-object.
constexpr int kKdfDigest = R_CR_INFO_ID_KDF_DIGEST;
constexpr int kIv = R_CR_INFO_ID_KW_IV;
constexpr int kPwriCipher = R_CR_INFO_ID_KW_CIPHER;

/* Object flags of these handlers. */
constexpr uint32_t kSettled = 0x10000u;
// Set by oaep_settle when the algorithm id does not name the digest pair. oaep_control then has to
// hand both digests to the operation, because the id alone would not tell it.
constexpr uint32_t kOaepGeneric = 0x20000u;
/* Decode flag: PSS salt lengths above kMaxPssSalt are refused. */
constexpr int kPssSaltBound = R_ALG_PARAMS_FLAG_FRESH_IV;
// As long as the largest digest in digest_len. It applies to decoding with kPssSaltBound, not to
// pss_set.
constexpr uint32_t kMaxPssSalt = 64;

/* DER. */
constexpr uint32_t kTagInt = 2, kTagOctets = 4, kTagNull = 5, kTagOid = 6, kTagSeq = 16;
// Complete identifier octets, unlike the tag numbers above: SEQUENCE is number 16 plus the
// constructed bit 0x20, which makes 0x30.
constexpr unsigned char kIdSeq = 0x30, kIdOid = 0x06, kIdInt = 0x02, kIdOctets = 0x04;
// Context-specific (0x80) and constructed (0x20) plus the field number: the explicit tags [0] to
// [3] of the OAEP and PSS parameters.
constexpr unsigned char kCtx0 = 0xa0, kCtx1 = 0xa1, kCtx2 = 0xa2, kCtx3 = 0xa3;

/* Numbers of the OID tables. */
constexpr int32_t kOaepOid = R_CR_ID_RSA_PKCS1_OAEP; /* "rsaesOaep" */
constexpr int32_t kPssOid = R_CR_ID_RSA_PSS_BASE;    /* "rsapssv2" */
constexpr int32_t kPwriOid = R_CR_ID_KW_PWRI_KEK;    /* "PWRI-KEK" */
constexpr int32_t kX963Oid = R_CR_ID_KDF_X963;       /* "X963kdf" */
constexpr int32_t kKdf3Oid = R_CR_ID_KDF_SS;         /* "kdf3" */
/* id-mgf1, 1.2.840.113549.1.1.8 (entry "idMGF" of the OAEP parameter table). */
constexpr int32_t kMgf1Number = 153;

// The default digest of OAEP and PSS parameters. A field holding it is left out on encode and
// assumed when absent on decode.
constexpr int32_t kSha1 = R_CR_ID_SHA1;
// The default PSS salt length, which DER likewise leaves out.
constexpr uint32_t kSha1Len = 20;

// For input that is well formed but names something not handled: R_ERROR_NOT_SUPPORTED, as opposed
// to the R_ERROR_BAD_DATA that ri_cr_bad_decode returns for broken or out-of-range input.
int refuse(R_ALG_PARAMS *obj, int reason)
{
    ri_cr_add_status(obj, 8, reason);
    return R_ERROR_NOT_SUPPORTED;
}

// Numbers are kept in the item's length; the cast brings back the sign of a stored int. *out is
// untouched on failure.
int num(R_ALG_PARAMS *obj, int id, int32_t *out)
{
    R_ITEM v = {0, nullptr};
    const int st = r_ap_get(obj, id, &v);
    if (st == 0)
        *out = static_cast<int32_t>(v.len);
    return st;
}

// Any failure gives the fallback, so callers cannot tell a missing value from one that could not
// be read.
int32_t num_or(R_ALG_PARAMS *obj, int id, int32_t fallback)
{
    int32_t v = fallback;
    return num(obj, id, &v) == 0 ? v : fallback;
}

// The public getter for a number: the caller's variable is written only on success.
int get_int(R_ALG_PARAMS *obj, int id, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    int32_t v = 0;
    const int st = num(obj, id, &v);
    if (!st)
        *static_cast<int *>(out) = v;
    return st;
}

// Null when the object has no table or the table lacks the entry. The PWRI, KDF and RSA-KEM attach
// steps fail on that; OAEP and PSS go on without an OID.
const R_OID_ENTRY *family_oid(R_ALG_PARAMS *obj, int32_t number)
{
    const R_OID_ENTRY *oid = nullptr;
    if (obj->oids && r_item_list_find_id(obj->oids, number, &oid) == 0)
        return oid;
    return nullptr;
}

/* Byte length of a digest (or of the HMAC over it); 0 for another id. */
uint32_t digest_len(int32_t id)
{
    // pss_attach takes its starting salt length from here, so a digest added to kPssRows needs a
    // case too, or its salt length starts at 0.
    switch (id) {
    case 3: /* MD2 */
    case 9: /* MD4 */
    case 4: /* MD5 */
    case 245: return 16;
    case R_CR_ID_SHA1:
    case 243: return 20;
    case R_CR_ID_SHA224:
    case R_CR_ID_SHA512_224:
    case R_CR_ID_SHA3_224:
    case 285:
    case 288:
    case 314: return 28;
    case R_CR_ID_SHA256:
    case R_CR_ID_SHA512_256:
    case R_CR_ID_SHA3_256:
    case 290: /* GOST */
    case 246:
    case 289:
    case 315: return 32;
    case R_CR_ID_SHA384:
    case R_CR_ID_SHA3_384:
    case 286:
    case 316: return 48;
    case R_CR_ID_SHA512:
    case R_CR_ID_SHA3_512:
    case 287:
    case 317: return 64;
    default: return 0;
    }
}

// A digest counts as known when the digest table has an OID for it, which is exactly what
// put_digest needs later. A digest accepted here can therefore be encoded.
bool known_digest(int32_t id)
{
    const unsigned char *der = nullptr;
    int32_t len = 0;
    return r_oid_table_der_by_number(r_oid_table_digests(), id, &der, &len) == 0;
}

/* ---- DER elements ---- */

unsigned int put(unsigned char id, const unsigned char *content, unsigned int len, unsigned char *out)
{
    // With a null out only the size is worked out; the encoders run the same calls first to
    // measure and then to write.
    const unsigned int h = r_ap_der_header(id, len, out);
    if (out && len)
        std::memcpy(out + h, content, len);
    return h + len;
}

/* An element of the given identifier octet at the cursor, or none. */
bool next_is(const R_ITEM *cursor, unsigned char id)
{
    return cursor->len && cursor->data[0] == id;
}

/* Takes the element with identifier octet id (its tag number is tag). */
int take(R_ITEM *cursor, unsigned char id, uint32_t tag, R_ITEM *out)
{
    // On a mismatch the cursor has not moved, and the full octet is compared, so class and form
    // must match as well as the tag number.
    if (!next_is(cursor, id))
        return R_ERROR_BAD_DATA;
    return r_ap_der_take(cursor, tag, out);
}

/* The OID and the parameters of an AlgorithmIdentifier element. */
int take_algid(R_ITEM *cursor, R_ITEM *oid, R_ITEM *params)
{
    R_ITEM seq = {0, nullptr};
    // Taking the OID moves seq on, so what is left in it is the parameters field, with length 0
    // when there is none. It is handed over unparsed; the caller decides which form is allowed.
    if (take(cursor, kIdSeq, kTagSeq, &seq) != 0 || take(&seq, kIdOid, kTagOid, oid) != 0 || !oid->len)
        return R_ERROR_BAD_DATA;
    *params = seq;
    return 0;
}

/* A digest AlgorithmIdentifier whose parameters are absent or NULL:
 * the digest's id, or 0 for an OID the digest table does not hold. */
int read_digest(R_ITEM *cursor, int32_t *digest, bool *with_null = nullptr)
{
    R_ITEM oid = {0, nullptr}, params = {0, nullptr}, null_content = {0, nullptr};
    if (take_algid(cursor, &oid, &params) != 0)
        return R_ERROR_BAD_DATA;
    // Reports the form found, so that an encoder can write the identifier back the same way.
    if (with_null)
        *with_null = params.len != 0;
    // Present parameters must be precisely an empty NULL (05 00) with nothing after it.
    if (params.len && (take(&params, 0x05, kTagNull, &null_content) != 0 || null_content.len || params.len))
        return R_ERROR_BAD_DATA;
    // An unknown OID is not an error here: the result is digest 0 with status 0, and each caller
    // picks its own refusal. Callers must test for 0 before using the id.
    const R_OID_ENTRY *entry = nullptr;
    *digest = r_oid_table_find(r_oid_table_digests(), oid.data, static_cast<int32_t>(oid.len), &entry) == 0 && entry
                  ? entry->number
                  : 0;
    return 0;
}

/* A digest AlgorithmIdentifier with NULL parameters (the form RFC 4055 has
 * the schemes write) or, when with_null is false, without any (the form
 * some peers write and sign over); the size, written when out is not null. */
unsigned int put_digest(int32_t digest, unsigned char *out, bool with_null = true)
{
    static const unsigned char kNull[2] = {0x05, 0x00};
    const unsigned char *der = nullptr;
    int32_t len = 0;
    // A size of 0 means the digest has no OID in the table; no real identifier is that short, so
    // callers use it as the failure sign.
    if (r_oid_table_der_by_number(r_oid_table_digests(), digest, &der, &len) != 0)
        return 0;
    const unsigned int null_len = with_null ? sizeof kNull : 0;
    // For SHA-256 the OID element takes 11 bytes and the NULL 2, so inner is 13 and the whole
    // identifier 15.
    const unsigned int inner = put(kIdOid, der, static_cast<unsigned int>(len), nullptr) + null_len;
    const unsigned int h = r_ap_der_header(kIdSeq, inner, out);
    if (out) {
        const unsigned int pos = h + put(kIdOid, der, static_cast<unsigned int>(len), out + h);
        if (with_null)
            std::memcpy(out + pos, kNull, sizeof kNull);
    }
    return h + inner;
}

/* Kept (not offered): the digest identifiers read had no NULL parameters,
 * so they are written back the same way. */
constexpr int kDigestsBare = 40198;

// The presence of the item is the message, not its number. When no digest identifier was read the
// earlier note stays, as there is nothing new to remember.
void note_digest_form(R_ALG_PARAMS *obj, bool seen, bool with_null)
{
    if (!seen)
        return;
    if (with_null)
        r_ap_remove(obj, kDigestsBare);
    else
        r_ap_set_num(obj, kDigestsBare, 1);
}

// With no note stored the answer is true, so an object that was never decoded writes the NULL
// form.
bool digests_with_null(R_ALG_PARAMS *obj)
{
    R_ITEM v = {0, nullptr};
    return r_ap_get(obj, kDigestsBare, &v) != 0;
}

/* maskGenAlgorithm: id-mgf1 with the digest's AlgorithmIdentifier. */
unsigned int put_mgf1(int32_t digest, unsigned char *out, bool with_null)
{
    const unsigned char *der = nullptr;
    int32_t len = 0;
    // As in put_digest, 0 tells the caller that the identifier cannot be written.
    if (r_oid_table_der_by_number(r_oid_table_oaep_params(), kMgf1Number, &der, &len) != 0)
        return 0;
    // With SHA-256 and NULL parameters: 11 bytes for the id-mgf1 OID plus 15 for the digest
    // identifier make 26, and 28 with the header.
    const unsigned int inner =
        put(kIdOid, der, static_cast<unsigned int>(len), nullptr) + put_digest(digest, nullptr, with_null);
    const unsigned int h = r_ap_der_header(kIdSeq, inner, out);
    if (out) {
        unsigned int pos = h + put(kIdOid, der, static_cast<unsigned int>(len), out + h);
        put_digest(digest, out + pos, with_null);
    }
    return h + inner;
}

/* An explicitly tagged element [n] around content of size len. */
unsigned int put_explicit(unsigned char id, unsigned int len, unsigned char *out)
{
    // Writes the header alone; the caller has to write exactly len bytes of content right behind
    // it.
    return r_ap_der_header(id, len, out);
}

/* maskGenAlgorithm read: id-mgf1 is required; its digest defaults to SHA-1.
 * Returns 0, or the status of a refused or malformed element. */
int read_mgf1(R_ALG_PARAMS *obj, R_ITEM *content, int32_t *digest, bool *seen_form, bool *with_null)
{
    R_ITEM oid = {0, nullptr}, params = {0, nullptr};
    // content is the inside of the [1] tag, and the identifier must fill it completely.
    if (take_algid(content, &oid, &params) != 0 || content->len)
        return ri_cr_bad_decode(obj, 1);
    const R_OID_ENTRY *entry = nullptr;
    // Another mask function would yield a different result, so it is refused as unsupported even
    // when its OID is in the table.
    if (r_oid_table_find(r_oid_table_oaep_params(), oid.data, static_cast<int32_t>(oid.len), &entry) != 0 || !entry ||
        entry->number != kMgf1Number)
        return refuse(obj, 2);
    *digest = kSha1;
    // An identifier without parameters means MGF1 over SHA-1.
    if (params.len) {
        bool null_here = true;
        if (read_digest(&params, digest, &null_here) != 0 || params.len)
            return ri_cr_bad_decode(obj, 1);
        // The first digest identifier met decides the form. When the hash field [0] was present
        // its form stands, and this one counts only if [0] was left out.
        if (!*seen_form) {
            *seen_form = true;
            *with_null = null_here;
        }
        // Tested after the structure, so broken input is reported as broken, not as an unknown
        // digest.
        if (*digest == 0)
            return refuse(obj, 2);
    }
    return 0;
}

// The size is reported even on failure, so a caller can retry with a larger buffer. A null buf
// asks for the size alone.
int finish(unsigned int need, unsigned int size, unsigned char *buf, unsigned int *len)
{
    *len = need;
    return buf && size < need ? R_ERROR_BUFFER_TOO_SMALL : 0;
}

/* Kept (not offered): the identifier read had no parameters at all. */
constexpr int kNoParams = 40199;

void note_params_form(R_ALG_PARAMS *obj, unsigned int len)
{
    // Zero bytes can come from a NULL, which R_ALG_PARAMS_F_NULL tells, or from no parameters
    // field at all. Just the second case is noted here, and the note is removed again when the
    // next decode finds another form.
    if (len == 0 && !(obj->flags & R_ALG_PARAMS_F_NULL))
        r_ap_set_num(obj, kNoParams, 1);
    else
        r_ap_remove(obj, kNoParams);
}

/* Parameters that are all defaults: the empty SEQUENCE the schemes' syntax
 * asks for (a peer refuses an OAEP or PSS signature identifier without it),
 * or NULL or nothing when the identifier read had that form. */
int put_default_params(R_ALG_PARAMS *obj, unsigned int size, unsigned char *buf, unsigned int *len)
{
    static const unsigned char kEmptySeq[2] = {0x30, 0x00}, kNull[2] = {0x05, 0x00};
    R_ITEM absent = {0, nullptr};
    // The flag is asked first, then the note: NULL gives 05 00, an absent field gives zero bytes,
    // and an object that has neither gets 30 00.
    const unsigned char *form = (obj->flags & R_ALG_PARAMS_F_NULL)       ? kNull
                                : r_ap_get(obj, kNoParams, &absent) == 0 ? nullptr
                                                                         : kEmptySeq;
    const int st = finish(form ? 2 : 0, size, buf, len);
    // With a null form the needed size is 0 and there is nothing to copy, yet the call succeeds.
    if (!st && buf && form)
        std::memcpy(buf, form, 2);
    return st;
}

/* The parameters element of a scheme: a SEQUENCE that must be all there is. */
int open_seq(R_ALG_PARAMS *obj, unsigned int len, const unsigned char *bytes, unsigned int *consumed, R_ITEM *seq)
{
    // The SEQUENCE need not fill the input: consumed reports its full size, header included, and
    // bytes behind it are left to the caller.
    R_ITEM cursor = {len, const_cast<unsigned char *>(bytes)};
    if (take(&cursor, kIdSeq, kTagSeq, seq) != 0)
        return ri_cr_bad_decode(obj, 1);
    *consumed = len - cursor.len;
    return 0;
}

/* ------------------------------------------------------------------ OAEP */

struct DigestRow {
    // Ties a digest to the OAEP id that stands for it as both the hash and the MGF1 digest.
    int32_t digest, alg;
};
// Used for objects of classes other than key wrap. An equal pair whose digest is missing here is
// refused by oaep_settle.
const DigestRow kOaepRowsAsym[] = {
    {R_CR_ID_SHA1, R_CR_ID_RSA_PKCS1_OAEP_SHA1},
    {R_CR_ID_SHA224, R_CR_ID_RSA_PKCS1_OAEP_SHA224},
    {R_CR_ID_SHA256, R_CR_ID_RSA_PKCS1_OAEP_SHA256},
    {R_CR_ID_SHA384, R_CR_ID_RSA_PKCS1_OAEP_SHA384},
    {R_CR_ID_SHA512, R_CR_ID_RSA_PKCS1_OAEP_SHA512},
    {R_CR_ID_SHA512_224, R_CR_ID_RSA_PKCS1_OAEP_SHA512_224},
    {R_CR_ID_SHA512_256, R_CR_ID_RSA_PKCS1_OAEP_SHA512_256},
    {R_CR_ID_SHA3_224, R_CR_ID_RSA_PKCS1_OAEP_SHA3_224},
    {R_CR_ID_SHA3_256, R_CR_ID_RSA_PKCS1_OAEP_SHA3_256},
    {R_CR_ID_SHA3_384, R_CR_ID_RSA_PKCS1_OAEP_SHA3_384},
    {R_CR_ID_SHA3_512, R_CR_ID_RSA_PKCS1_OAEP_SHA3_512},
};
// Key wrap has specific ids for two digests; pairs of any other digest go under the generic id.
const DigestRow kOaepRowsWrap[] = {
    {R_CR_ID_SHA1, R_CR_ID_RSA_PKCS1_OAEP_SHA1},
    {R_CR_ID_SHA256, R_CR_ID_RSA_PKCS1_OAEP_SHA256},
};

// The array size is deduced, so rows can be added without a count to keep in step. Null means no
// specific id exists for the digest.
template <size_t N>
const DigestRow *row_by_digest(const DigestRow (&rows)[N], int32_t digest)
{
    for (const DigestRow &r : rows)
        if (r.digest == digest)
            return &r;
    return nullptr;
}

// The reverse lookup, used by attach. The generic OAEP id has no row and gives null.
template <size_t N>
const DigestRow *row_by_alg(const DigestRow (&rows)[N], int32_t alg)
{
    for (const DigestRow &r : rows)
        if (r.alg == alg)
            return &r;
    return nullptr;
}

// Chooses the algorithm id from the two stored digests and must run after either changes. SHA-256
// with SHA-256 gives the SHA-256 id; SHA-256 with MGF1 over SHA-1 gives the generic id plus
// kOaepGeneric.
int oaep_settle(R_ALG_PARAMS *obj)
{
    const int32_t digest = num_or(obj, kOaepDigest, kSha1);
    const int32_t mgf = num_or(obj, kMgfDigest, kSha1);
    const bool wrap = obj->cr_class == R_CR_CLASS_KEY_WRAP;
    const DigestRow *row = wrap ? row_by_digest(kOaepRowsWrap, digest) : row_by_digest(kOaepRowsAsym, digest);
    if (digest == mgf && row) {
        obj->alg_id = row->alg;
        obj->flags &= ~kOaepGeneric;
        return 0;
    }
    // Outside key wrap an equal pair without a row is an error. Neither the id nor the flags have
    // been changed by then, so callers just restore the digests.
    if (!wrap && digest == mgf)
        return R_ERROR_BAD_VALUE;
    obj->alg_id = R_CR_ID_RSA_PKCS1_OAEP;
    obj->flags |= kOaepGeneric;
    return 0;
}

int oaep_attach(R_ALG_PARAMS *obj, const R_RES_ITEM *)
{
    // The two tables differ, so the class decides which ids count as specific.
    const DigestRow *row = obj->cr_class == R_CR_CLASS_KEY_WRAP ? row_by_alg(kOaepRowsWrap, obj->alg_id)
                                                                : row_by_alg(kOaepRowsAsym, obj->alg_id);
    // A specific id presets both digests to its own; any other id starts from the default, SHA-1
    // for both.
    const int32_t digest = row ? row->digest : kSha1;
    int st = r_ap_set_num(obj, kOaepDigest, digest);
    if (!st)
        st = r_ap_set_num(obj, kMgfDigest, digest);
    if (!st)
        obj->oid = family_oid(obj, kOaepOid);
    return st;
}

// For handlers whose values all live in the item list. RSA-KEM has its own detach because it owns
// sub-objects.
void noop_detach(R_ALG_PARAMS *) {}

int oaep_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    if (id != kOaepDigest && id != kMgfDigest)
        return R_ERROR_NOT_SUPPORTED;
    return get_int(obj, id, out);
}

int oaep_set(R_ALG_PARAMS *obj, int id, int, const void *value)
{
    if (id != kOaepDigest && id != kMgfDigest)
        return R_ERROR_NOT_SUPPORTED;
    if (!value)
        return R_ERROR_NULL_ARG;
    const int32_t digest = *static_cast<const int32_t *>(value);
    // Refused before anything is stored, since such a digest could not be written as an
    // identifier.
    if (!known_digest(digest))
        return R_ERROR_BAD_VALUE;
    // Digests are set one at a time, so a change of both passes through a mixed pair. From SHA-1
    // to SHA-256 the first call yields the generic id and the second the SHA-256 id. The old value
    // is kept in case the new pair is refused.
    const int32_t before = num_or(obj, id, kSha1);
    int st = r_ap_set_num(obj, id, digest);
    if (!st && (st = oaep_settle(obj)) != 0)
        r_ap_set_num(obj, id, before); /* a refused pair is not kept */
    return st;
}

int oaep_control(R_ALG_PARAMS *obj, int cmd, int, R_CR *op)
{
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        for (int id : {kOaepDigest, kMgfDigest}) {
            int32_t v = 0;
            // A digest the operation does not report, or one without an OID, is skipped and the
            // object's own value stands.
            if (R_CR_get_info(op, id, &v) == 0 && known_digest(v))
                r_ap_set_num(obj, id, v);
        }
        return oaep_settle(obj);
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        // A specific id already tells the operation both digests. The id is compared as well as
        // the flag because attach does not set kOaepGeneric for an object that starts with the
        // generic id.
        if (!(obj->flags & kOaepGeneric) && obj->alg_id != R_CR_ID_RSA_PKCS1_OAEP)
            return 0;
        for (int id : {kOaepDigest, kMgfDigest}) {
            int32_t v = num_or(obj, id, kSha1);
            const int st = R_CR_set_info(op, id, &v);
            if (st)
                return st;
        }
        return 0;
    }
    return R_ERROR_NOT_SUPPORTED;
}

/* RSAES-OAEP-params ::= SEQUENCE { hashAlgorithm [0] DEFAULT sha1,
 *     maskGenAlgorithm [1] DEFAULT mgf1SHA1,
 *     pSourceAlgorithm [2] DEFAULT pSpecifiedEmpty } */
int oaep_decode(R_ALG_PARAMS *obj, int, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    *consumed = 0;
    note_params_form(obj, len);
    // Without parameters the stored digests stay as they are and settle picks the id from them;
    // after attach with the generic id that is SHA-1 for both.
    if (len == 0) {
        obj->alg_id = R_CR_ID_RSA_PKCS1_OAEP;
        return oaep_settle(obj);
    }
    R_ITEM seq = {0, nullptr};
    int st = open_seq(obj, len, bytes, consumed, &seq);
    if (st)
        return st;
    // Fields that are absent keep these values, as the syntax's defaults require.
    int32_t digest = kSha1, mgf = kSha1;
    bool seen_form = false, with_null = true;
    if (next_is(&seq, kCtx0)) {
        R_ITEM inner = {0, nullptr};
        // The identifier must fill the [0] tag; bytes left in inner make the input malformed.
        if (r_ap_der_take(&seq, 0, &inner) != 0 || read_digest(&inner, &digest, &with_null) != 0 || inner.len)
            return ri_cr_bad_decode(obj, 1);
        seen_form = true;
        // An OID the digest table does not hold is reported as unsupported, not as malformed.
        if (digest == 0)
            return refuse(obj, 2);
    }
    if (next_is(&seq, kCtx1)) {
        R_ITEM inner = {0, nullptr};
        if (r_ap_der_take(&seq, 1, &inner) != 0)
            return ri_cr_bad_decode(obj, 1);
        if ((st = read_mgf1(obj, &inner, &mgf, &seen_form, &with_null)) != 0)
            return st;
    }
    // Refused whenever the field is present, even if it spells out the empty default label.
    if (next_is(&seq, kCtx2))
        return refuse(obj, 8); /* a label source changes what is encrypted */
    // The fields are tested once each in order, so a repeated, misplaced or unknown element is
    // still here and fails.
    if (seq.len)
        return ri_cr_bad_decode(obj, 1);
    // Both digests have to be stored before settle can judge the pair, so the old ones are
    // remembered and put back when it refuses.
    const int32_t old_digest = num_or(obj, kOaepDigest, kSha1), old_mgf = num_or(obj, kMgfDigest, kSha1);
    if ((st = r_ap_set_num(obj, kOaepDigest, digest)) != 0 || (st = r_ap_set_num(obj, kMgfDigest, mgf)) != 0)
        return st;
    if ((st = oaep_settle(obj)) != 0) {
        r_ap_set_num(obj, kOaepDigest, old_digest);
        r_ap_set_num(obj, kMgfDigest, old_mgf);
        return st;
    }
    // Noted last, so input refused above does not alter how the object is encoded.
    note_digest_form(obj, seen_form, with_null);
    return 0;
}

int oaep_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    const int32_t digest = num_or(obj, kOaepDigest, kSha1), mgf = num_or(obj, kMgfDigest, kSha1);
    // With both values at their defaults nothing is left to write, and the form that was read
    // (empty SEQUENCE, NULL or nothing) decides the output.
    if (digest == kSha1 && mgf == kSha1)
        return put_default_params(obj, size, buf, len);
    const bool with_null = digests_with_null(obj);
    // Each field is left out on its own when it equals SHA-1, so a mixed pair writes one of the
    // two.
    const unsigned int d = digest == kSha1 ? 0 : put_digest(digest, nullptr, with_null);
    const unsigned int m = mgf == kSha1 ? 0 : put_mgf1(mgf, nullptr, with_null);
    // A size of 0 for a digest other than the default means its identifier could not be built.
    // Without this test the field would be dropped silently and a reader would assume SHA-1.
    if ((digest != kSha1 && !d) || (mgf != kSha1 && !m))
        return R_ERROR_NOT_FOUND;
    // SHA-256 for both gives 2 + 15 for [0] and 2 + 28 for [1], so inner is 47 and the total 49.
    // The write pass must produce the same pieces.
    const unsigned int inner =
        (d ? put_explicit(kCtx0, d, nullptr) + d : 0) + (m ? put_explicit(kCtx1, m, nullptr) + m : 0);
    int st = finish(r_ap_der_header(kIdSeq, inner, nullptr) + inner, size, buf, len);
    if (st || !buf)
        return st;
    unsigned int pos = r_ap_der_header(kIdSeq, inner, buf);
    if (d) {
        pos += put_explicit(kCtx0, d, buf + pos);
        pos += put_digest(digest, buf + pos, with_null);
    }
    // The last field, so pos need not move past it.
    if (m) {
        pos += put_explicit(kCtx1, m, buf + pos);
        put_mgf1(mgf, buf + pos, with_null);
    }
    return 0;
}

/* ------------------------------------------------------------------- PSS */

struct PssRow {
    // Ties a digest to a PSS signature id; the digest also stands for MGF1, as pss_decode accepts
    // no other pairing.
    int32_t digest, alg;
    bool generic; /* an id over a digest the caller computes */
};
// Order matters: the digest-then-sign rows come first, so that a search by digest in pss_settle
// meets them before the generic rows with the same digest.
const PssRow kPssRows[] = {
    {R_CR_ID_SHA1, R_CR_ID_SHA1_RSA_PSS, false},
    {R_CR_ID_SHA224, R_CR_ID_SHA224_RSA_PSS, false},
    {R_CR_ID_SHA256, R_CR_ID_SHA256_RSA_PSS, false},
    {R_CR_ID_SHA384, R_CR_ID_SHA384_RSA_PSS, false},
    {R_CR_ID_SHA512, R_CR_ID_SHA512_RSA_PSS, false},
    {R_CR_ID_SHA512_224, R_CR_ID_SHA512_224_RSA_PSS, false},
    {R_CR_ID_SHA512_256, R_CR_ID_SHA512_256_RSA_PSS, false},
    {R_CR_ID_SHA3_224, R_CR_ID_SHA3_224_RSA_PSS, false},
    {R_CR_ID_SHA3_256, R_CR_ID_SHA3_256_RSA_PSS, false},
    {R_CR_ID_SHA3_384, R_CR_ID_SHA3_384_RSA_PSS, false},
    {R_CR_ID_SHA3_512, R_CR_ID_SHA3_512_RSA_PSS, false},
    {R_CR_ID_SHA1, R_CR_ID_RSA_PSS_BASE, true},
    {R_CR_ID_SHA1, R_CR_ID_RSA_PSS_SHA1, true},
    {R_CR_ID_SHA224, R_CR_ID_RSA_PSS_SHA224, true},
    {R_CR_ID_SHA256, R_CR_ID_RSA_PSS, true},
    {R_CR_ID_SHA384, R_CR_ID_RSA_PSS_SHA384, true},
    {R_CR_ID_SHA512, R_CR_ID_RSA_PSS_SHA512, true},
    {R_CR_ID_SHA512_224, R_CR_ID_RSA_PSS_SHA512_224, true},
    {R_CR_ID_SHA512_256, R_CR_ID_RSA_PSS_SHA512_256, true},
    {R_CR_ID_SHA3_224, R_CR_ID_RSA_PSS_SHA3_224, true},
    {R_CR_ID_SHA3_256, R_CR_ID_RSA_PSS_SHA3_256, true},
    {R_CR_ID_SHA3_384, R_CR_ID_RSA_PSS_SHA3_384, true},
    {R_CR_ID_SHA3_512, R_CR_ID_RSA_PSS_SHA3_512, true},
};

/* The first row of the digest: always a digest-then-sign id. */
int pss_settle(R_ALG_PARAMS *obj)
{
    // A settled id came from a specific id at attach or from an earlier decode and is not
    // replaced.
    if (obj->flags & kSettled)
        return 0;
    const int32_t digest = num_or(obj, kPssDigest, kSha1);
    // SHA-256 gives R_CR_ID_SHA256_RSA_PSS and not R_CR_ID_RSA_PSS, whose row has the same digest
    // but stands further down.
    for (const PssRow &r : kPssRows)
        if (r.digest == digest) {
            obj->alg_id = r.alg;
            return 0;
        }
    return R_ERROR_BAD_VALUE;
}

int pss_attach(R_ALG_PARAMS *obj, const R_RES_ITEM *)
{
    const PssRow *row = nullptr;
    // A search by id, so generic rows can match here: R_CR_ID_RSA_PSS_SHA384 supplies SHA-384 as
    // the starting digest.
    for (const PssRow &r : kPssRows)
        if (!row && r.alg == obj->alg_id)
            row = &r;
    const int32_t digest = row ? row->digest : kSha1;
    int st = r_ap_set_num(obj, kPssDigest, digest);
    // The salt starts as long as the digest: 32 for SHA-256, 20 for the base id or an id without a
    // row.
    if (!st)
        st = r_ap_set_num(obj, kPssSaltLen, static_cast<int>(digest_len(digest)));
    if (st)
        return st;
    obj->oid = family_oid(obj, kPssOid);
    // A specific id is final at once. A generic id is swapped for the digest-then-sign id of its
    // digest but not marked settled, so decoded parameters can still choose another.
    if (row && !row->generic)
        obj->flags |= kSettled;
    else
        st = pss_settle(obj);
    return st;
}

int pss_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    // The digest is stored under an id that OAEP offers; here a request for it is refused.
    return id == kPssSaltLen ? get_int(obj, id, out) : R_ERROR_NOT_SUPPORTED;
}

int pss_set(R_ALG_PARAMS *obj, int id, int, const void *value)
{
    if (id != kPssSaltLen)
        return R_ERROR_NOT_SUPPORTED;
    if (!value)
        return R_ERROR_NULL_ARG;
    return r_ap_set_num(obj, id, *static_cast<const int *>(value));
}

int pss_control(R_ALG_PARAMS *obj, int cmd, int, R_CR *op)
{
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        int32_t v = 0;
        // An operation that reports no salt length is no error; the object keeps its own.
        if (R_CR_get_info(op, kPssSaltLen, &v) == 0)
            return r_ap_set_num(obj, kPssSaltLen, v);
        return 0;
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        // Just the salt length is handed over; the digest is named by the algorithm id.
        int32_t v = num_or(obj, kPssSaltLen, static_cast<int32_t>(kSha1Len));
        return R_CR_set_info(op, kPssSaltLen, &v);
    }
    return R_ERROR_NOT_SUPPORTED;
}

/* A small non-negative INTEGER inside an explicit tag. */
int read_tagged_uint(R_ITEM *seq, uint32_t tag, uint32_t *out)
{
    R_ITEM inner = {0, nullptr}, content = {0, nullptr};
    // The explicit tag must hold exactly one INTEGER; a second element in it is malformed.
    if (r_ap_der_take(seq, tag, &inner) != 0 || take(&inner, kIdInt, kTagInt, &content) != 0 || inner.len)
        return R_ERROR_BAD_DATA;
    return r_ap_der_read_uint(&content, out);
}

/* RSASSA-PSS-params ::= SEQUENCE { hashAlgorithm [0] DEFAULT sha1,
 *     maskGenAlgorithm [1] DEFAULT mgf1SHA1, saltLength [2] DEFAULT 20,
 *     trailerField [3] DEFAULT trailerFieldBC } */
int pss_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    *consumed = 0;
    note_params_form(obj, len);
    // No parameters at all: the digest and salt length the object already has remain in force.
    if (len == 0)
        return pss_settle(obj);
    R_ITEM seq = {0, nullptr};
    int st = open_seq(obj, len, bytes, consumed, &seq);
    if (st)
        return st;
    int32_t digest = kSha1, mgf = kSha1;
    bool seen_form = false, with_null = true;
    // Defaults of the two numeric fields. Trailer 1 stands for the 0xbc byte, the one trailer
    // accepted below.
    uint32_t salt = kSha1Len, trailer = 1;
    bool has_mgf = false;
    if (next_is(&seq, kCtx0)) {
        R_ITEM inner = {0, nullptr};
        if (r_ap_der_take(&seq, 0, &inner) != 0 || read_digest(&inner, &digest, &with_null) != 0 || inner.len)
            return ri_cr_bad_decode(obj, 1);
        seen_form = true;
    }
    // The [1] content is set aside and parsed after the hash and salt checks, so an unknown hash
    // is reported before any problem inside the mask function.
    R_ITEM mgf_content = {0, nullptr};
    if (next_is(&seq, kCtx1)) {
        if (r_ap_der_take(&seq, 1, &mgf_content) != 0)
            return ri_cr_bad_decode(obj, 1);
        has_mgf = true;
    }
    // The tag test comes first, so an absent field is not an error and leaves the default in salt.
    if (next_is(&seq, kCtx2) && read_tagged_uint(&seq, 2, &salt) != 0)
        return ri_cr_bad_decode(obj, 1);
    if (next_is(&seq, kCtx3) && read_tagged_uint(&seq, 3, &trailer) != 0)
        return ri_cr_bad_decode(obj, 1);
    // Leftover elements and a different trailer both count as malformed input.
    if (seq.len || trailer != 1)
        return ri_cr_bad_decode(obj, 1);
    if (digest == 0)
        return refuse(obj, 2);
    // The value is stored as an int, so it must fit one whatever the flags; the limit of 64
    // applies only when the caller asked for it.
    if (salt > 0x7fffffffu || ((flags & kPssSaltBound) && salt > kMaxPssSalt))
        return ri_cr_bad_decode(obj, 9);
    if (has_mgf && (st = read_mgf1(obj, &mgf_content, &mgf, &seen_form, &with_null)) != 0)
        return st;
    // Both digests must agree. SHA-256 without a [1] field is refused, because the absent field
    // means MGF1 with SHA-1.
    if (mgf != digest)
        return ri_cr_bad_decode(obj, 9);
    // Taken before the first store so that a digest without a PSS id leaves the object's digest,
    // id and flags as they were.
    const int32_t old_digest = num_or(obj, kPssDigest, kSha1);
    const uint32_t old_flags = obj->flags;
    const int32_t old_alg = obj->alg_id;
    if ((st = r_ap_set_num(obj, kPssDigest, digest)) != 0)
        return st;
    if ((st = pss_settle(obj)) != 0) {
        r_ap_set_num(obj, kPssDigest, old_digest);
        obj->alg_id = old_alg;
        obj->flags = old_flags;
        return st;
    }
    // From here the id names the parameters, and pss_settle leaves it alone on later calls.
    obj->flags |= kSettled;
    note_digest_form(obj, seen_form, with_null);
    return r_ap_set_num(obj, kPssSaltLen, static_cast<int>(salt));
}

int pss_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    const int32_t digest = num_or(obj, kPssDigest, kSha1);
    const int32_t salt = num_or(obj, kPssSaltLen, static_cast<int32_t>(kSha1Len));
    // pss_set stores an int without a range check; the test here keeps a negative one from being
    // written as a large unsigned INTEGER.
    if (salt < 0)
        return R_ERROR_BAD_VALUE;
    // Both conditions are needed: SHA-1 with another salt length still has to write the [2] field.
    if (digest == kSha1 && salt == static_cast<int32_t>(kSha1Len))
        return put_default_params(obj, size, buf, len);
    const bool with_null = digests_with_null(obj);
    const unsigned int d = digest == kSha1 ? 0 : put_digest(digest, nullptr, with_null);
    // The mask function is written with the same digest as the hash, the pairing pss_decode
    // demands.
    const unsigned int m = digest == kSha1 ? 0 : put_mgf1(digest, nullptr, with_null);
    // Past this point d and m are both zero or both nonzero, which the write pass relies on when
    // it tests d alone.
    if (digest != kSha1 && (!d || !m))
        return R_ERROR_NOT_FOUND;
    /* DER leaves out a value equal to its default: salt length 20. */
    unsigned char salt_content[5];
    const bool with_salt = salt != static_cast<int32_t>(kSha1Len);
    const unsigned int sc = with_salt ? r_ap_der_uint(static_cast<uint32_t>(salt), salt_content) : 0;
    const unsigned int s = with_salt ? put(kIdInt, salt_content, sc, nullptr) : 0;
    // SHA-256 with a 32-byte salt: 17 for [0], 30 for [1] and 5 for [2] (a2 03 02 01 20) make 52,
    // and 54 with the outer header.
    const unsigned int inner = (d ? put_explicit(kCtx0, d, nullptr) + d : 0) +
                               (m ? put_explicit(kCtx1, m, nullptr) + m : 0) +
                               (s ? put_explicit(kCtx2, s, nullptr) + s : 0);
    int st = finish(r_ap_der_header(kIdSeq, inner, nullptr) + inner, size, buf, len);
    if (st || !buf)
        return st;
    unsigned int pos = r_ap_der_header(kIdSeq, inner, buf);
    if (d) {
        pos += put_explicit(kCtx0, d, buf + pos);
        pos += put_digest(digest, buf + pos, with_null);
        pos += put_explicit(kCtx1, m, buf + pos);
        pos += put_mgf1(digest, buf + pos, with_null);
    }
    if (s) {
        pos += put_explicit(kCtx2, s, buf + pos);
        put(kIdInt, salt_content, sc, buf + pos);
    }
    return 0;
}

/* -------------------------------------------------------------- KDF hash */

struct KdfRow {
    // family is the number of the OID the object carries. It separates the two KDFs, which share
    // most of their digests.
    int32_t digest, alg, family;
    bool generic;
};
// The generic rows stand last. Both use SHA-256, which has a specific row earlier in its family,
// so a search by digest never reaches them; they serve attach by id.
const KdfRow kKdfRows[] = {
    {R_CR_ID_SHA224, R_CR_ID_KDF_SS_SHA224, kKdf3Oid, false},
    {R_CR_ID_SHA256, R_CR_ID_KDF_SS_SHA256, kKdf3Oid, false},
    {R_CR_ID_SHA384, R_CR_ID_KDF_SS_SHA384, kKdf3Oid, false},
    {R_CR_ID_SHA512, R_CR_ID_KDF_SS_SHA512, kKdf3Oid, false},
    {R_CR_ID_SHA512_224, R_CR_ID_KDF_SS_SHA512_224, kKdf3Oid, false},
    {R_CR_ID_SHA512_256, R_CR_ID_KDF_SS_SHA512_256, kKdf3Oid, false},
    {R_CR_ID_SHA1, R_CR_ID_KDF_X963_SHA1, kX963Oid, false},
    {R_CR_ID_SHA224, R_CR_ID_KDF_X963_SHA224, kX963Oid, false},
    {R_CR_ID_SHA256, R_CR_ID_KDF_X963_SHA256, kX963Oid, false},
    {R_CR_ID_SHA384, R_CR_ID_KDF_X963_SHA384, kX963Oid, false},
    {R_CR_ID_SHA512, R_CR_ID_KDF_X963_SHA512, kX963Oid, false},
    {R_CR_ID_SHA512_224, R_CR_ID_KDF_X963_SHA512_224, kX963Oid, false},
    {R_CR_ID_SHA512_256, R_CR_ID_KDF_X963_SHA512_256, kX963Oid, false},
    {R_CR_ID_SHA256, R_CR_ID_KDF_SS, kKdf3Oid, true},
    {R_CR_ID_SHA256, R_CR_ID_KDF_X963, kX963Oid, true},
};

// 0 when the object has no OID entry, a value no row of kKdfRows is meant to match.
int32_t object_family(R_ALG_PARAMS *obj)
{
    return obj->oid ? obj->oid->number : 0;
}

// Finds the id for the stored digest within the object's own family: SHA-256 becomes the
// single-step or the X9.63 id depending on the OID. Without a match the id stays and the object
// remains unsettled, so a store passes the digest to the operation explicitly.
void kdf_settle(R_ALG_PARAMS *obj)
{
    // Callers that replace the digest must clear kSettled first, as kdf_set and kdf_decode do.
    if (obj->flags & kSettled)
        return;
    const int32_t digest = num_or(obj, kKdfDigest, 0), family = object_family(obj);
    for (const KdfRow &r : kKdfRows)
        if (r.digest == digest && r.family == family) {
            obj->alg_id = r.alg;
            if (!r.generic)
                obj->flags |= kSettled;
            return;
        }
}

int kdf_attach(R_ALG_PARAMS *obj, const R_RES_ITEM *)
{
    bool any = false;
    for (const KdfRow &r : kKdfRows) {
        if (r.alg != obj->alg_id)
            continue;
        const int st = r_ap_set_num(obj, kKdfDigest, r.digest);
        if (st)
            return st;
        // The OID has to be set during attach, since kdf_settle reads the family from it.
        obj->oid = family_oid(obj, r.family);
        if (!r.generic)
            obj->flags |= kSettled;
        any = true;
    }
    // An id without a row, or a table without the family's OID, leaves nothing to work with, so
    // attach fails.
    return any && obj->oid ? 0 : R_ERROR_NOT_SUPPORTED;
}

int kdf_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    return id == kKdfDigest ? get_int(obj, id, out) : R_ERROR_NOT_SUPPORTED;
}

int kdf_set(R_ALG_PARAMS *obj, int id, int, const void *value)
{
    if (id != kKdfDigest)
        return R_ERROR_NOT_SUPPORTED;
    if (!value)
        return R_ERROR_NULL_ARG;
    const int32_t digest = *static_cast<const int32_t *>(value);
    if (!known_digest(digest))
        return R_ERROR_NOT_FOUND;
    // Cleared so that settle may choose a new id; setting SHA-384 on a single-step SHA-256 object
    // turns it into the single-step SHA-384 id.
    obj->flags &= ~kSettled;
    const int st = r_ap_set_num(obj, kKdfDigest, digest);
    if (!st)
        kdf_settle(obj);
    return st;
}

int kdf_control(R_ALG_PARAMS *obj, int cmd, int, R_CR *op)
{
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        int32_t v = 0;
        // A digest the operation does not report, or one without an OID, is passed over and the
        // stored one is used.
        if (R_CR_get_info(op, kKdfDigest, &v) == 0 && known_digest(v)) {
            const int st = r_ap_set_num(obj, kKdfDigest, v);
            if (st)
                return st;
        }
        kdf_settle(obj);
        return 0;
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        // A settled id already names the digest, so the operation needs nothing more.
        if (obj->flags & kSettled)
            return 0;
        int32_t v = num_or(obj, kKdfDigest, R_CR_ID_SHA256);
        return R_CR_set_info(op, kKdfDigest, &v);
    }
    return R_ERROR_NOT_SUPPORTED;
}

/* The parameters are the digest's AlgorithmIdentifier. */
int kdf_decode(R_ALG_PARAMS *obj, int, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    *consumed = 0;
    // The digest has no default in this form, so empty parameters are an error, unlike for OAEP
    // and PSS.
    if (len == 0)
        return R_ERROR_FAILED;
    R_ITEM cursor = {len, const_cast<unsigned char *>(bytes)};
    int32_t digest = 0;
    if (read_digest(&cursor, &digest) != 0)
        return ri_cr_bad_decode(obj, 1);
    // Well-formed input with an unknown digest: the status is recorded as elsewhere, but the
    // result is R_ERROR_NOT_FOUND.
    if (digest == 0) {
        ri_cr_add_status(obj, 8, 2);
        return R_ERROR_NOT_FOUND;
    }
    *consumed = len - cursor.len;
    // Lets the decoded digest decide the id even when the object started with a specific one.
    obj->flags &= ~kSettled;
    const int st = r_ap_set_num(obj, kKdfDigest, digest);
    if (!st)
        kdf_settle(obj);
    return st;
}

int kdf_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    int32_t digest = 0;
    if (num(obj, kKdfDigest, &digest) != 0)
        return R_ERROR_NOT_FOUND;
    // Written with NULL parameters whatever form was read: this handler keeps no note of the form.
    const unsigned int need = put_digest(digest, nullptr);
    if (!need)
        return R_ERROR_NOT_FOUND;
    const int st = finish(need, size, buf, len);
    if (!st && buf)
        put_digest(digest, buf);
    return st;
}

/* ------------------------------------------------------------------ PWRI */

const int32_t kPwriDefaultCiphers[] = {R_CR_ID_AES_128_CBC, R_CR_ID_AES_192_CBC, R_CR_ID_AES_256_CBC};
// One AES block, matching the default ciphers; used when the object has no IV bytes to take the
// length from.
constexpr unsigned int kPwriDefaultIvLen = 16;
/* The IV of a block cipher: at most one block of the largest block size. */
constexpr uint32_t kMaxPwriIv = 32;

// Known means that the cipher table has an OID to write for it.
bool known_cipher(int32_t id)
{
    const unsigned char *der = nullptr;
    int32_t len = 0;
    return r_oid_table_der_by_number(r_oid_table_ciphers(), id, &der, &len) == 0;
}

// No cipher is chosen here. It comes from the caller, an operation or DER, or else from the
// context at the first store.
int pwri_attach(R_ALG_PARAMS *obj, const R_RES_ITEM *)
{
    obj->oid = family_oid(obj, kPwriOid);
    return obj->oid ? 0 : R_ERROR_NOT_SUPPORTED;
}

int pwri_get(R_ALG_PARAMS *obj, int id, int, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    if (id == kIv) {
        R_ITEM *v = static_cast<R_ITEM *>(out);
        const int st = r_ap_get(obj, kIv, v);
        // An item without bytes is reported as not found, so a caller that gets success can use
        // data. *v may have been filled in even so.
        return st == 0 && !v->data ? R_ERROR_NOT_FOUND : st;
    }
    return id == kPwriCipher ? get_int(obj, id, out) : R_ERROR_NOT_SUPPORTED;
}

int set_iv(R_ALG_PARAMS *obj, int flags, const R_ITEM *iv)
{
    if (!iv)
        return R_ERROR_NULL_ARG;
    // An IV has to be given as bytes; a length alone, which the KDF salts allow, is refused.
    if (!iv->data || !iv->len)
        return R_ERROR_BAD_DATA;
    const int st = r_ap_set_bytes(obj, kIv, iv, flags);
    // The flag is dropped only once the new IV is in place; a refused IV leaves it as it was.
    if (!st)
        obj->flags &= ~R_ALG_PARAMS_F_IV_GIVEN;
    return st;
}

int pwri_set(R_ALG_PARAMS *obj, int id, int flags, const void *value)
{
    if (id == kIv)
        return set_iv(obj, flags, static_cast<const R_ITEM *>(value));
    if (id != kPwriCipher)
        return R_ERROR_NOT_SUPPORTED;
    if (!value)
        return R_ERROR_NULL_ARG;
    const int32_t cipher = *static_cast<const int32_t *>(value);
    // Checked before storing, as an unknown cipher could be neither named in DER nor looked up.
    if (!known_cipher(cipher))
        return R_ERROR_NOT_SUPPORTED;
    return r_ap_set_num(obj, kPwriCipher, cipher);
}

/* The first default cipher the context has an implementation of. */
int pwri_default_cipher(R_ALG_PARAMS *obj, int32_t *out)
{
    for (int32_t id : kPwriDefaultCiphers) {
        const R_RES_ITEM *item = nullptr;
        // Ids are tried in the order AES-128, AES-192, AES-256, and the first with an
        // implementation in this context wins.
        if (r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, id, 0, nullptr, 0, nullptr, &item) == 0) {
            *out = id;
            return 0;
        }
    }
    return R_ERROR_NOT_SUPPORTED;
}

int pwri_control(R_ALG_PARAMS *obj, int cmd, int flags, R_CR *op)
{
    int st = 0;
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        int32_t cipher = 0;
        // The cipher is required from the operation, while the IV below is optional: without one
        // the object keeps what it has.
        if ((st = R_CR_get_info(op, kPwriCipher, &cipher)) != 0)
            return st;
        if (!known_cipher(cipher))
            return R_ERROR_NOT_SUPPORTED;
        if ((st = r_ap_set_num(obj, kPwriCipher, cipher)) != 0)
            return st;
        R_ITEM iv = {0, nullptr};
        if (R_CR_get_info(op, kIv, &iv) == 0 && iv.data && iv.len)
            return r_ap_set_bytes(obj, kIv, &iv, 0);
        return 0;
    }
    if (cmd == R_ALG_PARAMS_CTRL_STORE) {
        int32_t cipher = 0;
        // The default is stored in the object as well as sent to the operation, so a later encode
        // names the cipher that was really used.
        if (num(obj, kPwriCipher, &cipher) != 0 || cipher == 0) {
            if ((st = pwri_default_cipher(obj, &cipher)) != 0 || (st = r_ap_set_num(obj, kPwriCipher, cipher)) != 0)
                return st;
        }
        if ((st = R_CR_set_info(op, kPwriCipher, &cipher)) != 0)
            return st;
        R_ITEM iv = {0, nullptr};
        // The length to use if an IV has to be made: that of the stored IV, or 16 without one.
        const unsigned int iv_len = r_ap_get(obj, kIv, &iv) == 0 && iv.data ? iv.len : kPwriDefaultIvLen;
        return ri_cr_iv_to_op(obj, flags, op, iv_len);
    }
    return R_ERROR_NOT_SUPPORTED;
}

/* Parameters: AlgorithmIdentifier { cipher OID, IV OCTET STRING }. */
int pwri_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    *consumed = 0;
    R_ITEM cursor = {len, const_cast<unsigned char *>(bytes)};
    R_ITEM oid = {0, nullptr}, params = {0, nullptr}, iv = {0, nullptr};
    // The oid field receives the cipher and params the rest of the SEQUENCE, which here should be
    // the IV.
    if (len == 0 || take_algid(&cursor, &oid, &params) != 0)
        return ri_cr_bad_decode(obj, 1);
    if (!params.len)
        return R_ERROR_BAD_DATA; /* the IV is required */
    // Exactly one OCTET STRING is expected; anything behind it is malformed.
    if (take(&params, kIdOctets, kTagOctets, &iv) != 0 || params.len)
        return ri_cr_bad_decode(obj, 1);
    // From 1 to 32 bytes. The length is not compared with the block size of the named cipher here.
    if (!iv.len || iv.len > kMaxPwriIv)
        return ri_cr_bad_decode(obj, 9);
    const R_OID_ENTRY *entry = nullptr;
    // Looked up before the first store, so an unknown cipher leaves the object unchanged.
    if (r_oid_table_find(r_oid_table_ciphers(), oid.data, static_cast<int32_t>(oid.len), &entry) != 0 || !entry)
        return refuse(obj, 2);
    *consumed = len - cursor.len;
    int st = r_ap_set_num(obj, kPwriCipher, entry->number);
    // Of the decode flags only R_ALG_PARAMS_FLAG_REF is passed on. With it, the IV item points
    // into the caller's input.
    if (!st)
        st = set_iv(obj, flags & R_ALG_PARAMS_FLAG_REF, &iv);
    return st;
}

int pwri_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    R_ITEM iv = {0, nullptr};
    // Reason 100 marks a missing IV and 101 a cipher that is missing or has no OID.
    if (r_ap_get(obj, kIv, &iv) != 0 || !iv.data) {
        ri_cr_add_status(obj, 9, 100);
        return R_ERROR_NOT_FOUND;
    }
    int32_t cipher = 0;
    const unsigned char *der = nullptr;
    int32_t der_len = 0;
    if (num(obj, kPwriCipher, &cipher) != 0 ||
        r_oid_table_der_by_number(r_oid_table_ciphers(), cipher, &der, &der_len) != 0) {
        ri_cr_add_status(obj, 9, 101);
        return R_ERROR_NOT_FOUND;
    }
    // AES-128-CBC with a 16-byte IV: 11 for the OID and 18 for the IV make 29, and 31 with the
    // header.
    const unsigned int inner =
        put(kIdOid, der, static_cast<unsigned int>(der_len), nullptr) + put(kIdOctets, iv.data, iv.len, nullptr);
    int st = finish(r_ap_der_header(kIdSeq, inner, nullptr) + inner, size, buf, len);
    if (st || !buf)
        return st;
    unsigned int pos = r_ap_der_header(kIdSeq, inner, buf);
    pos += put(kIdOid, der, static_cast<unsigned int>(der_len), buf + pos);
    // The last element, so pos is not advanced.
    put(kIdOctets, iv.data, iv.len, buf + pos);
    return 0;
}

/* --------------------------------------------------------- RSA-KEM-KWS */

constexpr int kKemKeyLen = R_CR_INFO_ID_KEY_LEN;
constexpr int32_t kRsaKemOid = R_CR_ID_KW_RSA_KEM_KWS; /* "rsa-kem-kws" */
/* id-kem-rsa, 1.0.18033.2.2.4. */
const unsigned char kIdKemRsa[] = {0x28, 0x81, 0x8c, 0x71, 0x02, 0x02, 0x04};
// In bytes; kem_decode accepts 1 to 255.
constexpr uint32_t kMaxKemKeyLen = 255;

// A named combination of key derivation, key wrap and wrapping key length, with the algorithm id
// that stands for it.
struct KemRow {
    int32_t kdf, wrap, alg, key_len;
};
// key_len is the AES key size in bytes that goes with the wrap. It is used as a preset on attach;
// kem_settle compares just the kdf and wrap ids.
const KemRow kKemRows[] = {
    {R_CR_ID_KDF_SS_SHA256, R_CR_ID_KW_PAD_AES_128, R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA256, 16},
    {R_CR_ID_KDF_SS_SHA512_256, R_CR_ID_KW_PAD_AES_128, R_CR_ID_KW_RSA_KEM_KWS_AES128_KDF_SHA512_256, 16},
    {R_CR_ID_KDF_SS_SHA384, R_CR_ID_KW_PAD_AES_192, R_CR_ID_KW_RSA_KEM_KWS_AES192_KDF_SHA384, 24},
    {R_CR_ID_KDF_SS_SHA512, R_CR_ID_KW_PAD_AES_256, R_CR_ID_KW_RSA_KEM_KWS_AES256_KDF_SHA512, 32},
};

/* The handler data: the key derivation and key wrap objects, one reference each. */
struct KemData {
    // Either pointer can be null, for example after attach with the generic id, until it is set,
    // loaded or decoded.
    R_ALG_PARAMS *kdf;
    R_ALG_PARAMS *wrap;
};

// Valid between kem_attach and kem_detach; outside that span handler_data is null or belongs to no
// one here.
KemData *kem(R_ALG_PARAMS *obj)
{
    return static_cast<KemData *>(obj->handler_data);
}

/* Keeps sub (a reference is taken) in the slot, releasing what was there. */
int kem_keep(R_ALG_PARAMS **slot, R_ALG_PARAMS *sub, int cr_class)
{
    if (!sub)
        return R_ERROR_NULL_ARG;
    // The class is checked first, so a key wrap object cannot end up in the key derivation slot or
    // the other way round.
    int st = r_cr_check_class(sub, cr_class);
    if (!st)
        st = R_ALG_PARAMS_ctrl(sub, R_ALG_PARAMS_CTRL_ADD_REF, 0, nullptr);
    if (st)
        return st;
    // The new reference is taken before the old one is released. If sub is the very object in the
    // slot, the reverse order could destroy it. The slot can be empty, so the release has to cope
    // with null.
    R_ALG_PARAMS_free(*slot);
    *slot = sub;
    return 0;
}

void kem_settle(R_ALG_PARAMS *obj)
{
    KemData *d = kem(obj);
    // The id depends on the pair, so with one half missing the id and flags stay as they are.
    if (!d->kdf || !d->wrap)
        return;
    obj->flags &= ~kSettled;
    int kdf_alg = 0, wrap_alg = 0;
    // The ids are asked of the sub-objects at this moment; a later change inside a sub-object is
    // not noticed until settle runs again.
    R_ALG_PARAMS_get_info(d->kdf, R_ALG_PARAMS_INFO_ALG_ID, &kdf_alg);
    R_ALG_PARAMS_get_info(d->wrap, R_ALG_PARAMS_INFO_ALG_ID, &wrap_alg);
    // The generic id is the starting point and stays when no row fits. Single-step SHA-384 with
    // the AES-192 padded wrap, for example, gives the AES192_KDF_SHA384 id and marks it settled.
    obj->alg_id = kRsaKemOid;
    for (const KemRow &r : kKemRows)
        if (r.kdf == kdf_alg && r.wrap == wrap_alg) {
            obj->alg_id = r.alg;
            obj->flags |= kSettled;
        }
}

/* A new object of the class for the id, kept in the slot. */
int kem_new_sub(R_ALG_PARAMS *obj, R_ALG_PARAMS **slot, int alg, int cr_class)
{
    R_ALG_PARAMS *sub = nullptr;
    int st = R_CR_new_from_impl(obj->cctx, obj->mem, alg, cr_class, &sub);
    if (!st)
        st = kem_keep(slot, sub, cr_class);
    // Runs after failure too, when sub may be null or was not accepted; dropping the creation
    // reference then leaves nothing behind.
    R_ALG_PARAMS_free(sub); /* the slot holds its own reference */
    return st;
}

void kem_detach(R_ALG_PARAMS *obj)
{
    KemData *d = kem(obj);
    // handler_data is reset at the end, so a second call, such as one after a failed attach has
    // cleaned up, does nothing.
    if (!d)
        return;
    R_ALG_PARAMS_free(d->kdf);
    R_ALG_PARAMS_free(d->wrap);
    R_MEM_free(obj->mem, d);
    obj->handler_data = nullptr;
}

int kem_attach(R_ALG_PARAMS *obj, const R_RES_ITEM *)
{
    void *p = nullptr;
    // Zeroed so that both slots start as null, which kem_keep and kem_detach rely on.
    int st = R_MEM_zalloc(obj->mem, sizeof(KemData), &p);
    if (st)
        return st;
    obj->handler_data = p;
    obj->oid = family_oid(obj, kRsaKemOid);
    for (const KemRow &r : kKemRows) {
        // Once a step has failed, the remaining rows are skipped and st carries the first error to
        // the end.
        if (st || r.alg != obj->alg_id)
            continue;
        // A specific id brings its key length and both sub-objects. The generic id matches no row
        // here, so all three stay unset.
        st = r_ap_set_num(obj, kKemKeyLen, r.key_len);
        if (!st)
            st = kem_new_sub(obj, &kem(obj)->kdf, r.kdf, R_CR_CLASS_KDF);
        if (!st)
            st = kem_new_sub(obj, &kem(obj)->wrap, r.wrap, R_CR_CLASS_KEY_WRAP);
        if (!st)
            kem_settle(obj);
    }
    // Attach undoes its own work on failure, so no sub-object or handler data outlives a failed
    // call.
    if (st || !obj->oid) {
        kem_detach(obj);
        return st ? st : R_ERROR_NOT_SUPPORTED;
    }
    return 0;
}

int kem_get(R_ALG_PARAMS *obj, int id, int flags, void *out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    KemData *d = kem(obj);
    switch (id) {
    case kKemKeyLen: return get_int(obj, id, out);
    case R_ALG_PARAMS_INFO_KEM_KDF_ALG:
    case R_ALG_PARAMS_INFO_KEM_WRAP_ALG: {
        // The id comes from the sub-object itself; the parent's own id says nothing about it while
        // the combination is generic.
        R_ALG_PARAMS *sub = id == R_ALG_PARAMS_INFO_KEM_KDF_ALG ? d->kdf : d->wrap;
        return sub ? R_ALG_PARAMS_get_info(sub, R_ALG_PARAMS_INFO_ALG_ID, out) : R_ERROR_NOT_FOUND;
    }
    case R_ALG_PARAMS_INFO_KEM_KDF:
    case R_ALG_PARAMS_INFO_KEM_WRAP: {
        R_ALG_PARAMS *sub = id == R_ALG_PARAMS_INFO_KEM_KDF ? d->kdf : d->wrap;
        // The pointer is handed out without a new reference. It stays the parent's, and a caller
        // who wants to keep it longer must add a reference.
        if (!sub)
            return R_ERROR_NOT_FOUND;
        *static_cast<R_ALG_PARAMS **>(out) = sub;
        return 0;
    }
    // The IV belongs to the key wrap object and the digest to the key derivation object, so both
    // requests are passed down.
    case kIv: return d->wrap ? R_ALG_PARAMS_get_info(d->wrap, kIv, out) : R_ERROR_NOT_FOUND;
    case kKdfDigest: return d->kdf ? R_ALG_PARAMS_get_info(d->kdf, kKdfDigest, out) : R_ERROR_NOT_FOUND;
    default: (void)flags; return R_ERROR_NOT_SUPPORTED;
    }
}

int kem_set(R_ALG_PARAMS *obj, int id, int, const void *value)
{
    if (!value)
        return R_ERROR_NULL_ARG;
    KemData *d = kem(obj);
    int st = 0;
    switch (id) {
    // Returns without settling because the key length plays no part in choosing the id.
    case kKemKeyLen: return r_ap_set_num(obj, id, *static_cast<const int *>(value));
    case R_ALG_PARAMS_INFO_KEM_KDF_ALG:
        // Builds a new sub-object from the id and replaces the old one, so values set on the old
        // one are lost.
        st = kem_new_sub(obj, &d->kdf, *static_cast<const int *>(value), R_CR_CLASS_KDF);
        break;
    case R_ALG_PARAMS_INFO_KEM_WRAP_ALG:
        st = kem_new_sub(obj, &d->wrap, *static_cast<const int *>(value), R_CR_CLASS_KEY_WRAP);
        break;
    case R_ALG_PARAMS_INFO_KEM_KDF:
        // The const is cast away because taking a reference changes the object. The caller keeps
        // its own reference and the slot gets another.
        st = kem_keep(&d->kdf, static_cast<R_ALG_PARAMS *>(const_cast<void *>(value)), R_CR_CLASS_KDF);
        break;
    case R_ALG_PARAMS_INFO_KEM_WRAP:
        st = kem_keep(&d->wrap, static_cast<R_ALG_PARAMS *>(const_cast<void *>(value)), R_CR_CLASS_KEY_WRAP);
        break;
    default: return R_ERROR_NOT_SUPPORTED;
    }
    // Either half can turn the combination into a named one or back into the generic one.
    if (!st)
        kem_settle(obj);
    return st;
}

int kem_control(R_ALG_PARAMS *obj, int cmd, int, R_CR *op)
{
    if (cmd != R_ALG_PARAMS_CTRL_LOAD && cmd != R_ALG_PARAMS_CTRL_STORE)
        return R_ERROR_NOT_SUPPORTED;
    // A settled id names the whole combination, so there is nothing to exchange with the operation
    // in either direction.
    if (obj->flags & kSettled)
        return 0;
    KemData *d = kem(obj);
    int st = 0;
    if (cmd == R_ALG_PARAMS_CTRL_LOAD) {
        R_ALG_PARAMS *kdf = nullptr, *wrap = nullptr;
        int32_t key_len = 0;
        // Both sub-objects are needed from the operation. kem_keep takes a reference of its own
        // for each, so the operation's remain untouched.
        if ((st = R_CR_get_info(op, R_ALG_PARAMS_INFO_KEM_KDF, &kdf)) != 0 ||
            (st = R_CR_get_info(op, R_ALG_PARAMS_INFO_KEM_WRAP, &wrap)) != 0 ||
            (st = kem_keep(&d->kdf, kdf, R_CR_CLASS_KDF)) != 0 ||
            (st = kem_keep(&d->wrap, wrap, R_CR_CLASS_KEY_WRAP)) != 0)
            return st;
        // The key length is optional; without one the object's value stands.
        if (R_CR_get_info(op, kKemKeyLen, &key_len) == 0 && (st = r_ap_set_num(obj, kKemKeyLen, key_len)) != 0)
            return st;
        kem_settle(obj);
        return 0;
    }
    // A missing sub-object is skipped, not reported; the operation keeps whatever it had for it.
    if ((d->kdf && (st = R_CR_set_info(op, R_ALG_PARAMS_INFO_KEM_KDF, d->kdf)) != 0) ||
        (d->wrap && (st = R_CR_set_info(op, R_ALG_PARAMS_INFO_KEM_WRAP, d->wrap)) != 0))
        return st;
    int32_t key_len = num_or(obj, kKemKeyLen, 0);
    // 0 means no key length was ever given, so none is written.
    return key_len ? R_CR_set_info(op, kKemKeyLen, &key_len) : 0;
}

/* One whole AlgorithmIdentifier element at the cursor read into a new
 * object of the class; the element must be used up. */
int kem_read_sub(R_ALG_PARAMS *obj, R_ITEM *cursor, int cr_class, const R_OID_TABLE *table, int flags,
                 R_ALG_PARAMS **out)
{
    // Remembered before the take moves the cursor: the sub-object's decoder needs the complete
    // element, header included.
    const unsigned char *start = cursor->data;
    R_ITEM element = {0, nullptr};
    if (take(cursor, kIdSeq, kTagSeq, &element) != 0)
        return ri_cr_bad_decode(obj, 1);
    // The distance the cursor moved. A SEQUENCE with 13 content bytes and a 2-byte header gives
    // 15.
    const unsigned int whole = static_cast<unsigned int>(cursor->data - start);
    unsigned int used = 0;
    const int st =
        r_alg_params_new_from_der(obj->cctx, obj->mem, cr_class, table, nullptr, flags, whole, start, &used, out);
    if (st)
        return st;
    // The inner decoder must use the element to its end. Otherwise the new object is released here
    // and the caller's pointer cleared, so the caller has nothing to free.
    if (used != whole) {
        R_ALG_PARAMS_free(*out);
        *out = nullptr;
        return ri_cr_bad_decode(obj, 1);
    }
    return 0;
}

/* GenericHybridParameters ::= SEQUENCE { kem KeyEncapsulationMechanism,
 *     dem DataEncapsulationMechanism }, with kem { id-kem-rsa,
 *     RsaKemParameters ::= SEQUENCE { keyDerivationFunction, keyLength } }. */
int kem_decode(R_ALG_PARAMS *obj, int flags, unsigned int len, const unsigned char *bytes, unsigned int *consumed)
{
    *consumed = 0;
    if (len == 0)
        return R_ERROR_BAD_DATA;
    R_ITEM seq = {0, nullptr};
    int st = open_seq(obj, len, bytes, consumed, &seq);
    if (st)
        return st;
    R_ITEM kem_oid = {0, nullptr}, kem_params = {0, nullptr}, rsa_params = {0, nullptr}, key_len_content = {0, nullptr};
    // After this, seq stands at the key wrap identifier and kem_params holds the parameters of the
    // KEM.
    if (take_algid(&seq, &kem_oid, &kem_params) != 0)
        return ri_cr_bad_decode(obj, 1);
    // RSA is the one key encapsulation handled; another OID is well formed but unsupported.
    if (kem_oid.len != sizeof kIdKemRsa || std::memcmp(kem_oid.data, kIdKemRsa, sizeof kIdKemRsa) != 0)
        return refuse(obj, 8);
    if (take(&kem_params, kIdSeq, kTagSeq, &rsa_params) != 0 || kem_params.len)
        return ri_cr_bad_decode(obj, 1);
    // Both start as null so that the common release below works whichever step failed.
    R_ALG_PARAMS *kdf = nullptr, *wrap = nullptr;
    uint32_t key_len = 0;
    // Can return at once: on failure there is no sub-object to release yet. From the next step on,
    // errors go through st so that kdf is freed.
    if ((st = kem_read_sub(obj, &rsa_params, R_CR_CLASS_KDF, r_oid_table_kdfs(), flags, &kdf)) != 0)
        return st;
    // The key length comes after the KDF and must be the last element of RsaKemParameters.
    if (take(&rsa_params, kIdInt, kTagInt, &key_len_content) != 0 || rsa_params.len ||
        r_ap_der_read_uint(&key_len_content, &key_len) != 0)
        st = ri_cr_bad_decode(obj, 1);
    else if (key_len == 0 || key_len > kMaxKemKeyLen)
        st = ri_cr_bad_decode(obj, 9);
    else if ((st = kem_read_sub(obj, &seq, R_CR_CLASS_KEY_WRAP, r_oid_table_key_transport(), flags, &wrap)) == 0 &&
             seq.len)
        st = ri_cr_bad_decode(obj, 1);
    // The slots are touched only from here, once the whole input has been read and checked, so
    // malformed input leaves the object's sub-objects in place.
    KemData *d = kem(obj);
    if (!st)
        st = kem_keep(&d->kdf, kdf, R_CR_CLASS_KDF);
    if (!st)
        st = kem_keep(&d->wrap, wrap, R_CR_CLASS_KEY_WRAP);
    if (!st)
        st = r_ap_set_num(obj, kKemKeyLen, static_cast<int>(key_len));
    // kem_keep took references for the slots; these calls drop the ones that came with creation,
    // on success and on failure.
    R_ALG_PARAMS_free(kdf);
    R_ALG_PARAMS_free(wrap);
    if (!st)
        kem_settle(obj);
    return st;
}

/* The DER of a sub-object, into a buffer owned by the caller's vector-like
 * pair (written when out is not null). */
int sub_der(R_ALG_PARAMS *sub, unsigned char *out, unsigned int room, unsigned int *len)
{
    // With a null out the room is passed as 0 and the call serves as a size query.
    return R_ALG_PARAMS_encode(sub, 0, out ? room : 0, out, len);
}

int kem_encode(R_ALG_PARAMS *obj, int, unsigned int size, unsigned char *buf, unsigned int *len)
{
    KemData *d = kem(obj);
    const int32_t key_len = num_or(obj, kKemKeyLen, 0);
    unsigned int kdf_len = 0, wrap_len = 0;
    int st = 0;
    // The three parts have no defaults, so all must be there before anything is measured. Reason
    // 200 covers whichever is missing.
    if (!d->kdf || !d->wrap || key_len <= 0) {
        ri_cr_add_status(obj, 9, 200);
        return R_ERROR_NOT_FOUND;
    }
    // The first pass asks the sub-objects for their sizes alone, because the outer headers come
    // first in the output and need the lengths.
    if ((st = sub_der(d->kdf, nullptr, 0, &kdf_len)) != 0 || (st = sub_der(d->wrap, nullptr, 0, &wrap_len)) != 0)
        return st;
    unsigned char key_len_content[5];
    const unsigned int kc = r_ap_der_uint(static_cast<uint32_t>(key_len), key_len_content);
    // Sizes are built from the inside out. With a 30-byte KDF identifier, a key length of 16 (3
    // bytes) and a 13-byte wrap identifier: rsa_inner is 33, kem_inner 9 + 2 + 33 = 44, inner 46 +
    // 13 = 59 and total 61.
    const unsigned int rsa_inner = kdf_len + put(kIdInt, key_len_content, kc, nullptr);
    const unsigned int kem_inner =
        put(kIdOid, kIdKemRsa, sizeof kIdKemRsa, nullptr) + r_ap_der_header(kIdSeq, rsa_inner, nullptr) + rsa_inner;
    const unsigned int inner = r_ap_der_header(kIdSeq, kem_inner, nullptr) + kem_inner + wrap_len;
    const unsigned int total = r_ap_der_header(kIdSeq, inner, nullptr) + inner;
    if ((st = finish(total, size, buf, len)) != 0 || !buf)
        return st;
    unsigned int pos = r_ap_der_header(kIdSeq, inner, buf);
    pos += r_ap_der_header(kIdSeq, kem_inner, buf + pos);
    pos += put(kIdOid, kIdKemRsa, sizeof kIdKemRsa, buf + pos);
    pos += r_ap_der_header(kIdSeq, rsa_inner, buf + pos);
    // The sub-object is encoded straight into place with the remaining room as its limit. The
    // headers already written count on the length it reported in the first pass, so it must not
    // change in between.
    if ((st = sub_der(d->kdf, buf + pos, total - pos, &kdf_len)) != 0)
        return st;
    pos += kdf_len;
    pos += put(kIdInt, key_len_content, kc, buf + pos);
    // The wrap identifier closes the outer SEQUENCE; its status is the status of the whole encode.
    return sub_der(d->wrap, buf + pos, total - pos, &wrap_len);
}

}  // namespace

extern "C" {

// Positional entries: attach, detach, get, set, control, decode, encode, as in the other tables
// below.
const R_ALG_PARAMS_HANDLER r_alg_params_oaep_handler = {oaep_attach,  noop_detach, oaep_get,   oaep_set,
                                                        oaep_control, oaep_decode, oaep_encode};
const R_ALG_PARAMS_HANDLER r_alg_params_pss_handler = {pss_attach,  noop_detach, pss_get,   pss_set,
                                                       pss_control, pss_decode,  pss_encode};
const R_ALG_PARAMS_HANDLER r_alg_params_pwri_handler = {pwri_attach,  noop_detach, pwri_get,   pwri_set,
                                                        pwri_control, pwri_decode, pwri_encode};
// The one table here with a real detach, since this handler owns memory and references of its own.
const R_ALG_PARAMS_HANDLER r_alg_params_rsa_kem_handler = {kem_attach,  kem_detach, kem_get,   kem_set,
                                                           kem_control, kem_decode, kem_encode};
const R_ALG_PARAMS_HANDLER r_alg_params_kdf_hash_handler = {kdf_attach,  noop_detach, kdf_get,   kdf_set,
                                                            kdf_control, kdf_decode,  kdf_encode};

}  // extern "C"
