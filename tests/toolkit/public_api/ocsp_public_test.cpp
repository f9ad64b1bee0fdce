// OCSP requests and responses through the public surface, against the
// openssl tool: its requests (with and without nonce) decode, print and
// encode again byte for byte; ours are read and answered by it; its
// responses (good, revoked with a reason, unknown; by name and by key)
// decode, print and verify and fail after a flipped byte; ours pass its
// verification. Bounds, the nonce rule and the printed layout are pinned.
#include "ocsp_oracle.h"
#include "public_fixture.h"
#include "r_bio.h"
#include "r_cert.h"
#include "r_ocsp.h"
#include "r_pkey.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using ocsptest::Bytes;

// Fixture that carries objects from the OpenSSL side to the tested library as DER bytes, so the
// two share no structures. It owns the certificates and keys its helpers create, while the tests
// free the requests and responses they make themselves.
class OcspPublic : public PublicContext {
protected:
    void SetUp() override {
        // The base set-up runs first because all three contexts below are created from lib.
        PublicContext::SetUp();
        ASSERT_EQ(R_CERT_CTX_new(lib, 0, 0, &certs), 0);
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &keys), 0);
        ASSERT_EQ(R_OCSP_CTX_new(lib, nullptr, &ctx), 0);
    }
    void TearDown() override {
        // Certificates and keys go before the contexts they were made from, and the base class is
        // torn down last.
        for (R_CERT* c : made) R_CERT_delete(c);
        for (R_PKEY* k : made_keys) R_PKEY_delete(&k);
        R_OCSP_CTX_free(ctx);
        R_PKEY_CTX_delete(&keys);
        R_CERT_CTX_delete(certs);
        PublicContext::TearDown();
    }
    // Re-reads an OpenSSL certificate with the library under test. The result is recorded in made
    // and deleted in TearDown, so a test must not delete it.
    R_CERT* cert(X509* x) {
        const Bytes der = ocsptest::der_of(x);
        R_CERT* c = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_CERT_from_binary(certs, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                     &used, &c),
                  0);
        made.push_back(c);
        return c;
    }
    // Passes the private key over in its RSA DER form. As with cert, the fixture keeps ownership.
    R_PKEY* key(EVP_PKEY* k) {
        const Bytes der = ocsptest::key_der(k);
        R_PKEY* out = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(R_PKEY_from_binary_ef(keys, nullptr, 0, R_PKEY_TYPE_RSA, static_cast<unsigned int>(der.size()),
                                        der.data(), &used, &out),
                  0);
        made_keys.push_back(out);
        return out;
    }
    // Takes the public key out of a certificate for the verify calls. It is recorded in made_keys
    // like a private key, so it can be used inline in a call without a leak.
    R_PKEY* public_key(R_CERT* c) {
        R_PKEY* k = nullptr;
        EXPECT_EQ(R_CERT_get_pkey(c, 0, &k), 0);
        made_keys.push_back(k);
        return k;
    }
    // Encodes in two passes: the null buffer asks for the length, then the second call fills a
    // buffer of that size. This relies on both passes giving the same encoding, so a nonce must
    // not change between them.
    Bytes encode_req(R_OCSP_REQ* r) {
        unsigned int n = 0;
        EXPECT_EQ(R_OCSP_REQ_to_binary(r, 0, nullptr, &n), 0);
        Bytes b(n);
        EXPECT_EQ(R_OCSP_REQ_to_binary(r, n, b.data(), &n), 0);
        return b;
    }
    // The same two-pass encoding as encode_req, for a response.
    Bytes encode_resp(R_OCSP_RESP* r) {
        unsigned int n = 0;
        EXPECT_EQ(R_OCSP_RESP_to_binary(r, 0, nullptr, &n), 0);
        Bytes b(n);
        EXPECT_EQ(R_OCSP_RESP_to_binary(r, n, b.data(), &n), 0);
        return b;
    }
    // Runs a print function into a memory BIO and returns the text. Without a status pointer the
    // print must return 0. With one, the code is handed to the caller, which lets a test examine
    // the text of a print that reports an error.
    std::string text_of(const std::function<int(R_BIO*)>& print, int* status = nullptr) {
        R_BIO* bio = R_BIO_new_mem();
        const int st = print(bio);
        if (status != nullptr)
            *status = st;
        else
            EXPECT_EQ(st, 0);
        std::string out;
        char buf[4096];
        // R_BIO_read gives the number of bytes read, and zero or less ends the loop once the BIO
        // is drained.
        int n;
        while ((n = R_BIO_read(bio, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        R_BIO_free(bio);
        return out;
    }
    R_CERT_CTX* certs = nullptr;
    R_PKEY_CTX* keys = nullptr;
    R_OCSP_CTX* ctx = nullptr;
    std::vector<R_CERT*> made;
    std::vector<R_PKEY*> made_keys;
};

// Copies the bytes out, so the value can still be compared after the message that supplied the
// item has changed or been freed. An item of length 0 gives an empty vector.
Bytes ocsp_item_bytes(const R_ITEM& i) { return Bytes(i.data, i.data + i.len); }

// DER pieces for hand-made messages.
using pubtest::cat;
using pubtest::tlv;
const Bytes kSha1Alg = {0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00};
// Builds a CertID with filler hashes of 20 bytes, the SHA-1 length. The serial is written as two
// bytes, high byte first: 0x2ff becomes 02 ff.
Bytes cert_id_der(int serial) {
    return tlv(0x30, cat({kSha1Alg, tlv(0x04, Bytes(20, 0x11)), tlv(0x04, Bytes(20, 0x22)),
                          tlv(0x02, {static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)})}));
}
// Builds an unsigned request with the given number of entries and no extensions. Serials count up
// from 0x100, so each entry can be recognised by its position and its high byte is not zero.
Bytes request_with(int singles) {
    Bytes list;
    for (int i = 0; i < singles; ++i) {
        const Bytes one = tlv(0x30, cert_id_der(0x100 + i));
        list.insert(list.end(), one.begin(), one.end());
    }
    return tlv(0x30, tlv(0x30, tlv(0x30, list)));
}

// The tool writes a request for the good leaf, and the library must decode it, find the same
// CertID as it computes itself, print it and encode it unchanged. The loop runs this once with a
// nonce and once without.
TEST_F(OcspPublic, OpensslRequestsDecodePrintAndEncodeAgainByteForByte) {
    ocsptest::Pki pki;
    R_CERT* leaf = cert(pki.leaf);
    R_CERT* ca = cert(pki.ca);
    for (bool nonce : {true, false}) {
        SCOPED_TRACE(nonce ? "with nonce" : "without nonce");
        const std::string out = pki.file(nonce ? "req_nonce.der" : "req.der");
        ASSERT_EQ(ocsptest::run_openssl("ocsp -issuer " + pki.file("ca.pem") + " -cert " + pki.file("leaf.pem") +
                                            " -reqout " + out + (nonce ? "" : " -no_nonce"),
                                        nullptr),
                  0);
        const Bytes der = ocsptest::read_bytes(out);
        R_OCSP_REQ* req = nullptr;
        ASSERT_EQ(R_OCSP_REQ_new(ctx, &req), 0);
        unsigned int used = 0;
        ASSERT_EQ(R_OCSP_REQ_from_binary(req, static_cast<unsigned int>(der.size()), der.data(), &used), 0);
        // The decoder must report that it consumed the whole file, with no bytes left over.
        EXPECT_EQ(used, der.size());
        int32_t n = 0;
        ASSERT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SINGLE_COUNT, &n), 0);
        ASSERT_EQ(n, 1);
        R_OCSP_SINGLE s{};
        s.index = 0;
        ASSERT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SINGLE, &s), 0);
        // our CertID of the same certificate is the tool's
        unsigned char buf[512];
        // buf is handed over as working room for the computed ID, so it is kept in scope for as
        // long as mine is compared.
        R_OCSP_CERT_ID mine{};
        ASSERT_EQ(R_OCSP_CERT_ID_compute(ctx, leaf, ca, &mine, buf, sizeof(buf)), 0);
        EXPECT_EQ(s.cert_id.hash_alg, R_CR_ID_SHA1);
        EXPECT_EQ(ocsp_item_bytes(s.cert_id.issuer_name_hash), ocsp_item_bytes(mine.issuer_name_hash));
        EXPECT_EQ(ocsp_item_bytes(s.cert_id.issuer_key_hash), ocsp_item_bytes(mine.issuer_key_hash));
        // The leaf was issued with serial 0x1001, which is the two content bytes 10 01 without tag
        // or length.
        EXPECT_EQ(ocsp_item_bytes(s.cert_id.serial), (Bytes{0x10, 0x01}));
        R_ITEM got{0, nullptr};
        EXPECT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_NONCE, &got), nonce ? 0 : R_ERROR_NOT_FOUND);
        // Copied now so that it can be compared with the nonce read again after printing and
        // encoding.
        const Bytes wire_nonce = ocsp_item_bytes(got);
        if (!nonce) {
            // A request without a nonce would otherwise be given one on encoding, and the byte
            // comparison below would fail.
            const uint32_t no_nonce = R_OCSP_FLAG_NO_NONCE;
            ASSERT_EQ(R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_FLAGS, &no_nonce), 0);
        }
        const std::string text = text_of([&](R_BIO* b) { return R_OCSP_REQ_print(req, b); });
        // Version 1 is encoded as 0, so the print shows both numbers.
        EXPECT_NE(text.find("OCSP Request Data:\n    Version: 1 (0x0)\n    Request List:\n        Certificate ID:\n"
                            "            Hash Algorithm: SHA1\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("            Serial Number:\n            10:01:\n"), std::string::npos) << text;
        // Comparing the search result with nonce checks both directions: the heading appears when
        // there is a nonce and is missing when there is none.
        EXPECT_EQ(text.find("Request Extensions:") != std::string::npos, nonce) << text;
        EXPECT_EQ(encode_req(req), der);
        // Encoding must keep the nonce that arrived and not put a fresh one in its place.
        if (nonce) {
            ASSERT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_NONCE, &got), 0);
            EXPECT_EQ(ocsp_item_bytes(got), wire_nonce);
        }
        R_OCSP_REQ_free(req);
    }
}

// Sends one request through the tool twice. Unsigned, it is read and answered by the tool's
// responder, and the answer is decoded and verified here. Then the same request is signed with the
// leaf's key, read by the tool again, and checked with the right key and a wrong one.
TEST_F(OcspPublic, OurRequestsAreReadAndAnsweredByTheTool) {
    ocsptest::Pki pki;
    R_CERT* leaf = cert(pki.leaf);
    R_CERT* ca = cert(pki.ca);
    R_OCSP_REQ* req = nullptr;
    ASSERT_EQ(R_OCSP_REQ_new(ctx, &req), 0);
    unsigned char buf[512];
    R_OCSP_SINGLE s{};
    ASSERT_EQ(R_OCSP_CERT_ID_compute(ctx, leaf, ca, &s.cert_id, buf, sizeof(buf)), 0);
    ASSERT_EQ(R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_ADD_SINGLE, &s), 0);
    // The request is encoded before the nonce is read, so the value compared later is the one that
    // went to the tool.
    const Bytes der = encode_req(req);
    R_ITEM nonce{0, nullptr};
    ASSERT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_NONCE, &nonce), 0);
    const Bytes sent_nonce = ocsp_item_bytes(nonce);
    // The nonce item holds the whole encoded OCTET STRING, so the tag and length bytes add 2 to
    // the random part.
    EXPECT_EQ(sent_nonce.size(), 2u + R_OCSP_NONCE_LEN);
    ocsptest::write_bytes(pki.file("ours.der"), der);
    std::string text;
    ASSERT_EQ(ocsptest::run_openssl("ocsp -reqin " + pki.file("ours.der") + " -req_text -noverify", &text), 0) << text;
    EXPECT_NE(text.find("Serial Number: 1001"), std::string::npos) << text;
    EXPECT_NE(text.find("OCSP Nonce"), std::string::npos) << text;
    // the tool's responder answers it with the nonce echoed
    ASSERT_EQ(ocsptest::run_openssl("ocsp -index " + pki.file("index.txt") + " -rsigner " + pki.file("responder.pem") +
                                        " -rkey " + pki.file("responder_key.pem") + " -CA " + pki.file("ca.pem") +
                                        " -reqin " + pki.file("ours.der") + " -respout " + pki.file("answer.der"),
                                    &text),
              0)
        << text;
    const Bytes answer = ocsptest::read_bytes(pki.file("answer.der"));
    R_OCSP_RESP* resp = nullptr;
    ASSERT_EQ(R_OCSP_RESP_new(ctx, &resp), 0);
    unsigned int used = 0;
    ASSERT_EQ(R_OCSP_RESP_from_binary(resp, static_cast<unsigned int>(answer.size()), answer.data(), &used), 0);
    R_ITEM echoed{0, nullptr};
    ASSERT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_NONCE, &echoed), 0);
    // The tool copies the request's nonce into its answer, which ties this answer to this request.
    EXPECT_EQ(ocsp_item_bytes(echoed), sent_nonce);
    R_OCSP_SINGLE r{};
    ASSERT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE, &r), 0);
    EXPECT_EQ(r.status, R_OCSP_CERT_GOOD);
    int valid = -1;
    // The answer was signed with the delegated responder's key, not the CA's, so that certificate
    // supplies the verifying key. The return code says whether the check could be made, and valid
    // holds its verdict.
    ASSERT_EQ(R_OCSP_RESP_verify(resp, public_key(cert(pki.responder)), &valid), 0);
    EXPECT_EQ(valid, 1);
    R_OCSP_RESP_free(resp);

    // signed with an RSA key: the tool reads the signature and its certificate
    ASSERT_EQ(R_OCSP_REQ_sign(req, leaf, key(pki.leaf_key), R_CR_ID_SHA256_RSA), 0);
    ocsptest::write_bytes(pki.file("signed.der"), encode_req(req));
    ASSERT_EQ(ocsptest::run_openssl(
                  "ocsp -reqin " + pki.file("signed.der") + " -req_text -CAfile " + pki.file("ca.pem"), &text),
              0)
        << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
    // No requestor name was set by hand. It matches the subject of the certificate given to the
    // sign call.
    EXPECT_NE(text.find("Requestor Name: DirName:O = Halv Test, CN = good.example"), std::string::npos) << text;
    EXPECT_EQ(R_OCSP_REQ_verify(req, public_key(leaf), &valid), 0);
    EXPECT_EQ(valid, 1);
    // our print of the signed request: the signature as a hex dump, then the signer's certificate
    const std::string printed = text_of([&](R_BIO* b) { return R_OCSP_REQ_print(req, b); });
    const size_t sig_line = printed.find("    Signature Algorithm: ");
    ASSERT_NE(sig_line, std::string::npos) << printed;
    EXPECT_EQ(printed.find("(Bad Alg)"), std::string::npos) << printed;
    // Steps past the end of the algorithm line and checks that the next line starts with the eight
    // spaces of the dump's indent.
    EXPECT_EQ(printed.compare(printed.find('\n', sig_line) + 1, 8, "        "), 0) << printed;
    // The search starts at the signature line, so the same name printed earlier as the requestor
    // cannot satisfy it.
    EXPECT_NE(printed.find("good.example", sig_line), std::string::npos) << printed;
    EXPECT_NE(printed.find("    Request Extensions:\n"), std::string::npos) << printed;
    // The CA's key did not sign this request. That is a completed check with a negative verdict,
    // so the call returns 0 and valid becomes 0.
    EXPECT_EQ(R_OCSP_REQ_verify(req, public_key(ca), &valid), 0);
    EXPECT_EQ(valid, 0);
    // An RSA key under an ECDSA signature identifier, here also without a certificate, must be
    // refused as a bad value.
    EXPECT_EQ(R_OCSP_REQ_sign(req, nullptr, key(pki.leaf_key), R_CR_ID_SHA256_ECDSA), R_ERROR_BAD_VALUE);
    R_OCSP_REQ_free(req);
}

// One case for the tool's responder: the PEM file to ask about, whether the responder is
// identified by key instead of name, and the status and reason expected back. Status also indexes
// kStatus in the test, so it must stay within 0 to 2.
struct ToolResponse {
    const char* name;
    const char* cert;
    bool by_key;
    int status;
    int reason;
};

// Each case has the tool create a request and answer it from index.txt. The library then decodes,
// prints, verifies and encodes that answer, and finally two damaged copies must fail to verify.
TEST_F(OcspPublic, ToolResponsesDecodePrintVerifyAndFailAfterAFlippedByte) {
    ocsptest::Pki pki;
    // Every case is signed by the same responder, so one key serves the whole loop.
    R_PKEY* responder_key = public_key(cert(pki.responder));
    const ToolResponse cases[] = {
        {"good by name", "leaf.pem", false, R_OCSP_CERT_GOOD, 0},
        {"revoked by key", "revoked.pem", true, R_OCSP_CERT_REVOKED, 1},
        {"unknown by name", "unknown.pem", false, R_OCSP_CERT_UNKNOWN, 0},
    };
    for (const ToolResponse& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        ASSERT_EQ(ocsptest::run_openssl("ocsp -issuer " + pki.file("ca.pem") + " -cert " + pki.file(c.cert) +
                                            " -no_nonce -reqout " + pki.file("q.der"),
                                        &text),
                  0);
        // The -ndays option makes the tool include a nextUpdate time, which is checked below. The
        // -resp_key_id option switches the responder ID from name to key hash.
        ASSERT_EQ(ocsptest::run_openssl("ocsp -index " + pki.file("index.txt") + " -rsigner " +
                                            pki.file("responder.pem") + " -rkey " + pki.file("responder_key.pem") +
                                            " -CA " + pki.file("ca.pem") + " -ndays 2 -reqin " + pki.file("q.der") +
                                            " -respout " + pki.file("r.der") + (c.by_key ? " -resp_key_id" : ""),
                                        &text),
                  0)
            << text;
        const Bytes der = ocsptest::read_bytes(pki.file("r.der"));
        R_OCSP_RESP* resp = nullptr;
        ASSERT_EQ(R_OCSP_RESP_new(ctx, &resp), 0);
        unsigned int used = 0;
        ASSERT_EQ(R_OCSP_RESP_from_binary(resp, static_cast<unsigned int>(der.size()), der.data(), &used), 0);
        int32_t status = -1;
        ASSERT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_STATUS, &status), 0);
        EXPECT_EQ(status, R_OCSP_RESP_SUCCESSFUL);
        R_OCSP_RESPONDER_ID rid{};
        ASSERT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_RESPONDER_ID, &rid), 0);
        // Kind 1 stands for an ID by key hash and kind 0 for one by name.
        EXPECT_EQ(rid.kind, c.by_key ? 1 : 0);
        R_OCSP_SINGLE s{};
        ASSERT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE, &s), 0);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_NE(s.next_update.text[0], '\0');
        if (c.status == R_OCSP_CERT_REVOKED) {
            // This is the revocation time from index.txt with its year written in four digits.
            EXPECT_STREQ(s.revocation_time.text, "20240102030405Z");
        }
        const std::string printed = text_of([&](R_BIO* b) { return R_OCSP_RESP_print(resp, b); });
        static const char* const kStatus[] = {"good (0x0)", "revoked (0x1)", "unknown (0x2)"};
        EXPECT_NE(printed.find(std::string("          Cert Status: ") + kStatus[c.status] + "\n"), std::string::npos)
            << printed;
        EXPECT_NE(printed.find("    Signature Algorithm: "), std::string::npos) << printed;
        // The reason line must appear for the revoked case and be missing for the other two.
        EXPECT_EQ(printed.find("Revocation Reason: keyCompromise (0x1)") != std::string::npos,
                  c.status == R_OCSP_CERT_REVOKED)
            << printed;
        int valid = -1;
        ASSERT_EQ(R_OCSP_RESP_verify(resp, responder_key, &valid), 0);
        EXPECT_EQ(valid, 1);
        // Decoding, printing and verifying must leave the message as it was, so it encodes to the
        // tool's exact bytes.
        EXPECT_EQ(encode_resp(resp), der);
        // a flipped byte inside the signed ResponseData, then inside the signature
        R_ITEM sig{0, nullptr};
        ASSERT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SIGNATURE, &sig), 0);
        const Bytes sig_bytes = ocsp_item_bytes(sig);
        // Finds where the signature bytes sit in the file, so that the second flip can be placed
        // relative to them.
        const auto sig_at = std::search(der.begin(), der.end(), sig_bytes.begin(), sig_bytes.end());
        ASSERT_NE(sig_at, der.end());
        // Offset 60 falls in the signed data near the start of the file. An RSA-2048 signature has
        // 256 bytes, so 100 past its start is still inside it.
        for (size_t at : {static_cast<size_t>(60), static_cast<size_t>(sig_at - der.begin()) + 100}) {
            Bytes bad = der;
            bad[at] ^= 0x01;
            R_OCSP_RESP* b = nullptr;
            ASSERT_EQ(R_OCSP_RESP_new(ctx, &b), 0);
            // Reset to -1, because the flip may break the DER itself. In that case verify is not
            // called and valid keeps -1. Either a failed decode or a failed verification is
            // accepted, but a verdict of 1 is not.
            valid = -1;
            if (R_OCSP_RESP_from_binary(b, static_cast<unsigned int>(bad.size()), bad.data(), &used) == 0)
                R_OCSP_RESP_verify(b, responder_key, &valid);
            EXPECT_NE(valid, 1) << "flipped at " << at;
            R_OCSP_RESP_free(b);
        }
        R_OCSP_RESP_free(resp);
    }
}

// Builds a response field by field, signs it with the CA's key and lets the tool judge it. The
// encoded form is then decoded again to check the second entry and to see that a change after
// signing invalidates the signature.
TEST_F(OcspPublic, OurSignedResponsePassesTheToolsCheck) {
    ocsptest::Pki pki;
    R_CERT* leaf = cert(pki.leaf);
    R_CERT* ca = cert(pki.ca);
    R_OCSP_RESP* resp = nullptr;
    ASSERT_EQ(R_OCSP_RESP_new(ctx, &resp), 0);
    const int32_t ok = R_OCSP_RESP_SUCCESSFUL;
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_STATUS, &ok), 0);
    R_CERT_INFO_TYPED subject{};
    ASSERT_EQ(R_CERT_get_info(ca, R_CERT_INFO_SUBJECT, &subject), 0);
    // The CA answers for its own certificates here, so the responder ID is its subject name (kind
    // 0) and no delegated certificate is involved.
    const R_OCSP_RESPONDER_ID rid{0, R_ITEM{subject.len, subject.data}};
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_RESPONDER_ID, &rid), 0);
    const R_OCSP_TIME produced{"20240601000000Z"};
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_PRODUCED_AT, &produced), 0);
    unsigned char buf[1024];
    R_OCSP_SINGLE s{};
    // The first CertID may use only the first 256 bytes of buf. The second gets the remaining 768,
    // so computing it cannot overwrite the first.
    ASSERT_EQ(R_OCSP_CERT_ID_compute(ctx, leaf, ca, &s.cert_id, buf, 256), 0);
    s.status = R_OCSP_CERT_GOOD;
    std::strcpy(s.this_update.text, "20240601000000Z");
    // A nextUpdate far ahead keeps the tool from calling the response out of date, and it still
    // lies before the CA certificate expires in 2045.
    std::strcpy(s.next_update.text, "20440601000000Z");
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_ADD_SINGLE, &s), 0);
    // a second certificate revoked with reason 0: written without revocationReason
    R_OCSP_SINGLE r{};
    ASSERT_EQ(R_OCSP_CERT_ID_compute(ctx, cert(pki.revoked), ca, &r.cert_id, buf + 256, sizeof(buf) - 256), 0);
    r.status = R_OCSP_CERT_REVOKED;
    r.reason = 0;
    std::strcpy(r.revocation_time.text, "20230102030405Z");
    std::strcpy(r.this_update.text, "20240601000000Z");
    std::strcpy(r.next_update.text, "20440601000000Z");
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_ADD_SINGLE, &r), 0);
    // Signing comes after all fields are set, since a later change drops the signature, as the end
    // of this test shows.
    ASSERT_EQ(R_OCSP_RESP_sign(resp, ca, key(pki.ca_key), R_CR_ID_SHA256_RSA), 0);
    ocsptest::write_bytes(pki.file("ours_resp.der"), encode_resp(resp));
    std::string text;
    // The tool is asked about the leaf alone. The revoked entry is seen only through the text that
    // -resp_text adds.
    ASSERT_EQ(
        ocsptest::run_openssl("ocsp -respin " + pki.file("ours_resp.der") + " -CAfile " + pki.file("ca.pem") +
                                  " -issuer " + pki.file("ca.pem") + " -cert " + pki.file("leaf.pem") + " -resp_text",
                              &text),
        0)
        << text;
    EXPECT_NE(text.find("Response verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("leaf.pem: good"), std::string::npos) << text;
    EXPECT_NE(text.find("Cert Status: revoked"), std::string::npos) << text;
    // decoded again, the response verifies with the CA's key and a changed copy does not
    const Bytes der = encode_resp(resp);
    R_OCSP_RESP* again = nullptr;
    ASSERT_EQ(R_OCSP_RESP_new(ctx, &again), 0);
    unsigned int used = 0;
    ASSERT_EQ(R_OCSP_RESP_from_binary(again, static_cast<unsigned int>(der.size()), der.data(), &used), 0);
    int valid = -1;
    ASSERT_EQ(R_OCSP_RESP_verify(again, public_key(ca), &valid), 0);
    EXPECT_EQ(valid, 1);
    R_OCSP_SINGLE second{};
    // Entries are numbered from zero in the order they were added, so 1 is the revoked
    // certificate.
    second.index = 1;
    ASSERT_EQ(R_OCSP_RESP_get_info(again, R_OCSP_RESP_INFO_SINGLE, &second), 0);
    EXPECT_EQ(second.status, R_OCSP_CERT_REVOKED);
    EXPECT_EQ(second.reason, 0);
    // The outer length 0x11 is 17: two bytes of tag and length plus the 15 characters of the time
    // (0x0f). An encoded reason would make the outer length larger, so finding this sequence shows
    // that none was written.
    const Bytes revoked_info_alone = {0xa1, 0x11, 0x18, 0x0f};
    EXPECT_NE(std::search(der.begin(), der.end(), revoked_info_alone.begin(), revoked_info_alone.end()), der.end());
    const R_OCSP_TIME later{"20240601000001Z"};
    ASSERT_EQ(R_OCSP_RESP_set_info(again, R_OCSP_RESP_INFO_PRODUCED_AT, &later), 0);
    // Changing producedAt removes the signature, so there is nothing to check: the call reports
    // not found, and valid goes from 1 to 0.
    EXPECT_EQ(R_OCSP_RESP_verify(again, public_key(ca), &valid), R_ERROR_NOT_FOUND);
    EXPECT_EQ(valid, 0);
    R_OCSP_RESP_free(again);
    R_OCSP_RESP_free(resp);
}

// A status-only response (tryLater) encodes to the status alone and reads back without a type.
TEST_F(OcspPublic, TryLaterCarriesOnlyItsStatus) {
    R_OCSP_RESP* resp = nullptr;
    ASSERT_EQ(R_OCSP_RESP_new(ctx, &resp), 0);
    unsigned int n = 0;
    // A new response has no status yet, and without one it cannot be encoded.
    EXPECT_EQ(R_OCSP_RESP_to_binary(resp, 0, nullptr, &n), R_ERROR_FAILED);
    const int32_t later = R_OCSP_RESP_TRY_LATER;
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_STATUS, &later), 0);
    const Bytes der = encode_resp(resp);
    // A SEQUENCE of three bytes holding an ENUMERATED of one byte with value 3, and nothing after
    // it.
    EXPECT_EQ(der, (Bytes{0x30, 0x03, 0x0a, 0x01, 0x03}));
    R_OCSP_RESP* back = nullptr;
    ASSERT_EQ(R_OCSP_RESP_new(ctx, &back), 0);
    ASSERT_EQ(R_OCSP_RESP_from_binary(back, static_cast<unsigned int>(der.size()), der.data(), &n), 0);
    int32_t status = -1;
    ASSERT_EQ(R_OCSP_RESP_get_info(back, R_OCSP_RESP_INFO_STATUS, &status), 0);
    EXPECT_EQ(status, 3);
    R_ITEM type{0, nullptr};
    EXPECT_EQ(R_OCSP_RESP_get_info(back, R_OCSP_RESP_INFO_TYPE, &type), R_ERROR_NOT_FOUND);
    EXPECT_EQ(text_of([&](R_BIO* b) { return R_OCSP_RESP_print(back, b); }),
              "OCSP Response Data:\n    OCSP Response Status: tryLater (0x3)\n    Version: 1 (0x0)\n");
    // The setter takes the unassigned status 4, and the print must label it as unused instead of
    // giving it a name.
    const int32_t unused = 4;
    ASSERT_EQ(R_OCSP_RESP_set_info(back, R_OCSP_RESP_INFO_STATUS, &unused), 0);
    EXPECT_NE(text_of([&](R_BIO* b) { return R_OCSP_RESP_print(back, b); }).find("Status: <unused> (0x4)"),
              std::string::npos);
    R_OCSP_RESP_free(back);
    R_OCSP_RESP_free(resp);
}

// Feeds one response object a series of incomplete or unsupported messages. None may yield a
// single response or pass as a full answer, and the error code must tell an unsupported type from
// broken data.
TEST_F(OcspPublic, BadResponsesAreNeverReadAsGood) {
    R_OCSP_RESP* resp = nullptr;
    ASSERT_EQ(R_OCSP_RESP_new(ctx, &resp), 0);
    unsigned int used = 0;
    // successful status without responseBytes: a status and no single response
    const Bytes bare = {0x30, 0x03, 0x0a, 0x01, 0x00};
    ASSERT_EQ(R_OCSP_RESP_from_binary(resp, 5, bare.data(), &used), 0);
    int32_t n = -1;
    ASSERT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE_COUNT, &n), 0);
    EXPECT_EQ(n, 0);
    R_OCSP_SINGLE s{};
    EXPECT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE, &s), R_ERROR_NOT_FOUND);
    EXPECT_EQ(encode_resp(resp), bare);
    // another responseType (id-pkix-ocsp-crl)
    const Bytes other =
        tlv(0x30, cat({{0x0a, 0x01, 0x00},
                       tlv(0xa0, tlv(0x30, cat({tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x03}),
                                                tlv(0x04, {0x30, 0x00})})))}));
    // The envelope is well formed but its type is not the basic response, so the result is "not
    // supported" and not "bad data". The object still answers afterwards, with a count of zero.
    EXPECT_EQ(R_OCSP_RESP_from_binary(resp, static_cast<unsigned int>(other.size()), other.data(), &used),
              R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(R_OCSP_RESP_get_info(resp, R_OCSP_RESP_INFO_SINGLE_COUNT, &n), 0);
    EXPECT_EQ(n, 0);
    int status = 0;
    // This print writes its text and still returns an error, so the status is collected here and
    // checked separately.
    EXPECT_EQ(text_of([&](R_BIO* b) { return R_OCSP_RESP_print(resp, b); }, &status),
              "OCSP Response Data:\n    OCSP Response Status: successful (0x0)\n    Response Type: <unsupported>\n");
    EXPECT_EQ(status, R_ERROR_NOT_SUPPORTED);
    // responseBytes without the response
    const Bytes no_body =
        tlv(0x30, cat({{0x0a, 0x01, 0x00},
                       tlv(0xa0, tlv(0x30, tlv(0x06, {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01})))}));
    // The type is the basic one, but the OCTET STRING that should follow it is absent, which makes
    // the data malformed.
    EXPECT_EQ(R_OCSP_RESP_from_binary(resp, static_cast<unsigned int>(no_body.size()), no_body.data(), &used),
              R_ERROR_BAD_DATA);
    // a truncated response at every length
    const Bytes whole = tlv(0x30, cat({{0x0a, 0x01, 0x03}}));
    // The whole message has 5 bytes, so the prefixes of 0 to 4 bytes are tried and each must be
    // refused.
    for (size_t cut = 0; cut < whole.size(); ++cut)
        EXPECT_NE(R_OCSP_RESP_from_binary(resp, static_cast<unsigned int>(cut), whole.data(), &used), 0);
    R_OCSP_RESP_free(resp);
}

// Singles and certificates taken from one message are bounded, and each
// single keeps its own values past 512 entries.
TEST_F(OcspPublic, SinglesAndCertificatesAreBoundedAndKeptApart) {
    R_OCSP_REQ* req = nullptr;
    ASSERT_EQ(R_OCSP_REQ_new(ctx, &req), 0);
    unsigned int used = 0;
    const Bytes full = request_with(R_OCSP_MAX_SINGLES);
    ASSERT_EQ(R_OCSP_REQ_from_binary(req, static_cast<unsigned int>(full.size()), full.data(), &used), 0);
    // The indexes cover both ends and the entries around 512. For example, entry 511 has serial
    // 0x100 + 0x1ff = 0x2ff and entry 512 has 0x300, so values mixed up across that boundary would
    // show.
    for (int i : {0, 511, 512, 513, R_OCSP_MAX_SINGLES - 1}) {
        R_OCSP_SINGLE s{};
        s.index = i;
        ASSERT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_SINGLE, &s), 0);
        const int serial = 0x100 + i;
        EXPECT_EQ(ocsp_item_bytes(s.cert_id.serial),
                  (Bytes{static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)}));
    }
    int32_t certs_n = -1;
    ASSERT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_CERT_COUNT, &certs_n), 0);
    EXPECT_EQ(certs_n, 0);
    // One entry more than the bound makes the decoder refuse the message instead of cutting the
    // list short.
    const Bytes over = request_with(R_OCSP_MAX_SINGLES + 1);
    EXPECT_EQ(R_OCSP_REQ_from_binary(req, static_cast<unsigned int>(over.size()), over.data(), &used),
              R_ERROR_BAD_DATA);
    // adding past the bound
    R_OCSP_SINGLE add{};
    const Bytes h(20, 0x33), serial{0x01};
    // R_ITEM holds a non-const pointer, hence the casts. The vectors must stay alive while add is
    // in use.
    add.cert_id = R_OCSP_CERT_ID{R_CR_ID_SHA1, R_ITEM{20, const_cast<unsigned char*>(h.data())},
                                 R_ITEM{20, const_cast<unsigned char*>(h.data())},
                                 R_ITEM{1, const_cast<unsigned char*>(serial.data())}};
    // The request is filled to the bound again after the refused decode, so the next add is the
    // one that goes past it. Adding reports a range error, while decoding too many reports bad
    // data.
    ASSERT_EQ(R_OCSP_REQ_from_binary(req, static_cast<unsigned int>(full.size()), full.data(), &used), 0);
    EXPECT_EQ(R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_ADD_SINGLE, &add), R_ERROR_BAD_RANGE);
    // certificates: a signed request carrying one more than the bound
    Bytes cert_list;
    const Bytes fake_cert = tlv(0x30, tlv(0x30, {0x02, 0x01, 0x01}));
    // The loop includes its end value, so it appends R_OCSP_MAX_CERTS + 1 copies.
    for (int i = 0; i <= R_OCSP_MAX_CERTS; ++i) cert_list.insert(cert_list.end(), fake_cert.begin(), fake_cert.end());
    const Bytes sig =
        cat({tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b})), tlv(0x03, {0x00, 0x01})});
    // The signature part follows the request data under context tag 0, and the certificate list
    // sits inside it under another tag 0. The request data itself has just one entry, so the bound
    // on singles is not what is exceeded.
    const Bytes with_certs = tlv(0x30, cat({tlv(0x30, tlv(0x30, tlv(0x30, cert_id_der(1)))),
                                            tlv(0xa0, tlv(0x30, cat({sig, tlv(0xa0, tlv(0x30, cert_list))})))}));
    EXPECT_EQ(R_OCSP_REQ_from_binary(req, static_cast<unsigned int>(with_certs.size()), with_certs.data(), &used),
              R_ERROR_BAD_DATA);
    R_OCSP_REQ_free(req);
}

TEST_F(OcspPublic, TheNonceIsAddedOnceAndNeverWhenTheContextSaysSo) {
    R_OCSP_REQ* req = nullptr;
    ASSERT_EQ(R_OCSP_REQ_new(ctx, &req), 0);
    // The two encodings must be equal, which holds only if the nonce is drawn once and then kept
    // in the request.
    const Bytes first = encode_req(req);
    const Bytes second = encode_req(req);
    EXPECT_EQ(first, second);
    R_ITEM nonce{0, nullptr};
    ASSERT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_NONCE, &nonce), 0);
    R_OCSP_REQ* other = nullptr;
    ASSERT_EQ(R_OCSP_REQ_new(ctx, &other), 0);
    R_ITEM other_nonce{0, nullptr};
    // The bytes are not needed. The call is made so that this request has its nonce before it is
    // read.
    encode_req(other);
    ASSERT_EQ(R_OCSP_REQ_get_info(other, R_OCSP_REQ_INFO_NONCE, &other_nonce), 0);
    // Two requests from the same context must not share a nonce.
    EXPECT_NE(ocsp_item_bytes(nonce), ocsp_item_bytes(other_nonce));
    R_OCSP_REQ_free(other);
    R_OCSP_REQ_free(req);

    const uint32_t flags = R_OCSP_FLAG_NO_NONCE;
    // The flag is set on the context before the next request is made, and that request must follow
    // it.
    ASSERT_EQ(R_OCSP_CTX_set_info(ctx, R_OCSP_CTX_INFO_FLAGS, &flags), 0);
    ASSERT_EQ(R_OCSP_REQ_new(ctx, &req), 0);
    // The setter takes the nonce as an encoded OCTET STRING: tag 04, length 02, then two value
    // bytes, 4 bytes in all.
    const Bytes mine = {0x04, 0x02, 0xab, 0xcd};
    const R_ITEM set{4, const_cast<unsigned char*>(mine.data())};
    ASSERT_EQ(R_OCSP_REQ_set_info(req, R_OCSP_REQ_INFO_NONCE, &set), 0);
    // Only the request, its data and an empty list remain, three nested SEQUENCEs. Setting a nonce
    // by hand succeeded, yet the context's flag keeps it out of the encoding and out of the query
    // below.
    EXPECT_EQ(encode_req(req), (Bytes{0x30, 0x04, 0x30, 0x02, 0x30, 0x00}));
    EXPECT_EQ(R_OCSP_REQ_get_info(req, R_OCSP_REQ_INFO_NONCE, &nonce), R_ERROR_NOT_FOUND);
    R_OCSP_REQ_free(req);
    // Values outside the accepted flags are refused, and so is SHA-224 as the CertID digest.
    const uint32_t too_big = 16;
    EXPECT_EQ(R_OCSP_CTX_set_info(ctx, R_OCSP_CTX_INFO_FLAGS, &too_big), R_ERROR_BAD_VALUE);
    const int32_t sha224 = R_CR_ID_SHA224;
    EXPECT_EQ(R_OCSP_CTX_set_info(ctx, R_OCSP_CTX_INFO_DIGEST, &sha224), R_ERROR_BAD_VALUE);
}

// The printed layout of a response is pinned in a golden file.
TEST_F(OcspPublic, ResponsePrintMatchesTheGoldenFile) {
    // All input is fixed and the response stays unsigned, so the text is the same on each run and
    // can be compared whole.
    R_OCSP_RESP* resp = nullptr;
    ASSERT_EQ(R_OCSP_RESP_new(ctx, &resp), 0);
    const int32_t ok = 0;
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_STATUS, &ok), 0);
    // The same bytes serve as the responder's key hash and as the issuer key hash of both entries.
    const Bytes key_hash(20, 0x5a);
    const R_OCSP_RESPONDER_ID rid{1, R_ITEM{20, const_cast<unsigned char*>(key_hash.data())}};
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_RESPONDER_ID, &rid), 0);
    const R_OCSP_TIME produced{"20240601123456Z"};
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_PRODUCED_AT, &produced), 0);
    Bytes name_hash(20), serial = {0x01, 0x02, 0x03};
    for (size_t i = 0; i < name_hash.size(); ++i) name_hash[i] = static_cast<unsigned char>(i);
    // The two entries cover different layouts: reason 0 without a nextUpdate and reason 1 with
    // one. The zeroed struct leaves nextUpdate empty in the first.
    for (int reason : {0, 1}) {
        R_OCSP_SINGLE s{};
        s.cert_id = R_OCSP_CERT_ID{R_CR_ID_SHA1, R_ITEM{20, name_hash.data()},
                                   R_ITEM{20, const_cast<unsigned char*>(key_hash.data())}, R_ITEM{3, serial.data()}};
        s.status = R_OCSP_CERT_REVOKED;
        s.reason = reason;
        std::strcpy(s.revocation_time.text, "20230102030405Z");
        std::strcpy(s.this_update.text, "20240601000000Z");
        if (reason == 1) std::strcpy(s.next_update.text, "20240608000000Z");
        ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_ADD_SINGLE, &s), 0);
    }
    const Bytes nonce = {0x04, 0x04, 0xde, 0xad, 0xbe, 0xef};
    // The length 6 counts the two header bytes of the OCTET STRING and its four value bytes.
    const R_ITEM n{6, const_cast<unsigned char*>(nonce.data())};
    ASSERT_EQ(R_OCSP_RESP_set_info(resp, R_OCSP_RESP_INFO_NONCE, &n), 0);
    const std::string text = text_of([&](R_BIO* b) { return R_OCSP_RESP_print(resp, b); });
    // A golden file that cannot be opened reads as empty, so the comparison below fails instead of
    // passing unnoticed.
    const Bytes golden = ocsptest::read_bytes(std::string(HALV_TESTDATA_DIR) + "/ocsp/response_print.txt");
    EXPECT_EQ(text, std::string(golden.begin(), golden.end()));
    // Pins the heading on its own: the extensions of a response are also printed under "Request
    // Extensions", so the golden file must not be changed to another wording.
    EXPECT_NE(text.find("    Request Extensions:\n"), std::string::npos);
    R_OCSP_RESP_free(resp);
}

}  // namespace
