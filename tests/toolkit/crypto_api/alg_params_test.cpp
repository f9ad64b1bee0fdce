// The algorithm parameter object and the cipher parameter handlers:
// AlgorithmIdentifiers taken from CMS messages and a certificate made by the
// openssl command in the test, read back as openssl asn1parse reports them
// and re-encoded byte for byte; handler limits and edge cases.
#include "crypto_api_util.h"

#include "crypto_kernel/core/r_state_int.h"
#include "crypto_kernel/provider/r_provider_items.h"
#include "source/common/crypto/r_alg_params_int.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using crapi_test::TestCctx;

// Checks algorithm parameter objects against DER written by the openssl command line. The suite
// setup makes certificates and CMS messages once in a shared temporary directory; findAlgId lists
// one of them with asn1parse and cuts the wanted AlgorithmIdentifier out of the file bytes. The
// tests decode those bytes, or bytes built by hand, read values through get_info and compare a
// cached or fresh encoding with the input. Every test runs in its own library context, made from
// this null-terminated resource list, and has to free its parameter objects before TearDown checks
// the reference count.
R_RES_LIST kList[] = {&r_cr_class_items[0],
                      &r_cr_class_items[1],
                      &r_cr_class_items[2],
                      &r_cr_class_items[3],
                      &r_cr_class_items[5],
                      &r_cr_class_items[6],
                      &r_alg_params_item,
                      r_alg_params_handler_items[0],
                      r_alg_params_handler_items[1],
                      r_alg_params_handler_items[2],
                      r_alg_params_handler_items[3],
                      r_alg_params_handler_items[4],
                      r_alg_params_handler_items[5],
                      r_alg_params_handler_items[6],
                      r_alg_params_handler_items[7],
                      r_alg_params_handler_items[8],
                      r_alg_params_handler_items[9],
                      r_alg_params_handler_items[10],
                      r_alg_params_handler_items[11],
                      r_alg_params_handler_items[12],
                      r_alg_params_handler_items[13],
                      nullptr};

// Returns what the shell command wrote to standard output. The exit status is dropped, so a failed
// openssl call shows up only later, as a missing file or an empty listing; the tests therefore
// check that an identifier was found before they use it. The redirect is appended to the end of
// the string and so covers just the last command of a chain joined with &&.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One line of `openssl asn1parse`: "  365:d=5  hl=2 l=   8 prim: OBJECT :rc2-cbc".
struct Asn1Line {
    size_t offset = 0, hl = 0, len = 0;
    std::string type, value;
};
// Splits each listing line into numbers, type and value. The sample line above gives offset 365,
// hl 2, len 8, type "OBJECT" and value "rc2-cbc".
std::vector<Asn1Line> asn1parse(const std::string& der_path) {
    std::vector<Asn1Line> lines;
    std::istringstream in(run("openssl asn1parse -inform DER -in " + der_path));
    std::string line;
    while (std::getline(in, line)) {
        Asn1Line l;
        unsigned long off, depth, hl, len;
        char kind[8];
        // The blanks in the format match any run of spaces, including none, so the padded columns
        // of the listing parse as well. kind takes up to 7 letters ("prim" or "cons") plus the
        // terminator. Lines that do not yield all five fields are skipped.
        if (std::sscanf(line.c_str(), " %lu:d=%lu hl=%lu l=%lu %7[a-z]:", &off, &depth, &hl, &len, kind) != 5) continue;
        l.offset = off;
        l.hl = hl;
        l.len = len;
        const size_t colon = line.find(':', line.find(kind) + 4);
        // What follows "prim:" is the padded type, then a colon and the value if there is one. A
        // NULL line has no second colon: the whole rest becomes the type and value stays empty.
        std::string rest = line.substr(line.find(kind) + std::strlen(kind) + 1);
        const size_t c2 = rest.find(':');
        l.type = rest.substr(0, c2);
        // The type is padded with blanks to a fixed column; they are cut on both sides so that it
        // can be compared with plain names such as "OBJECT".
        l.type.erase(l.type.find_last_not_of(' ') + 1);
        l.type.erase(0, l.type.find_first_not_of(' '));
        if (c2 != std::string::npos) l.value = rest.substr(c2 + 1);
        (void)colon;
        lines.push_back(l);
    }
    return lines;
}

// The AlgorithmIdentifier whose OBJECT is named `name`, and the lines of
// its parameters.
struct AlgId {
    // The whole identifier, including the header of its SEQUENCE; empty when the name was not
    // found.
    std::vector<unsigned char> der;
    size_t offset = 0;  // of der in the file
    std::vector<Asn1Line> params;

    // The contents of a parameter, from the DER: the listing shows an OCTET
    // STRING whose bytes all happen to be printable (an 8-byte random IV, one
    // time in some 2,000) as text, not in hex.
    std::vector<unsigned char> contents(const Asn1Line& param) const {
        // param.offset counts from the start of the file and der starts at offset, so the
        // difference is the position inside der; hl then skips the tag and length. In an AES-CBC
        // identifier the IV element starts at 13 (2 bytes of SEQUENCE header, 11 of OID), so its
        // 16 bytes start at 15.
        const size_t from = param.offset - offset + param.hl;
        return std::vector<unsigned char>(der.begin() + static_cast<long>(from),
                                          der.begin() + static_cast<long>(from + param.len));
    }
};
// Takes the first OBJECT line with this name and treats the line before it as the enclosing
// SEQUENCE, which holds because the OID is the first element of an AlgorithmIdentifier. The scan
// starts at 1 so that there is such a line. Later occurrences, like the second signature algorithm
// of a certificate, are not looked at.
AlgId findAlgId(const std::string& path, const std::string& name) {
    AlgId out;
    const auto lines = asn1parse(path);
    const auto bytes = readFile(path);
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].type != "OBJECT" || lines[i].value != name) continue;
        const Asn1Line& seq = lines[i - 1];
        out.der.assign(bytes.begin() + seq.offset, bytes.begin() + seq.offset + seq.hl + seq.len);
        out.offset = seq.offset;
        // Collects the following lines up to the end of the SEQUENCE at whatever depth. Structured
        // parameters therefore count their own SEQUENCE as params[0], and their fields start at
        // params[1].
        for (size_t j = i + 1; j < lines.size() && lines[j].offset < seq.offset + seq.hl + seq.len; ++j)
            out.params.push_back(lines[j]);
        break;
    }
    return out;
}

// The openssl files belong to the suite and are read by the tests, while the library context and
// the reference-counted cctx are new for each test.
class AlgParams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/algparamsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // This has to run first: the later commands encrypt to c.pem, sign with k.pem and read
        // m.txt.
        run("cd " + dir +
            " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=params -keyout k.pem -out c.pem "
            "-days 1 && openssl x509 -in c.pem -outform DER -out c.der && echo hello > m.txt");
        for (const char* c : {"aes-128-cbc", "des-ede3-cbc", "aes-256-gcm"})
            run("cd " + dir + " && openssl cms -encrypt -" + c + " -in m.txt -recip c.pem -outform DER -out " + c +
                ".der");
        for (const char* c : {"aes-192-cbc", "aes-256-cbc", "aes-128-gcm", "aes-192-gcm"})
            run("cd " + dir + " && openssl cms -encrypt -" + std::string(c) +
                " -in m.txt -recip c.pem -outform DER -out " + c + ".der");
        // Certificates signed with ECDSA and with further RSA digests, and
        // signed CMS messages whose digest identifiers openssl writes.
        run("cd " + dir +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ec "
            "-sha256 -keyout e.pem -out e256.pem -days 1 && openssl x509 -in e256.pem -outform DER -out e256.der");
        // Signs with e.pem, the key that the command before it has just made.
        run("cd " + dir +
            " && openssl req -x509 -key e.pem -subj /CN=ec -sha384 -out e384.pem -days 1 && "
            "openssl x509 -in e384.pem -outform DER -out e384.der");
        // Reuses the RSA key k.pem, so these certificates differ in the signature digest without a
        // new key for each.
        for (const char* md : {"sha1", "sha384", "sha512", "sha224"})
            run("cd " + dir + " && openssl req -x509 -key k.pem -subj /CN=rsa -" + std::string(md) + " -out r" + md +
                ".pem -days 1 && openssl x509 -in r" + md + ".pem -outform DER -out r" + md + ".der");
        for (const char* md : {"sha256", "sha384", "sha512", "sha1"})
            run("cd " + dir + " && openssl cms -sign -in m.txt -signer c.pem -inkey k.pem -md " + std::string(md) +
                " -outform DER -out s" + md + ".der");
        // RC2 lives in OpenSSL's legacy provider. Naming a provider stops the default one from
        // being loaded by itself, so it is named too, for the algorithms the message needs besides
        // RC2.
        for (const char* c : {"rc2-40-cbc", "rc2-64-cbc", "rc2-cbc"})
            run("cd " + dir + " && openssl cms -encrypt -provider legacy -provider default -" + c +
                " -in m.txt -recip c.pem -outform DER -out " + c + ".der");
    }
    static void TearDownTestSuite() { run("rm -rf " + dir); }
    void SetUp() override {
        ASSERT_EQ(R_STATE_init_defaults(), 0);
        ASSERT_EQ(R_LIB_CTX_new(kList, 0, &lib), 0);
        ASSERT_EQ(r_mem_get_default(&mem), 0);
        cctx = {{&crapi_test::kCctxMethod}, lib, mem, 1, 0, 0, 0};
    }
    // The count has to be back at 1 before the library context goes away, so a test that forgets
    // to free a parameter object fails here.
    void TearDown() override {
        EXPECT_EQ(cctx.refs, 1) << "parameter objects give back their context reference";
        R_LIB_CTX_delete(lib);
    }
    R_CR_CTX* ctx() { return &cctx.base; }
    // Fetches the table that maps OIDs to algorithm ids for class c; decoding looks the
    // identifier's OID up in it.
    const R_OID_TABLE* oids(int c) {
        const R_OID_TABLE* t = nullptr;
        EXPECT_EQ(r_res_item_ctrl(r_cr_class_item(c), R_CR_CLASS_CMD_OIDS, &t), 0);
        return t;
    }
    // Without a status pointer the decode has to succeed; with one the caller judges the result,
    // which is how the failing inputs are tested. The null before &p means that no consumed length
    // is asked for, and in that case bytes after the identifier are an error.
    R_ALG_PARAMS* decode(int c, const std::vector<unsigned char>& der, int* status = nullptr) {
        R_ALG_PARAMS* p = nullptr;
        const int st = r_alg_params_new_from_der(ctx(), nullptr, c, oids(c), nullptr, 0,
                                                 static_cast<unsigned int>(der.size()), der.data(), nullptr, &p);
        if (status)
            *status = st;
        else
            EXPECT_EQ(st, 0);
        return p;
    }
    // Asks for the DER through the control that hands out the object's cached encoding, and copies
    // it because the item points at bytes held by the object.
    std::vector<unsigned char> encode(R_ALG_PARAMS* p) {
        R_ITEM der = {0, nullptr};
        EXPECT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_GET_DER, 0, &der), 0);
        return std::vector<unsigned char>(der.data, der.data + der.len);
    }
    // Encodes afresh (no cache).
    std::vector<unsigned char> reencode(R_ALG_PARAMS* p) {
        // The first call has no buffer and only reports the size; the second fills a buffer of
        // exactly that size. Flags of 0 leave out R_ALG_PARAMS_FLAG_CACHED, so the values
        // themselves are encoded.
        unsigned int len = 0;
        EXPECT_EQ(R_ALG_PARAMS_encode(p, 0, 0, nullptr, &len), 0);
        std::vector<unsigned char> v(len);
        EXPECT_EQ(R_ALG_PARAMS_encode(p, 0, len, v.data(), &len), 0);
        return v;
    }
    static std::string dir;
    R_LIB_CTX* lib = nullptr;
    R_MEM* mem = nullptr;
    TestCctx cctx{};
};
std::string AlgParams::dir;

// Compares the IV with the bytes in the file and then encodes twice, because the cached bytes
// alone would match even if the encoder were wrong.
TEST_F(AlgParams, CmsContentEncryptionIdentifiersRoundTrip) {
    const struct {
        const char *file, *name;
        int alg;
    } cases[] = {{"aes-128-cbc", "aes-128-cbc", 142}, {"des-ede3-cbc", "des-ede3-cbc", 44}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const AlgId id = findAlgId(dir + "/" + c.file + ".der", c.name);
        ASSERT_FALSE(id.der.empty()) << "openssl made the message";
        ASSERT_EQ(id.params.size(), 1u);
        // A prefix test, since asn1parse puts "[HEX DUMP]" before the colon for binary contents
        // and that text ends up in type.
        ASSERT_EQ(id.params[0].type.rfind("OCTET STRING", 0), 0u);
        const auto iv = id.contents(id.params[0]);
        R_ALG_PARAMS* p = decode(R_CR_CLASS_CIPHER, id.der);
        ASSERT_NE(p, nullptr);
        int alg = 0;
        ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_ALG_ID, &alg), 0);
        EXPECT_EQ(alg, c.alg);
        R_ITEM got = {0, nullptr};
        ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_IV, &got), 0);
        EXPECT_EQ(std::vector<unsigned char>(got.data, got.data + got.len), iv);
        EXPECT_EQ(encode(p), id.der) << "the cached encoding";
        EXPECT_EQ(reencode(p), id.der) << "a fresh encoding";
        R_ALG_PARAMS_free(p);
    }
}

TEST_F(AlgParams, Rc2EffectiveBitsFollowTheVersionTable) {
    const struct {
        const char* file;
        int bits;
    } cases[] = {{"rc2-40-cbc", 40}, {"rc2-64-cbc", 64}, {"rc2-cbc", 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The three messages carry the same OID, listed as rc2-cbc, whatever the file is called;
        // the key size shows only in the version number.
        const AlgId id = findAlgId(dir + "/" + c.file + ".der", "rc2-cbc");
        ASSERT_FALSE(id.der.empty());
        // The parameter SEQUENCE, the version INTEGER and the IV.
        ASSERT_EQ(id.params.size(), 3u);
        ASSERT_EQ(id.params[1].type, "INTEGER");
        R_ALG_PARAMS* p = decode(R_CR_CLASS_CIPHER, id.der);
        ASSERT_NE(p, nullptr);
        int bits = 0;
        ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_RC2_BITS, &bits), 0);
        EXPECT_EQ(bits, c.bits) << "version " << id.params[1].value;
        EXPECT_EQ(reencode(p), id.der);
        R_ALG_PARAMS_free(p);
    }

    // 32 bits: the bare IV form, decoded back to 32; version 300 is 300 bits.
    R_ALG_PARAMS* p = nullptr;
    // Algorithm id 37 with no bit count set, which stands for 32 effective bits.
    ASSERT_EQ(R_CR_new_from_impl(ctx(), nullptr, 37, R_CR_CLASS_CIPHER, &p), 0);
    unsigned char ivb[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    R_ITEM iv = {8, ivb};
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &iv), 0);
    // A refused set leaves the earlier 8-byte IV in place, as the 22-byte encoding below shows.
    R_ITEM short_iv = {7, ivb};
    EXPECT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &short_iv), R_ERROR_BAD_LENGTH);
    const auto bare = reencode(p);
    ASSERT_EQ(bare.size(), 2u + 10u + 10u) << "SEQUENCE { OID (8 bytes), OCTET STRING (8 bytes) }";
    // Index 12 of 22, right after the SEQUENCE header and the OID: an OCTET STRING tag here, where
    // the form with a version would have 0x30.
    EXPECT_EQ(bare[bare.size() - 10], 0x04) << "parameters are the IV itself";
    // Counts from 256 on are written as they are, so 300 becomes the two-byte INTEGER 01 2c and
    // does not go through the version table.
    int bits = 300;
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_RC2_BITS, 0, &bits), 0);
    const auto v300 = reencode(p);
    R_ALG_PARAMS* q = decode(R_CR_CLASS_CIPHER, v300);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(R_ALG_PARAMS_get_info(q, R_ALG_PARAMS_INFO_RC2_BITS, &bits), 0);
    EXPECT_EQ(bits, 300);
    R_ALG_PARAMS_free(q);
    q = decode(R_CR_CLASS_CIPHER, bare);
    ASSERT_EQ(R_ALG_PARAMS_get_info(q, R_ALG_PARAMS_INFO_RC2_BITS, &bits), 0);
    EXPECT_EQ(bits, 32);
    R_ALG_PARAMS_free(q);
    R_ALG_PARAMS_free(p);
}

TEST_F(AlgParams, GcmNeedsAnExplicitIcvLengthOf16) {
    const AlgId id = findAlgId(dir + "/aes-256-gcm.der", "aes-256-gcm");
    ASSERT_FALSE(id.der.empty());
    // The parameter SEQUENCE, the nonce and the ICV length, so the nonce is params[1].
    ASSERT_EQ(id.params.size(), 3u);
    R_ALG_PARAMS* p = decode(R_CR_CLASS_CIPHER, id.der);
    ASSERT_NE(p, nullptr);
    R_ITEM tag = {0, nullptr};
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_TAG_LEN, &tag), 0);
    // The tag length is carried in the item's len field.
    EXPECT_EQ(tag.len, 16u);
    EXPECT_EQ(reencode(p), id.der);
    R_ALG_PARAMS_free(p);

    // The same identifier without aes-ICVlen (12 by default) is refused.
    const std::vector<unsigned char> nonce = id.contents(id.params[1]);
    // SEQUENCE { OID, SEQUENCE { nonce } }, with the outer length left at 0 until the nonce is in.
    // A 12-byte nonce gives an inner length of 14 and 17 + 12 = 29 bytes in all, so der[1] becomes
    // 27. Single-byte lengths are enough because everything stays below 128.
    std::vector<unsigned char> der = {0x30,
                                      0,
                                      0x06,
                                      0x09,
                                      0x60,
                                      0x86,
                                      0x48,
                                      0x01,
                                      0x65,
                                      0x03,
                                      0x04,
                                      0x01,
                                      0x2e,
                                      0x30,
                                      static_cast<unsigned char>(nonce.size() + 2),
                                      0x04,
                                      static_cast<unsigned char>(nonce.size())};
    der.insert(der.end(), nonce.begin(), nonce.end());
    der[1] = static_cast<unsigned char>(der.size() - 2);
    int st = 0;
    R_ALG_PARAMS* bad = decode(R_CR_CLASS_CIPHER, der, &st);
    EXPECT_EQ(st, R_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(bad, nullptr);
}

TEST_F(AlgParams, CertificateSignatureKeepsItsNullParameters) {
    const AlgId id = findAlgId(dir + "/c.der", "sha256WithRSAEncryption");
    ASSERT_FALSE(id.der.empty());
    ASSERT_EQ(id.params.size(), 1u);
    EXPECT_EQ(id.params[0].type, "NULL");
    R_ALG_PARAMS* p = decode(R_CR_CLASS_SIGNATURE, id.der);
    ASSERT_NE(p, nullptr);
    int null_flag = 0, alg = 0;
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_NULL_PARAMS, &null_flag), 0);
    EXPECT_EQ(null_flag, 1);
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_ALG_ID, &alg), 0);
    EXPECT_EQ(alg, 130);
    EXPECT_EQ(reencode(p), id.der);
    const int zero = 0;
    // Clearing the flag drops the two bytes 05 00, so both the total size and the length byte of
    // the SEQUENCE go down by 2.
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_NULL_PARAMS, 0, &zero), 0);
    const auto without = reencode(p);
    EXPECT_EQ(without.size(), id.der.size() - 2) << "parameters left out";
    EXPECT_EQ(without[1], id.der[1] - 2);
    R_ALG_PARAMS_free(p);
}

TEST_F(AlgParams, CacheTrailingBytesReferencesAndErrors) {
    const AlgId id = findAlgId(dir + "/aes-128-cbc.der", "aes-128-cbc");
    ASSERT_FALSE(id.der.empty());
    R_ALG_PARAMS* p = decode(R_CR_CLASS_CIPHER, id.der);
    ASSERT_NE(p, nullptr);
    R_ITEM a = {0, nullptr}, b = {0, nullptr};
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_GET_DER, 0, &a), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_GET_DER, 0, &b), 0);
    // Comparing pointers, not contents, shows that the second request did not encode again.
    EXPECT_EQ(a.data, b.data) << "the same cached bytes";
    unsigned char ivb[16] = {9};
    R_ITEM iv = {16, ivb};
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &iv), 0);
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_GET_DER, 0, &b), 0);
    ASSERT_EQ(b.len, id.der.size());
    // The IV is the last element, so its first byte sits 16 from the end; 9 there proves that
    // setting the IV discarded the old encoding.
    EXPECT_EQ(b.data[b.len - 16], 9) << "a changed value re-encodes";
    EXPECT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_GET_DER, 0, nullptr), R_ERROR_NULL_ARG);
    unsigned char small[4];
    unsigned int len = 0;
    // The identifier takes 31 bytes, so a 4-byte buffer has to be refused.
    EXPECT_EQ(R_ALG_PARAMS_encode(p, R_ALG_PARAMS_FLAG_CACHED, sizeof small, small, &len), R_ERROR_BUFFER_TOO_SMALL);

    // Two references need two frees.
    ASSERT_EQ(R_ALG_PARAMS_ctrl(p, R_ALG_PARAMS_CTRL_ADD_REF, 0, nullptr), 0);
    R_ALG_PARAMS_free(p);
    // One reference is the fixture's own and one belongs to the object, which is still alive after
    // the first free.
    EXPECT_EQ(cctx.refs, 2);
    R_ALG_PARAMS_free(p);

    // An IV with trailing bytes inside the parameters: accepted, status
    // (4, 6), nothing cached.
    std::vector<unsigned char> der = id.der;
    // Adds a NULL element and raises the outer length by 2, from 29 to 31, so the extra bytes lie
    // inside the SEQUENCE. The input further down that adds a byte without touching the length
    // puts it outside and is refused.
    der.push_back(0x05);
    der.push_back(0x00);
    der[1] = static_cast<unsigned char>(der[1] + 2);
    p = decode(R_CR_CLASS_CIPHER, der);
    ASSERT_NE(p, nullptr);
    R_STATUS_LIST* trail = nullptr;
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_STATUS_LIST, &trail), 0);
    R_STATUS* trail_rec = r_status_list_next(trail, 0);
    ASSERT_NE(trail_rec, nullptr);
    uint32_t trail_code = 0;
    ASSERT_EQ(r_status_get_code(trail_rec, &trail_code), 0);
    EXPECT_EQ(trail_code, R_ERR_PACK(46, 4, 6));
    EXPECT_EQ(encode(p), id.der) << "nothing cached: control 104 re-encodes without the trailing bytes";
    R_ALG_PARAMS_free(p);
    int st = 0;

    // Unknown OID, undecodable input, trailing input without a consumed
    // pointer.
    std::vector<unsigned char> unknown = {0x30, 0x05, 0x06, 0x03, 0x2a, 0x03, 0x04};
    p = decode(R_CR_CLASS_CIPHER, unknown, &st);
    EXPECT_EQ(st, R_ERROR_NOT_FOUND);
    // An empty SET (0x31) where a SEQUENCE (0x30) is required.
    std::vector<unsigned char> garbage = {0x31, 0x00};
    p = decode(R_CR_CLASS_CIPHER, garbage, &st);
    EXPECT_EQ(st, R_ERROR_BAD_DATA);
    std::vector<unsigned char> trailing = id.der;
    trailing.push_back(0);
    p = decode(R_CR_CLASS_CIPHER, trailing, &st);
    EXPECT_EQ(st, R_ERROR_BAD_DATA);

    // A MAC object binds nothing: the class map has no default.
    R_ALG_PARAMS* mac = nullptr;
    EXPECT_EQ(R_CR_new_from_impl(ctx(), nullptr, 243, R_CR_CLASS_MAC, &mac), R_ERROR_NOT_FOUND);
    // 14 is not accepted as a class, which is a different error from a valid class without a
    // handler.
    EXPECT_EQ(R_CR_new_from_impl(ctx(), nullptr, 243, 14, &mac), R_ERROR_BAD_VALUE);
    // An AES-CBC object without an IV cannot be encoded.
    ASSERT_EQ(R_CR_new_from_impl(ctx(), nullptr, 142, R_CR_CLASS_CIPHER, &p), 0);
    // Even the size query fails, because the size cannot be known without the IV. The failure also
    // leaves a record in the object's status list, read below.
    EXPECT_EQ(R_ALG_PARAMS_encode(p, 0, 0, nullptr, &len), R_ERROR_NOT_FOUND);
    R_STATUS_LIST* sl = nullptr;
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_STATUS_LIST, &sl), 0);
    R_STATUS* rec = r_status_list_next(sl, 0);
    ASSERT_NE(rec, nullptr);
    uint32_t code = 0;
    ASSERT_EQ(r_status_get_code(rec, &code), 0);
    EXPECT_EQ(code, R_ERR_PACK(46, 5, 100));
    EXPECT_EQ(r_cr_check_class(p, R_CR_CLASS_CIPHER), 0);
    EXPECT_EQ(r_cr_check_class(p, R_CR_CLASS_DIGEST), R_ERROR_BAD_TYPE);
    R_ALG_PARAMS_free(p);
}

TEST_F(AlgParams, Rc5AndCcmLimits) {
    // RC5 (120): an all-zero IV of one block is left out, and restored.
    R_ALG_PARAMS* p = nullptr;
    ASSERT_EQ(R_CR_new_from_impl(ctx(), nullptr, 120, R_CR_CLASS_CIPHER, &p), 0);
    unsigned char zero[8] = {};
    R_ITEM iv = {8, zero};
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &iv), 0);
    int rounds = 7;
    // 7 rounds are refused and 12 accepted; the value set here shows up as 0x0c in the expected
    // parameters.
    EXPECT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_RC5_ROUNDS, 0, &rounds), R_ERROR_BAD_VALUE);
    rounds = 12;
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_RC5_ROUNDS, 0, &rounds), 0);
    const auto der = reencode(p);
    // SEQUENCE { INTEGER 16, INTEGER 12, INTEGER 64 } without the IV.
    const std::vector<unsigned char> params = {0x30, 0x09, 0x02, 0x01, 0x10, 0x02, 0x01, 0x0c, 0x02, 0x01, 0x40};
    ASSERT_GE(der.size(), params.size());
    // Compares only the tail, so the expected bytes need not include the OID. An IV in the
    // encoding would come after the 64 and break the match.
    EXPECT_TRUE(std::equal(params.begin(), params.end(), der.end() - params.size()));
    R_ALG_PARAMS* q = decode(R_CR_CLASS_CIPHER, der);
    ASSERT_NE(q, nullptr);
    R_ITEM got = {0, nullptr};
    // The DER held no IV, so these 8 zero bytes were filled in by the decoder.
    ASSERT_EQ(R_ALG_PARAMS_get_info(q, R_ALG_PARAMS_INFO_IV, &got), 0);
    EXPECT_EQ(got.len, 8u);
    EXPECT_EQ(std::memcmp(got.data, zero, 8), 0);
    R_ALG_PARAMS_free(q);
    R_ALG_PARAMS_free(p);

    // CCM (201): nonce 7..13 bytes, even tag 4..16.
    ASSERT_EQ(R_CR_new_from_impl(ctx(), nullptr, 201, R_CR_CLASS_CIPHER, &p), 0);
    // Large enough for the longest nonce tried, 14 bytes.
    unsigned char n[14] = {};
    for (unsigned int bad : {6u, 14u}) {
        R_ITEM v = {bad, n};
        EXPECT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &v), R_ERROR_BAD_LENGTH) << bad;
    }
    // One odd length, one above the limit and one below it. The length travels in len alone, with
    // no data.
    for (unsigned int bad : {5u, 18u, 2u}) {
        R_ITEM v = {bad, nullptr};
        EXPECT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_TAG_LEN, 0, &v), R_ERROR_BAD_LENGTH) << bad;
    }
    R_ITEM ok = {12, n};
    ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_IV, 0, &ok), 0);
    const auto ccm = reencode(p);
    // The tag length is the last INTEGER of the parameters, so its value is the final byte.
    EXPECT_EQ(ccm[ccm.size() - 1], 8) << "tag length 8 by default";
    R_ALG_PARAMS_free(p);
}

// RC2-CBC parameters with the given version and an 8-byte IV.
static std::vector<unsigned char> rc2Params(uint32_t version) {
    // The zeros at index 1 and 13 are the outer and inner lengths, filled in once the contents are
    // complete.
    std::vector<unsigned char> der = {0x30, 0, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x02, 0x30, 0};
    std::vector<unsigned char> num;
    // Collects the bytes of the version from the lowest up, each put in front, which gives
    // big-endian order without leading zeros.
    for (uint32_t v = version; v; v >>= 8) num.insert(num.begin(), static_cast<unsigned char>(v));
    // DER integers are signed, so a set top bit needs a zero byte before it: 0xa0 is written as 02
    // 02 00 a0. Version 0 leaves num empty and gets its single byte here too.
    if (num.empty() || (num[0] & 0x80)) num.insert(num.begin(), 0);
    der.push_back(0x02);
    der.push_back(static_cast<unsigned char>(num.size()));
    der.insert(der.end(), num.begin(), num.end());
    der.insert(der.end(), {0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8});
    // For version 0xa0 the whole is 28 bytes, so the inner length is 14 and the outer 26. The
    // largest version makes 31 bytes, still within single-byte lengths.
    der[13] = static_cast<unsigned char>(der.size() - 14);
    der[1] = static_cast<unsigned char>(der.size() - 2);
    return der;
}

TEST_F(AlgParams, EveryRc2VersionBelow256DecodesToItsOwnBitCount) {
    // Marks each bit count once it has been seen. The 255 accepted versions have to land on
    // different counts from 1 to 255, so a wrong or doubled table entry shows up as a repeat.
    std::vector<bool> seen(256, false);
    for (unsigned int version = 0; version < 256; ++version) {
        const std::vector<unsigned char> der = rc2Params(version);
        if (version == 0xbd) {
            // The version of 0 effective bits: RC2 runs 1 to 1024 bits only.
            int st = 0;
            R_ALG_PARAMS* p = decode(R_CR_CLASS_CIPHER, der, &st);
            EXPECT_EQ(st, R_ERROR_BAD_DATA);
            EXPECT_EQ(p, nullptr);
            // p is null if the decode was refused as expected; the free matters only when the
            // checks above have failed.
            R_ALG_PARAMS_free(p);
            continue;
        }
        R_ALG_PARAMS* p = decode(R_CR_CLASS_CIPHER, der);
        ASSERT_NE(p, nullptr) << version;
        int bits = -1;
        ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_RC2_BITS, &bits), 0);
        ASSERT_GE(bits, 1);
        ASSERT_LT(bits, 256);
        EXPECT_FALSE(seen[bits]) << "version " << version;
        seen[bits] = true;
        // 32 bits are encoded as the bare IV without a version, so that one input does not come
        // back byte for byte.
        if (bits != 32) {
            EXPECT_EQ(reencode(p), der) << "version " << version;
        }
        R_ALG_PARAMS_free(p);
    }
}

// Effective bit counts from 256 on stand as they are, up to RC2's 1024; a
// larger count, from DER or from the caller, is refused.
TEST_F(AlgParams, Rc2BitCountsAbove1024AreRefused) {
    // Both ends of the range in which the version is the bit count itself.
    for (uint32_t version : {256u, 1024u}) {
        R_ALG_PARAMS* p = decode(R_CR_CLASS_CIPHER, rc2Params(version));
        ASSERT_NE(p, nullptr) << version;
        int bits = -1;
        ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_RC2_BITS, &bits), 0);
        EXPECT_EQ(bits, static_cast<int>(version));
        R_ALG_PARAMS_free(p);
    }
    // The first count past the limit, then larger ones up to values that reach or exceed a signed
    // 32-bit int, so a version that wraps to a small or negative number would be noticed.
    for (uint32_t version : {1025u, 65536u, 0x7fffffffu, 0xffffffffu}) {
        int st = 0;
        R_ALG_PARAMS* p = decode(R_CR_CLASS_CIPHER, rc2Params(version), &st);
        EXPECT_EQ(st, R_ERROR_BAD_DATA) << version;
        EXPECT_EQ(p, nullptr) << version;
        R_ALG_PARAMS_free(p);
    }
    R_ALG_PARAMS* p = nullptr;
    ASSERT_EQ(R_CR_new_from_impl(ctx(), nullptr, 37, R_CR_CLASS_CIPHER, &p), 0);
    // The same upper limit holds for a caller, and 0 and negative counts are refused as well.
    for (int bad : {0, -1, 1025}) {
        int bits = bad;
        EXPECT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_RC2_BITS, 0, &bits), R_ERROR_BAD_VALUE) << bad;
    }
    int bits = 1024;
    EXPECT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_RC2_BITS, 0, &bits), 0);
    R_ALG_PARAMS_free(p);
}

// AlgorithmIdentifiers of every kind the handlers here serve, as openssl
// writes them in certificates and CMS messages: decoded to the algorithm
// that the identifier table gives the OID, with the explicit NULL kept as
// information 805 exactly when `openssl asn1parse` shows one, and encoded
// afresh byte for byte.
TEST_F(AlgParams, OpensslIdentifiersRoundTripByteForByte) {
    // Files starting with e are ECDSA certificates, those with r followed by a digest name are RSA
    // certificates, and those with s are signed CMS messages. name has to be spelled as asn1parse
    // prints the OID, since findAlgId compares it exactly.
    const struct {
        const char *file, *name;
        int cls, alg;
    } cases[] = {
        {"e256", "ecdsa-with-SHA256", R_CR_CLASS_SIGNATURE, 234},
        {"e384", "ecdsa-with-SHA384", R_CR_CLASS_SIGNATURE, 235},
        {"rsha1", "sha1WithRSAEncryption", R_CR_CLASS_SIGNATURE, 65},
        {"rsha224", "sha224WithRSAEncryption", R_CR_CLASS_SIGNATURE, 133},
        {"rsha384", "sha384WithRSAEncryption", R_CR_CLASS_SIGNATURE, 131},
        {"rsha512", "sha512WithRSAEncryption", R_CR_CLASS_SIGNATURE, 132},
        {"ssha256", "sha256", R_CR_CLASS_DIGEST, 162},
        {"ssha384", "sha384", R_CR_CLASS_DIGEST, 163},
        {"ssha512", "sha512", R_CR_CLASS_DIGEST, 164},
        {"ssha1", "sha1", R_CR_CLASS_DIGEST, 64},
        {"aes-192-cbc", "aes-192-cbc", R_CR_CLASS_CIPHER, 146},
        {"aes-256-cbc", "aes-256-cbc", R_CR_CLASS_CIPHER, 150},
        {"aes-128-gcm", "aes-128-gcm", R_CR_CLASS_CIPHER, 20001},
        {"aes-192-gcm", "aes-192-gcm", R_CR_CLASS_CIPHER, 20002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.name);
        const AlgId id = findAlgId(dir + "/" + c.file + ".der", c.name);
        ASSERT_FALSE(id.der.empty()) << "openssl made the file and names the OID";
        // Taken from the listing and not fixed in the table, so the test follows what openssl
        // wrote. A cipher whose single parameter is an IV does not count, as its type is not NULL.
        const bool null_params = id.params.size() == 1 && id.params[0].type == "NULL";
        R_ALG_PARAMS* p = decode(c.cls, id.der);
        ASSERT_NE(p, nullptr);
        int alg = 0, null_flag = -1, cls = 0;
        ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_ALG_ID, &alg), 0);
        EXPECT_EQ(alg, c.alg);
        ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_CLASS, &cls), 0);
        EXPECT_EQ(cls, c.cls);
        ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_NULL_PARAMS, &null_flag), 0);
        EXPECT_EQ(null_flag, null_params ? 1 : 0);
        EXPECT_EQ(reencode(p), id.der);
        EXPECT_EQ(encode(p), id.der);
        R_ALG_PARAMS_free(p);

        // The same identifier made from the algorithm id alone: parameters
        // that carry values (IV, nonce) differ, the rest encodes the same.
        if (c.cls == R_CR_CLASS_CIPHER) continue;
        ASSERT_EQ(R_CR_new_from_impl(ctx(), nullptr, c.alg, c.cls, &p), 0);
        const int want_null = null_params ? 1 : 0;
        // Set explicitly to what the file showed, so the comparison does not depend on the default
        // that a new object has for its algorithm.
        ASSERT_EQ(R_ALG_PARAMS_set_info(p, R_ALG_PARAMS_INFO_NULL_PARAMS, 0, &want_null), 0);
        EXPECT_EQ(reencode(p), id.der) << "made from the id";
        R_ALG_PARAMS_free(p);
    }
}

// An alternative identifier of an algorithm (the OIW sha1WithRSA OID beside
// PKCS #1's) decodes to the algorithm and is written back as it was read;
// an object made from the algorithm id alone uses the main identifier.
TEST_F(AlgParams, AlternativeOidIsWrittenBackAsRead) {
    const std::vector<unsigned char> oiw = {0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1d, 0x05, 0x00};
    R_ALG_PARAMS* p = decode(R_CR_CLASS_SIGNATURE, oiw);
    ASSERT_NE(p, nullptr);
    int alg = 0;
    ASSERT_EQ(R_ALG_PARAMS_get_info(p, R_ALG_PARAMS_INFO_ALG_ID, &alg), 0);
    EXPECT_EQ(alg, 65);
    // The algorithm id alone could not give these bytes back, since 65 has another main OID; the
    // object has to keep the OID it was decoded from.
    EXPECT_EQ(reencode(p), oiw);
    R_ALG_PARAMS_free(p);

    ASSERT_EQ(R_CR_new_from_impl(ctx(), nullptr, 65, R_CR_CLASS_SIGNATURE, &p), 0);
    const std::vector<unsigned char> pkcs1 = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                              0xf7, 0x0d, 0x01, 0x01, 0x05, 0x05, 0x00};
    // The NULL flag is not set here, so the closing 05 00 comes from the default for this
    // algorithm.
    EXPECT_EQ(reencode(p), pkcs1) << "the main entry, with the NULL of PKCS #1 v1.5 signatures";
    R_ALG_PARAMS_free(p);
}

}  // namespace
