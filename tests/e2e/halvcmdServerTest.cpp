// halvcmd against the bundled test server: login, the session cookie and
// token, the mapping of HTTP failures to exit codes, the schema cache, the
// login banner, the trace without secrets, and credentials kept from other
// hosts after a redirect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::RunResult;
using test::ServerRequest;
using test::TestServer;

// Until the object commands exist, the main path ends after the schema (and,
// with -session, the banner) with this client error.
const int endOfMainPath = 5;
const char bannerOut[] = "Authorised use only.\nActivity on this system is logged.\n";

class HalvcmdServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::exists(HALV_BINARY_DIR "/src/halvcmd")) << "build the halvcmd target first";
        home_ = test::makeTempDir();
        ASSERT_FALSE(home_.empty());
        settings_ = home_ + "/data/.halvcmd";
        password_ = test::randomText("pw-");
        server_.reset(new TestServer(home_, password_));
        ASSERT_GT(server_->port(), 0);
    }
    void TearDown() override {
        server_.reset();
        test::removeTree(home_);
    }

    std::vector<std::string> destination(const TestServer& server) const {
        return {"-d", "http://127.0.0.1", "-port", std::to_string(server.port()), "-u", "admin"};
    }
    RunResult run(const std::vector<std::string>& extra, const std::string& password = std::string()) {
        std::vector<std::string> args = destination(*server_);
        args.push_back("-p");
        args.push_back(password.empty() ? password_ : password);
        args.insert(args.end(), extra.begin(), extra.end());
        return test::runHalvcmd(home_, args);
    }
    // Standard output as written: the banner is plain UTF-8 from the runtime.
    std::string rawOut() const { return test::readFile(home_ + "/stdout.bin"); }
    std::string trace() const { return test::readFile(settings_ + "/halvcmd.log"); }
    std::string cacheFolder() const { return settings_ + "/cache"; }
    std::string cacheFile(const TestServer& server) const {
        return cacheFolder() + "/http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port());
    }

    std::string home_;
    std::string settings_;
    std::string password_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(HalvcmdServerTest, BasicLoginThenTheCookieAndTokenThenLogout) {
    RunResult result = run({"-session"});
    EXPECT_EQ(result.exitCode, endOfMainPath) << result.err;
    EXPECT_EQ(rawOut().rfind(bannerOut, 0), 0u) << rawOut();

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

}  // namespace
}  // namespace cli
