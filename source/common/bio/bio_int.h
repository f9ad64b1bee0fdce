/*
 * Layouts of buffers and streams for the code that implements stream
 * families (sources, sinks and filters). Callers of the public API never see
 * these records.
 */
#ifndef HALV_SOURCE_COMMON_BIO_BIO_INT_H
#define HALV_SOURCE_COMMON_BIO_BIO_INT_H

#include <stdint.h>

#include "source/common/bio/r_bio_int.h"

#ifdef __cplusplus
extern "C" {
#endif

struct r_buf_st {
    uint32_t length;
    unsigned char *data; /* null until the first reservation; NUL-terminated after */
    R_MEM *mem;
    uint32_t capacity;
    uint32_t flags;
};

struct r_bio_method_st {
    int32_t type; /* upper byte: 0x400 source or sink, 0x200 filter */
    const char *name;
    int (*free_fn)(R_BIO *bio);
    int (*write)(R_BIO *bio, const void *data, int len);
    int (*read)(R_BIO *bio, void *buf, int len);
    int (*puts)(R_BIO *bio, const char *text);
    int (*gets)(R_BIO *bio, char *buf, int size);
    long (*ctrl)(R_BIO *bio, int cmd, long num, void *ptr);
};

/* The part every stream begins with; the family's own fields follow. A
 * family's free slot drops one reference with r_atomic_dec and releases the
 * stream only when that was the last one. */
struct r_bio_st {
    const R_BIO_METHOD *method;
    R_MEM *mem;
    int32_t references; /* changed with locked adds only */
    uint32_t flags;
    int32_t retry_reason;
};

/* The memory stream. */
typedef struct r_bio_mem_st {
    R_BIO bio;
    int32_t eof_result; /* what a read of an empty stream returns; -1 at creation */
    R_BUF *buf;
} R_BIO_MEM;

/* The file stream. */
#define R_BIO_FILE_CLOSE 0x2 /* the stream closes its file when freed */
typedef struct r_bio_file_st {
    R_BIO bio;
    FILE *file;
    uint32_t own_flags;
} R_BIO_FILE;

/* Every filter begins with the common part followed by its next stream. */
typedef struct r_bio_filter_st {
    R_BIO bio;
    R_BIO *next;
} R_BIO_FILTER;

/* Frame shared by the filters: creation, release of the next stream on the
 * last reference, and the trace callback. */
int r_bio_filter_new(R_MEM *mem, uint32_t size, const R_BIO_METHOD *method, uint32_t flags, R_BIO *next, R_BIO **out);
/* Drops one reference of the filter; on the last, releases the next stream
 * and returns 1 so that the caller frees its own objects and then calls
 * r_bio_filter_destroy. Returns 0 while other references remain. */
int r_bio_filter_release(R_BIO *bio);
void r_bio_filter_destroy(R_BIO *bio, uint32_t size);
R_BIO *r_bio_filter_next(R_BIO *bio);

/* Trace calls of the tracing filters: on entry with result 1 and flags 0, on
 * exit with the result and the stream's flags. Nothing without a callback. */
void r_bio_trace_enter(R_BIO *bio, const R_BIO_TRACE *trace, int state);
void r_bio_trace_exit(R_BIO *bio, const R_BIO_TRACE *trace, int state, long result);
/* Controls 149 (set the trace record), 150 (get it) and 152 (the state name
 * through the given naming function). Returns 1 when the command was one of
 * them, with its result in *ret; 0 otherwise. */
int r_bio_trace_ctrl(R_BIO_TRACE *trace, int cmd, void *ptr, int state, int (*name_fn)(int, int, char *), long *ret);

#ifdef __cplusplus
}
#endif

#endif /* HALV_SOURCE_COMMON_BIO_BIO_INT_H */
