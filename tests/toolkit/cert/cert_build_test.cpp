// Certificates built field by field and signed here (RSA PKCS #1 v1.5 and
// PSS, ECDSA P-256 and P-384, DSA) must pass `openssl verify` and show the
// same fields in `openssl x509 -text`; openssl-made certificates verify with
// their issuer's key and stop verifying when one signature byte flips.
#include "toolkit/cert/cert_test_util.h"

#include "r_cert.h"

namespace {

using certtest::Bytes;

// Builds and signs certificates with the toolkit and has the openssl command line judge them, then
// lets the toolkit judge certificates openssl made. A row of kBuildKinds supplies the key
// generation arguments and the signature algorithm; load_key turns the key file into a toolkit
// key, build sets the fields and signs last, and write_pem hands the result to openssl. The
// remaining tests cover refused signatures and fields, sharing, alternative names and the resource
// iterator. An ASSERT inside a void helper leaves only that helper, so tests look at
// HasFatalFailure or the returned pointer before going on.
struct BuildKind {
    const char* what;
    const char* genpkey;  /* openssl genpkey arguments */
    int alg;              /* our signature algorithm id */
    const char* ossl_alg; /* what openssl x509 -text names it */
};

// The order matters: other tests take row 0 as the RSA kind and row 2 as the P-256 kind. The DSA
// row names dsa.pem without a folder, so its command must run inside the folder where the fixture
// made that file.
const BuildKind kBuildKinds[] = {
    {"RSA PKCS1", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", R_CR_ID_SHA256_RSA, "sha256WithRSAEncryption"},
    {"RSA PSS", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", R_CR_ID_SHA256_RSA_PSS, "rsassaPss"},
    {"EC P-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", R_CR_ID_SHA256_ECDSA, "ecdsa-with-SHA256"},
    {"EC P-384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", R_CR_ID_SHA384_ECDSA, "ecdsa-with-SHA384"},
    {"DSA", "-paramfile dsa.pem", R_CR_ID_SHA256_DSA, "dsa_with_SHA256"},
};

// Owns the name and deletes it on each way out of a function. It must not be copied, as both
// copies would delete the same name.
struct Name {
    R_CERT_NAME* p = nullptr;
    ~Name() { R_CERT_NAME_delete(&p); }
};

// openssl genpkey writes each algorithm under the same PRIVATE KEY label, so one loader with
// R_PKEY_TYPE_ANY serves all kinds. On failure the function returns early, and callers see it in
// the key pointer or the test's failure state.
void load_key(const certtest::Env& env, const std::string& pem_path, R_PKEY** out) {
    R_PKEY_CTX* pkey_ctx = nullptr;
    ASSERT_EQ(R_CERT_CTX_get_info(env.ctx, R_CERT_CTX_INFO_PKEY_CTX, &pkey_ctx), 0);
    const Bytes der = certtest::pem_blocks(certtest::read_file(pem_path), "PRIVATE KEY").at(0);
    unsigned int used = 0;
    ASSERT_EQ(R_PKEY_from_binary_ef(pkey_ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                                    der.data(), &used, out),
              0);
}

// The value is passed by pointer and length, so it may contain zero octets, and text must live
// until the call returns. type is the ASN.1 tag number of the value.
int set_typed(R_CERT* cert, int id, int type, const std::string& text) {
    R_CERT_INFO_TYPED t{type, static_cast<uint32_t>(text.size()),
                        reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()))};
    return R_CERT_set_info(cert, id, &t);
}

// n is deleted on return, so callers use the _COPY ids, which leave the certificate independent of
// n.
int set_name(const certtest::Env& env, R_CERT* cert, int id, const char* text) {
    Name n;
    int st = R_CERT_NAME_from_text(env.ctx, nullptr, text, &n.p);
    if (st == 0) st = R_CERT_set_info(cert, id, n.p);
    return st;
}

/* An extension of the toolkit's table with a DER value. */
int add_ext(const certtest::Env& env, R_CERT* cert, int number, bool critical, const Bytes& value) {
    R_CERT_EXT* ext = nullptr;
    // The first status other than 0 skips the remaining steps and is returned, but the delete at
    // the end still runs.
    int st = r_cert_ext_new(env.lib, nullptr, 0, &ext);
    if (st == 0) st = r_cert_ext_set_number(ext, number);
    if (st == 0) st = r_cert_ext_set_critical(ext, critical ? 1 : 0);
    if (st == 0) st = r_cert_ext_set_value(ext, value.data(), static_cast<unsigned int>(value.size()));
    if (st == 0) st = R_CERT_set_info(cert, R_CERT_INFO_EXT_BY_INDEX, ext);
    r_cert_ext_delete(&ext);
    return st;
}

/* A certificate of subject over public_key, signed by signer. */
void build(const certtest::Env& env, const BuildKind& k, const char* subject, const char* issuer, R_PKEY* public_key,
           R_PKEY* signer, bool ca, const Bytes& serial, R_CERT** out) {
    // The certificate goes to out as soon as it exists, so the caller holds it even when a later
    // ASSERT ends this function.
    R_CERT* cert = nullptr;
    ASSERT_EQ(R_CERT_new(env.ctx, R_CERT_TYPE_X509, &cert), 0);
    *out = cert;
    int32_t version = 3;
    ASSERT_EQ(R_CERT_set_info(cert, R_CERT_INFO_VERSION, &version), 0);
    R_ITEM serial_item{static_cast<unsigned int>(serial.size()), const_cast<unsigned char*>(serial.data())};
    ASSERT_EQ(R_CERT_set_info(cert, R_CERT_INFO_SERIAL, &serial_item), 0);
    ASSERT_EQ(set_name(env, cert, R_CERT_INFO_ISSUER_COPY, issuer), 0);
    ASSERT_EQ(set_name(env, cert, R_CERT_INFO_SUBJECT_COPY, subject), 0);
    // 23 is UTCTime with a two-digit year and 24 is GeneralizedTime with four digits. X.509 uses
    // UTCTime through 2049, so the end date in 2051 needs the longer form.
    ASSERT_EQ(set_typed(cert, R_CERT_INFO_NOT_BEFORE, 23, "240101000000Z"), 0);
    ASSERT_EQ(set_typed(cert, R_CERT_INFO_NOT_AFTER, 24, "20510101000000Z"), 0);
    ASSERT_EQ(R_CERT_set_info(cert, R_CERT_INFO_PKEY, public_key), 0);
    if (ca) {
        // The value is a SEQUENCE of three octets holding BOOLEAN true, the cA flag. Without it
        // openssl verify would not accept this certificate as an issuer.
        ASSERT_EQ(add_ext(env, cert, R_CERT_EXT_BASIC_CONSTRAINTS, true, {0x30, 0x03, 0x01, 0x01, 0xff}), 0);
        // The bits count from the top of the octet: keyCertSign is bit 5, or 0x04, and cRLSign is
        // bit 6, or 0x02.
        int32_t bits = 0x06; /* keyCertSign, cRLSign */
        ASSERT_EQ(R_CERT_set_info(cert, R_CERT_INFO_KEY_USAGE, &bits), 0);
    } else {
        /* subjectAltName dNSName "leaf.example" */
        const std::string dns = "leaf.example";
        // 0x82 is context tag 2, dNSName. The name has 12 octets, so the outer length is 14; these
        // one-octet lengths hold only for names of up to 125 octets.
        Bytes san = {0x30, static_cast<unsigned char>(dns.size() + 2), 0x82, static_cast<unsigned char>(dns.size())};
        san.insert(san.end(), dns.begin(), dns.end());
        ASSERT_EQ(add_ext(env, cert, R_CERT_EXT_SUBJECT_ALT_NAME, false, san), 0);
    }
    // Signing comes last because changing a field afterwards drops the signature.
    ASSERT_EQ(R_CERT_sign(cert, signer, k.alg), 0) << k.what;
}

// openssl itself converts the DER to PEM, so it has to parse the toolkit's encoding before any
// verification.
void write_pem(const certtest::TempDir& dir, const std::string& name, R_CERT* cert) {
    const Bytes der = certtest::to_binary(cert);
    certtest::write_file(dir.file(name + ".der"), std::string(der.begin(), der.end()));
    certtest::run("openssl x509 -inform DER -in '" + dir.file(name + ".der") + "' -out '" + dir.file(name + ".pem") +
                  "'");
}

// The return value says whether the check could be made, and result holds its answer: 1 for a
// match, 0 for none. Starting from -1 shows when a call leaves result unwritten.
int verify_with(R_CERT* cert, R_PKEY* key, int* result) {
    *result = -1;
    return R_CERT_verify_signature(cert, key, result);
}

/* Every kind of key in a private folder: the DSA parameters the kinds'
 * key generation reads are made once per test. */
class CertBuildKinds : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        certtest::run(cd +
                      "openssl genpkey -quiet -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.pem");
    }
    certtest::Env env;
    certtest::TempDir dir;
    // Must stay below dir: members are initialised in the order they are declared, and this one
    // reads dir.path.
    const std::string cd = "cd '" + dir.path + "' && ";
};

TEST_F(CertBuildKinds, SignedHereVerifiesWithOpenssl) {
    for (const BuildKind& k : kBuildKinds) {
        SCOPED_TRACE(k.what);
        // Both key files are overwritten for each kind. The two DSA keys share the parameters in
        // dsa.pem.
        certtest::run(cd + "openssl genpkey -quiet " + k.genpkey + " -out ca.key && openssl genpkey -quiet " +
                      k.genpkey + " -out leaf.key");
        certtest::Key ca_key, leaf_key;
        load_key(env, dir.file("ca.key"), &ca_key.p);
        load_key(env, dir.file("leaf.key"), &leaf_key.p);
        // An ASSERT failing in load_key does not stop this test; the null check does.
        ASSERT_NE(ca_key.p, nullptr);
        certtest::Cert ca, leaf;
        // Subject and issuer are the same text and the same key is used twice, which makes this
        // the self-signed root.
        build(env, k, "CN=Halv Test CA,O=Halv", "CN=Halv Test CA,O=Halv", ca_key.p, ca_key.p, true, {0x01, 0x23},
              &ca.p);
        // The issuer text repeats the CA's subject, as openssl finds the issuer by name. The
        // serial's leading 00 keeps the INTEGER positive, because 9a has its top bit set; 0x9a41
        // is the 39489 expected below.
        build(env, k, "CN=leaf.example,OU=Ops,O=Halv", "CN=Halv Test CA,O=Halv", leaf_key.p, ca_key.p, false,
              {0x00, 0x9a, 0x41}, &leaf.p);
        if (HasFatalFailure()) return;
        write_pem(dir, "ca", ca.p);
        write_pem(dir, "leaf", leaf.p);
        // openssl also checks that the CA may sign certificates, so this covers the two CA
        // extensions as well as the signature.
        const std::string verified = certtest::run(cd + "openssl verify -CAfile ca.pem leaf.pem");
        EXPECT_NE(verified.find("leaf.pem: OK"), std::string::npos) << verified;

        const std::string text = certtest::run(cd + "openssl x509 -noout -text -in leaf.pem");
        EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
        EXPECT_NE(text.find("Serial Number: 39489 (0x9a41)"), std::string::npos) << text;
        // The text given to build starts with CN, but the encoding starts with O, and openssl
        // prints in encoding order. The spacing around the equals sign is the tool's own.
        EXPECT_NE(text.find("Subject: O = Halv, OU = Ops, CN = leaf.example"), std::string::npos) << text;
        EXPECT_NE(text.find("Issuer: O = Halv, CN = Halv Test CA"), std::string::npos) << text;
        EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2024 GMT"), std::string::npos) << text;
        EXPECT_NE(text.find("Not After : Jan  1 00:00:00 2051 GMT"), std::string::npos) << text;
        EXPECT_NE(text.find("DNS:leaf.example"), std::string::npos) << text;
        EXPECT_NE(text.find(k.ossl_alg), std::string::npos) << text;

        /* Our own check agrees; the leaf does not verify with its own key. */
        int result = -1;
        EXPECT_EQ(verify_with(leaf.p, ca_key.p, &result), 0);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(verify_with(ca.p, ca_key.p, &result), 0);
        EXPECT_EQ(result, 1);
        // A wrong key can show up as a badly formed signature or as a plain mismatch, so both
        // answers are accepted. Status 0 with result 1 is not.
        const int st = verify_with(leaf.p, leaf_key.p, &result);
        EXPECT_TRUE(st == R_ERROR_BAD_DATA || (st == 0 && result == 0)) << st << " " << result;

        /* What we wrote decodes to the same bytes. */
        const Bytes der = certtest::to_binary(leaf.p);
        certtest::Cert back;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &back.p),
                  0);
        // Encoding the decoded certificate again must give the same octets, or its signature would
        // no longer cover them.
        EXPECT_EQ(certtest::to_binary(back.p), der);
        int32_t alg = 0;
        // The algorithm is stored twice, inside the signed part and next to the signature, and
        // X.509 requires the two to agree.
        ASSERT_EQ(R_CERT_get_info(back.p, R_CERT_INFO_INNER_ALG_ID, &alg), 0);
        EXPECT_EQ(alg, k.alg);
        ASSERT_EQ(R_CERT_get_info(back.p, R_CERT_INFO_OUTER_ALG_ID, &alg), 0);
        EXPECT_EQ(alg, k.alg);
    }
}

// openssl-made certificates: verified with the issuer's key through the
// certificate's own method; one flipped signature byte fails.
TEST_F(CertBuildKinds, OpensslMadeVerifyAndFlippedSignatureFails) {
    for (const BuildKind& k : kBuildKinds) {
        SCOPED_TRACE(k.what);
        // The PSS row has an ordinary RSA key, for which openssl would sign with PKCS #1 v1.5
        // unless told otherwise. The salt length of 32 equals the SHA-256 digest length.
        const std::string pss =
            k.alg == R_CR_ID_SHA256_RSA_PSS ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32" : "";
        // The digest has to follow the row, because openssl gets it from the command line and not
        // from k.alg.
        const std::string digest = k.alg == R_CR_ID_SHA384_ECDSA ? " -sha384" : " -sha256";
        // The steps are joined by && so that a failing one stops the chain. The leaf goes through
        // a request, as the CA key and not its own must sign it.
        certtest::run(cd + "openssl genpkey -quiet " + k.genpkey + " -out ca.key && openssl genpkey -quiet " +
                      k.genpkey + " -out leaf.key && openssl req -x509 -new -key ca.key -subj /CN=ossl-ca -days 3" +
                      digest + pss +
                      " -out ca.pem && openssl req -new -key leaf.key -subj /CN=ossl-leaf -out leaf.csr" +
                      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 -outform DER" +
                      digest + pss + " -out leaf.der");
        const std::string raw = certtest::read_file(dir.file("leaf.der"));
        Bytes der(raw.begin(), raw.end());
        certtest::Key ca_key, leaf_key;
        load_key(env, dir.file("ca.key"), &ca_key.p);
        load_key(env, dir.file("leaf.key"), &leaf_key.p);
        certtest::Cert leaf;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &leaf.p),
                  0);
        int result = -1;
        // The untouched certificate has to verify first, so that the flipped bit is the only
        // possible cause of the later failure.
        EXPECT_EQ(verify_with(leaf.p, ca_key.p, &result), 0);
        EXPECT_EQ(result, 1);

        /* The last signature byte is part of the signature in every kind
         * (the s INTEGER's last octet for DSA and ECDSA). */
        der.back() ^= 0x01;
        certtest::Cert flipped;
        // Changing one bit leaves all lengths and tags as they were, so the certificate still
        // decodes and only the signature check can notice.
        ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &flipped.p),
                  0);
        // The signature is still well formed, so the call succeeds and reports a mismatch, not
        // R_ERROR_BAD_DATA.
        EXPECT_EQ(verify_with(flipped.p, ca_key.p, &result), 0);
        EXPECT_EQ(result, 0);
    }
}

// Signature shapes are checked before any arithmetic: an RSA signature one
// byte short and a DSA-style signature with a needless leading zero give
// R_ERROR_BAD_DATA; a key of another type leaves the result 0.
TEST(CertBuild, SignatureShapeAndKeyType) {
    // env is declared first so that it is destroyed last, after the keys and certificates made
    // from it.
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string cd = "cd '" + dir.path + "' && ";
    certtest::run(cd + "openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key && " +
                  "openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key");
    certtest::Key rsa, ec;
    load_key(env, dir.file("rsa.key"), &rsa.p);
    load_key(env, dir.file("ec.key"), &ec.p);
    for (const BuildKind* k : {&kBuildKinds[0], &kBuildKinds[2]}) {
        SCOPED_TRACE(k->what);
        R_PKEY* key = k == &kBuildKinds[0] ? rsa.p : ec.p;
        certtest::Cert c;
        build(env, *k, "CN=shape", "CN=shape", key, key, false, {0x05}, &c.p);
        if (HasFatalFailure()) return;
        R_CERT_INFO_TYPED sig{};
        ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_SIGNATURE, &sig), 0);
        // A copy, so that the edits below do not touch the certificate's own octets.
        Bytes bad(sig.data, sig.data + sig.len);
        if (k == &kBuildKinds[0]) {
            // A 2048-bit key makes signatures of 256 octets; this leaves 255.
            bad.pop_back();
        } else {
            /* r gains a needless leading zero octet */
            ASSERT_EQ(bad[2], 0x02);
            // The signature is 30, length, 02, length of r, then r, so r starts at index 4. The
            // extra octet raises both lengths by one: 30 44 02 20 becomes 30 45 02 21. With P-256
            // the content stays under 128 octets, so each length is a single octet.
            bad.insert(bad.begin() + 4, 0x00);
            bad[3] = static_cast<unsigned char>(bad[3] + 1);
            bad[1] = static_cast<unsigned char>(bad[1] + 1);
        }
        // 3 is the tag number of BIT STRING, the type of a certificate's signature field.
        R_CERT_INFO_TYPED t{3, static_cast<uint32_t>(bad.size()), bad.data()};
        ASSERT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_SIGNATURE, &t), 0);
        int result = -1;
        // result goes from -1 to 0 although the call fails, so a caller who reads only result
        // still sees a refusal.
        EXPECT_EQ(verify_with(c.p, key, &result), R_ERROR_BAD_DATA);
        EXPECT_EQ(result, 0);
        R_PKEY* other = k == &kBuildKinds[0] ? ec.p : rsa.p;
        // The signature is still malformed, yet the status is 0: the key's type is compared before
        // the signature's shape is looked at.
        EXPECT_EQ(verify_with(c.p, other, &result), 0);
        EXPECT_EQ(result, 0);
        // Verifying with a key of the wrong type is a plain no, but signing with one is an error.
        EXPECT_EQ(R_CERT_sign(c.p, other, k->alg), R_ERROR_BAD_VALUE);
    }
}

// Fields: a shared certificate refuses every change; a changed field drops
// the signature until signed again; caller-kept items survive a new DER.
TEST(CertBuild, SharedRefusesAndChangesDropSignature) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    certtest::run("cd '" + dir.path + "' && openssl genpkey -quiet -algorithm EC -pkeyopt " +
                  "ec_paramgen_curve:P-256 -out k.key");
    certtest::Key key;
    load_key(env, dir.file("k.key"), &key.p);
    certtest::Cert c;
    build(env, kBuildKinds[2], "CN=one", "CN=one", key.p, key.p, false, {0x01}, &c.p);
    if (HasFatalFailure()) return;
    // Kept to show that refused changes leave the encoding alone, and used again below as a
    // complete replacement DER.
    const Bytes signed_der = certtest::to_binary(c.p);

    // The second reference makes the certificate shared, and from here until the delete below each
    // change must be refused.
    ASSERT_EQ(R_CERT_ctrl(c.p, R_CERT_CTRL_ADD_REF, nullptr), 0);
    int32_t version = 1;
    EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_VERSION, &version), R_ERROR_DENIED);
    EXPECT_EQ(set_name(env, c.p, R_CERT_INFO_SUBJECT_COPY, "CN=two"), R_ERROR_DENIED);
    EXPECT_EQ(R_CERT_sign(c.p, key.p, R_CR_ID_SHA256_ECDSA), R_ERROR_DENIED);
    EXPECT_EQ(certtest::to_binary(c.p), signed_der);
    // Gives back only the added reference. c.p stays valid and, having a single holder again, can
    // be changed.
    R_CERT_delete(c.p);

    ASSERT_EQ(set_name(env, c.p, R_CERT_INFO_SUBJECT_COPY, "CN=two"), 0);
    R_CERT_INFO_TYPED t{};
    // The name change has dropped the signature, so there is no signature tail left to return.
    EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_SIG_TAIL, &t), R_ERROR_NOT_FOUND);
    EXPECT_EQ(certtest::subject_text(c.p, false), "CN=two");
    // Version 4 is refused by value, not by sharing, and the certificate can still be signed
    // afterwards.
    version = 4;
    EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_VERSION, &version), R_ERROR_BAD_VALUE);
    ASSERT_EQ(R_CERT_sign(c.p, key.p, R_CR_ID_SHA256_ECDSA), 0);
    int result = 0;
    EXPECT_EQ(verify_with(c.p, key.p, &result), 0);
    EXPECT_EQ(result, 1);

    /* A caller-kept item survives replacing the whole DER. */
    unsigned char kept[] = {'k', 'e', 'p', 't'};
    R_ITEM item{sizeof kept, kept};
    ASSERT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_CALLER_FIRST, &item), 0);
    // 16 is the tag number of SEQUENCE, the outermost type of a certificate.
    R_CERT_INFO_TYPED whole{16, static_cast<uint32_t>(signed_der.size()),
                            const_cast<unsigned char*>(signed_der.data())};
    // This brings back the first signed state, which is why the subject reads CN=one again and no
    // longer CN=two.
    ASSERT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_ENCODING, &whole), 0);
    EXPECT_EQ(certtest::to_binary(c.p), signed_der);
    EXPECT_EQ(certtest::subject_text(c.p, false), "CN=one");
    R_ITEM back{0, nullptr};
    ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_CALLER_FIRST, &back), 0);
    EXPECT_EQ(Bytes(back.data, back.data + back.len), Bytes(kept, kept + sizeof kept));

    /* A malformed name or key is refused before it reaches the encoding. */
    const std::string not_a_name = "\x30\x03\x02\x01\x01";
    // The octets are valid DER, a SEQUENCE holding the INTEGER 1, but a name must hold SETs.
    EXPECT_EQ(set_typed(c.p, R_CERT_INFO_SUBJECT, 16, not_a_name), R_ERROR_BAD_DATA);
    // The header announces 5 octets and only 1 follows.
    EXPECT_EQ(set_typed(c.p, R_CERT_INFO_SPKI, 16, std::string("\x30\x05\x01", 3)), R_ERROR_BAD_DATA);
    // The text is a valid time, but 4 is the tag number of OCTET STRING, which is not a time type.
    EXPECT_EQ(set_typed(c.p, R_CERT_INFO_NOT_BEFORE, 4, "240101000000Z"), R_ERROR_BAD_DATA);

    /* An empty certificate cannot be encoded. */
    certtest::Cert empty;
    ASSERT_EQ(R_CERT_new(env.ctx, R_CERT_TYPE_X509, &empty.p), 0);
    int32_t three = 3;
    // Only the version is set, so names, dates and key are absent; both reading the part to be
    // signed and signing it must refuse.
    ASSERT_EQ(R_CERT_set_info(empty.p, R_CERT_INFO_VERSION, &three), 0);
    EXPECT_EQ(R_CERT_get_info(empty.p, R_CERT_INFO_TBS, &t), R_ERROR_INIT_NOT_CALLED);
    EXPECT_EQ(R_CERT_sign(empty.p, key.p, R_CR_ID_SHA256_ECDSA), R_ERROR_INIT_NOT_CALLED);
}

}  // namespace

namespace {

// The first names of the alternative-name extensions, read from the
// certificate's own list.
TEST(CertBuild, AlternativeNameAccessors) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The e-mail entry stands before the DNS names and there are two of these, so the lookups
    // below must pick by kind and then take the first match.
    certtest::run("cd '" + dir.path + "' && openssl genpkey -quiet -algorithm EC -pkeyopt " +
                  "ec_paramgen_curve:P-256 -out k.pem && openssl req -x509 -new -key k.pem -subj /CN=alt -days 2 " +
                  "-addext subjectAltName=email:a@example,DNS:one.example,DNS:two.example,IP:10.1.2.3 " +
                  "-addext issuerAltName=DNS:issuer.example -outform DER -out c.der");
    const std::string raw = certtest::read_file(dir.file("c.der"));
    certtest::Cert c;
    unsigned int used = 0;
    ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(raw.size()),
                                 reinterpret_cast<const unsigned char*>(raw.data()), &used, &c.p),
              0);
    // An IP address comes back as its four raw octets, not as text. The issuer extension holds
    // only a DNS name, so asking it for an e-mail gives R_ERROR_NOT_FOUND.
    const struct {
        int id;
        Bytes want;
        int status;
    } cases[] = {
        {R_CERT_INFO_SAN_DNS, Bytes{'o', 'n', 'e', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}, 0},
        {R_CERT_INFO_SAN_EMAIL, Bytes{'a', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}, 0},
        {R_CERT_INFO_SAN_IP, Bytes{10, 1, 2, 3}, 0},
        {R_CERT_INFO_IAN_DNS, Bytes{'i', 's', 's', 'u', 'e', 'r', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}, 0},
        {R_CERT_INFO_IAN_EMAIL, Bytes{}, R_ERROR_NOT_FOUND},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.id);
        R_ITEM item{0, nullptr};
        // The status is compared with the row's own, so the missing entry is as much an expected
        // answer as the found ones.
        ASSERT_EQ(R_CERT_get_info(c.p, k.id, &item), k.status);
        if (k.status == 0) {
            EXPECT_EQ(Bytes(item.data, item.data + item.len), k.want);
        }
    }
    /* Copied out as bytes; ids that answer numbers or pointers are refused
     * rather than read as a length. */
    unsigned char buf[64];
    unsigned int len = 0;
    // The last argument is the room in buf, and len receives the number of octets written.
    ASSERT_EQ(R_CERT_get_info_bytes(c.p, R_CERT_INFO_SAN_IP, buf, &len, sizeof buf), 0);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{10, 1, 2, 3}));
    for (int id : {R_CERT_INFO_CTX, R_CERT_INFO_INNER_ALG_PARAMS, R_CERT_INFO_VERSION, R_CERT_INFO_PKEY})
        EXPECT_EQ(R_CERT_get_info_bytes(c.p, id, buf, &len, sizeof buf), R_ERROR_BAD_TYPE) << id;
}

// The resource iterator over the built-in resource lists: nothing provides
// certificate sources, so the first next ends the walk.
TEST(CertBuild, ResourceIteratorEndsAtOnce) {
    certtest::Env env;
    const void* table = nullptr;
    // The kind table yields the iterator's methods as an untyped pointer, and the calls below go
    // through it.
    ASSERT_EQ(r_cert_kind_table(R_CERT_KIND_ITERATOR, 0, &table), 0);
    const R_CERT_ITER_METHOD* m = static_cast<const R_CERT_ITER_METHOD*>(table);
    R_CERT_ITER* it = nullptr;
    ASSERT_EQ(m->iter_new(env.lib, nullptr, nullptr, &it), 0);
    // A null iterator and an unknown control number are told apart by their status.
    EXPECT_EQ(m->ctrl(nullptr, R_CERT_ITER_NEXT, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(m->ctrl(it, 10099, nullptr), R_ERROR_BAD_TYPE);
    int dummy = 0;
    EXPECT_EQ(m->get_info(it, 1, &dummy), R_ERROR_NOT_SUPPORTED);
    // Asking for the next entry before the start gives the same status as an exhausted walk, so
    // callers cannot tell the two apart by it.
    EXPECT_EQ(m->ctrl(it, R_CERT_ITER_NEXT, &dummy), R_ERROR_NOT_FOUND) << "not started";
    ASSERT_EQ(m->ctrl(it, R_CERT_ITER_START, nullptr), 0);
    EXPECT_EQ(m->ctrl(it, R_CERT_ITER_NEXT, &dummy), R_ERROR_NOT_FOUND);
    EXPECT_EQ(m->iter_free(it), 0);
    /* Only type bit 0 reaches the iterator; other kinds answer as before. */
    EXPECT_EQ(r_cert_kind_table(R_CERT_KIND_ITERATOR, 0x2, &table), R_ERROR_NOT_FOUND);
    EXPECT_EQ(r_cert_kind_table(18, 0, &table), R_ERROR_NOT_FOUND);
}

}  // namespace
