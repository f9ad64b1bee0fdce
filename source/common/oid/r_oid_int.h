/*
 * Object-identifier tables: the toolkit's internal calls.
 */
#ifndef HALV_R_OID_INT_H
#define HALV_R_OID_INT_H

#include "r_oid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* the constant tables */
const R_OID_TABLE *r_oid_table_master(void);

const R_OID_TABLE *r_oid_table_ciphers(void);

const R_OID_TABLE *r_oid_table_digests(void);

const R_OID_TABLE *r_oid_table_macs(void);

const R_OID_TABLE *r_oid_table_signatures(void);

const R_OID_TABLE *r_oid_table_kdfs(void);

const R_OID_TABLE *r_oid_table_key_transport(void);

const R_OID_TABLE *r_oid_table_asym_enc(void);

const R_OID_TABLE *r_oid_table_oaep_params(void);

const R_OID_TABLE *r_oid_table_ec_fields(void);

const R_OID_TABLE *r_oid_table_curves(void);

const R_OID_TABLE *r_oid_table_extensions(void);

const R_OID_TABLE *r_oid_table_cms_types(void);

const R_OID_TABLE *r_oid_table_attributes(void);

const R_ALG_NAME *r_alg_name_table(void);

const R_ALG_NAME *r_name_attr_table(void);

const R_SIG_ALG_ROW *r_sig_alg_table(void);

const R_KEY_LEN_ROW *r_key_len_table(void);

/* lookups */
int r_oid_table_find(const R_OID_TABLE *table, const unsigned char *der, int32_t len, const R_OID_ENTRY **out);

int r_item_list_find_id(const R_OID_TABLE *table, int32_t number, const R_OID_ENTRY **out);

/* The object number of the entry with these DER contents; 10008 when the
 * table has none. */
int r_oid_table_id_of(const R_OID_TABLE *table, const unsigned char *der, int32_t len, int32_t *number);
/* The first (short) name of an object number in the master table; 10008
 * when the number has no entry. */
int r_id_name_of(int32_t number, const char **name);
/* The object number of a name, compared without regard to case with the
 * short and long names of every master-table entry; 10008 when none. */
int r_oid_name_to_id(const char *text, int32_t *number);

int r_item_list_get_len(const R_OID_TABLE *table, const unsigned char *der, int32_t len, int32_t *number);

int r_oid_table_der_by_number(const R_OID_TABLE *table, int32_t number, const unsigned char **der, int32_t *len);

int r_oid_table_name_by_number(const R_OID_TABLE *table, int32_t number, const char **long_name);

int r_oid_equals(const R_OID_ENTRY *entry, const unsigned char *bytes, int32_t len);

int r_oid_get_der(const R_OID_ENTRY *entry, const unsigned char **bytes, int32_t *len);

int r_oid_get_number(const R_OID_ENTRY *entry, int32_t *number);

int r_oid_cipher_number(const unsigned char *bytes, int32_t len, int32_t *number);

int r_cms_content_type_number(const unsigned char *bytes, int32_t len, int32_t *number);

int r_cms_content_type_der(int32_t number, const unsigned char **der, int32_t *len);

int r_ext_name_by_number(int32_t number, const char **long_name);

int r_oid_der_by_number(int32_t number, const unsigned char **der, int32_t *len);

const char *r_alg_table_find_name(const R_ALG_NAME *table, int32_t id, int kind, const char *def);

/* signature algorithms split into digest and scheme; r_sig_alg_table_find
 * returns the signature id of the row found, or 10011 (key type -1) */
int r_sig_alg_table_find(int32_t signature, int32_t *digest, int32_t *scheme, int32_t *key_type);

int r_sig_alg_from_parts(void *reserved, int32_t digest, int32_t scheme, int32_t *signature);

int r_sig_alg_to_parts(void *reserved, int32_t signature, int32_t *digest, int32_t *scheme);

int r_sig_alg_map(int32_t signature, int32_t *digest, int32_t *scheme, int32_t *key_type);

/* An operation object whose get-info (slot 3 of its method table) answers
 * 801 (class, must be 6) and 802 (algorithm). */
int r_sig_obj_alg_parts(void *object, int32_t *digest, int32_t *scheme, int32_t *key_type);

#ifdef __cplusplus
}
#endif

#endif
