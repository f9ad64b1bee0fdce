// The TLS backend's client keystore, loaded when libcurl starts the backend:
// each start runs in a child process, so that every one reads the keystore
// path anew.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "halv_tls_backend.h"

namespace {

// The test server's TLS fixtures, made once per run by the committed script.
struct Fixtures {
    std::string dir;
    bool ok = false;
    Fixtures() {
        char tmpl[] = "/tmp/halv-curl-keystore-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string command =
            "bash " HALV_SOURCE_DIR "/testserver/make-tls-fixtures.sh '" + dir + "' >/dev/null 2>&1";
        ok = std::system(command.c_str()) == 0;
        std::ofstream(dir + "/garbage.p12", std::ios::binary) << "0\x82 not a keystore";
    }
    ~Fixtures() {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

const Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

// The password of the fixtures' keystores beyond ASCII: "p\u00e9-\u9375-\U0001F511" in UTF-8.
constexpr char kTextPassword[] = "p\xc3\xa9-\xe9\x8d\xb5-\xf0\x9f\x94\x91";

// The lines the backend writes for a keystore it cannot use.
constexpr char kOpenFailed[] = "Error: failed to open pkcs12 keystore file.\n";
constexpr char kDecodeFailed[] = "Error: failed to decode pkcs12 keystore file.\n";

struct Start {
    CURLcode result;
    std::string err;  // what the start wrote to the standard error stream
    std::string why;  // curl_backend_keystore_failure after the start
};

// Everything one end of a pipe gives until the writer closes it.
std::string drain(int fd) {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// What the client answers when the backend asks for the keystore's
// password: not asked (no question), a password, or none to be had (no
// terminal).
struct Answer {
    enum Kind { notAsked, password, noTerminal } kind;
    const char* text;
};
const Answer kNotAsked{Answer::notAsked, nullptr};

// The answer of the present child process, and how often it was asked.
Answer g_answer = kNotAsked;
int g_asked = 0;

int answerPassword(char* buffer, size_t size) {
    ++g_asked;
    if (g_answer.kind == Answer::noTerminal) return -1;
    const size_t length = std::strlen(g_answer.text);
    if (length > size) return -1;
    std::memcpy(buffer, g_answer.text, length);
    return static_cast<int>(length);
}

// One start of libcurl's global state with the keystore path given (null:
// none), in a child process of its own: libcurl starts its TLS backend once
// per process, a failed start included. The reason written back is followed
// by how often the password was asked for, when it was.
Start startWith(const char* path, const Answer& answer = kNotAsked) {
    Start s{CURLE_FAILED_INIT, std::string(), std::string()};
    int errFds[2];
    int whyFds[2];
    if (::pipe(errFds) != 0) return s;
    if (::pipe(whyFds) != 0) {
        ::close(errFds[0]);
        ::close(errFds[1]);
        return s;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(errFds[1], STDERR_FILENO);
        ::close(errFds[0]);
        ::close(errFds[1]);
        ::close(whyFds[0]);
        curl_backend_keystore_path = path;
        g_answer = answer;
        if (answer.kind != Answer::notAsked) curl_backend_keystore_password = answerPassword;
        const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
        std::string why = curl_backend_keystore_failure != nullptr ? curl_backend_keystore_failure : "";
        if (answer.kind != Answer::notAsked) why += " (asked " + std::to_string(g_asked) + ")";
        {
            if (::write(whyFds[1], why.data(), why.size()) != static_cast<ssize_t>(why.size())) ::_exit(127);
        }
        if (result == CURLE_OK) curl_global_cleanup();
        ::_exit(static_cast<int>(result));
    }
    ::close(errFds[1]);
    ::close(whyFds[1]);
    // the child writes a few bytes to each: far less than a pipe holds
    s.err = drain(errFds[0]);
    s.why = drain(whyFds[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        s.result = static_cast<CURLcode>(WEXITSTATUS(status));
    return s;
}

TEST(CurlKeystore, TheKeystoreIsReadWhenTheBackendStarts) {
    ASSERT_TRUE(fixtures().ok) << "openssl could not make the TLS fixtures";
    const std::string d = fixtures().dir + "/";
    const struct {
        const char* name;
        std::string path;
        CURLcode result;
        const char* err;
        const char* why;
    } cases[] = {
        {"rsa", d + "client-rsa.p12", CURLE_OK, "", ""},
        {"rsa legacy", d + "client-rsa-legacy.p12", CURLE_OK, "", ""},
        {"ec", d + "client-ec.p12", CURLE_OK, "", ""},
        {"ec legacy", d + "client-ec-legacy.p12", CURLE_OK, "", ""},
        {"with the CA certificate", d + "client-chain.p12", CURLE_OK, "", ""},
        {"missing", d + "absent.p12", CURLE_FAILED_INIT, kOpenFailed, "it cannot be opened"},
        {"folder", d, CURLE_FAILED_INIT, kOpenFailed, "it cannot be opened"},
        {"not a keystore", d + "garbage.p12", CURLE_FAILED_INIT, kDecodeFailed,
         "it is no PKCS#12 keystore, or it is damaged"},
        {"other password", d + "client-password.p12", CURLE_FAILED_INIT, kDecodeFailed, "it needs a password"},
        // the file decodes: the client's line alone tells what is wrong with it
        {"no key", d + "client-nokey.p12", CURLE_FAILED_INIT, "", "it holds no private key with its certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Start s = startWith(c.path.c_str());
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.why, c.why);
        EXPECT_EQ(s.err, c.err);
    }
    // without a keystore the backend starts as ever
    const Start none = startWith(nullptr);
    EXPECT_EQ(none.result, CURLE_OK);
    EXPECT_EQ(none.why, "");
    EXPECT_EQ(none.err, "");
}

// A keystore the empty password does not open is not refused before the
// client was asked for its password: its failure line is written once, and
// only when the keystore itself is refused (not when no password can be had).
TEST(CurlKeystore, AKeystoreWithAPasswordWritesItsFailureOnlyWhenRefused) {
    ASSERT_TRUE(fixtures().ok);
    const std::string d = fixtures().dir + "/";
    const struct {
        const char* name;
        std::string path;
        Answer answer;
        CURLcode result;
        const char* err;
        const char* why;
    } cases[] = {
        {"the right password", d + "client-password.p12", {Answer::password, "s3cret"}, CURLE_OK, "", " (asked 1)"},
        {"the right password, legacy",
         d + "client-password-legacy.p12",
         {Answer::password, "s3cret"},
         CURLE_OK,
         "",
         " (asked 1)"},
        // a password beyond ASCII, as the client reads it at the terminal: UTF-8
        {"a password beyond ASCII",
         d + "client-password-utf8.p12",
         {Answer::password, kTextPassword},
         CURLE_OK,
         "",
         " (asked 1)"},
        {"a password beyond ASCII, legacy",
         d + "client-password-utf8-legacy.p12",
         {Answer::password, kTextPassword},
         CURLE_OK,
         "",
         " (asked 1)"},
        {"a wrong password",
         d + "client-password.p12",
         {Answer::password, "bad-guess"},
         CURLE_FAILED_INIT,
         kDecodeFailed,
         "the password is wrong (asked 1)"},
        // the file is fine: only the cause is told, no line that it fails to decode
        {"no terminal to ask on",
         d + "client-password.p12",
         {Answer::noTerminal, nullptr},
         CURLE_FAILED_INIT,
         "",
         "it needs a password, and there is no terminal to ask for it on (asked 1)"},
        // Enter alone at the question: no password was given, and the empty
        // one was tried already; only that cause is told
        {"no password typed",
         d + "client-password.p12",
         {Answer::password, ""},
         CURLE_FAILED_INIT,
         "",
         "it needs a password, and none was given (asked 1)"},
        // a keystore without a password is never asked about
        {"no password needed", d + "client-rsa.p12", {Answer::password, "s3cret"}, CURLE_OK, "", " (asked 0)"},
        // nor one that no password could open
        {"not a keystore",
         d + "garbage.p12",
         {Answer::password, "s3cret"},
         CURLE_FAILED_INIT,
         kDecodeFailed,
         "it is no PKCS#12 keystore, or it is damaged (asked 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Start s = startWith(c.path.c_str(), c.answer);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.why, c.why);
        EXPECT_EQ(s.err, c.err);
    }
}

TEST(CurlKeystore, ALinkIsNotFollowedToTheKeystore) {
    ASSERT_TRUE(fixtures().ok);
    const std::string link = fixtures().dir + "/linked.p12";
    ASSERT_EQ(::symlink((fixtures().dir + "/client-rsa.p12").c_str(), link.c_str()), 0);
    const Start s = startWith(link.c_str());
    EXPECT_EQ(s.result, CURLE_FAILED_INIT);
    EXPECT_EQ(s.why, "it cannot be opened");
    EXPECT_EQ(s.err, kOpenFailed);
}

}  // namespace
