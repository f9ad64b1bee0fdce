// Layouts of the error-queue state and of status records, for the toolkit
// code that reads error entries or attaches data to them.
#ifndef CRYPTO_KERNEL_CORE_R_ERR_STATE_H
#define CRYPTO_KERNEL_CORE_R_ERR_STATE_H

#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_item_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define R_ERR_NUM_ENTRIES 16
#define R_ERR_DATA_FLAG_OWNED 0x1 /* attached data is freed with the entry */

/* One thread's error ring. Entries live at the indexes after bottom up to
 * and including top; the ring is empty when top == bottom. */
struct R_ERR_STATE {
    uint32_t thread_id;
    uint32_t codes[R_ERR_NUM_ENTRIES];
    void *data[R_ERR_NUM_ENTRIES];
    int32_t data_flags[R_ERR_NUM_ENTRIES];
    const char *files[R_ERR_NUM_ENTRIES];
    int32_t lines[R_ERR_NUM_ENTRIES];
    int32_t top;
    int32_t bottom;
    R_MEM *mem;
};

/* The calling thread's own fallback state, used when no state of its own can
 * be made in the table (no process state, or no memory). */
R_ERR_STATE *r_err_fallback_state(void);

struct R_STATUS {
    R_MEM *mem;
    uint32_t code;
    const char *file;
    int32_t line;
};

struct R_STATUS_LIST {
    R_MEM *mem;
    R_PTR_STACK *stack;
    int32_t pos;
    int32_t flags;
};

#ifdef __cplusplus
}
#endif

#endif
