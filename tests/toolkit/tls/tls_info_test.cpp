// Information items of contexts and connections, and the time arithmetic.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/random/r_ck_random.h"
#include "r_rand.h"
#include "r_ssl.h"
#include "source/common/pkey/r_pkey_int.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "tls_test_util.h"

namespace {

using tls_test::LibFixture;

// Sets and reads back information items of TLS contexts and connections, then checks the random
// generators, capability bits, policy and extension lists, time arithmetic and context controls.
// The fixture hands each test a fresh TLS 1.2 client context over the library context of
// LibFixture. A typical test sets an item, reads it back through the matching get call and often
// looks into the structure too, to tell a private copy from a shared pointer. Connections take
// their starting values from the context when they are created, so the order of setting an item
// and calling R_SSL_new matters throughout. The shared generator and one capability word belong to
// the whole process, not to a context.
class TlsInfoTest : public LibFixture {
protected:
    void SetUp() override {
        // The base set-up comes first, because it provides lib, over which the context is made.
        LibFixture::SetUp();
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        // The context goes before the library context it was built over. A test that has freed it
        // already leaves null here.
        R_SSL_CTX_free(ctx);
        LibFixture::TearDown();
    }
    R_SSL_CTX* ctx = nullptr;
};

TEST_F(TlsInfoTest, ObjectsOfTheContext) {
    R_LIB_CTX* l = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_LIB_CTX, &l), 0);
    // Pointer equality: the context works on the caller's library context itself, not on a copy.
    EXPECT_EQ(l, lib);
    R_CR_CTX* cr = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &cr), 0);
    EXPECT_NE(cr, nullptr);
    R_CERT_CTX* cc = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CERT_CTX, &cc), 0);
    EXPECT_NE(cc, nullptr);
    R_PKEY_CTX* pk = nullptr;
    R_PKEY_CTX* pk2 = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_PKEY_CTX, &pk), 0);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_PKEY_CTX_B, &pk2), 0);
    EXPECT_NE(pk, nullptr);
    // Both identifiers answer with one and the same object.
    EXPECT_EQ(pk, pk2);
    // The same library context again changes nothing.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_LIB_CTX, lib), 0);
    R_CR_CTX* cr2 = nullptr;
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &cr2);
    // An unchanged pointer shows that the crypto context was not built anew.
    EXPECT_EQ(cr2, cr);
    // Another one rebuilds the crypto objects over it.
    R_LIB_CTX* other = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &other), 0);
    // The crypto resources are added before the library is handed over, since the context builds
    // its crypto objects from it.
    ASSERT_EQ(R_LIB_CTX_add_resources(other, R_RES_LIST_get_crypto()), 0);
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_LIB_CTX, other), 0);
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_LIB_CTX, &l);
    EXPECT_EQ(l, other);
    // The length 4 leaves out the terminator. Seeding has to work with the objects made after the
    // switch.
    EXPECT_EQ(R_SSL_CTX_add_seed(ctx, reinterpret_cast<const unsigned char*>("seed"), 4), 0);
    R_SSL_CTX_free(ctx);
    // Keeps TearDown from freeing the context a second time. It is freed here so that other can be
    // deleted after the context that uses it.
    ctx = nullptr;
    R_LIB_CTX_delete(other);
}

TEST_F(TlsInfoTest, UnknownIdsAndNulls) {
    int v = 0;
    // Numbers that neither the get nor the set call knows. The pointer passed is valid, so the
    // status can come only from the number.
    const int unknown[] = {0, 20, 38, 99};
    for (int id : unknown) {
        EXPECT_EQ(R_SSL_CTX_get_info(ctx, id, &v), R_ERROR_NOT_SUPPORTED) << id;
        EXPECT_EQ(R_SSL_CTX_set_info(ctx, id, &v), R_ERROR_NOT_SUPPORTED) << id;
    }
    EXPECT_EQ(R_SSL_CTX_get_info(nullptr, R_SSL_CTX_INFO_MEM, &v), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_MEM, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTH_1, nullptr), R_ERROR_NULL_ARG);
    // Without a certificate set there is no reuse count.
    uint32_t reuse = 0;
    // The status is the one for a null argument although both arguments are valid: it stands for
    // the missing certificate set.
    EXPECT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_EPHEMERAL_REUSE, &reuse), R_ERROR_NULL_ARG);
}

TEST_F(TlsInfoTest, ModeSelectsTheOtherCryptoGroup) {
    R_CR_CTX* plain = nullptr;
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &plain);
    int mode = 0;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MODE, &mode), 0);
    R_CR_CTX* cr = nullptr;
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &cr);
    EXPECT_EQ(cr, plain) << "already the group of that mode";
    mode = 1;
    // The second group has its own crypto context and generator; the first group's objects stay in
    // place beside it.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MODE, &mode), 0);
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &cr);
    ASSERT_NE(cr, nullptr);
    EXPECT_NE(cr, plain);
    R_LIB_CTX* cr_lib = nullptr;
    // Goes from the crypto context down to the library context beneath it, to see the mode that
    // really applies there.
    ASSERT_EQ(R_CR_CTX_get_info(cr, R_CR_CTX_INFO_ID_LIB_CTX, &cr_lib), 0);
    int32_t lib_mode = -1;
    ASSERT_EQ(r_lib_ctx_get_info(cr_lib, R_LIB_CTX_INFO_MODE, &lib_mode), 0);
    EXPECT_EQ(lib_mode, R_MODE_FIPS140_SSL);
    EXPECT_NE(ctx->rand, nullptr);
    // The context's rand now belongs to the active group, while groups[0] still holds the first
    // one.
    EXPECT_NE(ctx->rand, ctx->groups[0].rand);
    // Strengths reach both groups.
    int32_t v = 128;
    // Set while the second group is active, so finding 128 in plain proves that the inactive group
    // is updated too.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTH_1, &v), 0);
    int32_t got = 0;
    ASSERT_EQ(R_CR_CTX_get_info(plain, R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY, &got), 0);
    EXPECT_EQ(got, 128);
    ASSERT_EQ(R_CR_CTX_get_info(cr, R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY, &got), 0);
    EXPECT_EQ(got, 128);
    mode = 0;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MODE, &mode), 0);
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &cr);
    // Switching back gives the very same object: the groups are kept, not rebuilt at each change
    // of mode.
    EXPECT_EQ(cr, plain);
}

TEST_F(TlsInfoTest, MinimumStrengths) {
    struct Case {
        int id;
        int32_t value;
        int status;
    } cases[] = {
        {R_SSL_CTX_INFO_MIN_STRENGTH_1, 40, R_ERROR_BAD_STRENGTH},
        {R_SSL_CTX_INFO_MIN_STRENGTH_1, 1, R_ERROR_BAD_STRENGTH},
        {R_SSL_CTX_INFO_MIN_STRENGTH_1, 79, R_ERROR_BAD_STRENGTH},
        {R_SSL_CTX_INFO_MIN_STRENGTH_1, 112, 0},
        {R_SSL_CTX_INFO_MIN_STRENGTH_1, 0, 0},
        {R_SSL_CTX_INFO_MIN_STRENGTH_2, 128, 0},
        {R_SSL_CTX_INFO_MIN_STRENGTH_2, 50, R_ERROR_BAD_STRENGTH},
    };
    for (const Case& c : cases) {
        int32_t before = -1;
        // Read anew for each row, because the rows build on each other and a refused value must
        // leave the last accepted one. In the final row 50 is refused, so the strength stays at
        // the 128 set just before.
        R_SSL_CTX_get_info(ctx, c.id, &before);
        EXPECT_EQ(R_SSL_CTX_set_info(ctx, c.id, &c.value), c.status) << c.id << " " << c.value;
        int32_t after = -1;
        ASSERT_EQ(R_SSL_CTX_get_info(ctx, c.id, &after), 0);
        EXPECT_EQ(after, c.status == 0 ? c.value : before);
    }
    int32_t both = 112;
    // The two strengths stand at 0 and 128 at this point, so reading 112 from both shows that one
    // call sets both.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTHS, &both), 0);
    int32_t a = 0;
    int32_t b = 0;
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTH_1, &a);
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTH_2, &b);
    EXPECT_EQ(a, 112);
    EXPECT_EQ(b, 112);
    // The crypto context got them too.
    R_CR_CTX* cr = nullptr;
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &cr);
    int32_t cr_a = 0;
    ASSERT_EQ(R_CR_CTX_get_info(cr, R_CR_CTX_INFO_ID_MIN_STRENGTH_VERIFY, &cr_a), 0);
    EXPECT_EQ(cr_a, 112);
    // Derived from the second strength: 112 bits of security correspond to an RSA modulus of 2048
    // bits.
    EXPECT_EQ(ctx->rsa_bits_for_strength_b, 2048);
}

TEST_F(TlsInfoTest, SettingItemsArePrivateCopies) {
    unsigned char bytes[] = {1, 2, 3, 4};
    R_ITEM in = {sizeof bytes, bytes};
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_SETTING_1, &in), 0);
    R_ITEM got = {0, nullptr};
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_SETTING_1, &got), 0);
    // A different address with equal bytes: the context holds a copy, and the caller's array may
    // go away.
    EXPECT_NE(got.data, bytes);
    ASSERT_EQ(got.len, 4u);
    EXPECT_EQ(std::memcmp(got.data, bytes, 4), 0);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_SETTING_2, &got), 0);
    // The item still held length 4 from the previous call, so 0 shows that it was written and that
    // the two settings are separate.
    EXPECT_EQ(got.len, 0u);
    int32_t policy = 3;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_EXPLICIT_POLICY, &policy), 0);
    int32_t p = 0;
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_EXPLICIT_POLICY, &p);
    EXPECT_EQ(p, 3);
    // A truth value: whatever nonzero number goes in, here 7, comes back as 1.
    int on = 7;
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_OMIT_SELF_SIGNED, &on), 0);
    R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_OMIT_SELF_SIGNED, &on);
    EXPECT_EQ(on, 1);
}

TEST_F(TlsInfoTest, ConnectionSettings) {
    R_SSL* s = R_SSL_new(ctx);
    unsigned char secret[32];
    std::memset(secret, 0x5a, sizeof secret);
    R_ITEM good = {32, secret};
    // Same bytes, but a length of 16. The secret is refused for its length alone.
    R_ITEM bad = {16, secret};
    EXPECT_EQ(R_SSL_set_info(s, R_SSL_INFO_EXTERNAL_SECRET, &bad), R_ERROR_BAD_DATA);
    EXPECT_EQ(s->ext_secret, nullptr);
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_EXTERNAL_SECRET, &good), 0);
    ASSERT_NE(s->ext_secret, nullptr);
    // The address is remembered to show that a refused secret neither frees nor replaces the one
    // already held.
    unsigned char* first = s->ext_secret;
    EXPECT_EQ(R_SSL_set_info(s, R_SSL_INFO_EXTERNAL_SECRET, &bad), R_ERROR_BAD_DATA);
    EXPECT_EQ(s->ext_secret, first) << "the previous secret stays";
    // Sets a secret over an existing one, which takes the path that has to replace the old copy.
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_EXTERNAL_SECRET, &good), 0);

    int on = 1;
    int got = 0;
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_PROTOCOL_FLAG_80, &on), 0);
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_PROTOCOL_FLAG_80, &got), 0);
    EXPECT_EQ(got, 1);
    // The flag survives a clear.
    R_SSL_set_connect_state(s);
    R_SSL_get_info(s, R_SSL_INFO_PROTOCOL_FLAG_80, &got);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(R_SSL_set_info(s, 99, &on), R_ERROR_NOT_SUPPORTED);
    R_PKEY_CTX* pk = nullptr;
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_PKEY_CTX, &pk), 0);
    EXPECT_EQ(pk, ctx->pkey_ctx);
    R_CERT_CTX* cc = nullptr;
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_CERT_CTX, &cc), 0);
    EXPECT_EQ(cc, ctx->cert_ctx);
    int mode = 1;
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_MODE, &mode), 0);
    // The mode set on a connection switches the context it was made from, and with it the objects
    // that other users of that context see.
    EXPECT_EQ(ctx->active_group, 1);
    R_SSL_get_info(s, R_SSL_INFO_PKEY_CTX, &pk);
    // The connection follows the active group, so its key context changes along with the mode.
    EXPECT_EQ(pk, ctx->groups[1].pkey_ctx);
    mode = 0;
    // Back to the first group through the same connection, which shows that the switch works both
    // ways.
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_MODE, &mode), 0);
    EXPECT_EQ(ctx->active_group, 0);
    EXPECT_EQ(R_SSL_set_info(s, R_SSL_INFO_SETTING_1, nullptr), R_ERROR_NULL_ARG);
    R_SSL_free(s);
}

// A connection's own library context, setting copies, certificate-set data
// word and its two object slots.
TEST_F(TlsInfoTest, ConnectionInformationItems) {
    R_SSL* s = R_SSL_new(ctx);
    R_LIB_CTX* got_lib = nullptr;
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_LIB_CTX, &got_lib), 0);
    EXPECT_EQ(got_lib, lib);
    R_LIB_CTX* other = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &other), 0);
    // Replaces the library context for this connection alone.
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_LIB_CTX, other), 0);
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_LIB_CTX, &got_lib), 0);
    EXPECT_EQ(got_lib, other);
    EXPECT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_LIB_CTX, &got_lib), 0);
    EXPECT_EQ(got_lib, lib) << "the context keeps its own";

    unsigned char hint[] = {1, 2, 3};
    R_ITEM item = {sizeof hint, hint};
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_SETTING_2, &item), 0);
    R_ITEM copy{};
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_SETTING_2, &copy), 0);
    EXPECT_EQ(copy.len, 3u);
    // The connection owns its bytes: same length as hint, but at another address.
    EXPECT_NE(copy.data, hint);
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_SETTING_1, &copy), 0);
    // copy had length 3 before the call, so 0 shows an empty item written for the other setting.
    EXPECT_EQ(copy.len, 0u);

    uint32_t word = 0;
    EXPECT_EQ(R_SSL_get_info(s, R_SSL_INFO_CERT_DATA, &word), R_ERROR_NULL_ARG) << "no certificate set yet";
    R_SSL_free(s);

    // With the context's set: the word starts at 1; setting it on the
    // connection leaves the context's.
    ASSERT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_TMP_KEY, 0, nullptr), 1);
    ASSERT_NE(ctx->cert, nullptr);
    // A new connection is needed, since the one freed above was made before the context had a
    // certificate set.
    s = R_SSL_new(ctx);
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_CERT_DATA, &word), 0);
    EXPECT_EQ(word, 1u);
    word = 5;
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_CERT_DATA, &word), 0);
    word = 0;
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_CERT_DATA, &word), 0);
    EXPECT_EQ(word, 5u);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_EPHEMERAL_REUSE, &word), 0);
    // The context reads the same kind of word through its reuse item. It still gives 1 after the
    // connection's was set to 5, so the connection has a set of its own.
    EXPECT_EQ(word, 1u);

    void* any = nullptr;
    // An identifier may be known to one direction only: 8 can be set but not read, and 12 the
    // other way round.
    EXPECT_EQ(R_SSL_get_info(s, 8, &any), R_ERROR_NOT_SUPPORTED);
    // 7 and 12 read the hello extension list and its entries (tested with the extension list).
    // 7 and 8 set the connection's hello extensions (tested with the extension list).
    EXPECT_EQ(R_SSL_set_info(s, 12, &any), R_ERROR_NOT_SUPPORTED);
    R_SSL_free(s);

    // The two object slots: each holds its own reference on what it is given and releases it when replaced or
    // when the connection goes; the other slot is untouched.
    R_LIB_CTX* second = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &second), 0);
    // Each slot is paired with the other one, so that the loop can check both that a slot changes
    // and that its neighbour does not.
    const struct {
        int id, other_id;
    } slots[] = {{R_SSL_INFO_OBJ_SLOT_1, R_SSL_INFO_OBJ_SLOT_2}, {R_SSL_INFO_OBJ_SLOT_2, R_SSL_INFO_OBJ_SLOT_1}};
    for (const auto& c : slots) {
        SCOPED_TRACE(c.id);
        s = R_SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        // Starts as a non-null pointer, so that null afterwards must have been written by the
        // call.
        R_LIB_CTX* held = lib;
        ASSERT_EQ(R_SSL_get_info(s, c.id, &held), 0);
        EXPECT_EQ(held, nullptr) << "empty at creation";
        EXPECT_EQ(R_SSL_set_info(s, c.id, nullptr), R_ERROR_NULL_ARG);
        EXPECT_EQ(R_SSL_set_info(nullptr, c.id, other), R_ERROR_NULL_ARG);
        EXPECT_EQ(R_SSL_get_info(s, c.id, nullptr), R_ERROR_NULL_ARG);
        // The counts are taken afresh in each round and compared as differences, so the test does
        // not depend on how many references exist already.
        const int32_t other_refs = other->refs, second_refs = second->refs;
        ASSERT_EQ(R_SSL_set_info(s, c.id, other), 0);
        // With a starting count of 1, the slot brings it to 2; setting the same object again
        // leaves it at 2.
        EXPECT_EQ(other->refs, other_refs + 1);
        ASSERT_EQ(R_SSL_set_info(s, c.id, other), 0);
        EXPECT_EQ(other->refs, other_refs + 1) << "the same object again takes no second reference";
        ASSERT_EQ(R_SSL_get_info(s, c.id, &held), 0);
        EXPECT_EQ(held, other);
        ASSERT_EQ(R_SSL_get_info(s, c.other_id, &held), 0);
        EXPECT_EQ(held, nullptr);
        ASSERT_EQ(R_SSL_set_info(s, c.id, second), 0);
        // Replacing gives back the slot's reference on the old object and takes one on the new
        // object, so neither count drifts.
        EXPECT_EQ(other->refs, other_refs) << "the replaced object is released";
        EXPECT_EQ(second->refs, second_refs + 1);
        ASSERT_EQ(R_SSL_get_info(s, c.id, &held), 0);
        EXPECT_EQ(held, second);
        R_SSL_free(s);
        EXPECT_EQ(second->refs, second_refs) << "the connection releases what its slots hold";
    }
    // A slot keeps its object alive after the caller lets go of it.
    s = R_SSL_new(ctx);
    ASSERT_EQ(R_SSL_set_info(s, R_SSL_INFO_OBJ_SLOT_2, second), 0);
    // Drops the caller's reference: the count goes from 2 to 1, and second stays valid as long as
    // the slot holds it.
    R_LIB_CTX_delete(second);
    R_LIB_CTX* held = nullptr;
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_OBJ_SLOT_2, &held), 0);
    ASSERT_EQ(held, second);
    EXPECT_EQ(held->refs, 1) << "only the slot's reference is left (a freed object would fail under the sanitizer)";
    // Releases the last reference on second, which must not be used after this.
    R_SSL_free(s);
    R_LIB_CTX_delete(other);
}

// Does nothing and reports success. It exists so that the extensions made below have a callback to
// carry.
int ext_noop(TLS_EXT*, R_SSL*, void*) { return 0; }

// A hello extension of type with a processing callback, or null.
TLS_EXT* new_ext(unsigned type) {
    TLS_EXT* e = nullptr;
    TLS_EXT_CB_INFO cb = {ext_noop, nullptr, nullptr};
    // If creation fails, the second call is skipped. In either failure the extension is released
    // and null returned, so callers never see one without its callback.
    if (TLS_EXT_NEW(type, nullptr, nullptr, &e) != 0 || TLS_EXT_SET_INFO(e, TLS_EXT_INFO_CB, &cb) != 0) {
        TLS_EXT_free(e);
        return nullptr;
    }
    return e;
}

int ext_count(const TLS_EXT_LIST* l) {
    // Stays -1 for a null list or a failed query, which keeps those cases apart from an empty list
    // with count 0.
    int n = -1;
    return l != nullptr && TLS_EXT_F_EXT_LIST_GET_INFO(l, 0, &n) == 0 ? n : -1;
}

// The context's hello extension list: information 7 reads and replaces it (null clears it), 8 adds to it, and
// each new connection starts with a copy of its own.
TEST_F(TlsInfoTest, TheContextsExtensionListIsCopiedIntoNewConnections) {
    // An address that is never followed. It is not null, so null afterwards shows that the call
    // wrote the answer.
    TLS_EXT_LIST* l = reinterpret_cast<TLS_EXT_LIST*>(1);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_EXT_LIST, &l), 0);
    EXPECT_EQ(l, nullptr);
    // Made while the context's list is still empty, to show later that additions do not reach
    // existing connections.
    R_SSL* before = R_SSL_new(ctx);
    // On success the context takes over the extension, so the test does not free it. If new_ext
    // had failed, the null would be refused and the assertion would stop the test.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ADD_EXT, new_ext(TLS_EXT_TYPE_STATUS_REQUEST)), 0);
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ADD_EXT, new_ext(TLS_EXT_TYPE_CLIENT_CERT_URL)), 0);
    TLS_EXT* twice = new_ext(TLS_EXT_TYPE_STATUS_REQUEST);
    // One type may appear once in a list. After the refusal the extension still belongs to the
    // caller, which frees it.
    EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ADD_EXT, twice), R_ERROR_INTERNAL_ERROR);
    TLS_EXT_free(twice);
    EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ADD_EXT, nullptr), R_ERROR_NULL_ARG);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_EXT_LIST, &l), 0);
    EXPECT_EQ(ext_count(l), 2);

    R_SSL* s = R_SSL_new(ctx);
    TLS_EXT_LIST* mine = nullptr;
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_LIST, &mine), 0);
    EXPECT_NE(mine, l) << "a copy of its own";
    EXPECT_EQ(ext_count(mine), 2);
    // A result of 0 means that the type is in the list.
    EXPECT_EQ(TLS_EXT_F_EXT_LIST_CHECK_TYPE(mine, TLS_EXT_TYPE_CLIENT_CERT_URL), 0);
    ASSERT_EQ(R_SSL_get_info(before, R_SSL_INFO_EXT_LIST, &mine), 0);
    EXPECT_EQ(mine, nullptr) << "a connection made earlier keeps its own";

    // Replaced by a copy of a connection's list, then cleared.
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_EXT_LIST, &mine), 0);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_REMOVE_TLS_EXT(mine, TLS_EXT_TYPE_STATUS_REQUEST), 0);
    // The connection's list now has one entry and the context still has two. Setting it brings the
    // context to one entry as well, again as a copy, so both sides keep freeing their own.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_EXT_LIST, mine), 0);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_EXT_LIST, &l), 0);
    EXPECT_NE(l, mine);
    EXPECT_EQ(ext_count(l), 1);
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_EXT_LIST, nullptr), 0);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_EXT_LIST, &l), 0);
    EXPECT_EQ(l, nullptr);
    R_SSL* after = R_SSL_new(ctx);
    ASSERT_EQ(R_SSL_get_info(after, R_SSL_INFO_EXT_LIST, &mine), 0);
    EXPECT_EQ(mine, nullptr);
    R_SSL_free(after);
    R_SSL_free(s);
    R_SSL_free(before);
}

// The random generator factory: prediction leaves a generator without an automatic nonce (and without a reseed
// interval), the option value sets its prediction resistance, a given generator becomes its entropy input (it
// keeps a reference; the new generator gathers nothing from the system's sources itself). The process-wide
// generator is made once however many threads ask for it; the contexts' generators are their own.
TEST_F(TlsInfoTest, TheRandomFactoryAndTheSharedGenerator) {
    R_CR_CTX* cr = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_CR_CTX, &cr), 0);
    const struct {
        int prediction;
        int32_t option;
        bool entropy;
        int32_t auto_nonce;
    } cases[] = {{0, 0, false, 1}, {1, 0, false, 0}, {0, 1, true, 1}, {1, 1, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.prediction << c.option);
        R_CR* input = nullptr;
        if (c.entropy) {
            // The input is made by the same factory, without prediction and without an input of
            // its own.
            ASSERT_EQ(ssl_rand_new(cr, nullptr, 0, 0, nullptr, &input), 0);
        }
        R_CR* r = nullptr;
        // Counted only after the input exists, since making that one may itself read the system's
        // sources. Any increase from here on would come from the new generator.
        const uint64_t sweeps = r_ck_entropy_sweeps();
        ASSERT_EQ(ssl_rand_new(cr, nullptr, c.prediction, c.option, input, &r), 0);
        if (c.entropy) {
            EXPECT_EQ(r_ck_entropy_sweeps(), sweeps) << "instantiated from the system's sources";
        }
        // Released before the generator is used, so the random bytes below can be drawn only if
        // the generator holds its own reference. It is null in the rows without entropy input.
        R_CR_free(input);  // the generator keeps its own reference
        int32_t got = -1;
        ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_AUTO_NONCE, &got), 0);
        EXPECT_EQ(got, c.auto_nonce);
        long interval = 0;
        ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_INTERVAL, &interval), 0);
        // The interval is -1 in all four rows, with or without prediction.
        EXPECT_EQ(interval, -1);
        ASSERT_EQ(R_CR_get_info(r, R_CR_INFO_ID_RANDOM_PRED_RES, &got), 0);
        EXPECT_EQ(got, c.option);
        unsigned char out[16];
        unsigned int n = 0;
        EXPECT_EQ(R_CR_random_bytes(r, sizeof out, out, &n), 0);
        EXPECT_EQ(n, sizeof out);
        // Seeds the generator with its own output, then draws again to show that it still works
        // after a reseed.
        EXPECT_EQ(R_CR_random_seed(r, out, sizeof out), 0);
        EXPECT_EQ(R_CR_random_bytes(r, sizeof out, out, &n), 0);
        R_CR_free(r);
    }
    EXPECT_EQ(ssl_rand_new(nullptr, nullptr, 0, 0, nullptr, nullptr), R_ERROR_NULL_ARG);

    // One slot for each thread. The vector keeps its size while they run, so each thread writes to
    // its own element and no lock is needed.
    std::vector<R_CR*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // The index is captured by value, because the loop goes on changing i while earlier threads
    // may still be starting.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([this, &seen, i] { EXPECT_EQ(ssl_rand_shared(lib, &seen[i]), 0); });
    for (std::thread& t : threads) t.join();
    // All eight threads must have received one object, even when they asked before it was made.
    // The test does not free it, as it belongs to the process.
    for (R_CR* r : seen) EXPECT_EQ(r, seen[0]);
    R_SSL_CTX* other = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(other, nullptr);
    R_SSL* a = R_SSL_new(ctx);
    R_SSL* b = R_SSL_new(other);
    // Five generators: the shared one, and a public and a private one for each of two connections
    // over different contexts.
    std::vector<R_CR*> gens = {seen[0], ssl_conn_rand(a, SSL_RAND_PUBLIC), ssl_conn_rand(a, SSL_RAND_PRIVATE),
                               ssl_conn_rand(b, SSL_RAND_PUBLIC), ssl_conn_rand(b, SSL_RAND_PRIVATE)};
    for (size_t i = 0; i < gens.size(); ++i) {
        ASSERT_NE(gens[i], nullptr) << i;
        // Compares each pair once, 0 + 1 + 2 + 3 + 4 = 10 comparisons, so no two roles or contexts
        // can share a generator unnoticed.
        for (size_t j = 0; j < i; ++j) EXPECT_NE(gens[i], gens[j]) << i << " " << j;
    }
    R_SSL_free(a);
    R_SSL_free(b);
    R_SSL_CTX_free(other);
}

// The capability word is the OR of the identifiers of the library context's
// TLS capability resources: DH, DSA and EC in the built-in list.
TEST_F(TlsInfoTest, CapabilityWordFromTheLibraryResources) {
    EXPECT_EQ(ssl_caps_of_lib(lib), SSL_CAP_DH | SSL_CAP_DSA | SSL_CAP_EC);
    R_SSL* s = R_SSL_new(ctx);
    uint32_t caps = 0;
    ASSERT_EQ(R_SSL_get_info(s, R_SSL_INFO_CAPABILITIES, &caps), 0);
    EXPECT_EQ(caps, SSL_CAP_DH | SSL_CAP_DSA | SSL_CAP_EC);
    // Returns the part of the mask that is set in the process-wide word: DSA is there, 0x100 is
    // not and drops out.
    EXPECT_EQ(ssl_caps_test(SSL_CAP_DSA | 0x100u), SSL_CAP_DSA) << "the process-wide word took the bits";
    R_SSL_free(s);

    // A library context without capability resources contributes nothing.
    R_LIB_CTX* bare = nullptr;
    // Built from the crypto list alone, which holds none of the capability resources counted
    // above.
    ASSERT_EQ(R_LIB_CTX_new(R_RES_LIST_get_crypto(), 0, &bare), 0);
    EXPECT_EQ(ssl_caps_of_lib(bare), 0u);
    R_LIB_CTX_delete(bare);
}

// Once a DSA capability is known, a context over a library that cannot make
// DSA keys is refused.
TEST_F(TlsInfoTest, DsaCapabilityDemandsTheDsaRoutines) {
    // The built-in lists less the DSA key object.
    std::vector<const R_RES_ITEM*> no_dsa;
    for (R_RES_LIST* list : {R_RES_LIST_get_default(), R_RES_LIST_get_crypto()}) {
        // The lists are arrays of pointers that end with a null pointer.
        for (R_RES_LIST* l = list; *l != nullptr; ++l) {
            const R_RES_ITEM* item = *l;
            // An item is left out only if type, subtype and the DSA bit all match. The other DSA
            // resources stay in, so the failure comes from the key object alone.
            if (item->type != R_PKEY_RES_TYPE || item->subtype != R_PKEY_RES_KEY ||
                !(item->identifier & R_PKEY_BIT_DSA))
                no_dsa.push_back(item);
        }
    }
    // The list is passed as a bare pointer, so its end has to be marked by a null entry.
    no_dsa.push_back(nullptr);
    R_LIB_CTX* bare = nullptr;
    ASSERT_EQ(R_LIB_CTX_new(no_dsa.data(), 0, &bare), 0);
    // Empties the queue, so that the codes collected below come from this one failed call.
    R_SSL_ERR_clear();
    R_SSL_CTX* c = R_SSL_CTX_new(bare, R_SSL_TLS12_client_method());
    EXPECT_EQ(c, nullptr);
    uint32_t code = 0;
    // Pops until the queue is empty and keeps the last code, which is the newest: the outermost
    // call reports after the deeper ones.
    uint32_t e;
    while ((e = R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr)) != 0) code = e;
    EXPECT_EQ(code, R_ERR_PACK(R_ERR_LIB_SSL, R_SSL_F_SSL_CTX_NEW, R_SSL_R_UNABLE_TO_LOAD_DSA_ROUTINES));
    R_SSL_CTX_free(c);
    R_LIB_CTX_delete(bare);
}

// Error class 8: a server whose extension processing waits, at a known
// version; a client or a pending flag alone gives the usual class.
TEST_F(TlsInfoTest, PendingServerExtensionClass) {
    R_SSL_CTX* sctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
    R_SSL* s = R_SSL_new(sctx);
    R_SSL_set_accept_state(s);
    R_SSL_ERR_clear();
    // The starting point: with an empty queue and no wait pending, -1 gives the system-call class.
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_SYSCALL);
    s->server_ext_pending = 1;
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_SERVER_EXT);
    EXPECT_EQ(R_SSL_get_error(s, 0), R_SSL_ERROR_WANT_SERVER_EXT);
    // A positive return means success, and the pending flag does not change that.
    EXPECT_EQ(R_SSL_get_error(s, 1), R_SSL_ERROR_NONE);
    // The value for TLS 1.3. The flag is still set, so the version alone turns the class back to
    // the usual one.
    s->version = 0x0304;
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_SYSCALL) << "outside SSL 3.0 to TLS 1.2";
    s->version = R_TLS1_2_VERSION;
    s->rwstate = SSL_X509_LOOKUP;
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_WANT_X509_LOOKUP) << "the lookup comes first";
    // Ends the lookup state, or it would go on hiding the cases that follow.
    s->rwstate = SSL_NOTHING;
    R_SSL_set_connect_state(s);
    // Set again after the change of side, so the role is what makes the difference from the server
    // case above.
    s->server_ext_pending = 1;
    EXPECT_EQ(R_SSL_get_error(s, -1), R_SSL_ERROR_SYSCALL) << "server side only";
    R_SSL_free(s);
    R_SSL_CTX_free(sctx);
}

// The initial policy list holds copies: replaced by an array, grown by one
// item, and answered as the context's own list.
TEST_F(TlsInfoTest, InitialPolicyList) {
    const R_ITEM* const* got = nullptr;
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_POLICIES, &got), 0);
    // A list that was never set is null, unlike the cleared list at the end of the test, which
    // exists but has no entries.
    EXPECT_EQ(got, nullptr);
    unsigned char any_policy[] = {0x55, 0x1d, 0x20, 0x00};
    unsigned char ev[] = {0x67, 0x81, 0x0c, 0x01, 0x01};
    R_ITEM a = {sizeof any_policy, any_policy};
    R_ITEM b = {sizeof ev, ev};
    // The array carries no count, so the null pointer marks its end.
    const R_ITEM* both[] = {&a, &b, nullptr};
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_POLICIES, both), 0);
    any_policy[0] = 0;  // the context kept its own bytes
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_POLICIES, &got), 0);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got[0], nullptr);
    EXPECT_NE(got[0], &a);
    // Both strings are built with a length, because the last byte is zero and would be lost
    // otherwise. The first byte is still 0x55, although the caller's array now starts with 0.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0]->data), got[0]->len),
              std::string("\x55\x1d\x20\x00", 4));
    ASSERT_NE(got[1], nullptr);
    EXPECT_EQ(got[1]->len, sizeof ev);
    EXPECT_EQ(got[2], nullptr);

    // The item is read at the time of the call, so the new third entry starts with the 0 written
    // above, while the first keeps its 0x55.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ADD_POLICY, &a), 0);
    // The list is fetched again after each change, as the old pointer may no longer be the current
    // one.
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_POLICIES, &got), 0);
    ASSERT_NE(got[2], nullptr);
    EXPECT_EQ(got[2]->data[0], 0);
    EXPECT_EQ(got[3], nullptr);
    EXPECT_EQ(got[1]->len, sizeof ev) << "the earlier entries stay";

    // A bad entry leaves the list as it was; an empty array clears it.
    R_ITEM broken = {3, nullptr};
    // The good item stands first, so the call meets the broken one only after it has dealt with
    // another. The old list of three must survive that.
    const R_ITEM* bad[] = {&b, &broken, nullptr};
    EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_POLICIES, bad), R_ERROR_NULL_ARG);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_POLICIES, &got), 0);
    EXPECT_NE(got[2], nullptr);
    const R_ITEM* none[] = {nullptr};
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_POLICIES, none), 0);
    ASSERT_EQ(R_SSL_CTX_get_info(ctx, R_SSL_CTX_INFO_POLICIES, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got[0], nullptr);
    EXPECT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_ADD_POLICY, nullptr), R_ERROR_NULL_ARG);
}

TEST(TlsTimeTest, AdditionCarriesBetweenTheParts) {
    struct Case {
        R_SSL_TIME_VALUE base;
        int32_t ns;
        int32_t sec;
        R_SSL_TIME_VALUE want;
    } cases[] = {
        {{0, 10, 500000000}, 600000000, 1, {0, 12, 100000000}},
        {{0, 10, 100000000}, -200000000, 0, {0, 9, 900000000}},
        {{0, 0xFFFFFFFFu, 0}, 0, 1, {1, 0, 0}},
        {{1, 0, 0}, 0, -1, {0, 0xFFFFFFFFu, 0}},
        {{-1, 5, 300000000}, 100000000, 0, {-1, 5, 200000000}},
        {{0, 7, 999999999}, 1, 0, {0, 8, 0}},
    };
    for (const Case& c : cases) {
        R_SSL_TIME_VALUE out{};
        EXPECT_EQ(r_time_add(&out, &c.base, c.ns, c.sec), 0);
        EXPECT_EQ(out.high, c.want.high);
        EXPECT_EQ(out.seconds, c.want.seconds);
        EXPECT_EQ(out.nanoseconds, c.want.nanoseconds);
    }
    R_SSL_TIME_VALUE out{};
    // A null base counts as zero, so the result is just the amounts added.
    r_time_add(&out, nullptr, 5, 3);
    EXPECT_EQ(out.seconds, 3u);
    EXPECT_EQ(out.nanoseconds, 5u);
}

// The time method: one record for the process; the current time as text in
// the two ASN.1 forms (checked against the C library's own formatting of the
// same second) and as big-endian seconds; addition and comparison.
TEST(TlsTimeTest, TimeMethodNowTextAndOrder) {
    // This test has no fixture, so it sets up the process state itself before asking for the time
    // method.
    ASSERT_EQ(R_STATE_init_defaults(), 0);
    const R_SSL_TIME_METHOD* m = ssl_time_method();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->version, 1);
    EXPECT_EQ(ssl_time_method(), m);

    // The bounds come from the clock the method reads: time() reads a coarser
    // one that may still show the previous second.
    timespec t0{};
    timespec t1{};
    // The clock is read before and after the call, so the time returned must lie between the two
    // even if a second passes meanwhile.
    clock_gettime(CLOCK_REALTIME, &t0);
    R_SSL_TIME* now = ssl_time_now(nullptr);
    clock_gettime(CLOCK_REALTIME, &t1);
    const time_t before = t0.tv_sec, after = t1.tv_sec;
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->value.high, 0);
    EXPECT_GE(static_cast<time_t>(now->value.seconds), before);
    EXPECT_LE(static_cast<time_t>(now->value.seconds), after);
    EXPECT_LT(now->value.nanoseconds, 1000000000u);

    time_t secs = static_cast<time_t>(now->value.seconds);
    struct tm tm {};
    // Works from the second that the method returned, not from a new reading, so both texts
    // describe the same moment. The Z in the patterns calls for UTC.
    gmtime_r(&secs, &tm);
    char want[32];
    struct Case {
        int format;
        const char* pattern;
    } cases[] = {{SSL_TIME_FMT_UTCTIME, "%y%m%d%H%M%SZ"}, {SSL_TIME_FMT_GENERALIZEDTIME, "%Y%m%d%H%M%SZ"}};
    for (const Case& c : cases) {
        char buf[32] = {};
        uint32_t len = 0;
        // The size given is one less than the buffer's, which keeps the last byte zero.
        ASSERT_EQ(ssl_time_to_text(now, c.format, buf, sizeof buf - 1, &len), 0) << c.format;
        size_t n = strftime(want, sizeof want, c.pattern, &tm);
        EXPECT_EQ(std::string(buf), std::string(want, n));
        // For the long form n is 15, so the length reported is 16; for the short form it is 13 and
        // 14.
        EXPECT_EQ(len, n + 1) << "the length counts the terminator";
    }
    // Seconds over 8 bytes: the ServerHello time is their low four bytes.
    unsigned char be[8];
    uint32_t len = 0;
    ASSERT_EQ(ssl_time_to_text(now, SSL_TIME_FMT_SECONDS, be, sizeof be, &len), 0);
    EXPECT_EQ(len, 8u);
    uint64_t v = 0;
    // Puts the value together from the highest byte down: each step shifts what is there by 8 bits
    // and adds the next byte, so bytes ending in 01 00 give 256.
    for (unsigned char b : be) v = (v << 8) | b;
    EXPECT_EQ(v, static_cast<uint64_t>(now->value.seconds));

    R_SSL_TIME later = *now;
    // The seconds come before the nanoseconds here, while r_time_add above takes the nanoseconds
    // first.
    ASSERT_EQ(ssl_time_add(&later, now, 7200, 0), 0);
    EXPECT_EQ(later.value.seconds, now->value.seconds + 7200);
    EXPECT_EQ(ssl_time_compare(now, &later), -1);
    EXPECT_EQ(ssl_time_compare(&later, now), 1);
    EXPECT_EQ(ssl_time_compare(now, now), 0);
    R_SSL_TIME nudged = *now;
    ASSERT_EQ(ssl_time_add(&nudged, now, 0, 1), 0);
    // The seconds are normally equal here, so the comparison has to go on to the nanoseconds.
    EXPECT_EQ(ssl_time_compare(now, &nudged), -1) << "a nanosecond later";

    // From text back to the value.
    R_SSL_TIME_VALUE parsed{};
    const char gen[] = "20380119031408Z";
    // The length leaves out the terminator: 15 characters.
    ASSERT_EQ(m->from_text(&parsed, SSL_TIME_FMT_GENERALIZEDTIME, gen, sizeof gen - 1), 0);
    EXPECT_EQ(parsed.high, 0);
    // The text lies one second after 0x7FFFFFFF, so the seconds must be held unsigned for high to
    // stay 0.
    EXPECT_EQ(parsed.seconds, 0x80000000u) << "one second past the 32-bit signed range";
    ssl_time_free(now);
    EXPECT_EQ(ssl_time_to_text(nullptr, SSL_TIME_FMT_UTCTIME, be, sizeof be, nullptr), R_ERROR_NULL_ARG);
}

}  // namespace

namespace {

// Takes only the library context from LibFixture; the tests that need a TLS context make and free
// their own.
class TlsServicesTest : public tls_test::LibFixture {};

TEST_F(TlsServicesTest, ContextControls) {
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    ASSERT_NE(ctx, nullptr);
    struct Case {
        int set;
        int get;
        long start;
    } cases[] = {
        {R_SSL_CTX_CTRL_SET_CACHE_SIZE, R_SSL_CTX_CTRL_GET_CACHE_SIZE, 20480},
        {R_SSL_CTX_CTRL_SET_CACHE_MODE, R_SSL_CTX_CTRL_GET_CACHE_MODE, 2},
        {R_SSL_CTX_CTRL_SET_RSA_BLINDING, R_SSL_CTX_CTRL_GET_RSA_BLINDING, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(R_SSL_CTX_ctrl(ctx, c.get, 0, nullptr), c.start) << c.get;
        // The set call returns the value it replaces, so the cache size row reads 20480, returns
        // 20480 on setting 77, and then reads 77.
        EXPECT_EQ(R_SSL_CTX_ctrl(ctx, c.set, 77, nullptr), c.start) << c.set;
        EXPECT_EQ(R_SSL_CTX_ctrl(ctx, c.get, 0, nullptr), 77) << c.get;
    }
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_OR_FLAGS, 0x4, nullptr), 0x4);
    // Bits are added to those already set, 0x4 | 0x10 = 0x14, and the call returns the new word,
    // not the old one.
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTX_CTRL_OR_FLAGS, 0x10, nullptr), 0x14);
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_LIMIT_A, 99, nullptr), 1);
    // Created after the controls, so it starts with the context's flag word, blinding word and
    // limit.
    R_SSL* s = R_SSL_new(ctx);
    EXPECT_EQ(s->flag_word, 0x14);
    EXPECT_EQ(s->rsa_blinding_word, 77);
    EXPECT_EQ(s->limit_a, 99);
    EXPECT_EQ(R_SSL_ctrl(s, R_SSL_CTRL_LIMIT_B, 5, nullptr), 1);
    EXPECT_EQ(s->limit_b, 5);
    // A minimum key size below the library's minimum strength is refused.
    int32_t strength = 112;
    // Must come before the key sizes: with a strength of 112, 1024 bits are too few and 2048 are
    // enough.
    ASSERT_EQ(R_SSL_CTX_set_info(ctx, R_SSL_CTX_INFO_MIN_STRENGTH_1, &strength), 0);
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_MIN_KEY_SIZE, 1024, nullptr), 0);
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, R_SSL_CTRL_MIN_KEY_SIZE, 2048, nullptr), 1);
    // An unknown command returns 0, which a caller cannot tell from a refusal or from a value of
    // 0.
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, 12345, 0, nullptr), 0);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
}

TEST_F(TlsServicesTest, ErrorTextIsAttachedToTheNewestEntry) {
    R_ERR_PUT(R_ERR_LIB_SSL, R_SSL_F_SSL_NEW, R_SSL_R_NULL_SSL_CTX);
    std::string longer(100, 'x');
    // The first argument counts the strings that follow, the null included. The null adds nothing,
    // and the other three are joined in order into one text of more than 100 characters.
    ssl_err_add_text(4, "host ", nullptr, "example:", longer.c_str());
    const char* data = nullptr;
    int flags = 0;
    EXPECT_NE(R_SSL_ERR_peek(0, nullptr, nullptr, &data, &flags), 0u);
    EXPECT_EQ(std::string(data), "host example:" + longer);
    EXPECT_EQ(flags, 3);
    // There was one entry, so dropping the oldest leaves the queue empty.
    ssl_err_drop_oldest();
    EXPECT_EQ(R_SSL_ERR_peek(0, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(TlsServicesTest, RandomBytesAndSeeding) {
    R_SSL_CTX* ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_client_method());
    R_SSL* s = R_SSL_new(ctx);
    unsigned char a[32] = {0};
    unsigned char b[32] = {0};
    unsigned int n = 0;
    ASSERT_EQ(ssl_rand_bytes(s, sizeof a, a, &n), 0);
    EXPECT_EQ(n, sizeof a);
    ASSERT_EQ(ssl_rand_bytes(s, sizeof b, b, &n), 0);
    // Two draws of 32 bytes from a working generator are practically certain to differ.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(ssl_rand_bytes(s, 4, nullptr, &n), R_ERROR_NULL_ARG);
    // No channel, a channel that is not a socket, a socket: each seeds.
    EXPECT_EQ(ssl_seed_from_peer(s), 0);
    std::vector<std::string> out;
    bool blocked = false;
    R_BIO* sink = tls_test::new_sink(&out, &blocked);
    // One channel serves for both reading and writing.
    R_SSL_set_bio(s, sink, sink);
    EXPECT_EQ(ssl_seed_from_peer(s), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Puts a socket channel in place of the sink, the third kind of channel to seed from.
    ASSERT_EQ(R_SSL_set_fd(s, pair[0]), 1);
    EXPECT_EQ(ssl_seed_from_peer(s), 0);
    R_SSL_free(s);
    R_SSL_CTX_free(ctx);
    // The test closes both ends itself, after the connection that used pair[0] is gone.
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
