// The object-identifier tables, the algorithm-name table and the signature
// algorithm table, and the lookups over them.
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "crypto_kernel/r_ck_seam.h"
#include "r_alg_params.h"
#include "r_cr.h"
#include "source/common/oid/r_oid_int.h"

namespace {

#include "source/common/oid/oid_tables.inc"

// Translates between DER bytes, numbers, names and signature parts by searching constant arrays,
// so no set-up call has to come first. Searches by DER go through r_oid_table_find, a binary
// search that relies on the order of the entries; searches by number go through
// r_item_list_find_id, a linear scan, and thin wrappers fix the table or pick the field returned.
// Signature lookups meet in r_sig_alg_table_find, which walks its rows in either direction. DER
// and name results point into the tables, so callers must not free or change them.
const R_KEY_LEN_ROW k_key_lens[] = {
    {16, 8, 16, 230},   {24, 8, 16, 231},   {32, 8, 16, 232}, {16, 1, 1, 120010},
    {24, 1, 1, 120011}, {32, 1, 1, 120012}, {0, 0, 0, 0},
};

// The sort order of every table that r_oid_table_find searches: bytes first, then length. {55 1D}
// against {55 1D 0F} is equal over two bytes, so the shorter one sorts first and the result is -1.
int compare_der(const unsigned char *a, int32_t alen, const unsigned char *b, int32_t blen)
{
    const int32_t n = alen < blen ? alen : blen;
    // With no common bytes the contents are not read and the lengths alone decide.
    int c = n > 0 ? memcmp(a, b, (size_t)n) : 0;
    if (c != 0)
        return c;
    return alen < blen ? -1 : alen > blen ? 1 : 0;
}

}  // namespace

extern "C" {

// The tables have internal linkage, so other source files reach them through accessors like this
// one. The pointer stays valid for the whole run.
const R_OID_TABLE *r_oid_table_master(void)
{
    return &k_table_master;
}
const R_OID_TABLE *r_oid_table_ciphers(void)
{
    return &k_table_ciphers;
}
const R_OID_TABLE *r_oid_table_digests(void)
{
    return &k_table_digests;
}
const R_OID_TABLE *r_oid_table_macs(void)
{
    return &k_table_macs;
}
const R_OID_TABLE *r_oid_table_signatures(void)
{
    return &k_table_signatures;
}
const R_OID_TABLE *r_oid_table_kdfs(void)
{
    return &k_table_kdfs;
}
const R_OID_TABLE *r_oid_table_key_transport(void)
{
    return &k_table_key_transport;
}
const R_OID_TABLE *r_oid_table_asym_enc(void)
{
    return &k_table_asym_enc;
}
const R_OID_TABLE *r_oid_table_oaep_params(void)
{
    return &k_table_oaep_params;
}
const R_OID_TABLE *r_oid_table_ec_fields(void)
{
    return &k_table_ec_fields;
}
const R_OID_TABLE *r_oid_table_curves(void)
{
    return &k_table_curves;
}
const R_OID_TABLE *r_oid_table_extensions(void)
{
    return &k_table_extensions;
}
const R_OID_TABLE *r_oid_table_cms_types(void)
{
    return &k_table_cms_types;
}
const R_OID_TABLE *r_oid_table_attributes(void)
{
    return &k_table_attributes;
}
// Returned without a count: r_alg_table_find_name stops at the row whose name is null, so a new
// row must go before that one.
const R_ALG_NAME *r_alg_name_table(void)
{
    return k_alg_names;
}
const R_ALG_NAME *r_name_attr_table(void)
{
    return k_name_attributes;
}
// The end is marked by a row with key type -1, which is why no real row may use that value.
const R_SIG_ALG_ROW *r_sig_alg_table(void)
{
    return k_sig_algs;
}
const R_KEY_LEN_ROW *r_key_len_table(void)
{
    return k_key_lens;
}

// Entries must be in ascending compare_der order, or present identifiers are missed. Aliases are
// found here too, unlike in the search by number. *out is written only on a match.
int r_oid_table_find(const R_OID_TABLE *table, const unsigned char *der, int32_t len, const R_OID_ENTRY **out)
{
    if (table == nullptr || der == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    // An empty table gives hi = -1, so the loop is skipped and the result is R_ERROR_NOT_FOUND.
    // With 5 entries the first probe is index 2, then index 0 or 3.
    int32_t lo = 0, hi = table->count - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const R_OID_ENTRY *e = table->entries[mid];
        const int c = compare_der(e->der, e->der_len, der, len);
        if (c == 0) {
            *out = e;
            return 0;
        }
        // The probed entry sorts before the wanted bytes, so only the upper half can still hold
        // them.
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return R_ERROR_NOT_FOUND;
}

// The tables are ordered by DER and not by number, so each entry has to be looked at in turn.
int r_item_list_find_id(const R_OID_TABLE *table, int32_t number, const R_OID_ENTRY **out)
{
    if (table == nullptr || out == nullptr)
        return R_ERROR_NULL_ARG;
    for (int32_t i = 0; i < table->count; i++) {
        const R_OID_ENTRY *e = table->entries[i];
        // Several encodings can share one number. Skipping those flagged as aliases makes the
        // number lead back to the main encoding.
        if (e->number == number && (e->flags & R_OID_FLAG_ALIAS) == 0) {
            *out = e;
            return 0;
        }
    }
    return R_ERROR_NOT_FOUND;
}

int r_oid_table_id_of(const R_OID_TABLE *table, const unsigned char *der, int32_t len, int32_t *number)
{
    if (table == nullptr || der == nullptr || number == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_ENTRY *e = nullptr;
    int st = r_oid_table_find(table, der, len, &e);
    // On a miss the caller's number keeps its old value, so the status has to be checked first.
    if (st == 0)
        *number = e->number;
    return st;
}

int r_item_list_get_len(const R_OID_TABLE *table, const unsigned char *der, int32_t len, int32_t *number)
{
    return r_oid_table_id_of(table, der, len, number);
}

int r_id_name_of(int32_t number, const char **name)
{
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_ENTRY *e = nullptr;
    const int st = r_item_list_find_id(r_oid_table_master(), number, &e);
    // The stored pointer is passed on as it is; an entry without a short name gives success and a
    // null name.
    if (st == 0)
        *name = e->short_name;
    return st;
}

int r_oid_name_to_id(const char *text, int32_t *number)
{
    if (text == nullptr || number == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_TABLE *t = r_oid_table_master();
    for (int32_t i = 0; i < t->count; i++) {
        const R_OID_ENTRY *e = t->entries[i];
        // Either name may be null, hence the check before the compare. Aliases are not skipped
        // here, and the first match in table order wins.
        for (const char *n : {e->short_name, e->long_name}) {
            if (n != nullptr && strcasecmp(n, text) == 0) {
                *number = e->number;
                return 0;
            }
        }
    }
    return R_ERROR_NOT_FOUND;
}

int r_oid_table_der_by_number(const R_OID_TABLE *table, int32_t number, const unsigned char **der, int32_t *len)
{
    if (table == nullptr || der == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_ENTRY *e = nullptr;
    int st = r_item_list_find_id(table, number, &e);
    if (st == 0) {
        *der = e->der;
        *len = e->der_len;
    }
    return st;
}

int r_oid_table_name_by_number(const R_OID_TABLE *table, int32_t number, const char **long_name)
{
    if (table == nullptr || long_name == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_ENTRY *e = nullptr;
    int st = r_item_list_find_id(table, number, &e);
    if (st == 0)
        *long_name = e->long_name;
    return st;
}

// A yes/no answer and not a status: 1 means equal, and a null argument counts as unequal.
int r_oid_equals(const R_OID_ENTRY *entry, const unsigned char *bytes, int32_t len)
{
    if (entry == nullptr || bytes == nullptr)
        return 0;
    // The length test comes first, so memcmp never reads past the entry's own bytes.
    return entry->der_len == len && memcmp(entry->der, bytes, (size_t)len) == 0 ? 1 : 0;
}

int r_oid_get_der(const R_OID_ENTRY *entry, const unsigned char **bytes, int32_t *len)
{
    if (entry == nullptr || bytes == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    *bytes = entry->der;
    *len = entry->der_len;
    return 0;
}

int r_oid_get_number(const R_OID_ENTRY *entry, int32_t *number)
{
    if (entry == nullptr || number == nullptr)
        return R_ERROR_NULL_ARG;
    *number = entry->number;
    return 0;
}

int r_oid_cipher_number(const unsigned char *bytes, int32_t len, int32_t *number)
{
    return r_item_list_get_len(&k_table_ciphers, bytes, len, number);
}

int r_cms_content_type_number(const unsigned char *bytes, int32_t len, int32_t *number)
{
    return r_item_list_get_len(&k_table_cms_types, bytes, len, number);
}

int r_cms_content_type_der(int32_t number, const unsigned char **der, int32_t *len)
{
    return r_oid_table_der_by_number(&k_table_cms_types, number, der, len);
}

int r_ext_name_by_number(int32_t number, const char **long_name)
{
    return r_oid_table_name_by_number(&k_table_extensions, number, long_name);
}

// Searches the extension table alone; a number that is only in another table gives
// R_ERROR_NOT_FOUND.
int r_oid_der_by_number(int32_t number, const unsigned char **der, int32_t *len)
{
    return r_oid_table_der_by_number(&k_table_extensions, number, der, len);
}

// kind 1 selects the name and kind 2 the description. Any other kind, a null table or an unknown
// id gives def back, so def may be null if the caller can handle that.
const char *r_alg_table_find_name(const R_ALG_NAME *table, int32_t id, int kind, const char *def)
{
    if (table == nullptr || (kind != 1 && kind != 2))
        return def;
    for (const R_ALG_NAME *row = table; row->name != nullptr; row++) {
        if (row->id == id)
            return kind == 1 ? row->name : row->description;
    }
    return def;
}

// Works in two directions. A nonzero signature is the search key, and digest and scheme are
// outputs that may be null. With signature 0, *digest and *scheme are the search key and both
// pointers are required for a match. The return value is an id on success and an error code on a
// miss, so callers tell them apart by key type -1.
int r_sig_alg_table_find(int32_t signature, int32_t *digest, int32_t *scheme, int32_t *key_type)
{
    for (const R_SIG_ALG_ROW *row = k_sig_algs; row->key_type != -1; row++) {
        const bool hit = signature != 0 ? row->signature == signature
                                        : (digest != nullptr && scheme != nullptr && row->digest == *digest &&
                                           row->scheme == *scheme);
        if (!hit)
            continue;
        // In the reverse direction these two were inputs and already hold the row's values.
        if (signature != 0) {
            if (digest != nullptr)
                *digest = row->digest;
            if (scheme != nullptr)
                *scheme = row->scheme;
        }
        if (key_type != nullptr)
            *key_type = row->key_type;
        return row->signature;
    }
    if (key_type != nullptr)
        *key_type = -1;
    return R_ERROR_NOT_SUPPORTED;
}

int r_sig_alg_from_parts(void *reserved, int32_t digest, int32_t scheme, int32_t *signature)
{
    if (signature == nullptr)
        return R_ERROR_NULL_ARG;
    // The search takes pointers, so the parts are copied into locals. key starts at a value other
    // than -1, which only a miss stores.
    int32_t d = digest, s = scheme, key = 0;
    int r = r_sig_alg_table_find(0, &d, &s, &key);
    if (key == -1)
        return R_ERROR_NOT_SUPPORTED;
    *signature = r;
    return 0;
}

int r_sig_alg_to_parts(void *reserved, int32_t signature, int32_t *digest, int32_t *scheme)
{
    return r_sig_alg_map(signature, digest, scheme, nullptr);
}

int r_sig_alg_map(int32_t signature, int32_t *digest, int32_t *scheme, int32_t *key_type)
{
    // Zero would switch r_sig_alg_table_find to its reverse direction and make it read the output
    // parameters as search keys.
    if (signature == 0)
        return R_ERROR_NOT_SUPPORTED;
    // A local key type lets a miss be noticed even when the caller passes no key_type. On a miss
    // the caller's key_type becomes -1.
    int32_t key = -1;
    r_sig_alg_table_find(signature, digest, scheme, &key);
    if (key_type != nullptr)
        *key_type = key;
    return key == -1 ? R_ERROR_NOT_SUPPORTED : 0;
}

int r_sig_obj_alg_parts(void *object, int32_t *digest, int32_t *scheme, int32_t *key_type)
{
    if (object == nullptr || (digest == nullptr && scheme == nullptr && key_type == nullptr))
        return R_ERROR_NULL_ARG;
    int32_t cls = 0, alg = 0;
    int st = r_ctx_get_info(object, R_ALG_PARAMS_INFO_CLASS, &cls);
    if (st != 0)
        return st;
    // The class is checked before the algorithm is asked for, so the id of another kind of object
    // is never looked up as a signature.
    if (cls != R_CR_CLASS_SIGNATURE)
        return R_ERROR_BAD_TYPE;
    if ((st = r_ctx_get_info(object, R_ALG_PARAMS_INFO_ALG_ID, &alg)) != 0)
        return st;
    return r_sig_alg_map(alg, digest, scheme, key_type);
}

}  // extern "C"
