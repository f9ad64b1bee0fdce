/*
 * Items, item lists, attribute lists and pointer stacks: the containers the
 * toolkit layers pass around. All memory comes from a memory object; where a
 * null memory object is accepted the process default is used.
 *
 * The item record, the item list and the attribute entry are laid out here
 * because toolkit structures embed item lists and read found items directly.
 */
#ifndef R_ITEM_H
#define R_ITEM_H

#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Item record flags (stored). */
#define R_ITEM_FLAG_OWNS_SELF 0x1 /* the record is freed with the item */
#define R_ITEM_FLAG_OWNS_DATA 0x2 /* the item owns data */
#define R_ITEM_FLAG_WIPE 0x4      /* zero-fill len bytes of data before release */

/* Flags of the operations that store an item. */
#define R_ITEM_COPY 0x02       /* take a private copy of the bytes */
#define R_ITEM_STORE_SELF 0x08 /* store the given record itself */
#define R_ITEM_REPLACE 0x10    /* first remove an item with the same id and sub-id */
#define R_ITEM_COPY_WIPE 0x20  /* copy, and wipe the copy when released */
#define R_ITEM_TAKE_OVER 0x80  /* take over the caller's buffer */

/* r_item_list_find flags */
#define R_ITEM_FIND_WRAP 0x4

struct R_ITEM_RECORD {
    int32_t id;
    int32_t sub_id;
    int32_t type;
    unsigned char *data;
    int32_t len; /* length of data, or the number itself */
    int32_t flags;
    R_MEM *mem;
};

#define R_ITEM_LIST_FLAG_OWNS_SELF 0x1
struct R_ITEM_LIST {
    int32_t reserved;
    int32_t count;
    int32_t capacity;
    R_ITEM_RECORD **items;
    unsigned char *buf; /* attached buffer, owned; its length is item (1, 32) */
    int32_t flags;
    R_MEM *mem;
};

/* ------------------------------------------------------------------------
 * Pointer stacks. The compare function receives pointers to two array
 * slots. The stack never owns the pointed-to objects.
 * ---------------------------------------------------------------------- */
typedef int (*R_PTR_STACK_CMP_FN)(const void *a_slot, const void *b_slot);

struct R_PTR_STACK {
    int32_t count;
    void **data;
    int32_t sorted;
    int32_t capacity;
    R_PTR_STACK_CMP_FN cmp;
    R_MEM *mem;
};

/* ------------------------------------------------------------------------
 * Attribute lists: pointer stacks of attribute entries.
 * ---------------------------------------------------------------------- */
#define R_ATTR_SHARE 0x1       /* r_attr_add: the entry shares the caller's bytes */
#define R_ATTR_OVERWRITE 0x100 /* r_attr_add: overwrite the n-th entry with this key */

struct R_ATTR_ENTRY {
    int32_t position;
    int32_t kind;
    unsigned char *key; /* DER contents of the attribute type's OID */
    int32_t key_len;
    int32_t value_type; /* 0: value is complete DER; else a universal tag */
    unsigned char *value;
    int32_t value_len;
    int32_t ordinal;
    unsigned char shares_data;
};

#ifdef __cplusplus
}
#endif

#endif /* R_ITEM_H */
