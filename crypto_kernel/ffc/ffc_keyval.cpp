// Key validation of DSA and DH keys (kind 13): the domain parameters (plain
// primality and order checks, the FIPS 186-4 reproduction from seed, counter
// and generator index, or the FIPS 186-2 one from seed and counter), the public value, the private value, the
// pair, the key's strength against the crypto context's minimum and the
// permitted sizes. The answer is a mask of the failed checks (0: valid). The
// primality tests and powers take the word method of each modulus from the
// chooser of the library context (the generic method when it offers none).
#include "crypto_kernel/ffc/r_ffc.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_cr.h"

#include <new>

// Validates DSA and DH keys by loading their numbers into an object's state and running the
// requested checks over them. Each registered item joins the shared kind table to a constant
// record that fixes the key family, the way p and q are checked and the checks allowed. init must
// succeed first, as it copies the key's values and notes which exist; validate then settles the
// set of checks and runs them from the domain parameters to the pair, stopping at the first
// failure. The arithmetic itself is done by the ffc check functions, which share the word-method
// source that init stores in the domain.
extern "C" int ri_dh_keyval_match(const R_RES_ITEM *item, const void *key);

namespace {

using ffc::Num;
using ffc::Work;

// The two masks differ only in bit 0x1000, which the plain records do not allow.
constexpr uint32_t kAllowedSized = 0x7f04, kAllowedPlain = 0x6f04;
// The id under which init asks the key for its strength.
constexpr int kKeyStrength = 2060;

// Selects which check of p and q validate calls. It hides the struct of the same name in this
// namespace, so the struct has to be written ffc::Domain here.
enum class Domain { Plain, Fips186_3, Fips186_2 };

// The fixed properties of one registered item, shared by all objects made from it. init refuses
// keys whose family differs from dh, sized turns on the size table in validate, and allowed is
// handed to r_ck_pkeyval_start.
struct KvRecord {
    Domain domain;
    bool dh;
    bool sized;
    uint32_t allowed;
};
const KvRecord kDsa186_3 = {Domain::Fips186_3, false, true, kAllowedSized};
const KvRecord kDh186_3 = {Domain::Fips186_3, true, true, kAllowedSized};
const KvRecord kDsa186_2 = {Domain::Fips186_2, false, true, kAllowedSized};
const KvRecord kDh186_2 = {Domain::Fips186_2, true, false, kAllowedSized};
const KvRecord kDsaPlain = {Domain::Plain, false, false, kAllowedPlain};
const KvRecord kDhPlain = {Domain::Plain, true, false, kAllowedPlain};

// What init took from the key, plus the random source, which set_info can change separately. A
// number is meaningful only while its has flag is true.
struct KvState {
    explicit KvState(R_MEM *m) : d(m), x(m), y(m) {}
    const KvRecord *rec = nullptr;
    ffc::Domain d;
    Num x, y;
    bool has_x = false, has_y = false;
    bool initialised = false;
    int32_t strength = 0;
    int32_t named_group = 0;
    ffc::Rng rng;
    RCkChooser chooser;  // the library context's, when it offers one
};

KvState *state_of(R_KALG *obj)
{
    return ffc::state_of<KvState>(obj);
}

// The caller's random generator, kept as given (a null one leaves the
// choice to the object; one without a kernel generator fails when a run
// draws from it); no other information is taken.
int set_info(R_KALG *obj, int id, const void *value)
{
    KvState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (id != R_CR_INFO_ID_RANDOM)
        return R_ERROR_NOT_SUPPORTED;
    s->rng.set_caller(const_cast<R_CR *>(static_cast<const R_CR *>(value)));
    return 0;
}

// The key's values: DH keys by their DH ids, DSA keys (and DSA parameters) by theirs.
int init(R_KALG *obj, const void *args)
{
    KvState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_VALIDATE *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    // Cleared first and set again only at the very end, so an init that fails halfway does not
    // leave the object marked ready with a mixture of old and new values.
    s->initialised = false;
    void *key = a->key;
    int32_t type = 0;
    if (ffc::key_get(key, ffc::kKeyType, &type) != 0)
        return R_ERROR_BAD_TYPE;
    const bool dh = type == ffc::kKeyTypeDh;
    // A DH record takes only DH keys; a DSA record takes DSA keys and bare DSA parameters.
    if (dh != s->rec->dh || (!dh && type != ffc::kKeyTypeDsa && type != ffc::kKeyTypeDsaParams))
        return R_ERROR_BAD_TYPE;
    const int p = dh ? ffc::kDhPrime : ffc::kDsaPrime, q = dh ? ffc::kDhFactor : ffc::kDsaSubprime;
    const int g = dh ? ffc::kDhGenerator : ffc::kDsaBase, y = dh ? ffc::kDhPublic : ffc::kDsaPublic;
    const int x = dh ? ffc::kDhPrivate : ffc::kDsaPrivate, seed = dh ? ffc::kDhSeed : ffc::kDsaSeed;
    const int counter = dh ? ffc::kDhCounter : ffc::kDsaCounter, index = dh ? ffc::kDhIndex : ffc::kDsaIndex;
    Work w(obj->mem);
    ffc::Domain &d = s->d;
    // Must be set before validate runs, since the checks build their work contexts from it.
    d.source = s->chooser.source();
    int st = ffc::key_num(key, p, &d.p, &w, &d.has_p);
    if (!st)
        st = ffc::key_num(key, q, &d.q, &w, &d.has_q);
    if (!st)
        st = ffc::key_num(key, g, &d.g, &w, &d.has_g);
    if (!st)
        st = ffc::key_num(key, y, &s->y, &w, &s->has_y);
    if (!st)
        st = ffc::key_num(key, x, &s->x, &w, &s->has_x);
    if (st)
        return st;
    R_ITEM sd = {0, nullptr};
    // An empty seed counts as absent. The bytes are copied into the state, and a seed from an
    // earlier init may remain in d.seed, so has_seed has to be consulted before it is used.
    d.has_seed = ffc::key_get(key, seed, &sd) == 0 && sd.data && sd.len;
    if (d.has_seed)
        d.seed.assign(sd.data, sd.data + sd.len);
    int32_t v = 0;
    // A counter that is present but negative keeps its flag; the range tests of the seed-based
    // checks reject it.
    d.has_counter = ffc::key_get(key, counter, &v) == 0;
    d.counter = d.has_counter ? v : -1;
    // A negative index, by contrast, counts as absent, which makes validate fall back to the
    // partial check of g.
    d.has_index = ffc::key_get(key, index, &v) == 0 && v >= 0;
    d.index = d.has_index ? v : -1;
    d.digest = ffc::key_get(key, ffc::kKeyDigest, &v) == 0 ? v : 0;
    // Reset before the query, whose status is ignored: a key without a strength is treated as
    // having 0.
    s->strength = 0;
    ffc::key_get(key, kKeyStrength, &s->strength);
    s->named_group = 0;
    if (dh)
        ffc::key_get(key, ffc::kKeyNamedGroup, &s->named_group);
    s->initialised = true;
    return 0;
}

// Both lengths must match one row exactly: 2048 with 256 passes for either family, 2048 with 160
// for neither, and 3072 with 256 for DSA only.
bool permitted_size(const KvState *s)
{
    const int L = r_bn_bit_length(&s->d.p), N = r_bn_bit_length(&s->d.q);
    static const int kDsaSizes[][2] = {{1024, 160}, {2048, 224}, {2048, 256}, {3072, 256}};
    static const int kDhSizes[][2] = {{2048, 224}, {2048, 256}};
    if (s->rec->dh) {
        for (const auto &z : kDhSizes)
            if (z[0] == L && z[1] == N)
                return true;
        return false;
    }
    for (const auto &z : kDsaSizes)
        if (z[0] == L && z[1] == N)
            return true;
    return false;
}

// The approved DH named groups: the MODP groups of RFC 3526 and the ffdhe groups of RFC 7919.
bool approved_group(int32_t group)
{
    // 14 to 18 are the IKE group numbers of the MODP groups, 256 to 260 the TLS numbers of the
    // ffdhe groups.
    static const int32_t kApproved[] = {14, 15, 16, 17, 18, 256, 257, 258, 259, 260};
    for (int32_t g : kApproved)
        if (g == group)
            return true;
    return false;
}

// Returns a status for operational failures and puts the failed check into *result. As the run
// ends at the first failure, later checks may not have been tried when a bit is set.
int validate(R_KALG *obj, int check_type, uint32_t request, uint32_t *result)
{
    KvState *s = state_of(obj);
    if (!s)
        return R_ERROR_NULL_ARG;
    // Collects the checks for which the key has values; p and q count only together.
    uint32_t present = 0;
    if (s->has_y)
        present |= ffc::kCheckPublic;
    if (s->has_x)
        present |= ffc::kCheckPrivate;
    if (s->d.has_g)
        present |= ffc::kCheckG;
    if (s->d.has_p && s->d.has_q)
        present |= ffc::kCheckPQ;
    const R_CK_PKEYVAL_START start = {s->initialised, s->rec->allowed, present, 0, s->strength};
    uint32_t r = 0;
    const int opened = r_ck_pkeyval_start(obj, &start, check_type, request, &r, result);
    // The start call can settle the matter by itself, through its status or by writing *result.
    // Beyond this point *result is 0 and r holds the checks still to run.
    if (opened || *result)
        return opened;
    if (s->rec->dh && s->named_group && (r & 0xf000)) {
        // a named group's parameters are known good; others are not approved
        if (approved_group(s->named_group)) {
            // Clearing these bits drops the checks they stand for from the rest of the run. A
            // group that is not on the list fails at once only if the size check was requested;
            // otherwise the ordinary checks go on.
            r &= ~0xf000u;
        } else if (r & ffc::kCheckSizes) {
            *result = ffc::kCheckSizes;
            return 0;
        }
    }
    // The table lookup comes before any primality test or power, so a key of the wrong size is
    // turned away cheaply.
    if (s->rec->sized && (r & ffc::kCheckSizes) && !permitted_size(s)) {
        *result = ffc::kCheckSizes;
        return 0;
    }
    // Only the p and q checks draw on this generator, for their Miller-Rabin tests.
    R_CK_RANDOM *rng = nullptr;
    int st = s->rng.get(obj, &rng);
    if (st)
        return st;
    uint32_t bad = 0;
    const ffc::Domain &d = s->d;
    if (r & ffc::kCheckPQ) {
        switch (s->rec->domain) {
        case Domain::Plain: st = ffc::check_pq_plain(d, rng, &bad); break;
        case Domain::Fips186_3: st = ffc::check_pq_186_3(d, rng, &bad); break;
        case Domain::Fips186_2: st = ffc::check_pq_186_2(d, rng, &bad); break;
        }
        if (st || bad) {
            *result = bad;
            return st;
        }
    }
    if (r & ffc::kCheckG) {
        // The canonical check needs both seed and index to rebuild g. Without them, or under the
        // other two domain kinds, only the range and order of g are checked.
        st = (s->rec->domain == Domain::Fips186_3 && d.has_seed && d.has_index) ? ffc::check_g_canonical(d, &bad)
                                                                                : ffc::check_g_partial(d, &bad);
        if (st || bad) {
            *result = bad;
            return st;
        }
    }
    if (r & ffc::kCheckPublic) {
        // Passing q adds the subgroup test to the range test.
        if ((st = ffc::check_public(s->y.get(), &d.p, &d.q, obj->mem, d.source, &bad)) != 0 || bad) {
            *result = bad;
            return st;
        }
    }
    if (r & ffc::kCheckPrivate) {
        if ((st = ffc::check_private(s->x.get(), &d.q, obj->mem, &bad)) != 0 || bad) {
            *result = bad;
            return st;
        }
    }
    if (r & ffc::kCheckPair) {
        // Recomputes g^x mod p and compares it with y, so it takes both halves of the key.
        if ((st = ffc::check_pair(s->x.get(), s->y.get(), &d.g, &d.p, obj->mem, d.source, &bad)) != 0 || bad) {
            *result = bad;
            return st;
        }
    }
    return 0;
}

// The cast on validate removes its signature from the compiler's checks, so its parameters must
// stay in step with what callers of this kind expect.
const R_CK_KIND_TABLE kKeyval = {R_CK_KIND_TABLE_V1,
                                 R_CK_KIND_KEY_VALIDATE,
                                 ffc::new_state_with_chooser<KvState, KvRecord>,
                                 ffc::free_state<KvState>,
                                 r_ck_pkeyval_no_dup,
                                 r_ck_pkeyval_no_info,
                                 set_info,
                                 init,
                                 {reinterpret_cast<R_CK_OP>(validate)}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_ffc_keyval_res_items(void)
{
    constexpr uint32_t kCap = 0x82000004u;
    // Each algorithm id appears twice, once with the DSA matcher and once with the DH one, and the
    // record of an entry must belong to the same family as its matcher, because init compares the
    // key type with it.
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, 140002, kCap, 0, &r_res_provider_software, ffc::item_method<&kKeyval, 0>,
         ri_pkeyval_match_dsa, &kDsa186_3},
        {R_RES_TYPE_ALG_IMPL, 140002, kCap, 0, &r_res_provider_software, ffc::item_method<&kKeyval, 0>,
         ri_dh_keyval_match, &kDh186_3},
        {R_RES_TYPE_ALG_IMPL, 140003, kCap, 0, &r_res_provider_software, ffc::item_method<&kKeyval, 0>,
         ri_pkeyval_match_dsa, &kDsa186_2},
        {R_RES_TYPE_ALG_IMPL, 140003, kCap, 0, &r_res_provider_software, ffc::item_method<&kKeyval, 0>,
         ri_dh_keyval_match, &kDh186_2},
        {R_RES_TYPE_ALG_IMPL, 140004, kCap, 0, &r_res_provider_software, ffc::item_method<&kKeyval, 0>,
         ri_pkeyval_match_dsa, &kDsaPlain},
        {R_RES_TYPE_ALG_IMPL, 140004, kCap, 0, &r_res_provider_software, ffc::item_method<&kKeyval, 0>,
         ri_dh_keyval_match, &kDhPlain},
    };
    // The null pointer ends the list. A new item has to be entered here as well as in kItems,
    // ahead of that null.
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], &kItems[2], &kItems[3],
                                              &kItems[4], &kItems[5], nullptr};
    return kList;
}
