// Keys as PEM: the label of each form, writing a key's DER as one block
// (a traditional private key optionally encrypted), and reading a key from
// a stream of PEM text or DER.
#include "source/common/pkey/r_pkey_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_prompt.h"
#include "source/common/base64/r_base64_int.h"

#include <cstring>

namespace {

constexpr unsigned int kLabelLen = 40;
constexpr int kReadPiece = 256;
constexpr size_t kMaxKeyInput = 1024 * 1024;

/* A PEM codec over the key context's library context with the context's
 * passphrase prompt. */
int open_codec(R_PKEY_CTX *ctx, R_PEM **out)
{
    R_LIB_CTX *lib = nullptr;
    R_MEM *mem = nullptr;
    int st = ri_pkey_ctx_lib(ctx, &lib);
    if (!st)
        st = ri_pkey_ctx_mem(ctx, &mem);
    if (!st)
        st = R_PEM_new_ef(lib, mem, nullptr, out);
    if (st)
        return st;
    void *prompt = nullptr;
    if (R_PKEY_CTX_get_info(ctx, R_PKEY_CTX_INFO_ID_PROMPT, &prompt) == 0 && prompt)
        st = R_PEM_ctrl(*out, R_PEM_INFO_PROMPT, prompt);
    if (st) {
        R_PEM_delete(*out);
        *out = nullptr;
    }
    return st;
}

/* The passphrase buffer of the prompt, as the PEM codec's. */
constexpr unsigned int kPassphraseLen = 128;
/* The item of the password (key information R_PKEY_INFO_ID_PBE_PASSWORD). */
constexpr int kPasswordItem = 55;

/* An encrypted PKCS#8 key read from a stream opens with a passphrase from
 * the key context's prompt, asked once: the DER is read again into a key
 * that holds the passphrase, which is dropped and wiped once the key is in
 * the clear. Without a prompt the key stays in its encrypted form. */
int open_encrypted(R_PKEY_CTX *ctx, R_MEM *mem, int flags, int type, const unsigned char *data, unsigned int len,
                   R_PKEY **key)
{
    void *prompt = nullptr;
    if (R_PKEY_CTX_get_info(ctx, R_PKEY_CTX_INFO_ID_PROMPT, &prompt) != 0 || !prompt)
        return R_PKEY_STATUS_ENCRYPTED;
    char pass[kPassphraseLen];
    unsigned int pass_len = 0;
    int st = R_PROMPT_get_passphrase(static_cast<R_PROMPT *>(prompt), 0, sizeof(pass), pass, &pass_len);
    R_PKEY *clear = nullptr;
    if (!st && pass_len == 0)
        st = R_ERROR_PASSWORD_REQUIRED;
    if (!st)
        st = R_PKEY_new_ef(ctx, mem, type, &clear);
    if (!st) {
        R_ITEM password = {pass_len, reinterpret_cast<unsigned char *>(pass)};
        st = R_PKEY_set_info(clear, R_PKEY_INFO_ID_PBE_PASSWORD, &password);
    }
    unsigned int used = 0;
    if (!st)
        st = R_PKEY_from_binary_ef(ctx, mem, flags & 0xff, type, len, data, &used, &clear);
    r_mem_cleanse(pass, sizeof(pass));
    if (clear)
        r_item_list_remove(clear->items, R_PKEY_GROUP_ENC, kPasswordItem);
    if (st) {
        R_PKEY_delete(&clear);
        return st == R_PKEY_STATUS_ENCRYPTED ? R_ERROR_BAD_DATA : st;
    }
    R_PKEY_delete(key);
    *key = clear;
    return 0;
}

}  // namespace

extern "C" {

int ri_pkey_pem_label_private(R_PKEY *key, int type, int format, unsigned int size, char *buf)
{
    if (!buf)
        return R_ERROR_NULL_ARG;
    if (size == 0)
        return R_ERROR_BUFFER_TOO_SMALL;
    if (format == R_PKEY_FORMAT_PKCS8) {
        R_ITEM probe = {0, nullptr};
        const bool encrypted = !key || R_PKEY_get_info(key, R_PKEY_INFO_ID_PBE_ENCRYPTED, &probe) == 0;
        return ri_label_copy(encrypted ? "ENCRYPTED PRIVATE KEY" : "PRIVATE KEY", size, buf);
    }
    if (format == R_PKEY_FORMAT_PKCS8_ENCRYPTED)
        return ri_label_copy("ENCRYPTED PRIVATE KEY", size, buf);
    return ri_pem_label_traditional(type, size, buf);
}

int ri_pkey_pem_label_public(int type, int format, unsigned int size, char *buf)
{
    if (!buf)
        return R_ERROR_NULL_ARG;
    if (size == 0)
        return R_ERROR_BUFFER_TOO_SMALL;
    if (format == R_PKEY_FORMAT_PKCS8)
        return R_ERROR_FAILED;
    switch (type) {
    case R_PKEY_TYPE_RSA: return ri_label_copy(format ? "PUBLIC KEY" : "RSA PUBLIC KEY", size, buf);
    case R_PKEY_TYPE_DH:
        /* A public key info is a public key whatever its type. */
        return ri_label_copy(format == R_PKEY_FORMAT_PUBLIC_KEY_INFO ? "PUBLIC KEY" : "DH PARAMETERS", size, buf);
    case R_PKEY_TYPE_DSA:
    case R_PKEY_TYPE_ECC: return ri_label_copy("PUBLIC KEY", size, buf);
    default: return R_ERROR_BAD_VALUE;
    }
}

int R_PKEY_to_pem_bio(R_PKEY *key, R_BIO *bio, int format, int parts, const char *cipher)
{
    if (!key || !bio)
        return R_ERROR_NULL_ARG;
    const int type = R_PKEY_get_type(key);
    char label[kLabelLen];
    int st = 0;
    const bool key_part = (parts & (R_PKEY_PART_PRIVATE | R_PKEY_PART_PUBLIC)) != 0;
    R_ITEM q = {0, nullptr};
    /* The DH key structures have no label of their own: under the
     * parameters label a key would pass for public parameters. */
    if (type == R_PKEY_TYPE_DH && format == R_PKEY_FORMAT_TRADITIONAL && key_part)
        return R_ERROR_NOT_SUPPORTED;
    if (type == R_PKEY_TYPE_DH && !key_part && R_PKEY_get_info(key, R_PKEY_INFO_ID_DH_FACTOR, &q) == 0)
        st = ri_label_copy(R_PEM_LABEL_DH_X942, sizeof(label), label);
    else if (parts & R_PKEY_PART_PRIVATE)
        st = ri_pkey_pem_label_private(key, type, format, sizeof(label), label);
    else if (parts & R_PKEY_PART_PUBLIC)
        st = ri_pkey_pem_label_public(type, format, sizeof(label), label);
    else
        st = ri_pem_label_traditional(type == R_PKEY_TYPE_DSA   ? R_PKEY_TYPE_DSAPARAMS
                                      : type == R_PKEY_TYPE_ECC ? R_PKEY_TYPE_ECCPARAMS
                                                                : type,
                                      sizeof(label), label);
    if (st)
        return st;
    size_t len = 0;
    if ((st = ri_pkey_encode(key, format, parts, nullptr, 0, &len)) != 0)
        return st;
    R_MEM *mem = nullptr;
    R_PKEY_get_info(key, R_PKEY_INFO_ID_MEM, &mem);
    unsigned char *der = nullptr;
    if ((st = R_MEM_alloc(mem, static_cast<unsigned int>(len), reinterpret_cast<void **>(&der))) != 0)
        return st;
    st = ri_pkey_encode(key, format, parts, der, len, &len);
    R_PEM *pem = nullptr;
    if (!st)
        st = open_codec(R_PKEY_get_pkey_ctx(key), &pem);
    if (!st)
        st = R_PEM_write(pem, bio, label, der, static_cast<unsigned int>(len), cipher);
    R_PEM_delete(pem);
    R_MEM_clear_free(mem, der, static_cast<unsigned int>(len));
    return st;
}

int R_PKEY_from_bio(R_BIO *bio, R_PKEY_CTX *ctx, R_MEM *mem, int parts, int key_type, int flags, R_PKEY **out)
{
    if (!bio || !ctx || !out)
        return R_ERROR_NULL_ARG;
    if (!mem && ri_pkey_ctx_mem(ctx, &mem))
        return R_ERROR_NULL_ARG;
    unsigned char *data = nullptr;
    unsigned int len = 0;
    unsigned int cap = 0;
    int type = key_type;
    int st = 0;
    if (flags & R_PKEY_FL_PEM) {
        R_PEM *pem = nullptr;
        st = open_codec(ctx, &pem);
        /* One pass over the stream: the first block with a key label. */
        if (!st)
            st = ri_pem_read_key_block(pem, bio, &parts, &type, &data, &len);
        R_PEM_delete(pem);
        cap = len;
    } else {
        unsigned char piece[kReadPiece];
        for (;;) {
            const int n = R_BIO_read(bio, piece, sizeof(piece));
            if (n <= 0)
                break;
            if (len + static_cast<unsigned int>(n) > kMaxKeyInput) {
                st = R_ERROR_BAD_LENGTH;
                break;
            }
            if (len + static_cast<unsigned int>(n) > cap) {
                unsigned int ncap = cap ? cap * 2 : 1024;
                while (ncap < len + static_cast<unsigned int>(n))
                    ncap *= 2;
                void *blk = data;
                if ((st = R_MEM_zrealloc(mem, cap, ncap, &blk)) != 0)
                    break;
                data = static_cast<unsigned char *>(blk);
                cap = ncap;
            }
            std::memcpy(data + len, piece, static_cast<size_t>(n));
            len += static_cast<unsigned int>(n);
        }
        R_MEM_cleanse(piece, sizeof(piece));
    }
    if (!st && len == 0)
        st = R_ERROR_BAD_LENGTH;
    unsigned int used = 0;
    R_PKEY *key = nullptr;
    if (!st) {
        /* Parts select the readers through the binary reader's kinds. */
        st = ri_pkey_from_binary(ctx, mem, flags & 0xff, parts, type, len, data, &used, &key);
        if (st == R_PKEY_STATUS_ENCRYPTED) {
            st = open_encrypted(ctx, mem, flags, type, data, len, &key);
            if (st && st != R_PKEY_STATUS_ENCRYPTED)
                R_PKEY_delete(&key);
        }
    }
    if (data)
        R_MEM_clear_free(mem, data, cap);
    if (st && st != R_PKEY_STATUS_ENCRYPTED)
        return st;
    *out = key;
    return st;
}

}  // extern "C"
