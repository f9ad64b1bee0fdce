// The small helpers of the key codecs against the openssl tool: EC domain
// parameters moved between keys and item lists, a key written in the form
// it was read in, and the encryption settings of a private key as one
// record, written as encrypted PKCS#8 that openssl opens.
#include "toolkit/pkey/pkey_test_util.h"

#include "crypto_kernel/core/r_item_int.h"
#include "source/common/oid/r_oid_int.h"
#include "source/common/pkey/r_pkey_int.h"

#include <cstring>

using namespace pkeytest;

namespace {

// Adds to KeyFixture what these tests share: reading a key file through a memory BIO, and looking
// into an item list by sub-id within the EC group, so that items can be compared byte for byte
// with files openssl wrote.
class PkeyUtilities : public KeyFixture {
public:
    // Returns the status instead of asserting, so the calling test decides whether to stop. The
    // key type is left open (R_PKEY_TYPE_ANY); pem false passes no flag, which is how the DER
    // files are read.
    int read(const std::string& path, bool pem, Key* key) {
        biotest::BioRef in(mem_bio(read_file(path)));
        return R_PKEY_from_bio(in.get(), ctx, nullptr, R_PKEY_PART_ALL, R_PKEY_TYPE_ANY, pem ? R_PKEY_FL_PEM : 0,
                               key->out());
    }
    // An absent item and a record without data both come back as empty Bytes. len is written as
    // soon as a record is found and left alone otherwise, so a caller that presets it to -1 can
    // tell the two apart.
    static Bytes item_bytes(R_ITEM_LIST* l, int sub_id, int32_t* len = nullptr) {
        R_ITEM_RECORD* rec = nullptr;
        if (r_item_list_find(l, R_PKEY_GROUP_EC, sub_id, nullptr, &rec, 0) != 0) return Bytes();
        if (len) *len = rec->len;
        if (!rec->data) return Bytes();
        const auto* p = static_cast<const unsigned char*>(rec->data);
        return Bytes(p, p + rec->len);
    }
    // Goes by the status of the search alone, because item_bytes gives the same empty result for
    // an absent item and for one that carries just a length.
    static bool has_item(R_ITEM_LIST* l, int sub_id) {
        R_ITEM_RECORD* rec = nullptr;
        return r_item_list_find(l, R_PKEY_GROUP_EC, sub_id, nullptr, &rec, 0) == 0;
    }
    TempDir dir;
};

// Answers true to the public_cctx hook of the base fixture for the encrypted PKCS#8 test; the
// tests on PkeyUtilities keep the answer KeyFixture gives.
class PkeyUtilitiesPublic : public PkeyUtilities {
protected:
    bool public_cctx() override { return true; }
};

// Takes the length from the string, so zero bytes inside a DER file survive the conversion.
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Named curves travel as the curve identifier (item (24, 8)), explicit ones
// as their ECParameters (item (24, 2)); both equal what openssl writes, and
// both make a key with the same parameters again.
TEST_F(PkeyUtilities, EcParametersToAndFromItems) {
    // Two curves over prime fields and one over a binary field, whose explicit ECParameters are
    // built differently.
    for (const char* curve : {"prime256v1", "secp384r1", "sect283k1"}) {
        SCOPED_TRACE(curve);
        const std::string key = dir.file(std::string(curve) + ".pem"), expl = dir.file(std::string(curve) + "e.pem");
        const std::string oid = dir.file("oid.der"), params = dir.file("params.der");
        ASSERT_TRUE(openssl(std::string("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:") + curve + " -out " + key));
        ASSERT_TRUE(openssl("ec -param_enc explicit -in " + key + " -out " + expl));
        ASSERT_TRUE(openssl(std::string("ecparam -name ") + curve + " -outform DER -out " + oid));
        ASSERT_TRUE(
            openssl(std::string("ecparam -name ") + curve + " -param_enc explicit -outform DER -out " + params));
        const Bytes oid_der = as_bytes(read_file(oid));
        // Guards the begin() + 2 below, which needs at least two bytes.
        ASSERT_GT(oid_der.size(), 2u);
        // The item holds the identifier's contents without its DER tag and length byte. For
        // prime256v1 openssl writes 10 bytes, of which the last 8 are compared.
        const Bytes oid_contents(oid_der.begin() + 2, oid_der.end());

        Key named, explicit_key;
        ASSERT_EQ(read(key, true, &named), 0);
        ASSERT_EQ(read(expl, true, &explicit_key), 0);
        {
            // Each block has its own list, so an item left by one export cannot satisfy the checks
            // of the next.
            List l(mem);
            ASSERT_EQ(ri_ec_params_to_items(named.get(), l.l, 0), 0);
            EXPECT_EQ(item_bytes(l.l, R_EC_ITEM_CURVE_OID), oid_contents);
            EXPECT_FALSE(has_item(l.l, R_EC_ITEM_EXPLICIT)) << "a named curve writes no explicit parameters";
            // A new key that gets its parameters from the list alone; a matching curve id
            // therefore shows that the items were enough.
            Key back(new_key(R_PKEY_TYPE_ECC));
            ASSERT_EQ(ri_ec_params_from_items(back.get(), l.l, 0), 0);
            int32_t want = 0, got = 0;
            ASSERT_EQ(R_PKEY_get_info(named.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &want), 0);
            ASSERT_EQ(R_PKEY_get_info(back.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &got), 0);
            EXPECT_EQ(got, want);
        }
        {
            List l(mem);
            ASSERT_EQ(ri_ec_params_to_items(explicit_key.get(), l.l, 0), 0);
            EXPECT_FALSE(has_item(l.l, R_EC_ITEM_CURVE_OID));
            EXPECT_EQ(item_bytes(l.l, R_EC_ITEM_EXPLICIT), as_bytes(read_file(params)));
            Key back(new_key(R_PKEY_TYPE_ECC));
            ASSERT_EQ(ri_ec_params_from_items(back.get(), l.l, 0), 0);
            // Exporting just the parameters in the traditional format gives the bare ECParameters,
            // the same bytes that ecparam wrote.
            EXPECT_EQ(key_der(back.get(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PARAMS), read_file(params));
            int32_t curve_id = 0;
            // The parameters are those of a known curve, yet a key built from the explicit item
            // reports no curve id.
            EXPECT_EQ(R_PKEY_get_info(back.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &curve_id), R_ERROR_NOT_FOUND);
        }
        {
            List l(mem);
            // With 1 as the last argument the export records the length and no data, the sizing
            // pass before a real export.
            ASSERT_EQ(ri_ec_params_to_items(explicit_key.get(), l.l, 1), 0);
            // Starts at a value no length can have, so an absent item would fail the size check
            // below.
            int32_t len = -1;
            EXPECT_TRUE(item_bytes(l.l, R_EC_ITEM_EXPLICIT, &len).empty()) << "the length alone";
            EXPECT_EQ(len, static_cast<int32_t>(read_file(params).size()));
        }
    }
}

TEST_F(PkeyUtilities, EcParametersFromItemsRefusesWhatItCannotRead) {
    Key k(new_key(R_PKEY_TYPE_ECC));
    {
        List l(mem);
        EXPECT_EQ(ri_ec_params_from_items(k.get(), l.l, 0), R_ERROR_NOT_FOUND);
        // The same empty list is accepted when the last argument is 1: the parameters are then
        // optional.
        EXPECT_EQ(ri_ec_params_from_items(k.get(), l.l, 1), 0);
    }
    struct Case {
        const char* what;
        int sub_id;
        std::string hex;
    };
    const Case cases[] = {
        {"an identifier of no curve", R_EC_ITEM_CURVE_OID, "2a864886f70d010101"},
        {"parameters cut short", R_EC_ITEM_EXPLICIT, "3081f7020101302c06072a8648ce3d0101"},
        {"parameters with bytes after them", R_EC_ITEM_EXPLICIT, "06082a8648ce3d03010700"},
        {"parameters of the wrong structure", R_EC_ITEM_EXPLICIT, "020101"},
    };
    // Each case gets a fresh list and a fresh key, so nothing from an earlier case can decide the
    // result. Any status but 0 passes, since the cases fail for different reasons.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List l(mem);
        const Bytes v = from_hex(c.hex);
        ASSERT_EQ(
            r_item_list_add(l.l, R_PKEY_GROUP_EC, c.sub_id, 0, v.data(), static_cast<int32_t>(v.size()), R_ITEM_COPY),
            0);
        Key fresh(new_key(R_PKEY_TYPE_ECC));
        EXPECT_NE(ri_ec_params_from_items(fresh.get(), l.l, 0), 0);
    }
}

// A key is written in the format kind its information 2046 names
// (traditional when it names none), whichever part it holds.
TEST_F(PkeyUtilities, KeysAreWrittenInTheirOwnFormatKind) {
    const std::string key = dir.file("key.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    struct Form {
        const char* name;
        const char* args;  // openssl arguments that write the form as DER from key.pem
        int format;        // -1: none set
    };
    // The third form runs the same openssl command as the second but leaves the format unset, so
    // the default must give the same bytes as the traditional format set by hand.
    for (const Form& f :
         {Form{"pkcs8", "pkcs8 -topk8 -nocrypt -outform DER", R_PKEY_FORMAT_PKCS8},
          Form{"sec1", "ec -outform DER", R_PKEY_FORMAT_TRADITIONAL}, Form{"sec1 by default", "ec -outform DER", -1},
          Form{"spki", "pkey -pubout -outform DER", R_PKEY_FORMAT_PUBLIC_KEY_INFO}}) {
        SCOPED_TRACE(f.name);
        const std::string der = dir.file("form.der");
        ASSERT_TRUE(openssl(std::string(f.args) + " -in " + key + " -out " + der));
        Key k;
        ASSERT_EQ(read(der, false, &k), 0);
        if (f.format >= 0) {
            ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_FORMAT, &f.format), 0);
        }
        // A null buffer with capacity 0 asks for the size. The calls after it try one byte less,
        // which must be refused, and then exactly n.
        unsigned int n = 0;
        ASSERT_EQ(ri_pkey_to_binary_own(k.get(), 0, nullptr, &n), 0);
        Bytes out(n);
        // Keeps n - 1 a real, non-zero capacity; with n at 0 the unsigned subtraction would wrap
        // to a huge one.
        ASSERT_GT(n, 1u);
        // Separate from n, so that the refused call cannot change the capacity used by the next
        // one.
        unsigned int short_len = 0;
        EXPECT_EQ(ri_pkey_to_binary_own(k.get(), n - 1, out.data(), &short_len), R_ERROR_BUFFER_TOO_SMALL);
        ASSERT_EQ(ri_pkey_to_binary_own(k.get(), n, out.data(), &n), 0);
        EXPECT_EQ(out, as_bytes(read_file(der)));
    }
    EXPECT_EQ(ri_pkey_to_binary_own(nullptr, 0, nullptr, nullptr), R_ERROR_NULL_ARG);
}

// The settings record chooses the cipher, the PRF, the salt, the count and
// the password of encrypted PKCS#8; openssl opens what is written and names
// the same choices.
TEST_F(PkeyUtilitiesPublic, EncryptionSettingsRecordDrivesEncryptedPkcs8) {
    const std::string key = dir.file("key.pem");
    ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
    Key k;
    ASSERT_EQ(read(key, true, &k), 0);
    R_PKEY_ENC_SETTINGS none;
    // Filled with a non-zero pattern, so the zeros and nulls checked below must have been written
    // by the call and cannot be left-over memory.
    std::memset(&none, 0x5a, sizeof none);
    ASSERT_EQ(ri_pkey_encset_get(k.get(), &none), 0);
    EXPECT_EQ(none.password_len, 0u);
    EXPECT_EQ(none.salt_len, 0u);
    EXPECT_EQ(none.iterations, 0);
    EXPECT_EQ(none.cipher, nullptr);
    EXPECT_EQ(none.prf, nullptr);

    struct Case {
        int32_t cipher;
        int32_t prf;
        const char* cipher_text;  // as openssl asn1parse names them
        const char* prf_text;
    };
    // Both passes use the same key, so the second one also shows that new settings replace the
    // earlier ones.
    for (const Case& c :
         {Case{142, 246, "aes-128-cbc", "hmacWithSHA256"}, Case{150, 287, "aes-256-cbc", "hmacWithSHA512"}}) {
        SCOPED_TRACE(c.cipher_text);
        // The last byte comes from the cipher id, 142 or 150, so the passes have different salts.
        // Braces refuse the narrowing from int32_t without the cast.
        unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<unsigned char>(c.cipher)};
        static const char kPass[] = "settings pass";
        R_PKEY_ENC_SETTINGS s{};
        // Leaves out the terminating zero: 13 bytes of password.
        s.password_len = sizeof kPass - 1;
        s.password = reinterpret_cast<unsigned char*>(const_cast<char*>(kPass));
        s.salt_len = sizeof salt;
        s.salt = salt;
        s.iterations = 3001;
        // cipher and prf are pointers found in the master table by id. The comparisons further
        // down are of pointers, so the key must hand back the same table entries.
        ASSERT_EQ(r_item_list_find_id(r_oid_table_master(), c.cipher, &s.cipher), 0);
        ASSERT_EQ(r_item_list_find_id(r_oid_table_master(), c.prf, &s.prf), 0);
        ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_PBE_SETTINGS, &s), 0);

        R_PKEY_ENC_SETTINGS got;
        ASSERT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_PBE_SETTINGS, &got), 0);
        EXPECT_EQ(Bytes(got.password, got.password + got.password_len), as_bytes(kPass));
        EXPECT_EQ(Bytes(got.salt, got.salt + got.salt_len), Bytes(salt, salt + sizeof salt));
        EXPECT_EQ(got.iterations, 3001);
        EXPECT_EQ(got.cipher, s.cipher);
        EXPECT_EQ(got.prf, s.prf);

        const std::string enc = dir.file("enc.der"), plain = dir.file("plain.der"), want = dir.file("want.der");
        write_file(enc, key_der(k.get(), R_PKEY_FORMAT_PKCS8_ENCRYPTED, R_PKEY_PART_PRIVATE));
        // The password contains a space, so the argument is quoted to reach openssl as one word.
        ASSERT_TRUE(
            openssl("pkcs8 -inform DER -outform DER -passin 'pass:settings pass' -in " + enc + " -out " + plain));
        // both through openssl's own writer, so that only the key counts
        const std::string again = dir.file("again.der");
        ASSERT_TRUE(openssl("pkey -inform DER -outform DER -in " + plain + " -out " + again));
        ASSERT_TRUE(openssl("pkey -outform DER -in " + key + " -out " + want));
        EXPECT_EQ(read_file(again), read_file(want)) << "openssl opens the key with the record's password";
        const std::string listing = dir.file("listing.txt");
        // With -out, asn1parse writes the DER there, which is thrown away; the listing goes to
        // standard output and is caught in the file.
        ASSERT_TRUE(openssl("asn1parse -inform DER -in " + enc + " -out /dev/null > " + listing));
        const std::string text = read_file(listing);
        EXPECT_NE(text.find(c.cipher_text), std::string::npos) << text;
        EXPECT_NE(text.find(c.prf_text), std::string::npos) << text;
        // asn1parse prints integers in hexadecimal: 0x0BB9 is 11 * 256 + 185 = 3001.
        EXPECT_NE(text.find(":0BB9"), std::string::npos) << "3001 iterations\n" << text;
        // The salt stands unencrypted among the parameters, so its 8 bytes can be searched for in
        // the raw file.
        EXPECT_NE(read_file(enc).find(std::string(reinterpret_cast<char*>(salt), sizeof salt)), std::string::npos);
    }
}

}  // namespace
