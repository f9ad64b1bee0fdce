// The registry of the software provider's algorithm resources: what an
// algorithm file gets from the catalogue builders, that nothing unbuilt is
// offered, that every registered algorithm item resolves to a built kind of
// its family with the catalogue's ids, masks and key lengths, the cipher item
// commands over real implementation records, and the glue items with their
// data-match functions found through the real resource search.
#include "crypto_api_shared.h"
#include "crypto_api_util.h"

#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/cipher/r_ck_cipher_kind.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace {

using crapi_test::TestCctx;

// Copies a null-ended item list without its terminator. A null list gives an empty vector, so the
// tests can treat "no list" and "empty list" alike; a vector passed on as a list needs its null
// pointer put back.
std::vector<const R_RES_ITEM*> items(const R_RES_ITEM* const* list) {
    std::vector<const R_RES_ITEM*> v;
    for (; list && *list; ++list) v.push_back(*list);
    return v;
}

// A kind table per kind number, for the builders.
using cryptoapitest::nopFree;
using cryptoapitest::nopNew;
#define KIND(k)                                                       \
    {                                                                 \
        1, k, nopNew, nopFree, nullptr, nullptr, nullptr, nullptr, {} \
    }
// Several tables share kind 6 and equal contents. The tests tell them apart by address, which
// shows exactly which table a builder put in an item.
const R_CK_KIND_TABLE kRegCipher = KIND(2), kRegSign = KIND(6), kRegKdf = KIND(10), kRegEcdh = KIND(5),
                      kRegSss = KIND(12), kRegSignOnly = KIND(6), kRegVerifyOnly = KIND(6), kRegPgen = KIND(9);
#undef KIND

// Serves as a recognisable getter: the tests compare its address with the one stored in a record,
// and the string itself plays no part.
const void* recordA() { return "A"; }
// The catalogue rows are offered or dropped by this answer: a null getter means that the algorithm
// wasn't built. Only ids 31 and 44 get one.
R_SW_IMPL_GETTER desOnlyCbc(int32_t alg) { return alg == 31 || alg == 44 ? recordA : nullptr; }

// An empty getter list, ended by its null entry. It is static because the caller receives a
// pointer to it.
const R_CK_METHOD_GETTER* noGetters() {
    static const R_CK_METHOD_GETTER kNone[] = {nullptr};
    return kNone;
}

TEST(SwRegistry, BuildersOfferOnlyWhatTheAlgorithmFileBuilt) {
    // A DES file that built DES-CBC and triple-DES-CBC only.
    const auto des = items(r_sw_cipher_items(R_SW_CIPHER_DES, &kRegCipher, desOnlyCbc));
    ASSERT_EQ(des.size(), 2u);
    // Expected key length in bytes by algorithm id: 8 for DES-CBC and 24 for triple-DES-CBC, whose
    // key is three DES keys long.
    const std::map<int32_t, int32_t> want = {{31, 8}, {44, 24}};
    for (const R_RES_ITEM* it : des) {
        SCOPED_TRACE(it->subtype);
        ASSERT_TRUE(want.count(it->subtype));
        EXPECT_EQ(it->type, R_RES_TYPE_ALG_IMPL);
        EXPECT_EQ(it->identifier, 0x80000018u);
        EXPECT_EQ(it->provider, &r_res_provider_software);
        EXPECT_EQ(it->data_match, ri_cipher_item_match);
        // The item's impl field is the catalogue record, not the cipher implementation. The
        // implementation is one step further on, behind the getter in the record's own impl field.
        const auto* rec = static_cast<const R_SW_CIPHER_REC*>(it->impl);
        EXPECT_EQ(rec->kind, &kRegCipher);
        EXPECT_EQ(rec->key_len, want.at(it->subtype));
        EXPECT_EQ(rec->impl, recordA);
        int32_t len = 0;
        ASSERT_EQ(it->method(it, R_CK_ITEM_CMD_KEY_LEN, &len), 0) << "a fixed key length needs no record";
        EXPECT_EQ(len, want.at(it->subtype));
    }
    // Without a kind table, or for a family nothing was built for: nothing.
    EXPECT_TRUE(items(r_sw_cipher_items(R_SW_CIPHER_DES, nullptr, desOnlyCbc)).empty());
    // The kind table is present here, but desOnlyCbc returns null for the RC2 ids, so a table
    // alone isn't enough to get an item.
    EXPECT_TRUE(items(r_sw_cipher_items(R_SW_CIPHER_RC2, &kRegCipher, desOnlyCbc)).empty());
    EXPECT_TRUE(items(r_sw_sgnvfy_items(nullptr, 0)).empty());
    EXPECT_TRUE(items(r_sw_pbkdf_items(2, nullptr)).empty());
    EXPECT_TRUE(items(r_sw_engine_kdf_items("scrypt", &kRegKdf, nullptr)).empty());
    // The ECDSA glue needs both tables: with a signing table but no verifying one, not even the
    // signing item is offered.
    EXPECT_TRUE(items(r_sw_glue_ecdsa_items(&kRegSignOnly, nullptr)).empty());
    EXPECT_TRUE(items(r_sw_glue_dh_pgen_items(nullptr)).empty());
    EXPECT_TRUE(items(r_sw_curve_items(nullptr)).empty());

    // Signatures: the DSA rows (raw signature 116); SHA1_DSA has two items.
    const auto dsa = items(r_sw_sgnvfy_items(&kRegSign, 116));
    ASSERT_EQ(dsa.size(), 12u);
    // A multimap, because SHA1_DSA (113) appears twice and a plain map would silently keep only
    // one of its items.
    std::multimap<int32_t, uint32_t> caps;
    for (const R_RES_ITEM* it : dsa) {
        caps.emplace(it->subtype, it->identifier);
        const auto* rec = static_cast<const R_SW_SGNVFY_REC*>(it->impl);
        EXPECT_EQ(rec->raw_sig, 116);
        EXPECT_EQ(rec->flags, 1);
        const void* table = nullptr;
        ASSERT_EQ(it->method(it, R_CK_ITEM_CMD_KIND_TABLE, &table), 0);
        EXPECT_EQ(table, &kRegSign);
    }
    EXPECT_EQ(caps.count(113), 2u);
    // The mask holds both direction bits, 0x2 for signing and 0x4 for verifying, on top of
    // 0x80000000. The glue ECDSA items searched for further down split these directions between
    // two items.
    EXPECT_EQ(caps.find(274)->second, 0x80000006u);
    // Relies on the catalogue order, with a SHA1_DSA row first. The same goes for the fixed
    // indexes used on the key derivation and key exchange lists below.
    EXPECT_EQ(static_cast<const R_SW_SGNVFY_REC*>(dsa[0]->impl)->digest, 64) << "SHA1_DSA digests with SHA-1";

    // PBKDF2 rows carry their own id and PRF; the engine rows their digest.
    const auto pbkdf2 = items(r_sw_pbkdf_items(2, &kRegKdf));
    ASSERT_EQ(pbkdf2.size(), 7u);
    for (const R_RES_ITEM* it : pbkdf2) {
        const auto* rec = static_cast<const R_SW_PBKDF_REC*>(it->impl);
        EXPECT_EQ(rec->alg_id, it->subtype);
        EXPECT_EQ(rec->version, 2);
        EXPECT_EQ(rec->max_len, -1);
        const void* table = nullptr;
        ASSERT_EQ(it->method(it, R_CK_ITEM_CMD_KIND_TABLE, &table), 0) << "first word of the record";
        EXPECT_EQ(table, &kRegKdf);
    }
    const auto ss = items(r_sw_engine_kdf_items("SS KDF", &kRegKdf, recordA));
    ASSERT_EQ(ss.size(), 7u);
    EXPECT_EQ(ss[0]->subtype, 60030);
    // A zero digest marks the row whose digest is chosen by the caller later, while the row at
    // index 2 is bound to 162, the id of SHA-256.
    EXPECT_EQ(static_cast<const R_SW_ENGINE_KDF_REC*>(ss[0]->impl)->digest, 0) << "digest given later";
    EXPECT_EQ(static_cast<const R_SW_ENGINE_KDF_REC*>(ss[2]->impl)->digest, 162);

    // EC key exchange: plain and cofactor items; secret sharing: two masks.
    const auto ecdh = items(r_sw_ecdh_items(&kRegEcdh));
    ASSERT_EQ(ecdh.size(), 2u);
    EXPECT_EQ(static_cast<const R_SW_ECDH_REC*>(ecdh[1]->impl)->cofactor, 1);
    const auto sss = items(r_sw_sss_items(&kRegSss, noGetters));
    ASSERT_EQ(sss.size(), 2u);
    // Joining the two masks checks that both bits are covered without fixing which item comes
    // first.
    EXPECT_EQ(sss[0]->identifier | sss[1]->identifier, 0x300u);
    const void* getter_field = nullptr;
    // For secret sharing this command returns the address of the getter field inside the record,
    // so the pointer has to be followed once more before it can be compared with noGetters.
    ASSERT_EQ(sss[0]->method(sss[0], R_CK_ITEM_CMD_IMPL_REC, &getter_field), 0);
    EXPECT_EQ(*static_cast<const void* const*>(getter_field), reinterpret_cast<const void*>(noGetters))
        << "command 2 points at the getter field";

    // Glue: DH parameter generation.
    const auto pgen = items(r_sw_glue_dh_pgen_items(&kRegPgen));
    ASSERT_EQ(pgen.size(), 1u);
    EXPECT_EQ(pgen[0]->identifier, 0x81000004u);
}

TEST(SwRegistry, CipherItemCommandsReadTheImplementationRecord) {
    // The items built with the generic cipher kind over real records: AES in
    // CBC mode and the null cipher.
    const R_RES_ITEM* const* list =
        r_sw_cipher_items(R_SW_CIPHER_GENERIC, &r_ck_cipher_kind_table,
                          reinterpret_cast<R_SW_IMPL_GETTER (*)(int32_t)>(ri_cipher_generic_impl_for));
    std::map<int32_t, const R_RES_ITEM*> by_id;
    // Indexed by algorithm id so that the cases below don't depend on the order of the catalogue.
    for (const R_RES_ITEM* it : items(list)) by_id[it->subtype] = it;
    // These checks must come before the lookups with square brackets: on a missing id the map
    // would insert a null item, and the method call through it would crash.
    ASSERT_TRUE(by_id.count(142));
    ASSERT_TRUE(by_id.count(40001));
    const struct {
        int32_t alg;
        int cmd;
        int32_t answer;
    } cases[] = {
        {142, R_CK_ITEM_CMD_BLOCK_SIZE, 16}, {142, R_CK_ITEM_CMD_KEY_LEN, 16}, {142, R_CK_ITEM_CMD_IV_LEN, 16},
        {142, R_CK_ITEM_CMD_IS_BLOCK, 1},    {150, R_CK_ITEM_CMD_KEY_LEN, 32}, {198, R_CK_ITEM_CMD_IV_LEN, 16},
        {40001, R_CK_ITEM_CMD_IS_BLOCK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.alg) + " command " + std::to_string(c.cmd));
        ASSERT_TRUE(by_id.count(c.alg));
        // A start value that no case expects. Had it been 0, a command that succeeds without
        // writing would pass the case of the null cipher, whose right answer is 0.
        int32_t v = -7;
        ASSERT_EQ(by_id[c.alg]->method(by_id[c.alg], c.cmd, &v), 0);
        EXPECT_EQ(v, c.answer);
    }
    const void* impl = nullptr;
    ASSERT_EQ(by_id[142]->method(by_id[142], R_CK_ITEM_CMD_IMPL, &impl), 0);
    EXPECT_NE(impl, nullptr);
    int32_t v = 0;
    EXPECT_EQ(by_id[142]->method(by_id[142], 1999, &v), R_ERROR_BAD_TYPE) << "unknown commands: 10021";
    EXPECT_EQ(by_id[40001]->data_match, nullptr) << "the null cipher has no data match";
}

// Every item in the list of the crypto API layers, as a library context
// holds it: algorithm items hand out a built kind table of their family's
// kind, with the catalogue's masks and key lengths.
TEST(SwRegistry, EveryRegisteredAlgorithmItemResolvesToABuiltKind) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    R_LIB_CTX* lib = nullptr;
    // Creating and deleting a context shows that the whole list is accepted. The loop below walks
    // the list itself, so the context isn't needed any longer.
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &lib), 0);
    R_LIB_CTX_delete(lib);

    // Maps an item's method function to the kind number its table must carry. Items whose method
    // isn't listed here, such as the key validation ones, get only the general checks on range and
    // state functions.
    const std::map<R_RES_ITEM_METHOD, uint32_t> family_kind = {
        {ri_cipher_item_method, 2}, {ri_sgnvfy_item_method, 6}, {ri_pbes1_item_method, 2},
        {ri_pbes2_item_method, 2},  {ri_ecdh_item_method, 5},   {ri_sss_item_method, 12},
    };
    unsigned int n = 0;
    const R_RES_ITEM* const* sw = r_sw_res_items(&n);
    ASSERT_NE(sw, nullptr);
    // The reported count has to agree with the terminator, so code that walks by count and code
    // that walks to the null pointer see the same items.
    EXPECT_EQ(sw[n], nullptr);
    int algorithms = 0;
    for (R_RES_LIST* p = R_RES_LIST_get_crypto(); *p; ++p) {
        const R_RES_ITEM* it = *p;
        // The default provider's delegating random generators are no kind.
        // The IV generator is a service of the crypto context, no kind; the
        // modular-multiplication chooser one of the public-key objects (its
        // own tests check what it fills).
        if (it->type != R_RES_TYPE_ALG_IMPL || it->provider != &r_res_provider_software ||
            it->subtype == R_CK_RES_ID_IV_GEN || it->subtype == R_CK_RES_MODMUL_CHOOSER)
            continue;
        // Counted after the filter, so the check at the end fails if the loop skipped everything
        // and tested nothing.
        ++algorithms;
        SCOPED_TRACE("601/" + std::to_string(it->subtype));
        const void* table = nullptr;
        ASSERT_EQ(it->method(it, R_CK_ITEM_CMD_KIND_TABLE, &table), 0);
        ASSERT_NE(table, nullptr);
        const auto* k = static_cast<const R_CK_KIND_TABLE*>(table);
        ASSERT_GE(k->kind, 1u);
        // Kind numbers run up to 13, the kind that the key validation tables use.
        ASSERT_LE(k->kind, 13u);
        EXPECT_NE(k->new_state, nullptr);
        EXPECT_NE(k->free_state, nullptr);
        const auto fam = family_kind.find(it->method);
        if (fam != family_kind.end()) {
            EXPECT_EQ(k->kind, fam->second);
        }
        const void* rec = nullptr;
        ASSERT_EQ(it->method(it, R_CK_ITEM_CMD_IMPL_REC, &rec), 0);
        EXPECT_NE(rec, nullptr) << "command 2 gives the record";
        if (it->method == ri_cipher_item_method) {
            int32_t key_len = 0;
            int family = 0;
            // The catalogue supplies the expected key length independently of the item, which is
            // then compared with the length in the item's record. The family is fetched because
            // the call returns it, but it isn't compared.
            ASSERT_EQ(r_sw_catalogue_cipher(it->subtype, &key_len, &family), 0) << "a catalogued cipher";
            EXPECT_EQ(it->identifier, 0x80000018u);
            EXPECT_EQ(static_cast<const R_SW_CIPHER_REC*>(rec)->key_len, key_len);
            const void* impl = nullptr;
            ASSERT_EQ(it->method(it, R_CK_ITEM_CMD_IMPL, &impl), 0);
            EXPECT_NE(impl, nullptr) << "the implementation record exists";
        }
    }
    EXPECT_GE(algorithms, 1) << "at least the default key validation";
}

// ---- glue items found through the real resource search ----
struct FakeKey {
    // First member for the same reason as in any object called through slots: the getter is looked
    // up from the key's address alone.
    const void* const* table;
    int type;
    bool pub, priv;
};
// Answers the type (2006), the public part (2027) if pub is set and the private part (2030) if
// priv is set. The value is a single dummy byte, so a match that accepts these keys can depend
// only on whether a part is present, not on its content.
int fakeKeyGet(void* key, int id, void* out, int) {
    auto* k = static_cast<FakeKey*>(key);
    // Static because the R_ITEM handed out points at it after the function has returned.
    static unsigned char byte = 4;
    if (id == 2006) {
        *static_cast<int*>(out) = k->type;
        return 0;
    }
    if ((id == 2027 && k->pub) || (id == 2030 && k->priv)) {
        *static_cast<R_ITEM*>(out) = {1, &byte};
        return 0;
    }
    return R_ERROR_NOT_FOUND;
}
// The table ends at slot 3, so code given these keys may use the getter but no later slot; reading
// one would run past the array.
const void* const kFakeKeyTable[] = {nullptr, nullptr, nullptr, reinterpret_cast<const void*>(fakeKeyGet)};

// C linkage doesn't encode the parameter types, so these two declarations must be kept in step
// with the definitions by hand; a mismatch would still link.
extern "C" int ri_dh_keyval_match(const R_RES_ITEM*, const void* key);
extern "C" int ri_ec_keyval_match(const R_RES_ITEM*, const void* key);

TEST(SwRegistry, GlueItemsServeOnlyTheKeysTheyMatch) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    std::vector<const R_RES_ITEM*> list = items(r_sw_glue_ecdsa_items(&kRegSignOnly, &kRegVerifyOnly));
    ASSERT_EQ(list.size(), 2u);
    // items() dropped the terminator, and the library context needs it. It is added after the size
    // check so that the count of 2 covers real items only.
    list.push_back(nullptr);
    R_LIB_CTX* lib = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(list.data(), 0, &lib), 0);
    R_MEM* mem = nullptr;
    ASSERT_EQ(r_mem_get_default(&mem), 0);
    TestCctx cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};

    FakeKey pub_only = {kFakeKeyTable, 178, true, false};
    FakeKey pair = {kFakeKeyTable, 178, true, true};
    const struct {
        FakeKey* key;
        uint32_t dir;
        int status;
        const R_CK_KIND_TABLE* table;
    } cases[] = {
        {&pub_only, 0x2, R_ERROR_NOT_FOUND, nullptr},  // a public point alone cannot sign
        {&pub_only, 0x4, 0, &kRegVerifyOnly},
        {&pair, 0x2, 0, &kRegSignOnly},
        {nullptr, 0x2, 0, &kRegSignOnly},  // no key: serves
    };
    // Each case runs a full search by direction and key. For the public-only key and 0x2 the mask
    // is 0x80000002, the signing item's match finds no private part, and the search ends with "not
    // found"; with 0x4 the verifying item accepts the same key.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dir) + (c.key ? " with key" : " without key"));
        const R_RES_ITEM* found = nullptr;
        EXPECT_EQ(r_res_find_filtered(&cctx.base, nullptr, R_RES_TYPE_ALG_IMPL, 10204, 0x80000000u | c.dir, c.key, 0,
                                      nullptr, &found),
                  c.status);
        if (c.status == 0) {
            ASSERT_NE(found, nullptr);
            const void* table = nullptr;
            ASSERT_EQ(found->method(found, R_CK_ITEM_CMD_KIND_TABLE, &table), 0);
            EXPECT_EQ(table, c.table);
            // A marker value: the unknown command 2007 must report success and yet leave the
            // caller's memory as it was.
            int nothing = 0x55;
            EXPECT_EQ(found->method(found, 2007, &nothing), 0);
            EXPECT_EQ(nothing, 0x55) << "other commands write nothing";
        }
    }
    // The context can go here, since the checks below call the match functions and item methods
    // directly instead of searching.
    R_LIB_CTX_delete(lib);

    // Key validation matches: DH needs a DH key; EC serves without a key.
    FakeKey dh = {kFakeKeyTable, 28, false, false};
    // Neither key has a public or private part, so the validation matches can only decide by type:
    // 28 for DH and 178 for EC.
    FakeKey ec = {kFakeKeyTable, 178, false, false};
    EXPECT_EQ(ri_dh_keyval_match(nullptr, nullptr), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ri_dh_keyval_match(nullptr, &dh), 0);
    EXPECT_EQ(ri_dh_keyval_match(nullptr, &ec), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ri_ec_keyval_match(nullptr, nullptr), 0);
    EXPECT_EQ(ri_ec_keyval_match(nullptr, &ec), 0);
    EXPECT_EQ(ri_ec_keyval_match(nullptr, &dh), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(ri_ecdh_item_match(nullptr, &pair), R_ERROR_NOT_SUPPORTED) << "no 2024 answer";
    // The two matches differ in the part they ask for. The public-only key answers 2027 but not
    // 2030, so it passes the first and fails the second.
    EXPECT_EQ(ri_ecies_item_match_2027(nullptr, &pub_only), 0);
    EXPECT_EQ(ri_ecies_item_match_2030(nullptr, &pub_only), R_ERROR_NOT_SUPPORTED);

    // Key validation items hand out the first or second kind-13 table.
    static const R_CK_KIND_TABLE kFirst = {1, 13, nopNew, nopFree, nullptr, nullptr, nullptr, nullptr, {}};
    // Has the same contents as kFirst but its own address, which is what shows whether each item
    // method picked the right one of the two.
    static const R_CK_KIND_TABLE kSecond = {1, 13, nopNew, nopFree, nullptr, nullptr, nullptr, nullptr, {}};
    static const int kRecord = 1;
    const R_RES_ITEM kv1 = {601,     140004,  0x82000004u, 0, &r_res_provider_software, ri_pkeyval_item_method,
                            nullptr, &kRecord};
    const R_RES_ITEM kv2 = {601,     140002,  0x82000004u, 0, &r_res_provider_software, ri_pkeyval_item_method2,
                            nullptr, &kRecord};
    const void* table = nullptr;
    // Has to run before the tables are set, because it checks the answer while there is none to
    // hand out.
    EXPECT_EQ(kv1.method(&kv1, R_CK_ITEM_CMD_KIND_TABLE, &table), R_ERROR_NOT_SUPPORTED) << "no table given";
    // The call takes no item or context, so the tables it sets are shared by the whole process and
    // not tied to kv1 or kv2.
    r_sw_keyval_set_tables(&kFirst, &kSecond);
    ASSERT_EQ(kv1.method(&kv1, R_CK_ITEM_CMD_KIND_TABLE, &table), 0);
    EXPECT_EQ(table, &kFirst);
    ASSERT_EQ(kv2.method(&kv2, R_CK_ITEM_CMD_KIND_TABLE, &table), 0);
    EXPECT_EQ(table, &kSecond);
    EXPECT_EQ(kv2.method(&kv2, 1050, &table), 0) << "every other command succeeds";
    ASSERT_EQ(kv2.method(&kv2, R_CK_ITEM_CMD_IMPL_REC, &table), 0);
    // Here the command gives the item's own impl pointer unchanged, unlike the secret sharing
    // items, which point at a field of their record.
    EXPECT_EQ(table, &kRecord);
    // Clears the shared tables again so that tests running later in this process don't get the
    // dummy ones.
    r_sw_keyval_set_tables(nullptr, nullptr);
}

}  // namespace
