/*
 * Per-certificate check modules: the signature under the issuer's key, the
 * validity period against the verification time, and basic constraints with
 * the CA key-usage rule and the path length.
 */
#include "source/common/verify/r_vfy_int.h"

namespace {

constexpr int kLibCert = 35;
constexpr int kFuncExt = 130;
constexpr int kReasonNotCa = 144;
constexpr int kReasonKeyUsage = 118;
constexpr const char *kExtSource = "source\\common\\verify\\stat_ext.c";
constexpr uint32_t kKeyCertSign = 0x4;
constexpr uint32_t kDoneSignature = 0x4;

bool self_signed(const R_VERIFY_ENTRY *e)
{
    return (e->flags & R_VERIFY_ENTRY_SELF_SIGNED) != 0;
}
bool trusted(const R_VERIFY_ENTRY *e)
{
    return (e->flags & R_VERIFY_ENTRY_TRUSTED) != 0;
}

}  // namespace

int r_vfy_stat_signature(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *next, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= state->entries.size() ||
        state->entries[static_cast<size_t>(index)] != entry)
        return R_ERROR_BAD_VALUE;
    const uint32_t flags = r_vfy_ctx_flags(state->ctx);
    if ((trusted(entry) && !(flags & R_VERIFY_FLAG_CHECK_TRUSTED)) || (entry->done & kDoneSignature))
        return R_ERROR_NONE;
    size_t issuer_index = static_cast<size_t>(index);
    if (next != nullptr) {
        issuer_index = static_cast<size_t>(index) + 1;
    } else if (!self_signed(entry)) {
        if (!trusted(entry))
            entry->status = R_VERIFY_STATUS_SIGNATURE;
        return R_ERROR_NONE;
    } else if (!trusted(entry)) {
        entry->status = R_VERIFY_STATUS_UNTRUSTED_ROOT;
        return R_ERROR_NONE;
    }
    VfyKey key;
    int verified = 0;
    int st = r_vfy_entry_key(state, issuer_index, &key);
    if (st == R_ERROR_NONE)
        st = R_CERT_verify_signature(entry->cert, key.get(), &verified);
    entry->done |= kDoneSignature;
    if (st != R_ERROR_NONE || verified != 1) {
        entry->status = R_VERIFY_STATUS_SIGNATURE;
        /* a signature that does not fit the key, or a key too weak to be used, is a verdict, not an
         * operational failure */
        return st == R_ERROR_BAD_DATA || st == R_ERROR_BAD_STRENGTH ? R_ERROR_NONE : st;
    }
    entry->flags |= R_VERIFY_ENTRY_SIG_OK;
    return R_ERROR_NONE;
}

int r_vfy_stat_validity(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *, int)
{
    const uint32_t flags = r_vfy_ctx_flags(state->ctx);
    std::string now;
    int st = r_vfy_now(state->ctx, &now);
    if (st != R_ERROR_NONE)
        return st;
    R_CERT_INFO_TYPED nb = {}, na = {};
    st = R_CERT_get_info(entry->cert, R_CERT_INFO_NOT_BEFORE, &nb);
    if (st == R_ERROR_NONE)
        st = R_CERT_get_info(entry->cert, R_CERT_INFO_NOT_AFTER, &na);
    if (st != R_ERROR_NONE)
        return st;
    const std::string before = r_vfy_time_norm(nb.type, nb.data, nb.len);
    const std::string after = r_vfy_time_norm(na.type, na.data, na.len);
    if (before.empty() || after.empty()) {
        /* a period that cannot be read cannot be shown to hold */
        entry->status = (flags & R_VERIFY_FLAG_NOT_BEFORE) ? R_VERIFY_STATUS_NOT_YET_VALID : R_VERIFY_STATUS_EXPIRED;
        return R_ERROR_NONE;
    }
    if ((flags & R_VERIFY_FLAG_NOT_BEFORE) && now < before) {
        entry->status = R_VERIFY_STATUS_NOT_YET_VALID;
        return R_ERROR_NONE;
    }
    if ((flags & R_VERIFY_FLAG_NOT_AFTER) && now > after) {
        entry->status = R_VERIFY_STATUS_EXPIRED;
        return R_ERROR_NONE;
    }
    entry->flags |= R_VERIFY_ENTRY_VALIDITY_OK;
    return R_ERROR_NONE;
}

int r_vfy_stat_ext(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *, int index)
{
    VfyBasic bc;
    int st = r_vfy_cert_basic(entry->cert, &bc);
    if (st != R_ERROR_NONE)
        return st;
    if (index == 0)
        return R_ERROR_NONE; /* the leaf is not checked for CA properties */
    const uint32_t relax = state->ctx->relax;
    if (!bc.present) {
        /* Acting as a CA needs basicConstraints cA TRUE; a v1 or v2 certificate, which cannot carry it, only
         * with the caller's explicit consent. A trust anchor is taken as given. */
        if (trusted(entry))
            return R_ERROR_NONE;
        if (r_vfy_cert_version(entry->cert) < 3 && (relax & R_VERIFY_RELAX_V1_CA))
            return R_ERROR_NONE;
        entry->status = R_VERIFY_STATUS_BAD_CERT;
        R_CERT_CTX_put_error(entry->cert, kLibCert, kFuncExt, kReasonNotCa, kExtSource, 76);
        return R_ERROR_NONE;
    }
    if (!bc.ca) {
        entry->status = R_VERIFY_STATUS_BAD_CERT;
        R_CERT_CTX_put_error(entry->cert, kLibCert, kFuncExt, kReasonNotCa, kExtSource, 142);
        return R_ERROR_NONE;
    }
    bool has_ku = false;
    uint32_t ku = 0;
    st = r_vfy_cert_key_usage(entry->cert, &has_ku, &ku);
    if (st != R_ERROR_NONE)
        return st;
    if (has_ku && !(ku & kKeyCertSign) && !(relax & R_VERIFY_RELAX_CA_KEY_CERT_SIGN)) {
        entry->status = R_VERIFY_STATUS_BAD_CERT;
        R_CERT_CTX_put_error(entry->cert, kLibCert, kFuncExt, kReasonKeyUsage, kExtSource, 151);
        return R_ERROR_NONE;
    }
    if (bc.path_len >= 0 && static_cast<int64_t>(entry->counter) - 1 > bc.path_len)
        entry->status = R_VERIFY_STATUS_PATH_LENGTH;
    return R_ERROR_NONE;
}

const R_VERIFY_MODULE r_vfy_module_signature = {1,       R_VERIFY_FLAG_SIGNATURE, nullptr,
                                                nullptr, r_vfy_stat_signature,    nullptr};
const R_VERIFY_MODULE r_vfy_module_ext = {1, R_VERIFY_FLAG_EXTENSIONS, nullptr, nullptr, r_vfy_stat_ext, nullptr};
const R_VERIFY_MODULE r_vfy_module_validity = {
    1, R_VERIFY_FLAG_NOT_BEFORE | R_VERIFY_FLAG_NOT_AFTER, nullptr, nullptr, r_vfy_stat_validity, nullptr};
