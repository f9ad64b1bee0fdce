/* The passphrase prompt's method table and the console password function. */
#ifndef HALV_SOURCE_COMMON_PKEY_R_PROMPT_INT_H
#define HALV_SOURCE_COMMON_PKEY_R_PROMPT_INT_H

#include "crypto_kernel/r_ck_seam.h"
#include "r_prompt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_PROMPT_RES_TYPE 2000

typedef struct R_PROMPT_METHOD {
    int (*new_prompt)(R_LIB_CTX *lib, R_MEM *mem, R_PROMPT **out);
    int (*free_prompt)(R_PROMPT *prompt);
    int (*ctrl)(R_PROMPT *prompt, int cmd, int num, void *ptr);
    int (*get_info)(R_PROMPT *prompt, int id, void *out);
    int (*set_info)(R_PROMPT *prompt, int id, void *value);
    int (*get_passphrase)(R_PROMPT *prompt, int verify, unsigned int size, char *buf, unsigned int *out_len);
} R_PROMPT_METHOD;

extern const R_RES_ITEM r_prompt_item;

/* The console prompt: at most three attempts, confirmation when asked; 0,
 * 10002 when the error stream cannot be written, 10001 after failed
 * confirmations (or when input ended before the confirmation), 10016 when
 * the passphrase does not fit the buffer. *eof (may be null) tells that
 * standard input has ended. */
int ri_pem_prompt_password_ex(char *buf, unsigned int size, const char *text, int confirm, int *eof);
int ri_pem_prompt_password(char *buf, unsigned int size, const char *text, int confirm);
typedef int (*R_PASSWORD_FN)(char *buf, unsigned int size, const char *text, int confirm, int *eof);
/* Calls the process-wide password function (10009 when none is set). */
int r_password_fn_call(char *buf, unsigned int size, const char *text, int confirm, int *eof);
/* Replaces it; returns the previous one. */
R_PASSWORD_FN r_password_fn_set(R_PASSWORD_FN fn);
int r_reader_read_line(R_PROMPT *prompt, int id, void *out);
int r_prompt_set_callback(R_PROMPT *prompt, R_PROMPT_CB cb, void *data);
int r_prompt_set_text_min_cb(R_PROMPT *prompt, const char *text, int32_t min_len, void *reader);

int r_prompt_new(R_LIB_CTX *lib, R_MEM *mem, R_PROMPT **out);
int r_prompt_free(R_PROMPT *prompt);
int r_prompt_ctrl(R_PROMPT *prompt, int cmd, int num, void *ptr);
int r_prompt_get_info(R_PROMPT *prompt, int id, void *out);
int r_prompt_set_info(R_PROMPT *prompt, int id, void *value);
int r_prompt_get_passphrase(R_PROMPT *prompt, int verify, unsigned int size, char *buf, unsigned int *out_len);

#ifdef __cplusplus
}
#endif

#endif
