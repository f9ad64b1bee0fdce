/*
 * CRL revocation module: the certificate is looked up in the CRLs of its
 * issuer (and of the CRL issuers its distribution points name) that the store
 * keeps. A CRL takes part only when its issuer's name and signature check out
 * (the signer being a chain certificate of that name, or a CRL-signing
 * certificate whose own path reaches the same trust anchor), it is current at
 * the verification time, complete and in scope for the certificate; the
 * status is settled once the CRLs that take part cover every reason.
 */
#include "r_store.h"
#include "source/common/cert/src/r_cert_cdp.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_int.h"
#include "source/common/verify/r_vfy_store.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kLibCert = 35;
constexpr int kFuncCrl = 132;
constexpr int kReasonNoCrlSign = 111;
constexpr const char *kCrlSource = "source\\common\\verify\\stat_crl.c";
constexpr uint32_t kCrlSign = 0x2;
constexpr uint32_t kCrlCheckFlags = 0x70000000u;
constexpr uint32_t kAnyCategory = 0xffffffffu;
constexpr size_t kMaxCandidates = 16;
constexpr unsigned int kDeltaIndicator = 27;
constexpr unsigned int kIssuingDistPoint = 28;
constexpr unsigned int kCrlDistPoints = 31;
constexpr uint8_t kSeq = 0x30;
constexpr uint8_t kExplicit0 = 0xa0;

enum class Use { usable, delta, out_of_scope, stale, bad };

constexpr unsigned int kAuthorityKeyId = 35;
constexpr unsigned int kCertificateIssuer = 29;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kDirName = 0xa4;
constexpr uint8_t kFullName = 0xa0;
constexpr uint8_t kRelativeName = 0xa1;
/* Revocation reasons as bits by their ReasonFlags position: keyCompromise (1) to aACompromise (8). */
constexpr uint32_t kAllReasons = 0x1feu;
/* Limits on what one CRL or certificate may make this module read or do. */
constexpr size_t kMaxDistPoints = 16;
constexpr size_t kMaxNames = 32;
constexpr size_t kMaxSignerCandidates = 8;
constexpr int kMaxSignerDepth = 2;
constexpr int kMaxSignerPaths = 16;

/* The crlExtensions of a CRL (the [0] EXPLICIT element closing the signed part); len 0 without. */
int crl_extensions(R_CRL *crl, const unsigned char **der, size_t *len)
{
    *der = nullptr;
    *len = 0;
    R_ITEM tbs = {};
    int st = R_CRL_get_info(crl, R_CRL_INFO_TBS, &tbs);
    if (st != R_ERROR_NONE)
        return st;
    VfyDer seq, el;
    if (r_vfy_der_read(tbs.data, tbs.len, &seq) != R_ERROR_NONE || seq.tag != kSeq)
        return R_ERROR_BAD_DATA;
    const unsigned char *p = seq.body;
    size_t left = seq.len;
    while (left > 0) {
        if (r_vfy_der_read(p, left, &el) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (el.tag == kExplicit0) {
            *der = el.body;
            *len = el.len;
        }
        p += el.whole_len;
        left -= el.whole_len;
    }
    return R_ERROR_NONE;
}

using Der = std::vector<unsigned char>;

/* A GeneralName: a directoryName by its Name DER (compared by the rules for names), another form by its whole
 * DER (compared exactly). */
struct GenName {
    uint8_t tag = 0;
    Der der;
};

bool gen_names_equal(const GenName &a, const GenName &b)
{
    if (a.tag != b.tag)
        return false;
    if (a.tag == kDirName)
        return r_vfy_names_equal(a.der.data(), a.der.size(), b.der.data(), b.der.size());
    return a.der == b.der;
}

bool any_common(const std::vector<GenName> &a, const std::vector<GenName> &b)
{
    for (const GenName &x : a)
        for (const GenName &y : b)
            if (gen_names_equal(x, y))
                return true;
    return false;
}

/* The content of a GeneralNames SEQUENCE into out. */
int read_general_names(const unsigned char *p, size_t left, std::vector<GenName> *out)
{
    while (left > 0) {
        VfyDer gn;
        if (r_vfy_der_read(p, left, &gn) != R_ERROR_NONE || out->size() >= kMaxNames)
            return R_ERROR_BAD_DATA;
        GenName g;
        g.tag = gn.tag;
        if (gn.tag == kDirName) {
            VfyDer name;
            if (r_vfy_der_read(gn.body, gn.len, &name) != R_ERROR_NONE || name.tag != kSeq || name.whole_len != gn.len)
                return R_ERROR_BAD_DATA;
            g.der.assign(name.whole, name.whole + name.whole_len);
        } else {
            g.der.assign(gn.whole, gn.whole + gn.whole_len);
        }
        out->push_back(std::move(g));
        p += gn.whole_len;
        left -= gn.whole_len;
    }
    return R_ERROR_NONE;
}

/* The directory name made of base (a Name DER) and one more RDN (its AttributeTypeAndValue elements). */
int relative_name(const Der &base, const Der &rdn_content, std::vector<GenName> *out)
{
    VfyDer name;
    if (base.empty() || r_vfy_der_read(base.data(), base.size(), &name) != R_ERROR_NONE || name.tag != kSeq)
        return R_ERROR_BAD_DATA;
    Der rdn;
    r_der::put_header(rdn, kSet, rdn_content.size());
    rdn.insert(rdn.end(), rdn_content.begin(), rdn_content.end());
    GenName g;
    g.tag = kDirName;
    r_der::put_header(g.der, kSeq, name.len + rdn.size());
    g.der.insert(g.der.end(), name.body, name.body + name.len);
    g.der.insert(g.der.end(), rdn.begin(), rdn.end());
    out->push_back(std::move(g));
    return R_ERROR_NONE;
}

/* A DistributionPointName (the CHOICE element) as names: fullName as given, nameRelativeToCRLIssuer as the
 * directory name made of base (a Name DER) and the one RDN. */
int dp_name(const unsigned char *p, size_t len, const Der &base, std::vector<GenName> *out)
{
    VfyDer dpn;
    if (r_vfy_der_read(p, len, &dpn) != R_ERROR_NONE || dpn.whole_len != len)
        return R_ERROR_BAD_DATA;
    if (dpn.tag == kFullName)
        return read_general_names(dpn.body, dpn.len, out);
    if (dpn.tag != kRelativeName)
        return R_ERROR_BAD_DATA;
    return relative_name(base, Der(dpn.body, dpn.body + dpn.len), out);
}

/* ReasonFlags BIT STRING content as reason bits. */
int reason_bits(const VfyDer &bits, uint32_t *out)
{
    *out = 0;
    if (bits.len == 0 || bits.body[0] > 7)
        return R_ERROR_BAD_DATA;
    for (size_t i = 1; i < bits.len && i <= 4; ++i)
        for (unsigned int b = 0; b < 8; ++b)
            if (bits.body[i] & (0x80u >> b))
                *out |= 1u << ((i - 1) * 8 + b);
    return R_ERROR_NONE;
}

bool der_true(const VfyDer &el)
{
    return el.len == 1 && el.body[0] != 0;
}

/* One distribution point of a certificate: its names (none when absent), the reasons it serves and who issues
 * its CRL (empty: the certificate's issuer). */
struct CertPoint {
    bool has_name = false;
    std::vector<GenName> names;
    uint32_t reasons = kAllReasons;
    std::vector<GenName> crl_issuers;
};

/* The certificate's cRLDistributionPoints, read by the extension's one decoder; without the extension one point
 * without a name, all reasons, issued by the certificate's issuer. */
int cert_points(R_CERT *cert, const Der &cert_issuer, std::vector<CertPoint> *out)
{
    VfyExt cdp;
    int st = r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(kCrlDistPoints), 3, &cdp);
    if (st != R_ERROR_NONE)
        return st;
    if (!cdp.present) {
        out->emplace_back();
        return R_ERROR_NONE;
    }
    std::vector<r_cert_cdp_entry> points;
    if ((st = r_cert_cdp_decode(cdp.value, cdp.len, &points)) != R_ERROR_NONE)
        return st;
    if (points.size() > kMaxDistPoints)
        return R_ERROR_BAD_DATA;
    for (const r_cert_cdp_entry &point : points) {
        CertPoint cp;
        if (point.has_reasons && r_cert_cdp_reason_bits(point.reasons, &cp.reasons) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (read_general_names(point.issuer.data(), point.issuer.size(), &cp.crl_issuers) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        if (point.name_kind == R_CERT_CDP_NAME_FULL) {
            if (read_general_names(point.name.data(), point.name.size(), &cp.names) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            cp.has_name = true;
        } else if (point.name_kind == R_CERT_CDP_NAME_RDN) {
            /* a relative name is relative to the point's CRL issuer */
            const Der *base = &cert_issuer;
            for (const GenName &g : cp.crl_issuers)
                if (g.tag == kDirName) {
                    base = &g.der;
                    break;
                }
            if (relative_name(*base, point.name, &cp.names) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            cp.has_name = true;
        }
        out->push_back(std::move(cp));
    }
    return R_ERROR_NONE;
}

/* A CRL's issuingDistributionPoint. */
struct CrlScope {
    bool has_name = false;
    std::vector<GenName> names;
    bool only_user = false, only_ca = false, only_attr = false, indirect = false;
    uint32_t reasons = kAllReasons;
};

int read_idp(const VfyExt &idp, const Der &crl_issuer, CrlScope *out)
{
    VfyDer seq;
    if (r_vfy_der_read(idp.value, idp.len, &seq) != R_ERROR_NONE || seq.tag != kSeq)
        return R_ERROR_BAD_DATA;
    const unsigned char *p = seq.body;
    size_t left = seq.len;
    while (left > 0) {
        VfyDer el;
        if (r_vfy_der_read(p, left, &el) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        switch (el.tag) {
        case 0xa0:
            if (dp_name(el.body, el.len, crl_issuer, &out->names) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            out->has_name = true;
            break;
        case 0x81: out->only_user = der_true(el); break;
        case 0x82: out->only_ca = der_true(el); break;
        case 0x83:
            if (reason_bits(el, &out->reasons) != R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            break;
        case 0x84: out->indirect = der_true(el); break;
        case 0x85: out->only_attr = der_true(el); break;
        default: return R_ERROR_BAD_DATA;
        }
        p += el.whole_len;
        left -= el.whole_len;
    }
    return R_ERROR_NONE;
}

/* The reasons for which a CRL of crl_issuer with scope sc covers the certificate (0: it does not cover it). */
int covered_reasons(R_CERT *cert, const Der &cert_issuer, const Der &crl_issuer, const CrlScope &sc,
                    const std::vector<CertPoint> &points, uint32_t *reasons)
{
    *reasons = 0;
    VfyBasic bc;
    const int st = r_vfy_cert_basic(cert, &bc);
    if (st != R_ERROR_NONE)
        return st;
    if ((sc.only_user && bc.ca) || (sc.only_ca && !bc.ca) || sc.only_attr)
        return R_ERROR_NONE;
    for (const CertPoint &cp : points) {
        if (!cp.crl_issuers.empty()) {
            /* the point names its CRL issuer: only an indirect CRL of that name serves it */
            GenName issuer;
            issuer.tag = kDirName;
            issuer.der = crl_issuer;
            if (!sc.indirect || !any_common(cp.crl_issuers, {issuer}))
                continue;
        } else if (!r_vfy_names_equal(crl_issuer.data(), crl_issuer.size(), cert_issuer.data(), cert_issuer.size())) {
            continue;
        }
        if (sc.has_name && !any_common(sc.names, cp.has_name ? cp.names : cp.crl_issuers))
            continue;
        *reasons |= cp.reasons & sc.reasons;
    }
    *reasons &= kAllReasons;
    return R_ERROR_NONE;
}

/* Whether a key verifies the CRL's signature; signer is the certificate whose crypto context is used. The names
 * were compared already, by the matching rules for names, so the CRL's issuer may be spelt in another string
 * type than the signer's subject. */
int crl_signed_with(R_CRL *crl, R_CERT *signer, R_PKEY *key, bool *ok)
{
    *ok = false;
    R_ITEM alg = {}, tbs = {}, sig = {};
    int st = R_CRL_get_info(crl, R_CRL_INFO_SIG_ALG_DER, &alg);
    if (st == R_ERROR_NONE)
        st = R_CRL_get_info(crl, R_CRL_INFO_TBS, &tbs);
    if (st == R_ERROR_NONE)
        st = R_CRL_get_info(crl, R_CRL_INFO_SIGNATURE, &sig);
    if (st != R_ERROR_NONE)
        return st;
    R_CERT_CTX *cctx = nullptr;
    R_CR_CTX *cr = nullptr;
    st = R_CERT_get_info(signer, R_CERT_INFO_CTX, &cctx);
    if (st == R_ERROR_NONE)
        st = R_CERT_CTX_get_info(cctx, R_CERT_CTX_INFO_CR_CTX, &cr);
    if (st != R_ERROR_NONE)
        return st;
    int verified = 0;
    st = r_sig_verify(cr, nullptr, alg.data, alg.len, key, nullptr, tbs.data, tbs.len, sig.data, sig.len, &verified);
    *ok = st == R_ERROR_NONE && verified == 1;
    return st == R_ERROR_BAD_DATA || st == R_ERROR_BAD_STRENGTH ? R_ERROR_NONE : st;
}

int crl_signed_by(R_CRL *crl, R_CERT *signer, bool *ok)
{
    *ok = false;
    VfyKey key;
    const int st = r_vfy_cert_key(signer, &key);
    if (st != R_ERROR_NONE)
        return st == R_ERROR_BAD_DATA ? R_ERROR_NONE : st;
    return crl_signed_with(crl, signer, key.get(), ok);
}

Der cert_name(R_CERT *cert, bool subject)
{
    const unsigned char *n = nullptr;
    size_t len = 0;
    if (r_vfy_cert_name(cert, subject, &n, &len) != R_ERROR_NONE || n == nullptr)
        return Der();
    return Der(n, n + len);
}

/* The CRL is signed by the issuer's key, or (after a key rollover) by the key of a certificate of the same name
 * right above it in the chain; *signer_index is that entry's index, -1 when none. Only certificates whose
 * subject is the CRL's issuer can have signed it. */
int crl_signed_in_chain(R_VERIFY_STATE *state, R_CRL *crl, const Der &crl_issuer, int issuer_index, int *signer_index)
{
    *signer_index = -1;
    const std::vector<R_VERIFY_ENTRY *> &entries = state->entries;
    for (size_t i = static_cast<size_t>(issuer_index); i < entries.size(); ++i) {
        R_CERT *c = entries[i]->cert;
        const Der n = cert_name(c, true);
        if (n.empty() || !r_vfy_names_equal(n.data(), n.size(), crl_issuer.data(), crl_issuer.size()))
            break; /* only the run of same-name certificates from the issuer up */
        VfyKey key;
        int st = r_vfy_entry_key(state, i, &key);
        if (st == R_ERROR_BAD_DATA)
            continue;
        if (st != R_ERROR_NONE)
            return st;
        bool ok = false;
        st = crl_signed_with(crl, c, key.get(), &ok);
        key.reset();
        if (st != R_ERROR_NONE)
            return st;
        if (ok) {
            *signer_index = static_cast<int>(i);
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NONE;
}

/* The signer followed by the presented certificates that issue it, each the issuer of the one before (subject
 * name and key identifier), as far as they go; the store completes the rest. */
void issuers_above(const R_VERIFY_STATE *state, R_CERT *signer, std::vector<R_CERT *> *out)
{
    out->push_back(signer);
    std::vector<bool> used(state->presented.size(), false);
    for (int step = 0; step < state->ctx->depth && step < kVfyMaxPresented; ++step) {
        R_CERT *child = out->back();
        const Der issuer = cert_name(child, false);
        const unsigned char *aki = nullptr;
        size_t aki_len = 0;
        if (issuer.empty() || r_vfy_cert_aki(child, &aki, &aki_len) != R_ERROR_NONE)
            return;
        R_CERT *pick = nullptr;
        for (size_t i = 0; i < state->presented.size() && pick == nullptr; ++i) {
            R_CERT *c = state->presented[i];
            if (used[i] || R_CERT_is_equal(c, child) || R_CERT_is_equal(c, signer))
                continue;
            const Der subject = cert_name(c, true);
            const unsigned char *ski = nullptr;
            size_t ski_len = 0;
            if (subject.empty() || !r_vfy_names_equal(subject.data(), subject.size(), issuer.data(), issuer.size()) ||
                r_vfy_cert_ski(c, &ski, &ski_len) != R_ERROR_NONE)
                continue;
            if (aki_len > 0 && ski_len > 0 && (aki_len != ski_len || std::memcmp(aki, ski, aki_len) != 0))
                continue;
            used[i] = true;
            pick = c;
        }
        if (pick == nullptr)
            return;
        out->push_back(pick);
    }
}

/* Verifies the path of a CRL signer that is not part of the chain: built from the presented certificates and the
 * store, with the checks of the chain's context, it must end at the chain's trust anchor. A signer already being
 * verified further up, a recursion deeper than kMaxSignerDepth or more than kMaxSignerPaths such paths for one
 * chain give *ok false. */
int signer_path_ok(R_VERIFY_STATE *state, R_CERT *signer, bool *ok)
{
    *ok = false;
    if (state->entries.empty() || state->crl_depth >= kMaxSignerDepth)
        return R_ERROR_NONE;
    const R_VERIFY_ENTRY *anchor = state->entries.back();
    if (!(anchor->flags & R_VERIFY_ENTRY_TRUSTED))
        return R_ERROR_NONE;
    for (R_CERT *v : state->crl_visiting)
        if (R_CERT_is_equal(v, signer))
            return R_ERROR_NONE;
    int *budget = state->crl_budget != nullptr ? state->crl_budget : &state->crl_budget_own;
    if (*budget >= kMaxSignerPaths)
        return R_ERROR_NONE;
    ++*budget;
    R_VERIFY_CTX *ctx = nullptr;
    int st = R_VERIFY_CTX_dup(state->ctx, state->mem, &ctx);
    if (st != R_ERROR_NONE)
        return st;
    /* the caller's hooks see the chain they asked about, not this inner one; a CRL signer needs no particular
     * policy */
    ctx->callback_pair = {};
    ctx->override_pair = {};
    ctx->explicit_policy = 0;
    /* the list is in path order already: the builder must not take another certificate as the path's start */
    uint32_t flags = 0;
    st = R_VERIFY_CTX_get_flags(ctx, &flags);
    if (st == R_ERROR_NONE)
        st = R_VERIFY_CTX_set_flags(ctx, flags & ~static_cast<uint32_t>(R_VERIFY_FLAG_ORDER));
    R_VERIFY_STATE *sub = nullptr;
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_new(ctx, state->mem, &sub);
    std::vector<R_CERT *> presented;
    if (st == R_ERROR_NONE) {
        try {
            sub->crl_depth = state->crl_depth + 1;
            sub->crl_budget = budget;
            sub->crl_visiting = state->crl_visiting;
            sub->crl_visiting.push_back(signer);
            issuers_above(state, signer, &presented);
        } catch (const std::bad_alloc &) {
            st = R_ERROR_ALLOC_FAILURE;
        }
    }

    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_run(sub, state->store, presented.data(), static_cast<int>(presented.size()),
                                R_VERIFY_RUN_BORROW);
    int result = 0;
    if (st == R_ERROR_NONE)
        st = R_VERIFY_STATE_get_result(sub, &result);
    if (st == R_ERROR_NONE && result == 1 && sub->status == 0 && !sub->entries.empty()) {
        const R_VERIFY_ENTRY *top = sub->entries.back();
        *ok = (top->flags & R_VERIFY_ENTRY_TRUSTED) && R_CERT_is_equal(top->cert, anchor->cert);
    }
    R_VERIFY_STATE_free(sub);
    R_VERIFY_CTX_free(ctx);
    return st;
}

/* Adds c to the candidates unless it is there already or is part of the chain (tried as in-chain signer). */
bool add_candidate(const R_VERIFY_STATE *state, R_CERT *c, std::vector<R_CERT *> *out)
{
    for (const R_VERIFY_ENTRY *e : state->entries)
        if (R_CERT_is_equal(e->cert, c))
            return false;
    for (R_CERT *o : *out)
        if (R_CERT_is_equal(o, c))
            return false;
    out->push_back(c);
    return true;
}

/* A certificate that may sign CRLs for crl_issuer outside the chain: its subject is the CRL's issuer, its
 * subjectKeyIdentifier agrees with the CRL's authorityKeyIdentifier, its keyUsage has cRLSign, its key verifies
 * the CRL, and its own path verifies to the chain's trust anchor. Looked for among the presented certificates
 * and in the store. */
int crl_signed_outside(R_VERIFY_STATE *state, R_CRL *crl, const Der &crl_issuer, const unsigned char *aki,
                       size_t aki_len, bool *ok)
{
    *ok = false;
    if (state->crl_depth >= kMaxSignerDepth)
        return R_ERROR_NONE;
    std::vector<R_CERT *> candidates, owned;
    R_STORE_SEARCH *search = nullptr;
    R_CERT_NAME *name = nullptr;
    int st = R_ERROR_NONE;
    try {
        for (R_CERT *c : state->presented) {
            if (candidates.size() >= kMaxSignerCandidates)
                break;
            const Der n = cert_name(c, true);
            if (!n.empty() && r_vfy_names_equal(n.data(), n.size(), crl_issuer.data(), crl_issuer.size()))
                add_candidate(state, c, &candidates);
        }
        if (state->store != nullptr && !state->entries.empty() && candidates.size() < kMaxSignerCandidates) {
            R_CERT_CTX *cctx = nullptr;
            unsigned int used = 0;
            st = R_CERT_get_info(state->entries[0]->cert, R_CERT_INFO_CTX, &cctx);
            if (st == R_ERROR_NONE)
                st = R_CERT_NAME_from_binary(cctx, nullptr, static_cast<unsigned int>(crl_issuer.size()),
                                             crl_issuer.data(), &used, &name);
            if (st == R_ERROR_NONE)
                st = R_STORE_search_new(state->store, nullptr, &search);
            if (st == R_ERROR_NONE)
                st = R_STORE_search_set_name(search, name, kAnyCategory);
            /* a name shared by many stored certificates is read only so far */
            while (st == R_ERROR_NONE && candidates.size() < kMaxSignerCandidates && owned.size() < kVfyMaxStoreHits) {
                R_CERT *c = nullptr;
                st = R_STORE_search_get(search, &c, nullptr);
                if (st == R_ERROR_NONE) {
                    owned.push_back(c);
                    add_candidate(state, c, &candidates);
                    st = R_STORE_search_next(search);
                }
            }
            if (search != nullptr)
                R_STORE_search_end(search);
            if (st == R_ERROR_NOT_FOUND || st == R_ERROR_NOT_SUPPORTED)
                st = R_ERROR_NONE;
        }
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    for (size_t i = 0; st == R_ERROR_NONE && i < candidates.size() && !*ok; ++i) {
        R_CERT *c = candidates[i];
        const unsigned char *ski = nullptr;
        size_t ski_len = 0;
        bool has_ku = false;
        uint32_t ku = 0;
        if (r_vfy_cert_ski(c, &ski, &ski_len) != R_ERROR_NONE || r_vfy_cert_key_usage(c, &has_ku, &ku) != R_ERROR_NONE)
            continue;
        if (aki_len > 0 && ski_len > 0 && (aki_len != ski_len || std::memcmp(aki, ski, aki_len) != 0))
            continue;
        if (!has_ku || !(ku & kCrlSign))
            continue;
        bool signed_ok = false;
        st = crl_signed_by(crl, c, &signed_ok);
        if (st == R_ERROR_NONE && signed_ok)
            st = signer_path_ok(state, c, ok);
    }
    for (R_CERT *c : owned)
        R_CERT_delete(c);
    R_STORE_search_free(&search);
    R_CERT_NAME_delete(&name);
    return st;
}

/* The keyIdentifier of a CRL's authorityKeyIdentifier (len 0 without). */
int crl_aki(const unsigned char *exts, size_t exts_len, const unsigned char **id, size_t *len)
{
    *id = nullptr;
    *len = 0;
    VfyExt ext;
    int st = r_vfy_ext_find(exts, exts_len, r_vfy_oid_2_5_29(kAuthorityKeyId), 3, &ext);
    if (st != R_ERROR_NONE || !ext.present)
        return st;
    VfyDer seq, el;
    if (r_vfy_der_read(ext.value, ext.len, &seq) != R_ERROR_NONE || seq.tag != kSeq)
        return R_ERROR_BAD_DATA;
    if (seq.len > 0 && r_vfy_der_read(seq.body, seq.len, &el) == R_ERROR_NONE && el.tag == 0x80) {
        *id = el.body;
        *len = el.len;
    }
    return R_ERROR_NONE;
}

/* Whether the CRL lists the certificate: R_ERROR_NONE when listed, R_ERROR_NOT_FOUND when not. In an indirect
 * CRL an entry's certificateIssuer names the issuer of that entry and the ones after it. */
int crl_lists(R_CRL *crl, R_CERT *cert, const Der &cert_issuer, const Der &crl_issuer, bool indirect)
{
    R_ITEM serial = {};
    int st = R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial);
    if (st != R_ERROR_NONE)
        return st;
    int count = 0;
    st = R_CRL_get_entry_count(crl, &count);
    if (st != R_ERROR_NONE)
        return st;
    bool issuer_matches =
        r_vfy_names_equal(crl_issuer.data(), crl_issuer.size(), cert_issuer.data(), cert_issuer.size());
    for (int i = 0; i < count; ++i) {
        R_CRL_ENTRY e = {};
        st = R_CRL_get_entry(crl, i, &e);
        if (st != R_ERROR_NONE)
            return st;
        if (indirect && e.extensions.len > 0) {
            VfyExt ci;
            if (r_vfy_ext_find(e.extensions.data, e.extensions.len, r_vfy_oid_2_5_29(kCertificateIssuer), 3, &ci) !=
                R_ERROR_NONE)
                return R_ERROR_BAD_DATA;
            if (ci.present) {
                VfyDer gns;
                std::vector<GenName> names;
                if (r_vfy_der_read(ci.value, ci.len, &gns) != R_ERROR_NONE || gns.tag != kSeq ||
                    read_general_names(gns.body, gns.len, &names) != R_ERROR_NONE)
                    return R_ERROR_BAD_DATA;
                issuer_matches = false;
                for (const GenName &g : names)
                    if (g.tag == kDirName &&
                        r_vfy_names_equal(g.der.data(), g.der.size(), cert_issuer.data(), cert_issuer.size()))
                        issuer_matches = true;
            }
        }
        if (issuer_matches && e.serial.len == serial.len &&
            (serial.len == 0 || std::memcmp(e.serial.data, serial.data, serial.len) == 0))
            return R_ERROR_NONE;
    }
    return R_ERROR_NOT_FOUND;
}

/* What one CRL says about a certificate. */
struct Judgement {
    Use use = Use::bad;
    uint32_t reasons = 0;  /* the reasons it covers the certificate for */
    bool indirect = false; /* entries may name other issuers */
    int signer_index = -1; /* the chain entry that signed it; -1 for a signer outside the chain */
};

/* Decides whether a CRL may take part in settling the certificate's status. */
int judge_crl(R_VERIFY_STATE *state, R_CRL *crl, R_CERT *cert, int issuer_index, const std::vector<CertPoint> &points,
              const Der &cert_issuer, Judgement *j)
{
    *j = Judgement();
    R_ITEM issuer_item = {};
    int st = R_CRL_get_info(crl, R_CRL_INFO_ISSUER, &issuer_item);
    if (st != R_ERROR_NONE)
        return st;
    const Der crl_issuer(issuer_item.data, issuer_item.data + issuer_item.len);
    bool named = r_vfy_names_equal(crl_issuer.data(), crl_issuer.size(), cert_issuer.data(), cert_issuer.size());
    for (const CertPoint &cp : points)
        for (const GenName &g : cp.crl_issuers)
            named = named || (g.tag == kDirName &&
                              r_vfy_names_equal(g.der.data(), g.der.size(), crl_issuer.data(), crl_issuer.size()));
    if (!named) {
        j->use = Use::out_of_scope; /* another issuer's list says nothing about this certificate */
        return R_ERROR_NONE;
    }
    st = crl_signed_in_chain(state, crl, crl_issuer, issuer_index, &j->signer_index);
    if (st != R_ERROR_NONE)
        return st;
    const bool need_outside = j->signer_index < 0;
    std::string now;
    st = r_vfy_now(state->ctx, &now);
    if (st != R_ERROR_NONE)
        return st;
    R_CRL_TIME t = {};
    st = R_CRL_get_info(crl, R_CRL_INFO_THIS_UPDATE, &t);
    if (st != R_ERROR_NONE)
        return st;
    const std::string this_update = r_vfy_time_norm(t.tag, t.data, t.len);
    if (this_update.empty())
        return R_ERROR_NONE; /* Use::bad */
    if (now < this_update) {
        j->use = need_outside ? Use::bad : Use::stale;
        return R_ERROR_NONE;
    }
    st = R_CRL_get_info(crl, R_CRL_INFO_NEXT_UPDATE, &t);
    if (st == R_ERROR_NONE) {
        const std::string next_update = r_vfy_time_norm(t.tag, t.data, t.len);
        if (next_update.empty())
            return R_ERROR_NONE;
        if (now > next_update) {
            j->use = need_outside ? Use::bad : Use::stale;
            return R_ERROR_NONE;
        }
    } else if (st != R_ERROR_NOT_FOUND) {
        return st;
    }
    const unsigned char *exts = nullptr;
    size_t exts_len = 0;
    st = crl_extensions(crl, &exts, &exts_len);
    if (st != R_ERROR_NONE)
        return st == R_ERROR_BAD_DATA ? R_ERROR_NONE : st;
    VfyExt delta, idp;
    const unsigned char *aki = nullptr;
    size_t aki_len = 0;
    if (r_vfy_ext_find(exts, exts_len, r_vfy_oid_2_5_29(kDeltaIndicator), 3, &delta) != R_ERROR_NONE ||
        r_vfy_ext_find(exts, exts_len, r_vfy_oid_2_5_29(kIssuingDistPoint), 3, &idp) != R_ERROR_NONE ||
        crl_aki(exts, exts_len, &aki, &aki_len) != R_ERROR_NONE)
        return R_ERROR_NONE; /* Use::bad */
    CrlScope scope;
    if (idp.present && read_idp(idp, crl_issuer, &scope) != R_ERROR_NONE)
        return R_ERROR_NONE; /* Use::bad */
    st = covered_reasons(cert, cert_issuer, crl_issuer, scope, points, &j->reasons);
    if (st != R_ERROR_NONE)
        return st == R_ERROR_BAD_DATA ? R_ERROR_NONE : st;
    if (j->reasons == 0) {
        j->use = need_outside ? Use::bad : Use::out_of_scope;
        return R_ERROR_NONE;
    }
    if (need_outside) {
        bool ok = false;
        st = crl_signed_outside(state, crl, crl_issuer, aki, aki_len, &ok);
        if (st != R_ERROR_NONE || !ok)
            return st; /* Use::bad */
    }
    j->indirect = scope.indirect;
    /* a delta CRL is not read here: its presence means the complete list alone may be out of date */
    j->use = delta.present ? Use::delta : Use::usable;
    return R_ERROR_NONE;
}

/* The CRLs that may decide a certificate's status: the issuer entry's companion, then every other CRL of the
 * issuer's name, and of each CRL issuer the certificate's distribution points name, in the store the chain was
 * built from (at most kMaxCandidates in all). */
class CrlCandidates {
public:
    std::vector<R_CRL *> list;
    CrlCandidates() = default;
    CrlCandidates(const CrlCandidates &) = delete;
    CrlCandidates &operator=(const CrlCandidates &) = delete;
    ~CrlCandidates()
    {
        for (R_CRL *c : owned_)
            R_CRL_free(c);
        R_STORE_search_free(&search_);
    }
    int gather(R_VERIFY_STATE *state, R_VERIFY_ENTRY *issuer, const std::vector<CertPoint> &points)
    {
        try {
            if (issuer->crl != nullptr)
                list.push_back(issuer->crl);
            if (state->store == nullptr)
                return R_ERROR_NONE;
            int st = R_STORE_search_new(state->store, nullptr, &search_);
            if (st != R_ERROR_NONE)
                return st;
            R_CERT_NAME *name = nullptr;
            st = R_CERT_get_subject_name(issuer->cert, &name);
            if (st == R_ERROR_NONE)
                st = gather_name(name);
            R_CERT_NAME_delete(&name);
            R_CERT_CTX *cctx = nullptr;
            if (st == R_ERROR_NONE)
                st = R_CERT_get_info(issuer->cert, R_CERT_INFO_CTX, &cctx);
            for (const CertPoint &cp : points)
                for (const GenName &g : cp.crl_issuers) {
                    if (st != R_ERROR_NONE || g.tag != kDirName)
                        continue;
                    unsigned int used = 0;
                    st = R_CERT_NAME_from_binary(cctx, nullptr, static_cast<unsigned int>(g.der.size()), g.der.data(),
                                                 &used, &name);
                    if (st == R_ERROR_NONE)
                        st = gather_name(name);
                    R_CERT_NAME_delete(&name);
                    if (st == R_ERROR_BAD_DATA)
                        st = R_ERROR_NONE;
                }
            return st;
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
    }

private:
    int gather_name(R_CERT_NAME *name)
    {
        int st = R_STORE_search_first_crl(search_, name, kAnyCategory);
        while (st == R_ERROR_NONE && list.size() < kMaxCandidates) {
            R_CRL *c = nullptr;
            st = R_STORE_search_get_field(search_, R_STORE_FIELD_CRL, &c);
            if (st == R_ERROR_NONE) {
                owned_.push_back(c);
                if (!same_as_listed(c))
                    list.push_back(c);
            } else if (st != R_ERROR_NOT_FOUND) {
                break;
            }
            st = R_STORE_search_next(search_);
        }
        R_STORE_search_end(search_);
        return st == R_ERROR_NOT_FOUND || st == R_ERROR_NOT_SUPPORTED ? R_ERROR_NONE : st;
    }
    bool same_as_listed(R_CRL *c) const
    {
        R_ITEM a = {};
        if (R_CRL_get_info(c, R_CRL_INFO_TBS, &a) != R_ERROR_NONE)
            return false;
        for (R_CRL *l : list) {
            R_ITEM b = {};
            if (l == c || (R_CRL_get_info(l, R_CRL_INFO_TBS, &b) == R_ERROR_NONE && a.len == b.len &&
                           std::memcmp(a.data, b.data, a.len) == 0))
                return true;
        }
        return false;
    }
    std::vector<R_CRL *> owned_;
    R_STORE_SEARCH *search_ = nullptr;
};

}  // namespace

/* The certificate is revoked when any CRL that passes its checks and covers it lists it, and unrevoked when the
 * CRLs that cover it together cover every reason and none lists it; otherwise its status is undecided. A delta
 * CRL for it is not read, so with one present "unrevoked" cannot be shown. */
int r_vfy_stat_crl(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index)
{
    if (next == nullptr)
        return R_ERROR_NONE;
    entry->flags &= ~static_cast<uint32_t>(R_VERIFY_ENTRY_CRL_DONE);
    if (entry->cert == nullptr)
        return R_ERROR_NONE;
    const bool soft = (state->ctx->relax & R_VERIFY_RELAX_CRL_SOFT_FAIL) != 0;
    const Der cert_issuer = cert_name(entry->cert, false);
    std::vector<CertPoint> points;
    int st = cert_issuer.empty() ? R_ERROR_BAD_DATA : R_ERROR_NONE;
    try {
        if (st == R_ERROR_NONE)
            st = cert_points(entry->cert, cert_issuer, &points);
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    if (st == R_ERROR_BAD_DATA) {
        /* a certificate whose distribution points cannot be read cannot be shown unrevoked */
        entry->status = R_VERIFY_STATUS_UNDECIDED;
        return R_ERROR_NONE;
    }
    CrlCandidates candidates;
    if (st == R_ERROR_NONE)
        st = candidates.gather(state, next, points);
    if (st != R_ERROR_NONE) {
        entry->status = R_VERIFY_STATUS_UNDECIDED;
        return st;
    }
    const uint32_t flags = r_vfy_ctx_flags(state->ctx);
    uint32_t covered = 0;
    bool any_usable = false, any_bad = false, delta_seen = false;
    for (R_CRL *c : candidates.list) {
        int verdict = R_ERROR_NONE;
        st = R_CRL_check(c, static_cast<int>(flags & kCrlCheckFlags), &verdict);
        if (st != R_ERROR_NONE || verdict != R_ERROR_NONE) {
            any_bad = true;
            continue;
        }
        Judgement j;
        try {
            st = judge_crl(state, c, entry->cert, index + 1, points, cert_issuer, &j);
        } catch (const std::bad_alloc &) {
            st = R_ERROR_ALLOC_FAILURE;
        }
        if (st != R_ERROR_NONE) {
            entry->status = R_VERIFY_STATUS_UNDECIDED;
            return st;
        }
        if (j.use == Use::delta) {
            delta_seen = true;
            continue;
        }
        if (j.use != Use::usable) {
            any_bad = any_bad || j.use == Use::bad;
            continue;
        }
        if (j.signer_index >= 0) {
            /* a chain certificate that signs CRLs must be allowed to */
            R_VERIFY_ENTRY *signer = state->entries[static_cast<size_t>(j.signer_index)];
            bool has_ku = false;
            uint32_t ku = 0;
            st = r_vfy_cert_key_usage(signer->cert, &has_ku, &ku);
            if (st != R_ERROR_NONE) {
                entry->status = R_VERIFY_STATUS_UNDECIDED;
                return st;
            }
            if (has_ku && !(ku & kCrlSign)) {
                signer->status = R_VERIFY_STATUS_BAD_CERT;
                R_CERT_CTX_put_error(signer->cert, kLibCert, kFuncCrl, kReasonNoCrlSign, kCrlSource, 80);
                r_vfy_state_set_status(state, R_VERIFY_STATUS_BAD_CERT, j.signer_index);
                entry->flags |= R_VERIFY_ENTRY_CRL_DONE;
                entry->status = R_VERIFY_STATUS_UNDECIDED;
                return R_ERROR_NONE;
            }
        }
        Der crl_issuer;
        R_ITEM issuer_item = {};
        st = R_CRL_get_info(c, R_CRL_INFO_ISSUER, &issuer_item);
        if (st == R_ERROR_NONE) {
            crl_issuer.assign(issuer_item.data, issuer_item.data + issuer_item.len);
            st = crl_lists(c, entry->cert, cert_issuer, crl_issuer, j.indirect);
        }
        if (st == R_ERROR_NONE) {
            entry->flags |= R_VERIFY_ENTRY_CRL_DONE;
            entry->status = R_VERIFY_STATUS_REVOKED;
            return R_ERROR_NONE;
        }
        if (st != R_ERROR_NOT_FOUND) {
            entry->status = R_VERIFY_STATUS_UNDECIDED;
            return st == R_ERROR_BAD_DATA ? R_ERROR_NONE : st;
        }
        any_usable = true;
        covered |= j.reasons;
    }
    if (any_usable && covered == kAllReasons && !delta_seen) {
        entry->flags |= R_VERIFY_ENTRY_CRL_DONE;
        entry->status = 0;
        return R_ERROR_NONE;
    }
    if (any_bad && !any_usable) {
        /* a list of this issuer failed its checks and none other settles the status */
        next->status = R_VERIFY_STATUS_BAD_CRL;
        r_vfy_state_set_status(state, R_VERIFY_STATUS_BAD_CRL, index + 1);
        entry->status = R_VERIFY_STATUS_UNDECIDED;
    } else if (!soft || any_usable || delta_seen) {
        /* without lists that settle every reason the status is unknown: a failure unless soft failure was asked
         * for and no list at all applied */
        entry->status = R_VERIFY_STATUS_UNDECIDED;
    }
    return R_ERROR_NONE;
}

const R_VERIFY_MODULE r_vfy_module_crl = {1, R_VERIFY_FLAG_CRL, nullptr, nullptr, r_vfy_stat_crl, nullptr};
