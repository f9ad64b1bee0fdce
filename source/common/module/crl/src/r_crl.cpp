// The CRL object: DER decoding into spans over one buffer, re-encoding,
// field and entry reads, a serial index for revocation lookups, signature
// verification from the whole algorithm identifier, and reading from BIOs
// and files with a bounded buffer.
#include "source/common/module/crl/src/r_crl_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_alg_params.h"
#include "r_base64.h"
#include "r_cr.h"
#include "source/common/bio/r_bio_int.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/time/r_time_int.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kCrlResType = 3000;
constexpr int kCrlResSubtype = 1;
constexpr uint32_t kCrlResIdentifier = 0x1;
constexpr uint32_t kReadChunk = 256;
constexpr uint32_t kFirstReadBuffer = 4096;
// Both bounds are exclusive: ids 16385 to 16599 make crl_get_info look an extension up by number.
constexpr int kExtNumberLow = 16384;
constexpr int kExtNumberHigh = 16600;

/* Records one element's body as a span of the CRL's buffer. */
r_crl_span span_of(const R_CRL *crl, const r_der::Elem &e, bool whole)
{
    // Offsets are used instead of pointers, so a span has meaning only together with crl->base,
    // and the element must lie in that buffer. For an element starting at offset 4 with a 2-byte
    // header and a 5-byte body, whole gives offset 4 and length 7, otherwise offset 6 and length
    // 5.
    r_crl_span s;
    s.off = static_cast<uint32_t>((whole ? e.start : e.body) - crl->base);
    s.len = static_cast<uint32_t>(whole ? e.total() : e.len);
    s.present = true;
    return s;
}

// Accepts the two primitive time types of X.509 by tag alone; the text inside is not parsed here.
bool is_time(const r_der::Elem &e)
{
    return e.cls == r_der::kUniversal && !e.constructed &&
           (e.tag == r_der::kTagUtcTime || e.tag == r_der::kTagGeneralizedTime);
}

/* AlgorithmIdentifier: the whole element, its OID and its parameters. */
int read_alg(R_CRL *crl, const r_der::Elem &alg, r_crl_span *whole, r_crl_span *oid, r_crl_span *params)
{
    // Used for both the inner and the outer identifier. The OID span covers the body only, while
    // the parameters keep their header, since their type is open.
    if (!alg.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    r_der::Cursor c(alg);
    r_der::Elem o;
    if (c.expect(r_der::kUniversal, false, r_der::kTagOid, &o) != R_ERROR_NONE || o.len == 0)
        return R_ERROR_BAD_DATA;
    *whole = span_of(crl, alg, true);
    *oid = span_of(crl, o, false);
    *params = r_crl_span{};
    // Parameters are optional: without them the span stays not present. With them, exactly one
    // element may follow the OID.
    if (!c.done()) {
        r_der::Elem p;
        if (c.next(&p) != R_ERROR_NONE || !c.done())
            return R_ERROR_BAD_DATA;
        *params = span_of(crl, p, true);
    }
    return R_ERROR_NONE;
}

// Puts the CRL back to the undecoded state, with version -1 for "not set". It leaves crl->build
// alone, so a failed decode of an assembled CRL does not lose the values set so far. All spans are
// cleared along with the buffer, because their offsets mean nothing without it.
void reset_fields(R_CRL *crl)
{
    crl->decoded = false;
    crl->version = -1;
    crl->own.clear();
    crl->base = nullptr;
    crl->whole_len = 0;
    crl->sig_alg = crl->sig_oid = crl->sig_params = crl->issuer = crl->this_update = crl->next_update = crl->exts =
        crl->tbs = crl->outer_alg = crl->outer_oid = crl->outer_params = crl->signature = r_crl_span{};
    crl->this_tag = crl->next_tag = 0;
    crl->entries.clear();
    crl->ext_list.clear();
    crl->serial_order.clear();
    crl->serial_order_built = false;
}

// Turns the list of revoked certificates into compact records of offsets. The first pass only
// counts elements, so the vector is reserved once at its final size instead of growing step by
// step, which matters for lists with very many entries. The second pass checks and records each
// entry.
int decode_entries(R_CRL *crl, const r_der::Elem &list)
{
    r_der::Elem ent;
    size_t count = 0;
    for (r_der::Cursor probe(list); !probe.done(); ++count)
        if (probe.next(&ent) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    crl->entries.reserve(count);
    r_der::Cursor c(list);
    while (!c.done()) {
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &ent) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        r_der::Cursor ec(ent);
        r_der::Elem serial, date, ext;
        // An entry starts with a non-empty INTEGER serial and a time no longer than kMaxTimeText.
        // The length is narrowed to eight bits below, so this limit must stay within what a
        // uint8_t holds.
        if (ec.expect(r_der::kUniversal, false, r_der::kTagInteger, &serial) != R_ERROR_NONE || serial.len == 0 ||
            ec.next(&date) != R_ERROR_NONE || !is_time(date) || date.len > kMaxTimeText)
            return R_ERROR_BAD_DATA;
        r_crl_entry_rec rec;
        const r_crl_span s = span_of(crl, serial, false), d = span_of(crl, date, false);
        rec.serial_off = s.off;
        rec.serial_len = s.len;
        rec.date_off = d.off;
        rec.date_len = static_cast<uint8_t>(d.len);
        rec.date_tag = static_cast<uint8_t>(date.tag);
        // What follows the date can only be one SEQUENCE of extensions. It is recorded whole,
        // header included, so it can be copied back unchanged when the CRL is signed again. Its
        // contents are not parsed here.
        if (!ec.done()) {
            if (ec.expect(r_der::kUniversal, true, r_der::kTagSequence, &ext) != R_ERROR_NONE || !ec.done())
                return R_ERROR_BAD_DATA;
            const r_crl_span x = span_of(crl, ext, true);
            rec.ext_off = x.off;
            rec.ext_len = x.len;
        }
        crl->entries.push_back(rec);
    }
    return R_ERROR_NONE;
}

// Walks the fields of the to-be-signed part in their fixed order: version, algorithm, issuer and
// thisUpdate, then the optional ones. crl->base must already be set, as the spans are offsets from
// it. On failure some fields are already filled, and crl_from_binary resets them.
int decode_tbs(R_CRL *crl, const r_der::Elem &tbs)
{
    r_der::Cursor c(tbs);
    r_der::Elem e;
    if (c.next(&e) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    // The internal number is one below the name: 0 stands for v1 and 1 for v2. The first element
    // decides: when it is not an INTEGER the version was omitted, and the same element is read as
    // the algorithm.
    crl->version = 0;
    if (e.is(r_der::kUniversal, false, r_der::kTagInteger)) {
        /* DER omits a v1 version, so only the v2 value 1 may be written */
        if (e.len != 1 || e.body[0] > 1)
            return R_ERROR_NOT_SUPPORTED;
        if (e.body[0] == 0)
            return R_ERROR_BAD_DATA;
        crl->version = 1;
        if (c.next(&e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    int st = read_alg(crl, e, &crl->sig_alg, &crl->sig_oid, &crl->sig_params);
    if (st != R_ERROR_NONE)
        return st;
    if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &e) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    crl->issuer = span_of(crl, e, true);
    if (c.next(&e) != R_ERROR_NONE || !is_time(e))
        return R_ERROR_BAD_DATA;
    crl->this_update = span_of(crl, e, false);
    crl->this_tag = static_cast<uint8_t>(e.tag);
    // The remaining fields are optional, so each element is recognised by its tag. A field is
    // accepted only while itself and the later ones are not yet recorded; a time that comes after
    // recorded entries, for example, is bad data.
    while (!c.done()) {
        if (c.next(&e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (is_time(e) && !crl->next_update.present && crl->entries.empty() && !crl->exts.present) {
            crl->next_update = span_of(crl, e, false);
            crl->next_tag = static_cast<uint8_t>(e.tag);
        } else if (e.is(r_der::kUniversal, true, r_der::kTagSequence) && crl->entries.empty() && !crl->exts.present) {
            st = decode_entries(crl, e);
            if (st != R_ERROR_NONE)
                return st;
        } else if (e.is(r_der::kContext, true, 0) && !crl->exts.present) {
            // The context tag 0 wraps exactly one SEQUENCE. The span covers that inner SEQUENCE
            // with its header, which is the form r_crl_parse_extensions expects.
            r_der::Cursor xc(e);
            r_der::Elem seq;
            if (xc.expect(r_der::kUniversal, true, r_der::kTagSequence, &seq) != R_ERROR_NONE || !xc.done())
                return R_ERROR_BAD_DATA;
            crl->exts = span_of(crl, seq, true);
            st = r_crl_parse_extensions(crl, crl->exts.off, crl->exts.len, &crl->ext_list);
            if (st != R_ERROR_NONE)
                return st;
        } else {
            return R_ERROR_BAD_DATA;
        }
    }
    return R_ERROR_NONE;
}

// Decodes one CRL from the front of the data. Bytes after the outer SEQUENCE are not an error:
// consumed tells the caller where it ended. Earlier contents are dropped before parsing starts,
// and decoded becomes true only after all parts were read, so the other operations do not see a
// half-decoded CRL.
int crl_from_binary(R_CRL *crl, int flags, unsigned int len, const unsigned char *data, unsigned int *consumed)
{
    if (crl == nullptr || data == nullptr || consumed == nullptr)
        return R_ERROR_NULL_ARG;
    reset_fields(crl);
    r_der::Elem whole;
    if (r_der::read(data, len, &whole) != R_ERROR_NONE || !whole.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    try {
        // With R_CRL_SHARE the CRL refers to the caller's buffer, which must then stay unchanged
        // for as long as the CRL uses it. Otherwise the bytes are copied and the caller may free
        // its buffer after the call.
        if ((flags & R_CRL_SHARE) != 0) {
            crl->base = data;
        } else {
            crl->own.assign(data, data + whole.total());
            crl->base = crl->own.data();
        }
        crl->whole_len = static_cast<uint32_t>(whole.total());
        /* the same element, now over the CRL's own buffer */
        r_der::read(crl->base, crl->whole_len, &whole);
        r_der::Cursor c(whole);
        r_der::Elem tbs, alg, sig;
        int st = c.expect(r_der::kUniversal, true, r_der::kTagSequence, &tbs);
        if (st == R_ERROR_NONE)
            st = c.next(&alg);
        if (st == R_ERROR_NONE)
            st = c.expect(r_der::kUniversal, false, r_der::kTagBitString, &sig);
        // The BIT STRING must have a first octet of 0, meaning no unused bits, and nothing may
        // follow it within the outer SEQUENCE.
        if (st != R_ERROR_NONE || !c.done() || sig.len == 0 || sig.body[0] != 0) {
            reset_fields(crl);
            return R_ERROR_BAD_DATA;
        }
        crl->tbs = span_of(crl, tbs, true);
        crl->signature = span_of(crl, sig, false);
        crl->signature.off += 1; /* past the unused-bits octet */
        crl->signature.len -= 1;
        st = read_alg(crl, alg, &crl->outer_alg, &crl->outer_oid, &crl->outer_params);
        if (st == R_ERROR_NONE)
            st = decode_tbs(crl, tbs);
        if (st != R_ERROR_NONE) {
            reset_fields(crl);
            return st;
        }
    } catch (const std::bad_alloc &) {
        reset_fields(crl);
        return R_ERROR_ALLOC_FAILURE;
    }
    crl->decoded = true;
    *consumed = crl->whole_len;
    return R_ERROR_NONE;
}

/* SEQUENCE { tbsCertList, signatureAlgorithm, BIT STRING signature }. */
int crl_to_binary(R_CRL *crl, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    // Rebuilds the encoding from the recorded parts. The to-be-signed bytes are copied unchanged,
    // since the signature covers exactly those bytes. A CRL still being built has no encoding and
    // gives R_ERROR_NOT_FOUND.
    if (crl == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    if (!crl->decoded)
        return R_ERROR_NOT_FOUND;
    try {
        r_bytes_vec body;
        body.insert(body.end(), crl->base + crl->tbs.off, crl->base + crl->tbs.off + crl->tbs.len);
        body.insert(body.end(), crl->base + crl->outer_alg.off, crl->base + crl->outer_alg.off + crl->outer_alg.len);
        // Decoding stripped the unused-bits octet from the signature span, so it is added back: a
        // 256-byte signature gives a BIT STRING body of 257 bytes.
        r_der::put_header(body, 0x03, crl->signature.len + 1);
        body.push_back(0);
        body.insert(body.end(), crl->base + crl->signature.off, crl->base + crl->signature.off + crl->signature.len);
        r_bytes_vec out;
        r_der::put_header(out, 0x30, body.size());
        out.insert(out.end(), body.begin(), body.end());
        *out_len = static_cast<unsigned int>(out.size());
        // The length is already stored at this point. A call with a null buffer asks for the size,
        // and a call with too small a buffer learns the size it needs.
        if (buffer == nullptr)
            return R_ERROR_NONE;
        if (size < out.size())
            return R_ERROR_BUFFER_TOO_SMALL;
        memcpy(buffer, out.data(), out.size());
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

int give_span(const R_CRL *crl, const r_crl_span &s, void *out)
{
    if (!s.present)
        return R_ERROR_NOT_FOUND;
    *static_cast<R_ITEM *>(out) = r_crl_item_of(crl, s);
    return R_ERROR_NONE;
}

// Hands out the text of a time without its header, plus the tag that tells its format. The data
// points into the CRL's buffer and is not terminated by a NUL.
int give_time(const R_CRL *crl, const r_crl_span &s, uint8_t tag, void *out)
{
    if (!s.present)
        return R_ERROR_NOT_FOUND;
    R_CRL_TIME *t = static_cast<R_CRL_TIME *>(out);
    t->tag = tag;
    t->len = s.len;
    t->data = crl->base + s.off;
    return R_ERROR_NONE;
}

// Fills the caller's extension object field by field and stops at the first setter that fails, so
// after an error the object may be partly changed.
int give_ext(const R_CRL *crl, const r_crl_ext_rec &x, R_CERT_EXT *ext)
{
    int st = r_cert_ext_set_oid(ext, crl->base + x.oid.off, x.oid.len);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_set_critical(ext, x.critical);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_set_value(ext, crl->base + x.value.off, x.value.len);
    return st;
}

// Finds an extension by its number. A temporary extension object translates the number into OID
// bytes, which are then compared with each recorded OID; the first match is copied into ext. The
// temporary object is deleted after the search, because oid was obtained from it.
int ext_by_number(const R_CRL *crl, int number, R_CERT_EXT *ext)
{
    R_CERT_EXT *probe = nullptr;
    int st = r_cert_ext_new(crl->lib, crl->mem, 0, &probe);
    if (st != R_ERROR_NONE)
        return st;
    const unsigned char *oid = nullptr;
    int32_t oid_len = 0;
    st = r_cert_ext_set_number(probe, number);
    if (st == R_ERROR_NONE)
        st = r_cert_ext_oid_bytes(probe, &oid, &oid_len);
    if (st == R_ERROR_NONE) {
        st = R_ERROR_NOT_FOUND;
        for (const r_crl_ext_rec &x : crl->ext_list) {
            if (x.oid.len == static_cast<uint32_t>(oid_len) && memcmp(crl->base + x.oid.off, oid, x.oid.len) == 0) {
                st = give_ext(crl, x, ext);
                break;
            }
        }
    }
    r_cert_ext_delete(&probe);
    return st;
}

// Reads the entry whose position the caller put into entry->index. Serial and date point into the
// CRL's buffer, so they must not be used after the CRL is freed or decoded anew.
int give_entry(const R_CRL *crl, R_CRL_ENTRY *entry)
{
    if (entry->index < 0 || static_cast<size_t>(entry->index) >= crl->entries.size())
        return R_ERROR_NOT_FOUND;
    const r_crl_entry_rec &r = crl->entries[static_cast<size_t>(entry->index)];
    entry->serial = r_crl_item_of(crl, r.serial());
    entry->date.tag = r.date_tag;
    entry->date.len = r.date_len;
    entry->date.data = crl->base + r.date_off;
    if (r.ext_len != 0) {
        entry->extensions = r_crl_item_of(crl, r.ext());
    } else {
        // Clears the field explicitly, because callers may reuse one R_CRL_ENTRY in a loop and
        // would otherwise see the extensions of the entry before.
        entry->extensions.len = 0;
        entry->extensions.data = nullptr;
    }
    return R_ERROR_NONE;
}

// Maps an algorithm OID to its numeric id. out is written only when the OID is known, so on
// failure the caller's value stays as it was.
int alg_id(const R_CRL *crl, const r_crl_span &oid, void *out)
{
    if (!oid.present)
        return R_ERROR_NOT_FOUND;
    int32_t id = 0;
    int st = r_cert_sig_alg_id_by_oid(crl->base + oid.off, oid.len, &id);
    if (st == R_ERROR_NONE)
        *static_cast<int *>(out) = id;
    return st;
}

/* A time text (tag 23 or 24) into a time object. */
int time_into(int tag, const unsigned char *p, uint32_t n, R_TIME *time)
{
    if (time == nullptr)
        return R_ERROR_NULL_ARG;
    // The tag selects the parser. The two texts differ in the width of the year, two digits in
    // UTCTime and four in GeneralizedTime, so the tag must travel with the text.
    if (tag == static_cast<int>(r_der::kTagUtcTime))
        return r_time_from_string(time, R_TIME_FMT_UTCTIME, p, n);
    if (tag == static_cast<int>(r_der::kTagGeneralizedTime))
        return r_time_from_string(time, R_TIME_FMT_GENERALIZEDTIME, p, n);
    return R_ERROR_BAD_DATA;
}

// Gives an update time as a time object, for a decoded CRL and for one still being built. The
// decoded form keeps the text and its tag apart; the builder keeps a complete DER element, which
// has to be opened first.
int update_time(const R_CRL *crl, bool this_update, void *out)
{
    R_TIME *time = static_cast<R_TIME *>(out);
    if (crl->decoded) {
        const r_crl_span &s = this_update ? crl->this_update : crl->next_update;
        if (!s.present)
            return R_ERROR_NOT_FOUND;
        return time_into(this_update ? crl->this_tag : crl->next_tag, crl->base + s.off, s.len, time);
    }
    const r_bytes_vec &e = this_update ? crl->build.this_update : crl->build.next_update;
    r_der::Elem t;
    if (e.empty())
        return R_ERROR_NOT_FOUND;
    if (r_der::read(e.data(), e.size(), &t) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    return time_into(static_cast<int>(t.tag), t.body, static_cast<uint32_t>(t.len), time);
}

// Reads one value by id; the id fixes the type out must point to. For entries and indexed
// extensions out is also an input, as its index field selects which one to read.
int crl_get_info(R_CRL *crl, int id, void *out)
{
    if (crl == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CRL_INFO_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = crl->lib; return R_ERROR_NONE;
    case R_CRL_INFO_CR_CTX:
        if (crl->cr_ctx == nullptr)
            return R_ERROR_NOT_FOUND;
        *static_cast<R_CR_CTX **>(out) = crl->cr_ctx;
        return R_ERROR_NONE;
    case R_CRL_INFO_THIS_UPDATE_TIME:
    case R_CRL_INFO_NEXT_UPDATE_TIME: return update_time(crl, id == R_CRL_INFO_THIS_UPDATE_TIME, out);
    case R_CRL_INFO_MEM: *static_cast<R_MEM **>(out) = crl->mem; return R_ERROR_NONE;
    case R_CRL_INFO_VERSION: *static_cast<int *>(out) = crl->version; return R_ERROR_NONE;
    case R_CRL_INFO_ENTRY_COUNT: *static_cast<int *>(out) = static_cast<int>(crl->entries.size()); return 0;
    case R_CRL_INFO_EXT_COUNT: *static_cast<int *>(out) = static_cast<int>(crl->ext_list.size()); return 0;
    case R_CRL_INFO_SIG_ALG: return alg_id(crl, crl->sig_oid, out);
    case R_CRL_INFO_OUTER_SIG_ALG: return alg_id(crl, crl->outer_oid, out);
    case R_CRL_INFO_ISSUER:
        // Before decoding, the issuer comes from the builder, so a name set with crl_set_info can
        // be read back. The item points into the builder's vector and is no longer valid once the
        // issuer is set again or the CRL is assembled.
        if (!crl->decoded && !crl->build.issuer.empty()) {
            *static_cast<R_ITEM *>(out) =
                R_ITEM{static_cast<unsigned int>(crl->build.issuer.size()), crl->build.issuer.data()};
            return R_ERROR_NONE;
        }
        return give_span(crl, crl->issuer, out);
    case R_CRL_INFO_SIGNATURE: return give_span(crl, crl->signature, out);
    case R_CRL_INFO_SIG_ALG_PARAMS: return give_span(crl, crl->sig_params, out);
    case R_CRL_INFO_TBS: return give_span(crl, crl->tbs, out);
    case R_CRL_INFO_OUTER_SIG_PARAMS: return give_span(crl, crl->outer_params, out);
    case R_CRL_INFO_SIG_ALG_DER: return give_span(crl, crl->sig_alg, out);
    case R_CRL_INFO_OUTER_SIG_ALG_DER: return give_span(crl, crl->outer_alg, out);
    case R_CRL_INFO_THIS_UPDATE: return give_time(crl, crl->this_update, crl->this_tag, out);
    case R_CRL_INFO_NEXT_UPDATE: return give_time(crl, crl->next_update, crl->next_tag, out);
    case R_CRL_INFO_ENTRY: return give_entry(crl, static_cast<R_CRL_ENTRY *>(out));
    case R_CRL_INFO_EXT_BY_INDEX: {
        R_CERT_EXT *ext = static_cast<R_CERT_EXT *>(out);
        int32_t index = ext->index;
        if (index < 0 || static_cast<size_t>(index) >= crl->ext_list.size())
            return R_ERROR_NOT_FOUND;
        return give_ext(crl, crl->ext_list[static_cast<size_t>(index)], ext);
    }
    default: break;
    }
    if (id > kExtNumberLow && id < kExtNumberHigh)
        return ext_by_number(crl, id, static_cast<R_CERT_EXT *>(out));
    return R_ERROR_BAD_VALUE;
}

// Releases algorithm parameters on every way out of crl_sign, including the early returns and an
// exception.
struct Params {
    R_ALG_PARAMS *p = nullptr;
    ~Params()
    {
        R_ALG_PARAMS_free(p);
    }
};
// The same kind of guard for the issuer's public key in crl_verify, which returns from several
// places.
struct Key {
    R_PKEY *p = nullptr;
    ~Key()
    {
        if (p != nullptr)
            R_PKEY_delete(&p);
    }
};

/* The signature is checked with the operation that the whole inner
 * algorithm identifier names, so RSA-PSS parameters take part. */
int crl_verify(R_CRL *crl, R_CERT *issuer, int *result)
{
    if (crl == nullptr || issuer == nullptr || result == nullptr)
        return R_ERROR_NULL_ARG;
    *result = 0;
    // The result was set to 0 first, so a caller that looks only at the result takes a failed call
    // as "not verified".
    if (crl->cr_ctx == nullptr)
        return R_ERROR_INVALID_STATE;
    if (!crl->decoded)
        return R_ERROR_NOT_FOUND;
    R_CERT_INFO_TYPED subject{};
    int st = R_CERT_get_info(issuer, R_CERT_INFO_SUBJECT, &subject);
    if (st != R_ERROR_NONE)
        return st;
    // The issuer certificate must carry the same name as the CRL, compared as raw DER. Names that
    // differ only in encoding, such as another string type, do not match.
    if (subject.len != crl->issuer.len || memcmp(subject.data, crl->base + crl->issuer.off, subject.len) != 0)
        return R_ERROR_BAD_VALUE;
    Key key;
    st = R_CERT_get_pkey_ef(issuer, crl->mem, 0, &key.p);
    if (st != R_ERROR_NONE)
        return st;
    // The signature is checked over the to-be-signed bytes as they stand in the buffer. They are
    // not encoded anew, since a different encoding would change the digest.
    return r_sig_verify(crl->cr_ctx, crl->mem, crl->base + crl->sig_alg.off, crl->sig_alg.len, key.p, nullptr,
                        crl->base + crl->tbs.off, crl->tbs.len, crl->base + crl->signature.off, crl->signature.len,
                        result);
}

// Compares two serials by length and then by bytes. The one-byte serial 30 therefore sorts before
// the two-byte serial 01 02. Sorting and searching must both use this order, or the binary search
// misses entries.
bool serial_less(const R_CRL *crl, const r_crl_span &a, const unsigned char *b, uint32_t blen)
{
    if (a.len != blen)
        return a.len < blen;
    return memcmp(crl->base + a.off, b, blen) < 0;
}

/* Entry indexes ordered by serial (length first, then bytes; ties keep
 * index order, so the first listed entry wins). */
int build_serial_order(R_CRL *crl)
{
    try {
        crl->serial_order.resize(crl->entries.size());
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    // Worked example: entries with the serials 30, 05, 01 02 and 05 start as 0, 1, 2, 3 and are
    // sorted to 1, 3, 0, 2. A search for 05 lands on entry 1, the first one listed.
    for (size_t i = 0; i < crl->entries.size(); ++i)
        crl->serial_order[i] = static_cast<uint32_t>(i);
    std::stable_sort(crl->serial_order.begin(), crl->serial_order.end(), [crl](uint32_t x, uint32_t y) {
        const r_crl_entry_rec &b = crl->entries[y];
        return serial_less(crl, crl->entries[x].serial(), crl->base + b.serial_off, b.serial_len);
    });
    crl->serial_order.shrink_to_fit();
    // Set last, with release order: a thread that reads true with acquire order also sees the
    // finished index and may use it without the lock.
    crl->serial_order_built.store(true, std::memory_order_release);
    return R_ERROR_NONE;
}

// Tells whether the CRL lists a certificate. R_ERROR_NONE means it is listed; R_ERROR_NOT_FOUND is
// the answer for an unlisted serial, but also for a certificate of another issuer or a CRL that is
// not decoded, so a caller that needs to tell these apart must check them beforehand.
int crl_find_revoked(R_CRL *crl, R_CERT *cert, R_CRL_ENTRY *entry)
{
    if (crl == nullptr || cert == nullptr)
        return R_ERROR_NULL_ARG;
    if (!crl->decoded)
        return R_ERROR_NOT_FOUND;
    R_CERT_INFO_TYPED issuer{};
    R_ITEM serial{0, nullptr};
    int st = R_CERT_get_info(cert, R_CERT_INFO_ISSUER, &issuer);
    if (st == R_ERROR_NONE)
        st = R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial);
    if (st != R_ERROR_NONE)
        return st;
    // Serials are unique only within one issuer, so a serial match means nothing unless the names
    // agree.
    if (issuer.len != crl->issuer.len || memcmp(issuer.data, crl->base + crl->issuer.off, issuer.len) != 0)
        return R_ERROR_NOT_FOUND;
    // The index is built on the first lookup, so CRLs that are only read or copied do not pay for
    // the sort. The flag is tested again under the lock because another thread may have built the
    // index while this one waited.
    if (!crl->serial_order_built.load(std::memory_order_acquire)) {
        const RLockHold hold(r_global_lock_get(), R_LOCK_OBJ_REFS);
        if (!hold.held())
            return hold.status();
        if (!crl->serial_order_built.load(std::memory_order_acquire))
            st = build_serial_order(crl);
        if (st != R_ERROR_NONE)
            return st;
    }
    auto it = std::lower_bound(
        crl->serial_order.begin(), crl->serial_order.end(), serial,
        [crl](uint32_t i, const R_ITEM &s) { return serial_less(crl, crl->entries[i].serial(), s.data, s.len); });
    // The search gives the first serial that is not smaller than the wanted one, which may be a
    // larger one, so equality still has to be checked.
    if (it == crl->serial_order.end())
        return R_ERROR_NOT_FOUND;
    const r_crl_span found = crl->entries[*it].serial();
    if (found.len != serial.len || memcmp(crl->base + found.off, serial.data, serial.len) != 0)
        return R_ERROR_NOT_FOUND;
    // A null entry is allowed for callers that only want the yes or no answer.
    if (entry != nullptr) {
        entry->index = static_cast<int>(*it);
        return give_entry(crl, entry);
    }
    return R_ERROR_NONE;
}

// Records a finding with its source position. The three numbers are packed into one code: library
// 1, function 2 and reason 3 give 0x01002003. Reason and function each have twelve bits before
// they run into the next field. The file pointer is kept as given, so it should be a string that
// lives on, such as a literal.
int crl_add_status(R_CRL *crl, int library, int function, int reason, const char *file, int line)
{
    if (crl == nullptr)
        return R_ERROR_NULL_ARG;
    return crl->findings.add(r_global_lock_get(),
                             r_finding{static_cast<int32_t>((library << 24) | (function << 12) | reason), file, line});
}

// Drops one reference; the last one releases the crypto context and the object. The context has to
// go first, because deleting the CRL loses the pointer to it.
int crl_free(R_CRL *crl)
{
    if (crl == nullptr)
        return R_ERROR_NONE;
    if (r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &crl->refs, -1) > 0)
        return R_ERROR_NONE;
    if (crl->cr_ctx != nullptr)
        R_CR_CTX_free(crl->cr_ctx);
    delete crl;
    return R_ERROR_NONE;
}

void append_elem(r_bytes_vec &out, uint8_t identifier, const unsigned char *p, size_t n)
{
    r_der::put_header(out, identifier, n);
    out.insert(out.end(), p, p + n);
}

// Checks a time given as tag and text and encodes it as one element. Only tag and length are
// checked, not the digits. The output is cleared after the checks, so a refused time leaves an
// earlier value in place.
int time_elem(const R_CRL_TIME *t, r_bytes_vec *out)
{
    if (t == nullptr || t->data == nullptr)
        return R_ERROR_NULL_ARG;
    if ((t->tag != static_cast<int>(r_der::kTagUtcTime) && t->tag != static_cast<int>(r_der::kTagGeneralizedTime)) ||
        t->len == 0 || t->len > kMaxTimeText)
        return R_ERROR_BAD_DATA;
    out->clear();
    append_elem(*out, static_cast<uint8_t>(t->tag), t->data, t->len);
    return R_ERROR_NONE;
}

/* A time object as a time element: UTCTime, GeneralizedTime past its range. */
int time_object_elem(R_TIME *time, r_bytes_vec *out)
{
    char text[kMaxTimeText];
    uint32_t n = 0;
    int tag = r_der::kTagUtcTime;
    int st = r_time_to_string(time, R_TIME_FMT_UTCTIME, text, &n, sizeof(text));
    // UTCTime has a two-digit year and cannot express, for example, 2050. The time object reports
    // that as R_ERROR_BAD_RANGE, and only then is the longer form tried; other errors are
    // returned.
    if (st == R_ERROR_BAD_RANGE) {
        tag = r_der::kTagGeneralizedTime;
        st = r_time_to_string(time, R_TIME_FMT_GENERALIZEDTIME, text, &n, sizeof(text));
    }
    if (st != R_ERROR_NONE)
        return st;
    /* the count the time object gives takes in the closing NUL */
    n = static_cast<uint32_t>(strnlen(text, n < sizeof(text) ? n : sizeof(text)));
    const R_CRL_TIME t{tag, n, reinterpret_cast<const unsigned char *>(text)};
    return time_elem(&t, out);
}

/* The bytes of an R_ITEM, which must hold exactly one element of the tag
 * (0: any). */
int one_element(const R_ITEM *it, uint32_t tag, r_bytes_vec *out)
{
    r_der::Elem e;
    // The element's total length must equal the item's length, so neither a truncated element nor
    // trailing bytes are accepted. out is not touched on failure.
    if (it->data == nullptr || it->len == 0 || r_der::read(it->data, it->len, &e) != R_ERROR_NONE ||
        e.total() != it->len || (tag != 0 && !e.is(r_der::kUniversal, true, tag)))
        return R_ERROR_BAD_DATA;
    out->assign(it->data, it->data + it->len);
    return R_ERROR_NONE;
}

/* A CRL signed elsewhere: once the algorithm, the to-be-signed part and the
 * signature are set, the CRL is decoded from them. */
int assemble_if_complete(R_CRL *crl)
{
    r_crl_builder &b = crl->build;
    // A missing part is not an error. The setters of the three parts each call this function, so
    // the parts may arrive in any order and the last one triggers the decode.
    if (b.sig_alg == 0 || b.tbs.empty() || b.signature.empty())
        return R_ERROR_NONE;
    const unsigned char *oid = nullptr;
    unsigned int oid_len = 0;
    int st = r_cert_sig_alg_oid_by_id(b.sig_alg, &oid, &oid_len);
    if (st != R_ERROR_NONE)
        return R_ERROR_BAD_VALUE;
    static const unsigned char kPkcs1[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01};
    r_bytes_vec alg_body, alg, sig(b.signature.size() + 1, 0), body, whole;
    append_elem(alg_body, 0x06, oid, oid_len);
    // An OID made of kPkcs1 and one more byte gets the two bytes 05 00, a DER NULL, as its
    // parameters; other OIDs get no parameters at all.
    if (oid_len == sizeof(kPkcs1) + 1 && memcmp(oid, kPkcs1, sizeof(kPkcs1)) == 0)
        alg_body.insert(alg_body.end(), {0x05, 0x00});
    append_elem(alg, 0x30, alg_body.data(), alg_body.size());
    std::copy(b.signature.begin(), b.signature.end(), sig.begin() + 1);
    body = b.tbs;
    body.insert(body.end(), alg.begin(), alg.end());
    append_elem(body, 0x03, sig.data(), sig.size());
    append_elem(whole, 0x30, body.data(), body.size());
    // Decoding starts by resetting the fields, version included. The version is saved so that a
    // failed attempt can put back what the caller had set.
    const int32_t version = crl->version;
    unsigned int used = 0;
    st = crl_from_binary(crl, 0, static_cast<unsigned int>(whole.size()), whole.data(), &used);
    if (st != R_ERROR_NONE) {
        crl->version = version;
        return st;
    }
    // The parts now live in the decoded CRL, so the builder is emptied.
    crl->build = r_crl_builder{};
    return R_ERROR_NONE;
}

// Sets one value of a CRL under construction. The values are collected in crl->build as finished
// DER elements, which crl_sign later joins. Once a CRL is decoded only its crypto context can
// still be changed, because its other fields must stay those that were signed.
int crl_set_info(R_CRL *crl, int id, void *value)
{
    if (crl == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    if (id == R_CRL_INFO_CR_CTX) {
        // The CRL takes over the caller's reference and frees the context it held before. Setting
        // the same pointer again must not free it, as it stays in use.
        if (crl->cr_ctx != nullptr && crl->cr_ctx != value)
            R_CR_CTX_free(crl->cr_ctx);
        crl->cr_ctx = static_cast<R_CR_CTX *>(value);
        return R_ERROR_NONE;
    }
    if (crl->decoded)
        return R_ERROR_NOT_SUPPORTED;
    try {
        switch (id) {
        case R_CRL_INFO_THIS_UPDATE_TIME:
        case R_CRL_INFO_NEXT_UPDATE_TIME: {
            const int st =
                time_object_elem(static_cast<R_TIME *>(value),
                                 id == R_CRL_INFO_THIS_UPDATE_TIME ? &crl->build.this_update : &crl->build.next_update);
            if (st != R_ERROR_NONE)
                return st;
            break;
        }
        case R_CRL_INFO_ISSUER: {
            // The name is checked in a local vector and swapped in at the end, so a refused name
            // leaves the earlier one unchanged.
            r_bytes_vec name;
            const int st = one_element(static_cast<const R_ITEM *>(value), r_der::kTagSequence, &name);
            if (st != R_ERROR_NONE || r_cert_name_check(name.data(), name.size()) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            crl->build.issuer.swap(name);
            break;
        }
        case R_CRL_INFO_SIG_ALG: {
            const int32_t alg = *static_cast<int *>(value);
            const unsigned char *oid = nullptr;
            unsigned int oid_len = 0;
            /* RSA-PSS needs its parameters, which an id does not carry */
            static const unsigned char kPss[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a};
            if (r_cert_sig_alg_oid_by_id(alg, &oid, &oid_len) != R_ERROR_NONE ||
                (oid_len == sizeof(kPss) && memcmp(oid, kPss, sizeof(kPss)) == 0))
                return R_ERROR_BAD_VALUE;
            crl->build.sig_alg = alg;
            crl->build.active = true;
            return assemble_if_complete(crl);
        }
        case R_CRL_INFO_TBS: {
            const int st = one_element(static_cast<const R_ITEM *>(value), r_der::kTagSequence, &crl->build.tbs);
            if (st != R_ERROR_NONE)
                return st;
            crl->build.active = true;
            return assemble_if_complete(crl);
        }
        case R_CRL_INFO_SIGNATURE: {
            const R_ITEM *it = static_cast<const R_ITEM *>(value);
            if (it->data == nullptr || it->len == 0)
                return R_ERROR_BAD_DATA;
            crl->build.signature.assign(it->data, it->data + it->len);
            crl->build.active = true;
            return assemble_if_complete(crl);
        }
        case R_CRL_INFO_VERSION: {
            const int v = *static_cast<int *>(value);
            // -1 means not set, 0 means v1 and 1 means v2; encode_tbs writes a version field for
            // anything but 0.
            if (v < -1 || v > 1)
                return R_ERROR_BAD_RANGE;
            crl->version = v;
            break;
        }
        case R_CRL_INFO_THIS_UPDATE: return time_elem(static_cast<R_CRL_TIME *>(value), &crl->build.this_update);
        case R_CRL_INFO_NEXT_UPDATE: return time_elem(static_cast<R_CRL_TIME *>(value), &crl->build.next_update);
        case R_CRL_INFO_ENTRY: {
            R_CRL_ENTRY *e = static_cast<R_CRL_ENTRY *>(value);
            if (e->serial.data == nullptr || e->serial.len == 0)
                return R_ERROR_BAD_DATA;
            r_bytes_vec body, date;
            // The serial is taken as the finished body of an INTEGER, so the caller must supply it
            // in that form, for example with a leading zero byte when the top bit of a positive
            // number is set.
            append_elem(body, 0x02, e->serial.data, e->serial.len);
            int st = time_elem(&e->date, &date);
            if (st != R_ERROR_NONE)
                return st;
            body.insert(body.end(), date.begin(), date.end());
            if (e->extensions.len != 0) {
                r_der::Elem x;
                if (e->extensions.data == nullptr ||
                    r_der::read(e->extensions.data, e->extensions.len, &x) != R_ERROR_NONE ||
                    x.total() != e->extensions.len || !x.is(r_der::kUniversal, true, r_der::kTagSequence))
                    return R_ERROR_BAD_DATA;
                body.insert(body.end(), e->extensions.data, e->extensions.data + e->extensions.len);
            }
            r_bytes_vec whole;
            append_elem(whole, 0x30, body.data(), body.size());
            // Tells the caller the position of the new entry: the first one gets 0. The element is
            // moved into the list, so whole is not used afterwards.
            e->index = static_cast<int>(crl->build.entries.size());
            crl->build.entries.push_back(std::move(whole));
            break;
        }
        case R_CRL_INFO_EXT_BY_INDEX: {
            R_CERT_EXT *ext = static_cast<R_CERT_EXT *>(value);
            R_ITEM oid{0, nullptr}, val{0, nullptr};
            int critical = 0;
            int st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_OID, &oid);
            if (st == R_ERROR_NONE)
                st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &val);
            if (st == R_ERROR_NONE)
                st = r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CRITICAL, &critical);
            if (st != R_ERROR_NONE)
                return st;
            r_bytes_vec body;
            append_elem(body, 0x06, oid.data, oid.len);
            // The flag is written only when it is set, since DER leaves out a field that has its
            // default value, here FALSE. DER also requires TRUE to be written as the byte ff.
            if (critical != 0) {
                const unsigned char yes = 0xff;
                append_elem(body, 0x01, &yes, 1);
            }
            append_elem(body, 0x04, val.data, val.len);
            r_bytes_vec whole;
            append_elem(whole, 0x30, body.data(), body.size());
            crl->build.exts.push_back(std::move(whole));
            break;
        }
        default: return R_ERROR_BAD_VALUE;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    // Reached by the cases that end with break; those for the algorithm, the to-be-signed part and
    // the signature set the flag themselves before they try to assemble.
    crl->build.active = true;
    return R_ERROR_NONE;
}

/* The fields of a tbsCertList other than the version, the algorithm and the issuer, as DER: the update times
 * (elements; nextUpdate may be empty), the revoked entries one after another and the Extension elements. */
struct TbsFields {
    r_bytes_vec this_update, next_update, entries, exts;
    bool has_entries = false;
    bool gentime = false; /* a time field carries GeneralizedTime */
};

// Looks at the identifier octet of a complete element. An empty vector stands for a time that was
// not set.
bool is_gentime_elem(const r_bytes_vec &e)
{
    return !e.empty() && e[0] == r_der::kTagGeneralizedTime;
}

/* The fields of a CRL being built. */
int built_fields(const R_CRL *crl, TbsFields *f)
{
    // Collects copies of what crl_set_info stored. The entries are finished elements, so they are
    // joined as they are and opened again only to see whether a date uses GeneralizedTime, which a
    // v1 CRL may not contain.
    const r_crl_builder &b = crl->build;
    f->this_update = b.this_update;
    f->next_update = b.next_update;
    f->has_entries = !b.entries.empty();
    f->gentime = is_gentime_elem(b.this_update) || is_gentime_elem(b.next_update);
    for (const r_bytes_vec &e : b.entries) {
        f->entries.insert(f->entries.end(), e.begin(), e.end());
        r_der::Elem whole, serial, date;
        if (r_der::read(e.data(), e.size(), &whole) == R_ERROR_NONE) {
            r_der::Cursor c(whole);
            if (c.next(&serial) == R_ERROR_NONE && c.next(&date) == R_ERROR_NONE &&
                date.tag == r_der::kTagGeneralizedTime)
                f->gentime = true;
        }
    }
    for (const r_bytes_vec &e : b.exts)
        f->exts.insert(f->exts.end(), e.begin(), e.end());
    return R_ERROR_NONE;
}

/* The fields of a decoded CRL, for signing it again. */
int decoded_fields(const R_CRL *crl, TbsFields *f)
{
    // Works from the recorded spans and copies into the vectors of f. The copies are needed
    // because crl_sign later decodes into the same object, which drops the buffer the spans refer
    // to.
    append_elem(f->this_update, crl->this_tag, crl->base + crl->this_update.off, crl->this_update.len);
    if (crl->next_update.present)
        append_elem(f->next_update, crl->next_tag, crl->base + crl->next_update.off, crl->next_update.len);
    f->gentime = crl->this_tag == r_der::kTagGeneralizedTime ||
                 (crl->next_update.present && crl->next_tag == r_der::kTagGeneralizedTime);
    f->has_entries = !crl->entries.empty();
    r_bytes_vec body;
    for (const r_crl_entry_rec &e : crl->entries) {
        body.clear();
        append_elem(body, static_cast<uint8_t>(r_der::kTagInteger), crl->base + e.serial_off, e.serial_len);
        append_elem(body, e.date_tag, crl->base + e.date_off, e.date_len);
        // The extensions were recorded with their header and can be appended directly, unlike
        // serial and date, which were recorded as bodies and get a new header.
        if (e.ext_len != 0)
            body.insert(body.end(), crl->base + e.ext_off, crl->base + e.ext_off + e.ext_len);
        append_elem(f->entries, 0x30, body.data(), body.size());
        if (e.date_tag == r_der::kTagGeneralizedTime)
            f->gentime = true;
    }
    if (crl->exts.present) {
        r_der::Elem seq;
        if (r_der::read(crl->base + crl->exts.off, crl->exts.len, &seq) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        // Takes the body without the SEQUENCE header, because encode_tbs writes that header
        // itself, as it does for extensions collected by the builder.
        f->exts.assign(seq.body, seq.body + seq.len);
    }
    return R_ERROR_NONE;
}

/* tbsCertList from the fields and the algorithm identifier. */
int encode_tbs(const R_CRL *crl, const TbsFields &f, const r_bytes_vec &issuer, const unsigned char *alg,
               size_t alg_len, r_bytes_vec *out)
{
    if (f.this_update.empty())
        return R_ERROR_NOT_FOUND;
    /* a v1 CRL has a nextUpdate, no extensions and only UTCTime */
    if (crl->version == 0 && (f.next_update.empty() || !f.exts.empty() || f.gentime))
        return R_ERROR_NOT_SUPPORTED;
    r_bytes_vec body;
    if (crl->version != 0) {
        // v2 is written as the number 1. For v1 the field is left out, in line with decode_tbs,
        // which refuses an explicit 0.
        const unsigned char v2 = 1;
        append_elem(body, 0x02, &v2, 1);
    }
    body.insert(body.end(), alg, alg + alg_len);
    body.insert(body.end(), issuer.begin(), issuer.end());
    body.insert(body.end(), f.this_update.begin(), f.this_update.end());
    body.insert(body.end(), f.next_update.begin(), f.next_update.end());
    // An empty list is omitted altogether instead of being written as an empty SEQUENCE.
    if (f.has_entries)
        append_elem(body, 0x30, f.entries.data(), f.entries.size());
    if (!f.exts.empty()) {
        // Extensions are wrapped twice: a SEQUENCE around the elements and the explicit context
        // tag 0 (a0) around that.
        r_bytes_vec seq;
        append_elem(seq, 0x30, f.exts.data(), f.exts.size());
        append_elem(body, 0xa0, seq.data(), seq.size());
    }
    out->clear();
    append_elem(*out, 0x30, body.data(), body.size());
    return R_ERROR_NONE;
}

// Signs the collected fields, or the fields of a decoded CRL anew, and then decodes the result
// into the same object. After success the CRL reads like one that came from outside. The issuer
// name comes from the subject of the given certificate, which replaces a name set earlier. That
// the key belongs to this certificate is not checked here.
int crl_sign(R_CRL *crl, R_CERT *issuer, R_PKEY *key, int sig_alg)
{
    if (crl == nullptr || issuer == nullptr || key == nullptr)
        return R_ERROR_NULL_ARG;
    if (crl->cr_ctx == nullptr)
        return R_ERROR_INVALID_STATE;
    // Other key types are refused at once, before parameters are created or fields encoded.
    const int have = R_PKEY_get_type(key);
    if (have != R_PKEY_TYPE_RSA && have != R_PKEY_TYPE_DSA && have != R_PKEY_TYPE_ECC)
        return R_ERROR_NOT_SUPPORTED;
    R_CERT_INFO_TYPED subject{};
    int st = R_CERT_get_info(issuer, R_CERT_INFO_SUBJECT, &subject);
    if (st != R_ERROR_NONE)
        return st;
    Params params;
    R_ITEM alg{0, nullptr};
    // Yields both the parameters to sign with and the encoded identifier. The same identifier
    // bytes go inside the signed part and after it, so the two places agree.
    st = r_sig_params_new(crl->cr_ctx, crl->mem, sig_alg, key, &params.p, &alg);
    if (st != R_ERROR_NONE)
        return st;
    try {
        /* a decoded CRL is signed again over its own fields, under the new issuer name and algorithm */
        TbsFields fields;
        st = crl->decoded ? decoded_fields(crl, &fields) : built_fields(crl, &fields);
        if (st != R_ERROR_NONE)
            return st;
        r_bytes_vec tbs;
        st = encode_tbs(crl, fields, r_bytes_vec(subject.data, subject.data + subject.len), alg.data, alg.len, &tbs);
        if (st != R_ERROR_NONE)
            return st;
        r_bytes_vec signature;
        st = r_sig_sign(crl->cr_ctx, crl->mem, params.p, key, tbs.data(), tbs.size(), &signature);
        if (st != R_ERROR_NONE)
            return st;
        r_bytes_vec sig(signature.size() + 1, 0); /* the first octet: no unused bits */
        std::copy(signature.begin(), signature.end(), sig.begin() + 1);
        r_bytes_vec body = tbs;
        body.insert(body.end(), alg.data, alg.data + alg.len);
        append_elem(body, 0x03, sig.data(), sig.size());
        r_bytes_vec whole;
        append_elem(whole, 0x30, body.data(), body.size());
        // On failure the version chosen by the caller is put back, since the decoder resets it; on
        // success the builder is emptied because its values are now part of the decoded CRL.
        const int32_t version = crl->version;
        unsigned int used = 0;
        st = crl_from_binary(crl, 0, static_cast<unsigned int>(whole.size()), whole.data(), &used);
        if (st != R_ERROR_NONE)
            crl->version = version;
        else
            crl->build = r_crl_builder{};
        return st;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

int crl_new(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_CRL **out);

// Adds one reference, which must be matched by one more R_CRL_free. It uses the same lock and
// counter as crl_free.
int crl_up_ref(R_CRL *crl)
{
    if (crl == nullptr)
        return R_ERROR_NULL_ARG;
    r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &crl->refs, 1);
    return R_ERROR_NONE;
}

// Makes a separate CRL object, in the given memory object or in that of the source. A decoded CRL
// is copied by decoding its bytes again, one under construction by copying the builder. Findings
// are not carried over.
int crl_dup(R_CRL *crl, R_MEM *mem, int flags, R_CRL **out)
{
    if (crl == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CRL *copy = nullptr;
    int st = crl_new(crl->lib, nullptr, mem != nullptr ? mem : crl->mem, &copy);
    if (st != R_ERROR_NONE)
        return st;
    try {
        if (crl->decoded) {
            unsigned int used = 0;
            // Only the share flag is passed on. With it the copy points at the source's buffer, so
            // the source must outlive the copy.
            st = crl_from_binary(copy, flags & R_CRL_SHARE, crl->whole_len, crl->base, &used);
        } else {
            copy->build = crl->build;
        }
        if (st == R_ERROR_NONE)
            copy->version = crl->version;
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    if (st != R_ERROR_NONE) {
        crl_free(copy);
        return st;
    }
    *out = copy;
    return R_ERROR_NONE;
}

// The order must follow the declaration of R_CRL_METHOD. The order of the three checks matters as
// well: R_CRL_check picks them by position, version first, critical extensions second, fields
// third.
const R_CRL_METHOD kCrlMethod = {
    1,
    crl_new,
    crl_free,
    crl_from_binary,
    crl_to_binary,
    crl_get_info,
    crl_set_info,
    crl_sign,
    crl_verify,
    crl_find_revoked,
    crl_up_ref,
    crl_dup,
    ri_crl_print,
    ri_crl_entry_get_info,
    crl_add_status,
    {ri_crl_chk_version, ri_crl_chk_critical_extensions, ri_crl_chk_fields},
};

// Creates an empty CRL with one reference and a crypto context of its own. The library context is
// stored without taking a reference, so it must outlive the CRL.
int crl_new(R_LIB_CTX *lib, const R_RES_ITEM * /*item*/, R_MEM *mem, R_CRL **out)
{
    if (lib == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    if (mem == nullptr) {
        const int st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_MEM, &mem);
        if (st != R_ERROR_NONE)
            return st;
    }
    R_CRL *crl = new (std::nothrow) R_CRL();
    if (crl == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    crl->method = &kCrlMethod;
    crl->lib = lib;
    crl->mem = mem;
    crl->refs = 1;
    reset_fields(crl);
    int st = R_CR_CTX_new_ef(lib, mem, &crl->cr_ctx);
    if (st != R_ERROR_NONE) {
        // A plain delete is enough here: there is no crypto context to free yet and nobody else
        // has seen the object.
        delete crl;
        return st;
    }
    *out = crl;
    return R_ERROR_NONE;
}

}  // namespace

int r_crl_parse_extensions(const R_CRL *crl, uint32_t off, uint32_t len, std::vector<r_crl_ext_rec> *out)
{
    // The extensions are given as an offset and a length within the CRL's buffer, because the
    // records written to out are spans over that same buffer. The element must fill the given
    // length exactly.
    r_der::Elem seq;
    if (r_der::read(crl->base + off, len, &seq) != R_ERROR_NONE || seq.total() != len ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    r_der::Cursor c(seq);
    out->clear();
    while (!c.done()) {
        r_der::Elem ext, oid, crit, val;
        if (c.expect(r_der::kUniversal, true, r_der::kTagSequence, &ext) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        r_der::Cursor xc(ext);
        if (xc.expect(r_der::kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || oid.len == 0 ||
            xc.next(&val) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        r_crl_ext_rec rec;
        // The critical flag is optional, so the element after the OID may be the flag or already
        // the value. When it is the flag, one more element is read. Any non-zero byte counts as
        // critical.
        if (val.is(r_der::kUniversal, false, r_der::kTagBoolean)) {
            if (val.len != 1)
                return R_ERROR_BAD_DATA;
            rec.critical = val.body[0] != 0 ? 1 : 0;
            crit = val;
            if (xc.next(&val) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
        }
        if (!val.is(r_der::kUniversal, false, r_der::kTagOctetString) || !xc.done())
            return R_ERROR_BAD_DATA;
        rec.oid = span_of(crl, oid, false);
        rec.value = span_of(crl, val, false);
        try {
            out->push_back(rec);
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
    }
    return R_ERROR_NONE;
}

// Registers the CRL implementation as a resource. R_CRL_new_ef looks it up by type and subtype and
// gets kCrlMethod as the implementation pointer.
extern "C" const R_RES_ITEM r_crl_item = {
    kCrlResType, kCrlResSubtype, kCrlResIdentifier, 0, &r_res_provider_vks, r_res_item_method_default,
    nullptr,     &kCrlMethod,
};

// ---- public calls: each runs the operation through the CRL's table -------
extern "C" int R_CRL_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, R_CRL **out)
{
    if (lib_ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    int st = R_LIB_CTX_get_resource_impl(lib_ctx, kCrlResType, kCrlResSubtype, 0, nullptr, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_CRL_METHOD *m = static_cast<const R_CRL_METHOD *>(impl);
    if (m == nullptr || m->crl_new == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return m->crl_new(lib_ctx, nullptr, mem, out);
}

extern "C" int R_CRL_free(R_CRL *crl)
{
    // This and the calls below need no test of the table pointer, since crl_new sets it before it
    // hands out an object.
    return crl != nullptr ? crl->method->crl_free(crl) : R_ERROR_NONE;
}

extern "C" int R_CRL_up_ref(R_CRL *crl)
{
    return crl != nullptr ? crl->method->up_ref(crl) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_dup(R_CRL *crl, R_MEM *mem, int flags, R_CRL **out)
{
    return crl != nullptr ? crl->method->dup(crl, mem, flags, out) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_print(R_CRL *crl, R_BIO *bio, int format, const char *prefix)
{
    return crl != nullptr ? crl->method->print(crl, bio, format, prefix) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_entry_get_info(R_CRL *crl, R_CRL_ENTRY *entry, int id, void *out)
{
    return crl != nullptr ? crl->method->entry_get_info(crl, entry, id, out) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_from_binary(R_CRL *crl, int flags, unsigned int len, const unsigned char *data,
                                 unsigned int *consumed)
{
    return crl != nullptr ? crl->method->from_binary(crl, flags, len, data, consumed) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_from_binary_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, int flags, unsigned int len,
                                    const unsigned char *data, unsigned int *consumed, R_CRL **out)
{
    if (out == nullptr || data == nullptr || consumed == nullptr)
        return R_ERROR_NULL_ARG;
    R_CRL *crl = nullptr;
    int st = R_CRL_new_ef(lib_ctx, mem, &crl);
    if (st == R_ERROR_NONE)
        st = R_CRL_from_binary(crl, flags, len, data, consumed);
    if (st != R_ERROR_NONE) {
        // When creation itself failed crl is still null, which R_CRL_free accepts, so one exit
        // serves both failures.
        R_CRL_free(crl);
        return st;
    }
    *out = crl;
    return R_ERROR_NONE;
}

extern "C" int R_CRL_to_binary(R_CRL *crl, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    return crl != nullptr ? crl->method->to_binary(crl, size, buffer, out_len) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_get_info(R_CRL *crl, int id, void *out)
{
    return crl != nullptr ? crl->method->get_info(crl, id, out) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_get_entry_count(R_CRL *crl, int *out)
{
    return R_CRL_get_info(crl, R_CRL_INFO_ENTRY_COUNT, out);
}

extern "C" int R_CRL_get_entry(R_CRL *crl, int index, R_CRL_ENTRY *entry)
{
    if (entry == nullptr)
        return R_ERROR_NULL_ARG;
    // The index travels inside the entry, as the information call has a single output argument; an
    // index out of range gives R_ERROR_NOT_FOUND.
    entry->index = index;
    return R_CRL_get_info(crl, R_CRL_INFO_ENTRY, entry);
}

extern "C" int R_CRL_get_issuer_der(R_CRL *crl, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    if (out_len == nullptr)
        return R_ERROR_NULL_ARG;
    R_ITEM issuer{0, nullptr};
    int st = R_CRL_get_info(crl, R_CRL_INFO_ISSUER, &issuer);
    if (st != R_ERROR_NONE)
        return st;
    *out_len = issuer.len;
    // A null buffer asks for the length only. The length is also stored when the buffer turns out
    // to be too small.
    if (buffer == nullptr)
        return R_ERROR_NONE;
    if (size < issuer.len)
        return R_ERROR_BUFFER_TOO_SMALL;
    memcpy(buffer, issuer.data, issuer.len);
    return R_ERROR_NONE;
}

extern "C" int R_CRL_verify(R_CRL *crl, R_CERT *issuer, int *result)
{
    return crl != nullptr ? crl->method->verify(crl, issuer, result) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_sign(R_CRL *crl, R_CERT *issuer, R_PKEY *key, int sig_alg)
{
    return crl != nullptr ? crl->method->sign(crl, issuer, key, sig_alg) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_set_info(R_CRL *crl, int id, void *value)
{
    return crl != nullptr ? crl->method->set_info(crl, id, value) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_find_revoked(R_CRL *crl, R_CERT *cert, R_CRL_ENTRY *entry)
{
    return crl != nullptr ? crl->method->find_revoked(crl, cert, entry) : R_ERROR_NULL_ARG;
}

extern "C" int R_CRL_check(R_CRL *crl, int flags, int *verdict)
{
    if (crl == nullptr || verdict == nullptr)
        return R_ERROR_NULL_ARG;
    // One switch for each position in the table's list of checks. The third check has no flag of
    // its own and runs only with R_CRL_CHECK_ALL. When no flag selects a check the call succeeds
    // and leaves verdict untouched.
    bool run[3] = {false, false, false};
    if ((flags & R_CRL_CHECK_ALL) != 0)
        run[0] = run[1] = run[2] = true;
    if ((flags & R_CRL_CHECK_VERSION) != 0)
        run[0] = true;
    if ((flags & R_CRL_CHECK_CRITICAL) != 0)
        run[1] = true;
    for (int i = 0; i < 3; ++i) {
        if (!run[i])
            continue;
        // A call that fails ends the run, so later checks are skipped; a verdict alone does not
        // stop it.
        int st = crl->method->checks[i](crl, verdict);
        if (st != R_ERROR_NONE)
            return st;
    }
    return R_ERROR_NONE;
}

extern "C" int R_CRL_next_status_ex(R_CRL *crl, int flags, int32_t *out, const char **file, int *line)
{
    if (crl == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    r_finding f{};
    const int st = crl->findings.next(r_global_lock_get(), (flags & R_CRL_STATUS_LAST) != 0, true, &f);
    if (st != R_ERROR_NONE)
        return st;
    *out = f.code;
    // File and line are optional outputs; R_CRL_next_status passes null for both.
    if (file != nullptr)
        *file = f.file;
    if (line != nullptr)
        *line = f.line;
    return R_ERROR_NONE;
}

extern "C" int R_CRL_next_status(R_CRL *crl, int flags, int32_t *out)
{
    return R_CRL_next_status_ex(crl, flags, out, nullptr, nullptr);
}

extern "C" int R_CRL_clear_status(R_CRL *crl)
{
    if (crl == nullptr)
        return R_ERROR_NULL_ARG;
    return crl->findings.clear(r_global_lock_get());
}

namespace {

/* Reads the whole BIO, the buffer doubling as it fills, up to the cap. */
int read_all_bounded(R_BIO *bio, r_bytes_vec &bytes)
{
    try {
        bytes.resize(kFirstReadBuffer);
        size_t used = 0;
        for (;;) {
            // The buffer goes from 4096 to 8192 bytes and so on, and the last step is cut to
            // R_CRL_READ_MAX. Once a buffer of that size is full the read is refused, so a source
            // that never ends cannot use up the memory.
            if (used == bytes.size()) {
                if (bytes.size() >= R_CRL_READ_MAX)
                    return R_ERROR_BUFFER_TOO_SMALL;
                bytes.resize(std::min<size_t>(bytes.size() * 2, R_CRL_READ_MAX));
            }
            const size_t room = std::min<size_t>(bytes.size() - used, kReadChunk);
            const int n = R_BIO_read(bio, bytes.data() + used, static_cast<int>(room));
            if (n <= 0)
                break;
            used += static_cast<size_t>(n);
        }
        // Cuts off the unused rest of the buffer, which resize had filled with zeros and which
        // must not be decoded as data.
        bytes.resize(used);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

// Frees the decoded PEM block when R_CRL_read_bio returns, on success and on failure. mem must be
// the memory object the block was allocated from.
struct PemBody {
    R_MEM *mem = nullptr;
    unsigned char *data = nullptr;
    unsigned int len = 0;
    ~PemBody()
    {
        if (data != nullptr)
            R_MEM_free(mem, data);
    }
};

}  // namespace

extern "C" int R_CRL_read_bio(R_LIB_CTX *lib_ctx, R_MEM *mem, R_BIO *bio, int format, R_CRL **out)
{
    if (lib_ctx == nullptr || bio == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    unsigned int used = 0;
    if (format == R_CRL_FORMAT_DER) {
        r_bytes_vec bytes;
        int st = read_all_bounded(bio, bytes);
        if (st != R_ERROR_NONE)
            return st;
        // Flag 0 makes the CRL copy the bytes, which is required here because the local vector is
        // gone after the return. The PEM path below relies on the same copy.
        return R_CRL_from_binary_ef(lib_ctx, mem, 0, static_cast<unsigned int>(bytes.size()), bytes.data(), &used, out);
    }
    if (format != R_CRL_FORMAT_PEM)
        return R_ERROR_NOT_IMPLEMENTED;
    // The memory object is looked up here, and not left to R_CRL_new_ef, because the PEM reader
    // and the guard that frees its block need it too.
    int st = mem != nullptr ? R_ERROR_NONE : r_lib_ctx_call_get_info(lib_ctx, R_LIB_CTX_INFO_MEM, &mem);
    if (st != R_ERROR_NONE)
        return st;
    R_PEM *pem = nullptr;
    st = R_PEM_new_ef(lib_ctx, mem, nullptr, &pem);
    if (st != R_ERROR_NONE)
        return st;
    /* a CA's CRL runs to tens of megabytes: the block may be as long as the base64 text of the largest DER read */
    uint32_t max_body = (R_CRL_READ_MAX / 3 + 1) * 4;
    // Base64 turns 3 bytes into 4 characters, and the added 1 covers a last incomplete group: by
    // the same formula 10 bytes give 4 groups, or 16 characters.
    st = R_PEM_ctrl(pem, R_PEM_INFO_MAX_BODY, &max_body);
    if (st != R_ERROR_NONE) {
        R_PEM_delete(pem);
        return st;
    }
    PemBody body;
    body.mem = mem;
    st = R_PEM_read(pem, bio, "X509 CRL", &body.data, &body.len);
    R_PEM_delete(pem);
    if (st != R_ERROR_NONE)
        return st;
    if (body.data == nullptr)
        return R_ERROR_BAD_DATA;
    return R_CRL_from_binary_ef(lib_ctx, mem, 0, body.len, body.data, &used, out);
}

extern "C" int R_CRL_read_file(R_LIB_CTX *lib_ctx, R_MEM *mem, const char *path, int format, R_CRL **out)
{
    if (lib_ctx == nullptr || path == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    /* a link planted in a CRL folder is not followed */
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return R_ERROR_NOT_FOUND;
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        // Without a stream the descriptor is still owned here and has to be closed directly; after
        // fdopen succeeds, closing the stream closes it as well.
        close(fd);
        return R_ERROR_NOT_FOUND;
    }
    R_BIO *bio = nullptr;
    int st = r_bio_file_new(mem, 0, f, &bio);
    if (st != R_ERROR_NONE) {
        // No BIO exists yet that could take care of the stream, so it is closed here.
        fclose(f);
        return st;
    }
    st = R_CRL_read_bio(lib_ctx, mem, bio, format, out);
    R_BIO_free(bio);
    return st;
}
