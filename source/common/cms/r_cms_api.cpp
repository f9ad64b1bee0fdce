// The public calls of the CMS family: thin entries over the context, the
// content objects' operation tables and the signer.
#include "r_cms.h"

#include <stdint.h>
#include <string.h>

#include "crypto_kernel/r_ck_seam.h"
#include "r_error.h"
#include "source/common/cms/r_cms_env_int.h"

namespace {
// Also demands an operation table, so a caller that gets true may go straight to
// obj->method->control. Callers report false as R_ERROR_NULL_ARG, so that code covers an object of
// another kind as well as a null pointer.
bool signed_obj(R_CMS_CONTENT *obj)
{
    return obj && obj->method && obj->kind == R_CMS_KIND_SIGNED;
}
// Accepts both enveloped kinds, so the recipient, encrypt and decrypt calls below serve them
// through one path and leave the differences to each kind's control function.
bool enveloped_obj(R_CMS_CONTENT *obj)
{
    return obj && obj->method && (obj->kind == R_CMS_KIND_ENVELOPED || obj->kind == R_CMS_KIND_AUTH_ENVELOPED);
}
}  // namespace

extern "C" {

int R_CMS_CTX_new(R_LIB_CTX *lib_ctx, R_MEM *mem, R_CMS_CTX **out)
{
    return r_cms_ctx_new(lib_ctx, mem, 0, out);
}

int R_CMS_CTX_free(R_CMS_CTX *ctx)
{
    return r_cms_ctx_free(ctx);
}

int R_CMS_CONTENT_new(R_CMS_CTX *ctx, unsigned int kind, R_CMS_CONTENT **out)
{
    return r_cms_ctx_content_new(ctx, nullptr, kind, out);
}

int R_CMS_CONTENT_from_binary(R_CMS_CTX *ctx, unsigned int kind, unsigned int len, const unsigned char *bytes,
                              R_CMS_CONTENT **out)
{
    // The output is cleared once the arguments pass, so from here on a caller sees either null
    // with an error or a complete object.
    if (!ctx || !bytes || !out)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    unsigned int used = 0;
    R_CMS_CONTENT *obj = nullptr;
    // The wrapper flag makes the message's own OID pick the object type, with kind as a
    // cross-check when it is not zero. The copy flag asks the decoder not to refer to the caller's
    // bytes, which may then be released.
    const int st = r_cms_ctx_content_from_ber(ctx, nullptr, 0, kind, R_CMS_FROM_BER_CONTENT_INFO | R_CMS_FROM_BER_COPY,
                                              len, bytes, &used, &obj);
    if (st)
        return st;
    // The decoder accepts a message followed by other bytes and reports where it stopped. A
    // 30-byte message passed with len 32 gives used 30, so the finished object is released and the
    // input refused.
    if (used != len) {
        r_cms_content_free(obj);
        return R_ERROR_BAD_DATA;  // bytes after the message
    }
    *out = obj;
    return 0;
}

int R_CMS_CONTENT_to_binary(R_CMS_CONTENT *obj, int flags, unsigned int size, unsigned char *buffer, unsigned int *len)
{
    if (!obj || !obj->method || !len)
        return R_ERROR_NULL_ARG;
    return obj->method->encode(obj, flags, size, buffer, len);
}

int R_CMS_CONTENT_free(R_CMS_CONTENT *obj)
{
    return r_cms_content_free(obj);
}

int R_CMS_CONTENT_get_kind(R_CMS_CONTENT *obj, unsigned int *kind)
{
    // Reads a plain field, so unlike the calls that dispatch it needs no operation table.
    if (!obj || !kind)
        return R_ERROR_NULL_ARG;
    *kind = obj->kind;
    return 0;
}

int R_CMS_CONTENT_get_info(R_CMS_CONTENT *obj, int id, void *out)
{
    // Only what the dispatch itself needs is checked; out goes unchecked to the kind's own
    // function, which knows what type the id calls for.
    if (!obj || !obj->method)
        return R_ERROR_NULL_ARG;
    return obj->method->get_info(obj, id, out);
}

int R_CMS_CONTENT_set_info(R_CMS_CONTENT *obj, int id, int flags, const void *value)
{
    if (!obj || !obj->method)
        return R_ERROR_NULL_ARG;
    return obj->method->set_info(obj, id, flags, value);
}

int R_CMS_CONTENT_ctrl(R_CMS_CONTENT *obj, int cmd, void *arg)
{
    if (!obj || !obj->method)
        return R_ERROR_NULL_ARG;
    // The range test relies on the header and trailer commands having consecutive values.
    // Authenticated-enveloped objects are turned away here, although the attribute commands
    // further down accept them.
    if (cmd >= R_CMS_CTRL_PUT_HEADER && cmd <= R_CMS_CTRL_READ_TRAILER) {
        if (obj->kind != R_CMS_KIND_SIGNED && obj->kind != R_CMS_KIND_ENVELOPED)
            return R_ERROR_NOT_SUPPORTED;
        return obj->method->control(obj, cmd, arg);
    }
    if (cmd != R_CMS_CTRL_ATTR_ADD && cmd != R_CMS_CTRL_ATTR_REMOVE && cmd != R_CMS_CTRL_ATTR_FIND)
        return R_ERROR_NOT_SUPPORTED;  // the other commands take internal records
    // Attribute commands serve both enveloped kinds; a signed object gets R_ERROR_NOT_SUPPORTED
    // rather than a null-argument error.
    if (!enveloped_obj(obj))
        return R_ERROR_NOT_SUPPORTED;
    return obj->method->control(obj, cmd, arg);
}

int R_CMS_SIGNER_new(R_CMS_CTX *ctx, R_CERT *cert, R_PKEY *key, R_CMS_SIGNER **out)
{
    if (!ctx || !cert || !key || !out)
        return R_ERROR_NULL_ARG;
    // Each step runs only while st is still 0, so the first failure is the one returned. The
    // signer stays in a local until certificate and key are both set, and *out is untouched on
    // failure.
    R_CMS_SIGNER *s = nullptr;
    int st = r_cms_content_new(ctx, nullptr, R_CMS_KIND_SIGNER, &s);
    if (st == 0)
        st = r_cms_signer_set_info(s, R_CMS_SIGNER_INFO_CERT, 0, cert);
    if (st == 0)
        st = r_cms_signer_set_info(s, R_CMS_SIGNER_INFO_PKEY, 0, key);
    if (st) {
        // Creation itself may have failed, in which case there is no signer to release.
        if (s)
            r_cms_signer_free(s);
        return st;
    }
    *out = s;
    return 0;
}

int R_CMS_SIGNER_free(R_CMS_SIGNER *signer)
{
    return r_cms_signer_free(signer);
}

int R_CMS_SIGNER_get_info(R_CMS_SIGNER *signer, int id, void *out)
{
    return r_cms_signer_get_info(signer, id, out);
}

int R_CMS_SIGNER_set_info(R_CMS_SIGNER *signer, int id, int flags, const void *value)
{
    return r_cms_signer_set_info(signer, id, flags, value);
}

int R_CMS_SIGNER_from_binary(R_CMS_CTX *ctx, unsigned int len, const unsigned char *bytes, unsigned int *consumed,
                             R_CMS_SIGNER **out)
{
    return r_cms_content_create(ctx, nullptr, 0, R_CMS_KIND_SIGNER, len, bytes, consumed, out);
}

// Can be called twice: with a null buffer it only reports the length. The length is stored before
// the size test, so a 300-byte encoding offered 256 bytes returns R_ERROR_BUFFER_TOO_SMALL with
// *len set to 300 and nothing copied.
int R_CMS_SIGNER_to_binary(R_CMS_SIGNER *signer, unsigned int size, unsigned char *buffer, unsigned int *len)
{
    if (!signer || !len)
        return R_ERROR_NULL_ARG;
    r_cms::Bytes der;
    const int st = r_cms_signer_encode(signer, &der);
    if (st)
        return st;
    *len = static_cast<unsigned int>(der.size());
    if (!buffer)
        return 0;
    if (size < der.size())
        return R_ERROR_BUFFER_TOO_SMALL;
    memcpy(buffer, der.data(), der.size());
    return 0;
}

int R_CMS_SIGNER_sign(R_CMS_SIGNER *signer, const unsigned char *digest, unsigned int digest_len)
{
    return r_cms_signer_sign(signer, digest, digest_len);
}

int R_CMS_SIGNED_find_signer(R_CMS_CONTENT *sd, R_CERT *cert, R_CMS_SIGNER **out)
{
    if (!signed_obj(sd) || !cert || !out)
        return R_ERROR_NULL_ARG;
    // The control call takes one pointer, so the certificate and the place for the answer travel
    // in a record that lives only for this call.
    R_CMS_FIND_ARG a{cert, out};
    return sd->method->control(sd, R_CMS_SD_CTRL_FIND_SIGNER, &a);
}

int R_CMS_SIGNED_add_signer(R_CMS_CONTENT *sd, R_CMS_SIGNER *signer)
{
    if (!signed_obj(sd) || !signer)
        return R_ERROR_NULL_ARG;
    return sd->method->control(sd, R_CMS_SD_CTRL_ADD_SIGNER, signer);
}

int R_CMS_SIGNED_sign(R_CMS_CONTENT *sd, const unsigned char *detached, unsigned int detached_len)
{
    if (!signed_obj(sd))
        return R_ERROR_NULL_ARG;
    // The cast is needed because R_ITEM holds a non-const pointer. A null detached pointer sends
    // no item at all and its length is ignored, while a non-null pointer with length 0 sends an
    // empty item.
    R_ITEM c{detached_len, const_cast<unsigned char *>(detached)};
    return sd->method->control(sd, R_CMS_SD_CTRL_SIGN, detached ? &c : nullptr);
}

int R_CMS_SIGNED_verify(R_CMS_CONTENT *sd, const unsigned char *detached, unsigned int detached_len, int *result)
{
    // The result is zeroed before the object is examined, so a caller that looks only at *result
    // reads 0 when the object is refused.
    if (!result)
        return R_ERROR_NULL_ARG;
    *result = 0;
    if (!signed_obj(sd))
        return R_ERROR_NULL_ARG;
    // Here the record is passed even when detached is null, because it also carries the result
    // pointer.
    R_CMS_VERIFY_ARG a{detached, detached_len, result};
    return sd->method->control(sd, R_CMS_SD_CTRL_VERIFY, &a);
}

int R_CMS_SIGNED_verify_chains(R_CMS_CONTENT *sd, R_CERT_STORE_CTX *store, R_VERIFY_CTX *verify_ctx, int *result)
{
    if (!result)
        return R_ERROR_NULL_ARG;
    *result = 0;
    // The verify context is required, but a null store is passed on for the control function to
    // deal with.
    if (!signed_obj(sd) || !verify_ctx)
        return R_ERROR_NULL_ARG;
    R_CMS_CHAIN_ARG a{store, verify_ctx, nullptr, result};
    return sd->method->control(sd, R_CMS_SD_CTRL_VERIFY_CHAINS, &a);
}

int R_CMS_RECIPIENT_new(R_CMS_CTX *ctx, unsigned int kind, R_CMS_RECIPIENT **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    // The top byte of a kind names its family: 0x2000001 masks to 0x2000000 and goes on, while
    // 0x3000001 is refused before anything is created.
    constexpr unsigned int kFamilyMask = 0xff000000u, kRecipientFamily = 0x2000000u;
    if ((kind & kFamilyMask) != kRecipientFamily)
        return R_ERROR_NOT_SUPPORTED; /* a signer is an information object too, but no recipient */
    void *obj = nullptr;
    // The object comes back untyped; the family test above is what justifies casting it to a
    // recipient. Errors other than R_ERROR_NOT_FOUND are returned as they are, and *out is written
    // only on success.
    const int st = r_cms_info_new(ctx, nullptr, kind, &obj);
    if (st == 0)
        *out = static_cast<R_CMS_RECIPIENT *>(obj);
    /* a kind that is no recipient (or no information object at all) is not supported */
    else if (st == R_ERROR_NOT_FOUND)
        return R_ERROR_NOT_SUPPORTED;
    return st;
}

int R_CMS_RECIPIENT_free(R_CMS_RECIPIENT *r)
{
    return r_cms_recip_free(r);
}

int R_CMS_RECIPIENT_get_info(R_CMS_RECIPIENT *r, int id, void *out)
{
    return r_cms_recip_get_info(r, id, out);
}

int R_CMS_RECIPIENT_set_info(R_CMS_RECIPIENT *r, int id, int flags, const void *value)
{
    return r_cms_recip_set_info(r, id, flags, value);
}

int R_CMS_RECIPIENT_from_binary(R_CMS_CTX *ctx, unsigned int len, const unsigned char *bytes, unsigned int *consumed,
                                R_CMS_RECIPIENT **out)
{
    return r_cms_recip_decode(ctx, len, bytes, consumed, out);
}

int R_CMS_RECIPIENT_to_binary(R_CMS_RECIPIENT *r, unsigned int size, unsigned char *buffer, unsigned int *len)
{
    // Follows the same length protocol as the signer's encoder: a null buffer asks for the size,
    // and a short buffer still learns it.
    if (!r || !len)
        return R_ERROR_NULL_ARG;
    r_cms::Bytes der;
    const int st = r_cms_recip_encode(r, &der);
    if (st)
        return st;
    *len = static_cast<unsigned int>(der.size());
    if (!buffer)
        return 0;
    if (size < der.size())
        return R_ERROR_BUFFER_TOO_SMALL;
    memcpy(buffer, der.data(), der.size());
    return 0;
}

int R_CMS_ENVELOPED_add_recipient(R_CMS_CONTENT *env, R_CMS_RECIPIENT *r)
{
    if (!enveloped_obj(env) || !r)
        return R_ERROR_NULL_ARG;
    return env->method->control(env, R_CMS_ENV_CTRL_ADD_RECIPIENT, r);
}

int R_CMS_ENVELOPED_find_recipient(R_CMS_CONTENT *env, R_CERT *cert, R_CMS_RECIPIENT **out)
{
    if (!enveloped_obj(env) || !cert || !out)
        return R_ERROR_NULL_ARG;
    R_CMS_FIND_RECIP_ARG a{cert, out};
    return env->method->control(env, R_CMS_ENV_CTRL_FIND_RECIPIENT, &a);
}

int R_CMS_ENVELOPED_encrypt(R_CMS_CONTENT *env)
{
    if (!enveloped_obj(env))
        return R_ERROR_NULL_ARG;
    return env->method->control(env, R_CMS_ENV_CTRL_ENCRYPT, nullptr);
}

int R_CMS_ENVELOPED_decrypt(R_CMS_CONTENT *env, R_CMS_RECIPIENT *r)
{
    if (!enveloped_obj(env) || !r)
        return R_ERROR_NULL_ARG;
    return env->method->control(env, R_CMS_ENV_CTRL_DECRYPT, r);
}

}  // extern "C"

int R_ITEM_LIST_new(R_MEM *mem, R_ITEM_LIST **out)
{
    if (!out)
        return R_ERROR_NULL_ARG;
    *out = r_item_list_new(mem);
    // On allocation failure *out has already been set to null, so the caller never holds a stale
    // pointer.
    return *out ? 0 : R_ERROR_ALLOC_FAILURE;
}

void R_ITEM_LIST_free(R_ITEM_LIST *list)
{
    if (list)
        r_item_list_free(list);
}

int R_ITEM_LIST_set_bytes(R_ITEM_LIST *list, int id, int sub_id, const unsigned char *data, unsigned int len)
{
    // Null data is accepted for an empty value only. The upper bound keeps the cast to int from
    // turning a large length negative; a length beyond it is reported with the same code as a null
    // argument.
    if (!list || (!data && len) || len > static_cast<unsigned int>(INT32_MAX))
        return R_ERROR_NULL_ARG;
    return r_item_list_add(list, id, sub_id, 0, data, static_cast<int>(len), R_ITEM_COPY | R_ITEM_REPLACE);
}

int R_ITEM_LIST_set_number(R_ITEM_LIST *list, int id, int sub_id, int32_t value)
{
    if (!list)
        return R_ERROR_NULL_ARG;
    // A number has no bytes: it travels in the length argument with null data, and
    // R_ITEM_LIST_get_number reads it back from the record's len field.
    return r_item_list_add(list, id, sub_id, 0, nullptr, value, R_ITEM_REPLACE);
}

int R_ITEM_LIST_get_bytes(R_ITEM_LIST *list, int id, int sub_id, const unsigned char **data, unsigned int *len)
{
    R_ITEM_RECORD *it = nullptr;
    if (!list || !data || !len)
        return R_ERROR_NULL_ARG;
    // The pointer handed out is the record's own, not a copy, so it must not be used after the
    // list is freed or the entry replaced. A negative stored length is reported as 0 instead of
    // wrapping to a huge unsigned value.
    const int st = r_item_list_find(list, id, sub_id, nullptr, &it, 0);
    if (st)
        return st;
    *data = it->data;
    *len = it->len > 0 ? static_cast<unsigned int>(it->len) : 0;
    return 0;
}

int R_ITEM_LIST_get_number(R_ITEM_LIST *list, int id, int sub_id, int32_t *value)
{
    R_ITEM_RECORD *it = nullptr;
    if (!list || !value)
        return R_ERROR_NULL_ARG;
    // Returns the len field with its sign kept, whereas the bytes getter above clamps it.
    const int st = r_item_list_find(list, id, sub_id, nullptr, &it, 0);
    if (st)
        return st;
    *value = it->len;
    return 0;
}
