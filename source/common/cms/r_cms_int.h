// The CMS context and the content objects of the simplest type, Data (and
// id-smime-ct-TSTInfo, which shares its code), with the reader that turns a
// BER ContentInfo or bare content into a content object.
#ifndef HALV_SOURCE_COMMON_CMS_R_CMS_INT_H
#define HALV_SOURCE_COMMON_CMS_R_CMS_INT_H

#include <stddef.h>
#include <stdint.h>

#include "r_cert.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_pkey.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_CMS_CTX R_CMS_CTX;
typedef struct R_CMS_CONTENT R_CMS_CONTENT;

/* Content kinds (one bit each); a request's kind may carry the two capability bits. */
#define R_CMS_KIND_DATA 0x1
#define R_CMS_KIND_SIGNED 0x2
#define R_CMS_KIND_ENVELOPED 0x4
#define R_CMS_KIND_DIGESTED 0x8
#define R_CMS_KIND_AUTHENTICATED 0x10
#define R_CMS_KIND_ENCRYPTED 0x20
#define R_CMS_KIND_SIGNED_ENVELOPED 0x40
#define R_CMS_KIND_TSTINFO 0x80
#define R_CMS_KIND_AUTH_ENVELOPED 0x100
#define R_CMS_KIND_CAPABILITIES 0x30000000u
#define R_CMS_KIND_MASK 0x00ffffffu

/* Context information ids. */
#define R_CMS_CTX_INFO_LIB_CTX 1001
#define R_CMS_CTX_INFO_CERT_CTX 1002
#define R_CMS_CTX_INFO_CR_CTX 1003
#define R_CMS_CTX_INFO_MEM 1005
#define R_CMS_CTX_INFO_LIB_CTX2 1006
#define R_CMS_CTX_INFO_PKEY_CTX 1007

/* Content object information ids. */
#define R_CMS_INFO_OWNER 1005
#define R_CMS_INFO_KIND 1006
#define R_CMS_INFO_CONTENT 1011
#define R_CMS_INFO_KIND2 2001
#define R_CMS_INFO_MEM 1059

/* r_cms_ctx_content_from_ber flags. */
#define R_CMS_FROM_BER_COPY 0x1         /* copy content that lies in the caller's bytes */
#define R_CMS_FROM_BER_CONTENT_INFO 0x2 /* the bytes are a ContentInfo */

/* Data decode modes and encode flags. */
#define R_CMS_DATA_MODE_RAW 1     /* the bytes are the content itself */
#define R_CMS_DATA_MODE_ENCODED 2 /* the bytes are the OCTET STRING, primitive or constructed */
#define R_CMS_ENCODE_RAW 1
#define R_CMS_ENCODE_TYPE_ONLY 4

/* The content buffer of a Data object (information 1011). */
typedef struct R_CMS_DATA_BUF {
    int mode;
    unsigned int len;
    const unsigned char *data;
} R_CMS_DATA_BUF;

/* Resource items of the CMS family: type 2700, subtype 2 the context, subtype 3 the content objects (identifier
 * 0x30000000 plus the kind). Their item method answers 1 (the table), 1001 (compare an OID given as an R_ITEM:
 * 0 when equal, else 10011) and 1002 (the item's OID as an R_ITEM). */
#define R_CMS_RES_TYPE 2700
#define R_CMS_RES_CTX 2
#define R_CMS_RES_CONTENT 3
#define R_CMS_ITEM_CMD_OID_CMP 1001
#define R_CMS_ITEM_CMD_OID 1002
/* Context controls. */
#define R_CMS_CTX_CTRL_NEW_CONTENT 10004 /* arg: R_CMS_CONTENT_REQUEST */
#define R_CMS_CTX_CTRL_ADD_REF 10005
#define R_CMS_CONTENT_CTRL_ADD_REF 100

typedef struct R_CMS_CONTENT_REQUEST {
    int version;                   /* 1 */
    unsigned int kind;             /* 0: Data */
    const struct R_RES_ITEM *item; /* or null: found by the kind */
    R_MEM *mem;                    /* or null: the context's */
    R_CMS_CONTENT **out;
} R_CMS_CONTENT_REQUEST;

/* The operation table of a content object (version 2 and the kind first). */
typedef struct R_CMS_CONTENT_METHOD {
    unsigned int version;
    unsigned int kind;
    int (*new_obj)(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, const struct R_RES_ITEM *item, R_CMS_CONTENT **out);
    int (*free_obj)(R_CMS_CONTENT *obj);
    int (*get_info)(R_CMS_CONTENT *obj, int id, void *out);
    int (*set_info)(R_CMS_CONTENT *obj, int id, int flags, const void *value);
    int (*control)(R_CMS_CONTENT *obj, int cmd, void *arg);
    int (*decode)(R_CMS_CONTENT *obj, int flags, int mode, unsigned int len, const unsigned char *bytes,
                  unsigned int *consumed);
    int (*encode)(R_CMS_CONTENT *obj, int flags, unsigned int size, unsigned char *buffer, unsigned int *len);
} R_CMS_CONTENT_METHOD;

/* The context's operation table (version 2). */
typedef struct R_CMS_CTX_METHOD {
    unsigned int version;
    int (*new_ctx)(R_LIB_CTX *lib, const struct R_CMS_CTX_METHOD *table, R_MEM *mem, R_CMS_CTX **out);
    int (*free_ctx)(R_CMS_CTX *ctx);
    int (*get_info)(R_CMS_CTX *ctx, int id, void *out);
    int (*set_info)(R_CMS_CTX *ctx, int id, void *value);
    int (*control)(R_CMS_CTX *ctx, int cmd, void *arg);
    /* Finds a resource (type, subtype, identifier, request data) in the context's library context. */
    int (*resource_query)(R_CMS_CTX *ctx, int type, int subtype, unsigned int identifier, const void *data,
                          const struct R_RES_ITEM **item);
    int (*decode_new)(R_CMS_CTX *ctx, R_MEM *mem, int reserved, unsigned int kind, int flags, unsigned int len,
                      const unsigned char *bytes, unsigned int *consumed, R_CMS_CONTENT **out);
} R_CMS_CTX_METHOD;

extern const struct R_RES_ITEM r_cms_ctx_item;
extern const struct R_RES_ITEM r_cms_data_item;
extern const struct R_RES_ITEM r_cms_tstinfo_item;

/* Makes a CMS context over lib_ctx at *out (memory: mem or the library's default); 0 or a status. */
int r_cms_ctx_new(R_LIB_CTX *lib_ctx, R_MEM *mem, int reserved, R_CMS_CTX **out);
/* Drops one reference; the last frees the context and the sub-contexts it made. */
int r_cms_ctx_free(R_CMS_CTX *ctx);
/* Adds a reference (the context's control 10005). */
int r_cms_ctx_add_ref(R_CMS_CTX *ctx);
/* Context information (R_CMS_CTX_INFO_*): sub-contexts are made on first use and stay the context's; 10011 for
 * other ids. */
int r_cms_ctx_get_info(R_CMS_CTX *ctx, int id, void *out);
/* 1001 gives 10025 (the library context stays); 1002 replaces the certificate context and 1003 the crypto
 * context (a reference is taken on the new one); other ids 10011. */
int r_cms_ctx_set_info(R_CMS_CTX *ctx, int id, void *value);
/* Creates a content object of a kind (0: Data) at *out (the context's control 10004); 10011 for a kind without
 * an object here. */
int r_cms_ctx_content_new(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, R_CMS_CONTENT **out);
/* Reads a content object from BER: a ContentInfo (flag R_CMS_FROM_BER_CONTENT_INFO; indefinite lengths are
 * measured to their end-of-contents octets) or the bare content of the named kind. 10022 malformed, 10021 a kind
 * other than the one named, 10008 an unknown content type, 10011 a type without an object here. */
int r_cms_ctx_content_from_ber(R_CMS_CTX *ctx, R_MEM *mem, int reserved, unsigned int kind, int flags, unsigned int len,
                               const unsigned char *bytes, unsigned int *consumed, R_CMS_CONTENT **out);
/* Drops one reference on a content object. */
int r_cms_content_free(R_CMS_CONTENT *obj);
/* Adds a reference (control 100). */
int r_cms_content_add_ref(R_CMS_CONTENT *obj);
/* Content information (R_CMS_INFO_*); 10008 for content not yet set, 10011 for other ids. */
int r_cms_content_get_info(R_CMS_CONTENT *obj, int id, void *out);
/* Sets the content buffer (1011, an R_CMS_DATA_BUF): copied unless flag 1 or mode 1 keeps the caller's bytes. */
int r_cms_content_set_info(R_CMS_CONTENT *obj, int id, int flags, const void *value);
/* Decodes content in a mode (R_CMS_DATA_MODE_*); *consumed the bytes read; flag 1 copies referenced bytes. */
int r_cms_content_decode(R_CMS_CONTENT *obj, int flags, int mode, unsigned int len, const unsigned char *bytes,
                         unsigned int *consumed);
/* Encodes (R_CMS_ENCODE_* or 0 for a ContentInfo with the content); a null buffer asks for the length; 10016
 * when size is short, 10008 without content. */
int r_cms_content_encode(R_CMS_CONTENT *obj, int flags, unsigned int size, unsigned char *buffer, unsigned int *len);
/* Maps DER OID content octets to a kind (10008 when unknown), and a kind (0: Data) to its OID octets. */
int r_cms_kind_from_oid(const unsigned char *oid, unsigned int len, unsigned int *kind);
int r_cms_oid_from_kind(unsigned int kind, const unsigned char **oid, unsigned int *len);

/* One BER element inside n bytes: the identifier octet, the header length, the contents (for an indefinite length,
 * the bytes before the closing end-of-contents octets) and the total length. Indefinite lengths are measured
 * without recursion, at most 64 levels deep; every length is checked against the bytes left. 0 or 10022. */
typedef struct R_CMS_BER {
    unsigned char tag;
    int indefinite;
    size_t hdr;
    const unsigned char *content;
    size_t content_len;
    size_t total;
} R_CMS_BER;
int r_cms_ber_read(const unsigned char *p, size_t n, R_CMS_BER *out);

/* ---- signer information (resource 2700/4, kind 0x1000001) ---- */
typedef struct R_CMS_SIGNER R_CMS_SIGNER;
#define R_CMS_RES_INFO 4
#define R_CMS_KIND_SIGNER 0x1000001u

extern const struct R_RES_ITEM r_cms_signer_item;
extern const struct R_RES_ITEM r_cms_recip_ktri_item, r_cms_recip_kari_item, r_cms_recip_kekri_item,
    r_cms_recip_pwri_item;
extern const R_CMS_CONTENT_METHOD r_cms_signed_method;
extern const struct R_RES_ITEM r_cms_signed_item;
extern const R_CMS_CONTENT_METHOD r_cms_enveloped_method;
extern const R_CMS_CONTENT_METHOD r_cms_auth_enveloped_method;
extern const struct R_RES_ITEM r_cms_enveloped_item;
extern const struct R_RES_ITEM r_cms_auth_enveloped_item;

/* The head every table of resource (2700, 4, kind) begins with: version 1, the kind and the constructor, which
 * gets the item it was found through. */
typedef int (*R_CMS_INFO_NEW_FN)(R_CMS_CTX *owner, const struct R_RES_ITEM *item, R_MEM *mem, void **out);
typedef struct R_CMS_INFO_HEAD {
    unsigned int version;
    unsigned int kind;
    R_CMS_INFO_NEW_FN new_obj;
} R_CMS_INFO_HEAD;

/* Creates an information object of a kind (a signer or a recipient) through resource (2700, 4, kind), over mem or
 * the owner's memory; 10008 when no such kind exists, 10017 for a null owner or out. */
int r_cms_info_new(R_CMS_CTX *owner, R_MEM *mem, unsigned int kind, void **out);
/* r_cms_info_new for a signer kind. */
int r_cms_content_new(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, R_CMS_SIGNER **out);
/* Creates an information object of a kind and decodes it from len bytes (consumed gets the bytes read); the
 * object is released on failure. 10011 for an unknown kind, 10017 for null arguments. */
int r_cms_content_create(R_CMS_CTX *ctx, R_MEM *mem, int flags, unsigned int kind, unsigned int len,
                         const unsigned char *bytes, unsigned int *consumed, R_CMS_SIGNER **out);

#ifdef __cplusplus
}
#include <atomic>
#include <vector>
/* Appends the value of an OCTET STRING, primitive or made of segments (at most 64 levels), to out; used gets the
 * element's total length. 0 or 10022. */
int r_cms_ber_octets(const unsigned char *p, size_t n, std::vector<unsigned char> *out, size_t *used);

/* The common header of the content objects, then Data's content buffer; other content types keep their state at
 * impl and free it through impl_free. */
struct R_CMS_CONTENT {
    const R_CMS_CONTENT_METHOD *method = nullptr;
    const struct R_RES_ITEM *item = nullptr;
    std::atomic<int32_t> refs{1};
    unsigned int kind = 0;
    R_CMS_CTX *owner = nullptr;
    R_MEM *mem = nullptr;
    bool has_content = false;
    int mode = 5;
    std::vector<unsigned char> owned;
    const unsigned char *data = nullptr;
    size_t len = 0;
    void *impl = nullptr;
    void (*impl_free)(void *) = nullptr;
    ~R_CMS_CONTENT()
    {
        if (impl && impl_free)
            impl_free(impl);
        if (!owned.empty())
            R_MEM_cleanse(owned.data(), owned.size());
    }
};
/* Makes the common part of a content object of a kind for an owner (a reference is taken on the owner). */
int r_cms_content_alloc(R_CMS_CTX *ctx, R_MEM *mem, unsigned int kind, const struct R_RES_ITEM *item,
                        R_CMS_CONTENT **out);
#endif
#endif
