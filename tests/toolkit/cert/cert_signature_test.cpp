// Streamed signatures over certificates: the to-be-signed bytes of
// openssl-made certificates (RSA, EC P-256 and P-384, DSA) fed in pieces to a
// verifier with the certificate's own key, and signed again with the
// openssl-made private key and checked by `openssl dgst -verify`.
#include "source/common/crypto/r_cr_int.h"
#include "toolkit/cert/cert_test_util.h"

namespace {

using certtest::Bytes;

// One row per signature kind. The strings are pasted into openssl command lines, while alg picks
// the matching algorithm on the library side, so digest and alg must name the same hash or the two
// sides cannot agree.
struct SigKind {
    const char* what;
    const char* genpkey; /* openssl genpkey arguments */
    const char* digest;  /* openssl digest option */
    int alg;             /* signature algorithm id */
};

// The DSA row reads dsa.pem by a relative name, so its command works only in the temporary folder
// and only after the test has written that parameter file.
const SigKind kSigKinds[] = {
    {"RSA", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "sha256", R_CR_ID_SHA256_RSA},
    {"EC P-256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "sha256", R_CR_ID_SHA256_ECDSA},
    {"EC P-384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", "sha384", R_CR_ID_SHA384_ECDSA},
    {"DSA", "-paramfile dsa.pem", "sha256", R_CR_ID_SHA256_DSA},
};

// Owns one R_CR and deletes it at scope end, so a failed ASSERT that returns early still releases
// it.
struct Cr {
    R_CR* p = nullptr;
    ~Cr() { R_CR_delete(&p); }
};

// Fetches the crypto context held by the certificate context. EXPECT is used because ASSERT cannot
// stand in a function that returns a value, so a failure is recorded and the test goes on.
R_CR_CTX* cr_ctx(const certtest::Env& env) {
    R_CR_CTX* cr = nullptr;
    EXPECT_EQ(R_CERT_CTX_get_info(env.ctx, R_CERT_CTX_INFO_CR_CTX, &cr), 0);
    return cr;
}

/* Feeds data in three uneven pieces (one of them empty). */
int feed(R_CR* obj, const Bytes& data) {
    // With b equal to a, the middle update has length zero. For 100 bytes the pieces are 33, 0 and
    // 67, and the result must equal that of one unbroken message.
    const size_t a = data.size() / 3, b = a;
    int st = r_ck_signature_update(obj, data.data(), static_cast<unsigned int>(a));
    if (st == 0) st = r_ck_signature_update(obj, data.data() + a, static_cast<unsigned int>(b - a));
    if (st == 0) st = r_ck_signature_update(obj, data.data() + b, static_cast<unsigned int>(data.size() - b));
    return st;
}

// Reads one typed field of a certificate and copies its bytes into a vector, so the test can alter
// or keep them without touching the certificate's data.
Bytes typed(R_CERT* cert, int id) {
    R_CERT_INFO_TYPED t{};
    EXPECT_EQ(R_CERT_get_info(cert, id, &t), 0);
    return Bytes(t.data, t.data + t.len);
}

TEST(CertSignature, StreamedVerifyAndSignAgainstOpenssl) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string cd = "cd '" + dir.path + "' && ";
    // DSA keys are made from a parameter set, so it is generated once here, before the loop
    // reaches the DSA row.
    certtest::run(cd + "openssl genpkey -quiet -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.pem");
    R_PKEY_CTX* pkey_ctx = nullptr;
    ASSERT_EQ(R_CERT_CTX_get_info(env.ctx, R_CERT_CTX_INFO_PKEY_CTX, &pkey_ctx), 0);

    for (const SigKind& k : kSigKinds) {
        SCOPED_TRACE(k.what);
        // Each round overwrites k.pem, pub.pem and c.pem. The steps are chained with &&, so the
        // first failing one stops the rest and its exit status reaches run.
        certtest::run(
            cd + "openssl genpkey -quiet " + k.genpkey + " -out k.pem && openssl pkey -in k.pem -outform DER " +
            "-out k.der && openssl pkey -in k.pem -pubout -out pub.pem && openssl req -x509 -new -key k.pem " +
            "-subj /CN=signer -days 2 -" + k.digest + " -out c.pem");
        const std::vector<Bytes> blocks = certtest::pem_blocks(certtest::read_file(dir.file("c.pem")), "CERTIFICATE");
        ASSERT_EQ(blocks.size(), 1u);
        certtest::Cert cert;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(blocks[0].size()),
                                     blocks[0].data(), &used, &cert.p),
                  0);
        // The signed part and the signature are taken from the parsed certificate, so the check
        // covers the library's field boundaries as well as its arithmetic.
        const Bytes tbs = typed(cert.p, R_CERT_INFO_TBS);
        Bytes sig = typed(cert.p, R_CERT_INFO_SIGNATURE);
        ASSERT_FALSE(tbs.empty());
        ASSERT_FALSE(sig.empty());
        R_PKEY* pub = nullptr;
        ASSERT_EQ(R_CERT_get_pkey(cert.p, 0, &pub), 0);

        /* The certificate's own signature checks out over its signed part,
         * and fails when one byte of that part changes. */
        Cr verifier;
        ASSERT_EQ(R_CR_new_ef(cr_ctx(env), nullptr, R_CR_CLASS_SIGNATURE, k.alg, 0, &verifier.p), 0);
        ASSERT_EQ(R_CR_verify_init(verifier.p, pub), 0);
        ASSERT_EQ(feed(verifier.p, tbs), 0);
        // The length is passed by address, so it is set from the real signature size before each
        // final call.
        unsigned int sig_len = static_cast<unsigned int>(sig.size());
        // Starting from -1 means a final call that never writes the result cannot pass the zero
        // check below.
        int result = -1;
        ASSERT_EQ(r_ck_signature_final(verifier.p, sig.data(), &sig_len, &result), 0);
        EXPECT_EQ(result, 0);
        Bytes bad = tbs;
        // Flips the lowest bit of the middle byte. The earlier check that tbs is not empty keeps
        // this index valid.
        bad[bad.size() / 2] ^= 0x01;
        // The same object is initialised again for a second message, which also shows that nothing
        // of the first one carries over.
        ASSERT_EQ(R_CR_verify_init(verifier.p, pub), 0);
        ASSERT_EQ(feed(verifier.p, bad), 0);
        // Here the start value is 0, the accepting one, so the test passes only if final returns
        // an error or itself writes a non-zero result.
        result = 0;
        sig_len = static_cast<unsigned int>(sig.size());
        const int st = r_ck_signature_final(verifier.p, sig.data(), &sig_len, &result);
        EXPECT_TRUE(st != 0 || result != 0) << "a changed message verified";

        /* Sign the same bytes with the private key; openssl checks it. */
        const Bytes key_der = certtest::pem_blocks(certtest::read_file(dir.file("k.pem")), "PRIVATE KEY").at(0);
        R_PKEY* priv = nullptr;
        ASSERT_EQ(R_PKEY_from_binary_ef(pkey_ctx, nullptr, 0, R_PKEY_TYPE_ANY,
                                        static_cast<unsigned int>(key_der.size()), key_der.data(), &used, &priv),
                  0);
        Cr signer;
        ASSERT_EQ(R_CR_new_ef(cr_ctx(env), nullptr, R_CR_CLASS_SIGNATURE, k.alg, 0, &signer.p), 0);
        ASSERT_EQ(R_CR_sign_init(signer.p, priv), 0);
        ASSERT_EQ(feed(signer.p, tbs), 0);
        // On entry mine_len holds the room in the buffer, on return the signature's true length. A
        // 2048-bit RSA signature takes 256 bytes, and the DSA and EC ones are shorter, so 1024 is
        // ample.
        Bytes mine(1024);
        unsigned int mine_len = static_cast<unsigned int>(mine.size());
        result = -1;
        ASSERT_EQ(r_ck_signature_final(signer.p, mine.data(), &mine_len, &result), 0);
        EXPECT_EQ(result, 0);
        // Cuts off the unused tail, since openssl must be given exactly the signature bytes.
        mine.resize(mine_len);
        certtest::write_file(dir.file("tbs.bin"), std::string(tbs.begin(), tbs.end()));
        certtest::write_file(dir.file("sig.bin"), std::string(mine.begin(), mine.end()));
        const std::string out =
            certtest::run(cd + "openssl dgst -" + k.digest + " -verify pub.pem -signature sig.bin tbs.bin");
        // The printed text is checked as well as the exit status that run already tests, and it is
        // shown when the check fails.
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

        /* And the streamed verifier accepts it too. */
        ASSERT_EQ(R_CR_verify_init(verifier.p, pub), 0);
        // The verifier last saw the altered message, so this also proves that a refused signature
        // does not spoil the object for later use.
        ASSERT_EQ(feed(verifier.p, tbs), 0);
        result = -1;
        ASSERT_EQ(r_ck_signature_final(verifier.p, mine.data(), &mine_len, &result), 0);
        EXPECT_EQ(result, 0);
        R_PKEY_delete(&priv);
        R_PKEY_delete(&pub);
    }
}

TEST(CertSignature, StreamedCallsRefuseWrongUse) {
    certtest::Env env;
    Cr sig, digest;
    ASSERT_EQ(R_CR_new_ef(cr_ctx(env), nullptr, R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256_RSA, 0, &sig.p), 0);
    ASSERT_EQ(R_CR_new_ef(cr_ctx(env), nullptr, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &digest.p), 0);
    const unsigned char data[4] = {1, 2, 3, 4};
    unsigned char out[512];
    unsigned int out_len = sizeof out;
    int result = 0;

    /* Null data with a length, before any init, on another class. */
    EXPECT_EQ(r_ck_signature_update(sig.p, nullptr, 4), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_ck_signature_update(sig.p, data, sizeof data), R_ERROR_INIT_NOT_CALLED);
    EXPECT_EQ(r_ck_signature_final(sig.p, out, &out_len, &result), R_ERROR_INIT_NOT_CALLED);
    // The digest object is initialised first, so the refusals below can only come from its class
    // and not from a missing init.
    ASSERT_EQ(R_CR_digest_init(digest.p), 0);
    EXPECT_EQ(r_ck_signature_update(digest.p, data, sizeof data), R_ERROR_BAD_TYPE);
    EXPECT_EQ(r_ck_signature_final(digest.p, out, &out_len, &result), R_ERROR_BAD_TYPE);
    EXPECT_EQ(r_ck_signature_update(nullptr, data, sizeof data), R_ERROR_NULL_ARG);

    /* Final needs its buffer, length and result. */
    EXPECT_EQ(r_ck_signature_final(sig.p, nullptr, &out_len, &result), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_ck_signature_final(sig.p, out, nullptr, &result), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_ck_signature_final(sig.p, out, &out_len, nullptr), R_ERROR_NULL_ARG);
}

}  // namespace
