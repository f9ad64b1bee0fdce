// The FIPS 186-2 generator and its modulus layer, compared byte for byte
// with an independent model written in Python (fips186_model.py beside this
// file: SHA-1 compression from FIPS 180, the G function, XKEY and XSEED
// arithmetic, the continuous test, the seed-key check, the reduction modulo
// q with Python's own integers). Operation sequences run on the bare kernel
// generator and on random objects reached through the public route.
#include "random_test_util.h"

#include "crypto_kernel/digest/r_ck_digest.h"
#include "r_rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace random_test;

using Ops = std::vector<std::string>;
using Lines = std::vector<std::string>;

// A deterministic byte string of n bytes, distinct per tag.
std::string pattern(size_t n, unsigned tag) {
    Bytes b(n);
    // Each term wraps at 256, so the bytes depend on the index and tag alone. With tag 2, byte 0
    // is (0 + 202 + 0 + 5) = 207, cf, and byte 8 is (296 + 202 + 11 + 5) = 514, which wraps to 02.
    // The result is hex text, two digits per byte, ready to paste into an operation string.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 37 + tag * 101 + (i >> 3) * 11 + 5) & 0xff);
    return hex(b.data(), n);
}

// Runs the whole operation list in one model process, since the generator state has to carry over
// from one operation to the next. A good run yields one line per operation. Launch and exit
// failures come back as text lines rather than as a gtest failure, so callers compare the line
// count with the operation count before they trust the contents.
Lines runModel(const std::string& mode, const Ops& ops) {
    std::string cmd = "python3 " + std::string(HALV_SOURCE_DIR) + "/tests/toolkit/random/fips186_model.py " + mode;
    // The operations go to the shell unquoted, separated by spaces. They must therefore stay plain
    // words, colons, digits and hex: a space would split one operation in two.
    for (const auto& op : ops) cmd += " " + op;
    Lines out;
    // Standard error is merged into the output so that a Python traceback lands in the returned
    // lines, where it upsets the line count and its last line can be shown in the failure message.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return {"(python3 did not start)"};
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = pclose(p);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // The extra line makes the count wrong even when the model printed a full set of answers
    // before it failed. The number is the wait status from pclose, where zero means a normal exit
    // with code 0.
    if (rc != 0) out.push_back("(model exit " + std::to_string(rc) + ")");
    return out;
}

// Splits at the first colon: "seed:7f" gives "seed" and "7f", while a bare word such as
// "nextblock" gives an empty argument.
std::pair<std::string, std::string> splitOp(const std::string& op) {
    const auto c = op.find(':');
    return c == std::string::npos ? std::make_pair(op, std::string())
                                  : std::make_pair(op.substr(0, c), op.substr(c + 1));
}

// On failure only the status is shown, because the buffer contents are not part of the comparison
// then. On success the whole buffer is printed, followed by the reported count, so a count below
// the request stays visible: 32 bytes asked of a 20-byte modulus give 64 hex digits and then
// "/20".
std::string genLine(int st, const Bytes& out, unsigned int got) {
    if (st) return "E" + std::to_string(st);
    return hex(out.data(), out.size()) + "/" + std::to_string(got);
}

// The bare generator with its SHA-1 digest.
RandomPtr newFips() {
    // A null result stands for a missing object, a missing digest or a refused digest alike, so
    // callers assert on the pointer before they use it.
    RandomPtr o = newRandom(ri_fips186_random_method());
    if (!o) return o;
    const R_CK_DIGEST_CHOICE* d = ri_digest_choice_by_alg(64);
    if (!d || r_ck_random_set_info(o.get(), R_CK_RND_FAM_FIPS, R_CK_RND_I_METHOD,
                                   const_cast<R_CK_DIGEST_IMPL*>(d->select())) != 0)
        return nullptr;
    return o;
}

// Applies the operations in order to one generator and records exactly one line for each, in the
// same format as the model. A failing operation does not end the run, which is what lets a
// sequence show that an error persists and then clears. Tests rely on line i belonging to
// operation i.
Lines runKernel(R_CK_RANDOM* o, const Ops& ops) {
    Lines out;
    for (const auto& op : ops) {
        const auto [name, arg] = splitOp(op);
        if (name == "seed") {
            Bytes d = unhex(arg);
            const int st = r_ck_random_seed(o, d.data(), static_cast<unsigned int>(d.size()));
            out.push_back(st ? "E" + std::to_string(st) : "ok");
        } else if (name == "gen") {
            Bytes b(std::stoul(arg));
            unsigned int got = 0;
            const int st = r_ck_random_generate(o, b.data(), &got, static_cast<unsigned int>(b.size()));
            out.push_back(genLine(st, b, got));
        } else if (name == "key" || name == "load") {
            Bytes d = unhex(arg);
            // The item borrows the bytes of d, so d has to stay alive until the call below
            // returns.
            R_ITEM it = {static_cast<unsigned int>(d.size()), d.data()};
            // "key" replaces the seed key directly, without going through the seed path. "load"
            // plants the block that the continuous test will compare the next one against. It
            // shares its type and number with "ct:1", and differs from it only in passing an item
            // instead of a null pointer.
            const int st = name == "key" ? r_ck_random_set_info(o, R_CK_RND_FAM_FIPS, R_CK_RND_I_KEY, &it)
                                         : r_ck_random_set_info(o, R_CK_RND_T_CT, 1, &it);
            out.push_back(st ? "E" + std::to_string(st) : "ok");
        } else if (name == "skm" || name == "ct" || name == "seedlen") {
            // These settings travel in the integer argument, with no data pointer. For both checks
            // 0 is off, 1 is on and 2 forces a failure; setting 1 again also clears a failure that
            // has stuck.
            const int type = name == "skm" ? R_CK_RND_T_SEEDKEY : name == "ct" ? R_CK_RND_T_CT : R_CK_RND_T_BLOCK;
            const int st = r_ck_random_set_info(o, type, std::stoi(arg), nullptr);
            out.push_back(st ? "E" + std::to_string(st) : "ok");
        } else {
            // An operation known only to the model, such as "nextblock", ends up here and shows as
            // a mismatch instead of being skipped.
            out.push_back("(unknown operation " + op + ")");
        }
    }
    return out;
}

// Fixture for the tests that reach the generator through a context. Objects made here belong to
// the calling test, which releases them with R_CR_free.
class Fips186 : public ContextTest {
protected:
    // A random object by id with automatic top-ups off, so that only the
    // seed material of the operations reaches it.
    R_CR* newObject(int alg) {
        R_CR* r = nullptr;
        // EXPECT is used because gtest's ASSERT macros need a function returning void. The null
        // return carries the failure to the caller, which asserts on it.
        EXPECT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, alg, 0, &r), 0);
        if (!r) return nullptr;
        int32_t off = 0;
        EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_AUTO_TOPUP, &off), 0);
        return r;
    }

    // The counterpart of runKernel for the public interface, using the same operation words and
    // line format so that one model can judge both. It adds "q" for the modulus and has no "key"
    // or "load": key material gets in through "seed" alone.
    Lines runPublic(R_CR* r, const Ops& ops) {
        Lines out;
        for (const auto& op : ops) {
            const auto [name, arg] = splitOp(op);
            int st = 0;
            if (name == "seed") {
                Bytes d = unhex(arg);
                st = R_CR_random_seed(r, d.data(), static_cast<unsigned int>(d.size()));
            } else if (name == "gen") {
                Bytes b(std::stoul(arg));
                unsigned int got = 0;
                st = R_CR_random_bytes(r, static_cast<unsigned int>(b.size()), b.data(), &got);
                out.push_back(genLine(st, b, got));
                // A "gen" line holds output and count, so it is pushed here and must skip the
                // shared status line at the end of the loop, or it would yield two lines.
                continue;
            } else if (name == "q") {
                Bytes d = unhex(arg);
                R_ITEM it = {static_cast<unsigned int>(d.size()), d.data()};
                st = R_CR_set_info(r, R_CR_INFO_ID_RANDOM_MODULUS, &it);
            } else {
                // Whatever is not "skm" or "ct" is taken as the block length, so the operation
                // lists for this function must keep to the words it knows.
                int32_t v = std::stoi(arg);
                const int id = name == "skm"  ? R_CR_INFO_ID_RANDOM_SEED_KEY_MODE
                               : name == "ct" ? R_CR_INFO_ID_RANDOM_CONT_TEST
                                              : R_CR_INFO_ID_RANDOM_BLOCK_LEN;
                st = R_CR_set_info(r, id, &v);
            }
            out.push_back(st ? "E" + std::to_string(st) : "ok");
        }
        return out;
    }
};

// FIPS 186-2 (change notice 1), Appendix 3.5: b = 160, XKEY as below, no
// XSEED; the first two values of x are w0 and w1.
const char kNistXkey[] = "bd029bbe7f51960bcf9edb2b61f06f0feb5a38b6";
// Two 20-byte values joined, 40 bytes in all, which is one whole output block of the generator.
const char kNistW0W1[] =
    "2070b3223dba372fde1c0ffc7b2e3b498b260614"
    "3c6c18bacb0f6c55babb13788e20d737a3275116";

TEST_F(Fips186, PublishedExampleOnTheBareGeneratorAndThroughTheRoute) {
    RandomPtr o = newFips();
    ASSERT_TRUE(o);
    // The continuous test has to be off here. While it is on, the first block serves only as the
    // predecessor for the comparison and is not handed out, so the published values would be
    // missing from the output.
    EXPECT_EQ(runKernel(o.get(), {std::string("key:") + kNistXkey, "ct:0", "gen:40"}),
              (Lines{"ok", "ok", std::string(kNistW0W1) + "/40"}));

    R_CR* r = newObject(R_CR_ID_RANDOM_FIPS186);
    ASSERT_NE(r, nullptr);
    // The seed length must be lowered before seeding: a random object waits for 40 bytes by
    // default, and the published 20-byte key alone would leave it without output.
    EXPECT_EQ(runPublic(r, {"seedlen:20", std::string("seed:") + kNistXkey, "ct:0", "gen:40"}),
              (Lines{"ok", "ok", "ok", std::string(kNistW0W1) + "/40"}));
    R_CR_free(r);
    // The model reproduces the published values too.
    EXPECT_EQ(runModel("kernel", {std::string("key:") + kNistXkey, "ct:0", "gen:40"}).back(),
              std::string(kNistW0W1) + "/40");
}

// One operation sequence for a fresh generator or object; the text names the case in failure
// messages through SCOPED_TRACE.
struct Fips186Case {
    const char* what;
    Ops ops;
};

TEST_F(Fips186, BareGeneratorMatchesTheModel) {
    // The sizes sit around the key limits: 19 bytes is one short of the smallest usable key, 20 is
    // the smallest and 64 the largest.
    const std::string k19 = pattern(19, 1), k20 = pattern(20, 2), k30 = pattern(30, 3), k64 = pattern(64, 4);
    // 70 bytes are 140 hex digits, so the cuts at digit 128 below separate the first 64 bytes, the
    // key, from the remaining 6, the XSEED.
    const std::string x70 = pattern(70, 5);
    // Many requests lie on either side of the 40-byte block, such as 39, 41 and 45, so that
    // partial blocks and block changes are compared as well as whole ones.
    const Fips186Case cases[] = {
        {"19-byte key: no output until one more seed byte", {"seed:" + k19, "gen:20", "seed:7f", "gen:20", "gen:25"}},
        {"an XSEED equal to the seed key fails unless the check is skipped",
         {"seed:" + k20, "seed:" + k20, "gen:10", "gen:10", "skm:0", "gen:10", "skm:1", "gen:30"}},
        {"a forced seed-key failure is sticky until cleared",
         {"seed:" + k20, "gen:5", "skm:2", "gen:5", "seed:01", "gen:5", "skm:1", "gen:5"}},
        {"70 bytes of first seed: 64-byte key and 6-byte XSEED", {"seed:" + x70, "gen:45", "gen:80"}},
        {"the same key and XSEED given apart", {"key:" + x70.substr(0, 128), "seed:" + x70.substr(128), "gen:45"}},
        {"long seeds run through several XSEEDs",
         {"key:" + k20, "seed:" + pattern(100, 6), "gen:1", "gen:39", "gen:41", "gen:200", "seed:" + pattern(64, 7),
          "gen:3"}},
        {"a full XSEED is used before new seed replaces it",
         {"key:" + k30, "gen:5", "seed:" + pattern(30, 8), "seed:" + pattern(10, 9), "gen:20", "gen:61"}},
        {"64-byte key and XSEEDs",
         {"key:" + k64, "seed:" + pattern(64, 10), "gen:64", "seed:" + pattern(129, 11), "gen:100"}},
        {"continuous test off hands out the first block", {"key:" + k20, "ct:0", "gen:40", "ct:1", "gen:40", "gen:7"}},
        {"the block size value forgets the key",
         {"key:" + k20, "gen:10", "seedlen:48", "gen:10", "seed:" + k30, "gen:12"}},
    };
    for (const Fips186Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new generator for each case, because keys, pending XSEEDs and stuck failures would
        // otherwise leak into the next one.
        RandomPtr o = newFips();
        ASSERT_TRUE(o);
        const Lines want = runModel("kernel", c.ops);
        // Stops before the comparison if the model did not answer once per operation, and shows
        // its last line, which is normally the error text.
        ASSERT_EQ(want.size(), c.ops.size()) << (want.empty() ? "" : want.back());
        EXPECT_EQ(runKernel(o.get(), c.ops), want);
    }
    // The two ways of giving the same key and XSEED agree with each other.
    RandomPtr a = newFips(), b = newFips();
    ASSERT_TRUE(a && b);
    // The indices pick the "gen" line of each run: it is the second of two operations on the left
    // and the third of three on the right.
    EXPECT_EQ(runKernel(a.get(), {"seed:" + x70, "gen:45"})[1],
              runKernel(b.get(), {"key:" + x70.substr(0, 128), "seed:" + x70.substr(128), "gen:45"})[2]);
}

TEST_F(Fips186, EdgeStatusesOfTheBareGenerator) {
    RandomPtr o = newFips();
    ASSERT_TRUE(o);
    EXPECT_EQ(runKernel(o.get(), {"seed:" + pattern(19, 1), "gen:1"}).back(),
              "E" + std::to_string(R_CK_RND_E_SHORT_SEED));
    // A digest whose output is not 20 bytes is refused; the name and block size are reported.
    const R_CK_DIGEST_CHOICE* sha256 = ri_digest_choice_by_alg(162);
    ASSERT_NE(sha256, nullptr);
    // The name read back further down still says SHA-1, so a refused digest leaves the generator's
    // identity as it was.
    EXPECT_EQ(r_ck_random_set_info(o.get(), R_CK_RND_FAM_FIPS, R_CK_RND_I_METHOD,
                                   const_cast<R_CK_DIGEST_IMPL*>(sha256->select())),
              R_CK_RND_E_BAD_VALUE);
    // One byte more than the largest key. Setting a key directly refuses the excess, whereas the
    // seed path passes what exceeds 64 bytes on to the XSEED.
    Bytes key(65, 1);
    R_ITEM it = {65, key.data()};
    EXPECT_EQ(r_ck_random_set_info(o.get(), R_CK_RND_FAM_FIPS, R_CK_RND_I_KEY, &it), R_CK_RND_E_BAD_LENGTH);
    const char* name = nullptr;
    ASSERT_EQ(r_ck_random_get_info(o.get(), R_CK_RND_T_NAME, 0, &name), 0);
    EXPECT_STREQ(name, "FIPS 186-2 SHA-1 Random");
    int32_t block = 0;
    ASSERT_EQ(r_ck_random_get_info(o.get(), R_CK_RND_T_BLOCK, 0, &block), 0);
    EXPECT_EQ(block, 40);
}

TEST_F(Fips186, ContinuousTestFailureIsStickyUntilCleared) {
    // The model tells which block comes next; loading it as the predecessor
    // makes the generator meet a repeat.
    const std::string key = pattern(24, 12);
    // The request for 40 bytes uses up a block exactly, so the next request has to compute a new
    // one, and that new block is what "nextblock" reports.
    const Ops head = {"key:" + key, "gen:40"};
    Ops probe = head;
    probe.push_back("nextblock");
    const Lines model = runModel("kernel", probe);
    // Guards model.back(): without a full set of answers it would be error text, and that would be
    // loaded as a block.
    ASSERT_EQ(model.size(), probe.size());
    const Ops ops = {"key:" + key, "gen:40", "load:" + model.back(), "gen:1", "gen:1", "ct:1", "gen:41"};
    const Lines want = runModel("kernel", ops);
    EXPECT_EQ(want[3], "E10001");
    EXPECT_EQ(want[4], "E10001");
    RandomPtr o = newFips();
    ASSERT_TRUE(o);
    EXPECT_EQ(runKernel(o.get(), ops), want);
}

TEST_F(Fips186, RandomObjectsMatchTheModel) {
    const std::string q20 = "c773218c737ec8ee993b4f2ded30f48edace915f";  // the DSA q of the published example
    // These cases start from the default seed length of 40 unless they set another. In the first,
    // 25 bytes leave the buffer short, so the first request fails, and the 15 that follow complete
    // it.
    const Fips186Case plain[] = {
        {"seed buffer then XSEEDs",
         {"seed:" + pattern(25, 1), "gen:8", "seed:" + pattern(15, 2), "gen:8", "gen:80", "seed:" + pattern(90, 3),
          "gen:33"}},
        {"seed length 64", {"seedlen:64", "seed:" + pattern(64, 4), "gen:100", "seed:" + pattern(64, 5), "gen:64"}},
        {"seed length 20 and the seed-key check",
         {"seedlen:20", "seed:" + pattern(20, 6), "seed:" + pattern(20, 6), "gen:9", "skm:0", "gen:9", "skm:1",
          "gen:9"}},
        {"continuous test forced failed, then on again",
         {"seed:" + pattern(40, 7), "gen:10", "ct:2", "gen:10", "gen:10", "ct:1", "gen:10", "ct:0", "gen:50"}},
    };
    // The length of q without leading zeros decides which requests are accepted. In the second
    // case 00 plus 7 bytes counts as 7, so "gen:7" is long enough; with the 20-byte q, "gen:19" is
    // one byte too short.
    const Fips186Case modq[] = {
        {"20-byte q asked for 32 bytes", {"q:" + q20, "seed:" + pattern(40, 8), "gen:32", "gen:20", "gen:19"}},
        {"q given with a leading zero byte",
         {"q:00" + pattern(7, 9), "seed:" + pattern(40, 10), "gen:7", "gen:9", "seed:" + pattern(60, 11), "gen:7"}},
        {"32-byte q and the continuous test",
         {"q:" + pattern(32, 12), "seed:" + pattern(40, 13), "gen:32", "ct:2", "gen:32", "ct:1", "gen:40", "ct:0",
          "gen:32"}},
        {"no modulus: the generator's own output", {"seed:" + pattern(40, 14), "gen:50"}},
        // A tiny modulus repeats itself soon: the layer's test stops it and
        // stays failed until switched on again.
        {"q = 3",
         {"q:03", "seed:" + pattern(40, 15), "gen:1", "gen:1", "gen:1", "gen:1", "gen:1", "gen:1", "gen:1", "gen:1",
          "ct:1", "gen:4", "ct:0", "gen:1", "gen:1", "gen:1"}},
    };
    // make_tuple turns the arrays into plain pointers, which gives both entries one type but loses
    // the array sizes, so each count is carried beside its pointer.
    for (const auto& [mode, alg, cases, count] :
         {std::make_tuple("alg", R_CR_ID_RANDOM_FIPS186, plain, std::size(plain)),
          std::make_tuple("modq", R_CR_ID_RANDOM_FIPS186_MODQ, modq, std::size(modq))}) {
        for (size_t i = 0; i < count; ++i) {
            const Fips186Case& c = cases[i];
            SCOPED_TRACE(c.what);
            const Lines want = runModel(mode, c.ops);
            ASSERT_EQ(want.size(), c.ops.size()) << (want.empty() ? "" : want.back());
            R_CR* r = newObject(alg);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(runPublic(r, c.ops), want);
            R_CR_free(r);
        }
    }
    // The q = 3 sequence does meet a repeat, and the layer's test catches it.
    const Lines q3 = runModel("modq", modq[4].ops);
    // The first ten lines are "q", "seed" and the eight single-byte requests before "ct:1". The
    // search ends there so that the failure found is one from the layer's running test.
    EXPECT_NE(std::find(q3.begin(), q3.begin() + 10, "E10001"), q3.begin() + 10);
    EXPECT_TRUE(std::any_of(q3.begin(), q3.end(), [](const std::string& l) { return l == "000002/1" || l == "01/1"; }))
        << "no output of the small modulus was handed out";
}

TEST_F(Fips186, ModulusOutputIsRightAlignedWithTheLengthOfQ) {
    R_CR* r = newObject(R_CR_ID_RANDOM_FIPS186_MODQ);
    ASSERT_NE(r, nullptr);
    Bytes q = unhex("00c773218c737ec8ee993b4f2ded30f48edace915f");
    R_ITEM qi = {static_cast<unsigned int>(q.size()), q.data()};
    ASSERT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_MODULUS, &qi), 0);
    Bytes seed = unhex(pattern(40, 16));
    ASSERT_EQ(R_CR_random_seed(r, seed.data(), 40), 0);
    // The nonzero filler shows that the leading bytes are really written as zeros: with 32 bytes
    // asked and a 20-byte q, the first 12 must be cleared and the value fills the last 20.
    Bytes out(32, 0xee);
    unsigned int got = 0;
    ASSERT_EQ(R_CR_random_bytes(r, 32, out.data(), &got), 0);
    EXPECT_EQ(got, 20u);
    EXPECT_EQ(hex(out.data(), 12), std::string(24, '0'));
    EXPECT_NE(hex(out.data() + 12, 20), std::string(40, '0'));
    // Shorter than q: refused.
    EXPECT_EQ(R_CR_random_bytes(r, 19, out.data(), &got), R_ERROR_FAILED);
    // The modulus reads back without its leading zero.
    unsigned char back[32];
    // The length goes in as the room available, 32, and comes back as the number of bytes stored,
    // which the next check uses.
    R_ITEM bi = {sizeof back, back};
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_MODULUS, &bi), 0);
    EXPECT_EQ(hex(back, bi.len), "c773218c737ec8ee993b4f2ded30f48edace915f");
    const char* name = nullptr;
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_NAME, &name), 0);
    EXPECT_STREQ(name, "FIPS 186-2 SHA-1 Random With Modulus");
    R_CR_free(r);
}

TEST_F(Fips186, SettingsAndTheSeedBufferOfRandomObjects) {
    R_CR* r = newObject(R_CR_ID_RANDOM_FIPS186);
    ASSERT_NE(r, nullptr);
    const char* name = nullptr;
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_NAME, &name), 0);
    EXPECT_STREQ(name, "FIPS 186-2 SHA-1 Random");
    int32_t v = 0;
    ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_BLOCK_LEN, &v), 0);
    EXPECT_EQ(v, 40);
    // 19 and 65 lie just outside the accepted range; its ends, 20 and 64, are set successfully by
    // other tests here.
    for (int32_t bad : {19, 65, -1}) {
        EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_BLOCK_LEN, &bad), R_ERROR_BAD_VALUE) << bad;
    }
    // Both checks start on and read back what was set; values past 2 are refused.
    for (int id : {R_CR_INFO_ID_RANDOM_SEED_KEY_MODE, R_CR_INFO_ID_RANDOM_CONT_TEST}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(R_CR_get_info(r, id, &v), 0);
        EXPECT_EQ(v, 1);
        int32_t mode = 0;
        ASSERT_EQ(R_CR_set_info(r, id, &mode), 0);
        ASSERT_EQ(R_CR_get_info(r, id, &v), 0);
        EXPECT_EQ(v, 0);
        mode = 3;
        EXPECT_EQ(R_CR_set_info(r, id, &mode), R_ERROR_BAD_VALUE);
        mode = 1;
        // Puts the check back on, so the draws at the end of this test run under the default
        // settings.
        ASSERT_EQ(R_CR_set_info(r, id, &mode), 0);
    }
    // The modulus belongs to the other algorithm; the DRBG items are not this generator's.
    unsigned char q = 7;
    // A small but well-formed modulus, so the refusal comes from the algorithm and not from the
    // value.
    R_ITEM qi = {1, &q};
    EXPECT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_MODULUS, &qi), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_PERSONAL, &qi), R_ERROR_NOT_SUPPORTED);
    // A seed buffer short of the seed length gives no output; emptying it
    // takes back what was given.
    Bytes seed = unhex(pattern(40, 17));
    // One byte short of the default seed length of 40.
    ASSERT_EQ(R_CR_random_seed(r, seed.data(), 39), 0);
    Bytes out(16);
    unsigned int got = 0;
    EXPECT_EQ(R_CR_random_bytes(r, 16, out.data(), &got), R_ERROR_FAILED);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(R_CR_set_info(r, R_CR_INFO_ID_RANDOM_SEED_RESET, &v), 0);
    // Had the reset kept the earlier 39 bytes, this one would complete the 40 and the next draw
    // would succeed. Its failure is the proof that the buffer was emptied.
    ASSERT_EQ(R_CR_random_seed(r, seed.data() + 39, 1), 0);
    EXPECT_EQ(R_CR_random_bytes(r, 16, out.data(), &got), R_ERROR_FAILED);
    // The buffer now holds 1 + 39 = 40 bytes, so output starts. This also shows that the failed
    // draw in between did not discard the byte already given.
    ASSERT_EQ(R_CR_random_seed(r, seed.data(), 39), 0);
    EXPECT_EQ(R_CR_random_bytes(r, 16, out.data(), &got), 0);
    R_CR_free(r);
}

// With automatic top-ups on (the default) a new object fills its seed
// buffer from the context's entropy input and is usable at once.
TEST_F(Fips186, TopUpsFillTheSeedFromTheEntropyInput) {
    for (int alg : {R_CR_ID_RANDOM_FIPS186, R_CR_ID_RANDOM_FIPS186_MODQ}) {
        SCOPED_TRACE(alg);
        R_CR* r = nullptr;
        // Created directly, since newObject would switch the top-ups off.
        ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, alg, 0, &r), 0);
        int32_t on = 0;
        ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_AUTO_TOPUP, &on), 0);
        EXPECT_EQ(on, 1);
        // 48 bytes reach past one 40-byte block. The same count is expected from both algorithms
        // because no modulus is set, in which case the modulus layer hands out the generator's own
        // output at full length.
        Bytes a(48), b(48);
        unsigned int got = 0;
        ASSERT_EQ(R_CR_random_bytes(r, 48, a.data(), &got), 0);
        EXPECT_EQ(got, 48u);
        ASSERT_EQ(R_CR_random_bytes(r, 48, b.data(), &got), 0);
        EXPECT_NE(a, b);
        // A second object draws its own seed.
        R_CR* r2 = nullptr;
        ASSERT_EQ(R_CR_new(ctx, R_CR_CLASS_RANDOM, alg, 0, &r2), 0);
        // Overwrites b but leaves a alone, so the comparison sets the first output of this object
        // against the first output of the other one.
        ASSERT_EQ(R_CR_random_bytes(r2, 48, b.data(), &got), 0);
        EXPECT_NE(a, b);
        // An explicit top-up is accepted.
        int32_t now = 2;
        EXPECT_EQ(R_CR_set_info(r2, R_CR_INFO_ID_RANDOM_RESEED, &now), 0);
        R_CR_free(r2);
        // Top-ups switched off leave a new object without a key; switching
        // them on again tops up at once and the next draw fills the rest.
        R_CR* r3 = newObject(alg);
        ASSERT_NE(r3, nullptr);
        EXPECT_EQ(R_CR_random_bytes(r3, 48, b.data(), &got), R_ERROR_FAILED);
        int32_t one = 1;
        ASSERT_EQ(R_CR_set_info(r3, R_CR_INFO_ID_RANDOM_AUTO_TOPUP, &one), 0);
        ASSERT_EQ(R_CR_random_bytes(r3, 48, b.data(), &got), 0);
        EXPECT_NE(a, b);
        R_CR_free(r3);
        R_CR_free(r);
    }
}

}  // namespace
