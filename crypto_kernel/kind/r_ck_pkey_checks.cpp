/*
 * The key-pair consistency test the public-key kinds share: it signs
 * a fixed text with one key and verifies it with the other through
 * signature objects of the crypto context.
 */
#include "crypto_kernel/kind/r_ck_kind.h"

#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/provider/r_cr_class.h"

namespace {

/* The text the consistency test signs (the trailing space belongs to it). */
constexpr unsigned char kPairwiseText[] = {'T', 'h', 'e', ' ', 'q', 'u', 'i', 'c', 'k', ' ',
                                           'b', 'r', 'o', 'w', 'n', ' ', 'f', 'o', 'x', ' '};
constexpr int kInfoBlinding = 40103;

/* A signature object of alg for one direction, initialised with key. */
int signer_new(R_CR_CTX *ctx, R_MEM *mem, int32_t alg, uint32_t dir, void *key, R_CR **out)
{
    R_CR_NEW_REQUEST req = {R_CR_CLASS_SIGNATURE, mem, alg, dir, out};
    int st = ctx->method->ctrl(ctx, R_CR_CTX_CTRL_NEW_CR, 0, &req);
    if (st)
        return st;
    R_CR_INIT_KEYED init = {dir == R_CR_DIR_SIGN ? 1 : 0, key};
    st = r_ck_cr_desc_init(*out, &init);
    if (st) {
        r_ck_cr_free(*out);
        *out = nullptr;
    }
    return st;
}

}  // namespace

extern "C" {

int r_ck_pkey_pairwise_test(R_CR_CTX *ctx, int32_t alg, void *signing_key, void *verifying_key)
{
    if (!ctx || !ctx->method || !ctx->method->ctrl || !ctx->method->get_info || !signing_key || !verifying_key)
        return R_ERROR_NULL_ARG;
    R_MEM *mem = nullptr;
    ctx->method->get_info(ctx, R_CR_CTX_INFO_MEM, &mem);
    R_CR *signer = nullptr, *verifier = nullptr;
    unsigned char *sig = nullptr;
    unsigned int sig_len = 0;
    int result = R_ERROR_FAILED;
    int st = signer_new(ctx, mem, alg, R_CR_DIR_SIGN, signing_key, &signer);
    if (!st) {
        /* the test's own signature needs no blinding */
        int32_t off = 0;
        R_KALG *o = r_ck_obj(signer);
        o->method->set_info(o, kInfoBlinding, &off);
    }
    const auto sign = reinterpret_cast<R_CK_OP_IO>(r_ck_cr_slot(signer, R_CK_SLOT_ONESHOT));
    if (!st && !sign)
        st = R_ERROR_INIT_NOT_CALLED;
    if (!st)
        st = sign(r_ck_obj(signer), kPairwiseText, sizeof kPairwiseText, nullptr, &sig_len);
    if (!st)
        st = R_MEM_alloc(mem, sig_len, reinterpret_cast<void **>(&sig));
    if (!st)
        st = sign(r_ck_obj(signer), kPairwiseText, sizeof kPairwiseText, sig, &sig_len);
    if (!st)
        st = signer_new(ctx, mem, alg, R_CR_DIR_VERIFY, verifying_key, &verifier);
    const auto verify = reinterpret_cast<R_CK_OP_VERIFY>(r_ck_cr_slot(verifier, R_CK_SLOT_VERIFY_ONESHOT));
    if (!st && !verify)
        st = R_ERROR_INIT_NOT_CALLED;
    if (!st)
        st = verify(r_ck_obj(verifier), kPairwiseText, sizeof kPairwiseText, sig, sig_len, &result);
    if (!st)
        st = result; /* 0 when the signature verified */
    if (sig)
        R_MEM_free(mem, sig);
    if (signer)
        r_ck_cr_free(signer);
    if (verifier)
        r_ck_cr_free(verifier);
    return st;
}

}  // extern "C"
