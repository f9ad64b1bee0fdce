// Fuzz target for the TLS record reader: record streams read by a connection
// keyed for one of several suites and versions, either as the raw input or
// as records our own writer protected and the input then altered.
//
// Invariants checked on every input:
// - a read gives a count within the buffer, 0 or a failure, never more bytes
//   than were written to the stream;
// - bytes read from untouched protected records are the bytes written;
// - a failed read leaves an error on the queue.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/tls_fuzz_env.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_rec.h"

namespace {

using tlsfuzz::check;

struct Choice {
    const char* suite;
    int version;
};
const Choice kChoices[] = {{nullptr, R_TLS1_2_VERSION},
                           {"ECDHE-RSA-AES128-GCM-SHA256", R_TLS1_2_VERSION},
                           {"AES256-GCM-SHA384", R_TLS1_2_VERSION},
                           {"ECDHE-RSA-AES256-SHA384", R_TLS1_2_VERSION},
                           {"AES128-SHA256", R_TLS1_2_VERSION},
                           {"AES128-SHA", R_TLS1_1_VERSION},
                           {"AES256-SHA", R_TLS1_VERSION},
                           {"DES-CBC3-SHA", R_SSL3_VERSION}};

const R_SSL_CIPHER* find(const char* name) {
    size_t n = 0;
    const R_SSL_CIPHER* t = ssl_suite_table(&n);
    for (size_t i = 0; name != nullptr && i < n; ++i)
        if (std::strcmp(t[i].name, name) == 0) return &t[i];
    return nullptr;
}

const R_SSL_METHOD* method(int version, bool server) {
    switch (version) {
    case R_SSL3_VERSION: return server ? R_SSL_SSL3_server_method() : R_SSL_SSL3_client_method();
    case R_TLS1_VERSION: return server ? R_SSL_TLS10_server_method() : R_SSL_TLS10_client_method();
    case R_TLS1_1_VERSION: return server ? R_SSL_TLS11_server_method() : R_SSL_TLS11_client_method();
    default: return server ? R_SSL_TLS12_server_method() : R_SSL_TLS12_client_method();
    }
}

constexpr size_t kChoiceCount = sizeof kChoices / sizeof kChoices[0];

// The server and the client context of every choice, made once for the process (see tlsfuzz::Env): each input
// then costs its connections and records alone.
struct Env : tlsfuzz::Lib {
    R_SSL_CTX* ctx[kChoiceCount][2] = {};
    Env() {
        for (size_t i = 0; i < kChoiceCount; ++i)
            for (int server = 0; server < 2; ++server) {
                ctx[i][server] = R_SSL_CTX_new(lib, method(kChoices[i].version, server != 0));
                check(ctx[i][server] != nullptr);
            }
    }
};

struct Conn {
    R_SSL* s = nullptr;
    R_BIO* in = nullptr;
    R_BIO* out = nullptr;
    Conn(Env& env, size_t choice, bool server) {
        const Choice& c = kChoices[choice];
        s = R_SSL_new(env.ctx[choice][server ? 1 : 0]);
        check(s != nullptr);
        in = R_BIO_new_mem();
        out = R_BIO_new_mem();
        R_SSL_set_bio(s, in, out);
        s->server = server ? 1 : 0;
        s->state = 3;
        const R_SSL_CIPHER* suite = find(c.suite);
        if (suite != nullptr) {
            unsigned char master[48], cr[32], sr[32];
            std::memset(master, 0x11, sizeof master);
            std::memset(cr, 0x22, sizeof cr);
            std::memset(sr, 0x33, sizeof sr);
            check(ssl_rec_set_session_keys(s, suite, master, cr, sr) == 1);
        }
        check(ssl_start_finish_mac(s) == 1);
    }
    ~Conn() { R_SSL_free(s); }
};

// Reads until the stream gives no more; returns the bytes delivered.
std::vector<unsigned char> read_all(Conn& c, size_t limit) {
    std::vector<unsigned char> got;
    unsigned char buf[4096];
    for (int round = 0; round < 64; ++round) {
        int type = round % 5 == 4 ? 22 : 23;
        int n = type == 22 ? ssl3_read_bytes(c.s, 22, buf, sizeof buf, 0) : R_SSL_read(c.s, buf, sizeof buf);
        check(n <= static_cast<int>(sizeof buf));
        if (n <= 0) {
            if (n < 0 && R_SSL_get_error(c.s, n) == R_SSL_ERROR_SSL)
                check(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr) != 0);
            break;
        }
        if (type == 23) got.insert(got.end(), buf, buf + n);
    }
    check(got.size() <= limit);
    R_SSL_ERR_clear();
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 2) return 0;
    const size_t choice = data[0] % kChoiceCount;
    const bool protect = (data[0] & 0x80) != 0;
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    Conn server(env, choice, true);
    if (!protect) {
        // The raw input is the stream.
        check(R_BIO_write(server.in, p, static_cast<int>(left)) == static_cast<int>(left) || left == 0);
        read_all(server, left);
        return 0;
    }
    // Chunks [type][len][bytes] written by our client; byte 1 names one byte of the stream to flip (0: none).
    Conn client(env, choice, false);
    const uint8_t flip = p[0];
    ++p;
    --left;
    std::vector<unsigned char> app;
    while (left >= 2) {
        int type = 20 + p[0] % 5;
        size_t n = p[1] < left - 2 ? p[1] : left - 2;
        if (n > 0 && type != 20) {
            int w = ssl3_write_bytes(client.s, type, p + 2, static_cast<int>(n));
            check(w == static_cast<int>(n));
            if (type == 23) app.insert(app.end(), p + 2, p + 2 + n);
        }
        p += 2 + n;
        left -= 2 + n;
    }
    std::vector<unsigned char> stream(4096 * 16);
    int sn = R_BIO_read(client.out, stream.data(), static_cast<int>(stream.size()));
    if (sn <= 0) return 0;
    stream.resize(static_cast<size_t>(sn));
    if (flip != 0) stream[flip % stream.size()] ^= static_cast<unsigned char>(1u << (flip % 8));
    check(R_BIO_write(server.in, stream.data(), sn) == sn);
    std::vector<unsigned char> got = read_all(server, stream.size());
    // Without a change, application bytes come back as written, as far as the reader got.
    if (flip == 0)
        check(got.size() <= app.size() && (got.empty() || std::memcmp(got.data(), app.data(), got.size()) == 0));
    return 0;
}
