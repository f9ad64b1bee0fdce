// Mutexes made by a pluggable mutex method, and lock sets of 29 numbered
// mutexes. Where no mutex method is installed the platform's own mutex
// stands in for one, so every lock the toolkit names is a real lock: a
// library context, a certificate store or a TLS context may serve many
// threads whether or not the application installs locking.
#include <pthread.h>

#include <atomic>
#include <new>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

struct R_LOCK_SET {
    int32_t refs;
    R_MEM *mem; /* null for the process's built-in set, which is never freed */
    const R_MUTEX_METHOD *method;
    int32_t num;
    /* the platform's mutexes live in the set's own block (see below), made
     * with it, so that taking one of them never allocates or fails */
    bool inline_mutexes;
    /* the method makes no mutex (it has no function): every lock of the set
     * is the plain operation, as where there is no method */
    bool no_mutexes;
    std::atomic<R_MUTEX *> mutexes[R_LOCK_SET_NUM_MUTEXES];
};

namespace {

struct AddData {
    int32_t *counter;
    int32_t delta;
    int32_t result;
    bool done; /* the method ran the add */
};

int mutex_op(R_MUTEX *mutex, int cmd, void *arg)
{
    if (mutex == nullptr || mutex->ops == nullptr || mutex->ops->op == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return mutex->ops->op(mutex, cmd, arg);
}

/* ---- the platform's mutex ------------------------------------------------
 * Kind 1 is a recursive mutex: the toolkit's call chains re-enter their
 * locks (a store's provider calls back into the store, releasing an object
 * under a lock may release another object of the same set). Kind 2 is a
 * readers-writer lock; its plain lock and unlock are the writer's. The
 * writer may take it again, for writing or reading, as kind 1 may be taken
 * again: a platform readers-writer lock refuses that (or hangs), and a
 * caller that went on would run unlocked and its inner unlock would end the
 * outer hold. */

pthread_mutex_t *platform_mutex(R_MUTEX *m)
{
    return static_cast<pthread_mutex_t *>(R_MUTEX_DATA(m));
}

struct PlatformSync {
    pthread_rwlock_t rwlock;
    /* the thread that holds the write side (its identity below), 0 when
     * none; only that thread stores its own identity, so a thread that
     * reads its own identity here holds the write side */
    std::atomic<uintptr_t> writer;
    uint32_t depth; /* the writer's holds; changed by the writer only */
};

PlatformSync *platform_sync(R_MUTEX *m)
{
    return static_cast<PlatformSync *>(R_MUTEX_DATA(m));
}

/* A value that tells the calling thread from every other running thread. */
uintptr_t this_thread_identity()
{
    static thread_local char mark;
    return reinterpret_cast<uintptr_t>(&mark);
}

int status_of(int rc)
{
    return rc == 0 ? R_ERROR_NONE : R_ERROR_FAILED;
}

bool sync_held_by_caller(PlatformSync *s)
{
    return s->writer.load(std::memory_order_relaxed) == this_thread_identity();
}

int sync_write_lock(PlatformSync *s)
{
    if (sync_held_by_caller(s)) {
        ++s->depth;
        return R_ERROR_NONE;
    }
    if (pthread_rwlock_wrlock(&s->rwlock) != 0)
        return R_ERROR_FAILED;
    s->depth = 1;
    s->writer.store(this_thread_identity(), std::memory_order_relaxed);
    return R_ERROR_NONE;
}

int sync_read_lock(PlatformSync *s)
{
    /* the writer reads under its own hold */
    if (sync_held_by_caller(s)) {
        ++s->depth;
        return R_ERROR_NONE;
    }
    return status_of(pthread_rwlock_rdlock(&s->rwlock));
}

int sync_unlock(PlatformSync *s)
{
    if (!sync_held_by_caller(s))
        return status_of(pthread_rwlock_unlock(&s->rwlock));
    if (--s->depth > 0)
        return R_ERROR_NONE;
    s->writer.store(0, std::memory_order_relaxed);
    return status_of(pthread_rwlock_unlock(&s->rwlock));
}

/* Command 2: runs the callback of arg (an R_MUTEX_RUN) holding the lock;
 * lock and unlock give 0 or a failure. */
template <class Lock>
int run_locked(void *arg, int (*lock)(Lock *), int (*unlock)(Lock *), Lock *l)
{
    const R_MUTEX_RUN *run = static_cast<const R_MUTEX_RUN *>(arg);
    if (run == nullptr || run->callback == nullptr)
        return R_ERROR_NULL_ARG;
    if (lock(l) != 0)
        return R_ERROR_FAILED;
    run->callback(run->data);
    return status_of(unlock(l));
}

int platform_mutex_op(R_MUTEX *m, int cmd, void *arg)
{
    switch (cmd) {
    case R_MUTEX_CMD_DESTROY: return status_of(pthread_mutex_destroy(platform_mutex(m)));
    case R_MUTEX_CMD_RUN: return run_locked(arg, pthread_mutex_lock, pthread_mutex_unlock, platform_mutex(m));
    case R_MUTEX_CMD_UNLOCK: return status_of(pthread_mutex_unlock(platform_mutex(m)));
    case R_MUTEX_CMD_LOCK: return status_of(pthread_mutex_lock(platform_mutex(m)));
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int platform_sync_op(R_MUTEX *m, int cmd, void *arg)
{
    PlatformSync *s = platform_sync(m);
    switch (cmd) {
    case R_MUTEX_CMD_DESTROY: {
        const int rc = pthread_rwlock_destroy(&s->rwlock);
        s->~PlatformSync();
        return status_of(rc);
    }
    case R_MUTEX_CMD_RUN: return run_locked(arg, sync_write_lock, sync_unlock, s);
    case R_MUTEX_CMD_LOCK:
    case R_SYNC_CMD_WRITE_LOCK: return sync_write_lock(s);
    case R_SYNC_CMD_READ_LOCK: return sync_read_lock(s);
    case R_MUTEX_CMD_UNLOCK:
    case R_SYNC_CMD_UNLOCK: return sync_unlock(s);
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

const R_MUTEX_OPS kPlatformMutexOps = {nullptr, platform_mutex_op};
const R_MUTEX_OPS kPlatformSyncOps = {nullptr, platform_sync_op};

constexpr unsigned int kPlatformMutexSize = R_MUTEX_HEADER_SIZE + sizeof(pthread_mutex_t);
constexpr unsigned int kPlatformSyncSize = R_MUTEX_HEADER_SIZE + sizeof(PlatformSync);

/* Makes a kind-1 platform mutex in a block of kPlatformMutexSize bytes. */
int platform_mutex_init(R_MUTEX *m)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return R_ERROR_FAILED;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(platform_mutex(m), &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        return R_ERROR_FAILED;
    m->ops = &kPlatformMutexOps;
    return R_ERROR_NONE;
}

int platform_method_fn(int kind, void *, unsigned int *size, void *block)
{
    if (size == nullptr)
        return R_ERROR_NULL_ARG;
    if (kind != R_MUTEX_KIND_MUTEX && kind != R_MUTEX_KIND_SYNC)
        return R_ERROR_NOT_SUPPORTED;
    if (block == nullptr) {
        *size = kind == R_MUTEX_KIND_MUTEX ? kPlatformMutexSize : kPlatformSyncSize;
        return R_ERROR_NONE;
    }
    R_MUTEX *m = static_cast<R_MUTEX *>(block);
    if (kind == R_MUTEX_KIND_MUTEX)
        return platform_mutex_init(m);
    PlatformSync *s = new (R_MUTEX_DATA(m)) PlatformSync();
    if (pthread_rwlock_init(&s->rwlock, nullptr) != 0) {
        s->~PlatformSync();
        return R_ERROR_FAILED;
    }
    m->ops = &kPlatformSyncOps;
    return R_ERROR_NONE;
}

const R_MUTEX_METHOD kPlatformMethod = {nullptr, platform_method_fn, nullptr};

bool is_platform_mutex(const R_MUTEX *mutex)
{
    return mutex->ops == &kPlatformMutexOps;
}

/* A set made with the platform's method holds its 29 mutexes in its own
 * block, right after the set: one allocation, and no lock can fail to exist
 * later because memory ran out. */
struct PlatformSetBlock {
    R_LOCK_SET set;
    alignas(16) unsigned char mutexes[R_LOCK_SET_NUM_MUTEXES][kPlatformMutexSize];
};

/* Initialises the set in a PlatformSetBlock and makes its mutexes. */
int platform_set_init(PlatformSetBlock *block, R_MEM *mem)
{
    R_LOCK_SET *set = new (&block->set) R_LOCK_SET();
    set->refs = 1;
    set->mem = mem;
    set->method = &kPlatformMethod;
    set->num = R_LOCK_SET_NUM_MUTEXES;
    set->inline_mutexes = true;
    for (int i = 0; i < R_LOCK_SET_NUM_MUTEXES; ++i) {
        R_MUTEX *m = reinterpret_cast<R_MUTEX *>(block->mutexes[i]);
        m->refs = 1;
        m->mem = nullptr;
        if (platform_mutex_init(m) != R_ERROR_NONE) {
            for (int j = i - 1; j >= 0; --j)
                mutex_op(set->mutexes[j].load(std::memory_order_relaxed), R_MUTEX_CMD_DESTROY, nullptr);
            set->~R_LOCK_SET();
            return R_ERROR_FAILED;
        }
        set->mutexes[i].store(m, std::memory_order_relaxed);
    }
    return R_ERROR_NONE;
}

// Shared by mutexes (kind 1) and the kind-2 synchronisation object.
int new_sync_object(int kind, const R_MUTEX_METHOD *method, R_MEM *mem, R_MUTEX **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    if (method == nullptr || method->fn == nullptr)
        return R_ERROR_NONE;
    if (mem == nullptr)
        return R_ERROR_NULL_ARG;
    unsigned int size = 0;
    int ret = method->fn(kind, method->arg, &size, nullptr);
    if (ret != R_ERROR_NONE)
        return ret;
    if (size < sizeof(R_MUTEX))
        return R_ERROR_BAD_LENGTH;
    void *block = nullptr;
    ret = R_MEM_zalloc(mem, size, &block);
    if (ret != R_ERROR_NONE)
        return ret;
    ret = method->fn(kind, method->arg, &size, block);
    if (ret != R_ERROR_NONE) {
        R_MEM_free(mem, block);
        return ret;
    }
    R_MUTEX *mutex = static_cast<R_MUTEX *>(block);
    mutex->refs = 1;
    mutex->mem = mem;
    *out = mutex;
    return R_ERROR_NONE;
}

}  // namespace

extern "C" {

/* ---- mutexes ------------------------------------------------------------ */

int r_mutex_new(const R_MUTEX_METHOD *method, R_MEM *mem, R_MUTEX **out)
{
    if (mem == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    return new_sync_object(R_MUTEX_KIND_MUTEX, method, mem, out);
}

int r_sync_new(const R_MUTEX_METHOD *method, R_MEM *mem, R_MUTEX **out)
{
    return new_sync_object(R_MUTEX_KIND_SYNC, method, mem, out);
}

int r_mutex_lock(R_MUTEX *mutex)
{
    return mutex != nullptr ? mutex_op(mutex, R_MUTEX_CMD_LOCK, nullptr) : R_ERROR_NONE;
}

int r_mutex_unlock(R_MUTEX *mutex)
{
    return mutex != nullptr ? mutex_op(mutex, R_MUTEX_CMD_UNLOCK, nullptr) : R_ERROR_NONE;
}

void r_mutex_add_cb(void *data)
{
    /* atomic even under the mutex: a count may also be read, or changed
     * through a null mutex, by a thread that holds no lock */
    AddData *d = static_cast<AddData *>(data);
    d->result = __atomic_add_fetch(d->counter, d->delta, __ATOMIC_ACQ_REL);
    d->done = true;
}

int32_t r_mutex_add(R_MUTEX *mutex, int32_t *counter, int32_t delta)
{
    if (counter == nullptr)
        return 0;
    /* A locked add is an atomic add: the platform's mutex (or none at all)
     * needs no lock around it, which keeps reference counting off the locks
     * every object of a context shares. An installed method is still asked,
     * as its owner may count or trace its locks. */
    if (mutex == nullptr || is_platform_mutex(mutex))
        return __atomic_add_fetch(counter, delta, __ATOMIC_ACQ_REL);
    AddData data{counter, delta, 0, false};
    R_MUTEX_RUN run{r_mutex_add_cb, &data};
    mutex_op(mutex, R_MUTEX_CMD_RUN, &run);
    /* A method that could not take its lock ran nothing. The count changes
     * all the same, atomically as ever: left alone, a reference taken would
     * be lost (its object freed under a holder) and a last one missed. */
    if (!data.done)
        return __atomic_add_fetch(counter, delta, __ATOMIC_ACQ_REL);
    return data.result;
}

/* The mutex's own count is a count like any other (see r_mutex_add): it
 * changes atomically whether or not the lock could be taken. */
R_MUTEX *r_mutex_up_ref(R_MUTEX *mutex)
{
    if (mutex == nullptr)
        return nullptr;
    const RLockHold hold(mutex);
    __atomic_add_fetch(&mutex->refs, 1, __ATOMIC_ACQ_REL);
    return mutex;
}

void r_mutex_free(R_MUTEX *mutex)
{
    if (mutex == nullptr)
        return;
    int32_t was = 0;
    {
        const RLockHold hold(mutex);
        was = __atomic_fetch_sub(&mutex->refs, 1, __ATOMIC_ACQ_REL);
    }
    if (was != 1)
        return;
    R_MEM *mem = mutex->mem;
    mutex_op(mutex, R_MUTEX_CMD_DESTROY, nullptr);
    R_MEM_free(mem, mutex);
}

void r_mutex_release(R_MUTEX **mutex)
{
    if (mutex == nullptr)
        return;
    r_mutex_free(*mutex);
    *mutex = nullptr;
}

/* ---- the platform's method --------------------------------------------- */

const R_MUTEX_METHOD *r_mutex_method_platform(void)
{
    return &kPlatformMethod;
}

const R_MUTEX_METHOD *r_mutex_method_in_use(void)
{
    const R_MUTEX_METHOD *installed = r_state_get_mutex_method();
    return installed != nullptr ? installed : &kPlatformMethod;
}

R_LOCK_SET *r_lock_set_process_builtin(void)
{
    /* Made on first use and never freed: threads may still take its locks
     * while the process ends. */
    static PlatformSetBlock *const block = [] {
        alignas(PlatformSetBlock) static unsigned char storage[sizeof(PlatformSetBlock)];
        PlatformSetBlock *b = reinterpret_cast<PlatformSetBlock *>(storage);
        return platform_set_init(b, nullptr) == R_ERROR_NONE ? b : nullptr;
    }();
    return block != nullptr ? &block->set : nullptr;
}

/* ---- lock sets ---------------------------------------------------------- */

int r_lock_set_new(R_MEM *mem, const R_MUTEX_METHOD *method, R_LOCK_SET **out)
{
    if (mem == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    if (method == nullptr)
        return R_ERROR_NONE;
    void *block = nullptr;
    if (method == &kPlatformMethod) {
        int st = R_MEM_zalloc(mem, sizeof(PlatformSetBlock), &block);
        if (st != R_ERROR_NONE)
            return st;
        PlatformSetBlock *platform = static_cast<PlatformSetBlock *>(block);
        st = platform_set_init(platform, mem);
        if (st != R_ERROR_NONE) {
            R_MEM_free(mem, block);
            return st;
        }
        *out = &platform->set;
        return R_ERROR_NONE;
    }
    int ret = R_MEM_zalloc(mem, sizeof(R_LOCK_SET), &block);
    if (ret != R_ERROR_NONE)
        return ret;
    R_LOCK_SET *set = new (block) R_LOCK_SET();
    set->refs = 1;
    set->mem = mem;
    set->method = method;
    set->num = R_LOCK_SET_NUM_MUTEXES;
    set->no_mutexes = method->fn == nullptr;
    R_MUTEX *first = nullptr;
    ret = r_mutex_new(method, mem, &first);
    if (ret != R_ERROR_NONE) {
        set->~R_LOCK_SET();
        R_MEM_free(mem, block);
        return ret;
    }
    set->mutexes[0].store(first, std::memory_order_release);
    *out = set;
    return R_ERROR_NONE;
}

R_MUTEX *r_lock_set_get_mutex(R_LOCK_SET *set, int n)
{
    if (set == nullptr || set->no_mutexes || n < 0 || n >= set->num)
        return nullptr;
    R_MUTEX *mutex = set->mutexes[n].load(std::memory_order_acquire);
    if (mutex != nullptr || n == 0)
        return mutex;
    /* Made under mutex 0, so that threads do not each make one. Where its
     * lock cannot be taken they may: the first one stored is the set's, and
     * the others go again. */
    const RLockHold hold(set->mutexes[0].load(std::memory_order_acquire));
    mutex = set->mutexes[n].load(std::memory_order_acquire);
    if (mutex != nullptr || r_mutex_new(set->method, set->mem, &mutex) != R_ERROR_NONE)
        return mutex;
    R_MUTEX *stored = nullptr;
    if (!set->mutexes[n].compare_exchange_strong(stored, mutex, std::memory_order_acq_rel, std::memory_order_acquire)) {
        r_mutex_free(mutex);
        mutex = stored;
    }
    return mutex;
}

int r_lock(R_LOCK_SET *set, int n)
{
    /* no set, or a method that makes no mutex: no locking, which counts as
     * held (the plain operation) */
    if (set == nullptr || (set->no_mutexes && n >= 0 && n < set->num))
        return R_ERROR_NONE;
    /* a lock number the set has not, or a mutex the method could not make,
     * guards nothing */
    R_MUTEX *mutex = r_lock_set_get_mutex(set, n);
    return mutex != nullptr ? r_mutex_lock(mutex) : R_ERROR_FAILED;
}

void r_unlock(R_LOCK_SET *set, int n)
{
    if (set == nullptr || n < 0 || n >= set->num)
        return;
    r_mutex_unlock(set->mutexes[n].load(std::memory_order_acquire));
}

int32_t r_lock_add(R_LOCK_SET *set, int n, int32_t *counter, int32_t delta)
{
    return r_mutex_add(r_lock_set_get_mutex(set, n), counter, delta);
}

R_LOCK_SET *r_lock_set_up_ref(R_LOCK_SET *set)
{
    if (set == nullptr || set->mem == nullptr)
        return set;
    r_lock_add(set, 0, &set->refs, 1);
    return set;
}

void r_lock_set_free(R_LOCK_SET *set)
{
    if (set == nullptr || set->mem == nullptr)
        return;
    if (r_lock_add(set, 0, &set->refs, -1) != 0)
        return;
    for (int i = set->num - 1; i >= 0; --i) {
        R_MUTEX *mutex = set->mutexes[i].exchange(nullptr, std::memory_order_acq_rel);
        if (set->inline_mutexes)
            mutex_op(mutex, R_MUTEX_CMD_DESTROY, nullptr);
        else
            r_mutex_release(&mutex);
    }
    R_MEM *mem = set->mem;
    set->~R_LOCK_SET();
    R_MEM_free(mem, set);
}

int r_lock_set_new_mutex(R_LOCK_SET *set, R_MEM *mem, R_MUTEX **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    if (set == nullptr)
        return R_ERROR_NONE;
    return r_mutex_new(set->method, mem != nullptr ? mem : set->mem, out);
}

int r_lock_set_call(R_LOCK_SET *set, R_MEM *mem, R_MUTEX **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    if (set == nullptr)
        return R_ERROR_NONE;
    return r_sync_new(set->method, mem != nullptr ? mem : set->mem, out);
}

}  // extern "C"
