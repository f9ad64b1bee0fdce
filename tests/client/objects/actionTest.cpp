// Actions against the test server: create, modify and delete, asynchronous
// jobs, replies walked along their schema, and the server's error messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliAction.h"
#include "exceptionJson.h"
#include "objectsTestSupport.h"

namespace cli {
namespace {

using test::failureOf;

// Builds a command's parse graph for an action of the schema, runs it with a list of words, and
// checks both ends: the request the server logged and the text the session printed. grammar()
// makes the graph, run() feeds it the words, and last() fetches the request that went out.
// override() sets the server's reply for a path, so that one graph can meet good, odd and broken
// replies. Failures go through failureOf, whose pair holds the exception's message and a number.
class ActionOnServer : public test::ObjectsFixture {
protected:
    // The command is a local that is gone when the graph is used, so the graph must not depend on
    // it. The request and the session's context belong to the fixture and live on through the
    // test.
    ParseNodePtr grammar(const std::string& word, const std::string& path, const std::string& method) {
        CliAction command{word, &action(path, method), &request_};
        return command.buildGraph(&session_.context);
    }
    // The reply is pasted in as raw JSON, so it must be valid JSON itself, and a JSON body inside
    // it needs its quotes escaped. A path P and a reply R give {"override":{"P":R}}. A failed
    // ASSERT_TRUE leaves this helper, not the calling test.
    void override(const std::string& path, const std::string& reply) {
        ASSERT_TRUE(server_->control(R"({"override":{")" + path + R"(":)" + reply + "}}"));
    }
    // The log is asked for by the start of the path, so requests to /volume/13 and those with a
    // query are found too. With nothing logged, an empty request makes the comparison fail instead
    // of calling back() on an empty vector.
    test::ServerRequest last() const {
        const std::vector<test::ServerRequest> all = server_->requestsTo("/api/rest/volume");
        return all.empty() ? test::ServerRequest() : all.back();
    }
};

TEST_F(ActionOnServer, CreateModifyAndDelete) {
    ParseNodePtr create = grammar("create", "/volume", "post");
    run(*create, {"create", "-name", "newvol", "-size", "5"});
    EXPECT_EQ(last().method, "POST");
    EXPECT_EQ(last().path, "/api/rest/volume");
    // The size goes out as a number, without quotes, although it was typed as a word like the
    // name.
    EXPECT_EQ(last().body, R"({"name":"newvol","size":5})");
    // The reply's description, then the record as a table.
    const std::string& out = session_.out.output;
    // rfind with position 0 matches at the very start or not at all, so this means "begins with".
    EXPECT_EQ(out.rfind("Created\n", 0), 0u) << out;
    EXPECT_NE(out.find("newvol"), std::string::npos) << out;
    // 13 is the id the server gave the new volume; the steps below address it, so they depend on
    // this create.
    EXPECT_NE(out.find("13"), std::string::npos) << out;

    ParseNodePtr set = grammar("set", "/volume/{id}", "patch");
    run(*set, {"-id", "13", "set", "-description", "hello"});
    EXPECT_EQ(last().method, "PATCH");
    EXPECT_EQ(last().path, "/api/rest/volume/13");
    EXPECT_EQ(last().body, R"({"description":"hello"})");
    EXPECT_EQ(session_.out.output, "Success\n");

    ParseNodePtr remove = grammar("delete", "/volume/{id}", "delete");
    run(*remove, {"-id", "13", "delete"});
    EXPECT_EQ(last().method, "DELETE");
    EXPECT_EQ(session_.out.output, "Success\n");

    // The object is gone: the server's messages, under a heading.
    EXPECT_EQ(failureOf<SilentServerException>([&] { run(*remove, {"-id", "13", "delete"}); }).second, 4);
    // Nothing may remain of the "Success" that the previous run printed: the error goes to the
    // other stream.
    EXPECT_EQ(session_.out.output, "");
    const std::string& err = session_.err.output;
    EXPECT_NE(err.find("Operation failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("The requested object does not exist."), std::string::npos) << err;
    EXPECT_NE(err.find("0x1004"), std::string::npos) << err;
}

TEST_F(ActionOnServer, AsynchronousActionsPrintTheirJob) {
    struct Case {
        const char* path;
        const char* method;
        const char* word;
        std::vector<std::string> words;
        // The path as the server logs it, with the id filled in and the query included.
        const char* sent;
    };
    const Case cases[] = {
        {"/volume", "post", "create", {"create", "-name", "later", "-async"}, "/api/rest/volume?is_async=true"},
        {"/volume/{id}",
         "patch",
         "set",
         {"-id", "2", "set", "-async", "-size", "9"},
         "/api/rest/volume/2?is_async=true"},
        {"/volume/{id}", "delete", "delete", {"-id", "3", "delete", "-async"}, "/api/rest/volume/3?is_async=true"},
    };
    // Counts along with the server, which numbers its jobs from 1. Each case must start exactly
    // one job, or the later cases expect the wrong number.
    int job = 0;
    for (const Case& c : cases) {
        ParseNodePtr command = grammar(c.word, c.path, c.method);
        run(*command, c.words);
        EXPECT_EQ(last().path, c.sent);
        EXPECT_EQ(session_.out.output, "jobId = job-" + std::to_string(++job) + "\nSuccess\n") << c.sent;
    }
}

TEST_F(ActionOnServer, RepliesThatAreNoJobOrNoMessage) {
    ParseNodePtr create = grammar("create", "/volume", "post");
    // A 202 whose "id" is no string is printed as any other reply.
    override("/api/rest/volume", R"({"status":202,"body":"{\"id\":5}"})");
    // The body is {"id":5}: a number, where a job's id would be a string.
    run(*create, {"create", "-name", "x"});
    EXPECT_EQ(session_.out.output.find("jobId"), std::string::npos) << session_.out.output;
    EXPECT_EQ(session_.out.output.rfind("Job\n", 0), 0u) << session_.out.output;

    // A success without a response record: "Success" alone, the body not shown.
    override("/api/rest/volume", R"({"status":200,"body":"{\"secret\":1}"})");
    run(*create, {"create", "-name", "x"});
    // Comparing the whole output also proves that the body's "secret" is not printed.
    EXPECT_EQ(session_.out.output, "Success\n");

    // Messages with and without a translation; elements without text skipped.
    override("/api/rest/volume", R"({"status":400,"body":"{\"messages\":[)"
                                 R"({\"code\":\"c1\",\"severity\":\"error\",\"message_l10n\":\"first\"},)"
                                 R"({\"code\":\"c2\",\"message\":\"second\"},5,{\"code\":\"c3\"}]}"})");
    EXPECT_EQ(failureOf<SilentServerException>([&] { run(*create, {"create", "-name", "x"}); }).second, 4);
    const std::string& err = session_.err.output;
    EXPECT_NE(err.find("first"), std::string::npos) << err;
    EXPECT_NE(err.find("second"), std::string::npos) << err;
    EXPECT_NE(err.find("c2"), std::string::npos) << err;
    // The element is dropped whole: without a text, its code is not printed either.
    EXPECT_EQ(err.find("c3"), std::string::npos) << err;

    // No message at all.
    override("/api/rest/volume", R"({"status":500,"body":"oops"})");
    // The body "oops" holds no messages, so the exception's own text must carry the status.
    EXPECT_EQ(failureOf<ServerException>([&] {
                  run(*create, {"create", "-name", "x"});
              }).first,
              "Request has failed on remote server.\nCause: the server answered with HTTP status 500.");
    // A documented reply that is no JSON is the server's fault.
    override("/api/rest/volume", R"({"status":201,"body":"{\"id\":"})");
    // The body is {"id": and breaks off there, so it cannot be parsed.
    EXPECT_EQ(failureOf<MalformedServerResponse>([&] { run(*create, {"create", "-name", "x"}); }).second, 4);
    // So is a job's reply that is no JSON; "Success" is not printed.
    session_.out.output.clear();
    override("/api/rest/volume", R"({"status":202,"body":"{\"id\":"})");
    EXPECT_EQ(failureOf<MalformedServerResponse>([&] { run(*create, {"create", "-name", "x"}); }).second, 4);
    EXPECT_EQ(session_.out.output, "");
    // An error status without a body: the request's own exception.
    override("/api/rest/volume", R"({"status":503,"body":""})");
    // Unlike the 500 above, whose body was "oops", the empty body leads to the exception type for
    // the status.
    EXPECT_THROW(run(*create, {"create", "-name", "x"}), Http503Exception);
}

// Both runs use one graph, so anything it kept from the first reply would show up in the second
// run's output.
TEST_F(ActionOnServer, ARunStartsFromAnEmptyReply) {
    ParseNodePtr create = grammar("create", "/volume", "post");
    run(*create, {"create", "-name", "first"});
    run(*create, {"create", "-name", "second"});
    EXPECT_EQ(session_.out.output.find("first"), std::string::npos) << session_.out.output;
    EXPECT_NE(session_.out.output.find("second"), std::string::npos) << session_.out.output;
}

}  // namespace
}  // namespace cli
