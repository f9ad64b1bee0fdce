// Key material left on the stack: a key is set and a message run on a thread
// whose stack is a block of the test's own, filled beforehand; afterwards the
// block holds no 16 bytes of the key (all 8 of a DES key) and, for AES, none
// of its schedule's round keys (from any of which the key follows), which the
// schedules and the kernels keep in locals and registers. A wipe of a local
// that is not read again is a dead store the optimiser drops, and a register
// the compiler saves to its frame (under pressure, or around each check an
// instrumented build adds) is no local the code can name, so the optimised and
// the instrumented builds are where this shows. The kernels are taken on every
// implementation the processor has, chosen through the feature mask.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cipher_harness.h"
#include "crypto_kernel/aes/r_aes_cbc_hmac.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_skey.h"
#include "support/cpu_mask.h"
#include "toolkit/public_api/public_fixture.h"

using namespace halvtest;

namespace {

constexpr size_t kLeftoverStackSize = 256 * 1024;
constexpr unsigned char kStackFiller = 0xA5;
// The message runs below this much of the thread's stack and the key is set
// below kKeyDepth, so that neither a later call of the thread (the message
// run, the releases) writes over what an earlier one left, and a leftover's
// depth tells which of them left it.
constexpr size_t kMessageDepth = 32 * 1024;
constexpr size_t kKeyDepth = 96 * 1024;
// Whole blocks of every width (8 and 16 bytes): a sixteen-block group of the
// vector kernels, an eight-block group of the AES-NI ones and one single block.
constexpr size_t kMessageLen = 25 * 16;

struct StackCall {
    R_LIB_CTX* lib;
    R_CR_CTX* cctx;
    int alg;
    bool decrypt;
    bool padded;      // a block mode whose padding is turned off
    bool whole_unit;  // XTS: the message is one data unit
    const Bytes* key;
    const Bytes* iv;
    int status;
};

// Runs f below `depth` bytes of room of its own, so that the calls f makes
// lie deeper than the calls its caller makes after it.
template <size_t depth, class F>
__attribute__((noinline)) int below(F&& f) {
    unsigned char room[depth];
    // The room's address goes to an empty assembly statement after the call,
    // so the compiler keeps it where it is.
    const int st = f();
    __asm__ __volatile__("" : : "r"(room) : "memory");
    return st;
}

// The key setting below kKeyDepth, then one message below kMessageDepth.
int keyed_run(const StackCall* c, R_CR* cr, R_SKEY* k) {
    return below<kMessageDepth>([&] {
        int st = below<kKeyDepth - kMessageDepth>([&] {
            R_ITEM iv{static_cast<unsigned int>(c->iv->size()), const_cast<unsigned char*>(c->iv->data())};
            R_ITEM* ivp = c->iv->empty() ? nullptr : &iv;
            return c->decrypt ? R_CR_cipher_decrypt_init(cr, k, ivp) : R_CR_cipher_encrypt_init(cr, k, ivp);
        });
        int32_t whole = 1;
        if (st == R_ERROR_NONE && c->whole_unit) st = R_CR_set_info(cr, R_CR_INFO_ID_XTS_WHOLE_UNIT, &whole);
        unsigned char in[kMessageLen] = {}, out[kMessageLen + 32];
        unsigned int n = sizeof out;
        if (st == R_ERROR_NONE) st = R_CR_cipher_update(cr, in, sizeof in, out, &n);
        return st;
    });
}

// Makes the object of the call's algorithm and the key and runs the key
// setting and one message through it deep in the stack. The object comes
// first: copying the key into its key object leaves it in vector registers,
// as any copy does, and a thread's first object makes its per-thread state,
// whose first call of a library function in the process goes through the
// dynamic linker, which saves every vector register on the stack. That is the
// copy's trace, not a kernel's.
void* keyed_message(void* arg) {
    auto* c = static_cast<StackCall*>(arg);
    R_ITEM k_item{static_cast<unsigned int>(c->key->size()), const_cast<unsigned char*>(c->key->data())};
    R_SKEY* k = nullptr;
    R_CR* cr = nullptr;
    c->status = R_CR_new(c->cctx, R_CR_CLASS_CIPHER, c->alg, 0, &cr);
    if (c->status == R_ERROR_NONE) c->status = R_SKEY_new_ef(c->lib, nullptr, 0, &k_item, &k);
    if (c->status == R_ERROR_NONE && c->padded) {
        int32_t none = R_CR_PADDING_NONE;
        c->status = R_CR_set_info(cr, R_CR_INFO_ID_CIPHER_PADDING, &none);
    }
    if (c->status == R_ERROR_NONE) c->status = keyed_run(c, cr, k);
    R_CR_free(cr);
    R_SKEY_free(k);
    return nullptr;
}

// A record of the TLS record layer sealed under AES-CBC and HMAC, by the
// one-pass kernel or its portable twin: the context keyed below kKeyDepth,
// one record sealed below kMessageDepth. The context is the caller's (not on
// the stack: it holds the schedule and the HMAC states).
struct SealCall {
    int kind;
    int digest;
    const Bytes* key;
    const Bytes* mac_key;
    R_CK_CBC_HMAC* ctx;
    int status;
};

void* sealed_record(void* arg) {
    auto* c = static_cast<SealCall*>(arg);
    c->status = below<kMessageDepth>([&] {
        const int st = below<kKeyDepth - kMessageDepth>([&] {
            const unsigned char iv[R_CK_CBC_HMAC_BLOCK] = {0x3c};
            return ri_cbc_hmac_init(c->ctx, c->kind, c->digest, c->key->data(),
                                    static_cast<unsigned int>(c->key->size()), c->mac_key->data(),
                                    static_cast<unsigned int>(c->mac_key->size()), iv);
        });
        const unsigned char header[R_CK_CBC_HMAC_HEADER] = {};
        unsigned char record[R_CK_CBC_HMAC_BLOCK + kMessageLen + R_CK_CBC_HMAC_MAX_GROWTH] = {};
        if (st == 0) ri_cbc_hmac_seal(c->ctx, header, record, R_CK_CBC_HMAC_BLOCK, kMessageLen);
        return st;
    });
    return nullptr;
}

// Runs fn(arg) on a thread whose stack is `stack`, filled first.
void run_on_stack(unsigned char* stack, void* (*fn)(void*), void* arg) {
    std::fill(stack, stack + kLeftoverStackSize, kStackFiller);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, kLeftoverStackSize), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, fn, arg), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

// No zero and no filler byte, so that neither a wiped nor an untouched stack matches.
Bytes key_of_length(size_t n, unsigned char first) {
    Bytes key(n);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + 7 * i);
    return key;
}

// The runs of 16 bytes (all of a shorter text) at 8-byte steps of a text.
void add_runs(std::vector<std::pair<std::string, Bytes>>* runs, const std::string& what, const unsigned char* p,
              size_t n) {
    const size_t run = std::min<size_t>(16, n);
    for (size_t at = 0; at + run <= n; at += 8)
        runs->emplace_back(what + " bytes " + std::to_string(at) + ".." + std::to_string(at + run - 1),
                           Bytes(p + at, p + at + run));
}

// The runs of key material to look for, each with its name: every 16 bytes
// of the key at 8-byte steps (all of a shorter key) and, for AES, every
// round key of its schedule (of each half for XTS), from any of which the
// key follows.
std::vector<std::pair<std::string, Bytes>> key_runs(const Bytes& key, size_t aes_keys) {
    std::vector<std::pair<std::string, Bytes>> runs;
    add_runs(&runs, "key", key.data(), key.size());
    const size_t part = aes_keys ? key.size() / aes_keys : 0;
    for (size_t i = 0; i < aes_keys; ++i) {
        R_AES_SW_SCHEDULE s{};
        ri_aes_key_expand(&s, key.data() + i * part, static_cast<unsigned int>(part));
        const auto* rk = reinterpret_cast<const unsigned char*>(s.rk);
        for (int r = 1; r <= s.rounds; ++r)
            runs.emplace_back("round key " + std::to_string(r) + (aes_keys > 1 ? " of key " + std::to_string(i) : ""),
                              Bytes(rk + 16 * r, rk + 16 * r + 16));
    }
    return runs;
}

// Where the stack holds one of the runs: which and which call left it, or
// nothing when it holds none.
std::string key_leftover(const unsigned char* stack, const std::vector<std::pair<std::string, Bytes>>& runs) {
    const unsigned char* end = stack + kLeftoverStackSize;
    for (const auto& [name, run] : runs) {
        const void* found = memmem(stack, kLeftoverStackSize, run.data(), run.size());
        if (found == nullptr) continue;
        const size_t depth = static_cast<size_t>(end - static_cast<const unsigned char*>(found));
        const char* by = depth > kKeyDepth ? "key setting" : depth > kMessageDepth ? "message" : "releases";
        return name + " at depth " + std::to_string(depth) + ", left by the " + by;
    }
    return "";
}

// The implementation the choosers take under a feature set: the features it
// needs and those masked so that no wider one is taken.
struct Path {
    const char* name;
    std::vector<int> needs;
    std::vector<int> masked;
};
const Path kVaes512{
    "VAES, 512-bit",
    {R_CPU_FEATURE_AES, R_CPU_FEATURE_PCLMULQDQ, R_CPU_FEATURE_AVX, R_CPU_FEATURE_AVX2, R_CPU_FEATURE_VAES,
     R_CPU_FEATURE_VPCLMULQDQ, R_CPU_FEATURE_AVX512F, R_CPU_FEATURE_AVX512BW, R_CPU_FEATURE_AVX512VL},
    {}};
const Path kVaes256{"VAES, 256-bit",
                    {R_CPU_FEATURE_AES, R_CPU_FEATURE_PCLMULQDQ, R_CPU_FEATURE_AVX, R_CPU_FEATURE_AVX2,
                     R_CPU_FEATURE_VAES, R_CPU_FEATURE_VPCLMULQDQ},
                    {R_CPU_FEATURE_AVX512F}};
const Path kAesNi{"AES-NI", {R_CPU_FEATURE_AES, R_CPU_FEATURE_PCLMULQDQ, R_CPU_FEATURE_AVX}, {R_CPU_FEATURE_VAES}};
// The 128-bit key expansion without AVX (AESKEYGENASSIST in place of AESENCLAST).
const Path kAesNiNoAvx{"AES-NI without AVX", {R_CPU_FEATURE_AES}, {R_CPU_FEATURE_VAES, R_CPU_FEATURE_AVX}};
const Path kPortable{"portable", {}, {R_CPU_FEATURE_AES}};
const Path kAny{"", {}, {}};

// Masks a path's features for the guard's life; afterwards the program's
// own mask (none, or the portable run's) is back.
class PathMask {
public:
    explicit PathMask(const Path& p) {
        if (!p.masked.empty()) mask_ = std::make_unique<CpuFeatureMask>(p.masked);
    }
    ~PathMask() {
        mask_.reset();
        if (portable_run()) mask_accelerators();
    }
    PathMask(const PathMask&) = delete;
    PathMask& operator=(const PathMask&) = delete;

private:
    std::unique_ptr<CpuFeatureMask> mask_;
};

bool path_runs(const Path& p) {
    return std::all_of(p.needs.begin(), p.needs.end(), [](int f) { return r_cpu_feature_test(f) != 0; });
}

// A cipher family: its ids and key lengths by size, its IV length, whether
// it is a padded block mode, and the implementations to run it on.
struct Family {
    const char* name;
    std::vector<std::pair<int, size_t>> ids;  // algorithm id, key length
    size_t iv_len;
    bool padded;
    std::vector<const Path*> paths;
    size_t aes_keys = 0;  // AES keys the key holds (XTS: two)
    bool xts = false;
};

const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        {"AES-ECB", {{141, 16}, {145, 24}, {149, 32}}, 0, true, {&kAesNi, &kAesNiNoAvx, &kPortable}, 1},
        {"AES-CBC", {{142, 16}, {146, 24}, {150, 32}}, 16, true, {&kVaes256, &kAesNi, &kPortable}, 1},
        {"AES-CTR", {{198, 16}, {199, 24}, {200, 32}}, 16, false, {&kAesNi, &kPortable}, 1},
        {"AES-CFB", {{144, 16}, {148, 24}, {152, 32}}, 16, false, {&kAesNi, &kPortable}, 1},
        {"AES-OFB", {{143, 16}, {147, 24}, {151, 32}}, 16, false, {&kAesNi, &kPortable}, 1},
        {"AES-CTS", {{20004, 16}, {20005, 24}, {20006, 32}}, 16, false, {&kVaes256, &kAesNi, &kPortable}, 1},
        {"AES-GCM", {{20001, 16}, {20002, 24}, {20003, 32}}, 12, false, {&kVaes512, &kVaes256, &kAesNi, &kPortable}, 1},
        {"AES-XTS",
         {{20007, 32}, {20008, 48}, {20009, 64}},
         16,
         false,
         {&kVaes512, &kVaes256, &kAesNi, &kPortable},
         2,
         true},
        {"ARIA-CBC", {{292, 16}, {297, 24}, {302, 32}}, 16, true, {&kAny}},
        {"Camellia-CBC", {{262, 16}, {266, 24}, {270, 32}}, 16, true, {&kAny}},
        {"SEED-CBC", {{282, 16}}, 16, true, {&kAny}},
        {"GOST 28147-89 CBC", {{44101, 32}}, 8, false, {&kAny}},
        {"DES-CBC", {{31, 8}}, 8, true, {&kAny}},
        {"triple DES CBC", {{43, 16}, {44, 24}}, 8, true, {&kAny}},
        {"DES-X CBC", {{80, 24}}, 8, true, {&kAny}},
        {"RC2-CBC", {{R_CR_ID_RC2_CBC, 16}}, 8, true, {&kAny}},
        {"RC5-CBC", {{R_CR_ID_RC5_CBC, 16}}, 8, true, {&kAny}},
        {"RC4", {{5, 16}}, 0, false, {&kAny}},
    };
    return all;
}

// The contexts every case starts from, as a caller of the public headers has
// them, and the block the threads' stacks are.
class StackLeftovers : public PublicContext {
protected:
    void SetUp() override {
        PublicContext::SetUp();
        stack.reset(static_cast<unsigned char*>(std::aligned_alloc(4096, kLeftoverStackSize)));
        ASSERT_NE(stack, nullptr);
    }
    std::unique_ptr<unsigned char, decltype(&std::free)> stack{nullptr, &std::free};
};

TEST_F(StackLeftovers, KeySettingAndMessageLeaveNoKeyOnTheStack) {
    for (const Family& f : families()) {
        for (const Path* path : f.paths) {
            if (!path_runs(*path)) continue;  // no such implementation on this processor
            PathMask mask(*path);
            for (const auto& [alg, key_len] : f.ids) {
                for (bool decrypt : {false, true}) {
                    const std::string name = std::string(f.name) + ", " + std::to_string(8 * key_len) + "-bit key" +
                                             (decrypt ? ", decryption" : ", encryption") +
                                             (*path->name ? std::string(", ") + path->name : "");
                    SCOPED_TRACE(name);
                    const Bytes key = key_of_length(key_len, 0x11);
                    const Bytes iv(f.iv_len, 0x3c);
                    StackCall call{lib, cctx, alg, decrypt, f.padded, f.xts, &key, &iv, -1};
                    run_on_stack(stack.get(), keyed_message, &call);
                    ASSERT_EQ(call.status, R_ERROR_NONE);
                    EXPECT_EQ(key_leftover(stack.get(), key_runs(key, f.aes_keys)), "");
                }
            }
        }
    }
}

// The record kernels: neither the AES key, its round keys, the HMAC key nor
// the HMAC states made from it are left by the keying or a sealed record.
TEST_F(StackLeftovers, RecordKeyingAndSealingLeaveNoKeyOnTheStack) {
    std::vector<int> kinds{R_CK_CBC_HMAC_PORTABLE};
    if (ri_cbc_hmac_kind() == R_CK_CBC_HMAC_STITCH_NI) kinds.push_back(R_CK_CBC_HMAC_STITCH_NI);
    const std::unique_ptr<R_CK_CBC_HMAC> ctx(new R_CK_CBC_HMAC());
    const Bytes mac_key = key_of_length(32, 0x15);
    for (int kind : kinds) {
        for (int digest : {R_CK_CBC_HMAC_SHA1, R_CK_CBC_HMAC_SHA256}) {
            for (size_t key_len : {16u, 32u}) {
                SCOPED_TRACE(std::string(kind == R_CK_CBC_HMAC_PORTABLE ? "portable" : "one-pass") +
                             (digest == R_CK_CBC_HMAC_SHA1 ? ", HMAC-SHA-1, " : ", HMAC-SHA-256, ") +
                             std::to_string(8 * key_len) + "-bit key");
                const Bytes key = key_of_length(key_len, 0x11);
                SealCall call{kind, digest, &key, &mac_key, ctx.get(), -1};
                run_on_stack(stack.get(), sealed_record, &call);
                ASSERT_EQ(call.status, 0);
                std::vector<std::pair<std::string, Bytes>> runs = key_runs(key, 1);
                add_runs(&runs, "HMAC key", mac_key.data(), mac_key.size());
                const size_t state = static_cast<size_t>(ri_cbc_hmac_mac_size(digest));
                add_runs(&runs, "HMAC inner state", reinterpret_cast<const unsigned char*>(ctx->inner), state);
                add_runs(&runs, "HMAC outer state", reinterpret_cast<const unsigned char*>(ctx->outer), state);
                EXPECT_EQ(key_leftover(stack.get(), runs), "");
                ri_cbc_hmac_cleanse(ctx.get());
            }
        }
    }
}

}  // namespace
