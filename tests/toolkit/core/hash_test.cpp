// Hash tables: growth and shrinking by single buckets, replacement, and no
// record lost by any split or merge.
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/lhash.h>

#include "core_test_util.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_hash_int.h"
#include "crypto_kernel/core/r_hash_table.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

using coretest::FailingMem;

// The string hash written out from its definition, with 64-bit arithmetic
// so that a shift of 0 needs no special case.
uint32_t reference_string_hash(const char* text) {
    if (text == nullptr || *text == 0) return 0;
    uint64_t hash = 0;
    uint64_t pos = 1;
    for (const char* c = text; *c; ++c, ++pos) {
        // Going through signed char gives the same sign extension whether or not plain char is
        // signed. For "a" at position 1 the value is 0x61 | 0x100 = 0x161, and the shift below is
        // (0x161 ^ 0x58) & 15 = 9.
        uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(static_cast<signed char>(*c))) |
                     static_cast<uint32_t>(pos * 256);
        unsigned shift = (v ^ (v >> 2)) & 15;
        // Rotates left within 32 bits. hash stays below 2^32, so with a shift of 0 the right-hand
        // part is 0 and the value is unchanged.
        hash = ((hash << shift) | (hash >> (32 - shift))) & 0xffffffffu;
        hash ^= static_cast<uint32_t>(static_cast<uint64_t>(v) * v);
    }
    return static_cast<uint32_t>(hash ^ (hash >> 16));
}

TEST(HashString, MatchesItsDefinition) {
    EXPECT_EQ(r_hash_string(nullptr), 0u);
    EXPECT_EQ(r_hash_string(""), 0u);
    const char* texts[] = {"a", "ab", "hello world", "\x80", "\xff\xfe", "caf\xc3\xa9", "0123456789abcdef0123"};
    for (const char* t : texts) EXPECT_EQ(r_hash_string(t), reference_string_hash(t)) << t;
    // Sign extension: 0x80 mixes as 0xFFFFFF80 | 0x100, not as 0x180.
    uint32_t v = 0xFFFFFF80u | 0x100u;
    // For one character the rotation acts on 0, so only the square is left. v is 0xFFFFFF80, or
    // -128 modulo 2^32, so the square is 0x4000 and folding the high half in leaves it at 0x4000.
    uint32_t expect = v * v;
    EXPECT_EQ(r_hash_string("\x80"), expect ^ (expect >> 16));
}

TEST(HashString, AgreesWithLibcryptoOnAsciiText) {
    // libcrypto's string hash mixes the same way; for ASCII text shorter than
    // 256 characters its products stay below 2^32, so the results coincide.
    std::mt19937 rng(7);
    for (int n = 0; n < 500; ++n) {
        // Lengths stay between 1 and 200 and characters between 1 and 127, so no zero byte ends
        // the text early and the limits stated above hold.
        std::string text(1 + rng() % 200, ' ');
        for (char& c : text) c = static_cast<char>(1 + rng() % 127);
        EXPECT_EQ(r_hash_string(text.c_str()), static_cast<uint32_t>(OPENSSL_LH_strhash(text.c_str()))) << text;
    }
}

// The key is the first member, so a pointer to a record is also a pointer to its string. The
// tables made without hash and compare functions depend on this.
struct Rec {
    char key[16];
};

class HashTable : public ::testing::Test {
protected:
    void TearDown() override {
        // The table must go before the count is checked. Its records belong to recs_ and do not
        // come from fm_, so the count covers only the table's own blocks.
        r_hash_table_free(table_);
        EXPECT_EQ(fm_.live, 0);
    }
    Rec* make(int i) {
        // The table keeps bare pointers, so each record is allocated separately; storing records
        // directly in the vector would move them as it grows.
        recs_.push_back(std::make_unique<Rec>());
        std::snprintf(recs_.back()->key, sizeof(recs_.back()->key), "key-%d", i);
        return recs_.back().get();
    }
    FailingMem fm_;
    R_HASH_TABLE* table_ = nullptr;
    std::vector<std::unique_ptr<Rec>> recs_;
};

TEST_F(HashTable, GrowsOneBucketAfterTheLoadReachesTwo) {
    table_ = r_hash_table_new(fm_.mem(), nullptr, nullptr);
    ASSERT_NE(table_, nullptr);
    EXPECT_EQ(table_->used, 8u);
    EXPECT_EQ(table_->allocated, 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r_hash_table_insert(table_, make(i)), nullptr);
    EXPECT_EQ(table_->used, 8u);
    EXPECT_EQ(table_->records, 16u);
    // The load is checked before the record is added: the sixteenth insert still saw 15 records in
    // 8 buckets, while this one sees 16 / 8 = 2 and splits one bucket.
    r_hash_table_insert(table_, make(16));
    EXPECT_EQ(table_->used, 9u);
    EXPECT_EQ(table_->stats.buckets_added, 1u);
}

TEST_F(HashTable, EqualKeyReplacesAndReturnsTheStoredRecord) {
    table_ = r_hash_table_new(fm_.mem(), nullptr, nullptr);
    Rec* first = make(1);
    Rec* twin = make(1);
    EXPECT_EQ(r_hash_table_insert(table_, first), nullptr);
    EXPECT_EQ(r_hash_table_insert(table_, twin), first);
    EXPECT_EQ(table_->records, 1u);
    EXPECT_EQ(r_hash_table_lookup(table_, "key-1"), twin);
    EXPECT_EQ(r_hash_table_delete(table_, "key-2"), nullptr);  // absent: nothing changes
    EXPECT_EQ(table_->records, 1u);
    EXPECT_EQ(r_hash_table_delete(table_, "key-1"), twin);
    EXPECT_EQ(r_hash_table_lookup(table_, "key-1"), nullptr);
}

TEST_F(HashTable, SplitsAndMergesKeepEveryRecord) {
    table_ = r_hash_table_new(fm_.mem(), nullptr, nullptr);
    std::mt19937 rng(12345);
    std::map<std::string, Rec*> model;
    const int kKeys = 3000;
    std::vector<Rec*> pool;
    for (int i = 0; i < kKeys; ++i) pool.push_back(make(i));
    uint32_t min_used_after_shrink = ~0u;
    for (int step = 0; step < 30000; ++step) {
        // Phases that mostly grow, then mostly shrink, so that levels are
        // completed and undone several times.
        bool grow = (step / 5000) % 2 == 0;
        Rec* r = pool[rng() % kKeys];
        // A growing phase inserts in about 8 of 10 steps and a shrinking phase in about 2 of 10,
        // because the comparison with grow turns the odds round.
        if ((rng() % 10 < 8) == grow) {
            r_hash_table_insert(table_, r);
            // Null from an insert can mean a new key or a failure, so only the error flag tells
            // whether the model may take the record.
            ASSERT_EQ(r_hash_table_error(table_), 0);
            model[r->key] = r;
        } else {
            void* got = r_hash_table_delete(table_, r->key);
            auto it = model.find(r->key);
            ASSERT_EQ(got, it == model.end() ? nullptr : it->second);
            if (it != model.end()) model.erase(it);
            // Counting starts once a bucket has been removed; before that the table may still have
            // its initial 8 buckets, which would break the floor of 16 checked below.
            if (table_->stats.buckets_removed > 0)
                min_used_after_shrink = std::min(min_used_after_shrink, table_->used);
        }
        ASSERT_EQ(table_->records, model.size());
        if (step % 997 == 0) {
            for (const auto& kv : model) ASSERT_EQ(r_hash_table_lookup(table_, kv.first.c_str()), kv.second);
        }
    }
    EXPECT_GT(table_->stats.levels_completed, 2u);
    EXPECT_GT(table_->stats.levels_undone, 0u);
    EXPECT_GE(min_used_after_shrink, 16u);

    // The walk visits every stored record exactly once.
    std::multiset<const void*> seen;
    r_hash_table_walk(
        table_, [](void* rec, void* arg) { static_cast<std::multiset<const void*>*>(arg)->insert(rec); }, &seen);
    // Equal sizes together with a count of one for each record in the model rule out skipped,
    // repeated and foreign records.
    ASSERT_EQ(seen.size(), model.size());
    for (const auto& kv : model) EXPECT_EQ(seen.count(kv.second), 1u);
}

TEST_F(HashTable, FailedGrowthAndShrinkLoseNothing) {
    table_ = r_hash_table_new(fm_.mem(), nullptr, nullptr);
    std::set<Rec*> stored;
    // Fill until the bucket array has to double, with that doubling failing.
    int i = 0;
    // Stops when the next insert must double the array: split has reached the last bucket of the
    // level, and the load, counted in 256ths, is at least 512, or two records per bucket.
    for (; table_->split + 1 < table_->base || table_->records * 256 / table_->used < 512; ++i) {
        Rec* r = make(i);
        r_hash_table_insert(table_, r);
        stored.insert(r);
    }
    fm_.arm(1);
    Rec* refused = make(i);
    EXPECT_EQ(r_hash_table_insert(table_, refused), nullptr);
    EXPECT_EQ(r_hash_table_error(table_), 1);
    EXPECT_EQ(r_hash_table_lookup(table_, refused->key), nullptr);
    fm_.disarm();
    for (Rec* r : stored) ASSERT_EQ(r_hash_table_lookup(table_, r->key), r);

    // Grow well past one level, then delete until a halving of the bucket
    // array is due while the bucket it empties holds records, and make that
    // halving fail.
    for (int j = i + 1; j < i + 2000; ++j) {
        Rec* r = make(j);
        r_hash_table_insert(table_, r);
        stored.insert(r);
    }
    bool shrink_failed = false;
    while (!stored.empty()) {
        Rec* victim = *stored.begin();
        // With split at 0, removing a bucket means going back one level and halving the array.
        // records - 1 is the count after the coming delete: 33 records in 32 buckets give 32 * 256
        // / 32 = 256, so the halving is due.
        bool halving_due = table_->split == 0 && table_->used > 16 &&
                           static_cast<uint64_t>(table_->records - 1) * 256 / table_->used <= 256;
        bool inject = false;
        // The last bucket is the one merged away. It must hold records, or a failed halving could
        // not show whether they were lost.
        if (halving_due && !shrink_failed && table_->buckets[table_->base - 1] != nullptr) {
            for (Rec* r : stored) {  // a victim outside the bucket that is merged away
                // While split is 0, the hash modulo base gives a record's bucket directly.
                if (r_hash_string(r->key) % table_->base != table_->base - 1) {
                    victim = r;
                    inject = true;
                    break;
                }
            }
        }
        if (inject) fm_.arm(1);
        // The delete still returns its record when the halving fails; only the error flag reports
        // the failure.
        ASSERT_EQ(r_hash_table_delete(table_, victim->key), victim);
        stored.erase(victim);
        if (inject) {
            fm_.disarm();
            EXPECT_EQ(r_hash_table_error(table_), 1);
            shrink_failed = true;
            for (Rec* r : stored) ASSERT_EQ(r_hash_table_lookup(table_, r->key), r);
        }
    }
    // Without this the test could pass without ever having met a halving to fail.
    EXPECT_TRUE(shrink_failed);
}

struct Keyed {
    uint32_t id;
};
unsigned int id_hash(const void* p) { return static_cast<const Keyed*>(p)->id * 13u; }
int id_cmp(const void* a, const void* b) {
    // The result is zero only for equal ids. The subtraction is unsigned and wraps, so its sign is
    // not an ordering for ids far apart.
    return static_cast<int>(static_cast<const Keyed*>(a)->id - static_cast<const Keyed*>(b)->id);
}

TEST_F(HashTable, CustomHashAndCompare) {
    table_ = r_hash_table_new(fm_.mem(), id_hash, id_cmp);
    std::vector<Keyed> recs(100);
    for (uint32_t i = 0; i < recs.size(); ++i) {
        recs[i].id = i * 7919u;
        r_hash_table_insert(table_, &recs[i]);
    }
    for (const Keyed& k : recs) {
        // A separate key object makes the lookup match by id and not by address.
        Keyed key{k.id};
        EXPECT_EQ(r_hash_table_lookup(table_, &key), &k);
    }
    // The stored ids are multiples of 7919, so 1 is not among them.
    Keyed missing{1};
    EXPECT_EQ(r_hash_table_lookup(table_, &missing), nullptr);
}

TEST(HashTableAlloc, CreationFailuresFreeWhatWasMade) {
    FailingMem fm;
    int runs = coretest::for_each_failure(
        fm,
        [&] {
            R_HASH_TABLE* t = r_hash_table_new(fm.mem(), nullptr, nullptr);
            if (t == nullptr) return R_ERROR_ALLOC_FAILURE;
            int ret = R_ERROR_NONE;
            static char key[] = "k";
            if (r_hash_table_insert(t, key) == nullptr && r_hash_table_error(t)) ret = R_ERROR_ALLOC_FAILURE;
            r_hash_table_free(t);
            return ret;
        },
        [](int status) { EXPECT_EQ(status, R_ERROR_ALLOC_FAILURE); });
    // The scenario makes exactly three allocations, so three runs fail and the fourth completes.
    // Changing how a table allocates changes this number.
    EXPECT_EQ(runs, 3);
}

}  // namespace
