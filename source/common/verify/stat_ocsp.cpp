// The OCSP check module: for each chain entry a response is taken from the
// state's provider or fetched through the context's transport, validated
// (by the caller's checking function, else here), and its certificate status
// becomes the entry's status.
//
// A response is believed only when it is signed by the certificate's issuer
// or by a responder certificate that issuer gave id-kp-OCSPSigning, speaks
// of the CertID that was asked, echoes the nonce that was sent and is
// current; anything else reads as an unknown status.
#include "source/common/verify/stat_ocsp.h"

#include "r_cr.h"
#include "r_error.h"
#include "source/common/verify/r_vfy_int.h"
#include "source/common/verify/r_vfy_res.h"

#include <cstring>
#include <new>

namespace {

// Object identifiers are kept as content octets, without tag and length, because the readers below
// compare them with the length and body of an already decoded element.
constexpr unsigned char kAiaOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
constexpr unsigned char kAdOcspOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
constexpr unsigned char kEkuOid[] = {0x55, 0x1d, 0x25};
constexpr unsigned char kKpOcspSigning[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x09};
constexpr uint8_t kTagSeq = 0x30;
constexpr uint8_t kTagOid = 0x06;
// Context tag 6 in its primitive form, 0x80 + 6: the uniformResourceIdentifier choice of a
// GeneralName, which is implicitly tagged, so the body is the text itself.
constexpr uint8_t kTagUri = 0x86;
constexpr unsigned int kCertIdRoom = 2 * 64 + 64;
// Length of "YYYYMMDDhhmmss". Times are cut to this length before they are compared, so whatever
// follows the seconds plays no part.
constexpr size_t kTimeDigits = 14;

/* The first OCSP location URI of a certificate's authorityInfoAccess: 0 and the
 * text, R_ERROR_NOT_FOUND without one (or when the first OCSP description is not
 * a URI), R_ERROR_BAD_DATA for malformed DER. */
int aia_ocsp_uri(R_CERT *cert, std::string *out)
{
    // The loop walks the AccessDescription entries, each a SEQUENCE of a method OID and a
    // location. Entries with another method are skipped, but they must still decode, or the whole
    // extension is reported as bad data.
    VfyExt ext;
    int st = r_vfy_cert_ext(cert, kAiaOid, sizeof(kAiaOid), &ext);
    if (st != R_ERROR_NONE)
        return st;
    if (!ext.present)
        return R_ERROR_NOT_FOUND;
    VfyDer seq;
    if (r_vfy_der_read(ext.value, ext.len, &seq) != R_ERROR_NONE || seq.tag != kTagSeq)
        return R_ERROR_BAD_DATA;
    const unsigned char *p = seq.body;
    const unsigned char *end = seq.body + seq.len;
    while (p < end) {
        VfyDer ad, method, loc;
        if (r_vfy_der_read(p, static_cast<size_t>(end - p), &ad) != R_ERROR_NONE || ad.tag != kTagSeq)
            return R_ERROR_BAD_DATA;
        // Advancing before the entry is examined lets the continue below move on to the next
        // description instead of reading the same one again.
        p += ad.whole_len;
        // The location starts right after the method, so its room is the entry's body less the
        // method's whole encoding, header included. Using method.len there would let the read run
        // past the entry.
        if (r_vfy_der_read(ad.body, ad.len, &method) != R_ERROR_NONE || method.tag != kTagOid ||
            r_vfy_der_read(method.body + method.len, ad.len - method.whole_len, &loc) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (method.len != sizeof(kAdOcspOid) || std::memcmp(method.body, kAdOcspOid, sizeof(kAdOcspOid)) != 0)
            continue;
        if (loc.tag != kTagUri)
            return R_ERROR_NOT_FOUND; /* a directoryName or another form: no location */
        out->assign(reinterpret_cast<const char *>(loc.body), loc.len);
        return R_ERROR_NONE;
    }
    return R_ERROR_NOT_FOUND;
}

// Whether the certificate's extendedKeyUsage lists OCSP signing. A missing extension, or malformed
// DER met before the purpose is found, counts as no, so a certificate without an explicit grant
// cannot act as responder. No other purpose is accepted in its place.
bool has_ocsp_signing(R_CERT *cert)
{
    VfyExt ext;
    if (r_vfy_cert_ext(cert, kEkuOid, sizeof(kEkuOid), &ext) != R_ERROR_NONE || !ext.present)
        return false;
    VfyDer seq;
    if (r_vfy_der_read(ext.value, ext.len, &seq) != R_ERROR_NONE || seq.tag != kTagSeq)
        return false;
    const unsigned char *p = seq.body;
    const unsigned char *end = seq.body + seq.len;
    while (p < end) {
        VfyDer oid;
        if (r_vfy_der_read(p, static_cast<size_t>(end - p), &oid) != R_ERROR_NONE || oid.tag != kTagOid)
            return false;
        p += oid.whole_len;
        if (oid.len == sizeof(kKpOcspSigning) && std::memcmp(oid.body, kKpOcspSigning, oid.len) == 0)
            return true;
    }
    return false;
}

// Two results have to agree: the return code tells whether the verification could be carried out,
// and valid tells whether the signature matched. Testing the return code alone would accept a
// wrong signature.
bool response_signed_by(R_OCSP_RESP *resp, R_CERT *cert)
{
    R_PKEY *key = nullptr;
    if (R_CERT_get_info(cert, R_CERT_INFO_PKEY, &key) != R_ERROR_NONE || key == nullptr)
        return false;
    int valid = 0;
    return R_OCSP_RESP_verify(resp, key, &valid) == R_ERROR_NONE && valid == 1;
}

/* The issuer itself, or a certificate of the response that the issuer signed
 * for OCSP signing. */
bool authorized_signature(R_OCSP_RESP *resp, R_CERT *issuer)
{
    if (response_signed_by(resp, issuer))
        return true;
    // From here on a delegated responder is looked for. The issuer's subject name and key are
    // fetched once, since every candidate is measured against both; without either, no delegation
    // can be shown.
    const unsigned char *subject = nullptr;
    size_t subject_len = 0;
    R_PKEY *issuer_key = nullptr;
    if (r_vfy_cert_name(issuer, true, &subject, &subject_len) != R_ERROR_NONE ||
        R_CERT_get_info(issuer, R_CERT_INFO_PKEY, &issuer_key) != R_ERROR_NONE || issuer_key == nullptr)
        return false;
    int32_t count = 0;
    if (R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_CERT_COUNT, &count) != R_ERROR_NONE)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        // The index goes in and the certificate comes back in the same structure. A certificate
        // that cannot be read is passed over, so that a later one may still qualify.
        R_OCSP_CERT_AT at{i, nullptr};
        if (R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_CERT, &at) != R_ERROR_NONE || at.cert == nullptr)
            continue;
        const unsigned char *iss = nullptr;
        size_t iss_len = 0;
        int sig_ok = 0;
        // A candidate must name the issuer as its own issuer, carry the OCSP signing purpose and
        // bear a signature made with the issuer's key. Names alone prove nothing, as anyone can
        // write them; the signature binds the candidate to the issuer. Only direct issuance
        // counts, no longer path is built.
        if (r_vfy_cert_name(at.cert, false, &iss, &iss_len) != R_ERROR_NONE ||
            !r_vfy_names_equal(iss, iss_len, subject, subject_len) || !has_ocsp_signing(at.cert) ||
            R_CERT_verify_signature(at.cert, issuer_key, &sig_ok) != R_ERROR_NONE || sig_ok != 1)
            continue;
        if (response_signed_by(resp, at.cert))
            return true;
    }
    return false;
}

// Two empty items are equal. The length test keeps memcmp away from items without data, whose
// pointer may be null.
bool item_equal(const R_ITEM &a, const R_ITEM &b)
{
    return a.len == b.len && (a.len == 0 || std::memcmp(a.data, b.data, a.len) == 0);
}

/* Days since 1970-01-01 of a civil date. */
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Years are counted from March, so that the leap day comes last and month lengths follow one
    // formula. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097
    // + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* Seconds of a "YYYYMMDDhhmmss" prefix. */
int64_t seconds_of(const std::string &t)
{
    // stoll throws on text that does not start with a number, so the argument must hold 14 digits.
    // "19700102000001" gives 1 * 86400 + 1 = 86401.
    auto num = [&t](size_t at, size_t n) { return std::stoll(t.substr(at, n)); };
    return days_from_civil(num(0, 4), num(4, 2), num(6, 2)) * 86400 + num(8, 2) * 3600 + num(10, 2) * 60 + num(12, 2);
}

/* The module's own validation: the certificate status the response gives
 * about `id`, or unknown when the response cannot be believed. */
int own_check(R_VERIFY_STATE *state, R_OCSP_RESP *resp, R_CERT *issuer, const R_OCSP_CERT_ID &id, const R_ITEM *nonce)
{
    // The checks run from the response as a whole down to the single entry: nothing about the
    // certificate is read until the signature has been accepted. Each failure gives the unknown
    // status, not an error code, so the caller's tolerance flag decides what it means.
    int32_t rs = -1;
    R_ITEM type{0, nullptr};
    if (R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_STATUS, &rs) != R_ERROR_NONE || rs != R_OCSP_RESP_SUCCESSFUL ||
        R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_TYPE, &type) != R_ERROR_NONE)
        return R_OCSP_CERT_UNKNOWN;
    if (!authorized_signature(resp, issuer))
        return R_OCSP_CERT_UNKNOWN;
    // A null nonce means there is none to compare, as with a provider's response, and the check is
    // skipped. Otherwise a response with a missing or different nonce is refused, which stops an
    // older signed answer from being replayed.
    if (nonce != nullptr) {
        R_ITEM got{0, nullptr};
        if (R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_NONCE, &got) != R_ERROR_NONE || !item_equal(got, *nonce))
            return R_OCSP_CERT_UNKNOWN;
    }
    std::string now;
    if (r_vfy_now(state->ctx, &now) != R_ERROR_NONE || now.size() < kTimeDigits)
        return R_OCSP_CERT_UNKNOWN;
    // Both sides are now fixed-width digits, most significant first, so plain string comparison
    // orders them in time.
    now.resize(kTimeDigits);
    // The count stays 0 if it cannot be read; the loop is then skipped and the result is unknown.
    int32_t count = 0;
    R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE_COUNT, &count);
    for (int32_t i = 0; i < count; ++i) {
        R_OCSP_SINGLE s{};
        s.index = i;
        if (R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE, &s) != R_ERROR_NONE)
            continue;
        // All four parts must match. Serial numbers are unique only within one issuer, and hashes
        // can be compared only when made with the same algorithm.
        if (s.cert_id.hash_alg != id.hash_alg || !item_equal(s.cert_id.issuer_name_hash, id.issuer_name_hash) ||
            !item_equal(s.cert_id.issuer_key_hash, id.issuer_key_hash) || !item_equal(s.cert_id.serial, id.serial))
            continue;
        // The first entry with the matching identifier decides. If it is not yet valid or is out
        // of date the result is unknown, even when a later entry matches too.
        const std::string this_update(s.this_update.text, kTimeDigits);
        if (now < this_update)
            return R_OCSP_CERT_UNKNOWN;
        // An empty nextUpdate text means the responder gave none, and max_age then limits the age
        // in seconds. Both limits are inclusive: with max_age 300, a thisUpdate of 12:00:00 is
        // accepted at 12:05:00 and refused one second later.
        if (s.next_update.text[0] != 0) {
            if (std::string(s.next_update.text, kTimeDigits) < now)
                return R_OCSP_CERT_UNKNOWN;
        } else if (seconds_of(now) - seconds_of(this_update) > state->ctx->ocsp.max_age) {
            return R_OCSP_CERT_UNKNOWN;
        }
        return s.status;
    }
    return R_OCSP_CERT_UNKNOWN;
}

// What fetch hands back. The caller owns resp and frees it on every path. The nonce is copied into
// the structure because the request is freed before own_check compares it.
struct Fetched {
    R_OCSP_RESP *resp = nullptr;
    int status = R_OCSP_CERT_UNKNOWN;
    bool sent_nonce = false;
    unsigned char nonce[2 + R_OCSP_NONCE_LEN + 64] = {};
    unsigned int nonce_len = 0;
};

// Builds the request, signs it if a key is set and passes it to the transport. st carries the
// first error through the building steps, so later ones are skipped and the single free at the end
// is still reached. The transport receives the address of issuer, so a certificate it puts there
// is the one own_check uses.
int fetch(R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_CERT **issuer, R_OCSP_CTX *octx, const R_OCSP_CERT_ID &id,
          Fetched *out)
{
    const VfyOcspSettings &cfg = state->ctx->ocsp;
    out->status = R_OCSP_CERT_UNKNOWN;
    if (cfg.transport.fn == nullptr)
        return R_ERROR_FAILED;
    R_OCSP_REQ *req = nullptr;
    int st = R_OCSP_REQ_new(octx, &req);
    if (st == R_ERROR_NONE)
        st = R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_VERSION, &cfg.request_value);
    if (st == R_ERROR_NONE && cfg.requestor.get() != nullptr) {
        R_CERT_INFO_TYPED subject{};
        st = R_CERT_get_info(cfg.requestor.get(), R_CERT_INFO_SUBJECT, &subject);
        if (st == R_ERROR_NONE) {
            // 4 is the directoryName choice of GeneralName; the requestor is named by its
            // certificate's subject.
            const R_OCSP_GENERAL_NAME name{4, R_ITEM{subject.len, subject.data}};
            st = R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_REQUESTOR, &name);
        }
    }
    for (size_t i = 0; st == R_ERROR_NONE && i < cfg.req_certs.size(); ++i) {
        const R_OCSP_CERT_AT at{R_OCSP_CERT_LAST, cfg.req_certs[i].get()};
        st = R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_ADD_CERT, &at);
    }
    if (st == R_ERROR_NONE) {
        R_OCSP_SINGLE single{};
        single.cert_id = id;
        st = R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_ADD_SINGLE, &single);
    }
    /* the certificate's own location serves this request only: a shared context keeps the caller's setting */
    state->has_ocsp_location = false;
    state->ocsp_location.clear();
    if (st == R_ERROR_NONE && !cfg.has_location) {
        try {
            // A certificate without a usable location is no error here: the flag stays false and
            // the transport is still called. Only running out of memory stops the request.
            if (aia_ocsp_uri(entry->cert, &state->ocsp_location) == R_ERROR_NONE)
                state->has_ocsp_location = true;
        } catch (const std::bad_alloc &) {
            st = R_ERROR_ALLOC_FAILURE;
        }
    }
    // One attempt: encode, note the nonce, send. It runs again for each signature algorithm tried,
    // so the noted nonce belongs to the request sent last.
    auto call = [&]() {
        R_ITEM nonce{0, nullptr};
        unsigned int len = 0;
        /* encoding runs the nonce rule, so the nonce read next is the one on the wire */
        int s = R_OCSP_REQ_to_binary(req, 0, nullptr, &len);
        out->sent_nonce = false;
        if (s == R_ERROR_NONE && R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_NONCE, &nonce) == R_ERROR_NONE &&
            nonce.len <= sizeof(out->nonce)) {
            std::memcpy(out->nonce, nonce.data, nonce.len);
            out->nonce_len = nonce.len;
            out->sent_nonce = true;
        }
        if (s != R_ERROR_NONE)
            return s;
        int claimed = R_OCSP_CERT_UNKNOWN;
        R_OCSP_RESP *resp = nullptr;
        s = cfg.transport.fn(state->ctx, octx, state, entry, issuer, req, cfg.transport.arg, &claimed, &resp);
        if (s != R_ERROR_NONE) {
            // A response handed over together with an error is freed here and never reaches out,
            // so the caller cannot take it for a result.
            R_OCSP_RESP_free(resp);
            return s != 0 ? s : R_ERROR_FAILED;
        }
        out->resp = resp;
        out->status = claimed;
        return R_ERROR_NONE;
    };
    if (st == R_ERROR_NONE && cfg.sign_key != nullptr) {
        // Starting from failure means that a key with no configured algorithm, or none it can sign
        // with, ends in an error and the request is never sent unsigned.
        st = R_ERROR_FAILED;
        for (int a = 0; a < 3 && cfg.sig_algs[a] != 0; ++a) {
            const int s = R_OCSP_REQ_sign(req, cfg.requestor.get(), cfg.sign_key, cfg.sig_algs[a]);
            if (s == R_ERROR_BAD_VALUE)
                continue; /* an algorithm this key cannot sign with */
            if (s != R_ERROR_NONE) {
                st = s;
                break;
            }
            // A failed transport leads to the next algorithm, since the responder may not accept
            // the first one. Any signing error other than R_ERROR_BAD_VALUE ends the attempts.
            st = call();
            if (st == R_ERROR_NONE)
                break;
        }
    } else if (st == R_ERROR_NONE) {
        st = call();
    }
    R_OCSP_REQ_free(req);
    return st;
}

}  // namespace

// The identifier fixes the type out must point to; nothing checks it. Pointers handed out refer to
// the settings' own storage, so a location or certificate list must not be used after that setting
// is replaced.
int r_vfy_ocsp_ctx_get(const VfyOcspSettings &s, int id, void *out)
{
    switch (id) {
    case R_VERIFY_CTX_INFO_OCSP_TRANSPORT: *static_cast<R_VERIFY_OCSP_TRANSPORT *>(out) = s.transport; return 0;
    case R_VERIFY_CTX_INFO_OCSP_REQUESTOR: *static_cast<R_CERT **>(out) = s.requestor.get(); return 0;
    case R_VERIFY_CTX_INFO_OCSP_SIGN_KEY: *static_cast<R_PKEY **>(out) = s.sign_key; return 0;
    case R_VERIFY_CTX_INFO_OCSP_REQ_CERTS:
        *static_cast<R_CERT *const **>(out) = s.req_cert_view.empty() ? nullptr : s.req_cert_view.data();
        return 0;
    case R_VERIFY_CTX_INFO_OCSP_LOCATION:
        *static_cast<const char **>(out) = s.has_location ? s.location.c_str() : nullptr;
        return 0;
    case R_VERIFY_CTX_INFO_CRYPTO: *static_cast<void **>(out) = s.crypto; return 0;
    // Copies the whole array, so out needs room for all its elements, not for a pointer.
    case R_VERIFY_CTX_INFO_OCSP_SIG_ALGS: std::memcpy(out, s.sig_algs, sizeof(s.sig_algs)); return 0;
    case R_VERIFY_CTX_INFO_OCSP_CHECK_MODE: *static_cast<int32_t *>(out) = s.check_mode; return 0;
    case R_VERIFY_CTX_INFO_OCSP_MAX_AGE: *static_cast<int32_t *>(out) = s.max_age; return 0;
    case R_VERIFY_CTX_INFO_OCSP_CHECK: *static_cast<R_VERIFY_OCSP_CHECK_FN *>(out) = s.check; return 0;
    default: return R_ERROR_BAD_VALUE;
    }
}

int r_vfy_ocsp_ctx_set(VfyOcspSettings &s, int id, const void *value)
{
    try {
        switch (id) {
        case R_VERIFY_CTX_INFO_OCSP_TRANSPORT:
            if (value == nullptr)
                return R_ERROR_NULL_ARG;
            s.transport = *static_cast<const R_VERIFY_OCSP_TRANSPORT *>(value);
            return 0;
        case R_VERIFY_CTX_INFO_OCSP_REQUESTOR:
            s.requestor = VfyCertRef(static_cast<R_CERT *>(const_cast<void *>(value)));
            return 0;
        case R_VERIFY_CTX_INFO_OCSP_SIGN_KEY: s.sign_key = static_cast<R_PKEY *>(const_cast<void *>(value)); return 0;
        case R_VERIFY_CTX_INFO_OCSP_REQ_CERTS: {
            // Both lists are built aside and moved in at the end. If memory runs out halfway, the
            // exception leaves the previous setting whole. A null value or an empty list clears
            // it.
            std::vector<VfyCertRef> list;
            for (R_CERT *const *p = static_cast<R_CERT *const *>(value); p != nullptr && *p != nullptr; ++p)
                list.emplace_back(*p);
            std::vector<R_CERT *> view;
            for (const VfyCertRef &r : list)
                view.push_back(r.get());
            // The view ends with a null pointer for callers that walk it. An empty one gets no
            // terminator, and the getter reports it as a null pointer.
            if (!view.empty())
                view.push_back(nullptr);
            s.req_certs = std::move(list);
            s.req_cert_view = std::move(view);
            return 0;
        }
        case R_VERIFY_CTX_INFO_OCSP_LOCATION:
            // Null removes the setting, and fetch then falls back to the location in the
            // certificate.
            s.has_location = value != nullptr;
            s.location = value != nullptr ? static_cast<const char *>(value) : "";
            return 0;
        case R_VERIFY_CTX_INFO_CRYPTO: s.crypto = const_cast<void *>(value); return 0;
        case R_VERIFY_CTX_INFO_OCSP_SIG_ALGS: {
            if (value == nullptr)
                return R_ERROR_NULL_ARG;
            // Exactly three values are read. Zeros are squeezed out because fetch stops at the
            // first one: {0, 7, 9} is stored as {7, 9, 0}, where the original order would have
            // hidden both algorithms.
            const int32_t *ids = static_cast<const int32_t *>(value);
            int n = 0;
            int32_t next[3] = {0, 0, 0};
            for (int i = 0; i < 3; ++i)
                if (ids[i] != 0)
                    next[n++] = ids[i];
            std::memcpy(s.sig_algs, next, sizeof(next));
            return 0;
        }
        case R_VERIFY_CTX_INFO_OCSP_CHECK_MODE:
            if (value == nullptr)
                return R_ERROR_NULL_ARG;
            s.check_mode = *static_cast<const int32_t *>(value);
            return 0;
        case R_VERIFY_CTX_INFO_OCSP_MAX_AGE:
            if (value == nullptr)
                return R_ERROR_NULL_ARG;
            s.max_age = *static_cast<const int32_t *>(value);
            return 0;
        case R_VERIFY_CTX_INFO_OCSP_CHECK:
            // The value is the function pointer itself, not the address of one as for the
            // transport; null brings back the module's own validation.
            s.check = reinterpret_cast<R_VERIFY_OCSP_CHECK_FN>(const_cast<void *>(value));
            return 0;
        default: return R_ERROR_BAD_VALUE;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
}

// Checks one chain entry. Return codes report unusable arguments or a context that could not be
// created; a failed provider, transport or checking function is recorded in the state for this
// index while the call returns R_ERROR_NONE. Every exit after the context exists has to free both
// response and context.
int r_vfy_stat_ocsp(void * /*data*/, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index)
{
    if (state == nullptr || entry == nullptr || entry->cert == nullptr)
        return R_ERROR_NULL_ARG;
    if ((entry->flags & R_VERIFY_ENTRY_OCSP_DONE) != 0)
        return R_ERROR_NONE;
    const bool tolerate = (r_vfy_ctx_flags(state->ctx) & R_VERIFY_FLAG_TOLERATE_UNKNOWN) != 0;
    const VfyOcspSettings &cfg = state->ctx->ocsp;
    // The last entry has no certificate above it and is treated as its own issuer, as fits a
    // self-signed anchor.
    R_CERT *issuer = next != nullptr && next->cert != nullptr ? next->cert : entry->cert;
    R_OCSP_CTX *octx = nullptr;
    int st = R_OCSP_CTX_new(state->ctx->lib, state->mem, &octx);
    if (st != R_ERROR_NONE)
        return st;
    unsigned char id_buf[kCertIdRoom + 256];
    R_OCSP_CERT_ID id{};
    // Failure is only noted here. Fetching cannot go on without an identifier, but a provider's
    // response can still be judged by the caller's checking function.
    const bool have_id = R_OCSP_CERT_ID_compute(octx, entry->cert, issuer, &id, id_buf, sizeof(id_buf)) == 0;
    Fetched got;
    const bool provided = state->ocsp_provider != nullptr;
    if (provided) {
        if (state->ocsp_provider(state, octx, &got.resp) != 0) {
            r_vfy_state_set_status(state, R_VERIFY_STATUS_OCSP_RESPONSE, index);
            R_OCSP_RESP_free(got.resp);
            R_OCSP_CTX_free(octx);
            return R_ERROR_NONE;
        }
    } else if (!have_id || fetch(state, entry, &issuer, octx, id, &got) != R_ERROR_NONE) {
        r_vfy_state_set_status(state, R_VERIFY_STATUS_OCSP_TRANSPORT, index);
        R_OCSP_RESP_free(got.resp);
        R_OCSP_CTX_free(octx);
        return R_ERROR_NONE;
    }
    int status = got.status;
    // The caller's function takes part only in mode 1. It starts from the status the transport
    // claimed and may get a null response, as a transport can succeed without one. Otherwise the
    // claimed status is dropped and own_check decides.
    if (cfg.check != nullptr && cfg.check_mode == 1) {
        if (cfg.check(state, got.resp, &status) != 0) {
            r_vfy_state_set_status(state, R_VERIFY_STATUS_OCSP_CHECK, index);
            R_OCSP_RESP_free(got.resp);
            R_OCSP_CTX_free(octx);
            return R_ERROR_NONE;
        }
    } else if (got.resp != nullptr && have_id) {
        const R_ITEM nonce{got.nonce_len, got.nonce};
        status = own_check(state, got.resp, issuer, id, got.sent_nonce ? &nonce : nullptr);
    } else {
        status = R_OCSP_CERT_UNKNOWN;
    }
    // Tolerance turns only the unknown status into OK. Revoked stays revoked, and a value outside
    // the three known ones keeps the entry at revocation unknown.
    int32_t entry_status = R_VERIFY_STATUS_REVOCATION_UNKNOWN;
    if (status == R_OCSP_CERT_GOOD)
        entry_status = R_VERIFY_STATUS_OK;
    else if (status == R_OCSP_CERT_REVOKED)
        entry_status = R_VERIFY_STATUS_REVOKED;
    else if (status == R_OCSP_CERT_UNKNOWN && tolerate)
        entry_status = R_VERIFY_STATUS_OK;
    entry->status = entry_status;
    // The done flag makes a later call return at once and keep this status. A fetched answer sets
    // it whatever the status, a provider's answer only when good.
    if (provided && status != R_OCSP_CERT_GOOD)
        r_vfy_state_set_status(state, R_VERIFY_STATUS_OCSP_RESPONSE, 0);
    else
        entry->flags |= R_VERIFY_ENTRY_OCSP_DONE;
    R_OCSP_RESP_free(got.resp);
    R_OCSP_CTX_free(octx);
    return R_ERROR_NONE;
}

/* The runner takes the OCSP module last: resource identifier 0x10 in its order. */
constexpr unsigned int kOcspModuleId = 0x10;

const R_VERIFY_MODULE r_vfy_module_ocsp = {1, R_VERIFY_FLAG_OCSP, nullptr, nullptr, r_vfy_stat_ocsp, nullptr};

// A const object at namespace scope is normally private to its source file; extern "C" on the
// declaration gives it external linkage, so that it can be referred to from elsewhere.
extern "C" const R_RES_ITEM r_vfy_ocsp_item = {
    R_VERIFY_RES_TYPE,   R_VERIFY_RES_MODULE,       kOcspModuleId, 0,
    &r_res_provider_vks, r_res_item_method_default, nullptr,       &r_vfy_module_ocsp};
