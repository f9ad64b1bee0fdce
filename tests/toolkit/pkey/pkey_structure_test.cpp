// The key structures read and written by the built-in codecs: openssl's DER
// rebuilt from its parts reads back, and damaged forms of it (cut, wrong
// tags, trailing and extra elements, non-DER lengths, wrong versions, bad
// integers) are refused with the codec's status.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

#include <functional>

using namespace pkeytest;

namespace {

// Short name for the shared helper. The length octets are worked out from the content, so elements
// nested with tlv keep correct lengths and a damaged row is wrong just where it means to be.
std::string tlv(unsigned char tag, const std::string& content) { return der_tlv(tag, content); }

// The header size and content length of the element at the start of d.
std::pair<size_t, size_t> header_of(const std::string& d) {
    // Below 0x80 the second octet is the length itself and the header is two octets. Otherwise its
    // low seven bits count the big-endian length octets that follow: 30 82 01 0a has k = 2, so the
    // header is 4 and the length 0x010a = 266. The input must start with a complete header and a
    // one-octet tag.
    size_t len = static_cast<unsigned char>(d[1]), at = 2;
    if (len & 0x80) {
        const size_t k = len & 0x7f;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>(d[2 + i]);
        at += k;
    }
    return {at, len};
}

// Strips one header. Octets behind the element are left out, because the cut uses the length in
// the header and not the end of the string.
std::string content_of(const std::string& d) {
    const auto h = header_of(d);
    return d.substr(h.first, h.second);
}

// The elements inside a constructed element, each whole.
std::vector<std::string> elements_of(const std::string& d) {
    std::vector<std::string> out;
    std::string c = content_of(d);
    // Each round takes one element off the front, header included, until nothing is left. The
    // content must therefore be a run of whole elements; the results keep their order, and the
    // tests rely on it for their indexes.
    while (!c.empty()) {
        const auto h = header_of(c);
        out.push_back(c.substr(0, h.first + h.second));
        c = c.substr(h.first + h.second);
    }
    return out;
}

// One row of a table: a name for the trace, the bytes to decode and the status expected. Rows with
// status 0 are variants that must be accepted.
struct Damage {
    const char* name;
    // The bytes are made when the row is run. The lambdas capture locals of the test by reference,
    // so they must be called while that test is still running, as check does.
    std::function<std::string()> make;
    int status;
};

// Holds the decoder calls and the openssl runs that the tests share. Each test first rebuilds
// openssl's DER from its elements and compares the two, so that a refused row can be put down to
// the one part that was changed.
class PkeyStructure : public KeyFixture {
public:
    // Runs the built-in decoder (subtype, format bits | type bit) on a key of
    // the type; *used is what it read.
    int decode(int subtype, uint32_t id, int type, const std::string& d, unsigned int* used = nullptr) {
        // A fresh key for each call, so nothing left behind by a refused decode can affect the
        // next row.
        Key k(new_key(type));
        const void* impl = nullptr;
        EXPECT_EQ(ri_pkey_find_codec_filtered(k.get(), subtype, id, &impl, nullptr), 0);
        // EXPECT_EQ does not leave the function, so a lookup that found nothing has to stop here
        // before the pointer is used.
        if (!impl) return -1;
        unsigned int got = 0;
        // The codec is called directly, so the tables judge its own status and not what
        // R_PKEY_from_binary_ef makes of it.
        const int st = static_cast<const R_PKEY_DECODER*>(impl)->decode(
            k.get(), static_cast<unsigned int>(d.size()), reinterpret_cast<const unsigned char*>(d.data()), &got);
        // Handed back whatever the status was; it stays 0 if the decoder wrote nothing.
        if (used) *used = got;
        return st;
    }
    void check(int subtype, uint32_t id, int type, const std::vector<Damage>& table) {
        // Runs through the whole table even if a row fails; the trace names the row in the
        // message.
        for (const Damage& c : table) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(decode(subtype, id, type, c.make()), c.status);
        }
    }
    // Two openssl runs: genpkey makes the key, then the command in out_args, for example "pkey
    // -pubout" or "dsa", rewrites it as DER. Both file names are fixed, so a second call
    // overwrites the first; the bytes are returned as a string and outlive that.
    std::string openssl_der(const std::string& genpkey, const std::string& out_args) {
        const std::string key = dir.file("key.pem"), der = dir.file("key.der");
        EXPECT_TRUE(openssl("genpkey " + genpkey + " -out " + key));
        EXPECT_TRUE(openssl(out_args + " -outform DER -in " + key + " -out " + der));
        return read_file(der);
    }
    TempDir dir;
};

// These strings hold the OID content alone; tlv(0x06, ...) adds the tag and the length. The sizes
// are given explicitly, so the string does not depend on where a zero octet would end a literal.
const std::string kEcOid("\x2a\x86\x48\xce\x3d\x02\x01", 7);
const std::string kP256Oid("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8);
const std::string kRsaOid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);

// Takes a P-256 and an RSA public key apart and puts them together again with one thing wrong at a
// time. The EC rows cover the outer structure and the algorithm, the RSA rows the parameters and
// the key inside the BIT STRING.
TEST_F(PkeyStructure, SubjectPublicKeyInfoFromItsParts) {
    const std::string ec = openssl_der("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "pkey -pubout");
    const std::string rsa = openssl_der("-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "pkey -pubout");
    // The size follows from the parts: the OIDs take 9 and 10 octets, so the algorithm is 2 + 19 =
    // 21; the BIT STRING is 2 + 1 + 65 = 68; with the outer header 2 + 21 + 68 = 91.
    ASSERT_EQ(ec.size(), 91u);
    // An uncompressed P-256 point is 65 octets: the form octet 04 and two coordinates of 32. It is
    // the end of the structure.
    const std::string point = ec.substr(ec.size() - 65);
    // alg is the content of the algorithm SEQUENCE, without its header, while bits is a whole
    // element with tag and length.
    auto spki = [](const std::string& alg, const std::string& bits) { return tlv(0x30, tlv(0x30, alg) + bits); };
    const std::string alg = tlv(0x06, kEcOid) + tlv(0x06, kP256Oid);
    // The zero octet in front of the point says that the BIT STRING has no unused bits. It is
    // built with std::string(1, '\0') because the literal "\0" would convert to an empty string.
    const std::string good = spki(alg, tlv(0x03, std::string(1, '\0') + point));
    ASSERT_EQ(good, ec) << "the parts make openssl's DER";
    // A codec is looked up by its format bits together with the bit of the key type.
    const uint32_t ec_id = R_PKEY_CODEC_SPKI | R_PKEY_BIT_EC, rsa_id = R_PKEY_CODEC_SPKI | R_PKEY_BIT_RSA;
    const int bad = R_ERROR_BAD_DATA;

    unsigned int used = 0;
    // A NULL element (05 00) follows the structure. The explicit size 2 keeps its zero octet, and
    // the decoder must succeed and stop in front of it.
    EXPECT_EQ(decode(R_PKEY_RES_PUBLIC_FROM_DER, ec_id, R_PKEY_TYPE_ECC, good + std::string("\x05\x00", 2), &used), 0);
    EXPECT_EQ(used, good.size()) << "bytes after the structure are the caller's";
    EXPECT_EQ(decode(R_PKEY_RES_PUBLIC_FROM_DER, rsa_id, R_PKEY_TYPE_RSA, rsa, &used), 0);
    EXPECT_EQ(used, rsa.size());

    // Here rsa_alg is the bare content of the algorithm and rsa_bits the whole BIT STRING, which
    // are the two forms the spki lambda takes.
    const std::string rsa_alg = content_of(elements_of(rsa)[0]);
    const std::string rsa_bits = elements_of(rsa)[1];
    // Lengths are rebuilt around most changes, so the fault is the named one. The content is 0x59
    // = 89 octets, below 128, so DER wants the single octet 59: 81 59 and 84 00 00 00 59 give the
    // right value in too many octets and are refused. In "parameters cut" the curve OID announces
    // 8 octets while its SEQUENCE has 4 left.
    check(
        R_PKEY_RES_PUBLIC_FROM_DER, ec_id, R_PKEY_TYPE_ECC,
        {
            {"one byte", [&] { return good.substr(0, 1); }, bad},
            {"cut in the header", [&] { return good.substr(0, 3); }, bad},
            {"cut in the key bits", [&] { return good.substr(0, good.size() - 1); }, bad},
            {"SET outside", [&] { return tlv(0x31, content_of(good)); }, bad},
            {"primitive SEQUENCE outside", [&] { return tlv(0x10, content_of(good)); }, bad},
            {"empty SEQUENCE", [&] { return tlv(0x30, ""); }, bad},
            {"algorithm as a SET", [&] { return tlv(0x30, tlv(0x31, alg) + elements_of(good)[1]); }, bad},
            {"no key bits", [&] { return tlv(0x30, tlv(0x30, alg)); }, bad},
            {"key as OCTET STRING", [&] { return spki(alg, tlv(0x04, std::string(1, '\0') + point)); }, bad},
            {"unused bits in the key", [&] { return spki(alg, tlv(0x03, std::string(1, '\x01') + point)); }, bad},
            {"empty BIT STRING", [&] { return spki(alg, tlv(0x03, "")); }, bad},
            {"constructed BIT STRING", [&] { return spki(alg, tlv(0x23, tlv(0x03, std::string(1, '\0') + point))); },
             bad},
            {"element after the key bits", [&] { return tlv(0x30, content_of(good) + tlv(0x05, "")); }, bad},
            {"element after the parameters", [&] { return spki(alg + tlv(0x05, ""), elements_of(good)[1]); }, bad},
            {"algorithm without its OID", [&] { return spki("", elements_of(good)[1]); }, bad},
            {"OID as OCTET STRING", [&] { return spki(tlv(0x04, kEcOid) + tlv(0x06, kP256Oid), elements_of(good)[1]); },
             bad},
            {"unknown algorithm",
             [&] { return spki(tlv(0x06, kEcOid.substr(0, 6) + "\x05") + tlv(0x06, kP256Oid), elements_of(good)[1]); },
             bad},
            {"long form of a short length", [&] { return "\x30\x81" + good.substr(1); }, bad},
            {"length in four octets", [&] { return std::string("\x30\x84\x00\x00\x00\x59", 6) + content_of(good); },
             bad},
            {"indefinite length", [&] { return "\x30\x80" + content_of(good) + std::string(2, '\0'); }, bad},
            {"indefinite algorithm",
             [&] { return tlv(0x30, "\x30\x80" + alg + std::string(2, '\0') + elements_of(good)[1]); }, bad},
            {"parameters cut",
             [&] { return spki(tlv(0x06, kEcOid) + tlv(0x06, kP256Oid).substr(0, 6), elements_of(good)[1]); }, bad},
        });
    // The RSA rows keep the outer structure intact and change the algorithm parameters or the key
    // inside the BIT STRING, so the decoder has to look into both.
    check(
        R_PKEY_RES_PUBLIC_FROM_DER, rsa_id, R_PKEY_TYPE_RSA,
        {
            {"parameters an INTEGER other than the size",
             [&] { return spki(tlv(0x06, kRsaOid) + tlv(0x02, "\x01"), rsa_bits); }, bad},
            {"parameters an OCTET STRING", [&] { return spki(tlv(0x06, kRsaOid) + tlv(0x04, "abc"), rsa_bits); }, bad},
            {"modulus with a needless zero",
             [&] {
                 // content_of gives the unused-bits octet followed by the RSAPublicKey. substr(1)
                 // drops that octet, and the elements are then n and e.
                 const std::vector<std::string> f = elements_of(content_of(rsa_bits).substr(1));
                 // A 1024-bit modulus has its top bit set, so its INTEGER already starts with one
                 // 00. A second one makes the first nine bits zero, which DER forbids.
                 const std::string n = tlv(0x02, std::string(1, '\0') + content_of(f[0]));
                 return spki(rsa_alg, tlv(0x03, std::string(1, '\0') + tlv(0x30, n + f[1])));
             },
             bad},
            {"RSAPublicKey with an extra INTEGER",
             [&] {
                 // From the inside out: drop the unused-bits octet, open the RSAPublicKey, append
                 // a third INTEGER to n and e, and wrap it all again with correct lengths.
                 return spki(rsa_alg,
                             tlv(0x03, std::string(1, '\0') +
                                           tlv(0x30, content_of(content_of(rsa_bits).substr(1)) + tlv(0x02, "\x01"))));
             },
             bad},
        });
}

// PrivateKeyInfo is a version, an algorithm, an OCTET STRING with the ECPrivateKey inside, and
// optional attributes. The rows damage the outer fields; the last one reaches into the inner
// structure.
TEST_F(PkeyStructure, PrivateKeyInfoFromItsParts) {
    const std::string ec = openssl_der("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "pkcs8 -topk8 -nocrypt");
    const std::vector<std::string> top = elements_of(ec);
    ASSERT_EQ(top.size(), 3u);
    // alg is kept as a whole element and inner as bare content, because the rows wrap the key anew
    // under other tags.
    const std::string alg = top[1], inner = content_of(top[2]);
    auto p8 = [](const std::string& fields) { return tlv(0x30, fields); };
    // The version element 02 01 00.
    const std::string v0 = tlv(0x02, std::string(1, '\0'));
    ASSERT_EQ(p8(v0 + alg + tlv(0x04, inner)), ec) << "the parts make openssl's DER";
    const uint32_t id = R_PKEY_CODEC_PKCS8 | R_PKEY_BIT_EC;
    const int bad = R_ERROR_BAD_DATA;

    // Attributes are kept and written back as they came.
    const std::string attrs =
        tlv(0xa0, tlv(0x30, tlv(0x06, std::string("\x2a\x03\x04", 3)) + tlv(0x31, tlv(0x04, "x"))));
    const std::string with_attrs = p8(v0 + alg + tlv(0x04, inner) + attrs);
    Key k;
    unsigned int used = 0;
    // Read through the public function with the type left open, so the algorithm in the data has
    // to choose the key type.
    ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(with_attrs.size()),
                                    reinterpret_cast<const unsigned char*>(with_attrs.data()), &used, k.out()),
              0);
    // The comparison covers the whole structure, so it fails if the attributes are dropped, moved
    // or encoded anew in another form.
    EXPECT_EQ(key_der(k.get(), R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE), with_attrs);
    // One stray octet, not even a complete element, must not disturb the read.
    EXPECT_EQ(decode(R_PKEY_RES_PRIVATE_FROM_DER, id, R_PKEY_TYPE_ECC, ec + "\x30", &used), 0);
    EXPECT_EQ(used, ec.size()) << "bytes after the structure are the caller's";

    const std::string key = tlv(0x04, inner);
    // Version 1 and attributes are accepted. Versions 2, -1 (ff), an empty one and one padded to
    // 00 00 are not. The content is 0x87 = 135 octets, which DER writes as 81 87, so 82 00 87 is
    // one octet too long. "cut after the version" keeps 3 header octets and the 3 of the version.
    check(
        R_PKEY_RES_PRIVATE_FROM_DER, id, R_PKEY_TYPE_ECC,
        {
            {"version 1", [&] { return p8(tlv(0x02, "\x01") + alg + key); }, 0},
            {"attributes", [&] { return with_attrs; }, 0},
            {"cut after the version", [&] { return ec.substr(0, 6); }, bad},
            {"cut in the key", [&] { return ec.substr(0, ec.size() / 2); }, bad},
            {"cut by one", [&] { return ec.substr(0, ec.size() - 1); }, bad},
            {"SET outside", [&] { return tlv(0x31, content_of(ec)); }, bad},
            {"version 2", [&] { return p8(tlv(0x02, "\x02") + alg + key); }, bad},
            {"negative version", [&] { return p8(tlv(0x02, "\xff") + alg + key); }, bad},
            {"version with a needless zero", [&] { return p8(tlv(0x02, std::string(2, '\0')) + alg + key); }, bad},
            {"version of five octets", [&] { return p8(tlv(0x02, std::string("\x01\0\0\0\0", 5)) + alg + key); }, bad},
            {"empty version", [&] { return p8(tlv(0x02, "") + alg + key); }, bad},
            {"version as OCTET STRING", [&] { return p8(tlv(0x04, std::string(1, '\0')) + alg + key); }, bad},
            {"no version", [&] { return p8(alg + key); }, bad},
            {"no key", [&] { return p8(v0 + alg); }, bad},
            {"key as BIT STRING", [&] { return p8(v0 + alg + tlv(0x03, std::string(1, '\0') + inner)); }, bad},
            {"constructed key", [&] { return p8(v0 + alg + tlv(0x24, key)); }, bad},
            {"primitive attributes", [&] { return p8(v0 + alg + key + tlv(0x80, content_of(attrs))); }, bad},
            {"attributes as [1]", [&] { return p8(v0 + alg + key + tlv(0xa1, content_of(attrs))); }, bad},
            {"element after the attributes", [&] { return p8(v0 + alg + key + attrs + tlv(0x05, "")); }, bad},
            {"element after the key", [&] { return p8(v0 + alg + key + tlv(0x05, "")); }, bad},
            {"element after the parameters", [&] { return p8(v0 + tlv(0x30, content_of(alg) + tlv(0x05, "")) + key); },
             bad},
            {"long form of a short length", [&] { return std::string("\x30\x82\x00\x87", 4) + content_of(ec); }, bad},
            {"indefinite length", [&] { return "\x30\x80" + content_of(ec) + std::string(2, '\0'); }, bad},
            {"inner version 0",
             [&] {
                 // Rebuilds the ECPrivateKey with version 0 where 1 is required. The loop starts
                 // at 1 to leave out the old version, and the outer structure stays well formed,
                 // so the refusal shows that the inner structure is checked as well.
                 const std::vector<std::string> f = elements_of(inner);
                 std::string body = tlv(0x02, std::string(1, '\0'));
                 for (size_t i = 1; i < f.size(); ++i) body += f[i];
                 return p8(v0 + alg + tlv(0x04, tlv(0x30, body)));
             },
             bad},
        });
}

// DSA private keys, Dss-Parms and DH public keys are plain SEQUENCEs of INTEGERs that differ in
// which ones they hold and whether a version leads. One DSA key supplies the elements for all
// three tables.
TEST_F(PkeyStructure, IntegerSequencesFromTheirParts) {
    const std::string params = dir.file("params.pem");
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + params));
    // The key is made from the parameter file, so that its p, q and g are the same elements as
    // those in params.der.
    const std::string priv = openssl_der("-paramfile " + params, "dsa");
    const std::string pder = dir.file("params.der");
    ASSERT_TRUE(openssl("dsaparam -in " + params + " -outform DER -out " + pder));
    const std::string dss = read_file(pder);
    const std::vector<std::string> f = elements_of(priv);  // version, p, q, g, y, x
    ASSERT_EQ(f.size(), 6u);
    // Wraps the elements from up to but not including to, followed by the raw elements in more.
    // seq(1, 4) is p, q, g; seq(0, 5, e) is the private key with e in place of x. f is captured by
    // reference and must outlive the lambda.
    auto seq = [&f](size_t from, size_t to, const std::string& more = "") {
        std::string c;
        for (size_t i = from; i < to; ++i) c += f[i];
        return tlv(0x30, c + more);
    };
    ASSERT_EQ(seq(0, 6), priv) << "the parts make openssl's DER";
    ASSERT_EQ(seq(1, 4), dss) << "Dss-Parms are p, q, g";
    const uint32_t priv_id = R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_DSA;
    // The decoder for Dss-Parms is found with the extra bit on top of the traditional one.
    const uint32_t params_id = R_PKEY_CODEC_EXTRA | R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_DSA;
    const uint32_t dh_pub_id = R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_DH;
    const int bad = R_ERROR_BAD_DATA;
    const std::string one = tlv(0x02, "\x01");

    unsigned int used = 0;
    // A lone INTEGER tag behind the key: a decoder that looked beyond the SEQUENCE for more
    // numbers would trip over it.
    EXPECT_EQ(decode(R_PKEY_RES_PRIVATE_FROM_DER, priv_id, R_PKEY_TYPE_DSA, priv + "\x02", &used), 0);
    EXPECT_EQ(used, priv.size()) << "bytes after the structure are the caller's";

    // The count must be exactly six: five, seven and nine INTEGERs are refused. ff as private
    // value is -1. The key is longer than 255 octets, so it starts 30 82 hh ll, and "\x30\x83\x00"
    // plus substr(2) turns that into 30 83 00 hh ll: the same length in one octet too many.
    check(R_PKEY_RES_PRIVATE_FROM_DER, priv_id, R_PKEY_TYPE_DSA,
          {
              {"cut by one", [&] { return priv.substr(0, priv.size() - 1); }, bad},
              {"cut in the header", [&] { return priv.substr(0, 3); }, bad},
              {"SET outside", [&] { return tlv(0x31, content_of(priv)); }, bad},
              {"empty SEQUENCE", [&] { return tlv(0x30, ""); }, bad},
              {"version 1", [&] { return tlv(0x30, one + content_of(seq(1, 6))); }, bad},
              {"version of five octets",
               [&] { return tlv(0x30, tlv(0x02, std::string("\x01\0\0\0\0", 5)) + content_of(seq(1, 6))); }, bad},
              {"no version", [&] { return seq(1, 6); }, bad},
              {"no private value", [&] { return seq(0, 5); }, bad},
              {"an INTEGER more", [&] { return seq(0, 6, one); }, bad},
              {"nine INTEGERs", [&] { return seq(0, 6, one + one + one); }, bad},
              {"private value as OCTET STRING", [&] { return seq(0, 5, tlv(0x04, content_of(f[5]))); }, bad},
              {"negative private value", [&] { return seq(0, 5, tlv(0x02, "\xff")); }, bad},
              {"empty INTEGER", [&] { return seq(0, 5, tlv(0x02, "")); }, bad},
              {"prime with a needless zero",
               [&] {
                   // Put together by hand, since seq takes a run of unchanged elements and here
                   // the one in the middle differs. p has its top bit set and already starts with
                   // 00, so the added zero is a second one.
                   return tlv(0x30,
                              f[0] + tlv(0x02, std::string(1, '\0') + content_of(f[1])) + f[2] + f[3] + f[4] + f[5]);
               },
               bad},
              {"constructed INTEGER", [&] { return seq(0, 5, tlv(0x22, f[5])); }, bad},
              {"long form of a short length", [&] { return std::string("\x30\x83\x00", 3) + priv.substr(2); }, bad},
              {"indefinite length", [&] { return "\x30\x80" + content_of(priv) + std::string(2, '\0'); }, bad},
          });
    // Without a version, exactly p, q and g are accepted. "with a version" has four INTEGERs as
    // well as a wrong first one.
    check(R_PKEY_RES_PARAMS_FROM_DER, params_id, R_PKEY_TYPE_DSA,
          {
              {"Dss-Parms", [&] { return dss; }, 0},
              {"p and q only", [&] { return seq(1, 3); }, bad},
              {"an INTEGER more", [&] { return seq(1, 4, one); }, bad},
              {"with a version", [&] { return seq(0, 4); }, bad},
              {"cut by one", [&] { return dss.substr(0, dss.size() - 1); }, bad},
          });
    // The DH public structure {p, q, g, y} has no version.
    check(R_PKEY_RES_PUBLIC_FROM_DER, dh_pub_id, R_PKEY_TYPE_DH,
          {
              {"p, q, g, y", [&] { return seq(1, 5); }, 0},
              {"with a version", [&] { return seq(0, 5); }, bad},
              {"y missing", [&] { return seq(1, 4); }, bad},
              {"an element after y", [&] { return seq(1, 5, tlv(0x05, "")); }, bad},
          });
}

// The encoding has to be minimal and positive: 163 is 0xa3 with its top bit set, so it must come
// out as 02 02 00 a3. The comparison with openssl's pentanomial below depends on that.
std::string integer(unsigned long v) { return der_integer(v); }

// The two field type OIDs differ in the last octet, 01 for prime and 02 for binary. Some rows
// below cut that octet off and append another to get an unknown type.
const std::string kPrimeFieldOid("\x2a\x86\x48\xce\x3d\x01\x01", 7);
const std::string kBinaryFieldOid("\x2a\x86\x48\xce\x3d\x01\x02", 7);
const uint32_t kEcParamsId = R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_EC;
// The same bits as kEcParamsId: it is the subtype given to decode that tells the parameter decoder
// from the private key decoder.
const uint32_t kEcPrivateId = R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_EC;

// With a named curve the parameters are a single OID element with no SEQUENCE around it, so the
// rows vary its tag, its length and the curve it names.
TEST_F(PkeyStructure, EcNamedCurveFromItsParts) {
    const std::string pder = dir.file("named.der");
    ASSERT_TRUE(openssl("ecparam -name prime256v1 -outform DER -out " + pder));
    const std::string good = read_file(pder);
    ASSERT_EQ(good, tlv(0x06, kP256Oid)) << "the parts make openssl's DER";
    const int bad = R_ERROR_BAD_DATA;

    unsigned int used = 0;
    // What follows is a second valid curve OID, so the decoder must stop after one element even
    // when it could read the next.
    EXPECT_EQ(decode(R_PKEY_RES_PARAMS_FROM_DER, kEcParamsId, R_PKEY_TYPE_ECC, good + tlv(0x06, kP256Oid), &used), 0);
    EXPECT_EQ(used, good.size()) << "bytes after the structure are the caller's";
    Key k;
    ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(good.size()),
                                    reinterpret_cast<const unsigned char*>(good.data()), &used, k.out()),
              0);
    int32_t curve = 0;
    // The key must know its curve by id, not just keep the octets; the write below has to produce
    // the same OID again.
    ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), 0);
    EXPECT_EQ(key_der(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), good);

    // "unknown curve" changes the last octet from 07 to 7f, and "an octet more" adds one behind a
    // known OID, which must not match by its beginning. 06 81 08 is the length 8 in long form
    // where the single octet 08 is due.
    check(R_PKEY_RES_PARAMS_FROM_DER, kEcParamsId, R_PKEY_TYPE_ECC,
          {
              {"one byte", [&] { return good.substr(0, 1); }, bad},
              {"cut by one", [&] { return good.substr(0, good.size() - 1); }, bad},
              {"OID as OCTET STRING", [&] { return tlv(0x04, kP256Oid); }, bad},
              {"constructed OID", [&] { return tlv(0x26, good); }, bad},
              {"OID inside a SEQUENCE", [&] { return tlv(0x30, good); }, bad},
              {"unknown curve", [&] { return tlv(0x06, kP256Oid.substr(0, 7) + "\x7f"); }, bad},
              {"curve OID with an octet more", [&] { return tlv(0x06, kP256Oid + "\x01"); }, bad},
              {"empty OID", [&] { return tlv(0x06, ""); }, bad},
              {"long form of a short length", [&] { return "\x06\x81" + good.substr(1); }, bad},
              {"NULL", [&] { return tlv(0x05, ""); }, bad},
          });
}

// SpecifiedECDomain over a prime field, as openssl writes P-256's: version,
// fieldID {prime-field, p}, curve {a, b, seed}, base, order, cofactor.
TEST_F(PkeyStructure, EcExplicitPrimeFieldFromItsParts) {
    const std::string pder = dir.file("prime.der");
    ASSERT_TRUE(openssl("ecparam -name prime256v1 -param_enc explicit -outform DER -out " + pder));
    const std::string good = read_file(pder);
    const std::vector<std::string> f = elements_of(good);  // version, field, curve, base, order, cofactor
    ASSERT_EQ(f.size(), 6u);
    // field is {type OID, p} and crv is {a, b, seed}. The seed is optional in the structure, but
    // openssl writes one for this curve, and the rows on the seed need it.
    const std::vector<std::string> field = elements_of(f[1]), crv = elements_of(f[2]);
    ASSERT_EQ(field.size(), 2u);
    ASSERT_EQ(crv.size(), 3u);
    // The content of the INTEGER, so it keeps the leading 00 that DER needs because p starts with
    // ff. Without that octet, as p.substr(1), the same bits read as a negative number.
    const std::string p = content_of(field[1]);
    // The base and the order come from openssl's output unchanged. Whatever is to follow them goes
    // into more: the cofactor, a hash, both or nothing. Rows that alter base or order build the
    // SEQUENCE themselves.
    auto domain = [&](const std::string& version, const std::string& fid, const std::string& curve,
                      const std::string& more) { return tlv(0x30, version + fid + curve + f[3] + f[4] + more); };
    // Takes what follows the type OID, so an empty body gives a field id without a prime.
    auto fid = [&](const std::string& body) { return tlv(0x30, tlv(0x06, kPrimeFieldOid) + body); };
    auto curve = [&](const std::string& body) { return tlv(0x30, body); };
    const std::string v1 = integer(1), ab = crv[0] + crv[1];
    ASSERT_EQ(domain(v1, fid(tlv(0x02, p)), curve(ab + crv[2]), f[5]), good) << "the parts make openssl's DER";
    const int bad = R_ERROR_BAD_DATA;

    unsigned int used = 0;
    EXPECT_EQ(decode(R_PKEY_RES_PARAMS_FROM_DER, kEcParamsId, R_PKEY_TYPE_ECC, good + integer(1), &used), 0);
    EXPECT_EQ(used, good.size()) << "bytes after the structure are the caller's";
    // The second form has no seed. Both must come back octet for octet, so the writer may neither
    // drop a seed nor add the one known for the curve.
    for (const std::string& d : {good, domain(v1, f[1], curve(ab), f[5])}) {
        Key k;
        ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(d.size()),
                                        reinterpret_cast<const unsigned char*>(d.data()), &used, k.out()),
                  0);
        EXPECT_EQ(key_der(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), d) << "written back as read";
    }

    // An algorithm SEQUENCE with an OID alone, placed where the structure allows its optional
    // hash.
    const std::string hash = tlv(0x30, tlv(0x06, std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9)));
    // Seed, cofactor and hash may be left out independently, hence the four rows with status 0.
    // The content is 247 octets, so the header is 30 81 f7: "cut after the field" counts these 3
    // octets, and 30 82 00 f7 is the overlong form. The remaining rows break a tag, an INTEGER or
    // the number of elements at one level.
    check(
        R_PKEY_RES_PARAMS_FROM_DER, kEcParamsId, R_PKEY_TYPE_ECC,
        {
            {"without the seed", [&] { return domain(v1, f[1], curve(ab), f[5]); }, 0},
            {"without the cofactor", [&] { return domain(v1, f[1], f[2], ""); }, 0},
            {"with a hash", [&] { return domain(v1, f[1], f[2], f[5] + hash); }, 0},
            {"a hash without the cofactor", [&] { return domain(v1, f[1], f[2], hash); }, 0},
            {"cut by one", [&] { return good.substr(0, good.size() - 1); }, bad},
            {"cut in the header", [&] { return good.substr(0, 2); }, bad},
            {"cut after the field", [&] { return good.substr(0, 3 + f[0].size() + f[1].size()); }, bad},
            {"SET outside", [&] { return tlv(0x31, content_of(good)); }, bad},
            {"version 0", [&] { return domain(integer(0), f[1], f[2], f[5]); }, bad},
            {"version 2", [&] { return domain(integer(2), f[1], f[2], f[5]); }, bad},
            {"version of five octets",
             [&] { return domain(tlv(0x02, std::string("\x01\0\0\0\x01", 5)), f[1], f[2], f[5]); }, bad},
            {"version with a needless zero",
             [&] { return domain(tlv(0x02, std::string("\0\x01", 2)), f[1], f[2], f[5]); }, bad},
            {"negative version", [&] { return domain(tlv(0x02, "\xff"), f[1], f[2], f[5]); }, bad},
            {"no version", [&] { return domain("", f[1], f[2], f[5]); }, bad},
            {"field as a SET", [&] { return domain(v1, tlv(0x31, content_of(f[1])), f[2], f[5]); }, bad},
            {"unknown field type",
             [&] {
                 // Replaces the last OID octet 01 by 03 and leaves the prime in place, so the type
                 // alone is at fault.
                 return domain(v1, tlv(0x30, tlv(0x06, kPrimeFieldOid.substr(0, 6) + "\x03") + field[1]), f[2], f[5]);
             },
             bad},
            {"field type as OCTET STRING",
             [&] { return domain(v1, tlv(0x30, tlv(0x04, kPrimeFieldOid) + field[1]), f[2], f[5]); }, bad},
            {"binary field type over a prime",
             [&] { return domain(v1, tlv(0x30, tlv(0x06, kBinaryFieldOid) + field[1]), f[2], f[5]); }, bad},
            {"no prime", [&] { return domain(v1, fid(""), f[2], f[5]); }, bad},
            {"prime with a needless zero",
             [&] { return domain(v1, fid(tlv(0x02, std::string(1, '\0') + p)), f[2], f[5]); }, bad},
            {"negative prime", [&] { return domain(v1, fid(tlv(0x02, p.substr(1))), f[2], f[5]); }, bad},
            {"prime as OCTET STRING", [&] { return domain(v1, fid(tlv(0x04, p)), f[2], f[5]); }, bad},
            {"element after the prime", [&] { return domain(v1, fid(field[1] + integer(1)), f[2], f[5]); }, bad},
            {"no b", [&] { return domain(v1, f[1], curve(crv[0]), f[5]); }, bad},
            {"a as INTEGER", [&] { return domain(v1, f[1], curve(tlv(0x02, "\x01") + crv[1]), f[5]); }, bad},
            {"seed with unused bits",
             [&] { return domain(v1, f[1], curve(ab + tlv(0x03, "\x01" + content_of(crv[2]).substr(1))), f[5]); }, bad},
            {"empty seed", [&] { return domain(v1, f[1], curve(ab + tlv(0x03, "")), f[5]); }, bad},
            {"seed as OCTET STRING", [&] { return domain(v1, f[1], curve(ab + tlv(0x04, content_of(crv[2]))), f[5]); },
             bad},
            {"element after the seed", [&] { return domain(v1, f[1], curve(ab + crv[2] + integer(1)), f[5]); }, bad},
            {"curve as a SET", [&] { return domain(v1, f[1], tlv(0x31, content_of(f[2])), f[5]); }, bad},
            {"no base or order", [&] { return tlv(0x30, v1 + f[1] + f[2]); }, bad},
            {"base as BIT STRING",
             [&] { return tlv(0x30, v1 + f[1] + f[2] + tlv(0x03, content_of(f[3])) + f[4] + f[5]); }, bad},
            {"negative order", [&] { return tlv(0x30, v1 + f[1] + f[2] + f[3] + tlv(0x02, "\x80") + f[5]); }, bad},
            {"cofactor with a needless zero",
             [&] { return domain(v1, f[1], f[2], tlv(0x02, std::string("\0\x01", 2))); }, bad},
            {"NULL for the cofactor", [&] { return domain(v1, f[1], f[2], tlv(0x05, "")); }, bad},
            {"element after the hash", [&] { return domain(v1, f[1], f[2], f[5] + hash + tlv(0x05, "")); }, bad},
            {"two cofactors", [&] { return domain(v1, f[1], f[2], f[5] + f[5]); }, bad},
            {"long form of a short length", [&] { return std::string("\x30\x82\x00", 3) + good.substr(2); }, bad},
            {"indefinite length", [&] { return "\x30\x80" + content_of(good) + std::string(2, '\0'); }, bad},
        });
}

// SpecifiedECDomain over a characteristic-two field with a trinomial
// (sect233r1) and a pentanomial (sect163k1) basis: the field id is
// {characteristic-two-field, {m, basis, k or {k1, k2, k3}}}.
TEST_F(PkeyStructure, EcExplicitBinaryFieldFromItsParts) {
    const std::string tri_der = dir.file("tri.der"), penta_der = dir.file("penta.der");
    ASSERT_TRUE(openssl("ecparam -name sect233r1 -param_enc explicit -outform DER -out " + tri_der));
    ASSERT_TRUE(openssl("ecparam -name sect163k1 -param_enc explicit -outform DER -out " + penta_der));
    const std::string tri = read_file(tri_der), penta = read_file(penta_der);
    const std::vector<std::string> f = elements_of(penta);  // version, field, curve, base, order, cofactor
    ASSERT_EQ(f.size(), 6u);
    std::string rest;
    // Everything behind the field id is taken from the pentanomial curve, sect163k1, and reused
    // unchanged by each row built here.
    for (size_t i = 2; i < f.size(); ++i) rest += f[i];
    // The basis OIDs share this beginning and differ in one last octet: 01 normal, 02 trinomial,
    // 03 pentanomial.
    const std::string basis_oid = kBinaryFieldOid + "\x03";
    auto basis = [&](char last) { return tlv(0x06, basis_oid + last); };
    // c2 is the whole characteristic-two element, header included, so a row can give it another
    // tag, leave it out or put something behind it.
    auto domain = [&](const std::string& field_oid, const std::string& c2) {
        return tlv(0x30, integer(1) + tlv(0x30, tlv(0x06, field_oid) + c2) + rest);
    };
    // The common case: the right field type, with body as the content of a well-formed
    // characteristic-two SEQUENCE.
    auto two = [&](const std::string& body) { return domain(kBinaryFieldOid, tlv(0x30, body)); };
    // The SEQUENCE of exponents for a pentanomial. The number and order of the values are taken as
    // given, so that wrong ones can be built as well.
    auto pp = [](std::initializer_list<unsigned long> ks) {
        std::string b;
        for (unsigned long k : ks) b += integer(k);
        return tlv(0x30, b);
    };
    // 163 and {3, 6, 7} stand for x^163 + x^7 + x^6 + x^3 + 1: the exponents between the degree
    // and the constant term, smallest first.
    ASSERT_EQ(two(integer(163) + basis('\x03') + pp({3, 6, 7})), penta) << "the parts make openssl's DER";
    const std::vector<std::string> tf = elements_of(tri);
    ASSERT_EQ(tf.size(), 6u);
    // A trinomial has one middle exponent, written as a bare INTEGER without a SEQUENCE. The field
    // alone is compared, because rest belongs to the other curve.
    ASSERT_EQ(tf[1], tlv(0x30, tlv(0x06, kBinaryFieldOid) + tlv(0x30, integer(233) + basis('\x02') + integer(74))))
        << "sect233r1's field is the trinomial x^233 + x^74 + 1";
    const int bad = R_ERROR_BAD_DATA;

    for (const std::string& d : {tri, penta}) {
        unsigned int used = 0;
        EXPECT_EQ(decode(R_PKEY_RES_PARAMS_FROM_DER, kEcParamsId, R_PKEY_TYPE_ECC, d + integer(1), &used), 0);
        EXPECT_EQ(used, d.size()) << "bytes after the structure are the caller's";
        Key k;
        ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(d.size()),
                                        reinterpret_cast<const unsigned char*>(d.data()), &used, k.out()),
                  0);
        // Covers both shapes of basis, so the writer must choose the INTEGER or the SEQUENCE form
        // to suit the field.
        EXPECT_EQ(key_der(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), d) << "written back as read";
    }

    // The first row is accepted although x^163 + x^7 + 1 is not this curve's field: the codec
    // checks the structure, not whether the curve fits. For the exponents it requires 0 < k < m: 0
    // and 163 are refused for degree 163. Degrees 1 and 32769 are refused too, as are numbers of
    // five octets, which exceed 32 bits.
    check(R_PKEY_RES_PARAMS_FROM_DER, kEcParamsId, R_PKEY_TYPE_ECC,
          {
              {"a trinomial over the other curve", [&] { return two(integer(163) + basis('\x02') + integer(7)); }, 0},
              {"cut by one", [&] { return penta.substr(0, penta.size() - 1); }, bad},
              {"cut in the field", [&] { return penta.substr(0, 3 + f[0].size() + f[1].size() - 2); }, bad},
              {"basis missing", [&] { return two(integer(163)); }, bad},
              {"basis parameters missing", [&] { return two(integer(163) + basis('\x03')); }, bad},
              {"degree missing",
               [&] {
                   return two(basis('\x03') + pp({3, 6, 7}));
               },
               bad},
              {"no characteristic-two structure", [&] { return domain(kBinaryFieldOid, ""); }, bad},
              {"characteristic-two as a SET",
               [&] {
                   return domain(kBinaryFieldOid, tlv(0x31, integer(163) + basis('\x03') + pp({3, 6, 7})));
               },
               bad},
              {"unknown field type",
               [&] {
                   // The field type ends in 05 instead of 02, over a valid binary field.
                   return domain(kBinaryFieldOid.substr(0, 6) + "\x05",
                                 tlv(0x30, integer(163) + basis('\x03') + pp({3, 6, 7})));
               },
               bad},
              {"prime field type over a binary field",
               [&] {
                   // The reverse mismatch: the prime type announces an INTEGER, but a SEQUENCE
                   // follows.
                   return domain(kPrimeFieldOid, tlv(0x30, integer(163) + basis('\x03') + pp({3, 6, 7})));
               },
               bad},
              {"normal basis", [&] { return two(integer(163) + basis('\x01') + tlv(0x05, "")); }, bad},
              {"unknown basis", [&] { return two(integer(163) + basis('\x04') + integer(7)); }, bad},
              {"basis as OCTET STRING",
               [&] {
                   // The octets of the pentanomial OID are right and the tag alone is wrong.
                   return two(integer(163) + tlv(0x04, basis_oid + "\x03") + pp({3, 6, 7}));
               },
               bad},
              {"trinomial with three terms",
               [&] {
                   // The basis OID decides which shape must follow. Here it says trinomial over a
                   // list of three, and the next row has it the other way round.
                   return two(integer(163) + basis('\x02') + pp({3, 6, 7}));
               },
               bad},
              {"pentanomial with one term", [&] { return two(integer(163) + basis('\x03') + integer(7)); }, bad},
              {"pentanomial with two terms",
               [&] {
                   return two(integer(163) + basis('\x03') + pp({3, 6}));
               },
               bad},
              {"pentanomial with four terms",
               [&] {
                   // The four exponents are in order and below the degree, so their number is the
                   // one thing wrong.
                   return two(integer(163) + basis('\x03') + pp({3, 6, 7, 9}));
               },
               bad},
              {"empty pentanomial", [&] { return two(integer(163) + basis('\x03') + tlv(0x30, "")); }, bad},
              {"pentanomial as a SET",
               [&] {
                   return two(integer(163) + basis('\x03') + tlv(0x31, content_of(pp({3, 6, 7}))));
               },
               bad},
              {"exponents out of order",
               [&] {
                   // The same three values as the good field, with the first two swapped: the
                   // order is part of the encoding.
                   return two(integer(163) + basis('\x03') + pp({6, 3, 7}));
               },
               bad},
              {"exponent of the degree", [&] { return two(integer(163) + basis('\x02') + integer(163)); }, bad},
              {"zero exponent", [&] { return two(integer(163) + basis('\x02') + integer(0)); }, bad},
              {"degree of five octets",
               [&] { return two(tlv(0x02, std::string("\x01\0\0\0\xa3", 5)) + basis('\x02') + integer(7)); }, bad},
              {"exponent of five octets",
               [&] { return two(integer(163) + basis('\x02') + tlv(0x02, std::string("\x01\0\0\0\x07", 5))); }, bad},
              {"degree with a needless zero",
               [&] { return two(tlv(0x02, std::string("\0\0\xa3", 3)) + basis('\x02') + integer(7)); }, bad},
              {"negative exponent", [&] { return two(integer(163) + basis('\x02') + tlv(0x02, "\xf9")); }, bad},
              {"degree above the largest", [&] { return two(integer(32769) + basis('\x02') + integer(7)); }, bad},
              {"degree 1", [&] { return two(integer(1) + basis('\x02') + integer(7)); }, bad},
              {"element after the basis",
               [&] {
                   // The extra INTEGER is inside the characteristic-two SEQUENCE; in the row after
                   // this one it stands behind it, within the field id. Both levels must be
                   // checked for leftovers.
                   return two(integer(163) + basis('\x03') + pp({3, 6, 7}) + integer(1));
               },
               bad},
              {"element after the characteristic-two structure",
               [&] {
                   return domain(kBinaryFieldOid, tlv(0x30, integer(163) + basis('\x03') + pp({3, 6, 7})) + integer(1));
               },
               bad},
              {"indefinite pentanomial",
               [&] {
                   // 30 80 opens an element of indefinite length and two zero octets close it. BER
                   // allows that and DER does not, even when the lengths around it are correct.
                   return two(integer(163) + basis('\x03') + "\x30\x80" + content_of(pp({3, 6, 7})) +
                              std::string(2, '\0'));
               },
               bad},
          });
}

// ECPrivateKey {version 1, privateKey, [0] parameters opt, [1] publicKey
// opt}: openssl's keys on a named curve and with explicit parameters over a
// prime and a binary field read back and are written as they came, with
// and without their parameters and public key.
TEST_F(PkeyStructure, EcPrivateKeyFromItsParts) {
    const std::string named = dir.file("named.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + named));
    const std::string binary = dir.file("binary.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:sect233r1 -out " + binary));
    // Has openssl write the key as an ECPrivateKey in DER; args choose the parameter form and
    // whether the public key is left out. The file is overwritten by each call, so the content is
    // returned.
    auto sec1 = [&](const std::string& key, const std::string& args) {
        const std::string der = dir.file("sec1.der");
        EXPECT_TRUE(openssl("ec " + args + " -outform DER -in " + key + " -out " + der));
        return read_file(der);
    };
    const std::string good = sec1(named, "");
    // openssl writes both optional fields by default, so all four elements are there to be
    // rearranged.
    const std::vector<std::string> f = elements_of(good);  // version, private key, [0], [1]
    ASSERT_EQ(f.size(), 4u);
    auto key = [](const std::string& fields) { return tlv(0x30, fields); };
    const std::string v1 = integer(1), priv = f[1], params = f[2], pub = f[3];
    // Three of the four elements are built anew, and pub is used as openssl wrote it.
    ASSERT_EQ(key(v1 + tlv(0x04, content_of(priv)) + tlv(0xa0, tlv(0x06, kP256Oid)) + pub), good)
        << "the parts make openssl's DER";
    const int bad = R_ERROR_BAD_DATA;

    unsigned int used = 0;
    EXPECT_EQ(decode(R_PKEY_RES_PRIVATE_FROM_DER, kEcPrivateId, R_PKEY_TYPE_ECC, good + v1, &used), 0);
    EXPECT_EQ(used, good.size()) << "bytes after the structure are the caller's";
    // The order matters: the block after the loop takes the explicit binary key as forms[4].
    const std::vector<std::pair<const char*, std::string>> forms = {
        {"named", good},
        {"named without the public key", sec1(named, "-no_public")},
        {"explicit prime", sec1(named, "-param_enc explicit")},
        {"explicit prime without the public key", sec1(named, "-param_enc explicit -no_public")},
        {"explicit binary", sec1(binary, "-param_enc explicit")},
        {"explicit binary without the public key", sec1(binary, "-param_enc explicit -no_public")},
        {"without parameters", key(v1 + priv + pub)},
        {"private key alone", key(v1 + priv)},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        Key k;
        // The type is given as ECC, because an ECPrivateKey carries no algorithm OID; the last two
        // forms do not even name a curve.
        ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ECC, static_cast<unsigned int>(form.second.size()),
                                        reinterpret_cast<const unsigned char*>(form.second.data()), &used, k.out()),
                  0);
        EXPECT_EQ(used, form.second.size());
        // What was absent must stay absent: the writer may not fill in parameters or a public key.
        // The last form must come back as the version and the private value alone.
        EXPECT_EQ(key_der(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE), form.second)
            << "written back as read";
    }
    // openssl reads the explicit binary key the toolkit wrote
    {
        const std::string der = forms[4].second;
        Key k;
        ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ECC, static_cast<unsigned int>(der.size()),
                                        reinterpret_cast<const unsigned char*>(der.data()), &used, k.out()),
                  0);
        const std::string ours = dir.file("ours.der"), back = dir.file("back.der");
        write_file(ours, key_der(k.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE));
        // -check has openssl test the key itself, and the explicit form on output makes the result
        // comparable with the bytes it first wrote.
        ASSERT_TRUE(openssl("ec -inform DER -check -param_enc explicit -in " + ours + " -outform DER -out " + back));
        EXPECT_EQ(read_file(back), der);
    }

    const std::string empty_priv = tlv(0x04, "");
    // The content is 119 octets, so the header is 30 77 and 30 81 77 is the overlong form. "cut in
    // the parameters" keeps 2 + 3 + 34 + 4 = 43 octets, ending after a0 0a 06 08, where the curve
    // OID should begin. [0] and [1] may each be absent, but not empty, doubled or swapped, and
    // each holds exactly one element.
    check(
        R_PKEY_RES_PRIVATE_FROM_DER, kEcPrivateId, R_PKEY_TYPE_ECC,
        {
            {"parameters without the public key", [&] { return key(v1 + priv + params); }, 0},
            {"cut by one", [&] { return good.substr(0, good.size() - 1); }, bad},
            {"cut in the header", [&] { return good.substr(0, 1); }, bad},
            {"cut in the parameters", [&] { return good.substr(0, 2 + f[0].size() + f[1].size() + 4); }, bad},
            {"SET outside", [&] { return tlv(0x31, content_of(good)); }, bad},
            {"empty SEQUENCE", [&] { return key(""); }, bad},
            {"version 0", [&] { return key(integer(0) + priv + params + pub); }, bad},
            {"version 2", [&] { return key(integer(2) + priv + params + pub); }, bad},
            {"version of five octets",
             [&] { return key(tlv(0x02, std::string("\x01\0\0\0\x01", 5)) + priv + params + pub); }, bad},
            {"version with a needless zero",
             [&] { return key(tlv(0x02, std::string("\0\x01", 2)) + priv + params + pub); }, bad},
            {"version as OCTET STRING", [&] { return key(tlv(0x04, "\x01") + priv + params + pub); }, bad},
            {"no version", [&] { return key(priv + params + pub); }, bad},
            {"no private key", [&] { return key(v1 + params + pub); }, bad},
            {"private key as INTEGER", [&] { return key(v1 + tlv(0x02, content_of(priv)) + params + pub); }, bad},
            {"constructed private key", [&] { return key(v1 + tlv(0x24, priv) + params + pub); }, bad},
            {"primitive [0]", [&] { return key(v1 + priv + tlv(0x80, content_of(params)) + pub); }, bad},
            {"empty [0]", [&] { return key(v1 + priv + tlv(0xa0, "") + pub); }, bad},
            {"element after the parameters in [0]",
             [&] { return key(v1 + priv + tlv(0xa0, content_of(params) + tlv(0x05, "")) + pub); }, bad},
            {"unknown curve in [0]", [&] { return key(v1 + priv + tlv(0xa0, tlv(0x06, kP256Oid + "\x01")) + pub); },
             bad},
            {"[0] as [2]", [&] { return key(v1 + priv + tlv(0xa2, content_of(params)) + pub); }, bad},
            {"primitive [1]", [&] { return key(v1 + priv + params + tlv(0x81, content_of(pub))); }, bad},
            {"empty [1]", [&] { return key(v1 + priv + params + tlv(0xa1, "")); }, bad},
            {"public key as OCTET STRING",
             [&] { return key(v1 + priv + params + tlv(0xa1, tlv(0x04, content_of(content_of(pub)).substr(1)))); },
             bad},
            {"public key with unused bits",
             [&] {
                 // pub is [1] around a BIT STRING, so two content_of calls reach the unused-bits
                 // octet and the point. substr(1) drops the 00, and 01 takes its place.
                 return key(v1 + priv + params + tlv(0xa1, tlv(0x03, "\x01" + content_of(content_of(pub)).substr(1))));
             },
             bad},
            {"empty public key BIT STRING", [&] { return key(v1 + priv + params + tlv(0xa1, tlv(0x03, ""))); }, bad},
            {"element after the public key in [1]",
             [&] { return key(v1 + priv + params + tlv(0xa1, content_of(pub) + tlv(0x05, ""))); }, bad},
            {"[1] before [0]", [&] { return key(v1 + priv + pub + params); }, bad},
            {"two [0]", [&] { return key(v1 + priv + params + params + pub); }, bad},
            {"element after [1]", [&] { return key(v1 + priv + params + pub + tlv(0x05, "")); }, bad},
            {"long form of a short length", [&] { return std::string("\x30\x81", 2) + good.substr(1); }, bad},
            {"indefinite length", [&] { return "\x30\x80" + content_of(good) + std::string(2, '\0'); }, bad},
            {"indefinite [0]",
             [&] { return key(v1 + priv + "\xa0\x80" + content_of(params) + std::string(2, '\0') + pub); }, bad},
        });
    // Contrast with "no private key" in the table: the OCTET STRING must be there, but this
    // decoder accepts it with length 0.
    EXPECT_EQ(decode(R_PKEY_RES_PRIVATE_FROM_DER, kEcPrivateId, R_PKEY_TYPE_ECC, key(v1 + empty_priv)), 0)
        << "an empty private key octet string is the structure's to carry";
}

}  // namespace
