// Sessions and the per-context session cache.

#include "source/tlsk/ssl/ssl_sess.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

#include "crypto_kernel/r_ck_seam.h"
#include "r_cert.h"
#include "r_cr.h"
#include "r_mem.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"

namespace {

// Keeps TLS sessions in a per-context cache and manages their reference counts, ids, time-outs and
// application data. A cached session sits in a hash table for lookup and in a linked list for age
// order, and the table owns one reference to it. SSL_GET_NEW_SESSION makes a session,
// ssl_ctx_update_cache stores it after the handshake, and ssl_ctx_lookup_session_hello later
// returns it with a reference the caller must drop. One mutex per cache guards table, list,
// counters and callback pointers. It is not recursive, so functions that take it must not be
// called while it is held.
constexpr int kFuncSessionNew = R_SSL_F_SSL_SESSION_NEW;
constexpr int kFuncGetNewSession = R_SSL_F_SSL_GET_NEW_SESSION;
constexpr int kReasonMalloc = 33;
constexpr int kReasonRandFailure = R_SSL_R_R_RAND_FAILURE;
constexpr int kLowestVersion = 0x0300;
constexpr int kHighestVersion = 0x0303;
constexpr int kSweepEvery = 256; /* good handshakes between sweeps of expired sessions */
constexpr int kMaxIdDraws = 64;  /* a generator that keeps repeating itself is broken */
constexpr int kExDataGrow = 4;   /* application-data pairs added at a time */
constexpr int kWireSuiteLen = 2; /* bytes of a suite id on the wire for the 0x03xx versions */
constexpr int kWireSuiteLenV2 = 3;

// Null selects the system clock. It is atomic because it can be replaced while other threads read
// the time.
std::atomic<int64_t (*)(void)> g_clock{nullptr};

struct SessKey {
    int version;
    unsigned int len;
    unsigned char id[SSL_SESS_ID_MAX];
};

bool operator==(const SessKey &a, const SessKey &b)
{
    // The lengths are compared first, so memcmp reads only bytes that are in use in both ids.
    return a.version == b.version && a.len == b.len && std::memcmp(a.id, b.id, a.len) == 0;
}

/* The first four id bytes as a little-endian number: ids are random, so this spreads them. */
struct SessKeyHash {
    size_t operator()(const SessKey &k) const
    {
        // The version is left out: the same id under two versions hashes alike and operator==
        // tells them apart. An id starting 01 02 03 04 gives 0x04030201, a two-byte id 01 02 gives
        // 0x0201, and an empty id gives 0.
        uint32_t h = 0;
        for (unsigned int i = 0; i < 4 && i < k.len; ++i)
            h |= static_cast<uint32_t>(k.id[i]) << (8 * i);
        return h;
    }
};

// The copy is not bounds-checked here, so len must be at most SSL_SESS_ID_MAX. An empty id may
// come with a null pointer, since nothing is copied then.
SessKey key_of(int version, const unsigned char *id, unsigned int len)
{
    SessKey k{};
    k.version = version;
    k.len = len;
    if (len > 0)
        std::memcpy(k.id, id, len);
    return k;
}

}  // namespace

// Table and list hold the same sessions and must change together under the lock. The list links
// live inside the session itself, so a session can be linked into only one cache at a time.
struct SSL_SESS_CACHE {
    std::mutex lock;
    std::unordered_map<SessKey, R_SSL_SESSION *, SessKeyHash> table;
    R_SSL_SESSION *head = nullptr; /* most recently added */
    R_SSL_SESSION *tail = nullptr; /* oldest */
    long stats[SSL_SESS_STAT_COUNT] = {};
    SSL_SESS_NEW_CB new_cb = nullptr;
    SSL_SESS_REMOVE_CB remove_cb = nullptr;
    SSL_SESS_GET_CB get_cb = nullptr;
};

namespace {

// Needs the cache lock. A missing neighbour means s is at that end of the list, so head or tail
// moves instead; the comparison with s keeps an unlinked session from emptying the list. The links
// are cleared so that s can be pushed again.
void lru_unlink(SSL_SESS_CACHE *c, R_SSL_SESSION *s)
{
    if (s->prev != nullptr)
        s->prev->next = s->next;
    else if (c->head == s)
        c->head = s->next;
    if (s->next != nullptr)
        s->next->prev = s->prev;
    else if (c->tail == s)
        c->tail = s->prev;
    s->prev = nullptr;
    s->next = nullptr;
}

// Needs the cache lock and an s that is not in the list. In an empty list the session becomes both
// head and tail.
void lru_push_head(SSL_SESS_CACHE *c, R_SSL_SESSION *s)
{
    s->prev = nullptr;
    s->next = c->head;
    if (c->head != nullptr)
        c->head->prev = s;
    c->head = s;
    if (c->tail == nullptr)
        c->tail = s;
}

/* Removes this very session from table and list; the cache lock is held. Returns 1 when it was there. */
int remove_locked(R_SSL_CTX *ctx, SSL_SESS_CACHE *c, R_SSL_SESSION *s)
{
    // The key is rebuilt from the session's current fields, so version and id must not change
    // while it is cached, or the entry is no longer found. Comparing the pointer spares a
    // different session that has taken over the same id.
    auto it = c->table.find(key_of(s->version, s->session_id, s->session_id_len));
    if (it == c->table.end() || it->second != s)
        return 0;
    c->table.erase(it);
    lru_unlink(c, s);
    // The flag and the callback come before the release, which may free s. The callback runs with
    // the cache lock held, so it must not call functions that lock this cache.
    s->not_resumable = 1;
    if (c->remove_cb != nullptr)
        c->remove_cb(ctx, s);
    ssl_session_free(s);
    return 1;
}

/* The context's cache if it was made (null context: none). */
SSL_SESS_CACHE *cache_of(R_SSL_CTX *ctx)
{
    // The acquire load pairs with the exchange in ssl_ctx_sess_cache, so a thread that sees the
    // pointer also sees a fully built cache.
    return ctx != nullptr ? __atomic_load_n(&ctx->sess_cache, __ATOMIC_ACQUIRE) : nullptr;
}

/* The suite descriptor of a session known only by its suite id, through the method's reader of wire ids: the last
 * two bytes of the id (three for ids outside the 0x03xx versions). */
bool find_descriptor(R_SSL_CTX *ctx, R_SSL *s, R_SSL_SESSION *sess)
{
    const R_SSL_METHOD *m = s != nullptr && s->method != nullptr ? s->method : ctx->method;
    if (m == nullptr || m->get_cipher_by_char == nullptr)
        return false;
    // The id is laid out big-endian and read from its tail. For cipher_id 0x0300002F the array is
    // 03 00 00 2F: a 0x03xx session passes 00 2F, another version passes 00 00 2F.
    unsigned char wire[4] = {
        static_cast<unsigned char>(sess->cipher_id >> 24), static_cast<unsigned char>(sess->cipher_id >> 16),
        static_cast<unsigned char>(sess->cipher_id >> 8), static_cast<unsigned char>(sess->cipher_id)};
    int n = (sess->version >> 8) == 3 ? kWireSuiteLen : kWireSuiteLenV2;
    sess->cipher = m->get_cipher_by_char(wire + sizeof(wire) - n);
    return sess->cipher != nullptr;
}

/* Whether a session kept with extensions may be resumed by this ClientHello: a server_name it was negotiated
 * under must be the one asked for now (a session of one virtual host is no key to another), and its stored
 * extensions must take the resumption run. */
bool hello_matches(R_SSL *s, R_SSL_SESSION *sess, const unsigned char *hello_ext, size_t hello_ext_len)
{
    // A session stored without extensions has nothing to compare or restore.
    if (sess->ext_list == nullptr)
        return true;
    TLS_EXT *kept = nullptr;
    if (hello_ext != nullptr && hello_ext_len > 0 &&
        TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(sess->ext_list, TLS_EXT_TYPE_SERVER_NAME, &kept, nullptr) == 0) {
        TLS_EXT *asked = nullptr;
        if (tls_ext_find_in_hello(hello_ext, hello_ext_len, s, TLS_EXT_TYPE_SERVER_NAME, &asked) != 0)
            return false;
        if (asked != nullptr) {
            // The comparison is finished before asked is freed, because the data it reads belongs
            // to that extension. A failure to read either payload counts as a mismatch.
            TLS_EXT_DATA a{}, k{};
            bool same = TLS_EXT_GET_INFO(asked, TLS_EXT_INFO_DATA, &a) == 0 &&
                        TLS_EXT_GET_INFO(kept, TLS_EXT_INFO_DATA, &k) == 0 && a.len == k.len &&
                        (a.len == 0 || std::memcmp(a.data, k.data, a.len) == 0);
            TLS_EXT_free(asked);
            if (!same)
                return false;
        }
    }
    int count = 0;
    if (TLS_EXT_F_EXT_LIST_GET_INFO(sess->ext_list, 0, &count) != 0)
        return false;
    // The resumption run acts on the connection s, so it comes last, after the name check has
    // passed; an empty list skips it.
    return count == 0 || TLS_EXT_F_EXT_LIST_RESUME(sess->ext_list, s) == 0;
}
}  // namespace

int64_t ssl_sess_now(void)
{
    int64_t (*clock)(void) = g_clock.load();
    return clock != nullptr ? clock() : static_cast<int64_t>(std::time(nullptr));
}

void ssl_sess_set_clock(int64_t (*clock)(void))
{
    g_clock.store(clock);
}

R_SSL_SESSION *SSL_SESSION_NEW(R_MEM *mem)
{
    // A null mem falls back to the default allocator; if that fails too, mem stays null and the
    // allocation error below is reported.
    if (mem == nullptr && r_mem_get_default(&mem) != 0)
        mem = nullptr;
    void *block = nullptr;
    if (mem == nullptr || R_MEM_zalloc(mem, sizeof(R_SSL_SESSION), &block) != 0) {
        SSLerr(kFuncSessionNew, kReasonMalloc);
        return nullptr;
    }
    auto *sess = static_cast<R_SSL_SESSION *>(block);
    // The block comes zeroed, so only fields with a non-zero start are set. The allocator is
    // remembered because the session must be freed through it. The application-data functions run
    // last and see an initialised session.
    sess->mem = mem;
    sess->references = 1;
    sess->timeout = SSL_SESS_NEW_TIMEOUT;
    sess->time = ssl_sess_now();
    ssl_sess_ex_data_new(sess);
    return sess;
}

// An existing key has its pointer replaced in place; otherwise a pair is appended. A return of 0
// means failure and leaves the stored pairs as they were.
int ssl_session_set_ex_data(R_SSL_SESSION *sess, int key, void *ptr)
{
    if (sess == nullptr || ptr == nullptr || key < 0)
        return 0;
    if (key != R_SSL_EX_DATA_NEXT_KEY) {
        for (int i = 0; i < sess->ex_count; ++i) {
            if (sess->ex_data[i].key == key) {
                void *old = sess->ex_data[i].ptr;
                sess->ex_data[i].ptr = ptr;
                // The new pointer is already stored when the old one is released, so a lookup from
                // the free function finds the new one. Storing the same pointer again must not
                // release it, as it is still in use.
                if (old != ptr)
                    ssl_sess_ex_data_release(sess, key, old);
                return key;
            }
        }
    }
    if (sess->ex_count == sess->ex_room) {
        // Room grows 0, 4, 8 and so on. The reallocation works on a copy of the pointer, so
        // ex_data and ex_room stay valid if it fails.
        int room = sess->ex_room + kExDataGrow;
        void *block = sess->ex_data;
        if (R_MEM_realloc(sess->mem, static_cast<unsigned int>(sess->ex_room * sizeof(SSL_EX_PAIR)),
                          static_cast<unsigned int>(room * sizeof(SSL_EX_PAIR)), &block) != 0)
            return 0;
        sess->ex_data = static_cast<SSL_EX_PAIR *>(block);
        sess->ex_room = room;
    }
    // The key is drawn only once there is room, so a failed allocation uses up no number.
    if (key == R_SSL_EX_DATA_NEXT_KEY)
        key = ssl_ex_next_key();
    sess->ex_data[sess->ex_count].key = key;
    sess->ex_data[sess->ex_count].ptr = ptr;
    ++sess->ex_count;
    return key;
}

void *ssl_session_get_ex_data(const R_SSL_SESSION *sess, int key)
{
    if (sess == nullptr)
        return nullptr;
    for (int i = 0; i < sess->ex_count; ++i)
        if (sess->ex_data[i].key == key)
            return sess->ex_data[i].ptr;
    return nullptr;
}

void ssl_session_up_ref(R_SSL_SESSION *sess)
{
    if (sess != nullptr)
        r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &sess->references, 1);
}

int ssl_session_free(R_SSL_SESSION *sess)
{
    // Only the caller that takes the count to zero goes on to destroy the session.
    if (sess == nullptr || r_lock_add(r_global_lock_get(), R_LOCK_OBJ_REFS, &sess->references, -1) > 0)
        return 0;
    // The allocator is read first because the wipe below clears sess->mem as well. The
    // application-data free functions run while the session is still intact, since they receive it
    // as an argument.
    R_MEM *mem = sess->mem;
    for (int i = 0; i < sess->ex_count; ++i)
        ssl_sess_ex_data_release(sess, sess->ex_data[i].key, sess->ex_data[i].ptr);
    R_MEM_free(mem, sess->ex_data);
    TLS_EXT_F_EXT_LIST_free(sess->ext_list);
    R_CERT_delete(sess->peer);
    R_MEM_cleanse(sess, sizeof(*sess));
    R_MEM_free(mem, sess);
    return 0;
}

int ssl_session_expired(const R_SSL_SESSION *sess, int64_t now)
{
    // The last second already counts as expired: a session made at 1000 with a time-out of 304 is
    // expired at 1304. ssl_ctx_lookup_session_hello still accepts it at 1304 and refuses it from
    // 1305.
    return sess->time + sess->timeout <= now;
}

// Creates the cache without a lock. Callers that have nothing to do without a cache use cache_of
// instead, which does not allocate one.
SSL_SESS_CACHE *ssl_ctx_sess_cache(R_SSL_CTX *ctx)
{
    if (ctx == nullptr)
        return nullptr;
    SSL_SESS_CACHE *c = cache_of(ctx);
    if (c != nullptr)
        return c;
    auto *made = new (std::nothrow) SSL_SESS_CACHE();
    if (made == nullptr)
        return nullptr;
    SSL_SESS_CACHE *expected = nullptr;
    /* Connections of one context may race to make it: one wins, the others use the winner's. */
    if (!__atomic_compare_exchange_n(&ctx->sess_cache, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        delete made;
        // The failed exchange has written the winner's pointer into expected.
        return expected;
    }
    return made;
}

void ssl_ctx_sess_cache_free(R_SSL_CTX *ctx)
{
    // Swapping in null makes a second call harmless. The lock is not taken, so no other thread may
    // still be using the cache. Sessions are released without the remove callback, and those with
    // other references live on.
    SSL_SESS_CACHE *c = __atomic_exchange_n(&ctx->sess_cache, nullptr, __ATOMIC_ACQ_REL);
    if (c == nullptr)
        return;
    for (auto &entry : c->table)
        ssl_session_free(entry.second);
    delete c;
}

void ssl_ctx_sess_set_callbacks(R_SSL_CTX *ctx, SSL_SESS_NEW_CB new_cb, SSL_SESS_REMOVE_CB remove_cb,
                                SSL_SESS_GET_CB get_cb)
{
    SSL_SESS_CACHE *c = ssl_ctx_sess_cache(ctx);
    if (c == nullptr)
        return;
    // The three pointers are replaced together, so passing null clears that callback.
    std::lock_guard<std::mutex> hold(c->lock);
    c->new_cb = new_cb;
    c->remove_cb = remove_cb;
    c->get_cb = get_cb;
}

// The cache takes its own reference and the caller keeps its own. A return of 0 does not always
// mean the session was not stored: when the id was already present, sess takes the old entry's
// place and 0 is still returned.
int ssl_ctx_add_session(R_SSL_CTX *ctx, R_SSL_SESSION *sess)
{
    SSL_SESS_CACHE *c = ssl_ctx_sess_cache(ctx);
    if (c == nullptr || sess == nullptr || sess->session_id_len > SSL_SESS_ID_MAX)
        return 0;
    std::lock_guard<std::mutex> hold(c->lock);
    ssl_session_up_ref(sess);
    auto placed = c->table.emplace(key_of(sess->version, sess->session_id, sess->session_id_len), sess);
    if (!placed.second) {
        R_SSL_SESSION *old = placed.first->second;
        // The key is equal, so the table entry is reused and only its pointer changes. A different
        // session moves to the head as the newest; the same session keeps its place in the list.
        placed.first->second = sess;
        if (old != sess) {
            lru_unlink(c, old);
            lru_push_head(c, sess);
        }
        /* The replaced entry loses the cache's reference (for the same object: the one just taken). */
        ssl_session_free(old);
        return 0;
    }
    lru_push_head(c, sess);
    long limit = ctx->session_cache_size;
    if (limit > 0) {
        // With a limit of 2, a third session makes the size 3 and the tail is dropped. The new
        // session is at the head and the limit is at least 1, so it is not the one evicted. The
        // break prevents an endless loop when the tail cannot be removed. A limit of 0 or less
        // means unbounded.
        while (static_cast<long>(c->table.size()) > limit) {
            if (c->tail == nullptr || !remove_locked(ctx, c, c->tail))
                break;
            ++c->stats[SSL_SESS_STAT_CACHE_FULL];
        }
    }
    return 1;
}

int ssl_ctx_remove_session(R_SSL_CTX *ctx, R_SSL_SESSION *sess)
{
    // An empty id is refused at once, as ssl_ctx_update_cache does not store such sessions.
    if (sess == nullptr || sess->session_id_len == 0)
        return 0;
    SSL_SESS_CACHE *c = cache_of(ctx);
    if (c == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(c->lock);
    return remove_locked(ctx, c, sess);
}

R_SSL_SESSION *ssl_ctx_lookup_session(R_SSL_CTX *ctx, R_SSL *s, int version, const unsigned char *id,
                                      unsigned int id_len, const unsigned char *sid_ctx, unsigned int sid_ctx_len)
{
    return ssl_ctx_lookup_session_hello(ctx, s, version, id, id_len, sid_ctx, sid_ctx_len, nullptr, 0);
}

// Looks in the table, then asks the get-session callback, and then runs the checks on whichever
// session was found. From the moment it is found this function holds one reference, so each
// rejecting path must drop it and success passes it to the caller. A hit does not move the session
// in the list, so eviction follows the order of adding, not of use.
R_SSL_SESSION *ssl_ctx_lookup_session_hello(R_SSL_CTX *ctx, R_SSL *s, int version, const unsigned char *id,
                                            unsigned int id_len, const unsigned char *sid_ctx, unsigned int sid_ctx_len,
                                            const unsigned char *hello_ext, size_t hello_ext_len)
{
    if (id_len > SSL_SESS_ID_MAX || (id_len > 0 && id == nullptr) || sid_ctx_len > SSL_SESS_ID_CTX_MAX)
        return nullptr;
    SSL_SESS_CACHE *c = ssl_ctx_sess_cache(ctx);
    if (c == nullptr)
        return nullptr;
    R_SSL_SESSION *found = nullptr;
    // NO_LOOKUP skips only the table: a miss is still counted and the callback is still asked.
    if (!(ctx->session_cache_mode & SSL_SC_MODE_NO_LOOKUP)) {
        std::lock_guard<std::mutex> hold(c->lock);
        auto it = c->table.find(key_of(version, id, id_len));
        if (it != c->table.end()) {
            found = it->second;
            // The reference is taken under the lock; otherwise another thread could remove and
            // free the session first.
            ssl_session_up_ref(found);
        }
    }
    if (found == nullptr) {
        SSL_SESS_GET_CB get_cb = nullptr;
        {
            std::lock_guard<std::mutex> hold(c->lock);
            ++c->stats[SSL_SESS_STAT_MISSES];
            get_cb = c->get_cb;
        }
        if (get_cb == nullptr)
            return nullptr;
        // The callback is called without the lock. If it leaves copy at 1 it keeps its own
        // reference and one is added here; if it sets copy to 0 its reference passes to this
        // function.
        int copy = 1;
        found = get_cb(s, id, id_len, &copy);
        if (found == nullptr)
            return nullptr;
        if (copy)
            ssl_session_up_ref(found);
        {
            std::lock_guard<std::mutex> hold(c->lock);
            ++c->stats[SSL_SESS_STAT_CB_HITS];
        }
        ssl_ctx_add_session(ctx, found);
    }
    if (sid_ctx_len > 0 &&
        (found->sid_ctx_len != sid_ctx_len || std::memcmp(found->sid_ctx, sid_ctx, sid_ctx_len) != 0)) {
        ssl_session_free(found);
        return nullptr;
    }
    /* A session handed over by the get-session callback may carry only its suite's id. */
    if (found->cipher == nullptr && !find_descriptor(ctx, s, found)) {
        ssl_session_free(found);
        return nullptr;
    }
    /* A lookup meets a session still valid at its last second; the sweep removes it from then on. */
    if (found->time + found->timeout < ssl_sess_now()) {
        {
            std::lock_guard<std::mutex> hold(c->lock);
            ++c->stats[SSL_SESS_STAT_TIMEOUTS];
        }
        // Removal drops the cache's reference, the next call the one held by this lookup.
        ssl_ctx_remove_session(ctx, found);
        ssl_session_free(found);
        return nullptr;
    }
    if (!hello_matches(s, found, hello_ext, hello_ext_len)) {
        ssl_session_free(found);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(c->lock);
    ++c->stats[SSL_SESS_STAT_HITS];
    return found;
}

void ssl_ctx_update_cache(R_SSL_CTX *ctx, R_SSL *s, R_SSL_SESSION *sess, int mode, int resumed)
{
    if (ctx == nullptr || sess == nullptr)
        return;
    // The version is part of the table key, so it is set before the session is added.
    if (s != nullptr)
        sess->version = s->version;
    int cache_mode = ctx->session_cache_mode;
    // These conditions also skip the sweep further down. A session with an empty id cannot be
    // looked up usefully, so it is not stored.
    if (sess->session_id_len == 0 || (cache_mode & SSL_SC_MODE_NO_STORE) || !(cache_mode & mode))
        return;
    SSL_SESS_CACHE *c = ssl_ctx_sess_cache(ctx);
    if (c == nullptr)
        return;
    if (!resumed && ssl_ctx_add_session(ctx, sess)) {
        SSL_SESS_NEW_CB new_cb = nullptr;
        {
            std::lock_guard<std::mutex> hold(c->lock);
            // The pointer is copied under the lock but called without it, so the callback may use
            // the cache.
            new_cb = c->new_cb;
        }
        if (new_cb != nullptr) {
            // The extra reference belongs to the callback if it returns non-zero; on zero it is
            // taken back.
            ssl_session_up_ref(sess);
            if (new_cb(ctx, s, sess) == 0)
                ssl_session_free(sess);
        }
    }
    if ((cache_mode & SSL_SC_MODE_NO_AUTO_FLUSH) || (cache_mode & mode) != mode)
        return;
    long good = 0;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        int stat = mode == SSL_SC_MODE_CLIENT ? SSL_SESS_STAT_CONNECT_GOOD : SSL_SESS_STAT_ACCEPT_GOOD;
        good = c->stats[stat];
    }
    // The counter is only read here. The sweep runs when its low byte is 255, as at 255 or 511.
    // The mask 0xff fits a kSweepEvery of 256, so the two must change together.
    if ((good & 0xff) == kSweepEvery - 1)
        ssl_ctx_flush_sessions(ctx, 1);
}

int ssl_ctx_flush_sessions(R_SSL_CTX *ctx, int mode)
{
    if (mode != 0 && mode != 1)
        return 0;
    SSL_SESS_CACHE *c = cache_of(ctx);
    if (c == nullptr)
        return 0;
    // One time is used for the whole sweep, so every entry is judged against the same moment.
    int64_t now = ssl_sess_now();
    std::lock_guard<std::mutex> hold(c->lock);
    /* Oldest first along the LRU list; the next link is read before a removal frees the entry. */
    R_SSL_SESSION *cur = c->tail;
    while (cur != nullptr) {
        // Prev leads towards the head, so the walk goes from the oldest entry to newer ones.
        R_SSL_SESSION *older_next = cur->prev;
        if (mode == 0 || ssl_session_expired(cur, now))
            remove_locked(ctx, c, cur);
        cur = older_next;
    }
    return 1;
}

// Draws until the id is not in the table under sess->version, so the version must be set before
// the call. Without a cache there is nothing to collide with and the first draw is accepted. On
// failure the id length is 0.
int ssl_sess_new_id(R_SSL_CTX *ctx, R_SSL_SESSION *sess)
{
    if (ctx == nullptr || sess == nullptr)
        return R_ERROR_BAD_PARAMETER;
    SSL_SESS_CACHE *c = ssl_ctx_sess_cache(ctx);
    for (int draw = 0; draw < kMaxIdDraws; ++draw) {
        unsigned int got = 0;
        if (R_CR_random_bytes(ctx->rand, SSL_SESS_ID_MAX, sess->session_id, &got) != 0 || got != SSL_SESS_ID_MAX) {
            SSLerr(kFuncGetNewSession, kReasonRandFailure);
            sess->session_id_len = 0;
            return R_ERROR_FAILED;
        }
        sess->session_id_len = SSL_SESS_ID_MAX;
        if (c == nullptr)
            return 0;
        // The lock is released at the end of each round and is not held while random bytes are
        // drawn.
        std::lock_guard<std::mutex> hold(c->lock);
        if (c->table.find(key_of(sess->version, sess->session_id, SSL_SESS_ID_MAX)) == c->table.end())
            return 0;
    }
    SSLerr(kFuncGetNewSession, kReasonRandFailure);
    R_MEM_cleanse(sess->session_id, sizeof(sess->session_id));
    sess->session_id_len = 0;
    return R_ERROR_FAILED;
}

long ssl_ctx_sess_stat(R_SSL_CTX *ctx, int cmd)
{
    if (cmd < SSL_SESS_CTRL_FIRST || cmd > SSL_SESS_CTRL_LAST)
        return -1;
    SSL_SESS_CACHE *c = cache_of(ctx);
    if (c == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(c->lock);
    if (cmd == SSL_SESS_CTRL_FIRST)
        return static_cast<long>(c->table.size());
    // Control 21 reads stats[0] and control 31 reads stats[10], the last counter. Control 20 has
    // no counter and was answered from the table size.
    return c->stats[cmd - SSL_SESS_CTRL_FIRST - 1];
}

void ssl_ctx_sess_count(R_SSL_CTX *ctx, int stat)
{
    SSL_SESS_CACHE *c = ssl_ctx_sess_cache(ctx);
    if (c == nullptr || stat < 0 || stat >= SSL_SESS_STAT_COUNT)
        return;
    std::lock_guard<std::mutex> hold(c->lock);
    ++c->stats[stat];
}

int ssl_set_session(R_SSL *s, R_SSL_SESSION *sess)
{
    if (s == nullptr)
        return 0;
    // The new reference is taken before the old one is dropped; if sess is already the
    // connection's only-referenced session, the reverse order would free it. Either pointer may be
    // null.
    ssl_session_up_ref(sess);
    ssl_session_free(s->session);
    s->session = sess;
    return 1;
}

R_SSL_SESSION *ssl_get1_session(R_SSL *s)
{
    if (s == nullptr || s->session == nullptr)
        return nullptr;
    ssl_session_up_ref(s->session);
    return s->session;
}

int SSL_GET_NEW_SESSION(R_SSL *s, int with_id)
{
    if (s == nullptr || s->ctx == nullptr)
        return 0;
    if (with_id && (s->version < kLowestVersion || s->version > kHighestVersion)) {
        SSL_ERR(s, kFuncGetNewSession, R_SSL_R_UNSUPPORTED_SSL_VERSION);
        return 0;
    }
    R_SSL_SESSION *sess = SSL_SESSION_NEW(s->mem);
    if (sess == nullptr)
        return 0;
    sess->version = s->version;
    // A context time-out of 0 means unset, and the method's default is used if it has one. The
    // result replaces the 304 seconds set by SSL_SESSION_NEW.
    long timeout = s->ctx->session_timeout;
    if (timeout == 0 && s->method != nullptr && s->method->get_timeout != nullptr)
        timeout = s->method->get_timeout();
    sess->timeout = timeout;
    if (with_id && ssl_sess_new_id(s->ctx, sess) != 0) {
        ssl_session_free(sess);
        return 0;
    }
    // The count goes from 1 to 2 when the connection takes its reference and back to 1 when the
    // creator's is dropped. The earlier failure paths return before this, so the connection's old
    // session stays in place.
    ssl_set_session(s, sess);
    ssl_session_free(sess);
    return 1;
}

void ssl_drop_session(R_SSL *s)
{
    if (s == nullptr || s->session == nullptr)
        return;
    // The flag is set here because removal sets it only for a session found in the table. The
    // connection keeps its pointer and reference.
    s->session->not_resumable = 1;
    ssl_ctx_remove_session(s->ctx, s->session);
}
