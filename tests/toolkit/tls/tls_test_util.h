// Shared pieces of the TLS library tests: a library context with the crypto
// resources, a client context on it, a channel whose writes the test controls, and a record layer
// stand-in that moves application bytes through the connection's channels
// unchanged, so the connection operations can be driven without a peer.
#ifndef HALV_TESTS_TOOLKIT_TLS_TLS_TEST_UTIL_H
#define HALV_TESTS_TOOLKIT_TLS_TLS_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "r_bio.h"
#include "r_lib_ctx.h"
#include "r_mem.h"
#include "r_res.h"
#include "r_ssl.h"
#include "r_state.h"
#include "source/common/bio/bio_int.h"
#include "source/tlsk/ssl/ssl_int.h"

namespace tls_test {

class LibFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &lib), 0);
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, R_RES_LIST_get_crypto()), 0);
        R_SSL_library_init();
        R_SSL_ERR_clear();
    }
    void TearDown() override {
        R_SSL_ERR_clear();
        R_LIB_CTX_delete(lib);
    }
    R_LIB_CTX* lib = nullptr;
};

// A TLS 1.2 client context on the library context. The connection s is made
// by the test (or its fixture) and freed with the context.
class ClientFixture : public LibFixture {
protected:
    void SetUp() override {
        LibFixture::SetUp();
        if (HasFatalFailure()) return;
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        R_SSL_free(s);
        s = nullptr;
        R_SSL_CTX_free(ctx);
        ctx = nullptr;
        LibFixture::TearDown();
    }
    R_SSL_CTX* ctx = nullptr;
    R_SSL* s = nullptr;
};

// Starts a client handshake on s over memory channels (which s keeps) and returns what the client wrote first:
// its ClientHello record.
inline std::vector<unsigned char> client_first_flight(R_SSL* s) {
    R_BIO* rb = R_BIO_new_mem();
    R_BIO* wb = R_BIO_new_mem();
    R_SSL_set_bio(s, rb, wb);
    R_SSL_set_connect_state(s);
    R_SSL_do_handshake(s);
    std::vector<unsigned char> out;
    unsigned char buf[4096];
    for (int n; (n = R_BIO_read(wb, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    return out;
}

// A sink that keeps every write it accepts as one chunk. While `blocked` is
// set, writes are refused with the write-retry flags (a full socket).
struct SinkChannel {
    R_BIO bio;
    std::vector<std::string>* chunks;
    bool* blocked;
    int max_write;
};

inline int sink_free(R_BIO* bio) {
    if (r_atomic_dec(&bio->references) > 0) return 1;
    R_MEM_free(bio->mem, bio);
    return 1;
}

inline int sink_write(R_BIO* bio, const void* data, int len) {
    auto* s = reinterpret_cast<SinkChannel*>(bio);
    r_bio_clear_retry(bio);
    if (*s->blocked) {
        R_BIO_set_flags(bio, R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_WRITE);
        return -1;
    }
    int n = s->max_write > 0 && len > s->max_write ? s->max_write : len;
    s->chunks->emplace_back(static_cast<const char*>(data), static_cast<size_t>(n));
    return n;
}

inline int sink_read(R_BIO* bio, void*, int) {
    r_bio_clear_retry(bio);
    R_BIO_set_flags(bio, R_BIO_FLAGS_SHOULD_RETRY | R_BIO_FLAGS_READ);
    return -1;
}

inline long sink_ctrl(R_BIO*, int cmd, long, void*) { return cmd == R_BIO_CTRL_FLUSH ? 1 : 0; }

inline const R_BIO_METHOD kSinkMethod = {0x4ff,     "test sink", sink_free, sink_write,
                                         sink_read, nullptr,     nullptr,   sink_ctrl};

inline R_BIO* new_sink(std::vector<std::string>* chunks, bool* blocked, int max_write = 0) {
    R_BIO* bio = nullptr;
    if (R_BIO_new_ef(nullptr, sizeof(SinkChannel), &kSinkMethod, &bio) != 0) return nullptr;
    auto* s = reinterpret_cast<SinkChannel*>(bio);
    s->chunks = chunks;
    s->blocked = blocked;
    s->max_write = max_write;
    return bio;
}

// Record layer stand-in: application bytes go to and come from the channels
// as they are; each call notes how many records it built.
inline int g_records_built = 0;

inline int plain_read(R_SSL* s, int, unsigned char* buf, int len, int) {
    s->rwstate = SSL_READING;
    int n = R_BIO_read(s->rbio, buf, len);
    if (n > 0) s->rwstate = SSL_NOTHING;
    return n;
}

inline int plain_write(R_SSL* s, int, const void* buf, int len) {
    ++g_records_built;
    s->rwstate = SSL_WRITING;
    int n = R_BIO_write(s->wbio, buf, len);
    if (n > 0) s->rwstate = SSL_NOTHING;
    return n;
}

inline int plain_alert(R_SSL* s) {
    s->s3->alert_dispatch = 0;
    return 1;
}

inline const SSL3_RECORD_OPS kPlainRecords = {plain_read, plain_write, plain_alert, nullptr, nullptr};

// Installs the stand-in for the life of the object.
struct PlainRecordLayer {
    PlainRecordLayer() : old(r_ssl3_set_record_ops(&kPlainRecords)) { g_records_built = 0; }
    ~PlainRecordLayer() { r_ssl3_set_record_ops(old); }
    const SSL3_RECORD_OPS* old;
};

}  // namespace tls_test

#endif
