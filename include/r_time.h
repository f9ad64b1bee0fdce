/* Time objects: one instant as seconds since 1970-01-01T00:00:00 UTC plus
 * nanoseconds, converted from and to UTCTime, GeneralizedTime and the other
 * external forms. */
#ifndef HALV_INCLUDE_R_TIME_H
#define HALV_INCLUDE_R_TIME_H

#include <stddef.h>
#include <stdint.h>

#include "r_res.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_time_st R_TIME;
typedef struct R_LIB_CTX R_LIB_CTX;

/* forms of r_time_to_string and r_time_from_string */
#define R_TIME_FMT_UTCTIME 1         /* "YYMMDDhhmmssZ" */
#define R_TIME_FMT_GENERALIZEDTIME 2 /* "YYYYMMDDhhmmssZ" */
#define R_TIME_FMT_SECONDS 3         /* seconds, big-endian bytes */
#define R_TIME_FMT_COLON 6           /* "YYYY:MM:DD:hh:mm:ss" */
#define R_TIME_FMT_FIELDS 7          /* six int32: second, minute, hour, day 1-31, month 0-11, year */
#define R_TIME_FMT_MILLIS 8          /* milliseconds, big-endian unsigned bytes */

/* A bare instant, as the TLS library keeps it. */
typedef struct r_time_instant_st {
    int32_t seconds_high;
    uint32_t seconds_low;
    uint32_t nanoseconds;
} R_TIME_INSTANT;

/* The method table of time objects: version 1, kind 2, then the slots
 * 1 new, 2 delete, 3 now, 4 compare, 5 add seconds, 6 to string,
 * 7 from string. */
typedef struct r_time_method_st {
    int32_t version;
    int32_t kind;
    int (*new_time)(R_LIB_CTX *ctx, const R_RES_ITEM *item, R_MEM *mem, R_TIME **out);
    int (*delete_time)(R_TIME *time);
    int (*now)(R_TIME *time);
    int (*compare)(const R_TIME *a, const R_TIME *b, int32_t *out);
    int (*add_seconds)(R_TIME *target, const R_TIME *source, int32_t seconds);
    int (*to_string)(const R_TIME *time, int format, void *buffer, uint32_t *out_len, uint32_t size);
    int (*from_string)(R_TIME *time, int format, const void *data, uint32_t length);
} R_TIME_METHOD;

/* Frees the time object through its memory object; 0, or R_ERROR_NULL_ARG for a null object. */
int R_TIME_delete(R_TIME *time);

/* One numeric field of a time text. */
typedef struct r_time_field_st {
    int32_t value;
    int32_t width;     /* digits wanted */
    int32_t expected;  /* separator allowed before it: 0 any, -1 none, '.' any (and a
                            '.' or ',' makes it a fraction of seconds), else that one */
    int32_t separator; /* the separator found, 0 when none */
} R_TIME_FIELD;

#ifdef __cplusplus
}
#endif

#endif
