/*
 * Known-answer and limit self-tests of the two SP 800-90A generators. Each
 * test builds generator objects of its own, feeds them fixed entropy through
 * a One-Time-Pad object in pad mode and compares the output with the stored
 * answer (NIST CAVP records); a failure puts the tested object into the
 * error state.
 */
#include "crypto_kernel/aes/r_aes_alg.h"
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>

namespace {

struct Kat {
    const char *entropy;
    const char *nonce;
    const char *addin_a;
    const char *addin_b;
    const char *output;
    int strength;
};

/* CTR_DRBG AES-256 without derivation function, no prediction resistance. */
const Kat kCtrKat = {
    "f45e9d040c1456f1c7f26e7f146469fbe3973007fe037239ad57623046e7ec52221b22eec208b22ac4cf4ca8d6253874",
    nullptr,
    "28819bc79b92fc8790ebdc99812cdcea5c96e6feab32801ec1851b9f46e80eb6800028e61fbccb6ccbe42b06bf5a0864",
    "418ca848027e1b3c84d66717e6f31bf89684d5db94cd2d579233f716ac70ab66cc7b01a6f9ab8c7665fcc37dba4af1ad",
    "4f11406bd303c104243441a8f828bf0293cb20ac39392061429c3f56c1f426239f8f0c687b69897a2c7c8c2b4fb520b62741ffdd29f0"
    "38b7c82a9d00a890a3ed",
    256};
/* HMAC_DRBG SHA-256, no prediction resistance. */
const Kat kHmacKat = {
    "d3cc4d1acf3dde0c4bd2290d262337042dc632948223d3a2eaab87da44295fbd",
    "0109b0e729f457328aa18569a9224921",
    "3c311848183c9a212a26f27f8c6647e40375e466a0857cc39c4e47575d53f1f6",
    "fcb9abd19ccfbccef88c9c39bfb3dd7b1c12266c9808992e305bc3cff566e4e4",
    "9c7b758b212cd0fcecd5daa489821712e3cdea4467b560ef5ddc24ab47749a1f1ffdbbb118f4e62fcfca3371b8fbfc5b0646b83e06bfbb"
    "ab5fac30ea09ea2bc76f1ea568c9be0444b2cc90517b20ca825f2d0eccd88e7175538b85d90ab390183ca6395535d34473af6b5a5b88f5a"
    "59ee7561573337ea819da0dcc3573a22974",
    256};

unsigned int unhex(const char *h, unsigned char *out, unsigned int cap)
{
    unsigned int n = 0;
    auto nib = [](char ch) { return ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10; };
    for (; h && h[0] && h[1] && n < cap; h += 2)
        out[n++] = static_cast<unsigned char>(nib(h[0]) << 4 | nib(h[1]));
    return n;
}

struct Objs {
    R_CK_RANDOM *pad = nullptr;
    R_CK_RANDOM *gen = nullptr;
    ~Objs()
    {
        r_ck_random_free(gen);
        r_ck_random_free(pad);
    }
};

/* A fresh generator of the tested object's method, configured for the
 * record; hmac selects the digest, else the cipher is taken from the tested
 * object. */
int build(R_CK_RANDOM *tested, bool hmac, Objs &o, const Kat *kat)
{
    int st = r_ck_random_new(&o.pad, ri_otp_random_method(), tested->mem);
    if (st == 0)
        st = r_ck_random_set_info(o.pad, R_CK_RND_FAM_OTP, 4, nullptr);
    if (st == 0)
        st = r_ck_random_new(&o.gen, tested->method, tested->mem);
    if (st)
        return st;
    r_ck_random_set_info(o.gen, R_CK_RND_T_CT, 0, nullptr);
    if (kat) {
        unsigned char buf[64];
        const unsigned int n = unhex(kat->entropy, buf, sizeof buf);
        st = r_ck_random_seed(o.pad, buf, n);
        r_mem_cleanse(buf, sizeof buf);
        if (st == 0)
            st = r_ck_random_set_info(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_ENTROPY, o.pad);
    }
    if (st == 0 && hmac)
        st = r_ck_random_set_info(
            o.gen, R_CK_RND_FAM_HMAC, R_CK_RND_I_METHOD,
            const_cast<R_CK_DIGEST_IMPL *>(kat ? ri_digest_select_sha256() : r_ck_sha1_impl_select()));
    if (st == 0 && !hmac) {
        const void *cipher = nullptr;
        st = r_ck_random_get_info(tested, R_CK_RND_FAM_CTR, R_CK_RND_I_CIPHER, &cipher);
        if (st == 0 && !cipher)
            cipher = ri_aes_cipher_info(R_AES_MODE_ECB, 32)->select();
        if (st == 0)
            st = r_ck_random_set_info(o.gen, R_CK_RND_FAM_CTR, R_CK_RND_I_CIPHER, const_cast<void *>(cipher));
    }
    if (st == 0 && kat)
        st = r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_MAX_STRENGTH, kat->strength);
    return st;
}

int set_bytes(R_CK_RANDOM *gen, int id, const char *hex)
{
    unsigned char buf[64];
    R_ITEM it = {unhex(hex, buf, sizeof buf), buf};
    return r_ck_random_set_info(gen, R_CK_RND_FAM_ANY, id, hex ? &it : nullptr);
}

int run_kat(R_CK_RANDOM *tested, bool hmac, const Kat &kat)
{
    Objs o;
    int st = build(tested, hmac, o, &kat);
    if (st == 0 && kat.nonce)
        st = set_bytes(o.gen, R_CK_RND_I_NONCE, kat.nonce);
    if (st == 0)
        st = r_ck_random_ctrl(o.gen, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr);
    unsigned char want[128], got[128];
    const unsigned int n = unhex(kat.output, want, sizeof want);
    unsigned int len = 0;
    if (st == 0)
        st = set_bytes(o.gen, R_CK_RND_I_ADDIN, kat.addin_a);
    if (st == 0)
        st = r_ck_random_generate(o.gen, got, &len, n);
    if (st == 0)
        st = set_bytes(o.gen, R_CK_RND_I_ADDIN, kat.addin_b);
    if (st == 0)
        st = r_ck_random_generate(o.gen, got, &len, n);
    if (st == 0 && (len != n || std::memcmp(got, want, n) != 0))
        st = R_CK_RND_E_FAILED;
    /* Uninstantiation must leave no trace of the state. */
    R_ITEM key = {0, nullptr}, v = {0, nullptr};
    int32_t done = 0;
    if (st == 0)
        st = r_ck_random_get_info(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_KEY, &key);
    if (st == 0)
        st = r_ck_random_get_info(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_V, &v);
    if (st == 0)
        st = r_ck_random_ctrl(o.gen, R_CK_RND_CTRL_UNINSTANTIATE, 0, &done);
    static const unsigned char kZero[64] = {0};
    if (st == 0 && (done != 1 || std::memcmp(key.data, kZero, key.len) || std::memcmp(v.data, kZero, v.len)))
        st = R_CK_RND_E_FAILED;
    r_mem_cleanse(got, sizeof got);
    return st;
}

/* Limits: an impossible strength, an oversized request, and requests that
 * need entropy while no entropy input is attached. */
int run_limits(R_CK_RANDOM *tested, bool hmac)
{
    Objs o;
    int st = build(tested, hmac, o, nullptr);
    if (st)
        return st;
    if (r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_MAX_STRENGTH, 257) == 0)
        return R_CK_RND_E_FAILED;
    if (hmac && r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_MAX_STRENGTH, 129) == 0)
        return R_CK_RND_E_FAILED;
    if (r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_MAX_STRENGTH, 128) != 0)
        return R_CK_RND_E_FAILED;
    if (r_ck_random_ctrl(o.gen, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr) == 0)
        return R_CK_RND_E_FAILED;
    /* From here on the generator runs from a known state without entropy. */
    r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_INSTANTIATED, 1);
    unsigned char buf[32];
    unsigned int len = 0;
    /* Both generators refuse the length before they write anything. */
    if (r_ck_random_generate(o.gen, buf, &len, 65537) == 0)
        return R_CK_RND_E_FAILED;
    r_ck_random_set_info(o.gen, R_CK_RND_T_PRED_RES, 1, nullptr);
    if (r_ck_random_generate(o.gen, buf, &len, 20) == 0)
        return R_CK_RND_E_FAILED;
    r_ck_random_set_info(o.gen, R_CK_RND_T_PRED_RES, 0, nullptr);
    int32_t counter[2] = {0, 0x10000};
    r_ck_random_set_info(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_COUNTER, counter);
    if (r_ck_random_generate(o.gen, buf, &len, 20) == 0)
        return R_CK_RND_E_FAILED;
    return 0;
}

int self_test(R_CK_RANDOM *obj, int flags, bool hmac, const Kat &kat)
{
    if (!obj)
        return R_CK_RND_E_NULL;
    int st = 0;
    if (!(flags & 8))
        st = run_kat(obj, hmac, kat);
    if (st == 0)
        st = run_limits(obj, hmac);
    if (st)
        obj->flags |= R_CK_RND_F_ERROR;
    return st;
}

}  // namespace

extern "C" {
int ri_hmac_drbg_self_test(R_CK_RANDOM *obj, int flags)
{
    return self_test(obj, flags, true, kHmacKat);
}
int ri_ctr_drbg_self_test(R_CK_RANDOM *obj, int flags)
{
    return self_test(obj, flags, false, kCtrKat);
}
}
