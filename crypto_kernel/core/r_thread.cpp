// The calling thread's identifier, through a replaceable function. The
// built-in one uses the kernel's thread id, which is unique among live
// threads of the process and fits 32 bits. Each thread asks the kernel
// once and keeps the answer: the error queue looks its state up by this id
// on every call, so a system call each time would cost more than the lookup.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "crypto_kernel/core/r_state_int.h"

namespace {

thread_local uint32_t t_thread_id = 0; /* 0: not asked yet (the kernel never gives 0) */

/* A forked child's only thread has an id of its own, not the kept one of
 * the thread that forked. */
void forget_thread_id()
{
    t_thread_id = 0;
}

uint32_t os_thread_id()
{
    if (t_thread_id != 0)
        return t_thread_id;
    const auto id = static_cast<uint32_t>(::syscall(SYS_gettid));
    /* without the fork handler a kept id could outlive a fork: ask each time */
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_thread_id) == 0;
    if (registered)
        t_thread_id = id;
    return id;
}

std::atomic<R_THREAD_ID_FN> g_thread_id_fn{os_thread_id};

}  // namespace

extern "C" {

uint32_t ri_thread_id(void)
{
    return g_thread_id_fn.load(std::memory_order_acquire)();
}

void ri_thread_id_set_func(R_THREAD_ID_FN fn)
{
    g_thread_id_fn.store(fn != nullptr ? fn : os_thread_id, std::memory_order_release);
}

}  // extern "C"
