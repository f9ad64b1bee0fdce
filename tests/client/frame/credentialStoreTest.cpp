// The credential store: save, lookup, remove and remove all over config.json;
// the repair of damaged entries; the sealed password checked with openssl as
// the oracle; and every blob that does not open counting as no credentials.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <rapidjson/document.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cliConfig.h"
#include "cliGlobalOptions.h"
#include "cliInputStream.h"
#include "client/console/consoleTestStreams.h"
#include "client/frame/frameTestSupport.h"
#include "exceptions.h"
#include "httpConnectionData.h"
#include "platform/userDataProtection.h"
#include "secCredentialStore.h"
#include "utilsFilesystemCommon.h"
#include "utilsUnicode.h"

namespace cli {
namespace {

// The paths the program's descriptors named when they were synced, while
// `recordSyncs` is set: what a power loss can no longer take back.
bool recordSyncs = false;
std::vector<std::string>& syncedPaths() {
    static std::vector<std::string> paths;
    return paths;
}
// A sync of the descriptor that names this path fails (EIO), as a disk that
// cannot write it; empty: none fails.
std::string& failingSync() {
    static std::string path;
    return path;
}

}  // namespace
}  // namespace cli

// Every sync of this program passes here (the C library's is not linked in),
// recorded, then made (or failed, for the path told to fail).
extern "C" int fsync(int descriptor) {
    if (cli::recordSyncs || !cli::failingSync().empty()) {
        char path[PATH_MAX];
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), path, sizeof path - 1);
        const std::string named(path, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (cli::recordSyncs) cli::syncedPaths().push_back(named);
        if (named == cli::failingSync()) {
            errno = EIO;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, descriptor));
}

namespace cli {
namespace {

using Bytes = std::vector<unsigned char>;

std::string plainText(SensitiveString& secret) {
    secret.unprotect();
    const std::string text = secret.c_str();
    secret.protect();
    return text;
}

SensitiveString secretOf(const char* text) {
    std::string copy(text);
    return SensitiveString(copy);
}

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    return document;
}

// The bytes of "01 ab ..." text.
Bytes unhexPairs(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string machineIdForTest() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in && std::getline(in, id)) {
            while (!id.empty() && (id.back() == ' ' || id.back() == '\r')) id.pop_back();
            if (!id.empty()) return id;
        }
    }
    return std::string();
}

// The working key as openssl derives it from the key file.
Bytes opensslWorkingKey(const Bytes& userKey) {
    const std::string salt = "halvcmd user data protection";
    const std::string info = "uid:" + std::to_string(::geteuid()) + "\nmachine:" + machineIdForTest();
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(userKey.data()),
                                          userKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(32);
    const int ok = ctx ? EVP_KDF_derive(ctx, out.data(), out.size(), params) : 0;
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return ok == 1 ? out : Bytes();
}

// Opens a blob with openssl; false when the tag does not match.
bool opensslOpen(const Bytes& key, const Bytes& blob, const std::string& aad, Bytes& plain) {
    if (blob.size() < 29) return false;
    const unsigned char* nonce = blob.data() + 1;
    const unsigned char* text = nonce + 12;
    const std::size_t textSize = blob.size() - 29;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    plain.assign(textSize + 16, 0);
    int len = 0, total = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &len, text, static_cast<int>(textSize)) == 1;
    total = len;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(text + textSize)) == 1 &&
         EVP_DecryptFinal_ex(ctx, plain.data() + total, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(ok ? static_cast<std::size_t>(total + len) : 0);
    return ok;
}

class ScriptedInput : public CliInputStream {
public:
    explicit ScriptedInput(bool console) : console_(console) {}
    bool isConsole() override { return console_; }
    std::string readLine() override {
        ++linesRead;
        return "typed-user";
    }
    SensitiveString readPassword() override {
        ++passwordsRead;
        return secretOf("typed-password");
    }
    int linesRead = 0;
    int passwordsRead = 0;

private:
    bool console_;
};

class CredentialStoreTest : public ::testing::Test {
public:
    void SetUp() override {
        root_ = test::makeTempDir();
        ASSERT_FALSE(root_.empty());
        const char* old = std::getenv("XDG_DATA_HOME");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        ASSERT_FALSE(fs::getSettingsFolder()->isEmpty());
        configPath_ = root_ + "/data/.halvcmd/config.json";
        keyFolder_ = root_ + "/data/.halvcmd-key";
        keyFile_ = keyFolder_ + "/user.key";
    }
    void TearDown() override {
        if (hadOld_) {
            ::setenv("XDG_DATA_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        test::removeTree(root_);
    }

    void save(const std::string& address, std::uint16_t port, const std::string& user, const char* password) {
        sec::CredentialStore store(slot_);
        SensitiveString secret = secretOf(password);
        store.saveCredentials(address, port, user, secret);
    }
    sec::CredentialStore::Credentials lookup(const std::string& address, std::uint16_t port) {
        sec::CredentialStore store(slot_);
        return store.getCredentials(address, port);
    }
    std::string pwdOf(const std::string& key) {
        rapidjson::Document document = parse(test::readFile(configPath_));
        return document["hosts"][key.c_str()]["pwd"].GetString();
    }
    void writeConfig(const std::string& text) { test::writeFile(configPath_, text); }

    std::unique_ptr<HttpConnectionData> connection(const std::vector<std::string>& words, CliInputStream& input) {
        std::vector<const char*> argv{"halvcmd"};
        for (const std::string& word : words) argv.push_back(word.c_str());
        buildGlobalOptions(options_);
        GlobalOptionParser::parse(options_, static_cast<int>(argv.size()), argv.data());
        return std::unique_ptr<HttpConnectionData>(new HttpConnectionData(input, output_, options_, slot_));
    }

    std::string root_;
    std::string old_;
    bool hadOld_ = false;
    std::string configPath_;
    std::string keyFolder_;
    std::string keyFile_;
    Config::TransactionSlot slot_;
    GlobalOptions options_;
    test::RecordingStream output_{false, 0};
};

TEST_F(CredentialStoreTest, SaveWritesASealedBlobThatOpensslOpensAndLookupReturnsIt) {
    save("10.0.0.5", 443, "admin", "s3cret pass");
    save("10.0.0.5", 8443, "other", "second");

    rapidjson::Document document = parse(test::readFile(configPath_));
    ASSERT_TRUE(document.IsObject());
    ASSERT_TRUE(document["hosts"].IsObject());
    EXPECT_EQ(document["hosts"].MemberCount(), 2u);
    const rapidjson::Value& entry = document["hosts"]["10.0.0.5:443"];
    EXPECT_STREQ(entry["user"].GetString(), "admin");
    const std::string pwd = entry["pwd"].GetString();
    // Two lower-case digits per byte, single blanks between the pairs.
    ASSERT_EQ(pwd.size() % 3, 2u);
    for (std::size_t i = 0; i < pwd.size(); ++i) {
        if (i % 3 == 2) {
            EXPECT_EQ(pwd[i], ' ') << i;
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(pwd[i]), std::string::npos) << i;
        }
    }
    const Bytes blob = unhexPairs(pwd);
    // Version, nonce, the password with its zero byte, the tag.
    ASSERT_EQ(blob.size(), 1u + 12u + std::string("s3cret pass").size() + 1u + 16u);
    EXPECT_EQ(blob[0], 1);

    // The key file: 32 bytes, private to the user, in a private folder.
    struct stat st {};
    ASSERT_EQ(::lstat(keyFolder_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(keyFile_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string keyText = test::readFile(keyFile_);
    ASSERT_EQ(keyText.size(), 32u);

    // openssl opens it with the working key derived from the key file, under
    // the destination key and no other.
    const Bytes working = opensslWorkingKey(Bytes(keyText.begin(), keyText.end()));
    ASSERT_EQ(working.size(), 32u);
    Bytes plain;
    ASSERT_TRUE(opensslOpen(working, blob, "10.0.0.5:443", plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), std::string("s3cret pass", 12));
    EXPECT_FALSE(opensslOpen(working, blob, "10.0.0.5:8443", plain));

    // Two saves of one password never give the same blob (fresh nonces).
    EXPECT_NE(pwdOf("10.0.0.5:443"), pwdOf("10.0.0.5:8443"));

    sec::CredentialStore::Credentials first = lookup("10.0.0.5", 443);
    EXPECT_FALSE(first.unreadable);
    EXPECT_EQ(first.user, "admin");
    ASSERT_TRUE(first.password);
    EXPECT_EQ(plainText(*first.password), "s3cret pass");
    // Used again: still the same text.
    EXPECT_EQ(plainText(*first.password), "s3cret pass");
    sec::CredentialStore::Credentials second = lookup("10.0.0.5", 8443);
    EXPECT_EQ(second.user, "other");
    ASSERT_TRUE(second.password);
    EXPECT_EQ(plainText(*second.password), "second");
    EXPECT_FALSE(lookup("10.0.0.6", 443).password);
}

TEST_F(CredentialStoreTest, PasswordsOfEveryLengthAroundTheBlockSizeRoundTrip) {
    // An empty user name or password is never saved: later runs would send it
    // without asking.
    for (const char* user : {"", "u"}) {
        SCOPED_TRACE(user);
        EXPECT_THROW(save("host", 443, user, *user == '\0' ? "p" : ""), ClientException);
        EXPECT_FALSE(test::exists(configPath_));
    }
    for (std::size_t length : {1u, 14u, 15u, 16u, 17u, 31u, 32u, 100u}) {
        std::string password(length, 'p');
        for (std::size_t i = 0; i < length; ++i) password[i] = static_cast<char>('!' + (i * 7) % 90);
        save("host", 443, "u", password.c_str());
        sec::CredentialStore::Credentials got = lookup("host", 443);
        ASSERT_TRUE(got.password) << length;
        EXPECT_EQ(plainText(*got.password), password) << length;
    }
}

TEST_F(CredentialStoreTest, SavingAgainReplacesUserAndPasswordAndKeepsTheThumbprint) {
    writeConfig(
        "{\"theme\":\"dark\",\"hosts\":{\"h:443\":{\"thumbprint\":\"ab cd\",\"user\":\"old\",\"pwd\":\"00\"}}}");
    save("h", 443, "new", "pw");
    rapidjson::Document document = parse(test::readFile(configPath_));
    const rapidjson::Value& entry = document["hosts"]["h:443"];
    EXPECT_STREQ(entry["thumbprint"].GetString(), "ab cd");
    EXPECT_STREQ(entry["user"].GetString(), "new");
    EXPECT_STREQ(document["theme"].GetString(), "dark");
    sec::CredentialStore::Credentials got = lookup("h", 443);
    ASSERT_TRUE(got.password);
    EXPECT_EQ(plainText(*got.password), "pw");
}

TEST_F(CredentialStoreTest, SaveRepairsAWrongHostsOrEntryType) {
    writeConfig("{\"hosts\":[1,2]}");
    save("h", 443, "u", "p");
    EXPECT_TRUE(parse(test::readFile(configPath_))["hosts"]["h:443"].IsObject());
    writeConfig("{\"hosts\":{\"h:443\":\"text\",\"other:1\":{\"thumbprint\":\"aa\"}}}");
    save("h", 443, "u", "p");
    rapidjson::Document document = parse(test::readFile(configPath_));
    EXPECT_STREQ(document["hosts"]["h:443"]["user"].GetString(), "u");
    EXPECT_STREQ(document["hosts"]["other:1"]["thumbprint"].GetString(), "aa");
}

TEST_F(CredentialStoreTest, UpperCaseDigitsReadLikeLowerCase) {
    save("h", 443, "u", "mixed");
    std::string pwd = pwdOf("h:443");
    for (char& c : pwd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    writeConfig("{\"hosts\":{\"h:443\":{\"user\":\"u\",\"pwd\":\"" + pwd + "\"}}}");
    sec::CredentialStore::Credentials got = lookup("h", 443);
    ASSERT_TRUE(got.password);
    EXPECT_EQ(plainText(*got.password), "mixed");
}

// Entries that cannot be used are repaired in the file as they are met.
TEST_F(CredentialStoreTest, DamagedEntriesAreRepaired) {
    struct Case {
        const char* config;
        const char* after;  // the whole "hosts" member afterwards, or "" when it is gone
    };
    const Case cases[] = {
        {"{\"hosts\":\"x\"}", ""},
        {"{\"hosts\":{\"h:443\":[1],\"k:1\":{}}}", "{\"k:1\":{}}"},
        {"{\"hosts\":{\"h:443\":{\"user\":\"u\",\"thumbprint\":\"t\"}}}", "{\"h:443\":{\"thumbprint\":\"t\"}}"},
        {"{\"hosts\":{\"h:443\":{\"pwd\":\"00 11\"}}}", "{\"h:443\":{}}"},
        {"{\"hosts\":{\"h:443\":{\"user\":7,\"pwd\":\"00\"}}}", "{\"h:443\":{}}"},
        {"{\"hosts\":{\"h:443\":{\"user\":\"u\",\"pwd\":[]}}}", "{\"h:443\":{}}"},
        // Pairs without blanks, and a character that is no digit.
        {"{\"hosts\":{\"h:443\":{\"user\":\"u\",\"pwd\":\"0011\"}}}", "{\"h:443\":{}}"},
        {"{\"hosts\":{\"h:443\":{\"user\":\"u\",\"pwd\":\"0g\"}}}", "{\"h:443\":{}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        writeConfig(c.config);
        sec::CredentialStore::Credentials got = lookup("h", 443);
        EXPECT_TRUE(got.user.empty());
        EXPECT_FALSE(got.password);
        EXPECT_FALSE(got.unreadable);
        rapidjson::Document document = parse(test::readFile(configPath_));
        ASSERT_TRUE(document.IsObject());
        if (c.after[0] == '\0') {
            EXPECT_FALSE(document.HasMember("hosts"));
        } else {
            ASSERT_TRUE(document.HasMember("hosts"));
            EXPECT_TRUE(document["hosts"] == parse(c.after));
        }
    }
}

// A blob that does not open for this user, machine and destination counts
// as no saved credentials, and stays in the file for -remove_cred.
TEST_F(CredentialStoreTest, ABlobThatDoesNotOpenCountsAsNoCredentials) {
    struct Case {
        const char* what;
        void (*spoil)(CredentialStoreTest& self);
    };
    const Case cases[] = {
        {"a tampered ciphertext byte",
         [](CredentialStoreTest& self) {
             std::string pwd = self.pwdOf("h:443");
             pwd[3 * 14] = pwd[3 * 14] == '0' ? '1' : '0';
             self.writeConfig("{\"hosts\":{\"h:443\":{\"user\":\"admin\",\"pwd\":\"" + pwd + "\"}}}");
         }},
        {"a tampered tag byte",
         [](CredentialStoreTest& self) {
             std::string pwd = self.pwdOf("h:443");
             const std::size_t last = pwd.size() - 1;
             pwd[last] = pwd[last] == 'a' ? 'b' : 'a';
             self.writeConfig("{\"hosts\":{\"h:443\":{\"user\":\"admin\",\"pwd\":\"" + pwd + "\"}}}");
         }},
        {"another version byte",
         [](CredentialStoreTest& self) {
             std::string pwd = self.pwdOf("h:443");
             pwd[1] = '2';
             self.writeConfig("{\"hosts\":{\"h:443\":{\"user\":\"admin\",\"pwd\":\"" + pwd + "\"}}}");
         }},
        {"a truncated blob",
         [](CredentialStoreTest& self) {
             self.writeConfig("{\"hosts\":{\"h:443\":{\"user\":\"admin\",\"pwd\":\"" +
                              self.pwdOf("h:443").substr(0, 3 * 20) + "\"}}}");
         }},
        {"a blob moved from another destination",
         [](CredentialStoreTest& self) {
             self.save("h", 8443, "admin", "right password");
             self.writeConfig("{\"hosts\":{\"h:443\":{\"user\":\"admin\",\"pwd\":\"" + self.pwdOf("h:8443") + "\"}}}");
         }},
        {"a missing key file", [](CredentialStoreTest& self) { ASSERT_EQ(::unlink(self.keyFile_.c_str()), 0); }},
        {"a key file of mode 0644",
         [](CredentialStoreTest& self) { ASSERT_EQ(::chmod(self.keyFile_.c_str(), 0644), 0); }},
        {"a key folder of mode 0755",
         [](CredentialStoreTest& self) { ASSERT_EQ(::chmod(self.keyFolder_.c_str(), 0755), 0); }},
        {"a key file replaced by a link to a copy",
         [](CredentialStoreTest& self) {
             const std::string copy = self.root_ + "/copy.key";
             test::writeFile(copy, test::readFile(self.keyFile_));
             ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
             ASSERT_EQ(::unlink(self.keyFile_.c_str()), 0);
             ASSERT_EQ(::symlink(copy.c_str(), self.keyFile_.c_str()), 0);
         }},
        {"a new key file",
         [](CredentialStoreTest& self) {
             ASSERT_EQ(::unlink(self.keyFile_.c_str()), 0);
             self.save("other", 1, "x", "y");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::removeTree(keyFolder_);
        ::unlink(configPath_.c_str());
        save("h", 443, "admin", "right password");
        c.spoil(*this);
        const std::string before = test::readFile(configPath_);
        sec::CredentialStore::Credentials got = lookup("h", 443);
        EXPECT_TRUE(got.unreadable);
        EXPECT_FALSE(got.password);
        EXPECT_TRUE(got.user.empty());
        EXPECT_EQ(test::readFile(configPath_), before);
        // Reading never creates or repairs a key.
        struct stat st {};
        if (std::string(c.what) == "a missing key file") {
            EXPECT_NE(::lstat(keyFile_.c_str(), &st), 0);
        }
        if (std::string(c.what) == "a key file of mode 0644") {
            ASSERT_EQ(::lstat(keyFile_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
    }
}

TEST_F(CredentialStoreTest, APasswordObjectWhoseBlobDoesNotOpenFailsForGood) {
    save("h", 443, "admin", "pw");
    const std::string pwd = pwdOf("h:443");
    std::unique_ptr<sec::CredentialStore::Impl::MySensitiveString> wrong =
        sec::CredentialStore::Impl::makeProtectedPassword("h:444", pwd);
    EXPECT_THROW(wrong->unprotect(), std::runtime_error);
    try {
        wrong->unprotect();
        ADD_FAILURE() << "a failed password opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot operate on failed string. Data is already destroyed");
    }
    std::unique_ptr<sec::CredentialStore::Impl::MySensitiveString> right =
        sec::CredentialStore::Impl::makeProtectedPassword("h:443", pwd);
    EXPECT_EQ(plainText(*right), "pw");
    EXPECT_THROW(sec::CredentialStore::Impl::makeProtectedPassword("h:443", "0x 11"), std::runtime_error);
}

// A key file others may read, or one that holds no key, fails the save as a
// client error that says what is wrong with the key file, and changes nothing.
TEST_F(CredentialStoreTest, SaveWithAnUnsafeOrDamagedKeyFileFailsNamingWhyAndChangesNothing) {
    struct Case {
        const char* name;
        mode_t mode;
        std::string content;  // empty: the key as it is
        std::string why;
    } const cases[] = {
        {"mode 0644", 0644, "", "may be read or written by other users (mode 0644); it should have mode 0600."},
        {"damaged", 0600, "short", "is damaged: it holds 5 bytes, not a key of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save("h", 443, "admin", "pw");
        const std::string before = test::readFile(configPath_);
        const std::string key = test::readFile(keyFile_);
        if (!c.content.empty()) test::writeFile(keyFile_, c.content);
        ASSERT_EQ(::chmod(keyFile_.c_str(), c.mode), 0);
        try {
            save("h", 443, "admin", "other");
            ADD_FAILURE() << "saved with an unusable key file";
        } catch (const ClientException& e) {
            EXPECT_EQ(e.code, 5);
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("The password cannot be saved: the key file " + keyFile_ + " ", 0), 0u) << text;
            EXPECT_NE(text.find(c.why), std::string::npos) << text;
        }
        EXPECT_EQ(test::readFile(configPath_), before);
        struct stat st {};
        ASSERT_EQ(::lstat(keyFile_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        // the key as it was, for the next case
        test::writeFile(keyFile_, key);
        ASSERT_EQ(::chmod(keyFile_.c_str(), 0600), 0);
    }
}

// A key file made and never written (a run stopped before it wrote the key)
// protected nothing: reading counts it as no key and leaves it, and the next
// save makes a key anew in its place.
TEST_F(CredentialStoreTest, AnEmptyKeyFileIsMadeAnew) {
    save("h", 443, "admin", "first");
    ASSERT_EQ(::truncate(keyFile_.c_str(), 0), 0);
    sec::CredentialStore::Credentials none = lookup("h", 443);
    EXPECT_TRUE(none.unreadable);
    EXPECT_FALSE(none.password);
    EXPECT_EQ(test::readFile(keyFile_), "");

    save("h", 443, "admin", "second");
    struct stat st {};
    ASSERT_EQ(::lstat(keyFile_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sec::CredentialStore::Credentials got = lookup("h", 443);
    ASSERT_TRUE(got.password);
    EXPECT_EQ(plainText(*got.password), "second");
    EXPECT_EQ(test::filesIn(keyFolder_), std::set<std::string>{"user.key"});
}

// A new key file is synced, and so is its folder once the file is moved into
// place there: only then is a password sealed under that key written.
TEST_F(CredentialStoreTest, ANewKeyFileIsOnTheDiskBeforeAPasswordIsSealedUnderIt) {
    syncedPaths().clear();
    recordSyncs = true;
    save("h", 443, "admin", "first");
    recordSyncs = false;
    ASSERT_EQ(test::readFile(keyFile_).size(), platform::userKeySize);
    char folder[PATH_MAX];
    ASSERT_NE(::realpath(keyFolder_.c_str(), folder), nullptr);
    const std::vector<std::string>& synced = syncedPaths();
    const auto keyWritten = std::find(synced.begin(), synced.end(), std::string(folder) + "/user.key.tmp");
    ASSERT_NE(keyWritten, synced.end());
    const auto keyNamed = std::find(keyWritten, synced.end(), std::string(folder));
    EXPECT_NE(keyNamed, synced.end());
    // Nothing of the settings, where the sealed password goes, before.
    char settings[PATH_MAX];
    ASSERT_NE(::realpath((root_ + "/data/.halvcmd").c_str(), settings), nullptr);
    for (auto path = synced.begin(); path != keyNamed && path != synced.end(); ++path)
        EXPECT_NE(path->rfind(std::string(settings) + "/", 0), 0u) << *path;
}

// The key folder's own name is on the disk before a key is made in it: its
// parent is synced once the folder is made.
TEST_F(CredentialStoreTest, TheKeyFoldersParentIsSyncedOnceTheFolderIsMade) {
    char data[PATH_MAX];
    ASSERT_NE(::realpath((root_ + "/data").c_str(), data), nullptr);
    syncedPaths().clear();
    recordSyncs = true;
    save("h", 443, "admin", "first");
    recordSyncs = false;
    const std::vector<std::string>& synced = syncedPaths();
    const auto parent = std::find(synced.begin(), synced.end(), std::string(data));
    ASSERT_NE(parent, synced.end());
    const auto keyWritten = std::find(synced.begin(), synced.end(), std::string(data) + "/.halvcmd-key/user.key.tmp");
    EXPECT_LT(parent, keyWritten);
}

// A sync of the new key's folders that fails ends the save, naming it, and
// leaves no key behind (nor the key folder, when its parent failed): the
// next save makes a key anew, synced, before it seals under it.
TEST_F(CredentialStoreTest, AKeyWhoseFoldersCannotBeSyncedIsNotKept) {
    char data[PATH_MAX];
    ASSERT_NE(::realpath((root_ + "/data").c_str(), data), nullptr);
    const std::string keyFolder = std::string(data) + "/.halvcmd-key";
    struct Case {
        std::string failing;
        std::string why;
        bool folderStays;
    } const cases[] = {
        {keyFolder, "the key file's folder cannot be synced: ", true},
        {data, "the key folder's parent folder " + std::string(data) + " cannot be synced: ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        test::removeTree(keyFolder_);
        ::unlink(configPath_.c_str());
        failingSync() = c.failing;
        try {
            save("h", 443, "admin", "first");
            ADD_FAILURE() << "saved although a sync failed";
        } catch (const ClientException& e) {
            EXPECT_EQ(e.code, 5);
            EXPECT_NE(std::string(e.what()).find(c.why + std::strerror(EIO)), std::string::npos) << e.what();
        }
        failingSync().clear();
        struct stat st {};
        EXPECT_NE(::lstat(keyFile_.c_str(), &st), 0) << "a key not on the disk was kept";
        EXPECT_EQ(::lstat(keyFolder_.c_str(), &st) == 0, c.folderStays);
        EXPECT_FALSE(test::exists(configPath_));

        syncedPaths().clear();
        recordSyncs = true;
        save("h", 443, "admin", "second");
        recordSyncs = false;
        EXPECT_NE(std::find(syncedPaths().begin(), syncedPaths().end(), keyFolder), syncedPaths().end());
        sec::CredentialStore::Credentials got = lookup("h", 443);
        ASSERT_TRUE(got.password);
        EXPECT_EQ(plainText(*got.password), "second");
    }
}

// A run killed while it writes a new key (here by the file size limit's
// signal, before the first byte and halfway) leaves no key file, not one cut
// short: the key is written under another name and moved into place whole.
// The next save makes a key and saves under it.
TEST_F(CredentialStoreTest, ARunKilledWhileItWritesTheKeyLeavesNoPartKey) {
    const rlim_t limits[] = {0, 16};
    for (const rlim_t limit : limits) {
        SCOPED_TRACE("killed after " + std::to_string(limit) + " bytes");
        test::removeTree(keyFolder_);
        ::unlink(configPath_.c_str());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Killed as by a crash: no core file, no handler.
            const struct rlimit noCore = {0, 0};
            const struct rlimit fileSize = {limit, limit};
            ::signal(SIGXFSZ, SIG_DFL);
            if (::setrlimit(RLIMIT_CORE, &noCore) != 0 || ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(126);
            const std::uint8_t plain[] = "pw";
            std::vector<std::uint8_t> blob;
            std::string reason;
            platform::protectUserData("h:443", plain, sizeof plain, blob, reason);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
        struct stat st {};
        EXPECT_NE(::lstat(keyFile_.c_str(), &st), 0) << "a key file of " << st.st_size << " bytes";

        save("h", 443, "admin", "after the crash");
        ASSERT_EQ(::lstat(keyFile_.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 32);
        EXPECT_EQ(test::filesIn(keyFolder_), std::set<std::string>{"user.key"});
        sec::CredentialStore::Credentials got = lookup("h", 443);
        ASSERT_TRUE(got.password);
        EXPECT_EQ(plainText(*got.password), "after the crash");
    }
}

TEST_F(CredentialStoreTest, RemoveTakesUserAndPasswordAndKeepsTheEntry) {
    writeConfig("{\"hosts\":{\"h:443\":{\"thumbprint\":\"t\"},\"x:1\":\"y\"}}");
    const std::string before = test::readFile(configPath_);
    sec::CredentialStore store(slot_);
    EXPECT_FALSE(store.removeCredentials("nobody", 443));
    EXPECT_FALSE(store.removeCredentials("x", 1));
    EXPECT_FALSE(store.removeCredentials("h", 443));
    // Nothing removed: the file is not rewritten.
    EXPECT_EQ(test::readFile(configPath_), before);
    EXPECT_FALSE(test::exists(configPath_ + ".bak"));

    save("h", 443, "admin", "pw");
    EXPECT_TRUE(store.removeCredentials("h", 443));
    rapidjson::Document document = parse(test::readFile(configPath_));
    EXPECT_TRUE(document["hosts"]["h:443"] == parse("{\"thumbprint\":\"t\"}"));
    EXPECT_FALSE(lookup("h", 443).password);
    EXPECT_FALSE(store.removeCredentials("h", 443));
}

// What a removal takes out of "config.json" it takes out of the backup
// too, whether the backup is the file the removal replaced or one from
// before; the rest of the backup stays.
TEST_F(CredentialStoreTest, ARemovalTakesTheCredentialsOutOfTheBackupToo) {
    const std::string backupPath = configPath_ + ".bak";
    const auto backupHolds = [&](const char* key) {
        rapidjson::Document backup = parse(test::readFile(backupPath));
        return backup.IsObject() && backup["hosts"][key].IsObject() && backup["hosts"][key].HasMember("pwd");
    };
    sec::CredentialStore store(slot_);
    const std::function<void()> removals[] = {[&] { EXPECT_TRUE(store.removeCredentials("h", 443)); },
                                              [&] { store.removeAllCredentials(); }};
    for (const std::function<void()>& remove : removals) {
        ::unlink(configPath_.c_str());
        ::unlink(backupPath.c_str());
        save("h", 443, "admin", "first");
        save("k", 1, "other", "kept");
        save("h", 443, "admin", "second");
        ASSERT_TRUE(backupHolds("h:443"));
        remove();
        EXPECT_FALSE(backupHolds("h:443")) << test::readFile(backupPath);
        ::unlink(configPath_.c_str());
        EXPECT_FALSE(lookup("h", 443).password);
    }
    // The backup of an earlier run holds what "config.json" no longer does:
    // the removal takes it from there, and leaves the rest.
    ::unlink(configPath_.c_str());
    ::unlink(backupPath.c_str());
    save("h", 443, "admin", "first");
    save("k", 1, "other", "kept");
    ASSERT_EQ(::rename(configPath_.c_str(), backupPath.c_str()), 0);
    writeConfig("{\"theme\":\"dark\"}");
    EXPECT_FALSE(store.removeCredentials("h", 443));
    EXPECT_FALSE(backupHolds("h:443")) << test::readFile(backupPath);
    EXPECT_TRUE(backupHolds("k:1")) << test::readFile(backupPath);
    EXPECT_EQ(test::readFile(configPath_), "{\"theme\":\"dark\"}");
}

TEST_F(CredentialStoreTest, RemoveAllKeepsThumbprintsAndOtherMembers) {
    writeConfig("{\"theme\":\"light\",\"hosts\":{\"a:1\":{\"thumbprint\":\"t1\"},\"z\":5}}");
    save("a", 1, "u1", "p1");
    save("b", 2, "u2", "p2");
    sec::CredentialStore store(slot_);
    store.removeAllCredentials();
    rapidjson::Document document = parse(test::readFile(configPath_));
    EXPECT_TRUE(document["hosts"] == parse("{\"a:1\":{\"thumbprint\":\"t1\"},\"z\":5,\"b:2\":{}}"));
    EXPECT_STREQ(document["theme"].GetString(), "light");

    writeConfig("{\"hosts\":true,\"theme\":\"dark\"}");
    store.removeAllCredentials();
    EXPECT_TRUE(parse(test::readFile(configPath_)) == parse("{\"theme\":\"dark\"}"));
}

// ---- the connection data taking saved credentials ----

TEST_F(CredentialStoreTest, SavedCredentialsAreTakenWhenTheUserMatches) {
    save("10.1.1.1", 443, "admin", "saved-pw");
    {
        ScriptedInput input(false);
        std::unique_ptr<HttpConnectionData> data = connection({"-d", "10.1.1.1"}, input);
        sec::CredentialStore store(slot_);
        data->loadSavedCredentials(store);
        EXPECT_EQ(data->user(), "admin");
        EXPECT_EQ(plainText(data->password()), "saved-pw");
        EXPECT_EQ(input.linesRead + input.passwordsRead, 0);
    }
    {
        ScriptedInput input(false);
        std::unique_ptr<HttpConnectionData> data = connection({"-d", "10.1.1.1", "-u", "admin"}, input);
        sec::CredentialStore store(slot_);
        data->loadSavedCredentials(store);
        EXPECT_EQ(plainText(data->password()), "saved-pw");
        EXPECT_EQ(input.passwordsRead, 0);
    }
    {
        // Another user: the saved password is not used but asked for.
        ScriptedInput input(false);
        std::unique_ptr<HttpConnectionData> data = connection({"-d", "10.1.1.1", "-u", "someone"}, input);
        sec::CredentialStore store(slot_);
        data->loadSavedCredentials(store);
        EXPECT_EQ(data->user(), "someone");
        EXPECT_EQ(plainText(data->password()), "typed-password");
        EXPECT_EQ(input.passwordsRead, 1);
    }
    {
        // A given password wins over the saved one.
        ScriptedInput input(false);
        std::unique_ptr<HttpConnectionData> data = connection({"-d", "10.1.1.1", "-p", "given"}, input);
        sec::CredentialStore store(slot_);
        data->loadSavedCredentials(store);
        EXPECT_EQ(data->user(), "admin");
        EXPECT_EQ(plainText(data->password()), "given");
    }
}

TEST_F(CredentialStoreTest, AnUnreadableBlobIsAskedForOnTheConsoleOrStopsTheRun) {
    save("10.1.1.1", 443, "admin", "saved-pw");
    ASSERT_EQ(::unlink(keyFile_.c_str()), 0);
    {
        ScriptedInput input(false);
        std::unique_ptr<HttpConnectionData> data = connection({"-d", "10.1.1.1"}, input);
        sec::CredentialStore store(slot_);
        try {
            data->loadSavedCredentials(store);
            ADD_FAILURE() << "an unreadable blob was let through";
        } catch (const ClientException& e) {
            EXPECT_NE(std::string(e.what()).find("-remove_cred"), std::string::npos) << e.what();
        }
        EXPECT_EQ(input.linesRead + input.passwordsRead, 0);
    }
    {
        ScriptedInput input(true);
        std::unique_ptr<HttpConnectionData> data = connection({"-d", "10.1.1.1"}, input);
        sec::CredentialStore store(slot_);
        data->loadSavedCredentials(store);
        EXPECT_EQ(data->user(), "typed-user");
        EXPECT_EQ(plainText(data->password()), "typed-password");
        EXPECT_EQ(input.linesRead, 1);
        EXPECT_EQ(input.passwordsRead, 1);
    }
    {
        // With the password given, the unreadable entry is not needed.
        ScriptedInput input(false);
        std::unique_ptr<HttpConnectionData> data = connection({"-d", "10.1.1.1", "-u", "admin", "-p", "x"}, input);
        sec::CredentialStore store(slot_);
        data->loadSavedCredentials(store);
        EXPECT_EQ(plainText(data->password()), "x");
    }
}

}  // namespace
}  // namespace cli
