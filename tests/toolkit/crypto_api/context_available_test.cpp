// Control 10005 of the crypto context: whether the context offers an
// algorithm of an operation class, asked of the class's implementation in
// the context's own resource lists.
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "r_cr.h"
#include "r_lib_ctx.h"
#include "r_rand.h"
#include "r_res.h"
#include "source/common/crypto/r_cr_ctx_int.h"
#include "source/common/crypto/r_obj_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kAbsentAlg = 4242;
constexpr int kNoSuchClass = 14;

class ContextAvailable : public ::testing::Test {
protected:
    void open(R_RES_LIST* list) {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(list, 0, &lib), 0);
        ASSERT_EQ(R_CR_CTX_new_ef(lib, nullptr, &ctx), 0);
    }
    void TearDown() override {
        R_CR_CTX_free(ctx);
        R_LIB_CTX_delete(lib);
    }
    // The control itself, for its status.
    int ask(int cr_class, int alg, int flags, int32_t* answer) {
        R_OBJ_AVAILABLE_ARG arg = {cr_class, alg, flags, answer};
        return ctx->method->ctrl(ctx, R_CR_CTX_CTRL_AVAILABLE, 0, &arg);
    }
    R_LIB_CTX* lib = nullptr;
    R_CR_CTX* ctx = nullptr;
};

TEST_F(ContextAvailable, AnswersForTheBuiltInProvider) {
    open(R_RES_LIST_get_crypto());
    const struct {
        int cr_class;
        int alg;
        int flags;
        int32_t answer;
        const char* why;
    } cases[] = {
        {R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, 2, "a digest"},
        {R_CR_CLASS_DIGEST, 0, 0, 2, "algorithm 0 asks for the null digest"},
        {R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, 2, "a cipher in both directions"},
        {R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, R_CR_DIR_DECRYPT, 2, "a cipher for decrypting"},
        {R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256_RSA, R_CR_DIR_SIGN | R_CR_DIR_VERIFY, 2, "signing and verifying"},
        {R_CR_CLASS_MAC, R_CR_ID_HMAC_SHA256, R_CR_DIR_MAC_GEN, 2, "a MAC"},
        {R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_CTR, 0, 2, "a random generator"},
        {R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_HMAC_SHA256, 0, 2, "another random generator"},
        {R_CR_CLASS_KEY_EXCHANGE, R_CR_ID_KE_ECDH, 0, 2, "key agreement"},
        {R_CR_CLASS_KEY_VALIDATE, kAbsentAlg, 0, 2, "key validation is always there"},
        {R_CR_CLASS_DIGEST, kAbsentAlg, 0, 0, "an id nobody registered"},
        {R_CR_CLASS_DIGEST, R_CR_ID_AES_128_CBC, 0, 0, "a cipher is no digest"},
        {R_CR_CLASS_SIGNATURE, R_CR_ID_SHA256, R_CR_DIR_SIGN, 0, "a digest does not sign"},
        {R_CR_CLASS_RANDOM, R_CR_ID_SHA256, 0, 0, "a digest is no random generator"},
        {kNoSuchClass, R_CR_ID_SHA256, 0, 0, "a class without an implementation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": class " + std::to_string(c.cr_class) + ", id " + std::to_string(c.alg));
        int32_t answer = -1;
        EXPECT_EQ(ask(c.cr_class, c.alg, c.flags, &answer), 0);
        EXPECT_EQ(answer, c.answer);
        // The internal call gives the same answer, and asking twice (from
        // the cached implementation) does too.
        EXPECT_EQ(r_obj_available(ctx, c.cr_class, c.alg, c.flags), c.answer);
        EXPECT_EQ(r_obj_available(ctx, c.cr_class, c.alg, c.flags), c.answer);
    }
}

TEST_F(ContextAvailable, ClassesMissingFromTheListsAnswerNothing) {
    // Only the digest class: no digest algorithm and no cipher class.
    static R_RES_LIST list[] = {&r_cr_ctx_item, r_cr_class_item(R_CR_CLASS_DIGEST), nullptr};
    open(list);
    int32_t answer = -1;
    EXPECT_EQ(ask(R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC, 0, &answer), 0);
    EXPECT_EQ(answer, 0);
    answer = -1;
    EXPECT_EQ(ask(R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, &answer), 0);
    EXPECT_EQ(answer, 0);
}

// A context keeps what it found for the objects it made: a new object must
// still follow every change a search reads. Objects of each algorithm are
// made first; then the context takes a filter that no implementation here
// passes, and each new object is made exactly when the control (which
// searches anew) says the algorithm is there, and refused otherwise.
TEST_F(ContextAvailable, NewObjectsFollowChangesAfterEarlierObjects) {
    open(R_RES_LIST_get_crypto());
    const struct {
        int cr_class;
        int alg;
    } algs[] = {
        {R_CR_CLASS_DIGEST, R_CR_ID_MD5},         {R_CR_CLASS_DIGEST, R_CR_ID_SHA256},
        {R_CR_CLASS_MAC, R_CR_ID_HMAC_MD5},       {R_CR_CLASS_MAC, R_CR_ID_HMAC_SHA256},
        {R_CR_CLASS_CIPHER, R_CR_ID_AES_128_CBC}, {R_CR_CLASS_CIPHER, R_CR_ID_AES_128_GCM},
    };
    // Makes and frees an object of each; returns how many were refused,
    // checking each status against the control's answer.
    auto make_all = [&](const char* when) {
        int refused = 0;
        for (const auto& a : algs) {
            SCOPED_TRACE(std::string(when) + ": class " + std::to_string(a.cr_class) + ", id " + std::to_string(a.alg));
            const bool there = r_obj_available(ctx, a.cr_class, a.alg, 0) == 2;
            for (int round = 0; round < 2; ++round) {
                R_CR* cr = nullptr;
                const int st = R_CR_new(ctx, a.cr_class, a.alg, 0, &cr);
                EXPECT_EQ(st, there ? R_ERROR_NONE : R_ERROR_NOT_AVAILABLE);
                EXPECT_EQ(cr != nullptr, there);
                R_CR_free(cr);
            }
            refused += there ? 0 : 1;
        }
        return refused;
    };
    EXPECT_EQ(make_all("before any change"), 0);
    // A filter of the context that keeps hardware implementations only:
    // there are none, so nothing is made any more.
    R_RES_FILTER_PAIR hardware = {&r_cr_filter_hardware_only, nullptr};
    ASSERT_EQ(ctx->method->ctrl(ctx, R_CR_CTX_CTRL_ADD_FILTER, 0, &hardware), R_ERROR_NONE);
    EXPECT_EQ(make_all("hardware only"), static_cast<int>(sizeof algs / sizeof algs[0]));
}

TEST_F(ContextAvailable, BadArguments) {
    open(R_RES_LIST_get_crypto());
    for (int cr_class : {0, -1, kNoSuchClass + 1}) {
        SCOPED_TRACE(cr_class);
        int32_t answer = -1;
        EXPECT_EQ(ask(cr_class, R_CR_ID_SHA256, 0, &answer), R_ERROR_BAD_VALUE);
        EXPECT_EQ(answer, 0) << "the answer starts at 0";
        EXPECT_EQ(r_obj_available(ctx, cr_class, R_CR_ID_SHA256, 0), 0);
    }
    EXPECT_EQ(ctx->method->ctrl(ctx, R_CR_CTX_CTRL_AVAILABLE, 0, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(ask(R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_obj_available(nullptr, R_CR_CLASS_DIGEST, R_CR_ID_SHA256, 0), 0);
}

}  // namespace
