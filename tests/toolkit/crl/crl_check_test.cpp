// The CRL profile checks on crafted CRLs: one table row per rule, each a
// small change to a CRL that passes every check, with the findings the
// change must give and no others.
#include "toolkit/crl/crl_test_util.h"

#include <functional>

namespace {

using certtest::Bytes;
using crltest::Crl;
using crltest::seq;
using crltest::text;
using crltest::tlv;

// These constants hold the content bytes of an identifier, without tag and length. ext and the
// rows below wrap them in tag 0x06 with tlv, so an already wrapped value here would end up tagged
// twice.
const Bytes kOidAki = {0x55, 0x1d, 0x23};
const Bytes kOidCrlNumber = {0x55, 0x1d, 0x14};
const Bytes kOidDelta = {0x55, 0x1d, 0x1b};
const Bytes kOidIdp = {0x55, 0x1d, 0x1c};
const Bytes kOidFreshest = {0x55, 0x1d, 0x2e};
// The rows use this one as an extension the critical check doesn't know on a CRL.
const Bytes kOidCdp = {0x55, 0x1d, 0x1f};
const Bytes kOidHold = {0x55, 0x1d, 0x17};
const Bytes kOidReason = {0x55, 0x1d, 0x15};
const Bytes kOidAia = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
const Bytes kOidCaIssuers = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x02};
const Bytes kOidOcsp = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
// A complete element, tag and zero length, so unlike the identifiers it goes into a sequence as it
// is.
const Bytes kNull = {0x05, 0x00};

// Builds an AlgorithmIdentifier. The identifiers differ only in their last byte, and params must
// already be encoded. Empty params leave the field out altogether, which is not the same encoding
// as passing kNull.
Bytes alg(unsigned char last, const Bytes& params) {
    return seq({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, last}), params});
}
// Sets only the salt length, in field [2] of the parameters. The salt goes in as a single INTEGER
// byte, so it must stay below 0x80 to be read as positive.
Bytes pss(unsigned char salt) { return alg(0x0a, seq({tlv(0xa2, tlv(0x02, {salt}))})); }
// DER leaves out a field that has its default value, so a non-critical extension carries no
// BOOLEAN at all, and a critical one carries TRUE as 0xff. The value is wrapped in an OCTET STRING
// here, so callers pass the bare extension content.
Bytes ext(const Bytes& oid, bool critical, const Bytes& value) {
    return seq({tlv(0x06, oid), critical ? Bytes{0x01, 0x01, 0xff} : Bytes{}, tlv(0x04, value)});
}
// Context tag 6 is the URI choice of a GeneralName.
Bytes uri(const std::string& s) { return text(0x86, s); }

// The encoded pieces of a CRL, with defaults that give no findings. A row replaces a piece or
// empties it, and an empty piece simply disappears from the encoding. That is how the optional
// fields are left out.
struct Parts {
    // The value 1 means v2, because versions are numbered from zero.
    Bytes version = tlv(0x02, {0x01});
    // The algorithm inside the signed part. It must equal outer, parameters included, so a row
    // that changes just one of the two provokes the mismatch finding.
    Bytes inner = alg(0x0b, kNull);
    Bytes issuer = seq({tlv(0x31, seq({tlv(0x06, {0x55, 0x04, 0x03}), text(0x0c, "CA")}))});
    // Tag 23 is UTCTime, with a two-digit year. Tag 24, used by some rows, is GeneralizedTime with
    // four digits.
    Bytes this_update = text(23, "260101000000Z");
    Bytes next_update = text(23, "260201000000Z");
    Bytes entries;
    // The rows rely on this order: exts[0] is the key identifier and exts[1] is the CRL number.
    std::vector<Bytes> exts = {ext(kOidAki, false, seq({tlv(0x80, {1, 2, 3})})),
                               ext(kOidCrlNumber, false, tlv(0x02, {0x07}))};
    Bytes outer = alg(0x0b, kNull);
    // Joins the pieces in the order the standard gives them. With no extensions the whole [0]
    // wrapper is dropped, because an empty list inside it would be a different case. The signature
    // is a BIT STRING of two filler bytes, so a CRL from here can be checked but would not verify.
    Bytes der() const {
        Bytes list;
        for (const Bytes& e : exts) list.insert(list.end(), e.begin(), e.end());
        const Bytes x = exts.empty() ? Bytes{} : tlv(0xa0, tlv(0x30, list));
        return seq({seq({version, inner, issuer, this_update, next_update, entries, x}), outer,
                    tlv(0x03, {0x00, 0x01, 0x02})});
    }
};

// Decodes the CRL the parts make into `crl`: the decoder's status.
int decode(const certtest::Env& env, const Parts& parts, Crl& crl) {
    // The buffer ends with this function, while the tests go on using crl, so they count on the
    // decoder, called this way, to keep its own bytes.
    const Bytes der = parts.der();
    unsigned int used = 0;
    return R_CRL_from_binary_ef(env.lib, nullptr, 0, static_cast<unsigned int>(der.size()), der.data(), &used, &crl.p);
}

// One case. The change is applied to fresh default parts, and findings must match in number and
// order. Rows that leave out flags run all checks; the others narrow the run to one group, which
// hides findings from the rest.
struct Row {
    const char* what;
    std::function<void(Parts&)> change;
    std::vector<std::pair<int, int>> findings; /* (function, reason) */
    int flags = R_CRL_CHECK_ALL;
};

// Built on the first call and kept for the whole run, so the reference stays valid.
const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {"clean", [](Parts&) {}, {}},
        {"v1", [](Parts& p) { p.version.clear(); }, {{101, 101}}},
        {"v1 alone", [](Parts& p) { p.version.clear(); }, {{101, 101}}, R_CRL_CHECK_VERSION},
        {"same OID, other parameters (PSS salt)",
         [](Parts& p) {
             // Both sides name the same algorithm and differ only in salt length, 32 against 31. A
             // comparison of identifiers alone would let this pass.
             p.inner = pss(32);
             p.outer = pss(31);
         },
         {{103, 104}}},
        {"NULL parameters against none", [](Parts& p) { p.outer = alg(0x0b, {}); }, {{103, 104}}},
        {"PSS both the same", [](Parts& p) { p.inner = p.outer = pss(32); }, {}},
        {"four-byte issuer",
         [](Parts& p) {
             // Four bytes in total: a sequence around one empty set. This is the largest issuer
             // the rows show being refused, as the next case has one byte more.
             p.issuer = {0x30, 0x02, 0x31, 0x00};
         },
         {{104, 105}}},
        {"five-byte issuer",
         [](Parts& p) {
             // Five bytes pass, although the set holds no proper attribute. The rule measures the
             // size of the issuer and doesn't look inside it.
             p.issuer = {0x30, 0x03, 0x31, 0x01, 0x00};
         },
         {}},
        {"UTCTime 2049", [](Parts& p) { p.this_update = text(23, "491231235959Z"); }, {}},
        {"GeneralizedTime 2049", [](Parts& p) { p.this_update = text(24, "20491231235959Z"); }, {{105, 106}}},
        {"GeneralizedTime 2050", [](Parts& p) { p.next_update = text(24, "20500101000000Z"); }, {}},
        {"no nextUpdate", [](Parts& p) { p.next_update.clear(); }, {{106, 107}}},
        {"no extensions", [](Parts& p) { p.exts.clear(); }, {{107, 103}, {108, 102}}},
        {"AKI empty", [](Parts& p) { p.exts[0] = ext(kOidAki, false, seq({})); }, {{107, 121}}},
        {"AKI starts [1]", [](Parts& p) { p.exts[0] = ext(kOidAki, false, seq({tlv(0xa1, {})})); }, {{107, 121}}},
        {"AKI starts universal",
         [](Parts& p) { p.exts[0] = ext(kOidAki, false, seq({tlv(0x04, {1})})); },
         {{107, 100}}},
        {"cRLNumber critical", [](Parts& p) { p.exts[1] = ext(kOidCrlNumber, true, tlv(0x02, {1})); }, {{108, 108}}},
        {"cRLNumber not INTEGER",
         [](Parts& p) { p.exts[1] = ext(kOidCrlNumber, false, tlv(0x04, {1})); },
         {{108, 100}}},
        {"cRLNumber 21 octets",
         [](Parts& p) { p.exts[1] = ext(kOidCrlNumber, false, tlv(0x02, Bytes(21, 1))); },
         {{108, 109}}},
        {"cRLNumber 20 octets", [](Parts& p) { p.exts[1] = ext(kOidCrlNumber, false, tlv(0x02, Bytes(20, 1))); }, {}},
        {"delta not critical", [](Parts& p) { p.exts.push_back(ext(kOidDelta, false, tlv(0x02, {1}))); }, {{109, 112}}},
        {"delta critical", [](Parts& p) { p.exts.push_back(ext(kOidDelta, true, tlv(0x02, {1}))); }, {}},
        {"IDP not critical",
         [](Parts& p) { p.exts.push_back(ext(kOidIdp, false, seq({tlv(0x81, {0xff})}))); },
         {{110, 113}}},
        {"IDP empty", [](Parts& p) { p.exts.push_back(ext(kOidIdp, true, seq({}))); }, {{110, 110}}},
        {"IDP universal element",
         [](Parts& p) {
             // Elements of this extension carry context tags, so the universal BOOLEAN in front
             // makes the content malformed. Reason 100 stands for malformed content in the key
             // identifier and CRL number rows too.
             p.exts.push_back(ext(kOidIdp, true, seq({tlv(0x01, {0}), tlv(0x85, {0})})));
         },
         {{110, 100}}},
        {"IDP indirect FALSE", [](Parts& p) { p.exts.push_back(ext(kOidIdp, true, seq({tlv(0x85, {0})}))); }, {}},
        {"IDP indirect TRUE",
         [](Parts& p) { p.exts.push_back(ext(kOidIdp, true, seq({tlv(0x85, {0xff})}))); },
         {{110, 114}}},
        {"IDP indirect two bytes",
         [](Parts& p) {
             // A BOOLEAN has exactly one content byte. One byte of 0 passes and one of 0xff gives
             // reason 114, while two bytes are malformed whatever their values.
             p.exts.push_back(ext(kOidIdp, true, seq({tlv(0x85, {0, 0})})));
         },
         {{110, 100}}},
        {"freshest in a delta",
         [](Parts& p) {
             // The delta indicator is critical here because a non-critical one would add a finding
             // of its own, (109, 112), to the one this row is about.
             p.exts.push_back(ext(kOidDelta, true, tlv(0x02, {1})));
             p.exts.push_back(ext(kOidFreshest, false, seq({seq({tlv(0xa0, {})})})));
         },
         {{111, 116}}},
        {"freshest critical",
         [](Parts& p) { p.exts.push_back(ext(kOidFreshest, true, seq({seq({tlv(0xa0, {})})}))); },
         {{111, 115}}},
        {"freshest with reasons",
         [](Parts& p) {
             // Compared with the row before, this adds field [1], the reasons, to the distribution
             // point and leaves the extension non-critical, so only the reasons can cause the
             // finding.
             p.exts.push_back(ext(kOidFreshest, false, seq({seq({tlv(0xa0, {}), tlv(0x81, {0})})})));
         },
         {{111, 117}}},
        {"AIA critical",
         [](Parts& p) {
             // The content by itself is acceptable, with one caIssuers entry, so the finding is
             // due to the critical flag.
             p.exts.push_back(ext(kOidAia, true, seq({seq({tlv(0x06, kOidCaIssuers), uri("u")})})));
         },
         {{112, 118}}},
        {"AIA empty", [](Parts& p) { p.exts.push_back(ext(kOidAia, false, seq({}))); }, {{112, 119}}},
        {"AIA caIssuers and OCSP",
         [](Parts& p) {
             // A caIssuers entry is present, so reason 119 doesn't appear. The OCSP entry next to
             // it is what gives 120.
             p.exts.push_back(
                 ext(kOidAia, false,
                     seq({seq({tlv(0x06, kOidCaIssuers), uri("u")}), seq({tlv(0x06, kOidOcsp), uri("o")})})));
         },
         {{112, 120}}},
        {"AIA OCSP only",
         [](Parts& p) {
             // Without caIssuers both rules fire. The foreign method is reported first, then the
             // missing one, and the order in the row must follow that.
             p.exts.push_back(ext(kOidAia, false, seq({seq({tlv(0x06, kOidOcsp), uri("o")})})));
         },
         {{112, 120}, {112, 119}}},
        {"critical unknown CRL extension",
         [](Parts& p) { p.exts.push_back(ext(kOidCdp, true, seq({}))); },
         {{102, 111}},
         R_CRL_CHECK_CRITICAL},
        {"non-critical unknown CRL extension",
         [](Parts& p) { p.exts.push_back(ext(kOidCdp, false, seq({}))); },
         {},
         R_CRL_CHECK_CRITICAL},
        {"critical cRLNumber is known",
         [](Parts& p) { p.exts[1] = ext(kOidCrlNumber, true, tlv(0x02, {1})); },
         {},
         R_CRL_CHECK_CRITICAL},
        {"critical hold instruction on an entry",
         [](Parts& p) {
             // One revoked entry with two critical extensions, a reason code and a hold
             // instruction. A single finding is expected, so being critical is not enough by
             // itself.
             p.entries =
                 seq({seq({tlv(0x02, {5}), text(23, "260101000000Z"),
                           seq({ext(kOidReason, true, tlv(0x0a, {6})),
                                ext(kOidHold, true, tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x38, 0x02, 0x02}))})})});
         },
         {{102, 111}},
         R_CRL_CHECK_CRITICAL},
    };
    return r;
}

// Checks that a broken rule is reported through the findings and the verdict, while the decoder
// and the check both return 0. A CRL that breaks the profile is still one that decodes.
TEST(CrlChecks, FindingsTable) {
    certtest::Env env;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        Parts parts;
        row.change(parts);
        // A new object for each row, so findings of one case can't turn up in the next.
        Crl crl;
        ASSERT_EQ(decode(env, parts, crl), 0);
        int verdict = 0;
        ASSERT_EQ(R_CRL_check(crl.p, row.flags, &verdict), 0);
        std::vector<int32_t> want;
        // A status packs three numbers: the library from bit 24 up, the function from bit 12 and
        // the reason in the low bits. For (103, 104) the lower 24 bits are 0x067068, where 0x67 is
        // 103 and 0x68 is 104.
        for (const auto& f : row.findings) want.push_back(R_CRL_STATUS_LIBRARY << 24 | f.first << 12 | f.second);
        // Comparing whole vectors catches a finding too many as well as one that is missing or out
        // of order.
        EXPECT_EQ(crltest::statuses(crl.p), want);
        EXPECT_EQ(verdict, want.empty() ? 0 : R_ERROR_FAILED);
    }
}

// An object that was created but never filled has nothing to check. That is reported as a misuse
// of the call, not as a failed verdict, whichever group is asked for.
TEST(CrlChecks, UndecodedCrlIsRefusedByEveryGroup) {
    certtest::Env env;
    Crl crl;
    ASSERT_EQ(R_CRL_new_ef(env.lib, nullptr, &crl.p), 0);
    int verdict = 0;
    for (int flags : {R_CRL_CHECK_VERSION, R_CRL_CHECK_CRITICAL, R_CRL_CHECK_ALL})
        EXPECT_EQ(R_CRL_check(crl.p, flags, &verdict), R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED) << flags;
    EXPECT_EQ(R_CRL_check(nullptr, R_CRL_CHECK_ALL, &verdict), R_ERROR_NULL_ARG);
    // Counting entries is allowed on such an object and gives zero. verdict merely serves as the
    // place for the count here.
    int st = R_CRL_get_entry_count(crl.p, &verdict);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(verdict, 0);
}

// An extension list the decoder keeps as it came is printed only when each
// extension names itself: one whose identifier has no bytes is malformed
// data, whether it stands in the CRL's list or in an entry's.
TEST(CrlChecks, TheTextDumpRefusesAnExtensionWithoutAnIdentifier) {
    certtest::Env env;
    const Bytes reason = tlv(0x0a, {0x01});
    // One revoked entry whose one extension is `oid` with a reason code.
    const auto entries = [&reason](const Bytes& oid) {
        // Passing an empty oid yields the element 06 00, an identifier with a tag and a zero
        // length. The entry around it stays well formed.
        return seq({seq({tlv(0x02, {5}), text(23, "260101000000Z"), seq({ext(oid, false, reason)})})});
    };
    struct Case {
        const char* what;
        Bytes entries;
        int want;
    } cases[] = {
        {"an entry's reason code", entries(kOidReason), R_ERROR_NONE},
        {"an entry's extension without an identifier", entries(Bytes{}), R_ERROR_BAD_DATA},
    };
    // Both cases must decode, because the decoder doesn't look into an entry's extension list. The
    // difference appears only when the dump has to name the extension.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parts parts;
        parts.entries = c.entries;
        Crl crl;
        ASSERT_EQ(decode(env, parts, crl), 0);
        R_BIO* dump = R_BIO_new_mem();
        ASSERT_NE(dump, nullptr);
        // EXPECT and not ASSERT, so that the BIO is still released after a mismatch.
        EXPECT_EQ(R_CRL_print(crl.p, dump, R_CRL_PRINT_TEXT, nullptr), c.want);
        R_BIO_free(dump);
    }
}

// Separates two kinds of refusal. Version 0 is the default and must be left out, so writing it is
// bad data. A version the decoder doesn't handle, or one that takes two bytes, is not supported.
TEST(CrlChecks, DecodingRefusesWhatDerForbids) {
    certtest::Env env;
    struct Case {
        const char* what;
        std::function<void(Parts&)> change;
        int want;
    } cases[] = {
        {"explicit v1 version", [](Parts& p) { p.version = tlv(0x02, {0x00}); }, R_ERROR_BAD_DATA},
        {"version 3", [](Parts& p) { p.version = tlv(0x02, {0x02}); }, R_ERROR_NOT_SUPPORTED},
        {"two-byte version",
         [](Parts& p) {
             // The value would be 1 if the leading zero were ignored, but the two-byte form itself
             // is refused.
             p.version = tlv(0x02, {0x00, 0x01});
         },
         R_ERROR_NOT_SUPPORTED},
        {"entry without a date", [](Parts& p) { p.entries = seq({seq({tlv(0x02, {5})})}); }, R_ERROR_BAD_DATA},
        {"thisUpdate not a time", [](Parts& p) { p.this_update = tlv(0x04, {1}); }, R_ERROR_BAD_DATA},
    };
    for (const Case& c : cases) {
        Parts parts;
        c.change(parts);
        Crl crl;
        // The status goes through decode, so each case covers the same call as the findings table.
        // EXPECT lets the remaining cases run after a mismatch.
        EXPECT_EQ(decode(env, parts, crl), c.want) << c.what;
    }
}

}  // namespace
