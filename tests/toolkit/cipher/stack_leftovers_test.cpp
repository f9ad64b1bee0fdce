// Key material left on the stack: a key is set and a message run on a thread
// whose stack is a block of the test's own, filled beforehand; afterwards the
// block holds none of the key's words, which its schedule copies through
// locals. A wipe of a local that is not read again is a dead store the
// optimiser drops, so the optimised build is where this shows.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "cipher_harness.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_skey.h"
#include "support/cpu_mask.h"
#include "toolkit/public_api/public_fixture.h"

using namespace halvtest;

namespace {

constexpr size_t kLeftoverStackSize = 256 * 1024;
constexpr unsigned char kStackFiller = 0xA5;

struct StackCall {
    R_LIB_CTX* lib;
    R_CR_CTX* cctx;
    int alg;
    bool decrypt;
    const Bytes* key;
    int status;
};

// Sets the key 32 KiB below the rest of the thread's work, so that no later
// call of the thread (the message run, the releases) writes over what the
// key setting left.
__attribute__((noinline)) int key_deep(const StackCall* c, R_CR* cr, R_SKEY* k) {
    volatile unsigned char room[32 * 1024];
    room[0] = 0;
    const int st = c->decrypt ? R_CR_cipher_decrypt_init(cr, k, nullptr) : R_CR_cipher_encrypt_init(cr, k, nullptr);
    room[sizeof room - 1] = 0;
    return st;
}

// Makes the key and the object of the call's algorithm, keys it deep and
// runs four blocks through it.
void* keyed_message(void* arg) {
    auto* c = static_cast<StackCall*>(arg);
    R_ITEM k_item{static_cast<unsigned int>(c->key->size()), const_cast<unsigned char*>(c->key->data())};
    R_SKEY* k = nullptr;
    R_CR* cr = nullptr;
    c->status = R_SKEY_new_ef(c->lib, nullptr, 0, &k_item, &k);
    if (c->status == R_ERROR_NONE) c->status = R_CR_new(c->cctx, R_CR_CLASS_CIPHER, c->alg, 0, &cr);
    if (c->status == R_ERROR_NONE) {
        int32_t none = R_CR_PADDING_NONE;
        c->status = R_CR_set_info(cr, R_CR_INFO_ID_CIPHER_PADDING, &none);
    }
    if (c->status == R_ERROR_NONE) c->status = key_deep(c, cr, k);
    unsigned char in[64] = {}, out[64];
    unsigned int n = sizeof out;
    if (c->status == R_ERROR_NONE) c->status = R_CR_cipher_update(cr, in, sizeof in, out, &n);
    R_CR_free(cr);
    R_SKEY_free(k);
    return nullptr;
}

// Runs the call on a thread whose stack is `stack`, filled first.
void run_on_stack(unsigned char* stack, StackCall* call) {
    std::fill(stack, stack + kLeftoverStackSize, kStackFiller);
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstack(&attr, stack, kLeftoverStackSize), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, keyed_message, call), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

bool stack_holds(const unsigned char* stack, const Bytes& pattern) {
    return std::search(stack, stack + kLeftoverStackSize, pattern.begin(), pattern.end()) != stack + kLeftoverStackSize;
}

struct LeftoverCase {
    const char* name;
    int alg;
    size_t key_len;
    bool decrypt;
    bool portable;  // AES-NI masked
};

const LeftoverCase kLeftoverCases[] = {
    {"AES-192 encryption key, AES-NI schedule", R_CR_ID_AES_192_ECB, 24, false, false},
    {"AES-128 decryption key, portable schedule", R_CR_ID_AES_128_ECB, 16, true, true},
    {"AES-256 decryption key, portable schedule", R_CR_ID_AES_256_ECB, 32, true, true},
};

// The contexts every case starts from, as a caller of the public headers has them.
class StackLeftovers : public PublicContext {};

TEST_F(StackLeftovers, KeySettingLeavesNoKeyWordsOnTheStack) {
    std::unique_ptr<unsigned char, decltype(&std::free)> stack(
        static_cast<unsigned char*>(std::aligned_alloc(4096, kLeftoverStackSize)), &std::free);
    ASSERT_NE(stack, nullptr);
    for (const LeftoverCase& c : kLeftoverCases) {
        SCOPED_TRACE(c.name);
        if (!c.portable && !r_cpu_feature_test(R_CPU_FEATURE_AES)) continue;  // no AES-NI schedule to run
        std::unique_ptr<CpuFeatureMask> mask;
        if (c.portable) mask = std::make_unique<CpuFeatureMask>(std::vector<int>{R_CPU_FEATURE_AES});
        // No zero and no filler byte, so that neither a wiped nor an untouched stack matches.
        Bytes key(c.key_len);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x11 + 7 * i);
        StackCall call{lib, cctx, c.alg, c.decrypt, &key, -1};
        run_on_stack(stack.get(), &call);
        ASSERT_EQ(call.status, R_ERROR_NONE);
        // A schedule starts with the key's words: its first round key is the key's first 16 bytes.
        EXPECT_FALSE(stack_holds(stack.get(), Bytes(key.begin(), key.begin() + 16)));
    }
}

}  // namespace
