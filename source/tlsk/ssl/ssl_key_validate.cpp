// Checks on peer keys: the application's key validation hook, the
// certificate-type bits of a key and the key size limit test.

#include "r_error.h"
#include "r_pkey.h"
#include "source/tlsk/ssl/ssl_clnt.h"
#include "source/tlsk/ssl/ssl_hs.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace {

constexpr int kFuncKeyValidate = 280;
constexpr int kValidateTag = 0xF900;
constexpr int kSmallKeyBits = 512;

// Bits of a big-endian number without its leading zero bits.
int bits_of(const R_ITEM &it)
{
    // Skips the leading zero bytes, then counts 8 bits for each byte after the first nonzero one
    // and adds the width of that byte. For 00 01 80, i stops at 1, which gives 8 + 1 = 9 bits.
    unsigned int i = 0;
    while (i < it.len && it.data[i] == 0)
        ++i;
    if (i == it.len)
        return 0;
    int b = static_cast<int>(it.len - i - 1) * 8;
    for (unsigned char t = it.data[i]; t != 0; t >>= 1)
        ++b;
    return b;
}

// Bits of the key's modulus or prime (0 when unreadable).
int key_bits(R_PKEY *key, int type)
{
    // An id of 0 marks a type with no number to measure, EC keys among them, and the result is
    // then 0.
    int id = type == R_PKEY_TYPE_RSA   ? R_PKEY_INFO_ID_RSA_MOD
             : type == R_PKEY_TYPE_DSA ? R_PKEY_INFO_ID_DSA_PRIME
             : type == R_PKEY_TYPE_DH  ? R_PKEY_INFO_ID_DH_PRIME_MOD
                                       : 0;
    R_ITEM it = {0, nullptr};
    if (id == 0 || R_PKEY_get_info(key, id, &it) != 0 || it.data == nullptr)
        return 0;
    return bits_of(it);
}

}  // namespace

extern "C" {

// Returns 0 to accept the key and an error status to refuse it. With no callback installed,
// neither the key nor the use is examined.
int ssl_key_validate(R_SSL *s, R_PKEY *key, int use)
{
    if (s == nullptr || s->key_validate_cb == nullptr)
        return 0;
    int type = key != nullptr ? R_PKEY_get_type(key) : 0;
    bool rsa = type == R_PKEY_TYPE_RSA;
    bool allowed = false;
    switch (use) {
    case SSL_KEY_USE_PEER: allowed = rsa || type == R_PKEY_TYPE_DSA || type == R_PKEY_TYPE_ECC; break;
    case SSL_KEY_USE_RSA_A:
    case SSL_KEY_USE_RSA_B: allowed = rsa; break;
    case SSL_KEY_USE_EXCHANGE:
        allowed = rsa || type == R_PKEY_TYPE_DH || type == R_PKEY_TYPE_ECC;
        // The callback is told the narrower RSA use, so it never sees SSL_KEY_USE_EXCHANGE
        // together with an RSA key.
        if (rsa)
            use = SSL_KEY_USE_RSA_A;
        break;
    default: break;
    }
    if (!allowed) {
        ssl_put_error(s, R_ERR_LIB_SSL, kFuncKeyValidate, ssl_hs::kReasonKeyRefused, __FILE__, __LINE__);
        return R_ERROR_FAILED;
    }
    // Starts as a refusal, so a callback that returns 0 without setting ok still has the key
    // refused.
    int ok = 0;
    int st = s->key_validate_cb(s, key, use, kValidateTag, s->key_validate_arg, &ok);
    if (st != 0) {
        ssl_put_error(s, R_ERR_LIB_SSL, kFuncKeyValidate, ssl_hs::kReasonKeyCallback, __FILE__, __LINE__);
        return st;
    }
    if (!ok) {
        ssl_put_error(s, R_ERR_LIB_SSL, kFuncKeyValidate, ssl_hs::kReasonKeyRefused, __FILE__, __LINE__);
        return R_ERROR_FAILED;
    }
    return 0;
}

uint32_t ssl_cert_type_bits(int sig_alg, R_PKEY *key)
{
    if (key == nullptr)
        return 0;
    int type = R_PKEY_get_type(key);
    uint32_t bits = type == R_PKEY_TYPE_RSA   ? 0x31u
                    : type == R_PKEY_TYPE_DH  ? 0x44u
                    : type == R_PKEY_TYPE_DSA ? 0x12u
                    : type == R_PKEY_TYPE_ECC ? 0x78u
                                              : 0u;
    if (sig_alg == 7 || sig_alg == 8 || sig_alg == 65 || (sig_alg >= 130 && sig_alg <= 133))
        bits |= 0x100u;
    else if (sig_alg == 113)
        bits |= 0x200u;
    else if (sig_alg == 179 || (sig_alg >= 233 && sig_alg <= 236))
        bits |= 0x800u;
    if (type != R_PKEY_TYPE_ECC) {
        int n = key_bits(key, type);
        // A size of 0 means the number could not be read and leaves the small-key bit clear. A
        // 512-bit RSA key with sig_alg 7 ends as 0x31 | 0x100 | 0x1000 = 0x1131.
        if (n > 0 && n <= kSmallKeyBits)
            bits |= 0x1000u;
    }
    return bits;
}

// Returns 1 when the key is within the limits and 0 when it exceeds one or an argument is null,
// the opposite sense to ssl_key_validate.
int ssl_key_size_within(const R_SSL *s, R_PKEY *key)
{
    if (s == nullptr || key == nullptr)
        return 0;
    // Both arrays share one index: limit_a bounds the modulus and limit_b the exponent, in bits. A
    // limit of 0 or less switches that test off.
    const long limits[2] = {s->limit_a, s->limit_b};
    const int ids[2] = {R_PKEY_INFO_ID_RSA_MOD, R_PKEY_INFO_ID_RSA_EXP};
    for (int i = 0; i < 2; ++i) {
        R_ITEM it = {0, nullptr};
        if (R_PKEY_get_info(key, ids[i], &it) != 0 || it.data == nullptr)
            continue;
        if (limits[i] > 0 && bits_of(it) > limits[i])
            return 0;
    }
    return 1;
}

}  // extern "C"
