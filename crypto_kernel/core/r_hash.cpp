// R_HASH_TABLE: linear hashing; the table grows and shrinks one bucket at a
// time, so no operation ever rehashes the whole table.
#include <cstring>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_hash_table.h"
#include "crypto_kernel/core/r_mem_int.h"

namespace {

// With this default a record is itself the zero-terminated text that serves as its key. Neither
// pointer may be null, as strcmp does not accept one.
int default_compare(const void *stored, const void *key)
{
    return std::strcmp(static_cast<const char *>(stored), static_cast<const char *>(key));
}

// Buckets below the split position have already been divided, so they use the larger modulus. With
// base 8, modulus 16 and split 3, hash 26 first gives 2, which is below 3, and so ends in 26 % 16
// = 10; hash 21 gives 5 and stays there.
uint32_t bucket_of(const R_HASH_TABLE *t, uint32_t hash)
{
    uint32_t idx = hash % t->base;
    if (idx < t->split)
        idx = hash % t->modulus;
    return idx;
}

// Returns the link that points at the matching node (or at the chain's end).
R_HASH_NODE **find_link(R_HASH_TABLE *t, const void *key, uint32_t *hash_out)
{
    // Insert passes the record itself as the key, so the hash and compare functions must accept a
    // record and a key alike.
    uint32_t hash = t->hash(key);
    t->stats.hash_calls++;
    *hash_out = hash;
    R_HASH_NODE **link = &t->buckets[bucket_of(t, hash)];
    while (*link != nullptr) {
        R_HASH_NODE *node = *link;
        t->stats.chain_steps++;
        // The stored hash screens out most nodes before cmp is called, so keys that compare equal
        // must also hash equal or they are never matched.
        if (node->hash == hash) {
            t->stats.hash_matches_compared++;
            if (t->cmp(node->record, key) == 0)
                break;
        }
        link = &node->next;
    }
    // Returning the link lets insert append and delete unhook with one write through it. It stays
    // valid only until a node is unlinked or the bucket array is resized.
    return link;
}

bool resize_buckets(R_HASH_TABLE *t, uint32_t count)
{
    void *block = t->buckets;
    if (R_MEM_realloc(t->mem, t->allocated * sizeof(R_HASH_NODE *), count * sizeof(R_HASH_NODE *), &block) !=
        R_ERROR_NONE)
        return false;
    t->buckets = static_cast<R_HASH_NODE **>(block);
    // Slots past the old end are read as chain heads later, so they must start out null.
    if (count > t->allocated)
        std::memset(t->buckets + t->allocated, 0, (count - t->allocated) * sizeof(R_HASH_NODE *));
    t->allocated = count;
    return true;
}

// Adds one bucket by splitting the bucket at the split position.
bool split_bucket(R_HASH_TABLE *t)
{
    // The array doubles just before a level completes, ahead of any state change, so a failure
    // leaves the table as it was. With base 8 and 16 slots this happens at split 7.
    if (t->split + 1 >= t->base && t->allocated < 2 * t->modulus) {
        if (!resize_buckets(t, 2 * t->allocated)) {
            t->error = 1;
            return false;
        }
    }
    t->used++;
    t->stats.buckets_added++;
    uint32_t old = t->split;
    uint32_t fresh = old + t->base;
    t->split++;
    R_HASH_NODE **keep = &t->buckets[old];
    R_HASH_NODE **moved = &t->buckets[fresh];
    while (*moved != nullptr)
        moved = &(*moved)->next;
    while (*keep != nullptr) {
        R_HASH_NODE *node = *keep;
        // A node here has either hash % modulus == old or old + base, so one pass sorts the chain
        // between the two buckets using stored hashes, without calling the hash function.
        if (node->hash % t->modulus != old) {
            *keep = node->next;
            node->next = nullptr;
            *moved = node;
            moved = &node->next;
        } else {
            keep = &node->next;
        }
    }
    // Once every bucket of the level is split, the larger modulus becomes the base: 8 and 16 turn
    // into 16 and 32, with split back at 0.
    if (t->split >= t->base) {
        t->split = 0;
        t->base = t->modulus;
        t->modulus *= 2;
        t->stats.levels_completed++;
    }
    return true;
}

// Removes the last bucket in use by merging it into its partner.
void merge_bucket(R_HASH_TABLE *t)
{
    // Buckets in use number base + split, so this is the highest one. With base 32 and split 0 it
    // is 31; the step back to base 16 sets split to 15, and chain 31 joins bucket 15.
    uint32_t last = t->split + t->base - 1;
    R_HASH_NODE *chain = t->buckets[last];
    t->buckets[last] = nullptr;
    if (t->split == 0) {
        // The array is halved; if that fails the chain goes back where it
        // was, so a failed shrink never loses records.
        if (!resize_buckets(t, t->allocated / 2)) {
            t->buckets[last] = chain;
            t->error = 1;
            return;
        }
        t->base /= 2;
        t->modulus /= 2;
        t->split = t->base - 1;
        t->stats.levels_undone++;
    } else {
        t->split--;
    }
    t->used--;
    t->stats.buckets_removed++;
    R_HASH_NODE **tail = &t->buckets[t->split];
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = chain;
}

}  // namespace

extern "C" {

unsigned int r_hash_string(const void *text)
{
    const unsigned char *c = static_cast<const unsigned char *>(text);
    if (c == nullptr || *c == 0)
        return 0;
    uint32_t hash = 0;
    uint32_t position = 1;
    for (; *c != 0; ++c, ++position) {
        uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c))) | (position << 8);
        uint32_t shift = (v ^ (v >> 2)) & 15u;
        // A shift of 0 is skipped because the matching right shift by 32 would be undefined.
        if (shift != 0)
            hash = (hash << shift) | (hash >> (32 - shift));
        // For "a" at position 1, v is 97 | 256 = 353 and the square 124609 is the hash; the final
        // fold gives 124608.
        hash ^= v * v;
    }
    return hash ^ (hash >> 16);
}

R_HASH_TABLE *r_hash_table_new(R_MEM *mem, R_HASH_FN hash, R_HASH_CMP_FN cmp)
{
    if (mem == nullptr && r_mem_get_default(&mem) != R_ERROR_NONE)
        return nullptr;
    void *block = nullptr;
    if (R_MEM_zalloc(mem, sizeof(R_HASH_TABLE), &block) != R_ERROR_NONE)
        return nullptr;
    R_HASH_TABLE *t = static_cast<R_HASH_TABLE *>(block);
    void *buckets = nullptr;
    if (R_MEM_zalloc(mem, R_HASH_TABLE_MIN_BUCKETS * sizeof(R_HASH_NODE *), &buckets) != R_ERROR_NONE) {
        R_MEM_free(mem, t);
        return nullptr;
    }
    t->buckets = static_cast<R_HASH_NODE **>(buckets);
    t->cmp = cmp != nullptr ? cmp : default_compare;
    t->hash = hash != nullptr ? hash : r_hash_string;
    t->used = R_HASH_TABLE_MIN_BUCKETS / 2;
    t->allocated = R_HASH_TABLE_MIN_BUCKETS;
    t->modulus = R_HASH_TABLE_MIN_BUCKETS;
    t->split = 0;
    t->base = R_HASH_TABLE_MIN_BUCKETS / 2;
    // Loads are records per bucket times 256, so growth starts at two records per bucket and
    // shrinking at one.
    t->up_load = 2 * R_HASH_LOAD_MULT;
    t->down_load = R_HASH_LOAD_MULT;
    t->mem = mem;
    return t;
}

void *r_hash_table_insert(R_HASH_TABLE *t, void *record)
{
    if (t == nullptr)
        return nullptr;
    t->error = 0;
    // Splitting comes before the search because it relinks nodes and could leave a found link
    // stale. With 8 buckets and 16 records the load is 16 * 256 / 8 = 512, so the next insert
    // splits first. If the split fails, the record is not inserted.
    if (static_cast<uint64_t>(t->records) * R_HASH_LOAD_MULT / t->used >= t->up_load && !split_bucket(t))
        return nullptr;
    uint32_t hash = 0;
    R_HASH_NODE **link = find_link(t, record, &hash);
    if (*link != nullptr) {
        void *old = (*link)->record;
        (*link)->record = record;
        t->stats.replaced++;
        return old;
    }
    void *block = nullptr;
    if (R_MEM_alloc(t->mem, sizeof(R_HASH_NODE), &block) != R_ERROR_NONE) {
        t->error = 1;
        return nullptr;
    }
    R_HASH_NODE *node = static_cast<R_HASH_NODE *>(block);
    node->record = record;
    node->next = nullptr;
    node->hash = hash;
    *link = node;
    t->records++;
    t->stats.inserted_new++;
    // Null means either a new entry or a failed allocation; only the error flag tells them apart.
    return nullptr;
}

void *r_hash_table_delete(R_HASH_TABLE *t, const void *key)
{
    if (t == nullptr)
        return nullptr;
    t->error = 0;
    uint32_t hash = 0;
    R_HASH_NODE **link = find_link(t, key, &hash);
    R_HASH_NODE *node = *link;
    if (node == nullptr) {
        t->stats.deleted_absent++;
        return nullptr;
    }
    *link = node->next;
    void *record = node->record;
    R_MEM_free(t->mem, node);
    t->records--;
    t->stats.deleted++;
    // The record is already out, so a failed shrink sets the error flag but the record is still
    // returned.
    if (t->used > R_HASH_TABLE_MIN_BUCKETS &&
        static_cast<uint64_t>(t->records) * R_HASH_LOAD_MULT / t->used <= t->down_load)
        merge_bucket(t);
    return record;
}

// A lookup updates the counters, so even callers that only search must not run at the same time on
// one table.
void *r_hash_table_lookup(R_HASH_TABLE *t, const void *key)
{
    if (t == nullptr)
        return nullptr;
    uint32_t hash = 0;
    R_HASH_NODE *node = *find_link(t, key, &hash);
    if (node == nullptr) {
        t->stats.lookups_missed++;
        return nullptr;
    }
    t->stats.lookups_found++;
    return node->record;
}

void r_hash_table_walk(R_HASH_TABLE *t, R_HASH_WALK_FN fn, void *arg)
{
    if (t == nullptr || fn == nullptr)
        return;
    // If the callback deletes, a merge can append a visited chain to a lower bucket, whose records
    // are then met again.
    for (uint32_t i = t->used; i-- > 0;) {
        for (R_HASH_NODE *node = t->buckets[i]; node != nullptr;) {
            R_HASH_NODE *next = node->next;  // the callback may free the record
            fn(node->record, arg);
            node = next;
        }
    }
}

void r_hash_table_free(R_HASH_TABLE *t)
{
    if (t == nullptr)
        return;
    // Frees nodes and buckets only; the records stay with the caller.
    for (uint32_t i = 0; i < t->allocated; ++i) {
        R_HASH_NODE *node = t->buckets[i];
        while (node != nullptr) {
            R_HASH_NODE *next = node->next;
            R_MEM_free(t->mem, node);
            node = next;
        }
    }
    R_MEM *mem = t->mem;
    R_MEM_free(mem, t->buckets);
    R_MEM_free(mem, t);
}

int r_hash_table_error(const R_HASH_TABLE *t)
{
    return t != nullptr ? t->error : 0;
}

}  // extern "C"
