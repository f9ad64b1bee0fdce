// Name constraints: the matching rules per name type (a table), and chains
// that show case folding, RDN-wise directory names, every emailAddress of
// a subject, nested and disjoint permitted subtrees, self-issued
// certificates, embedded NULs, unsupported name types and the bound on
// comparisons.
#include "toolkit/verify_checks/chain_der.h"

#include "r_error.h"
#include "source/common/verify/stat_name_constraints.h"

// Each file keeps its helpers in its own namespace: the files of this program
// may be compiled as one unit.
namespace chaintest {
namespace nc_rules {
namespace {

// Packs octets into raw bytes, zeros included, the form in which iPAddress values go to
// name_constraint_match. A constraint is the address followed by its mask, so IPv4 takes eight
// octets there and four in a name.
std::string ip(std::initializer_list<int> octets) {
    std::string out;
    for (int o : octets) out.push_back(static_cast<char>(o));
    return out;
}

// constraint and name hold the bare value without its GeneralName tag. A value with an embedded
// NUL needs the std::string constructor that takes a length, because a plain literal would end at
// the NUL.
struct MatchRow {
    int type;
    std::string constraint;
    std::string name;
    bool match;
};

TEST(NameConstraintMatch, RulesPerType) {
    // One RDN, C=US as a PrintableString. Rows below spell it in lower case, or as a UTF8String
    // with spaces around it, and still match, so values are compared and not their DER bytes.
    const std::string us = text_of(name({{{kOidC, text(0x13, "US")}}}));
    const std::vector<MatchRow> rows = {
        {R_VFY_GN_DNS, "example.com", "example.com", true},
        {R_VFY_GN_DNS, "example.com", "www.example.com", true},
        {R_VFY_GN_DNS, "example.com", "Evil.EXAMPLE.com", true},
        {R_VFY_GN_DNS, "EXAMPLE.com", "a.b.example.COM", true},
        {R_VFY_GN_DNS, "example.com", "badexample.com", false},
        {R_VFY_GN_DNS, "example.com", "example.com.evil.net", false},
        {R_VFY_GN_DNS, "good.com", std::string("good.com\0.evil.com", 18), false},
        {R_VFY_GN_DNS, "good.com", std::string("evil.com\0.good.com", 18), true},
        {R_VFY_GN_RFC822, ".example.com", "joe@mail.example.com", true},
        {R_VFY_GN_RFC822, ".example.com", "joe@example.com", false},
        {R_VFY_GN_RFC822, "example.com", "joe@EXAMPLE.com", true},
        {R_VFY_GN_RFC822, "example.com", "joe@mail.example.com", false},
        {R_VFY_GN_RFC822, "joe@example.com", "joe@Example.COM", true},
        {R_VFY_GN_RFC822, "joe@example.com", "Joe@example.com", false},
        {R_VFY_GN_RFC822, "joe@example.com", "ann@example.com", false},
        {R_VFY_GN_URI, "host.example.com", "https://user:pw@Host.Example.com:8443/path", true},
        {R_VFY_GN_URI, "host.example.com", "https://%68ost.example.com/", true},
        {R_VFY_GN_URI, "host.example.com", "https://host.example.com%2/", false},
        {R_VFY_GN_URI, ".example.com", "ftp://a.example.com", true},
        {R_VFY_GN_URI, ".example.com", "ftp://example.com", false},
        {R_VFY_GN_URI, "example.com", "ftp://a.example.com", false},
        {R_VFY_GN_URI, "example.com", "mailto:joe@example.com", false},
        {R_VFY_GN_IP, ip({192, 168, 0, 0, 255, 255, 0, 0}), ip({192, 168, 5, 1}), true},
        {R_VFY_GN_IP, ip({192, 168, 0, 0, 255, 255, 0, 0}), ip({128, 168, 5, 1}), false},
        {R_VFY_GN_IP, ip({192, 168, 0, 0, 255, 255, 0, 0}), ip({10, 0, 0, 1}), false},
        {R_VFY_GN_IP, ip({192, 168, 0, 0, 255, 255, 0, 0}), std::string(16, '\0'), false},
        {R_VFY_GN_DIRNAME, us, text_of(name({{{kOidC, text(0x13, "US")}}, {{kOidCn, text(0x0c, "x")}}})), true},
        {R_VFY_GN_DIRNAME, us, text_of(name({{{kOidC, text(0x13, "us")}}})), true},
        {R_VFY_GN_DIRNAME, us, text_of(name({{{kOidC, text(0x0c, " US ")}}})), true},
        /* a text suffix would accept CN=evil,DC=US */
        {R_VFY_GN_DIRNAME, us, text_of(name({{{kOidCn, text(0x0c, "evil")}}, {{kOidDc, text(0x16, "US")}}})), false},
        {R_VFY_GN_DIRNAME, us, text_of(name({{{kOidCn, text(0x0c, "x")}}, {{kOidC, text(0x13, "US")}}})), false},
        /* multi-valued RDNs compare as sets */
        {R_VFY_GN_DIRNAME, text_of(name({{{kOidC, text(0x13, "US")}, {kOidO, text(0x0c, "Org")}}})),
         text_of(name({{{kOidO, text(0x0c, "ORG")}, {kOidC, text(0x13, "US")}}, {{kOidCn, text(0x0c, "x")}}})), true},
        {R_VFY_GN_DIRNAME, text_of(name({{{kOidC, text(0x13, "US")}, {kOidO, text(0x0c, "Org")}}})),
         text_of(name({{{kOidC, text(0x13, "US")}}, {{kOidO, text(0x0c, "Org")}}})), false},
    };
    for (const MatchRow& row : rows) {
        // Starts as the wrong answer, so a call that returns 0 without setting m fails the row.
        bool m = !row.match;
        ASSERT_EQ(r_vfy::name_constraint_match(row.type, row.constraint, row.name, &m), 0)
            << row.type << " " << row.constraint << " " << row.name;
        EXPECT_EQ(m, row.match) << row.type << " " << row.constraint << " " << row.name;
    }
    // Equal strings would match under any plain comparison, so the error shows that the type
    // itself is refused before its value counts.
    bool m = false;
    EXPECT_EQ(r_vfy::name_constraint_match(R_VFY_GN_OTHER, "a", "a", &m), R_ERROR_NOT_IMPLEMENTED);
}

/* GeneralName elements. */
Bytes dns(const std::string& v) { return text(0x82, v); }
// The GeneralName tags are context-specific: 1 for rfc822Name and 2 for dNSName, both primitive,
// with the text directly as content.
Bytes mail(const std::string& v) { return text(0x81, v); }
// The tag is constructed (0xa4, number 4) and wraps the whole Name, because Name is a CHOICE and a
// CHOICE can only be tagged explicitly.
Bytes dirname(const Bytes& n) { return tlv(0xa4, n); }

// Sets just the fields that matter to name constraints and leaves the rest of Spec at its
// defaults. Subject equal to issuer makes the certificate self-issued, which changes how it is
// treated further up the chain.
Spec cert(const Bytes& subject, const Bytes& issuer, std::vector<Bytes> exts) {
    Spec sp;
    sp.subject = subject;
    sp.issuer = issuer;
    sp.exts = std::move(exts);
    return sp;
}

// The tests call name_constraints_process directly on a chain of their own making. Two results
// have to be told apart: a nonzero return means the input could not be processed, while a return
// of 0 leaves the verdict in r->status, where 0 is a pass.
class NameConstraintsTest : public ::testing::Test {
protected:
    Env env;
    /* leaf, optional intermediate, anchor */
    int run(const Spec& leaf, const std::vector<Spec>& above, r_vfy::NameConstraintsResult* r) {
        // The order is leaf first and anchor last, so index 0 in a result is the leaf. The chain
        // ends with this call; the tests read only plain values from r afterwards.
        Chain c(env);
        c.add(leaf);
        for (const Spec& sp : above) c.add(sp);
        return r_vfy::name_constraints_process(c.data(), c.size(), r);
    }
};

TEST_F(NameConstraintsTest, ExcludedDomainIsNotBypassedByCase) {
    // nc takes the permitted subtrees first and the excluded ones second; here nothing is
    // permitted explicitly and one domain is excluded.
    const Spec anchor = cert(cn("root"), cn("root"), {nc({}, {dns("example.com")})});
    r_vfy::NameConstraintsResult r;
    ASSERT_EQ(run(cert(cn("leaf"), cn("root"), {san({dns("Evil.EXAMPLE.com")})}), {anchor}, &r), 0);
    EXPECT_EQ(r.status, R_VFY_STATUS_NAME_CONSTRAINTS);
    EXPECT_EQ(r.index, 0);
    // The same r is used again after a refusal, so a pass here also needs the call to reset the
    // status.
    ASSERT_EQ(run(cert(cn("leaf"), cn("root"), {san({dns("example.org")})}), {anchor}, &r), 0);
    EXPECT_EQ(r.status, 0);
}

TEST_F(NameConstraintsTest, DirectoryNameComparesRdnSequences) {
    const Bytes us = name({{{kOidC, text(0x13, "US")}}});
    const Spec anchor = cert(cn("root"), cn("root"), {nc({dirname(us)}, {})});
    r_vfy::NameConstraintsResult r;
    // Written as text this subject ends in "C=US", but its RDNs are CN and DC, and neither equals
    // the permitted C=US.
    const Bytes evil = name({{{kOidCn, text(0x0c, "evil")}}, {{kOidDc, text(0x16, "US")}}});
    ASSERT_EQ(run(cert(evil, cn("root"), {}), {anchor}, &r), 0);
    EXPECT_EQ(r.status, R_VFY_STATUS_NAME_CONSTRAINTS);
    // The constraint must equal the leading RDNs of the name: C=us comes first and matches without
    // regard to case, and CN=leaf may follow.
    const Bytes good = name({{{kOidC, text(0x13, "us")}}, {{kOidCn, text(0x0c, "leaf")}}});
    ASSERT_EQ(run(cert(good, cn("root"), {}), {anchor}, &r), 0);
    EXPECT_EQ(r.status, 0);
    /* a directoryName in subjectAltName is held to the same rule */
    ASSERT_EQ(run(cert(good, cn("root"), {san({dirname(evil)})}), {anchor}, &r), 0);
    // The subject alone passed in the run before, so the refusal comes from the subjectAltName
    // entry.
    EXPECT_EQ(r.status, R_VFY_STATUS_NAME_CONSTRAINTS);
}

TEST_F(NameConstraintsTest, EveryEmailAddressOfTheSubjectIsChecked) {
    const Spec anchor = cert(cn("root"), cn("root"), {nc({mail("example.com")}, {})});
    const Bytes one = name({{{kOidEmail, text(0x16, "a@example.com")}}});
    // The permitted address comes first, so a check that stopped at the first emailAddress would
    // accept this subject.
    const Bytes two = name({{{kOidEmail, text(0x16, "a@example.com")}}, {{kOidEmail, text(0x16, "b@evil.com")}}});
    r_vfy::NameConstraintsResult r;
    ASSERT_EQ(run(cert(one, cn("root"), {}), {anchor}, &r), 0);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(run(cert(two, cn("root"), {}), {anchor}, &r), 0);
    EXPECT_EQ(r.status, R_VFY_STATUS_NAME_CONSTRAINTS);
}

TEST_F(NameConstraintsTest, PermittedSubtreesNarrowAndDisjointOnesPermitNothing) {
    struct Row {
        const char* what;
        std::vector<Bytes> anchor_permits, intermediate_permits;
        std::string leaf_name;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"only the anchor", {dns("example.com")}, {}, "www.example.com", true},
        {"nested: inside the narrower", {dns("example.com")}, {dns("sub.example.com")}, "www.sub.example.com", true},
        {"nested: outside the narrower", {dns("example.com")}, {dns("sub.example.com")}, "www.example.com", false},
        {"nested, wider below", {dns("sub.example.com")}, {dns("example.com")}, "www.example.com", false},
        {"disjoint: the first domain", {dns("a.com")}, {dns("b.com")}, "x.a.com", false},
        {"disjoint: the second domain", {dns("a.com")}, {dns("b.com")}, "x.b.com", false},
        {"disjoint: elsewhere", {dns("a.com")}, {dns("b.com")}, "x.c.com", false},
    };
    for (const Row& row : rows) {
        std::vector<Bytes> iexts;
        // Without permits the extension is left out altogether; one with neither kind of subtree
        // would end the run with R_ERROR_BAD_DATA.
        if (!row.intermediate_permits.empty()) iexts.push_back(nc(row.intermediate_permits, {}));
        r_vfy::NameConstraintsResult r;
        ASSERT_EQ(
            run(cert(cn("leaf"), cn("I"), {san({dns(row.leaf_name)})}),
                {cert(cn("I"), cn("root"), iexts), cert(cn("root"), cn("root"), {nc(row.anchor_permits, {})})}, &r),
            0)
            << row.what;
        EXPECT_EQ(r.status, row.ok ? 0 : R_VFY_STATUS_NAME_CONSTRAINTS) << row.what;
    }
    /* With nothing permitted, a leaf without names of that type passes. */
    r_vfy::NameConstraintsResult r;
    // The leaf has a subjectAltName, so its common name is not held to the dNSName constraints
    // either.
    ASSERT_EQ(run(cert(cn("leaf"), cn("I"), {san({mail("a@b.com")})}),
                  {cert(cn("I"), cn("root"), {nc({dns("b.com")}, {})}),
                   cert(cn("root"), cn("root"), {nc({dns("a.com")}, {})})},
                  &r),
              0);
    EXPECT_EQ(r.status, 0);
}

TEST_F(NameConstraintsTest, SelfIssuedIntermediateIsSkippedButSelfIssuedLeafIsChecked) {
    const Bytes outside = name({{{kOidC, text(0x13, "FR")}}});
    const Bytes inside = name({{{kOidC, text(0x13, "US")}}, {{kOidCn, text(0x0c, "leaf")}}});
    const Spec anchor = cert(cn("root"), cn("root"), {nc({dirname(name({{{kOidC, text(0x13, "US")}}}))}, {})});
    r_vfy::NameConstraintsResult r;
    // The intermediate is C=FR, outside the permitted C=US, and passes only because its subject
    // equals its issuer. Its issuer is not the anchor's subject, which does not matter to this
    // step.
    ASSERT_EQ(run(cert(inside, outside, {}), {cert(outside, outside, {}), anchor}, &r), 0);
    EXPECT_EQ(r.status, 0);
    // The same C=FR certificate in the leaf position gets no such exemption.
    ASSERT_EQ(run(cert(outside, outside, {}), {anchor}, &r), 0);
    EXPECT_EQ(r.status, R_VFY_STATUS_NAME_CONSTRAINTS);
}

TEST_F(NameConstraintsTest, EmbeddedNulDoesNotCutTheName) {
    const Spec anchor = cert(cn("root"), cn("root"), {nc({dns("good.com")}, {})});
    r_vfy::NameConstraintsResult r;
    // The length 18 counts 8 bytes of good.com, the NUL and 9 bytes of .evil.com. Read as a C
    // string the name would be good.com and pass.
    ASSERT_EQ(run(cert(cn("leaf"), cn("root"), {san({dns(std::string("good.com\0.evil.com", 18))})}), {anchor}, &r), 0);
    EXPECT_EQ(r.status, R_VFY_STATUS_NAME_CONSTRAINTS);
}

TEST_F(NameConstraintsTest, UnsupportedTypeUnderItsConstraintEndsTheRun) {
    // An otherName: tag 0 around a type identifier and an explicitly tagged value. It serves as
    // both the name and the constraint.
    const Bytes other = tlv(0xa0, cat({oid({0x2a, 0x03, 0x01}), tlv(0xa0, text(0x0c, "x"))}));
    r_vfy::NameConstraintsResult r;
    // A name that cannot be judged against its constraint ends in an error return, not in a pass
    // or a name constraints status.
    EXPECT_EQ(run(cert(cn("leaf"), cn("root"), {san({other})}), {cert(cn("root"), cn("root"), {nc({other}, {})})}, &r),
              R_ERROR_NOT_IMPLEMENTED);
    /* without a constraint of that type the name is not looked at */
    EXPECT_EQ(
        run(cert(cn("leaf"), cn("root"), {san({other})}), {cert(cn("root"), cn("root"), {nc({dns("a.com")}, {})})}, &r),
        0);
    EXPECT_EQ(r.status, 0);
}

TEST_F(NameConstraintsTest, MalformedConstraintsEndTheRun) {
    struct Row {
        const char* what;
        Bytes ext;
    };
    const std::vector<Row> rows = {
        {"dNSName with a leading dot", nc({dns(".example.com")}, {})},
        {"excluded dNSName with a leading dot", nc({}, {dns(".example.com")})},
        {"iPAddress mask not in CIDR form", nc({tlv(0x87, {127, 0, 0, 1, 255, 0, 255, 0})}, {})},
        {"iPAddress of five octets", nc({tlv(0x87, {127, 0, 0, 1, 255})}, {})},
        {"neither permitted nor excluded subtrees", ext(kOidNameConstraints, true, seq({}))},
    };
    for (const Row& row : rows) {
        r_vfy::NameConstraintsResult r;
        EXPECT_EQ(run(cert(cn("leaf"), cn("root"), {san({dns("foo.example.com")})}),
                      {cert(cn("root"), cn("root"), {row.ext})}, &r),
                  R_ERROR_BAD_DATA)
            << row.what;
    }
}

// Unlike a malformed constraint, a malformed name is a verdict on the chain: the call returns 0
// and the status refuses it.
TEST_F(NameConstraintsTest, MalformedNamesUnderAConstraintOfTheirTypeFail) {
    struct Row {
        const char* what;
        Bytes constraint;
        Bytes name;
    };
    // Most of these would slip through a loose comparison: .example.com and the double @ mailbox
    // both end in the permitted domain, and the address range equals its constraint byte for byte.
    const std::vector<Row> rows = {
        {"dNSName with a leading dot", dns("example.com"), dns(".example.com")},
        {"empty dNSName", dns("example.com"), dns("")},
        {"iPAddress holding a range", tlv(0x87, {192, 0, 2, 0, 255, 255, 255, 0}),
         tlv(0x87, {192, 0, 2, 0, 255, 255, 255, 0})},
        {"mailbox with two @", mail("example.com"), mail("invalid@address@example.com")},
    };
    for (const Row& row : rows) {
        r_vfy::NameConstraintsResult r;
        ASSERT_EQ(run(cert(cn("leaf"), cn("root"), {san({row.name})}),
                      {cert(cn("root"), cn("root"), {nc({row.constraint}, {})})}, &r),
                  0)
            << row.what;
        EXPECT_EQ(r.status, R_VFY_STATUS_NAME_CONSTRAINTS) << row.what;
    }
}

/* A leaf without subjectAltName is named by its common names where they read
 * as host names: those meet the dNSName constraints. Other common names, a
 * leaf with subjectAltName and the subjects of intermediates do not. */
TEST_F(NameConstraintsTest, HostNameCommonNamesOfALeafWithoutSubjectAltNameMeetDnsConstraints) {
    const Bytes ip_range = tlv(0x87, {10, 0, 0, 0, 255, 0, 0, 0});
    struct Row {
        const char* what;
        Bytes leaf_subject;
        std::vector<Bytes> leaf_exts;
        Bytes constraints;
        Bytes intermediate_subject;
        bool ok;
    };
    const Bytes permit = nc({dns("example.com")}, {});
    const Bytes exclude = nc({}, {dns("bank.test")});
    // A common name counts as a host name in UTF8String, PrintableString or IA5String, with a
    // wildcard allowed. "Bank Server" and the BMPString are not read as host names and so meet no
    // dNSName constraint. *.test is refused because it covers the excluded bank.test, and one
    // common name outside the permitted domain is enough to refuse a leaf that has another inside.
    const std::vector<Row> rows = {
        {"outside the permitted domain", cn("www.bank.test"), {}, permit, cn("ca"), false},
        {"inside the permitted domain", cn("www.example.com"), {}, permit, cn("ca"), true},
        {"case does not matter", cn("WWW.Example.COM"), {}, permit, cn("ca"), true},
        {"in an excluded domain", cn("login.bank.test"), {}, exclude, cn("ca"), false},
        {"PrintableString", name({{{kOidCn, text(0x13, "www.bank.test")}}}), {}, permit, cn("ca"), false},
        {"IA5String", name({{{kOidCn, text(0x16, "www.bank.test")}}}), {}, permit, cn("ca"), false},
        {"wildcard outside", cn("*.bank.test"), {}, permit, cn("ca"), false},
        {"wildcard inside", cn("*.example.com"), {}, permit, cn("ca"), true},
        {"wildcard over an excluded host", cn("*.test"), {}, exclude, cn("ca"), false},
        {"the second of two common names",
         name({{{kOidCn, text(0x0c, "www.example.com")}}, {{kOidCn, text(0x0c, "www.bank.test")}}}),
         {},
         permit,
         cn("ca"),
         false},
        {"not a host name", cn("Bank Server"), {}, permit, cn("ca"), true},
        {"BMPString", name({{{kOidCn, tlv(0x1e, {0, 'a', 0, '.', 0, 'b'})}}}), {}, permit, cn("ca"), true},
        {"beside a subjectAltName", cn("www.bank.test"), {san({dns("www.example.com")})}, permit, cn("ca"), true},
        {"only an iPAddress constraint", cn("www.bank.test"), {}, nc({ip_range}, {}), cn("ca"), true},
        {"intermediate's common name", cn("www.example.com"), {}, permit, cn("www.bank.test"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Spec anchor = cert(cn("root"), cn("root"), {});
        // The constraints sit in the intermediate and the anchor has none, so the leaf is judged
        // by the intermediate's extension alone.
        const Spec inter = cert(row.intermediate_subject, cn("root"), {row.constraints});
        r_vfy::NameConstraintsResult r;
        ASSERT_EQ(run(cert(row.leaf_subject, row.intermediate_subject, row.leaf_exts), {inter, anchor}, &r), 0);
        EXPECT_EQ(r.status, row.ok ? 0 : R_VFY_STATUS_NAME_CONSTRAINTS);
        // The index is checked only on a refusal, where it must name the leaf.
        if (!row.ok) {
            EXPECT_EQ(r.index, 0);
        }
    }
}

TEST_F(NameConstraintsTest, WildcardNameMeetsExcludedHostsItCovers) {
    struct Row {
        std::string excluded;
        std::string name;
        bool ok;
    };
    // The wildcard stands for exactly one label: *.example.com can be bar.example.com, which is
    // excluded, but not a.bar.example.com. Excluding example.com covers all names below it, the
    // wildcard included. A plain foo.example.com does not touch bar.example.com.
    const std::vector<Row> rows = {
        {"bar.example.com", "*.example.com", false}, {"BAR.example.com", "*.Example.com", false},
        {"example.com", "*.example.com", false},     {"a.bar.example.com", "*.example.com", true},
        {"bar.example.org", "*.example.com", true},  {"bar.example.com", "foo.example.com", true},
    };
    for (const Row& row : rows) {
        r_vfy::NameConstraintsResult r;
        ASSERT_EQ(run(cert(cn("leaf"), cn("root"), {san({dns(row.name)})}),
                      {cert(cn("root"), cn("root"), {nc({}, {dns(row.excluded)})})}, &r),
                  0);
        EXPECT_EQ(r.status, row.ok ? 0 : R_VFY_STATUS_NAME_CONSTRAINTS) << row.excluded << " " << row.name;
    }
}

TEST_F(NameConstraintsTest, ThousandNamesAgainstThousandConstraintsStopAtTheBound) {
    std::vector<Bytes> names, excluded;
    for (int i = 0; i < 1000; ++i) {
        names.push_back(dns("host" + std::to_string(i) + ".example.com"));
        // The excluded names are in example.net and the leaf's in example.com, so no pair matches
        // and a refusal can only come from the bound.
        excluded.push_back(dns("blocked" + std::to_string(i) + ".example.net"));
    }
    r_vfy::NameConstraintsResult r;
    ASSERT_EQ(run(cert(cn("leaf"), cn("root"), {san(names)}), {cert(cn("root"), cn("root"), {nc({}, excluded)})}, &r),
              0);
    // Reaching the bound refuses the chain instead of passing the names not yet compared, and the
    // call still returns 0. The count ends one above the limit because the comparison that crosses
    // it is counted too.
    EXPECT_EQ(r.status, R_VFY_STATUS_NAME_CONSTRAINTS);
    EXPECT_EQ(r.index, 0);
    /* the work stops at the bound, not after the million comparisons of every name with every constraint */
    EXPECT_EQ(r.comparisons, static_cast<size_t>(R_VFY_NC_MAX_COMPARISONS) + 1);
    /* the same names under a few constraints pass */
    excluded.resize(10);
    // Ten constraints against 1000 names make 10,000 pairs, which stay within the bound.
    ASSERT_EQ(run(cert(cn("leaf"), cn("root"), {san(names)}), {cert(cn("root"), cn("root"), {nc({}, excluded)})}, &r),
              0);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace nc_rules
}  // namespace chaintest
