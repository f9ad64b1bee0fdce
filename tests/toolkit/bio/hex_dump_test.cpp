// Hexadecimal dumps: layout per prefix, separator, indent and bytes per line.

#include <string>
#include <vector>

#include "bio_test_util.h"
#include "source/common/util/r_hex_int.h"

namespace {

// Prints byte arrays as hexadecimal text into memory streams and compares the complete text,
// including whether it ends in a newline. Each row of the table carries the input, the layout
// arguments and the expected text, and is run against a fresh stream. A second test pins down
// which arguments are refused and which count as nothing to print. The last test covers copying
// curve names by id into caller buffers of exact sizes.
struct HexCase {
    const char* name;
    std::vector<unsigned char> data;
    int prefix;
    // Written after each byte, the last one included; 0 writes none.
    int sep;
    int indent;
    // With 0 the whole input goes on one line that ends in a newline; with a count larger than the
    // input, such as 1000, no newline follows.
    int per_line;
    std::string text;
};

TEST(HexDumpTest, Layouts) {
    // Called for the library set-up it performs; the returned memory object is not needed.
    biotest::default_mem();
    std::vector<unsigned char> twenty(20);
    // The largest value is 19 * 13 = 247 (0xf7), so the cast loses nothing.
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<unsigned char>(i * 13);
    const HexCase cases[] = {
        {"indented line", {0x01, 0xAB}, 0, ':', 4, 16, "    01:ab:\n"},
        {"one byte a line", {0x01, 0xAB}, 0, ':', 0, 1, "01:\nab:\n"},
        {"one byte a line, indented", {0x01, 0xAB}, 0, ':', 2, 1, "  01:\n  ab:\n"},
        {"c array", {0x01, 0xAB}, 1, ',', 4, 12, "    0x01,0xab,\n"},
        {"no separator", {0xDE, 0xAD, 0xBE, 0xEF}, 0, 0, 0, 2, "dead\nbeef\n"},
        {"full last line", {0, 1, 2, 3}, 0, ':', 0, 2, "00:01:\n02:03:\n"},
        {"one line value", {0x0F, 0xF0, 0x7E}, 0, ':', 0, 1000, "0f:f0:7e:"},
        {"whole count once", {0x0F, 0xF0}, 0, ':', 3, 0, "   0f:f0:\n"},
        {"16 a line over two lines", twenty, 0, ':', 4, 16,
         "    00:0d:1a:27:34:41:4e:5b:68:75:82:8f:9c:a9:b6:c3:\n    d0:dd:ea:f7:\n"},
        // 12 + 16 x 5 > 80 columns: written byte by byte, same text.
        {"direct with prefix", twenty, 1, ',', 12, 16,
         "            0x00,0x0d,0x1a,0x27,0x34,0x41,0x4e,0x5b,0x68,0x75,0x82,0x8f,0x9c,0xa9,0xb6,0xc3,\n"
         "            0xd0,0xdd,0xea,0xf7,"},
        {"direct whole count", twenty, 0, ':', 60, 0,
         std::string(60, ' ') + "00:0d:1a:27:34:41:4e:5b:68:75:82:8f:9c:a9:b6:c3:d0:dd:ea:f7:\n"},
    };
    for (const HexCase& c : cases) {
        biotest::BioRef bio(R_BIO_new_mem());
        EXPECT_EQ(r_bio_print_hex(bio.get(), c.data.data(), static_cast<int>(c.data.size()), c.prefix, c.sep, c.indent,
                                  c.per_line),
                  1)
            << c.name;
        EXPECT_EQ(biotest::held(bio.get()), c.text) << c.name;
    }
}

TEST(HexDumpTest, BadArgumentsAndNoData) {
    biotest::default_mem();
    biotest::BioRef bio(R_BIO_new_mem());
    const unsigned char d[] = {1};
    // The accepted indent runs from 0 to 76: 77 and -1 fail, and 76 is used successfully below.
    EXPECT_EQ(r_bio_print_hex(bio.get(), d, 1, 0, ':', 77, 16), -1);
    EXPECT_EQ(r_bio_print_hex(bio.get(), d, 1, 0, ':', -1, 16), -1);
    EXPECT_EQ(r_bio_print_hex(bio.get(), d, 1, 2, ':', 0, 16), -1);
    EXPECT_EQ(r_bio_print_hex(bio.get(), d, 1, 0, ':', 0, -1), -1);
    // No data is reported as 0, apart from the -1 for bad arguments.
    EXPECT_EQ(r_bio_print_hex(bio.get(), d, 0, 0, ':', 0, 16), 0);
    EXPECT_EQ(r_bio_print_hex(bio.get(), nullptr, 1, 0, ':', 0, 16), 0);
    EXPECT_EQ(r_bio_print_hex(bio.get(), d, 1, 0, ':', 76, 1), 1);
    // One line is held after eight calls on the same stream, so the seven others wrote nothing.
    EXPECT_EQ(biotest::held(bio.get()), std::string(76, ' ') + "01:\n");
}

}  // namespace

namespace {

TEST(CurveNameTest, CopiesNamedCurveNames) {
    struct Case {
        int id;
        const char* name;
    } cases[] = {{4096, "X962_B163V1"}, {4142, "NIST_K571"}, {4122, "NIST_P256"}, {4155, "SECP256K1"}};
    for (const Case& c : cases) {
        char buf[32] = {};
        EXPECT_EQ(r_id_name_copy(c.id, sizeof buf, buf), R_ERROR_NONE) << c.id;
        EXPECT_STREQ(buf, c.name);
    }
    // Room for the name but not its NUL.
    char exact[11] = "untouched";
    // The name has 11 characters and needs 12 bytes. On failure the buffer keeps its old content
    // rather than a cut-off name.
    EXPECT_EQ(r_id_name_copy(4096, 11, exact), R_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(exact, "untouched");
    // Left uninitialised, so the string comparison depends on the copy writing its own NUL.
    char fits[12];
    EXPECT_EQ(r_id_name_copy(4096, 12, fits), R_ERROR_NONE);
    EXPECT_STREQ(fits, "X962_B163V1");
    EXPECT_EQ(r_id_name_copy(6, sizeof fits, fits), R_ERROR_NOT_FOUND);  // rsaEncryption is no curve
    EXPECT_EQ(r_id_name_copy(4200, sizeof fits, fits), R_ERROR_NOT_FOUND);
    EXPECT_EQ(r_id_name_copy(4096, sizeof fits, nullptr), R_ERROR_NULL_ARG);
}

}  // namespace
