// Memory of the record layer: records of a keyed connection take no
// allocation from its memory object once the first record was made, and the
// blocks a connection gives back hold none of its secrets.

#include "record_peer.h"

#include <algorithm>

#include "toolkit/public_api/recording_mem.h"

namespace rec_test {
namespace {

class RecordMemory : public RecordFixture {};

TEST_F(RecordMemory, NoAllocationPerRecordAndSecretsWiped) {
    // GCM suites set each received record's nonce and expected tag on a kept cipher object: neither may take an
    // allocation. Secrets are checked for every suite.
    for (const char* name : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA384",
                             "AES128-SHA256", "AES128-SHA"}) {
        SCOPED_TRACE(name);
        const R_SSL_CIPHER* c = suite(name);
        Recorder rec;
        R_SSL_CTX* ctx = R_SSL_CTX_new_ef(lib, rec.mem(), R_SSL_TLS12_method());
        ASSERT_NE(ctx, nullptr);
        R_SSL* cli = R_SSL_new_ef(ctx, rec.mem());
        R_SSL* srv = R_SSL_new_ef(ctx, rec.mem());
        R_BIO* c_out = R_BIO_new_mem();
        R_BIO* s_in = R_BIO_new_mem();
        R_SSL_set_bio(cli, R_BIO_new_mem(), c_out);
        R_SSL_set_bio(srv, s_in, R_BIO_new_mem());
        srv->server = 1;
        cli->state = srv->state = 3;
        Bytes master = pattern(48, 21), cr = pattern(32, 22), sr = pattern(32, 23);
        // Every pattern() run steps by the same amount, so the plaintext below holds any other seed's bytes: the
        // secret's are mixed, or a released block that held plaintext would pass for one that held the secret.
        for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<unsigned char>(master[i] ^ (i * i * 29));
        ASSERT_EQ(ssl_rec_set_session_keys(cli, c, master.data(), cr.data(), sr.data()), 1);
        ASSERT_EQ(ssl_rec_set_session_keys(srv, c, master.data(), cr.data(), sr.data()), 1);
        Bytes key_block(ssl_rec_get(srv)->key_block, ssl_rec_get(srv)->key_block + ssl_rec_get(srv)->key_block_len);
        Bytes data = pattern(16384, 3), got(16384);
        ASSERT_EQ(std::search(data.begin(), data.end(), master.begin(), master.end()), data.end());
        unsigned char wire[16384 + 512];
        auto one = [&]() {
            ASSERT_EQ(R_SSL_write(cli, data.data(), 16384), 16384);
            int n = R_BIO_read(c_out, wire, sizeof wire);
            ASSERT_GT(n, 0);
            ASSERT_EQ(R_BIO_write(s_in, wire, n), n);
            ASSERT_EQ(R_SSL_read(srv, got.data(), 16384), 16384);
            ASSERT_EQ(got, data);
        };
        one();
        const size_t before = rec.asked();
        for (int i = 0; i < 50; ++i) {
            one();
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(rec.asked(), before);
        R_SSL_free(cli);
        R_SSL_free(srv);
        R_SSL_CTX_free(ctx);
        EXPECT_EQ(rec.live(), 0u);
        // Neither the master secret nor the key block is left in a released block.
        EXPECT_FALSE(rec.released(master));
        EXPECT_FALSE(rec.released(Bytes(key_block.begin(), key_block.begin() + 16)));
    }
}

}  // namespace
}  // namespace rec_test
