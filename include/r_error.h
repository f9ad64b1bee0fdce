/*
 * Status codes of the toolkit, the per-thread error queue and the per-object
 * status lists.
 *
 * Every toolkit function that can fail returns one of the codes below;
 * 0 (R_ERROR_NONE) is success. The crypto kernel and the memory methods use a
 * second numbering of their own (see r_mem_error_to_status in r_mem.h).
 */
#ifndef R_ERROR_H
#define R_ERROR_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_ERROR_NONE                          0
#define R_ERROR_BAD_PARAMETER                 32
#define R_ERROR_FAILED                        10001
#define R_ERROR_IO                            10002
#define R_ERROR_PROTOCOL                      10003
#define R_ERROR_EOF                           10004
#define R_ERROR_ALLOC_FAILURE                 10005
#define R_ERROR_NOT_FOUND                     10008
#define R_ERROR_NOT_AVAILABLE                 10009
#define R_ERROR_NOT_IMPLEMENTED               10010
#define R_ERROR_NOT_SUPPORTED                 10011
#define R_ERROR_INVALID_STATE                 10012
#define R_ERROR_INIT_NOT_CALLED               10013
#define R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED   10014
#define R_ERROR_METHOD_UNDEFINED              10015
#define R_ERROR_BUFFER_TOO_SMALL              10016
#define R_ERROR_NULL_ARG                      10017
#define R_ERROR_BAD_VALUE                     10018
#define R_ERROR_BAD_RANGE                     10019
#define R_ERROR_BAD_FORMAT                    10020
#define R_ERROR_BAD_TYPE                      10021
#define R_ERROR_BAD_DATA                      10022
#define R_ERROR_BAD_LENGTH                    10023
#define R_ERROR_DUNO_LIBRARY_NOT_SUPPORTED    10024
#define R_ERROR_DENIED                        10025
#define R_ERROR_AUTHENTICATION_REQUIRED       10026
#define R_ERROR_MODULE_LOAD_FAILED            10027
#define R_ERROR_PASSWORD_REQUIRED             10031
#define R_ERROR_INTERNAL_ERROR                10037
#define R_ERROR_NO_MEMORY_ALLOCATOR           10038
#define R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE  10040
#define R_ERROR_BAD_STRENGTH                  10041
#define R_ERROR_NOT_ENOUGH_DATA               10042

/* ------------------------------------------------------------------------
 * Status table: {code, symbol, message} rows ended by an all-zero row.
 * A reader stops at the null symbol: one row legitimately has code 0.
 * Published as the information record of resource item (4900, 200).
 * ---------------------------------------------------------------------- */
typedef struct R_STATUS_TABLE_ENTRY {
    int64_t code;
    const char *symbol;
    const char *message;
} R_STATUS_TABLE_ENTRY;

/* The whole table, its end row included. Never fails. */
const R_STATUS_TABLE_ENTRY *r_status_table_get(void);
/* The row of a code, or null when the code has none. */
const R_STATUS_TABLE_ENTRY *r_status_table_find(int code);

/* ------------------------------------------------------------------------
 * Per-thread error queue: a ring of 16 slots holding at most 15 errors.
 * Packed code: library << 24 | (function & 0xfff) << 12 | (reason & 0xfff).
 * ---------------------------------------------------------------------- */
#define R_ERR_PACK(lib, func, reason) \
    ((uint32_t)(((uint32_t)(lib) << 24) | (((uint32_t)(func) & 0xfffu) << 12) | ((uint32_t)(reason) & 0xfffu)))
#define R_ERR_GET_LIB(code)    (((uint32_t)(code) >> 24) & 0xffu)
#define R_ERR_GET_FUNC(code)   (((uint32_t)(code) >> 12) & 0xfffu)
#define R_ERR_GET_REASON(code) ((uint32_t)(code) & 0xfffu)

/* Puts one error on the calling thread's queue; the oldest drops out when full.
 * The file name is kept by pointer (pass a string constant). */
void r_err_put(int lib, int func, int reason, const char *file, int line);
#define R_ERR_PUT(lib, func, reason) r_err_put((lib), (func), (reason), __FILE__, __LINE__)

/* The calling thread's error state, made on first need. Without a
 * per-thread table, create 0 gives null and create 1 makes the table; when
 * no state of its own can be made the thread gets a shared fallback state. */
R_ERR_STATE *r_err_get_state(int create);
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

/* r_status_list_next flags */
#define R_STATUS_LIST_NEXT_ADVANCE 0x1
#define R_STATUS_LIST_NEXT_LAST    0x2
/* status list flags */
#define R_STATUS_LIST_FLAG_TRACED  0x1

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

#endif /* R_ERROR_H */
