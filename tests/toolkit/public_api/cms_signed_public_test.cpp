// SignedData through the public surface, with the OpenSSL library's CMS code
// as the peer both ways: messages it signs (RSA PKCS #1 v1.5, RSA-PSS,
// ECDSA, DSA; issuer-and-serial and key identifiers; with and without signed
// attributes; attached, detached and streamed BER; several signers;
// certificates and CRLs carried) verify here, messages signed here verify
// there, and crafted faults are refused.
#include "cms_public_fixture.h"
#include "r_cert.h"
#include "r_cms.h"
#include "r_pkey.h"
#include "x509_oracle.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <algorithm>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

namespace {

using Bytes = std::vector<unsigned char>;

// Picks the key generator and, for Pss, an extra signing step. Rsa and Pss parties both get a
// plain RSA key from gen_key. The difference appears when a message is signed, where ossl_sign and
// CmsSignedPublic::sign test for Pss and select that padding by hand.
enum class Kind { Rsa, Pss, Ec, Dsa };

// One signer in both worlds: key and cert are the peer's objects, while cert_der and key_der hold
// the same pair as bytes, which cert_of and key_of in the fixture parse into the library's own
// objects. The two pointers are owning but the struct has no destructor, so copies are shallow and
// share them; SignedParties does the freeing.
struct SignedParty {
    Kind kind;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Bytes cert_der, key_der;
};

// Returns a new key that the caller must free. EC and RSA keys come from one call each, while DSA
// needs two passes: domain parameters first, then a key drawn from them.
EVP_PKEY* gen_key(Kind k) {
    if (k == Kind::Ec) return EVP_EC_gen("P-256");
    if (k == Kind::Dsa) {
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* params = nullptr;
        EVP_PKEY_paramgen_init(c);
        // A 256-bit q matches the 32-byte SHA-256 digests signed throughout these tests, so DSA
        // uses the whole digest without cutting it.
        EVP_PKEY_CTX_set_dsa_paramgen_bits(c, 2048);
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(c, 256);
        EVP_PKEY_paramgen(c, &params);
        EVP_PKEY_CTX_free(c);
        EVP_PKEY* key = nullptr;
        // The second context is built from the finished parameters, which is how the key gets its
        // domain. The variable is reused, so the parameter context has to be freed before this
        // line.
        c = EVP_PKEY_CTX_new(params, nullptr);
        EVP_PKEY_keygen_init(c);
        EVP_PKEY_keygen(c, &key);
        EVP_PKEY_CTX_free(c);
        EVP_PKEY_free(params);
        return key;
    }
    // Reached for Rsa and for Pss. The key itself carries no padding restriction, so a signer that
    // wants PSS has to say so when it signs.
    return EVP_RSA_gen(2048);
}

// Builds a self-signed certificate for a fresh key and keeps both as objects and as DER. The ski
// argument decides whether the certificate has a subject key identifier, and with that which kind
// of signer identifier a message signed here can carry: key identifier with version 3, or issuer
// and serial with version 1.
SignedParty make_signed_party(Kind k, const char* cn, long serial, bool ski) {
    SignedParty p;
    p.kind = k;
    p.key = gen_key(k);
    X509* x = new_named_x509(p.key, cn, serial);
    // The extension goes in before X509_sign because the signature covers the extensions; added
    // later it would invalidate the certificate. The value "hash" makes OpenSSL derive the
    // identifier from the public key.
    if (ski) add_x509_ext(x, NID_subject_key_identifier, "hash");
    X509_sign(x, p.key, EVP_sha256());
    p.cert = x;
    // Encoded after signing, so the bytes include the final signature and match what the peer puts
    // into its messages.
    p.cert_der = cmspub::der_of_cert(x);
    p.key_der = cmspub::der_of_key(p.key);
    return p;
}

// The five signers shared by the tests. pss, ec and rsa_ski have a key identifier in their
// certificates, rsa and dsa have none. Several tests build on this split, among them the
// party_has_ski expression in MessagesSignedHereVerifyThere, so changing a flag here means
// changing those expectations too.
struct SignedParties {
    SignedParty rsa, pss, ec, dsa, rsa_ski;
    SignedParties() {
        rsa = make_signed_party(Kind::Rsa, "rsa signer", 11, false);
        pss = make_signed_party(Kind::Pss, "pss signer", 12, true);
        ec = make_signed_party(Kind::Ec, "ec signer", 13, true);
        dsa = make_signed_party(Kind::Dsa, "dsa signer", 14, false);
        rsa_ski = make_signed_party(Kind::Rsa, "rsa keyid signer", 15, true);
    }
    // Releases the objects that the shallow SignedParty copies point to. The struct must not be
    // copied as a whole, since two destructors would then free the same keys and certificates.
    ~SignedParties() {
        for (SignedParty* p : {&rsa, &pss, &ec, &dsa, &rsa_ski}) {
            EVP_PKEY_free(p->key);
            X509_free(p->cert);
        }
    }
};

// Builds the parties on the first call and returns the same object on later ones, so the tests in
// one process share keys and certificates. Treat them as read-only: a change made by one test
// would show up in the next.
SignedParties& signed_parties() {
    static SignedParties* p = new SignedParties;  // made once: DSA parameters take a while
    return *p;
}

// 5000 bytes made of a 15-byte line repeated, the last copy cut after 5 bytes (333 * 15 + 5). The
// period matters to the tampering tests: a slice taken at offset 90 equals the one at offset 0,
// because 90 is 6 * 15, so a search for it finds the earliest copy. The line feeds also make text
// conversion visible, since a CRLF rewrite would change the content.
const Bytes kSignedContent = [] {
    Bytes b;
    for (int i = 0; i < 5000; ++i) b.push_back(static_cast<unsigned char>("signed content\n"[i % 15]));
    return b;
}();

using cmspub::bio_bytes;

// Options for one peer-made message. The case tables fill it by position in the order attrs,
// detached, keyid, stream, with_crl, so {true, false, true, false, false} means signed attributes
// and key identifiers, and {} means attributes with attached content. A field inserted in the
// middle would silently shift the meaning of those rows.
struct OsslSign {
    bool attrs = true;
    bool detached = false;
    bool keyid = false;
    bool stream = false;
    bool with_crl = false;
};

// A message signed by the OpenSSL library for the given signers.
Bytes ossl_sign(const std::vector<SignedParty*>& signers, const OsslSign& o) {
    // CMS_PARTIAL leaves the structure open, so signers and a CRL can be added after CMS_sign
    // returns. CMS_BINARY keeps OpenSSL from turning the line feeds of the content into CRLF,
    // which would make the signed bytes differ from kSignedContent.
    unsigned int flags = CMS_BINARY | CMS_PARTIAL;
    if (!o.attrs) flags |= CMS_NOATTR;
    if (o.detached) flags |= CMS_DETACHED;
    if (o.keyid) flags |= CMS_USE_KEYID;
    if (o.stream) flags |= CMS_STREAM;
    // No signer, certificate or data is passed yet; this creates the empty SignedData that the
    // loop below fills.
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
    // a streamed message is signed when its content ends: its signers are finished then
    const unsigned int add_flags = o.stream ? (flags & ~(CMS_STREAM | CMS_PARTIAL)) : (flags | CMS_KEY_PARAM);
    // Both branches of add_flags keep the attribute, detached and key identifier choices. They
    // differ in that CMS_KEY_PARAM is passed only when the message is not streamed, so only there
    // does a signer have a key context to adjust.
    for (SignedParty* p : signers) {
        CMS_SignerInfo* si = CMS_add1_signer(cms, p->cert, p->key, EVP_sha256(), add_flags);
        // The padding must be chosen before CMS_final makes the signature. This needs the key
        // context that CMS_KEY_PARAM sets up, so a Pss party belongs in cases that are not
        // streamed; the tables keep to that. The salt of 32 bytes equals the SHA-256 digest
        // length.
        if (p->kind == Kind::Pss) {
            EVP_PKEY_CTX* pctx = CMS_SignerInfo_get0_pkey_ctx(si);
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
        }
    }
    if (o.with_crl) {
        // Makes an empty CRL, with no revoked entries and no next update, in the name of the first
        // signer and signed with that signer's key. Version value 1 encodes a v2 CRL. The fields
        // are set before X509_CRL_sign because the signature covers them.
        X509_CRL* crl = X509_CRL_new();
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(signers[0]->cert));
        ASN1_TIME* now = ASN1_TIME_adj(nullptr, 0, 0, 0);
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_sign(crl, signers[0]->key, EVP_sha256());
        // CMS_add1_crl takes a reference of its own, so the CRL is still released below.
        CMS_add1_crl(cms, crl);
        ASN1_TIME_free(now);
        X509_CRL_free(crl);
    }
    // A read-only view of kSignedContent, not a copy; reading it to the end is what feeds the
    // digests.
    BIO* in = BIO_new_mem_buf(kSignedContent.data(), static_cast<int>(kSignedContent.size()));
    BIO* out = BIO_new(BIO_s_mem());
    if (o.stream) {
        // The streaming writer pulls the content from the input, writes it in indefinite-length
        // BER and completes the signatures once the content has passed, so there is no separate
        // CMS_final on this path.
        i2d_CMS_bio_stream(out, cms, in, flags);
    } else {
        // Without streaming the order is fixed: CMS_final digests the content and signs, and only
        // then is there a complete structure to encode as DER.
        CMS_final(cms, in, nullptr, flags);
        i2d_CMS_bio(out, cms);
    }
    // Copies the bytes out while the memory BIO still owns them; the BIO is freed right after.
    Bytes der = bio_bytes(out);
    BIO_free(in);
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    return der;
}

// OpenSSL's verdict on a message (signatures only: the certificates are self-signed and not trusted here).
bool ossl_verify(const Bytes& msg, const Bytes* detached, Bytes* content_out = nullptr) {
    // Returns false when the message cannot be parsed, and then leaves content_out untouched.
    // d2i_CMS_ContentInfo stops after one structure, so bytes behind the message go unnoticed
    // here; tests that care compare the advanced pointer themselves.
    const unsigned char* p = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    if (!cms) return false;
    // A null content BIO makes OpenSSL use the content inside the message, so a detached message
    // has to come with its content.
    BIO* dc = detached ? BIO_new_mem_buf(detached->data(), static_cast<int>(detached->size())) : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    const int ok = CMS_verify(cms, nullptr, nullptr, dc, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
    // Filled before the verdict is looked at, so it holds whatever the peer wrote out even when
    // verification failed. BIO_free below accepts the null dc of an attached message.
    if (content_out) *content_out = bio_bytes(out);
    BIO_free(out);
    BIO_free(dc);
    CMS_ContentInfo_free(cms);
    return ok == 1;
}

// Adds the two directions of signing and checking to the fixture: signed_by prepares an object for
// the streaming writer, sign produces a complete encoded message, and verify gives the library's
// verdict on bytes. Certificates and keys come through cert_of and key_of and live until TearDown.
class CmsSignedPublic : public CmsPublic {
protected:
    // A signed-data object with one signer per party, each signing the Data content type.
    R_CMS_CONTENT* signed_by(std::initializer_list<SignedParty*> parties) {
        // Returns an object with signers attached but neither content nor signatures; a streaming
        // filter supplies the first and produces the second when it is finished. The caller frees
        // the object.
        R_CMS_CONTENT* sd = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
        for (SignedParty* p : parties) {
            R_CMS_SIGNER* s = nullptr;
            EXPECT_EQ(R_CMS_SIGNER_new(cms, cert_of(*p), key_of(*p), &s), R_ERROR_NONE);
            const unsigned char data_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
            R_ITEM ct{sizeof(data_oid), const_cast<unsigned char*>(data_oid)};
            EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_CONTENT_TYPE, 0, &ct), R_ERROR_NONE);
            EXPECT_EQ(R_CMS_SIGNED_add_signer(sd, s), R_ERROR_NONE);
            // Drops this function's own reference to the signer. The object goes on using the
            // signer when the message is finished, so adding it and then freeing it is the normal
            // order.
            R_CMS_SIGNER_free(s);
        }
        return sd;
    }
    // Our verdict: status, result and the encapsulated content.
    int verify(const Bytes& msg, const Bytes* detached, int* result, Bytes* content = nullptr) {
        // Parses and verifies in one step. If parsing fails, its status is returned at once and
        // neither result nor content is written, which is why callers set result to -1 beforehand:
        // a -1 left over shows that verification was not reached.
        R_CMS_CONTENT* obj = nullptr;
        int st = R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj);
        if (st) return st;
        st = R_CMS_SIGNED_verify(obj, detached ? detached->data() : nullptr,
                                 detached ? static_cast<unsigned int>(detached->size()) : 0, result);
        R_ITEM c{0, nullptr};
        // The content is copied whatever the verdict in st was, and before the object that owns
        // the bytes is freed. A filled content is therefore no sign of a valid signature.
        if (content && R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CONTENT, &c) == R_ERROR_NONE)
            content->assign(c.data, c.data + c.len);
        R_CMS_CONTENT_free(obj);
        return st;
    }
    // A message signed here.
    Bytes sign(const std::vector<SignedParty*>& signers, bool attrs, bool detached, bool issuer_serial = false,
               const Bytes* crl = nullptr) {
        // Signs by one of two routes. With attrs, the signers are collected first and
        // R_CMS_SIGNED_sign then signs for all of them. Without attrs, each signer signs a ready
        // digest before it is added and R_CMS_SIGNED_sign is not called, so the certificate has to
        // be put into the message by hand.
        R_CMS_CONTENT* sd = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
        R_ITEM c{static_cast<unsigned int>(kSignedContent.size()), const_cast<unsigned char*>(kSignedContent.data())};
        // For a detached message the content is left out of the object and passed to
        // R_CMS_SIGNED_sign instead, so the digest is computed but the encoding carries no
        // content.
        if (!detached) {
            EXPECT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_CONTENT, 0, &c), R_ERROR_NONE);
        }
        // With 0, a signer whose certificate has a key identifier is named by it; with 1, issuer
        // and serial are used even then. The choice is made before the signers are added and
        // signed.
        const int is = issuer_serial ? 1 : 0;
        EXPECT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_ISSUER_SERIAL, 0, &is), R_ERROR_NONE);
        if (crl) {
            R_ITEM ci{static_cast<unsigned int>(crl->size()), const_cast<unsigned char*>(crl->data())};
            EXPECT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_CRL_DER, 0, &ci), R_ERROR_NONE);
        }
        for (SignedParty* p : signers) {
            R_CMS_SIGNER* s = nullptr;
            EXPECT_EQ(R_CMS_SIGNER_new(cms, cert_of(*p), key_of(*p), &s), R_ERROR_NONE);
            // The default for an RSA key is PKCS #1 v1.5, as SigningTimeAndAttributeSets checks,
            // so PSS has to be requested explicitly. This comes before the signature is made, on
            // both routes.
            if (p->kind == Kind::Pss) {
                const int alg = R_CR_ID_SHA256_RSA_PSS;
                EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_SIG_ALG, 0, &alg), R_ERROR_NONE);
            }
            if (attrs) {
                const unsigned char data_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
                R_ITEM ct{sizeof(data_oid), const_cast<unsigned char*>(data_oid)};
                // Setting a signed attribute is what puts the signer on the route with attributes;
                // the message digest attribute is added when the object is signed.
                EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_CONTENT_TYPE, 0, &ct), R_ERROR_NONE);
                EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_SIGNING_TIME, 0, "260101120000Z"), R_ERROR_NONE);
            }
            if (!attrs) {
                // a signer signed on its own, over a digest computed by the peer, carries no signed attributes
                unsigned char md[32];
                unsigned int md_len = 0;
                EVP_Digest(kSignedContent.data(), kSignedContent.size(), md, &md_len, EVP_sha256(), nullptr);
                EXPECT_EQ(R_CMS_SIGNER_sign(s, md, md_len), R_ERROR_NONE);
                // R_CMS_SIGNER_sign works on the signer alone and knows nothing of the message, so
                // without this step the peer would find no certificate to check the signature
                // with.
                R_ITEM cd{static_cast<unsigned int>(p->cert_der.size()), p->cert_der.data()};
                EXPECT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_CERT_DER, 0, &cd), R_ERROR_NONE);
            }
            EXPECT_EQ(R_CMS_SIGNED_add_signer(sd, s), R_ERROR_NONE);
            R_CMS_SIGNER_free(s);
        }
        if (attrs) {
            // Signs for every signer added above, over the stored content or, for a detached
            // message, over the bytes passed here.
            EXPECT_EQ(R_CMS_SIGNED_sign(sd, detached ? kSignedContent.data() : nullptr,
                                        detached ? static_cast<unsigned int>(kSignedContent.size()) : 0),
                      R_ERROR_NONE);
        }
        Bytes out = encode(sd);
        R_CMS_CONTENT_free(sd);
        return out;
    }
};

// One row of a table of peer-made messages: who signs and with which options. The name goes into
// the trace, so a failure tells which row it came from.
struct OsslCase {
    const char* name;
    std::vector<SignedParty*> signers;
    OsslSign opts;
};

// Each peer message goes through four checks: the peer accepts it, the library accepts it and
// returns the same content, changed content is refused, and a changed signature is refused. The
// rows cover the key types with and without attributes, then key identifiers, detached content,
// streaming and a CRL.
TEST_F(CmsSignedPublic, MessagesSignedByTheOracleVerifyHereAndTamperingIsCaught) {
    SignedParties& P = signed_parties();
    const std::vector<OsslCase> cases = {
        {"rsa attrs", {&P.rsa}, {}},
        {"rsa no attrs", {&P.rsa}, {false, false, false, false, false}},
        {"pss attrs", {&P.pss}, {}},
        {"pss no attrs", {&P.pss}, {false, false, false, false, false}},
        {"ecdsa attrs keyid", {&P.ec}, {true, false, true, false, false}},
        {"ecdsa no attrs", {&P.ec}, {false, false, false, false, false}},
        {"dsa attrs", {&P.dsa}, {}},
        {"dsa no attrs", {&P.dsa}, {false, false, false, false, false}},
        {"rsa keyid detached", {&P.rsa_ski}, {true, true, true, false, false}},
        {"streamed BER, several signers", {&P.rsa, &P.ec, &P.dsa}, {true, false, false, true, false}},
        {"with a CRL", {&P.ec}, {true, false, false, false, true}},
    };
    for (const OsslCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes msg = ossl_sign(c.signers, c.opts);
        ASSERT_FALSE(msg.empty());
        // Asks the peer first, so that a badly built test message is reported as such and not as a
        // fault of the library.
        ASSERT_TRUE(ossl_verify(msg, c.opts.detached ? &kSignedContent : nullptr))
            << "the oracle accepts its own message";
        int result = -1;
        Bytes content;
        ASSERT_EQ(verify(msg, c.opts.detached ? &kSignedContent : nullptr, &result, &content), R_ERROR_NONE);
        EXPECT_EQ(result, 1);
        if (!c.opts.detached) {
            EXPECT_EQ(content, kSignedContent);
        }
        // other content under the same signatures
        Bytes other = kSignedContent;
        // Offset 100 is the 11th byte of a line (100 = 6 * 15 + 10), so a 't' becomes a 'u'. The
        // length stays the same and only the digest can reveal the change.
        other[100] ^= 1;
        // a digest mismatch is refused through the attributes (10001) or the signature itself
        const int want_st = c.opts.attrs ? R_ERROR_FAILED : R_ERROR_NONE;
        // The result is 0 for changed content in both forms, but the status differs: with
        // attributes the call itself fails, without them it succeeds and reports an invalid
        // signature. Code that looks at the status alone would take the second case for success.
        if (c.opts.detached) {
            result = -1;
            EXPECT_EQ(verify(msg, &other, &result), want_st);
            EXPECT_EQ(result, 0);
        } else {
            // the content lies in the message: change one byte of it
            Bytes bad = msg;
            // The 20 bytes from offset 90 read "signed content\nsigne" and also stand at offset 0,
            // so the search lands on the start of the content. Changing the byte at at + 10 then
            // hits the 't' at content offset 10, well inside the string and clear of any header.
            const std::string needle(kSignedContent.begin() + 90, kSignedContent.begin() + 110);
            const std::string hay(bad.begin(), bad.end());
            const size_t at = hay.find(needle);
            ASSERT_NE(at, std::string::npos);
            bad[at + 10] ^= 1;
            result = -1;
            EXPECT_EQ(verify(bad, nullptr, &result), want_st);
            EXPECT_EQ(result, 0);
        }
        // a flipped signature byte: the last byte of the message lies in the last signature
        Bytes badsig = msg;
        // In DER the SignerInfos come last and, with no unsigned attributes present, each ends in
        // its signature. The loop below also steps over zero octets, so in the streamed form it
        // skips the end-of-contents pairs and stops on a signature byte.
        size_t last = badsig.size() - 1;
        while (badsig[last] == 0) --last;  // streamed forms end in end-of-contents octets
        badsig[last] ^= 0x01;
        result = -1;
        const int st = verify(badsig, c.opts.detached ? &kSignedContent : nullptr, &result);
        // Either outcome counts as refusal: a status other than success, or a clean run with
        // result 0. Which one appears may depend on the key type and on the attributes, so the
        // test does not pin it down.
        EXPECT_TRUE(st != R_ERROR_NONE || result == 0) << "status " << st;
    }
}

// The opposite direction: the library signs, the peer and the library itself verify, and then
// OpenSSL's parser shows which identifier and which attributes each SignerInfo really carries.
TEST_F(CmsSignedPublic, MessagesSignedHereVerifyThere) {
    SignedParties& P = signed_parties();
    // The booleans are filled by position as attrs, detached, issuer_serial and are passed to sign
    // in that order.
    struct Case {
        const char* name;
        std::vector<SignedParty*> signers;
        bool attrs, detached, issuer_serial;
    };
    const std::vector<Case> cases = {
        {"rsa attrs", {&P.rsa}, true, false, false},
        {"rsa no attrs", {&P.rsa}, false, false, false},
        {"pss", {&P.pss}, true, false, false},
        {"pss no attrs", {&P.pss}, false, false, false},
        {"ecdsa keyid", {&P.ec}, true, false, false},
        {"ecdsa no attrs", {&P.ec}, false, false, false},
        {"dsa", {&P.dsa}, true, false, false},
        {"dsa no attrs", {&P.dsa}, false, false, false},
        {"rsa detached", {&P.rsa_ski}, true, true, false},
        {"issuer and serial", {&P.rsa_ski}, true, false, true},
        {"three signers", {&P.rsa, &P.ec, &P.dsa}, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes msg = sign(c.signers, c.attrs, c.detached, c.issuer_serial);
        Bytes content;
        // For a detached message the content goes in as an argument, so what comes out is no
        // evidence of what was encoded; the comparison below is therefore limited to attached
        // messages.
        EXPECT_TRUE(ossl_verify(msg, c.detached ? &kSignedContent : nullptr, &content));
        if (!c.detached) {
            EXPECT_EQ(content, kSignedContent);
        }
        int result = -1;
        EXPECT_EQ(verify(msg, c.detached ? &kSignedContent : nullptr, &result), R_ERROR_NONE);
        EXPECT_EQ(result, 1);
        // the identifier kinds as OpenSSL reads them
        const unsigned char* p = msg.data();
        CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
        ASSERT_NE(ci, nullptr);
        STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(ci);
        // The loop pairs the i-th SignerInfo with the i-th party of the row. This relies on the
        // encoding keeping the order in which the signers were added, which matters in the row
        // with three signers, where the expectations differ from one to the next.
        ASSERT_EQ(sk_CMS_SignerInfo_num(sis), static_cast<int>(c.signers.size()));
        for (int i = 0; i < sk_CMS_SignerInfo_num(sis); ++i) {
            ASN1_OCTET_STRING* keyid = nullptr;
            X509_NAME* issuer = nullptr;
            ASN1_INTEGER* serial = nullptr;
            // OpenSSL sets either keyid or the issuer and serial pair and leaves the rest null.
            // The pointers belong to ci and must not be freed.
            ASSERT_EQ(CMS_SignerInfo_get0_signer_id(sk_CMS_SignerInfo_value(sis, i), &keyid, &issuer, &serial), 1);
            const bool party_has_ski =
                c.signers[static_cast<size_t>(i)] != &P.rsa && c.signers[static_cast<size_t>(i)] != &P.dsa;
            // A key identifier is expected only when the certificate has one and issuer and serial
            // was not forced. For example rsa_ski gives true in "rsa detached" and false in
            // "issuer and serial", while rsa gives false everywhere.
            EXPECT_EQ(keyid != nullptr, party_has_ski && !c.issuer_serial);
            // Asking for no attributes must yield none at all, and not merely leave out the ones
            // set by hand.
            EXPECT_EQ(CMS_signed_get_attr_count(sk_CMS_SignerInfo_value(sis, i)) > 0, c.attrs);
        }
        CMS_ContentInfo_free(ci);
    }
}

// Reads a peer message, re-encodes its signer byte for byte, and then checks that attributes are
// accepted only in the set where they belong.
TEST_F(CmsSignedPublic, SignerInformationRoundTripsAndRefusesForbiddenPlacements) {
    SignedParties& P = signed_parties();
    const Bytes msg = ossl_sign({&P.ec}, {true, false, true, false, false});
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(
        R_CMS_CONTENT_from_binary(cms, R_CMS_CONTENT_SIGNED, static_cast<unsigned int>(msg.size()), msg.data(), &obj),
        R_ERROR_NONE);
    int n = 0;
    ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_SIGNER_COUNT, &n), R_ERROR_NONE);
    ASSERT_EQ(n, 1);
    // The first member is the index asked for, and the call fills in the others. The signer found
    // this way is part of obj, so it is not freed here and must not be used after obj is gone.
    R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_SIGNER, &ix), R_ERROR_NONE);
    R_CMS_SIGNER* s = static_cast<R_CMS_SIGNER*>(ix.object);
    int version = 0;
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_VERSION, &version), R_ERROR_NONE);
    // Version 3 goes with a signer named by its key identifier; the message was made with keyid
    // set. Issuer and serial would give 1.
    EXPECT_EQ(version, 3);
    // re-encoding the SignerInfo gives OpenSSL's bytes
    unsigned int len = 0;
    // The usual two calls: with a null buffer the function reports the length needed, and with a
    // buffer of that size it writes the bytes.
    ASSERT_EQ(R_CMS_SIGNER_to_binary(s, 0, nullptr, &len), R_ERROR_NONE);
    Bytes ours(len);
    ASSERT_EQ(R_CMS_SIGNER_to_binary(s, len, ours.data(), &len), R_ERROR_NONE);
    const std::string hay(msg.begin(), msg.end());
    // A SignerInfo sits somewhere inside the message, so the test looks for the re-encoded bytes
    // as a substring. One differing length octet or a reordered attribute would make the search
    // fail.
    EXPECT_NE(hay.find(std::string(ours.begin(), ours.end())), std::string::npos);
    // forbidden placements (RFC 5652 section 11)
    const unsigned char ct_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
    const unsigned char cs_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x06};
    const unsigned char v[] = {0x01};
    // The members are the type OID and its length, the value's ASN.1 tag (4, an OCTET STRING), the
    // value and its length, and an index. This first attribute is one that must be signed, so
    // putting it among the unsigned ones is refused.
    R_CMS_ATTR a{ct_oid, sizeof(ct_oid), 4, v, 1, 0};
    EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_UNSIGNED_ATTR, 0, &a), R_ERROR_BAD_TYPE);
    R_CMS_ATTR b{cs_oid, sizeof(cs_oid), 4, v, 1, 0};
    // The mirror case, an attribute that must stay unsigned. The next line adds the very same
    // attribute to the unsigned set with success, which shows that the refusal is about the
    // placement and not about the value.
    EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_SIGNED_ATTR, 0, &b), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_UNSIGNED_ATTR, 0, &b), R_ERROR_NONE);
    // a digest longer than any digest is refused
    Bytes big(65, 1);
    // 65 is one more than the 64 bytes of SHA-512, the smallest length that has to be refused.
    R_ITEM d{65, big.data()};
    EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_CONTENT_DIGEST, 0, &d), R_ERROR_BAD_LENGTH);
    R_CMS_CONTENT_free(obj);
}

// Checks the algorithms a new signer starts with, and that setting a single-valued attribute twice
// leaves one attribute with the later value.
TEST_F(CmsSignedPublic, SigningTimeAndAttributeSets) {
    SignedParties& P = signed_parties();
    R_CMS_SIGNER* s = nullptr;
    ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(P.rsa), key_of(P.rsa), &s), R_ERROR_NONE);
    int digest = 0, alg = 0;
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_DIGEST_ALG, &digest), R_ERROR_NONE);
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIG_ALG, &alg), R_ERROR_NONE);
    EXPECT_EQ(digest, R_CR_ID_SHA256);
    EXPECT_EQ(alg, R_CR_ID_SHA256_RSA);
    // These two times lie on both sides of the encoding boundary: UTCTime has two year digits and
    // reaches to 2049, while from 2050 on GeneralizedTime with four digits is used. The second
    // call therefore changes the ASN.1 type as well as the text.
    EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_SIGNING_TIME, 0, "491231235959Z"), R_ERROR_NONE);
    EXPECT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_SIGNING_TIME, 0, "20500101000000Z"), R_ERROR_NONE);
    int count = 0;
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNED_COUNT, &count), R_ERROR_NONE);
    EXPECT_EQ(count, 1) << "the second time replaces the first";
    R_CMS_ATTR a{};
    // The index selects the attribute and stays in the same struct that receives the answer, so it
    // is set before each call.
    a.index = 0;
    ASSERT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNED_ATTR, &a), R_ERROR_NONE);
    // 24 is the ASN.1 tag of GeneralizedTime; a UTCTime would have 23.
    EXPECT_EQ(a.tag, 24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.value), a.value_len), "20500101000000Z");
    a.index = 1;
    // One past the end is a range error here, unlike the lists of certificates and CRLs, which
    // answer such an index with R_ERROR_NOT_FOUND.
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNED_ATTR, &a), R_ERROR_BAD_RANGE);
    R_CMS_SIGNER_free(s);
}

}  // namespace

namespace {

// The message with the last byte of each signer's signature flipped is covered above; these are the crafted faults.
TEST_F(CmsSignedPublic, CraftedFaultsAreRefused) {
    // Builds messages that are well formed in part but must not be accepted: no signers, a signer
    // without a certificate, attributes added afterwards, cut or lengthened encodings, and extreme
    // nesting. Each block stands on its own.
    SignedParties& P = signed_parties();
    // zero signers: a SignedData that nobody signed vouches for nothing
    {
        R_CMS_CONTENT* sd = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
        R_ITEM c{static_cast<unsigned int>(kSignedContent.size()), const_cast<unsigned char*>(kSignedContent.data())};
        ASSERT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_CONTENT, 0, &c), R_ERROR_NONE);
        unsigned int n = 0;
        // A SignedData without signers can be encoded; the refusal comes at verification.
        ASSERT_EQ(R_CMS_CONTENT_to_binary(sd, 0, 0, nullptr, &n), R_ERROR_NONE);
        Bytes msg(n);
        ASSERT_EQ(R_CMS_CONTENT_to_binary(sd, 0, n, msg.data(), &n), R_ERROR_NONE);
        R_CMS_CONTENT_free(sd);
        int result = -1;
        // Nothing to check counts as a failure, and result is set to 0 and does not keep its -1.
        EXPECT_EQ(verify(msg, nullptr, &result), R_ERROR_NOT_FOUND);
        EXPECT_EQ(result, 0);
        // read while streaming, the same message ends in a failure after its content
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &obj), R_ERROR_NONE);
        R_BIO* mem = R_BIO_new_mem();
        R_BIO_write(mem, msg.data(), static_cast<int>(msg.size()));
        R_BIO* f = nullptr;
        // R_CMS_BIO_NO_CHAIN restricts the filter to the signatures. Without it the filter expects
        // a verification callback, and a read without one ends in R_ERROR_NULL_ARG, as the "no
        // callback" row further down shows.
        ASSERT_EQ(R_CMS_CONTENT_bio_new(obj, R_CMS_BIO_NO_CHAIN, mem, &f), R_ERROR_NONE);
        // The filter goes on reading from the memory stream after this, so it holds a reference of
        // its own.
        R_BIO_free(mem);
        unsigned char buf[1024];
        int got = 0, last = 0;
        while ((last = R_BIO_read(f, buf, sizeof(buf))) > 0) got += last;
        // The complete content is handed out before the failure is known. Whoever reads from such
        // a filter may rely on the data only after the final read has returned 0; here it returns
        // -1 and the status tells why.
        EXPECT_EQ(got, static_cast<int>(kSignedContent.size()));
        EXPECT_EQ(last, -1);
        EXPECT_EQ(R_BIO_ctrl(f, R_CMS_BIO_CTRL_STATUS, 0, nullptr), R_ERROR_NOT_FOUND);
        R_BIO_free(f);
        R_CMS_CONTENT_free(obj);
    }
    // a signer whose certificate is found nowhere is not checked against some other certificate
    {
        // two signers, and only the EC signer's certificate carried
        CMS_ContentInfo* cms2 = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL | CMS_NOCERTS);
        // CMS_NOCERTS keeps CMS_add1_signer from placing the signer's certificate in the message,
        // so that only the one added explicitly below is carried.
        CMS_add1_signer(cms2, P.rsa.cert, P.rsa.key, EVP_sha256(), CMS_BINARY | CMS_PARTIAL | CMS_NOCERTS);
        CMS_add1_signer(cms2, P.ec.cert, P.ec.key, EVP_sha256(), CMS_BINARY | CMS_PARTIAL | CMS_NOCERTS);
        CMS_add1_cert(cms2, P.ec.cert);
        BIO* in = BIO_new_mem_buf(kSignedContent.data(), static_cast<int>(kSignedContent.size()));
        ASSERT_EQ(CMS_final(cms2, in, nullptr, CMS_BINARY), 1);
        unsigned char* der = nullptr;
        const int n = i2d_CMS_ContentInfo(cms2, &der);
        const Bytes msg(der, der + n);
        OPENSSL_free(der);
        BIO_free(in);
        CMS_ContentInfo_free(cms2);
        int result = -1;
        // The EC signer could be checked, yet the message as a whole is refused: one signer
        // without a certificate is enough. The status names the missing certificate and not a bad
        // signature.
        EXPECT_EQ(verify(msg, nullptr, &result), R_ERROR_NOT_FOUND);
        EXPECT_EQ(result, 0);
    }
    // attributes added to a signature made without them are not covered by it: refused
    {
        // The signature of a signer without attributes covers the content directly. Once
        // attributes are present, a verifier has to check the signature over the attributes
        // instead, so the old signature cannot fit any more.
        const Bytes msg = ossl_sign({&P.rsa}, {false, false, false, false, false});
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj),
                  R_ERROR_NONE);
        R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_SIGNER, &ix), R_ERROR_NONE);
        // Changes the parsed signer in memory without signing again, so the encoding below
        // combines the old signature with a new attribute.
        ASSERT_EQ(R_CMS_SIGNER_set_info(static_cast<R_CMS_SIGNER*>(ix.object), R_CMS_SIGNER_INFO_SIGNING_TIME, 0,
                                        "300101000000Z"),
                  R_ERROR_NONE);
        unsigned int n = 0;
        ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, 0, 0, nullptr, &n), R_ERROR_NONE);
        Bytes forged(n);
        ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, 0, n, forged.data(), &n), R_ERROR_NONE);
        R_CMS_CONTENT_free(obj);
        EXPECT_FALSE(ossl_verify(forged, nullptr)) << "the peer refuses it too";
        int result = -1;
        EXPECT_EQ(verify(forged, nullptr, &result), R_ERROR_FAILED);
        EXPECT_EQ(result, 0);
    }
    // truncated messages and trailing bytes give a status and no object
    {
        const Bytes msg = ossl_sign({&P.ec}, {});
        // Cuts inside the first header, a little further in, in the middle and one byte before the
        // end. The object pointer starts as the non-null value 1, so finding it null afterwards
        // proves that a failed call clears it.
        for (size_t cut : {size_t{1}, size_t{2}, size_t{100}, msg.size() / 2, msg.size() - 1}) {
            R_CMS_CONTENT* obj = reinterpret_cast<R_CMS_CONTENT*>(1);
            EXPECT_NE(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(cut), msg.data(), &obj), R_ERROR_NONE)
                << cut;
            EXPECT_EQ(obj, nullptr);
        }
        Bytes longer = msg;
        // One zero byte after a complete DER message. It belongs to no element, so the parser must
        // not ignore it.
        longer.push_back(0);
        R_CMS_CONTENT* obj = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(longer.size()), longer.data(), &obj),
                  R_ERROR_BAD_DATA);
        EXPECT_EQ(obj, nullptr);
        const Bytes streamed = ossl_sign({&P.ec}, {true, false, false, true, false});
        // The streamed form ends in end-of-contents octets, two per open element. Cutting one, two
        // or three bytes removes half a pair, a whole pair, or one and a half, so the outermost
        // element is left unclosed each time.
        for (size_t cut : {streamed.size() - 1, streamed.size() - 2, streamed.size() - 3}) {
            EXPECT_NE(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(cut), streamed.data(), &obj),
                      R_ERROR_NONE);
            EXPECT_EQ(obj, nullptr);
        }
    }
    // indefinite-length nesting 100,000 deep inside a SignedData ContentInfo: an error, not a stack overflow
    {
        // The head opens two indefinite elements, the outer SEQUENCE and the [0] wrapper. That is
        // why the loop below writes depth + 2 closing pairs, which makes the nesting balanced: 15
        // + 200,000 + 200,004 bytes. Depth is then the only thing unusual about its framing.
        const unsigned char head[] = {0x30, 0x80, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                      0xf7, 0x0d, 0x01, 0x07, 0x02, 0xa0, 0x80};
        Bytes deep(head, head + sizeof(head));
        const int depth = 100000;
        for (int i = 0; i < depth; ++i) deep.insert(deep.end(), {0x30, 0x80});
        for (int i = 0; i < depth + 2; ++i) deep.insert(deep.end(), {0x00, 0x00});
        R_CMS_CONTENT* obj = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(deep.size()), deep.data(), &obj),
                  R_ERROR_BAD_DATA);
        EXPECT_EQ(obj, nullptr);
    }
}

}  // namespace

namespace {

// Reads until the stream gives nothing more and returns what was read. The stream is empty
// afterwards, so a test can drain one message and let the same sink collect the next.
Bytes drain_mem(R_BIO* mem) {
    Bytes out;
    unsigned char buf[4096];
    int n = 0;
    while ((n = R_BIO_read(mem, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

// Reads a message through a new streaming filter in pieces of `chunk` bytes: the content, the last read's value
// and the filter's status.
struct StreamRead {
    // Content delivered before the end or the failure; it may be complete even when the verdict is
    // bad.
    Bytes content;
    // The value of the read that ended the loop: 0 for a finished and accepted message, negative
    // for a failure.
    int last = 0;
    long status = 0;
};

// Reads msg through a filter created on obj. The caller keeps obj and can ask it afterwards for
// signers and the like, since the filter fills it while reading. Chains are not checked, and the
// chunk size determines how finely the parser's state is interrupted.
StreamRead stream_read(R_CMS_CONTENT* obj, const Bytes& msg, int chunk) {
    StreamRead r;
    R_BIO* mem = R_BIO_new_mem();
    R_BIO_write(mem, msg.data(), static_cast<int>(msg.size()));
    // the whole message is there: an empty stream is its end, not a wait for more
    R_BIO_ctrl(mem, R_BIO_CTRL_SET_EOF_RESULT, 0, nullptr);
    R_BIO* f = nullptr;
    EXPECT_EQ(R_CMS_CONTENT_bio_new(obj, R_CMS_BIO_NO_CHAIN, mem, &f), R_ERROR_NONE);
    R_BIO_free(mem);
    std::vector<unsigned char> buf(static_cast<size_t>(chunk));
    int n = 0;
    while ((n = R_BIO_read(f, buf.data(), chunk)) > 0) r.content.insert(r.content.end(), buf.begin(), buf.begin() + n);
    r.last = n;
    // The status lives in the filter, so it has to be fetched before the filter is freed.
    r.status = R_BIO_ctrl(f, R_CMS_BIO_CTRL_STATUS, 0, nullptr);
    R_BIO_free(f);
    return r;
}

// With the caller-supplied digest switches the filter computes no digest:
// the writer signs with the digest the caller stores, the reader waits at
// the end of the content until the caller stores it, and a wrong one fails.
// Control 7 detaches a filter of every kind: it hands back the next stream
// (a reference of the caller's) and neither reads nor writes any more.
// The signing time comes out as a time object: the one the peer signed
// (UTCTime) and one set here in GeneralizedTime.
TEST_F(CmsSignedPublic, SigningTimeAsTimeObject) {
    // Reads signing times into one reused time object: from a peer message, from a message without
    // attributes, and from a signer made here that has not signed yet.
    SignedParties& P = signed_parties();
    // The time objects need a context of their own; it is released last, after the object made
    // from it.
    R_LIB_CTX* tctx = nullptr;
    ASSERT_EQ(R_TIME_CTX_new(lib, 0, &tctx), R_ERROR_NONE);
    R_TIME* t = nullptr;
    ASSERT_EQ(R_TIME_new(tctx, &t), R_ERROR_NONE);
    // Parses a message into *obj and returns its first signer, which lives inside that object; the
    // caller frees obj and not the signer. It uses EXPECT because the ASSERT macros return without
    // a value and cannot stand in a function that returns one.
    auto signer0 = [&](const Bytes& msg, R_CMS_CONTENT** obj) {
        EXPECT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), obj),
                  R_ERROR_NONE);
        R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
        EXPECT_EQ(R_CMS_CONTENT_get_info(*obj, R_CMS_SD_INFO_SIGNER, &ix), R_ERROR_NONE);
        return static_cast<R_CMS_SIGNER*>(ix.object);
    };
    // Exports the shared time object t in the given text form. The buffer starts zeroed and one
    // byte less than its size is offered, so the string is terminated in any case.
    auto text = [&](int format) {
        unsigned char buf[32] = {0};
        unsigned int n = 0;
        EXPECT_EQ(R_TIME_export(t, format, buf, &n, sizeof buf - 1), R_ERROR_NONE);
        EXPECT_GT(n, 0u);
        return std::string(reinterpret_cast<char*>(buf));  // the text forms end with their NUL
    };
    // the peer's: compared with the UTCTime text it wrote
    const Bytes peer = ossl_sign({&P.ec}, {});
    const unsigned char* p = peer.data();
    CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(peer.size()));
    ASSERT_NE(ci, nullptr);
    // Both si and the time fetched through it belong to ci, so the text is copied into peer_text
    // before ci is freed.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci), 0);
    ASN1_UTCTIME* when = static_cast<ASN1_UTCTIME*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_signingTime), -3, V_ASN1_UTCTIME));
    ASSERT_NE(when, nullptr);
    const std::string peer_text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(when)),
                                static_cast<size_t>(ASN1_STRING_length(when)));
    CMS_ContentInfo_free(ci);
    R_CMS_CONTENT* obj = nullptr;
    R_CMS_SIGNER* s = signer0(peer, &obj);
    ASSERT_NE(s, nullptr);
    // The same info identifier that takes text when set fills a time object when read.
    ASSERT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNING_TIME, t), R_ERROR_NONE);
    EXPECT_EQ(text(R_TIME_FMT_UTCTIME), peer_text);
    R_CMS_CONTENT_free(obj);
    // without signed attributes there is no signing time
    OsslSign bare;
    bare.attrs = false;
    s = signer0(ossl_sign({&P.ec}, bare), &obj);
    ASSERT_NE(s, nullptr);
    // A missing attribute is reported as not found and is no fault of the message.
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNING_TIME, t), R_ERROR_NOT_FOUND);
    R_CMS_CONTENT_free(obj);
    // one set here after 2049 is GeneralizedTime
    R_CMS_CONTENT* sd = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
    R_CMS_SIGNER* mine = nullptr;
    ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(P.ec), key_of(P.ec), &mine), R_ERROR_NONE);
    // The year 2051 is outside the range of UTCTime, so it is stored with four year digits. It can
    // be read back right away, without a signature and without adding the signer to a message.
    ASSERT_EQ(R_CMS_SIGNER_set_info(mine, R_CMS_SIGNER_INFO_SIGNING_TIME, 0, "20510304050607Z"), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_SIGNER_get_info(mine, R_CMS_SIGNER_INFO_SIGNING_TIME, t), R_ERROR_NONE);
    EXPECT_EQ(text(R_TIME_FMT_GENERALIZEDTIME), "20510304050607Z");
    R_CMS_SIGNER_free(mine);
    R_CMS_CONTENT_free(sd);
    R_TIME_delete(t);
    R_LIB_CTX_release(tctx);
}

// Tries the next-stream control on the filter of each content kind. After the control the filter
// is an empty shell, while the stream behind it goes on working for whoever holds a reference.
TEST_F(CmsSignedPublic, DetachedFilterHandsBackItsNextStream) {
    for (unsigned int kind : {R_CMS_CONTENT_DATA, R_CMS_CONTENT_SIGNED, R_CMS_CONTENT_ENVELOPED}) {
        SCOPED_TRACE(kind);
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, kind, &obj), R_ERROR_NONE);
        R_BIO* sink = R_BIO_new_mem();
        R_BIO* f = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_bio_new(obj, 0, sink, &f), R_ERROR_NONE);
        R_BIO* next = nullptr;
        // The control passes a reference to the caller, who has to free it. The pointer is the
        // same sink the filter was made on, not a wrapper.
        EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_GET_NEXT, 0, &next), 1);
        EXPECT_EQ(next, sink);
        unsigned char b[4] = {1, 2, 3, 4};
        // With nothing behind it the filter refuses both directions with -1, and no bytes reach
        // the sink: the final check finds exactly the 4 bytes written to next directly.
        EXPECT_EQ(R_BIO_write(f, b, 4), -1);
        EXPECT_EQ(R_BIO_read(f, b, 4), -1);
        R_BIO_free(f);
        R_CMS_CONTENT_free(obj);
        // the handed-back reference keeps the stream usable after the filter and the creator's reference are gone
        R_BIO_free(sink);
        // By now the filter and the creator's reference are gone and this handed-back reference is
        // the only one left, so a missing count would show up here as a use of freed memory.
        EXPECT_EQ(R_BIO_write(next, b, 4), 4);
        EXPECT_EQ(drain_mem(next).size(), 4u);
        R_BIO_free(next);
    }
}

// With R_CMS_BIO_NO_SIGN the writer leaves the signers as they stand: one
// signed beforehand over the content's digest verifies at the peer, one
// signed over another digest does not.
TEST_F(CmsSignedPublic, StreamedWithoutSigningAtTheEnd) {
    // The signer signs before any content exists, over a digest passed by hand. The writer must
    // then carry that signature unchanged, so the peer's verdict depends solely on whether the
    // digest was the right one.
    SignedParties& P = signed_parties();
    Bytes sha(32);
    unsigned int sha_len = 0;
    ASSERT_EQ(EVP_Digest(kSignedContent.data(), kSignedContent.size(), sha.data(), &sha_len, EVP_sha256(), nullptr), 1);
    const unsigned char data_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        R_CMS_CONTENT* sd = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
        R_CMS_SIGNER* s = nullptr;
        ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(P.ec), key_of(P.ec), &s), R_ERROR_NONE);
        R_ITEM ct{sizeof(data_oid), const_cast<unsigned char*>(data_oid)};
        ASSERT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_CONTENT_TYPE, 0, &ct), R_ERROR_NONE);
        Bytes digest = sha;
        // Changing one bit still gives a properly made signature, but over a digest that does not
        // belong to the content. The peer must refuse this message, which shows that the writer
        // did not quietly sign again.
        if (!right) digest[0] ^= 0x80;
        // Signing has to happen before the writer is finished, because with R_CMS_BIO_NO_SIGN
        // nobody does it later. The content type set above makes this a signature with attributes.
        ASSERT_EQ(R_CMS_SIGNER_sign(s, digest.data(), sha_len), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_SIGNED_add_signer(sd, s), R_ERROR_NONE);
        R_CMS_SIGNER_free(s);
        // nothing is signed here, so the signer's certificate is carried only when given
        ASSERT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_CERT_OBJ, 0, cert_of(P.ec)), R_ERROR_NONE);
        R_BIO* sink = R_BIO_new_mem();
        R_BIO* w = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_bio_new(sd, R_CMS_BIO_NO_SIGN, sink, &w), R_ERROR_NONE);
        ASSERT_EQ(R_BIO_write(w, kSignedContent.data(), static_cast<int>(kSignedContent.size())),
                  static_cast<int>(kSignedContent.size()));
        // Finishing writes the certificates, signers and closing octets. Until it returns 1 the
        // sink holds an incomplete message.
        ASSERT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), 1);
        R_BIO_free(w);
        R_CMS_CONTENT_free(sd);
        const Bytes msg = drain_mem(sink);
        R_BIO_free(sink);
        Bytes peer_content;
        // The loop value is also the expected verdict: true for the real digest, false for the
        // altered one.
        EXPECT_EQ(ossl_verify(msg, nullptr, &peer_content), right);
    }
}

// The filters' option mark (control 161) is answered by signed filters whichever way it is turned, and the message
// written with it set, cleared and set again is one the peer verifies; the data filter passes the control to the
// stream behind it, which answers as it answers any control it does not know.
TEST_F(CmsSignedPublic, OptionControlChangesNothingWritten) {
    // The mark is set through the creation flag, set again by control before the first write, and
    // cleared between two writes. Each time the control answers 1, and the message must come out
    // whole.
    SignedParties& P = signed_parties();
    R_CMS_CONTENT* sd = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
    R_CMS_SIGNER* s = nullptr;
    ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(P.ec), key_of(P.ec), &s), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_SIGNED_add_signer(sd, s), R_ERROR_NONE);
    R_CMS_SIGNER_free(s);
    R_BIO* sink = R_BIO_new_mem();
    R_BIO* w = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_bio_new(sd, R_CMS_BIO_OPTION, sink, &w), R_ERROR_NONE);
    EXPECT_EQ(R_BIO_ctrl(w, R_CMS_BIO_CTRL_OPTION, 1, nullptr), 1);
    // Split into 100 and 4900 bytes so that the mark changes in the middle of the content.
    ASSERT_EQ(R_BIO_write(w, kSignedContent.data(), 100), 100);
    EXPECT_EQ(R_BIO_ctrl(w, R_CMS_BIO_CTRL_OPTION, 0, nullptr), 1);
    ASSERT_EQ(R_BIO_write(w, kSignedContent.data() + 100, static_cast<int>(kSignedContent.size() - 100)),
              static_cast<int>(kSignedContent.size() - 100));
    ASSERT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), 1);
    R_BIO_free(w);
    R_CMS_CONTENT_free(sd);
    const Bytes msg = drain_mem(sink);
    R_BIO_free(sink);
    Bytes peer_content;
    EXPECT_TRUE(ossl_verify(msg, nullptr, &peer_content));
    EXPECT_EQ(peer_content, kSignedContent);

    R_CMS_CONTENT* d = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_DATA, &d), R_ERROR_NONE);
    R_BIO* behind = R_BIO_new_mem();
    R_BIO* r = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_bio_new(d, 0, behind, &r), R_ERROR_NONE);
    // The same control is sent to the data filter and directly to the stream behind it; equal
    // answers show that the filter passes it on. The next check makes sure this answer differs
    // from the 1 that a signed filter gives.
    EXPECT_EQ(R_BIO_ctrl(r, R_CMS_BIO_CTRL_OPTION, 1, nullptr), R_BIO_ctrl(behind, R_CMS_BIO_CTRL_OPTION, 1, nullptr));
    EXPECT_NE(R_BIO_ctrl(r, R_CMS_BIO_CTRL_OPTION, 1, nullptr), 1);
    R_BIO_free(r);
    R_BIO_free(behind);
    R_CMS_CONTENT_free(d);
}

// Runs the writer and the reader with each of the two switches that turn off the filter's own
// digest. In both directions the digest is stored after the content has passed and before the
// signatures are made or checked.
TEST_F(CmsSignedPublic, StreamedWithCallerSuppliedDigests) {
    SignedParties& P = signed_parties();
    Bytes sha(32);
    unsigned int sha_len = 0;
    ASSERT_EQ(EVP_Digest(kSignedContent.data(), kSignedContent.size(), sha.data(), &sha_len, EVP_sha256(), nullptr), 1);
    const int one = 1;
    for (int sw : {R_CMS_SD_INFO_STREAM_NO_DIGEST, R_CMS_SD_INFO_STREAM_CALLER_DIGEST}) {
        SCOPED_TRACE(sw);
        // writing: nothing stored gives a failed finish; the stored digest a message the peer verifies
        for (bool store : {false, true}) {
            R_CMS_CONTENT* sd = nullptr;
            ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
            R_CMS_SIGNER* s = nullptr;
            ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(P.rsa), key_of(P.rsa), &s), R_ERROR_NONE);
            ASSERT_EQ(R_CMS_SIGNED_add_signer(sd, s), R_ERROR_NONE);
            R_CMS_SIGNER_free(s);
            // The switch is set on the object before the filter is created, and reading it back
            // confirms that it is on.
            ASSERT_EQ(R_CMS_CONTENT_set_info(sd, sw, 0, &one), R_ERROR_NONE);
            int on = 0;
            ASSERT_EQ(R_CMS_CONTENT_get_info(sd, sw, &on), R_ERROR_NONE);
            EXPECT_EQ(on, 1);
            R_BIO* sink = R_BIO_new_mem();
            R_BIO* w = nullptr;
            ASSERT_EQ(R_CMS_CONTENT_bio_new(sd, 0, sink, &w), R_ERROR_NONE);
            ASSERT_EQ(R_BIO_write(w, kSignedContent.data(), static_cast<int>(kSignedContent.size())),
                      static_cast<int>(kSignedContent.size()));
            if (store) {
                // The members are entry index, length and value. too_long has 65 bytes, one more
                // than the longest digest; bad_entry names entry 1 although a single signer gives
                // only entry 0. The two are refused with different statuses, and neither stops the
                // correct value from being stored afterwards.
                R_CMS_DIGEST_VALUE too_long{0, 65, sha.data()}, bad_entry{1, 32, sha.data()};
                Bytes big(65, 1);
                too_long.value = big.data();
                EXPECT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_DIGEST_VALUE, 0, &too_long), R_ERROR_BAD_DATA);
                EXPECT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_DIGEST_VALUE, 0, &bad_entry), R_ERROR_BAD_VALUE);
                // Stored after the content was written, which is the point of the switch: the
                // digest may be computed elsewhere while the content streams by.
                R_CMS_DIGEST_VALUE dv{0, sha_len, sha.data()};
                ASSERT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_DIGEST_VALUE, 0, &dv), R_ERROR_NONE);
            }
            // Without a stored digest there is nothing to sign, so the finish fails with -1 and
            // does not produce a message with a wrong signature.
            EXPECT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), store ? 1 : -1);
            R_BIO_free(w);
            R_CMS_CONTENT_free(sd);
            const Bytes msg = drain_mem(sink);
            R_BIO_free(sink);
            // A failed finish leaves an unfinished message in the sink; it is drained but not
            // examined.
            if (!store) continue;
            Bytes peer_content;
            EXPECT_TRUE(ossl_verify(msg, nullptr, &peer_content));
            EXPECT_EQ(peer_content, kSignedContent);
        }
        // reading the peer's message
        const Bytes peer = ossl_sign({&P.rsa}, {});
        // All three variants first deliver the complete content and then get -1. What that -1
        // means depends on R_CMS_SD_INFO_STREAM_WAIT: a final failure without it, a request to
        // come back later with it.
        for (int variant = 0; variant < 3; variant++) {
            SCOPED_TRACE(variant);  // 0 no waiting allowed, 1 the right digest, 2 a wrong one
            R_CMS_CONTENT* obj = nullptr;
            ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &obj), R_ERROR_NONE);
            ASSERT_EQ(R_CMS_CONTENT_set_info(obj, sw, 0, &one), R_ERROR_NONE);
            if (variant > 0) {
                ASSERT_EQ(R_CMS_CONTENT_set_info(obj, R_CMS_SD_INFO_STREAM_WAIT, 0, &one), R_ERROR_NONE);
            }
            R_BIO* src = R_BIO_new_mem();
            R_BIO_write(src, peer.data(), static_cast<int>(peer.size()));
            R_BIO* f = nullptr;
            ASSERT_EQ(R_CMS_CONTENT_bio_new(obj, R_CMS_BIO_NO_CHAIN, src, &f), R_ERROR_NONE);
            R_BIO_free(src);
            Bytes content, buf(100);
            int n = 0;
            while ((n = R_BIO_read(f, buf.data(), 100)) > 0)
                content.insert(content.end(), buf.begin(), buf.begin() + n);
            EXPECT_EQ(content, kSignedContent);
            EXPECT_EQ(n, -1);
            if (variant == 0) {
                // No retry flag and a non-zero status mean that the reader has given up; storing a
                // digest now is not expected to help.
                EXPECT_EQ(R_BIO_get_flags(f) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
                EXPECT_NE(R_BIO_ctrl(f, R_CMS_BIO_CTRL_STATUS, 0, nullptr), 0);
            } else {
                // waiting, again and again, until the digest is there
                EXPECT_NE(R_BIO_get_flags(f) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
                // Counts the digests the caller still owes. It is 1 for this message with a single
                // digest algorithm and drops to 0 once the value is stored, whether that value is
                // right or wrong.
                int missing = 0;
                ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_DIGESTS_MISSING, &missing), R_ERROR_NONE);
                EXPECT_EQ(missing, 1);
                // Reading again without having stored anything changes nothing: still -1, still
                // asking for a retry.
                EXPECT_EQ(R_BIO_read(f, buf.data(), 100), -1);
                EXPECT_NE(R_BIO_get_flags(f) & R_BIO_FLAGS_SHOULD_RETRY, 0u);
                Bytes value = sha;
                if (variant == 2) value[5] ^= 1;
                R_CMS_DIGEST_VALUE dv{0, sha_len, value.data()};
                ASSERT_EQ(R_CMS_CONTENT_set_info(obj, R_CMS_SD_INFO_DIGEST_VALUE, 0, &dv), R_ERROR_NONE);
                ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_DIGESTS_MISSING, &missing), R_ERROR_NONE);
                EXPECT_EQ(missing, 0);
                // The next read after storing completes the verification. The right digest gives
                // 0, the regular end of the message; the altered one gives -1 and a non-zero
                // status.
                EXPECT_EQ(R_BIO_read(f, buf.data(), 100), variant == 1 ? 0 : -1);
                EXPECT_EQ(R_BIO_ctrl(f, R_CMS_BIO_CTRL_STATUS, 0, nullptr) == 0, variant == 1);
            }
            R_BIO_free(f);
            R_CMS_CONTENT_free(obj);
        }
    }
}

// Compares three readers on the same messages: the streaming filter, the one-shot parser and the
// peer. The first message is itself written through the streaming filter, so writer and reader are
// tested against each other as well.
TEST_F(CmsSignedPublic, StreamedSigningAndReadingAgreeWithOneShotAndWithThePeer) {
    SignedParties& P = signed_parties();
    // signing while streaming: the content written in uneven pieces
    R_CMS_CONTENT* sd = signed_by({&P.rsa, &P.ec});
    ASSERT_NE(sd, nullptr);
    R_BIO* sink = R_BIO_new_mem();
    R_BIO* w = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_bio_new(sd, 0, sink, &w), R_ERROR_NONE);
    // Pieces of 1, 4, 13, 40, 121, 364, 1093 and 3280 bytes bring the offset to 4916; the next
    // step would be 9841, so std::min cuts it to the remaining 84 bytes. The writer thus sees very
    // small and large writes in one message.
    for (size_t off = 0, step = 1; off < kSignedContent.size(); off += step, step = step * 3 + 1) {
        const size_t n = std::min(step, kSignedContent.size() - off);
        ASSERT_EQ(R_BIO_write(w, kSignedContent.data() + off, static_cast<int>(n)), static_cast<int>(n));
    }
    ASSERT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), 1);
    R_BIO_free(w);
    R_CMS_CONTENT_free(sd);
    const Bytes streamed = drain_mem(sink);
    R_BIO_free(sink);
    ASSERT_GT(streamed.size(), kSignedContent.size());
    // The second byte of the message is the length octet of the outer SEQUENCE, and 0x80 there
    // announces an indefinite length. A writer that does not know the total size in advance cannot
    // give a definite one.
    EXPECT_EQ(streamed[1], 0x80) << "indefinite lengths";
    Bytes peer_content;
    EXPECT_TRUE(ossl_verify(streamed, nullptr, &peer_content));
    EXPECT_EQ(peer_content, kSignedContent);

    // reading: the peer's messages (DER and streamed BER) and ours, in pieces from 1 byte up
    struct Msg {
        const char* name;
        Bytes bytes;
        int signers;
    };
    const std::vector<Msg> msgs = {
        {"ours, streamed", streamed, 2},
        {"peer DER", ossl_sign({&P.rsa, &P.dsa}, {}), 2},
        {"peer BER", ossl_sign({&P.ec, &P.rsa_ski}, {true, false, true, true, false}), 2},
        {"peer DER without attributes", ossl_sign({&P.rsa}, {false, false, false, false, false}), 1},
    };
    for (const Msg& m : msgs) {
        SCOPED_TRACE(m.name);
        int one_shot = -1;
        Bytes one_shot_content;
        // The one-shot verdict and content serve as the reference for the streaming reads below.
        ASSERT_EQ(verify(m.bytes, nullptr, &one_shot, &one_shot_content), R_ERROR_NONE);
        EXPECT_EQ(one_shot, 1);
        // With chunk 1 the caller's buffer takes a single byte at a time, 7 does not divide the
        // content evenly, and 4096 takes most of it in one read. The outcome must not depend on
        // this.
        for (int chunk : {1, 7, 4096}) {
            R_CMS_CONTENT* obj = nullptr;
            ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &obj), R_ERROR_NONE);
            const StreamRead r = stream_read(obj, m.bytes, chunk);
            EXPECT_EQ(r.last, 0) << "chunk " << chunk << " status " << r.status;
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.content, kSignedContent);
            EXPECT_EQ(r.content, one_shot_content);
            int count = 0;
            // The signers were read through the filter into obj, so the object answers questions
            // after the filter has been freed.
            EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_SIGNER_COUNT, &count), R_ERROR_NONE);
            EXPECT_EQ(count, m.signers);
            R_CMS_CONTENT_free(obj);
        }
        // the same verdicts for faults: a changed content byte, bytes after the message, a cut-short message
        Bytes bad = m.bytes;
        const std::string hay(bad.begin(), bad.end());
        // Offset 1000 is 10 bytes into a line, and the slice repeats every 15 bytes, so the search
        // succeeds even if segment headers cut some of the copies. Where the content is unbroken
        // it finds offset 10, and at + 3 turns the 't' at offset 13 into 'T'.
        const size_t at = hay.find(std::string(kSignedContent.begin() + 1000, kSignedContent.begin() + 1020));
        ASSERT_NE(at, std::string::npos);
        bad[at + 3] ^= 0x20;
        Bytes longer = m.bytes;
        // One byte that looks like the start of another SEQUENCE. It has to be reported as a
        // fault, not kept for a following message.
        longer.push_back(0x30);
        const Bytes shorter(m.bytes.begin(), m.bytes.end() - 1);
        for (const Bytes* b : std::vector<const Bytes*>{&bad, &longer, &shorter}) {
            R_CMS_CONTENT* obj = nullptr;
            ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &obj), R_ERROR_NONE);
            const StreamRead r = stream_read(obj, *b, 512);
            EXPECT_EQ(r.last, -1);
            EXPECT_NE(r.status, 0);
            int result = -1;
            // The one-shot path may refuse by status or by result; it must only agree with the
            // filter that the message is bad.
            EXPECT_TRUE(verify(*b, nullptr, &result) != R_ERROR_NONE || result == 0);
            R_CMS_CONTENT_free(obj);
        }
    }
}

// One end of a non-blocking socket pair as a callback stream: an empty or full socket asks for a retry.
int socket_read(void* arg, void* buf, int len) {
    // A full or empty non-blocking socket sets errno to EAGAIN or EWOULDBLOCK, which becomes a
    // request to try again; other errors become -1. A 0 from read means the other end has closed,
    // and it is passed on unchanged.
    const ssize_t n = ::read(*static_cast<int*>(arg), buf, static_cast<size_t>(len));
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? R_BIO_CB_RETRY : -1;
    return static_cast<int>(n);
}
int socket_write(void* arg, const void* data, int len) {
    const ssize_t n = ::write(*static_cast<int*>(arg), data, static_cast<size_t>(len));
    // The count may be smaller than len when the socket buffer is nearly full; the caller then has
    // to offer the rest again.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? R_BIO_CB_RETRY : -1;
    return static_cast<int>(n);
}

// fd[0] is the end given to the library as a callback stream, and fd[1] is the end the test itself
// reads and writes. Both are closed with the object, so it has to outlive the streams that point
// to fd[0].
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        // The existing file flags are read first and kept; O_NONBLOCK is added to them. Without it
        // a full socket would block the test for good, since the same thread has to empty it.
        for (int f : fd) EXPECT_EQ(fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK), 0);
    }
    ~SocketPair() {
        for (int f : fd) close(f);
    }
    // Everything the peer end can read now.
    void take(Bytes* out) const {
        // Appends to out until a read returns no data. As the socket is non-blocking, an empty one
        // ends the loop and does not stall it.
        unsigned char buf[65536];
        ssize_t n = 0;
        while ((n = ::read(fd[1], buf, sizeof buf)) > 0) out->insert(out->end(), buf, buf + n);
    }
};

bool asks_retry(R_BIO* b, uint32_t direction) {
    // Needs both the retry flag and the expected direction. A plain failure without the retry flag
    // therefore makes the calling loops stop and not spin.
    const uint32_t f = R_BIO_get_flags(b);
    return (f & R_BIO_FLAGS_SHOULD_RETRY) != 0 && (f & direction) != 0;
}

// A streamed signature over a non-blocking socket: the socket fills while the message is written and runs dry while
// it is read; each time the filter hands the socket's retry on and the caller repeats the same call.
TEST_F(CmsSignedPublic, StreamedOverANonBlockingSocket) {
    // One megabyte goes out through a socket pair and comes back through another, with the test
    // playing the network: it empties the socket when the writer stalls and fills it when the
    // reader runs dry.
    SignedParties& P = signed_parties();
    Bytes content(1 << 20);
    // i * 7 alone repeats every 256 bytes, so a lost or repeated block could go unnoticed. Adding
    // i >> 12 shifts the pattern at each 4096-byte boundary and makes such a mistake visible.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 7 + (i >> 12));

    Bytes wire;
    {
        // This inner scope closes the first socket pair before the reading half starts with a new
        // one. sp is declared before the streams because they use its descriptor through a
        // pointer.
        SocketPair sp;
        R_CMS_CONTENT* sd = signed_by({&P.rsa, &P.ec});
        ASSERT_NE(sd, nullptr);
        R_BIO* sock = nullptr;
        ASSERT_EQ(R_BIO_new_callback(nullptr, socket_read, socket_write, &sp.fd[0], &sock), R_ERROR_NONE);
        R_BIO* w = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_bio_new(sd, 0, sock, &w), R_ERROR_NONE);
        R_BIO_free(sock);
        int retries = 0;
        // The offset moves by the number of bytes actually accepted. After a retry the loop offers
        // the same bytes again from the same offset, which is what the filter requires to continue
        // a message without a gap or a repetition.
        for (size_t off = 0; off < content.size();) {
            const int n =
                R_BIO_write(w, content.data() + off, static_cast<int>(std::min<size_t>(40000, content.size() - off)));
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            ASSERT_TRUE(asks_retry(w, R_BIO_FLAGS_WRITE)) << "write failed at " << off;
            ++retries;
            // Emptying the other end is what lets the next attempt make progress; without it the
            // loop would not end.
            sp.take(&wire);
        }
        long r = 0;
        // Finishing also has to write certificates and signatures, so it can stall as well. It is
        // repeated with the same arguments until it returns 1.
        while ((r = R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr)) != 1) {
            ASSERT_TRUE(asks_retry(w, R_BIO_FLAGS_WRITE)) << "flush failed";
            ++retries;
            sp.take(&wire);
        }
        // The last bytes may still be in the socket after a successful finish, so they are
        // collected before the message is checked.
        sp.take(&wire);
        // Makes sure that the socket really filled up at least once; otherwise the test would pass
        // without touching the retry path.
        EXPECT_GT(retries, 0);
        R_BIO_free(w);
        R_CMS_CONTENT_free(sd);
    }
    Bytes peer_content;
    ASSERT_TRUE(ossl_verify(wire, nullptr, &peer_content));
    EXPECT_EQ(peer_content, content);

    // Reading it back from a socket fed a few hundred bytes whenever the reader runs dry. The socket stays open:
    // the message ends where its encoding ends.
    SocketPair sp;
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &obj), R_ERROR_NONE);
    R_BIO* sock = nullptr;
    ASSERT_EQ(R_BIO_new_callback(nullptr, socket_read, socket_write, &sp.fd[0], &sock), R_ERROR_NONE);
    R_BIO* rd = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_bio_new(obj, R_CMS_BIO_NO_CHAIN, sock, &rd), R_ERROR_NONE);
    R_BIO_free(sock);
    Bytes got, buf(3000);
    size_t fed = 0;
    int retries = 0, n = 0;
    // Three things end the loop: 0 for the end of the message, a -1 without a retry request, or a
    // reader that wants more although the whole message has been fed. The checks after the loop
    // accept only the first.
    for (;;) {
        n = R_BIO_read(rd, buf.data(), static_cast<int>(buf.size()));
        if (n > 0) {
            got.insert(got.end(), buf.begin(), buf.begin() + n);
            continue;
        }
        if (n == 0 || !asks_retry(rd, R_BIO_FLAGS_READ) || fed == wire.size()) break;
        ++retries;
        // The first 4096 bytes arrive in pieces of 13, so the headers at the front are split at
        // many places; after that pieces of 777 keep the test fast. 316 small pieces are needed to
        // pass 4096 (316 * 13 = 4108), so the check for more than 100 retries below holds from
        // this part alone.
        const size_t piece = std::min<size_t>(fed < 4096 ? 13 : 777, wire.size() - fed);
        ASSERT_EQ(::write(sp.fd[1], wire.data() + fed, piece), static_cast<ssize_t>(piece));
        fed += piece;
    }
    // The end comes from the message's own closing octets. The socket is still open, so the reader
    // cannot have taken it from an end of the stream.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(R_BIO_ctrl(rd, R_CMS_BIO_CTRL_STATUS, 0, nullptr), 0);
    EXPECT_EQ(fed, wire.size());
    EXPECT_GT(retries, 100);
    EXPECT_EQ(got, content);
    int count = 0;
    EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_SIGNER_COUNT, &count), R_ERROR_NONE);
    EXPECT_EQ(count, 2);
    R_BIO_free(rd);
    R_CMS_CONTENT_free(obj);
}

// A writer reset after a finished message writes a whole new one.
TEST_F(CmsSignedPublic, DataWriterResetWritesAnotherMessage) {
    // One writer produces two messages of different length. Each must be a complete encoding of
    // its own, with nothing left over from the one before.
    R_CMS_CONTENT* d = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_DATA, &d), R_ERROR_NONE);
    R_BIO* sink = R_BIO_new_mem();
    R_BIO* w = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_bio_new(d, 0, sink, &w), R_ERROR_NONE);
    for (const std::string text : {"first message", "the second"}) {
        ASSERT_EQ(R_BIO_write(w, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
        ASSERT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), 1);
        // The finished message is taken out before the reset, because resetting the filter also
        // empties the memory stream under it.
        const Bytes msg = drain_mem(sink);
        const unsigned char* p = msg.data();
        CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
        ASSERT_NE(ci, nullptr);
        // The parser has moved p past exactly one message; equality with the end shows that no
        // stray bytes follow.
        EXPECT_EQ(p, msg.data() + msg.size());
        ASN1_OCTET_STRING** os = CMS_get0_content(ci);
        // CMS_get0_content returns the address of the place where the content is held. A detached
        // message has such a place with nothing in it, so the pointer and what it points to are
        // checked separately.
        ASSERT_NE(os, nullptr);
        ASSERT_NE(*os, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*os)),
                              static_cast<size_t>(ASN1_STRING_length(*os))),
                  text);
        CMS_ContentInfo_free(ci);
        EXPECT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_RESET, 0, nullptr), 1);
    }
    R_BIO_free(w);
    R_BIO_free(sink);
    R_CMS_CONTENT_free(d);
}

// A Data stream finished before any content is a complete message of
// empty content, and one-byte writes each become a segment the peer joins.
TEST_F(CmsSignedPublic, DataStreamOfNoneOrSingleBytes) {
    // With count 0 the writer is finished without a single write and still has to open and close
    // the structure. Counts 1 and 5 give that many one-byte writes, which the peer must put back
    // together in order.
    for (size_t count : {size_t{0}, size_t{1}, size_t{5}}) {
        SCOPED_TRACE(count);
        R_CMS_CONTENT* d = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_DATA, &d), R_ERROR_NONE);
        R_BIO* sink = R_BIO_new_mem();
        R_BIO* w = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_bio_new(d, 0, sink, &w), R_ERROR_NONE);
        for (size_t i = 0; i < count; i++) ASSERT_EQ(R_BIO_write(w, kSignedContent.data() + i, 1), 1);
        ASSERT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), 1);
        R_BIO_free(w);
        R_CMS_CONTENT_free(d);
        const Bytes msg = drain_mem(sink);
        R_BIO_free(sink);
        const unsigned char* p = msg.data();
        CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
        ASSERT_NE(ci, nullptr);
        EXPECT_EQ(p, msg.data() + msg.size());
        ASN1_OCTET_STRING** os = CMS_get0_content(ci);
        ASSERT_NE(os, nullptr);
        ASSERT_NE(*os, nullptr);
        // The expected value is the first count bytes of the shared content, so for 0 this
        // compares two empty vectors while the content itself has to be present.
        EXPECT_EQ(Bytes(ASN1_STRING_get0_data(*os), ASN1_STRING_get0_data(*os) + ASN1_STRING_length(*os)),
                  Bytes(kSignedContent.begin(), kSignedContent.begin() + static_cast<long>(count)));
        CMS_ContentInfo_free(ci);
    }
}

// Plain Data has no signature to protect it, so the test compares the bytes directly: written here
// and read by both parsers, written by the peer and read through the filter, and finally two
// messages through one filter.
TEST_F(CmsSignedPublic, DataStreamsBothWays) {
    // written here in pieces, read by the one-shot reader and by the peer
    R_CMS_CONTENT* d = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_DATA, &d), R_ERROR_NONE);
    R_BIO* sink = R_BIO_new_mem();
    R_BIO* w = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_bio_new(d, 0, sink, &w), R_ERROR_NONE);
    ASSERT_EQ(R_BIO_write(w, kSignedContent.data(), 100), 100);
    ASSERT_EQ(R_BIO_write(w, kSignedContent.data() + 100, static_cast<int>(kSignedContent.size() - 100)),
              static_cast<int>(kSignedContent.size() - 100));
    ASSERT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), 1);
    R_BIO_free(w);
    R_CMS_CONTENT_free(d);
    const Bytes msg = drain_mem(sink);
    R_BIO_free(sink);
    R_CMS_CONTENT* back = nullptr;
    ASSERT_EQ(
        R_CMS_CONTENT_from_binary(cms, R_CMS_CONTENT_DATA, static_cast<unsigned int>(msg.size()), msg.data(), &back),
        R_ERROR_NONE);
    // Parsing with the expected content kind is the whole check here; the bytes themselves are
    // compared through the peer below.
    R_CMS_CONTENT_free(back);
    const unsigned char* p = msg.data();
    CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    ASSERT_NE(ci, nullptr);
    ASN1_OCTET_STRING** os = CMS_get0_content(ci);
    ASSERT_NE(os, nullptr);
    ASSERT_NE(*os, nullptr);
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(*os), ASN1_STRING_get0_data(*os) + ASN1_STRING_length(*os)), kSignedContent);
    CMS_ContentInfo_free(ci);
    // the peer's streamed Data read through the filter
    BIO* in = BIO_new_mem_buf(kSignedContent.data(), static_cast<int>(kSignedContent.size()));
    // CMS_STREAM postpones reading the input, so the same BIO is handed to i2d_CMS_bio_stream,
    // which pulls the content from it while writing BER.
    CMS_ContentInfo* data = CMS_data_create(in, CMS_BINARY | CMS_STREAM);
    ASSERT_NE(data, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(i2d_CMS_bio_stream(out, data, in, CMS_BINARY | CMS_STREAM), 1);
    const Bytes peer = bio_bytes(out);
    BIO_free(out);
    BIO_free(in);
    CMS_ContentInfo_free(data);
    for (int chunk : {1, 333}) {
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_DATA, &obj), R_ERROR_NONE);
        const StreamRead r = stream_read(obj, peer, chunk);
        EXPECT_EQ(r.last, 0);
        EXPECT_EQ(r.content, kSignedContent);
        R_CMS_CONTENT_free(obj);
    }
    // one filter, two messages: a reset starts over (the memory stream under it is emptied too)
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_DATA, &obj), R_ERROR_NONE);
    R_BIO* mem = R_BIO_new_mem();
    R_BIO* f = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_bio_new(obj, 0, mem, &f), R_ERROR_NONE);
    // Each message is written into the memory stream after the previous reset, because that reset
    // empties the stream. The two messages come from different writers, so nothing remembered from
    // the first may influence the second.
    for (const Bytes* m : {&peer, &msg}) {
        R_BIO_write(mem, m->data(), static_cast<int>(m->size()));
        Bytes got;
        unsigned char buf[512];
        int n = 0;
        while ((n = R_BIO_read(f, buf, sizeof(buf))) > 0) got.insert(got.end(), buf, buf + n);
        // Ends with 0 although the filter stays in use; the reset below is what makes it ready for
        // another message.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(got, kSignedContent);
        EXPECT_EQ(R_BIO_ctrl(f, R_BIO_CTRL_RESET, 0, nullptr), 1);
    }
    R_BIO_free(f);
    R_BIO_free(mem);
    R_CMS_CONTENT_free(obj);
}

}  // namespace

namespace {

// Accepts the untrusted self-signed top certificate and nothing else: the trust decision a test without a store
// makes.
int accept_root(R_VERIFY_ENTRY* e, int, void*) {
    // Called for an entry of the chain being verified. It clears the status if, and only if, the
    // complaint is an untrusted root, so a bad signature or another fault in the chain keeps its
    // own status and still fails.
    int32_t s = 0;
    R_VERIFY_ENTRY_get_status(e, &s);
    if (s == R_VERIFY_STATUS_UNTRUSTED_ROOT) {
        const int32_t zero = 0;
        R_VERIFY_ENTRY_set_info(e, R_VERIFY_ENTRY_INFO_STATUS, &zero);
    }
    return 0;
}

// Makes an EC test certificate. With a null issuer the certificate names itself and is a root. The
// issuer's name and the signing key are separate arguments, so a caller can produce a certificate
// that claims an issuer whose key did not sign it.
X509* issue(EVP_PKEY* subject_key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    X509* x = X509_new();
    // The encoded value 2 stands for X.509 version 3, which is needed for the extensions below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 100 : 101);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    // Valid from a minute ago, which tolerates a small clock difference, until one day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, subject_key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    // A CA may sign certificates and CRLs, a leaf may only make digital signatures, and both
    // extensions are critical. They have to be present before X509_sign because the signature
    // covers them.
    for (const auto& e : std::vector<std::pair<int, const char*>>{
             {NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
             {NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, e.first, e.second);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, issuer_key, EVP_sha256());
    X509_NAME_free(name);
    return x;
}

// Separates two questions: is the signature good, and does the signer's certificate lead to an
// accepted root. The leaf and the forged certificate share the key, name and serial, so message
// signatures are valid with both and the chain alone tells them apart.
TEST_F(CmsSignedPublic, SignerChainsVerifyThroughTheVerificationContextForTheCallOnly) {
    EVP_PKEY* root_key = EVP_EC_gen("P-256");
    EVP_PKEY* other_key = EVP_EC_gen("P-256");
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    X509* root = issue(root_key, "cms root", nullptr, root_key, true);
    X509* leaf = issue(leaf_key, "cms leaf", root, root_key, false);
    X509* forged = issue(leaf_key, "cms leaf", root, other_key, false);  // names the root, signed by another key
    // Builds a message signed with leaf_key under the given certificate. CMS_add1_signer puts the
    // signer's certificate into the message and the root is added by hand, so the chain can be
    // built from the message without a store.
    auto message = [&](X509* signer_cert) {
        CMS_ContentInfo* c = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL);
        CMS_add1_signer(c, signer_cert, leaf_key, EVP_sha256(), CMS_BINARY | CMS_PARTIAL);
        CMS_add1_cert(c, root);
        BIO* in = BIO_new_mem_buf(kSignedContent.data(), static_cast<int>(kSignedContent.size()));
        CMS_final(c, in, nullptr, CMS_BINARY);
        unsigned char* der = nullptr;
        const int n = i2d_CMS_ContentInfo(c, &der);
        Bytes out(der, der + n);
        OPENSSL_free(der);
        BIO_free(in);
        CMS_ContentInfo_free(c);
        return out;
    };
    R_VERIFY_CTX* vctx = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_new(lib, nullptr, &vctx), R_ERROR_NONE);
    // There is no store and therefore no trust anchor, so the flag that demands one is cleared.
    // The decision about the root falls to the accept_root callback instead.
    const uint32_t flags = R_VERIFY_FLAGS_DEFAULT & ~static_cast<uint32_t>(R_VERIFY_FLAG_NEED_ANCHOR);
    ASSERT_EQ(R_VERIFY_CTX_set_flags(vctx, flags), R_ERROR_NONE);
    R_VERIFY_FN_PAIR cb = {reinterpret_cast<void (*)(void)>(&accept_root), nullptr};
    ASSERT_EQ(R_VERIFY_CTX_set_info(vctx, R_VERIFY_CTX_INFO_CALLBACK, &cb), R_ERROR_NONE);
    struct Case {
        const char* name;
        X509* cert;
        int want;
    };
    for (const Case& c : {Case{"issued by the root", leaf, 1}, Case{"signed by another key", forged, 0}}) {
        SCOPED_TRACE(c.name);
        const Bytes msg = message(c.cert);
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj),
                  R_ERROR_NONE);
        int sig = -1, chain = -1;
        EXPECT_EQ(R_CMS_SIGNED_verify(obj, nullptr, 0, &sig), R_ERROR_NONE);
        EXPECT_EQ(sig, 1) << "the signature itself is good either way";
        // A chain that does not verify is a verdict and not an error: the status is success in
        // both cases and chain holds 1 or 0.
        EXPECT_EQ(R_CMS_SIGNED_verify_chains(obj, nullptr, vctx, &chain), R_ERROR_NONE);
        EXPECT_EQ(chain, c.want);
        uint32_t after = 0;
        EXPECT_EQ(R_VERIFY_CTX_get_flags(vctx, &after), R_ERROR_NONE);
        // The same context is used for the next case and for the streams below, so flags changed
        // by one call would alter the later ones.
        EXPECT_EQ(after, flags) << "the context keeps its own flags";
        // the state stays with the signer and answers again
        R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_SIGNER, &ix), R_ERROR_NONE);
        void* state = nullptr;
        EXPECT_EQ(R_CMS_SIGNER_get_info(static_cast<R_CMS_SIGNER*>(ix.object), R_CMS_SIGNER_INFO_ATTACHED, &state),
                  R_ERROR_NONE);
        EXPECT_NE(state, nullptr);
        // Set back to -1 so that the second answer cannot be the one left from the first call.
        chain = -1;
        EXPECT_EQ(R_CMS_SIGNED_verify_chains(obj, nullptr, vctx, &chain), R_ERROR_NONE);
        EXPECT_EQ(chain, c.want);
        R_CMS_CONTENT_free(obj);
    }
    // read while streaming: the verification callback's context decides on the chains, the signatures are always
    // checked
    R_VERIFY_CTX* none = nullptr;
    ASSERT_EQ(R_VERIFY_CTX_new(lib, nullptr, &none), R_ERROR_NONE);
    // With flags 0 no chain is asked for. Together with the forged certificate this shows that the
    // signature check runs all the same and that changed content still fails.
    ASSERT_EQ(R_VERIFY_CTX_set_flags(none, 0), R_ERROR_NONE);
    struct StreamCase {
        const char* name;
        X509* cert;
        bool tamper;
        R_VERIFY_CTX* ctx;  // null: no callback
        long want;
    };
    // The forged certificate appears with both contexts: vctx refuses it, while none lets it pass
    // because the chain is not examined. A null ctx means that no callback is installed, which the
    // filter reports as a missing argument.
    const std::vector<StreamCase> stream_cases = {
        {"no callback", leaf, false, nullptr, R_ERROR_NULL_ARG},
        {"chain verifies", leaf, false, vctx, 0},
        {"chain does not verify", forged, false, vctx, R_ERROR_FAILED},
        {"no chain asked", forged, false, none, 0},
        {"no chain asked, changed content", forged, true, none, R_ERROR_FAILED},
    };
    for (const StreamCase& c : stream_cases) {
        SCOPED_TRACE(c.name);
        Bytes msg = message(c.cert);
        if (c.tamper) {
            const std::string hay(msg.begin(), msg.end());
            // Offset 200 is 5 bytes into a line, so the first match lies at content offset 5, and
            // the change below turns that 'd' into an 'e'.
            const size_t at = hay.find(std::string(kSignedContent.begin() + 200, kSignedContent.begin() + 230));
            ASSERT_NE(at, std::string::npos);
            msg[at] ^= 1;
        }
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &obj), R_ERROR_NONE);
        R_BIO* mem = R_BIO_new_mem();
        R_BIO_write(mem, msg.data(), static_cast<int>(msg.size()));
        R_BIO* f = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_bio_new(obj, 0, mem, &f), R_ERROR_NONE);
        R_BIO_free(mem);
        // Captures nothing, so it converts to the plain function pointer the record needs; the
        // context travels through the data pointer. No store is supplied, since the certificates
        // come from the message.
        auto give = [](R_CMS_CONTENT*, void* data, R_CERT_STORE_CTX** store, R_VERIFY_CTX** ctx) {
            *store = nullptr;
            *ctx = static_cast<R_VERIFY_CTX*>(data);
            return 0;
        };
        if (c.ctx) {
            R_CMS_VERIFY_CB record{give, c.ctx};
            EXPECT_EQ(R_BIO_ctrl(f, R_CMS_BIO_CTRL_VERIFY_CB, 0, &record), 1);
        }
        unsigned char buf[700];
        int last = 0;
        Bytes got;
        while ((last = R_BIO_read(f, buf, sizeof(buf))) > 0) got.insert(got.end(), buf, buf + last);
        // The content has passed in full in every row, also in those that end in a failure. The
        // verdict comes only with the last read.
        EXPECT_EQ(got.size(), kSignedContent.size());
        EXPECT_EQ(last, c.want == 0 ? 0 : -1);
        EXPECT_EQ(R_BIO_ctrl(f, R_CMS_BIO_CTRL_STATUS, 0, nullptr), c.want);
        R_BIO_free(f);
        R_CMS_CONTENT_free(obj);
    }
    R_VERIFY_CTX_free(none);
    // a detached message gives its content nowhere in the stream: the end says so
    {
        // The structure is sound but holds no content, so the filter has nothing to digest.
        // Reading gives no bytes and ends with R_ERROR_NOT_FOUND, not with an empty success.
        const Bytes detached = ossl_sign({&signed_parties().ec}, {true, true, false, false, false});
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &obj), R_ERROR_NONE);
        const StreamRead r = stream_read(obj, detached, 100);
        EXPECT_TRUE(r.content.empty());
        EXPECT_EQ(r.last, -1);
        EXPECT_EQ(r.status, R_ERROR_NOT_FOUND);
        R_CMS_CONTENT_free(obj);
    }
    // a message without signers has no chain to vouch for it
    R_CMS_CONTENT* empty = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &empty), R_ERROR_NONE);
    int chain = -1;
    // With no signers a loop over the chains would find no fault; the call must nevertheless
    // report failure and set chain to 0.
    EXPECT_EQ(R_CMS_SIGNED_verify_chains(empty, nullptr, vctx, &chain), R_ERROR_NOT_FOUND);
    EXPECT_EQ(chain, 0);
    R_CMS_CONTENT_free(empty);
    R_VERIFY_CTX_free(vctx);
    X509_free(root);
    X509_free(leaf);
    X509_free(forged);
    EVP_PKEY_free(root_key);
    EVP_PKEY_free(other_key);
    EVP_PKEY_free(leaf_key);
}

}  // namespace

namespace {

// An element whose length, from 128 on, always takes two octets.
Bytes tlv_len2(unsigned char tag, const Bytes& v) {
    // Writes tag, length and value. A value of 3 bytes gets the length 03, one of 5000 bytes gets
    // 82 13 88. Values must be shorter than 65,536 bytes, since only two length octets are
    // written.
    Bytes out{tag};
    if (v.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(v.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(v.size() >> 8));
        out.push_back(static_cast<unsigned char>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
using pubtest::cat;

// The certificates a peer's message carries come out as objects, one new
// object per call, each the DER the peer wrote.
TEST_F(CmsSignedPublic, CarriedCertificatesAsObjects) {
    // Takes the certificates out of a message as objects and compares their encodings with those
    // of the peer. Ownership is the point to watch: each call makes an object that the caller has
    // to delete.
    SignedParties& P = signed_parties();
    OsslSign o;
    const Bytes msg = ossl_sign({&P.rsa, &P.ec}, o);
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj), R_ERROR_NONE);
    int count = 0;
    ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CERT_COUNT, &count), R_ERROR_NONE);
    ASSERT_EQ(count, 2);
    std::vector<Bytes> peer;
    for (SignedParty* p : {&P.rsa, &P.ec}) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(p->cert, &der);
        ASSERT_GT(len, 0);
        peer.emplace_back(der, der + len);
        OPENSSL_free(der);
    }
    std::vector<Bytes> ours;
    for (int i = 0; i < count; i++) {
        R_CMS_INDEXED ix{i, nullptr, 0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CERT_OBJ, &ix), R_ERROR_NONE);
        R_CERT* cert = static_cast<R_CERT*>(ix.object);
        ASSERT_NE(cert, nullptr);
        unsigned char* der = nullptr;
        unsigned int len = 0;
        ASSERT_EQ(R_CERT_to_binary(cert, &der, &len), R_ERROR_NONE);
        const Bytes got(der, der + len);
        // The answer also contains the encoded bytes next to the object, and both views must
        // agree.
        EXPECT_EQ(got, Bytes(ix.data, ix.data + ix.len));
        ours.push_back(got);
        R_MEM* cmem = nullptr;
        // The buffer from R_CERT_to_binary has to go back to the memory object the certificate
        // uses, so that one is fetched while the certificate still exists.
        R_CERT_get_info(cert, R_CERT_INFO_MEM, &cmem);
        R_MEM_free(cmem, der);
        // a second call gives another object of the same certificate
        R_CMS_INDEXED again{i, nullptr, 0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CERT_OBJ, &again), R_ERROR_NONE);
        // The first object is still alive here, so different addresses really mean two objects and
        // not a reused allocation.
        EXPECT_NE(again.object, ix.object);
        R_CERT_delete(static_cast<R_CERT*>(again.object));
        R_CERT_delete(cert);
    }
    // The order of certificates in a message need not be the order in which the signers were
    // given, so both lists are sorted before they are compared.
    std::sort(peer.begin(), peer.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, peer);
    // One below and one past the valid range. The object pointer stays null, so there is nothing
    // to delete after a refusal.
    for (int bad : {-1, count}) {
        R_CMS_INDEXED ix{bad, nullptr, 0, nullptr};
        EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CERT_OBJ, &ix), R_ERROR_NOT_FOUND);
        EXPECT_EQ(ix.object, nullptr);
    }
    R_CMS_CONTENT_free(obj);
}

TEST_F(CmsSignedPublic, SignedDataStructureRules) {
    // Checks what the encoder decides by itself: shared digest entries, version numbers, carried
    // certificates and CRLs, the detached form, and the older form in which the content is an
    // element and not an OCTET STRING.
    SignedParties& P = signed_parties();
    // two signers of one digest algorithm share its entry; issuer-and-serial signers over Data give version 1
    {
        const Bytes msg = sign({&P.rsa, &P.dsa}, true, false);
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj),
                  R_ERROR_NONE);
        int n = 0, version = 0, alg = 0;
        EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_DIGEST_COUNT, &n), R_ERROR_NONE);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_DIGEST_ALG, &alg), R_ERROR_NONE);
        EXPECT_EQ(alg, R_CR_ID_SHA256);
        EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_VERSION, &version), R_ERROR_NONE);
        EXPECT_EQ(version, 1);
        EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CERT_COUNT, &n), R_ERROR_NONE);
        EXPECT_EQ(n, 2) << "each signer's certificate is carried once";
        // written detached, the signatures need the content given back
        unsigned int len = 0;
        ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, R_CMS_SD_ENCODE_DETACHED, 0, nullptr, &len), R_ERROR_NONE);
        Bytes detached(len);
        ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, R_CMS_SD_ENCODE_DETACHED, len, detached.data(), &len), R_ERROR_NONE);
        // The detached form must be smaller by roughly the content. The inequality asks for at
        // least 4985 bytes less than the full message, which leaves room for small changes in the
        // length fields.
        EXPECT_LT(detached.size() + kSignedContent.size(), msg.size() + 16);
        EXPECT_TRUE(ossl_verify(detached, &kSignedContent));
        int result = -1;
        // Without the content the call ends with R_ERROR_NOT_FOUND; with it, the signatures made
        // for the attached form hold unchanged, since they do not depend on where the content is
        // kept.
        EXPECT_EQ(verify(detached, nullptr, &result), R_ERROR_NOT_FOUND);
        EXPECT_EQ(verify(detached, &kSignedContent, &result), R_ERROR_NONE);
        EXPECT_EQ(result, 1);
        R_CMS_CONTENT_free(obj);
    }
    // a CRL carried in a message signed here reaches the peer and comes back
    {
        X509_CRL* crl = X509_CRL_new();
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(P.ec.cert));
        ASN1_TIME* now = ASN1_TIME_adj(nullptr, 0, 0, 0);
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_sign(crl, P.ec.key, EVP_sha256());
        unsigned char* der = nullptr;
        const int n = i2d_X509_CRL(crl, &der);
        const Bytes crl_der(der, der + n);
        OPENSSL_free(der);
        ASN1_TIME_free(now);
        X509_CRL_free(crl);
        const Bytes msg = sign({&P.ec}, true, false, false, &crl_der);
        EXPECT_TRUE(ossl_verify(msg, nullptr));
        const unsigned char* p = msg.data();
        CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
        ASSERT_NE(ci, nullptr);
        // CMS_get1_crls returns a list with references of its own, so it is released with its
        // elements; the signer list from CMS_get0_SignerInfos, in contrast, belongs to the
        // message.
        STACK_OF(X509_CRL)* crls = CMS_get1_crls(ci);
        ASSERT_NE(crls, nullptr);
        ASSERT_EQ(sk_X509_CRL_num(crls), 1);
        unsigned char* back = nullptr;
        const int m = i2d_X509_CRL(sk_X509_CRL_value(crls, 0), &back);
        EXPECT_EQ(Bytes(back, back + m), crl_der);
        OPENSSL_free(back);
        sk_X509_CRL_pop_free(crls, X509_CRL_free);
        CMS_ContentInfo_free(ci);
        R_CMS_CONTENT* obj = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj),
                  R_ERROR_NONE);
        int count = 0;
        EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CRL_COUNT, &count), R_ERROR_NONE);
        EXPECT_EQ(count, 1);
        R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
        ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CRL_DER, &ix), R_ERROR_NONE);
        EXPECT_EQ(Bytes(ix.data, ix.data + ix.len), crl_der);
        ix.index = 1;
        // The message has one CRL, so index 1 is the first that does not exist.
        EXPECT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_CRL_DER, &ix), R_ERROR_NOT_FOUND);
        R_CMS_CONTENT_free(obj);
    }
    // another eContentType than Data makes version 3
    {
        R_CMS_CONTENT* sd = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
        const unsigned int tst = R_CMS_CONTENT_TSTINFO;
        // The content kind is set before signing because it goes into the signed content-type
        // attribute.
        ASSERT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_ECONTENT_KIND, 0, &tst), R_ERROR_NONE);
        R_ITEM c{static_cast<unsigned int>(kSignedContent.size()), const_cast<unsigned char*>(kSignedContent.data())};
        ASSERT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_CONTENT, 0, &c), R_ERROR_NONE);
        R_CMS_SIGNER* s = nullptr;
        ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(P.rsa), key_of(P.rsa), &s), R_ERROR_NONE);
        const unsigned char data_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
        R_ITEM ct{sizeof(data_oid), const_cast<unsigned char*>(data_oid)};
        ASSERT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_CONTENT_TYPE, 0, &ct), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_SIGNED_add_signer(sd, s), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_SIGNED_sign(sd, nullptr, 0), R_ERROR_NONE);
        R_ITEM got{0, nullptr};
        // s is still valid here, as this block frees its own reference only at the end. The Data
        // OID set above has 9 bytes, so a length of 11 shows that signing replaced the attribute
        // with the kind set on the message.
        ASSERT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_CONTENT_TYPE, &got), R_ERROR_NONE);
        EXPECT_EQ(got.len, 11u) << "signing binds the eContentType, not the caller's Data";
        unsigned int len = 0;
        ASSERT_EQ(R_CMS_CONTENT_to_binary(sd, 0, 0, nullptr, &len), R_ERROR_NONE);
        int version = 0;
        EXPECT_EQ(R_CMS_CONTENT_get_info(sd, R_CMS_SD_INFO_VERSION, &version), R_ERROR_NONE);
        EXPECT_EQ(version, 3);
        Bytes msg(len);
        ASSERT_EQ(R_CMS_CONTENT_to_binary(sd, 0, len, msg.data(), &len), R_ERROR_NONE);
        EXPECT_TRUE(ossl_verify(msg, nullptr));
        R_CMS_SIGNER_free(s);
        R_CMS_CONTENT_free(sd);
    }
    // PKCS #7 form: a SEQUENCE as the content of another type is digested without its own header
    {
        const Bytes oid_sd = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
        const Bytes oid_digested = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x05};
        const Bytes oid_data = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
        // A SEQUENCE with the number 5 and the string "abc": 30 08 02 01 05 04 03 61 62 63. The
        // header takes 2 bytes and the contents 8, which is why later steps start at offset 2.
        const Bytes inner = tlv_len2(0x30, cat({tlv_len2(0x02, {0x05}), tlv_len2(0x04, {'a', 'b', 'c'})}));
        // Wraps an element as the content of a SignedData with empty digest and signer sets. It
        // has no signers yet; the test adds one after parsing.
        auto bare = [&](const Bytes& type, const Bytes& content) {
            const Bytes sd =
                tlv_len2(0x30, cat({tlv_len2(0x02, {0x03}), tlv_len2(0x31, {}),
                                    tlv_len2(0x30, cat({type, tlv_len2(0xa0, content)})), tlv_len2(0x31, {})}));
            return tlv_len2(0x30, cat({oid_sd, tlv_len2(0xa0, sd)}));
        };
        R_CMS_CONTENT* obj = nullptr;
        const Bytes wrong = bare(oid_data, inner);
        EXPECT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(wrong.size()), wrong.data(), &obj),
                  R_ERROR_BAD_DATA)
            << "Data is always an OCTET STRING";
        const Bytes msg = bare(oid_digested, inner);
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj),
                  R_ERROR_NONE);
        R_CMS_SIGNER* s = nullptr;
        ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(P.ec), key_of(P.ec), &s), R_ERROR_NONE);
        const unsigned char data_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
        R_ITEM ct{sizeof(data_oid), const_cast<unsigned char*>(data_oid)};
        ASSERT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_CONTENT_TYPE, 0, &ct), R_ERROR_NONE);
        // A signer is added to an object that came from a parser. Signing then works on the
        // content already read, so no content is passed.
        ASSERT_EQ(R_CMS_SIGNED_add_signer(obj, s), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_SIGNED_sign(obj, nullptr, 0), R_ERROR_NONE);
        R_ITEM md{0, nullptr};
        ASSERT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_MESSAGE_DIGEST, &md), R_ERROR_NONE);
        unsigned char want[32];
        unsigned int want_len = 0;
        // Digests the 8 content bytes behind the header 30 08. A digest over the whole 10-byte
        // element would differ, and the signature would not fit what a reader of this form
        // computes.
        EVP_Digest(inner.data() + 2, inner.size() - 2, want, &want_len, EVP_sha256(), nullptr);
        EXPECT_EQ(Bytes(md.data, md.data + md.len), Bytes(want, want + want_len));
        unsigned int len = 0;
        ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, 0, 0, nullptr, &len), R_ERROR_NONE);
        Bytes out(len);
        ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, 0, len, out.data(), &len), R_ERROR_NONE);
        const std::string hay(out.begin(), out.end());
        // The header is left out of the digest but not out of the message; the full element must
        // still be there.
        EXPECT_NE(hay.find(std::string(inner.begin(), inner.end())), std::string::npos) << "kept as an element";
        int result = -1;
        EXPECT_EQ(verify(out, nullptr, &result), R_ERROR_NONE);
        EXPECT_EQ(result, 1);
        // read while streaming, the element's contents come framed as 30 80 ... 00 00, also one byte at a time; the
        // same message with the element in indefinite form reads and verifies alike
        const Bytes contents(inner.begin() + 2, inner.end());
        // While streaming, the element's length is not known in advance, so the reader hands it
        // out in indefinite form: 30 80, the 8 content bytes, 00 00, together 12 bytes.
        const Bytes framed = cat({{0x30, 0x80}, contents, {0x00, 0x00}});
        // header and body lengths of the definite element at p
        auto measure = [](const Bytes& b, size_t p, size_t* hdr, size_t* body) {
            *hdr = 2;
            *body = b[p + 1];
            // Long form: the low seven bits say how many length octets follow. With 82 01 2c that
            // is 2, so the body is 300 bytes and the header 4. The lambda does not check the
            // bounds of b and relies on well-formed definite lengths.
            if (*body & 0x80) {
                const size_t k = *body & 0x7f;
                *body = 0;
                for (size_t i = 0; i < k; ++i) *body = (*body << 8) | b[p + 2 + i];
                *hdr += k;
            }
        };
        // Returns offset and total length, header included, for each element directly inside the
        // one at the given position.
        auto parts = [&](const Bytes& b, size_t at) {  // the elements inside the definite element at `at`
            std::vector<std::pair<size_t, size_t>> out_parts;
            size_t hdr = 0, body = 0;
            measure(b, at, &hdr, &body);
            for (size_t p = at + hdr; p < at + hdr + body;) {
                size_t h = 0, l = 0;
                measure(b, p, &h, &l);
                out_parts.emplace_back(p, h + l);
                p += h + l;
            }
            return out_parts;
        };
        const auto ci = parts(out, 0);
        // Goes through the wrappers: the second element of the ContentInfo is [0], and its only
        // element is the SignedData. Its parts are the version, the digest algorithms, the content
        // and then the certificates and signers.
        const auto sdp = parts(out, parts(out, ci[1].first)[0].first);
        auto piece = [&](const std::pair<size_t, size_t>& p) {
            return Bytes(out.begin() + static_cast<ptrdiff_t>(p.first),
                         out.begin() + static_cast<ptrdiff_t>(p.first + p.second));
        };
        // Collects everything after the content. Index 2, the content, is skipped because it is
        // written anew in indefinite form.
        Bytes trailer;
        for (size_t i = 3; i < sdp.size(); ++i) {
            const Bytes p = piece(sdp[i]);
            trailer.insert(trailer.end(), p.begin(), p.end());
        }
        // Rebuilds the message with indefinite wrappers. Three elements are open around the
        // content and three more around the whole, so each group ends in six zero octets. Version,
        // digest algorithms, certificates and signers are copied unchanged, and the signatures
        // still hold because the digest covers the same 8 bytes.
        const Bytes indefinite = cat({{0x30, 0x80},
                                      oid_sd,
                                      {0xa0, 0x80, 0x30, 0x80},
                                      piece(sdp[0]),
                                      piece(sdp[1]),
                                      {0x30, 0x80},
                                      oid_digested,
                                      {0xa0, 0x80, 0x30, 0x80},
                                      contents,
                                      {0, 0, 0, 0, 0, 0},
                                      trailer,
                                      {0, 0, 0, 0, 0, 0}});
        EXPECT_EQ(verify(indefinite, nullptr, &result), R_ERROR_NONE);
        EXPECT_EQ(result, 1);
        for (const Bytes* m : std::vector<const Bytes*>{&out, &indefinite}) {
            for (int chunk : {1, 64}) {
                R_CMS_CONTENT* again = nullptr;
                ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &again), R_ERROR_NONE);
                const StreamRead r = stream_read(again, *m, chunk);
                EXPECT_EQ(r.last, 0) << "status " << r.status;
                // The definite and the indefinite message give the same framed bytes, so a caller
                // cannot tell from the content which form was on the wire.
                EXPECT_EQ(r.content, framed);
                R_CMS_CONTENT_free(again);
            }
        }
        R_CMS_SIGNER_free(s);
        R_CMS_CONTENT_free(obj);
    }
}

// Covers how a signer is named, what R_CMS_SIGNER_sign accepts, and two damaged signers: one whose
// version contradicts its identifier and one with a shortened message digest.
TEST_F(CmsSignedPublic, SignerIdentifierAndDigestRules) {
    SignedParties& P = signed_parties();
    // a certificate without a key identifier gives version 1 even when key identifiers are asked for
    R_CMS_SIGNER* s = nullptr;
    ASSERT_EQ(R_CMS_SIGNER_new(cms, cert_of(P.rsa), key_of(P.rsa), &s), R_ERROR_NONE);
    int flag = 0, version = 0;
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SKI_FLAG, &flag), R_ERROR_NONE);
    // The flag expresses a preference. It is on by default, yet the RSA party's certificate has no
    // key identifier, so the signer falls back to issuer and serial and to version 1.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_VERSION, &version), R_ERROR_NONE);
    EXPECT_EQ(version, 1);
    // no signed attributes: the digest itself is signed and none are added
    unsigned char md[32] = {1, 2, 3};
    // The signer digests with SHA-256, so 32 bytes are expected; 20 are refused and leave the
    // signer usable for the next call.
    EXPECT_EQ(R_CMS_SIGNER_sign(s, md, 20), R_ERROR_BAD_LENGTH) << "not the length of the signer's digest";
    ASSERT_EQ(R_CMS_SIGNER_sign(s, md, sizeof(md)), R_ERROR_NONE);
    int count = -1;
    EXPECT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNED_COUNT, &count), R_ERROR_NONE);
    EXPECT_EQ(count, 0);
    R_ITEM sig{0, nullptr};
    ASSERT_EQ(R_CMS_SIGNER_get_info(s, R_CMS_SIGNER_INFO_SIGNATURE, &sig), R_ERROR_NONE);
    // the peer checks it as a PKCS #1 v1.5 signature of that SHA-256 digest
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(P.rsa.key, nullptr);
    EVP_PKEY_verify_init(v);
    EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
    // md is passed as the finished digest and is not hashed again. It is an arbitrary value, which
    // shows that the signer signed exactly the bytes it was given.
    EXPECT_EQ(EVP_PKEY_verify(v, sig.data, sig.len, md, sizeof(md)), 1);
    EVP_PKEY_CTX_free(v);
    // signed attributes without a content type would not be covered by such a signature: refused
    ASSERT_EQ(R_CMS_SIGNER_set_info(s, R_CMS_SIGNER_INFO_SIGNING_TIME, 0, "300101000000Z"), R_ERROR_NONE);
    // An attribute turns this into a signature over attributes, and that needs a content type
    // among them. The refusal comes before anything is signed.
    EXPECT_EQ(R_CMS_SIGNER_sign(s, md, sizeof(md)), R_ERROR_INVALID_STATE);
    R_CMS_SIGNER_free(s);

    // a SignerInfo of version 1 with a key identifier is malformed
    const Bytes msg = ossl_sign({&P.ec}, {true, false, true, false, false});
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj), R_ERROR_NONE);
    R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(obj, R_CMS_SD_INFO_SIGNER, &ix), R_ERROR_NONE);
    R_CMS_SIGNER* read = static_cast<R_CMS_SIGNER*>(ix.object);
    unsigned int len = 0;
    ASSERT_EQ(R_CMS_SIGNER_to_binary(read, 0, nullptr, &len), R_ERROR_NONE);
    Bytes si(len);
    ASSERT_EQ(R_CMS_SIGNER_to_binary(read, len, si.data(), &len), R_ERROR_NONE);
    // Skips the header of the SignerInfo to reach its first element, the version. With a first
    // length octet of 82 the header is 2 + 2 bytes and the version starts at offset 4; in short
    // form it starts at 2.
    size_t v_at = si[1] & 0x80 ? 2 + (si[1] & 0x7f) : 2;
    ASSERT_EQ(si[v_at], 0x02);
    ASSERT_EQ(si[v_at + 2], 3);
    // Changes the version value from 3 to 1 and leaves the key identifier in place. All lengths
    // stay correct, so the contradiction is the only reason to refuse the bytes.
    si[v_at + 2] = 1;
    R_CMS_SIGNER* bad = nullptr;
    unsigned int used = 0;
    EXPECT_EQ(R_CMS_SIGNER_from_binary(cms, static_cast<unsigned int>(si.size()), si.data(), &used, &bad),
              R_ERROR_BAD_DATA);
    EXPECT_EQ(bad, nullptr);
    // a messageDigest that is a prefix of the content digest does not match
    R_CMS_ATTR a{};
    const unsigned char md_oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
    a.oid = md_oid;
    a.oid_len = sizeof(md_oid);
    // Looks the attribute up by its OID, which is set in the struct before the call, and not by
    // its index.
    ASSERT_EQ(R_CMS_SIGNER_get_info(read, R_CMS_SIGNER_INFO_SIGNED_BY_OID, &a), R_ERROR_NONE);
    // Copies the first 16 of the 32 digest bytes before the attribute is replaced, since a.value
    // points to data the call handed out.
    const Bytes prefix(a.value, a.value + 16);
    R_CMS_ATTR shorter{md_oid, sizeof(md_oid), 4, prefix.data(), 16, 0};
    // R_CMS_ATTR_REPLACE swaps the value and does not add a second attribute of the same type. A
    // comparison limited to the shorter length would find these 16 bytes equal, so the lengths
    // have to be compared as well.
    ASSERT_EQ(R_CMS_SIGNER_set_info(read, R_CMS_SIGNER_INFO_SIGNED_ATTR, R_CMS_ATTR_REPLACE, &shorter), R_ERROR_NONE);
    int result = -1;
    EXPECT_EQ(R_CMS_SIGNED_verify(obj, nullptr, 0, &result), R_ERROR_FAILED);
    EXPECT_EQ(result, 0);
    R_CMS_CONTENT_free(obj);
}

}  // namespace

namespace {

// Finds signers by certificate, attaches one signer's encoding to the other as a countersignature,
// and lets the peer confirm where it ended up.
TEST_F(CmsSignedPublic, CountersignaturesAndSignerSearch) {
    SignedParties& P = signed_parties();
    const Bytes msg = ossl_sign({&P.rsa, &P.ec}, {});
    R_CMS_CONTENT* obj = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &obj), R_ERROR_NONE);
    R_CMS_SIGNER* ec = nullptr;
    ASSERT_EQ(R_CMS_SIGNED_find_signer(obj, cert_of(P.ec), &ec), R_ERROR_NONE);
    R_CMS_SIGNER* rsa = nullptr;
    ASSERT_EQ(R_CMS_SIGNED_find_signer(obj, cert_of(P.rsa), &rsa), R_ERROR_NONE);
    EXPECT_NE(ec, rsa);
    int id_kind = 0;
    EXPECT_EQ(R_CMS_SIGNER_get_info(ec, R_CMS_SIGNER_INFO_VERSION, &id_kind), R_ERROR_NONE);
    EXPECT_EQ(id_kind, 1) << "OpenSSL names signers by issuer and serial unless asked";
    R_CMS_SIGNER* none = nullptr;
    // The DSA party did not sign this message, so its certificate matches no signer.
    EXPECT_EQ(R_CMS_SIGNED_find_signer(obj, cert_of(P.dsa), &none), R_ERROR_NOT_FOUND);
    // the RSA signer's SignerInfo as a countersignature of the EC signer
    unsigned int len = 0;
    ASSERT_EQ(R_CMS_SIGNER_to_binary(rsa, 0, nullptr, &len), R_ERROR_NONE);
    Bytes si(len);
    ASSERT_EQ(R_CMS_SIGNER_to_binary(rsa, len, si.data(), &len), R_ERROR_NONE);
    // Type and tag stay empty because the info identifier already determines them; only the
    // encoded SignerInfo is supplied.
    const R_CMS_ATTR cs{nullptr, 0, 0, si.data(), len, 0};
    ASSERT_EQ(R_CMS_SIGNER_set_info(ec, R_CMS_SIGNER_INFO_COUNTERSIG, 0, &cs), R_ERROR_NONE);
    int count = 0;
    EXPECT_EQ(R_CMS_SIGNER_get_info(ec, R_CMS_SIGNER_INFO_COUNTERSIG_COUNT, &count), R_ERROR_NONE);
    EXPECT_EQ(count, 1);
    // written and read by the peer: the EC signer carries one unsigned countersignature attribute
    ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, 0, 0, nullptr, &len), R_ERROR_NONE);
    Bytes out(len);
    ASSERT_EQ(R_CMS_CONTENT_to_binary(obj, 0, len, out.data(), &len), R_ERROR_NONE);
    EXPECT_TRUE(ossl_verify(out, nullptr)) << "unsigned attributes are outside the signatures";
    const unsigned char* p = out.data();
    CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(out.size()));
    ASSERT_NE(ci, nullptr);
    CMS_SignerInfo* osi = nullptr;
    int at = -1, carrying = 0;
    // Visits every signer and counts those that carry the attribute, so a countersignature
    // attached to the wrong signer or to both would be noticed. CMS_SignerInfo_cert_cmp returns 0
    // for a match.
    for (int i = 0; i < sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(ci)); ++i) {
        CMS_SignerInfo* one = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(ci), i);
        const int k = CMS_unsigned_get_attr_by_NID(one, NID_pkcs9_countersignature, -1);
        if (k >= 0) {
            osi = one;
            at = k;
            ++carrying;
            EXPECT_EQ(CMS_SignerInfo_cert_cmp(one, P.ec.cert), 0) << "the EC signer carries it";
        }
    }
    ASSERT_EQ(carrying, 1);
    ASN1_TYPE* v = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(osi, at), 0);
    ASSERT_EQ(ASN1_TYPE_get(v), V_ASN1_SEQUENCE);
    // For a SEQUENCE OpenSSL keeps the complete encoding including the header, so the bytes can be
    // compared directly with the SignerInfo that was attached.
    EXPECT_EQ(Bytes(v->value.sequence->data, v->value.sequence->data + v->value.sequence->length), si);
    CMS_ContentInfo_free(ci);
    // a value that is not one SignerInfo is refused
    const unsigned char junk[] = {0x04, 0x01, 0x00};
    const R_CMS_ATTR bad{nullptr, 0, 0, junk, sizeof(junk), 0};
    EXPECT_EQ(R_CMS_SIGNER_set_info(ec, R_CMS_SIGNER_INFO_COUNTERSIG, 0, &bad), R_ERROR_BAD_DATA);
    R_CMS_CONTENT_free(obj);
}

// ---- the structure in pieces, through item lists ---------------------------

// The elements inside a DER element (definite lengths only, as DER has).
std::vector<Bytes> signed_children(const Bytes& elem) {
    // Returns each direct child with its header, so the result can be passed in again to go one
    // level deeper. There is no check against the size of elem, so the input must be complete,
    // well-formed DER.
    std::vector<Bytes> out;
    auto header = [&](size_t at, size_t* hdr, size_t* len) {
        size_t n = elem[at + 1];
        *hdr = 2;
        if (n & 0x80) {
            const size_t k = n & 0x7f;
            n = 0;
            for (size_t i = 0; i < k; ++i) n = (n << 8) | elem[at + 2 + i];
            *hdr += k;
        }
        *len = n;
    };
    size_t hdr = 0, len = 0;
    header(0, &hdr, &len);
    for (size_t at = hdr; at < hdr + len;) {
        size_t h = 0, l = 0;
        header(at, &h, &l);
        out.emplace_back(elem.begin() + static_cast<long>(at), elem.begin() + static_cast<long>(at + h + l));
        at += h + l;
    }
    return out;
}

// Owns an item list and reads and writes its entries in the CMS group. The numbers and bytes in it
// are what the header and trailer controls consume and produce.
struct ItemList {
    R_ITEM_LIST* l = nullptr;
    ItemList() { EXPECT_EQ(R_ITEM_LIST_new(nullptr, &l), R_ERROR_NONE); }
    ~ItemList() { R_ITEM_LIST_free(l); }
    void bytes(int sub, const Bytes& b) {
        EXPECT_EQ(R_ITEM_LIST_set_bytes(l, R_CMS_ITEM_GROUP, sub, b.data(), static_cast<unsigned int>(b.size())),
                  R_ERROR_NONE);
    }
    void number(int sub, int32_t v) { EXPECT_EQ(R_ITEM_LIST_set_number(l, R_CMS_ITEM_GROUP, sub, v), R_ERROR_NONE); }
    // An item that is not in the list gives an empty vector and no test failure.
    // PutItemsAssembleAMessageThePeerVerifies uses this to find the end of the certificates.
    Bytes get(int sub) {
        const unsigned char* d = nullptr;
        unsigned int n = 0;
        if (R_ITEM_LIST_get_bytes(l, R_CMS_ITEM_GROUP, sub, &d, &n) != R_ERROR_NONE) return {};
        return Bytes(d, d + n);
    }
    int32_t num(int sub) {
        // Unlike get, a missing number is recorded as a failure, and -1 is returned so that the
        // caller's comparison fails too.
        int32_t v = -1;
        EXPECT_EQ(R_ITEM_LIST_get_number(l, R_CMS_ITEM_GROUP, sub, &v), R_ERROR_NONE);
        return v;
    }
};

// Fills header and trailer items from a message the peer signed, taking
// every piece through the peer's own accessors except the SignerInfos.
void peer_items(const Bytes& msg, ItemList* head, ItemList* tail) {
    // Splits a peer message into the items that come before the signatures (head) and those that
    // come after the content (tail). It returns nothing, so ASSERT can be used inside.
    const unsigned char* p = msg.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    ASSERT_NE(cms, nullptr);
    const ASN1_OBJECT* type = CMS_get0_eContentType(cms);
    head->bytes(R_CMS_SD_ITEM_ECONTENT_TYPE, Bytes(OBJ_get0_data(type), OBJ_get0_data(type) + OBJ_length(type)));
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    // A detached message has no content, and then no content item is written; the reader has to
    // take its absence as detached and not as empty.
    if (content && *content)
        head->bytes(R_CMS_SD_ITEM_ECONTENT, Bytes(ASN1_STRING_get0_data(*content),
                                                  ASN1_STRING_get0_data(*content) + ASN1_STRING_length(*content)));
    STACK_OF(CMS_SignerInfo)* sis = CMS_get0_SignerInfos(cms);
    std::vector<Bytes> algs;
    for (int i = 0; i < sk_CMS_SignerInfo_num(sis); ++i) {
        X509_ALGOR *dig = nullptr, *sig = nullptr;
        CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(sis, i), nullptr, nullptr, &dig, &sig);
        unsigned char* der = nullptr;
        const int n = i2d_X509_ALGOR(dig, &der);
        Bytes a(der, der + n);
        OPENSSL_free(der);
        // Signers that share a digest algorithm share one entry, so an encoding already in the
        // list is not added again. Two SHA-256 signers therefore give a count of 1.
        if (std::find(algs.begin(), algs.end(), a) == algs.end()) algs.push_back(a);
    }
    head->number(R_CMS_SD_ITEM_VERSION, 1);
    head->number(R_CMS_SD_ITEM_DIGEST_COUNT, static_cast<int32_t>(algs.size()));
    // Digest entries are numbered in steps of three: the second one is at
    // R_CMS_SD_ITEM_DIGEST_FIRST + 3. Certificates, CRLs and signers use steps of one.
    for (size_t i = 0; i < algs.size(); ++i) head->bytes(R_CMS_SD_ITEM_DIGEST_FIRST + 3 * static_cast<int>(i), algs[i]);
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(sk_X509_value(certs, i), &der);
        tail->bytes(R_CMS_SD_ITEM_CERT_FIRST + i, Bytes(der, der + n));
        OPENSSL_free(der);
    }
    sk_X509_pop_free(certs, X509_free);
    STACK_OF(X509_CRL)* crls = CMS_get1_crls(cms);
    for (int i = 0; i < sk_X509_CRL_num(crls); ++i) {
        unsigned char* der = nullptr;
        const int n = i2d_X509_CRL(sk_X509_CRL_value(crls, i), &der);
        tail->bytes(R_CMS_SD_ITEM_CRL_FIRST + i, Bytes(der, der + n));
        OPENSSL_free(der);
    }
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
    // ContentInfo -> [0] -> SignedData: its last element is the SignerInfo SET
    const Bytes sd = signed_children(signed_children(msg)[1])[0];
    // The signer set is the last element of a SignedData whether or not certificates and CRLs
    // precede it, so back() finds it. Its children are complete SignerInfo encodings, taken from
    // the message unchanged so that the signatures stay intact.
    const std::vector<Bytes> infos = signed_children(signed_children(sd).back());
    tail->number(R_CMS_SD_ITEM_SIGNER_COUNT, static_cast<int32_t>(infos.size()));
    for (size_t i = 0; i < infos.size(); ++i) tail->bytes(R_CMS_SD_ITEM_SIGNER_FIRST + static_cast<int>(i), infos[i]);
    CMS_ContentInfo_free(cms);
}

// A message the peer signed, taken apart into items and read back through the
// header and trailer controls, verifies here and, written out again, there.
TEST_F(CmsSignedPublic, PeerMessageReadFromItemsVerifiesBothWays) {
    // Fills an empty object from the two lists instead of from an encoded message. From then on it
    // has to behave like a parsed one: it verifies, answers counts and can be encoded for the
    // peer.
    SignedParties& P = signed_parties();
    const std::vector<OsslCase> cases = {
        {"rsa and ec with a crl", {&P.rsa, &P.ec}, {true, false, false, false, true}},
        {"key ids, no attributes", {&P.rsa_ski, &P.pss}, {false, false, true, false, false}},
        {"detached dsa", {&P.dsa}, {true, true, false, false, false}},
    };
    for (const OsslCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes msg = ossl_sign(c.signers, c.opts);
        ItemList head, tail;
        peer_items(msg, &head, &tail);
        R_CMS_CONTENT* sd = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
        // The header comes first and the trailer second, the same order in which these parts stand
        // in a message.
        ASSERT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_READ_HEADER, head.l), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_READ_TRAILER, tail.l), R_ERROR_NONE);
        int n = -1;
        EXPECT_EQ(R_CMS_CONTENT_get_info(sd, R_CMS_SD_INFO_SIGNER_COUNT, &n), R_ERROR_NONE);
        EXPECT_EQ(n, static_cast<int>(c.signers.size()));
        EXPECT_EQ(R_CMS_CONTENT_get_info(sd, R_CMS_SD_INFO_CRL_COUNT, &n), R_ERROR_NONE);
        EXPECT_EQ(n, c.opts.with_crl ? 1 : 0);
        const Bytes* det = c.opts.detached ? &kSignedContent : nullptr;
        int result = 0;
        EXPECT_EQ(R_CMS_SIGNED_verify(sd, det ? det->data() : nullptr, det ? static_cast<unsigned int>(det->size()) : 0,
                                      &result),
                  R_ERROR_NONE);
        EXPECT_EQ(result, 1);
        unsigned int len = 0;
        ASSERT_EQ(R_CMS_CONTENT_to_binary(sd, 0, 0, nullptr, &len), R_ERROR_NONE);
        Bytes out(len);
        ASSERT_EQ(R_CMS_CONTENT_to_binary(sd, 0, len, out.data(), &len), R_ERROR_NONE);
        Bytes got;
        EXPECT_TRUE(ossl_verify(out, det, &got));
        // Holds for the detached case too, because the peer writes out the content that was passed
        // to it.
        EXPECT_EQ(got, kSignedContent);
        R_CMS_CONTENT_free(sd);

        // one changed byte in the last signature: read, but not valid
        Bytes bad = tail.get(R_CMS_SD_ITEM_SIGNER_FIRST);
        // The signature is the last field of a signer without unsigned attributes, so the third
        // byte from the end lies inside it. The structure stays readable, and the controls below
        // still have to accept the list.
        bad[bad.size() - 3] ^= 0x01;
        tail.bytes(R_CMS_SD_ITEM_SIGNER_FIRST, bad);
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_READ_HEADER, head.l), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_READ_TRAILER, tail.l), R_ERROR_NONE);
        // Starts at 1, so the 0 expected below must have been written by the call. The status is
        // ignored because a bad signature may be reported with or without an error.
        result = 1;
        R_CMS_SIGNED_verify(sd, det ? det->data() : nullptr, det ? static_cast<unsigned int>(det->size()) : 0, &result);
        EXPECT_EQ(result, 0);
        R_CMS_CONTENT_free(sd);
    }
}

// The header and trailer items of a message signed here, put together as the
// structure says, are a SignedData the peer verifies.
TEST_F(CmsSignedPublic, PutItemsAssembleAMessageThePeerVerifies) {
    // Signs a message, has its parts written into lists, and builds the encoding by hand from
    // them. The result must be the original message byte for byte, which fixes the content and the
    // order of the items.
    SignedParties& P = signed_parties();
    struct Case {
        const char* name;
        std::vector<SignedParty*> signers;
        bool issuer_serial;
        // Version 1 when all signers are named by issuer and serial; one signer with a key
        // identifier is enough for 3, as in the second row, where the DSA party has none.
        int version;
    };
    const std::vector<Case> cases = {
        {"issuer and serial", {&P.rsa, &P.ec}, true, 1},
        {"key identifiers", {&P.rsa_ski, &P.dsa}, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes msg = sign(c.signers, true, false, c.issuer_serial);
        R_CMS_CONTENT* sd = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), &sd),
                  R_ERROR_NONE);
        ItemList head, tail;
        ASSERT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_PUT_HEADER, head.l), R_ERROR_NONE);
        ASSERT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_PUT_TRAILER, tail.l), R_ERROR_NONE);
        // The object is freed before the lists are read, so the items must not point into it.
        R_CMS_CONTENT_free(sd);
        EXPECT_EQ(head.num(R_CMS_SD_ITEM_VERSION), c.version);
        const int32_t ndig = head.num(R_CMS_SD_ITEM_DIGEST_COUNT);
        EXPECT_EQ(ndig, 1);  // both signers digest with SHA-256: one entry
        Bytes digests;
        for (int32_t i = 0; i < ndig; ++i) {
            const Bytes a = head.get(R_CMS_SD_ITEM_DIGEST_FIRST + 3 * i);
            digests.insert(digests.end(), a.begin(), a.end());
        }
        const int32_t nsig = tail.num(R_CMS_SD_ITEM_SIGNER_COUNT);
        EXPECT_EQ(nsig, static_cast<int32_t>(c.signers.size()));
        Bytes infos, cert_set;
        for (int32_t i = 0; i < nsig; ++i) {
            const Bytes s = tail.get(R_CMS_SD_ITEM_SIGNER_FIRST + i);
            infos.insert(infos.end(), s.begin(), s.end());
        }
        // There is no item for the number of certificates, so the loop runs until the first gap
        // and then checks that it came after as many certificates as there are signers.
        for (int i = 0;; ++i) {
            const Bytes x = tail.get(R_CMS_SD_ITEM_CERT_FIRST + i);
            if (x.empty()) {
                EXPECT_EQ(i, static_cast<int>(c.signers.size()));
                break;
            }
            cert_set.insert(cert_set.end(), x.begin(), x.end());
        }
        const Bytes data_oid{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
        EXPECT_EQ(head.get(R_CMS_SD_ITEM_ECONTENT_TYPE), data_oid);
        const Bytes signed_oid{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
        // The order is that of a SignedData: version, digest algorithms, content, certificates
        // under [0] and signers. The version and content type are given without headers in the
        // items, whereas digest entries, certificates and signers are complete elements and are
        // simply joined.
        const Bytes body =
            cat({tlv_len2(0x02, {static_cast<unsigned char>(c.version)}), tlv_len2(0x31, digests),
                 tlv_len2(0x30, cat({tlv_len2(0x06, data_oid), tlv_len2(0xa0, tlv_len2(0x04, kSignedContent))})),
                 tlv_len2(0xa0, cert_set), tlv_len2(0x31, infos)});
        const Bytes whole = tlv_len2(0x30, cat({tlv_len2(0x06, signed_oid), tlv_len2(0xa0, tlv_len2(0x30, body))}));
        Bytes got;
        EXPECT_TRUE(ossl_verify(whole, nullptr, &got));
        EXPECT_EQ(got, kSignedContent);
        EXPECT_EQ(whole, msg);  // the pieces are exactly the message encoded in one go
    }
}

// Item lists that are incomplete or hold malformed pieces are refused with
// the object left as it was.
TEST_F(CmsSignedPublic, ItemListControlsRefuseMissingAndMalformedItems) {
    // Each row prepares one faulty list and names the control that must refuse it. Afterwards the
    // object has to be as empty as before, so that a failed read leaves no half-filled message.
    SignedParties& P = signed_parties();
    const Bytes msg = ossl_sign({&P.rsa}, OsslSign{});
    ItemList good_head, good_tail;
    peer_items(msg, &good_head, &good_tail);
    const Bytes data_oid{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    struct Case {
        const char* name;
        int cmd;
        // Fills a fresh, empty list, so a row contains exactly what it writes and everything else
        // counts as missing.
        std::function<void(ItemList&)> edit;
        int status;
    };
    // The expected statuses fall into two groups: R_ERROR_NOT_FOUND when the leading number is
    // absent, and R_ERROR_BAD_DATA when the numbers are there but the entries they announce are
    // missing or malformed.
    const std::vector<Case> cases = {
        {"no version", R_CMS_CTRL_READ_HEADER, [](ItemList& l) { R_ITEM_LIST_set_number(l.l, 1, 1, 0); },
         R_ERROR_NOT_FOUND},
        {"digest count beyond the list", R_CMS_CTRL_READ_HEADER,
         [](ItemList& l) {
             l.number(R_CMS_SD_ITEM_VERSION, 1);
             // A million entries are announced and none is present. The count comes from the
             // caller, so the reader may not use it without comparing it with what the list can
             // hold.
             l.number(R_CMS_SD_ITEM_DIGEST_COUNT, 1000000);
             l.bytes(R_CMS_SD_ITEM_ECONTENT_TYPE, {0x2a, 0x03});
         },
         R_ERROR_BAD_DATA},
        {"digest entry missing", R_CMS_CTRL_READ_HEADER,
         [&](ItemList& l) {
             l.number(R_CMS_SD_ITEM_VERSION, 1);
             l.number(R_CMS_SD_ITEM_DIGEST_COUNT, 1);
             l.bytes(R_CMS_SD_ITEM_ECONTENT_TYPE, data_oid);
         },
         R_ERROR_BAD_DATA},
        {"Data content marked as an element", R_CMS_CTRL_READ_HEADER,
         [&](ItemList& l) {
             l.number(R_CMS_SD_ITEM_VERSION, 1);
             l.number(R_CMS_SD_ITEM_DIGEST_COUNT, 0);
             l.bytes(R_CMS_SD_ITEM_ECONTENT_TYPE, data_oid);
             // The content is an element of its own and the item below marks it as such, but the
             // type is Data, which must be an OCTET STRING. The same rule is checked on an encoded
             // message in SignedDataStructureRules.
             l.bytes(R_CMS_SD_ITEM_ECONTENT, {0x30, 0x00});
             l.number(R_CMS_SD_ITEM_NOT_OCTETS, 1);
         },
         R_ERROR_BAD_DATA},
        {"no signer count", R_CMS_CTRL_READ_TRAILER, [](ItemList&) {}, R_ERROR_NOT_FOUND},
        {"signer missing", R_CMS_CTRL_READ_TRAILER, [](ItemList& l) { l.number(R_CMS_SD_ITEM_SIGNER_COUNT, 1); },
         R_ERROR_BAD_DATA},
        {"signer with trailing bytes", R_CMS_CTRL_READ_TRAILER,
         [&](ItemList& l) {
             l.number(R_CMS_SD_ITEM_SIGNER_COUNT, 1);
             Bytes s = good_tail.get(R_CMS_SD_ITEM_SIGNER_FIRST);
             // The signer itself is valid; the extra byte means that the item is not exactly one
             // element.
             s.push_back(0);
             l.bytes(R_CMS_SD_ITEM_SIGNER_FIRST, s);
         },
         R_ERROR_BAD_DATA},
        {"certificate cut short", R_CMS_CTRL_READ_TRAILER,
         [&](ItemList& l) {
             l.number(R_CMS_SD_ITEM_SIGNER_COUNT, 0);
             Bytes x = good_tail.get(R_CMS_SD_ITEM_CERT_FIRST);
             x.resize(x.size() / 2);
             l.bytes(R_CMS_SD_ITEM_CERT_FIRST, x);
         },
         R_ERROR_BAD_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ItemList l;
        c.edit(l);
        R_CMS_CONTENT* sd = nullptr;
        ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
        EXPECT_EQ(R_CMS_CONTENT_ctrl(sd, c.cmd, l.l), c.status);
        int n = -1;
        EXPECT_EQ(R_CMS_CONTENT_get_info(sd, R_CMS_SD_INFO_DIGEST_COUNT, &n), R_ERROR_NONE);
        // Digests, certificates and signers are counted separately because a reader could have
        // stored one kind before it came upon the fault in another.
        EXPECT_EQ(n, 0);
        EXPECT_EQ(R_CMS_CONTENT_get_info(sd, R_CMS_SD_INFO_CERT_COUNT, &n), R_ERROR_NONE);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(R_CMS_CONTENT_get_info(sd, R_CMS_SD_INFO_SIGNER_COUNT, &n), R_ERROR_NONE);
        EXPECT_EQ(n, 0);
        R_CMS_CONTENT_free(sd);
    }

    // another choice than a certificate ([1] here) is passed over, not refused
    ItemList l;
    l.number(R_CMS_SD_ITEM_SIGNER_COUNT, 0);
    // An empty element with tag [1] stands in front of a real certificate. It is skipped without
    // ending the search, so the certificate behind it is still found and the count is 1.
    l.bytes(R_CMS_SD_ITEM_CERT_FIRST, {0xa1, 0x00});
    l.bytes(R_CMS_SD_ITEM_CERT_FIRST + 1, good_tail.get(R_CMS_SD_ITEM_CERT_FIRST));
    R_CMS_CONTENT* sd = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
    EXPECT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_READ_TRAILER, l.l), R_ERROR_NONE);
    int n = -1;
    EXPECT_EQ(R_CMS_CONTENT_get_info(sd, R_CMS_SD_INFO_CERT_COUNT, &n), R_ERROR_NONE);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_PUT_HEADER, nullptr), R_ERROR_NULL_ARG);
    R_CMS_CONTENT_free(sd);
    // more certificates than the numbering has room for before the CRLs are refused on put
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
    const Bytes cert = good_tail.get(R_CMS_SD_ITEM_CERT_FIRST);
    R_ITEM ci{static_cast<unsigned int>(cert.size()), const_cast<unsigned char*>(cert.data())};
    for (int i = 0; i < R_CMS_SD_ITEM_LIST_MAX; ++i)
        ASSERT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_CERT_DER, 0, &ci), R_ERROR_NONE);
    ItemList full;
    // Exactly R_CMS_SD_ITEM_LIST_MAX certificates still fit, and the last one is found at the
    // highest number. The same certificate is added again and again; this works because the object
    // does not merge equal ones added in this way.
    EXPECT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_PUT_TRAILER, full.l), R_ERROR_NONE);
    EXPECT_EQ(full.get(R_CMS_SD_ITEM_CERT_FIRST + R_CMS_SD_ITEM_LIST_MAX - 1), cert);
    ASSERT_EQ(R_CMS_CONTENT_set_info(sd, R_CMS_SD_INFO_CERT_DER, 0, &ci), R_ERROR_NONE);
    ItemList over;
    // One certificate more would need a number outside the certificate range. The call is refused,
    // and the check below makes sure that nothing was written to the first CRL number.
    EXPECT_EQ(R_CMS_CONTENT_ctrl(sd, R_CMS_CTRL_PUT_TRAILER, over.l), R_ERROR_BAD_VALUE);
    EXPECT_TRUE(over.get(R_CMS_SD_ITEM_CRL_FIRST).empty());
    R_CMS_CONTENT_free(sd);
    // a Data object has no structure items
    R_CMS_CONTENT* data = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_DATA, &data), R_ERROR_NONE);
    // The list itself is fine and was accepted before; the refusal comes from the kind of object,
    // since plain Data has neither a header nor a trailer.
    EXPECT_EQ(R_CMS_CONTENT_ctrl(data, R_CMS_CTRL_PUT_HEADER, l.l), R_ERROR_NOT_SUPPORTED);
    R_CMS_CONTENT_free(data);
}

}  // namespace
