// Algorithm lookups of the certificate family by id and by OID (digests for
// certificate identifiers and MACs, signature algorithms for signed objects)
// and the reading of a DER SEQUENCE OF Extension into a new or given list.
#include "source/common/cert/src/r_cert_int.h"

#include "crypto_kernel/r_ck_seam.h"
#include "source/common/oid/r_oid_int.h"

namespace {

// not_found is used when the search itself succeeds but yields no entry; an error from the table
// search is passed on as it is. *id is written on success only.
int id_by_oid(const R_OID_TABLE *table, const unsigned char *der, unsigned int len, int32_t *id, int not_found)
{
    if (der == nullptr || id == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_ENTRY *entry = nullptr;
    const int st = r_oid_table_find(table, der, static_cast<int32_t>(len), &entry);
    if (st != R_ERROR_NONE || entry == nullptr)
        return st != R_ERROR_NONE ? st : not_found;
    *id = entry->number;
    return R_ERROR_NONE;
}

// The table writes *der directly, while the length passes through a signed local, so *len changes
// on success only.
int oid_by_id(const R_OID_TABLE *table, int32_t id, const unsigned char **der, unsigned int *len)
{
    if (der == nullptr || len == nullptr)
        return R_ERROR_NULL_ARG;
    int32_t n = 0;
    const int st = r_oid_table_der_by_number(table, id, der, &n);
    if (st == R_ERROR_NONE)
        *len = static_cast<unsigned int>(n);
    return st;
}

}  // namespace

extern "C" {

int r_cert_digest_id_by_oid(const unsigned char *der, unsigned int len, int32_t *id)
{
    const int st = id_by_oid(r_oid_table_digests(), der, len, id, R_ERROR_NOT_FOUND);
    // Digest lookups report just three outcomes: success, a null argument, or not found. Other
    // table errors are folded into R_ERROR_NOT_FOUND, unlike the signature lookups below, which
    // pass them on.
    return st == R_ERROR_NONE || st == R_ERROR_NULL_ARG ? st : R_ERROR_NOT_FOUND;
}

int r_cert_digest_oid_by_id(int32_t id, const unsigned char **der, unsigned int *len)
{
    const int st = oid_by_id(r_oid_table_digests(), id, der, len);
    return st == R_ERROR_NONE || st == R_ERROR_NULL_ARG ? st : R_ERROR_NOT_FOUND;
}

int r_cert_digest_name_by_id(int32_t id, const char **name)
{
    if (name == nullptr)
        return R_ERROR_NULL_ARG;
    const R_OID_ENTRY *entry = nullptr;
    // An entry without a short name counts as not found. On success the caller gets the table's
    // own string, not a copy.
    if (r_item_list_find_id(r_oid_table_digests(), id, &entry) != R_ERROR_NONE || entry == nullptr ||
        entry->short_name == nullptr)
        return R_ERROR_NOT_FOUND;
    *name = entry->short_name;
    return R_ERROR_NONE;
}

int r_cert_sig_alg_id_by_oid(const unsigned char *der, unsigned int len, int32_t *id)
{
    return id_by_oid(r_oid_table_signatures(), der, len, id, R_ERROR_NOT_FOUND);
}

int r_cert_sig_alg_oid_by_id(int32_t id, const unsigned char **der, unsigned int *len)
{
    return oid_by_id(r_oid_table_signatures(), id, der, len);
}

int r_ext_list_from_der(R_ITEM_LIST **list, R_MEM *mem, int share, unsigned int len, const unsigned char *data,
                        unsigned int *consumed)
{
    (void)share; /* the list keeps copies of what it reads */
    if (list == nullptr || data == nullptr || consumed == nullptr)
        return R_ERROR_NULL_ARG;
    r_der::Elem seq;
    // Read here to learn how long the element is. With 20 bytes given and a SEQUENCE header
    // announcing 3 content bytes, total() is 5: five bytes are loaded, *consumed becomes 5 and the
    // other 15 are left to the caller.
    if (r_der::read(data, len, &seq) != R_ERROR_NONE)
        return R_ERROR_BAD_DATA;
    // Remembers who made the list. On a load failure a list made here is freed and *list set back
    // to null, while a list the caller passed in stays the caller's.
    const bool made = *list == nullptr;
    if (made && (*list = r_item_list_new(mem)) == nullptr)
        return R_ERROR_ALLOC_FAILURE;
    const int st = r_ext_list_load(*list, data, seq.total());
    if (st != R_ERROR_NONE) {
        if (made) {
            r_item_list_free(*list);
            *list = nullptr;
        }
        return st;
    }
    *consumed = static_cast<unsigned int>(seq.total());
    return R_ERROR_NONE;
}

}  // extern "C"
