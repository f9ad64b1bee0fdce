// The shared identifier-and-length reader and writer: each encoding under
// strict DER and under the relaxations callers ask for, cursor nesting, and
// the writer against the reader.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <string.h>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_der.h"
#include "toolkit/asn1/asn1_test_util.h"

using namespace asn1test;
using r_der::Status;

namespace {

// Lengths taken as written, one-octet identifiers only.
r_der::Rules lenient_lengths() {
    r_der::Rules r;
    r.non_minimal = true;
    r.high_tags = false;
    return r;
}

// The limit counts the octets after the 0x8n byte, so a length starting 83 is still read and one
// starting 84 is refused.
r_der::Rules three_length_octets() {
    r_der::Rules r;
    r.max_length_octets = 3;
    return r;
}

// The three statuses are the results for the same bytes under strict, lenient and BER header
// rules. The tag, header and len fields are compared only in runs that expect kOk, so they stay
// zero where no rule set accepts the input.
struct ReadCase {
    const char* in;
    Status strict;
    Status lenient;
    Status ber;
    uint32_t tag; /* when accepted by any */
    size_t header;
    size_t len;
};

TEST(DerReader, RefusesEachFaultUnderTheRulesThatForbidIt) {
    const Status ok = Status::kOk;
    // The order of checks shows in 04817f. Strict rules stop at the long form of 127, lenient ones
    // go on and miss the 127 content bytes, and BER rules want one byte after a long-form length.
    // With 00 appended BER accepts it, because those rules don't require the contents to fit. High
    // tags are base 128: 81 48 gives 1 * 128 + 72 = 200.
    const ReadCase cases[] = {
        {"020105", ok, ok, ok, 2, 2, 1},
        {"3000", ok, ok, ok, 16, 2, 0},
        {"04817f" /* 127 in long form */, Status::kNotMinimal, Status::kPastEnd, Status::kShort, 0, 0, 0},
        {"04817f"
         "00",
         Status::kNotMinimal, Status::kPastEnd, ok, 4, 3, 127},
        {"048101aa", Status::kNotMinimal, ok, ok, 4, 3, 1},
        {"04820001aa", Status::kNotMinimal, ok, ok, 4, 4, 1},
        {"048100", Status::kNotMinimal, ok, Status::kShort, 4, 3, 0},  // BER wants a byte after the length
        {"3080", Status::kIndefinite, Status::kIndefinite, ok, 16, 2, 0},
        {"30", Status::kShort, Status::kShort, Status::kShort, 0, 0, 0},
        {"", Status::kShort, Status::kShort, Status::kShort, 0, 0, 0},
        {"0482", Status::kShort, Status::kShort, Status::kShort, 0, 0, 0},
        {"048201", Status::kShort, Status::kShort, Status::kShort, 0, 0, 0},
        {"0403aabb", Status::kPastEnd, Status::kPastEnd, ok, 4, 2, 3},
        {"0485ffffffffff00", Status::kLenTooBig, Status::kLenTooBig, Status::kLenTooBig, 0, 0, 0},
        {"04ff00", Status::kLenTooBig, Status::kLenTooBig, Status::kLenTooBig, 0, 0, 0},
        {"9f1f00", ok, Status::kHighTag, ok, 31, 3, 0},
        {"9f8148"
         "00",
         ok, Status::kHighTag, ok, 200, 4, 0},
        {"9f0100" /* tag 1 in the high form */, Status::kBadTag, Status::kHighTag, ok, 1, 3, 0},
        {"9f808148"
         "00" /* leading zero digit */,
         Status::kBadTag, Status::kHighTag, ok, 200, 5, 0},
        {"9f8fffffff7f00" /* five digits, 32 bits */, Status::kTagTooBig, Status::kHighTag, ok, 0xffffffffu, 7, 0},
        {"9f908080800000" /* wider than 32 bits */, Status::kTagTooBig, Status::kHighTag, Status::kTagTooBig, 0, 0, 0},
        {"9f80808080800100", Status::kBadTag, Status::kHighTag, Status::kTagTooBig, 0, 0, 0},
        {"9f81", Status::kShort, Status::kHighTag, Status::kShort, 0, 0, 0},
    };
    const r_der::Rules lenient = lenient_lengths(), ber = r_der::kBerHeaders;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.in);
        const Bytes in = hex(c.in);
        const struct {
            const r_der::Rules& rules;
            Status want;
        } runs[] = {{r_der::kStrict, c.strict}, {lenient, c.lenient}, {ber, c.ber}};
        for (const auto& run : runs) {
            r_der::Header h;
            ASSERT_EQ(run.want, r_der::read_header(in.data(), in.size(), run.rules, &h));
            // A refused header has no fields worth comparing, so the run ends at its status.
            if (run.want != ok) continue;
            EXPECT_EQ(c.tag, h.tag);
            EXPECT_EQ(c.header, h.header);
            EXPECT_EQ(c.len, h.len);
            // The class is kept in its place in the identifier, not shifted down: 9f gives 0x80,
            // not 2.
            EXPECT_EQ(in[0] & 0xc0, h.cls);
            EXPECT_EQ((in[0] & 0x20) != 0, h.constructed);
        }
        r_der::Elem e;
        // The plain read applies the strict rules and folds every refusal in this table into
        // R_ERROR_FAILED, so the detailed status is available only from read_header and read_elem.
        EXPECT_EQ(c.strict == ok ? R_ERROR_NONE : R_ERROR_FAILED, r_der::read(in.data(), in.size(), &e));
    }
}

TEST(DerReader, LengthOctetLimitIsTheCallersChoice) {
    // The buffer holds a six-byte header plus 0x1000000 content bytes, the smallest length that
    // needs four octets. Because the contents are really there, the second read can fail only on
    // the octet limit and not on running past the end.
    Bytes big(6 + 0x1000000, 0);
    const Bytes head =
        hex("0484"
            "01000000");
    std::copy(head.begin(), head.end(), big.begin());
    r_der::Header h;
    EXPECT_EQ(Status::kOk, r_der::read_header(big.data(), big.size(), r_der::kStrict, &h));
    EXPECT_EQ(0x1000000u, h.len);
    EXPECT_EQ(Status::kLenTooBig, r_der::read_header(big.data(), big.size(), three_length_octets(), &h));
    // Three octets are within the limit, but 00ffff would fit in two. The contents are absent as
    // well, so this also shows that minimality is judged before the bounds.
    const Bytes three = hex("048300ffff");
    EXPECT_EQ(Status::kNotMinimal, r_der::read_header(three.data(), three.size(), three_length_octets(), &h));
}

TEST(DerReader, ElementsRefuseIndefiniteLengthsWhateverTheRules) {
    const Bytes in = hex("308002010500 00");
    r_der::Elem e;
    // The same header rules accept 3080 in read_header, but an element needs a known end, so
    // read_elem turns it down even though the end marker is present.
    EXPECT_EQ(Status::kIndefinite, r_der::read_elem(in.data(), in.size(), r_der::kBerHeaders, &e));
    // contents past the end stay refused even where headers alone are not bounded
    const Bytes past = hex("0405aa");
    EXPECT_EQ(Status::kPastEnd, r_der::read_elem(past.data(), past.size(), r_der::kBerHeaders, &e));
}

TEST(DerCursor, WalksAndPeeksWithoutMoving) {
    // The outer length 0a is 3 + 5 + 2 bytes: an INTEGER, an OCTET STRING and a NULL.
    const Bytes in = hex("300a 020101 0403aabbcc 0500");
    r_der::Elem outer, a, b, c, d;
    ASSERT_EQ(R_ERROR_NONE, r_der::read(in.data(), in.size(), &outer));
    EXPECT_EQ(in.size(), outer.total());
    r_der::Cursor cur(outer);
    ASSERT_EQ(R_ERROR_NONE, cur.peek(&a));
    ASSERT_EQ(R_ERROR_NONE, cur.next(&b));
    EXPECT_EQ(a.start, b.start);
    // A mismatch still uses up the element. This call moves past the OCTET STRING, which is why
    // the next expect finds the NULL with tag 5. Code that wants to test for an optional element
    // has to peek first.
    EXPECT_EQ(R_ERROR_FAILED, cur.expect(r_der::kUniversal, false, r_der::kTagInteger, &c));  // OCTET STRING next
    ASSERT_EQ(R_ERROR_NONE, cur.expect(r_der::kUniversal, false, 5, &d));
    EXPECT_EQ(0u, d.len);
    EXPECT_TRUE(cur.done());
    EXPECT_EQ(R_ERROR_FAILED, cur.next(&d));
    // Elements taken from a cursor sit one level below the element it was opened on, and the
    // outermost read starts at 0.
    EXPECT_EQ(1u, b.depth);
}

TEST(DerCursor, NestingIsBounded) {
    // kMaxDepth + 1 levels of SEQUENCE around an empty one: the cursor opened on the deepest refuses to read
    const size_t levels = r_der::kMaxDepth + 2;
    Bytes in;
    // Built from the inside out: the first pass writes 3000, and each later pass wraps the bytes
    // so far in another SEQUENCE.
    for (size_t i = 0; i < levels; ++i) {
        Bytes outer;
        r_der::put_header(outer, 0x30, in.size());
        outer.insert(outer.end(), in.begin(), in.end());
        in.swap(outer);
    }
    r_der::Elem e;
    ASSERT_EQ(R_ERROR_NONE, r_der::read(in.data(), in.size(), &e));
    size_t reached = 0;
    Status last = Status::kOk;
    // Each round opens a cursor on the element just taken and descends one level. The first
    // element is at depth 0, so kMaxDepth takes succeed, and the next is refused while an inner
    // SEQUENCE is still there to read. That makes the stop a matter of depth, not of running out
    // of input.
    for (;;) {
        r_der::Cursor cur(e);
        last = cur.take(&e);
        if (last != Status::kOk) break;
        ++reached;
    }
    EXPECT_EQ(Status::kTooDeep, last);
    EXPECT_EQ(r_der::kMaxDepth, reached);
}

TEST(DerWriter, WritesMinimalHeadersTheReaderTakesBack) {
    // The identifier holds just the class and constructed bits, and the writer merges in the tag:
    // 0x20 with tag 16 gives 30. Tag 30 still fits in one octet as 9e, while 31 switches to the
    // high form 9f1f. Lengths change form in the same way, 127 as 7f and 128 as 8180.
    const struct {
        uint8_t identifier;
        uint32_t tag;
        size_t len;
        bool indefinite;
        const char* want;
    } cases[] = {
        {0x00, 2, 1, false, "0201"},
        {0x20, 16, 127, false, "307f"},
        {0x20, 16, 128, false, "308180"},
        {0x00, 4, 255, false, "0481ff"},
        {0x00, 4, 256, false, "04820100"},
        {0x00, 4, 0x1000000, false, "048401000000"},
        {0xa0, 0, 3, false, "a003"},
        {0x80, 30, 0, false, "9e00"},
        {0x80, 31, 0, false, "9f1f00"},
        {0x40, 200, 1, false, "5f814801"},
        {0x20, 0xffffffffu, 0, false, "3f8fffffff7f00"},
        {0x20, 16, 0, true, "3080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const Bytes want = hex(c.want);
        unsigned char out[r_der::kMaxHeader];
        // The filler also gives the reader below a defined byte after the header.
        memset(out, 0xee, sizeof out);
        const size_t n = r_der::encode_header(c.identifier, c.tag, c.len, c.indefinite, out);
        ASSERT_EQ(want.size(), n);
        // With a null buffer the writer only reports the size, which must equal what it really
        // writes.
        EXPECT_EQ(n, r_der::encode_header(c.identifier, c.tag, c.len, c.indefinite, nullptr));
        EXPECT_EQ(want, Bytes(out, out + n));
        r_der::Header h;
        // One byte more than the header is offered because the BER rules want a byte after a
        // long-form length, as in 308180.
        ASSERT_EQ(Status::kOk, r_der::read_header(out, n + 1, r_der::kBerHeaders, &h));
        EXPECT_EQ(c.tag, h.tag);
        // An indefinite header reads back with length 0.
        EXPECT_EQ(c.len * !c.indefinite, h.len);
        EXPECT_EQ(n, h.header);
    }
    std::vector<unsigned char> v;
    // Unlike encode_header, put_header takes the complete identifier octet, here 0x31, and appends
    // to the vector.
    r_der::put_header(v, 0x31, 0x10000);
    EXPECT_EQ(hex("3183010000"), Bytes(v.begin(), v.end()));
}

// OpenSSL's INTEGER reader is the oracle: it refuses empty and padded
// contents and reads a set top bit as a negative number.
bool openssl_reads_non_negative(const Bytes& content) {
    // A single length octet is enough because the contents tried here are at most three bytes; it
    // would stop being valid DER above 127.
    Bytes der = {0x02, static_cast<unsigned char>(content.size())};
    der.insert(der.end(), content.begin(), content.end());
    const unsigned char* p = der.data();
    ASN1_INTEGER* n = d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size()));
    // A negative value parses successfully but gets the type V_ASN1_NEG_INTEGER, so a non-null
    // result alone doesn't settle the sign.
    const bool ok = n != nullptr && ASN1_STRING_type(n) == V_ASN1_INTEGER;
    ASN1_INTEGER_free(n);
    // Refused contents leave entries in OpenSSL's error queue, which would otherwise pile up over
    // the loops and be visible to later tests.
    ERR_clear_error();
    return ok;
}

TEST(DerInteger, NonNegativeCheckAgreesWithOpenSslOnEveryShortContent) {
    size_t checked = 0;
    auto agree = [&checked](const Bytes& c) {
        ++checked;
        return r_der::non_negative_integer(c.data(), c.size()) == openssl_reads_non_negative(c);
    };
    EXPECT_TRUE(agree({}));
    // every content of one and two octets; three octets with each first pair
    for (unsigned v = 0; v < 0x100; ++v) ASSERT_TRUE(agree({static_cast<unsigned char>(v)})) << v;
    // Sign and padding are decided by the first two octets, so two values for the third are enough
    // to show that it has no influence.
    for (unsigned v = 0; v < 0x10000; ++v) {
        const auto hi = static_cast<unsigned char>(v >> 8), lo = static_cast<unsigned char>(v);
        ASSERT_TRUE(agree({hi, lo})) << v;
        ASSERT_TRUE(agree({hi, lo, 0x00})) << v;
        ASSERT_TRUE(agree({hi, lo, 0xff})) << v;
    }
    // The total is 1 + 256 + 196608 = 196865, which proves that the loops covered the whole range.
    EXPECT_EQ(1u + 0x100 + 3 * 0x10000, checked);
    EXPECT_FALSE(r_der::non_negative_integer(nullptr, 1));
}

TEST(DerInteger, NonNegativeElementMustBeAUniversalPrimitiveInteger) {
    // 0080 needs its leading zero, since 80 alone would be negative, whereas the zero in 0001 is
    // padding. The last rows keep the contents valid and change the tag, the constructed bit or
    // the class.
    const struct {
        const char* in;
        bool want;
    } cases[] = {
        {"020100", true},  {"02020080", true}, {"02020001", false}, {"0201ff", false}, {"0a0100", false},  // ENUMERATED
        {"220100", false},  // constructed
        {"820100", false},  // context-specific [2]
        {"420100", false},  // application [2]
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Bytes in = hex(c.in);
        r_der::Elem e;
        // The reader must accept all the rows, including the padded and negative ones, so that a
        // false below comes from the integer check itself.
        ASSERT_EQ(Status::kOk, r_der::read_elem(in.data(), in.size(), r_der::kStrict, &e));
        EXPECT_EQ(c.want, r_der::non_negative_integer(e));
    }
}

}  // namespace
