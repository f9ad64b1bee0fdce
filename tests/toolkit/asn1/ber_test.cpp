// BER headers, the node table, BER-to-DER conversion, the writer and the
// reader.
#include <string.h>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_state_int.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_ber.h"
#include "toolkit/asn1/asn1_test_util.h"

using namespace asn1test;

namespace {

// One header and what reading it must give. Rows with a nonzero status stop after the status
// check, so their remaining fields are placeholders.
struct HeaderCase {
    const char* in;
    int status;
    uint32_t tag;
    int cls;
    bool constructed;
    bool indefinite;
    uint32_t length;
    int hdr_len;
};

TEST(BerHeader, ParsesClassesTagsAndLengths) {
    // Status 1 stands for a tag that cannot be held, 2 for data that ends too early and 3 for a
    // length with too many octets. Reading a header does not require the whole content: 048180aa
    // declares 128 content octets, has one, and still succeeds.
    const HeaderCase cases[] = {
        {"020105", 0, 2, 0x00, false, false, 1, 2},
        {"3000", 0, 16, 0x00, true, false, 0, 2},
        {"a003020101", 0, 0, 0x80, true, false, 3, 2},
        {"6100", 0, 1, 0x40, true, false, 0, 2},
        {"df1f00", 0, 31, 0xc0, false, false, 0, 3},       // 31 needs the high-tag form
        {"9f814801ff", 0, 200, 0x80, false, false, 1, 4},  // 1f 81 48 is tag 200
        {"7f8180000302", 0, 16384, 0x40, true, false, 3, 5},
        {"1f8fffffff7f00", 0, 0xffffffffu, 0x00, false, false, 0, 7},
        {"048180aa", 0, 4, 0x00, false, false, 128, 3},
        {"04820100aa", 0, 4, 0x00, false, false, 256, 4},
        {"048101aa", 0, 4, 0x00, false, false, 1, 3},  // BER allows a non-minimal length
        {"0484ffffffffaa", 0, 4, 0x00, false, false, 0xffffffffu, 6},
        {"3080", 0, 16, 0x00, true, true, 0, 2},
        {"1f908080800000", 1, 0, 0, false, false, 0, 0},     // tag wider than 32 bits
        {"1f808080800100", 0, 1, 0x00, false, false, 0, 7},  // five digits, leading zero digits
        {"1f80808080800100", 1, 0, 0, false, false, 0, 0},   // six digits overflow the header copy
        {"30", 2, 0, 0, false, false, 0, 0},                 // fewer than 2 bytes
        {"1f81", 2, 0, 0, false, false, 0, 0},               // ends inside the tag
        {"048200", 2, 0, 0, false, false, 0, 0},             // ends inside the length
        {"048101", 2, 0, 0, false, false, 0, 0},             // long form needs a byte after it
        {"0485ffffffffff00", 3, 0, 0, false, false, 0, 0},   // length of 5 octets
        {"04ff00", 3, 0, 0, false, false, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes in = hex(c.in);
        R_BER_NODE n;
        // The node is a plain local, so it is zeroed to keep indeterminate values out of the
        // comparisons below.
        memset(&n, 0, sizeof(n));
        ASSERT_EQ(c.status, r_ber_read_header(&n, in.data(), in.size()));
        if (c.status != 0) continue;
        EXPECT_EQ(c.tag, n.tag);
        EXPECT_EQ(c.cls, n.form & 0xc0);
        EXPECT_EQ(c.constructed, (n.form & R_BER_FORM_CONSTRUCTED) != 0);
        EXPECT_EQ(c.indefinite, (n.form & R_BER_FORM_INDEFINITE) != 0);
        EXPECT_EQ(c.length, n.length);
        EXPECT_EQ(c.hdr_len, n.hdr_len);
        // content points into the input right behind the header, without a copy, so the input has
        // to outlive the node. The header octets, by contrast, are held in the node itself.
        EXPECT_EQ(in.data() + c.hdr_len, n.content);
        EXPECT_EQ(0, memcmp(n.hdr, in.data(), c.hdr_len));
    }
}

TEST(BerHeader, IndefinitePrimitiveIsMarkedInvalid) {
    Bytes in = hex("0480");
    R_BER_NODE n;
    memset(&n, 0, sizeof(n));
    // Reading the header succeeds and the problem is recorded in the node's state. The refusal
    // comes later: parsing the same two octets into a node table gives status 12.
    ASSERT_EQ(0, r_ber_read_header(&n, in.data(), in.size()));
    EXPECT_TRUE(n.state & R_BER_STATE_STALE);
}

// Identifier and length octets against openssl's encoder.
TEST(BerHeader, EncodeMatchesOpenssl) {
    // Each case is a NULL under an implicit tag. Its content is empty, so openssl's whole output
    // is just the identifier and length octets that the encoder has to produce. The tag numbers
    // sit where the identifier changes size: 30 fits the low form, 31 does not, and 128, 16384 and
    // 2097152 each need one more base-128 digit than the number before them.
    struct Case {
        int cls;
        uint32_t tag;
        bool constructed;
        const char* genstr;
    } cases[] = {
        {0x80, 200, false, "IMPLICIT:200,NULL"},      {0xc0, 31, false, "IMPLICIT:31P,NULL"},
        {0x80, 30, false, "IMPLICIT:30,NULL"},        {0x80, 127, false, "IMPLICIT:127,NULL"},
        {0x80, 128, false, "IMPLICIT:128,NULL"},      {0x40, 16383, false, "IMPLICIT:16383A,NULL"},
        {0x40, 16384, false, "IMPLICIT:16384A,NULL"}, {0x80, 2097152, false, "IMPLICIT:2097152,NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.genstr);
        Bytes expected = openssl_genstr(c.genstr);
        ASSERT_FALSE(expected.empty());
        R_BER_NODE n;
        memset(&n, 0, sizeof(n));
        n.form = (uint8_t)(c.cls | (c.constructed ? 0x20 : 0));
        n.tag = c.tag;
        unsigned char out[R_BER_HDR_MAX];
        unsigned len = r_ber_header_encode(&n, out);
        EXPECT_EQ(to_hex(expected), to_hex(out, len));
        // The size worked out in advance must agree with the octets really written, or lengths
        // computed from it would not match the output.
        EXPECT_EQ(len, r_ber_header_size(c.tag, 0, 0));
        // and it reads back
        R_BER_NODE back;
        memset(&back, 0, sizeof(back));
        ASSERT_EQ(0, r_ber_read_header(&back, out, len));
        EXPECT_EQ(c.tag, back.tag);
        EXPECT_EQ(c.cls, back.form & 0xc0);
    }
}

TEST(BerHeader, LongLengthsMatchOpenssl) {
    // The sizes lie on both sides of each change in the length octets: 127 is 7f, 128 is 81 80,
    // 256 is 82 01 00 and 65536 is 83 01 00 00.
    for (uint32_t size : {1u, 127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
        SCOPED_TRACE(size);
        Bytes content(size);
        // The content varies from octet to octet, so a shifted or partly copied content shows up
        // in the comparison.
        for (uint32_t i = 0; i < size; i++) content[i] = (unsigned char)(i * 31 + 7);
        Bytes expected = openssl_genstr("FORMAT:HEX,OCTETSTRING:" + to_hex(content));
        ASSERT_FALSE(expected.empty());
        R_BER_NODE n;
        r_ber_node_clear(&n);
        r_ber_node_set(&n, 0, 4, content.data(), size, 0, 0, nullptr);
        // The result counts the header as well as the content. For 70000 octets the header is 04
        // 83 01 11 70, so the total is 70005, which then serves as the exact limit for the write.
        uint32_t total = r_ber_nodes_compute_lengths(&n);
        ASSERT_EQ(expected.size(), total);
        Bytes out(total);
        uint32_t written = 0;
        ASSERT_EQ(0, r_ber_nodes_write(&n, out.data(), &written, total));
        EXPECT_EQ(total, written);
        EXPECT_TRUE(out == expected);
    }
}

TEST(BerHeader, CheckForm) {
    Bytes seq = hex("3000"), set = hex("3100"), prim_seq = hex("1000"), integer = hex("020100"), ctx = hex("a000");
    R_BER_NODE n;
    memset(&n, 0, sizeof(n));
    r_ber_read_header(&n, seq.data(), seq.size());
    EXPECT_EQ(0, r_ber_node_check_form(&n, 16));
    // Status 7 covers three kinds of mismatch here: another tag number, a SEQUENCE without the
    // constructed bit (10 00), and at the end a context tag whose number 0 equals the one asked
    // for but whose class is not universal.
    EXPECT_EQ(7, r_ber_node_check_form(&n, 17));
    r_ber_read_header(&n, set.data(), set.size());
    EXPECT_EQ(0, r_ber_node_check_form(&n, 17));
    r_ber_read_header(&n, prim_seq.data(), prim_seq.size());
    EXPECT_EQ(7, r_ber_node_check_form(&n, 16));
    r_ber_read_header(&n, integer.data(), integer.size());
    EXPECT_EQ(0, r_ber_node_check_form(&n, 2));
    r_ber_read_header(&n, ctx.data(), ctx.size());
    EXPECT_EQ(7, r_ber_node_check_form(&n, 0));
}

// Holds one node table that the tests fill with parse and turn into DER with to_der. Parsing
// records pointers to the input, so a test keeps its buffer alive until it has finished with the
// table.
class BerNodes : public MemFixture {
protected:
    int parse(Bytes& in, size_t* consumed = nullptr) {
        // Dropping the old table first lets a test call parse repeatedly in a loop. The first call
        // releases the empty table made in SetUp.
        r_ber_nodes_free(&t);
        r_ber_nodes_init(mem, &t, nullptr, 0, 0);
        size_t used = 0;
        int st = r_ber_parse_nodes(&t, in.data(), in.size(), &used);
        if (consumed != nullptr) *consumed = used;
        return st;
    }
    Bytes to_der() {
        uint32_t total = 0;
        // The conversion changes the table itself and reports the size for the output buffer. The
        // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_EQ(0, r_ber_nodes_to_der(&t, &total));
        Bytes out(total);
        uint32_t written = 0;
        EXPECT_EQ(0, r_ber_nodes_write(&t.nodes[0], out.data(), &written, total));
        // Cutting the buffer to the octets written keeps a total that is too large from hiding
        // behind trailing zeros.
        out.resize(written);
        return out;
    }
    void SetUp() override {
        MemFixture::SetUp();
        memset(&t, 0, sizeof(t));
        r_ber_nodes_init(mem, &t, nullptr, 0, 0);
    }
    void TearDown() override {
        // The table goes before the memory object it was initialised with, which the base class
        // deletes.
        r_ber_nodes_free(&t);
        MemFixture::TearDown();
    }
    R_BER_NODES t;
};

Bytes nested(int depth) {
    // depth SEQUENCEs, the innermost empty
    Bytes out = hex("3000");
    for (int i = 1; i < depth; i++) {
        Bytes outer;
        outer.push_back(0x30);
        // The length form follows the size reached so far. Level 64 makes 128 octets, so level 65
        // needs 81 80 and comes to 131. From level 108 on the 82 form is used, and 130 levels make
        // 349 octets, well within two length octets.
        if (out.size() < 128) {
            outer.push_back((unsigned char)out.size());
        } else if (out.size() < 256) {
            outer.push_back(0x81);
            outer.push_back((unsigned char)out.size());
        } else {
            outer.push_back(0x82);
            outer.push_back((unsigned char)(out.size() >> 8));
            outer.push_back((unsigned char)out.size());
        }
        outer.insert(outer.end(), out.begin(), out.end());
        out.swap(outer);
    }
    return out;
}

TEST_F(BerNodes, ParseStatuses) {
    struct Case {
        const char* name;
        Bytes in;
        int status;
    };
    // 128 NULL elements fill 256 content bytes
    Bytes full = hex("30820100");
    for (int i = 0; i < 128; i++) {
        full.push_back(0x05);
        full.push_back(0x00);
    }
    // Without its last octet the 128th NULL has an identifier but no length, while the outer
    // header still promises 256 octets.
    Bytes short_by_one(full.begin(), full.end() - 1);
    const Case cases[] = {
        {"definite 256", full, 0},
        {"content one byte short", short_by_one, 2},
        {"indefinite primitive", hex("0480"), 12},
        {"stray end-of-contents at top", hex("0000"), 11},
        {"end-of-contents in a definite container", hex("30020000"), 11},
        {"indefinite without end-of-contents", hex("3080020105"), 2},
        {"child longer than its container", hex("3003020205 06"), 2},
        {"truncated child", hex("30030201"), 2},
        {"length of 5 octets", hex("0485ffffffffff00"), 3},
        {"tag wider than 32 bits", hex("1f908080800000"), 1},
        {"two top-level elements", hex("020105020106"), 0},
        {"nested indefinite", hex("3080 3080 020101 0000 0000"), 0},
        {"129 nested SEQUENCEs", nested(129), 0},
        {"130 nested SEQUENCEs", nested(130), 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // parse takes a reference to non-const data and the cases are const, so each input is
        // copied. The copy also lives as long as the table's use of it.
        Bytes in = c.in;
        size_t consumed = 0;
        EXPECT_EQ(c.status, parse(in, &consumed));
        if (c.status == 0) {
            // Success means that the parser went on to the end of the data. With two top-level
            // elements both are consumed, six octets in all, not just the first three. The
            // accepted 129 levels correspond to depths 0 to 128, since the root has depth 0.
            EXPECT_EQ(in.size(), consumed);
        }
    }
}

TEST_F(BerNodes, TreeLinks) {
    // SEQUENCE { INTEGER 5, SET { BOOLEAN, NULL }, [0] { OCTET STRING } }
    Bytes in = hex("3010 020105 3105 0101ff 0500 a004 0402aabb");
    ASSERT_EQ(0, parse(in));
    // Nodes are stored in input order, each container before its contents: SEQUENCE 0, INTEGER 1,
    // SET 2, BOOLEAN 3, NULL 4, [0] 5, OCTET STRING 6. The next links therefore jump over
    // descendants, as from 2 to 5.
    ASSERT_EQ(7u, t.count);
    R_BER_NODE* seq = &t.nodes[0];
    EXPECT_EQ(16u, seq->tag);
    EXPECT_EQ(0, seq->depth);
    EXPECT_EQ(&t.nodes[1], seq->child);
    EXPECT_EQ(&t.nodes[2], t.nodes[1].next);
    EXPECT_EQ(&t.nodes[5], t.nodes[2].next);
    EXPECT_EQ(nullptr, t.nodes[5].next);
    EXPECT_EQ(&t.nodes[3], t.nodes[2].child);
    EXPECT_EQ(&t.nodes[4], t.nodes[3].next);
    EXPECT_EQ(&t.nodes[2], t.nodes[4].parent);
    EXPECT_EQ(2, t.nodes[4].depth);
    EXPECT_EQ(&t.nodes[6], t.nodes[5].child);
    EXPECT_EQ(2u, t.nodes[6].length);
    EXPECT_EQ(0xaa, t.nodes[6].content[0]);
}

TEST_F(BerNodes, IndefiniteLengthCoversEndOfContents) {
    Bytes in = hex("3080 020105 0000");
    ASSERT_EQ(0, parse(in));
    // The count includes the end-of-contents octets, which get a node of their own besides the
    // SEQUENCE and the INTEGER.
    ASSERT_EQ(3u, t.count);
    EXPECT_EQ(5u, t.nodes[0].length);  // 02 01 05 00 00
    EXPECT_EQ(0u, t.nodes[2].tag);     // the end-of-contents stays as the last child
    EXPECT_EQ(&t.nodes[2], t.nodes[1].next);
    // Conversion leaves out the end-of-contents node, so the length falls from 5 to 3.
    EXPECT_EQ("3003020105", to_hex(to_der()));
}

// BER inputs with their DER forms (X.690 10.1 definite lengths in minimal
// form, 10.2 primitive strings).
TEST_F(BerNodes, ToDer) {
    // Pieces of a constructed string are joined into one primitive string at any nesting shown. In
    // the row with two nested 2480, the pieces 01 and 02 become 04 02 01 02; with the empty
    // SEQUENCE after it, 30 00, the outer content has 4 + 2 = 6 octets.
    const struct {
        const char* ber;
        const char* der;
    } cases[] = {
        {"3080 020105 0000", "3003020105"},
        {"2480 0402aabb 0401cc 0000", "0403aabbcc"},
        {"048101aa", "0401aa"},
        {"3084000000 03 020105", "3003020105"},
        {"2406 0401aa 0401bb", "0402aabb"},
        {"a080 020101 0000", "a003020101"},
        {"3080 2480 040101 2480 040102 0000 0000 3080 0000 0000", "3006040201023000"},
        {"2480 0000", "0400"},
        {"3080 3080 3080 0000 0000 0000", "300430023000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ber);
        Bytes in = hex(c.ber);
        ASSERT_EQ(0, parse(in));
        EXPECT_EQ(c.der, to_hex(to_der()));
    }
}

// Indefinite-length and non-minimal BER converts to the DER that openssl's
// generator writes for the same structure.
TEST_F(BerNodes, IndefiniteInputConvertsToOpensslDer) {
    std::string long_hex;
    // 300 content octets make 600 hex digits. Each piece takes 300 digits, which is 150 octets or
    // 0x96, written with the non-minimal length 82 00 96. Joined, they need the length 82 01 2c.
    for (int i = 0; i < 300; i++) long_hex += "5a";
    const struct {
        std::string ber;
        std::string genconf;
    } cases[] = {
        {"3080 020105 0000", "SEQUENCE:s\n[s]\na=INTEGER:5"},
        {"a080 020101 0000", "EXPLICIT:0,INTEGER:1"},
        {"7f8148 80 020100 0000", "EXPLICIT:200A,INTEGER:0"},
        {"3080 0603550403 2480 0402aabb 0401cc 0000 3180 0101ff 0000 0000",
         "SEQUENCE:s\n[s]\na=OID:2.5.4.3\nb=FORMAT:HEX,OCTETSTRING:aabbcc\nc=SET:t\n[t]\nx=BOOLEAN:TRUE"},
        {"3080 3080 3080 0000 0000 0000", "SEQUENCE:a\n[a]\nx=SEQUENCE:b\n[b]\ny=SEQUENCE:c\n[c]"},
        {"30820007 02820001 07 0500", "SEQUENCE:s\n[s]\na=INTEGER:7\nb=NULL"},
        // pieces that add up to a content with a long-form length
        {"2480 04820096" + long_hex.substr(0, 300) + "04820096" + long_hex.substr(0, 300) + "0000",
         "FORMAT:HEX,OCTETSTRING:" + long_hex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ber);
        Bytes expected = openssl_genstr(c.genconf);
        // An empty result means that openssl could not be run or rejected the text, so it stops
        // the test here instead of appearing as a conversion error.
        ASSERT_FALSE(expected.empty()) << c.genconf;
        Bytes in = hex(c.ber);
        ASSERT_EQ(0, parse(in));
        EXPECT_EQ(to_hex(expected), to_hex(to_der()));
    }
}

// A streamed CMS message (indefinite lengths, content split into
// constructed OCTET STRING pieces) converts to exactly what openssl makes of it.
TEST_F(BerNodes, StreamedCmsConvertsLikeOpenssl) {
    Bytes ber = read_file(data_path("cms_ber.der"));
    Bytes der = read_file(data_path("cms_der.der"));
    ASSERT_FALSE(ber.empty());
    ASSERT_FALSE(der.empty());
    // If both files held the same octets, the test would pass without any conversion having taken
    // place.
    ASSERT_NE(ber, der);
    size_t consumed = 0;
    ASSERT_EQ(0, parse(ber, &consumed));
    EXPECT_EQ(ber.size(), consumed);
    Bytes out = to_der();
    // The size is compared on its own for a readable message; the contents go through EXPECT_TRUE
    // so that a failure does not print both messages in full.
    EXPECT_EQ(der.size(), out.size());
    EXPECT_TRUE(out == der);
}

TEST_F(BerNodes, DerRoundTripsUnchanged) {
    Bytes cert = read_file(data_path("cert.der"));
    ASSERT_FALSE(cert.empty());
    Bytes copy = cert;
    ASSERT_EQ(0, parse(copy));
    // The lengths are computed without the DER conversion, so this checks that parsing and writing
    // alone reproduce the certificate octet for octet.
    uint32_t total = r_ber_nodes_compute_lengths(&t.nodes[0]);
    ASSERT_EQ(cert.size(), total);
    Bytes out(total);
    uint32_t written = 0;
    ASSERT_EQ(0, r_ber_nodes_write(&t.nodes[0], out.data(), &written, total));
    EXPECT_TRUE(out == cert);
    // one byte too small
    EXPECT_EQ(2, r_ber_nodes_write(&t.nodes[0], out.data(), &written, total - 1));
    // a stale node is refused
    t.nodes[3].state |= R_BER_STATE_STALE;
    // The full size is passed again, which was enough before, so status 12 can come from the
    // marked node alone. One such node inside the tree is enough to refuse the write that starts
    // at the root.
    EXPECT_EQ(12, r_ber_nodes_write(&t.nodes[0], out.data(), &written, total));
}

TEST_F(BerNodes, GrowthRebasesLinks) {
    // enough elements to move the array several times
    Bytes in;
    Bytes body;
    // 3000 elements of three octets make 9000 content octets, 0x2328. The three length octets
    // built below are thus 00 23 28, whose leading zero BER permits.
    for (int i = 0; i < 3000; i++) {
        body.push_back(0x02);
        body.push_back(0x01);
        body.push_back((unsigned char)i);
    }
    in = hex("30 83");
    in.push_back((unsigned char)(body.size() >> 16));
    in.push_back((unsigned char)(body.size() >> 8));
    in.push_back((unsigned char)body.size());
    in.insert(in.end(), body.begin(), body.end());
    ASSERT_EQ(0, parse(in));
    ASSERT_EQ(3001u, t.count);
    int n = 0;
    // The links are pointers into the array, so every move has to adjust them. A link left behind
    // would show as a wrong parent, a wrong content octet or a chain of the wrong length.
    for (R_BER_NODE* c = t.nodes[0].child; c != nullptr; c = c->next) {
        ASSERT_EQ(&t.nodes[0], c->parent);
        // The content octet is the low octet of the index, so element 256 holds 00 again and n is
        // narrowed in the same way.
        ASSERT_EQ((unsigned char)n, c->content[0]);
        n++;
    }
    EXPECT_EQ(3000, n);
}

TEST_F(BerNodes, FixedArrayDoesNotGrow) {
    R_BER_NODE array[2];
    R_BER_NODES fixed;
    memset(&fixed, 0, sizeof(fixed));
    // The table works on the caller's two slots, while the input needs three nodes: the SEQUENCE
    // and two INTEGERs. Parsing stops with status 6 instead of moving to a larger array.
    r_ber_nodes_init(mem, &fixed, array, 0, 2);
    Bytes in = hex("3006 020101 020102");
    EXPECT_EQ(6, r_ber_parse_nodes(&fixed, in.data(), in.size(), nullptr));
    // The array lives on the stack, so freeing the table must leave it alone.
    r_ber_nodes_free(&fixed);
}

TEST(BerNodeOps, SetInteger) {
    // The values lie where the two's complement content changes size: 127 is 7f but 128 needs 00
    // 80, and -128 is 80 but -129 needs ff 7f.
    for (int32_t v : {0, 1, 127, 128, 255, 256, -1, -128, -129, 32767, 32768, -32768, -32769, 8388607, 8388608,
                      INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(v);
        Bytes expected = openssl_genstr("INTEGER:" + std::to_string(v));
        ASSERT_GE(expected.size(), 3u);
        R_BER_NODE n;
        r_ber_node_clear(&n);
        // Four octets are enough for the widest case, such as INT32_MIN as 80 00 00 00.
        unsigned char buf[4];
        ASSERT_EQ(0, r_ber_node_set_integer(&n, v, buf, nullptr));
        EXPECT_EQ(2u, n.tag);
        // The first two octets of openssl's output are the identifier and a short-form length, so
        // the comparison starts behind them. The earlier size check makes sure that there is
        // content to compare.
        EXPECT_EQ(to_hex(expected.data() + 2, expected.size() - 2), to_hex(n.content, n.length));
    }
}

TEST(BerNodeOps, AddChildOnlyToContainers) {
    R_BER_NODE prim, child, seq, wrapper;
    r_ber_node_clear(&prim);
    r_ber_node_clear(&child);
    r_ber_node_clear(&seq);
    r_ber_node_clear(&wrapper);
    r_ber_node_set(&prim, 0, 4, nullptr, 0, 0, 0, nullptr);
    // A primitive OCTET STRING refuses a child with status 4, and neither node may be changed by
    // the attempt.
    EXPECT_EQ(4, r_ber_node_add_child(&prim, &child));
    EXPECT_EQ(nullptr, prim.child);
    EXPECT_EQ(nullptr, child.parent);
    r_ber_node_set(&seq, 0, 16, nullptr, 0, 0, 0, nullptr);  // SEQUENCE becomes constructed
    EXPECT_EQ(0, r_ber_node_add_child(&seq, &child));
    EXPECT_EQ(&child, seq.child);
    EXPECT_EQ(&seq, child.parent);
    // The wrapper form lets a BIT STRING take a child, although its tag is not that of a
    // container.
    r_ber_node_set(&wrapper, 0, 3, nullptr, 0, R_BER_FORM_WRAPPER, 0, nullptr);
    R_BER_NODE inner;
    r_ber_node_clear(&inner);
    EXPECT_EQ(0, r_ber_node_add_child(&wrapper, &inner));
}

// A BIT STRING wrapping a SEQUENCE, with its unused-bits prefix octet.
TEST(BerNodeOps, WrapperWithPrefixWrites) {
    R_BER_NODE bits, seq, i;
    r_ber_node_clear(&bits);
    r_ber_node_clear(&seq);
    r_ber_node_clear(&i);
    r_ber_node_set(&bits, 0, 3, nullptr, 0, R_BER_FORM_WRAPPER, 0, nullptr);
    // The prefix octet counts as content in front of the child. The SEQUENCE takes 5 octets, 30 03
    // 02 01 05, so the BIT STRING gets length 6 and the whole output has 8 octets.
    r_ber_node_set_prefix(&bits, 0);
    r_ber_node_set(&seq, 0, 16, nullptr, 0, 0, 0, nullptr);
    unsigned char buf[4];
    r_ber_node_set_integer(&i, 5, buf, nullptr);
    r_ber_node_add_child(&bits, &seq);
    r_ber_node_add_child(&seq, &i);
    // Lengths are computed once the tree is linked, because each container's length depends on its
    // children. The write then relies on them.
    uint32_t total = r_ber_nodes_compute_lengths(&bits);
    unsigned char out[16];
    uint32_t written = 0;
    ASSERT_EQ(0, r_ber_nodes_write(&bits, out, &written, sizeof(out)));
    EXPECT_EQ(total, written);
    EXPECT_EQ("0306003003020105", to_hex(out, written));
}

// Adds nothing to the base fixture; it gives the reader tests a suite name and the memory object.
class BerReader : public MemFixture {};

TEST_F(BerReader, WalksACertificate) {
    Bytes cert = read_file(data_path("cert.der"));
    ASSERT_FALSE(cert.empty());
    R_BER_READER* r = nullptr;
    ASSERT_EQ(0, r_ber_reader_new(mem, &r));
    size_t consumed = 0;
    ASSERT_EQ(0, r_ber_reader_parse(r, cert.size(), cert.data(), &consumed));
    EXPECT_EQ(cert.size(), consumed);
    uint32_t count = 0;
    // The count refers to the children of the current position, which after parsing is the
    // outermost element.
    ASSERT_EQ(0, r_ber_reader_count(r, &count));
    EXPECT_EQ(3u, count);  // tbsCertificate, signatureAlgorithm, signature

    size_t len = 0;
    // A null buffer asks for the size alone; the second call below fills a buffer of that size.
    ASSERT_EQ(0, r_ber_reader_get_encoding(r, 0, nullptr, &len));
    EXPECT_EQ(cert.size(), len);
    Bytes small(len - 1);
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_ber_reader_get_encoding(r, small.size(), small.data(), &len));
    Bytes whole(len);
    ASSERT_EQ(0, r_ber_reader_get_encoding(r, whole.size(), whole.data(), &len));
    EXPECT_TRUE(whole == cert);

    ASSERT_EQ(0, r_ber_reader_down(r, 1));  // tbsCertificate
    ASSERT_EQ(0, r_ber_reader_down(r, 1));  // [0] version
    R_BER_VALUE* v = nullptr;
    ASSERT_EQ(0, r_ber_elem_new(mem, &v));
    ASSERT_EQ(0, r_ber_reader_get_value(r, v));
    EXPECT_EQ(0, r_ber_elem_check_tag(v, R_BER_CLASS_CONTEXT, 0));
    // The class and the number are reported separately: here the number 0 fits and the class does
    // not, while in the next check it is the other way round.
    EXPECT_EQ(10032, r_ber_elem_check_tag(v, R_BER_CLASS_UNIVERSAL, 0));
    EXPECT_EQ(10033, r_ber_elem_check_tag(v, R_BER_CLASS_CONTEXT, 1));
    ASSERT_EQ(0, r_ber_reader_down(r, 1));  // INTEGER 2 (v3)
    ASSERT_EQ(0, r_ber_reader_get_value(r, v));
    // Starting from 9 makes sure that the 2 expected below was really stored by the call.
    uint32_t version = 9;
    EXPECT_EQ(0, r_ber_value_get_uint(v, &version));
    EXPECT_EQ(2u, version);
    // The INTEGER is inside [0], so the reader has to go back up to [0] before its sibling, the
    // serial number, can be reached.
    ASSERT_EQ(0, r_ber_reader_up(r, 1));
    ASSERT_EQ(0, r_ber_reader_next(r, 1));  // serialNumber
    ASSERT_EQ(0, r_ber_reader_get_value(r, v));
    int cls = -1;
    uint32_t tag = 0;
    EXPECT_EQ(0, r_ber_elem_get_tag(v, &cls, &tag));
    EXPECT_EQ(0, cls);
    EXPECT_EQ(2u, tag);
    // a 20-byte serial does not fit 32 bits
    EXPECT_EQ(R_ERROR_BAD_RANGE, r_ber_value_get_uint(v, &version));
    // Deleting goes through the address of the pointer and clears it. The reader is released in
    // the same way at the end of this test.
    r_ber_value_delete(&v);
    EXPECT_EQ(nullptr, v);

    ASSERT_EQ(0, r_ber_reader_up(r, 2));  // back to the certificate
    EXPECT_EQ(0, r_ber_reader_next(r, 0));
    EXPECT_EQ(R_ERROR_BAD_VALUE, r_ber_reader_next(r, 1));  // no sibling: position unchanged
    ASSERT_EQ(0, r_ber_reader_count(r, &count));
    EXPECT_EQ(3u, count);
    ASSERT_EQ(0, r_ber_reader_down(r, 1));
    EXPECT_EQ(R_ERROR_BAD_VALUE, r_ber_reader_next(r, 3));  // only 2 siblings follow
    // The refused move by 3 must not have moved part of the way: two steps from tbsCertificate
    // still lead exactly to the signature, after which there is no sibling.
    ASSERT_EQ(0, r_ber_reader_next(r, 2));
    EXPECT_EQ(R_ERROR_BAD_VALUE, r_ber_reader_next(r, 1));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_ber_reader_get_value(r, nullptr));
    r_ber_reader_release(&r);
    EXPECT_EQ(nullptr, r);
}

TEST_F(BerReader, ErrorsAndEmptyStates) {
    R_BER_READER* r = nullptr;
    EXPECT_EQ(R_ERROR_NULL_ARG, r_ber_reader_new(mem, nullptr));
    ASSERT_EQ(0, r_ber_reader_new(mem, &r));
    uint32_t count = 0;
    // Before anything is parsed, counting, moving and fetching all report BAD_DATA, which differs
    // from the BAD_VALUE for a move that the parsed tree does not allow.
    EXPECT_EQ(R_ERROR_BAD_DATA, r_ber_reader_count(r, &count));
    EXPECT_EQ(R_ERROR_BAD_DATA, r_ber_reader_down(r, 1));
    size_t len = 0;
    EXPECT_EQ(R_ERROR_BAD_DATA, r_ber_reader_get_encoding(r, 0, nullptr, &len));
    Bytes bad = hex("3005020101");
    // The header declares five content octets and three follow. The same reader must accept a new
    // parse after this failure, as the next one shows.
    EXPECT_EQ(R_ERROR_FAILED, r_ber_reader_parse(r, bad.size(), bad.data(), nullptr));
    Bytes prim = hex("020101");
    ASSERT_EQ(0, r_ber_reader_parse(r, prim.size(), prim.data(), nullptr));
    EXPECT_EQ(R_ERROR_BAD_VALUE, r_ber_reader_down(r, 1));
    ASSERT_EQ(0, r_ber_reader_count(r, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(R_ERROR_NULL_ARG, r_ber_reader_reset(nullptr));
    ASSERT_EQ(0, r_ber_reader_reset(r));
    // A reset takes the reader back to its state before the first parse.
    EXPECT_EQ(R_ERROR_BAD_DATA, r_ber_reader_count(r, &count));
    r_ber_reader_free(r);
}

TEST(BerItem, TakeAdvancesTheCursor) {
    Bytes in = hex("0401aa 0203010001 05");
    // The cursor covers nine octets: three for the first element, five for the second and a single
    // 05 that is left over.
    R_ITEM cursor = {(unsigned)in.size(), in.data()};
    R_ITEM out = {0, nullptr};
    ASSERT_EQ(0, r_ber_item_take(&cursor, 4, &out));
    EXPECT_EQ("aa", to_hex(out.data, out.len));
    EXPECT_EQ(R_ERROR_BAD_DATA, r_ber_item_take(&cursor, 4, &out));  // wrong tag
    // This succeeds because the wrong tag just before left the cursor where it was.
    ASSERT_EQ(0, r_ber_item_take(&cursor, 2, &out));
    EXPECT_EQ("010001", to_hex(out.data, out.len));
    EXPECT_EQ(1u, cursor.len);
    EXPECT_EQ(R_ERROR_BAD_DATA, r_ber_item_take(&cursor, 5, &out));  // does not fit
    EXPECT_EQ(R_ERROR_NULL_ARG, r_ber_item_take(nullptr, 5, &out));
}

TEST(BytesRecord, BorrowFreesOwnedDataAndMarksTheBytes) {
    // The library state is set up first, before the default memory object is fetched and used.
    ASSERT_EQ(0, R_STATE_init_defaults());
    R_MEM* mem = nullptr;
    ASSERT_EQ(0, r_mem_get_default(&mem));
    void* owned = nullptr;
    ASSERT_EQ(0, R_MEM_alloc(mem, 8, &owned));
    // The record starts out owning its data block, and carries the memory object that the block
    // came from so that it can be given back.
    R_BYTES rec{static_cast<unsigned char*>(owned), 8, R_BYTES_OWNS_SELF | R_BYTES_OWNS_DATA, mem};
    unsigned char caller[3] = {1, 2, 3};
    /* the owned block is freed here (the leak checker sees it otherwise) */
    ASSERT_EQ(0, r_bytes_borrow(&rec, caller, sizeof caller));
    // Borrowing clears the ownership of the data but leaves the record's own ownership flag as it
    // was, so a later cleanup can tell the two apart.
    EXPECT_EQ(rec.flags, R_BYTES_OWNS_SELF | R_BYTES_BORROWED);
    unsigned char* data = nullptr;
    int32_t len = 0;
    ASSERT_EQ(0, r_bytes_get(&rec, &data, &len));
    EXPECT_EQ(data, caller);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(r_bytes_get_length(&rec), 3);

    /* An empty borrow, and what is refused. */
    ASSERT_EQ(0, r_bytes_borrow(&rec, nullptr, 0));
    // A null pointer is accepted together with length 0 and refused with any other length tried
    // here. A length of 0x80000000 is refused too: r_bytes_get hands lengths out as int32_t, which
    // cannot hold it.
    EXPECT_EQ(r_bytes_get_length(&rec), 0);
    EXPECT_EQ(R_ERROR_NULL_ARG, r_bytes_borrow(&rec, nullptr, 1));
    EXPECT_EQ(R_ERROR_BAD_LENGTH, r_bytes_borrow(&rec, caller, 0x80000000u));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_bytes_borrow(nullptr, caller, 1));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_bytes_get(&rec, nullptr, &len));
}

// The whole length of an element at the start of the data, definite or
// indefinite; indefinite elements are walked to their end-of-contents.
TEST(BerElement, WholeLengths) {
    // 140 nested indefinite SEQUENCEs, each properly closed, so the depth is the one thing that
    // can make this input fail.
    const std::string deep = [] {
        std::string open, close;
        for (int i = 0; i < 140; ++i) {
            open += "3080";
            close += "0000";
        }
        return open + close;
    }();
    struct Case {
        const char* what;
        std::string in;
        int status;
        uint32_t total;
    };
    // The total runs from the first identifier octet to the end of the element, including
    // end-of-contents, and ignores what follows. In the long-form row the 256 letters are 128
    // octets, and with the three header octets the total is 131. The nested indefinite row adds up
    // to 2 + 2 + 3 + 2 + 2 = 11.
    const Case cases[] = {
        {"definite", "3003020101", 0, 5},
        {"definite, data after it", "3003020101ffff", 0, 5},
        {"long-form length", "048180" + std::string(256, 'a'), 0, 131},
        {"indefinite", "30800201010000", 0, 7},
        {"indefinite, data after it", "30800201010000020100", 0, 7},
        {"nested indefinite", "3080308002010100000000", 0, 11},
        {"indefinite holding definite ones",
         "a0803003020101040100"
         "0000",
         0, 12},
        {"constructed octet string in pieces",
         "2480040161040162"
         "0000",
         0, 10},
        {"indefinite without its end", "3080020101", R_ERROR_FAILED, 0},
        {"inner element overruns the data",
         "3080020501"
         "0000",
         R_ERROR_FAILED, 0},
        {"indefinite primitive", "04800000", R_ERROR_FAILED, 0},
        {"inner indefinite primitive",
         "308004800000"
         "0000",
         R_ERROR_FAILED, 0},
        {"too deep", deep, R_ERROR_FAILED, 0},
        {"header cut short", "30", R_ERROR_FAILED, 0},
        {"length of five octets", "30850100000000", R_ERROR_FAILED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes in = hex(c.in);
        R_BER_VALUE v;
        memset(&v, 0, sizeof v);
        uint32_t total = 0;
        // Unlike the header reader with its separate small status numbers, this call reports each
        // of the malformed inputs listed here as R_ERROR_FAILED.
        EXPECT_EQ(c.status, r_ber_element_length(&v, in.data(), in.size(), &total));
        if (c.status == 0) {
            EXPECT_EQ(c.total, total);
        }
    }
    R_BER_VALUE v;
    memset(&v, 0, sizeof v);
    const Bytes seq = hex("3003020101");
    EXPECT_EQ(R_ERROR_NULL_ARG, r_ber_element_length(nullptr, seq.data(), seq.size(), nullptr));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_ber_element_length(&v, nullptr, 5, nullptr));
}

TEST(BerElement, TagAndFormChecks) {
    struct Case {
        const char* in;
        uint32_t tag;
        int tag_status;
        int constructed_status;
    };
    // The tag check wants the universal class as well as the number, so a0 and 60 fail for tag 0
    // although their number is 0. The form is judged independently: 3003020101 fails against tag
    // 17 and still counts as constructed.
    const Case cases[] = {
        {"3003020101", 16, 0, 0},
        {"3003020101", 17, R_BER_STATUS_WRONG_TAG, 0},
        {"0401ff", 4, 0, R_ERROR_FAILED},
        {"2480040161"
         "0000",
         4, 0, 0},
        {"a003020101", 0, R_BER_STATUS_WRONG_CLASS, 0},
        {"6003020101", 0, R_BER_STATUS_WRONG_CLASS, 0},
        {"1f8148"
         "00",
         200, 0, R_ERROR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const Bytes in = hex(c.in);
        R_BER_VALUE v;
        memset(&v, 0, sizeof v);
        // This call fills v for the two checks below, so it has to come first. The total is not
        // needed, and a null pointer is accepted for it.
        ASSERT_EQ(0, r_ber_element_length(&v, in.data(), in.size(), nullptr));
        EXPECT_EQ(c.tag_status, ri_ber_check_tag(&v, c.tag));
        // The result is a status and not a truth value: 0 means constructed, and a primitive
        // element gives R_ERROR_FAILED.
        EXPECT_EQ(c.constructed_status, ri_ber_is_constructed(&v));
    }
    EXPECT_EQ(R_ERROR_NULL_ARG, ri_ber_check_tag(nullptr, 16));
    EXPECT_EQ(R_ERROR_NULL_ARG, ri_ber_is_constructed(nullptr));
}

}  // namespace
