// The calling thread's identifier, through a replaceable function. The
// built-in one uses the kernel's thread id, which is unique among live
// threads of the process and fits 32 bits.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "crypto_kernel/core/r_state_int.h"

namespace {

uint32_t os_thread_id()
{
    return static_cast<uint32_t>(::syscall(SYS_gettid));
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
