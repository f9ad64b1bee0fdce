/*
 * Process state, lock sets, mutexes and threads: the toolkit's internal calls.
 */
#ifndef HALV_CK_R_STATE_INT_H
#define HALV_CK_R_STATE_INT_H

#include "r_error.h"
#include "r_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the state when none is installed; returns the installed one
 * (r_state_install(NULL) only reads it). */
R_STATE *r_state_install(R_STATE *state);

/* The built-in state object. */
R_STATE *r_state_builtin(void);

void *r_state_set_slot(int index, void *ptr, R_FREE_FN destructor);

void *r_state_get_slot(int index);

int r_state_get_counter(int32_t **out);

int r_state_get_counter_value(int32_t *out);

void r_state_counter_free(void *record);

/* The process lock set: the one installed in slot 1, else the built-in set
 * of the platform's mutexes (never null). */
R_LOCK_SET *r_global_lock_get(void);

/* The installed mutex method (slot 2), null when none is installed. */
R_MUTEX_METHOD *r_state_get_mutex_method(void);

/* The platform's mutex as a mutex method: kind 1 a recursive mutex, kind 2 a
 * readers-writer lock. */
const R_MUTEX_METHOD *r_mutex_method_platform(void);

/* The method new lock sets are made with: the installed one, else the
 * platform's. */
const R_MUTEX_METHOD *r_mutex_method_in_use(void);

/* The process lock set of the platform's mutexes, used while none is
 * installed in slot 1; made on first use, never freed. */
R_LOCK_SET *r_lock_set_process_builtin(void);

/* The built-in state's slots (method table slots 1-4). */
int r_state_cleanup(R_STATE *state);

void *r_state_slot_set(R_STATE *state, int index, void *ptr, R_FREE_FN destructor);

void *r_state_slot_get(R_STATE *state, int index);

int r_state_ctrl(R_STATE *state, int cmd, void *arg);

/* ------------------------------------------------------------------------
 * Mutexes: every call is a no-op (or the plain operation) for a null mutex.
 * Counts change atomically whatever the mutex.
 * ---------------------------------------------------------------------- */
int r_mutex_new(const R_MUTEX_METHOD *method, R_MEM *mem, R_MUTEX **out);

int r_sync_new(const R_MUTEX_METHOD *method, R_MEM *mem, R_MUTEX **out);

R_MUTEX *r_mutex_up_ref(R_MUTEX *mutex);

void r_mutex_release(R_MUTEX **mutex);

void r_mutex_free(R_MUTEX *mutex);

/* Takes the mutex: 0, or the failure of the method's lock call, and then
 * the mutex is not held (the caller must neither go on as though it were
 * nor unlock it). 0 for a null mutex. */
int r_mutex_lock(R_MUTEX *mutex);

int r_mutex_unlock(R_MUTEX *mutex);

int32_t r_mutex_add(R_MUTEX *mutex, int32_t *counter, int32_t delta);

void r_mutex_add_cb(void *data);

/* ------------------------------------------------------------------------
 * Lock sets: all calls accept a null set (no locking). A set made with a
 * method that makes no mutex (one without a function) has no mutexes and
 * locks nothing either: each of its locks is the plain operation.
 * ---------------------------------------------------------------------- */
int r_lock_set_new(R_MEM *mem, const R_MUTEX_METHOD *method, R_LOCK_SET **out);

R_MUTEX *r_lock_set_get_mutex(R_LOCK_SET *set, int n);

/* Takes mutex n of the set (made on first use): as r_mutex_lock. A number
 * the set has not, or a mutex the set's method fails to make, is a failure. */
int r_lock(R_LOCK_SET *set, int n);

void r_unlock(R_LOCK_SET *set, int n);

int32_t r_lock_add(R_LOCK_SET *set, int n, int32_t *counter, int32_t delta);

R_LOCK_SET *r_lock_set_up_ref(R_LOCK_SET *set);

void r_lock_set_free(R_LOCK_SET *set);

int r_lock_set_new_mutex(R_LOCK_SET *set, R_MEM *mem, R_MUTEX **out);

int r_lock_set_call(R_LOCK_SET *set, R_MEM *mem, R_MUTEX **out);

/* The calling thread's identifier, through the replaceable function below. */
uint32_t ri_thread_id(void);

/* Replaces the thread-identifier function (null restores the built-in one). */
void ri_thread_id_set_func(R_THREAD_ID_FN fn);

#ifdef __cplusplus
}

/* Holds one lock for a scope: mutex n of a lock set, or a mutex. A lock that
 * cannot be taken (the method's lock call fails, or the set's mutex cannot be
 * made) is not held: held() is false, status() gives the failure, and the
 * hold unlocks nothing when it ends. The caller then leaves alone what the
 * lock guards: a call with a status gives status(), one without takes the
 * side that leaves shared state as it is. No set or no mutex means no
 * locking, which counts as held. */
class RLockHold {
public:
    RLockHold(R_LOCK_SET *set, int n) : set_(set), mutex_(nullptr), n_(n), status_(r_lock(set, n)) {}
    explicit RLockHold(R_MUTEX *mutex) : set_(nullptr), mutex_(mutex), n_(0), status_(r_mutex_lock(mutex)) {}
    ~RLockHold()
    {
        if (status_ != R_ERROR_NONE)
            return;
        if (set_ != nullptr)
            r_unlock(set_, n_);
        else
            r_mutex_unlock(mutex_);
    }
    RLockHold(const RLockHold &) = delete;
    RLockHold &operator=(const RLockHold &) = delete;

    bool held() const
    {
        return status_ == R_ERROR_NONE;
    }
    int status() const
    {
        return status_;
    }

private:
    R_LOCK_SET *set_;
    R_MUTEX *mutex_;
    int n_;
    int status_;
};
#endif

#endif
