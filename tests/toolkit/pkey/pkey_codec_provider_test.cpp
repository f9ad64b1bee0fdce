// Key codecs are resources: the writer and reader find the codec of each
// format through the key's context, and a key that names its provider is
// served by that provider's codecs alone. A second provider here offers an
// EC traditional private-key writer and reader that only mark that they ran;
// it is listed ahead of the built-in codecs, with an EC key printer that
// writes one line of its own.
#include "toolkit/pkey/pkey_test_util.h"

#include "source/common/pkey/r_pkey_int.h"

#include <cstring>

using namespace pkeytest;

namespace {

const char kTesterName[] = "Tester PROVIDER";
const R_RES_PROVIDER kTester = {0, 0, sizeof kTesterName, kTesterName, 0};
// What the tester's writer emits: an ASN.1 NULL, which no key structure is.
const unsigned char kMark[] = {0x05, 0x00};
int g_reads = 0;

int tester_encode(R_PKEY*, unsigned int size, unsigned char* buf, unsigned int* out_len) {
    *out_len = sizeof kMark;
    if (!buf) return 0;
    if (size < sizeof kMark) return R_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buf, kMark, sizeof kMark);
    return 0;
}

int tester_decode(R_PKEY*, unsigned int len, const unsigned char*, unsigned int* consumed) {
    ++g_reads;
    *consumed = len;
    return 0;
}

const R_PKEY_ENCODER kTesterEncoder = {1, tester_encode};
const R_PKEY_DECODER kTesterDecoder = {1, tester_decode};
const R_RES_ITEM kTesterOut = {R_PKEY_RES_TYPE,
                               R_PKEY_RES_PRIVATE_TO_DER,
                               R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_EC,
                               0,
                               &kTester,
                               r_res_item_method_default,
                               nullptr,
                               &kTesterEncoder};
const R_RES_ITEM kTesterIn = {R_PKEY_RES_TYPE,
                              R_PKEY_RES_PRIVATE_FROM_DER,
                              R_PKEY_CODEC_TRADITIONAL | R_PKEY_BIT_EC,
                              0,
                              &kTester,
                              r_res_item_method_default,
                              nullptr,
                              &kTesterDecoder};
const char kTesterPrint[] = "printed by the tester\n";
int tester_print(R_BIO* bio, R_PKEY*, int, const char*) { return R_BIO_printf(bio, "%s", kTesterPrint) > 0 ? 0 : 1; }
const R_PKEY_PRINTER kTesterPrinter = {1, tester_print};
const R_RES_ITEM kTesterPrintItem = {R_PKEY_RES_TYPE, R_PKEY_RES_PRINT,          R_PKEY_BIT_EC, 0,
                                     &kTester,        r_res_item_method_default, nullptr,       &kTesterPrinter};
const R_RES_ITEM* const kFirst[] = {&kCctxItem, &kTesterOut, &kTesterIn, &kTesterPrintItem, nullptr};

class PkeyCodecProvider : public KeyFixture {
protected:
    R_RES_LIST* first_list() override { return kFirst; }
    void SetUp() override {
        KeyFixture::SetUp();
        g_reads = 0;
        key_pem = dir.file("key.pem");
        ASSERT_TRUE(openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key_pem));
        ASSERT_TRUE(openssl("ec -in " + key_pem + " -outform DER -out " + dir.file("trad.der")));
        ASSERT_TRUE(openssl("pkcs8 -topk8 -nocrypt -in " + key_pem + " -outform DER -out " + dir.file("p8.der")));
        ASSERT_TRUE(openssl("pkey -pubout -in " + key_pem + " -outform DER -out " + dir.file("spki.der")));
    }
    // An EC key read from openssl's PKCS#8 (no provider named yet).
    void read_key(Key* k) {
        const std::string der = read_file(dir.file("p8.der"));
        ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ANY, static_cast<unsigned int>(der.size()),
                                        reinterpret_cast<const unsigned char*>(der.data()), nullptr, k->out()),
                  0);
    }
    static int name_provider(R_PKEY* k, const char* name) {
        if (!name) return 0;
        R_ITEM n = {static_cast<unsigned int>(std::strlen(name) + 1),
                    reinterpret_cast<unsigned char*>(const_cast<char*>(name))};
        return R_PKEY_set_info(k, R_PKEY_INFO_ID_PROVIDER, &n);
    }
    TempDir dir;
    std::string key_pem;
};

TEST_F(PkeyCodecProvider, TheNamedProvidersCodecWrites) {
    const std::string mark(reinterpret_cast<const char*>(kMark), sizeof kMark);
    struct Case {
        const char* what;
        const char* provider;  // named through information 2039; null: none
        int format, parts;
        int status;
        std::string want;  // the DER written when the status is 0
    };
    const std::string builtin = r_res_provider_default.name;
    const Case cases[] = {
        {"no provider: the first codec listed", nullptr, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE, 0, mark},
        {"the tester named", kTesterName, R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE, 0, mark},
        {"the built-in provider named", builtin.c_str(), R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE, 0,
         read_file(dir.file("trad.der"))},
        {"the built-in provider, PKCS#8", builtin.c_str(), R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE, 0,
         read_file(dir.file("p8.der"))},
        {"no provider, PKCS#8", nullptr, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE, 0, read_file(dir.file("p8.der"))},
        {"the built-in provider, public key info", builtin.c_str(), R_PKEY_FORMAT_PUBLIC_KEY_INFO, R_PKEY_PART_PUBLIC,
         0, read_file(dir.file("spki.der"))},
        {"the tester has no PKCS#8 writer", kTesterName, R_PKEY_FORMAT_PKCS8, R_PKEY_PART_PRIVATE,
         R_ERROR_NOT_SUPPORTED, ""},
        {"a provider with no codecs", "Nobody PROVIDER", R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE,
         R_ERROR_NOT_SUPPORTED, ""},
        {"a name one byte short of the tester's", "Tester PROVIDE", R_PKEY_FORMAT_TRADITIONAL, R_PKEY_PART_PRIVATE,
         R_ERROR_NOT_SUPPORTED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key k;
        read_key(&k);
        ASSERT_EQ(name_provider(k.get(), c.provider), 0);
        unsigned int len = 0;
        ASSERT_EQ(R_PKEY_to_binary(k.get(), c.format, c.parts, 0, nullptr, &len), c.status);
        if (c.status) continue;
        std::string out(len, '\0');
        ASSERT_EQ(R_PKEY_to_binary(k.get(), c.format, c.parts, len, reinterpret_cast<unsigned char*>(&out[0]), &len),
                  0);
        out.resize(len);
        EXPECT_EQ(out, c.want);
    }
}

TEST_F(PkeyCodecProvider, TheNamedProvidersCodecReads) {
    const std::string der = read_file(dir.file("trad.der"));
    struct Case {
        const char* what;
        const char* provider;
        int reads;           // the tester's reader ran
        bool private_value;  // the key holds the private value afterwards
    };
    const Case cases[] = {
        {"the tester named", kTesterName, 1, false},
        {"the built-in provider named", r_res_provider_default.name, 0, true},
        {"no provider: the first codec listed", nullptr, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_reads = 0;
        Key k(new_key(R_PKEY_TYPE_ECC));
        ASSERT_EQ(name_provider(k.get(), c.provider), 0);
        unsigned int used = 0;
        ASSERT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ECC, static_cast<unsigned int>(der.size()),
                                        reinterpret_cast<const unsigned char*>(der.data()), &used, k.out()),
                  0);
        EXPECT_EQ(used, der.size());
        EXPECT_EQ(g_reads, c.reads);
        R_ITEM priv = {0, nullptr};
        EXPECT_EQ(R_PKEY_get_info(k.get(), R_PKEY_INFO_ID_EC_PRIVATE, &priv) == 0, c.private_value);
    }
    // A provider without a reader for the form: nothing reads the key.
    g_reads = 0;
    Key k(new_key(R_PKEY_TYPE_ECC));
    ASSERT_EQ(name_provider(k.get(), "Nobody PROVIDER"), 0);
    EXPECT_EQ(R_PKEY_from_binary_ef(ctx, nullptr, 0, R_PKEY_TYPE_ECC, static_cast<unsigned int>(der.size()),
                                    reinterpret_cast<const unsigned char*>(der.data()), nullptr, k.out()),
              R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(g_reads, 0);
}

// Printing takes the printer resource of the key's type: the tester's for EC
// keys (listed first, or named), the built-in one for RSA keys and for an EC
// key naming the built-in provider.
TEST_F(PkeyCodecProvider, KeysArePrintedByThePrinterOfTheirType) {
    struct Case {
        const char* what;
        bool ec;
        const char* provider;
        bool tester;  // the tester's line is the whole output
    };
    const Case cases[] = {
        {"EC, no provider: the first printer listed", true, nullptr, true},
        {"EC, the tester named", true, kTesterName, true},
        {"EC, the built-in provider named", true, r_res_provider_default.name, false},
        {"RSA: the tester prints no RSA keys", false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Key k;
        if (c.ec) {
            read_key(&k);
        } else {
            k.k = new_key(R_PKEY_TYPE_RSA);
            const unsigned char n[] = {0xc1, 0x02, 0x03}, e[] = {0x01, 0x00, 0x01};
            R_ITEM mod = {sizeof n, const_cast<unsigned char*>(n)}, exp = {sizeof e, const_cast<unsigned char*>(e)};
            ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_RSA_MOD, &mod), 0);
            ASSERT_EQ(R_PKEY_set_info(k.get(), R_PKEY_INFO_ID_RSA_EXP, &exp), 0);
        }
        ASSERT_EQ(name_provider(k.get(), c.provider), 0);
        biotest::BioRef out(R_BIO_new_mem());
        ASSERT_EQ(R_PKEY_print(out.get(), k.get(), R_PKEY_PRINT_TEXT, nullptr), 0);
        const std::string text = biotest::held(out.get());
        if (c.tester) {
            EXPECT_EQ(text, kTesterPrint);
        } else {
            EXPECT_EQ(text.rfind(c.ec ? "Public Key Algorithm: ECC\n" : "Public Key Algorithm: RSA\n", 0), 0u) << text;
        }
    }
    // A provider without a printer: the key is not printed.
    Key k;
    read_key(&k);
    ASSERT_EQ(name_provider(k.get(), "Nobody PROVIDER"), 0);
    biotest::BioRef out(R_BIO_new_mem());
    EXPECT_EQ(R_PKEY_print(out.get(), k.get(), R_PKEY_PRINT_TEXT, nullptr), R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(biotest::held(out.get()), "");
}

}  // namespace
