/*
 * The check runner: each module's per-certificate function on every entry up
 * to the trust anchor (leaf first), then each module's per-chain function
 * over the entries visited. The first recorded failure is the verdict; the
 * application's callback may accept a failing certificate.
 */
#include "r_lib_ctx.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/verify/r_vfy_int.h"

#include <new>

namespace {

constexpr uint32_t kStructFlags = 0x0f000000u;
/* Policy extensions a path may carry that only the policy module processes: 2.5.29.33 policyMappings,
 * 2.5.29.36 policyConstraints, 2.5.29.54 inhibitAnyPolicy. */
constexpr unsigned int kPolicyExtensions[] = {33, 36, 54};
constexpr unsigned int kNameConstraints = 30;

R_VERIFY_CALLBACK_FN callback_of(const R_VERIFY_CTX *ctx)
{
    return reinterpret_cast<R_VERIFY_CALLBACK_FN>(ctx->callback_pair.fn);
}

/* Shows a failing entry to the callback and records what stays of it in the state unless a failure is
 * already recorded there. *out gets the entry's final status. */
int note_status(R_VERIFY_CTX *ctx, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, int index, int32_t *out)
{
    *out = entry->status;
    if (entry->status == 0)
        return R_ERROR_NONE;
    if (R_VERIFY_CALLBACK_FN cb = callback_of(ctx)) {
        const int st = cb(entry, index, ctx->callback_pair.arg);
        if (st != R_ERROR_NONE)
            return st;
        *out = entry->status;
        if (entry->status == 0)
            return R_ERROR_NONE;
    }
    if (state->status == 0)
        r_vfy_state_set_status(state, entry->status, index);
    return R_ERROR_NONE;
}

int struct_check(R_VERIFY_CTX *ctx, R_VERIFY_ENTRY *entry)
{
    const int st = ri_cert_check(entry->cert, static_cast<int>(r_vfy_ctx_flags(ctx) & kStructFlags));
    if (st == R_ERROR_NONE) {
        entry->flags |= R_VERIFY_ENTRY_STRUCT_OK;
        entry->status = 0;
        return R_ERROR_NONE;
    }
    if (st == R_ERROR_BAD_DATA) {
        entry->status = R_VERIFY_STATUS_BAD_CERT;
        return R_ERROR_NONE;
    }
    entry->status = R_VERIFY_STATUS_UNDECIDED;
    return st;
}

/* Index of the first visited certificate that carries one of the extensions 2.5.29.n (the anchor included
 * when with_anchor is set), else -1; *critical tells whether that extension is marked critical. */
int carries_extension(const std::vector<R_VERIFY_ENTRY *> &visited, const unsigned int *ids, size_t n_ids,
                      bool with_anchor, bool *critical, int *status)
{
    *status = R_ERROR_NONE;
    size_t end = visited.size();
    if (!with_anchor && end > 0 && (visited[end - 1]->flags & R_VERIFY_ENTRY_TRUSTED))
        --end;
    for (size_t i = 0; i < end; ++i) {
        for (size_t k = 0; k < n_ids; ++k) {
            VfyExt ext;
            const int st = r_vfy_cert_ext(visited[i]->cert, r_vfy_oid_2_5_29(ids[k]), 3, &ext);
            if (st != R_ERROR_NONE) {
                *status = st;
                return static_cast<int>(i);
            }
            if (ext.present) {
                *critical = ext.critical;
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

const R_VERIFY_MODULE *module_of(const R_VERIFY_CTX *ctx, uint32_t bit)
{
    for (const R_VERIFY_MODULE *m : ctx->modules)
        if (m->mask & bit)
            return m;
    return nullptr;
}

/* A critical extension that no module of the context can process rejects the certificate that carries it. */
void fail_unprocessed(R_VERIFY_STATE *state, const std::vector<R_VERIFY_ENTRY *> &visited, int index)
{
    if (state->status != 0)
        return;
    visited[static_cast<size_t>(index)]->status = R_VERIFY_STATUS_BAD_CERT;
    r_vfy_state_set_status(state, R_VERIFY_STATUS_BAD_CERT, index);
}

}  // namespace

int r_vfy_run_checks(R_VERIFY_STATE *state, int *ok, void *a, void *b)
{
    if (state == nullptr || ok == nullptr)
        return R_ERROR_NULL_ARG;
    R_VERIFY_CTX *ctx = state->ctx;
    int result = R_ERROR_NONE;
    std::vector<R_VERIFY_ENTRY *> visited;
    if (state->build_failed || state->entries.empty()) {
        /* no chain, or one the builder gave up on, is never valid */
        *ok = 0;
        return R_ERROR_NONE;
    }
    if (ctx->override_pair.fn != nullptr) {
        result = reinterpret_cast<R_VERIFY_OVERRIDE_FN>(ctx->override_pair.fn)(state, ctx->override_pair.arg, a, b);
        *ok = result == R_ERROR_NONE && state->status == 0 ? 1 : 0;
        return result;
    }
    const uint32_t flags = r_vfy_ctx_flags(ctx);
    if (state->status != 0 || flags == 0 || state->ran) {
        *ok = state->status == 0 ? 1 : 0;
        return R_ERROR_NONE;
    }
    state->ran = true;
    typedef int (*HookFn)(R_VERIFY_STATE *, R_VERIFY_ENTRY *, int);
    HookFn hook = nullptr;
    {
        const void *impl = nullptr;
        if (R_LIB_CTX_get_resource_impl(ctx->lib, R_VERIFY_RES_TYPE, R_VERIFY_RES_HOOK, 0, nullptr, &impl) ==
                R_ERROR_NONE &&
            impl != nullptr) {
            typedef int (*HookFactory)(int, HookFn *);
            HookFactory factory = reinterpret_cast<HookFactory>(const_cast<void *>(impl));
            result = factory(0, &hook);
            if (result != R_ERROR_NONE) {
                *ok = state->status == 0 ? 1 : 0;
                return result;
            }
        }
    }
    const bool keep_going = (flags & R_VERIFY_FLAG_KEEP_GOING) != 0;
    const bool pairing_tolerated = (flags & R_VERIFY_FLAG_PAIRING_STRICT) == 0;
    const int count = static_cast<int>(state->entries.size());
    const int n = ctx->depth < count ? (ctx->depth < 0 ? 0 : ctx->depth) : count;
    bool per_chain = true;
    try {
        visited.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        *ok = 0;
        return R_ERROR_ALLOC_FAILURE;
    }
    for (int i = 0; i < n && result == R_ERROR_NONE; ++i) {
        R_VERIFY_ENTRY *entry = state->entries[static_cast<size_t>(i)];
        visited.push_back(entry);
        if ((entry->flags & R_VERIFY_ENTRY_TRUSTED) && !keep_going)
            break; /* the anchor is visited, not checked */
        R_VERIFY_ENTRY *next = i + 1 < count ? state->entries[static_cast<size_t>(i + 1)] : nullptr;
        int32_t st_entry = 0;
        if (flags & kStructFlags) {
            result = struct_check(ctx, entry);
            if (result == R_ERROR_NONE)
                result = note_status(ctx, state, entry, i, &st_entry);
            if (result != R_ERROR_NONE)
                break;
            if (st_entry != 0) {
                if (keep_going)
                    continue;
                break; /* the per-chain phase still runs */
            }
        }
        for (const R_VERIFY_MODULE *m : ctx->modules) {
            if ((m->mask & flags) == 0 || m->per_cert == nullptr)
                continue;
            result = m->per_cert(m->data, state, entry, next, i);
            if (result == R_ERROR_NONE)
                result = note_status(ctx, state, entry, i, &st_entry);
            if (result != R_ERROR_NONE)
                break;
            if (st_entry == 0)
                continue;
            if (st_entry == R_VERIFY_STATUS_PAIRING && pairing_tolerated)
                continue;
            if (st_entry == R_VERIFY_STATUS_REVOCATION_UNKNOWN && (flags & R_VERIFY_FLAG_TOLERATE_UNKNOWN)) {
                /* tolerated: only this entry's unknown status goes; an earlier failure stays recorded */
                entry->status = 0;
                st_entry = 0;
                if (state->status == R_VERIFY_STATUS_REVOCATION_UNKNOWN && state->index == i)
                    r_vfy_state_set_status(state, 0, 0);
                continue;
            }
            break;
        }
        if (result != R_ERROR_NONE)
            break;
        if (st_entry == R_VERIFY_STATUS_PAIRING && pairing_tolerated)
            st_entry = 0; /* recorded in the state, but it does not stop the chain */
        if (st_entry != 0) {
            if (keep_going)
                continue;
            per_chain = false;
            break;
        }
        if (hook != nullptr) {
            result = hook(state, entry, i);
            if (result != R_ERROR_NONE)
                break;
        }
        if (R_VERIFY_CALLBACK_FN cb = callback_of(ctx)) {
            result = cb(entry, i, ctx->callback_pair.arg);
            if (result != R_ERROR_NONE)
                break;
            if (entry->status != 0 && !(entry->status == R_VERIFY_STATUS_PAIRING && pairing_tolerated)) {
                if (state->status == 0)
                    r_vfy_state_set_status(state, entry->status, i);
                if (!keep_going) {
                    per_chain = false;
                    break;
                }
            }
        }
    }
    if (result == R_ERROR_NONE && per_chain) {
        /* A path that carries a policy extension is processed by the policy module even when the flags leave
         * it off: passing such a critical extension unread would accept what the issuer restricted. */
        int ext_status = R_ERROR_NONE;
        bool critical = false;
        const int carrier = carries_extension(visited, kPolicyExtensions, 3, false, &critical, &ext_status);
        const R_VERIFY_MODULE *policy = module_of(ctx, R_VERIFY_FLAG_POLICY);
        const R_VERIFY_MODULE *forced = nullptr;
        if (ext_status != R_ERROR_NONE) {
            result = ext_status;
        } else if (carrier >= 0) {
            if (policy != nullptr && !(flags & R_VERIFY_FLAG_POLICY))
                forced = policy;
            if (policy == nullptr && critical)
                fail_unprocessed(state, visited, carrier);
        }
        /* the same for name constraints when no module can apply them */
        if (result == R_ERROR_NONE && module_of(ctx, R_VERIFY_FLAG_NAME_CONSTRAINTS) == nullptr) {
            critical = false;
            const int nc = carries_extension(visited, &kNameConstraints, 1, true, &critical, &ext_status);
            if (ext_status != R_ERROR_NONE)
                result = ext_status;
            else if (nc >= 0 && critical)
                fail_unprocessed(state, visited, nc);
        }
        for (const R_VERIFY_MODULE *m : ctx->modules) {
            if (result != R_ERROR_NONE)
                break;
            if (((m->mask & flags) == 0 && m != forced) || m->per_chain == nullptr)
                continue;
            result = m->per_chain(m->data, state, visited.data(), static_cast<int>(visited.size()));
        }
    }
    /* a check that could not run proves nothing: the chain is not reported valid */
    *ok = result == R_ERROR_NONE && state->status == 0 ? 1 : 0;
    return result;
}
