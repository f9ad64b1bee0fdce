// The certificate store: providers in the order they were added, a cache of
// index nodes kept in ordered containers (cache order by name hash, lookups
// by name and by key identifier), and search objects that walk the cache,
// then the providers, and add, update or remove entries.
#include "source/common/module/crl/src/r_store_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "r_cr.h"
#include "source/common/cert/src/r_cert_int.h"
#include "source/common/module/crl/src/r_crl_int.h"
#include "source/common/pkey/r_pkey_int.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Finds, adds, replaces and drops certificates and CRLs kept by providers, remembering entries it
// has met as numbered nodes that hold a provider handle and index fields rather than the object
// itself. A search fixes its criteria once, then gives one hit per call: cache_step goes through
// known nodes by rising number, and provider_step asks the providers in turn and makes nodes for
// new hits. Adding, updating and removing start from the search's own record, which node_find maps
// to a node. These operations run under the store mutex, and a node must be dropped before its
// provider is freed.
constexpr int kStoreResType = R_STORE_RES_TYPE;
constexpr uint32_t kStoreResIdentifier = 0x0;
constexpr uint32_t kDefaultMask = 0xffff;
// The size of a SHA-512 digest in bytes; it sizes the digest buffers on the stack.
constexpr unsigned int kMaxDigest = 64;
constexpr int kFingerprintDigest = R_CR_ID_SHA1;

/* Provider numbers are unique in the process. */
std::atomic<int32_t> g_provider_counter{1};

// These locks belong to the process, not to a store. They make the store's mutexes and guard its
// reference count.
R_LOCK_SET *process_locks()
{
    return r_global_lock_get();
}

/* ---- small helpers ------------------------------------------------------- */

int cert_der(R_CERT *cert, int id, R_ITEM *out)
{
    // Reduces the typed answer to pointer and length. No copy is made here, so the certificate has
    // to stay alive while the item is in use.
    R_CERT_INFO_TYPED t{};
    const int st = R_CERT_get_info(cert, id, &t);
    if (st != R_ERROR_NONE)
        return st;
    out->len = t.len;
    out->data = t.data;
    return R_ERROR_NONE;
}

/* What makes two entries the same: the digest of the certificate's DER, or
 * of the CRL's when the record has no certificate. */
int record_ident(R_CERT_CTX *cert_ctx, const r_store_rec &rec, std::string *out)
{
    // A certificate takes precedence: a record with both a certificate and a CRL is identified by
    // its certificate alone, so a changed CRL does not change its identity.
    if (rec.cert != nullptr) {
        R_ITEM der{0, nullptr};
        const int st = cert_der(rec.cert, R_CERT_INFO_ENCODING, &der);
        if (st != R_ERROR_NONE)
            return st;
        return r_store_digest(cert_ctx, kFingerprintDigest, der.data, der.len, out);
    }
    if (rec.crl != nullptr) {
        R_ITEM whole = r_crl_item_of(rec.crl, r_crl_span{0, rec.crl->whole_len, true});
        if (!rec.crl->decoded)
            return R_ERROR_NOT_SUPPORTED;
        return r_store_digest(cert_ctx, kFingerprintDigest, whole.data, whole.len, out);
    }
    // A record with neither object succeeds with an empty identity, so a key-only record can still
    // be compared by its key identifier.
    out->clear();
    return R_ERROR_NONE;
}

// The two bits combine, so a record with both objects turns up in certificate searches and in CRL
// searches.
int record_type(const r_store_rec &rec)
{
    return (rec.cert != nullptr ? kTypeCert : 0) | (rec.crl != nullptr ? kTypeCrl : 0);
}

/* ---- built-in matches ------------------------------------------------------- */

bool masks_meet(const r_store_crit &c, const r_store_rec &r)
{
    // One shared bit is enough. A mask of 0 meets nothing, whichever side it is on.
    return (c.mask & r.mask) != 0;
}

/* Whether a Name DER names what the criteria name: the same DER, else the
 * same matching form (the criteria's is made once per search). */
bool name_is(const unsigned char *der, size_t len, const r_store_crit &c)
{
    // Equal bytes settle most of the work cheaply. Otherwise the name is brought to its matching
    // form, and a name that cannot be brought there counts as no match rather than as an error.
    if (len == c.name_der.size() && std::memcmp(der, c.name_der.data(), len) == 0)
        return true;
    std::string key;
    return r_cert_name_canon(der, len, &key) == R_ERROR_NONE && key == c.name_key;
}

// The id selects which name of the certificate is tested, issuer or subject. A null certificate is
// simply no match, so callers need no test of their own.
bool cert_name_is(R_CERT *cert, int id, const r_store_crit &c)
{
    R_ITEM der{0, nullptr};
    if (cert == nullptr || cert_der(cert, id, &der) != R_ERROR_NONE)
        return false;
    return name_is(der.data, der.len, c);
}

// The criteria's data holds the issuer name, data2 the serial, and len is the length of the
// serial, not of the name.
int match_issuer_serial(const r_store_crit &c, const r_store_rec &r)
{
    if (!masks_meet(c, r) || !cert_name_is(r.cert, R_CERT_INFO_ISSUER, c))
        return R_ERROR_NOT_FOUND;
    R_ITEM serial{0, nullptr};
    // Lengths are compared before bytes, and an empty serial skips memcmp, whose pointers might
    // then be null.
    if (R_CERT_get_info(r.cert, R_CERT_INFO_SERIAL, &serial) != R_ERROR_NONE || serial.len != c.len ||
        (c.len != 0 && std::memcmp(serial.data, c.data2, c.len) != 0))
        return R_ERROR_NOT_FOUND;
    return R_ERROR_NONE;
}

// Asks for the key identifier's length first, so a certificate whose length differs is turned down
// without reading the bytes.
int match_key_id(const r_store_crit &c, const r_store_rec &r)
{
    if (!masks_meet(c, r) || r.cert == nullptr)
        return R_ERROR_NOT_FOUND;
    unsigned int n = 0;
    if (r_cert_get_ski(r.cert, 0, nullptr, &n) != R_ERROR_NONE || n != c.len)
        return R_ERROR_NOT_FOUND;
    // The extra byte keeps the vector non-empty, so data() is a real pointer even for a
    // zero-length identifier.
    std::vector<unsigned char> ski(n + 1);
    if (r_cert_get_ski(r.cert, n, ski.data(), &n) != R_ERROR_NONE || n != c.len ||
        (n != 0 && std::memcmp(ski.data(), c.data, n) != 0))
        return R_ERROR_NOT_FOUND;
    return R_ERROR_NONE;
}

int match_subject(const r_store_crit &c, const r_store_rec &r)
{
    return masks_meet(c, r) && cert_name_is(r.cert, R_CERT_INFO_SUBJECT, c) ? R_ERROR_NONE : R_ERROR_NOT_FOUND;
}

// For a certificate search this is the issuer named in the certificate. With the CRL flag it is
// the issuer named in the CRL, read straight from the CRL's buffer.
int match_issuer(const r_store_crit &c, const r_store_rec &r)
{
    if (!masks_meet(c, r))
        return R_ERROR_NOT_FOUND;
    if (!c.crl())
        return cert_name_is(r.cert, R_CERT_INFO_ISSUER, c) ? R_ERROR_NONE : R_ERROR_NOT_FOUND;
    if (r.crl == nullptr || !r.crl->decoded)
        return R_ERROR_NOT_FOUND;
    const R_ITEM issuer = r_crl_item_of(r.crl, r.crl->issuer);
    return name_is(issuer.data, issuer.len, c) ? R_ERROR_NONE : R_ERROR_NOT_FOUND;
}

int match_public_key(const r_store_crit &c, const r_store_rec &r)
{
    if (!masks_meet(c, r) || r.cert == nullptr || c.data == nullptr)
        return R_ERROR_NOT_FOUND;
    R_PKEY *mine = nullptr;
    if (R_CERT_get_info(r.cert, R_CERT_INFO_PKEY, &mine) != R_ERROR_NONE || mine == nullptr)
        return R_ERROR_NOT_FOUND;
    R_PKEY *given = static_cast<R_PKEY *>(const_cast<void *>(c.data));
    // The same key object needs no comparison. Otherwise the compare call must both succeed and
    // report equality; an error counts as no match.
    if (mine == given)
        return R_ERROR_NONE;
    int same = 0;
    return r_pkey_compare(given, mine, &same) == R_ERROR_NONE && same == 1 ? R_ERROR_NONE : R_ERROR_NOT_FOUND;
}

// The digest algorithm was copied from the store when the search began, so the caller's bytes must
// come from that algorithm. A length that differs, such as 32 bytes against a 20-byte SHA-1
// result, fails before any bytes are compared.
int match_fingerprint(const r_store_crit &c, const r_store_rec &r)
{
    if (!masks_meet(c, r) || r.cert == nullptr)
        return R_ERROR_NOT_FOUND;
    unsigned char md[kMaxDigest];
    unsigned int n = 0;
    if (R_CERT_get_fingerprint(r.cert, c.digest, sizeof(md), md, &n) != R_ERROR_NONE || n != c.len ||
        std::memcmp(md, c.data, n) != 0)
        return R_ERROR_NOT_FOUND;
    return R_ERROR_NONE;
}

// This hash is SHA-1 over the certificate's public key info whatever digest the store is set to,
// so c.len has to be 20 to match.
int match_key_hash(const r_store_crit &c, const r_store_rec &r)
{
    if (!masks_meet(c, r) || r.cert == nullptr)
        return R_ERROR_NOT_FOUND;
    unsigned char md[kMaxDigest];
    unsigned int n = 0;
    if (R_CERT_digest_info(r.cert, R_CERT_INFO_SPKI, R_CR_ID_SHA1, sizeof(md), md, &n) != R_ERROR_NONE || n != c.len ||
        std::memcmp(md, c.data, n) != 0)
        return R_ERROR_NOT_FOUND;
    return R_ERROR_NONE;
}

int match_cert(const r_store_crit &c, const r_store_rec &r)
{
    if (!masks_meet(c, r) || r.cert == nullptr)
        return R_ERROR_NOT_FOUND;
    return R_CERT_is_equal(r.cert, static_cast<R_CERT *>(const_cast<void *>(c.data))) == 1 ? R_ERROR_NONE
                                                                                           : R_ERROR_NOT_FOUND;
}

// The callback answers 0 for a match. It sees a view that borrows the record's pointers, and the
// mask is not tested here, so the callback has to look at it if it matters.
int match_caller(const r_store_crit &c, const r_store_rec &r)
{
    if (c.caller == nullptr)
        return R_ERROR_NOT_FOUND;
    const R_STORE_RECORD v = r.view();
    return c.caller(&c.pub, &v) == 0 ? R_ERROR_NONE : R_ERROR_NOT_FOUND;
}

/* The match of a kind (null for kinds found through the cache only). */
r_store_match_fn match_of(int kind, bool crl)
{
    // CRLs can be matched by issuer and nothing else. A null result is not an error: cache_step
    // then takes its candidates without a further test.
    if (crl)
        return kind == R_STORE_KIND_ISSUER ? match_issuer : nullptr;
    switch (kind) {
    case R_STORE_KIND_ISSUER_SERIAL: return match_issuer_serial;
    case R_STORE_KIND_KEY_ID: return match_key_id;
    case R_STORE_KIND_SUBJECT: return match_subject;
    case R_STORE_KIND_ISSUER: return match_issuer;
    case R_STORE_KIND_PUBLIC_KEY: return match_public_key;
    case R_STORE_KIND_FINGERPRINT: return match_fingerprint;
    case R_STORE_KIND_KEY_HASH: return match_key_hash;
    case R_STORE_KIND_CERT: return match_cert;
    case R_STORE_KIND_CALLER: return match_caller;
    default: return nullptr;
    }
}

/* ---- locking --------------------------------------------------------------- */

/* A store is shared by the connections of a TLS context, whose handshakes
 * search it (and so change its cache) on many threads at once: it changes
 * under its mutex, made by the process lock set's method (the platform's
 * recursive mutex unless one is installed: a provider called under the lock
 * may call back into the store). A call whose hold of the mutex failed
 * gives that failure and touches nothing. */

/* ---- the cache --------------------------------------------------------------- */

r_store_node *node_get(R_CERT_STORE_CTX *s, int64_t number)
{
    // Callers hold node numbers rather than pointers across steps, because a node may be dropped
    // in between; a number that is gone gives null.
    auto it = s->nodes.find(number);
    return it == s->nodes.end() ? nullptr : it->second.get();
}

// Several nodes can share a key, so the pair is picked by number. Erasing invalidates the
// iterator, which is why the function returns at once; a pair that is not there is no error.
template <class Map, class Key>
void erase_pair(Map &m, const Key &key, int64_t number)
{
    auto range = m.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == number) {
            m.erase(it);
            return;
        }
}

// Must run while hash, name_key and key_id still hold the values the node was indexed with.
// Changing them first would leave stale entries behind.
void unindex(R_CERT_STORE_CTX *s, r_store_node *n)
{
    s->order.erase({n->hash, n->number});
    erase_pair(s->by_name, n->name_key, n->number);
    if (!n->key_id.empty())
        erase_pair(s->by_key_id, n->key_id, n->number);
}

// Nodes without a key identifier are left out of by_key_id, so an empty identifier never finds
// them. An allocation failure can leave the node in some indexes only; the callers catch it and
// take the node out again.
void index_node(R_CERT_STORE_CTX *s, r_store_node *n)
{
    s->order.insert({n->hash, n->number});
    s->by_name.emplace(n->name_key, n->number);
    if (!n->key_id.empty())
        s->by_key_id.emplace(n->key_id, n->number);
}

/* Fills a node's index fields from a record. */
int node_describe(R_CERT_STORE_CTX *s, r_store_node *n, const r_store_rec &rec)
{
    // The name, matching key, hash and identity are worked out in locals first, so when an error
    // status is returned the node still has its former values and its old index keys stay usable.
    R_CERT_NAME *name = nullptr;
    int st = r_store_record_name(s->cert_ctx, rec, &name);
    if (st != R_ERROR_NONE)
        return st;
    std::string key, ident;
    uint32_t hash = 0;
    st = r_store_name_key(name, &key, nullptr);
    if (st == R_ERROR_NONE)
        st = R_CERT_NAME_get_info(name, R_CERT_NAME_INFO_HASH, &hash);
    if (st == R_ERROR_NONE)
        st = record_ident(s->cert_ctx, rec, &ident);
    if (st != R_ERROR_NONE) {
        R_CERT_NAME_delete(&name);
        return st;
    }
    // From here the node owns the new name reference, and its former name is released.
    R_CERT_NAME_delete(&n->name);
    n->name = name;
    n->name_key.swap(key);
    n->ident.swap(ident);
    n->hash = hash;
    n->key_id = rec.key_id;
    n->mask = rec.mask;
    n->type = record_type(rec);
    return R_ERROR_NONE;
}

// Accepts a null provider or handle and a provider without a release operation, so callers can use
// it on any path.
void release_handle(r_store_prov *p, void *handle)
{
    if (p != nullptr && p->method->release != nullptr && handle != nullptr)
        p->method->release(p, handle);
}

/* Adds a node for a provider's entry; the handle is released when the node
 * cannot be made. */
int node_add(R_CERT_STORE_CTX *s, r_store_prov *p, void *handle, const r_store_rec &rec, int64_t *number)
{
    // Takes charge of the handle from the start: it either ends up in a node or is released before
    // an error is returned.
    std::unique_ptr<r_store_node> n(new (std::nothrow) r_store_node());
    int st = n ? node_describe(s, n.get(), rec) : R_ERROR_ALLOC_FAILURE;
    if (st != R_ERROR_NONE) {
        if (n)
            R_CERT_NAME_delete(&n->name);
        release_handle(p, handle);
        return st;
    }
    // Numbers start at 1, only rise and are not reused after a drop, so a stale number cannot come
    // to mean another node. cache_step relies on the rising order as well.
    n->number = ++s->next_number;
    n->prov = p;
    n->handle = handle;
    // Ownership moves into the map on the next step. The plain pointer stays good because the map
    // holds the node through a unique_ptr.
    r_store_node *raw = n.get();
    try {
        s->nodes.emplace(raw->number, std::move(n));
        index_node(s, raw);
    } catch (const std::bad_alloc &) {
        unindex(s, raw);
        s->nodes.erase(raw->number);
        release_handle(p, handle);
        return R_ERROR_ALLOC_FAILURE;
    }
    *number = raw->number;
    return R_ERROR_NONE;
}

/* Unlinks and frees a node; with remove the provider drops the entry too. */
void node_drop(R_CERT_STORE_CTX *s, int64_t number, bool remove)
{
    r_store_node *n = node_get(s, number);
    if (n == nullptr)
        return;
    // The order matters: unindexing reads the node's keys, remove and release both use the handle
    // with release last, and erasing from the map frees the node.
    unindex(s, n);
    // Without the remove flag the provider is not asked to delete anything; the store just forgets
    // the entry and may meet it again in a later search.
    if (remove && n->prov->method->remove != nullptr)
        n->prov->method->remove(n->prov, n->handle);
    release_handle(n->prov, n->handle);
    R_CERT_NAME_delete(&n->name);
    s->nodes.erase(number);
}

void drop_provider_nodes(R_CERT_STORE_CTX *s, const r_store_prov *p)
{
    // The numbers are collected first because node_drop erases from the map being looped over. A
    // null provider selects all nodes, as store_destroy needs.
    std::vector<int64_t> gone;
    for (const auto &kv : s->nodes)
        if (p == nullptr || kv.second->prov == p)
            gone.push_back(kv.first);
    for (int64_t n : gone)
        node_drop(s, n, false);
}

/* The node that holds the same entry as rec, or -1: a certificate entry
 * with the same certificate; for a record without certificate the entry of
 * its key identifier, else the CRL entry holding the same CRL (an issuer can
 * have several CRLs at once, e.g. one per key or per scope, and each is kept),
 * or the current node when that is a CRL entry the caller means to replace. */
int64_t node_find(R_CERT_STORE_CTX *s, const r_store_rec &rec, int64_t current)
{
    std::string ident, key;
    // An identity that cannot be computed gives -1, so search_add and search_update go on to add
    // the record as new.
    if (record_ident(s->cert_ctx, rec, &ident) != R_ERROR_NONE)
        return -1;
    const bool has_cert = rec.cert != nullptr;
    // A certificate record matches on its digest alone. Without a certificate, entries that have
    // one are ruled out; a key identifier then decides by itself, and the CRL digest counts when
    // there is none.
    auto same = [&](const r_store_node *n) {
        if (n == nullptr)
            return false;
        if (has_cert)
            return (n->type & kTypeCert) != 0 && n->ident == ident;
        if ((n->type & kTypeCert) != 0)
            return false;
        if (!rec.key_id.empty())
            return n->key_id == rec.key_id;
        return rec.crl != nullptr && (n->type & kTypeCrl) != 0 && n->ident == ident;
    };
    if (current >= 0) {
        r_store_node *n = node_get(s, current);
        if (same(n) && (has_cert || !rec.key_id.empty()))
            return current;
        // This lets a newer CRL replace the one just found even though their digests differ. The
        // type must be exactly CRL, so an entry that also holds a certificate is not overwritten
        // this way.
        if (n != nullptr && !has_cert && rec.key_id.empty() && rec.crl != nullptr && n->type == kTypeCrl)
            return current;
    }
    // The key identifier only narrows the choice; same() still decides, so a certificate record
    // with a shared identifier needs an equal digest.
    if (!rec.key_id.empty()) {
        auto range = s->by_key_id.equal_range(rec.key_id);
        for (auto it = range.first; it != range.second; ++it)
            if (same(node_get(s, it->second)))
                return it->second;
    }
    // The name lookup comes last. It uses the name index_node filed the entry under: normally the
    // subject for a certificate and the issuer for a CRL.
    R_CERT_NAME *name = nullptr;
    if (r_store_record_name(s->cert_ctx, rec, &name) != R_ERROR_NONE)
        return -1;
    const int st = r_store_name_key(name, &key, nullptr);
    R_CERT_NAME_delete(&name);
    if (st != R_ERROR_NONE)
        return -1;
    auto range = s->by_name.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (same(node_get(s, it->second)))
            return it->second;
    return -1;
}

/* ---- the current record ---------------------------------------------------- */

int fetch_node(R_STORE_SEARCH *q, r_store_node *n, bool crl, r_store_rec *rec)
{
    // A provider may offer a separate fetch for CRLs. Without one, or for a certificate search,
    // the general fetch is used.
    auto fetch = crl && n->prov->method->fetch_crl != nullptr ? n->prov->method->fetch_crl : n->prov->method->fetch;
    if (fetch == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    int st = fetch(n->prov, n->handle, rec);
    if (st != R_ERROR_NONE)
        return st;
    // The provider's answer may lack the key identifier the node remembers, so it is filled in to
    // keep later lookups of the record working.
    if (rec->key_id.empty() && !n->key_id.empty())
        rec->key_id = n->key_id;
    (void)q;
    return R_ERROR_NONE;
}

/* ---- searching ----------------------------------------------------------------- */

bool kind_uses_cache(const r_store_crit &c)
{
    // Certificates are indexed by subject, so a certificate search by issuer cannot use the name
    // index and goes straight to the providers. The other kinds not listed here have no index to
    // use either.
    return c.kind == R_STORE_KIND_SUBJECT || (c.kind == R_STORE_KIND_ISSUER && c.crl()) ||
           c.kind == R_STORE_KIND_CERT || c.kind == R_STORE_KIND_CACHED_KEY_ID;
}

int wanted_type(const r_store_crit &c)
{
    return c.crl() ? kTypeCrl : kTypeCert;
}

/* The cached nodes a cache lookup of these criteria considers, in order. */
std::vector<int64_t> cache_candidates(R_CERT_STORE_CTX *s, const r_store_crit &c)
{
    // Reads an index range and then keeps the nodes of the wanted type, since certificates and
    // CRLs share the name index. For R_STORE_KIND_CERT the name key is the given certificate's
    // subject.
    std::vector<int64_t> out;
    const int type = wanted_type(c);
    if (c.kind == R_STORE_KIND_CACHED_KEY_ID) {
        const std::vector<unsigned char> id(static_cast<const unsigned char *>(c.data),
                                            static_cast<const unsigned char *>(c.data) + c.len);
        auto range = s->by_key_id.equal_range(id);
        for (auto it = range.first; it != range.second; ++it)
            out.push_back(it->second);
    } else {
        auto range = s->by_name.equal_range(c.name_key);
        for (auto it = range.first; it != range.second; ++it)
            out.push_back(it->second);
    }
    std::vector<int64_t> typed;
    for (int64_t n : out) {
        const r_store_node *node = node_get(s, n);
        if (node != nullptr && (node->type & type) != 0)
            typed.push_back(n);
    }
    return typed;
}

void take_record(R_STORE_SEARCH *q, r_store_rec *rec, int64_t node)
{
    // The search's record is emptied first, so the swaps move references over without touching any
    // count and leave the local record with nulls. The reverse order would release the new
    // objects.
    q->rec.clear();
    std::swap(q->rec.cert, rec->cert);
    std::swap(q->rec.crl, rec->crl);
    std::swap(q->rec.key, rec->key);
    std::swap(q->rec.name, rec->name);
    q->rec.key_id.swap(rec->key_id);
    q->rec.value = rec->value;
    q->rec.mask = rec->mask;
    q->node = node;
}

/* Continues the cache phase after the last node it gave; R_ERROR_NOT_FOUND
 * when the cache has nothing more. */
int cache_step(R_STORE_SEARCH *q)
{
    R_CERT_STORE_CTX *s = q->store;
    if (!kind_uses_cache(q->crit))
        return R_ERROR_NOT_FOUND;
    // Candidates are read again on each round instead of being kept, because nodes can be added or
    // dropped between calls and by the drop below.
    for (;;) {
        /* the lowest node number after the last one given: an index keeps a refreshed node at the end of
         * its name's run, so the run is not in number order */
        int64_t pick = -1;
        // With cache_last at 3 and candidates 7, 3 and 5, this picks 5, and the next round picks
        // 7.
        for (int64_t n : cache_candidates(s, q->crit))
            if (n > q->cache_last && (pick < 0 || n < pick))
                pick = n;
        if (pick < 0)
            return R_ERROR_NOT_FOUND;
        // Moved forward before the fetch, so a node that fails or does not match is not picked
        // again by the next call.
        q->cache_last = pick;
        r_store_node *n = node_get(s, pick);
        r_store_rec rec;
        int st = fetch_node(q, n, q->crit.crl(), &rec);
        // The provider no longer has the entry, so the node is dropped and the search goes on as
        // if it had not been cached.
        if (st == R_ERROR_NOT_FOUND) {
            node_drop(s, pick, true);
            continue;
        }
        if (st != R_ERROR_NONE)
            return st;
        if (q->crit.match != nullptr && q->crit.match(q->crit, rec) != R_ERROR_NONE)
            continue;
        take_record(q, &rec, pick);
        return R_ERROR_NONE;
    }
}

/* The cached node holding the same entry as a provider's hit, or -1. */
int64_t cached_twin(R_CERT_STORE_CTX *s, r_store_prov *p, const r_store_rec &rec)
{
    // The -1 means no current node, so the rule that lets a CRL replace the current one does not
    // apply. A match that belongs to another provider is not a twin, because its handle is of no
    // use to this one.
    const int64_t n = node_find(s, rec, -1);
    if (n < 0)
        return -1;
    const r_store_node *node = node_get(s, n);
    return node != nullptr && node->prov == p ? n : -1;
}

// Goes on from the provider at position until one gives a hit to hand out. A real error is
// returned without moving on, so the next call asks the same provider again.
int provider_step(R_STORE_SEARCH *q)
{
    R_CERT_STORE_CTX *s = q->store;
    // Positions count from 1, as 0 means the cache phase. Setting it here also keeps search_step
    // from returning to the cache.
    if (q->position == 0)
        q->position = 1;
    while (q->position <= s->providers.size()) {
        r_store_prov *p = s->providers[q->position - 1];
        // A restriction of -1 admits all providers. Skipping one closes the walk first, since the
        // walk state belongs to a single provider's search.
        if ((q->restriction != -1 && p->number != q->restriction) || p->method->search == nullptr) {
            q->walk.close();
            ++q->position;
            continue;
        }
        r_store_rec rec;
        void *handle = nullptr;
        // The walk is passed in again on each call to the same provider, so the provider can go on
        // after its last hit.
        int st = p->method->search(p, &q->crit, &rec, &handle, &q->walk);
        if (st == R_ERROR_NOT_FOUND) {
            q->walk.close();
            ++q->position;
            continue;
        }
        if (st != R_ERROR_NONE)
            return st;
        // The name is worked out once and kept in the record, which spares the lookups below from
        // deriving it again. Failing to get it does not end the search.
        if (rec.name == nullptr && r_store_record_name(s->cert_ctx, rec, &rec.name) != R_ERROR_NONE)
            rec.name = nullptr;
        const int64_t twin = cached_twin(s, p, rec);
        if (twin >= 0) {
            // The cached node already has its own handle for this entry, so the one just received
            // is given back.
            release_handle(p, handle);
            /* the cache phase of this search gave it already */
            if (kind_uses_cache(q->crit))
                continue;
            take_record(q, &rec, twin);
            return R_ERROR_NONE;
        }
        int64_t number = -1;
        // A hit that cannot be cached is still given to the caller, with -1 as its node.
        if (node_add(s, p, handle, rec, &number) != R_ERROR_NONE)
            number = -1;
        q->last_handle = handle;
        take_record(q, &rec, number);
        return R_ERROR_NONE;
    }
    return R_ERROR_NOT_FOUND;
}

/* Kind 2: the next cached node of the wanted type after the current one. */
int walk_step(R_STORE_SEARCH *q)
{
    // Follows the cache order, which sorts by name hash and then by number. Providers are not
    // asked, so entries not yet cached do not appear.
    R_CERT_STORE_CTX *s = q->store;
    auto it = s->order.begin();
    if (q->node >= 0) {
        const r_store_node *cur = node_get(s, q->node);
        // upper_bound gives the first pair after the current one. With no current node, or one
        // that has been dropped, the walk starts at the beginning.
        if (cur != nullptr)
            it = s->order.upper_bound({cur->hash, cur->number});
    }
    for (; it != s->order.end(); ++it) {
        r_store_node *n = node_get(s, it->second);
        if ((n->type & wanted_type(q->crit)) == 0)
            continue;
        r_store_rec rec;
        const int st = fetch_node(q, n, q->crit.crl(), &rec);
        // An entry the provider cannot find is passed over but its node is kept, unlike in
        // cache_step; erasing it here would invalidate the iterator in use.
        if (st == R_ERROR_NOT_FOUND)
            continue;
        if (st != R_ERROR_NONE)
            return st;
        take_record(q, &rec, n->number);
        return R_ERROR_NONE;
    }
    return R_ERROR_NOT_FOUND;
}

// The phase is held in position: 0 while the cache is being used, 1 or more once providers are
// being asked. An error from the cache ends the step and leaves the phase unchanged.
int search_step(R_STORE_SEARCH *q)
{
    if (q->crit.kind == R_STORE_KIND_WALK)
        return walk_step(q);
    if (q->position == 0) {
        const int st = cache_step(q);
        if (st != R_ERROR_NOT_FOUND)
            return st;
    }
    // This kind looks at cached nodes alone, so an exhausted cache is the end of the search.
    if (q->crit.kind == R_STORE_KIND_CACHED_KEY_ID)
        return R_ERROR_NOT_FOUND;
    return provider_step(q);
}

/* ---- the store's operations ---------------------------------------------- */

int store_new(R_LIB_CTX *lib, const R_RES_ITEM *item, R_MEM *mem, R_CERT_STORE_CTX **out);
int store_up_ref(R_CERT_STORE_CTX *s);
int store_free(R_CERT_STORE_CTX *s);
int store_get_info(R_CERT_STORE_CTX *s, int id, void *out);
int store_set_info(R_CERT_STORE_CTX *s, int id, void *value);
int store_lock(R_CERT_STORE_CTX *s, int mode);
int store_unlock(R_CERT_STORE_CTX *s);
int store_ctrl(R_CERT_STORE_CTX *s, int cmd, void *arg);
int search_new(R_CERT_STORE_CTX *s, R_MEM *mem, R_STORE_SEARCH **out);
int search_free(R_STORE_SEARCH *q);
int search_reset(R_STORE_SEARCH *q);
int search_add(R_STORE_SEARCH *q);
int search_update(R_STORE_SEARCH *q);
int search_remove(R_STORE_SEARCH *q);
int search_get_info(R_STORE_SEARCH *q, int field, void *out);
int search_set_info(R_STORE_SEARCH *q, int field, void *value);
int search_first(R_STORE_SEARCH *q, int kind, const R_STORE_CRITERIA *criteria);
int search_next(R_STORE_SEARCH *q);
int search_end(R_STORE_SEARCH *q);

// Filled by position, so the order must follow the fields of R_STORE_METHOD. The functions are
// declared ahead because store_new needs the table while the table needs store_new.
const R_STORE_METHOD kStoreMethod = {
    1,           store_new,     store_up_ref,  store_free,      store_get_info,  store_set_info,
    store_lock,  store_unlock,  store_ctrl,    search_new,      search_free,     search_reset,
    search_add,  search_update, search_remove, search_get_info, search_set_info, search_first,
    search_next, search_end,
};

// Nodes go first because releasing their handles needs live providers, and providers go before the
// certificate context they were created with. store_new also ends a half-built store here, with
// the members it had not reached still null.
void store_destroy(R_CERT_STORE_CTX *s)
{
    drop_provider_nodes(s, nullptr);
    for (r_store_prov *p : s->providers)
        p->method->prov_free(p);
    s->providers.clear();
    R_CERT_CTX_delete(s->cert_ctx);
    r_mutex_release(&s->mutex);
    r_mutex_release(&s->rw_lock);
    R_LIB_CTX_delete(s->lib);
    delete s;
}

int add_provider(R_CERT_STORE_CTX *s, R_STORE_PROVIDER_SETTINGS *set)
{
    if (set == nullptr)
        return R_ERROR_BAD_PARAMETER;
    // Indexed by kind, so the range test below has to come before the lookups, and the order here
    // has to follow the kind numbers.
    static const uint32_t kIds[] = {0, R_STORE_PROVIDER_ID_LIST, R_STORE_PROVIDER_ID_DIR, R_STORE_PROVIDER_ID_RESOURCE};
    if (set->kind < R_STORE_PROVIDER_LIST || set->kind > R_STORE_PROVIDER_RESOURCE)
        return R_ERROR_BAD_DATA;
    const R_RES_ITEM *item = nullptr;
    const void *impl = nullptr;
    // The provider is looked up as a resource of the library context, so a kind works only if that
    // context offers an implementation for it.
    int st = R_LIB_CTX_get_resource(s->lib, kStoreResType, R_STORE_RES_PROVIDER, kIds[set->kind], nullptr, &item);
    if (st == R_ERROR_NONE)
        st = R_LIB_CTX_get_resource_impl(s->lib, kStoreResType, R_STORE_RES_PROVIDER, kIds[set->kind], nullptr, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_STORE_PROVIDER_METHOD *m = static_cast<const R_STORE_PROVIDER_METHOD *>(impl);
    if (m == nullptr || m->prov_new == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    r_store_prov *p = nullptr;
    st = m->prov_new(s->mem, item, s->cert_ctx, set, &p);
    if (st != R_ERROR_NONE)
        return st;
    try {
        s->providers.push_back(p);
    } catch (const std::bad_alloc &) {
        // The list did not take the provider, so it is freed here; otherwise nothing would own it.
        m->prov_free(p);
        return R_ERROR_ALLOC_FAILURE;
    }
    // The number is also written back to the caller's settings, as it is what removing a provider
    // or restricting a search to it requires.
    p->number = g_provider_counter.fetch_add(1);
    set->number = p->number;
    // The latest provider added with this flag becomes the default and takes the place of the
    // former one.
    if ((set->flags & R_STORE_PROVIDER_FLAG_DEFAULT) != 0)
        s->default_prov = p;
    return R_ERROR_NONE;
}

int store_new(R_LIB_CTX *lib, const R_RES_ITEM * /*item*/, R_MEM *mem, R_CERT_STORE_CTX **out)
{
    if (lib == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // Without a memory object from the caller, the library context's own is used.
    if (mem == nullptr) {
        const int st = r_lib_ctx_call_get_info(lib, R_LIB_CTX_INFO_MEM, &mem);
        if (st != R_ERROR_NONE)
            return st;
    }
    R_CERT_STORE_CTX *s = new (std::nothrow) R_CERT_STORE_CTX();
    if (s == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    // All pointers are set to null before the first step that can fail, so store_destroy can be
    // called at any point below.
    s->method = &kStoreMethod;
    s->refs = 1;
    s->mem = mem;
    s->digest = kFingerprintDigest;
    s->next_number = 0;
    s->default_prov = nullptr;
    s->lib = nullptr;
    s->cert_ctx = nullptr;
    s->mutex = nullptr;
    s->rw_lock = nullptr;
    // The steps run in a chain that stops at the first failure. The store keeps this snapshot and
    // deletes it at the end, so it does not hold the caller's context pointer itself.
    int st = R_LIB_CTX_get_snapshot(lib, &s->lib);
    if (st == R_ERROR_NONE)
        st = R_CERT_CTX_new_ef(lib, mem, 0, 0, &s->cert_ctx);
    if (st == R_ERROR_NONE)
        st = r_lock_set_new_mutex(process_locks(), mem, &s->mutex);
    if (st == R_ERROR_NONE) {
        // Each store starts with a list provider as its default, so entries can be added without
        // further setup.
        R_STORE_PROVIDER_SETTINGS set{};
        set.flags = R_STORE_PROVIDER_FLAG_DEFAULT;
        set.kind = R_STORE_PROVIDER_LIST;
        st = add_provider(s, &set);
    }
    if (st != R_ERROR_NONE) {
        store_destroy(s);
        return st;
    }
    *out = s;
    return R_ERROR_NONE;
}

int store_up_ref(R_CERT_STORE_CTX *s)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    // The count is changed through the process locks rather than the store mutex, so taking a
    // reference does not wait for a running search.
    r_lock_add(process_locks(), R_LOCK_OBJ_REFS, &s->refs, 1);
    return R_ERROR_NONE;
}

int store_free(R_CERT_STORE_CTX *s)
{
    if (s == nullptr)
        return R_ERROR_NONE;
    // The result is the count after the decrement: going from 2 to 1 leaves the store alone, and
    // going from 1 to 0 destroys it.
    if (r_lock_add(process_locks(), R_LOCK_OBJ_REFS, &s->refs, -1) > 0)
        return R_ERROR_NONE;
    store_destroy(s);
    return R_ERROR_NONE;
}

// The contexts and the memory object are given without an added reference, so the caller must not
// release them and must not use them after the store is gone.
int store_get_info(R_CERT_STORE_CTX *s, int id, void *out)
{
    if (s == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    case R_STORE_INFO_LIB_CTX: *static_cast<R_LIB_CTX **>(out) = s->lib; return R_ERROR_NONE;
    case R_STORE_INFO_DIGEST: *static_cast<int *>(out) = s->digest; return R_ERROR_NONE;
    // Counts cached nodes, not what the providers hold: entries no search has met yet are not
    // included.
    case R_STORE_INFO_NODE_COUNT: {
        const RLockHold hold(s->mutex);
        if (!hold.held())
            return hold.status();
        *static_cast<int *>(out) = static_cast<int>(s->nodes.size());
        return R_ERROR_NONE;
    }
    case R_STORE_INFO_CERT_CTX: *static_cast<R_CERT_CTX **>(out) = s->cert_ctx; return R_ERROR_NONE;
    case R_STORE_INFO_MEM: *static_cast<R_MEM **>(out) = s->mem; return R_ERROR_NONE;
    default: return R_ERROR_BAD_TYPE;
    }
}

int store_set_info(R_CERT_STORE_CTX *s, int id, void *value)
{
    if (s == nullptr || value == nullptr)
        return R_ERROR_NULL_ARG;
    switch (id) {
    // Affects searches started afterwards, because a running one has its own copy. The digest used
    // to recognise equal entries is fixed and does not follow this setting.
    case R_STORE_INFO_DIGEST: s->digest = *static_cast<int *>(value); return R_ERROR_NONE;
    case R_STORE_INFO_CERT_CTX: {
        R_CERT_CTX *ctx = static_cast<R_CERT_CTX *>(value);
        // The new reference is taken before the old context is released. If both are the same
        // object, the other order could free it in between.
        r_cert_ctx_add_ref(ctx);
        R_CERT_CTX_delete(s->cert_ctx);
        s->cert_ctx = ctx;
        return R_ERROR_NONE;
    }
    case R_STORE_INFO_LIB_CTX:
    case R_STORE_INFO_NODE_COUNT: return R_ERROR_DENIED;
    default: return R_ERROR_BAD_TYPE;
    }
}

int store_lock(R_CERT_STORE_CTX *s, int /*mode*/)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    // This lock is separate from the mutex used by searches: holding it keeps out other callers of
    // this lock, not searches or changes.
    R_MUTEX *rw = nullptr;
    {
        const RLockHold hold(s->mutex);
        if (!hold.held())
            return hold.status();
        // Made at first use, under the store mutex, so two first callers cannot each create one.
        if (s->rw_lock == nullptr) {
            const int st = r_lock_set_new_mutex(process_locks(), s->mem, &s->rw_lock);
            if (st != R_ERROR_NONE)
                return st;
        }
        // Copied out so the wait below happens after the store mutex is released; waiting inside
        // would block searches meanwhile.
        rw = s->rw_lock;
    }
    /* the process's lock method has one kind of lock: readers and writers
     * both take it; a lock not taken is the caller's failure, not a hold */
    return r_mutex_lock(rw);
}

int store_unlock(R_CERT_STORE_CTX *s)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    // To be called after a store_lock that succeeded, since rw_lock is null until the first one.
    return r_mutex_unlock(s->rw_lock);
}

int store_ctrl(R_CERT_STORE_CTX *s, int cmd, void *arg)
{
    if (s == nullptr)
        return R_ERROR_NULL_ARG;
    const RLockHold hold(s->mutex);
    if (!hold.held())
        return hold.status();
    switch (cmd) {
    case R_STORE_CTRL_ADD_PROVIDER: return add_provider(s, static_cast<R_STORE_PROVIDER_SETTINGS *>(arg));
    case R_STORE_CTRL_REMOVE_PROVIDER: {
        if (arg == nullptr)
            return R_ERROR_NULL_ARG;
        // This is the number add_provider wrote back into the settings.
        const int32_t number = *static_cast<int32_t *>(arg);
        for (size_t i = 0; i < s->providers.size(); ++i) {
            r_store_prov *p = s->providers[i];
            if (p->number != number)
                continue;
            // The provider's nodes must go while it still exists, because dropping them calls its
            // release operation.
            drop_provider_nodes(s, p);
            s->providers.erase(s->providers.begin() + static_cast<std::ptrdiff_t>(i));
            // With no default left, adding without a restriction gives R_ERROR_NOT_SUPPORTED until
            // another default provider is added.
            if (s->default_prov == p)
                s->default_prov = nullptr;
            p->method->prov_free(p);
            return R_ERROR_NONE;
        }
        return R_ERROR_NOT_FOUND;
    }
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

/* ---- search objects -------------------------------------------------------- */

int search_new(R_CERT_STORE_CTX *s, R_MEM *mem, R_STORE_SEARCH **out)
{
    if (s == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    R_STORE_SEARCH *q = new (std::nothrow) R_STORE_SEARCH();
    if (q == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    q->method = s->method;
    q->store = s;
    // The caller's memory object takes precedence; otherwise the store's is used.
    q->mem = mem != nullptr ? mem : s->mem;
    // The search holds a reference, so the store stays alive until its last search is freed, even
    // if the caller has released it.
    store_up_ref(s);
    *out = q;
    return R_ERROR_NONE;
}

// Returns the search to the start of the cache phase. The record, the current node, the callback
// and the provider restriction are kept, which is what lets search_update use the record after
// this call.
void drop_criteria(R_STORE_SEARCH *q)
{
    q->has_crit = false;
    q->crit = r_store_crit();
    q->walk.close();
    q->position = 0;
    q->cache_last = -1;
}

int search_free(R_STORE_SEARCH *q)
{
    if (q == nullptr)
        return R_ERROR_NONE;
    // The store pointer is saved before the search is deleted, and the reference goes last because
    // releasing it may destroy the store.
    R_CERT_STORE_CTX *s = q->store;
    q->rec.clear();
    delete q;
    return store_free(s);
}

// Goes further than search_end: the record, callback and provider restriction are cleared too, so
// the object can be reused for unrelated work.
int search_reset(R_STORE_SEARCH *q)
{
    if (q == nullptr)
        return R_ERROR_NULL_ARG;
    drop_criteria(q);
    q->rec.clear();
    q->node = -1;
    q->caller = nullptr;
    q->restriction = -1;
    q->last_handle = nullptr;
    return R_ERROR_NONE;
}

// Works out everything that does not need the store before taking the mutex. The criteria keep the
// caller's data pointers, so a key identifier, serial or certificate must stay valid through the
// later search_next calls.
int search_first(R_STORE_SEARCH *q, int kind, const R_STORE_CRITERIA *criteria)
{
    if (q == nullptr || (criteria == nullptr && kind != R_STORE_KIND_WALK))
        return R_ERROR_NULL_ARG;
    R_CERT_STORE_CTX *s = q->store;
    // A walk goes on from the node the search stands on, while the other kinds start with none.
    // After search_reset a walk begins at the first node.
    const int64_t current = kind == R_STORE_KIND_WALK ? q->node : -1;
    drop_criteria(q);
    r_store_crit &c = q->crit;
    c.kind = kind;
    if (criteria != nullptr) {
        c.pub = *criteria;
        c.mask = criteria->mask;
        c.data = criteria->data;
        c.data2 = criteria->data2;
        c.len = criteria->len;
        c.flags = criteria->flags;
    }
    // Digest and callback are copied into the criteria, so changing either during a search has no
    // effect on it until the next search_first.
    c.digest = s->digest;
    c.caller = q->caller;
    c.match = match_of(kind, c.crl());
    // These kinds compare names, so both the exact DER and the matching form are prepared once
    // here rather than for each candidate.
    const bool named = kind == R_STORE_KIND_ISSUER_SERIAL || kind == R_STORE_KIND_SUBJECT ||
                       kind == R_STORE_KIND_ISSUER || kind == R_STORE_KIND_CERT;
    if (named) {
        R_CERT_NAME *name = nullptr;
        int st = R_ERROR_NONE;
        if (c.data == nullptr)
            return R_ERROR_NULL_ARG;
        // A certificate search takes the certificate's subject; for the others data is itself the
        // name. The extra reference taken there lets the single delete below fit both cases.
        if (kind == R_STORE_KIND_CERT)
            st = R_CERT_get_subject_name(static_cast<R_CERT *>(const_cast<void *>(c.data)), &name);
        else
            st = R_CERT_NAME_add_ref(name = static_cast<R_CERT_NAME *>(const_cast<void *>(c.data)));
        if (st == R_ERROR_NONE)
            st = r_store_name_key(name, &c.name_key, &c.name_der);
        R_CERT_NAME_delete(&name);
        if (st != R_ERROR_NONE)
            return st;
    }
    // For these kinds data is a byte string: null is accepted with length 0 and refused with any
    // other length.
    if ((kind == R_STORE_KIND_KEY_ID || kind == R_STORE_KIND_FINGERPRINT || kind == R_STORE_KIND_KEY_HASH ||
         kind == R_STORE_KIND_CACHED_KEY_ID) &&
        c.data == nullptr && c.len != 0)
        return R_ERROR_NULL_ARG;
    const RLockHold hold(s->mutex);
    if (!hold.held())
        return hold.status();
    // Set after the checks have passed, so search_next after a refused search_first gives
    // R_ERROR_NOT_FOUND instead of using half-filled criteria.
    q->has_crit = true;
    q->node = current;
    const int st = search_step(q);
    if (st != R_ERROR_NONE && kind != R_STORE_KIND_WALK)
        q->walk.close();
    return st;
}

int search_next(R_STORE_SEARCH *q)
{
    if (q == nullptr)
        return R_ERROR_NULL_ARG;
    // There are no criteria before a first search, or after an end, reset, update or remove.
    if (!q->has_crit)
        return R_ERROR_NOT_FOUND;
    const RLockHold hold(q->store->mutex);
    if (!hold.held())
        return hold.status();
    return search_step(q);
}

int search_end(R_STORE_SEARCH *q)
{
    if (q == nullptr)
        return R_ERROR_NULL_ARG;
    // The last hit stays in the record, so its fields can still be read after the search has
    // ended.
    drop_criteria(q);
    return R_ERROR_NONE;
}

/* Step 4 of adding: the record goes to the restricted or default provider. */
int add_new(R_STORE_SEARCH *q)
{
    R_CERT_STORE_CTX *s = q->store;
    r_store_prov *p = nullptr;
    // A restriction names one provider by number and takes precedence over the default. A number
    // that fits none is R_ERROR_NOT_FOUND, with no falling back to the default.
    if (q->restriction != -1) {
        for (r_store_prov *cand : s->providers)
            if (cand->number == q->restriction)
                p = cand;
        if (p == nullptr)
            return R_ERROR_NOT_FOUND;
    } else {
        p = s->default_prov;
        if (p == nullptr)
            return R_ERROR_NOT_SUPPORTED;
    }
    if (p->method->add == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    // A record needs a certificate or a CRL to be added as new; a key or key identifier alone is
    // refused.
    if (q->rec.cert == nullptr && q->rec.crl == nullptr)
        return R_ERROR_BAD_VALUE;
    void *handle = nullptr;
    int st = p->method->add(p, &q->rec, &handle);
    if (st != R_ERROR_NONE)
        return st;
    int64_t number = -1;
    st = node_add(s, p, handle, q->rec, &number);
    if (st != R_ERROR_NONE) {
        if (p->method->remove != nullptr)
            p->method->remove(p, handle);
        return st;
    }
    q->last_handle = handle;
    // The new node becomes the current one, so an update or removal that follows starts from it.
    q->node = number;
    return R_ERROR_NONE;
}

/* Replaces the entry of a node with the search's record. */
int replace_node(R_STORE_SEARCH *q, int64_t number, bool fill)
{
    // The provider's copy is changed first and the node afterwards, so a refused replacement
    // leaves the cache as it was. The number must be one node_find just returned, as the node is
    // used without a null test.
    R_CERT_STORE_CTX *s = q->store;
    r_store_node *n = node_get(s, number);
    if (n->prov->method->replace == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    // Adding merges: parts the record lacks are taken from the stored entry. Adding a certificate
    // with its key to an entry that also has a CRL therefore keeps that CRL.
    if (fill) {
        r_store_rec stored;
        int st = fetch_node(q, n, false, &stored);
        // The provider has lost the entry, so there is nothing to merge with or replace; the node
        // is dropped and the record is added as new.
        if (st == R_ERROR_NOT_FOUND) {
            node_drop(s, number, true);
            return add_new(q);
        }
        if (st != R_ERROR_NONE)
            return st;
        if (q->rec.cert == nullptr)
            std::swap(q->rec.cert, stored.cert);
        if (q->rec.crl == nullptr)
            std::swap(q->rec.crl, stored.crl);
        if (q->rec.key == nullptr)
            std::swap(q->rec.key, stored.key);
    }
    int st = n->prov->method->replace(n->prov, n->handle, &q->rec);
    if (st != R_ERROR_NONE)
        return st;
    // The old keys must be taken out of the indexes before node_describe overwrites them.
    unindex(s, n);
    st = node_describe(s, n, q->rec);
    try {
        // Runs even if node_describe failed: the node then still has its old keys and goes back
        // under them, and the failure is returned at the end.
        index_node(s, n);
    } catch (const std::bad_alloc &) {
        // The provider has already stored the new record, so only the node is dropped and the
        // entry itself is left with the provider.
        node_drop(s, number, false);
        return R_ERROR_ALLOC_FAILURE;
    }
    q->node = number;
    return st;
}

// Adding an entry that is already known becomes a replacement that keeps the stored parts the
// record does not set, so a repeated add does not make a second entry.
int search_add(R_STORE_SEARCH *q)
{
    if (q == nullptr)
        return R_ERROR_NULL_ARG;
    const RLockHold hold(q->store->mutex);
    if (!hold.held())
        return hold.status();
    const int64_t n = node_find(q->store, q->rec, q->node);
    return n >= 0 ? replace_node(q, n, true) : add_new(q);
}

int search_update(R_STORE_SEARCH *q)
{
    if (q == nullptr)
        return R_ERROR_NULL_ARG;
    // Dropping the criteria means search_next gives nothing after an update. Record and current
    // node survive, and node_find needs both.
    drop_criteria(q);
    const RLockHold hold(q->store->mutex);
    if (!hold.held())
        return hold.status();
    const int64_t n = node_find(q->store, q->rec, q->node);
    // With no merging, the record replaces the entry as it stands: a key missing from it is not
    // carried over from the stored entry.
    return n >= 0 ? replace_node(q, n, false) : add_new(q);
}

int search_remove(R_STORE_SEARCH *q)
{
    if (q == nullptr)
        return R_ERROR_NULL_ARG;
    drop_criteria(q);
    const RLockHold hold(q->store->mutex);
    if (!hold.held())
        return hold.status();
    const int64_t n = node_find(q->store, q->rec, q->node);
    if (n < 0)
        return R_ERROR_NOT_FOUND;
    // Tested before the drop, because node_drop would otherwise forget the node while the provider
    // keeps the entry.
    if (node_get(q->store, n)->prov->method->remove == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    node_drop(q->store, n, true);
    // The record itself is kept, so the removed entry can still be read or added again.
    q->node = -1;
    return R_ERROR_NONE;
}

// The caller gets the pointer after its own reference has been taken and has to release it. A
// missing object is R_ERROR_NOT_FOUND and leaves out untouched.
template <class T>
int give_ref(T *obj, int (*up)(T *), void *out)
{
    if (obj == nullptr)
        return R_ERROR_NOT_FOUND;
    const int st = up(obj);
    if (st != R_ERROR_NONE)
        return st;
    *static_cast<T **>(out) = obj;
    return R_ERROR_NONE;
}

// Gives the control call the one-argument form that give_ref expects; key_up does the same for
// keys.
int cert_up(R_CERT *c)
{
    return R_CERT_ctrl(c, R_CERT_CTRL_ADD_REF, nullptr);
}
int key_up(R_PKEY *k)
{
    return ri_pkey_ctrl(k, R_PKEY_CTRL_ADD_REF, 0, nullptr);
}

int search_get_info(R_STORE_SEARCH *q, int field, void *out)
{
    if (q == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    switch (field) {
    case R_STORE_FIELD_STORE: *static_cast<R_CERT_STORE_CTX **>(out) = q->store; return R_ERROR_NONE;
    case R_STORE_FIELD_POSITION: {
        const RLockHold hold(q->store->mutex);
        if (!hold.held())
            return hold.status();
        // The place is counted from the start of the cache order, so the first node gives 0, and
        // -1 means no current node. Counting steps through the set, so the cost grows with the
        // position.
        int pos = -1;
        const r_store_node *n = q->node >= 0 ? node_get(q->store, q->node) : nullptr;
        if (n != nullptr)
            pos = static_cast<int>(std::distance(q->store->order.begin(), q->store->order.find({n->hash, n->number})));
        *static_cast<int *>(out) = pos;
        return R_ERROR_NONE;
    }
    // The view borrows the record's pointers without references, so it holds until the record
    // changes; the certificate, key and CRL fields below give counted references instead.
    case R_STORE_FIELD_RECORD: *static_cast<R_STORE_RECORD *>(out) = q->rec.view(); return R_ERROR_NONE;
    case R_STORE_FIELD_CERT: return give_ref(q->rec.cert, cert_up, out);
    case R_STORE_FIELD_KEY_ID: {
        R_ITEM *it = static_cast<R_ITEM *>(out);
        it->len = static_cast<unsigned int>(q->rec.key_id.size());
        // Points into the record's own bytes, so the next hit or a new key identifier makes it
        // invalid.
        it->data = q->rec.key_id.empty() ? nullptr : q->rec.key_id.data();
        return R_ERROR_NONE;
    }
    case R_STORE_FIELD_VALUE: *static_cast<int32_t *>(out) = q->rec.value; return R_ERROR_NONE;
    case R_STORE_FIELD_MASK: *static_cast<uint32_t *>(out) = q->rec.mask; return R_ERROR_NONE;
    case R_STORE_FIELD_MATCH: *static_cast<R_STORE_MATCH_FN *>(out) = q->caller; return R_ERROR_NONE;
    case R_STORE_FIELD_KEY: return give_ref(q->rec.key, key_up, out);
    case R_STORE_FIELD_CRL: return give_ref(q->rec.crl, R_CRL_up_ref, out);
    case R_STORE_FIELD_PROVIDER: *static_cast<int *>(out) = q->restriction; return R_ERROR_NONE;
    case R_STORE_FIELD_MEM: *static_cast<R_MEM **>(out) = q->mem; return R_ERROR_NONE;
    default: return R_ERROR_BAD_TYPE;
    }
}

int search_set_info(R_STORE_SEARCH *q, int field, void *value)
{
    if (q == nullptr)
        return R_ERROR_NULL_ARG;
    // These fields come first because null is a valid value for the objects and the callback: it
    // empties them. The fields further down are read through value and need it non-null.
    switch (field) {
    case R_STORE_FIELD_STORE:
    case R_STORE_FIELD_POSITION:
    case R_STORE_FIELD_RECORD:
    case R_STORE_FIELD_MEM: return R_ERROR_DENIED;
    case R_STORE_FIELD_CERT:
        R_CERT_delete(q->rec.cert);
        // No reference is added, so the record takes over the caller's and releases it when it is
        // cleared or set again.
        q->rec.cert = static_cast<R_CERT *>(value);
        // The stored name was that of the former certificate. r_store_record_name prefers it over
        // the certificate, so leaving it would file the new entry under the old name.
        R_CERT_NAME_delete(&q->rec.name);
        return R_ERROR_NONE;
    case R_STORE_FIELD_KEY:
        R_PKEY_free(q->rec.key);
        q->rec.key = static_cast<R_PKEY *>(value);
        return R_ERROR_NONE;
    case R_STORE_FIELD_CRL:
        R_CRL_free(q->rec.crl);
        q->rec.crl = static_cast<R_CRL *>(value);
        R_CERT_NAME_delete(&q->rec.name);
        return R_ERROR_NONE;
    case R_STORE_FIELD_MATCH: q->caller = reinterpret_cast<R_STORE_MATCH_FN>(value); return R_ERROR_NONE;
    default: break;
    }
    if (value == nullptr)
        return R_ERROR_NULL_ARG;
    switch (field) {
    case R_STORE_FIELD_KEY_ID: {
        const R_ITEM *it = static_cast<const R_ITEM *>(value);
        if (it->len != 0 && it->data == nullptr)
            return R_ERROR_NULL_ARG;
        try {
            // The bytes are copied, so the caller's buffer is free once the call returns.
            q->rec.key_id.assign(it->data, it->data + it->len);
        } catch (const std::bad_alloc &) {
            return R_ERROR_ALLOC_FAILURE;
        }
        return R_ERROR_NONE;
    }
    case R_STORE_FIELD_VALUE: q->rec.value = *static_cast<int32_t *>(value); return R_ERROR_NONE;
    case R_STORE_FIELD_MASK: q->rec.mask = *static_cast<uint32_t *>(value); return R_ERROR_NONE;
    // Takes the number a provider got when it was added; -1 lifts the restriction.
    case R_STORE_FIELD_PROVIDER: q->restriction = *static_cast<int32_t *>(value); return R_ERROR_NONE;
    default: return R_ERROR_BAD_TYPE;
    }
}

}  // namespace

/* ---- shared with the providers ------------------------------------------- */

int r_store_digest(R_CERT_CTX *cert_ctx, int alg, const unsigned char *p, unsigned int n, std::string *out)
{
    // The crypto context comes from the certificate context and is not released here; only the
    // digest object made below is.
    R_CR_CTX *cr = nullptr;
    int st = R_CERT_CTX_get_info(cert_ctx, R_CERT_CTX_INFO_CR_CTX, &cr);
    if (st != R_ERROR_NONE)
        return st;
    R_CR *d = nullptr;
    st = R_CR_new_ef(cr, nullptr, R_CR_CLASS_DIGEST, alg, 0, &d);
    if (st != R_ERROR_NONE)
        return st;
    unsigned char md[kMaxDigest];
    // Holds the room in md on the way in and the digest's length on the way out.
    unsigned int md_len = sizeof(md);
    st = R_CR_digest(d, p, n, md, &md_len);
    R_CR_delete(&d);
    if (st != R_ERROR_NONE)
        return st;
    try {
        // The string holds raw digest bytes, possibly including zeros, so it must be compared by
        // length and content and not as C text.
        out->assign(reinterpret_cast<const char *>(md), md_len);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    return R_ERROR_NONE;
}

void r_store_rec::clear()
{
    R_CERT_delete(cert);
    R_PKEY_free(key);
    R_CRL_free(crl);
    R_CERT_NAME_delete(&name);
    cert = nullptr;
    key = nullptr;
    crl = nullptr;
    key_id.clear();
    value = 0;
    // An emptied record gets the default mask rather than 0, because an entry with mask 0 would
    // meet no search.
    mask = kDefaultMask;
}

int r_store_rec::copy_from(const r_store_rec &o)
{
    // This record is emptied first, so o must be a different record. The objects are then shared
    // by taking references, while the key identifier is a real copy.
    clear();
    try {
        key_id = o.key_id;
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    if (o.cert != nullptr && cert_up(o.cert) == R_ERROR_NONE)
        cert = o.cert;
    if (o.key != nullptr && key_up(o.key) == R_ERROR_NONE)
        key = o.key;
    if (o.crl != nullptr && R_CRL_up_ref(o.crl) == R_ERROR_NONE)
        crl = o.crl;
    if (o.name != nullptr && R_CERT_NAME_add_ref(o.name) == R_ERROR_NONE)
        name = o.name;
    value = o.value;
    mask = o.mask;
    return R_ERROR_NONE;
}

R_STORE_RECORD r_store_rec::view() const
{
    R_STORE_RECORD v{};
    v.cert = cert;
    v.key_id_len = static_cast<unsigned int>(key_id.size());
    // An empty identifier is given as null instead of whatever data() returns for an empty vector.
    v.key_id = key_id.empty() ? nullptr : key_id.data();
    v.value = value;
    v.mask = mask;
    v.key = key;
    v.crl = crl;
    v.name = name;
    return v;
}

// Encodes the name and then derives its matching form from the DER. The caller can pass der to
// keep the exact encoding too, as search_first does for the quick byte comparison.
int r_store_name_key(R_CERT_NAME *name, std::string *key, std::vector<unsigned char> *der)
{
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    unsigned int n = 0;
    // The first call passes no buffer and only learns the size; the second one writes the
    // encoding.
    int st = R_CERT_NAME_to_binary(name, 0, nullptr, &n);
    if (st != R_ERROR_NONE)
        return st;
    std::vector<unsigned char> local;
    std::vector<unsigned char> &d = der != nullptr ? *der : local;
    try {
        d.resize(n);
    } catch (const std::bad_alloc &) {
        return R_ERROR_ALLOC_FAILURE;
    }
    st = R_CERT_NAME_to_binary(name, n, d.data(), &n);
    if (st != R_ERROR_NONE)
        return st;
    return r_cert_name_canon(d.data(), n, key);
}

// Decides which name an entry is filed and looked up under: an explicit name first, then the
// certificate's subject, then the CRL's issuer. On success the caller owns the name and has to
// delete it.
int r_store_record_name(R_CERT_CTX *cert_ctx, const r_store_rec &rec, R_CERT_NAME **out)
{
    if (rec.name != nullptr) {
        const int st = R_CERT_NAME_add_ref(rec.name);
        if (st == R_ERROR_NONE)
            *out = rec.name;
        return st;
    }
    if (rec.cert != nullptr)
        return R_CERT_get_subject_name(rec.cert, out);
    // An undecoded CRL has no issuer to read, so it ends in R_ERROR_BAD_VALUE like a record
    // without objects.
    if (rec.crl != nullptr && rec.crl->decoded) {
        const R_ITEM issuer = r_crl_item_of(rec.crl, rec.crl->issuer);
        unsigned int used = 0;
        return R_CERT_NAME_from_binary(cert_ctx, nullptr, issuer.len, issuer.data, &used, out);
    }
    return R_ERROR_BAD_VALUE;
}

// Offers the method table as a library resource; a context that includes this item lets
// R_CERT_STORE_CTX_new_ef find it by type and id.
extern "C" const R_RES_ITEM r_store_item = {
    kStoreResType, R_STORE_RES_STORE, kStoreResIdentifier, 0, &r_res_provider_vks, r_res_item_method_default,
    nullptr,       &kStoreMethod,
};

/* ---- public calls ------------------------------------------------------------ */

extern "C" int R_CERT_STORE_CTX_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, R_CERT_STORE_CTX **out)
{
    if (lib_ctx == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    const R_RES_ITEM *item = nullptr;
    const void *impl = nullptr;
    // The implementation is looked up in the caller's context instead of being called directly, so
    // that context decides which store is made. Its method table then serves the calls below.
    int st = R_LIB_CTX_get_resource(lib_ctx, kStoreResType, R_STORE_RES_STORE, 0, nullptr, &item);
    if (st == R_ERROR_NONE)
        st = R_LIB_CTX_get_resource_impl(lib_ctx, kStoreResType, R_STORE_RES_STORE, 0, nullptr, &impl);
    if (st != R_ERROR_NONE)
        return st;
    const R_STORE_METHOD *m = static_cast<const R_STORE_METHOD *>(impl);
    if (m == nullptr || m->store_new == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return m->store_new(lib_ctx, item, mem, out);
}

// Freeing a null store succeeds, while the other calls on a null store give R_ERROR_NULL_ARG.
extern "C" int R_CERT_STORE_CTX_free(R_CERT_STORE_CTX *store)
{
    return store != nullptr ? store->method->store_free(store) : R_ERROR_NONE;
}
extern "C" int R_CERT_STORE_CTX_up_ref(R_CERT_STORE_CTX *store)
{
    return store != nullptr ? store->method->up_ref(store) : R_ERROR_NULL_ARG;
}
extern "C" int R_CERT_STORE_CTX_get_info(R_CERT_STORE_CTX *store, int id, void *out)
{
    return store != nullptr ? store->method->get_info(store, id, out) : R_ERROR_NULL_ARG;
}
extern "C" int R_CERT_STORE_CTX_set_info(R_CERT_STORE_CTX *store, int id, void *value)
{
    return store != nullptr ? store->method->set_info(store, id, value) : R_ERROR_NULL_ARG;
}
extern "C" int R_CERT_STORE_CTX_lock(R_CERT_STORE_CTX *store, int mode)
{
    return store != nullptr ? store->method->lock(store, mode) : R_ERROR_NULL_ARG;
}
extern "C" int R_CERT_STORE_CTX_unlock(R_CERT_STORE_CTX *store)
{
    return store != nullptr ? store->method->unlock(store) : R_ERROR_NULL_ARG;
}
extern "C" int R_CERT_STORE_CTX_ctrl(R_CERT_STORE_CTX *store, int cmd, void *arg)
{
    return store != nullptr ? store->method->ctrl(store, cmd, arg) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_new(R_CERT_STORE_CTX *store, R_MEM *mem, R_STORE_SEARCH **out)
{
    return store != nullptr ? store->method->search_new(store, mem, out) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_free(R_STORE_SEARCH **search)
{
    if (search == nullptr)
        return R_ERROR_NULL_ARG;
    // The caller's pointer is cleared before the object is freed, so calling this twice on the
    // same variable does nothing the second time.
    R_STORE_SEARCH *q = *search;
    *search = nullptr;
    return q != nullptr ? q->method->search_free(q) : R_ERROR_NONE;
}
extern "C" int R_STORE_search_reset(R_STORE_SEARCH *search)
{
    return search != nullptr ? search->method->search_reset(search) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_first(R_STORE_SEARCH *search, int kind, const R_STORE_CRITERIA *criteria)
{
    return search != nullptr ? search->method->search_first(search, kind, criteria) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_next(R_STORE_SEARCH *search)
{
    return search != nullptr ? search->method->search_next(search) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_end(R_STORE_SEARCH *search)
{
    return search != nullptr ? search->method->search_end(search) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_add(R_STORE_SEARCH *search)
{
    return search != nullptr ? search->method->search_add(search) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_update(R_STORE_SEARCH *search)
{
    return search != nullptr ? search->method->search_update(search) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_remove(R_STORE_SEARCH *search)
{
    return search != nullptr ? search->method->search_remove(search) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_get_field(R_STORE_SEARCH *search, int field, void *out)
{
    return search != nullptr ? search->method->search_get_info(search, field, out) : R_ERROR_NULL_ARG;
}
extern "C" int R_STORE_search_set_field(R_STORE_SEARCH *search, int field, void *value)
{
    return search != nullptr ? search->method->search_set_info(search, field, value) : R_ERROR_NULL_ARG;
}

extern "C" int R_STORE_search_set_name(R_STORE_SEARCH *search, R_CERT_NAME *name, unsigned int /*len*/)
{
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    R_STORE_CRITERIA c{};
    // The wrappers from here on fill in criteria and start the search at once, so their status
    // already tells whether there is a first hit. This one looks for certificates by subject and
    // ignores the length argument.
    c.mask = kDefaultMask;
    c.data = name;
    return R_STORE_search_first(search, R_STORE_KIND_SUBJECT, &c);
}

extern "C" int R_STORE_search_find_subject(R_STORE_SEARCH *search, R_CERT *cert, unsigned int /*len*/)
{
    if (search == nullptr || cert == nullptr)
        return R_ERROR_NULL_ARG;
    R_CERT_NAME *name = nullptr;
    int st = R_CERT_get_subject_name(cert, &name);
    if (st != R_ERROR_NONE)
        return st;
    // Despite the certificate argument this looks for CRLs: it takes the certificate's subject and
    // searches for CRLs issued under that name. The name can be deleted afterwards because the
    // criteria keep their own encoding for comparing.
    st = R_STORE_search_first_crl(search, name, kDefaultMask);
    R_CERT_NAME_delete(&name);
    return st;
}

extern "C" int R_STORE_search_set_key_id(R_STORE_SEARCH *search, const unsigned char *key_id, unsigned int len)
{
    if (key_id == nullptr && len != 0)
        return R_ERROR_NULL_ARG;
    R_STORE_CRITERIA c{};
    c.mask = kDefaultMask;
    c.data = key_id;
    c.len = len;
    // This kind goes to the providers; looking through cached identifiers alone is a separate
    // kind.
    return R_STORE_search_first(search, R_STORE_KIND_KEY_ID, &c);
}

extern "C" int R_STORE_search_set_issuer_serial(R_STORE_SEARCH *search, R_CERT_NAME *issuer,
                                                const unsigned char *serial, unsigned int len)
{
    if (issuer == nullptr || (serial == nullptr && len != 0))
        return R_ERROR_NULL_ARG;
    R_STORE_CRITERIA c{};
    c.mask = kDefaultMask;
    // The name and the serial share one length field, which describes the serial; the name's
    // length comes from its encoding.
    c.data = issuer;
    c.data2 = serial;
    c.len = len;
    return R_STORE_search_first(search, R_STORE_KIND_ISSUER_SERIAL, &c);
}

extern "C" int R_STORE_search_first_crl(R_STORE_SEARCH *search, R_CERT_NAME *issuer, uint32_t mask)
{
    if (issuer == nullptr)
        return R_ERROR_NULL_ARG;
    R_STORE_CRITERIA c{};
    c.mask = mask;
    c.data = issuer;
    // This flag turns the issuer search from certificates with that issuer into CRLs from it,
    // which also brings the cache into use.
    c.flags = R_STORE_CRITERIA_CRL;
    return R_STORE_search_first(search, R_STORE_KIND_ISSUER, &c);
}

extern "C" int R_STORE_search_get(R_STORE_SEARCH *search, R_CERT **cert, R_ITEM *key_id)
{
    if (search == nullptr || cert == nullptr)
        return R_ERROR_NULL_ARG;
    // The certificate comes with its own reference for the caller to release, while key_id points
    // into the search's record. A hit that holds just a CRL gives R_ERROR_NOT_FOUND.
    int st = R_STORE_search_get_field(search, R_STORE_FIELD_CERT, cert);
    if (st == R_ERROR_NONE && key_id != nullptr)
        st = R_STORE_search_get_field(search, R_STORE_FIELD_KEY_ID, key_id);
    return st;
}

extern "C" int R_STORE_search_get_value(R_STORE_SEARCH *search, int32_t *value)
{
    return R_STORE_search_get_field(search, R_STORE_FIELD_VALUE, value);
}
