// The list provider: entry records kept in memory in ordered containers (by
// the order they were added, newest first, and by the matching form of
// their name), so adding, removing and looking up by name stay logarithmic.
#include "source/common/module/crl/src/r_store_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/cert/src/r_cert_int.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

// Keeps certificate and CRL records in memory, each under a sequence number that grows with every
// add. The entries map owns the records, by_name maps a name's matching form to sequence numbers,
// and crl_entries counts the records with a CRL; add, replace and remove must keep all three in
// step. A handle is a plain pointer to the ListEntry, valid until that entry is removed or the
// provider is freed. Searches run from high numbers to low and keep the last number given in the
// caller's walk, so they hold no iterator between steps.
constexpr uint32_t kListId = R_STORE_PROVIDER_ID_LIST;
constexpr int kInfoCount = 1;

// seq is the key in entries and the value in by_name, and it stays the same for the entry's whole
// life. name_key must equal the key the entry is indexed under, or unindex cannot find it.
struct ListEntry {
    uint64_t seq = 0;
    r_store_rec rec;
    std::string name_key;
};

struct ListProv : r_store_prov {
    const R_RES_ITEM *item = nullptr;
    R_MEM *mem = nullptr;
    R_CERT_CTX *cert_ctx = nullptr;
    uint64_t next_seq = 0;
    std::map<uint64_t, std::unique_ptr<ListEntry>> entries;
    std::multimap<std::string, uint64_t> by_name;
    /* entries holding a CRL: a CRL search of a list without any (a list of
     * trust anchors) ends at once instead of walking every entry */
    size_t crl_entries = 0;
    ~ListProv() override
    {
        // Members are destroyed only after this body has run, so the entries are cleared by hand
        // to release their objects while the certificate context is still referenced.
        entries.clear();
        R_CERT_CTX_delete(cert_ctx);
    }
};

ListProv *self(r_store_prov *p)
{
    return static_cast<ListProv *>(p);
}

// Several entries can share one name, so the right pair is picked by its sequence number. It
// relies on e->name_key still being the old key, and does nothing when no pair is found.
void unindex(ListProv *lp, const ListEntry *e)
{
    auto range = lp->by_name.equal_range(e->name_key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == e->seq) {
            lp->by_name.erase(it);
            return;
        }
}

/* Takes references to the record's objects and makes its name. */
int fill_entry(ListProv *lp, const r_store_rec &rec, ListEntry *e)
{
    // All work is done on a local copy, and e is written only after the last step that can report
    // an error. A failure therefore leaves e unchanged, and the copy's destructor gives the
    // references back.
    r_store_rec copy;
    int st = copy.copy_from(rec);
    if (st != R_ERROR_NONE)
        return st;
    R_CERT_NAME *name = nullptr;
    // The name that came with the record is dropped and derived again from its certificate or CRL,
    // so the index never depends on what the caller put there.
    R_CERT_NAME_delete(&copy.name);
    st = r_store_record_name(lp->cert_ctx, copy, &name);
    if (st != R_ERROR_NONE)
        return st;
    copy.name = name;
    std::string key;
    st = r_store_name_key(name, &key, nullptr);
    if (st != R_ERROR_NONE)
        return st;
    // The swaps move the references over without taking new ones. What copy holds afterwards is
    // released at the end of the function.
    e->rec.clear();
    std::swap(e->rec.cert, copy.cert);
    std::swap(e->rec.crl, copy.crl);
    std::swap(e->rec.key, copy.key);
    std::swap(e->rec.name, copy.name);
    e->rec.key_id.swap(copy.key_id);
    e->rec.value = copy.value;
    e->rec.mask = copy.mask;
    e->name_key.swap(key);
    return R_ERROR_NONE;
}

// Declared ahead because kListMethod and list_new refer to each other.
int list_new(R_MEM *mem, const R_RES_ITEM *item, R_CERT_CTX *cert_ctx, const R_STORE_PROVIDER_SETTINGS * /*set*/,
             r_store_prov **out);
int list_free(r_store_prov *p)
{
    delete self(p);
    return R_ERROR_NONE;
}

int list_fetch(r_store_prov *, void *handle, r_store_rec *rec)
{
    if (handle == nullptr || rec == nullptr)
        return R_ERROR_NULL_ARG;
    return rec->copy_from(static_cast<ListEntry *>(handle)->rec);
}

int list_fetch_crl(r_store_prov *p, void *handle, r_store_rec *rec)
{
    if (handle == nullptr || rec == nullptr)
        return R_ERROR_NULL_ARG;
    // An entry without a CRL is not found for this call, though list_fetch would return it.
    if (static_cast<ListEntry *>(handle)->rec.crl == nullptr)
        return R_ERROR_NOT_FOUND;
    return list_fetch(p, handle, rec);
}

// Changes the contents in place and keeps seq, so existing handles stay valid and the entry keeps
// its position in the newest-first order.
int list_replace(r_store_prov *p, void *handle, const r_store_rec *rec)
{
    if (handle == nullptr || rec == nullptr)
        return R_ERROR_NULL_ARG;
    ListProv *lp = self(p);
    ListEntry *e = static_cast<ListEntry *>(handle);
    ListEntry fresh;
    const int st = fill_entry(lp, *rec, &fresh);
    if (st != R_ERROR_NONE)
        return st; /* the entry stays as it was */
    // Must come before name_key is swapped, since the old pair is looked up under the old key.
    unindex(lp, e);
    // The difference is 1, 0 or -1. When a CRL goes away, -1 converts to the largest size_t, and
    // the unsigned addition wraps round to one less than before.
    lp->crl_entries += (fresh.rec.crl != nullptr) - (e->rec.crl != nullptr);
    // After the swaps fresh holds the old objects, and its destructor releases them on return.
    std::swap(e->rec.cert, fresh.rec.cert);
    std::swap(e->rec.crl, fresh.rec.crl);
    std::swap(e->rec.key, fresh.rec.key);
    std::swap(e->rec.name, fresh.rec.name);
    e->rec.key_id.swap(fresh.rec.key_id);
    e->rec.value = fresh.rec.value;
    e->rec.mask = fresh.rec.mask;
    e->name_key.swap(fresh.name_key);
    try {
        lp->by_name.emplace(e->name_key, e->seq);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

/* Kinds found through the name index: the entry's name is its
 * certificate's subject. */
bool indexed(const r_store_crit &c)
{
    return !c.crl() && (c.kind == R_STORE_KIND_SUBJECT || c.kind == R_STORE_KIND_CERT) && !c.name_key.empty();
}

int list_search(r_store_prov *p, const r_store_crit *crit, r_store_rec *rec, void **handle, r_store_walk *walk)
{
    if (crit == nullptr || rec == nullptr || walk == nullptr)
        return R_ERROR_NULL_ARG;
    if (walk->kind != kWalkNone && walk->kind != kWalkList)
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    if (crit->match == nullptr)
        return R_ERROR_NOT_FOUND;
    ListProv *lp = self(p);
    if (crit->crl() && lp->crl_entries == 0)
        return R_ERROR_NOT_FOUND;
    if (!walk->started) {
        walk->kind = kWalkList;
        walk->started = true;
        // Starts above every sequence number in use, so the first step considers all entries.
        walk->position = std::numeric_limits<uint64_t>::max();
    }
    /* entries newer than the walk's position were given already or came
     * after the walk began; go on with the older ones, newest first */
    ListEntry *hit = nullptr;
    if (indexed(*crit)) {
        auto range = lp->by_name.equal_range(crit->name_key);
        std::vector<uint64_t> seqs;
        for (auto it = range.first; it != range.second; ++it)
            if (it->second < walk->position)
                seqs.push_back(it->second);
        // Equal keys in a multimap stay in insertion order, and list_replace inserts an old number
        // again behind newer ones. With entries 1, 2 and 3 of one name, replacing 1 gives the
        // order 2, 3, 1; sorting through reverse iterators makes it 3, 2, 1.
        std::sort(seqs.rbegin(), seqs.rend());
        for (uint64_t seq : seqs) {
            ListEntry *e = lp->entries.at(seq).get();
            if (crit->match(*crit, e->rec) == R_ERROR_NONE) {
                hit = e;
                break;
            }
        }
    } else {
        // A reverse iterator points at the element before its base, so the entry at the position
        // itself is left out. With entries 1, 2, 3 and position 3, lower_bound finds 3 and the
        // walk visits 2, then 1. This also works when the entry at the position has been removed
        // since.
        auto it =
            std::map<uint64_t, std::unique_ptr<ListEntry>>::reverse_iterator(lp->entries.lower_bound(walk->position));
        for (; it != lp->entries.rend(); ++it)
            if (crit->match(*crit, it->second->rec) == R_ERROR_NONE) {
                hit = it->second.get();
                break;
            }
    }
    if (hit == nullptr)
        return R_ERROR_NOT_FOUND;
    walk->position = hit->seq;
    const int st = rec->copy_from(hit->rec);
    if (st != R_ERROR_NONE)
        return st;
    // The handle points at the list's own entry, and no ownership passes to the caller.
    if (handle != nullptr)
        *handle = hit;
    return R_ERROR_NONE;
}

int list_add(r_store_prov *p, const r_store_rec *rec, void **handle)
{
    if (rec == nullptr || handle == nullptr)
        return R_ERROR_NULL_ARG;
    ListProv *lp = self(p);
    std::unique_ptr<ListEntry> e(new (std::nothrow) ListEntry());
    if (!e)
        return R_ERROR_ALLOC_FAILURE;
    const int st = fill_entry(lp, *rec, e.get());
    if (st != R_ERROR_NONE)
        return st;
    // Numbers start at 1 and are not reused after a removal. One is taken only once the entry has
    // been filled, so a failed fill uses none up.
    e->seq = ++lp->next_seq;
    // Kept because e is empty after the move, while the entry stays at the same address inside the
    // map.
    ListEntry *raw = e.get();
    try {
        lp->entries.emplace(raw->seq, std::move(e));
        lp->by_name.emplace(raw->name_key, raw->seq);
    } catch (const std::bad_alloc &) {
        // Undoes whichever insertion succeeded. unindex reads the entry, so it has to run before
        // the erase that may destroy it.
        unindex(lp, raw);
        lp->entries.erase(raw->seq);
        return R_ERROR_ALLOC_FAILURE;
    }
    lp->crl_entries += raw->rec.crl != nullptr;
    *handle = raw;
    return R_ERROR_NONE;
}

int list_remove(r_store_prov *p, void *handle)
{
    if (handle == nullptr)
        return R_ERROR_NULL_ARG;
    ListProv *lp = self(p);
    ListEntry *e = static_cast<ListEntry *>(handle);
    // The index and the CRL count are both updated from the entry, so they come before the erase,
    // which destroys it and makes the handle invalid.
    unindex(lp, e);
    lp->crl_entries -= e->rec.crl != nullptr;
    lp->entries.erase(e->seq);
    return R_ERROR_NONE;
}

int list_get_info(r_store_prov *p, int id, void *out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    if (id != kInfoCount)
        return R_ERROR_BAD_TYPE;
    *static_cast<int *>(out) = static_cast<int>(self(p)->entries.size());
    return R_ERROR_NONE;
}

// Positional, in the field order of R_STORE_PROVIDER_METHOD. The release slot is empty because
// handles are not allocated separately: each is an entry the list owns. set_info is empty too.
const R_STORE_PROVIDER_METHOD kListMethod = {
    2,           list_new, list_free,   list_fetch, list_fetch_crl, list_replace,
    list_search, list_add, list_remove, nullptr,    nullptr,        list_get_info,
};

int list_new(R_MEM *mem, const R_RES_ITEM *item, R_CERT_CTX *cert_ctx, const R_STORE_PROVIDER_SETTINGS *,
             r_store_prov **out)
{
    if (cert_ctx == nullptr || out == nullptr)
        return R_ERROR_BAD_PARAMETER;
    ListProv *lp = new (std::nothrow) ListProv();
    if (lp == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    lp->method = &kListMethod;
    lp->item = item;
    lp->mem = mem;
    // The list keeps its own reference for making record names later; the destructor drops it.
    r_cert_ctx_add_ref(cert_ctx);
    lp->cert_ctx = cert_ctx;
    *out = lp;
    return R_ERROR_NONE;
}

}  // namespace

extern "C" const R_RES_ITEM r_store_list_item = {
    R_STORE_RES_TYPE,    R_STORE_RES_PROVIDER,      kListId, 0,
    &r_res_provider_vks, r_res_item_method_default, nullptr, &kListMethod,
};
