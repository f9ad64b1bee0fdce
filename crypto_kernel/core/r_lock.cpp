// Mutexes made by a pluggable mutex method, and lock sets of 29 numbered
// mutexes created on first use. Without a mutex method no mutex exists and
// every call degrades to the plain operation.
#include <atomic>
#include <new>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

struct R_LOCK_SET {
    int32_t refs;
    R_MEM *mem;
    const R_MUTEX_METHOD *method;
    int32_t num;
    std::atomic<R_MUTEX *> mutexes[R_LOCK_SET_NUM_MUTEXES];
};

namespace {

struct AddData {
    int32_t *counter;
    int32_t delta;
    int32_t result;
};

int mutex_op(R_MUTEX *mutex, int cmd, void *arg)
{
    if (mutex == nullptr || mutex->ops == nullptr || mutex->ops->op == nullptr)
        return R_ERROR_NOT_SUPPORTED;
    return mutex->ops->op(mutex, cmd, arg);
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

void r_mutex_lock(R_MUTEX *mutex)
{
    if (mutex != nullptr)
        mutex_op(mutex, R_MUTEX_CMD_LOCK, nullptr);
}

void r_mutex_unlock(R_MUTEX *mutex)
{
    if (mutex != nullptr)
        mutex_op(mutex, R_MUTEX_CMD_UNLOCK, nullptr);
}

void r_mutex_add_cb(void *data)
{
    AddData *d = static_cast<AddData *>(data);
    *d->counter += d->delta;
    d->result = *d->counter;
}

int32_t r_mutex_add(R_MUTEX *mutex, int32_t *counter, int32_t delta)
{
    if (counter == nullptr)
        return 0;
    /* Without a mutex (no mutex method installed) the count is still shared
     * by every thread holding a reference, so it changes atomically. */
    if (mutex == nullptr)
        return __atomic_add_fetch(counter, delta, __ATOMIC_ACQ_REL);
    AddData data{counter, delta, 0};
    R_MUTEX_RUN run{r_mutex_add_cb, &data};
    mutex_op(mutex, R_MUTEX_CMD_RUN, &run);
    return data.result;
}

R_MUTEX *r_mutex_up_ref(R_MUTEX *mutex)
{
    if (mutex == nullptr)
        return nullptr;
    r_mutex_lock(mutex);
    ++mutex->refs;
    r_mutex_unlock(mutex);
    return mutex;
}

void r_mutex_free(R_MUTEX *mutex)
{
    if (mutex == nullptr)
        return;
    r_mutex_lock(mutex);
    int32_t was = mutex->refs--;
    r_mutex_unlock(mutex);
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

/* ---- lock sets ---------------------------------------------------------- */

int r_lock_set_new(R_MEM *mem, const R_MUTEX_METHOD *method, R_LOCK_SET **out)
{
    if (mem == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    *out = nullptr;
    if (method == nullptr)
        return R_ERROR_NONE;
    void *block = nullptr;
    int ret = R_MEM_zalloc(mem, sizeof(R_LOCK_SET), &block);
    if (ret != R_ERROR_NONE)
        return ret;
    R_LOCK_SET *set = new (block) R_LOCK_SET();
    set->refs = 1;
    set->mem = mem;
    set->method = method;
    set->num = R_LOCK_SET_NUM_MUTEXES;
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
    if (set == nullptr || n < 0 || n >= set->num)
        return nullptr;
    R_MUTEX *mutex = set->mutexes[n].load(std::memory_order_acquire);
    if (mutex != nullptr || n == 0)
        return mutex;
    R_MUTEX *guard = set->mutexes[0].load(std::memory_order_acquire);
    r_mutex_lock(guard);
    mutex = set->mutexes[n].load(std::memory_order_acquire);
    if (mutex == nullptr && r_mutex_new(set->method, set->mem, &mutex) == R_ERROR_NONE)
        set->mutexes[n].store(mutex, std::memory_order_release);
    r_mutex_unlock(guard);
    return mutex;
}

void r_lock(R_LOCK_SET *set, int n)
{
    r_mutex_lock(r_lock_set_get_mutex(set, n));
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
    if (set == nullptr)
        return nullptr;
    r_lock_add(set, 0, &set->refs, 1);
    return set;
}

void r_lock_set_free(R_LOCK_SET *set)
{
    if (set == nullptr)
        return;
    if (r_lock_add(set, 0, &set->refs, -1) != 0)
        return;
    for (int i = set->num - 1; i >= 0; --i) {
        R_MUTEX *mutex = set->mutexes[i].exchange(nullptr, std::memory_order_acq_rel);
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
