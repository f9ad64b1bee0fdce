/*
 * Memory objects. All toolkit memory is taken through a memory object, which
 * names a memory method (a table of allocation functions). The process keeps
 * one default memory object in slot 0 of the process state.
 *
 * Two levels: the r_mem_* calls return kernel status codes (R_MEM_KERR_*),
 * the R_MEM_* wrappers return toolkit status codes (r_error.h).
 */
#ifndef R_MEM_H
#define R_MEM_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel status codes reported by memory methods. */
#define R_MEM_KERR_NO_MEMORY 10003
#define R_MEM_KERR_NULL_ARG 10012

/* Flags of allocate and reallocate. */
#define R_MEM_FLAG_ZERO 0x100 /* allocate: zero-fill; reallocate: never leave the old block behind */

/* A memory method table: a name, then create, destroy, allocate, reallocate
 * and free. All entries report kernel status codes. */
struct R_MEM_METHOD {
    const char *name;
    int (*create)(R_MEM **out, const R_MEM_METHOD *method, R_MEM *parent, void *arg);
    int (*destroy)(R_MEM *mem);
    int (*alloc)(void **out, unsigned int len, R_MEM *mem, int flags);
    int (*realloc)(void **block, unsigned int new_len, R_MEM *mem, unsigned int old_len, int flags);
    void (*free)(void *block, R_MEM *mem);
};

/* A memory object. Generic code reads only the method field; the parent
 * links the chain that R_MEM_delete walks. A method of its own may make a
 * larger record that begins with this one. */
#define R_MEM_OBJ_FLAG_OWNED 0x1 /* made by the method's create; destroy frees it */
struct R_MEM {
    R_MEM *parent;
    const R_MEM_METHOD *method;
    void *user;
    unsigned int flags;
};

/* Toolkit level (toolkit status codes). */
/* Allocates len bytes from mem into *out; 0, R_ERROR_NULL_ARG or R_ERROR_ALLOC_FAILURE. Free with R_MEM_free. */
int R_MEM_alloc(R_MEM *mem, unsigned int len, void **out);
/* As R_MEM_alloc, the block zero-filled; 0, R_ERROR_NULL_ARG or R_ERROR_ALLOC_FAILURE. Free with R_MEM_free. */
int R_MEM_zalloc(R_MEM *mem, unsigned int len, void **out);
/* Resizes *block from old_len to new_len bytes (may move it; nothing when equal); 0 or R_ERROR_ALLOC_FAILURE. */
int R_MEM_realloc(R_MEM *mem, unsigned int old_len, unsigned int new_len, void **block);
/* As R_MEM_realloc, but the old block is wiped, never left behind when the block moves; 0 or an error. */
int R_MEM_zrealloc(R_MEM *mem, unsigned int old_len, unsigned int new_len, void **block);
/* Returns block (may be null) to mem; always 0. A null mem frees nothing. */
int R_MEM_free(R_MEM *mem, void *block);
/* Wipes len bytes of block, then frees it to mem (a null block is ignored); always 0. */
int R_MEM_clear_free(R_MEM *mem, void *block, unsigned int len);
/* Zero-fills len bytes of a secret in a way the optimiser keeps. */
void R_MEM_cleanse(void *block, size_t len);
/* Copies len bytes from src to dst (regions must not overlap; null or 0 copies nothing); returns dst. */
void *R_MEM_copy(void *dst, const void *src, unsigned int len);
/* Copies len bytes from src to dst, the regions may overlap (null or 0 copies nothing); returns dst. */
void *R_MEM_move(void *dst, const void *src, unsigned int len);
/* Compares bytewise, a shorter prefix first; -1, 0 or 1. Not constant-time: never use it on secrets. */
int R_MEM_compare(const void *a, unsigned int a_len, const void *b, unsigned int b_len);
/* Copies len bytes of src into a new block from mem at *out; 0, R_ERROR_NULL_ARG or R_ERROR_ALLOC_FAILURE.
 * The caller frees it with R_MEM_free. */
int R_MEM_dup(R_MEM *mem, const void *src, unsigned int len, void **out);
/* Copies str (NUL included) into a new block at *out, which must be null on entry (else R_ERROR_BAD_DATA);
 * 0 or an error. The caller frees it with R_MEM_free. */
int R_MEM_strdup(R_MEM *mem, const char *str, char **out);
/* Makes a memory object over the process heap at *out; 0 or an error. The caller releases it with R_MEM_delete. */
int R_MEM_new_default(R_MEM **out);
/* Destroys *mem and its parent chain, then sets *mem to null (a null is ignored); always 0. */
int R_MEM_delete(R_MEM **mem);

#ifdef __cplusplus
}
#endif

#endif /* R_MEM_H */
