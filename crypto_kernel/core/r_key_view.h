/*
 * The kernel's view of a secret key. Key objects are made above the kernel;
 * the kernel's ciphers, MACs and key wrappers only read a key's bytes, through
 * the object's information call with the one id every key object answers
 * (the kernel's raw-key stand-in answers it too).
 */
#ifndef CRYPTO_KERNEL_CORE_R_KEY_VIEW_H
#define CRYPTO_KERNEL_CORE_R_KEY_VIEW_H

#include "r_types.h"

/* Information id of a key's bytes: an R_ITEM that stays owned by the key. */
#define R_CK_KEY_INFO_BYTES 20014

#endif
