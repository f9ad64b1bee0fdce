// "R_CR digest": a filter that digests every byte passing through it in
// either direction, so that a caller can hash a message while it streams
// (the CMS code keeps one per digest algorithm on its chain).

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/bio/bio_int.h"
#include "source/common/bio/lib_ctx_link.h"
#include "source/common/crypto/r_cr_int.h"

namespace {

// Information 4 of a crypto context: the library context it was made from.
constexpr int kCrCtxInfoLibCtx = 4;

struct DigestFilter {
    R_BIO_FILTER base;
    R_CR_CTX *cr_ctx;  // one reference held by the filter
    R_CR *digest;      // class 3
    int32_t alg_id;
    uint64_t bytes_read;
};

DigestFilter *dg(R_BIO *bio)
{
    return reinterpret_cast<DigestFilter *>(bio);
}

int cr_ctx_add_ref(R_CR_CTX *ctx)
{
    if (ctx->method == nullptr || ctx->method->ctrl == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return ctx->method->ctrl(ctx, R_CR_CTX_CTRL_ADD_REF, 0, nullptr);
}

int digest_free(R_BIO *bio)
{
    if (!r_bio_filter_release(bio))
        return 1;
    DigestFilter *f = dg(bio);
    R_CR_delete(&f->digest);
    R_CR_CTX_free(f->cr_ctx);
    f->cr_ctx = nullptr;
    r_bio_filter_destroy(bio, sizeof(DigestFilter));
    return 1;
}

int digest_write(R_BIO *bio, const void *data, int len)
{
    DigestFilter *f = dg(bio);
    R_BIO *next = f->base.next;
    if (data == nullptr || len < 0)
        return -1;
    int n = R_BIO_write(next, data, len);
    r_bio_copy_retry_ex(bio, next);
    if (n > 0 && R_CR_digest_update(f->digest, static_cast<const unsigned char *>(data),
                                    static_cast<unsigned int>(n)) != R_ERROR_NONE)
        return -1;
    return n;
}

int digest_read(R_BIO *bio, void *buf, int len)
{
    DigestFilter *f = dg(bio);
    R_BIO *next = f->base.next;
    // A null buffer would let the next stream report bytes that never
    // reached us; they could not be digested.
    if (buf == nullptr || len < 0)
        return -1;
    int n = R_BIO_read(next, buf, len);
    r_bio_copy_retry_ex(bio, next);
    if (n > 0) {
        if (R_CR_digest_update(f->digest, static_cast<const unsigned char *>(buf), static_cast<unsigned int>(n)) !=
            R_ERROR_NONE)
            return -1;
        f->bytes_read += static_cast<uint64_t>(n);
    }
    return n;
}

// The digest value of everything that passed since the last value (or
// restart); the digest object starts over afterwards.
int digest_gets(R_BIO *bio, char *buf, int size)
{
    DigestFilter *f = dg(bio);
    int32_t need = 0;
    if (buf == nullptr || R_CR_get_info(f->digest, R_CR_INFO_ID_MAC_LEN, &need) != R_ERROR_NONE || need <= 0 ||
        size < need)
        return -1;
    unsigned int len = static_cast<unsigned int>(size);
    if (R_CR_digest_final(f->digest, reinterpret_cast<unsigned char *>(buf), &len) != R_ERROR_NONE)
        return -1;
    return static_cast<int>(len);
}

long digest_ctrl(R_BIO *bio, int cmd, long num, void *ptr)
{
    DigestFilter *f = dg(bio);
    switch (cmd) {
    case R_BIO_CTRL_DIGEST_READ_ANY: return f->bytes_read > 0 ? 1 : 0;
    case R_BIO_CTRL_RESTART:
        if (R_CR_digest_init(f->digest) != R_ERROR_NONE)
            return 0;
        f->bytes_read = 0;
        return 1;
    default:
        // 7 (next stream with a reference) is among the common commands.
        return r_bio_ctrl_common(bio, cmd, num, ptr, f->base.next);
    }
}

const R_BIO_METHOD kDigestMethod = {
    R_BIO_TYPE_DIGEST, "R_CR digest", digest_free, digest_write, digest_read, nullptr, digest_gets, digest_ctrl,
};

}  // namespace

extern "C" int r_bio_new_digest_filter(R_LIB_CTX *lib_ctx, R_CR_CTX *cr_ctx, R_MEM *mem, uint32_t flags, int alg_id,
                                       R_BIO *next, R_BIO **out)
{
    if (next == nullptr || out == nullptr || (lib_ctx == nullptr && cr_ctx == nullptr))
        return R_ERROR_NULL_ARG;
    if (lib_ctx == nullptr) {
        // Only needed for the memory object when the crypto context has none.
        if (R_CR_CTX_get_info(cr_ctx, kCrCtxInfoLibCtx, &lib_ctx) != R_ERROR_NONE)
            lib_ctx = nullptr;
    }
    if (mem == nullptr && cr_ctx != nullptr && R_CR_CTX_get_info(cr_ctx, R_CR_CTX_INFO_MEM, &mem) != R_ERROR_NONE)
        mem = nullptr;
    if (mem == nullptr && lib_ctx != nullptr && r_bio_lib_ctx_memory(lib_ctx, &mem) != R_ERROR_NONE)
        mem = nullptr;
    if (mem == nullptr)
        mem = next->mem;

    int st = R_ERROR_NONE;
    R_CR_CTX *ctx = cr_ctx;
    if (ctx != nullptr)
        st = cr_ctx_add_ref(ctx);
    else
        st = R_CR_CTX_new_ef(lib_ctx, mem, &ctx);
    if (st != R_ERROR_NONE)
        return st;

    R_CR *digest = nullptr;
    st = R_CR_new_ef(ctx, mem, R_CR_CLASS_DIGEST, alg_id, 0, &digest);
    if (st == R_ERROR_NONE)
        st = R_CR_digest_init(digest);
    R_BIO *bio = nullptr;
    if (st == R_ERROR_NONE)
        st = r_bio_filter_new(mem, sizeof(DigestFilter), &kDigestMethod, 0, next, &bio);
    if (st != R_ERROR_NONE) {
        // Nothing of the failed filter is kept; the next stream is untouched.
        R_CR_free(digest);
        R_CR_CTX_free(ctx);
        return st;
    }
    DigestFilter *f = dg(bio);
    f->cr_ctx = ctx;
    f->digest = digest;
    f->alg_id = alg_id;
    f->bytes_read = 0;
    if ((flags & R_BIO_FILTER_REF_NEXT) != 0)
        r_bio_up_ref(next);
    *out = bio;
    return R_ERROR_NONE;
}
