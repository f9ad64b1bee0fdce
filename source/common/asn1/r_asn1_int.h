/* BER/DER reading, the ASN.1 program machine and the item-list codec. */
#ifndef HALV_INCLUDE_R_ASN1_H
#define HALV_INCLUDE_R_ASN1_H

#include <stddef.h>
#include <stdint.h>

#include "crypto_kernel/r_ck_seam.h"
#include "r_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct r_ber_node_st R_BER_VALUE;    /* one decoded element */
typedef struct r_ber_reader_st R_BER_READER; /* element-by-element reader */
typedef struct r_asn1_coder_st R_ASN1_CODER; /* ASN.1 program machine context */

/* Class bits of an element's identifier octet. */
#define R_BER_CLASS_UNIVERSAL 0x00
#define R_BER_CLASS_APPLICATION 0x40
#define R_BER_CLASS_CONTEXT 0x80
#define R_BER_CLASS_PRIVATE 0xc0

/* BER reader */
int r_ber_reader_new(R_MEM *mem, R_BER_READER **out);
int r_ber_reader_reset(R_BER_READER *reader);
int r_ber_reader_parse(R_BER_READER *reader, size_t length, const unsigned char *bytes, size_t *consumed);
void r_ber_reader_free(R_BER_READER *reader);
void r_ber_reader_release(R_BER_READER **holder);
int r_ber_reader_count(R_BER_READER *reader, uint32_t *count);
int r_ber_reader_down(R_BER_READER *reader, int n);
int r_ber_reader_next(R_BER_READER *reader, int n);
int r_ber_reader_up(R_BER_READER *reader, int n);
int r_ber_reader_get_encoding(R_BER_READER *reader, size_t size, unsigned char *buffer, size_t *length);
int r_ber_reader_get_value(R_BER_READER *reader, R_BER_VALUE *value);

/* element (value) records */
int r_ber_elem_new(R_MEM *mem, R_BER_VALUE **out);
void r_ber_value_clear(R_BER_VALUE *value);
void r_ber_value_free(R_BER_VALUE *value);
void r_ber_value_delete(R_BER_VALUE **value);
int r_ber_elem_get_tag(const R_BER_VALUE *elem, int *cls, uint32_t *tag);
/* Statuses of a tag check: the element's class or its tag number differs. */
#define R_BER_STATUS_WRONG_CLASS 10032
#define R_BER_STATUS_WRONG_TAG 10033
int r_ber_elem_check_tag(const R_BER_VALUE *elem, int cls, uint32_t tag);
/* A parsed header of the universal class with this tag number: 0,
 * R_BER_STATUS_WRONG_CLASS or R_BER_STATUS_WRONG_TAG (10017 on null). */
int ri_ber_check_tag(const R_BER_VALUE *header, uint32_t tag);
/* 0 when the header's constructed bit is set, 10001 when it is not, 10017
 * on null. */
int ri_ber_is_constructed(const R_BER_VALUE *header);
int r_ber_elem_get_content(const R_BER_VALUE *elem, uint32_t *length, const unsigned char **content);
int r_ber_value_get_uint(const R_BER_VALUE *value, uint32_t *out);
int r_ber_item_take(R_ITEM *cursor, uint32_t tag, R_ITEM *out);

/* Counted byte-string object read by the certificate and CMS code. */
typedef struct r_bytes_st {
    unsigned char *data;
    int32_t length;
    uint32_t flags; /* 0x1 owns itself, 0x2 owns the data, 0x8 borrows it */
    R_MEM *mem;
} R_BYTES;
#define R_BYTES_OWNS_SELF 0x1u
#define R_BYTES_OWNS_DATA 0x2u
#define R_BYTES_BORROWED 0x8u
int32_t r_bytes_get_length(const R_BYTES *bytes);
/* Points the record at the caller's bytes, marked borrowed (the caller keeps
 * them alive); data the record owned is freed first. R_ERROR_NULL_ARG for a
 * null record or null data with a length, R_ERROR_BAD_LENGTH above INT32_MAX. */
int r_bytes_borrow(R_BYTES *bytes, unsigned char *data, uint32_t length);
/* The record's data pointer and length; R_ERROR_NULL_ARG for nulls. */
int r_bytes_get(const R_BYTES *bytes, unsigned char **data, int32_t *length);

/* item-list codec over ASN.1 programs (32-bit instruction words ending with 0) */
int r_asn1_decode_items(const uint32_t *program, R_ITEM_LIST *list, const unsigned char *data, size_t length,
                        size_t *consumed, R_MEM *mem);
/* The same over the first element of the data only, which must be strict
 * DER (definite, shortest lengths); malformed input and a program that
 * does not match give R_ERROR_BAD_DATA, and *consumed the element's size. */
int r_asn1_decode_items_der(const uint32_t *program, R_ITEM_LIST *list, const unsigned char *data, size_t length,
                            size_t *consumed, R_MEM *mem);
int r_asn1_encode_items(const uint32_t *program, R_ITEM_LIST *list, unsigned char *out, size_t *length, size_t size,
                        R_MEM *mem);

/* structure coders */
int r_attr_set_encode(R_ITEM_LIST *list, unsigned char *out, size_t *length, size_t size);
int r_attr_encode(R_ITEM_LIST *list, unsigned char *out, size_t *length, size_t size);
int r_attr_decode(R_ITEM_LIST *list, const unsigned char *data, size_t length, size_t *consumed);
int r_attr_set_decode(R_ITEM_LIST *list, const unsigned char *data, size_t length, size_t *consumed);
int r_aki_decode(R_ITEM_LIST *list, const unsigned char *data, size_t length, size_t *consumed);
const uint32_t *r_cms_aed_decode_program(void);
const uint32_t *r_cms_aed_encode_program(void);
const uint32_t *r_cms_content_info_encode_program(void);
const uint32_t *r_cms_ktri_decode_program(void);
const uint32_t *r_cms_ktri_encode_program(void);
const uint32_t *r_cms_kekri_decode_program(void);
const uint32_t *r_cms_kekri_encode_program(void);

/* attribute lists (R_PTR_STACK of attribute entries) as DER SET OF Attribute */
int r_attr_list_encode(R_PTR_STACK *list, R_MEM *mem, unsigned char *out, size_t *length, int sort, int ctx_tag);
int r_attr_list_decode(const unsigned char *data, size_t length, R_MEM *mem, int kind, R_PTR_STACK *list);

/* Calls on CMS objects (method tables of kind 2, signed data): the
 * signature check (control 118) with {data, value, second value} and the
 * signers' chain check (control 117) with {data, value, second value, third
 * value} through the control slot (10011 for an object of another kind or
 * without the slot); the entry at an index (information 2004) and the number
 * of entries (information 2010) through slot 3. */
#define R_CMS_OBJ_KIND 2
#define R_CMS_OBJ_CTRL_VERIFY_CHAINS 117
#define R_CMS_OBJ_CTRL_VERIFY 118
#define R_CMS_INFO_ENTRY 2004
#define R_CMS_INFO_ENTRY_COUNT 2010
typedef struct r_cms_obj_verify_arg_st {
    const void *data;
    int32_t value;
    int32_t value2;
} R_CMS_OBJ_VERIFY_ARG;
typedef struct r_cms_obj_chain_arg_st {
    const void *data;
    int32_t value;
    int32_t value2;
    int32_t value3;
} R_CMS_OBJ_CHAIN_ARG;
typedef struct r_cms_entry_arg_st {
    int32_t index;
    void *out;
} R_CMS_ENTRY_ARG;
int r_cms_obj_verify(void *obj, const void *data, int32_t value, int32_t value2);
int r_cms_obj_verify_chains(void *obj, const void *data, int32_t value, int32_t value2, int32_t value3);
int r_cms_obj_get_entry(void *obj, int32_t index, void **out);
int r_cms_obj_entry_count(void *obj, int32_t *count);

#ifdef __cplusplus
}
#endif

#endif
