/*
 * Time objects: the toolkit's internal calls.
 */
#ifndef HALV_R_TIME_INT_H
#define HALV_R_TIME_INT_H

#include "r_time.h"

#ifdef __cplusplus
extern "C" {
#endif

const R_TIME_METHOD *r_time_method(void);

/* The resource item (500, 2) of the default provider whose implementation is
 * the table above. */
extern const R_RES_ITEM r_res_item_time;

int r_time_new(R_LIB_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, R_TIME **out);

int r_time_now(R_TIME *time);

int r_time_compare(const R_TIME *a, const R_TIME *b, int32_t *out);

int r_time_add_seconds(R_TIME *target, const R_TIME *source, int32_t seconds);

int r_time_to_string(const R_TIME *time, int format, void *buffer, uint32_t *out_len, uint32_t size);

int r_time_from_string(R_TIME *time, int format, const void *data, uint32_t length);

/* The same conversions on a bare instant. */
int r_time_instant_to_string(const R_TIME_INSTANT *instant, int format, void *buffer, uint32_t *out_len, uint32_t size);

int r_time_instant_from_string(R_TIME_INSTANT *instant, int format, const void *data, uint32_t length);

/* The instant a time object holds, and setting it. */
int r_time_get_instant(const R_TIME *time, R_TIME_INSTANT *out);

int r_time_set_instant(R_TIME *time, const R_TIME_INSTANT *instant);

/* Days before each month (13 entries), for a leap year or not. */
const int *r_time_month_days(int leap);

int r_time_parse_digits(const char *text, size_t length, R_TIME_FIELD *fields, int max_fields);

#ifdef __cplusplus
}
#endif

#endif
