// The certificate context (resource (900, 1)) and the registry of the
// per-type method tables that certificates and names look up at run time.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"

#include <new>

namespace {

/* Type bits of the registered tables: 14 every type, 10 the certificate
 * types 1 and 4, 2 type 1 only, 4 requests only. */
constexpr uint32_t kAllTypes = 0xe;
// 0x2 | 0x8, the bits r_cert_type_bit gives for R_CERT_TYPE_X509 and R_CERT_TYPE_X509_B.
constexpr uint32_t kCertTypes = 0xa;
constexpr uint32_t kX509Only = 0x2;
constexpr uint32_t kRequestOnly = 0x4;

// One registered table. id is a mask of the types it serves, and table is untyped because each
// kind has its own method struct; the caller must cast to the struct that belongs to the kind it
// asked for.
struct KindRow {
    int kind;
    uint32_t id;
    const void *table;
};

// Order matters within a kind, since r_cert_kind_table returns the first match. For a lookup
// without a type bit, the X.509 row of R_CERT_KIND_TO_BINARY wins over the request row because it
// stands first. The iterator row has mask 0 and so answers only such lookups.
const KindRow kKinds[] = {
    {R_CERT_KIND_CTX, kAllTypes, &r_cert_ctx_method},
    {R_CERT_KIND_VERIFY, kAllTypes, &r_cert_verify_method},
    {R_CERT_KIND_SIGN, kAllTypes, &r_cert_sign_method},
    {R_CERT_KIND_TO_BINARY, kX509Only, &r_cert_x509_to_binary_method},
    {R_CERT_KIND_FROM_BINARY, kX509Only, &r_cert_x509_from_binary_method},
    {R_CERT_KIND_PKEY, kAllTypes, &r_cert_pkey_method},
    {R_CERT_KIND_TIME_TO_ITEM, kAllTypes, &r_cert_time_to_item_method},
    {R_CERT_KIND_ITEM_TO_TIME, kAllTypes, &r_cert_item_to_time_method},
    {R_CERT_KIND_NAME_FROM_DER, kAllTypes, &r_cert_name_from_der_method},
    {R_CERT_KIND_NAME_TO_DER, kAllTypes, &r_cert_name_to_der_method},
    {R_CERT_KIND_NAME_TO_TEXT, kAllTypes, &r_cert_name_to_text_method},
    {R_CERT_KIND_INSTANCE, kCertTypes, &r_cert_x509_instance_method},
    {R_CERT_KIND_VERSION_FROM, kCertTypes, &r_cert_x509_version_method},
    {R_CERT_KIND_VERSION_TO, kCertTypes, &r_cert_x509_version_method},
    {R_CERT_KIND_VERSION_TEXT, kCertTypes, &r_cert_x509_version_method},
    {R_CERT_KIND_AFTER_DECODE, kCertTypes, &r_cert_x509_after_decode_method},
    {R_CERT_KIND_STATUS, kAllTypes, &r_cert_status_method},
    {R_CERT_KIND_ENCODE, kX509Only, &r_cert_x509_encode_method},
    {R_CERT_KIND_CHECKS, kX509Only, &r_cert_x509_check_method},
    {R_CERT_KIND_PRINT, kCertTypes, &r_cert_print_method},
    {R_CERT_KIND_PRINT, kRequestOnly, &r_cert_print_method},
    {R_CERT_KIND_ITERATOR, 0, &r_cert_iter_method},
    {R_CERT_KIND_TO_BINARY, kRequestOnly, &r_cert_req_to_binary_method},
    {R_CERT_KIND_FROM_BINARY, kRequestOnly, &r_cert_req_from_binary_method},
    {R_CERT_KIND_INSTANCE, kRequestOnly, &r_cert_req_instance_method},
    {R_CERT_KIND_ENCODE, kRequestOnly, &r_cert_req_encode_method},
    {R_CERT_KIND_VERSION_FROM, kRequestOnly, &r_cert_req_version_method},
    {R_CERT_KIND_VERSION_TO, kRequestOnly, &r_cert_req_version_method},
    {R_CERT_KIND_VERSION_TEXT, kRequestOnly, &r_cert_req_version_method},
    {R_CERT_KIND_AFTER_DECODE, kRequestOnly, &r_cert_req_after_decode_method},
};

int ctx_new(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_CERT_CTX **out);

// Drops one reference and tears the context down with the last one. The null tests let ctx_new use
// it on a context whose construction stopped half way.
int ctx_free(R_CERT_CTX *ctx)
{
    if (ctx == nullptr)
        return R_ERROR_NONE;
    // The count is changed through ctx->locks, which came from ctx->lib, so this has to happen
    // before the library context is released.
    if (r_cert_ref_add(ctx, &ctx->refs, -1) > 0)
        return R_ERROR_NONE;
    if (ctx->time_ctx != nullptr)
        R_LIB_CTX_delete(ctx->time_ctx);
    if (ctx->pkey_ctx != nullptr)
        R_PKEY_CTX_delete(&ctx->pkey_ctx);
    if (ctx->cr_ctx != nullptr)
        R_CR_CTX_free(ctx->cr_ctx);
    // Released after the crypto and key contexts, which ctx_new created on this library context.
    if (ctx->lib != nullptr)
        R_LIB_CTX_delete(ctx->lib);
    delete ctx;
    return R_ERROR_NONE;
}

int ctx_ctrl(R_CERT_CTX *ctx, int cmd, void *arg)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    (void)arg;
    if (cmd == R_CERT_CTX_CTRL_ADD_REF) {
        r_cert_ref_add(ctx, &ctx->refs, 1);
        return R_ERROR_NONE;
    }
    return R_ERROR_BAD_TYPE;
}

// The pointers handed out are borrowed: no reference is added, so the caller must not release them
// and must keep the context alive while using them.
int ctx_get_info(R_CERT_CTX *ctx, int id, void *out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CERT_CTX_INFO_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = ctx->lib; return R_ERROR_NONE;
    case R_CERT_CTX_INFO_CR_CTX: *static_cast<R_CR_CTX **>(out) = ctx->cr_ctx; return R_ERROR_NONE;
    case R_CERT_CTX_INFO_PKEY_CTX: *static_cast<R_PKEY_CTX **>(out) = ctx->pkey_ctx; return R_ERROR_NONE;
    case R_CERT_CTX_INFO_FLAGS: *static_cast<int32_t *>(out) = ctx->flags; return R_ERROR_NONE;
    case R_CERT_CTX_INFO_MEM: *static_cast<R_MEM **>(out) = ctx->mem; return R_ERROR_NONE;
    case R_CERT_CTX_INFO_TIME_CTX: *static_cast<R_LIB_CTX **>(out) = ctx->time_ctx; return R_ERROR_NONE;
    default: return R_ERROR_BAD_VALUE;
    }
}

// Ownership differs by id. The key context is taken over from the caller, the time context is held
// as a snapshot, and the crypto context gets a reference of its own, so in the last two cases the
// caller still has its own to release.
int ctx_set_info(R_CERT_CTX *ctx, int id, void *value)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_CERT_CTX_INFO_FLAGS:
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        ctx->flags = *static_cast<int32_t *>(value);
        return R_ERROR_NONE;
    case R_CERT_CTX_INFO_PKEY_CTX: {
        /* The caller's reference becomes the context's own. */
        R_PKEY_CTX *old = ctx->pkey_ctx;
        // Null is accepted here and leaves the context without a key context.
        ctx->pkey_ctx = static_cast<R_PKEY_CTX *>(value);
        if (old != nullptr)
            R_PKEY_CTX_delete(&old);
        return R_ERROR_NONE;
    }
    case R_CERT_CTX_INFO_TIME_CTX: {
        R_LIB_CTX *next = nullptr;
        if (value != nullptr) {
            // The snapshot is taken before the old time context is released, so a failure keeps
            // the old one in place. A null value skips this and simply clears the setting.
            int st = R_LIB_CTX_get_snapshot(static_cast<R_LIB_CTX *>(value), &next);
            if (st != R_ERROR_NONE)
                return st;
        }
        if (ctx->time_ctx != nullptr)
            R_LIB_CTX_delete(ctx->time_ctx);
        ctx->time_ctx = next;
        return R_ERROR_NONE;
    }
    case R_CERT_CTX_INFO_CR_CTX: {
        /* The context takes its own reference on the new crypto context
         * and drops the one it held. */
        R_CR_CTX *next = static_cast<R_CR_CTX *>(value);
        if (next == nullptr)
            return R_ERROR_NULL_ARG;
        if (next->method == nullptr || next->method->ctrl == nullptr)
            return R_ERROR_BAD_VALUE;
        // Adding the new reference before dropping the old one matters when both are the same
        // object: a count of 1 goes to 2 and back to 1, whereas the other order would destroy the
        // object first.
        int st = next->method->ctrl(next, R_CR_CTX_CTRL_ADD_REF, 0, nullptr);
        if (st != R_ERROR_NONE)
            return st;
        if (ctx->cr_ctx != nullptr)
            R_CR_CTX_free(ctx->cr_ctx);
        ctx->cr_ctx = next;
        return R_ERROR_NONE;
    }
    default: return R_ERROR_BAD_VALUE;
    }
}

// Creates an empty certificate object of the given type with one reference, owned by the caller.
// The type must have an instance table in kKinds, otherwise the lookup error is returned before
// anything is allocated.
int ctx_new_cert(R_CERT_CTX *ctx, R_MEM *mem, int type, R_CERT **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const void *table = nullptr;
    int st = r_cert_type_method_lookup(ctx, R_CERT_KIND_INSTANCE, type, &table);
    if (st != R_ERROR_NONE)
        return st;
    R_CERT *cert = new (std::nothrow) r_cert_st();
    if (cert == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    cert->method = static_cast<const R_CERT_INSTANCE_METHOD *>(table);
    cert->ctx = ctx;
    cert->refs = 1;
    cert->type = type;
    cert->mem = mem != nullptr ? mem : ctx->mem;
    // Only the flags in the inherit mask pass to the certificate. They are copied, so a later
    // change of the context's flags does not reach it.
    cert->flags = ctx->flags & R_CERT_CTX_FLAG_INHERIT;
    cert->enc_len = 0;
    cert->issuer = nullptr;
    cert->subject = nullptr;
    cert->pkey = nullptr;
    cert->attached = nullptr;
    st = r_ext_list_init(&cert->ext_list, cert->mem);
    if (st != R_ERROR_NONE) {
        delete cert;
        return st;
    }
    // Taken last, when nothing can fail any more, so the error paths above have no reference to
    // give back. It keeps the context alive for as long as the certificate needs it.
    r_cert_ctx_add_ref(ctx);
    *out = cert;
    return R_ERROR_NONE;
}

int ctx_new_name(R_CERT_CTX *ctx, R_MEM *mem, R_CERT_NAME **out)
{
    /* An empty Name: SEQUENCE {}. */
    static const unsigned char kEmpty[] = {0x30, 0x00};
    unsigned int used = 0;
    // Going through the decoder gives an empty name the same construction as one read from a
    // certificate. The consumed length is of no interest here.
    return r_cert_name_decode(ctx, mem, sizeof kEmpty, kEmpty, &used, out);
}

// Builds a context on its own snapshot of the library context. Each step runs only if the one
// before succeeded, and *out is written only at the end.
int ctx_new(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_CERT_CTX **out)
{
    (void)item;
    if (lib == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Without an allocator from the caller, the library context's own is used; certificates made
    // later fall back to it in turn.
    if (mem == nullptr) {
        int st = r_lib_ctx_get_info(lib, R_LIB_CTX_INFO_MEM, &mem);
        if (st != R_ERROR_NONE)
            return st;
    }
    R_CERT_CTX *ctx = new (std::nothrow) r_cert_ctx_st();
    if (ctx == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    ctx->method = &r_cert_ctx_method;
    // Must be set before the first step that can fail: ctx_free counts down from it and destroys
    // the context only when it reaches zero.
    ctx->refs = 1;
    ctx->mem = mem;
    int st = R_LIB_CTX_get_snapshot(lib, &ctx->lib);
    // The lock set is read from the snapshot, not from the caller's lib, because the snapshot is
    // what this context holds until it is freed.
    if (st == R_ERROR_NONE)
        st = r_lib_ctx_get_info(ctx->lib, R_LIB_CTX_INFO_LOCK_SET, &ctx->locks);
    if (st == R_ERROR_NONE)
        st = R_CR_CTX_new_ef(ctx->lib, mem, &ctx->cr_ctx);
    if (st == R_ERROR_NONE)
        st = R_PKEY_CTX_new_ef(ctx->lib, mem, &ctx->pkey_ctx);
    if (st != R_ERROR_NONE) {
        ctx_free(ctx);
        return st;
    }
    *out = ctx;
    return R_ERROR_NONE;
}

}  // namespace

const R_CERT_CTX_METHOD r_cert_ctx_method = {
    1, ctx_new, ctx_free, ctx_ctrl, ctx_get_info, ctx_set_info, ctx_new_cert, ctx_new_name,
};

// Offers the table above as a resource; R_CERT_CTX_new_ef casts the implementation pointer back to
// R_CERT_CTX_METHOD, so the two must agree.
const R_RES_ITEM r_cert_ctx_item = {
    R_CERT_RES_TYPE,           R_CERT_RES_CTX, kAllTypes,          0, &r_res_provider_vks,
    r_res_item_method_default, nullptr,        &r_cert_ctx_method,
};

// Adds delta to a count under the object reference lock. ctx_free reads the result as the number
// of references left. A null context passes a null lock set on to r_lock_add.
int32_t r_cert_ref_add(const R_CERT_CTX *ctx, int32_t *refs, int32_t delta)
{
    return r_lock_add(ctx != nullptr ? ctx->locks : nullptr, R_LOCK_OBJ_REFS, refs, delta);
}

int r_cert_ctx_add_ref(R_CERT_CTX *ctx)
{
    return ctx_ctrl(ctx, R_CERT_CTX_CTRL_ADD_REF, nullptr);
}

int r_cert_find_resource(R_LIB_CTX *lib, int type, int subtype, unsigned int identifier, const R_RES_ITEM **item,
                         const void **impl)
{
    int st = R_LIB_CTX_get_resource(lib, type, subtype, identifier, nullptr, item);
    if (st != R_ERROR_NONE)
        return st;
    return R_RES_ITEM_get_impl(*item, impl);
}

// Maps a type to its mask bit for the id column of kKinds. R_CERT_TYPE_NONE gives 0, which
// r_cert_kind_table takes as no restriction; *bit is untouched for an unknown type.
int r_cert_type_bit(int type, uint32_t *bit)
{
    switch (type) {
    case R_CERT_TYPE_NONE: *bit = 0; return R_ERROR_NONE;
    case R_CERT_TYPE_X509: *bit = 0x2; return R_ERROR_NONE;
    case R_CERT_TYPE_X509_B: *bit = 0x8; return R_ERROR_NONE;
    case R_CERT_TYPE_REQUEST: *bit = 0x4; return R_ERROR_NONE;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int r_cert_kind_table(int kind, uint32_t type_bit, const void **out)
{
    for (const KindRow &row : kKinds) {
        if (row.kind != kind)
            continue;
        // The row must cover the requested bit. For 0x8, a mask of 0xa matches, as 0xa & 0x8 is
        // 0x8, while 0x2 and 0x4 do not; a kind with only those two rows ends in
        // R_ERROR_NOT_FOUND.
        if (type_bit == 0 || (row.id & type_bit) == type_bit) {
            *out = row.table;
            return R_ERROR_NONE;
        }
    }
    return R_ERROR_NOT_FOUND;
}

int r_cert_type_method_lookup(R_CERT_CTX *ctx, int kind, int type, const void **out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    uint32_t bit = 0;
    int st = r_cert_type_bit(type, &bit);
    if (st != R_ERROR_NONE)
        return st;
    return r_cert_kind_table(kind, bit, out);
}

// Chooses by the certificate's own type, so the same kind can give an X.509 table for one object
// and a request table for another.
int r_cert_ctx_get_type_method(R_CERT *cert, int kind, const void **out)
{
    if (cert == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return r_cert_type_method_lookup(cert->ctx, kind, cert->type, out);
}

extern "C" {

// The constructor is found through the library context's resources instead of being called
// directly, so creation fails when that context does not offer the item. A null mem is allowed and
// is resolved by ctx_new.
int R_CERT_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, int reserved, int reserved2, R_CERT_CTX **out)
{
    (void)reserved;
    (void)reserved2;
    if (lib_ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    const void *impl = nullptr;
    int st = r_cert_find_resource(lib_ctx, R_CERT_RES_TYPE, R_CERT_RES_CTX, 0, &item, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_CERT_CTX_METHOD *method = static_cast<const R_CERT_CTX_METHOD *>(impl);
    if (method == nullptr || method->ctx_new == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return method->ctx_new(lib_ctx, item, mem, out);
}

int R_CERT_CTX_new(R_LIB_CTX *lib_ctx, int reserved, int reserved2, R_CERT_CTX **out)
{
    return R_CERT_CTX_new_ef(lib_ctx, nullptr, reserved, reserved2, out);
}

// Gives back the caller's reference only. Certificates made from the context hold references too,
// so it may live on after this call. Unlike ctx_free, null is an error here.
int R_CERT_CTX_delete(R_CERT_CTX *ctx)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    if (ctx->method == nullptr || ctx->method->ctx_free == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return ctx->method->ctx_free(ctx);
}

int R_CERT_CTX_get_info(R_CERT_CTX *ctx, int id, void *out)
{
    if (ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return ctx->method->get_info(ctx, id, out);
}

// A null value is passed through because some ids accept it: it clears the key context or the time
// context.
int R_CERT_CTX_set_info(R_CERT_CTX *ctx, int id, void *value)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    return ctx->method->set_info(ctx, id, value);
}

int R_CERT_CTX_ctrl(R_CERT_CTX *ctx, int cmd, void *arg)
{
    if (ctx == nullptr)
        return R_ERROR_NULL_ARG;
    return ctx->method->ctrl(ctx, cmd, arg);
}

}  // extern "C"
