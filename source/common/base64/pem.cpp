// Public functions over the PEM codec object: creation through the library
// context's resource (1700, 1) and dispatch to the codec's method table.

#include <cstring>

#include "crypto_kernel/r_ck_seam.h"
#include "r_cert.h"
#include "source/common/base64/r_base64_int.h"
#include "source/common/bio/lib_ctx_link.h"

namespace {

// Every codec record begins with a pointer to its method table.
struct PemHead {
    // Has to stay the first member, because table_of reads the start of any codec record through
    // this struct, whatever ctx_new placed behind it.
    const R_PEM_METHOD *method;
};

const R_PEM_METHOD *table_of(R_PEM *pem)
{
    return reinterpret_cast<PemHead *>(pem)->method;
}

}  // namespace

extern "C" {

int R_PEM_new_ef(R_LIB_CTX *ctx, R_MEM *mem, void *reserved, R_PEM **out)
{
    (void)reserved;
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const void *impl = nullptr;
    int st = r_bio_lib_ctx_resource_impl(ctx, R_PEM_RESOURCE_TYPE, R_PEM_RESOURCE_SUBTYPE, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_PEM_METHOD *table = static_cast<const R_PEM_METHOD *>(impl);
    // Only ctx_new is needed here. The other entries are tested by the wrapper that calls them, so
    // a table without encode still creates a codec and only R_PEM_write reports it as not
    // available.
    if (table == nullptr || table->ctx_new == nullptr)
        return R_ERROR_NOT_AVAILABLE;
    if (mem == nullptr) {
        st = r_bio_lib_ctx_memory(ctx, &mem);
        if (st != R_ERROR_NONE)
            return st;
    }
    R_PEM *pem = nullptr;
    st = table->ctx_new(ctx, mem, &pem);
    if (st != R_ERROR_NONE)
        return st;
    // Written after ctx_new has succeeded, so ctx_new itself cannot dispatch through the head. The
    // record keeps a borrowed pointer to the table, and *out stays untouched on every earlier
    // return.
    reinterpret_cast<PemHead *>(pem)->method = table;
    *out = pem;
    return R_ERROR_NONE;
}

int R_PEM_delete(R_PEM *pem)
{
    // Deleting null counts as success, unlike the other calls, which report a null codec as an
    // argument error.
    if (pem == nullptr)
        return R_ERROR_NONE;
    const R_PEM_METHOD *table = table_of(pem);
    if (table == nullptr || table->ctx_free == nullptr)
        return R_ERROR_NOT_AVAILABLE;
    return table->ctx_free(pem);
}

int R_PEM_ctrl(R_PEM *pem, int id, void *value)
{
    if (pem == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    const R_PEM_METHOD *table = table_of(pem);
    if (table == nullptr || table->set_info == nullptr)
        return R_ERROR_NOT_AVAILABLE;
    return table->set_info(pem, id, value);
}

int R_PEM_read(R_PEM *pem, R_BIO *bio, const char *label, unsigned char **out, unsigned int *out_len)
{
    if (pem == nullptr || bio == nullptr || label == nullptr)
        return R_ERROR_NULL_ARG;
    const R_PEM_METHOD *table = table_of(pem);
    if (table == nullptr || table->decode == nullptr)
        return R_ERROR_NOT_AVAILABLE;
    return table->decode(pem, bio, label, out, out_len);
}

int R_PEM_write(R_PEM *pem, R_BIO *bio, const char *label, const unsigned char *data, unsigned int len,
                const char *options)
{
    // data must be non-null even when len is 0, while options goes to encode as given, null
    // included.
    if (pem == nullptr || bio == nullptr || label == nullptr || data == nullptr)
        return R_ERROR_NULL_ARG;
    const R_PEM_METHOD *table = table_of(pem);
    if (table == nullptr || table->encode == nullptr)
        return R_ERROR_NOT_AVAILABLE;
    return table->encode(pem, bio, label, data, len, options);
}

int R_PEM_CERT_label(int cert_type, unsigned int size, char *buffer)
{
    if (buffer == nullptr)
        return R_ERROR_NULL_ARG;
    // Tested before the type, since size - 1 below would wrap around for 0.
    if (size == 0)
        return R_ERROR_BUFFER_TOO_SMALL;
    if (cert_type != R_CERT_TYPE_X509)
        return R_ERROR_BAD_VALUE;
    static const char kLabel[] = "CERTIFICATE";
    // sizeof counts the NUL, so len is 12 - 1 = 11.
    const unsigned int len = sizeof kLabel - 1;
    // A size of 11 holds the letters but not the NUL: the caller gets the ten characters
    // "CERTIFICAT", a terminator and the error. A size of 12 takes the whole label.
    if (size <= len) {
        std::memcpy(buffer, kLabel, size - 1);
        buffer[size - 1] = 0;
        return R_ERROR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, kLabel, len + 1);
    return R_ERROR_NONE;
}

}  // extern "C"
