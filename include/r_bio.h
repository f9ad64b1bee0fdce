/*
 * Growable byte buffers (R_BUF) and the toolkit's byte streams (R_BIO).
 *
 * A byte stream is a reference-counted object over a method record (free,
 * write, read, puts, gets, control). Sources and sinks (memory, file) sit at
 * the bottom of a chain; filters hold a next stream and pass what they do not
 * handle themselves down the chain.
 */
#ifndef HALV_INCLUDE_R_BIO_H
#define HALV_INCLUDE_R_BIO_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include "r_lib_ctx.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_buf_st R_BUF;
typedef struct r_bio_st R_BIO;
typedef struct r_bio_method_st R_BIO_METHOD;

/* ---- buffers ---------------------------------------------------------- */

#define R_BUF_FLAG_WIPE 0x1    /* freed, shrunk and vacated bytes are zeroed */
#define R_BUF_FLAG_KEEP 0x1000 /* a reservation below the capacity keeps the block */

/* Makes an empty buffer from mem (or ctx's memory when mem is null) at *out; 0 or an error. Free with R_BUF_free. */
int R_BUF_new(R_LIB_CTX *ctx, R_MEM *mem, uint32_t flags, R_BUF **out);
/* Lengthens the buffer by count bytes (new bytes unset); 0, R_ERROR_NULL_ARG or R_ERROR_ALLOC_FAILURE. */
int R_BUF_grow(R_BUF *buf, uint32_t count);
/* Appends count bytes, keeping the data NUL-terminated; 0, R_ERROR_NULL_ARG or R_ERROR_ALLOC_FAILURE. */
int R_BUF_append(R_BUF *buf, const void *bytes, uint32_t count);
/* Moves up to *len (non-zero) bytes from the front into dest and sets *len to the count; 0 or an error. */
int R_BUF_take(R_BUF *buf, void *dest, uint32_t *len);
/* Returns the number of bytes held (0 for a null buffer). */
uint32_t R_BUF_length(const R_BUF *buf);
/* Returns the size of the allocated block (0 for a null buffer). */
uint32_t R_BUF_capacity(const R_BUF *buf);
/* Sets *data and *len (either may be null) to the buffer's own bytes, valid until it changes; 0 or R_ERROR_NULL_ARG. */
int R_BUF_get(const R_BUF *buf, unsigned char **data, uint32_t *len);
/* Empties the buffer (wiped with R_BUF_FLAG_WIPE), shrunk unless extra_flags has R_BUF_FLAG_KEEP; 0 or an error. */
int R_BUF_reset(R_BUF *buf, uint32_t extra_flags);
/* Frees the buffer and its data (wiped with R_BUF_FLAG_WIPE); a null is ignored. */
void R_BUF_free(R_BUF *buf);
/* As R_BUF_free on *buf, then sets *buf to null. */
void R_BUF_free_clear(R_BUF **buf);

/* ---- streams ---------------------------------------------------------- */

/* Stream flags. */
#define R_BIO_FLAGS_READ 0x01       /* the retry concerns reading */
#define R_BIO_FLAGS_WRITE 0x02      /* the retry concerns writing */
#define R_BIO_FLAGS_IO_SPECIAL 0x04 /* a special condition */
#define R_BIO_FLAGS_SHOULD_RETRY 0x08
#define R_BIO_FLAGS_FLUSH_WRITE 0x10 /* flush after every successful write */
#define R_BIO_FLAGS_EOC 0x20         /* the end of the content was reached */
#define R_BIO_FLAGS_RESERVED 0x40
#define R_BIO_FLAGS_RETRY_MASK 0x4F

/* Classes in the upper byte of a method's type number. */
#define R_BIO_TYPE_SOURCE_SINK 0x400
#define R_BIO_TYPE_FILTER 0x200
#define R_BIO_TYPE_MEM 0x401
#define R_BIO_TYPE_FILE 0x402

/* Control commands. */
#define R_BIO_CTRL_RESET 1
#define R_BIO_CTRL_EOF 2
#define R_BIO_CTRL_INFO 3
#define R_BIO_CTRL_GET_NEXT 7
#define R_BIO_CTRL_PENDING 10
#define R_BIO_CTRL_FLUSH 11
#define R_BIO_CTRL_DUP 12
#define R_BIO_CTRL_WPENDING 13
#define R_BIO_CTRL_HAS_DATA 16
#define R_BIO_CTRL_HAS_ROOM 17
#define R_BIO_CTRL_WAIT_DATA 18
#define R_BIO_CTRL_WAIT_ROOM 19
#define R_BIO_CTRL_FIND_TYPE 20
#define R_BIO_CTRL_READ_AHEAD 101
#define R_BIO_CTRL_GET_BUF 115
#define R_BIO_CTRL_SET_EOF_RESULT 130
#define R_BIO_CTRL_FINISH 151
#define R_BIO_CTRL_GET_SELF 307

/* Makes a stream record of size bytes over method from mem (null: the default) with one reference at *out;
 * 0 or an error. Release it with R_BIO_free. */
int R_BIO_new_ef(R_MEM *mem, uint32_t size, const R_BIO_METHOD *method, R_BIO **out);
/* Drops one reference, freeing the stream when it was the last (a null is ignored); returns 1. */
int R_BIO_free(R_BIO *bio);
/* Writes up to len bytes; returns the count written, 0 or below when nothing was (see R_BIO_get_flags for retry). */
int R_BIO_write(R_BIO *bio, const void *data, int len);
/* Reads up to len bytes into buf; returns the count read, 0 at the end, below 0 on error or retry. */
int R_BIO_read(R_BIO *bio, void *buf, int len);
/* Writes the NUL-terminated text; returns the count written, 0 or below when nothing was. */
int R_BIO_puts(R_BIO *bio, const char *text);
/* Reads one line into buf (at most size - 1 bytes, NUL-terminated); returns its length, -2 when not supported. */
int R_BIO_gets(R_BIO *bio, char *buf, int size);
/* Runs control command cmd (R_BIO_CTRL_*) with num and ptr; returns the command's result, 0 when not supported. */
long R_BIO_ctrl(R_BIO *bio, int cmd, long num, void *ptr);
/* Writes the formatted text (at most 1023 bytes, longer text is cut); returns the count written. */
int R_BIO_printf(R_BIO *bio, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* As R_BIO_printf with a va_list; returns the count written, 0 on a formatting error. */
int R_BIO_vprintf(R_BIO *bio, const char *format, va_list args);
/* Repeats control cmd until it returns non-zero or about usec microseconds pass; its last result, -1 on a bad usec. */
long R_BIO_ctrl_retry(R_BIO *bio, int cmd, long usec);

/* Flags and retry state. */
/* Returns the stream's R_BIO_FLAGS_* bits (0 for a null stream). */
uint32_t R_BIO_get_flags(const R_BIO *bio);
/* Sets the given R_BIO_FLAGS_* bits on the stream. */
void R_BIO_set_flags(R_BIO *bio, uint32_t flags);
/* Clears the given R_BIO_FLAGS_* bits on the stream. */
void R_BIO_clear_flags(R_BIO *bio, uint32_t flags);
/* Returns why the last call asked to be retried (0 when none). */
int R_BIO_get_retry_reason(const R_BIO *bio);
/* Returns the method's type number (R_BIO_TYPE_*), 0 for a null stream. */
int R_BIO_get_type(const R_BIO *bio);
/* Returns the method's name, owned by the method (null for a null stream). */
const char *R_BIO_get_name(const R_BIO *bio);
/* Returns the stream's reference count (0 for a null stream). */
int R_BIO_get_references(const R_BIO *bio);

/* Makes an empty memory stream with the default memory; returns it, or null on failure. Free with R_BIO_free. */
R_BIO *R_BIO_new_mem(void);

/* Callback stream: reads and writes go to the caller's functions with its argument. A function returns the
 * byte count, 0 at the end of the stream, R_BIO_CB_RETRY when it would block (the stream then asks for a retry
 * of that direction) or -1 on failure. */
#define R_BIO_CB_RETRY (-2)
#define R_BIO_TYPE_CALLBACK 0x403
typedef int (*R_BIO_CB_READ_FN)(void *arg, void *buf, int len);
typedef int (*R_BIO_CB_WRITE_FN)(void *arg, const void *data, int len);
/* Makes a callback stream from mem (null: the default) over read_fn, write_fn and arg at *out; 0 or an error.
 * Free with R_BIO_free. */
int R_BIO_new_callback(R_MEM *mem, R_BIO_CB_READ_FN read_fn, R_BIO_CB_WRITE_FN write_fn, void *arg, R_BIO **out);

/* File stream over an open runtime file. Flag bit 0 leaves the file open
 * when the stream is freed. */
#define R_BIO_FILE_NOCLOSE 0x1

/* ---- filters ---------------------------------------------------------- */

#define R_BIO_FILTER_REF_NEXT 0x1 /* the filter takes its own reference to the next stream */

/* Trace callback of the filters: (stream, stream type, state | 0x20 read,
 * 0x40 write or 0x80 control, result, retry flags, callback data). */
typedef void (*R_BIO_TRACE_CB)(R_BIO *bio, int type, int state, long result, uint32_t flags, void *data);

/* Record of controls 149 (set) and 150 (get) of the tracing filters. */
typedef struct R_BIO_TRACE {
    R_BIO_TRACE_CB cb;
    void *data;
} R_BIO_TRACE;

/* Record of control 152: the name of the current state. */
typedef struct R_BIO_STATE_NAME {
    int size;
    char *buffer;
} R_BIO_STATE_NAME;

#define R_BIO_CTRL_SET_TRACE 149
#define R_BIO_CTRL_GET_TRACE 150
#define R_BIO_CTRL_STATE_NAME 152
#define R_BIO_CTRL_RESTART 200

/* State numbers of the streaming ASN.1 filter and of the DER converter. */
#define R_BIO_OP_STATE_INIT 0
#define R_BIO_OP_STATE_READ_HEADER 8
#define R_BIO_OP_STATE_READ_CONTENT 9
#define R_BIO_OP_STATE_READ_TRAILER 10
#define R_BIO_OP_STATE_WRITE_HEADER 16
#define R_BIO_OP_STATE_WRITE_CONTENT 17
#define R_BIO_OP_STATE_WRITE_TRAILER 18
#define R_BIO_DER_STATE_INIT 8
#define R_BIO_DER_STATE_BUFFERING 9
#define R_BIO_DER_STATE_CONVERTED 10

#define R_BIO_STATE_READ 0x20
#define R_BIO_STATE_WRITE 0x40
#define R_BIO_STATE_CTRL 0x80

typedef struct R_CR_CTX R_CR_CTX;
typedef struct R_ALG_PARAMS R_ALG_PARAMS;
typedef struct R_SKEY R_SKEY;

#define R_BIO_TYPE_DIGEST 0x208
#define R_BIO_TYPE_CIPHER 0x20A

/* Digest filter control: 1 when bytes were read through the filter. */
#define R_BIO_CTRL_DIGEST_READ_ANY 190
/* Cipher filter controls: the value in the number is applied to every
 * cipher object made afterwards (the current one is dropped): 153 turns
 * block padding on (non-zero) or off, 158 sets the key length in bytes. */
#define R_BIO_CTRL_CIPHER_PADDING 153
#define R_BIO_CTRL_CIPHER_KEY_LEN 158

#ifdef __cplusplus
}
#endif

#endif /* HALV_INCLUDE_R_BIO_H */
