// Moving parameters between an algorithm parameter object and operation
// objects bound through the real resource search: loading (control 101),
// storing (102) with and without fresh IVs from the IV generator resource,
// making an operation object (103), the pass-through rows, and the CCM and
// RC2 forms on the operation side.
#include "crypto_api_util.h"

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "source/common/crypto/r_alg_params_int.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using crapi_test::TestCctx;

// A cipher kind that keeps what it is given: byte values by id, integers
// by id; it answers 41005 (IV length) with 16 unless told otherwise.
struct Kept {
    std::map<int, std::vector<unsigned char>> bytes;
    std::map<int, int> ints;
};
bool isBytes(int id) { return id == 41023 || id == 41012 || id == 30203 || id == 30204 || id == 30205; }
int keptNew(R_KALG* obj, const R_RES_ITEM*) {
    obj->impl_ctx = new Kept;
    return 0;
}
void keptFree(R_KALG* obj) {
    delete static_cast<Kept*>(obj->impl_ctx);
    obj->impl_ctx = nullptr;
}
int keptSet(R_KALG* obj, int id, const void* v) {
    auto* k = static_cast<Kept*>(obj->impl_ctx);
    if (!v) return R_ERROR_NULL_ARG;
    if (isBytes(id)) {
        const auto* it = static_cast<const R_ITEM*>(v);
        k->bytes[id].assign(it->data, it->data + it->len);
    } else {
        k->ints[id] = *static_cast<const int*>(v);
    }
    return 0;
}
int keptGet(R_KALG* obj, int id, void* out) {
    auto* k = static_cast<Kept*>(obj->impl_ctx);
    if (isBytes(id)) {
        auto it = k->bytes.find(id);
        if (it == k->bytes.end()) return R_ERROR_NOT_FOUND;
        *static_cast<R_ITEM*>(out) = {static_cast<unsigned int>(it->second.size()), it->second.data()};
        return 0;
    }
    auto it = k->ints.find(id);
    if (it == k->ints.end()) {
        if (id != 41005) return R_ERROR_NOT_FOUND;
        *static_cast<int*>(out) = 16;
        return 0;
    }
    *static_cast<int*>(out) = it->second;
    return 0;
}
int keptInit(R_KALG*, const void*) { return 0; }
const R_CK_KIND_TABLE kKept = {1, R_CK_KIND_CIPHER, keptNew, keptFree, nullptr, keptGet, keptSet, keptInit, {}};

// The IV generator: a counter, one byte per position.
int g_generated = 0;
int genIv(const R_RES_ITEM*, R_CR*, R_ITEM* out) {
    ++g_generated;
    for (unsigned int i = 0; i < out->len; ++i) out->data[i] = static_cast<unsigned char>(0xa0 + g_generated);
    return 0;
}
const struct {
    uint32_t version;
    void (*reserved)(void);
    int (*generate)(const R_RES_ITEM*, R_CR*, R_ITEM*);
} kIvGen = {1, nullptr, genIv};

const R_RES_ITEM kItems[] = {
    {601, 142, 0x80000018u, 0, &r_res_provider_software, r_res_item_method_default, nullptr, &kKept},
    {601, 201, 0x80000018u, 0, &r_res_provider_software, r_res_item_method_default, nullptr, &kKept},
    {601, 37, 0x80000018u, 0, &r_res_provider_software, r_res_item_method_default, nullptr, &kKept},
    {601, 20101, 0, 0, &r_res_provider_software, r_res_item_method_default, nullptr, &kIvGen},
};

class AlgParamsStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        list = {r_cr_class_item(2), &r_alg_params_item};
        for (const R_RES_ITEM* const* h = r_alg_params_handler_items; *h; ++h) list.push_back(*h);
        for (const auto& it : kItems) list.push_back(&it);
        list.push_back(nullptr);
        ASSERT_EQ(R_LIB_CTX_new(list.data(), 0, &lib), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
        g_generated = 0;
    }
    void TearDown() override {
        EXPECT_EQ(cctx.refs, 1);
        R_LIB_CTX_delete(lib);
    }
    R_CR* boundCipher(int alg) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_CIPHER, alg, 0x8, &cr), 0);
        EXPECT_EQ(R_CR_cipher_encrypt_init(cr, nullptr, nullptr), 0);
        return cr;
    }
    R_ALG_PARAMS* params(int alg) {
        R_ALG_PARAMS* p = nullptr;
        EXPECT_EQ(R_CR_new_from_impl(&cctx.base, nullptr, alg, R_CR_CLASS_CIPHER, &p), 0);
        return p;
    }
    static const R_OID_TABLE* cipherOids() {
        const R_OID_TABLE* t = nullptr;
        EXPECT_EQ(r_res_item_ctrl(r_cr_class_item(R_CR_CLASS_CIPHER), R_CR_CLASS_CMD_OIDS, &t), 0);
        return t;
    }
    static std::vector<unsigned char> kept(R_CR* cr, int id) {
        return static_cast<Kept*>(r_ck_obj(cr)->impl_ctx)->bytes[id];
    }
    std::vector<const R_RES_ITEM*> list;
    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    TestCctx cctx{};
};

TEST_F(AlgParamsStore, StoredIvIsHandedOutOnceWhenFreshIvsAreAsked) {
    unsigned char ivb[16];
    for (int i = 0; i < 16; ++i) ivb[i] = static_cast<unsigned char>(i);
    const std::vector<unsigned char> iv(ivb, ivb + 16);
    R_ITEM v = {16, ivb};

    // Without the flag both operation objects get the same IV.
    R_ALG_PARAMS* p = params(142);
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &v), 0);
    R_CR *a = boundCipher(142), *b = boundCipher(142);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, 0, a), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, 0, b), 0);
    EXPECT_EQ(kept(a, 41023), iv);
    EXPECT_EQ(kept(b, 41023), iv);
    EXPECT_EQ(g_generated, 0);
    R_ALG_PARAMS_free(p);

    // With it, the stored IV goes to the first, a fresh one (of the
    // operation's IV length) to the second, and it becomes the object's IV.
    p = params(142);
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &v), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, R_ALG_PARAMS_FLAG_FRESH_IV, a), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, R_ALG_PARAMS_FLAG_FRESH_IV, b), 0);
    EXPECT_EQ(kept(a, 41023), iv);
    EXPECT_EQ(g_generated, 1);
    EXPECT_EQ(kept(b, 41023), std::vector<unsigned char>(16, 0xa1));
    R_ITEM now = {0, nullptr};
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_IV, &now), 0);
    EXPECT_EQ(std::vector<unsigned char>(now.data, now.data + now.len), kept(b, 41023));
    // Setting an IV again makes it unused: the next fresh store hands it on.
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &v), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, R_ALG_PARAMS_FLAG_FRESH_IV, b), 0);
    EXPECT_EQ(kept(b, 41023), iv);
    EXPECT_EQ(g_generated, 1);
    R_ALG_PARAMS_free(p);

    // No IV at all and fresh IVs asked: one is generated.
    p = params(142);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, R_ALG_PARAMS_FLAG_FRESH_IV, a), 0);
    EXPECT_EQ(g_generated, 2);
    EXPECT_EQ(kept(a, 41023), std::vector<unsigned char>(16, 0xa2));
    R_ALG_PARAMS_free(p);
    R_CR_free(a);
    R_CR_free(b);
}

TEST_F(AlgParamsStore, LoadStoreNewOperationAndPassThroughRows) {
    R_CR* a = boundCipher(142);
    unsigned char ivb[16] = {7, 7, 7};
    R_ITEM iv = {16, ivb};
    ASSERT_EQ(R_CR_set_info(a, 41023, &iv), 0);
    unsigned char prov[] = {'s', 'w'};
    R_ITEM pass = {2, prov};
    ASSERT_EQ(R_CR_set_info(a, 30205, &pass), 0);

    // Load: algorithm id, pass-through rows and the IV come from the object.
    R_ALG_PARAMS* p = nullptr;
    ASSERT_EQ(r_cr_new_by_class(&cctx.base, nullptr, R_CR_CLASS_CIPHER, cipherOids(), &p), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_LOAD, 0, a), 0);
    int alg = 0;
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_ALG_ID, &alg), 0);
    EXPECT_EQ(alg, 142);
    R_ITEM got = {0, nullptr};
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_IV, &got), 0);
    EXPECT_EQ(got.len, 16u);
    EXPECT_EQ(got.data[0], 7);
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_PASS_3, &got), 0);
    EXPECT_EQ(got.len, 2u);
    EXPECT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_PASS_2, &got), R_ERROR_NOT_FOUND) << "absent rows are fine";

    // Make an operation object from it: bound to 142 with the IV and row.
    R_CR* made = nullptr;
    R_ALG_PARAMS_NEW_OP req = {nullptr, nullptr, 0x8, 0, &made};
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_NEW_OP, 0, &req), 0);
    ASSERT_NE(made, nullptr);
    // The IV set before binding reaches the kind when it binds.
    ASSERT_EQ(R_CR_cipher_encrypt_init(made, nullptr, nullptr), 0);
    EXPECT_EQ(R_CR_get_info(made, R_CR_INFO_ID_ALG_ID, &alg), 0);
    EXPECT_EQ(alg, 142);
    EXPECT_EQ(kept(made, 41023), std::vector<unsigned char>(ivb, ivb + 16));
    R_ITEM row = {0, nullptr};
    ASSERT_EQ(R_CR_get_info(made, 30205, &row), 0);
    EXPECT_EQ(row.len, 2u) << "the pass-through row was stored";
    R_CR_free(made);
    R_ALG_PARAMS_free(p);

    // CCM: the operation's nonce (41012) loads as the IV, and the stored IV
    // is written as both 41023 and 41012.
    R_CR* ccm = boundCipher(201);
    unsigned char nonce[12] = {1, 2, 3};
    R_ITEM n = {12, nonce};
    ASSERT_EQ(R_CR_set_info(ccm, 41012, &n), 0);
    p = params(201);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_LOAD, 0, ccm), 0);
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_IV, &got), 0);
    EXPECT_EQ(got.len, 12u);
    R_CR* ccm2 = boundCipher(201);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, 0, ccm2), 0);
    EXPECT_EQ(kept(ccm2, 41023), std::vector<unsigned char>(nonce, nonce + 12));
    EXPECT_EQ(kept(ccm2, 41012), std::vector<unsigned char>(nonce, nonce + 12));
    R_ALG_PARAMS_free(p);

    // RC2: the effective bits go along (32 when unset).
    R_CR* rc2 = boundCipher(37);
    p = params(37);
    unsigned char iv8[8] = {};
    R_ITEM v8 = {8, iv8};
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &v8), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, 0, rc2), 0);
    EXPECT_EQ(static_cast<Kept*>(r_ck_obj(rc2)->impl_ctx)->ints[41001], 32);
    R_ALG_PARAMS_free(p);

    // No handler bound: store fails with 10012.
    ASSERT_EQ(r_cr_new_by_class(&cctx.base, nullptr, R_CR_CLASS_CIPHER, cipherOids(), &p), 0);
    EXPECT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_STORE, 0, a), R_ERROR_INVALID_STATE);
    R_ALG_PARAMS_free(p);
    R_CR_free(a);
    R_CR_free(ccm);
    R_CR_free(ccm2);
    R_CR_free(rc2);
}

}  // namespace
