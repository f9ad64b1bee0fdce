/*
 * Base64 coding (streaming and one-call) and the public functions over the
 * PEM codec object R_PEM.
 */
#ifndef HALV_INCLUDE_R_BASE64_H
#define HALV_INCLUDE_R_BASE64_H

#include <stdint.h>

#include "r_bio.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Line-end styles: what the encoder writes after each 64-character line and
 * what the decoder reports having seen. */
#define R_BASE64_LINE_NONE 0x0
#define R_BASE64_LINE_CR 0x1
#define R_BASE64_LINE_LF 0x2
#define R_BASE64_LINE_CRLF 0x3

/* Encodes length bytes into out as NUL-terminated base64 lines (line_style R_BASE64_LINE_*), the text length in
 * *out_len; with out null *out_len gets the size to allocate (NUL included); 0 or a status. */
int R_BASE64_encode(unsigned int length, const unsigned char *data, int line_style, char *out, unsigned int *out_len,
                    R_MEM *mem);
/* Decodes base64 text into out (a NUL or white space after the last group ends it), the count in *out_len, the
 * line ends in *line_style (may be null); out null: the most bytes; 0 or R_ERROR_BAD_FORMAT (*out_len 0). */
int R_BASE64_decode(unsigned int length, const char *text, int *line_style, unsigned char *out, unsigned int *out_len,
                    R_MEM *mem);

/* Streaming coder. */
typedef struct r_base64_ctx_st R_BASE64_CTX;

/* ---- PEM codec object ------------------------------------------------- */

typedef struct R_PEM R_PEM;

/* Implementation table of resource (1700, 1); the codec's first field points
 * to it. Entry n is "method n" of the public functions below. */
typedef struct R_PEM_METHOD {
    int (*ctx_new)(R_LIB_CTX *ctx, R_MEM *mem, R_PEM **out);
    int (*ctx_free)(R_PEM *pem);
    int (*get_info)(R_PEM *pem, int id, void *out);
    int (*set_info)(R_PEM *pem, int id, void *value);
    int (*decode)(R_PEM *pem, R_BIO *bio, const char *label, unsigned char **out, unsigned int *out_len);
    int (*encode)(R_PEM *pem, R_BIO *bio, const char *label, const unsigned char *data, unsigned int len,
                  const char *options);
} R_PEM_METHOD;

#define R_PEM_RESOURCE_TYPE 1700
#define R_PEM_RESOURCE_SUBTYPE 1
#define R_PEM_INFO_LIB_CTX 1 /* the library context (read only) */
#define R_PEM_INFO_PROMPT 2  /* the passphrase prompt used for encrypted blocks */
#define R_PEM_INFO_MEM 3     /* the memory object (get only) */
/* uint32_t: the longest body text a read accepts (default 1 MiB); a longer block is refused */
#define R_PEM_INFO_MAX_BODY 4

/* Makes a PEM codec over ctx (its memory when mem is null; reserved is ignored) at *out; 0 or a status.
 * Release it with R_PEM_delete. */
int R_PEM_new_ef(R_LIB_CTX *ctx, R_MEM *mem, void *reserved, R_PEM **out);
/* Frees the codec (a null is ignored: 0); 0, or R_ERROR_NOT_AVAILABLE when its table has no free method. */
int R_PEM_delete(R_PEM *pem);
/* Sets codec information id to value (R_PEM_INFO_PROMPT: the codec takes its own reference); 0 or a status. */
int R_PEM_ctrl(R_PEM *pem, int id, void *value);
/* Reads the next block with that label and hands back its decoded body in *out and *out_len; 0 or a status.
 * The caller frees *out with R_MEM_free on the codec's memory object. */
int R_PEM_read(R_PEM *pem, R_BIO *bio, const char *label, unsigned char **out, unsigned int *out_len);
/* Writes len bytes of data as one block with that label (options may be null); 0 or a status. */
int R_PEM_write(R_PEM *pem, R_BIO *bio, const char *label, const unsigned char *data, unsigned int len,
                const char *options);

/* Copies the PEM label of cert_type ("CERTIFICATE" for R_CERT_TYPE_X509) into buffer; 0, R_ERROR_BAD_VALUE for
 * another type, or R_ERROR_BUFFER_TOO_SMALL (the text cut to size - 1 characters when size is not 0). */
int R_PEM_CERT_label(int cert_type, unsigned int size, char *buffer);

#ifdef __cplusplus
}
#endif

#endif /* HALV_INCLUDE_R_BASE64_H */
