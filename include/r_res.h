/*
 * Resource items and resource lists.
 *
 * Everything the toolkit can create or run is registered as a resource item;
 * items are grouped in resource lists (arrays of item pointers ended by a
 * null pointer) which a library context loads and searches. The item record
 * itself is private to the toolkit.
 */
#ifndef R_RES_H
#define R_RES_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct R_RES_ITEM R_RES_ITEM;

/* Resource types (the family of a resource; for algorithm implementations
 * the subtype is the algorithm identifier). */
#define R_RES_TYPE_PLACEHOLDER 0
#define R_RES_TYPE_MODULE_HANDLER 50
#define R_RES_TYPE_TIME 500
#define R_RES_TYPE_ALG_TEMPLATE 600
#define R_RES_TYPE_ALG_IMPL 601
#define R_RES_TYPE_ENTROPY 602
#define R_RES_TYPE_CURVE 603
#define R_RES_TYPE_STATUS_TEXTS 4900
#define R_RES_TYPE_OBSERVER 5100
#define R_RES_TYPE_OBSERVER_LISTENER 5101
#define R_RES_TYPE_CRYPTO_API 606
#define R_RES_TYPE_SKEY 800

/* One element of a resource list; a list is an array of these ended by a
 * null pointer and is passed as R_RES_LIST *. */
typedef const R_RES_ITEM *const R_RES_LIST;

/* Returns the built-in list of the certificate, key and message suite; static, never freed. */
R_RES_LIST *R_RES_LIST_get_default(void);
/* Returns the built-in list of the crypto algorithms and the objects over them; static, never freed. */
R_RES_LIST *R_RES_LIST_get_crypto(void);

/* Sets *out to the item's implementation (usually a method table, owned by the item); 0, R_ERROR_NULL_ARG,
 * or R_ERROR_NOT_SUPPORTED when the item has no method. */
int R_RES_ITEM_get_impl(const R_RES_ITEM *item, const void **out);

#ifdef __cplusplus
}
#endif

#endif /* R_RES_H */
