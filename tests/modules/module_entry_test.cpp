// Both module libraries as a host sees them: the one export, what ldd and nm
// say of the built files, the selector rule, the descriptor and the
// provider every item names.
#include "tests/modules/module_host.h"

#include "crypto_kernel/core/r_error_int.h"

#include <cstring>

namespace {

// What differs between the two libraries. The tests are written once and run for each of these
// records.
struct ModuleCase {
    const char* path;
    const char* name;
    uint32_t all_ones;
    size_t items;
};

// The expected all_ones value is not the same for both: 16 one bits for the entropy module, 32 for
// the error module. The item counts leave out the null that ends each list.
const ModuleCase kModules[] = {
    {HALV_QZL_AUX_ENTROPY_PATH, "FIPS140-2 Additional Entropy Library", 0xFFFFu, 6},
    {HALV_QZL_ERROR_INFO_PATH, "FIPS140-2 Error strings and tracing information", 0xFFFFFFFFu, 2},
};

class ModuleEntry : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleEntry, ExportsOnlyTheEntryPoint) {
    // nm -D reads the dynamic symbol table, and --defined-only drops the symbols the library
    // imports. The single quotes keep a path with spaces in one piece.
    const std::vector<std::string> lines =
        modtest::command_lines(std::string("nm -D --defined-only '") + GetParam().path + "'");
    ASSERT_EQ(lines.size(), 1u);
    // The symbol name is whatever follows the last space of the line. The " T " looked for next is
    // nm's letter for a global symbol in the code section.
    EXPECT_EQ(lines[0].substr(lines[0].rfind(' ') + 1), "R_FIPS_MODULE_resource");
    EXPECT_NE(lines[0].find(" T "), std::string::npos) << lines[0];
}

TEST_P(ModuleEntry, NeedsOnlyTheCAndCxxRuntimes) {
    std::vector<std::string> allowed = {"linux-vdso.so", "ld-linux-x86-64.so", "libc.so",
                                        "libm.so",       "libstdc++.so",       "libgcc_s.so"};
    if (HALV_SANITIZED_BUILD) {
        // a sanitized build carries the sanitizers' runtimes as well
        allowed.push_back("libasan.so");
        allowed.push_back("libubsan.so");
    }
    const std::vector<std::string> lines = modtest::command_lines(std::string("ldd '") + GetParam().path + "'");
    ASSERT_FALSE(lines.empty());
    // a library that needs no runtime at all is what ldd calls statically linked
    if (lines.size() == 1 && lines[0].find("statically linked") != std::string::npos) return;
    for (const std::string& line : lines) {
        // Cuts out the first field of an indented ldd line: "libc.so.6 => /lib/libc.so.6 (0x...)"
        // gives "libc.so.6".
        const size_t start = line.find_first_not_of(" \t");
        ASSERT_NE(start, std::string::npos);
        const std::string lib = line.substr(start, line.find_first_of(" \t", start) - start);
        // The loader is listed with its full path, so directories are dropped:
        // "/lib64/ld-linux-x86-64.so.2" becomes "ld-linux-x86-64.so.2".
        std::string base = lib.substr(lib.rfind('/') == std::string::npos ? 0 : lib.rfind('/') + 1);
        bool ok = false;
        // The match is by prefix, so the version at the end does not matter: "libc.so.6" passes as
        // "libc.so".
        for (const std::string& a : allowed) ok = ok || base.rfind(a, 0) == 0;
        EXPECT_TRUE(ok) << line;
    }
}

TEST_P(ModuleEntry, SelectorFourHandsOutTheDescriptorAndList) {
    modtest::Library lib(GetParam().path);
    ASSERT_NE(lib.entry, nullptr);
    const R_MODULE_DESC* desc = nullptr;
    R_RES_LIST* list = nullptr;
    // The second argument is 0x1 here and null in the repeated call below, and the same records
    // must come back both times.
    ASSERT_EQ(lib.entry(R_FIPS_MODULE_SEL_RESOURCES, reinterpret_cast<void*>(0x1), &desc, &list), 0);
    ASSERT_NE(desc, nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(desc->name, GetParam().name);
    EXPECT_EQ(desc->version, 1u);
    EXPECT_EQ(desc->self, desc);
    EXPECT_EQ(desc->all_ones, GetParam().all_ones);
    EXPECT_EQ(desc->provider.kind, R_RES_PROVIDER_FIPS_MODULE);
    EXPECT_EQ(desc->provider.reserved, R_FIPS_MODULE_PROVIDER_NUMBER);
    EXPECT_STREQ(desc->provider.name, "ORVEX FIPS140-2 PROVIDER");
    // The length includes the terminating zero: 24 characters give 25.
    EXPECT_EQ(desc->provider.name_len, std::strlen(desc->provider.name) + 1);
    EXPECT_EQ(desc->provider.disabled, 0);
    size_t n = 0;
    // Compares addresses, not contents: each item must point to the provider record inside this
    // very descriptor. The entropy module's test relies on that to recognise the module's items.
    for (R_RES_LIST* p = list; *p; ++p, ++n) EXPECT_EQ((*p)->provider, &desc->provider) << n;
    EXPECT_EQ(n, GetParam().items);
    // every call hands out the same records
    const R_MODULE_DESC* again = nullptr;
    R_RES_LIST* list_again = nullptr;
    ASSERT_EQ(lib.entry(R_FIPS_MODULE_SEL_RESOURCES, nullptr, &again, &list_again), 0);
    EXPECT_EQ(again, desc);
    EXPECT_EQ(list_again, list);
}

TEST_P(ModuleEntry, OtherSelectorsAreNotSupportedAndWriteNothing) {
    modtest::Library lib(GetParam().path);
    ASSERT_NE(lib.entry, nullptr);
    // 3 and 5 are the neighbours of the supported selector 4. The outputs start as the markers
    // 0x10 and 0x20, which are only compared, so any write by a refused call shows up.
    for (uint32_t selector : {0u, 1u, 3u, 5u, 0xFFFFFFFFu}) {
        const R_MODULE_DESC* desc = reinterpret_cast<const R_MODULE_DESC*>(0x10);
        R_RES_LIST* list = reinterpret_cast<R_RES_LIST*>(0x20);
        EXPECT_EQ(lib.entry(selector, nullptr, &desc, &list), R_ERROR_NOT_SUPPORTED) << selector;
        EXPECT_EQ(desc, reinterpret_cast<const R_MODULE_DESC*>(0x10));
        EXPECT_EQ(list, reinterpret_cast<R_RES_LIST*>(0x20));
    }
    // missing outputs are refused instead of written through
    EXPECT_EQ(lib.entry(R_FIPS_MODULE_SEL_RESOURCES, nullptr, nullptr, nullptr), R_ERROR_NULL_ARG);
}

INSTANTIATE_TEST_SUITE_P(Both, ModuleEntry, ::testing::ValuesIn(kModules),
                         [](const ::testing::TestParamInfo<ModuleCase>& param) {
                             // The item count picks the readable test name. The names must differ
                             // between the cases and may contain only letters, digits and
                             // underscores, which rules out using the path.
                             return std::string(param.param.items == 6 ? "aux_entropy" : "error_info");
                         });

}  // namespace
