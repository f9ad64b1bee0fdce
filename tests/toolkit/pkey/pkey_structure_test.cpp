// The key structures read and written by the built-in codecs: openssl's DER
// rebuilt from its parts reads back, and damaged forms of it (cut, wrong
// tags, trailing and extra elements, non-DER lengths, wrong versions, bad
// integers) are refused with the codec's status.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

#include <functional>

using namespace pkeytest;

namespace {

// One DER element with a definite, shortest length.
std::string tlv(unsigned char tag, const std::string& content) {
    std::string h(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        h += static_cast<char>(n);
    } else if (n < 0x100) {
        h += '\x81';
        h += static_cast<char>(n);
    } else {
        h += '\x82';
        h += static_cast<char>(n >> 8);
        h += static_cast<char>(n & 0xff);
    }
    return h + content;
}

// The header size and content length of the element at the start of d.
std::pair<size_t, size_t> header_of(const std::string& d) {
    size_t len = static_cast<unsigned char>(d[1]), at = 2;
    if (len & 0x80) {
        const size_t k = len & 0x7f;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>(d[2 + i]);
        at += k;
    }
    return {at, len};
}

std::string content_of(const std::string& d) {
    const auto h = header_of(d);
    return d.substr(h.first, h.second);
}

// The elements inside a constructed element, each whole.
std::vector<std::string> elements_of(const std::string& d) {
    std::vector<std::string> out;
    std::string c = content_of(d);
    while (!c.empty()) {
        const auto h = header_of(c);
        out.push_back(c.substr(0, h.first + h.second));
        c = c.substr(h.first + h.second);
    }
    return out;
}

struct Damage {
    const char* name;
    std::function<std::string()> make;
    int status;
};

class PkeyStructure : public KeyFixture {
public:
    // Runs the built-in decoder (subtype, format bits | type bit) on a key of
    // the type; *used is what it read.
    int decode(int subtype, uint32_t id, int type, const std::string& d, unsigned int* used = nullptr) {
        Key k(new_key(type));
        const void* impl = nullptr;
        EXPECT_EQ(ri_pkey_find_codec_filtered(k.get(), subtype, id, &impl, nullptr), 0);
        if (!impl) return -1;
        unsigned int got = 0;
        const int st = static_cast<const R_PKEY_DECODER*>(impl)->decode(
            k.get(), static_cast<unsigned int>(d.size()), reinterpret_cast<const unsigned char*>(d.data()), &got);
        if (used) *used = got;
        return st;
    }
    void check(int subtype, uint32_t id, int type, const std::vector<Damage>& table) {
        for (const Damage& c : table) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(decode(subtype, id, type, c.make()), c.status);
        }
    }
    std::string openssl_der(const std::string& genpkey, const std::string& out_args) {
        const std::string key = dir.file("key.pem"), der = dir.file("key.der");
        EXPECT_TRUE(openssl("genpkey " + genpkey + " -out " + key));
        EXPECT_TRUE(openssl(out_args + " -outform DER -in " + key + " -out " + der));
        return read_file(der);
    }
    TempDir dir;
};

const std::string kEcOid("\x2a\x86\x48\xce\x3d\x02\x01", 7);
const std::string kP256Oid("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8);
const std::string kRsaOid("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);

TEST_F(PkeyStructure, SubjectPublicKeyInfoFromItsParts) {
    const std::string ec = openssl_der("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "pkey -pubout");
    const std::string rsa = openssl_der("-algorithm RSA -pkeyopt rsa_keygen_bits:1024", "pkey -pubout");
    ASSERT_EQ(ec.size(), 91u);
    const std::string point = ec.substr(ec.size() - 65);
    auto spki = [](const std::string& alg, const std::string& bits) { return tlv(0x30, tlv(0x30, alg) + bits); };
    const std::string alg = tlv(0x06, kEcOid) + tlv(0x06, kP256Oid);
    const std::string good = spki(alg, tlv(0x03, std::string(1, '\0') + point));
    ASSERT_EQ(good, ec) << "the parts make openssl's DER";
    const uint32_t ec_id = R_PKEY_CODEC_SPKI | R_PKEY_BIT_EC, rsa_id = R_PKEY_CODEC_SPKI | R_PKEY_BIT_RSA;
    const int bad = R_ERROR_BAD_DATA;

    unsigned int used = 0;
    EXPECT_EQ(decode(R_PKEY_RES_PUBLIC_FROM_DER, ec_id, R_PKEY_TYPE_ECC, good + std::string("\x05\x00", 2), &used), 0);
    EXPECT_EQ(used, good.size()) << "bytes after the structure are the caller's";
    EXPECT_EQ(decode(R_PKEY_RES_PUBLIC_FROM_DER, rsa_id, R_PKEY_TYPE_RSA, rsa, &used), 0);
    EXPECT_EQ(used, rsa.size());

    const std::string rsa_alg = content_of(elements_of(rsa)[0]);
    const std::string rsa_bits = elements_of(rsa)[1];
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
    check(
        R_PKEY_RES_PUBLIC_FROM_DER, rsa_id, R_PKEY_TYPE_RSA,
        {
            {"parameters an INTEGER other than the size",
             [&] { return spki(tlv(0x06, kRsaOid) + tlv(0x02, "\x01"), rsa_bits); }, bad},
            {"parameters an OCTET STRING", [&] { return spki(tlv(0x06, kRsaOid) + tlv(0x04, "abc"), rsa_bits); }, bad},
            {"modulus with a needless zero",
             [&] {
                 const std::vector<std::string> f = elements_of(content_of(rsa_bits).substr(1));
                 const std::string n = tlv(0x02, std::string(1, '\0') + content_of(f[0]));
                 return spki(rsa_alg, tlv(0x03, std::string(1, '\0') + tlv(0x30, n + f[1])));
             },
             bad},
            {"RSAPublicKey with an extra INTEGER",
             [&] {
                 return spki(rsa_alg,
                             tlv(0x03, std::string(1, '\0') +
                                           tlv(0x30, content_of(content_of(rsa_bits).substr(1)) + tlv(0x02, "\x01"))));
             },
             bad},
        });
}

TEST_F(PkeyStructure, PrivateKeyInfoFromItsParts) {
    const std::string ec = openssl_der("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "pkcs8 -topk8 -nocrypt");
    const std::vector<std::string> top = elements_of(ec);
    ASSERT_EQ(top.size(), 3u);
    const std::string alg = top[1], inner = content_of(top[2]);
    auto p8 = [](const std::string& fields) { return tlv(0x30, fields); };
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
    ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(with_attrs.size()),
                                    reinterpret_cast<const unsigned char*>(with_attrs.data()), &used, k.out()),
              0);
    EXPECT_EQ(key_der(k.get(), R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE), with_attrs);
    EXPECT_EQ(decode(R_PKEY_RES_PRIVATE_FROM_DER, id, R_PKEY_TYPE_ECC, ec + "\x30", &used), 0);
    EXPECT_EQ(used, ec.size()) << "bytes after the structure are the caller's";

    const std::string key = tlv(0x04, inner);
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
                 const std::vector<std::string> f = elements_of(inner);
                 std::string body = tlv(0x02, std::string(1, '\0'));
                 for (size_t i = 1; i < f.size(); ++i) body += f[i];
                 return p8(v0 + alg + tlv(0x04, tlv(0x30, body)));
             },
             bad},
        });
}

TEST_F(PkeyStructure, IntegerSequencesFromTheirParts) {
    const std::string params = dir.file("params.pem");
    ASSERT_TRUE(openssl("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + params));
    const std::string priv = openssl_der("-paramfile " + params, "dsa");
    const std::string pder = dir.file("params.der");
    ASSERT_TRUE(openssl("dsaparam -in " + params + " -outform DER -out " + pder));
    const std::string dss = read_file(pder);
    const std::vector<std::string> f = elements_of(priv);  // version, p, q, g, y, x
    ASSERT_EQ(f.size(), 6u);
    auto seq = [&f](size_t from, size_t to, const std::string& more = "") {
        std::string c;
        for (size_t i = from; i < to; ++i) c += f[i];
        return tlv(0x30, c + more);
    };
    ASSERT_EQ(seq(0, 6), priv) << "the parts make openssl's DER";
    ASSERT_EQ(seq(1, 4), dss) << "Dss-Parms are p, q, g";
    const uint32_t priv_id = R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_DSA;
    const uint32_t params_id = R_PKEY_CODEC_EXTRA | R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_DSA;
    const uint32_t dh_pub_id = R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_DH;
    const int bad = R_ERROR_BAD_DATA;
    const std::string one = tlv(0x02, "\x01");

    unsigned int used = 0;
    EXPECT_EQ(decode(R_PKEY_RES_PRIVATE_FROM_DER, priv_id, R_PKEY_TYPE_DSA, priv + "\x02", &used), 0);
    EXPECT_EQ(used, priv.size()) << "bytes after the structure are the caller's";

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
                   return tlv(0x30,
                              f[0] + tlv(0x02, std::string(1, '\0') + content_of(f[1])) + f[2] + f[3] + f[4] + f[5]);
               },
               bad},
              {"constructed INTEGER", [&] { return seq(0, 5, tlv(0x22, f[5])); }, bad},
              {"long form of a short length", [&] { return std::string("\x30\x83\x00", 3) + priv.substr(2); }, bad},
              {"indefinite length", [&] { return "\x30\x80" + content_of(priv) + std::string(2, '\0'); }, bad},
          });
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

}  // namespace
