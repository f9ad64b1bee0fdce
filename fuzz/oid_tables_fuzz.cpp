// Fuzz target for the object-identifier and algorithm tables: DER contents
// to entry and object number, object number to DER and long name, the
// algorithm-name and name-attribute tables and the signature table.
//
// Input: the first byte chooses what is exercised, the rest is the payload.
//   0  the payload as the DER contents of an object identifier;
//   1  an object number (4 bytes, big-endian);
//   2  an algorithm id (4 bytes) and a kind (1 byte) for the name tables;
//   3  a signature id, digest and scheme (4 bytes each).
//
// Invariants checked on every input, over every table:
// - the bisection finds an entry exactly when a linear walk finds one with
//   the same DER contents, and the entry found is also the master table's;
// - an entry's number leads back, by number, to an entry of that number
//   that is no alias, whose DER leads again to that number;
// - the fixed-table wrappers agree with the lookups on their tables;
// - the two kinds of a name lookup come from one row, and a name
//   attribute's DER names its attribute in the master table;
// - a signature split into digest and scheme and joined again gives a
//   signature of the same parts and key type.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto_kernel/core/r_error_int.h"
#include "source/common/oid/r_oid_int.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Table {
    const R_OID_TABLE* (*get)(void);
};

const Table k_tables[] = {
    {r_oid_table_master},      {r_oid_table_ciphers},    {r_oid_table_digests},       {r_oid_table_macs},
    {r_oid_table_signatures},  {r_oid_table_kdfs},       {r_oid_table_key_transport}, {r_oid_table_asym_enc},
    {r_oid_table_oaep_params}, {r_oid_table_ec_fields},  {r_oid_table_curves},        {r_oid_table_extensions},
    {r_oid_table_cms_types},   {r_oid_table_attributes},
};

int32_t load_be32(const uint8_t* p) {
    return (int32_t)(((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3]);
}

bool same_der(const R_OID_ENTRY* e, const uint8_t* der, size_t len) {
    return (size_t)e->der_len == len && (len == 0 || memcmp(e->der, der, len) == 0);
}

// The first entry with this number that is no alias, by a plain walk.
const R_OID_ENTRY* walk_number(const R_OID_TABLE* t, int32_t number) {
    for (int32_t i = 0; i < t->count; i++)
        if (t->entries[i]->number == number && (t->entries[i]->flags & R_OID_FLAG_ALIAS) == 0) return t->entries[i];
    return nullptr;
}

// Number to entry, DER and long name; the DER found leads to the number.
void check_number(const R_OID_TABLE* t, int32_t number) {
    const R_OID_ENTRY* e = nullptr;
    const int st = r_item_list_find_id(t, number, &e);
    const R_OID_ENTRY* walked = walk_number(t, number);
    check((st == 0) == (walked != nullptr));
    const unsigned char* der = nullptr;
    int32_t len = -1;
    const char* name = nullptr;
    if (st != 0) {
        check(st == R_ERROR_NOT_FOUND);
        check(r_oid_table_der_by_number(t, number, &der, &len) == R_ERROR_NOT_FOUND);
        check(r_oid_table_name_by_number(t, number, &name) == R_ERROR_NOT_FOUND);
        return;
    }
    check(e == walked);
    check(r_oid_table_der_by_number(t, number, &der, &len) == 0);
    check(der == e->der && len == e->der_len && len > 0);
    check(r_oid_table_name_by_number(t, number, &name) == 0 && name == e->long_name);
    int32_t back = 0;
    check(r_item_list_get_len(t, der, len, &back) == 0 && back == number);
}

// DER contents to entry and number, and back.
void check_der(const R_OID_TABLE* t, const uint8_t* der, size_t size) {
    const int32_t len = (int32_t)size;
    const R_OID_ENTRY* e = nullptr;
    const int st = r_oid_table_find(t, der, len, &e);
    const R_OID_ENTRY* walked = nullptr;
    for (int32_t i = 0; i < t->count && walked == nullptr; i++)
        if (same_der(t->entries[i], der, size)) walked = t->entries[i];
    int32_t number = -1;
    const int nst = r_item_list_get_len(t, der, len, &number);
    if (st != 0) {
        check(st == R_ERROR_NOT_FOUND && walked == nullptr);
        check(nst == R_ERROR_NOT_FOUND);
        return;
    }
    check(e == walked);
    check(r_oid_equals(e, der, len) == 1);
    const unsigned char* got = nullptr;
    int32_t got_len = 0;
    check(r_oid_get_der(e, &got, &got_len) == 0 && same_der(e, got, (size_t)got_len) && got_len == len);
    int32_t n = 0;
    check(r_oid_get_number(e, &n) == 0 && n == e->number);
    check(nst == 0 && number == e->number);
    // every table's entries are the master table's
    const R_OID_ENTRY* m = nullptr;
    check(r_oid_table_find(r_oid_table_master(), der, len, &m) == 0 && m == e);
    // by number: the entry itself, or for an alias the preferred one
    const R_OID_ENTRY* pref = nullptr;
    if ((e->flags & R_OID_FLAG_ALIAS) == 0) {
        check(r_item_list_find_id(t, e->number, &pref) == 0 && pref == e);
    } else if (r_item_list_find_id(t, e->number, &pref) == 0) {
        check(pref != e && pref->number == e->number && (pref->flags & R_OID_FLAG_ALIAS) == 0);
    }
    check_number(t, e->number);
}

void fuzz_der(const uint8_t* data, size_t size) {
    for (const Table& t : k_tables) check_der(t.get(), data, size);
    // the fixed-table wrappers
    const int32_t len = (int32_t)size;
    int32_t a = -1, b = -1;
    int sa = r_oid_cipher_number(data, len, &a);
    int sb = r_item_list_get_len(r_oid_table_ciphers(), data, len, &b);
    check(sa == sb && (sa != 0 || a == b));
    sa = r_cms_content_type_number(data, len, &a);
    sb = r_item_list_get_len(r_oid_table_cms_types(), data, len, &b);
    check(sa == sb && (sa != 0 || a == b));
}

void fuzz_number(int32_t number) {
    for (const Table& t : k_tables) check_number(t.get(), number);
    const unsigned char *d1 = nullptr, *d2 = nullptr;
    int32_t l1 = 0, l2 = 0;
    int s1 = r_cms_content_type_der(number, &d1, &l1);
    int s2 = r_oid_table_der_by_number(r_oid_table_cms_types(), number, &d2, &l2);
    check(s1 == s2 && (s1 != 0 || (d1 == d2 && l1 == l2)));
    s1 = r_oid_der_by_number(number, &d1, &l1);
    s2 = r_oid_table_der_by_number(r_oid_table_extensions(), number, &d2, &l2);
    check(s1 == s2 && (s1 != 0 || (d1 == d2 && l1 == l2)));
    const char *n1 = nullptr, *n2 = nullptr;
    s1 = r_ext_name_by_number(number, &n1);
    s2 = r_oid_table_name_by_number(r_oid_table_extensions(), number, &n2);
    check(s1 == s2 && (s1 != 0 || n1 == n2));
}

// The row a name lookup must find: the first with the id.
const R_ALG_NAME* first_row(const R_ALG_NAME* table, int32_t id) {
    for (const R_ALG_NAME* row = table; row->name != nullptr; row++)
        if (row->id == id) return row;
    return nullptr;
}

void fuzz_names(int32_t id, int kind) {
    static const char def[] = "default";
    for (const R_ALG_NAME* table : {r_alg_name_table(), r_name_attr_table()}) {
        const R_ALG_NAME* row = first_row(table, id);
        const char* got = r_alg_table_find_name(table, id, kind, def);
        if (row == nullptr || (kind != 1 && kind != 2))
            check(got == def);
        else
            check(got == (kind == 1 ? row->name : row->description));
        check(r_alg_table_find_name(nullptr, id, kind, def) == def);
    }
    // a name attribute's DER contents name that attribute
    const char* der = r_alg_table_find_name(r_name_attr_table(), id, 1, nullptr);
    if (der != nullptr) {
        const R_ALG_NAME* row = first_row(r_name_attr_table(), id);
        int32_t number = -1;
        check(r_item_list_get_len(r_oid_table_master(), reinterpret_cast<const unsigned char*>(der), row->length,
                                  &number) == 0);
        check(number == id);
    }
}

void fuzz_signature(int32_t signature, int32_t digest, int32_t scheme) {
    int32_t d = -1, s = -1, key = 0;
    const int st = r_sig_alg_map(signature, &d, &s, &key);
    if (st == 0) {
        check(signature != 0 && key != -1);
        int32_t d2 = -1, s2 = -1;
        check(r_sig_alg_to_parts(nullptr, signature, &d2, &s2) == 0 && d2 == d && s2 == s);
        // the parts join to the first signature of those parts: the same
        // parts and key type, though maybe another id
        int32_t joined = 0;
        check(r_sig_alg_from_parts(nullptr, d, s, &joined) == 0);
        int32_t jd = -1, js = -1, jkey = 0;
        check(r_sig_alg_map(joined, &jd, &js, &jkey) == 0);
        check(jd == d && js == s && jkey == key);
        check(r_sig_alg_table_find(signature, nullptr, nullptr, nullptr) == signature);
    } else {
        // signature 0 means "search by parts" to the table walk, so it
        // is refused before the walk
        check(st == R_ERROR_NOT_SUPPORTED && (key == -1 || signature == 0));
    }
    // joining parts given: a row of those parts, or none at all
    int32_t joined = 0;
    const int jst = r_sig_alg_from_parts(nullptr, digest, scheme, &joined);
    if (jst == 0) {
        int32_t jd = -1, js = -1;
        check(r_sig_alg_to_parts(nullptr, joined, &jd, &js) == 0);
        check(jd == digest && js == scheme);
    } else {
        check(jst == R_ERROR_NOT_SUPPORTED);
        for (const R_SIG_ALG_ROW* row = r_sig_alg_table(); row->key_type != -1; row++)
            check(row->digest != digest || row->scheme != scheme);
    }
    // a search by parts without the parts finds nothing
    int32_t none_key = 0;
    check(r_sig_alg_table_find(0, nullptr, nullptr, &none_key) == R_ERROR_NOT_SUPPORTED && none_key == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* p = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 4) {
    case 0: fuzz_der(p, n); break;
    case 1:
        if (n >= 4) fuzz_number(load_be32(p));
        break;
    case 2:
        if (n >= 5) fuzz_names(load_be32(p), (int8_t)p[4]);
        break;
    default:
        if (n >= 12) fuzz_signature(load_be32(p), load_be32(p + 4), load_be32(p + 8));
        break;
    }
    return 0;
}
