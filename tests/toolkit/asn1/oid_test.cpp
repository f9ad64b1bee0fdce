// The object-identifier tables: strict DER order, every entry's DER against
// openssl's encoding of its dotted form, lookups, algorithm names and the
// signature algorithm table.
#include <string.h>

#include <fstream>
#include <sstream>

#include "crypto_kernel/core/r_error_int.h"
#include "source/common/oid/r_oid_int.h"
#include "toolkit/asn1/asn1_test_util.h"

using namespace asn1test;

namespace {

// Checks the object-identifier tables and the lookups built on them. This comparison orders
// entries by their DER bytes and, where one is a prefix of the other, by length; the first test
// holds every table to that order and to the master table's own entries. The later tests take
// known identifiers through lookups by DER, number and name, then through the algorithm-name and
// signature tables. A fake operation object at the end feeds its class and algorithm numbers to
// the signature lookup.
int der_cmp(const R_OID_ENTRY* a, const R_OID_ENTRY* b) {
    // Comparing the common length alone keeps memcmp from reading past the shorter entry.
    const int32_t n = a->der_len < b->der_len ? a->der_len : b->der_len;
    int c = memcmp(a->der, b->der, (size_t)n);
    if (c != 0) return c;
    // With equal leading bytes the shorter entry sorts first: 7 bytes against 9 gives -2.
    return a->der_len - b->der_len;
}

TEST(OidTable, TablesAreInStrictDerOrder) {
    const struct {
        const char* name;
        const R_OID_TABLE* table;
        int count;
    } tables[] = {
        {"master", r_oid_table_master(), 399},
        {"ciphers", r_oid_table_ciphers(), 92},
        {"digests", r_oid_table_digests(), 15},
        {"macs", r_oid_table_macs(), 15},
        {"signatures", r_oid_table_signatures(), 39},
        {"kdfs", r_oid_table_kdfs(), 4},
        {"key transport", r_oid_table_key_transport(), 10},
        {"asym", r_oid_table_asym_enc(), 4},
        {"oaep", r_oid_table_oaep_params(), 4},
        {"ec fields", r_oid_table_ec_fields(), 5},
        {"curves", r_oid_table_curves(), 50},
        {"extensions", r_oid_table_extensions(), 50},
        {"cms", r_oid_table_cms_types(), 9},
        {"attributes", r_oid_table_attributes(), 69},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        ASSERT_EQ(t.count, t.table->count);
        // Requiring a result below zero refuses duplicates as well as misplaced entries. Starting
        // at 1 gives each step a predecessor to compare with.
        for (int i = 1; i < t.table->count; i++)
            ASSERT_LT(der_cmp(t.table->entries[i - 1], t.table->entries[i]), 0)
                << t.table->entries[i - 1]->short_name << " / " << t.table->entries[i]->short_name;
        // every entry of a subset is an entry of the master table
        for (int i = 0; i < t.table->count; i++) {
            const R_OID_ENTRY* e = nullptr;
            ASSERT_EQ(
                0, r_oid_table_find(r_oid_table_master(), t.table->entries[i]->der, t.table->entries[i]->der_len, &e));
            // The pointers are compared, not the bytes, so a subset table has to refer to the
            // master's own entry; a copy with the same DER would fail here.
            EXPECT_EQ(t.table->entries[i], e);
        }
    }
}

// tests/data/asn1/oid_der.txt holds, in DER order, what openssl encodes for
// each entry's dotted form ("number hex-DER key").
TEST(OidTable, DerMatchesOpenssl) {
    std::ifstream in(data_path("oid_der.txt"));
    ASSERT_TRUE(in.good());
    const R_OID_TABLE* master = r_oid_table_master();
    std::string line;
    // i is both the line count and the index into the master table, so line n of the data file has
    // to describe entry n. A line missing from the middle would put all later ones out of step.
    int i = 0, curves = 0, aliases = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int number;
        std::string der_hex, key;
        fields >> number >> der_hex;
        std::getline(fields, key);
        // Extraction stops right after the hex field, so the rest of the line still begins with
        // the separating space. Dropping one character removes it; substr would throw if the line
        // ended at the hex, so a key has to follow.
        key = key.substr(1);
        // Guards the index below: a data file longer than the table stops the test before it reads
        // past the entries.
        ASSERT_LT(i, master->count);
        const R_OID_ENTRY* e = master->entries[i];
        SCOPED_TRACE(key);
        EXPECT_EQ(number, e->number);
        // A key may carry a suffix from '@' on, which is not part of the short name. Without an
        // '@', find gives npos and substr keeps the whole key.
        EXPECT_EQ(key.substr(0, key.find('@')), e->short_name);
        Bytes der = hex(der_hex);
        ASSERT_GE(der.size(), 2u);
        ASSERT_EQ(0x06, der[0]);
        // openssl's encoding starts with the tag 06 and a length byte, while the table keeps the
        // contents alone, so the first two bytes are skipped. One length byte is enough for
        // contents under 128 bytes.
        EXPECT_EQ(to_hex(der.data() + 2, der.size() - 2), to_hex(e->der, e->der_len));
        // The comparison yields 0 or 1, so adding it counts the entries that have the flag set.
        curves += (e->flags & R_OID_FLAG_CURVE) != 0;
        aliases += (e->flags & R_OID_FLAG_ALIAS) != 0;
        i++;
    }
    // The loop ends quietly when the file runs out, so this count is what shows that a shortened
    // file has not left entries unchecked.
    EXPECT_EQ(399, i);
    EXPECT_EQ(40, curves);
    EXPECT_EQ(5, aliases);
}

TEST(OidTable, Lookups) {
    const R_OID_TABLE* master = r_oid_table_master();
    // These are DER contents without tag and length, the form in which the tables hold them.
    Bytes rsa = hex("2a864886f70d010101"), sha1rsa_oiw = hex("2b0e03021d"), unknown = hex("2a0304");
    int32_t number = 0;
    // Despite its name, this call takes DER contents and gives the entry's number: the nine bytes
    // of rsa yield 6.
    ASSERT_EQ(0, r_item_list_get_len(master, rsa.data(), (int32_t)rsa.size(), &number));
    EXPECT_EQ(6, number);
    // This identifier shares number 65 with the one expected from the lookup by number below, so
    // DER to number is many-to-one and going back need not return the same bytes.
    ASSERT_EQ(0, r_item_list_get_len(master, sha1rsa_oiw.data(), (int32_t)sha1rsa_oiw.size(), &number));
    EXPECT_EQ(65, number);
    // by number the preferred identifier wins over the alias
    const unsigned char* der = nullptr;
    int32_t len = 0;
    ASSERT_EQ(0, r_oid_table_der_by_number(master, 65, &der, &len));
    EXPECT_EQ("2a864886f70d010105", to_hex(der, len));
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_item_list_get_len(master, unknown.data(), (int32_t)unknown.size(), &number));
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_oid_table_der_by_number(master, 999999, &der, &len));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_oid_table_find(nullptr, rsa.data(), 9, nullptr));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_item_list_get_len(master, nullptr, 0, &number));
    // a prefix of an entry is not that entry
    const R_OID_ENTRY* e = nullptr;
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_oid_table_find(master, rsa.data(), 8, &e));  // pkcs-1 is not listed
    ASSERT_EQ(0, r_oid_table_find(master, rsa.data(), 7, &e));                  // pkcs is
    EXPECT_STREQ("pkcs", e->short_name);
    // r_oid_equals answers 1 for equal and 0 for different, unlike the status calls around it,
    // where 0 means success. Length counts too: the same bytes taken one further no longer match.
    EXPECT_EQ(1, r_oid_equals(e, rsa.data(), 7));
    EXPECT_EQ(0, r_oid_equals(e, rsa.data(), 8));
    ASSERT_EQ(0, r_oid_get_number(e, &number));
    EXPECT_EQ(2, number);

    const char* name = nullptr;
    ASSERT_EQ(0, r_ext_name_by_number(16403, &name));
    EXPECT_STREQ("X509v3 Basic Constraints", name);
    // The attribute table gives the long name for 13, whereas r_id_name_of, tested further down,
    // gives "CN" for the same number.
    ASSERT_EQ(0, r_oid_table_name_by_number(r_oid_table_attributes(), 13, &name));
    EXPECT_STREQ("commonName", name);
    ASSERT_EQ(0, r_oid_der_by_number(16419, &der, &len));
    EXPECT_EQ("551d23", to_hex(der, len));
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_oid_der_by_number(6, &der, &len));  // not an extension

    Bytes signed_data = hex("2a864886f70d010702"), aes128cbc = hex("608648016503040102");
    ASSERT_EQ(0, r_cms_content_type_number(signed_data.data(), (int32_t)signed_data.size(), &number));
    EXPECT_EQ(22, number);
    ASSERT_EQ(0, r_cms_content_type_der(312, &der, &len));
    EXPECT_EQ("2a864886f70d0109100117", to_hex(der, len));
    ASSERT_EQ(0, r_oid_cipher_number(aes128cbc.data(), (int32_t)aes128cbc.size(), &number));
    EXPECT_EQ(142, number);
    // rsa is in the master table, as shown above, yet it is refused here because the lookup is
    // confined to ciphers.
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_oid_cipher_number(rsa.data(), (int32_t)rsa.size(), &number));
    // the curve table
    Bytes p256 = hex("2a8648ce3d030107");
    ASSERT_EQ(0, r_oid_table_find(r_oid_table_curves(), p256.data(), (int32_t)p256.size(), &e));
    EXPECT_EQ(4122, e->number);
    EXPECT_STREQ("NIST_P256", e->short_name);
}

// Identifiers written by openssl are found by their DER contents, named by
// their first name, and found again by any of their names in any case.
TEST(OidTable, NamesAndIdsOfOpensslObjects) {
    struct Case {
        const char* dotted;  // what openssl encodes
        int32_t number;
        const char* first_name;
        const char* other_name;  // another spelling that finds it
    };
    const Case cases[] = {
        {"1.2.840.113549.1.1.1", 6, "rsaEncryption", "RSAENCRYPTION"},
        {"1.2.840.10045.3.1.7", 4122, "NIST_P256", "nist_p256"},
        {"2.16.840.1.101.3.4.2.1", 162, "SHA256", "sha256"},
        {"2.5.4.3", 13, "CN", "COMMONNAME"},
        {"2.16.840.1.101.3.4.1.2", 142, "AES128-CBC", "aes128-cbc"},
        {"1.2.840.113549.2.9", 246, "hmacSHA_256", "HMACSHA_256"},
        // an alternative identifier: its number names the main entry
        {"1.3.14.3.2.29", 65, "RSA-SHA1", "rsa-sha1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dotted);
        const Bytes der = openssl_genstr(std::string("OID:") + c.dotted);
        ASSERT_GE(der.size(), 3u);
        ASSERT_EQ(0x06, der[0]);
        int32_t number = 0;
        // The two header bytes are skipped and taken off the length, since the lookup expects
        // contents only.
        ASSERT_EQ(0, r_oid_table_id_of(r_oid_table_master(), der.data() + 2, (int32_t)der.size() - 2, &number));
        EXPECT_EQ(c.number, number);
        const char* name = nullptr;
        // The name is asked for by number, so an alternative identifier ends up with the name of
        // the main entry: 1.3.14.3.2.29 gives 65, and 65 gives "RSA-SHA1".
        ASSERT_EQ(0, r_id_name_of(number, &name));
        EXPECT_STREQ(c.first_name, name);
        int32_t by_name = 0;
        ASSERT_EQ(0, r_oid_name_to_id(c.other_name, &by_name));
        EXPECT_EQ(c.number, by_name);
        // Closes the circle: the name just returned has to lead back to the number it came from.
        ASSERT_EQ(0, r_oid_name_to_id(name, &by_name));
        EXPECT_EQ(c.number, by_name);
    }
    const Bytes unknown = openssl_genstr("OID:1.2.3.4.5");
    ASSERT_GE(unknown.size(), 3u);
    int32_t number = 0;
    const char* name = nullptr;
    EXPECT_EQ(R_ERROR_NOT_FOUND,
              r_oid_table_id_of(r_oid_table_master(), unknown.data() + 2, (int32_t)unknown.size() - 2, &number));
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_id_name_of(999999, &name));
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_oid_name_to_id("no such name", &number));
    EXPECT_EQ(R_ERROR_NOT_FOUND, r_oid_name_to_id("sha25", &number)) << "a prefix is no name";
    EXPECT_EQ(R_ERROR_NULL_ARG, r_oid_name_to_id(nullptr, &number));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_id_name_of(6, nullptr));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_oid_table_id_of(nullptr, unknown.data(), 1, &number));
}

TEST(OidTable, AlgorithmNames) {
    const R_ALG_NAME* t = r_alg_name_table();
    // "UNKNOWN" is a row of the table, not the fallback. The last argument, "x", is what comes
    // back on a miss, which keeps the two apart.
    EXPECT_STREQ("UNKNOWN", r_alg_table_find_name(t, 0, 1, "x"));
    EXPECT_STREQ("SHA1_RSA", r_alg_table_find_name(t, 65, 1, "x"));
    EXPECT_STREQ("PBE-SHA1-3DES", r_alg_table_find_name(t, 223, 1, "x"));
    EXPECT_STREQ("KW_RSA_KEM_KWS_AES256_KDF_SHA512", r_alg_table_find_name(t, 120054, 2, "x"));
    EXPECT_STREQ("DSA_PARAMETER_GENERATION", r_alg_table_find_name(t, 10403, 1, "x"));  // first row wins
    // The number and the argument after it have to match together: 65 is found with 1 above but
    // not with 3.
    EXPECT_STREQ("x", r_alg_table_find_name(t, 65, 3, "x"));
    EXPECT_STREQ("x", r_alg_table_find_name(t, 424242, 1, "x"));
    EXPECT_STREQ("x", r_alg_table_find_name(nullptr, 65, 1, "x"));
    int rows = 0;
    // The table carries no count; a row with a null name ends it, so the walk relies on that row
    // being there.
    for (const R_ALG_NAME* r = t; r->name != nullptr; r++) rows++;
    EXPECT_EQ(337, rows);
    // the name-attribute rows carry DER contents
    const R_ALG_NAME* attrs = r_name_attr_table();
    int n = 0;
    for (const R_ALG_NAME* r = attrs; r->name != nullptr; r++) n++;
    EXPECT_EQ(25, n);
    // A null fallback makes a miss distinguishable from a row, which the assertion below checks
    // before the pointer is read.
    const char* cn = r_alg_table_find_name(attrs, 13, 1, nullptr);
    ASSERT_NE(nullptr, cn);
    EXPECT_EQ("550403", to_hex(reinterpret_cast<const unsigned char*>(cn), 3));
}

TEST(OidTable, SignatureAlgorithms) {
    int32_t sig = 0, digest = 0, scheme = 0, key = 0;
    ASSERT_EQ(0, r_sig_alg_from_parts(nullptr, 162, 10204, &sig));
    EXPECT_EQ(234, sig);
    digest = 162;
    scheme = 10204;
    // With 0 for the signature, the search goes by the digest and scheme passed in through the
    // pointers. The signature number is the return value, and the key type comes out through the
    // last pointer.
    EXPECT_EQ(234, r_sig_alg_table_find(0, &digest, &scheme, &key));
    EXPECT_EQ(178, key);
    ASSERT_EQ(0, r_sig_alg_from_parts(nullptr, 162, 116, &sig));
    EXPECT_EQ(274, sig);
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_sig_alg_from_parts(nullptr, 162, 999, &sig));
    digest = 1;
    scheme = 2;
    // The return value carries either a signature number or an error status. On a miss the key is
    // set to -1, replacing the 178 left by the search above.
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_sig_alg_table_find(0, &digest, &scheme, &key));
    EXPECT_EQ(-1, key);
    ASSERT_EQ(0, r_sig_alg_to_parts(nullptr, 10107, &digest, &scheme));
    EXPECT_EQ(162, digest);
    EXPECT_EQ(10106, scheme);
    // The scheme pointer may be null when the caller does not want that part; the others are still
    // filled in.
    ASSERT_EQ(0, r_sig_alg_map(242, &digest, nullptr, &key));
    EXPECT_EQ(64, digest);
    EXPECT_EQ(6, key);
    EXPECT_EQ(R_ERROR_NOT_SUPPORTED, r_sig_alg_map(999, &digest, &scheme, &key));
    int rows = 0;
    // The two tables end differently: this one at a key type of -1, the key length table below at
    // a length of 0.
    for (const R_SIG_ALG_ROW* r = r_sig_alg_table(); r->key_type != -1; r++) rows++;
    EXPECT_EQ(55, rows);
    int kl = 0;
    for (const R_KEY_LEN_ROW* r = r_key_len_table(); r->key_len != 0; r++) kl++;
    EXPECT_EQ(6, kl);
}

// An operation object answering class (801) and algorithm (802).
struct FakeOp;
// Declared ahead because the table below needs its address, while its body needs FakeOp complete,
// and FakeOp in turn points to the table.
int fake_get_info(void* obj, int id, void* out);
// Mirrors the layout through which the code under test reaches an object's functions: get_info has
// to stay behind the header and two pointer slots. Those slots are null in the fake.
struct FakeOpTable {
    int32_t header;
    void* slot1;
    void* slot2;
    int (*get_info)(void*, int, void*);
};
const FakeOpTable k_fake_table = {1, nullptr, nullptr, fake_get_info};
// The table pointer comes first, so the address of the object is also the address of its table
// pointer.
struct FakeOp {
    const FakeOpTable* table;
    int32_t cls;
    int32_t alg;
};
int fake_get_info(void* obj, int id, void* out) {
    FakeOp* op = static_cast<FakeOp*>(obj);
    if (id == 801)
        *static_cast<int32_t*>(out) = op->cls;
    else if (id == 802)
        *static_cast<int32_t*>(out) = op->alg;
    else
        return R_ERROR_NOT_SUPPORTED;
    return 0;
}

TEST(OidTable, SignatureObjectParts) {
    // Algorithm 235 differs from the 234 tested above in its digest: 163 instead of 162, with the
    // same scheme 10204 and key type 178.
    FakeOp op = {&k_fake_table, 6, 235};
    int32_t digest = 0, scheme = 0, key = 0;
    ASSERT_EQ(0, r_sig_obj_alg_parts(&op, &digest, &scheme, &key));
    EXPECT_EQ(163, digest);
    EXPECT_EQ(10204, scheme);
    EXPECT_EQ(178, key);
    // The class is asked for again on each call, so changing the field is enough to have the same
    // object refused.
    op.cls = 3;
    EXPECT_EQ(R_ERROR_BAD_TYPE, r_sig_obj_alg_parts(&op, &digest, &scheme, &key));
    // Asking for none of the three parts is an error, even with an object present.
    EXPECT_EQ(R_ERROR_NULL_ARG, r_sig_obj_alg_parts(&op, nullptr, nullptr, nullptr));
    EXPECT_EQ(R_ERROR_NULL_ARG, r_sig_obj_alg_parts(nullptr, &digest, nullptr, nullptr));
}

}  // namespace
