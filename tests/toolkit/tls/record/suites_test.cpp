// Cipher suites: the built-in rows against OpenSSL's suite table, method
// lists per version, cipher lists made from strings and from received codes,
// and the lists a context and a connection hold.

#include "record_peer.h"

namespace rec_test {
namespace {

// Compares the toolkit's suite rows with OpenSSL's and checks how lists are filtered by version,
// ordered, parsed and handed on. The string and code tests each use one context, created on first
// use by cr or mem, which supplies the crypto context and memory that parsing needs. Flattening a
// list to its names lets a test compare content and order in one step. Tests that parse lists
// directly free them themselves.
class Suites : public RecordFixture {
protected:
    R_CR_CTX* cr() {
        if (ctx_ == nullptr) ctx_ = R_SSL_CTX_new(lib, R_SSL_TLS12_method());
        return ctx_ != nullptr ? ctx_->cr_ctx : nullptr;
    }
    R_MEM* mem() {
        // Function arguments may be evaluated in either order, so mem must also make sure that the
        // context exists.
        cr();
        return ctx_->mem;
    }
    void TearDown() override {
        R_SSL_CTX_free(ctx_);
        RecordFixture::TearDown();
    }
    static std::vector<std::string> names(const SSL_SUITE_LIST* l) {
        std::vector<std::string> v;
        for (int i = 0; l != nullptr && i < l->count; ++i) v.emplace_back(l->items[i]->name);
        return v;
    }
    R_SSL_CTX* ctx_ = nullptr;
};

TEST_F(Suites, RowsMatchOpenSslsTable) {
    size_t n = 0;
    const R_SSL_CIPHER* t = ssl_suite_table(&n);
    ASSERT_EQ(n, 36u);
    SSL_CTX* octx = SSL_CTX_new(TLS_method());
    SSL* ossl = SSL_new(octx);
    for (size_t i = 1; i < n; ++i) {
        SCOPED_TRACE(t[i].name);
        // The low 16 bits of an id are the code on the wire, high byte first: 0x0300C02F gives C0
        // 2F.
        const unsigned char code[2] = {static_cast<unsigned char>(t[i].id >> 8), static_cast<unsigned char>(t[i].id)};
        const SSL_CIPHER* oc = SSL_CIPHER_find(ossl, code);
        // This OpenSSL build may leave out the 3DES suites.
        if (oc == nullptr && t[i].cipher_alg == 44) continue;
        ASSERT_NE(oc, nullptr);
        int alg_bits = 0;
        // The return value is the effective strength, which the row must match. alg_bits can be
        // larger, as for 3DES with 112 and 168, and is not compared.
        EXPECT_EQ(SSL_CIPHER_get_bits(oc, &alg_bits), t[i].bits);
        EXPECT_EQ(SSL_CIPHER_is_aead(oc) != 0, ssl_suite_is_aead(&t[i]) != 0);
        const EVP_MD* md = SSL_CIPHER_get_handshake_digest(oc);
        ASSERT_NE(md, nullptr);
        // A 48-byte digest is SHA-384 and any other size is taken as SHA-256. That only holds for
        // TLS 1.2 suites, so the result is compared for those alone.
        int prf = EVP_MD_get_size(md) == 48 ? R_CR_ID_SHA384 : R_CR_ID_SHA256;
        if (std::strstr(SSL_CIPHER_get_version(oc), "TLSv1.2") != nullptr) {
            EXPECT_EQ(ssl_suite_prf_digest(&t[i]), prf);
        }
        EXPECT_EQ(t[i].id & 0xff000000u, 0x03000000u);
        EXPECT_NE(t[i].flags & SSL_SUITE_FLAG_ROW, 0u);
    }
    SSL_free(ossl);
    SSL_CTX_free(octx);
}

TEST_F(Suites, MethodListsFollowVersionBits) {
    EXPECT_EQ(ssl_suite_list_count(SSL_SUITE_TLS1_2), 36);
    // A suite that matches both bits counts once, so the total stays 36.
    EXPECT_EQ(ssl_suite_list_count(SSL_SUITE_SSL3 | SSL_SUITE_TLS1_2), 36);
    EXPECT_EQ(ssl_suite_list_count(SSL_SUITE_TLS1), 16);
    EXPECT_EQ(ssl_suite_list_count(SSL_SUITE_TLS1_1), 16);
    const R_SSL_METHOD* m = R_SSL_TLS11_client_method();
    ASSERT_EQ(m->num_ciphers(), 16);
    for (int i = 0; i < 16; ++i) {
        const R_SSL_CIPHER* c = m->get_cipher(static_cast<unsigned>(i));
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c->versions & SSL_SUITE_TLS1_1, 0u) << c->name;
        // AEAD suites and SHA-256 MACs came with TLS 1.2, so none may appear in this list.
        EXPECT_FALSE(ssl_suite_is_aead(c)) << c->name;
        EXPECT_NE(c->digest_id, R_CR_ID_SHA256) << c->name;
    }
    EXPECT_EQ(m->get_cipher(16), nullptr);
    const unsigned char gcm[2] = {0xC0, 0x2F};
    // Lookup by code is not bound to the method's version: this TLS 1.1 method finds a TLS 1.2
    // suite.
    EXPECT_STREQ(m->get_cipher_by_char(gcm)->name, "ECDHE-RSA-AES128-GCM-SHA256");
    const unsigned char unknown[2] = {0x13, 0x01};
    EXPECT_EQ(m->get_cipher_by_char(unknown), nullptr);
}

TEST_F(Suites, ListsFromStrings) {
    SSL_SUITE_LIST *l = nullptr, *by_id = nullptr;
    ASSERT_NE(
        ssl_create_cipher_list(SSL_SUITE_TLS1_2, &l, &by_id, "AES128-SHA, AES256-SHA;;EDH-RSA-AES128-SHA", mem(), cr()),
        nullptr);
    EXPECT_EQ(names(l), (std::vector<std::string>{"AES128-SHA", "AES256-SHA", "EDH-RSA-AES128-SHA"}));
    // Sorted by id, not by preference: 0x2F, 0x33, 0x35.
    EXPECT_EQ(names(by_id), (std::vector<std::string>{"AES128-SHA", "EDH-RSA-AES128-SHA", "AES256-SHA"}));
    // A suite named twice is listed once, at its first place.
    ASSERT_NE(ssl_create_cipher_list(SSL_SUITE_TLS1_2, &l, &by_id,
                                     "AES256-SHA:AES128-SHA:AES256-SHA AES128-SHA:AES256-SHA", mem(), cr()),
              nullptr);
    EXPECT_EQ(names(l), (std::vector<std::string>{"AES256-SHA", "AES128-SHA"}));
    EXPECT_EQ(by_id->count, 2);
    unsigned char wire[8];
    // Two bytes per suite, in preference order, so 0x35 goes out before the lower 0x2F.
    EXPECT_EQ(ssl_write_cipher_list(cr(), l, wire, sizeof wire), 4);
    EXPECT_EQ(Bytes(wire, wire + 4), (Bytes{0x00, 0x35, 0x00, 0x2F}));
    // Unknown, lower-case and other-version names give nothing; the old list stays.
    R_SSL_ERR_clear();
    EXPECT_EQ(ssl_create_cipher_list(SSL_SUITE_TLS1_2, &l, &by_id, "aes128-sha:NOPE::", mem(), cr()), nullptr);
    EXPECT_EQ(last_reason(), R_SSL_R_NO_CIPHERS_LOADED);
    EXPECT_EQ(l->count, 2);
    EXPECT_EQ(ssl_create_cipher_list(SSL_SUITE_TLS1_1, &l, nullptr, "AES128-GCM-SHA256", mem(), cr()), nullptr);
    // A name of another version is skipped when a usable name remains; alone, as in the call
    // before, it makes the call fail.
    ASSERT_NE(ssl_create_cipher_list(SSL_SUITE_TLS1_1, &l, nullptr, "AES128-GCM-SHA256 AES128-SHA", mem(), cr()),
              nullptr);
    EXPECT_EQ(names(l), (std::vector<std::string>{"AES128-SHA"}));
    ssl_suite_list_free(l);
    ssl_suite_list_free(by_id);
}

TEST_F(Suites, ReceivedCodes) {
    const Bytes offer = {0xC0, 0x30, 0x13, 0x01, 0x00, 0xFF, 0x00, 0x9C, 0x00, 0xFF, 0xCC, 0xA8};
    SSL_SUITE_LIST* l = ssl_bytes_to_cipher_list(mem(), cr(), offer.data(), static_cast<int>(offer.size()), nullptr);
    ASSERT_NE(l, nullptr);
    // Of the six codes, 13 01 and CC A8 have no row and are dropped. The repeated 00 FF is kept
    // twice, unlike a repeated name in a string.
    EXPECT_EQ(names(l), (std::vector<std::string>{"ECDHE-RSA-AES256-GCM-SHA384", "Renegotiation Protection Request",
                                                  "AES128-GCM-SHA256", "Renegotiation Protection Request"}));
    // Each call removes one entry, starting from the last, and returns 0 once none is left.
    EXPECT_EQ(ssl_remove_scsv(l), 1);
    EXPECT_EQ(names(l), (std::vector<std::string>{"ECDHE-RSA-AES256-GCM-SHA384", "Renegotiation Protection Request",
                                                  "AES128-GCM-SHA256"}));
    EXPECT_EQ(ssl_remove_scsv(l), 1);
    EXPECT_EQ(ssl_remove_scsv(l), 0);
    EXPECT_EQ(ssl_add_scsv(l), 1);
    EXPECT_EQ(l->items[l->count - 1]->id, SSL_SUITE_ID_SCSV);
    // Reusing the caller's list empties it first.
    const Bytes one = {0x00, 0x2F};
    EXPECT_EQ(ssl_bytes_to_cipher_list(mem(), cr(), one.data(), 2, &l), l);
    EXPECT_EQ(names(l), (std::vector<std::string>{"AES128-SHA"}));
    ssl_suite_list_free(l);
    R_SSL_ERR_clear();
    // Five bytes cannot hold whole two-byte codes, so the length alone is an error.
    EXPECT_EQ(ssl_bytes_to_cipher_list(mem(), cr(), offer.data(), 5, nullptr), nullptr);
    EXPECT_EQ(last_reason(), R_SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST);
    const Bytes none = {0x13, 0x01, 0xCC, 0xA8};
    EXPECT_EQ(ssl_bytes_to_cipher_list(mem(), cr(), none.data(), 4, nullptr), nullptr);
}

TEST_F(Suites, ContextsHoldTheDefaultLists) {
    struct Case {
        const R_SSL_METHOD* method;
        int count;
    } cases[] = {{R_SSL_TLS12_client_method(), 16}, {R_SSL_TLS10_client_method(), 9}};
    for (const Case& k : cases) {
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, k.method);
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(ctx->ciphers, nullptr);
        EXPECT_EQ(ctx->ciphers->count, k.count);
        EXPECT_EQ(ctx->ciphers_by_id->count, k.count);
        // Strictly rising ids also prove that no suite is listed twice.
        for (int i = 1; i < ctx->ciphers_by_id->count; ++i)
            EXPECT_LT(ctx->ciphers_by_id->items[i - 1]->id, ctx->ciphers_by_id->items[i]->id);
        for (int i = 0; i < ctx->ciphers->count; ++i) {
            const R_SSL_CIPHER* c = ctx->ciphers->items[i];
            EXPECT_NE(c->cipher_alg, 44) << c->name;
            EXPECT_NE(c->id, SSL_SUITE_ID_SCSV);
        }
        R_SSL* s = R_SSL_new(ctx);
        // Until a list is set on the connection, it returns the context's very pointer.
        EXPECT_EQ(ssl_get_ciphers(s), ctx->ciphers);
        EXPECT_EQ(ssl_set_cipher_list(s, "AES128-SHA"), 1);
        EXPECT_EQ(names(ssl_get_ciphers(s)), (std::vector<std::string>{"AES128-SHA"}));
        // Setting the connection's list must not touch the context's, which other connections may
        // share.
        EXPECT_EQ(ctx->ciphers->count, k.count);
        EXPECT_EQ(ssl_set_cipher_list(s, "none"), 0);
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
    }
}

TEST_F(Suites, SmallGroupsAndCurvesAreRefused) {
    // The DH limit is exactly 2048 bits, pinned by the refusal of 2047. The curve limit lies above
    // 192 bits and no higher than 224.
    EXPECT_FALSE(ssl_dh_group_acceptable(1024));
    EXPECT_FALSE(ssl_dh_group_acceptable(2047));
    EXPECT_TRUE(ssl_dh_group_acceptable(2048));
    EXPECT_FALSE(ssl_ec_curve_acceptable(192));
    EXPECT_TRUE(ssl_ec_curve_acceptable(224));
    EXPECT_TRUE(ssl_ec_curve_acceptable(256));
}

}  // namespace
}  // namespace rec_test
