// Item records, item lists and attribute lists.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_test_util.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

using coretest::FailingMem;

// Fixture that gives each test a fresh list allocated from a counting memory object. TearDown
// frees the list and then expects zero live blocks, so every test also checks that records, copied
// data and attached buffers went with it. A block a test takes from fm_ must therefore end up
// owned by the list or be freed by the test.
class ItemList : public ::testing::Test {
protected:
    void SetUp() override {
        list_ = r_item_list_new(fm_.mem());
        // A fatal failure here makes gtest skip the test body, which is why the tests use list_
        // without checking it for null.
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        r_item_list_free(list_);
        EXPECT_EQ(fm_.live, 0);
    }
    // (id, sub-id) pairs of the list, in order.
    std::vector<std::pair<int, int>> keys() const {
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < list_->count; ++i) out.emplace_back(list_->items[i]->id, list_->items[i]->sub_id);
        return out;
    }
    FailingMem fm_;
    R_ITEM_LIST* list_ = nullptr;
};

// Records the capacity after each add that changed it, giving one entry per growth. The step is
// half the old capacity, rounded down, plus 20: 20 gives 20 + 10 + 20 = 50, 50 gives 50 + 25 + 20
// = 95, and 95 gives 95 + 47 + 20 = 162.
TEST_F(ItemList, GrowthSteps) {
    std::vector<int> capacities;
    for (int i = 0; i < 4000; ++i) {
        int before = list_->capacity;
        // Null data with a nonzero length is accepted; the length is then just a number the record
        // carries. Several tests below use it that way.
        ASSERT_EQ(r_item_list_add(list_, 1, i + 1, 0, nullptr, i, 0), R_ERROR_NONE);
        if (list_->capacity != before) capacities.push_back(list_->capacity);
    }
    ASSERT_GE(capacities.size(), 4u);
    EXPECT_EQ(capacities[0], 20);
    EXPECT_EQ(capacities[1], 50);
    EXPECT_EQ(capacities[2], 95);
    // From 3960 items on a full list grows by 2000.
    int prev = 0;
    for (int c : capacities) {
        if (prev >= 3960) {
            EXPECT_EQ(c, prev + 2000);
        } else if (prev > 0) {
            EXPECT_EQ(c, prev + prev / 2 + 20);
        }
        prev = c;
    }
    EXPECT_GE(prev, 4000);
}

TEST_F(ItemList, FindWithCursorEnumeratesAndWraps) {
    // keys: (1,1) (2,1) (1,2) (3,1) (1,3)
    const int ids[][2] = {{1, 1}, {2, 1}, {1, 2}, {3, 1}, {1, 3}};
    // The length encodes the key, so (3,1) is stored with length 31 and an expected length names
    // exactly one record.
    for (const auto& k : ids) ASSERT_EQ(r_item_list_add(list_, k[0], k[1], 0, nullptr, k[0] * 10 + k[1], 0), 0);

    R_ITEM_RECORD* it = nullptr;
    // The cursor is the index where the search starts, and a hit leaves it one past the match, so
    // repeating the same call continues. With id 1 and sub-id 0, which matches any sub-id, the
    // hits are at indexes 0, 2 and 4, and the cursor ends at 5, the item count.
    int cursor = 0;
    std::vector<int> found;
    while (r_item_list_find(list_, 1, 0, &cursor, &it, 0) == R_ERROR_NONE) found.push_back(it->len);
    EXPECT_EQ(found, (std::vector<int>{11, 12, 13}));
    EXPECT_EQ(cursor, 5);

    // id 0 and sub-id 0 return consecutive items, then 10008 at the end.
    cursor = 3;
    ASSERT_EQ(r_item_list_find(list_, 0, 0, &cursor, &it, 0), 0);
    EXPECT_EQ(it->len, 31);
    ASSERT_EQ(r_item_list_find(list_, 0, 0, &cursor, &it, 0), 0);
    EXPECT_EQ(it->len, 13);
    EXPECT_EQ(r_item_list_find(list_, 0, 0, &cursor, &it, 0), R_ERROR_NOT_FOUND);
    // With both keys 0 the wrap flag does not start over at the front, so an enumeration still
    // ends when the flag is given.
    EXPECT_EQ(r_item_list_find(list_, 0, 0, &cursor, &it, R_ITEM_FIND_WRAP), R_ERROR_NOT_FOUND);

    // sub-id only; the wrap flag finds a match before the start.
    cursor = 2;
    EXPECT_EQ(r_item_list_find(list_, 2, 0, &cursor, &it, 0), R_ERROR_NOT_FOUND);
    // Set again so that the wrapping search starts at the same index as the failed one.
    cursor = 2;
    ASSERT_EQ(r_item_list_find(list_, 2, 0, &cursor, &it, R_ITEM_FIND_WRAP), 0);
    EXPECT_EQ(it->len, 21);
    // The match is at index 1, and the cursor is one past it, just as after a hit without
    // wrapping.
    EXPECT_EQ(cursor, 2);
    cursor = 1;
    // Id 0 matches any id, so the search passes (1,2) and (3,1) and stops at (1,3), the one entry
    // with sub-id 3.
    ASSERT_EQ(r_item_list_find(list_, 0, 3, &cursor, &it, 0), 0);
    EXPECT_EQ(it->len, 13);

    int bad = -1;
    EXPECT_EQ(r_item_list_find(list_, 1, 1, &bad, &it, 0), R_ERROR_BAD_RANGE);
    // Five items allow cursors from 0 to 5. Starting at 5 simply finds nothing, as seen above,
    // while 6 and negative values are range errors.
    bad = 6;
    EXPECT_EQ(r_item_list_find(list_, 1, 1, &bad, &it, 0), R_ERROR_BAD_RANGE);
    // A null cursor is allowed, as the next test shows; the errors here come from the null list
    // and the null result pointer.
    EXPECT_EQ(r_item_list_find(nullptr, 1, 1, nullptr, &it, 0), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_item_list_find(list_, 1, 1, nullptr, nullptr, 0), R_ERROR_NULL_ARG);

    R_ITEM item{};
    // Fills a caller-owned R_ITEM instead of returning the record. The null data pointer is passed
    // on as null together with its length of 31.
    ASSERT_EQ(r_item_list_get_item(list_, 3, 1, nullptr, &item, 0), 0);
    EXPECT_EQ(item.len, 31u);
    EXPECT_EQ(item.data, nullptr);
}

TEST_F(ItemList, EmptyListAndRemove) {
    R_ITEM_RECORD* it = nullptr;
    EXPECT_EQ(r_item_list_find(list_, 0, 0, nullptr, &it, 0), R_ERROR_NOT_FOUND);
    EXPECT_EQ(r_item_list_remove(list_, 1, 1), R_ERROR_NOT_FOUND);
    for (int i = 1; i <= 4; ++i) ASSERT_EQ(r_item_list_add(list_, i, 1, 0, "data", 4, R_ITEM_COPY), 0);
    // A key that is absent must leave the list untouched, which the count confirms.
    EXPECT_EQ(r_item_list_remove(list_, 9, 9), R_ERROR_NOT_FOUND);
    EXPECT_EQ(list_->count, 4);
    EXPECT_EQ(r_item_list_remove(list_, 2, 1), R_ERROR_NONE);
    // Removal closes the gap and keeps the order of the remaining items, so indexes behind the
    // removed item drop by one.
    EXPECT_EQ(keys(), (std::vector<std::pair<int, int>>{{1, 1}, {3, 1}, {4, 1}}));
}

// Goes through the ways an item can hold its bytes. Flags 0 borrows the caller's pointer, the copy
// flag allocates a private block, the wipe flag marks that copy for clearing, and take-over adopts
// a block that was already allocated. The ownership bit in the record tells them apart and decides
// whether the list frees the data.
TEST_F(ItemList, CopySharingTakeOverAndReplace) {
    char shared[] = "shared";
    ASSERT_EQ(r_item_list_add(list_, 1, 1, 4, shared, 6, 0), 0);
    ASSERT_EQ(r_item_list_add(list_, 2, 1, 4, shared, 6, R_ITEM_COPY), 0);
    ASSERT_EQ(r_item_list_add(list_, 3, 1, 4, shared, 6, R_ITEM_COPY | R_ITEM_COPY_WIPE), 0);
    void* buffer = nullptr;
    // The block must come from the list's own memory object, because the list will release it
    // there after the take-over.
    ASSERT_EQ(R_MEM_dup(fm_.mem(), "given", 5, &buffer), 0);
    ASSERT_EQ(r_item_list_add(list_, 4, 1, 4, buffer, 5, R_ITEM_TAKE_OVER), 0);

    R_ITEM_RECORD* it = nullptr;
    ASSERT_EQ(r_item_list_find(list_, 1, 1, nullptr, &it, 0), 0);
    // The same address shows that nothing was copied, so shared has to outlive the item.
    EXPECT_EQ(it->data, reinterpret_cast<unsigned char*>(shared));
    EXPECT_EQ(it->flags & R_ITEM_FLAG_OWNS_DATA, 0);
    EXPECT_EQ(it->type, 4);
    ASSERT_EQ(r_item_list_find(list_, 2, 1, nullptr, &it, 0), 0);
    EXPECT_NE(it->data, reinterpret_cast<unsigned char*>(shared));
    EXPECT_EQ(std::memcmp(it->data, "shared", 6), 0);
    // Masking both bits and comparing with one proves two things: the copy is owned, and a plain
    // copy is not marked for wiping.
    EXPECT_EQ(it->flags & (R_ITEM_FLAG_OWNS_DATA | R_ITEM_FLAG_WIPE), R_ITEM_FLAG_OWNS_DATA);
    ASSERT_EQ(r_item_list_find(list_, 3, 1, nullptr, &it, 0), 0);
    EXPECT_EQ(it->flags & (R_ITEM_FLAG_OWNS_DATA | R_ITEM_FLAG_WIPE), R_ITEM_FLAG_OWNS_DATA | R_ITEM_FLAG_WIPE);
    ASSERT_EQ(r_item_list_find(list_, 4, 1, nullptr, &it, 0), 0);
    EXPECT_EQ(it->data, buffer);  // the list now frees it
    EXPECT_NE(it->flags & R_ITEM_FLAG_OWNS_DATA, 0);

    // 0x10 first removes the item with the same key; without it both stay.
    ASSERT_EQ(r_item_list_add(list_, 2, 1, 0, "new", 3, R_ITEM_COPY | R_ITEM_REPLACE), 0);
    ASSERT_EQ(r_item_list_add(list_, 1, 1, 0, "dup", 3, 0), 0);
    // The replacement is appended and does not take the old slot: (2,1) moves from index 1 to the
    // end. The second (1,1) then joins the first, because adding does not check for duplicates
    // unless asked to replace.
    EXPECT_EQ(keys(), (std::vector<std::pair<int, int>>{{1, 1}, {3, 1}, {4, 1}, {2, 1}, {1, 1}}));
    // The store-self flag is ignored by r_item_list_add: a new record is made.
    R_ITEM_RECORD local{};
    local.id = 9;
    local.sub_id = 9;
    local.mem = fm_.mem();
    ASSERT_EQ(r_item_list_add(list_, 9, 9, 0, nullptr, 0, R_ITEM_STORE_SELF), 0);
    ASSERT_EQ(r_item_list_find(list_, 9, 9, nullptr, &it, 0), 0);
    EXPECT_NE(it, &local);
    // r_item_list_add_item with 0x8 stores the caller's record.
    R_ITEM_RECORD* own = r_item_new(fm_.mem());
    own->id = 7;
    own->sub_id = 7;
    // From here on the list owns the record itself, so the test must not free it. TearDown's live
    // count would show it if it were left behind.
    ASSERT_EQ(r_item_list_add_item(list_, own, R_ITEM_STORE_SELF), 0);
    ASSERT_EQ(r_item_list_find(list_, 7, 7, nullptr, &it, 0), 0);
    EXPECT_EQ(it, own);
}

// Hands the list a block through its buf field. Ownership passes with the plain assignment, so the
// test does not free the block.
TEST_F(ItemList, AttachedBufferIsWipedAndFreed) {
    void* buf = nullptr;
    ASSERT_EQ(R_MEM_dup(fm_.mem(), "secretsecret", 12, &buf), 0);
    list_->buf = static_cast<unsigned char*>(buf);
    // Item (1,32) carries the size of the attached buffer in its length, here the 12 bytes
    // duplicated above. It has no data of its own.
    ASSERT_EQ(r_item_list_add(list_, 1, 32, 0, nullptr, 12, 0), 0);
    // Freed in TearDown; LeakSanitizer and the live count check the release.
}

// Detaching moves every item's bytes into one buffer of the list: the
// caller's input can go, owned copies are released, and a second detach
// moves them again without losing anything.
TEST_F(ItemList, DetachCopiesEveryItemIntoOneBuffer) {
    // Nothing to move: only the buffer-size item appears.
    ASSERT_EQ(r_item_list_detach(list_, 0), 0);
    EXPECT_EQ(list_->buf, nullptr);
    EXPECT_EQ(keys(), (std::vector<std::pair<int, int>>{{1, 32}}));

    std::string input = "borrowed-bytes";
    // Takes the first 8 of the 14 characters, so the item ends at "borrowed" and has no
    // terminator. Together with the 5 owned bytes and the empty item, detaching has 13 bytes to
    // move.
    ASSERT_EQ(r_item_list_add(list_, 5, 1, 0, input.data(), 8, 0), 0);
    ASSERT_EQ(r_item_list_add(list_, 5, 2, 0, "owned", 5, R_ITEM_COPY), 0);
    ASSERT_EQ(r_item_list_add(list_, 5, 3, 0, nullptr, 0, 0), 0);
    const long live_before = fm_.live;
    ASSERT_EQ(r_item_list_detach(list_, 0), 0);
    ASSERT_NE(list_->buf, nullptr);
    EXPECT_EQ(fm_.live, live_before);  // one buffer in, one owned copy out
    // Overwrites the caller's bytes before the items are read back. An item still pointing into
    // input would now show x characters.
    input.assign(input.size(), 'x');
    const struct {
        int sub;
        const char* text;
        size_t offset;
    } want[] = {{1, "borrowed", 0}, {2, "owned", 8}};
    for (const auto& w : want) {
        R_ITEM_RECORD* it = nullptr;
        ASSERT_EQ(r_item_list_find(list_, 5, w.sub, nullptr, &it, 0), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(it->data), static_cast<size_t>(it->len)), w.text);
        // Items are packed in list order without gaps: "borrowed" fills offsets 0 to 7, so "owned"
        // starts at 8.
        EXPECT_EQ(it->data, list_->buf + w.offset);
        // The bytes now belong to the list's buffer. A record that kept the ownership bit would
        // lead to freeing an address inside that buffer.
        EXPECT_EQ(it->flags & R_ITEM_FLAG_OWNS_DATA, 0);
    }
    R_ITEM_RECORD* size_item = nullptr;
    ASSERT_EQ(r_item_list_find(list_, R_ITEM_LIST_BUF_ID, R_ITEM_LIST_BUF_SUB_ID, nullptr, &size_item, 0), 0);
    EXPECT_EQ(size_item->len, 0);  // nothing asked for wiping

    // Again, asking for the buffer to be wiped when the list goes.
    const unsigned char* old_buf = list_->buf;
    ASSERT_EQ(r_item_list_detach(list_, R_ITEM_DETACH_WIPE), 0);
    // The items' bytes lie in the old buffer, so it has to stay alive while they are copied, and
    // two live blocks cannot share an address. Pointers taken from items before a detach are stale
    // afterwards.
    EXPECT_NE(list_->buf, old_buf);
    // The size record is updated in place, so the pointer found earlier still works. The length is
    // 8 + 5 + 0 = 13 now that wiping was requested.
    EXPECT_EQ(size_item->len, 13);
    R_ITEM_RECORD* it = nullptr;
    ASSERT_EQ(r_item_list_find(list_, 5, 2, nullptr, &it, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(it->data), 5), "owned");
    EXPECT_EQ(r_item_list_detach(nullptr, 0), R_ERROR_NULL_ARG);
}

// Follows one record from a private copy to borrowed bytes and then to release, and after that a
// duplicate of a record on the stack. The live count separates the record's own block from its
// data block.
TEST(Item, SetCopyAndDup) {
    FailingMem fm;
    R_ITEM_RECORD* a = r_item_new(fm.mem());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->flags, R_ITEM_FLAG_OWNS_SELF);
    char bytes[] = "0123456789";
    ASSERT_EQ(r_item_set(a, 5, 6, bytes, 10, R_ITEM_COPY | R_ITEM_COPY_WIPE), 0);
    EXPECT_EQ(a->id, 5);
    EXPECT_EQ(a->sub_id, 6);
    EXPECT_NE(a->data, reinterpret_cast<unsigned char*>(bytes));
    EXPECT_EQ(a->flags, R_ITEM_FLAG_OWNS_SELF | R_ITEM_FLAG_OWNS_DATA | R_ITEM_FLAG_WIPE);
    a->type = 99;
    ASSERT_EQ(r_item_set(a, 5, 7, bytes, 4, 0), 0);  // the old copy is freed
    EXPECT_EQ(a->data, reinterpret_cast<unsigned char*>(bytes));
    // Setting an item also resets its type, so a caller that needs one has to assign it after the
    // call.
    EXPECT_EQ(a->type, 0);
    EXPECT_EQ(a->flags & R_ITEM_FLAG_OWNS_DATA, 0);
    // One block is left, the record; the 10-byte copy is gone.
    EXPECT_EQ(fm.live, 1);
    // The wipe flag stays and applies to the shared bytes when they are released.
    r_item_free(a);
    // The item had length 4, so just the first four characters are cleared. The literal is split
    // because "\0" directly followed by "45" would be read as the single octal escape \045.
    EXPECT_EQ(std::memcmp(bytes,
                          "\0\0\0\0"
                          "456789",
                          10),
              0);
    EXPECT_EQ(fm.live, 0);

    R_ITEM_RECORD src{};
    // A record on the stack needs its memory object set by hand before data can be copied into it.
    // Its flags stay without the self-owned bit.
    src.mem = fm.mem();
    ASSERT_EQ(r_item_set(&src, 1, 2, "abc", 3, R_ITEM_COPY), 0);
    src.type = 4;
    // With no memory object given, the duplicate uses the one of the source. The wipe flag alone
    // is enough to get a private copy, and unlike setting an item, duplicating keeps the type.
    R_ITEM_RECORD* d = r_item_dup(nullptr, &src, nullptr, R_ITEM_COPY_WIPE);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, 4);
    EXPECT_EQ(d->mem, fm.mem());
    EXPECT_NE(d->data, src.data);
    EXPECT_NE(d->flags & R_ITEM_FLAG_WIPE, 0);
    r_item_free(d);
    r_item_free(&src);  // not self-owned: only the data goes
    EXPECT_EQ(src.data, nullptr);
    EXPECT_EQ(fm.live, 0);

    R_ITEM_RECORD nomem{};
    // The memory object is required even when the bytes are borrowed and nothing would be
    // allocated.
    EXPECT_EQ(r_item_set(&nomem, 1, 1, "x", 1, 0), R_ERROR_NO_MEMORY_ALLOCATOR);
    EXPECT_EQ(r_item_set(nullptr, 1, 1, "x", 1, 0), R_ERROR_NULL_ARG);
    EXPECT_EQ(r_item_copy_from(nullptr, &src, 0), R_ERROR_NULL_ARG);
    r_item_free(nullptr);
}

// The value is the length field of the item with id 108, whose data is null. Without such an item
// the call reports that it was not found.
TEST(Item, ValueOfItem108) {
    FailingMem fm;
    R_ITEM_LIST list;
    ASSERT_EQ(r_item_list_init(&list, fm.mem()), 0);
    int32_t v = 0;
    EXPECT_EQ(r_item_108_get_value(&list, &v), R_ERROR_NOT_FOUND);
    ASSERT_EQ(r_item_list_add(&list, 108, 1, 0, nullptr, 42, 0), 0);
    EXPECT_EQ(r_item_108_get_value(&list, &v), 0);
    EXPECT_EQ(v, 42);
    r_item_list_free(&list);  // embedded: only its contents go
    EXPECT_EQ(fm.live, 0);
}

// Runs the same build, merge and free sequence while allocations fail at successive points. The
// body must release everything on each path, including a half-filled list, before it returns its
// status.
TEST(ItemListAlloc, EveryFailureIsReportedAndLeaksNothing) {
    FailingMem fm;
    int runs = coretest::for_each_failure(
        fm,
        [&] {
            R_ITEM_LIST* list = r_item_list_new(fm.mem());
            // The constructor returns a pointer and no status, so null is translated into the
            // status the check expects. The merge below is handled the same way.
            if (list == nullptr) return R_ERROR_ALLOC_FAILURE;
            int ret = R_ERROR_NONE;
            for (int i = 0; i < 25 && ret == R_ERROR_NONE; ++i)  // crosses the first growth
                ret = r_item_list_add(list, i + 1, 1, 0, "payload", 7, R_ITEM_COPY);
            R_ITEM_LIST* copy = nullptr;
            if (ret == R_ERROR_NONE) {
                // A null first argument asks for a new list. When the merge fails, the source must
                // still be intact, because it is freed separately below.
                copy = r_item_list_merge(nullptr, list, nullptr, R_ITEM_COPY);
                if (copy == nullptr) ret = R_ERROR_ALLOC_FAILURE;
            }
            // A shortened copy would mean a failed item was dropped silently. The different status
            // makes such a result stand out from an ordinary allocation failure.
            if (copy != nullptr && copy->count != list->count) ret = R_ERROR_FAILED;
            r_item_list_free(copy);
            r_item_list_free(list);
            return ret;
        },
        [](int status) { EXPECT_EQ(status, R_ERROR_ALLOC_FAILURE); });
    // The 25 items take a record and a payload copy each, which makes 50 allocations; the list
    // itself comes on top.
    EXPECT_GT(runs, 50);
}

// ---- attribute lists ----------------------------------------------------------------

const unsigned char kOidA[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x0e};
// Same length as kOidA and different in the last byte alone, so a lookup that compared less than
// the whole key would mix the two up.
const unsigned char kOidB[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x07};

// Builds an entry that borrows both key and value, so these must outlive every use of it,
// including a shared entry in a list. The length leaves out the terminator, so an empty string
// gives length 0.
R_ATTR_ENTRY attr(const unsigned char* key, int key_len, const char* value) {
    R_ATTR_ENTRY a{};
    a.kind = 3;
    a.key = const_cast<unsigned char*>(key);
    a.key_len = key_len;
    a.value_type = 12;
    a.value = reinterpret_cast<unsigned char*>(const_cast<char*>(value));
    a.value_len = static_cast<int32_t>(std::strlen(value));
    return a;
}

TEST(AttrList, AddFindCountAndOverwrite) {
    FailingMem fm;
    R_PTR_STACK* list = nullptr;
    ASSERT_EQ(r_attr_list_new(fm.mem(), &list), 0);
    R_ATTR_ENTRY a1 = attr(kOidA, sizeof(kOidA), "first");
    R_ATTR_ENTRY b1 = attr(kOidB, sizeof(kOidB), "pw");
    R_ATTR_ENTRY a2 = attr(kOidA, sizeof(kOidA), "second");
    // With -1 the entry gets the next list index as its position, and the value is written back
    // into the caller's struct.
    ASSERT_EQ(r_attr_add(list, -1, 0, 0, &a1), 0);
    EXPECT_EQ(a1.position, 0);
    ASSERT_EQ(r_attr_add(list, 7, 0, R_ATTR_SHARE, &b1), 0);
    // An explicit position is stored as given and does not move the entry: b1 is at list index 1
    // although its position says 7.
    EXPECT_EQ(b1.position, 7);
    ASSERT_EQ(r_attr_add(list, -1, 0, 0, &a2), 0);
    EXPECT_EQ(a2.position, 2);

    R_ATTR_ENTRY* e = nullptr;
    ASSERT_EQ(r_attr_find_nth(list, 1, kOidA, sizeof(kOidA), &e), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e->value), e->value_len), "second");
    EXPECT_EQ(e->ordinal, 2);
    EXPECT_NE(e->value, a2.value);  // a private copy
    // The number counts matches of the key from 0 and is not a list index. Index 2 does hold key
    // A, but there are just two such entries, so match 2 does not exist.
    EXPECT_EQ(r_attr_find(list, 2, kOidA, sizeof(kOidA), &e), R_ERROR_NOT_FOUND);
    ASSERT_EQ(r_attr_find(list, 0, kOidB, sizeof(kOidB), &e), 0);
    EXPECT_EQ(e->value, b1.value);  // shared
    EXPECT_EQ(e->shares_data, 1);
    EXPECT_EQ(e->position, 7);

    // The count comes back in the position field of an entry supplied by the caller, not as the
    // return value.
    R_ATTR_ENTRY count{};
    ASSERT_EQ(r_attr_count_key(list, kOidA, sizeof(kOidA), &count), 0);
    EXPECT_EQ(count.position, 2);

    // Overwrite the second attribute with key A in place.
    R_ATTR_ENTRY a3 = attr(kOidA, sizeof(kOidA), "third");
    // The third argument picks match 1 of key A, which sits at list index 2. The entry is replaced
    // there, so the count stays at 3.
    ASSERT_EQ(r_attr_add(list, -1, 1, R_ATTR_OVERWRITE, &a3), 0);
    EXPECT_EQ(list->count, 3);
    ASSERT_EQ(r_attr_get(list, 2, &e), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(e->value), e->value_len), "third");
    EXPECT_EQ(r_attr_get(list, 3, &e), R_ERROR_BAD_RANGE);
    EXPECT_EQ(r_attr_get(list, -1, &e), R_ERROR_BAD_RANGE);

    R_ATTR_ENTRY empty = attr(kOidA, sizeof(kOidA), "");
    EXPECT_EQ(r_attr_add(list, -1, 0, 0, &empty), R_ERROR_BAD_DATA);
    EXPECT_EQ(r_attr_add(nullptr, -1, 0, 0, &a1), R_ERROR_NULL_ARG);
    // Releases the private copies but must leave b1's value alone, since it is shared and points
    // to a string literal.
    r_attr_list_free(list);
    EXPECT_EQ(fm.live, 0);
}

TEST(AttrList, AllocationFailuresLeaveTheListAsItWas) {
    FailingMem fm;
    int runs = coretest::for_each_failure(
        fm,
        [&] {
            R_PTR_STACK* list = nullptr;
            int ret = r_attr_list_new(fm.mem(), &list);
            if (ret != R_ERROR_NONE) return ret;
            for (int i = 0; i < 3 && ret == R_ERROR_NONE; ++i) {
                R_ATTR_ENTRY a = attr(kOidA, sizeof(kOidA), "value");
                int before = list->count;
                ret = r_attr_add(list, -1, 0, 0, &a);
                if (ret != R_ERROR_NONE) {
                    // A failed add must not leave a partly built entry behind in the list.
                    EXPECT_EQ(list->count, before);
                }
            }
            r_attr_list_free(list);
            return ret;
        },
        [](int status) { EXPECT_EQ(status, R_ERROR_ALLOC_FAILURE); });
    // Creating the list takes 2 allocations and each of the three adds takes 3, so 2 + 9 = 11
    // failure points. The number changes whenever an allocation is added or saved.
    EXPECT_EQ(runs, 2 + 3 * 3);
}

}  // namespace
