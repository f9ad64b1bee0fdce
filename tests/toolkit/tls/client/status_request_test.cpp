// The status_request payload reader: responder identifiers and request
// extensions, the responder identifier forms, and every length that can run
// past what holds it. Names are DER from OpenSSL.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

#include "r_error.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_status_req.h"
#include "toolkit/tls/client/wire_bytes.h"

namespace tls_client_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds status_request payloads by hand and checks what the tls_ext_status_req functions read
// back from them. Small builders make single responder identifiers, and payload packs those and
// any extensions into two length-prefixed lists. The tests hand such bytes to the parser, hand
// single entries to the identifier reader, and last set a payload as the data of an extension
// object. A parsed object is freed by the test, after the pointers read from it have been
// compared.
Bytes name_der(const char* cn) {
    X509_NAME* n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    unsigned char* der = nullptr;
    // A null der makes i2d_X509_NAME allocate the buffer, so it has to be released with
    // OPENSSL_free once copied.
    int len = i2d_X509_NAME(n, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_NAME_free(n);
    return out;
}

// [1] around a Name, with a long-form length when asked.
Bytes by_name(const Bytes& name, bool long_form = false) {
    // Sized once and filled in place (gcc's bounds check misreads an insert behind a short list).
    bool lf = long_form || name.size() > 127;
    // Two bytes hold the tag and a short length, which reaches only 127. The long form takes four:
    // the tag, 0x82 and a two-byte length, so a 300-byte name starts A1 82 01 2C.
    size_t head = lf ? 4 : 2;
    Bytes e(head + name.size());
    e[0] = 0xA1;
    if (lf) {
        e[1] = 0x82;
        e[2] = static_cast<unsigned char>(name.size() >> 8);
        e[3] = static_cast<unsigned char>(name.size());
    } else {
        e[1] = static_cast<unsigned char>(name.size());
    }
    std::copy(name.begin(), name.end(), e.begin() + static_cast<long>(head));
    return e;
}

// A byKey identifier: tag, length, OCTET STRING header and a hash of hash_len bytes.
Bytes key_form(unsigned char fill, size_t hash_len) {
    // Filling everything first leaves only the four header bytes to overwrite. A 20-byte hash
    // gives A2 16 04 14, the outer length counting the OCTET STRING header too. Both lengths are
    // single short-form bytes, so hash_len must stay at 125 or below.
    Bytes e(4 + hash_len, fill);
    e[0] = 0xA2;
    e[1] = static_cast<unsigned char>(hash_len + 2);
    e[2] = 0x04;
    e[3] = static_cast<unsigned char>(hash_len);
    return e;
}

Bytes by_key(unsigned char fill) { return key_form(fill, 20); }

Bytes payload(const std::vector<Bytes>& responders, const std::vector<std::pair<unsigned, Bytes>>& exts) {
    // Each list is built apart because its byte length goes in front of it. With no responders and
    // no extensions the result is 01 00 00 00 00. put16 keeps only the low 16 bits, so a list must
    // stay within 65535 bytes.
    Bytes list, ext;
    for (const Bytes& r : responders) {
        put16(list, r.size());
        list.insert(list.end(), r.begin(), r.end());
    }
    for (const auto& [type, data] : exts) {
        put16(ext, type);
        put16(ext, data.size());
        ext.insert(ext.end(), data.begin(), data.end());
    }
    Bytes p = {1};
    put16(p, list.size());
    p.insert(p.end(), list.begin(), list.end());
    put16(p, ext.size());
    p.insert(p.end(), ext.begin(), ext.end());
    return p;
}

TEST(StatusRequest, ResponderIdentifiersAndExtensions) {
    Bytes name = name_der("responder");
    Bytes p = payload({by_name(name), by_key(0x5a)}, {{5, {0x30, 0x00}}, {0x1234, {}}});
    TLS_STATUS_REQ* req = nullptr;
    ASSERT_EQ(tls_ext_status_req_parse(p.data(), p.size(), &req), 0);
    ASSERT_EQ(tls_ext_status_req_responder_count(req), 2u);
    ASSERT_EQ(tls_ext_status_req_ext_count(req), 2u);
    const unsigned char* d = nullptr;
    size_t n = 0;
    int kind = 0;
    const unsigned char* id = nullptr;
    size_t id_len = 0;
    ASSERT_EQ(tls_ext_status_req_get_responder(req, 0, &d, &n), 0);
    // The reader strips the wrapping: for byName id is the Name inside the [1] tag, and for byKey
    // it is the 20 hash bytes without the OCTET STRING header.
    ASSERT_EQ(tls_ext_status_req_responder_id(d, n, &kind, &id, &id_len), 0);
    EXPECT_EQ(kind, TLS_RESPONDER_BY_NAME);
    EXPECT_EQ(Bytes(id, id + id_len), name);
    ASSERT_EQ(tls_ext_status_req_get_responder(req, 1, &d, &n), 0);
    ASSERT_EQ(tls_ext_status_req_responder_id(d, n, &kind, &id, &id_len), 0);
    EXPECT_EQ(kind, TLS_RESPONDER_BY_KEY);
    EXPECT_EQ(Bytes(id, id + id_len), Bytes(20, 0x5a));
    EXPECT_EQ(tls_ext_status_req_get_responder(req, 2, &d, &n), R_ERROR_BAD_RANGE);
    // An index that does not fit 16 bits gets a different error from one that is merely past the
    // last entry.
    EXPECT_EQ(tls_ext_status_req_get_responder(req, 65536, &d, &n), R_ERROR_BAD_VALUE);
    unsigned type = 0;
    ASSERT_EQ(tls_ext_status_req_get_ext(req, 0, &type, &d, &n), 0);
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(Bytes(d, d + n), (Bytes{0x30, 0x00}));
    ASSERT_EQ(tls_ext_status_req_get_ext(req, 1, &type, &d, &n), 0);
    EXPECT_EQ(type, 0x1234u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(tls_ext_status_req_get_ext(req, 2, &type, &d, &n), R_ERROR_BAD_RANGE);
    tls_ext_status_req_free(req);
}

TEST(StatusRequest, PayloadLengths) {
    struct Case {
        const char* name;
        Bytes p;
        int status;
        size_t responders;
    };
    Bytes one = payload({by_key(1)}, {});
    Bytes trailing = one;
    trailing.push_back(0xee);  // bytes after the extension list are ignored
    // The responder list is 4 bytes long, but its entry claims 9 and only 2 are left.
    Bytes entry_past = {1, 0, 4, 0, 9, 0, 0, 0, 0};
    // The extension list holds one bare header, type 5 with length 9, and no data after it.
    Bytes ext_past = {1, 0, 0, 0, 4, 0, 5, 0, 9};
    Bytes ext_len_past = {1, 0, 0, 0, 9, 0, 5};
    // A wrong status type or a list length that does not fit the payload gives R_ERROR_BAD_DATA,
    // while an entry that does not fit its own list gives R_ERROR_FAILED. The shortest nonempty
    // payload is 5 bytes, the type and two zero lengths, so four bytes are refused.
    const Case cases[] = {
        {"empty payload", {}, 0, 0},
        {"both lists empty", {1, 0, 0, 0, 0}, 0, 0},
        {"four bytes", {1, 0, 0, 0}, R_ERROR_BAD_DATA, 0},
        {"status type 2", {2, 0, 0, 0, 0}, R_ERROR_BAD_DATA, 0},
        {"responder list past the payload", {1, 0, 9, 0, 0}, R_ERROR_BAD_DATA, 0},
        {"entry past its list", entry_past, R_ERROR_FAILED, 0},
        {"entry header cut", {1, 0, 1, 0, 0, 0}, R_ERROR_FAILED, 0},
        {"extension list length missing", {1, 0, 2, 0, 0}, R_ERROR_BAD_DATA, 0},
        {"extension list past the payload", ext_len_past, R_ERROR_BAD_DATA, 0},
        {"extension past its list", ext_past, R_ERROR_FAILED, 0},
        {"one responder", one, 0, 1},
        {"trailing bytes", trailing, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from null lets the failure branch show that no object is handed out.
        TLS_STATUS_REQ* req = nullptr;
        ASSERT_EQ(tls_ext_status_req_parse(c.p.data(), c.p.size(), &req), c.status);
        if (c.status == 0) {
            EXPECT_EQ(tls_ext_status_req_responder_count(req), c.responders);
            tls_ext_status_req_free(req);
        } else {
            EXPECT_EQ(req, nullptr);
        }
    }
}

TEST(StatusRequest, ResponderIdentifierForms) {
    Bytes name = name_der("r");
    // The 14-byte name would fit a one-byte length. Here it starts A1 82 00 0E, so the reader has
    // to take a long form that is not the shortest encoding.
    Bytes long_name = by_name(name, true);
    Bytes short_by_key = by_key(2);
    // The header still announces 20 hash bytes, but 19 follow.
    short_by_key.pop_back();
    Bytes other_key = key_form(3, 21);  // well-formed, but not a 20-byte hash
    Bytes bad_len = by_name(name);
    bad_len[1] += 1;
    // 0x85 announces five length bytes, which add up to 1, and one byte does follow. The length
    // agrees with the data, so a mismatch is not what gets this entry refused.
    Bytes five_len_bytes = {0xA1, 0x85, 0, 0, 0, 0, 1, 0x30};
    const struct {
        const char* name;
        Bytes entry;
        int status;
        int kind;
    } cases[] = {
        {"byName short", by_name(name), 0, TLS_RESPONDER_BY_NAME},
        {"byName long form", long_name, 0, TLS_RESPONDER_BY_NAME},
        {"byKey", by_key(1), 0, TLS_RESPONDER_BY_KEY},
        {"byKey short", short_by_key, R_ERROR_BAD_DATA, 0},
        {"byKey of 21 bytes", other_key, R_ERROR_BAD_DATA, 0},
        {"byName length disagrees", bad_len, R_ERROR_BAD_DATA, 0},
        {"five length bytes", five_len_bytes, R_ERROR_BAD_DATA, 0},
        {"other tag", {0xA3, 0x00}, R_ERROR_BAD_DATA, 0},
        {"one byte", {0xA1}, R_ERROR_BAD_DATA, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int kind = 0;
        const unsigned char* d = nullptr;
        size_t n = 0;
        EXPECT_EQ(tls_ext_status_req_responder_id(c.entry.data(), c.entry.size(), &kind, &d, &n), c.status);
        if (c.status == 0) {
            EXPECT_EQ(kind, c.kind);
            // The value points into the entry itself and has to end exactly where the entry ends.
            EXPECT_EQ(d + n, c.entry.data() + c.entry.size());
        }
    }
}

TEST(StatusRequest, ReadsOverAnExtensionObject) {
    Bytes name = name_der("responder");
    Bytes p = payload({by_name(name), by_key(0x33)}, {});
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_STATUS_REQUEST, nullptr, nullptr, &e), 0);
    TLS_EXT_DATA d = {static_cast<uint32_t>(p.size()), p.data()};
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    size_t count = 0;
    ASSERT_EQ(tls_ext_status_req_ext_responder_count(e, &count), 0);
    EXPECT_EQ(count, 2u);
    const unsigned char* data = nullptr;
    size_t n = 0;
    ASSERT_EQ(tls_ext_status_req_ext_get_responder(e, 1, &data, &n), 0);
    EXPECT_EQ(Bytes(data, data + n), by_key(0x33));
    int kind = 0;
    // This call takes the extension and an index, doing in one step what the first test does with
    // get_responder and responder_id.
    ASSERT_EQ(tls_ext_status_req_ext_responder_id(e, 0, &kind, &data, &n), 0);
    EXPECT_EQ(kind, TLS_RESPONDER_BY_NAME);
    EXPECT_EQ(Bytes(data, data + n), name);
    ASSERT_EQ(tls_ext_status_req_ext_responder_id(e, 1, &kind, &data, &n), 0);
    EXPECT_EQ(kind, TLS_RESPONDER_BY_KEY);
    EXPECT_EQ(Bytes(data, data + n), Bytes(20, 0x33));
    EXPECT_EQ(tls_ext_status_req_ext_get_responder(e, 2, &data, &n), R_ERROR_BAD_RANGE);
    EXPECT_EQ(tls_ext_status_req_ext_responder_id(e, 2, &kind, &data, &n), R_ERROR_BAD_RANGE);

    // The index is refused before a broken payload is read.
    Bytes broken = {1, 0, 9, 0};
    d = {static_cast<uint32_t>(broken.size()), broken.data()};
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), 0);
    EXPECT_EQ(tls_ext_status_req_ext_get_responder(e, 65536, &data, &n), R_ERROR_BAD_VALUE);
    EXPECT_EQ(tls_ext_status_req_ext_get_responder(e, 0, &data, &n), R_ERROR_BAD_DATA);
    EXPECT_EQ(tls_ext_status_req_ext_responder_count(e, &count), R_ERROR_BAD_DATA);
    // An empty payload has no responders.
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, nullptr), 0);
    ASSERT_EQ(tls_ext_status_req_ext_responder_count(e, &count), 0);
    EXPECT_EQ(count, 0u);
    TLS_EXT_free(e);

    // Another type is refused.
    ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_CURVES, nullptr, nullptr, &e), 0);
    // No payload was set on this object. A status_request extension with an empty one counts zero
    // responders, so the error here comes from the type.
    EXPECT_EQ(tls_ext_status_req_ext_responder_count(e, &count), R_ERROR_BAD_TYPE);
    EXPECT_EQ(tls_ext_status_req_ext_get_responder(e, 0, &data, &n), R_ERROR_BAD_TYPE);
    TLS_EXT_free(e);
}

}  // namespace
}  // namespace tls_client_test
