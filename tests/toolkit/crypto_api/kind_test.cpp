// A test kind bound to operation objects through the real resource search:
// creation, binding, information and parameter rows, implementation chains,
// the class checks of the public functions and the class availability
// answers.
#include "crypto_api_util.h"

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/kind/r_ck_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using crapi_test::TestCctx;

// ---------------------------------------------------------------- chain ----
std::string g_trace;
int g_attached = 0;

struct ProvState {
    std::string stored;
    int number = 0;
};

int provLife(R_CK_PROVIDER* p, int cmd, void*, void*) {
    if (cmd == R_CK_LIFECYCLE_ATTACH) {
        ++g_attached;
        p->state = new ProvState;
    } else {
        --g_attached;
        delete static_cast<ProvState*>(p->state);
        p->state = nullptr;
    }
    return 0;
}
int provOperate(R_CK_PROVIDER* p, void* req, int code, const R_CK_PROVIDER_METHOD*) {
    if (code == R_CK_OP_VERIFY_SIG) {
        auto* r = static_cast<R_CK_REQ_VERIFY*>(req);
        if (r->sig_len == 0) return 10009;  // cannot be parsed
        *r->result = 1;
        return 0;
    }
    return p->next ? p->next->method->operate(p->next, req, code, p->next->method) : R_CK_KERR_WRONG_OP;
}
// Head: answers (100, x); forwards the rest.
int headSet(R_CK_PROVIDER* p, int id, int sub, const void* v) {
    if (id == 100) {
        g_trace += "head:" + std::to_string(sub) + ";";
        static_cast<ProvState*>(p->state)->number = *static_cast<const int*>(v);
        return 0;
    }
    return p->next ? r_ck_method_call(p->next, id, sub, v) : 0;
}
int headGet(R_CK_PROVIDER* p, int id, int sub, void* out) {
    if (id == 100) {
        *static_cast<int*>(out) = static_cast<ProvState*>(p->state)->number;
        return 0;
    }
    if (!p->next) return R_CK_KERR_NO_ENTRY;
    return p->next->method->get(p->next, id, sub, out);
}
// Tail: keeps byte strings under (200, x).
int tailSet(R_CK_PROVIDER* p, int id, int sub, const void* v) {
    if (id != 200) return 0;
    g_trace += "tail:" + std::to_string(sub) + ";";
    const auto* it = static_cast<const R_ITEM*>(v);
    static_cast<ProvState*>(p->state)->stored.assign(reinterpret_cast<const char*>(it->data), it->len);
    return 0;
}
int tailGet(R_CK_PROVIDER* p, int id, int, void* out) {
    if (id != 200) return R_CK_KERR_NO_ENTRY;
    auto* it = static_cast<R_ITEM*>(out);
    const std::string& s = static_cast<ProvState*>(p->state)->stored;
    if (it->data == nullptr) {
        it->len = static_cast<unsigned int>(s.size());
        return 0;
    }
    if (it->len < s.size()) return 10011;
    std::memcpy(it->data, s.data(), s.size());
    it->len = static_cast<unsigned int>(s.size());
    return 0;
}
const R_CK_PROVIDER_METHOD kHead = {provOperate, provLife, headSet, headGet};
const R_CK_PROVIDER_METHOD kTail = {provOperate, provLife, tailSet, tailGet};
const R_CK_PROVIDER_METHOD kAbsent = {nullptr, provLife, headSet, headGet};
const R_CK_PROVIDER_METHOD* getHead() { return &kHead; }
const R_CK_PROVIDER_METHOD* getTail() { return &kTail; }
const R_CK_PROVIDER_METHOD* getAbsent() { return &kAbsent; }
const R_CK_METHOD_GETTER kGetters[] = {getHead, getAbsent, getTail, nullptr};
const R_CK_METHOD_GETTER kNoGetters[] = {getAbsent, getAbsent, nullptr};

// ----------------------------------------------------------- test kind ----
struct KindState {
    R_CK_RANDOM_PAIR pair;
    R_CK_PROVIDER* chain;
    R_CK_ROW_NODE* info;
    R_CK_ROW_NODE* params;
    int applied;
    unsigned int sum;
};
int g_kind_news = 0, g_kind_frees = 0;
bool g_require_missing = false;

int recordApply(R_KALG*, R_CK_PROVIDER*, R_ITEM_RECORD* item) {
    g_trace += "apply:" + std::to_string(item->sub_id) + ";";
    return 0;
}
int recordDefault(R_KALG*, R_CK_PROVIDER*, const R_CK_PARAM_ROW* row) {
    g_trace += "default:" + std::to_string(row->sub_id) + ";";
    return 0;
}

const R_CK_INFO_ROW kInfoRows[] = {
    {7001, reinterpret_cast<R_OBJ_SLOT>(r_ck_info_get_bytes), reinterpret_cast<R_OBJ_SLOT>(r_ck_info_set_bytes), 0, 1,
     200},
    {7002, reinterpret_cast<R_OBJ_SLOT>(r_ck_item_get_int), reinterpret_cast<R_OBJ_SLOT>(r_ck_item_add_int),
     R_CK_ROW_IN_LIST, 1, 300},
    {7003, reinterpret_cast<R_OBJ_SLOT>(r_ck_info_get_int), nullptr, 0, 5, 100},
    {7004, nullptr, reinterpret_cast<R_OBJ_SLOT>(r_ck_item_add_int), 0, 5, 100},
};
// Walked last row first: (300, 3), (300, 2) optional without item or default,
// (300, 1) with a default.
const R_CK_PARAM_ROW kParamRows[] = {
    {1, 300, 0, recordApply, recordDefault},
    {2, 300, R_CK_PARAM_OPTIONAL, recordApply, nullptr},
    {3, 300, 0, recordApply, nullptr},
};
const R_CK_PARAM_ROW kRequiredRow[] = {{9, 300, 0, recordApply, nullptr}};
const R_CK_PARAM_ROW kPassRow[] = {{1, 100, R_CK_PARAM_OPTIONAL, r_ck_item_pass_int, nullptr}};

void kindFree(R_KALG* obj) {
    auto* s = static_cast<KindState*>(obj->impl_ctx);
    if (!s) return;
    ++g_kind_frees;
    r_ck_alg_key_rand_free(&s->pair);
    r_ck_impl_chain_free(s->chain);
    r_ck_node_list_free(obj->mem, &s->info);
    r_ck_node_list_free(obj->mem, &s->params);
    R_MEM_free(obj->mem, s);
    obj->impl_ctx = nullptr;
}
int kindNew(R_KALG* obj, const R_RES_ITEM*) {
    void* p = nullptr;
    int st = R_MEM_zalloc(obj->mem, sizeof(KindState), &p);
    if (st) return st;
    obj->impl_ctx = p;
    auto* s = static_cast<KindState*>(p);
    ++g_kind_news;
    st = r_ck_impl_chain_build(&s->chain, kGetters, obj->mem);
    if (!st) st = r_ck_push_info_rows(obj->mem, &s->info, kInfoRows, 4);
    if (!st) st = r_ck_push_param_rows(obj->mem, &s->params, kPassRow, 1);
    if (!st) st = r_ck_push_param_rows(obj->mem, &s->params, kParamRows, 3);
    if (!st && g_require_missing) st = r_ck_push_param_rows(obj->mem, &s->params, kRequiredRow, 1);
    if (st) kindFree(obj);
    return st;
}
int kindGet(R_KALG* obj, int id, void* out) {
    auto* s = static_cast<KindState*>(obj->impl_ctx);
    return r_ck_info_table_get(obj, s->chain, s->info, id, out);
}
int kindSet(R_KALG* obj, int id, const void* v) {
    auto* s = static_cast<KindState*>(obj->impl_ctx);
    s->applied = 0;
    return r_ck_info_table_set(obj, s->chain, s->info, id, v);
}
int kindInit(R_KALG* obj, const void*) {
    auto* s = static_cast<KindState*>(obj->impl_ctx);
    s->sum = 0;
    if (s->applied) return 0;
    const int st = r_ck_info_list_apply(obj, s->chain, s->params);
    s->applied = st == 0;
    return st;
}
int kindUpdate(R_KALG* obj, const unsigned char* in, unsigned int len) {
    auto* s = static_cast<KindState*>(obj->impl_ctx);
    for (unsigned int i = 0; i < len; ++i) s->sum += in[i];
    return 0;
}
int kindFinal(R_KALG* obj, unsigned char* out, unsigned int* out_len) {
    auto* s = static_cast<KindState*>(obj->impl_ctx);
    if (!out) {
        *out_len = 4;
        return 0;
    }
    if (*out_len < 4) return R_ERROR_BUFFER_TOO_SMALL;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(s->sum >> (24 - 8 * i));
    *out_len = 4;
    return 0;
}
int kindDigest(R_KALG* obj, const unsigned char* in, unsigned int len, unsigned char* out, unsigned int* out_len) {
    int st = kindInit(obj, nullptr);
    if (!st) st = kindUpdate(obj, in, len);
    return st ? st : kindFinal(obj, out, out_len);
}
const R_CK_KIND_TABLE kKind = {
    1,
    R_CK_KIND_DIGEST,
    kindNew,
    kindFree,
    nullptr,
    kindGet,
    kindSet,
    kindInit,
    {reinterpret_cast<R_CK_OP>(kindDigest), reinterpret_cast<R_CK_OP>(kindUpdate),
     reinterpret_cast<R_CK_OP>(kindFinal)},
};
int digestItemMethod(const R_RES_ITEM* item, int cmd, void* out) {
    switch (cmd) {
    case 1: *static_cast<const void**>(out) = item->impl; return 0;
    case 1201: *static_cast<int*>(out) = 4; return 0;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}
const R_RES_ITEM kDigestItem = {601,     50001, 0x80000000u, 0, &r_res_provider_software, digestItemMethod,
                                nullptr, &kKind};

// A cipher kind offered for encryption only (capability 0x8).
const R_CK_KIND_TABLE kCipherKind = {1, R_CK_KIND_CIPHER, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}};
const R_RES_ITEM kEncryptOnly = {
    601, 142, 0x80000008u, 0, &r_res_provider_software, r_res_item_method_default, nullptr, &kCipherKind};
// Claims to be a digest under a cipher id: the class check refuses it.
const R_RES_ITEM kWrongKind = {601,     141,   0x80000018u, 0, &r_res_provider_software, r_res_item_method_default,
                               nullptr, &kKind};

R_RES_LIST kKindList[] = {&r_cr_class_items[1],
                          &r_cr_class_items[2],
                          &r_cr_class_items[5],
                          &kDigestItem,
                          &kEncryptOnly,
                          &kWrongKind,
                          nullptr};

class KindFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(kKindList, 0, &lib), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
        g_trace.clear();
        g_kind_news = g_kind_frees = 0;
        g_require_missing = false;
    }
    void TearDown() override {
        EXPECT_EQ(cctx.refs, 1);
        EXPECT_EQ(g_attached, 0) << "every provider state is released";
        R_LIB_CTX_delete(lib);
    }
    R_CR_CTX* ctx() { return &cctx.base; }
    // A digest object bound to the test kind, with its object and kind state.
    R_CR* bound_digest(R_KALG** o, KindState** s) {
        R_CR* cr = nullptr;
        EXPECT_EQ(R_CR_new(ctx(), R_CR_CLASS_DIGEST, 50001, 0, &cr), 0);
        if (!cr) return nullptr;
        *o = r_ck_obj(cr);
        EXPECT_EQ(r_cr_impl_bind(*o, &kDigestItem), 0);
        *s = static_cast<KindState*>((*o)->impl_ctx);
        return cr;
    }
    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    TestCctx cctx{};
};

TEST_F(KindFixture, DigestBindsThroughTheSearchAndWalksParameterRowsLastFirst) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_DIGEST, 0, 0, &cr), 0) << "algorithm 0 is the null digest";
    unsigned char out[4] = {};
    unsigned int len = 0;
    EXPECT_EQ(R_CR_digest_update(cr, out, 1), R_ERROR_INIT_NOT_CALLED);
    EXPECT_EQ(R_CR_digest(cr, nullptr, 1, out, &len), R_ERROR_NULL_ARG);

    int value = 7;
    ASSERT_EQ(R_CR_set_info(cr, 7002, &value), R_ERROR_BAD_TYPE) << "unbound: no class row for 7002";
    int dlen = 0;
    ASSERT_EQ(R_CR_get_info(cr, 44002, &dlen), 0) << "unbound: the class row asks item command 1201";
    EXPECT_EQ(dlen, 4);
    // The required parameter (300, 3) is present; (300, 2) is optional.
    ASSERT_EQ(r_item_list_add(r_ck_obj(cr)->values, 300, 3, R_CK_ITEM_INT, nullptr, 1, 0), 0);
    const unsigned char msg[] = {1, 2, 3, 250};
    len = sizeof out;
    ASSERT_EQ(R_CR_digest(cr, msg, sizeof msg, out, &len), 0) << "digest binds on demand";
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(out[2], 1);
    EXPECT_EQ(out[3], 0);
    // Rows pushed (1), then (1, 2, 3): walked 3, 2, 1, then the pass row.
    // (300, 3) has no item and no default and is not optional.
    EXPECT_EQ(g_kind_news, 1);
    EXPECT_EQ(g_trace, "apply:3;default:1;");
    len = sizeof out;
    ASSERT_EQ(R_CR_digest_init(cr), 0) << "a bound kind is reused";
    ASSERT_EQ(R_CR_digest_update(cr, msg, 2), 0);
    ASSERT_EQ(R_CR_digest_final(cr, out, &len), 0);
    EXPECT_EQ(out[3], 3);
    EXPECT_EQ(g_kind_news, 1);
    EXPECT_EQ(g_trace, "apply:3;default:1;") << "parameters are applied once";

    int sub_id = 0;
    ASSERT_EQ(R_CR_get_info(cr, R_CR_INFO_ID_ALG_ID, &sub_id), 0);
    EXPECT_EQ(sub_id, 50001);
    R_CR_free(cr);
    EXPECT_EQ(g_kind_frees, 1);
}

TEST_F(KindFixture, RequiredParameterRowWithoutItemOrDefaultFailsInit) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_DIGEST, 50001, 0, &cr), 0);
    ASSERT_EQ(R_CR_digest_init(cr), R_ERROR_NOT_FOUND) << "(300, 3) is required";
    EXPECT_EQ(g_trace, "") << "the walk stops before later rows";
    EXPECT_EQ(g_kind_frees, 1) << "a failed kind init releases the kind state";
    R_CR_free(cr);
}

TEST_F(KindFixture, InformationRowsMoveValuesBetweenListAndChain) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_DIGEST, 50001, 0, &cr), 0);
    R_KALG* o = r_ck_obj(cr);
    // Bind without running the kind init: bind the found item directly.
    ASSERT_EQ(r_cr_impl_bind(o, &kDigestItem), 0);

    // 7001: stored in the item list (copied) and handed to the chain's tail.
    unsigned char bytes[] = {'a', 'b', 'c'};
    R_ITEM in = {3, bytes};
    ASSERT_EQ(R_CR_set_info(cr, 7001, &in), 0);
    EXPECT_EQ(g_trace, "tail:1;");
    R_ITEM got = {0, nullptr};
    ASSERT_EQ(R_CR_get_info(cr, 7001, &got), 0);
    ASSERT_EQ(got.len, 3u);
    EXPECT_EQ(std::memcmp(got.data, "abc", 3), 0);
    EXPECT_NE(got.data, bytes);

    // 7002 lives in the list as a 257 integer; 7003 reads the head.
    int v = 41;
    ASSERT_EQ(R_CR_set_info(cr, 7002, &v), 0);
    int back = 0;
    ASSERT_EQ(R_CR_get_info(cr, 7002, &back), 0);
    EXPECT_EQ(back, 41);
    int h = 0;
    ASSERT_EQ(R_CR_get_info(cr, 7003, &h), 0);
    EXPECT_EQ(h, 0);

    // Wrong item type: the 257 item (300, 1) handed to a bytes-pass entry,
    // and a list item of the wrong type read as a 258 integer.
    R_ITEM_RECORD* item = nullptr;
    ASSERT_EQ(r_item_list_find(o->values, 300, 1, nullptr, &item, 0), 0);
    auto* s = static_cast<KindState*>(o->impl_ctx);
    EXPECT_EQ(r_ck_param_pass_bytes(o, s->chain, item), R_ERROR_BAD_TYPE);
    EXPECT_EQ(r_ck_info_get_int(o, s->chain, 300, 1, 1, &back), R_ERROR_BAD_TYPE);
    EXPECT_EQ(r_ck_alg_set_rbg(o, s->chain, item), R_ERROR_BAD_TYPE) << "a random must be an object item";

    // Pass row (100, 1) gets the integer item into the head.
    ASSERT_EQ(r_item_list_add(o->values, 100, 1, R_CK_ITEM_INT, nullptr, 5, R_ITEM_REPLACE), 0);
    ASSERT_EQ(r_item_list_find(o->values, 100, 1, nullptr, &item, 0), 0);
    ASSERT_EQ(r_ck_item_pass_int(o, s->chain, item), 0);
    ASSERT_EQ(R_CR_get_info(cr, 7003, &h), 0);
    EXPECT_EQ(h, 5);

    // No row for the id.
    EXPECT_EQ(r_ck_info_table_get(o, s->chain, s->info, 9999, &h), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(r_ck_info_table_set(o, s->chain, s->info, 7003, &h), R_ERROR_NOT_SUPPORTED) << "7003 has no set entry";
    R_CR_free(cr);
}

TEST_F(KindFixture, WalkOrderAndOptionalRows) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_DIGEST, 50001, 0, &cr), 0);
    R_KALG* o = r_ck_obj(cr);
    ASSERT_EQ(r_cr_impl_bind(o, &kDigestItem), 0);
    auto* s = static_cast<KindState*>(o->impl_ctx);
    // Give (300, 3) and (100, 1) items: the walk runs 3 (apply), 2 (optional,
    // nothing), 1 (default), then the pass row.
    ASSERT_EQ(r_item_list_add(o->values, 300, 3, R_CK_ITEM_INT, nullptr, 1, 0), 0);
    ASSERT_EQ(r_item_list_add(o->values, 100, 1, R_CK_ITEM_INT, nullptr, 9, 0), 0);
    ASSERT_EQ(r_ck_info_list_apply(o, s->chain, s->params), 0);
    EXPECT_EQ(g_trace, "apply:3;default:1;head:1;");

    // The optional row without its flag stops the walk with 10008.
    R_CK_ROW_NODE* strict = nullptr;
    const R_CK_PARAM_ROW row[] = {{2, 300, 0, recordApply, nullptr}};
    ASSERT_EQ(r_ck_push_param_rows(o->mem, &strict, row, 1), 0);
    EXPECT_EQ(r_ck_info_list_apply(o, s->chain, strict), R_ERROR_NOT_FOUND);
    r_ck_node_list_free(o->mem, &strict);
    EXPECT_EQ(strict, nullptr);

    // Clearing keys removes the named items.
    r_ck_item_list_clear_keys(o, s->params);
    R_ITEM_RECORD* item = nullptr;
    EXPECT_EQ(r_item_list_find(o->values, 300, 3, nullptr, &item, 0), R_ERROR_NOT_FOUND);
    R_CR_free(cr);
}

int g_export_calls = 0;
int failingExport(R_KALG*, R_CK_PROVIDER*, const R_CK_INFO_ROW*, void*) {
    ++g_export_calls;
    return R_ERROR_FAILED;
}
int keyImportFail(R_KALG*, const R_CK_INFO_ROW*, void*) { return R_ERROR_NOT_FOUND; }

TEST_F(KindFixture, TableApplyAndKeyItemWalks) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_DIGEST, 50001, 0, &cr), 0);
    R_KALG* o = r_ck_obj(cr);
    const R_CK_INFO_ROW rows[] = {
        {1, reinterpret_cast<R_OBJ_SLOT>(failingExport), nullptr, R_CK_ROW_PHASE_1 | R_CK_ROW_IGNORE_FAIL, 0, 0},
        {2, reinterpret_cast<R_OBJ_SLOT>(failingExport), nullptr, R_CK_ROW_PHASE_2, 0, 0},
        {3, nullptr, reinterpret_cast<R_OBJ_SLOT>(keyImportFail), R_CK_ROW_PHASE_1 | R_CK_ROW_OPT_KEY, 1, 400},
        {4, nullptr, reinterpret_cast<R_OBJ_SLOT>(keyImportFail), R_CK_ROW_PHASE_1, 2, 400},
    };
    R_CK_ROW_NODE* list = nullptr;
    ASSERT_EQ(r_ck_push_info_rows(o->mem, &list, rows, 4), 0);
    g_export_calls = 0;
    EXPECT_EQ(r_ck_info_table_apply(o, cr, nullptr, list, R_CK_ROW_PHASE_1), 0) << "0x4000 ignores the failure";
    EXPECT_EQ(g_export_calls, 1);
    EXPECT_EQ(r_ck_info_table_apply(o, cr, nullptr, list, R_CK_ROW_PHASE_2), R_ERROR_FAILED);

    // Key rows: row 4 (walked first) is required and fails: reason 1701.
    ASSERT_EQ(r_item_list_add(o->values, 400, 2, R_CK_ITEM_INT, nullptr, 1, 0), 0);
    EXPECT_EQ(r_ck_pkey_set_items(o, nullptr, list, R_CK_ROW_PHASE_1, R_CK_ROW_OPT_KEY), R_ERROR_NOT_FOUND);
    R_ITEM_RECORD* item = nullptr;
    EXPECT_EQ(r_item_list_find(o->values, 400, 2, nullptr, &item, 0), R_ERROR_NOT_FOUND)
        << "the row's item is removed before the import";
    R_STATUS* rec = r_status_list_next(o->status, 0);
    ASSERT_NE(rec, nullptr);
    uint32_t code = 0;
    ASSERT_EQ(r_status_get_code(rec, &code), 0);
    EXPECT_EQ(code, R_ERR_PACK(1, 1701, 1701));
    // Without the required row, the optional failure is ignored.
    R_CK_ROW_NODE* opt = nullptr;
    ASSERT_EQ(r_ck_push_info_rows(o->mem, &opt, rows + 2, 1), 0);
    EXPECT_EQ(r_ck_pkey_set_items(o, nullptr, opt, R_CK_ROW_PHASE_1, R_CK_ROW_OPT_KEY), 0);
    r_ck_node_list_free(o->mem, &opt);
    r_ck_node_list_free(o->mem, &list);
    R_CR_free(cr);
}

// The defaults of a random row (the EC keys' own and the shared one) ask the
// context at half the key size, at most 256, until it gives one; a refusal
// comes back with the default's reason (1901; 1703 under function 1704).
TEST_F(KindFixture, DefaultRandomAsksTheContextForHalfTheKeySizeAtMost256) {
    const struct {
        R_CK_PARAM_DEFAULT fn;
        uint32_t code;
    } defaults[] = {{r_cri_ec_get_random, R_ERR_PACK(1, 1901, 1901)},
                    {r_ck_alg_set_def_rbg, R_ERR_PACK(1, 1704, 1703)}};
    for (const auto& d : defaults) {
        R_KALG* o = nullptr;
        KindState* s = nullptr;
        R_CR* cr = bound_digest(&o, &s);
        ASSERT_NE(s, nullptr);
        const R_CK_PARAM_ROW row = {2, 1, 0, r_ck_alg_set_rbg, d.fn};
        const struct { int bits, strength; } cases[] = {{600, 256}, {512, 256}, {300, 150}, {0, 0}};
        for (const auto& c : cases) {
            cctx.last_strength = -1;
            s->pair.key_bits = c.bits;
            EXPECT_EQ(d.fn(o, s->chain, &row), R_ERROR_NOT_FOUND);
            EXPECT_EQ(cctx.last_strength, c.strength) << c.bits;
            EXPECT_EQ(s->pair.random_obj, nullptr);
        }
        R_STATUS* rec = r_status_list_next(o->status, 0);
        ASSERT_NE(rec, nullptr);
        uint32_t code = 0;
        ASSERT_EQ(r_status_get_code(rec, &code), 0);
        EXPECT_EQ(code, d.code);
        R_CR_free(cr);
    }
}

// The shared default refuses missing arguments, and a random object without
// a kernel generator gives 10011, reported with reason 1702 under 1703.
TEST_F(KindFixture, DefaultRandomNeedsAKernelGenerator) {
    R_KALG* o = nullptr;
    KindState* s = nullptr;
    R_CR* cr = bound_digest(&o, &s);
    ASSERT_NE(s, nullptr);
    const R_CK_PARAM_ROW row = {2, 1, 0, r_ck_alg_set_rbg, r_ck_alg_set_def_rbg};
    EXPECT_EQ(r_ck_alg_set_def_rbg(o, s->chain, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_ck_alg_set_def_rbg(nullptr, s->chain, &row), R_ERROR_NULL_ARG);
    void* kr = &kr;
    // a digest object offered as the random: no kernel generator
    EXPECT_EQ(r_ck_alg_random(o, &s->pair, cr, 128, &kr), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(kr, nullptr);
    s->pair.random_obj = cr;
    EXPECT_EQ(r_ck_alg_random(o, &s->pair, nullptr, 128, &kr), R_ERROR_NOT_SUPPORTED);
    uint32_t code = 0;
    R_STATUS* rec = r_status_list_next(o->status, R_STATUS_LIST_NEXT_LAST);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(r_status_get_code(rec, &code), 0);
    EXPECT_EQ(code, R_ERR_PACK(1, 1703, 1702));
    EXPECT_EQ(s->pair.kernel_random, nullptr);
    s->pair.random_obj = nullptr;
    R_CR_free(cr);
}

TEST_F(KindFixture, PublicFunctionsCheckTheClassFirst) {
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_DIGEST, 50001, 0, &cr), 0);
    unsigned int len = 0;
    int result = 0;
    const unsigned char b[1] = {0};
    EXPECT_EQ(R_CR_sign(cr, b, 1, nullptr, &len), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_verify(cr, b, 1, b, 1, &result), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_cipher_update(cr, b, 1, nullptr, &len), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_random_bytes(cr, 1, nullptr, &len), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_kdf_generate(cr, 1, nullptr), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_key_exchange_secret(cr, b, 1, nullptr, &len), R_ERROR_BAD_TYPE);
    EXPECT_EQ(R_CR_digest_final(nullptr, nullptr, &len), R_ERROR_NULL_ARG);
    R_CR_free(cr);

    R_CR* none = nullptr;
    EXPECT_EQ(R_CR_new(ctx(), R_CR_CLASS_SIGNATURE, 0, 0, &none), R_ERROR_BAD_VALUE);
    EXPECT_EQ(R_CR_new(ctx(), R_CR_CLASS_DIGEST, 162, 0, &none), R_ERROR_NOT_AVAILABLE) << "SHA-256 not offered";
    EXPECT_EQ(R_CR_new(nullptr, R_CR_CLASS_DIGEST, 0, 0, &none), R_ERROR_NULL_ARG);
    EXPECT_EQ(none, nullptr);
}

TEST_F(KindFixture, CipherClassDirectionsAndKindCheck) {
    // Without direction flags both are asked for: the encrypt-only item
    // cannot serve decryption.
    R_CR* cr = nullptr;
    EXPECT_EQ(R_CR_new(ctx(), R_CR_CLASS_CIPHER, 142, 0, &cr), R_ERROR_NOT_AVAILABLE);
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_CIPHER, 142, R_CR_DIR_ENCRYPT, &cr), 0);
    EXPECT_EQ(r_ck_obj(cr)->cap_flags & 0x18u, R_CR_DIR_ENCRYPT);
    ASSERT_EQ(R_CR_cipher_encrypt_init(cr, nullptr, nullptr), 0);
    EXPECT_EQ(r_ck_obj(cr)->impl_item, &kEncryptOnly);
    // Without key and item a bound object only re-inits.
    EXPECT_EQ(R_CR_cipher_decrypt_init(cr, nullptr, nullptr), 0);
    // Unbound and allowed both directions, it asks for the decrypt bit.
    r_cr_impl_release(r_ck_obj(cr));
    r_ck_obj(cr)->cap_flags |= R_CR_DIR_DECRYPT;
    EXPECT_EQ(R_CR_cipher_decrypt_init(cr, nullptr, nullptr), R_ERROR_NOT_FOUND) << "no item serves decryption";
    R_STATUS* rec = r_status_list_next(r_ck_obj(cr)->status, 0);
    ASSERT_NE(rec, nullptr);
    uint32_t code = 0;
    ASSERT_EQ(r_status_get_code(rec, &code), 0);
    EXPECT_EQ(code, R_ERR_PACK(0, 3, 1)) << "reason 1, the cipher init's function code 3";
    R_CR_free(cr);

    // An item whose kind table is another kind: found but refused.
    R_CR* wrong = nullptr;
    ASSERT_EQ(R_CR_new(ctx(), R_CR_CLASS_CIPHER, 141, 0, &wrong), R_ERROR_NOT_AVAILABLE)
        << "availability checks the kind";
    ASSERT_EQ(R_CR_new_ef(ctx(), nullptr, R_CR_CLASS_DIGEST, 50001, 0, &wrong), 0);
    r_ck_obj(wrong)->alg_id = 141;
    EXPECT_EQ(R_CR_digest_init(wrong), R_ERROR_NOT_FOUND) << "kind 2 table is refused by class 3";
    R_CR_free(wrong);
}

// ---------------------------------------------------- chains on their own ----

TEST(KindChain, BuildOrderEmptyChainAndPush) {
    R_MEM* mem = nullptr;
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    ASSERT_EQ(r_mem_get_default(&mem), 0);
    R_CK_PROVIDER* head = nullptr;
    ASSERT_EQ(r_ck_impl_chain_build(&head, kGetters, mem), 0);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->method, &kHead) << "the first usable getter answers first";
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->method, &kTail);
    EXPECT_EQ(head->next->next, nullptr) << "records without an operate entry are absent";
    g_trace.clear();
    const int n = 3;
    R_ITEM s = {1, reinterpret_cast<unsigned char*>(const_cast<char*>("x"))};
    EXPECT_EQ(r_ck_method_call(head, 100, 2, &n), 0);
    EXPECT_EQ(r_ck_method_call(head, 200, 4, &s), 0);
    EXPECT_EQ(g_trace, "head:2;tail:4;");
    int got = 0;
    EXPECT_EQ(r_ck_info_chain_query(head, 100, 0, &got), 0);
    EXPECT_EQ(got, 3);

    // Verify: an unparsable signature is "not verified" with status 0.
    int result = 7;
    EXPECT_EQ(r_ck_info_chain_verify(head, &result, nullptr, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(r_ck_info_chain_verify(head, &result, reinterpret_cast<const unsigned char*>("s"), 1, nullptr, 0, 0), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(r_ck_info_chain_sign(nullptr, nullptr, nullptr, 0, nullptr, 0, 0), R_CK_KERR_NULL);
    EXPECT_EQ(r_ck_method_call(nullptr, 1, 1, nullptr), R_CK_KERR_NULL);

    // Pushing keeps the old links behind the new one.
    ASSERT_EQ(r_ck_info_chain_push(mem, &head, &kTail), 0);
    EXPECT_EQ(head->method, &kTail);
    EXPECT_EQ(head->next->method, &kHead);
    EXPECT_EQ(r_ck_info_chain_push(mem, &head, &kAbsent), 0) << "lifecycle present: attaches";
    r_ck_impl_chain_free(head);
    EXPECT_EQ(g_attached, 0);

    R_CK_PROVIDER* empty = reinterpret_cast<R_CK_PROVIDER*>(0x1);
    ASSERT_EQ(r_ck_impl_chain_build(&empty, kNoGetters, mem), 0);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(r_ck_call_with_value(nullptr, 1), R_CK_KERR_NULL);

    // Setting the same method twice recreates the state.
    R_CK_PROVIDER* p = nullptr;
    ASSERT_EQ(r_ck_info_provider_new(&p, mem), 0);
    ASSERT_EQ(r_ck_info_provider_set_method(p, &kHead), 0);
    static_cast<ProvState*>(p->state)->number = 5;
    ASSERT_EQ(r_ck_info_provider_set_method(p, &kHead), 0);
    EXPECT_EQ(static_cast<ProvState*>(p->state)->number, 0);
    r_ck_info_provider_free(p);
    EXPECT_EQ(g_attached, 0);
}

TEST(KindChain, RowsPushedFromThreeAreWalkedThirdSecondFirst) {
    R_MEM* mem = nullptr;
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    ASSERT_EQ(r_mem_get_default(&mem), 0);
    R_CK_ROW_NODE* list = nullptr;
    ASSERT_EQ(r_ck_push_param_rows(mem, &list, kParamRows, 3), 0);
    ASSERT_EQ(r_ck_push_param_rows(mem, &list, kRequiredRow, 1), 0);
    std::vector<int> order;
    for (R_CK_ROW_NODE* n = list; n; n = n->next) order.push_back(static_cast<const R_CK_PARAM_ROW*>(n->row)->sub_id);
    EXPECT_EQ(order, (std::vector<int>{9, 3, 2, 1}));
    r_ck_node_list_free(mem, &list);
}

}  // namespace
