// The whole engine against `openssl verify` on chains made here (OpenSSL
// signs them): path length, basic constraints, key usage, name constraints
// with mixed case and multi-valued RDNs, and policies with -policy_check.
// Verdicts must agree except for the listed cases, each with its reason.
#include "toolkit/verify/verify_fixture.h"
#include "toolkit/verify_checks/chain_der.h"
#include "toolkit/verify_checks/openssl_chain.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include <sys/wait.h>
#include <unistd.h>

// Each file keeps its helpers in its own namespace: the files of this program
// may be compiled as one unit.
namespace chaintest {
namespace openssl_diff {
namespace {

/* 2030-01-01T00:00:00Z */
constexpr const char* kTimeText = "20300101000000Z";
// The instant of kTimeText in seconds, as -attime wants it. The two must change together, or the
// verifiers would judge validity dates at different times.
constexpr const char* kTimeEpoch = "1893456000";

// Content octets only, without tag and length: 0x2a is 40*1+2 and stands for the first two arcs,
// 1.2. oid() adds the header where DER is needed.
const Bytes kA = {0x2a, 0x03, 0x01}; /* 1.2.3.1 */
const Bytes kB = {0x2a, 0x03, 0x02}; /* 1.2.3.2 */

/* keyUsage with the unused bits counted (as OpenSSL writes it). */
Bytes ku_trimmed(unsigned char bits) {
    // The first octet of a BIT STRING counts the unused low bits: 0x80 leaves 7 and 0x06 leaves 1.
    // The choice made here fits only 0x80 and values whose lowest set bit is 0x02.
    return ext(kOidKeyUsage, true, tlv(0x03, {static_cast<unsigned char>(bits == 0x80 ? 7 : 1), bits}));
}
const Bytes kCaBc = bc(true);
// 0x06 is keyCertSign (0x04) with cRLSign (0x02).
const Bytes kCaKu = ku_trimmed(0x06);

// GeneralName choices by context tag: [2] for a DNS name, [1] for a mailbox, [4] for a directory
// name, [7] for an address.
Bytes gn_dns(const std::string& v) { return text(0x82, v); }
Bytes gn_mail(const std::string& v) { return text(0x81, v); }
// 0xa4 has the constructed bit set, since a Name is itself a CHOICE and its tag must be explicit:
// the whole SEQUENCE stays inside.
Bytes gn_dir(const std::string& v) { return tlv(0xa4, dn(v)); }
Bytes gn_ip(const Bytes& v) { return tlv(0x87, v); }
// The order matters: the first is the policy in the issuer's domain, the second the one that
// certificates below use for it.
Bytes mapping(const Bytes& from, const Bytes& to) {
    return ext(kOidPolicyMappings, true, seq({seq({oid(from), oid(to)})}));
}
Bytes require_explicit(int v) {
    // Tag [0] is requireExplicitPolicy, the number of further certificates allowed before a policy
    // is demanded. The single octet is a signed INTEGER, so v must stay within 0 to 127.
    return ext(kOidPolicyConstraints, true, seq({tlv(0x80, {static_cast<unsigned char>(v)})}));
}

// One certificate to make. It names no issuer, because the test takes subject and key of the level
// above.
struct Level {
    std::string subject;
    std::vector<Bytes> exts;
};

struct Case {
    // Takes the chain alone; the policy settings keep their defaults until the pol helper in
    // cases() sets them.
    Case(const char* i, Level c, std::vector<Level> s, Level l)
        : id(i), ca(std::move(c)), sub(std::move(s)), leaf(std::move(l)) {}
    // Also the key looked up in kListed, so it must be unique and match the entry there exactly.
    const char* id;
    Level ca;
    std::vector<Level> sub; /* CAs below ca, top first */
    Level leaf;
    /* policy settings: the user set (empty: any), explicit, inhibits */
    bool policy_check = false;
    // Policies as content octets, like kA. openssl_ok turns them into dotted text, engine_ok
    // passes them as they are.
    std::vector<Bytes> user;
    bool explicit_policy = false, inhibit_map = false, inhibit_any = false;
};

/* Cases whose verdicts differ on purpose, each with its reason (none at
 * present: a v3 intermediate without basicConstraints, refused here, is
 * refused by openssl as well). */
const std::map<std::string, std::string> kListed = {};

// Builds the table anew on each call. A row holds no expected verdict: the answer of openssl is
// the expectation, and the test only checks that both verdicts occur often enough.
std::vector<Case> cases() {
    const Level leaf{"CN=leaf", {}};
    std::vector<Case> c = {
        {"pathlen/0 with a CA below", {"CN=CA", {kCaBc, kCaKu, bc(true, 0)}}, {{"CN=Sub", {kCaBc, kCaKu}}}, leaf},
        {"pathlen/1 with a CA below", {"CN=CA", {kCaKu, bc(true, 1)}}, {{"CN=Sub", {kCaBc, kCaKu}}}, leaf},
        {"pathlen/0 directly above the leaf", {"CN=CA", {kCaKu, bc(true, 0)}}, {}, leaf},
        {"pathlen/0 below pathlen 5", {"CN=CA", {kCaKu, bc(true, 5)}}, {{"CN=Sub", {kCaKu, bc(true, 0)}}}, leaf},
        {"bc/cA false", {"CN=CA", {bc(false), kCaKu}}, {}, leaf},
        {"bc/v3 CA without basicConstraints", {"CN=CA", {kCaKu}}, {}, leaf},
        {"bc/non-critical cA true", {"CN=CA", {bc(true, -1, false), kCaKu}}, {}, leaf},
        {"ku/CA with digitalSignature only", {"CN=CA", {kCaBc, ku_trimmed(0x80)}}, {}, leaf},
        {"ku/CA without keyUsage", {"CN=CA", {kCaBc}}, {}, leaf},
        {"nc/permitted DNS, leaf in mixed case",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_dns("example.com")}, {})}},
         {},
         {"CN=leaf", {san({gn_dns("WWW.Example.COM")})}}},
        {"nc/excluded DNS, leaf in mixed case",
         {"CN=CA", {kCaBc, kCaKu, nc({}, {gn_dns("example.com")})}},
         {},
         {"CN=leaf", {san({gn_dns("Evil.EXAMPLE.com")})}}},
        {"nc/permitted DNS, leaf elsewhere",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_dns("example.com")}, {})}},
         {},
         {"CN=leaf", {san({gn_dns("www.example.org")})}}},
        {"nc/nested permitted DNS, leaf in the narrower",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_dns("example.com")}, {})}},
         {{"CN=Sub", {kCaBc, kCaKu, nc({gn_dns("sub.example.com")}, {})}}},
         {"CN=leaf", {san({gn_dns("a.sub.example.com")})}}},
        {"nc/nested permitted DNS, leaf only in the wider",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_dns("example.com")}, {})}},
         {{"CN=Sub", {kCaBc, kCaKu, nc({gn_dns("sub.example.com")}, {})}}},
         {"CN=leaf", {san({gn_dns("a.example.com")})}}},
        {"nc/dirName, leaf subject in other case",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_dir("C=US/O=Org")}, {})}},
         {},
         {"C=us/O=ORG/CN=leaf", {}}},
        {"nc/dirName, text suffix only", {"CN=CA", {kCaBc, kCaKu, nc({gn_dir("C=US")}, {})}}, {}, {"CN=evil/C=US", {}}},
        {"nc/dirName multi-valued, leaf in another order",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_dir("C=US+O=Org")}, {})}},
         {},
         {"O=org+C=US/CN=leaf", {}}},
        {"nc/dirName multi-valued, leaf with single-valued RDNs",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_dir("C=US+O=Org")}, {})}},
         {},
         {"C=US/O=Org/CN=leaf", {}}},
        {"nc/rfc822 subdomains, mailbox in mixed case",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_mail(".example.com")}, {})}},
         {},
         {"CN=leaf", {san({gn_mail("joe@Mail.EXAMPLE.com")})}}},
        {"nc/rfc822, subject emailAddress outside",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_mail("example.com")}, {})}},
         {},
         {"CN=leaf/emailAddress=joe@evil.com", {}}},
        {"nc/ip inside",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_ip({192, 168, 0, 0, 255, 255, 0, 0})}, {})}},
         {},
         {"CN=leaf", {san({gn_ip({192, 168, 5, 1})})}}},
        {"nc/ip outside",
         {"CN=CA", {kCaBc, kCaKu, nc({gn_ip({192, 168, 0, 0, 255, 255, 0, 0})}, {})}},
         {},
         {"CN=leaf", {san({gn_ip({10, 0, 0, 1})})}}},
    };
    // Builds a case with policy checking on and no CA between ca and leaf. The last two flags are
    // positional: to set iany, a caller must also spell out imap.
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
    c.push_back(pol("policy/same policy, required", {"CN=CA", {kCaBc, kCaKu, policies({kA})}},
                    {"CN=leaf", {policies({kA})}}, {kA}, true));
    c.push_back(pol("policy/other leaf policy, explicit", {"CN=CA", {kCaBc, kCaKu, policies({kA})}},
                    {"CN=leaf", {policies({kB})}}, {}, true));
    // The leaf states kB while the user asks for kA: the user set is read in the policy domain at
    // the top of the chain, so the mapping has to link the two.
    c.push_back(pol("policy/mapped, issuer policy required", {"CN=CA", {kCaBc, kCaKu, policies({kA}), mapping(kA, kB)}},
                    {"CN=leaf", {policies({kB})}}, {kA}, true));
    c.push_back(pol("policy/mapped, mapping inhibited", {"CN=CA", {kCaBc, kCaKu, policies({kA}), mapping(kA, kB)}},
                    {"CN=leaf", {policies({kB})}}, {}, true, true));
    // The caller asks for no explicit policy here; the demand comes from the CA's own extension.
    c.push_back(pol("policy/requireExplicitPolicy 0, leaf without policies",
                    {"CN=CA", {kCaBc, kCaKu, policies({kA}), require_explicit(0)}}, {"CN=leaf", {}}, {}, false));
    c.push_back(pol("policy/inhibitAnyPolicy 0, leaf anyPolicy",
                    {"CN=CA", {kCaBc, kCaKu, policies({kOidAnyPolicy}), inhibit_any(0)}},
                    {"CN=leaf", {policies({kOidAnyPolicy})}}, {}, true));
    c.push_back(pol("policy/any-policy inhibit input, CA anyPolicy",
                    {"CN=CA", {kCaBc, kCaKu, policies({kOidAnyPolicy})}}, {"CN=leaf", {policies({kA})}}, {}, true,
                    false, true));
    c.push_back(pol("policy/required policy absent", {"CN=CA", {kCaBc, kCaKu, policies({kA})}},
                    {"CN=leaf", {policies({kA})}}, {kB}, true));
    c.push_back(pol("policy/no policies, not required", {"CN=CA", {kCaBc, kCaKu}}, {"CN=leaf", {}}, {}, false));
    c.push_back(pol("policy/emptied tree then requireExplicitPolicy", {"CN=CA", {kCaBc, kCaKu}},
                    {"CN=leaf", {policies({kA})}}, {}, false));
    // pol has no parameter for lower CAs, so this one is added to the case just pushed and must
    // directly follow that push. The chain becomes Root, CA, Sub, leaf, the longest the test has
    // keys for.
    c.back().sub = {{"CN=Sub", {kCaBc, kCaKu, policies({kA}), require_explicit(0)}}};
    return c;
}

// Writes the certificates one after another into one file; an empty list leaves an empty file. It
// returns void because ASSERT_NE needs that, and the assertion leaves this function only, not its
// caller.
void write_pem(const std::string& path, const std::vector<X509*>& certs) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (X509* x : certs) PEM_write_X509(f, x);
    std::fclose(f);
}

std::string oid_text(const Bytes& o) {
    ASN1_OBJECT* obj = nullptr;
    const Bytes d = oid(o);
    // d2i_ASN1_OBJECT moves the pointer it is given, so it gets a separate one and not d's own.
    const unsigned char* p = d.data();
    obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(d.size()));
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    ASN1_OBJECT_free(obj);
    return buf;
}

// Clears the one status that every chain here would earn, since the test root is merely presented
// to the engine. Other statuses stay untouched, so the fault a case is about still decides. On the
// openssl side -CAfile plays this part.
int accept_root(R_VERIFY_ENTRY* e, int, void*) {
    int32_t s = 0;
    R_VERIFY_ENTRY_get_status(e, &s);
    if (s == R_VERIFY_STATUS_UNTRUSTED_ROOT) {
        const int32_t zero = 0;
        R_VERIFY_ENTRY_set_info(e, R_VERIFY_ENTRY_INFO_STATUS, &zero);
    }
    return 0;
}

// Gives two verdicts on the same chain, passed leaf first and root last: one from the openssl
// command, one from the engine.
class OpensslVerifyDiff : public vfytest::VerifyTest {
protected:
    // Hands the chain over as files: the root as trusted, the leaf as the target, and whatever
    // lies between as untrusted helpers. The chain needs at least two certificates, or the range
    // for middle would run backwards.
    bool openssl_ok(const Case& k, const std::vector<X509*>& chain) {
        // mkdtemp replaces the X's in place, so this must be a writable array, and dir points into
        // it.
        char tmpl[] = "/tmp/halv_vfydiff_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        EXPECT_NE(dir, nullptr);
        const std::string d = dir;
        write_pem(d + "/root.pem", {chain.back()});
        write_pem(d + "/leaf.pem", {chain.front()});
        std::vector<X509*> middle(chain.begin() + 1, chain.end() - 1);
        write_pem(d + "/untrusted.pem", middle);
        std::string cmd = std::string("openssl verify -attime ") + kTimeEpoch + " -CAfile " + d + "/root.pem";
        if (!middle.empty()) cmd += " -untrusted " + d + "/untrusted.pem";
        if (k.policy_check) cmd += " -policy_check";
        if (k.explicit_policy) cmd += " -explicit_policy";
        if (k.inhibit_map) cmd += " -inhibit_map";
        if (k.inhibit_any) cmd += " -inhibit_any";
        for (const Bytes& u : k.user) cmd += " -policy " + oid_text(u);
        // popen reads standard output only. The redirection brings in the error text, which the
        // test prints when the verdicts differ.
        cmd += " " + d + "/leaf.pem 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[1024];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose waits for the command to end, so the files may be removed after it. A failed
        // popen gives -1 and hence a refusal.
        const int rc = p != nullptr ? pclose(p) : -1;
        std::system(("rm -rf '" + d + "'").c_str());
        last_output = out;
        // Acceptance needs both a zero exit and the "file: OK" line.
        return rc == 0 && out.find(": OK") != std::string::npos;
    }
    bool engine_ok(const Case& k, const std::vector<X509*>& chain, int32_t* status) {
        R_VERIFY_CTX* ctx = nullptr;
        EXPECT_EQ(R_VERIFY_CTX_new(lib, nullptr, &ctx), 0);
        // Without this the engine would ask for an anchor, and none is set up; accept_root deals
        // with the status that remains.
        uint32_t flags = R_VERIFY_FLAGS_DEFAULT & ~static_cast<uint32_t>(R_VERIFY_FLAG_NEED_ANCHOR);
        if (k.policy_check) flags |= R_VERIFY_FLAG_POLICY;
        EXPECT_EQ(R_VERIFY_CTX_set_flags(ctx, flags), 0);
        EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_TIME, kTimeText), 0);
        // The pair holds a generic function pointer, so the compiler no longer checks the
        // signature: accept_root must keep the type through which the engine calls it.
        R_VERIFY_FN_PAIR cb = {reinterpret_cast<void (*)(void)>(&accept_root), nullptr};
        EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_CALLBACK, &cb), 0);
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
            // R_ITEM wants a non-const pointer, hence the cast. The octets belong to the case,
            // which outlives the context.
            R_ITEM item{static_cast<unsigned int>(u.size()), const_cast<unsigned char*>(u.data())};
            EXPECT_EQ(R_VERIFY_CTX_set_info(ctx, R_VERIFY_CTX_INFO_ADD_POLICY, &item), 0);
        }
        std::vector<R_CERT*> presented;
        // Re-reads each certificate from its DER, so both verifiers judge the same bytes, and
        // keeps the order with the leaf first.
        for (X509* x : chain) presented.push_back(cert(vfytest::der_of(x)));
        bool ok = false;
        {
            // The inner block destroys r before the context it was built on is freed, so status
            // and verdict are copied out inside it.
            vfytest::Chain r(ctx, presented);
            *status = r.status();
            ok = r.ok == 1 && r.result_rc == 0 && r.build_rc == 0;
        }
        R_VERIFY_CTX_free(ctx);
        return ok;
    }
    std::string last_output;
};

TEST_F(OpensslVerifyDiff, VerdictsAgreeExceptListedCases) {
    // One key per level, shared by all cases and freed after the loop.
    EVP_PKEY* keys[4] = {vfytest::new_key(), vfytest::new_key(), vfytest::new_key(), vfytest::new_key()};
    int agreed = 0, passes = 0, fails = 0;
    for (const Case& k : cases()) {
        /* root, ca, subs..., leaf: each signed by the one above */
        std::vector<Level> levels = {{"CN=Root", {kCaBc, kCaKu}}, k.ca};
        levels.insert(levels.end(), k.sub.begin(), k.sub.end());
        levels.push_back(k.leaf);
        // Guards the index into keys; a case with more than one CA in sub needs a larger array.
        ASSERT_LE(levels.size(), 4u);
        std::vector<X509*> top_down;
        for (size_t i = 0; i < levels.size(); ++i) {
            // Level 0 names itself and signs with its own key, which makes the root self-signed.
            // In Root, CA, leaf the CA has i = 1: serial 2, issuer CN=Root, signed with keys[0].
            const std::string& issuer = levels[i == 0 ? 0 : i - 1].subject;
            top_down.push_back(make(levels[i].subject, issuer, static_cast<long>(i + 1), keys[i],
                                    keys[i == 0 ? 0 : i - 1], levels[i].exts));
        }
        // The same pointers in reverse, leaf first, as both verdict functions expect. top_down
        // remains the list they are freed from, so each is freed once.
        const std::vector<X509*> chain(top_down.rbegin(), top_down.rend());
        const bool theirs = openssl_ok(k, chain);
        int32_t status = -1;
        const bool ours = engine_ok(k, chain, &status);
        const auto listed = kListed.find(k.id);
        if (listed == kListed.end()) {
            EXPECT_EQ(ours, theirs) << k.id << ": engine status " << status << "; openssl: " << last_output;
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
    EXPECT_GE(fails, 10);
    // Also catches a listed id that matches no case: with 32 cases all agreeing and one such
    // entry, the sum is 33.
    EXPECT_EQ(agreed + static_cast<int>(kListed.size()), static_cast<int>(cases().size()));
}

}  // namespace
}  // namespace openssl_diff
}  // namespace chaintest
