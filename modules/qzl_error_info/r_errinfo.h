/*
 * The error-information tables of the crypto kernel that the error
 * information module offers as resource items (R_RES_TYPE_STATUS_TEXTS and
 * R_RES_TYPE_FUNCTION_NAMES, subtype R_ERRINFO_SUBTYPE_KERNEL).
 */
#ifndef MODULES_QZL_ERROR_INFO_R_ERRINFO_H
#define MODULES_QZL_ERROR_INFO_R_ERRINFO_H

#include "modules/r_fips_module.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define R_ERRINFO_FUNCTION_ROWS 60
#define R_ERRINFO_REASON_ROWS 77
/* Identifier of both table items (matched exactly). */
#define R_ERRINFO_ITEM_ID 2

/* {function code, function name, null}; the table ends with an all-zero row. */
typedef struct R_ERRINFO_FUNC_ROW {
    uint64_t code;
    const char *name;
    const void *reserved;
} R_ERRINFO_FUNC_ROW;

/* {reason code, symbol, message}; the table ends with an all-zero row. */
typedef struct R_ERRINFO_REASON_ROW {
    uint64_t code;
    const char *symbol;
    const char *message;
} R_ERRINFO_REASON_ROW;

extern const R_ERRINFO_FUNC_ROW r_errinfo_function_names[R_ERRINFO_FUNCTION_ROWS + 1];
extern const R_ERRINFO_REASON_ROW r_errinfo_reasons[R_ERRINFO_REASON_ROWS + 1];

/* Method of both table items: command 2 stores the item's table in *out and returns 0; every other command
 * returns R_ERROR_NOT_SUPPORTED and stores nothing. */
int r_errinfo_table_method(const R_RES_ITEM *item, int cmd, void *out);

#ifdef __cplusplus
}
#endif

#endif /* MODULES_QZL_ERROR_INFO_R_ERRINFO_H */
