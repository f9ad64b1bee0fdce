/*
 * The registry of the software provider's algorithm resources: the
 * registration function of every algorithm file, in search order.
 *
 * HOW AN ALGORITHM ADDS ITS ROWS: the algorithm's own file defines
 *
 *     extern "C" const R_RES_ITEM *const *r_ck_<name>_res_items(void)
 *
 * returning its items as a null-terminated list (usually one call of a
 * catalogue builder of r_sw_res.h with the family's kind table and
 * implementation getters, kept in a function-local static), and adds one
 * line X(r_ck_<name>_res_items) under its family's marker below. Within one
 * (type, subtype) the order of the lines is the search order. A list may be
 * empty; an item is listed only with a kind table that exists.
 */
#include "crypto_kernel/provider/r_sw_res.h"

#include <vector>

#define R_SW_REGISTRY(X)                                                       \
    /* the provider's own alphabets and primes */                              \
    X(r_sw_builtin_items)                                                      \
    /* ---- symmetric ciphers: AES ---- */                                     \
    X(r_ck_cipher_generic_res_items)                                           \
    /* ---- symmetric ciphers: DES, triple DES, DES-X ---- */                  \
    X(r_ck_des_res_items)                                                      \
    /* ---- symmetric ciphers: RC2, RC4, RC5 ---- */                           \
    X(r_ck_rc_res_items)                                                       \
    /* ---- symmetric ciphers: ARIA, SEED, Camellia, GOST ---- */              \
    X(r_ck_ciphers_ext_res_items)                                              \
    /* ---- symmetric ciphers: the null cipher ---- */                         \
    /* ---- AEAD and wide-block modes: GCM, CCM, XTS, CTS, FPE-BPS ---- */     \
    X(r_ck_gcm_res_items)                                                      \
    X(r_ck_ccm_res_items)                                                      \
    X(r_ck_xts_res_items)                                                      \
    X(r_ck_cts_res_items)                                                      \
    X(r_ck_fpe_res_items)                                                      \
    /* ---- digests ---- */                                                    \
    X(r_ck_digest_res_items)                                                   \
    X(r_ck_gostd_res_items)                                                    \
    X(r_ck_digest_legacy_res_items)                                            \
    /* ---- MACs: HMAC, GMAC, CBC-MAC ---- */                                  \
    X(r_ck_mac_res_items)                                                      \
    /* ---- key derivation: PBKDF1, PBKDF2, X9.63, engine KDFs, scrypt ---- */ \
    X(r_ck_kdf_res_items)                                                      \
    X(r_ck_kdf_engine_res_items)                                               \
    /* ---- password-based encryption: PBES1, PBES2 ---- */                    \
    X(r_ck_pbes1_res_items)                                                    \
    X(r_ck_pbes2_res_items)                                                    \
    /* ---- key wrap ---- */                                                   \
    X(r_ck_keywrap_res_items)                                                  \
    X(r_ck_kw_rsa_res_items)                                                   \
    /* ---- random generators ---- */                                          \
    X(r_ck_random_res_items)                                                   \
    /* ---- the public-key objects' modular-multiplication chooser ---- */     \
    X(r_ck_modmul_chooser_res_items)                                           \
    /* ---- RSA ---- */                                                        \
    X(r_ck_rsa_res_items)                                                      \
    X(r_ck_rsa_keygen_res_items)                                               \
    /* ---- digest-then-sign signatures ---- */                                \
    X(r_ck_sgnvfy_res_items)                                                   \
    /* ---- DSA, DH, ECDSA, ECDH, ECIES ---- */                                \
    X(r_ck_dh_kx_res_items)                                                    \
    X(r_ck_ecdh_kx_res_items)                                                  \
    X(r_ck_dsa_sig_res_items)                                                  \
    X(r_ck_ffc_pgen_res_items)                                                 \
    X(r_ck_ffc_keygen_res_items)                                               \
    X(r_ck_ecdsa_res_items)                                                    \
    X(r_ck_ec_keygen_res_items)                                                \
    X(r_ck_ecies_res_items)                                                    \
    /* ---- secret sharing ---- */                                             \
    X(r_ck_shamir_res_items)                                                   \
    /* ---- key validation ---- */                                             \
    X(r_ck_ffc_keyval_res_items)                                               \
    X(r_ck_rsa_keyval_res_items)                                               \
    X(r_ck_ec_keyval_res_items)                                                \
    /* ---- named curves ---- */                                               \
    X(r_ck_ec_curve_res_items)                                                 \
    /* end of the registry */

#define R_SW_DECLARE(fn) extern "C" const R_RES_ITEM *const *fn(void);
R_SW_REGISTRY(R_SW_DECLARE)
#undef R_SW_DECLARE

extern "C" const R_RES_ITEM *const *r_sw_res_items(unsigned int *count)
{
    static const std::vector<const R_RES_ITEM *> all = [] {
        static const R_SW_REG_FN kRegistry[] = {
#define R_SW_ENTRY(fn) fn,
            R_SW_REGISTRY(R_SW_ENTRY)
#undef R_SW_ENTRY
        };
        std::vector<const R_RES_ITEM *> v;
        for (R_SW_REG_FN fn : kRegistry)
            for (const R_RES_ITEM *const *p = fn ? fn() : nullptr; p && *p; ++p)
                v.push_back(*p);
        v.push_back(nullptr);
        return v;
    }();
    if (count)
        *count = static_cast<unsigned int>(all.size() - 1);
    return all.data();
}
