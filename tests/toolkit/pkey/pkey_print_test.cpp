// Keys as text and C source: the readable field dump, the EC layout, the C
// function, field-by-field, array and bare hex forms.
#include "toolkit/pkey/pkey_test_util.h"

using namespace pkeytest;

namespace {

class PkeyPrint : public KeyFixture {
protected:
    // Prints into a memory BIO and returns what the BIO holds. With st null the status must be 0
    // and the helper checks it itself; a caller that expects a refusal passes st, which turns that
    // check off and hands the status back.
    std::string print(R_PKEY* k, int format, const char* name, int* st = nullptr) {
        biotest::BioRef out(R_BIO_new_mem());
        const int s = R_PKEY_print(out.get(), k, format, name);
        if (st)
            *st = s;
        else
            EXPECT_EQ(s, 0);
        return biotest::held(out.get());
    }
    // ASSERT_EQ in a void helper leaves the helper, not the calling test, so after a refused field
    // the test is marked failed but still goes on to print.
    void set(R_PKEY* k, int id, const Bytes& v) {
        R_ITEM in = item_of(v);
        ASSERT_EQ(R_PKEY_set_info(k, id, &in), 0);
    }
};

TEST_F(PkeyPrint, RsaTextInItemOrder) {
    Key k(new_key(R_PKEY_TYPE_RSA));
    Bytes n(20, 0xab);
    // 20 bytes with the top bit of the first one set make the 160 bits expected below (20 * 8),
    // and they spill over one dump row: 16 bytes, then 4.
    n[0] = 0xc0;
    set(k.get(), R_PKEY_INFO_ID_RSA_MOD, n);
    set(k.get(), R_PKEY_INFO_ID_RSA_EXP, {0x01, 0x00, 0x01});
    set(k.get(), 25, {0x07});
    const std::string text = print(k.get(), R_PKEY_PRINT_TEXT, nullptr);
    // The whole text is compared, so labels, padding blanks and field order are fixed too. The
    // value stored under id 25 comes out last, as prime3.
    EXPECT_EQ(text,
              "Public Key Algorithm: RSA\n"
              "Public Key: (160 bit)\n"
              "modulus:\n"
              "    c0:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:ab:\n"
              "    ab:ab:ab:ab:\n"
              "publicExponent:\n"
              "    01:00:01:\n"
              "prime3    :\n"
              "    07:\n");
    const std::string prefixed = print(k.get(), R_PKEY_PRINT_TEXT, "> ");
    // rfind with position 0 can match at the start only, so a result of 0 means "begins with".
    EXPECT_EQ(prefixed.rfind("> Public Key Algorithm: RSA\n> Public Key: (160 bit)\n", 0), 0u);
    int st = 0;
    print(k.get(), R_PKEY_PRINT_C_FIELDS, nullptr, &st);
    EXPECT_EQ(st, R_ERROR_NOT_IMPLEMENTED) << "field-by-field C is for DSA keys only";
    print(k.get(), 4711, nullptr, &st);
    EXPECT_EQ(st, R_ERROR_NOT_IMPLEMENTED);
}

TEST_F(PkeyPrint, EcLayout) {
    Key k(new_key(R_PKEY_TYPE_ECC));
    int32_t p256 = 4122;
    ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_NAMED_PARAMS, &p256), 0);
    set(k.get(), R_PKEY_INFO_ID_EC_PRIVATE, {0x01, 0x02});
    const std::string text = print(k.get(), R_PKEY_PRINT_TEXT, nullptr);
    EXPECT_NE(text.find("field element bits: 256\n"), std::string::npos);
    // The private value was set and the public one was not, so one is dumped and the other
    // reported as UNKNOWN.
    EXPECT_NE(text.find("public key: UNKNOWN\nprivate key:\n    01:02:\n"), std::string::npos);
    EXPECT_NE(text.find("named curve type: 4122"), std::string::npos);
}

TEST_F(PkeyPrint, CForms) {
    // Four DSA fields are set and the private value is left out, hence the count of four set_info
    // calls below.
    Key k(new_key(R_PKEY_TYPE_DSA));
    set(k.get(), R_PKEY_INFO_ID_DSA_PRIME, {0x00, 0x8b});
    set(k.get(), R_PKEY_INFO_ID_DSA_SUBPRIME, {0x0b});
    set(k.get(), R_PKEY_INFO_ID_DSA_BASE, {0x02});
    set(k.get(), R_PKEY_INFO_ID_DSA_PUB_KEY, {0x05});
    const std::string fields = print(k.get(), R_PKEY_PRINT_C_FIELDS, "make_key");
    EXPECT_EQ(fields.rfind("int make_key(R_LIB_CTX *lib_ctx, R_MEM *mem, R_PKEY **pkey)\n{\n", 0), 0u);
    // The stored bytes are written as they are: the 0x00 in front of 0x8b stays.
    EXPECT_NE(fields.find("    static const unsigned char pkey_prime[] =\n    {\n        0x00,0x8b,\n    };\n"),
              std::string::npos)
        << fields;
    EXPECT_NE(fields.find("    ret = R_PKEY_new_ef(ctx, mem, R_PKEY_TYPE_DSA, pkey);\n"), std::string::npos);
    size_t calls = 0;
    for (size_t at = fields.find("R_PKEY_set_info("); at != std::string::npos;
         at = fields.find("R_PKEY_set_info(", at + 1))
        ++calls;
    EXPECT_EQ(calls, 4u) << "one call per field with a name";
    EXPECT_NE(fields.find("R_PKEY_INFO_ID_DSA_PUB_KEY, &item);"), std::string::npos);

    // With no name given the function is called get_pkey and its array get_pkey_data. The match
    // stops at the bracket, since the array size depends on the encoded length.
    const std::string fn = print(k.get(), R_PKEY_PRINT_C_FUNCTION, nullptr);
    EXPECT_EQ(
        fn.rfind("R_PKEY *get_pkey(R_LIB_CTX *lib_ctx, R_MEM *mem)\n{\n    static const unsigned char get_pkey_data[",
                 0),
        0u)
        << fn;
    EXPECT_NE(fn.find("    R_PKEY_from_binary_ef(ctx, mem, R_PKEY_FL_DEFAULT, R_PKEY_TYPE_DSA,\n"
                      "        sizeof(get_pkey_data), get_pkey_data,\n"),
              std::string::npos);
    const std::string arr = print(k.get(), R_PKEY_PRINT_C_ARRAY, nullptr);
    EXPECT_EQ(arr.rfind("static unsigned char pkey_data[", 0), 0u);
    const std::string hex = print(k.get(), R_PKEY_PRINT_HEX, nullptr);
    // 0x30 is the DER SEQUENCE tag that opens the encoded key.
    EXPECT_EQ(hex.rfind("    0x30,", 0), 0u) << hex;
}

}  // namespace
