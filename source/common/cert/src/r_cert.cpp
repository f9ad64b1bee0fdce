// The X.509 certificate object: decoding into fields, the whole and partial
// encodings, the information ids through which callers read it, duplication
// and reference counting, versions, times, the public key and the status
// list.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"

#include <cstring>
#include <new>
#include "source/common/oid/r_oid_int.h"
#include "source/common/time/r_time_int.h"

namespace {

using r_der::Cursor;
using r_der::Elem;
using r_der::kContext;
using r_der::kUniversal;

using namespace r_cert_item;

// Turns a DER certificate into numbered fields and answers queries from them.
// r_cert_common_from_binary creates the object, runs the decoder of its type and then the
// after-decode step, which loads the extension list. Queries enter through x509_get_info, which
// refreshes the encoding for ids that depend on it and passes on to get_one. Parsed names and the
// public key are kept in the object after their first use. Writing joins the stored to-be-signed
// bytes and the signature tail under a new header. The method tables at the end make the
// file-local functions reachable.
constexpr int32_t kItem25Default = 64;
// Stored numbers are one below the version reported to callers, so 0 to 2 stand for versions 1 to
// 3.
constexpr int32_t kMaxStoredVersion = 2;
// Identifier octet of a constructed universal SEQUENCE: 0x20 for constructed plus tag number 0x10.
constexpr uint8_t kSequence = 0x30;

// Both ranges include their ends. Ids in them serve directly as field numbers, and x509_get_info
// answers them from the stored bytes without refreshing the encoding.
bool is_caller_item(int id)
{
    return (id >= R_CERT_INFO_CALLER_FIRST && id <= R_CERT_INFO_CALLER_LAST) ||
           (id >= R_CERT_INFO_CALLER_PROVIDER && id <= R_CERT_INFO_CALLER_END);
}

void put(R_CERT *cert, int32_t sub, int32_t type, const unsigned char *p, size_t n)
{
    r_cert_put(cert, sub, type, p, n);
}

const r_cert_field *field(R_CERT *cert, int32_t sub)
{
    return r_cert_field_get(cert, sub);
}

/* The non-negative value of a small INTEGER (the version). */
int small_integer(const Elem &e, int32_t *out)
{
    // Three bytes at most keep the value within 24 bits, so the shifts below cannot overflow. The
    // bytes 01 02 give 258.
    if (e.len > 3 || !r_der::non_negative_integer(e.body, e.len))
        return R_ERROR_FAILED;
    int32_t v = 0;
    for (size_t i = 0; i < e.len; ++i)
        v = (v << 8) | e.body[i];
    *out = v;
    return R_ERROR_NONE;
}

// Reads the parts in their fixed order and stores each as soon as it passes. Fields stored before
// a failure stay in the object; x509_decode clears them. Serial, times and unique ids are stored
// as contents, while algorithm, names, key and extensions keep their headers so that they can be
// parsed again as whole elements.
int decode_tbs(R_CERT *cert, const Elem &tbs)
{
    Cursor c(tbs);
    Elem e;
    if (c.peek(&e) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    // The version is optional, so the element is only peeked at; without the [0] tag it is left
    // for the serial number. No version field is made then, and version_from_stored reports
    // version 1.
    if (e.is(kContext, true, 0)) {
        c.next(&e);
        Cursor v(e);
        Elem n;
        int32_t value = 0;
        if (v.expect(kUniversal, false, r_der::kTagInteger, &n) != R_ERROR_NONE || !v.done() ||
            small_integer(n, &value) != R_ERROR_NONE)
            return R_ERROR_FAILED;
        // The range is not tested here. A stored 5 decodes, but asking for the version then fails
        // and its text is "UNKNOWN".
        r_cert_field &f = cert->items[kVersion];
        f.type = r_der::kTagInteger;
        f.value = value;
    }
    if (c.expect(kUniversal, false, r_der::kTagInteger, &e) != R_ERROR_NONE || e.len == 0)
        return R_ERROR_FAILED;
    put(cert, kSerial, r_der::kTagInteger, e.body, e.len);
    if (c.expect(kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    put(cert, kSigAlg, r_der::kTagSequence, e.start, e.total());
    // Names are checked now but not kept in parsed form; cached_name decodes the stored element
    // when it is first asked for.
    if (c.expect(kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE ||
        r_cert_name_check(e.start, e.total()) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    put(cert, kIssuer, r_der::kTagSequence, e.start, e.total());
    if (c.expect(kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    {
        Cursor v(e);
        // Each time keeps its own tag as the field type, since one may be UTCTime and the other
        // GeneralizedTime and the text is read differently.
        for (int32_t sub : {kNotBefore, kNotAfter}) {
            Elem t;
            if (v.next(&t) != R_ERROR_NONE || t.cls != kUniversal || t.constructed ||
                (t.tag != r_der::kTagUtcTime && t.tag != r_der::kTagGeneralizedTime))
                return R_ERROR_FAILED;
            put(cert, sub, static_cast<int32_t>(t.tag), t.body, t.len);
        }
        if (!v.done())
            return R_ERROR_FAILED;
    }
    if (c.expect(kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE ||
        r_cert_name_check(e.start, e.total()) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    put(cert, kSubject, r_der::kTagSequence, e.start, e.total());
    if (c.expect(kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE)
        return R_ERROR_FAILED;
    put(cert, kSpki, r_der::kTagSequence, e.start, e.total());
    {
        // The key info is already stored whole. It is opened to check its shape and to store the
        // algorithm OID as a field of its own. An empty bit string is refused because even one
        // without data has its unused-bits octet.
        Cursor k(e);
        Elem alg, oid, bits;
        if (k.expect(kUniversal, true, r_der::kTagSequence, &alg) != R_ERROR_NONE ||
            k.expect(kUniversal, false, r_der::kTagBitString, &bits) != R_ERROR_NONE || !k.done() || bits.len == 0)
            return R_ERROR_FAILED;
        Cursor a(alg);
        if (a.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || oid.len == 0)
            return R_ERROR_FAILED;
        put(cert, kSpkiAlgOid, r_der::kTagOid, oid.body, oid.len);
    }
    /* [1], [2] and [3] may follow, each at most once and in this order;
     * whatever follows [3] is not read. */
    uint32_t next_allowed = 1;
    while (!c.done()) {
        // Raising next_allowed past each tag read enforces the order: after [2] it is 3, so
        // another [2] or a late [1] fails, while [2] without [1] passes.
        if (c.next(&e) != R_ERROR_NONE || e.cls != kContext || e.tag < next_allowed || e.tag > 3)
            return R_ERROR_FAILED;
        if (e.tag == 3) {
            Cursor x(e);
            Elem seq;
            // The [3] tag wraps exactly one SEQUENCE. That inner element is stored, without the
            // wrapper.
            if (!e.constructed || x.expect(kUniversal, true, r_der::kTagSequence, &seq) != R_ERROR_NONE || !x.done())
                return R_ERROR_FAILED;
            put(cert, kExtensions, r_der::kTagSequence, seq.start, seq.total());
            break;
        }
        if (e.constructed || e.len == 0)
            return R_ERROR_FAILED;
        // These tags replace the BIT STRING tag, so the body still starts with the unused-bits
        // octet. The signature is stored without that octet.
        put(cert, e.tag == 1 ? kIssuerUid : kSubjectUid, r_der::kTagBitString, e.body, e.len);
        next_allowed = e.tag + 1;
    }
    return R_ERROR_NONE;
}

// Checks the outer shape of three parts, then fills the fields. Bytes after the outer element are
// accepted, and consumed tells the caller where it ended.
int x509_decode(R_CERT *cert, int item_flags, unsigned int len, const unsigned char *data, unsigned int *consumed)
{
    (void)item_flags; /* the fields are always the certificate's own copies */
    if (cert == nullptr || data == nullptr)
        return R_ERROR_NULL_ARG;
    Elem outer, tbs, alg, sig;
    if (r_der::read(data, len, &outer) != R_ERROR_NONE || !outer.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_FAILED;
    Cursor c(outer);
    if (c.expect(kUniversal, true, r_der::kTagSequence, &tbs) != R_ERROR_NONE ||
        c.expect(kUniversal, true, r_der::kTagSequence, &alg) != R_ERROR_NONE ||
        c.expect(kUniversal, false, r_der::kTagBitString, &sig) != R_ERROR_NONE || !c.done())
        return R_ERROR_FAILED;
    /* The signature is a whole number of octets: a BIT STRING with unused
     * bits could not be written back unchanged. */
    if (sig.len == 0 || sig.body[0] != 0)
        return R_ERROR_FAILED;
    // Old fields are dropped only after the outer checks, so input that fails those leaves them in
    // place. A failure inside the to-be-signed part leaves no fields.
    cert->items.clear();
    int st = decode_tbs(cert, tbs);
    if (st != R_ERROR_NONE) {
        cert->items.clear();
        return st;
    }
    put(cert, kWhole, r_der::kTagSequence, outer.start, outer.total());
    put(cert, kTbs, r_der::kTagSequence, tbs.start, tbs.total());
    put(cert, kOuterSigAlg, r_der::kTagSequence, alg.start, alg.total());
    // The first body octet is the unused-bits count, tested to be 0 above; what follows is the
    // signature itself.
    put(cert, kSignature, r_der::kTagBitString, sig.body + 1, sig.len - 1);
    put(cert, kSignatureCopy, r_der::kTagBitString, sig.body + 1, sig.len - 1);
    // Runs after the algorithm and signature fields are in place. r_cert_encode_whole later puts
    // the tail field behind the to-be-signed bytes.
    r_cert_build_sig_tail(cert, kSigAlg);
    cert->enc_len = outer.total();
    if (consumed != nullptr)
        *consumed = static_cast<unsigned int>(outer.total());
    return R_ERROR_NONE;
}

int x509_after_decode(R_CERT *cert)
{
    // The list is loaded even without an extensions field, then from null with length 0. x509_dup
    // runs this same step to build the list of a copy.
    const r_cert_field *ext = field(cert, kExtensions);
    if (ext == nullptr)
        return r_ext_list_load(&cert->ext_list, nullptr, 0);
    return r_ext_list_load(&cert->ext_list, ext->bytes.data(), ext->bytes.size());
}

// Frees what the object holds, then the object. The names and the key deleted here are the ones
// get_one hands out without a copy, so such pointers end with the certificate.
void cert_release(R_CERT *cert)
{
    R_CERT_NAME_delete(&cert->issuer);
    R_CERT_NAME_delete(&cert->subject);
    if (cert->pkey != nullptr)
        R_PKEY_delete(&cert->pkey);
    if (cert->attached != nullptr && cert->attached->method->free_obj != nullptr)
        cert->attached->method->free_obj(cert->attached);
    r_item_list_free(&cert->ext_list);
    // The context pointer is saved because it is a member of the object deleted next. The context
    // is let go last.
    R_CERT_CTX *ctx = cert->ctx;
    delete cert;
    if (ctx != nullptr)
        R_CERT_CTX_delete(ctx);
}

}  // namespace

// Creates an object of the wanted type and lets the methods registered for that type fill it. On
// failure out is left unwritten.
int r_cert_common_from_binary(R_CERT_CTX *ctx, R_MEM *mem, int flags, int type, unsigned int len,
                              const unsigned char *data, unsigned int *consumed, R_CERT **out)
{
    if (ctx == nullptr || data == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT *cert = nullptr;
    int st = ctx->method->new_cert(ctx, mem, type, &cert);
    if (st != R_ERROR_NONE)
        return st;
    const void *table = nullptr;
    st = r_cert_ctx_get_type_method(cert, R_CERT_KIND_FROM_BINARY, &table);
    if (st == R_ERROR_NONE)
        st = static_cast<const R_CERT_FROM_BINARY_METHOD *>(table)->decode(
            cert, (flags & R_FLAG_SHARE_DATA) ? 0 : R_ITEM_COPY, len, data, consumed);
    // The after-decode step is optional: a type without one passes, and a step that answers "not
    // implemented" counts as success. Other errors discard the certificate.
    if (st == R_ERROR_NONE && r_cert_ctx_get_type_method(cert, R_CERT_KIND_AFTER_DECODE, &table) == R_ERROR_NONE) {
        st = static_cast<const R_CERT_AFTER_DECODE_METHOD *>(table)->after_decode(cert);
        if (st == R_ERROR_NOT_IMPLEMENTED)
            st = R_ERROR_NONE;
    }
    if (st != R_ERROR_NONE) {
        cert->method->free_cert(cert);
        return st;
    }
    *out = cert;
    return R_ERROR_NONE;
}

int r_cert_encode_whole(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    const r_cert_field *tbs = field(cert, kTbs);
    const r_cert_field *tail = field(cert, kSigTail);
    if (tbs == nullptr || tail == nullptr)
        return R_ERROR_INIT_NOT_CALLED;
    r_bytes_vec out;
    // The body size must be known before the header can be written, as the length octets grow with
    // it. A body of 300 bytes takes the header 30 82 01 2C, so the total is 304.
    const size_t body = tbs->bytes.size() + tail->bytes.size();
    r_der::put_header(out, kSequence, body);
    const size_t total = out.size() + body;
    if (total > UINT32_MAX)
        return R_ERROR_BAD_LENGTH;
    *out_len = static_cast<unsigned int>(total);
    // The length is reported before the buffer is looked at, so a size query and a call with too
    // small a buffer both learn the size needed.
    if (buffer == nullptr)
        return R_ERROR_NONE;
    if (size < total)
        return R_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, out.data(), out.size());
    std::memcpy(buffer + out.size(), tbs->bytes.data(), tbs->bytes.size());
    std::memcpy(buffer + out.size() + tbs->bytes.size(), tail->bytes.data(), tail->bytes.size());
    return R_ERROR_NONE;
}

// Brings the encoding up to date, asks the type's encoder for the size and calls it again to
// write. A null buffer ends after the first pass with the size in out_len.
int r_cert_common_to_binary(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    if (cert == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    int st = r_cert_update_encoding(cert);
    if (st != R_ERROR_NONE)
        return st;
    const void *table = nullptr;
    st = r_cert_ctx_get_type_method(cert, R_CERT_KIND_TO_BINARY, &table);
    if (st != R_ERROR_NONE)
        return st;
    const R_CERT_TO_BINARY_METHOD *m = static_cast<const R_CERT_TO_BINARY_METHOD *>(table);
    unsigned int need = 0;
    st = m->encode(cert, 0, nullptr, &need);
    if (st != R_ERROR_NONE)
        return st;
    *out_len = need;
    if (buffer == nullptr)
        return R_ERROR_NONE;
    if (size < need)
        return R_ERROR_BUFFER_TOO_SMALL;
    st = m->encode(cert, size, buffer, out_len);
    /* kept for later reads only while unshared: a shared certificate is
     * read by many threads and changed by none */
    if (st == R_ERROR_NONE && field(cert, kWhole) == nullptr && r_cert_ref_count(&cert->refs) == 1) {
        // get_one depends on this copy: it calls this function so that the whole-encoding field
        // exists afterwards.
        put(cert, kWhole, r_der::kTagSequence, buffer, need);
        cert->enc_len = need;
    }
    return st;
}

namespace {

int version_from_stored(int present, int32_t stored, int32_t *out)
{
    // A missing version means version 1, the default in X.509. Otherwise a stored 2 gives 3, and a
    // stored 3 fails.
    if (!present) {
        *out = 1;
        return R_ERROR_NONE;
    }
    if (stored < 0 || stored > kMaxStoredVersion)
        return R_ERROR_FAILED;
    *out = stored + 1;
    return R_ERROR_NONE;
}

int version_to_stored(int32_t number, int32_t *stored, int32_t *tag)
{
    // The reverse of version_from_stored: 3 is stored as 2, while 0 and 4 are refused with nothing
    // written.
    if (number < 1 || number > kMaxStoredVersion + 1)
        return R_ERROR_BAD_VALUE;
    *stored = number - 1;
    *tag = r_der::kTagInteger;
    return R_ERROR_NONE;
}

const char *version_text(int present, int32_t stored)
{
    // The text shows the stored number, not the version, so version 3 reads "0x2". The strings are
    // static and must not be freed.
    static const char *const kTexts[] = {"0x0", "0x1", "0x2"};
    if (!present)
        return kTexts[0];
    if (stored < 0 || stored > kMaxStoredVersion)
        return "UNKNOWN";
    return kTexts[stored];
}

int give_typed(const r_cert_field *f, void *out)
{
    return r_cert_give_typed(f, out);
}

}  // namespace

int r_cert_give_typed(const r_cert_field *f, void *out)
{
    R_CERT_INFO_TYPED *t = static_cast<R_CERT_INFO_TYPED *>(out);
    if (f == nullptr)
        return R_ERROR_NOT_FOUND;
    // Lends the field's own bytes instead of copying them. The pointer holds as long as that field
    // is neither replaced nor freed, and the caller must not write through it.
    t->type = f->type;
    t->len = static_cast<uint32_t>(f->bytes.size());
    t->data = const_cast<unsigned char *>(f->bytes.data());
    return R_ERROR_NONE;
}

namespace {

int give_item(const r_cert_field *f, void *out)
{
    R_ITEM *t = static_cast<R_ITEM *>(out);
    if (f == nullptr)
        return R_ERROR_NOT_FOUND;
    // Lends the bytes as r_cert_give_typed does, but the result has no place for the type, so the
    // caller cannot learn the tag from it.
    t->len = static_cast<unsigned int>(f->bytes.size());
    t->data = const_cast<unsigned char *>(f->bytes.data());
    return R_ERROR_NONE;
}

int give_typed_or_empty(const r_cert_field *f, void *out)
{
    if (f != nullptr)
        return give_typed(f, out);
    // A missing optional part is a success here; callers recognise it by type 0 and null data.
    R_CERT_INFO_TYPED *t = static_cast<R_CERT_INFO_TYPED *>(out);
    t->type = 0;
    t->len = 0;
    t->data = nullptr;
    return R_ERROR_NONE;
}

// Returns the parsed name from the slot, or decodes the stored field and fills the slot. The name
// belongs to the certificate; get_one duplicates it for the ids that promise a copy.
int cached_name(R_CERT *cert, int32_t sub, R_CERT_NAME **slot, R_CERT_NAME **out)
{
    R_CERT_NAME *name = r_cert_cached(slot);
    if (name == nullptr) {
        const r_cert_field *f = field(cert, sub);
        if (f == nullptr)
            return R_ERROR_NOT_FOUND;
        unsigned int used = 0;
        int st = r_cert_name_decode(cert->ctx, cert->mem, static_cast<unsigned int>(f->bytes.size()), f->bytes.data(),
                                    &used, &name);
        if (st != R_ERROR_NONE)
            return st;
        // Go on with the pointer returned here, not the one just decoded. The helper is also given
        // the delete function, so the decoded name need not be alive any more.
        name = r_cert_keep_cached(slot, name, R_CERT_NAME_delete);
    }
    *out = name;
    return R_ERROR_NONE;
}

int fill_extension(R_CERT *cert, int id, R_CERT_EXT *ext)
{
    if (ext == nullptr)
        return R_ERROR_NULL_ARG;
    // The lookups by index and by OID receive no key besides ext, so the caller has to set it
    // there first. For other ids the id itself is the extension number.
    if (id == R_CERT_INFO_EXT_BY_INDEX)
        return r_ext_list_get(&cert->ext_list, 0, ext);
    if (id == R_CERT_INFO_EXT_BY_OID)
        return r_ext_list_find(&cert->ext_list, 0, ext);
    return r_ext_list_get_by_number(&cert->ext_list, id, 0, ext);
}

/* Ids whose value is read from the current encoding. */
bool encode_first(int id)
{
    // The version, serial number and validity times are left out, so they are answered from their
    // fields without a refresh.
    switch (id) {
    case R_CERT_INFO_SIG_ALG:
    case R_CERT_INFO_ISSUER:
    case R_CERT_INFO_SUBJECT:
    case R_CERT_INFO_SPKI:
    case R_CERT_INFO_EXTENSIONS:
    case R_CERT_INFO_OUTER_SIG_ALG:
    case R_CERT_INFO_SIGNATURE:
    case R_CERT_INFO_TBS:
    case R_CERT_INFO_SIG_TAIL:
    case R_CERT_INFO_ENCODING:
    case 16: return true;
    default: return false;
    }
}

/* The algorithm number of an algorithm identifier field (settled by its
 * parameters, so RSA-PSS names its digest) and its digest. */
int alg_of(R_CERT *cert, int32_t sub, bool digest, int32_t *out)
{
    const r_cert_field *f = field(cert, sub);
    if (f == nullptr)
        return R_ERROR_NOT_FOUND;
    R_ALG_PARAMS *params = nullptr;
    int st = r_cert_alg_params_from_der(cert, f->bytes.data(), static_cast<unsigned int>(f->bytes.size()), &params);
    int32_t id = 0;
    if (st == R_ERROR_NONE)
        st = R_ALG_PARAMS_get_info(params, R_ALG_PARAMS_INFO_ALG_ID, &id);
    // The parameters serve only this lookup and are released on both paths; the pointer starts as
    // null in case nothing was made.
    R_ALG_PARAMS_free(params);
    if (st != R_ERROR_NONE)
        return st;
    if (!digest) {
        *out = id;
        return R_ERROR_NONE;
    }
    int32_t d = 0, scheme = 0, key = 0;
    // The map also yields a scheme and a key type, which are dropped here. On failure out stays
    // unwritten.
    st = r_sig_alg_map(id, &d, &scheme, &key);
    if (st == R_ERROR_NONE)
        *out = d;
    return st;
}

/* The OID content of an algorithm identifier field. */
int alg_oid(R_CERT *cert, int32_t sub, R_ITEM *out)
{
    const r_cert_field *f = field(cert, sub);
    if (f == nullptr)
        return R_ERROR_NOT_FOUND;
    Elem alg, oid;
    if (r_der::read(f->bytes.data(), f->bytes.size(), &alg) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor c(alg);
    if (c.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    // Points into the stored field, so the caller gets no copy and frees nothing.
    out->data = const_cast<unsigned char *>(oid.body);
    out->len = static_cast<unsigned int>(oid.len);
    return R_ERROR_NONE;
}

int alg_params(R_CERT *cert, int32_t sub, R_ALG_PARAMS **out)
{
    const r_cert_field *f = field(cert, sub);
    if (f == nullptr)
        return R_ERROR_NOT_FOUND;
    // Unlike in alg_of, the parameters object is not freed here; it passes to the caller, who has
    // to free it.
    return r_cert_alg_params_from_der(cert, f->bytes.data(), static_cast<unsigned int>(f->bytes.size()), out);
}

// Declared ahead because the two functions call each other: x509_get_info ends in get_one, and the
// list id in get_one goes back through x509_get_info.
int get_one(R_CERT *cert, int id, void *out);

/* The first name of a GeneralName tag in subjectAltName (ids 0x4200 + tag)
 * or issuerAltName (0x4400 + tag): its content, in the certificate's own
 * extension list. */
int alt_name_first(R_CERT *cert, int id, R_ITEM *out)
{
    constexpr int kSanBase = R_CERT_EXT_INFO_SAN_FIRST, kIanBase = R_CERT_EXT_INFO_IAN_FIRST;
    // The base is chosen by comparing with the issuer range: 0x4202 gives subjectAltName and tag
    // 2, 0x4402 gives issuerAltName and tag 2.
    const bool san = id < kIanBase;
    const uint32_t tag = static_cast<uint32_t>(id - (san ? kSanBase : kIanBase));
    R_CERT_EXT *ext = nullptr;
    int st = r_cert_ext_new(cert->ctx->lib, cert->mem, 0, &ext);
    if (st != R_ERROR_NONE)
        return st;
    // The temporary extension object is needed just for the index of the match. The value is
    // fetched from the certificate's list below, so the result does not point into an object that
    // is deleted here.
    st = r_ext_list_get_by_number(&cert->ext_list, san ? R_CERT_EXT_SUBJECT_ALT_NAME : R_CERT_EXT_ISSUER_ALT_NAME, 0,
                                  ext);
    const int32_t index = ext->index;
    r_cert_ext_delete(&ext);
    if (st != R_ERROR_NONE)
        return st;
    constexpr int kValueFirst = 4, kPerExt = 3;
    R_ITEM_RECORD *rec = nullptr;
    // Each extension takes three consecutive record ids and the values start at 4, so the
    // extension with index 2 has its value at 4 + 3 * 2 = 10.
    st = r_item_list_find(&cert->ext_list, R_EXT_LIST_ID, kValueFirst + kPerExt * index, nullptr, &rec, 0);
    if (st != R_ERROR_NONE)
        return R_ERROR_NOT_FOUND;
    Elem names, g;
    if (r_der::read(rec->data, static_cast<size_t>(rec->len), &names) != R_ERROR_NONE ||
        !names.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(names);
    while (!c.done()) {
        if (c.next(&g) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        // The first name with the tag wins and later ones are not reached. Names of other kinds
        // are skipped, but a malformed element before the match fails the call.
        if (g.cls == kContext && g.tag == tag) {
            out->data = const_cast<unsigned char *>(g.body);
            out->len = static_cast<unsigned int>(g.len);
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NOT_FOUND;
}

// Entry point for queries. What out must point to depends on the id, and get_one casts it without
// a check, so a caller has to pair the two correctly.
int x509_get_info(R_CERT *cert, int id, void *out)
{
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    if (is_caller_item(id))
        return give_item(field(cert, id), out);
    // Fields that mirror the encoding may be behind after a change, so they are refreshed before
    // get_one reads them.
    if (encode_first(id)) {
        int st = r_cert_update_encoding(cert);
        if (st != R_ERROR_NONE)
            return st;
    }
    return get_one(cert, id, out);
}

int get_one(R_CERT *cert, int id, void *out)
{
    switch (id) {
    case R_CERT_INFO_VERSION: {
        const r_cert_field *f = field(cert, kVersion);
        return version_from_stored(f != nullptr, f != nullptr ? f->value : 0, static_cast<int32_t *>(out));
    }
    case R_CERT_INFO_SERIAL:
    case 18:
    case 23: return give_item(field(cert, id), out);
    // The id is used as the field number without translation, so the public ids and the field
    // numbers must stay equal.
    case R_CERT_INFO_SIG_ALG:
    case R_CERT_INFO_ISSUER:
    case R_CERT_INFO_NOT_BEFORE:
    case R_CERT_INFO_NOT_AFTER:
    case R_CERT_INFO_SUBJECT:
    case R_CERT_INFO_SPKI:
    case R_CERT_INFO_OUTER_SIG_ALG:
    case R_CERT_INFO_SIGNATURE:
    case R_CERT_INFO_TBS:
    case R_CERT_INFO_SIG_TAIL:
    case 17:
    case 19:
    case 20: return give_typed(field(cert, id), out);
    // Parts a certificate may lack: absence gives success with type 0, where the group above
    // reports "not found".
    case R_CERT_INFO_ISSUER_UID:
    case R_CERT_INFO_SUBJECT_UID:
    case R_CERT_INFO_EXTENSIONS:
    case 16: return give_typed_or_empty(field(cert, id), out);
    case R_CERT_INFO_ENCODING: {
        // The local buffer is thrown away. The call matters because r_cert_common_to_binary stores
        // the whole encoding as a field while the certificate has a single reference; otherwise
        // the field stays missing and the result is "not found".
        if (field(cert, kWhole) == nullptr) {
            unsigned int need = 0;
            int st = r_cert_common_to_binary(cert, 0, nullptr, &need);
            // A failure of the size query is reported as "init not called" whatever its cause; the
            // second call passes its own error on.
            if (st != R_ERROR_NONE)
                return R_ERROR_INIT_NOT_CALLED;
            r_bytes_vec buf(need);
            st = r_cert_common_to_binary(cert, need, buf.data(), &need);
            if (st != R_ERROR_NONE)
                return st;
        }
        return give_typed(field(cert, kWhole), out);
    }
    case R_CERT_INFO_ITEM_25: {
        const r_cert_field *f = field(cert, kItem25);
        *static_cast<int32_t *>(out) = f != nullptr ? f->value : kItem25Default;
        return R_ERROR_NONE;
    }
    case kItem32787: {
        const r_cert_field *f = field(cert, kItem32787);
        if (f == nullptr)
            return R_ERROR_NOT_FOUND;
        *static_cast<int32_t *>(out) = f->value;
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_EXT_COUNT: return r_ext_list_count(&cert->ext_list, static_cast<int32_t *>(out));
    case R_CERT_INFO_EXT_BY_INDEX:
    case R_CERT_INFO_EXT_BY_OID:
    case R_CERT_EXT_SUBJECT_KEY_ID:
    case R_CERT_EXT_KEY_USAGE:
    case R_CERT_EXT_SUBJECT_ALT_NAME:
    case R_CERT_EXT_ISSUER_ALT_NAME:
    case R_CERT_EXT_BASIC_CONSTRAINTS:
    case R_CERT_EXT_AUTHORITY_KEY_ID:
    case R_CERT_EXT_EXT_KEY_USAGE:
    case R_CERT_EXT_AUTHORITY_INFO: return fill_extension(cert, id, static_cast<R_CERT_EXT *>(out));
    case R_CERT_INFO_TYPE:
    case R_CERT_INFO_TYPE_B: *static_cast<int32_t *>(out) = cert->type; return R_ERROR_NONE;
    // Handed out without taking a reference, so the pointer is good only while something else
    // keeps the context alive.
    case R_CERT_INFO_CTX: *static_cast<R_CERT_CTX **>(out) = cert->ctx; return R_ERROR_NONE;
    case R_CERT_INFO_VERSION_TEXT: {
        const r_cert_field *f = field(cert, kVersion);
        *static_cast<const char **>(out) = version_text(f != nullptr, f != nullptr ? f->value : 0);
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_PKEY: {
        // The key is decoded on the first request and then kept. It belongs to the certificate, so
        // the caller must not delete it.
        R_PKEY *key = r_cert_cached(&cert->pkey);
        if (key == nullptr) {
            int st = R_CERT_get_pkey(cert, 0, &key);
            if (st != R_ERROR_NONE)
                return st;
            key = r_cert_keep_cached(&cert->pkey, key, R_PKEY_delete);
        }
        *static_cast<R_PKEY **>(out) = key;
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_ISSUER_COPY:
    case R_CERT_INFO_SUBJECT_COPY: {
        R_CERT_NAME *name = nullptr;
        int st = id == R_CERT_INFO_ISSUER_COPY ? cached_name(cert, kIssuer, &cert->issuer, &name)
                                               : cached_name(cert, kSubject, &cert->subject, &name);
        if (st != R_ERROR_NONE)
            return st;
        // The caller gets a name of its own and has to delete it. The ids for issuer and subject
        // name further down lend the cached object instead.
        return r_cert_name_dup(name, static_cast<R_CERT_NAME **>(out));
    }
    case R_CERT_INFO_KEY_USAGE: {
        R_CERT_EXT *ext = nullptr;
        int st = r_cert_ext_new(cert->ctx->lib, cert->mem, 0, &ext);
        if (st != R_ERROR_NONE)
            return st;
        // The bits are written to out before the temporary extension is deleted, and the delete
        // runs whether or not the lookup succeeded.
        st = r_ext_list_get_by_number(&cert->ext_list, R_CERT_EXT_KEY_USAGE, 0, ext);
        if (st == R_ERROR_NONE)
            st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_KEY_USAGE_BITS, out);
        r_cert_ext_delete(&ext);
        return st;
    }
    case R_CERT_INFO_FLAGS: *static_cast<int32_t *>(out) = cert->flags; return R_ERROR_NONE;
    case R_CERT_INFO_MEM: *static_cast<R_MEM **>(out) = cert->mem; return R_ERROR_NONE;
    case R_CERT_INFO_ISSUER_NAME: return cached_name(cert, kIssuer, &cert->issuer, static_cast<R_CERT_NAME **>(out));
    case R_CERT_INFO_SUBJECT_NAME: return cached_name(cert, kSubject, &cert->subject, static_cast<R_CERT_NAME **>(out));
    case R_CERT_INFO_OUTER_ALG_ID:
    case R_CERT_INFO_OUTER_DIGEST_ID:
        // For a request the algorithm is taken from the kSigAlg field, for other types from the
        // outer one. The OID and parameter ids below make the same choice.
        return alg_of(cert, cert->type == R_CERT_TYPE_REQUEST ? kSigAlg : kOuterSigAlg,
                      id == R_CERT_INFO_OUTER_DIGEST_ID, static_cast<int32_t *>(out));
    case R_CERT_INFO_INNER_ALG_ID: return alg_of(cert, kSigAlg, false, static_cast<int32_t *>(out));
    case R_CERT_INFO_INNER_DIGEST_ID: return alg_of(cert, kSigAlg, true, static_cast<int32_t *>(out));
    case R_CERT_INFO_OUTER_ALG_OID:
        return alg_oid(cert, cert->type == R_CERT_TYPE_REQUEST ? kSigAlg : kOuterSigAlg, static_cast<R_ITEM *>(out));
    case R_CERT_INFO_INNER_ALG_OID: return alg_oid(cert, kSigAlg, static_cast<R_ITEM *>(out));
    case R_CERT_INFO_SAN_EMAIL:
    case R_CERT_INFO_SAN_DNS:
    case R_CERT_INFO_SAN_IP:
    case R_CERT_INFO_IAN_EMAIL:
    case R_CERT_INFO_IAN_DNS:
    case R_CERT_INFO_IAN_IP: return alt_name_first(cert, id, static_cast<R_ITEM *>(out));
    case R_CERT_INFO_INNER_ALG_PARAMS: return alg_params(cert, kSigAlg, static_cast<R_ALG_PARAMS **>(out));
    case R_CERT_INFO_OUTER_ALG_PARAMS:
        return alg_params(cert, cert->type == R_CERT_TYPE_REQUEST ? kSigAlg : kOuterSigAlg,
                          static_cast<R_ALG_PARAMS **>(out));
    case R_CERT_INFO_INFO_LIST: {
        // The pairs end with id 0. The first failure stops the loop, and values filled in before
        // it stay. Each id goes through x509_get_info, so the refresh applies to it as well.
        for (const R_CERT_INFO_PAIR *p = static_cast<const R_CERT_INFO_PAIR *>(out); p->id != 0; ++p) {
            int st = x509_get_info(cert, p->id, p->value);
            if (st != R_ERROR_NONE)
                return st;
        }
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_METHOD: *static_cast<const R_CERT_INSTANCE_METHOD **>(out) = cert->method; return R_ERROR_NONE;
    case R_CERT_INFO_ATTR_COUNT: {
        const r_cert_field *f = field(cert, kAttrCount);
        *static_cast<int32_t *>(out) = f != nullptr ? f->value : 0;
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_ATTR: {
        R_CERT_ATTR_RECORD *rec = static_cast<R_CERT_ATTR_RECORD *>(out);
        // The record is both question and answer: index comes in, data and length go out. A
        // negative index would reach fields numbered below the attributes.
        if (rec->index < 0)
            return R_ERROR_BAD_RANGE;
        const r_cert_field *f = field(cert, kAttrFirst + rec->index);
        if (f == nullptr)
            return R_ERROR_NOT_FOUND;
        rec->data = f->bytes.data();
        rec->len = static_cast<uint32_t>(f->bytes.size());
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_ATTACHED:
        if (cert->attached == nullptr)
            return R_ERROR_NOT_FOUND;
        *static_cast<void **>(out) = cert->attached;
        return R_ERROR_NONE;
    default: return R_ERROR_BAD_TYPE;
    }
}

int x509_free(R_CERT *cert)
{
    if (cert == nullptr)
        return R_ERROR_NONE;
    // A result above zero means other holders remain; the call that drops the last reference
    // releases the object.
    if (r_cert_ref_add(cert->ctx, &cert->refs, -1) > 0)
        return R_ERROR_NONE;
    cert_release(cert);
    return R_ERROR_NONE;
}

int x509_dup(R_CERT *cert, R_MEM *mem, int flags, R_CERT **out)
{
    (void)flags;
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Refreshed first so that the copied fields match the current state of the certificate.
    int st = r_cert_update_encoding(cert);
    if (st != R_ERROR_NONE)
        return st;
    R_CERT *copy = nullptr;
    // Without a memory object of its own the copy uses that of the source.
    st = cert->ctx->method->new_cert(cert->ctx, mem != nullptr ? mem : cert->mem, cert->type, &copy);
    if (st != R_ERROR_NONE)
        return st;
    // Copying the container can throw; the exception is turned into an error code here and the
    // half-made copy is freed.
    try {
        copy->items = cert->items;
    } catch (const std::bad_alloc &) {
        x509_free(copy);
        return R_ERROR_ALLOC_FAILURE;
    }
    copy->enc_len = cert->enc_len;
    copy->flags = cert->flags;
    // The extension list is rebuilt from the copied fields instead of being copied. Cached names
    // and key are not carried over, and the copy decodes its own on demand. Unlike in
    // r_cert_common_from_binary, a missing or failing after-decode step is an error here.
    const void *table = nullptr;
    st = r_cert_ctx_get_type_method(copy, R_CERT_KIND_AFTER_DECODE, &table);
    if (st == R_ERROR_NONE)
        st = static_cast<const R_CERT_AFTER_DECODE_METHOD *>(table)->after_decode(copy);
    if (st == R_ERROR_NONE && cert->attached != nullptr) {
        // An attached object that cannot be duplicated fails the whole call, so no copy is
        // returned that silently lacks it.
        if (cert->attached->method->dup == nullptr)
            st = R_ERROR_NOT_SUPPORTED;
        else
            st = cert->attached->method->dup(cert->attached, &copy->attached);
    }
    if (st != R_ERROR_NONE) {
        x509_free(copy);
        return st;
    }
    *out = copy;
    return R_ERROR_NONE;
}

int x509_ctrl(R_CERT *cert, int cmd, void *arg)
{
    (void)arg;
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    if (cmd != R_CERT_CTRL_ADD_REF)
        return R_ERROR_BAD_VALUE;
    // The encoding is settled before the count rises, because r_cert_common_to_binary stops
    // storing it once the certificate is shared. If this fails, no reference is added.
    int st = r_cert_update_encoding(cert);
    if (st != R_ERROR_NONE)
        return st;
    r_cert_ref_add(cert->ctx, &cert->refs, 1);
    return R_ERROR_NONE;
}

int pkey_from_spki(R_CERT *cert, R_MEM *mem, unsigned int len, const unsigned char *data, R_PKEY **out)
{
    unsigned int used = 0;
    int st = R_PKEY_from_binary_ef(cert->ctx->pkey_ctx, mem != nullptr ? mem : cert->mem, R_PKEY_FORMAT_PUBLIC_KEY_INFO,
                                   R_PKEY_TYPE_ANY, len, data, &used, out);
    // The key must fill the input completely: if 290 of 294 bytes are used, the key is deleted and
    // the data refused.
    if (st == R_ERROR_NONE && used != len) {
        R_PKEY_delete(out);
        return R_ERROR_BAD_DATA;
    }
    return st;
}

int get_pkey(R_CERT *cert, R_MEM *mem, int flags, R_PKEY **out)
{
    (void)flags;
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Decodes a new key on each call, and it goes to the caller. Keeping one for reuse is done in
    // get_one.
    const r_cert_field *f = field(cert, kSpki);
    if (f == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return pkey_from_spki(cert, mem, static_cast<unsigned int>(f->bytes.size()), f->bytes.data(), out);
}

int time_to_item(R_TIME *time, R_CERT_TIME_ITEM *item)
{
    constexpr uint32_t kMaxTimeText = 21;
    if (time == nullptr || item == nullptr)
        return R_ERROR_NULL_ARG;
    // A null data pointer asks for the size. The answer is a fixed 21 bytes, not the length of
    // this particular time.
    if (item->data == nullptr) {
        item->len = kMaxTimeText;
        return R_ERROR_NONE;
    }
    uint32_t n = 0;
    int st = r_time_to_string(time, R_TIME_FMT_UTCTIME, item->data, &n, item->len);
    item->tag = r_der::kTagUtcTime;
    // UTCTime has a two-digit year and cannot express every date. A range error leads to a second
    // try as GeneralizedTime, and the tag follows the form used.
    if (st == R_ERROR_BAD_RANGE) {
        st = r_time_to_string(time, R_TIME_FMT_GENERALIZEDTIME, item->data, &n, item->len);
        item->tag = r_der::kTagGeneralizedTime;
    }
    // On entry len is the room in the buffer, on success the length written; after a failure it
    // keeps the room.
    if (st == R_ERROR_NONE)
        item->len = n;
    return st;
}

int item_to_time(const R_CERT_TIME_ITEM *item, R_TIME *time)
{
    if (item == nullptr || time == nullptr)
        return R_ERROR_NULL_ARG;
    // The tag selects the format to parse, which reverses the choice made in time_to_item. Tags
    // other than these two are bad data.
    if (item->tag == r_der::kTagUtcTime)
        return r_time_from_string(time, R_TIME_FMT_UTCTIME, item->data, item->len);
    if (item->tag == r_der::kTagGeneralizedTime)
        return r_time_from_string(time, R_TIME_FMT_GENERALIZEDTIME, item->data, item->len);
    return R_ERROR_BAD_DATA;
}

constexpr int kStatusLibShift = 24;
constexpr int kStatusFuncShift = 12;
// Separate bits, so a caller can combine them; status_next passes each on as its own boolean.
constexpr int32_t kStatusNext = 1;
constexpr int32_t kStatusLast = 2;

int status_record(R_CERT *cert, int library, int function, int reason, const char *file, int line)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    // Packs three numbers into one code: library 1, function 2 and reason 3 give 0x01002003.
    // Nothing is masked, so function and reason must stay below 4096 or they run into the part
    // above.
    const int32_t code = (library << kStatusLibShift) | (function << kStatusFuncShift) | reason;
    return cert->findings.add(cert->ctx->locks, r_finding{code, file, line});
}

int status_next(R_CERT *cert, int flags, int32_t *out)
{
    // Null arguments give "not found" here, not the null-argument error that status_record
    // returns.
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NOT_FOUND;
    r_finding f{};
    const int st = cert->findings.next(cert->ctx->locks, (flags & kStatusLast) != 0, (flags & kStatusNext) != 0, &f);
    // Just the code reaches the caller, not the file and line recorded with it. Without a finding,
    // out is not written.
    if (st == R_ERROR_NONE)
        *out = f.code;
    return st;
}

int status_clear(R_CERT *cert)
{
    if (cert == nullptr)
        return R_ERROR_NONE;
    return cert->findings.clear(cert->ctx->locks);
}

}  // namespace

// This and the next three wrappers give the file-local functions names that other units can link
// to.
int r_cert_x509_get_info(R_CERT *cert, int id, void *out)
{
    return x509_get_info(cert, id, out);
}
int r_cert_common_free(R_CERT *cert)
{
    return x509_free(cert);
}
int r_cert_common_dup(R_CERT *cert, R_MEM *mem, int flags, R_CERT **out)
{
    return x509_dup(cert, mem, flags, out);
}
int r_cert_common_ctrl(R_CERT *cert, int cmd, void *arg)
{
    return x509_ctrl(cert, cmd, arg);
}

// Filled by position, so the order must follow the structure's declaration: free, duplicate,
// control, get and set.
const R_CERT_INSTANCE_METHOD r_cert_x509_instance_method = {1,         x509_free,     x509_dup,
                                                            x509_ctrl, x509_get_info, r_cert_x509_set_info};
// The first function is the entry point; it looks this table up again and calls the second as its
// encoder. The table for reading is built the same way around x509_decode.
const R_CERT_TO_BINARY_METHOD r_cert_x509_to_binary_method = {1, r_cert_common_to_binary, r_cert_encode_whole};
const R_CERT_FROM_BINARY_METHOD r_cert_x509_from_binary_method = {1, r_cert_common_from_binary, x509_decode};
const R_CERT_PKEY_METHOD r_cert_pkey_method = {1, get_pkey, pkey_from_spki};
const R_CERT_TIME_TO_ITEM_METHOD r_cert_time_to_item_method = {1, time_to_item};
const R_CERT_ITEM_TO_TIME_METHOD r_cert_item_to_time_method = {1, item_to_time};
const R_CERT_VERSION_METHOD r_cert_x509_version_method = {1, version_from_stored, version_to_stored, version_text};
const R_CERT_AFTER_DECODE_METHOD r_cert_x509_after_decode_method = {1, x509_after_decode};
const R_CERT_STATUS_METHOD r_cert_status_method = {1, status_record, status_next, status_clear};
