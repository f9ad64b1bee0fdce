// AES-CBC records with HMAC-SHA256 or HMAC-SHA1 as our writer seals them,
// with the one-pass kernel where this processor runs it and with each
// processor feature it needs masked in turn (the cipher and digest objects
// one after the other): every TLS 1.2 record is opened with OpenSSL's AES and
// its MAC and padding checked against OpenSSL's HMAC, byte for byte, and our
// reader takes it; TLS 1.0 records, whose chaining value runs on from record
// to record, come out the same bytes both ways.

#include <openssl/evp.h>

#include "crypto_kernel/aes/r_aes_cbc_hmac.h"
#include "crypto_kernel/core/r_cpu.h"
#include "record_forge.h"

namespace rec_test {
namespace {

constexpr int kAppData = 23;
constexpr uint32_t kNoFeature = ~0u;

struct Masked {
    explicit Masked(uint32_t feature) {
        if (feature == kNoFeature) return;
        uint32_t mask[R_CPU_FEATURE_WORDS] = {};
        mask[feature / 32] = 1u << (feature % 32);
        r_cpu_features_mask_set(mask, R_CPU_FEATURE_WORDS);
        on = true;
    }
    ~Masked() {
        if (on) r_cpu_features_mask_clear();
    }
    bool on = false;
};

// Payload sizes: every tail shape of the hash around its first blocks, AES
// block edges, a full record.
std::vector<size_t> one_pass_sizes() {
    std::vector<size_t> s;
    for (size_t n = 1; n <= 51 + 2 * 64 + 1; ++n) s.push_back(n);
    for (size_t n : {1000u, 4096u, 16383u, 16384u}) s.push_back(n);
    return s;
}

class RecordOnePass : public RecordFixture {
protected:
    // Our client keyed for suite under the feature mask, writing each size;
    // every record checked with OpenSSL and read back by our server.
    void run(const char* name, uint32_t feature, bool one_pass) {
        const R_SSL_CIPHER* c = suite(name);
        ASSERT_NE(c, nullptr);
        const Bytes master = pattern(48, 7), cr = pattern(32, 8), sr = pattern(32, 9);
        R_SSL_CTX* cctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        R_SSL_CTX* sctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        R_SSL* cli = R_SSL_new(cctx);
        R_SSL* srv = R_SSL_new(sctx);
        R_BIO *c_out = R_BIO_new_mem(), *s_in = R_BIO_new_mem();
        R_SSL_set_bio(cli, R_BIO_new_mem(), c_out);
        R_SSL_set_bio(srv, s_in, R_BIO_new_mem());
        srv->server = 1;
        cli->state = srv->state = 3;
        {
            Masked masked(feature);
            ASSERT_EQ(ssl_rec_set_session_keys(cli, c, master.data(), cr.data(), sr.data()), 1);
        }
        ASSERT_EQ(ssl_rec_set_session_keys(srv, c, master.data(), cr.data(), sr.data()), 1);
        EXPECT_EQ(ssl_rec_get(cli)->wr.one_pass, one_pass ? 1 : 0) << name << " feature " << feature;
        CbcForge forge(c, master, cr, sr);
        for (size_t n : one_pass_sizes()) {
            const Bytes data = pattern(n, static_cast<unsigned>(n));
            ASSERT_EQ(R_SSL_write(cli, data.data(), static_cast<int>(n)), static_cast<int>(n));
            const Bytes wire = drain(c_out);
            const std::vector<Record> recs = split_records(wire);
            ASSERT_EQ(recs.size(), 1u) << n;
            const Bytes& body = recs[0].body;
            // Explicit IV, payload, MAC, the least padding.
            const size_t plain = n + forge.mac_key.size();
            ASSERT_EQ(body.size(), 16 + plain + 16 - plain % 16) << n;
            Bytes open(body.size() - 16);
            EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
            int got = 0;
            EVP_DecryptInit_ex(cx, forge.cipher, nullptr, forge.key.data(), body.data());
            EVP_CIPHER_CTX_set_padding(cx, 0);
            EVP_DecryptUpdate(cx, open.data(), &got, body.data() + 16, static_cast<int>(open.size()));
            EVP_CIPHER_CTX_free(cx);
            const Bytes mac = forge.mac(kAppData, data);
            ++forge.seq;
            Bytes want = data;
            want.insert(want.end(), mac.begin(), mac.end());
            want.insert(want.end(), open.size() - want.size(),
                        static_cast<unsigned char>(open.size() - want.size() - 1));
            ASSERT_EQ(hex(open), hex(want)) << name << " size " << n;
            feed(s_in, wire);
            Bytes back(n);
            ASSERT_EQ(R_SSL_read(srv, back.data(), static_cast<int>(n)), static_cast<int>(n));
            ASSERT_EQ(back, data);
        }
        R_SSL_free(cli);
        R_SSL_free(srv);
        R_SSL_CTX_free(cctx);
        R_SSL_CTX_free(sctx);
    }
    static std::string hex(const Bytes& b) {
        static const char* d = "0123456789abcdef";
        std::string s;
        for (unsigned char x : b) {
            s += d[x >> 4];
            s += d[x & 15];
        }
        return s;
    }
};

TEST_F(RecordOnePass, SealedRecordsMatchOpenSslWithAndWithoutTheKernel) {
    const bool here = ri_cbc_hmac_kind() == R_CK_CBC_HMAC_STITCH_NI;
    const uint32_t features[] = {kNoFeature, R_CPU_FEATURE_AES, R_CPU_FEATURE_SHA, R_CPU_FEATURE_SSSE3,
                                 R_CPU_FEATURE_SSE41};
    for (const char* name : {"AES128-SHA256", "AES256-SHA256", "AES128-SHA", "ECDHE-RSA-AES256-SHA"})
        for (uint32_t f : features) run(name, f, here && f == kNoFeature);
}

// TLS 1.0 writes (each but the first split one byte and the rest) through
// the kernel and with the SHA extensions masked: the same bytes, which our
// reader takes.
TEST_F(RecordOnePass, Tls10RecordsAreTheSameBytesEitherWay) {
    for (const char* name : {"AES128-SHA", "AES256-SHA"}) {
        const R_SSL_CIPHER* c = suite(name);
        ASSERT_NE(c, nullptr);
        const Bytes master = pattern(48, 4), cr = pattern(32, 5), sr = pattern(32, 6);
        R_SSL_CTX* cctx = R_SSL_CTX_new(lib, R_SSL_TLS10_client_method());
        R_SSL_CTX* sctx = R_SSL_CTX_new(lib, server_method(R_TLS1_VERSION));
        R_SSL* one = R_SSL_new(cctx);
        R_SSL* objects = R_SSL_new(cctx);
        R_SSL* srv = R_SSL_new(sctx);
        R_BIO *one_out = R_BIO_new_mem(), *objects_out = R_BIO_new_mem(), *s_in = R_BIO_new_mem();
        R_SSL_set_bio(one, R_BIO_new_mem(), one_out);
        R_SSL_set_bio(objects, R_BIO_new_mem(), objects_out);
        R_SSL_set_bio(srv, s_in, R_BIO_new_mem());
        srv->server = 1;
        one->state = objects->state = srv->state = 3;
        ASSERT_EQ(ssl_rec_set_session_keys(one, c, master.data(), cr.data(), sr.data()), 1);
        {
            Masked masked(R_CPU_FEATURE_SHA);
            ASSERT_EQ(ssl_rec_set_session_keys(objects, c, master.data(), cr.data(), sr.data()), 1);
        }
        ASSERT_EQ(ssl_rec_set_session_keys(srv, c, master.data(), cr.data(), sr.data()), 1);
        EXPECT_EQ(ssl_rec_get(one)->wr.one_pass, ri_cbc_hmac_kind() == R_CK_CBC_HMAC_STITCH_NI ? 1 : 0);
        EXPECT_EQ(ssl_rec_get(objects)->wr.one_pass, 0);
        for (size_t n : one_pass_sizes()) {
            const Bytes data = pattern(n, static_cast<unsigned>(n) + 1);
            ASSERT_EQ(R_SSL_write(one, data.data(), static_cast<int>(n)), static_cast<int>(n));
            ASSERT_EQ(R_SSL_write(objects, data.data(), static_cast<int>(n)), static_cast<int>(n));
            const Bytes wire = drain(one_out);
            ASSERT_EQ(hex(wire), hex(drain(objects_out))) << name << " size " << n;
            feed(s_in, wire);
            Bytes back(n);
            int got = 0;
            while (got < static_cast<int>(n)) {
                const int r = R_SSL_read(srv, back.data() + got, static_cast<int>(n) - got);
                ASSERT_GT(r, 0) << name << " size " << n;
                got += r;
            }
            ASSERT_EQ(back, data);
        }
        R_SSL_free(one);
        R_SSL_free(objects);
        R_SSL_free(srv);
        R_SSL_CTX_free(cctx);
        R_SSL_CTX_free(sctx);
    }
}

// Suites the kernel does not cover keep the objects: SHA-384 MACs, GCM.
TEST_F(RecordOnePass, OtherSuitesStayWithTheObjects) {
    for (const char* name : {"ECDHE-RSA-AES256-SHA384", "AES128-GCM-SHA256"}) {
        const R_SSL_CIPHER* c = suite(name);
        ASSERT_NE(c, nullptr);
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        R_SSL* s = R_SSL_new(ctx);
        const Bytes master = pattern(48, 1), cr = pattern(32, 2), sr = pattern(32, 3);
        ASSERT_EQ(ssl_rec_set_session_keys(s, c, master.data(), cr.data(), sr.data()), 1);
        EXPECT_EQ(ssl_rec_get(s)->wr.one_pass, 0) << name;
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
    }
}

// A connection that names a provider for its objects keeps them for sealing.
TEST_F(RecordOnePass, ProviderHintKeepsTheObjects) {
    for (int which : {0, 1}) {
        R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        R_SSL* s = R_SSL_new(ctx);
        unsigned char hint[] = {'h', 'i', 'n', 't'};
        R_ITEM it = {sizeof hint, hint};
        ASSERT_EQ(R_SSL_set_info(s, which == 0 ? R_SSL_INFO_SETTING_1 : R_SSL_INFO_SETTING_2, &it), 0);
        const Bytes master = pattern(48, 1), cr = pattern(32, 2), sr = pattern(32, 3);
        ASSERT_EQ(ssl_rec_set_session_keys(s, suite("AES128-SHA256"), master.data(), cr.data(), sr.data()), 1);
        EXPECT_EQ(ssl_rec_get(s)->wr.one_pass, 0) << which;
        R_SSL_free(s);
        R_SSL_CTX_free(ctx);
    }
}

}  // namespace
}  // namespace rec_test
