// PKCS #10 requests: openssl-made requests (RSA, EC, DSA; challengePassword,
// unstructuredName and a subjectAltName through -addext) decode, verify with
// their own key, re-encode byte for byte and show their SAN; a request built
// here keeps its challengePassword beside the extensionRequest, passes
// `openssl req -verify` and `openssl x509 -req` issues a certificate from it.
#include "toolkit/cert/cert_der.h"
#include "toolkit/cert/cert_test_util.h"

#include "r_cert.h"

namespace {

using certtest::Bytes;
using certtest::cat;
using certtest::tlv;

// prompt = no makes openssl take the [dn] and [attrs] values as they stand and not ask for them.
// The order of CN and O matters to the subject check below, which expects the text with O first.
const char kReqConfig[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "attributes = attrs\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = req.example\n"
    "O = Halv\n"
    "[attrs]\n"
    "challengePassword = sesame123\n"
    "unstructuredName = halv unit\n";

// On success the caller owns *out and must delete it. The count of bytes used is not passed on.
int decode_req(const certtest::Env& env, const Bytes& der, R_CERT** out) {
    unsigned int used = 0;
    return R_CERT_REQ_from_binary(env.ctx, R_CERT_REQ_FLAG_DEFAULT, static_cast<unsigned int>(der.size()), der.data(),
                                  &used, out);
}

// Building from iterators keeps the NUL bytes that DER can contain.
Bytes read_bytes(const std::string& path) {
    const std::string s = certtest::read_file(path);
    return Bytes(s.begin(), s.end());
}

/* The first dNSName of the request's subjectAltName. */
std::string san_dns(R_CERT* req) {
    // The extension object needs a library context, which is fetched through the request's own
    // certificate context so that callers pass the request alone.
    R_CERT_EXT* ext = nullptr;
    R_CERT_CTX* ctx = nullptr;
    EXPECT_EQ(R_CERT_get_info(req, R_CERT_INFO_CTX, &ctx), 0);
    R_LIB_CTX* lib = nullptr;
    EXPECT_EQ(R_CERT_CTX_get_info(ctx, R_CERT_CTX_INFO_LIB_CTX, &lib), 0);
    EXPECT_EQ(r_cert_ext_new(lib, nullptr, 0, &ext), 0);
    std::string out;
    if (R_CERT_get_info(req, R_CERT_EXT_SUBJECT_ALT_NAME, ext) == 0) {
        R_ITEM name{0, nullptr};
        // GeneralName choice [2] is dNSName, hence the offset from SAN_FIRST. From
        // DNS:san.example,DNS:two.example this yields san.example. If either query fails, out
        // stays empty.
        if (r_cert_ext_get_info(ext, R_CERT_EXT_INFO_SAN_FIRST + 2, &name) == 0)
            out.assign(reinterpret_cast<const char*>(name.data), name.len);
    }
    // Deleted after the copy into out, as name is only a length and a pointer and owns no bytes.
    r_cert_ext_delete(&ext);
    return out;
}

TEST(CertRequest, OpensslRequestsDecodeVerifyAndReencode) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string cd = "cd '" + dir.path + "' && ";
    certtest::write_file(dir.file("req.cnf"), kReqConfig);
    // The domain parameters are made once, before the loop; the DSA round makes its key from this
    // file through -paramfile, and the other rounds do not use it.
    certtest::run(cd + "openssl genpkey -quiet -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa.pem");
    const struct {
        const char* what;
        const char* genpkey;
    } kinds[] = {{"RSA", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
                 {"EC", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
                 {"DSA", "-paramfile dsa.pem"}};
    // Each round overwrites k.pem and r.der, so a request and its key belong together only within
    // the round.
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.what);
        certtest::run(cd + "openssl genpkey -quiet " + k.genpkey + " -out k.pem && openssl req -new -config req.cnf " +
                      "-key k.pem -sha256 -addext subjectAltName=DNS:san.example,DNS:two.example -outform DER " +
                      "-out r.der");
        const Bytes der = read_bytes(dir.file("r.der"));
        certtest::Cert req;
        ASSERT_EQ(decode_req(env, der, &req.p), 0);
        EXPECT_EQ(certtest::to_binary(req.p), der);
        int32_t version = 0;
        ASSERT_EQ(R_CERT_get_info(req.p, R_CERT_INFO_VERSION, &version), 0);
        // The stored INTEGER is 0: the number is reported one higher, while the text below shows
        // the stored value in hex.
        EXPECT_EQ(version, 1);
        const char* text = nullptr;
        ASSERT_EQ(R_CERT_get_info(req.p, R_CERT_INFO_VERSION_TEXT, &text), 0);
        EXPECT_STREQ(text, "0x0");
        EXPECT_EQ(certtest::subject_text(req.p, false), "O=Halv,CN=req.example");
        /* openssl writes challengePassword, unstructuredName, then the
         * extensionRequest: the extensions are found all the same. */
        EXPECT_EQ(san_dns(req.p), "san.example");
        int32_t inner = 0, outer = 0;
        ASSERT_EQ(R_CERT_get_info(req.p, R_CERT_INFO_INNER_ALG_ID, &inner), 0);
        ASSERT_EQ(R_CERT_get_info(req.p, R_CERT_INFO_OUTER_ALG_ID, &outer), 0);
        // PKCS #10 has one algorithm field, outside the signed part, where a certificate has two;
        // both queries must therefore give the same id.
        EXPECT_EQ(inner, outer);

        R_PKEY* pub = nullptr;
        ASSERT_EQ(R_CERT_get_pkey(req.p, 0, &pub), 0);
        int result = -1;
        EXPECT_EQ(R_CERT_verify_signature(req.p, pub, &result), 0);
        EXPECT_EQ(result, 1);
        Bytes flipped = der;
        // The last byte of the request belongs to the signature value. Flipping its lowest bit
        // leaves the DER tags and lengths as they were, so decoding still succeeds, and the
        // mismatch is reported through result with status 0. result holds 1 from the good check,
        // so the 0 is known to be new.
        flipped.back() ^= 0x01;
        certtest::Cert bad;
        ASSERT_EQ(decode_req(env, flipped, &bad.p), 0);
        EXPECT_EQ(R_CERT_verify_signature(bad.p, pub, &result), 0);
        EXPECT_EQ(result, 0);
        R_PKEY_delete(&pub);
    }
}

/* DER helpers for hand-made requests. */

const Bytes kExtReqOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x0e};
// Both OID constants are whole TLVs, so they go into cat directly and not through tlv(0x06, ...).
// They differ in the last octet alone, 0e against 07.
const Bytes kChallengeOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x07};

// An attribute is a SEQUENCE of its OID and a SET of values. The OID takes 11 bytes and the SET 6,
// so the encoding begins 30 11.
Bytes challenge_attr() { return tlv(0x30, cat({kChallengeOid, tlv(0x31, tlv(0x0c, {'p', 'w'}))})); }
Bytes ext_req_attr() {
    /* basicConstraints, empty SEQUENCE */
    const Bytes bc = tlv(0x30, cat({{0x06, 0x03, 0x55, 0x1d, 0x13}, tlv(0x04, {0x30, 0x00})}));
    // The attribute's SET has a single value, the SEQUENCE that lists the extensions. The encoding
    // begins 30 1a and so sorts after challenge_attr().
    return tlv(0x30, cat({kExtReqOid, tlv(0x31, tlv(0x30, bc))}));
}

/* A request with the given version INTEGER and attributes (content of [0]),
 * signed by nobody: enough to exercise the decoder. */
Bytes hand_request(const Bytes& version, const Bytes& attributes, const Bytes& spki) {
    const Bytes name = tlv(0x30, tlv(0x31, tlv(0x30, cat({{0x06, 0x03, 0x55, 0x04, 0x03}, tlv(0x0c, {'x'})}))));
    // version, spki and attributes are placed unchecked, which lets the table feed in malformed
    // ones. Field [0] is written even without attributes, as a0 00, since PKCS #10 does not make
    // it optional.
    const Bytes info = tlv(0x30, cat({version, name, spki, tlv(0xa0, attributes)}));
    const Bytes alg = tlv(0x30, cat({{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02}}));
    // The BIT STRING holds 0 unused bits and an empty SEQUENCE in place of a signature: enough
    // structure to decode, but nothing that could verify.
    return tlv(0x30, cat({info, alg, tlv(0x03, {0x00, 0x30, 0x00})}));
}

// Writes k.pem and pub.der into dir and returns the public key as a complete SubjectPublicKeyInfo,
// which hand_request places without a further wrapper.
Bytes some_spki(certtest::TempDir& dir) {
    certtest::run("cd '" + dir.path + "' && openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 " +
                  "-out k.pem && openssl pkey -in k.pem -pubout -outform DER -out pub.der");
    return read_bytes(dir.file("pub.der"));
}

// The extensionRequest is found in any position; a second one, a version
// that is not a one-octet non-negative INTEGER and malformed structure give
// R_ERROR_FAILED and no object.
TEST(CertRequest, DecoderTable) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Bytes spki = some_spki(dir);
    const Bytes v0 = {0x02, 0x01, 0x00};
    // extensions is read only for cases with status 0. The huge version is 2 to the power 32,
    // whose low 32 bits are all zero, so a decoder that dropped the high octet would take it for
    // version 0. The two-octet case is 128 and the negative one is -1.
    const struct {
        const char* what;
        Bytes der;
        int status;
        int extensions;
    } cases[] = {
        {"no attributes", hand_request(v0, {}, spki), 0, 0},
        {"challengePassword only", hand_request(v0, challenge_attr(), spki), 0, 0},
        {"extensionRequest second", hand_request(v0, cat({challenge_attr(), ext_req_attr()}), spki), 0, 1},
        {"extensionRequest first", hand_request(v0, cat({ext_req_attr(), challenge_attr()}), spki), 0, 1},
        {"two extensionRequests", hand_request(v0, cat({ext_req_attr(), ext_req_attr()}), spki), R_ERROR_FAILED, 0},
        {"version 1 stored", hand_request({0x02, 0x01, 0x01}, {}, spki), 0, 0},
        {"version two octets", hand_request({0x02, 0x02, 0x00, 0x80}, {}, spki), R_ERROR_FAILED, 0},
        {"version negative", hand_request({0x02, 0x01, 0xff}, {}, spki), R_ERROR_FAILED, 0},
        {"version huge", hand_request({0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, {}, spki), R_ERROR_FAILED, 0},
        {"attribute not a SEQUENCE", hand_request(v0, {0x04, 0x00}, spki), R_ERROR_FAILED, 0},
        {"attribute without values", hand_request(v0, tlv(0x30, kChallengeOid), spki), R_ERROR_FAILED, 0},
        {"key not a SEQUENCE", hand_request(v0, {}, {0x04, 0x00}), R_ERROR_FAILED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        R_CERT* req = nullptr;
        ASSERT_EQ(decode_req(env, c.der, &req), c.status);
        if (c.status != 0) {
            // A failed decode must leave the caller nothing to delete.
            EXPECT_EQ(req, nullptr);
            continue;
        }
        int32_t n = -1;
        ASSERT_EQ(R_CERT_get_info(req, R_CERT_INFO_EXT_COUNT, &n), 0);
        EXPECT_EQ(n, c.extensions);
        // With the extensionRequest first, the attributes are out of DER SET OF order (30 1a
        // before 30 11), and still the bytes must match: an unchanged request is written back as
        // it was read.
        EXPECT_EQ(certtest::to_binary(req), c.der);
        R_CERT_delete(req);
    }
    /* Truncations of a good request never decode. */
    const Bytes good = hand_request(v0, cat({challenge_attr(), ext_req_attr()}), spki);
    // The outer SEQUENCE length counts the whole request, so each shorter prefix lacks announced
    // bytes. Starting at 1 leaves out the empty input.
    for (size_t n = 1; n < good.size(); ++n) {
        R_CERT* req = nullptr;
        const Bytes part(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_EQ(decode_req(env, part, &req), R_ERROR_FAILED) << n;
        EXPECT_EQ(req, nullptr);
    }
    /* Version number 1 stored reads as 2 with the text "UNKNOWN". */
    certtest::Cert v1;
    ASSERT_EQ(decode_req(env, hand_request({0x02, 0x01, 0x01}, {}, spki), &v1.p), 0);
    int32_t version = 0;
    ASSERT_EQ(R_CERT_get_info(v1.p, R_CERT_INFO_VERSION, &version), 0);
    EXPECT_EQ(version, 2);
    const char* text = nullptr;
    ASSERT_EQ(R_CERT_get_info(v1.p, R_CERT_INFO_VERSION_TEXT, &text), 0);
    EXPECT_STREQ(text, "UNKNOWN");
}

// Built here: subject, key, a challengePassword attribute and a SAN; the
// re-encoding keeps the challengePassword beside the extensionRequest in
// DER SET OF order; openssl verifies the request and issues from it.
TEST(CertRequest, BuiltHereKeepsChallengePasswordAndIssues) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string cd = "cd '" + dir.path + "' && ";
    certtest::run(cd + "openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem");
    R_PKEY_CTX* pkey_ctx = nullptr;
    ASSERT_EQ(R_CERT_CTX_get_info(env.ctx, R_CERT_CTX_INFO_PKEY_CTX, &pkey_ctx), 0);
    // at(0) throws if the file has no such block, so the test stops here and does not go on
    // without a key.
    const Bytes key_der = certtest::pem_blocks(certtest::read_file(dir.file("k.pem")), "PRIVATE KEY").at(0);
    certtest::Key key;
    unsigned int used = 0;
    ASSERT_EQ(R_PKEY_from_binary_ef(pkey_ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(key_der.size()),
                                    key_der.data(), &used, &key.p),
              0);

    certtest::Cert req;
    ASSERT_EQ(R_CERT_new(env.ctx, R_CERT_TYPE_REQUEST, &req.p), 0);
    // The setter is stricter than the decoder: it refuses 2, although a decoded request with a
    // stored 1 reads as 2.
    int32_t version = 2;
    EXPECT_EQ(R_CERT_set_info(req.p, R_CERT_INFO_VERSION, &version), R_ERROR_BAD_VALUE);
    version = 1;
    ASSERT_EQ(R_CERT_set_info(req.p, R_CERT_INFO_VERSION, &version), 0);
    R_CERT_NAME* name = nullptr;
    ASSERT_EQ(R_CERT_NAME_from_text(env.ctx, nullptr, "CN=built.example,O=Halv", &name), 0);
    ASSERT_EQ(R_CERT_set_info(req.p, R_CERT_INFO_SUBJECT_COPY, name), 0);
    // The COPY form leaves name with the caller, so it can be deleted at once.
    R_CERT_NAME_delete(&name);
    ASSERT_EQ(R_CERT_set_info(req.p, R_CERT_INFO_PKEY, key.p), 0);
    // 0xa0 is the [0] tag of the attributes field, and data is its content without that header.
    // The attributes are set before the extension, so adding the extension has to merge with them
    // and not replace them.
    Bytes attrs = challenge_attr();
    R_CERT_INFO_TYPED t{0xa0, static_cast<uint32_t>(attrs.size()), attrs.data()};
    ASSERT_EQ(R_CERT_set_info(req.p, R_CERT_INFO_ATTRIBUTES, &t), 0);
    R_CERT_EXT* ext = nullptr;
    ASSERT_EQ(r_cert_ext_new(env.lib, nullptr, 0, &ext), 0);
    ASSERT_EQ(r_cert_ext_set_number(ext, R_CERT_EXT_SUBJECT_ALT_NAME), 0);
    const Bytes san = tlv(0x30, tlv(0x82, {'b', 'u', 'i', 'l', 't', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
    ASSERT_EQ(r_cert_ext_set_value(ext, san.data(), static_cast<unsigned int>(san.size())), 0);
    ASSERT_EQ(R_CERT_set_info(req.p, R_CERT_INFO_EXT_BY_INDEX, ext), 0);
    r_cert_ext_delete(&ext);
    // Comes after the last change, since the signature covers the subject, key and attributes.
    ASSERT_EQ(R_CERT_sign(req.p, key.p, R_CR_ID_SHA256_RSA), 0);

    /* Both attributes, in DER SET OF order (challengePassword's OID ends
     * 07, the extensionRequest's 0e; both SEQUENCEs of short form). */
    R_CERT_INFO_TYPED got{};
    ASSERT_EQ(R_CERT_get_info(req.p, R_CERT_INFO_ATTRIBUTES, &got), 0);
    const Bytes got_attrs(got.data, got.data + got.len);
    const Bytes ch = challenge_attr();
    // Keeps the prefix copy that follows from running past the end. The length octets already
    // settle the order: challengePassword begins 30 11, and the extensionRequest with this name 30
    // 29.
    ASSERT_GT(got_attrs.size(), ch.size());
    EXPECT_EQ(Bytes(got_attrs.begin(), got_attrs.begin() + static_cast<long>(ch.size())), ch);
    EXPECT_EQ(san_dns(req.p), "built.example");

    const Bytes der = certtest::to_binary(req.p);
    certtest::write_file(dir.file("r.der"), std::string(der.begin(), der.end()));
    // The redirection catches the verdict if openssl writes it to stderr. Through cat the pipeline
    // ends with the status of cat, so a failed verification still hands its text to the check
    // below.
    const std::string verified = certtest::run(cd + "openssl req -inform DER -in r.der -verify -noout 2>&1 | cat");
    EXPECT_NE(verified.find("verify OK"), std::string::npos) << verified;
    const std::string text = certtest::run(cd + "openssl req -inform DER -in r.der -noout -text");
    EXPECT_NE(text.find("challengePassword"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:built.example"), std::string::npos) << text;
    // Signs with the request's own key, so the certificate can be checked with key.p.
    // -copy_extensions copy carries the requested extensions over into the certificate.
    certtest::run(cd + "openssl req -inform DER -in r.der -out r.pem && openssl x509 -req -in r.pem -key k.pem " +
                  "-days 2 -copy_extensions copy -outform DER -out issued.der");
    const Bytes issued = read_bytes(dir.file("issued.der"));
    certtest::Cert cert;
    ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(issued.size()), issued.data(),
                                 &used, &cert.p),
              0);
    EXPECT_EQ(certtest::subject_text(cert.p, false), "CN=built.example,O=Halv");
    int result = -1;
    EXPECT_EQ(R_CERT_verify_signature(cert.p, key.p, &result), 0);
    EXPECT_EQ(result, 1);

    /* The pointer a caller keeps with the request. */
    int marker = 0;
    EXPECT_EQ(R_CERT_set_info(req.p, R_CERT_REQ_INFO_POINTER, nullptr), R_ERROR_BAD_DATA);
    ASSERT_EQ(R_CERT_set_info(req.p, R_CERT_REQ_INFO_POINTER, &marker), 0);
    void* back = nullptr;
    ASSERT_EQ(R_CERT_get_info(req.p, R_CERT_REQ_INFO_POINTER, &back), 0);
    EXPECT_EQ(back, &marker);
}

// A decoded request whose only attribute is challengePassword gains an
// extension: the re-encoding holds both, and no attribute is lost.
TEST(CertRequest, AddingAnExtensionKeepsOtherAttributes) {
    certtest::Env env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Bytes spki = some_spki(dir);
    const Bytes unstructured = tlv(0x30, cat({{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x02},
                                              tlv(0x31, tlv(0x0c, {'u', 'n'}))}));
    certtest::Cert req;
    // Both attributes begin 30 11 and differ first in the last OID octet, 02 before 07, so the
    // input is already in SET OF order.
    ASSERT_EQ(decode_req(env, hand_request({0x02, 0x01, 0x00}, cat({unstructured, challenge_attr()}), spki), &req.p),
              0);
    R_CERT_EXT* ext = nullptr;
    ASSERT_EQ(r_cert_ext_new(env.lib, nullptr, 0, &ext), 0);
    ASSERT_EQ(r_cert_ext_set_number(ext, R_CERT_EXT_BASIC_CONSTRAINTS), 0);
    // The same value as in ext_req_attr(), which lets that helper supply the expected third
    // attribute.
    const Bytes bc = {0x30, 0x00};
    ASSERT_EQ(r_cert_ext_set_value(ext, bc.data(), static_cast<unsigned int>(bc.size())), 0);
    ASSERT_EQ(R_CERT_set_info(req.p, R_CERT_INFO_EXT_BY_INDEX, ext), 0);
    r_cert_ext_delete(&ext);
    R_CERT_INFO_TYPED got{};
    ASSERT_EQ(R_CERT_get_info(req.p, R_CERT_INFO_ATTRIBUTES, &got), 0);
    // The new attribute begins 30 1a against 30 11 for the other two, so it belongs last in SET OF
    // order as well.
    const Bytes want = cat({unstructured, challenge_attr(), ext_req_attr()});
    // Compared as hex so that a mismatch prints readable octets.
    EXPECT_EQ(certtest::hex(got.data, got.len), certtest::hex(want.data(), want.size()));
    /* Unsigned until signed again; the encoding is the signed part alone. */
    R_CERT_INFO_TYPED tail{};
    // The signature decoded from hand_request belongs to the old content; once an extension is
    // added it no longer applies, and its tail must not be found.
    EXPECT_EQ(R_CERT_get_info(req.p, R_CERT_INFO_SIG_TAIL, &tail), R_ERROR_NOT_FOUND);
}

}  // namespace
