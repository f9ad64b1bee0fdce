/*
 * CRL revocation module: the certificate is looked up in the CRL that the
 * store keeps beside its issuer. The CRL is used only when it is the issuer's
 * (name and signature), current at the verification time, complete and in
 * scope for the certificate; otherwise revocation stays undecided.
 */
#include "r_store.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_int.h"

#include <cstring>
#include <new>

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

enum class Use { usable, out_of_scope, stale, bad };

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

/* The fullName GeneralNames of a DistributionPointName ([0] of a distribution point); each element's DER. */
bool full_names(const unsigned char *p, size_t len, std::vector<std::pair<const unsigned char *, size_t>> *out)
{
    VfyDer dpn;
    if (r_vfy_der_read(p, len, &dpn) != R_ERROR_NONE)
        return false;
    if (dpn.tag != 0xa0)
        return false; /* nameRelativeToCRLIssuer is not matched */
    const unsigned char *q = dpn.body;
    size_t left = dpn.len;
    while (left > 0) {
        VfyDer gn;
        if (r_vfy_der_read(q, left, &gn) != R_ERROR_NONE)
            return false;
        out->emplace_back(gn.whole, gn.whole_len);
        q += gn.whole_len;
        left -= gn.whole_len;
    }
    return true;
}

/* Whether an issuingDistributionPoint value leaves the certificate inside the CRL's scope. */
int idp_in_scope(const VfyExt &idp, R_CERT *cert, bool *in_scope)
{
    *in_scope = false;
    VfyDer seq;
    if (r_vfy_der_read(idp.value, idp.len, &seq) != R_ERROR_NONE || seq.tag != kSeq)
        return R_ERROR_BAD_DATA;
    VfyBasic bc;
    int st = r_vfy_cert_basic(cert, &bc);
    if (st != R_ERROR_NONE)
        return st;
    const unsigned char *p = seq.body;
    size_t left = seq.len;
    const unsigned char *dp = nullptr;
    size_t dp_len = 0;
    while (left > 0) {
        VfyDer el;
        if (r_vfy_der_read(p, left, &el) != R_ERROR_NONE)
            return R_ERROR_BAD_DATA;
        const bool set = el.len == 1 && el.body[0] != 0;
        switch (el.tag) {
        case 0xa0:
            dp = el.body;
            dp_len = el.len;
            break;
        case 0x81: /* onlyContainsUserCerts */
            if (set && bc.ca)
                return R_ERROR_NONE;
            break;
        case 0x82: /* onlyContainsCACerts */
            if (set && !bc.ca)
                return R_ERROR_NONE;
            break;
        case 0x83: /* onlySomeReasons: a partial CRL does not settle the status alone */
        case 0xa3: return R_ERROR_NONE;
        case 0x84: /* indirectCRL: entries of other issuers are not told apart here */
            if (set)
                return R_ERROR_NONE;
            break;
        case 0x85: /* onlyContainsAttributeCerts */
            if (set)
                return R_ERROR_NONE;
            break;
        default: return R_ERROR_BAD_DATA;
        }
        p += el.whole_len;
        left -= el.whole_len;
    }
    if (dp == nullptr) {
        *in_scope = true;
        return R_ERROR_NONE;
    }
    std::vector<std::pair<const unsigned char *, size_t>> crl_names;
    if (!full_names(dp, dp_len, &crl_names))
        return R_ERROR_NONE;
    VfyExt cdp;
    st = r_vfy_cert_ext(cert, r_vfy_oid_2_5_29(kCrlDistPoints), 3, &cdp);
    if (st != R_ERROR_NONE || !cdp.present)
        return st;
    VfyDer dps;
    if (r_vfy_der_read(cdp.value, cdp.len, &dps) != R_ERROR_NONE || dps.tag != kSeq)
        return R_ERROR_BAD_DATA;
    p = dps.body;
    left = dps.len;
    while (left > 0) {
        VfyDer one;
        if (r_vfy_der_read(p, left, &one) != R_ERROR_NONE || one.tag != kSeq)
            return R_ERROR_BAD_DATA;
        p += one.whole_len;
        left -= one.whole_len;
        VfyDer first;
        if (one.len == 0 || r_vfy_der_read(one.body, one.len, &first) != R_ERROR_NONE || first.tag != 0xa0)
            continue;
        std::vector<std::pair<const unsigned char *, size_t>> cert_names;
        if (!full_names(first.body, first.len, &cert_names))
            continue;
        for (const auto &a : cert_names)
            for (const auto &b : crl_names)
                if (a.second == b.second && std::memcmp(a.first, b.first, a.second) == 0) {
                    *in_scope = true;
                    return R_ERROR_NONE;
                }
    }
    return R_ERROR_NONE;
}

/* Whether signer's key verifies the CRL's signature. The names were compared already, by the matching rules
 * for names, so the CRL's issuer may be spelt in another string type than the signer's subject. */
int crl_signed_by(R_CRL *crl, R_CERT *signer, bool *ok)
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
    R_PKEY *key = nullptr;
    st = R_CERT_get_pkey_ef(signer, nullptr, 0, &key);
    if (st != R_ERROR_NONE)
        return st;
    int verified = 0;
    st = r_sig_verify(cr, nullptr, alg.data, alg.len, key, nullptr, tbs.data, tbs.len, sig.data, sig.len, &verified);
    R_PKEY_delete(&key);
    *ok = st == R_ERROR_NONE && verified == 1;
    return st == R_ERROR_BAD_DATA ? R_ERROR_NONE : st;
}

/* The CRL is signed by the issuer's key, or (after a key rollover) by the key of a self-issued certificate of
 * the same name higher in the chain. */
int crl_signed_in_chain(R_VERIFY_STATE *state, R_CRL *crl, int issuer_index, bool *ok)
{
    *ok = false;
    const std::vector<R_VERIFY_ENTRY *> &entries = state->entries;
    R_CERT *issuer = entries[static_cast<size_t>(issuer_index)]->cert;
    const unsigned char *name = nullptr;
    size_t name_len = 0;
    int st = r_vfy_cert_name(issuer, true, &name, &name_len);
    if (st != R_ERROR_NONE)
        return st;
    for (size_t i = static_cast<size_t>(issuer_index); i < entries.size(); ++i) {
        R_CERT *c = entries[i]->cert;
        if (i > static_cast<size_t>(issuer_index)) {
            const unsigned char *n = nullptr;
            size_t nl = 0;
            if (r_vfy_cert_name(c, true, &n, &nl) != R_ERROR_NONE || !r_vfy_names_equal(n, nl, name, name_len))
                break; /* only the run of same-name certificates right above the issuer */
        }
        st = crl_signed_by(crl, c, ok);
        if (st != R_ERROR_NONE || *ok)
            return st;
    }
    return R_ERROR_NONE;
}

/* The certificate's serial number among the CRL's entries: R_ERROR_NONE when listed, R_ERROR_NOT_FOUND when not.
 * The CRL was matched to the certificate's issuer already. */
int crl_lists(R_CRL *crl, R_CERT *cert)
{
    R_ITEM serial = {};
    int st = R_CERT_get_info(cert, R_CERT_INFO_SERIAL, &serial);
    if (st != R_ERROR_NONE)
        return st;
    int count = 0;
    st = R_CRL_get_entry_count(crl, &count);
    if (st != R_ERROR_NONE)
        return st;
    for (int i = 0; i < count; ++i) {
        R_CRL_ENTRY e = {};
        st = R_CRL_get_entry(crl, i, &e);
        if (st != R_ERROR_NONE)
            return st;
        if (e.serial.len == serial.len && (serial.len == 0 || std::memcmp(e.serial.data, serial.data, serial.len) == 0))
            return R_ERROR_NONE;
    }
    return R_ERROR_NOT_FOUND;
}

/* Decides whether the issuer's CRL may settle the certificate's status. */
int judge_crl(R_VERIFY_STATE *state, R_CRL *crl, R_CERT *cert, int issuer_index, Use *use)
{
    R_CERT *issuer = state->entries[static_cast<size_t>(issuer_index)]->cert;
    *use = Use::bad;
    const unsigned char *iname = nullptr, *cname = nullptr;
    size_t ilen = 0;
    int st = r_vfy_cert_name(issuer, true, &iname, &ilen);
    if (st != R_ERROR_NONE)
        return st;
    R_ITEM crl_issuer = {};
    st = R_CRL_get_info(crl, R_CRL_INFO_ISSUER, &crl_issuer);
    if (st != R_ERROR_NONE)
        return st;
    cname = crl_issuer.data;
    if (!r_vfy_names_equal(cname, crl_issuer.len, iname, ilen)) {
        *use = Use::out_of_scope; /* another issuer's list says nothing about this certificate */
        return R_ERROR_NONE;
    }
    bool signed_ok = false;
    st = crl_signed_in_chain(state, crl, issuer_index, &signed_ok);
    if (st != R_ERROR_NONE)
        return st;
    if (!signed_ok)
        return R_ERROR_NONE; /* Use::bad */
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
        return R_ERROR_NONE;
    if (now < this_update) {
        *use = Use::stale;
        return R_ERROR_NONE;
    }
    st = R_CRL_get_info(crl, R_CRL_INFO_NEXT_UPDATE, &t);
    if (st == R_ERROR_NONE) {
        const std::string next_update = r_vfy_time_norm(t.tag, t.data, t.len);
        if (next_update.empty())
            return R_ERROR_NONE;
        if (now > next_update) {
            *use = Use::stale;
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
    if (r_vfy_ext_find(exts, exts_len, r_vfy_oid_2_5_29(kDeltaIndicator), 3, &delta) != R_ERROR_NONE ||
        r_vfy_ext_find(exts, exts_len, r_vfy_oid_2_5_29(kIssuingDistPoint), 3, &idp) != R_ERROR_NONE)
        return R_ERROR_NONE; /* Use::bad */
    if (delta.present) {
        *use = Use::out_of_scope; /* a delta CRL alone is not a complete list */
        return R_ERROR_NONE;
    }
    if (idp.present) {
        bool in_scope = false;
        st = idp_in_scope(idp, cert, &in_scope);
        if (st == R_ERROR_BAD_DATA)
            return R_ERROR_NONE; /* Use::bad */
        if (st != R_ERROR_NONE)
            return st;
        if (!in_scope) {
            *use = Use::out_of_scope;
            return R_ERROR_NONE;
        }
    }
    *use = Use::usable;
    return R_ERROR_NONE;
}

/* The CRLs that may decide a certificate's status: the issuer entry's companion, then every other CRL of the
 * issuer's name in the store the chain was built from (at most kMaxCandidates in all). */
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
        R_CERT_NAME_delete(&name_);
    }
    int gather(R_VERIFY_STATE *state, R_VERIFY_ENTRY *issuer)
    {
        try {
            if (issuer->crl != nullptr)
                list.push_back(issuer->crl);
            if (state->store == nullptr)
                return R_ERROR_NONE;
            int st = R_CERT_get_subject_name(issuer->cert, &name_);
            if (st == R_ERROR_NONE)
                st = R_STORE_search_new(state->store, nullptr, &search_);
            if (st == R_ERROR_NONE)
                st = R_STORE_search_first_crl(search_, name_, kAnyCategory);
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
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
    }

private:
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
    R_CERT_NAME *name_ = nullptr;
};

}  // namespace

int r_vfy_stat_crl(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index)
{
    if (next == nullptr)
        return R_ERROR_NONE;
    entry->flags &= ~static_cast<uint32_t>(R_VERIFY_ENTRY_CRL_DONE);
    if (entry->cert == nullptr)
        return R_ERROR_NONE;
    const bool soft = (state->ctx->relax & R_VERIFY_RELAX_CRL_SOFT_FAIL) != 0;
    CrlCandidates candidates;
    int st = candidates.gather(state, next);
    if (st != R_ERROR_NONE) {
        entry->status = R_VERIFY_STATUS_UNDECIDED;
        return st;
    }
    /* The first CRL that passes its checks and covers the certificate decides. */
    const uint32_t flags = r_vfy_ctx_flags(state->ctx);
    R_CRL *crl = nullptr;
    bool any_bad = false;
    for (R_CRL *c : candidates.list) {
        int verdict = R_ERROR_NONE;
        st = R_CRL_check(c, static_cast<int>(flags & kCrlCheckFlags), &verdict);
        if (st != R_ERROR_NONE || verdict != R_ERROR_NONE) {
            any_bad = true;
            continue;
        }
        Use use = Use::bad;
        st = judge_crl(state, c, entry->cert, index + 1, &use);
        if (st != R_ERROR_NONE) {
            entry->status = R_VERIFY_STATUS_UNDECIDED;
            return st;
        }
        if (use == Use::usable) {
            crl = c;
            break;
        }
        any_bad = any_bad || use == Use::bad;
    }
    if (crl == nullptr) {
        if (any_bad) {
            /* a list of this issuer failed its checks and none other settles the status */
            next->status = R_VERIFY_STATUS_BAD_CRL;
            r_vfy_state_set_status(state, R_VERIFY_STATUS_BAD_CRL, index + 1);
            entry->status = R_VERIFY_STATUS_UNDECIDED;
        } else if (!soft) {
            /* without a usable list the status is unknown: a failure unless soft failure was asked for */
            entry->status = R_VERIFY_STATUS_UNDECIDED;
        }
        return R_ERROR_NONE;
    }
    bool has_ku = false;
    uint32_t ku = 0;
    st = r_vfy_cert_key_usage(next->cert, &has_ku, &ku);
    if (st != R_ERROR_NONE) {
        entry->status = R_VERIFY_STATUS_UNDECIDED;
        return st;
    }
    if (has_ku && !(ku & kCrlSign)) {
        next->status = R_VERIFY_STATUS_BAD_CERT;
        R_CERT_CTX_put_error(next->cert, kLibCert, kFuncCrl, kReasonNoCrlSign, kCrlSource, 80);
        r_vfy_state_set_status(state, R_VERIFY_STATUS_BAD_CERT, index + 1);
        entry->flags |= R_VERIFY_ENTRY_CRL_DONE;
        entry->status = R_VERIFY_STATUS_UNDECIDED;
        return R_ERROR_NONE;
    }
    st = crl_lists(crl, entry->cert);
    if (st == R_ERROR_NOT_FOUND) {
        entry->flags |= R_VERIFY_ENTRY_CRL_DONE;
        entry->status = 0;
        return R_ERROR_NONE;
    }
    if (st == R_ERROR_NONE) {
        entry->status = R_VERIFY_STATUS_REVOKED;
        return R_ERROR_NONE;
    }
    entry->status = R_VERIFY_STATUS_UNDECIDED;
    return st;
}

const R_VERIFY_MODULE r_vfy_module_crl = {1, R_VERIFY_FLAG_CRL, nullptr, nullptr, r_vfy_stat_crl, nullptr};
