// halvcmd against the test server over HTTPS: the main job with a trusted
// certificate, each validation policy, the questions at a terminal, a changed
// certificate, the certificate commands, a dropped and a refused handshake,
// and damaged stored entries.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/oneConnectionServer.h"
#include "e2e/quotedSecrets.h"
#include "e2e/terminal.h"
#include "e2e/testServer.h"
#include "src/utilsUnicode.h"

namespace cli {
namespace {

using test::RunResult;
using test::Terminal;
using test::TestServer;

using test::clientError;
using test::syntaxError;

const char notValidated[] = "Unable to validate remote server certificate.";
const char noSecureConnection[] = "The system was unable establish a secure connection to the storage server.";
const char remoteCertificate[] = "Remote certificate:";
const char changedCertificate[] = "Remote certificate has changed:";
const char prompt[] = "Please input your selection (The default selection is ";
const char keystorePrompt[] = "Password for the keystore file";
const char decodeFailed[] = "Error: failed to decode pkcs12 keystore file.";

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
    // The serial's DER content as the store shows it: the openssl tool prints
    // the number alone, without the zero octet DER puts before a first octet
    // of 0x80 or more (a positive number's sign).
    std::string serial(const char* name) const {
        const std::string number = openssl(name, "-serial");
        return number.size() >= 2 && std::stoi(number.substr(0, 2), nullptr, 16) >= 0x80 ? "00 " + number : number;
    }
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
    // Settings anew; with `storeFirst` the "rsa" certificate stored for the
    // server on `port`, served there until the next start().
    void freshSettings(int port, bool storeFirst) {
        test::removeTree(settings_);
        if (!storeFirst) return;
        start("rsa", {}, port);
        ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    }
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
    // Sends the server the control request `json` (of any bytes) over HTTPS
    // with the client certificate it may ask for; true when it took it.
    bool controlOverTls(const std::string& json) const { return controlOverTls(*server_, json); }
    bool controlOverTls(const TestServer& server, const std::string& json) const {
        const std::string file = home_ + "/control.json";
        test::writeFile(file, json);
        const std::string command = "curl -skf -o /dev/null --cert '" + fixtures().cert("client") + "' --key '" +
                                    fixtures().key("client") + "' --data-binary @'" + file +
                                    "' https://127.0.0.1:" + std::to_string(server.port()) + "/test/control";
        return std::system(command.c_str()) == 0;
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
        EXPECT_EQ((r.out + r.err).find(remoteCertificate), std::string::npos);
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
    EXPECT_NE(unanswered.err.find(remoteCertificate), std::string::npos);
    EXPECT_NE((unanswered.out + unanswered.err).find(notValidated), std::string::npos);
    EXPECT_EQ(storedCertificates(), 0u);

    // an empty line that is not typed at a terminal is no answer: asked
    // again, then the end of the input refuses
    RunResult piped = run({"volume", "show"}, "\n");
    EXPECT_EQ(piped.exitCode, clientError);
    EXPECT_EQ(count(piped.err, prompt), 2u) << piped.err;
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
        Terminal terminal(home_, args({"volume", "show"}));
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
    EXPECT_EQ((silent.out + silent.err).find(remoteCertificate), std::string::npos);
}

TEST_F(HttpsServerTest, AChangedCertificateShowsTheOldThumbprintAndDefaultsToRefusal) {
    start("rsa");
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    const int port = server_->port();
    start("rsa-second", {}, port);
    {
        Terminal terminal(home_, args({"volume", "show"}));
        ASSERT_TRUE(terminal.expect(changedCertificate)) << terminal.screen();
        ASSERT_TRUE(terminal.expect(prompt));
        terminal.type("\r");
        EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
        const std::string& screen = terminal.screen();
        // (the terminal ends its lines with CR LF)
        EXPECT_NE(screen.find(std::string(notValidated) + "\r\nCause: the certificate was refused at the question."),
                  std::string::npos)
            << screen;
        EXPECT_NE(screen.find(fixtures().thumbprint("rsa-second")), std::string::npos);
        const std::regex oldLine("Old thumbprint *= " + fixtures().thumbprint("rsa"));
        EXPECT_TRUE(std::regex_search(screen, oldLine)) << screen;
    }
    // storing keeps the old certificate
    ASSERT_EQ(run({"-ssl", "store", "volume", "show"}).exitCode, 0);
    EXPECT_EQ(storedCertificates(), 2u);
    EXPECT_EQ(storedThumbprint(), fixtures().thumbprint("rsa-second"));
}

// A refused certificate says why on a second line, as a failed connection
// does; -ssl store says so when it replaces the certificate trusted for the
// destination.
TEST_F(HttpsServerTest, ARefusedCertificateSaysWhyAndAReplacedOneIsTold) {
    start("rsa");
    const int port = server_->port();
    const std::string changed = "the certificate changed since it was stored for this destination (" + hostKey() +
                                ").\n  stored thumbprint:    " + fixtures().thumbprint("rsa") +
                                "\n  presented thumbprint: " + fixtures().thumbprint("rsa-second") + "\n";
    struct Case {
        const char* name;
        bool storedFirst;  // the first certificate stored before the second one is presented
        const char* policy;
        const char* input;
        int exitCode;
        std::string err;  // what the error stream holds
    } const cases[] = {
        {"not stored, -ssl reject", false, "reject", "", clientError,
         std::string(notValidated) +
             "\nCause: the certificate is not stored: answer the question (leave out -ssl reject) or use -ssl "
             "store.\n"},
        {"changed, -ssl reject", true, "reject", "", clientError, std::string(notValidated) + "\nCause: " + changed},
        {"refused at the question", false, "interactive", "2\n", clientError,
         std::string(notValidated) + "\nCause: the certificate was refused at the question.\n"},
        {"changed, refused at the question", true, "interactive", "2\n", clientError,
         std::string(notValidated) + "\nCause: the certificate was refused at the question.\n"},
        {"the input ended", false, "interactive", "", clientError,
         std::string(notValidated) +
             "\nCause: the input ended before the question was answered (without a terminal, decide with -ssl "
             "store or -ssl accept).\n"},
        {"changed, -ssl store", true, "store", "", 0,
         "Warning: the certificate of " + hostKey() +
             " changed since it was stored; -ssl store now trusts the one presented.\n  stored thumbprint:    " +
             fixtures().thumbprint("rsa") + "\n  presented thumbprint: " + fixtures().thumbprint("rsa-second") + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshSettings(port, c.storedFirst);
        if (HasFatalFailure()) return;
        start(c.storedFirst ? "rsa-second" : "rsa", {}, port);
        const RunResult r = run({"-ssl", c.policy, "volume", "show"}, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(storedThumbprint(), c.exitCode == 0 ? fixtures().thumbprint("rsa-second")
                                      : c.storedFirst ? fixtures().thumbprint("rsa")
                                                      : std::string());
    }
    // Storing a certificate never seen before tells nothing.
    test::removeTree(settings_);
    const RunResult first = run({"-ssl", "store", "volume", "show"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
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
    // The validity dates in a locale of another code set are those of the
    // UTF-8 locale of the same language, as UTF-8.
    const std::pair<const char*, const char*> codeSets[] = {{"ja_JP.EUC-JP", "ja_JP.UTF-8"},
                                                            {"zh_TW.BIG5", "zh_TW.UTF-8"}};
    for (const auto& codeSet : codeSets) {
        std::string written[2];
        for (int i = 0; i < 2; ++i) {
            test::RunOptions options;
            options.environment = {{"LC_ALL", i == 0 ? codeSet.first : codeSet.second}, {"TZ", "UTC"}};
            const RunResult inLocale = test::runHalvcmdWith(home_, {"-cert_list"}, options);
            EXPECT_EQ(inLocale.exitCode, 0) << codeSet.first << inLocale.out << inLocale.err;
            written[i] = test::readFile(home_ + "/stdout.bin");
        }
        EXPECT_TRUE(utils::isValidUtf8(written[0])) << written[0];
        EXPECT_NE(written[0].find("\u5e74"), std::string::npos) << written[0];
        EXPECT_EQ(written[0], written[1]);
    }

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

// A certificate removed (-cert_del, -cert_clear) is taken out of the backup
// too: once "config.json" is gone, the backup the client then reads neither
// lists it nor trusts its server.
TEST_F(HttpsServerTest, ARemovedCertificateIsNotTrustedFromTheBackup) {
    const std::vector<std::vector<std::string>> removals{{"-cert_del", "1"}, {"-cert_clear"}};
    for (const std::vector<std::string>& removal : removals) {
        SCOPED_TRACE(removal[0]);
        ASSERT_NO_FATAL_FAILURE(freshSettings(0, true));
        ASSERT_EQ(storedCertificates(), 1u) << config();
        const RunResult removed = test::runHalvcmd(home_, removal);
        ASSERT_EQ(removed.exitCode, 0) << removed.err;
        ASSERT_TRUE(test::exists(settings_ + "/config.json.bak"));
        EXPECT_EQ(test::readFile(settings_ + "/config.json.bak").find("BEGIN CERTIFICATE"), std::string::npos)
            << test::readFile(settings_ + "/config.json.bak");

        ASSERT_EQ(::unlink((settings_ + "/config.json").c_str()), 0);
        const RunResult listed = test::runHalvcmd(home_, {"-cert_list"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_EQ(listed.out.find("Thumbprint"), std::string::npos) << listed.out;
        EXPECT_EQ(run({"-ssl", "reject", "volume", "show"}).exitCode, clientError);
    }
}

TEST_F(HttpsServerTest, AHandshakeTheServerDroppedDuringTheQuestionIsRetried) {
    start("rsa", {"--tls-handshake-timeout", "1"});
    Terminal terminal(home_, args({"volume", "show"}));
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

    Terminal terminal(home_, args({"-nocache", "volume", "show"}));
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

// From HTTPS no redirect is followed to plain HTTP, and none that would take
// a secret of the run to another origin: nothing reaches the place the
// server named, and the failed transfer names it without the user
// information, query or fragment its URL had.
TEST_F(HttpsServerTest, NoRedirectLeavesHttpsOrTakesASecretElsewhere) {
    start("rsa");
    TestServer plain(home_, password_);
    ASSERT_GT(plain.port(), 0);
    TestServer secure(home_, password_, {"--tls-cert", fixtures().cert("ec"), "--tls-key", fixtures().key("ec")});
    ASSERT_GT(secure.port(), 0);
    const std::string feature = "/api/rest/feature/1";
    const std::string downgrade = "Cause: the server redirected the request from HTTPS to plain HTTP (";
    const std::string secret =
        "Cause: the server redirected a request that carries a secret in its body to another address (";
    struct Case {
        const char* name;
        const TestServer& target;
        const char* scheme;
        std::string path;
        int status;
        std::vector<std::string> words;
        const std::string& cause;
    } const cases[] = {
        {"a listing to plain HTTP", plain, "http", "/api/rest/volume", 302, {"volume", "show"}, downgrade},
        {"a secret to plain HTTP",
         plain,
         "http",
         feature,
         307,
         {"feature", "-id", "1", "set", "-name", "x", "-secret", "Bm7s"},
         downgrade},
        {"a secret to another HTTPS origin",
         secure,
         "https",
         feature,
         308,
         {"feature", "-id", "1", "set", "-name", "x", "-secret", "Bm8s"},
         secret},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string origin = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(c.target.port());
        const std::string location = std::string(c.scheme) +
                                     "://someone:Pw3q@127.0.0.1:" + std::to_string(c.target.port()) + c.path +
                                     "?key=Qk5q#Fr4q";
        const std::string control = R"({"redirect": {")" + c.path + R"(": {"status": )" + std::to_string(c.status) +
                                    R"(, "location": ")" + location + R"("}}})";
        const std::string command =
            "curl -sk -o /dev/null -X POST --data '" + control + "' https://" + hostKey() + "/test/control";
        ASSERT_EQ(std::system(command.c_str()), 0);
        plain.clearLog();
        secure.clearLog();
        std::vector<std::string> words{"-ssl", "accept"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, clientError) << result.err;
        EXPECT_NE(result.err.find("The transfer with the storage server failed.\n" + c.cause + origin +
                                  "); nothing is sent there."),
                  std::string::npos)
            << result.err;
        for (const char* hidden : {"someone", "Pw3q", "Qk5q", "Fr4q"})
            EXPECT_EQ(result.err.find(hidden), std::string::npos) << hidden;
        for (const TestServer* server : {&plain, &secure}) {
            for (const test::ServerRequest& sent : server->requests()) ADD_FAILURE() << sent.method << " " << sent.path;
        }
    }
}

// With standard output piped into another program, the questions and the
// prompts still reach the user at the terminal, and the program reads the
// command's output alone; a password is not echoed.
TEST_F(HttpsServerTest, PromptsGoToTheTerminalNeverIntoAPipedStandardOutput) {
    start("rsa");
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::pair<std::string, std::string>> questions;  // what is asked, what is typed
    } const cases[] = {
        {"certificate question",
         args({"volume", "show", "-output", "json", "-raw"}),
         {{remoteCertificate, ""}, {prompt, "1"}}},
        {"user and password",
         {"-d", "127.0.0.1", "-port", port, "-ssl", "accept", "volume", "show", "-output", "json", "-raw"},
         {{"User name (for host ", "admin"}, {"Password (for host ", password_}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string piped = home_ + "/piped.json";
        Terminal terminal(home_, c.words, piped);
        for (const auto& question : c.questions) {
            ASSERT_TRUE(terminal.expect(question.first)) << terminal.screen();
            if (!question.second.empty()) terminal.type(question.second + "\r");
        }
        EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
        const std::string out = test::readFile(piped);
        rapidjson::Document document;
        document.Parse(out.c_str());
        ASSERT_FALSE(document.HasParseError()) << out;
        ASSERT_TRUE(document.IsArray()) << out;
        EXPECT_GT(document.Size(), 0u);
        for (const auto& question : c.questions) EXPECT_EQ(out.find(question.first), std::string::npos) << out;
        EXPECT_EQ(terminal.screen().find(password_), std::string::npos) << "the password was echoed";
    }
}

// Each way a connection fails names its cause on the line after the
// catalogue's text, against a real peer of each kind.
TEST_F(HttpsServerTest, ConnectionFailuresNameTheirCause) {
    // a port nothing listens on, held so that neither server below is given it
    const test::ClosedPort closed;
    const int closedPort = closed.port();
    ASSERT_GT(closedPort, 0);
    // a server that speaks only TLS 1.3
    const int tls13Port = test::freeLoopbackPort();
    ASSERT_GT(tls13Port, 0);
    test::Background tls13({"openssl", "s_server", "-quiet", "-tls1_3", "-accept",
                            "127.0.0.1:" + std::to_string(tls13Port), "-cert", fixtures().cert("rsa"), "-key",
                            fixtures().key("rsa")});
    ASSERT_TRUE(test::waitForPort(tls13Port));
    // a plain web server that is no storage system
    const int webPort = test::freeLoopbackPort();
    ASSERT_GT(webPort, 0);
    test::Background web(
        {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", home_, std::to_string(webPort)});
    ASSERT_TRUE(test::waitForPort(webPort));

    struct Case {
        const char* name;
        std::string destination;
        int port;
        std::vector<std::string> first;  // the lines that must show, in order
        const char* absent;              // a text that must not show
    } const cases[] = {
        {"refused over HTTPS",
         "127.0.0.1",
         closedPort,
         {noSecureConnection, "\nCause: the connection was refused (nothing listens on 127.0.0.1 port "},
         nullptr},
        {"refused over HTTP",
         "http://127.0.0.1",
         closedPort,
         {"The system was unable to connect to the storage server.\nCause: the connection was refused"},
         "secure"},
        {"TLS 1.3 only",
         "127.0.0.1",
         tls13Port,
         {noSecureConnection, "\nCause: no TLS version in common (this client speaks TLS 1.2)."},
         nullptr},
        {"TLS to a plain HTTP server", "127.0.0.1", webPort, {noSecureConnection, "\nCause: "}, "Internal error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = test::runHalvcmd(home_, {"-d", c.destination, "-port", std::to_string(c.port), "-u", "admin",
                                               "-p", password_, "-ssl", "accept", "volume", "show"});
        EXPECT_EQ(r.exitCode, clientError) << r.out << r.err;
        for (const std::string& text : c.first) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        if (c.absent != nullptr) {
            EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
    }
}

// The TLS layer under a reply: a record that comes only in part is a
// transfer that broke off (exit 5, with its cause, never an internal error);
// a HelloRequest in the middle of a reply is answered with a new handshake,
// and the reply goes on, or ends the same way when the server then leaves.
TEST_F(HttpsServerTest, TlsFaultsInTheMiddleOfAReplyAreTransferFailures) {
    const char brokeOff[] =
        "The transfer with the storage server failed.\nCause: the connection broke off in the middle of the reply.";
    start("rsa");
    const std::string schema = HALV_TESTDATA_DIR "/swagger-faults/shared-sections-and-maps.json";
    const std::string listing = R"([{"id": "v1", "name": "one"}])";
    struct Case {
        const char* name;
        std::vector<std::string> program;
        int exitCode;
        const char* shown;  // in the output (exit 0) or the error stream
    } const cases[] = {
        {"a record cut in half",
         {"python3", HALV_SOURCE_DIR "/testserver/tls_relay.py", std::to_string(server_->port()), "half-record"},
         clientError,
         brokeOff},
        {"a HelloRequest, then the rest of the reply",
         {"python3", HALV_SOURCE_DIR "/testserver/renegotiating_server.py", fixtures().cert("rsa"),
          fixtures().key("rsa"), schema, listing, "complete"},
         0,
         " v1 | one"},
        {"a HelloRequest, then the end of the connection",
         {"python3", HALV_SOURCE_DIR "/testserver/renegotiating_server.py", fixtures().cert("rsa"),
          fixtures().key("rsa"), schema, listing, "abandon"},
         clientError,
         brokeOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PortProgram peer(c.program);
        ASSERT_GT(peer.port(), 0);
        RunResult r = test::runHalvcmd(home_, {"-d", "127.0.0.1", "-port", std::to_string(peer.port()), "-u", "admin",
                                               "-p", password_, "-ssl", "accept", "-nocache", "volume", "show"});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.shown), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.err.find("Internal error"), std::string::npos) << r.err;
    }
}

// A relay that cuts the TLS connection of a request that changes something
// once the request went on to the server (before any of the reply, or after
// half of the reply's first record): the run ends as a failed transfer that
// names the request and says the server may have carried it out (exit 5),
// and nothing is sent again. Through the same relay a request it lets be is
// done as ever.
TEST_F(HttpsServerTest, AChangeWhoseConnectionARelayCutsBeforeItsReplyIsNotSentAgain) {
    start("rsa");
    const std::string relay = HALV_SOURCE_DIR "/testserver/tls_relay.py";
    struct Case {
        const char* name;
        const char* mode;
        std::string method;  // the requests whose replies the relay cuts
        std::string path;    // (their paths start so)
        std::vector<std::string> words;
        std::string sent;
        const char* how;  // the cause's start ("" when the command is done)
    } const cases[] = {
        {"a create, its reply dropped",
         "drop-reply",
         "POST",
         "/api/rest/volume",
         {"volume", "create", "-name", "dropped", "-size", "7"},
         "POST /api/rest/volume",
         "the connection broke off"},
        {"a create, half of its reply's first record",
         "half-reply",
         "POST",
         "/api/rest/volume",
         {"volume", "create", "-name", "halved", "-size", "7"},
         "POST /api/rest/volume",
         "the connection broke off"},
        {"a delete, its reply dropped",
         "drop-reply",
         "DELETE",
         "/api/rest/volume/",
         {"volume", "-id", "3", "delete"},
         "DELETE /api/rest/volume/3",
         "the connection broke off"},
        {"a create through a relay that cuts deletes",
         "drop-reply",
         "DELETE",
         "/api/rest/volume/",
         {"volume", "create", "-name", "passed", "-size", "7"},
         "POST /api/rest/volume",
         ""},
        {"a listing through a relay that cuts creates",
         "drop-reply",
         "POST",
         "/api/rest/volume",
         {"volume", "show"},
         "GET /api/rest/volume",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PortProgram cutter(
            {"python3", relay, std::to_string(server_->port()), c.mode, server_->logPath(), c.method, c.path});
        ASSERT_GT(cutter.port(), 0);
        server_->clearLog();
        std::vector<std::string> words{"-d",   "127.0.0.1", "-port", std::to_string(cutter.port()),
                                       "-u",   "admin",     "-p",    password_,
                                       "-ssl", "accept"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult r = test::runHalvcmd(home_, words);
        EXPECT_EQ(server_->sentCount(c.sent), 1u);
        if (*c.how == '\0') {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.exitCode, clientError) << r.err;
        EXPECT_EQ(r.err, "The transfer with the storage server failed.\nCause: " + std::string(c.how) +
                             " after the request (" + c.sent +
                             ") went out, before any reply came: the server may have carried it out; it was not "
                             "sent again.\n");
        EXPECT_EQ(r.out, "");
    }
}

// A server that ends the TLS connection of a change as it ends any (with
// close_notify) after the request came and before any of its reply: the run
// ends naming the request, which was sent once, also where the handshake of
// its new connection asked the certificate store (-ssl accept), after which
// a dropped handshake is tried again.
TEST_F(HttpsServerTest, AChangeWhoseConnectionTheServerClosesIsNotTriedAgainAfterItsHandshake) {
    start("rsa");
    ASSERT_TRUE(controlOverTls(R"({"drop": {"/api/rest/volume": 5}, "drop_tidily": true})"));
    server_->clearLog();
    const RunResult r = run({"-ssl", "accept", "volume", "create", "-name", "closed", "-size", "7"});
    EXPECT_EQ(r.exitCode, clientError) << r.err;
    EXPECT_EQ(r.err,
              "The transfer with the storage server failed.\nCause: the server closed the connection after the request "
              "(POST /api/rest/volume) went out, before any reply came: the server may have carried it out; it was "
              "not sent again.\n");
    EXPECT_EQ(server_->sentCount("POST /api/rest/volume"), 1u);
}

// A certificate accepted at the question for the run, or stored there, is
// taken again without a question on the new connection a change goes over.
TEST_F(HttpsServerTest, AnAnswerAtTheQuestionCoversTheNewConnectionOfAChange) {
    start("rsa");
    for (const char* answer : {"1", "3"}) {
        SCOPED_TRACE(answer);
        server_->clearLog();
        Terminal terminal(home_, args({"volume", "create", "-name", std::string("asked-") + answer, "-size", "7"}));
        ASSERT_TRUE(terminal.expect(prompt)) << terminal.screen();
        terminal.type(std::string(answer) + "\r");
        EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
        EXPECT_NE(terminal.screen().find("Created"), std::string::npos) << terminal.screen();
        EXPECT_EQ(count(terminal.screen(), prompt), 1u);
        const std::vector<test::ServerRequest> requests = server_->requests();
        ASSERT_EQ(server_->sentCount("POST /api/rest/volume"), 1u);
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests[0].sentAs(), "GET /api/rest/openapi.json");
        EXPECT_EQ(requests[1].sentAs(), "POST /api/rest/volume");
        EXPECT_NE(requests[0].peerPort, requests[1].peerPort);
    }
}

// Over HTTPS too, a server that serves one connection at a time (and waits
// on the one a client keeps idle) or allows one connection per client (and
// refuses the handshake of any second) gets every request of a run, each
// change once: the connection kept idle is ended, with its close_notify,
// before a change's own is made. A session's listing whose connection ended
// is still sent again.
TEST_F(HttpsServerTest, AServerOfOneConnectionAtATimeGetsEachChangeOnce) {
    for (const char* mode : test::oneConnectionModes) {
        SCOPED_TRACE(mode);
        start("rsa", {mode});
        const RunResult made = run({"-ssl", "accept", "volume", "create", "-name", "made", "-size", "7"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        EXPECT_NE(made.out.find("Created"), std::string::npos) << made.out;
        EXPECT_EQ(server_->sentCount("POST /api/rest/volume"), 1u);
        test::expectOneConnectionAtATime(*server_);

        ASSERT_TRUE(controlOverTls(R"({"drop": {"/api/rest/volume": 1}})"));
        server_->clearLog();
        Terminal terminal(home_, args({"-ssl", "accept", "-no_color", "-session"}));
        ASSERT_TRUE(terminal.expect("> ")) << terminal.screen();
        test::typeListingsAndChanges(terminal);
        if (HasFatalFailure()) return;
        terminal.type("exit\r");
        EXPECT_EQ(terminal.finish(), test::sessionEnded) << terminal.screen();
        test::expectEachChangeOnceOverOneConnection(*server_, 3);
    }
}

// A server that requires a client certificate refuses the handshake once:
// the cause says so, and the refused handshake is not tried again.
TEST_F(HttpsServerTest, AServerRequiringAClientCertificateIsNamedAndNotRetried) {
    start("rsa", {"--tls-client-ca", fixtures().cert("ca"), "--tls-client-cert-required"});
    for (const char* policy : {"accept", "store"}) {
        SCOPED_TRACE(policy);
        RunResult r = run({"-ssl", policy, "volume", "show"});
        EXPECT_EQ(r.exitCode, clientError) << r.out << r.err;
        EXPECT_NE(r.err.find(std::string(noSecureConnection) +
                             "\nCause: the server asked for a client certificate (use -cert_p12)."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(trace().find("Retrying last request"), std::string::npos) << trace();
        EXPECT_EQ(count(trace(), "the server sent the alert "), 1u) << trace();
    }
}

// The question warns above itself: an expired certificate, one that names
// another host, one that changed since it was stored; the default shown is
// the one Enter takes.
TEST_F(HttpsServerTest, TheQuestionWarnsOfExpiryOtherNamesAndAChange) {
    const char expired[] = "Warning: the certificate expired on ";
    const char otherName[] = "Warning: none of the certificate's names matches ";
    const char changed[] = "Warning: the certificate differs from the one stored for ";
    start("rsa");
    const int port = server_->port();
    struct Case {
        const char* name;
        const char* certificate;  // the server's
        const char* destination;
        bool storeFirst;
        std::vector<const char*> warnings;
        const char* defaultShown;
        int enterGives;
    } const cases[] = {
        {"fresh and named", "rsa", "127.0.0.1", false, {}, "[1]", 0},
        {"expired", "expired", "127.0.0.1", false, {expired}, "[1]", 0},
        {"another name", "rsa", "localhost", false, {otherName}, "[1]", 0},
        {"changed", "rsa-second", "127.0.0.1", true, {changed}, "[2]", clientError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshSettings(port, c.storeFirst);
        if (HasFatalFailure()) return;
        start(c.certificate, {}, port);
        Terminal terminal(home_, {"-d", c.destination, "-port", std::to_string(port), "-u", "admin", "-p", password_,
                                  "volume", "show"});
        ASSERT_TRUE(terminal.expect(prompt)) << terminal.screen();
        ASSERT_TRUE(terminal.expect(c.defaultShown)) << terminal.screen();
        terminal.type("\r");
        EXPECT_EQ(terminal.finish(), c.enterGives) << terminal.screen();
        const std::string& screen = terminal.screen();
        const std::string question = screen.substr(0, screen.find(prompt));
        for (const char* warning : {expired, otherName, changed}) {
            const bool wanted = std::find(c.warnings.begin(), c.warnings.end(), warning) != c.warnings.end();
            EXPECT_EQ(question.find(warning) != std::string::npos, wanted) << warning << "\n" << screen;
        }
    }
}

// A certificate named by its common name alone names no host: the question
// warns that none of its names matches, and the certificate can still be
// stored for the destination, which then asks nothing.
TEST_F(HttpsServerTest, ACertificateNamedByItsCommonNameAloneIsWarnedOfAndCanBeStored) {
    const char otherName[] = "Warning: none of the certificate's names matches localhost.";
    start("cn-only");
    const std::vector<std::string> words{
        "-d", "localhost", "-port", std::to_string(server_->port()), "-u", "admin", "-p", password_, "volume", "show"};
    Terminal terminal(home_, words);
    ASSERT_TRUE(terminal.expect(prompt)) << terminal.screen();
    const std::string question = terminal.screen();
    EXPECT_NE(question.find("CN=localhost"), std::string::npos) << question;
    EXPECT_NE(question.find(otherName), std::string::npos) << question;
    terminal.type("3\r");
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
    rapidjson::Document d = configDocument();
    const std::string key = "localhost:" + std::to_string(server_->port());
    ASSERT_TRUE(d.IsObject() && d.HasMember("hosts") && d["hosts"].HasMember(key.c_str())) << config();
    EXPECT_EQ(std::string(d["hosts"][key.c_str()]["thumbprint"].GetString()), fixtures().thumbprint("cn-only"));
    // no input: a question would be refused
    RunResult silent = test::runHalvcmd(home_, words);
    EXPECT_EQ(silent.exitCode, 0) << silent.out << silent.err;
    EXPECT_NE(silent.out.find("vol12"), std::string::npos) << silent.out;
    EXPECT_EQ((silent.out + silent.err).find(remoteCertificate), std::string::npos);
}

// A right-to-left override in a certificate's name is shown escaped at the
// question and in the list, never as the character that turns text around.
TEST_F(HttpsServerTest, InvisibleCharactersOfACertificateNameAreShownEscaped) {
    start("bidi");
    const std::string override = "\xE2\x80\xAE";
    RunResult asked = run({"volume", "show"}, "3\n");
    EXPECT_EQ(asked.exitCode, 0) << asked.err;
    EXPECT_NE(asked.err.find("report\\u202Efdp.exe"), std::string::npos) << asked.err;
    RunResult listed = test::runHalvcmd(home_, {"-cert_list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("report\\u202Efdp.exe"), std::string::npos) << listed.out;
    for (const std::string& text : {asked.out, asked.err, listed.out, listed.err})
        EXPECT_EQ(text.find(override), std::string::npos) << text;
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

// A change goes over a new connection of its own, which offers the
// certificate too and logs in with it.
TEST_F(ClientKeystoreTest, TheNewConnectionOfAChangeLogsInWithTheCertificateToo) {
    start("rsa", requiring());
    const RunResult r =
        test::runHalvcmd(home_, {"-d", "127.0.0.1", "-port", std::to_string(server_->port()), "-cert_p12",
                                 p12("client-rsa"), "-ssl", "accept", "volume", "create", "-name", "by-key"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Created"), std::string::npos) << r.out;
    const std::vector<test::ServerRequest> requests = server_->requests();
    ASSERT_EQ(server_->sentCount("POST /api/rest/volume"), 1u);
    std::set<int> ports;
    for (const test::ServerRequest& request : requests) {
        EXPECT_EQ(request.clientCert, "halvcmd test client") << request.path;
        EXPECT_FALSE(request.has("authorization")) << request.path;
        ports.insert(request.peerPort);
    }
    // The run's own (the schema's, then the logout's) and the create's.
    EXPECT_EQ(ports.size(), 2u);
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

// Over HTTPS with a client keystore, a redirect the client refuses, however
// its Location is written, opens no connection where it points: no TLS
// handshake begins there and the client certificate goes to nobody. From
// HTTPS to plain HTTP the cause names the downgrade.
TEST_F(ClientKeystoreTest, ARefusedRedirectOpensNoConnectionAndOffersNoCertificate) {
    start("rsa", requiring());
    const peer_process::Listener elsewhere(8);
    ASSERT_GT(elsewhere.port(), 0);
    const std::string feature = "/api/rest/feature/1";
    const std::string place = "127.0.0.1:" + std::to_string(elsewhere.port());
    struct Case {
        const char* scheme;
        std::string cause;
    } const cases[] = {
        {"https",
         "Cause: the server redirected a request that carries a secret in its body to another address (https://" +
             place + "); nothing is sent there."},
        {"http", "Cause: the server redirected the request from HTTPS to plain HTTP (http://" + place +
                     "); nothing is sent there."},
    };
    // A connection made there would wait for a handshake that never comes.
    test::RunOptions options;
    options.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", "3"}};
    for (const Case& c : cases) {
        for (const std::string& location : test::locationShapes(std::string(c.scheme) + "://" + place + "/x")) {
            SCOPED_TRACE(test::visible(location));
            ASSERT_TRUE(controlOverTls(test::redirectControl(feature, 307, location)));
            const RunResult r = test::runHalvcmdWith(
                home_,
                {"-d", "127.0.0.1", "-port", std::to_string(server_->port()), "-cert_p12", p12("client-rsa"), "-ssl",
                 "accept", "feature", "-id", "1", "set", "-name", "x", "-secret", "Kc4w"},
                options);
            EXPECT_EQ(r.exitCode, clientError) << r.err;
            EXPECT_NE(r.err.find("The transfer with the storage server failed.\n" + c.cause), std::string::npos)
                << r.err;
            EXPECT_EQ(elsewhere.accept_within(0), -1) << "a connection was made";
        }
    }
}

// The client certificate logs the user in wherever a connection offers it:
// a redirect to another server that trusts the same client CA is refused,
// and that server sees no request at all, let alone one made as the user.
// Within the destination the redirect is followed with the certificate.
TEST_F(ClientKeystoreTest, ARedirectToAnotherServerNeverOffersTheCertificate) {
    const std::vector<std::string> trusting{"--tls-client-ca", fixtures().cert("ca")};
    start("rsa", trusting);
    std::vector<std::string> otherArgs{"--tls-cert", fixtures().cert("rsa"), "--tls-key", fixtures().key("rsa")};
    otherArgs.insert(otherArgs.end(), trusting.begin(), trusting.end());
    TestServer other(home_, password_, otherArgs);
    ASSERT_GT(other.port(), 0);
    const std::string otherOrigin = "https://127.0.0.1:" + std::to_string(other.port());
    struct Case {
        const char* name;
        int status;
        std::vector<std::string> words;
        std::string path;
    } const cases[] = {
        {"a DELETE, 307", 307, {"volume", "-id", "4", "delete"}, "/api/rest/volume/4"},
        {"a record, 302", 302, {"volume", "-id", "5", "show"}, "/api/rest/volume/5"},
        {"a change, 303", 303, {"volume", "-id", "6", "set", "-name", "R"}, "/api/rest/volume/6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(controlOverTls(test::redirectControl(c.path, c.status, otherOrigin + c.path)));
        std::vector<std::string> args{"-d",        "127.0.0.1",       "-port", std::to_string(server_->port()),
                                      "-cert_p12", p12("client-rsa"), "-ssl",  "accept"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult r = test::runHalvcmd(home_, args);
        EXPECT_EQ(r.exitCode, clientError) << r.err;
        EXPECT_NE(r.err.find("The transfer with the storage server failed.\nCause: the server redirected a request "
                             "made with the client certificate (-cert_p12) to another address (" +
                             otherOrigin + "); nothing is sent there."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        for (const test::ServerRequest& sent : other.requests())
            ADD_FAILURE() << sent.method << " " << sent.path << " with the certificate of " << sent.clientCert;
        // The destination made the request with the certificate.
        const std::vector<test::ServerRequest> asked = server_->requestsTo(c.path);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].clientCert, "halvcmd test client");
    }

    // Within the destination the certificate goes along.
    server_->clearLog();
    ASSERT_TRUE(controlOverTls("{\"redirect\": {}}"));
    ASSERT_TRUE(controlOverTls(test::redirectControl("/api/rest/volume/7", 307, "/api/rest/volume/8")));
    const RunResult r =
        test::runHalvcmd(home_, {"-d", "127.0.0.1", "-port", std::to_string(server_->port()), "-cert_p12",
                                 p12("client-rsa"), "-ssl", "accept", "volume", "-id", "7", "delete"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<test::ServerRequest> moved = server_->requestsTo("/api/rest/volume/8");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].method, "DELETE");
    EXPECT_EQ(moved[0].clientCert, "halvcmd test client");
}

TEST_F(ClientKeystoreTest, UnusableKeystoresFailWithTheirReason) {
    const std::string link = home_ + "/linked.p12";
    ASSERT_EQ(::symlink(p12("client-rsa").c_str(), link.c_str()), 0);
    const std::string folder = home_ + "/folder.p12";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    auto refused = [](const std::string& path, const std::string& why) {
        return "The keystore file \"" + path + "\" cannot be used: " + why;
    };
    struct Case {
        const char* name;
        std::string keystore;
        int exitCode;
        std::string message;
        bool decodeLine;  // the TLS layer's line that the file does not decode comes first
    } const cases[] = {
        // a password and no terminal to ask for it on: the file itself is fine
        {"password", p12("client-password"), clientError,
         refused(p12("client-password"), "it needs a password, and there is no terminal to ask for it on."), false},
        {"no key", p12("client-nokey"), clientError,
         refused(p12("client-nokey"), "it holds no private key with its certificate."), false},
        // a link in the user's folders is not followed to the file it names
        {"symbolic link", link, clientError, refused(link, "it is a symbolic link, which is not followed."), false},
        {"folder", folder, clientError, refused(folder, "it is a folder."), false},
        {"no keystore", fixtures().cert("client"), clientError,
         refused(fixtures().cert("client"), "it is no PKCS#12 keystore, or it is damaged."), true},
        {"missing", home_ + "/absent.p12", syntaxError, "does not exist", false},
        // a certificate the server's CA did not issue: the server ends the handshake
        {"untrusted", p12("stranger"), clientError,
         std::string(noSecureConnection) + "\nCause: the server refused the client certificate (alert ", false},
    };
    start("rsa", requiring());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        RunResult r = runWithKeystore(c.keystore);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("Internal error"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(count(r.out + r.err, decodeFailed), c.decodeLine ? 1u : 0u) << r.out << r.err;
        // The cause is told once: no line of the TLS layer says it again.
        EXPECT_EQ(count(r.out + r.err, "holds no private key"),
                  c.message.find("holds no private key") == std::string::npos ? 0u : 1u)
            << r.out << r.err;
        EXPECT_TRUE(server_->requestsTo("/api/").empty());
    }
}

// A keystore with a password, as openssl writes it by default and with
// -legacy, the password in ASCII or beyond: the password is asked for at the
// terminal without echo, and a wrong one is named as such. No error is shown before the question: the
// keystore's failure line comes only with a password that does not open it.
TEST_F(ClientKeystoreTest, APasswordKeystoreAsksForItsPasswordAtTheTerminal) {
    start("rsa", requiring());
    struct Case {
        const char* keystore;
        const char* typed;
        int exitCode;
    } const cases[] = {
        {"client-password", "s3cret", 0},
        {"client-password-legacy", "s3cret", 0},
        // "p\u00e9-\u9375-\U0001F511", typed in UTF-8
        {"client-password-utf8", "p\xc3\xa9-\xe9\x8d\xb5-\xf0\x9f\x94\x91", 0},
        {"client-password-utf8-legacy", "p\xc3\xa9-\xe9\x8d\xb5-\xf0\x9f\x94\x91", 0},
        {"client-password", "bad-guess", clientError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keystore) + " " + c.typed);
        server_->clearLog();
        Terminal terminal(home_, {"-d", "127.0.0.1", "-port", std::to_string(server_->port()), "-cert_p12",
                                  p12(c.keystore), "-ssl", "accept", "-nocache", "volume", "show"});
        ASSERT_TRUE(terminal.expect(keystorePrompt)) << terminal.screen();
        EXPECT_EQ(terminal.before().find("Error"), std::string::npos) << terminal.before();
        terminal.type(std::string(c.typed) + "\r");
        EXPECT_EQ(terminal.finish(), c.exitCode) << terminal.screen();
        EXPECT_EQ(count(terminal.screen(), keystorePrompt), 1u);
        EXPECT_EQ(count(terminal.screen(), decodeFailed), c.exitCode == 0 ? 0u : 1u) << terminal.screen();
        EXPECT_EQ(terminal.screen().find(c.typed), std::string::npos) << "the password was echoed";
        const std::vector<test::ServerRequest> requests = server_->requests();
        if (c.exitCode == 0) {
            EXPECT_NE(terminal.screen().find("vol01"), std::string::npos);
            ASSERT_FALSE(requests.empty());
            for (const test::ServerRequest& request : requests) EXPECT_EQ(request.clientCert, "halvcmd test client");
        } else {
            EXPECT_NE(terminal.screen().find("cannot be used: the password is wrong."), std::string::npos)
                << terminal.screen();
            EXPECT_TRUE(requests.empty());
        }
    }
}

// Enter alone at the keystore's password question gives no password (the
// empty one was tried already): the run stops with that one cause, without
// a line of the TLS layer that the keystore does not decode.
TEST_F(ClientKeystoreTest, EnterAloneAtTheKeystoresQuestionIsNoPassword) {
    start("rsa", requiring());
    Terminal terminal(home_, {"-d", "127.0.0.1", "-port", std::to_string(server_->port()), "-cert_p12",
                              p12("client-password"), "-ssl", "accept", "-nocache", "volume", "show"});
    ASSERT_TRUE(terminal.expect(keystorePrompt)) << terminal.screen();
    terminal.type("\r");
    EXPECT_EQ(terminal.finish(), clientError) << terminal.screen();
    EXPECT_NE(terminal.screen().find("cannot be used: it needs a password, and none was given."), std::string::npos)
        << terminal.screen();
    EXPECT_EQ(count(terminal.screen(), decodeFailed), 0u) << terminal.screen();
    EXPECT_EQ(count(terminal.screen(), "Error"), 0u) << terminal.screen();
    EXPECT_TRUE(server_->requests().empty());
}

// The keystore's password, typed at the terminal, quoted back by a server's
// error reply as chains of writers write it: the trace masks it whole and
// where a chunk boundary cuts it, and nothing a writer of the chain made of
// it shows.
TEST_F(ClientKeystoreTest, TheKeystorePasswordWrittenByAChainOfWritersStaysOutOfTheTrace) {
    start("rsa", requiring());
    const std::string password = "Ks\"+ w/&<>'4";
    const test::TextWriter json = test::jsonWriter(), percent = test::percentWriter(), html = test::htmlWriter();
    const std::vector<test::TextWriter> chains[] = {
        {json, test::jsonWriter(test::formOf('"', 1))},
        {percent, percent},
        {json, percent},
        {html},
        {json, html},
        {json, json, json},
        {test::htmlWriter(test::formsInTurn(1)), test::jsonWriter(test::formsInTurn(2)),
         test::percentWriter(test::formsInTurn(0))},
    };
    for (const std::vector<test::TextWriter>& chain : chains) {
        const std::vector<std::string> made = test::writtenAlong(password, chain);
        const std::string& quoted = made.back();
        const std::string body = test::refusalQuoting(quoted);
        const std::size_t at = body.find(quoted);
        for (const std::vector<std::size_t>& cuts : {std::vector<std::size_t>{}, {at + quoted.size() / 2}}) {
            SCOPED_TRACE(quoted + (cuts.empty() ? " whole" : " cut in its middle"));
            ASSERT_TRUE(controlOverTls(test::replyControl("/api/rest/volume", 400, body, cuts)));
            Terminal terminal(home_, {"-d", "127.0.0.1", "-port", std::to_string(server_->port()), "-cert_p12",
                                      p12("client-password-quoted"), "-ssl", "accept", "-nocache", "volume", "show"});
            ASSERT_TRUE(terminal.expect(keystorePrompt)) << terminal.screen();
            terminal.type(password + "\r");
            EXPECT_EQ(terminal.finish(), test::serverError) << terminal.screen();
            const std::string traced = trace();
            EXPECT_NE(
                test::tracedReplies(traced).find(body.substr(0, at) + "nah ah!" + body.substr(at + quoted.size())),
                std::string::npos)
                << test::tracedReplies(traced);
            EXPECT_EQ(test::piecesIn(traced, made), "");
        }
    }
}

// An IPv6 address is a destination bare, in brackets, and in brackets after a
// scheme, all of them one destination: the certificate stored for one serves
// the others, a redirect within the origin keeps the session, and a refused
// connection names the address without brackets. One with a port after the
// bracket holds a port, and is refused as any such destination is.
TEST_F(HttpsServerTest, AnIpv6AddressIsADestinationBareOrInBrackets) {
    const test::ClosedPort closed(AF_INET6);
    if (closed.port() == 0) GTEST_SKIP() << "this machine has no IPv6 loopback address: ::1 cannot be bound";
    start("rsa", {"--ipv6"});
    TestServer plain(home_, password_, {"--ipv6"});
    ASSERT_GT(plain.port(), 0);
    const auto runAt = [this](const std::string& destination, int port, const std::vector<std::string>& words) {
        std::vector<std::string> all{"-d", destination, "-port", std::to_string(port), "-u", "admin", "-p", password_};
        all.insert(all.end(), words.begin(), words.end());
        return test::runHalvcmd(home_, all);
    };
    const int secure = server_->port();
    const RunResult stored = runAt("[::1]", secure, {"-ssl", "store", "volume", "show"});
    ASSERT_EQ(stored.exitCode, 0) << stored.out << stored.err;
    rapidjson::Document settings = configDocument();
    const std::string key = "::1:" + std::to_string(secure);
    ASSERT_TRUE(settings.IsObject() && settings.HasMember("hosts") && settings["hosts"].HasMember(key.c_str()))
        << config();
    struct Case {
        std::string destination;
        int port;
        std::vector<std::string> words;
    } const cases[] = {
        {"::1", secure, {"-ssl", "reject"}},
        {"[::1]", secure, {"-ssl", "reject"}},
        {"https://[::1]", secure, {"-ssl", "reject"}},
        {"https://[::1]/", secure, {"-ssl", "reject"}},
        {"http://[::1]", plain.port(), {}},
        {"http://::1", plain.port(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        std::vector<std::string> words = c.words;
        words.insert(words.end(), {"volume", "show"});
        const RunResult result = runAt(c.destination, c.port, words);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("vol01"), std::string::npos) << result.out;
    }
    // A redirect to the same origin is followed with the session.
    const std::string moved = "/api/rest/volume/3";
    ASSERT_TRUE(plain.control("{\"redirect_once\": {\"" + moved + "\": \"" + plain.url() + moved + "?moved=1\"}}"));
    const RunResult redirected = runAt("http://[::1]", plain.port(), {"volume", "-id", "3", "show"});
    EXPECT_EQ(redirected.exitCode, 0) << redirected.out << redirected.err;
    EXPECT_NE(redirected.out.find("vol03"), std::string::npos) << redirected.out;
    EXPECT_EQ(plain.requestsTo(moved + "?moved=1").size(), 1u);
    // A port after the bracket, with or without a scheme.
    for (const std::string& destination : {"[::1]:" + std::to_string(secure), std::string("https://[::1]:8443")}) {
        const RunResult refused = runAt(destination, secure, {"volume", "show"});
        EXPECT_EQ(refused.exitCode, syntaxError) << refused.out << refused.err;
        EXPECT_EQ(refused.err, "The destination \"" + destination +
                                   "\" cannot be used: it holds a port (give the port with -port).\nSyntax error.\n");
    }
    const RunResult nobody = runAt("http://[::1]", closed.port(), {"volume", "show"});
    EXPECT_EQ(nobody.exitCode, clientError) << nobody.err;
    EXPECT_NE(nobody.err.find("(nothing listens on ::1 port " + closed.text() + ")"), std::string::npos) << nobody.err;
}

}  // namespace
}  // namespace cli
