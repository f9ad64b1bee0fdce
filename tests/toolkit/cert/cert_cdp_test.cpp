// The crlDistributionPoints handler: openssl-made certificates with several
// points (URI and directory names, a relative name, reasons, an indirect CRL
// issuer) read point by point and written again byte for byte, points built
// by hand, and malformed values refused.
#include "source/common/cert/src/r_cert_cdp.h"
#include "source/common/cert/src/r_gen_names.h"
#include "toolkit/cert/cert_test_util.h"

#include <string>
#include <utility>

namespace {

using certtest::Bytes;

// Checks how the crlDistributionPoints handler reads, builds and refuses values, through the
// generic extension calls. This configuration makes openssl issue a certificate with four points;
// the first test reads them, rebuilds the value from what it read and compares the bytes. The
// other tests set hand-written DER or hand-filled points and check results and error codes. The
// order is the same throughout: a library context with the handler registered, an extension given
// its number, then a value or points, then queries.
const char kCdpConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = host
[ext]
crlDistributionPoints = p1, p2, p3, URI:http://plain.example/c.crl
[p1]
fullname = URI:http://x.example/c.crl, URI:ldap://ldap.example/cn=CA?certificateRevocationList
reasons = keyCompromise, CACompromise
[p2]
fullname = dirName:dir_sect
CRLissuer = dirName:issuer_sect, URI:http://issuer.example/
reasons = AACompromise, certificateHold
[p3]
relativename = rel_sect
[dir_sect]
C = US
O = Example
CN = CRL
[issuer_sect]
O = Issuer
CN = Indirect CA
[rel_sect]
CN = partition 7
)";

// The resource list ends with a null pointer.
const R_RES_ITEM* const kHandlerList[] = {&r_cert_ext_cdp_item, nullptr};

/* A library context whose resources include the handler. */
struct HandlerEnv : certtest::Env {
    // The base class is constructed first, so lib exists by the time the handler is added to it.
    HandlerEnv() { EXPECT_EQ(R_LIB_CTX_add_resources(lib, kHandlerList), 0); }
};

// Holds one extension object for a scope. Declare it after the environment whose lib it takes:
// locals are destroyed in reverse order, so the extension goes first. Do not copy it, as both
// copies would delete the same object.
struct Ext {
    R_CERT_EXT* p = nullptr;
    explicit Ext(R_LIB_CTX* lib) { EXPECT_EQ(r_cert_ext_new(lib, nullptr, 0, &p), 0); }
    ~Ext() { r_cert_ext_delete(&p); }
};

// An empty item gives an empty vector without its data pointer being used, since that may be null.
Bytes item_bytes(const R_ITEM& i) { return i.len == 0 ? Bytes() : Bytes(i.data, i.data + i.len); }

/* The entries of a GeneralName run as (type, text or hex for names). */
std::vector<std::pair<int32_t, std::string>> general_names(const certtest::Env& env, const R_ITEM& der) {
    std::vector<std::pair<int32_t, std::string>> out;
    R_GEN_NAMES* names = nullptr;
    EXPECT_EQ(r_gen_names_new(env.lib, nullptr, &names), 0);
    R_ITEM in = der;
    EXPECT_EQ(r_gen_names_set_info(names, R_GEN_NAMES_INFO_DER, &in), 0);
    int32_t count = 0;
    EXPECT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_COUNT, &count), 0);
    for (int32_t i = 0; i < count; ++i) {
        R_GEN_NAME_ENTRY e{};
        // The index is the input of this query; type, data and length are read from the same
        // struct afterwards.
        e.index = i;
        EXPECT_EQ(r_gen_names_get_info(names, R_GEN_NAMES_INFO_ENTRY, &e), 0);
        std::string text;
        if (e.type == R_GEN_NAME_DIRECTORY) {
            R_CERT_NAME* name = nullptr;
            unsigned int used = 0;
            EXPECT_EQ(R_CERT_NAME_from_binary(env.ctx, nullptr, e.len, e.data, &used, &name), 0);
            char buf[256];
            EXPECT_EQ(R_CERT_NAME_to_string(name, sizeof buf, buf), 0);
            text = buf;
            R_CERT_NAME_delete(&name);
        } else {
            text.assign(reinterpret_cast<const char*>(e.data), e.len);
        }
        out.emplace_back(e.type, text);
    }
    r_gen_names_free(names);
    return out;
}

/* A lone RDN's text: the content wrapped as a one-RDN Name. */
std::string rdn_text(const certtest::Env& env, const R_ITEM& rdn) {
    // Both headers use the one-byte DER length, good up to 127, so the content may be at most 125
    // bytes. For CN=partition 7 it is 20 bytes, which gives 31 14 and then, around those 22 bytes,
    // 30 16.
    Bytes set{0x31, static_cast<unsigned char>(rdn.len)};
    set.insert(set.end(), rdn.data, rdn.data + rdn.len);
    Bytes name{0x30, static_cast<unsigned char>(set.size())};
    name.insert(name.end(), set.begin(), set.end());
    R_CERT_NAME* n = nullptr;
    unsigned int used = 0;
    EXPECT_EQ(R_CERT_NAME_from_binary(env.ctx, nullptr, static_cast<unsigned int>(name.size()), name.data(), &used, &n),
              0);
    char buf[256] = {0};
    EXPECT_EQ(R_CERT_NAME_to_string(n, sizeof buf, buf), 0);
    R_CERT_NAME_delete(&n);
    return buf;
}

Bytes value_of(R_CERT_EXT* ext) {
    R_ITEM v{0, nullptr};
    EXPECT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &v), 0);
    // The bytes are copied out, so the result can still be compared after the extension has been
    // changed.
    return item_bytes(v);
}

TEST(CertCdp, OpensslPointsReadAndWrittenAgain) {
    HandlerEnv env;
    certtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    certtest::write_file(dir.file("x.cnf"), kCdpConfig);
    // openssl runs inside the temporary directory, so the configuration, key and certificate can
    // go by bare file names.
    certtest::run("cd '" + dir.path +
                  "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                  "-out c.pem -config x.cnf -extensions ext -days 2");
    const std::vector<Bytes> der = certtest::pem_blocks(certtest::read_file(dir.file("c.pem")), "CERTIFICATE");
    ASSERT_EQ(der.size(), 1u);
    certtest::Cert cert;
    unsigned int used = 0;
    ASSERT_EQ(R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der[0].size()), der[0].data(),
                                 &used, &cert.p),
              0);
    Ext ext(env.lib);
    // The number has to be set first: it tells the lookup by OID below which extension of the
    // certificate to fetch into this object.
    ASSERT_EQ(r_cert_ext_set_number(ext.p, R_CERT_EXT_CRL_DIST_POINTS), 0);
    ASSERT_EQ(R_CERT_get_info(cert.p, R_CERT_INFO_EXT_BY_OID, ext.p), 0);
    const Bytes original = value_of(ext.p);

    int32_t count = 0;
    ASSERT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_COUNT, &count), 0);
    // Three named sections and one bare URI make four points. This must stop the test on failure,
    // because count also bounds the indexing of want below.
    ASSERT_EQ(count, 4);
    using Names = std::vector<std::pair<int32_t, std::string>>;
    struct Want {
        int32_t kind;
        Names names;     /* fullName entries */
        std::string rdn; /* nameRelativeToCRLIssuer as text */
        int32_t has_reasons;
        uint32_t bits;
        Names issuer;
    };
    // The rows follow the order of the points in kCdpConfig. Names read in reverse of their
    // configured order: C, O, CN there is CN, O, C here. Reasons are compared as a set of bits, so
    // the order in which they are listed does not matter.
    const Want want[] = {
        {R_CERT_CDP_NAME_FULL,
         {{R_GEN_NAME_URI, "http://x.example/c.crl"},
          {R_GEN_NAME_URI, "ldap://ldap.example/cn=CA?certificateRevocationList"}},
         "",
         1,
         R_CERT_CDP_REASON_KEY_COMPROMISE | R_CERT_CDP_REASON_CA_COMPROMISE,
         {}},
        {R_CERT_CDP_NAME_FULL,
         {{R_GEN_NAME_DIRECTORY, "CN=CRL,O=Example,C=US"}},
         "",
         1,
         R_CERT_CDP_REASON_CERTIFICATE_HOLD | R_CERT_CDP_REASON_AA_COMPROMISE,
         {{R_GEN_NAME_DIRECTORY, "CN=Indirect CA,O=Issuer"}, {R_GEN_NAME_URI, "http://issuer.example/"}}},
        {R_CERT_CDP_NAME_RDN, {}, "CN=partition 7", 0, 0, {}},
        {R_CERT_CDP_NAME_FULL, {{R_GEN_NAME_URI, "http://plain.example/c.crl"}}, "", 0, 0, {}},
    };
    std::vector<R_CERT_CDP_POINT> points;
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        R_CERT_CDP_POINT p{};
        p.index = i;
        ASSERT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_POINT, &p), 0);
        EXPECT_EQ(p.name_kind, want[i].kind);
        // The name's encoding depends on its kind: a run of GeneralName entries for a full name,
        // the bare content of one RDN for a relative name. Each needs its own decoder.
        if (p.name_kind == R_CERT_CDP_NAME_FULL) {
            EXPECT_EQ(general_names(env, p.name), want[i].names);
        }
        if (p.name_kind == R_CERT_CDP_NAME_RDN) {
            EXPECT_EQ(rdn_text(env, p.name), want[i].rdn);
        }
        EXPECT_EQ(p.has_reasons, want[i].has_reasons);
        EXPECT_EQ(p.reason_bits, want[i].bits);
        if (want[i].issuer.empty()) {
            EXPECT_EQ(p.crl_issuer.len, 0u);
        } else {
            EXPECT_EQ(general_names(env, p.crl_issuer), want[i].issuer);
        }
        // This copies pointers and lengths, not the bytes they refer to. Until the rebuild below
        // is done, ext is only queried and not modified.
        points.push_back(p);
    }
    R_CERT_CDP_POINT past{};
    // Indexes start at 0, so count is the first one out of range.
    past.index = count;
    EXPECT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_POINT, &past), R_ERROR_BAD_RANGE);

    /* Rebuilt point by point, once with the reasons as read and once from
     * their bits alone: the value is openssl's, byte for byte. */
    for (bool from_bits : {false, true}) {
        SCOPED_TRACE(from_bits ? "reasons from bits" : "reasons as read");
        Ext built(env.lib);
        ASSERT_EQ(r_cert_ext_set_number(built.p, R_CERT_EXT_CRL_DIST_POINTS), 0);
        R_ITEM none{0, nullptr};
        // An extension with a number but no points yet has no value, which is reported as not
        // found and not as an empty one.
        EXPECT_EQ(r_cert_ext_get_info(built.p, R_CERT_EXT_INFO_VALUE, &none), R_ERROR_NOT_FOUND);
        for (size_t i = 0; i < points.size(); ++i) {
            // Works on a copy, because adding a point writes to its index field and the second
            // pass needs the points as they were read.
            R_CERT_CDP_POINT p = points[i];
            // Dropping the encoded reasons while has_reasons and reason_bits stay set makes the
            // handler encode the BIT STRING itself.
            if (from_bits) p.reasons = R_ITEM{0, nullptr};
            ASSERT_EQ(r_cert_ext_set_info(built.p, R_CERT_EXT_INFO_CDP_POINT, &p), 0);
            EXPECT_EQ(p.index, static_cast<int32_t>(i));
        }
        EXPECT_EQ(value_of(built.p), original);
    }

    /* A point added to a decoded value extends it. */
    R_CERT_CDP_POINT extra = points[3];
    ASSERT_EQ(r_cert_ext_set_info(ext.p, R_CERT_EXT_INFO_CDP_POINT, &extra), 0);
    // extra came in with index 3, from the point it was copied from. Getting 4 back shows that a
    // point is appended whatever its index says, and that the call reports the new position.
    EXPECT_EQ(extra.index, 4);
    const Bytes grown = value_of(ext.p);
    ASSERT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_COUNT, &count), 0);
    EXPECT_EQ(count, 5);
    EXPECT_GT(grown.size(), original.size());
}

TEST(CertCdp, MalformedValuesRefused) {
    HandlerEnv env;
    // Each value is meant to break the one rule its label names. For the unused bits, 07 81 says
    // that seven bits are unused, yet the lowest of them is set, and DER wants them zero. The
    // overlong reasons hold five octets less six unused bits, 34 flags, more than the 32 bits of
    // reason_bits. For the truncated case the header promises five bytes and four follow.
    const struct {
        const char* what;
        const char* hex;
    } kCases[] = {
        {"empty list", "3000"},
        {"trailing byte", "3002300000"},
        {"truncated", "30053003A001"},
        {"point not a SEQUENCE", "30023100"},
        {"universal element in a point", "300430020400"},
        {"empty distributionPoint", "30043002A000"},
        {"primitive distributionPoint", "300430028000"},
        {"empty fullName", "30063004A002A000"},
        {"unknown name choice", "30063004A002A200"},
        {"two name choices", "300A3008A006A0028200A100"},
        {"GeneralName tag 9", "30083006A004A0028900"},
        {"constructed dNSName", "30083006A004A002A200"},
        {"directoryName not a Name", "300A3008A006A004A4020400"},
        {"RDN entry not a SEQUENCE", "30083006A004A1020400"},
        {"RDN entry without a value", "300B3009A007A1053003060155"},
        {"reasons empty", "300430028100"},
        {"reasons unused bits set", "3006300481020781"},
        {"reasons too long", "300A3008810606FFFFFFFFC0"},
        {"constructed reasons", "30043002A100"},
        {"fields out of order", "300C300AA2028200A004A0028200"},
        {"field twice", "300A3008A2028200A2028200"},
        {"empty cRLIssuer", "30043002A200"},
        {"unknown field", "300430028300"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Ext ext(env.lib);
        ASSERT_EQ(r_cert_ext_set_number(ext.p, R_CERT_EXT_CRL_DIST_POINTS), 0);
        const Bytes v = certtest::unhex(c.hex);
        // Setting the raw value succeeds even for these bytes; the handler parses them only when a
        // query or an added point needs the list.
        ASSERT_EQ(r_cert_ext_set_value(ext.p, v.data(), static_cast<unsigned int>(v.size())), 0);
        int32_t count = -1;
        EXPECT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_COUNT, &count), R_ERROR_BAD_DATA);
        R_CERT_CDP_POINT p{};
        EXPECT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_POINT, &p), R_ERROR_BAD_DATA);
        // Adding is refused because of the value already held: the existing list has to parse
        // before it can be extended.
        EXPECT_EQ(r_cert_ext_set_info(ext.p, R_CERT_EXT_INFO_CDP_POINT, &p), R_ERROR_BAD_DATA);
    }
}

TEST(CertCdp, EdgesAndRefusedPoints) {
    HandlerEnv env;
    /* A DistributionPoint with no field at all is kept as read. */
    Ext ext(env.lib);
    ASSERT_EQ(r_cert_ext_set_number(ext.p, R_CERT_EXT_CRL_DIST_POINTS), 0);
    // A list holding one empty SEQUENCE. It differs from 3000, the list with no points, which is
    // refused as malformed above.
    const Bytes empty_point = certtest::unhex("30023000");
    ASSERT_EQ(r_cert_ext_set_value(ext.p, empty_point.data(), static_cast<unsigned int>(empty_point.size())), 0);
    int32_t count = 0;
    ASSERT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_COUNT, &count), 0);
    EXPECT_EQ(count, 1);
    R_CERT_CDP_POINT p{};
    ASSERT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_POINT, &p), 0);
    EXPECT_EQ(p.name_kind, R_CERT_CDP_NAME_NONE);
    EXPECT_EQ(p.has_reasons, 0);
    EXPECT_EQ(p.crl_issuer.len, 0u);

    /* Reasons with bit 0 only and all nine flags from bits. */
    const struct {
        uint32_t bits;
        // The expected BIT STRING content: the number of unused bits, then the flag octets.
        const char* content;
    } kBits[] = {{0x1, "0780"}, {0x1FF, "07FF80"}, {0x0, "00"}, {0x100, "070080"}};
    // Flag 0 is the highest bit of the first octet, so 0x1 becomes 80 with seven bits unused. Nine
    // flags need two octets, FF 80, again with seven unused. Flag 8 alone still needs the zero
    // octet before it, 00 80. With no flag set there are no octets, just the count 00.
    for (const auto& b : kBits) {
        Ext built(env.lib);
        ASSERT_EQ(r_cert_ext_set_number(built.p, R_CERT_EXT_CRL_DIST_POINTS), 0);
        R_CERT_CDP_POINT q{};
        q.has_reasons = 1;
        q.reason_bits = b.bits;
        ASSERT_EQ(r_cert_ext_set_info(built.p, R_CERT_EXT_INFO_CDP_POINT, &q), 0);
        R_CERT_CDP_POINT back{};
        ASSERT_EQ(r_cert_ext_get_info(built.p, R_CERT_EXT_INFO_CDP_POINT, &back), 0);
        // Reading back gives both forms: the encoded content that was built from the bits, and the
        // bits decoded from it again.
        EXPECT_EQ(certtest::hex(back.reasons.data, back.reasons.len), b.content);
        EXPECT_EQ(back.reason_bits, b.bits);
    }

    /* Refused points leave the list as it was. */
    Ext built(env.lib);
    ASSERT_EQ(r_cert_ext_set_number(built.p, R_CERT_EXT_CRL_DIST_POINTS), 0);
    // One URI entry with the text x/y. The second run differs only in its tag number, 9, which is
    // no GeneralName choice.
    const Bytes uri = certtest::unhex("8603782F79");
    const Bytes bad_names = certtest::unhex("8903782F79");
    R_CERT_CDP_POINT q{};
    // A kind outside the known ones is refused before any name is supplied.
    q.name_kind = 7;
    EXPECT_EQ(r_cert_ext_set_info(built.p, R_CERT_EXT_INFO_CDP_POINT, &q), R_ERROR_BAD_DATA);
    q.name_kind = R_CERT_CDP_NAME_FULL;
    // R_ITEM holds a non-const pointer, hence the cast. The vectors must outlive the calls that
    // use q.
    q.name = R_ITEM{static_cast<unsigned int>(bad_names.size()), const_cast<unsigned char*>(bad_names.data())};
    EXPECT_EQ(r_cert_ext_set_info(built.p, R_CERT_EXT_INFO_CDP_POINT, &q), R_ERROR_BAD_DATA);
    q.name = R_ITEM{static_cast<unsigned int>(uri.size()), const_cast<unsigned char*>(uri.data())};
    q.crl_issuer = q.name;
    // The name is now valid, so the error comes from the issuer alone: a length of five with a
    // null pointer.
    q.crl_issuer.data = nullptr;
    EXPECT_EQ(r_cert_ext_set_info(built.p, R_CERT_EXT_INFO_CDP_POINT, &q), R_ERROR_NULL_ARG);
    q.crl_issuer = R_ITEM{0, nullptr};
    // The bytes just valid as a full name are no RDN content, so the same item is refused under
    // the other kind.
    q.name_kind = R_CERT_CDP_NAME_RDN;
    EXPECT_EQ(r_cert_ext_set_info(built.p, R_CERT_EXT_INFO_CDP_POINT, &q), R_ERROR_BAD_DATA);
    // Not found, rather than a count of 0, shows that the failed calls did not even start a list.
    EXPECT_EQ(r_cert_ext_get_info(built.p, R_CERT_EXT_INFO_CDP_COUNT, &count), R_ERROR_NOT_FOUND);
    q.name_kind = R_CERT_CDP_NAME_FULL;
    ASSERT_EQ(r_cert_ext_set_info(built.p, R_CERT_EXT_INFO_CDP_POINT, &q), 0);
    // The five-byte entry gains a two-byte header at each level: fullName (length 5),
    // distributionPoint (7), the point (9) and the list (0B, eleven).
    EXPECT_EQ(certtest::hex(value_of(built.p).data(), value_of(built.p).size()), "300B3009A007A0058603782F79");

    /* The handler answers only crlDistributionPoints. */
    Ext other(env.lib);
    // q was accepted just above, so the refusals below come from the extension's number and not
    // from the point.
    ASSERT_EQ(r_cert_ext_set_number(other.p, R_CERT_EXT_SUBJECT_ALT_NAME), 0);
    EXPECT_EQ(r_cert_ext_get_info(other.p, R_CERT_EXT_INFO_CDP_COUNT, &count), R_ERROR_BAD_VALUE);
    EXPECT_EQ(r_cert_ext_set_info(other.p, R_CERT_EXT_INFO_CDP_POINT, &q), R_ERROR_BAD_VALUE);
}

TEST(CertCdp, NoHandlerWithoutTheResource) {
    // Uses the plain environment and the value that the handler reads as one empty point in the
    // test before. Number and raw value can still be set; only the queries that need the handler
    // fail, with the same code as for an extension it does not answer.
    certtest::Env env; /* the built-in lists do not offer the handler */
    Ext ext(env.lib);
    ASSERT_EQ(r_cert_ext_set_number(ext.p, R_CERT_EXT_CRL_DIST_POINTS), 0);
    const Bytes v = certtest::unhex("30023000");
    ASSERT_EQ(r_cert_ext_set_value(ext.p, v.data(), static_cast<unsigned int>(v.size())), 0);
    int32_t count = 0;
    EXPECT_EQ(r_cert_ext_get_info(ext.p, R_CERT_EXT_INFO_CDP_COUNT, &count), R_ERROR_BAD_VALUE);
    R_CERT_CDP_POINT p{};
    EXPECT_EQ(r_cert_ext_set_info(ext.p, R_CERT_EXT_INFO_CDP_POINT, &p), R_ERROR_BAD_VALUE);
}

}  // namespace
