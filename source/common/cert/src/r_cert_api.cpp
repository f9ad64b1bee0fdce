// The public certificate and time functions: argument checks, the method
// lookups by certificate type, channel formats, comparison and digests.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/base64/r_base64_int.h"

#include <cstring>
#include <new>
#include "source/common/time/r_time_int.h"

namespace {

/* The most bytes a certificate read from a channel may take. */
constexpr size_t kMaxReadBytes = 16u << 20;
// Bytes taken per R_BIO_read call, so read_all overshoots kMaxReadBytes (16u << 20, or 16,777,216)
// by at most 256 in its check and the sum there cannot wrap.
constexpr int kReadChunk = 256;
constexpr unsigned int kPemLabelSize = 256;
constexpr unsigned int kPemWriteLabelSize = 40;
// Used by R_CERT_write_bio for base64 output when the caller passes no options.
constexpr int kDefaultLineStyle = R_BASE64_LINE_LF;

// Tells a context from a certificate by its first pointer-sized word, which is compared with the
// address of r_cert_ctx_method. This needs the method pointer to stay the first member of both
// structures, because R_CERT_get_info accepts either as void *.
bool is_ctx(void *obj)
{
    return *static_cast<const void *const *>(obj) == &r_cert_ctx_method;
}

// Finds the method table of one kind for the certificate's own type. T must be the table type that
// belongs to kind, since the cast below is unchecked.
template <typename T>
int type_table(R_CERT *cert, int kind, const T **out)
{
    const void *table = nullptr;
    int st = r_cert_ctx_get_type_method(cert, kind, &table);
    // A missing table means the type lacks this operation, so callers see "not supported"; other
    // errors pass through unchanged.
    if (st != R_ERROR_NONE)
        return st == R_ERROR_NOT_FOUND ? R_ERROR_NOT_SUPPORTED : st;
    *out = static_cast<const T *>(table);
    return R_ERROR_NONE;
}

// Fetches the raw encoded time under id, then has the converter registered for this certificate
// type turn it into the caller's R_TIME.
int cert_time(R_CERT *cert, int id, R_TIME *time)
{
    if (cert == nullptr || time == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_INFO_TYPED t{};
    int st = R_CERT_get_info(cert, id, &t);
    if (st != R_ERROR_NONE)
        return st;
    const R_CERT_ITEM_TO_TIME_METHOD *m = nullptr;
    st = type_table(cert, R_CERT_KIND_ITEM_TO_TIME, &m);
    if (st != R_ERROR_NONE)
        return st;
    // The item only points at the bytes reported by R_CERT_get_info; nothing is copied before the
    // conversion.
    R_CERT_TIME_ITEM item{t.type, t.len, t.data};
    return m->convert(&item, time);
}

// Hands out the certificate's name object with one more reference, not a copy. The caller has to
// drop that reference with R_CERT_NAME_delete, as name_string does.
int cert_name(R_CERT *cert, int id, R_CERT_NAME **out)
{
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_NAME *name = nullptr;
    int st = R_CERT_get_info(cert, id, &name);
    if (st != R_ERROR_NONE)
        return st;
    st = R_CERT_NAME_add_ref(name);
    // The output is set only once the reference is held, so a failure leaves the caller's pointer
    // as it was.
    if (st == R_ERROR_NONE)
        *out = name;
    return st;
}

int name_string(R_CERT *cert, int id, unsigned int size, char *buffer)
{
    if (cert == nullptr || buffer == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_NAME *name = nullptr;
    int st = cert_name(cert, id, &name);
    if (st != R_ERROR_NONE)
        return st;
    st = R_CERT_NAME_to_string(name, size, buffer);
    // Drops the reference taken by cert_name whether or not the text fitted, so the status is kept
    // in st until afterwards.
    R_CERT_NAME_delete(&name);
    return st;
}

// Appends to out until a read yields nothing more. It can succeed with out still empty, which
// R_CERT_read_bio_ef tests for itself.
int read_all(R_BIO *bio, r_bytes_vec &out)
{
    unsigned char chunk[kReadChunk];
    for (;;) {
        const int n = R_BIO_read(bio, chunk, kReadChunk);
        if (n < 1)
            return R_ERROR_NONE;
        // Checked before the insert, so out never grows past the limit. On this error the bytes
        // gathered so far stay in out.
        if (out.size() + static_cast<size_t>(n) > kMaxReadBytes)
            return R_ERROR_BAD_LENGTH;
        out.insert(out.end(), chunk, chunk + n);
    }
}

// Writes the block in one call; a short write is reported as an I/O error and not continued.
int write_all(R_BIO *bio, const void *data, size_t len)
{
    if (len == 0)
        return R_ERROR_NONE;
    // R_BIO_write takes an int count, so a longer block would change value in the cast below.
    if (len > INT32_MAX)
        return R_ERROR_BAD_LENGTH;
    const int n = R_BIO_write(bio, data, static_cast<int>(len));
    return n == static_cast<int>(len) ? R_ERROR_NONE : R_ERROR_IO;
}

// Owns a block from an R_MEM and frees it on scope exit, which covers the early returns in the
// functions using it. Set mem before data is filled, to the same R_MEM the block comes from. With
// data still null nothing is freed. Use it as a local only: a copy would free the block twice.
struct MemBlock {
    R_MEM *mem = nullptr;
    unsigned char *data = nullptr;
    unsigned int len = 0;
    ~MemBlock()
    {
        if (data != nullptr)
            R_MEM_free(mem, data);
    }
};

}  // namespace

extern "C" {

// Parses an encoding by looking up the parser for the requested type in the context. The other
// from_binary functions end here, as do the channel readers. A null mem is passed on as it is.
int R_CERT_from_binary_ef(R_CERT_CTX *ctx, R_MEM *mem, int flags, int type, unsigned int len, const unsigned char *data,
                          unsigned int *consumed, R_CERT **out)
{
    if (ctx == nullptr || data == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const void *table = nullptr;
    // No certificate exists yet, so type_table cannot be used; the lookup goes by the caller's
    // type, with the same change of "not found" to "not supported".
    int st = r_cert_type_method_lookup(ctx, R_CERT_KIND_FROM_BINARY, type, &table);
    if (st != R_ERROR_NONE)
        return st == R_ERROR_NOT_FOUND ? R_ERROR_NOT_SUPPORTED : st;
    unsigned int used = 0;
    st = static_cast<const R_CERT_FROM_BINARY_METHOD *>(table)->from_binary(ctx, mem, flags, type, len, data, &used,
                                                                            out);
    // consumed is optional and is written only on success, so a failed parse leaves the caller's
    // count alone.
    if (st == R_ERROR_NONE && consumed != nullptr)
        *consumed = used;
    return st;
}

int R_CERT_from_binary_typed(R_CERT_CTX *ctx, int flags, int type, unsigned int len, const unsigned char *data,
                             unsigned int *consumed, R_CERT **out)
{
    return R_CERT_from_binary_ef(ctx, nullptr, flags, type, len, data, consumed, out);
}

int R_CERT_from_binary(R_CERT_CTX *ctx, int flags, int type, unsigned int len, const unsigned char *data,
                       unsigned int *consumed, R_CERT **out)
{
    return R_CERT_from_binary_ef(ctx, nullptr, flags, type, len, data, consumed, out);
}

// A request is handled as a certificate object whose type is fixed to R_CERT_TYPE_REQUEST.
int R_CERT_REQ_from_binary(R_CERT_CTX *ctx, int flags, unsigned int len, const unsigned char *data,
                           unsigned int *consumed, R_CERT_REQ **out)
{
    return R_CERT_from_binary_ef(ctx, nullptr, flags, R_CERT_TYPE_REQUEST, len, data, consumed, out);
}

// Encodes into a caller's buffer. A null buffer is allowed through because R_CERT_to_binary uses
// it, with size 0, to ask for the length.
int r_cert_to_binary(R_CERT *cert, unsigned int size, unsigned char *buffer, unsigned int *out_len)
{
    if (cert == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    const R_CERT_TO_BINARY_METHOD *m = nullptr;
    int st = type_table(cert, R_CERT_KIND_TO_BINARY, &m);
    if (st != R_ERROR_NONE)
        return st;
    return m->to_binary(cert, size, buffer, out_len);
}

// Encodes into a new block in two passes: the first gets the length, the second fills a block of
// that size. On success the caller owns the block and must free it through the certificate's own
// R_MEM. Both outputs stay untouched on failure.
int R_CERT_to_binary(R_CERT *cert, unsigned char **out, unsigned int *out_len)
{
    if (cert == nullptr || out == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    unsigned int len = 0;
    int st = r_cert_to_binary(cert, 0, nullptr, &len);
    if (st != R_ERROR_NONE)
        return st;
    R_MEM *mem = nullptr;
    // The block comes from the certificate's allocator, which is why callers in this code set
    // MemBlock::mem to cert->mem.
    st = R_CERT_get_info(cert, R_CERT_INFO_MEM, &mem);
    if (st != R_ERROR_NONE)
        return st;
    void *block = nullptr;
    st = R_MEM_alloc(mem, len, &block);
    if (st != R_ERROR_NONE)
        return st;
    // len goes in by value as the capacity and comes back through the pointer as the length
    // actually written.
    st = r_cert_to_binary(cert, len, static_cast<unsigned char *>(block), &len);
    if (st != R_ERROR_NONE) {
        R_MEM_free(mem, block);
        return st;
    }
    *out = static_cast<unsigned char *>(block);
    *out_len = len;
    return R_ERROR_NONE;
}

// A null certificate is an error here, unlike in R_CERT_clear_status, where it counts as success.
int R_CERT_delete(R_CERT *cert)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    if (cert->method == nullptr || cert->method->free_cert == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return cert->method->free_cert(cert);
}

int R_CERT_dup_ef(R_CERT *cert, R_MEM *mem, int flags, R_CERT **out)
{
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    if (cert->method == nullptr || cert->method->dup == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return cert->method->dup(cert, mem, flags, out);
}

int R_CERT_dup(R_CERT *cert, int flags, R_CERT **out)
{
    return R_CERT_dup_ef(cert, nullptr, flags, out);
}

int R_CERT_ctrl(R_CERT *cert, int cmd, void *arg)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    return cert->method->ctrl(cert, cmd, arg);
}

// Answers for a certificate or a context. The type that out must point to depends on id: cert_time
// passes an R_CERT_INFO_TYPED, cert_name an R_CERT_NAME *, and R_CERT_to_binary an R_MEM *.
// Nothing here checks that they match.
int R_CERT_get_info(void *cert_or_ctx, int id, void *out)
{
    if (cert_or_ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    if (is_ctx(cert_or_ctx))
        return R_CERT_CTX_get_info(static_cast<R_CERT_CTX *>(cert_or_ctx), id, out);
    R_CERT *cert = static_cast<R_CERT *>(cert_or_ctx);
    if (cert->method == nullptr || cert->method->get_info == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return cert->method->get_info(cert, id, out);
}

// Copies a byte-valued answer into a caller's buffer; a null buffer asks for the length only. Note
// that out_len comes before size in the argument list.
int R_CERT_get_info_bytes(R_CERT *cert, int id, unsigned char *buffer, unsigned int *out_len, unsigned int size)
{
    if (cert == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    const unsigned char *data = nullptr;
    unsigned int len = 0;
    // These ids are answered as an R_ITEM, while the ones in kTypedIds are answered as an
    // R_CERT_INFO_TYPED. A new id must go into the list that matches its structure, or the length
    // and pointer are read from the wrong places.
    const bool item_form = id == R_CERT_INFO_SERIAL || id == 18 || id == 23 || id == R_CERT_INFO_OUTER_ALG_OID ||
                           id == R_CERT_INFO_INNER_ALG_OID || id == R_CERT_INFO_SAN_EMAIL ||
                           id == R_CERT_INFO_SAN_DNS || id == R_CERT_INFO_SAN_IP || id == R_CERT_INFO_IAN_EMAIL ||
                           id == R_CERT_INFO_IAN_DNS || id == R_CERT_INFO_IAN_IP ||
                           (id >= R_CERT_INFO_CALLER_FIRST && id <= R_CERT_INFO_CALLER_LAST) ||
                           (id >= R_CERT_INFO_CALLER_PROVIDER && id <= R_CERT_INFO_CALLER_END);
    /* Only ids whose answer is bytes: a number or pointer read into a byte
     * record would be taken for a length. */
    static const int kTypedIds[] = {3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 16, 17, 19, 20, 64, 65, 127};
    bool typed_form = false;
    for (int t : kTypedIds)
        typed_form = typed_form || t == id;
    if (!item_form && !typed_form)
        return R_ERROR_BAD_TYPE;
    int st;
    if (item_form) {
        R_ITEM item{0, nullptr};
        st = R_CERT_get_info(cert, id, &item);
        data = item.data;
        len = item.len;
    } else {
        R_CERT_INFO_TYPED t{};
        st = R_CERT_get_info(cert, id, &t);
        data = t.data;
        len = t.len;
    }
    if (st != R_ERROR_NONE)
        return st;
    *out_len = len;
    // The length is stored before this point, so a caller with too small a buffer learns what it
    // needs: with 20 bytes of data and size 16, *out_len is 20 and the result is
    // R_ERROR_BUFFER_TOO_SMALL.
    if (buffer == nullptr)
        return R_ERROR_NONE;
    if (size < len)
        return R_ERROR_BUFFER_TOO_SMALL;
    // An empty answer may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (len > 0)
        std::memcpy(buffer, data, len);
    return R_ERROR_NONE;
}

// value is not checked for null here; what it means for a given id is left to the certificate's
// method.
int R_CERT_set_info(R_CERT *cert, int id, void *value)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    if (cert->method == nullptr || cert->method->set_info == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return cert->method->set_info(cert, id, value);
}

int R_CERT_new_ef(R_CERT_CTX *ctx, R_MEM *mem, int type, R_CERT **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return ctx->method->new_cert(ctx, mem, type, out);
}

int R_CERT_new(R_CERT_CTX *ctx, int type, R_CERT **out)
{
    return R_CERT_new_ef(ctx, nullptr, type, out);
}

int R_CERT_sign(R_CERT *cert, R_PKEY *key, int sig_alg)
{
    if (cert == nullptr || key == nullptr)
        return R_ERROR_NULL_ARG;
    const R_CERT_SIGN_METHOD *m = nullptr;
    int st = type_table(cert, R_CERT_KIND_SIGN, &m);
    if (st != R_ERROR_NONE)
        return st;
    // A sign table can exist with its entry empty, so finding the table is not enough.
    if (m->sign == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return m->sign(cert, key, sig_alg);
}

// *result is cleared before the lookup, so a certificate type without verification leaves it at 0
// beside the error code. From then on the type's verify method sets it.
int R_CERT_verify_signature(R_CERT *cert, R_PKEY *key, int *result)
{
    if (cert == nullptr || key == nullptr || result == nullptr)
        return R_ERROR_NULL_ARG;
    *result = 0;
    const R_CERT_VERIFY_METHOD *m = nullptr;
    int st = type_table(cert, R_CERT_KIND_VERIFY, &m);
    if (st != R_ERROR_NONE)
        return st;
    if (m->verify == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return m->verify(cert, key, result);
}

// Records an error on the certificate itself through the status table of its type;
// R_CERT_next_status reads from the same table and R_CERT_clear_status clears through it.
int R_CERT_CTX_put_error(R_CERT *cert, int library, int function, int reason, const char *file, int line)
{
    if (cert == nullptr)
        return R_ERROR_NULL_ARG;
    const R_CERT_STATUS_METHOD *m = nullptr;
    int st = type_table(cert, R_CERT_KIND_STATUS, &m);
    if (st != R_ERROR_NONE)
        return st;
    return m->record(cert, library, function, reason, file, line);
}

int R_CERT_next_status(R_CERT *cert, int flags, int32_t *out)
{
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_CERT_STATUS_METHOD *m = nullptr;
    int st = type_table(cert, R_CERT_KIND_STATUS, &m);
    if (st != R_ERROR_NONE)
        return st;
    return m->next(cert, flags, out);
}

int R_CERT_clear_status(R_CERT *cert)
{
    if (cert == nullptr)
        return R_ERROR_NONE;
    const R_CERT_STATUS_METHOD *m = nullptr;
    int st = type_table(cert, R_CERT_KIND_STATUS, &m);
    if (st != R_ERROR_NONE)
        return st;
    return m->clear(cert);
}

// Orders two certificates by encoding type, then length, then bytes, and returns -1, 0 or 1. A
// null sorts before any certificate, and two nulls are equal. Length is decided before content, so
// a 300-byte encoding comes before a 500-byte one whatever they hold; this is not plain byte
// order.
int R_CERT_compare(R_CERT *a, R_CERT *b)
{
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    R_CERT_INFO_TYPED x{};
    R_CERT_INFO_TYPED y{};
    // If either encoding cannot be obtained the two count as different, so R_CERT_is_equal gives 0
    // for them.
    if (R_CERT_get_info(a, R_CERT_INFO_ENCODING, &x) != R_ERROR_NONE ||
        R_CERT_get_info(b, R_CERT_INFO_ENCODING, &y) != R_ERROR_NONE)
        return 1;
    if (x.type != y.type)
        return x.type < y.type ? -1 : 1;
    if (x.len != y.len)
        return x.len < y.len ? -1 : 1;
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 below; empty
    // encodings skip the call.
    const int c = x.len == 0 ? 0 : std::memcmp(x.data, y.data, x.len);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int R_CERT_is_equal(R_CERT *a, R_CERT *b)
{
    return R_CERT_compare(a, b) == 0 ? 1 : 0;
}

// Digests the public key information, the to-be-signed part or the whole encoding. With out null
// it only reports the digest length. The digest object is made before either path, so an unusable
// algorithm fails both ways.
int R_CERT_digest_info(R_CERT *cert, int id, int digest_alg, unsigned int size, unsigned char *out,
                       unsigned int *out_len)
{
    if (cert == nullptr || out_len == nullptr)
        return R_ERROR_NULL_ARG;
    if (id != R_CERT_INFO_SPKI && id != R_CERT_INFO_TBS && id != R_CERT_DIGEST_WHOLE)
        return R_ERROR_BAD_VALUE;
    R_CR_CTX *cr_ctx = cert->ctx->cr_ctx;
    R_CR *digest = nullptr;
    int st = R_CR_new_ef(cr_ctx, cert->mem, R_CR_CLASS_DIGEST, digest_alg, 0, &digest);
    if (st != R_ERROR_NONE)
        return st;
    // Length query: the certificate's bytes are not fetched, and the digest object is released
    // before returning.
    if (out == nullptr) {
        int32_t len = 0;
        st = R_CR_get_info(digest, R_CR_INFO_ID_MAC_LEN, &len);
        if (st == R_ERROR_NONE)
            *out_len = static_cast<unsigned int>(len);
        R_CR_delete(&digest);
        return st;
    }
    const unsigned char *data = nullptr;
    unsigned int len = 0;
    // Declared outside the branch because data points into it for the whole-certificate case; it
    // must live until R_CR_digest is done.
    MemBlock whole;
    if (id == R_CERT_DIGEST_WHOLE) {
        whole.mem = cert->mem;
        st = R_CERT_to_binary(cert, &whole.data, &whole.len);
        data = whole.data;
        len = whole.len;
    } else {
        // These parts are used where they lie, with no copy to free.
        R_CERT_INFO_TYPED t{};
        st = R_CERT_get_info(cert, id, &t);
        data = t.data;
        len = t.len;
    }
    if (st == R_ERROR_NONE) {
        *out_len = size;
        // *out_len carries the buffer size into this call and is overwritten through the same
        // pointer.
        st = R_CR_digest(digest, data, len, out, out_len);
    }
    R_CR_delete(&digest);
    return st;
}

int R_CERT_get_fingerprint(R_CERT *cert, int digest_alg, unsigned int size, unsigned char *out, unsigned int *out_len)
{
    return R_CERT_digest_info(cert, R_CERT_DIGEST_WHOLE, digest_alg, size, out, out_len);
}

int R_CERT_get_pkey_ef(R_CERT *cert, R_MEM *mem, int flags, R_PKEY **out)
{
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_CERT_PKEY_METHOD *m = nullptr;
    int st = type_table(cert, R_CERT_KIND_PKEY, &m);
    if (st != R_ERROR_NONE)
        return st;
    return m->get_pkey(cert, mem, flags, out);
}

int R_CERT_get_pkey(R_CERT *cert, int flags, R_PKEY **out)
{
    return R_CERT_get_pkey_ef(cert, nullptr, flags, out);
}

// mem is ignored because the result is the certificate's existing name with a reference added, so
// there is nothing to allocate.
int R_CERT_get_issuer_name_ef(R_CERT *cert, R_MEM *mem, int reserved, R_CERT_NAME **out)
{
    (void)mem;
    (void)reserved;
    return cert_name(cert, R_CERT_INFO_ISSUER_NAME, out);
}

int R_CERT_get_issuer_name(R_CERT *cert, R_CERT_NAME **out)
{
    return cert_name(cert, R_CERT_INFO_ISSUER_NAME, out);
}

int R_CERT_get_subject_name_ef(R_CERT *cert, R_MEM *mem, int reserved, R_CERT_NAME **out)
{
    (void)mem;
    (void)reserved;
    return cert_name(cert, R_CERT_INFO_SUBJECT_NAME, out);
}

int R_CERT_get_subject_name(R_CERT *cert, R_CERT_NAME **out)
{
    return cert_name(cert, R_CERT_INFO_SUBJECT_NAME, out);
}

int R_CERT_issuer_to_string(R_CERT *cert, unsigned int size, char *buffer)
{
    return name_string(cert, R_CERT_INFO_ISSUER_NAME, size, buffer);
}

int R_CERT_subject_to_string(R_CERT *cert, unsigned int size, char *buffer)
{
    return name_string(cert, R_CERT_INFO_SUBJECT_NAME, size, buffer);
}

int R_CERT_get_not_before(R_CERT *cert, R_TIME *time)
{
    return cert_time(cert, R_CERT_INFO_NOT_BEFORE, time);
}

int R_CERT_get_not_after(R_CERT *cert, R_TIME *time)
{
    return cert_time(cert, R_CERT_INFO_NOT_AFTER, time);
}

// Reads one certificate from a channel. DER and base64 input is read to the end first, whereas PEM
// goes through the PEM reader, which looks for the label of the wanted type. All three end in
// R_CERT_from_binary_ef.
int R_CERT_read_bio_ef(R_CERT_CTX *ctx, R_MEM *mem, R_BIO *bio, int type, int format, R_CERT **out)
{
    if (ctx == nullptr || bio == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Working buffers need a real allocator, so the context's stands in for a null mem. The parser
    // still gets the caller's original mem.
    R_MEM *use = mem != nullptr ? mem : ctx->mem;
    // The vectors can throw, and an exception must not leave a function with C linkage.
    try {
        if (format == R_CERT_FORMAT_DER || format == R_CERT_FORMAT_BASE64) {
            r_bytes_vec bytes;
            int st = read_all(bio, bytes);
            if (st != R_ERROR_NONE)
                return st;
            if (format == R_CERT_FORMAT_BASE64) {
                // Puts a terminator after the text for the decoder; the calls below pass size() -
                // 1 so that it is not counted as input.
                bytes.push_back(0);
                unsigned int need = 0;
                int style = 0;
                // The first pass, with no output buffer, gets the size. For the text TWFu, bytes
                // holds 5 entries, 4 are passed as the length, and the result is 3 bytes.
                st = R_BASE64_decode(static_cast<unsigned int>(bytes.size() - 1),
                                     reinterpret_cast<const char *>(bytes.data()), &style, nullptr, &need, use);
                // The extra byte keeps der.data() usable even when need is 0; resize(got) trims
                // the vector to what was decoded.
                r_bytes_vec der(need + 1);
                unsigned int got = 0;
                if (st == R_ERROR_NONE)
                    st = R_BASE64_decode(static_cast<unsigned int>(bytes.size() - 1),
                                         reinterpret_cast<const char *>(bytes.data()), &style, der.data(), &got, use);
                // Covers both passes, and each decoding error is reported as the same general
                // failure.
                if (st != R_ERROR_NONE)
                    return R_ERROR_FAILED;
                der.resize(got);
                bytes.swap(der);
            }
            // Catches an empty channel as well as base64 text that decodes to nothing.
            if (bytes.empty())
                return R_ERROR_FAILED;
            unsigned int used = 0;
            return R_CERT_from_binary_ef(ctx, mem, 0, type, static_cast<unsigned int>(bytes.size()), bytes.data(),
                                         &used, out);
        }
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    if (format != R_CERT_FORMAT_PEM)
        return R_ERROR_NOT_IMPLEMENTED;
    char label[kPemLabelSize];
    int st = R_PEM_CERT_label(type, sizeof label, label);
    if (st != R_ERROR_NONE)
        return st;
    R_PEM *pem = nullptr;
    st = R_PEM_new_ef(ctx->lib, use, nullptr, &pem);
    if (st != R_ERROR_NONE)
        return st;
    MemBlock body;
    // The PEM object is created on the same allocator, so the body it returns is freed there.
    body.mem = use;
    st = R_PEM_read(pem, bio, label, &body.data, &body.len);
    // Deleted before the status is looked at, so the failure path needs no cleanup of its own.
    R_PEM_delete(pem);
    if (st != R_ERROR_NONE)
        return st;
    // A successful read may still leave no body, and the parser would report that as a null
    // argument.
    if (body.data == nullptr)
        return R_ERROR_FAILED;
    unsigned int used = 0;
    return R_CERT_from_binary_ef(ctx, mem, 0, type, body.len, body.data, &used, out);
}

int R_CERT_read_bio(R_CERT_CTX *ctx, R_BIO *bio, int type, int format, R_CERT **out)
{
    return R_CERT_read_bio_ef(ctx, nullptr, bio, type, format, out);
}

// Writes a certificate in the chosen format. options changes its type with the format: a string
// for the printed forms and for PEM, a pointer to an int line style for base64, and unused for
// DER.
int R_CERT_write_bio(R_CERT *cert, R_BIO *bio, int format, void *options)
{
    if (cert == nullptr || bio == nullptr)
        return R_ERROR_NULL_ARG;
    // The printed formats are tested as a range, so their constants must stay contiguous with no
    // binary format between them. They return before any encoding is made.
    if (format >= R_CERT_FORMAT_TEXT && format <= R_CERT_FORMAT_C_BYTES) {
        const R_CERT_PRINT_METHOD *m = nullptr;
        int st = type_table(cert, R_CERT_KIND_PRINT, &m);
        if (st != R_ERROR_NONE)
            return st;
        return m->print(bio, cert, format, static_cast<const char *>(options));
    }
    if (format != R_CERT_FORMAT_DER && format != R_CERT_FORMAT_BASE64 && format != R_CERT_FORMAT_PEM)
        return R_ERROR_NOT_IMPLEMENTED;
    // Holds the encoding shared by the three remaining formats and frees it on each return below.
    MemBlock der;
    der.mem = cert->mem;
    int st = R_CERT_to_binary(cert, &der.data, &der.len);
    if (st != R_ERROR_NONE)
        return st;
    if (format == R_CERT_FORMAT_DER)
        return write_all(bio, der.data, der.len);
    if (format == R_CERT_FORMAT_BASE64) {
        const int style = options != nullptr ? *static_cast<const int *>(options) : kDefaultLineStyle;
        unsigned int need = 0;
        st = R_BASE64_encode(der.len, der.data, style, nullptr, &need, cert->mem);
        if (st != R_ERROR_NONE)
            return st;
        try {
            // The vector starts as zeros and has one char more than need, so the text stays
            // terminated for strlen if the encoder fills need chars.
            std::vector<char> text(need + 1);
            unsigned int got = 0;
            st = R_BASE64_encode(der.len, der.data, style, text.data(), &got, cert->mem);
            if (st != R_ERROR_NONE)
                return st;
            // The length comes from strlen, so no terminator reaches the channel.
            return write_all(bio, text.data(), std::strlen(text.data()));
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
    }
    char label[kPemWriteLabelSize];
    st = R_PEM_CERT_label(cert->type, sizeof label, label);
    if (st != R_ERROR_NONE)
        return st;
    R_PEM *pem = nullptr;
    st = R_PEM_new_ef(cert->ctx->lib, cert->mem, nullptr, &pem);
    if (st != R_ERROR_NONE)
        return st;
    st = R_PEM_write(pem, bio, label, der.data, der.len, static_cast<const char *>(options));
    R_PEM_delete(pem);
    return st;
}

/* ---- time ---------------------------------------------------------------------- */

int R_TIME_CTX_new(R_LIB_CTX *lib_ctx, int reserved, R_LIB_CTX **out)
{
    (void)reserved;
    if (lib_ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return R_LIB_CTX_get_snapshot(lib_ctx, out);
}

int R_LIB_CTX_release(R_LIB_CTX *ctx)
{
    return R_LIB_CTX_delete(ctx);
}

// Creates a time object by finding a time resource that supports the format, then calling that
// resource's constructor.
int R_TIME_new_ef(R_LIB_CTX *time_ctx, R_MEM *mem, int format, R_TIME **out)
{
    if (time_ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    constexpr int kMaxFormatBit = 31;
    // format is used as a shift count on a 32-bit value below, where 32 or more would be
    // undefined.
    if (format < 0 || format > kMaxFormatBit)
        return R_ERROR_BAD_FORMAT;
    // Turns the format number into a one-bit mask: 3 gives 8, and 31 gives the top bit, which is
    // why the shift is unsigned. Format 0 gives an empty mask instead of bit 0, so it names no
    // particular format.
    const unsigned int bits = format == 0 ? 0u : (1u << format);
    const R_RES_ITEM *item = nullptr;
    const void *impl = nullptr;
    int st = r_cert_find_resource(time_ctx, R_RES_TYPE_TIME, 2, bits, &item, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_TIME_METHOD *m = static_cast<const R_TIME_METHOD *>(impl);
    if (m == nullptr || m->new_time == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return m->new_time(time_ctx, item, mem, out);
}

int R_TIME_new(R_LIB_CTX *time_ctx, R_TIME **out)
{
    return R_TIME_new_ef(time_ctx, nullptr, 0, out);
}

// Writes the time as text in the given format. out_len is optional and is set on failure too, to
// whatever count r_time_to_string left, or 0 if it left none.
int R_TIME_export(R_TIME *time, int format, unsigned char *buffer, unsigned int *out_len, unsigned int size)
{
    if (time == nullptr)
        return R_ERROR_NULL_ARG;
    uint32_t n = 0;
    int st = r_time_to_string(time, format, buffer, &n, size);
    if (out_len != nullptr)
        *out_len = n;
    return st;
}

}  // extern "C"
