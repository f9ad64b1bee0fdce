// The schema cache on disk (index, body files, safe names, repairs), the
// schema request's handling of replies, and the login banner's lines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/http/httpTestSupport.h"
#include "e2e/testServer.h"
#include "exceptions.h"
#include "getLoginBanner.h"
#include "httpSchemaRequest.h"
#include "schemaIndex.h"

namespace cli {
namespace {

using test::filesIn;

std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// The checksum of `text` as the cache index keeps it.
std::string checksumText(const std::string& text) {
    utils::SchemaBodyChecksum sum;
    sum.feed(text.data(), text.size());
    return utils::SchemaBodyChecksum::text(sum.value());
}

class SchemaCache : public test::HttpFixture {
protected:
    std::shared_ptr<HttpSchemaRequest::Cache> open(bool noCache = false) {
        return std::make_shared<HttpSchemaRequest::Cache>(noCache);
    }
    std::string cacheFolder() const { return settings_ + "/cache"; }
};

// The body checksum is the 64-bit XXH3 hash of the bytes however they are
// fed; the values are those of the xxhsum tool ("xxhsum -H3").
TEST(SchemaBodyChecksum, IsTheXxh3HashOfTheBytesHoweverTheyAreFed) {
    std::string alphabet;
    for (int i = 0; i < 5000; ++i) alphabet += static_cast<char>('a' + i % 26);
    struct Case {
        std::string bytes;
        const char* text;
    } const cases[] = {
        {"", "xxh3:2d06800538d394c2"},
        {"abc", "xxh3:78af5f94892f3950"},
        {alphabet, "xxh3:eb0f5845c1ec4cc2"},
    };
    for (const Case& c : cases) {
        for (const std::size_t step : {std::size_t(1), std::size_t(7), std::size_t(256), c.bytes.size() + 1}) {
            utils::SchemaBodyChecksum sum;
            for (std::size_t at = 0; at < c.bytes.size(); at += step) {
                sum.feed(c.bytes.data() + at, std::min(step, c.bytes.size() - at));
            }
            EXPECT_EQ(utils::SchemaBodyChecksum::text(sum.value()), c.text) << c.bytes.size() << " by " << step;
            std::uint64_t kept = 0;
            EXPECT_EQ(utils::SchemaBodyChecksum::read(c.text, std::strlen(c.text), kept),
                      utils::SchemaBodyChecksum::Kept::value);
            EXPECT_EQ(kept, sum.value());
        }
    }
}

TEST_F(SchemaCache, FileNamesStayInsideTheFolderAndApart) {
    struct Case {
        const char* key;
        bool service;
        const char* name;
    };
    const Case cases[] = {
        {"127.0.0.1:443", false, "127.0.0.1%3A443"},
        {"127.0.0.1:8443", false, "127.0.0.1%3A8443"},
        {"127.0.0.1:443", true, "svc@127.0.0.1%3A443"},
        {"../../etc/passwd:443", false, "%2E.%2F..%2Fetc%2Fpasswd%3A443"},
        {"..:443", false, "%2E.%3A443"},
        {"http://h/x:80", false, "http%3A%2F%2Fh%2Fx%3A80"},
        {"a\\b:1", false, "a%5Cb%3A1"},
        {"::1:8443", false, "%3A%3A1%3A8443"},
        {"svc@h:1", false, "svc%40h%3A1"},
    };
    for (const Case& c : cases) {
        const std::string name = HttpSchemaRequest::Cache::fileName(c.key, c.service);
        EXPECT_EQ(name, c.name) << c.key;
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_NE(name, "..");
        EXPECT_NE(name[0], '.');
    }

    // Storing under such keys writes only inside the cache folder.
    auto cache = open();
    for (const Case& c : cases) cache->store(c.key, c.service, "Mon, 01 Jan 2024 00:00:00 GMT", bytes("{}"));
    std::set<std::string> expected{"config.json", "config.json.bak"};
    for (const Case& c : cases) expected.insert(c.name);
    EXPECT_EQ(filesIn(cacheFolder()), expected);
    EXPECT_EQ(filesIn(settings_), (std::set<std::string>{"cache"}));
}

// Runs that share the cache each opened its index before the others wrote:
// every run's entry survives, and a run's removal takes only its own.
TEST_F(SchemaCache, RunsAtTheSameTimeKeepEachOthersEntries) {
    std::vector<std::shared_ptr<HttpSchemaRequest::Cache>> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(open());
    for (int i = 0; i < 5; ++i) {
        runs[static_cast<std::size_t>(i)]->store("h" + std::to_string(i) + ":443", false,
                                                 "Mon, 01 Jan 2024 00:00:00 GMT", bytes("{\"n\": 1}"));
    }
    runs[2]->discard("h2:443", false);
    auto later = open();
    for (int i = 0; i < 5; ++i) {
        const std::string key = "h" + std::to_string(i) + ":443";
        const HttpSchemaRequest::Cache::Entry entry = later->lookup(key, false, false);
        EXPECT_EQ(entry.document != nullptr, i != 2) << key;
    }
    const std::set<std::string> files = filesIn(cacheFolder());
    EXPECT_EQ(files.count("config.json.tmp"), 0u);
    EXPECT_EQ(files.count("config.json"), 1u);
}

// Where the file system gives a file no second name (vfat answers a link with
// EPERM), the previous index is copied as the backup: every later store
// still reaches the index, and the backup is the index before it.
TEST_F(SchemaCache, TheIndexIsUpdatedWhereTheFileSystemHasNoSecondNames) {
    for (const char* fault : {"", "link/EPERM:*", "link/EXDEV:*", "link/EIO:*"}) {
        SCOPED_TRACE(fault);
        test::removeTree(cacheFolder());
        if (*fault != '\0') ::setenv("HALV_TEST_FILE_FAULT", fault, 1);
        for (int i = 0; i < 3; ++i) {
            open()->store("h" + std::to_string(i) + ":443", false, "Mon, 01 Jan 2024 00:00:00 GMT",
                          bytes("{\"n\": 1}"));
        }
        ::unsetenv("HALV_TEST_FILE_FAULT");
        // A link that fails otherwise (EIO) leaves the index as it was after
        // its first write, as before.
        const int stored = std::string(fault) == "link/EIO:*" ? 1 : 3;
        auto later = open();
        for (int i = 0; i < 3; ++i) {
            const std::string key = "h" + std::to_string(i) + ":443";
            EXPECT_EQ(later->lookup(key, false, false).document != nullptr, i < stored) << key;
        }
        const std::string backup = test::readFile(cacheFolder() + "/config.json.bak");
        if (stored == 3) {
            EXPECT_NE(backup.find("h1:443"), std::string::npos) << backup;
            EXPECT_EQ(backup.find("h2:443"), std::string::npos) << backup;
        }
        const std::set<std::string> files = filesIn(cacheFolder());
        EXPECT_EQ(files.count("config.json.tmp"), stored == 3 ? 0u : 1u);
    }
}

TEST_F(SchemaCache, StoreLookupAndServiceModeSideBySide) {
    {
        auto cache = open();
        cache->store("h:443", false, "Mon, 01 Jan 2024 00:00:00 GMT", bytes("{\"a\": 1}"));
        cache->store("h:443", true, "Tue, 02 Jan 2024 00:00:00 GMT", bytes("{\"b\": 2}"));
        // Nothing is stored without a Last-Modified text or a key.
        cache->store("other:1", false, "", bytes("{}"));
        cache->store("", false, "x", bytes("{}"));
    }
    EXPECT_EQ(test::readFile(cacheFolder() + "/config.json"),
              "{\n    \"h:443\": {\n        \"Last-Modified\": \"Mon, 01 Jan 2024 00:00:00 GMT\",\n"
              "        \"Checksum\": \"" +
                  checksumText("{\"a\": 1}") +
                  "\",\n"
                  "        \"Last-Modified-Svc\": \"Tue, 02 Jan 2024 00:00:00 GMT\",\n"
                  "        \"Checksum-Svc\": \"" +
                  checksumText("{\"b\": 2}") + "\"\n    }\n}");
    auto cache = open();
    auto normal = cache->lookup("h:443", false);
    ASSERT_TRUE(normal.document);
    EXPECT_EQ(normal.lastModified, "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ((*normal.document)["a"].GetInt(), 1);
    auto service = cache->lookup("h:443", true);
    ASSERT_TRUE(service.document);
    EXPECT_EQ((*service.document)["b"].GetInt(), 2);
    EXPECT_FALSE(cache->lookup("other:1", false).document);
    EXPECT_FALSE(cache->lookup("h:444", false).document);
}

TEST_F(SchemaCache, BrokenEntriesAreDroppedAndBrokenIndexReplaced) {
    {
        auto cache = open();
        cache->store("h:1", false, "A", bytes("not json"));
        cache->store("h:2", false, "B", bytes("{}"));
    }
    {
        auto cache = open();
        // A body that does not parse removes its key from the index.
        EXPECT_FALSE(cache->lookup("h:1", false).document);
        EXPECT_FALSE(cache->index()["h:1"].HasMember("Last-Modified"));
        // A body removed by hand does the same.
        ASSERT_EQ(std::remove((cacheFolder() + "/h%3A2").c_str()), 0);
        EXPECT_FALSE(cache->lookup("h:2", false).document);
        EXPECT_FALSE(cache->index()["h:2"].HasMember("Last-Modified"));
    }
    // An index that is not JSON counts as empty; the next store writes a
    // fresh one and keeps the broken file as the backup.
    test::writeFile(cacheFolder() + "/config.json", "{broken");
    {
        auto cache = open();
        EXPECT_TRUE(cache->index().ObjectEmpty());
        cache->store("h:3", false, "C", bytes("{}"));
    }
    EXPECT_EQ(test::readFile(cacheFolder() + "/config.json.bak"), "{broken");
    EXPECT_NE(test::readFile(cacheFolder() + "/config.json").find("\"h:3\""), std::string::npos);
    EXPECT_FALSE(test::exists(cacheFolder() + "/config.json.tmp"));

    // A member that is not an object is removed.
    test::writeFile(cacheFolder() + "/config.json", "{\"h:4\": 5}");
    {
        auto cache = open();
        EXPECT_FALSE(cache->lookup("h:4", false).document);
        EXPECT_FALSE(cache->index().HasMember("h:4"));
    }
}

TEST_F(SchemaCache, NoCacheReadsAndWritesNothing) {
    auto cache = open(true);
    cache->store("h:1", false, "A", bytes("{}"));
    EXPECT_FALSE(cache->lookup("h:1", false).document);
    EXPECT_FALSE(test::exists(cacheFolder()));
}

class SchemaRequestReplies : public test::HttpFixture {
protected:
    void SetUp() override {
        test::HttpFixture::SetUp();
        makeRequest({"-d", "h", "-u", "u", "-p", "p"});
        cache_ = std::make_shared<HttpSchemaRequest::Cache>(false);
        schema_.reset(new HttpSchemaRequest(cache_, false, *connection_, *request_));
    }
    void feed(const std::string& text) { schema_->onResponseData(text.data(), text.size()); }
    void lastModified(const std::string& value) {
        const std::string name = "Last-Modified";
        schema_->onResponseHeader(name.data(), name.data() + name.size(), value.data(), value.data() + value.size());
    }

    std::shared_ptr<HttpSchemaRequest::Cache> cache_;
    std::unique_ptr<HttpSchemaRequest> schema_;
};

TEST_F(SchemaRequestReplies, RefusedLoginCarriesTheServersMessage) {
    feed("{\"messages\": [{\"code\": \"0x1\", \"severity\": \"error\", \"message_l10n\": \"Account locked.\"}]}");
    try {
        schema_->onRequestComplete(401);
        ADD_FAILURE() << "no exception";
    } catch (const AuthenticateException& e) {
        EXPECT_STREQ(e.what(), "Account locked.");
        EXPECT_EQ(e.code, 7);
    }
}

TEST_F(SchemaRequestReplies, RepliesWithoutAMessageAreLeftToTheRequest) {
    for (const char* body : {"", "[]", "{\"messages\": []}", "{\"messages\": [{\"message_l10n\": 5}]}", "nope"}) {
        schema_.reset(new HttpSchemaRequest(cache_, false, *connection_, *request_));
        feed(body);
        EXPECT_FALSE(schema_->onRequestComplete(401)) << body;
    }
    EXPECT_FALSE(schema_->onRequestComplete(500));
    // So is a 304 that answers no conditional request: there is no copy it
    // could refer to.
    EXPECT_FALSE(schema_->onRequestComplete(304));
}

TEST_F(SchemaRequestReplies, ABodyWithoutLastModifiedIsNotCached) {
    feed("{\"swagger\": \"2.0\"}");
    EXPECT_TRUE(schema_->onRequestComplete(200));
    EXPECT_FALSE(test::exists(settings_ + "/cache/h%3A443"));

    schema_.reset(new HttpSchemaRequest(cache_, false, *connection_, *request_));
    lastModified("Mon, 01 Jan 2024 00:00:00 GMT");
    feed("{\"swagger\": \"2.0\"}");
    EXPECT_TRUE(schema_->onRequestComplete(200));
    EXPECT_EQ(test::readFile(settings_ + "/cache/h%3A443"), "{\"swagger\": \"2.0\"}");
}

// Only an HTTP date (in any of its three forms) is kept as the body's date
// to be sent back as "If-Modified-Since": any other text, a huge one or one
// with a line break included, leaves the body uncached.
TEST_F(SchemaRequestReplies, OnlyAnHttpDateIsKeptAsTheDate) {
    struct Case {
        std::string value;
        bool kept;
    } const cases[] = {
        {"Mon, 01 Jan 2024 00:00:00 GMT", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"Wed, 31 Dec 2031 23:59:60 GMT", true},
        {"", false},
        {"yesterday", false},
        {"Mon, 01 Jan 2024 00:00:00 GMT" + std::string(70000, ' '), false},
        {"Mon, 01 Jan 2024 00:00:00 GMT\r\nX: y", false},
        {"Mon, 01 Jan 2024 00:00:00 UTC", false},
        {"Mon, 32 Jan 2024 00:00:00 GMT", false},
        {"Mon, 01 Jan 2024 24:00:00 GMT", false},
        {"Mon, 01 Foo 2024 00:00:00 GMT", false},
        {"Mon 01 Jan 2024 00:00:00 GMT", false},
        {"Sun Nov 6 08:49:37 1994", false},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        EXPECT_EQ(HttpSchemaRequest::isHttpDate(c.value), c.kept);
        cache_->discard("h:443", false);
        schema_.reset(new HttpSchemaRequest(cache_, false, *connection_, *request_));
        lastModified(c.value);
        feed("{\"swagger\": \"2.0\"}");
        EXPECT_TRUE(schema_->onRequestComplete(200));
        EXPECT_EQ(test::exists(settings_ + "/cache/h%3A443"), c.kept);
    }
    // A text kept by an earlier version that no HTTP date is as long as is
    // dropped with its body, never sent.
    cache_->store("h:443", false, std::string(70000, 'x'), bytes("{}"));
    EXPECT_FALSE(cache_->lookup("h:443", false).document);
    EXPECT_FALSE(test::exists(settings_ + "/cache/h%3A443"));
}

// A schema reply that is not JSON is the server's fault (exit code 4), and
// the message says where the parse stopped, of how many bytes, and why.
TEST_F(SchemaRequestReplies, OnlyABodyThatParsesIsCached) {
    const std::string notJson = "The REST schema of the storage system is not valid JSON. ";
    const std::string tooDeep = "The REST schema of the storage system is nested more than 512 levels deep";
    struct Case {
        std::string body;
        std::string message;  // the exception's text starts with it
    };
    const Case cases[] = {
        {"", notJson + "At byte 0 of 0: The document is empty."},
        {"<html>Not found</html>", notJson + "At byte 0 of 22: Invalid value."},
        {"{\"swagger\": ", notJson + "At byte 12 of 12: Invalid value."},
        {"{\"swagger\": \"2.0\", \"paths\": {\"/a\": {",
         notJson + "At byte 36 of 36: Missing a name for object member."},
        {"{\"swagger\": \"2.0\"} {}", notJson + "At byte 19 of 21: The document root must not follow by other values."},
        // A NUL byte ends no text: what follows it is more of the schema.
        {std::string("{\"swagger\": \"2.0\"}\0{}", 21),
         notJson +
             "At byte 18 of 21: The text goes on after a NUL byte here, which JSON has only escaped in a string."},
        // Nesting far past any real schema: refused before it can exhaust the stack.
        {std::string(10000, '[') + std::string(10000, ']'), tooDeep + " (at byte 512 of 20000)."},
        {std::string(150000, '[') + std::string(150000, ']'), tooDeep + " (at byte 512 of 300000)."},
        {std::string(513, '[') + std::string(513, ']'), tooDeep + " (at byte 512 of 1026)."},
    };
    for (const Case& c : cases) {
        schema_.reset(new HttpSchemaRequest(cache_, false, *connection_, *request_));
        lastModified("Mon, 01 Jan 2024 00:00:00 GMT");
        feed(c.body);
        try {
            schema_->onRequestComplete(200);
            ADD_FAILURE() << "no exception";
        } catch (const ServerException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_EQ(e.code, 4);
        }
        EXPECT_FALSE(test::exists(settings_ + "/cache/h%3A443"));
        EXPECT_FALSE(cache_->lookup("h:443", false).document);
        EXPECT_EQ(filesIn(settings_ + "/cache"), std::set<std::string>{}) << "a partial file stayed";
    }
    // 512 levels are a document.
    schema_.reset(new HttpSchemaRequest(cache_, false, *connection_, *request_));
    lastModified("Mon, 01 Jan 2024 00:00:00 GMT");
    feed(std::string(512, '[') + std::string(512, ']'));
    EXPECT_TRUE(schema_->onRequestComplete(200));
    EXPECT_TRUE(cache_->lookup("h:443", false).document);
}

TEST_F(SchemaRequestReplies, ABodyAboveTheLimitIsRefused) {
    std::string chunk(1024 * 1024, ' ');
    std::uint64_t fed = 0;
    bool refused = false;
    while (fed <= HttpSchemaRequest::sizeLimit) {
        if (!schema_->onResponseData(chunk.data(), chunk.size())) {
            refused = true;
            break;
        }
        fed += chunk.size();
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(fed, HttpSchemaRequest::sizeLimit);
}

TEST_F(SchemaRequestReplies, ADeeplyNestedCacheEntryIsDroppedNotParsedOnEveryRun) {
    cache_->store("h:443", false, "A", bytes(std::string(200000, '[') + std::string(200000, ']')));
    EXPECT_FALSE(cache_->lookup("h:443", false).document);
    // The entry is gone from the index, so later runs download again.
    const rapidjson::Value& entry = cache_->index()["h:443"];
    EXPECT_FALSE(entry.HasMember("Last-Modified"));
}

// A schema of several MiB: its cache file is written in more than one piece.
std::string largeSchema() {
    std::string text =
        R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest","paths":{)"
        R"("/a":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/d0"}}}}}},)"
        R"("definitions":{)";
    for (int i = 0; i < 40000; ++i) {
        if (i != 0) text += ",";
        text += "\"d" + std::to_string(i) + R"(":{"type":"object","description":")" + std::string(64, 'x') +
                R"(","properties":{"n":{"$ref":"#/definitions/d)" + std::to_string((i + 1) % 40000) + "\"}}}";
    }
    return text + "}}";
}

// The control request that makes the server answer with `schema`, in chunks
// without its length or in one piece with it.
std::string schemaControl(const std::string& schema, bool chunked) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("schema_body");
    writer.String(schema.c_str(), static_cast<rapidjson::SizeType>(schema.size()));
    writer.Key("schema_chunked");
    writer.Bool(chunked);
    writer.EndObject();
    return buffer.GetString();
}

// `text` as a JSON string.
std::string jsonQuoted(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

// A schema as fetched: the document as text and the references found.
std::string describe(const DeferredSchema& schema) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    schema.document.Accept(writer);
    std::string text = buffer.GetString();
    for (const auto& reference : schema.references) text += "|" + std::to_string(reference.first) + reference.second;
    return text;
}

// The schema as parseSchemaDeferred gives it from the whole text in memory.
std::string parsedInMemory(const std::string& text) {
    rapidjson::Document document;
    SchemaReferences references;
    if (!utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok()) return std::string();
    return describe(DeferredSchema{document, references});
}

class SchemaFromServer : public test::HttpFixture {};

TEST_F(SchemaFromServer, ALargeBodyIsCachedWholeAndAReadAheadGivesWhatTheRequestReads) {
    test::TestServer server(root_, test::randomText("pw-"));
    ASSERT_GT(server.port(), 0);
    makeRequest(
        {"-d", "http://127.0.0.1", "-port", std::to_string(server.port()), "-u", "admin", "-p", server.password()});
    const std::string text = largeSchema();
    ASSERT_GT(text.size(), 4u * 1024 * 1024);
    const std::string key = HttpSchemaRequest::cacheKeyOf(*connection_);
    const std::string name = HttpSchemaRequest::Cache::fileName(key, false);
    const std::string other = R"({"swagger":"2.0","info":{"version":"9.9.9"}})";
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "in chunks" : "with its length");
        ASSERT_TRUE(server.control(schemaControl(text, chunked)));
        std::string downloaded;
        {
            auto cache = std::make_shared<HttpSchemaRequest::Cache>(false);
            cache->discard(key, false);
            HttpSchemaRequest schema(cache, false, *connection_, *request_);
            downloaded = describe(schema.fetchDeferred());
        }
        EXPECT_NE(downloaded.find("\"version\":\"3.6.0\""), std::string::npos);
        // Parsed as it arrived (with its length: from its cache file) as the
        // whole text is parsed.
        EXPECT_EQ(downloaded, parsedInMemory(text));
        EXPECT_EQ(test::readFile(settings_ + "/cache/" + name), text);
        // The download left the body's index beside it; the reads below take it.
        EXPECT_TRUE(test::exists(settings_ + "/cache/" + HttpSchemaRequest::Cache::indexFileName(key, false)));
        // No piece of the body was left beside it.
        for (const std::string& file : filesIn(settings_ + "/cache"))
            EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;

        // The cached copy, answered 304, whether it was read ahead of the
        // request or not; a read of another destination or kind is dropped.
        struct Ahead {
            const char* name;
            std::string key;
            bool definitionsAsText;
        };
        const Ahead aheads[] = {{"none", "", true},
                                {"this destination", key, true},
                                {"another destination", "h:1", true},
                                {"a whole parse", key, false}};
        for (const Ahead& ahead : aheads) {
            SCOPED_TRACE(ahead.name);
            auto cache = std::make_shared<HttpSchemaRequest::Cache>(false);
            cache->store("h:1", false, "A", bytes(other));
            if (!ahead.key.empty()) cache->readAhead(ahead.key, false, ahead.definitionsAsText);
            server.clearLog();
            HttpSchemaRequest schema(cache, false, *connection_, *request_);
            EXPECT_EQ(describe(schema.fetchDeferred()), downloaded);
            const auto sent = server.requestsTo("/api/rest/openapi.json");
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_TRUE(sent[0].has("if-modified-since"));
        }
        EXPECT_EQ(test::readFile(settings_ + "/cache/" + name), text);
        EXPECT_EQ(test::readFile(settings_ + "/cache/" + HttpSchemaRequest::Cache::fileName("h:1", false)), other);
    }
    request_.reset();
}

// A newer schema whose download breaks off half-way is no schema of the
// run: the copy cached before stays, with its own index, and nothing of the
// broken body is kept or indexed; the whole download later replaces both.
TEST_F(SchemaFromServer, ADownloadCutShortKeepsTheCachedCopyAndItsIndex) {
    test::TestServer server(root_, test::randomText("pw-"));
    ASSERT_GT(server.port(), 0);
    makeRequest(
        {"-d", "http://127.0.0.1", "-port", std::to_string(server.port()), "-u", "admin", "-p", server.password()});
    const std::string key = HttpSchemaRequest::cacheKeyOf(*connection_);
    const std::string body = settings_ + "/cache/" + HttpSchemaRequest::Cache::fileName(key, false);
    const std::string index = settings_ + "/cache/" + HttpSchemaRequest::Cache::indexFileName(key, false);
    const std::string before =
        R"({"swagger":"2.0","info":{"version":"3.6.0"},"definitions":{"old":{"type":"string"}}})";
    const std::string after = largeSchema();
    const auto download = [&]() {
        auto cache = std::make_shared<HttpSchemaRequest::Cache>(false);
        HttpSchemaRequest schema(cache, false, *connection_, *request_);
        return describe(schema.fetchDeferred());
    };
    // What a run whose copy the server holds current reads from the cache.
    const auto cached = [&]() {
        HttpSchemaRequest::Cache cache(false);
        HttpSchemaRequest::Cache::Entry entry = cache.lookup(key, false, true);
        return entry.document ? describe(DeferredSchema{*entry.document, entry.references}) : std::string();
    };
    ASSERT_TRUE(server.control(schemaControl(before, false)));
    EXPECT_EQ(download(), parsedInMemory(before));
    ASSERT_TRUE(test::exists(index));
    const std::string indexBefore = test::readFile(index);

    // Cut in the first piece the client writes, and far beyond it.
    for (const std::size_t cutAt : {std::size_t(1000), after.size() * 3 / 4}) {
        SCOPED_TRACE(cutAt);
        ASSERT_TRUE(server.control(R"({"schema_body":)" + jsonQuoted(after) +
                                   R"(,"schema_last_modified":"Fri, 01 Jan 2100 00:00:00 GMT","schema_cut_at":)" +
                                   std::to_string(cutAt) + "}"));
        EXPECT_ANY_THROW(download());
        EXPECT_EQ(test::readFile(body), before);
        EXPECT_EQ(test::readFile(index), indexBefore);
        EXPECT_EQ(cached(), parsedInMemory(before));
        for (const std::string& file : filesIn(settings_ + "/cache"))
            EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
    }

    ASSERT_TRUE(server.control(R"({"schema_cut_at":null})"));
    const std::string whole = parsedInMemory(after);
    EXPECT_EQ(download(), whole);
    EXPECT_EQ(test::readFile(body), after);
    EXPECT_EQ(cached(), whole);
    request_.reset();
}

// A body the cache folder cannot take (here: past the largest file the
// process may write) is still the schema of the run, and nothing of it stays
// in the folder.
TEST_F(SchemaFromServer, ABodyThatCannotBeWrittenIsParsedAndNotKept) {
    test::TestServer server(root_, test::randomText("pw-"));
    ASSERT_GT(server.port(), 0);
    makeRequest(
        {"-d", "http://127.0.0.1", "-port", std::to_string(server.port()), "-u", "admin", "-p", server.password()});
    const std::string text = largeSchema();
    const std::string key = HttpSchemaRequest::cacheKeyOf(*connection_);
    const std::string expected = parsedInMemory(text);
    ASSERT_NE(expected, "");
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "in chunks" : "with its length");
        ASSERT_TRUE(server.control(schemaControl(text, chunked)));
        auto cache = std::make_shared<HttpSchemaRequest::Cache>(false);
        std::string downloaded;
        {
            // A write past the limit fails with EFBIG instead of a signal.
            struct rlimit saved {};
            ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
            struct rlimit small = saved;
            small.rlim_cur = 1024 * 1024;
            void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            HttpSchemaRequest schema(cache, false, *connection_, *request_);
            try {
                downloaded = describe(schema.fetchDeferred());
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, previous);
        }
        EXPECT_EQ(downloaded, expected);
        EXPECT_FALSE(test::exists(settings_ + "/cache/" + HttpSchemaRequest::Cache::fileName(key, false)));
        for (const std::string& file : filesIn(settings_ + "/cache"))
            EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
    }
    request_.reset();
}

// A schema with every kind of top-level member: texts (definitions, paths,
// tags, categories), parsed values with numbers, escapes and a repeated
// member, and an empty object.
const char indexedSchema[] =
    R"({"swagger":"2.0","info":{"version":"3.6.0","x-ratio":0.1,"x-big":12345678901234567890,"x-neg":-7},)"
    R"("basePath":"/api/rest","tags":[{"name":"/a","description":"A"}],)"
    R"("x-categories":{"S":{"description":"s","tags":["/a"]}},)"
    R"("parameters":{"p":{"name":"p","in":"query","type":"number","maximum":1.7976931348623157e308}},)"
    R"("paths":{"/a":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/d0"}}}}},)"
    R"("/b\u00e9\n":{"get":{"responses":{"200":{"description":"OK"}}}}},)"
    R"("definitions":{"d0":{"type":"object","properties":{"n":{"$ref":"#/definitions/d1"}}},"d1":{"type":"string"}},)"
    R"("definitions":{"ignored":{"type":"string"}},"paths":{}})";

std::string describe(const rapidjson::Value& document, const SchemaReferences& references) {
    return describe(DeferredSchema{document, references});
}

class SchemaIndex : public SchemaCache {
protected:
    static constexpr const char* key = "h:1";
    std::string bodyPath() const { return cacheFolder() + "/" + HttpSchemaRequest::Cache::fileName(key, false); }
    std::string indexPath() const { return cacheFolder() + "/" + HttpSchemaRequest::Cache::indexFileName(key, false); }
    // The cached schema of `key` as a run reads it, or "" when none is read.
    std::string read() {
        auto entry = open()->lookup(key, false, true);
        return entry.document ? describe(*entry.document, entry.references) : std::string();
    }
    static std::string parsed(const std::string& text) {
        rapidjson::Document document;
        SchemaReferences references;
        if (!utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok()) return std::string();
        return describe(document, references);
    }
};

TEST_F(SchemaIndex, StandsInForTheParseAndIsRebuiltWhenDamagedOrForeign) {
    const std::string text = indexedSchema;
    const std::string whole = parsed(text);
    ASSERT_NE(whole, "");
    open()->store(key, false, "A", bytes(text));
    // A body without an index (as an earlier version left it) is parsed whole
    // and its index made.
    EXPECT_FALSE(test::exists(indexPath()));
    EXPECT_EQ(read(), whole);
    ASSERT_TRUE(test::exists(indexPath()));
    const std::string good = test::readFile(indexPath());
    EXPECT_EQ(read(), whole);
    EXPECT_EQ(test::readFile(indexPath()), good);

    // With the index the body is not parsed: a body of the same length and
    // validator whose last byte no longer closes it (stored with its own
    // checksum) still gives the schema through the first body's index, and
    // fails without it.
    std::string unclosed = text;
    unclosed.back() = ' ';
    open()->store(key, false, "A", bytes(unclosed));
    test::writeFile(indexPath(), good);
    EXPECT_EQ(read(), whole);
    ASSERT_EQ(std::remove(indexPath().c_str()), 0);
    EXPECT_EQ(read(), "");
    open()->store(key, false, "A", bytes(text));

    // A damaged or foreign index is never used: the schema is the body's
    // and the index is made again from it.
    std::string foreign;
    {
        const std::string other = R"({"swagger":"2.0","info":{"version":"9.9.9"},"basePath":"/x","definitions":{}})";
        rapidjson::Document document;
        SchemaReferences references;
        ASSERT_TRUE(utils::parseSchemaDeferred(document, references, other.data(), other.size()).ok());
        foreign = utils::encodeSchemaIndex(document, references, other.data(), other.size(), "A");
        ASSERT_NE(foreign, "");
    }
    auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        return bytes;
    };
    const struct {
        const char* what;
        std::string bytes;
    } damages[] = {
        {"empty", ""},
        {"cut to its header", good.substr(0, 12)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"without its last byte", good.substr(0, good.size() - 1)},
        {"with a byte more", good + "x"},
        {"a byte of its format changed", flipped(8)},
        {"a byte of a place changed", flipped(good.size() / 2)},
        {"its checksum changed", flipped(good.size() - 1)},
        {"another schema's", foreign},
        {"not an index at all", text},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        test::writeFile(indexPath(), damage.bytes);
        EXPECT_EQ(read(), whole);
        EXPECT_EQ(test::readFile(indexPath()), good);
    }
    // A link in the index's place is neither read nor written through: it
    // is replaced.
    ASSERT_EQ(std::remove(indexPath().c_str()), 0);
    const std::string elsewhere = settings_ + "/elsewhere";
    test::writeFile(elsewhere, "x");
    ASSERT_EQ(::symlink(elsewhere.c_str(), indexPath().c_str()), 0);
    EXPECT_EQ(read(), whole);
    EXPECT_EQ(fs::pathKind(indexPath()), fs::PathKind::regular);
    EXPECT_EQ(test::readFile(indexPath()), good);
    EXPECT_EQ(test::readFile(elsewhere), "x");
}

// A body changed on disk after it was stored (a crash that left zeros, a
// byte flipped), or one whose entry has no checksum to tell, is never used,
// index or not: it is dropped with its index, so that the run downloads the
// schema again, and the body stored then is used.
TEST_F(SchemaIndex, ABodyThatDoesNotMatchItsChecksumIsDroppedWithItsIndex) {
    const std::string text = indexedSchema;
    const std::string whole = parsed(text);
    ASSERT_NE(whole, "");
    std::string sameLength = text;
    sameLength.replace(sameLength.find("3.6.0"), 5, "3.6.1");
    std::string notJson = text;
    notJson[text.size() / 2] = '\x01';
    // The index member as a run changes it.
    const auto editEntry = [&](const std::function<void(rapidjson::Value&, rapidjson::Document&)>& change) {
        rapidjson::Document index;
        const std::string file = test::readFile(cacheFolder() + "/config.json");
        ASSERT_FALSE(index.Parse(file.c_str()).HasParseError());
        change(index[key], index);
        rapidjson::StringBuffer out;
        rapidjson::Writer<rapidjson::StringBuffer> writer(out);
        index.Accept(writer);
        test::writeFile(cacheFolder() + "/config.json", out.GetString());
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"zeros of the same size", [&] { test::writeFile(bodyPath(), std::string(text.size(), '\0')); }},
        {"one byte changed, still JSON", [&] { test::writeFile(bodyPath(), sameLength); }},
        {"one byte changed, not JSON", [&] { test::writeFile(bodyPath(), notJson); }},
        {"a zero byte more", [&] { test::writeFile(bodyPath(), text + std::string(1, '\0')); }},
        {"cut by one byte", [&] { test::writeFile(bodyPath(), text.substr(0, text.size() - 1)); }},
        // A run ended after the body was moved into place, before the index
        // took its checksum: the new body, the old checksum.
        {"another body, the old checksum", [&] { test::writeFile(bodyPath(), "{\"swagger\":\"2.0\"}"); }},
        // Stored by an earlier version, which kept no checksum.
        {"no checksum",
         [&] { editEntry([](rapidjson::Value& entry, rapidjson::Document&) { entry.RemoveMember("Checksum"); }); }},
        {"a checksum that is no checksum",
         [&] {
             editEntry([](rapidjson::Value& entry, rapidjson::Document& index) {
                 entry["Checksum"].SetString("not hexadecimal!", index.GetAllocator());
             });
         }},
        // Stored by an earlier version, whose checksum (16 digits of
        // another hash) this one cannot check: the digits here are even
        // those of this body's hash.
        {"the checksum of an earlier version",
         [&] {
             editEntry([](rapidjson::Value& entry, rapidjson::Document& index) {
                 const std::string kept = entry["Checksum"].GetString();
                 ASSERT_EQ(kept.rfind("xxh3:", 0), 0u) << kept;
                 entry["Checksum"].SetString(kept.substr(5).c_str(), index.GetAllocator());
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open()->store(key, false, "A", bytes(text));
        ASSERT_EQ(read(), whole);
        ASSERT_TRUE(test::exists(indexPath()));
        c.damage();
        EXPECT_EQ(read(), "");
        EXPECT_FALSE(test::exists(bodyPath()));
        EXPECT_FALSE(test::exists(indexPath()));
        const auto after = open();
        const rapidjson::Value& entry = after->index()[key];
        EXPECT_FALSE(entry.HasMember("Last-Modified"));
        EXPECT_FALSE(entry.HasMember("Checksum"));
    }
    // The service-mode body of the same key has its own checksum.
    auto cache = open();
    cache->store(key, true, "S", bytes(text));
    cache->store(key, false, "A", bytes(text));
    test::writeFile(cacheFolder() + "/" + HttpSchemaRequest::Cache::fileName(key, true), sameLength);
    EXPECT_FALSE(open()->lookup(key, true, true).document);
    EXPECT_EQ(read(), whole);
}

// The index file of a large schema (written in many pieces, its checksum
// taken on the way) holds the bytes of the index encoded whole, and reads
// back as the parse.
TEST_F(SchemaIndex, TheFileOfALargeSchemaIsItsIndex) {
    const std::string text = largeSchema();
    rapidjson::Document document;
    SchemaReferences references;
    ASSERT_TRUE(utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok());
    const std::string encoded = utils::encodeSchemaIndex(document, references, text.data(), text.size(), "V");
    ASSERT_GT(encoded.size(), 1024u * 1024);
    const auto cache = open();
    utils::writeSchemaIndexFile(cache->folder(), "large.index", document, references, text.data(), text.size(), "V");
    const std::string written = test::readFile(cacheFolder() + "/large.index");
    EXPECT_EQ(written.size(), encoded.size());
    EXPECT_TRUE(written == encoded);
    rapidjson::Document decoded;
    SchemaReferences found;
    ASSERT_TRUE(
        utils::decodeSchemaIndex(written.data(), written.size(), "V", text.data(), text.size(), decoded, found));
    EXPECT_EQ(describe(decoded, found), describe(document, references));
}

TEST_F(SchemaIndex, AnIndexOfAnotherValidatorOrLengthIsNotUsed) {
    const std::string text = indexedSchema;
    open()->store(key, false, "A", bytes(text));
    ASSERT_NE(read(), "");
    const std::string stale = test::readFile(indexPath());
    // The same length, another schema and validator; then the first
    // validator, its texts one byte further on.
    std::string sameLength = text;
    sameLength.replace(sameLength.find("3.6.0"), 5, "3.7.0");
    const std::string shifted = "{ " + text.substr(1);
    const struct {
        const char* what;
        std::string body;
        const char* validator;
    } changes[] = {{"another validator", sameLength, "B"}, {"another length", shifted, "A"}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        open()->store(key, false, change.validator, bytes(change.body));
        // Storing a body drops the index of the one before it.
        EXPECT_FALSE(test::exists(indexPath()));
        test::writeFile(indexPath(), stale);
        EXPECT_EQ(read(), parsed(change.body));
        EXPECT_NE(test::readFile(indexPath()), stale);
        EXPECT_EQ(read(), parsed(change.body));
    }
}

struct BannerCase {
    const char* reply;
    const char* printed;
};

class Banner : public test::HttpFixture {};

TEST_F(Banner, LinesAndSwitch) {
    makeRequest({"-d", "h", "-u", "u", "-p", "p"});
    const BannerCase cases[] = {
        {"{\"banner_text\": \"one\\ntwo\", \"is_enabled\": true}", "one\ntwo\n"},
        {"{\"banner_text\": \"one\\n\", \"is_enabled\": true}", "one\n"},
        {"{\"banner_text\": \"one\\n\\nthree\", \"is_enabled\": true}", "one\n\nthree\n"},
        // Lines ended as on Windows: the carriage return before a line feed
        // ends the line with it.
        {"{\"banner_text\": \"one\\r\\ntwo\\r\\n\\r\\nfour\\r\", \"is_enabled\": true}", "one\ntwo\n\nfour\\u000D\n"},
        {"{\"banner_text\": \"\", \"is_enabled\": true}", ""},
        {"{\"banner_text\": \"off\", \"is_enabled\": false}", ""},
        {"{\"banner_text\": \"text\", \"is_enabled\": \"true\"}", ""},
        {"{\"banner_text\": 5, \"is_enabled\": true}", ""},
        {"[\"one\"]", ""},
        // The banner is the server's text: its controls (a NUL too, the text
        // after it kept, a carriage return that would overwrite the line, a
        // screen clear, a window title ended by BEL, a C1 control sequence
        // introducer) and a right-to-left override are shown escaped; tabs
        // stay.
        {"{\"banner_text\": \"a\\u0000b\", \"is_enabled\": true}", "a\\u0000b\n"},
        {"{\"banner_text\": \"Keep\\tout\\rsafe\\n\\u001b[2J\\u001b]0;owned\\u0007\\u009b31m\\u202eexe\", "
         "\"is_enabled\": true}",
         "Keep\tout\\u000Dsafe\n\\u001B[2J\\u001B]0;owned\\u0007\\u009B31m\\u202Eexe\n"},
    };
    for (const BannerCase& c : cases) {
        test::RecordingStream out(false, 0);
        GetLoginBanner banner(*request_, out);
        const std::string reply = c.reply;
        ASSERT_TRUE(banner.onResponseData(reply.data(), reply.size()));
        const bool accepted = banner.onRequestComplete(200);
        EXPECT_EQ(out.output, c.printed) << c.reply;
        EXPECT_TRUE(accepted);
    }
    // A reply that is not JSON holds no banner and ends nothing: text that
    // is not UTF-8, a cut one, one nested past the limit (which would
    // exhaust the stack), and one that goes on after a NUL byte.
    for (const std::string& reply :
         {std::string("not json"), std::string("{\"banner_text\": \"\xFF\", \"is_enabled\": true}"),
          std::string("{\"banner_text\": \"one"), std::string(150000, '[') + std::string(150000, ']'),
          std::string("{\"banner_text\": \"one\", \"is_enabled\": true}\0\xFF\xFE", 45)}) {
        test::RecordingStream out(false, 0);
        GetLoginBanner banner(*request_, out);
        ASSERT_TRUE(banner.onResponseData(reply.data(), reply.size()));
        EXPECT_TRUE(banner.onRequestComplete(200)) << reply.substr(0, 40);
        EXPECT_EQ(out.output, "");
    }
    GetLoginBanner failed(*request_, output_);
    EXPECT_FALSE(failed.onRequestComplete(404));
}

TEST_F(Banner, RequestAgainstTheServer) {
    test::TestServer server(root_, test::randomText("pw-"));
    ASSERT_GT(server.port(), 0);
    makeRequest(
        {"-d", "http://127.0.0.1", "-port", std::to_string(server.port()), "-u", "admin", "-p", server.password()});
    test::RecordingStream out(false, 0);
    GetLoginBanner banner(*request_, out);
    banner.request();
    EXPECT_EQ(out.output, "Authorised use only.\nActivity on this system is logged.\n");
    EXPECT_EQ(banner.banner(), "Authorised use only.\nActivity on this system is logged.");
    ASSERT_TRUE(server.control("{\"banner_status\": 404}"));
    EXPECT_THROW(banner.request(), Http404Exception);
    request_.reset();
}

}  // namespace
}  // namespace cli
