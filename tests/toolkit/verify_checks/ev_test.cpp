// Extended Validation: single rules changed one at a time on a subscriber
// and a CA that meet them, and the chain outcome, which needs the rules
// evaluated and an EV policy asserted by the leaf, not only an EV anchor.
#include "toolkit/verify_checks/chain_der.h"

#include <functional>

#include "r_error.h"
#include "source/common/verify/stat_ev.h"

// Each file keeps its helpers in its own namespace: the files of this program
// may be compiled as one unit.
namespace chaintest {
namespace ev_rules {
namespace {

// Bare content bytes, used both in the certificates' policy extensions and in the list of EV
// policies that inputs() hands to the check.
const Bytes kEvPolicy = {0x2a, 0x03, 0x63, 0x01};
const Bytes kOidSerial = {0x55, 0x04, 0x05};
const Bytes kOidL = {0x55, 0x04, 0x07};
const Bytes kOidSt = {0x55, 0x04, 0x08};
const Bytes kOidBusiness = {0x55, 0x04, 0x0f};
const Bytes kOidJurC = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3c, 0x02, 0x01, 0x03};
const Bytes kOidCdp = {0x55, 0x1d, 0x1f};

// A policy with a CPS pointer qualifier. Rows that test a policy without one use a plain
// seq({oid(...)}) instead.
Bytes cps_policy(const Bytes& o) {
    return seq(
        {oid(o),
         seq({seq({oid({0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01}), text(0x16, "https://cps.example")})})});
}
Bytes policy_infos(const std::vector<Bytes>& infos) { return ext(kOidCertPolicies, false, seq(infos)); }
// From the inside out: a URI name, the full name form, the distribution point name, one
// distribution point and the list of them.
Bytes cdp() { return ext(kOidCdp, false, seq({seq({tlv(0xa0, tlv(0xa0, text(0x86, "http://crl.example/ca.crl")))})})); }
Bytes bc_ca() { return ext(kOidBasicConstraints, true, seq({{0x01, 0x01, 0xff}})); }

// With with_business false the business text is ignored and the attribute is left out, which
// differs from an empty value.
Bytes subject(const std::string& common, const std::string& business, bool with_business = true) {
    std::vector<std::vector<Atv>> rdns = {{{kOidC, text(0x13, "US")}},         {{kOidSt, text(0x0c, "State")}},
                                          {{kOidL, text(0x0c, "Town")}},       {{kOidO, text(0x0c, "Example Inc")}},
                                          {{kOidSerial, text(0x13, "12345")}}, {{kOidJurC, text(0x13, "US")}},
                                          {{kOidCn, text(0x0c, common)}}};
    if (with_business) rdns.push_back({{kOidBusiness, text(0x0c, business)}});
    return name(rdns);
}

// The tests edit exts by position: 0 is keyUsage, 1 the alternative names, 2 the policies, and the
// revocation pointer is last so that pop_back removes it. Keep this order when adding an
// extension.
Spec subscriber() {
    Spec sp;
    sp.subject = subject("www.example.com", "V1.0, Clause 5.(b)");
    sp.issuer = cn("EV CA");
    // From 1 January 2024 to 31 March 2026 is 26 months and 30 days, one day short of the 27
    // months that the rows probe. April 1 would reach the limit.
    sp.not_before = "240101000000Z";
    sp.not_after = "260331000000Z";
    sp.exts = {ku(0x80), ext(kOidSan, false, seq({text(0x82, "www.example.com")})),
               policy_infos({cps_policy(kEvPolicy)}), cdp()};
    return sp;
}
// Meets the CA rules as it stands, with a ten-year validity far over the subscriber's limit. Its
// subject equals the subscriber's issuer, and the policies are again at position 2.
Spec sub_ca() {
    Spec sp;
    sp.subject = cn("EV CA");
    sp.issuer = cn("EV Root");
    sp.not_before = "240101000000Z";
    sp.not_after = "340101000000Z";
    // In keyUsage the first named bit is the highest, so keyCertSign is 0x04 and cRLSign 0x02,
    // together 0x06.
    sp.exts = {ku(0x06), bc_ca(), policy_infos({cps_policy(kEvPolicy)}), cdp()};
    return sp;
}
// Carries neither policies nor a revocation pointer, so by itself it fails the CA rules unless the
// policy rule is relaxed.
Spec root() {
    Spec sp;
    sp.subject = cn("EV Root");
    sp.issuer = cn("EV Root");
    sp.not_before = "200101000000Z";
    sp.not_after = "400101000000Z";
    sp.exts = {ku(0x06), bc_ca()};
    return sp;
}

r_vfy::EvInputs inputs(uint32_t relax = 0) {
    r_vfy::EvInputs in;
    // The identifier travels as a string of raw bytes without tag or length, not in dotted form.
    in.ev_policies = {std::string(kEvPolicy.begin(), kEvPolicy.end())};
    in.relax = relax;
    return in;
}

// Checks one certificate by itself: index and self_signed tell the check which place it would have
// in a chain (0 the leaf, 1 the CA above it, 2 the root), though the chain built here holds just
// this one.
int meets(Env& env, const Spec& sp, size_t index, bool self_signed, const r_vfy::EvInputs& in) {
    Chain c(env);
    c.add(sp);
    // Starting at -1 lets a result that was never written differ from both 0 and 1, so the
    // expectations fail instead of matching by luck.
    int m = -1, evaluated = -1;
    EXPECT_EQ(r_vfy::ev_cert_meets(c.data()[0], index, self_signed, in, &m, &evaluated), 0);
    EXPECT_EQ(evaluated, 1);
    return m;
}

TEST(EvRules, SubscriberRulesOneAtATime) {
    Env env;
    struct Row {
        const char* what;
        std::function<void(Spec&)> change;
        uint32_t relax;
        int meets;
    };
    // Where a rule can be relaxed, the same change appears twice, first without the flag and
    // failing, then with it and passing, which ties the flag to that rule.
    const std::vector<Row> rows = {
        {"conforming: 26 months and 30 days", [](Spec&) {}, 0, 1},
        {"exactly 27 months", [](Spec& s) { s.not_after = "260401000000Z"; }, 0, 0},
        {"27 months less one second", [](Spec& s) { s.not_after = "260331235959Z"; }, 0, 1},
        {"wildcard commonName", [](Spec& s) { s.subject = subject("*.example.com", "V1.0, Clause 5.(b)"); }, 0, 0},
        {"businessCategory of another text",
         [](Spec& s) { s.subject = subject("www.example.com", "V1.0, Clause 5.(f)"); }, 0, 0},
        {"businessCategory (e)", [](Spec& s) { s.subject = subject("www.example.com", "V1.0, Clause 5.(e)"); }, 0, 1},
        {"no businessCategory", [](Spec& s) { s.subject = subject("www.example.com", "", false); }, 0, 0},
        {"no businessCategory, relaxed", [](Spec& s) { s.subject = subject("www.example.com", "", false); },
         R_VFY_EV_RELAX_BUSINESS_CATEGORY, 1},
        {"no organizationName",
         [](Spec& s) {
             s.subject = name({{{kOidCn, text(0x0c, "www.example.com")}}});
         },
         0, 0},
        {"wildcard dNSName", [](Spec& s) { s.exts[1] = ext(kOidSan, false, seq({text(0x82, "*.example.com")})); }, 0,
         0},
        {"no EV policy",
         [](Spec& s) {
             // Another policy but still with a CPS pointer, so the identifier alone makes this row
             // fail.
             s.exts[2] = policy_infos({cps_policy({0x2a, 0x03, 0x07})});
         },
         0, 0},
        {"EV policy without CPS", [](Spec& s) { s.exts[2] = policy_infos({seq({oid(kEvPolicy)})}); }, 0, 0},
        {"EV policy without CPS, relaxed", [](Spec& s) { s.exts[2] = policy_infos({seq({oid(kEvPolicy)})}); },
         R_VFY_EV_RELAX_CPS, 1},
        {"subscriber holding keyCertSign and cRLSign", [](Spec& s) { s.exts[0] = ku(0x86); }, 0, 0},
        {"subscriber that is a CA", [](Spec& s) { s.exts.push_back(bc_ca()); }, 0, 0},
        {"no revocation pointer", [](Spec& s) { s.exts.pop_back(); }, 0, 0},
        {"signed with SHA-1 RSA, RSA 2048 key",
         [](Spec& s) {
             s.sig_alg = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05};
             // rsa_spki() gives a 1024-bit key, so a larger one is built here: 256 modulus bytes
             // are 2048 bits, plus the leading zero for the sign.
             Bytes n(257, 0xc3);
             n[0] = 0x00;
             Bytes key = seq({tlv(0x02, n), tlv(0x02, {0x01, 0x00, 0x01})});
             key.insert(key.begin(), 0x00);
             s.spki = seq({seq({oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}), Bytes{0x05, 0x00}}),
                           tlv(0x03, key)});
         },
         0, 1},
        {"P-256 key signed with MD5 RSA",
         [](Spec& s) { s.sig_alg = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04}; }, 0, 0},
    };
    for (const Row& row : rows) {
        // A fresh subscriber for each row, so that changes don't add up from one row to the next.
        Spec sp = subscriber();
        row.change(sp);
        EXPECT_EQ(meets(env, sp, 0, false, inputs(row.relax)), row.meets) << row.what;
    }
}

TEST(EvRules, CaRules) {
    Env env;
    EXPECT_EQ(meets(env, sub_ca(), 1, false, inputs()), 1);
    /* a root asserting no policy passes only with the CA policy relaxation */
    EXPECT_EQ(meets(env, root(), 2, true, inputs()), 0);
    // The same root and position as above; the flag is the sole difference.
    EXPECT_EQ(meets(env, root(), 2, true, inputs(R_VFY_EV_RELAX_CA_POLICY)), 1);
    /* A 1024-bit RSA subordinate CA from 2011 is not EV; from 2010 it is. */
    for (const auto& row : std::vector<std::pair<std::string, int>>{{"110101000000Z", 0}, {"100101000000Z", 1}}) {
        Spec sp = sub_ca();
        // The 1024-bit key stays the same in both rounds and just the start date moves, so the
        // outcome turns on when the certificate's validity begins.
        sp.spki = rsa_spki();
        sp.sig_alg = kOidSha256Rsa;
        sp.not_before = row.first;
        EXPECT_EQ(meets(env, sp, 1, false, inputs()), row.second) << row.first;
    }
    /* a CA asserting anyPolicy instead of the EV policy passes */
    Spec any = sub_ca();
    // No CPS pointer here either, and no relaxation is passed: for a CA, anyPolicy is enough
    // without one.
    any.exts[2] = policy_infos({seq({oid(kOidAnyPolicy)})});
    EXPECT_EQ(meets(env, any, 1, false, inputs()), 1);
    Spec other = sub_ca();
    other.exts[2] = policy_infos({seq({oid({0x2a, 0x03, 0x07})})});
    EXPECT_EQ(meets(env, other, 1, false, inputs()), 0);
    EXPECT_EQ(meets(env, other, 1, false, inputs(R_VFY_EV_RELAX_CA_POLICY)), 1);
    /* a subordinate CA's keyUsage holds nothing beyond keyCertSign and cRLSign */
    Spec extra = sub_ca();
    // 0x80 adds digitalSignature to the 0x06 the CA had. It is the first bit, the one the
    // subscriber has by itself.
    extra.exts[0] = ku(0x86);
    EXPECT_EQ(meets(env, extra, 1, false, inputs()), 0);
    EXPECT_EQ(meets(env, extra, 1, false, inputs(R_VFY_EV_RELAX_CA_KEY_USAGE)), 1);
}

TEST(EvChain, OutcomeNeedsEvaluatedRulesAndAnEvLeaf) {
    Env env;
    // Differs from the EV leaf only in its policy, so the DV rows show the effect of that alone.
    Spec dv = subscriber();
    dv.exts[2] = policy_infos({seq({oid({0x2a, 0x03, 0x07})})});
    struct Row {
        const char* what;
        Spec leaf;
        uint32_t ctx_flags;
        bool ev;
    };
    const std::vector<Row> rows = {
        {"rules evaluated, EV leaf", subscriber(), R_VFY_EV_CTX_EVALUATE, true},
        {"rules not evaluated, EV anchor only", subscriber(), 0, false},
        {"DV leaf under an EV anchor", dv, R_VFY_EV_CTX_EVALUATE, false},
        {"DV leaf, rules off", dv, 0, false},
    };
    for (const Row& row : rows) {
        Chain c(env);
        c.add(row.leaf);
        c.add(sub_ca());
        c.add(root());
        // One entry per certificate in chain order. The root starts with its trust marks, while
        // the lower two start empty and can gain only the MEETS mark below.
        std::vector<uint32_t> flags = {0, 0,
                                       R_VFY_EV_ENTRY_SELF_SIGNED | R_VFY_EV_ENTRY_TRUSTED | R_VFY_EV_ENTRY_ANCHOR};
        // The test does the marking itself before asking for the chain outcome. With evaluation
        // off no entry gets MEETS, which is what the second and fourth rows rely on.
        if (row.ctx_flags & R_VFY_EV_CTX_EVALUATE)
            for (size_t i = 0; i < flags.size(); ++i) {
                int m = 0, e = 0;
                ASSERT_EQ(r_vfy::ev_cert_meets(c.data()[i], i, (flags[i] & R_VFY_EV_ENTRY_SELF_SIGNED) != 0, inputs(),
                                               &m, &e),
                          0);
                // In the first row the leaf and the CA get the mark but the root doesn't, as it
                // asserts no policy and nothing is relaxed. The chain is still expected to be EV,
                // so an anchor doesn't need MEETS.
                if (m) flags[i] |= R_VFY_EV_ENTRY_MEETS;
            }
        // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails
        // the row.
        bool ev = !row.ev;
        ASSERT_EQ(r_vfy::ev_chain(c.data(), flags.data(), flags.size(), row.ctx_flags, inputs(), &ev), 0) << row.what;
        EXPECT_EQ(ev, row.ev) << row.what;
    }
    /* an anchor without the EV mark: not EV */
    Chain c(env);
    c.add(subscriber());
    c.add(sub_ca());
    c.add(root());
    // The marks are set by hand to equal those of the passing first row, less
    // R_VFY_EV_ENTRY_ANCHOR. A root that is merely trusted must not make the chain EV.
    const std::vector<uint32_t> flags = {R_VFY_EV_ENTRY_MEETS, R_VFY_EV_ENTRY_MEETS,
                                         R_VFY_EV_ENTRY_SELF_SIGNED | R_VFY_EV_ENTRY_TRUSTED};
    bool ev = true;
    ASSERT_EQ(r_vfy::ev_chain(c.data(), flags.data(), flags.size(), R_VFY_EV_CTX_EVALUATE, inputs(), &ev), 0);
    EXPECT_FALSE(ev);
}

}  // namespace
}  // namespace ev_rules
}  // namespace chaintest
