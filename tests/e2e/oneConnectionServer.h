// A session of listings and changes against a test server that serves one
// connection at a time (--serial) or allows one connection per client
// (--one-connection), over HTTP and HTTPS alike.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "e2e/terminal.h"
#include "e2e/testServer.h"

namespace cli {
namespace test {

// The modes of the test server that hold a client to one connection at a time.
inline const char* const oneConnectionModes[] = {"--serial", "--one-connection"};

// Types at the session's prompt a listing, then creates, a set, another
// listing and a delete, each once its output and the next prompt came.
inline void typeListingsAndChanges(Terminal& terminal) {
    struct Step {
        const char* typed;
        const char* shown;
    };
    const Step steps[] = {
        {"volume show\r", "vol12"},
        {"volume create -name first -size 7\r", "Created"},
        {"volume -id 2 set -size 9\r", "Success"},
        {"volume show\r", "first"},
        {"volume create -name second -size 7\r", "Created"},
        {"volume -id 3 delete\r", "Success"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.typed);
        terminal.type(step.typed);
        ASSERT_TRUE(terminal.expect(step.shown)) << terminal.screen();
        ASSERT_TRUE(terminal.expect("> ")) << terminal.screen();
    }
}

// The server got every request of its log while no other connection was
// open.
inline void expectOneConnectionAtATime(const TestServer& server) {
    for (const ServerRequest& request : server.requests())
        EXPECT_EQ(request.openConnections, 1) << request.sentAs() << " from port " << request.peerPort;
}

// The server got each change of typeListingsAndChanges once, its two
// listings (`listings` requests with those sent again), and every request
// of the log while no other connection was open.
inline void expectEachChangeOnceOverOneConnection(const TestServer& server, std::size_t listings) {
    EXPECT_EQ(server.sentCount("POST /api/rest/volume"), 2u);
    EXPECT_EQ(server.sentCount("PATCH /api/rest/volume/2"), 1u);
    EXPECT_EQ(server.sentCount("DELETE /api/rest/volume/3"), 1u);
    EXPECT_EQ(server.sentCount("GET /api/rest/volume"), listings);
    expectOneConnectionAtATime(server);
}

}  // namespace test
}  // namespace cli
