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

#define R_ERROR_NONE 0
#define R_ERROR_BAD_PARAMETER 32
#define R_ERROR_FAILED 10001
#define R_ERROR_IO 10002
#define R_ERROR_PROTOCOL 10003
#define R_ERROR_EOF 10004
#define R_ERROR_ALLOC_FAILURE 10005
#define R_ERROR_NOT_FOUND 10008
#define R_ERROR_NOT_AVAILABLE 10009
#define R_ERROR_NOT_IMPLEMENTED 10010
#define R_ERROR_NOT_SUPPORTED 10011
#define R_ERROR_INVALID_STATE 10012
#define R_ERROR_INIT_NOT_CALLED 10013
#define R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED 10014
#define R_ERROR_METHOD_UNDEFINED 10015
#define R_ERROR_BUFFER_TOO_SMALL 10016
#define R_ERROR_NULL_ARG 10017
#define R_ERROR_BAD_VALUE 10018
#define R_ERROR_BAD_RANGE 10019
#define R_ERROR_BAD_FORMAT 10020
#define R_ERROR_BAD_TYPE 10021
#define R_ERROR_BAD_DATA 10022
#define R_ERROR_BAD_LENGTH 10023
#define R_ERROR_DUNO_LIBRARY_NOT_SUPPORTED 10024
#define R_ERROR_DENIED 10025
#define R_ERROR_AUTHENTICATION_REQUIRED 10026
#define R_ERROR_MODULE_LOAD_FAILED 10027
#define R_ERROR_PASSWORD_REQUIRED 10031
#define R_ERROR_INTERNAL_ERROR 10037
#define R_ERROR_NO_MEMORY_ALLOCATOR 10038
#define R_ERROR_NOT_ENOUGH_ENTROPY_AVAILABLE 10040
#define R_ERROR_BAD_STRENGTH 10041
#define R_ERROR_NOT_ENOUGH_DATA 10042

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

/* ------------------------------------------------------------------------
 * Per-thread error queue: a ring of 16 slots holding at most 15 errors.
 * Packed code: library << 24 | (function & 0xfff) << 12 | (reason & 0xfff).
 * ---------------------------------------------------------------------- */
#define R_ERR_PACK(lib, func, reason) \
    ((uint32_t)(((uint32_t)(lib) << 24) | (((uint32_t)(func)&0xfffu) << 12) | ((uint32_t)(reason)&0xfffu)))
#define R_ERR_GET_LIB(code) (((uint32_t)(code) >> 24) & 0xffu)
#define R_ERR_GET_FUNC(code) (((uint32_t)(code) >> 12) & 0xfffu)
#define R_ERR_GET_REASON(code) ((uint32_t)(code)&0xfffu)

/* r_status_list_next flags */
#define R_STATUS_LIST_NEXT_ADVANCE 0x1
#define R_STATUS_LIST_NEXT_LAST 0x2
/* status list flags */
#define R_STATUS_LIST_FLAG_TRACED 0x1

#ifdef __cplusplus
}
#endif

#endif /* R_ERROR_H */
