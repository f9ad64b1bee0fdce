// The documentation generators against the bundled test server: -genrestdocs
// for older and newer schemas and -gendocs, each written to the current folder
// and compared byte for byte with the reviewed documents in tests/data.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/serverFixture.h"
#include "e2e/testServer.h"

namespace cli {
namespace {

using test::RunResult;

class DocumentationServerTest : public test::ServerHome {
protected:
    // Runs halvcmd with the current folder set to the private home.
    RunResult runIn(const std::vector<std::string>& extra) {
        char previous[PATH_MAX];
        if (::getcwd(previous, sizeof previous) == nullptr || ::chdir(home_.c_str()) != 0) return RunResult();
        std::vector<std::string> args = {
            "-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin", "-p", password_};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult result = test::runHalvcmd(home_, args);
        EXPECT_EQ(::chdir(previous), 0);
        return result;
    }
};

TEST_F(DocumentationServerTest, OlderAndNewerSchemas) {
    for (const std::string version : {"2.9.0", "3.6.0", "4.1.0"}) {
        SCOPED_TRACE(version);
        ASSERT_TRUE(server_->control("{\"schema_version\": \"" + version + "\"}"));
        const RunResult result = runIn({"-genrestdocs", "-nocache"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "");
        const std::string expected =
            test::readFile(HALV_SOURCE_DIR "/tests/data/changelog/restchangelog-" + version + ".adoc");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(test::readFile(home_ + "/restchangelog.adoc"), expected);
        // No command of the object tree runs: after the schema only the logout.
        const auto requests = server_->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().path, "/api/rest/logout");
        server_->clearLog();
    }
}

// The server's tags are named after object paths by default, as a real
// system's are, and document the objects below them; server texts reach the
// page as inert text.
TEST_F(DocumentationServerTest, ReferenceDocumentation) {
    const RunResult result = runIn({"-gendocs", "-nocache"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string expected = test::readFile(HALV_SOURCE_DIR "/tests/data/docs/clidoc.adoc");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(test::readFile(home_ + "/clidoc.adoc"), expected);

    // Without tags that name objects (the server's plain-word form) there is
    // nothing to document: the run says so, and the document written before
    // stays as it was instead of an empty one taking its place.
    ASSERT_TRUE(server_->control("{\"object_tags\": false}"));
    const RunResult untagged = runIn({"-gendocs", "-nocache"});
    EXPECT_EQ(untagged.exitCode, 4) << untagged.err;
    EXPECT_EQ(untagged.err,
              "No document was written: the system's REST schema names no object in its tags, so there is nothing "
              "to document.\n");
    EXPECT_EQ(test::readFile(home_ + "/clidoc.adoc"), expected);
}

TEST_F(DocumentationServerTest, AFolderInTheFilesPlaceIsAClientError) {
    for (const std::string name : {"restchangelog", "clidoc"}) {
        ASSERT_EQ(::mkdir((home_ + "/" + name + ".adoc").c_str(), 0700), 0);
        const RunResult result = runIn({name == "clidoc" ? "-gendocs" : "-genrestdocs"});
        EXPECT_EQ(result.exitCode, 5) << result.err;
        EXPECT_NE(result.err.find("Failed to open (write access) file \"" + name + ".adoc\"."), std::string::npos)
            << result.err;
    }
}

}  // namespace
}  // namespace cli
