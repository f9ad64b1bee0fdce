/*
 * Path building: orders the presented certificates, turns them into chain
 * entries (leaf first, each followed by its issuer), completes the chain from
 * the certificate store, marks trusted and self-signed certificates and
 * records the first structural failure in the state. All work is bounded:
 * presented certificates, signature checks, store hits and chain length.
 */
#include "source/common/verify/r_vfy_int.h"
#include "source/common/verify/r_vfy_store.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// Builds the chain that the check modules later walk. r_vfy_build_path takes references to what it
// needs, optionally sorts the presented certificates with order_chain, appends them as entries
// from the leaf upwards, and lets extend_from_store add issuers from the certificate store when
// the list ends too early. One Build record carries the flags, the store and a shared signature
// budget through the helpers. Issuers are matched by key identifier and name; signatures are spent
// on telling rival candidates apart and on recognising self-signed certificates. A chain that does
// not hold is recorded as a status and index in the state, while the return code reports errors
// that stopped the work.
constexpr int32_t kAlgMd2Rsa = 7;
// Counts positions looked at, including ones already used. With 64 presented certificates this
// allows about fifteen full sweeps in find_leaf.
constexpr int kLeafSearchCap = 1000;

struct Build {
    R_VERIFY_STATE *state;
    uint32_t flags;
    // Shared by ordering, self-signature tests and store tie-breaks, so heavy use in one leaves
    // less for the others.
    int sig_budget = kVfyMaxBuildSignatures;
    // Borrowed from r_vfy_build_path, which owns the open store; null when there is none to
    // search.
    VfyStore *store = nullptr;
};

bool names_equal_certs(R_CERT *a, bool a_subject, R_CERT *b, bool b_subject)
{
    ++r_vfy_work().name_comparisons;
    const unsigned char *x = nullptr, *y = nullptr;
    size_t xl = 0, yl = 0;
    // A name that cannot be read counts as unequal, so the candidate is passed over instead of
    // stopping the build.
    if (r_vfy_cert_name(a, a_subject, &x, &xl) != R_ERROR_NONE || r_vfy_cert_name(b, b_subject, &y, &yl) != 0)
        return false;
    return r_vfy_names_equal(x, xl, y, yl);
}

/* Whether key verifies cert's signature, spending one check of the budget; false once it is spent. */
bool verifies(Build *b, R_CERT *signer, R_CERT *cert, int *status)
{
    *status = R_ERROR_NONE;
    // A spent budget looks to callers like a signature that does not verify, with a clean status.
    // They go on without this proof and do not abort.
    if (b->sig_budget <= 0)
        return false;
    --b->sig_budget;
    ++r_vfy_work().signature_checks;
    VfyKey key;
    int ok = 0;
    // Goes through the key the certificate keeps, so repeated checks against one signer need not
    // decode it again.
    int st = r_vfy_cert_key(signer, &key);
    if (st == R_ERROR_NONE)
        st = R_CERT_verify_signature(cert, key.get(), &ok);
    // Malformed data or a refused strength only disqualifies this signer. Other errors reach the
    // caller through status, which has to be looked at whenever the result is false.
    if (st != R_ERROR_NONE && st != R_ERROR_BAD_DATA && st != R_ERROR_BAD_STRENGTH)
        *status = st;
    return st == R_ERROR_NONE && ok == 1;
}

/* cand's subjectKeyIdentifier agrees with the key identifier (or one of them is absent). */
bool key_id_matches(R_CERT *cand, const unsigned char *id, size_t len)
{
    if (len == 0)
        return true;
    const unsigned char *ski = nullptr;
    size_t ski_len = 0;
    // A candidate whose own identifier cannot be read is rejected, whereas one that has none is
    // accepted on its name alone.
    if (r_vfy_cert_ski(cand, &ski, &ski_len) != R_ERROR_NONE)
        return false;
    return ski_len == 0 || (ski_len == len && std::memcmp(ski, id, len) == 0);
}

bool is_issuer(R_CERT *child, R_CERT *cand)
{
    const unsigned char *aki = nullptr;
    size_t aki_len = 0;
    if (r_vfy_cert_aki(child, &aki, &aki_len) != R_ERROR_NONE)
        return false;
    // No signature is checked here, so a true result means "fits as issuer" and not "has signed".
    // The identifier test comes first and can spare the name comparison.
    return key_id_matches(cand, aki, aki_len) && names_equal_certs(cand, true, child, false);
}

/* Self-signed test; sets 0x1 (and 0x4 when the self-signature was checked). */
int self_issued_flags(Build *b, R_CERT *cert, uint32_t *flags)
{
    // Issuer and subject must agree before anything else is worth testing; otherwise no flag is
    // set.
    if (!names_equal_certs(cert, false, cert, true))
        return R_ERROR_NONE;
    const unsigned char *aki = nullptr, *ski = nullptr;
    size_t aki_len = 0, ski_len = 0;
    int st = r_vfy_cert_aki(cert, &aki, &aki_len);
    if (st == R_ERROR_NONE)
        st = r_vfy_cert_ski(cert, &ski, &ski_len);
    if (st != R_ERROR_NONE)
        return st;
    // Two identifiers settle the matter without a signature. Equal ones mean self-signed;
    // different ones mean the same name with another key, as after a key change, and the
    // certificate stays unmarked.
    if (aki_len > 0 && ski_len > 0) {
        if (aki_len == ski_len && std::memcmp(aki, ski, aki_len) == 0)
            *flags |= R_VERIFY_ENTRY_SELF_SIGNED;
        return R_ERROR_NONE;
    }
    // When the context does not ask for signature checks, matching names are enough.
    if (!(b->flags & R_VERIFY_FLAG_SIGNATURE)) {
        *flags |= R_VERIFY_ENTRY_SELF_SIGNED;
        return R_ERROR_NONE;
    }
    // Names alone cannot tell a root from a same-name certificate signed by another key, so the
    // signature decides. Its success is recorded too.
    if (verifies(b, cert, cert, &st))
        *flags |= R_VERIFY_ENTRY_SELF_SIGNED | R_VERIFY_ENTRY_SIG_OK;
    return st;
}

void mark_name_self_issued(R_CERT *cert, uint32_t *flags)
{
    // Has to run after self_issued_flags, because it marks the same-name certificates that were
    // not found to be self-signed. Those do not raise the path counter.
    if (!(*flags & R_VERIFY_ENTRY_SELF_SIGNED) && names_equal_certs(cert, false, cert, true))
        *flags |= R_VERIFY_ENTRY_SELF_ISSUED;
}

/* Finds the bottom of the chain that holds position 0 (at most kLeafSearchCap comparisons); -1 when none. */
int find_leaf(const std::vector<R_CERT *> &certs)
{
    int examined = 0;
    int current = 0;
    int taken = -1;
    bool progress = true;
    std::vector<bool> used(certs.size(), false);
    // Needs a non-empty list. Marking positions as used keeps a self-signed certificate from
    // matching itself and a loop of names from running forever.
    used[0] = true;
    while (progress) {
        progress = false;
        for (size_t j = 0; j < certs.size(); ++j) {
            // Positions already used count as well, which bounds the sweeps whatever the names
            // look like. Reaching the cap gives up on finding a leaf.
            if (++examined > kLeafSearchCap)
                return -1;
            if (used[j])
                continue;
            // Walks downwards: looks for a certificate issued by the current one. For root,
            // intermediate, leaf it moves from 0 to 1 to 2 in one sweep and returns 2. Further
            // sweeps catch children that stand before their issuer.
            if (names_equal_certs(certs[j], false, certs[static_cast<size_t>(current)], true)) {
                used[j] = true;
                current = static_cast<int>(j);
                taken = current;
                progress = true;
            }
        }
    }
    return taken;
}

/* Orders certs so that each is followed by its issuer; returns the ordered prefix length. */
int order_chain(Build *b, std::vector<R_CERT *> *certs, int *prefix)
{
    const size_t n = certs->size();
    // Allows a single restart from a better leaf, so a list that still leads nowhere cannot loop.
    bool restarted = false;
    size_t p = 0;
    *prefix = n == 0 ? 0 : 1;
    while (p < n) {
        R_CERT *child = (*certs)[p];
        const unsigned char *aki = nullptr;
        size_t aki_len = 0;
        int st = r_vfy_cert_aki(child, &aki, &aki_len);
        if (st != R_ERROR_NONE)
            return st;
        // The value n means that no issuer has been found yet.
        size_t held = n;
        for (size_t q = p + 1; q < n; ++q) {
            R_CERT *cand = (*certs)[q];
            if (!key_id_matches(cand, aki, aki_len) || !names_equal_certs(cand, true, child, false))
                continue;
            // A lone candidate is accepted without a signature check. The budget is touched only
            // when a second one fits as well.
            if (held == n) {
                held = q;
                continue;
            }
            // The held candidate proves itself and wins. If it fails, the newer one takes its
            // place, and is tested in turn only if yet another turns up.
            if (verifies(b, (*certs)[held], child, &st))
                break;
            if (st != R_ERROR_NONE)
                return st;
            held = q;
        }
        if (held == n) {
            // Nothing issued position 0, which is what happens when the list starts with its root.
            // For root, intermediate, leaf the leaf is swapped to the front, and the second
            // attempt orders all three.
            if (p == 0 && n > 1 && !restarted) {
                restarted = true;
                const int leaf = find_leaf(*certs);
                if (leaf > 0) {
                    std::swap((*certs)[0], (*certs)[static_cast<size_t>(leaf)]);
                    p = 0;
                    continue;
                }
            }
            *prefix = static_cast<int>(p + 1);
            // The prefix includes the child itself, so a dead end at position 2 gives 3. What
            // follows has no place in this chain.
            return R_ERROR_NONE;
        }
        // Positions up to p + 1 are settled from here on; the displaced certificate moves into the
        // part still to be searched.
        std::swap((*certs)[p + 1], (*certs)[held]);
        ++p;
    }
    *prefix = static_cast<int>(n);
    return R_ERROR_NONE;
}

/* Store lookup of the issuer of child (issuer mode) or of cert itself (subject mode). *out gets a
 * certificate reference or null; *crl (when given) the CRL kept for it or issued by that name. */
int store_find(Build *b, R_CERT *cert, bool issuer_mode, R_CERT **out, R_CRL **crl, uint32_t *flags)
{
    *out = nullptr;
    if (crl != nullptr)
        *crl = nullptr;
    const unsigned char *id = nullptr;
    size_t id_len = 0;
    // The identifier wanted is the one the child names for its issuer, or in subject mode the
    // certificate's own.
    int st = issuer_mode ? r_vfy_cert_aki(cert, &id, &id_len) : r_vfy_cert_ski(cert, &id, &id_len);
    if (st != R_ERROR_NONE)
        return st;
    std::vector<VfyStoreHit> hits;
    st = b->store->find_subject(cert, !issuer_mode, &hits);
    if (st != R_ERROR_NONE) {
        r_vfy_store_hits_free(&hits);
        return st;
    }
    size_t held = hits.size();
    for (size_t i = 0; i < hits.size(); ++i) {
        ++r_vfy_work().store_hits;
        if (!key_id_matches(hits[i].cert, id, id_len))
            continue;
        // The same tie-break as in order_chain: the held hit is checked when a second one fits,
        // and gives way if it does not verify.
        if (held != hits.size()) {
            if (verifies(b, hits[held].cert, cert, &st))
                break;
            if (st != R_ERROR_NONE) {
                r_vfy_store_hits_free(&hits);
                return st;
            }
        }
        held = i;
    }
    // Even without a matching certificate the store may have a CRL for that name, so the caller
    // can get a CRL and a null certificate.
    if (held == hits.size()) {
        r_vfy_store_hits_free(&hits);
        if (crl != nullptr)
            return b->store->find_crl(cert, !issuer_mode, crl);
        return R_ERROR_NONE;
    }
    VfyStoreHit hit = hits[held];
    // Blanking the slot moves its certificate and CRL references into hit, so that freeing the
    // list releases just the others.
    hits[held] = VfyStoreHit();
    r_vfy_store_hits_free(&hits);
    if (crl != nullptr) {
        // A CRL stored with the record is preferred; a separate lookup is made only when there is
        // none.
        if (hit.crl != nullptr) {
            *crl = hit.crl;
        } else {
            st = b->store->find_crl(cert, !issuer_mode, crl);
            if (st != R_ERROR_NONE) {
                // The certificate was already taken out of the list, so it has to be released here
                // before the error return.
                R_CERT_delete(hit.cert);
                return st;
            }
        }
    } else if (hit.crl != nullptr) {
        R_CRL_free(hit.crl);
    }
    // The EV mark counts only on a record that is also trusted.
    if (hit.value & kVfyRecordTrusted) {
        *flags |= R_VERIFY_ENTRY_TRUSTED;
        if (hit.value & kVfyRecordEvAnchor)
            *flags |= R_VERIFY_ENTRY_EV_ANCHOR;
    }
    *out = hit.cert;
    return R_ERROR_NONE;
}

/* Appends an entry; takes over crl, and cert when the entry owns its objects (flag 0x20). */
int entry_add(Build *b, R_CERT *cert, R_CRL *crl, uint32_t flags, int32_t counter, R_VERIFY_ENTRY **out)
{
    R_VERIFY_ENTRY *e = nullptr;
    int st = r_vfy_entry_new(b->state->ctx, b->state->mem, flags, &e);
    // The arguments are consumed on failure as well, so callers must not release crl, or a
    // certificate flagged as owned, after this call.
    if (st != R_ERROR_NONE) {
        if (crl != nullptr)
            R_CRL_free(crl);
        if (flags & R_VERIFY_ENTRY_OWNS)
            R_CERT_delete(cert);
        return st;
    }
    e->cert = cert;
    e->crl = crl;
    e->counter = counter;
    const bool self = (flags & R_VERIFY_ENTRY_SELF_SIGNED) != 0;
    // Self-signed certificates have their own switch for refusing MD2, since a policy may treat
    // roots differently from the rest.
    if ((b->flags & (self ? R_VERIFY_FLAG_REFUSE_MD2_SELF : R_VERIFY_FLAG_REFUSE_MD2)) != 0) {
        int32_t alg = 0;
        // The entry is still appended. The refusal travels in its status, which both callers read
        // to stop building.
        if (R_CERT_get_info(cert, R_CERT_INFO_OUTER_ALG_ID, &alg) == R_ERROR_NONE && alg == kAlgMd2Rsa)
            e->status = R_VERIFY_STATUS_SIGNATURE;
    }
    try {
        b->state->entries.push_back(e);
    } catch (const std::bad_alloc &) {
        r_vfy_entry_free(e);
        return R_ERROR_ALLOC_FAILURE;
    }
    *out = e;
    return R_ERROR_NONE;
}

bool in_chain(const R_VERIFY_STATE *state, R_CERT *cert)
{
    for (const R_VERIFY_ENTRY *e : state->entries)
        if (e->cert == cert || R_CERT_is_equal(e->cert, cert))
            return true;
    return false;
}

/* Extends the chain from the store, starting from c. A repeated certificate (a cycle of cross-certificates)
 * ends the extension with status 1; it never grows past the depth limit. */
int extend_from_store(Build *b, R_CERT *c, int32_t counter, int *status, bool *anchor_found)
{
    *status = 0;
    // A negative depth is treated as 0.
    const int32_t limit = b->state->ctx->depth < 0 ? 0 : b->state->ctx->depth;
    for (;;) {
        // Tested before an entry is added, so the chain can reach limit + 1 entries: with depth 10
        // the eleventh is still added, and the next pass stops with the path length status.
        if (static_cast<int32_t>(b->state->entries.size()) > limit) {
            *status = R_VERIFY_STATUS_PATH_LENGTH;
            return R_ERROR_NONE;
        }
        uint32_t eflags = R_VERIFY_ENTRY_OWNS;
        R_CERT *found = nullptr;
        R_CRL *crl = nullptr;
        int st = store_find(b, c, true, &found, &crl, &eflags);
        if (st != R_ERROR_NONE)
            return st;
        // Running out of issuers leaves status at 0. Whether that is a failure depends on the
        // anchor, which the caller judges. A CRL can arrive without a certificate and is released
        // here.
        if (found == nullptr) {
            if (crl != nullptr)
                R_CRL_free(crl);
            return R_ERROR_NONE;
        }
        // Cross-certificates can point at each other in a circle; without this test the loop would
        // go round until the depth limit.
        if (R_CERT_is_equal(found, c) || in_chain(b->state, found)) {
            R_CERT_delete(found);
            if (crl != nullptr)
                R_CRL_free(crl);
            *status = R_VERIFY_STATUS_NO_ISSUER;
            return R_ERROR_NONE;
        }
        st = self_issued_flags(b, found, &eflags);
        // Until entry_add runs, the certificate and CRL belong to no entry, so this path releases
        // both.
        if (st != R_ERROR_NONE) {
            R_CERT_delete(found);
            if (crl != nullptr)
                R_CRL_free(crl);
            return st;
        }
        mark_name_self_issued(found, &eflags);
        if (!(eflags & R_VERIFY_ENTRY_SELF_ISSUED))
            ++counter;
        R_VERIFY_ENTRY *e = nullptr;
        // Ownership passes with this call whether it succeeds or not, hence the bare return on
        // failure.
        st = entry_add(b, found, crl, eflags, counter, &e);
        if (st != R_ERROR_NONE)
            return st;
        *status = e->status;
        const bool trusted = (eflags & R_VERIFY_ENTRY_TRUSTED) != 0;
        const bool self = (eflags & R_VERIFY_ENTRY_SELF_SIGNED) != 0;
        // With KEEP_GOING a trusted intermediate is not the end: the anchor must also be
        // self-signed. Without that flag any trusted certificate will do.
        if (trusted && (self || !(b->flags & R_VERIFY_FLAG_KEEP_GOING)))
            *anchor_found = true;
        // When neither anchor flag is set, one issuer from the store is enough and the loop ends
        // after its first addition.
        if (e->status != 0 || !(b->flags & (R_VERIFY_FLAG_NEED_ANCHOR | R_VERIFY_FLAG_KEEP_GOING)) || self)
            return R_ERROR_NONE;
        if ((b->flags & R_VERIFY_FLAG_NEED_ANCHOR) && !(b->flags & R_VERIFY_FLAG_KEEP_GOING) && trusted)
            return R_ERROR_NONE;
        // The next pass borrows the certificate from the entry just added, which keeps it alive.
        c = found;
    }
}

}  // namespace

VfyWork &r_vfy_work()
{
    // One counter set per thread, so no locking is needed; the counts must be read in the thread
    // that did the building.
    thread_local VfyWork counted;
    return counted;
}

void r_vfy_store_hits_free(std::vector<VfyStoreHit> *hits)
{
    for (VfyStoreHit &h : *hits) {
        // Slots may have been blanked by store_find after it took a hit out, so both pointers can
        // be null.
        if (h.cert != nullptr)
            R_CERT_delete(h.cert);
        if (h.crl != nullptr)
            R_CRL_free(h.crl);
    }
    hits->clear();
}

// Failures come back in two ways: the return code covers errors such as lack of memory or a null
// certificate, while a chain that does not hold returns success with its reason in the state.
// Callers have to look at both.
int r_vfy_build_path(R_VERIFY_STATE *state, R_CERT_STORE_CTX *store_object, R_CERT *const *certs_in, int count,
                     int mode)
{
    if (state == nullptr || (count > 0 && certs_in == nullptr) || count < 0)
        return R_ERROR_NULL_ARG;
    if (mode == R_VERIFY_RUN_TAKE) {
        /* taken over first, so that no return below leaves them with nobody */
        try {
            state->taken.insert(state->taken.end(), certs_in, certs_in + count);
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
    }
    Build b{state, r_vfy_ctx_flags(state->ctx)};
    std::unique_ptr<VfyStore> store;
    int st = r_vfy_store_open(store_object, &store);
    if (st != R_ERROR_NONE)
        return st;
    b.store = store.get();
    // The reference is taken once and kept in the state for later CRL lookups; a state that
    // already has a store keeps that one.
    if (store_object != nullptr && state->store == nullptr) {
        st = R_CERT_STORE_CTX_up_ref(store_object);
        if (st != R_ERROR_NONE)
            return st;
        state->store = store_object;
    }
    std::vector<R_CERT *> certs;
    try {
        /* a peer that presents more certificates than a chain can use gets only the first ones looked at */
        const int used = count < kVfyMaxPresented ? count : kVfyMaxPresented;
        // With 100 presented certificates the first 64 are used.
        certs.assign(certs_in, certs_in + used);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    for (R_CERT *c : certs)
        if (c == nullptr)
            return R_ERROR_NULL_ARG;
    /* kept for the CRL module, which may look for a CRL signer among them */
    try {
        // Reserving first means that push_back below cannot fail after a reference was taken,
        // which would leave that reference without an owner.
        state->presented.reserve(state->presented.size() + certs.size());
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    for (R_CERT *c : certs) {
        if (R_CERT_ctrl(c, R_CERT_CTRL_ADD_REF, nullptr) == R_ERROR_NONE)
            state->presented.push_back(c);
    }
    int n = static_cast<int>(certs.size());
    if (b.flags & R_VERIFY_FLAG_ORDER) {
        int prefix = 0;
        st = order_chain(&b, &certs, &prefix);
        if (st != R_ERROR_NONE)
            return st;
        // Without this flag the unmatched certificates stay at the end, and the issuer test in the
        // loop below stops at the first of them.
        if (b.flags & R_VERIFY_FLAG_ORDERED_PREFIX)
            n = prefix;
    }
    const bool need_anchor = (b.flags & (R_VERIFY_FLAG_NEED_ANCHOR | R_VERIFY_FLAG_KEEP_GOING)) != 0;
    const uint32_t owns = mode == R_VERIFY_RUN_TAKE ? R_VERIFY_ENTRY_OWNS : 0;
    // Starts at -1 so that the leaf gets 0. Leaf, intermediate, self-issued intermediate and root
    // are numbered 0, 1, 1 and 2.
    int32_t counter = -1;
    int32_t status = 0;
    int index = 0;
    bool anchor_found = false;
    R_CERT *top = nullptr;
    R_VERIFY_ENTRY *last = nullptr;
    int i = 0;
    for (; i < n; ++i) {
        R_CERT *cert = certs[static_cast<size_t>(i)];
        uint32_t eflags = owns;
        // Tested again here because ordering is optional and may have left unrelated certificates
        // at the end.
        if (i > 0 && !is_issuer(certs[static_cast<size_t>(i - 1)], cert)) {
            status = R_VERIFY_STATUS_NO_ISSUER;
            if (last != nullptr && !need_anchor)
                last->status = R_VERIFY_STATUS_NO_ISSUER;
            break;
        }
        st = self_issued_flags(&b, cert, &eflags);
        // Fields that cannot be read become a signature status on the chain, not an error return.
        if (st != R_ERROR_NONE) {
            status = R_VERIFY_STATUS_SIGNATURE;
            if (last != nullptr)
                last->status = R_VERIFY_STATUS_SIGNATURE;
            break;
        }
        mark_name_self_issued(cert, &eflags);
        if (!(eflags & R_VERIFY_ENTRY_SELF_ISSUED))
            ++counter;
        R_CRL *crl = nullptr;
        R_CERT *use = cert;
        // Looks the presented certificate itself up in the store, which is how it gains trust
        // flags. This is skipped when no anchor is wanted.
        if (b.store != nullptr && need_anchor) {
            R_CERT *found = nullptr;
            uint32_t sflags = 0;
            st = store_find(&b, cert, false, &found, &crl, &sflags);
            if (st != R_ERROR_NONE)
                return st;
            if (found != nullptr) {
                // The same certificate: the presented object stays in use and only the trust marks
                // are carried over.
                if (R_CERT_is_equal(found, cert)) {
                    eflags |= sflags & (R_VERIFY_ENTRY_TRUSTED | R_VERIFY_ENTRY_EV_ANCHOR);
                    R_CERT_delete(found);
                } else {
                    uint32_t fflags = 0;
                    bool keep = false;
                    // The store holds another certificate with this subject. It may stand in for a
                    // presented CA, but never for the leaf at position 0.
                    if (i > 0 && self_issued_flags(&b, found, &fflags) == R_ERROR_NONE) {
                        R_PKEY *k1 = nullptr, *k2 = nullptr;
                        int same = 0;
                        if (R_CERT_get_pkey_ef(found, nullptr, 0, &k1) == R_ERROR_NONE &&
                            R_CERT_get_pkey_ef(cert, nullptr, 0, &k2) == R_ERROR_NONE)
                            same = R_PKEY_cmp(k1, k2, 0) == 0;
                        R_PKEY_delete(&k1);
                        R_PKEY_delete(&k2);
                        // Replacement needs the same public key. A store certificate that fits as
                        // the issuer of the presented one is not substituted, unless the presented
                        // one is self-signed.
                        keep = same && (!is_issuer(cert, found) || (eflags & R_VERIFY_ENTRY_SELF_SIGNED));
                    }
                    if (keep) {
                        /* a re-issued or self-signed form of the same CA from the store */
                        eflags = (eflags & ~static_cast<uint32_t>(R_VERIFY_ENTRY_SELF_SIGNED | R_VERIFY_ENTRY_SIG_OK)) |
                                 fflags | (sflags & (R_VERIFY_ENTRY_TRUSTED | R_VERIFY_ENTRY_EV_ANCHOR)) |
                                 R_VERIFY_ENTRY_OWNS;
                        // The store's reference goes to the entry, which is why the flags above
                        // gain the owning bit even when the other entries are borrowed.
                        use = found;
                    } else {
                        R_CERT_delete(found);
                    }
                }
            }
        }
        // In take mode the state's own list already holds one reference, so an owning entry needs
        // a second. A certificate from the store brings its own.
        if ((eflags & R_VERIFY_ENTRY_OWNS) && use == cert)
            R_CERT_ctrl(cert, R_CERT_CTRL_ADD_REF, nullptr);
        R_VERIFY_ENTRY *e = nullptr;
        st = entry_add(&b, use, crl, eflags, counter, &e);
        if (st != R_ERROR_NONE)
            return st;
        last = e;
        // Store completion continues from the certificate actually used, which may be the
        // substitute.
        top = use;
        if (e->status != 0) {
            status = e->status;
            break;
        }
        if (e->flags & R_VERIFY_ENTRY_TRUSTED) {
            // A trusted leaf is accepted as its own anchor; higher up, a trusted certificate must
            // be self-signed to count at this stage.
            if (i == 0 || (e->flags & R_VERIFY_ENTRY_SELF_SIGNED))
                anchor_found = true;
            if (!need_anchor) {
                break;
            }
        }
        // Nothing can stand above a self-signed certificate, so any further presented ones are
        // ignored.
        if (e->flags & R_VERIFY_ENTRY_SELF_SIGNED) {
            break;
        }
    }
    // The position where the loop stopped, reported with a failure: if the third certificate does
    // not issue the second, index is 2. A loop that runs to its end leaves n.
    index = i;
    /* completion from the store */
    if (b.store != nullptr && last != nullptr && !(last->flags & R_VERIFY_ENTRY_SELF_SIGNED) &&
        (status == R_VERIFY_STATUS_NO_ISSUER ||
         (status == 0 &&
          ((b.flags & R_VERIFY_FLAG_KEEP_GOING) || ((b.flags & R_VERIFY_FLAG_NEED_ANCHOR) && !anchor_found))))) {
        int ext_status = 0;
        // Remembered to tell a store that added issuers from one that had nothing to offer.
        const size_t before = state->entries.size();
        st = extend_from_store(&b, top, last->counter, &ext_status, &anchor_found);
        if (st != R_ERROR_NONE)
            return st;
        const bool grew = state->entries.size() > before;
        // A failure met in the store replaces the earlier status, as it describes the longer
        // chain.
        if (ext_status != 0)
            status = ext_status;
        else if (status == R_VERIFY_STATUS_NO_ISSUER && grew && (anchor_found || !need_anchor))
            status = 0; /* the store completed what the presented list left open */
    }
    if (status == 0) {
        if (need_anchor && !anchor_found) {
            // Tells two failures apart: a chain ending in a self-signed certificate without trust
            // has an untrusted root, and any other is missing an issuer.
            const R_VERIFY_ENTRY *t = state->entries.empty() ? nullptr : state->entries.back();
            status = (t != nullptr && (t->flags & R_VERIFY_ENTRY_SELF_SIGNED) && !(t->flags & R_VERIFY_ENTRY_TRUSTED))
                         ? R_VERIFY_STATUS_UNTRUSTED_ROOT
                         : R_VERIFY_STATUS_NO_ISSUER;
        } else if (static_cast<int32_t>(state->entries.size()) > state->ctx->depth) {
            // Also covers chains made purely of presented certificates: with depth 10, ten entries
            // pass and eleven fail.
            status = R_VERIFY_STATUS_PATH_LENGTH;
        }
    }
    // Success resets the index to 0, so a position is reported only together with a failure.
    r_vfy_state_set_status(state, status, status == 0 ? 0 : index);
    return R_ERROR_NONE;
}
