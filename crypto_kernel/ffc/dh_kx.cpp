// Diffie-Hellman key agreement over a prime field (kind 5): plain DH (28),
// SP 800-56A DH (10306, which needs the subgroup order q) and IEEE P1363 DH
// (10305). Phase 1 draws a fresh key pair and hands out the public value;
// phase 2 takes the peer's value and gives the shared secret.
//
// Every variant refuses a peer value outside 1 < y < p - 1 and, when q is
// known, one outside the subgroup of order q: such values confine the secret
// to a small set and reveal the private value modulo small factors.
#include "crypto_kernel/ffc/r_ffc.h"

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"
#include "r_cr.h"

#include <new>

namespace {

using ffc::Num;
using ffc::Work;

constexpr int32_t kAlgDh = 28, kAlgDhSp800 = 10306, kAlgDhP1363 = 10305;

// Information ids of the DH objects.
constexpr int kInfoPublic = 40305, kInfoPrivate = 40303, kInfoPrivBits = 40304, kInfoPrime = 40306;
constexpr int kInfoGenerator = 40307, kInfoExport = 40308, kInfoStrength = 40309, kInfoQ = 40310;
constexpr int kInfoFullLength = 40311, kInfoRandom = 30011, kInfoName = 30027, kInfoSecretLen = 30002;
constexpr int kKeyStrength = 2060;

// Selects the rule draw_pair uses for the private value: P1363 sizes it from the length of p,
// while Sp800 and Plain size it from the security strength. Sp800 also stops when q is absent,
// where Plain goes on without it.
enum class Variant { Plain, Sp800, P1363 };

struct DhRecord {
    Variant variant;
};
// The state keeps only a pointer to its record, so these live at namespace scope and outlast every
// DH object.
const DhRecord kPlain = {Variant::Plain}, kSp800 = {Variant::Sp800}, kP1363 = {Variant::P1363};

// Domain parameters and key pair of one object. init or set_info fills them, phase1 replaces x and
// y with a fresh pair, and phase2 uses whichever x is present at that point. The has_ flags say
// which numbers may be used. A priv_bits or strength of 0 means that the value is derived when
// needed.
struct DhState {
    explicit DhState(R_MEM *m) : p(m), q(m), g(m), x(m), y(m) {}
    const DhRecord *rec = nullptr;
    Num p, q, g, x, y;
    bool has_p = false, has_q = false, has_g = false, has_x = false, has_y = false;
    bool full_length = true;
    int priv_bits = 0;
    int strength = 0;
    ffc::Rng rng;
    RCkChooser chooser;  // the library context's, when it offers one
};

DhState *state_of(R_KALG *obj)
{
    return ffc::state_of<DhState>(obj);
}

// Security strength of a finite-field group of L bits (SP 800-57 Part 1).
int strength_of_bits(int bits)
{
    // The tests run from the largest bound down, so the first match wins: 4096 bits gives 128, and
    // 3071 bits still gives 112.
    if (bits >= 15360)
        return 256;
    if (bits >= 7680)
        return 192;
    if (bits >= 3072)
        return 128;
    if (bits >= 2048)
        return 112;
    return 80;
}

// Private-value length of the P1363 variant for a modulus of n bits.
int p1363_default_bits(int n)
{
    if (n <= 256)
        return 32;
    // c becomes the bit length of n and e the largest power of two not above n. For n = 1536, c is
    // 11 and e is 1024.
    int c = 0;
    for (int v = n; v; v >>= 1)
        ++c;
    const int e = 1 << (c - 1);
    // An exact power of two takes the lowest step of its range: n = 1024 gives 64 * 2 + 32 = 160,
    // and n = 2048 gives 224.
    if (n == e)
        return 64 * (c - 9) + 32;
    // Compares n with 1.5 * e in integers. The bound itself falls to the line below, so n = 1536
    // gives 192 and n = 1537 gives 224.
    if (2 * n > 3 * e)
        return 64 * (c - 9) + 96;
    return 64 * (c - 9) + 64;
}

// Reads a big-endian octet string into n. A null data pointer is accepted only with length 0. A
// value of zero is stored but leaves the flag false, so the number then counts as absent.
int set_num(R_BN *n, bool *flag, const void *value, R_MEM *mem)
{
    const auto *v = static_cast<const R_ITEM *>(value);
    if (!v || (!v->data && v->len))
        return R_ERROR_NULL_ARG;
    Work w(mem);
    if (r_bn_from_bytes(n, v->data, v->len, &w) != 0)
        return r_bn_error_to_status(w.c.status);
    *flag = n->top != 0;
    return 0;
}

// Works in two calls: with a null data pointer only the needed length is stored in the item, and
// with a buffer the octets are written too. When the buffer is too small, the item's length is
// left as the caller set it.
int get_num(const R_BN *n, bool present, void *out, R_MEM *mem)
{
    auto *o = static_cast<R_ITEM *>(out);
    if (!o)
        return R_ERROR_NULL_ARG;
    if (!present)
        return R_ERROR_NOT_AVAILABLE;
    Work w(mem);
    unsigned int len = 0;
    r_bn_to_bytes(&len, nullptr, 0, n, &w);
    if (o->data) {
        if (o->len < len)
            return R_ERROR_BUFFER_TOO_SMALL;
        r_bn_to_bytes(&len, o->data, o->len, n, &w);
    }
    o->len = len;
    return r_bn_error_to_status(w.c.status);
}

// An explicit strength, from set_info or the key, takes precedence over the one derived from the
// length of p. Setting the strength to 0 therefore brings the derived value back.
int strength_for(const DhState *s)
{
    if (s->strength > 0)
        return s->strength;
    return strength_of_bits(r_bn_bit_length(s->p.get()));
}

int set_info(R_KALG *obj, int id, const void *value)
{
    DhState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    switch (id) {
    case kInfoPrime: return set_num(&s->p, &s->has_p, value, obj->mem);
    case kInfoGenerator: return set_num(&s->g, &s->has_g, value, obj->mem);
    case kInfoPublic: return set_num(&s->y, &s->has_y, value, obj->mem);
    case kInfoPrivate: {
        const int st = set_num(&s->x, &s->has_x, value, obj->mem);
        // The stored public value belonged to the previous private value, so it must not be
        // reported beside the new one.
        s->has_y = false;
        return st;
    }
    case kInfoQ: return set_num(&s->q, &s->has_q, value, obj->mem);
    case kInfoPrivBits:
    case kInfoStrength:
    case kInfoFullLength: {
        if (!value)
            return R_ERROR_NULL_ARG;
        const int v = *static_cast<const int *>(value);
        if (id == kInfoFullLength) {
            s->full_length = v != 0;
            return 0;
        }
        if (v < 0)
            return R_ERROR_BAD_VALUE;
        if (id == kInfoStrength) {
            s->strength = v;
            return 0;
        }
        // The P1363 minimum depends on the length of p, so it is tested here only when p is
        // already present. With a 1024-bit p, anything below 160 is refused, including 0. The
        // other variants accept 0 as a return to the default length, and draw_pair checks their
        // minimum.
        if (s->rec->variant == Variant::P1363 && s->has_p && v < p1363_default_bits(r_bn_bit_length(s->p.get())))
            return R_ERROR_BAD_VALUE;
        s->priv_bits = v;
        return 0;
    }
    case kInfoRandom: s->rng.set_caller(const_cast<R_CR *>(static_cast<const R_CR *>(value))); return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int get_info(R_KALG *obj, int id, void *out)
{
    DhState *s = state_of(obj);
    if (!s)
        return R_ERROR_INVALID_STATE;
    if (!out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoPrime: return get_num(s->p.get(), s->has_p, out, obj->mem);
    case kInfoGenerator: return get_num(s->g.get(), s->has_g, out, obj->mem);
    case kInfoQ: return get_num(s->q.get(), s->has_q, out, obj->mem);
    case kInfoPublic: return get_num(s->y.get(), s->has_y, out, obj->mem);
    case kInfoPrivate: return get_num(s->x.get(), s->has_x, out, obj->mem);
    // Rounds the bit length of p up to whole octets, so 2048 bits gives 256 and 2049 bits gives
    // 257. This is the full-length size, even when full_length is off and the secret may come out
    // shorter.
    case kInfoSecretLen: *static_cast<int *>(out) = (r_bn_bit_length(s->p.get()) + 7) / 8; return 0;
    case kInfoFullLength: *static_cast<int *>(out) = s->full_length ? 1 : 0; return 0;
    case kInfoPrivBits: *static_cast<int *>(out) = s->priv_bits; return 0;
    case kInfoStrength: *static_cast<int *>(out) = strength_for(s); return 0;
    case kInfoName: *static_cast<const char **>(out) = "DH"; return 0;
    case kInfoExport: {
        // the object's domain parameters into the key given as out
        Work w(obj->mem, s->chooser.source());
        // A missing prime is an error, while a missing generator or q is left out of the export.
        // The first failure stops the sequence, and numbers already put into the key stay there.
        int st = s->has_p ? ffc::key_set_num(out, ffc::kDhPrime, s->p.get(), &w, obj->mem) : R_ERROR_NOT_AVAILABLE;
        if (!st && s->has_g)
            st = ffc::key_set_num(out, ffc::kDhGenerator, s->g.get(), &w, obj->mem);
        if (!st && s->has_q)
            st = ffc::key_set_num(out, ffc::kDhFactor, s->q.get(), &w, obj->mem);
        return st;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

// The domain parameters (and any private or public value) of the key.
int init(R_KALG *obj, const void *args)
{
    DhState *s = state_of(obj);
    void *key = const_cast<void *>(args);
    if (!s || !key)
        return R_ERROR_NULL_ARG;
    // The type is checked before any number is read, so a key of another type leaves the state
    // unchanged.
    int32_t type = 0;
    if (ffc::key_get(key, ffc::kKeyType, &type) != 0 || type != ffc::kKeyTypeDh)
        return R_ERROR_BAD_TYPE;
    Work w(obj->mem, s->chooser.source());
    int st = ffc::key_num(key, ffc::kDhPrime, &s->p, &w, &s->has_p);
    if (!st)
        st = ffc::key_num(key, ffc::kDhGenerator, &s->g, &w, &s->has_g);
    // P1363 draws without q, but a known q still checks the peer's subgroup
    if (!st)
        st = ffc::key_num(key, ffc::kDhFactor, &s->q, &w, &s->has_q);
    if (!st)
        st = ffc::key_num(key, ffc::kDhPrivate, &s->x, &w, &s->has_x);
    if (!st)
        st = ffc::key_num(key, ffc::kDhPublic, &s->y, &w, &s->has_y);
    if (st)
        return st;
    // The reads above can succeed with a flag still false, so the two numbers that both phases
    // need are tested separately. q, x and y remain optional here.
    if (!s->has_p || !s->has_g)
        return R_ERROR_NOT_FOUND;
    int32_t strength = 0;
    // A positive strength in the key replaces one set before init. P1363 skips it because its
    // private length follows from the size of p alone.
    if (s->rec->variant != Variant::P1363 && ffc::key_get(key, kKeyStrength, &strength) == 0 && strength > 0)
        s->strength = strength;
    // Must come after the strength and p are settled, because strength_for reads both. draw_pair
    // later takes its generator from this same rng member.
    s->rng.strength = strength_for(s);
    return 0;
}

// A fresh private value and its public value.
int draw_pair(R_KALG *obj, DhState *s, R_BN_CTX *ctx)
{
    R_CK_RANDOM *rng = nullptr;
    int st = s->rng.get(obj, &rng);
    if (st)
        return st;
    const int pbits = r_bn_bit_length(s->p.get());
    if (s->rec->variant == Variant::P1363) {
        const int a = s->priv_bits ? s->priv_bits : p1363_default_bits(pbits);
        if (a >= pbits)
            return R_ERROR_BAD_LENGTH;
        r_bn_random_bits(&s->x, rng, static_cast<unsigned int>(a), 1, 0, ctx);
        st = r_bn_error_to_status(ctx->status);
    } else {
        const int strength = strength_for(s);
        // The default is twice the strength, since finding an exponent of a bits by generic
        // methods costs about 2^(a/2) steps. A 2048-bit p gives strength 112 and so 224 bits; a
        // shorter explicit length is refused below.
        const int a = s->priv_bits ? s->priv_bits : 2 * strength;
        if (a < 2 * strength)
            return R_ERROR_BAD_LENGTH;
        if (s->has_q) {
            const int qbits = r_bn_bit_length(s->q.get());
            if (qbits < a)
                return R_ERROR_BAD_LENGTH;
            // When q has exactly a bits, an a-bit number could reach q, so the draw is bounded by
            // q itself. When q is longer, every a-bit number is already below it: with a = 224 and
            // a 256-bit q, 2^224 is less than q.
            st = qbits == a ? ffc::random_below(&s->x, s->q.get(), rng, ctx)
                            : ffc::random_bits_below(&s->x, a, rng, ctx, obj->mem);
        } else if (s->rec->variant == Variant::Plain) {
            if (a >= pbits)
                return R_ERROR_BAD_LENGTH;
            st = ffc::random_bits_below(&s->x, a, rng, ctx, obj->mem);
        } else {
            // SP 800-56A draws only below a known subgroup order
            return R_ERROR_NOT_FOUND;
        }
    }
    if (st)
        return st;
    // From here the new x replaces one loaded by init or set_info. y counts as present only if its
    // exponentiation succeeds, so a stale public value is not reported beside the new x.
    s->has_x = true;
    st = ffc::exp_secret(&s->y, s->g.get(), s->x.get(), s->p.get(), ctx, obj->mem);
    s->has_y = st == 0;
    return st;
}

// A null out is a size query that draws nothing and leaves the key pair alone. Each call with a
// buffer draws a new pair, so phase2 must follow the call whose public value was sent to the peer.
int phase1(R_KALG *obj, unsigned char *out, unsigned int *out_len)
{
    DhState *s = state_of(obj);
    if (!s || !out_len)
        return R_ERROR_NULL_ARG;
    if (!s->has_p || !s->has_g)
        return R_ERROR_INIT_NOT_CALLED;
    const unsigned int plen = static_cast<unsigned int>(r_bn_bit_length(s->p.get()) + 7) / 8;
    if (!out) {
        *out_len = plen;
        return 0;
    }
    // Room for the full length of p is required before drawing, even if y turns out shorter. A
    // buffer that is too small thus does not cost the caller the current key pair.
    if (*out_len < plen)
        return R_ERROR_BUFFER_TOO_SMALL;
    Work w(obj->mem, s->chooser.source());
    int st = draw_pair(obj, s, &w);
    if (st)
        return st;
    unsigned int len = 0;
    r_bn_to_bytes(&len, out, *out_len, s->y.get(), &w);
    if ((st = r_bn_error_to_status(w.c.status)) == 0)
        *out_len = len;
    return st;
}

// Needs a private value, from phase1, init or set_info. A null out only reports the length of p,
// and the peer value is then not examined.
int phase2(R_KALG *obj, const unsigned char *peer, unsigned int peer_len, unsigned char *out, unsigned int *out_len)
{
    DhState *s = state_of(obj);
    if (!s || !out_len || (!peer && peer_len))
        return R_ERROR_NULL_ARG;
    if (!s->has_p || !s->has_g)
        return R_ERROR_INIT_NOT_CALLED;
    const unsigned int plen = static_cast<unsigned int>(r_bn_bit_length(s->p.get()) + 7) / 8;
    if (!out) {
        *out_len = plen;
        return 0;
    }
    if (peer_len == 0)
        return R_ERROR_BAD_DATA;
    // Leading zero octets are dropped only while the value is longer than p. With a 256-octet p, a
    // 257-octet value starting with 00 is accepted, and one starting with any other octet is
    // refused below.
    while (peer_len > plen && *peer == 0) {
        ++peer;
        --peer_len;
    }
    if (peer_len > plen)
        return R_ERROR_BAD_DATA;
    if (!s->has_x)
        return R_ERROR_INTERNAL_ERROR;
    Work w(obj->mem, s->chooser.source());
    Num y(obj->mem), z(obj->mem), pm1(obj->mem);
    r_bn_from_bytes(&y, peer, peer_len, &w);
    r_bn_copy(&pm1, s->p.get(), &w);
    // The first 1 selects subtraction, so pm1 becomes p - 1, which the check on the finished
    // secret needs.
    r_bn_add_word(&pm1, 1, 1, &w);
    // Errors collect in the context's status, so this one test covers the load, the copy and the
    // subtraction.
    int st = r_bn_error_to_status(w.c.status);
    if (st)
        return st;
    uint32_t bad = 0;
    // The return value reports a failure of the check itself, while bad carries the verdict on the
    // peer value. Both must be tested before x is used with y.
    if ((st = ffc::check_public(y.get(), s->p.get(), s->has_q ? s->q.get() : nullptr, obj->mem, s->chooser.source(),
                                &bad)) != 0)
        return st;
    if (bad)
        return R_ERROR_FAILED;
    if ((st = ffc::exp_secret(&z, y.get(), s->x.get(), s->p.get(), &w, obj->mem)) != 0)
        return st;
    // a secret of 0, 1 or p - 1 means a peer value of small order
    if (r_bn_compare_word(z.get(), 1, &w) <= 0 || r_bn_compare(z.get(), pm1.get(), &w) == 0)
        return R_ERROR_FAILED;
    // In this mode leading zero octets of the secret are dropped, so its size is known only now
    // and the buffer is tested after the exponentiation. For a 2048-bit p, a secret whose top
    // octet is zero takes 255 octets here but 256 in the full-length form.
    if (!s->full_length) {
        unsigned int len = 0;
        r_bn_to_bytes(&len, nullptr, 0, z.get(), &w);
        if (*out_len < len)
            return R_ERROR_BUFFER_TOO_SMALL;
        r_bn_to_bytes(&len, out, *out_len, z.get(), &w);
        *out_len = len;
        return r_bn_error_to_status(w.c.status);
    }
    if (*out_len < plen)
        return R_ERROR_BUFFER_TOO_SMALL;
    // Pads the secret on the left to the length of p, so both sides obtain the same octets
    // whatever its leading zeros.
    if ((st = ffc::to_fixed(z.get(), out, plen, &w)) == 0)
        *out_len = plen;
    return st;
}

// Shared by all three algorithms, whose items differ in the record they carry. The two operations
// are stored under a generic function type, so their order and signatures must match what the
// key-exchange kind calls.
const R_CK_KIND_TABLE kDhKx = {R_CK_KIND_TABLE_V1,
                               R_CK_KIND_KEY_EXCHANGE,
                               ffc::new_state_with_chooser<DhState, DhRecord>,
                               ffc::free_state<DhState>,
                               nullptr,
                               get_info,
                               set_info,
                               init,
                               {reinterpret_cast<R_CK_OP>(phase1), reinterpret_cast<R_CK_OP>(phase2)}};

}  // namespace

extern "C" const R_RES_ITEM *const *r_ck_dh_kx_res_items(void)
{
    // The items and the list are static because the caller receives pointers to them. The last
    // field of each item is the record that sets the variant.
    static const R_RES_ITEM kItems[] = {
        {R_RES_TYPE_ALG_IMPL, kAlgDh, 0, 0, &r_res_provider_software, ffc::item_method<&kDhKx, R_ERROR_NOT_SUPPORTED>,
         nullptr, &kPlain},
        {R_RES_TYPE_ALG_IMPL, kAlgDhP1363, 0, 0, &r_res_provider_software,
         ffc::item_method<&kDhKx, R_ERROR_NOT_SUPPORTED>, nullptr, &kP1363},
        {R_RES_TYPE_ALG_IMPL, kAlgDhSp800, 0, 0, &r_res_provider_software,
         ffc::item_method<&kDhKx, R_ERROR_NOT_SUPPORTED>, nullptr, &kSp800},
    };
    // The null entry ends the list; a new item needs its own pointer before it.
    static const R_RES_ITEM *const kList[] = {&kItems[0], &kItems[1], &kItems[2], nullptr};
    return kList;
}
