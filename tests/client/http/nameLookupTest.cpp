// Identifiers looked up by object name through a listing of the test server.
#include <gtest/gtest.h>

#include "client/grammar/grammarTestSupport.h"
#include "client/model/modelTestSupport.h"
#include "e2e/testServer.h"
#include "exceptions.h"
#include "httpRequestBody.h"
#include "httpTestSupport.h"
#include "modelFilterProvider.h"

namespace cli {
namespace {

class Ignore : public HttpResponseDataHandlerBase, public HttpRequestCompleteHandlerBase {
public:
    bool onRequestComplete(std::int32_t) override { return true; }
    bool onResponseData(const char*, std::size_t) override { return true; }
};

class NameLookup : public test::HttpFixture {
protected:
    void SetUp() override {
        test::HttpFixture::SetUp();
        server_.reset(new test::TestServer(root_, test::randomText("pw-")));
        ASSERT_GT(server_->port(), 0);
        request_ = &makeRequest({"-d", "http://127.0.0.1", "-port", std::to_string(server_->port()), "-u", "admin",
                                 "-p", server_->password()});
    }
    void TearDown() override {
        test::HttpFixture::TearDown();
        server_.reset();
    }
    void createVolume(const std::string& name) {
        auto body = std::make_shared<HttpJsonBodyProvider>();
        WipingValue object(rapidjson::kObjectType);
        object.AddMember("name", WipingValue(name.c_str(), body->allocator()), body->allocator());
        body->setJson(object);
        Ignore reply;
        request_->send("/api/rest/volume", {{"Content-Type", "application/json"}}, body, reply);
    }
    std::string lastQuery() {
        const std::vector<test::ServerRequest> all = server_->requestsTo("/api/rest/volume?");
        return all.empty() ? std::string() : all.back().path;
    }

    std::unique_ptr<test::TestServer> server_;
    HttpRequest* request_ = nullptr;
    test::TestSession session_;
};

TEST_F(NameLookup, OneNameGivesItsIdentifier) {
    ModelFilterProvider::FilterByName lookup(*request_, "/api/rest/volume");
    EXPECT_EQ(lookup.resolveName(session_.context, "vol03"), "3");
    EXPECT_EQ(lookup.resolveNames(session_.context, {"vol02", "vol05"}), (std::list<std::string>{"2", "5"}));
}

TEST_F(NameLookup, NamesAreEncodedSoTheyStayOneOperand) {
    const std::string awkward = "a,b&name=eq.vol01 #x";
    createVolume(awkward);
    createVolume("vol01,vol02");
    ModelFilterProvider::FilterByName lookup(*request_, "/api/rest/volume");
    EXPECT_EQ(lookup.resolveName(session_.context, awkward), "13");
    EXPECT_EQ(lastQuery(), "/api/rest/volume?select=id&name=eq.%22a%2cb%26name%3deq.vol01%20%23x%22");
    EXPECT_EQ(lookup.resolveNames(session_.context, {"vol01,vol02", "vol04"}), (std::list<std::string>{"4", "14"}));
    EXPECT_EQ(lastQuery(), "/api/rest/volume?select=id,name&name=in.(%22vol01%2cvol02%22,vol04)");
}

TEST_F(NameLookup, MissingAndDuplicateNamesAreServerErrors) {
    createVolume("twin");
    createVolume("twin");
    ModelFilterProvider::FilterByName lookup(*request_, "/api/rest/volume");
    struct Case {
        std::list<std::string> names;
        const char* message;
    };
    const Case cases[] = {
        {{"nothing"}, "Failed to locate object named \"nothing\"."},
        {{"twin"}, "There are multiple objects named \"twin\"."},
        {{"vol01", "nothing"}, "Failed to locate object named \"nothing\"."},
        {{"vol01", "twin"}, "There are multiple objects named \"twin\"."},
    };
    for (const Case& c : cases) {
        try {
            if (c.names.size() == 1) {
                lookup.resolveName(session_.context, c.names.front());
            } else {
                lookup.resolveNames(session_.context, c.names);
            }
            ADD_FAILURE() << c.message;
        } catch (const ServerException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.code, 4);
        }
    }
}

TEST_F(NameLookup, AReplyThatIsNoListIsMalformed) {
    ModelFilterProvider::FilterByName lookup(*request_, "/api/rest/login_banner/1");
    try {
        lookup.resolveName(session_.context, "vol01");
        ADD_FAILURE();
    } catch (const ServerException& e) {
        EXPECT_EQ(std::string(e.what()), "Server returned malformed response.");
    }
}

TEST_F(NameLookup, AReplyThatIsNoJsonIsMalformedAndTracedWhereItStops) {
    ModelFilterProvider::FilterByName lookup(*request_, "/api/rest/volume");
    ASSERT_TRUE(server_->control(R"({"override": {"/api/rest/volume": {"status": 200, "body": "[{\"id\": 1"}}})"));
    for (int list = 0; list < 2; ++list) {
        test::TraceCapture trace;
        try {
            if (list == 0) {
                lookup.resolveName(session_.context, "vol01");
            } else {
                lookup.resolveNames(session_.context, {"vol01", "vol02"});
            }
            ADD_FAILURE() << list;
        } catch (const ServerException& e) {
            EXPECT_EQ(std::string(e.what()), "Server returned malformed response.");
            EXPECT_EQ(e.code, 4);
        }
        const std::string text = trace.finish();
        EXPECT_NE(text.find("The server's reply does not parse at byte 9 of 9: Missing a comma or '}' after an "
                            "object member."),
                  std::string::npos)
            << text;
    }
}

TEST_F(NameLookup, SecretsInPathsAndQueriesAreHiddenInEveryTraceLine) {
    const std::string secret = "s3cr%3det";
    std::string text;
    {
        test::TraceCapture trace;
        request_->hideInTrace({secret});
        Ignore reply;
        request_->get("/api/rest/volume/" + secret + "?select=id&password=" + secret, {}, reply);
        request_->hideInTrace({});
        request_->get("/api/rest/volume?select=id&name=" + secret, {}, reply);
        text = trace.finish();
    }
    EXPECT_NE(text.find("GET /api/rest/volume/nah ah!?select=id&password=nah ah! HTTP"), std::string::npos) << text;
    // The hiding ends with the empty list.
    EXPECT_NE(text.find("name=" + secret), std::string::npos) << text;
    EXPECT_EQ(text.find("password=" + secret), std::string::npos) << text;
}

}  // namespace
}  // namespace cli
