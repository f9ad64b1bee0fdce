/*
 * The policy, name-constraint, Suite B and EV checks bound to the check
 * runner: each reads its inputs from the state and its context, runs over
 * the chain's certificates and writes statuses, entry flags, outcome bits
 * and the exported policy tree back.
 */
#include "source/common/verify/r_vfy_chain_modules.h"

#include "source/common/verify/r_vfy_int.h"
#include "source/common/verify/stat_ev.h"
#include "source/common/verify/stat_name_constraints.h"
#include "source/common/verify/stat_suite_b.h"

#include <memory>
#include <new>
#include <vector>

namespace {

/* Operational result of a chain-order fault in the Suite B checks. */
constexpr int kRunEnds = R_ERROR_FAILED;

// Collects the certificates of a chain into a contiguous array for the r_vfy functions. The null
// check on each entry is what lets the callers dereference entries[i] afterwards without testing
// it again. A count of 0 with a non-null array succeeds and gives an empty vector.
int certs_of(R_VERIFY_ENTRY *const *entries, int count, std::vector<R_CERT *> *out)
{
    if (entries == nullptr || count < 0)
        return R_ERROR_NULL_ARG;
    try {
        // The allocation failure is turned into a status here because callers run certs_of outside
        // their own try blocks, and no exception may leave those C entry points.
        out->assign(static_cast<size_t>(count), nullptr);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    for (int i = 0; i < count; ++i) {
        if (entries[i] == nullptr || entries[i]->cert == nullptr)
            return R_ERROR_NULL_ARG;
        (*out)[static_cast<size_t>(i)] = entries[i]->cert;
    }
    return R_ERROR_NONE;
}

/* Hands a Suite B chain test's result to the entries and the state: each entry's flags, the failing entry's status
 * written over what was recorded (its index kept), and the outcome bit when every entry passed. */
void apply_chain_result(R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count, const r_vfy::SuiteBResult &r,
                        uint32_t outcome)
{
    // Flags are added, never cleared, and entry_flags must hold at least count elements. This also
    // runs when the test ended with kRunEnds.
    for (int i = 0; i < count; ++i)
        entries[i]->flags |= r.entry_flags[static_cast<size_t>(i)];
    if (r.status != 0) {
        entries[r.index]->status = r.status;
        state->status = r.status;
    }
    if (r.holds)
        state->outcome |= outcome;
}

// Gives the export's free function the void pointer signature that the state's policy_tree_free
// slot takes.
void free_tree(void *tree)
{
    r_policy_tree_export_free(static_cast<R_POLICY_TREE_EXPORT *>(tree));
}

// Copies the DER bytes of each configured EV policy into fresh containers. The copies can throw
// std::bad_alloc, so both callers build the inputs inside a try block.
r_vfy::EvInputs ev_inputs(const R_VERIFY_CTX *ctx)
{
    r_vfy::EvInputs in;
    for (const VfyOid &o : ctx->ev_policies)
        in.ev_policies.emplace_back(o.der.begin(), o.der.end());
    in.relax = ctx->relax;
    return in;
}

}  // namespace

extern "C" {

// Runs policy processing over the whole chain with the user policies and the three inhibit
// settings from the state. The return value reports only operational failure; a chain that breaks
// the policy rules still returns R_ERROR_NONE, with the finding recorded in the state.
int r_vfy_stat_pkix_policy(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count)
{
    if (state == nullptr)
        return R_ERROR_NULL_ARG;
    std::vector<R_CERT *> certs;
    int st = certs_of(entries, count, &certs);
    if (st != R_ERROR_NONE)
        return st;
    try {
        r_vfy::PolicyInputs in;
        for (const VfyOid &o : state->policies)
            in.user_set.emplace_back(o.der.begin(), o.der.end());
        in.inhibit_mapping = state->mapping_inhibit != 0;
        in.explicit_policy = state->explicit_policy != 0;
        in.inhibit_any = state->any_inhibit != 0;
        r_vfy::PolicyResult r;
        st = r_vfy::policy_process(certs.data(), certs.size(), in, state->ctx->lib, state->mem, &r);
        if (st != R_ERROR_NONE)
            return st;
        if (r.status != 0)
            r_vfy_state_set_status(state, r.status, r.index);
        // The tree is handed over whether or not a status was recorded above. From here the state
        // holds it.
        if (r.tree != nullptr) {
            // A tree from an earlier run is released with the function stored beside it, before
            // both slots are overwritten. Tree and free function must always be replaced together.
            if (state->policy_tree != nullptr && state->policy_tree_free != nullptr)
                state->policy_tree_free(state->policy_tree);
            state->policy_tree = r.tree;
            state->policy_tree_free = free_tree;
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

int r_vfy_stat_name_constraints(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count)
{
    if (state == nullptr)
        return R_ERROR_NULL_ARG;
    std::vector<R_CERT *> certs;
    int st = certs_of(entries, count, &certs);
    if (st != R_ERROR_NONE)
        return st;
    r_vfy::NameConstraintsResult r;
    if ((st = r_vfy::name_constraints_process(certs.data(), certs.size(), &r)) != R_ERROR_NONE)
        return st;
    // A violation is recorded on the failing entry as well as in the state, while the function
    // itself returns success. r.index counts in the same order as entries, since certs_of keeps
    // that order.
    if (r.status != 0) {
        entries[r.index]->status = r.status;
        r_vfy_state_set_status(state, r.status, r.index);
    }
    return R_ERROR_NONE;
}

// Per-certificate half of the pairing check. An unpaired certificate is no failure here: it just
// lacks the flag, and no status is written.
int r_vfy_stat_suite_b_cert(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *, int)
{
    if (state == nullptr || entry == nullptr)
        return R_ERROR_NULL_ARG;
    int paired = 0;
    int st = r_vfy::suite_b_paired(entry->cert, &paired);
    if (st != R_ERROR_NONE)
        return st;
    if (paired)
        entry->flags |= R_VERIFY_ENTRY_PAIRED;
    return R_ERROR_NONE;
}

int r_vfy_stat_suite_b(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count)
{
    if (state == nullptr)
        return R_ERROR_NULL_ARG;
    std::vector<R_CERT *> certs;
    int st = certs_of(entries, count, &certs);
    if (st != R_ERROR_NONE)
        return st;
    // Both pairing flags lead to this same test; the strict one only changes the argument passed
    // on.
    const bool strict = (r_vfy_ctx_flags(state->ctx) & R_VERIFY_FLAG_PAIRING_STRICT) != 0;
    try {
        r_vfy::SuiteBResult r;
        st = r_vfy::suite_b_pairing(certs.data(), certs.size(), strict, &r);
        // kRunEnds still comes with a usable result, so it passes this test, the result is
        // applied, and the code is returned at the end. Returning early for it would lose the
        // entry flags and the failing status.
        if (st != R_ERROR_NONE && st != kRunEnds)
            return st;
        apply_chain_result(state, entries, count, r, R_VERIFY_OUTCOME_PAIRED);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return st;
}

// Tests one certificate against the profile, with its chain position and whether it is self-signed
// as inputs. A certificate that fails gets a status, but the call still returns R_ERROR_NONE.
int r_vfy_stat_suite_b_profile(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *, int index)
{
    if (state == nullptr || entry == nullptr || index < 0)
        return R_ERROR_NULL_ARG;
    int result = 0, reached = 0;
    int st = r_vfy::suite_b_profile_test(entry->cert, static_cast<size_t>(index),
                                         (entry->flags & R_VERIFY_ENTRY_SELF_SIGNED) != 0, &result, &reached);
    if (st != R_ERROR_NONE)
        return st;
    // Both conditions are needed: a result of 0 with reached still 0 does not pass and falls
    // through to the failure status below.
    if (reached && result == 0) {
        entry->flags |= R_VERIFY_ENTRY_PROFILE;
        return R_ERROR_NONE;
    }
    entry->status = R_VERIFY_STATUS_PROFILE;
    state->status = R_VERIFY_STATUS_PROFILE;
    return R_ERROR_NONE;
}

int r_vfy_stat_suite_b_profile_chain(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count)
{
    if (state == nullptr)
        return R_ERROR_NULL_ARG;
    std::vector<R_CERT *> certs;
    int st = certs_of(entries, count, &certs);
    if (st != R_ERROR_NONE)
        return st;
    try {
        // A plain bool array is used because std::vector<bool> packs its elements and cannot
        // supply a bool pointer. The extra element keeps the allocation non-empty when count is 0.
        std::unique_ptr<bool[]> self(new bool[static_cast<size_t>(count) + 1]);
        for (int i = 0; i < count; ++i)
            self[static_cast<size_t>(i)] = (entries[i]->flags & R_VERIFY_ENTRY_SELF_SIGNED) != 0;
        r_vfy::SuiteBResult r;
        st = r_vfy::suite_b_profile_chain(certs.data(), self.get(), certs.size(), &r);
        // As in r_vfy_stat_suite_b, kRunEnds is let through so that its result is applied before
        // it is returned.
        if (st != R_ERROR_NONE && st != kRunEnds)
            return st;
        apply_chain_result(state, entries, count, r, R_VERIFY_OUTCOME_PROFILE);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return st;
}

int r_vfy_stat_ev(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *entry, R_VERIFY_ENTRY *, int index)
{
    if (state == nullptr || entry == nullptr || index < 0)
        return R_ERROR_NULL_ARG;
    constexpr uint32_t kDoneEv = 0x4000;
    // Skips the work when this certificate was evaluated before, keeping the EV flag it got then,
    // or when the EV rules are not switched on.
    if ((entry->done & kDoneEv) != 0 || (r_vfy_ctx_flags(state->ctx) & R_VERIFY_FLAG_EV_RULES) == 0)
        return R_ERROR_NONE;
    // Cleared first, so that a failed call or an allocation failure below leaves the entry as not
    // EV rather than with an older answer.
    entry->flags &= ~static_cast<uint32_t>(R_VERIFY_ENTRY_EV);
    try {
        int meets = 0, evaluated = 0;
        int st = r_vfy::ev_cert_meets(entry->cert, static_cast<size_t>(index),
                                      (entry->flags & R_VERIFY_ENTRY_SELF_SIGNED) != 0, ev_inputs(state->ctx), &meets,
                                      &evaluated);
        if (st != R_ERROR_NONE)
            return st;
        if (meets)
            entry->flags |= R_VERIFY_ENTRY_EV;
        // Marked done only after a real evaluation; otherwise the next call tries this certificate
        // again.
        if (evaluated)
            entry->done |= kDoneEv;
    } catch (const std::bad_alloc &) {
        /* the EV module never fails a chain: a certificate it cannot
         * evaluate is simply not EV */
    }
    return R_ERROR_NONE;
}

int r_vfy_stat_ev_chain(void *, R_VERIFY_STATE *state, R_VERIFY_ENTRY *const *entries, int count)
{
    if (state == nullptr)
        return R_ERROR_NULL_ARG;
    std::vector<R_CERT *> certs;
    int st = certs_of(entries, count, &certs);
    if (st != R_ERROR_NONE)
        return st;
    try {
        // A contiguous copy of the entry flags as they stand now, including any EV flag that
        // r_vfy_stat_ev set, so the per-certificate check has to run before this one to count.
        std::vector<uint32_t> flags;
        for (int i = 0; i < count; ++i)
            flags.push_back(entries[i]->flags);
        bool ev = false;
        st = r_vfy::ev_chain(certs.data(), flags.data(), flags.size(), r_vfy_ctx_flags(state->ctx),
                             ev_inputs(state->ctx), &ev);
        if (st != R_ERROR_NONE)
            return st;
        // The outcome bit is only ever added here. An allocation failure leaves it unchanged and
        // still returns R_ERROR_NONE.
        if (ev)
            state->outcome |= R_VERIFY_OUTCOME_EV;
    } catch (const std::bad_alloc &) {
    }
    return R_ERROR_NONE;
}

// The last two slots hold the per-certificate and the whole-chain function. With R_VERIFY_FLAG_EV
// alone, r_vfy_stat_ev returns at once and only the chain test does any work.
const R_VERIFY_MODULE r_vfy_module_ev = {
    1, R_VERIFY_FLAG_EV | R_VERIFY_FLAG_EV_RULES, nullptr, nullptr, r_vfy_stat_ev, r_vfy_stat_ev_chain};
// There is no per-certificate function, as the constraints are processed over the whole chain in
// one call.
const R_VERIFY_MODULE r_vfy_module_name_constraints = {1,       R_VERIFY_FLAG_NAME_CONSTRAINTS, nullptr, nullptr,
                                                       nullptr, r_vfy_stat_name_constraints};
const R_VERIFY_MODULE r_vfy_module_policy = {1,       R_VERIFY_FLAG_POLICY,  nullptr, nullptr,
                                             nullptr, r_vfy_stat_pkix_policy};
const R_VERIFY_MODULE r_vfy_module_profile = {1,       R_VERIFY_FLAG_PROFILE,      nullptr,
                                              nullptr, r_vfy_stat_suite_b_profile, r_vfy_stat_suite_b_profile_chain};
// The strict flag is listed as well because r_vfy_stat_suite_b reads it from the context to choose
// its mode.
const R_VERIFY_MODULE r_vfy_module_pairing = {1,
                                              R_VERIFY_FLAG_PAIRING | R_VERIFY_FLAG_PAIRING_STRICT,
                                              nullptr,
                                              nullptr,
                                              r_vfy_stat_suite_b_cert,
                                              r_vfy_stat_suite_b};
const R_POLICY_TREE_READERS r_policy_tree_readers = {1, r_policy_tree_get_info, r_policy_node_get_info};

// Fills in the columns these items share, so that only name, subtype, id and implementation vary.
// In C++ a const object at namespace scope has internal linkage unless an earlier declaration made
// it extern, so an item used from other files needs such a declaration first.
#define VFY_CHAIN_ITEM(name, sub, id, impl)                                                   \
    const R_RES_ITEM name = {R_VERIFY_RES_TYPE,         sub,     id,  0, &r_res_provider_vks, \
                             r_res_item_method_default, nullptr, impl}

VFY_CHAIN_ITEM(r_vfy_ev_item, R_VERIFY_RES_MODULE, 0x2, &r_vfy_module_ev);
VFY_CHAIN_ITEM(r_vfy_name_constraints_item, R_VERIFY_RES_MODULE, 0x20, &r_vfy_module_name_constraints);
// Unlike its neighbours, this item has the policy tree subtype and points to a table of reader
// functions, not to an R_VERIFY_MODULE.
VFY_CHAIN_ITEM(r_vfy_policy_tree_item, R_VERIFY_RES_POLICY_TREE, 0, &r_policy_tree_readers);
VFY_CHAIN_ITEM(r_vfy_policy_item, R_VERIFY_RES_MODULE, 0x40, &r_vfy_module_policy);
VFY_CHAIN_ITEM(r_vfy_profile_item, R_VERIFY_RES_MODULE, 0x8, &r_vfy_module_profile);
VFY_CHAIN_ITEM(r_vfy_pairing_item, R_VERIFY_RES_MODULE, 0x100, &r_vfy_module_pairing);

}  // extern "C"
