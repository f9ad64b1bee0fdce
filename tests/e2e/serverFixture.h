// A private home for halvcmd and a test server of its own, with the demo
// user's password made fresh for each test.
#pragma once

#include <memory>
#include <string>

#include "client/frame/frameTestSupport.h"
#include "e2e/testServer.h"

namespace cli {
namespace test {

class ServerHome : public HalvcmdHome {
protected:
    void SetUp() override {
        HalvcmdHome::SetUp();
        if (HasFatalFailure()) return;
        password_ = randomText("pw-");
        server_.reset(new TestServer(home_, password_));
        ASSERT_GT(server_->port(), 0);
    }
    void TearDown() override {
        server_.reset();
        HalvcmdHome::TearDown();
    }

    std::string cacheFolder() const { return settings_ + "/cache"; }
    std::string cacheFile(const TestServer& server) const {
        return cacheFolder() + "/http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port());
    }

    std::string password_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace test
}  // namespace cli
