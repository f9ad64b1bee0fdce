/*
 * Base64 contexts: the toolkit's internal calls.
 */
#ifndef HALV_R_BASE64_INT_H
#define HALV_R_BASE64_INT_H

#include "r_base64.h"

#ifdef __cplusplus
extern "C" {
#endif

R_BASE64_CTX *r_base64_ctx_new(R_MEM *mem);

void r_base64_ctx_free(R_BASE64_CTX *ctx);

void r_base64_encode_init(R_BASE64_CTX *ctx);

/* The output needs room for every complete line the input finishes: 65 or 66
 * characters per 48 bytes, plus a NUL. */
void r_base64_encode_update(R_BASE64_CTX *ctx, char *out, int *out_count, const unsigned char *in, int length);

void r_base64_encode_final(R_BASE64_CTX *ctx, char *out, int *out_count);

void r_base64_decode_init(R_BASE64_CTX *ctx);

/* -1 malformed text, 0 the end of the data was seen (padding or a "-" that
 * starts the closing line of a PEM block), 1 more input expected. The output
 * needs room for (held + length) / 4 * 3 bytes. */
int r_base64_decode_update(R_BASE64_CTX *ctx, unsigned char *out, int *out_count, const char *in, int length);

/* 1, or -1 when characters of an incomplete group remain. */
int r_base64_decode_final(R_BASE64_CTX *ctx, unsigned char *out, int *out_count);

int r_base64_get_line_style(const R_BASE64_CTX *ctx);

void r_base64_set_line_style(R_BASE64_CTX *ctx, int line_style);

/* Block functions: 3 bytes to 4 characters (NUL-terminated; returns the
 * characters written) and 4 characters to 3 bytes ("=" counts as a digit of
 * value 0; returns the bytes written or -1). */
int r_base64_encode_block(char *out, const unsigned char *in, int count);

int r_base64_decode_block(unsigned char *out, const char *text, int count);

#ifdef __cplusplus
}
#endif

#endif
