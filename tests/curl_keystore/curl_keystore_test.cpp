// The TLS backend's client keystore, loaded when libcurl starts the backend:
// each start runs in a child process, so that every one reads the keystore
// path anew.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

struct Start {
    CURLcode result;
    std::string err;
};

// One start of libcurl's global state with the keystore path given (null:
// none), in a child process of its own: libcurl starts its TLS backend once
// per process, a failed start included.
Start startWith(const char* path) {
    Start s{CURLE_FAILED_INIT, std::string()};
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return s;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        curl_backend_keystore_path = path;
        const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
        if (result == CURLE_OK) curl_global_cleanup();
        ::_exit(static_cast<int>(result));
    }
    ::close(pipeFds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) s.err.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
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
    } cases[] = {
        {"rsa", d + "client-rsa.p12", CURLE_OK, ""},
        {"rsa legacy", d + "client-rsa-legacy.p12", CURLE_OK, ""},
        {"ec", d + "client-ec.p12", CURLE_OK, ""},
        {"ec legacy", d + "client-ec-legacy.p12", CURLE_OK, ""},
        {"with the CA certificate", d + "client-chain.p12", CURLE_OK, ""},
        {"missing", d + "absent.p12", CURLE_FAILED_INIT, "Error: failed to open pkcs12 keystore file.\n"},
        {"folder", d, CURLE_FAILED_INIT, "Error: failed to open pkcs12 keystore file.\n"},
        {"not a keystore", d + "garbage.p12", CURLE_FAILED_INIT, "Error: failed to decode pkcs12 keystore file.\n"},
        {"other password", d + "client-password.p12", CURLE_FAILED_INIT,
         "Error: failed to decode pkcs12 keystore file.\n"},
        {"no key", d + "client-nokey.p12", CURLE_FAILED_INIT,
         "Error: pkcs12 keystore holds no private key with its certificate.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Start s = startWith(c.path.c_str());
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.err, c.err);
    }
    // without a keystore the backend starts as ever
    const Start none = startWith(nullptr);
    EXPECT_EQ(none.result, CURLE_OK);
    EXPECT_EQ(none.err, "");
}

TEST(CurlKeystore, ALinkIsNotFollowedToTheKeystore) {
    ASSERT_TRUE(fixtures().ok);
    const std::string link = fixtures().dir + "/linked.p12";
    ASSERT_EQ(::symlink((fixtures().dir + "/client-rsa.p12").c_str(), link.c_str()), 0);
    const Start s = startWith(link.c_str());
    EXPECT_EQ(s.result, CURLE_FAILED_INIT);
    EXPECT_EQ(s.err, "Error: failed to open pkcs12 keystore file.\n");
}

}  // namespace
