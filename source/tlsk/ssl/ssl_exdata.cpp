// The application-data classes of connections and contexts: a process-wide
// registry whose classes are told when an object is made and when a stored
// pointer is replaced or its object freed, and the key counter they share
// with the connections' own keys.

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "crypto_kernel/r_ck_seam.h"
#include "source/tlsk/ssl/ssl_int.h"
#include "source/tlsk/ssl/ssl_sess.h"

namespace {

constexpr int kRegistrySlot = 5;
constexpr int kSessRegistrySlot = 13; /* sessions keep their classes apart from connections and contexts */
constexpr int kFirstKey = 1000;       /* the counter's start: the first key handed out is 1001 */

struct ExClass {
    long argl;
    void *argp;
    R_SSL_EX_NEW_FN new_fn;
    R_SSL_EX_DUP_FN dup_fn;
    R_SSL_EX_FREE_FN free_fn;
    int key;
};

struct ExRegistry {
    std::mutex lock;
    std::vector<ExClass> classes[2]; /* R_SSL_EX_CLASS_SSL, R_SSL_EX_CLASS_SSL_CTX */
};

std::atomic<int> g_key_counter{kFirstKey};

void registry_free(void *p)
{
    delete static_cast<ExRegistry *>(p);
}

void *registry_make()
{
    return new (std::nothrow) ExRegistry();
}

ExRegistry *registry_get(bool create, int slot = kRegistrySlot)
{
    if (!create)
        return static_cast<ExRegistry *>(r_state_get_slot(slot));
    return static_cast<ExRegistry *>(ssl_state_slot(slot, registry_make, registry_free));
}

// A copy of the classes of one kind, so that callbacks run without the lock.
std::vector<ExClass> classes_of(int which, int slot = kRegistrySlot)
{
    ExRegistry *reg = registry_get(false, slot);
    if (reg == nullptr)
        return {};
    std::lock_guard<std::mutex> hold(reg->lock);
    return reg->classes[which];
}

}  // namespace

extern "C" {

int ssl_ex_next_key(void)
{
    return ++g_key_counter;
}

int R_SSL_ex_data_register(int which, long argl, void *argp, R_SSL_EX_NEW_FN new_fn, R_SSL_EX_DUP_FN dup_fn,
                           R_SSL_EX_FREE_FN free_fn)
{
    if (which != R_SSL_EX_CLASS_SSL && which != R_SSL_EX_CLASS_SSL_CTX)
        return 0;
    ExRegistry *reg = registry_get(true);
    if (reg == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(reg->lock);
    ExClass c{argl, argp, new_fn, dup_fn, free_fn, ssl_ex_next_key()};
    try {
        reg->classes[which].push_back(c);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return c.key;
}

void ssl_ex_data_new(int which, void *object, const SSL_EX_PAIR *pairs, int count)
{
    for (const ExClass &c : classes_of(which)) {
        if (c.new_fn == nullptr)
            continue;
        void *ptr = nullptr;
        for (int i = 0; i < count; ++i)
            if (pairs[i].key == c.key)
                ptr = pairs[i].ptr;
        c.new_fn(object, ptr, c.key, c.argl, c.argp);
    }
}

void ssl_ex_data_release(int which, void *object, int key, void *ptr)
{
    for (const ExClass &c : classes_of(which)) {
        if (c.key == key && c.free_fn != nullptr) {
            c.free_fn(object, ptr, key, c.argl, c.argp);
            return;
        }
    }
}

}  // extern "C"

int ssl_sess_ex_data_register(long argl, void *argp, R_SSL_EX_NEW_FN new_fn, R_SSL_EX_DUP_FN dup_fn,
                              R_SSL_EX_FREE_FN free_fn)
{
    ExRegistry *reg = registry_get(true, kSessRegistrySlot);
    if (reg == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(reg->lock);
    ExClass c{argl, argp, new_fn, dup_fn, free_fn, ssl_ex_next_key()};
    try {
        reg->classes[0].push_back(c);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return c.key;
}

void ssl_sess_ex_data_new(void *sess)
{
    for (const ExClass &c : classes_of(0, kSessRegistrySlot))
        if (c.new_fn != nullptr)
            c.new_fn(sess, nullptr, c.key, c.argl, c.argp);
}

void ssl_sess_ex_data_release(void *sess, int key, void *ptr)
{
    for (const ExClass &c : classes_of(0, kSessRegistrySlot)) {
        if (c.key == key && c.free_fn != nullptr) {
            c.free_fn(sess, ptr, key, c.argl, c.argp);
            return;
        }
    }
}
