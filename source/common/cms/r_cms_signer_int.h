// Signer information objects and the SignedData content object: what the
// CMS code shares between the signer, SignedData and the public calls.
#ifndef HALV_SOURCE_COMMON_CMS_R_CMS_SIGNER_INT_H
#define HALV_SOURCE_COMMON_CMS_R_CMS_SIGNER_INT_H

#include <stdint.h>

#include <atomic>
#include <vector>

#include "crypto_kernel/r_ck_seam.h"
#include "r_cms.h"
#include "source/common/cms/r_cms_int.h"

/* Signer flags. */
#define R_CMS_SIGNER_FLAG_SKI 0x08
#define R_CMS_SIGNER_FLAG_SORT_UNSIGNED 0x10
#define R_CMS_SIGNER_FLAG_SORT_SIGNED 0x20

/* The operation table of an information object (version 1 and the kind first). */
typedef struct R_CMS_INFO_METHOD {
    R_CMS_INFO_HEAD head;
    int (*free_obj)(R_CMS_SIGNER *obj);
    int (*get_info)(R_CMS_SIGNER *obj, int id, void *out);
    int (*set_info)(R_CMS_SIGNER *obj, int id, int flags, const void *value);
    int (*decode)(R_CMS_SIGNER *obj, int flags, unsigned int len, const unsigned char *bytes, unsigned int *consumed);
} R_CMS_INFO_METHOD;

/* The argument of the SignedData signature check (control 118): detached content or null, the result out. */
typedef struct R_CMS_VERIFY_ARG {
    const unsigned char *detached;
    unsigned int detached_len;
    int *result;
} R_CMS_VERIFY_ARG;
/* The argument of the signer chain check (control 117): a certificate store or null, the verification context,
 * one signer or null for all, the result out. */
typedef struct R_CMS_CHAIN_ARG {
    R_CERT_STORE_CTX *store;
    struct r_verify_ctx_st *verify_ctx;
    R_CMS_SIGNER *signer;
    int *result;
} R_CMS_CHAIN_ARG;
/* The argument of the signer search (control 101). */
typedef struct R_CMS_FIND_ARG {
    R_CERT *cert;
    R_CMS_SIGNER **out;
} R_CMS_FIND_ARG;
#define R_CMS_SD_CTRL_FIND_SIGNER 101
#define R_CMS_SD_CTRL_ADD_SIGNER 103
#define R_CMS_SD_CTRL_SIGN 116
#define R_CMS_SD_CTRL_VERIFY_CHAINS 117
#define R_CMS_SD_CTRL_VERIFY 118

namespace r_cms {

using Bytes = std::vector<unsigned char>;

/* An attribute: OID, the universal tag of its one value (0: value holds the SET contents as received), value. */
struct Attr {
    Bytes oid;
    int tag = 0;
    Bytes value;
};

/* An attribute from its parts; its DER; a SET OF attributes (SET tag) in list or DER order; the attributes of a
 * SET's contents (0 or 10022); the index-th attribute of an OID in a list (null when absent). */
Attr make_attr(const unsigned char *oid, size_t oid_len, int tag, const unsigned char *v, size_t n);
Bytes encode_attr(const Attr &a);
Bytes encode_attrs(const std::vector<Attr> &list, bool sort);
int decode_attrs(const unsigned char *p, size_t n, std::vector<Attr> *out);
const Attr *find_attr(const std::vector<Attr> &list, const Bytes &oid, int index = 0);

extern const Bytes kOidContentType;
extern const Bytes kOidMessageDigest;
extern const Bytes kOidSigningTime;
extern const Bytes kOidCounterSignature;

/* The subject key identifier of a certificate (empty when it has none); 0 or 10022. */
int cert_key_id(R_CERT *cert, Bytes *ski);
void put_tlv(Bytes &out, uint8_t tag, const unsigned char *v, size_t n);
void put_tlv(Bytes &out, uint8_t tag, const Bytes &v);
/* The AlgorithmIdentifier DER of a digest (no parameters). */
int digest_alg_der(int32_t digest, Bytes *out);
/* The digest a digestAlgorithm field names (a signature algorithm gives its digest part); 10011 unknown. */
int digest_from_alg(const unsigned char *der, size_t len, int32_t *digest);

/* Walks the elements of a BER body. */
class BerWalk {
public:
    BerWalk(const unsigned char *p, size_t n) : p_(p), n_(n) {}
    bool done() const
    {
        return n_ == 0;
    }
    int next(R_CMS_BER *e);
    /* The next element must carry this identifier octet (10022 otherwise). */
    int expect(uint8_t tag, R_CMS_BER *e);
    bool peek_tag(uint8_t tag) const;

private:
    const unsigned char *p_;
    size_t n_;
};

}  // namespace r_cms

struct R_CMS_SIGNER {
    const R_RES_ITEM *item = nullptr;
    std::atomic<int32_t> refs{1};
    R_CMS_CTX *owner = nullptr;
    R_MEM *mem = nullptr;
    unsigned int flags = R_CMS_SIGNER_FLAG_SKI | R_CMS_SIGNER_FLAG_SORT_SIGNED | R_CMS_SIGNER_FLAG_SORT_UNSIGNED;
    int id_kind = 0;
    r_cms::Bytes serial, issuer, ski, signature, signed_der, unsigned_der, content_digest;
    int32_t digest_id = 0, sig_id = 0;
    bool fixed = false;
    r_cms::Bytes digest_alg, sig_alg; /* AlgorithmIdentifier DER as written */
    r_cms::Bytes verify_alg;          /* the full signature algorithm a bare key algorithm stands for */
    std::vector<r_cms::Attr> sattrs, uattrs;
    R_PKEY *key = nullptr;
    R_CERT *cert = nullptr;
    void *attached = nullptr;
    void (*attached_free)(void *) = nullptr;
    ~R_CMS_SIGNER();
};

extern "C" {
int r_cms_signer_new(R_CMS_CTX *owner, R_MEM *mem, R_CMS_SIGNER **out);
int r_cms_signer_free(R_CMS_SIGNER *s);
int r_cms_signer_add_ref(R_CMS_SIGNER *s);
int r_cms_signer_get_info(R_CMS_SIGNER *s, int id, void *out);
int r_cms_signer_set_info(R_CMS_SIGNER *s, int id, int flags, const void *value);
/* Attaches an object that the signer frees with free_fn (a previous one is freed first). */
int r_cms_signer_attach(R_CMS_SIGNER *s, void *object, void (*free_fn)(void *));
/* Signs a content digest (null: the stored one); with a contentType signed attribute the messageDigest attribute
 * is added and the signature covers the attribute set. 10023 for a digest longer than 64 bytes or of another
 * length than the signer's digest. */
int r_cms_signer_sign(R_CMS_SIGNER *s, const unsigned char *digest, unsigned int digest_len);
/* Checks the signature over a content digest of a content type; *result 0 for a good signature, else 10001. With
 * signed attributes they must hold contentType (equal to ctype when given) and messageDigest (equal to the digest
 * in length and bytes), else 10001 is returned. */
int r_cms_signer_verify(R_CMS_SIGNER *s, R_PKEY *key, const unsigned char *ctype, unsigned int ctype_len,
                        const unsigned char *digest, unsigned int digest_len, int *result);
/* *match 1 when the certificate is the one the signer's identifier names. */
int r_cms_signer_match(R_CMS_SIGNER *s, R_CERT *cert, int *match);
int r_cms_signer_decode(R_CMS_SIGNER *s, int flags, unsigned int len, const unsigned char *bytes,
                        unsigned int *consumed);
}
int r_cms_signer_encode(R_CMS_SIGNER *s, r_cms::Bytes *out);

/* What a streamed SignedData starts with: version, the digest algorithm SET DER (and the ids in its order) and the
 * eContentType OID content octets. */
struct StreamHeader {
    int version = 1;
    r_cms::Bytes digest_set;
    std::vector<int32_t> digest_ids;
    r_cms::Bytes eoid;
};
/* The header of a message about to be streamed (the digest list brought up to date with the signers). */
int r_cms_sd_stream_header(R_CMS_CONTENT *obj, StreamHeader *out);
/* Signs every signer with the digests of the streamed content (unless sign is false: the signers stand as they are)
 * and gives the trailer DER (certificates, CRLs, signer infos). */
int r_cms_sd_stream_sign(R_CMS_CONTENT *obj, const std::vector<int32_t> &ids, const std::vector<r_cms::Bytes> &values,
                         bool sign, r_cms::Bytes *trailer);
/* Takes the header and trailer read from a stream and the digests of the content that went by into the object and
 * checks every signer's signature (*result 1 when all are good). */
/* The caller-supplied digest switches: *caller when the caller gives the digests, *wait when a reader may wait
 * for them. */
int r_cms_sd_stream_caller_digests(R_CMS_CONTENT *obj, bool *caller, bool *wait);
/* The stored digests for these algorithms, in their order; 10008 while one is not stored. */
int r_cms_sd_stream_supplied_digests(R_CMS_CONTENT *obj, const std::vector<int32_t> &ids,
                                     std::vector<r_cms::Bytes> *values);
/* Marks digests as awaited (or not); the object gets a digest entry for each algorithm, so that the caller can
 * store their values. */
int r_cms_sd_stream_set_pending(R_CMS_CONTENT *obj, bool pending, const std::vector<int32_t> &ids);
int r_cms_sd_stream_finish_read(R_CMS_CONTENT *obj, const StreamHeader &h, const r_cms::Bytes &trailer,
                                const std::vector<int32_t> &ids, const std::vector<r_cms::Bytes> &values, int *result);

#endif
