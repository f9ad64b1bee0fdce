// The process state: 27 numbered slots, each a pointer and the destructor
// that releases it, emptied together (in reverse order of filling) when the
// last reference is dropped.
#include <atomic>
#include <mutex>

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

namespace {

// Keeps process-wide objects in a fixed array of slots, each filled once and kept until the last
// reference goes. R_STATE_init installs a state, counts a reference and, for the built-in state,
// sets the default memory; the index-only slot calls then reach the installed state through its
// method table. Slot reads take no lock and rely on the filled flag being published last. The
// shared counter, the lock set and the mutex method are all found through slots, and
// r_state_cleanup empties them when the count reaches zero.
struct R_STATE_METHOD {
    int32_t version;
    int (*cleanup)(R_STATE *state);
    void *(*set_slot)(R_STATE *state, int index, void *ptr, R_FREE_FN destructor);
    void *(*get_slot)(R_STATE *state, int index);
    int (*ctrl)(R_STATE *state, int cmd, void *arg);
};

const unsigned char kSlotFilled = 0xFF;

struct R_STATE_SLOT {
    std::atomic<void *> ptr{nullptr};
    R_FREE_FN destructor = nullptr;
    // Written after ptr and destructor; a reader must see kSlotFilled here before it uses ptr.
    std::atomic<unsigned char> filled{0};
};

}  // namespace

struct R_STATE {
    const R_STATE_METHOD *method;
    std::atomic<int32_t> refs;
    // Also the next free index in order. It cannot pass the array's end, because a slot enters
    // order once and only a cleanup makes it fillable again.
    int32_t filled_count;
    std::atomic<R_MUTEX *> mutex;
    std::atomic<R_MEM *> mem;
    R_STATE_SLOT slots[R_STATE_NUM_SLOTS];
    R_STATE_SLOT *order[R_STATE_NUM_SLOTS];
};

namespace {

const R_STATE_METHOD kStateMethod = {1, r_state_cleanup, r_state_slot_set, r_state_slot_get, r_state_ctrl};

// The count starts at 0, so the first R_STATE_init brings it to 1 and one matching cleanup empties
// the state.
R_STATE g_builtin_state{&kStateMethod, {0}, 0, {nullptr}, {nullptr}, {}, {}};
std::atomic<R_STATE *> g_installed_state{nullptr};

// Slots are also filled under this lock, so that threads filling slots at
// the same time never corrupt the fill order when no mutex method is
// installed. The state mutex, when there is one, is taken as well.
std::mutex g_slot_fill_lock;

}  // namespace

extern "C" {

R_STATE *r_state_builtin(void)
{
    return &g_builtin_state;
}

// The first state installed stays. A caller that loses the race gets the winner back, so go on
// with the returned state, not the one passed in.
R_STATE *r_state_install(R_STATE *state)
{
    R_STATE *expected = nullptr;
    if (state != nullptr)
        g_installed_state.compare_exchange_strong(expected, state, std::memory_order_acq_rel);
    return g_installed_state.load(std::memory_order_acquire);
}

// Returns what the slot holds afterwards, which is the earlier pointer if the slot was already
// filled. Compare the result with ptr to learn whether the object was taken; if not, it still
// belongs to the caller. A null ptr fills nothing.
void *r_state_slot_set(R_STATE *state, int index, void *ptr, R_FREE_FN destructor)
{
    if (state == nullptr || index < 0 || index >= R_STATE_NUM_SLOTS)
        return nullptr;
    R_STATE_SLOT &slot = state->slots[index];
    if (slot.filled.load(std::memory_order_acquire) != kSlotFilled && ptr != nullptr) {
        /* a slot the state's lock cannot be taken for stays as it is */
        const RLockHold hold(state->mutex.load(std::memory_order_acquire));
        if (hold.held()) {
            std::lock_guard<std::mutex> guard(g_slot_fill_lock);
            // Checked again under the locks, since another thread may have filled the slot after
            // the first check.
            if (slot.filled.load(std::memory_order_relaxed) != kSlotFilled) {
                slot.ptr.store(ptr, std::memory_order_relaxed);
                slot.destructor = destructor;
                state->order[state->filled_count++] = &slot;
                // The release store comes last, so a reader that sees the flag also sees the
                // pointer stored above.
                slot.filled.store(kSlotFilled, std::memory_order_release);
            }
        }
    }
    if (slot.filled.load(std::memory_order_acquire) != kSlotFilled)
        return nullptr;
    return slot.ptr.load(std::memory_order_relaxed);
}

void *r_state_slot_get(R_STATE *state, int index)
{
    if (state == nullptr || index < 0 || index >= R_STATE_NUM_SLOTS)
        return nullptr;
    const R_STATE_SLOT &slot = state->slots[index];
    if (slot.filled.load(std::memory_order_acquire) != kSlotFilled)
        return nullptr;
    return slot.ptr.load(std::memory_order_relaxed);
}

int r_state_ctrl(R_STATE *state, int cmd, void *arg)
{
    if (state == nullptr)
        return R_ERROR_NULL_ARG;
    switch (cmd) {
    case R_STATE_CTRL_CREATE_MUTEX: {
        if (state->mutex.load(std::memory_order_acquire) != nullptr)
            return R_ERROR_NONE;
        if (arg == nullptr)
            return R_ERROR_NULL_ARG;
        // If a method is already in the slot, that one is used and arg is ignored. The null
        // destructor means cleanup never frees the method.
        const R_MUTEX_METHOD *method =
            static_cast<const R_MUTEX_METHOD *>(r_state_slot_set(state, R_STATE_SLOT_MUTEX_METHOD, arg, nullptr));
        R_MUTEX *mutex = nullptr;
        int ret = r_mutex_new(method, state->mem.load(std::memory_order_acquire), &mutex);
        if (ret != R_ERROR_NONE)
            return ret;
        R_MUTEX *expected = nullptr;
        if (!state->mutex.compare_exchange_strong(expected, mutex, std::memory_order_acq_rel))
            r_mutex_free(mutex);  // another thread made it first
        return R_ERROR_NONE;
    }
    case R_STATE_CTRL_ADD_REF: state->refs.fetch_add(1, std::memory_order_acq_rel); return R_ERROR_NONE;
    default: return R_ERROR_NOT_SUPPORTED;
    }
}

int r_state_cleanup(R_STATE *state)
{
    if (state == nullptr)
        return R_ERROR_NULL_ARG;
    // fetch_sub gives the old count, hence the - 1. After two inits the first cleanup returns 1
    // and touches nothing; the second reaches 0 and empties the state.
    int32_t left = state->refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0)
        return left;
    if (left < 0) {  // cleanup without a matching init: nothing to release
        state->refs.store(0, std::memory_order_release);
        return 0;
    }
    state->mem.store(nullptr, std::memory_order_release);
    // The mutex goes before the slots are emptied, because it was made with the method that one of
    // them holds.
    R_MUTEX *mutex = state->mutex.exchange(nullptr, std::memory_order_acq_rel);
    r_mutex_release(&mutex);
    // Reverse order lets an object depend on those filled before it: the counter record is freed
    // while the default memory's slot is still filled.
    for (int i = state->filled_count - 1; i >= 0; --i) {
        R_STATE_SLOT *slot = state->order[i];
        state->order[i] = nullptr;
        if (slot == nullptr || slot->filled.load(std::memory_order_acquire) != kSlotFilled)
            continue;
        void *ptr = slot->ptr.load(std::memory_order_relaxed);
        // The slot still counts as filled while its destructor runs, so slot reads made from there
        // keep working.
        if (slot->destructor != nullptr)
            slot->destructor(ptr);
        slot->ptr.store(nullptr, std::memory_order_relaxed);
        slot->destructor = nullptr;
        slot->filled.store(0, std::memory_order_release);
    }
    state->filled_count = 0;
    return 0;
}

void *r_state_set_slot(int index, void *ptr, R_FREE_FN destructor)
{
    R_STATE *state = r_state_install(nullptr);
    if (state == nullptr)
        return nullptr;
    return state->method->set_slot(state, index, ptr, destructor);
}

void *r_state_get_slot(int index)
{
    R_STATE *state = r_state_install(nullptr);
    if (state == nullptr)
        return nullptr;
    return state->method->get_slot(state, index);
}

R_LOCK_SET *r_global_lock_get(void)
{
    R_LOCK_SET *installed = static_cast<R_LOCK_SET *>(r_state_get_slot(R_STATE_SLOT_LOCK_SET));
    return installed != nullptr ? installed : r_lock_set_process_builtin();
}

R_MUTEX_METHOD *r_state_get_mutex_method(void)
{
    return static_cast<R_MUTEX_METHOD *>(r_state_get_slot(R_STATE_SLOT_MUTEX_METHOD));
}

// Finds the memory at release time, which relies on the default memory's slot having been filled
// before the counter's.
void r_state_counter_free(void *record)
{
    R_MEM *mem = static_cast<R_MEM *>(r_state_get_slot(R_STATE_SLOT_DEFAULT_MEM));
    R_MEM_free(mem, record);
}

// Makes the record on first use, which needs the default memory to be set. The state owns the
// record, so callers must not free it.
int r_state_get_counter(int32_t **out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    int32_t *record = static_cast<int32_t *>(r_state_get_slot(R_STATE_SLOT_COUNTER));
    if (record == nullptr) {
        R_MEM *mem = static_cast<R_MEM *>(r_state_get_slot(R_STATE_SLOT_DEFAULT_MEM));
        if (mem == nullptr)
            return R_ERROR_INIT_NOT_CALLED;
        void *block = nullptr;
        int ret = R_MEM_alloc(mem, 2 * sizeof(int32_t), &block);
        if (ret != R_ERROR_NONE)
            return ret;
        int32_t *mine = static_cast<int32_t *>(block);
        mine[0] = 0;
        mine[1] = 1;
        record = static_cast<int32_t *>(r_state_set_slot(R_STATE_SLOT_COUNTER, mine, r_state_counter_free));
        // Another thread's record won, or the slot could not be filled; either way this block was
        // not taken and has to be freed here.
        if (record != mine)
            R_MEM_free(mem, mine);
        if (record == nullptr)
            return R_ERROR_INIT_NOT_CALLED;
    }
    *out = record;
    return R_ERROR_NONE;
}

// Reads the first of the record's two integers, creating the record if there is none yet, so it
// can fail as r_state_get_counter does.
int r_state_get_counter_value(int32_t *out)
{
    if (out == nullptr)
        return R_ERROR_NULL_ARG;
    int32_t *record = nullptr;
    int ret = r_state_get_counter(&record);
    if (ret != R_ERROR_NONE)
        return ret;
    *out = record[0];
    return R_ERROR_NONE;
}

int R_STATE_init(R_MEM *mem)
{
    R_STATE *state = r_state_install(&g_builtin_state);
    state->method->ctrl(state, R_STATE_CTRL_ADD_REF, nullptr);
    // With a state other than the built-in one, only the reference is added and mem is not used.
    if (state != &g_builtin_state)
        return R_ERROR_NONE;
    int ret = r_mem_set_default(mem);
    if (ret == R_ERROR_NONE)
        state->mem.store(mem, std::memory_order_release);
    return ret;
}

// Makes a default memory and initialises the state with it. On failure the new memory is deleted
// here, as nothing took it over.
int R_STATE_init_defaults(void)
{
    R_MEM *mem = nullptr;
    int ret = R_MEM_new_default(&mem);
    if (ret != R_ERROR_NONE)
        return ret;
    ret = R_STATE_init(mem);
    if (ret != R_ERROR_NONE)
        R_MEM_delete(&mem);
    // This status still counts as success: R_STATE_init has already added the reference, so the
    // call needs its own cleanup like any other.
    if (ret == R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED)
        return R_ERROR_NONE;
    return ret;
}

}  // extern "C"
