// Information items of TLS contexts and connections (the get and set
// operations, minimum strengths, setting items, policy inputs), the crypto
// objects a context computes with, and the time arithmetic of the library.

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "crypto_kernel/r_ck_seam.h"
#include "r_mem.h"
#include "r_pkey.h"
#include "r_rand.h"
#include "source/common/sio/r_sio_int.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

namespace {

// Strengths from 1 to 79 are refused by set_strength. Values of 0 and below fall outside this
// range and are accepted.
constexpr int32_t kWeakStrengthLow = 1;
constexpr int32_t kWeakStrengthHigh = 79;
constexpr unsigned int kExternalSecretLen = SSL_EXTERNAL_SECRET_LEN;
constexpr uint32_t kNanosPerSecond = 1000000000u;
constexpr int kReasonCertCtx = 1314;
constexpr int kReasonPkeyCtx = 1315;
constexpr int32_t kResTypeTlsCaps = 2800;
constexpr int32_t kResSubtypeTlsCaps = 5;

// What the contexts of the process found their libraries able to do; contexts
// are made on several threads at once, so the bits change atomically.
std::atomic<uint32_t> g_process_caps{0};

// Strength-to-modulus rule: the smallest RSA modulus that gives a strength.
int rsa_bits_for_strength(int32_t strength)
{
    // The rows must stay in ascending order, since the first row that reaches the strength wins. A
    // strength of 100 skips the 80 row and gives 2048 bits; 300 is past the last row and gets its
    // 15360; 0 or less gives 0, before the table is read.
    static const struct {
        int32_t strength;
        int bits;
    } kRows[] = {{80, 1024}, {112, 2048}, {128, 3072}, {192, 7680}, {256, 15360}};
    if (strength <= 0)
        return 0;
    for (const auto &r : kRows)
        if (strength <= r.strength)
            return r.bits;
    return kRows[sizeof kRows / sizeof kRows[0] - 1].bits;
}

int set_cr_strength(R_CR_CTX *cr, int id, int32_t value)
{
    if (cr == nullptr || cr->method == nullptr || cr->method->set_info == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return cr->method->set_info(cr, id, &value);
}

// Sets the minimum for verifying (which is 1) or signing (any other value) on the crypto objects
// that already exist, then records it in the context. The recorded value is what group_build
// applies to a group built later, so both steps are needed for the two groups to agree.
int set_strength(R_SSL_CTX *ctx, int which, int32_t value)
{
    if (value >= kWeakStrengthLow && value <= kWeakStrengthHigh)
        return R_ERROR_BAD_STRENGTH;
    int cr_id = which == 1 ? R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY : R_CR_CTX_INFO_ID_MIN_STRENGTH_SIGN;
    for (SSL_CRYPTO_GROUP &g : ctx->groups) {
        // The second group stays unbuilt until ssl_ctx_select_crypto_group first needs it, so
        // having no crypto object here is normal.
        if (g.cr_ctx == nullptr)
            continue;
        int st = set_cr_strength(g.cr_ctx, cr_id, value);
        if (st != R_ERROR_NONE)
            return st;
    }
    if (which == 1) {
        ctx->min_strength_a = value;
    } else {
        ctx->min_strength_b = value;
        // The RSA modulus size is derived along with the signing minimum and must change with it;
        // the verifying minimum has no such companion.
        ctx->rsa_bits_for_strength_b = rsa_bits_for_strength(value);
    }
    return R_ERROR_NONE;
}

// Replaces a setting by a copy of value. The copy is made before the old bytes are wiped and
// freed, so a failure leaves the slot unchanged. A zero length stores a null pointer and so clears
// the setting.
int copy_setting(R_MEM *mem, R_ITEM *slot, const R_ITEM *value)
{
    void *copy = nullptr;
    if (value->len > 0) {
        if (value->data == nullptr)
            return R_ERROR_NULL_ARG;
        int st = R_MEM_dup(mem, value->data, value->len, &copy);
        if (st != R_ERROR_NONE)
            return st;
    }
    if (slot->data != nullptr)
        R_MEM_clear_free(mem, slot->data, slot->len);
    slot->data = static_cast<unsigned char *>(copy);
    slot->len = value->len;
    return R_ERROR_NONE;
}

// Tells whether a library context runs under a mode filter, that is, has a nonzero mode. A null
// context or a failed query counts as unfiltered.
bool lib_filtered(R_LIB_CTX *lib)
{
    int32_t mode = 0;
    return lib != nullptr && r_lib_ctx_get_info(lib, R_LIB_CTX_INFO_MODE, &mode) == R_ERROR_NONE && mode != 0;
}

// Releases a group from the top down: generators first, then the contexts, and last the library
// snapshot they were all made over. Pointers are reset as it goes, which lets group_build call it
// on a half-built group and the group be built again later. The group's lib is left alone, because
// ssl_ctx_crypto_free deals with it.
void group_free(SSL_CRYPTO_GROUP *g)
{
    R_CR_free(g->rand);
    R_CR_free(g->rand_priv);
    g->rand = g->rand_priv = nullptr;
    R_PKEY_CTX_delete(&g->pkey_ctx);
    if (g->cert_ctx != nullptr)
        R_CERT_CTX_delete(g->cert_ctx);
    g->cert_ctx = nullptr;
    R_CR_CTX_free(g->cr_ctx);
    g->cr_ctx = nullptr;
    if (g->snap != nullptr)
        R_LIB_CTX_delete(g->snap);
    g->snap = nullptr;
}

// Builds a group's objects over a snapshot of its library context, with the
// context's minimum strengths; what was built is freed on failure.
int group_build(R_SSL_CTX *ctx, SSL_CRYPTO_GROUP *g)
{
    // The objects are made over a snapshot and not over g->lib itself, so the snapshot must
    // outlive them.
    int st = R_LIB_CTX_get_snapshot(g->lib, &g->snap);
    if (st == R_ERROR_NONE)
        st = R_CR_CTX_new_ef(g->snap, ctx->mem, &g->cr_ctx);
    // Strengths set before this group existed are applied now, before the generators are made from
    // the crypto context. Values of 0 or less are not passed on, which leaves the new object's own
    // minimum in force.
    if (st == R_ERROR_NONE && ctx->min_strength_a > 0)
        st = set_cr_strength(g->cr_ctx, R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY, ctx->min_strength_a);
    if (st == R_ERROR_NONE && ctx->min_strength_b > 0)
        st = set_cr_strength(g->cr_ctx, R_CR_CTX_INFO_ID_MIN_STRENGTH_SIGN, ctx->min_strength_b);
    if (st != R_ERROR_NONE) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_CRYPTO_CTX_NEW, R_SSL_R_FAILED_CREATING_CRYPTO_OBJECT);
        group_free(g);
        return st;
    }
    st = R_CERT_CTX_new_ef(g->snap, ctx->mem, 0, 0, &g->cert_ctx);
    if (st != R_ERROR_NONE) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_CRYPTO_CTX_NEW, kReasonCertCtx);
        group_free(g);
        return st;
    }
    st = R_PKEY_CTX_new_ef(g->snap, ctx->mem, &g->pkey_ctx);
    if (st != R_ERROR_NONE) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_CRYPTO_CTX_NEW, kReasonPkeyCtx);
        group_free(g);
        return st;
    }
    // The group's public and private generators; outside a mode filter both draw their entropy from the
    // process-wide generator, so that reseeding them (each handshake seeds the public one with the peer's
    // address) costs a generation, not a gathering of system entropy. The private one has nothing left to
    // time or to an automatic nonce.
    const int32_t option = ssl_caps_test(SSL_CAP_RAND_PRED_RES) ? 1 : 0;
    // The root stays null for a filtered library, and ssl_rand_new then sets no entropy object, so
    // the generator uses its own source.
    R_CR *root = nullptr;
    if (!lib_filtered(g->lib))
        st = ssl_rand_shared(g->lib, &root);
    if (st == R_ERROR_NONE)
        st = ssl_rand_new(g->cr_ctx, ctx->mem, 0, option, root, &g->rand);
    // The third argument is 1 for the private generator, which makes ssl_rand_new turn off its
    // reseed interval and automatic nonce whatever the process capabilities are.
    if (st == R_ERROR_NONE)
        st = ssl_rand_new(g->cr_ctx, ctx->mem, 1, option, root, &g->rand_priv);
    if (st != R_ERROR_NONE) {
        SSL_CTX_ERR(ctx, R_SSL_F_SSL_CTX_CRYPTO_CTX_NEW, R_SSL_R_R_RAND_FAILURE);
        group_free(g);
        return st;
    }
    return R_ERROR_NONE;
}

// Frees count items with their bytes, then the array. The count governs, not the null terminator,
// so a partly filled list can be released by passing the number of items finished.
void policy_list_free(R_MEM *mem, R_ITEM **list, int count)
{
    if (list == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        R_MEM_free(mem, list[i]->data);
        R_MEM_free(mem, list[i]);
    }
    R_MEM_free(mem, list);
}

// A copy of an identifier item (its bytes copied) at *out; 0 or a status.
int policy_copy(R_MEM *mem, const R_ITEM *from, R_ITEM **out)
{
    if (from == nullptr || (from->len > 0 && from->data == nullptr))
        return R_ERROR_NULL_ARG;
    void *p = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_ITEM), &p) != R_ERROR_NONE)
        return R_ERROR_ALLOC_FAILURE;
    auto *item = static_cast<R_ITEM *>(p);
    void *data = nullptr;
    if (from->len > 0 && R_MEM_dup(mem, from->data, from->len, &data) != R_ERROR_NONE) {
        R_MEM_free(mem, item);
        return R_ERROR_ALLOC_FAILURE;
    }
    // An item of length 0 is valid and is stored with null data.
    item->data = static_cast<unsigned char *>(data);
    item->len = from->len;
    *out = item;
    return R_ERROR_NONE;
}

// Builds a list of copies of the first count items of old followed by copies of add (null-terminated); the new
// list replaces the context's only when every copy was made.
int policy_list_build(R_SSL_CTX *ctx, R_ITEM *const *keep, int keep_count, const R_ITEM *const *add, int add_count)
{
    int total = keep_count + add_count;
    void *p = nullptr;
    // One pointer more than the items is allocated, and the zeroed block leaves it null. That is
    // the terminator for callers who read the list through R_SSL_CTX_INFO_POLICIES without a
    // count.
    if (R_MEM_zalloc(ctx->mem, static_cast<unsigned int>((total + 1) * sizeof(R_ITEM *)), &p) != R_ERROR_NONE)
        return R_ERROR_ALLOC_FAILURE;
    auto **list = static_cast<R_ITEM **>(p);
    int made = 0;
    int st = R_ERROR_NONE;
    for (; made < total && st == R_ERROR_NONE; ++made) {
        // Indexes below keep_count read the old list and the rest read add. With 2 kept and 1
        // added, index 2 takes add[0].
        const R_ITEM *from = made < keep_count ? keep[made] : add[made - keep_count];
        st = policy_copy(ctx->mem, from, &list[made]);
        // Leaving before the increment keeps made equal to the number of finished copies, which is
        // just what the cleanup below must free.
        if (st != R_ERROR_NONE)
            break;
    }
    if (st != R_ERROR_NONE) {
        policy_list_free(ctx->mem, list, made);
        return st == R_ERROR_NULL_ARG ? st : R_ERROR_ALLOC_FAILURE;
    }
    // The old list may be freed only now: when a policy is added, keep is that very list and its
    // items were being read until the last copy was made.
    ssl_policies_free(ctx);
    ctx->policies = list;
    ctx->policy_count = total;
    return R_ERROR_NONE;
}

// Replaces *list by a copy of value (a TLS_EXT_LIST; null clears it); 0 or the copy's status.
int ext_list_replace(R_MEM *mem, TLS_EXT_LIST **list, const void *value)
{
    TLS_EXT_LIST *copy = nullptr;
    if (value != nullptr) {
        int st = TLS_EXT_F_EXT_LIST_DUP(static_cast<const TLS_EXT_LIST *>(value), mem, &copy);
        if (st != R_ERROR_NONE)
            return st;
    }
    // The old list is dropped only once the copy exists, so a failed duplication keeps the
    // previous extensions.
    TLS_EXT_F_EXT_LIST_free(*list);
    *list = copy;
    return R_ERROR_NONE;
}

// Adds the extension value to *list, made when missing; the list takes the extension (the one given is freed
// once its copy is in). R_ERROR_INTERNAL_ERROR when it cannot be added.
int ext_list_take(R_MEM *mem, R_SSL *s, TLS_EXT_LIST **list, const void *value)
{
    if (*list == nullptr && TLS_EXT_F_EXT_LIST_NEW(mem, s, list) != R_ERROR_NONE)
        return R_ERROR_INTERNAL_ERROR;
    auto *ext = static_cast<TLS_EXT *>(const_cast<void *>(value));
    if (TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(*list, ext) != R_ERROR_NONE)
        return R_ERROR_INTERNAL_ERROR;
    // Ownership passes on success only. On either failure above, the extension has not been freed
    // here and still belongs to the caller.
    TLS_EXT_free(ext);
    return R_ERROR_NONE;
}

// Makes one group current by copying its pointers into the context. These are aliases, not extra
// references: the group still owns the objects, so whatever frees a group must also reset them, as
// ssl_ctx_crypto_free does. The group must have been built already.
void group_activate(R_SSL_CTX *ctx, int index)
{
    SSL_CRYPTO_GROUP *g = &ctx->groups[index];
    ctx->active_group = index;
    ctx->cr_ctx = g->cr_ctx;
    ctx->cert_ctx = g->cert_ctx;
    ctx->pkey_ctx = g->pkey_ctx;
    ctx->rand = g->rand;
    ctx->rand_priv = g->rand_priv;
}

constexpr int kRandFactoryFlags = 0x8000;
constexpr long kRandNoInterval = -1;
constexpr int kStateSlotSharedRand = 4;
constexpr int kLockSharedRand = 5;
// Contexts made on several threads at once make the shared generator once: its
// slot is read and filled under lock 5 of the process's lock set.

// A setting's status, a setting the generator does not have counting as done.
int unless_unsupported(int st)
{
    return st == R_ERROR_NOT_SUPPORTED ? R_ERROR_NONE : st;
}

// The process-wide generator with the objects it is made over.
struct SharedRand {
    R_LIB_CTX *snap;
    R_CR_CTX *cr;
    R_CR *rand;
};

// The slot's release function, also used on a half-made record. The generator goes before the
// crypto context and the snapshot it was made over.
void shared_rand_free(void *p)
{
    auto *sr = static_cast<SharedRand *>(p);
    R_CR_free(sr->rand);
    R_CR_CTX_free(sr->cr);
    if (sr->snap != nullptr)
        R_LIB_CTX_delete(sr->snap);
    delete sr;
}

// A generator over a snapshot of lib kept for the rest of the process; null on failure (*st says why).
SharedRand *shared_rand_make(R_LIB_CTX *lib, int *st)
{
    auto *sr = new (std::nothrow) SharedRand{nullptr, nullptr, nullptr};
    if (sr == nullptr) {
        *st = R_ERROR_ALLOC_FAILURE;
        return nullptr;
    }
    *st = R_LIB_CTX_get_snapshot(lib, &sr->snap);
    if (*st == R_ERROR_NONE)
        *st = R_CR_CTX_new_ef(sr->snap, nullptr, &sr->cr);
    // The entropy argument is null because this generator is the root that others draw from, so it
    // must gather entropy itself.
    if (*st == R_ERROR_NONE)
        *st = ssl_rand_new(sr->cr, nullptr, 0, ssl_caps_test(SSL_CAP_RAND_PRED_RES) ? 1 : 0, nullptr, &sr->rand);
    if (*st != R_ERROR_NONE) {
        shared_rand_free(sr);
        return nullptr;
    }
    return sr;
}

}  // namespace

extern "C" {

// Collects what a library can do by finding its resources of one type and subtype and merging
// their identifiers as bits: identifiers 1 and 4 give 5. A null library, or a search that fails,
// gives 0.
uint32_t ssl_caps_of_lib(R_LIB_CTX *lib)
{
    const R_RES_REQUEST req = {kResTypeTlsCaps, kResSubtypeTlsCaps, 0, nullptr, 0, nullptr};
    R_RES_CAND_LIST stack;
    r_res_cand_init(&stack);
    R_RES_CAND_LIST *list = &stack;
    R_MEM *mem = nullptr;
    if (lib == nullptr || r_mem_get_default(&mem) != R_ERROR_NONE ||
        r_lib_ctx_find_resource(lib, mem, &req, &list) != R_ERROR_NONE)
        return 0;
    uint32_t caps = 0;
    const R_RES_ITEM **items = r_res_cand_items(list);
    for (uint32_t i = 0; i < list->count; ++i)
        caps |= items[i]->identifier;
    r_res_cand_free(list, &stack, mem);
    return caps;
}

// Makes a random generator and applies its settings in a fixed order. A nonzero prediction turns
// off the reseed interval and the automatic nonce, as the matching process capabilities do; option
// is the prediction resistance value, and entropy an optional generator to draw from. *out is
// written only on success, and a generator that fails a required setting is freed.
int ssl_rand_new(R_CR_CTX *cr, R_MEM *mem, int prediction, int32_t option, R_CR *entropy, R_CR **out)
{
    if (cr == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CR *r = nullptr;
    int st = R_CR_new_ef(cr, mem, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM, kRandFactoryFlags, &r);
    if (st != R_ERROR_NONE)
        return st;
    // The entropy input goes first: the first setting that reaches the generator instantiates it, and one
    // instantiated before it knows its input has gathered its entropy from the system's sources.
    if (entropy != nullptr)
        st = R_CR_set_info(r, R_CR_INFO_ID_RANDOM_ENTROPY_OBJ, entropy);
    // A generator without a reseed interval or an automatic nonce (one under a mode filter) has nothing to turn off.
    if (st == R_ERROR_NONE && (prediction || ssl_caps_test(SSL_CAP_RAND_NO_INTERVAL))) {
        long none = kRandNoInterval;
        st = unless_unsupported(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_INTERVAL, &none));
    }
    if (st == R_ERROR_NONE && (prediction || ssl_caps_test(SSL_CAP_RAND_NO_AUTO))) {
        int32_t off = 0;
        st = unless_unsupported(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_AUTO_NONCE, &off));
    }
    if (st == R_ERROR_NONE) {
        // A generator that cannot take the setting keeps its own, unless resistance was asked for.
        int ost = R_CR_set_info(r, R_CR_INFO_ID_RANDOM_PRED_RES, &option);
        // With option 1 a refusal is an error, as resistance was required. With option 0 refusals
        // are ignored except for running out of memory, which is reported in both cases.
        if (ost != R_ERROR_NONE && (option == 1 || ost == R_ERROR_ALLOC_FAILURE))
            st = ost;
    }
    if (st != R_ERROR_NONE) {
        R_CR_free(r);
        return st;
    }
    *out = r;
    return R_ERROR_NONE;
}

// Returns the generator shared by the process, making it on first use. It is built from the first
// caller's lib, and later callers get the same one whatever library they pass. The result is
// borrowed: the state slot owns it, so callers must not free it.
int ssl_rand_shared(R_LIB_CTX *lib, R_CR **out)
{
    if (lib == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    SharedRand *sr = nullptr;
    int st = R_ERROR_NONE;
    {
        // The lock covers the lookup, the making and the storing together. Released between them,
        // two threads could both find the slot empty and each build a generator.
        const RLockHold hold(r_global_lock_get(), kLockSharedRand);
        if (!hold.held())
            return hold.status();
        sr = static_cast<SharedRand *>(r_state_get_slot(kStateSlotSharedRand));
        if (sr == nullptr) {
            sr = shared_rand_make(lib, &st);
            if (sr != nullptr) {
                // Another path that filled the slot first keeps its generator.
                auto *stored = static_cast<SharedRand *>(r_state_set_slot(kStateSlotSharedRand, sr, shared_rand_free));
                if (stored != sr)
                    shared_rand_free(sr);
                // If the slot could not keep the record, stored is null; the record has then been
                // freed just above, and the null leads to the failure return below.
                sr = stored;
            }
        }
    }
    if (sr == nullptr)
        return st != R_ERROR_NONE ? st : R_ERROR_FAILED; /* made, but the slot could not keep it */
    *out = sr->rand;
    return R_ERROR_NONE;
}

// Capabilities can only be added, never withdrawn, and they hold for the whole process: a bit
// found by one context changes how generators are made for the others from then on.
int ssl_caps_add(uint32_t bits)
{
    g_process_caps.fetch_or(bits, std::memory_order_acq_rel);
    return 1;
}

// Returns the requested bits that are set, not a plain 1 or 0. Asking for 6 when only 2 is set
// gives 2, so a nonzero answer to several bits means at least one of them.
uint32_t ssl_caps_test(uint32_t bits)
{
    return g_process_caps.load(std::memory_order_acquire) & bits;
}

// Finds out by trying: a DSA key object is made and freed at once. The answer is for the active
// group, and is 0 while no group is active because pkey_ctx is then null.
int ssl_dsa_available(R_SSL_CTX *ctx)
{
    R_PKEY *key = nullptr;
    if (ctx->pkey_ctx == nullptr || R_PKEY_new_ef(ctx->pkey_ctx, nullptr, R_PKEY_TYPE_DSA, &key) != R_ERROR_NONE)
        return 0;
    R_PKEY_free(key);
    return 1;
}

// Sets up a context's crypto over lib: prepares both groups' libraries, builds and activates group
// 0, then makes the default cipher list. Group 1 gets only its library here; its objects wait for
// ssl_ctx_select_crypto_group. A failure at any step releases everything through
// ssl_ctx_crypto_free.
int ssl_ctx_crypto_new(R_SSL_CTX *ctx, R_LIB_CTX *lib)
{
    ctx->lib_ctx = lib;
    ctx->groups[0].lib = lib;
    // The second group runs in the other mode: under the TLS mode filter
    // when the library context has none, without a filter otherwise.
    int st = r_lib_ctx_new_child(lib, ctx->mem, &ctx->groups[1].lib);
    if (st == R_ERROR_NONE) {
        int32_t mode = lib_filtered(lib) ? R_MODE_NONE : R_MODE_FIPS140_SSL;
        st = r_lib_ctx_set_info(ctx->groups[1].lib, R_LIB_CTX_INFO_MODE, &mode);
    }
    if (st == R_ERROR_NONE)
        st = group_build(ctx, &ctx->groups[0]);
    if (st != R_ERROR_NONE) {
        ssl_ctx_crypto_free(ctx);
        return st;
    }
    // Activation has to come before the cipher list is built, since a probe such as
    // ssl_dsa_available answers 0 while the context's pkey_ctx is null.
    group_activate(ctx, 0);
    ctx->cipher_string = ssl_default_cipher_string(ctx->method, ctx->options[SSL_OPT_A]);
    if (!ssl_ctx_build_cipher_list(ctx)) {
        ssl_ctx_crypto_free(ctx);
        return R_ERROR_NOT_AVAILABLE;
    }
    return R_ERROR_NONE;
}

// Releases the cipher lists and both groups, and resets the context so that ssl_ctx_crypto_new can
// run on it again. The lib_ctx field and the minimum strengths are kept, and the strengths are
// applied again when groups are next built.
void ssl_ctx_crypto_free(R_SSL_CTX *ctx)
{
    ssl_suite_list_free(ctx->ciphers);
    ssl_suite_list_free(ctx->ciphers_by_id);
    ctx->ciphers = ctx->ciphers_by_id = nullptr;
    for (SSL_CRYPTO_GROUP &g : ctx->groups)
        group_free(&g);
    // Only the second group's library is deleted, being the child made in ssl_ctx_crypto_new; the
    // first group's is the caller's and is merely forgotten. The groups go first because their
    // objects were made over these libraries.
    if (ctx->groups[1].lib != nullptr)
        R_LIB_CTX_delete(ctx->groups[1].lib);
    ctx->groups[0].lib = ctx->groups[1].lib = nullptr;
    // These pointed into the groups just freed, so they are cleared and not freed a second time.
    ctx->cr_ctx = nullptr;
    ctx->cert_ctx = nullptr;
    ctx->pkey_ctx = nullptr;
    ctx->rand = nullptr;
    ctx->rand_priv = nullptr;
    ctx->active_group = 0;
}

int ssl_ctx_select_crypto_group(R_SSL_CTX *ctx, int mode_flag)
{
    // Group 0 has the library's own mode and group 1 the opposite one. An unfiltered library with
    // flag 1 gives index 1 and with flag 0 index 0; for a filtered library the two are reversed.
    int index = ((mode_flag != 0) == lib_filtered(ctx->lib_ctx)) ? 0 : 1;
    if (index == ctx->active_group && ctx->cr_ctx != nullptr)
        return R_ERROR_NONE;
    SSL_CRYPTO_GROUP *g = &ctx->groups[index];
    // The group is built on first use and then kept, so switching back and forth later only
    // changes pointers. If the build fails, the group that was active stays active.
    if (g->cr_ctx == nullptr) {
        int st = group_build(ctx, g);
        if (st != R_ERROR_NONE)
            return st;
    }
    group_activate(ctx, index);
    return R_ERROR_NONE;
}

void ssl_policies_free(R_SSL_CTX *ctx)
{
    policy_list_free(ctx->mem, ctx->policies, ctx->policy_count);
    ctx->policies = nullptr;
    ctx->policy_count = 0;
}

int ssl_info_setting(const R_ITEM settings[2], int index, void *out)
{
    *static_cast<R_ITEM *>(out) = settings[index];
    return R_ERROR_NONE;
}

int ssl_info_cert_data(const R_SSL_CERT *set, void *out)
{
    if (set == nullptr)
        return R_ERROR_NULL_ARG;
    *static_cast<uint32_t *>(out) = set->flags;
    return R_ERROR_NONE;
}

// Wipes and frees both setting items. Resetting pointer and length makes a second call harmless.
void ssl_settings_free(R_MEM *mem, R_ITEM settings[2])
{
    for (int i = 0; i < 2; ++i) {
        if (settings[i].data != nullptr)
            R_MEM_clear_free(mem, settings[i].data, settings[i].len);
        settings[i].data = nullptr;
        settings[i].len = 0;
    }
}

// Reads one item into out, whose type depends on the id: a pointer, an integer or an R_ITEM.
// Pointers handed out are the context's own, with no reference taken or copy made, so they must
// not be freed and can go stale when the item is set again or the crypto group changes.
int R_SSL_CTX_get_info(const R_SSL_CTX *ctx, int id, void *out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_SSL_CTX_INFO_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = ctx->lib_ctx; return R_ERROR_NONE;
    case R_SSL_CTX_INFO_CR_CTX: *static_cast<R_CR_CTX **>(out) = ctx->cr_ctx; return R_ERROR_NONE;
    case R_SSL_CTX_INFO_CERT_CTX: *static_cast<R_CERT_CTX **>(out) = ctx->cert_ctx; return R_ERROR_NONE;
    case R_SSL_CTX_INFO_PKEY_CTX:
    case R_SSL_CTX_INFO_PKEY_CTX_B: *static_cast<R_PKEY_CTX **>(out) = ctx->pkey_ctx; return R_ERROR_NONE;
    // The three ids must be consecutive and in this order, since the distance from the first is
    // the index into policy_inputs. The setter relies on the same numbering.
    case R_SSL_CTX_INFO_MAPPING_INHIBIT:
    case R_SSL_CTX_INFO_EXPLICIT_POLICY:
    case R_SSL_CTX_INFO_ANY_POLICY_INHIBIT:
        *static_cast<int32_t *>(out) = ctx->policy_inputs[id - R_SSL_CTX_INFO_MAPPING_INHIBIT];
        return R_ERROR_NONE;
    case R_SSL_CTX_INFO_OMIT_SELF_SIGNED: *static_cast<int *>(out) = ctx->flag_omit_self_signed; return R_ERROR_NONE;
    case R_SSL_CTX_INFO_POLICIES: *static_cast<const R_ITEM *const **>(out) = ctx->policies; return R_ERROR_NONE;
    case R_SSL_CTX_INFO_MEM: *static_cast<R_MEM **>(out) = ctx->mem; return R_ERROR_NONE;
    case R_SSL_CTX_INFO_EXT_LIST: *static_cast<TLS_EXT_LIST **>(out) = ctx->ext_list; return R_ERROR_NONE;
    case R_SSL_CTX_INFO_SETTING_1:
    case R_SSL_CTX_INFO_SETTING_2: return ssl_info_setting(ctx->settings, id - R_SSL_CTX_INFO_SETTING_1, out);
    case R_SSL_CTX_INFO_EPHEMERAL_REUSE: return ssl_info_cert_data(ctx->cert, out);
    case R_SSL_CTX_INFO_MIN_STRENGTH_1: *static_cast<int32_t *>(out) = ctx->min_strength_a; return R_ERROR_NONE;
    case R_SSL_CTX_INFO_MIN_STRENGTH_2: *static_cast<int32_t *>(out) = ctx->min_strength_b; return R_ERROR_NONE;
    // These items live in the verification context. An id must be listed here and also be
    // translated by ssl_ctx_verify_get_info, or it is refused.
    case R_SSL_CTX_INFO_OCSP_TRANSPORT:
    case R_SSL_CTX_INFO_OCSP_ITEM_22:
    case R_SSL_CTX_INFO_OCSP_REQUESTOR:
    case R_SSL_CTX_INFO_OCSP_SIGN_KEY:
    case R_SSL_CTX_INFO_OCSP_REQ_CERTS:
    case R_SSL_CTX_INFO_OCSP_LOCATION:
    case R_SSL_CTX_INFO_OCSP_CRYPTO:
    case R_SSL_CTX_INFO_OCSP_MAX_AGE:
    case R_SSL_CTX_INFO_OCSP_CHECK_MODE: return ssl_ctx_verify_get_info(ctx, id, out);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int R_SSL_CTX_set_info(R_SSL_CTX *ctx, int id, const void *value)
{
    // Null is meaningful only for the extension list, which it clears; the other ids read through
    // the pointer.
    if (ctx == nullptr || (value == nullptr && id != R_SSL_CTX_INFO_EXT_LIST))
        return R_ERROR_NULL_ARG;
    const SslErrScope scope(ctx);
    switch (id) {
    case R_SSL_CTX_INFO_EXT_LIST: return ext_list_replace(ctx->mem, &ctx->ext_list, value);
    case R_SSL_CTX_INFO_ADD_EXT: return ext_list_take(ctx->mem, nullptr, &ctx->ext_list, value);
    case R_SSL_CTX_INFO_LIB_CTX: {
        auto *lib = static_cast<R_LIB_CTX *>(const_cast<void *>(value));
        // Setting the same library again changes nothing. A different one rebuilds everything made
        // over the old one, including the certificate store, and the cipher string goes back to
        // the default, so ciphers and store contents have to be set after this item.
        if (lib == ctx->lib_ctx)
            return R_ERROR_NONE;
        ssl_ctx_crypto_free(ctx);
        int st = ssl_ctx_crypto_new(ctx, lib);
        return st != R_ERROR_NONE ? st : ssl_ctx_store_renew(ctx);
    }
    case R_SSL_CTX_INFO_MODE: return ssl_ctx_select_crypto_group(ctx, *static_cast<const int *>(value));
    case R_SSL_CTX_INFO_MAPPING_INHIBIT:
    case R_SSL_CTX_INFO_EXPLICIT_POLICY:
    case R_SSL_CTX_INFO_ANY_POLICY_INHIBIT:
        ctx->policy_inputs[id - R_SSL_CTX_INFO_MAPPING_INHIBIT] = *static_cast<const int32_t *>(value);
        return R_ERROR_NONE;
    case R_SSL_CTX_INFO_POLICIES: {
        const auto *const *items = static_cast<const R_ITEM *const *>(value);
        int n = 0;
        // The array is counted up to its null entry, so the caller must end it with one. An array
        // with nothing before the null installs an empty list.
        while (items[n] != nullptr)
            ++n;
        return policy_list_build(ctx, nullptr, 0, items, n);
    }
    case R_SSL_CTX_INFO_ADD_POLICY: {
        const R_ITEM *one = static_cast<const R_ITEM *>(value);
        // The single item needs no terminator, because its count is passed. The existing policies
        // are copied again along with it, and remain in place if any copy fails.
        return policy_list_build(ctx, ctx->policies, ctx->policy_count, &one, 1);
    }
    case R_SSL_CTX_INFO_OMIT_SELF_SIGNED:
        ctx->flag_omit_self_signed = *static_cast<const int *>(value) != 0 ? 1 : 0;
        return R_ERROR_NONE;
    case R_SSL_CTX_INFO_SETTING_1:
    case R_SSL_CTX_INFO_SETTING_2:
        return copy_setting(ctx->mem, &ctx->settings[id - R_SSL_CTX_INFO_SETTING_1],
                            static_cast<const R_ITEM *>(value));
    case R_SSL_CTX_INFO_EPHEMERAL_REUSE:
        if (ctx->cert == nullptr)
            return R_ERROR_NULL_ARG;
        ctx->cert->flags = *static_cast<const uint32_t *>(value);
        return R_ERROR_NONE;
    case R_SSL_CTX_INFO_MIN_STRENGTHS: {
        int32_t v = *static_cast<const int32_t *>(value);
        // A value from 1 to 79 is turned down by this first call, before either minimum has
        // changed.
        int st = set_strength(ctx, 1, v);
        return st != R_ERROR_NONE ? st : set_strength(ctx, 2, v);
    }
    case R_SSL_CTX_INFO_MIN_STRENGTH_1: return set_strength(ctx, 1, *static_cast<const int32_t *>(value));
    case R_SSL_CTX_INFO_MIN_STRENGTH_2: return set_strength(ctx, 2, *static_cast<const int32_t *>(value));
    case R_SSL_CTX_INFO_OCSP_TRANSPORT:
    case R_SSL_CTX_INFO_OCSP_ITEM_22:
    case R_SSL_CTX_INFO_OCSP_REQUESTOR:
    case R_SSL_CTX_INFO_OCSP_SIGN_KEY:
    case R_SSL_CTX_INFO_OCSP_REQ_CERTS:
    case R_SSL_CTX_INFO_OCSP_LOCATION:
    case R_SSL_CTX_INFO_OCSP_CRYPTO:
    case R_SSL_CTX_INFO_OCSP_MAX_AGE:
    case R_SSL_CTX_INFO_OCSP_CHECK_MODE: return ssl_ctx_verify_set_info(ctx, id, value);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int R_SSL_set_info(R_SSL *s, int id, const void *value)
{
    if (s == nullptr || (value == nullptr && id != R_SSL_INFO_EXT_LIST))
        return R_ERROR_NULL_ARG;
    const SslErrScope scope(s);
    switch (id) {
    case R_SSL_INFO_EXT_LIST: return ext_list_replace(s->mem, &s->ext_list, value);
    case R_SSL_INFO_ADD_EXT: return ext_list_take(nullptr, s, &s->ext_list, value);
    case R_SSL_INFO_LIB_CTX: s->lib_ctx = static_cast<R_LIB_CTX *>(const_cast<void *>(value)); return R_ERROR_NONE;
    case R_SSL_INFO_CERT_DATA: {
        if (s->cert == nullptr)
            return R_ERROR_NULL_ARG;
        // The flags are written to the set ssl_own_cert_set returns, not through the s->cert
        // pointer tested above.
        R_SSL_CERT *set = ssl_own_cert_set(s);
        if (set == nullptr)
            return R_ERROR_ALLOC_FAILURE;
        set->flags = *static_cast<const uint32_t *>(value);
        return R_ERROR_NONE;
    }
    case R_SSL_INFO_MODE: {
        bool flag = *static_cast<const int *>(value) != 0;
        if (flag == lib_filtered(s->ctx->lib_ctx) && s->ctx->active_group == 0)
            return R_ERROR_NONE;
        // The mode belongs to the context and not to the connection: the switch replaces the
        // objects and generators that other connections of the same context reach through it.
        return ssl_ctx_select_crypto_group(s->ctx, flag ? 1 : 0);
    }
    case R_SSL_INFO_EXTERNAL_SECRET: {
        const auto *item = static_cast<const R_ITEM *>(value);
        // The secret must have exactly the fixed length. The wipe below relies on this, as it uses
        // the constant and no length is stored with the connection.
        if (item->len != kExternalSecretLen || item->data == nullptr)
            return R_ERROR_BAD_DATA;
        void *copy = nullptr;
        // Copying before the old secret is wiped keeps the previous one in place if memory runs
        // out.
        int st = R_MEM_dup(s->mem, item->data, item->len, &copy);
        if (st != R_ERROR_NONE)
            return st;
        if (s->ext_secret != nullptr)
            R_MEM_clear_free(s->mem, s->ext_secret, kExternalSecretLen);
        s->ext_secret = static_cast<unsigned char *>(copy);
        return R_ERROR_NONE;
    }
    case R_SSL_INFO_PROTOCOL_FLAG_80:
        if (s->s3 == nullptr)
            return R_ERROR_NOT_SUPPORTED;
        if (*static_cast<const int *>(value) != 0)
            s->s3->flags |= SSL3_FLAGS_KEPT;
        else
            s->s3->flags &= ~static_cast<uint32_t>(SSL3_FLAGS_KEPT);
        return R_ERROR_NONE;
    case R_SSL_INFO_SETTING_1:
    case R_SSL_INFO_SETTING_2:
        return copy_setting(s->mem, &s->settings[id - R_SSL_INFO_SETTING_1], static_cast<const R_ITEM *>(value));
    case R_SSL_INFO_OBJ_SLOT_1:
    case R_SSL_INFO_OBJ_SLOT_2: {
        auto *obj = static_cast<R_LIB_CTX *>(const_cast<void *>(value));
        R_LIB_CTX **slot = &s->obj_slots[id - R_SSL_INFO_OBJ_SLOT_1];
        // Setting the object already in the slot returns early, with no reference taken or
        // dropped.
        if (obj == *slot)
            return R_ERROR_NONE;
        // The reference is taken first: a refusal leaves the slot as it was.
        int st = r_lib_ctx_call_ctrl(obj, R_LIB_CTX_CTRL_ADD_REF, 0, nullptr);
        if (st != R_ERROR_NONE)
            return st;
        R_LIB_CTX_delete(*slot);
        *slot = obj;
        return R_ERROR_NONE;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Adds an interval to a time held as a signed high word, unsigned 32-bit seconds and nanoseconds.
// A null base counts as zero. The work is done on a copy and stored last, so out and base may be
// the same object.
int r_time_add(R_SSL_TIME_VALUE *out, const R_SSL_TIME_VALUE *base, int32_t nanoseconds, int32_t seconds)
{
    R_SSL_TIME_VALUE v = base != nullptr ? *base : R_SSL_TIME_VALUE{0, 0, 0};
    int64_t ns = nanoseconds;
    if (v.high < 0)
        ns = -ns;
    int64_t carry = 0;
    // The sum is formed in 64 bits, so it may go below zero or past a second before being
    // corrected. A single carry of one second is applied, which suits intervals whose nanosecond
    // part is under 1000000000 either way.
    int64_t sum = static_cast<int64_t>(v.nanoseconds) + ns;
    if (sum < 0) {
        sum += kNanosPerSecond;
        carry = -1;
    } else if (sum >= kNanosPerSecond) {
        sum -= kNanosPerSecond;
        carry = 1;
    }
    v.nanoseconds = static_cast<uint32_t>(sum);
    int64_t delta = static_cast<int64_t>(seconds) + carry;
    uint32_t before = v.seconds;
    // Storing in 32 bits drops any overflow, which the comparison below detects: adding 11 to
    // 4294967290 leaves 5, less than before, so high goes up by one. Subtracting 10 from 4 leaves
    // 4294967290, more than before, so high goes down. One step is enough, as delta is smaller
    // than 4294967296.
    v.seconds = static_cast<uint32_t>(static_cast<int64_t>(before) + delta);
    if (delta > 0 && v.seconds < before)
        ++v.high;
    else if (delta < 0 && v.seconds > before)
        --v.high;
    *out = v;
    return 0;
}

}  // extern "C"

namespace {

constexpr size_t kAddTextStart = 64;
constexpr unsigned int kPeerAddrMax = 152;
constexpr int kErrDataOwnedText = 3;

}  // namespace

extern "C" {

// Joins count strings and attaches the result to the newest entry of the error queue, replacing
// that entry's text. It does nothing when the queue is empty, so the error must be raised first.
// Null strings are skipped but still count. When memory runs out, the entry keeps the text it had.
void ssl_err_add_text(int count, ...)
{
    R_ERR_STATE *es = r_err_get_state(1);
    if (es == nullptr || es->top == es->bottom || count <= 0)
        return;
    size_t room = kAddTextStart;
    size_t used = 0;
    void *p = nullptr;
    // The buffer comes from the error state's own memory context, because the entry takes it over
    // and it is later freed through that context.
    if (R_MEM_zalloc(es->mem, static_cast<unsigned int>(room), &p) != R_ERROR_NONE)
        return;
    char *buf = static_cast<char *>(p);
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i) {
        const char *t = va_arg(ap, const char *);
        if (t == nullptr)
            continue;
        size_t n = std::strlen(t);
        // The extra 1 is for the final zero: 63 characters just fill the first 64 bytes, while 70
        // need 71 and grow the buffer to 142. Doubling the need keeps later strings from causing a
        // reallocation each time.
        if (used + n + 1 > room) {
            size_t grown = (used + n + 1) * 2;
            void *block = buf;
            if (R_MEM_realloc(es->mem, static_cast<unsigned int>(room), static_cast<unsigned int>(grown), &block) !=
                R_ERROR_NONE) {
                R_MEM_free(es->mem, buf);
                va_end(ap);
                return;
            }
            buf = static_cast<char *>(block);
            room = grown;
        }
        std::memcpy(buf + used, t, n);
        used += n;
        buf[used] = 0;
    }
    va_end(ap);
    int i = es->top;
    // An earlier text is freed only if the entry owns it; text without that flag is simply
    // replaced.
    if (es->data[i] != nullptr && (es->data_flags[i] & R_ERR_DATA_FLAG_OWNED))
        R_MEM_free(es->mem, es->data[i]);
    es->data[i] = buf;
    es->data_flags[i] = kErrDataOwnedText;
}

// Gives the generator of the context's active group, so the answer can change when the mode is
// switched and should not be kept. Any value of which other than SSL_RAND_PRIVATE selects the
// public one. The result is borrowed.
R_CR *ssl_conn_rand(const R_SSL *s, int which)
{
    if (s == nullptr || s->ctx == nullptr)
        return nullptr;
    return which == SSL_RAND_PRIVATE ? s->ctx->rand_priv : s->ctx->rand;
}

int ssl_rand_bytes(R_SSL *s, unsigned int count, unsigned char *out, unsigned int *produced)
{
    return ssl_rand_bytes_of(s, SSL_RAND_PUBLIC, count, out, produced);
}

int ssl_rand_bytes_of(R_SSL *s, int which, unsigned int count, unsigned char *out, unsigned int *produced)
{
    if (s == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CR *rand = ssl_conn_rand(s, which);
    if (rand == nullptr)
        return R_ERROR_NOT_AVAILABLE;
    unsigned int n = 0;
    int st = R_CR_random_bytes(rand, count, out, &n);
    // The count is reported even when the generator fails, so callers must check the status before
    // using the bytes.
    if (produced != nullptr)
        *produced = n;
    return st;
}

// Mixes the peer's address, when there is one, and the current time into the public generator. The
// private generator is not touched.
int ssl_seed_from_peer(R_SSL *s)
{
    R_CR *rand = ssl_conn_rand(s, SSL_RAND_PUBLIC);
    if (rand == nullptr)
        return R_ERROR_NULL_ARG;
    // With this capability, which also makes ssl_rand_new turn off the automatic nonce, seeding is
    // skipped and counts as success.
    if (ssl_caps_test(SSL_CAP_RAND_NO_AUTO))
        return R_ERROR_NONE;
    unsigned char seed[kPeerAddrMax + sizeof(struct timespec)];
    unsigned int len = 0;
    R_BIO *bio = s->server ? s->rbio : s->wbio;
    // When the buffering layer is in front, the stream behind it is used, as that is where the
    // socket is to be looked for.
    if (bio != nullptr && s->bbio != nullptr && bio == s->bbio)
        bio = r_bio_buffer_next(bio);
    int sock = -1;
    if (r_sio_bio_get_socket(bio, &sock) >= 0) {
        unsigned int alen = kPeerAddrMax;
        // No socket, or no peer address, is not an error: len stays 0 and the seed is the time
        // alone.
        if (r_sio_getpeername(sock, seed, &alen) == 0)
            len = alen;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // The time follows directly after the address bytes actually received. On 64-bit Linux an IPv4
    // address takes 16 bytes and the time another 16, so 32 bytes are used; the array has room for
    // the longest address plus the time.
    std::memcpy(seed + len, &now, sizeof now);
    len += sizeof now;
    int st = R_CR_random_seed(rand, seed, len);
    R_MEM_cleanse(seed, sizeof seed);
    return st;
}

}  // extern "C"
