/*
 * Crypto operation objects: the toolkit's internal calls.
 */
#ifndef HALV_R_CR_INT_H
#define HALV_R_CR_INT_H

#include "r_cr.h"

#ifdef __cplusplus
extern "C" {
#endif

int r_cr_keywrap_init_mode1(R_CR *obj, void *data, int value);

int r_cr_keywrap_init_plain(R_CR *obj, void *data, int value);

#ifdef __cplusplus
}
#endif

#endif
