// A private home for halvcmd and a test server of its own, with the demo
// user's password made fresh for each test.
#pragma once

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/frame/frameTestSupport.h"
#include "e2e/testServer.h"

namespace cli {
namespace test {

// The server's control request that makes it answer the schema with `schema`.
inline std::string schemaControl(const std::string& schema) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("schema_body");
    writer.String(schema.c_str(), static_cast<rapidjson::SizeType>(schema.size()));
    writer.EndObject();
    return buffer.GetString();
}

// Every form of output a reply can be printed in, the default one first.
inline const std::vector<std::vector<std::string>> outputForms{
    {},
    {"-output", "nvp"},
    {"-output", "csv"},
    {"-output", "csv", "-table"},
    {"-output", "json"},
    {"-output", "json", "-raw"},
};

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

    // Makes the server answer the schema with its own as `change` leaves it.
    void serveChangedSchema(const std::function<void(rapidjson::Document&)>& change) {
        rapidjson::Document schema;
        ASSERT_FALSE(schema.Parse(server_->get("/api/rest/openapi.json").c_str()).HasParseError());
        ASSERT_TRUE(schema.IsObject());
        change(schema);
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        schema.Accept(writer);
        ASSERT_TRUE(server_->control(schemaControl(text.GetString())));
    }

    std::string password_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace test
}  // namespace cli
