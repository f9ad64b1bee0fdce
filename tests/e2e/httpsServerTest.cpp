// halvcmd against the test server over HTTPS: the main job with a trusted
// certificate, each validation policy, the questions at a terminal, a changed
// certificate, the certificate commands, a dropped and a refused handshake,
// and damaged stored entries.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::RunResult;
using test::TestServer;

const int clientError = 5;
const int syntaxError = 3;
const char notValidated[] = "Unable to validate remote server certificate.";
const char noSecureConnection[] = "The system was unable establish a secure connection to the storage server.";
const char remoteCertificate[] = "Remote certificate:";
const char changedCertificate[] = "Remote certificate has changed:";
const char prompt[] = "Please input your selection (The default selection is ";

// The TLS fixtures, made once per run by the committed script.
struct TlsFixtures {
    std::string dir;
    bool ok = false;
    TlsFixtures() {
        dir = test::makeTempDir();
        if (dir.empty()) return;
        const std::string command =
            "bash " HALV_SOURCE_DIR "/testserver/make-tls-fixtures.sh '" + dir + "' >/dev/null 2>&1";
        ok = std::system(command.c_str()) == 0;
    }
    ~TlsFixtures() {
        if (!dir.empty()) test::removeTree(dir);
    }
    std::string cert(const char* name) const { return dir + "/" + name + ".crt"; }
    std::string key(const char* name) const { return dir + "/" + name + ".key"; }
    // "aa bb ..." as the store shows it
    std::string thumbprint(const char* name) const { return openssl(name, "-fingerprint -sha1"); }
    std::string serial(const char* name) const { return openssl(name, "-serial"); }
    // A field the openssl tool prints as "name=AA:BB..." or "name=AABB...", as pairs of lower-case digits.
    std::string openssl(const char* name, const std::string& field) const {
        const std::string out = dir + "/" + name + ".field";
        const std::string command = "openssl x509 -in '" + cert(name) + "' -noout " + field + " > '" + out + "'";
        if (std::system(command.c_str()) != 0) return std::string();
        std::string text = test::readFile(out);
        text = text.substr(text.find('=') + 1);
        std::string digits;
        for (char c : text) {
            if (std::isxdigit(static_cast<unsigned char>(c)))
                digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::string result;
        for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
            if (!result.empty()) result += ' ';
            result += digits.substr(i, 2);
        }
        return result;
    }
};

const TlsFixtures& fixtures() {
    static TlsFixtures f;
    return f;
}

// halvcmd on a pseudo terminal.
class Pty {
public:
    Pty(const std::string& home, const std::vector<std::string>& args) {
        struct winsize size = {};
        size.ws_row = 50;
        size.ws_col = 200;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) test::execHalvcmd(home, args);
    }
    ~Pty() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
    bool expect(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string::size_type at = screen_.find(text, consumed_);
            if (at != std::string::npos) {
                consumed_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || !readSome()) return false;
        }
    }
    int finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            readSome();
            if (std::chrono::steady_clock::now() > deadline) return -1;
        }
        ended_ = true;
        while (readSome()) {}
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& screen() const { return screen_; }

private:
    bool readSome() {
        struct pollfd ready = {master_, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) return true;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        screen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string screen_;
    std::string::size_type consumed_ = 0;
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class HttpsServerTest : public test::HalvcmdHome {
protected:
    void SetUp() override {
        HalvcmdHome::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(fixtures().ok) << "openssl could not make the TLS fixtures";
        password_ = test::randomText("pw-");
    }
    void TearDown() override {
        server_.reset();
        HalvcmdHome::TearDown();
    }
    void start(const char* certificate, std::vector<std::string> extra = {}, int port = 0) {
        std::vector<std::string> args{"--tls-cert", fixtures().cert(certificate), "--tls-key",
                                      fixtures().key(certificate)};
        if (port != 0) {
            args.push_back("--port");
            args.push_back(std::to_string(port));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        server_.reset();
        server_.reset(new TestServer(home_, password_, args));
        ASSERT_GT(server_->port(), 0);
    }
    std::vector<std::string> args(const std::vector<std::string>& extra) const {
        std::vector<std::string> all{"-d", "127.0.0.1", "-port", std::to_string(server_->port()),
                                     "-u", "admin",     "-p",    password_};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    RunResult run(const std::vector<std::string>& extra, const std::string& input = std::string()) {
        return test::runHalvcmd(home_, args(extra), input);
    }
    rapidjson::Document configDocument() const {
        rapidjson::Document d;
        d.Parse(config().c_str());
        return d;
    }
    std::string hostKey() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    // The thumbprint stored for this server's destination, or "".
    std::string storedThumbprint() const {
        rapidjson::Document d = configDocument();
        if (!d.IsObject() || !d.HasMember("hosts") || !d["hosts"].HasMember(hostKey().c_str())) return std::string();
        const rapidjson::Value& entry = d["hosts"][hostKey().c_str()];
        return entry.HasMember("thumbprint") ? entry["thumbprint"].GetString() : std::string();
    }
    std::size_t storedCertificates() const {
        rapidjson::Document d = configDocument();
        if (!d.IsObject() || !d.HasMember("certificates")) return 0;
        return d["certificates"].Size();
    }

    std::string password_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(HttpsServerTest, TheMainJobRunsOverHttpsWithAStoredCertificateAndNoQuestion) {
    start("rsa");
    RunResult stored = run({"-ssl", "store", "volume", "show"});
    ASSERT_EQ(stored.exitCode, 0) << stored.out << stored.err;
    EXPECT_EQ(storedThumbprint(), fixtures().thumbprint("rsa"));
    EXPECT_EQ(storedCertificates(), 1u);
    const std::string before = config();

    struct Step {
        std::vector<std::string> words;
        std::string shows;
    } const steps[] = {
        {{"volume", "show"}, "vol12"},
        {{"volume", "-id", "3", "show"}, "vol03"},
        {{"volume", "create", "-name", "made", "-size", "7"}, "made"},
        {{"volume", "-id", "4", "delete"}, "Success"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.words.front() + " " + step.words.back());
        // no input: a question would be refused
        RunResult r = run(step.words);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(step.shows), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(remoteCertificate), std::string::npos);
    }
    EXPECT_EQ(config(), before);
    bool sawDelete = false;
    for (const auto& request : server_->requests()) sawDelete = sawDelete || request.method == "DELETE";
    EXPECT_TRUE(sawDelete);
}

TEST_F(HttpsServerTest, PoliciesWithoutQuestions) {
    start("ec");
    RunResult rejected = run({"-ssl", "reject", "volume", "show"});
    EXPECT_EQ(rejected.exitCode, clientError);
    EXPECT_NE((rejected.out + rejected.err).find(notValidated), std::string::npos) << rejected.out << rejected.err;
    EXPECT_EQ(storedCertificates(), 0u);

    RunResult accepted = run({"-ssl", "accept", "volume", "show"});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(storedCertificates(), 0u);
    EXPECT_EQ(storedThumbprint(), "");

    // without input the question is refused, never taken as the default
    RunResult unanswered = run({"volume", "show"});
    EXPECT_EQ(unanswered.exitCode, clientError);
    EXPECT_NE(unanswered.out.find(remoteCertificate), std::string::npos);
    EXPECT_NE((unanswered.out + unanswered.err).find(notValidated), std::string::npos);
    EXPECT_EQ(storedCertificates(), 0u);

    // an empty line that is not typed at a terminal is no answer: asked
    // again, then the end of the input refuses
    RunResult piped = run({"volume", "show"}, "\n");
    EXPECT_EQ(piped.exitCode, clientError);
    EXPECT_EQ(count(piped.out, prompt), 2u) << piped.out;
    // an answer from a pipe counts
    RunResult answered = run({"volume", "show"}, "1\n");
    EXPECT_EQ(answered.exitCode, 0) << answered.out;
    EXPECT_EQ(storedCertificates(), 0u);

    // stored once; then even the reject policy knows it
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    const std::string afterStore = config();
    RunResult known = run({"-ssl", "reject", "volume", "show"});
    EXPECT_EQ(known.exitCode, 0) << known.err;
    EXPECT_EQ(config(), afterStore);
    EXPECT_EQ(storedCertificates(), 1u);
}

TEST_F(HttpsServerTest, AnswersAtATerminal) {
    start("rsa");
    struct Case {
        std::vector<std::string> typed;  // one answer per question
        int exitCode;
        bool stored;
    } const cases[] = {
        {{"1"}, 0, false}, {{""}, 0, false}, {{"2"}, clientError, false}, {{"x", " 1", "1"}, 0, false},
        {{"3"}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.front() + "/" + std::to_string(c.typed.size()));
        Pty terminal(home_, args({"volume", "show"}));
        ASSERT_TRUE(terminal.expect(remoteCertificate));
        for (const std::string& answer : c.typed) {
            ASSERT_TRUE(terminal.expect(prompt)) << terminal.screen();
            terminal.type(answer + "\r");
        }
        EXPECT_EQ(terminal.finish(), c.exitCode) << terminal.screen();
        EXPECT_EQ(count(terminal.screen(), prompt), c.typed.size());
        EXPECT_EQ(count(terminal.screen(), "Thumbprint   "), 1u);
        EXPECT_EQ(storedThumbprint(), c.stored ? fixtures().thumbprint("rsa") : std::string());
    }
    // stored: the next run asks nothing
    RunResult silent = run({"volume", "show"});
    EXPECT_EQ(silent.exitCode, 0) << silent.out;
    EXPECT_EQ(silent.out.find(remoteCertificate), std::string::npos);
}

TEST_F(HttpsServerTest, AChangedCertificateShowsTheOldThumbprintAndDefaultsToRefusal) {
    start("rsa");
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    const int port = server_->port();
    start("rsa-second", {}, port);
    {
        Pty terminal(home_, args({"volume", "show"}));
        ASSERT_TRUE(terminal.expect(changedCertificate)) << terminal.screen();
        ASSERT_TRUE(terminal.expect(prompt));
        terminal.type("\r");
        EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
        const std::string& screen = terminal.screen();
        EXPECT_NE(screen.find(fixtures().thumbprint("rsa-second")), std::string::npos);
        const std::regex oldLine("Old thumbprint *= " + fixtures().thumbprint("rsa"));
        EXPECT_TRUE(std::regex_search(screen, oldLine)) << screen;
    }
    // storing keeps the old certificate
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    EXPECT_EQ(storedCertificates(), 2u);
    EXPECT_EQ(storedThumbprint(), fixtures().thumbprint("rsa-second"));
}

// Many runs at once, each reading, changing and writing the settings: 20 that
// save credentials for destinations of their own and 9 that store the
// server's certificate, over a saved credential and a stored certificate.
// Every credential and certificate survives, the folder always holds a good
// configuration, and no run leaves a file behind.
TEST_F(HttpsServerTest, ConcurrentRunsKeepEverySavedSetting) {
    start("rsa-second");
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    const std::string firstKey = hostKey();
    ASSERT_EQ(test::runHalvcmd(home_, {"-d", "127.0.0.1", "-port", "1", "-u", "old", "-p", "x", "-save_cred"}).exitCode,
              0);
    start("rsa");

    const int savers = 20, storers = 9;
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < savers; ++i) {
        runs.push_back({"-d", "127.0.0.1", "-port", std::to_string(2000 + i), "-u", "user" + std::to_string(i), "-p",
                        "pw" + std::to_string(i), "-save_cred"});
    }
    for (int i = 0; i < storers; ++i) runs.push_back(args({"-ssl", "store", "volume", "show"}));
    const std::vector<RunResult> results = test::runHalvcmdsAtOnce(home_, runs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].exitCode, 0) << "run " << i << ": " << results[i].out << results[i].err;
    }

    rapidjson::Document d = configDocument();
    ASSERT_TRUE(d.IsObject()) << config();
    ASSERT_TRUE(d.HasMember("hosts"));
    const rapidjson::Value& hosts = d["hosts"];
    int credentials = 0;
    for (auto entry = hosts.MemberBegin(); entry != hosts.MemberEnd(); ++entry) {
        if (entry->value.HasMember("user") && entry->value.HasMember("pwd")) ++credentials;
    }
    EXPECT_EQ(credentials, savers + 1) << config();
    for (int i = 0; i < savers; ++i) {
        const std::string key = "127.0.0.1:" + std::to_string(2000 + i);
        ASSERT_TRUE(hosts.HasMember(key.c_str())) << key;
        EXPECT_EQ(std::string(hosts[key.c_str()]["user"].GetString()), "user" + std::to_string(i));
    }
    EXPECT_EQ(std::string(hosts["127.0.0.1:1"]["user"].GetString()), "old");
    EXPECT_EQ(storedCertificates(), 2u) << config();
    EXPECT_EQ(storedThumbprint(), fixtures().thumbprint("rsa"));
    ASSERT_TRUE(hosts.HasMember(firstKey.c_str()));
    EXPECT_EQ(std::string(hosts[firstKey.c_str()]["thumbprint"].GetString()), fixtures().thumbprint("rsa-second"));

    // Only the configuration and its backup are left of the writes, and one trace.
    for (const std::string& name : test::filesIn(settings_)) {
        EXPECT_TRUE(name == "config.json" || name == "config.json.bak" || name.rfind("halvcmd.log", 0) == 0 ||
                    name == "cache")
            << "left behind: " << name;
    }
}

TEST_F(HttpsServerTest, CertificateCommands) {
    start("rsa");
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    RunResult listed = test::runHalvcmd(home_, {"-cert_list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("Id +=\\s*1\\b"))) << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("Thumbprint +=\\s*" + fixtures().thumbprint("rsa"))));
    EXPECT_NE(listed.out.find("CN=127.0.0.1"), std::string::npos);
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("Serial number +=\\s*" + fixtures().serial("rsa"))))
        << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("Valid to +=\\s*\\S")));

    RunResult missing = test::runHalvcmd(home_, {"-cert_del", "7"});
    EXPECT_EQ(missing.exitCode, syntaxError);
    EXPECT_NE((missing.out + missing.err).find("Failed to locate certificate with id \"7\"."), std::string::npos);

    RunResult removed = test::runHalvcmd(home_, {"-cert_del", "1"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(storedCertificates(), 0u);
    EXPECT_EQ(storedThumbprint(), "");

    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    RunResult cleared = test::runHalvcmd(home_, {"-cert_clear"});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    rapidjson::Document d = configDocument();
    EXPECT_FALSE(d.HasMember("certificates"));
    ASSERT_TRUE(d.HasMember("hosts"));
    EXPECT_TRUE(d["hosts"].HasMember(hostKey().c_str()));
    EXPECT_EQ(storedThumbprint(), "");
    RunResult empty = test::runHalvcmd(home_, {"-cert_list"});
    EXPECT_EQ(empty.exitCode, 0);
    EXPECT_EQ(empty.out.find("Thumbprint"), std::string::npos);
}

TEST_F(HttpsServerTest, AHandshakeTheServerDroppedDuringTheQuestionIsRetried) {
    start("rsa", {"--tls-handshake-timeout", "1"});
    Pty terminal(home_, args({"volume", "show"}));
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.screen();
    // the server gives up on the handshake meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    terminal.type("1\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    EXPECT_NE(terminal.screen().find("vol12"), std::string::npos);
    // the second handshake is accepted without a second question
    EXPECT_EQ(count(terminal.screen(), prompt), 1u);
    EXPECT_NE(trace().find("Retrying last request after user accepted the certificate"), std::string::npos);
}

TEST_F(HttpsServerTest, AServerPinnedToASuiteTheClientDoesNotOfferIsAConnectionFailure) {
    start("rsa", {"--tls-ciphers", "ECDHE-RSA-CHACHA20-POLY1305"});
    RunResult r = run({"-ssl", "accept", "volume", "show"});
    EXPECT_EQ(r.exitCode, clientError);
    EXPECT_NE((r.out + r.err).find(noSecureConnection), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find(notValidated), std::string::npos);
}

TEST_F(HttpsServerTest, EveryServerKeyKindAndSuiteFamily) {
    const std::string dh = fixtures().dir + "/dhparams.pem";
    struct Case {
        const char* certificate;
        std::vector<std::string> serverArgs;
    } const cases[] = {
        {"rsa", {"--tls-ciphers", "ECDHE-RSA-AES256-GCM-SHA384"}},
        {"rsa", {"--tls-ciphers", "DHE-RSA-AES128-GCM-SHA256", "--tls-dhparams", dh}},
        {"rsa", {"--tls-ciphers", "ECDHE-RSA-AES128-SHA256"}},
        {"ec", {"--tls-ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"}},
        {"dsa", {"--tls-ciphers", "DHE-DSS-AES128-GCM-SHA256:@SECLEVEL=1", "--tls-dhparams", dh}},
        // an expired certificate is the user's to judge, like any other
        {"expired", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.certificate) + " " + (c.serverArgs.empty() ? "" : c.serverArgs[1]));
        start(c.certificate, c.serverArgs);
        RunResult r = run({"-ssl", "store", "volume", "-id", "2", "show"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("vol02"), std::string::npos);
        EXPECT_EQ(storedThumbprint(), fixtures().thumbprint(c.certificate));
    }
}

TEST_F(HttpsServerTest, AClientCertificateIsOptionalForTheServer) {
    start("rsa", {"--tls-client-ca", fixtures().cert("ca")});
    // a client with a certificate of that CA, and halvcmd without any
    const std::string out = home_ + "/curl.out";
    const std::string command = "curl -sS -k --tlsv1.2 --cert '" + fixtures().cert("client") + "' --key '" +
                                fixtures().key("client") + "' -u 'admin:" + password_ + "' -o '" + out +
                                "' https://127.0.0.1:" + std::to_string(server_->port()) + "/api/rest/volume";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(test::readFile(out).find("vol01"), std::string::npos);
    // one the CA did not issue is refused
    const std::string stranger =
        "curl -s -k --tlsv1.2 --cert '" + fixtures().cert("ec") + "' --key '" + fixtures().key("ec") +
        "' -o /dev/null https://127.0.0.1:" + std::to_string(server_->port()) + "/api/rest/volume";
    EXPECT_NE(std::system(stranger.c_str()), 0);
    RunResult r = run({"-ssl", "accept", "volume", "show"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(HttpsServerTest, AStalledHandshakeEndsWithTheTimeout) {
    start("rsa", {"--tls-handshake-timeout", "30"});
    test::TestServer* server = server_.get();
    ASSERT_TRUE(server != nullptr);
    // every handshake stalls
    std::string control = R"({"tls_stall_handshake": true})";
    const std::string command = "curl -sk -o /dev/null -X POST --data '" + control +
                                "' https://127.0.0.1:" + std::to_string(server_->port()) + "/test/control";
    ASSERT_EQ(std::system(command.c_str()), 0);
    test::RunOptions options;
    options.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", "2"}};
    options.timeoutSeconds = 30;
    RunResult r = test::runHalvcmdWith(home_, args({"-ssl", "accept", "volume", "show"}), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, clientError);
    EXPECT_NE((r.out + r.err).find(noSecureConnection), std::string::npos) << r.out << r.err;
    EXPECT_LT(r.seconds, 20.0);
    EXPECT_NE(trace().find("SSL connection timeout"), std::string::npos) << trace();
    EXPECT_NE(trace().find("Request failed with 28"), std::string::npos);
}

TEST_F(HttpsServerTest, DamagedStoredEntriesAreSkippedWithAWarning) {
    start("rsa");
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    rapidjson::Document d = configDocument();
    std::string good = config();
    // a damaged element, a line that is no PEM, a host entry of the wrong type
    const std::string key = hostKey();
    std::string text = good;
    const std::string marker = "\"certificates\"";
    ASSERT_NE(text.find(marker), std::string::npos);
    text.replace(
        text.find(marker), marker.size(),
        R"("certificates": [{"id": "x", "data": []}, {"id": 4, "data": ["-----BEGIN CERTIFICATE-----", "%s%n%n", "-----END CERTIFICATE-----"]}, 17], "unused")");
    text.replace(text.find("\"hosts\""), std::string("\"hosts\"").size(),
                 R"("hosts": {"elsewhere": 5, "other:1": {"thumbprint": 7}}, "unused-hosts")");
    test::writeFile(settings_ + "/config.json", text);
    rapidjson::Document check;
    check.Parse(text.c_str());
    ASSERT_FALSE(check.HasParseError()) << text;

    RunResult listed = test::runHalvcmd(home_, {"-cert_list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out.find("Thumbprint"), std::string::npos) << listed.out;
    const std::string log = trace();
    EXPECT_NE(log.find("Expected to find id in certificate to be integer"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to read certificate data"), std::string::npos);
    EXPECT_NE(log.find("Expected certificate to be object"), std::string::npos);
    EXPECT_NE(log.find("Wrong type for the thumbprint of other:1"), std::string::npos);
    // the run goes on: with no trusted certificate left the reject policy refuses
    RunResult refused = run({"-ssl", "reject", "volume", "show"});
    EXPECT_EQ(refused.exitCode, clientError);
}

TEST_F(HttpsServerTest, SystemCurlTrustsTheServerThroughItsFixtureCertificate) {
    start("leaf-chain");
    const std::string out = home_ + "/curl.out";
    const std::string command = "curl -sS --tlsv1.2 --cacert '" + fixtures().cert("ca") + "' -u 'admin:" + password_ +
                                "' -o '" + out + "' https://127.0.0.1:" + std::to_string(server_->port()) +
                                "/api/rest/volume";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(test::readFile(out).find("vol01"), std::string::npos);
    // and halvcmd takes the same chain once stored
    RunResult r = run({"-ssl", "store", "volume", "show"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(storedThumbprint(), fixtures().thumbprint("leaf"));
}

TEST_F(HttpsServerTest, ARedirectedConnectionIsJudgedUnderTheDestinationItReached) {
    start("rsa");
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    const std::string firstKey = hostKey();
    std::unique_ptr<TestServer> other(
        new TestServer(home_, password_, {"--tls-cert", fixtures().cert("ec"), "--tls-key", fixtures().key("ec")}));
    ASSERT_GT(other->port(), 0);
    const std::string otherKey = "127.0.0.1:" + std::to_string(other->port());
    // the schema moves to the other server
    const std::string control =
        R"({"redirect": {"/api/rest/openapi.json": "https://)" + otherKey + R"(/api/rest/openapi.json"}})";
    const std::string command =
        "curl -sk -o /dev/null -X POST --data '" + control + "' https://" + firstKey + "/test/control";
    ASSERT_EQ(std::system(command.c_str()), 0);

    Pty terminal(home_, args({"-nocache", "volume", "show"}));
    // a certificate never seen for that destination, not a change of the first one
    ASSERT_TRUE(terminal.expect(remoteCertificate)) << terminal.screen();
    ASSERT_TRUE(terminal.expect(prompt));
    terminal.type("3\r");
    terminal.finish();
    EXPECT_EQ(terminal.screen().find(changedCertificate), std::string::npos) << terminal.screen();
    EXPECT_EQ(storedThumbprint(), fixtures().thumbprint("rsa"));
    rapidjson::Document d = configDocument();
    ASSERT_TRUE(d["hosts"].HasMember(otherKey.c_str()));
    EXPECT_EQ(std::string(d["hosts"][otherKey.c_str()]["thumbprint"].GetString()), fixtures().thumbprint("ec"));
    EXPECT_EQ(storedCertificates(), 2u);
}

// ---- client certificates from a PKCS#12 keystore (-cert_p12) --------------------

class ClientKeystoreTest : public HttpsServerTest {
protected:
    std::string p12(const char* name) const { return fixtures().dir + "/" + name + ".p12"; }
    // A run that logs in with the keystore alone: no user and no password.
    RunResult runWithKeystore(const std::string& keystore) {
        return test::runHalvcmd(home_, {"-d", "127.0.0.1", "-port", std::to_string(server_->port()), "-cert_p12",
                                        keystore, "-ssl", "accept", "-nocache", "volume", "show"});
    }
    // The base64 lines of a PEM private key, none of which may show anywhere.
    std::vector<std::string> keyLines(const char* name) const {
        std::vector<std::string> lines;
        std::string text = test::readFile(fixtures().key(name));
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.size() >= 32 && line.find("-----") == std::string::npos) lines.push_back(line);
            at = end + 1;
        }
        return lines;
    }
    std::vector<std::string> requiring() const {
        return {"--tls-client-ca", fixtures().cert("ca"), "--tls-client-cert-required"};
    }
};

TEST_F(ClientKeystoreTest, EachKeyKindAndEncodingLogsInWithoutBasicCredentials) {
    struct Case {
        const char* server;
        const char* keystore;
        const char* commonName;
        const char* key;
    } const cases[] = {
        {"rsa", "client-rsa", "halvcmd test client", "client"},
        {"rsa", "client-rsa-legacy", "halvcmd test client", "client"},
        {"rsa", "client-ec", "halvcmd test ec client", "client-ec"},
        {"rsa", "client-ec-legacy", "halvcmd test ec client", "client-ec"},
        // the CA certificate beside the client's does not take its place
        {"rsa", "client-chain", "halvcmd test client", "client"},
        // facing an EC server key, both kinds of client key still serve
        {"ec", "client-ec", "halvcmd test ec client", "client-ec"},
        {"ec", "client-rsa", "halvcmd test client", "client"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.keystore);
        start(c.server, requiring());
        RunResult r = runWithKeystore(p12(c.keystore));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("vol01"), std::string::npos);
        const std::vector<test::ServerRequest> requests = server_->requests();
        ASSERT_FALSE(requests.empty());
        for (const test::ServerRequest& request : requests) {
            EXPECT_TRUE(request.hasClientCert) << request.path;
            EXPECT_EQ(request.clientCert, c.commonName) << request.path;
            EXPECT_FALSE(request.has("authorization")) << request.path;
        }
        const std::string everything = r.out + r.err + trace();
        for (const std::string& line : keyLines(c.key)) EXPECT_EQ(everything.find(line), std::string::npos);
    }
}

TEST_F(ClientKeystoreTest, AServerThatAsksOnlyOptionallyGetsTheCertificateAndOneThatNeverAsksGetsNothing) {
    start("rsa", {"--tls-client-ca", fixtures().cert("ca")});
    RunResult r = runWithKeystore(p12("client-rsa"));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const test::ServerRequest& request : server_->requests()) {
        EXPECT_EQ(request.clientCert, "halvcmd test client");
        EXPECT_FALSE(request.has("authorization"));
    }
    // no certificate asked for, and none sent: the server sees no login at all
    start("rsa");
    r = runWithKeystore(p12("client-rsa"));
    EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
    const std::vector<test::ServerRequest> requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    for (const test::ServerRequest& request : requests) {
        EXPECT_FALSE(request.hasClientCert);
        EXPECT_FALSE(request.has("authorization")) << request.path;
    }
}

TEST_F(ClientKeystoreTest, UnusableKeystoresFailWithTheirReason) {
    const std::string link = home_ + "/linked.p12";
    ASSERT_EQ(::symlink(p12("client-rsa").c_str(), link.c_str()), 0);
    struct Case {
        const char* name;
        std::string keystore;
        int exitCode;
        const char* message;
    } const cases[] = {
        // a password the client is never told
        {"password", p12("client-password"), 2, "Error: failed to decode pkcs12 keystore file.\n"},
        {"no key", p12("client-nokey"), 2, "Error: pkcs12 keystore holds no private key with its certificate.\n"},
        // a link in the user's folders is not followed to the file it names
        {"symbolic link", link, 2, "Error: failed to open pkcs12 keystore file.\n"},
        {"missing", home_ + "/absent.p12", syntaxError, "does not exist"},
        // a certificate the server's CA did not issue: the server ends the handshake
        {"untrusted", p12("stranger"), clientError, noSecureConnection},
    };
    start("rsa", requiring());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        RunResult r = runWithKeystore(c.keystore);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(server_->requestsTo("/api/").empty());
    }
}

}  // namespace
}  // namespace cli
