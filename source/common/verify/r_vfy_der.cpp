/*
 * Small DER readers over certificate fields for the builder and the check
 * modules: extensions by OID, basic constraints, key usage, key identifiers,
 * names and times. Every reader bounds itself by the bytes it was given.
 */
#include "crypto_kernel/r_ck_seam.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_int.h"

#include <cstring>
#include <ctime>

namespace {

// Turns raw certificate bytes into the facts that path building and the checks ask for.
// r_vfy_der_read takes one element off the front of a buffer, r_vfy_ext_find walks an extension
// list with it, and the readers for basic constraints, key usage and key identifiers fetch their
// extension through r_vfy_cert_ext before decoding its value. Names, identifiers and extension
// values come back as pointers into the bytes that were read, not as copies, so they must not
// outlive them. An absent extension is a success with a "not present" result, distinct from a
// malformed one. Times become 14-digit text, and keys travel in a VfyKey that knows whether it
// must delete them.
constexpr uint8_t kSeq = 0x30;
constexpr uint8_t kBool = 0x01;
constexpr uint8_t kOctets = 0x04;
constexpr uint8_t kBits = 0x03;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kCtx0 = 0x80; /* [0] IMPLICIT, primitive */

// Refuses a null certificate before the query, so the readers that come through here need no test
// of their own.
int typed(R_CERT *cert, int id, R_CERT_INFO_TYPED *t)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    return R_CERT_get_info(cert, id, t);
}

}  // namespace

int r_vfy_der_read(const unsigned char *p, size_t avail, VfyDer *out)
{
    // strict DER narrowed to one-octet identifiers: the checks compare whole identifier octets
    static constexpr r_der::Rules kRules = r_der::kStrict.with_one_octet_tags();
    r_der::Elem e;
    if (out == nullptr || r_der::read_elem(p, avail, kRules, &e) != r_der::Status::kOk)
        return R_ERROR_BAD_DATA;
    // The first octet is read after read_elem has accepted the element. For 30 03 02 01 05 the
    // result is tag 0x30, len 3 and whole_len 5; callers step to the next sibling by whole_len,
    // not by len.
    out->tag = p[0];
    out->body = e.body;
    out->len = e.len;
    out->whole = p;
    out->whole_len = e.total();
    return R_ERROR_NONE;
}

const unsigned char *r_vfy_oid_2_5_29(unsigned int n)
{
    /* 2.5.29.n for n below 128: 0x55 0x1d n */
    static const struct Table {
        unsigned char t[128][3];
        Table()
        {
            for (unsigned int i = 0; i < 128; ++i) {
                t[i][0] = 0x55;
                t[i][1] = 0x1d;
                t[i][2] = static_cast<unsigned char>(i);
            }
        }
    } table;
    // The mask keeps the index inside the table: 19 gives 55 1d 13, while 128 would wrap round to
    // entry 0.
    return table.t[n & 0x7f];
}

int r_vfy_ext_find(const unsigned char *der, size_t der_len, const unsigned char *oid, size_t oid_len, VfyExt *out)
{
    *out = VfyExt();
    // A certificate without extensions arrives here as zero bytes; that is "not found", not
    // malformed data.
    if (der_len == 0)
        return R_ERROR_NONE;
    VfyDer list;
    if (r_vfy_der_read(der, der_len, &list) != R_ERROR_NONE || list.tag != kSeq)
        return R_ERROR_BAD_DATA;
    const unsigned char *p = list.body;
    size_t left = list.len;
    // An accepted element takes up at least its header, so left shrinks on each pass and the walk
    // ends. It must come out at exactly zero, because leftover bytes that form no element are an
    // error.
    while (left > 0) {
        VfyDer ext, id, item;
        if (r_vfy_der_read(p, left, &ext) != R_ERROR_NONE || ext.tag != kSeq)
            return R_ERROR_BAD_DATA;
        p += ext.whole_len;
        left -= ext.whole_len;
        if (r_vfy_der_read(ext.body, ext.len, &id) != R_ERROR_NONE || id.tag != kOid)
            return R_ERROR_BAD_DATA;
        // The rest of the entry is measured from ext.len, not from the outer list, so a short
        // entry cannot borrow bytes from the one after it.
        const unsigned char *q = ext.body + id.whole_len;
        size_t qleft = ext.len - id.whole_len;
        if (r_vfy_der_read(q, qleft, &item) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        // The critical flag is optional and defaults to false, so the element after the OID is
        // either a BOOLEAN or already the value.
        bool critical = false;
        if (item.tag == kBool) {
            if (item.len != 1)
                return R_ERROR_BAD_DATA;
            critical = item.body[0] != 0;
            q += item.whole_len;
            qleft -= item.whole_len;
            // With the flag consumed, item is read again so that the test below sees the value in
            // both layouts.
            if (r_vfy_der_read(q, qleft, &item) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
        }
        if (item.tag != kOctets)
            return R_ERROR_BAD_DATA;
        // Lengths are compared first, so memcmp stays within both OIDs. The first match ends the
        // walk, and entries after it are not read.
        if (id.len == oid_len && std::memcmp(id.body, oid, oid_len) == 0) {
            out->present = true;
            out->critical = critical;
            out->value = item.body;
            out->len = item.len;
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NONE;
}

int r_vfy_cert_ext(R_CERT *cert, const unsigned char *oid, size_t oid_len, VfyExt *out)
{
    *out = VfyExt();
    R_CERT_INFO_TYPED t = {};
    const int st = typed(cert, R_CERT_INFO_EXTENSIONS, &t);
    if (st != R_ERROR_NONE)
        return st;
    // out->value points into the extension bytes the certificate handed out; nothing is copied
    // here.
    return r_vfy_ext_find(t.data, t.len, oid, oid_len, out);
}

int r_vfy_cert_basic(R_CERT *cert, VfyBasic *out)
{
    *out = VfyBasic();
    VfyExt ext;
    int st = r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(19), 3, &ext);
    // Without the extension the caller gets success and the defaults: ca false and path_len -1.
    if (st != R_ERROR_NONE || !ext.present)
        return st;
    // Set before the value is decoded, so present can be true alongside an error. Callers have to
    // test the status before they use the fields.
    out->present = true;
    out->critical = ext.critical;
    R_MEM *mem = nullptr;
    if ((st = r_mem_get_default(&mem)) != R_ERROR_NONE)
        return st;
    R_ITEM_LIST items;
    if ((st = r_item_list_init(&items, mem)) != R_ERROR_NONE)
        return st;
    size_t used = 0;
    st = r_asn1_decode_items_der(r_asn1_program_get(R_ASN1_PROGRAM_BASIC_CONSTRAINTS), &items, ext.value, ext.len,
                                 &used, mem);
    // Bytes left over after the decoded structure make the extension malformed.
    if (st == R_ERROR_NONE && used != ext.len)
        st = R_ERROR_BAD_DATA;
    R_ITEM_RECORD *ca = nullptr, *path = nullptr;
    // A missing record is no error: ca then keeps its default of false.
    if (st == R_ERROR_NONE && r_item_list_find(&items, 120, 1, nullptr, &ca, 0) == 0) {
        // DER allows just two encodings of a BOOLEAN, 00 for false and ff for true.
        if (ca->len != 1 || (ca->data[0] != 0x00 && ca->data[0] != 0xff))
            st = R_ERROR_BAD_DATA;
        else
            out->ca = ca->data[0] == 0xff;
    }
    if (st == R_ERROR_NONE && r_item_list_find(&items, 120, 2, nullptr, &path, 0) == 0) {
        // a non-negative constraint of at most four octets
        if (path->len < 1 || path->len > 4 || (path->data[0] & 0x80) != 0) {
            st = R_ERROR_BAD_DATA;
        } else {
            // Big-endian octets are shifted in one by one: 01 00 gives 256. Four octets with a
            // clear top bit reach at most 0x7fffffff, so a real value never collides with -1 for
            // "absent".
            int64_t v = 0;
            for (int32_t i = 0; i < path->len; ++i)
                v = (v << 8) | path->data[i];
            out->path_len = v;
        }
    }
    // Decoding errors fall through to here instead of returning early, so the list is released on
    // success and failure alike. The results are plain values by now and do not depend on it.
    r_item_list_free(&items);
    return st;
}

int r_vfy_cert_key_usage(R_CERT *cert, bool *present, uint32_t *bits)
{
    *present = false;
    *bits = 0;
    VfyExt ext;
    int st = r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(15), 3, &ext);
    if (st != R_ERROR_NONE || !ext.present)
        return st;
    VfyDer bs;
    // The first content octet of a BIT STRING counts unused bits, so at least two octets are
    // needed to hold any flags.
    if (r_vfy_der_read(ext.value, ext.len, &bs) != R_ERROR_NONE || bs.tag != kBits || bs.len < 2)
        return R_ERROR_BAD_DATA;
    *present = true;
    *bits = bs.body[1];
    // Contents 01 06 give bits 0x06, and contents 07 00 80 give 0x8000, a flag in the second
    // octet.
    if (bs.len > 2)
        *bits |= static_cast<uint32_t>(bs.body[2]) << 8;
    return R_ERROR_NONE;
}

int r_vfy_cert_name(R_CERT *cert, bool subject, const unsigned char **der, size_t *len)
{
    R_CERT_INFO_TYPED t = {};
    // On failure der and len are left as the caller set them, unlike in the key identifier
    // readers, which clear theirs first.
    const int st = typed(cert, subject ? R_CERT_INFO_SUBJECT : R_CERT_INFO_ISSUER, &t);
    if (st != R_ERROR_NONE)
        return st;
    *der = t.data;
    *len = t.len;
    return R_ERROR_NONE;
}

int r_vfy_cert_aki(R_CERT *cert, const unsigned char **id, size_t *len)
{
    *id = nullptr;
    *len = 0;
    VfyExt ext;
    int st = r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(35), 3, &ext);
    if (st != R_ERROR_NONE || !ext.present)
        return st;
    VfyDer seq, el;
    if (r_vfy_der_read(ext.value, ext.len, &seq) != R_ERROR_NONE || seq.tag != kSeq)
        return R_ERROR_BAD_DATA;
    // keyIdentifier carries tag [0] and comes first when present, so one element is enough to look
    // at. An extension that names the issuer by name and serial alone leaves len 0, which the path
    // builder takes as no restriction.
    if (seq.len > 0 && r_vfy_der_read(seq.body, seq.len, &el) == R_ERROR_NONE && el.tag == kCtx0) {
        *id = el.body;
        *len = el.len;
    }
    return R_ERROR_NONE;
}

int r_vfy_cert_ski(R_CERT *cert, const unsigned char **id, size_t *len)
{
    *id = nullptr;
    *len = 0;
    VfyExt ext;
    int st = r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(14), 3, &ext);
    if (st != R_ERROR_NONE || !ext.present)
        return st;
    VfyDer os;
    // The extension value holds an OCTET STRING of its own, so one more header is peeled off: 04
    // 14 and twenty octets give an identifier of length 20.
    if (r_vfy_der_read(ext.value, ext.len, &os) != R_ERROR_NONE || os.tag != kOctets)
        return R_ERROR_BAD_DATA;
    *id = os.body;
    *len = os.len;
    return R_ERROR_NONE;
}

int32_t r_vfy_cert_version(R_CERT *cert)
{
    int32_t v = 0;
    // Any failure reads as version 0, so callers see no separate error.
    if (R_CERT_get_info(cert, R_CERT_INFO_VERSION, &v) != R_ERROR_NONE)
        return 0;
    return v;
}

std::string r_vfy_time_norm(int tag, const unsigned char *text, size_t len)
{
    std::string s(reinterpret_cast<const char *>(text), len);
    // Accepts exactly n digits and a final Z. Fractions, zone offsets and times without seconds
    // fail on length or on the digit test.
    auto digits = [](const std::string &t, size_t n) {
        if (t.size() != n + 1 || t[n] != 'Z')
            return false;
        for (size_t i = 0; i < n; ++i)
            if (t[i] < '0' || t[i] > '9')
                return false;
        return true;
    };
    // 23 and 24 are the universal tag numbers of UTCTime and GeneralizedTime.
    if (tag == 23) {
        if (!digits(s, 12))
            return std::string();
        // Two-digit years below 50 belong to 20xx and the others to 19xx: 49 gives 2049 and 50
        // gives 1950. The subtraction relies on the digit test above.
        const int yy = (s[0] - '0') * 10 + (s[1] - '0');
        return std::string(yy < 50 ? "20" : "19") + s.substr(0, 12);
    }
    if (tag == 24) {
        if (!digits(s, 14))
            return std::string();
        return s.substr(0, 14);
    }
    return std::string();
}

int r_vfy_now(const R_VERIFY_CTX *ctx, std::string *out)
{
    // A time set on the context replaces the system clock. An empty result from the normalizer
    // means the setting is malformed, and the clock is not used as a fallback.
    if (ctx->has_time) {
        const std::string &t = ctx->time_text;
        *out = r_vfy_time_norm(24, reinterpret_cast<const unsigned char *>(t.data()), t.size());
        return out->empty() ? R_ERROR_BAD_FORMAT : R_ERROR_NONE;
    }
    const time_t now = time(nullptr);
    struct tm tmv;
    // UTC, to match certificate times, and the reentrant form, because verifications may run in
    // several threads.
    if (gmtime_r(&now, &tmv) == nullptr)
        return R_ERROR_FAILED;
    char buf[32];
    const size_t n = strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tmv);
    // Times in this form sort correctly as plain strings only at equal width, so a year of more
    // than four digits is refused.
    if (n != 14)
        return R_ERROR_FAILED;
    out->assign(buf, n);
    return R_ERROR_NONE;
}

bool r_vfy_names_equal(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen)
{
    // Just the result 1 counts as equal; any other answer from the comparison is treated as
    // different names.
    return r_cert_name_der_equal(a, alen, b, blen) == 1;
}

namespace {

/* Whether a DSA key carries its domain parameters. */
bool dsa_has_params(R_PKEY *key)
{
    // The prime stands for the whole parameter set: a key that reports none is treated as having
    // no parameters.
    R_ITEM p = {};
    return R_PKEY_get_info(key, R_PKEY_INFO_ID_DSA_PRIME, &p) == R_ERROR_NONE && p.len > 0;
}

}  // namespace

int r_vfy_cert_key(R_CERT *cert, VfyKey *out)
{
    out->reset();
    /* The key the certificate keeps is made once and dropped whenever its key information changes, so that each
     * check against the same certificate does not decode it again. */
    R_PKEY *kept = nullptr;
    if (R_CERT_get_info(cert, R_CERT_INFO_PKEY, &kept) == R_ERROR_NONE && kept != nullptr) {
        // Borrowed: the holder will not delete this key, so the certificate has to outlive the
        // holder's use of it.
        out->hold(kept, false);
        return R_ERROR_NONE;
    }
    R_PKEY *key = nullptr;
    // When the certificate offers no kept key, one is decoded here and owned by the holder.
    const int st = R_CERT_get_pkey_ef(cert, nullptr, 0, &key);
    if (st != R_ERROR_NONE)
        return st;
    out->hold(key, true);
    return R_ERROR_NONE;
}

int r_vfy_entry_key(const R_VERIFY_STATE *state, size_t index, VfyKey *out)
{
    out->reset();
    const std::vector<R_VERIFY_ENTRY *> &entries = state->entries;
    if (index >= entries.size())
        return R_ERROR_NOT_FOUND;
    int st = r_vfy_cert_key(entries[index]->cert, out);
    if (st != R_ERROR_NONE)
        return st;
    // Keys of other types, and DSA keys that already carry parameters, are done here and may stay
    // borrowed.
    if (R_PKEY_get_type(out->get()) != R_PKEY_TYPE_DSA || dsa_has_params(out->get()))
        return R_ERROR_NONE;
    /* A DSA key without parameters uses those of its issuer's key, which may have inherited them in turn:
     * the first DSA key above it that has them. A key of another type ends the search. The parameters go
     * into a key of this check's own, never into the one the certificate keeps. */
    R_PKEY *key = nullptr;
    if ((st = R_CERT_get_pkey_ef(entries[index]->cert, nullptr, 0, &key)) != R_ERROR_NONE) {
        out->reset();
        return st;
    }
    // Replaces the borrowed key in the holder. The raw pointer key stays usable below for as long
    // as out is not reset.
    out->hold(key, true);
    // Entries run from leaf to root, so higher indexes are issuers. With DSA keys at 0, 1 and 2
    // and parameters only at 2, entry 0 passes over 1 and takes them from 2.
    for (size_t i = index + 1; i < entries.size(); ++i) {
        VfyKey up;
        // An unreadable issuer key ends the search without an error; the caller then receives the
        // DSA key still lacking its parameters.
        if (r_vfy_cert_key(entries[i]->cert, &up) != R_ERROR_NONE)
            break;
        const bool dsa = R_PKEY_get_type(up.get()) == R_PKEY_TYPE_DSA;
        if (dsa && dsa_has_params(up.get())) {
            static const int kParamIds[] = {R_PKEY_INFO_ID_DSA_PRIME, R_PKEY_INFO_ID_DSA_SUBPRIME,
                                            R_PKEY_INFO_ID_DSA_BASE};
            for (int id : kParamIds) {
                R_ITEM v = {};
                st = R_PKEY_get_info(up.get(), id, &v);
                if (st == R_ERROR_NONE)
                    st = R_PKEY_set_info(key, id, &v);
                if (st != R_ERROR_NONE)
                    break;
            }
            // A failed copy may leave the key partly filled, so it is dropped rather than handed
            // out.
            if (st != R_ERROR_NONE) {
                out->reset();
                return st;
            }
            break;
        }
        if (!dsa)
            break;
    }
    return R_ERROR_NONE;
}
