// The error information module: its two table items, the table method's
// single command, and the kernel's function and reason codes resolved to
// their texts through the tables a host receives.
#include "tests/modules/module_host.h"

#include "crypto_kernel/core/r_error_int.h"
#include "modules/qzl_error_info/r_errinfo.h"

#include <set>
#include <string>

namespace {

// Loads the module once per test and looks codes up the way a host would: find the item by type,
// ask its method for the table, then scan the rows up to the zero code.
class ErrorInfoModule : public ::testing::Test {
protected:
    void SetUp() override {
        items_ = lib_.items();
        ASSERT_EQ(items_.size(), 2u);
    }
    // Command 2 of the item of this type.
    const void* table(int32_t type) {
        for (const R_RES_ITEM* it : items_)
            if (it->type == type) {
                // The method writes the table's address here. It stays null if the command fails,
                // and the lookups below accept a null table.
                const void* t = nullptr;
                EXPECT_EQ(it->method(it, R_RES_CMD_GET_INFO, &t), 0);
                return t;
            }
        // Reports the missing type but does not stop the test. The null result makes the lookups
        // return null as well.
        ADD_FAILURE() << "no item of type " << type;
        return nullptr;
    }
    // Returns the name stored in the module's table, or null for a code without a row. Code 0
    // can't be found, because it marks the end of the table.
    const char* function_name(uint64_t code) {
        for (auto* r = static_cast<const R_ERRINFO_FUNC_ROW*>(table(4901)); r && r->code; ++r)
            if (r->code == code) return r->name;
        return nullptr;
    }
    // Returns the whole row, so that a caller can check symbol and message separately. The first
    // row with the code wins, which is why the codes must be unique.
    const R_ERRINFO_REASON_ROW* reason(uint64_t code) {
        for (auto* r = static_cast<const R_ERRINFO_REASON_ROW*>(table(4900)); r && r->code; ++r)
            if (r->code == code) return r;
        return nullptr;
    }

    // Declared before items_, whose pointers lead into this library. Members are destroyed in
    // reverse order, so the library is closed last.
    modtest::Library lib_{HALV_QZL_ERROR_INFO_PATH};
    std::vector<const R_RES_ITEM*> items_;
};

TEST_F(ErrorInfoModule, ListsTheReasonTableThenTheFunctionNames) {
    const int32_t types[] = {4900, 4901};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(items_[i]->type, types[i]);
        EXPECT_EQ(items_[i]->subtype, 600);
        EXPECT_EQ(items_[i]->identifier, 2u);
        EXPECT_EQ(items_[i]->flags, 0x200u);
        // One method serves both items, so it can tell the tables apart only by the item passed to
        // it.
        EXPECT_EQ(items_[i]->method, items_[0]->method);
    }
}

TEST_F(ErrorInfoModule, TheTableMethodAnswersCommandTwoOnly) {
    for (const R_RES_ITEM* it : items_) {
        // The list covers both neighbours of command 2 and also 1001, the configuration command
        // that the entropy module's control item accepts. The marker 0x5 is never dereferenced; it
        // shows that a refused command leaves the output alone.
        for (int cmd : {0, 1, 3, 60, 1001}) {
            const void* out = reinterpret_cast<const void*>(0x5);
            EXPECT_EQ(it->method(it, cmd, &out), R_ERROR_NOT_SUPPORTED) << cmd;
            EXPECT_EQ(out, reinterpret_cast<const void*>(0x5));
        }
        const void* impl = nullptr;
        // Unlike the entropy items, these refuse the implementation query, so a host has to ask
        // for the table with command 2.
        EXPECT_EQ(R_RES_ITEM_get_impl(it, &impl), R_ERROR_NOT_SUPPORTED);
        const void* info = nullptr;
        EXPECT_EQ(r_res_item_get_info(it, &info), 0);  // the kernel's own command 2 call
        // The answer is the item's own impl pointer, so the host reads the module's table in place
        // and must not use it after the library is closed.
        EXPECT_EQ(info, it->impl);
    }
}

TEST_F(ErrorInfoModule, TablesHaveTheirRowsAndEndWithAZeroRow) {
    const auto* f = static_cast<const R_ERRINFO_FUNC_ROW*>(table(4901));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f[0].code, 1201u);
    EXPECT_STREQ(f[0].name, "r_crn_kdf_pbkdf_check_and_set_salt");
    size_t n = 0;
    std::set<uint64_t> codes;
    for (; f[n].code; ++n) {
        EXPECT_NE(f[n].name, nullptr);
        EXPECT_EQ(f[n].reserved, nullptr);
        // insert reports false in second for a code already seen. A duplicate would hide the later
        // row, since the lookup stops at the first match.
        EXPECT_TRUE(codes.insert(f[n].code).second) << f[n].code;
        EXPECT_GE(f[n].code, 1201u);
        EXPECT_LE(f[n].code, 2201u);
    }
    // Rows 0 to 59 carry codes, so row 60 is the one that stopped the loop. Its code is zero
    // already; the next two checks require its pointers to be null too.
    EXPECT_EQ(n, 60u);
    EXPECT_EQ(f[60].name, nullptr);
    EXPECT_EQ(f[60].reserved, nullptr);

    const auto* r = static_cast<const R_ERRINFO_REASON_ROW*>(table(4900));
    ASSERT_NE(r, nullptr);
    n = 0;
    // The two tables number their codes independently: 1201 is a function in one and a reason in
    // the other. Without clearing the set, such shared numbers would be reported as duplicates.
    codes.clear();
    for (; r[n].code; ++n) {
        EXPECT_NE(r[n].symbol, nullptr);
        ASSERT_NE(r[n].message, nullptr);
        EXPECT_GT(std::string(r[n].message).size(), 5u);
        EXPECT_TRUE(codes.insert(r[n].code).second) << r[n].code;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(std::string(r[n].symbol).rfind("R_CR_ALG_ERR_", 0), 0u) << r[n].symbol;
    }
    EXPECT_EQ(n, 77u);
    EXPECT_EQ(r[77].symbol, nullptr);
    EXPECT_EQ(r[77].message, nullptr);
}

TEST_F(ErrorInfoModule, ResolvesFunctionCodesToNames) {
    const struct {
        uint64_t code;
        const char* name;
    } cases[] = {
        {1201, "r_crn_kdf_pbkdf_check_and_set_salt"},
        {1209, "ri_ios_pbkdf2_set_info"},
        {1308, "r_ck_cipher_new_base"},
        {1408, "r_ck_digest_final"},
        {1502, "ri_cryp_iv_gen"},
        {1602, "r_cri_ecies_new_internal"},
        {1705, "r_ck_sgnvfy_new"},
        {1805, "r_crn_ciph_pbes2_set_info"},
        {1901, "r_cri_ec_get_random"},
        {2007, "r_kw_rsa_kem_kws_set_key"},
        {2009, "r_ck_keywrap_init"},
        {2103, "r_ck_pkeyval_set_dsa_key"},
        {2201, "r_ck_ec_kgen_set"},
    };
    // EXPECT_STREQ accepts a null pointer and counts it as different from a string, so a code that
    // is not found fails here without a crash.
    for (const auto& c : cases) EXPECT_STREQ(function_name(c.code), c.name) << c.code;
    // 1200 and 2202 lie just outside the table's range of 1201 to 2201, while 1210 and 1315 are
    // gaps inside it. A scan that settled for the nearest code would fail on these.
    for (uint64_t absent : {1200u, 1210u, 1315u, 2202u, 0xFFFFFFFFu}) EXPECT_EQ(function_name(absent), nullptr);
}

TEST_F(ErrorInfoModule, ResolvesReasonCodesToSymbolsAndMessages) {
    // Different codes can share one message: 1203 and 1806 both report zero iterations, and 1208
    // and 1805 both report missing salt. A message therefore does not identify its code. The last
    // two rows have a null message, so only their symbol is checked.
    const struct {
        uint64_t code;
        const char* symbol;  // null: only the message is checked
        const char* message;
    } cases[] = {
        {1201, "R_CR_ALG_ERR_INV_PBKDF1_SALT_LEN", "PBKDF1 salt not 8 bytes"},
        {1202, nullptr, "PBKDF2 salt length too small"},
        {1203, nullptr, "Attempt to set zero iterations"},
        {1806, "R_CR_ALG_ERR_INVALID_ITER_COUNT", "Attempt to set zero iterations"},
        {1208, nullptr, "No salt data specified"},
        {1805, "R_CR_ALG_ERR_NO_SALT", "No salt data specified"},
        {1002, nullptr, "Incorrect format detected"},
        {1403, "R_CR_ALG_ERR_DIGEST_BAD_STATE", "Incorrect format detected"},
        {1001, nullptr, "Algorithm not initialized"},
        {1005, nullptr, "Unknown information identifier"},
        {1004, nullptr, "Save/Restore state not supported"},
        {1301, nullptr, "Data length not a multiple of the block size"},
        {1305, nullptr, "Output buffer must be as large as input"},
        {1306, nullptr, "No key supplied. Cryptographic operation requires a key"},
        {1309, nullptr, "Weak key detected"},
        {1313, nullptr, "Initialization vector set by R_CR_INFO_ID_CIPHER_IV cannot be reused"},
        {1701, nullptr, "R_PKEY is missing required field"},
        {1811, nullptr, "Invalid Encryption algorithm. This feature is supported only for RC5 cipher"},
        {1814, nullptr, "Invalid Encryption algorithm. This feature is supported only for RC2 cipher"},
        {1812, nullptr, "Invalid number of rounds. It should be either 8,12,16 or 255"},
        {1813, nullptr, "Invalid block size. It should be either 64 or 128 bytes"},
        {1815, nullptr, "Invalid cipher bits. It should range from 1 to 1024 bits"},
        {1816, nullptr, "Invalid IV length. It should be either 8 or 16 bytes"},
        {1901, nullptr, "No resource available to create a random of suitable strength"},
        {1009, nullptr, "No resource available for named curve"},
        {2003, nullptr, "Multi-Prime keys not supported"},
        {1220, "R_CR_ALG_ERR_KDF_RESOURCE_ERROR", "The KDF resource was not able to be used"},
        {2101, "R_CR_ALG_ERR_INCOMPLETE_KEY", nullptr},
        {1802, "R_CR_ALG_ERR_NO_LIB_CTX", nullptr},
    };
    for (const auto& c : cases) {
        const R_ERRINFO_REASON_ROW* row = reason(c.code);
        // Fatal, because the row is dereferenced next. An absent code ends the test at that case,
        // and the cases after it are not tried.
        ASSERT_NE(row, nullptr) << c.code;
        if (c.symbol) {
            EXPECT_STREQ(row->symbol, c.symbol) << c.code;
        }
        if (c.message) {
            EXPECT_STREQ(row->message, c.message) << c.code;
        }
    }
    // Both codes fall between codes that do have rows, so they check that a gap gives null and not
    // a neighbouring row.
    EXPECT_EQ(reason(1503), nullptr);
    EXPECT_EQ(reason(2005), nullptr);
}

}  // namespace
