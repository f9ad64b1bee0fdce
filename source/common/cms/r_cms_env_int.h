// Recipient information objects and the enveloped content objects
// (EnvelopedData, AuthEnvelopedData): what their code shares.
#ifndef HALV_SOURCE_COMMON_CMS_R_CMS_ENV_INT_H
#define HALV_SOURCE_COMMON_CMS_R_CMS_ENV_INT_H

#include <stdint.h>

#include <atomic>
#include <vector>

#include "r_cms.h"
#include "r_skey.h"
#include "source/common/cms/r_cms_signer_int.h"

/* The highest PBKDF2 iteration count a password recipient accepts when it reads a message: the keystore reader's
 * cap, so that a hostile message cannot make the reader spend unbounded work before any key is derived. */
#define R_CMS_PWRI_MAX_ITERATIONS 10000000u
/* The iteration count and salt length of a password recipient made here. */
#define R_CMS_PWRI_DEFAULT_ITERATIONS 2048u
#define R_CMS_PWRI_SALT_LEN 16u
/* Recipient encrypted keys read from one key agreement recipient, at most. */
#define R_CMS_KARI_MAX_KEYS 30u

/* Controls of the enveloped content objects. */
#define R_CMS_ENV_CTRL_FIND_RECIPIENT 102 /* arg: R_CMS_FIND_RECIP_ARG */
#define R_CMS_ENV_CTRL_ADD_RECIPIENT 105  /* arg: R_CMS_RECIPIENT * (a reference is taken) */
#define R_CMS_ENV_CTRL_DECRYPT 114        /* arg: the recipient through which the CEK is recovered */
#define R_CMS_ENV_CTRL_ENCRYPT 115
#define R_CMS_ENV_CTRL_ADD_ATTR R_CMS_CTRL_ATTR_ADD       /* arg: R_CMS_ATTR_REQ * */
#define R_CMS_ENV_CTRL_REMOVE_ATTR R_CMS_CTRL_ATTR_REMOVE /* arg: R_CMS_ATTR_REQ * */
#define R_CMS_ENV_CTRL_FIND_ATTR R_CMS_CTRL_ATTR_FIND     /* arg: R_CMS_ATTR_REQ * */
typedef struct R_CMS_FIND_RECIP_ARG {
    R_CERT *cert;
    R_CMS_RECIPIENT **out;
} R_CMS_FIND_RECIP_ARG;

namespace r_cms {

/* Draws n random bytes from the crypto context's generator, asking again until all are there (a generator may
 * hand out fewer bytes than asked). 0 or a status. */
int env_random(R_CMS_CTX *ctx, unsigned char *out, size_t n);
/* A secret key object over the bytes (copied). */
int env_skey(R_CMS_CTX *ctx, const unsigned char *p, size_t n, R_SKEY **out);
/* The bytes of a secret key (pointing into the key). */
int env_skey_bytes(R_SKEY *k, const unsigned char **p, size_t *n);
/* An AlgorithmIdentifier: the OID content octets and the parameters' DER (none when empty). */
void env_put_alg(Bytes &out, const Bytes &oid, const Bytes &params);
/* Compares two byte runs in time that depends on their length only. */
bool env_ct_equal(const unsigned char *a, const unsigned char *b, size_t n);

// RC2-CBC and RC5-CBC content-cipher parameters: the AlgorithmIdentifier
// parameters written (iv of 8 bytes) and read back, with their bounds.
constexpr int kEnvRc2MinBits = 1, kEnvRc2MaxBits = 1024, kEnvRc2DefaultBits = 128;
constexpr int kEnvRc5MinRounds = 8, kEnvRc5MaxRounds = 127, kEnvRc5DefaultRounds = 16;
constexpr size_t kEnvSmallBlock = 8;  // the block (and IV) of both
bool env_rc2_bits_ok(int bits);
bool env_rc5_rounds_ok(int rounds);
int env_rc2_params(int bits, const Bytes &iv, Bytes *out);
int env_rc2_read_params(const R_CMS_BER &params, int *bits, Bytes *iv);
int env_rc5_params(int rounds, const Bytes &iv, Bytes *out);
int env_rc5_read_params(const R_CMS_BER &params, int *rounds, Bytes *iv);

}  // namespace r_cms

/* A wiped byte buffer for keys and passwords. */
struct R_CMS_SECRET {
    r_cms::Bytes b;
    R_CMS_SECRET() = default;
    R_CMS_SECRET(const R_CMS_SECRET &) = delete;
    R_CMS_SECRET &operator=(const R_CMS_SECRET &) = delete;
    ~R_CMS_SECRET()
    {
        wipe();
    }
    void wipe()
    {
        if (!b.empty())
            R_MEM_cleanse(b.data(), b.size());
        b.clear();
    }
};

struct R_CMS_RECIPIENT {
    std::atomic<int32_t> refs{1};
    unsigned int kind = 0;
    R_CMS_CTX *owner = nullptr;
    int version = 0;
    /* ktri and kari: how the recipient's certificate is named */
    bool use_ski = true;
    r_cms::Bytes issuer, serial, ski;
    R_PKEY *pub = nullptr;
    R_PKEY *priv = nullptr;
    /* the key-encryption (ktri), key wrap (kekri, kari) or PWRI block cipher (pwri) algorithm; 0 none yet */
    int32_t alg = 0;
    bool alg_fixed = false;
    r_cms::Bytes enc_key;
    /* kekri */
    R_CMS_SECRET kek;
    r_cms::Bytes key_id, kek_date, kek_other;
    /* pwri */
    R_CMS_SECRET password;
    int32_t prf = 0;
    uint32_t iterations = 0;
    r_cms::Bytes salt, pwri_iv;
    R_CR *kdf_view = nullptr; /* the key-derivation object last handed out (information 40) */
    /* kari: the agreement's digest, the originator's public point and curve, the user keying material */
    int32_t kdf_digest = 0;
    r_cms::Bytes orig_point, curve_oid, ukm;  // for X9.42 DH the point is the public value y
    bool dh = false;
    /* kari read from a message: every RecipientEncryptedKey {identifier, encrypted key}; the one a certificate
     * matched is copied into the fields above */
    struct Entry {
        bool use_ski = false;
        r_cms::Bytes issuer, serial, ski, enc_key;
    };
    std::vector<Entry> entries;
    ~R_CMS_RECIPIENT();
};

extern "C" {
/* A new recipient of a kind (R_CMS_RECIPIENT_*); 10011 for other kinds. */
int r_cms_recip_new(R_CMS_CTX *owner, unsigned int kind, R_CMS_RECIPIENT **out);
int r_cms_recip_free(R_CMS_RECIPIENT *r);
int r_cms_recip_get_info(R_CMS_RECIPIENT *r, int id, void *out);
int r_cms_recip_set_info(R_CMS_RECIPIENT *r, int id, int flags, const void *value);
/* Reads one RecipientInfo (its choice decides the kind) into a new recipient; consumed gets the bytes read;
 * 10011 for a choice without an object here, 10022 malformed. */
int r_cms_recip_decode(R_CMS_CTX *owner, unsigned int len, const unsigned char *bytes, unsigned int *consumed,
                       R_CMS_RECIPIENT **out);
/* *match 1 when the certificate names the recipient (ktri and kari). */
int r_cms_recip_match(R_CMS_RECIPIENT *r, R_CERT *cert, int *match);
}
/* Writes the RecipientInfo DER. */
int r_cms_recip_encode(R_CMS_RECIPIENT *r, r_cms::Bytes *out);
/* Wraps the CEK for the recipient (the encrypted key is replaced). */
int r_cms_recip_wrap(R_CMS_RECIPIENT *r, const unsigned char *cek, size_t cek_len);
/* Recovers the CEK of cek_len bytes. A key transport recipient with PKCS #1 v1.5 padding hands out a random key of
 * that length when the padding is wrong, chosen without a branch on the decrypted block: the fault shows only when
 * the content is decrypted. */
int r_cms_recip_unwrap(R_CMS_RECIPIENT *r, size_t cek_len, R_CMS_SECRET *cek);

/* A streamed EnvelopedData or AuthEnvelopedData: the fields before encryptedContentInfo (version, originatorInfo,
 * recipientInfos) and encryptedContentInfo's type and algorithm. */
struct EnvStreamHeader {
    r_cms::Bytes before, eci_fields;
    bool auth = false;
};
/* Draws the CEK and IV or nonce, wraps the CEK for every recipient and gives the header and an encrypting cipher
 * operation (the caller's). 10011 for CCM, whose text length must be known first. */
int r_cms_env_stream_begin_write(R_CMS_CONTENT *obj, EnvStreamHeader *h, R_CR **cipher);
/* The tag of a finished encrypting operation (AuthEnvelopedData), kept as the object's. */
int r_cms_env_stream_mac(R_CMS_CONTENT *obj, R_CR *cipher, r_cms::Bytes *mac);
/* Takes the header elements read from a stream (version, recipientInfos SET, content type OID, algorithm) into the
 * object; recipients are read now, before any key is used. */
int r_cms_env_stream_read_header(R_CMS_CONTENT *obj, const r_cms::Bytes &version, const r_cms::Bytes &recips,
                                 const r_cms::Bytes &oid, const r_cms::Bytes &alg);
/* Recovers the CEK through the recipient and gives a decrypting cipher operation (the caller's). */
int r_cms_env_stream_begin_read(R_CMS_CONTENT *obj, R_CMS_RECIPIENT *r, R_CR **cipher);
/* Sets the tag read from a stream on the decrypting operation; 10022 when its length is not the stated one. */
int r_cms_env_stream_set_mac(R_CMS_CONTENT *obj, R_CR *cipher, const r_cms::Bytes &mac);

#endif
