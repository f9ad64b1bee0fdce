// The certificate object on certificates made by the openssl tool (RSA, EC
// on three curves and DSA keys, self-signed and CA-signed, with the common
// extensions) and on certificates assembled here to show one structural
// case each: field reads, versions, the extension objects, names, channel
// formats, comparison, digests and refusal of malformed input.
#include "toolkit/cert/cert_der.h"
#include "toolkit/cert/cert_test_util.h"

#include <cstring>
#include <map>
#include "crypto_kernel/core/r_mem_int.h"
#include "toolkit/core/core_test_util.h"

namespace {

using certtest::Bytes;
using certtest::cat;
using certtest::str;
using certtest::tlv;

/* ---- DER assembly --------------------------------------------------------- */
Bytes atv(const Bytes& oid, const Bytes& value) { return tlv(0x30, cat({tlv(0x06, oid), value})); }
// PrintableString, universal tag 19.
Bytes printable(const std::string& s) { return tlv(0x13, str(s)); }
// UTF8String, universal tag 12. The octets are taken as they are, so s must already be UTF-8.
Bytes utf8(const std::string& s) { return tlv(0x0c, str(s)); }

const Bytes kSha256Rsa =
    tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}), {0x05, 0x00}}));
// The same algorithm without the NULL parameters. It is two octets shorter and serves as an outer
// algorithm that differs from the inner one.
const Bytes kSha256RsaNoNull = tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}));
// Used as both issuer and subject: one RDN with the single attribute CN=test.
const Bytes kName = tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, printable("test"))));
const Bytes kValidity = tlv(0x30, cat({tlv(0x17, str("250101000000Z")), tlv(0x17, str("350101000000Z"))}));
// An EC key on P-256 whose point has three octets, where a real uncompressed one has 65.
// Certificates with it decode, so the tests here show that decoding does not look at the point.
const Bytes kSpki = tlv(0x30, cat({tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01}),
                                                  tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07})})),
                                   tlv(0x03, {0x00, 0x04, 0x01, 0x02})}));
// Four arbitrary octets after the unused-bits count. Decoding accepts them, so it does not verify
// the signature.
const Bytes kSig = tlv(0x03, {0x00, 0xde, 0xad, 0xbe, 0xef});

// The parts of the signed section that the cases vary. The defaults make a v3 certificate, version
// being the integer 2 inside an explicit [0].
struct TbsParts {
    Bytes version = tlv(0xa0, tlv(0x02, {0x02}));
    Bytes serial = tlv(0x02, {0x01, 0x23});
    Bytes validity = kValidity;
    // Complete elements placed after subjectPublicKeyInfo: the unique identifiers [1] and [2], the
    // extensions [3], or something that does not belong there. Empty by default.
    Bytes tail;
};
// Assembles SEQUENCE { signed part, outer algorithm, signature }. The inner algorithm is fixed, so
// outer_alg alone decides whether the two agree.
Bytes make_cert(const TbsParts& t, const Bytes& outer_alg = kSha256Rsa, const Bytes& sig = kSig) {
    const Bytes tbs = tlv(0x30, cat({t.version, t.serial, kSha256Rsa, kName, t.validity, kName, kSpki, t.tail}));
    return tlv(0x30, cat({tbs, outer_alg, sig}));
}

// The copy is freed on return, so later reads through the certificate also show that it does not
// point into the input. used may be null; otherwise it is filled in on failure too.
int decode(R_CERT_CTX* ctx, const Bytes& der, R_CERT** out, unsigned int* used = nullptr) {
    unsigned int u = 0;
    /* An exact-size heap copy, so a read past the end is caught. */
    std::unique_ptr<unsigned char[]> copy(new unsigned char[der.size() == 0 ? 1 : der.size()]);
    if (!der.empty()) std::memcpy(copy.get(), der.data(), der.size());
    const int st =
        R_CERT_from_binary(ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), copy.get(), &u, out);
    if (used != nullptr) *used = u;
    return st;
}

/* ---- structural cases ---------------------------------------------------------- */

struct StructCase {
    // what labels a failure, der is the whole input, and status is the exact result decode() has
    // to give.
    const char* what;
    Bytes der;
    int status;
};

TEST(CertDecode, StructuralCasesAreAcceptedOrRefusedAsX509Requires) {
    certtest::Env env;
    TbsParts v3;
    // The [3] element wraps an empty Extensions SEQUENCE, which decoding accepts.
    v3.tail = cat({tlv(0x81, {0x00, 0xaa}), tlv(0x82, {0x00, 0xbb}), tlv(0xa3, tlv(0x30, {}))});
    TbsParts swapped;
    // The optional fields have a fixed order, so the same elements that pass in v3 are refused
    // once they change places.
    swapped.tail = cat({tlv(0x82, {0x00, 0xbb}), tlv(0x81, {0x00, 0xaa})});
    TbsParts stray;
    // Without an [3] before it, an unknown element directly after the key is refused; in after3
    // the same element follows [3] and is left unread.
    stray.tail = tlv(0x84, {0x00});
    TbsParts after3;
    after3.tail = cat({tlv(0xa3, tlv(0x30, {})), tlv(0x84, {0x00})});
    TbsParts gen;
    // GeneralizedTime is accepted here even for years before 2050. Which of the two types a year
    // calls for is left to the structural checks and does not fail a decode.
    gen.validity = tlv(0x30, cat({tlv(0x18, str("20250101000000Z")), tlv(0x18, str("20350101000000Z"))}));
    TbsParts badtime;
    // The text is the same as in the good certificate, but its tag is PrintableString, so only the
    // type of the element is wrong.
    badtime.validity = tlv(0x30, cat({tlv(0x13, str("250101000000Z")), tlv(0x17, str("350101000000Z"))}));
    TbsParts negserial;
    // An INTEGER with no content octets, which DER does not allow.
    negserial.serial = tlv(0x02, {});
    TbsParts twover;
    twover.version = tlv(0xa0, cat({tlv(0x02, {0x02}), tlv(0x02, {0x02})}));
    const Bytes good = make_cert(TbsParts{});
    Bytes long_len = good;
    /* The outer length written with a needless extra octet. */
    long_len.insert(long_len.begin() + 2, 0x00);
    long_len[1] = 0x83;
    const StructCase cases[] = {
        {"v3 with [1], [2] and [3]", make_cert(v3), 0},
        {"[2] before [1]", make_cert(swapped), R_ERROR_FAILED},
        {"a [4] after subjectPublicKeyInfo", make_cert(stray), R_ERROR_FAILED},
        {"an element after [3] is not read", make_cert(after3), 0},
        {"GeneralizedTime validity", make_cert(gen), 0},
        {"validity time of another type", make_cert(badtime), R_ERROR_FAILED},
        {"empty serial", make_cert(negserial), R_ERROR_FAILED},
        {"two version integers", make_cert(twover), R_ERROR_FAILED},
        {"signature with unused bits", make_cert(TbsParts{}, kSha256Rsa, tlv(0x03, {0x01, 0xde})), R_ERROR_FAILED},
        {"an element after the signature", cat({good}), 0},
        {"non-minimal length", long_len, R_ERROR_FAILED},
        {"indefinite length", cat({{0x30, 0x80}, Bytes(good.begin() + 2, good.end()), {0x00, 0x00}}), R_ERROR_FAILED},
        {"empty input", Bytes{}, R_ERROR_FAILED},
    };
    for (const StructCase& c : cases) {
        R_CERT* cert = nullptr;
        EXPECT_EQ(decode(env.ctx, c.der, &cert), c.status) << c.what;
        // A certificate exists exactly when the status is 0, so a failed decode leaves nothing for
        // the caller to free.
        EXPECT_EQ(cert != nullptr, c.status == 0) << c.what;
        if (cert != nullptr) {
            // Writing it out again has to give the input octet for octet. For the element after
            // [3] this shows that it is still kept in the signed part although it is not read.
            EXPECT_EQ(certtest::to_binary(cert), c.der) << c.what;
            R_CERT_delete(cert);
        }
    }
    /* An element inside the outer SEQUENCE after the signature. */
    const Bytes inner_extra = tlv(0x30, cat({Bytes(good.begin() + 2, good.end()), tlv(0x05, {})}));
    R_CERT* cert = nullptr;
    EXPECT_EQ(decode(env.ctx, inner_extra, &cert), R_ERROR_FAILED);
}

TEST(CertDecode, EveryTruncationIsRefusedAndTrailingBytesAreNotConsumed) {
    certtest::Env env;
    TbsParts v3;
    // One basicConstraints extension with an empty value, so that cuts also fall inside the
    // extension list.
    v3.tail = tlv(0xa3, tlv(0x30, tlv(0x30, cat({tlv(0x06, {0x55, 0x1d, 0x13}), tlv(0x04, {0x30, 0x00})}))));
    const Bytes der = make_cert(v3);
    // Tries each length from 0 to one octet short. decode() hands over a buffer of exactly that
    // size, so a read beyond the cut leaves the allocation.
    for (size_t n = 0; n < der.size(); ++n) {
        R_CERT* cert = nullptr;
        EXPECT_EQ(decode(env.ctx, Bytes(der.begin(), der.begin() + static_cast<long>(n)), &cert), R_ERROR_FAILED) << n;
        EXPECT_EQ(cert, nullptr);
    }
    R_CERT* cert = nullptr;
    unsigned int used = 0;
    // Five more octets follow the certificate. used must stop at its end, which is what lets a
    // caller find the next element in a buffer.
    ASSERT_EQ(decode(env.ctx, cat({der, {0x30, 0x03, 0x01, 0x02, 0x03}}), &cert, &used), 0);
    EXPECT_EQ(used, der.size());
    EXPECT_EQ(certtest::to_binary(cert), der);
    R_CERT_delete(cert);
}

TEST(CertDecode, OuterAlgorithmIsWrittenAsTheInnerOne) {
    certtest::Env env;
    // Only the outer algorithm lacks the NULL; the signed part still has it.
    const Bytes der = make_cert(TbsParts{}, kSha256RsaNoNull);
    certtest::Cert c;
    ASSERT_EQ(decode(env.ctx, der, &c.p), 0);
    R_CERT_INFO_TYPED outer{};
    ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_OUTER_SIG_ALG, &outer), 0);
    // The field returns the outer algorithm as it was read.
    EXPECT_EQ(Bytes(outer.data, outer.data + outer.len), kSha256RsaNoNull);
    // Writing uses the inner encoding instead, so this output is two octets longer than the input.
    // A certificate whose two algorithm fields differ does not survive a round trip unchanged.
    EXPECT_EQ(certtest::to_binary(c.p), make_cert(TbsParts{}, kSha256Rsa));
}

struct VersionCase {
    Bytes version;
    // The status of the numeric version query. The text query succeeds in each case, even for a
    // version it cannot name.
    int number_status;
    int32_t number;
    const char* text;
};

TEST(CertDecode, VersionsAndOptionalFields) {
    certtest::Env env;
    // The number is the encoded integer plus one, while the text shows the integer itself: 02
    // gives 3 and "0x2". A missing version and an explicit 0 both mean version 1. An encoded 5
    // still decodes, but its number cannot be had and its text is "UNKNOWN".
    const VersionCase cases[] = {
        {Bytes{}, 0, 1, "0x0"},
        {tlv(0xa0, tlv(0x02, {0x00})), 0, 1, "0x0"},
        {tlv(0xa0, tlv(0x02, {0x02})), 0, 3, "0x2"},
        {tlv(0xa0, tlv(0x02, {0x05})), R_ERROR_FAILED, 0, "UNKNOWN"},
    };
    for (const VersionCase& vc : cases) {
        TbsParts t;
        t.version = vc.version;
        certtest::Cert c;
        ASSERT_EQ(decode(env.ctx, make_cert(t), &c.p), 0);
        int32_t number = 0;
        EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_VERSION, &number), vc.number_status);
        if (vc.number_status == 0) {
            EXPECT_EQ(number, vc.number);
        }
        const char* text = nullptr;
        ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_VERSION_TEXT, &text), 0);
        EXPECT_STREQ(text, vc.text);
        // The length starts at 1, so the check for 0 fails if the call succeeds without writing
        // its output. An absent field is reported as success with length 0, not as an error.
        R_CERT_INFO_TYPED t10{1, 1, nullptr};
        EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_ISSUER_UID, &t10), 0);
        EXPECT_EQ(t10.len, 0u);
        R_CERT_INFO_TYPED t12{1, 1, nullptr};
        EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_EXTENSIONS, &t12), 0);
        EXPECT_EQ(t12.len, 0u);
        R_CERT_INFO_TYPED t17{};
        EXPECT_EQ(R_CERT_get_info(c.p, 17, &t17), R_ERROR_NOT_FOUND);
        int32_t i25 = 0;
        EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_ITEM_25, &i25), 0);
        EXPECT_EQ(i25, 64);
        // -1 cannot be a count, so reading 0 proves that the value was written.
        int32_t count = -1;
        EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_EXT_COUNT, &count), 0);
        EXPECT_EQ(count, 0);
        int32_t dummy = 0;
        // An id the library does not know gives a bad type, in contrast to the plain not found for
        // id 17 above.
        EXPECT_EQ(R_CERT_get_info(c.p, 0x7777, &dummy), R_ERROR_BAD_TYPE);
    }
}

TEST(CertObject, BufferSizesCompareSharingAndCallerItems) {
    certtest::Env env;
    const Bytes a_der = make_cert(TbsParts{});
    TbsParts other;
    other.serial = tlv(0x02, {0x05});
    const Bytes b_der = make_cert(other);
    certtest::Cert a, b, dup;
    ASSERT_EQ(decode(env.ctx, a_der, &a.p), 0);
    ASSERT_EQ(decode(env.ctx, b_der, &b.p), 0);

    unsigned int len = 0;
    // A null buffer asks for the size only.
    ASSERT_EQ(r_cert_to_binary(a.p, 0, nullptr, &len), 0);
    EXPECT_EQ(len, a_der.size());
    Bytes buf(len);
    // One octet too few is refused. The next call passes len on as the buffer size, so the value
    // left after this failure must still be the full length.
    EXPECT_EQ(r_cert_to_binary(a.p, len - 1, buf.data(), &len), R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(r_cert_to_binary(a.p, len, buf.data(), &len), 0);
    unsigned char* alloc = nullptr;
    ASSERT_EQ(R_CERT_to_binary(a.p, &alloc, &len), 0);
    EXPECT_EQ(Bytes(alloc, alloc + len), a_der);
    // The buffer came from the certificate's own memory object, so it goes back to that one and
    // not to the default.
    R_MEM* mem = nullptr;
    ASSERT_EQ(R_CERT_get_info(a.p, R_CERT_INFO_MEM, &mem), 0);
    R_MEM_free(mem, alloc);

    // Two nulls are equal, and a null sorts before any certificate.
    EXPECT_EQ(R_CERT_compare(a.p, a.p), 0);
    EXPECT_EQ(R_CERT_compare(nullptr, nullptr), 0);
    EXPECT_EQ(R_CERT_compare(nullptr, a.p), -1);
    EXPECT_EQ(R_CERT_compare(a.p, nullptr), 1);
    const int ab = R_CERT_compare(a.p, b.p);
    EXPECT_NE(ab, 0);
    // Swapping the arguments has to flip the sign exactly, which a sort depends on.
    EXPECT_EQ(R_CERT_compare(b.p, a.p), -ab);
    ASSERT_EQ(R_CERT_dup(a.p, 0, &dup.p), 0);
    // is_equal answers 1 for equal, the opposite sense of compare, where equal is 0.
    EXPECT_EQ(R_CERT_is_equal(a.p, dup.p), 1);
    EXPECT_EQ(R_CERT_is_equal(a.p, b.p), 0);

    R_ITEM kept{3, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("abc"))};
    ASSERT_EQ(R_CERT_set_info(a.p, R_CERT_INFO_CALLER_FIRST, &kept), 0);
    R_ITEM back{0, nullptr};
    ASSERT_EQ(R_CERT_get_info(a.p, R_CERT_INFO_CALLER_FIRST, &back), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data), back.len), "abc");
    // The item stored by the caller travels with the object but does not enter its encoding.
    EXPECT_EQ(certtest::to_binary(a.p), a_der);
    /* While shared the certificate refuses changes. */
    ASSERT_EQ(R_CERT_ctrl(a.p, R_CERT_CTRL_ADD_REF, nullptr), 0);
    EXPECT_EQ(R_CERT_set_info(a.p, R_CERT_INFO_CALLER_FIRST, &kept), R_ERROR_DENIED);
    // Drops only the reference added above. a.p stays valid, and with one holder left the change
    // refused before is accepted.
    EXPECT_EQ(R_CERT_delete(a.p), 0);
    EXPECT_EQ(R_CERT_set_info(a.p, R_CERT_INFO_CALLER_FIRST, &kept), 0);

    /* Information through the context. */
    R_CR_CTX* cr = nullptr;
    // R_CERT_get_info takes the certificate context here and a certificate a few lines further
    // down.
    EXPECT_EQ(R_CERT_get_info(env.ctx, R_CERT_CTX_INFO_CR_CTX, &cr), 0);
    EXPECT_NE(cr, nullptr);
    int32_t type = 0;
    EXPECT_EQ(R_CERT_get_info(a.p, R_CERT_INFO_TYPE, &type), 0);
    EXPECT_EQ(type, R_CERT_TYPE_X509);
}

TEST(CertObject, StatusRecords) {
    certtest::Env env;
    certtest::Cert c;
    ASSERT_EQ(decode(env.ctx, make_cert(TbsParts{}), &c.p), 0);
    int32_t code = 0;
    EXPECT_EQ(R_CERT_next_status(c.p, R_CERT_STATUS_ADVANCE, &code), R_ERROR_NOT_FOUND);
    // The last two arguments leave no trace in the code read back, which is built from library,
    // function and reason alone.
    ASSERT_EQ(R_CERT_CTX_put_error(c.p, R_CERT_STATUS_LIB_CERT, 5, 7, "ri_cert_chk", 1), 0);
    ASSERT_EQ(R_CERT_CTX_put_error(c.p, R_CERT_STATUS_LIB_CERT, 6, 8, "ri_cert_chk", 2), 0);
    const int32_t first = (35 << 24) | (5 << 12) | 7;
    // 35, 6 and 8 pack to 0x23006008.
    const int32_t second = (35 << 24) | (6 << 12) | 8;
    // LAST gives the newest record and 0 the oldest, and neither removes anything. ADVANCE gives
    // the oldest and removes it, so the next two calls return first and then second.
    ASSERT_EQ(R_CERT_next_status(c.p, R_CERT_STATUS_LAST, &code), 0);
    EXPECT_EQ(code, second);
    ASSERT_EQ(R_CERT_next_status(c.p, 0, &code), 0);
    EXPECT_EQ(code, first);
    ASSERT_EQ(R_CERT_next_status(c.p, R_CERT_STATUS_ADVANCE, &code), 0);
    EXPECT_EQ(code, first);
    ASSERT_EQ(R_CERT_next_status(c.p, R_CERT_STATUS_ADVANCE, &code), 0);
    EXPECT_EQ(code, second);
    EXPECT_EQ(R_CERT_next_status(c.p, R_CERT_STATUS_ADVANCE, &code), R_ERROR_NOT_FOUND);
    EXPECT_EQ(R_CERT_clear_status(c.p), 0);
    // LAST finds nothing either, so clearing leaves no newest record behind.
    EXPECT_EQ(R_CERT_next_status(c.p, R_CERT_STATUS_LAST, &code), R_ERROR_NOT_FOUND);
}

TEST(CertObject, TypesWithoutMethodsAndUnknownFormats) {
    certtest::Env env;
    const Bytes der = make_cert(TbsParts{});
    const struct {
        int type;
        int status;
    } types[] = {{R_CERT_TYPE_URL, R_ERROR_NOT_SUPPORTED},
                 {7, R_ERROR_NOT_SUPPORTED},
                 /* requests have methods, and a certificate is no request */
                 {R_CERT_TYPE_REQUEST, R_ERROR_FAILED}};
    for (const auto& t : types) {
        R_CERT* cert = nullptr;
        unsigned int used = 0;
        EXPECT_EQ(
            R_CERT_from_binary(env.ctx, 0, t.type, static_cast<unsigned int>(der.size()), der.data(), &used, &cert),
            t.status)
            << t.type;
        // Whatever the reason for the refusal, the output pointer stays null.
        EXPECT_EQ(cert, nullptr);
    }
    certtest::Cert c;
    ASSERT_EQ(decode(env.ctx, der, &c.p), 0);
    R_BIO* bio = R_BIO_new_mem();
    EXPECT_EQ(R_CERT_write_bio(c.p, bio, 4101, nullptr), R_ERROR_NOT_IMPLEMENTED);
    R_CERT* none = nullptr;
    EXPECT_EQ(R_CERT_read_bio(env.ctx, bio, R_CERT_TYPE_X509_B, R_CERT_FORMAT_PEM, &none), R_ERROR_BAD_VALUE);
    /* DER and base64 through a channel. */
    for (int format : {R_CERT_FORMAT_DER, R_CERT_FORMAT_BASE64, R_CERT_FORMAT_PEM}) {
        R_BIO* io = R_BIO_new_mem();
        ASSERT_EQ(R_CERT_write_bio(c.p, io, format, nullptr), 0) << format;
        certtest::Cert back;
        ASSERT_EQ(R_CERT_read_bio(env.ctx, io, R_CERT_TYPE_X509, format, &back.p), 0) << format;
        EXPECT_EQ(certtest::to_binary(back.p), der) << format;
        R_BIO_free(io);
    }
    R_BIO_free(bio);
}

/* A replacement crypto context is shared with the caller: the certificate
 * context keeps working on it after the caller has released its own
 * reference, and releases the one it took when it goes. */
TEST(CertContext, ReplacingTheCryptoContextTakesAReference) {
    certtest::Env env;
    certtest::Cert c;
    ASSERT_EQ(decode(env.ctx, make_cert(TbsParts{}), &c.p), 0);
    // Taken before the switch, to compare with the digest made through the replacement.
    unsigned char before[32];
    unsigned int before_len = 0;
    ASSERT_EQ(R_CERT_get_fingerprint(c.p, R_CR_ID_SHA256, sizeof before, before, &before_len), 0);

    R_CR_CTX* cr = nullptr;
    ASSERT_EQ(R_CR_CTX_new_ef(env.lib, nullptr, &cr), 0);
    ASSERT_EQ(R_CERT_CTX_set_info(env.ctx, R_CERT_CTX_INFO_CR_CTX, cr), 0);
    R_CR_CTX* held = nullptr;
    ASSERT_EQ(R_CERT_CTX_get_info(env.ctx, R_CERT_CTX_INFO_CR_CTX, &held), 0);
    EXPECT_EQ(held, cr);
    // Gives up the reference held by the test. If the certificate context had not taken one of its
    // own, the fingerprint below would run on a freed object.
    R_CR_CTX_free(cr);

    unsigned char after[32];
    unsigned int after_len = 0;
    // The certificate was decoded before the switch, so it has to pick up the new crypto context
    // through env.ctx.
    ASSERT_EQ(R_CERT_get_fingerprint(c.p, R_CR_ID_SHA256, sizeof after, after, &after_len), 0);
    EXPECT_EQ(Bytes(after, after + after_len), Bytes(before, before + before_len));
    EXPECT_EQ(R_CERT_CTX_set_info(env.ctx, R_CERT_CTX_INFO_CR_CTX, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_CERT_CTX_set_info(env.ctx, 99, &after_len), R_ERROR_BAD_VALUE);
}

/* ---- names ------------------------------------------------------------------------- */

struct NameCase {
    // reverse is what R_CERT_NAME_to_string gives, last RDN first and with escapes; oneline is the
    // form in encoded order, separated by semicolons.
    const char* what;
    Bytes der;
    const char* reverse;
    const char* oneline;
};

TEST(CertName, TextFormsOfNames) {
    certtest::Env env;
    // "A" and then the surrogate pair d83d de00. It stands for 0x10000 + (0x3d << 10) + 0x200 =
    // U+1F600, which is f0 9f 98 80 in UTF-8.
    const Bytes bmp_pair = tlv(0x1e, {0x00, 0x41, 0xd8, 0x3d, 0xde, 0x00});
    // The reverse form turns round the RDNs and also the entries within one, so OU=a+CN=b reads
    // CN=b+OU=a. Only this form puts a backslash before separators and outer spaces; both show a
    // control character as \x07. An unknown type is dotted in one and hex in the other. A value
    // that is not text appears in the reverse form as # and its whole DER, in the one-line form as
    // its content octets only.
    const NameCase cases[] = {
        {"three RDNs",
         tlv(0x30, cat({tlv(0x31, atv(certtest::kAttrC, printable("US"))),
                        tlv(0x31, atv(certtest::kAttrO, printable("Example"))),
                        tlv(0x31, atv(certtest::kAttrCn, printable("host")))})),
         "CN=host,O=Example,C=US", "C=US;O=Example;CN=host"},
        {"multi-valued RDN",
         tlv(0x30, tlv(0x31, cat({atv(certtest::kAttrOu, utf8("a")), atv(certtest::kAttrCn, utf8("b"))}))), "CN=b+OU=a",
         "OU=a+CN=b"},
        {"comma", tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, utf8("a,b")))), "CN=a\\,b", "CN=a,b"},
        {"leading and trailing space", tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, utf8(" x ")))), "CN=\\ x\\ ",
         "CN= x "},
        {"leading hash and specials", tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, utf8("#a+b=c;<>\"\\")))),
         "CN=\\#a\\+b\\=c\\;\\<\\>\\\"\\\\", "CN=#a+b=c;<>\"\\"},
        {"control character", tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, utf8(std::string("a\x07", 2))))), "CN=a\\x07",
         "CN=a\\x07"},
        {"unknown attribute", tlv(0x30, tlv(0x31, atv({0x2a, 0x03, 0x04}, printable("v")))), "1.2.3.4=v", "2A:03:04=v"},
        {"octet string value", tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, tlv(0x04, {0xab, 0xcd})))), "CN=#0402abcd",
         "CN=AB:CD"},
        {"BMPString with a surrogate pair", tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, bmp_pair))),
         "CN=A\xf0\x9f\x98\x80", "CN=A\xf0\x9f\x98\x80"},
        {"email attribute",
         tlv(0x30, tlv(0x31, atv({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01}, tlv(0x16, str("a@b"))))),
         "EMAIL=a@b", "EmailAddress=a@b"},
        {"empty name", tlv(0x30, {}), "", ""},
    };
    for (const NameCase& c : cases) {
        R_CERT_NAME* name = nullptr;
        unsigned int used = 0;
        ASSERT_EQ(R_CERT_NAME_from_binary(env.ctx, nullptr, static_cast<unsigned int>(c.der.size()), c.der.data(),
                                          &used, &name),
                  0)
            << c.what;
        // The whole input is one name, so all of it has to be used.
        EXPECT_EQ(used, c.der.size());
        char buf[256];
        ASSERT_EQ(R_CERT_NAME_to_string(name, sizeof buf, buf), 0) << c.what;
        EXPECT_STREQ(buf, c.reverse) << c.what;
        ASSERT_EQ(R_CERT_NAME_to_text(name, R_CERT_NAME_TEXT_ONELINE, sizeof buf, buf), 0) << c.what;
        EXPECT_STREQ(buf, c.oneline) << c.what;
        /* Too small by one byte. */
        const unsigned int need = static_cast<unsigned int>(std::strlen(c.reverse) + 1);
        EXPECT_EQ(R_CERT_NAME_to_string(name, need - 1, buf),
                  need - 1 == 0 ? R_ERROR_BUFFER_TOO_SMALL : R_ERROR_BUFFER_TOO_SMALL);
        unsigned int dlen = 0;
        ASSERT_EQ(R_CERT_NAME_to_binary(name, 0, nullptr, &dlen), 0);
        Bytes back(dlen);
        // The first call asked for the length, this one fills a buffer of exactly that size. The
        // name must come back in its original encoding, string types included.
        ASSERT_EQ(R_CERT_NAME_to_binary(name, dlen, back.data(), &dlen), 0);
        EXPECT_EQ(back, c.der);
        R_CERT_NAME_delete(&name);
        // Deleting takes the address of the pointer and sets it to null.
        EXPECT_EQ(name, nullptr);
    }
}

TEST(CertName, EntriesCountsAndOrder) {
    certtest::Env env;
    const Bytes der =
        tlv(0x30, cat({tlv(0x31, atv(certtest::kAttrC, printable("US"))),
                       tlv(0x31, cat({atv(certtest::kAttrOu, utf8("a")), atv(certtest::kAttrCn, utf8("b"))}))}));
    R_CERT_NAME* name = nullptr;
    unsigned int used = 0;
    ASSERT_EQ(
        R_CERT_NAME_from_binary(env.ctx, nullptr, static_cast<unsigned int>(der.size()), der.data(), &used, &name), 0);
    int n = 0;
    // Index -1 counts the RDNs of the name; any other index counts the entries in that RDN.
    EXPECT_EQ(R_CERT_NAME_get_entry_count(name, -1, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(R_CERT_NAME_get_entry_count(name, 1, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(R_CERT_NAME_get_entry_count(name, 2, &n), R_ERROR_BAD_RANGE);
    R_CERT_NAME_ENTRY* entry = nullptr;
    // RDN index first, then the entry within it, both from 0. This is the second entry of the
    // second RDN, CN=b.
    ASSERT_EQ(R_CERT_NAME_get_entry(name, 1, 1, &entry), 0);
    R_CERT_NAME_ENTRY_ITEM type{}, value{};
    ASSERT_EQ(R_CERT_NAME_ENTRY_get_info(entry, R_CERT_NAME_ENTRY_INFO_TYPE, &type), 0);
    ASSERT_EQ(R_CERT_NAME_ENTRY_get_info(entry, R_CERT_NAME_ENTRY_INFO_VALUE, &value), 0);
    EXPECT_EQ(Bytes(type.data, type.data + type.len), certtest::kAttrCn);
    // Tag 12 is UTF8String, so the entry keeps the string type next to the bytes.
    EXPECT_EQ(value.tag, 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data), value.len), "b");
    R_CERT_NAME_ENTRY_delete(&entry);
    // An entry index past the end is not found, whereas an RDN index past the end was a bad range
    // in the count above.
    EXPECT_EQ(R_CERT_NAME_get_entry(name, 1, 2, &entry), R_ERROR_NOT_FOUND);

    /* Attribute ids of the attribute-id table. */
    const struct {
        // The library's own number for an attribute type. Setting it has to store the OID given in
        // the same row, and 19 is refused because it names no attribute type.
        int id;
        int status;
        Bytes oid;
    } ids[] = {{166, 0, {0x55, 0x04, 0x09}},
               {48, 0, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01}},
               {170, 0, {0x09, 0x92, 0x26, 0x89, 0x93, 0xf2, 0x2c, 0x64, 0x01, 0x19}},
               {19, R_ERROR_BAD_VALUE, {}}};
    for (const auto& c : ids) {
        R_CERT_NAME_ENTRY* e = nullptr;
        ASSERT_EQ(R_CERT_NAME_ENTRY_new(env.ctx, nullptr, &e), 0);
        EXPECT_EQ(ri_name_entry_set_type_id(e, c.id), c.status) << c.id;
        if (c.status == 0) {
            R_CERT_NAME_ENTRY_ITEM t{};
            ASSERT_EQ(R_CERT_NAME_ENTRY_get_info(e, R_CERT_NAME_ENTRY_INFO_TYPE, &t), 0);
            EXPECT_EQ(Bytes(t.data, t.data + t.len), c.oid) << c.id;
        }
        R_CERT_NAME_ENTRY_delete(&e);
    }

    /* DER ordering: shorter first regardless of bytes, equal gives 0. */
    const Bytes shorter = tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, utf8("zz"))));
    R_CERT_NAME* other = nullptr;
    ASSERT_EQ(R_CERT_NAME_from_binary(env.ctx, nullptr, static_cast<unsigned int>(shorter.size()), shorter.data(),
                                      &used, &other),
              0);
    EXPECT_EQ(r_cert_name_compare_der(other, name), -1);
    EXPECT_EQ(r_cert_name_compare_der(name, other), 1);
    EXPECT_EQ(r_cert_name_compare_der(name, name), 0);
    EXPECT_EQ(r_cert_name_compare_der(nullptr, name), -1);
    EXPECT_EQ(r_cert_name_compare_der(nullptr, nullptr), 0);
    R_CERT_NAME_delete(&other);
    R_CERT_NAME_delete(&name);

    /* Malformed names are refused. */
    const Bytes bad[] = {tlv(0x30, tlv(0x30, {})), tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, {0x55})))),
                         tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {}), utf8("a")})))), Bytes{0x30, 0x05, 0x31}};
    for (const Bytes& b : bad) {
        R_CERT_NAME* n2 = nullptr;
        EXPECT_NE(R_CERT_NAME_from_binary(env.ctx, nullptr, static_cast<unsigned int>(b.size()), b.data(), &used, &n2),
                  0);
        EXPECT_EQ(n2, nullptr);
    }
}

/* ---- OID text ----------------------------------------------------------------------- */

TEST(CertOid, DottedTextBothWays) {
    certtest::Env env; /* the process default memory object */
    // Arcs are base 128, high bit set on all but the last octet: 86 48 is 6 * 128 + 72 = 840. The
    // first number joins two arcs as 40 * first + second. It may take more than one octet: 88 37
    // is 1079 = 80 + 999, so 2.999.
    const struct {
        Bytes der;
        const char* text;
    } good[] = {
        {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d}, "1.2.840.113549"},
        {{0x50}, "2.0"},
        {{0x55, 0x1d, 0x13}, "2.5.29.19"},
        {{0x88, 0x37, 0x03}, "2.999.3"},
        {{0x00}, "0.0"},
    };
    for (const auto& c : good) {
        char buf[64];
        ASSERT_EQ(r_oid_to_dotted(c.der.data(), static_cast<unsigned int>(c.der.size()), sizeof buf, buf), 0);
        EXPECT_STREQ(buf, c.text);
        unsigned char* der = nullptr;
        unsigned int len = 0;
        ASSERT_EQ(r_oid_from_dotted(c.text, static_cast<unsigned int>(std::strlen(c.text)), &der, &len, nullptr), 0)
            << c.text;
        EXPECT_EQ(Bytes(der, der + len), c.der) << c.text;
        R_MEM* mem = nullptr;
        // r_oid_from_dotted was given no memory object and allocates from the default one, so the
        // result is freed there.
        r_mem_get_default(&mem);
        R_MEM_free(mem, der);
        // The size equals the number of characters, which leaves no room for the terminating zero.
        EXPECT_EQ(r_oid_to_dotted(c.der.data(), static_cast<unsigned int>(c.der.size()),
                                  static_cast<unsigned int>(std::strlen(c.text)), buf),
                  R_ERROR_BUFFER_TOO_SMALL);
    }
    // The first ends in an octet whose high bit promises another, the second is empty, and the
    // third encodes 2^70 + 1, more than 64 bits can hold.
    const Bytes bad_der[] = {{0x2a, 0x86}, {}, {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}};
    for (const Bytes& b : bad_der) {
        char buf[64];
        EXPECT_EQ(r_oid_to_dotted(b.data(), static_cast<unsigned int>(b.size()), sizeof buf, buf), R_ERROR_BAD_DATA);
    }
    // The first arc may be 0 to 2, and the second must stay below 40 when the first is 0 or 1. At
    // least two arcs are needed, with no empty one and nothing but digits. The last text has an
    // arc too large for 32 bits.
    const char* bad_text[] = {"3.1", "1.40", "1", "1..2", "1.2.", "1.2a", "", "2.99999999999"};
    for (const char* t : bad_text) {
        unsigned char* der = nullptr;
        unsigned int len = 0;
        EXPECT_EQ(r_oid_from_dotted(t, static_cast<unsigned int>(std::strlen(t)), &der, &len, nullptr),
                  R_ERROR_BAD_DATA)
            << t;
        EXPECT_EQ(der, nullptr);
    }
    // The size is in bytes and includes the terminating zero, for characters of one or two bytes:
    // two wide characters take (2 + 1) * 2 = 6. A null text counts as an empty one, and any other
    // width gives 0.
    EXPECT_EQ(r_text_size("abc", 1), 4u);
    EXPECT_EQ(r_text_size(nullptr, 1), 1u);
    const uint16_t wide[] = {'a', 'b', 0};
    EXPECT_EQ(r_text_size(wide, 2), 6u);
    EXPECT_EQ(r_text_size(nullptr, 2), 2u);
    EXPECT_EQ(r_text_size("abc", 3), 0u);
}

/* ---- extension objects ----------------------------------------------------------------- */

struct ExtCase {
    const char* what;
    // Says which extension the object is, while id selects the field to read from its value. A
    // field that belongs to another extension is refused.
    int number;
    Bytes value;
    int id;
    int status;
    int32_t number_out;
};

TEST(CertExt, TypedFieldsOfExtensionValues) {
    // keyUsage puts its first octet in the low byte and the second above it, so 00 80 reads as
    // 0x8000. cA comes back as the raw octet 0xff. A missing pathLen has its own status, which
    // keeps it apart from a limit of 0, while a missing cA simply reads as 0. Octets after the
    // SEQUENCE make the whole value bad.
    const ExtCase cases[] = {
        {"keyUsage 5 unused bits", R_CERT_EXT_KEY_USAGE, {0x03, 0x02, 0x05, 0xa0}, 16399, 0, 0xa0},
        {"keyUsage two octets", R_CERT_EXT_KEY_USAGE, {0x03, 0x03, 0x07, 0x80, 0x00}, 16399, 0, 0x80},
        {"keyUsage decipherOnly", R_CERT_EXT_KEY_USAGE, {0x03, 0x03, 0x07, 0x00, 0x80}, 16399, 0, 0x8000},
        {"keyUsage too long", R_CERT_EXT_KEY_USAGE, {0x03, 0x04, 0x00, 0x80, 0x00, 0x00}, 16399, R_ERROR_BAD_LENGTH, 0},
        {"keyUsage not a BIT STRING", R_CERT_EXT_KEY_USAGE, {0x04, 0x02, 0x00, 0x80}, 16399, R_ERROR_BAD_DATA, 0},
        {"basicConstraints empty", R_CERT_EXT_BASIC_CONSTRAINTS, {0x30, 0x00}, 32775, 0, 0},
        {"basicConstraints no pathLen", R_CERT_EXT_BASIC_CONSTRAINTS, {0x30, 0x00}, 32776, R_ERROR_NOT_AVAILABLE, 0},
        {"basicConstraints cA",
         R_CERT_EXT_BASIC_CONSTRAINTS,
         {0x30, 0x06, 0x01, 0x01, 0xff, 0x02, 0x01, 0x00},
         32775,
         0,
         0xff},
        {"basicConstraints pathLen 0",
         R_CERT_EXT_BASIC_CONSTRAINTS,
         {0x30, 0x06, 0x01, 0x01, 0xff, 0x02, 0x01, 0x00},
         32776,
         0,
         0},
        {"basicConstraints pathLen only", R_CERT_EXT_BASIC_CONSTRAINTS, {0x30, 0x03, 0x02, 0x01, 0x07}, 32776, 0, 7},
        {"basicConstraints negative pathLen",
         R_CERT_EXT_BASIC_CONSTRAINTS,
         {0x30, 0x03, 0x02, 0x01, 0xff},
         32776,
         R_ERROR_BAD_DATA,
         0},
        {"basicConstraints bad BOOLEAN",
         R_CERT_EXT_BASIC_CONSTRAINTS,
         {0x30, 0x03, 0x01, 0x01, 0x01},
         32775,
         R_ERROR_BAD_DATA,
         0},
        {"basicConstraints asked of keyUsage",
         R_CERT_EXT_KEY_USAGE,
         {0x03, 0x02, 0x05, 0xa0},
         32775,
         R_ERROR_BAD_VALUE,
         0},
        {"basicConstraints trailing byte",
         R_CERT_EXT_BASIC_CONSTRAINTS,
         {0x30, 0x00, 0x00},
         32775,
         R_ERROR_BAD_DATA,
         0},
        {"OCSP types basic",
         R_CERT_EXT_OCSP_RESPONSES,
         {0x30, 0x0b, 0x06, 0x09, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01},
         32778,
         0,
         1},
        {"OCSP types none", R_CERT_EXT_OCSP_RESPONSES, {0x30, 0x00}, 32778, 0, 0},
        {"OCSP types not an OID", R_CERT_EXT_OCSP_RESPONSES, {0x30, 0x02, 0x05, 0x00}, 32778, R_ERROR_BAD_DATA, 0},
        {"enumerated", 16405, {0x0a, 0x01, 0x04}, 32779, 0, 4},
        {"not enumerated", 16405, {0x02, 0x01, 0x04}, 32779, R_ERROR_FAILED, 0},
    };
    for (const ExtCase& c : cases) {
        R_CERT_EXT* ext = nullptr;
        ASSERT_EQ(r_cert_ext_new(nullptr, nullptr, 0, &ext), 0);
        ASSERT_EQ(r_cert_ext_set_number(ext, c.number), 0);
        ASSERT_EQ(r_cert_ext_set_value(ext, c.value.data(), static_cast<unsigned int>(c.value.size())), 0);
        // A value that no case expects, so a call that succeeds without writing its output is
        // noticed.
        int32_t out = -12345;
        EXPECT_EQ(r_cert_ext_get_info(ext, c.id, &out), c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(out, c.number_out) << c.what;
        }
        r_cert_ext_delete(&ext);
        EXPECT_EQ(ext, nullptr);
    }
}

TEST(CertExt, AlternativeNamesAuthorityKeyIdAndSetters) {
    R_CERT_EXT* ext = nullptr;
    ASSERT_EQ(r_cert_ext_new(nullptr, nullptr, 0, &ext), 0);
    // Two alternative names of different kinds, a dNSName [2] and an iPAddress [7]. The last digit
    // of the ids used below is the tag number of the kind wanted.
    const Bytes san = tlv(0x30, cat({tlv(0x82, str("host.example")), tlv(0x87, {192, 0, 2, 7})}));
    ASSERT_EQ(r_cert_ext_set_number(ext, R_CERT_EXT_SUBJECT_ALT_NAME), 0);
    ASSERT_EQ(r_cert_ext_set_value(ext, san.data(), static_cast<unsigned int>(san.size())), 0);
    R_ITEM item{0, nullptr};
    ASSERT_EQ(r_cert_ext_get_info(ext, 0x4202, &item), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(item.data), item.len), "host.example");
    ASSERT_EQ(r_cert_ext_get_info(ext, 0x4207, &item), 0);
    EXPECT_EQ(Bytes(item.data, item.data + item.len), (Bytes{192, 0, 2, 7}));
    // The value has no name with tag [1], so this is bad data. The id in the next line belongs to
    // another extension and is a bad value instead.
    EXPECT_EQ(r_cert_ext_get_info(ext, 0x4201, &item), R_ERROR_BAD_DATA);
    EXPECT_EQ(r_cert_ext_get_info(ext, 0x4402, &item), R_ERROR_BAD_VALUE);

    const Bytes dir_name = tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, utf8("ca"))));
    // keyIdentifier [0], authorityCertIssuer [1] and authorityCertSerialNumber [2]. The issuer is
    // a list of general names, and a4 marks a directoryName around the complete Name.
    const Bytes aki = tlv(0x30, cat({tlv(0x80, {1, 2, 3}), tlv(0xa1, tlv(0xa4, dir_name)), tlv(0x82, {0x09})}));
    // The same object is used again: number and value are both replaced, and nothing of the
    // alternative names may show through.
    ASSERT_EQ(r_cert_ext_set_number(ext, R_CERT_EXT_AUTHORITY_KEY_ID), 0);
    ASSERT_EQ(r_cert_ext_set_value(ext, aki.data(), static_cast<unsigned int>(aki.size())), 0);
    // Field ids 1 to 3 stand for the tags [0] to [2]. For the issuer both wrappers, a1 and a4, are
    // taken off, so the result is the Name itself.
    const std::pair<int, Bytes> parts[] = {{1, {1, 2, 3}}, {2, dir_name}, {3, {0x09}}};
    for (const auto& p : parts) {
        ASSERT_EQ(r_cert_ext_get_info(ext, p.first, &item), 0) << p.first;
        EXPECT_EQ(Bytes(item.data, item.data + item.len), p.second) << p.first;
    }
    EXPECT_EQ(r_cert_ext_get_info(ext, 4, &item), R_ERROR_BAD_VALUE);

    // The low byte of bits becomes the first octet and the high byte the second, so 0x180 is
    // written as 80 01. A value that fits in the low byte gets one octet.
    const struct {
        unsigned int bits;
        Bytes value;
    } ku[] = {{0x86, {0x03, 0x02, 0x00, 0x86}},
              {0x180, {0x03, 0x03, 0x00, 0x80, 0x01}},
              {0x8000, {0x03, 0x03, 0x07, 0x00, 0x80}}};
    for (const auto& k : ku) {
        // The object was an authorityKeyIdentifier until now. Reading the key usage field back
        // succeeds, so the setter is expected to change the kind of extension along with the
        // value.
        ASSERT_EQ(r_cert_ext_set_key_usage(ext, k.bits), 0);
        ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &item), 0);
        EXPECT_EQ(Bytes(item.data, item.data + item.len), k.value) << k.bits;
        int32_t back = 0;
        ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_KEY_USAGE_BITS, &back), 0);
        EXPECT_EQ(static_cast<unsigned int>(back), k.bits);
    }
    ASSERT_EQ(r_cert_ext_set_ocsp_responses(ext, 1), 0);
    int32_t types = 0;
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_OCSP_TYPES, &types), 0);
    EXPECT_EQ(types, 1);
    ASSERT_EQ(r_cert_ext_set_ocsp_responses(ext, 0), 0);
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &item), 0);
    // No response types are written as an empty SEQUENCE, not as an empty value.
    EXPECT_EQ(Bytes(item.data, item.data + item.len), (Bytes{0x30, 0x00}));
    const char* name = nullptr;
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_NAME, &name), 0);
    EXPECT_NE(name, nullptr);
    r_cert_ext_delete(&ext);
}

/* Extensions kept by a certificate: found by number, index and OID, and an
 * OID outside the extension table found again by its bytes. */
TEST(CertExt, CertificateExtensionList) {
    certtest::Env env;
    const Bytes unknown_oid{0x2a, 0x03, 0x04, 0x05};
    // Three extensions: basicConstraints marked critical, keyUsage with critical written out as
    // 00, and one with an unknown OID and no critical field. Only the contents of the elements are
    // given, as tlv adds the headers.
    const Bytes exts =
        tlv(0x30,
            cat({
                tlv(0x30,
                    cat({tlv(0x06, {0x55, 0x1d, 0x13}), tlv(0x01, {0xff}), tlv(0x04, {0x30, 0x03, 0x01, 0x01, 0xff})})),
                tlv(0x30, cat({tlv(0x06, {0x55, 0x1d, 0x0f}), tlv(0x01, {0x00}), tlv(0x04, {0x03, 0x02, 0x01, 0x86})})),
                tlv(0x30, cat({tlv(0x06, unknown_oid), tlv(0x04, {0x05, 0x00})})),
            }));
    TbsParts t;
    t.tail = tlv(0xa3, exts);
    certtest::Cert c;
    ASSERT_EQ(decode(env.ctx, make_cert(t), &c.p), 0);
    int32_t count = 0;
    ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_EXT_COUNT, &count), 0);
    EXPECT_EQ(count, 3);
    R_CERT_EXT* ext = nullptr;
    ASSERT_EQ(r_cert_ext_new(env.lib, nullptr, 0, &ext), 0);
    // The extension number itself serves as the id to ask for, and the object passed in is filled
    // with what the certificate holds.
    ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_EXT_BASIC_CONSTRAINTS, ext), 0);
    int32_t v = 0;
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CRITICAL, &v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CA, &v), 0);
    // The BOOLEAN's octet is passed on unchanged, so true is 0xff here, while the critical flag
    // above reads as 1.
    EXPECT_EQ(v, 0xff);
    /* A critical item holding 00 reads as not critical. */
    ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_EXT_KEY_USAGE, ext), 0);
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_CRITICAL, &v), 0);
    EXPECT_EQ(v, 0);
    // The same bits straight from the certificate, without an extension object in between.
    ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_KEY_USAGE, &v), 0);
    EXPECT_EQ(v, 0x86);
    // The index is an input: it is set on the object first, counts from 0, and 2 picks the third
    // extension.
    ASSERT_EQ(r_cert_ext_set_index(ext, 2), 0);
    ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_EXT_BY_INDEX, ext), 0);
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_NUMBER, &v), 0);
    // -1 stands for an OID outside the table. The OID octets are then the only way to tell what
    // the extension is.
    EXPECT_EQ(v, -1);
    R_ITEM oid{0, nullptr};
    ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_OID, &oid), 0);
    EXPECT_EQ(Bytes(oid.data, oid.data + oid.len), unknown_oid);
    R_CERT_EXT* byoid = nullptr;
    ASSERT_EQ(r_cert_ext_new(env.lib, nullptr, 0, &byoid), 0);
    // As with the index, the object carries the search key in and the result out.
    ASSERT_EQ(r_cert_ext_set_oid(byoid, unknown_oid.data(), static_cast<unsigned int>(unknown_oid.size())), 0);
    ASSERT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_EXT_BY_OID, byoid), 0);
    R_ITEM val{0, nullptr};
    ASSERT_EQ(r_cert_ext_get_info(byoid, R_CERT_EXT_INFO_VALUE, &val), 0);
    EXPECT_EQ(Bytes(val.data, val.data + val.len), (Bytes{0x05, 0x00}));
    EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_EXT_SUBJECT_ALT_NAME, ext), R_ERROR_NOT_FOUND);
    // There are three extensions, so 3 is the first index past the end.
    ASSERT_EQ(r_cert_ext_set_index(ext, 3), 0);
    EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_EXT_BY_INDEX, ext), R_ERROR_NOT_FOUND);
    r_cert_ext_delete(&byoid);
    r_cert_ext_delete(&ext);

    /* A malformed Extensions SEQUENCE fails the decode. */
    TbsParts bad;
    // An extension with an OID and a critical flag but no value. The status is bad data here, not
    // the general failure that the structural cases above give.
    bad.tail = tlv(0xa3, tlv(0x30, tlv(0x30, cat({tlv(0x06, {0x55, 0x1d, 0x13}), tlv(0x01, {0xff})}))));
    R_CERT* none = nullptr;
    EXPECT_EQ(decode(env.ctx, make_cert(bad), &none), R_ERROR_BAD_DATA);
    EXPECT_EQ(none, nullptr);
}

}  // namespace

namespace {

std::string text_of(R_CERT_NAME* name, int mode) {
    char buf[512];
    EXPECT_EQ(R_CERT_NAME_to_text(name, mode, sizeof buf, buf), 0);
    return buf;
}

// Asks for the length, then fills a buffer of that size. The comparisons below use the encoding
// because it also shows string types and order, which text does not.
Bytes der_of(R_CERT_NAME* name) {
    unsigned int len = 0;
    EXPECT_EQ(R_CERT_NAME_to_binary(name, 0, nullptr, &len), 0);
    Bytes out(len);
    EXPECT_EQ(R_CERT_NAME_to_binary(name, len, out.data(), &len), 0);
    return out;
}

struct ParseCase {
    const char* text;
    int status;
    // Left empty for a text that must be refused.
    Bytes der; /* expected DER when parsed */
};

TEST(CertName, ParsesTheReverseTextForm) {
    certtest::Env env;
    // The text runs from the last RDN to the first, so the encoding turns it round, entries within
    // an RDN too. A value becomes PrintableString if its characters allow and UTF8String
    // otherwise, and an email address becomes IA5String. Keywords ignore case, outer spaces are
    // dropped, ; separates like a comma, and \41 is the octet 41, "A". Quotes protect a comma but
    // stay in the value. After # comes the DER of the value, which must be complete: 0405abcd
    // promises five octets and has two.
    const ParseCase cases[] = {
        {"CN=a+OU=b,O=c", 0,
         tlv(0x30,
             cat({tlv(0x31, atv(certtest::kAttrO, printable("c"))),
                  tlv(0x31, cat({atv(certtest::kAttrOu, printable("b")), atv(certtest::kAttrCn, printable("a"))}))}))},
        {"C=Germany", 0, tlv(0x30, tlv(0x31, atv(certtest::kAttrC, printable("Germany"))))},
        {"cn = caf\xc3\xa9 ", 0, tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, utf8("caf\xc3\xa9"))))},
        {"CN=a\\,b;O=x\\41", 0,
         tlv(0x30, cat({tlv(0x31, atv(certtest::kAttrO, printable("xA"))),
                        tlv(0x31, atv(certtest::kAttrCn, printable("a,b")))}))},
        {"CN=\"q,r\"", 0, tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, utf8("\"q,r\""))))},
        {"OID.2.5.4.3=x", 0, tlv(0x30, tlv(0x31, atv(certtest::kAttrCn, printable("x"))))},
        {"1.2.3.4=#0402abcd", 0, tlv(0x30, tlv(0x31, atv({0x2a, 0x03, 0x04}, tlv(0x04, {0xab, 0xcd}))))},
        {"EMAIL=a@b", 0,
         tlv(0x30, tlv(0x31, atv({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01}, tlv(0x16, str("a@b")))))},
        {"", 0, tlv(0x30, {})},
        {"foo=x", R_ERROR_NOT_FOUND, {}},
        {"CN=a,,O=b", R_ERROR_BAD_DATA, {}},
        {"CN=a,", R_ERROR_BAD_DATA, {}},
        {"CN=a+", R_ERROR_BAD_DATA, {}},
        {"CNx", R_ERROR_BAD_DATA, {}},
        {"CN=a\\", R_ERROR_BAD_DATA, {}},
        {"CN=#04", R_ERROR_BAD_DATA, {}},
        {"CN=#0405abcd", R_ERROR_BAD_DATA, {}},
        {"3.1=x", R_ERROR_BAD_DATA, {}},
    };
    for (const ParseCase& c : cases) {
        R_CERT_NAME* name = nullptr;
        // An unknown keyword is not found, while a fault in the syntax is bad data, so the two can
        // be told apart.
        EXPECT_EQ(R_CERT_NAME_from_text(env.ctx, nullptr, c.text, &name), c.status) << c.text;
        if (c.status != 0) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(der_of(name), c.der) << c.text;
        R_CERT_NAME_delete(&name);
    }
    /* With the context's UTF-8 flag free-typed values become UTF8String. */
    int32_t flags = R_CERT_CTX_FLAG_UTF8_NAMES;
    // The flag belongs to the context and affects each later parse, so it is set after the table,
    // whose rows expect PrintableString. The country stays PrintableString even now.
    ASSERT_EQ(R_CERT_CTX_set_info(env.ctx, R_CERT_CTX_INFO_FLAGS, &flags), 0);
    R_CERT_NAME* name = nullptr;
    ASSERT_EQ(R_CERT_NAME_from_text(env.ctx, nullptr, "C=DE,CN=x", &name), 0);
    EXPECT_EQ(der_of(name), tlv(0x30, cat({tlv(0x31, atv(certtest::kAttrCn, utf8("x"))),
                                           tlv(0x31, atv(certtest::kAttrC, printable("DE")))})));
    R_CERT_NAME_delete(&name);
}

TEST(CertName, EditingRdnsAndEntries) {
    certtest::Env env;
    R_CERT_NAME* name = nullptr;
    ASSERT_EQ(R_CERT_NAME_from_text(env.ctx, nullptr, "CN=host,O=Example,C=US", &name), 0);
    const Bytes decoded = der_of(name);
    R_CERT_NAME* copy = nullptr;
    unsigned int used = 0;
    ASSERT_EQ(R_CERT_NAME_from_binary(env.ctx, nullptr, static_cast<unsigned int>(decoded.size()), decoded.data(),
                                      &used, &copy),
              0);
    EXPECT_EQ(der_of(copy), decoded);

    R_CERT_NAME_ENTRY* entry = nullptr;
    ASSERT_EQ(R_CERT_NAME_ENTRY_new(env.ctx, nullptr, &entry), 0);
    ASSERT_EQ(ri_name_entry_set_type_id(entry, 18), 0); /* organizationalUnitName */
    const Bytes unit = str("Unit");
    // Tag 19, PrintableString.
    R_CERT_NAME_ENTRY_ITEM value{19, unit.data(), static_cast<uint32_t>(unit.size())};
    ASSERT_EQ(R_CERT_NAME_ENTRY_set_info(entry, R_CERT_NAME_ENTRY_INFO_VALUE, &value), 0);

    /* A new RDN at the end, one inserted in front of RDN 1, one entry added
     * to RDN 0. */
    EXPECT_EQ(R_CERT_NAME_add_entry(copy, 3, 0, entry), 0);
    EXPECT_EQ(text_of(copy, R_CERT_NAME_TEXT_REVERSE), "OU=Unit,CN=host,O=Example,C=US");
    EXPECT_EQ(R_CERT_NAME_add_entry(copy, 1, 0, entry), 0);
    EXPECT_EQ(text_of(copy, R_CERT_NAME_TEXT_ONELINE), "C=US;OU=Unit;O=Example;CN=host;OU=Unit");
    // An entry index above 0 adds to an existing RDN, so the first RDN now holds C=US and OU=Unit,
    // in that order.
    EXPECT_EQ(R_CERT_NAME_add_entry(copy, 0, 1, entry), 0);
    EXPECT_EQ(text_of(copy, R_CERT_NAME_TEXT_REVERSE), "OU=Unit,CN=host,O=Example,OU=Unit,OU=Unit+C=US");
    EXPECT_NE(der_of(copy), decoded);
    /* Out-of-range indices change nothing. */
    const Bytes before = der_of(copy);
    // The name now has five RDNs, so 5 would still append and 6 leaves a gap. In the first RDN,
    // with two entries, entry index 2 would be the next free place and 3 is too far.
    EXPECT_EQ(R_CERT_NAME_add_entry(copy, 6, 0, entry), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_CERT_NAME_add_entry(copy, -1, 0, entry), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_CERT_NAME_add_entry(copy, 0, 3, entry), R_ERROR_BAD_RANGE);
    EXPECT_EQ(R_CERT_NAME_delete_rdn(copy, 5), R_ERROR_BAD_VALUE);
    EXPECT_EQ(der_of(copy), before);
    /* Removing the added RDNs gives the first encoding back. */
    EXPECT_EQ(R_CERT_NAME_delete_rdn(copy, 4), 0);
    EXPECT_EQ(R_CERT_NAME_delete_rdn(copy, 1), 0);
    EXPECT_EQ(R_CERT_NAME_delete_rdn(copy, 0), 0);
    EXPECT_EQ(text_of(copy, R_CERT_NAME_TEXT_REVERSE), "CN=host,O=Example");

    /* An RDN holds at most ten entries. */
    R_CERT_NAME* wide = nullptr;
    ASSERT_EQ(R_CERT_NAME_new(env.ctx, nullptr, &wide), 0);
    // Entry index 0 creates the RDN, and the loop fills places 1 to 9 with the same entry. Equal
    // entries in one RDN are not refused.
    ASSERT_EQ(R_CERT_NAME_add_entry(wide, 0, 0, entry), 0);
    for (int i = 1; i < 10; ++i) ASSERT_EQ(R_CERT_NAME_add_entry(wide, 0, i, entry), 0) << i;
    EXPECT_EQ(R_CERT_NAME_add_entry(wide, 0, 10, entry), R_ERROR_BAD_RANGE);
    int n = 0;
    EXPECT_EQ(R_CERT_NAME_get_entry_count(wide, 0, &n), 0);
    EXPECT_EQ(n, 10);
    /* A shared name refuses edits. */
    ASSERT_EQ(R_CERT_NAME_add_ref(wide), 0);
    EXPECT_EQ(R_CERT_NAME_delete_rdn(wide, 0), R_ERROR_DENIED);
    // Deleting sets the pointer it is given to null, so the extra reference is dropped through a
    // second pointer and wide stays usable for the last one.
    R_CERT_NAME* second = wide;
    R_CERT_NAME_delete(&second);
    R_CERT_NAME_delete(&wide);
    // The same entry went into two names many times and is deleted once, before them, so adding
    // does not hand it over.
    R_CERT_NAME_ENTRY_delete(&entry);
    R_CERT_NAME_delete(&copy);
    R_CERT_NAME_delete(&name);
}

}  // namespace

namespace {

/* A certificate identifier keeps its own copies: replacing them frees the
 * old ones, and a failed copy leaves an empty record, never a half one. */
TEST(CertId, SetCopiesAndAFailureLeavesItEmpty) {
    // Counts the blocks in use and can make a chosen allocation fail.
    coretest::FailingMem fm;
    unsigned char name_hash[20], key_hash[20], serial[] = {0x01, 0x23};
    // The two hashes hold different octets, so a mix-up between them would show.
    for (int i = 0; i < 20; ++i) {
        name_hash[i] = static_cast<unsigned char>(i);
        key_hash[i] = static_cast<unsigned char>(0x80 + i);
    }
    const R_CERT_ID src{R_CR_ID_SHA1, {20, name_hash}, {20, key_hash}, {2, serial}, nullptr};
    R_CERT_ID rec{};
    // Set before the first call, so that the copies come from the counting memory object.
    rec.mem = fm.mem();
    ASSERT_EQ(r_certid_set(&rec, &src), 0);
    ASSERT_EQ(r_certid_set(&rec, &src), 0); /* replacing frees the first copies */
    // Changes the source after the copy. The record must still read 0 there, which it would not if
    // it pointed at name_hash.
    name_hash[0] = 0xff;
    EXPECT_EQ(rec.digest_alg, R_CR_ID_SHA1);
    ASSERT_EQ(rec.issuer_name_hash.len, 20u);
    EXPECT_EQ(rec.issuer_name_hash.data[0], 0);
    EXPECT_EQ(Bytes(rec.issuer_key_hash.data, rec.issuer_key_hash.data + 20), Bytes(key_hash, key_hash + 20));
    EXPECT_EQ(Bytes(rec.serial.data, rec.serial.data + rec.serial.len), (Bytes{0x01, 0x23}));
    // One block each for the two hashes and the serial. Two sets have run, so any more would mean
    // that the first copies were not freed.
    EXPECT_EQ(fm.live, 3);
    for (long n = 1; n <= 3; ++n) {
        // Fails the nth allocation, so each of the three copies gets its turn. In the first round
        // the record still holds the old copies, and a count of 0 shows that they go as well as
        // the new ones; the later rounds start from an empty record.
        fm.arm(n);
        EXPECT_EQ(r_certid_set(&rec, &src), R_ERROR_ALLOC_FAILURE) << n;
        fm.disarm();
        EXPECT_EQ(fm.live, 0) << n;
        EXPECT_EQ(rec.digest_alg, 0) << n;
        EXPECT_EQ(rec.issuer_name_hash.data, nullptr) << n;
        EXPECT_EQ(rec.serial.len, 0u) << n;
    }
    // After the failures the emptied record can be filled again without any preparation.
    ASSERT_EQ(r_certid_set(&rec, &src), 0);
    r_certid_clear(&rec);
    EXPECT_EQ(fm.live, 0);
    EXPECT_EQ(r_certid_set(nullptr, &src), R_ERROR_NULL_ARG);
}

}  // namespace
