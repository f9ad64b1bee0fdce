// The rest of the CRL object against the openssl tool's CRLs: the text dump
// (times, serials, reasons, signature as the OpenSSL library reads them),
// copies and references, update times through time objects, a CRL
// assembled from parts signed elsewhere, the crypto context, and the reads
// of one revoked entry.
#include "toolkit/crl/crl_test_util.h"

#include "source/common/module/crl/src/r_crl_int.h"
#include "source/common/time/r_time_int.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>
#include <map>
#include <sstream>

namespace {

using certtest::Bytes;
using crltest::Crl;

// Runs a script once to create the CRLs, certificates and keys, then gives each test helpers to
// load the same file both with the toolkit and with the OpenSSL library. The files are shared,
// while env_ is new for each test.
class CrlObject : public ::testing::Test {
protected:
    // Static because the files are made once for the whole suite. A test that writes into the
    // directory must choose a name the script and other tests don't use.
    static certtest::TempDir* dir_;
    certtest::Env env_;

    // The script gets the target directory as its argument. Both paths stand in single quotes, so
    // spaces in them don't split the command.
    static void SetUpTestSuite() {
        dir_ = new certtest::TempDir();
        certtest::run("sh '" HALV_SOURCE_DIR "/tests/data/crl/make_crls.sh' '" + dir_->path + "'");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string& name) { return dir_->file(name); }
    // The bytes go through a std::string, which holds zero bytes like any others, so binary
    // content arrives whole.
    static Bytes der(const std::string& name) {
        const std::string s = certtest::read_file(file(name + ".der"));
        return Bytes(s.begin(), s.end());
    }
    // The caller owns the result and either frees it with R_CRL_free or hands it to a Crl. A
    // failed decode is recorded but doesn't stop the test, since ASSERT can't be used in a
    // function that returns a value.
    R_CRL* decode(const std::string& name) {
        const Bytes b = der(name);
        unsigned int used = 0;
        R_CRL* c = nullptr;
        EXPECT_EQ(R_CRL_from_binary_ef(env_.lib, nullptr, 0, static_cast<unsigned int>(b.size()), b.data(), &used, &c),
                  0);
        return c;
    }
    // d2i moves the pointer it is given past what it has read, so it gets p and not the buffer's
    // own pointer. It returns null on failure, and the caller frees the result with X509_CRL_free.
    static X509_CRL* ossl(const std::string& name) {
        const Bytes b = der(name);
        const unsigned char* p = b.data();
        return d2i_X509_CRL(nullptr, &p, static_cast<long>(b.size()));
    }
    // Takes the first certificate block of the file; at(0) throws if there is none. The caller
    // releases the certificate with R_CERT_delete.
    R_CERT* cert(const std::string& name) {
        const Bytes d = certtest::pem_blocks(certtest::read_file(file(name)), "CERTIFICATE").at(0);
        unsigned int used = 0;
        R_CERT* c = nullptr;
        EXPECT_EQ(
            R_CERT_from_binary(env_.ctx, 0, R_CERT_TYPE_X509, static_cast<unsigned int>(d.size()), d.data(), &used, &c),
            0);
        return c;
    }
    // Prints into a memory BIO and drains it in pieces of up to 4096 bytes until a read gives
    // nothing more, so the length of the dump doesn't matter.
    static std::string print(R_CRL* crl, const char* prefix = nullptr) {
        R_BIO* bio = R_BIO_new_mem();
        EXPECT_EQ(R_CRL_print(crl, bio, R_CRL_PRINT_TEXT, prefix), 0);
        std::string out;
        char buf[4096];
        int n;
        while ((n = R_BIO_read(bio, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        R_BIO_free(bio);
        return out;
    }
    /* A time object the caller frees (R_TIME_delete); its context goes with the fixture. */
    R_LIB_CTX* time_ctx_ = nullptr;
    // The context is created on first use and shared by later time objects of the same test, so
    // tests without times never make one.
    R_TIME* new_time() {
        if (time_ctx_ == nullptr) {
            EXPECT_EQ(R_TIME_CTX_new(env_.lib, 0, &time_ctx_), 0);
        }
        R_TIME* t = nullptr;
        EXPECT_EQ(R_TIME_new(time_ctx_, &t), 0);
        return t;
    }
    // Runs after the test body but before env_ is destroyed, so the library context is still there
    // for the release. Time objects must have been deleted by the end of the body.
    void TearDown() override {
        if (time_ctx_ != nullptr) R_LIB_CTX_release(time_ctx_);
    }
    // Asks twice: a call without a buffer stores the needed size in n, then the second call fills
    // a buffer of that size.
    static Bytes to_der(R_CRL* crl) {
        unsigned int n = 0;
        EXPECT_EQ(R_CRL_to_binary(crl, 0, nullptr, &n), 0);
        Bytes out(n);
        EXPECT_EQ(R_CRL_to_binary(crl, n, out.data(), &n), 0);
        return out;
    }
};
certtest::TempDir* CrlObject::dir_ = nullptr;

/* "YYYY:MM:DD:hh:mm:ss" of an OpenSSL time. */
std::string colon_time(const ASN1_TIME* t) {
    // ASN1_TIME_to_tm reads both time types and returns 1 on success. Going through tm gives a
    // four-digit year even for UTCTime, so the result can be compared with the toolkit's text in
    // either case.
    struct tm tm = {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y:%m:%d:%H:%M:%S", &tm);
    return buf;
}

// Blank lines in the middle come back as empty strings, so positions in the result match the lines
// of the dump. A final newline adds no extra entry.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string lower_hex(const unsigned char* p, size_t n) {
    std::string s = certtest::hex(p, n, ":");
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Removes leading spaces only, which is enough to compare an indented line whole. A line of
// nothing but spaces gives an empty string.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a);
}

TEST_F(CrlObject, PrintShowsWhatTheOpenSslLibraryReads) {
    for (const char* name : {"crl_mixed", "crl_empty", "crl_v1", "crl_gentime"}) {
        SCOPED_TRACE(name);
        Crl c{decode(name)};
        X509_CRL* x = ossl(name);
        ASSERT_NE(x, nullptr);
        const std::vector<std::string> got = lines(print(c.p));
        ASSERT_GT(got.size(), 7u);
        EXPECT_EQ(got[0], "Certificate Revocation List (CRL):");
        // OpenSSL returns the encoded number, which is one less than the version's name: a v2 CRL
        // gives 1 and is printed as "2 (0x1)".
        const long version = X509_CRL_get_version(x);
        EXPECT_EQ(got[1], "    Version: " + std::to_string(version + 1) + " (0x" + std::to_string(version) + ")");
        EXPECT_EQ(got[2], "    Signature algorithm: SHA256 with RSA Encryption");
        char issuer[256];
        X509_NAME_oneline(X509_CRL_get_issuer(x), issuer, sizeof issuer);
        EXPECT_EQ(got[3], "    Issuer: CN=Test CRL CA");
        EXPECT_EQ(got[4], "    Last Update: " + colon_time(X509_CRL_get0_lastUpdate(x)));
        EXPECT_EQ(got[5], "    Next Update: " + colon_time(X509_CRL_get0_nextUpdate(x)));
        const bool has_ext = X509_CRL_get_ext_count(x) > 0;
        // Checks both directions: the heading must follow the dates when there are extensions and
        // must not be there when there are none.
        EXPECT_EQ(got[6] == "    CRL extensions:", has_ext);

        /* serials and revocation dates in order */
        STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(x);
        // OpenSSL returns null and not an empty stack when a CRL has no revoked list, so null has
        // to count as zero.
        const int count = revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
        std::vector<std::string> serials, dates;
        for (size_t i = 0; i < got.size(); ++i) {
            // Looks for the label at the start of the line only. The label with its four spaces is
            // 19 characters long, so the serial begins there; the date label below takes 25.
            if (got[i].rfind("    Serial Number: ", 0) == 0) serials.push_back(got[i].substr(19));
            if (got[i].rfind("        Revocation Date: ", 0) == 0) dates.push_back(got[i].substr(25));
        }
        // The loop indexes both vectors up to count, so the numbers must agree before it starts.
        ASSERT_EQ(serials.size(), static_cast<size_t>(count));
        ASSERT_EQ(dates.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
            const ASN1_INTEGER* s = X509_REVOKED_get0_serialNumber(r);
            EXPECT_EQ(serials[static_cast<size_t>(i)], lower_hex(s->data, static_cast<size_t>(s->length)));
            EXPECT_EQ(dates[static_cast<size_t>(i)], colon_time(X509_REVOKED_get0_revocationDate(r)));
        }
        if (count == 0) {
            EXPECT_NE(std::find(got.begin(), got.end(), "No Revoked Certificates"), got.end());
        }

        /* the reasons the tool prints, as many times */
        const std::string tool =
            certtest::run("openssl crl -noout -text -in '" + file(std::string(name) + ".pem") + "'");
        for (const char* reason : {"Key Compromise", "Certificate Hold", "Superseded"}) {
            size_t ours = 0, theirs = 0;
            // The comparison yields 0 or 1, which is added to the count. It takes the whole line
            // without its indentation, so a reason's name inside a longer line isn't counted.
            for (const std::string& l : got) ours += trim(l) == reason;
            for (const std::string& l : lines(tool)) theirs += trim(l) == reason;
            EXPECT_EQ(ours, theirs) << reason;
        }

        /* the signature, 16 bytes a line */
        const ASN1_BIT_STRING* sig = nullptr;
        // The signature still belongs to x, which is why x is freed only at the end of the round.
        X509_CRL_get0_signature(x, &sig, nullptr);
        std::string want;
        // Rebuilds the expected block line by line. With a 256-byte signature, i goes from 0 to
        // 240 in steps of 16, and each line ends in a colon but the last, where i + n reaches the
        // length.
        for (int i = 0; i < sig->length; i += 16) {
            const int n = std::min(16, sig->length - i);
            want += "        " + lower_hex(sig->data + i, static_cast<size_t>(n));
            if (i + n < sig->length) want += ":";
            want += "\n";
        }
        const std::string text = print(c.p);
        // This line also stands near the top of the dump, so the search runs from the back to find
        // the one in front of the signature.
        const size_t at = text.rfind("    Signature algorithm: SHA256 with RSA Encryption\n");
        ASSERT_NE(at, std::string::npos);
        // 52 is the length of that line with its newline. Comparing everything after it also shows
        // that nothing follows the signature.
        EXPECT_EQ(text.substr(at + 52), want);
        X509_CRL_free(x);
    }
}

TEST_F(CrlObject, PrintPrefixesEveryLineAndShowsAMissingNextUpdate) {
    Crl c{decode("crl_mixed")};
    const std::string plain = print(c.p);
    const std::string prefixed = print(c.p, "> ");
    const std::vector<std::string> a = lines(plain), b = lines(prefixed);
    ASSERT_EQ(a.size(), b.size());
    // Blank lines get the prefix as well: for an empty line the dump must hold exactly "> ".
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], "> " + a[i]);

    /* a CRL built without nextUpdate */
    Crl built;
    ASSERT_EQ(R_CRL_new_ef(env_.lib, nullptr, &built.p), 0);
    const std::string now = "260101000000Z";
    // The structure only points at the characters in now, so the string must live until set_info
    // has taken the time.
    R_CRL_TIME t{23, static_cast<unsigned int>(now.size()), reinterpret_cast<const unsigned char*>(now.data())};
    ASSERT_EQ(R_CRL_set_info(built.p, R_CRL_INFO_THIS_UPDATE, &t), 0);
    R_CERT* ca = cert("ca.pem");
    R_PKEY* key = certtest::private_key_from_pem(env_.ctx, file("ca.key"));
    ASSERT_NE(key, nullptr);
    // Signing works without a next update, and the object can then be printed without being
    // encoded and decoded first.
    ASSERT_EQ(R_CRL_sign(built.p, ca, key, R_CR_ID_SHA256_RSA), 0);
    const std::string text = print(built.p);
    EXPECT_NE(text.find("    Next Update: N/A\n"), std::string::npos);
    EXPECT_EQ(text.find("CRL extensions"), std::string::npos);
    // The two newlines in front require an empty line before the notice.
    EXPECT_NE(text.find("\n\nNo Revoked Certificates\n"), std::string::npos);
    R_PKEY_free(key);
    R_CERT_delete(ca);
}

TEST_F(CrlObject, CopiesAndReferencesOutliveTheOriginal) {
    R_CRL* orig = decode("crl_mixed");
    const Bytes want = der("crl_mixed");
    R_CRL* copy = nullptr;
    ASSERT_EQ(R_CRL_dup(orig, nullptr, 0, &copy), 0);
    // The object now has two references, so the first free must leave it usable and only the
    // second ends it.
    ASSERT_EQ(R_CRL_up_ref(orig), 0);
    R_CRL_free(orig); /* one reference left */
    EXPECT_EQ(to_der(orig), want);
    R_CRL_free(orig);
    // The original is gone at this point, so equal bytes prove that a copy made with flag 0 has
    // its own.
    EXPECT_EQ(to_der(copy), want);
    int count = 0;
    ASSERT_EQ(R_CRL_get_entry_count(copy, &count), 0);
    EXPECT_EQ(count, 3);
    R_CERT* leaf = cert("leaf1.pem");
    // The null last argument says that the entry found isn't wanted; the status alone shows that
    // the certificate is revoked.
    EXPECT_EQ(R_CRL_find_revoked(copy, leaf, nullptr), 0);
    R_CERT_delete(leaf);
    /* a shared copy reads the original's bytes */
    R_CRL* shared = nullptr;
    ASSERT_EQ(R_CRL_dup(copy, nullptr, R_CRL_SHARE, &shared), 0);
    R_ITEM a{0, nullptr}, b{0, nullptr};
    ASSERT_EQ(R_CRL_get_info(copy, R_CRL_INFO_TBS, &a), 0);
    ASSERT_EQ(R_CRL_get_info(shared, R_CRL_INFO_TBS, &b), 0);
    // Compares addresses, not contents: equal pointers show that the shared copy took no bytes of
    // its own.
    EXPECT_EQ(a.data, b.data);
    // The shared copy goes first, because it reads bytes that belong to copy.
    R_CRL_free(shared);
    R_CRL_free(copy);
    EXPECT_EQ(R_CRL_dup(nullptr, nullptr, 0, &copy), R_ERROR_NULL_ARG);
}

TEST_F(CrlObject, UpdateTimesGoThroughTimeObjects) {
    Crl c{decode("crl_gentime")};
    X509_CRL* x = ossl("crl_gentime");
    R_TIME* t = new_time();
    ASSERT_NE(t, nullptr);
    char buf[32];
    uint32_t n = 0;
    ASSERT_EQ(R_CRL_get_info(c.p, R_CRL_INFO_THIS_UPDATE_TIME, t), 0);
    ASSERT_EQ(r_time_to_string(t, R_TIME_FMT_COLON, buf, &n, sizeof buf), 0);
    // n counts the terminating zero as well, so the text itself is n - 1 characters long.
    EXPECT_EQ(std::string(buf, n - 1), colon_time(X509_CRL_get0_lastUpdate(x)));
    ASSERT_EQ(R_CRL_get_info(c.p, R_CRL_INFO_NEXT_UPDATE_TIME, t), 0);
    ASSERT_EQ(r_time_to_string(t, R_TIME_FMT_COLON, buf, &n, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, n - 1), colon_time(X509_CRL_get0_nextUpdate(x)));
    X509_CRL_free(x);

    /* building: a time before 2050 is written as UTCTime, after it as GeneralizedTime */
    Crl built;
    ASSERT_EQ(R_CRL_new_ef(env_.lib, nullptr, &built.p), 0);
    // 15 is the length of the string: fourteen digits and the Z.
    ASSERT_EQ(r_time_from_string(t, R_TIME_FMT_GENERALIZEDTIME, "20300102030405Z", 15), 0);
    ASSERT_EQ(R_CRL_set_info(built.p, R_CRL_INFO_THIS_UPDATE_TIME, t), 0);
    // Reuses the object that was just stored as thisUpdate. The 2030 date read back below shows
    // that set_info had taken the value and doesn't look at t again.
    ASSERT_EQ(r_time_from_string(t, R_TIME_FMT_GENERALIZEDTIME, "20510102030405Z", 15), 0);
    ASSERT_EQ(R_CRL_set_info(built.p, R_CRL_INFO_NEXT_UPDATE_TIME, t), 0);
    R_CERT* ca = cert("ca.pem");
    R_PKEY* key = certtest::private_key_from_pem(env_.ctx, file("ca.key"));
    ASSERT_EQ(R_CRL_sign(built.p, ca, key, R_CR_ID_SHA256_RSA), 0);
    R_CRL_TIME got{};
    ASSERT_EQ(R_CRL_get_info(built.p, R_CRL_INFO_THIS_UPDATE, &got), 0);
    EXPECT_EQ(got.tag, 23);
    // Same moment, shorter form: UTCTime drops the century, so 2030 is written as 30.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data), got.len), "300102030405Z");
    ASSERT_EQ(R_CRL_get_info(built.p, R_CRL_INFO_NEXT_UPDATE, &got), 0);
    EXPECT_EQ(got.tag, 24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data), got.len), "20510102030405Z");
    /* the tool reads the times back */
    const Bytes d = to_der(built.p);
    const std::string path = file("built_times.der");
    // Written to the shared directory under its own name, so the files made by the script stay as
    // they are.
    certtest::write_file(path, std::string(d.begin(), d.end()));
    const std::string text = certtest::run("openssl crl -inform DER -noout -lastupdate -nextupdate -in '" + path + "'");
    // The tool pads the day to two columns, hence the two spaces before the 2.
    EXPECT_NE(text.find("Jan  2 03:04:05 2030 GMT"), std::string::npos) << text;
    EXPECT_NE(text.find("Jan  2 03:04:05 2051 GMT"), std::string::npos) << text;
    R_PKEY_free(key);
    R_CERT_delete(ca);
    R_TIME_delete(t);
}

TEST_F(CrlObject, ACrlSignedElsewhereIsAssembledFromItsParts) {
    Crl src{decode("crl_mixed")};
    // The items receive pointers to data read from src, so src has to stay alive while they are
    // used.
    R_ITEM tbs{0, nullptr}, sig{0, nullptr}, issuer{0, nullptr};
    int alg = 0;
    ASSERT_EQ(R_CRL_get_info(src.p, R_CRL_INFO_TBS, &tbs), 0);
    ASSERT_EQ(R_CRL_get_info(src.p, R_CRL_INFO_SIGNATURE, &sig), 0);
    ASSERT_EQ(R_CRL_get_info(src.p, R_CRL_INFO_SIG_ALG, &alg), 0);
    ASSERT_EQ(R_CRL_get_info(src.p, R_CRL_INFO_ISSUER, &issuer), 0);

    Crl c;
    ASSERT_EQ(R_CRL_new_ef(env_.lib, nullptr, &c.p), 0);
    ASSERT_EQ(R_CRL_set_info(c.p, R_CRL_INFO_ISSUER, &issuer), 0);
    R_ITEM read{0, nullptr};
    ASSERT_EQ(R_CRL_get_info(c.p, R_CRL_INFO_ISSUER, &read), 0);
    // Compares the contents, since each item carries its own pointer and length.
    EXPECT_EQ(Bytes(read.data, read.data + read.len), Bytes(issuer.data, issuer.data + issuer.len));
    ASSERT_EQ(R_CRL_set_info(c.p, R_CRL_INFO_TBS, &tbs), 0);
    ASSERT_EQ(R_CRL_set_info(c.p, R_CRL_INFO_SIG_ALG, &alg), 0);
    R_ITEM none{0, nullptr};
    // The signed part and the algorithm are set but the signature is not, so no encoding exists
    // yet. none.len is only a place for the size.
    EXPECT_EQ(R_CRL_to_binary(c.p, 0, nullptr, &none.len), R_ERROR_NOT_FOUND); /* not whole yet */
    ASSERT_EQ(R_CRL_set_info(c.p, R_CRL_INFO_SIGNATURE, &sig), 0);
    // Byte equality means the parts were joined as they came and not encoded anew, which also
    // keeps the signature valid.
    EXPECT_EQ(to_der(c.p), der("crl_mixed"));
    R_CERT* ca = cert("ca.pem");
    int ok = 0;
    ASSERT_EQ(R_CRL_verify(c.p, ca, &ok), 0);
    // The status says only that the verification ran; the answer is in ok, so both need a check.
    EXPECT_EQ(ok, 1);
    R_CERT_delete(ca);

    Crl bad;
    ASSERT_EQ(R_CRL_new_ef(env_.lib, nullptr, &bad.p), 0);
    int pss = R_CR_ID_SHA256_RSA_PSS;
    EXPECT_EQ(R_CRL_set_info(bad.p, R_CRL_INFO_SIG_ALG, &pss), R_ERROR_BAD_VALUE);
    // The header announces three content bytes but two follow, and those open an INTEGER whose
    // value is missing. Both setters must notice the truncated data when they are called, before
    // anything is assembled.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};
    // The cast is there because R_ITEM holds a non-const pointer.
    R_ITEM j{sizeof junk, const_cast<unsigned char*>(junk)};
    EXPECT_EQ(R_CRL_set_info(bad.p, R_CRL_INFO_TBS, &j), R_ERROR_BAD_DATA);
    EXPECT_EQ(R_CRL_set_info(bad.p, R_CRL_INFO_ISSUER, &j), R_ERROR_BAD_DATA);
    /* a decoded CRL takes no fields, but a crypto context */
    EXPECT_EQ(R_CRL_set_info(src.p, R_CRL_INFO_TBS, &tbs), R_ERROR_NOT_SUPPORTED);
    R_CR_CTX* cr = nullptr;
    ASSERT_EQ(R_CR_CTX_new_ef(env_.lib, nullptr, &cr), 0);
    // Allowed after decoding, unlike the fields, because it changes how the CRL is worked on and
    // not what it contains.
    ASSERT_EQ(R_CRL_set_info(src.p, R_CRL_INFO_CR_CTX, cr), 0);
    R_CR_CTX* got = nullptr;
    ASSERT_EQ(R_CRL_get_info(src.p, R_CRL_INFO_CR_CTX, &got), 0);
    EXPECT_EQ(got, cr);
    ca = cert("ca.pem");
    // Verifies once more now that src has the given context attached.
    ASSERT_EQ(R_CRL_verify(src.p, ca, &ok), 0);
    EXPECT_EQ(ok, 1);
    R_CERT_delete(ca);
}

TEST_F(CrlObject, EntryReadsMatchTheOpenSslLibrary) {
    Crl c{decode("crl_mixed")};
    X509_CRL* x = ossl("crl_mixed");
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(x);
    R_CERT_EXT* ext = nullptr;
    // One extension object serves all reads below, and each successful read fills it again.
    ASSERT_EQ(r_cert_ext_new(env_.lib, nullptr, 0, &ext), 0);
    // Pairs the toolkit's id for each entry extension with OpenSSL's, so both libraries are asked
    // the same question.
    const struct {
        int id;
        int nid;
    } kinds[] = {{R_CRL_ENTRY_INFO_REASON, NID_crl_reason},
                 {R_CRL_ENTRY_INFO_INVALIDITY, NID_invalidity_date},
                 {R_CRL_ENTRY_INFO_HOLD, NID_hold_instruction_code},
                 {R_CRL_ENTRY_INFO_CERT_ISSUER, NID_certificate_issuer}};
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
        SCOPED_TRACE(i);
        const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
        R_CRL_ENTRY e{};
        int index = i;
        // Ties e to entry i. The reads that follow take the entry from e, so this has to come
        // first.
        ASSERT_EQ(R_CRL_entry_get_info(c.p, &e, R_CRL_ENTRY_INFO_SET_INDEX, &index), 0);
        R_ITEM serial{0, nullptr};
        ASSERT_EQ(R_CRL_entry_get_info(c.p, &e, R_CRL_ENTRY_INFO_SERIAL, &serial), 0);
        const ASN1_INTEGER* s = X509_REVOKED_get0_serialNumber(r);
        EXPECT_EQ(Bytes(serial.data, serial.data + serial.len), Bytes(s->data, s->data + s->length));
        // Starts at -1 so that a call that wrote nothing can't pass for an entry without
        // extensions.
        int count = -1;
        ASSERT_EQ(R_CRL_entry_get_info(c.p, &e, R_CRL_ENTRY_INFO_EXT_COUNT, &count), 0);
        EXPECT_EQ(count, X509_REVOKED_get_ext_count(r));
        for (const auto& k : kinds) {
            // The -1 starts the search at the first extension. A negative result means the entry
            // doesn't have this one, and then the toolkit must report NOT_FOUND, so absence is
            // compared as well as presence.
            const int pos = X509_REVOKED_get_ext_by_NID(r, k.nid, -1);
            const int st = R_CRL_entry_get_info(c.p, &e, k.id, ext);
            if (pos < 0) {
                EXPECT_EQ(st, R_ERROR_NOT_FOUND) << k.id;
                continue;
            }
            ASSERT_EQ(st, 0) << k.id;
            // This is the content of the OCTET STRING, without the identifier or the critical
            // flag, and the toolkit's value must be the same bytes.
            const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_REVOKED_get_ext(r, pos));
            R_ITEM value{0, nullptr};
            ASSERT_EQ(r_cert_ext_get_info(ext, R_CERT_EXT_INFO_VALUE, &value), 0);
            EXPECT_EQ(Bytes(value.data, value.data + value.len), Bytes(v->data, v->data + v->length));
        }
        R_TIME* t = new_time();
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(R_CRL_entry_get_info(c.p, &e, R_CRL_ENTRY_INFO_DATE_TIME, t), 0);
        char buf[32];
        uint32_t n = 0;
        ASSERT_EQ(r_time_to_string(t, R_TIME_FMT_COLON, buf, &n, sizeof buf), 0);
        EXPECT_EQ(std::string(buf, n - 1), colon_time(X509_REVOKED_get0_revocationDate(r)));
        // Deleted in each round; the context behind it is kept and used again for the next entry.
        R_TIME_delete(t);
    }
    R_CRL_ENTRY e{};
    // The CRL has three entries, 0 to 2, so 3 is the first index out of range.
    int index = 3;
    EXPECT_EQ(R_CRL_entry_get_info(c.p, &e, R_CRL_ENTRY_INFO_SET_INDEX, &index), R_ERROR_NOT_FOUND);
    // Written straight into the field, so the index isn't checked by SET_INDEX and the read itself
    // has to refuse it.
    e.index = -1;
    int count = 0;
    EXPECT_EQ(R_CRL_entry_get_info(c.p, &e, R_CRL_ENTRY_INFO_EXT_COUNT, &count), R_ERROR_NOT_FOUND);
    // Back to an existing entry, so the next refusal can only be due to the unknown id 1234.
    e.index = 0;
    EXPECT_EQ(R_CRL_entry_get_info(c.p, &e, 1234, &count), R_ERROR_BAD_VALUE);
    // For a read by index the extension object carries the position as input. No entry here has a
    // hundred extensions, so 99 finds nothing.
    r_cert_ext_set_index(ext, 99);
    EXPECT_EQ(R_CRL_entry_get_info(c.p, &e, R_CRL_ENTRY_INFO_EXT_BY_INDEX, ext), R_ERROR_NOT_FOUND);
    r_cert_ext_delete(&ext);
    // Freed last, because revoked and the entries taken from it belong to x.
    X509_CRL_free(x);
}

}  // namespace
