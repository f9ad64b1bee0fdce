// Differential tests against OpenSSL, both verdicts on chains OpenSSL signs:
// - the library's X509_verify_cert (strict X.509 mode) on chains made from a
//   fixed seed with one to three intermediates whose basic constraints, path
//   lengths, key usage and version vary;
// - the `openssl verify` tool on a table of chains: path length, basic
//   constraints, key usage, name constraints with mixed case and multi-valued
//   RDNs, and policies with -policy_check.
// Verdicts must agree except for the listed cases, each with its reason.
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "toolkit/verify/verify_fixture.h"
#include "toolkit/verify_checks/chain_der.h"
#include "toolkit/verify_checks/openssl_chain.h"

namespace vfytest {
// The DER helpers are used by name here only: this file's helpers keep to
// their own namespace, as the files of the program are compiled as one unit.
namespace openssl_diff {
namespace {

using namespace chaintest;

/* 2030-01-01T00:00:00Z */
constexpr const char* kTimeText = "20300101000000Z";
// The same instant as kTimeText, in seconds since 1970 because the tool's -attime takes that form.
// The two must change together, or the engine and the tool would judge a chain at different times.
constexpr const char* kTimeEpoch = "1893456000";

// Content octets alone, without tag and length: 0x2a is 42 = 1 * 40 + 2, the packed first two
// arcs, then 3 and 1. The engine's policy settings take these bytes as they are, while oid() wraps
// them where full DER is needed.
const Bytes kA = {0x2a, 0x03, 0x01}; /* 1.2.3.1 */
const Bytes kB = {0x2a, 0x03, 0x02}; /* 1.2.3.2 */

/* keyUsage with the unused bits counted (as OpenSSL writes it). */
Bytes ku_trimmed(unsigned char bits) {
    // DER drops trailing zero bits, so the first content octet says how many bits of the last one
    // are unused. 0x80 has its lowest set bit on top, which leaves 7; 0x06 ends in binary 10,
    // which leaves 1. The rule holds for 0x80 and for values whose lowest set bit is 0x02; another
    // value needs its own count.
    return ext(kOidKeyUsage, true, tlv(0x03, {static_cast<unsigned char>(bits == 0x80 ? 7 : 1), bits}));
}
const Bytes kDerCaBc = bc(true);
// 0x06 is keyCertSign (0x04) with cRLSign (0x02), as the bits sit in the first octet of the bit
// string.
const Bytes kDerCaKu = ku_trimmed(0x06);

// The gn_ helpers write GeneralName choices by context tag: 0x81 for rfc822Name, 0x82 for dNSName,
// 0xa4 for directoryName, 0x87 for iPAddress. They serve both subjectAltName and name constraints.
Bytes gn_dns(const std::string& v) { return text(0x82, v); }
Bytes gn_mail(const std::string& v) { return text(0x81, v); }
// The tag is the constructed form and wraps a whole Name, since Name is itself a CHOICE and cannot
// be tagged implicitly.
Bytes gn_dir(const std::string& v) { return tlv(0xa4, dn(v)); }
Bytes gn_ip(const Bytes& v) { return tlv(0x87, v); }
// One pair, issuer's policy first: mapping(kA, kB) in a CA makes kB in the certificates below
// count as the CA's kA.
Bytes mapping(const Bytes& from, const Bytes& to) {
    return ext(kOidPolicyMappings, true, seq({seq({oid(from), oid(to)})}));
}
// Tag 0x80 is the implicit [0] of requireExplicitPolicy, with the INTEGER content in a single
// octet. So v has to stay within 0 to 127: 128 would encode as a negative number.
Bytes require_explicit(int v) {
    return ext(kOidPolicyConstraints, true, seq({tlv(0x80, {static_cast<unsigned char>(v)})}));
}

// One certificate of a table chain. Issuer name, keys and serial number are not kept here: the
// tool test takes them from the level's position in the chain.
struct Level {
    std::string subject;
    std::vector<Bytes> exts;
};

// One row of the table: the certificates below the root and the policy inputs given to both
// verifiers. The constructor takes the chain alone, so a row that says nothing about policy runs
// with policy checking off and no inhibits.
struct Case {
    Case(const char* i, Level c, std::vector<Level> s, Level l)
        : id(i), ca(std::move(c)), sub(std::move(s)), leaf(std::move(l)) {}
    // A borrowed pointer, so it has to outlive the case; the rows here pass string literals. It is
    // also the key looked up in kListed.
    const char* id;
    Level ca;
    std::vector<Level> sub; /* CAs below ca, top first */
    Level leaf;
    /* policy settings: the user set (empty: any), explicit, inhibits */
    bool policy_check = false;
    std::vector<Bytes> user;
    bool explicit_policy = false, inhibit_map = false, inhibit_any = false;
};

/* Cases whose verdicts differ on purpose, each with its reason (none at
 * present: a v3 intermediate without basicConstraints, refused here, is
 * refused by openssl as well). */
const std::map<std::string, std::string> kListed = {};

// Builds the whole table anew on each call. A row may have at most one CA in sub, as the tool test
// has four keys for root, CA, sub and leaf.
std::vector<Case> cases() {
    // Shared by the rows in which the CA certificates alone decide the verdict.
    const Level leaf{"CN=leaf", {}};
    std::vector<Case> c = {
        {"pathlen/0 with a CA below",
         {"CN=CA", {kDerCaBc, kDerCaKu, bc(true, 0)}},
         {{"CN=Sub", {kDerCaBc, kDerCaKu}}},
         leaf},
        {"pathlen/1 with a CA below", {"CN=CA", {kDerCaKu, bc(true, 1)}}, {{"CN=Sub", {kDerCaBc, kDerCaKu}}}, leaf},
        {"pathlen/0 directly above the leaf", {"CN=CA", {kDerCaKu, bc(true, 0)}}, {}, leaf},
        {"pathlen/0 below pathlen 5", {"CN=CA", {kDerCaKu, bc(true, 5)}}, {{"CN=Sub", {kDerCaKu, bc(true, 0)}}}, leaf},
        {"bc/cA false", {"CN=CA", {bc(false), kDerCaKu}}, {}, leaf},
        {"bc/v3 CA without basicConstraints", {"CN=CA", {kDerCaKu}}, {}, leaf},
        {"bc/non-critical cA true", {"CN=CA", {bc(true, -1, false), kDerCaKu}}, {}, leaf},
        {"ku/CA with digitalSignature only", {"CN=CA", {kDerCaBc, ku_trimmed(0x80)}}, {}, leaf},
        {"ku/CA without keyUsage", {"CN=CA", {kDerCaBc}}, {}, leaf},
        {"nc/permitted DNS, leaf in mixed case",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_dns("example.com")}, {})}},
         {},
         {"CN=leaf", {san({gn_dns("WWW.Example.COM")})}}},
        {"nc/excluded DNS, leaf in mixed case",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({}, {gn_dns("example.com")})}},
         {},
         {"CN=leaf", {san({gn_dns("Evil.EXAMPLE.com")})}}},
        {"nc/permitted DNS, leaf elsewhere",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_dns("example.com")}, {})}},
         {},
         {"CN=leaf", {san({gn_dns("www.example.org")})}}},
        {"nc/nested permitted DNS, leaf in the narrower",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_dns("example.com")}, {})}},
         {{"CN=Sub", {kDerCaBc, kDerCaKu, nc({gn_dns("sub.example.com")}, {})}}},
         {"CN=leaf", {san({gn_dns("a.sub.example.com")})}}},
        {"nc/nested permitted DNS, leaf only in the wider",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_dns("example.com")}, {})}},
         {{"CN=Sub", {kDerCaBc, kDerCaKu, nc({gn_dns("sub.example.com")}, {})}}},
         {"CN=leaf", {san({gn_dns("a.example.com")})}}},
        {"nc/dirName, leaf subject in other case",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_dir("C=US/O=Org")}, {})}},
         {},
         {"C=us/O=ORG/CN=leaf", {}}},
        {"nc/dirName, text suffix only",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_dir("C=US")}, {})}},
         {},
         {"CN=evil/C=US", {}}},
        {"nc/dirName multi-valued, leaf in another order",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_dir("C=US+O=Org")}, {})}},
         {},
         {"O=org+C=US/CN=leaf", {}}},
        {"nc/dirName multi-valued, leaf with single-valued RDNs",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_dir("C=US+O=Org")}, {})}},
         {},
         {"C=US/O=Org/CN=leaf", {}}},
        {"nc/rfc822 subdomains, mailbox in mixed case",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_mail(".example.com")}, {})}},
         {},
         {"CN=leaf", {san({gn_mail("joe@Mail.EXAMPLE.com")})}}},
        {"nc/rfc822, subject emailAddress outside",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_mail("example.com")}, {})}},
         {},
         {"CN=leaf/emailAddress=joe@evil.com", {}}},
        {"nc/ip inside",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_ip({192, 168, 0, 0, 255, 255, 0, 0})}, {})}},
         {},
         {"CN=leaf", {san({gn_ip({192, 168, 5, 1})})}}},
        {"nc/ip outside",
         {"CN=CA", {kDerCaBc, kDerCaKu, nc({gn_ip({192, 168, 0, 0, 255, 255, 0, 0})}, {})}},
         {},
         {"CN=leaf", {san({gn_ip({10, 0, 0, 1})})}}},
    };
    // Builds a row with policy checking on and no CA below the first one. A row that needs such a
    // CA adds it after the push.
    auto pol = [](const char* id, Level ca, Level lf, std::vector<Bytes> user, bool expl, bool imap = false,
                  bool iany = false) {
        Case k{id, std::move(ca), {}, std::move(lf)};
        k.policy_check = true;
        k.user = std::move(user);
        k.explicit_policy = expl;
        k.inhibit_map = imap;
        k.inhibit_any = iany;
        return k;
    };
    // The plain accepted case: kA stands in the CA, in the leaf and in the user set, so a valid
    // policy remains although one is required.
    c.push_back(pol("policy/same policy, required", {"CN=CA", {kDerCaBc, kDerCaKu, policies({kA})}},
                    {"CN=leaf", {policies({kA})}}, {kA}, true));
    // The CA allows kA and the leaf asserts kB, so no policy is valid along the path. That alone
    // would pass; the explicit-policy input turns it into a refusal.
    c.push_back(pol("policy/other leaf policy, explicit", {"CN=CA", {kDerCaBc, kDerCaKu, policies({kA})}},
                    {"CN=leaf", {policies({kB})}}, {}, true));
    // The user set names kA, the policy in the CA's own terms, while the leaf carries kB. The
    // chain holds only if the mapping is followed and the result is compared with the set under
    // the issuer's name for it.
    c.push_back(pol("policy/mapped, issuer policy required",
                    {"CN=CA", {kDerCaBc, kDerCaKu, policies({kA}), mapping(kA, kB)}}, {"CN=leaf", {policies({kB})}},
                    {kA}, true));
    // The same certificates as the row before, but with mapping inhibited from the start the
    // leaf's kB no longer leads back to kA, and an explicit policy is required.
    c.push_back(pol("policy/mapped, mapping inhibited",
                    {"CN=CA", {kDerCaBc, kDerCaKu, policies({kA}), mapping(kA, kB)}}, {"CN=leaf", {policies({kB})}}, {},
                    true, true));
    // Here the demand for a policy comes from the CA's extension and not from the inputs: a count
    // of 0 takes effect for the very next certificate, and the leaf has no policies.
    c.push_back(pol("policy/requireExplicitPolicy 0, leaf without policies",
                    {"CN=CA", {kDerCaBc, kDerCaKu, policies({kA}), require_explicit(0)}}, {"CN=leaf", {}}, {}, false));
    // inhibitAnyPolicy 0 works from the certificate below the CA on: the CA's own anyPolicy still
    // counts, the leaf's does not.
    c.push_back(pol("policy/inhibitAnyPolicy 0, leaf anyPolicy",
                    {"CN=CA", {kDerCaBc, kDerCaKu, policies({kOidAnyPolicy}), inhibit_any(0)}},
                    {"CN=leaf", {policies({kOidAnyPolicy})}}, {}, true));
    // The inhibit input acts from the first certificate, unlike the extension in the row before:
    // the CA's anyPolicy is already ignored, so the leaf's kA has nothing above it to match.
    c.push_back(pol("policy/any-policy inhibit input, CA anyPolicy",
                    {"CN=CA", {kDerCaBc, kDerCaKu, policies({kOidAnyPolicy})}}, {"CN=leaf", {policies({kA})}}, {}, true,
                    false, true));
    // kA is valid along the path, but the user accepts kB alone, which leaves the intersection
    // empty while a policy is required.
    c.push_back(pol("policy/required policy absent", {"CN=CA", {kDerCaBc, kDerCaKu, policies({kA})}},
                    {"CN=leaf", {policies({kA})}}, {kB}, true));
    c.push_back(pol("policy/no policies, not required", {"CN=CA", {kDerCaBc, kDerCaKu}}, {"CN=leaf", {}}, {}, false));
    // The CA has no policies, which empties the policy tree at the first step. The kA in Sub and
    // in the leaf cannot bring it back, and Sub then requires a policy for what follows.
    c.push_back(pol("policy/emptied tree then requireExplicitPolicy", {"CN=CA", {kDerCaBc, kDerCaKu}},
                    {"CN=leaf", {policies({kA})}}, {}, false));
    // This changes the row pushed last, so it has to stay directly behind that push.
    c.back().sub = {{"CN=Sub", {kDerCaBc, kDerCaKu, policies({kA}), require_explicit(0)}}};
    return c;
}

// Writes the certificates in the order given; an empty list leaves an empty file. The void return
// is needed by ASSERT_NE, which leaves this function alone and not the calling test.
void write_pem(const std::string& path, const std::vector<X509*>& certs) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (X509* x : certs) PEM_write_X509(f, x);
    std::fclose(f);
}

// Turns OID content octets into the dotted text that -policy takes: kA gives 1.2.3.1.
std::string oid_text(const Bytes& o) {
    ASN1_OBJECT* obj = nullptr;
    // d2i_ASN1_OBJECT expects tag and length as well, so the bare content is wrapped first.
    const Bytes d = oid(o);
    // The decoder moves the pointer it is given past what it read, hence a separate variable.
    const unsigned char* p = d.data();
    obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(d.size()));
    char buf[128];
    // The last argument asks for the numeric form even where OpenSSL knows a name for the OID.
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    ASN1_OBJECT_free(obj);
    return buf;
}

// Gives two verdicts on one chain of OpenSSL certificates: the command line tool's, through PEM
// files, and the engine's, through DER. Both helpers take the chain leaf first and root last.
class OpenSslDiff : public VerifyTest {
protected:
    // The root goes to -CAfile, the leaf is the target and what lies between goes to -untrusted,
    // so the chain needs at least two certificates.
    bool openssl_tool_ok(const Case& k, const std::vector<X509*>& chain) {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/halv_vfydiff_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        const std::string d = dir;
        write_pem(d + "/root.pem", {chain.back()});
        write_pem(d + "/leaf.pem", {chain.front()});
        // For leaf, CA, root this is the CA alone. With two certificates it is empty, and the
        // option is then left off the command.
        std::vector<X509*> middle(chain.begin() + 1, chain.end() - 1);
        write_pem(d + "/untrusted.pem", middle);
        std::string cmd = std::string("openssl verify -attime ") + kTimeEpoch + " -CAfile " + d + "/root.pem";
        if (!middle.empty()) cmd += " -untrusted " + d + "/untrusted.pem";
        if (k.policy_check) cmd += " -policy_check";
        if (k.explicit_policy) cmd += " -explicit_policy";
        if (k.inhibit_map) cmd += " -inhibit_map";
        if (k.inhibit_any) cmd += " -inhibit_any";
        for (const Bytes& u : k.user) cmd += " -policy " + oid_text(u);
        // The reason for a refusal goes to stderr, while popen reads stdout alone; joining them
        // puts it into last_output.
        cmd += " " + d + "/leaf.pem 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[1024];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose gives the wait status, which is 0 only for a normal exit with code 0. A command
        // that could not be started gets -1 and counts as a refusal.
        const int rc = p != nullptr ? pclose(p) : -1;
        std::system(("rm -rf '" + d + "'").c_str());
        // Kept for the caller's failure message, since the return value holds only the verdict.
        last_output = out;
        // Both signs of success are asked for: the exit status and the tool's OK line for the
        // leaf.
        return rc == 0 && out.find(": OK") != std::string::npos;
    }
    // Runs the engine on the same chain with the same time and policy inputs. Each call makes its
    // own context, so the settings of one case cannot reach the next.
    bool engine_ok(const Case& k, const std::vector<X509*>& chain, int32_t* status) {
        R_VERIFY_CTX* ctx = nullptr;
        EXPECT_EQ(R_VERIFY_CTX_new(lib, nullptr, &ctx), 0);
        // No trust store is passed on this path: the root at the end of the chain is accepted by
        // the accept_root callback set below.
        uint32_t flags = kNoAnchor;
        if (k.policy_check) flags |= R_VERIFY_FLAG_POLICY;
        EXPECT_EQ(R_VERIFY_CTX_set_flags(ctx, flags), 0);
        EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_TIME, kTimeText), 0);
        R_VERIFY_FN_PAIR cb = {reinterpret_cast<void (*)(void)>(&accept_root), nullptr};
        EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_CALLBACK, &cb), 0);
        // The settings are passed by address, so the value needs a variable of its own.
        const int32_t one = 1;
        if (k.explicit_policy) {
            EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_EXPLICIT_POLICY, &one), 0);
        }
        if (k.inhibit_map) {
            EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_MAPPING_INHIBIT, &one), 0);
        }
        if (k.inhibit_any) {
            EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_ANY_INHIBIT, &one), 0);
        }
        for (const Bytes& u : k.user) {
            // The item points into the case's own bytes, without tag and length. The const_cast is
            // there because R_ITEM holds a plain pointer.
            R_ITEM item{static_cast<unsigned int>(u.size()), const_cast<unsigned char*>(u.data())};
            EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_ADD_POLICY, &item), 0);
        }
        std::vector<R_CERT*> presented;
        // The engine gets its certificates from the DER of the very ones the tool reads, so a
        // difference can only come from the verifiers.
        for (X509* x : chain) presented.push_back(cert(der_of(x)));
        bool ok = false;
        {
            // The inner block ends the run's object before the context it was made from is
            // released.
            Chain r(ctx, presented);
            *status = r.status();
            // A valid verdict counts only if neither the build nor the fetching of the result
            // reported an error. The status is handed out in either case, for the failure message.
            ok = r.ok == 1 && r.result_rc == 0 && r.build_rc == 0;
        }
        R_VERIFY_CTX_free(ctx);
        return ok;
    }
    std::string last_output;
};

// The drawn properties of one intermediate. Not each value reaches the certificate: version 1
// carries no extensions at all, path_len matters only with bc 1, and key_cert_sign only with
// ku_present.
struct CaShape {
    int version;   // 1 or 3
    int bc;        // 0 absent, 1 cA TRUE, 2 cA FALSE
    int path_len;  // -1 none
    bool key_cert_sign;
    bool ku_present;
};

// Prints the values as drawn, for example "[v3 bc1 pl0 ku+]", top CA first. A v1 entry still shows
// its unused draws.
std::string describe(const std::vector<CaShape>& cas) {
    std::string s;
    for (const CaShape& c : cas)
        s += "[v" + std::to_string(c.version) + " bc" + std::to_string(c.bc) + " pl" + std::to_string(c.path_len) +
             (c.ku_present ? (c.key_cert_sign ? " ku+" : " ku-") : " noku") + "]";
    return s;
}

// OpenSSL's strict mode also holds CA certificates to the issuing profile (a CA certificate must carry keyUsage,
// a path length needs keyCertSign), which path validation does not ask for: those two findings are the listed
// differences, passed over here (and counted) so that OpenSSL goes on to its path validation verdict.
int g_profile_findings = 0;
// OpenSSL calls this for each finding, and a return of 1 lets it go on as if the check had passed.
// Other errors keep their ok value, so they still end in a refusal.
int pass_profile_findings(int ok, X509_STORE_CTX* ctx) {
    const int err = X509_STORE_CTX_get_error(ctx);
    if (!ok && (err == X509_V_ERR_CA_CERT_MISSING_KEY_USAGE || err == X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN)) {
        ++g_profile_findings;
        return 1;
    }
    return ok;
}

TEST_F(OpenSslDiff, SameVerdictsOnGeneratedChains) {
    // mt19937 gives the same numbers on each platform, so the chain shapes repeat from run to run.
    // One more or one fewer draw in the loop shifts all later chains and with them the counts
    // checked at the end.
    std::mt19937 rng(50);
    const time_t when = 1893456000;  // 2030-01-01, the fixture's verification time
    int agreed = 0, valid = 0, listed = 0;
    const int kChains = 60;
    for (int n = 0; n < kChains; ++n) {
        const int depth = 1 + static_cast<int>(rng() % 3);
        std::vector<CaShape> cas;
        for (int i = 0; i < depth; ++i) {
            CaShape c{};
            c.version = rng() % 12 == 0 ? 1 : 3;
            const unsigned r = rng() % 12;
            // r runs from 0 to 11: ten values give cA TRUE, 10 gives cA FALSE and 11 leaves the
            // extension out.
            c.bc = r < 10 ? 1 : (r < 11 ? 2 : 0);
            // One in three gets a path length, 0 or 1. The second number is drawn only in that
            // case.
            c.path_len = rng() % 3 == 0 ? static_cast<int>(rng() % 2) : -1;
            c.ku_present = rng() % 5 != 0;
            c.key_cert_sign = rng() % 8 != 0;
            cas.push_back(c);
        }
        // keys: root, cas (top first), leaf
        std::vector<EVP_PKEY*> keys;
        // With depth 3 these are five keys: 0 for the root, 1 to 3 for the CAs, 4 for the leaf. CA
        // i therefore owns key i + 1 and is signed with key i.
        for (int i = 0; i < depth + 2; ++i) keys.push_back(new_key());
        std::vector<X509*> xs;  // root first
        X509* root_x = nullptr;
        make_cert({"CN=Root",
                   "CN=Root",
                   1,
                   3,
                   {{NID_basic_constraints, "critical,CA:TRUE"},
                    {NID_key_usage, "critical,keyCertSign,cRLSign"},
                    {NID_subject_key_identifier, "hash"}}},
                  keys[0], keys[0], nullptr, &root_x);
        xs.push_back(root_x);
        for (int i = 0; i < depth; ++i) {
            const CaShape& c = cas[static_cast<size_t>(i)];
            std::vector<std::pair<int, std::string>> ext;
            // Extensions exist only from version 3 on, so a v1 CA is made without any.
            if (c.version == 3) {
                if (c.bc == 1)
                    ext.push_back({NID_basic_constraints, c.path_len >= 0
                                                              ? "critical,CA:TRUE,pathlen:" + std::to_string(c.path_len)
                                                              : std::string("critical,CA:TRUE")});
                if (c.bc == 2) ext.push_back({NID_basic_constraints, "critical,CA:FALSE"});
                if (c.ku_present)
                    ext.push_back({NID_key_usage, c.key_cert_sign ? "critical,keyCertSign,cRLSign"
                                                                  : "critical,digitalSignature,cRLSign"});
                ext.push_back({NID_subject_key_identifier, "hash"});
                // keyid:always fails if the issuer has no subject key identifier to copy, and a v1
                // issuer has none. The root, the issuer for i == 0, is v3 and has one.
                if (i == 0 || cas[static_cast<size_t>(i - 1)].version == 3)
                    ext.push_back({NID_authority_key_identifier, "keyid:always"});
            }
            const std::string name = "CN=CA" + std::to_string(i);
            const std::string issuer = i == 0 ? "CN=Root" : "CN=CA" + std::to_string(i - 1);
            X509* x = nullptr;
            // The last certificate in xs is the issuer here, so the new one may be appended only
            // after this call.
            make_cert({name, issuer, 10 + i, c.version, ext}, keys[static_cast<size_t>(i + 1)],
                      keys[static_cast<size_t>(i)], xs.back(), &x);
            xs.push_back(x);
        }
        X509* leaf_x = nullptr;
        std::vector<std::pair<int, std::string>> leaf_ext{{NID_subject_key_identifier, "hash"}};
        // The same rule as for the CAs: the identifier can be copied only from a v3 issuer.
        if (cas.back().version == 3) leaf_ext.push_back({NID_authority_key_identifier, "keyid:always"});
        make_cert({"CN=Leaf", "CN=CA" + std::to_string(depth - 1), 99, 3, leaf_ext}, keys.back(),
                  keys[static_cast<size_t>(depth)], xs.back(), &leaf_x);
        // OpenSSL
        X509_STORE* st = X509_STORE_new();
        X509_STORE_add_cert(st, xs[0]);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        // The stack borrows its certificates: a push takes no reference. That is why it is
        // released with sk_X509_free, and the certificates one by one afterwards.
        for (size_t i = 1; i < xs.size(); ++i) sk_X509_push(untrusted, xs[i]);
        X509_STORE_CTX* sctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(sctx, st, leaf_x, untrusted);
        // Time, flags and callback must follow X509_STORE_CTX_init, which sets them up afresh. The
        // parameter object belongs to the context and is not freed here.
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(sctx), when);
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(sctx), X509_V_FLAG_X509_STRICT);
        X509_STORE_CTX_set_verify_cb(sctx, pass_profile_findings);
        // The counter runs on over all chains, so only its change across this one call tells
        // whether this chain had a finding.
        const int findings_before = g_profile_findings;
        const bool theirs = X509_verify_cert(sctx) == 1;
        // Used for the message alone: a finding that the callback passed over can leave its code
        // here although the chain was accepted.
        const int err = X509_STORE_CTX_get_error(sctx);
        // ours
        R_CERT_STORE_CTX* store = new_store();
        // On this path the root comes from a store as a trusted certificate and is left out of the
        // presented ones.
        store_add(store, cert(der_of(xs[0])), nullptr, R_STORE_VALUE_TRUSTED);
        std::vector<R_CERT*> presented{cert(der_of(leaf_x))};
        // From the lowest CA up to the top one: for depth 2 the list is leaf, CA1, CA0. Index 0,
        // the root, is not reached.
        for (size_t i = xs.size() - 1; i >= 1; --i) presented.push_back(cert(der_of(xs[i])));
        int32_t status = -1;
        bool ours = false;
        {
            Chain r(vctx, presented, store);
            ours = r.ok == 1;
            status = r.status();
        }
        // Adds at most one for each chain, however many findings it had.
        listed += g_profile_findings > findings_before ? 1 : 0;
        EXPECT_EQ(ours, theirs) << "chain " << n << " " << describe(cas) << ": our status " << status << ", OpenSSL "
                                << X509_verify_cert_error_string(err);
        agreed += ours == theirs ? 1 : 0;
        valid += theirs ? 1 : 0;
        // The context goes first, as it refers to the store and the stack.
        X509_STORE_CTX_free(sctx);
        sk_X509_free(untrusted);
        X509_STORE_free(st);
        for (X509* x : xs) X509_free(x);
        X509_free(leaf_x);
        for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    }
    // the generator must give both outcomes often enough to mean something
    EXPECT_GT(valid, kChains / 5);
    // With 60 chains the two bounds ask for 13 to 47 valid ones.
    EXPECT_LT(valid, kChains * 4 / 5);
    // Allows at most 14 chains with a passed-over finding, so the exception cannot grow into the
    // normal case.
    EXPECT_LT(listed, kChains / 4);
    std::printf("differential: %d of %d chains agree, %d valid, %d listed differences\n", agreed, kChains, valid,
                listed);
}

TEST_F(OpenSslDiff, ToolVerdictsAgreeExceptListedCases) {
    // One key for each level, used again in all cases; the ASSERT_LE below keeps the level index
    // inside this array.
    EVP_PKEY* keys[4] = {new_key(), new_key(), new_key(), new_key()};
    int agreed = 0, passes = 0, fails = 0;
    for (const Case& k : cases()) {
        /* root, ca, subs..., leaf: each signed by the one above */
        std::vector<Level> levels = {{"CN=Root", {kDerCaBc, kDerCaKu}}, k.ca};
        levels.insert(levels.end(), k.sub.begin(), k.sub.end());
        levels.push_back(k.leaf);
        ASSERT_LE(levels.size(), 4u);
        std::vector<X509*> top_down;
        for (size_t i = 0; i < levels.size(); ++i) {
            // The root names itself as issuer, and each other level names the one above; the
            // signing key follows the same index.
            const std::string& issuer = levels[i == 0 ? 0 : i - 1].subject;
            X509* x = nullptr;
            make_cert(signed_spec(levels[i].subject, issuer, static_cast<long>(i + 1), levels[i].exts), keys[i],
                      keys[i == 0 ? 0 : i - 1], nullptr, &x);
            top_down.push_back(x);
        }
        // Made from the root down, but both helpers expect the leaf first.
        const std::vector<X509*> chain(top_down.rbegin(), top_down.rend());
        const bool theirs = openssl_tool_ok(k, chain);
        int32_t status = -1;
        const bool ours = engine_ok(k, chain, &status);
        const auto listed = kListed.find(k.id);
        if (listed == kListed.end()) {
            EXPECT_EQ(ours, theirs) << k.id << ": engine status " << status << "; openssl: " << last_output;
            // Counts agreement on unlisted cases only, so that the last check can add the listed
            // ones to reach the whole table.
            agreed += ours == theirs;
        } else {
            /* a listed case must still differ: one that starts agreeing leaves the list */
            EXPECT_NE(ours, theirs) << k.id << " (listed: " << listed->second << ")";
        }
        (theirs ? passes : fails) += 1;
        for (X509* x : top_down) X509_free(x);
    }
    for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
    /* the table exercises both verdicts */
    EXPECT_GE(passes, 10);
    // Both bounds count the tool's verdicts. A tool that could not run would refuse each case, and
    // the bound on passes would show it.
    EXPECT_GE(fails, 10);
    EXPECT_EQ(agreed + static_cast<int>(kListed.size()), static_cast<int>(cases().size()));
}

}  // namespace
}  // namespace openssl_diff
}  // namespace vfytest
