/*
 * RSA in the kernel: the key components held as big numbers, the raw public
 * and private operations (CRT with Garner's recombination), the encodings
 * (PKCS #1 v1.5 block types 1 and 2, DigestInfo, EME-OAEP, EMSA-PSS), and
 * the chain modules the asymmetric-cipher and signature objects run their
 * work through: encoding modules over blinding, the check of a private
 * result with the public key, and the raw operations.
 *
 * Statuses returned here are toolkit statuses (r_error.h).
 */
#ifndef CRYPTO_KERNEL_RSA_R_CK_RSA_H
#define CRYPTO_KERNEL_RSA_R_CK_RSA_H

#include "crypto_kernel/bn/r_bn_int.h"
#include "crypto_kernel/core/r_ct.h"
#include "crypto_kernel/kind/r_ck_kind.h"
#include "r_types.h"

#include <cstdint>

struct R_CK_RANDOM;
struct R_CK_DIGEST_CTX;

/* Key information ids that carry the RSA components. */
#define RI_RSA_MOD 16
#define RI_RSA_PUB_EXP 17
#define RI_RSA_PRIV_EXP 18
#define RI_RSA_PRIME_Q 19
#define RI_RSA_EXP_Q 20
#define RI_RSA_PRIME_P 22
#define RI_RSA_EXP_P 23
#define RI_RSA_COEFF 24
#define RI_RSA_PRIME_3 25 /* the third prime; 26, 27 its exponent and coefficient */
#define RI_RSA_NUM_PRIMES 2008

/* Information ids of the RSA objects. */
#define RI_RSA_INFO_OUT_LEN 30002
#define RI_RSA_INFO_RANDOM 30011
#define RI_RSA_INFO_BLINDING 40103
#define RI_RSA_INFO_BLINDING_VALUES 40108
#define RI_RSA_INFO_METHOD_NAME 30027
#define RI_RSA_INFO_SALT_LEN 40104
#define RI_RSA_INFO_OAEP_DIGEST 40106
#define RI_RSA_INFO_MGF1_DIGEST 40107
#define RI_RSA_INFO_OAEP_LABEL 40105
#define RI_RSA_INFO_SIG_LEN 50002
#define RI_RSA_INFO_FAULT_CHECK 50004
#define RI_RSA_INFO_DIGEST_ID 50005

/* Primes of a multi-prime key beyond p and q: up to nine primes in all. */
#define RI_RSA_MAX_EXTRA_PRIMES 7

/* A prime beyond p and q with its exponent d mod (r - 1) and coefficient
 * (the product of the primes before it)^-1 mod r. */
struct RiRsaExtraPrime {
    R_BN r{}, d{}, t{};
    R_BN_MODMUL mm{};
};

/* The key as numbers; a private key without the CRT items works with d. */
struct RiRsaKey {
    R_MEM *mem = nullptr;
    R_BN n{}, e{}, d{}, p{}, q{}, dp{}, dq{}, qinv{};
    bool has_e = false, has_d = false, crt = false;
    unsigned int k = 0; /* modulus length in bytes */
    unsigned int bits = 0;
    /* modular-multiplication objects kept between operations */
    R_BN_MODMUL mm_n{}, mm_p{}, mm_q{};
    bool mm_n_ready = false, mm_pq_ready = false;
    /* the third and further primes used by the CRT (none for two primes) */
    RiRsaExtraPrime extra[RI_RSA_MAX_EXTRA_PRIMES];
    unsigned int n_extra = 0;
    /* the chooser of the word methods (the owning object's); null: the
     * generic method for every size. Kept across loads and releases. */
    R_BN_SOURCE *source = nullptr;
};

/* A source of key components: get(ctx, id, out) gives the big-endian
 * bytes of component id (out->len 0 or a failure: the key lacks it). */
struct RiRsaKeySource {
    int (*get)(void *ctx, int id, R_ITEM *out);
    void *ctx;
};

void ri_rsa_key_init(RiRsaKey *key, R_MEM *mem);
void ri_rsa_key_release(RiRsaKey *key);
/* Reads the components from a source, or from a key object (its
 * get-information slot): NOT_FOUND without an odd modulus or without the
 * exponent the direction needs, BAD_VALUE for the public exponent 1. */
int ri_rsa_key_load_from(RiRsaKey *key, const RiRsaKeySource *src, bool want_private);
int ri_rsa_key_load(RiRsaKey *key, void *pkey, bool want_private);

/* The name of the modular-multiplication method of context index: 0 the
 * public key (n, e); then either the private exponent over n, or the CRT
 * primes q, p and the further primes. "undef" while the context has no
 * method yet, "NA" past the last context. */
const char *ri_rsa_method_name(const RiRsaKey *key, int index);

/* out = in^e mod n and out = in^d mod n (CRT when the key has it); an input
 * not below n is BAD_LENGTH. */
int ri_rsa_public_bn(RiRsaKey *key, const R_BN *in, R_BN *out, R_BN_CTX *ctx);
int ri_rsa_private_bn(RiRsaKey *key, const R_BN *in, R_BN *out, R_BN_CTX *ctx);
/* The same on big-endian bytes; out has k bytes. */
int ri_rsa_public(RiRsaKey *key, const unsigned char *in, unsigned int in_len, unsigned char *out);
int ri_rsa_private(RiRsaKey *key, const unsigned char *in, unsigned int in_len, unsigned char *out);
/* Writes x as exactly k big-endian bytes. */
int ri_rsa_bn_to_fixed(const R_BN *x, unsigned char *out, unsigned int k, R_BN_CTX *ctx);

/* A work context with the sized modular-multiplication records, released
 * (and wiped) on every exit. */
struct RiRsaBnCtx {
    R_BN_CTX c{};
    explicit RiRsaBnCtx(R_MEM *mem)
    {
        static R_BN_SOURCE source = {nullptr, r_bn_modmul_choose, nullptr, nullptr};
        r_bn_ctx_init(&c, mem);
        r_bn_ctx_set_source(&c, &source);
    }
    ~RiRsaBnCtx()
    {
        r_bn_ctx_free(&c, R_BN_FREE_WIPE);
    }
    RiRsaBnCtx(const RiRsaBnCtx &) = delete;
    RiRsaBnCtx &operator=(const RiRsaBnCtx &) = delete;
};

/*
 * RSA implementation chains: encoding modules over the blinding, fault-check
 * and raw RSA modules, each a provider of the public-key chains. The
 * encoding modules take the operation codes below with the request records
 * of r_ck_kind.h (R_CK_REQ_OUT for encryption, decryption and signing,
 * R_CK_REQ_VERIFY for verification; its result is 1 when the signature
 * verifies, else 0) and hand the raw modules a number in an RiRsaRawReq
 * under the raw class. A malformed signature is a result of 0, not an
 * error. The RSA modules report toolkit statuses.
 */
#define RI_RSA_OP_PUB_ENCRYPT 0x4001
#define RI_RSA_OP_PRIV_ENCRYPT 0x4011 /* also signing */
#define RI_RSA_OP_DECRYPT 0x4002
#define RI_RSA_OP_VERIFY 0x6020
#define RI_RSA_OP_RAW_CLASS 0x10000
#define RI_RSA_OP_CLASS_MASK 0xFF000
#define RI_RSA_OP_CLASS_PRIVATE 0x4000
#define RI_RSA_OP_CLASS_PUBLIC 0x6000
#define RI_RSA_OP_LOW_MASK 0xFFF
#define RI_RSA_OP_ENCRYPT_BIT 0x1
#define RI_RSA_OP_DECRYPT_BIT 0x2
#define RI_RSA_OP_SIGN_BIT 0x10
#define RI_RSA_OP_VERIFY_BIT 0x20
/* Request flag: the private result is not recomputed with the public key. */
#define RI_RSA_REQ_NO_CHECK 0x4

/* Chain items (item id, sub-id). */
#define RI_RSA_ITEM_ATTACH 1
#define RI_RSA_SUB_RANDOM 2  /* const RiRsaRandomSource * */
#define RI_RSA_SUB_CHOOSER 4 /* R_BN_SOURCE *, the word methods of each modulus */
#define RI_RSA_SUB_OUT_LEN 7 /* get: int32_t, the modulus length in bytes */
#define RI_RSA_ITEM_DESC 2
#define RI_RSA_SUB_METHOD_NAME 2 /* get: R_CR_RSA_METHOD_NAME * */
#define RI_RSA_ITEM_DIGEST 3
#define RI_RSA_SUB_DIGEST_ID 1 /* int32_t digest algorithm id */
#define RI_RSA_ITEM_KEY 33     /* sub-id the key component id; R_ITEM bytes */
#define RI_RSA_ITEM_OAEP 34
#define RI_RSA_SUB_OAEP_LABEL 16 /* R_ITEM */
#define RI_RSA_SUB_OAEP_BOTH 18  /* int32_t digest id for OAEP and MGF1 */
#define RI_RSA_SUB_OAEP_MGF1 19
#define RI_RSA_SUB_OAEP_HASH 20
#define RI_RSA_SUB_OAEP_SEED 21 /* R_ITEM, a fixed seed of at least the digest length; null clears */
#define RI_RSA_ITEM_PSS 35
/* R_ITEM: with data a fixed salt (and its length the salt length), without
 * data only the salt length; null clears both */
#define RI_RSA_SUB_PSS_SALT 16
#define RI_RSA_SUB_PSS_SALT_LEN 17 /* int32_t, -1 the digest length (signing) or recovered (verifying) */
#define RI_RSA_SUB_PSS_HASH 18
#define RI_RSA_SUB_PSS_MGF1 19 /* 0 the message digest */
#define RI_RSA_ITEM_BLIND 36
#define RI_RSA_SUB_BLIND_VALUES 4098 /* R_CR_RSA_BLINDING_VALUES * */
#define RI_RSA_SUB_BLIND_SWITCH 4099 /* int32_t, 1 on */

/* A request to the raw modules: out = f(in) over ctx; flag as above. */
struct RiRsaRawReq {
    R_BN_CTX *ctx;
    const R_BN *in;
    R_BN *out;
    uint32_t flag;
};

/* The random generator of a chain, fetched on first need. */
struct RiRsaRandomSource {
    int (*get)(void *ctx, R_CK_RANDOM **out);
    void *ctx;
};

/* Module records. */
const R_CK_PROVIDER_METHOD *ri_rsa_pub_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_priv_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_blind_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_check_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_pad1_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_pad2_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_unpad1_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_unpad2_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_oaep_encode_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_oaep_decode_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_pss_sign_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_pss_verify_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_x931_sign_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_x931_verify_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_dinfo_sign_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_dinfo_verify_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_raw_output_method(void);
const R_CK_PROVIDER_METHOD *ri_rsa_raw_cmp_method(void);

/* Runs the raw modules below an encoding module on in (big-endian bytes)
 * with the raw class and the low bits of code; writes the result as k bytes. */
int ri_rsa_run_raw(R_CK_PROVIDER *prov, int code, const unsigned char *in, unsigned int in_len, unsigned char *out,
                   unsigned int k, uint32_t flag, R_MEM *mem);

/* Encodings. em has k bytes. */
int ri_rsa_pad_type1(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len);
int ri_rsa_pad_type2(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len, R_CK_RANDOM *rng);
/* Checks a block of k bytes (type 2 without branching on its contents; type
 * 1, recovered from a signature with the public key, directly); writes the
 * message to out (capacity *out_len) and one status for every bad block. */
int ri_rsa_unpad(const unsigned char *em, unsigned int k, int type, unsigned char *out, unsigned int *out_len);

/* DigestInfo of a digest algorithm id (SHA-1, SHA-2 family, MD5). */
int ri_rsa_digestinfo(int digest_id, const unsigned char *digest, unsigned int digest_len, bool with_null,
                      unsigned char *out, unsigned int cap, unsigned int *out_len);
unsigned int ri_rsa_digest_len(int digest_id);

/* OAEP (EME-OAEP of PKCS #1 v2.2). The seed is the first digest-length
 * bytes of fixed_seed when one is given (a shorter one is BAD_LENGTH),
 * else drawn from rng. */
int ri_rsa_oaep_encode(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len, int hash,
                       int mgf_hash, const unsigned char *label, unsigned int label_len, const R_ITEM *fixed_seed,
                       R_CK_RANDOM *rng, R_MEM *mem);
int ri_rsa_oaep_decode(const unsigned char *em, unsigned int k, int hash, int mgf_hash, const unsigned char *label,
                       unsigned int label_len, unsigned char *out, unsigned int *out_len, R_MEM *mem);
/* PSS (EMSA-PSS); salt_len < 0 takes the digest length when signing and
 * recovers the length when verifying. A fixed salt (salt_len bytes) is
 * used as it stands, else the salt is drawn from rng. */
int ri_rsa_pss_encode(unsigned char *em, unsigned int mod_bits, const unsigned char *mhash, int hash, int mgf_hash,
                      int salt_len, const unsigned char *fixed_salt, R_CK_RANDOM *rng, R_MEM *mem);
int ri_rsa_pss_verify(const unsigned char *em, unsigned int mod_bits, const unsigned char *mhash, int hash,
                      int mgf_hash, int salt_len, R_MEM *mem, int *ok);

/* One-call digest through the kernel's digest records. */
int ri_rsa_digest(R_MEM *mem, int digest_id, const unsigned char *data, unsigned int len, unsigned char *out);

#endif
