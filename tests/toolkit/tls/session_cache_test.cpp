// Sessions and the context's session cache: identity, LRU eviction under the
// size limit, time-outs at lookup and in the sweep, id contexts, callbacks and
// the statistics the context controls report.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "r_cr.h"
#include "r_rand.h"
#include "r_ssl.h"
#include "r_ssl_err.h"
#include "source/tlsk/ssl/ssl_rec.h"
#include "source/tlsk/ssl/ssl_sess.h"
#include "source/tlsk/ssl/tls_ext/r_tls_ext.h"
#include "tls_test_util.h"

namespace {

using tls_test::LibFixture;

// Versions as their two wire bytes: TLS 1.2 is 3, 3 and TLS 1.1 is 3, 2.
constexpr int kTls12 = 0x0303;
constexpr int kTls11 = 0x0302;

// Time moves only when a test writes this value, so expiry can be checked to the second without
// waiting. It is atomic so that reads from several threads are no data race.
std::atomic<int64_t> g_now{1000000};
int64_t fake_clock() { return g_now.load(); }

int g_removed = 0;
// Remove callback. It also checks the order of a removal: the session must be marked not resumable
// before the callback is told of it.
void count_removed(R_SSL_CTX*, R_SSL_SESSION* sess) {
    EXPECT_EQ(sess->not_resumable, 1);
    ++g_removed;
}

int g_new_calls = 0;
// The answer note_new gives: 0 declines the session, anything else keeps the reference the cache
// passed in, which the test then has to release.
int g_new_answer = 0;
R_SSL_SESSION* g_kept = nullptr;
int note_new(R_SSL_CTX*, R_SSL*, R_SSL_SESSION* sess) {
    ++g_new_calls;
    if (g_new_answer != 0) g_kept = sess;
    return g_new_answer;
}

R_SSL_SESSION* g_external = nullptr;
int g_get_calls = 0;
// Get callback that knows at most one session. It leaves *copy at its initial 1, which makes the
// lookup take a reference of its own for the caller; the reference the test got from make() stays
// the test's.
R_SSL_SESSION* get_external(R_SSL*, const unsigned char* id, unsigned int id_len, int* copy) {
    ++g_get_calls;
    EXPECT_EQ(*copy, 1);
    if (g_external == nullptr || id_len != g_external->session_id_len ||
        std::memcmp(id, g_external->session_id, id_len) != 0)
        return nullptr;
    return g_external;
}

// Runs each test on a fresh server context under the fake clock. References are the main
// bookkeeping: every one the test holds is an entry in owned, and TearDown gives them back one by
// one.
class SessionCacheTest : public LibFixture {
protected:
    void SetUp() override {
        LibFixture::SetUp();
        // The globals outlive a test, so each one starts by resetting them. The clock is installed
        // before the context exists, so nothing made here is stamped with real time.
        g_now = 1000000;
        ssl_sess_set_clock(fake_clock);
        g_removed = g_new_calls = g_new_answer = g_get_calls = 0;
        g_kept = g_external = nullptr;
        ctx = R_SSL_CTX_new(lib, R_SSL_TLS12_server_method());
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        // Frees one reference per entry, not per session: a session looked up twice stands in the
        // list three times. Those still cached stay alive until the context lets go of its own
        // references.
        for (R_SSL_SESSION* s : owned) ssl_session_free(s);
        R_SSL_CTX_free(ctx);
        ssl_sess_set_clock(nullptr);
        LibFixture::TearDown();
    }
    // A session of the version whose id starts with the given tag (the rest fixed), kept by the test.
    R_SSL_SESSION* make(uint32_t tag, int version = kTls12, unsigned int id_len = SSL_SESS_ID_MAX) {
        R_SSL_SESSION* s = SSL_SESSION_NEW(nullptr);
        EXPECT_NE(s, nullptr);
        s->version = version;
        s->session_id_len = id_len;
        // The tag goes into the first four bytes, lowest byte first, and the rest follow from the
        // position: 0x01020304 gives 04 03 02 01 A4 A5 and so on up to BF. Two sessions with equal
        // tags and lengths therefore have equal ids.
        for (unsigned int i = 0; i < id_len; ++i)
            s->session_id[i] = static_cast<unsigned char>(i < 4 ? tag >> (8 * i) : 0xA0 + i);
        // Valid for 100 seconds from the fake time of creation unless a test changes it.
        s->timeout = 100;
        // A session resumes under a suite: the lookup needs its descriptor.
        static const unsigned char kSuite[2] = {0xC0, 0x2F};
        s->cipher = ssl_suite_from_bytes(kSuite);
        EXPECT_NE(s->cipher, nullptr);
        s->cipher_id = s->cipher != nullptr ? s->cipher->id : 0;
        owned.push_back(s);
        return s;
    }
    // Looks up by the version and id of the given session, which need not be the cached object
    // itself. A hit carries a new reference, recorded in owned so that TearDown releases it.
    // Without a sid_ctx only sessions with an empty id context match.
    R_SSL_SESSION* lookup(const R_SSL_SESSION* like, const unsigned char* sid_ctx = nullptr, unsigned int n = 0) {
        R_SSL_SESSION* got =
            ssl_ctx_lookup_session(ctx, nullptr, like->version, like->session_id, like->session_id_len, sid_ctx, n);
        if (got != nullptr) owned.push_back(got);
        return got;
    }
    long stat(int cmd) { return R_SSL_CTX_ctrl(ctx, cmd, 0, nullptr); }
    R_SSL_CTX* ctx = nullptr;
    // One entry per reference held by the test, so the same pointer may occur several times.
    std::vector<R_SSL_SESSION*> owned;
};

// Command numbers for R_SSL_CTX_ctrl: those from 20 to 31 read a count, 42 sets the size limit and
// 44 the cache mode.
constexpr int kCtrlCount = 20, kCtrlHits = 27, kCtrlCbHits = 28, kCtrlMisses = 29, kCtrlTimeouts = 30, kCtrlFull = 31,
              kCtrlSetSize = 42, kCtrlSetMode = 44;

TEST_F(SessionCacheTest, NewSessionDefaults) {
    R_SSL_SESSION* s = SSL_SESSION_NEW(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->references, 1);
    EXPECT_EQ(s->timeout, SSL_SESS_NEW_TIMEOUT);
    // The creation time comes from the installed clock, which SetUp put at 1000000.
    EXPECT_EQ(s->time, 1000000);
    EXPECT_EQ(s->session_id_len, 0u);
    ssl_session_free(s);
}

TEST_F(SessionCacheTest, LookupFindsByVersionAndIdOnly) {
    R_SSL_SESSION* a = make(0x01020304);
    ASSERT_EQ(ssl_ctx_add_session(ctx, a), 1);
    // One reference is the test's and one the cache's; the lookup below adds the third.
    EXPECT_EQ(a->references, 2);
    EXPECT_EQ(lookup(a), a);
    EXPECT_EQ(a->references, 3);

    R_SSL_SESSION* other_version = make(0x01020304, kTls11);
    EXPECT_EQ(lookup(other_version), nullptr);
    // The same first 16 bytes as the cached id, so only the comparison of lengths can tell them
    // apart.
    R_SSL_SESSION* shorter = make(0x01020304, kTls12, 16);
    EXPECT_EQ(lookup(shorter), nullptr);
    R_SSL_SESSION* last_byte = make(0x01020304);
    // Differs from the cached id in one bit of its last byte, which a comparison or hash of a mere
    // prefix would overlook.
    last_byte->session_id[31] ^= 1;
    EXPECT_EQ(lookup(last_byte), nullptr);
    EXPECT_EQ(stat(kCtrlHits), 1);
    EXPECT_EQ(stat(kCtrlMisses), 3);
}

// The 33-byte id begins with the 32 bytes of a cached one. A lookup that cut the length down to
// the maximum would wrongly find it; the second lookup, with exactly 32 bytes, shows that the
// entry is there.
TEST_F(SessionCacheTest, OverlongIdIsNeverFound) {
    unsigned char id[SSL_SESS_ID_MAX + 1];
    std::memset(id, 0x5A, sizeof(id));
    R_SSL_SESSION* a = make(0x5A5A5A5A);
    // make() puts the tag in the first four bytes only, so the whole id is overwritten before the
    // session is added. Changing an id after adding would leave the entry filed under the old one.
    std::memset(a->session_id, 0x5A, SSL_SESS_ID_MAX);
    ASSERT_EQ(ssl_ctx_add_session(ctx, a), 1);
    EXPECT_EQ(ssl_ctx_lookup_session(ctx, nullptr, kTls12, id, sizeof(id), nullptr, 0), nullptr);
    EXPECT_NE(ssl_ctx_lookup_session(ctx, nullptr, kTls12, id, SSL_SESS_ID_MAX, nullptr, 0), nullptr);
    owned.push_back(a);  // the reference the second lookup handed out
}

TEST_F(SessionCacheTest, SameObjectTwiceKeepsOneEntryAndOneReference) {
    R_SSL_SESSION* a = make(7);
    EXPECT_EQ(ssl_ctx_add_session(ctx, a), 1);
    // 0 here means that no new entry came about, not that the call failed; the cache must not take
    // a second reference for the same object.
    EXPECT_EQ(ssl_ctx_add_session(ctx, a), 0);
    EXPECT_EQ(a->references, 2);
    EXPECT_EQ(stat(kCtrlCount), 1);
}

TEST_F(SessionCacheTest, EqualIdReplacesTheEntry) {
    R_SSL_SESSION* a = make(7);
    R_SSL_SESSION* b = make(7);
    ASSERT_EQ(ssl_ctx_add_session(ctx, a), 1);
    // Returns 0 because the number of entries does not grow, yet b takes the place of a. The
    // cache's reference moves along: a falls back to the test's one, b rises to two.
    EXPECT_EQ(ssl_ctx_add_session(ctx, b), 0);
    EXPECT_EQ(a->references, 1);
    EXPECT_EQ(b->references, 2);
    EXPECT_EQ(stat(kCtrlCount), 1);
    EXPECT_EQ(lookup(a), b);
    // The replaced object is no longer the table's: removing it does nothing.
    EXPECT_EQ(ssl_ctx_remove_session(ctx, a), 0);
    EXPECT_EQ(ssl_ctx_remove_session(ctx, b), 1);
    EXPECT_EQ(b->not_resumable, 1);
    EXPECT_EQ(stat(kCtrlCount), 0);
}

TEST_F(SessionCacheTest, SizeLimitEvictsTheOldest) {
    // The control returns the limit it replaces, here the default of 0x5000, or 20480 entries.
    EXPECT_EQ(R_SSL_CTX_ctrl(ctx, kCtrlSetSize, 3, nullptr), 0x5000);
    ssl_ctx_sess_set_callbacks(ctx, nullptr, count_removed, nullptr);
    std::vector<R_SSL_SESSION*> s;
    // Five sessions into three places: the fourth add evicts s[0] and the fifth s[1], each counted
    // once as a full cache and once by the callback.
    for (uint32_t i = 0; i < 5; ++i) {
        s.push_back(make(100 + i));
        ASSERT_EQ(ssl_ctx_add_session(ctx, s.back()), 1);
    }
    EXPECT_EQ(stat(kCtrlCount), 3);
    EXPECT_EQ(stat(kCtrlFull), 2);
    EXPECT_EQ(g_removed, 2);
    EXPECT_EQ(lookup(s[0]), nullptr);
    EXPECT_EQ(lookup(s[1]), nullptr);
    EXPECT_EQ(s[0]->not_resumable, 1);
    // Looked up from oldest to newest, so the order of age is the same whether or not a lookup
    // counts as use.
    for (int i = 2; i < 5; ++i) EXPECT_EQ(lookup(s[i]), s[i]) << i;
    // Replacing the oldest entry by a new object makes it the newest: the next eviction takes s[3].
    R_SSL_SESSION* again = make(102);
    // A replacement leaves the count at 3, so nothing is evicted by it. The order is now s[3],
    // s[4], again.
    EXPECT_EQ(ssl_ctx_add_session(ctx, again), 0);
    ASSERT_EQ(ssl_ctx_add_session(ctx, make(200)), 1);
    EXPECT_EQ(lookup(s[3]), nullptr);
    // s[2] and again share tag 102, so looking up the id of s[2] finds the object that replaced
    // it.
    EXPECT_EQ(lookup(s[2]), again);
}

TEST_F(SessionCacheTest, DefaultLimitEvictsAtOneMoreThan20480) {
    ssl_ctx_sess_set_callbacks(ctx, nullptr, count_removed, nullptr);
    R_SSL_SESSION* first = nullptr;
    // The bound is inclusive, so 20481 sessions are added. After i = 0x4FFF the cache is exactly
    // full and nothing has been evicted; the last add pushes out the first session.
    for (uint32_t i = 0; i <= 0x5000; ++i) {
        R_SSL_SESSION* s = make(i);
        if (i == 0) first = s;
        ASSERT_EQ(ssl_ctx_add_session(ctx, s), 1);
        if (i < 0x5000) {
            ASSERT_EQ(stat(kCtrlFull), 0);
        }
    }
    EXPECT_EQ(stat(kCtrlCount), 0x5000);
    EXPECT_EQ(stat(kCtrlFull), 1);
    EXPECT_EQ(g_removed, 1);
    EXPECT_EQ(first->not_resumable, 1);
    EXPECT_EQ(lookup(first), nullptr);
}

TEST_F(SessionCacheTest, ExpiryAtLookup) {
    R_SSL_SESSION* a = make(1);
    ASSERT_EQ(ssl_ctx_add_session(ctx, a), 1);
    // Time 1000000 plus a timeout of 100: at 1000100 the session is still found, at 1000101 it is
    // not.
    g_now = a->time + a->timeout;  // its last valid second
    EXPECT_EQ(lookup(a), a);
    EXPECT_EQ(stat(kCtrlTimeouts), 0);
    g_now = a->time + a->timeout + 1;
    EXPECT_EQ(lookup(a), nullptr);
    // The lookup that meets an expired session removes it and counts a time-out, not a miss. Only
    // the next lookup, which finds no entry at all, counts as the one miss below.
    EXPECT_EQ(stat(kCtrlTimeouts), 1);
    EXPECT_EQ(stat(kCtrlCount), 0);
    EXPECT_EQ(a->not_resumable, 1);
    EXPECT_EQ(lookup(a), nullptr);
    EXPECT_EQ(stat(kCtrlMisses), 1);
}

// At 1000050 the sessions end at 1000010, 1000050 and 1000051. Mode 1 sweeps the first two. The
// boundary differs from that of a lookup, which still accepts a session in its last second.
TEST_F(SessionCacheTest, FlushModes) {
    ssl_ctx_sess_set_callbacks(ctx, nullptr, count_removed, nullptr);
    R_SSL_SESSION* old_one = make(1);
    R_SSL_SESSION* edge = make(2);
    R_SSL_SESSION* fresh = make(3);
    old_one->timeout = 10;
    edge->timeout = 50;
    fresh->timeout = 51;
    for (R_SSL_SESSION* s : {old_one, edge, fresh}) ASSERT_EQ(ssl_ctx_add_session(ctx, s), 1);
    g_now += 50;
    // Only modes 0 and 1 do anything here; another value returns 0 and leaves every entry in
    // place.
    EXPECT_EQ(ssl_ctx_flush_sessions(ctx, 2), 0);
    EXPECT_EQ(stat(kCtrlCount), 3);
    // The sweep removes what is not valid beyond now, the boundary included.
    EXPECT_EQ(ssl_ctx_flush_sessions(ctx, 1), 1);
    EXPECT_EQ(stat(kCtrlCount), 1);
    EXPECT_EQ(g_removed, 2);
    EXPECT_EQ(lookup(fresh), fresh);
    // Mode 0 empties the cache whatever the times, so even the session that is still valid goes.
    EXPECT_EQ(ssl_ctx_flush_sessions(ctx, 0), 1);
    EXPECT_EQ(stat(kCtrlCount), 0);
    EXPECT_EQ(g_removed, 3);
    for (R_SSL_SESSION* s : {old_one, edge, fresh}) EXPECT_EQ(s->not_resumable, 1);
}

TEST_F(SessionCacheTest, IdContextMustMatch) {
    R_SSL_SESSION* a = make(9);
    static const unsigned char kCtxA[] = "service-a";
    static const unsigned char kCtxB[] = "service-b";
    // sizeof counts the terminating zero, so the context is 10 bytes long. Both names have this
    // length and differ only in their last letter, so the contents must be compared and not just
    // the lengths.
    a->sid_ctx_len = sizeof(kCtxA);
    std::memcpy(a->sid_ctx, kCtxA, sizeof(kCtxA));
    ASSERT_EQ(ssl_ctx_add_session(ctx, a), 1);
    EXPECT_EQ(lookup(a, kCtxB, sizeof(kCtxB)), nullptr);
    EXPECT_EQ(a->references, 2);  // the failed lookup dropped its reference
    EXPECT_EQ(lookup(a, kCtxA, sizeof(kCtxA)), a);
}

TEST_F(SessionCacheTest, GetCallbackFillsTheCache) {
    ssl_ctx_sess_set_callbacks(ctx, nullptr, nullptr, get_external);
    g_external = make(0xABCD);
    R_SSL_SESSION* unknown = make(0xEEEE);
    // The callback is asked but knows only g_external, so this stays a miss.
    EXPECT_EQ(lookup(unknown), nullptr);
    EXPECT_EQ(g_get_calls, 1);
    EXPECT_EQ(lookup(g_external), g_external);
    EXPECT_EQ(g_get_calls, 2);
    EXPECT_EQ(stat(kCtrlCbHits), 1);
    // The miss counter is about the internal cache: a session that the callback then supplies
    // counts as a miss, a callback hit and a hit. Hence 2 misses here and, after the cached lookup
    // below, 2 hits.
    EXPECT_EQ(stat(kCtrlMisses), 2);
    EXPECT_EQ(stat(kCtrlCount), 1);
    // Now cached: found without asking the callback.
    EXPECT_EQ(lookup(g_external), g_external);
    EXPECT_EQ(g_get_calls, 2);
    EXPECT_EQ(stat(kCtrlHits), 2);
    // Without internal lookups every request goes to the callback.
    R_SSL_CTX_ctrl(ctx, kCtrlSetMode, SSL_SC_MODE_SERVER | SSL_SC_MODE_NO_LOOKUP, nullptr);
    EXPECT_EQ(lookup(g_external), g_external);
    EXPECT_EQ(g_get_calls, 3);
}

TEST_F(SessionCacheTest, UpdateStoresNewServerSessionsOnly) {
    ssl_ctx_sess_set_callbacks(ctx, note_new, nullptr, nullptr);
    R_SSL_SESSION* a = make(11);
    // The last argument tells whether the handshake resumed the session; 0 marks it as new and so
    // worth storing.
    ssl_ctx_update_cache(ctx, nullptr, a, SSL_SC_MODE_SERVER, 0);
    EXPECT_EQ(stat(kCtrlCount), 1);
    EXPECT_EQ(g_new_calls, 1);
    EXPECT_EQ(a->references, 2);  // the callback declined: its reference went back
    // A resumed session is not stored again, a client session not by a server-mode cache.
    R_SSL_SESSION* b = make(12);
    ssl_ctx_update_cache(ctx, nullptr, b, SSL_SC_MODE_SERVER, 1);
    ssl_ctx_update_cache(ctx, nullptr, b, SSL_SC_MODE_CLIENT, 0);
    // A session without an id could never be looked up, so neither the cache nor the callback gets
    // it.
    R_SSL_SESSION* no_id = make(13, kTls12, 0);
    ssl_ctx_update_cache(ctx, nullptr, no_id, SSL_SC_MODE_SERVER, 0);
    EXPECT_EQ(stat(kCtrlCount), 1);
    EXPECT_EQ(g_new_calls, 1);
    // A callback that keeps the session holds a reference of its own.
    g_new_answer = 1;
    R_SSL_SESSION* c = make(14);
    ssl_ctx_update_cache(ctx, nullptr, c, SSL_SC_MODE_SERVER, 0);
    EXPECT_EQ(g_kept, c);
    // Held by the test, the cache and the callback. The callback's reference is then entered in
    // owned, since nothing else would release it.
    EXPECT_EQ(c->references, 3);
    owned.push_back(c);
    R_SSL_CTX_ctrl(ctx, kCtrlSetMode, SSL_SC_MODE_SERVER | SSL_SC_MODE_NO_STORE, nullptr);
    ssl_ctx_update_cache(ctx, nullptr, make(15), SSL_SC_MODE_SERVER, 0);
    EXPECT_EQ(stat(kCtrlCount), 2);
}

TEST_F(SessionCacheTest, SweepRunsEvery256GoodHandshakes) {
    R_SSL_SESSION* stale = make(21);
    stale->timeout = 1;
    ASSERT_EQ(ssl_ctx_add_session(ctx, stale), 1);
    g_now += 5;
    int swept_at = -1;
    for (int good = 0; good < 300 && swept_at < 0; ++good) {
        // Passed as resumed, so these sessions are never stored: the count stays at the one stale
        // entry and drops to 0 exactly when the sweep runs.
        ssl_ctx_update_cache(ctx, nullptr, make(1000 + good), SSL_SC_MODE_SERVER, 1);
        if (stat(kCtrlCount) == 0) swept_at = good;
        // Counted after the update, so call number good sees that many finished handshakes. The
        // sweep comes at 255, which is the 256th call.
        ssl_ctx_sess_count(ctx, SSL_SESS_STAT_ACCEPT_GOOD);
    }
    EXPECT_EQ(swept_at, 255);
    // With automatic flushing off the stale entry stays until a lookup meets it.
    ASSERT_EQ(ssl_ctx_add_session(ctx, make(22)), 1);
    // The cache holds this same object, so shortening the timeout after the add affects the cached
    // entry.
    owned.back()->timeout = 1;
    g_now += 5;
    R_SSL_CTX_ctrl(ctx, kCtrlSetMode, SSL_SC_MODE_SERVER | SSL_SC_MODE_NO_AUTO_FLUSH, nullptr);
    // The good count stands at 256 when this loop starts and passes 511, where the next sweep
    // would fall due, so the surviving entry shows that the mode flag took effect.
    for (int good = 0; good < 300; ++good) {
        ssl_ctx_sess_count(ctx, SSL_SESS_STAT_ACCEPT_GOOD);
        ssl_ctx_update_cache(ctx, nullptr, owned.back(), SSL_SC_MODE_SERVER, 1);
    }
    EXPECT_EQ(stat(kCtrlCount), 1);
}

TEST_F(SessionCacheTest, FreshIdsAreDistinct) {
    R_SSL_SESSION* a = make(0);
    R_SSL_SESSION* b = make(0);
    // Both sessions start with the same id from tag 0; the new random ids overwrite it, so adding
    // b gives a second entry and not a replacement.
    ASSERT_EQ(ssl_sess_new_id(ctx, a), 0);
    ASSERT_EQ(ssl_ctx_add_session(ctx, a), 1);
    ASSERT_EQ(ssl_sess_new_id(ctx, b), 0);
    EXPECT_EQ(a->session_id_len, 32u);
    EXPECT_EQ(b->session_id_len, 32u);
    EXPECT_NE(std::memcmp(a->session_id, b->session_id, 32), 0);
    EXPECT_EQ(ssl_ctx_add_session(ctx, b), 1);
}

TEST_F(SessionCacheTest, AConnectionsNewSession) {
    R_SSL* s = R_SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->version, kTls12);
    // The second argument asks for a session id. The session belongs to the connection, which
    // holds its only reference; it is not put into the cache by this call.
    ASSERT_EQ(SSL_GET_NEW_SESSION(s, 1), 1);
    R_SSL_SESSION* with_id = s->session;
    ASSERT_NE(with_id, nullptr);
    EXPECT_EQ(with_id->session_id_len, 32u);
    EXPECT_EQ(with_id->version, kTls12);
    EXPECT_EQ(with_id->timeout, 7200);
    EXPECT_EQ(with_id->references, 1);
    EXPECT_EQ(lookup(with_id), nullptr);  // made, not yet cached
    // The context's time-out wins over the method's; without an id the id is empty.
    ctx->session_timeout = 60;
    ASSERT_EQ(SSL_GET_NEW_SESSION(s, 0), 1);
    EXPECT_NE(s->session, with_id);
    EXPECT_EQ(s->session->session_id_len, 0u);
    EXPECT_EQ(s->session->timeout, 60);
    // A version outside SSL 3.0 to TLS 1.2 gets no session id, and the connection keeps its session.
    R_SSL_SESSION* kept = s->session;
    s->version = 0x0200;
    // Empties the error queue first, so that the error peeked at below can only come from this
    // call.
    R_SSL_ERR_clear();
    EXPECT_EQ(SSL_GET_NEW_SESSION(s, 1), 0);
    // The packed error code carries its reason in the low 12 bits; the mask drops the rest.
    EXPECT_EQ(static_cast<int>(R_SSL_ERR_peek(1, nullptr, nullptr, nullptr, nullptr) & 0xfff),
              R_SSL_R_UNSUPPORTED_SSL_VERSION);
    EXPECT_EQ(s->session, kept);
    s->version = kTls12;
    R_SSL_free(s);
}

// Three generators of one seeded stream: an id equal to a cached one is drawn again.
TEST_F(SessionCacheTest, ACollidingIdIsDrawnAgain) {
    static const unsigned char kSeed[] = "one stream for three generators";
    R_CR* gen[3] = {};
    // The same seed makes all three generators yield the same bytes. gen[2] foretells the first
    // two 32-byte draws, gen[0] serves session a and gen[1] session b.
    for (R_CR*& g : gen) {
        ASSERT_EQ(R_CR_new(ctx->cr_ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_MD5, 0, &g), 0);
        ASSERT_EQ(R_CR_random_seed(g, kSeed, sizeof kSeed), 0);
    }
    unsigned char first[32], second[32];
    unsigned int got = 0;
    ASSERT_EQ(R_CR_random_bytes(gen[2], 32, first, &got), 0);
    ASSERT_EQ(R_CR_random_bytes(gen[2], 32, second, &got), 0);
    ASSERT_NE(std::memcmp(first, second, 32), 0);
    // The context's own generator comes back however the test ends.
    struct Restore {
        R_SSL_CTX* c;
        R_CR* r;
        // A failing ASSERT returns from the test function early; the destructor still runs then,
        // and before TearDown frees the context.
        ~Restore() { c->rand = r; }
    } restore{ctx, ctx->rand};
    R_SSL_SESSION* a = make(0);
    R_SSL_SESSION* b = make(0);
    ctx->rand = gen[0];
    ASSERT_EQ(ssl_sess_new_id(ctx, a), 0);
    EXPECT_EQ(std::memcmp(a->session_id, first, 32), 0);
    ASSERT_EQ(ssl_ctx_add_session(ctx, a), 1);
    // The same stream again: its first id is taken, so the second one is used.
    ctx->rand = gen[1];
    ASSERT_EQ(ssl_sess_new_id(ctx, b), 0);
    EXPECT_EQ(std::memcmp(b->session_id, second, 32), 0);
    // Under another version the first id is free.
    R_CR_free(gen[1]);
    // The old gen[1] has already given out both ids, so it is made and seeded anew to start again
    // with the first one.
    ASSERT_EQ(R_CR_new(ctx->cr_ctx, R_CR_CLASS_RANDOM, R_CR_ID_RANDOM_MD5, 0, &gen[1]), 0);
    ASSERT_EQ(R_CR_random_seed(gen[1], kSeed, sizeof kSeed), 0);
    ctx->rand = gen[1];
    // Session a still holds the first id in the cache, but under TLS 1.2. An id counts as taken
    // only together with its version, so no second draw is made.
    R_SSL_SESSION* c = make(0, kTls11);
    ASSERT_EQ(ssl_sess_new_id(ctx, c), 0);
    EXPECT_EQ(std::memcmp(c->session_id, first, 32), 0);
    for (R_CR* g : gen) R_CR_free(g);
}

// Four threads add, look up and remove 256 shared sessions in a cache for 64, so evictions run
// alongside everything else. Afterwards the reference counts must come out even.
TEST_F(SessionCacheTest, ConcurrentAddsLookupsAndRemovals) {
    R_SSL_CTX_ctrl(ctx, kCtrlSetSize, 64, nullptr);
    std::vector<R_SSL_SESSION*> pool;
    for (uint32_t i = 0; i < 256; ++i) pool.push_back(make(0x10000 + i));
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        workers.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                // 7 has no factor in common with 256, so a thread reaches every session in 256
                // rounds. The operation changes with period 3, so within 768 of the 2000 rounds
                // each thread applies all three operations to every session.
                R_SSL_SESSION* s = pool[static_cast<size_t>((round * 7 + t * 31) % 256)];
                switch ((round + t) % 3) {
                case 0: ssl_ctx_add_session(ctx, s); break;
                case 1: {
                    // Calls the cache directly instead of through lookup(), which would push to
                    // owned from several threads without a lock. For the same reason the reference
                    // is released on the spot.
                    R_SSL_SESSION* got =
                        ssl_ctx_lookup_session(ctx, nullptr, s->version, s->session_id, s->session_id_len, nullptr, 0);
                    if (got != nullptr) {
                        // The ids in the pool are all distinct, so a hit can only be the very
                        // object asked for.
                        EXPECT_EQ(got, s);
                        ssl_session_free(got);
                    }
                    break;
                }
                default: ssl_ctx_remove_session(ctx, s); break;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_LE(stat(kCtrlCount), 64);
    EXPECT_EQ(ssl_ctx_flush_sessions(ctx, 0), 1);
    // With the cache emptied only the reference from make() may remain. A higher count means a
    // lost release, a lower one a release too many.
    for (R_SSL_SESSION* s : pool) EXPECT_EQ(s->references, 1);
}

// A session the get-session callback hands over with only its suite's id gets the descriptor back from the id; an
// id no suite has cannot be resumed.
TEST_F(SessionCacheTest, CallbackSessionFindsItsSuiteFromTheId) {
    struct Case {
        uint32_t low16;
        bool found;
    } cases[] = {{0xC02F, true}, {0x009E, true}, {0xFFFE, false}};
    // Each case takes a new tag, so a session cached by an earlier case cannot answer in place of
    // the callback.
    uint32_t tag = 0x71000000;
    for (const Case& c : cases) {
        R_SSL_SESSION* ext = make(++tag);
        const R_SSL_CIPHER* want = ext->cipher;
        ext->cipher = nullptr;
        // Keeps the upper half of the id make() found and sets the lower 16 bits, which hold the
        // suite's two bytes: 0xC02F stands for the C0 2F used there. 0xFFFE belongs to no suite,
        // so that lookup must fail.
        ext->cipher_id = (want != nullptr ? (want->id & ~0xFFFFu) : 0x03000000u) | c.low16;
        g_external = ext;
        ssl_ctx_sess_set_callbacks(ctx, nullptr, nullptr, get_external);
        R_SSL_SESSION* got = lookup(ext);
        if (c.found) {
            ASSERT_EQ(got, ext) << std::hex << c.low16;
            ASSERT_NE(got->cipher, nullptr);
            EXPECT_EQ(got->cipher->id, ext->cipher_id);
        } else {
            EXPECT_EQ(got, nullptr) << std::hex << c.low16;
        }
    }
    EXPECT_EQ(stat(kCtrlHits), 2);
}

int g_resume_runs = 0;
// Returns 0 for success, so a lookup fails over this extension only if the callback is not run at
// all or an earlier check refuses.
int count_resume(TLS_EXT*, R_SSL*, void*) {
    ++g_resume_runs;
    return 0;
}

// An extension block (2-byte total first) carrying a server_name entry with this payload, or none when empty, and
// one other entry.
std::vector<unsigned char> hello_block(const std::string& name) {
    static const unsigned char kCurves[] = {0x00, 0x0A, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17};
    std::vector<unsigned char> block = {0x00, 0x00};
    // This entry is in every block, so an empty name still gives a block with content; that
    // differs from passing no block at all.
    for (unsigned char b : kCurves) block.push_back(b);
    if (!name.empty()) {
        // Writes type 0 and a 2-byte length whose high byte is fixed at 0, so a name must stay
        // under 256 bytes. The name follows as bare payload, the same bytes the stored extension
        // holds.
        for (int b : {0x00, 0x00, 0x00, static_cast<int>(name.size())}) block.push_back(static_cast<unsigned char>(b));
        for (char ch : name) block.push_back(static_cast<unsigned char>(ch));
    }
    // The total does not count its own two bytes: with "host-a" the block has 2 + 8 + 4 + 6 = 20
    // bytes and declares 18. Only the low byte is written, so longer blocks would need the high
    // byte too.
    block[1] = static_cast<unsigned char>(block.size() - 2);
    return block;
}

// A session negotiated under one server_name resumes only for a ClientHello naming the same one (or none); its
// stored extensions take the resumption run, whose failure also fails the lookup.
TEST_F(SessionCacheTest, ServerNameOfAKeptSessionMustMatchTheHello) {
    R_SSL* conn = R_SSL_new(ctx);
    ASSERT_NE(conn, nullptr);
    struct Case {
        // "host-" is a prefix of the stored name and must not match; an empty string means a block
        // without server_name, and that is accepted just as no block is.
        const char* asked; /* nullptr: no extension block at all */
        bool truncated;
        bool found;
    } cases[] = {{"host-a", false, true}, {"host-b", false, false}, {"host-", false, false},
                 {"", false, true},       {nullptr, false, true},   {"host-a", true, false}};
    uint32_t tag = 0x72000000;
    for (const Case& c : cases) {
        R_SSL_SESSION* sess = make(++tag);
        ASSERT_EQ(TLS_EXT_F_EXT_LIST_NEW(nullptr, nullptr, &sess->ext_list), 0);
        TLS_EXT* sni = nullptr;
        ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_SERVER_NAME, nullptr, nullptr, &sni), 0);
        TLS_EXT_DATA d{6, reinterpret_cast<unsigned char*>(const_cast<char*>("host-a"))};
        TLS_EXT_CB_INFO cb{count_resume, nullptr, nullptr};
        ASSERT_EQ(TLS_EXT_SET_INFO(sni, TLS_EXT_INFO_DATA, &d), 0);
        ASSERT_EQ(TLS_EXT_SET_INFO(sni, TLS_EXT_INFO_CB, &cb), 0);
        ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(sess->ext_list, sni), 0);
        // Gives up only the test's handle; the list keeps the extension alive for the session.
        TLS_EXT_free(sni);
        ASSERT_EQ(ssl_ctx_add_session(ctx, sess), 1);

        std::vector<unsigned char> block = c.asked != nullptr ? hello_block(c.asked) : std::vector<unsigned char>();
        // The declared total stays at 18 while 17 bytes remain, so the block is malformed although
        // the name asked for is the right one.
        if (c.truncated) block.pop_back();
        g_resume_runs = 0;
        R_SSL_SESSION* got =
            ssl_ctx_lookup_session_hello(ctx, conn, sess->version, sess->session_id, sess->session_id_len, nullptr, 0,
                                         block.empty() ? nullptr : block.data(), block.size());
        if (got != nullptr) owned.push_back(got);
        EXPECT_EQ(got != nullptr, c.found) << (c.asked != nullptr ? c.asked : "(none)") << " " << c.truncated;
        // The callback runs once for a session that is found and not at all for one refused over
        // its name or a broken block, so those checks come before the resumption run.
        EXPECT_EQ(g_resume_runs, c.found ? 1 : 0);
    }
    EXPECT_EQ(stat(kCtrlHits), 3);
    R_SSL_free(conn);
}

// A kept extension without a processing callback fails the resumption run, and so the lookup.
TEST_F(SessionCacheTest, StoredExtensionsFailingTheResumptionRunFailTheLookup) {
    R_SSL* conn = R_SSL_new(ctx);
    ASSERT_NE(conn, nullptr);
    R_SSL_SESSION* sess = make(0x73000001);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_NEW(nullptr, nullptr, &sess->ext_list), 0);
    TLS_EXT* ext = nullptr;
    ASSERT_EQ(TLS_EXT_NEW(TLS_EXT_TYPE_CURVES, nullptr, nullptr, &ext), 0);
    TLS_EXT_CB_INFO cb{count_resume, nullptr, nullptr};
    ASSERT_EQ(TLS_EXT_SET_INFO(ext, TLS_EXT_INFO_CB, &cb), 0);
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_ADD_TLS_EXT(sess->ext_list, ext), 0);
    TLS_EXT_free(ext);
    ASSERT_EQ(ssl_ctx_add_session(ctx, sess), 1);
    // The session keeps no server_name, so the name in this hello does not stand in the way. The
    // first lookup has to succeed to show that the later failure comes from the missing callback
    // alone.
    std::vector<unsigned char> block = hello_block("x");
    R_SSL_SESSION* got = ssl_ctx_lookup_session_hello(ctx, conn, sess->version, sess->session_id, sess->session_id_len,
                                                      nullptr, 0, block.data(), block.size());
    ASSERT_EQ(got, sess);
    owned.push_back(got);

    // The same list with its callback taken away.
    TLS_EXT* kept = nullptr;
    // Fetches the entry inside the session's own list, so the change below reaches the cached
    // session.
    ASSERT_EQ(TLS_EXT_F_EXT_LIST_GET_TLS_EXT_BY_TYPE(sess->ext_list, TLS_EXT_TYPE_CURVES, &kept, nullptr), 0);
    TLS_EXT_CB_INFO none{nullptr, nullptr, nullptr};
    ASSERT_EQ(TLS_EXT_SET_INFO(kept, TLS_EXT_INFO_CB, &none), 0);
    EXPECT_EQ(ssl_ctx_lookup_session_hello(ctx, conn, sess->version, sess->session_id, sess->session_id_len, nullptr, 0,
                                           block.data(), block.size()),
              nullptr);
    R_SSL_free(conn);
}

struct ExSeen {
    int made = 0;
    std::vector<void*> freed;
};
ExSeen g_ex;
// Runs for each new session, before any pointer is stored under the key. The 7 is the value given
// at registration and comes back unchanged.
void session_ex_new(void*, void* ptr, int, long argl, void*) {
    EXPECT_EQ(ptr, nullptr);
    EXPECT_EQ(argl, 7);
    ++g_ex.made;
}
void session_ex_free(void* sess, void* ptr, int key, long, void*) {
    // The slot must still hold a pointer while the callback runs, both when a value is replaced
    // and when the session goes.
    EXPECT_EQ(ssl_session_get_ex_data(static_cast<R_SSL_SESSION*>(sess), key) != nullptr, true);
    g_ex.freed.push_back(ptr);
}

// Session application data: a registered class is told of every new session and of each pointer stored under
// its key when replaced or when the session goes; keys of other classes and fresh keys do not reach it.
TEST_F(SessionCacheTest, ApplicationDataClassesSeeNewAndFreedSessions) {
    g_ex = ExSeen();
    int key = ssl_sess_ex_data_register(7, nullptr, session_ex_new, nullptr, session_ex_free);
    ASSERT_GT(key, 1000);
    // Taken after registration and compared as a difference, so only the session made next is
    // counted.
    int made_before = g_ex.made;
    R_SSL_SESSION* s = SSL_SESSION_NEW(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(g_ex.made, made_before + 1);

    int a = 1, b = 2, c = 3;
    EXPECT_EQ(ssl_session_set_ex_data(s, key, &a), key);
    EXPECT_EQ(ssl_session_get_ex_data(s, key), &a);
    EXPECT_EQ(ssl_session_set_ex_data(s, key, &b), key);
    ASSERT_EQ(g_ex.freed.size(), 1u);
    EXPECT_EQ(g_ex.freed[0], &a);
    // Storing the pointer that is already there is no replacement, so nothing is reported as
    // freed.
    EXPECT_EQ(ssl_session_set_ex_data(s, key, &b), key);
    EXPECT_EQ(g_ex.freed.size(), 1u);
    // The special key asks for a fresh one, and the call returns the key it chose. No class stands
    // behind it, so the pointer to c never shows up in freed.
    int other = ssl_session_set_ex_data(s, R_SSL_EX_DATA_NEXT_KEY, &c);
    EXPECT_GT(other, key);
    EXPECT_EQ(ssl_session_get_ex_data(s, other), &c);
    EXPECT_EQ(ssl_session_get_ex_data(s, other + 1), nullptr);
    // A null pointer is refused with 0 and does not clear the slot: b is still there to be
    // reported at the end.
    EXPECT_EQ(ssl_session_set_ex_data(s, key, nullptr), 0);
    EXPECT_EQ(ssl_session_set_ex_data(nullptr, key, &a), 0);
    // Enough keys to make the pair table grow.
    std::vector<int> many(9);
    for (int& v : many) EXPECT_GT(ssl_session_set_ex_data(s, R_SSL_EX_DATA_NEXT_KEY, &v), 0);

    // With two references the first free only lowers the count; the callback has to wait for the
    // last one.
    ssl_session_up_ref(s);
    ssl_session_free(s);
    EXPECT_EQ(g_ex.freed.size(), 1u);
    ssl_session_free(s);
    // Just &a and &b have been reported: the pointers under fresh keys go with the session without
    // a call.
    ASSERT_EQ(g_ex.freed.size(), 2u);
    EXPECT_EQ(g_ex.freed[1], &b);
}

}  // namespace
