// The resource-backed provider: certificates found through the certificate
// sources registered in the library context, kept in a cache by the SHA-1
// hash of their public key. It matches by itself (subject name or key
// hash) and hands out records that carry only a certificate.
#include "source/common/module/crl/src/r_store_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/cert/src/r_cert_int.h"

#include <cstring>
#include <new>

namespace {

// Serves a store's certificate searches from two places in turn: a cache held by the provider,
// then an iterator over the library's certificate sources. A search compares subject names or
// public key hashes, and a hit leaves with a reference of its own and, if asked for, a handle
// holding its key hash. A fetch takes that handle back and finds the certificate again, cache
// first. Source hits feed the cache unless caching is switched off. Control arrives through the
// method table, whose constructor must run first because it sets up the contexts that hashing and
// lookups need.
constexpr uint32_t kResId = R_STORE_PROVIDER_ID_RESOURCE;
constexpr int kInfoCount = 1;
constexpr int kInfoLookups = 301;
constexpr int kInfoEmptyCache = 302;
constexpr int kInfoCacheMode = 303;
constexpr int kCacheOff = 1;
constexpr size_t kKeyHashLen = 20;
constexpr int kKeyParts = R_PKEY_PART_PUBLIC | R_PKEY_PART_PARAMS;
constexpr int kKeyHashItem = 18439; /* the template's caller-kept key hash */
constexpr int kSelectItem1 = 32799;
constexpr int kSelectItem2 = 32800;
constexpr int kCheckResType = 2300;
constexpr int kCheckResSubtype = 1;

using KeyHash = std::vector<unsigned char>;

// Owns cert_ctx, cr and one reference on each cached certificate. item, mem and lib are only
// borrowed: the destructor does not release them.
struct ResProv : r_store_prov {
    const R_RES_ITEM *item = nullptr;
    R_MEM *mem = nullptr;
    R_CERT_CTX *cert_ctx = nullptr;
    R_LIB_CTX *lib = nullptr;
    R_CR_CTX *cr = nullptr;
    int32_t number1 = 0, number2 = 0;
    // Only the R_ITEM itself is copied, so the caller's buffer must stay alive as long as the
    // provider does.
    R_ITEM select1{0, nullptr};         /* the caller's bytes */
    std::vector<unsigned char> select2; /* a copy */
    bool lookups = true;
    int32_t cache_mode = 0;
    std::vector<std::pair<KeyHash, R_CERT *>> cache;
    void empty_cache()
    {
        for (auto &e : cache)
            R_CERT_delete(e.second);
        cache.clear();
    }
    ~ResProv() override
    {
        // Cached certificates are released while the certificate context is still held; the
        // context goes last.
        empty_cache();
        R_CR_CTX_free(cr);
        R_CERT_CTX_delete(cert_ctx);
    }
};

ResProv *self(r_store_prov *p)
{
    // Nothing checks the real type here. The cast holds because these functions are reached
    // through kResMethod, which res_new sets on the ResProv objects it makes.
    return static_cast<ResProv *>(p);
}

/* The SHA-1 digest of a public key as its subjectPublicKeyInfo encoding. */
int pkey_hash(ResProv *r, R_PKEY *key, KeyHash *out)
{
    if (key == nullptr)
        return R_ERROR_NULL_ARG;
    unsigned int n = 0;
    // The first call has no buffer and only asks for the length; the second fills a buffer of that
    // size.
    int st = R_PKEY_to_binary(key, R_PKEY_FORMAT_PUBLIC_KEY_INFO, kKeyParts, 0, nullptr, &n);
    std::vector<unsigned char> der;
    if (st == R_ERROR_NONE) {
        try {
            der.resize(n);
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
        // The call can update n, so the digest below covers n octets and does not rely on
        // der.size().
        st = R_PKEY_to_binary(key, R_PKEY_FORMAT_PUBLIC_KEY_INFO, kKeyParts, n, der.data(), &n);
    }
    std::string md;
    if (st == R_ERROR_NONE)
        st = r_store_digest(r->cert_ctx, R_CR_ID_SHA1, der.data(), n, &md);
    if (st != R_ERROR_NONE)
        return st;
    // The digest must have the 20 octets of SHA-1; another length is refused, so stored and wanted
    // hashes can be compared as whole vectors.
    if (md.size() != kKeyHashLen)
        return R_ERROR_FAILED;
    out->assign(md.begin(), md.end());
    return R_ERROR_NONE;
}

int key_hash(ResProv *r, R_CERT *cert, KeyHash *out)
{
    R_PKEY *key = nullptr;
    const int st = R_CERT_get_info(cert, R_CERT_INFO_PKEY, &key);
    return st != R_ERROR_NONE ? st : pkey_hash(r, key, out);
}

bool subject_is(R_CERT *cert, const r_store_crit &c)
{
    R_CERT_INFO_TYPED t{};
    // A certificate whose subject cannot be read counts as no match, not as an error that ends the
    // search.
    return R_CERT_get_info(cert, R_CERT_INFO_SUBJECT, &t) == R_ERROR_NONE &&
           r_cert_name_der_equal(t.data, t.len, c.name_der.data(), c.name_der.size()) == 1;
}

/* The key hash a kind-41219 search looks for. */
int wanted_hash(ResProv *r, const r_store_crit &c, KeyHash *out)
{
    // The const is cast away only to fit the parameter type. A search without a key ends with
    // R_ERROR_NULL_ARG from pkey_hash.
    return pkey_hash(r, static_cast<R_PKEY *>(const_cast<void *>(c.data)), out);
}

bool matches(ResProv *r, const r_store_crit &c, const KeyHash &want, R_CERT *cert, const KeyHash &hash)
{
    (void)r;
    // For a subject search want is empty and both hashes are ignored; for a key search the subject
    // is not read.
    return c.kind == R_STORE_KIND_SUBJECT ? subject_is(cert, c) : hash == want;
}

void cache_add(ResProv *r, R_CERT *cert, const KeyHash &hash)
{
    // The cache needs a reference of its own, taken before the entry goes in. If that fails the
    // certificate is simply not cached, and the lookup still succeeds.
    if (r->cache_mode == kCacheOff || R_CERT_ctrl(cert, R_CERT_CTRL_ADD_REF, nullptr) != R_ERROR_NONE)
        return;
    try {
        r->cache.emplace_back(hash, cert);
    } catch (const std::bad_alloc &) {
        // Without an entry nothing would give the new reference back later.
        R_CERT_delete(cert);
    }
}

/* Walks the certificate sources for a template: skip certificates until the
 * n-th match, then return it (a new reference). */
int lookup(ResProv *r, const r_store_crit &c, const KeyHash &want, uint64_t skip, R_CERT **out, KeyHash *hash)
{
    // With lookups switched off, only certificates already in the cache can be found.
    if (!r->lookups)
        return R_ERROR_NOT_FOUND;
    const void *table = nullptr;
    if (r_cert_kind_table(R_CERT_KIND_ITERATOR, 0, &table) != R_ERROR_NONE)
        return R_ERROR_NOT_FOUND;
    const R_CERT_ITER_METHOD *m = static_cast<const R_CERT_ITER_METHOD *>(table);
    /* without a check resource no certificate from a source is let through */
    const R_RES_ITEM *check = nullptr;
    if (R_LIB_CTX_get_resource(r->lib, kCheckResType, kCheckResSubtype, 0, nullptr, &check) != R_ERROR_NONE)
        return R_ERROR_NOT_FOUND;
    R_CERT *templ = nullptr;
    int st = R_CERT_new(r->cert_ctx, R_CERT_TYPE_X509, &templ);
    // The template tells the iterator what to look for: the subject name or the key hash. Results
    // are still compared one by one in the loop below.
    if (st == R_ERROR_NONE && c.kind == R_STORE_KIND_SUBJECT) {
        R_CERT_INFO_TYPED t{r_der::kTagSequence, static_cast<uint32_t>(c.name_der.size()),
                            const_cast<unsigned char *>(c.name_der.data())};
        st = R_CERT_set_info(templ, R_CERT_INFO_SUBJECT, &t);
    } else if (st == R_ERROR_NONE) {
        R_ITEM it{static_cast<unsigned int>(want.size()), const_cast<unsigned char *>(want.data())};
        st = R_CERT_set_info(templ, kKeyHashItem, &it);
    }
    R_ITEM sel2{static_cast<unsigned int>(r->select2.size()), r->select2.empty() ? nullptr : r->select2.data()};
    if (st == R_ERROR_NONE && r->select1.len != 0)
        st = R_CERT_set_info(templ, kSelectItem1, &r->select1);
    if (st == R_ERROR_NONE && sel2.len != 0)
        st = R_CERT_set_info(templ, kSelectItem2, &sel2);
    R_CERT_ITER *iter = nullptr;
    if (st == R_ERROR_NONE)
        st = m->iter_new(r->lib, r->mem, nullptr, &iter);
    if (st == R_ERROR_NONE)
        st = m->ctrl(iter, R_CERT_ITER_START, templ);
    uint64_t seen = 0;
    while (st == R_ERROR_NONE) {
        R_CERT *got = nullptr;
        st = m->ctrl(iter, R_CERT_ITER_NEXT, &got);
        if (st != R_ERROR_NONE || got == nullptr)
            break;
        KeyHash h;
        // The order of the tests matters, because seen grows only for a certificate that was
        // hashed and matches. With skip 2, the first two matches raise seen to 1 and 2 and the
        // third is returned. A certificate whose key cannot be hashed is passed over, even in a
        // subject search.
        if (key_hash(r, got, &h) == R_ERROR_NONE && matches(r, c, want, got, h) && seen++ == skip) {
            // The cache takes its own reference; the one that came from the iterator passes to the
            // caller through out.
            cache_add(r, got, h);
            *out = got;
            *hash = h;
            break;
        }
        R_CERT_delete(got);
    }
    // Reached on success and failure alike, also when a setup step failed before there was an
    // iterator.
    if (iter != nullptr)
        m->iter_free(iter);
    R_CERT_delete(templ);
    // An iterator may end without an error and without a certificate. Callers pass *out as null,
    // so this turns that case into not found.
    if (st == R_ERROR_NONE && *out == nullptr)
        st = R_ERROR_NOT_FOUND;
    return st;
}

// Declared early because kResMethod lists res_new, and res_new in turn stores the address of
// kResMethod.
int res_new(R_MEM *mem, const R_RES_ITEM *item, R_CERT_CTX *cert_ctx, const R_STORE_PROVIDER_SETTINGS *set,
            r_store_prov **out);

int res_free(r_store_prov *p)
{
    delete self(p);
    return R_ERROR_NONE;
}

int give_handle(const KeyHash &h, void **handle)
{
    if (handle == nullptr)
        return R_ERROR_NONE;
    // The handle is a copy of the hash on the heap, not a pointer into the cache, so it survives
    // emptying the cache. res_release frees it.
    KeyHash *copy = new (std::nothrow) KeyHash(h);
    if (copy == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    *handle = copy;
    return R_ERROR_NONE;
}

int res_fetch(r_store_prov *p, void *handle, r_store_rec *rec)
{
    if (handle == nullptr || rec == nullptr)
        return R_ERROR_NULL_ARG;
    ResProv *r = self(p);
    const KeyHash &want = *static_cast<const KeyHash *>(handle);
    R_CERT *found = nullptr;
    for (auto &e : r->cache)
        if (e.first == want) {
            found = e.second;
            break;
        }
    if (found == nullptr) {
        // Only the kind is filled in: the hash is already known and reaches lookup through want,
        // so no key is needed.
        r_store_crit c;
        c.kind = R_STORE_KIND_PUBLIC_KEY;
        KeyHash h;
        R_CERT *got = nullptr;
        const int st = lookup(r, c, want, 0, &got, &h);
        if (st != R_ERROR_NONE)
            return st;
        rec->clear();
        rec->cert = got;
        rec->value = 0;
        rec->mask = 0;
        return R_ERROR_NONE;
    }
    // The reference is taken before rec is cleared, so a failure here leaves rec as it was.
    const int st = R_CERT_ctrl(found, R_CERT_CTRL_ADD_REF, nullptr);
    if (st != R_ERROR_NONE)
        return st;
    rec->clear();
    rec->cert = found;
    rec->value = 0;
    rec->mask = 0;
    return R_ERROR_NONE;
}

/* The walk position counts the cache entries looked at; past the cache it
 * counts the matches the sources gave. */
int res_search(r_store_prov *p, const r_store_crit *crit, r_store_rec *rec, void **handle, r_store_walk *walk)
{
    if (crit == nullptr || rec == nullptr || walk == nullptr)
        return R_ERROR_NULL_ARG;
    // A walk that another provider has begun is refused, because its position would mean nothing
    // here.
    if (walk->kind != kWalkNone && walk->kind != kWalkResource)
        return R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
    if (crit->crl() || (crit->kind != R_STORE_KIND_SUBJECT && crit->kind != R_STORE_KIND_PUBLIC_KEY))
        return R_ERROR_NOT_FOUND;
    ResProv *r = self(p);
    KeyHash want;
    // The wanted hash is not kept in the walk, so it is worked out again on each call.
    if (crit->kind == R_STORE_KIND_PUBLIC_KEY) {
        const int st = wanted_hash(r, *crit, &want);
        if (st != R_ERROR_NONE)
            return st;
    }
    if (!walk->started) {
        walk->kind = kWalkResource;
        walk->started = true;
        walk->position = 0;
    }
    const size_t cached = r->cache.size();
    while (walk->position < cached) {
        // The position moves on before the entry is compared, so the next call resumes behind a
        // hit: a match at index 2 leaves position 3.
        auto &e = r->cache[walk->position++];
        if (!matches(r, *crit, want, e.second, e.first))
            continue;
        const int st = R_CERT_ctrl(e.second, R_CERT_CTRL_ADD_REF, nullptr);
        if (st != R_ERROR_NONE)
            return st;
        rec->clear();
        rec->cert = e.second;
        rec->mask = 0;
        return give_handle(e.first, handle);
    }
    R_CERT *got = nullptr;
    KeyHash h;
    const int st = lookup(r, *crit, want, walk->position - cached, &got, &h);
    if (st != R_ERROR_NONE)
        return st;
    ++walk->position;
    rec->clear();
    rec->cert = got;
    rec->mask = 0;
    return give_handle(h, handle);
}

int res_release(r_store_prov *, void *handle)
{
    delete static_cast<KeyHash *>(handle);
    return R_ERROR_NONE;
}

int res_set_info(r_store_prov *p, int id, void *value)
{
    ResProv *r = self(p);
    switch (id) {
    case kInfoLookups:
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        // Only the value 1 switches lookups on; any other number switches them off.
        r->lookups = *static_cast<int *>(value) == 1;
        return R_ERROR_NONE;
    case kInfoEmptyCache: r->empty_cache(); return R_ERROR_NONE;
    case kInfoCacheMode:
        if (value == nullptr)
            return R_ERROR_NULL_ARG;
        // Only the value kCacheOff has an effect, in cache_add. Entries cached earlier stay and
        // are still searched until the cache is emptied.
        r->cache_mode = *static_cast<int *>(value);
        return R_ERROR_NONE;
    default: return R_ERROR_BAD_TYPE;
    }
}

int res_get_info(r_store_prov *p, int id, void *out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    ResProv *r = self(p);
    // Each readable item is written as an int. kInfoEmptyCache is an action and cannot be read, so
    // it ends in R_ERROR_BAD_TYPE.
    switch (id) {
    case kInfoCount: *static_cast<int *>(out) = static_cast<int>(r->cache.size()); return R_ERROR_NONE;
    case kInfoLookups: *static_cast<int *>(out) = r->lookups ? 1 : 0; return R_ERROR_NONE;
    case kInfoCacheMode: *static_cast<int *>(out) = r->cache_mode; return R_ERROR_NONE;
    default: return R_ERROR_BAD_TYPE;
    }
}

// Entries are matched to operations by position, so their order must follow
// R_STORE_PROVIDER_METHOD. A null marks an operation this provider does not offer.
const R_STORE_PROVIDER_METHOD kResMethod = {
    2,          res_new, res_free, res_fetch,   nullptr,      nullptr,
    res_search, nullptr, nullptr,  res_release, res_set_info, res_get_info,
};

int res_new(R_MEM *mem, const R_RES_ITEM *item, R_CERT_CTX *cert_ctx, const R_STORE_PROVIDER_SETTINGS *set,
            r_store_prov **out)
{
    if (set == nullptr || cert_ctx == nullptr || out == nullptr)
        return R_ERROR_BAD_PARAMETER;
    ResProv *r = new (std::nothrow) ResProv();
    if (r == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    r->method = &kResMethod;
    r->item = item;
    r->mem = mem;
    r->number1 = set->number1;
    r->number2 = set->number2;
    r->select1 = set->select1;
    // Paired with R_CERT_CTX_delete in the destructor. It comes before the steps that can fail, so
    // deleting a half-built provider stays balanced.
    r_cert_ctx_add_ref(cert_ctx);
    r->cert_ctx = cert_ctx;
    R_CERT_CTX_get_info(cert_ctx, R_CERT_CTX_INFO_LIB_CTX, &r->lib);
    int st = R_ERROR_NONE;
    try {
        if (set->select2.len != 0 && set->select2.data != nullptr)
            r->select2.assign(set->select2.data, set->select2.data + set->select2.len);
    } catch (const std::bad_alloc &) {
        st = R_ERROR_ALLOC_FAILURE;
    }
    if (st == R_ERROR_NONE)
        st = R_CR_CTX_new_ef(r->lib, mem, &r->cr);
    if (st != R_ERROR_NONE) {
        // The destructor undoes whatever was set up so far; *out is left untouched.
        delete r;
        return st;
    }
    *out = r;
    return R_ERROR_NONE;
}

}  // namespace

extern "C" const R_RES_ITEM r_store_res_item = {
    R_STORE_RES_TYPE,    R_STORE_RES_PROVIDER,      kResId,  0,
    &r_res_provider_vks, r_res_item_method_default, nullptr, &kResMethod,
};

/* Provider information (slot 11) and settings (slot 10) of a store's
 * provider by number. */
extern "C" int r_store_provider_info(R_CERT_STORE_CTX *store, int32_t number, int set, int id, void *value)
{
    if (store == nullptr)
        return R_ERROR_NULL_ARG;
    // The first provider with the number decides. If it lacks the function the answer is
    // R_ERROR_NOT_SUPPORTED, and no later provider is tried.
    for (r_store_prov *p : store->providers) {
        if (p->number != number)
            continue;
        auto fn = set ? p->method->set_info : p->method->get_info;
        return fn != nullptr ? fn(p, id, value) : R_ERROR_NOT_SUPPORTED;
    }
    return R_ERROR_NOT_FOUND;
}
