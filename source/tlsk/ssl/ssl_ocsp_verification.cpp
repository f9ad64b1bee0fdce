// The check of an OCSP response a server stapled to its certificate: the
// response must speak of the connection's peer certificate, be current, be
// signed by a certificate the client can find, and that signer must be the
// certificate's issuer, a responder the issuer delegated to, or a trusted
// responder the client named in its status_request. The first failed step
// leaves the status unknown and records its reason.

#include <cstring>
#include <string>
#include <vector>

#include "r_cr.h"
#include "r_error.h"
#include "r_ssl_err.h"
#include "r_store.h"
#include "source/common/verify/r_vfy_int.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_crt_verify.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_status_req.h"

namespace {

// Turns a stapled OCSP response into a certificate status for the verifier that asks, and records
// a reason on the connection when a step objects. The exported entry point reaches the connection
// through the verify state and runs one StapleCheck, which matches a single response, checks its
// times, finds the signer and then authorises it. The signer step fills signer_ and trusted_,
// which the authorising step reads, so that order is fixed. Steps report 0, a positive SSL reason
// or a negated toolkit status. Store searches hand out references that must be released, while
// certificates taken from the response are borrowed.
constexpr int kFunc = R_SSL_F_VERIFY_VALIDATE_OCSP_RESPONSE;
constexpr int kResponderByName = 0;
constexpr int kResponderByKey = 1;
constexpr size_t kSha1Len = 20;
// The digits of YYYYMMDDHHMMSS; seconds_of reads nothing behind them.
constexpr size_t kTimeDigits = 14;
// In seconds. It limits the age of a response without a nextUpdate, unless the verify context
// supplies its own value.
constexpr int32_t kDefaultMaxAge = 60;
constexpr unsigned char kTagSeq = 0x30;
constexpr unsigned char kTagBits = 0x03;
constexpr unsigned int kEkuNumber = 37;  // extKeyUsage, 2.5.29.37
// Content bytes only, without tag and length, because ssl_cert_has_ext_usage compares them with
// element bodies.
constexpr unsigned char kKpOcspSigning[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};

using Bytes = std::vector<unsigned char>;

// Two empty ranges count as equal, and memcmp is then skipped so that null pointers are never
// passed to it. A caller for whom empty means "could not be computed" has to rule that out itself.
bool same(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen)
{
    return alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0);
}

// Success also promises a non-null data pointer, so callers use out->data without a further test.
// Clearing *out first keeps values of an earlier query from showing through.
bool typed(R_CERT *cert, int id, R_CERT_INFO_TYPED *out)
{
    *out = R_CERT_INFO_TYPED{0, 0, nullptr};
    return R_CERT_get_info(cert, id, out) == R_ERROR_NONE && out->data != nullptr;
}

// Null when the certificate yields no key. The callers here only use the key for one verification
// and do not release it.
R_PKEY *key_of(R_CERT *cert)
{
    R_PKEY *key = nullptr;
    if (R_CERT_get_info(cert, R_CERT_INFO_PKEY, &key) != R_ERROR_NONE)
        return nullptr;
    return key;
}

// Compares the full encodings, so two separately loaded objects of one certificate are equal. Two
// null pointers also compare equal through a == b, which is why authorise tests for null before
// calling this.
bool same_cert(R_CERT *a, R_CERT *b)
{
    R_CERT_INFO_TYPED x, y;
    return a == b || (typed(a, R_CERT_INFO_ENCODING, &x) && typed(b, R_CERT_INFO_ENCODING, &y) &&
                      same(x.data, x.len, y.data, y.len));
}

// The digest alg of data; an empty result when it cannot be made.
Bytes digest(R_SSL *s, int alg, const unsigned char *data, size_t len)
{
    R_CR *cr = nullptr;
    unsigned char out[64];
    // Starts as the room in out and is then used as the digest's length.
    unsigned int out_len = sizeof out;
    Bytes r;
    if (R_CR_new(s->ctx->cr_ctx, R_CR_CLASS_DIGEST, alg, 0, &cr) == R_ERROR_NONE && R_CR_digest_init(cr) == 0 &&
        R_CR_digest(cr, data, static_cast<unsigned int>(len), out, &out_len) == 0)
        r.assign(out, out + out_len);
    R_CR_free(cr);
    return r;
}

// Whether a key hash names the certificate's key: the SHA-1 of the public key bits (the responder identifier of
// the OCSP standard) or of the whole subjectPublicKeyInfo (the form the store indexes).
bool key_hash_matches(R_SSL *s, R_CERT *cert, const unsigned char *hash, size_t len)
{
    R_CERT_INFO_TYPED spki;
    // Insisting on 20 bytes here also means that an empty result of a failed digest can never
    // match below.
    if (len != kSha1Len || !typed(cert, R_CERT_INFO_SPKI, &spki))
        return false;
    Bytes whole = digest(s, R_CR_ID_SHA1, spki.data, spki.len);
    if (same(whole.data(), whole.size(), hash, len))
        return true;
    // Walks SEQUENCE { algorithm, BIT STRING }: the second element is read where the first one
    // ends, alg.whole_len bytes into the body.
    VfyDer seq, alg, bits;
    if (r_vfy_der_read(spki.data, spki.len, &seq) != R_ERROR_NONE || seq.tag != kTagSeq ||
        r_vfy_der_read(seq.body, seq.len, &alg) != R_ERROR_NONE ||
        r_vfy_der_read(seq.body + alg.whole_len, seq.len - alg.whole_len, &bits) != R_ERROR_NONE ||
        bits.tag != kTagBits || bits.len < 1)
        return false;
    // The first content byte of a BIT STRING counts its unused bits and is not part of the key, so
    // it is left out of the hash. The bits.len < 1 test above keeps the subtraction from wrapping.
    Bytes key_bits = digest(s, R_CR_ID_SHA1, bits.body + 1, bits.len - 1);
    return same(key_bits.data(), key_bits.size(), hash, len);
}

// Both the call's status and the flag must agree. The flag starts at 0, so a certificate without a
// key or a verification that could not run counts as "did not sign".
bool signs_response(R_OCSP_RESP *resp, R_CERT *cert)
{
    R_PKEY *key = key_of(cert);
    int valid = 0;
    return key != nullptr && R_OCSP_RESP_verify(resp, key, &valid) == R_ERROR_NONE && valid == 1;
}

// The same rule as signs_response, applied to the signature on a certificate. Names are not
// compared here, so find_issuer selects by name before it calls this.
bool signs_cert(R_CERT *issuer, R_CERT *cert)
{
    R_PKEY *key = key_of(issuer);
    int ok = 0;
    return key != nullptr && R_CERT_verify_signature(cert, key, &ok) == R_ERROR_NONE && ok == 1;
}

// Seconds since the epoch of a GeneralizedTime text (its first 14 digits); false when malformed.
bool seconds_of(const char *text, int64_t *out)
{
    // Stops at the first character that is not a digit, so a text that ends early is refused at
    // its terminator and not read past it.
    for (size_t i = 0; i < kTimeDigits; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    auto num = [text](size_t at, size_t n) {
        int64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = v * 10 + (text[at + i] - '0');
        return v;
    };
    int64_t y = num(0, 4), m = num(4, 2), d = num(6, 2);
    // Counts years from March, which puts the leap day at the end of the year; January and
    // February therefore belong to the year before.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year, from 0. For 1 January the month term is 1 + 9 = 10, giving (153
    // * 10 + 2) / 5 + 1 - 1 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 moves day 0 to 1970-01-01. For
    // 19700101000000: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4 * 146097 +
    // 135080 - 719468 = 0.
    const int64_t days = era * 146097 + doe - 719468;
    *out = days * 86400 + num(8, 2) * 3600 + num(10, 2) * 60 + num(12, 2);
    return true;
}

// Joins the two halves of the library's time into one 64-bit count; a high word of 1 with 0
// seconds gives 4294967296. The casts to unsigned keep the high half from being sign-extended
// before the shift.
bool now_seconds(R_SSL *s, int64_t *out)
{
    R_SSL_TIME *t = ssl_time_now(s->mem);
    if (t == nullptr)
        return false;
    *out = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(t->value.high)) << 32 | t->value.seconds);
    ssl_time_free(t);
    return true;
}

// Certificates of the store that a search of kind over criteria yields, each with its record value.
struct Found {
    R_CERT *cert;
    int32_t value;
};

// Each returned certificate belongs to the caller, who must pass the list to release(). A missing
// store or a search that cannot start gives an empty list, the same as no match.
std::vector<Found> store_search(R_CERT_STORE_CTX *store, int kind, const R_STORE_CRITERIA &criteria)
{
    std::vector<Found> out;
    R_STORE_SEARCH *search = nullptr;
    if (store == nullptr || R_STORE_search_new(store, nullptr, &search) != R_ERROR_NONE)
        return out;
    for (int st = R_STORE_search_first(search, kind, &criteria); st == R_ERROR_NONE; st = R_STORE_search_next(search)) {
        R_CERT *cert = nullptr;
        // Set afresh for each entry, so the trusted bit of one record cannot carry over to the
        // next.
        int32_t value = 0;
        if (R_STORE_search_get(search, &cert, nullptr) != R_ERROR_NONE || cert == nullptr)
            continue;
        R_STORE_search_get_value(search, &value);
        out.push_back(Found{cert, value});
    }
    R_STORE_search_end(search);
    R_STORE_search_free(&search);
    return out;
}

// Drops the references store_search handed out. To keep a certificate, take it from its entry and
// set f.cert to null first, as find_issuer and find_signer do.
void release(std::vector<Found> &list)
{
    for (Found &f : list)
        R_CERT_delete(f.cert);
    list.clear();
}

// Whether the store holds the certificate marked trusted.
bool trusted_in_store(R_CERT_STORE_CTX *store, R_CERT *cert)
{
    R_STORE_CRITERIA c{};
    c.mask = ~0u;
    c.data = cert;
    std::vector<Found> found = store_search(store, R_STORE_KIND_CERT, c);
    bool trusted = false;
    // A search hit alone is not enough: the trusted bit must sit on a record whose encoding equals
    // that of cert.
    for (const Found &f : found)
        trusted = trusted || ((f.value & R_STORE_VALUE_TRUSTED) != 0 && same_cert(f.cert, cert));
    release(found);
    return trusted;
}

// The certificates a response carries (the response's own).
std::vector<R_CERT *> response_certs(R_OCSP_RESP *resp)
{
    std::vector<R_CERT *> out;
    int32_t count = 0;
    if (R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_CERT_COUNT, &count) != R_ERROR_NONE)
        return out;
    for (int32_t i = 0; i < count; ++i) {
        // The index goes in and the certificate comes back in the same structure. The pointer is
        // borrowed, so whoever keeps it adds a reference first.
        R_OCSP_CERT_AT at{i, nullptr};
        if (R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_CERT, &at) == R_ERROR_NONE && at.cert != nullptr)
            out.push_back(at.cert);
    }
    return out;
}

// The issuer of cert: a store certificate of its issuer name whose key verifies it, else one of the response's.
// Returns a certificate with a reference of the caller's, or null.
R_CERT *find_issuer(R_SSL *s, R_CERT *cert, const std::vector<R_CERT *> &extra)
{
    R_CERT_NAME *issuer = nullptr;
    if (R_CERT_get_info(cert, R_CERT_INFO_ISSUER_NAME, &issuer) == R_ERROR_NONE && issuer != nullptr) {
        R_STORE_CRITERIA c{};
        c.mask = ~0u;
        c.data = issuer;
        std::vector<Found> found = store_search(s->ctx->store, R_STORE_KIND_SUBJECT, c);
        R_CERT *hit = nullptr;
        // Several store certificates can share a subject name, for instance after a CA changed its
        // key, so each candidate is tried until one key verifies cert. The hit is nulled in the
        // list, so release() leaves its reference to the caller.
        for (Found &f : found)
            if (hit == nullptr && signs_cert(f.cert, cert)) {
                hit = f.cert;
                f.cert = nullptr;
            }
        release(found);
        if (hit != nullptr)
            return hit;
    }
    R_CERT_INFO_TYPED want;
    if (!typed(cert, R_CERT_INFO_ISSUER, &want))
        return nullptr;
    // Carried certificates are matched by the raw bytes of the name. The reference is added last,
    // only once name and signature fit, so rejected candidates need no cleanup.
    for (R_CERT *x : extra) {
        R_CERT_INFO_TYPED subj;
        if (typed(x, R_CERT_INFO_SUBJECT, &subj) && same(subj.data, subj.len, want.data, want.len) &&
            signs_cert(x, cert) && R_CERT_ctrl(x, R_CERT_CTRL_ADD_REF, nullptr) == R_ERROR_NONE)
            return x;
    }
    return nullptr;
}

// The work of one check; reason is the first failure's, 0 when every step passed.
class StapleCheck {
public:
    StapleCheck(R_SSL *s, R_VERIFY_CTX *vctx, R_OCSP_RESP *resp) : s_(s), vctx_(vctx), resp_(resp) {}
    ~StapleCheck()
    {
        // Covers every way out of run(), so its early returns release nothing themselves. signer_
        // is still null when find_signer was not reached or found nobody.
        R_CERT_delete(signer_);
    }
    // 0 with *status set, or a toolkit status.
    int run(int *status);

private:
    int find_single(R_CERT *peer, R_OCSP_SINGLE *out);
    int check_times(const R_OCSP_SINGLE &single);
    int find_signer();
    int authorise(R_CERT *peer);
    bool listed_by_client();

    R_SSL *s_;
    R_VERIFY_CTX *vctx_;
    R_OCSP_RESP *resp_;
    R_CERT *signer_ = nullptr;  // a reference of ours
    // Whether the signer's store record carries the trusted bit. It matters only when the signer
    // is neither the issuer nor its delegate.
    bool trusted_ = false;
};

// Walks the single responses and takes the first whose serial number and issuer name hash fit the
// peer certificate. Unreadable entries are passed over. The name is hashed anew for each candidate
// because every entry names its own hash algorithm; comparing the serial first avoids most of that
// work.
int StapleCheck::find_single(R_CERT *peer, R_OCSP_SINGLE *out)
{
    R_ITEM serial{0, nullptr};
    R_CERT_INFO_TYPED issuer;
    if (R_CERT_get_info(peer, R_CERT_INFO_SERIAL, &serial) != R_ERROR_NONE || !typed(peer, R_CERT_INFO_ISSUER, &issuer))
        return R_SSL_R_OCSP_RESPONSE_NOT_THE_SERVER_CERTIFICATE;
    int32_t count = 0;
    R_OCSP_RESP_get_info(resp_, R_OCSP_RESP_INFO_SINGLE_COUNT, &count);
    for (int32_t i = 0; i < count; ++i) {
        R_OCSP_SINGLE single{};
        single.index = i;
        if (R_OCSP_RESP_get_info(resp_, R_OCSP_RESP_INFO_SINGLE, &single) != R_ERROR_NONE)
            continue;
        if (!same(single.cert_id.serial.data, single.cert_id.serial.len, serial.data, serial.len))
            continue;
        Bytes name_hash = digest(s_, single.cert_id.hash_alg, issuer.data, issuer.len);
        // An empty digest means it could not be made. Without this test it would equal an empty
        // hash field, since same() accepts two empty ranges.
        if (name_hash.empty() || !same(single.cert_id.issuer_name_hash.data, single.cert_id.issuer_name_hash.len,
                                       name_hash.data(), name_hash.size()))
            continue;
        *out = single;
        return 0;
    }
    return R_SSL_R_OCSP_RESPONSE_NOT_THE_SERVER_CERTIFICATE;
}

// Requires thisUpdate < now < nextUpdate, with both ends excluded. An unreadable clock or
// thisUpdate is reported as "in the future", and an unreadable nextUpdate as "in the past".
int StapleCheck::check_times(const R_OCSP_SINGLE &single)
{
    int64_t now = 0, this_update = 0, next_update = 0;
    if (!now_seconds(s_, &now) || !seconds_of(single.this_update.text, &this_update))
        return R_SSL_R_OCSP_RESPONSE_THIS_UPDATE_TIME_IN_THE_FUTURE;
    const bool has_next = single.next_update.text[0] != 0;
    if (has_next && (!seconds_of(single.next_update.text, &next_update) || now >= next_update))
        return R_SSL_R_OCSP_RESPONSE_NEXT_UPDATE_TIME_IN_THE_PAST;
    if (this_update >= now)
        return R_SSL_R_OCSP_RESPONSE_THIS_UPDATE_TIME_IN_THE_FUTURE;
    // The age limit applies only without a nextUpdate. With the default of 60, a thisUpdate 59
    // seconds old passes and one 60 seconds old is refused.
    int32_t max_age = kDefaultMaxAge;
    R_VERIFY_CTX_get_info(vctx_, R_VERIFY_CTX_INFO_OCSP_MAX_AGE, &max_age);
    if (!has_next && this_update <= now - max_age)
        return R_SSL_R_OCSP_RESPONSE_THIS_UPDATE_TIME_IS_TOO_LONG_AGO;
    return 0;
}

// The signer: first among the store's certificates of the responder identifier, then among the response's.
int StapleCheck::find_signer()
{
    // The kind starts at -1, which is neither known kind, so an identifier that was not filled in
    // is refused.
    R_OCSP_RESPONDER_ID rid{-1, {0, nullptr}};
    if (R_OCSP_RESP_get_info(resp_, R_OCSP_RESP_INFO_RESPONDER_ID, &rid) != R_ERROR_NONE ||
        (rid.kind != kResponderByName && rid.kind != kResponderByKey))
        return -R_ERROR_BAD_TYPE;
    std::vector<Found> found;
    R_CERT_NAME *name = nullptr;
    R_STORE_CRITERIA c{};
    c.mask = ~0u;
    if (rid.kind == kResponderByName) {
        unsigned int used = 0;
        // A name that cannot be parsed is not an error: found stays empty and the search goes on
        // among the response's certificates.
        if (R_CERT_NAME_from_binary(s_->ctx->cert_ctx, s_->mem, rid.value.len, rid.value.data, &used, &name) ==
            R_ERROR_NONE) {
            c.data = name;
            found = store_search(s_->ctx->store, R_STORE_KIND_SUBJECT, c);
        }
    } else {
        c.data = rid.value.data;
        c.len = rid.value.len;
        found = store_search(s_->ctx->store, R_STORE_KIND_KEY_HASH, c);
    }
    // The identifier only proposes candidates; the signer is the first whose key verifies the
    // response. The trusted bit comes from that same store record, and nulling f.cert moves its
    // reference into signer_.
    for (Found &f : found)
        if (signer_ == nullptr && signs_response(resp_, f.cert)) {
            signer_ = f.cert;
            f.cert = nullptr;
            trusted_ = (f.value & R_STORE_VALUE_TRUSTED) != 0;
        }
    release(found);
    // The criteria point at this name, so it has to outlive the search above.
    R_CERT_NAME_delete(&name);
    if (signer_ != nullptr)
        return 0;
    std::vector<R_CERT *> carried = response_certs(resp_);
    if (carried.empty())
        return R_SSL_R_OCSP_RESPONDERS_CERT_NOT_IN_STORE;
    // Tells two failures apart: no carried certificate fits the identifier, or one fits but was
    // not accepted as signer.
    bool matched = false;
    for (R_CERT *x : carried) {
        R_CERT_INFO_TYPED subj;
        const bool named = rid.kind == kResponderByName ? typed(x, R_CERT_INFO_SUBJECT, &subj) &&
                                                              same(subj.data, subj.len, rid.value.data, rid.value.len)
                                                        : key_hash_matches(s_, x, rid.value.data, rid.value.len);
        if (!named)
            continue;
        matched = true;
        if (signs_response(resp_, x) && R_CERT_ctrl(x, R_CERT_CTRL_ADD_REF, nullptr) == R_ERROR_NONE) {
            signer_ = x;
            // Being carried in the response says nothing about trust, so the store is asked again.
            // It may well hold this certificate although the search above missed it, as when the
            // responder sent the hash of the key bits and the store indexes the hash of the whole
            // subjectPublicKeyInfo.
            trusted_ = trusted_in_store(s_->ctx->store, x);
            return 0;
        }
    }
    return matched ? R_SSL_R_OCSP_RESPONSE_SIGNATURE_CHECK_FAILED : R_SSL_R_OCSP_RESPONDERS_CERT_NOT_IN_STORE;
}

// Whether the client named the signer in its status_request responder list.
bool StapleCheck::listed_by_client()
{
    // Reads back the extension this side holds for the connection. A missing extension, missing
    // data or a failed parse all mean "not listed".
    TLS_EXT *ext = nullptr;
    TLS_EXT_DATA data{0, nullptr};
    if (s_->ext_list == nullptr ||
        TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(s_->ext_list, TLS_EXT_TYPE_STATUS_REQUEST, &ext, nullptr) != 0 ||
        ext == nullptr || TLS_EXT_GET_INFO(ext, TLS_EXT_INFO_DATA, &data) != 0 || data.data == nullptr)
        return false;
    TLS_STATUS_REQ *req = nullptr;
    if (tls_ext_status_req_parse(data.data, data.len, &req) != 0)
        return false;
    R_CERT_INFO_TYPED subj;
    const bool has_subj = typed(signer_, R_CERT_INFO_SUBJECT, &subj);
    bool listed = false;
    // Ends at the first entry that names the signer. An entry that cannot be decoded is skipped,
    // so it does not hide later ones.
    for (size_t i = 0; !listed && i < tls_ext_status_req_responder_count(req); ++i) {
        const unsigned char *entry = nullptr, *id = nullptr;
        size_t entry_len = 0, id_len = 0;
        int kind = 0;
        if (tls_ext_status_req_get_responder(req, i, &entry, &entry_len) != 0 ||
            tls_ext_status_req_responder_id(entry, entry_len, &kind, &id, &id_len) != 0)
            continue;
        if (kind == TLS_RESPONDER_BY_NAME)
            listed = has_subj && same(id, id_len, subj.data, subj.len);
        else if (kind == TLS_RESPONDER_BY_KEY)
            listed = key_hash_matches(s_, signer_, id, id_len);
    }
    tls_ext_status_req_free(req);
    return listed;
}

// Tries the three grounds in turn: signer issued the peer, signer was delegated by the peer's
// issuer, signer is trusted and was named by the client. Needs signer_ to be set, so find_signer
// must have succeeded.
int StapleCheck::authorise(R_CERT *peer)
{
    // The issuing CA signs for its own certificates.
    if (signs_cert(signer_, peer))
        return 0;
    // A responder the issuer delegated to: id-kp-OCSPSigning and the same issuer as the peer certificate.
    const SSL_OID_BYTES ocsp_signing{kKpOcspSigning, sizeof kKpOcspSigning};
    if (ssl_cert_has_ext_usage(signer_, &ocsp_signing, 1)) {
        std::vector<R_CERT *> carried = response_certs(resp_);
        R_CERT *a = find_issuer(s_, peer, carried);
        R_CERT *b = find_issuer(s_, signer_, carried);
        // Both issuers must be found: same_cert would call two nulls equal, and two failed lookups
        // would then pass as a common issuer.
        const bool delegated = a != nullptr && b != nullptr && same_cert(a, b);
        R_CERT_delete(a);
        R_CERT_delete(b);
        if (delegated)
            return 0;
    }
    if (!trusted_)
        return R_SSL_R_OCSP_RESPONDERS_CERT_NOT_IN_STORE;
    // Trust alone does not suffice; a trusted signer the client did not name gets a reason of its
    // own.
    return listed_by_client() ? 0 : R_SSL_R_OCSP_RESPONDER_ID_DID_NOT_MATCH;
}

// Each step runs only while reason is 0, so the first failure is the one reported. *status stays
// unknown until all steps have passed; a revoked or unknown certificate then returns a reason with
// *status already set.
int StapleCheck::run(int *status)
{
    *status = R_OCSP_CERT_UNKNOWN;
    int32_t rs = -1;
    if (R_OCSP_RESP_get_info(resp_, R_OCSP_RESP_INFO_STATUS, &rs) != R_ERROR_NONE || rs != R_OCSP_RESP_SUCCESSFUL)
        return R_SSL_R_OCSP_RESPONSE_STATUS_NOT_SUCCESS;
    R_CERT **chain = nullptr;
    int count = 0;
    if (!ssl_clnt_peer_chain(s_, &chain, &count) || count < 1 || chain[0] == nullptr)
        return -R_ERROR_NOT_FOUND;
    R_CERT *peer = chain[0];
    R_OCSP_SINGLE single{};
    int reason = find_single(peer, &single);
    if (reason == 0)
        reason = check_times(single);
    if (reason == 0)
        reason = find_signer();
    if (reason == 0)
        reason = authorise(peer);
    if (reason != 0)
        return reason;
    *status = single.status;
    if (single.status == R_OCSP_CERT_REVOKED)
        return R_SSL_R_OCSP_RESPONSE_CERTIFICATE_STATUS_IS_REVOKED;
    if (single.status == R_OCSP_CERT_UNKNOWN)
        return R_SSL_R_OCSP_RESPONSE_CERTIFICATE_STATUS_IS_UNKNOWN;
    return 0;
}

}  // namespace

extern "C" {

// The return value tells whether the check could be made, not how it ended: a failed step still
// returns R_ERROR_NONE, with *cert_status unknown and the reason in the error queue. Callers must
// therefore read *cert_status.
int VERIFY_VALIDATE_OCSP_RESPONSE(R_VERIFY_STATE *state, R_OCSP_RESP *resp, int *cert_status)
{
    if (state == nullptr || resp == nullptr || cert_status == nullptr)
        return R_ERROR_NULL_ARG;
    *cert_status = R_OCSP_CERT_UNKNOWN;
    void *owner = nullptr;
    R_VERIFY_CTX *vctx = nullptr;
    if (R_VERIFY_STATE_get_info(state, R_VERIFY_STATE_INFO_OWNER, &owner) != R_ERROR_NONE || owner == nullptr ||
        R_VERIFY_STATE_get_ctx(state, &vctx) != R_ERROR_NONE)
        return R_ERROR_NULL_ARG;
    // Relies on the verify state's owner being the connection; a state with another kind of owner
    // must not be passed in.
    auto *s = static_cast<R_SSL *>(owner);
    int status = R_OCSP_CERT_UNKNOWN;
    StapleCheck check(s, vctx, resp);
    const int reason = check.run(&status);
    // Negative: the check could not be made at all (a toolkit status).
    if (reason < 0)
        return -reason;
    // Revoked and unknown are recorded here too, although they count as findings below.
    if (reason != 0)
        ssl_put_error(s, R_ERR_LIB_SSL, kFunc, reason, __FILE__, __LINE__);
    // A revoked or unknown certificate is a finding about the certificate, not a failed check.
    const bool finding = reason == 0 || reason == R_SSL_R_OCSP_RESPONSE_CERTIFICATE_STATUS_IS_REVOKED ||
                         reason == R_SSL_R_OCSP_RESPONSE_CERTIFICATE_STATUS_IS_UNKNOWN;
    *cert_status = finding ? status : R_OCSP_CERT_UNKNOWN;
    return R_ERROR_NONE;
}

// Returns 1 only when the certificate has the extension and every OID of the list is in it; an
// absent or malformed extension gives 0. With a count of 0, a readable extension is enough.
int ssl_cert_has_ext_usage(R_CERT *cert, const SSL_OID_BYTES *oids, size_t count)
{
    VfyExt eku;
    VfyDer seq;
    if (cert == nullptr || r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(kEkuNumber), 3, &eku) != R_ERROR_NONE ||
        !eku.present || r_vfy_der_read(eku.value, eku.len, &seq) != R_ERROR_NONE || seq.tag != kTagSeq)
        return 0;
    for (size_t i = 0; i < count; ++i) {
        bool hit = false;
        // Starts over for each wanted OID, so the order in the certificate does not matter. The
        // walk stops at a hit, and a malformed element met before one fails the whole test.
        for (size_t p = 0; !hit && p < seq.len;) {
            VfyDer el;
            if (r_vfy_der_read(seq.body + p, seq.len - p, &el) != R_ERROR_NONE)
                return 0;
            // Moves past tag, length and content: an 8-byte OID has whole_len 10 and len 8, so p
            // grows by 10 and the difference tested next is 2.
            p += el.whole_len;
            // Only elements of a one-byte length count.
            hit = el.whole_len - el.len == 2 && same(el.body, el.len, oids[i].data, oids[i].len);
        }
        if (!hit)
            return 0;
    }
    return 1;
}

}  // extern "C"
