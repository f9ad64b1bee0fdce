// Process-wide texts and values.
#include <gtest/gtest.h>

#include <string>

#include "src/globals.h"

namespace {

// Pins the start value of one process-wide string and the exact text of several fixed ones.
TEST(Globals, SchemaVersionIsEmptyUntilTheRunSetsIt) { EXPECT_TRUE(cli::schemaVersion.empty()); }

TEST(Globals, LoginBannerRequestIsAssembledFromItsPieces) {
    // The comma is the only separator added here; the pieces bring the others themselves.
    const std::string request = std::string(cli::loginBannerPath) + cli::loginBannerInstance + cli::loginBannerQuery +
                                cli::loginBannerTextMember + "," + cli::loginBannerEnabledMember;
    EXPECT_EQ(request, "/api/rest/login_banner/0?select=banner_text,is_enabled");
    EXPECT_STREQ(cli::versionThreshold, "3.5");
}

}  // namespace
