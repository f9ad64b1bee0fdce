// Processor feature detection against the kernel's own view in /proc/cpuinfo,
// and the seams that let callers override or mask the cached features.
#include "crypto_kernel/core/r_cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The starting values mean "not reported": family and model stay -1 and vendor stays empty when
// their lines are absent, and ok turns true once a flags line has been split into words.
struct CpuInfo {
    std::set<std::string> flags;
    std::string vendor;
    int family = -1;  // the kernel's displayed family (base plus extended)
    int model = -1;   // the kernel's displayed model (extended model included)
    bool ok = false;
};

// Keeps the first value found for each key, so on a machine with many processors the result
// describes the first block. When the file cannot be opened the loop does not run and the defaults
// come back.
CpuInfo readCpuInfo() {
    CpuInfo info;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The kernel pads keys with tabs before the colon. A line "cpu family", tab, ": 6" ends up
        // as key "cpu family" and value "6" once the padding is trimmed.
        std::string key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        // Two characters are skipped, the colon and the space after it. The size check covers a
        // line that ends in its colon, where substr(colon + 2) would start past the end and throw.
        std::string value = colon + 1 < line.size() ? line.substr(colon + 2) : "";
        if (key == "vendor_id" && info.vendor.empty()) info.vendor = value;
        if (key == "cpu family" && info.family < 0) info.family = std::stoi(value);
        if (key == "model" && info.model < 0) info.model = std::stoi(value);
        if (key == "flags" && !info.ok) {
            std::istringstream words(value);
            std::string w;
            while (words >> w) info.flags.insert(w);
            info.ok = true;
        }
    }
    return info;
}

// Restores the real processor view after each test whatever it changed.
class CpuFeatures : public ::testing::Test {
protected:
    // The features and the mask are reached without a handle, so a mask left behind by one test
    // would be seen by the next one in the same process.
    void TearDown() override { r_cpu_features_mask_clear(); }
};

// The bit is a position in the whole feature array, not a mask. The tests read AES as bit 25 of
// word 0, position 25, and SSE2 as bit 26 of word 1, position 32 + 26 = 58.
struct FlagCase {
    const char* cpuinfo_name;
    uint32_t bit;
};

// The names must be spelled exactly as the kernel prints them, since they are looked up as whole
// words in the flags set.
const FlagCase kFlags[] = {
    {"aes", R_CPU_FEATURE_AES},       {"pclmulqdq", R_CPU_FEATURE_PCLMULQDQ},
    {"bmi2", R_CPU_FEATURE_BMI2},     {"adx", R_CPU_FEATURE_ADX},
    {"sha_ni", R_CPU_FEATURE_SHA},    {"avx2", R_CPU_FEATURE_AVX2},
    {"rdrand", R_CPU_FEATURE_RDRAND}, {"avx", R_CPU_FEATURE_AVX},
    {"sse4_2", R_CPU_FEATURE_SSE42},  {"ssse3", R_CPU_FEATURE_SSSE3},
    {"bmi1", R_CPU_FEATURE_BMI1},     {"sse2", R_CPU_FEATURE_SSE2},
};

TEST_F(CpuFeatures, BitsAgreeWithProcCpuinfo) {
    CpuInfo info = readCpuInfo();
    // Some architectures print no line called flags; there is then nothing to compare with.
    if (!info.ok) GTEST_SKIP() << "/proc/cpuinfo has no flags line";
    // A null buffer with count 0 copies nothing; the last argument 1 asks for a fresh probe, so
    // the comparison does not depend on what earlier tests left in the cache.
    r_cpu_features_get(nullptr, 0, 1);
    for (const auto& c : kFlags) {
        SCOPED_TRACE(c.cpuinfo_name);
        EXPECT_EQ(r_cpu_feature_test(c.bit), info.flags.count(c.cpuinfo_name) ? 1 : 0);
    }
}

TEST_F(CpuFeatures, FamilyCodeNamesTheVendor) {
    CpuInfo info = readCpuInfo();
    const uint32_t code = r_cpu_features_get(nullptr, 0, 1);
    EXPECT_NE(code, static_cast<uint32_t>(R_CPU_FAMILY_UNKNOWN));
    // The top hexadecimal digit groups the codes: 1 or 2 is accepted for Intel, 3 for AMD. The
    // code 0x1004 is the one AMD value outside its group, and the table below gives it for family
    // 4.
    if (info.vendor == "GenuineIntel") {
        EXPECT_TRUE((code & 0xF000) == 0x1000 || (code & 0xF000) == 0x2000) << std::hex << code;
    } else if (info.vendor == "AuthenticAMD") {
        EXPECT_TRUE((code & 0xF000) == 0x3000 || code == 0x1004) << std::hex << code;
    }
    // The family code from the kernel's own family and model numbers.
    int want = -1;
    if (info.vendor == "AuthenticAMD") {
        const std::map<int, int> amd = {{4, 0x1004},    {5, 0x3006},    {6, 0x3007},   {0xF, 0x3008},
                                        {0x15, 0x300A}, {0x14, 0x300B}, {0x17, 0x300D}};
        // A family missing from the table must give the general code 0x3009. Family 23 is 0x17 and
        // gives 0x300D, while family 25 is 0x19, is not listed and gives 0x3009.
        want = amd.count(info.family) ? amd.at(info.family) : 0x3009;
    } else if (info.vendor == "GenuineIntel" && info.family == 6) {
        const std::map<int, int> intel6 = {
            {0x09, 0x1009}, {0x0F, 0x100A}, {0x17, 0x100A}, {0x1A, 0x100A}, {0x1D, 0x100A}, {0x1C, 0x100B},
            {0x26, 0x100B}, {0x36, 0x100B}, {0x25, 0x100C}, {0x2C, 0x100C}, {0x2F, 0x100C}, {0x2A, 0x100D},
            {0x2D, 0x100D}, {0x3A, 0x100E}, {0x3E, 0x100E}, {0x3C, 0x100F}, {0x3F, 0x100F}, {0x45, 0x100F},
            {0x46, 0x100F}, {0x3D, 0x1010}, {0x47, 0x1010}, {0x4F, 0x1010}, {0x56, 0x1010}, {0x4E, 0x1011},
            {0x5E, 0x1011}, {0x8E, 0x1014}, {0x9E, 0x1014}, {0x37, 0x1020}};
        // The model is printed in decimal and listed here in hexadecimal: 158 is 0x9E and gives
        // 0x1014. Unlisted models of family 6 give 0x1006.
        want = intel6.count(info.model) ? intel6.at(info.model) : 0x1006;
    }
    // For other vendors, and for Intel families other than 6, want is still -1 and the exact
    // comparison is left out.
    if (want >= 0) {
        EXPECT_EQ(code, static_cast<uint32_t>(want))
            << std::hex << code << " family " << std::dec << info.family << " model " << info.model;
    }
    // The probe and the cache agree.
    uint32_t probed[R_CPU_FEATURE_WORDS], cached[R_CPU_FEATURE_WORDS];
    EXPECT_EQ(r_cpu_features_read(probed, R_CPU_FEATURE_WORDS), code);
    EXPECT_EQ(r_cpu_features_get(cached, R_CPU_FEATURE_WORDS, 0), code);
    for (int i = 0; i < R_CPU_FEATURE_WORDS; ++i) EXPECT_EQ(probed[i], cached[i]) << "word " << i;
}

TEST_F(CpuFeatures, CpuidPrimitive) {
    uint32_t regs[4] = {1, 2, 3, 4};
    // A leaf above the highest supported one is refused with status 5, and the caller's registers
    // must stay as they were.
    EXPECT_EQ(ri_cpu_cpuid(0xFFFFFFFFu, 0, regs), 5);
    EXPECT_EQ(regs[0], 1u);  // not executed
    ASSERT_EQ(ri_cpu_cpuid(0, 0, regs), 0);
    EXPECT_GE(regs[0], 1u);
    char vendor[13] = {};
    // The registers are stored in the order EAX, EBX, ECX, EDX, but the vendor text runs through
    // EBX, EDX, ECX, hence the indexes 1, 3, 2. The thirteenth byte stays zero and ends the
    // string.
    memcpy(vendor, &regs[1], 4);
    memcpy(vendor + 4, &regs[3], 4);
    memcpy(vendor + 8, &regs[2], 4);
    CpuInfo info = readCpuInfo();
    if (!info.vendor.empty()) {
        EXPECT_EQ(info.vendor, vendor);
    }
    uint32_t words[2];
    r_cpu_features_probe(words, 2);
    // Bit 27 is OSXSAVE. The XGETBV instruction raises an invalid opcode fault when it is clear,
    // so the register may be read only inside this branch.
    if (words[0] & (1u << 27)) {
        const uint64_t xcr0 = ri_cpu_xgetbv(0);
        EXPECT_EQ(xcr0 & 0x3, 0x3u);  // x87 and SSE state are always on with OSXSAVE
        if (!(xcr0 & 0x4)) {          // the OS keeps AVX state off: AVX and AVX2 must read as absent
            EXPECT_EQ(r_cpu_feature_test(R_CPU_FEATURE_AVX), 0);
            EXPECT_EQ(r_cpu_feature_test(R_CPU_FEATURE_AVX2), 0);
        }
    }
}

TEST_F(CpuFeatures, CountsLimitWhatIsCopied) {
    const uint32_t sentinel = 0xA5A5A5A5u;
    // Twelve slots for ten words: the last two must still hold the sentinel after the call, which
    // shows that a count larger than the array does not write past its end.
    std::vector<uint32_t> out(12, sentinel);
    std::vector<uint32_t> all(10);
    r_cpu_features_get(all.data(), 10, 1);
    r_cpu_features_get(out.data(), 12, 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], all[i]);
    EXPECT_EQ(out[10], sentinel);
    EXPECT_EQ(out[11], sentinel);

    std::vector<uint32_t> two(4, sentinel);
    const uint32_t code = r_cpu_features_probe(two.data(), 2);
    EXPECT_EQ(code, r_cpu_features_get(nullptr, 0, 0));
    EXPECT_EQ(two[0], all[0]);
    EXPECT_EQ(two[1], all[1]);
    EXPECT_EQ(two[2], sentinel);
    EXPECT_EQ(two[3], sentinel);

    std::vector<uint32_t> read(3, sentinel);
    r_cpu_features_read(read.data(), 2);
    EXPECT_EQ(read[1], all[1]);
    EXPECT_EQ(read[2], sentinel);

    // Ten words of 32 bits make 0 to 319 the valid positions, so 320 is the first one outside and
    // must read as absent.
    EXPECT_EQ(r_cpu_feature_test(320), 0);
    EXPECT_EQ(r_cpu_feature_test(0xFFFFFFFFu), 0);
}

TEST_F(CpuFeatures, SetOverridesUntilRefresh) {
    uint32_t real[R_CPU_FEATURE_WORDS];
    const uint32_t real_code = r_cpu_features_get(real, R_CPU_FEATURE_WORDS, 1);
    // Word 0 all ones and word 1 all zeros force AES to read as present and SSE2 as absent,
    // whatever the processor has.
    const uint32_t forced[3] = {0xFFFFFFFFu, 0, 0x12345678u};
    r_cpu_features_set(0x1006, forced, 3);
    uint32_t got[R_CPU_FEATURE_WORDS];
    EXPECT_EQ(r_cpu_features_get(got, R_CPU_FEATURE_WORDS, 0), 0x1006u);
    EXPECT_EQ(got[0], 0xFFFFFFFFu);
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[2], 0x12345678u);
    EXPECT_EQ(got[5], real[5]);  // beyond count: untouched
    EXPECT_EQ(r_cpu_feature_test(R_CPU_FEATURE_AES), 1);
    EXPECT_EQ(r_cpu_feature_test(R_CPU_FEATURE_SSE2), 0);
    // The fresh probe replaces the forced words and the forced family code, so the real view is
    // back for the tests that follow.
    EXPECT_EQ(r_cpu_features_get(got, R_CPU_FEATURE_WORDS, 1), real_code);
    for (int i = 0; i < R_CPU_FEATURE_WORDS; ++i) EXPECT_EQ(got[i], real[i]);
}

TEST_F(CpuFeatures, MaskHidesFeaturesAcrossRefreshes) {
    uint32_t real[R_CPU_FEATURE_WORDS];
    r_cpu_features_get(real, R_CPU_FEATURE_WORDS, 1);
    const uint32_t everything[R_CPU_FEATURE_WORDS] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
    // A set bit in the mask hides that feature. It works on the cached features at once, and the
    // refresh below must not bring them back.
    r_cpu_features_mask_set(everything, R_CPU_FEATURE_WORDS);
    for (const auto& c : kFlags) EXPECT_EQ(r_cpu_feature_test(c.bit), 0) << c.cpuinfo_name;
    r_cpu_features_get(nullptr, 0, 1);
    for (const auto& c : kFlags) EXPECT_EQ(r_cpu_feature_test(c.bit), 0) << c.cpuinfo_name << " after refresh";
    // The probe itself still reports the processor.
    uint32_t probed[R_CPU_FEATURE_WORDS];
    r_cpu_features_probe(probed, R_CPU_FEATURE_WORDS);
    EXPECT_EQ(probed[0], real[0]);

    // Masking one bit leaves the others.
    uint32_t aes_only[1] = {1u << R_CPU_FEATURE_AES};
    // The new mask replaces the full one instead of adding to it, which is why SSE2 and PCLMULQDQ
    // follow the processor again.
    r_cpu_features_mask_set(aes_only, 1);
    r_cpu_features_get(nullptr, 0, 1);
    EXPECT_EQ(r_cpu_feature_test(R_CPU_FEATURE_AES), 0);
    EXPECT_EQ(r_cpu_feature_test(R_CPU_FEATURE_SSE2), (real[1] >> 26) & 1);
    EXPECT_EQ(r_cpu_feature_test(R_CPU_FEATURE_PCLMULQDQ), (real[0] >> 1) & 1);

    r_cpu_features_mask_clear();
    EXPECT_EQ(r_cpu_feature_test(R_CPU_FEATURE_AES), (real[0] >> 25) & 1);
}

TEST_F(CpuFeatures, ConcurrentProbesAgree) {
    uint32_t real[R_CPU_FEATURE_WORDS];
    const uint32_t code = r_cpu_features_get(real, R_CPU_FEATURE_WORDS, 1);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock; they are read after
    // the joins.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                uint32_t w[R_CPU_FEATURE_WORDS];
                // Odd rounds probe again and even rounds read the cache, so refreshes and reads
                // overlap across the four threads.
                if (r_cpu_features_get(w, R_CPU_FEATURE_WORDS, i % 2) != code || w[0] != real[0] ||
                    r_cpu_feature_test(R_CPU_FEATURE_SSE2) != static_cast<int>((real[1] >> 26) & 1))
                    ++bad[t];
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0);
}

// Every change of the cache moves the generation (choices made from the
// features are kept under it); reading the cache does not.
TEST_F(CpuFeatures, GenerationMovesWithEveryChangeOfTheCache) {
    uint32_t real[R_CPU_FEATURE_WORDS];
    const uint32_t code = r_cpu_features_get(real, R_CPU_FEATURE_WORDS, 0);
    uint32_t g = r_cpu_features_generation();
    EXPECT_NE(g, 0u);
    r_cpu_feature_test(R_CPU_FEATURE_AES);
    r_cpu_features_get(nullptr, 0, 0);
    EXPECT_EQ(r_cpu_features_generation(), g) << "reading changes nothing";
    const uint32_t sha_only[1] = {1u << (R_CPU_FEATURE_SHA % 32)};
    uint32_t mask[R_CPU_FEATURE_WORDS] = {0};
    // A position splits into word (position / 32) and bit (position % 32); position 58, for
    // example, is word 1, bit 26.
    mask[R_CPU_FEATURE_SHA / 32] = sha_only[0];
    const struct {
        const char* what;
        void (*change)(const uint32_t* words, uint32_t family, const uint32_t* mask);
    } changes[] = {
        {"mask", [](const uint32_t*, uint32_t, const uint32_t* m) { r_cpu_features_mask_set(m, R_CPU_FEATURE_WORDS); }},
        {"mask cleared", [](const uint32_t*, uint32_t, const uint32_t*) { r_cpu_features_mask_clear(); }},
        {"override", [](const uint32_t* w, uint32_t f, const uint32_t*) { r_cpu_features_set(f, w, 2); }},
        {"refresh", [](const uint32_t*, uint32_t, const uint32_t*) { r_cpu_features_get(nullptr, 0, 1); }},
    };
    // Each step is compared with the generation left by the step before it. The order matters: the
    // mask is cleared after it was set, and the closing refresh drops the override. The override
    // passes the values read at the start, so even writing known values has to move the
    // generation.
    for (const auto& c : changes) {
        c.change(real, code, mask);
        const uint32_t now = r_cpu_features_generation();
        EXPECT_NE(now, g) << c.what;
        g = now;
    }
}

}  // namespace
