/*
 * Random algorithm objects: the kind-4 tables behind operation objects of
 * class 4, the policies above the generator stacks (default nonce, reseeding
 * by time and by library generation, the entropy input drawn from a second
 * random object, locking) and the resource items of the software provider.
 *
 * Every object serialises the calls into its stack with a mutex of its own,
 * whether or not the library installed a mutex method, so that one
 * generator shared between threads never runs two requests at once.
 */
#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/kdf/r_ck_kdf.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "r_rand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Builds a random object from its item's Param record and serves it through the kind table at the
// end. rnd_new makes a State, stacks the layers for the variant and configures them; seed,
// generate and information calls then go to the head of that stack while holding the state's
// mutex. HMAC and CTR generators, and the FIPS ones, also draw seed from a second random object
// that choose_entropy picks, attach installs and detach_entropy lets go. The stack must exist
// before anything is configured, because settings travel through its head. The layers answer
// kernel statuses, which kst converts on the way out.
enum Variant { kHmac, kCtr, kOtp, kEntropy, kTestEntropy, kHashDf, kDigestRand, kFips, kFipsModq };

// One constant record per generator, shared by all objects made from it and never copied into the
// State. The alg is resolved against the provider items during setup. The strength reaches the
// stack in the HMAC branch of hmac_ctr_setup: kHmacSha256, for instance, is {kHmac, 162, 256}, so
// digest 162 with a maximum of 256 bits. Variants that need neither value hold 0.
struct Param {
    Variant variant;
    int32_t alg;      /* digest or cipher algorithm id */
    int32_t strength; /* maximum strength in bits */
};

// Bits of State::flags. A FIPS generator fills its own seed buffer only with the first bit set and
// the second clear. Keeping suppression in a bit of its own means the top-up setting survives it
// and is still reported by rnd_get_info.
constexpr uint32_t kTopUp = 0x1, kTopUpSuppressed = 0x2;
constexpr uint32_t kFlagByIdOnly = 0x80000000u;
// Tested in the cap_flags of an entropy object: when the bit is set, the object is attached
// without calling cr_instantiate on it.
constexpr uint32_t kFlagNoInstantiate = 0x4000u;
constexpr int32_t kTestEntropyAlg = 100005; /* "Test Entropy Random" */

// Lives in zeroed memory from the object's allocator and is built by placement new, so rnd_free
// has to run the destructor by hand. It must not be moved or copied once set up: the lock record
// points to mu and the adaptor record points back to the State itself.
struct State {
    R_CK_RANDOM *head;
    R_KALG *entropy; /* entropy input object, one reference owned */
    // The kernel generator behind `entropy`, which is what the stack actually reads.
    // detach_entropy frees it only when kr_owned is set, and does so before letting go of the
    // object it came from.
    R_CK_RANDOM *entropy_kr;
    int kr_owned;
    uint32_t flags;
    // For HMAC and CTR the block length read back from the stack; for the FIPS variants the number
    // of seed bytes that make a full key, at most sizeof seed_buf.
    int32_t block;
    // Recursive because the same thread takes it twice: a kind entry locks it, then the base layer
    // locks it again through lock_cb while the request runs. A plain mutex would deadlock on the
    // second lock.
    std::recursive_mutex mu;
    R_CK_RANDOM_LOCK lock;
    // Moved forward by a successful seed, by attaching an entropy source and by instantiation. The
    // interval check in rnd_generate measures from here.
    time_t last_seed;
    // Seconds between automatic reseeds of an HMAC or CTR generator. A negative value switches the
    // timer off, and rnd_new starts with -1.
    long interval;
    int auto_nonce;
    int nonce_made;
    // The context's generation number when it was last looked at. A different number at the next
    // request makes rnd_generate reseed.
    int32_t generation;
    const Param *param;
    // Takes 0, 1 or 16. Only 1 turns prediction resistance on in the stack; 16 leaves it off and
    // differs from 0 in the argument of control 0.
    int pred_res;
    unsigned char *pers;
    unsigned int pers_len;
    int test_mode;
    int32_t strength;
    /* One-Time-Pad: the outside generator. */
    R_KALG *outside;
    R_CK_RANDOM *outside_kr;
    int outside_owned;
    /* Entropy objects: the application's callback and its adaptor. */
    R_CR_RANDOM_ENTROPY_CB cb;
    int has_cb;
    R_CK_ENTROPY_CB_REC adaptor;
    // Set only for the entropy variants, whose generator is made apart from the head so that
    // install_callback can exchange it. It stays null for the others, where the whole chain hangs
    // from head.
    R_CK_RANDOM *impl; /* the generator below the head */
    /* FIPS 186-2: the seed buffer that becomes the generator's key (its
     * length is `block`), the seed-key and continuous-test modes. */
    unsigned char seed_buf[64];
    unsigned int seed_fill;
    int32_t seed_key_mode;
    int32_t ct_mode;
};

bool is_fips(const State *s)
{
    return s->param->variant == kFips || s->param->variant == kFipsModq;
}

State *st_of(R_KALG *obj)
{
    return static_cast<State *>(obj->impl_ctx);
}
// Null when the object has no item yet or the item yields no record. rnd_new then falls back to
// the item it was passed.
const Param *param_of(const R_KALG *obj)
{
    const void *p = nullptr;
    return obj->impl_item && r_res_item_get_info(obj->impl_item, &p) == 0 ? static_cast<const Param *>(p) : nullptr;
}

int kst(int s)
{
    return r_mem_error_to_status(s);
}

// Called by the base layer around its work, with rec->mutex pointing at the State's mu. Each call
// with on set needs a matching one with 0 from the same thread, since a recursive mutex counts its
// locks.
void lock_cb(R_CK_RANDOM_LOCK *rec, int on)
{
    auto *m = static_cast<std::recursive_mutex *>(rec->mutex);
    if (on)
        m->lock();
    else
        m->unlock();
}

/* ---- operation objects reached from the kernel side ---- */
int cr_new(R_KALG *obj, int32_t alg, uint32_t flags, R_KALG **out)
{
    if (!obj->cctx || !obj->cctx->method || !obj->cctx->method->ctrl)
        return R_ERROR_NOT_FOUND;
    R_CR *cr = nullptr;
    // The request carries the address of cr, so the context's control writes the new object there.
    // *out is set on success only; callers start with a null pointer and rely on that.
    R_CR_NEW_REQUEST req = {R_CR_CLASS_RANDOM, obj->mem, alg, flags, &cr};
    const int st = obj->cctx->method->ctrl(obj->cctx, R_CR_CTX_CTRL_NEW_CR, 0, &req);
    if (st == 0)
        *out = r_ck_obj(cr);
    return st;
}
// Gives back one reference, whether it came from cr_new or from cr_ref. Null, or an object without
// a free method, is ignored.
void cr_free(R_KALG *o)
{
    if (o && o->method && o->method->free)
        o->method->free(o);
}
// An entropy object may be shared and already running, as the context's seed random can be. The
// state flag keeps such an object from being instantiated a second time by each generator that
// attaches to it.
int cr_instantiate(R_KALG *o)
{
    if (o->state_flags & R_CR_STATE_INSTANTIATED)
        return 0;
    return o->method->op7 ? o->method->op7(o, nullptr, nullptr) : R_ERROR_NOT_AVAILABLE;
}
int cr_ref(R_KALG *o)
{
    return o->method->ctrl(o, R_KALG_CTRL_ADD_REF, 0, nullptr);
}

/* ---- the default nonce ---- */
int make_nonce_if_due(R_KALG *obj, State *s)
{
    // Runs before the first seed or request of an HMAC or CTR generator and does its work once.
    // After a success nonce_made turns every later call into a quick return.
    if (!s->auto_nonce || s->nonce_made || (s->param->variant != kHmac && s->param->variant != kCtr))
        return 0;
    // The nonce goes into the same ADDIN item as the personalisation, so making one here would
    // overwrite a string the application chose. In test mode the generator has to stay
    // predictable, which a nonce made from time and thread would spoil.
    if (s->pers_len || s->test_mode == 1)
        return 0;
    unsigned char nonce[16];
    R_ITEM item = {16, nonce};
    int st = ri_random_default_nonce(obj, &item);
    if (st)
        return st;
    const int fam = s->param->variant == kHmac ? R_CK_RND_FAM_HMAC : R_CK_RND_FAM_CTR;
    st = kst(r_ck_random_set_info(s->head, fam, R_CK_RND_I_ADDIN, &item));
    // Setting the item alone does not restart the generator. The instantiate control has to follow
    // it, in the order set_config also uses, so that the nonce goes into the new state.
    if (st == 0)
        st = kst(r_ck_random_ctrl(s->head, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr));
    r_mem_cleanse(nonce, sizeof nonce);
    if (st == 0) {
        // Marked only after both steps succeeded, so a failure is returned to the caller and the
        // next seed or request tries again.
        s->nonce_made = 1;
        s->last_seed = time(nullptr);
    }
    return st;
}

/* ---- the entropy input ---- */
void detach_entropy(R_KALG *obj, State *s)
{
    // The order matters. The generator is told to forget its source first, because it would
    // otherwise keep a pointer to a freed object; then the kernel generator is freed if owned, and
    // last the object reference. Both pointers end up null, which is what makes ensure_entropy
    // choose again.
    if (s->head && s->entropy_kr && (s->param->variant == kHmac || s->param->variant == kCtr))
        r_ck_random_set_info(s->head, R_CK_RND_FAM_ANY, R_CK_RND_I_ENTROPY, nullptr);
    if (s->entropy_kr && s->kr_owned)
        r_ck_random_free(s->entropy_kr);
    s->entropy_kr = nullptr;
    s->kr_owned = 0;
    if (s->entropy)
        cr_free(s->entropy);
    s->entropy = nullptr;
    (void)obj;
}

// Takes over the caller's reference to e in every case: it is stored on success and released on
// failure, so callers must not free e afterwards.
int attach(R_KALG *obj, State *s, R_KALG *e)
{
    void *kr = nullptr;
    int owned = 0;
    // Asked for before the old source is detached, so that when e has no kernel generator to give,
    // the state keeps the source it had.
    int st = r_ck_random_get_default(r_ck_cr(e), &kr, &owned);
    if (st) {
        cr_free(e);
        return st;
    }
    detach_entropy(obj, s);
    s->entropy = e;
    s->entropy_kr = static_cast<R_CK_RANDOM *>(kr);
    s->kr_owned = owned;
    if (s->head)
        r_ck_random_set_info(s->head, R_CK_RND_FAM_ANY, R_CK_RND_I_ENTROPY, s->entropy_kr);
    s->last_seed = time(nullptr);
    return 0;
}

/* Readies a new entropy object and makes it the state's source; the object
 * is freed when either step fails. */
int ready_and_attach(R_KALG *obj, State *s, R_KALG *e)
{
    int st = 0;
    // Freeing e here, and inside attach for the second step, leaves choose_entropy and
    // ri_random_object_replace with nothing to clean up once they have called this function.
    if (!(e->cap_flags & kFlagNoInstantiate) && (st = cr_instantiate(e)) != 0) {
        cr_free(e);
        return st;
    }
    return attach(obj, s, e);
}

/* Installs a fresh test entropy generator (the seedable "Test Entropy
 * Random" source) as the state's entropy input. The new object is made and
 * readied before the old source is let go, so a failure leaves the generator
 * on the source it had. */
int ri_random_object_replace(R_KALG *obj, State *s)
{
    R_KALG *e = nullptr;
    int st = cr_new(obj, kTestEntropyAlg, kFlagByIdOnly, &e);
    if (st)
        return st;
    return ready_and_attach(obj, s, e);
}

// Picks the source in a fixed order: the test generator in test mode, then an entropy object given
// as a parameter, then the application's callback, and last the context's seed random. The first
// that applies is used, and an error from it is returned without trying the next.
int choose_entropy(R_KALG *obj, State *s)
{
    if (s->test_mode == 1)
        return ri_random_object_replace(obj, s);
    R_KALG *e = nullptr;
    int st = 0;
    void *given = nullptr;
    // An object from the parameters belongs to someone else, so a reference is added. The callback
    // branch makes a new object that already carries one. Either way e arrives at ready_and_attach
    // with exactly one reference to hand over.
    if (r_kalg_param_get_kalg(obj, R_CR_INFO_ID_RANDOM_ENTROPY_OBJ, &given) == 0 && given) {
        e = static_cast<R_KALG *>(given);
        st = cr_ref(e);
    } else if (s->has_cb) {
        st = cr_new(obj, R_CR_ID_RANDOM_ENTROPY, 0, &e);
        if (st == 0)
            st = e->method->set_info(e, R_CR_INFO_ID_RANDOM_ENTROPY_CB, &s->cb);
    } else {
        R_CR *seed = nullptr;
        st = obj->cctx && obj->cctx->method->get_info
                 ? obj->cctx->method->get_info(obj->cctx, R_CR_CTX_INFO_ID_SEED_RANDOM, &seed)
                 : R_ERROR_NOT_FOUND;
        // A context may answer successfully and still have no seed random. That counts as not
        // found, since the code below would otherwise work on a null object.
        if (st == 0 && !seed)
            st = R_ERROR_NOT_FOUND;
        if (st == 0) {
            e = r_ck_obj(seed);
            st = cr_ref(e);
        }
    }
    if (st) {
        if (e)
            cr_free(e);
        return st;
    }
    return ready_and_attach(obj, s, e);
}

// Attaches a source on first need and keeps it afterwards. To force a new choice, call
// detach_entropy first, as set_config does.
int ensure_entropy(R_KALG *obj, State *s)
{
    return s->entropy_kr ? 0 : choose_entropy(obj, s);
}

int common_seed(R_KALG *obj, State *s, const unsigned char *data, unsigned int len);

// Draws seed from the entropy input and feeds it through common_seed, so nonce and bookkeeping
// apply as for outside data. The caller holds s->mu.
int reseed_bits(R_KALG *obj, State *s, unsigned int bits)
{
    int st = ensure_entropy(obj, s);
    if (st)
        return st;
    unsigned char buf[64];
    // Bits are rounded up to whole bytes and capped by the buffer: 80 bits ask for (80 + 7) / 8 =
    // 10 bytes, 128 bits for 16, and anything above 512 bits for 64.
    const unsigned int n = (bits + 7) / 8 < sizeof buf ? (bits + 7) / 8 : sizeof buf;
    unsigned int got = 0;
    st = kst(r_ck_random_generate_ex(s->entropy_kr, nullptr, bits, buf, &got, n));
    // Only the `got` bytes the source reported are used, not the n asked for. The buffer is wiped
    // below on success and failure alike.
    if (st == 0)
        st = common_seed(obj, s, buf, got);
    r_mem_cleanse(buf, sizeof buf);
    return st;
}

// A context that cannot answer yields 0 each time. The number then never differs from the stored
// one, and no reseed is triggered by it.
int32_t generation_of(R_KALG *obj)
{
    int32_t g = 0;
    if (obj->cctx && obj->cctx->method && obj->cctx->method->get_info)
        obj->cctx->method->get_info(obj->cctx, R_CR_CTX_INFO_GENERATION, &g);
    return g;
}

/* FIPS 186-2 seeding: the data first fills the seed buffer, which is set
 * as the whole key after each addition; the rest goes to the generator. */
int fips_seed(State *s, const unsigned char *data, unsigned int len)
{
    const unsigned int cap = static_cast<unsigned int>(s->block);
    // Splits the data at the buffer's end. With a seed length of 40, 30 bytes already held and 16
    // arriving, n is 10: the buffer reaches 40 and is set as the key, and the last 6 bytes go to
    // the generator as ordinary seed. Once the buffer is full n is 0 and all data takes the second
    // path.
    const unsigned int n = s->seed_fill < cap ? (len < cap - s->seed_fill ? len : cap - s->seed_fill) : 0;
    int st = 0;
    if (n) {
        std::memcpy(s->seed_buf + s->seed_fill, data, n);
        s->seed_fill += n;
        R_ITEM key = {s->seed_fill, s->seed_buf};
        st = kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_FIPS, R_CK_RND_I_KEY, &key));
    }
    if (st == 0 && len > n)
        st = kst(r_ck_random_seed(s->head, data + n, len - n));
    return st;
}

int common_seed(R_KALG *obj, State *s, const unsigned char *data, unsigned int len)
{
    if (is_fips(s)) {
        // The FIPS variants have no nonce and do not follow the library generation, so they leave
        // both fields alone and record only the time.
        const int fst = fips_seed(s, data, len);
        if (fst == 0)
            s->last_seed = time(nullptr);
        return fst;
    }
    // Has to come before the seed, because making the nonce instantiates the generator. The
    // caller's data is then mixed into the state that will be used.
    int st = make_nonce_if_due(obj, s);
    if (st)
        return st;
    st = kst(r_ck_random_seed(s->head, data, len));
    if (st == 0) {
        s->last_seed = time(nullptr);
        // Noting the generation here saves the next request from reseeding again for a change this
        // seed already covers.
        s->generation = generation_of(obj);
    }
    return st;
}

/* ---- kind entries ---- */
int rnd_seed(R_KALG *obj, const unsigned char *data, unsigned int len)
{
    State *s = st_of(obj);
    if (!s)
        return R_ERROR_INIT_NOT_CALLED;
    std::lock_guard<std::recursive_mutex> g(s->mu);
    if (s->param->variant == kHmac || s->param->variant == kCtr || is_fips(s)) {
        // In test mode a CTR generator accepts no outside seed; its input comes from the test
        // entropy object alone.
        if (s->test_mode == 1 && s->param->variant == kCtr)
            return R_ERROR_FAILED;
        // A null pointer with length 0 is let through, so a seed call without data still reaches
        // common_seed, including its nonce step.
        if (!data && len)
            return R_ERROR_NULL_ARG;
        return common_seed(obj, s, data, len);
    }
    return kst(r_ck_random_seed(s->head, data, len));
}

int rnd_generate(R_KALG *obj, unsigned int len, int, unsigned char *out, unsigned int *out_len)
{
    State *s = st_of(obj);
    if (!s)
        return R_ERROR_INIT_NOT_CALLED;
    // Asking for 0 bytes with a null buffer is allowed; out_len is required in every case.
    if (!out_len || (!out && len))
        return R_ERROR_NULL_ARG;
    std::lock_guard<std::recursive_mutex> g(s->mu);
    if (s->param->variant == kHmac || s->param->variant == kCtr) {
        int st = make_nonce_if_due(obj, s);
        if (st)
            return st;
        bool due = false;
        // Strictly greater: with an interval of 60 a request 60 seconds after the last seed does
        // not reseed, one at 61 does. An interval of 0 reseeds as soon as the clock has moved by a
        // second.
        if (s->interval >= 0 && s->test_mode != 1 && difftime(time(nullptr), s->last_seed) > s->interval)
            due = true;
        const int32_t gen = generation_of(obj);
        /* A failed top-up does not stop the request: the generator is still
         * within its reseed interval of SP 800-90A. */
        if (gen != s->generation || due)
            reseed_bits(obj, s, 64);
        // Stored whether or not the reseed worked, so a failed top-up is not repeated for the same
        // generation. The timer behaves differently: last_seed moves only on success, so an
        // overdue reseed is tried again at each request.
        s->generation = gen;
    } else if (is_fips(s)) {
        /* Automatic top-ups fill a short seed buffer from the entropy input
         * 80 bits at a time; without a full buffer there is no key. */
        const unsigned int cap = static_cast<unsigned int>(s->block);
        if ((s->flags & kTopUp) && !(s->flags & kTopUpSuppressed))
            while (s->seed_fill < cap) {
                // Remembered to detect a round that adds nothing. Each round brings at most 10
                // bytes, so an empty buffer of 40 takes at least four; a source that answers
                // without delivering would otherwise keep the loop running forever.
                const unsigned int before = s->seed_fill;
                if (reseed_bits(obj, s, 80) != 0 || s->seed_fill == before)
                    break;
            }
        // Checked after the top-up and also when top-ups are off or suppressed. With fewer than
        // `block` seed bytes the request is refused and *out_len is 0.
        if (s->seed_fill < cap) {
            *out_len = 0;
            return R_ERROR_FAILED;
        }
    }
    // The count is taken in a local first, so that a failing stack cannot leave a partial length
    // with the caller: *out_len is 0 on every error from here.
    unsigned int got = 0;
    const int st = kst(r_ck_random_generate(s->head, out, &got, len));
    *out_len = st ? 0 : got;
    return st;
}

// Passes a request for a given number of entropy bits straight to the stack. The nonce, reseed and
// seed-buffer steps of rnd_generate are not part of this path.
int rnd_generate_ex(R_KALG *obj, void *a, unsigned int bits, unsigned char *out, unsigned int *out_len,
                    unsigned int max_len)
{
    State *s = st_of(obj);
    if (!s)
        return R_ERROR_INIT_NOT_CALLED;
    std::lock_guard<std::recursive_mutex> g(s->mu);
    return kst(r_ck_random_generate_ex(s->head, a, bits, out, out_len, max_len));
}

// The getter lists run from the generator up to the base layer. When a step fails the partly built
// head stays in the State, and rnd_new cleans it up through rnd_free.
int build_head(R_KALG *obj, State *s, const R_CK_RANDOM_GETTER *stack)
{
    int st = kst(r_ck_random_stack_build(obj->mem, stack, &s->head));
    if (st)
        return st;
    // The record sits in the State rather than on the stack of this function, so the pointer given
    // to the base layer stays valid for as long as the layers exist.
    s->lock = {obj->mem, lock_cb, 0, &s->mu};
    return kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_BASE, 1, &s->lock));
}

int set_config(R_KALG *obj, State *s, int fam);

int hmac_ctr_setup(R_KALG *obj, State *s)
{
    const bool hmac = s->param->variant == kHmac;
    const int fam = hmac ? R_CK_RND_FAM_HMAC : R_CK_RND_FAM_CTR;
    r_ck_random_set_info(s->head, R_CK_RND_T_CT, 0, nullptr);
    int st = 0;
    if (hmac) {
        const R_CK_DIGEST_CHOICE *d = ri_digest_choice_by_alg(s->param->alg);
        const R_RES_ITEM *item = nullptr;
        // Only the status of this search matters. It ends the setup when no provider admitted by
        // the object's filters offers the digest; the implementation itself comes from the choice
        // table. The CTR branch does the same for its cipher.
        st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, s->param->alg, kFlagByIdOnly, nullptr,
                                 obj->nfilters, obj->filters, &item);
        if (st == 0 && !d)
            st = R_ERROR_NOT_FOUND;
        if (st == 0)
            st = kst(r_ck_random_set_info(s->head, fam, 0, const_cast<R_CK_DIGEST_IMPL *>(ri_impl_hmac())));
        if (st == 0)
            st = kst(r_ck_random_set_int(s->head, fam, R_CK_RND_I_MAX_STRENGTH, s->param->strength));
        if (st == 0)
            st =
                kst(r_ck_random_set_info(s->head, fam, R_CK_RND_I_METHOD, const_cast<R_CK_DIGEST_IMPL *>(d->select())));
    } else {
        const R_RES_ITEM *item = nullptr;
        st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, s->param->alg, kFlagByIdOnly, nullptr,
                                 obj->nfilters, obj->filters, &item);
        const R_CK_CIPHER_INFO *info = ri_aes_cipher_info(R_AES_MODE_ECB, 32);
        if (st == 0)
            st = kst(
                r_ck_random_set_info(s->head, fam, R_CK_RND_I_CIPHER, const_cast<R_CK_CIPHER_IMPL *>(info->select())));
        // CTR objects begin at 128 bits. The value is kept in the State because set_config sends
        // it to the stack again before each instantiation it runs.
        s->strength = 128;
    }
    if (st)
        return st;
    int32_t b = 0;
    r_ck_random_get_info(s->head, R_CK_RND_T_BLOCK, 0, &b);
    s->block = b;
    return set_config(obj, s, fam);
}

/* Applies strength, prediction resistance, personalisation and test mode,
 * then instantiates. */
int set_config(R_KALG *obj, State *s, int fam)
{
    // Also called again when set 49015 changes several settings at once. Everything has to be in
    // place before the instantiate control at the end, which is the step that builds a generator
    // state from it.
    int st = 0;
    if (s->param->variant == kCtr && s->strength)
        st = kst(r_ck_random_set_int(s->head, fam, R_CK_RND_I_STRENGTH, s->strength));
    if (st == 0) {
        // The setting becomes two calls: 1 gives prediction resistance on and control 0 with 1, 0
        // gives off and 1, and 16 gives off and 0. The setter in drbg_set makes the same pair and
        // has to stay in step.
        r_ck_random_set_info(s->head, R_CK_RND_T_PRED_RES, s->pred_res == 1 ? 1 : 0, nullptr);
        r_ck_random_ctrl(s->head, 0, s->pred_res == 16 ? 0 : 1, nullptr);
    }
    if (st == 0) {
        R_ITEM p = {s->pers_len, s->pers};
        // With no personalisation a null item is sent instead of an empty one, which also replaces
        // whatever string the layer was given earlier.
        st = kst(r_ck_random_set_info(s->head, fam, R_CK_RND_I_ADDIN, s->pers_len ? &p : nullptr));
    }
    if (st == 0) {
        // The test mode may have just changed, and ensure_entropy keeps any source already
        // attached. Detaching first makes the choice follow the new mode.
        detach_entropy(obj, s);
        st = ensure_entropy(obj, s);
    }
    if (st == 0)
        st = kst(r_ck_random_ctrl(s->head, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr));
    if (st == 0)
        s->last_seed = time(nullptr);
    return st;
}

/* ---- entropy objects ---- */
int adaptor(void *arg, unsigned char *out, unsigned int len, unsigned int bits, unsigned int *written, void *)
{
    // Presents the application's callback as a kernel one. The argument is the State, and s->cb is
    // read at each call, so install_callback can exchange the callback later by overwriting that
    // one record.
    auto *s = static_cast<State *>(arg);
    unsigned int n = 0;
    const int r = s->cb.fn(s->cb.arg, out, len, bits, &n, nullptr);
    // The shortage status keeps its meaning, because entropy_new treats it differently from other
    // errors. Any other failure of the application becomes a plain source error.
    if (r == R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE)
        return R_CK_RND_E_NO_ENTROPY;
    if (r)
        return R_CK_RND_E_SOURCE;
    *written = n < len ? n : len;
    return 0;
}

int install_callback(R_KALG *obj, State *s, const R_CR_RANDOM_ENTROPY_CB *cb)
{
    if (!cb || !cb->fn)
        return R_ERROR_NULL_ARG;
    s->cb = *cb;
    // The adaptor layer is already in place after the first installation, so a further callback
    // needs only the copy made above.
    if (s->has_cb)
        return 0;
    R_CK_RANDOM *c = nullptr;
    int st = kst(r_ck_random_new(&c, ri_callback_entropy_method(), obj->mem));
    s->adaptor = {adaptor, s};
    if (st == 0)
        st = kst(r_ck_random_set_info(c, R_CK_RND_FAM_ENTROPY, 257, &s->adaptor));
    if (st == 0)
        st = kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_BASE, 2, c));
    if (st) {
        r_ck_random_free(c);
        return st;
    }
    // The old generator is freed only once the new one is linked under the head, so the head does
    // not point at freed memory in between and a failure leaves the old one working.
    r_ck_random_chain_free(s->impl);
    s->impl = c;
    s->has_cb = 1;
    return 0;
}

// Equips the built-in entropy generator in three stages: the Hash_df conditioner, a digest for it,
// then one source object for each usable source item.
int entropy_setup(R_KALG *obj, State *s)
{
    int st =
        kst(r_ck_random_set_info(s->impl, R_CK_RND_FAM_ENTROPY, 256, const_cast<R_CK_RBG_METHOD *>(ri_impl_hash_df())));
    if (st)
        return st;
    st = R_ERROR_NOT_FOUND;
    // Digests in order of preference, SHA-256 first and SHA-1 (64) last. Only "not found" moves on
    // to the next; any other outcome ends the search, so a real error is not hidden by a weaker
    // digest.
    for (int32_t id : {162, 161, 163, 164, 64}) {
        const R_RES_ITEM *item = nullptr;
        st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, id, kFlagByIdOnly, nullptr, 0, nullptr,
                                 &item);
        if (st == R_ERROR_NOT_FOUND)
            continue;
        const R_CK_DIGEST_CHOICE *d = ri_digest_choice_by_alg(id);
        if (st == 0 && d)
            st = kst(r_ck_random_set_info(s->impl, R_CK_RND_FAM_ANY, R_CK_RND_I_METHOD,
                                          const_cast<R_CK_DIGEST_IMPL *>(d->select())));
        break;
    }
    if (st)
        return st;
    const R_RES_REQUEST req = {R_CK_RES_TYPE_ENTROPY, 100, 0, nullptr, 0, nullptr};
    R_RES_CAND_LIST stack;
    r_res_cand_init(&stack);
    R_RES_CAND_LIST *list = &stack;
    st = obj->cctx->method->find(obj->cctx, obj->mem, &req, &list);
    // Nothing has been added at this point, so the candidate list needs no release and the status
    // goes straight back.
    if (st)
        return st == R_ERROR_NOT_FOUND ? R_ERROR_NOT_FOUND : st;
    const R_RES_ITEM **items = r_res_cand_items(list);
    unsigned int added = 0;
    for (uint32_t i = 0; i < list->count && st == 0; ++i) {
        const R_RES_ITEM *it = items[i];
        R_CK_ENTROPY_SOURCE *src = nullptr;
        // Built-in items carry number x 0x10000 as identifier. This range, number 0x13, marks
        // application callbacks: the item's record is the callback itself, set on a generic source
        // object, and there is no descriptor or availability to ask for.
        if (it->identifier >= 0x130000u && it->identifier <= 0x13FFFFu) {
            const void *rec = nullptr;
            st = r_res_item_get_info(it, &rec);
            if (st == 0)
                st = kst(r_ck_entropy_source_new(&src, ri_entropy_user_callback_desc(), obj->mem));
            if (st == 0)
                st = kst(r_ck_entropy_source_set_info(src, 4097, 1, const_cast<void *>(rec)));
        } else {
            int32_t available = 0;
            // A source this machine cannot offer is skipped without an error. Only a source that
            // claims to be available and then fails stops the setup.
            if (r_res_item_ctrl(it, R_CK_SRC_CMD_AVAILABLE, &available) != 0 || !available)
                continue;
            const void *desc = nullptr;
            st = r_res_item_ctrl(it, 1, &desc);
            if (st == 0)
                st = kst(r_ck_entropy_source_new(&src, static_cast<const R_CK_ENTROPY_DESC *>(desc), obj->mem));
            if (st == 0)
                st = kst(r_res_item_ctrl(it, R_CK_SRC_CMD_PREPARE, src));
        }
        // On success the generator takes over the source object. On any failure it is still owned
        // here and freed just below, and the loop ends because st is set.
        if (st == 0)
            st = kst(r_ck_random_ctrl(s->impl, R_CK_RND_CTRL_ADD_SOURCE, 0, src));
        if (st)
            r_ck_entropy_source_free(src);
        else
            ++added;
    }
    r_res_cand_free(list, &stack, obj->mem);
    if (st)
        return st;
    // An entropy object with no source at all is refused, even though every single step succeeded.
    return added ? 0 : R_ERROR_NOT_FOUND;
}

int entropy_new(R_KALG *obj, State *s)
{
    // The head is the base layer alone. The generator below it is made separately and linked with
    // set (base, 2), which lets a callback take its place later.
    static const R_CK_RANDOM_GETTER kBaseOnly[] = {ri_base_random_method, nullptr};
    int st = build_head(obj, s, kBaseOnly);
    if (st)
        return st;
    R_CR_RANDOM_ENTROPY_CB cb{};
    R_ITEM rec = {0, nullptr};
    // A callback given as a creation parameter is used only when the item is long enough for the
    // whole record. It is copied bytewise, so the item's data needs no particular alignment.
    if (r_kalg_param_get_bytes(obj, R_CR_INFO_ID_RANDOM_ENTROPY_CB, &rec) == 0 && rec.len >= sizeof cb)
        std::memcpy(&cb, rec.data, sizeof cb);
    // With a callback the built-in sources are not collected at all, for the test variant as well.
    if (cb.fn)
        st = install_callback(obj, s, &cb);
    else {
        st = kst(r_ck_random_new(
            &s->impl, s->param->variant == kEntropy ? ri_entropy_random_method() : ri_test_entropy_method(), obj->mem));
        if (st == 0)
            r_ck_random_set_info(s->impl, R_CK_RND_T_CT, 0, nullptr);
        if (st == 0)
            st = kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_BASE, 2, s->impl));
        if (st == 0 && s->param->variant == kEntropy)
            st = entropy_setup(obj, s);
    }
    if (st == 0) {
        const int ist = r_ck_random_ctrl(s->head, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr);
        // A source that is short of entropy right now does not prevent creation; a later request
        // may succeed. The comparison is made on the kernel status, before kst converts it.
        if (ist && ist != R_CK_RND_E_NO_ENTROPY)
            st = kst(ist);
    }
    return st;
}

/* ---- information ---- */
int set_pers(R_KALG *obj, State *s, const R_ITEM *it)
{
    // Replaces the stored string: the old copy is wiped and freed, the new one copied. The copy is
    // needed because set_config sends it again later and rnd_get_info hands it out. A null or
    // empty item leaves none, which also allows the automatic nonce again.
    if (s->pers)
        ri_mem_clear_free(s->pers, s->pers_len ? s->pers_len : 1, obj->mem);
    s->pers = nullptr;
    s->pers_len = 0;
    if (it && it->len) {
        void *p = nullptr;
        if (r_mem_alloc(&p, it->len, obj->mem, 0) != 0)
            return R_ERROR_ALLOC_FAILURE;
        std::memcpy(p, it->data, it->len);
        s->pers = static_cast<unsigned char *>(p);
        s->pers_len = it->len;
    }
    const int fam = s->param->variant == kHmac ? R_CK_RND_FAM_HMAC : R_CK_RND_FAM_CTR;
    // Passes the new value on but does not instantiate. Set 49015 does that afterwards through
    // set_config.
    return kst(r_ck_random_set_info(s->head, fam, R_CK_RND_I_ADDIN, const_cast<R_ITEM *>(it)));
}

int seed_from_file(R_KALG *obj, State *s, const char *name)
{
    if (!name)
        return R_ERROR_NULL_ARG;
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a pipe without a writer. Whatever was opened, the check on the
    // descriptor below admits regular files only.
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat sb {};
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        if (fd >= 0)
            close(fd);
        return R_ERROR_FAILED;
    }
    unsigned char buf[sizeof sb + 1024];
    // The file's status record is used as seed data next to its first 1024 bytes. An empty file,
    // or a read that fails, therefore still yields sizeof sb bytes.
    std::memcpy(buf, &sb, sizeof sb);
    const ssize_t n = read(fd, buf + sizeof sb, 1024);
    close(fd);
    const unsigned int len = static_cast<unsigned int>(sizeof sb + (n > 0 ? n : 0));
    const int st = s->param->variant == kHmac || s->param->variant == kCtr || is_fips(s)
                       ? common_seed(obj, s, buf, len)
                       : kst(r_ck_random_seed(s->head, buf, len));
    r_mem_cleanse(buf, sizeof buf);
    return st;
}

int drbg_set(R_KALG *obj, State *s, int id, const void *value)
{
    const bool hmac = s->param->variant == kHmac;
    const int fam = hmac ? R_CK_RND_FAM_HMAC : R_CK_RND_FAM_CTR;
    const int32_t v = value ? *static_cast<const int32_t *>(value) : 0;
    switch (id) {
    case R_CR_INFO_ID_RANDOM_RESEED:
        if (v != 1 && v != 2)
            return R_ERROR_BAD_VALUE;
        // Mode 1 draws 32 bits (4 bytes) and mode 2 draws 128 bits (16 bytes). The FIPS
        // counterpart draws 80 bits for mode 2.
        return reseed_bits(obj, s, v == 1 ? 32 : 128);
    case R_CR_INFO_ID_RANDOM_BLOCK_LEN: s->block = v; return 0;
    case R_CR_INFO_ID_RANDOM_AUTO_TOPUP: s->flags = v ? (s->flags | kTopUp) : (s->flags & ~kTopUp); return 0;
    case R_CR_INFO_ID_RANDOM_CONT_TEST:
        if (v < 0 || v > 2)
            return R_ERROR_BAD_VALUE;
        return kst(r_ck_random_set_info(s->head, R_CK_RND_T_CT, v, nullptr));
    case 49015: {
        /* {strength (CTR only), prediction resistance, personalisation, test mode} */
        const auto *w = static_cast<const uintptr_t *>(value);
        if (!w)
            return R_ERROR_NULL_ARG;
        // The array of pointer-sized slots differs by variant. For CTR it is w[0] strength, w[1]
        // prediction resistance, w[2] personalisation, w[3] test mode; HMAC has no strength slot,
        // so the other three move down to w[0] to w[2].
        int i = 0;
        if (!hmac)
            s->strength = static_cast<int32_t>(w[i++]);
        s->pred_res = static_cast<int>(w[i++]);
        const int st = set_pers(obj, s, reinterpret_cast<const R_ITEM *>(w[i++]));
        if (st)
            return st;
        const int tm = static_cast<int>(w[i]);
        if (tm == 1 && !ri_random_test_hooks_enabled())
            return R_ERROR_DENIED;
        s->test_mode = tm;
        return set_config(obj, s, fam);
    }
    case R_CR_INFO_ID_RANDOM_STRENGTH:
        if (hmac)
            return kst(r_ck_random_set_int(s->head, fam, R_CK_RND_I_STRENGTH, v));
        // Kept for CTR so that a later set_config sends this value and not the default of 128. The
        // HMAC strength lives in the stack only.
        s->strength = v;
        return kst(r_ck_random_set_int(s->head, fam, R_CK_RND_I_STRENGTH, v));
    case R_CR_INFO_ID_RANDOM_PRED_RES:
        if (v != 0 && v != 1 && v != 16)
            return R_ERROR_BAD_VALUE;
        s->pred_res = v;
        r_ck_random_set_info(s->head, R_CK_RND_T_PRED_RES, v == 1 ? 1 : 0, nullptr);
        r_ck_random_ctrl(s->head, 0, v == 16 ? 0 : 1, nullptr);
        return 0;
    case R_CR_INFO_ID_RANDOM_TEST_MODE: {
        if (v != 0 && v != 1)
            return R_ERROR_BAD_VALUE;
        /* Test mode swaps the entropy for a predictable stand-in: only a
         * build made for testing lets it be switched on. */
        if (v == 1 && !ri_random_test_hooks_enabled())
            return R_ERROR_DENIED;
        int st = 0;
        if (v == 1) {
            /* the generator stays on its source when the swap fails */
            st = ri_random_object_replace(obj, s);
            if (st)
                return st;
        } else {
            detach_entropy(obj, s);
        }
        // Has to be set before ensure_entropy. On leaving test mode the source was detached above,
        // and choose_entropy must already see 0 to follow its normal order. On entering it the
        // test generator is attached and ensure_entropy changes nothing.
        s->test_mode = v;
        st = ensure_entropy(obj, s);
        if (st == 0)
            st = kst(r_ck_random_ctrl(s->head, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr));
        return st;
    }
    case R_CR_INFO_ID_RANDOM_SELF_TEST: {
        R_CK_RANDOM *gen = s->head;
        // The self-tests work on the generator's own object, which is the last of the chain, so
        // the walk goes down from the head past the base and buffer layers.
        while (gen->next)
            gen = gen->next;
        return kst(hmac ? ri_hmac_drbg_self_test(gen, 0) : ri_ctr_drbg_self_test(gen, 0));
    }
    case R_CR_INFO_ID_RANDOM_DISCARD: return kst(r_ck_random_ctrl(s->head, 1, 0, nullptr));
    case R_CR_INFO_ID_RANDOM_PERSONAL: return set_pers(obj, s, static_cast<const R_ITEM *>(value));
    case R_CR_INFO_ID_RANDOM_BUFFERED: {
        int st = kst(r_ck_random_ctrl(s->head, 0, 0, nullptr));
        int32_t n = v;
        if (st == 0)
            st = kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_BUFFER, 2, &n));
        return st;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int fips_set(R_KALG *obj, State *s, int id, const void *value)
{
    const int32_t v = value ? *static_cast<const int32_t *>(value) : 0;
    switch (id) {
    case R_CR_INFO_ID_RANDOM_RESEED:
        if (v != 1 && v != 2)
            return R_ERROR_BAD_VALUE;
        return reseed_bits(obj, s, v == 1 ? 32 : 80);
    case R_CR_INFO_ID_RANDOM_BLOCK_LEN: {
        // The upper bound is what keeps fips_seed inside seed_buf, since it takes `block` as the
        // buffer's capacity.
        if (v < 20 || v > static_cast<int32_t>(sizeof s->seed_buf))
            return R_ERROR_BAD_VALUE;
        const int st = kst(r_ck_random_set_info(s->head, R_CK_RND_T_BLOCK, v, nullptr));
        if (st)
            return st;
        s->block = v;
        // Bytes collected for the old length are dropped once the stack has accepted the new one.
        // The buffer has to be filled again before rnd_generate hands out anything.
        r_mem_cleanse(s->seed_buf, sizeof s->seed_buf);
        s->seed_fill = 0;
        return 0;
    }
    case R_CR_INFO_ID_RANDOM_AUTO_TOPUP:
        s->flags = v ? (s->flags | kTopUp) : (s->flags & ~kTopUp);
        // Switching top-ups on draws 80 bits at once, so the call fails when the entropy input
        // does. Switching them off only clears the bit.
        return v ? reseed_bits(obj, s, 80) : 0;
    case R_CR_INFO_ID_RANDOM_SEED_KEY_MODE:
    case R_CR_INFO_ID_RANDOM_CONT_TEST: {
        if (v < 0 || v > 2)
            return R_ERROR_BAD_VALUE;
        const bool key = id == R_CR_INFO_ID_RANDOM_SEED_KEY_MODE;
        const int st = kst(r_ck_random_set_info(s->head, key ? R_CK_RND_T_SEEDKEY : R_CK_RND_T_CT, v, nullptr));
        // The State keeps a copy because rnd_get_info answers both modes from it. It is updated
        // only when the stack took the value.
        if (st == 0)
            (key ? s->seed_key_mode : s->ct_mode) = v;
        return st;
    }
    case R_CR_INFO_ID_RANDOM_SEED_RESET:
        r_mem_cleanse(s->seed_buf, sizeof s->seed_buf);
        // Only the buffer held here is emptied. With top-ups on, the next request refills it;
        // otherwise requests fail until enough seed has been supplied.
        s->seed_fill = 0;
        return 0;
    case R_CR_INFO_ID_RANDOM_MODULUS:
        if (s->param->variant != kFipsModq)
            return R_ERROR_NOT_SUPPORTED;
        if (!value)
            return R_ERROR_NULL_ARG;
        return kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_MODQ, R_CK_RND_I_MODULUS, const_cast<void *>(value)));
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* Digest SHA-1, automatic top-ups, seed length 40, both checks on. */
int fips_setup(R_KALG *obj, State *s)
{
    const R_RES_ITEM *item = nullptr;
    int st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, s->param->alg, kFlagByIdOnly, nullptr,
                                 obj->nfilters, obj->filters, &item);
    const R_CK_DIGEST_CHOICE *d = ri_digest_choice_by_alg(s->param->alg);
    if (st == 0 && !d)
        st = R_ERROR_NOT_FOUND;
    if (st == 0)
        st = kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_FIPS, R_CK_RND_I_METHOD,
                                      const_cast<R_CK_DIGEST_IMPL *>(d->select())));
    if (st)
        return st;
    s->flags |= kTopUp;
    s->block = 40;
    s->seed_fill = 0;
    s->auto_nonce = 0;
    // Goes through fips_set instead of calling the stack directly, so that the copies of both
    // modes in the State are set as well.
    for (int32_t id : {R_CR_INFO_ID_RANDOM_SEED_KEY_MODE, R_CR_INFO_ID_RANDOM_CONT_TEST}) {
        const int32_t on = 1;
        if ((st = fips_set(obj, s, id, &on)) != 0)
            return st;
    }
    return 0;
}

int otp_set(R_KALG *obj, State *s, int id, const void *value)
{
    const int32_t v = value ? *static_cast<const int32_t *>(value) : 0;
    switch (id) {
    case R_CR_INFO_ID_RANDOM_BLOCK_LEN:
        if (v < 20 || v > 64)
            return R_ERROR_FAILED;
        s->block = v;
        return kst(r_ck_random_set_info(s->head, R_CK_RND_T_BLOCK, v, nullptr));
    case R_CR_INFO_ID_RANDOM_CONT_TEST: {
        if (v == 0 || v == 1)
            return kst(r_ck_random_set_info(s->head, R_CK_RND_T_CT, v, nullptr));
        if (v != 2)
            return R_ERROR_BAD_VALUE;
        int32_t one = 1;
        // Mode 2 writes 1 to the item of the continuous-test layer that rnd_get_info reads back as
        // "failed". With the test on, the mode is then reported as 2.
        return kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_CT, 1, &one));
    }
    case 49011: return kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_OTP, 5, nullptr));
    case 49013: return kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_OTP, v < 1 ? 4 : 3, nullptr));
    case 49014: {
        R_KALG *o = r_ck_obj(static_cast<R_CR *>(const_cast<void *>(value)));
        if (!o)
            return R_ERROR_NULL_ARG;
        void *kr = nullptr;
        int owned = 0;
        // The new kernel generator is obtained before the old one is released, so a failure here
        // changes nothing. No reference to the object itself is taken, unlike for an entropy
        // object, so the caller has to keep it alive while its generator is in use.
        int st = r_ck_random_get_default(r_ck_cr(o), &kr, &owned);
        if (st)
            return st;
        if (s->outside_kr && s->outside_owned)
            r_ck_random_free(s->outside_kr);
        s->outside_kr = static_cast<R_CK_RANDOM *>(kr);
        s->outside_owned = owned;
        return kst(r_ck_random_set_info(s->head, R_CK_RND_FAM_OTP, 2, s->outside_kr));
    }
    case R_CR_INFO_ID_RANDOM_STRENGTH:
        return kst(r_ck_random_set_int(s->head, R_CK_RND_FAM_OTP, R_CK_RND_I_MAX_STRENGTH, v));
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* The health of one source: its name, its own self-test, its health bits. */
int source_report(State *s, R_CR_RANDOM_SOURCE_REPORT *rep)
{
    if (!rep)
        return R_ERROR_NULL_ARG;
    // With a callback installed there is no list of sources to look into.
    if (s->has_cb || !s->impl)
        return R_ERROR_NOT_FOUND;
    if (rep->index < 0)
        return R_ERROR_BAD_VALUE;
    // A two-slot record: the index goes in through the first, the source's address comes back in
    // the second. The source stays owned by the generator.
    uintptr_t rec[2] = {static_cast<uintptr_t>(rep->index), 0};
    const int st = kst(r_ck_random_get_info(s->impl, R_CK_RND_FAM_ENTROPY, 259, rec));
    if (st)
        return st;
    auto *src = reinterpret_cast<R_CK_ENTROPY_SOURCE *>(rec[1]);
    r_ck_entropy_source_get_info(src, 1, 2, &rep->name);
    // The self-test runs before the bits are read, so that the report reflects its outcome. The
    // result is taken from the health bits, not from the return value: bits 0x280 would give the
    // gather and health-test reasons and status 2, no bits status 1.
    r_ck_entropy_source_test(src, 1);
    int32_t bits = 0;
    r_ck_entropy_source_get_info(src, 1, 6, &bits);
    const uint32_t b = static_cast<uint32_t>(bits);
    rep->reasons = (b & R_CK_SRC_F_GATHER ? R_CR_RANDOM_SOURCE_GATHER : 0) |
                   (b & R_CK_SRC_F_HEALTH ? R_CR_RANDOM_SOURCE_HEALTH_TEST : 0) |
                   (b & R_CK_SRC_F_SELF_TEST ? R_CR_RANDOM_SOURCE_SELF_TEST : 0) |
                   (b & R_CK_SRC_F_NO_TEST ? R_CR_RANDOM_SOURCE_NO_TEST : 0);
    rep->status = rep->reasons ? 2 : 1;
    return 0;
}

/* The digest of a Hash DF or Digest Random object, by algorithm id. */
int set_digest(R_KALG *obj, State *s, int32_t alg)
{
    // As in the HMAC setup, the search only confirms that a provider admitted by the filters
    // offers the digest. The family number depends on the variant because each of the two
    // generators answers to its own.
    const R_RES_ITEM *item = nullptr;
    int st = r_res_find_filtered(obj->cctx, obj->mem, R_RES_TYPE_ALG_IMPL, alg, kFlagByIdOnly, nullptr, obj->nfilters,
                                 obj->filters, &item);
    const R_CK_DIGEST_CHOICE *d = ri_digest_choice_by_alg(alg);
    if (st == 0 && !d)
        st = R_ERROR_NOT_FOUND;
    if (st)
        return st;
    const int fam = s->param->variant == kHashDf ? R_CK_RND_FAM_HASH_DF : R_CK_RND_FAM_DIGEST;
    return kst(r_ck_random_set_info(s->head, fam, R_CK_RND_I_METHOD, const_cast<R_CK_DIGEST_IMPL *>(d->select())));
}

int rnd_set_info(R_KALG *obj, int id, const void *value)
{
    State *s = st_of(obj);
    if (!s)
        return R_ERROR_INIT_NOT_CALLED;
    std::lock_guard<std::recursive_mutex> g(s->mu);
    const Variant v = s->param->variant;
    if (id == R_CR_INFO_ID_RANDOM_ENTROPY_CB) {
        if (v == kOtp)
            return R_ERROR_NOT_SUPPORTED;
        const auto *cb = static_cast<const R_CR_RANDOM_ENTROPY_CB *>(value);
        // For an entropy object the callback becomes its generator. For the others it is only a
        // source: it is stored, the current input is detached and choose_entropy wraps it in a new
        // entropy object, unless test mode or an entropy object among the parameters takes
        // precedence.
        if (v == kEntropy || v == kTestEntropy)
            return install_callback(obj, s, cb);
        if (!cb || !cb->fn)
            return R_ERROR_NULL_ARG;
        s->cb = *cb;
        s->has_cb = 1;
        detach_entropy(obj, s);
        return ensure_entropy(obj, s);
    }
    if (v == kEntropy || v == kTestEntropy) {
        if (id == R_CR_INFO_ID_RANDOM_STRENGTH)
            return kst(r_ck_random_set_int(s->head, R_CK_RND_FAM_ENTROPY, R_CK_RND_I_MAX_STRENGTH,
                                           value ? *static_cast<const int32_t *>(value) : 0));
        if (id == R_CR_INFO_ID_RANDOM_SRC_REPORT)
            return source_report(s, static_cast<R_CR_RANDOM_SOURCE_REPORT *>(const_cast<void *>(value)));
        return R_ERROR_NOT_SUPPORTED;
    }
    if (id == R_CR_INFO_ID_RANDOM_ENTROPY_OBJ) {
        R_KALG *e = r_ck_obj(static_cast<R_CR *>(const_cast<void *>(value)));
        if (!e)
            return R_ERROR_NULL_ARG;
        int answer = 0;
        // Asks the object itself whether it is backed by a kernel generator, because attach needs
        // one to connect the stack to.
        if (e->method->get_info(e, R_CK_INFO_IS_KERNEL_RANDOM, &answer) != 0 || answer != 1)
            return R_ERROR_NOT_SUPPORTED;
        // The reference is taken before attach detaches the old input. If the caller passes the
        // object that is already attached, this extra reference keeps it alive through the
        // exchange.
        int st = cr_ref(e);
        if (st == 0 && !(e->cap_flags & kFlagNoInstantiate))
            st = cr_instantiate(e);
        if (st) {
            cr_free(e);
            return st;
        }
        return attach(obj, s, e);
    }
    switch (id) {
    case R_CR_INFO_ID_RANDOM_SEED_FILE: return seed_from_file(obj, s, static_cast<const char *>(value));
    // The value is a long here, not an int32_t as for most other items. A null value turns the
    // timer off.
    case R_CR_INFO_ID_RANDOM_INTERVAL: s->interval = value ? *static_cast<const long *>(value) : -1; return 0;
    case R_CR_INFO_ID_RANDOM_AUTO_NONCE: s->auto_nonce = value ? *static_cast<const int32_t *>(value) : 0; return 0;
    case 35102:
        s->flags =
            value && *static_cast<const int32_t *>(value) ? s->flags | kTopUpSuppressed : s->flags & ~kTopUpSuppressed;
        return 0;
    default: break;
    }
    if (v == kHashDf || v == kDigestRand) {
        // Of these two variants only Hash DF can change its digest after creation, through item
        // 44001.
        if (id != 44001 || v != kHashDf)
            return R_ERROR_NOT_SUPPORTED;
        return set_digest(obj, s, value ? *static_cast<const int32_t *>(value) : 0);
    }
    if (is_fips(s))
        return fips_set(obj, s, id, value);
    return v == kOtp ? otp_set(obj, s, id, value) : drbg_set(obj, s, id, value);
}

int rnd_get_info(R_KALG *obj, int id, void *out)
{
    State *s = st_of(obj);
    if (!s)
        return R_ERROR_INIT_NOT_CALLED;
    if (!out)
        return R_ERROR_NULL_ARG;
    std::lock_guard<std::recursive_mutex> g(s->mu);
    auto *iv = static_cast<int32_t *>(out);
    const Variant v = s->param->variant;
    if (is_fips(s)) {
        switch (id) {
        case R_CR_INFO_ID_RANDOM_NAME:
            // For the plain FIPS variant the break leads to the general switch, where the stack
            // gives its name. The modulo variant answers with the reducing layer's name instead.
            if (v != kFipsModq)
                break;
            *static_cast<const char **>(out) = ri_fips186_modq_method()->name;
            return 0;
        case R_CR_INFO_ID_RANDOM_SEED_KEY_MODE: *iv = s->seed_key_mode; return 0;
        case R_CR_INFO_ID_RANDOM_CONT_TEST: *iv = s->ct_mode; return 0;
        case R_CR_INFO_ID_RANDOM_MODULUS:
            if (v != kFipsModq)
                return R_ERROR_NOT_SUPPORTED;
            return kst(r_ck_random_get_info(s->head, R_CK_RND_FAM_MODQ, R_CK_RND_I_MODULUS, out));
        default: break;
        }
    }
    switch (id) {
    case R_CR_INFO_ID_RANDOM_NAME: return kst(r_ck_random_get_info(s->head, R_CK_RND_T_NAME, 0, out));
    case R_CK_INFO_IS_KERNEL_RANDOM: *iv = 1; return 0;
    // Lends out the head of the stack. It stays owned by this object and is valid only as long as
    // the object lives.
    case R_CK_INFO_KERNEL_RANDOM: *static_cast<R_CK_RANDOM **>(out) = s->head; return 0;
    case 49006: *static_cast<R_KALG **>(out) = obj; return 0;
    case R_CR_INFO_ID_RANDOM_ENTROPY_CB:
        if (v == kOtp || !s->has_cb)
            return R_ERROR_NOT_SUPPORTED;
        *static_cast<R_CR_RANDOM_ENTROPY_CB *>(out) = s->cb;
        return 0;
    default: break;
    }
    if (v == kEntropy || v == kTestEntropy) {
        if (id == R_CR_INFO_ID_RANDOM_STRENGTH)
            return kst(r_ck_random_get_info(s->head, R_CK_RND_FAM_ENTROPY, R_CK_RND_I_MAX_STRENGTH, out));
        // Writes two integers, so the caller needs room for both: the number of sources and how
        // many have no health bit set. Unlike source_report it runs no self-test and reads the
        // bits as they stand. With a callback both are 0.
        if (id == R_CR_INFO_ID_RANDOM_SRC_HEALTH) {
            int32_t n = 0;
            if (s->has_cb || r_ck_random_get_info(s->impl, R_CK_RND_FAM_ENTROPY, 258, &n) != 0)
                n = 0;
            int32_t healthy = 0;
            for (int32_t i = 0; i < n; ++i) {
                uintptr_t rec[2] = {static_cast<uintptr_t>(i), 0};
                int32_t bits = 0;
                if (r_ck_random_get_info(s->impl, R_CK_RND_FAM_ENTROPY, 259, rec) == 0 &&
                    r_ck_entropy_source_get_info(reinterpret_cast<R_CK_ENTROPY_SOURCE *>(rec[1]), 1, 6, &bits) == 0 &&
                    bits == 0)
                    ++healthy;
            }
            iv[0] = n;
            iv[1] = healthy;
            return 0;
        }
        return R_ERROR_NOT_SUPPORTED;
    }
    if (v == kOtp) {
        switch (id) {
        case 35101: return kst(r_ck_random_get_info(s->head, R_CK_RND_FAM_OTP, 6, out));
        case R_CR_INFO_ID_RANDOM_CONT_TEST: {
            int32_t on = 0, failed = 0;
            r_ck_random_get_info(s->head, R_CK_RND_T_CT, 0, &on);
            r_ck_random_get_info(s->head, R_CK_RND_FAM_CT, 1, &failed);
            *iv = on ? (failed ? 2 : 1) : 0;
            return 0;
        }
        case R_CR_INFO_ID_RANDOM_STRENGTH:
            return kst(r_ck_random_get_info(s->head, R_CK_RND_FAM_OTP, R_CK_RND_I_MAX_STRENGTH, out));
        default: break;
        }
    }
    switch (id) {
    case R_CR_INFO_ID_RANDOM_BLOCK_LEN: *iv = s->block; return 0;
    case R_CR_INFO_ID_RANDOM_AUTO_TOPUP: *iv = s->flags & kTopUp ? 1 : 0; return 0;
    case R_CR_INFO_ID_RANDOM_INTERVAL: *static_cast<long *>(out) = s->interval; return 0;
    case R_CR_INFO_ID_RANDOM_LAST_SEED: *static_cast<long *>(out) = static_cast<long>(s->last_seed); return 0;
    case R_CR_INFO_ID_RANDOM_AUTO_NONCE: *iv = s->auto_nonce; return 0;
    // The object is lent without adding a reference and can be released by the next change of
    // entropy source.
    case R_CR_INFO_ID_RANDOM_ENTROPY_OBJ:
        if (!s->entropy)
            return R_ERROR_NOT_FOUND;
        *static_cast<R_CR **>(out) = r_ck_cr(s->entropy);
        return 0;
    default: break;
    }
    if (v != kHmac && v != kCtr)
        return R_ERROR_NOT_SUPPORTED;
    const int fam = v == kHmac ? R_CK_RND_FAM_HMAC : R_CK_RND_FAM_CTR;
    switch (id) {
    case R_CR_INFO_ID_RANDOM_STRENGTH: return kst(r_ck_random_get_info(s->head, fam, R_CK_RND_I_STRENGTH, out));
    case R_CR_INFO_ID_RANDOM_PRED_RES: *iv = s->pred_res; return 0;
    case R_CR_INFO_ID_RANDOM_TEST_MODE: *iv = s->test_mode; return 0;
    case R_CR_INFO_ID_RANDOM_PERSONAL: {
        auto *it = static_cast<R_ITEM *>(out);
        // Points into the State's own copy, which is valid until the personalisation is set again
        // or the object is freed.
        it->data = s->pers;
        it->len = s->pers_len;
        return 0;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Also used by rnd_new to clean up after a failed setup, so every member may still be null here.
void rnd_free(R_KALG *obj)
{
    State *s = st_of(obj);
    if (!s)
        return;
    // Done first, while the head still has its generator linked below it and can pass the control
    // on.
    if (s->head && (s->param->variant == kEntropy || s->param->variant == kTestEntropy))
        r_ck_random_ctrl(s->head, R_CK_RND_CTRL_UNINSTANTIATE, 0, nullptr);
    if (s->pers)
        ri_mem_clear_free(s->pers, s->pers_len ? s->pers_len : 1, obj->mem);
    if (s->outside_kr && s->outside_owned)
        r_ck_random_free(s->outside_kr);
    /* The head's chain includes the generator below it. */
    if (s->head && s->head->next == s->impl)
        s->impl = nullptr;
    // Must come before the chains are freed, since it tells the generator through s->head to
    // forget its source.
    detach_entropy(obj, s);
    r_ck_random_chain_free(s->head);
    r_ck_random_chain_free(s->impl);
    // The State outlives the stack on purpose: the layers hold pointers to its lock record and
    // mutex. The explicit destructor call matches the placement new, and the memory is wiped as it
    // is freed because it held seed bytes.
    s->~State();
    ri_mem_clear_free(s, sizeof(State), obj->mem);
    obj->impl_ctx = nullptr;
}

int rnd_new(R_KALG *obj, const R_RES_ITEM *item)
{
    const Param *p = param_of(obj);
    if (!p) {
        const void *rec = nullptr;
        if (!item || r_res_item_get_info(item, &rec) != 0 || !rec)
            return R_ERROR_NOT_SUPPORTED;
        p = static_cast<const Param *>(rec);
    }
    void *mem = nullptr;
    if (r_mem_alloc(&mem, sizeof(State), obj->mem, R_MEM_FLAG_ZERO) != 0)
        return R_ERROR_ALLOC_FAILURE;
    State *s = new (mem) State();
    // Stored before any setup step, so that rnd_free finds the State when one of them fails.
    obj->impl_ctx = s;
    s->param = p;
    s->interval = -1;
    s->auto_nonce = 1;
    s->generation = generation_of(obj);
    int st = 0;
    switch (p->variant) {
    case kHmac: {
        static const R_CK_RANDOM_GETTER kStack[] = {ri_hmac_drbg_method, ri_random_buffer_method, ri_base_random_method,
                                                    nullptr};
        st = build_head(obj, s, kStack);
        if (st == 0)
            st = hmac_ctr_setup(obj, s);
        break;
    }
    case kCtr: {
        static const R_CK_RANDOM_GETTER kStack[] = {ri_ctr_drbg_method, ri_random_buffer_method, ri_base_random_method,
                                                    nullptr};
        st = build_head(obj, s, kStack);
        if (st == 0)
            st = hmac_ctr_setup(obj, s);
        break;
    }
    case kOtp: {
        // This stack has ri_base_random2_method between the pad generator and the base layer.
        // Nothing is seeded or instantiated here; pad and outside generator arrive later through
        // otp_set.
        static const R_CK_RANDOM_GETTER kStack[] = {ri_otp_random_method, ri_base_random2_method, ri_base_random_method,
                                                    nullptr};
        st = build_head(obj, s, kStack);
        s->auto_nonce = 0;
        break;
    }
    case kFips:
    case kFipsModq: {
        static const R_CK_RANDOM_GETTER kFipsStack[] = {ri_fips186_random_method, ri_base_random_method, nullptr};
        // The reducing layer sits directly above the FIPS generator, so callers at the head see
        // output already taken modulo q.
        static const R_CK_RANDOM_GETTER kModqStack[] = {ri_fips186_random_method, ri_fips186_modq_method,
                                                        ri_base_random_method, nullptr};
        st = build_head(obj, s, p->variant == kFips ? kFipsStack : kModqStack);
        if (st == 0)
            st = fips_setup(obj, s);
        break;
    }
    case kEntropy:
    case kTestEntropy: st = entropy_new(obj, s); break;
    case kHashDf:
    case kDigestRand: {
        static const R_CK_RANDOM_GETTER kHashDfStack[] = {ri_hash_df_random_method, ri_base_random_method, nullptr};
        static const R_CK_RANDOM_GETTER kDigestStack[] = {ri_digest_random_method, ri_base_random_method, nullptr};
        st = build_head(obj, s, p->variant == kHashDf ? kHashDfStack : kDigestStack);
        if (st == 0)
            st = set_digest(obj, s, p->alg);
        s->auto_nonce = 0;
        break;
    }
    }
    // After this obj->impl_ctx is null again, so later calls on the object answer "not
    // initialised" instead of reaching a half-built stack.
    if (st)
        rnd_free(obj);
    return st;
}

// The casts only fit functions of different types into common slots. The language requires a
// caller to convert each pointer back to the function's real signature before calling it, so
// changing the parameters of rnd_seed or the generate functions means changing those callers too.
const R_CK_KIND_TABLE kRandomKind = {
    R_CK_KIND_TABLE_RANDOM,
    R_CK_KIND_RANDOM,
    rnd_new,
    rnd_free,
    nullptr,
    rnd_get_info,
    rnd_set_info,
    reinterpret_cast<int (*)(R_KALG *, const void *)>(reinterpret_cast<void (*)()>(rnd_seed)),
    {reinterpret_cast<R_CK_OP>(rnd_generate), reinterpret_cast<R_CK_OP>(rnd_generate_ex)},
};

/* ---- resource items ---- */
int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    // Shared by all algorithm items of this file: the kind table is the same for each, and only
    // the Param record in item->impl tells the generators apart.
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &kRandomKind; return 0;
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = item->impl; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// Each record gives variant, algorithm id and maximum strength. Items store the address of a
// record, so the records need static storage. An HMAC record serves two items, one under the
// generator's own id and one under 100001.
const Param kHmacSha1 = {kHmac, 64, 128}, kHmacSha224 = {kHmac, 165, 192}, kHmacSha256 = {kHmac, 162, 256},
            kHmacSha384 = {kHmac, 163, 256}, kHmacSha512 = {kHmac, 164, 256}, kHmacSha512_224 = {kHmac, 160, 192},
            kHmacSha512_256 = {kHmac, 161, 256}, kHmacSha3_224 = {kHmac, 171, 192}, kHmacSha3_256 = {kHmac, 172, 256},
            kHmacSha3_384 = {kHmac, 173, 256}, kHmacSha3_512 = {kHmac, 174, 256}, kCtrAes = {kCtr, 149, 256},
            kEntropyRec = {kEntropy, 0, 0}, kTestEntropyRec = {kTestEntropy, 0, 0}, kOtpRec = {kOtp, 0, 256},
            kHashDfRec = {kHashDf, 64, 0}, kDigestRec = {kDigestRand, 4, 0}, kFipsRec = {kFips, 64, 0},
            kFipsModqRec = {kFipsModq, 64, 0};

#define ITEM(id, rec)                                                                                   \
    {                                                                                                   \
        R_RES_TYPE_ALG_IMPL, id, kFlagByIdOnly, 0, &r_res_provider_software, item_method, nullptr, &rec \
    }
// The HMAC and CTR generators appear twice, under their own id and under the general id 100001. A
// new one needs both entries, and its place among the 100001 entries ranks it against the others.
const R_RES_ITEM kItems[] = {
    ITEM(100015, kHmacSha1),
    ITEM(100016, kHmacSha224),
    ITEM(100017, kHmacSha256),
    ITEM(100018, kHmacSha384),
    ITEM(100019, kHmacSha512),
    ITEM(100020, kHmacSha512_224),
    ITEM(100021, kHmacSha512_256),
    ITEM(100023, kHmacSha3_224),
    ITEM(100024, kHmacSha3_256),
    ITEM(100025, kHmacSha3_384),
    ITEM(100026, kHmacSha3_512),
    ITEM(100022, kCtrAes),
    /* RANDOM: the best generator first */
    ITEM(100001, kHmacSha3_512),
    ITEM(100001, kHmacSha3_384),
    ITEM(100001, kHmacSha3_256),
    ITEM(100001, kHmacSha3_224),
    ITEM(100001, kHmacSha512_256),
    ITEM(100001, kHmacSha512_224),
    ITEM(100001, kHmacSha512),
    ITEM(100001, kHmacSha384),
    ITEM(100001, kHmacSha256),
    ITEM(100001, kHmacSha224),
    ITEM(100001, kHmacSha1),
    ITEM(100001, kCtrAes),
    ITEM(100004, kEntropyRec),
    ITEM(100014, kHashDfRec),
    /* the digest generator is listed without the by-id-only mark */
    {R_RES_TYPE_ALG_IMPL, 100012, 0, 0, &r_res_provider_software, item_method, nullptr, &kDigestRec},
    ITEM(100006, kFipsRec),
    {R_RES_TYPE_ALG_IMPL, 100007, 0, 0, &r_res_provider_software, item_method, nullptr, &kFipsModqRec},
};
/* Generators that hand out what they were given: for tests only. */
/* The One-Time-Pad generator is listed without the by-id-only mark. */
const R_RES_ITEM kTestItems[] = {
    ITEM(kTestEntropyAlg, kTestEntropyRec),
    {R_RES_TYPE_ALG_IMPL, 100009, 0, 0, &r_res_provider_software, item_method, nullptr, &kOtpRec}};
#undef ITEM

const R_RES_ITEM *entropy_item(const R_CK_ENTROPY_DESC *d)
{
    // Room for 32 items, and n only grows. That suits the single pass made by
    // r_ck_random_res_items; the built-in source list must not exceed this size. Source number 6,
    // for example, gets identifier 0x60000.
    static R_RES_ITEM items[32];
    static unsigned int n = 0;
    R_RES_ITEM *it = &items[n++];
    *it = {R_CK_RES_TYPE_ENTROPY,
           100,
           static_cast<uint32_t>(d->number) * 0x10000u,
           0,
           &r_res_provider_software,
           ri_entropy_item_method,
           nullptr,
           d};
    return it;
}

}  // namespace

extern "C" {

// Decided when the library is built. It controls both whether the test items are listed and
// whether a generator may be put into test mode.
int ri_random_test_hooks_enabled(void)
{
#ifdef HALV_RANDOM_TEST_HOOKS
    return 1;
#else
    return 0;
#endif
}

int ri_random_default_nonce(R_KALG *obj, R_ITEM *nonce)
{
    (void)obj;
    if (!nonce || !nonce->data)
        return R_ERROR_NULL_ARG;
    // The length has to be exactly 16, because the three parts fill it completely: 8 bytes of time
    // in seconds, 4 of process id and 4 of thread id, in the machine's byte order.
    if (nonce->len != 16)
        return R_ERROR_BAD_LENGTH;
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    const uint32_t pid = static_cast<uint32_t>(getpid());
    const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
    std::memcpy(nonce->data, &now, 8);
    std::memcpy(nonce->data + 8, &pid, 4);
    std::memcpy(nonce->data + 12, &tid, 4);
    return 0;
}

const R_RES_ITEM *const *r_ck_random_res_items(void)
{
    // The lambda runs once, on the first call, and C++ makes other threads wait for it. The vector
    // is not changed afterwards, so the returned pointer stays valid.
    static const std::vector<const R_RES_ITEM *> list = [] {
        std::vector<const R_RES_ITEM *> v;
        for (const R_RES_ITEM &it : kItems)
            v.push_back(&it);
        if (ri_random_test_hooks_enabled())
            for (const R_RES_ITEM &it : kTestItems)
                v.push_back(&it);
        /* The sources are listed last-described first, the built-in list's order. */
        std::vector<const R_CK_ENTROPY_DESC *> descs;
        for (const R_CK_ENTROPY_DESC *const *d = ri_entropy_source_descs(); *d; ++d)
            descs.push_back(*d);
        for (auto d = descs.rbegin(); d != descs.rend(); ++d)
            v.push_back(entropy_item(*d));
        // The list is handed out as a bare pointer without a count, so the null entry is the only
        // mark of its end.
        v.push_back(nullptr);
        return v;
    }();
    return list.data();
}

}  // extern "C"
