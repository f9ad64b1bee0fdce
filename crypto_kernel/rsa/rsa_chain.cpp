// The arithmetic end of every RSA chain: the raw public and private modules
// (the private one with CRT when the key has it), blinding with a pair
// (A = r^e, B = r^-1) squared after every use and drawn afresh after a fixed
// number of uses, kept per public key across objects unless the caller set
// one, and the recomputation of a private result with the public key that
// catches a faulty CRT half. Each
// module keeps the key components it was handed and makes its numbers from
// them on first use.
#include "crypto_kernel/rsa/r_ck_rsa.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "r_cr.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr int kBlindTries = 32;

bool is_public_part(int id)
{
    return id == RI_RSA_MOD || id == RI_RSA_PUB_EXP;
}

// Key component bytes a module keeps (wiped when dropped), read back as a
// component source when the module makes its numbers.
struct Components {
    std::vector<std::pair<int, std::vector<unsigned char>>> items;
    Components() = default;
    Components(const Components &) = delete;
    Components &operator=(const Components &) = delete;
    ~Components()
    {
        for (auto &i : items)
            r_mem_cleanse(i.second.data(), i.second.size());
    }
    void put(int id, const R_ITEM *v)
    {
        for (auto &i : items)
            if (i.first == id) {
                r_mem_cleanse(i.second.data(), i.second.size());
                i.second.assign(v->data, v->data + v->len);
                return;
            }
        items.emplace_back(id, std::vector<unsigned char>(v->data, v->data + v->len));
    }
    static int get(void *ctx, int id, R_ITEM *out)
    {
        out->len = 0;
        out->data = nullptr;
        for (auto &i : static_cast<Components *>(ctx)->items)
            if (i.first == id) {
                out->len = static_cast<unsigned int>(i.second.size());
                out->data = i.second.data();
            }
        return 0;
    }
};

// A key made from the components handed to a module, remade after a change.
struct KeyHolder {
    RiRsaKey key{};
    Components comps;
    bool loaded = false;
    int load_status = 0;

    void start(R_MEM *mem)
    {
        ri_rsa_key_init(&key, mem);
    }
    ~KeyHolder()
    {
        ri_rsa_key_release(&key);
    }
    // Keeps a component: all of them for a private key, else n and e.
    int take(int id, const void *value, bool want_private)
    {
        const auto *v = static_cast<const R_ITEM *>(value);
        if (!v || (!v->data && v->len))
            return R_ERROR_NULL_ARG;
        if (want_private || is_public_part(id)) {
            comps.put(id, v);
            loaded = false;
        }
        return 0;
    }
    // The chooser stays with the key across reloads.
    void use_chooser(const void *value)
    {
        key.source = static_cast<R_BN_SOURCE *>(const_cast<void *>(value));
    }
    // A failed load is tried again next time: a refused allocation must not
    // stay with the key.
    int ready(bool want_private)
    {
        if (!loaded) {
            const RiRsaKeySource src = {Components::get, &comps};
            load_status = ri_rsa_key_load_from(&key, &src, want_private);
            loaded = load_status == 0;
        }
        return load_status;
    }
};

bool is_raw_op(int code)
{
    return (code & RI_RSA_OP_CLASS_MASK) == RI_RSA_OP_RAW_CLASS &&
           (code & (RI_RSA_OP_ENCRYPT_BIT | RI_RSA_OP_DECRYPT_BIT)) != 0;
}

int run_next(R_CK_PROVIDER *prov, RiRsaRawReq *req, int code)
{
    R_CK_PROVIDER *n = prov->next;
    if (!n || !n->method || !n->method->operate)
        return R_ERROR_INTERNAL_ERROR;
    return n->method->operate(n, req, code, n->method);
}

// ---------------------------------------------------------------- PUB, PRIV

template <bool Private>
struct RawState {
    KeyHolder h;
    int start(R_MEM *mem)
    {
        h.start(mem);
        return 0;
    }
};

template <bool Private>
int raw_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    auto *s = r_ck_provider_state<RawState<Private>>(prov);
    auto *req = static_cast<RiRsaRawReq *>(params);
    if (!s || !req)
        return R_ERROR_NULL_ARG;
    if (!is_raw_op(code))
        return R_ERROR_INTERNAL_ERROR;
    const int st = s->h.ready(Private);
    if (st)
        return st;
    return Private ? ri_rsa_private_bn(&s->h.key, req->in, req->out, req->ctx)
                   : ri_rsa_public_bn(&s->h.key, req->in, req->out, req->ctx);
}

template <bool Private>
int raw_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    auto *s = r_ck_provider_state<RawState<Private>>(prov);
    if (!s)
        return R_ERROR_NULL_ARG;
    if (id == RI_RSA_ITEM_ATTACH && sub_id == RI_RSA_SUB_CHOOSER) {
        s->h.use_chooser(value);
        return 0;
    }
    return id == RI_RSA_ITEM_KEY ? s->h.take(sub_id, value, Private) : 0;
}

template <bool Private>
int raw_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    auto *s = r_ck_provider_state<RawState<Private>>(prov);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    if (id == RI_RSA_ITEM_ATTACH && sub_id == RI_RSA_SUB_OUT_LEN) {
        const int st = s->h.ready(Private);
        if (st)
            return st;
        *static_cast<int32_t *>(out) = static_cast<int32_t>(s->h.key.k);
        return 0;
    }
    if (id == RI_RSA_ITEM_DESC && sub_id == RI_RSA_SUB_METHOD_NAME) {
        auto *name = static_cast<R_CR_RSA_METHOD_NAME *>(out);
        name->name = ri_rsa_method_name(&s->h.key, name->index);
        return 0;
    }
    return R_ERROR_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------- BLIND

// Uses of one pair (squared after each) before a fresh r is drawn.
constexpr int kBlindUses = 32;
// Public keys whose pair is kept between objects; the least recently used
// one makes room.
constexpr size_t kSharedPairKeys = 16;

// The pair of a public key, kept across the objects that use the key: a
// fresh one costs an inverse and an exponentiation, far more than the two
// squarings that make the next pair from the last. A pair depends on n and
// e alone, so objects of one key (in any thread) take turns on it, each use
// under the store's lock taking the current pair and leaving its square.
struct SharedPair {
    std::vector<unsigned char> key;  // n and e, each of the modulus length
    std::vector<unsigned char> a, b;
    int uses = 0;
    uint64_t last_use = 0;
    void wipe()
    {
        r_mem_cleanse(a.data(), a.size());
        r_mem_cleanse(b.data(), b.size());
        a.clear();
        b.clear();
        uses = 0;
    }
};

struct PairStore {
    std::mutex lock;
    std::vector<SharedPair> pairs;
    uint64_t clock = 0;
    pid_t pid = getpid();
    ~PairStore()
    {
        for (SharedPair &p : pairs)
            p.wipe();
    }
    // A forked child starts with its parent's pairs, which the parent goes on
    // using: the child forgets them. Called under the lock.
    void forget_after_fork()
    {
        const pid_t now = getpid();
        if (now == pid)
            return;
        for (SharedPair &p : pairs)
            p.wipe();
        pid = now;
    }
};

PairStore &pair_store();

// A fork while another thread holds the store's lock would leave the child's
// copy locked for good: the forking thread takes the lock before the fork and
// both processes release it after.
void pair_store_before_fork()
{
    pair_store().lock.lock();
}

void pair_store_after_fork()
{
    pair_store().lock.unlock();
}

PairStore &pair_store()
{
    static PairStore store;
    static const bool fork_guard =
        pthread_atfork(pair_store_before_fork, pair_store_after_fork, pair_store_after_fork) == 0;
    (void)fork_guard;
    return store;
}

struct BlindState {
    R_MEM *mem = nullptr;
    KeyHolder h;
    R_BN A{}, B{};  // the caller's pair, squared after each use
    bool ready = false;
    int uses = 0;  // of the caller's pair
    bool on = true;
    const RiRsaRandomSource *rnd = nullptr;
    std::vector<unsigned char> handed_out;  // the pair a get returned
    std::vector<unsigned char> key_id;      // n and e as the shared store names them

    int start(R_MEM *m)
    {
        mem = m;
        h.start(m);
        r_bn_init(&A, m);
        r_bn_init(&B, m);
        return 0;
    }
    void drop_pair()
    {
        r_bn_free(&A, R_BN_FREE_WIPE);
        r_bn_free(&B, R_BN_FREE_WIPE);
        r_bn_init(&A, mem);
        r_bn_init(&B, mem);
        ready = false;
        uses = 0;
    }
    ~BlindState()
    {
        r_bn_free(&A, R_BN_FREE_WIPE);
        r_bn_free(&B, R_BN_FREE_WIPE);
        r_mem_cleanse(handed_out.data(), handed_out.size());
    }
    // n and e: without e there is nothing to blind with; any other failure
    // (a refused allocation) is the caller's to see as it is
    int key()
    {
        const int st = h.ready(false);
        return st == R_ERROR_NOT_FOUND ? R_ERROR_BAD_DATA : st;
    }
    // The name of the key in the shared store, made once per key.
    int id(R_BN_CTX *ctx)
    {
        if (!key_id.empty())
            return 0;
        const unsigned int k = h.key.k;
        std::vector<unsigned char> v(2 * static_cast<size_t>(k), 0);
        int st = ri_rsa_bn_to_fixed(&h.key.n, v.data(), k, ctx);
        if (!st)
            st = ri_rsa_bn_to_fixed(&h.key.e, v.data() + k, k, ctx);
        if (!st)
            key_id.swap(v);
        return st;
    }
};

// A fresh pair: r of bits(n) - 1 bits with an inverse, A = r^e, B = r^-1.
int blind_fresh(BlindState *s, R_BN *A, R_BN *B, R_BN_CTX *ctx)
{
    if (!s->rnd)
        return R_ERROR_INTERNAL_ERROR;
    R_CK_RANDOM *rng = nullptr;
    int st = s->rnd->get(s->rnd->ctx, &rng);
    if (st)
        return st;
    if (!rng)
        return R_ERROR_INTERNAL_ERROR;
    RiRsaKey *key = &s->h.key;
    RiBnLocal r(s->mem);
    const unsigned int bits = key->bits - 1;
    for (int tries = 0; tries < kBlindTries; ++tries) {
        if (r_bn_random_bits(&r, rng, bits, 1, 0, ctx) != 0)
            return r_bn_error_to_status(ctx->status);
        r_bn_mod_inverse(B, &r, &key->n, ctx);
        if (ctx->status == R_BN_ERR_NO_INVERSE) {
            r_bn_ctx_clear_status(ctx);
            continue;
        }
        if (ctx->status)
            return r_bn_error_to_status(ctx->status);
        return ri_rsa_public_bn(key, &r, A, ctx);
    }
    return R_ERROR_FAILED;
}

// x^2 mod n as modulus-length bytes into out (resized to k).
int square_to(const R_BN *x, const R_BN *n, unsigned int k, std::vector<unsigned char> *out, R_MEM *mem, R_BN_CTX *ctx)
{
    RiBnLocal sq(mem);
    r_bn_mod_mul(&sq, x, x, n, ctx);
    if (ctx->status)
        return r_bn_error_to_status(ctx->status);
    out->resize(k);
    return ri_rsa_bn_to_fixed(&sq, out->data(), k, ctx);
}

// The pair for one use of the key's shared pair: the stored one, leaving its
// square for the next use, or a fresh one when the key has none or its pair
// has served kBlindUses times (the fresh pair's square is then stored).
int blind_shared(BlindState *s, R_BN *A, R_BN *B, R_BN_CTX *ctx)
{
    int st = s->id(ctx);
    if (st)
        return st;
    const R_BN *n = &s->h.key.n;
    const unsigned int k = s->h.key.k;
    PairStore &store = pair_store();
    {
        std::lock_guard<std::mutex> guard(store.lock);
        store.forget_after_fork();
        for (SharedPair &p : store.pairs) {
            if (p.key != s->key_id || p.uses == 0)
                continue;
            r_bn_from_bytes(A, p.a.data(), k, ctx);
            r_bn_from_bytes(B, p.b.data(), k, ctx);
            if (ctx->status) {
                p.wipe();
                return r_bn_error_to_status(ctx->status);
            }
            st = square_to(A, n, k, &p.a, s->mem, ctx);
            if (!st)
                st = square_to(B, n, k, &p.b, s->mem, ctx);
            p.last_use = ++store.clock;
            if (st || ++p.uses >= kBlindUses)
                p.wipe();
            return st;
        }
    }
    if ((st = blind_fresh(s, A, B, ctx)) != 0)
        return st;
    std::vector<unsigned char> a2, b2;
    st = square_to(A, n, k, &a2, s->mem, ctx);
    if (!st)
        st = square_to(B, n, k, &b2, s->mem, ctx);
    if (st) {
        r_mem_cleanse(a2.data(), a2.size());
        r_mem_cleanse(b2.data(), b2.size());
        return st;
    }
    std::lock_guard<std::mutex> guard(store.lock);
    store.forget_after_fork();
    SharedPair *slot = nullptr;
    for (SharedPair &p : store.pairs)
        if (p.key == s->key_id)
            slot = &p;
    if (!slot && store.pairs.size() < kSharedPairKeys) {
        store.pairs.emplace_back();
        slot = &store.pairs.back();
        slot->key = s->key_id;
    }
    if (!slot) {
        slot = &store.pairs.front();
        for (SharedPair &p : store.pairs)
            if (p.last_use < slot->last_use)
                slot = &p;
        slot->key = s->key_id;
    }
    slot->wipe();
    slot->a.swap(a2);
    slot->b.swap(b2);
    slot->uses = 1;
    slot->last_use = ++store.clock;
    return 0;
}

int blind_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    auto *s = r_ck_provider_state<BlindState>(prov);
    auto *req = static_cast<RiRsaRawReq *>(params);
    if (!s || !req)
        return R_ERROR_NULL_ARG;
    if (!s->on || !(code & (RI_RSA_OP_DECRYPT_BIT | RI_RSA_OP_SIGN_BIT)))
        return run_next(prov, req, code);
    R_BN_CTX *ctx = req->ctx;
    int st = s->key();
    if (st)
        return st;
    const R_BN *n = &s->h.key.n;
    // the blinded number hides whether the input was in range
    if (r_bn_compare(req->in, n, ctx) >= 0)
        return R_ERROR_BAD_LENGTH;
    // the caller's pair while it lasts, else the key's shared one
    RiBnLocal a(s->mem), b(s->mem);
    const bool own = s->ready;
    if (!own && (st = blind_shared(s, &a, &b, ctx)) != 0)
        return st;
    const R_BN *A = own ? &s->A : &a;
    const R_BN *B = own ? &s->B : &b;
    RiBnLocal xb(s->mem);
    r_bn_mod_mul(&xb, req->in, A, n, ctx);
    if (ctx->status)
        return r_bn_error_to_status(ctx->status);
    RiRsaRawReq sub = {ctx, &xb, req->out, req->flag};
    if ((st = run_next(prov, &sub, code)) != 0)
        return st;
    r_bn_mod_mul(req->out, req->out, B, n, ctx);
    if (own) {
        // a fresh pair for the next operation
        r_bn_mod_mul(&s->A, &s->A, &s->A, n, ctx);
        r_bn_mod_mul(&s->B, &s->B, &s->B, n, ctx);
        if (ctx->status || ++s->uses >= kBlindUses)
            s->drop_pair();
    }
    return ctx->status ? r_bn_error_to_status(ctx->status) : 0;
}

// A caller's pair: both in 1 .. n - 1 with A B^e = 1 mod n, else BAD_VALUE
// (a pair of another key or exponent would give wrong results).
int blind_take_pair(BlindState *s, const R_CR_RSA_BLINDING_VALUES *pair)
{
    if ((!pair->a.data && pair->a.len) || (!pair->b.data && pair->b.len))
        return R_ERROR_NULL_ARG;
    int st = s->key();
    if (st)
        return st;
    RiRsaKey *key = &s->h.key;
    RiRsaBnCtx c(s->mem);
    RiBnLocal A(s->mem), B(s->mem), t(s->mem);
    r_bn_from_bytes(&A, pair->a.data, pair->a.len, &c.c);
    r_bn_from_bytes(&B, pair->b.data, pair->b.len, &c.c);
    if (c.c.status)
        return r_bn_error_to_status(c.c.status);
    if ((&A)->top == 0 || (&B)->top == 0 || r_bn_compare(&A, &key->n, &c.c) >= 0 ||
        r_bn_compare(&B, &key->n, &c.c) >= 0)
        return R_ERROR_BAD_VALUE;
    if ((st = ri_rsa_public_bn(key, &B, &t, &c.c)) != 0)
        return st;
    r_bn_mod_mul(&t, &t, &A, &key->n, &c.c);
    if (c.c.status)
        return r_bn_error_to_status(c.c.status);
    if (r_bn_compare_word(&t, 1, &c.c) != 0)
        return R_ERROR_BAD_VALUE;
    r_bn_copy(&s->A, &A, &c.c);
    r_bn_copy(&s->B, &B, &c.c);
    if (c.c.status) {
        s->drop_pair();
        return r_bn_error_to_status(c.c.status);
    }
    s->ready = true;
    s->uses = 0;
    return 0;
}

int blind_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    auto *s = r_ck_provider_state<BlindState>(prov);
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    int st = 0;
    if (id == RI_RSA_ITEM_KEY && is_public_part(sub_id)) {
        st = s->h.take(sub_id, value, false);
        s->drop_pair();
        s->key_id.clear();
    } else if (id == RI_RSA_ITEM_ATTACH && sub_id == RI_RSA_SUB_RANDOM) {
        s->rnd = static_cast<const RiRsaRandomSource *>(value);
    } else if (id == RI_RSA_ITEM_ATTACH && sub_id == RI_RSA_SUB_CHOOSER) {
        s->h.use_chooser(value);
    } else if (id == RI_RSA_ITEM_BLIND && sub_id == RI_RSA_SUB_BLIND_SWITCH) {
        s->on = *static_cast<const int32_t *>(value) != 0;
        s->drop_pair();
    } else if (id == RI_RSA_ITEM_BLIND && sub_id == RI_RSA_SUB_BLIND_VALUES) {
        return blind_take_pair(s, static_cast<const R_CR_RSA_BLINDING_VALUES *>(value));
    }
    return st ? st : r_ck_provider_pass_set(prov, id, sub_id, value);
}

int blind_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    auto *s = r_ck_provider_state<BlindState>(prov);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    if (id != RI_RSA_ITEM_BLIND || sub_id != RI_RSA_SUB_BLIND_VALUES)
        return r_ck_provider_pass_get(prov, id, sub_id, out, R_ERROR_NOT_IMPLEMENTED);
    if (!s->ready)
        return R_ERROR_NOT_FOUND;
    const unsigned int k = s->h.key.k;
    r_mem_cleanse(s->handed_out.data(), s->handed_out.size());
    s->handed_out.assign(2 * static_cast<size_t>(k), 0);
    RiRsaBnCtx c(s->mem);
    int st = ri_rsa_bn_to_fixed(&s->A, s->handed_out.data(), k, &c.c);
    if (!st)
        st = ri_rsa_bn_to_fixed(&s->B, s->handed_out.data() + k, k, &c.c);
    if (st)
        return st;
    auto *pair = static_cast<R_CR_RSA_BLINDING_VALUES *>(out);
    pair->a = {k, s->handed_out.data()};
    pair->b = {k, s->handed_out.data() + k};
    return 0;
}

// ---------------------------------------------------------------- CHECK

// The check keeps a chain of its own: one raw public module.
struct CheckState {
    R_CK_PROVIDER *pub = nullptr;
    // a lifecycle step, so kernel statuses as every other module's
    int start(R_MEM *mem)
    {
        static const R_CK_METHOD_GETTER kPublic[] = {ri_rsa_pub_method, nullptr};
        return r_ck_impl_chain_build(&pub, kPublic, mem);
    }
    ~CheckState()
    {
        r_ck_impl_chain_free(pub);
    }
};

int check_operate(R_CK_PROVIDER *prov, void *params, int code, const R_CK_PROVIDER_METHOD *)
{
    auto *s = r_ck_provider_state<CheckState>(prov);
    auto *req = static_cast<RiRsaRawReq *>(params);
    if (!s || !req)
        return R_ERROR_NULL_ARG;
    int st = run_next(prov, req, code);
    if (st || (req->flag & RI_RSA_REQ_NO_CHECK))
        return st;
    RiBnLocal z(s->pub->mem);
    RiRsaRawReq back = {req->ctx, req->out, &z, 0};
    st = s->pub->method->operate(s->pub, &back, RI_RSA_OP_RAW_CLASS | RI_RSA_OP_ENCRYPT_BIT, s->pub->method);
    // a key without the public exponent has nothing to check against
    if (st == R_ERROR_NOT_FOUND)
        return 0;
    if (st)
        return st;
    return r_bn_compare(&z, req->in, req->ctx) == 0 ? 0 : R_ERROR_FAILED;
}

int check_set(R_CK_PROVIDER *prov, int id, int sub_id, const void *value)
{
    auto *s = r_ck_provider_state<CheckState>(prov);
    if (!s)
        return R_ERROR_NULL_ARG;
    const int st = r_ck_method_call(s->pub, id, sub_id, value);
    return st ? st : r_ck_provider_pass_set(prov, id, sub_id, value);
}

// Context 0 of the method names is the public key's, which the check holds.
int check_get(R_CK_PROVIDER *prov, int id, int sub_id, void *out)
{
    auto *s = r_ck_provider_state<CheckState>(prov);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    if (id == RI_RSA_ITEM_DESC && sub_id == RI_RSA_SUB_METHOD_NAME &&
        static_cast<R_CR_RSA_METHOD_NAME *>(out)->index == 0)
        return r_ck_info_chain_query(s->pub, id, sub_id, out);
    return r_ck_provider_pass_get(prov, id, sub_id, out, R_ERROR_NOT_IMPLEMENTED);
}

}  // namespace

const R_CK_PROVIDER_METHOD *ri_rsa_pub_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {raw_operate<false>, r_ck_provider_lifecycle<RawState<false>>, raw_set<false>,
                                           raw_get<false>};
    return &m;
}

const R_CK_PROVIDER_METHOD *ri_rsa_priv_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {raw_operate<true>, r_ck_provider_lifecycle<RawState<true>>, raw_set<true>,
                                           raw_get<true>};
    return &m;
}

const R_CK_PROVIDER_METHOD *ri_rsa_blind_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {blind_operate, r_ck_provider_lifecycle<BlindState>, blind_set, blind_get};
    return &m;
}

const R_CK_PROVIDER_METHOD *ri_rsa_check_method(void)
{
    static const R_CK_PROVIDER_METHOD m = {check_operate, r_ck_provider_lifecycle<CheckState>, check_set, check_get};
    return &m;
}

int ri_rsa_run_raw(R_CK_PROVIDER *prov, int code, const unsigned char *in, unsigned int in_len, unsigned char *out,
                   unsigned int k, uint32_t flag, R_MEM *mem)
{
    RiRsaBnCtx c(mem);
    RiBnLocal x(mem), y(mem);
    if (r_bn_from_bytes(&x, in, in_len, &c.c) != 0)
        return r_bn_error_to_status(c.c.status);
    RiRsaRawReq req = {&c.c, &x, &y, flag};
    const int st = run_next(prov, &req, RI_RSA_OP_RAW_CLASS | (code & RI_RSA_OP_LOW_MASK));
    return st ? st : ri_rsa_bn_to_fixed(&y, out, k, &c.c);
}
