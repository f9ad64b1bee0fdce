/*
 * RSA in the kernel: the key components held as big numbers, the raw public
 * and private operations (CRT with Garner's recombination, blinding, the
 * check of a private result with the public key), the encodings (PKCS #1
 * v1.5 block types 1 and 2, DigestInfo, EME-OAEP, EMSA-PSS, ANSI X9.31) and
 * the kind tables of the asymmetric-cipher and signature objects.
 *
 * Statuses returned here are toolkit statuses (r_error.h).
 */
#ifndef CRYPTO_KERNEL_RSA_R_CK_RSA_H
#define CRYPTO_KERNEL_RSA_R_CK_RSA_H

#include "crypto_kernel/bn/r_bn_int.h"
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

/* Blinding values: A = r^e mod n and B = r^-1 mod n, squared after each use. */
struct RiRsaBlind {
    R_BN A{}, B{};
    bool ready = false;
};

void ri_rsa_key_init(RiRsaKey *key, R_MEM *mem);
void ri_rsa_key_release(RiRsaKey *key);
/* Reads the components from a key object (its get-information slot). */
int ri_rsa_key_load(RiRsaKey *key, void *pkey, bool want_private);

void ri_rsa_blind_init(RiRsaBlind *b, R_MEM *mem);
void ri_rsa_blind_release(RiRsaBlind *b);
/* Takes a caller's pair (big-endian bytes) for the next private operation:
 * both in 1 .. n - 1 with A B^e = 1 mod n, else BAD_VALUE (a pair of another
 * key or exponent would give wrong results); BAD_DATA without e. */
int ri_rsa_blind_set(RiRsaKey *key, RiRsaBlind *b, const unsigned char *a, unsigned int a_len, const unsigned char *bv,
                     unsigned int b_len);
/* The pair the next private operation uses, k bytes each; NOT_FOUND when
 * none is made yet. */
int ri_rsa_blind_get(RiRsaKey *key, const RiRsaBlind *b, unsigned char *a_out, unsigned char *b_out);

/* The name of the modular-multiplication method of context index: 0 the
 * public key (n, e); then either the private exponent over n, or the CRT
 * primes q, p and the further primes. "undef" while the context has no
 * method yet, "NA" past the last context. */
const char *ri_rsa_method_name(const RiRsaKey *key, int index);

/* out (k bytes) = in^e mod n; in must be below n (else BAD_LENGTH). */
int ri_rsa_public(RiRsaKey *key, const unsigned char *in, unsigned int in_len, unsigned char *out);
/* out (k bytes) = in^d mod n, blinded when blind is given (random required),
 * and checked by the public operation when check is set. */
int ri_rsa_private(RiRsaKey *key, RiRsaBlind *blind, R_CK_RANDOM *rng, bool check, const unsigned char *in,
                   unsigned int in_len, unsigned char *out);

/* Constant-time helpers. */
static inline uint32_t ri_ct_mask_nonzero(uint32_t x)
{
    return (uint32_t)0 - ((x | ((uint32_t)0 - x)) >> 31);
}
static inline uint32_t ri_ct_mask_eq(uint32_t a, uint32_t b)
{
    return ~ri_ct_mask_nonzero(a ^ b);
}
static inline uint32_t ri_ct_mask_ne(uint32_t a, uint32_t b)
{
    return ri_ct_mask_nonzero(a ^ b);
}
static inline uint32_t ri_ct_mask_lt(uint32_t a, uint32_t b)
{
    return (uint32_t)0 - ((a - b) >> 31);
}
static inline uint32_t ri_ct_select_uint(uint32_t flag, uint32_t a, uint32_t b)
{
    const uint32_t m = ri_ct_mask_nonzero(flag);
    return (a & m) | (b & ~m);
}

/* Encodings. em has k bytes. */
int ri_rsa_pad_type1(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len);
int ri_rsa_pad_type2(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len, R_CK_RANDOM *rng);
/* Checks a block of k bytes without branching on its contents; writes the
 * message to out (capacity *out_len) and one status for every bad block. */
int ri_rsa_unpad(const unsigned char *em, unsigned int k, int type, unsigned char *out, unsigned int *out_len);

/* DigestInfo of a digest algorithm id (SHA-1, SHA-2 family, MD5). */
int ri_rsa_digestinfo(int digest_id, const unsigned char *digest, unsigned int digest_len, bool with_null,
                      unsigned char *out, unsigned int cap, unsigned int *out_len);
unsigned int ri_rsa_digest_len(int digest_id);

/* OAEP (EME-OAEP of PKCS #1 v2.2). */
int ri_rsa_oaep_encode(unsigned char *em, unsigned int k, const unsigned char *m, unsigned int m_len, int hash,
                       int mgf_hash, const unsigned char *label, unsigned int label_len, R_CK_RANDOM *rng, R_MEM *mem);
int ri_rsa_oaep_decode(const unsigned char *em, unsigned int k, int hash, int mgf_hash, const unsigned char *label,
                       unsigned int label_len, unsigned char *out, unsigned int *out_len, R_MEM *mem);
/* PSS (EMSA-PSS); salt_len < 0 takes the digest length when signing and
 * recovers the length when verifying. */
int ri_rsa_pss_encode(unsigned char *em, unsigned int mod_bits, const unsigned char *mhash, int hash, int mgf_hash,
                      int salt_len, R_CK_RANDOM *rng, R_MEM *mem);
int ri_rsa_pss_verify(const unsigned char *em, unsigned int mod_bits, const unsigned char *mhash, int hash,
                      int mgf_hash, int salt_len, R_MEM *mem, int *ok);

/* One-call digest through the kernel's digest records. */
int ri_rsa_digest(R_MEM *mem, int digest_id, const unsigned char *data, unsigned int len, unsigned char *out);

#endif
