// The show command: what the reply schema offers to select, sort and filter,
// the grammar, the execution with paging against the test server, the
// Content-Range parser and the name lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliShowAction.h"
#include "client/model/modelTestSupport.h"
#include "exceptionJson.h"
#include "httpRequestBody.h"
#include "objectsTestSupport.h"
#include "sessionContext.h"

namespace cli {
namespace {

using test::failureOf;

// A model of a document written in the test, and the show of one object made
// from the GETs of the given paths.
struct ShowModel {
    ShowModel(const std::string& paths, const std::string& definitions, const std::string& version = "3.6.0") {
        const std::string text = R"({"swagger":"2.0","info":{"version":")" + version +
                                 R"("},"basePath":"/api/rest","paths":)" + paths + R"(,"definitions":)" + definitions +
                                 "}";
        document.Parse(text.c_str());
        EXPECT_FALSE(document.HasParseError()) << text;
        model = std::make_unique<Model>(document, nullptr, nullptr, nullptr, false);
        for (const auto& path : model->paths_) {
            const auto get = path.second.actions_.find("get");
            if (get != path.second.actions_.end()) show.mergeShowDefinition("thing", get->second, model->version_);
        }
        show.readShowModel();
    }
    // "" when the words parse, else the parse error.
    std::string parse(const std::vector<std::string>& words) {
        if (!grammar) grammar = show.buildGraph(&session.context);
        session.context.reset();
        try {
            return test::parseError(*grammar, words);
        } catch (const SyntaxException& e) {
            return e.what();
        }
    }
    std::vector<std::string> values(std::int32_t id) const { return test::values(*session.context.current, id); }

    rapidjson::Document document;
    std::unique_ptr<Model> model;
    HttpRequest* request = nullptr;
    ShowAction show{&request};
    test::TestSession session;
    ParseNodePtr grammar;
};

const char* const thingDefinitions = R"({
    "thing":{"properties":{
        "tags":{"type":"array","items":{"type":"string"}},
        "name":{"type":"string"},
        "health":{"properties":{"ok":{"type":"boolean"},"note":{"type":"string"}}},
        "owner":{"$ref":"#/definitions/owner","x-ref":"owner"},
        "id":{"type":"string"}}},
    "owner":{"properties":{"id":{"type":"string"},"name":{"type":"string"},
        "site":{"$ref":"#/definitions/site","x-ref":"site"}}},
    "site":{"properties":{"id":{"type":"string"}}}})";

std::string listAndItem(const std::string& listExtra = "") {
    return R"({"/thing":{"get":{)" + listExtra +
           R"("responses":{"200":{"description":"OK","schema":{"type":"array","items":{"$ref":"#/definitions/thing"}}}}}},
        "/thing/{id}":{"get":{"parameters":[{"name":"id","in":"path","required":true,"type":"string"}],
           "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/thing"}}}}}})";
}

std::string join(const std::list<std::string>& list) {
    std::string out;
    for (const std::string& item : list) out += (out.empty() ? "" : ",") + item;
    return out;
}

std::string describe(const OrderedFieldMap& map) {
    std::string out;
    for (const auto& entry : map.entries()) {
        out += (out.empty() ? "" : " ") + entry.first;
        if (!entry.second.empty()) out += "[" + join(entry.second) + "]";
    }
    return out;
}

TEST(ShowModel, SchemaVersionsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"3.4.2", "3.5", true},  {"3.4", "3.5", true},   {"3", "3.5", true},
        {"", "3.5", true},       {"3.5", "3.5", false},  {"3.5.0", "3.5", false},
        {"4.0", "3.5", false},   {"3.10", "3.5", false}, {"10.0", "3.5", false},
        {"03.05", "3.5", false}, {"3.9", "3.10", true},  {"99999999999999999999.1", "3.5", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ShowAction::versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ShowModel, PagingFollowsTheVersionAndTheSimpleGetFlag) {
    struct Case {
        const char* version;
        const char* flag;
        bool paging;
    };
    const Case cases[] = {
        {"3.4", R"("x-simple_get":true,)", false},
        {"3.10", R"("x-simple_get":true,)", true},
        {"3.5", R"("x-simple_get":true,)", true},
        {"3.4", R"("x-simple_get":false,)", true},
        {"3.4", "", true},
    };
    for (const Case& c : cases) {
        ShowModel m(listAndItem(c.flag), thingDefinitions, c.version);
        EXPECT_EQ(m.show.paging_, c.paging) << c.version << " " << c.flag;
        // Without paging there is nothing to sort or filter.
        EXPECT_EQ(m.show.sortFields_.empty(), !c.paging) << c.version;
        EXPECT_EQ(m.show.queryFields_.empty(), !c.paging) << c.version;
    }
}

TEST(ShowModel, FieldSetsOfScalarsEmbeddedAndReferencedObjects) {
    ShowModel m(listAndItem(), thingDefinitions);
    ShowAction& s = m.show;
    ASSERT_TRUE(s.objectDef_);
    EXPECT_FALSE(s.singleShow_.empty());
    EXPECT_FALSE(s.listShow_.empty());
    EXPECT_EQ(describe(s.selectFields_), "tags name health owner[id,name] id");
    EXPECT_EQ(s.leafFields_,
              (std::set<ShowAction::Members>{{"tags"}, {"name"}, {"id"}, {"owner", "id"}, {"owner", "name"}}));
    EXPECT_EQ(join(s.objectFields_.at({"health"})), "ok,note");
    EXPECT_EQ(s.objectFields_.count({"owner"}), 0u);
    EXPECT_EQ(s.sortFields_, (std::vector<std::string>{"tags", "name", "health", "id"}));
    EXPECT_EQ(s.queryFields_, (std::set<std::string>{"tags", "name", "health", "id"}));
    // No "x-select_cli": id, then name, whatever the property order.
    EXPECT_EQ(describe(s.defaultSelect_), "id name");
}

TEST(ShowModel, SchemaSelectionAndDroppedShows) {
    ShowModel selected(listAndItem(), R"({"thing":{"x-select_cli":["a.b","a.c","d"],"properties":{
        "a":{"type":"string"},"z":{"type":"string"}}}})");
    EXPECT_EQ(describe(selected.show.defaultSelect_), "a[b,c] d");

    // Nothing of id, name or description: the first field.
    ShowModel first(listAndItem(), R"({"thing":{"properties":{"z":{"type":"string"},"y":{"type":"string"}}}})");
    EXPECT_EQ(describe(first.show.defaultSelect_), "z");

    // A second list show of the object is dropped; the first stays.
    test::TraceCapture trace;
    const ModelPathAction& list = first.model->paths_.at("/thing").actions_.at("get");
    EXPECT_EQ(test::messageOf<SilentlyDropExceptionImpl>([&] {
                  first.show.mergeShowDefinition("thing", list, "3.6");
              }).rfind("Dropping thing.show due to \"Single show already defined\"", 0),
              0u);
    EXPECT_EQ(first.show.listShow_.action, &list);

    // A single show only: no list, no paging, nothing to sort or filter.
    ShowModel single(R"({"/thing/{id}":{"get":{"parameters":[{"name":"id","in":"path","required":true,"type":"string"}],
        "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/thing"}}}}}})",
                     thingDefinitions);
    EXPECT_TRUE(single.show.listShow_.empty());
    EXPECT_FALSE(single.show.paging_);
    EXPECT_TRUE(single.show.sortFields_.empty());
    EXPECT_EQ(single.show.findFilterByName("#/definitions/thing"), nullptr);
}

// A select word names the member whose own name it is before a member and
// a sub-member joined with "."; of two such pairs that read alike, the one
// split at the first dot; a word the record does not know is split at its
// first dot, as the schema's default selection always was.
TEST(ShowModel, ASelectWordNamesAMemberByItsOwnNameFirst) {
    ShowModel m(listAndItem(), R"({
        "thing":{"x-select_cli":["x.y","owner.id","a.b.c","q.r"],"properties":{
            "id":{"type":"string"},
            "x.y":{"type":"string"},
            "x":{"$ref":"#/definitions/xs","x-ref":"xs"},
            "owner":{"$ref":"#/definitions/owner","x-ref":"owner"},
            "a":{"$ref":"#/definitions/as","x-ref":"as"},
            "a.b":{"$ref":"#/definitions/abs","x-ref":"abs"}}},
        "xs":{"properties":{"y":{"type":"string"}}},
        "owner":{"properties":{"id":{"type":"string"}}},
        "as":{"properties":{"b.c":{"type":"string"}}},
        "abs":{"properties":{"c":{"type":"string"}}}})");
    ASSERT_TRUE(m.show.objectDef_);
    const struct {
        const char* word;
        ShowAction::Members members;
    } cases[] = {
        {"id", {"id"}},          {"x.y", {"x.y"}},        {"owner.id", {"owner", "id"}},
        {"a.b.c", {"a", "b.c"}}, {"q.r.s", {"q", "r.s"}}, {"plain", {"plain"}},
    };
    for (const auto& c : cases) EXPECT_EQ(m.show.selectedMembers(c.word), c.members) << c.word;
    EXPECT_EQ(describe(m.show.defaultSelect_), "x.y owner[id] a[b.c] q[r]");
    // Both are offered; the first names the member of its own name.
    EXPECT_EQ(m.parse({"show", "-select", "x.y,owner.id"}), "<parsed>");
    EXPECT_EQ(m.values(parameterIdSelect), (std::vector<std::string>{"x.y", "owner.id"}));
    EXPECT_TRUE(m.show.leafFields_.count({"x.y"}) != 0);
    EXPECT_TRUE(m.show.leafFields_.count({"x", "y"}) != 0);
}

TEST(ShowGrammar, OptionsStoreWhatTheExecutionReads) {
    ShowModel m(listAndItem(), thingDefinitions);
    EXPECT_EQ(m.parse({"show"}), "<parsed>");
    EXPECT_TRUE(m.values(parameterIdShowPath).empty());
    EXPECT_EQ(m.parse({"-id", "x7", "show"}), "<parsed>");
    EXPECT_EQ(m.values(parameterIdShowPath), std::vector<std::string>{"item"});

    EXPECT_EQ(m.parse({"show", "-sort", "name-,id"}), "<parsed>");
    EXPECT_EQ(m.values(parameterIdSort), (std::vector<std::string>{"name.desc", "id.asc"}));
    EXPECT_EQ(m.parse({"show", "-select", "owner.id,name", "-offset", "4"}), "<parsed>");
    EXPECT_EQ(m.values(parameterIdSelect), (std::vector<std::string>{"owner.id", "name"}));
    EXPECT_EQ(m.values(parameterIdOffset), std::vector<std::string>{"4"});
    EXPECT_EQ(m.parse({"show", "-Query", "name like 'a*' and not id = x"}), "<parsed>");
    EXPECT_EQ(m.values(parameterIdFilter), std::vector<std::string>{"and=(id.neq.x,name.like.a*)"});

    struct Case {
        std::vector<std::string> words;
        bool parses;
        std::vector<std::string> limit;
    };
    const Case cases[] = {
        {{"show", "-l", "5"}, true, {"5"}},
        {{"show", "-LIMIT", "5"}, true, {"5"}},
        {{"show", "-all"}, true, {"all"}},
        {{"show", "-limit", "all"}, true, {"all"}},
        {{"show", "-lim", "5"}, false, {}},
        {{"show", "-all", "-limit", "5"}, false, {}},
        {{"show", "-limit", "5", "-limit", "6"}, false, {}},
        {{"show", "-select", "owner"}, false, {}},
        {{"show", "-sort", "owner"}, false, {}},
        {{"show", "-query"}, false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.parse(c.words) == "<parsed>", c.parses) << c.words[1] << " " << c.words.back();
        EXPECT_EQ(m.values(parameterIdLimit), c.limit) << c.words[1];
    }
    EXPECT_EQ(m.parse({"show", "-query", "owner = 1"}),
              "\"owner\" is not a valid field name.\nFilter: owner = 1\n        ^");
    // A failed filter stores nothing.
    EXPECT_NE(m.parse({"show", "-query", "id >"}), "<parsed>");
    EXPECT_TRUE(m.values(parameterIdFilter).empty());
}

TEST(ShowGrammar, WithoutPagingOnlySelectionAndOutput) {
    ShowModel m(listAndItem(R"("x-simple_get":true,)"), thingDefinitions, "3.4");
    EXPECT_EQ(m.parse({"show", "-select", "name", "-o", "json"}), "<parsed>");
    EXPECT_NE(m.parse({"show", "-limit", "5"}), "<parsed>");
    EXPECT_NE(m.parse({"show", "-sort", "name"}), "<parsed>");
    EXPECT_NE(m.parse({"show", "-query", "name = a"}), "<parsed>");
    ShowModel none(R"({})", thingDefinitions);
    EXPECT_THROW(none.show.buildGraph(&none.session.context), std::runtime_error);
}

TEST(ContentRange, AcceptedFormsAndErrors) {
    struct Case {
        const char* text;
        bool valid;
        bool hasRange;
        std::uint32_t first;
        std::uint32_t last;
        bool totalKnown;
        std::uint32_t total;
        const char* unit;
    };
    const std::uint32_t none = 0xFFFFFFFFu;
    const Case cases[] = {
        {"0-99/250", true, true, 0, 99, true, 250, ""},
        {"items 0-99/*", true, true, 0, 99, false, none, "items"},
        {"*/10", true, false, 0, 0, true, 10, ""},
        {"records */*", true, false, 0, 0, false, none, "records"},
        {"0-9/1x", false, true, 0, 9, true, none, ""},
        {"0-9", false, true, 0, 0, false, none, ""},
        {"5-/9", false, true, 5, 0, false, none, ""},
        {"x 5", false, true, 0, 0, false, none, "x"},
        {"*/9 ", false, false, 0, 0, true, none, ""},
        {"0-99/*x", false, true, 0, 99, false, none, ""},
        {"0-4294967296/5", false, true, 0, 0, false, none, ""},
        {"", false, false, 0, 0, false, none, ""},
    };
    for (const Case& c : cases) {
        const ShowAction::ContentRange r = ShowAction::parseContentRange(c.text);
        EXPECT_EQ(r.isValid, c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(r.hasRange, c.hasRange) << c.text;
        EXPECT_EQ(r.rangeFirst, c.first) << c.text;
        EXPECT_EQ(r.rangeLast, c.last) << c.text;
        EXPECT_EQ(r.totalKnown, c.totalKnown) << c.text;
        EXPECT_EQ(r.rangeTotal, c.total) << c.text;
        EXPECT_EQ(r.rangeUnit, c.unit) << c.text;
    }
    test::TraceCapture trace;
    ShowAction::parseContentRange("0-9/1x");
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Expected '0-9' at 5 in \"0-9/1x\" found 'x'"), std::string::npos) << text;
}

TEST(ShowMessages, WarningAndRangeTexts) {
    EXPECT_EQ(ShowAction::LimitReachedException::formatMessage(0, 99, true, 250),
              "Displayed 100 out of 250 records. Use \"-limit\" or \"-all\" options to override the default limit of "
              "100 records.");
    EXPECT_EQ(ShowAction::LimitReachedException::formatMessage(10, 109, false, 0xFFFFFFFFu),
              "Displayed 100 records. Use \"-limit\" or \"-all\" options to override the default limit of 100 "
              "records.");
    EXPECT_EQ(ShowAction::InvalidRangeException::formatMessage(20, true, 10),
              "Requested offset 20 cannot be satisfied. Available number of records on the server is 10.");
    EXPECT_EQ(ShowAction::InvalidRangeException::formatMessage(20, false, 0),
              "Requested offset 20 cannot be satisfied.");
}

// ---- against the test server ---------------------------------------------------------

class ShowOnServer : public test::ObjectsFixture {
protected:
    void SetUp() override {
        ObjectsFixture::SetUp();
        if (HasFatalFailure()) return;
        show_.reset(new ShowAction(&request_));
        show_->mergeShowDefinition("volume", action("/volume", "get"), model_->version_);
        show_->mergeShowDefinition("volume", action("/volume/{id}", "get"), model_->version_);
        show_->readShowModel();
        grammar_ = show_->buildGraph(&session_.context);
    }
    // The Range headers sent to the listing, in order.
    std::vector<std::string> ranges() const {
        std::vector<std::string> out;
        for (const test::ServerRequest& r : server_->requestsTo("/api/rest/volume")) out.push_back(r.header("range"));
        return out;
    }
    void override(const std::string& reply) {
        ASSERT_TRUE(server_->control(R"({"override":{"/api/rest/volume":)" + reply + "}}"));
    }
    // The rows printed: the times `mark` (the start of each record's name) is in the output.
    std::size_t rows(const char* mark = "vol") const {
        std::size_t count = 0;
        for (std::size_t at = session_.out.output.find(mark); at != std::string::npos;
             at = session_.out.output.find(mark, at + 1)) {
            ++count;
        }
        return count;
    }

    std::unique_ptr<ShowAction> show_;
    ParseNodePtr grammar_;
};

TEST_F(ShowOnServer, SelectionSortingAndFilterMakeTheQuery) {
    run(*grammar_, {"show", "-select", "name,size", "-sort", "size-", "-query", "state = Ready"});
    ASSERT_EQ(paths("/api/rest/volume").size(), 1u);
    EXPECT_EQ(paths("/api/rest/volume").front(), "/api/rest/volume?select=name,size&order=size.desc&state=eq.Ready");
    EXPECT_EQ(ranges(), std::vector<std::string>{"0-99"});
    const std::string& out = session_.out.output;
    // Ready volumes only, largest first.
    EXPECT_LT(out.find("vol12"), out.find("vol09")) << out;
    EXPECT_LT(out.find("vol06"), out.find("vol03")) << out;
    EXPECT_EQ(out.find("vol01"), std::string::npos) << out;
    EXPECT_EQ(rows(), 4u) << out;
}

TEST_F(ShowOnServer, DefaultSelectionAndAnItemShow) {
    run(*grammar_, {"show"});
    EXPECT_EQ(paths("/api/rest/volume").back(), "/api/rest/volume?select=id,name,description");
    EXPECT_EQ(rows(), 12u) << session_.out.output;

    server_->clearLog();
    run(*grammar_, {"-id", "3", "show"});
    EXPECT_EQ(paths("/api/rest/volume").back(), "/api/rest/volume/3?select=id,name,size,state,tags,description");
    EXPECT_EQ(ranges(), std::vector<std::string>{"0-99"});
    // One record as name = value lines.
    EXPECT_NE(session_.out.output.find("name        = vol03"), std::string::npos) << session_.out.output;
}

TEST_F(ShowOnServer, ALimitOffsetAndAllFetchTheirWindows) {
    ASSERT_TRUE(server_->control(R"({"populate":1188})"));
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {{"show", "-limit", "3"}, {"0-2"}},
        {{"show", "-limit", "3", "-offset", "1190"}, {"1190-1192"}},
        {{"show", "-all"}, {"0-499", "500-999", "1000-1499"}},
        {{"show", "-limit", "all"}, {"0-499", "500-999", "1000-1499"}},
        {{"show", "-limit", "700", "-offset", "100"}, {"100-599", "600-799"}},
        {{"show", "-limit", "0"}, {}},
    };
    for (const Case& c : cases) {
        server_->clearLog();
        run(*grammar_, c.words);
        EXPECT_EQ(ranges(), c.ranges) << c.words.back();
    }
}

TEST_F(ShowOnServer, TheDefaultLimitEndsWithAWarning) {
    ASSERT_TRUE(server_->control(R"({"populate":238})"));
    const auto failure = failureOf<ShowAction::LimitReachedException>([&] { run(*grammar_, {"show"}); });
    EXPECT_EQ(failure.first,
              "Displayed 100 out of 250 records. Use \"-limit\" or \"-all\" options to override the default limit of "
              "100 records.");
    EXPECT_EQ(failure.second, 6);
    EXPECT_EQ(ranges(), std::vector<std::string>{"0-99"});
    // The rows of the page stay printed.
    EXPECT_NE(session_.out.output.find("bulk0100"), std::string::npos);
    EXPECT_EQ(session_.out.output.find("bulk0101"), std::string::npos);
}

TEST_F(ShowOnServer, AnOffsetBeyondTheRecordsAndBadValues) {
    const auto beyond = failureOf<ShowAction::InvalidRangeException>([&] {
        run(*grammar_, {"show", "-offset", "20"});
    });
    EXPECT_EQ(beyond.first,
              "Requested offset 20 cannot be satisfied. Available number of records on the server is 12.");
    EXPECT_EQ(beyond.second, 4);
    EXPECT_EQ(failureOf<SyntaxException>([&] { run(*grammar_, {"show", "-limit", "x"}); }).second, 3);
    EXPECT_EQ(failureOf<SyntaxException>([&] {
                  run(*grammar_, {"show", "-offset", "4294967296"});
              }).first,
              "Value \"4294967296\" is out of range <0..4294967295>");
}

// A partial reply is a page of the listing: it starts at the window asked
// for and holds the records its Content-Range names, or names none past the
// total told. Any other is malformed before any of it is printed. A complete
// reply whose Content-Range names a range is that page, judged alike.
TEST_F(ShowOnServer, PartialRepliesThatAreNoPageOfTheListingAreMalformed) {
    const std::string one = R"([{\"id\":1,\"name\":\"vol01\"}])";
    const std::vector<std::string> show{"show"};
    const std::vector<std::string> fromThree{"show", "-offset", "3"};
    struct Case {
        const char* headers;
        std::string body;
        std::vector<std::string> words;
        bool malformed;
        // A complete reply with these headers is a page as well.
        bool page = true;
    };
    const Case cases[] = {
        {R"([["Content-Range","0-9/1x"]])", one, show, true},
        // Without a Content-Range the next window is unknown.
        {"[]", one, show, true, false},
        // A reply for another window than the one asked for.
        {R"([["Content-Range","5-104/250"]])", one, show, true},
        // Fewer or more records than the range names.
        {R"([["Content-Range","items 0-99/*"]])", one, show, true},
        {R"([["Content-Range","0-499/*"]])", one, {"show", "-all"}, true},
        {R"([["Content-Range","0-99/250"]])", "[]", show, true},
        {R"([["Content-Range","0-0/*"]])", "[]", show, true},
        // A range that names no record holds none, and ends no listing short
        // of its total.
        {R"([["Content-Range","*/*"]])", one, show, true, false},
        {R"([["Content-Range","*/250"]])", "[]", show, true, false},
        // A range past its own total, or that ends before it starts.
        {R"([["Content-Range","0-0/0"]])", one, show, true},
        {R"([["Content-Range","3-2/10"]])", one, fromThree, true},
        // A range that starts and ends before the window asked for holds
        // none of its records.
        {R"([["Content-Range","0-0/12"]])", one, fromThree, true},
        // The one record of its range: the whole listing, or its last page.
        {R"([["Content-Range","items 0-0/1"]])", one, show, false},
        {R"([["Content-Range","3-3/4"]])", one, fromThree, false},
        // No record, where the total is not told or is reached.
        {R"([["Content-Range","*/*"]])", "[]", show, false, false},
        {R"([["Content-Range","*/3"]])", "[]", fromThree, false, false},
    };
    for (const Case& c : cases) {
        for (const char* status : {"206", "200"}) {
            if (!c.page && status[1] == '0') continue;
            SCOPED_TRACE(std::string(status) + " " + c.headers + " " + c.body + " " + c.words.back());
            override(std::string(R"({"status":)") + status + R"(,"body":")" + c.body + R"(","headers":)" + c.headers +
                     "}");
            server_->clearLog();
            bool malformed = false;
            try {
                run(*grammar_, c.words);
            } catch (const MalformedServerResponse&) {
                malformed = true;
            }
            EXPECT_EQ(malformed, c.malformed);
            // Nothing of a refused page is printed.
            const bool printed = session_.out.output.find("vol01") != std::string::npos;
            EXPECT_EQ(printed, !c.malformed && c.body == one) << session_.out.output;
            EXPECT_EQ(ranges().size(), 1u);
        }
    }
    // A complete reply without Content-Range, or naming no range, is the
    // whole listing.
    for (const char* headers : {"[]", R"([["Content-Range","*/*"]])", R"([["Content-Range","*/250"]])"}) {
        SCOPED_TRACE(headers);
        override(std::string(R"({"status":200,"body":"[{\"id\":1,\"name\":\"vol01\"}]","headers":)") + headers + "}");
        server_->clearLog();
        run(*grammar_, {"show"});
        EXPECT_EQ(ranges().size(), 1u);
        EXPECT_EQ(rows(), 1u) << session_.out.output;
    }
    // One record's reply is that record, whatever range it names.
    ASSERT_TRUE(
        server_->control(R"({"override":{"/api/rest/volume/3":{"status":200,"body":"{\"id\":3,\"name\":\"vol03\"}",)"
                         R"("headers":[["Content-Range","5-9/250"]]}}})"));
    run(*grammar_, {"-id", "3", "show"});
    EXPECT_NE(session_.out.output.find("= vol03"), std::string::npos) << session_.out.output;
}

// A complete reply after pages of the listing ends it when it holds no record
// and the pages told no total it has not reached; one that holds records
// would print them twice, unless its Content-Range names them as the next
// page, or as a window that holds it from its start on (cut there). A 416
// past the pages ends the listing as the empty reply does: where no total
// told says it holds more, or its own total says that it shrank.
TEST_F(ShowOnServer, ACompleteReplyAfterPagesEndsTheListingOnlyWhenEmpty) {
    // Pages of five of twelve, answered `status` with their Content-Range,
    // but the window from 5, answered as `answer` says.
    const auto fromFive = [](const char* answer, int status = 206) {
        return R"({"long_listing": null, "window_status": )" + std::to_string(status) +
               R"(, "page_size": 5, "page_answers": {"5": )" + answer + "}}";
    };
    const std::vector<std::string> firstTwo{"0-499", "5-504"};
    struct Case {
        std::string control;
        bool malformed;
        std::size_t shown;
        std::vector<std::string> ranges;
        const char* mark;  // the start of each record's name
    };
    const Case cases[] = {
        // Twelve records, the total never told: a 416 or an empty 200 past them.
        {R"({"long_listing": {"records": 12}, "page_answers": {}})", false, 12, {"0-499", "12-511"}, "long0"},
        {R"({"long_listing": {"records": 12}, "page_answers": {"12": {"status": 200}}})",
         false,
         12,
         {"0-499", "12-511"},
         "long0"},
        {R"({"long_listing": {"records": 12}, "page_answers": {"12": {"status": 200, "records": [0, 1]}}})",
         true,
         12,
         {"0-499", "12-511"},
         "long0"},
        // The same, each page answered 200 with its Content-Range.
        {R"({"long_listing": {"records": 12}, "window_status": 200, "page_answers": {}})",
         false,
         12,
         {"0-499", "12-511"},
         "long0"},
        {R"({"long_listing": {"records": 12}, "window_status": 200,
             "page_answers": {"12": {"status": 200, "content_range": "*/*"}}})",
         false,
         12,
         {"0-499", "12-511"},
         "long0"},
        // Pages of five of twelve, answered 200 with their Content-Range, or
        // one of them so after pages answered 206.
        {R"({"long_listing": null, "window_status": 200, "page_size": 5, "page_answers": {}})",
         false,
         12,
         {"0-499", "5-504", "10-509"},
         "vol"},
        {R"({"long_listing": null, "window_status": 206, "page_size": 5,
             "page_answers": {"5": {"status": 200, "records": [5, 10], "content_range": "5-9/12"}}})",
         false,
         12,
         {"0-499", "5-504", "10-509"},
         "vol"},
        // A complete reply naming another window than the one asked for.
        {R"({"long_listing": null, "window_status": 200, "page_size": 5,
             "page_answers": {"5": {"status": 200, "records": [6, 11], "content_range": "6-10/12"}}})",
         true,
         5,
         {"0-499", "5-504"},
         "vol"},
        // A complete reply naming the whole listing, or a window that starts
        // before the one asked for, after a page: cut at the window asked for.
        {fromFive(R"({"status": 200, "records": [0, 12], "content_range": "0-11/12"})"), false, 12, firstTwo, "vol"},
        {fromFive(R"({"status": 200, "records": [3, 8], "content_range": "3-7/12"})", 200),
         false,
         12,
         {"0-499", "5-504", "8-507"},
         "vol"},
        // One that ends before it holds none of its records; one whose range
        // is in bytes is the whole listing, which is not answered again.
        {fromFive(R"({"status": 200, "records": [0, 5], "content_range": "0-4/12"})"), true, 5, firstTwo, "vol"},
        {fromFive(R"({"status": 200, "records": [0, 12], "content_range": "bytes 0-1199/1200"})"), true, 5, firstTwo,
         "vol"},
        // A 416 or an empty page after the first page told 12: short of
        // that total, whatever total it tells but a smaller one.
        {fromFive(R"({"status": 416, "content_range": "*/12"})"), true, 5, firstTwo, "vol"},
        {fromFive(R"({"status": 416, "content_range": "*/*"})", 200), true, 5, firstTwo, "vol"},
        {fromFive(R"({"status": 416})"), true, 5, firstTwo, "vol"},
        {fromFive(R"({"status": 416, "content_range": "bytes */1200"})"), true, 5, firstTwo, "vol"},
        {fromFive(R"({"status": 206, "content_range": "*/*"})"), true, 5, firstTwo, "vol"},
        {fromFive(R"({"status": 200, "content_range": "*/*"})"), true, 5, firstTwo, "vol"},
        // The listing shrank to the five records printed, or below.
        {fromFive(R"({"status": 416, "content_range": "*/5"})"), false, 5, firstTwo, "vol"},
        {fromFive(R"({"status": 416, "content_range": "*/3"})"), false, 5, firstTwo, "vol"},
        {fromFive(R"({"status": 206, "content_range": "*/5"})"), false, 5, firstTwo, "vol"},
        // Twelve records, the total never told: a 416 telling a total that
        // says there are more is no end either.
        {R"({"long_listing": {"records": 12}, "window_status": 206,
             "page_answers": {"12": {"status": 416, "content_range": "*/20"}}})",
         true,
         12,
         {"0-499", "12-511"},
         "long0"},
        // Pages of five of twelve: an empty 200 short of the total.
        {R"({"long_listing": null, "window_status": 206, "page_size": 5, "page_answers": {"10": {"status": 200}}})",
         true,
         10,
         {"0-499", "5-504", "10-509"},
         "vol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_TRUE(server_->control(c.control));
        server_->clearLog();
        bool malformed = false;
        try {
            run(*grammar_, {"show", "-all"});
        } catch (const MalformedServerResponse&) {
            malformed = true;
        }
        EXPECT_EQ(malformed, c.malformed);
        EXPECT_EQ(rows(c.mark), c.shown) << session_.out.output;
        EXPECT_EQ(ranges(), c.ranges);
    }
    // The pages before stay printed.
    EXPECT_NE(session_.out.output.find("vol10"), std::string::npos) << session_.out.output;
    EXPECT_EQ(session_.out.output.find("vol11"), std::string::npos) << session_.out.output;
}

// A listing answered whole, its Range ignored, prints what a server that
// pages prints: from the offset on, numbered from it, the limit counted from
// there, and an offset past the end refused alike. So does one whose pages
// come as complete replies naming their windows, one whose complete reply
// names the whole listing, and one whose complete reply names a range in
// bytes.
TEST_F(ShowOnServer, AnOffsetOverACompleteReplyStartsThere) {
    const std::vector<std::vector<std::string>> commands{
        {"show", "-offset", "3", "-limit", "2"},
        {"show", "-offset", "3", "-limit", "10"},
        {"show", "-offset", "10", "-limit", "5"},
        {"show", "-offset", "11"},
        {"show", "-limit", "3"},
    };
    // Every window asked for above answered 200 with the whole listing, its
    // Content-Range naming it in `range`.
    const auto wholeNamed = [](const std::string& range) {
        std::string answers;
        for (const char* first : {"0", "3", "10", "11", "12"}) {
            answers += std::string(answers.empty() ? "" : ",") + "\"" + first +
                       R"(": {"status": 200, "records": [0, 12], "content_range": ")" + range + "\"}";
        }
        return R"({"range_ignored_after": null, "window_status": 206, "page_answers": {)" + answers + "}}";
    };
    // In pages, whole, in pages answered 200, and whole naming the listing
    // in records or in bytes.
    const std::string servers[] = {
        R"({"range_ignored_after": null, "window_status": 206, "page_answers": {}})",
        R"({"range_ignored_after": 0, "window_status": 206, "page_answers": {}})",
        R"({"range_ignored_after": null, "window_status": 200, "page_answers": {}})",
        wholeNamed("0-11/12"),
        wholeNamed("bytes 0-1199/1200"),
    };
    const std::size_t serverCount = sizeof servers / sizeof servers[0];
    for (const std::vector<std::string>& words : commands) {
        std::vector<std::string> printed;
        for (const std::string& server : servers) {
            ASSERT_TRUE(server_->control(server));
            run(*grammar_, words);
            printed.push_back(session_.out.output);
        }
        for (std::size_t server = 1; server < serverCount; ++server) {
            EXPECT_EQ(printed[server], printed[0]) << words[1] << " " << words.back() << " " << servers[server];
        }
    }
    EXPECT_NE(session_.out.output.find("vol03"), std::string::npos) << session_.out.output;
    ASSERT_TRUE(server_->control(servers[1]));
    run(*grammar_, {"show", "-offset", "3", "-limit", "2"});
    // The rows without their style marks ("{n}").
    std::string out;
    for (std::size_t i = 0; i < session_.out.output.size(); ++i) {
        if (session_.out.output[i] == '{' && session_.out.output.find('}', i) == i + 2) {
            i += 2;
            continue;
        }
        out += session_.out.output[i];
    }
    EXPECT_NE(out.find("\n  4 |  4 | vol04 |"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  5 |  5 | vol05 |"), std::string::npos) << out;
    for (const char* left : {"vol03", "vol06", "vol01"}) EXPECT_EQ(out.find(left), std::string::npos) << out;

    for (const std::string& server : servers) {
        SCOPED_TRACE(server);
        ASSERT_TRUE(server_->control(server));
        const auto beyond = failureOf<ShowAction::InvalidRangeException>([&] {
            run(*grammar_, {"show", "-offset", "12"});
        });
        EXPECT_EQ(beyond.first,
                  "Requested offset 12 cannot be satisfied. Available number of records on the server is 12.");
        EXPECT_EQ(session_.out.output, "");
    }
}

TEST_F(ShowOnServer, WhatIsCountedAndShownIsWhatCame) {
    // A body of `count` records "rNNN".
    const auto records = [](int count) {
        std::string body = "[";
        for (int i = 0; i < count; ++i) {
            body += std::string(i == 0 ? "" : ",") + R"({\"id\":)" + std::to_string(i) + R"(,\"name\":\"r)" +
                    std::to_string(1000 + i) + R"(\"})";
        }
        return body + "]";
    };
    struct Case {
        int records;
        const char* range;  // the Content-Range (nullptr for none)
        std::vector<std::string> words;
        std::size_t shown;
        std::size_t requests;
        const char* warning;
        int status = 206;
        int first = 0;  // the first record shown
    };
    const char* const limitOf150 =
        "Displayed 100 out of 150 records. Use \"-limit\" or \"-all\" options to override the default limit of 100 "
        "records.";
    const Case cases[] = {
        // A server that answers more than the limit: no more than it is shown.
        {3, "0-2/3", {"show", "-limit", "1"}, 1, 1, ""},
        {3, "0-2/*", {"show", "-limit", "2"}, 2, 1, ""},
        // A full default page with more on the server warns with what was shown.
        {100,
         "0-99/*",
         {"show"},
         100,
         1,
         "Displayed 100 records. Use \"-limit\" or \"-all\" options to override the default limit of 100 records."},
        {100,
         "0-99/250",
         {"show"},
         100,
         1,
         "Displayed 100 out of 250 records. Use \"-limit\" or \"-all\" options to override the default limit of "
         "100 records."},
        // A complete reply naming its range is that page; the whole listing
        // that names it too is cut at the limit as a page of it would be.
        {100, "0-99/150", {"show"}, 100, 1, limitOf150, 200},
        {150, "0-149/150", {"show"}, 100, 1, limitOf150, 200},
        {3, "0-2/3", {"show", "-limit", "1"}, 1, 1, "", 200},
        // The whole listing naming itself is cut at the offset, then at the
        // limit, as the whole listing is; one naming a range in bytes is the
        // whole listing.
        {150, "0-149/150", {"show", "-offset", "10"}, 100, 1, limitOf150, 200, 10},
        {150, "bytes 0-14999/15000", {"show"}, 100, 1, limitOf150, 200},
        {150, "Bytes 0-14999/15000", {"show", "-offset", "10"}, 100, 1, limitOf150, 200, 10},
        // One without a range is the whole listing, cut at the default limit.
        {150, nullptr, {"show"}, 100, 1, limitOf150, 200},
        {150, nullptr, {"show", "-offset", "10"}, 100, 1, limitOf150, 200, 10},
        {150, "*/150", {"show"}, 100, 1, limitOf150, 200},
        {150, "*/*", {"show", "-limit", "120"}, 120, 1, "", 200},
    };
    for (const Case& c : cases) {
        const std::string range = c.range != nullptr ? c.range : "none";
        SCOPED_TRACE(std::to_string(c.status) + " " + range);
        const std::string headers =
            c.range != nullptr ? std::string(R"([["Content-Range",")") + c.range + R"("]])" : std::string("[]");
        override(R"({"status":)" + std::to_string(c.status) + R"(,"body":")" + records(c.records) + R"(","headers":)" +
                 headers + "}");
        server_->clearLog();
        std::string warning;
        try {
            run(*grammar_, c.words);
        } catch (const ShowAction::LimitReachedException& e) {
            warning = e.what();
        }
        EXPECT_EQ(warning, c.warning);
        EXPECT_EQ(rows("r1"), c.shown) << session_.out.output;
        const std::size_t firstShown = session_.out.output.find("r1");
        ASSERT_NE(firstShown, std::string::npos);
        EXPECT_EQ(session_.out.output.substr(firstShown, 5), "r" + std::to_string(1000 + c.first));
        EXPECT_EQ(ranges().size(), c.requests);
    }
}

TEST_F(ShowOnServer, ErrorRepliesPrintTheServerMessages) {
    override(
        R"({"status":404,"body":"{\"messages\":[{\"code\":\"0x9\",\"severity\":\"error\",\"message\":\"Gone.\"}]}"})");
    EXPECT_EQ(failureOf<SilentServerException>([&] { run(*grammar_, {"show"}); }).second, 4);
    EXPECT_NE(session_.err.output.find("Operation failed"), std::string::npos) << session_.err.output;
    EXPECT_NE(session_.err.output.find("Gone."), std::string::npos) << session_.err.output;
    // A reply that is no JSON is the server's fault.
    override(R"({"status":200,"body":"[{\"id\":1,"})");
    EXPECT_EQ(failureOf<MalformedServerResponse>([&] { run(*grammar_, {"show"}); }).second, 4);
    override(R"({"status":404,"body":""})");
    EXPECT_THROW(run(*grammar_, {"show"}), Http404Exception);
    // An error reply that is no JSON: the status's own error where it has
    // one, else the server's failure.
    override(R"({"status":404,"body":"<html>gone</html>"})");
    EXPECT_THROW(run(*grammar_, {"show"}), Http404Exception);
    override(R"({"status":409,"body":"<html>busy</html>"})");
    EXPECT_EQ(failureOf<ServerException>([&] { run(*grammar_, {"show"}); }).first,
              "Request has failed on remote server.\nCause: the server answered with HTTP status 409.");
}

// ---- name lookups --------------------------------------------------------------------

class NameLookupOnServer : public ShowOnServer {};

TEST_F(NameLookupOnServer, OnlyAPagingListFilteredByNameResolves) {
    EXPECT_EQ(show_->findFilterByName("#/definitions/volume"), show_.get());
    EXPECT_EQ(show_->findFilterByName("#/definitions/feature"), nullptr);
    ShowModel noName(listAndItem(), R"({"thing":{"properties":{"id":{"type":"string"}}}})");
    EXPECT_EQ(noName.show.findFilterByName("#/definitions/thing"), nullptr);
    ShowModel noId(listAndItem(), R"({"thing":{"properties":{"name":{"type":"string"}}}})");
    EXPECT_EQ(noId.show.findFilterByName("#/definitions/thing"), nullptr);
    ShowModel named(listAndItem(), thingDefinitions);
    EXPECT_EQ(named.show.findFilterByName("#/definitions/thing"), &named.show);
}

TEST_F(NameLookupOnServer, NoneOneOrSeveralMatches) {
    struct Case {
        const char* body;
        const char* result;
    };
    const Case cases[] = {
        {R"([{\"id\":\"v-7\",\"name\":\"other\"}])", "v-7"},
        {"[]", "Failed to locate object named \"a,b\"."},
        {R"([{\"id\":\"1\"},{\"id\":\"2\"}])", "There are multiple objects named \"a,b\"."},
        {R"([{\"id\":7}])", "Server returned malformed response."},
        {R"([{\"name\":\"a,b\"}])", "Server returned malformed response."},
    };
    for (const Case& c : cases) {
        override(std::string(R"({"status":200,"body":")") + c.body + "\"}");
        std::string result;
        try {
            result = show_->resolveName(session_.context, "a,b");
        } catch (const ServerException& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result) << c.body;
    }
    EXPECT_EQ(paths("/api/rest/volume").back(), "/api/rest/volume?select=id&name=eq.%22a%2cb%22");
    // Replies of another shape, or no JSON, are the server's fault.
    for (const char* body : {"{}", "[5]", "[{"}) {
        override(std::string(R"({"status":200,"body":")") + body + "\"}");
        EXPECT_EQ(failureOf<MalformedServerResponse>([&] { show_->resolveName(session_.context, "x"); }).second, 4)
            << body;
    }
    // So are replies whose text is not UTF-8, or holds an escaped lone
    // surrogate: no identifier is taken from them.
    for (const std::string& body :
         {std::string("[{\"id\":\"7\xff\",\"name\":\"x\"}]"), std::string("[{\"id\":\"7\",\"name\":\"x\\udc00\"}]")}) {
        override(R"({"status":200,"body_b64":")" + test::base64Encode(body) + "\"}");
        EXPECT_EQ(failureOf<MalformedServerResponse>([&] { show_->resolveName(session_.context, "x"); }).second, 4)
            << body;
        EXPECT_EQ(failureOf<MalformedServerResponse>([&] { show_->resolveNames(session_.context, {"x"}); }).second, 4)
            << body;
    }
}

TEST_F(NameLookupOnServer, ListsResolveInTheOrderOfTheNames) {
    override(R"({"status":200,"body":"[{\"id\":\"1\",\"name\":\"a\"},{\"id\":\"2\",\"name\":\"b(2)\"}]"})");
    EXPECT_EQ(show_->resolveNames(session_.context, {"b(2)", "a"}), (std::list<std::string>{"2", "1"}));
    EXPECT_EQ(paths("/api/rest/volume").back(), "/api/rest/volume?select=id,name&name=in.(%22b%282%29%22,a)");
    EXPECT_EQ(failureOf<ServerException>([&] {
                  show_->resolveNames(session_.context, {"a", "c"});
              }).first,
              "Failed to locate object named \"c\".");
    override(R"({"status":200,"body":"[{\"id\":\"1\",\"name\":\"a\"},{\"id\":\"2\",\"name\":\"a\"}]"})");
    EXPECT_EQ(failureOf<ServerException>([&] { show_->resolveNames(session_.context, {"a"}); }).first,
              "There are multiple objects named \"a\".");
    override(R"({"status":200,"body":"[{\"id\":\"1\",\"name\":\"a\"},7]"})");
    test::TraceCapture trace;
    EXPECT_EQ(failureOf<MalformedServerResponse>([&] { show_->resolveNames(session_.context, {"a"}); }).second, 4);
    const std::string traced = trace.finish();
    EXPECT_NE(traced.find("Name lookup reply: Failed to match member \"#/1\""), std::string::npos) << traced;
}

TEST_F(ShowOnServer, FilterValuesWithTheServersSyntaxStayOneOperand) {
    // Values holding the characters the server's filter grammar reads reach
    // it quoted and escaped: each filter finds its one record.
    struct Case {
        const char* name;
        const char* filter;
    };
    const Case cases[] = {
        {"a,b", "name = 'a,b'"},
        {"f(x),y", "name = 'f(x),y'"},
        {"say \"hi\"", "name = 'say \"hi\"'"},
        {"back\\slash", "name = 'back\\\\slash'"},
        {"{x}", "name in ('{x}', nothing)"},
    };
    for (const Case& c : cases) {
        auto body = std::make_shared<HttpJsonBodyProvider>();
        WipingValue object(rapidjson::kObjectType);
        object.AddMember("name", WipingValue(c.name, body->allocator()), body->allocator());
        body->setJson(object);
        test::NullReply reply;
        request_->send("/api/rest/volume", {{"Content-Type", "application/json"}}, body, reply);
    }
    for (const Case& c : cases) {
        run(*grammar_, {"show", "-query", c.filter, "-o", "json"});
        const std::string& out = session_.out.output;
        std::size_t records = 0;
        for (std::size_t at = out.find("\"id\""); at != std::string::npos; at = out.find("\"id\"", at + 1)) ++records;
        EXPECT_EQ(records, 1u) << c.filter << "\n" << out;
    }
}

}  // namespace
}  // namespace cli
