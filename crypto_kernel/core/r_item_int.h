/*
 * Item lists and items: the toolkit's internal calls.
 */
#ifndef HALV_CK_R_ITEM_INT_H
#define HALV_CK_R_ITEM_INT_H

#include "r_item.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Items and item lists. */
R_ITEM_RECORD *r_item_new(R_MEM *mem);

void r_item_free(R_ITEM_RECORD *item);

int r_item_set(R_ITEM_RECORD *item, int id, int sub_id, const void *data, int len, int flags);

int r_item_copy_from(R_ITEM_RECORD *dst, const R_ITEM_RECORD *src, int flags);

R_ITEM_RECORD *r_item_dup(R_ITEM_RECORD *dst, const R_ITEM_RECORD *src, R_MEM *mem, int flags);

R_ITEM_LIST *r_item_list_new(R_MEM *mem);

int r_item_list_init(R_ITEM_LIST *list, R_MEM *mem);

int r_item_list_add(R_ITEM_LIST *list, int id, int sub_id, int type, const void *data, int len, int flags);

int r_item_list_add_item(R_ITEM_LIST *list, R_ITEM_RECORD *item, int flags);

int r_item_list_find(R_ITEM_LIST *list, int id, int sub_id, int *cursor, R_ITEM_RECORD **out, int flags);

int r_item_list_get_item(R_ITEM_LIST *list, int id, int sub_id, int *cursor, R_ITEM *out, int flags);

int r_item_list_remove(R_ITEM_LIST *list, int id, int sub_id);

R_ITEM_LIST *r_item_list_merge(R_ITEM_LIST *dst, R_ITEM_LIST *src, R_MEM *mem, int flags);

/* The item (id, sub-id) that records the size of a list's attached buffer;
 * that many bytes of the buffer are wiped when the list is freed. */
#define R_ITEM_LIST_BUF_ID 1
#define R_ITEM_LIST_BUF_SUB_ID 32
/* r_item_list_detach: wipe the owned bytes it replaces and the new buffer. */
#define R_ITEM_DETACH_WIPE 0x20

/* Copies the data of every item into one buffer the list owns, so that the
 * list no longer points into its input; replaced owned data is freed (and
 * wiped when the item asks for it or flags has R_ITEM_DETACH_WIPE). */
int r_item_list_detach(R_ITEM_LIST *list, int flags);

void r_item_list_free(R_ITEM_LIST *list);

/* The 32-bit value of item (108, 1) (kept in its len field). */
int r_item_108_get_value(R_ITEM_LIST *list, int32_t *out);

R_PTR_STACK *r_ptr_stack_new(R_MEM *mem, R_PTR_STACK_CMP_FN cmp);

int r_ptr_stack_insert(R_PTR_STACK *stack, void *ptr, int index);

int r_ptr_stack_push(R_PTR_STACK *stack, void *ptr);

void *r_ptr_stack_remove_at(R_PTR_STACK *stack, int index);

void *r_ptr_stack_pop(R_PTR_STACK *stack);

void *r_ptr_stack_remove(R_PTR_STACK *stack, const void *ptr);

int r_ptr_stack_find(R_PTR_STACK *stack, const void *key);

int r_ptr_stack_find_with(R_PTR_STACK *stack, const void *key);

void r_ptr_stack_zero(R_PTR_STACK *stack);

void r_ptr_stack_clear(R_PTR_STACK *stack, R_FREE_FN fn);

void r_ptr_stack_pop_free(R_PTR_STACK *stack, R_FREE_FN fn);

void r_ptr_stack_clear_with(R_PTR_STACK *stack, void *ctx, R_FREE_WITH_FN fn);

void r_ptr_stack_free_with(R_PTR_STACK *stack, void *ctx, R_FREE_WITH_FN fn);

void r_ptr_stack_free(R_PTR_STACK *stack);

R_PTR_STACK *r_ptr_stack_dup(const R_PTR_STACK *stack, R_MEM *mem);

int r_attr_list_new(R_MEM *mem, R_PTR_STACK **out);

int r_attr_add(R_PTR_STACK *list, int position, int n, int flags, R_ATTR_ENTRY *attr);

int r_attr_get(R_PTR_STACK *list, int index, R_ATTR_ENTRY **out);

int r_attr_find_nth(R_PTR_STACK *list, int n, const unsigned char *key, int key_len, R_ATTR_ENTRY **out);

int r_attr_find(R_PTR_STACK *list, int n, const unsigned char *key, int key_len, R_ATTR_ENTRY **out);

int r_attr_count_key(R_PTR_STACK *list, const unsigned char *key, int key_len, R_ATTR_ENTRY *out);

void r_attr_free_entry(R_MEM *mem, R_ATTR_ENTRY *entry);

void r_attr_list_clear(R_PTR_STACK *list);

void r_attr_list_free(R_PTR_STACK *list);

#ifdef __cplusplus
}
#endif

#endif
