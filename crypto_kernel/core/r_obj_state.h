/*
 * Export and import of an object's state through a layout descriptor.
 */
#ifndef HALV_CK_R_OBJ_STATE_H
#define HALV_CK_R_OBJ_STATE_H

#include <stdint.h>

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* object state export and import through a layout descriptor */
int r_obj_state_export(const void *state, const uint32_t *layout, unsigned char *out, uint32_t *length, uint32_t size);
int r_obj_state_import(void *state, const uint32_t *layout, const unsigned char *in, uint32_t in_length,
                       uint32_t *length, R_MEM *mem);

#ifdef __cplusplus
}
#endif

#endif
