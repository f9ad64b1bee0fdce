// The certificate set of a TLS context: keys and certificates made by the
// openssl tool land in the entries of their kinds.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "r_cert.h"
#include "r_pkey.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "support/temp_dir.h"
#include "tls_test_util.h"

namespace {

using tls_test::LibFixture;

// Makes RSA and EC keys with self-signed certificates through the openssl command, loads them into
// a new TLS context for each test and inspects the context's certificate set directly. The files
// are generated on first use and shared by the whole program, while the fixture's cert() and key()
// decode a new object on each call and keep it for TearDown. The tests follow the set's entries,
// its current index and its temporary-key slots as material arrives in different orders. They also
// check that a connection shares the context's set until it takes a checked temporary key.
// Refusals are identified by the last code in the error queue.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command to end, so its output files are complete before a later command
    // reads them.
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// Keys and self-signed certificates made once for the whole program.
struct CertSetMaterial {
    std::string dir;
    CertSetMaterial() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/halv_tls_XXXXXX";
        char* p = mkdtemp(tmpl);
        // dir stays empty on failure; the fixture's SetUp asserts on that, and the destructor then
        // removes nothing.
        if (p == nullptr) return;
        dir = p;
        // rsa1 and rsa2 have the same type and size but different keys, which gives a certificate
        // and a key that do not match.
        make("rsa1", "-newkey rsa:2048", "");
        make("rsa2", "-newkey rsa:2048", "");
        make("rsa1024", "-newkey rsa:1024", "");
        // ec256 and ec256b share curve and key usage and differ only in the key. The
        // digitalSignature usage is what files their certificates as SSL_PKEY_ECDSA.
        make("ec256b", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-addext keyUsage=digitalSignature");
        make("ec256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-addext keyUsage=digitalSignature");
        // Has no key usage extension, so its certificate is filed as SSL_PKEY_EC.
        make("ec384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384", "");
        // The usage allows key agreement only, which the set must refuse.
        make("ecenc", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-addext keyUsage=keyAgreement");
    }
    ~CertSetMaterial() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
    void make(const std::string& name, const std::string& keyopt, const std::string& ext) {
        std::string base = dir + "/" + name;
        // -nodes leaves the private key unencrypted, so neither this command nor the pkcs8 one
        // below stops to ask for a passphrase.
        run("openssl req -x509 -nodes " + keyopt + " -keyout " + base + ".pem -out " + base +
            ".crt -outform DER -days 2 -subj /CN=" + name + " " + ext);
        // PKCS#8 names the key's algorithm; a traditional RSA key carries no
        // type and is read only into a key of that type.
        run("openssl pkcs8 -topk8 -nocrypt -in " + base + ".pem -outform DER -out " + base + ".key");
    }
    std::string cert(const std::string& name) const { return halvtest::read_file(dir + "/" + name + ".crt"); }
    std::string key(const std::string& name) const { return halvtest::read_file(dir + "/" + name + ".key"); }
};

const CertSetMaterial& cert_set_material() {
    // Built by the first call and destroyed at normal program exit, which also removes the
    // directory. Later tests reuse the files and skip the slow key generation.
    static CertSetMaterial m;
    return m;
}

// Owns every object that cert() and key() hand out. Tests pass them to the context without giving
// them up, and must use a duplicate for a control that takes ownership.
class CertSetTest : public LibFixture {
protected:
    void SetUp() override {
        // The base class provides lib, which the contexts below are made from.
        LibFixture::SetUp();
        ASSERT_FALSE(cert_set_material().dir.empty());
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &cctx), 0);
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), 0);
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        // The TLS context goes first because its set refers to the certificates, then the objects,
        // then the contexts they were decoded with, and the base class last. ctx is null here when
        // a test has already freed it.
        R_SSL_CTX_free(ctx);
        for (R_CERT* c : certs) R_CERT_delete(c);
        for (R_PKEY* k : keys) R_PKEY_free(k);
        R_PKEY_CTX_delete(&pctx);
        R_CERT_CTX_delete(cctx);
        LibFixture::TearDown();
    }
    R_CERT* cert(const std::string& name) {
        std::string der = cert_set_material().cert(name);
        R_CERT* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_CERT_from_binary(cctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()),
                                     reinterpret_cast<const unsigned char*>(der.data()), &used, &c),
                  0)
            << name;
        // Each call adds a new object, even for a name used before, so tests use certs.back() to
        // name the certificate they have just loaded.
        certs.push_back(c);
        return c;
    }
    R_PKEY* key(const std::string& name) {
        std::string der = cert_set_material().key(name);
        R_PKEY* k = nullptr;
        unsigned int used = 0;
        // The type can be left open because the .key files are PKCS#8, which names the algorithm.
        EXPECT_EQ(R_PKEY_from_binary_ef(pctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                                        reinterpret_cast<const unsigned char*>(der.data()), &used, &k),
                  0)
            << name;
        keys.push_back(k);
        return k;
    }
    R_SSL_CERT* set() const { return ctx->cert; }
    // Returns the newest code, or 0 for an empty queue. The loop can end only because each call
    // takes an entry off, so a second call no longer sees the same error.
    static uint32_t last_error() {
        uint32_t code = 0;
        uint32_t c;
        while ((c = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0) code = c;
        return code;
    }

    R_CERT_CTX* cctx = nullptr;
    R_PKEY_CTX* pctx = nullptr;
    R_SSL_CTX* ctx = nullptr;
    std::vector<R_CERT*> certs;
    std::vector<R_PKEY*> keys;
};

TEST_F(CertSetTest, KeyThenCertificateOrTheReverseFillOneEntry) {
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("ec256")), 1);
    // The certificate matches the key already there and joins its entry, so the count stays 1.
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("ec256")), 1);
    ASSERT_EQ(set()->count, 1);
    EXPECT_EQ(set()->current, 0);
    // The kind comes from the certificate's key usage; a key on its own is filed as SSL_PKEY_EC.
    EXPECT_EQ(set()->entries[0].kind, SSL_PKEY_ECDSA);
    EXPECT_NE(set()->entries[0].key, nullptr);
    EXPECT_EQ(set()->entries[0].cert, certs.back());

    // The reverse order: the certificate opens entry 1, as it does not belong to the P-256 entry,
    // and the key then finds it there.
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("ec384")), 1);
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("ec384")), 1);
    ASSERT_EQ(set()->count, 2);
    EXPECT_EQ(set()->current, 1);
    EXPECT_EQ(set()->entries[1].kind, SSL_PKEY_EC);
    EXPECT_NE(set()->entries[1].key, nullptr);
    EXPECT_NE(set()->entries[1].cert, nullptr);
    EXPECT_EQ(set()->flags, 1u);

    // An RSA certificate goes to an entry of its own.
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("rsa1")), 1);
    ASSERT_EQ(set()->count, 3);
    EXPECT_EQ(set()->entries[2].kind, SSL_PKEY_RSA);
    // current follows the entry filled last: 0, then 1, now 2.
    EXPECT_EQ(set()->current, 2);
}

TEST_F(CertSetTest, ANonMatchingCertificateOfTheSameKindDropsTheKey) {
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("ec256")), 1);
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("ec256")), 1);
    // Same kind and same curve as the certificate in entry 0, so it replaces that one and no entry
    // is added.
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("ec256b")), 1);
    ASSERT_EQ(set()->count, 1);
    EXPECT_EQ(set()->entries[0].cert, certs.back());
    EXPECT_EQ(set()->entries[0].key, nullptr) << "the key does not match the new certificate";
    // The first key now matches no certificate: it gets an entry of its own.
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("ec256")), 1);
    ASSERT_EQ(set()->count, 2);
    // Without a certificate there is no key usage to go by, so the kind is EC, although this key's
    // certificate would be filed as ECDSA.
    EXPECT_EQ(set()->entries[1].kind, SSL_PKEY_EC);
    EXPECT_EQ(set()->entries[1].cert, nullptr);
    // The matching key joins its certificate.
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("ec256b")), 1);
    EXPECT_EQ(set()->count, 2);
    // The key is matched against the certificates, not put into the newest entry: it lands in
    // entry 0 and leaves the lone key in entry 1 alone.
    EXPECT_EQ(set()->current, 0);
    EXPECT_NE(set()->entries[0].key, nullptr);
}

TEST_F(CertSetTest, EcCertificatesOnDifferentCurvesKeepTheirOwnEntries) {
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("ec256")), 1);
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("ec384")), 1);
    ASSERT_EQ(set()->count, 2);
    EXPECT_EQ(set()->entries[0].kind, SSL_PKEY_ECDSA);
    EXPECT_EQ(set()->entries[1].kind, SSL_PKEY_EC) << "no key usage extension";
    // Each key finds its certificate.
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("ec384")), 1);
    EXPECT_EQ(set()->current, 1);
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("ec256")), 1);
    EXPECT_EQ(set()->current, 0);
    EXPECT_EQ(set()->count, 2);
}

TEST_F(CertSetTest, ExtraChainCertificatesAreCopiedByNewConnections) {
    R_CERT* a = cert("rsa1");
    R_CERT* b = cert("ec384");
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_EXTRA_CHAIN_CERT, 0, a), 1);
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_EXTRA_CHAIN_CERT, 0, b), 1);
    // A null certificate is refused and adds nothing, which the count of 2 below confirms.
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_EXTRA_CHAIN_CERT, 0, nullptr), 0);
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("ec256")), 1);
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s->extra_certs, nullptr);
    ASSERT_EQ(s->extra_certs->count, 2);
    // The list is the connection's own, but it holds the same certificate objects, so the pointers
    // are equal.
    EXPECT_EQ(s->extra_certs->certs[0], a);
    EXPECT_EQ(s->extra_certs->certs[1], b);
    EXPECT_EQ(s->cert, set()) << "the connection shares the context's set";
    // Clearing the context's list leaves the connection's copy.
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_CLEAR_EXTRA_CHAIN_CERTS, 0, nullptr), 1);
    EXPECT_EQ(ctx->extra_certs, nullptr);
    EXPECT_EQ(s->extra_certs->count, 2);
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_CLEAR_EXTRA_CHAIN_CERTS, 0, nullptr), 1);
    EXPECT_EQ(s->extra_certs, nullptr);
    // A certificate can be added again after the list was cleared, and R_SSL_free then has a list
    // to release.
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_EXTRA_CHAIN_CERT, 0, a), 1);
    // The context goes first: the connection keeps the set alive.
    R_SSL_CTX_free(ctx);
    // Keeps TearDown from freeing the context a second time. From here on set() must not be
    // called, since it reads through ctx; the check below uses s->cert.
    ctx = nullptr;
    EXPECT_EQ(s->cert->count, 1);
    R_SSL_free(s);
}

TEST_F(CertSetTest, RefusalsLeaveTheSetAsItWas) {
    EXPECT_EQ(R_SSL_CTX_use_privatekey(ctx, nullptr), 0);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_USE_PRIVATEKEY, R_ERR_R_PASSED_A_NULL_PARAMETER));
    EXPECT_EQ(R_SSL_CTX_use_certificate(ctx, nullptr), 0);
    EXPECT_EQ(R_SSL_CTX_use_privatekey(nullptr, key("ec256")), 0);
    // An EC certificate whose key usage does not allow signing has no kind.
    EXPECT_EQ(R_SSL_CTX_use_certificate(ctx, cert("ecenc")), 0);
    // This code names SSL_SET_CERT, not the public call: the certificate passed the null check and
    // was refused while being filed.
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_SET_CERT, R_SSL_R_UNKNOWN_CERTIFICATE_TYPE));
    ASSERT_NE(set(), nullptr);
    // The set exists but is empty: none of the refused calls left a half-filled entry.
    EXPECT_EQ(set()->count, 0);
}

TEST_F(CertSetTest, RsaKeysAndCertificatesShareOneEntry) {
    // Unlike EC keys on different curves, RSA material stays in a single entry even when the keys
    // differ.
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("rsa1")), 1);
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("rsa1")), 1);
    ASSERT_EQ(set()->count, 1);
    EXPECT_EQ(set()->entries[0].kind, SSL_PKEY_RSA);
    EXPECT_NE(set()->entries[0].key, nullptr);
    // A second RSA certificate that does not match the key takes the entry
    // and drops the key; its own key then joins it.
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("rsa2")), 1);
    ASSERT_EQ(set()->count, 1);
    EXPECT_EQ(set()->entries[0].cert, certs.back());
    EXPECT_EQ(set()->entries[0].key, nullptr);
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("rsa2")), 1);
    EXPECT_EQ(set()->count, 1);
    EXPECT_NE(set()->entries[0].key, nullptr);
    EXPECT_EQ(set()->entries[0].cert, certs.back()) << "the matching key keeps the certificate";
    // An EC key beside it gets an entry of its own.
    ASSERT_EQ(R_SSL_CTX_use_privatekey(ctx, key("ec256")), 1);
    // The EC key has another kind than the RSA entry, so it opens entry 1 and becomes current.
    EXPECT_EQ(set()->count, 2);
    EXPECT_EQ(set()->current, 1);
}

// Context control 56's word reaches the RSA objects a connection's handshake makes, as their information 40103;
// a zero word, or a key of another type, leaves the object as it was.
TEST_F(CertSetTest, TheRsaWordOfControl56ReachesRsaObjects) {
    // Borrowed from the context; the test makes its signers with it and does not free it.
    R_CR_CTX* cr = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &cr), 0);
    const struct {
        long word;
        const char* key;
        int alg;
        int32_t want;
    } cases[] = {
        {0, "rsa1", R_CR_ID_SHA256_RSA, 0}, {1, "rsa1", R_CR_ID_SHA256_RSA, 1}, {1, "ec256", R_CR_ID_SHA256_ECDSA, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.word << c.key);
        // Set before R_SSL_new, so the connection made next is created from a context that already
        // has the word.
        R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_SET_RSA_BLINDING, c.word, nullptr);
        R_SSL* s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        R_CR* signer = nullptr;
        ASSERT_EQ(R_CR_new(cr, R_CR_CLASS_SIGNATURE, c.alg, 0, &signer), 0);
        ASSERT_EQ(R_CR_sign_init(signer, key(c.key)), 0);
        int32_t off = 0;
        // Starts from a known 0, so a 1 read back below can come only from ssl_apply_rsa_word.
        ASSERT_EQ(R_CR_set_info(signer, R_CR_INFO_ID_RSA_BLINDING, &off), 0);
        EXPECT_EQ(ssl_apply_rsa_word(signer, s, key(c.key)), 0);
        // Starts at -1, a value no row expects, so a query that writes nothing cannot pass as 0.
        int32_t got = -1;
        ASSERT_EQ(R_CR_get_info(signer, R_CR_INFO_ID_RSA_BLINDING, &got), 0);
        EXPECT_EQ(got, c.want);
        R_CR_free(signer);
        R_SSL_free(s);
    }
}

// The checked temporary-key controls of a context and of a connection, each
// with the key that passes and the refusal it gives.
TEST_F(CertSetTest, CheckedTemporaryKeysHonourSizeBoundsAndStrength) {
    R_PKEY* rsa = key("rsa1");
    // Pairs each control with the slot it fills. The slots for keys 2 and 3 directly follow
    // SSL_TMP_KEY_1, hence the + 1 and + 2.
    struct Case {
        int cmd;
        int slot;
    } cases[] = {{R_SSL_CTRL_TMP_DH, SSL_TMP_DH},
                 {R_SSL_CTRL_TMP_KEY_1, SSL_TMP_KEY_1},
                 {R_SSL_CTRL_TMP_KEY_2, SSL_TMP_KEY_1 + 1},
                 {R_SSL_CTRL_TMP_KEY_3, SSL_TMP_KEY_1 + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(R_SSL_CTX_ctrl(ctx, c.cmd, 0, nullptr), 0);
        EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTX_CTRL, R_ERR_R_PASSED_A_NULL_PARAMETER));
        R_SSL_ERR_clear();
        ASSERT_EQ(R_SSL_CTX_ctrl(ctx, c.cmd, 0, rsa), 1);
        ASSERT_NE(set()->tmp[c.slot].key, nullptr);
        EXPECT_NE(set()->tmp[c.slot].key, rsa) << "a copy is kept";
        EXPECT_EQ(R_PKEY_get_size(set()->tmp[c.slot].key), 2048);
    }
    // Above the maximum key size, then below the minimum strength: reason 216.
    ASSERT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_MAX_KEY_SIZE, 1024, nullptr), 1);
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_TMP_DH, 0, rsa), 0);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTX_CTRL, 216));
    // Raises the limit above 2048 again, so that the next refusal can only come from the strength.
    ASSERT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_MAX_KEY_SIZE, 4096, nullptr), 1);
    int32_t strength = 128;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTH_1, &strength), 0);
    R_SSL_ERR_clear();
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_TMP_KEY_1, 0, rsa), 0) << "RSA 2048 gives 112 bits";
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTX_CTRL, 216));
    // Takes the strength limit away again, so it plays no part in the connection checks below.
    strength = 0;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTH_1, &strength), 0);

    // A connection's checked key goes to a set of its own, a copy of the
    // context's: the context keeps its keys.
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cert, set());
    R_PKEY* small = key("rsa1024");
    // 1024 bits pass because no minimum size has been set on the connection yet; the same key is
    // refused further down once the minimum is 2048.
    ASSERT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_DH, 0, small), 1);
    ASSERT_NE(s->cert, set());
    EXPECT_EQ(R_PKEY_get_size(s->cert->tmp[SSL_TMP_DH].key), 1024);
    // The connection's slot now holds 1024 bits while the context's still holds the 2048-bit copy
    // from the loop, which shows that the sets are separate.
    EXPECT_EQ(R_PKEY_get_size(set()->tmp[SSL_TMP_DH].key), 2048);
    EXPECT_NE(s->cert->tmp[SSL_TMP_KEY_1].key, nullptr) << "the copy holds the context's other keys";
    ASSERT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_MIN_KEY_SIZE, 2048, nullptr), 1);
    R_SSL_ERR_clear();
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_KEY_3, 0, small), 0);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTRL, 216));
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_KEY_3, 0, nullptr), 0);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTRL, R_ERR_R_PASSED_A_NULL_PARAMETER));
    // Its own set now exists, so the temporary RSA key is taken.
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_RSA, 0, rsa), 1);
    EXPECT_NE(s->cert->tmp[SSL_TMP_RSA].key, nullptr);
    R_SSL_free(s);
}

// Storing the key would change the set that the context and its other connections use, so the
// control is refused while the set is shared. The last checks confirm that the connection still
// shares it and that the slot stayed empty.
TEST_F(CertSetTest, TemporaryRsaKeyOfAConnectionSharingTheContextSetIsRefused) {
    ASSERT_EQ(R_SSL_CTX_use_certificate(ctx, cert("rsa1")), 1);
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    R_SSL_ERR_clear();
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_TMP_RSA, 0, key("rsa1")), 0);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTRL, R_SSL_R_SSL_CERT_IS_DEFAULT));
    EXPECT_EQ(s->cert, set());
    EXPECT_EQ(set()->tmp[SSL_TMP_RSA].key, nullptr);
    R_SSL_free(s);
}

TEST_F(CertSetTest, ContextOnlyTemporaryKeys) {
    // 66 keeps a copy and refuses a null key.
    R_PKEY* rsa = key("rsa1");
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_RSA_COPY, 0, nullptr), 0);
    EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTX_CTRL, R_ERR_R_PASSED_A_NULL_PARAMETER));
    ASSERT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_RSA_COPY, 0, rsa), 1);
    EXPECT_NE(set()->tmp[SSL_TMP_RSA].key, rsa);
    // 61 and 67 take the caller's key over; the context frees it.
    R_PKEY* given = nullptr;
    // The next control takes ownership. Passing rsa itself would have it freed by both the context
    // and TearDown, so a duplicate is given and not recorded in keys.
    ASSERT_EQ(R_PKEY_dup_ef(rsa, nullptr, 0, &given), 0);
    ASSERT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_TMP_RSA, 0, given), 1);
    // The slot holds the very pointer that was passed, and the copy made by the control above is
    // replaced.
    EXPECT_EQ(set()->tmp[SSL_TMP_RSA].key, given);
    // given can be reused, since the first duplicate now belongs to the context.
    ASSERT_EQ(R_PKEY_dup_ef(rsa, nullptr, 0, &given), 0);
    ASSERT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_KEY, 0, given), 1);
    EXPECT_EQ(set()->tmp[SSL_TMP_KEY_67].key, given);
    // 68 and 69: EC keys of at least 256 and 384 bits; smaller ones give 1304.
    struct Case {
        int cmd;
        const char* name;
        int result;
        int slot;
    } cases[] = {{R_SSL_CTX_CTRL_TMP_ECDH_256, "ec256", 1, SSL_TMP_ECDH_256},
                 {R_SSL_CTX_CTRL_TMP_ECDH_256, "ec384", 1, SSL_TMP_ECDH_256},
                 {R_SSL_CTX_CTRL_TMP_ECDH_384, "ec256", 0, SSL_TMP_ECDH_384},
                 {R_SSL_CTX_CTRL_TMP_ECDH_384, "ec384", 1, SSL_TMP_ECDH_384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cmd));
        R_SSL_ERR_clear();
        R_PKEY* k = key(c.name);
        EXPECT_EQ(R_SSL_CTX_ctrl(ctx, c.cmd, 0, k), c.result);
        if (c.result == 1) {
            ASSERT_NE(set()->tmp[c.slot].key, nullptr);
            // In the second row this shows that the 384-bit key replaced the 256-bit key which the
            // first row had put into the same slot.
            EXPECT_EQ(R_PKEY_get_size(set()->tmp[c.slot].key), R_PKEY_get_size(k));
        } else {
            EXPECT_EQ(last_error(), R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL3_CTX_CTRL, 1304));
            EXPECT_EQ(set()->tmp[c.slot].key, nullptr);
        }
    }
}

}  // namespace
