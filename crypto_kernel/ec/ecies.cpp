/*
 * Elliptic-curve integrated encryption (ECIES), algorithm objects of kind 1:
 * an ephemeral key pair agrees a secret with the recipient's key (cofactor
 * Diffie-Hellman, the peer point checked on the curve and in the subgroup
 * first), the ANSI X9.63 KDF turns it into an encryption key and a MAC key,
 * the message is encrypted (XOR with the key stream, or CBC with a zero IV
 * and PKCS #5 padding) and an HMAC over the ciphertext and the second shared
 * information follows it:
 *
 *     ephemeral point (uncompressed) || ciphertext || tag
 *
 * The digest, HMAC and cipher are operation objects of the crypto context.
 * Decryption compares the tag in constant time and decrypts nothing when it
 * differs.
 */
#include "crypto_kernel/bn/bn_local.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/ec/ec_key_setup.h"
#include "crypto_kernel/ec/ec_obj.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_sw_res.h"

#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

namespace {

/* Information ids. */
constexpr int kInfoKeyBytes = 30002;
// Both ids set the same field: set_info stores the caller's random object in caller_random for
// either one.
constexpr int kInfoRandom = 30011;
constexpr int kInfoRandom2 = 49006;
constexpr int kInfoBlinding = 40103;
constexpr int kInfoOverhead = 40206;
constexpr int kInfoSharedInfo1 = 40207;
constexpr int kInfoSharedInfo2 = 40208;
constexpr int kInfoMacLen = 44002;
// The cipher object is made once, before the direction is known, so it is requested for both.
// run_cipher picks the direction for each message.
constexpr uint32_t kCipherFlags = R_CR_DIR_ENCRYPT | R_CR_DIR_DECRYPT;

/* Reasons and function codes reported when a sub-operation cannot be made:
 * the digest of the key derivation, the MAC and the cipher. */
constexpr int kReasonNoKdf = 1006, kReasonNoCipher = 1007, kReasonNoMac = 1602;
constexpr int kFuncNew = 1601, kFuncNewInternal = 1602, kFuncInit = 1603;
constexpr unsigned int kMaxDigest = 64;
// Room for an uncompressed point, one lead byte and two coordinates of up to 72 bytes: 1 + 2 * 72
// = 145. encrypt writes the recipient's own point into a stack buffer of this size.
constexpr unsigned int kMaxPoint = 2 * 72 + 1;

// One row for each algorithm id. In the XOR row cipher is 0, and key_len and block do not size
// anything there: lengths takes the key stream and the ciphertext to be as long as the message.
struct Scheme {
    int32_t id;
    int32_t cipher; /* 0: XOR with the key stream */
    int32_t mac;
    int32_t digest; /* of the X9.63 KDF */
    uint32_t key_len;
    uint32_t block;
};
constexpr Scheme kSchemes[] = {
    {10207, 142, 246, 162, 16, 16}, {10208, 146, 286, 163, 24, 16}, {10209, 150, 287, 164, 32, 16},
    {10210, 44, 285, 165, 24, 8},   {10211, 0, 243, 64, 0, 1},      {10214, 44, 288, 160, 24, 8},
    {10215, 142, 289, 161, 16, 16},
};

/* Bytes wiped when released. */
struct Secret {
    // The size is fixed at construction. Growing the vector later could move the bytes and leave
    // an unwiped copy on the heap, so allocate the full length up front.
    std::vector<unsigned char> b;
    explicit Secret(size_t n) : b(n) {}
    ~Secret()
    {
        r_mem_cleanse(b.data(), b.size());
    }
    unsigned char *data()
    {
        return b.data();
    }
};

// State of one algorithm object, from new_state to free_state. The sub-objects are made with it,
// while kp and cofactor are filled by init; a null kp is how lengths and get_info recognise an
// object that is not initialised yet.
struct EciesState {
    R_CK_EC_STATE ec{}; /* first: the curve set-up reads it */
    // Borrowed from the caller through set_info. free_state does not release it, so it has to
    // outlive its use here.
    R_CR *caller_random = nullptr;
    const Scheme *scheme = nullptr;
    R_EC_KEYPAIR *kp = nullptr;
    int cofactor = 1;
    bool encrypt = true;
    R_CR *digest = nullptr;
    R_CR *mac = nullptr;
    R_CR *cipher = nullptr;
    // shared1 and shared2 are views into the two vectors below, and get_info hands out their
    // addresses. Whenever a vector is reassigned its view has to be rebuilt, because the bytes may
    // have moved.
    R_ITEM shared1{0, nullptr};
    R_ITEM shared2{0, nullptr};
    std::vector<unsigned char> shared1_bytes, shared2_bytes;
    bool blinding = true;
};

EciesState *state_of(R_KALG *obj)
{
    return obj ? static_cast<EciesState *>(obj->impl_ctx) : nullptr;
}

const Scheme *scheme_of(int32_t id)
{
    for (const Scheme &s : kSchemes)
        if (s.id == id)
            return &s;
    return nullptr;
}

// The slot comes back as a generic function pointer, so Fn has to match the slot's real signature;
// the compiler cannot check it. Callers test the result for null before calling through it.
template <typename Fn>
Fn slot(R_CR *cr, int op_slot)
{
    return reinterpret_cast<Fn>(r_ck_cr_slot(cr, op_slot));
}

// Also runs on a half-built state when new_state fails, hence the null test on each sub-object.
// The state itself goes last, since everything before it is reached through s.
void free_state(R_KALG *obj)
{
    EciesState *s = state_of(obj);
    if (!s)
        return;
    for (R_CR *cr : {s->digest, s->mac, s->cipher})
        if (cr)
            r_ck_cr_free(cr);
    r_ec_keypair_free(s->kp);
    r_ck_alg_key_rand_free(&s->ec.rnd);
    r_mem_cleanse(s->shared1_bytes.data(), s->shared1_bytes.size());
    r_ck_state_free(obj, s);
}

// Builds the state and its sub-objects for the scheme named by the item's subtype. If one cannot
// be made, the failure is reported with that sub-object's own reason and function code, and what
// was already made is released, so the caller has nothing to clean up.
int new_state(R_KALG *obj, const R_RES_ITEM *item)
{
    if (!obj || !item)
        return R_ERROR_NULL_ARG;
    const Scheme *scheme = scheme_of(item->subtype);
    if (!scheme)
        return R_ERROR_NOT_SUPPORTED;
    EciesState *s = nullptr;
    int st = r_ck_state_new(obj, &s);
    if (st)
        return st;
    s->scheme = scheme;
    struct Sub {
        int cls;
        int32_t alg;
        uint32_t flags;
        R_CR **out;
        int reason, func;
    };
    const Sub subs[] = {
        {R_CR_CLASS_DIGEST, scheme->digest, 0, &s->digest, kReasonNoKdf, kFuncNewInternal},
        {R_CR_CLASS_MAC, scheme->mac, 0, &s->mac, kReasonNoMac, kFuncInit},
        {R_CR_CLASS_CIPHER, scheme->cipher, kCipherFlags, &s->cipher, kReasonNoCipher, kFuncNew},
    };
    for (const Sub &sub : subs) {
        if (!sub.alg)
            continue; /* the XOR scheme has no cipher */
        if ((st = r_ck_sub_cr_new(obj, sub.cls, sub.alg, sub.flags, sub.out)) != 0) {
            r_ck_report(obj, sub.reason, sub.func, st);
            free_state(obj);
            return st;
        }
    }
    return 0;
}

// Binds the key and the direction. Only the digest is started here, because lengths queries it and
// kdf uses it; the MAC and the cipher need keys derived for each message and are started in tag_of
// and run_cipher.
int init(R_KALG *obj, const void *args)
{
    EciesState *s = state_of(obj);
    const auto *a = static_cast<const R_CR_INIT_KEYED *>(args);
    if (!s || !a || !a->key)
        return R_ERROR_NULL_ARG;
    s->encrypt = a->mode != 0;
    // The last argument is true only for decryption, the direction that uses private_scalar.
    int st = ri_ec_keypair_load(obj, &s->kp, a->key, !s->encrypt);
    if (st)
        return st;
    st = r_ck_cr_desc_init(s->digest, nullptr);
    if (st) {
        // Dropping the pair puts the object back to uninitialised, so later calls stop in lengths
        // with R_ERROR_INIT_NOT_CALLED instead of using a digest that did not start.
        r_ec_keypair_free(s->kp);
        s->kp = nullptr;
        return r_ck_sub_cr_status(obj, s->digest, st);
    }
    const R_EC_CONST *h = r_ec_curve_get_cofactor(s->kp->key.group->curve);
    // A missing cofactor, or a single byte of 0 or 1, gives 1, and agree then skips the extra
    // multiplication.
    s->cofactor = h && h->len == 1 && h->data[0] > 1 ? h->data[0] : 1;
    return 0;
}

/* ---- lengths ---- */

struct Lengths {
    // Byte lengths: P the encoded ephemeral point, Z the shared secret, M both the MAC key and the
    // tag, K the encryption key or key stream, C the ciphertext. The output is P + C + M bytes,
    // and the KDF yields K + M bytes.
    unsigned int P, Z, M, K, C;
};

// n is the plaintext length when encrypting and the ciphertext length when decrypting. It needs a
// loaded key, since P and Z follow from the field element size: 32-byte elements give P = 65 and Z
// = 32.
int lengths(R_KALG *obj, EciesState *s, unsigned int n, bool encrypting, Lengths *L)
{
    if (!s->kp)
        return R_ERROR_INIT_NOT_CALLED;
    const unsigned int e = (unsigned int)r_ec_group_element_len(s->kp->key.group);
    L->P = 2 * e + 1;
    L->Z = e;
    int32_t m = 0;
    // The length is asked of the digest object, not of the MAC object; the one value serves as MAC
    // key length and tag length.
    const int st = r_ck_cr_get_info(s->digest, kInfoMacLen, &m);
    if (st)
        return r_ck_sub_cr_status(obj, s->digest, st);
    L->M = (unsigned int)m;
    const unsigned int B = s->scheme->block;
    if (!s->scheme->cipher) {
        L->K = n;
        L->C = n;
    } else {
        L->K = s->scheme->key_len;
        // Padding adds at least one byte, so a message of whole blocks grows by a full block. With
        // B = 16, 20 bytes become 16 * (1 + 1) = 32, and 32 bytes become 16 * (2 + 1) = 48.
        L->C = encrypting ? B * (n / B + 1) : n;
    }
    return 0;
}

/* ---- steps ---- */

/* Z = x(h d P) of the peer point P (validated first). */
int agree(EciesState *s, const R_BN *d, const unsigned char *peer, unsigned int peer_len, unsigned char *z,
          unsigned int zlen)
{
    R_EC_KEY *key = &s->kp->key;
    R_EC_GROUP *group = key->group;
    R_BN_CTX *work = key->work;
    R_EC_POINT P, S;
    r_ec_point_init(&P, key->memory);
    r_ec_point_init(&S, key->memory);
    R_BN k;
    r_bn_init(&k, key->memory);
    int rc = r_ec_point_from_octets(&P, peer, peer_len, group);
    // The validation has to come before the multiplication. A point off the curve or in a small
    // subgroup would make the result depend on the scalar in a way that reveals part of it.
    if (rc == 0)
        rc = r_ec_point_validate(&P, &key->order, s->cofactor, group);
    if (rc == 0)
        rc = r_bn_copy(&k, d, work);
    if (rc == 0 && s->cofactor > 1) {
        rc = r_bn_mul_word(&k, (R_BN_WORD)s->cofactor, work);
        // Reducing modulo the order keeps the scalar in range and does not change the product,
        // because the validated point lies in the subgroup of that order. With order 7, d = 5 and
        // h = 4, the scalar becomes 20 mod 7 = 6.
        if (rc == 0)
            rc = r_bn_mod(&k, &k, &key->order, work);
    }
    const unsigned int flags = (s->kp->state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
    if (rc == 0)
        rc = r_ec_point_mul(&S, &k, &P, flags, group);
    // The point at infinity has no x coordinate to use as a secret.
    if (rc == 0 && S.infinity)
        rc = R_EC_ERR_INVALID_POINT;
    // Z takes the full field width, leading zeros included. Both sides hash these bytes, so a
    // shortened value would derive different keys.
    if (rc == 0)
        rc = ri_ec_bn_to_fixed(z, zlen, &S.x, work) ? R_EC_ERR_LENGTH : 0;
    // k is the secret scalar, or a multiple of it, so it is wiped on success and failure alike.
    r_bn_free(&k, R_BN_FREE_WIPE);
    r_ec_point_free(&P, 0);
    r_ec_point_free(&S, 0);
    // The group and the work context keep an error status of their own. It is cleared so that one
    // bad peer point does not make later operations with the same key fail.
    if (rc != 0) {
        group->status = 0;
        r_bn_ctx_clear_status(work);
    }
    return rc ? (rc == R_EC_ERR_INVALID_POINT || rc == R_EC_ERR_ENCODING ? R_ERROR_BAD_DATA : r_mem_error_to_status(rc))
              : 0;
}

/* X9.63: Hash(Z || counter || shared information 1), counter from 1. */
int kdf(R_KALG *obj, EciesState *s, const unsigned char *z, unsigned int zlen, unsigned char *out, unsigned int len)
{
    auto oneshot = slot<R_CK_OP_IO>(s->digest, R_CK_SLOT_ONESHOT);
    if (!oneshot)
        return R_ERROR_INIT_NOT_CALLED;
    // The hash input is laid out once and only the four counter bytes change between rounds. It
    // contains Z, so it lives in a Secret.
    Secret buf(zlen + 4 + s->shared1.len);
    std::memcpy(buf.data(), z, zlen);
    if (s->shared1.len)
        std::memcpy(buf.data() + zlen + 4, s->shared1.data, s->shared1.len);
    unsigned char block[kMaxDigest];
    int st = 0;
    for (uint32_t counter = 1, done = 0; done < len && !st; ++counter) {
        unsigned char *c = buf.data() + zlen;
        // The counter is written big-endian byte by byte, which gives the same input on hosts of
        // either byte order.
        c[0] = (unsigned char)(counter >> 24);
        c[1] = (unsigned char)(counter >> 16);
        c[2] = (unsigned char)(counter >> 8);
        c[3] = (unsigned char)counter;
        unsigned int got = sizeof block;
        st = oneshot(r_ck_obj(s->digest), buf.data(), (unsigned int)buf.b.size(), block, &got);
        // The last digest is cut to what is still wanted, so out is never written past len.
        if (!st) {
            const unsigned int take = got < len - done ? got : len - done;
            std::memcpy(out + done, block, take);
            done += take;
        }
    }
    r_mem_cleanse(block, sizeof block);
    return r_ck_sub_cr_status(obj, s->digest, st);
}

/* HMAC(mac key, C || shared information 2). */
int tag_of(R_KALG *obj, EciesState *s, const unsigned char *mac_key, unsigned int mlen, const unsigned char *c,
           unsigned int clen, unsigned char *tag)
{
    R_CK_RAW_KEY holder;
    r_ck_raw_key_init(&holder, const_cast<unsigned char *>(mac_key), mlen);
    R_CR_INIT_KEYED rec = {1, &holder};
    int st = r_ck_cr_desc_init(s->mac, &rec);
    auto update = slot<R_CK_OP_UPDATE>(s->mac, R_CK_SLOT_UPDATE);
    auto final_ = slot<R_CK_OP_FINAL>(s->mac, R_CK_SLOT_FINAL);
    if (!st && (!update || !final_))
        st = R_ERROR_INIT_NOT_CALLED;
    // An empty message under the XOR scheme has no ciphertext, and shared information may be
    // unset; empty parts are skipped rather than passed on as zero-length updates.
    if (!st && clen)
        st = update(r_ck_obj(s->mac), c, clen);
    if (!st && s->shared2.len)
        st = update(r_ck_obj(s->mac), s->shared2.data, s->shared2.len);
    unsigned int got = kMaxDigest;
    if (!st)
        st = final_(r_ck_obj(s->mac), tag, &got);
    return r_ck_sub_cr_status(obj, s->mac, st);
}

/* CBC with a zero IV of one block; the cipher pads (PKCS #5). */
int run_cipher(R_KALG *obj, EciesState *s, int dir, const unsigned char *key, const unsigned char *in, unsigned int len,
               unsigned char *out, unsigned int cap, unsigned int *out_len)
{
    // A constant IV is acceptable only because the key is not reused: encrypt draws a new
    // ephemeral scalar for each message, and the cipher key is derived from it. The buffer covers
    // the largest block in kSchemes, 16 bytes.
    unsigned char zero[16] = {0};
    R_ITEM iv = {s->scheme->block, zero};
    R_CK_RAW_KEY holder;
    r_ck_raw_key_init(&holder, const_cast<unsigned char *>(key), s->scheme->key_len);
    R_CR_INIT_CIPHER rec = {dir, reinterpret_cast<R_SKEY *>(&holder), &iv};
    int st = r_ck_cr_desc_init(s->cipher, &rec);
    auto update = slot<R_CK_OP_IO>(s->cipher, R_CK_SLOT_UPDATE);
    auto final_ = slot<R_CK_OP_FINAL>(s->cipher, R_CK_SLOT_FINAL);
    if (!st && (!update || !final_))
        st = R_ERROR_INIT_NOT_CALLED;
    // a goes in as the capacity and comes back as the bytes written; the final step then gets the
    // rest. With cap 32 and 16 bytes written by update, it may write 16 more at out + 16.
    unsigned int a = cap, b = 0;
    if (!st)
        st = update(r_ck_obj(s->cipher), in, len, out, &a);
    if (!st) {
        b = cap - a;
        st = final_(r_ck_obj(s->cipher), out + a, &b);
    }
    if (!st)
        *out_len = a + b;
    return r_ck_sub_cr_status(obj, s->cipher, st);
}

// Differences are gathered over all n bytes with no early exit, so the running time does not tell
// how many leading tag bytes matched.
bool equal_ct(const unsigned char *a, const unsigned char *b, unsigned int n)
{
    unsigned char diff = 0;
    for (unsigned int i = 0; i < n; ++i)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// The strength requested is half the bit length of the group order, for example 128 for a 256-bit
// order. The status goes to *st, which the caller checks before using the pointer.
void *random_of(R_KALG *obj, EciesState *s, int *st)
{
    void *kr = nullptr;
    *st = r_ck_alg_random(obj, &s->ec.rnd, s->caller_random, r_bn_bit_length(&s->kp->key.order) / 2, &kr);
    return kr;
}

// Lays out point, ciphertext and tag in out. With a null out it only reports the size needed,
// before any random bytes are drawn. For 32-byte elements, a 20-byte digest, a 16-byte block and a
// 20-byte message that is 65 + 32 + 20 = 117.
int encrypt(R_KALG *obj, unsigned char *out, unsigned int *out_len, unsigned int cap, const unsigned char *in,
            unsigned int len)
{
    EciesState *s = state_of(obj);
    if (!s || !out_len || (!in && len))
        return R_ERROR_NULL_ARG;
    if (!s->encrypt)
        return R_ERROR_INVALID_STATE;
    Lengths L{};
    int st = lengths(obj, s, len, true, &L);
    if (st)
        return st;
    const unsigned int total = L.P + L.C + L.M;
    if (!out) {
        *out_len = total;
        return 0;
    }
    if (cap < total)
        return R_ERROR_BUFFER_TOO_SMALL;
    R_EC_KEY *key = &s->kp->key;
    key->random = random_of(obj, s, &st);
    if (st)
        return st;
    /* the ephemeral pair: k and R = k G */
    R_BN k;
    r_bn_init(&k, key->memory);
    R_EC_POINT R;
    r_ec_point_init(&R, key->memory);
    const unsigned int flags = (s->kp->state & R_EC_STATE_MONT) ? R_EC_MUL_FLAG_MONT : 0;
    // A new scalar for each call; the secret, the cipher key and the MAC key all follow from it.
    int rc = r_ec_key_random_scalar(nullptr, &k, &R, flags, key);
    unsigned int plen = 0;
    if (rc == 0)
        rc = r_ec_point_to_octets(out, L.P, &plen, &R, key->group);
    st = rc ? r_mem_error_to_status(rc) : 0;
    // One KDF output holds both keys: the first K bytes encrypt, the next M bytes key the MAC.
    // decrypt has to split it the same way.
    Secret z(L.Z), derived(L.K + L.M);
    unsigned char own[kMaxPoint];
    unsigned int own_len = 0;
    // The recipient's point is encoded so that agree can decode and validate it just as it does a
    // received one.
    if (!st)
        st = r_mem_error_to_status(r_ec_point_to_octets(own, sizeof own, &own_len, &s->kp->public_point, key->group));
    if (!st)
        st = agree(s, &k, own, own_len, z.data(), L.Z);
    r_bn_free(&k, R_BN_FREE_WIPE);
    r_ec_point_free(&R, 0);
    if (!st)
        st = kdf(obj, s, z.data(), L.Z, derived.data(), L.K + L.M);
    unsigned int clen = L.C;
    if (!st) {
        if (!s->scheme->cipher) {
            for (unsigned int i = 0; i < len; ++i)
                out[L.P + i] = (unsigned char)(in[i] ^ derived.data()[i]);
        } else {
            st = run_cipher(obj, s, 1, derived.data(), in, len, out + L.P, L.C, &clen);
            // The tag is placed at P + C and the total was computed from L.C, so a ciphertext of
            // another length would break the layout.
            if (!st && clen != L.C)
                st = R_ERROR_INTERNAL_ERROR;
        }
    }
    // The MAC runs over the finished ciphertext, so it has to follow the encryption.
    if (!st)
        st = tag_of(obj, s, derived.data() + L.K, L.M, out + L.P, L.C, out + L.P + L.C);
    // out may already hold the point and part of the ciphertext; the whole planned range is
    // cleared so that no partial message is left behind.
    if (st) {
        r_mem_cleanse(out, total);
        return st;
    }
    *out_len = total;
    return 0;
}

// Checks run from cheap to costly: lengths, then the key agreement, then the tag, and only then
// decryption. A state that was never initialised has encrypt set and is turned away with
// R_ERROR_INVALID_STATE.
int decrypt(R_KALG *obj, unsigned char *out, unsigned int *out_len, unsigned int cap, const unsigned char *in,
            unsigned int len)
{
    EciesState *s = state_of(obj);
    if (!s || !out_len || (!in && len))
        return R_ERROR_NULL_ARG;
    if (s->encrypt)
        return R_ERROR_INVALID_STATE;
    Lengths L{};
    // The first call, with n = 0, is only for P and M. They are needed to prove that len - P - M
    // cannot wrap below zero before the second call uses it.
    int st = lengths(obj, s, 0, false, &L);
    if (st)
        return st;
    if (len < L.P + L.M)
        return R_ERROR_BAD_DATA;
    st = lengths(obj, s, len - L.P - L.M, false, &L);
    if (st)
        return st;
    // For a block cipher this is an upper bound, since the padding is still counted. The caller
    // has to provide that much room even though the final *out_len is smaller.
    if (!out) {
        *out_len = L.C;
        return 0;
    }
    if (cap < L.C)
        return R_ERROR_BUFFER_TOO_SMALL;
    // Padding makes even an empty message one full block, so a valid ciphertext is a non-zero
    // multiple of the block size.
    if (s->scheme->cipher && (L.C == 0 || L.C % s->scheme->block != 0))
        return R_ERROR_BAD_DATA;
    Secret z(L.Z), derived(L.K + L.M);
    st = agree(s, &s->kp->private_scalar, in, L.P, z.data(), L.Z);
    if (!st)
        st = kdf(obj, s, z.data(), L.Z, derived.data(), L.K + L.M);
    unsigned char tag[kMaxDigest];
    if (!st)
        st = tag_of(obj, s, derived.data() + L.K, L.M, in + L.P, L.C, tag);
    // A wrong tag gives the same status as a malformed point or a bad length.
    if (!st && !equal_ct(tag, in + L.P + L.C, L.M))
        st = R_ERROR_BAD_DATA;
    r_mem_cleanse(tag, sizeof tag);
    if (st)
        return st;
    if (!s->scheme->cipher) {
        for (unsigned int i = 0; i < L.C; ++i)
            out[i] = (unsigned char)(in[L.P + i] ^ derived.data()[i]);
        *out_len = L.C;
        return 0;
    }
    // Decryption goes to a wiped scratch buffer with a spare block for the cipher. out is written
    // only after the final step has succeeded, so a failure leaves it untouched.
    Secret plain(L.C + s->scheme->block);
    unsigned int n = 0;
    st = run_cipher(obj, s, 0, derived.data(), in + L.P, L.C, plain.data(), (unsigned int)plain.b.size(), &n);
    if (st)
        return st;
    std::memcpy(out, plain.data(), n);
    *out_len = n;
    return 0;
}

int get_info(R_KALG *obj, int id, void *out)
{
    EciesState *s = state_of(obj);
    if (!s || !out)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoKeyBytes:
        if (!s->kp)
            return R_ERROR_INIT_NOT_CALLED;
        *static_cast<int32_t *>(out) = r_ec_group_element_len(s->kp->key.group);
        return 0;
    // Point and tag only: 65 + 20 = 85 for 32-byte elements and a 20-byte digest. Padding depends
    // on the message and is not included.
    case kInfoOverhead: {
        Lengths L{};
        const int st = lengths(obj, s, 0, false, &L);
        if (!st)
            *static_cast<int32_t *>(out) = (int32_t)(L.P + L.M);
        return st;
    }
    case kInfoBlinding: *static_cast<int32_t *>(out) = s->blinding ? 1 : 0; return 0;
    // The caller gets a pointer to the view inside the state, not a copy. It is valid until the
    // state is freed, and its contents change with the next set_info.
    case kInfoSharedInfo1: *static_cast<R_ITEM **>(out) = &s->shared1; return 0;
    case kInfoSharedInfo2: *static_cast<R_ITEM **>(out) = &s->shared2; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int set_info(R_KALG *obj, int id, const void *value)
{
    EciesState *s = state_of(obj);
    if (!s || !value)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case kInfoBlinding: s->blinding = *static_cast<const int32_t *>(value) != 0; return 0;
    case kInfoSharedInfo1:
    case kInfoSharedInfo2: {
        const auto *v = static_cast<const R_ITEM *>(value);
        // Empty values are refused, so shared information that has been set can be replaced here
        // but not removed.
        if (!v->data || !v->len)
            return R_ERROR_BAD_PARAMETER;
        const bool first = id == kInfoSharedInfo1;
        std::vector<unsigned char> &bytes = first ? s->shared1_bytes : s->shared2_bytes;
        // The old bytes are wiped first, because assign may move to a new buffer and release the
        // old one as it is.
        r_mem_cleanse(bytes.data(), bytes.size());
        bytes.assign(v->data, v->data + v->len);
        (first ? s->shared1 : s->shared2) = {v->len, bytes.data()};
        return 0;
    }
    case kInfoRandom:
    case kInfoRandom2: s->caller_random = const_cast<R_CR *>(static_cast<const R_CR *>(value)); return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* One table serves both items: the direction comes with init. */
const R_CK_KIND_TABLE kTable = {
    R_CK_KIND_TABLE_V1,
    R_CK_KIND_ASYM_CIPHER,
    new_state,
    free_state,
    nullptr,
    get_info,
    set_info,
    init,
    {nullptr, nullptr, nullptr, nullptr, reinterpret_cast<R_CK_OP>(&encrypt), reinterpret_cast<R_CK_OP>(&decrypt),
     nullptr, nullptr},
};

int item_method(const R_RES_ITEM *item, int cmd, void *out)
{
    if (!item || !out)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_CK_ITEM_CMD_KIND_TABLE: *static_cast<const void **>(out) = &kTable; return 0;
    // Hands out the Scheme row itself, which is static and must not be freed.
    case R_CK_ITEM_CMD_IMPL_REC: *static_cast<const void **>(out) = scheme_of(item->subtype); return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

}  // namespace

// Each scheme gives two neighbouring entries, encryption at 2i and decryption at 2i + 1, which
// differ in direction flag and match function. The seven schemes make 14 items and a closing null.
// The storage is static, so callers do not free it.
extern "C" const R_RES_ITEM *const *r_ck_ecies_res_items(void)
{
    constexpr size_t n = sizeof kSchemes / sizeof kSchemes[0];
    static R_RES_ITEM items[2 * n];
    static const R_RES_ITEM *list[2 * n + 1];
    // Initialising a function-local static runs the lambda exactly once, even when several threads
    // make the first call together; the others wait until the list is complete.
    static const bool built = [] {
        for (size_t i = 0; i < n; ++i) {
            items[2 * i] = {R_RES_TYPE_ALG_IMPL,      kSchemes[i].id, R_CR_DIR_PUB_ENCRYPT,     0,
                            &r_res_provider_software, item_method,    ri_ecies_item_match_2027, nullptr};
            items[2 * i + 1] = {R_RES_TYPE_ALG_IMPL,      kSchemes[i].id, R_CR_DIR_PRIV_DECRYPT,    0,
                                &r_res_provider_software, item_method,    ri_ecies_item_match_2030, nullptr};
            list[2 * i] = &items[2 * i];
            list[2 * i + 1] = &items[2 * i + 1];
        }
        list[2 * n] = nullptr;
        return true;
    }();
    (void)built;
    return list;
}
