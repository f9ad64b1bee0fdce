// Signing a certificate or request with a private key (kind 3) and checking
// its signature with the issuer's public key (kind 2). The signature's shape
// is checked against the key before any arithmetic runs.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_alg_params.h"
#include "source/common/crypto/r_alg_params_int.h"
#include "source/common/oid/r_oid_int.h"

#include <new>

using namespace r_cert_item;

namespace {

// Connects a certificate's stored items with the signature operations of the crypto context.
// verify collects the signed part, algorithm and signature through get_info and passes them to
// r_sig_verify. sign obtains parameters from r_sig_params_new, stores the algorithm, reads the
// signed part, signs it with r_sig_sign and stores the result. The r_sig_ routines take plain
// buffers and a key, so they need no certificate. Params and Op release what they hold on
// whichever path a routine returns.
constexpr int kBitsPerByte = 8;
// The ids are consecutive: id minus kCallerItemFirst is the index into the pass array, and
// r_sig_verify adds that index to kOpPassFirst.
constexpr int kCallerItemFirst = R_CERT_INFO_CALLER_PROVIDER;
constexpr int kCallerItemLast = R_CERT_INFO_CALLER_END;
constexpr int kOpPassFirst = R_ALG_PARAMS_INFO_PASS_1;

// Owns the parameters until the scope ends. It must not be copied, as both copies would free the
// same object; r_sig_params_new gives ownership away by clearing p.
struct Params {
    R_ALG_PARAMS *p = nullptr;
    ~Params()
    {
        R_ALG_PARAMS_free(p);
    }
};

// Owns an operation the same way. Where it is declared after a Params it is destroyed first, so
// the operation goes before the parameters that were stored into it.
struct Op {
    R_CR *p = nullptr;
    ~Op()
    {
        R_CR_delete(&p);
    }
};

// Returns null when the certificate has no context; the callers report that as R_ERROR_FAILED.
// cert itself must not be null.
R_CR_CTX *cr_ctx_of(R_CERT *cert)
{
    return cert->ctx != nullptr ? cert->ctx->cr_ctx : nullptr;
}

/* DSA and ECDSA signatures: SEQUENCE { r INTEGER, s INTEGER } and nothing
 * more. */
bool good_dsa_signature(const r_bytes_vec &sig)
{
    r_der::Elem seq, r, s;
    // Comparing the total with the size refuses trailing bytes: 30 06 02 01 05 02 01 07 is 8
    // octets and passes, while a ninth octet fails.
    if (r_der::read(sig.data(), sig.size(), &seq) != R_ERROR_NONE || seq.total() != sig.size() ||
        !seq.is(r_der::kUniversal, true, r_der::kTagSequence))
        return false;
    r_der::Cursor c(seq);
    // The order matters: r and s are examined only after both reads have succeeded and nothing
    // follows them.
    return c.next(&r) == R_ERROR_NONE && c.next(&s) == R_ERROR_NONE && c.done() && r_der::non_negative_integer(r) &&
           r_der::non_negative_integer(s);
}

int check_signature_shape(R_PKEY *key, int key_type, const r_bytes_vec &sig)
{
    if (key_type == R_PKEY_TYPE_RSA) {
        const int bits = R_PKEY_get_size(key);
        // The size is in bits and rounds up to whole octets: 2048 gives 2055 / 8 = 256, and 1025
        // gives 1032 / 8 = 129. The signature must have exactly that length, leading zeros
        // included.
        if (bits <= 0 || sig.size() != static_cast<size_t>((bits + kBitsPerByte - 1) / kBitsPerByte))
            return R_ERROR_BAD_DATA;
        return R_ERROR_NONE;
    }
    if (key_type == R_PKEY_TYPE_DSA || key_type == R_PKEY_TYPE_ECC)
        return good_dsa_signature(sig) ? R_ERROR_NONE : R_ERROR_BAD_DATA;
    // Other key types have no shape rule here; their signatures go to the operation as they are.
    return R_ERROR_NONE;
}

/* Hands the parameters (the PSS salt length) to the operation once its key
 * is set, when the operation takes them. */
int store_params(R_ALG_PARAMS *params, R_CR *op)
{
    return R_ALG_PARAMS_ctrl(params, R_ALG_PARAMS_CTRL_STORE, 0, op);
}

// The return value says whether the check could be carried out and result whether the signature
// matched. result is cleared before the other arguments are tested, so an early error leaves it at
// 0.
int verify(R_CERT *cert, R_PKEY *issuer_key, int *result)
{
    if (result == nullptr)
        return R_ERROR_NULL_ARG;
    *result = 0;
    if (cert == nullptr || issuer_key == nullptr)
        return R_ERROR_NULL_ARG;
    if (cr_ctx_of(cert) == nullptr)
        return R_ERROR_FAILED;
    R_CERT_INFO_TYPED tbs{}, alg{}, sig{};
    int st = cert->method->get_info(cert, R_CERT_INFO_TBS, &tbs);
    if (st == R_ERROR_NONE)
        st = cert->method->get_info(cert, R_CERT_INFO_SIG_ALG, &alg);
    if (st == R_ERROR_NONE)
        st = cert->method->get_info(cert, R_CERT_INFO_SIGNATURE, &sig);
    if (st != R_ERROR_NONE)
        return st;
    R_ITEM pass[R_SIG_PASS_ITEMS] = {};
    static_assert(kCallerItemLast - kCallerItemFirst + 1 == R_SIG_PASS_ITEMS, "one pass item per caller item");
    // Items that are not set keep a null data pointer, which r_sig_verify skips. Those that are
    // set are borrowed from the certificate and not copied, so it must stay unchanged during the
    // call.
    for (int id = kCallerItemFirst; id <= kCallerItemLast; ++id) {
        const r_cert_field *f = r_cert_field_get(cert, id);
        if (f != nullptr)
            pass[id - kCallerItemFirst] = {static_cast<unsigned int>(f->bytes.size()),
                                           const_cast<unsigned char *>(f->bytes.data())};
    }
    return r_sig_verify(cr_ctx_of(cert), cert->mem, alg.data, alg.len, issuer_key, pass, tbs.data, tbs.len, sig.data,
                        sig.len, result);
}

// Needs the only reference, because it rewrites the algorithm, the signature and the cached
// encoding in place.
int sign(R_CERT *cert, R_PKEY *key, int sig_alg)
{
    if (cert == nullptr || key == nullptr)
        return R_ERROR_NULL_ARG;
    if (r_cert_ref_count(&cert->refs) != 1)
        return R_ERROR_DENIED;
    R_CR_CTX *cr = cr_ctx_of(cert);
    if (cr == nullptr)
        return R_ERROR_FAILED;
    Params params;
    R_ITEM der = {0, nullptr};
    // Comes before the first change to the object, so an algorithm that does not fit the key
    // leaves the certificate as it was.
    int st = r_sig_params_new(cr, cert->mem, sig_alg, key, &params.p, &der);
    if (st != R_ERROR_NONE)
        return st;
    const bool request = cert->type == R_CERT_TYPE_REQUEST;
    // The algorithm has to be stored before the signed part is read, since in a certificate the
    // signed part itself names the algorithm.
    r_cert_put(cert, kSigAlg, r_der::kTagSequence, der.data, der.len);
    // A request names its algorithm once, outside the signed part, and keeps a second item for the
    // signature tail. A certificate names it inside and outside, and both must agree.
    if (request)
        r_cert_put(cert, kSigAlgCopy, r_der::kTagOid, der.data, der.len);
    else
        r_cert_put(cert, kOuterSigAlg, r_der::kTagSequence, der.data, der.len);
    r_cert_mark_changed(cert);

    R_CERT_INFO_TYPED tbs{};
    st = cert->method->get_info(cert, R_CERT_INFO_TBS, &tbs);
    if (st != R_ERROR_NONE)
        return st;
    r_bytes_vec signature;
    try {
        const r_bytes_vec signed_part(tbs.data, tbs.data + tbs.len);
        st = r_sig_sign(cr, cert->mem, params.p, key, signed_part.data(), signed_part.size(), &signature);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    if (st != R_ERROR_NONE)
        return st;
    // Both signature items get the same bytes, as they do when a request is decoded, and must be
    // in place before the tail is built.
    r_cert_put(cert, kSignature, r_der::kTagBitString, signature.data(), signature.size());
    r_cert_put(cert, kSignatureCopy, r_der::kTagBitString, signature.data(), signature.size());
    r_cert_build_sig_tail(cert, request ? kSigAlgCopy : kSigAlg);
    // The old encoding carries the old signature, so it is dropped before the encoding is asked
    // for again below.
    cert->items.erase(kWhole);
    cert->enc_len = 0;
    /* The signer holds the only reference: the whole encoding is kept now,
     * so that a read of the certificate once shared never has to store it. */
    R_CERT_INFO_TYPED whole{};
    return cert->method->get_info(cert, R_CERT_INFO_ENCODING, &whole);
}

}  // namespace

// Callers need both outputs. R_ERROR_NONE with result 0 means that the signature does not match,
// while a signature of the wrong shape comes back as R_ERROR_BAD_DATA. The data may be null only
// when its length is 0.
int r_sig_verify(R_CR_CTX *cr, R_MEM *mem, const unsigned char *alg, unsigned int alg_len, R_PKEY *key,
                 const R_ITEM *pass, const unsigned char *data, unsigned int len, const unsigned char *sig,
                 unsigned int sig_len, int *result)
{
    if (result == nullptr)
        return R_ERROR_NULL_ARG;
    *result = 0;
    if (cr == nullptr || alg == nullptr || key == nullptr || (data == nullptr && len != 0) || sig == nullptr)
        return R_ERROR_NULL_ARG;
    Params params;
    int st = r_alg_params_new_from_der(cr, mem, R_CR_CLASS_SIGNATURE, r_oid_table_signatures(), nullptr, 0, alg_len,
                                       alg, nullptr, &params.p);
    if (st != R_ERROR_NONE)
        return st;
    int32_t alg_id = 0, digest = 0, scheme = 0, key_type = -1;
    st = R_ALG_PARAMS_get_info(params.p, R_ALG_PARAMS_INFO_ALG_ID, &alg_id);
    if (st == R_ERROR_NONE)
        st = r_sig_alg_map(alg_id, &digest, &scheme, &key_type);
    if (st != R_ERROR_NONE)
        return st;
    const int have = R_PKEY_get_type(key);
    // r_sig_params_new treats the same mismatch as an error, because a signer has chosen the wrong
    // key; here it is merely a negative answer.
    if (have != key_type)
        return R_ERROR_NONE; /* another kind of key cannot have made it */
    const r_bytes_vec signature(sig, sig + sig_len);
    st = check_signature_shape(key, have, signature);
    if (st != R_ERROR_NONE)
        return st;
    Op op;
    st = R_CR_new_ef(cr, mem, R_CR_CLASS_SIGNATURE, alg_id, 0, &op.p);
    if (st != R_ERROR_NONE)
        return st;
    // pass may be null as a whole. Each entry that is set goes to the operation before the key
    // does.
    for (int i = 0; pass != nullptr && i < R_SIG_PASS_ITEMS; ++i) {
        if (pass[i].data == nullptr)
            continue;
        R_ITEM item = pass[i];
        R_CR_set_info(op.p, kOpPassFirst + i, &item);
    }
    st = R_CR_verify_init(op.p, key);
    if (st == R_ERROR_NONE)
        st = store_params(params.p, op.p);
    // Starts as a mismatch, so result becomes 1 only if the operation reports 0 itself.
    int mismatch = 1;
    if (st == R_ERROR_NONE)
        st = R_CR_verify(op.p, data, len, signature.data(), static_cast<unsigned int>(signature.size()), &mismatch);
    if (st == R_ERROR_BAD_DATA || st == R_ERROR_FAILED)
        return R_ERROR_NONE; /* the operation refused the signature: it does not verify */
    if (st != R_ERROR_NONE)
        return st;
    *result = mismatch == 0 ? 1 : 0;
    return R_ERROR_NONE;
}

// Checks that the algorithm suits the key, then creates the parameters and reads out their DER
// form. *out is written only on success, and from then on the caller frees it.
int r_sig_params_new(R_CR_CTX *cr, R_MEM *mem, int sig_alg, R_PKEY *key, R_ALG_PARAMS **out, R_ITEM *der)
{
    if (cr == nullptr || key == nullptr || out == nullptr || der == nullptr)
        return R_ERROR_NULL_ARG;
    int32_t digest = 0, scheme = 0, key_type = -1;
    int st = r_sig_alg_map(sig_alg, &digest, &scheme, &key_type);
    if (st != R_ERROR_NONE)
        return st;
    if (R_PKEY_get_type(key) != key_type)
        return R_ERROR_BAD_VALUE;
    Params params;
    st = R_CR_new_from_impl(cr, mem, sig_alg, R_CR_CLASS_SIGNATURE, &params.p);
    if (st == R_ERROR_NONE)
        st = R_ALG_PARAMS_ctrl(params.p, R_ALG_PARAMS_CTRL_GET_DER, 0, der);
    if (st != R_ERROR_NONE)
        return st;
    *out = params.p;
    // Clearing the guard keeps its destructor from freeing the object the caller now owns.
    params.p = nullptr;
    return R_ERROR_NONE;
}

// Takes the algorithm from the parameters, so that the operation and the parameters cannot
// disagree. sig is meaningful only when the call succeeds.
int r_sig_sign(R_CR_CTX *cr, R_MEM *mem, R_ALG_PARAMS *params, R_PKEY *key, const unsigned char *data, size_t len,
               r_bytes_vec *sig)
{
    if (cr == nullptr || params == nullptr || key == nullptr || sig == nullptr || (data == nullptr && len != 0))
        return R_ERROR_NULL_ARG;
    int32_t alg = 0;
    int st = R_ALG_PARAMS_get_info(params, R_ALG_PARAMS_INFO_ALG_ID, &alg);
    Op op;
    if (st == R_ERROR_NONE)
        st = R_CR_new_ef(cr, mem, R_CR_CLASS_SIGNATURE, alg, 0, &op.p);
    if (st == R_ERROR_NONE)
        st = R_CR_sign_init(op.p, key);
    if (st == R_ERROR_NONE)
        st = store_params(params, op.p);
    int32_t sig_len = 0;
    // The length is asked for after the key is set, as it can depend on the key.
    if (st == R_ERROR_NONE)
        st = R_CR_get_info(op.p, R_CR_INFO_ID_SIG_LEN, &sig_len);
    if (st != R_ERROR_NONE)
        return st;
    // Must come before the cast, which would turn a negative length into a huge size.
    if (sig_len <= 0)
        return R_ERROR_FAILED;
    try {
        sig->resize(static_cast<size_t>(sig_len));
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    // Goes in as the room available and comes back as the octets written. DSA and ECDSA signatures
    // vary in length: with room for 72 and 70 written, sig is cut to 70.
    unsigned int out_len = static_cast<unsigned int>(sig->size());
    st = R_CR_sign(op.p, data, static_cast<unsigned int>(len), sig->data(), &out_len);
    if (st != R_ERROR_NONE)
        return st;
    sig->resize(out_len);
    return R_ERROR_NONE;
}

// Decodes an AlgorithmIdentifier as r_sig_verify does, with the certificate's own context and
// memory. The caller frees *out.
int r_cert_alg_params_from_der(R_CERT *cert, const unsigned char *der, unsigned int len, R_ALG_PARAMS **out)
{
    if (cert == nullptr || der == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CR_CTX *cr = cr_ctx_of(cert);
    if (cr == nullptr)
        return R_ERROR_FAILED;
    return r_alg_params_new_from_der(cr, cert->mem, R_CR_CLASS_SIGNATURE, r_oid_table_signatures(), nullptr, 0, len,
                                     der, nullptr, out);
}

const R_CERT_VERIFY_METHOD r_cert_verify_method = {1, verify};
const R_CERT_SIGN_METHOD r_cert_sign_method = {2, sign};
