/*
 * The passphrase prompt R_PROMPT: how the toolkit obtains a passphrase for
 * an encrypted PEM block. Without a callback it asks on the console (prompt
 * on standard error, input from standard input with echo off on a terminal,
 * confirmation when encrypting); an application can set the prompt text, a
 * minimum length, a callback or a line-reader function.
 */
#ifndef HALV_INCLUDE_R_PROMPT_H
#define HALV_INCLUDE_R_PROMPT_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_LIB_CTX R_LIB_CTX;
typedef struct R_PROMPT R_PROMPT;

/* The default prompt text. */
#define R_PROMPT_DEFAULT_TEXT "Enter PEM passphrase: "

/* Settings (R_PROMPT_set_info / R_PROMPT_get_info). */
#define R_PROMPT_INFO_LIB_CTX 1   /* read only */
#define R_PROMPT_INFO_TEXT 2      /* const char *: the prompt text (copied) */
#define R_PROMPT_INFO_MIN_LEN 3   /* int32_t *: minimum length of a console passphrase */
#define R_PROMPT_INFO_MEM 4       /* read only */
#define R_PROMPT_INFO_CALLBACK 5  /* R_PROMPT_CB */
#define R_PROMPT_INFO_READER_CB 6 /* R_PROMPT_READER: installs the built-in callback with prompt */
#define R_PROMPT_INFO_READER_NP 7 /* R_PROMPT_READER_NP: the built-in callback without prompt */
#define R_PROMPT_INFO_CB_DATA 8   /* void *: handed to the callback through the object */
#define R_PROMPT_INFO_READER 9    /* the line reader the built-in callbacks call */
#define R_PROMPT_INFO_TEXT2 10    /* const char *: a second text kept for the caller */

/* Callback: leaves a NUL-terminated passphrase in buf (size bytes) and
 * returns 0; anything else fails the request. */
typedef int (*R_PROMPT_CB)(R_PROMPT *prompt, char *buf, int size, const char *text, int verify);
/* Line readers: return the number of characters read into buf. */
typedef int (*R_PROMPT_READER)(char *buf, int size, const char *text, int verify);
typedef int (*R_PROMPT_READER_NP)(char *buf, int size, int verify);

/* Makes a prompt over lib_ctx (its memory when mem is null; reserved is ignored) at *out; 0 or a status.
 * Release it with R_PROMPT_delete. */
int R_PROMPT_new_ef(R_LIB_CTX *lib_ctx, R_MEM *mem, void *reserved, R_PROMPT **out);
/* Drops the caller's reference to *prompt (a null is ignored) and sets *prompt to null; 0 or R_ERROR_NULL_ARG. */
int R_PROMPT_delete(R_PROMPT **prompt);
/* Sets setting id (R_PROMPT_INFO_*; texts are copied) from value; 0, R_ERROR_DENIED (read only) or an error. */
int R_PROMPT_set_info(R_PROMPT *prompt, int id, void *value);
/* Reads setting id (R_PROMPT_INFO_*) into *out, owned by the prompt; 0 or R_ERROR_BAD_VALUE for an unknown id. */
int R_PROMPT_get_info(R_PROMPT *prompt, int id, void *out);
/* Asks for a passphrase (confirmed when verify is set) into buf, its length in *out_len; 0 or R_ERROR_FAILED.
 * The caller wipes buf when done. */
int R_PROMPT_get_passphrase(R_PROMPT *prompt, int verify, unsigned int size, char *buf, unsigned int *out_len);

#ifdef __cplusplus
}
#endif

#endif /* HALV_INCLUDE_R_PROMPT_H */
