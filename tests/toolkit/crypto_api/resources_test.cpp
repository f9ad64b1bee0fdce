// The items of the crypto API layers and the software provider: every
// registered item resolves to something built; alphabets, primes (checked
// with OpenSSL's big numbers), curve item commands, the module item and the
// default key validation.
#include "crypto_api_util.h"

#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/core/r_cpu.h"
#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/kind/r_ck_alg_helpers.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The list, which ends with a null pointer, is walked twice: once to collect handler subtypes,
// then once to call each item's method with the command its type answers. A failing ASSERT ends
// the test at that item, while a failing EXPECT lets the walk go on.
TEST(CryptoApiItems, EveryRegisteredItemResolvesToSomethingBuilt) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    R_RES_LIST* list = R_RES_LIST_get_crypto();
    R_LIB_CTX* lib = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(list, 0, &lib), 0) << "the library context accepts every item";
    R_LIB_CTX_delete(lib);

    // Collected before the main walk, so that a class map can be checked against every handler,
    // wherever in the list that handler stands.
    std::set<int32_t> handlers;
    for (R_RES_LIST* p = list; *p; ++p)
        if ((*p)->type == R_ALG_PARAMS_RES_TYPE && (*p)->subtype != R_ALG_PARAMS_RES_OBJECT)
            handlers.insert((*p)->subtype);

    // Equal neighbours pass, since several items share a type; only a drop from one item to the
    // next fails.
    int32_t last_type = 0;
    for (R_RES_LIST* p = list; *p; ++p) {
        const R_RES_ITEM* it = *p;
        SCOPED_TRACE(std::to_string(it->type) + "/" + std::to_string(it->subtype));
        EXPECT_GE(it->type, last_type) << "lists are in type order";
        last_type = it->type;
        ASSERT_NE(it->method, nullptr);
        ASSERT_NE(it->provider, nullptr);
        // The toolkit core's own items (the delegating random generators and
        // the status texts) are the business of the resource-list tests.
        if (it->provider == &r_res_provider_default &&
            (it->type == R_RES_TYPE_ALG_IMPL || it->type == R_RES_TYPE_STATUS_TEXTS))
            continue;
        // The IV generator is a service of the crypto context, no kind; its
        // own tests drive it through cipher objects.
        if (it->type == R_RES_TYPE_ALG_IMPL && it->subtype == R_CK_RES_ID_IV_GEN) continue;
        // The modular-multiplication chooser serves the public-key objects, no
        // kind; its own tests check the record it fills.
        if (it->type == R_RES_TYPE_ALG_IMPL && it->subtype == R_CK_RES_MODMUL_CHOOSER) continue;
        switch (it->type) {
        case R_RES_TYPE_ALG_IMPL: {
            const void* table = nullptr;
            ASSERT_EQ(it->method(it, R_CK_ITEM_CMD_KIND_TABLE, &table), 0);
            ASSERT_NE(table, nullptr) << "an algorithm item hands out a built kind table";
            const auto* k = static_cast<const R_CK_KIND_TABLE*>(table);
            EXPECT_GE(k->kind, 1u);
            EXPECT_LE(k->kind, 13u);
            EXPECT_NE(k->new_state, nullptr);
            EXPECT_NE(k->free_state, nullptr);
            break;
        }
        case R_RES_TYPE_ALG_TEMPLATE: {
            const void* desc = nullptr;
            ASSERT_EQ(it->method(it, 1, &desc), 0);
            ASSERT_NE(desc, nullptr);
            // Only subtype 100001 carries a descriptor of the R_KALG_METHOD layout. Every other
            // template is read as the context layout, so a template with a third layout would need
            // its own branch ahead of this cast.
            if (it->subtype != 100001) {
                // The crypto context: a constructor and a free slot.
                const auto* c = static_cast<const R_KALG_CCTX_METHOD*>(desc);
                EXPECT_NE(c->ctor, nullptr);
                EXPECT_NE(c->free, nullptr);
                break;
            }
            const auto* m = static_cast<const R_KALG_METHOD*>(desc);
            // The identifier is a mask with the single bit of the kind set: kind 1 gives 2, kind
            // 13 gives 0x2000.
            EXPECT_EQ(1u << m->kind, it->identifier);
            // The slots have different function types; casting them to plain pointers lets one
            // loop check them all.
            for (const auto* slot : {reinterpret_cast<const void*>(m->new_obj), reinterpret_cast<const void*>(m->free),
                                     reinterpret_cast<const void*>(m->op7), reinterpret_cast<const void*>(m->op8)})
                EXPECT_NE(slot, nullptr);
            const R_ALG_HANDLER_MAP* map = nullptr;
            // The map is optional. A class that answers this command with an error skips the
            // handler checks and still passes.
            if (it->method(it, R_CR_CLASS_CMD_MAP, &map) == 0) {
                ASSERT_NE(map, nullptr);
                const R_OID_TABLE* oids = nullptr;
                EXPECT_EQ(it->method(it, R_CR_CLASS_CMD_OIDS, &oids), 0) << "a class with a map has OIDs";
                // A default subtype of 0 means that the class names no default handler, so there
                // is nothing to look up.
                if (map->default_subtype) {
                    EXPECT_TRUE(handlers.count(map->default_subtype)) << map->default_subtype;
                }
                for (int32_t i = 0; i < map->count; ++i)
                    EXPECT_TRUE(map->pairs[i].subtype == 0 || handlers.count(map->pairs[i].subtype))
                        << "algorithm " << map->pairs[i].alg_id << " names handler " << map->pairs[i].subtype;
            }
            break;
        }
        default: {
            const void* impl = nullptr;
            // The command depends on the item type: 604 takes the alphabet command, 603 and 605
            // take 2, and the remaining types take 1. A wrong command would make the status check
            // below fail for a good item.
            const int cmd = it->type == 604 ? R_SW_ALPHABET_CMD : (it->type == 605 || it->type == 603) ? 2 : 1;
            // Left before the call, because this item acts on processor features instead of
            // handing out a pointer; a separate test below drives it.
            if (it->type == R_RES_TYPE_MODULE_HANDLER) break;
            ASSERT_EQ(it->method(it, cmd, &impl), 0);
            EXPECT_NE(impl, nullptr);
        }
        }
    }
}

// Strong probable-prime test of n to the bases 2, 3, 5, ..., 37.
bool millerRabin(const BIGNUM* n) {
    // Needs n above 37. A base equal to n would give x = 0 and call a prime composite, and n = 1
    // would leave d at 0, where the halving loop never ends.
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *d = BN_dup(n), *n1 = BN_dup(n), *a = BN_new(), *x = BN_new();
    BN_sub_word(n1, 1);
    BN_sub_word(d, 1);
    int s = 0;
    // Splits n - 1 into d * 2^s with d odd. For n = 41, 40 becomes d = 5 and s = 3.
    while (!BN_is_bit_set(d, 0)) {
        BN_rshift1(d, d);
        ++s;
    }
    bool prime = true;
    for (unsigned long base : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
        BN_set_word(a, base);
        BN_mod_exp(x, a, d, n, ctx);
        // A power of 1 or n - 1 at the start tells nothing against n, so the next base is tried.
        if (BN_is_one(x) || BN_cmp(x, n1) == 0) continue;
        bool witness = true;
        // Squares at most s - 1 times, looking for n - 1. With n = 41 and base 2, x starts as 2^5
        // = 32, and one squaring gives 1024 mod 41 = 40, which is n - 1, so this base passes. If n
        // - 1 never turns up, n is certainly composite; with s = 1 there is no squaring and the
        // base is a witness at once.
        for (int r = 1; r < s && witness; ++r) {
            BN_mod_sqr(x, x, n, ctx);
            witness = BN_cmp(x, n1) != 0;
        }
        if (witness) {
            prime = false;
            break;
        }
    }
    BN_free(d);
    BN_free(n1);
    BN_free(a);
    BN_free(x);
    BN_CTX_free(ctx);
    return prime;
}

TEST(CryptoApiItems, SecretSharingPrimesArePrimeWithTheirSizes) {
    unsigned int n = 0;
    const R_RES_ITEM* const* items = r_sw_res_items(&n);
    int found = 0;
    for (unsigned int i = 0; i < n; ++i) {
        if (items[i]->type != 605) continue;
        // Counted before the checks because it is also the expected identifier: the primes are
        // numbered 1, 2, 3 and so on in list order.
        ++found;
        const R_SW_PRIME* p = nullptr;
        ASSERT_EQ(items[i]->method(items[i], 2, &p), 0);
        EXPECT_EQ(items[i]->identifier, static_cast<uint32_t>(found));
        // With bits a multiple of 8, the two bits above them need one more byte. For 128 bits that
        // is 17 bytes, and 2^129 puts 0x02 in the first.
        EXPECT_EQ(p->len, p->bits / 8 + 1);
        EXPECT_EQ(p->prime[0], 0x02) << "2^(n+1) leads: n + 2 bits";
        // OpenSSL's big numbers as the oracle: Miller-Rabin to the first
        // twelve prime bases (the library's own test insists on 128 rounds
        // for the largest sizes, which takes seconds).
        BIGNUM* bn = BN_bin2bn(p->prime, static_cast<int>(p->len), nullptr);
        ASSERT_NE(bn, nullptr);
        EXPECT_EQ(BN_num_bits(bn), static_cast<int>(p->bits) + 2);
        EXPECT_TRUE(millerRabin(bn)) << p->bits;
        BN_free(bn);
    }
    // Without the exact count, a list holding no primes would pass the loop unchecked.
    EXPECT_EQ(found, 9);
    // The test itself tells a composite: 2^129 + 19 is divisible by 3.
    BIGNUM* c = BN_new();
    // 2 to an odd power leaves 2 modulo 3 and 19 leaves 1, so the sum leaves 0. This shows that
    // the helper can answer no.
    BN_set_bit(c, 129);
    BN_add_word(c, 19);
    EXPECT_FALSE(millerRabin(c));
    BN_free(c);
}

// Returns null when no alphabet has the subtype, or when its method leaves the pointer unset, so
// callers assert on the result before using it.
const R_SW_ALPHABET* alphabet(int id) {
    unsigned int n = 0;
    const R_RES_ITEM* const* items = r_sw_res_items(&n);
    for (unsigned int i = 0; i < n; ++i)
        if (items[i]->type == 604 && items[i]->subtype == id) {
            const R_SW_ALPHABET* a = nullptr;
            EXPECT_EQ(items[i]->method(items[i], R_SW_ALPHABET_CMD, &a), 0);
            return a;
        }
    return nullptr;
}

TEST(CryptoApiItems, AlphabetsParseAndFormat) {
    const R_SW_ALPHABET* digit = alphabet(3);
    ASSERT_NE(digit, nullptr);
    EXPECT_STREQ(digit->name, "digit");
    const unsigned char text[] = "12-34";
    unsigned char out[5] = {};
    uint32_t nums[4] = {5, 6, 7, 8};
    R_SW_ALPHABET_STATE st = {out, text, 0, 0, 5, nums, 0, 0};
    // The third argument picks the direction: 1 writes numerals as text, 0 reads them from it. The
    // result counts numerals, not characters: four numerals fill five characters, as the dash of
    // the template is carried over.
    EXPECT_EQ(digit->run(digit, &st, 1, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "56-78");

    uint32_t parsed[4] = {};
    R_SW_ALPHABET_STATE ps = {nullptr, text, 0, 0, 5, parsed, 0, 0};
    // Three numerals take four characters, '1', '2', '-' and '3', so the position stops at 4, in
    // front of the unread '4'.
    EXPECT_EQ(digit->run(digit, &ps, 0, 3), 3);
    EXPECT_EQ(parsed[0], 1u);
    EXPECT_EQ(parsed[2], 3u) << "the dash is skipped";
    EXPECT_EQ(ps.parse_pos, 4u);
    uint32_t bad[1] = {10};
    R_SW_ALPHABET_STATE bs = {out, text, 0, 0, 5, bad, 0, 0};
    EXPECT_LT(digit->run(digit, &bs, 1, 1), 0) << "a numeral not below the radix";

    const R_SW_ALPHABET* b64url = alphabet(5);
    ASSERT_NE(b64url, nullptr);
    // The dash is a numeral in this alphabet, with value 62, whereas the digit alphabet skips it
    // as a separator.
    const unsigned char t2[] = "-_A";
    uint32_t n2[3] = {};
    R_SW_ALPHABET_STATE s2 = {nullptr, t2, 0, 0, 3, n2, 0, 0};
    EXPECT_EQ(b64url->run(b64url, &s2, 0, 3), 3);
    EXPECT_EQ(n2[0], 62u);
    EXPECT_EQ(n2[1], 63u);
    EXPECT_EQ(n2[2], 0u);

    const R_SW_ALPHABET* o16 = alphabet(1);
    ASSERT_NE(o16, nullptr);
    // Numerals are two bytes each, high byte first: 5, then 256. The fifth byte counts only in the
    // odd-length case.
    const unsigned char t3[] = {0x00, 0x05, 0x01, 0x00, 0x00};
    uint32_t n3[2] = {};
    R_SW_ALPHABET_STATE s3 = {nullptr, t3, 0, 0, 4, n3, 0, 0};
    EXPECT_EQ(o16->run(o16, &s3, 0, 2), -10043) << "zero radix";
    // Goes on with the same state, so the expected 5 also shows that the refused call consumed no
    // input. The second numeral, 256, ends the parse with a count of 1, not with an error.
    s3.radix = 256;
    EXPECT_EQ(o16->run(o16, &s3, 0, 2), 1) << "0x0100 is not below 256";
    EXPECT_EQ(n3[0], 5u);
    // Assigning the whole state puts the positions back to 0 after the previous parse; otherwise
    // the length would not be the only change.
    s3 = {nullptr, t3, 0, 0, 5, n3, 0, 256};
    EXPECT_EQ(o16->run(o16, &s3, 0, 2), -10013) << "odd length";
}

TEST(CryptoApiItems, CurveAndPbes2Commands) {
    const unsigned char p[] = {0xff, 0xfb};
    R_SW_CURVE_DESC d = {"test", 16, 1, {p, 2}, {nullptr, 0}, {p, 1}, {nullptr, 0}, {p, 2}, {p, 1}};
    // The item points at d and does not copy it, so the later changes to field_kind and name reach
    // the method through the same item.
    const R_RES_ITEM item = {603, 4116, 0x80000001u, 0, &r_res_provider_software, ri_curve_item_method, nullptr, &d};
    // Starts at 9, so that the expected 0 can only come from the call having written it.
    uint32_t v = 9;
    ASSERT_EQ(ri_curve_item_method(&item, 2020, &v), 0);
    EXPECT_EQ(v, 0u);
    d.field_kind = 12;
    ASSERT_EQ(ri_curve_item_method(&item, 2020, &v), 0);
    EXPECT_EQ(v, 2u);
    d.field_kind = 11;
    EXPECT_EQ(ri_curve_item_method(&item, 2020, &v), R_ERROR_NOT_SUPPORTED);
    R_ITEM out = {0, nullptr};
    EXPECT_EQ(ri_curve_item_method(&item, 2022, &out), R_ERROR_NOT_SUPPORTED) << "no coefficient a";
    ASSERT_EQ(ri_curve_item_method(&item, 2021, &out), 0);
    EXPECT_EQ(out.len, 2u);
    EXPECT_EQ(ri_curve_item_method(&item, 2099, &out), R_ERROR_BAD_VALUE);
    // The curve's name and the descriptor's own field form code.
    ASSERT_EQ(ri_curve_item_method(&item, R_SW_CURVE_CMD_NAME, &out), 0);
    // Compared by length, so a length that counted the terminating null would fail.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.len), "test");
    ASSERT_EQ(ri_curve_item_method(&item, R_SW_CURVE_CMD_FORM, &v), 0);
    EXPECT_EQ(v, 11u) << "the code as the descriptor holds it, even one command 2020 refuses";
    d.name = nullptr;
    EXPECT_EQ(ri_curve_item_method(&item, R_SW_CURVE_CMD_NAME, &out), R_ERROR_NOT_SUPPORTED);

    const R_RES_ITEM pbes2 = {601, 227, 0x18, 0, &r_res_provider_software, ri_pbes2_item_method, nullptr, nullptr};
    R_SW_PBES2_QUERY q = {nullptr, 0};
    EXPECT_EQ(ri_pbes2_item_method(&pbes2, R_CK_ITEM_CMD_IV_LEN, &q), R_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(ri_cipher_item_match(nullptr, nullptr), 0) << "no request object: serves";
    // Given the same null arguments, the RSA match serves with 0 and the DSA match refuses.
    EXPECT_EQ(ri_pkeyval_match_rsa(nullptr, nullptr), 0);
    EXPECT_EQ(ri_pkeyval_match_dsa(nullptr, nullptr), R_ERROR_NOT_SUPPORTED);
}

TEST(CryptoApiItems, ModuleCommandTurnsOffTheNamedExtensionsOnly) {
    uint32_t before[R_CPU_FEATURE_WORDS] = {};
    const uint32_t family = r_cpu_features_get(before, R_CPU_FEATURE_WORDS, 0);
    uint32_t forced[R_CPU_FEATURE_WORDS];
    std::memcpy(forced, before, sizeof forced);
    // Both bits are forced on so that the outcome does not depend on the machine: a bit that was
    // already clear could not show being turned off, or staying.
    forced[0] |= (1u << 30) | (1u << 25);  // RDRAND and AES-NI present
    r_cpu_features_set(family, forced, R_CPU_FEATURE_WORDS);

    const uint32_t wrong[] = {2, 3, 0};
    EXPECT_EQ(r_cr_module_item_method(&r_cr_module_item, 1001, const_cast<uint32_t*>(wrong)), R_ERROR_BAD_DATA);
    EXPECT_EQ(r_cr_module_item_method(&r_cr_module_item, 1001, nullptr), R_ERROR_BAD_DATA);
    EXPECT_EQ(r_cr_module_item_method(&r_cr_module_item, 5, nullptr), R_ERROR_BAD_TYPE);
    const uint32_t rdrand_off[] = {1, 3, 77, 0};
    ASSERT_EQ(r_cr_module_item_method(&r_cr_module_item, 1001, const_cast<uint32_t*>(rdrand_off)), 0);
    uint32_t after[R_CPU_FEATURE_WORDS] = {};
    r_cpu_features_get(after, R_CPU_FEATURE_WORDS, 0);
    EXPECT_EQ(after[0] & (1u << 30), 0u);
    EXPECT_NE(after[0] & (1u << 25), 0u) << "AES-NI stays";
    for (int i = 1; i < R_CPU_FEATURE_WORDS; ++i) EXPECT_EQ(after[i], forced[i]);
    // The feature words are shared by the process, so the ones found at the start are put back for
    // the tests that follow.
    r_cpu_features_set(family, before, R_CPU_FEATURE_WORDS);
}

// ---- the default key validation picks the first candidate that accepts ----
std::string g_kv_trace;
// Records the subtype, so the trace tells which candidate was built and in which order.
int kvNew(R_KALG*, const R_RES_ITEM* item) {
    g_kv_trace += "new" + std::to_string(item->subtype) + ";";
    return 0;
}
void kvFree(R_KALG*) { g_kv_trace += "free;"; }
int kvRefuse(R_KALG*, const void*) { return R_ERROR_BAD_DATA; }
int kvAccept(R_KALG*, const void*) { return 0; }
// The two tables differ only in their last function, so the choice between the candidates rests on
// its answer alone.
const R_CK_KIND_TABLE kStrict = {1, 13, kvNew, kvFree, nullptr, nullptr, nullptr, kvRefuse, {}};
const R_CK_KIND_TABLE kGeneric = {1, 13, kvNew, kvFree, nullptr, nullptr, nullptr, kvAccept, {}};
const R_RES_ITEM kStrictItem = {601,     140003,  0x82000004u, 0, &r_res_provider_software, r_res_item_method_default,
                                nullptr, &kStrict};
const R_RES_ITEM kGenericItem = {601,     140004,   0x82000004u, 0, &r_res_provider_software, r_res_item_method_default,
                                 nullptr, &kGeneric};

TEST(CryptoApiItems, DefaultKeyValidationFallsThroughToTheGenericOne) {
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    // The refusing candidate stands ahead of the accepting one; in the opposite order the first
    // try would succeed and the fall-through would not be exercised.
    R_RES_LIST list[] = {r_cr_class_item(13), &r_cr_key_validate_default_item, &kStrictItem, &kGenericItem, nullptr};
    R_LIB_CTX* lib = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(list, 0, &lib), 0);
    R_MEM* mem = nullptr;
    ASSERT_EQ(r_mem_get_default(&mem), 0);
    crapi_test::TestCctx cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
    R_CR* cr = nullptr;
    ASSERT_EQ(R_CR_new(&cctx.base, R_CR_CLASS_KEY_VALIDATE, 140001, 0, &cr), 0);
    R_KALG* o = r_ck_obj(cr);
    R_CR_INIT_VALIDATE args = {nullptr, nullptr};
    // Cleared after the object is made, so the trace holds only what op7 and the later free cause.
    g_kv_trace.clear();
    ASSERT_EQ(o->method->op7(o, nullptr, &args), 0);
    // The refused candidate is freed before the next is built, so the object holds one
    // implementation at a time. The accepted one has no free yet, as it stays bound.
    EXPECT_EQ(g_kv_trace, "new140003;free;new140004;");
    EXPECT_EQ(o->impl_item, &kGenericItem);
    R_CR_free(cr);
    // Releasing the object frees the bound implementation, and the refused one is not freed a
    // second time.
    EXPECT_EQ(g_kv_trace, "new140003;free;new140004;free;");
    // The count is back at its starting value, so the object has given up its hold on the context,
    // which lives on this test's stack.
    EXPECT_EQ(cctx.refs, 1);
    R_LIB_CTX_delete(lib);
}

}  // namespace
