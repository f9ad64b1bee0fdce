// The item-list codec: attribute and attribute-set programs, attribute lists
// in DER (SET OF order checked against openssl), the authority key
// identifier, the CMS recipient-info and content-info programs, and the
// state export.
#include <string.h>

#include <algorithm>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "source/common/asn1/r_asn1_int.h"
#include "source/common/asn1/r_asn1_prog.h"
#include "toolkit/asn1/asn1_test_util.h"

using namespace asn1test;

namespace {

// Drives the item codec through the in-memory item list: DER goes in through a decode call or
// program, values are looked up by an (id, sub) pair, and the same list is usually encoded again
// and compared byte for byte with the input. Attribute lists take a second route, from a stack of
// entries to sorted DER and back, and the state export works on plain structs through a table of
// packed field words. The fixture owns one list per test; tests that need a clean set of items
// make a second list from the same memory context and free it themselves.
class Items : public MemFixture {
protected:
    void SetUp() override {
        // The base goes first because the list is made from its mem; TearDown runs in the opposite
        // order so that the list is gone before the memory context is.
        MemFixture::SetUp();
        list = r_item_list_new(mem);
    }
    void TearDown() override {
        r_item_list_free(list);
        MemFixture::TearDown();
    }
    // An item that is missing reads as "<absent>", while one present with zero length reads as an
    // empty string, so a test can tell the two apart.
    std::string item_hex(R_ITEM_LIST* l, int id, int sub) {
        R_ITEM it = {0, nullptr};
        if (r_item_list_get_item(l, id, sub, nullptr, &it, 0) != 0) return "<absent>";
        return to_hex(it.data, it.len);
    }
    // Numbers such as versions and counts are kept in the record's len field instead of in data,
    // hence the read of rec->len. A missing item gives -1, which keeps it apart from a stored 0
    // such as a version 0.
    int item_num(R_ITEM_LIST* l, int id, int sub) {
        R_ITEM_RECORD* rec = nullptr;
        return r_item_list_find(l, id, sub, nullptr, &rec, 0) == 0 ? rec->len : -1;
    }
    // Encodes in two passes: a null output only measures, then a buffer of exactly that size is
    // filled. When measuring fails the result is empty and *status holds the code, so callers
    // check the status before they compare bytes.
    Bytes encode(const uint32_t* program, R_ITEM_LIST* l, int* status) {
        size_t len = 0;
        *status = r_asn1_encode_items(program, l, nullptr, &len, 0, mem);
        if (*status != 0) return {};
        Bytes out(len);
        *status = r_asn1_encode_items(program, l, out.data(), &len, out.size(), mem);
        // Trims to the length the second pass reports, so a pass that wrote less than was measured
        // shows up as a mismatch instead of as trailing zeros.
        out.resize(len);
        return out;
    }
    R_ITEM_LIST* list = nullptr;
};

TEST_F(Items, AttributeWithConstructedValue) {
    // SEQUENCE { OID 2.5.29.17, SET { SEQUENCE { [2] "a" } } }
    Bytes in = tlv(0x30, cat({tlv(0x06, hex("551d11")), tlv(0x31, tlv(0x30, tlv(0x82, hex("616263"))))}));
    ASSERT_EQ(0, r_attr_decode(list, in.data(), in.size(), nullptr));
    EXPECT_EQ("551d11", item_hex(list, 114, 4));
    // The value is kept as a whole element, tag and length included: 30 05 in front of the five
    // bytes 82 03 61 62 63.
    EXPECT_EQ("30058203616263", item_hex(list, 114, 64));
    EXPECT_EQ(1, item_num(list, 115, 64));
    EXPECT_EQ(1, item_num(list, 114, 3));
}

TEST_F(Items, AttributeWithPrimitiveValuesRoundTrips) {
    // Two values of different string types in one SET, so the type has to be kept for each value
    // and not for the attribute.
    Bytes in =
        tlv(0x30,
            cat({tlv(0x06, hex("550403")), tlv(0x31, cat({tlv(0x0c, hex("616263")), tlv(0x13, hex("7a7a7a7a7a"))}))}));
    ASSERT_EQ(0, r_attr_decode(list, in.data(), in.size(), nullptr));
    EXPECT_EQ(2, item_num(list, 114, 3));
    R_ITEM_RECORD* v = nullptr;
    // Values are numbered upwards from sub 64, so 65 is the second one; its type is its tag, 0x13
    // = 19.
    ASSERT_EQ(0, r_item_list_find(list, 114, 65, nullptr, &v, 0));
    EXPECT_EQ(19, v->type);
    // The primitive first value leaves no item at (115, 64), where the constructed value of the
    // test above left a 1.
    EXPECT_EQ(-1, item_num(list, 115, 64));
    Bytes buf(64);
    size_t len = buf.size();
    ASSERT_EQ(0, r_attr_encode(list, buf.data(), &len, buf.size()));
    buf.resize(len);
    EXPECT_EQ(to_hex(in), to_hex(buf));
    // no value: status 1
    R_ITEM_LIST* empty = r_item_list_new(mem);
    // Offset 4 skips the SEQUENCE header and the OID header, two bytes each, leaving the three OID
    // bytes 55 04 03. The list then has a type but no value.
    r_item_list_add(empty, 114, 4, 0, in.data() + 4, 3, 0);
    len = 0;
    EXPECT_EQ(1, r_attr_encode(empty, nullptr, &len, 0));
    r_item_list_free(empty);
}

// Builds an entry that borrows the bytes of key and value, so both must outlive it: pass named
// vectors, not temporaries. The memset leaves the fields not set here, kind among them, at zero.
R_ATTR_ENTRY entry(const Bytes& key, int type, const Bytes& value) {
    R_ATTR_ENTRY e;
    memset(&e, 0, sizeof(e));
    e.key = const_cast<unsigned char*>(key.data());
    e.key_len = (int)key.size();
    e.value_type = type;
    e.value = const_cast<unsigned char*>(value.data());
    e.value_len = (int)value.size();
    return e;
}

// The attributes in insertion order CN, C, emailAddress come out in DER SET
// OF order (X.690 11.6), byte for byte as openssl sorts them.
TEST_F(Items, AttributeListSortsLikeOpenssl) {
    Bytes expected = read_file(data_path("attr_set.der"));
    ASSERT_FALSE(expected.empty());
    R_PTR_STACK* attrs = nullptr;
    ASSERT_EQ(0, r_attr_list_new(mem, &attrs));
    Bytes cn = hex("550403"), c = hex("550406"), email = hex("2a864886f70d010901");
    std::string cn_value = "a longer common name value", c_value = "DE", email_value = "x@y.z";
    Bytes v1(cn_value.begin(), cn_value.end()), v2(c_value.begin(), c_value.end()),
        v3(email_value.begin(), email_value.end());
    R_ATTR_ENTRY e1 = entry(cn, 12, v1), e2 = entry(c, 19, v2), e3 = entry(email, 22, v3);
    ASSERT_EQ(0, r_attr_add(attrs, -1, 0, 0, &e1));
    ASSERT_EQ(0, r_attr_add(attrs, -1, 0, 0, &e2));
    ASSERT_EQ(0, r_attr_add(attrs, -1, 0, 0, &e3));

    size_t len = 0;
    ASSERT_EQ(0, r_attr_list_encode(attrs, mem, nullptr, &len, 1, 0));
    ASSERT_EQ(expected.size(), len);
    Bytes out(len);
    // The short length has its own variable so that the failing call cannot disturb len, which the
    // next call passes in again.
    size_t small = len - 1;
    EXPECT_EQ(R_ERROR_BUFFER_TOO_SMALL, r_attr_list_encode(attrs, mem, out.data(), &small, 1, 0));
    ASSERT_EQ(0, r_attr_list_encode(attrs, mem, out.data(), &len, 1, 0));
    // After the shared tag 30 the length byte decides the order: C has 0b, emailAddress 14 and CN
    // 23, so the three come out in that order although CN was added first.
    EXPECT_EQ(to_hex(expected), to_hex(out));

    // unsorted keeps insertion order: CN first
    ASSERT_EQ(0, r_attr_list_encode(attrs, mem, out.data(), &len, 0, 0));
    // Nine bytes are enough to see which attribute leads: a0 48 is the outer header, 30 23 the CN
    // attribute's header and 06 03 55 04 03 its OID.
    EXPECT_EQ("a04830230603550403", to_hex(out).substr(0, 18));

    // and it decodes back into the same entries
    R_PTR_STACK* back = nullptr;
    ASSERT_EQ(0, r_attr_list_new(mem, &back));
    // The 7 is no part of the DER: it is a label given by the caller that comes back as the
    // entry's kind.
    ASSERT_EQ(0, r_attr_list_decode(expected.data(), expected.size(), mem, 7, back));
    ASSERT_EQ(3, back->count);
    R_ATTR_ENTRY* first = nullptr;
    ASSERT_EQ(0, r_attr_get(back, 0, &first));
    EXPECT_EQ("550406", to_hex(first->key, first->key_len));
    EXPECT_EQ(19, first->value_type);
    EXPECT_EQ(7, first->kind);
    EXPECT_EQ("4445", to_hex(first->value, first->value_len));

    EXPECT_EQ(R_ERROR_NULL_ARG, r_attr_list_encode(nullptr, mem, nullptr, &len, 1, 0));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_attr_list_encode(attrs, mem, nullptr, nullptr, 1, 0));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_attr_list_decode(nullptr, 0, mem, 0, back));
    r_attr_list_free(back);
    r_attr_list_free(attrs);
}

TEST_F(Items, AttributeListOrderAndEdges) {
    R_PTR_STACK* attrs = nullptr;
    ASSERT_EQ(0, r_attr_list_new(mem, &attrs));
    size_t len = 0;
    EXPECT_EQ(1, r_attr_list_encode(attrs, mem, nullptr, &len, 1, 0));  // empty list
    // a shorter element sorts first on a common prefix; a pre-encoded value
    // (type 0) is written as it is
    Bytes key = hex("550403"), a = hex("61"), ab = hex("6162"), pre = hex("0c0178");
    // All three share one key, so only the values can decide the order. e3 carries its own tag and
    // length, 0c 01 78, which must not be wrapped a second time.
    R_ATTR_ENTRY e1 = entry(key, 4, ab), e2 = entry(key, 4, a), e3 = entry(key, 0, pre);
    ASSERT_EQ(0, r_attr_add(attrs, -1, 0, 0, &e1));
    ASSERT_EQ(0, r_attr_add(attrs, -1, 0, 0, &e2));
    ASSERT_EQ(0, r_attr_add(attrs, -1, 0, 0, &e3));
    Bytes out(128);
    len = out.size();
    ASSERT_EQ(0, r_attr_list_encode(attrs, mem, out.data(), &len, 1, 5));
    out.resize(len);
    // The last argument, 5, becomes the outer tag a5, and 25 is 12 + 12 + 13 bytes. The two 300a
    // elements are equal up to the value's tag, where 04 sorts before 0c; the 300b element is last
    // by its length byte.
    EXPECT_EQ(
        "a5"
        "25"
        "300a"
        "0603550403"
        "3103"
        "040161"
        "300a"
        "0603550403"
        "3103"
        "0c0178"
        "300b"
        "0603550403"
        "3104"
        "04026162",
        to_hex(out));
    r_attr_list_free(attrs);
}

TEST_F(Items, AttributeSetDecodeAndEncode) {
    Bytes in = read_file(data_path("attr_set.der"));
    ASSERT_EQ(0, r_attr_set_decode(list, in.data(), in.size(), nullptr));
    EXPECT_EQ(3, item_num(list, 114, 1));
    // Sub 32 holds the first attribute as a whole element: past the two-byte outer header, a
    // two-byte SEQUENCE header and 11 bytes of contents make 13.
    EXPECT_EQ(to_hex(in.data() + 2, 13), item_hex(list, 114, 32));
    r_item_list_add(list, 114, 2, 0, nullptr, 0, 0);
    Bytes out(in.size());
    size_t len = out.size();
    ASSERT_EQ(0, r_attr_set_encode(list, out.data(), &len, out.size()));
    EXPECT_EQ(to_hex(in), to_hex(out));
    // an element that is not a SEQUENCE, and a primitive outer element
    R_ITEM_LIST* l2 = r_item_list_new(mem);
    Bytes bad = hex("a003020101");
    EXPECT_EQ(R_ERROR_FAILED, r_attr_set_decode(l2, bad.data(), bad.size(), nullptr));
    Bytes prim = hex("0400");
    EXPECT_EQ(R_ERROR_FAILED, r_attr_set_decode(l2, prim.data(), prim.size(), nullptr));
    r_item_list_free(l2);
}

// The authority key identifier of the test certificate (made by openssl):
// only the [0] key identifier is present, and it equals the subject key
// identifier of the same self-signed certificate.
TEST_F(Items, AuthorityKeyIdentifier) {
    Bytes cert = read_file(data_path("cert.der"));
    // The OIDs are given with their tag and length, 06 03, which makes a chance match elsewhere in
    // the certificate less likely.
    Bytes aki_oid = hex("0603551d23"), ski_oid = hex("0603551d0e");
    // Finds an extension by searching the raw certificate for its OID, without parsing the
    // structure, and returns the contents of the OCTET STRING after it, or nothing when the OID
    // does not occur. The length is read as a single byte, so this works only for extension values
    // shorter than 128 bytes.
    auto find_value = [&](const Bytes& oid) -> Bytes {
        auto at = std::search(cert.begin(), cert.end(), oid.begin(), oid.end());
        if (at == cert.end()) return {};
        at += oid.size();
        if (*at == 0x01) at += 3;  // critical BOOLEAN
        // OCTET STRING wrapping the extension value
        size_t len = at[1];
        return Bytes(at + 2, at + 2 + len);
    };
    Bytes aki = find_value(aki_oid), ski = find_value(ski_oid);
    ASSERT_FALSE(aki.empty());
    ASSERT_FALSE(ski.empty());
    ASSERT_EQ(0, r_aki_decode(list, aki.data(), aki.size(), nullptr));
    // The subject key identifier is itself an OCTET STRING inside the extension value; dropping
    // four hex characters removes its tag and length, leaving the bare identifier that the [0]
    // field carries.
    EXPECT_EQ(to_hex(ski).substr(4), item_hex(list, 98, 1));
    EXPECT_EQ("<absent>", item_hex(list, 98, 2));

    // all three parts; the issuer is the Name inside directoryName [4]
    Bytes name = tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, hex("550403")), tlv(0x0c, hex("697373756572"))}))));
    // A name of another form, tag 86, stands before the directoryName, so the decoder has to pass
    // over it to reach the issuer.
    Bytes full = tlv(0x30, cat({tlv(0x80, hex("aabb")), tlv(0xa1, cat({tlv(0x86, hex("61")), tlv(0xa4, name)})),
                                tlv(0x82, hex("05"))}));
    R_ITEM_LIST* l2 = r_item_list_new(mem);
    ASSERT_EQ(0, r_aki_decode(l2, full.data(), full.size(), nullptr));
    EXPECT_EQ("aabb", item_hex(l2, 98, 1));
    EXPECT_EQ(to_hex(name), item_hex(l2, 98, 2));
    EXPECT_EQ("05", item_hex(l2, 98, 3));
    r_item_list_free(l2);
}

TEST_F(Items, KeyTransportRecipientInfo) {
    // version 2, [0] subjectKeyIdentifier, rsaEncryption, encryptedKey
    Bytes rsa = tlv(0x30, cat({tlv(0x06, hex("2a864886f70d010101")), tlv(0x05, {})}));
    Bytes ski_form = tlv(0x30, cat({tlv(0x02, hex("02")), tlv(0x80, hex("010203")), rsa, tlv(0x04, hex("0a0b"))}));
    ASSERT_EQ(0,
              r_asn1_decode_items(r_cms_ktri_decode_program(), list, ski_form.data(), ski_form.size(), nullptr, mem));
    // The two ways to name a recipient use different subs: 7 for the key identifier, 2 and 3 for
    // issuer and serial number. Just one of these groups is filled by a decode.
    EXPECT_EQ(2, item_num(list, 116, 1));
    EXPECT_EQ("010203", item_hex(list, 116, 7));
    EXPECT_EQ("<absent>", item_hex(list, 116, 2));
    EXPECT_EQ("<absent>", item_hex(list, 116, 3));
    // The algorithm is kept as a whole element, header included, whereas the identifier and the
    // encrypted key are kept as contents only.
    EXPECT_EQ("300d06092a864886f70d0101010500", item_hex(list, 116, 5));
    EXPECT_EQ("0a0b", item_hex(list, 116, 6));
    int st = 0;
    Bytes out = encode(r_cms_ktri_encode_program(), list, &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(to_hex(ski_form), to_hex(out));  // writes 80 03 01 02 03

    // version 0 with issuerAndSerialNumber
    Bytes issuer = tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, hex("550403")), tlv(0x0c, hex("697373756572"))}))));
    Bytes ias = tlv(0x30, cat({tlv(0x02, hex("00")), tlv(0x30, cat({issuer, tlv(0x02, hex("010203"))})), rsa,
                               tlv(0x04, hex("0a0b"))}));
    // A fresh list, because a key identifier left over from the first form would stand beside the
    // issuer and serial number.
    R_ITEM_LIST* l2 = r_item_list_new(mem);
    ASSERT_EQ(0, r_asn1_decode_items(r_cms_ktri_decode_program(), l2, ias.data(), ias.size(), nullptr, mem));
    EXPECT_EQ(to_hex(issuer), item_hex(l2, 116, 2));
    EXPECT_EQ("010203", item_hex(l2, 116, 3));
    EXPECT_EQ("<absent>", item_hex(l2, 116, 7));
    out = encode(r_cms_ktri_encode_program(), l2, &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(to_hex(ias), to_hex(out));
    r_item_list_free(l2);
}

TEST_F(Items, KekRecipientInfoRoundTrips) {
    Bytes alg = tlv(0x30, tlv(0x06, hex("608648016503040105")));
    Bytes plain =
        tlv(0xa2, cat({tlv(0x02, hex("04")), tlv(0x30, tlv(0x04, hex("0102"))), alg, tlv(0x04, hex("0a0b"))}));
    // The second case adds the optional date and the optional further attribute to the key
    // identifier SEQUENCE; both must survive the round trip.
    Bytes dated =
        tlv(0xa2, cat({tlv(0x02, hex("04")),
                       tlv(0x30, cat({tlv(0x04, hex("0102")), tlv(0x18, hex("32303230313233313233353935395a")),
                                      tlv(0x30, cat({tlv(0x06, hex("2a0304")), tlv(0x05, {})}))})),
                       alg, tlv(0x04, hex("0a0b"))}));
    const Bytes cases[] = {plain, dated};
    for (const Bytes& in : cases) {
        SCOPED_TRACE(to_hex(in));
        R_ITEM_LIST* l = r_item_list_new(mem);
        int st = r_asn1_decode_items(r_cms_kekri_decode_program(), l, in.data(), in.size(), nullptr, mem);
        // FAIL returns from the test at once, so the list is freed by hand first; an ASSERT here
        // would leave it allocated.
        if (st != 0) {
            r_item_list_free(l);
            FAIL() << st;
        }
        EXPECT_EQ(4, item_num(l, 121, 1));
        EXPECT_EQ("0102", item_hex(l, 121, 2));
        EXPECT_EQ("0a0b", item_hex(l, 121, 4));
        Bytes out = encode(r_cms_kekri_encode_program(), l, &st);
        EXPECT_EQ(0, st);
        EXPECT_EQ(to_hex(in), to_hex(out));
        r_item_list_free(l);
    }
}

TEST_F(Items, ContentInfoEncode) {
    Bytes data_oid = hex("2a864886f70d010701"), content = hex("0403616263");
    r_item_list_add(list, 112, 16, 0, data_oid.data(), (int)data_oid.size(), 0);
    int st = 0;
    Bytes out = encode(r_cms_content_info_encode_program(), list, &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ("300b06092a864886f70d010701", to_hex(out));
    // Adding the content to the same list is the only change. The element is written as it stands
    // inside a [0] wrapper, a0 05, and the outer length grows from 0b to 12, that is from 11 to 18
    // bytes.
    r_item_list_add(list, 112, 17, 0, content.data(), (int)content.size(), 0);
    out = encode(r_cms_content_info_encode_program(), list, &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ("301206092a864886f70d010701a0050403616263", to_hex(out));
}

TEST_F(Items, AuthEnvelopedDataRoundTrips) {
    // version 0, one KTRI, content info with [0] content, mac
    Bytes rsa = tlv(0x30, cat({tlv(0x06, hex("2a864886f70d010101")), tlv(0x05, {})}));
    Bytes ktri = tlv(0x30, cat({tlv(0x02, hex("02")), tlv(0x80, hex("010203")), rsa, tlv(0x04, hex("0a0b"))}));
    Bytes eci = tlv(0x30, cat({tlv(0x06, hex("2a864886f70d010701")), tlv(0x30, tlv(0x06, hex("608648016503040106"))),
                               tlv(0x80, hex("010203"))}));
    Bytes body = hex("020100");
    body.push_back(0x31);
    // A single length byte is enough here because the recipient info is 29 bytes long; one of 128
    // bytes or more would need the long form. The same holds for the outer SEQUENCE below.
    body.push_back((unsigned char)ktri.size());
    body.insert(body.end(), ktri.begin(), ktri.end());
    body.insert(body.end(), eci.begin(), eci.end());
    Bytes mac = hex("0404deadbeef");
    body.insert(body.end(), mac.begin(), mac.end());
    Bytes in = {0x30, (unsigned char)body.size()};
    in.insert(in.end(), body.begin(), body.end());
    ASSERT_EQ(0, r_asn1_decode_items(r_cms_aed_decode_program(), list, in.data(), in.size(), nullptr, mem));
    EXPECT_EQ(0, item_num(list, 112, 18));
    EXPECT_EQ(1, item_num(list, 112, 40));
    // Recipients are kept undecoded, as whole elements starting at sub 512, with their number at
    // sub 40.
    EXPECT_EQ(to_hex(ktri), item_hex(list, 112, 512));
    EXPECT_EQ("2a864886f70d010701", item_hex(list, 112, 16));
    EXPECT_EQ("010203", item_hex(list, 112, 56));
    // The MAC is filed under id 102, apart from the other parts, which are under 112.
    EXPECT_EQ("deadbeef", item_hex(list, 102, 1));
    int st = 0;
    Bytes out = encode(r_cms_aed_encode_program(), list, &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(to_hex(in), to_hex(out));
    // without the outer SEQUENCE, stopping after the content info
    Bytes bare(in.begin() + 2, in.end() - mac.size());
    R_ITEM_LIST* l2 = r_item_list_new(mem);
    ASSERT_EQ(0, r_asn1_decode_items(r_cms_aed_decode_program(), l2, bare.data(), bare.size(), nullptr, mem));
    EXPECT_EQ("010203", item_hex(l2, 112, 56));
    EXPECT_EQ("<absent>", item_hex(l2, 102, 1));
    r_item_list_free(l2);
}

struct Inner {
    uint16_t a;
    uint8_t bytes[4];
};
// One member for each way of storing that the layout below uses. dyn has no length of its own:
// count gives it.
struct State {
    uint32_t count;
    uint8_t block[8];
    uint64_t wide;
    uint32_t words[3];
    unsigned char* dyn;
    Inner* inner;
};

// Packs one field description into 32 bits: kind in bits 0-3, the stored and in-memory widths less
// one in three bits each (so 1 to 8 bytes), relative in bit 10, the offset in bits 11-22 (below
// 4096) and the count from bit 23 (below 512). For example field(2, 4, 4, 0, 0) is 2 + 48 + 384 =
// 434.
constexpr uint32_t field(unsigned kind, unsigned stored, unsigned inmem, unsigned offset, unsigned count,
                         unsigned relative = 0) {
    return kind | ((stored - 1) << 4) | ((inmem - 1) << 7) | (relative << 10) | (offset << 11) | (count << 23);
}

TEST_F(Items, StateExportImport) {
    unsigned char dyn[3] = {7, 8, 9};
    Inner inner = {0x1234, {1, 2, 3, 4}};
    State s = {3, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708ull, {0x10, 0x20, 0x30}, dyn, &inner};
    // Entries are worked through in order, and the order matters: count has to come before dyn,
    // which takes its length from it, and the kind 5 entry switches to the struct behind inner, so
    // the offsets after it are those of Inner. The zero word ends the table.
    const uint32_t layout[] = {
        field(2, 4, 4, offsetof(State, count), 0),  // count, also the next field's count
        field(4, 1, 1, offsetof(State, dyn), 0),    // 3 bytes through a pointer, reallocated on import
        field(1, 8, 8, offsetof(State, block), 1), field(2, 8, 8, offsetof(State, wide), 1),
        field(6, 2, 4, offsetof(State, words), 3),  // stored divided by 4
        field(5, 1, 1, offsetof(State, inner), 0), field(2, 2, 2, offsetof(Inner, a), 1),
        field(1, 1, 1, offsetof(Inner, bytes), 4), 0,
    };
    uint32_t len = 0;
    ASSERT_EQ(0, r_obj_state_export(&s, layout, nullptr, &len, 0));
    // Each 2 is the length prefix of one field. Eight entries give seven prefixes, since following
    // the inner pointer writes nothing itself; the sum is 49.
    EXPECT_EQ(2 + 4 + 2 + 3 + 2 + 8 + 2 + 8 + 2 + 6 + 2 + 2 + 2 + 4, (int)len);
    Bytes out(len);
    ASSERT_EQ(0, r_obj_state_export(&s, layout, out.data(), &len, len));
    // Prefixes and numbers are written high byte first. The words 0x10, 0x20 and 0x30 are divided
    // by 4 and stored in two bytes each, as 0004, 0008 and 000c.
    EXPECT_EQ(
        "000400000003"
        "0003070809"
        "00080102030405060708"
        "00080102030405060708"
        "000600040008000c"
        "00021234"
        "000401020304",
        to_hex(out));
    uint32_t short_len = 0;
    // With room for one byte too few the call fails but still reports the full length needed, so a
    // caller can retry with a larger buffer.
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_obj_state_export(&s, layout, out.data(), &short_len, len - 1));
    EXPECT_EQ(len, short_len);

    Inner inner2 = {0, {0}};
    State t;
    memset(&t, 0, sizeof(t));
    // The import fills the struct that inner already points to, so the target must be supplied
    // beforehand; dyn, by contrast, may start as null and is allocated.
    t.inner = &inner2;
    uint32_t used = 0;
    ASSERT_EQ(0, r_obj_state_import(&t, layout, out.data(), len, &used, mem));
    EXPECT_EQ(len, used);
    EXPECT_EQ(3u, t.count);
    ASSERT_NE(nullptr, t.dyn);
    EXPECT_EQ(0, memcmp(dyn, t.dyn, 3));
    EXPECT_EQ(0, memcmp(s.block, t.block, 8));
    EXPECT_EQ(s.wide, t.wide);
    // The stored 8 is multiplied by 4 again on the way in.
    EXPECT_EQ(0x20u, t.words[1]);
    EXPECT_EQ(0x1234, inner2.a);
    EXPECT_EQ(0, memcmp(inner.bytes, inner2.bytes, 4));
    // The import allocated dyn from mem, so it goes back to the same context.
    R_MEM_free(mem, t.dyn);

    // a length prefix that disagrees with count x width
    Bytes bad = out;
    // Byte 1 is the low byte of the first prefix: it now claims 5 bytes for a single 4-byte count.
    bad[1] = 5;
    // The block was just freed; the pointer is cleared so that a later import cannot take it for a
    // live one to reallocate.
    t.dyn = nullptr;
    EXPECT_EQ(R_ERROR_NOT_AVAILABLE, r_obj_state_import(&t, layout, bad.data(), len, &used, mem));
    // input cut inside a field
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_obj_state_import(&t, layout, out.data(), 5, &used, mem));
}

}  // namespace
