// The certificate URL list read from a CertificateURL body: entries pointing
// into the body, and every malformed body refused with its status before a
// byte past it is read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "r_error.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext_url.h"

namespace tls_server_test {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes entry(const std::string& url, unsigned char padding = 1, size_t hash_len = 20) {
    Bytes b;
    b.push_back(static_cast<unsigned char>(url.size() >> 8));
    b.push_back(static_cast<unsigned char>(url.size()));
    for (char ch : url) b.push_back(static_cast<unsigned char>(ch));
    b.push_back(padding);
    for (size_t i = 0; i < hash_len; ++i) b.push_back(static_cast<unsigned char>(0xa0 + i));
    return b;
}

// Puts the chain type and a 2-byte list length before the entries. length_delta changes only the
// length declared, never the bytes that follow: one 31-byte entry with a delta of 3 declares 34,
// which is also the size of the whole body.
Bytes body(unsigned char type, const std::vector<Bytes>& entries, int length_delta = 0) {
    size_t total = 0;
    for (const Bytes& e : entries) total += e.size();
    // The sum is taken in a signed type so that a negative delta works: 31 with -1 declares 30.
    size_t n = static_cast<size_t>(static_cast<long>(total) + length_delta);
    Bytes b;
    b.push_back(type);
    b.push_back(static_cast<unsigned char>(n >> 8));
    b.push_back(static_cast<unsigned char>(n));
    for (const Bytes& e : entries)
        for (unsigned char ch : e) b.push_back(ch);
    return b;
}

TEST(UrlList, EntriesPointIntoTheBody) {
    Bytes b = body(1, {entry("http://ca.example/leaf.der"), entry("http://ca.example/sub.der")});
    TLS_URL_LIST* l = nullptr;
    ASSERT_EQ(tls_ext_url_list_parse(b.data(), b.size(), &l), R_ERROR_NONE);
    EXPECT_EQ(tls_ext_url_list_chain_type(l), TLS_URL_CHAIN_PKIPATH);
    ASSERT_EQ(tls_ext_url_list_count(l), 2u);
    const TLS_URL_ENTRY* e = tls_ext_url_list_entry(l, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->url), e->url_len), "http://ca.example/sub.der");
    EXPECT_EQ(e->padding, 1);
    // Comparing addresses, not contents, shows that the entry refers to the caller's buffer, so b
    // has to outlive the list. The last entry's hash is the last 20 bytes of the body.
    EXPECT_EQ(e->hash, b.data() + b.size() - 20);
    EXPECT_EQ(e->hash[19], 0xa0 + 19);
    // Indexes run from 0, so one equal to the count is already out of range and gives null.
    EXPECT_EQ(tls_ext_url_list_entry(l, 2), nullptr);
    tls_ext_url_list_free(l);
}

TEST(UrlList, MalformedBodiesAreRefused) {
    struct Case {
        const char* name;
        Bytes b;
        int status;
    };
    // The two URL length cases share a 7-byte body with 2 bytes left after the length field. 65535
    // exceeds the whole body and gives the range status; 5 would fit the body's size but not what
    // is left of the list, and gives the data status.
    const Case cases[] = {
        {"a body of 2 bytes", {0x00, 0x00}, R_ERROR_BAD_DATA},
        {"a body of 1 byte", {0x00}, R_ERROR_BAD_DATA},
        {"an empty body", {}, R_ERROR_BAD_DATA},
        {"chain type 2", body(2, {entry("http://a")}), R_ERROR_BAD_TYPE},
        // A list length equal to the whole body would run 3 bytes past it.
        {"a list length equal to the body length", body(0, {entry("http://a")}, 3), R_ERROR_BAD_DATA},
        {"a list length one byte longer than its entries", body(0, {entry("http://a")}, 1), R_ERROR_BAD_DATA},
        {"a list length one byte shorter than its entries", body(0, {entry("http://a")}, -1), R_ERROR_BAD_DATA},
        {"padding 0: no hash", body(0, {entry("http://a", 0, 0)}), R_ERROR_BAD_DATA},
        {"padding 0 with bytes after it", body(0, {entry("http://a", 0)}), R_ERROR_BAD_DATA},
        {"a hash cut short", body(0, {entry("http://a", 1, 19)}), R_ERROR_BAD_DATA},
        {"a URL longer than the body", {0, 0, 4, 0xff, 0xff, 'h', 't'}, R_ERROR_BAD_RANGE},
        {"a URL past the list", {0, 0, 4, 0x00, 0x05, 'h', 't'}, R_ERROR_BAD_DATA},
        {"a lone length byte", body(0, {entry("http://a"), {0x00}}), R_ERROR_BAD_DATA},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A copy of exactly the body's size, so that a read past it shows under the address sanitizer.
        std::vector<unsigned char>* copy = new std::vector<unsigned char>(k.b);
        // Starts as a non-null junk value, so the null check below proves that a refused parse
        // clears the output.
        TLS_URL_LIST* l = reinterpret_cast<TLS_URL_LIST*>(1);
        // data() of an empty vector may or may not be null, so the empty case passes null
        // explicitly.
        EXPECT_EQ(tls_ext_url_list_parse(copy->empty() ? nullptr : copy->data(), copy->size(), &l), k.status);
        EXPECT_EQ(l, nullptr);
        delete copy;
    }
}

TEST(UrlList, ReadFromAnExtensionEntry) {
    Bytes b = body(0, {entry("http://x/1")});
    TLS_EXT* e = nullptr;
    ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_CLIENT_CERT_URL, nullptr, nullptr, &e), R_ERROR_NONE);
    // The extension is given the same body bytes the parser tests use, size first and then
    // pointer.
    TLS_EXT_DATA d = {static_cast<uint32_t>(b.size()), b.data()};
    ASSERT_EQ(TLS_EXT_SET_INFO(e, TLS_EXT_INFO_DATA, &d), R_ERROR_NONE);
    TLS_URL_LIST* l = nullptr;
    ASSERT_EQ(tls_ext_url_list_from_ext(e, &l), R_ERROR_NONE);
    EXPECT_EQ(tls_ext_url_list_count(l), 1u);
    tls_ext_url_list_free(l);
    TLS_EXT_free(e);
    EXPECT_EQ(tls_ext_url_list_from_ext(nullptr, &l), R_ERROR_NULL_ARG);
}

}  // namespace
}  // namespace tls_server_test
