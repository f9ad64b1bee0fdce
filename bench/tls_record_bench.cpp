// TLS records of 16 KiB written and read back over memory channels: our
// record layer against OpenSSL's SSL_write / SSL_read in the same run, for
// AES-128-GCM, AES-256-GCM and AES-128-CBC with HMAC-SHA256 (that one also
// with the writing and the reading side timed apart); the primitives
// a CBC-HMAC-SHA256 record pair runs one after the other (SHA-256 over the
// record on each side, CBC encryption and decryption), ours against
// OpenSSL's EVP, so that the record ratio can be read against the ratio of
// its parts; and the time a 16 KiB CBC record with a bad MAC takes to be
// refused against one with bad padding.
#include "source/tlsk/ssl/ssl_rec.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/tls_bench_lib.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_res.h"
#include "r_skey.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "r_state.h"

namespace {

using bench_ratio::RatioReporter;
using Bytes = std::vector<unsigned char>;

// 16384 bytes is the largest plaintext a TLS 1.2 record may carry, so one write makes one full
// record. It is also 1024 AES blocks, which lets the CBC parts run without padding.
constexpr int kRecord = 16384;

struct Line {
    const char* label;
    const char* suite;
};
// main() takes the CBC suite by its position, kLines[2], so the order matters.
const Line kLines[] = {{"aes128_gcm", "ECDHE-RSA-AES128-GCM-SHA256"},
                       {"aes256_gcm", "ECDHE-RSA-AES256-GCM-SHA384"},
                       {"aes128_cbc_sha256", "ECDHE-RSA-AES128-SHA256"}};

using tls_bench::lib;

// Finds a suite by its exact name in our table and returns a pointer into that table, or null when
// no name matches. CbcRefusal reads mac_size through the result, so the name it passes has to be
// there.
const R_SSL_CIPHER* suite(const char* name) {
    size_t n = 0;
    const R_SSL_CIPHER* t = ssl_suite_table(&n);
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(t[i].name, name) == 0) return &t[i];
    return nullptr;
}

// Our client and server keyed alike; the client's records go to the server.
struct OurPair {
    // The channels are kept so that the benchmarks can carry records across by hand. The client's
    // reading channel is not kept, as nothing is sent back to it.
    R_SSL_CTX *cctx, *sctx;
    R_SSL *cli, *srv;
    R_BIO *c_out, *s_in, *s_out;
    explicit OurPair(const R_SSL_CIPHER* c) {
        cctx = R_SSL_CTX_new(lib(), R_SSL_TLS12_client_method());
        sctx = R_SSL_CTX_new(lib(), R_SSL_TLS12_server_method());
        cli = R_SSL_new(cctx);
        srv = R_SSL_new(sctx);
        c_out = R_BIO_new_mem();
        s_in = R_BIO_new_mem();
        R_SSL_set_bio(cli, R_BIO_new_mem(), c_out);
        s_out = R_BIO_new_mem();
        R_SSL_set_bio(srv, s_in, s_out);
        srv->server = 1;
        // No handshake is run: the role and the state are set by hand, and the keys are installed
        // directly below.
        cli->state = srv->state = 3;
        unsigned char master[48], cr[32], sr[32];
        RAND_bytes(master, 48);
        RAND_bytes(cr, 32);
        RAND_bytes(sr, 32);
        // Both ends get the same suite, master secret and randoms, so they derive the same key
        // block and the server can open what the client seals.
        ssl_rec_set_session_keys(cli, c, master, cr, sr);
        ssl_rec_set_session_keys(srv, c, master, cr, sr);
    }
    ~OurPair() {
        R_SSL_free(cli);
        R_SSL_free(srv);
        R_SSL_CTX_free(cctx);
        R_SSL_CTX_free(sctx);
    }
};

// An OpenSSL client and server after an in-memory handshake on one suite.
struct OsslPair {
    SSL_CTX *cctx = nullptr, *sctx = nullptr;
    SSL *cli = nullptr, *srv = nullptr;
    BIO *c_in, *c_out, *s_in, *s_out;
    explicit OsslPair(const char* name) {
        // Key and certificate are made for the first pair and reused by later ones. The contexts
        // hold their own references, so freeing a pair leaves both usable.
        static EVP_PKEY* key = EVP_RSA_gen(2048);
        static X509* cert = tls_bench::self_signed(key);
        cctx = SSL_CTX_new(TLS_client_method());
        sctx = SSL_CTX_new(TLS_server_method());
        for (SSL_CTX* c : {cctx, sctx}) {
            SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
            // Without the second option two OpenSSL ends would agree on encrypt-then-MAC for the
            // CBC suite, and its line would measure another record form than ours, where the MAC
            // lies inside the encrypted part.
            SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_ENCRYPT_THEN_MAC);
            SSL_CTX_set_cipher_list(c, name);
        }
        SSL_CTX_use_certificate(sctx, cert);
        SSL_CTX_use_PrivateKey(sctx, key);
        cli = SSL_new(cctx);
        srv = SSL_new(sctx);
        c_in = BIO_new(BIO_s_mem());
        c_out = BIO_new(BIO_s_mem());
        s_in = BIO_new(BIO_s_mem());
        s_out = BIO_new(BIO_s_mem());
        // An empty channel means "no data yet" and not end of stream, which lets the handshake
        // loop below call each end before its input is complete.
        BIO_set_mem_eof_return(c_in, -1);
        BIO_set_mem_eof_return(s_in, -1);
        SSL_set_bio(cli, c_in, c_out);
        SSL_set_bio(srv, s_in, s_out);
        SSL_set_connect_state(cli);
        SSL_set_accept_state(srv);
        // Each round lets the client speak, then the server. A full TLS 1.2 handshake ends in the
        // third round, when the client reads the server's Finished. Running out of rounds is not
        // reported here; the benchmark checks the client itself.
        for (int i = 0; i < 10 && !(SSL_is_init_finished(cli) && SSL_is_init_finished(srv)); ++i) {
            SSL_do_handshake(cli);
            move(c_out, s_in);
            SSL_do_handshake(srv);
            move(s_out, c_in);
        }
    }
    static void move(BIO* from, BIO* to) {
        char buf[16384];
        // The loop stops on the -1 of an empty channel as well as on 0.
        int n;
        while ((n = BIO_read(from, buf, sizeof buf)) > 0) BIO_write(to, buf, n);
    }
    ~OsslPair() {
        SSL_free(cli);
        SSL_free(srv);
        SSL_CTX_free(cctx);
        SSL_CTX_free(sctx);
    }
};

// Which side of a record pair a benchmark times: both, or one of them with
// the timer stopped for the other.
enum class Side { kBoth, kWrite, kRead };

// Each iteration seals one record, carries it over and opens it. The pair and its keys live
// through the whole run, so the loop measures records and not the setup.
void Ours(benchmark::State& state, const Line* line, Side side) {
    OurPair p(suite(line->suite));
    Bytes data(kRecord, 0x5a), got(kRecord);
    // Room for the record and what is added to it. With CBC that is 5 bytes of header, 16 of IV,
    // 32 of MAC and 16 of minimal padding: 16384 + 69 = 16453, so a single read can take the whole
    // record.
    unsigned char wire[kRecord + 512];
    for (auto _ : state) {
        // For kRead the timer stands still while the record is written and carried over; for
        // kWrite it stands still during the read further down. Carrying the record is thus counted
        // with the writing, and kBoth never stops the timer.
        if (side == Side::kRead) state.PauseTiming();
        if (R_SSL_write(p.cli, data.data(), kRecord) != kRecord) state.SkipWithError("write");
        int n = R_BIO_read(p.c_out, wire, sizeof wire);
        R_BIO_write(p.s_in, wire, n);
        if (side == Side::kRead) state.ResumeTiming();
        if (side == Side::kWrite) state.PauseTiming();
        if (R_SSL_read(p.srv, got.data(), kRecord) != kRecord) state.SkipWithError("read");
        if (side == Side::kWrite) state.ResumeTiming();
    }
    bench_ratio::CountBytes(state, kRecord);
}

void OpenSsl(benchmark::State& state, const Line* line, Side side) {
    OsslPair p(line->suite);
    // The handshake ran in the constructor, before the timed loop; without it there are no keys to
    // write records with.
    if (!SSL_is_init_finished(p.cli)) state.SkipWithError("handshake");
    Bytes data(kRecord, 0x5a), got(kRecord);
    char wire[kRecord + 512];
    for (auto _ : state) {
        // The same timer rule as in Ours(), so that the two sides can be compared for each
        // direction.
        if (side == Side::kRead) state.PauseTiming();
        if (SSL_write(p.cli, data.data(), kRecord) != kRecord) state.SkipWithError("write");
        int n = BIO_read(p.c_out, wire, sizeof wire);
        BIO_write(p.s_in, wire, n);
        if (side == Side::kRead) state.ResumeTiming();
        if (side == Side::kWrite) state.PauseTiming();
        if (SSL_read(p.srv, got.data(), kRecord) != kRecord) state.SkipWithError("read");
        if (side == Side::kWrite) state.ResumeTiming();
    }
    bench_ratio::CountBytes(state, kRecord);
}

// The work of one CBC-HMAC-SHA256 record written and read, primitive by
// primitive and each over the whole record: SHA-256 of the record twice (the
// writer's and the reader's inner hash), AES-128-CBC encryption and
// decryption. Kept objects re-initialised for every record, as the record
// layer keeps them.
void OursParts(benchmark::State& state) {
    R_CR_CTX* cctx = nullptr;
    if (R_CR_CTX_new_ef(lib(), nullptr, &cctx) != 0) return state.SkipWithError("context");
    unsigned char key_bytes[16], iv_bytes[16], md[32];
    RAND_bytes(key_bytes, sizeof key_bytes);
    RAND_bytes(iv_bytes, sizeof iv_bytes);
    R_ITEM key_item{sizeof key_bytes, key_bytes}, iv{sizeof iv_bytes, iv_bytes};
    R_SKEY* key = nullptr;
    R_CR *sha = nullptr, *enc = nullptr, *dec = nullptr;
    // st carries the first failure: each later step runs only while it is 0, and the result is
    // looked at after the loop.
    int st = R_SKEY_new_ef(lib(), nullptr, 0, &key_item, &key);
    if (st == 0) st = R_CR_new(cctx, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &sha);
    if (st == 0) st = R_CR_new(cctx, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, &enc);
    if (st == 0) st = R_CR_new(cctx, R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, &dec);
    // Without padding, 16384 bytes go in and 16384 come out of a single update, so neither
    // direction needs a final call.
    int32_t no_pad = R_CR_PADDING_NONE;
    if (st == 0) st = R_CR_set_info(enc, R_CR_INFO_ID_CIPHER_PADDING, &no_pad);
    if (st == 0) st = R_CR_set_info(dec, R_CR_INFO_ID_CIPHER_PADDING, &no_pad);
    Bytes data(kRecord, 0x5a), ct(kRecord), pt(kRecord);
    for (auto _ : state) {
        if (st != 0) break;
        for (int side = 0; side < 2 && st == 0; ++side) {
            // n goes in as the size of the buffer, so it is set afresh for each digest.
            unsigned int n = sizeof md;
            st = R_CR_digest_init(sha);
            if (st == 0) st = R_CR_digest_update(sha, data.data(), kRecord);
            if (st == 0) st = R_CR_digest_final(sha, md, &n);
        }
        unsigned int n = kRecord, m = kRecord;
        // Encryption and decryption start from the same IV for every record, so pt has to come out
        // equal to data.
        if (st == 0) st = R_CR_cipher_encrypt_init(enc, key, &iv);
        if (st == 0) st = R_CR_cipher_update(enc, data.data(), kRecord, ct.data(), &n);
        if (st == 0) st = R_CR_cipher_decrypt_init(dec, key, &iv);
        if (st == 0) st = R_CR_cipher_update(dec, ct.data(), kRecord, pt.data(), &m);
        benchmark::DoNotOptimize(md);
    }
    // The comparison keeps a wrong result from being reported as a fast one. It sees the output of
    // the last iteration.
    if (st != 0 || pt != data) state.SkipWithError("primitive failed");
    R_CR_free(sha);
    R_CR_free(enc);
    R_CR_free(dec);
    R_SKEY_free(key);
    R_CR_CTX_free(cctx);
    bench_ratio::CountBytes(state, kRecord);
}

void OpenSslParts(benchmark::State& state) {
    // Fetched once, so the loop does not pay for looking up the algorithms.
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    unsigned char key[16], iv[16], md[32];
    RAND_bytes(key, sizeof key);
    RAND_bytes(iv, sizeof iv);
    Bytes data(kRecord, 0x5a), ct(kRecord), pt(kRecord);
    bool ok = sha256 && cbc && sha && enc && dec;
    for (auto _ : state) {
        if (!ok) break;
        for (int side = 0; side < 2; ++side) {
            unsigned int n = 0;
            // Within one chain the first failure skips the remaining calls. The &= keeps an
            // earlier failure, and the next iteration then leaves the loop.
            ok &= EVP_DigestInit_ex(sha, sha256, nullptr) == 1 && EVP_DigestUpdate(sha, data.data(), kRecord) == 1 &&
                  EVP_DigestFinal_ex(sha, md, &n) == 1;
        }
        int n = 0, m = 0;
        ok &= EVP_EncryptInit_ex(enc, cbc, nullptr, key, iv) == 1 && EVP_CIPHER_CTX_set_padding(enc, 0) == 1 &&
              EVP_EncryptUpdate(enc, ct.data(), &n, data.data(), kRecord) == 1;
        // With padding left on, the update would hold back the last 16-byte block for a final
        // call, and pt would not match data.
        ok &= EVP_DecryptInit_ex(dec, cbc, nullptr, key, iv) == 1 && EVP_CIPHER_CTX_set_padding(dec, 0) == 1 &&
              EVP_DecryptUpdate(dec, pt.data(), &m, ct.data(), kRecord) == 1;
        benchmark::DoNotOptimize(md);
    }
    if (!ok || pt != data) state.SkipWithError("primitive failed");
    EVP_MD_CTX_free(sha);
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_CIPHER_free(cbc);
    EVP_MD_free(sha256);
    bench_ratio::CountBytes(state, kRecord);
}

// A 16 KiB CBC record our server refuses: bad_pad picks a wrong padding that
// claims 255 bytes (least data to MAC), else a good minimal padding under a
// wrong MAC (most data to MAC).
void CbcRefusal(benchmark::State& state, bool bad_pad) {
    const R_SSL_CIPHER* c = suite("ECDHE-RSA-AES128-SHA256");
    OurPair p(c);
    SSL_REC* r = ssl_rec_get(p.srv);
    // A TLS 1.2 key block begins with the two MAC keys, followed by the client's encryption key,
    // which the server uses for reading. With a 32-byte MAC that key starts at offset 64.
    const unsigned char* key = r->key_block + 2 * c->mac_size;
    // 16432 bytes, or 1027 whole AES blocks. The content is random, so the 32 bytes standing where
    // the MAC belongs do not match.
    Bytes body(kRecord + 48, 0);
    RAND_bytes(body.data(), static_cast<int>(body.size()));
    // The last byte gives the number of padding bytes before it, each of which must hold the same
    // value. 255 therefore claims 256 bytes with itself included, and 0 claims one.
    body.back() = bad_pad ? 255 : 0;
    // Padding of 255 needs a 255 here too. A random byte would be right once in 256 runs; 7 makes
    // the padding wrong for certain.
    if (bad_pad) body[body.size() - 2] = 7;
    Bytes iv(16), rec(5 + 16 + body.size());
    RAND_bytes(iv.data(), 16);
    // The record header: type 23 is application data and 3, 3 is the version number of TLS 1.2.
    // The length counts the IV as well: 16 + 16432 = 16448, or 0x4040, so both length bytes are
    // 0x40.
    rec[0] = 23;
    rec[1] = 3;
    rec[2] = 3;
    rec[3] = static_cast<unsigned char>((16 + body.size()) >> 8);
    rec[4] = static_cast<unsigned char>(16 + body.size());
    std::memcpy(rec.data() + 5, iv.data(), 16);
    EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cx, EVP_aes_128_cbc(), nullptr, key, iv.data());
    // The body already ends in its own padding on a block boundary, so OpenSSL must not add any.
    EVP_CIPHER_CTX_set_padding(cx, 0);
    int n = 0;
    // The ciphertext starts at 21, after 5 bytes of header and 16 of IV.
    EVP_EncryptUpdate(cx, rec.data() + 21, &n, body.data(), static_cast<int>(body.size()));
    EVP_CIPHER_CTX_free(cx);
    unsigned char buf[64];
    R_BIO* out = p.s_out;
    for (auto _ : state) {
        R_BIO_write(p.s_in, rec.data(), static_cast<int>(rec.size()));
        // The same bytes are sent each time and have to be refused each time; a result other than
        // -1 means the server did not treat the record as an error.
        if (R_SSL_read(p.srv, buf, sizeof buf) != -1) state.SkipWithError("accepted");
        // Empties what the server wrote in answer, so that its output channel does not grow from
        // one iteration to the next.
        while (R_BIO_read(out, buf, sizeof buf) > 0) {}
    }
}

// One direction of the CBC record: name is the middle of the benchmark's name, label the word
// printed in the summary. "Ours" and "Write/" give "OursWrite/aes128_cbc_sha256", which the search
// for "Ours/" does not match.
struct SideName {
    const char* name;
    const char* label;
    Side side;
};
const SideName kSides[] = {{"Write/", "cbc_sha256_write", Side::kWrite}, {"Read/", "cbc_sha256_read", Side::kRead}};

// The fastest time of the benchmark whose name starts with prefix (0 when none ran).
double fastest(const RatioReporter& r, const std::string& prefix) {
    // 0 stands for "none yet", so the first positive time is taken and later ones must be smaller:
    // 3, 2, 5 gives 2. Matching by prefix is needed because the library appends "/repeats:5" to
    // the names.
    double best = 0;
    for (const auto& [name, t] : r.times)
        if (name.compare(0, prefix.size(), prefix) == 0 && t > 0 && (best == 0 || t < best)) best = t;
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmarks get pointers into kLines, which lives as long as the program.
    for (const Line& l : kLines) {
        benchmark::RegisterBenchmark((std::string("Ours/") + l.label).c_str(), Ours, &l, Side::kBoth)->Repetitions(5);
        benchmark::RegisterBenchmark((std::string("OpenSsl/") + l.label).c_str(), OpenSsl, &l, Side::kBoth)
            ->Repetitions(5);
    }
    // The CBC record's two directions apart: sealing is one pass, opening
    // the constant-time check.
    const Line& cbc = kLines[2];
    for (const SideName& d : kSides) {
        benchmark::RegisterBenchmark((std::string("Ours") + d.name + cbc.label).c_str(), Ours, &cbc, d.side)
            ->Repetitions(5);
        benchmark::RegisterBenchmark((std::string("OpenSsl") + d.name + cbc.label).c_str(), OpenSsl, &cbc, d.side)
            ->Repetitions(5);
    }
    benchmark::RegisterBenchmark("OursParts/aes128_cbc_sha256", OursParts)->Repetitions(5);
    benchmark::RegisterBenchmark("OpenSslParts/aes128_cbc_sha256", OpenSslParts)->Repetitions(5);
    benchmark::RegisterBenchmark("CbcRefusal/bad_mac", CbcRefusal, false)->Repetitions(9);
    benchmark::RegisterBenchmark("CbcRefusal/bad_padding", CbcRefusal, true)->Repetitions(9);
    // The callback builds the same names as the registration above; a name changed in one place
    // drops its line from the summary without an error.
    return bench_ratio::Main(argc, argv, [&](const RatioReporter& reporter) {
        std::printf(
            "\n16 KiB records written and read, relative to OpenSSL (OpenSSL CPU time / ours, fastest "
            "repetition; targets: GCM >= 1.0, CBC-HMAC-SHA256 >= 0.8)\n");
        for (const Line& l : kLines) {
            double ours = fastest(reporter, std::string("Ours/") + l.label);
            double ossl = fastest(reporter, std::string("OpenSsl/") + l.label);
            // OpenSSL's time is on top, so more than 1 means ours is faster: 6 us against 4 us
            // prints 1.50x. A line whose benchmarks were filtered out is left out.
            if (ours > 0 && ossl > 0) std::printf("%-20s %.2fx\n", l.label, ossl / ours);
        }
        for (const SideName& d : kSides) {
            double ours = fastest(reporter, std::string("Ours") + d.name + cbc.label);
            double ossl = fastest(reporter, std::string("OpenSsl") + d.name + cbc.label);
            if (ours > 0 && ossl > 0)
                std::printf("%-20s %.2fx (%s only)\n", d.label, ossl / ours,
                            d.side == Side::kWrite ? "sealing" : "opening");
        }
        // If the parts show the same ratio as the whole record, the difference lies in the
        // primitives; if the record is worse than its parts, it lies in the record layer around
        // them.
        const double ours_parts = fastest(reporter, "OursParts/"), ossl_parts = fastest(reporter, "OpenSslParts/");
        if (ours_parts > 0 && ossl_parts > 0)
            std::printf(
                "%-20s %.2fx (SHA-256 twice, CBC encryption and decryption over 16 KiB, run one after the "
                "other)\n",
                "cbc_sha256_parts", ossl_parts / ours_parts);
        // Equal times give 1.000. A ratio away from that would mean that the time of a refusal
        // tells bad padding from a bad MAC. The figure is printed and does not change the exit
        // status.
        double mac = fastest(reporter, "CbcRefusal/bad_mac"), pad = fastest(reporter, "CbcRefusal/bad_padding");
        if (mac > 0 && pad > 0)
            std::printf("\nbad padding / bad MAC refusal time: %.3f (target within 2%%)\n", pad / mac);
    });
}
