// Where a context's generators take their entropy. Outside a mode filter both draw it from the process-wide
// generator: once that exists, making more contexts (and drawing from them) gathers nothing from the system's
// entropy sources, with or without the capability bits that take the reseed interval and the automatic nonce away.
// A group under a mode filter keeps entropy of its own, gathered for each context. Either way every context and
// connection gets output of its own. The kernel's count of passes over the entropy sources tells what gathered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "r_cr.h"
#include "r_rand.h"
#include "r_ssl.h"
#include "support/child_result.h"
#include "tls_test_util.h"

namespace {

using EntropyBytes = std::vector<unsigned char>;

constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHelloType = 1;
constexpr size_t kHelloTypeAt = 5;     // after the record header
constexpr size_t kHelloRandomAt = 15;  // record header 5, handshake header 4, version 2, time 4
constexpr size_t kHelloRandomLen = 28;
constexpr size_t kFirstBlockLen = 32;

// The random bytes (after the time) of the ClientHello a new connection of ctx writes; empty when none came.
EntropyBytes hello_random_of(R_SSL_CTX* ctx) {
    R_SSL* s = R_SSL_new(ctx);
    if (s == nullptr) return {};
    const EntropyBytes out = tls_test::client_first_flight(s);
    R_SSL_free(s);
    if (out.size() < kHelloRandomAt + kHelloRandomLen || out[0] != kHandshakeRecord ||
        out[kHelloTypeAt] != kClientHelloType)
        return {};
    return EntropyBytes(out.begin() + kHelloRandomAt, out.begin() + kHelloRandomAt + kHelloRandomLen);
}

// The first block a generator gives; empty on failure.
EntropyBytes first_block_of(R_CR* rand) {
    EntropyBytes out(kFirstBlockLen);
    unsigned int n = 0;
    if (rand == nullptr || R_CR_random_bytes(rand, static_cast<unsigned int>(out.size()), out.data(), &n) != 0 ||
        n != out.size())
        return {};
    return out;
}

size_t distinct_blocks(std::vector<EntropyBytes> blocks) {
    std::sort(blocks.begin(), blocks.end());
    return static_cast<size_t>(std::unique(blocks.begin(), blocks.end()) - blocks.begin());
}

// The generator a random object draws its entropy from (null before it has one).
R_CR* entropy_input_of(R_CR* rand) {
    R_CR* e = nullptr;
    return rand != nullptr && R_CR_get_info(rand, R_CR_INFO_ID_RANDOM_ENTROPY_OBJ, &e) == 0 ? e : nullptr;
}

class CtxEntropy : public tls_test::LibFixture {};

// What a child process saw after its first context.
struct MoreContexts {
    int made = 0;              // contexts made (and freed)
    int from_shared = 0;       // contexts both of whose generators draw from the process-wide generator
    uint64_t sweeps = 0;       // passes over the entropy sources while making and using them
    int distinct_randoms = 0;  // different ClientHello randoms, one per client context
};

constexpr int kMoreContexts = 6;
// The resource a library lists its TLS capability bits in (as the identifier).
constexpr int32_t kTlsCapsType = 2800;
constexpr int32_t kTlsCapsSubtype = 5;

// The capability word is process-wide and only gains bits: each row runs in a child process of its own, whose
// library lists the bits as a TLS capability resource.
TEST_F(CtxEntropy, ContextsAfterTheFirstGatherNoSystemEntropy) {
    const struct {
        const char* name;
        uint32_t caps;
    } rows[] = {
        {"default generators", 0},
        {"no reseed interval, no automatic nonce", SSL_CAP_RAND_NO_INTERVAL | SSL_CAP_RAND_NO_AUTO},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const R_RES_ITEM caps_item = {kTlsCapsType,        kTlsCapsSubtype,           row.caps, 0,
                                      &r_res_provider_vks, r_res_item_method_default, nullptr,  nullptr};
        const R_RES_ITEM* const caps_list[] = {&caps_item, nullptr};
        MoreContexts seen;
        ASSERT_TRUE(halv_test::child_result(
            [&] {
                MoreContexts mine;
                R_SSL_CTX* first = nullptr;
                R_CR* shared = nullptr;
                if ((row.caps == 0 || R_LIB_CTX_add_resources(lib, caps_list) == 0) &&
                    (first = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method())) != nullptr &&
                    ssl_caps_test(row.caps) == row.caps && ssl_rand_shared(lib, &shared) == 0) {
                    const uint64_t before = r_ck_entropy_sweeps();
                    std::vector<EntropyBytes> randoms;
                    for (int i = 0; i < kMoreContexts; ++i) {
                        const bool server = i % 3 == 2;
                        R_SSL_CTX* ctx =
                            R_SSL_CTX_new(lib, server ? R_SSL_TLS12_server_method() : R_SSL_TLS12_client_method());
                        if (ctx == nullptr) break;
                        ++mine.made;
                        mine.from_shared += entropy_input_of(ctx->rand) == shared &&
                                            entropy_input_of(ctx->rand_priv) == shared && ctx->rand != ctx->rand_priv;
                        if (!server) randoms.push_back(hello_random_of(ctx));
                        R_SSL_CTX_free(ctx);
                    }
                    mine.sweeps = r_ck_entropy_sweeps() - before;
                    randoms.erase(std::remove(randoms.begin(), randoms.end(), EntropyBytes{}), randoms.end());
                    mine.distinct_randoms = static_cast<int>(distinct_blocks(randoms));
                }
                R_SSL_CTX_free(first);
                return mine;
            },
            &seen));
        EXPECT_EQ(seen.made, kMoreContexts);
        EXPECT_EQ(seen.from_shared, kMoreContexts);
        EXPECT_EQ(seen.sweeps, 0u);
        EXPECT_EQ(seen.distinct_randoms, kMoreContexts - kMoreContexts / 3);
    }
}

// The built-in lists with every algorithm implementation and entropy source approved for the TLS mode, as a
// validated module would list them: the built-in lists approve no generator, so without these a filtered group's
// generators could not be made at all. Each copy answers the approval preparation itself and passes every other
// command to the method of the item it copies.
bool approvable(const R_RES_ITEM* item) {
    return item->method != nullptr && (item->type == R_RES_TYPE_ALG_IMPL || item->type == R_RES_TYPE_ENTROPY);
}

std::map<const R_RES_ITEM*, R_RES_ITEM_METHOD>& approved_methods() {
    static std::map<const R_RES_ITEM*, R_RES_ITEM_METHOD> methods;
    return methods;
}

int approved_copy_method(const R_RES_ITEM* item, int cmd, void* out) {
    if (cmd == R_RES_CMD_PREPARE_APPROVED) return R_ERROR_NONE;
    const auto at = approved_methods().find(item);
    return at == approved_methods().end() ? R_ERROR_NOT_FOUND : at->second(item, cmd, out);
}

struct ApprovedLists {
    std::vector<R_RES_ITEM> copies[2];
    std::vector<const R_RES_ITEM*> lists[2];
    ApprovedLists() {
        R_RES_LIST* builtin[2] = {R_RES_LIST_get_default(), R_RES_LIST_get_crypto()};
        for (int i = 0; i < 2; ++i) {
            for (R_RES_LIST* l = builtin[i]; *l != nullptr; ++l)
                if (approvable(*l)) copies[i].push_back(**l);
            size_t next = 0;
            for (R_RES_LIST* l = builtin[i]; *l != nullptr; ++l) {
                if (!approvable(*l)) {
                    lists[i].push_back(*l);
                    continue;
                }
                R_RES_ITEM* copy = &copies[i][next++];
                approved_methods()[copy] = copy->method;
                copy->method = approved_copy_method;
                copy->flags |= R_RES_FLAG_FIPS140_SSL;
                lists[i].push_back(copy);
            }
            lists[i].push_back(nullptr);
        }
    }
    ~ApprovedLists() {
        for (const std::vector<R_RES_ITEM>& c : copies)
            for (const R_RES_ITEM& it : c) approved_methods().erase(&it);
    }
};

// Under a mode filter, reached by selecting the filtered group of a context or by a library context that is
// filtered itself, the generators draw from their own crypto context's seed generator, which gathers from the
// system's sources for each context.
TEST_F(CtxEntropy, FilteredGeneratorsGatherTheirOwn) {
    const ApprovedLists approved;
    R_LIB_CTX* open = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(approved.lists[0].data(), 0, &open), 0);
    ASSERT_EQ(R_LIB_CTX_add_resources(open, approved.lists[1].data()), 0);
    R_LIB_CTX* filtered = nullptr;
    ASSERT_EQ(r_lib_ctx_new_child(open, nullptr, &filtered), 0);
    int32_t mode = R_MODE_FIPS140_SSL;
    ASSERT_EQ(r_lib_ctx_set_info(filtered, R_LIB_CTX_INFO_MODE, &mode), 0);
    R_SSL_CTX* warm = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(warm, nullptr);
    R_SSL_CTX_free(warm);
    R_CR* shared = nullptr;
    ASSERT_EQ(ssl_rand_shared(lib, &shared), 0);
    for (const bool select_on_context : {true, false}) {
        SCOPED_TRACE(select_on_context ? "filtered group selected" : "filtered library context");
        for (int round = 0; round < 2; ++round) {
            const uint64_t before = r_ck_entropy_sweeps();
            R_SSL_CTX* ctx = R_SSL_CTX_new(select_on_context ? open : filtered, R_SSL_TLS12_client_method());
            ASSERT_NE(ctx, nullptr);
            int on = 1;
            if (select_on_context) {
                ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MODE, &on), 0);
            }
            EXPECT_GT(r_ck_entropy_sweeps(), before) << "round " << round;
            R_CR* seed = nullptr;
            ASSERT_EQ(R_CR_CTX_get_info(ctx->cr_ctx, R_CR_CTX_INFO_ID_SEED_RANDOM, &seed), 0);
            EXPECT_NE(seed, shared);
            EXPECT_EQ(entropy_input_of(ctx->rand), seed);
            EXPECT_EQ(entropy_input_of(ctx->rand_priv), seed);
            EXPECT_EQ(hello_random_of(ctx).size(), kHelloRandomLen);
            R_SSL_CTX_free(ctx);
        }
    }
    R_LIB_CTX_delete(filtered);
    R_LIB_CTX_delete(open);
}

// Generators seeded from one shared generator still give output of their own: the first blocks of two new
// contexts' public and private generators differ, and so do the ClientHello randoms of their connections.
TEST_F(CtxEntropy, ContextsAndConnectionsGetOutputOfTheirOwn) {
    R_SSL_CTX* a = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    R_SSL_CTX* b = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::vector<EntropyBytes> firsts = {first_block_of(a->rand), first_block_of(a->rand_priv),
                                              first_block_of(b->rand), first_block_of(b->rand_priv)};
    for (const EntropyBytes& f : firsts) EXPECT_FALSE(f.empty());
    EXPECT_EQ(distinct_blocks(firsts), firsts.size());
    const std::vector<EntropyBytes> hellos = {hello_random_of(a), hello_random_of(a), hello_random_of(b),
                                              hello_random_of(b)};
    for (const EntropyBytes& h : hellos) EXPECT_EQ(h.size(), kHelloRandomLen);
    EXPECT_EQ(distinct_blocks(hellos), hellos.size());
    R_SSL_CTX_free(a);
    R_SSL_CTX_free(b);
}

}  // namespace
