// The settings folder and the trace as a user meets them: files that do not
// exist yet are no error in the trace.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/exitCodes.h"
#include "e2e/serverFixture.h"

namespace cli {
namespace {

using test::listingDone;
using test::RunResult;

// The lines of `text` that hold `what`.
std::vector<std::string> linesHolding(const std::string& text, const std::string& what) {
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(what) != std::string::npos) found.push_back(line);
    }
    return found;
}

class SettingsAndTraceTest : public test::ServerHome {
protected:
    std::vector<std::string> listing() const {
        const std::string port = std::to_string(server_->port());
        return {"-d", "http://127.0.0.1", "-port", port, "-u", "admin", "-p", password_, "volume", "show"};
    }
};

// A first run finds no settings, no cache index and no backups: each is
// traced as a file that does not exist, none as an error.
TEST_F(SettingsAndTraceTest, FilesThatDoNotExistYetAreNoErrorInTheTrace) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        const RunResult result = test::runHalvcmd(home_, listing());
        ASSERT_EQ(result.exitCode, listingDone) << result.err;
        EXPECT_EQ(result.err, "");
        const std::string log = trace();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(linesHolding(log, "[ERROR]"), std::vector<std::string>{}) << log;
        EXPECT_FALSE(linesHolding(log, "config.json.bak\" does not exist").empty()) << log;
    }
}

}  // namespace
}  // namespace cli
