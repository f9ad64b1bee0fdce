// Host-name lookups: the replaceable host hooks of the socket layer and
// their default, a process-wide cache of the last four resolved names that
// hands the same address list to every caller until it is given back.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>
#include <mutex>

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/sio/r_sio_int.h"

namespace {

constexpr int kEntries = 4;
constexpr size_t kNameMax = 128;
constexpr size_t kNameSlot = 160;
constexpr int kStateSlotHosts = 15;

struct CacheEntry {
    char name[kNameSlot];
    struct addrinfo *list;
    unsigned long stamp; /* 0: empty */
    int refs;
    R_MEM *mem;
};

// Every thread that resolves a name changes the cache, under lock 15 of the
// process's lock set.
CacheEntry g_entries[kEntries];
unsigned long g_hits = 0;
unsigned long g_misses = 0;
bool g_registered = false;
R_SIO_RESOLVE_FN g_resolver = nullptr;

struct addrinfo *resolve(R_MEM *mem, const char *host)
{
    return g_resolver != nullptr ? g_resolver(mem, host) : R_SIO_ghbn_default(mem, host);
}

void free_list(struct addrinfo *list)
{
    if (list != nullptr)
        freeaddrinfo(list);
}

void clear_entry(CacheEntry &e)
{
    free_list(e.list);
    std::memset(&e, 0, sizeof e);
}

struct addrinfo *lookup_nomem(const char *host)
{
    return R_SIO_ghbn_cache(nullptr, host);
}

void release_nomem(struct addrinfo *list)
{
    R_SIO_ghbn_cache_release(nullptr, list);
}

int to_addr_mem(const char *host, R_MEM *mem, unsigned char *buf, int size)
{
    return r_sio_host_to_addr(host, mem, buf, size);
}

int to_addr_nomem(const char *host, unsigned char *buf, int size)
{
    return r_sio_host_to_addr(host, nullptr, buf, size);
}

const R_SIO_HOST_HOOKS kDefaultHooks = {
    to_addr_mem, to_addr_nomem, lookup_nomem, R_SIO_ghbn_cache, release_nomem, R_SIO_ghbn_cache_release,
};
const R_SIO_HOST_HOOKS *g_hooks = &kDefaultHooks;

}  // namespace

extern "C" {

struct addrinfo *R_SIO_ghbn_cache(R_MEM *mem, const char *host)
{
    if (host == nullptr)
        return nullptr;
    /* no address when the cache's lock cannot be taken */
    const RLockHold hold(r_global_lock_get(), R_SIO_LOCK_HOSTS);
    if (!hold.held())
        return nullptr;
    if (!g_registered)
        g_registered = r_state_set_slot(kStateSlotHosts, &g_entries, r_sio_ghbn_cache_cleanup) == &g_entries;
    struct addrinfo *list = nullptr;
    if (std::strlen(host) > kNameMax) {
        ++g_misses;
        return resolve(mem, host);
    }
    CacheEntry *candidate = nullptr;
    CacheEntry *hit = nullptr;
    for (CacheEntry &e : g_entries) {
        if (e.refs == 0 && (candidate == nullptr || e.stamp < candidate->stamp))
            candidate = &e;
        if (e.stamp != 0 && std::strncmp(e.name, host, kNameMax) == 0) {
            hit = &e;
            break;
        }
    }
    if (hit != nullptr) {
        hit->stamp = g_hits + g_misses + 1;
        ++g_hits;
        ++hit->refs;
        list = hit->list;
    } else {
        ++g_misses;
        list = resolve(mem, host);
        if (list != nullptr && candidate != nullptr) {
            free_list(candidate->list);
            std::memset(candidate->name, 0, sizeof candidate->name);
            std::strncpy(candidate->name, host, kNameMax);
            candidate->list = list;
            candidate->refs = 1;
            candidate->stamp = g_hits + g_misses;
            candidate->mem = mem;
        }
    }
    return list;
}

void R_SIO_ghbn_cache_release(R_MEM *, struct addrinfo *list)
{
    if (list == nullptr)
        return;
    /* A list the cache's lock cannot be taken for is kept: whether the cache
     * holds it cannot be told, and a cached list freed here would be handed
     * out freed. */
    const RLockHold hold(r_global_lock_get(), R_SIO_LOCK_HOSTS);
    if (!hold.held())
        return;
    bool cached = false;
    for (CacheEntry &e : g_entries) {
        if (e.stamp != 0 && e.list == list) {
            if (e.refs > 0)
                --e.refs;
            cached = true;
            break;
        }
    }
    if (!cached)
        free_list(list);
}

void r_sio_ghbn_cache_cleanup(void *)
{
    // Every list goes, held or not: nobody can give one back after the
    // process state ends. Without the cache's lock the cache is left as it
    // is: another thread may be in it.
    const RLockHold hold(r_global_lock_get(), R_SIO_LOCK_HOSTS);
    if (!hold.held())
        return;
    for (CacheEntry &e : g_entries)
        clear_entry(e);
    g_hits = 0;
    g_misses = 0;
    g_registered = false;
}

void r_sio_ghbn_cache_stats(unsigned long *hits, unsigned long *misses)
{
    if (hits != nullptr)
        *hits = g_hits;
    if (misses != nullptr)
        *misses = g_misses;
}

R_SIO_RESOLVE_FN r_sio_ghbn_cache_set_resolver(R_SIO_RESOLVE_FN fn)
{
    R_SIO_RESOLVE_FN old = g_resolver;
    g_resolver = fn;
    return old;
}

void r_sio_set_host_hooks(const R_SIO_HOST_HOOKS *hooks)
{
    g_hooks = hooks != nullptr ? hooks : &kDefaultHooks;
}

struct addrinfo *r_sio_host_lookup(R_MEM *mem, const char *host)
{
    if (mem != nullptr && g_hooks->lookup_mem != nullptr)
        return g_hooks->lookup_mem(mem, host);
    return g_hooks->lookup != nullptr ? g_hooks->lookup(host) : nullptr;
}

void r_sio_host_release(R_MEM *mem, struct addrinfo *list)
{
    if (mem != nullptr && g_hooks->release_mem != nullptr)
        g_hooks->release_mem(mem, list);
    else if (g_hooks->release != nullptr)
        g_hooks->release(list);
}

int r_sio_host_to_addr(const char *host, R_MEM *mem, unsigned char *buf, int size)
{
    struct addrinfo *list = r_sio_host_lookup(mem, host);
    if (list == nullptr)
        return 0;
    int found = 0;
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        int len = r_sio_addr_length(ai->ai_addr);
        if (len == 0 || len != size)
            continue;
        if (buf != nullptr)
            std::memcpy(buf, r_sio_addr_bytes(ai->ai_addr), static_cast<size_t>(len));
        found = len;
        break;
    }
    r_sio_host_release(mem, list);
    return found;
}

}  // extern "C"
