// Ephemeral Diffie-Hellman and EC Diffie-Hellman for the handshake: keys made
// on the peer's or our own parameters, key pairs, premaster secrets with the
// peer's public value checked, and the connection's provider hints applied
// to every object made here. Groups and curves below the minimum sizes are
// refused both ways.

#include <cstring>
#include <initializer_list>

#include "r_mem.h"
#include "r_pkey.h"
#include "source/common/crypto/r_cr_int.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace {

// The hint ids come in pairs, one pair per kind of object. The first of a pair goes with
// settings[0] and the second with settings[1], so the order must match the index that hint()
// reports.
constexpr int kCrHint1 = 30204;
constexpr int kCrHint2 = 30205;
constexpr int kSkeyHint1 = 20019;
constexpr int kSkeyHint2 = 20020;
constexpr int kKeyHint1 = 2040;
constexpr int kKeyHint2 = 2041;
constexpr int kReasonSizeUnknown = 1304;
constexpr int kReasonObject = 2063;
constexpr int kFieldBytes = R_CR_INFO_ID_KEY_LEN;
// ssl_ec_new walks from the first to the last of these ids in steps of one, so it relies on them
// being consecutive.
constexpr int kEcParamFirst = R_PKEY_INFO_ID_EC_FIELD_TYPE;
constexpr int kEcParamLast = R_PKEY_INFO_ID_EC_COFACTOR;
constexpr int kDhFullLength = R_CR_INFO_ID_DH_FULL_LENGTH;
constexpr uint32_t kOptCDhFullLength = 0x80000u;
constexpr unsigned int kMaxDhBytes = 1024;      // groups up to 8192 bits
constexpr unsigned int kMaxPoint = 2 * 66 + 1;  // uncompressed P-521 point

void put(R_SSL *s, int func, int reason)
{
    // The file and line recorded are those of this call, whichever function reported the error, so
    // only func and reason tell the callers apart.
    ssl_put_error(s, R_ERR_LIB_SSL, func, reason, __FILE__, __LINE__);
}

// Returns the first setting that has data and stores its index in which. settings[0] wins when
// both are set. On a null result which is left alone.
const R_ITEM *hint(const R_SSL *s, int *which)
{
    for (int i = 0; i < 2; ++i) {
        if (s != nullptr && s->settings[i].data != nullptr) {
            *which = i;
            return &s->settings[i];
        }
    }
    return nullptr;
}

// Bits of a big-endian number.
int bits_of(const unsigned char *p, unsigned int len)
{
    while (len > 0 && *p == 0) {
        ++p;
        --len;
    }
    if (len == 0)
        return 0;
    // Each byte below the top one counts 8 bits, and the loop adds the width of the top byte: 0F
    // FF gives 8 + 4 = 12.
    int b = static_cast<int>(len - 1) * 8;
    for (unsigned char top = *p; top != 0; top >>= 1)
        ++b;
    return b;
}

// a < b for big-endian numbers of any lengths.
bool less_than(const unsigned char *a, unsigned int alen, const unsigned char *b, unsigned int blen)
{
    while (alen > 0 && *a == 0) {
        ++a;
        --alen;
    }
    while (blen > 0 && *b == 0) {
        ++b;
        --blen;
    }
    // With leading zeros gone, the longer number is the larger one, so bytes are compared only at
    // equal length. 00 05 against 01 00 compares lengths 1 and 2 and is less.
    if (alen != blen)
        return alen < blen;
    for (unsigned int i = 0; i < alen; ++i)
        if (a[i] != b[i])
            return a[i] < b[i];
    return false;
}

// Builds an exchange object for alg, applies the connection's hint and binds it to key. On success
// the caller owns *out and must free it. On failure the object is freed here and *out is not
// written.
int new_kx(R_SSL *s, R_CR_CTX *cr, R_PKEY *key, int alg, R_CR **out)
{
    R_CR *kx = nullptr;
    int st = R_CR_new(cr, R_CR_CLASS_KEY_EXCHANGE, alg, 0, &kx);
    if (st == 0)
        st = ssl_apply_cr_hint(kx, s);
    if (st == 0)
        st = R_CR_key_exchange_init(kx, key);
    // The connection's private generator where the object takes one, else one of the crypto context's made for
    // the object. Given once the object is bound, so that the algorithm itself keeps it.
    if (st == 0 && ssl_conn_rand(s, SSL_RAND_PRIVATE) != nullptr &&
        R_CR_set_info(kx, R_CR_INFO_ID_RANDOM, ssl_conn_rand(s, SSL_RAND_PRIVATE)) == R_ERROR_NOT_SUPPORTED)
        st = 0;
    // The full-length setting is given for plain DH only. It is written as an explicit 0 or 1, and
    // a null connection counts as 0.
    if (st == 0 && alg == R_CR_ID_KE_DH) {
        int32_t full = s != nullptr && (s->options[SSL_OPT_C] & kOptCDhFullLength) ? 1 : 0;
        R_CR_set_info(kx, kDhFullLength, &full);
    }
    if (st != 0) {
        R_CR_free(kx);
        return st;
    }
    *out = kx;
    return 0;
}

// Field sizes of the named curves the handshake can name.
struct CurveBits {
    int32_t id;
    int bits;
};
// The ids are compared with the value read as R_PKEY_INFO_ID_NAMED_PARAMS. A curve that is not
// listed still gets a size, through the exchange object in ec_bits.
const CurveBits kCurveBits[] = {{4116, 192}, {4123, 224}, {4122, 256}, {4124, 384}, {4125, 521},
                                {4126, 163}, {4128, 163}, {4130, 233}, {4132, 233}, {4134, 283},
                                {4136, 283}, {4138, 409}, {4140, 409}, {4142, 571}, {4144, 571}};

// The field size of an EC key in bits (0 when unknown): from its named curve, else from an exchange object.
int ec_bits(R_SSL *s, R_CR_CTX *cr, R_PKEY *key)
{
    int32_t curve = 0;
    if (R_PKEY_get_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &curve) == 0) {
        for (const CurveBits &c : kCurveBits)
            if (c.id == curve)
                return c.bits;
    }
    // Reached for explicit parameters or an unlisted curve id. The object exists only to ask for
    // the field length and is freed before returning.
    R_CR *kx = nullptr;
    if (new_kx(s, cr, key, R_CR_ID_KE_ECDH, &kx) != 0)
        return 0;
    int bytes = 0;
    int st = R_CR_get_info(kx, kFieldBytes, &bytes);
    R_CR_free(kx);
    // The length is in whole bytes, so this path rounds up: a 521-bit field takes 66 bytes and
    // reports 528, while the table gives 521.
    return st == 0 ? bytes * 8 : 0;
}

}  // namespace

extern "C" {

int ssl_apply_cr_hint(R_CR *obj, const R_SSL *s)
{
    int which = 0;
    const R_ITEM *h = hint(s, &which);
    if (h == nullptr)
        return 0;
    // Copies only the item's pointer and length, so the call gets a writable item while the
    // connection's stays const. The bytes are still the connection's.
    R_ITEM copy = *h;
    return R_CR_set_info(obj, which == 0 ? kCrHint1 : kCrHint2, &copy);
}

// Having nothing to apply counts as success: a null connection, a word of 0, a null key or a key
// that is not RSA returns 0 without touching obj.
int ssl_apply_rsa_word(R_CR *obj, const R_SSL *s, R_PKEY *key)
{
    if (s == nullptr || s->rsa_blinding_word == 0 || key == nullptr || R_PKEY_get_type(key) != R_PKEY_TYPE_RSA)
        return 0;
    int32_t word = static_cast<int32_t>(s->rsa_blinding_word);
    return R_CR_set_info(obj, R_CR_INFO_ID_RSA_BLINDING, &word);
}

int ssl_apply_key_hint(R_PKEY *key, const R_SSL *s)
{
    int which = 0;
    const R_ITEM *h = hint(s, &which);
    if (h == nullptr)
        return 0;
    return R_PKEY_set_info(key, which == 0 ? kKeyHint1 : kKeyHint2, h);
}

int ssl_apply_skey_hint(R_SKEY *key, const R_SSL *s)
{
    int which = 0;
    const R_ITEM *h = hint(s, &which);
    if (h == nullptr)
        return 0;
    return R_SKEY_set_info(key, which == 0 ? kSkeyHint1 : kSkeyHint2, h);
}

// Returns 0 for a null key or a prime that cannot be read, which ssl_dh_key_pair reports as an
// unknown size rather than a bad one.
int ssl_dh_bits(R_PKEY *key)
{
    R_ITEM p = {0, nullptr};
    if (key == nullptr || R_PKEY_get_info(key, R_PKEY_INFO_ID_DH_PRIME_MOD, &p) != 0 || p.data == nullptr)
        return 0;
    return bits_of(p.data, p.len);
}

// The caller owns the returned key. With null params it is an empty DH key whose group must be set
// before ssl_dh_key_pair can use it.
R_PKEY *ssl_dh_new(R_PKEY *params, R_PKEY_CTX *ctx)
{
    if (params != nullptr && !ssl_dh_group_acceptable(ssl_dh_bits(params))) {
        SSLerr(R_SSL_F_SSL_DH_NEW, R_SSL_R_BAD_DH_P_LENGTH);
        return nullptr;
    }
    R_PKEY *key = nullptr;
    if (R_PKEY_new_ef(ctx, nullptr, R_PKEY_TYPE_DH, &key) != 0) {
        SSLerr(R_SSL_F_SSL_DH_NEW, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (params != nullptr) {
        // Only the prime and generator are copied, so the new key shares the group but takes no
        // public or private value from params. A failed copy frees the half-filled key.
        for (int id : {R_PKEY_INFO_ID_DH_PRIME_MOD, R_PKEY_INFO_ID_DH_GENERATOR}) {
            R_ITEM it = {0, nullptr};
            if (R_PKEY_get_info(params, id, &it) != 0 || R_PKEY_set_info(key, id, &it) != 0) {
                R_PKEY_free(key);
                return nullptr;
            }
        }
    }
    return key;
}

// The curve's size is not tested here; ssl_ecdh_key_pair does that before it makes a pair. Null
// params give an EC key with no curve set.
R_PKEY *ssl_ec_new(R_PKEY *params, R_PKEY_CTX *ctx)
{
    R_PKEY *key = nullptr;
    if (R_PKEY_new_ef(ctx, nullptr, R_PKEY_TYPE_ECC, &key) != 0) {
        SSLerr(R_SSL_F_SSL_DH_NEW, R_ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (params == nullptr)
        return key;
    int32_t curve = 0;
    int st = R_PKEY_get_info(params, R_PKEY_INFO_ID_NAMED_PARAMS, &curve);
    if (st == 0 && curve != 0) {
        st = R_PKEY_set_info(key, R_PKEY_INFO_ID_NAMED_PARAMS, &curve);
    } else {
        // Failing to read a curve name is no error, since the parameters may be explicit. The
        // status is cleared so that the loop can run, and from there the first failure stops the
        // copying.
        st = 0;
        for (int id = kEcParamFirst; st == 0 && id <= kEcParamLast; ++id) {
            R_ITEM it = {0, nullptr};
            st = R_PKEY_get_info(params, id, &it);
            if (st == 0)
                st = R_PKEY_set_info(key, id, &it);
        }
        int32_t size = 0;
        if (st == 0 && (st = R_PKEY_get_info(params, R_PKEY_INFO_ID_SIZE, &size)) == 0)
            st = R_PKEY_set_info(key, R_PKEY_INFO_ID_SIZE, &size);
    }
    if (st != 0) {
        R_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// Returns 1 on success and 0 on failure, and stores the public value in key either way it is
// called. With out_kx the caller receives the live object and must free it. Without it the object
// is freed here, and the private value is copied into key when the object offers it.
int ssl_dh_key_pair(R_PKEY *key, R_CR_CTX *cr, R_SSL *s, R_CR **out_kx)
{
    const int f = R_SSL_F_SSL_DH_SET_METH_DATA;
    int bits = ssl_dh_bits(key);
    if (bits == 0) {
        put(s, f, kReasonSizeUnknown);
        return 0;
    }
    if (!ssl_dh_group_acceptable(bits)) {
        put(s, f, R_SSL_R_BAD_DH_P_LENGTH);
        return 0;
    }
    R_CR *kx = nullptr;
    if (new_kx(s, cr, key, R_CR_ID_KE_DH, &kx) != 0) {
        put(s, f, kReasonObject);
        return 0;
    }
    int ok = 0;
    unsigned char pub[kMaxDhBytes];
    // Rounds bits up to whole bytes: 2047 gives 256, and 8193 gives 1025, which no longer fits pub
    // and fails the test below.
    unsigned int n = static_cast<unsigned int>(bits + 7) / 8;
    // n changes its role inside this condition. It is first the size of the prime, then is reset
    // to the capacity of pub for the call, and afterwards serves as the length of the public
    // value.
    if (n <= sizeof pub && r_ck_kx_compute(kx, pub, &(n = sizeof pub)) == 0) {
        // A kept pair stores its private value in the key, where the object offers it.
        unsigned char x[kMaxDhBytes];
        R_ITEM priv = {sizeof x, x};
        int st = 0;
        if (out_kx == nullptr) {
            st = R_CR_get_info(kx, R_CR_INFO_ID_DH_PRIVATE, &priv);
            if (st == 0)
                st = R_PKEY_set_info(key, R_PKEY_INFO_ID_DH_PRIV_KEY, &priv);
            else if (st == R_ERROR_NOT_SUPPORTED)
                st = 0;
        }
        R_ITEM pubi = {n, pub};
        if (st == 0 && R_PKEY_set_info(key, R_PKEY_INFO_ID_DH_PUB_KEY, &pubi) == 0)
            ok = 1;
        // The stack copy of the private value is wiped whether or not it was stored in the key.
        R_MEM_cleanse(x, sizeof x);
    }
    if (ok && out_kx != nullptr)
        *out_kx = kx;
    else
        R_CR_free(kx);
    if (!ok)
        put(s, f, kReasonObject);
    return ok;
}

// kx is the object handed out by ssl_dh_key_pair, or null to build one from the values held in
// key. Returns 1 with the secret's length in out_len, or 0 with out_len unchanged.
int ssl_dh_premaster(R_PKEY *key, R_SSL *s, R_CR *kx, unsigned char *out, unsigned int *out_len, unsigned int room,
                     const unsigned char *peer, unsigned int peer_len)
{
    R_ITEM p = {0, nullptr};
    if (key == nullptr || out == nullptr || out_len == nullptr || peer == nullptr ||
        R_PKEY_get_info(key, R_PKEY_INFO_ID_DH_PRIME_MOD, &p) != 0 || p.data == nullptr)
        return 0;
    if (!ssl_dh_group_acceptable(bits_of(p.data, p.len))) {
        put(s, R_SSL_F_SSL_DH_SET_METH_DATA, R_SSL_R_BAD_DH_P_LENGTH);
        return 0;
    }
    // 1 < Y < p - 1: the values 0, 1 and p - 1 would fix the secret.
    static const unsigned char kOne[1] = {1};
    unsigned char pm1[kMaxDhBytes];
    if (p.len > sizeof pm1)
        return 0;
    std::memcpy(pm1, p.data, p.len);
    // Subtracts 1 from the big-endian prime, borrowing from the right: a 00 byte turns into FF and
    // the loop goes on, and the first nonzero byte ends it. 17 00 becomes 16 FF.
    for (unsigned int i = p.len; i-- > 0;)
        if (pm1[i]-- != 0)
            break;
    // Both comparisons are strict and ignore leading zeros. For p = 23, pm1 is 22 and the values 2
    // to 21 pass. An empty value compares as 0 and is refused.
    if (!less_than(kOne, 1, peer, peer_len) || !less_than(peer, peer_len, pm1, p.len)) {
        put(s, R_SSL_F_SSL_DH_SET_METH_DATA, R_SSL_R_BAD_DH_PUB_KEY_LENGTH);
        return 0;
    }
    R_CR *own = nullptr;
    if (kx == nullptr) {
        if (new_kx(s, s != nullptr && s->ctx != nullptr ? s->ctx->cr_ctx : nullptr, key, R_CR_ID_KE_DH, &own) != 0)
            return 0;
        kx = own;
    }
    // Carries the room in out into the call and the length of the secret back from it.
    unsigned int n = room;
    int st = R_CR_key_exchange_secret(kx, peer, peer_len, out, &n);
    // Frees only an object built here. own stays null when the caller passed kx, which remains the
    // caller's to free. Freeing before the status test covers both outcomes.
    R_CR_free(own);
    if (st != 0)
        return 0;
    *out_len = n;
    return 1;
}

// Has the same contract for out_kx as ssl_dh_key_pair, but a pair kept in key fails if the object
// will not give up its private value.
int ssl_ecdh_key_pair(R_PKEY *key, R_CR_CTX *cr, R_SSL *s, R_CR **out_kx)
{
    const int f = R_SSL_F_SSL_DH_SET_METH_DATA;
    if (key == nullptr || !ssl_ec_curve_acceptable(ec_bits(s, cr, key))) {
        put(s, f, R_SSL_R_UNABLE_TO_FIND_ECDH_PARAMETERS);
        return 0;
    }
    R_CR *kx = nullptr;
    if (new_kx(s, cr, key, R_CR_ID_KE_ECDH, &kx) != 0) {
        put(s, f, kReasonObject);
        return 0;
    }
    int b = 0;
    if (R_CR_get_info(kx, kFieldBytes, &b) != 0 || b <= 0) {
        R_CR_free(kx);
        put(s, f, kReasonSizeUnknown);
        return 0;
    }
    // Tests the size again, now from the field length of the very object that will make the pair.
    // The first test may have rested on the curve's name alone.
    if (!ssl_ec_curve_acceptable(b * 8)) {
        R_CR_free(kx);
        put(s, f, R_SSL_R_UNABLE_TO_FIND_ECDH_PARAMETERS);
        return 0;
    }
    unsigned char point[kMaxPoint];
    unsigned int n = sizeof point;
    int ok = 0;
    // An uncompressed point is one lead byte and two coordinates of b bytes: 65 bytes for a
    // 256-bit field and 133, exactly kMaxPoint, for 66-byte coordinates.
    if (2 * static_cast<unsigned int>(b) + 1 <= sizeof point && r_ck_kx_compute(kx, point, &n) == 0) {
        int st = 0;
        unsigned char d[kMaxPoint];
        if (out_kx == nullptr) {
            // Kept: the key must hold the private value (an object that does not offer it is handed out instead).
            R_ITEM priv = {sizeof d, d};
            st = R_CR_get_info(kx, R_CR_INFO_ID_DH_PRIVATE, &priv);
            if (st == 0)
                st = R_PKEY_set_info(key, R_PKEY_INFO_ID_EC_PRIVATE, &priv);
        }
        // Wiped before the status is looked at, so a failed store leaves no private value on the
        // stack either.
        R_MEM_cleanse(d, sizeof d);
        R_ITEM pub = {n, point};
        if (st == 0 && R_PKEY_set_info(key, R_PKEY_INFO_ID_EC_PUBLIC, &pub) == 0)
            ok = 1;
    }
    // The object has one owner on leaving: the caller after a success with out_kx, otherwise
    // nobody, because it is freed here.
    if (ok && out_kx != nullptr)
        *out_kx = kx;
    else
        R_CR_free(kx);
    if (!ok)
        put(s, f, kReasonObject);
    return ok;
}

int ssl_ecdh_premaster(R_PKEY *key, R_SSL *s, R_CR *kx, unsigned char *out, unsigned int *out_len, unsigned int room,
                       const unsigned char *peer, unsigned int peer_len)
{
    if (key == nullptr || out == nullptr || out_len == nullptr || peer == nullptr || peer_len == 0)
        return 0;
    R_CR_CTX *cr = s != nullptr && s->ctx != nullptr ? s->ctx->cr_ctx : nullptr;
    // ec_bits may build and free an object of its own when the curve is not in the table. That one
    // is separate from own below.
    if (!ssl_ec_curve_acceptable(ec_bits(s, cr, key))) {
        put(s, R_SSL_F_SSL_DH_SET_METH_DATA, R_SSL_R_UNABLE_TO_FIND_ECDH_PARAMETERS);
        return 0;
    }
    R_CR *own = nullptr;
    if (kx == nullptr) {
        if (new_kx(s, cr, key, R_CR_ID_KE_ECDH, &own) != 0)
            return 0;
        kx = own;
    }
    // As in ssl_dh_premaster, n goes in as the room and comes back as the length, and out_len is
    // written only on success.
    unsigned int n = room;
    int st = R_CR_key_exchange_secret(kx, peer, peer_len, out, &n);
    R_CR_free(own);
    if (st != 0)
        return 0;
    *out_len = n;
    return 1;
}

}  // extern "C"
