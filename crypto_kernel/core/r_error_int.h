/*
 * Error queue and status tables: the toolkit's internal calls.
 */
#ifndef HALV_CK_R_ERROR_INT_H
#define HALV_CK_R_ERROR_INT_H

#include "r_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The whole table, its end row included. Never fails. */
const R_STATUS_TABLE_ENTRY *r_status_table_get(void);

/* The row of a code, or null when the code has none. */
const R_STATUS_TABLE_ENTRY *r_status_table_find(int code);

/* The calling thread's error state, made on first need. Without a
 * per-thread table, create 0 gives null and create 1 makes the table; when
 * no state of its own can be made the thread gets its fallback state. A state
 * made in the table is freed when its thread ends. */
R_ERR_STATE *r_err_get_state(int create);

/* Puts one error on the calling thread's queue; the oldest drops out when full.
 * The file name is kept by pointer (pass a string constant). */
void r_err_put(int lib, int func, int reason, const char *file, int line);
#define R_ERR_PUT(lib, func, reason) r_err_put((lib), (func), (reason), __FILE__, __LINE__)

/* The per-thread table (process-state slot 7), created when asked. */
R_HASH_TABLE *r_err_get_state_table(int create);

/* Destructor of state slot 7. */
void r_err_states_free(void *table);

/* Removes and frees a thread's error state (0 = the calling thread). */
void r_err_state_remove_thread(uint32_t thread_id);

/* Frees the owned attached data of a state's entries, then the state. */
void ri_err_state_free(R_ERR_STATE *state);

/* Hash and compare functions of the per-thread table. */
unsigned int r_hash_thread_id(const void *state);

int r_err_state_cmp(const void *stored, const void *key);

/* ------------------------------------------------------------------------
 * Status records and status lists.
 * ---------------------------------------------------------------------- */
R_STATUS *r_status_new(R_MEM *mem, int lib, int func, int reason, const char *file, int line);

void r_status_free(R_STATUS *status);

int r_status_get_code(const R_STATUS *status, uint32_t *code);

int r_status_get_data(const R_STATUS *status, const char **file, int *line);

int r_status_list_new(R_MEM *mem, R_STATUS_LIST **out);

int r_status_list_add(R_STATUS_LIST *list, R_STATUS *status);

int r_status_list_add_traced(R_STATUS_LIST *list, R_STATUS *status);

R_STATUS *r_status_list_next(R_STATUS_LIST *list, int flags);

int r_status_list_set_flag(R_STATUS_LIST *list, int value);

int r_status_list_clear(R_STATUS_LIST *list);

int r_status_list_free(R_STATUS_LIST *list);

#ifdef __cplusplus
}
#endif

#endif
