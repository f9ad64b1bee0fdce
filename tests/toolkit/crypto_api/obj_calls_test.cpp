// The generic slot calls over toolkit objects, the key entry points over a
// key's method table, and operation parameters read from DER identifiers
// through the fixed per-class forms.
#include "crypto_api_util.h"

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "source/common/crypto/r_alg_params_int.h"
#include "source/common/crypto/r_obj_calls.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using crapi_test::TestCctx;

// An object whose slots record how they were called.
struct Probe {
    // The slot calls get only the object's address and find the method table at its start, so this
    // pointer has to stay the first member.
    const void* const* table;
    std::string calls;
    int refs = 1;
    // Length that slot3 reports for control 20015. The test raises it from 4 to 8 to see an answer
    // of the wrong size refused.
    int item_len = 4;
};
Probe* P(void* o) { return static_cast<Probe*>(o); }
int slot2(void* o) {
    P(o)->calls += "2;";
    return 0;
}
// Logs the command before answering, so refused commands show in the log as well. Refusing 20014
// pushes r_obj_get_ctrl_int on to 20015, which answers through an R_ITEM.
int slot3(void* o, int a, void* ptr) {
    P(o)->calls += "3:" + std::to_string(a) + ";";
    if (a == 20014) return R_ERROR_NOT_SUPPORTED;
    if (a == 20015) {
        // Read as a little-endian int the first four bytes give 7. The array holds eight bytes so
        // that an item_len of 8 still describes memory that exists.
        static unsigned char four[8] = {7, 0, 0, 0, 9, 9, 9, 9};
        *static_cast<R_ITEM*>(ptr) = {static_cast<unsigned int>(P(o)->item_len), four};
    }
    return 0;
}
int slot4(void* o, int id, void*) {
    P(o)->calls += "4:" + std::to_string(id) + ";";
    return 0;
}
// Three commands do more than log: 100 counts a reference, 10005 writes the sum of its inputs so
// that a lost or swapped-out argument changes the result, and 104 hands back an item. The rest
// succeed and leave arg alone.
int slot5(void* o, int cmd, int flag, void* arg) {
    P(o)->calls += "5:" + std::to_string(cmd) + ";";
    if (cmd == 100) ++P(o)->refs;
    if (cmd == 10005) {
        auto* a = static_cast<R_OBJ_AVAILABLE_ARG*>(arg);
        *a->result = a->cr_class + a->alg_id + a->flags;
    }
    if (cmd == 104) {
        // The flag comes back as the item's length, so asking with 2 yields the bytes 1, 2. A flag
        // above 3 would describe more than this array holds.
        static unsigned char data[3] = {1, 2, 3};
        *static_cast<R_ITEM*>(arg) = {static_cast<unsigned int>(flag), data};
    }
    return 0;
}
int slot7(void* o, int a, void*, int b) {
    P(o)->calls += "7:" + std::to_string(a) + "," + std::to_string(b) + ";";
    return 0;
}
int slot17(void* o, void*, void*) {
    P(o)->calls += "17;";
    return 0;
}
template <typename F>
const void* fp(F f) {
    // The slots have different signatures, so the table keeps them as untyped pointers and the
    // compiler can no longer check them. Each slot function must therefore have exactly the
    // signature its slot is called through.
    return reinterpret_cast<const void*>(f);
}
// The index is the slot number, so an entry can't be moved without changing which call reaches it.
// Slots the test has no call for stay null.
const void* const kTable[18] = {nullptr, nullptr,   fp(slot2), fp(slot3), fp(slot4), fp(slot5),
                                nullptr, fp(slot7), nullptr,   nullptr,   nullptr,   nullptr,
                                nullptr, nullptr,   nullptr,   nullptr,   nullptr,   fp(slot17)};
const void* const kEmptyTable[6] = {};

TEST(ObjCalls, EachCallReachesItsSlot) {
    Probe p{kTable, {}, 1, 4};
    EXPECT_EQ(r_obj_release(&p), 0);
    EXPECT_EQ(r_obj_release_checked(&p), 0);
    EXPECT_EQ(r_obj_ctrl(&p, 33, nullptr), 0);
    EXPECT_EQ(r_obj_retain(&p), 0);
    EXPECT_EQ(r_obj_add_ref(&p), 0);
    int out = 0;
    EXPECT_EQ(r_obj_get_info(&p, 2006, &out), 0);
    EXPECT_EQ(r_obj_call_method7(&p, 5, nullptr, 6), 0);
    EXPECT_EQ(r_obj_call_extended_op(&p, nullptr, &out), 0);
    // The trace tells apart calls that share a slot: both releases log a plain 2, while control,
    // retain and add-ref all land in slot 3 with 33, 0 and 1. It is compared here because the
    // calls below append to the same string.
    EXPECT_EQ(p.calls, "2;2;3:33;3:0;3:1;4:2006;7:5,6;17;");

    EXPECT_EQ(r_obj_available(&p, 1, 2, 3), 6) << "the answer of control 10005";
    // The reference is taken through control 100 in slot5, which moves refs from 1 to 2, and the
    // caller gets the same object back.
    EXPECT_EQ(r_obj_take_ref(&p), &p);
    EXPECT_EQ(p.refs, 2);
    unsigned char* data = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(r_obj_ctrl_get_item(&p, 2, &data, &len), 0);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(data[0], 1);
    ASSERT_EQ(r_obj_get_ctrl_int(&p, &out), 0) << "20014 refused, 20015 answers four bytes";
    EXPECT_EQ(out, 7);
    p.item_len = 8;
    // With item_len at 8, control 20015 still succeeds, but the call turns the answer down because
    // it isn't the size of an int.
    EXPECT_EQ(r_obj_get_ctrl_int(&p, &out), R_ERROR_NOT_SUPPORTED);

    // Null objects and values; empty slots where they are checked.
    EXPECT_EQ(r_obj_release(nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_obj_get_info(&p, 1, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_obj_call_extended_op(&p, nullptr, nullptr), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_obj_take_ref(nullptr), nullptr);
    Probe empty{kEmptyTable, {}, 1, 4};
    // Release goes through slot 2 and add-ref through slot 3, both null in this table. These two
    // calls report the gap as an error.
    EXPECT_EQ(r_obj_release_checked(&empty), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(r_obj_add_ref(&empty), R_ERROR_NOT_SUPPORTED);
}

// A key whose table answers type, size, context and memory, and a key
// context whose control 10003 makes keys.
struct KeyCtx;
struct Key {
    const void* const* table;
    int type;
    bool copy_fails;
    std::string* log;
    KeyCtx* ctx;
};
// The key that the context "creates" is a member, so nothing is allocated: each request returns
// the same address with its type overwritten, and its table and log must be set up beforehand.
struct KeyCtx {
    const void* const* table;
    Key made;
};
int keyRelease(void* k) {
    *static_cast<Key*>(k)->log += "free;";
    return 0;
}
// Stands in slot 3 of the key table. It rejects a nonzero flag, so the entry points must pass 0,
// and it has no case for the size, which is why R_PKEY_get_size gives 0.
int keyGet(void* k, int id, void* out, int flag) {
    auto* key = static_cast<Key*>(k);
    if (flag != 0) return R_ERROR_BAD_VALUE;
    switch (id) {
    case R_PKEY_INFO_ID_TYPE: *static_cast<int32_t*>(out) = key->type; return 0;
    case R_PKEY_INFO_ID_PKEY_CTX:
        if (!key->ctx) return R_ERROR_NOT_FOUND;
        *static_cast<KeyCtx**>(out) = key->ctx;
        return 0;
    case R_PKEY_INFO_ID_MEM: *static_cast<R_MEM**>(out) = nullptr; return 0;
    default: return R_ERROR_NOT_FOUND;
    }
}
// Copies no data and only logs the flags. Both keys share one log string, so a later release of
// the new key appears after the copy that failed.
int keyCopy(void* from, void* to, int flags) {
    auto* f = static_cast<Key*>(from);
    *f->log += "copy:" + std::to_string(flags) + ";";
    return f->copy_fails ? R_ERROR_FAILED : 0;
}
// The unary plus turns the lambda into a plain function pointer, which fp can cast. Release sits
// in slot 2, the getter in slot 3 and the copy in slot 6.
const void* const kKeyTable[7] = {nullptr, fp(+[](void) {}), fp(keyRelease), fp(keyGet), nullptr, nullptr, fp(keyCopy)};
int ctxCtrl(void* c, int cmd, int, void* arg) {
    auto* ctx = static_cast<KeyCtx*>(c);
    if (cmd != R_PKEY_CTX_CTRL_NEW_KEY) return R_ERROR_NOT_SUPPORTED;
    auto* req = static_cast<R_PKEY_NEW_REQUEST*>(arg);
    ctx->made.type = req->key_type;
    *req->out = reinterpret_cast<R_PKEY*>(&ctx->made);
    return 0;
}
const void* const kCtxTable[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, fp(ctxCtrl)};

TEST(ObjCalls, KeyEntryPointsUseTheKeysSlots) {
    std::string log;
    // The embedded key starts with type 0, so finding 178 in it after the copy proves that the
    // type was carried over from the source key.
    KeyCtx ctx{kCtxTable, {kKeyTable, 0, false, &log, nullptr}};
    Key key{kKeyTable, 178, false, &log, &ctx};
    auto* k = reinterpret_cast<R_PKEY*>(&key);
    EXPECT_EQ(R_PKEY_get_type(k), 178);
    EXPECT_EQ(R_PKEY_get_size(k), 0) << "unreadable size";
    EXPECT_EQ(R_PKEY_get_pkey_ctx(k), reinterpret_cast<R_PKEY_CTX*>(&ctx));
    EXPECT_EQ(R_PKEY_get_type(nullptr), -1);

    // A copy: a key of the same type from the key's context, filled by the
    // key's copy slot with the flags.
    R_PKEY* out = nullptr;
    ASSERT_EQ(R_PKEY_dup_ef(k, nullptr, 5, &out), 0);
    EXPECT_EQ(out, reinterpret_cast<R_PKEY*>(&ctx.made));
    EXPECT_EQ(ctx.made.type, 178);
    EXPECT_EQ(log, "copy:5;");
    // A failed copy releases the new key.
    key.copy_fails = true;
    // Cleared so that the null check below can't be met or missed because of the pointer left by
    // the successful copy.
    out = nullptr;
    EXPECT_EQ(R_PKEY_dup_ef(k, nullptr, 0, &out), R_ERROR_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(log, "copy:5;copy:0;free;");

    EXPECT_EQ(R_PKEY_dup_ef(nullptr, nullptr, 0, &out), R_ERROR_NULL_ARG);
    // keyGet answers "not found" for this key's context, and the copy reports that as a null
    // argument before any key is made.
    Key orphan{kKeyTable, 6, false, &log, nullptr};
    EXPECT_EQ(R_PKEY_dup_ef(reinterpret_cast<R_PKEY*>(&orphan), nullptr, 0, &out), R_ERROR_NULL_ARG)
        << "a key without a key context";
    EXPECT_EQ(R_PKEY_new_ef(nullptr, nullptr, 6, &out), R_ERROR_NULL_ARG);
    ASSERT_EQ(R_PKEY_new_ef(reinterpret_cast<R_PKEY_CTX*>(&ctx), nullptr, 116, &out), 0);
    EXPECT_EQ(R_PKEY_get_type(out), 116);
}

class FromAlgId : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        list = {r_cr_class_item(2), r_cr_class_item(3), r_cr_class_item(6), &r_alg_params_item};
        for (const R_RES_ITEM* const* h = r_alg_params_handler_items; *h; ++h) list.push_back(*h);
        // The handler array above is walked up to a null pointer, and the list handed to the
        // library context is ended the same way.
        list.push_back(nullptr);
        ASSERT_EQ(R_LIB_CTX_new(list.data(), 0, &lib), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
    }
    void TearDown() override {
        // Checked before the library context goes away: a reference taken while reading an
        // identifier and not returned by R_ALG_PARAMS_free would leave the count above 1.
        EXPECT_EQ(cctx.refs, 1);
        R_LIB_CTX_delete(lib);
    }
    std::vector<const R_RES_ITEM*> list;
    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    TestCctx cctx{};
};

TEST_F(FromAlgId, FixedFormsReadTheirClassesIdentifiers) {
    // SEQUENCE { sha256 } and SEQUENCE { sha256WithRSAEncryption, NULL }.
    const unsigned char sha256[] = {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    // The outer length 0x0d is 13: two header bytes and nine content bytes for the OID, plus two
    // for the NULL. The digest identifier has no NULL and so says 0x0b, which is 11.
    const unsigned char sig[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
    R_ALG_PARAMS* p = nullptr;
    ASSERT_EQ(r_cr_digest_from_algid(&cctx.base, nullptr, sha256, sizeof sha256, nullptr, &p), 0);
    int alg = 0;
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_ALG_ID, &alg), 0);
    EXPECT_EQ(alg, 162);
    R_ALG_PARAMS_free(p);
    ASSERT_EQ(r_cr_sig_from_algid(&cctx.base, nullptr, sig, sizeof sig, nullptr, &p), 0);
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_ALG_ID, &alg), 0);
    EXPECT_EQ(alg, 130);
    R_ALG_PARAMS_free(p);
    EXPECT_EQ(r_cr_digest_from_algid(&cctx.base, nullptr, sig, sizeof sig, nullptr, &p), R_ERROR_NOT_FOUND)
        << "a signature OID is not in the digest table";

    // Trailing input: refused without a consumed pointer, counted with one.
    std::vector<unsigned char> more(sha256, sha256 + sizeof sha256);
    // The SEQUENCE still ends after 13 bytes, so the buffer is now 14 bytes long with one byte
    // that belongs to nothing.
    more.push_back(0x00);
    EXPECT_EQ(
        r_cr_digest_from_algid(&cctx.base, nullptr, more.data(), static_cast<unsigned int>(more.size()), nullptr, &p),
        R_ERROR_BAD_DATA);
    unsigned int used = 0;
    ASSERT_EQ(
        r_cr_digest_from_algid(&cctx.base, nullptr, more.data(), static_cast<unsigned int>(more.size()), &used, &p), 0);
    // The count covers the SEQUENCE with its header, 13 bytes, and leaves out the extra byte, so a
    // caller can go on reading from there.
    EXPECT_EQ(used, sizeof sha256);
    R_ALG_PARAMS_free(p);
    EXPECT_EQ(r_cr_from_algid(nullptr, nullptr, 3, nullptr, nullptr, 0, sha256, sizeof sha256, nullptr, &p),
              R_ERROR_NULL_ARG);
}

}  // namespace
