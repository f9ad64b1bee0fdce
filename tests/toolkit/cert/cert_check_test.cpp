// Structural checks: a table of hand-made certificates, each breaking one
// rule, gives exactly its {function, reason} records in the runner's order
// (version, signed part, extension list, fields); openssl-made conforming
// CA and leaf certificates give none.
#include "toolkit/cert/cert_der.h"
#include "toolkit/cert/cert_test_util.h"

#include "r_cert.h"

#include <functional>
#include <utility>

namespace {

using certtest::Bytes;
using certtest::cat;
using certtest::tlv;
using Records = std::vector<std::pair<int, int>>;

/* Extension { 2.5.29.n, critical?, value } */
Bytes ext_ce(unsigned char n, bool critical, const Bytes& value) {
    // DER leaves out a field that holds its default, so critical appears only when true, as 01 01
    // ff. The value always sits in an OCTET STRING. ext_ce(0x13, true, {0x30, 0x00}) gives 30 0c
    // 06 03 55 1d 13 01 01 ff 04 02 30 00.
    return tlv(0x30,
               cat({{0x06, 0x03, 0x55, 0x1d, n}, critical ? Bytes{0x01, 0x01, 0xff} : Bytes{}, tlv(0x04, value)}));
}
// The same shape for an OID outside 2.5.29. oid holds the content octets only; tlv adds the tag 06
// and the length.
Bytes ext_oid(const Bytes& oid, bool critical, const Bytes& value) {
    return tlv(0x30, cat({tlv(0x06, oid), critical ? Bytes{0x01, 0x01, 0xff} : Bytes{}, tlv(0x04, value)}));
}
const Bytes kAiaOid = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
// One dNSName, context tag [2] written as 82, inside a GeneralNames SEQUENCE: san("a") is 30 03 82
// 01 61.
Bytes san(const std::string& dns) { return tlv(0x30, tlv(0x82, Bytes(dns.begin(), dns.end()))); }
Bytes ski() { return ext_ce(0x0e, false, tlv(0x04, {1, 2, 3, 4})); }
// cA FALSE is the default, so a value without it is the empty SEQUENCE 30 00, and a CA value is 30
// 03 01 01 ff. No pathLenConstraint is written.
Bytes bc(bool critical, bool ca) { return ext_ce(0x13, critical, tlv(0x30, ca ? Bytes{0x01, 0x01, 0xff} : Bytes{})); }
// The content is a fixed count of one unused bit and one octet of flags, so the lowest bit of bits
// has to stay clear. keyCertSign with cRLSign gives 03 02 01 06.
Bytes ku(bool critical, unsigned char bits) { return ext_ce(0x0f, critical, {0x03, 0x02, 0x01, bits}); }
// Named bit 0 of keyUsage is the highest bit of the first octet, so keyCertSign, bit 5, is 0x80 >>
// 5 = 0x04.
const unsigned char kDigitalSignature = 0x80, kKeyCertSign = 0x04, kCrlSign = 0x02;

// What varies between the certificates. The defaults describe a conforming v3 leaf, so a table row
// sets only what its rule is about; anything else it disturbed would add records to the list being
// compared.
struct CertShape {
    int version = 3;
    Bytes serial = {0x01};
    std::string subject = "CN=leaf";
    std::string not_after = "300101000000Z";
    // The ASN.1 tag number of not_after: 23 is UTCTime with a two-digit year, 24 is
    // GeneralizedTime with four digits. The text and the tag have to be changed together.
    int not_after_type = 23;
    Bytes extensions; /* the content of the Extensions SEQUENCE; empty: none */
    // Called with the signature value after signing, to edit it in place. A row that sets it makes
    // make() rebuild the outer SEQUENCE by hand.
    std::function<void(Bytes* sig)> spoil_signature;
    bool outer_alg_with_null = false;
};

// Holds one library environment, a scratch directory and one P-256 key for a whole test. make()
// turns a CertShape into DER, and check() decodes DER afresh before running the rules, so the
// rules see a decoded certificate and not the object that was built.
struct Fixture {
    certtest::Env env;
    certtest::TempDir dir;
    R_PKEY* key = nullptr;
    Fixture() {
        certtest::run("cd '" + dir.path + "' && openssl genpkey -quiet -algorithm EC -pkeyopt " +
                      "ec_paramgen_curve:P-256 -out k.pem");
        key = certtest::private_key_from_pem(env.ctx, dir.file("k.pem"));
    }
    // A destructor body runs before the members are destroyed, so the key goes while env still
    // exists.
    ~Fixture() { R_PKEY_delete(&key); }

    /* The DER of a certificate of that shape, signed with the key. */
    Bytes make(const CertShape& s) {
        certtest::Cert c;
        EXPECT_EQ(R_CERT_new(env.ctx, R_CERT_TYPE_X509, &c.p), 0);
        int32_t version = s.version;
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_VERSION, &version), 0);
        R_ITEM serial{static_cast<unsigned int>(s.serial.size()), const_cast<unsigned char*>(s.serial.data())};
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_SERIAL, &serial), 0);
        // The local name is deleted right after each set, so the certificate needs its own hold on
        // it for the signing further down.
        for (int id : {R_CERT_INFO_ISSUER_COPY, R_CERT_INFO_SUBJECT_COPY}) {
            R_CERT_NAME* n = nullptr;
            const char* text = id == R_CERT_INFO_ISSUER_COPY ? "CN=check issuer" : s.subject.c_str();
            if (*text == '\0')
                EXPECT_EQ(R_CERT_NAME_new(env.ctx, nullptr, &n), 0);
            else
                EXPECT_EQ(R_CERT_NAME_from_text(env.ctx, nullptr, text, &n), 0);
            EXPECT_EQ(R_CERT_set_info(c.p, id, n), 0);
            R_CERT_NAME_delete(&n);
        }
        std::string nb = "240101000000Z";
        // t points in turn into nb, na and exts. These are locals of make(), so the bytes stay in
        // place until the certificate has been signed and encoded.
        R_CERT_INFO_TYPED t{23, static_cast<uint32_t>(nb.size()), reinterpret_cast<unsigned char*>(&nb[0])};
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_NOT_BEFORE, &t), 0);
        std::string na = s.not_after;
        t = {s.not_after_type, static_cast<uint32_t>(na.size()), reinterpret_cast<unsigned char*>(&na[0])};
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_NOT_AFTER, &t), 0);
        EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_PKEY, key), 0);
        Bytes exts = tlv(0x30, s.extensions);
        // exts already carries its 30 header, and 16 is the SEQUENCE tag number. With no
        // extensions the call is skipped, which leaves the field out instead of writing an empty
        // SEQUENCE.
        if (!s.extensions.empty()) {
            t = {16, static_cast<uint32_t>(exts.size()), exts.data()};
            EXPECT_EQ(R_CERT_set_info(c.p, R_CERT_INFO_EXTENSIONS, &t), 0);
        }
        EXPECT_EQ(R_CERT_sign(c.p, key, R_CR_ID_SHA256_ECDSA), 0);
        Bytes der = certtest::to_binary(c.p);
        // The remaining changes are made on the encoded parts after signing, so the signed part
        // keeps the bytes the signature was made over.
        if (!s.spoil_signature && !s.outer_alg_with_null) return der;
        /* Rebuild SEQUENCE { tbs, algorithm, BIT STRING } with changes. */
        R_CERT_INFO_TYPED tbs{}, alg{}, sig{};
        EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_TBS, &tbs), 0);
        EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_OUTER_SIG_ALG, &alg), 0);
        EXPECT_EQ(R_CERT_get_info(c.p, R_CERT_INFO_SIGNATURE, &sig), 0);
        Bytes signature(sig.data, sig.data + sig.len);
        if (s.spoil_signature) s.spoil_signature(&signature);
        Bytes algorithm(alg.data, alg.data + alg.len);
        // Dropping two octets removes the SEQUENCE header, which works while its length is below
        // 128. With a NULL appended, 30 0a 06 08 ... becomes 30 0c 06 08 ... 05 00, while the
        // algorithm inside the signed part stays as it was.
        if (s.outer_alg_with_null) algorithm = tlv(0x30, cat({Bytes(alg.data + 2, alg.data + alg.len), {0x05, 0x00}}));
        // The 00 is the BIT STRING's count of unused bits; the signature field read above comes
        // without it.
        return tlv(0x30, cat({Bytes(tbs.data, tbs.data + tbs.len), algorithm, tlv(0x03, cat({{0x00}, signature}))}));
    }

    int check(const Bytes& der, Records* out) {
        certtest::Cert c;
        unsigned int used = 0;
        int st = R_CERT_from_binary(env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                    &used, &c.p);
        // A certificate that does not decode leaves out empty and returns its own status, so it
        // cannot pass for a row that expects records or for a conforming one.
        if (st != 0) return st;
        st = ri_cert_check(c.p, R_CERT_CHECK_FIELDS);
        int32_t code = 0;
        // Each call takes the oldest record off the list. A code packs library, function and
        // reason into 8, 12 and 12 bits: 0x23068065 is library 35, function 104, reason 101.
        while (R_CERT_next_status(c.p, R_CERT_STATUS_ADVANCE, &code) == 0) {
            EXPECT_EQ(code >> 24, 35);
            out->emplace_back((code >> 12) & 0xfff, code & 0xfff);
        }
        return st;
    }
};

// Comparing text makes a mismatch print readable pairs, such as "{106,130}{119,132}". No records
// give an empty string.
std::string show(const Records& r) {
    std::string s;
    for (const auto& p : r) s += "{" + std::to_string(p.first) + "," + std::to_string(p.second) + "}";
    return s;
}

TEST(CertCheck, ViolationTable) {
    Fixture f;
    ASSERT_NE(f.key, nullptr);
    // The base for rows whose extension belongs in a CA. The lambdas capture it by reference,
    // which holds because it is declared before the table and outlives it.
    const Bytes ca_basics = cat({bc(true, true), ski()});
    const struct {
        const char* what;
        std::function<void(CertShape*)> make;
        Records want;
    } cases[] = {
        {"conforming leaf", [](CertShape*) {}, {}},
        {"serial of 21 octets", [](CertShape* s) { s->serial = Bytes(21, 0x11); }, {{104, 101}}},
        {"serial of 20 octets", [](CertShape* s) { s->serial = Bytes(20, 0x11); }, {}},
        {"GeneralizedTime before 2050",
         [](CertShape* s) {
             // The last second of 2049, which still has to be written as UTCTime.
             s->not_after = "20491231235959Z";
             s->not_after_type = 24;
         },
         {{105, 103}}},
        {"GeneralizedTime at 2050",
         [](CertShape* s) {
             // One second after the row above. From here on GeneralizedTime is the required form,
             // so the same tag is right.
             s->not_after = "20500101000000Z";
             s->not_after_type = 24;
         },
         {}},
        {"v1 with extensions",
         [](CertShape* s) {
             s->version = 1;
             // The extension is conforming in itself, which leaves the version as the only thing
             // to report.
             s->extensions = ext_ce(0x11, false, san("a.example"));
         },
         {{102, 133}}},
        {"critical authorityInfoAccess",
         [](CertShape* s) { s->extensions = ext_oid(kAiaOid, true, tlv(0x30, {})); },
         {{106, 130}, {119, 132}}},
        {"two subjectAltNames",
         [](CertShape* s) {
             // Both values are well formed. The repeated OID is the violation, and it is reported
             // once for the pair.
             s->extensions = cat({ext_ce(0x11, false, san("a")), ext_ce(0x11, false, san("b"))});
         },
         {{106, 105}}},
        {"CA without subjectKeyIdentifier", [](CertShape* s) { s->extensions = bc(true, true); }, {{109, 108}}},
        {"CA signing certificates, basicConstraints not critical",
         [](CertShape* s) {
             // This row and the next differ only in keyUsage: basicConstraints has to be critical
             // when the key may sign certificates, and need not be when it only makes digital
             // signatures.
             s->extensions = cat({bc(false, true), ski(), ku(true, kKeyCertSign | kCrlSign)});
         },
         {{115, 120}}},
        {"CA with digitalSignature only, basicConstraints not critical",
         [](CertShape* s) {
             s->extensions = cat({bc(false, true), ski(), ku(true, kDigitalSignature)});
         },
         {}},
        {"keyCertSign without cA", [](CertShape* s) { s->extensions = ku(true, kKeyCertSign); }, {{110, 110}}},
        {"empty subject, subjectAltName not critical",
         [](CertShape* s) {
             // With no subject, the alternative name is the only identity and has to be critical.
             // The next row has neither and gets a different reason.
             s->subject = "";
             s->extensions = ext_ce(0x11, false, san("a.example"));
         },
         {{113, 116}}},
        {"empty subject, no subjectAltName", [](CertShape* s) { s->subject = ""; }, {{113, 115}}},
        {"authorityKeyIdentifier critical",
         [](CertShape* s) {
             s->extensions = ext_ce(0x23, true, tlv(0x30, tlv(0x80, {1, 2})));
         },
         {{108, 107}}},
        {"authorityKeyIdentifier first element universal",
         [](CertShape* s) {
             // 04 is a universal OCTET STRING, where the fields of this value carry context tags;
             // the row above uses the right one, 80.
             s->extensions = ext_ce(0x23, false, tlv(0x30, tlv(0x04, {1, 2})));
         },
         {{108, 99}}},
        {"policy twice",
         [](CertShape* s) {
             const Bytes pi = tlv(0x30, {0x06, 0x03, 0x2a, 0x03, 0x04});
             s->extensions = ext_ce(0x20, false, tlv(0x30, cat({pi, pi})));
         },
         {{112, 113}}},
        {"nameConstraints over dNSName base",
         [&ca_basics](CertShape* s) {
             // A GeneralSubtree with only a dNSName base. permittedSubtrees is an implicit [0], so
             // the subtree follows it directly: a0 06 30 04 82 02 65 78.
             const Bytes subtree = tlv(0x30, tlv(0x82, {'e', 'x'}));
             s->extensions = cat({ca_basics, ext_ce(0x1e, true, tlv(0x30, tlv(0xa0, subtree)))});
         },
         {}},
        {"nameConstraints subtree field [3]",
         [&ca_basics](CertShape* s) {
             // A GeneralSubtree has no field [3], so this counts as a badly encoded value and gets
             // reason 99, as the other encoding faults in this table do.
             const Bytes subtree = tlv(0x30, cat({tlv(0x82, {'e', 'x'}), tlv(0x83, {0x01})}));
             s->extensions = cat({ca_basics, ext_ce(0x1e, true, tlv(0x30, tlv(0xa0, subtree)))});
         },
         {{112, 99}}},
        {"nameConstraints with maximum",
         [&ca_basics](CertShape* s) {
             // maximum, field [1], is a correct encoding that the certificate profile forbids,
             // hence a reason of its own and not 99.
             const Bytes subtree = tlv(0x30, cat({tlv(0x82, {'e', 'x'}), tlv(0x81, {0x01})}));
             s->extensions = cat({ca_basics, ext_ce(0x1e, true, tlv(0x30, tlv(0xa0, subtree)))});
         },
         {{116, 124}}},
        {"nameConstraints in a leaf, not critical",
         [](CertShape* s) {
             // One extension that breaks two rules gives two records, so checking goes on after
             // the first violation.
             const Bytes subtree = tlv(0x30, tlv(0x82, {'e', 'x'}));
             s->extensions = ext_ce(0x1e, false, tlv(0x30, tlv(0xa0, subtree)));
         },
         {{116, 121}, {116, 122}}},
        {"policyConstraints empty, not critical",
         [](CertShape* s) { s->extensions = ext_ce(0x24, false, tlv(0x30, {})); },
         {{117, 127}, {117, 126}}},
        {"cRLDistributionPoints with reasons only",
         [](CertShape* s) {
             // The distribution point holds only reasons, field [1], and so names neither a
             // location nor a CRL issuer.
             s->extensions = ext_ce(0x1f, false, tlv(0x30, tlv(0x30, tlv(0x81, {0x07, 0x80}))));
         },
         {{118, 128}}},
        {"inhibitAnyPolicy not critical",
         [](CertShape* s) {
             s->extensions = ext_ce(0x36, false, {0x02, 0x01, 0x00});
         },
         {{120, 131}}},
        {"freshestCRL critical with cRLIssuer",
         [](CertShape* s) { s->extensions = ext_ce(0x2e, true, tlv(0x30, tlv(0x30, tlv(0xa2, tlv(0x82, {'x'}))))); },
         {{106, 130}, {121, 146}, {121, 147}}},  // freshestCRL is not a recognised extension
        {"ECDSA r with a needless zero",
         [](CertShape* s) {
             s->spoil_signature = [](Bytes* sig) {
                 // Index 4 is the first content octet of r, after 30, a length, 02 and a length. A
                 // 00 there is needless whether or not r already starts with a sign octet. Both
                 // lengths then grow by one; a P-256 signature has at most 70 content octets, so
                 // they still fit in one octet each.
                 sig->insert(sig->begin() + 4, 0x00);
                 (*sig)[3] = static_cast<unsigned char>((*sig)[3] + 1);
                 (*sig)[1] = static_cast<unsigned char>((*sig)[1] + 1);
             };
         },
         {{122, 99}}},
        {"outer algorithm encoded differently", [](CertShape* s) { s->outer_alg_with_null = true; }, {{103, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh shape for each row keeps one row's changes out of the next.
        CertShape spec;
        c.make(&spec);
        const Bytes der = f.make(spec);
        Records got;
        const int st = f.check(der, &got);
        // Comparing the whole list also catches extra records and a wrong order, which a search
        // for the wanted one would miss.
        EXPECT_EQ(show(got), show(c.want));
        EXPECT_EQ(st, c.want.empty() ? 0 : R_ERROR_BAD_DATA);
    }
}

TEST(CertCheck, RunnerFlagsAndEmptyCertificate) {
    Fixture f;
    ASSERT_NE(f.key, nullptr);
    CertShape spec;
    spec.version = 1;
    spec.extensions = ext_ce(0x11, false, san("a"));
    // The certificate now breaks one version rule and one field rule, so the records show which
    // group of rules a flag switched on.
    spec.serial = Bytes(21, 0x22);
    const Bytes der = f.make(spec);
    certtest::Cert c;
    unsigned int used = 0;
    ASSERT_EQ(R_CERT_from_binary(f.env.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(der.size()), der.data(),
                                 &used, &c.p),
              0);
    /* Skipping the signed part alone runs nothing. */
    EXPECT_EQ(ri_cert_check(c.p, R_CERT_CHECK_SKIP_SIGNED), 0);
    int32_t code = 0;
    EXPECT_EQ(R_CERT_next_status(c.p, R_CERT_STATUS_LAST, &code), R_ERROR_NOT_FOUND);
    /* The version rules alone find only their own violation. */
    EXPECT_EQ(ri_cert_check(c.p, R_CERT_CHECK_VERSION | R_CERT_CHECK_SKIP_SIGNED), R_ERROR_BAD_DATA);
    ASSERT_EQ(R_CERT_next_status(c.p, R_CERT_STATUS_LAST, &code), 0);
    EXPECT_EQ(code, (35 << 24) | (102 << 12) | 133);
    // Without this the version record would still be held and would appear twice in the list read
    // below.
    R_CERT_clear_status(c.p);
    /* The field rules bring the version rules along. */
    EXPECT_EQ(ri_cert_check(c.p, R_CERT_CHECK_FIELDS), R_ERROR_BAD_DATA);
    Records got;
    while (R_CERT_next_status(c.p, R_CERT_STATUS_ADVANCE, &code) == 0)
        got.emplace_back((code >> 12) & 0xfff, code & 0xfff);
    EXPECT_EQ(show(got), show({{102, 133}, {104, 101}}));

    certtest::Cert empty;
    ASSERT_EQ(R_CERT_new(f.env.ctx, R_CERT_TYPE_X509, &empty.p), 0);
    // A certificate with nothing in it gets a status of its own, distinct from the bad data
    // reported for a broken rule.
    EXPECT_EQ(ri_cert_check(empty.p, R_CERT_CHECK_FIELDS), R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED);
    /* Requests have no checks. */
    certtest::Cert req;
    ASSERT_EQ(R_CERT_new(f.env.ctx, R_CERT_TYPE_REQUEST, &req.p), 0);
    EXPECT_EQ(ri_cert_check(req.p, R_CERT_CHECK_FIELDS), R_ERROR_NOT_FOUND);
}

TEST(CertCheck, OpensslConformingCertificatesPass) {
    Fixture f;
    const std::string cd = "cd '" + f.dir.path + "' && ";
    certtest::write_file(f.dir.file("leaf.ext"),
                         "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:leaf.example\n"
                         "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
                         "authorityInfoAccess=OCSP;URI:http://ocsp.example/\n"
                         "crlDistributionPoints=URI:http://crl.example/ca.crl\n"
                         "certificatePolicies=1.2.3.4\n");
    // Both certificates carry the key in k.pem, which also signs the leaf. -set_serial spares the
    // tool a serial number file.
    certtest::run(cd + "openssl req -x509 -new -key k.pem -subj '/CN=Check CA/O=Halv' -days 30 " +
                  "-addext keyUsage=critical,keyCertSign,cRLSign -out ca.pem && " +
                  "openssl req -new -key k.pem -subj /CN=leaf.example -out leaf.csr && " +
                  "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey k.pem -set_serial 99 -days 10 " +
                  "-extfile leaf.ext -out leaf.pem");
    for (const char* name : {"ca.pem", "leaf.pem"}) {
        SCOPED_TRACE(name);
        const Bytes der = certtest::pem_blocks(certtest::read_file(f.dir.file(name)), "CERTIFICATE").at(0);
        Records got;
        // Both the status and the list are checked, so a decode failure, which leaves the list
        // empty, does not pass.
        EXPECT_EQ(f.check(der, &got), 0);
        EXPECT_EQ(show(got), "");
    }
}

}  // namespace
