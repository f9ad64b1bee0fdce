// Allocation failures: a memory object whose allocations start failing on
// request. The failure becomes the sticky status and nothing that was
// already stored is lost.
#include "tests/toolkit/bn/bn_test_util.h"

#include <cstdlib>

namespace {

// Runs big-number operations on a heap that refuses memory on demand, and checks that they fail
// cleanly and can be resumed. FailingMem starts with its R_MEM, so the callbacks can cast the
// R_MEM pointer they receive back to the whole object and reach its switch and counter. The tests
// store good values, set fail, check the status, and then reset both fail and the context status,
// since either one left set would stop the next operation.
struct FailingMem {
    R_MEM base;
    int fail = 0;  // when set, every allocation and growth fails
    int calls = 0;
};

// Bit 0x100 in flags selects zero-filled memory. A length of 0 becomes 1, so a null from the heap
// means failure here. The count goes up before the refusal, so refused requests are counted too.
int Alloc(void** out, unsigned int len, R_MEM* mem, int flags) {
    auto* m = reinterpret_cast<FailingMem*>(mem);
    m->calls++;
    if (m->fail) return 10003;
    void* p = (flags & 0x100) ? calloc(1, len ? len : 1) : malloc(len ? len : 1);
    if (p == nullptr) return 10003;
    *out = p;
    return 0;
}

int Realloc(void** block, unsigned int new_len, R_MEM* mem, unsigned int old_len, int flags) {
    (void)old_len;
    (void)flags;
    auto* m = reinterpret_cast<FailingMem*>(mem);
    m->calls++;
    if (m->fail) return 10003;
    // The caller's pointer changes only after success: a failed realloc leaves the old block
    // valid, so the stored data survives.
    void* p = realloc(*block, new_len ? new_len : 1);
    if (p == nullptr) return 10003;
    *block = p;
    return 0;
}

void Free(void* block, R_MEM* mem) {
    (void)mem;
    free(block);
}

const R_MEM_METHOD kMethod = {"failing test heap", nullptr, nullptr, Alloc, Realloc, Free};

class BnAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        fm.base.parent = nullptr;
        fm.base.method = &kMethod;
        fm.base.user = nullptr;
        fm.base.flags = 0;
        mem = &fm.base;
        r_bn_ctx_init(&ctx, mem);
    }
    void TearDown() override { r_bn_ctx_free(&ctx, 0); }

    FailingMem fm;
    R_MEM* mem = nullptr;
    R_BN_CTX ctx;
};

TEST_F(BnAlloc, GrowthFailureIsStickyAndLeavesValidRecords) {
    R_BN a, r;
    r_bn_init(&a, mem);
    r_bn_init(&r, mem);
    const unsigned char bytes[20] = {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    ASSERT_EQ(0, r_bn_from_bytes(&a, bytes, sizeof bytes, &ctx));
    fm.fail = 1;
    EXPECT_EQ(10003, r_bn_mul(&r, &a, &a, &ctx));
    EXPECT_EQ(10003, ctx.status);
    // An unchanged count tells the sticky status apart from a second refusal, which would also
    // return 10003 but would first reach the heap.
    int calls = fm.calls;
    EXPECT_EQ(10003, r_bn_add(&r, &a, &a, &ctx));
    EXPECT_EQ(calls, fm.calls) << "a later operation does not run";
    EXPECT_LE(static_cast<unsigned int>(r.top), r.dmax);
    fm.fail = 0;
    r_bn_ctx_clear_status(&ctx);
    ASSERT_EQ(0, r_bn_mul(&r, &a, &a, &ctx));
    // The square of an n-bit number has 2n-1 or 2n bits; the 20 bytes starting with 0xFF make n =
    // 160, so at least 319.
    EXPECT_GE(r_bn_bit_length(&r), 2 * r_bn_bit_length(&a) - 1);
    r_bn_free(&a, R_BN_FREE_WIPE);
    r_bn_free(&r, R_BN_FREE_WIPE);
}

TEST_F(BnAlloc, FailedProgramKeepsTheStoredOne) {
    R_BN n, e, b, r;
    for (R_BN* x : {&n, &e, &b, &r}) r_bn_init(x, mem);
    r_bn_set_word(&n, 1000003, &ctx);
    r_bn_set_word(&e, 5, &ctx);
    r_bn_set_word(&b, 2, &ctx);
    R_BN_MODMUL mm;
    r_bn_modmul_init(&mm, mem);
    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 1, &n, nullptr, 0, &ctx));
    // Control 1 supplied the modulus; control 3 turns the exponent into the stored program, so the
    // later exponentiation is given only the base.
    ASSERT_EQ(0, r_bn_modmul_ctrl(&mm, 3, &e, nullptr, 0, &ctx));
    ASSERT_EQ(0, r_bn_modmul_exp(&mm, &r, &b, nullptr, 0, &ctx));
    EXPECT_EQ(32u, r.d[0]);
    unsigned char* stored = mm.state->program;
    r_bn_set_word(&e, 7, &ctx);  // e already has storage: no allocation
    fm.fail = 1;
    EXPECT_EQ(10003, r_bn_modmul_ctrl(&mm, 3, &e, nullptr, 0, &ctx));
    EXPECT_EQ(stored, mm.state->program) << "the stored program stays";
    fm.fail = 0;
    r_bn_ctx_clear_status(&ctx);
    ASSERT_EQ(0, r_bn_modmul_exp(&mm, &r, &b, nullptr, 0, &ctx));
    // Had the exponent 7 taken over, the result would be 128.
    EXPECT_EQ(32u, r.d[0]) << "still 2^5";
    EXPECT_EQ(0, ctx.depth);
    r_bn_modmul_free(&mm);
    for (R_BN* x : {&n, &e, &b, &r}) r_bn_free(x, R_BN_FREE_WIPE);
}

}  // namespace
