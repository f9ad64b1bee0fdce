// The command tree built from the test server's schema, the lookup of objects
// by path, and the interactive session's splitting of lines and merging of
// completion candidates.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "cliObject.h"
#include "objectsTestSupport.h"

namespace cli {
namespace {

std::vector<std::string> actionNames(const CliObject& object) {
    std::vector<std::string> names;
    for (const CliAction& action : object.actions_) names.push_back(action.name_);
    for (const CliDownloadAction& download : object.downloads_) names.push_back("download:" + download.name_);
    if (object.hasShow()) names.push_back("show");
    return names;
}

class ObjectTree : public test::ObjectsFixture {
protected:
    void SetUp() override {
        ObjectsFixture::SetUp();
        if (HasFatalFailure()) return;
        root_.reset(new CliObject(&request_));
        root_->buildObjects(nullptr, &request_, *model_);
    }
    std::unique_ptr<CliObject> root_;
};

TEST_F(ObjectTree, PathsBecomeObjectsWithTheirCommands) {
    struct Case {
        std::string path;
        std::vector<std::string> commands;
        bool keep;
    };
    const Case cases[] = {
        // Paths in byte order, then methods in byte order.
        {"volume", {"create", "delete", "set", "show"}, true},
        // The POST below the identifier is folded into the object as its
        // verb; the hidden DELETE is not there.
        {"feature", {"set", "attach", "show"}, true},
        // The only command of "download" became the parent's download.
        {"file", {"download:download"}, true},
        {"login_banner", {"show"}, true},
    };
    std::vector<std::string> top;
    for (const auto& child : root_->children_) top.push_back(child.first);
    // "upload" (a top-level POST alone) is gone with the root's actions;
    // "system" held only "report", whose listing of plain texts and upload
    // of raw bytes have no command form.
    EXPECT_EQ(top, (std::vector<std::string>{"feature", "file", "login_banner", "volume"}));
    EXPECT_TRUE(root_->actions_.empty());
    for (const Case& c : cases) {
        CliObject* object = root_->findObject(c.path);
        ASSERT_NE(object, nullptr) << c.path;
        EXPECT_EQ(object->path_, c.path);
        EXPECT_EQ(actionNames(*object), c.commands) << c.path;
        EXPECT_EQ(object->keepAsObject_, c.keep) << c.path;
    }
    std::set<std::string> names;
    root_->collectFullNames(std::string(), names);
    EXPECT_EQ(names, (std::set<std::string>{"", "/feature", "/file", "/login_banner", "/volume"}));
}

TEST_F(ObjectTree, LookupPrefersTheSameCase) {
    // Two objects whose paths differ only in case.
    root_->children_["Volume"] = std::make_shared<CliObject>(&request_, "", "Volume");
    EXPECT_EQ(root_->findObject("volume")->path_, "volume");
    EXPECT_EQ(root_->findObject("Volume")->path_, "Volume");
    // Neither has this form: one of them is found.
    ASSERT_NE(root_->findObject("VOLUME"), nullptr);
    EXPECT_EQ(root_->findObject("Login_Banner")->path_, "login_banner");
    EXPECT_EQ(root_->findObject("volume/nothing"), nullptr);
    EXPECT_EQ(root_->findObject("download"), nullptr);
}

TEST_F(ObjectTree, AGroupingObjectsHelpListsWhatIsBelowIt) {
    // "group" has no command; below it, "group/inner" has none either, and
    // the objects below that have theirs.
    auto group = std::make_shared<CliObject>(&request_, "", "group");
    auto inner = std::make_shared<CliObject>(&request_, "group", "inner");
    group->children_["inner"] = inner;
    inner->children_["volume"] = root_->children_.at("volume");
    inner->children_["file"] = root_->children_.at("file");
    ParseNodePtr grammar = group->buildObjectGraph(&session_.context);
    run(*grammar, {"-h"});
    EXPECT_EQ(session_.out.output.rfind("Nested objects:\n", 0), 0u) << session_.out.output;
    // Their own paths, in name order.
    EXPECT_LT(session_.out.output.find("file"), session_.out.output.find("volume")) << session_.out.output;
    EXPECT_EQ(session_.out.output.find("inner"), std::string::npos) << session_.out.output;
    EXPECT_EQ(session_.out.output.find("Actions:"), std::string::npos) << session_.out.output;
    // Nothing else parses: the grammar holds only the help.
    const std::vector<std::string> show{"show"};
    EXPECT_THROW(grammar->parse(show.cbegin(), show.cend()), CommandLineParsingException);
}

TEST(SessionLine, Tokenize) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
        bool outside;
    };
    const Case cases[] = {
        {"", {}, true},
        {" \t ", {}, true},
        {"volume show", {"volume", "show"}, false},
        {"volume show ", {"volume", "show"}, true},
        {"a \"b c\" 'd e'", {"a", "b c", "d e"}, true},
        {"\"\"", {""}, true},
        // A closing quote ends the word; quotes inside a bare word are bytes.
        {"\"a\"b", {"a", "b"}, false},
        {"a\"b\"", {"a\"b\""}, false},
        // Escapes: a backslash keeps any byte but the quote and itself.
        {R"("a\"b\\c\d")", {R"(a"b\c\d)"}, true},
        {R"('it\'s')", {"it's"}, true},
        // An unterminated quoted word keeps the raw rest of the line.
        {R"(x "a\"b)", {"x", R"(a\"b)"}, false},
        {R"(x "ab\)", {"x", "ab"}, false},
    };
    for (const Case& c : cases) {
        bool outside = false;
        EXPECT_EQ(CliObject::Session::tokenize(c.line, outside), c.words) << c.line;
        EXPECT_EQ(outside, c.outside) << c.line;
    }
}

TEST(SessionLine, MergeCandidates) {
    using List = std::list<std::string>;
    EXPECT_EQ(CliObject::Session::mergeCandidates({"volume"}), (List{"volume "}));
    EXPECT_EQ(CliObject::Session::mergeCandidates({"x", "x"}), (List{"x "}));
    EXPECT_EQ(CliObject::Session::mergeCandidates({"b", "a"}), (List{"b", "a"}));
    EXPECT_EQ(CliObject::Session::mergeCandidates({"b", "a", "b"}), (List{"a", "b"}));
    EXPECT_TRUE(CliObject::Session::mergeCandidates({}).empty());
}

}  // namespace
}  // namespace cli
