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

int R_BUF_new(R_LIB_CTX *ctx, R_MEM *mem, uint32_t flags, R_BUF **out);
int R_BUF_grow(R_BUF *buf, uint32_t count);
int R_BUF_append(R_BUF *buf, const void *bytes, uint32_t count);
int R_BUF_take(R_BUF *buf, void *dest, uint32_t *len);
uint32_t R_BUF_length(const R_BUF *buf);
uint32_t R_BUF_capacity(const R_BUF *buf);
int R_BUF_get(const R_BUF *buf, unsigned char **data, uint32_t *len);
int R_BUF_reset(R_BUF *buf, uint32_t extra_flags);
void R_BUF_free(R_BUF *buf);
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

int R_BIO_new_ef(R_MEM *mem, uint32_t size, const R_BIO_METHOD *method, R_BIO **out);
int R_BIO_free(R_BIO *bio);
int R_BIO_write(R_BIO *bio, const void *data, int len);
int R_BIO_read(R_BIO *bio, void *buf, int len);
int R_BIO_puts(R_BIO *bio, const char *text);
int R_BIO_gets(R_BIO *bio, char *buf, int size);
long R_BIO_ctrl(R_BIO *bio, int cmd, long num, void *ptr);
int R_BIO_printf(R_BIO *bio, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
int R_BIO_vprintf(R_BIO *bio, const char *format, va_list args);
long R_BIO_ctrl_retry(R_BIO *bio, int cmd, long usec);

/* Flags and retry state. */
uint32_t R_BIO_get_flags(const R_BIO *bio);
void R_BIO_set_flags(R_BIO *bio, uint32_t flags);
void R_BIO_clear_flags(R_BIO *bio, uint32_t flags);
int R_BIO_get_retry_reason(const R_BIO *bio);
int R_BIO_get_type(const R_BIO *bio);
const char *R_BIO_get_name(const R_BIO *bio);
int R_BIO_get_references(const R_BIO *bio);

/* Memory stream ("memory buffer"). */
R_BIO *R_BIO_new_mem(void);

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
