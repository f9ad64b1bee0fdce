/*
 * The crypto kernel's one seam: everything the layers above the kernel (the
 * toolkit's shared layers, the TLS library and the module libraries) may use
 * of it besides the public headers. Code above the kernel includes this
 * header, never a kernel header of its own; code inside the kernel includes
 * the headers it needs directly.
 */
#ifndef CRYPTO_KERNEL_R_CK_SEAM_H
#define CRYPTO_KERNEL_R_CK_SEAM_H

/* Errors: the error queue, status tables and the reporting calls; the layouts
 * of error entries and status records for code that reads or extends them;
 * the finding lists that checks record on certificates and CRLs. */
#include "crypto_kernel/core/r_err_state.h"
#include "crypto_kernel/core/r_error_int.h"
#include "crypto_kernel/core/r_findings.h"

/* Memory: allocation through a memory object, the wiping release, and the
 * one cleanse function for secrets. */
#include "crypto_kernel/core/r_mem_int.h"

/* Items and item lists: the settings records every object carries. */
#include "crypto_kernel/core/r_item_int.h"

/* Resources: the item, provider, request and filter records a layer defines
 * its resources with, the built-in resource items, the operation classes of
 * the default provider and the software provider's algorithm resources. */
#include "crypto_kernel/core/r_res_int.h"
#include "crypto_kernel/provider/r_cr_class.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "crypto_kernel/provider/r_sw_res.h"

/* Library context and process state: the context record, locks, mutexes and
 * threads. */
#include "crypto_kernel/core/r_lib_ctx_int.h"
#include "crypto_kernel/core/r_state_int.h"

/* Objects: calls through an object's method table, state export and import,
 * the kernel algorithm object and its kinds, the kernel's view of a secret
 * key. */
#include "crypto_kernel/core/r_kalg.h"
#include "crypto_kernel/core/r_key_view.h"
#include "crypto_kernel/core/r_obj.h"
#include "crypto_kernel/core/r_obj_state.h"
#include "crypto_kernel/kind/r_ck_kind.h"

/* Algorithms driven directly from above: the random objects (for the module
 * libraries' entropy sources), the key-wrap cores, the finite-field
 * helpers, the generic cipher object, and the one-pass CBC-HMAC record sealing
 * of the TLS record layer. */
#include "crypto_kernel/aes/r_aes_cbc_hmac.h"
#include "crypto_kernel/cipher/r_ck_cipher.h"
#include "crypto_kernel/ffc/r_ffc.h"
#include "crypto_kernel/keywrap/r_ck_keywrap.h"
#include "crypto_kernel/random/r_ck_random.h"

/* Work counters: the rounds the password-based key derivations ran, for the
 * readers that bound what a file may make them derive. */
#include "crypto_kernel/kdf/r_ck_kdf_work.h"

/* DER: the one reader and writer of identifier and length octets, strict by
 * default, with each caller's relaxations named where it reads. */
#include "crypto_kernel/core/r_der.h"

/* Constant-time masks and selection for checks on secrets. */
#include "crypto_kernel/core/r_ct.h"

#endif
