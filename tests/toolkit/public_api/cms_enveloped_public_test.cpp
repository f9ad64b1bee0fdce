// EnvelopedData and AuthEnvelopedData through the public surface, with the
// OpenSSL library's CMS code as the peer both ways for every recipient kind
// (RSA key transport with PKCS #1 v1.5 and OAEP, AES key wrap under a shared
// KEK, passwords, ECDH on P-256 and P-384), several recipients in one
// message, AES-CBC and AES-GCM content; and hostile input: altered bytes,
// bad key transport padding, forged tag lengths, oversized iteration
// counts, truncated recipient infos and originator points off the curve.
#include "cms_public_fixture.h"
#include "r_cert.h"
#include "r_cms.h"
#include "r_pkey.h"
#include "r_ssl_err.h"
#include "x509_oracle.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct EnvParty {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Bytes cert_der, key_der;
};

EnvParty make_env_party(EVP_PKEY* key, const char* cn, long serial, bool ski) {
    EnvParty p;
    p.key = key;
    X509* x = new_named_x509(p.key, cn, serial);
    if (ski) add_x509_ext(x, NID_subject_key_identifier, "hash");
    EVP_PKEY* signer = EVP_EC_gen("P-256");
    X509_sign(x, signer, EVP_sha256());
    EVP_PKEY_free(signer);
    p.cert = x;
    p.cert_der = cmspub::der_of_cert(x);
    p.key_der = cmspub::der_of_key(p.key);
    return p;
}

// An X9.42 DH key over the RFC 5114 2048-bit group with a 224-bit subgroup.
EVP_PKEY* gen_dhx() {
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(pc);
    EVP_PKEY_CTX_set_dh_rfc5114(pc, 2);
    EVP_PKEY_paramgen(pc, &params);
    EVP_PKEY_CTX_free(pc);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &key);
    EVP_PKEY_CTX_free(kc);
    EVP_PKEY_free(params);
    return key;
}

struct EnvParties {
    EnvParty rsa, rsa_ski, rsa_other, p256, p384, dh;
    EnvParties() {
        rsa = make_env_party(EVP_RSA_gen(2048), "rsa recipient", 21, false);
        rsa_ski = make_env_party(EVP_RSA_gen(2048), "rsa keyid recipient", 22, true);
        rsa_other = make_env_party(EVP_RSA_gen(2048), "rsa stranger", 23, false);
        p256 = make_env_party(EVP_EC_gen("P-256"), "p256 recipient", 24, true);
        p384 = make_env_party(EVP_EC_gen("P-384"), "p384 recipient", 25, false);
        dh = make_env_party(gen_dhx(), "x9.42 dh recipient", 26, false);
    }
};
EnvParties& env_parties() {
    static EnvParties* p = new EnvParties;  // made once: RSA keys take a while
    return *p;
}

const Bytes kEnvContent = [] {
    Bytes b;
    for (int i = 0; i < 3000; ++i) b.push_back(static_cast<unsigned char>("enveloped content\n"[i % 18]));
    return b;
}();
const Bytes kEnvKek = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const Bytes kEnvKekId = {'k', 'e', 'k', '-', '1'};
const std::string kPassword = "correct horse battery staple";

using cmspub::bio_bytes;

// The recipient kinds a message is made for.
enum class Rk { Pkcs1, Pkcs1Ski, Oaep, Kek, Password, P256, P384, Dh };

// A message encrypted by the OpenSSL library for the recipients.
Bytes ossl_encrypt(const std::vector<Rk>& kinds, const EVP_CIPHER* cipher, bool stream = false) {
    CMS_ContentInfo* cms = CMS_encrypt(nullptr, nullptr, cipher, CMS_BINARY | CMS_PARTIAL | (stream ? CMS_STREAM : 0));
    EXPECT_NE(cms, nullptr);
    EnvParties& ps = env_parties();
    for (Rk k : kinds) {
        switch (k) {
        case Rk::Pkcs1: CMS_add1_recipient_cert(cms, ps.rsa.cert, 0); break;
        case Rk::Pkcs1Ski: CMS_add1_recipient_cert(cms, ps.rsa_ski.cert, CMS_USE_KEYID); break;
        case Rk::Oaep: {
            CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms, ps.rsa.cert, CMS_KEY_PARAM);
            EVP_PKEY_CTX* pctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING);
            EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
            break;
        }
        case Rk::Kek: {
            unsigned char* key = static_cast<unsigned char*>(OPENSSL_malloc(kEnvKek.size()));
            std::copy(kEnvKek.begin(), kEnvKek.end(), key);
            unsigned char* id = static_cast<unsigned char*>(OPENSSL_malloc(kEnvKekId.size()));
            std::copy(kEnvKekId.begin(), kEnvKekId.end(), id);
            EXPECT_NE(CMS_add0_recipient_key(cms, NID_undef, key, kEnvKek.size(), id, kEnvKekId.size(), nullptr,
                                             nullptr, nullptr),
                      nullptr);
            break;
        }
        case Rk::Password: {
            unsigned char* pw = reinterpret_cast<unsigned char*>(OPENSSL_strdup(kPassword.c_str()));
            EXPECT_NE(CMS_add0_recipient_password(cms, 1000, NID_undef, NID_undef, pw,
                                                  static_cast<ossl_ssize_t>(kPassword.size()), nullptr),
                      nullptr);
            break;
        }
        case Rk::P256: CMS_add1_recipient_cert(cms, ps.p256.cert, 0); break;
        case Rk::P384: CMS_add1_recipient_cert(cms, ps.p384.cert, 0); break;
        case Rk::Dh: CMS_add1_recipient_cert(cms, ps.dh.cert, 0); break;
        }
    }
    BIO* in = BIO_new_mem_buf(kEnvContent.data(), static_cast<int>(kEnvContent.size()));
    BIO* out = BIO_new(BIO_s_mem());
    if (stream) {
        EXPECT_EQ(i2d_CMS_bio_stream(out, cms, in, CMS_BINARY | CMS_STREAM), 1);
    } else {
        EXPECT_EQ(CMS_final(cms, in, nullptr, CMS_BINARY), 1);
        i2d_CMS_bio(out, cms);
    }
    Bytes der = bio_bytes(out);
    BIO_free(in);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return der;
}

// OpenSSL's decryption of a message as one recipient kind; false when it refuses.
bool ossl_decrypt_env(const Bytes& msg, Rk k, Bytes* content) {
    const unsigned char* p = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    if (!cms) return false;
    EnvParties& ps = env_parties();
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    bool ok = true;
    switch (k) {
    case Rk::Kek:
        ok = CMS_decrypt_set1_key(cms, const_cast<unsigned char*>(kEnvKek.data()), kEnvKek.size(),
                                  const_cast<unsigned char*>(kEnvKekId.data()), kEnvKekId.size()) == 1;
        break;
    case Rk::Password:
        ok = CMS_decrypt_set1_password(cms, reinterpret_cast<unsigned char*>(const_cast<char*>(kPassword.c_str())),
                                       static_cast<ossl_ssize_t>(kPassword.size())) == 1;
        break;
    case Rk::P256: key = ps.p256.key, cert = ps.p256.cert; break;
    case Rk::P384: key = ps.p384.key, cert = ps.p384.cert; break;
    case Rk::Dh: key = ps.dh.key, cert = ps.dh.cert; break;
    case Rk::Pkcs1Ski: key = ps.rsa_ski.key, cert = ps.rsa_ski.cert; break;
    default: key = ps.rsa.key, cert = ps.rsa.cert; break;
    }
    BIO* out = BIO_new(BIO_s_mem());
    ok = ok && CMS_decrypt(cms, key, cert, nullptr, out, CMS_BINARY) == 1;
    if (ok) *content = bio_bytes(out);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return ok;
}

class CmsEnvelopedPublic : public CmsPublic {
protected:
    const EnvParty& party_of(Rk k) {
        EnvParties& ps = env_parties();
        switch (k) {
        case Rk::Pkcs1Ski: return ps.rsa_ski;
        case Rk::P256: return ps.p256;
        case Rk::P384: return ps.p384;
        case Rk::Dh: return ps.dh;
        default: return ps.rsa;
        }
    }
    // A recipient made here for one kind.
    R_CMS_RECIPIENT* recipient(Rk k) {
        const unsigned int kind = k == Rk::Kek                                    ? R_CMS_RECIPIENT_KEKRI
                                  : k == Rk::Password                             ? R_CMS_RECIPIENT_PWRI
                                  : k == Rk::P256 || k == Rk::P384 || k == Rk::Dh ? R_CMS_RECIPIENT_KARI
                                                                                  : R_CMS_RECIPIENT_KTRI;
        R_CMS_RECIPIENT* r = nullptr;
        EXPECT_EQ(R_CMS_RECIPIENT_new(cms, kind, &r), R_ERROR_NONE);
        if (k == Rk::Kek) {
            R_ITEM kek{static_cast<unsigned int>(kEnvKek.size()), const_cast<unsigned char*>(kEnvKek.data())};
            R_ITEM id{static_cast<unsigned int>(kEnvKekId.size()), const_cast<unsigned char*>(kEnvKekId.data())};
            EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK, 0, &kek), R_ERROR_NONE);
            EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEY_ID, 0, &id), R_ERROR_NONE);
        } else if (k == Rk::Password) {
            R_ITEM pw{static_cast<unsigned int>(kPassword.size()),
                      reinterpret_cast<unsigned char*>(const_cast<char*>(kPassword.data()))};
            EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PASSWORD, 0, &pw), R_ERROR_NONE);
        } else {
            EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_CERT, 0, cert_of(party_of(k))), R_ERROR_NONE);
            const int ski = k == Rk::Pkcs1Ski ? 1 : 0;
            EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_SKI_FLAG, 0, &ski), R_ERROR_NONE);
            if (k == Rk::Oaep) {
                const int alg = R_CR_ID_RSA_PKCS1_OAEP_SHA256;
                EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEY_ENC_ALG, 0, &alg), R_ERROR_NONE);
            }
        }
        return r;
    }
    // A message encrypted here for the recipients.
    // param_id, when not 0, is set to param after the cipher (RC2 bits, RC5 rounds).
    Bytes encrypt(const std::vector<Rk>& kinds, unsigned int content_kind, int cipher, int param_id = 0,
                  int param = 0) {
        R_CMS_CONTENT* env = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_new(cms, content_kind, &env), R_ERROR_NONE);
        EXPECT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CIPHER, 0, &cipher), R_ERROR_NONE);
        if (param_id) {
            EXPECT_EQ(R_CMS_CONTENT_set_info(env, param_id, 0, &param), R_ERROR_NONE);
        }
        R_ITEM c{static_cast<unsigned int>(kEnvContent.size()), const_cast<unsigned char*>(kEnvContent.data())};
        EXPECT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CONTENT, 0, &c), R_ERROR_NONE);
        for (Rk k : kinds) {
            R_CMS_RECIPIENT* r = recipient(k);
            EXPECT_EQ(R_CMS_ENVELOPED_add_recipient(env, r), R_ERROR_NONE);
            R_CMS_RECIPIENT_free(r);
        }
        EXPECT_EQ(R_CMS_ENVELOPED_encrypt(env), R_ERROR_NONE);
        Bytes out = encode(env);
        R_CMS_CONTENT_free(env);
        return out;
    }
    // Our decryption as one recipient kind: the status, and the content when it succeeded.
    int decrypt(const Bytes& msg, Rk k, Bytes* content, R_PKEY* other_key = nullptr) {
        content->clear();
        R_CMS_CONTENT* env = nullptr;
        int st = R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env);
        if (st) return st;
        R_CMS_RECIPIENT* r = nullptr;
        if (k == Rk::Kek || k == Rk::Password) {
            const unsigned int want = k == Rk::Kek ? R_CMS_RECIPIENT_KEKRI : R_CMS_RECIPIENT_PWRI;
            int count = 0;
            R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RECIPIENT_COUNT, &count);
            for (int i = 0; i < count && !r; ++i) {
                R_CMS_INDEXED ix{i, nullptr, 0, nullptr};
                unsigned int kind = 0;
                if (R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RECIPIENT, &ix) == 0 &&
                    R_CMS_RECIPIENT_get_info(static_cast<R_CMS_RECIPIENT*>(ix.object), R_CMS_RI_INFO_KIND, &kind) ==
                        0 &&
                    kind == want)
                    r = static_cast<R_CMS_RECIPIENT*>(ix.object);
            }
            if (!r)
                st = R_ERROR_NOT_FOUND;
            else if (k == Rk::Kek) {
                R_ITEM kek{static_cast<unsigned int>(kEnvKek.size()), const_cast<unsigned char*>(kEnvKek.data())};
                st = R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK, 0, &kek);
            } else {
                R_ITEM pw{static_cast<unsigned int>(kPassword.size()),
                          reinterpret_cast<unsigned char*>(const_cast<char*>(kPassword.data()))};
                st = R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PASSWORD, 0, &pw);
            }
        } else {
            st = R_CMS_ENVELOPED_find_recipient(env, cert_of(party_of(k)), &r);
            if (st == 0)
                st = R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PKEY, 0, other_key ? other_key : key_of(party_of(k)));
        }
        if (st == 0) st = R_CMS_ENVELOPED_decrypt(env, r);
        R_ITEM c{0, nullptr};
        const int got = R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_CONTENT, &c);
        if (st == 0 && got == 0) content->assign(c.data, c.data + c.len);
        if (st != 0) {
            EXPECT_EQ(got, R_ERROR_NOT_FOUND) << "a failed decryption leaves no content";
        }
        R_CMS_CONTENT_free(env);
        return st;
    }

    // The message streamed through the filter here, written in pieces of the given size.
    Bytes stream_encrypt(const std::vector<Rk>& kinds, unsigned int content_kind, int cipher, size_t piece) {
        R_CMS_CONTENT* env = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_new(cms, content_kind, &env), R_ERROR_NONE);
        EXPECT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CIPHER, 0, &cipher), R_ERROR_NONE);
        for (Rk k : kinds) {
            R_CMS_RECIPIENT* r = recipient(k);
            EXPECT_EQ(R_CMS_ENVELOPED_add_recipient(env, r), R_ERROR_NONE);
            R_CMS_RECIPIENT_free(r);
        }
        R_BIO* sink = R_BIO_new_mem();
        R_BIO* w = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_bio_new(env, 0, sink, &w), R_ERROR_NONE);
        for (size_t off = 0; off < kEnvContent.size(); off += piece) {
            const size_t n = std::min(piece, kEnvContent.size() - off);
            EXPECT_EQ(R_BIO_write(w, kEnvContent.data() + off, static_cast<int>(n)), static_cast<int>(n));
        }
        EXPECT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), 1);
        R_BIO_free(w);
        Bytes out;
        unsigned char buf[4096];
        int n = 0;
        while ((n = R_BIO_read(sink, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
        R_BIO_free(sink);
        R_CMS_CONTENT_free(env);
        return out;
    }
    struct StreamRead {
        Bytes content;
        int last = 0;
        long status = 0;
    };
    static int key_cb(R_CMS_CONTENT* env, void* data, R_CMS_RECIPIENT** out) {
        CmsEnvelopedPublic* self = static_cast<CmsEnvelopedPublic*>(data);
        const int st = R_CMS_ENVELOPED_find_recipient(env, self->cert_of(env_parties().rsa), out);
        return st ? st : R_CMS_RECIPIENT_set_info(*out, R_CMS_RI_INFO_PKEY, 0, self->key_of(env_parties().rsa));
    }
    // The message read through the filter here in pieces of the given size, as the RSA recipient.
    StreamRead stream_decrypt(const Bytes& msg, unsigned int content_kind, size_t piece, bool with_cb = true) {
        StreamRead r;
        R_CMS_CONTENT* env = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_new(cms, content_kind, &env), R_ERROR_NONE);
        R_BIO* mem = R_BIO_new_mem();
        R_BIO_write(mem, msg.data(), static_cast<int>(msg.size()));
        R_BIO* f = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_bio_new(env, 0, mem, &f), R_ERROR_NONE);
        R_BIO_free(mem);
        R_CMS_KEY_CB cb{key_cb, this};
        if (with_cb) {
            EXPECT_EQ(R_BIO_ctrl(f, R_CMS_BIO_CTRL_KEY_CB, 0, &cb), 1);
        }
        Bytes buf(piece);
        int n = 0;
        while ((n = R_BIO_read(f, buf.data(), static_cast<int>(piece))) > 0)
            r.content.insert(r.content.end(), buf.begin(), buf.begin() + n);
        r.last = n;
        r.status = R_BIO_ctrl(f, R_CMS_BIO_CTRL_STATUS, 0, nullptr);
        R_BIO_free(f);
        R_CMS_CONTENT_free(env);
        return r;
    }
};

struct KindCase {
    const char* name;
    Rk kind;
};
const KindCase kKinds[] = {
    {"ktri pkcs1 issuer-serial", Rk::Pkcs1},
    {"ktri pkcs1 key id", Rk::Pkcs1Ski},
    {"ktri oaep sha256", Rk::Oaep},
    {"kekri aes128 wrap", Rk::Kek},
    {"pwri", Rk::Password},
    {"kari ecdh p256", Rk::P256},
    {"kari ecdh p384", Rk::P384},
    {"kari x9.42 dh", Rk::Dh},
};

// Every recipient kind, OpenSSL to us and us to OpenSSL, EnvelopedData with AES-256-CBC.
TEST_F(CmsEnvelopedPublic, EveryRecipientKindBothWays) {
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.name);
        Bytes got;
        const Bytes theirs = ossl_encrypt({k.kind}, EVP_aes_256_cbc());
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(decrypt(theirs, k.kind, &got), R_ERROR_NONE);
        EXPECT_EQ(got, kEnvContent);

        const Bytes ours = encrypt({k.kind}, R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_256_CBC);
        Bytes back;
        EXPECT_TRUE(ossl_decrypt_env(ours, k.kind, &back));
        EXPECT_EQ(back, kEnvContent);
        EXPECT_EQ(decrypt(ours, k.kind, &got), R_ERROR_NONE);
        EXPECT_EQ(got, kEnvContent);
    }
}

// Recipients are information objects of resource (2700, 4, kind), found by kind in the library context as the
// signer is; a kind that is no recipient, the signer's included, makes no recipient.
TEST_F(CmsEnvelopedPublic, RecipientKindsAreResources) {
    constexpr int kCmsType = 2700, kInfoObjects = 4;
    const struct {
        unsigned int kind;
        int want;
    } cases[] = {
        {R_CMS_RECIPIENT_KTRI, R_ERROR_NONE},  {R_CMS_RECIPIENT_KARI, R_ERROR_NONE},
        {R_CMS_RECIPIENT_KEKRI, R_ERROR_NONE}, {R_CMS_RECIPIENT_PWRI, R_ERROR_NONE},
        {0x1000001u, R_ERROR_NOT_SUPPORTED},   {0x2000004u, R_ERROR_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const R_RES_ITEM* item = nullptr;
        const bool listed = R_LIB_CTX_get_resource(lib, kCmsType, kInfoObjects, c.kind, nullptr, &item) == 0;
        EXPECT_EQ(listed, c.want == R_ERROR_NONE || c.kind == 0x1000001u);
        R_CMS_RECIPIENT* r = nullptr;
        EXPECT_EQ(R_CMS_RECIPIENT_new(cms, c.kind, &r), c.want);
        if (r == nullptr) continue;
        unsigned int kind = 0;
        EXPECT_EQ(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_KIND, &kind), R_ERROR_NONE);
        EXPECT_EQ(kind, c.kind);
        R_CMS_RECIPIENT_free(r);
    }
}

// X9.42 agreement keeps ZZ at the length of p, leading zero bytes included, as the peer does. OpenSSL's messages
// are made until one has a ZZ (y^x mod p, computed here with the recipient's private value) one byte shorter than
// p, about one in 256; that message must open.
TEST_F(CmsEnvelopedPublic, DhSharedValueWithALeadingZeroByteOpens) {
    BIGNUM* p = nullptr;
    BIGNUM* x = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(env_parties().dh.key, "p", &p), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(env_parties().dh.key, "priv", &x), 1);
    BN_CTX* bc = BN_CTX_new();
    BIGNUM* zz = BN_new();
    const int p_bytes = BN_num_bytes(p);
    ASSERT_EQ(p_bytes, 256);
    const Bytes head = {0x00, 0x02, 0x82, 0x01, 0x00};
    Bytes found;
    for (int i = 0; i < 4096 && found.empty(); ++i) {
        const Bytes msg = ossl_encrypt({Rk::Dh}, EVP_aes_128_cbc());
        // the originator's value follows 02 82 01 00 inside its BIT STRING when it has all 256 bytes
        const auto at = std::search(msg.begin(), msg.end(), head.begin(), head.end());
        if (at == msg.end() || msg.end() - at < static_cast<long>(head.size()) + p_bytes) continue;
        BIGNUM* y = BN_bin2bn(&*(at + static_cast<long>(head.size())), p_bytes, nullptr);
        ASSERT_EQ(BN_mod_exp(zz, y, x, p, bc), 1);
        BN_free(y);
        if (BN_num_bytes(zz) < p_bytes) found = msg;
    }
    BN_free(zz);
    BN_CTX_free(bc);
    BN_free(x);
    BN_free(p);
    ASSERT_FALSE(found.empty());
    Bytes got;
    EXPECT_EQ(decrypt(found, Rk::Dh, &got), R_ERROR_NONE);
    EXPECT_EQ(got, kEnvContent);
}

// One message for all kinds at once: each recipient opens it, in each direction.
// A KEK recipient with a date and an other-key attribute: the peer reads
// both from the KEKIdentifier and decrypts; read back here they are the same.
TEST_F(CmsEnvelopedPublic, KekRecipientDateAndOtherKeyAttribute) {
    R_LIB_CTX* tctx = nullptr;
    ASSERT_EQ(R_TIME_CTX_new(lib, 0, &tctx), R_ERROR_NONE);
    R_TIME* t = nullptr;
    ASSERT_EQ(R_TIME_new(tctx, &t), R_ERROR_NONE);
    const char when[] = "20300102030405Z";
    {
        // the instant, through a signer's signing time
        R_CMS_SIGNER* s = nullptr;
        ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(party_of(Rk::Pkcs1)), key_of(party_of(Rk::Pkcs1)), &s), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_SIGNING_TIME, 0, when), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNING_TIME, t), R_ERROR_NONE);
        R_CMS_SIGNER_free(s);
    }
    // { 1.2.3.4, UTF8String "k" }
    const Bytes other = {0x30, 0x08, 0x06, 0x03, 0x2a, 0x03, 0x04, 0x0c, 0x01, 'k'};
    R_ITEM other_item{static_cast<unsigned int>(other.size()), const_cast<unsigned char*>(other.data())};

    R_CMS_RECIPIENT* r = recipient(Rk::Kek);
    R_TIME* none = nullptr;
    ASSERT_EQ(R_TIME_new(tctx, &none), R_ERROR_NONE);
    EXPECT_EQ(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_KEK_DATE, none), R_ERROR_NOT_FOUND);
    R_ITEM got{0, nullptr};
    EXPECT_EQ(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_KEK_OTHER, &got), R_ERROR_NOT_FOUND);
    const Bytes not_seq = {0x04, 0x01, 0x00}, no_oid = {0x30, 0x03, 0x02, 0x01, 0x01};
    for (const Bytes* bad : {&not_seq, &no_oid}) {
        R_ITEM b{static_cast<unsigned int>(bad->size()), const_cast<unsigned char*>(bad->data())};
        EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK_OTHER, 0, &b), R_ERROR_BAD_DATA);
    }
    ASSERT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK_DATE, 0, t), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK_OTHER, 0, &other_item), R_ERROR_NONE);
    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_ENVELOPED, &env), R_ERROR_NONE);
    R_ITEM c{static_cast<unsigned int>(kEnvContent.size()), const_cast<unsigned char*>(kEnvContent.data())};
    ASSERT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CONTENT, 0, &c), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_ENVELOPED_add_recipient(env, r), R_ERROR_NONE);
    R_CMS_RECIPIENT_free(r);
    ASSERT_EQ(R_CMS_ENVELOPED_encrypt(env), R_ERROR_NONE);
    unsigned int n = 0;
    ASSERT_EQ(R_CMS_CONTENT_to_binary(env, 0, 0, nullptr, &n), R_ERROR_NONE);
    Bytes msg(n);
    ASSERT_EQ(R_CMS_CONTENT_to_binary(env, 0, n, msg.data(), &n), R_ERROR_NONE);
    R_CMS_CONTENT_free(env);

    // the peer: the identifier's parts, and the content
    const unsigned char* p = msg.data();
    CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    ASSERT_NE(ci, nullptr);
    CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(CMS_get0_RecipientInfos(ci), 0);
    ASN1_GENERALIZEDTIME* date = nullptr;
    ASN1_OBJECT* other_id = nullptr;
    ASN1_TYPE* other_type = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_kekri_get0_id(ri, nullptr, nullptr, &date, &other_id, &other_type), 1);
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(date)),
                          static_cast<size_t>(ASN1_STRING_length(date))),
              when);
    ASSERT_NE(other_id, nullptr);
    char oid_text[32];
    OBJ_obj2txt(oid_text, sizeof oid_text, other_id, 1);
    EXPECT_STREQ(oid_text, "1.2.3.4");
    ASSERT_NE(other_type, nullptr);
    EXPECT_EQ(ASN1_TYPE_get(other_type), V_ASN1_UTF8STRING);
    CMS_ContentInfo_free(ci);
    Bytes back;
    EXPECT_TRUE(ossl_decrypt_env(msg, Rk::Kek, &back));
    EXPECT_EQ(back, kEnvContent);

    // read back here
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), R_ERROR_NONE);
    R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RECIPIENT, &ix), R_ERROR_NONE);
    R_CMS_RECIPIENT* read = static_cast<R_CMS_RECIPIENT*>(ix.object);
    ASSERT_EQ(R_CMS_RECIPIENT_get_info(read, R_CMS_RI_INFO_KEK_DATE, none), R_ERROR_NONE);
    unsigned char text[32] = {0};
    unsigned int tn = 0;
    ASSERT_EQ(R_TIME_export(none, R_TIME_FMT_GENERALIZEDTIME, text, &tn, sizeof text - 1), R_ERROR_NONE);
    EXPECT_STREQ(reinterpret_cast<char*>(text), when);
    ASSERT_EQ(R_CMS_RECIPIENT_get_info(read, R_CMS_RI_INFO_KEK_OTHER, &got), R_ERROR_NONE);
    EXPECT_EQ(Bytes(got.data, got.data + got.len), other);
    R_CMS_CONTENT_free(env);
    R_TIME_delete(none);
    R_TIME_delete(t);
    R_LIB_CTX_release(tctx);
}

TEST_F(CmsEnvelopedPublic, SeveralRecipientsInOneMessage) {
    const std::vector<Rk> all = {Rk::Pkcs1Ski, Rk::Kek, Rk::Password, Rk::P256, Rk::P384};
    const Bytes theirs = ossl_encrypt(all, EVP_aes_128_cbc());
    const Bytes ours = encrypt(all, R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC);
    for (Rk k : all) {
        SCOPED_TRACE(static_cast<int>(k));
        Bytes got;
        EXPECT_EQ(decrypt(theirs, k, &got), R_ERROR_NONE);
        EXPECT_EQ(got, kEnvContent);
        EXPECT_TRUE(ossl_decrypt_env(ours, k, &got));
        EXPECT_EQ(got, kEnvContent);
    }
    // a pwri recipient makes the version 3, with or without others
    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(ours.size()), ours.data(), &env), 0);
    int version = -1, count = 0;
    EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_VERSION, &version), 0);
    EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RECIPIENT_COUNT, &count), 0);
    EXPECT_EQ(version, 3);
    EXPECT_EQ(count, 5);
    R_CMS_CONTENT_free(env);
}

// AuthEnvelopedData with AES-GCM both ways (OpenSSL writes an explicit 16-byte ICVlen).
TEST_F(CmsEnvelopedPublic, AuthEnvelopedGcmBothWays) {
    for (const KindCase& k : kKinds) {
        SCOPED_TRACE(k.name);
        Bytes got;
        if (k.kind != Rk::Password) {  // OpenSSL wraps a password's key with the content cipher: not with GCM
            const Bytes theirs = ossl_encrypt({k.kind}, EVP_aes_256_gcm());
            ASSERT_FALSE(theirs.empty());
            EXPECT_EQ(decrypt(theirs, k.kind, &got), R_ERROR_NONE);
            EXPECT_EQ(got, kEnvContent);
        }
        const Bytes ours = encrypt({k.kind}, R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_256_GCM);
        Bytes back;
        EXPECT_TRUE(ossl_decrypt_env(ours, k.kind, &back));
        EXPECT_EQ(back, kEnvContent);
    }
}

// CCM has no OpenSSL CMS peer: a message made here opens here, and an altered tag is refused.
TEST_F(CmsEnvelopedPublic, AuthEnvelopedCcmRoundTrip) {
    for (int alg : {R_CR_ID_AES_128_CCM, R_CR_ID_AES_256_CCM}) {
        Bytes msg = encrypt({Rk::Kek}, R_CMS_CONTENT_AUTH_ENVELOPED, alg);
        Bytes got;
        EXPECT_EQ(decrypt(msg, Rk::Kek, &got), R_ERROR_NONE);
        EXPECT_EQ(got, kEnvContent);
        msg[msg.size() - 1] ^= 1;  // the mac is the last element
        EXPECT_NE(decrypt(msg, Rk::Kek, &got), R_ERROR_NONE);
        EXPECT_TRUE(got.empty());
    }
}

// One altered byte anywhere in the ciphertext or tag: no content is released. GCM: every 97th position from the
// ciphertext on through the tag. CBC has no tag, so its padding is what is checked: the byte before each padding
// position is changed so that the last plaintext block decrypts to a known broken padding (a random change of the
// last block would leave valid padding once in about 256 runs).
TEST_F(CmsEnvelopedPublic, AlteredByteReleasesNothing) {
    struct Case {
        unsigned int kind;
        int cipher;
    };
    for (const Case& c : {Case{R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_128_GCM},
                          Case{R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC}}) {
        SCOPED_TRACE(c.kind == R_CMS_CONTENT_ENVELOPED ? "CBC" : "GCM");
        const Bytes msg = encrypt({Rk::Kek}, c.kind, c.cipher);
        R_CMS_CONTENT* env = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), 0);
        R_ITEM enc{0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_ENCRYPTED, &enc), 0);
        const Bytes ct(enc.data, enc.data + enc.len);
        R_CMS_CONTENT_free(env);
        const size_t at = static_cast<size_t>(std::search(msg.begin(), msg.end(), ct.begin(), ct.end()) - msg.begin());
        ASSERT_LT(at, msg.size());

        std::vector<std::pair<size_t, unsigned char>> changes;  // (position in msg, xor mask)
        if (c.kind == R_CMS_CONTENT_AUTH_ENVELOPED) {
            for (size_t i = at; i < msg.size(); i += 97) changes.emplace_back(i, 0x01);
        } else {
            constexpr size_t kBlock = 16;
            ASSERT_GE(ct.size(), 2 * kBlock);  // the change goes into the block before the last
            const auto pad = static_cast<unsigned char>(kBlock - kEnvContent.size() % kBlock);
            ASSERT_GE(pad, 2);  // so that a padding byte other than the last one can be broken
            const size_t last = at + ct.size() - kBlock - 1;  // changes the last plaintext byte alike
            for (unsigned char want : {0x00, 0x11, 0xff})
                changes.emplace_back(last, static_cast<unsigned char>(pad ^ want));
            changes.emplace_back(last - 1, 0x01);  // the last byte stays right, the one before it does not
        }
        for (const auto& [i, mask] : changes) {
            Bytes bad = msg;
            bad[i] ^= mask;
            Bytes got;
            EXPECT_NE(decrypt(bad, Rk::Kek, &got), R_ERROR_NONE) << "byte " << i << " mask " << int(mask);
            EXPECT_TRUE(got.empty());
        }
    }
}

// RSA PKCS #1 v1.5 key transport: a block with bad padding gives the same status as a wrong private key (a tag
// failure of the content), never a padding error; OAEP alike.
TEST_F(CmsEnvelopedPublic, BadKeyTransportPaddingLooksLikeWrongKey) {
    for (Rk k : {Rk::Pkcs1, Rk::Oaep}) {
        const Bytes msg = encrypt({k}, R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_128_GCM);
        Bytes got;
        const int wrong_key = decrypt(msg, k, &got, key_of(env_parties().rsa_other));
        EXPECT_NE(wrong_key, R_ERROR_NONE);
        EXPECT_TRUE(got.empty());

        // replace the encrypted key by a raw RSA encryption of blocks with broken padding
        R_CMS_CONTENT* env = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), 0);
        R_CMS_RECIPIENT* r = nullptr;
        ASSERT_EQ(R_CMS_ENVELOPED_find_recipient(env, cert_of(env_parties().rsa), &r), 0);
        R_ITEM ek{0, nullptr};
        ASSERT_EQ(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_ENCRYPTED_KEY, &ek), 0);
        const Bytes old_ek(ek.data, ek.data + ek.len);
        R_CMS_CONTENT_free(env);
        const size_t at =
            static_cast<size_t>(std::search(msg.begin(), msg.end(), old_ek.begin(), old_ek.end()) - msg.begin());
        ASSERT_LT(at, msg.size());
        const Bytes cek16(16, 0x5a);
        const std::vector<Bytes> blocks = [&] {
            std::vector<Bytes> v;
            Bytes good(256, 0x11);
            good[0] = 0;
            good[1] = 2;
            good[256 - 17] = 0;
            std::copy(cek16.begin(), cek16.end(), good.end() - 16);
            Bytes b = good;
            b[1] = 1;  // block type 1
            v.push_back(b);
            b = good;
            b[0] = 1;  // no leading zero
            v.push_back(b);
            b = good;
            b[256 - 17] = 0x22;  // no separator where a 16-byte key needs one
            v.push_back(b);
            b = good;
            b[5] = 0;  // separator too early: a longer key than the content cipher's
            v.push_back(b);
            return v;
        }();
        for (size_t i = 0; i < blocks.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            EVP_PKEY_CTX* ec = EVP_PKEY_CTX_new(env_parties().rsa.key, nullptr);
            ASSERT_EQ(EVP_PKEY_encrypt_init(ec), 1);
            EVP_PKEY_CTX_set_rsa_padding(ec, RSA_NO_PADDING);
            Bytes ct(256);
            size_t clen = ct.size();
            ASSERT_EQ(EVP_PKEY_encrypt(ec, ct.data(), &clen, blocks[i].data(), blocks[i].size()), 1);
            EVP_PKEY_CTX_free(ec);
            ASSERT_EQ(clen, 256u);
            Bytes bad = msg;
            std::copy(ct.begin(), ct.end(), bad.begin() + static_cast<long>(at));
            EXPECT_EQ(decrypt(bad, k, &got), wrong_key);
            EXPECT_TRUE(got.empty());
        }
    }
}

// A tag must have the length the GCM parameters state, and at least 12 bytes.
TEST_F(CmsEnvelopedPublic, TagLengthFollowsParameters) {
    const Bytes msg = encrypt({Rk::Kek}, R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_128_GCM);
    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), 0);
    R_ITEM mac{0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_MAC, &mac), 0);
    EXPECT_EQ(mac.len, 16u);
    R_CMS_CONTENT_free(env);
    // the parameters: 30 11 04 0c <12-byte nonce> 02 01 10
    const Bytes head = {0x30, 0x11, 0x04, 0x0c};
    const size_t at = static_cast<size_t>(std::search(msg.begin(), msg.end(), head.begin(), head.end()) - msg.begin());
    ASSERT_LT(at + 18, msg.size());
    ASSERT_EQ(msg[at + 16], 0x02);
    ASSERT_EQ(msg[at + 18], 0x10);
    for (unsigned char icv : {0x0c, 0x08, 0x04, 0x11}) {
        SCOPED_TRACE(static_cast<int>(icv));
        Bytes bad = msg;
        bad[at + 18] = icv;
        R_CMS_CONTENT* e = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(bad.size()), bad.data(), &e),
                  R_ERROR_BAD_DATA);
        EXPECT_EQ(e, nullptr);
    }
}

// Every encryption draws a new key and a new nonce: the same content twice gives unrelated ciphertexts.
TEST_F(CmsEnvelopedPublic, FreshNonceEveryEncryption) {
    for (int alg : {R_CR_ID_AES_128_GCM, R_CR_ID_AES_128_CCM}) {
        R_CMS_CONTENT* env = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_AUTH_ENVELOPED, &env), 0);
        ASSERT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CIPHER, 0, &alg), 0);
        R_ITEM c{static_cast<unsigned int>(kEnvContent.size()), const_cast<unsigned char*>(kEnvContent.data())};
        ASSERT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CONTENT, 0, &c), 0);
        R_CMS_RECIPIENT* r = recipient(Rk::Kek);
        ASSERT_EQ(R_CMS_ENVELOPED_add_recipient(env, r), 0);
        R_CMS_RECIPIENT_free(r);
        std::vector<Bytes> cts, msgs;
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(R_CMS_ENVELOPED_encrypt(env), 0);
            R_ITEM e{0, nullptr};
            ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_ENCRYPTED, &e), 0);
            cts.emplace_back(e.data, e.data + e.len);
            unsigned int n = 0;
            ASSERT_EQ(R_CMS_CONTENT_to_binary(env, 0, 0, nullptr, &n), 0);
            Bytes m(n);
            ASSERT_EQ(R_CMS_CONTENT_to_binary(env, 0, n, m.data(), &n), 0);
            msgs.push_back(m);
        }
        EXPECT_NE(cts[0], cts[1]);
        size_t same = 0;
        for (size_t i = 0; i < 16; ++i) same += cts[0][i] == cts[1][i];
        EXPECT_LT(same, 8u) << "the keystreams are unrelated";
        for (const Bytes& m : msgs) {
            Bytes got;
            EXPECT_EQ(decrypt(m, Rk::Kek, &got), R_ERROR_NONE);
            EXPECT_EQ(got, kEnvContent);
        }
        R_CMS_CONTENT_free(env);
    }
}

// A wrong password fails, and the recipient forgets it: a second try needs it set again.
TEST_F(CmsEnvelopedPublic, WrongPasswordIsForgotten) {
    const Bytes msg = ossl_encrypt({Rk::Password}, EVP_aes_128_cbc());
    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), 0);
    R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RECIPIENT, &ix), 0);
    R_CMS_RECIPIENT* r = static_cast<R_CMS_RECIPIENT*>(ix.object);
    unsigned int iter = 0;
    EXPECT_EQ(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_PWRI_ITERATIONS, &iter), 0);
    EXPECT_EQ(iter, 1000u);
    R_ITEM wrong{5, reinterpret_cast<unsigned char*>(const_cast<char*>("wrong"))};
    ASSERT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PASSWORD, 0, &wrong), 0);
    EXPECT_NE(R_CMS_ENVELOPED_decrypt(env, r), R_ERROR_NONE);
    EXPECT_EQ(R_CMS_ENVELOPED_decrypt(env, r), R_ERROR_NOT_AVAILABLE);
    R_ITEM pw{static_cast<unsigned int>(kPassword.size()),
              reinterpret_cast<unsigned char*>(const_cast<char*>(kPassword.data()))};
    ASSERT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PASSWORD, 0, &pw), 0);
    EXPECT_EQ(R_CMS_ENVELOPED_decrypt(env, r), R_ERROR_NONE);
    R_ITEM c{0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_CONTENT, &c), 0);
    EXPECT_EQ(Bytes(c.data, c.data + c.len), kEnvContent);
    R_CMS_CONTENT_free(env);
}

// Hostile recipient infos are refused while the message is read, before any key is derived: iteration counts
// above the cap, truncated recipient infos, and originator points that are not on the recipient's curve.
TEST_F(CmsEnvelopedPublic, BadInputRefusedBeforeKeys) {
    // a password recipient built by hand around each iteration count
    auto tlv = [](unsigned char tag, const Bytes& body) {
        Bytes out(body.size() + 2);
        out[0] = tag;
        out[1] = static_cast<unsigned char>(body.size());
        std::copy(body.begin(), body.end(), out.begin() + 2);
        return out;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        size_t n = 0;
        for (const Bytes& p : parts) n += p.size();
        Bytes out(n);
        auto at = out.begin();
        for (const Bytes& p : parts) at = std::copy(p.begin(), p.end(), at);
        return out;
    };
    const Bytes pbkdf2 = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c};
    const Bytes pwri_kek = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x03, 0x09};
    const Bytes aes128cbc = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
    struct CountCase {
        Bytes count;
        int want;
    };
    const CountCase counts[] = {
        {{0x03, 0xe8}, R_ERROR_NONE},                   // 1000
        {{0x00, 0x98, 0x96, 0x80}, R_ERROR_NONE},       // 10000000, the cap
        {{0x00, 0x98, 0x96, 0x81}, R_ERROR_BAD_RANGE},  // one above
        {{0x7f, 0xff, 0xff, 0xff}, R_ERROR_BAD_RANGE},
        {{0x01, 0x00, 0x00, 0x00, 0x00}, R_ERROR_BAD_RANGE},  // more than 32 bits
        {{0x00}, R_ERROR_BAD_RANGE},
        {{0xff}, R_ERROR_BAD_RANGE},  // negative
    };
    for (const CountCase& c : counts) {
        SCOPED_TRACE(pubtest::hex(c.count));
        const Bytes params = tlv(0x30, cat({tlv(0x04, Bytes(8, 0x33)), tlv(0x02, c.count)}));
        const Bytes ri =
            tlv(0xa3, cat({Bytes{0x02, 0x01, 0x00}, tlv(0xa0, cat({pbkdf2, params})),
                           tlv(0x30, cat({pwri_kek, tlv(0x30, cat({aes128cbc, tlv(0x04, Bytes(16, 0x44))}))})),
                           tlv(0x04, Bytes(32, 0x55))}));
        R_CMS_RECIPIENT* back = nullptr;
        const int st =
            R_CMS_RECIPIENT_from_binary(cms, static_cast<unsigned int>(ri.size()), ri.data(), nullptr, &back);
        if (c.want == R_ERROR_NONE) {
            EXPECT_EQ(st, R_ERROR_NONE);
            EXPECT_NE(back, nullptr);
        } else {
            EXPECT_NE(st, R_ERROR_NONE);
            EXPECT_EQ(back, nullptr);
        }
        R_CMS_RECIPIENT_free(back);
    }

    // truncated: every prefix of a recipient info of each kind is refused
    for (Rk k : {Rk::Pkcs1, Rk::Kek, Rk::Password, Rk::P256}) {
        const Bytes msg = encrypt({k}, R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC);
        R_CMS_CONTENT* env = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), 0);
        R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RECIPIENT, &ix), 0);
        unsigned int n = 0;
        R_CMS_RECIPIENT* r = static_cast<R_CMS_RECIPIENT*>(ix.object);
        ASSERT_EQ(R_CMS_RECIPIENT_to_binary(r, 0, nullptr, &n), 0);
        Bytes ri(n);
        ASSERT_EQ(R_CMS_RECIPIENT_to_binary(r, n, ri.data(), &n), 0);
        R_CMS_CONTENT_free(env);
        R_CMS_RECIPIENT* whole = nullptr;
        unsigned int used = 0;
        ASSERT_EQ(R_CMS_RECIPIENT_from_binary(cms, n, ri.data(), &used, &whole), 0);
        EXPECT_EQ(used, n);
        R_CMS_RECIPIENT_free(whole);
        for (unsigned int cut = 0; cut < n; ++cut) {
            R_CMS_RECIPIENT* part = nullptr;
            EXPECT_NE(R_CMS_RECIPIENT_from_binary(cms, cut, ri.data(), nullptr, &part), R_ERROR_NONE) << cut;
            EXPECT_EQ(part, nullptr);
        }
    }

    // the originator's point: off the curve, and not a point at all
    const Bytes msg = ossl_encrypt({Rk::P256}, EVP_aes_128_cbc());
    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), 0);
    R_CMS_RECIPIENT* r = nullptr;
    ASSERT_EQ(R_CMS_ENVELOPED_find_recipient(env, cert_of(env_parties().p256), &r), 0);
    R_CMS_CONTENT_free(env);
    // the point follows 03 42 00 04 in the originatorKey
    const Bytes head = {0x03, 0x42, 0x00, 0x04};
    auto it = std::search(msg.begin(), msg.end(), head.begin(), head.end());
    ASSERT_NE(it, msg.end());
    const size_t pt = static_cast<size_t>(it - msg.begin()) + 3;
    Bytes off = msg;
    off[pt + 64] ^= 0x01;  // y changed: off the curve
    Bytes got;
    EXPECT_EQ(decrypt(off, Rk::P256, &got), R_ERROR_BAD_DATA);
    EXPECT_TRUE(got.empty());
    Bytes zero = msg;
    std::fill(zero.begin() + static_cast<long>(pt + 1), zero.begin() + static_cast<long>(pt + 65), 0);
    EXPECT_EQ(decrypt(zero, Rk::P256, &got), R_ERROR_BAD_DATA);

    // X9.42 DH: public values outside 1 < y < p - 1, or outside the subgroup of order q
    // The ephemeral public value is a full 256 bytes only when its top byte is not zero (about 255 times in 256):
    // a fresh message is made until it is, so the value can be replaced in place.
    Bytes dh;
    size_t y_at = 0;
    for (int attempt = 0; attempt < 16 && y_at == 0; ++attempt) {
        dh = ossl_encrypt({Rk::Dh}, EVP_aes_128_cbc());
        // the value follows 02 82 01 00 (or 02 82 01 01 00) inside the originator's BIT STRING
        for (const Bytes& h : {Bytes{0x00, 0x02, 0x82, 0x01, 0x00}, Bytes{0x00, 0x02, 0x82, 0x01, 0x01, 0x00}}) {
            auto at = std::search(dh.begin(), dh.end(), h.begin(), h.end());
            if (at != dh.end()) y_at = static_cast<size_t>(at - dh.begin()) + h.size();
        }
    }
    ASSERT_NE(y_at, 0u);
    Bytes got_dh;
    ASSERT_EQ(decrypt(dh, Rk::Dh, &got_dh), R_ERROR_NONE);
    BIGNUM* prime = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(env_parties().dh.key, "p", &prime), 1);
    Bytes pm1(256);
    ASSERT_EQ(BN_sub_word(prime, 1), 1);
    ASSERT_EQ(BN_bn2binpad(prime, pm1.data(), 256), 256);
    BN_free(prime);
    Bytes small(256, 0);
    for (const Bytes& y : {Bytes(256, 0),
                           [&] {
                               Bytes b = small;
                               b[255] = 1;
                               return b;
                           }(),
                           [&] {
                               Bytes b = small;
                               b[255] = 2;
                               return b;
                           }(),
                           pm1}) {
        Bytes bad = dh;
        std::copy(y.begin(), y.end(), bad.begin() + static_cast<long>(y_at));
        EXPECT_EQ(decrypt(bad, Rk::Dh, &got_dh), R_ERROR_BAD_DATA) << pubtest::hex(Bytes(y.end() - 4, y.end()));
        EXPECT_TRUE(got_dh.empty());
    }
}

// Streaming: messages written through the filter here open in OpenSSL and in the one-shot reader; messages
// OpenSSL streams (indefinite lengths, segmented content) read through the filter here in pieces of any size give
// the same content as the one-shot reader.
TEST_F(CmsEnvelopedPublic, StreamedAndOneShotAgree) {
    struct Case {
        unsigned int kind;
        int cipher;
        const EVP_CIPHER* (*evp)();
    };
    for (const Case& c : {Case{R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC, EVP_aes_128_cbc},
                          Case{R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_256_GCM, EVP_aes_256_gcm}}) {
        SCOPED_TRACE(c.cipher);
        for (size_t piece : {size_t{1}, size_t{15}, size_t{1000}, size_t{65536}}) {
            SCOPED_TRACE(piece);
            const Bytes ours = stream_encrypt({Rk::Pkcs1, Rk::Kek}, c.kind, c.cipher, piece == 1 ? 7 : piece);
            Bytes back;
            EXPECT_TRUE(ossl_decrypt_env(ours, Rk::Pkcs1, &back));
            EXPECT_EQ(back, kEnvContent);
            EXPECT_EQ(decrypt(ours, Rk::Kek, &back), R_ERROR_NONE);
            EXPECT_EQ(back, kEnvContent);
            const StreamRead mine = stream_decrypt(ours, c.kind, piece);
            EXPECT_EQ(mine.last, 0);
            EXPECT_EQ(mine.status, 0);
            EXPECT_EQ(mine.content, kEnvContent);

            const Bytes theirs = ossl_encrypt({Rk::Pkcs1}, c.evp(), true);
            EXPECT_EQ(theirs[1], 0x80) << "OpenSSL streams with indefinite lengths";
            const StreamRead r = stream_decrypt(theirs, c.kind, piece);
            EXPECT_EQ(r.last, 0);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.content, kEnvContent);
            EXPECT_EQ(decrypt(theirs, Rk::Pkcs1, &back), R_ERROR_NONE);
            EXPECT_EQ(back, r.content);
        }
    }
}

// A streamed message with an altered byte in its last block or tag ends in a failed read; without a key callback
// nothing is read at all.
TEST_F(CmsEnvelopedPublic, StreamedFaults) {
    for (unsigned int kind : {R_CMS_CONTENT_ENVELOPED, R_CMS_CONTENT_AUTH_ENVELOPED}) {
        const int cipher = kind == R_CMS_CONTENT_ENVELOPED ? R_CR_ID_AES_128_CBC : R_CR_ID_AES_128_GCM;
        const Bytes msg = stream_encrypt({Rk::Pkcs1}, kind, cipher, 1000);
        // GCM: the tag's last byte sits just before the closing octets. CBC: the last segment is the padding block
        // (16 bytes behind its 2-byte header); a change to the last byte of the block before it changes the
        // padding length byte alike, where a change inside the last block would garble it at random and leave a
        // valid padding once in 256 runs.
        const size_t tail = kind == R_CMS_CONTENT_ENVELOPED ? 2 + 2 + 2 + 2 + 2 + 16 + 2 + 1 : 2 + 2 + 2 + 1;
        Bytes bad = msg;
        bad[bad.size() - tail] ^= 0x02;
        const StreamRead r = stream_decrypt(bad, kind, 512);
        EXPECT_EQ(r.last, -1);
        EXPECT_NE(r.status, 0);
        const StreamRead none = stream_decrypt(msg, kind, 512, false);
        EXPECT_EQ(none.last, -1);
        EXPECT_TRUE(none.content.empty());
    }
}

// A message whose optional fields carry lengths that run past their container is refused while it is read (the
// header of such a field was once taken without checking it).
TEST_F(CmsEnvelopedPublic, OverlongOptionalFieldRefused) {
    const std::string hex =
        "3081c606092a864886f70d010703a081b83081b5020103a081b83081b50201033172a370020100a01b06092a864886f70d01"
        "050c300e04082f1dc8befad24c9d0202c000302c060b2a864886f70d0109100309301d0609608648016503040102041069bd"
        "df58ae14a691778325bdfb7ab45504202e1253dd7c9aec98e167546a086f62bd036a3d3c4349d3626ef77784c113e5ca303c"
        "06092a864886f70d010165030401020410673409c2d365ffffffff00000000f9ffffffffffff2b81051086483f00feffffff"
        "ffff6e0b65755e65774c";
    Bytes msg;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        msg.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    R_CMS_CONTENT* env = nullptr;
    EXPECT_NE(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), R_ERROR_NONE);
    EXPECT_EQ(env, nullptr);
}

// AuthEnvelopedData of another type than Data names its type in an authenticated attribute, which the tag covers;
// a message of such a type without it is refused.
TEST_F(CmsEnvelopedPublic, AuthEnvelopedContentTypeAttribute) {
    const Bytes signed_oid = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_AUTH_ENVELOPED, &env), 0);
    R_ITEM oid{static_cast<unsigned int>(signed_oid.size()), const_cast<unsigned char*>(signed_oid.data())};
    ASSERT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CONTENT_OID, 0, &oid), 0);
    R_ITEM c{static_cast<unsigned int>(kEnvContent.size()), const_cast<unsigned char*>(kEnvContent.data())};
    ASSERT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CONTENT, 0, &c), 0);
    R_CMS_RECIPIENT* r = recipient(Rk::Kek);
    ASSERT_EQ(R_CMS_ENVELOPED_add_recipient(env, r), 0);
    R_CMS_RECIPIENT_free(r);
    ASSERT_EQ(R_CMS_ENVELOPED_encrypt(env), 0);
    unsigned int n = 0;
    ASSERT_EQ(R_CMS_CONTENT_to_binary(env, 0, 0, nullptr, &n), 0);
    Bytes msg(n);
    ASSERT_EQ(R_CMS_CONTENT_to_binary(env, 0, n, msg.data(), &n), 0);
    // the stream writer does not carry the attribute: it refuses such a message
    R_BIO* sink = R_BIO_new_mem();
    R_BIO* w = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_bio_new(env, 0, sink, &w), 0);
    EXPECT_EQ(R_BIO_write(w, kEnvContent.data(), 10), -1);
    R_BIO_free(w);
    R_BIO_free(sink);
    R_CMS_CONTENT_free(env);
    Bytes got;
    EXPECT_EQ(decrypt(msg, Rk::Kek, &got), R_ERROR_NONE);
    EXPECT_EQ(got, kEnvContent);
    // (the OpenSSL build used here reads authAttrs under [2] rather than RFC 5083's [1]: no peer check for them)
    const Bytes attr_tag = {0xa1, 0x1a, 0x30, 0x18, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
    EXPECT_NE(std::search(msg.begin(), msg.end(), attr_tag.begin(), attr_tag.end()), msg.end());

    // a Data message whose type is changed to SignedData has no such attribute
    const Bytes data_msg = encrypt({Rk::Kek}, R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_128_GCM);
    const Bytes data_oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    auto at = std::search(data_msg.begin(), data_msg.end(), data_oid.begin(), data_oid.end());
    ASSERT_NE(at, data_msg.end());
    Bytes bad = data_msg;
    bad[static_cast<size_t>(at - data_msg.begin()) + data_oid.size() - 1] = 0x02;
    R_CMS_CONTENT* e = nullptr;
    EXPECT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(bad.size()), bad.data(), &e),
              R_ERROR_BAD_DATA);
    EXPECT_EQ(e, nullptr);
}

// The elements inside a DER element (definite lengths only).
std::vector<Bytes> env_children(const Bytes& el) {
    auto header = [](const Bytes& b, size_t at, size_t* hdr, size_t* len) {
        *len = b[at + 1];
        *hdr = 2;
        if (*len & 0x80) {
            const size_t k = *len & 0x7f;
            *len = 0;
            for (size_t i = 0; i < k; ++i) *len = (*len << 8) | b[at + 2 + i];
            *hdr += k;
        }
    };
    size_t hdr = 0, len = 0;
    header(el, 0, &hdr, &len);
    std::vector<Bytes> out;
    for (size_t at = hdr; at < hdr + len;) {
        size_t h = 0, n = 0;
        header(el, at, &h, &n);
        out.emplace_back(el.begin() + static_cast<long>(at), el.begin() + static_cast<long>(at + h + n));
        at += h + n;
    }
    return out;
}
// A DER element of the tag around the elements.
Bytes element(unsigned char tag, const std::vector<Bytes>& kids) {
    Bytes body;
    for (const Bytes& k : kids) body.insert(body.end(), k.begin(), k.end());
    Bytes out{tag};
    if (body.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(body.size()));
    } else if (body.size() < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(body.size())});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A key agreement recipient info with several recipient encrypted keys: the one the certificate names is the one
// unwrapped, wherever it stands.
TEST_F(CmsEnvelopedPublic, KeyAgreementWithSeveralEncryptedKeys) {
    const Bytes msg = ossl_encrypt({Rk::P256}, EVP_aes_128_cbc());
    // ContentInfo { oid, [0] { EnvelopedData { version, SET { kari }, eci } } }
    std::vector<Bytes> ci = env_children(msg);
    std::vector<Bytes> ed = env_children(env_children(ci[1])[0]);
    std::vector<Bytes> set = env_children(ed[1]);
    ASSERT_EQ(set.size(), 1u);
    ASSERT_EQ(set[0][0], 0xa1);
    std::vector<Bytes> kari = env_children(set[0]);
    std::vector<Bytes> reks = env_children(kari.back());
    ASSERT_EQ(reks.size(), 1u);
    // an entry for another certificate (the P-384 party's issuer and serial) in front of the real one
    X509_NAME* issuer = X509_get_issuer_name(env_parties().p384.cert);
    unsigned char* nd = nullptr;
    const int nl = i2d_X509_NAME(issuer, &nd);
    const Bytes name(nd, nd + nl);
    OPENSSL_free(nd);
    const Bytes fake = element(0x30, {element(0x30, {name, Bytes{0x02, 0x01, 25}}), element(0x04, {Bytes(24, 0x42)})});
    kari.back() = element(0x30, {fake, reks[0]});
    ed[1] = element(0x31, {element(0xa1, kari)});
    ci[1] = element(0xa0, {element(0x30, ed)});
    const Bytes two = element(0x30, ci);

    Bytes got;
    EXPECT_EQ(decrypt(two, Rk::P256, &got), R_ERROR_NONE);
    EXPECT_EQ(got, kEnvContent);
    // the other entry is found for its certificate, and its key does not unwrap
    EXPECT_NE(decrypt(two, Rk::P384, &got), R_ERROR_NONE);
    EXPECT_TRUE(got.empty());
    // written back, both entries stay
    const Bytes kari_two = env_children(ed[1])[0];
    R_CMS_RECIPIENT* r = nullptr;
    ASSERT_EQ(
        R_CMS_RECIPIENT_from_binary(cms, static_cast<unsigned int>(kari_two.size()), kari_two.data(), nullptr, &r),
        R_ERROR_NONE);
    unsigned int n = 0;
    ASSERT_EQ(R_CMS_RECIPIENT_to_binary(r, 0, nullptr, &n), 0);
    Bytes back(n);
    ASSERT_EQ(R_CMS_RECIPIENT_to_binary(r, n, back.data(), &n), 0);
    EXPECT_EQ(env_children(env_children(back).back()).size(), 2u);
    R_CMS_RECIPIENT_free(r);
}

// The contentEncryptionAlgorithm of a message: the bytes from the cipher's OID up to the end of its parameters.
Bytes alg_of(const Bytes& msg, const Bytes& oid_tlv) {
    auto at = std::search(msg.begin(), msg.end(), oid_tlv.begin(), oid_tlv.end());
    if (at == msg.end() || at + static_cast<long>(oid_tlv.size()) + 2 > msg.end()) return {};
    const auto params = at + static_cast<long>(oid_tlv.size());
    const long plen = 2 + params[1];
    if (params + plen > msg.end()) return {};
    return Bytes(at, params + plen);
}

const Bytes kRc2Oid = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x02};
const Bytes kRc5Oid = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x09};

// RC2-CBC with 40, 64 and 128 effective key bits, OpenSSL to us and us to OpenSSL. The parameters carry the bits
// as the RFC 2268 version number (160, 120 and 58), and the CEK is as long as the bits.
TEST_F(CmsEnvelopedPublic, Rc2BothWaysWithPeer) {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy, nullptr) << "the peer has no RC2";
    struct Case {
        int bits;
        const EVP_CIPHER* cipher;
        Bytes version;  // the INTEGER of the parameters
    };
    const Case cases[] = {
        {40, EVP_rc2_40_cbc(), {0x02, 0x02, 0x00, 0xa0}},
        {64, EVP_rc2_64_cbc(), {0x02, 0x01, 0x78}},
        {128, EVP_rc2_cbc(), {0x02, 0x01, 0x3a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const Bytes theirs = ossl_encrypt({Rk::Pkcs1}, c.cipher);
        ASSERT_FALSE(theirs.empty());
        Bytes got;
        EXPECT_EQ(decrypt(theirs, Rk::Pkcs1, &got), R_ERROR_NONE);
        EXPECT_EQ(got, kEnvContent);
        R_CMS_CONTENT* env = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(theirs.size()), theirs.data(), &env),
                  R_ERROR_NONE);
        int bits = 0, cipher = 0, rounds = 0;
        EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RC2_BITS, &bits), R_ERROR_NONE);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_CIPHER, &cipher), R_ERROR_NONE);
        EXPECT_EQ(cipher, R_CR_ID_RC2_CBC);
        EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RC5_ROUNDS, &rounds), R_ERROR_NOT_SUPPORTED);
        R_CMS_CONTENT_free(env);

        const Bytes ours =
            encrypt({Rk::Pkcs1}, R_CMS_CONTENT_ENVELOPED, R_CR_ID_RC2_CBC, R_CMS_ENV_INFO_RC2_BITS, c.bits);
        const Bytes alg = alg_of(ours, kRc2Oid);
        ASSERT_FALSE(alg.empty());
        // SEQUENCE { version, OCTET STRING of 8 }
        Bytes want = kRc2Oid;
        want.push_back(0x30);
        want.push_back(static_cast<unsigned char>(c.version.size() + 10));
        want.insert(want.end(), c.version.begin(), c.version.end());
        want.push_back(0x04);
        want.push_back(0x08);
        ASSERT_EQ(alg.size(), want.size() + 8);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), alg.begin()));
        Bytes back;
        EXPECT_TRUE(ossl_decrypt_env(ours, Rk::Pkcs1, &back));
        EXPECT_EQ(back, kEnvContent);
        EXPECT_EQ(decrypt(ours, Rk::Pkcs1, &got), R_ERROR_NONE);
        EXPECT_EQ(got, kEnvContent);
    }
    OSSL_PROVIDER_unload(deflt);
    OSSL_PROVIDER_unload(legacy);
}

// RC5-CBC: a round trip with 12 rounds, parameters { v1-0, 12, 64, iv } as written, and the rounds honoured when
// read: the same message claiming 16 rounds does not give the content back.
TEST_F(CmsEnvelopedPublic, Rc5RoundTripAndParameters) {
    const Bytes ours = encrypt({Rk::Kek}, R_CMS_CONTENT_ENVELOPED, R_CR_ID_RC5_CBC, R_CMS_ENV_INFO_RC5_ROUNDS, 12);
    const Bytes alg = alg_of(ours, kRc5Oid);
    Bytes want = kRc5Oid;
    const Bytes params = {0x30, 0x13, 0x02, 0x01, 0x10, 0x02, 0x01, 0x0c, 0x02, 0x01, 0x40, 0x04, 0x08};
    want.insert(want.end(), params.begin(), params.end());
    ASSERT_EQ(alg.size(), want.size() + 8);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), alg.begin()));
    Bytes got;
    EXPECT_EQ(decrypt(ours, Rk::Kek, &got), R_ERROR_NONE);
    EXPECT_EQ(got, kEnvContent);

    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(ours.size()), ours.data(), &env),
              R_ERROR_NONE);
    int rounds = 0, bits = 0;
    EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RC5_ROUNDS, &rounds), R_ERROR_NONE);
    EXPECT_EQ(rounds, 12);
    EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RC2_BITS, &bits), R_ERROR_NOT_SUPPORTED);
    R_CMS_CONTENT_free(env);

    const size_t at = static_cast<size_t>(std::search(ours.begin(), ours.end(), alg.begin(), alg.end()) - ours.begin());
    const size_t rounds_at = at + kRc5Oid.size() + 7;
    struct Bad {
        unsigned char value;
        size_t offset;  // from the parameters' start
        int status;     // 0: read, but the content is not given back
    };
    const Bad bads[] = {
        {0x10, 7, 0},                     // 16 rounds instead of 12
        {0x07, 7, R_ERROR_BAD_DATA},      // below 8 rounds
        {0x7f + 1, 7, R_ERROR_BAD_DATA},  // a negative INTEGER
        {0x11, 4, R_ERROR_BAD_DATA},      // another version
        {0x20, 10, R_ERROR_BAD_DATA},     // a 32-bit block
    };
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.offset * 1000 + b.value);
        Bytes m = ours;
        m[rounds_at - 7 + b.offset] = b.value;
        const int st = decrypt(m, Rk::Kek, &got);
        if (b.status) {
            EXPECT_EQ(st, b.status);
        } else {
            EXPECT_TRUE(st != R_ERROR_NONE || got != kEnvContent);
        }
    }
}

// Bits or rounds set on another cipher switch it to RC2 or RC5 and say so on the error queue; values out of range
// and authenticated content are refused and leave the cipher as it was.
TEST_F(CmsEnvelopedPublic, Rc2Rc5SwitchIsTraced) {
    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_ENVELOPED, &env), R_ERROR_NONE);
    struct Step {
        int id, value, status, cipher_after;
        uint32_t traced;  // reason on the queue, 0 none
    };
    const Step steps[] = {
        {R_CMS_ENV_INFO_RC2_BITS, 0, R_ERROR_BAD_VALUE, R_CR_ID_AES_128_CBC, 0},
        {R_CMS_ENV_INFO_RC2_BITS, 1025, R_ERROR_BAD_VALUE, R_CR_ID_AES_128_CBC, 0},
        {R_CMS_ENV_INFO_RC2_BITS, 64, R_ERROR_NONE, R_CR_ID_RC2_CBC, R_CMS_R_CIPHER_SWITCHED},
        {R_CMS_ENV_INFO_RC2_BITS, 1024, R_ERROR_NONE, R_CR_ID_RC2_CBC, 0},
        {R_CMS_ENV_INFO_RC5_ROUNDS, 7, R_ERROR_BAD_VALUE, R_CR_ID_RC2_CBC, 0},
        {R_CMS_ENV_INFO_RC5_ROUNDS, 128, R_ERROR_BAD_VALUE, R_CR_ID_RC2_CBC, 0},
        {R_CMS_ENV_INFO_RC5_ROUNDS, 20, R_ERROR_NONE, R_CR_ID_RC5_CBC, R_CMS_R_CIPHER_SWITCHED},
        {R_CMS_ENV_INFO_RC5_ROUNDS, 8, R_ERROR_NONE, R_CR_ID_RC5_CBC, 0},
        {R_CMS_ENV_INFO_RC2_BITS, 40, R_ERROR_NONE, R_CR_ID_RC2_CBC, R_CMS_R_CIPHER_SWITCHED},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id * 10000 + s.value);
        R_SSL_ERR_clear();
        EXPECT_EQ(R_CMS_CONTENT_set_info(env, s.id, 0, &s.value), s.status);
        int cipher = 0, v = 0;
        EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_CIPHER, &cipher), R_ERROR_NONE);
        EXPECT_EQ(cipher, s.cipher_after);
        if (s.status == R_ERROR_NONE) {
            EXPECT_EQ(R_CMS_CONTENT_get_info(env, s.id, &v), R_ERROR_NONE);
            EXPECT_EQ(v, s.value);
        }
        const uint32_t code = R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(code, s.traced ? R_ERR_PACK(R_ERR_LIB_CMS, R_CMS_F_ENV_SET_INFO, s.traced) : 0u);
    }
    // the switched object encrypts with what was set last: 40 bits, a 5-byte CEK the peer reads back
    const int aes = R_CR_ID_AES_256_CBC;
    ASSERT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CIPHER, 0, &aes), R_ERROR_NONE);
    int bits = 0;
    EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RC2_BITS, &bits), R_ERROR_NOT_SUPPORTED);
    R_CMS_CONTENT_free(env);

    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_AUTH_ENVELOPED, &env), R_ERROR_NONE);
    const int b = 128;
    EXPECT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_RC2_BITS, 0, &b), R_ERROR_NOT_SUPPORTED);
    int cipher = 0;
    EXPECT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_CIPHER, &cipher), R_ERROR_NONE);
    EXPECT_EQ(cipher, R_CR_ID_AES_128_GCM);
    R_CMS_CONTENT_free(env);
}

// RC2 parameters read from a message: a negative version is refused before any key is used, and a message
// claiming other effective bits than it was made with does not give the content back.
TEST_F(CmsEnvelopedPublic, Rc2BadParametersRefused) {
    const Bytes ours = encrypt({Rk::Pkcs1}, R_CMS_CONTENT_ENVELOPED, R_CR_ID_RC2_CBC, R_CMS_ENV_INFO_RC2_BITS, 64);
    const Bytes alg = alg_of(ours, kRc2Oid);
    ASSERT_FALSE(alg.empty());
    const size_t at = static_cast<size_t>(std::search(ours.begin(), ours.end(), alg.begin(), alg.end()) - ours.begin());
    const size_t version_at = at + kRc2Oid.size() + 4;  // 30 0d 02 01 <v>
    ASSERT_EQ(ours[version_at], 0x78);
    Bytes got;
    EXPECT_EQ(decrypt(ours, Rk::Pkcs1, &got), R_ERROR_NONE);
    EXPECT_EQ(got, kEnvContent);
    Bytes m = ours;
    m[version_at] = 0x80;
    EXPECT_EQ(decrypt(m, Rk::Pkcs1, &got), R_ERROR_BAD_DATA);
    m[version_at] = 0x3a;  // 128 bits claimed: the 8-byte CEK is refused or the content is not ours
    const int st = decrypt(m, Rk::Pkcs1, &got);
    EXPECT_TRUE(st != R_ERROR_NONE || got != kEnvContent);
}

// RC2 (128 bits) and RC5 through the stream filters: streamed out and read back here in pieces, the RC2 message
// read by the peer and the peer's streamed RC2 message read here.
TEST_F(CmsEnvelopedPublic, Rc2Rc5Streamed) {
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy, nullptr) << "the peer has no RC2";
    for (int cipher : {R_CR_ID_RC2_CBC, R_CR_ID_RC5_CBC}) {
        SCOPED_TRACE(cipher);
        for (size_t piece : {size_t{7}, size_t{1000}}) {
            SCOPED_TRACE(piece);
            const Bytes ours = stream_encrypt({Rk::Pkcs1}, R_CMS_CONTENT_ENVELOPED, cipher, piece);
            Bytes back;
            if (cipher == R_CR_ID_RC2_CBC) {
                EXPECT_TRUE(ossl_decrypt_env(ours, Rk::Pkcs1, &back));
                EXPECT_EQ(back, kEnvContent);
            }
            EXPECT_EQ(decrypt(ours, Rk::Pkcs1, &back), R_ERROR_NONE);
            EXPECT_EQ(back, kEnvContent);
            const StreamRead mine = stream_decrypt(ours, R_CMS_CONTENT_ENVELOPED, piece);
            EXPECT_EQ(mine.status, 0);
            EXPECT_EQ(mine.content, kEnvContent);
        }
    }
    const Bytes theirs = ossl_encrypt({Rk::Pkcs1}, EVP_rc2_40_cbc(), true);
    const StreamRead r = stream_decrypt(theirs, R_CMS_CONTENT_ENVELOPED, 100);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.content, kEnvContent);
    OSSL_PROVIDER_unload(deflt);
    OSSL_PROVIDER_unload(legacy);
}

// ---- the structure in pieces, through item lists ---------------------------

Bytes list_item_bytes(R_ITEM_LIST* l, int sub) {
    const unsigned char* d = nullptr;
    unsigned int n = 0;
    if (R_ITEM_LIST_get_bytes(l, R_CMS_ITEM_GROUP, sub, &d, &n) != R_ERROR_NONE) return {};
    return Bytes(d, d + n);
}

// A message the peer encrypted, taken apart into items and read back through
// the header controls, opens here; the header put here, put together with the
// encrypted content, opens there.
TEST_F(CmsEnvelopedPublic, HeaderItemsBothWaysWithPeer) {
    const Bytes theirs = ossl_encrypt({Rk::Pkcs1, Rk::Kek}, EVP_aes_192_cbc());
    const std::vector<Bytes> env = env_children(env_children(env_children(theirs)[1])[0]);  // version, recipients, eci
    const std::vector<Bytes> eci = env_children(env[2]);
    const std::vector<Bytes> recips = env_children(env[1]);
    ASSERT_EQ(recips.size(), 2u);
    R_ITEM_LIST* l = nullptr;
    ASSERT_EQ(R_ITEM_LIST_new(nullptr, &l), R_ERROR_NONE);
    ASSERT_EQ(R_ITEM_LIST_set_number(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_VERSION, env[0].back()), R_ERROR_NONE);
    ASSERT_EQ(R_ITEM_LIST_set_number(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_RECIPIENT_COUNT, 2), R_ERROR_NONE);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_RECIPIENT_FIRST + i, recips[i].data(),
                                        static_cast<unsigned int>(recips[i].size())),
                  R_ERROR_NONE);
    ASSERT_EQ(R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_CONTENT_TYPE, eci[0].data() + 2,
                                    static_cast<unsigned int>(eci[0].size() - 2)),
              R_ERROR_NONE);
    ASSERT_EQ(R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_CIPHER_ALG, eci[1].data(),
                                    static_cast<unsigned int>(eci[1].size())),
              R_ERROR_NONE);
    // the encrypted content is a primitive [0] here: its value follows the header
    const Bytes enc = eci[2];
    const size_t hdr = (enc[1] & 0x80) ? 2 + (enc[1] & 0x7f) : 2;
    ASSERT_EQ(R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_ENCRYPTED, enc.data() + hdr,
                                    static_cast<unsigned int>(enc.size() - hdr)),
              R_ERROR_NONE);
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_ENVELOPED, &obj), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_READ_HEADER, l), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_READ_TRAILER, l), R_ERROR_NONE);
    int count = 0;
    EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_RECIPIENT_COUNT, &count), R_ERROR_NONE);
    EXPECT_EQ(count, 2);
    R_CMS_RECIPIENT* r = nullptr;
    ASSERT_EQ(R_CMS_ENVELOPED_find_recipient(obj, cert_of(env_parties().rsa), &r), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PKEY, 0, key_of(env_parties().rsa)), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_ENVELOPED_decrypt(obj, r), R_ERROR_NONE);
    R_ITEM c{0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_CONTENT, &c), R_ERROR_NONE);
    EXPECT_EQ(Bytes(c.data, c.data + c.len), kEnvContent);
    R_CMS_CONTENT_free(obj);
    R_ITEM_LIST_free(l);

    // put here: the header items, an unprotected attribute, and the encrypted content
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_ENVELOPED, &obj), R_ERROR_NONE);
    R_ITEM_LIST* h = nullptr;
    ASSERT_EQ(R_ITEM_LIST_new(nullptr, &h), R_ERROR_NONE);
    for (Rk k : {Rk::Pkcs1, Rk::Kek}) {
        R_CMS_RECIPIENT* rr = recipient(k);
        ASSERT_EQ(R_CMS_ENVELOPED_add_recipient(obj, rr), R_ERROR_NONE);
        R_CMS_RECIPIENT_free(rr);
    }
    EXPECT_EQ(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_PUT_HEADER, h), R_ERROR_BAD_DATA) << "no content to encrypt";
    R_ITEM pc{static_cast<unsigned int>(kEnvContent.size()), const_cast<unsigned char*>(kEnvContent.data())};
    ASSERT_EQ(R_CMS_CONTENT_set_info(obj, R_CMS_ENV_INFO_CONTENT, 0, &pc), R_ERROR_NONE);
    const Bytes attr_oid{0x2a, 0x03, 0x04};
    const Bytes attr_val{0x68, 0x69};
    R_CMS_ATTR_REQ req{};
    req.cls = R_CMS_ATTR_CLASS_UNPROTECTED;
    req.attr.oid = attr_oid.data();
    req.attr.oid_len = static_cast<unsigned int>(attr_oid.size());
    req.attr.tag = 4;
    req.attr.value = attr_val.data();
    req.attr.value_len = static_cast<unsigned int>(attr_val.size());
    ASSERT_EQ(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_ATTR_ADD, &req), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_PUT_HEADER, h), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_PUT_TRAILER, h), R_ERROR_NONE);
    R_ITEM ec{0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_ENCRYPTED, &ec), R_ERROR_NONE);
    const Bytes encrypted(ec.data, ec.data + ec.len);
    unsigned int n = 0;
    ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, 0, 0, nullptr, &n), R_ERROR_NONE);
    Bytes one_go(n);
    ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, 0, n, one_go.data(), &n), R_ERROR_NONE);
    R_CMS_CONTENT_free(obj);
    int32_t version = -1, nrec = -1;
    ASSERT_EQ(R_ITEM_LIST_get_number(h, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_VERSION, &version), R_ERROR_NONE);
    ASSERT_EQ(R_ITEM_LIST_get_number(h, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_RECIPIENT_COUNT, &nrec), R_ERROR_NONE);
    EXPECT_EQ(version, 2);  // a KEK recipient and an unprotected attribute
    ASSERT_EQ(nrec, 2);
    std::vector<Bytes> rs;
    for (int i = 0; i < nrec; ++i) rs.push_back(list_item_bytes(h, R_CMS_ENV_ITEM_RECIPIENT_FIRST + i));
    const Bytes oid = list_item_bytes(h, R_CMS_ENV_ITEM_CONTENT_TYPE);
    Bytes oid_tlv{0x06, static_cast<unsigned char>(oid.size())};
    oid_tlv.insert(oid_tlv.end(), oid.begin(), oid.end());
    Bytes attrs = list_item_bytes(h, R_CMS_ENV_ITEM_UNPROTECTED_ATTRS);
    ASSERT_FALSE(attrs.empty());
    EXPECT_TRUE(list_item_bytes(h, R_CMS_ENV_ITEM_ORIGINATOR).empty());
    attrs[0] = 0xa1;
    const Bytes enc_tlv = element(0x80, {encrypted});
    const Bytes body =
        element(0x30, {Bytes{0x02, 0x01, static_cast<unsigned char>(version)}, element(0x31, rs),
                       element(0x30, {oid_tlv, list_item_bytes(h, R_CMS_ENV_ITEM_CIPHER_ALG), enc_tlv}), attrs});
    const Bytes env_oid{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03};
    const Bytes whole = element(0x30, {env_oid, element(0xa0, {body})});
    EXPECT_EQ(whole, one_go);
    for (Rk k : {Rk::Pkcs1, Rk::Kek}) {
        Bytes back;
        EXPECT_TRUE(ossl_decrypt_env(whole, k, &back));
        EXPECT_EQ(back, kEnvContent);
    }
    R_ITEM_LIST_free(h);
}

// Incomplete or malformed header and attribute items are refused.
TEST_F(CmsEnvelopedPublic, HeaderItemsRefused) {
    const Bytes theirs = ossl_encrypt({Rk::Pkcs1}, EVP_aes_128_cbc());
    const std::vector<Bytes> env = env_children(env_children(env_children(theirs)[1])[0]);
    const std::vector<Bytes> eci = env_children(env[2]);
    const Bytes recip = env_children(env[1])[0];
    const Bytes ori = element(0xa4, {element(0x06, {Bytes{0x2a, 0x03}}), element(0x04, {})});
    Bytes trailing = recip;
    trailing.push_back(0);
    struct Case {
        const char* name;
        int32_t count;
        Bytes recipient;
        bool with_alg;
        int status;
    };
    const std::vector<Case> cases = {
        {"no recipient count", -1, recip, true, R_ERROR_NOT_FOUND},
        {"no algorithm", 1, recip, false, R_ERROR_NOT_FOUND},
        {"recipient missing", 1, {}, true, R_ERROR_BAD_DATA},
        {"recipient with trailing bytes", 1, trailing, true, R_ERROR_BAD_DATA},
        {"only an other recipient kind", 1, ori, true, R_ERROR_NOT_SUPPORTED},
        {"read", 1, recip, true, R_ERROR_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_ITEM_LIST* l = nullptr;
        ASSERT_EQ(R_ITEM_LIST_new(nullptr, &l), R_ERROR_NONE);
        R_ITEM_LIST_set_number(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_VERSION, 0);
        if (c.count >= 0) R_ITEM_LIST_set_number(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_RECIPIENT_COUNT, c.count);
        if (!c.recipient.empty())
            R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_RECIPIENT_FIRST, c.recipient.data(),
                                  static_cast<unsigned int>(c.recipient.size()));
        R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_CONTENT_TYPE, eci[0].data() + 2,
                              static_cast<unsigned int>(eci[0].size() - 2));
        if (c.with_alg)
            R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_CIPHER_ALG, eci[1].data(),
                                  static_cast<unsigned int>(eci[1].size()));
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_ENVELOPED, &obj), R_ERROR_NONE);
        EXPECT_EQ(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_READ_HEADER, l), c.status);
        int count = -1;
        EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_ENV_INFO_RECIPIENT_COUNT, &count), R_ERROR_NONE);
        EXPECT_EQ(count, c.status == R_ERROR_NONE ? 1 : 0);
        // an attribute item that is not one SET of attributes
        const Bytes bad_attrs{0x31, 0x03, 0x02, 0x01, 0x00};
        R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, R_CMS_ENV_ITEM_UNPROTECTED_ATTRS, bad_attrs.data(),
                              static_cast<unsigned int>(bad_attrs.size()));
        EXPECT_EQ(R_CMS_CONTENT_ctrl(obj, R_CMS_CTRL_READ_TRAILER, l), R_ERROR_BAD_DATA);
        R_CMS_CONTENT_free(obj);
        R_ITEM_LIST_free(l);
    }
}

namespace cms_pwri_kdf {

using Bytes = std::vector<unsigned char>;

// What a key-derivation object holds: its algorithm, salt and iteration count.
struct KdfView {
    int32_t alg = 0;
    Bytes salt;
    uint32_t iterations = 0;
};

KdfView view_of(R_CR* kdf) {
    KdfView v;
    R_ITEM salt{0, nullptr};
    EXPECT_EQ(R_CR_get_info(kdf, R_CR_INFO_ID_ALG_ID, &v.alg), R_ERROR_NONE);
    EXPECT_EQ(R_CR_get_info(kdf, R_CR_INFO_ID_KDF_SALT, &salt), R_ERROR_NONE);
    EXPECT_EQ(R_CR_get_info(kdf, R_CR_INFO_ID_KDF_ITERATIONS, &v.iterations), R_ERROR_NONE);
    if (salt.data) v.salt.assign(salt.data, salt.data + salt.len);
    return v;
}

}  // namespace cms_pwri_kdf

// The password recipient's key-derivation object: chosen by the content key's length when none is given, taken
// from the caller's PBKDF2 object when one is, carried through the message both ways with OpenSSL, and read back
// from a message.
TEST_F(CmsEnvelopedPublic, PasswordRecipientKeyDerivationObject) {
    using cms_pwri_kdf::KdfView;
    using cms_pwri_kdf::view_of;
    R_ITEM pw{static_cast<unsigned int>(kPassword.size()),
              reinterpret_cast<unsigned char*>(const_cast<char*>(kPassword.data()))};
    R_ITEM content{static_cast<unsigned int>(kEnvContent.size()), const_cast<unsigned char*>(kEnvContent.data())};
    const Bytes salt = {'s', 'a', 'l', 't', '-', 'o', 'f', '-', '1', '2', 'b', '!'};
    struct Case {
        const char* name;
        int cipher;
        int32_t given_alg;  // 0: none given, the recipient chooses
        uint32_t given_iterations;
        int32_t want_alg;
        uint32_t want_iterations;
    } const cases[] = {
        {"16-byte key, chosen", R_CR_ID_AES_128_CBC, 0, 0, R_CR_ID_PBKDF2_HMAC_SHA1, 2048},
        {"32-byte key, chosen", R_CR_ID_AES_256_CBC, 0, 0, R_CR_ID_PBKDF2_HMAC_SHA256, 2048},
        {"given SHA-384", R_CR_ID_AES_128_CBC, R_CR_ID_PBKDF2_HMAC_SHA384, 3000, R_CR_ID_PBKDF2_HMAC_SHA384, 3000},
        {"given SHA-512, no count", R_CR_ID_AES_256_CBC, R_CR_ID_PBKDF2_HMAC_SHA512, 0, R_CR_ID_PBKDF2_HMAC_SHA512,
         2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R_CMS_RECIPIENT* r = nullptr;
        ASSERT_EQ(R_CMS_RECIPIENT_new(cms, R_CMS_RECIPIENT_PWRI, &r), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PASSWORD, 0, &pw), R_ERROR_NONE);
        R_CR* none = nullptr;
        EXPECT_EQ(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_PWRI_KDF, &none), R_ERROR_NOT_FOUND);
        if (c.given_alg != 0) {
            R_CR* kdf = nullptr;
            ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, c.given_alg, 0, &kdf), R_ERROR_NONE);
            R_ITEM s{static_cast<unsigned int>(salt.size()), const_cast<unsigned char*>(salt.data())};
            ASSERT_EQ(R_CR_set_info(kdf, R_CR_INFO_ID_KDF_SALT, &s), R_ERROR_NONE);
            uint32_t iter = c.given_iterations;
            if (iter != 0) {
                ASSERT_EQ(R_CR_set_info(kdf, R_CR_INFO_ID_KDF_ITERATIONS, &iter), R_ERROR_NONE);
            }
            ASSERT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PWRI_KDF, 0, kdf), R_ERROR_NONE);
            R_CR_free(kdf);  // the recipient keeps what it took, not the object
        }
        R_CMS_CONTENT* env = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_ENVELOPED, &env), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CIPHER, 0, &c.cipher), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CONTENT, 0, &content), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_ENVELOPED_add_recipient(env, r), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_ENVELOPED_encrypt(env), R_ERROR_NONE);
        R_CR* used = nullptr;
        ASSERT_EQ(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_PWRI_KDF, &used), R_ERROR_NONE);
        const KdfView wrote = view_of(used);
        EXPECT_EQ(wrote.alg, c.want_alg);
        EXPECT_EQ(wrote.iterations, c.want_iterations);
        if (c.given_alg != 0) {
            EXPECT_EQ(wrote.salt, salt);
        } else {
            EXPECT_FALSE(wrote.salt.empty());
        }
        unsigned int n = 0;
        ASSERT_EQ(R_CMS_CONTENT_to_binary(env, 0, 0, nullptr, &n), R_ERROR_NONE);
        Bytes msg(n);
        ASSERT_EQ(R_CMS_CONTENT_to_binary(env, 0, n, msg.data(), &n), R_ERROR_NONE);
        R_CMS_CONTENT_free(env);
        R_CMS_RECIPIENT_free(r);

        // OpenSSL derives the same key from what the message says
        Bytes got;
        EXPECT_TRUE(ossl_decrypt_env(msg, Rk::Password, &got));
        EXPECT_EQ(got, kEnvContent);
        // and so does a recipient read from it, which shows the same object
        R_CMS_CONTENT* back = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &back), 0);
        R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(back, R_CMS_ENV_INFO_RECIPIENT, &ix), 0);
        R_CMS_RECIPIENT* read = static_cast<R_CMS_RECIPIENT*>(ix.object);
        R_CR* kdf = nullptr;
        ASSERT_EQ(R_CMS_RECIPIENT_get_info(read, R_CMS_RI_INFO_PWRI_KDF, &kdf), R_ERROR_NONE);
        const KdfView seen = view_of(kdf);
        EXPECT_EQ(seen.alg, wrote.alg);
        EXPECT_EQ(seen.salt, wrote.salt);
        EXPECT_EQ(seen.iterations, wrote.iterations);
        unsigned int iter = 0;
        EXPECT_EQ(R_CMS_RECIPIENT_get_info(read, R_CMS_RI_INFO_PWRI_ITERATIONS, &iter), 0);
        EXPECT_EQ(iter, wrote.iterations);
        ASSERT_EQ(R_CMS_RECIPIENT_set_info(read, R_CMS_RI_INFO_PASSWORD, 0, &pw), 0);
        EXPECT_EQ(R_CMS_ENVELOPED_decrypt(back, read), R_ERROR_NONE);
        R_ITEM plain{0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(back, R_CMS_ENV_INFO_CONTENT, &plain), 0);
        EXPECT_EQ(Bytes(plain.data, plain.data + plain.len), kEnvContent);
        R_CMS_CONTENT_free(back);
    }
}

// OpenSSL's password recipient reads back as a PBKDF2 object with OpenSSL's count; objects that are no PBKDF2, counts
// above the cap and recipients of other kinds are refused.
TEST_F(CmsEnvelopedPublic, PasswordRecipientKeyDerivationObjectRefusals) {
    const Bytes msg = ossl_encrypt({Rk::Password}, EVP_aes_128_cbc());
    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &env), 0);
    R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_RECIPIENT, &ix), 0);
    R_CR* kdf = nullptr;
    ASSERT_EQ(R_CMS_RECIPIENT_get_info(static_cast<R_CMS_RECIPIENT*>(ix.object), R_CMS_RI_INFO_PWRI_KDF, &kdf), 0);
    const cms_pwri_kdf::KdfView v = cms_pwri_kdf::view_of(kdf);
    EXPECT_EQ(v.iterations, 1000u);
    EXPECT_FALSE(v.salt.empty());
    EXPECT_TRUE(v.alg >= R_CR_ID_PBKDF2_HMAC_SHA1 && v.alg <= R_CR_ID_PBKDF2_HMAC_SHA512) << v.alg;
    R_CMS_CONTENT_free(env);

    R_CMS_RECIPIENT* r = nullptr;
    ASSERT_EQ(R_CMS_RECIPIENT_new(cms, R_CMS_RECIPIENT_PWRI, &r), R_ERROR_NONE);
    R_CR* digest = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &digest), R_ERROR_NONE);
    EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PWRI_KDF, 0, digest), R_ERROR_NOT_SUPPORTED);
    R_CR_free(digest);
    R_CR* big = nullptr;
    ASSERT_EQ(R_CR_new(cctx, R_CR_CLASS_KDF, R_CR_ID_PBKDF2_HMAC_SHA256, 0, &big), R_ERROR_NONE);
    uint32_t over = 10000001;
    ASSERT_EQ(R_CR_set_info(big, R_CR_INFO_ID_KDF_ITERATIONS, &over), R_ERROR_NONE);
    EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_PWRI_KDF, 0, big), R_ERROR_BAD_RANGE);
    R_CR* none = nullptr;
    EXPECT_EQ(R_CMS_RECIPIENT_get_info(r, R_CMS_RI_INFO_PWRI_KDF, &none), R_ERROR_NOT_FOUND);
    R_CMS_RECIPIENT* kek = nullptr;
    ASSERT_EQ(R_CMS_RECIPIENT_new(cms, R_CMS_RECIPIENT_KEKRI, &kek), R_ERROR_NONE);
    EXPECT_EQ(R_CMS_RECIPIENT_set_info(kek, R_CMS_RI_INFO_PWRI_KDF, 0, big), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(R_CMS_RECIPIENT_get_info(kek, R_CMS_RI_INFO_PWRI_KDF, &none), R_ERROR_NOT_SUPPORTED);
    R_CR_free(big);
    R_CMS_RECIPIENT_free(kek);
    R_CMS_RECIPIENT_free(r);
}

}  // namespace
