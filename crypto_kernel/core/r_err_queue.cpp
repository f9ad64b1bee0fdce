// The per-thread error queue: each thread's most recent errors as packed
// codes with the source file and line where they were raised.
#include <cstring>

#include "crypto_kernel/core/r_err_state.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_hash_int.h"
#include "crypto_kernel/core/r_hash_table.h"
#include "crypto_kernel/core/r_mem_int.h"
#include "crypto_kernel/core/r_state_int.h"

namespace {

void free_entry_data(R_ERR_STATE *state)
{
    for (int i = 0; i < R_ERR_NUM_ENTRIES; ++i) {
        if (state->data[i] != nullptr && (state->data_flags[i] & R_ERR_DATA_FLAG_OWNED))
            R_MEM_free(state->mem, state->data[i]);
        state->data[i] = nullptr;
        state->data_flags[i] = 0;
    }
}

// The queue of a thread whose own state cannot be made (no process state, or
// no memory for it). It belongs to its thread like any other: a connection's
// outcome, read from its thread's queue, never depends on another thread's
// errors.
struct ThreadFallback {
    R_ERR_STATE state{};
    ~ThreadFallback()
    {
        free_entry_data(&state);
    }
};
thread_local ThreadFallback t_fallback;

// Frees the state a thread made in the table when the thread ends, so that an
// ended thread's state neither stays allocated nor passes to a later thread
// that is given the same identifier.
struct ThreadStateRemover {
    bool armed = false;
    uint32_t thread_id = 0;
    ~ThreadStateRemover()
    {
        if (armed)
            r_err_state_remove_thread(thread_id);
    }
};
thread_local ThreadStateRemover t_remover;

void free_state_cb(void *state, void *)
{
    ri_err_state_free(static_cast<R_ERR_STATE *>(state));
}

}  // namespace

extern "C" {

R_ERR_STATE *r_err_fallback_state(void)
{
    return &t_fallback.state;
}

unsigned int r_hash_thread_id(const void *state)
{
    return static_cast<const R_ERR_STATE *>(state)->thread_id * 13u;
}

int r_err_state_cmp(const void *stored, const void *key)
{
    return static_cast<int>(static_cast<const R_ERR_STATE *>(stored)->thread_id -
                            static_cast<const R_ERR_STATE *>(key)->thread_id);
}

R_HASH_TABLE *r_err_get_state_table(int create)
{
    R_HASH_TABLE *table = static_cast<R_HASH_TABLE *>(r_state_get_slot(R_STATE_SLOT_ERR_TABLE));
    if (table != nullptr || !create)
        return table;
    R_MEM *mem = nullptr;
    if (r_mem_get_default(&mem) != R_ERROR_NONE)
        return nullptr;
    R_HASH_TABLE *mine = r_hash_table_new(mem, r_hash_thread_id, r_err_state_cmp);
    if (mine == nullptr)
        return nullptr;
    table = static_cast<R_HASH_TABLE *>(r_state_set_slot(R_STATE_SLOT_ERR_TABLE, mine, r_err_states_free));
    if (table != mine)
        r_hash_table_free(mine);
    return table;
}

R_ERR_STATE *r_err_get_state(int create)
{
    R_LOCK_SET *locks = r_global_lock_get();
    uint32_t tid = ri_thread_id();
    R_HASH_TABLE *table = r_err_get_state_table(create);
    if (table == nullptr)
        return create ? r_err_fallback_state() : nullptr;

    R_ERR_STATE key;
    key.thread_id = tid;
    /* a table its lock cannot be taken for is not read: the thread's errors
     * go to its fallback queue, and a reader finds none */
    const RLockHold hold(locks, R_LOCK_ERR_TABLE);
    if (!hold.held())
        return create ? r_err_fallback_state() : nullptr;
    R_ERR_STATE *state = static_cast<R_ERR_STATE *>(r_hash_table_lookup(table, &key));
    if (state == nullptr) {
        void *block = nullptr;
        if (R_MEM_zalloc(table->mem, sizeof(R_ERR_STATE), &block) != R_ERROR_NONE) {
            state = r_err_fallback_state();
        } else {
            state = static_cast<R_ERR_STATE *>(block);
            state->thread_id = tid;
            state->mem = table->mem;
            r_hash_table_insert(table, state);
            if (r_hash_table_error(table)) {
                R_MEM_free(state->mem, state);
                state = r_err_fallback_state();
            } else {
                t_remover.thread_id = tid;
                t_remover.armed = true;
            }
        }
    }
    return state;
}

void r_err_put(int lib, int func, int reason, const char *file, int line)
{
    if (file != nullptr) {
        const char *slash = std::strrchr(file, '\\');
        if (slash != nullptr)
            file = slash + 1;
    }
    R_ERR_STATE *state = r_err_get_state(1);
    state->top = (state->top + 1) % R_ERR_NUM_ENTRIES;
    if (state->top == state->bottom)
        state->bottom = (state->bottom + 1) % R_ERR_NUM_ENTRIES;
    int i = state->top;
    state->codes[i] = R_ERR_PACK(lib, func, reason);
    state->files[i] = file;
    state->lines[i] = line;
    if (state->data[i] != nullptr && (state->data_flags[i] & R_ERR_DATA_FLAG_OWNED))
        R_MEM_free(state->mem, state->data[i]);
    state->data[i] = nullptr;
    state->data_flags[i] = 0;
}

void ri_err_state_free(R_ERR_STATE *state)
{
    if (state == nullptr || state == r_err_fallback_state())
        return;
    free_entry_data(state);
    R_MEM_free(state->mem, state);
}

void r_err_state_remove_thread(uint32_t thread_id)
{
    R_LOCK_SET *locks = r_global_lock_get();
    R_HASH_TABLE *table = r_err_get_state_table(0);
    if (table == nullptr)
        return;
    if (thread_id == 0)
        thread_id = ri_thread_id();
    R_ERR_STATE key;
    key.thread_id = thread_id;
    /* a state the table's lock cannot be taken for stays in the table, which
     * frees it when it goes */
    const RLockHold hold(locks, R_LOCK_ERR_TABLE);
    if (!hold.held())
        return;
    R_ERR_STATE *state = static_cast<R_ERR_STATE *>(r_hash_table_delete(table, &key));
    if (state != nullptr)
        ri_err_state_free(state);
}

void r_err_states_free(void *table)
{
    r_err_state_remove_thread(0);
    if (table == nullptr)
        return;
    R_LOCK_SET *locks = r_global_lock_get();
    // A table whose lock cannot be taken is left as it is: another thread
    // may still be in it.
    const RLockHold hold(locks, R_LOCK_ERR_TABLE);
    if (!hold.held())
        return;
    // The states of threads that never removed themselves go with the table:
    // nothing can reach them once it is gone.
    R_HASH_TABLE *t = static_cast<R_HASH_TABLE *>(table);
    r_hash_table_walk(t, free_state_cb, nullptr);
    r_hash_table_free(t);
}

}  // extern "C"
