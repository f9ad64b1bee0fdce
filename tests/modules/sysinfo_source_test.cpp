// The "System Information" source's arithmetic, driven through an injected
// system query: folding, byte selection, pool rotation, pacing, the one-bit
// credit and the hand-over to the health test, and its life cycle.
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "modules/qzl_aux_entropy/r_entropy_sysinfo.h"
#include "modules/qzl_aux_entropy/r_sysinfo_proc.h"
#include "r_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct Answer {
    int status;
    std::vector<unsigned char> bytes;
    uint32_t len;  // the length reported (may differ from bytes.size())
};

// What the injected query answers, by information class; a class without an
// entry fails. Counts the queries.
std::map<int, Answer> g_answers;
std::vector<int> g_asked;

int fake_query(int info_class, void* buf, uint32_t cap, uint32_t* ret_len) {
    g_asked.push_back(info_class);
    EXPECT_EQ(cap, R_SYSINFO_BUF_LEN);
    auto it = g_answers.find(info_class);
    if (it == g_answers.end()) return 7;
    std::memcpy(buf, it->second.bytes.data(), it->second.bytes.size());
    *ret_len = it->second.len;
    return it->second.status;
}

void answer(int info_class, std::vector<unsigned char> bytes) {
    const uint32_t len = static_cast<uint32_t>(bytes.size());
    g_answers[info_class] = {0, std::move(bytes), len};
}

// Makes the folded sample exactly s: every class answers so that its bytes
// land on positions of their own (class n starts folding at position n).
void set_sample(const unsigned char s[7]) {
    g_answers.clear();
    answer(R_SYSINFO_CLASS_LOOKASIDE, {s[0]});
    answer(R_SYSINFO_CLASS_PERFORMANCE, {s[1], 0});
    answer(R_SYSINFO_CLASS_INTERRUPTS, {s[2], 0});
    answer(R_SYSINFO_CLASS_CONTEXT_SWITCH, {s[3], 0});
    answer(R_SYSINFO_CLASS_FILE_CACHE, {s[4], s[5], 0, 0, s[6]});
}

// A memory object that records the blocks it frees and can refuse one size.
struct Recorder {
    unsigned int refuse_len = 0;
    std::map<void*, unsigned int> live;
    std::vector<std::vector<unsigned char>> freed_340;  // contents at free
};
int rec_alloc(void** out, unsigned int len, R_MEM* mem, int flags) {
    auto* r = static_cast<Recorder*>(mem->user);
    if (len == r->refuse_len) return R_MEM_KERR_NO_MEMORY;
    void* p = (flags & R_MEM_FLAG_ZERO) ? std::calloc(1, len) : std::malloc(len);
    if (!p) return R_MEM_KERR_NO_MEMORY;
    r->live[p] = len;
    *out = p;
    return 0;
}
void rec_free(void* block, R_MEM* mem) {
    auto* r = static_cast<Recorder*>(mem->user);
    const unsigned int len = r->live[block];
    if (len == R_SYSINFO_BUF_LEN) {
        auto* b = static_cast<unsigned char*>(block);
        r->freed_340.emplace_back(b, b + len);
    }
    r->live.erase(block);
    std::free(block);
}
const R_MEM_METHOD kRecMethod = {"recorder", nullptr, nullptr, rec_alloc, nullptr, rec_free};

class SysinfoSource : public ::testing::Test {
protected:
    void SetUp() override {
        g_answers.clear();
        g_asked.clear();
        mem_ = {nullptr, &kRecMethod, &rec_, 0};
        ASSERT_EQ(r_ck_entropy_source_new(&src_, r_entropy_sysinfo_source(), &mem_), 0);
        state()->query = fake_query;
    }
    void TearDown() override {
        r_ck_entropy_source_free(src_);
        EXPECT_TRUE(rec_.live.empty());
    }
    R_ENTROPY_SYSINFO_STATE* state() { return static_cast<R_ENTROPY_SYSINFO_STATE*>(src_->ctx); }
    // One collect call: the byte (or -1 when none was credited) and the status.
    int collect(int pass, int flags = 0, int* status = nullptr) {
        unsigned char b = 0;
        int credit = -1;
        const int st = r_entropy_sysinfo_collect(src_, flags, &b, pass, &credit);
        if (status) *status = st;
        EXPECT_TRUE(credit == 0 || credit == 1) << credit;
        return credit == 1 ? b : -1;
    }
    std::vector<unsigned char> gather(int* status) {
        std::vector<unsigned char> s(7, 0);
        *status = r_entropy_sysinfo_gather(src_, s.data());
        return s;
    }

    Recorder rec_;
    R_MEM mem_{};
    R_CK_ENTROPY_SOURCE* src_ = nullptr;
};

TEST_F(SysinfoSource, FoldsEachAnswerFromItsClassPositionMovingAfterEveryThirdByte) {
    struct Case {
        const char* what;
        std::map<int, Answer> answers;
        std::vector<unsigned char> sample;
    };
    std::vector<unsigned char> counting(24);
    for (int i = 0; i < 24; ++i) counting[i] = static_cast<unsigned char>(i + 1);
    const Case cases[] = {
        // bytes 0 | 1 2 3 | 4: the position moves after byte 0 and byte 3
        {"one class", {{R_SYSINFO_CLASS_PERFORMANCE, {0, {1, 2, 3, 4, 5}, 5}}}, {0x01, 0x05, 0x05, 0, 0, 0, 0}},
        // the second class folded starts at position 1
        {"two classes",
         {{R_SYSINFO_CLASS_LOOKASIDE, {0, {0xFF}, 1}}, {R_SYSINFO_CLASS_PERFORMANCE, {0, {0x10}, 1}}},
         {0xFF, 0x10, 0, 0, 0, 0, 0}},
        // an interrupt answer without a length folds 24 buffer bytes:
        // p0 = b0^b19^b20^b21, p1 = b1^b2^b3^b22^b23, p2 = b4^b5^b6, ...
        {"interrupts without length",
         {{R_SYSINFO_CLASS_INTERRUPTS, {0, counting, 0}}},
         {0x16, 0x0A, 0x04, 0x0B, 0x0A, 0x11, 0x10}},
        // any other class without a length is skipped (and does not count)
        {"other class without length",
         {{R_SYSINFO_CLASS_FILE_CACHE, {0, {9, 9, 9}, 0}}, {R_SYSINFO_CLASS_INTERRUPTS, {0, {0x42}, 1}}},
         {0x42, 0, 0, 0, 0, 0, 0}},
        // a failed class (the answer did not fit) is skipped
        {"failed class",
         {{R_SYSINFO_CLASS_LOOKASIDE, {R_SYSINFO_QUERY_TOO_LONG, {0x77}, 1}},
          {R_SYSINFO_CLASS_CONTEXT_SWITCH, {0, {0x33}, 1}}},
         {0x33, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_answers = c.answers;
        g_asked.clear();
        int st = -1;
        EXPECT_EQ(gather(&st), c.sample);
        EXPECT_EQ(st, 0);
        // every class is asked once, in the platform's order
        EXPECT_EQ(g_asked, (std::vector<int>{45, 2, 23, 36, 21}));
    }
}

TEST_F(SysinfoSource, GatherFailsWhenNoClassFolds) {
    int st = 0;
    EXPECT_EQ(gather(&st), std::vector<unsigned char>(7, 0));
    EXPECT_EQ(st, 1);
    EXPECT_EQ(collect(0), -1);
}

TEST_F(SysinfoSource, PacesSamplesByPassAndHandsThePoolOutFromTheTop) {
    const unsigned char first[7] = {0x03, 0x01, 0x0F, 0x00, 0x30, 0x00, 0x00};
    set_sample(first);
    EXPECT_EQ(collect(1), -1);  // pass 1 never gives a byte
    EXPECT_TRUE(g_asked.empty());
    // pass 2 samples: 0x03, 0x0F and 0x30 moved in two bits or more from zero
    EXPECT_EQ(collect(2), 0x30);
    EXPECT_EQ(collect(3), 0x0F);
    EXPECT_EQ(collect(4), 0x03);
    g_asked.clear();
    EXPECT_EQ(collect(5), -1);  // empty pool, not a sampling pass
    EXPECT_EQ(collect(6), -1);
    EXPECT_TRUE(g_asked.empty());
    EXPECT_EQ(collect(7), -1);  // sampling pass, but nothing moved
    EXPECT_EQ(g_asked.size(), 5u);
    const unsigned char second[7] = {0x00, 0x07, 0x0F, 0x03, 0x30, 0x00, 0x00};
    set_sample(second);
    EXPECT_EQ(collect(8), -1);
    EXPECT_EQ(collect(11), -1);
    // pass 12: 0x00, 0x07 and 0x03 are kept; the pool {03 0F 30 0 0 0 0}
    // rotated left is {06 1E 60 0 ...}, XOR {00 07 03} gives {06 19 63}
    EXPECT_EQ(collect(12), 0x63);
    EXPECT_EQ(collect(13), 0x19);
    EXPECT_EQ(collect(14), 0x06);
    EXPECT_EQ(collect(15), -1);
}

TEST_F(SysinfoSource, PassTwoDropsWhatIsLeftInThePool) {
    const unsigned char first[7] = {0x03, 0x03, 0x03, 0, 0, 0, 0};
    set_sample(first);
    EXPECT_EQ(collect(0), 0x03);
    EXPECT_EQ(state()->pool_count, 2u);
    const unsigned char second[7] = {0x0C, 0x03, 0x03, 0, 0, 0, 0};
    set_sample(second);
    // only 0x0C is new: pool {03 03 03} rotated {06 06 06}, XOR {0C} -> {0A 06 06}
    EXPECT_EQ(collect(2), 0x0A);
    EXPECT_EQ(state()->pool_count, 0u);
}

TEST_F(SysinfoSource, RotatesThePoolAsOneFiftySixBitNumber) {
    const unsigned char first[7] = {0xC0, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03};
    set_sample(first);
    std::vector<int> got;
    for (int i = 0; i < 7; ++i) got.push_back(collect(0));
    EXPECT_EQ(got, (std::vector<int>{0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0xC0}));
    const unsigned char zero[7] = {0, 0, 0, 0, 0, 0, 0};
    set_sample(zero);  // every byte moved two bits: seven zero bytes selected
    got.clear();
    for (int i = 0; i < 7; ++i) got.push_back(collect(0));
    // the top bit of the first byte comes round into the last one
    EXPECT_EQ(got, (std::vector<int>{0x07, 0x06, 0x06, 0x06, 0x06, 0x06, 0x80}));
}

TEST_F(SysinfoSource, HandsEveryCreditedByteToTheHealthTest) {
    const unsigned char s[7] = {0x03, 0x05, 0, 0, 0, 0, 0};
    set_sample(s);
    EXPECT_EQ(collect(0, 1), 0x05);  // test flag 1 skips the health test
    EXPECT_EQ(src_->rct, nullptr);
    int st = -1;
    EXPECT_EQ(collect(0, 0, &st), 0x03);
    EXPECT_EQ(st, 0);
    EXPECT_NE(src_->rct, nullptr);  // the framework's tests saw the byte
}

TEST_F(SysinfoSource, WithoutTheQueryNothingIsCredited) {
    state()->query = nullptr;
    for (int pass : {0, 2, 7}) EXPECT_EQ(collect(pass), -1);
}

TEST_F(SysinfoSource, ABufferThatCannotBeMadeGivesNoCreditAndNoError) {
    rec_.refuse_len = R_SYSINFO_BUF_LEN;
    const unsigned char s[7] = {0x03, 0, 0, 0, 0, 0, 0};
    set_sample(s);
    int st = -1;
    EXPECT_EQ(collect(0, 0, &st), -1);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(g_asked.empty());
    int gst = 0;
    gather(&gst);
    EXPECT_EQ(gst, R_MEM_KERR_NO_MEMORY);
}

TEST_F(SysinfoSource, ClearWipesTheBufferAndZeroesTheState) {
    const unsigned char s[7] = {0x03, 0x0C, 0x30, 0, 0, 0, 0};
    set_sample(s);
    ASSERT_EQ(collect(0), 0x30);
    ASSERT_NE(state()->buf, nullptr);
    std::memset(state()->buf, 0xAB, R_SYSINFO_BUF_LEN);
    r_entropy_sysinfo_clear(src_);
    ASSERT_EQ(rec_.freed_340.size(), 1u);
    EXPECT_EQ(rec_.freed_340[0], std::vector<unsigned char>(R_SYSINFO_BUF_LEN, 0));
    const R_ENTROPY_SYSINFO_STATE zero{};
    EXPECT_EQ(std::memcmp(state(), &zero, sizeof zero), 0);
    EXPECT_EQ(collect(0), -1);  // no query any more
}

TEST_F(SysinfoSource, InformationAnswers) {
    const char* name = nullptr;
    EXPECT_EQ(r_entropy_sysinfo_info(src_, 1, 2, &name), 0);
    EXPECT_STREQ(name, "System Information");
    int32_t v = 99;
    EXPECT_EQ(r_entropy_sysinfo_info(src_, 1, 5, &v), 0);
    EXPECT_EQ(v, 0);
    v = 99;
    EXPECT_EQ(r_entropy_sysinfo_info(src_, 24, 1, &v), R_CK_RND_E_NOT_IMPL);
    EXPECT_EQ(r_entropy_sysinfo_info(src_, 7, 3, &v), 0);
    EXPECT_EQ(v, 99);
    // the same through the framework
    name = nullptr;
    EXPECT_EQ(r_ck_entropy_source_get_info(src_, 1, 2, &name), 0);
    EXPECT_STREQ(name, "System Information");
    EXPECT_EQ(r_ck_entropy_source_get_info(src_, 24, 0, &v), R_CK_RND_E_NOT_IMPL);
    EXPECT_EQ(r_ck_entropy_source_test(src_, 1), 0);
    EXPECT_EQ(r_ck_entropy_source_test(src_, 2), R_CK_RND_E_NOT_SUPPORTED);
}

TEST(SysinfoDescriptor, DescribesTheSourceAndItsAvailability) {
    const R_CK_ENTROPY_DESC* d = r_entropy_sysinfo_source();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "System Information");
    EXPECT_EQ(d->number * 0x10000u, R_ENTROPY_SYSINFO_ID);
    EXPECT_EQ(d->credit, 1);
    EXPECT_EQ(d->ctx_size, 48u);
    int32_t out = -1;
    EXPECT_EQ(r_entropy_sysinfo_available(d, nullptr, 2, &out), R_CK_RND_E_NOT_SUPPORTED);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(r_entropy_sysinfo_available(d, nullptr, 1, nullptr), 0);
    EXPECT_EQ(r_entropy_sysinfo_available(d, nullptr, 1, &out), 0);
    EXPECT_EQ(out, 1);  // /proc/stat is readable here
}

TEST(SysinfoDescriptor, InitFindsTheProcQueryAndSamplesTheLiveSystem) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    R_MEM* mem = nullptr;
    ASSERT_EQ(r_mem_get_default(&mem), 0);
    R_CK_ENTROPY_SOURCE* src = nullptr;
    ASSERT_EQ(r_ck_entropy_source_new(&src, r_entropy_sysinfo_source(), mem), 0);
    auto* s = static_cast<R_ENTROPY_SYSINFO_STATE*>(src->ctx);
    EXPECT_EQ(s->query, &r_sysinfo_proc_query);
    EXPECT_NE(s->module, nullptr);
    unsigned char sample[7] = {0};
    EXPECT_EQ(r_entropy_sysinfo_gather(src, sample), 0);
    // pass 2 takes a fresh sample; against the zero start some byte moved
    unsigned char b = 0;
    int credit = 0;
    EXPECT_EQ(r_ck_entropy_source_gather(src, 0, &b, 2, &credit), 0);
    EXPECT_EQ(credit, 1);
    r_ck_entropy_source_free(src);
}

}  // namespace
