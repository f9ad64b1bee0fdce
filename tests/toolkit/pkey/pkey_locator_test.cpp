// "pkey://" names: key-resolution providers added to a library context are
// asked for the named key with one template key per (type, part) the request
// allows, in a fixed order, until one of them answers.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

#include <cstring>
#include <tuple>

using namespace pkeytest;

namespace {

// What a provider saw: its tag, the template's type, the part asked for
// and the name.
using Call = std::tuple<char, int, int32_t, std::string>;
std::vector<Call> g_calls;
int g_sources_alive = 0;

// A provider knows names that begin with its prefix; a name "<prefix>fail"
// makes its source fail with 10031, and "<prefix><type>/<part>" (for
// example "a/178/1") names a key of exactly that type and part.
struct Source {
    const void* method;
    char tag;
    R_PKEY* tmpl;
    bool served;
};

struct Provider {
    R_PKEY_RESOLVER_METHOD method;
    char tag;
};

int source_free(void* obj) {
    Source* s = static_cast<Source*>(obj);
    R_PKEY_free(s->tmpl);
    delete s;
    --g_sources_alive;
    return 0;
}

template <char Tag>
int source_new(R_LIB_CTX*, R_MEM*, const R_RES_ITEM*, void* tmpl, void** out);

int source_next(void* obj, R_PKEY** out) {
    Source* s = static_cast<Source*>(obj);
    R_ITEM name = {0, nullptr}, part = {0, nullptr};
    if (R_PKEY_get_info(s->tmpl, R_PKEY_INFO_ID_LOCATOR_NAME, &name) != 0 ||
        R_PKEY_get_info(s->tmpl, R_PKEY_INFO_ID_LOCATOR_PART, &part) != 0 || part.data != nullptr)
        return R_ERROR_BAD_DATA;
    const std::string text(reinterpret_cast<const char*>(name.data), name.len);
    const int type = R_PKEY_get_type(s->tmpl);
    g_calls.emplace_back(s->tag, type, static_cast<int32_t>(part.len), text);
    if (s->served) return R_ERROR_NOT_FOUND;  // one key per template
    s->served = true;
    const std::string prefix = std::string(1, s->tag) + "/";
    if (text.compare(0, prefix.size(), prefix) != 0) return R_ERROR_NOT_FOUND;
    if (text == prefix + "fail") return R_ERROR_PASSWORD_REQUIRED;
    if (text != prefix + std::to_string(type) + "/" + std::to_string(part.len)) return R_ERROR_NOT_FOUND;
    int st = R_PKEY_new_ef(R_PKEY_get_pkey_ctx(s->tmpl), nullptr, type, out);
    if (st) return st;
    // The key carries the provider's tag, so the test sees who made it.
    unsigned char tag = static_cast<unsigned char>(s->tag);
    R_ITEM mark = {1, &tag};
    st = R_PKEY_set_info(*out, R_PKEY_INFO_ID_LOCATOR_PART + 1, &mark);
    if (!st && part.len == 3) {
        int32_t named = type == R_PKEY_TYPE_ECC ? 4122 : 14;  // P-256 or the 2048-bit MODP group
        if (type != R_PKEY_TYPE_DSA) st = R_PKEY_set_info(*out, R_PKEY_INFO_ID_NAMED_PARAMS, &named);
    }
    if (st) R_PKEY_delete(out);
    return st;
}

const Provider kProviderA = {{1, source_new<'a'>, source_free, source_next}, 'a'};
const Provider kProviderB = {{1, source_new<'b'>, source_free, source_next}, 'b'};

template <char Tag>
int source_new(R_LIB_CTX*, R_MEM*, const R_RES_ITEM*, void* tmpl, void** out) {
    R_PKEY* key = static_cast<R_PKEY*>(tmpl);
    // The source keeps the template for as long as it lives.
    if (key->method->ctrl(key, R_PKEY_CTRL_ADD_REF, 0, nullptr) != 0) return R_ERROR_FAILED;
    *out = new Source{Tag == 'a' ? &kProviderA.method : &kProviderB.method, Tag, key, false};
    ++g_sources_alive;
    return 0;
}

const R_RES_ITEM kResolverA = {R_PKEY_RES_RESOLVER,     R_PKEY_RES_RESOLVER_SOURCE, 0,       0,
                               &r_res_provider_default, r_res_item_method_default,  nullptr, &kProviderA.method};
const R_RES_ITEM kResolverB = {R_PKEY_RES_RESOLVER,     R_PKEY_RES_RESOLVER_SOURCE, 0,       0,
                               &r_res_provider_default, r_res_item_method_default,  nullptr, &kProviderB.method};
const R_RES_ITEM* const kResolvers[] = {&kResolverA, &kResolverB, nullptr};

// The suite list with two resolution providers, a then b.
class PkeyLocator : public KeyFixture {
protected:
    R_RES_LIST* public_list() override { return R_RES_LIST_get_default(); }
    void SetUp() override {
        KeyFixture::SetUp();
        ASSERT_EQ(R_LIB_CTX_add_resources(lib, const_cast<R_RES_LIST*>(kResolvers)), 0);
        ASSERT_EQ(R_PKEY_CTX_new_ef(lib, nullptr, &pctx), 0);
        g_calls.clear();
    }
    void TearDown() override {
        EXPECT_EQ(g_sources_alive, 0) << "every source was released";
        R_PKEY_CTX_delete(&pctx);
        KeyFixture::TearDown();
    }
    int open(const std::string& name, int parts, int type, Key* key) {
        const R_RES_NAME n = name8(name);
        return r_pkey_from_source(pctx, nullptr, &n, parts, type, 0, key->out());
    }
    R_PKEY_CTX* pctx = nullptr;
};

// The (type, part) pairs each provider is asked in turn.
std::vector<Call> both(const std::vector<std::pair<int, int32_t>>& rows, const std::string& name) {
    std::vector<Call> v;
    for (const auto& r : rows) {
        v.emplace_back('a', r.first, r.second, name);
        v.emplace_back('b', r.first, r.second, name);
    }
    return v;
}

TEST_F(PkeyLocator, RowsFollowThePartsAndTheType) {
    constexpr int kRsa = R_PKEY_TYPE_RSA, kEc = R_PKEY_TYPE_ECC, kDsa = R_PKEY_TYPE_DSA, kDh = R_PKEY_TYPE_DH;
    struct Case {
        const char* what;
        int parts, type;
        std::vector<std::pair<int, int32_t>> rows;  // every row asked when nobody knows the name
    };
    const Case cases[] = {
        {"private, any type", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, {{kRsa, 1}, {kEc, 1}, {kDsa, 1}, {kDh, 1}}},
        {"public, any type", R_PKEY_PART_PUBLIC, R_PKEY_TYPE_ANY, {{kRsa, 2}, {kEc, 2}, {kDsa, 2}, {kDh, 2}}},
        {"parameters, any type", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, {{kEc, 3}, {kDsa, 3}, {kDh, 3}}},
        {"all parts, any type",
         R_PKEY_PART_ALL,
         R_PKEY_TYPE_ANY,
         {{kRsa, 1},
          {kRsa, 2},
          {kEc, 1},
          {kEc, 2},
          {kEc, 3},
          {kDsa, 1},
          {kDsa, 2},
          {kDsa, 3},
          {kDh, 1},
          {kDh, 2},
          {kDh, 3}}},
        {"all parts, RSA", R_PKEY_PART_ALL, kRsa, {{kRsa, 1}, {kRsa, 2}}},
        {"private and parameters, DH", R_PKEY_PART_PRIVATE | R_PKEY_PART_PARAMS, kDh, {{kDh, 1}, {kDh, 3}}},
        {"all parts, EC parameters", R_PKEY_PART_ALL, R_PKEY_TYPE_ECCPARAMS, {{kEc, 3}}},
        {"all parts, DSA parameters", R_PKEY_PART_ALL, R_PKEY_TYPE_DSAPARAMS, {{kDsa, 3}}},
        {"private, EC parameters", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ECCPARAMS, {}},
        {"public, DSA", R_PKEY_PART_PUBLIC, kDsa, {{kDsa, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls.clear();
        Key k;
        EXPECT_EQ(open("pkey://c/nobody", c.parts, c.type, &k), R_ERROR_NOT_FOUND);
        EXPECT_EQ(k.get(), nullptr);
        EXPECT_EQ(g_calls, both(c.rows, "c/nobody"));
    }
}

TEST_F(PkeyLocator, TheFirstProviderThatKnowsTheKeyEndsTheWalk) {
    struct Case {
        const char* name;
        int parts, type;
        char maker;  // 0: not found
        int key_type;
        size_t calls;  // provider calls until the answer
    };
    const Case cases[] = {
        {"pkey://a/178/1", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, 'a', R_PKEY_TYPE_ECC, 3},
        {"pkey://b/178/1", R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, 'b', R_PKEY_TYPE_ECC, 4},
        {"pkey://b/6/2", R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, 'b', R_PKEY_TYPE_RSA, 4},
        {"pkey://a/28/3", R_PKEY_PART_ALL, R_PKEY_TYPE_DH, 'a', R_PKEY_TYPE_DH, 5},
        {"pkey://b/116/3", R_PKEY_PART_PARAMS, R_PKEY_TYPE_DSAPARAMS, 'b', R_PKEY_TYPE_DSA, 2},
        {"pkey://a/178/3", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ECCPARAMS, 'a', R_PKEY_TYPE_ECC, 1},
        // The key exists only as a private key: a public request misses it.
        {"pkey://a/178/1", R_PKEY_PART_PUBLIC, R_PKEY_TYPE_ANY, 0, 0, 8},
        // An RSA key is not looked for among DH templates.
        {"pkey://a/6/1", R_PKEY_PART_ALL, R_PKEY_TYPE_DH, 0, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " parts " + std::to_string(c.parts) + " type " + std::to_string(c.type));
        g_calls.clear();
        Key k;
        const int st = open(c.name, c.parts, c.type, &k);
        EXPECT_EQ(g_calls.size(), c.calls);
        if (!c.maker) {
            EXPECT_EQ(st, R_ERROR_NOT_FOUND);
            continue;
        }
        ASSERT_EQ(st, 0);
        EXPECT_EQ(R_PKEY_get_type(k.get()), c.key_type);
        R_ITEM mark = {0, nullptr};
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_LOCATOR_PART + 1, &mark), 0);
        ASSERT_EQ(mark.len, 1u);
        EXPECT_EQ(mark.data[0], c.maker);
        EXPECT_EQ(std::get<3>(g_calls.back()), std::string(c.name + std::strlen("pkey://")))
            << "the provider sees the name without the scheme";
    }
    /* A key of named parameters is usable as such. */
    Key ec;
    ASSERT_EQ(open("pkey://a/178/3", R_PKEY_PART_PARAMS, R_PKEY_TYPE_ANY, &ec), 0);
    int32_t curve = 0;
    ASSERT_EQ(R_PKEY_get_info(ec.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve), 0);
    EXPECT_EQ(curve, 4122);
}

TEST_F(PkeyLocator, AnAnswerOtherThanNotFoundEndsTheWalk) {
    Key k;
    EXPECT_EQ(open("pkey://a/fail", R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, &k), R_ERROR_PASSWORD_REQUIRED);
    EXPECT_EQ(k.get(), nullptr);
    EXPECT_EQ(g_calls, std::vector<Call>{Call('a', R_PKEY_TYPE_RSA, 1, "a/fail")});
    g_calls.clear();
    /* b fails on its own name once a has passed. */
    EXPECT_EQ(open("pkey://b/fail", R_PKEY_PART_PUBLIC, R_PKEY_TYPE_DSA, &k), R_ERROR_PASSWORD_REQUIRED);
    EXPECT_EQ(g_calls, both({{R_PKEY_TYPE_DSA, 2}}, "b/fail"));
}

TEST_F(PkeyLocator, NamesAndRequestsOutsideTheSource) {
    Key k;
    /* The empty name is still asked for. */
    EXPECT_EQ(open("pkey://", R_PKEY_PART_PUBLIC, R_PKEY_TYPE_RSA, &k), R_ERROR_NOT_FOUND);
    EXPECT_EQ(g_calls, both({{R_PKEY_TYPE_RSA, 2}}, ""));
    /* 16-bit names are not locator names; a length shorter than the
     * scheme is refused. */
    const std::u16string wide = u"pkey://a/6/1";
    const R_RES_NAME w = {wide.c_str(), static_cast<uint16_t>((wide.size() + 1) * 2), 2};
    EXPECT_EQ(r_pkey_from_source(pctx, nullptr, &w, R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, 0, k.out()),
              R_ERROR_NOT_SUPPORTED);
    const R_RES_NAME shortlen = {"pkey://a/6/1", 3, 1};
    EXPECT_EQ(r_pkey_from_source(pctx, nullptr, &shortlen, R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, 0, k.out()),
              R_ERROR_BAD_LENGTH);
    /* The name length bounds the name, not its terminator. */
    g_calls.clear();
    const R_RES_NAME cut = {"pkey://a/6/1xyz", 13, 1};
    ASSERT_EQ(r_pkey_from_source(pctx, nullptr, &cut, R_PKEY_PART_PRIVATE, R_PKEY_TYPE_ANY, 0, k.out()), 0);
    EXPECT_EQ(R_PKEY_get_type(k.get()), R_PKEY_TYPE_RSA);
    /* A terminator inside the length ends the name there. */
    static const char kEmbedded[] = "pkey://a/6/2\0zz";
    const R_RES_NAME embedded = {kEmbedded, sizeof(kEmbedded), 1};
    Key pub;
    g_calls.clear();
    ASSERT_EQ(r_pkey_from_source(pctx, nullptr, &embedded, R_PKEY_PART_PUBLIC, R_PKEY_TYPE_RSA, 0, pub.out()), 0);
    EXPECT_EQ(g_calls, std::vector<Call>{Call('a', R_PKEY_TYPE_RSA, 2, "a/6/2")});
}

// Drops every candidate: a request entry that leaves no provider.
int drop_all(const R_RES_FILTER*, const R_RES_REQUEST*, void* data, const void*, R_RES_CAND_LIST* list) {
    ++*static_cast<int*>(data);
    list->count = 0;
    return 0;
}
const R_RES_FILTER kDropAll = {1, "drop all", drop_all, nullptr};

TEST_F(PkeyLocator, LocatorControls) {
    R_PKEY_LOCATOR* loc = nullptr;
    ASSERT_EQ(ri_pkey_locator_create(pctx, nullptr, &loc), 0);
    Key tmpl(new_key(R_PKEY_TYPE_RSA)), out;
    const std::string name = "a/6/1";
    R_ITEM n = {static_cast<unsigned int>(name.size()),
                reinterpret_cast<unsigned char*>(const_cast<char*>(name.data()))};
    R_ITEM part = {1, nullptr};
    ASSERT_EQ(R_PKEY_set_info(tmpl.get(), R_PKEY_INFO_ID_LOCATOR_NAME, &n), 0);
    ASSERT_EQ(R_PKEY_set_info(tmpl.get(), R_PKEY_INFO_ID_LOCATOR_PART, &part), 0);
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_NEXT, out.out()), R_ERROR_NOT_FOUND) << "no template yet";
    ASSERT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_RESET, tmpl.get()), 0);
    ASSERT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_NEXT, out.out()), 0);
    EXPECT_EQ(R_PKEY_get_type(out.get()), R_PKEY_TYPE_RSA);
    /* a has served its one key, b does not know the name: the walk ends
     * and stays ended. */
    Key more;
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_NEXT, more.out()), R_ERROR_NOT_FOUND);
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_NEXT, more.out()), R_ERROR_NOT_FOUND);
    /* A reset starts over. */
    ASSERT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_RESET, tmpl.get()), 0);
    ASSERT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_NEXT, more.out()), 0);
    /* An entry that drops every provider: nothing is found any more. */
    int ran = 0;
    R_RES_FILTER_PAIR entry = {&kDropAll, &ran};
    ASSERT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_ADD_ENTRY, &entry), 0);
    ASSERT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_RESET, tmpl.get()), 0);
    EXPECT_GT(ran, 0);
    Key none;
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_NEXT, none.out()), R_ERROR_NOT_FOUND);
    /* Bad commands and arguments. */
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, 10004, nullptr), R_ERROR_BAD_TYPE);
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_RESET, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_ADD_ENTRY, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(ri_pkey_locator_ctrl(nullptr, R_PKEY_LOCATOR_CTRL_NEXT, none.out()), R_ERROR_NULL_ARG);
    EXPECT_EQ(ri_pkey_locator_create(nullptr, nullptr, &loc), R_ERROR_NULL_ARG);
    /* The locator keeps the key context alive on its own. */
    R_PKEY_CTX_delete(&pctx);
    R_PKEY_delete(tmpl.out());
    R_PKEY_delete(out.out());
    R_PKEY_delete(more.out());
    ri_pkey_locator_free(loc);
}

// Records the order filters run in; keeps every candidate.
std::vector<int> g_filter_order;
int record(const R_RES_FILTER*, const R_RES_REQUEST*, void* data, const void*, R_RES_CAND_LIST*) {
    g_filter_order.push_back(*static_cast<int*>(data));
    return 0;
}
const R_RES_FILTER kRecord = {1, "record", record, nullptr};

// The key context's own filters run ahead of a locator's entries, however
// many there are.
TEST_F(PkeyLocator, ContextFiltersRunFirst) {
    using Ctrl = int (*)(R_PKEY_CTX*, int, int, void*);
    const Ctrl ctrl = reinterpret_cast<Ctrl>(r_obj_slot(pctx, R_OBJ_SLOT_CONTROL));
    ASSERT_NE(ctrl, nullptr);
    int ids[] = {1, 2, 3, 4, 5};
    for (int i = 0; i < 3; ++i) {
        R_RES_FILTER_PAIR pair = {&kRecord, &ids[i]};
        ASSERT_EQ(ctrl(pctx, R_PKEY_CTX_CTRL_ADD_FILTER, 0, &pair), 0);
    }
    struct Case {
        int entries;
        std::vector<int> order;
    };
    for (const Case& c : {Case{0, {1, 2, 3}}, Case{1, {1, 2, 3, 4}}, Case{2, {1, 2, 3, 4, 5}}}) {
        SCOPED_TRACE(c.entries);
        R_PKEY_LOCATOR* loc = nullptr;
        ASSERT_EQ(ri_pkey_locator_create(pctx, nullptr, &loc), 0);
        for (int i = 0; i < c.entries; ++i) {
            R_RES_FILTER_PAIR pair = {&kRecord, &ids[3 + i]};
            ASSERT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_ADD_ENTRY, &pair), 0);
        }
        R_PKEY* tmpl = nullptr;
        ASSERT_EQ(R_PKEY_new_ef(pctx, nullptr, R_PKEY_TYPE_RSA, &tmpl), 0);
        g_filter_order.clear();
        EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_RESET, tmpl), 0);
        EXPECT_EQ(g_filter_order, c.order);
        R_PKEY_free(tmpl);
        ri_pkey_locator_free(loc);
    }
    /* Searches made through the context pass its filters too. */
    g_filter_order.clear();
    const R_RES_ITEM* item = nullptr;
    ASSERT_EQ(ri_pkey_ctx_find_item(pctx, R_PKEY_RES_TYPE, R_PKEY_RES_LOCATOR, 0, &item), 0);
    EXPECT_EQ(item, &r_pkey_locator_item);
    EXPECT_EQ(g_filter_order, (std::vector<int>{1, 2, 3}));
}

// Without resolution providers a locator finds nothing on its first next.
TEST_F(PkeyLocator, NoProviderFindsNothing) {
    R_LIB_CTX* bare = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &bare), 0);
    R_PKEY_CTX* bctx = nullptr;
    ASSERT_EQ(R_PKEY_CTX_new_ef(bare, nullptr, &bctx), 0);
    R_PKEY_LOCATOR* loc = nullptr;
    ASSERT_EQ(ri_pkey_locator_create(bctx, nullptr, &loc), 0);
    R_PKEY* tmpl = nullptr;
    ASSERT_EQ(R_PKEY_new_ef(bctx, nullptr, R_PKEY_TYPE_ECC, &tmpl), 0);
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_RESET, tmpl), 0);
    R_PKEY_free(tmpl);
    Key k;
    EXPECT_EQ(ri_pkey_locator_ctrl(loc, R_PKEY_LOCATOR_CTRL_NEXT, k.out()), R_ERROR_NOT_FOUND);
    ri_pkey_locator_free(loc);
    const std::string text = "pkey://a/178/1";
    const R_RES_NAME n = name8(text);
    EXPECT_EQ(r_pkey_from_source(bctx, nullptr, &n, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, 0, k.out()), R_ERROR_NOT_FOUND);
    EXPECT_TRUE(g_calls.empty());
    R_PKEY_CTX_delete(&bctx);
    R_LIB_CTX_delete(bare);
}

}  // namespace
