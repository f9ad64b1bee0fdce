// OCSP requests and responses: fields, DER encoding and decoding, signing
// and signature checks, and the resource (4600, 1) whose one operation table
// serves the context and both kinds of message.
//
// Decoding is bounded: at most R_OCSP_MAX_SINGLES single requests or
// responses and R_OCSP_MAX_CERTS certificates are taken from one message.
#include "source/common/module/ocsp/r_ocsp_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_cr.h"
#include "r_error.h"
#include "r_rand.h"
#include "source/common/cert/src/r_cert_int.h"

#include <algorithm>
#include <cstring>
#include <new>

using r_der::Cursor;
using r_der::Elem;
using r_der::kContext;
using r_der::kUniversal;

// Converts OCSP messages between DER and an in-memory form, and signs and verifies them. One
// message structure serves requests and responses, told apart by its response flag. Decoding
// resets the message, fills it and keeps the exact signed octets in tbs. Setters for signed fields
// mark the message dirty, and the next encoding or signing rebuilds tbs from the fields;
// verification refuses a dirty message. Public calls reach all this through the method table of
// the message's context, so a context must outlive its messages.
const unsigned char r_ocsp_nonce_oid[9] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x02};
const unsigned char r_ocsp_basic_oid[9] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};

namespace {

using Bytes = r_ocsp_bytes;

constexpr int32_t kDefaultDigest = R_CR_ID_SHA1;
// Flags must be below this limit, so only the low four bits can be set: ctx_set_info takes 15 and
// refuses 16.
constexpr uint32_t kCtxFlagsLimit = 16;
constexpr size_t kGeneralizedTimeLen = 15; /* "YYYYMMDDhhmmssZ" */
constexpr uint8_t kTagNull = 0x05;
constexpr uint8_t kCons = 0x20;

// Builds a context-class identifier octet: 0x80 for the class, 0x20 if constructed, then the tag
// number. ctx_tag(0, true) is 0xa0 and ctx_tag(2, false) is 0x82. The number must stay below 31,
// since higher tags need more than one octet.
uint8_t ctx_tag(uint32_t n, bool constructed)
{
    return static_cast<uint8_t>(0x80 | (constructed ? kCons : 0) | n);
}

// Appends one DER element, header first. Calls made in field order therefore build up the content
// of an enclosing element. p must not point into out, because growing out can move its storage.
void put(Bytes &out, uint8_t identifier, const unsigned char *p, size_t n)
{
    r_der::put_header(out, identifier, n);
    out.insert(out.end(), p, p + n);
}
void put(Bytes &out, uint8_t identifier, const Bytes &body)
{
    put(out, identifier, body.data(), body.size());
}
void append(Bytes &out, const Bytes &b)
{
    out.insert(out.end(), b.begin(), b.end());
}
// Copies an element with its tag and length, for places where the exact encoding must survive. The
// copy does not depend on the input buffer. body() below drops the header.
Bytes whole(const Elem &e)
{
    return Bytes(e.start, e.start + e.total());
}
Bytes body(const Elem &e)
{
    return Bytes(e.body, e.body + e.len);
}

// Checks the form only: 14 digits and a closing Z. The fixed length shuts out fractions of a
// second and zone offsets; whether the digits name a real date is not looked at.
bool valid_gtime(const unsigned char *p, size_t n)
{
    if (n != kGeneralizedTimeLen || p[kGeneralizedTimeLen - 1] != 'Z')
        return false;
    for (size_t i = 0; i + 1 < kGeneralizedTimeLen; ++i)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}
bool valid_gtime(const std::string &s)
{
    return valid_gtime(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}
void give_time(const std::string &s, R_OCSP_TIME *out)
{
    // Zero filling comes first so that the text is terminated, and the copy never reaches the last
    // octet. A time that is not set comes out as an empty string.
    std::memset(out->text, 0, sizeof(out->text));
    std::memcpy(out->text, s.data(), std::min(s.size(), sizeof(out->text) - 1));
}

/* ---- extensions ---- */
int decode_exts(const Elem &seq, std::vector<r_ocsp_ext> *out)
{
    if (!seq.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    // The list is emptied at the start and filled as extensions are read, so after an error it can
    // hold the ones before the bad one. A caller that must keep its old list decodes into a
    // temporary.
    out->clear();
    Cursor c(seq);
    while (!c.done()) {
        Elem ext, oid, v;
        if (c.expect(kUniversal, true, r_der::kTagSequence, &ext) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        Cursor x(ext);
        if (x.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE || oid.len == 0 ||
            x.next(&v) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        r_ocsp_ext rec;
        // v holds either the optional critical flag or already the value. After a flag it is read
        // again, so the OCTET STRING test below serves both cases.
        if (v.is(kUniversal, false, r_der::kTagBoolean)) {
            if (v.len != 1 || v.body[0] != 0xff) /* DER: FALSE is left out */
                return R_ERROR_BAD_DATA;
            rec.critical = true;
            if (x.next(&v) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
        }
        // The extension must end with its value; a further element makes the whole list bad data.
        if (!v.is(kUniversal, false, r_der::kTagOctetString) || !x.done())
            return R_ERROR_BAD_DATA;
        rec.oid = body(oid);
        rec.value = body(v);
        out->push_back(std::move(rec));
    }
    return R_ERROR_NONE;
}

int decode_exts_der(const unsigned char *p, size_t n, std::vector<r_ocsp_ext> *out)
{
    Elem seq;
    // The SEQUENCE must fill the given octets exactly, so trailing data is an error.
    if (r_der::read(p, n, &seq) != R_ERROR_NONE || seq.total() != n)
        return R_ERROR_BAD_DATA;
    return decode_exts(seq, out);
}

// Writes the critical flag only when it is true, which is the form decode_exts insists on. An
// empty list still gives the two octets 30 00, so callers test for empty before they add the
// optional field.
Bytes encode_exts(const std::vector<r_ocsp_ext> &exts)
{
    Bytes list;
    for (const r_ocsp_ext &e : exts) {
        Bytes one;
        put(one, r_der::kTagOid, e.oid);
        if (e.critical) {
            const unsigned char yes = 0xff;
            put(one, r_der::kTagBoolean, &yes, 1);
        }
        put(one, r_der::kTagOctetString, e.value);
        put(list, kCons | r_der::kTagSequence, one);
    }
    Bytes out;
    put(out, kCons | r_der::kTagSequence, list);
    return out;
}

std::vector<r_ocsp_ext>::iterator find_ext(std::vector<r_ocsp_ext> &exts, const unsigned char *oid, size_t n)
{
    return std::find_if(exts.begin(), exts.end(), [&](const r_ocsp_ext &e) {
        // The length is compared before memcmp reads anything, and n > 0 keeps an empty OID from
        // matching. Callers with a null OID pointer pass length 0 and so get the end iterator.
        return e.oid.size() == n && n > 0 && std::memcmp(e.oid.data(), oid, n) == 0;
    });
}

// The items handed out point into e and are not copies. They stay valid only until the message's
// extension list changes or the message is freed.
void give_ext(const r_ocsp_ext &e, int32_t index, R_OCSP_EXT *out)
{
    out->index = index;
    out->oid = R_ITEM{static_cast<unsigned int>(e.oid.size()), const_cast<unsigned char *>(e.oid.data())};
    out->critical = e.critical ? 1 : 0;
    out->value = R_ITEM{static_cast<unsigned int>(e.value.size()), const_cast<unsigned char *>(e.value.data())};
}

/* ---- CertID ---- */
int decode_cert_id(const Elem &e, r_ocsp_cert_id *out)
{
    if (!e.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(e);
    Elem alg, oid, nh, kh, serial;
    // The four fields must come in this order with nothing behind them. An empty serial is refused
    // because a DER INTEGER has at least one content octet.
    if (c.expect(kUniversal, true, r_der::kTagSequence, &alg) != R_ERROR_NONE ||
        c.expect(kUniversal, false, r_der::kTagOctetString, &nh) != R_ERROR_NONE ||
        c.expect(kUniversal, false, r_der::kTagOctetString, &kh) != R_ERROR_NONE ||
        c.expect(kUniversal, false, r_der::kTagInteger, &serial) != R_ERROR_NONE || !c.done() || serial.len == 0)
        return R_ERROR_BAD_DATA;
    Cursor a(alg);
    if (a.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    int32_t id = 0;
    // An unknown digest does not make the message unreadable: the id becomes 0, and alg_der still
    // holds the algorithm as it was received.
    out->hash_alg = r_cert_digest_id_by_oid(oid.body, static_cast<unsigned int>(oid.len), &id) == R_ERROR_NONE ? id : 0;
    out->alg_der = whole(alg);
    out->name_hash = body(nh);
    out->key_hash = body(kh);
    out->serial = body(serial);
    return R_ERROR_NONE;
}

Bytes encode_cert_id(const r_ocsp_cert_id &id)
{
    // Starts from the kept AlgorithmIdentifier and does not rebuild it from hash_alg. A decoded
    // CertID thus gets the same algorithm octets back, also when its digest id is 0.
    Bytes b = id.alg_der;
    put(b, r_der::kTagOctetString, id.name_hash);
    put(b, r_der::kTagOctetString, id.key_hash);
    put(b, r_der::kTagInteger, id.serial);
    Bytes out;
    put(out, kCons | r_der::kTagSequence, b);
    return out;
}

/* A CertID from a public record: the digest must be one of the OID table. */
int cert_id_from(const R_OCSP_CERT_ID &in, r_ocsp_cert_id *out)
{
    const unsigned char *oid = nullptr;
    unsigned int oid_len = 0;
    // Missing or empty parts are refused before out is changed.
    if (in.issuer_name_hash.data == nullptr || in.issuer_key_hash.data == nullptr || in.serial.data == nullptr ||
        in.issuer_name_hash.len == 0 || in.issuer_key_hash.len == 0 || in.serial.len == 0)
        return R_ERROR_BAD_DATA;
    if (r_cert_digest_oid_by_id(in.hash_alg, &oid, &oid_len) != R_ERROR_NONE)
        return R_ERROR_NOT_FOUND;
    Bytes alg;
    // Forms the AlgorithmIdentifier as the digest's OID followed by NULL parameters, the two
    // octets 05 00.
    put(alg, r_der::kTagOid, oid, oid_len);
    alg.push_back(kTagNull);
    alg.push_back(0);
    // put only appends, so old content has to go first.
    out->alg_der.clear();
    put(out->alg_der, kCons | r_der::kTagSequence, alg);
    out->hash_alg = in.hash_alg;
    out->name_hash.assign(in.issuer_name_hash.data, in.issuer_name_hash.data + in.issuer_name_hash.len);
    out->key_hash.assign(in.issuer_key_hash.data, in.issuer_key_hash.data + in.issuer_key_hash.len);
    out->serial.assign(in.serial.data, in.serial.data + in.serial.len);
    return R_ERROR_NONE;
}

void give_single(const r_ocsp_single &s, R_OCSP_SINGLE *out)
{
    auto item = [](const Bytes &b) {
        // Lends out the message's own storage. The pointers go stale once the list of singles
        // changes or the message is reset or freed.
        return R_ITEM{static_cast<unsigned int>(b.size()), const_cast<unsigned char *>(b.data())};
    };
    out->cert_id.hash_alg = s.id.hash_alg;
    out->cert_id.issuer_name_hash = item(s.id.name_hash);
    out->cert_id.issuer_key_hash = item(s.id.key_hash);
    out->cert_id.serial = item(s.id.serial);
    out->extensions = item(s.exts);
    out->status = s.status;
    // Times that the message does not have, such as the revocation time of a good certificate,
    // come out as empty text.
    give_time(s.revocation_time, &out->revocation_time);
    out->reason = s.reason;
    give_time(s.this_update, &out->this_update);
    give_time(s.next_update, &out->next_update);
}

/* ---- signature algorithm ids ---- */
struct SigDigest {
    int32_t alg, digest;
};
// Pairs a signature algorithm with the digest it uses. An algorithm that sig_alg_id knows but that
// has no row here still makes sig_digest return R_ERROR_BAD_DATA.
constexpr SigDigest kSigDigests[] = {
    {R_CR_ID_SHA1_RSA, R_CR_ID_SHA1},       {R_CR_ID_SHA224_RSA, R_CR_ID_SHA224},
    {R_CR_ID_SHA256_RSA, R_CR_ID_SHA256},   {R_CR_ID_SHA384_RSA, R_CR_ID_SHA384},
    {R_CR_ID_SHA512_RSA, R_CR_ID_SHA512},   {R_CR_ID_SHA1_DSA, R_CR_ID_SHA1},
    {R_CR_ID_SHA256_DSA, R_CR_ID_SHA256},   {R_CR_ID_SHA1_ECDSA, R_CR_ID_SHA1},
    {R_CR_ID_SHA256_ECDSA, R_CR_ID_SHA256}, {R_CR_ID_SHA384_ECDSA, R_CR_ID_SHA384},
    {R_CR_ID_SHA512_ECDSA, R_CR_ID_SHA512},
};

// Takes the OID out of the stored AlgorithmIdentifier and ignores its parameters. An empty alg_der
// means the message has no signature and gives R_ERROR_NOT_FOUND; a malformed or unknown algorithm
// gives R_ERROR_BAD_DATA.
int sig_alg_id(const Bytes &alg_der, int32_t *id)
{
    Elem alg, oid;
    if (alg_der.empty())
        return R_ERROR_NOT_FOUND;
    if (r_der::read(alg_der.data(), alg_der.size(), &alg) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor c(alg);
    if (c.expect(kUniversal, false, r_der::kTagOid, &oid) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    if (r_cert_sig_alg_id_by_oid(oid.body, static_cast<unsigned int>(oid.len), id) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    return R_ERROR_NONE;
}

int sig_digest(int32_t alg, int32_t *digest)
{
    for (const SigDigest &d : kSigDigests)
        if (d.alg == alg) {
            *digest = d.digest;
            return R_ERROR_NONE;
        }
    return R_ERROR_BAD_DATA;
}

/* ---- certificates ---- */
int decode_certs(R_OCSP_REQ *m, const Elem &explicit0)
{
    // explicit0 is the [0] wrapper. It must hold one SEQUENCE and nothing else.
    Cursor o(explicit0);
    Elem seq;
    if (o.expect(kUniversal, true, r_der::kTagSequence, &seq) != R_ERROR_NONE || !o.done())
        return R_ERROR_BAD_DATA;
    Cursor c(seq);
    while (!c.done()) {
        Elem cert;
        if (c.expect(kUniversal, true, r_der::kTagSequence, &cert) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        // Reaching the limit fails the whole message; the list is not cut short.
        if (m->certs.size() >= R_OCSP_MAX_CERTS)
            return R_ERROR_BAD_DATA;
        m->certs.push_back(whole(cert));
        // cert_objs runs parallel to certs, index by index, and null means not parsed yet. Code
        // that adds to or removes from one list must do the same to the other.
        m->cert_objs.push_back(nullptr);
    }
    return R_ERROR_NONE;
}

Bytes encode_certs(const R_OCSP_REQ *m)
{
    Bytes list;
    // The certificates are stored with their headers, so joining them gives the content of the
    // SEQUENCE directly.
    for (const Bytes &c : m->certs)
        append(list, c);
    Bytes seq;
    put(seq, kCons | r_der::kTagSequence, list);
    Bytes out;
    put(out, ctx_tag(0, true), seq);
    return out;
}

void clear_certs(R_OCSP_REQ *m)
{
    for (R_CERT *c : m->cert_objs)
        if (c != nullptr)
            R_CERT_delete(c);
    m->cert_objs.clear();
    m->certs.clear();
}

int get_cert(R_OCSP_REQ *m, R_OCSP_CERT_AT *at)
{
    if (at->index < 0 || static_cast<size_t>(at->index) >= m->certs.size())
        return R_ERROR_NOT_FOUND;
    const size_t i = static_cast<size_t>(at->index);
    // Parses a certificate only when it is first asked for and keeps the object, so later calls
    // return the same pointer.
    if (m->cert_objs[i] == nullptr) {
        unsigned int used = 0;
        const int st =
            R_CERT_from_binary(m->ctx->cert_ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(m->certs[i].size()),
                               m->certs[i].data(), &used, &m->cert_objs[i]);
        if (st != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    // The message keeps ownership: no reference is taken for the caller, and the pointer ends when
    // the certificates are cleared or the message is decoded anew or freed.
    at->cert = m->cert_objs[i];
    return R_ERROR_NONE;
}

int add_cert(R_OCSP_REQ *m, const R_OCSP_CERT_AT *at)
{
    if (at->cert == nullptr)
        return R_ERROR_NULL_ARG;
    // The index is a marker for the front or the back here; an arbitrary position is not accepted.
    if (at->index != R_OCSP_CERT_FIRST && at->index != R_OCSP_CERT_LAST)
        return R_ERROR_BAD_VALUE;
    if (m->certs.size() >= R_OCSP_MAX_CERTS)
        return R_ERROR_BAD_RANGE;
    unsigned int n = 0;
    // The first call asks for the length and the second writes the certificate into a buffer of
    // that size.
    int st = r_cert_to_binary(at->cert, 0, nullptr, &n);
    if (st != R_ERROR_NONE)
        return st;
    Bytes der(n);
    st = r_cert_to_binary(at->cert, n, der.data(), &n);
    if (st != R_ERROR_NONE)
        return st;
    // Trims the buffer to what the second call reported as written.
    der.resize(n);
    if (at->index == R_OCSP_CERT_FIRST) {
        m->certs.insert(m->certs.begin(), std::move(der));
        // The empty object slot goes in at the same end as the encoding, which keeps both lists
        // aligned.
        m->cert_objs.insert(m->cert_objs.begin(), nullptr);
    } else {
        m->certs.push_back(std::move(der));
        m->cert_objs.push_back(nullptr);
    }
    m->dirty = true;
    return R_ERROR_NONE;
}

int give_out(const Bytes &der, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    *out_len = static_cast<unsigned int>(der.size());
    // The length is already set at this point, so a call without a buffer is a size query. A
    // buffer that is too small also learns the need: a 300-octet message with size 200 gives
    // R_ERROR_BUFFER_TOO_SMALL and a length of 300.
    if (buffer == nullptr)
        return R_ERROR_NONE;
    if (size < der.size())
        return R_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, der.data(), der.size());
    return R_ERROR_NONE;
}

// Empties a message for a new decode but keeps ctx, response and flags, so the same object can be
// used again under the same settings.
void reset_msg(R_OCSP_REQ *m)
{
    clear_certs(m);
    m->exts.clear();
    m->singles.clear();
    m->sig_alg.clear();
    m->signature.clear();
    m->tbs.clear();
    m->requestor.clear();
    // -1 stands for not set, here and in responder_kind; the readers and resp_to_binary test for a
    // negative value.
    m->status = -1;
    // A new response starts with the basic type, but a decoded one must bring its own, so the
    // preset is removed.
    m->has_type = false;
    m->type_oid.clear();
    m->responder_kind = -1;
    m->responder.clear();
    m->produced_at.clear();
    m->version_written = false;
    // No kept tbs matches the fields any more, so an encoding has to build one.
    m->dirty = true;
}

/* ---- context ---- */
int ctx_free(R_OCSP_CTX *ctx)
{
    if (ctx == nullptr)
        return R_ERROR_NONE;
    // The contexts made from the library context are released before the snapshot of it.
    R_CERT_CTX_delete(ctx->cert_ctx);
    R_CR_CTX_free(ctx->cr_ctx);
    R_LIB_CTX_delete(ctx->lib);
    delete ctx;
    return R_ERROR_NONE;
}

// Declared early because ctx_new stores its address, while the table itself names functions that
// are defined further down.
extern const R_OCSP_METHOD kMethod;

int ctx_new(R_LIB_CTX *lib, const R_RES_ITEM * /*item*/, R_MEM *mem, R_OCSP_CTX **out)
{
    if (lib == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Without an allocator from the caller, the one of the library context is used.
    if (mem == nullptr) {
        const int st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_MEM, &mem);
        if (st != R_ERROR_NONE)
            return st;
    }
    R_OCSP_CTX *ctx = new (std::nothrow) R_OCSP_CTX();
    if (ctx == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    ctx->method = &kMethod;
    ctx->mem = mem;
    ctx->digest = kDefaultDigest;
    // Each later step runs only if those before it succeeded, so st holds the first failure.
    int st = R_LIB_CTX_get_snapshot(lib, &ctx->lib);
    if (st == R_ERROR_NONE)
        st = R_CERT_CTX_new_ef(lib, mem, 0, 0, &ctx->cert_ctx);
    if (st == R_ERROR_NONE)
        st = R_CR_CTX_new_ef(lib, mem, &ctx->cr_ctx);
    if (st != R_ERROR_NONE) {
        // ctx_free doubles as the undo for a context that is only partly set up; *out is not
        // written in that case.
        ctx_free(ctx);
        return st;
    }
    *out = ctx;
    return R_ERROR_NONE;
}

int ctx_get_info(R_OCSP_CTX *ctx, int id, void *out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Contexts and the allocator are returned as plain pointers without a new reference, so they
    // are good only while this context lives.
    switch (id) {
    case R_OCSP_CTX_INFO_DIGEST: *static_cast<int32_t *>(out) = ctx->digest; return R_ERROR_NONE;
    case R_OCSP_CTX_INFO_NUMBER: *static_cast<int32_t *>(out) = ctx->number; return R_ERROR_NONE;
    case R_OCSP_CTX_INFO_FLAGS: *static_cast<uint32_t *>(out) = ctx->flags; return R_ERROR_NONE;
    case R_OCSP_CTX_INFO_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = ctx->lib; return R_ERROR_NONE;
    case R_OCSP_CTX_INFO_CERT_CTX: *static_cast<R_CERT_CTX **>(out) = ctx->cert_ctx; return R_ERROR_NONE;
    case R_OCSP_CTX_INFO_CR_CTX: *static_cast<R_CR_CTX **>(out) = ctx->cr_ctx; return R_ERROR_NONE;
    case R_OCSP_CTX_INFO_MEM: *static_cast<R_MEM **>(out) = ctx->mem; return R_ERROR_NONE;
    default: return R_ERROR_BAD_VALUE;
    }
}

int ctx_set_info(R_OCSP_CTX *ctx, int id, const void *value)
{
    if (ctx == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_OCSP_CTX_INFO_DIGEST: {
        const int32_t d = *static_cast<const int32_t *>(value);
        // This digest is what R_OCSP_CERT_ID_compute hashes with. The longest one accepted,
        // SHA-512, gives 64 octets and just fits the room set aside for each hash there.
        if (d != R_CR_ID_MD5 && d != R_CR_ID_SHA1 && d != R_CR_ID_SHA256 && d != R_CR_ID_SHA384 && d != R_CR_ID_SHA512)
            return R_ERROR_BAD_VALUE;
        ctx->digest = d;
        return R_ERROR_NONE;
    }
    case R_OCSP_CTX_INFO_NUMBER: {
        const int32_t n = *static_cast<const int32_t *>(value);
        if (n < 0)
            return R_ERROR_BAD_VALUE;
        ctx->number = n;
        return R_ERROR_NONE;
    }
    case R_OCSP_CTX_INFO_FLAGS: {
        const uint32_t f = *static_cast<const uint32_t *>(value);
        if (f >= kCtxFlagsLimit)
            return R_ERROR_BAD_VALUE;
        ctx->flags = f;
        return R_ERROR_NONE;
    }
    // The remaining ids, such as the library context and the allocator, can be read but not
    // replaced.
    default: return R_ERROR_BAD_VALUE;
    }
}

/* ---- messages ---- */
int msg_new(R_OCSP_CTX *ctx, bool response, R_OCSP_REQ **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_OCSP_REQ *m = new (std::nothrow) R_OCSP_REQ();
    if (m == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    // A plain pointer without a reference: the context must not be freed before its messages,
    // since each later call on the message goes through it.
    m->ctx = ctx;
    m->response = response;
    if (response) {
        m->has_type = true;
        m->type_oid.assign(r_ocsp_basic_oid, r_ocsp_basic_oid + sizeof(r_ocsp_basic_oid));
    } else {
        // Of the context's flags only the no-nonce bit is passed on to a request. A later change
        // on the context does not reach requests that already exist.
        m->flags = ctx->flags & R_OCSP_FLAG_NO_NONCE;
    }
    *out = m;
    return R_ERROR_NONE;
}
int req_new(R_OCSP_CTX *ctx, R_OCSP_REQ **out)
{
    return msg_new(ctx, false, out);
}
int resp_new(R_OCSP_CTX *ctx, R_OCSP_RESP **out)
{
    return msg_new(ctx, true, out);
}
int msg_free(R_OCSP_REQ *m)
{
    if (m == nullptr)
        return R_ERROR_NONE;
    // The parsed certificate objects are held by raw pointers, so deleting the message alone would
    // not release them.
    clear_certs(m);
    delete m;
    return R_ERROR_NONE;
}

/* The signature part common to requests and responses: AlgorithmIdentifier,
 * BIT STRING. */
int read_sig(R_OCSP_REQ *m, Cursor &c)
{
    Elem alg, sig;
    // The first octet of a BIT STRING counts its unused bits. A signature is made of whole octets,
    // so this must be 0 and the content cannot be empty.
    if (c.expect(kUniversal, true, r_der::kTagSequence, &alg) != R_ERROR_NONE ||
        c.expect(kUniversal, false, r_der::kTagBitString, &sig) != R_ERROR_NONE || sig.len == 0 || sig.body[0] != 0)
        return R_ERROR_BAD_DATA;
    m->sig_alg = whole(alg);
    // Keeps the signature without the unused-bits octet; sig_part puts that octet back.
    m->signature.assign(sig.body + 1, sig.body + sig.len);
    return R_ERROR_NONE;
}

Bytes sig_part(const R_OCSP_REQ *m)
{
    Bytes out = m->sig_alg;
    // Starts with the single zero octet that says no bits are unused.
    Bytes bits(1, 0);
    append(bits, m->signature);
    put(out, r_der::kTagBitString, bits);
    return out;
}

/* version [0] EXPLICIT INTEGER: only v1 (0) is known. */
int read_version(R_OCSP_REQ *m, const Elem &e)
{
    Cursor c(e);
    Elem v;
    if (c.expect(kUniversal, false, r_der::kTagInteger, &v) != R_ERROR_NONE || !c.done() || v.len != 1 ||
        v.body[0] != 0)
        return R_ERROR_BAD_DATA;
    // DER leaves out a default version, yet some messages spell it out. Remembering this lets a
    // new encoding write the field again.
    m->version_written = true;
    return R_ERROR_NONE;
}
void write_version(const R_OCSP_REQ *m, Bytes &out)
{
    if (m->version_written) {
        // A ready-made INTEGER 0; with its [0] wrapper the field is a0 03 02 01 00.
        const unsigned char v0[] = {0x02, 0x01, 0x00};
        put(out, ctx_tag(0, true), v0, sizeof(v0));
    }
}

/* ---- request codec ---- */
int decode_request_tbs(R_OCSP_REQ *m, const Elem &tbs)
{
    Cursor c(tbs);
    Elem e;
    // e works as one element of look-ahead. An optional field that is present is consumed and e
    // moves on; if neither [0] nor [1] is there, e already is the request list.
    if (c.next(&e) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    if (e.is(kContext, true, 0)) {
        if (read_version(m, e) != R_ERROR_NONE || c.next(&e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    if (e.is(kContext, true, 1)) {
        Cursor g(e);
        Elem name;
        // The wrapper must hold exactly one GeneralName. It is kept whole because its tag says
        // which kind of name it is.
        if (g.next(&name) != R_ERROR_NONE || !g.done() || name.cls != kContext)
            return R_ERROR_BAD_DATA;
        m->requestor = whole(name);
        if (c.next(&e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    if (!e.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor list(e);
    while (!list.done()) {
        Elem req, cid, x;
        if (list.expect(kUniversal, true, r_der::kTagSequence, &req) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (m->singles.size() >= R_OCSP_MAX_SINGLES)
            return R_ERROR_BAD_DATA;
        r_ocsp_single s;
        Cursor rc(req);
        // The CertID is required; only the extensions after it are optional.
        if (rc.next(&cid) != R_ERROR_NONE || decode_cert_id(cid, &s.id) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (!rc.done()) {
            Elem seq;
            // Decoded only to prove that the extensions are well formed. What is kept is the
            // original SEQUENCE, so encoding repeats it octet for octet.
            std::vector<r_ocsp_ext> check;
            if (rc.expect(kContext, true, 0, &x) != R_ERROR_NONE || !rc.done())
                return R_ERROR_BAD_DATA;
            Cursor xc(x);
            if (xc.next(&seq) != R_ERROR_NONE || !xc.done() || decode_exts(seq, &check) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            s.exts = whole(seq);
        }
        m->singles.push_back(std::move(s));
    }
    // Only the [2] extensions may follow the request list, and they must be the last field.
    if (!c.done()) {
        Elem x, seq;
        if (c.expect(kContext, true, 2, &x) != R_ERROR_NONE || !c.done())
            return R_ERROR_BAD_DATA;
        Cursor xc(x);
        if (xc.next(&seq) != R_ERROR_NONE || !xc.done() || decode_exts(seq, &m->exts) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    return R_ERROR_NONE;
}

int req_from_binary(R_OCSP_REQ *m, unsigned int len, const unsigned char *data, unsigned int *consumed)
{
    if (m == nullptr || data == nullptr || consumed == nullptr)
        return R_ERROR_NULL_ARG;
    // The old content goes before the input is looked at, so a failed decode leaves an empty
    // message and not the previous one.
    reset_msg(m);
    try {
        Elem top, tbs;
        if (r_der::read(data, len, &top) != R_ERROR_NONE || !top.is(kUniversal, true, r_der::kTagSequence))
            return R_ERROR_BAD_DATA;
        // The input may be longer than the message: what follows the outer SEQUENCE is ignored,
        // and consumed tells the caller where it ends.
        Cursor c(top);
        int st = c.expect(kUniversal, true, r_der::kTagSequence, &tbs);
        if (st == R_ERROR_NONE)
            st = decode_request_tbs(m, tbs) == R_ERROR_NONE ? R_ERROR_NONE : R_ERROR_BAD_DATA;
        if (st == R_ERROR_NONE && !c.done()) {
            Elem x, sig;
            st = c.expect(kContext, true, 0, &x);
            // The signature is a SEQUENCE inside a [0] wrapper, and certificates may follow it in
            // a [0] of their own. Each level must be used up exactly, otherwise the message is bad
            // data.
            if (st == R_ERROR_NONE && c.done()) {
                Cursor xc(x);
                st = xc.expect(kUniversal, true, r_der::kTagSequence, &sig);
                if (st == R_ERROR_NONE && xc.done()) {
                    Cursor sc(sig);
                    st = read_sig(m, sc);
                    if (st == R_ERROR_NONE && !sc.done()) {
                        Elem certs;
                        st = sc.expect(kContext, true, 0, &certs);
                        if (st == R_ERROR_NONE)
                            st = sc.done() ? decode_certs(m, certs) : R_ERROR_BAD_DATA;
                    }
                } else {
                    st = R_ERROR_BAD_DATA;
                }
            } else {
                st = R_ERROR_BAD_DATA;
            }
        }
        if (st != R_ERROR_NONE) {
            // Removes the fields filled in before the error. All failures of the nested readers
            // are reported with this one code.
            reset_msg(m);
            return R_ERROR_BAD_DATA;
        }
        // These are the exact octets that a signature covers. While dirty is false, verification
        // and encoding use them, even where a fresh encoding of the fields would look different.
        m->tbs = whole(tbs);
        m->dirty = false;
        *consumed = static_cast<unsigned int>(top.total());
    } catch (const std::bad_alloc &) {
        reset_msg(m);
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

Bytes encode_request_tbs(const R_OCSP_REQ *m)
{
    Bytes b;
    write_version(m, b);
    if (!m->requestor.empty())
        put(b, ctx_tag(1, true), m->requestor);
    Bytes list;
    for (const r_ocsp_single &s : m->singles) {
        Bytes one = encode_cert_id(s.id);
        // A single's extensions are stored as a finished SEQUENCE and only need the wrapper,
        // whereas the message's own list is encoded from its records.
        if (!s.exts.empty())
            put(one, ctx_tag(0, true), s.exts);
        put(list, kCons | r_der::kTagSequence, one);
    }
    put(b, kCons | r_der::kTagSequence, list);
    if (!m->exts.empty())
        put(b, ctx_tag(2, true), encode_exts(m->exts));
    Bytes out;
    put(out, kCons | r_der::kTagSequence, b);
    return out;
}

Bytes encode_request(R_OCSP_REQ *m)
{
    // Unchanged signed octets are reused, so a decoded and signed request can be written out
    // without breaking its signature.
    if (m->dirty || m->tbs.empty()) {
        m->tbs = encode_request_tbs(m);
        m->dirty = false;
    }
    Bytes b = m->tbs;
    // A stored algorithm is what marks the request as signed. Without one neither a signature nor
    // the certificates are written.
    if (!m->sig_alg.empty()) {
        Bytes sig = sig_part(m);
        if (!m->certs.empty())
            append(sig, encode_certs(m));
        Bytes seq;
        put(seq, kCons | r_der::kTagSequence, sig);
        put(b, ctx_tag(0, true), seq);
    }
    Bytes out;
    put(out, kCons | r_der::kTagSequence, b);
    return out;
}

int req_to_binary(R_OCSP_REQ *m, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    if (m == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    try {
        // Settles the nonce before anything is measured. A size query already adds it, so the
        // second call with a buffer finds the same nonce and the length agrees.
        int st = r_ocsp_nonce_rule(m);
        if (st != R_ERROR_NONE)
            return st;
        return give_out(encode_request(m), size, buffer, out_len);
    } catch (const std::bad_alloc &) {
        return R_ERROR_FAILED;
    }
}

/* ---- response codec ---- */
int decode_single_response(const Elem &e, r_ocsp_single *s)
{
    Cursor c(e);
    Elem cid, st, tu, x;
    if (c.next(&cid) != R_ERROR_NONE || decode_cert_id(cid, &s->id) != R_ERROR_NONE || c.next(&st) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    // The status is a choice told apart by its tag: good is the empty [0], octets 80 00, unknown
    // is the empty [2], octets 82 00, and revoked is a constructed [1] with content.
    if (st.is(kContext, false, 0) && st.len == 0) {
        s->status = R_OCSP_CERT_GOOD;
    } else if (st.is(kContext, false, 2) && st.len == 0) {
        s->status = R_OCSP_CERT_UNKNOWN;
    } else if (st.is(kContext, true, 1)) {
        s->status = R_OCSP_CERT_REVOKED;
        Cursor rc(st);
        Elem t;
        if (rc.expect(kUniversal, false, r_der::kTagGeneralizedTime, &t) != R_ERROR_NONE || !valid_gtime(t.body, t.len))
            return R_ERROR_BAD_DATA;
        s->revocation_time.assign(t.body, t.body + t.len);
        // The reason is optional. If present it is an ENUMERATED inside a [0] wrapper and ends the
        // revocation info.
        if (!rc.done()) {
            Elem r0, reason;
            if (rc.expect(kContext, true, 0, &r0) != R_ERROR_NONE || !rc.done())
                return R_ERROR_BAD_DATA;
            Cursor r0c(r0);
            // One octet up to 0x7f covers the non-negative values; with the top bit set the
            // ENUMERATED would be negative.
            if (r0c.expect(kUniversal, false, r_der::kTagEnumerated, &reason) != R_ERROR_NONE || !r0c.done() ||
                reason.len != 1 || reason.body[0] > 0x7f)
                return R_ERROR_BAD_DATA;
            s->reason = reason.body[0];
            s->has_reason = true;
        }
    } else {
        return R_ERROR_BAD_DATA;
    }
    if (c.expect(kUniversal, false, r_der::kTagGeneralizedTime, &tu) != R_ERROR_NONE || !valid_gtime(tu.body, tu.len))
        return R_ERROR_BAD_DATA;
    s->this_update.assign(tu.body, tu.body + tu.len);
    // Next update [0] and extensions [1] are both optional, may appear once each and only in that
    // order. The tests for empty fields enforce this: once exts is filled, neither branch accepts
    // another element.
    while (!c.done()) {
        if (c.next(&x) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        Cursor xc(x);
        Elem inner;
        if (xc.next(&inner) != R_ERROR_NONE || !xc.done())
            return R_ERROR_BAD_DATA;
        if (x.is(kContext, true, 0) && s->next_update.empty() && s->exts.empty()) {
            if (!inner.is(kUniversal, false, r_der::kTagGeneralizedTime) || !valid_gtime(inner.body, inner.len))
                return R_ERROR_BAD_DATA;
            s->next_update.assign(inner.body, inner.body + inner.len);
        } else if (x.is(kContext, true, 1) && s->exts.empty()) {
            std::vector<r_ocsp_ext> check;
            if (decode_exts(inner, &check) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            // The extensions have just been checked, but it is the original encoding that is
            // stored.
            s->exts = whole(inner);
        } else {
            return R_ERROR_BAD_DATA;
        }
    }
    return R_ERROR_NONE;
}

int decode_response_data(R_OCSP_RESP *m, const Elem &rd)
{
    Cursor c(rd);
    Elem e;
    if (c.next(&e) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    if (e.is(kContext, true, 0)) {
        if (read_version(m, e) != R_ERROR_NONE || c.next(&e) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    // Both forms of the responder id are wrapped, so the inner element is read first and then
    // judged together with the outer tag.
    Cursor rid(e);
    Elem inner;
    if (rid.next(&inner) != R_ERROR_NONE || !rid.done())
        return R_ERROR_BAD_DATA;
    if (e.is(kContext, true, 1) && inner.is(kUniversal, true, r_der::kTagSequence)) {
        // Kind 0 keeps the whole Name including its header, kind 1 only the octets of the key
        // hash. encode_response_data relies on this difference.
        m->responder_kind = 0;
        m->responder = whole(inner);
    } else if (e.is(kContext, true, 2) && inner.is(kUniversal, false, r_der::kTagOctetString)) {
        m->responder_kind = 1;
        m->responder = body(inner);
    } else {
        return R_ERROR_BAD_DATA;
    }
    Elem pa, list;
    if (c.expect(kUniversal, false, r_der::kTagGeneralizedTime, &pa) != R_ERROR_NONE || !valid_gtime(pa.body, pa.len) ||
        c.expect(kUniversal, true, r_der::kTagSequence, &list) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    m->produced_at.assign(pa.body, pa.body + pa.len);
    Cursor lc(list);
    while (!lc.done()) {
        Elem one;
        if (lc.expect(kUniversal, true, r_der::kTagSequence, &one) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (m->singles.size() >= R_OCSP_MAX_SINGLES)
            return R_ERROR_BAD_DATA;
        r_ocsp_single s;
        // Each entry is decoded into a local record and joins the list only when it is complete.
        if (decode_single_response(one, &s) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        m->singles.push_back(std::move(s));
    }
    // Response extensions use tag [1], not [2] as in a request, and nothing may follow them.
    if (!c.done()) {
        Elem x, seq;
        if (c.expect(kContext, true, 1, &x) != R_ERROR_NONE || !c.done())
            return R_ERROR_BAD_DATA;
        Cursor xc(x);
        if (xc.next(&seq) != R_ERROR_NONE || !xc.done() || decode_exts(seq, &m->exts) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
    }
    return R_ERROR_NONE;
}

int decode_basic(R_OCSP_RESP *m, const Elem &basic)
{
    if (!basic.is(kUniversal, true, r_der::kTagSequence))
        return R_ERROR_BAD_DATA;
    Cursor c(basic);
    Elem rd;
    // The reading order is fixed: the cursor stands at the signature algorithm only after the
    // response data has been taken.
    if (c.expect(kUniversal, true, r_der::kTagSequence, &rd) != R_ERROR_NONE || decode_response_data(m, rd) != 0 ||
        read_sig(m, c) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    if (!c.done()) {
        Elem certs;
        if (c.expect(kContext, true, 0, &certs) != R_ERROR_NONE || !c.done() || decode_certs(m, certs) != 0)
            return R_ERROR_BAD_DATA;
    }
    // Kept with its header, because the signature covers the complete ResponseData element.
    m->tbs = whole(rd);
    return R_ERROR_NONE;
}

int resp_from_binary(R_OCSP_RESP *m, unsigned int len, const unsigned char *data, unsigned int *consumed)
{
    if (m == nullptr || data == nullptr || consumed == nullptr)
        return R_ERROR_NULL_ARG;
    reset_msg(m);
    try {
        Elem top, status;
        if (r_der::read(data, len, &top) != R_ERROR_NONE || !top.is(kUniversal, true, r_der::kTagSequence))
            return R_ERROR_BAD_DATA;
        Cursor c(top);
        // The status is read as a single non-negative octet, the same range that resp_set_info
        // accepts.
        if (c.expect(kUniversal, false, r_der::kTagEnumerated, &status) != R_ERROR_NONE || status.len != 1 ||
            status.body[0] > 0x7f) {
            reset_msg(m);
            return R_ERROR_BAD_DATA;
        }
        m->status = status.body[0];
        *consumed = static_cast<unsigned int>(top.total());
        if (c.done()) {
            m->dirty = false;
            return R_ERROR_NONE; /* a response that carries only its status */
        }
        Elem x, rb, type, resp;
        // Starts out as a failure. A nesting level that does not fit simply falls through, so the
        // ifs below need no error branches.
        int st = R_ERROR_BAD_DATA;
        if (c.expect(kContext, true, 0, &x) == R_ERROR_NONE && c.done()) {
            Cursor xc(x);
            if (xc.expect(kUniversal, true, r_der::kTagSequence, &rb) == R_ERROR_NONE && xc.done()) {
                Cursor bc(rb);
                if (bc.expect(kUniversal, false, r_der::kTagOid, &type) == R_ERROR_NONE) {
                    m->has_type = true;
                    m->type_oid = body(type);
                    // The type has been stored already, so a response of another type can still
                    // tell which one it is.
                    if (type.len != sizeof(r_ocsp_basic_oid) ||
                        std::memcmp(type.body, r_ocsp_basic_oid, sizeof(r_ocsp_basic_oid)) != 0) {
                        st = R_ERROR_NOT_SUPPORTED;
                    } else if (bc.expect(kUniversal, false, r_der::kTagOctetString, &resp) == R_ERROR_NONE &&
                               bc.done()) {
                        Elem basic;
                        // The OCTET STRING must contain one element that fills it completely.
                        if (r_der::read(resp.body, resp.len, &basic) == R_ERROR_NONE && basic.total() == resp.len)
                            st = decode_basic(m, basic);
                    }
                }
            }
        }
        if (st != R_ERROR_NONE) {
            // reset_msg below wipes the status and the type, so both are saved first.
            const int32_t keep_status = m->status;
            const bool unsupported = st == R_ERROR_NOT_SUPPORTED;
            Bytes keep_type = m->type_oid;
            reset_msg(m);
            if (unsupported) {
                /* the status and the type stay readable, nothing else */
                m->status = keep_status;
                m->has_type = true;
                m->type_oid = std::move(keep_type);
            }
            return st;
        }
        m->dirty = false;
    } catch (const std::bad_alloc &) {
        reset_msg(m);
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

Bytes encode_response_data(const R_OCSP_RESP *m)
{
    Bytes b;
    write_version(m, b);
    Bytes rid;
    if (m->responder_kind == 0) {
        // A name was stored with its header and only needs the [1] wrapper. The key hash in the
        // other branch first gets back its OCTET STRING header.
        rid = m->responder;
        Bytes tagged;
        put(tagged, ctx_tag(1, true), rid);
        append(b, tagged);
    } else if (m->responder_kind == 1) {
        put(rid, r_der::kTagOctetString, m->responder);
        put(b, ctx_tag(2, true), rid);
    }
    put(b, r_der::kTagGeneralizedTime, reinterpret_cast<const unsigned char *>(m->produced_at.data()),
        m->produced_at.size());
    Bytes list;
    for (const r_ocsp_single &s : m->singles) {
        Bytes one = encode_cert_id(s.id);
        if (s.status == R_OCSP_CERT_GOOD) {
            // Writes 80 00, the empty primitive [0] for good; the next branch writes 82 00 for
            // unknown.
            one.push_back(ctx_tag(0, false));
            one.push_back(0);
        } else if (s.status == R_OCSP_CERT_UNKNOWN) {
            one.push_back(ctx_tag(2, false));
            one.push_back(0);
        } else {
            // Every status other than good and unknown takes this branch and is written as
            // revoked.
            Bytes rev;
            put(rev, r_der::kTagGeneralizedTime, reinterpret_cast<const unsigned char *>(s.revocation_time.data()),
                s.revocation_time.size());
            // Reason 0 means unspecified and is expressed by leaving the field out.
            if (s.reason != 0) {
                Bytes r;
                const unsigned char reason = static_cast<unsigned char>(s.reason);
                put(r, r_der::kTagEnumerated, &reason, 1);
                put(rev, ctx_tag(0, true), r);
            }
            put(one, ctx_tag(1, true), rev);
        }
        put(one, r_der::kTagGeneralizedTime, reinterpret_cast<const unsigned char *>(s.this_update.data()),
            s.this_update.size());
        // An empty text means that no next update is known, and the optional field is left out.
        if (!s.next_update.empty()) {
            Bytes nu;
            put(nu, r_der::kTagGeneralizedTime, reinterpret_cast<const unsigned char *>(s.next_update.data()),
                s.next_update.size());
            put(one, ctx_tag(0, true), nu);
        }
        if (!s.exts.empty())
            put(one, ctx_tag(1, true), s.exts);
        put(list, kCons | r_der::kTagSequence, one);
    }
    put(b, kCons | r_der::kTagSequence, list);
    if (!m->exts.empty())
        put(b, ctx_tag(1, true), encode_exts(m->exts));
    Bytes out;
    put(out, kCons | r_der::kTagSequence, b);
    return out;
}

int resp_to_binary(R_OCSP_RESP *m, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    if (m == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    // A negative status means that none was set or decoded, and a response cannot be written
    // without one.
    if (m->status < 0)
        return R_ERROR_FAILED;
    try {
        Bytes b;
        const unsigned char status = static_cast<unsigned char>(m->status);
        // A status other than successful gives only this field: status 6 makes the whole response
        // 30 03 0a 01 06.
        put(b, r_der::kTagEnumerated, &status, 1);
        /* a response decoded with its status alone (no responseType) is written back the same way */
        if (m->status == R_OCSP_RESP_SUCCESSFUL && m->has_type) {
            // A decoded response goes out with the signed octets it came with, so its signature
            // still fits. Only a changed one is encoded again.
            if (m->dirty || m->tbs.empty()) {
                m->tbs = encode_response_data(m);
                m->dirty = false;
            }
            Bytes basic = m->tbs;
            append(basic, sig_part(m));
            if (!m->certs.empty())
                append(basic, encode_certs(m));
            Bytes basic_seq;
            put(basic_seq, kCons | r_der::kTagSequence, basic);
            Bytes rb;
            put(rb, r_der::kTagOid, m->type_oid);
            // The basic response travels as the content of an OCTET STRING, with its type in
            // front.
            put(rb, r_der::kTagOctetString, basic_seq);
            Bytes rb_seq;
            put(rb_seq, kCons | r_der::kTagSequence, rb);
            put(b, ctx_tag(0, true), rb_seq);
        }
        Bytes out;
        put(out, kCons | r_der::kTagSequence, b);
        return give_out(out, size, buffer, out_len);
    } catch (const std::bad_alloc &) {
        return R_ERROR_FAILED;
    }
}

/* ---- signing and verifying ---- */
int key_bytes(R_PKEY *key, unsigned int *out)
{
    // The bit length is rounded up to whole octets below: 2048 bits give 256 and 2049 give 257.
    int32_t bits = 0;
    const int st = R_PKEY_get_info(key, R_PKEY_INFO_ID_SIZE, &bits);
    if (st != R_ERROR_NONE)
        return st;
    *out = static_cast<unsigned int>((bits + 7) / 8);
    return R_ERROR_NONE;
}

int msg_sign(R_OCSP_REQ *m, R_CERT *signer, R_PKEY *key, int alg)
{
    if (m == nullptr || key == nullptr)
        return R_ERROR_NULL_ARG;
    // Signing offers only these three algorithms; the table used for reading signature information
    // knows more.
    if (alg != R_CR_ID_SHA1_RSA && alg != R_CR_ID_SHA1_DSA && alg != R_CR_ID_SHA256_RSA)
        return R_ERROR_BAD_VALUE;
    try {
        int st = R_ERROR_NONE;
        if (!m->response) {
            // A request signed by a certificate names its sender. If no name was set, the signer's
            // subject is used as a directory name, choice [4]; a name the caller set is kept. It
            // must be in place before the signed part is encoded.
            if (signer != nullptr && m->requestor.empty()) {
                R_CERT_INFO_TYPED t{};
                st = R_CERT_get_info(signer, R_CERT_INFO_SUBJECT, &t);
                if (st != R_ERROR_NONE)
                    return st;
                m->requestor.clear();
                put(m->requestor, ctx_tag(4, true), t.data, t.len);
            }
            // The nonce is an extension inside the signed part, so it has to be settled before the
            // encoding; adding it after signing would break the signature.
            st = r_ocsp_nonce_rule(m);
            if (st != R_ERROR_NONE)
                return st;
        }
        // Built anew from the fields in each case, even if a decoded tbs is at hand. The octets
        // signed here are the ones later written out.
        m->tbs = m->response ? encode_response_data(m) : encode_request_tbs(m);
        m->dirty = false;
        R_ALG_PARAMS *params = nullptr;
        R_ITEM alg_der{0, nullptr};
        st = r_sig_params_new(m->ctx->cr_ctx, m->ctx->mem, alg, key, &params, &alg_der);
        if (st != R_ERROR_NONE)
            return R_ERROR_BAD_VALUE;
        Bytes sig;
        st = r_sig_sign(m->ctx->cr_ctx, m->ctx->mem, params, key, m->tbs.data(), m->tbs.size(), &sig);
        // Copied before params is freed, so it does not matter whether alg_der points into params.
        Bytes alg_copy(alg_der.data, alg_der.data + alg_der.len);
        R_ALG_PARAMS_free(params);
        if (st != R_ERROR_NONE)
            return st;
        // Pads a request's RSA signature with zeros in front to the length of the key. With a
        // 256-octet key and a 255-octet result one zero is added, which leaves the number
        // unchanged. DSA is left out because its signature is not a single number of the key's
        // size.
        if (!m->response && alg != R_CR_ID_SHA1_DSA) {
            unsigned int want = 0;
            if (key_bytes(key, &want) == R_ERROR_NONE && sig.size() < want)
                sig.insert(sig.begin(), want - sig.size(), 0);
        }
        // The old algorithm and signature are replaced only after signing has worked.
        m->sig_alg = std::move(alg_copy);
        m->signature = std::move(sig);
        if (signer != nullptr) {
            const R_OCSP_CERT_AT at{R_OCSP_CERT_FIRST, signer};
            // The signer's certificate goes to the front of the list. If the list is full the call
            // returns add_cert's error, but the new signature is already stored.
            st = add_cert(m, &at);
            m->dirty = false; /* the certificates are outside the signed part */
            if (st != R_ERROR_NONE)
                return st;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

int msg_verify(R_OCSP_REQ *m, R_PKEY *key, int *valid)
{
    // Cleared before the other tests, so a caller who reads only this value sees 0 after an error.
    if (valid != nullptr)
        *valid = 0;
    if (m == nullptr || key == nullptr || valid == nullptr)
        return R_ERROR_NULL_ARG;
    // A signature can be checked only against the octets it belongs to. After a setter has marked
    // the message dirty the answer is R_ERROR_NOT_FOUND until it is encoded or signed again.
    if (m->tbs.empty() || m->dirty || m->sig_alg.empty() || m->signature.empty())
        return R_ERROR_NOT_FOUND;
    int32_t id = 0;
    // An algorithm that is not known is refused before any key operation. The id itself is not
    // used further; r_sig_verify gets the full AlgorithmIdentifier with its parameters.
    if (sig_alg_id(m->sig_alg, &id) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    int result = 0;
    // Two outcomes are kept apart: an error code says the check could not be done, while success
    // with *valid 0 says the signature does not fit. Only the given key counts; the message's
    // certificates are not consulted.
    const int st =
        r_sig_verify(m->ctx->cr_ctx, m->ctx->mem, m->sig_alg.data(), static_cast<unsigned int>(m->sig_alg.size()), key,
                     nullptr, m->tbs.data(), static_cast<unsigned int>(m->tbs.size()), m->signature.data(),
                     static_cast<unsigned int>(m->signature.size()), &result);
    if (st != R_ERROR_NONE)
        return st;
    *valid = result == 1 ? 1 : 0;
    return R_ERROR_NONE;
}

/* ---- information ---- */
int get_common_ext(R_OCSP_REQ *m, int rel, void *out)
{
    // rel is a small operation number that lets requests and responses share this code although
    // their ids differ: 0 is the encoded list, 1 the count, 2 a lookup by index and 3 a lookup by
    // OID.
    switch (rel) {
    case 0: {
        R_ITEM *it = static_cast<R_ITEM *>(out);
        if (m->exts.empty()) {
            *it = R_ITEM{0, nullptr};
            return R_ERROR_NONE;
        }
        // The encoding is stored in the message because the caller gets a pointer to it. The next
        // call of this kind overwrites it.
        m->ext_der = encode_exts(m->exts);
        *it = R_ITEM{static_cast<unsigned int>(m->ext_der.size()), m->ext_der.data()};
        return R_ERROR_NONE;
    }
    case 1: *static_cast<int32_t *>(out) = static_cast<int32_t>(m->exts.size()); return R_ERROR_NONE;
    case 2: {
        R_OCSP_EXT *e = static_cast<R_OCSP_EXT *>(out);
        // The index is the caller's input. It is tested for a negative value before the cast to an
        // unsigned type.
        if (e->index < 0 || static_cast<size_t>(e->index) >= m->exts.size())
            return R_ERROR_NOT_FOUND;
        give_ext(m->exts[static_cast<size_t>(e->index)], e->index, e);
        return R_ERROR_NONE;
    }
    case 3: {
        R_OCSP_EXT *e = static_cast<R_OCSP_EXT *>(out);
        auto it = find_ext(m->exts, e->oid.data, e->oid.data != nullptr ? e->oid.len : 0);
        if (it == m->exts.end())
            return R_ERROR_NOT_FOUND;
        // Distance from the start gives the index, which the caller can then use in a lookup by
        // index.
        give_ext(*it, static_cast<int32_t>(it - m->exts.begin()), e);
        return R_ERROR_NONE;
    }
    default: return R_ERROR_BAD_VALUE;
    }
}

int set_common_ext(R_OCSP_REQ *m, int rel, const void *value)
{
    // Shares the numbering of get_common_ext: 0 replaces the whole list, 4 adds or replaces one
    // extension and 5 removes one.
    switch (rel) {
    case 0: {
        const R_ITEM *it = static_cast<const R_ITEM *>(value);
        // Length 0 is the way to remove all extensions; the data pointer is not looked at then.
        if (it->len == 0) {
            m->exts.clear();
        } else {
            if (it->data == nullptr)
                return R_ERROR_BAD_DATA;
            // Decoded into a local list first, so malformed input leaves the present extensions
            // alone.
            std::vector<r_ocsp_ext> list;
            if (decode_exts_der(it->data, it->len, &list) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            m->exts = std::move(list);
        }
        break;
    }
    case 4: {
        const R_OCSP_EXT *e = static_cast<const R_OCSP_EXT *>(value);
        if (e->oid.data == nullptr || e->oid.len == 0 || (e->value.len > 0 && e->value.data == nullptr))
            return R_ERROR_BAD_DATA;
        r_ocsp_ext rec;
        rec.oid.assign(e->oid.data, e->oid.data + e->oid.len);
        rec.critical = e->critical != 0;
        if (e->value.len > 0)
            rec.value.assign(e->value.data, e->value.data + e->value.len);
        // An extension with the same OID is overwritten where it stands, so adding twice does not
        // give two entries and the order of the others is kept.
        auto it = find_ext(m->exts, e->oid.data, e->oid.len);
        if (it != m->exts.end())
            *it = std::move(rec);
        else
            m->exts.push_back(std::move(rec));
        break;
    }
    case 5: {
        const R_OCSP_EXT *e = static_cast<const R_OCSP_EXT *>(value);
        auto it = find_ext(m->exts, e->oid.data, e->oid.data != nullptr ? e->oid.len : 0);
        if (it == m->exts.end())
            return R_ERROR_NOT_FOUND;
        m->exts.erase(it);
        break;
    }
    default: return R_ERROR_BAD_VALUE;
    }
    // Only successful changes arrive here. Extensions belong to the signed part, so the kept tbs
    // no longer fits.
    m->dirty = true;
    return R_ERROR_NONE;
}

int get_nonce(R_OCSP_REQ *m, R_ITEM *out)
{
    // Returns the extension's value as stored. For a nonce made by r_ocsp_nonce_rule that includes
    // the header of the inner OCTET STRING.
    auto it = find_ext(m->exts, r_ocsp_nonce_oid, sizeof(r_ocsp_nonce_oid));
    if (it == m->exts.end())
        return R_ERROR_NOT_FOUND;
    *out = R_ITEM{static_cast<unsigned int>(it->value.size()), it->value.data()};
    return R_ERROR_NONE;
}

int set_nonce(R_OCSP_REQ *m, const R_ITEM *in)
{
    if (in->data == nullptr && in->len > 0)
        return R_ERROR_BAD_DATA;
    // Uses the add operation with critical 0, so an existing nonce is replaced. The caller's
    // octets become the extension value as they are, without a further header.
    R_OCSP_EXT e{0, R_ITEM{sizeof(r_ocsp_nonce_oid), const_cast<unsigned char *>(r_ocsp_nonce_oid)}, 0, *in};
    return set_common_ext(m, 4, &e);
}

int get_signature_info(R_OCSP_REQ *m, int rel, void *out)
{
    // 0 gives the signature octets, 1 the algorithm's id and 2 the digest that belongs to it.
    switch (rel) {
    case 0:
        if (m->signature.empty())
            return R_ERROR_NOT_FOUND;
        *static_cast<R_ITEM *>(out) = R_ITEM{static_cast<unsigned int>(m->signature.size()), m->signature.data()};
        return R_ERROR_NONE;
    case 1: return sig_alg_id(m->sig_alg, static_cast<int32_t *>(out));
    case 2: {
        int32_t id = 0;
        // The digest is derived in two steps, OID to algorithm and algorithm to digest, and either
        // can fail with its own error.
        const int st = sig_alg_id(m->sig_alg, &id);
        return st != R_ERROR_NONE ? st : sig_digest(id, static_cast<int32_t *>(out));
    }
    default: return R_ERROR_BAD_VALUE;
    }
}

int set_signature(R_OCSP_REQ *m, const R_ITEM *in)
{
    // Setting an empty signature makes the message unsigned, so the algorithm goes as well;
    // encode_request uses it to decide whether to write a signature.
    if (in->len == 0) {
        m->signature.clear();
        m->sig_alg.clear();
        return R_ERROR_NONE;
    }
    if (in->data == nullptr)
        return R_ERROR_BAD_DATA;
    // Only the signature octets change and the algorithm stays as it was. Neither is part of tbs,
    // so the message is not marked dirty.
    m->signature.assign(in->data, in->data + in->len);
    return R_ERROR_NONE;
}

int req_get_info(R_OCSP_REQ *m, int id, void *out)
{
    if (m == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    try {
        switch (id) {
        case R_OCSP_REQ_INFO_VERSION: *static_cast<int32_t *>(out) = 0; return R_ERROR_NONE;
        case R_OCSP_REQ_INFO_EXTENSIONS: {
            // Applies the nonce rule before the list is encoded, so this read can itself add or
            // remove a nonce and mark the request dirty.
            const int st = r_ocsp_nonce_rule(m);
            return st != R_ERROR_NONE ? st : get_common_ext(m, 0, out);
        }
        case R_OCSP_REQ_INFO_EXT_COUNT: return get_common_ext(m, 1, out);
        case R_OCSP_REQ_INFO_EXT_BY_INDEX: return get_common_ext(m, 2, out);
        case R_OCSP_REQ_INFO_EXT_BY_OID: return get_common_ext(m, 3, out);
        case R_OCSP_REQ_INFO_SINGLE_COUNT:
            *static_cast<int32_t *>(out) = static_cast<int32_t>(m->singles.size());
            return R_ERROR_NONE;
        case R_OCSP_REQ_INFO_SINGLE: {
            R_OCSP_SINGLE *s = static_cast<R_OCSP_SINGLE *>(out);
            // The index comes from the caller inside the record, and give_single leaves it
            // unchanged.
            if (s->index < 0 || static_cast<size_t>(s->index) >= m->singles.size())
                return R_ERROR_NOT_FOUND;
            give_single(m->singles[static_cast<size_t>(s->index)], s);
            return R_ERROR_NONE;
        }
        case R_OCSP_REQ_INFO_REQUESTOR: {
            R_OCSP_GENERAL_NAME *g = static_cast<R_OCSP_GENERAL_NAME *>(out);
            if (m->requestor.empty())
                return R_ERROR_NOT_FOUND;
            Elem e;
            if (r_der::read(m->requestor.data(), m->requestor.size(), &e) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            // Choices 1, 2 and 6 are the plain string names: mail address, DNS name and URI. Their
            // value is returned without the tag.
            if ((e.tag == 1 || e.tag == 2 || e.tag == 6) && !e.constructed) {
                g->choice = static_cast<int32_t>(e.tag);
                g->value = R_ITEM{static_cast<unsigned int>(e.len), const_cast<unsigned char *>(e.body)};
            } else if (e.tag == 4 && e.constructed) {
                g->choice = 4;
                g->value = R_ITEM{static_cast<unsigned int>(e.len), const_cast<unsigned char *>(e.body)};
            } else {
                // A name of another kind is given out whole, with -1 as the choice. req_set_info
                // takes the same form back.
                g->choice = -1;
                g->value = R_ITEM{static_cast<unsigned int>(m->requestor.size()), m->requestor.data()};
            }
            return R_ERROR_NONE;
        }
        case R_OCSP_REQ_INFO_NONCE: return get_nonce(m, static_cast<R_ITEM *>(out));
        case R_OCSP_REQ_INFO_CERT_COUNT:
            *static_cast<int32_t *>(out) = static_cast<int32_t>(m->certs.size());
            return R_ERROR_NONE;
        case R_OCSP_REQ_INFO_CERT: return get_cert(m, static_cast<R_OCSP_CERT_AT *>(out));
        case R_OCSP_REQ_INFO_SIGNATURE: return get_signature_info(m, 0, out);
        case R_OCSP_REQ_INFO_SIG_ALG: return get_signature_info(m, 1, out);
        case R_OCSP_REQ_INFO_SIG_DIGEST: return get_signature_info(m, 2, out);
        case R_OCSP_REQ_INFO_FLAGS: *static_cast<uint32_t *>(out) = m->flags; return R_ERROR_NONE;
        case R_OCSP_REQ_INFO_CTX: *static_cast<R_OCSP_CTX **>(out) = m->ctx; return R_ERROR_NONE;
        case R_OCSP_REQ_INFO_MEM: *static_cast<R_MEM **>(out) = m->ctx->mem; return R_ERROR_NONE;
        default: return R_ERROR_BAD_VALUE;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

int add_single(R_OCSP_REQ *m, const R_OCSP_SINGLE *in)
{
    if (m->singles.size() >= R_OCSP_MAX_SINGLES)
        return R_ERROR_BAD_RANGE;
    // The record is built up locally and joins the list at the end, so refused input leaves the
    // message as it was.
    r_ocsp_single s;
    int st = cert_id_from(in->cert_id, &s.id);
    if (st != R_ERROR_NONE)
        return st;
    if (in->extensions.len > 0) {
        // The decoded result is thrown away: it only proves the octets well formed before they are
        // stored unchanged.
        std::vector<r_ocsp_ext> check;
        if (in->extensions.data == nullptr ||
            decode_exts_der(in->extensions.data, in->extensions.len, &check) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        s.exts.assign(in->extensions.data, in->extensions.data + in->extensions.len);
    }
    // Status and times have a meaning only in a response; in a request these fields of the record
    // are ignored.
    if (m->response) {
        // This update is required, while next update may be empty. The time texts are read as C
        // strings and must be terminated.
        if (in->status < R_OCSP_CERT_GOOD || in->status > R_OCSP_CERT_UNKNOWN || !valid_gtime(in->this_update.text) ||
            (in->next_update.text[0] != 0 && !valid_gtime(in->next_update.text)))
            return R_ERROR_BAD_DATA;
        s.status = in->status;
        s.this_update = in->this_update.text;
        s.next_update = in->next_update.text;
        if (s.status == R_OCSP_CERT_REVOKED) {
            // A revocation time is required only for a revoked certificate. The reason must fit
            // the single non-negative octet that the encoder writes.
            if (!valid_gtime(in->revocation_time.text) || in->reason < 0 || in->reason > 0x7f)
                return R_ERROR_BAD_DATA;
            s.revocation_time = in->revocation_time.text;
            s.reason = in->reason;
            s.has_reason = in->reason != 0;
        }
    }
    m->singles.push_back(std::move(s));
    m->dirty = true;
    return R_ERROR_NONE;
}

int req_set_info(R_OCSP_REQ *m, int id, const void *value)
{
    // The two clearing operations take no value, so only they may be called with null.
    if (m == nullptr || (value == nullptr && id != R_OCSP_REQ_INFO_CLEAR_SINGLES && id != R_OCSP_REQ_INFO_CLEAR_CERTS))
        return R_ERROR_NULL_ARG;
    try {
        switch (id) {
        case R_OCSP_REQ_INFO_VERSION:
            if (*static_cast<const int32_t *>(value) != 0)
                return R_ERROR_BAD_VALUE;
            // Version 0 is the default. Setting it also drops an explicitly written field, so the
            // next encoding leaves it out; the octets change, hence the dirty mark.
            m->version_written = false;
            m->dirty = true;
            return R_ERROR_NONE;
        case R_OCSP_REQ_INFO_EXTENSIONS: return set_common_ext(m, 0, value);
        case R_OCSP_REQ_INFO_ADD_EXT: return set_common_ext(m, 4, value);
        case R_OCSP_REQ_INFO_REMOVE_EXT: return set_common_ext(m, 5, value);
        case R_OCSP_REQ_INFO_ADD_SINGLE: return add_single(m, static_cast<const R_OCSP_SINGLE *>(value));
        case R_OCSP_REQ_INFO_CLEAR_SINGLES:
            m->singles.clear();
            m->dirty = true;
            return R_ERROR_NONE;
        case R_OCSP_REQ_INFO_REQUESTOR: {
            const R_OCSP_GENERAL_NAME *g = static_cast<const R_OCSP_GENERAL_NAME *>(value);
            // Choice -1 without a value removes the name. With a value, -1 means a complete
            // encoded GeneralName and is handled further down.
            if (g->choice == -1 && g->value.len == 0) {
                m->requestor.clear();
                m->dirty = true;
                return R_ERROR_NONE;
            }
            if (g->value.data == nullptr || g->value.len == 0)
                return R_ERROR_BAD_DATA;
            Bytes out;
            if (g->choice == 1 || g->choice == 2 || g->choice == 6) {
                // These three are primitive strings, so the value is put straight behind a context
                // tag with the number of the choice.
                put(out, ctx_tag(static_cast<uint32_t>(g->choice), false), g->value.data, g->value.len);
            } else if (g->choice == 4) {
                if (r_cert_name_check(g->value.data, g->value.len) != R_ERROR_NONE)
                    return R_ERROR_BAD_DATA;
                // A directory name is a whole Name under a constructed [4] wrapper, the same form
                // msg_sign builds from the signer's subject.
                put(out, ctx_tag(4, true), g->value.data, g->value.len);
            } else if (g->choice == -1) {
                Elem e;
                // Must be one context-class element that fills the value exactly, since it is
                // stored without further changes.
                if (r_der::read(g->value.data, g->value.len, &e) != R_ERROR_NONE || e.total() != g->value.len ||
                    e.cls != kContext)
                    return R_ERROR_BAD_DATA;
                out.assign(g->value.data, g->value.data + g->value.len);
            } else {
                return R_ERROR_BAD_VALUE;
            }
            m->requestor = std::move(out);
            m->dirty = true;
            return R_ERROR_NONE;
        }
        case R_OCSP_REQ_INFO_NONCE: return set_nonce(m, static_cast<const R_ITEM *>(value));
        case R_OCSP_REQ_INFO_ADD_CERT: return add_cert(m, static_cast<const R_OCSP_CERT_AT *>(value));
        // Certificates lie outside the signed part, so clearing them does not touch dirty.
        case R_OCSP_REQ_INFO_CLEAR_CERTS: clear_certs(m); return R_ERROR_NONE;
        case R_OCSP_REQ_INFO_SIGNATURE: return set_signature(m, static_cast<const R_ITEM *>(value));
        case R_OCSP_REQ_INFO_FLAGS: m->flags = *static_cast<const uint32_t *>(value); return R_ERROR_NONE;
        default: return R_ERROR_BAD_VALUE;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

int resp_get_info(R_OCSP_RESP *m, int id, void *out)
{
    if (m == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    try {
        switch (id) {
        case R_OCSP_RESP_INFO_STATUS:
            // A response that was neither decoded nor given a status has nothing to report, so
            // this is an error.
            if (m->status < 0)
                return R_ERROR_FAILED;
            *static_cast<int32_t *>(out) = m->status;
            return R_ERROR_NONE;
        // Unlike the request's version, this read applies no nonce rule and does not change the
        // response.
        case R_OCSP_RESP_INFO_EXTENSIONS: return get_common_ext(m, 0, out);
        case R_OCSP_RESP_INFO_EXT_COUNT: return get_common_ext(m, 1, out);
        case R_OCSP_RESP_INFO_EXT_BY_INDEX: return get_common_ext(m, 2, out);
        case R_OCSP_RESP_INFO_EXT_BY_OID: return get_common_ext(m, 3, out);
        case R_OCSP_RESP_INFO_SINGLE_COUNT:
            *static_cast<int32_t *>(out) = static_cast<int32_t>(m->singles.size());
            return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_SINGLE: {
            R_OCSP_SINGLE *s = static_cast<R_OCSP_SINGLE *>(out);
            if (s->index < 0 || static_cast<size_t>(s->index) >= m->singles.size())
                return R_ERROR_NOT_FOUND;
            give_single(m->singles[static_cast<size_t>(s->index)], s);
            return R_ERROR_NONE;
        }
        case R_OCSP_RESP_INFO_VERSION: *static_cast<int32_t *>(out) = 0; return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_RESPONDER_ID: {
            if (m->responder_kind < 0)
                return R_ERROR_NOT_FOUND;
            R_OCSP_RESPONDER_ID *r = static_cast<R_OCSP_RESPONDER_ID *>(out);
            r->kind = m->responder_kind;
            // Points into the message. For kind 0 this is a complete Name, for kind 1 the bare key
            // hash.
            r->value = R_ITEM{static_cast<unsigned int>(m->responder.size()), m->responder.data()};
            return R_ERROR_NONE;
        }
        case R_OCSP_RESP_INFO_PRODUCED_AT:
            if (m->produced_at.empty())
                return R_ERROR_NOT_FOUND;
            give_time(m->produced_at, static_cast<R_OCSP_TIME *>(out));
            return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_NONCE: return get_nonce(m, static_cast<R_ITEM *>(out));
        case R_OCSP_RESP_INFO_CERT_COUNT:
            *static_cast<int32_t *>(out) = static_cast<int32_t>(m->certs.size());
            return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_CERT: return get_cert(m, static_cast<R_OCSP_CERT_AT *>(out));
        case R_OCSP_RESP_INFO_SIGNATURE: return get_signature_info(m, 0, out);
        case R_OCSP_RESP_INFO_SIG_ALG: return get_signature_info(m, 1, out);
        case R_OCSP_RESP_INFO_SIG_DIGEST: return get_signature_info(m, 2, out);
        case R_OCSP_RESP_INFO_CTX: *static_cast<R_OCSP_CTX **>(out) = m->ctx; return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_FLAGS: *static_cast<uint32_t *>(out) = m->flags; return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_MEM: *static_cast<R_MEM **>(out) = m->ctx->mem; return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_TYPE:
            if (!m->has_type)
                return R_ERROR_NOT_FOUND;
            *static_cast<R_ITEM *>(out) = R_ITEM{static_cast<unsigned int>(m->type_oid.size()), m->type_oid.data()};
            return R_ERROR_NONE;
        default: return R_ERROR_BAD_VALUE;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

int resp_set_info(R_OCSP_RESP *m, int id, const void *value)
{
    if (m == nullptr ||
        (value == nullptr && id != R_OCSP_RESP_INFO_CLEAR_SINGLES && id != R_OCSP_RESP_INFO_CLEAR_CERTS))
        return R_ERROR_NULL_ARG;
    try {
        switch (id) {
        case R_OCSP_RESP_INFO_STATUS: {
            const int32_t s = *static_cast<const int32_t *>(value);
            // Limits the status to what fits one non-negative octet, as the encoder writes exactly
            // one.
            if (s < 0 || s > 0x7f)
                return R_ERROR_BAD_DATA;
            // The status stands outside the signed response data, so no new tbs is needed.
            m->status = s;
            return R_ERROR_NONE;
        }
        case R_OCSP_RESP_INFO_EXTENSIONS: return set_common_ext(m, 0, value);
        case R_OCSP_RESP_INFO_ADD_EXT: return set_common_ext(m, 4, value);
        case R_OCSP_RESP_INFO_REMOVE_EXT: return set_common_ext(m, 5, value);
        case R_OCSP_RESP_INFO_ADD_SINGLE: return add_single(m, static_cast<const R_OCSP_SINGLE *>(value));
        case R_OCSP_RESP_INFO_CLEAR_SINGLES:
            m->singles.clear();
            m->dirty = true;
            return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_VERSION:
            if (*static_cast<const int32_t *>(value) != 0)
                return R_ERROR_BAD_VALUE;
            m->version_written = false;
            m->dirty = true;
            return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_RESPONDER_ID: {
            const R_OCSP_RESPONDER_ID *r = static_cast<const R_OCSP_RESPONDER_ID *>(value);
            if ((r->kind != 0 && r->kind != 1) || r->value.data == nullptr || r->value.len == 0)
                return R_ERROR_BAD_DATA;
            // A name is checked before it is stored because the encoder copies it in as it stands.
            // A key hash is plain octets and needs no check.
            if (r->kind == 0 && r_cert_name_check(r->value.data, r->value.len) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            m->responder_kind = r->kind;
            m->responder.assign(r->value.data, r->value.data + r->value.len);
            m->dirty = true;
            return R_ERROR_NONE;
        }
        case R_OCSP_RESP_INFO_PRODUCED_AT: {
            const R_OCSP_TIME *t = static_cast<const R_OCSP_TIME *>(value);
            // strnlen stops at the end of the array, so a text without a terminator is not read
            // past its end.
            if (!valid_gtime(std::string(t->text, strnlen(t->text, sizeof(t->text)))))
                return R_ERROR_BAD_DATA;
            // The test above ensures exactly this many characters.
            m->produced_at.assign(t->text, kGeneralizedTimeLen);
            m->dirty = true;
            return R_ERROR_NONE;
        }
        case R_OCSP_RESP_INFO_NONCE: return set_nonce(m, static_cast<const R_ITEM *>(value));
        case R_OCSP_RESP_INFO_ADD_CERT: return add_cert(m, static_cast<const R_OCSP_CERT_AT *>(value));
        case R_OCSP_RESP_INFO_CLEAR_CERTS: clear_certs(m); return R_ERROR_NONE;
        case R_OCSP_RESP_INFO_SIGNATURE: return set_signature(m, static_cast<const R_ITEM *>(value));
        case R_OCSP_RESP_INFO_FLAGS: m->flags = *static_cast<const uint32_t *>(value); return R_ERROR_NONE;
        default: return R_ERROR_BAD_VALUE;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Entries go by position and must follow R_OCSP_METHOD. Freeing, signing and verifying appear
// twice with the same functions, which tell requests from responses by the message's response
// flag.
const R_OCSP_METHOD kMethod = {
    ctx_new,          ctx_free,         ctx_get_info,   ctx_set_info,      req_new,         msg_free,
    req_get_info,     req_set_info,     msg_sign,       msg_verify,        req_from_binary, req_to_binary,
    r_ocsp_req_print, resp_new,         msg_free,       resp_get_info,     resp_set_info,   msg_sign,
    msg_verify,       resp_from_binary, resp_to_binary, r_ocsp_resp_print,
};

const R_OCSP_METHOD *method_of(const R_OCSP_CTX *ctx)
{
    return ctx->method;
}

}  // namespace

int r_ocsp_nonce_rule(R_OCSP_REQ *req)
{
    auto it = find_ext(req->exts, r_ocsp_nonce_oid, sizeof(r_ocsp_nonce_oid));
    if ((req->flags & R_OCSP_FLAG_NO_NONCE) != 0) {
        // With the no-nonce flag set, even a nonce that the caller added or that came with a
        // decoded request is removed.
        if (it != req->exts.end()) {
            req->exts.erase(it);
            req->dirty = true;
        }
        return R_ERROR_NONE;
    }
    // An existing nonce is kept, which makes the rule harmless to repeat: signing and then
    // encoding use the same one.
    if (it != req->exts.end())
        return R_ERROR_NONE;
    R_CR *rng = nullptr;
    int st = R_CR_new(req->ctx->cr_ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM, 0, &rng);
    if (st != R_ERROR_NONE)
        return st;
    unsigned char nonce[R_OCSP_NONCE_LEN];
    unsigned int have = 0;
    // A call may deliver fewer octets than asked for, so the rest is requested behind those
    // already there.
    while (st == R_ERROR_NONE && have < sizeof(nonce)) {
        unsigned int got = 0;
        st = R_CR_random_bytes(rng, static_cast<unsigned int>(sizeof(nonce)) - have, nonce + have, &got);
        // Success without any octets would make the loop run forever, so it is turned into a
        // failure.
        if (st == R_ERROR_NONE && got == 0)
            st = R_ERROR_FAILED;
        have += got;
    }
    // Freed before the status is looked at, so that the error return does not leak it.
    R_CR_free(rng);
    if (st != R_ERROR_NONE)
        return st;
    r_ocsp_ext rec;
    rec.oid.assign(r_ocsp_nonce_oid, r_ocsp_nonce_oid + sizeof(r_ocsp_nonce_oid));
    // The extension value itself holds an encoded OCTET STRING: a nonce of 16 octets would become
    // 18, beginning with 04 10.
    put(rec.value, r_der::kTagOctetString, nonce, sizeof(nonce));
    req->exts.push_back(std::move(rec));
    req->dirty = true;
    return R_ERROR_NONE;
}

// Registers kMethod as the resource's implementation, which is what R_OCSP_CTX_new looks up by
// type and subtype.
extern "C" const R_RES_ITEM r_ocsp_item = {
    R_OCSP_RES_TYPE, R_OCSP_RES_SUBTYPE, 0, 0, &r_res_provider_vks, r_res_item_method_default, nullptr, &kMethod,
};

// ---- public calls: each runs the operation through the context's table ----
extern "C" {

int R_OCSP_CTX_new(R_LIB_CTX *lib_ctx, R_MEM *mem, R_OCSP_CTX **out)
{
    if (lib_ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    // There is no context yet to take the table from, so it is looked up among the library's
    // resources. Later calls use the one stored in the context.
    const int st = R_LIB_CTX_get_resource_impl(lib_ctx, R_OCSP_RES_TYPE, R_OCSP_RES_SUBTYPE, 0, nullptr, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_OCSP_METHOD *m = static_cast<const R_OCSP_METHOD *>(impl);
    if (m == nullptr || m->ctx_new == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return m->ctx_new(lib_ctx, nullptr, mem, out);
}
int R_OCSP_CTX_free(R_OCSP_CTX *ctx)
{
    // Freeing null counts as success, for contexts as well as for messages below; the other calls
    // answer null with R_ERROR_NULL_ARG.
    return ctx != nullptr ? method_of(ctx)->ctx_free(ctx) : R_ERROR_NONE;
}
int R_OCSP_CTX_get_info(R_OCSP_CTX *ctx, int id, void *out)
{
    return ctx != nullptr ? method_of(ctx)->ctx_get_info(ctx, id, out) : R_ERROR_NULL_ARG;
}
int R_OCSP_CTX_set_info(R_OCSP_CTX *ctx, int id, const void *value)
{
    return ctx != nullptr ? method_of(ctx)->ctx_set_info(ctx, id, value) : R_ERROR_NULL_ARG;
}

int R_OCSP_REQ_new(R_OCSP_CTX *ctx, R_OCSP_REQ **out)
{
    return ctx != nullptr ? method_of(ctx)->req_new(ctx, out) : R_ERROR_NULL_ARG;
}
int R_OCSP_REQ_free(R_OCSP_REQ *req)
{
    // The table is found through the message's context, so messages must be freed before the
    // context is.
    return req != nullptr ? method_of(req->ctx)->req_free(req) : R_ERROR_NONE;
}
int R_OCSP_REQ_get_info(R_OCSP_REQ *req, int id, void *out)
{
    return req != nullptr ? method_of(req->ctx)->req_get_info(req, id, out) : R_ERROR_NULL_ARG;
}
int R_OCSP_REQ_set_info(R_OCSP_REQ *req, int id, const void *value)
{
    return req != nullptr ? method_of(req->ctx)->req_set_info(req, id, value) : R_ERROR_NULL_ARG;
}
int R_OCSP_REQ_from_binary(R_OCSP_REQ *req, unsigned int len, const unsigned char *data, unsigned int *consumed)
{
    return req != nullptr ? method_of(req->ctx)->req_from_binary(req, len, data, consumed) : R_ERROR_NULL_ARG;
}
int R_OCSP_REQ_to_binary(R_OCSP_REQ *req, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    return req != nullptr ? method_of(req->ctx)->req_to_binary(req, size, buffer, out_len) : R_ERROR_NULL_ARG;
}
int R_OCSP_REQ_sign(R_OCSP_REQ *req, R_CERT *signer, R_PKEY *key, int sig_alg)
{
    return req != nullptr ? method_of(req->ctx)->req_sign(req, signer, key, sig_alg) : R_ERROR_NULL_ARG;
}
int R_OCSP_REQ_verify(R_OCSP_REQ *req, R_PKEY *key, int *valid)
{
    return req != nullptr ? method_of(req->ctx)->req_verify(req, key, valid) : R_ERROR_NULL_ARG;
}
int R_OCSP_REQ_print(R_OCSP_REQ *req, R_BIO *bio)
{
    return req != nullptr ? method_of(req->ctx)->req_print(req, bio) : R_ERROR_NULL_ARG;
}

int R_OCSP_RESP_new(R_OCSP_CTX *ctx, R_OCSP_RESP **out)
{
    return ctx != nullptr ? method_of(ctx)->resp_new(ctx, out) : R_ERROR_NULL_ARG;
}
int R_OCSP_RESP_free(R_OCSP_RESP *resp)
{
    return resp != nullptr ? method_of(resp->ctx)->resp_free(resp) : R_ERROR_NONE;
}
int R_OCSP_RESP_get_info(R_OCSP_RESP *resp, int id, void *out)
{
    return resp != nullptr ? method_of(resp->ctx)->resp_get_info(resp, id, out) : R_ERROR_NULL_ARG;
}
int R_OCSP_RESP_set_info(R_OCSP_RESP *resp, int id, const void *value)
{
    return resp != nullptr ? method_of(resp->ctx)->resp_set_info(resp, id, value) : R_ERROR_NULL_ARG;
}
int R_OCSP_RESP_from_binary(R_OCSP_RESP *resp, unsigned int len, const unsigned char *data, unsigned int *consumed)
{
    return resp != nullptr ? method_of(resp->ctx)->resp_from_binary(resp, len, data, consumed) : R_ERROR_NULL_ARG;
}
int R_OCSP_RESP_to_binary(R_OCSP_RESP *resp, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    return resp != nullptr ? method_of(resp->ctx)->resp_to_binary(resp, size, buffer, out_len) : R_ERROR_NULL_ARG;
}
int R_OCSP_RESP_sign(R_OCSP_RESP *resp, R_CERT *responder, R_PKEY *key, int sig_alg)
{
    return resp != nullptr ? method_of(resp->ctx)->resp_sign(resp, responder, key, sig_alg) : R_ERROR_NULL_ARG;
}
int R_OCSP_RESP_verify(R_OCSP_RESP *resp, R_PKEY *key, int *valid)
{
    return resp != nullptr ? method_of(resp->ctx)->resp_verify(resp, key, valid) : R_ERROR_NULL_ARG;
}
int R_OCSP_RESP_print(R_OCSP_RESP *resp, R_BIO *bio)
{
    return resp != nullptr ? method_of(resp->ctx)->resp_print(resp, bio) : R_ERROR_NULL_ARG;
}

int R_OCSP_CERT_ID_compute(R_OCSP_CTX *ctx, R_CERT *cert, R_CERT *issuer, R_OCSP_CERT_ID *id, unsigned char *buf,
                           unsigned int size)
{
    if (ctx == nullptr || cert == nullptr || issuer == nullptr || id == nullptr || buf == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_INFO_TYPED name{}, spki{};
    R_ITEM serial{0, nullptr};
    // The issuer's name is taken from the certificate's own issuer field and the key from the
    // issuer's certificate. Whether the two certificates belong together is not tested.
    int st = R_CERT_get_info(cert, R_CERT_INFO_ISSUER, &name);
    if (st == R_ERROR_NONE)
        st = R_CERT_get_info(issuer, R_CERT_INFO_SPKI, &spki);
    if (st == R_ERROR_NONE)
        st = R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial);
    if (st != R_ERROR_NONE)
        return st;
    /* the key hash covers the subjectPublicKey bits, without tag, length and unused-bits octet */
    Elem s, alg, bits;
    if (r_der::read(spki.data, spki.len, &s) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    Cursor c(s);
    // bits must have at least its unused-bits octet, because the length without it is used below.
    if (c.expect(kUniversal, true, r_der::kTagSequence, &alg) != R_ERROR_NONE ||
        c.expect(kUniversal, false, r_der::kTagBitString, &bits) != R_ERROR_NONE || bits.len == 0)
        return R_ERROR_BAD_DATA;
    constexpr unsigned int kDigestRoom = 64;
    // The caller's buffer has three parts: 64 octets for the name hash, 64 for the key hash, then
    // the serial. A 16-octet serial therefore needs 144 octets, whichever digest is set.
    if (size < 2 * kDigestRoom + serial.len)
        return R_ERROR_BUFFER_TOO_SMALL;
    R_CR *d = nullptr;
    st = R_CR_new(ctx->cr_ctx, R_CR_CLASS_DIGEST, ctx->digest, 0, &d);
    if (st != R_ERROR_NONE)
        return st;
    // On input these give the room for each digest, on output the real length, such as 20 for
    // SHA-1.
    unsigned int nlen = kDigestRoom, klen = kDigestRoom;
    st = R_CR_digest(d, name.data, name.len, buf, &nlen);
    if (st == R_ERROR_NONE)
        st = R_CR_digest(d, bits.body + 1, static_cast<unsigned int>(bits.len - 1), buf + kDigestRoom, &klen);
    // Released on success and failure alike, before the status is tested.
    R_CR_free(d);
    if (st != R_ERROR_NONE)
        return st;
    std::memcpy(buf + 2 * kDigestRoom, serial.data, serial.len);
    id->hash_alg = ctx->digest;
    // The record points into buf and copies nothing, so buf must live as long as id is used. The
    // hashes start at fixed offsets, and a shorter digest leaves a gap behind it.
    id->issuer_name_hash = R_ITEM{nlen, buf};
    id->issuer_key_hash = R_ITEM{klen, buf + kDigestRoom};
    id->serial = R_ITEM{serial.len, buf + 2 * kDigestRoom};
    return R_ERROR_NONE;
}

}  // extern "C"
