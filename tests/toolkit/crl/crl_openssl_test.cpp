// CRLs made by the openssl tool's ca command (tests/data/crl/make_crls.sh):
// decoded, encoded again byte for byte, read entry by entry against the
// tool's own listing, verified with the CA, searched for revoked
// certificates, and read from BIOs and files.
#include "toolkit/crl/crl_test_util.h"

#include "source/common/bio/r_bio_int.h"

#include <climits>
#include <set>

namespace {

using certtest::Bytes;
using crltest::Crl;

// Each name is a file stem: the script must leave both a .der and a .pem under it, and ca.pem must
// be the signer, because the loops over this list read both forms and verify with that CA. Two
// names also select an expected value below: crl_v1 for the version and crl_gentime for the tag of
// nextUpdate.
const char* const kCrlNames[] = {"crl_empty", "crl_v1", "crl_mixed", "crl_gentime", "crl_pss", "crl_big"};

// The generated files are shared by the whole suite, while env_ is fresh for each test. Some tests
// also write into the shared directory, so a new output file needs a name that no other test or
// the script uses.
class CrlOpenssl : public ::testing::Test {
protected:
    // Static because the script runs once per suite. SetUpTestSuite allocates it and
    // TearDownTestSuite deletes it, so file() and der() work only between those two calls.
    static certtest::TempDir* dir_;
    certtest::Env env_;

    static void SetUpTestSuite() {
        dir_ = new certtest::TempDir();
        // The macro is joined to the neighbouring literals at compile time, so it must itself be a
        // string literal. Both paths stand in single quotes for the shell and may contain spaces
        // but not a single quote.
        certtest::run("sh '" HALV_SOURCE_DIR "/tests/data/crl/make_crls.sh' '" + dir_->path + "'");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string& name) { return dir_->file(name); }
    static Bytes der(const std::string& name) {
        const std::string s = certtest::read_file(file(name + ".der"));
        return Bytes(s.begin(), s.end());
    }
    // Returns the decoder's status unjudged, so callers assert it themselves. The input bytes
    // outlive the call, either in the caller's keep or in the static scratch, which the next call
    // without keep overwrites. A caller that passes R_CRL_SHARE or needs the bytes again should
    // pass its own keep.
    int decode(const std::string& name, R_CRL** out, int flags = 0, Bytes* keep = nullptr) {
        static Bytes scratch;
        Bytes& b = keep != nullptr ? *keep : scratch;
        b = der(name);
        unsigned int used = 0;
        const int st =
            R_CRL_from_binary_ef(env_.lib, nullptr, flags, static_cast<unsigned int>(b.size()), b.data(), &used, out);
        // A successful decode must have consumed the whole file. After a failure nothing is
        // claimed about used.
        if (st == 0) {
            EXPECT_EQ(used, b.size());
        }
        return st;
    }
    // Decodes the first CERTIFICATE block of a PEM file; at(0) throws if there is none. The caller
    // releases the result with R_CERT_delete. The status is checked with EXPECT because the ASSERT
    // macros return without a value and so cannot be used in a function that returns one.
    R_CERT* cert(const std::string& name) {
        const Bytes d = certtest::pem_blocks(certtest::read_file(file(name)), "CERTIFICATE").at(0);
        unsigned int used = 0;
        R_CERT* c = nullptr;
        EXPECT_EQ(
            R_CERT_from_binary(env_.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(d.size()), d.data(), &used, &c),
            0);
        return c;
    }
};
certtest::TempDir* CrlOpenssl::dir_ = nullptr;

/* The serials the tool lists, as upper-case hex without separators. */
std::vector<std::string> tool_serials(const std::string& pem) {
    std::vector<std::string> out;
    std::istringstream in(certtest::run("openssl crl -noout -text -in '" + pem + "'"));
    std::string line;
    const std::string key = "Serial Number: ";
    while (std::getline(in, line)) {
        const size_t p = line.find(key);
        if (p == std::string::npos) continue;
        std::string s = line.substr(p + key.size());
        // The entries are compared with the hex of whole bytes, so an odd number of digits gets a
        // leading zero: FFF becomes 0FFF.
        if (s.size() % 2) s = "0" + s;
        out.push_back(s);
    }
    return out;
}

// Runs each CRL through both decode modes, since sharing the input must change neither the
// encoding nor the entries.
TEST_F(CrlOpenssl, DecodesEncodesAndListsWhatTheToolLists) {
    for (const char* name : kCrlNames) {
        SCOPED_TRACE(name);
        for (int flags : {0, R_CRL_SHARE}) {
            // Declared before crl, so it is destroyed after it: the input bytes stay in place for
            // as long as the CRL decoded from them exists.
            Bytes input;
            Crl crl;
            ASSERT_EQ(decode(name, &crl.p, flags, &input), 0);
            unsigned int len = 0;
            // A null buffer with length 0 asks only for the size; the second call then fills a
            // buffer of exactly that size.
            ASSERT_EQ(R_CRL_to_binary(crl.p, 0, nullptr, &len), 0);
            Bytes out(len);
            ASSERT_EQ(R_CRL_to_binary(crl.p, len, out.data(), &len), 0);
            EXPECT_EQ(out, input);
            // One byte less than needed must be refused with its own status, not cut short.
            EXPECT_EQ(R_CRL_to_binary(crl.p, len - 1, out.data(), &len), R_ERROR_BUFFER_TOO_SMALL);

            const std::vector<std::string> want = tool_serials(file(std::string(name) + ".pem"));
            int count = -1;
            ASSERT_EQ(R_CRL_get_entry_count(crl.p, &count), 0);
            ASSERT_EQ(static_cast<size_t>(count), want.size());
            for (int i = 0; i < count; ++i) {
                R_CRL_ENTRY e{};
                ASSERT_EQ(R_CRL_get_entry(crl.p, i, &e), 0);
                // Compared position by position, so the order of the entries is checked as well as
                // their values.
                ASSERT_EQ(certtest::hex(e.serial.data, e.serial.len), want[static_cast<size_t>(i)]);
                // 23 is the ASN.1 tag of UTCTime and 24 that of GeneralizedTime, which RFC 5280
                // requires for dates from 2050 on.
                ASSERT_EQ(e.date.tag, 23);
            }
            int version = -2;
            EXPECT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_VERSION, &version), 0);
            // The encoded number is one less than the version's name: v2 is stored as 1, and a v1
            // CRL has no version field and reads as 0. The start value -2 matches neither, so a
            // call that wrote nothing would show.
            EXPECT_EQ(version, std::string(name) == "crl_v1" ? 0 : 1);
            R_CRL_TIME next{};
            EXPECT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_NEXT_UPDATE, &next), 0);
            EXPECT_EQ(next.tag, std::string(name) == "crl_gentime" ? 24 : 23);
        }
    }
}

// The three entries of crl_mixed differ on purpose: the first has no extensions, the second a
// reason and an invalidity date, the third a hold instruction.
TEST_F(CrlOpenssl, EntriesCarryTheirExtensionsAndIndexesAreBounded) {
    Crl crl;
    ASSERT_EQ(decode("crl_mixed", &crl.p), 0);
    int count = 0;
    ASSERT_EQ(R_CRL_get_entry_count(crl.p, &count), 0);
    ASSERT_EQ(count, 3);
    R_CRL_ENTRY e{};
    ASSERT_EQ(R_CRL_get_entry(crl.p, 0, &e), 0);
    EXPECT_EQ(e.extensions.len, 0u);
    ASSERT_EQ(R_CRL_get_entry(crl.p, 1, &e), 0);
    /* reasonCode keyCompromise and invalidityDate 20240102030405Z */
    const std::string ext = certtest::hex(e.extensions.data, e.extensions.len);
    EXPECT_NE(ext.find("0603551D1504030A0101"), std::string::npos) << ext;
    // These are the ASCII codes of the digits, 32 30 32 34 for 2024 and so on, without the closing
    // Z.
    EXPECT_NE(ext.find("3230323430313032303330343035"), std::string::npos) << ext;
    ASSERT_EQ(R_CRL_get_entry(crl.p, 2, &e), 0);
    EXPECT_NE(certtest::hex(e.extensions.data, e.extensions.len).find("0603551D17"), std::string::npos);
    // With three entries the valid indexes are 0 to 2, so count itself is the first one past the
    // end. The extreme values would expose a bounds check that overflows or drops the sign.
    for (int bad : {-1, count, INT_MAX, INT_MIN}) EXPECT_EQ(R_CRL_get_entry(crl.p, bad, &e), R_ERROR_NOT_FOUND) << bad;

    int n = 0;
    ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_EXT_COUNT, &n), 0);
    EXPECT_EQ(n, 2); /* authorityKeyIdentifier and cRLNumber */
    R_CERT_EXT* x = nullptr;
    ASSERT_EQ(r_cert_ext_new(env_.lib, nullptr, 0, &x), 0);
    ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_EXT_CRL_NUMBER, x), 0);
    R_ITEM v{0, nullptr};
    ASSERT_EQ(r_cert_ext_get_info(x, R_CERT_EXT_INFO_VALUE, &v), 0);
    // The value is itself DER: INTEGER, one byte long, value 2.
    EXPECT_EQ(certtest::hex(v.data, v.len), "020102");
    // The count above is 2, so index 2 is the first one past the last extension.
    ASSERT_EQ(r_cert_ext_set_index(x, 2), 0);
    EXPECT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_EXT_BY_INDEX, x), R_ERROR_NOT_FOUND);
    ASSERT_EQ(r_cert_ext_set_index(x, -1), 0);
    EXPECT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_EXT_BY_INDEX, x), R_ERROR_NOT_FOUND);
    r_cert_ext_delete(&x);

    unsigned int len = 0;
    ASSERT_EQ(R_CRL_get_issuer_der(crl.p, 0, nullptr, &len), 0);
    Bytes issuer(len);
    // The next call passes len again, so this refusal has to leave the needed size in it and not
    // the short one.
    EXPECT_EQ(R_CRL_get_issuer_der(crl.p, len - 1, issuer.data(), &len), R_ERROR_BUFFER_TOO_SMALL);
    ASSERT_EQ(R_CRL_get_issuer_der(crl.p, len, issuer.data(), &len), 0);
    R_CERT* ca = cert("ca.pem");
    R_CERT_INFO_TYPED subject{};
    ASSERT_EQ(R_CERT_get_info(ca, R_CERT_INFO_SUBJECT, &subject), 0);
    // The names are compared as encoded bytes, so a different string type or attribute order would
    // count as a difference even if the text read the same.
    EXPECT_EQ(issuer, Bytes(subject.data, subject.data + subject.len));
    R_CERT_delete(ca);
}

// A certificate of another issuer gives an error status, while altered data may give either that
// status or success with ok at 0. In both cases ok must end at 0, so a caller that looks only at
// ok is not misled.
TEST_F(CrlOpenssl, VerifiesWithTheCaOnly) {
    R_CERT* ca = cert("ca.pem");
    R_CERT* other = cert("other_ca.pem");
    for (const char* name : kCrlNames) {
        SCOPED_TRACE(name);
        Crl crl;
        ASSERT_EQ(decode(name, &crl.p), 0);
        int ok = -1;
        ASSERT_EQ(R_CRL_verify(crl.p, ca, &ok), 0);
        EXPECT_EQ(ok, 1);
        // ok still holds 1 from the check before, so the 0 expected next proves that the call
        // writes it even when it returns an error.
        EXPECT_EQ(R_CRL_verify(crl.p, other, &ok), R_ERROR_BAD_VALUE);
        EXPECT_EQ(ok, 0);
        /* one changed bit in the last byte of the signed part */
        Bytes d = der(name);
        R_ITEM tbs{0, nullptr};
        ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_TBS, &tbs), 0);
        // Length of the outer SEQUENCE header in long form: the low seven bits of the second byte
        // count the length bytes that follow. For 30 82 hh ll that is 2 + 2 = 4, and with a signed
        // part of 200 bytes the changed byte is at 4 + 200 - 1 = 203. The short form, for contents
        // under 128 bytes, would give a wrong offset.
        const size_t header = 2 + (d[1] & 0x7f);
        d[header + tbs.len - 1] ^= 0x01;
        Crl bent;
        unsigned int used = 0;
        // The changed byte may also break the structure, so a refusal to decode is accepted. Only
        // a CRL that still decodes goes on to the signature check.
        if (R_CRL_from_binary_ef(env_.lib, nullptr, 0, static_cast<unsigned int>(d.size()), d.data(), &used, &bent.p) ==
            0) {
            ok = -1;
            const int st = R_CRL_verify(bent.p, ca, &ok);
            EXPECT_TRUE(st == 0 || st == R_ERROR_BAD_VALUE) << st;
            EXPECT_EQ(ok, 0);
        }
    }
    R_CERT_delete(ca);
    R_CERT_delete(other);
}

TEST_F(CrlOpenssl, PssParametersAreKeptAndDriveTheCheck) {
    Crl crl;
    Bytes input;
    ASSERT_EQ(decode("crl_pss", &crl.p, 0, &input), 0);
    R_ITEM params{0, nullptr};
    ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_SIG_ALG_PARAMS, &params), 0);
    // An encoded NULL is two bytes, 05 00, so anything longer is more than that.
    ASSERT_GT(params.len, 2u);
    EXPECT_EQ(params.data[0], 0x30); /* RSASSA-PSS-params, not NULL */
    /* A salt length other than the one signed with fails to verify: the
     * parameters are not ignored. Salt 32 (A2 03 02 01 20) becomes 31. */
    const Bytes salt = {0xa2, 0x03, 0x02, 0x01, 0x20};
    auto at = std::search(input.begin(), input.end(), salt.begin(), salt.end());
    ASSERT_NE(at, input.end());
    at[4] = 0x1f;
    Crl bent;
    unsigned int used = 0;
    ASSERT_EQ(R_CRL_from_binary_ef(env_.lib, nullptr, 0, static_cast<unsigned int>(input.size()), input.data(), &used,
                                   &bent.p),
              0);
    R_CERT* ca = cert("ca.pem");
    int ok = -1;
    // The issuer matches here, so the check can be carried out: the status is 0 and the bad
    // signature shows only in ok.
    ASSERT_EQ(R_CRL_verify(bent.p, ca, &ok), 0);
    EXPECT_EQ(ok, 0);
    R_CERT_delete(ca);
}

TEST_F(CrlOpenssl, FindsExactlyTheRevokedCertificates) {
    // Slot 0 is left null so that leaf[i] is the certificate from leaf i's file; the clean-up loop
    // skips it.
    R_CERT* leaf[5] = {nullptr, cert("leaf1.pem"), cert("leaf2.pem"), cert("leaf3.pem"), cert("leaf4.pem")};
    Crl mixed, big, empty;
    ASSERT_EQ(decode("crl_mixed", &mixed.p), 0);
    ASSERT_EQ(decode("crl_big", &big.p), 0);
    ASSERT_EQ(decode("crl_empty", &empty.p), 0);
    R_CRL_ENTRY e{};
    ASSERT_EQ(R_CRL_find_revoked(mixed.p, leaf[1], &e), 0);
    EXPECT_EQ(e.index, 0);
    EXPECT_EQ(certtest::hex(e.serial.data, e.serial.len), "1000");
    EXPECT_EQ(R_CRL_find_revoked(mixed.p, leaf[2], &e), R_ERROR_NOT_FOUND);
    // The entry pointer may be null when only the yes or no matters.
    ASSERT_EQ(R_CRL_find_revoked(mixed.p, leaf[3], nullptr), 0);
    ASSERT_EQ(R_CRL_find_revoked(mixed.p, leaf[4], &e), 0);
    EXPECT_EQ(e.index, 2);
    EXPECT_EQ(R_CRL_find_revoked(empty.p, leaf[1], &e), R_ERROR_NOT_FOUND);
    /* the big list holds the three revoked leaves after its 100000 serials */
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(R_CRL_find_revoked(big.p, leaf[i], nullptr), i == 2 ? R_ERROR_NOT_FOUND : 0) << i;
    /* a certificate of another issuer with a listed serial is not revoked */
    R_CERT* other = cert("other_ca.pem");
    EXPECT_EQ(R_CRL_find_revoked(mixed.p, other, &e), R_ERROR_NOT_FOUND);
    R_CERT_delete(other);
    for (R_CERT* c : leaf)
        if (c != nullptr) R_CERT_delete(c);

    /* every serial the database holds is listed, and nothing else */
    std::set<std::string> want = {"1000", "1002", "1003"};
    std::istringstream in(certtest::read_file(file("big_serials.txt")));
    std::string s;
    while (std::getline(in, s)) want.insert(s);
    std::set<std::string> got;
    int count = 0;
    ASSERT_EQ(R_CRL_get_entry_count(big.p, &count), 0);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(R_CRL_get_entry(big.p, i, &e), 0);
        got.insert(certtest::hex(e.serial.data, e.serial.len));
    }
    // 100000 generated serials plus the three leaves. The count is checked apart from the set
    // because a set would hide a serial listed twice.
    EXPECT_EQ(count, 100003);
    EXPECT_EQ(got, want);
}

TEST_F(CrlOpenssl, BadInputGivesAStatusAndNoReadPastTheBuffer) {
    const Bytes whole = der("crl_mixed");
    // Tries each proper prefix, from no bytes up to one short of the whole, so a cut falls inside
    // each header and value in turn.
    for (size_t n = 0; n < whole.size(); ++n) {
        /* an exact-size copy, so a read past it is caught */
        std::unique_ptr<unsigned char[]> cut(new unsigned char[n == 0 ? 1 : n]);
        memcpy(cut.get(), whole.data(), n);
        for (int flags : {0, R_CRL_SHARE}) {
            Crl crl;
            unsigned int used = 0;
            ASSERT_NE(
                R_CRL_from_binary_ef(env_.lib, nullptr, flags, static_cast<unsigned int>(n), cut.get(), &used, &crl.p),
                0)
                << n;
            // A failed decode must leave no object behind for the caller to free.
            EXPECT_EQ(crl.p, nullptr);
        }
    }
    /* a declared length past the data */
    Bytes longer = whole;
    // With a header such as 30 82 02 10 this raises the high length byte, giving 30 82 03 10: the
    // content claims 256 bytes more than before, while the size passed in stays the same.
    longer[2] = static_cast<unsigned char>(longer[2] + 1);
    Crl crl;
    unsigned int used = 0;
    EXPECT_NE(R_CRL_from_binary_ef(env_.lib, nullptr, 0, static_cast<unsigned int>(longer.size()), longer.data(), &used,
                                   &crl.p),
              0);
}

TEST_F(CrlOpenssl, ReadsFromBiosAndFiles) {
    const Bytes d = der("crl_mixed");
    const std::string pem = certtest::read_file(file("crl_mixed.pem"));
    // want is the status expected of the read; the third case uses a format number the reader does
    // not support.
    struct Case {
        int format;
        std::string data;
        int want;
    } cases[] = {
        {R_CRL_FORMAT_PEM, pem, 0},
        {R_CRL_FORMAT_DER, std::string(d.begin(), d.end()), 0},
        {256, pem, R_ERROR_NOT_IMPLEMENTED},
        {R_CRL_FORMAT_DER, "", R_ERROR_BAD_DATA},
    };
    for (const Case& c : cases) {
        R_BIO* bio = R_BIO_new_mem();
        ASSERT_NE(bio, nullptr);
        // A case without data skips the write, so the reader meets a memory BIO into which nothing
        // was put.
        if (!c.data.empty()) {
            ASSERT_EQ(R_BIO_write(bio, c.data.data(), static_cast<int>(c.data.size())),
                      static_cast<int>(c.data.size()));
        }
        Crl crl;
        EXPECT_EQ(R_CRL_read_bio(env_.lib, nullptr, bio, c.format, &crl.p), c.want) << c.format;
        if (c.want == 0) {
            unsigned int len = 0;
            ASSERT_EQ(R_CRL_to_binary(crl.p, 0, nullptr, &len), 0);
            // Whichever format was read, the encoded size must be that of the DER file.
            EXPECT_EQ(len, d.size());
        }
        R_BIO_free(bio);
    }
    Crl f;
    EXPECT_EQ(R_CRL_read_file(env_.lib, nullptr, file("crl_mixed.pem").c_str(), R_CRL_FORMAT_PEM, &f.p), 0);
    // f.p is used for several reads, so each CRL is freed before the next read overwrites the only
    // pointer to it, and the pointer is cleared so that a failed read leaves nothing stale.
    R_CRL_free(f.p);
    f.p = nullptr;
    EXPECT_EQ(R_CRL_read_file(env_.lib, nullptr, file("crl_big.der").c_str(), R_CRL_FORMAT_DER, &f.p), 0);
    R_CRL_free(f.p);
    f.p = nullptr;
    // a CA's CRL is often larger than a key or certificate block: the 100,000-entry CRL in PEM
    ASSERT_GT(certtest::read_file(file("crl_big.pem")).size(), 4u << 20);
    ASSERT_EQ(R_CRL_read_file(env_.lib, nullptr, file("crl_big.pem").c_str(), R_CRL_FORMAT_PEM, &f.p), 0);
    int count = 0;
    EXPECT_EQ(R_CRL_get_entry_count(f.p, &count), 0);
    EXPECT_GT(count, 100000);
    unsigned int len = 0;
    ASSERT_EQ(R_CRL_to_binary(f.p, 0, nullptr, &len), 0);
    EXPECT_EQ(len, der("crl_big").size());
    R_CRL_free(f.p);
    f.p = nullptr;
    EXPECT_EQ(R_CRL_read_file(env_.lib, nullptr, file("absent.pem").c_str(), R_CRL_FORMAT_PEM, &f.p),
              R_ERROR_NOT_FOUND);
    // symlink fails if the name exists, so link.pem can be made only once in the shared directory.
    ASSERT_EQ(symlink(file("crl_mixed.pem").c_str(), file("link.pem").c_str()), 0);
    // The link points to a CRL that was read successfully above, so the refusal is due to the link
    // alone. It gives the same status as an absent file.
    EXPECT_EQ(R_CRL_read_file(env_.lib, nullptr, file("link.pem").c_str(), R_CRL_FORMAT_PEM, &f.p), R_ERROR_NOT_FOUND);
}

// /dev/zero never reports an end, so only the reader's own size limit can end this test; without
// one it would read until memory ran out.
TEST_F(CrlOpenssl, AnEndlessBioStopsAtTheCap) {
    FILE* zero = fopen("/dev/zero", "rb");
    ASSERT_NE(zero, nullptr);
    R_BIO* bio = nullptr;
    ASSERT_EQ(r_bio_file_new(nullptr, 0, zero, &bio), 0);
    Crl crl;
    EXPECT_EQ(R_CRL_read_bio(env_.lib, nullptr, bio, R_CRL_FORMAT_DER, &crl.p), R_ERROR_BUFFER_TOO_SMALL);
    R_BIO_free(bio);
}

TEST_F(CrlOpenssl, ToolMadeCrlsPassTheChecksExceptWhatTheyLack) {
    for (const char* name : {"crl_mixed", "crl_big", "crl_pss", "crl_gentime"}) {
        Crl crl;
        ASSERT_EQ(decode(name, &crl.p), 0);
        int verdict = 0;
        // The return value says only that the checks ran; what they found is in verdict and in the
        // list of statuses. A CRL with findings therefore still returns 0, as crl_v1 does below.
        EXPECT_EQ(R_CRL_check(crl.p, R_CRL_CHECK_ALL, &verdict), 0);
        EXPECT_EQ(verdict, 0) << name;
        EXPECT_TRUE(crltest::statuses(crl.p).empty()) << name;
    }
    Crl v1;
    ASSERT_EQ(decode("crl_v1", &v1.p), 0);
    int verdict = 0;
    EXPECT_EQ(R_CRL_check(v1.p, R_CRL_CHECK_ALL, &verdict), 0);
    EXPECT_EQ(verdict, R_ERROR_FAILED);
    // Each code packs three numbers: the first from bit 24 up, the second in bits 12 to 23, the
    // third in the low 12 bits. The first code here is 0x2D065065, from 45 = 0x2D and 101 = 0x65.
    // The vectors are compared in order, so moving a check changes the expected result too.
    const std::vector<int32_t> want = {45 << 24 | 101 << 12 | 101, 45 << 24 | 107 << 12 | 103,
                                       45 << 24 | 108 << 12 | 102};
    EXPECT_EQ(crltest::statuses(v1.p), want);
    // each finding keeps where the check that made it sits
    int32_t code = 0;
    const char* where = nullptr;
    int line = 0;
    // statuses() has already gone through the list, and R_CRL_STATUS_LAST must still give its
    // final entry, the one with 108 and 102.
    ASSERT_EQ(R_CRL_next_status_ex(v1.p, R_CRL_STATUS_LAST, &code, &where, &line), 0);
    EXPECT_EQ(code, want.back());
    ASSERT_NE(where, nullptr);
    // Only part of the path is matched, so the directory and the file ending do not matter.
    EXPECT_NE(std::string(where).find("ri_crl_chk"), std::string::npos) << where;
    EXPECT_GT(line, 0);
}

/* A CRL the tool made, signed again here under another CA: the tool verifies the new signature with that CA and
 * lists the same revoked serials; the CRL's own fields stay as they were. */
TEST_F(CrlOpenssl, ADecodedCrlIsSignedAgain) {
    R_CERT* other = cert("other_ca.pem");
    R_PKEY* key = certtest::private_key_from_pem(env_.ctx, file("other.key"));
    ASSERT_NE(key, nullptr);
    R_CERT* ca = cert("ca.pem");
    struct Case {
        // The version expected after signing, as encoded: crl_v1 has to stay at 0, so signing must
        // not raise it.
        const char* name;
        int version;
    } cases[] = {{"crl_mixed", 1}, {"crl_v1", 0}, {"crl_gentime", 1}, {"crl_empty", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Crl crl;
        ASSERT_EQ(decode(c.name, &crl.p), 0);
        R_CRL_TIME t{};
        ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_THIS_UPDATE, &t), 0);
        // Copied before signing, so the comparison at the end does not depend on what becomes of
        // t.data when the CRL changes.
        const Bytes before(t.data, t.data + t.len);
        ASSERT_EQ(R_CRL_sign(crl.p, other, key, R_CR_ID_SHA256_RSA), 0);
        int ok = -1;
        ASSERT_EQ(R_CRL_verify(crl.p, other, &ok), 0);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(R_CRL_verify(crl.p, ca, &ok), R_ERROR_BAD_VALUE);  // the issuer is the new CA now
        int version = -2;
        ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_VERSION, &version), 0);
        EXPECT_EQ(version, c.version);
        unsigned int len = 0;
        ASSERT_EQ(R_CRL_to_binary(crl.p, 0, nullptr, &len), 0);
        Bytes out(len);
        ASSERT_EQ(R_CRL_to_binary(crl.p, len, out.data(), &len), 0);
        const std::string ours = file(std::string(c.name) + "_resigned.der");
        certtest::write_file(ours, std::string(out.begin(), out.end()));
        certtest::run("openssl crl -inform DER -in '" + ours + "' -out '" + ours + ".pem'");
        // The tool's messages may go to stderr, so both streams are joined before the verdict is
        // searched for.
        const std::string check =
            certtest::run("(openssl crl -in '" + ours + ".pem' -CAfile '" + file("other_ca.pem") + "' -noout 2>&1)");
        EXPECT_NE(check.find("verify OK"), std::string::npos) << check;
        EXPECT_EQ(tool_serials(ours + ".pem"), tool_serials(file(std::string(c.name) + ".pem")));
        // the extensions the tool wrote (cRLNumber, authorityKeyIdentifier, the entries' reasons) are still there
        const std::string text = certtest::run("openssl crl -in '" + ours + ".pem' -noout -text");
        const std::string orig =
            certtest::run("openssl crl -in '" + file(std::string(c.name) + ".pem") + "' -noout -text");
        // Presence is compared in both directions: a mark the original lacks must not appear after
        // signing either, which lets one list serve all four CRLs.
        for (const char* mark : {"X509v3 CRL Number", "Key Compromise", "Invalidity Date", "Hold Instruction"})
            EXPECT_EQ(text.find(mark) != std::string::npos, orig.find(mark) != std::string::npos) << mark;
        EXPECT_NE(text.find("Issuer: CN = Other CA"), std::string::npos);
        ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_THIS_UPDATE, &t), 0);
        EXPECT_EQ(Bytes(t.data, t.data + t.len), before);
    }
    R_PKEY_delete(&key);
    R_CERT_delete(other);
    R_CERT_delete(ca);
}

}  // namespace

namespace {

/* A CRL built here and signed with the CA's key, RSA and RSA-PSS: the tool
 * accepts its signature and reports the listed leaf revoked. */
TEST_F(CrlOpenssl, BuiltAndSignedCrlsPassTheTool) {
    // Builds the CRL in the order the code needs: dates, entries and extensions first, then the
    // signature over them, then the encoding that the tool reads.
    R_CERT* ca = cert("ca.pem");
    R_PKEY* key = certtest::private_key_from_pem(env_.ctx, file("ca.key"));
    ASSERT_NE(key, nullptr);
    // A list of one extension: SEQUENCE of 12 bytes (30 0C), holding a SEQUENCE of 10 (30 0A),
    // holding the reasonCode OID in 5 bytes and its value, keyCompromise, in 5.
    const Bytes reason_exts = certtest::unhex("300C300A0603551D1504030A0101");
    for (int alg : {R_CR_ID_SHA256_RSA, R_CR_ID_SHA256_RSA_PSS}) {
        SCOPED_TRACE(alg);
        Crl crl;
        ASSERT_EQ(R_CRL_new_ef(env_.lib, nullptr, &crl.p), 0);
        // The first is a UTCTime with a two-digit year, 2026, and the second a GeneralizedTime
        // with four digits, since 50 in a UTCTime means 1950. The tool's chain check also compares
        // the current time with these two dates.
        const std::string now = "260101000000Z", next = "20500101000000Z";
        R_CRL_TIME t = {23, static_cast<unsigned int>(now.size()), reinterpret_cast<const unsigned char*>(now.data())};
        ASSERT_EQ(R_CRL_set_info(crl.p, R_CRL_INFO_THIS_UPDATE, &t), 0);
        R_CRL_TIME n = {24, static_cast<unsigned int>(next.size()),
                        reinterpret_cast<const unsigned char*>(next.data())};
        ASSERT_EQ(R_CRL_set_info(crl.p, R_CRL_INFO_NEXT_UPDATE, &n), 0);
        // Big-endian serials 0FFF and 1000. The second is leaf1's; the first belongs to none of
        // the leaves used here.
        unsigned char serials[][2] = {{0x0f, 0xff}, {0x10, 0x00}};
        for (auto& s : serials) {
            R_CRL_ENTRY e{};
            // The entry only points at the serial, the date string and the extension bytes. All of
            // them live at least to the end of this pass, past signing and encoding.
            e.serial = {2, s};
            e.date = t;
            e.extensions = {static_cast<unsigned int>(reason_exts.size()),
                            const_cast<unsigned char*>(reason_exts.data())};
            ASSERT_EQ(R_CRL_set_info(crl.p, R_CRL_INFO_ENTRY, &e), 0);
        }
        R_CERT_EXT* x = nullptr;
        ASSERT_EQ(r_cert_ext_new(env_.lib, nullptr, 0, &x), 0);
        const unsigned char number_oid[] = {0x55, 0x1d, 0x14}, number[] = {0x02, 0x01, 0x05};
        ASSERT_EQ(r_cert_ext_set_oid(x, number_oid, sizeof number_oid), 0);
        ASSERT_EQ(r_cert_ext_set_value(x, number, sizeof number), 0);
        ASSERT_EQ(R_CRL_set_info(crl.p, R_CRL_INFO_EXT_BY_INDEX, x), 0);
        r_cert_ext_delete(&x);
        int bad = 2;
        // Versions are encoded as 0 or 1, so 2 is out of range. The refusal must leave the CRL
        // usable, since it is signed next.
        EXPECT_EQ(R_CRL_set_info(crl.p, R_CRL_INFO_VERSION, &bad), R_ERROR_BAD_RANGE);
        ASSERT_EQ(R_CRL_sign(crl.p, ca, key, alg), 0);

        int ok = -1;
        ASSERT_EQ(R_CRL_verify(crl.p, ca, &ok), 0);
        EXPECT_EQ(ok, 1);
        int version = -2;
        ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_VERSION, &version), 0);
        // No version was set successfully, yet it reads as v2, which a CRL with extensions has to
        // be.
        EXPECT_EQ(version, 1);
        R_ITEM inner{0, nullptr}, outer{0, nullptr};
        ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_SIG_ALG_DER, &inner), 0);
        ASSERT_EQ(R_CRL_get_info(crl.p, R_CRL_INFO_OUTER_SIG_ALG_DER, &outer), 0);
        // RFC 5280 requires the algorithm inside the signed part and the one beside the signature
        // to be the same; for PSS that includes the parameters.
        EXPECT_EQ(Bytes(inner.data, inner.data + inner.len), Bytes(outer.data, outer.data + outer.len));
        unsigned int len = 0;
        ASSERT_EQ(R_CRL_to_binary(crl.p, 0, nullptr, &len), 0);
        Bytes out(len);
        ASSERT_EQ(R_CRL_to_binary(crl.p, len, out.data(), &len), 0);
        certtest::write_file(file("ours.der"), std::string(out.begin(), out.end()));
        certtest::run("openssl crl -inform DER -in '" + file("ours.der") + "' -out '" + file("ours.pem") + "'");
        const std::string check =
            certtest::run("(openssl crl -in '" + file("ours.pem") + "' -CAfile '" + file("ca.pem") + "' -noout 2>&1)");
        EXPECT_NE(check.find("verify OK"), std::string::npos) << check;
        const std::string text = certtest::run("openssl crl -in '" + file("ours.pem") + "' -noout -text");
        if (alg == R_CR_ID_SHA256_RSA_PSS) {
            EXPECT_NE(text.find("rsassaPss"), std::string::npos) << text;
        }
        /* the tool's own chain check finds leaf1 (serial 1000) revoked and leaf2 not */
        const std::string revoked = "openssl verify -crl_check -CAfile '" + file("ca.pem") + "' -CRLfile '" +
                                    file("ours.pem") + "' '" + file("leaf1.pem") + "' 2>&1";
        // This command is expected to fail, and the test needs both its output and its exit
        // status, so it uses popen and pclose directly.
        FILE* p = popen(revoked.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096] = {0};
        // One byte is held back for the terminator that the next line writes.
        const size_t got = fread(buf, 1, sizeof buf - 1, p);
        buf[got] = 0;
        EXPECT_NE(pclose(p), 0);
        EXPECT_NE(std::string(buf).find("certificate revoked"), std::string::npos) << buf;
        // The counterpart with the same CRL: leaf2's serial is not listed, so the chain check must
        // pass. Without it, a CRL that made the tool reject all certificates could go unnoticed.
        const std::string fine = certtest::run("openssl verify -crl_check -CAfile '" + file("ca.pem") + "' -CRLfile '" +
                                               file("ours.pem") + "' '" + file("leaf2.pem") + "'");
        EXPECT_NE(fine.find("OK"), std::string::npos) << fine;
    }
    R_PKEY_delete(&key);
    R_CERT_delete(ca);
}

}  // namespace
