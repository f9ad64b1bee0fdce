// A test server with the model of its schema and a request object, for the
// commands of objects: show, name lookups, actions and downloads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/grammar/grammarTestSupport.h"
#include "client/http/httpTestSupport.h"
#include "e2e/testServer.h"
#include "httpSchemaRequest.h"
#include "model.h"

namespace cli {
namespace test {

class ObjectsFixture : public HttpFixture {
protected:
    void SetUp() override {
        HttpFixture::SetUp();
        server_.reset(new TestServer(root_, randomText("pw-")));
        ASSERT_GT(server_->port(), 0);
        request_ = &makeRequest({"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin",
                                 "-p", server_->password()});
        schema_.reset(new HttpSchemaRequest(true, false, *connection_, *request_));
        model_.reset(new Model(schema_->fetch(), nullptr, nullptr, nullptr, false));
        server_->clearLog();
    }
    void TearDown() override {
        model_.reset();
        schema_.reset();
        HttpFixture::TearDown();
        server_.reset();
    }

    const ModelPathAction& action(const std::string& path, const std::string& method) const {
        return model_->paths_.at(path).actions_.at(method);
    }

    // Parses `words` against `grammar` in a fresh scope and runs the command.
    void run(ParseNode& grammar, const std::vector<std::string>& words) {
        session_.context.reset();
        session_.out.output.clear();
        session_.err.output.clear();
        Operation* operation = grammar.parse(words.cbegin(), words.cend());
        ASSERT_NE(operation, nullptr);
        operation->execute();
    }

    // The paths (with queries) of the requests to `prefix`, in order.
    std::vector<std::string> paths(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const ServerRequest& r : server_->requestsTo(prefix)) out.push_back(r.path);
        return out;
    }

    std::unique_ptr<TestServer> server_;
    HttpRequest* request_ = nullptr;
    std::unique_ptr<HttpSchemaRequest> schema_;
    std::unique_ptr<Model> model_;
    TestSession session_;
};

// Takes any reply and its status as they come.
class NullReply : public HttpResponseDataHandlerBase, public HttpRequestCompleteHandlerBase {
public:
    bool onRequestComplete(std::int32_t) override { return true; }
    bool onResponseData(const char*, std::size_t) override { return true; }
};

// The message and exit code of the exception E that `run` throws.
template <typename E, typename Run>
std::pair<std::string, int> failureOf(Run run) {
    try {
        run();
    } catch (const E& e) {
        return {e.what(), e.code};
    }
    return {"<no throw>", 0};
}

}  // namespace test
}  // namespace cli
