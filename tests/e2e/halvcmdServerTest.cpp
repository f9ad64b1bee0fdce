// halvcmd against the bundled test server: login, the session cookie and
// token, the mapping of HTTP failures to exit codes, the schema cache, the
// login banner, the trace without secrets, and credentials kept from other
// hosts after a redirect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/oneConnectionServer.h"
#include "e2e/serverFixture.h"
#include "e2e/terminal.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::failedWith;
using test::listingDone;
using test::redirectControl;
using test::RunResult;
using test::ServerRequest;
using test::sessionEnded;
using test::TestServer;

// Without command words halvcmd prints its help instead of a session.
const int sessionWithoutConsole = 3;
const char bannerOut[] = "Authorised use only.\nActivity on this system is logged.\n";

class HalvcmdServerTest : public test::ServerHome {
protected:
    std::vector<std::string> destination(const TestServer& server) const {
        return {"-d", "http://127.0.0.1", "-port", std::to_string(server.port()), "-u", "admin"};
    }
    RunResult run(const std::vector<std::string>& extra, const std::string& password = std::string()) {
        std::vector<std::string> args = destination(*server_);
        args.push_back("-p");
        args.push_back(password.empty() ? password_ : password);
        args.insert(args.end(), extra.begin(), extra.end());
        // A session runs on a terminal and is ended at its first prompt.
        if (std::find(extra.begin(), extra.end(), "-session") != extra.end()) {
            return test::runHalvcmdOnTerminal(home_, args, "exit\r", "> ");
        }
        return test::runHalvcmd(home_, args);
    }
};

TEST_F(HalvcmdServerTest, BasicLoginThenTheCookieAndTokenThenLogout) {
    RunResult result = run({"-session"});
    EXPECT_EQ(result.exitCode, sessionEnded) << result.err;
    // The banner is the first text of the output; the prompt follows it.
    EXPECT_EQ(result.out.rfind(bannerOut, 0), 0u) << result.out;
    EXPECT_NE(result.out.find("> ", std::string(bannerOut).size()), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");

    const std::vector<ServerRequest> requests = server_->requests();
    ASSERT_EQ(requests.size(), 3u);
    // The schema with Basic credentials, no session yet.
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/rest/openapi.json");
    EXPECT_EQ(requests[0].header("authorization"), "Basic " + test::base64Encode("admin:" + password_));
    EXPECT_FALSE(requests[0].has("cookie"));
    EXPECT_FALSE(requests[0].has("varn-kelo-token"));
    const std::string cookieLine = requests[1].header("cookie");
    const std::string token = requests[1].header("varn-kelo-token");
    // The banner with the session cookie and token, without credentials.
    EXPECT_EQ(requests[1].path, "/api/rest/login_banner/0?select=banner_text,is_enabled");
    EXPECT_FALSE(requests[1].has("authorization"));
    EXPECT_EQ(cookieLine.rfind("auth_cookie=", 0), 0u) << cookieLine;
    EXPECT_EQ(token.size(), 32u);
    // The logout at the end carries the session too.
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].path, "/api/rest/logout");
    EXPECT_EQ(requests[2].header("cookie"), cookieLine);
    EXPECT_EQ(requests[2].header("varn-kelo-token"), token);
    EXPECT_EQ(requests[2].header("content-type"), "application/json");
    EXPECT_FALSE(requests[2].has("authorization"));
    for (const ServerRequest& request : requests) {
        EXPECT_EQ(request.header("accept-language"), "en-US");
        EXPECT_EQ(request.header("application-type"), "halvcmd/3.6.0.1007");
        EXPECT_EQ(request.header("user-agent"), "halvcmd/3.6.0.1007");
    }
}

TEST_F(HalvcmdServerTest, ASessionWithoutATerminalIsRefusedBeforeItConnects) {
    // Refused with the cause: nothing printed, nothing sent, no banner.
    std::vector<std::string> args = destination(*server_);
    args.insert(args.end(), {"-p", password_, "-session"});
    const RunResult result = test::runHalvcmd(home_, args);
    EXPECT_EQ(result.exitCode, sessionWithoutConsole);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "-session needs a terminal for its input and output; to run commands from a script, run halvcmd "
              "once per command.\nSyntax error.\n");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HalvcmdServerTest, HttpFailuresBecomeTheirExitCodesAndAreNotRepeated) {
    struct Case {
        int status;
        int exitCode;
        std::string err;
    };
    const Case cases[] = {
        // A refused login whose reply carries a message: that message.
        {401, 7, "Authentication failed.\n"},
        {403, 4, ""},
        // No schema: not a storage system, said as such.
        {404, 4,
         "The server has no REST schema at /api/rest/openapi.json: it is not a storage system this client can "
         "manage.\n"},
        {500, 4, ""},
        {503, 4, ""},
        // Every other status the server answers is its failure, named by the
        // status: a proxy's 502, headers too large (431), a 304 that answers
        // no conditional request (the cache holds no schema yet).
        {304, 4, failedWith(304) + "\n"},
        {400, 4, failedWith(400) + "\n"},
        {409, 4, failedWith(409) + "\n"},
        {418, 4, failedWith(418) + "\n"},
        {429, 4, failedWith(429) + "\n"},
        {431, 4, failedWith(431) + "\n"},
        {502, 4, failedWith(502) + "\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(server_->control("{\"schema_status\": " + std::to_string(c.status) + "}"));
        server_->clearLog();
        RunResult result = run({"-session"});
        EXPECT_EQ(result.exitCode, c.exitCode) << c.status;
        if (!c.err.empty()) {
            EXPECT_EQ(result.err, c.err) << c.status;
        }
        EXPECT_FALSE(result.err.empty()) << c.status;
        // One attempt only: nothing else than a certificate accepted at the
        // console repeats a request.
        EXPECT_EQ(server_->requestsTo("/api/rest/openapi.json").size(), 1u) << c.status;
        // The error that names the status is in the trace too.
        if (c.err == failedWith(c.status) + "\n") {
            EXPECT_NE(trace().find("HTTP status " + std::to_string(c.status) + "."), std::string::npos) << c.status;
        }
    }

    // A wrong password: the server's 401 with its message, exit code 7.
    ASSERT_TRUE(server_->control("{\"schema_status\": 0}"));
    RunResult result = run({"-session"}, "wrong");
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(result.err, "Authentication failed.\n");

    // Nobody listening: a connection problem (client error), tried once.
    const int port = server_->port();
    server_.reset();
    result = test::runHalvcmdOnTerminal(
        home_, {"-d", "http://127.0.0.1", "-port", std::to_string(port), "-u", "admin", "-p", "x", "-session"},
        "exit\r", "> ");
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_NE(trace().find("Request failed with 7"), std::string::npos);
    EXPECT_EQ(trace().find("Retrying last request"), std::string::npos);
}

TEST_F(HalvcmdServerTest, TheBannerIsPrintedOnlyWhenSwitchedOn) {
    ASSERT_TRUE(server_->control("{\"banner_text\": \"first\\n\\nthird\\n\"}"));
    RunResult result = run({"-session"});
    EXPECT_EQ(result.exitCode, sessionEnded);
    EXPECT_EQ(result.out.rfind("first\n\nthird\n", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("third\n"), std::string::npos);
    EXPECT_EQ(result.out.find("third\n\n"), std::string::npos);

    ASSERT_TRUE(server_->control("{\"banner_enabled\": false}"));
    result = run({"-session"});
    EXPECT_EQ(result.exitCode, sessionEnded);
    EXPECT_EQ(result.out.find("first"), std::string::npos);

    // The banner's own failure is the session's failure.
    ASSERT_TRUE(server_->control("{\"banner_enabled\": true, \"banner_status\": 404}"));
    EXPECT_EQ(run({"-session"}).exitCode, 4);
    // Without -session no banner is asked for.
    server_->clearLog();
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    EXPECT_TRUE(server_->requestsTo("/api/rest/login_banner").empty());
}

TEST_F(HalvcmdServerTest, SchemaCacheConditionalDownload) {
    // First run: a full download, stored with its Last-Modified text.
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    std::vector<ServerRequest> schema = server_->requestsTo("/api/rest/openapi.json");
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_FALSE(schema[0].has("if-modified-since"));
    const std::string body = test::readFile(cacheFile(*server_));
    EXPECT_NE(body.find("\"swagger\": \"2.0\""), std::string::npos);
    const std::string index = test::readFile(cacheFolder() + "/config.json");
    const std::string key = "http://127.0.0.1:" + std::to_string(server_->port());
    EXPECT_NE(index.find("\"" + key + "\": {\n        \"Last-Modified\": \""), std::string::npos) << index;

    // Second run: a conditional GET answered 304; nothing changes on disk.
    server_->clearLog();
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    schema = server_->requestsTo("/api/rest/openapi.json");
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_TRUE(schema[0].has("if-modified-since"));
    EXPECT_NE(index.find(schema[0].header("if-modified-since")), std::string::npos);
    EXPECT_NE(trace().find("Response header: HTTP/1.1 304"), std::string::npos);
    EXPECT_NE(trace().find("Model schema version: 3.6.0"), std::string::npos);
    EXPECT_EQ(test::readFile(cacheFile(*server_)), body);
    EXPECT_EQ(test::readFile(cacheFolder() + "/config.json"), index);

    // The body file removed by hand: the entry is dropped, a full download
    // follows and stores it again.
    ASSERT_EQ(std::remove(cacheFile(*server_).c_str()), 0);
    server_->clearLog();
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    schema = server_->requestsTo("/api/rest/openapi.json");
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_FALSE(schema[0].has("if-modified-since"));
    EXPECT_EQ(test::readFile(cacheFile(*server_)), body);

    // A newer schema on the server replaces the cached one (its date lies
    // after any clock the test runs under: the server's own is a minute ago).
    ASSERT_TRUE(
        server_->control("{\"schema_version\": \"3.7.0\", \"schema_last_modified\": "
                         "\"Fri, 01 Jan 2100 00:00:00 GMT\"}"));
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    EXPECT_NE(test::readFile(cacheFile(*server_)).find("3.7.0"), std::string::npos);
    EXPECT_NE(test::readFile(cacheFolder() + "/config.json").find("Fri, 01 Jan 2100 00:00:00 GMT"), std::string::npos);

    // -nocache: no conditional GET and no file read or written.
    ASSERT_TRUE(test::removeTreeUnder(home_, cacheFolder()));
    server_->clearLog();
    EXPECT_EQ(run({"-nocache", "volume", "show"}).exitCode, listingDone);
    schema = server_->requestsTo("/api/rest/openapi.json");
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_FALSE(schema[0].has("if-modified-since"));
    EXPECT_FALSE(test::exists(cacheFolder()));

    // -clear_cache removes what a run stored.
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    EXPECT_TRUE(test::exists(cacheFile(*server_)));
    EXPECT_EQ(test::runHalvcmd(home_, {"-clear_cache"}).exitCode, 0);
    EXPECT_FALSE(test::exists(cacheFolder()));
}

// One reply's Last-Modified breaks no later run: only an HTTP date is kept
// to be sent back (a 70,000-byte value, which the server then refuses to
// read as a header, is not), and a conditional request the server refuses
// with a client error is asked once more without the condition, the cached
// copy dropped and replaced.
TEST_F(HalvcmdServerTest, ASchemaDateTheServerRefusesBreaksNoLaterRun) {
    const std::string huge = "Wed, 01 Jan 2031 00:00:00 GMT" + std::string(70000, ' ') + "x";
    ASSERT_TRUE(server_->control("{\"schema_last_modified\": \"" + huge + "\"}"));
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    EXPECT_EQ(test::readFile(cacheFolder() + "/config.json").find(huge), std::string::npos);
    ASSERT_TRUE(server_->control("{\"schema_last_modified\": \"Wed, 01 Jan 2031 00:00:00 GMT\"}"));
    RunResult result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    // Cached now with its date: the next run asks on that condition.
    server_->clearLog();
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    std::vector<ServerRequest> schema = server_->requestsTo("/api/rest/openapi.json");
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_EQ(schema[0].header("if-modified-since"), "Wed, 01 Jan 2031 00:00:00 GMT");

    for (const int status : {400, 431}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(server_->control("{\"schema_conditional_status\": " + std::to_string(status) + "}"));
        server_->clearLog();
        result = run({"volume", "show"});
        EXPECT_EQ(result.exitCode, listingDone) << result.err;
        schema = server_->requestsTo("/api/rest/openapi.json");
        ASSERT_EQ(schema.size(), 2u);
        EXPECT_TRUE(schema[0].has("if-modified-since"));
        EXPECT_FALSE(schema[1].has("if-modified-since"));
        EXPECT_NE(test::readFile(cacheFile(*server_)).find("\"swagger\": \"2.0\""), std::string::npos);
    }
    // A refused login says nothing of the condition: it is not asked again.
    ASSERT_TRUE(server_->control("{\"schema_conditional_status\": 401}"));
    server_->clearLog();
    EXPECT_EQ(run({"volume", "show"}).exitCode, 7);
    EXPECT_EQ(server_->requestsTo("/api/rest/openapi.json").size(), 1u);
}

// The time a path last changed and its inode (nanoseconds).
std::pair<long long, unsigned long long> changeStamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {-1, 0};
    return {static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec,
            static_cast<unsigned long long>(info.st_ino)};
}

// The one client port all `requests` came from, or 0 when they came over
// more than one connection (or none).
int onePeerPort(const std::vector<ServerRequest>& requests) {
    std::set<int> ports;
    for (const ServerRequest& request : requests) ports.insert(request.peerPort);
    return ports.size() == 1 ? *ports.begin() : 0;
}

// The GET requests among `requests`.
std::vector<ServerRequest> getsAmong(const std::vector<ServerRequest>& requests) {
    std::vector<ServerRequest> gets;
    for (const ServerRequest& request : requests) {
        if (request.method == "GET") gets.push_back(request);
    }
    return gets;
}

// The requests of a run that change nothing (GET) go over one connection;
// each one that changes something (the command's POST, PATCH or DELETE) goes
// over a new connection of its own, on which libcurl never sends it again.
// The logout goes over a connection the run made before it: a run that
// changes nothing makes one connection in all.
TEST_F(HalvcmdServerTest, TheGetsOfARunShareAConnectionAndEachChangeHasANewOne) {
    const std::string schema = "GET /api/rest/openapi.json";
    const std::string logout = "POST /api/rest/logout";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string asked;  // what the command asks, between the schema and the logout
    };
    const Case cases[] = {
        {"a full download", {"volume", "show"}, "GET /api/rest/volume"},
        {"answered 304", {"volume", "show"}, "GET /api/rest/volume"},
        {"without the cache", {"-nocache", "volume", "show"}, "GET /api/rest/volume"},
        {"a session", {"-session"}, "GET /api/rest/login_banner/0"},
        {"a create", {"volume", "create", "-name", "made", "-size", "7"}, "POST /api/rest/volume"},
        {"a set", {"volume", "-id", "2", "set", "-size", "9"}, "PATCH /api/rest/volume/2"},
        {"a delete", {"volume", "-id", "4", "delete"}, "DELETE /api/rest/volume/4"},
        {"an action run apart", {"volume", "-id", "5", "delete", "-async"}, "DELETE /api/rest/volume/5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearLog();
        EXPECT_EQ(run(c.words).exitCode, 0);
        const std::vector<ServerRequest> requests = server_->requests();
        ASSERT_EQ(requests.size(), 3u);
        const std::string expected[] = {schema, c.asked, logout};
        std::set<int> earlier;
        int getPort = 0;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].sentAs(), expected[i]);
            const int port = requests[i].peerPort;
            if (requests[i].method == "GET") {
                if (getPort == 0) getPort = port;
                EXPECT_EQ(port, getPort) << expected[i];
            } else if (expected[i] == logout) {
                EXPECT_EQ(earlier.count(port), 1u) << "the logout went over a connection of its own";
            } else {
                EXPECT_EQ(earlier.count(port), 0u) << expected[i] << " went over a connection made before it";
            }
            earlier.insert(port);
            EXPECT_EQ(requests[i].openConnections, 1) << expected[i] << ": the run held another connection";
        }
        if (c.asked.compare(0, 4, "GET ") == 0) {
            EXPECT_EQ(earlier.size(), 1u) << "a run that changes nothing";
        }
    }
}

TEST_F(HalvcmdServerTest, ARunAnsweredNotModifiedLeavesTheCacheFolderAsItIs) {
    const RunResult first = run({"volume", "show"});
    ASSERT_EQ(first.exitCode, listingDone);
    const auto folder = changeStamp(cacheFolder());
    const auto body = changeStamp(cacheFile(*server_));
    const auto index = changeStamp(cacheFolder() + "/config.json");
    const std::set<std::string> files = test::filesIn(cacheFolder());
    ASSERT_GE(folder.first, 0);
    ASSERT_GE(body.first, 0);
    server_->clearLog();
    const RunResult second = run({"volume", "show"});
    EXPECT_EQ(second.exitCode, listingDone);
    EXPECT_EQ(second.out, first.out);
    ASSERT_EQ(server_->requestsTo("/api/rest/openapi.json").size(), 1u);
    EXPECT_NE(trace().find("Response header: HTTP/1.1 304"), std::string::npos);
    // No file was made, removed, renamed or written in the folder: not even a
    // body file that the 304 made useless.
    EXPECT_EQ(changeStamp(cacheFolder()), folder);
    EXPECT_EQ(changeStamp(cacheFile(*server_)), body);
    EXPECT_EQ(changeStamp(cacheFolder() + "/config.json"), index);
    EXPECT_EQ(test::filesIn(cacheFolder()), files);
}

// A cached body damaged on disk (as a crash leaves it: zeros of the same
// size, a byte changed) or no longer JSON costs one more download, never the
// run: the server answers 304, the copy does not match its checksum, and the
// whole schema is asked for and stored again. So does an entry an earlier
// version stored without a checksum, or with a checksum of its own (16
// digits of another hash), with one unconditional download.
TEST_F(HalvcmdServerTest, ACachedBodyThatIsDamagedOrNoLongerParsesIsDownloadedAgain) {
    const RunResult first = run({"volume", "show"});
    ASSERT_EQ(first.exitCode, listingDone);
    const std::string body = test::readFile(cacheFile(*server_));
    const std::string index = cacheFolder() + "/config.json";
    std::string flipped = body;
    const std::size_t version = flipped.find("\"2.0\"");
    ASSERT_NE(version, std::string::npos);
    flipped[version + 1] = '3';
    struct Case {
        const char* name;
        std::string text;
        bool conditional;     // the first request asks whether the cached copy is current
        std::string earlier;  // what the trace says the entry has (unconditional ones): "" for no checksum
    };
    const Case cases[] = {
        {"zeros of the same size", std::string(body.size(), '\0'), true, ""},
        {"one byte changed", flipped, true, ""},
        {"cut short", body.substr(0, body.size() / 2), true, ""},
        {"not JSON", "{broken", true, ""},
        {"empty", "", true, ""},
        {"nested too deep", std::string(600, '[') + std::string(600, ']'), true, ""},
        {"stored without a checksum", body, false, ""},
        {"stored with an earlier version's checksum", body, false, "the checksum of an earlier version"},
    };
    for (const Case& c : cases) {
        test::writeFile(cacheFile(*server_), c.text);
        if (!c.conditional) {
            std::string text = test::readFile(index);
            const std::string member = ",\n        \"Checksum\": \"xxh3:";
            const std::size_t at = text.find(member);
            ASSERT_NE(at, std::string::npos) << text;
            if (c.earlier.empty()) {
                text.erase(at, text.find('"', at + member.size()) + 1 - at);  // the member goes
            } else {
                text.erase(at + member.size() - 5, 5);  // its digits stay alone
            }
            test::writeFile(index, text);
        }
        server_->clearLog();
        const RunResult again = run({"volume", "show"});
        EXPECT_EQ(again.exitCode, listingDone) << c.name;
        EXPECT_EQ(again.out, first.out) << c.name;
        const std::vector<ServerRequest> schema = server_->requestsTo("/api/rest/openapi.json");
        ASSERT_EQ(schema.size(), c.conditional ? 2u : 1u) << c.name;
        EXPECT_EQ(schema[0].has("if-modified-since"), c.conditional) << c.name;
        EXPECT_FALSE(schema.back().has("if-modified-since")) << c.name;
        EXPECT_NE(trace().find(c.conditional       ? "cannot be used; it is dropped and downloaded again"
                               : c.earlier.empty() ? "has no checksum; it is dropped and downloaded again"
                                                   : "has " + c.earlier + "; it is dropped and downloaded again"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(onePeerPort(getsAmong(server_->requests())), 0)
            << c.name << ": the second request took a new connection";
        EXPECT_EQ(test::readFile(cacheFile(*server_)), body) << c.name;
        // The next run is answered from the repaired entry.
        server_->clearLog();
        EXPECT_EQ(run({"volume", "show"}).out, first.out) << c.name;
        ASSERT_EQ(server_->requestsTo("/api/rest/openapi.json").size(), 1u) << c.name;
    }
}

TEST_F(HalvcmdServerTest, TwoPortsOfOneHostKeepTheirOwnCacheEntries) {
    TestServer other(home_, password_);
    ASSERT_GT(other.port(), 0);
    ASSERT_TRUE(other.control("{\"schema_version\": \"9.9.9\"}"));
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    std::vector<std::string> args = destination(other);
    args.insert(args.end(), {"-p", password_, "volume", "show"});
    EXPECT_EQ(test::runHalvcmd(home_, args).exitCode, listingDone);

    EXPECT_NE(test::readFile(cacheFile(*server_)).find("\"3.6.0\""), std::string::npos);
    EXPECT_NE(test::readFile(cacheFile(other)).find("\"9.9.9\""), std::string::npos);
    // Each answers the next run with 304 from its own entry.
    server_->clearLog();
    other.clearLog();
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    EXPECT_EQ(test::runHalvcmd(home_, args).exitCode, listingDone);
    EXPECT_TRUE(server_->requestsTo("/api/rest/openapi.json").at(0).has("if-modified-since"));
    EXPECT_TRUE(other.requestsTo("/api/rest/openapi.json").at(0).has("if-modified-since"));
    EXPECT_NE(trace().find("Model schema version: 9.9.9"), std::string::npos);
}

TEST_F(HalvcmdServerTest, TheTraceHoldsNoSecret) {
    EXPECT_EQ(run({"-session"}).exitCode, sessionEnded);
    const std::vector<ServerRequest> requests = server_->requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string cookie = requests[1].header("cookie").substr(std::string("auth_cookie=").size());
    const std::string token = requests[1].header("varn-kelo-token");
    ASSERT_FALSE(cookie.empty());
    ASSERT_FALSE(token.empty());

    const std::string text = trace();
    // The traffic was traced ...
    EXPECT_NE(text.find("[CURL] Request header:\nGET /api/rest/openapi.json"), std::string::npos);
    EXPECT_NE(text.find("Authorization: nah ah!"), std::string::npos);
    EXPECT_NE(text.find("Set-Cookie: auth_cookie=nah ah!"), std::string::npos);
    EXPECT_NE(text.find("VARN-KELO-TOKEN: nah ah!"), std::string::npos);
    EXPECT_NE(text.find("Cookie: nah ah!"), std::string::npos);
    // ... and none of the secrets.
    for (const std::string& secret : {password_, test::base64Encode("admin:" + password_), cookie, token}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST_F(HalvcmdServerTest, NoCredentialGoesToAnotherHostAfterARedirect) {
    TestServer other(home_, password_);
    ASSERT_GT(other.port(), 0);
    // The banner, asked for with the session's cookie and token, is moved to
    // another port.
    ASSERT_TRUE(server_->control("{\"redirect\": {\"/api/rest/login_banner/0\": \"" + other.url() +
                                 "/api/rest/login_banner/0\"}}"));
    run({"-session"});
    std::vector<ServerRequest> there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].has("authorization"));
    EXPECT_FALSE(there[0].has("cookie"));
    EXPECT_FALSE(there[0].has("varn-kelo-token"));
    // The destination itself still had them.
    std::vector<ServerRequest> banner = server_->requestsTo("/api/rest/login_banner");
    ASSERT_EQ(banner.size(), 1u);
    EXPECT_TRUE(banner[0].has("cookie"));
    EXPECT_TRUE(banner[0].has("varn-kelo-token"));

    // The first request, sent with Basic credentials, moved as well.
    other.clearLog();
    ASSERT_TRUE(server_->control("{\"redirect\": {\"/api/rest/openapi.json\": \"" + other.url() +
                                 "/api/rest/openapi.json\"}}"));
    RunResult result = run({"-nocache", "volume", "show"});
    // The other host wants credentials: its refusal is not the destination's.
    EXPECT_EQ(result.exitCode, test::serverError) << result.err;
    EXPECT_NE(result.err.find("redirected to " + other.url()), std::string::npos) << result.err;
    there = other.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].has("authorization"));
    EXPECT_FALSE(there[0].has("cookie"));
}

// The destination and a second server on another port (another origin),
// which records what reaches it.
class RedirectTest : public HalvcmdServerTest {
protected:
    void SetUp() override {
        HalvcmdServerTest::SetUp();
        if (HasFatalFailure()) return;
        other_.reset(new TestServer(home_, password_));
        ASSERT_GT(other_->port(), 0);
    }
    void TearDown() override {
        other_.reset();
        HalvcmdServerTest::TearDown();
    }
    // The destination answers `path` (alone) with `status` and a Location of
    // the same path on the other server; both logs start anew.
    void redirectToOther(const std::string& path, int status) {
        ASSERT_TRUE(server_->control("{\"redirect\": {}}"));
        ASSERT_TRUE(server_->control(redirectControl(path, status, other_->url() + path)));
        server_->clearLog();
        other_->clearLog();
    }

    const std::string feature_ = "/api/rest/feature/1";
    std::unique_ptr<TestServer> other_;
};

// Nothing of a request that carries a secret of the run reaches another
// origin a redirect names, however the secret goes: the run ends as a failed
// transfer that names that origin.
TEST_F(RedirectTest, ARequestThatCarriesASecretIsNotFollowedToAnotherOrigin) {
    // A password-format query value and header for the volume's delete, and
    // a query value for the file's download.
    ASSERT_NO_FATAL_FAILURE(serveChangedSchema([](rapidjson::Document& schema) {
        rapidjson::Document::AllocatorType& allocator = schema.GetAllocator();
        const auto secret = [&](const char* name, const char* in) {
            rapidjson::Value parameter(rapidjson::kObjectType);
            parameter.AddMember("name", rapidjson::StringRef(name), allocator);
            parameter.AddMember("in", rapidjson::StringRef(in), allocator);
            parameter.AddMember("type", "string", allocator);
            parameter.AddMember("format", "password", allocator);
            return parameter;
        };
        rapidjson::Value& remove = schema["paths"]["/volume/{id}"]["delete"]["parameters"];
        remove.PushBack(secret("key", "query"), allocator);
        remove.PushBack(secret("X-Key", "header"), allocator);
        schema["paths"]["/file/{name}/download"]["get"]["parameters"].PushBack(secret("key", "query"), allocator);
    }));
    struct Case {
        const char* name;
        std::string path;  // redirected to the same path on the other server
        int status;
        std::vector<std::string> words;
        std::string input;
        const char* carried;  // where the cause says the secret is
    } const cases[] = {
        {"a body member, 307",
         feature_,
         307,
         {"feature", "-id", "1", "set", "-name", "x", "-secret", "Bm7s"},
         "",
         "in its body"},
        {"a body member, 308",
         feature_,
         308,
         {"feature", "-id", "1", "set", "-name", "x", "-secret", "Bm8s"},
         "",
         "in its body"},
        {"a body member asked for",
         feature_,
         307,
         {"feature", "-id", "1", "set", "-name", "x", "-secretSecure"},
         "As5\n",
         "in its body"},
        {"a form part",
         feature_ + "/attach",
         307,
         {"feature", "-id", "1", "attach", "-label", "x", "-secret", "Fp3s"},
         "",
         "in its body"},
        {"a query value and a header",
         "/api/rest/volume/1",
         307,
         {"volume", "-id", "1", "delete", "-key", "Qk9s", "-X-Key", "Hk4s"},
         "",
         "in its path or query and in a header"},
        {"a query value of a download",
         "/api/rest/file/a.txt/download",
         302,
         {"file", "-d", home_, "-name", "a.txt", "download", "-key", "Dk6s"},
         "",
         "in its path or query"},
        // A 303 takes no body along, but a secret of the address stays the
        // request's.
        {"a query value, 303",
         "/api/rest/volume/1",
         303,
         {"volume", "-id", "1", "delete", "-key", "Qk8s"},
         "",
         "in its path or query"},
    };
    const std::string otherOrigin = "http://127.0.0.1:" + std::to_string(other_->port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(redirectToOther(c.path, c.status));
        std::vector<std::string> args = destination(*server_);
        args.insert(args.end(), {"-p", password_});
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult result = test::runHalvcmd(home_, args, c.input);
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_NE(result.err.find("The transfer with the storage server failed.\nCause: the server redirected a "
                                  "request that carries a secret " +
                                  std::string(c.carried) + " to another address (" + otherOrigin +
                                  "); nothing is sent there."),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(server_->requestsTo(c.path).size(), 1u);
        for (const ServerRequest& sent : other_->requests()) ADD_FAILURE() << sent.method << " " << sent.path;
    }
}

// A request without a secret of the run follows a redirect to another origin
// without the session's credentials, and without the URL it came from as its
// Referer; a redirect within the origin names it as before.
TEST_F(RedirectTest, ARefererGoesToTheSameOriginOnly) {
    struct Case {
        const char* name;
        std::string path;
        int status;
        std::vector<std::string> words;
        std::string method;
        std::string body;  // what the other server gets
    } const cases[] = {
        {"a query", feature_, 302, {"feature", "-id", "1", "show"}, "GET", ""},
        {"a body",
         "/api/rest/volume/1",
         307,
         {"volume", "-id", "1", "set", "-description", "y"},
         "PATCH",
         R"({"description":"y"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(redirectToOther(c.path, c.status));
        run(c.words);
        const std::vector<ServerRequest> there = other_->requests();
        ASSERT_EQ(there.size(), 1u);
        EXPECT_EQ(there[0].method, c.method);
        EXPECT_EQ(there[0].body, c.body);
        for (const char* header : {"referer", "authorization", "cookie", "varn-kelo-token"})
            EXPECT_FALSE(there[0].has(header)) << header << ": " << there[0].header(header);
    }

    ASSERT_TRUE(server_->control("{\"redirect\": {}}"));
    ASSERT_TRUE(
        server_->control("{\"redirect_once\": {\"" + feature_ + "\": \"" + server_->url() + feature_ + "?moved=1\"}}"));
    server_->clearLog();
    EXPECT_EQ(run({"feature", "-id", "1", "show"}).exitCode, 0);
    const std::vector<ServerRequest> asked = server_->requestsTo(feature_);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].path, feature_ + "?moved=1");
    EXPECT_EQ(asked[1].header("referer"), server_->url() + asked[0].path);
    EXPECT_TRUE(asked[1].has("cookie"));
}

// The method and body a redirect carries follow its status: a 303 is
// followed with a GET without a body, whatever the method was (a DELETE or
// PATCH is never repeated where it points), and its reply answers the
// action; a 301 or 302 is followed with the same method and body, as a 307
// or 308 is, to the same origin and to another one.
TEST_F(RedirectTest, TheMethodAndBodyARedirectCarriesFollowItsStatus) {
    const std::string volumes = "/api/rest/volume/";
    struct Case {
        const char* name;
        int from;  // the volume whose request is redirected
        int status;
        bool elsewhere;  // to the other server, else within the destination
        int to;          // the volume the Location names
        std::vector<std::string> words;
        std::string method;  // what reaches the volume the Location names
        std::string body;
        int exitCode;
    } const cases[] = {
        {"303 to a DELETE", 4, 303, false, 5, {"delete"}, "GET", "", test::listingDone},
        {"303 to a PATCH", 6, 303, false, 7, {"set", "-name", "R"}, "GET", "", test::listingDone},
        {"301 to a PATCH", 8, 301, false, 9, {"set", "-name", "R"}, "PATCH", R"({"name":"R"})", test::listingDone},
        {"302 to a PATCH", 10, 302, false, 11, {"set", "-name", "R"}, "PATCH", R"({"name":"R"})", test::listingDone},
        // The other server wants a login of its own, and refuses.
        {"302 to a PATCH elsewhere",
         12,
         302,
         true,
         7,
         {"set", "-name", "R"},
         "PATCH",
         R"({"name":"R"})",
         test::serverError},
        {"301 to a DELETE elsewhere", 4, 301, true, 5, {"delete"}, "DELETE", "", test::serverError},
        {"303 to a DELETE elsewhere", 4, 303, true, 5, {"delete"}, "GET", "", test::serverError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestServer& target = c.elsewhere ? *other_ : *server_;
        const std::string from = volumes + std::to_string(c.from);
        const std::string to = volumes + std::to_string(c.to);
        // A Location within the destination is relative.
        ASSERT_TRUE(server_->control("{\"redirect\": {}}"));
        ASSERT_TRUE(server_->control(redirectControl(from, c.status, c.elsewhere ? target.url() + to : to)));
        const std::string before = target.get(to);
        ASSERT_FALSE(before.empty());
        server_->clearLog();
        other_->clearLog();
        std::vector<std::string> words{"volume", "-id", std::to_string(c.from)};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        // Success only after the answer of the request the action made.
        if (c.exitCode == test::listingDone) {
            EXPECT_EQ(result.out, "Success\n");
        }
        const std::vector<ServerRequest> asked = target.requestsTo(to);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].method, c.method);
        EXPECT_EQ(asked[0].body, c.body);
        // Nothing else reached the volume the Location names: a GET leaves
        // it as it was.
        if (c.method == "GET") {
            EXPECT_EQ(target.get(to), before);
        }
        EXPECT_EQ(server_->requestsTo(from).size(), 1u);
    }
}

// A streamed body (a form) is read once: a redirect that would send it again
// ends the run naming the cause, before anything is sent there; a 303 takes
// no body along and is followed.
TEST_F(RedirectTest, AFormIsNotSentAgainAndA303TakesNoBody) {
    const std::string attach = feature_ + "/attach";
    const std::string elsewhere = "/api/rest/feature/2/attach";
    const std::vector<std::string> words{"feature", "-id", "1", "attach", "-label", "x"};
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(server_->control("{\"redirect\": {}}"));
        ASSERT_TRUE(server_->control(redirectControl(attach, status, elsewhere)));
        server_->clearLog();
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_NE(result.err.find("Cause: the server redirected the request (" + std::to_string(status) + ") to " +
                                  server_->url() +
                                  ", but its body is read once and cannot be sent again; nothing "
                                  "is sent there."),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(server_->requestsTo(elsewhere).empty());
    }
    ASSERT_TRUE(server_->control("{\"redirect\": {}}"));
    ASSERT_TRUE(server_->control(redirectControl(attach, 303, feature_)));
    server_->clearLog();
    const RunResult result = run(words);
    EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
    const std::vector<ServerRequest> asked = server_->requestsTo(feature_);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].method, "GET");
    EXPECT_EQ(asked[1].path, feature_);
    EXPECT_EQ(asked[1].body, "");
    EXPECT_FALSE(asked[1].has("content-type"));
    EXPECT_FALSE(asked[1].has("transfer-encoding"));
}

// A request follows ten redirects at most; the eleventh ends the run, naming
// the origin it came from: the destination's own, or the other origin a
// first redirect led to that then redirects to itself.
TEST_F(RedirectTest, TenRedirectsAreFollowedAndNoMore) {
    struct Case {
        const char* name;
        bool elsewhere;  // the first redirect leads to the other server
    } const cases[] = {{"within the destination", false}, {"at another origin", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestServer& looping = c.elsewhere ? *other_ : *server_;
        if (c.elsewhere) {
            ASSERT_NO_FATAL_FAILURE(redirectToOther(feature_, 302));
        }
        ASSERT_TRUE(looping.control(redirectControl(feature_, 302, feature_)));
        server_->clearLog();
        other_->clearLog();
        const RunResult result = run({"feature", "-id", "1", "show"});
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_NE(result.err.find("The transfer with the storage server failed.\nCause: the server redirected too many "
                                  "times (the last redirect came from " +
                                  looping.url() + ")."),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(server_->requestsTo(feature_).size(), c.elsewhere ? 1u : 11u);
        EXPECT_EQ(other_->requestsTo(feature_).size(), c.elsewhere ? 10u : 0u);
    }
}

// A redirect is judged on the Location libcurl would follow, read as libcurl
// reads it: white space before it (vertical tabs and form feeds too) and at
// its end are no part of it, nor what follows a carriage return. A request
// that carries a secret is not followed to another origin so named, and
// nothing connects there.
TEST_F(RedirectTest, NothingConnectsWhereAnyShapeOfLocationMayNotLead) {
    const peer_process::Listener elsewhere(8);
    ASSERT_GT(elsewhere.port(), 0);
    const std::string place = "http://127.0.0.1:" + std::to_string(elsewhere.port());
    for (const std::string& location : test::locationShapes(place + "/x")) {
        SCOPED_TRACE(test::visible(location));
        ASSERT_TRUE(server_->control("{\"redirect\": {}}"));
        ASSERT_TRUE(server_->control(redirectControl(feature_, 307, location)));
        const RunResult result = run({"feature", "-id", "1", "set", "-name", "x", "-secret", "Sc5q"});
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_NE(result.err.find("Cause: the server redirected a request that carries a secret in its body to another "
                                  "address (" +
                                  place + "); nothing is sent there."),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(elsewhere.accept_within(0), -1) << "a connection was made";
    }
}

// A request that holds no secret value is followed to another origin, even
// when its body's type has a password member: the value is what counts.
TEST_F(RedirectTest, ARequestWithoutASecretValueIsFollowedElsewhere) {
    ASSERT_NO_FATAL_FAILURE(redirectToOther(feature_, 307));
    const RunResult result = run({"feature", "-id", "1", "set", "-name", "x"});
    // The other server wants a login of its own, and refuses.
    EXPECT_EQ(result.exitCode, test::serverError) << result.err;
    const std::vector<ServerRequest> there = other_->requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].method, "PATCH");
    EXPECT_EQ(there[0].path, feature_);
    EXPECT_EQ(there[0].body, R"({"name":"x"})");
    EXPECT_FALSE(there[0].has("authorization"));
    EXPECT_FALSE(there[0].has("cookie"));
}

// Once a request's chain left the destination's origin, a hop back there,
// to whatever place the other server chose, is refused: it would go with
// the session's cookie and token. Nothing is done at the destination.
TEST_F(RedirectTest, AChainThatLeftTheDestinationIsNotFollowedBack) {
    const std::string volumes = "/api/rest/volume/";
    struct Case {
        const char* name;
        int from;  // the volume of the request made
        int to;    // the volume the other server sends it back to
        int status;
        std::vector<std::string> words;
    } const cases[] = {
        {"a DELETE, 307", 3, 12, 307, {"delete"}},
        {"a change, 308", 4, 11, 308, {"set", "-name", "R"}},
        {"a record, 302", 5, 10, 302, {"show"}},
        {"a DELETE, 303", 6, 9, 303, {"delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = volumes + std::to_string(c.from);
        const std::string to = volumes + std::to_string(c.to);
        ASSERT_NO_FATAL_FAILURE(redirectToOther(from, c.status));
        ASSERT_TRUE(other_->control("{\"redirect\": {}}"));
        ASSERT_TRUE(other_->control(test::redirectControl(from, c.status, server_->url() + to)));
        const std::string before = server_->get(to);
        ASSERT_FALSE(before.empty());
        server_->clearLog();
        std::vector<std::string> words{"volume", "-id", std::to_string(c.from)};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_NE(
            result.err.find("The transfer with the storage server failed.\nCause: another address (" + other_->url() +
                            ") redirected the request back to the destination (" + server_->url() +
                            "), where it would go with the session's credentials; nothing is sent there."),
            std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
        // The other server got the request, without the credentials.
        const std::vector<ServerRequest> there = other_->requestsTo(from);
        ASSERT_EQ(there.size(), 1u);
        for (const char* header : {"authorization", "cookie", "varn-kelo-token"})
            EXPECT_FALSE(there[0].has(header)) << header;
        EXPECT_TRUE(server_->requestsTo(to).empty());
        EXPECT_EQ(server_->get(to), before);
    }
}

// A redirect's body is not read: one that never ends is not waited for, and
// the run goes on with the next hop.
TEST_F(RedirectTest, ARedirectsEndlessBodyIsNotWaitedFor) {
    struct Case {
        const char* name;
        std::string path;
        int status;
        std::string location;  // within the destination
        std::vector<std::string> words;
        std::string method;  // what reaches the Location
    } const cases[] = {
        {"a record, 302", feature_, 302, "/api/rest/feature/2", {"feature", "-id", "1", "show"}, "GET"},
        {"a DELETE, 307", "/api/rest/volume/7", 307, "/api/rest/volume/8", {"volume", "-id", "7", "delete"}, "DELETE"},
    };
    // Only a run that waits for the endless body meets this.
    test::RunOptions options;
    options.timeoutSeconds = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->control("{\"redirect\": {}}"));
        ASSERT_TRUE(server_->control(test::redirectControl(c.path, c.status, c.location, true)));
        server_->clearLog();
        std::vector<std::string> args = destination(*server_);
        args.insert(args.end(), {"-p", password_});
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult result = test::runHalvcmdWith(home_, args, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
        const std::vector<ServerRequest> asked = server_->requestsTo(c.location);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].method, c.method);
        EXPECT_EQ(server_->requestsTo(c.path).size(), 1u);
    }
}

// The logout's body is not read: one that never ends is not waited for, and
// the run ends as it would have.
TEST_F(HalvcmdServerTest, ALogoutsEndlessBodyIsNotWaitedFor) {
    ASSERT_TRUE(server_->control("{\"endless\": [\"/api/rest/logout\"]}"));
    test::RunOptions options;
    // Only a run that waits for the endless body meets this.
    options.timeoutSeconds = 300;
    std::vector<std::string> args = destination(*server_);
    args.insert(args.end(), {"-p", password_, "volume", "show"});
    const RunResult result = test::runHalvcmdWith(home_, args, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_NE(result.out.find("vol12"), std::string::npos) << result.out;
    EXPECT_EQ(trace().find("Failed to logout"), std::string::npos) << trace();
    EXPECT_EQ(server_->requestsTo("/api/rest/logout").size(), 1u);
}

// A body that is not used is not waited for, however slowly it comes: a
// redirect's and the logout's that drip two bytes each half second hold the
// run no longer than their header blocks.
TEST_F(RedirectTest, ADrippingBodyThatIsNotUsedIsNotWaitedFor) {
    test::ReplyOverride moved;
    moved.status = 302;
    moved.headers = {{"Location", "/api/rest/volume/6"}};
    moved.drip = true;
    test::ReplyOverride loggedOut;
    loggedOut.drip = true;
    struct Case {
        const char* name;
        std::string path;
        test::ReplyOverride answer;
        std::string shown;
        std::size_t hops;  // requests that reach the Location
    } const cases[] = {
        {"a redirect", "/api/rest/volume/5", moved, "vol06", 1},
        {"the logout", "/api/rest/logout", loggedOut, "vol05", 0},
    };
    // Only a run that waits for a dripping body meets this: the bodies
    // never end.
    test::RunOptions options;
    options.timeoutSeconds = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->control("{\"override\": {}}"));
        ASSERT_TRUE(server_->control(test::overrideControl(c.path, c.answer)));
        server_->clearLog();
        std::vector<std::string> args = destination(*server_);
        args.insert(args.end(), {"-p", password_, "volume", "-id", "5", "show"});
        const RunResult result = test::runHalvcmdWith(home_, args, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, listingDone) << result.err;
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
        EXPECT_EQ(server_->requestsTo(c.path).size(), 1u);
        EXPECT_EQ(server_->requestsTo("/api/rest/volume/6").size(), c.hops);
        EXPECT_EQ(server_->requestsTo("/api/rest/logout").size(), 1u);
        EXPECT_EQ(trace().find("Failed to logout"), std::string::npos) << trace();
    }
}

// A failure another server answered after a redirect names that server: it
// is not the destination's refusal of the login (no authentication failure),
// nor are its messages the destination's.
TEST_F(RedirectTest, ARefusalAfterARedirectNamesWhoRefused) {
    const std::string named = "Request has failed on remote server.\nCause: the request was redirected to " +
                              other_->url() + ", which answered with HTTP status 401.\n";
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> words;
    } const cases[] = {
        {"the schema", "/api/rest/openapi.json", {"-nocache", "volume", "show"}},
        {"a record", "/api/rest/volume/5", {"volume", "-id", "5", "show"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(redirectToOther(c.path, 302));
        std::vector<std::string> args = destination(*server_);
        args.insert(args.end(), {"-p", password_});
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult result = test::runHalvcmd(home_, args);
        EXPECT_EQ(result.exitCode, test::serverError) << result.err;
        EXPECT_EQ(result.err, named);
        EXPECT_EQ(result.out, "");
        // The other server was asked, without the user's credentials.
        const std::vector<ServerRequest> asked = other_->requestsTo(c.path);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_FALSE(asked[0].has("authorization"));
    }
}

// A status the request asked for is no failure at another origin either: the
// schema that origin serves is cached, its 304 to the conditional request
// takes the cached copy, and a client error that refuses the condition asks
// once more without it, as at the destination itself. A refused login there
// is still that origin's failure, named with it, and no failed login.
TEST_F(RedirectTest, TheSchemaOfAnotherOriginIsAskedForOnItsCondition) {
    const std::string schemaPath = "/api/rest/openapi.json";
    const std::string lastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
    test::ReplyOverride served;
    served.anonymous = true;
    served.body = server_->get(schemaPath);
    ASSERT_FALSE(served.body.empty());
    served.headers = {{"Last-Modified", lastModified}};
    served.conditionalStatus = 304;
    ASSERT_TRUE(other_->control(test::overrideControl(schemaPath, served)));
    ASSERT_NO_FATAL_FAILURE(redirectToOther(schemaPath, 302));

    // The first run takes the schema from there and caches it.
    RunResult result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_NE(result.out.find("vol05"), std::string::npos) << result.out;
    std::vector<ServerRequest> asked = other_->requestsTo(schemaPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].has("if-modified-since"));
    EXPECT_FALSE(asked[0].has("authorization"));
    const std::string cached = test::readFile(cacheFile(*server_));
    EXPECT_EQ(cached, served.body);

    // Asked on its date, the other origin answers 304: the cached copy is
    // used, and stays as it was.
    other_->clearLog();
    result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("vol05"), std::string::npos) << result.out;
    asked = other_->requestsTo(schemaPath);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("if-modified-since"), lastModified);
    EXPECT_EQ(test::readFile(cacheFile(*server_)), cached);

    // The condition refused: asked again without it, on every run.
    served.conditionalStatus = 400;
    ASSERT_TRUE(other_->control(test::overrideControl(schemaPath, served)));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        other_->clearLog();
        result = run({"volume", "show"});
        EXPECT_EQ(result.exitCode, listingDone) << result.err;
        EXPECT_NE(result.out.find("vol05"), std::string::npos) << result.out;
        asked = other_->requestsTo(schemaPath);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_TRUE(asked[0].has("if-modified-since"));
        EXPECT_FALSE(asked[1].has("if-modified-since"));
        EXPECT_EQ(test::readFile(cacheFile(*server_)), cached);
    }

    // A refused login there says nothing of the condition.
    served.conditionalStatus = 401;
    ASSERT_TRUE(other_->control(test::overrideControl(schemaPath, served)));
    other_->clearLog();
    result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, test::serverError) << result.err;
    EXPECT_EQ(result.err, "Request has failed on remote server.\nCause: the request was redirected to " +
                              other_->url() + ", which answered with HTTP status 401.\n");
    EXPECT_EQ(other_->requestsTo(schemaPath).size(), 1u);
}

// A listing's 416 at another origin ends the listing as it does at the
// destination, and a page served there is printed; a failure there is named
// with that origin, and its body (the messages of another server) is not
// read: a dripping one is not waited for.
TEST_F(RedirectTest, AListingsStatusAtAnotherOriginIsTakenAsAtTheDestination) {
    const std::string listing = "/api/rest/volume";
    const std::vector<std::string> pastTheEnd{"volume", "show", "-offset", "100"};
    const RunResult atDestination = run(pastTheEnd);
    EXPECT_EQ(atDestination.exitCode, test::serverError) << atDestination.err;
    EXPECT_EQ(atDestination.err,
              "Requested offset 100 cannot be satisfied. Available number of records on the server is 12.\n");

    const auto answer = [](int status, const std::string& body, const test::HeaderLines& headers) {
        test::ReplyOverride reply;
        reply.anonymous = true;
        reply.status = status;
        reply.body = body;
        reply.headers = headers;
        return reply;
    };
    test::ReplyOverride dripping = answer(409, "{\"messages\": [{\"message_l10n\": \"Elsewhere busy.", {});
    dripping.drip = true;
    struct Case {
        const char* name;
        test::ReplyOverride reply;
        std::vector<std::string> words;
        int exitCode;
        std::string err;
        std::string shown;  // in the output
    } const cases[] = {
        {"a 416", answer(416, "{\"messages\": []}", {{"Content-Range", "*/12"}}), pastTheEnd, test::serverError,
         atDestination.err, ""},
        {"a page",
         answer(206, R"([{"id": 1, "name": "far01", "size": 1, "state": "Ready", "tags": [], "description": ""}])",
                {{"Content-Range", "0-0/1"}}),
         {"volume", "show"},
         listingDone,
         "",
         "far01"},
        {"a dripping 409",
         dripping,
         {"volume", "show"},
         test::serverError,
         "Request has failed on remote server.\nCause: the request was redirected to " + other_->url() +
             ", which answered with HTTP status 409.\n",
         ""},
    };
    // The bound of an error reply's body is short here: a run that reads the
    // dripping body ends past it all the same, with the body in its trace.
    test::RunOptions options;
    options.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", "3"}};
    options.timeoutSeconds = 120;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(other_->control("{\"override\": {}}"));
        ASSERT_TRUE(other_->control(test::overrideControl(listing, c.reply)));
        ASSERT_NO_FATAL_FAILURE(redirectToOther(listing, 302));
        std::vector<std::string> args = destination(*server_);
        args.insert(args.end(), {"-p", password_});
        args.insert(args.end(), c.words.begin(), c.words.end());
        const RunResult result = test::runHalvcmdWith(home_, args, options);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.err, c.err);
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
        EXPECT_EQ(trace().find("Elsewhere busy"), std::string::npos);
        const std::vector<ServerRequest> there = other_->requestsTo(listing);
        ASSERT_EQ(there.size(), 1u);
        EXPECT_FALSE(there[0].has("authorization"));
        EXPECT_FALSE(there[0].has("cookie"));
    }
}

// A redirect to a host whose name cannot be resolved names that host; the
// request object goes on to log out of the session the run holds.
TEST_F(RedirectTest, ARedirectToAHostThatCannotBeResolvedNamesIt) {
    ASSERT_TRUE(server_->control(redirectControl(feature_, 302, "http://nohost.invalid/api/rest/feature/2")));
    std::vector<std::string> args = destination(*server_);
    args.insert(args.end(), {"-p", password_, "feature", "-id", "1", "show"});
    const RunResult result = test::runHalvcmd(home_, args);
    EXPECT_EQ(result.exitCode, test::clientError) << result.err;
    EXPECT_EQ(result.err,
              "Unable to resolve the specified remote host address.\nCause: the request was redirected to "
              "http://nohost.invalid:80, whose host could not be resolved.\n");
    EXPECT_EQ(server_->requestsTo("/api/rest/logout").size(), 1u);
}

// The trace's line of a hop says whether the request's body goes along:
// a DELETE without parameters sends none.
TEST_F(RedirectTest, TheTraceSaysWhetherABodyGoesAlong) {
    const std::string volumes = "/api/rest/volume/";
    struct Case {
        const char* name;
        int from;
        int status;
        std::vector<std::string> words;
        const char* traced;
    } const cases[] = {
        {"a DELETE", 4, 307, {"delete"}, "(DELETE without a body, after status 307)"},
        {"a change", 5, 307, {"set", "-name", "R"}, "(PATCH with its body, after status 307)"},
        {"a change, 303", 6, 303, {"set", "-name", "R"}, "(GET without a body, after status 303)"},
        {"a record", 7, 302, {"show"}, "(GET without a body, after status 302)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = volumes + std::to_string(c.from);
        const std::string to = volumes + std::to_string(c.from + 5);
        ASSERT_TRUE(server_->control("{\"redirect\": {}}"));
        ASSERT_TRUE(server_->control(test::redirectControl(from, c.status, to)));
        std::vector<std::string> words{"volume", "-id", std::to_string(c.from)};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const RunResult result = run(words);
        EXPECT_EQ(result.exitCode, test::listingDone) << result.err;
        EXPECT_NE(trace().find("Issue another request to this URL: '" + server_->url() + to + "' " + c.traced),
                  std::string::npos)
            << trace();
    }
}

// A connection refused after a redirect names the address that refused it.
TEST_F(HalvcmdServerTest, ARefusedConnectionNamesTheAddressThatRefusedIt) {
    const test::ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    const std::string listing = "/api/rest/volume";
    ASSERT_TRUE(
        server_->control(redirectControl(listing, 302, "http://127.0.0.1:" + std::to_string(closed.port()) + listing)));
    const RunResult result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, test::clientError) << result.err;
    EXPECT_NE(result.err.find("The system was unable to connect to the storage server.\nCause: the connection was "
                              "refused (nothing listens on 127.0.0.1 port " +
                              std::to_string(closed.port()) + ")."),
              std::string::npos)
        << result.err;
}

TEST_F(HalvcmdServerTest, OneTimePasscodeWhenTheSystemAsksForIt) {
    ASSERT_TRUE(server_->control("{\"mfa\": true, \"passcode\": \"246810\"}"));
    RunResult result = run({"volume", "show"});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_NE(result.err.find("requires Tallock token"), std::string::npos) << result.err;

    result = run({"-t", "111111", "volume", "show"});
    EXPECT_EQ(result.exitCode, 7);
    EXPECT_EQ(result.err, "Authentication failed. The specified Tallock token was invalid.\n");

    server_->clearLog();
    result = run({"-t", "246810", "volume", "show"});
    EXPECT_EQ(result.exitCode, listingDone) << result.err;
    std::vector<ServerRequest> requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    for (const ServerRequest& request : requests) {
        EXPECT_EQ(request.header("x-varn-mfa-type"), "TALLOCK");
        EXPECT_EQ(request.header("x-varn-mfa-factor-token"), "246810");
    }
    EXPECT_EQ(trace().find("246810"), std::string::npos);
}

TEST_F(HalvcmdServerTest, ServiceModeHasItsOwnSchemaAndCacheEntry) {
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    server_->clearLog();
    EXPECT_EQ(run({"-service", "volume", "show"}).exitCode, listingDone);
    std::vector<ServerRequest> requests = server_->requestsTo("/api/rest/openapidev.json");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("varn-visibility"), "Internal");
    EXPECT_FALSE(requests[0].has("if-modified-since"));

    const std::string serviceFile = cacheFolder() + "/svc@http%3A%2F%2F127.0.0.1%3A" + std::to_string(server_->port());
    EXPECT_NE(test::readFile(serviceFile).find("(service)"), std::string::npos);
    EXPECT_EQ(test::readFile(cacheFile(*server_)).find("(service)"), std::string::npos);
    const std::string index = test::readFile(cacheFolder() + "/config.json");
    EXPECT_NE(index.find("\"Last-Modified\""), std::string::npos);
    EXPECT_NE(index.find("\"Last-Modified-Svc\""), std::string::npos);

    // Both modes answer their next run from the cache.
    server_->clearLog();
    EXPECT_EQ(run({"-service", "volume", "show"}).exitCode, listingDone);
    EXPECT_EQ(run({"volume", "show"}).exitCode, listingDone);
    EXPECT_TRUE(server_->requestsTo("/api/rest/openapidev.json").at(0).has("if-modified-since"));
    EXPECT_TRUE(server_->requestsTo("/api/rest/openapi.json").at(0).has("if-modified-since"));
}

// The volumes the server holds named `name`.
std::size_t volumesNamed(const TestServer& server, const std::string& name) {
    rapidjson::Document listing;
    listing.Parse(server.get("/api/rest/volume").c_str());
    std::size_t found = 0;
    if (listing.HasParseError() || !listing.IsArray()) return found;
    for (const rapidjson::Value& volume : listing.GetArray()) {
        if (volume.IsObject() && volume.HasMember("name") && volume["name"].IsString() &&
            name == volume["name"].GetString())
            ++found;
    }
    return found;
}

// The cause of a run whose change `sent` (method and path) went out and whose
// connection then ended as `how` says, before any byte of the reply.
std::string notSentAgain(const std::string& how, const std::string& sent, bool beforeReply = true) {
    return "The transfer with the storage server failed.\nCause: " + how + " after the request (" + sent +
           ") went out" + (beforeReply ? ", before any reply came" : "") +
           ": the server may have carried it out; it was not sent again.\n";
}

// A request that changes something goes out once: when its connection ends
// after it went out and before any byte of its reply (the server carried it
// out), the run ends as a failed transfer that names the request and says
// that the server may have carried it out (exit 5), and nothing is sent
// again. The same command with its reply coming is done as ever.
TEST_F(HalvcmdServerTest, AChangeWhoseConnectionEndsBeforeItsReplyIsNotSentAgain) {
    struct Case {
        const char* name;
        std::string path;  // whose next request's connection ends
        std::vector<std::string> words;
        std::string sent;                // its method and path
        std::vector<std::string> again;  // the same change, its reply coming
        std::string againSent;
        std::string shown;  // in what that prints
    };
    const Case cases[] = {
        {"a create",
         "/api/rest/volume",
         {"volume", "create", "-name", "once", "-size", "7"},
         "POST /api/rest/volume",
         {"volume", "create", "-name", "twice", "-size", "7"},
         "POST /api/rest/volume",
         "Created"},
        {"a create run apart",
         "/api/rest/volume",
         {"volume", "create", "-name", "apart", "-async"},
         "POST /api/rest/volume",
         {"volume", "create", "-name", "apart-again", "-async"},
         "POST /api/rest/volume",
         "jobId = "},
        {"a set",
         "/api/rest/volume/2",
         {"volume", "-id", "2", "set", "-size", "9"},
         "PATCH /api/rest/volume/2",
         {"volume", "-id", "2", "set", "-size", "9"},
         "PATCH /api/rest/volume/2",
         "Success"},
        {"a delete",
         "/api/rest/volume/3",
         {"volume", "-id", "3", "delete"},
         "DELETE /api/rest/volume/3",
         {"volume", "-id", "4", "delete"},
         "DELETE /api/rest/volume/4",
         "Success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server_->control("{\"drop\": {\"" + c.path + "\": 1}}"));
        server_->clearLog();
        RunResult result = run(c.words);
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_EQ(result.err, notSentAgain("the server closed the connection", c.sent));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(server_->sentCount(c.sent), 1u);

        server_->clearLog();
        result = run(c.again);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
        EXPECT_EQ(server_->sentCount(c.againSent), 1u);
    }
    // The server carried out the create whose reply never came, once.
    EXPECT_EQ(volumesNamed(*server_, "once"), 1u);
    EXPECT_EQ(volumesNamed(*server_, "twice"), 1u);

    // A server that never answers: the stall limit ends the run, saying the
    // same.
    test::RunOptions shortLimits;
    shortLimits.environment = {{"HALV_TEST_NETWORK_LIMIT_SECONDS", "2"}};
    shortLimits.timeoutSeconds = 60;
    ASSERT_TRUE(server_->control(R"({"hang": ["/api/rest/volume"]})"));
    server_->clearLog();
    std::vector<std::string> args = destination(*server_);
    args.insert(args.end(), {"-p", password_, "volume", "create", "-name", "hung", "-size", "7"});
    const RunResult hung = test::runHalvcmdWith(home_, args, shortLimits);
    EXPECT_EQ(hung.exitCode, test::clientError) << hung.err;
    EXPECT_EQ(hung.err, notSentAgain("the server did not answer in time", "POST /api/rest/volume", false));
    EXPECT_EQ(server_->requestsTo("/api/rest/volume").size(), 1u);
}

// A session's GET on the connection it kept, which ends before any byte of
// the reply, is sent again on a new connection by libcurl, as ever; a session
// left idle until the server closed its connection makes its next create
// once, as ever; a change whose connection is refused fails as ever.
TEST_F(HalvcmdServerTest, ASessionsGetIsSentAgainAndItsCreateAfterAnIdleCloseIsMadeOnce) {
    std::vector<std::string> args = destination(*server_);
    args.insert(args.end(), {"-p", password_, "-no_color", "-session"});
    test::Terminal terminal(home_, args);
    ASSERT_TRUE(terminal.expect("> ")) << terminal.screen();
    const std::vector<ServerRequest> before = server_->requests();
    ASSERT_FALSE(before.empty());
    const int sessionPort = before.back().peerPort;

    ASSERT_TRUE(server_->control(R"({"drop": {"/api/rest/volume": 1}})"));
    terminal.type("volume show\r");
    ASSERT_TRUE(terminal.expect("vol12")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("> ")) << terminal.screen();
    const std::vector<ServerRequest> listed = server_->requestsTo("/api/rest/volume");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].peerPort, sessionPort);
    EXPECT_NE(listed[1].peerPort, sessionPort);

    // The server closes the session's connection, which waits for its next
    // request (looked at again until its worker waits).
    bool closed = false;
    for (int look = 0; look < 500 && !closed; ++look) {
        std::string answer;
        ASSERT_TRUE(server_->control(R"({"close_idle": true})", answer));
        rapidjson::Document ports;
        ports.Parse(answer.c_str());
        ASSERT_TRUE(ports.IsObject() && ports.HasMember("closed") && ports["closed"].IsArray()) << answer;
        for (const rapidjson::Value& port : ports["closed"].GetArray()) closed = closed || port == listed[1].peerPort;
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(closed);
    terminal.type("volume create -name after-idle -size 7\r");
    ASSERT_TRUE(terminal.expect("Created")) << terminal.screen();
    ASSERT_TRUE(terminal.expect("> ")) << terminal.screen();
    EXPECT_EQ(server_->sentCount("POST /api/rest/volume"), 1u);
    // The session held one connection at a time throughout (before the
    // listing of the test's own below).
    test::expectOneConnectionAtATime(*server_);
    EXPECT_EQ(volumesNamed(*server_, "after-idle"), 1u);

    // A change whose connection cannot be made never went out: the failure
    // says so, as ever.
    const int port = server_->port();
    server_.reset();
    terminal.type("volume -id 1 delete\r");
    ASSERT_TRUE(
        terminal.expect("The system was unable to connect to the storage server.\r\nCause: the connection "
                        "was refused (nothing listens on 127.0.0.1 port " +
                        std::to_string(port) + ")."))
        << terminal.screen();
    ASSERT_TRUE(terminal.expect("> ")) << terminal.screen();
    terminal.type("exit\r");
    EXPECT_EQ(terminal.finish(), sessionEnded) << terminal.screen();
}

// A server that serves one connection at a time (and waits on the one a
// client keeps idle) or allows one connection per client (and closes any
// second) gets every request of a run, each change once: the run holds one
// connection at a time. A change whose connection ends before its reply
// still fails sent once; a session's listing whose connection ended is still
// sent again, and the session goes on with its changes.
TEST_F(HalvcmdServerTest, AServerOfOneConnectionAtATimeGetsEachChangeOnce) {
    for (const char* mode : test::oneConnectionModes) {
        SCOPED_TRACE(mode);
        server_.reset();
        server_.reset(new TestServer(home_, password_, {mode}));
        ASSERT_GT(server_->port(), 0);

        RunResult result = run({"volume", "create", "-name", "made", "-size", "7"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("Created"), std::string::npos) << result.out;
        EXPECT_EQ(server_->sentCount("POST /api/rest/volume"), 1u);

        ASSERT_TRUE(server_->control(R"({"drop": {"/api/rest/volume": 1}})"));
        result = run({"volume", "create", "-name", "cut", "-size", "7"});
        EXPECT_EQ(result.exitCode, test::clientError) << result.err;
        EXPECT_EQ(result.err, notSentAgain("the server closed the connection", "POST /api/rest/volume"));
        EXPECT_EQ(server_->sentCount("POST /api/rest/volume"), 2u);
        test::expectOneConnectionAtATime(*server_);

        // The session's first listing is the request whose connection ends.
        ASSERT_TRUE(server_->control(R"({"drop": {"/api/rest/volume": 1}})"));
        server_->clearLog();
        std::vector<std::string> args = destination(*server_);
        args.insert(args.end(), {"-p", password_, "-no_color", "-session"});
        test::Terminal terminal(home_, args);
        ASSERT_TRUE(terminal.expect("> ")) << terminal.screen();
        test::typeListingsAndChanges(terminal);
        if (HasFatalFailure()) return;
        terminal.type("exit\r");
        EXPECT_EQ(terminal.finish(), sessionEnded) << terminal.screen();
        test::expectEachChangeOnceOverOneConnection(*server_, 3);

        for (const char* name : {"made", "cut", "first", "second"}) EXPECT_EQ(volumesNamed(*server_, name), 1u) << name;
    }
}

}  // namespace
}  // namespace cli
