// The attribute controls of EnvelopedData (unprotected attributes) and
// AuthEnvelopedData (authenticated and unauthenticated attributes) through
// the public surface. The OpenSSL library is the peer: it parses the
// attributes written here as X509_ATTRIBUTEs and decrypts the messages, and
// attributes it encodes are found here after reading its message.
#include "cms_public_fixture.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string.h>
#include <algorithm>
#include <string>

namespace {

using Bytes = std::vector<unsigned char>;

// The 16-octet key-encryption key of each message here. The library's recipient and the peer both
// use it, so either side can open what the other made.
const Bytes kAttrKek = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const Bytes kAttrKekId = {'a', 't', 't', 'r', '-', 'k', 'e', 'k'};
const Bytes kAttrContent = {'a', 't', 't', 'r', 'i', 'b', 'u', 't', 'e', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
// 1.2.3.4.5 and 1.2.3.4.6
const Bytes kOidA = {0x2a, 0x03, 0x04, 0x05};
// OIDs are held as contents octets, without the 06 tag and length. The first octet packs two arcs:
// 1 * 40 + 2 = 42 = 0x2a.
const Bytes kOidB = {0x2a, 0x03, 0x04, 0x06};
// contentType, messageDigest, Data
const Bytes kOidContentType = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03};
const Bytes kOidMessageDigest = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
// Gives a request an oid_len of 0, for the case that expects a missing OID to be refused.
const Bytes kNoOid;
const Bytes kOidData = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

// Takes the length rather than stopping at a zero octet, so a value such as 00 01 is compared
// whole.
std::string as_text(const unsigned char* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// A request; value is a literal (it must outlive the request), of len octets when given.
R_CMS_ATTR_REQ req(int cls, const Bytes& oid, int tag = 0, const char* value = "", size_t len = std::string::npos) {
    // A request made afresh starts a search at the first attribute of its class. Tests therefore
    // build a new one to search again, and reuse the old one to go on to the next match.
    R_CMS_ATTR_REQ r{};
    r.cls = cls;
    r.attr.oid = oid.data();
    r.attr.oid_len = static_cast<unsigned int>(oid.size());
    r.attr.tag = tag;
    r.attr.value = reinterpret_cast<const unsigned char*>(value);
    // strlen stops at the first zero octet, so "\x00\x01" would count as 0 octets; such a value
    // needs its length passed, here 2.
    r.attr.value_len = static_cast<unsigned int>(len == std::string::npos ? strlen(value) : len);
    return r;
}

using pubtest::tlv;

// The elements of a DER body, parsed by the peer's generic decoder (header and contents of each).
struct El {
    // The whole identifier octet with its class and constructed bits, so a constructed [1] appears
    // as 0xa1 and not as 1.
    int tag;
    Bytes whole, body;
};
// Splits one level only; callers go deeper by passing an element's body back in. Lengths must be
// definite: for an indefinite one ASN1_get_object reports length 0, and the contents would be
// taken for siblings.
std::vector<El> elements(const Bytes& body) {
    std::vector<El> out;
    const unsigned char* p = body.data();
    long left = static_cast<long>(body.size());
    while (left > 0) {
        const unsigned char* start = p;
        long len = 0;
        int tag = 0, cls = 0;
        // Moves p past the header to the contents. Bit 0x80 of the result marks an error,
        // including contents that would run past left, and then p and len cannot be used; the walk
        // stops with the elements found so far.
        const int r = ASN1_get_object(&p, &len, &tag, &cls, left);
        EXPECT_EQ(r & 0x80, 0);
        if (r & 0x80) break;
        El e;
        e.tag = start[0];
        e.body.assign(p, p + len);
        p += len;
        e.whole.assign(start, p);
        // Header and contents both count: 0c 03 'o' 'n' 'e' takes 5 octets off what is left.
        left -= static_cast<long>(p - start);
        out.push_back(e);
    }
    return out;
}

// The EnvelopedData fields of a ContentInfo.
std::vector<El> env_fields(const Bytes& msg) {
    // Goes down ContentInfo, its [0] wrapper and the EnvelopedData SEQUENCE, checking the element
    // count at each level. Another shape gives an empty vector, so callers must check the size
    // before using back() or an index.
    std::vector<El> ci = elements(msg);
    if (ci.size() != 1) return {};
    std::vector<El> parts = elements(ci[0].body);
    if (parts.size() != 2) return {};
    std::vector<El> inner = elements(parts[1].body);
    if (inner.size() != 1) return {};
    return elements(inner[0].body);
}

// Puts unprotected attributes ([1]) at the end of a ContentInfo's EnvelopedData.
// With indefinite, the [1] has an indefinite length.
Bytes with_attrs(const Bytes& msg, const Bytes& set_body, bool indefinite = false) {
    // Unlike env_fields this checks no counts, so msg must be a well-formed ContentInfo in
    // definite form, with no [1] of its own yet.
    std::vector<El> ci = elements(msg);
    std::vector<El> parts = elements(ci[0].body);
    std::vector<El> inner = elements(parts[1].body);
    // set_body is the attributes' encodings end to end, with no SET header: the implicit tag 0xa1
    // stands in place of the SET's own 0x31.
    Bytes env = inner[0].body, a = tlv(0xa1, set_body);
    if (indefinite) {
        // Length octet 0x80 opens the indefinite form, and the two zero octets added after the
        // attributes close it.
        a = {0xa1, 0x80};
        a.insert(a.end(), set_body.begin(), set_body.end());
        a.push_back(0);
        a.push_back(0);
    }
    env.insert(env.end(), a.begin(), a.end());
    // The longer EnvelopedData changes the length of each element around it, so the SEQUENCE, the
    // [0] and the ContentInfo are encoded anew from the inside out. Only the contentType in
    // parts[0] is reused as it was.
    Bytes ci_body = parts[0].whole, wrapped = tlv(0xa0, tlv(0x30, env));
    ci_body.insert(ci_body.end(), wrapped.begin(), wrapped.end());
    return tlv(0x30, ci_body);
}

class CmsAttrCtrlPublic : public CmsPublic {
protected:
    // Builds a message with cipher, content and one KEK recipient set but nothing encrypted yet,
    // so a test can add attributes before it calls R_CMS_ENVELOPED_encrypt. The caller frees the
    // result.
    R_CMS_CONTENT* message(unsigned int kind, int cipher) {
        R_CMS_CONTENT* env = nullptr;
        EXPECT_EQ(R_CMS_CONTENT_new(cms, kind, &env), R_ERROR_NONE);
        EXPECT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CIPHER, 0, &cipher), R_ERROR_NONE);
        R_ITEM c{static_cast<unsigned int>(kAttrContent.size()), const_cast<unsigned char*>(kAttrContent.data())};
        EXPECT_EQ(R_CMS_CONTENT_set_info(env, R_CMS_ENV_INFO_CONTENT, 0, &c), R_ERROR_NONE);
        R_CMS_RECIPIENT* r = kek();
        EXPECT_EQ(R_CMS_ENVELOPED_add_recipient(env, r), R_ERROR_NONE);
        // The local handle can go as soon as the recipient has been added; the message still
        // encrypts for that recipient later.
        R_CMS_RECIPIENT_free(r);
        return env;
    }
    // The key identifier is set along with the key because the peer picks the recipient by it in
    // ossl_decrypt_with_kek. The caller frees the result.
    R_CMS_RECIPIENT* kek() {
        R_CMS_RECIPIENT* r = nullptr;
        EXPECT_EQ(R_CMS_RECIPIENT_new(cms, R_CMS_RECIPIENT_KEKRI, &r), R_ERROR_NONE);
        R_ITEM k{static_cast<unsigned int>(kAttrKek.size()), const_cast<unsigned char*>(kAttrKek.data())};
        R_ITEM id{static_cast<unsigned int>(kAttrKekId.size()), const_cast<unsigned char*>(kAttrKekId.data())};
        EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK, 0, &k), R_ERROR_NONE);
        EXPECT_EQ(R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEY_ID, 0, &id), R_ERROR_NONE);
        return r;
    }
    // Reads a message here and decrypts it with the KEK: the status.
    int read_and_decrypt(const Bytes& msg, R_CMS_CONTENT** out) {
        *out = nullptr;
        // out is set to null first and keeps the parsed message even when a later step fails, so
        // the caller frees it whatever the status.
        int st = R_CMS_CONTENT_from_binary(cms, 0, static_cast<unsigned int>(msg.size()), msg.data(), out);
        if (st) return st;
        // the message's only recipient is given the KEK
        R_CMS_INDEXED ix{0, nullptr, 0, nullptr};
        // Asks for the recipient at index 0. The handle that comes back is used here but not
        // freed; the caller gets only the content to free.
        if ((st = R_CMS_CONTENT_get_info(*out, R_CMS_ENV_INFO_RECIPIENT, &ix)) != 0) return st;
        R_CMS_RECIPIENT* r = static_cast<R_CMS_RECIPIENT*>(ix.object);
        R_ITEM k{static_cast<unsigned int>(kAttrKek.size()), const_cast<unsigned char*>(kAttrKek.data())};
        // A message carries the KEK's identifier but not the KEK, so the key has to be supplied
        // before decryption can unwrap the content key.
        if ((st = R_CMS_RECIPIENT_set_info(r, R_CMS_RI_INFO_KEK, 0, &k)) != 0) return st;
        // For AuthEnvelopedData this status also covers the authentication tag, which is how a
        // changed authenticated attribute shows up.
        return R_CMS_ENVELOPED_decrypt(*out, r);
    }
};

bool ossl_decrypt_with_kek(const Bytes& msg, Bytes* content) {
    const unsigned char* p = msg.data();
    CMS_ContentInfo* ci = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(msg.size()));
    if (!ci) return false;
    // Selects the KEK recipient by identifier and unwraps the content key. CMS_decrypt below can
    // then be given no private key or certificate.
    bool ok = CMS_decrypt_set1_key(ci, const_cast<unsigned char*>(kAttrKek.data()), kAttrKek.size(),
                                   const_cast<unsigned char*>(kAttrKekId.data()), kAttrKekId.size()) == 1;
    BIO* out = BIO_new(BIO_s_mem());
    // CMS_BINARY keeps the content as it is, without text conversion. A failure above skips this
    // call but still reaches the frees below.
    ok = ok && CMS_decrypt(ci, nullptr, nullptr, nullptr, out, CMS_BINARY) == 1;
    if (ok) {
        BUF_MEM* m = nullptr;
        BIO_get_mem_ptr(out, &m);
        // Copies the plaintext out, since the buffer belongs to the BIO and goes with it.
        content->assign(m->data, m->data + m->length);
    }
    BIO_free(out);
    CMS_ContentInfo_free(ci);
    return ok;
}

// Unprotected attributes: added, found in order with resumption, removed;
// the peer parses each written attribute and still decrypts; the version
// follows whether there are any.
TEST_F(CmsAttrCtrlPublic, UnprotectedAttributesWrittenAndReadByPeer) {
    R_CMS_CONTENT* env = message(R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC);
    R_CMS_ATTR_REQ a1 = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA, V_ASN1_UTF8STRING, "first");
    R_CMS_ATTR_REQ b = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidB, V_ASN1_OCTET_STRING, "\x00\x01", 2);
    R_CMS_ATTR_REQ a2 = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA, V_ASN1_UTF8STRING, "second");
    // The list is now A "first", B, A "second", with another OID between the two A's, so a search
    // has to step over B to find the second.
    for (R_CMS_ATTR_REQ* r : {&a1, &b, &a2}) {
        ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_ADD, r), R_ERROR_NONE);
    }

    // two attributes of one OID are found one after the other
    R_CMS_ATTR_REQ f = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA);
    // The same request is input and output: the call fills in tag and value, and its next use goes
    // on after this match.
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NONE);
    EXPECT_EQ(f.attr.tag, V_ASN1_UTF8STRING);
    EXPECT_EQ(as_text(f.attr.value, f.attr.value_len), "first");
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NONE);
    EXPECT_EQ(as_text(f.attr.value, f.attr.value_len), "second");
    EXPECT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NOT_FOUND);
    // removing takes the first of the OID
    R_CMS_ATTR_REQ rm = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_REMOVE, &rm), R_ERROR_NONE);
    f = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NONE);
    EXPECT_EQ(as_text(f.attr.value, f.attr.value_len), "second");

    // Encrypts after the edits, with B and A "second" left in the list.
    ASSERT_EQ(R_CMS_ENVELOPED_encrypt(env), R_ERROR_NONE);
    const Bytes msg = encode(env);

    // the peer: version 2, and [1] holds b then a2 as attributes it parses
    std::vector<El> fields = env_fields(msg);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[0].body, Bytes{2});
    // The unprotected attributes are the last, optional field of EnvelopedData, so they are looked
    // for at the back.
    ASSERT_EQ(fields.back().tag, 0xa1);
    std::vector<El> attrs = elements(fields.back().body);
    ASSERT_EQ(attrs.size(), 2u);
    // The order of adding and the DER order of a SET OF agree here: B is encoded as 30 0c and A
    // "second" as 30 10, so B comes first by either rule.
    const char* want_oid[] = {"1.2.3.4.6", "1.2.3.4.5"};
    const std::string want_value[] = {std::string("\x00\x01", 2), "second"};
    const int want_type[] = {V_ASN1_OCTET_STRING, V_ASN1_UTF8STRING};
    for (size_t i = 0; i < attrs.size(); ++i) {
        // d2i moves the pointer it is given, so it gets a local one.
        const unsigned char* p = attrs[i].whole.data();
        X509_ATTRIBUTE* xa = d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(attrs[i].whole.size()));
        ASSERT_NE(xa, nullptr);
        char oid[32];
        // The final 1 asks for the dotted number even where the library knows a name for the OID.
        OBJ_obj2txt(oid, sizeof oid, X509_ATTRIBUTE_get0_object(xa), 1);
        EXPECT_STREQ(oid, want_oid[i]);
        ASSERT_EQ(X509_ATTRIBUTE_count(xa), 1);
        ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(xa, 0);
        // The type must be confirmed before asn1_string is read, because the value is a union.
        // That string belongs to xa, so it is compared before xa is freed.
        ASSERT_EQ(ASN1_TYPE_get(t), want_type[i]);
        EXPECT_EQ(as_text(ASN1_STRING_get0_data(t->value.asn1_string),
                          static_cast<size_t>(ASN1_STRING_length(t->value.asn1_string))),
                  want_value[i]);
        X509_ATTRIBUTE_free(xa);
    }
    Bytes back;
    ASSERT_TRUE(ossl_decrypt_with_kek(msg, &back));
    EXPECT_EQ(back, kAttrContent);

    // without attributes the kekri message is still version 2 (kekri is version 4), but no [1] is written
    for (const Bytes* oid : {&kOidA, &kOidB}) {
        R_CMS_ATTR_REQ r = req(R_CMS_ATTR_CLASS_UNPROTECTED, *oid);
        // One attribute of each OID is left, so the first removal succeeds and the second finds
        // nothing.
        ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_REMOVE, &r), R_ERROR_NONE);
        EXPECT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_REMOVE, &r), R_ERROR_NOT_FOUND);
    }
    // The message is encoded again without being encrypted again: unprotected attributes lie
    // outside the encrypted content and can change after it.
    fields = env_fields(encode(env));
    // env_fields gives an empty vector for a message it cannot take apart, and back() on that
    // would be undefined.
    ASSERT_FALSE(fields.empty());
    EXPECT_NE(fields.back().tag, 0xa1);
    R_CMS_CONTENT_free(env);
}

// A message the peer made, with attributes the peer encoded (one of two
// values): the controls find them and the content still decrypts.
TEST_F(CmsAttrCtrlPublic, PeerAttributesFoundHere) {
    // With CMS_PARTIAL the structure is left open, so the KEK recipient can be added before
    // CMS_final encrypts the content.
    CMS_ContentInfo* ci = CMS_encrypt(nullptr, nullptr, EVP_aes_256_cbc(), CMS_BINARY | CMS_PARTIAL);
    ASSERT_NE(ci, nullptr);
    // The add0 call below takes ownership of both buffers and the peer later frees them, so they
    // must come from OpenSSL's allocator and not point into the constants.
    unsigned char* key = static_cast<unsigned char*>(OPENSSL_memdup(kAttrKek.data(), kAttrKek.size()));
    unsigned char* id = static_cast<unsigned char*>(OPENSSL_memdup(kAttrKekId.data(), kAttrKekId.size()));
    // With NID_undef the peer picks the AES key wrap from the key's length; 16 octets give the
    // AES-128 wrap.
    ASSERT_NE(
        CMS_add0_recipient_key(ci, NID_undef, key, kAttrKek.size(), id, kAttrKekId.size(), nullptr, nullptr, nullptr),
        nullptr);
    BIO* in = BIO_new_mem_buf(kAttrContent.data(), static_cast<int>(kAttrContent.size()));
    ASSERT_EQ(CMS_final(ci, in, nullptr, CMS_BINARY), 1);
    BIO_free(in);
    unsigned char* der = nullptr;
    // A null der makes the encoder allocate the buffer, which is copied and then released with
    // OPENSSL_free.
    const int n = i2d_CMS_ContentInfo(ci, &der);
    ASSERT_GT(n, 0);
    const Bytes plain_msg(der, der + n);
    OPENSSL_free(der);
    CMS_ContentInfo_free(ci);

    ASN1_OBJECT* oa = OBJ_txt2obj("1.2.3.4.5", 1);
    ASN1_OBJECT* ob = OBJ_txt2obj("1.2.3.4.6", 1);
    X509_ATTRIBUTE* xa =
        X509_ATTRIBUTE_create_by_OBJ(nullptr, oa, V_ASN1_IA5STRING, reinterpret_cast<const unsigned char*>("peer"), 4);
    X509_ATTRIBUTE* xb =
        X509_ATTRIBUTE_create_by_OBJ(nullptr, ob, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>("one"), 3);
    // Adds a second value to xb next to "one", so its SET holds two elements and no single tag can
    // describe them.
    ASSERT_EQ(X509_ATTRIBUTE_set1_data(xb, V_ASN1_UTF8STRING, "two", 3), 1);
    Bytes set_body;
    for (X509_ATTRIBUTE* x : {xa, xb}) {
        unsigned char* q = nullptr;
        const int m = i2d_X509_ATTRIBUTE(x, &q);
        // Appends the bare encodings one after the other, the form with_attrs expects.
        set_body.insert(set_body.end(), q, q + m);
        OPENSSL_free(q);
        X509_ATTRIBUTE_free(x);
    }
    ASN1_OBJECT_free(oa);
    ASN1_OBJECT_free(ob);
    const Bytes msg = with_attrs(plain_msg, set_body);
    Bytes back;
    ASSERT_TRUE(ossl_decrypt_with_kek(msg, &back));  // the peer accepts it as well-formed

    R_CMS_CONTENT* env = nullptr;
    ASSERT_EQ(read_and_decrypt(msg, &env), R_ERROR_NONE);
    R_ITEM got{0, nullptr};
    ASSERT_EQ(R_CMS_CONTENT_get_info(env, R_CMS_ENV_INFO_CONTENT, &got), R_ERROR_NONE);
    EXPECT_EQ(Bytes(got.data, got.data + got.len), kAttrContent);

    R_CMS_ATTR_REQ f = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NONE);
    EXPECT_EQ(f.attr.tag, V_ASN1_IA5STRING);
    EXPECT_EQ(as_text(f.attr.value, f.attr.value_len), "peer");
    // The reused request goes on after its match, and the message has only one attribute with this
    // OID.
    EXPECT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NOT_FOUND);
    // two values: handed out as the SET's contents
    f = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidB);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NONE);
    // Tag 0 tells the caller that value holds the SET's contents with their own headers, not the
    // contents of one value.
    EXPECT_EQ(f.attr.tag, 0);
    // Two UTF8String elements of 5 octets each, 10 in all: header 0c 03 and then the text.
    const Bytes two = {0x0c, 0x03, 'o', 'n', 'e', 0x0c, 0x03, 't', 'w', 'o'};
    EXPECT_EQ(Bytes(f.attr.value, f.attr.value + f.attr.value_len), two);
    // written back as read
    EXPECT_EQ(encode(env), msg);
    R_CMS_CONTENT_free(env);

    // the same attributes in a [1] of indefinite length: found alike, and written back whole in definite form
    const Bytes indef = with_attrs(plain_msg, set_body, true);
    ASSERT_EQ(read_and_decrypt(indef, &env), R_ERROR_NONE);
    f = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NONE);
    EXPECT_EQ(as_text(f.attr.value, f.attr.value_len), "peer");
    // Equal to msg, not to indef: the attributes take 36 octets, so a1 80 ... 00 00 comes back as
    // a1 24 and the lengths around it are definite too.
    EXPECT_EQ(encode(env), msg);
    R_CMS_CONTENT_free(env);

    // one value whose identifier octet is 0 cannot be told by its tag: it is handed out as the SET's contents
    // and written back unchanged
    const Bytes odd_value = {0x00, 0x02, 'z', 'z'};
    // Builds the attribute by hand as SEQUENCE { OID, SET { 00 02 'z' 'z' } }. Its value has
    // identifier octet 0, the same number that marks raw SET contents in a request.
    const Bytes odd = with_attrs(plain_msg, tlv(0x30, [&] {
                                     Bytes b = tlv(0x06, kOidA), v = tlv(0x31, odd_value);
                                     b.insert(b.end(), v.begin(), v.end());
                                     return b;
                                 }()));
    ASSERT_EQ(read_and_decrypt(odd, &env), R_ERROR_NONE);
    f = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NONE);
    EXPECT_EQ(f.attr.tag, 0);
    EXPECT_EQ(Bytes(f.attr.value, f.attr.value + f.attr.value_len), odd_value);
    EXPECT_EQ(encode(env), odd);
    R_CMS_ATTR_REQ other = req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidB, V_ASN1_UTF8STRING, "x");
    // Adding and then removing an unrelated attribute leaves the same list but makes it an edited
    // one.
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_ADD, &other), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_REMOVE, &other), R_ERROR_NONE);
    EXPECT_EQ(encode(env), odd);  // rewritten from the parsed list, the value is still whole
    R_CMS_CONTENT_free(env);
}

// Authenticated attributes: a caller's attribute brings contentType with it
// for Data; both are authenticated (altering one breaks the tag); the
// unauthenticated list is kept apart and may change freely.
TEST_F(CmsAttrCtrlPublic, AuthenticatedAttributesProtectTheContent) {
    {
        // Data and no attributes: none are written
        R_CMS_CONTENT* env = message(R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_128_GCM);
        ASSERT_EQ(R_CMS_ENVELOPED_encrypt(env), R_ERROR_NONE);
        R_CMS_CONTENT* read = nullptr;
        // Reads the encoded message back, so the search below looks at what was written and not at
        // the state of env.
        ASSERT_EQ(read_and_decrypt(encode(env), &read), R_ERROR_NONE);
        R_CMS_ATTR_REQ f = req(R_CMS_ATTR_CLASS_AUTH, kOidContentType);
        EXPECT_EQ(R_CMS_CONTENT_ctrl(read, R_CMS_CTRL_ATTR_FIND, &f), R_ERROR_NOT_FOUND);
        R_CMS_CONTENT_free(read);
        R_CMS_CONTENT_free(env);
    }
    R_CMS_CONTENT* env = message(R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_256_GCM);
    R_CMS_ATTR_REQ a = req(R_CMS_ATTR_CLASS_AUTH, kOidA, V_ASN1_UTF8STRING, "bound");
    R_CMS_ATTR_REQ u = req(R_CMS_ATTR_CLASS_UNAUTH, kOidB, V_ASN1_UTF8STRING, "loose");
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_ADD, &a), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_ADD, &u), R_ERROR_NONE);
    ASSERT_EQ(R_CMS_ENVELOPED_encrypt(env), R_ERROR_NONE);
    const Bytes msg = encode(env);
    R_CMS_CONTENT_free(env);

    R_CMS_CONTENT* read = nullptr;
    ASSERT_EQ(read_and_decrypt(msg, &read), R_ERROR_NONE);
    R_CMS_ATTR_REQ ct = req(R_CMS_ATTR_CLASS_AUTH, kOidContentType);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(read, R_CMS_CTRL_ATTR_FIND, &ct), R_ERROR_NONE);
    EXPECT_EQ(ct.attr.tag, V_ASN1_OBJECT);
    // An OBJECT IDENTIFIER value is handed out as its contents octets, so it compares with
    // kOidData without a 06 09 header.
    EXPECT_EQ(Bytes(ct.attr.value, ct.attr.value + ct.attr.value_len), kOidData);
    R_CMS_ATTR_REQ fa = req(R_CMS_ATTR_CLASS_AUTH, kOidA);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(read, R_CMS_CTRL_ATTR_FIND, &fa), R_ERROR_NONE);
    EXPECT_EQ(as_text(fa.attr.value, fa.attr.value_len), "bound");
    R_CMS_ATTR_REQ fu = req(R_CMS_ATTR_CLASS_UNAUTH, kOidB);
    ASSERT_EQ(R_CMS_CONTENT_ctrl(read, R_CMS_CTRL_ATTR_FIND, &fu), R_ERROR_NONE);
    EXPECT_EQ(as_text(fu.attr.value, fu.attr.value_len), "loose");
    // The OID that was just found in the unauthenticated class is looked up in the authenticated
    // one; finding it there would mean the two lists are mixed.
    R_CMS_ATTR_REQ in_auth = req(R_CMS_ATTR_CLASS_AUTH, kOidB);
    EXPECT_EQ(R_CMS_CONTENT_ctrl(read, R_CMS_CTRL_ATTR_FIND, &in_auth), R_ERROR_NOT_FOUND);
    R_CMS_CONTENT_free(read);

    // one octet of the authenticated attribute's value changed: the tag check fails
    const std::string bound = "bound";
    Bytes bad = msg;
    // The attribute can be found by its text because authenticated attributes are not encrypted.
    // Flipping the low bit turns 'b' (0x62) into 'c' (0x63), which keeps the lengths, so the
    // message still parses and the damage is left for the tag check.
    auto at = std::search(bad.begin(), bad.end(), bound.begin(), bound.end());
    ASSERT_NE(at, bad.end());
    *at ^= 0x01;
    EXPECT_NE(read_and_decrypt(bad, &read), R_ERROR_NONE);
    // Freed after the failure as well, since read_and_decrypt leaves a message that parsed in
    // read.
    R_CMS_CONTENT_free(read);
    // the unauthenticated one may change
    const std::string loose = "loose";
    // Starts again from the good message, so the only change is the one to "loose". The assignment
    // also makes the old iterator unusable, hence the new search.
    bad = msg;
    at = std::search(bad.begin(), bad.end(), loose.begin(), loose.end());
    ASSERT_NE(at, bad.end());
    *at ^= 0x01;
    // The same kind of one-bit change is accepted here, because the tag does not cover this list.
    EXPECT_EQ(read_and_decrypt(bad, &read), R_ERROR_NONE);
    R_CMS_CONTENT_free(read);
}

// The stream writer carries no attributes: a message holding any is refused
// rather than written without them.
TEST_F(CmsAttrCtrlPublic, StreamWriterRefusesAttributes) {
    // Each row pairs a message kind with a cipher and an attribute class that kind accepts, so
    // adding the attribute succeeds and only the writer can refuse.
    const struct {
        unsigned int kind;
        int cipher;
        int cls;
    } cases[] = {
        {R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC, R_CMS_ATTR_CLASS_UNPROTECTED},
        {R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_128_GCM, R_CMS_ATTR_CLASS_AUTH},
        {R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_128_GCM, R_CMS_ATTR_CLASS_UNAUTH},
    };
    for (const auto& c : cases) {
        // The run without an attribute is the control: the same message then streams to the end,
        // so the -1 of the other run comes from the attribute.
        for (bool with_attr : {false, true}) {
            R_CMS_CONTENT* env = message(c.kind, c.cipher);
            R_CMS_ATTR_REQ a = req(c.cls, kOidA, V_ASN1_UTF8STRING, "kept");
            if (with_attr) {
                ASSERT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_ADD, &a), R_ERROR_NONE);
            }
            R_BIO* sink = R_BIO_new_mem();
            R_BIO* w = nullptr;
            // The writer is created even when the message holds attributes; the refusal comes with
            // the first write.
            ASSERT_EQ(R_CMS_CONTENT_bio_new(env, 0, sink, &w), R_ERROR_NONE);
            const int n = R_BIO_write(w, kAttrContent.data(), static_cast<int>(kAttrContent.size()));
            if (with_attr) {
                EXPECT_EQ(n, -1) << c.cls;
            } else {
                EXPECT_EQ(n, static_cast<int>(kAttrContent.size())) << c.cls;
                // The message is complete only once the writer is told to finish, so this result
                // is checked as well as the write count.
                EXPECT_EQ(R_BIO_ctrl(w, R_BIO_CTRL_FINISH, 0, nullptr), 1);
            }
            // The writer goes before the sink it writes to, and the sink needs its own free.
            R_BIO_free(w);
            R_BIO_free(sink);
            R_CMS_CONTENT_free(env);
        }
    }
}

// The statuses of the controls.
TEST_F(CmsAttrCtrlPublic, ErrorStatuses) {
    R_CMS_CONTENT* env = message(R_CMS_CONTENT_ENVELOPED, R_CR_ID_AES_128_CBC);
    R_CMS_CONTENT* auth = message(R_CMS_CONTENT_AUTH_ENVELOPED, R_CR_ID_AES_128_GCM);
    R_CMS_CONTENT* sd = nullptr;
    ASSERT_EQ(R_CMS_CONTENT_new(cms, R_CMS_CONTENT_SIGNED, &sd), R_ERROR_NONE);
    // The request is held by value so that each row has its own, which the control may write to.
    struct Case {
        const char* name;
        R_CMS_CONTENT* obj;
        int cmd;
        R_CMS_ATTR_REQ r;
        int want;
    } cases[] = {
        {"authenticated class on enveloped", env, R_CMS_CTRL_ATTR_ADD,
         req(R_CMS_ATTR_CLASS_AUTH, kOidA, V_ASN1_UTF8STRING, "x"), R_ERROR_BAD_VALUE},
        {"unprotected class on auth-enveloped", auth, R_CMS_CTRL_ATTR_ADD,
         req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA, V_ASN1_UTF8STRING, "x"), R_ERROR_BAD_VALUE},
        {"unknown class", env, R_CMS_CTRL_ATTR_FIND, req(7, kOidA), R_ERROR_BAD_VALUE},
        {"messageDigest authenticated", auth, R_CMS_CTRL_ATTR_ADD,
         req(R_CMS_ATTR_CLASS_AUTH, kOidMessageDigest, V_ASN1_OCTET_STRING, "0123"), R_ERROR_BAD_TYPE},
        {"remove absent", env, R_CMS_CTRL_ATTR_REMOVE, req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA), R_ERROR_NOT_FOUND},
        {"find absent", auth, R_CMS_CTRL_ATTR_FIND, req(R_CMS_ATTR_CLASS_UNAUTH, kOidA), R_ERROR_NOT_FOUND},
        {"values not whole elements", env, R_CMS_CTRL_ATTR_ADD,
         req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA, 0, "\x04\x05x", 3), R_ERROR_BAD_DATA},
        {"identifier of more than one octet", env, R_CMS_CTRL_ATTR_ADD,
         req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA, 0x1f, "x"), R_ERROR_BAD_VALUE},
        {"empty OID", env, R_CMS_CTRL_ATTR_ADD, req(R_CMS_ATTR_CLASS_UNPROTECTED, kNoOid, 4, "x"), R_ERROR_NULL_ARG},
        {"signed data has no attribute list", sd, R_CMS_CTRL_ATTR_ADD, req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA, 4, "x"),
         R_ERROR_NOT_SUPPORTED},
        {"other command", env, R_CMS_CTRL_ATTR_FIND + 1, req(R_CMS_ATTR_CLASS_UNPROTECTED, kOidA),
         R_ERROR_NOT_SUPPORTED},
    };
    // The rows share env and auth, so order matters: the absent cases hold only because each ADD
    // is refused and leaves the lists empty. In the malformed value, 04 05 announces 5 octets but
    // only one follows. Tag 0x1f has its low five bits all set, which in DER means that the tag
    // number continues in further octets.
    for (Case& c : cases) EXPECT_EQ(R_CMS_CONTENT_ctrl(c.obj, c.cmd, &c.r), c.want) << c.name;
    EXPECT_EQ(R_CMS_CONTENT_ctrl(env, R_CMS_CTRL_ATTR_ADD, nullptr), R_ERROR_NULL_ARG);
    // a refused messageDigest leaves the list empty: nothing is authenticated
    R_CMS_ATTR_REQ ct = req(R_CMS_ATTR_CLASS_AUTH, kOidContentType);
    // contentType is looked for because a successful ADD to this class would have brought it in,
    // as the test of authenticated attributes shows.
    EXPECT_EQ(R_CMS_CONTENT_ctrl(auth, R_CMS_CTRL_ATTR_FIND, &ct), R_ERROR_NOT_FOUND);
    R_CMS_CONTENT_free(sd);
    R_CMS_CONTENT_free(auth);
    R_CMS_CONTENT_free(env);
}

}  // namespace
