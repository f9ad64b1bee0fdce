// Building certificates field by field: storing fields through the set-info
// ids, bringing the encoding up to date after a change (the extension part,
// the signed part, then the new item list made current), and the X.509
// encoders that run there.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"

#include <cstring>
#include <new>
#include <utility>

using namespace r_cert_item;

namespace {

// Identifier octets written ahead of a length. Each adds up class bits, 0x20 for constructed, and
// the tag number: 0x30 is 0x20 + 0x10, 0xa3 is 0x80 + 0x20 + 3, and 0x82 is 0x80 + 2 with no
// constructed bit.
constexpr uint8_t kIdSequence = 0x30;
constexpr uint8_t kIdInteger = 0x02;
constexpr uint8_t kIdBitString = 0x03;
constexpr uint8_t kIdVersion = 0xa0;   /* [0] EXPLICIT */
constexpr uint8_t kIdIssuerUid = 0x81; /* [1] IMPLICIT BIT STRING */
constexpr uint8_t kIdSubjectUid = 0x82;
constexpr uint8_t kIdExtensions = 0xa3; /* [3] EXPLICIT */
// Bit in cert->flags meaning the stored fields are newer than the encoding. r_cert_mark_changed
// sets it; r_cert_update_encoding and replace_whole clear it.
constexpr int32_t kChanged = 0x1;
constexpr int kRemoveItem = R_CERT_INFO_REMOVE;
constexpr int kSetList = R_CERT_INFO_INFO_LIST;
constexpr int kSetAttached = R_CERT_INFO_ATTACHED;
constexpr int kSetAttribute = R_CERT_INFO_ATTR;
// Values for a field's type. These are bare tag numbers without class or constructed bits, unlike
// the identifier octets above.
constexpr int32_t kTypeInteger = 2;
constexpr int32_t kTypeBitString = 3;
constexpr int32_t kTypeEnumerated = 10;
constexpr int32_t kTypeItem25 = 6;

// Tells whether an id falls in one of the two ranges kept for the caller. Such items are no part
// of the encoding, so storing or removing one leaves the signature in place, and replace_whole
// carries them over.
bool is_caller_item(int id)
{
    return (id >= R_CERT_INFO_CALLER_FIRST && id <= R_CERT_INFO_CALLER_LAST) ||
           (id >= R_CERT_INFO_CALLER_PROVIDER && id <= R_CERT_INFO_CALLER_END);
}

void append(r_bytes_vec &out, const r_bytes_vec &bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends header and content. The length form is chosen by put_header: 3 bytes of content under
// 0x30 start with 30 03, while 200 bytes need the long form, 30 81 c8.
void append_tlv(r_bytes_vec &out, uint8_t identifier, const unsigned char *p, size_t n)
{
    r_der::put_header(out, identifier, n);
    out.insert(out.end(), p, p + n);
}

/* The minimal DER content of a non-negative integer. */
r_bytes_vec small_int_content(int32_t v)
{
    r_bytes_vec out;
    uint32_t u = static_cast<uint32_t>(v);
    // Bytes come off the low end and go in at the front, giving big-endian order. The do-while
    // lets 0 still yield one byte, 00, since an INTEGER may not be empty.
    do {
        out.insert(out.begin(), static_cast<unsigned char>(u & 0xff));
        u >>= 8;
    } while (u != 0);
    // A set top bit would read as a negative number, so a zero byte goes in front: 128 becomes 00
    // 80, while 127 stays 7f.
    if (out[0] & 0x80)
        out.insert(out.begin(), 0);
    return out;
}

// Looks in a given item list instead of the certificate, so that the encoder can work on the copy
// made by r_cert_update_encoding. Returns null when the item is absent.
const r_cert_field *get(const r_cert_items &items, int32_t sub)
{
    auto it = items.find(sub);
    return it == items.end() ? nullptr : &it->second;
}

/* A typed value must be exactly one DER element of the expected tag. */
bool one_element(const R_CERT_INFO_TYPED *t, uint8_t cls, bool constructed, uint32_t tag)
{
    // Comparing total() with the length rejects trailing bytes: 30 03 02 01 05 passes with a
    // length of 5 and fails with 6.
    r_der::Elem e;
    return t->data != nullptr && r_der::read(t->data, t->len, &e) == R_ERROR_NONE && e.total() == t->len &&
           e.is(cls, constructed, tag);
}

/* What a typed record may hold for each field: names, keys and algorithm
 * identifiers are written raw into the encoding, so they are checked to be
 * one element of their own shape. */
int check_typed(int id, const R_CERT_INFO_TYPED *t)
{
    // An empty value may have a null pointer, but a length without data is refused. The UID case
    // below relies on this when it reads data[0].
    if (t->data == nullptr && t->len != 0)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CERT_INFO_ISSUER:
    case R_CERT_INFO_SUBJECT:
        return t->data != nullptr && r_cert_name_check(t->data, t->len) == R_ERROR_NONE ? R_ERROR_NONE
                                                                                        : R_ERROR_BAD_DATA;
    case R_CERT_INFO_SPKI:
    case R_CERT_INFO_EXTENSIONS:
        return one_element(t, r_der::kUniversal, true, r_der::kTagSequence) ? R_ERROR_NONE : R_ERROR_BAD_DATA;
    // Only the type is checked here, because x509_encode_signed later writes it as the identifier
    // byte of the time. The content bytes are stored as given.
    case R_CERT_INFO_NOT_BEFORE:
    case R_CERT_INFO_NOT_AFTER:
        return t->type == r_der::kTagUtcTime || t->type == r_der::kTagGeneralizedTime ? R_ERROR_NONE : R_ERROR_BAD_DATA;
    // The value is the BIT STRING content, whose first byte counts the unused bits at the end.
    // That count can only be 0 to 7, and the byte must be there even for an empty bit string.
    case R_CERT_INFO_ISSUER_UID:
    case R_CERT_INFO_SUBJECT_UID: return t->len >= 1 && t->data[0] <= 7 ? R_ERROR_NONE : R_ERROR_BAD_DATA;
    default: return R_ERROR_NONE;
    }
}

int store_typed(R_CERT *cert, int id, const R_CERT_INFO_TYPED *t)
{
    int st = check_typed(id, t);
    if (st != R_ERROR_NONE)
        return st;
    int32_t type = t->type;
    // For these fields the caller's type is ignored and a fixed one stored. Other fields, such as
    // the two times, keep the type they came with.
    if (id == R_CERT_INFO_ISSUER || id == R_CERT_INFO_SUBJECT || id == R_CERT_INFO_SPKI || id == R_CERT_INFO_EXTENSIONS)
        type = r_der::kTagSequence;
    if (id == R_CERT_INFO_ISSUER_UID || id == R_CERT_INFO_SUBJECT_UID)
        type = kTypeBitString;
    r_cert_put(cert, id, type, t->data, t->len);
    return R_ERROR_NONE;
}

// Encodes a name in two calls: the first, with no buffer, only asks for the length, and the second
// fills the buffer sized from it.
int name_der(R_CERT_NAME *name, r_bytes_vec *out)
{
    unsigned int len = 0;
    int st = R_CERT_NAME_to_binary(name, 0, nullptr, &len);
    if (st != R_ERROR_NONE)
        return st;
    out->resize(len);
    return R_CERT_NAME_to_binary(name, len, out->data(), &len);
}

int key_der(R_PKEY *key, r_bytes_vec *out)
{
    unsigned int len = 0;
    int st = R_PKEY_to_binary(key, R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC, 0, nullptr, &len);
    if (st != R_ERROR_NONE)
        return st;
    out->resize(len);
    st = R_PKEY_to_binary(key, R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC, len, out->data(), &len);
    // The second call reports the length again, so the buffer is cut to what was really written
    // before it is stored as a field.
    out->resize(len);
    return st;
}

// Runs the step that the certificate type wants after its fields were replaced. A type that
// answers R_ERROR_NOT_IMPLEMENTED has nothing to do there, which counts as success; other errors
// are passed on.
int after_decode(R_CERT *cert)
{
    const void *table = nullptr;
    int st = r_cert_ctx_get_type_method(cert, R_CERT_KIND_AFTER_DECODE, &table);
    if (st != R_ERROR_NONE)
        return st;
    st = static_cast<const R_CERT_AFTER_DECODE_METHOD *>(table)->after_decode(cert);
    return st == R_ERROR_NOT_IMPLEMENTED ? R_ERROR_NONE : st;
}

/* Item 127 with new bytes: they are decoded into a fresh object of the same
 * type, whose fields replace the certificate's; the caller-kept items stay. */
int replace_whole(R_CERT *cert, const R_CERT_INFO_TYPED *t)
{
    // Copied out first, because both branches below replace the whole item list.
    r_cert_items kept;
    for (const auto &kv : cert->items)
        if (is_caller_item(kv.first))
            kept.insert(kv);
    // An empty value resets the certificate: fields, encoding length and extension list are
    // emptied, and only the caller-kept items come back afterwards.
    if (t->len == 0) {
        cert->items.clear();
        cert->enc_len = 0;
        r_ext_list_load(&cert->ext_list, nullptr, 0);
    } else {
        if (t->data == nullptr)
            return R_ERROR_NULL_ARG;
        R_CERT *fresh = nullptr;
        unsigned int used = 0;
        int st = r_cert_common_from_binary(cert->ctx, cert->mem, 0, cert->type, t->len, t->data, &used, &fresh);
        if (st != R_ERROR_NONE)
            return st;
        // Swapping hands the former fields to the temporary object, so they go away with it and no
        // field is copied. This happens only after the decode succeeded; bad bytes leave the
        // certificate as it was.
        cert->items.swap(fresh->items);
        cert->enc_len = fresh->enc_len;
        fresh->method->free_cert(fresh);
        st = after_decode(cert);
        if (st != R_ERROR_NONE)
            return st;
    }
    for (auto &kv : kept)
        cert->items[kv.first] = std::move(kv.second);
    // The fields now match the encoding they came from, so nothing is pending. The name and key
    // objects below were made from the former fields and have to go.
    cert->flags &= ~kChanged;
    R_CERT_NAME_delete(&cert->issuer);
    R_CERT_NAME_delete(&cert->subject);
    if (cert->pkey != nullptr)
        R_PKEY_delete(&cert->pkey);
    return R_ERROR_NONE;
}

int set_attached(R_CERT *cert, R_CERT_ATTACHED *obj)
{
    if (obj->method == nullptr || obj->method->add_ref == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    // The new reference is taken before the old object is released. If the same object is set
    // twice, it therefore can't lose its last reference in between, and a failing add_ref leaves
    // the old one attached.
    int st = obj->method->add_ref(obj);
    if (st != R_ERROR_NONE)
        return st;
    if (cert->attached != nullptr && cert->attached->method->free_obj != nullptr)
        cert->attached->method->free_obj(cert->attached);
    cert->attached = obj;
    return R_ERROR_NONE;
}

// Stores one attribute in the slot kAttrFirst + index and keeps the number of attributes in
// kAttrCount. Index -1 means append: with a count of 2, the record goes to slot 2 and the count
// becomes 3.
int set_attribute(R_CERT *cert, const R_CERT_ATTR_RECORD *rec)
{
    constexpr int32_t kMaxAttrIndex = 0xff;
    if (rec->data == nullptr && rec->len != 0)
        return R_ERROR_NULL_ARG;
    const r_cert_field *count = r_cert_field_get(cert, kAttrCount);
    int32_t n = count != nullptr ? count->value : 0;
    int32_t index = rec->index;
    if (index == -1)
        index = n;
    // Slots run from 0 to 255. The check also covers appending, so a count of 256 makes the next
    // append fail with R_ERROR_BAD_RANGE.
    if (index < 0 || index > kMaxAttrIndex)
        return R_ERROR_BAD_RANGE;
    // Has to be worked out before r_cert_put, which creates the slot and would make it look
    // occupied. Overwriting an existing slot leaves the count alone.
    const bool raise = rec->index == -1 || r_cert_field_get(cert, kAttrFirst + index) == nullptr;
    r_cert_put(cert, kAttrFirst + index, 0, rec->data, rec->len);
    if (raise) {
        r_cert_field &f = cert->items[kAttrCount];
        f.type = kTypeInteger;
        f.value = n + 1;
    }
    return R_ERROR_NONE;
}

// Declared ahead because set_list and set_one call each other: a list is itself an item that
// set_one accepts.
int set_one(R_CERT *cert, int id, void *value);

// Applies pairs in order up to the one with id 0, which must be present to end the loop. The first
// failure stops it, and the pairs before it stay applied.
int set_list(R_CERT *cert, const R_CERT_INFO_PAIR *pairs)
{
    for (; pairs->id != 0; ++pairs) {
        int st = set_one(cert, pairs->id, pairs->value);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

int set_one(R_CERT *cert, int id, void *value)
{
    // Repeated from r_cert_x509_set_info because the values inside a list reach this function
    // without passing that check.
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    if (is_caller_item(id)) {
        const R_ITEM *item = static_cast<const R_ITEM *>(value);
        if (item->data == nullptr && item->len != 0)
            return R_ERROR_NULL_ARG;
        r_cert_put(cert, id, 0, item->data, item->len);
        return R_ERROR_NONE;
    }
    switch (id) {
    case R_CERT_INFO_VERSION: {
        // The type's own method turns the caller's version into the number that is stored and its
        // tag. The number is kept in value, not in bytes, and x509_encode_signed makes the INTEGER
        // from it.
        const void *table = nullptr;
        int st = r_cert_ctx_get_type_method(cert, R_CERT_KIND_VERSION_TO, &table);
        int32_t stored = 0, tag = 0;
        if (st == R_ERROR_NONE)
            st = static_cast<const R_CERT_VERSION_METHOD *>(table)->to_stored(*static_cast<int32_t *>(value), &stored,
                                                                              &tag);
        if (st != R_ERROR_NONE)
            return st;
        r_cert_field &f = cert->items[kVersion];
        f.type = tag;
        f.value = stored;
        f.bytes.clear();
        r_cert_mark_changed(cert);
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_SERIAL:
    case 18:
    case 23: {
        // The item holds content bytes without a header; for the serial number the encoder adds
        // it, so 01 02 is written as 02 02 01 02. Empty content is refused, as an INTEGER needs at
        // least one byte.
        const R_ITEM *item = static_cast<const R_ITEM *>(value);
        if (item->data == nullptr || item->len == 0)
            return R_ERROR_BAD_DATA;
        r_cert_put(cert, id, id == 23 ? kTypeBitString : kTypeInteger, item->data, item->len);
        r_cert_mark_changed(cert);
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_ISSUER:
    case R_CERT_INFO_NOT_BEFORE:
    case R_CERT_INFO_NOT_AFTER:
    case R_CERT_INFO_SUBJECT:
    case R_CERT_INFO_SPKI:
    case R_CERT_INFO_ISSUER_UID:
    case R_CERT_INFO_SUBJECT_UID:
    case R_CERT_INFO_EXTENSIONS:
    case 16:
    case 17:
    case 19:
    case 20: {
        int st = store_typed(cert, id, static_cast<const R_CERT_INFO_TYPED *>(value));
        if (st != R_ERROR_NONE)
            return st;
        // The cached name or key object was made from the former bytes, so it is dropped along
        // with them.
        if (id == R_CERT_INFO_ISSUER)
            R_CERT_NAME_delete(&cert->issuer);
        if (id == R_CERT_INFO_SUBJECT)
            R_CERT_NAME_delete(&cert->subject);
        if (id == R_CERT_INFO_SPKI && cert->pkey != nullptr)
            R_PKEY_delete(&cert->pkey);
        r_cert_mark_changed(cert);
        // New raw extensions go through the same step that follows a decode.
        if (id == R_CERT_INFO_EXTENSIONS)
            return after_decode(cert);
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_SIGNATURE:
    case R_CERT_INFO_TBS:
    case R_CERT_INFO_SIG_TAIL: {
        // These are parts of a finished encoding, stored as they come. The change isn't marked,
        // since r_cert_mark_changed erases the signature items.
        const R_CERT_INFO_TYPED *t = static_cast<const R_CERT_INFO_TYPED *>(value);
        if (t->data == nullptr && t->len != 0)
            return R_ERROR_NULL_ARG;
        r_cert_put(cert, id, t->type, t->data, t->len);
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_ITEM_25:
    case kItem32787: {
        r_cert_field &f = cert->items[id];
        f.type = id == R_CERT_INFO_ITEM_25 ? kTypeItem25 : kTypeEnumerated;
        f.value = *static_cast<int32_t *>(value);
        f.bytes.clear();
        r_cert_mark_changed(cert);
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_ENCODING: return replace_whole(cert, static_cast<const R_CERT_INFO_TYPED *>(value));
    case kRemoveItem: {
        // The value points to the id of the item to remove. Removing an absent item is an error,
        // so a second removal of the same id returns R_ERROR_FAILED.
        const int32_t sub = *static_cast<int32_t *>(value);
        if (cert->items.erase(sub) == 0)
            return R_ERROR_FAILED;
        if (!is_caller_item(sub))
            r_cert_mark_changed(cert);
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_EXT_BY_INDEX: {
        // Only the extension list changes here; the kExtensions field is rebuilt from it by
        // x509_encode_ext at the next update. A failed add leaves the signature in place.
        int st = r_ext_list_add(&cert->ext_list, 0, static_cast<R_CERT_EXT *>(value));
        if (st == R_ERROR_NONE)
            r_cert_mark_changed(cert);
        return st;
    }
    case R_CERT_INFO_PKEY: {
        r_bytes_vec der;
        // The key is stored as its SubjectPublicKeyInfo encoding, so the certificate doesn't hold
        // on to the caller's key object.
        int st = key_der(static_cast<R_PKEY *>(value), &der);
        if (st != R_ERROR_NONE)
            return st;
        r_cert_put(cert, kSpki, r_der::kTagSequence, der.data(), der.size());
        /* The algorithm OID of the key is kept beside it, as a decode does. */
        r_der::Elem spki, alg, oid;
        // Steps from the outer SEQUENCE into the algorithm SEQUENCE and on to its first element,
        // the OID. Only the body is stored, without tag and length.
        if (r_der::read(der.data(), der.size(), &spki) == R_ERROR_NONE) {
            r_der::Cursor c(spki);
            if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &alg) == R_ERROR_NONE) {
                r_der::Cursor a(alg);
                if (a.expect(r_der::kUniversal, false, r_der::kTagOid, &oid) == R_ERROR_NONE)
                    r_cert_put(cert, kSpkiAlgOid, r_der::kTagOid, oid.body, oid.len);
            }
        }
        if (cert->pkey != nullptr)
            R_PKEY_delete(&cert->pkey);
        r_cert_mark_changed(cert);
        return R_ERROR_NONE;
    }
    case R_CERT_INFO_ISSUER_COPY:
    case R_CERT_INFO_SUBJECT_COPY: {
        r_bytes_vec der;
        int st = name_der(static_cast<R_CERT_NAME *>(value), &der);
        if (st != R_ERROR_NONE)
            return st;
        // The encoder copies the name raw into the signed part, so what the name object produced
        // is checked like bytes given by a caller.
        if (r_cert_name_check(der.data(), der.size()) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        const bool issuer = id == R_CERT_INFO_ISSUER_COPY;
        r_cert_put(cert, issuer ? kIssuer : kSubject, r_der::kTagSequence, der.data(), der.size());
        R_CERT_NAME_delete(issuer ? &cert->issuer : &cert->subject);
        r_cert_mark_changed(cert);
        return R_ERROR_NONE;
    }
    case kSetList: return set_list(cert, static_cast<const R_CERT_INFO_PAIR *>(value));
    // Stores nothing: 0 is accepted and any other value is a type error.
    case R_CERT_INFO_TYPE_B: return *static_cast<int32_t *>(value) == 0 ? R_ERROR_NONE : R_ERROR_BAD_TYPE;
    case R_CERT_INFO_KEY_USAGE: {
        R_CERT_EXT *ext = nullptr;
        int st = r_cert_ext_new(cert->ctx->lib, cert->mem, 0, &ext);
        if (st == R_ERROR_NONE)
            st = r_cert_ext_set_key_usage(ext, static_cast<unsigned int>(*static_cast<int32_t *>(value)));
        if (st == R_ERROR_NONE)
            st = r_ext_list_add(&cert->ext_list, 0, ext);
        // Released on every path, also after a successful add, so the list must hold its own copy
        // or reference.
        r_cert_ext_delete(&ext);
        if (st == R_ERROR_NONE)
            r_cert_mark_changed(cert);
        return st;
    }
    case kSetAttribute: {
        int st = set_attribute(cert, static_cast<const R_CERT_ATTR_RECORD *>(value));
        if (st == R_ERROR_NONE)
            r_cert_mark_changed(cert);
        return st;
    }
    // Replaces the whole flags word, the kChanged bit included.
    case R_CERT_INFO_FLAGS: cert->flags = *static_cast<int32_t *>(value); return R_ERROR_NONE;
    case kSetAttached: return set_attached(cert, static_cast<R_CERT_ATTACHED *>(value));
    default: return R_ERROR_BAD_TYPE;
    }
}

/* ---- X.509 encoders (kind 17) ---------------------------------------------- */

int x509_encode_ext(R_CERT *cert)
{
    int32_t n = 0;
    // With no extensions in the list, kExtensions is left untouched, and no empty SEQUENCE is
    // written.
    if (r_ext_list_count(&cert->ext_list, &n) != R_ERROR_NONE || n == 0)
        return R_ERROR_NONE;
    r_bytes_vec der;
    int st = r_ext_list_encode(&cert->ext_list, &der);
    if (st != R_ERROR_NONE)
        return st;
    r_cert_put(cert, kExtensions, r_der::kTagSequence, der.data(), der.size());
    return R_ERROR_NONE;
}

/* TBSCertificate from the fields: the version only when stored, the UIDs
 * and extensions only when present. */
int x509_encode_signed(R_CERT *cert, r_cert_items *items)
{
    (void)cert;
    // Fields without which no signed part can be built. If one is missing, the function stops
    // before writing to the list.
    const r_cert_field *serial = get(*items, kSerial), *alg = get(*items, kSigAlg), *issuer = get(*items, kIssuer),
                       *nb = get(*items, kNotBefore), *na = get(*items, kNotAfter), *subject = get(*items, kSubject),
                       *spki = get(*items, kSpki);
    if (serial == nullptr || alg == nullptr || issuer == nullptr || nb == nullptr || na == nullptr ||
        subject == nullptr || spki == nullptr)
        return R_ERROR_INIT_NOT_CALLED;
    r_bytes_vec body;
    // The number is wrapped twice, as INTEGER and then in the explicit [0]: a stored 2 gives 02 01
    // 02 and then a0 03 02 01 02.
    if (const r_cert_field *v = get(*items, kVersion)) {
        r_bytes_vec n = small_int_content(v->value);
        r_bytes_vec inner;
        append_tlv(inner, kIdInteger, n.data(), n.size());
        append_tlv(body, kIdVersion, inner.data(), inner.size());
    }
    // Order is fixed by TBSCertificate. The serial number is bare content and gets a header here,
    // while algorithm, names and key are already whole elements and are appended as they are.
    append_tlv(body, kIdInteger, serial->bytes.data(), serial->bytes.size());
    append(body, alg->bytes);
    append(body, issuer->bytes);
    r_bytes_vec validity;
    // The stored type serves as the identifier byte, so UTCTime and GeneralizedTime may be mixed
    // within one validity.
    append_tlv(validity, static_cast<uint8_t>(nb->type), nb->bytes.data(), nb->bytes.size());
    append_tlv(validity, static_cast<uint8_t>(na->type), na->bytes.data(), na->bytes.size());
    append_tlv(body, kIdSequence, validity.data(), validity.size());
    append(body, subject->bytes);
    append(body, spki->bytes);
    // With implicit tagging, 0x81 or 0x82 takes the place of the BIT STRING tag, and the stored
    // content, unused-bits byte included, follows directly.
    if (const r_cert_field *u = get(*items, kIssuerUid))
        append_tlv(body, kIdIssuerUid, u->bytes.data(), u->bytes.size());
    if (const r_cert_field *u = get(*items, kSubjectUid))
        append_tlv(body, kIdSubjectUid, u->bytes.data(), u->bytes.size());
    // Explicit tagging keeps the stored SEQUENCE whole inside the [3] wrapper.
    if (const r_cert_field *x = get(*items, kExtensions))
        append_tlv(body, kIdExtensions, x->bytes.data(), x->bytes.size());
    r_bytes_vec tbs;
    append_tlv(tbs, kIdSequence, body.data(), body.size());
    // The result goes into the list passed in, so the certificate doesn't see it until
    // common_adopt swaps that list in.
    r_cert_field &f = (*items)[kTbs];
    f.type = r_der::kTagSequence;
    f.value = 0;
    f.bytes.swap(tbs);
    return R_ERROR_NONE;
}

}  // namespace

/* The copy becomes the item list; the encoding length is that of the whole
 * encoding, or of the signed part while no signature is stored. */
static int common_adopt(R_CERT *cert, r_cert_items *items)
{
    if (r_cert_ref_count(&cert->refs) != 1)
        return R_ERROR_DENIED;
    // After the swap the caller's list holds the former items, and they are freed with it.
    cert->items.swap(*items);
    const r_cert_field *tbs = r_cert_field_get(cert, kTbs);
    const r_cert_field *tail = r_cert_field_get(cert, kSigTail);
    size_t len = 0;
    // The outer SEQUENCE header has to be counted too. A signed part of 200 bytes and a tail of 75
    // make 275, whose header is 30 82 01 13, so the length is 279.
    if (tbs != nullptr && tail != nullptr) {
        r_bytes_vec header;
        r_der::put_header(header, kIdSequence, tbs->bytes.size() + tail->bytes.size());
        len = header.size() + tbs->bytes.size() + tail->bytes.size();
    } else if (tbs != nullptr) {
        len = tbs->bytes.size();
    }
    cert->enc_len = len;
    return after_decode(cert);
}

// The three functions stand in the order in which r_cert_update_encoding calls them.
const R_CERT_ENCODE_METHOD r_cert_x509_encode_method = {1, x509_encode_ext, x509_encode_signed, common_adopt};

// Creates or overwrites a field with a copy of the bytes and resets its number to 0. It doesn't
// mark the certificate as changed; callers do that where the field belongs to the encoding. The
// bytes must not lie inside the field being written, since assign can't take a range from its own
// vector.
void r_cert_put(R_CERT *cert, int32_t sub, int32_t type, const unsigned char *p, size_t n)
{
    r_cert_field &f = cert->items[sub];
    f.type = type;
    f.value = 0;
    if (p == nullptr || n == 0)
        f.bytes.clear();
    else
        f.bytes.assign(p, p + n);
}

// The pointer leads into the item list and is good only while that entry exists. Null means that
// the field isn't stored.
const r_cert_field *r_cert_field_get(R_CERT *cert, int32_t sub)
{
    auto it = cert->items.find(sub);
    return it == cert->items.end() ? nullptr : &it->second;
}

// Must follow a change to any field that is encoded. A signature covers the exact bytes of the
// signed part, so the signature items and the whole encoding are erased at once. The kTbs item
// stays, with its former bytes, until r_cert_update_encoding rebuilds it.
void r_cert_mark_changed(R_CERT *cert)
{
    cert->flags |= kChanged;
    cert->items.erase(kSignature);
    cert->items.erase(kSignatureCopy);
    cert->items.erase(kSigTail);
    cert->items.erase(kWhole);
}

// Builds what follows the signed part: the algorithm identifier found under alg_sub, then the
// signature as a BIT STRING. If either is missing, it returns without touching kSigTail.
void r_cert_build_sig_tail(R_CERT *cert, int32_t alg_sub)
{
    const r_cert_field *alg = r_cert_field_get(cert, alg_sub);
    const r_cert_field *sig = r_cert_field_get(cert, kSignatureCopy);
    if (alg == nullptr || sig == nullptr)
        return;
    r_bytes_vec out(alg->bytes);
    // The length counts one extra byte for the number of unused bits, which is 0 because a
    // signature is whole bytes. A 64-byte signature gives 03 41 00 and then the 64 bytes.
    r_der::put_header(out, kIdBitString, sig->bytes.size() + 1);
    out.push_back(0);
    append(out, sig->bytes);
    r_cert_field &f = cert->items[kSigTail];
    f.type = r_der::kTagSequence;
    f.value = 0;
    f.bytes.swap(out);
}

// Brings the encoding up to date with the fields: extensions first, then the signed part built in
// a copy of the items, then the copy made current. An unchanged certificate returns at once, even
// when shared; a changed one must have a single reference.
int r_cert_update_encoding(R_CERT *cert)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    if (!(cert->flags & kChanged))
        return R_ERROR_NONE;
    if (r_cert_ref_count(&cert->refs) != 1)
        return R_ERROR_DENIED;
    const void *table = nullptr;
    int st = r_cert_ctx_get_type_method(cert, R_CERT_KIND_ENCODE, &table);
    if (st != R_ERROR_NONE)
        return st;
    const R_CERT_ENCODE_METHOD *m = static_cast<const R_CERT_ENCODE_METHOD *>(table);
    cert->enc_len = 0;
    // Runs before the items are copied, as it writes kExtensions into the certificate and the copy
    // has to contain it. A type without this step may answer R_ERROR_NOT_IMPLEMENTED.
    st = m->encode_ext(cert);
    if (st != R_ERROR_NONE && st != R_ERROR_NOT_IMPLEMENTED)
        return st;
    r_cert_items copy;
    try {
        copy = cert->items;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    // Works on the copy, so a failure here leaves the item list without a half-built signed part.
    st = m->encode_signed(cert, &copy);
    if (st != R_ERROR_NONE)
        return st;
    R_CERT_NAME_delete(&cert->issuer);
    R_CERT_NAME_delete(&cert->subject);
    st = m->adopt(cert, &copy);
    if (st != R_ERROR_NONE)
        return st;
    // Cleared only when every step succeeded. After an error the bit is still set, and the next
    // call tries again.
    cert->flags &= ~kChanged;
    return R_ERROR_NONE;
}

// Entry point for setting a field. The reference count is checked once here, since set_one and
// set_list change the certificate without looking at it; a shared certificate is refused. Fields
// are only stored, and the encoding follows with r_cert_update_encoding.
int r_cert_x509_set_info(R_CERT *cert, int id, void *value)
{
    if (cert == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    if (r_cert_ref_count(&cert->refs) != 1)
        return R_ERROR_DENIED;
    return set_one(cert, id, value);
}
