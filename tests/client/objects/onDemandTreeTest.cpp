// The command tree built on demand against the tree built whole: every lookup
// of one object, name lookups and the finished tree give what the whole build
// gives, while a lookup builds only the paths of the object it finds.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cliObject.h"
#include "exceptions.h"
#include "model.h"
#include "modelPath.h"
#include "schemaDocument.h"
#include "sessionContext.h"

namespace cli {
namespace {

// Objects that fold into their parents (a create alone, a download alone),
// objects whose every action is dropped, a top-level create alone, a show on
// the root, two objects that differ only in case, objects kept for the
// identifier below them, a field that names another object's identifier,
// and a listing whose reply cannot be read.
const char* const schemaText = R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest",
  "paths":{
    "/vol":{"get":{"responses":{"200":{"description":"OK",
                   "schema":{"type":"array","items":{"$ref":"#/definitions/vol_instance"}}}}},
            "post":{"description":"Creates a volume.","parameters":[{"name":"body","in":"body","required":true,
                    "schema":{"$ref":"#/definitions/vol_instance"}}],"responses":{"201":{"description":"Made"}}}},
    "/vol/{id}":{"parameters":[{"name":"id","in":"path","required":true,"type":"integer"}],
                 "get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/vol_instance"}}}},
                 "patch":{"parameters":[{"name":"body","in":"body","schema":{"$ref":"#/definitions/vol_instance"}}],
                          "responses":{"204":{"description":"Set"}}},
                 "delete":{"responses":{"204":{"description":"Gone"}}}},
    "/vol/{id}/snap":{"post":{"parameters":[{"name":"id","in":"path","required":true,"type":"integer"},
                      {"name":"label","in":"query","type":"string"}],"responses":{"200":{"description":"OK"}}}},
    "/vol/{id}/log":{"get":{"produces":["application/octet-stream"],
                     "parameters":[{"name":"id","in":"path","required":true,"type":"integer"}],
                     "responses":{"200":{"description":"Log","schema":{"type":"file"}}}}},
    "/Vol":{"get":{"responses":{"200":{"description":"OK",
                   "schema":{"type":"array","items":{"$ref":"#/definitions/other"}}}}}},
    "/group/inner/thing":{
        "get":{"responses":{"200":{"description":"OK",
               "schema":{"type":"array","items":{"$ref":"#/definitions/thing_instance"}}}}},
        "post":{"parameters":[{"name":"body","in":"body","schema":{"$ref":"#/definitions/thing_instance"}}],
                "responses":{"201":{"description":"Made"}}}},
    "/group/alone":{"post":{"responses":{"200":{"description":"OK"}}}},
    "/hidden":{"get":{"description":"Not shown @novis","responses":{"200":{"description":"OK",
               "schema":{"$ref":"#/definitions/other"}}}}},
    "/empty/{id}":{"delete":{"description":"@novis","responses":{"204":{"description":"Gone"}}}},
    "/top":{"post":{"responses":{"200":{"description":"OK"}}}},
    "/{id}":{"get":{"parameters":[{"name":"id","in":"path","required":true,"type":"string"}],
             "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/other"}}}}},
    "/parted/{id}/sub":{"get":{"parameters":[{"name":"id","in":"path","required":true,"type":"string"}],
                        "responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/other"}}}}},
    "/odd":{"get":{"responses":{"200":{"description":"OK","schema":{"type":"string"}}}}},
    "/sys/report":{"get":{"produces":["text/csv","application/json"],"responses":{"200":{"description":"R",
                   "schema":{"type":"array","items":{"type":"string"}}}}}}
  },
  "definitions":{
    "vol_instance":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"},
                    "size":{"type":"integer","format":"uint64","x-units":"bytes"}}},
    "other":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"}}},
    "thing_instance":{"type":"object","properties":{"id":{"type":"integer"},"name":{"type":"string"},
                      "vol_id":{"type":"integer","x-ref":"vol"}}}
  }})";

std::string jsonText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Everything the commands of one object are made of, and its children's names.
std::string describeObject(CliObject& object) {
    NullOutputSessionContext context;
    rapidjson::Document document;
    std::string text = "[" + object.path_ + "] keep=" + (object.keepAsObject_ ? "1" : "0") + " show=" +
                       (object.hasShow() ? object.show_.listShow_.path + "|" + object.show_.singleShow_.path : "-");
    for (const CliAction& action : object.actions_) {
        text += " action:" + action.name_ + "=" + action.action_->fullPath() + "#" +
                std::to_string(static_cast<int>(action.action_->method_));
    }
    for (const CliDownloadAction& download : object.downloads_)
        text += " download:" + download.name_ + "=" + download.action_->fullPath();
    text += " children:";
    for (const auto& child : object.children_) text += child.first + ",";
    text += " " + jsonText(object.describeObjects(object.path_, &context, document.GetAllocator()));
    return text;
}

void describeTree(CliObject& object, std::vector<std::string>& lines) {
    lines.push_back(describeObject(object));
    for (auto& child : object.children_) describeTree(*child.second, lines);
}

// The path of the object whose show is `filter`, "<none>" for null.
std::string ownerOf(CliObject& root, ModelFilterProvider::FilterByName* filter) {
    if (filter == nullptr) return "<none>";
    std::string owner = "<unknown>";
    std::function<void(CliObject&)> visit = [&](CliObject& object) {
        if (static_cast<ModelFilterProvider::FilterByName*>(&object.show_) == filter) owner = object.path_;
        for (auto& child : object.children_) visit(*child.second);
    };
    visit(root);
    return owner;
}

// A model and its tree: built whole from the schema parsed whole, or on
// demand from the schema parsed with its definitions and path items left as
// text, as the client builds them.
struct Tree {
    explicit Tree(bool onDemand, const std::string& source = schemaText) : root(&request), text(source) {
        if (onDemand) {
            EXPECT_TRUE(utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok());
            model = std::make_unique<Model>(DeferredSchema{document, references}, &root, nullptr, nullptr, false,
                                            Model::PathBuilding::onDemand);
            root.buildObjectsOnDemand(nullptr, &request, *model);
        } else {
            document.Parse(text.c_str());
            EXPECT_FALSE(document.HasParseError());
            model = std::make_unique<Model>(document, &root, nullptr, nullptr, false);
            root.buildObjects(nullptr, &request, *model);
        }
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        describeTree(root, out);
        return out;
    }
    std::set<std::string> builtPaths() const {
        std::set<std::string> names;
        for (const auto& entry : model->paths_) names.insert(entry.first);
        return names;
    }

    HttpRequest* request = nullptr;
    CliObject root;
    std::string text;
    rapidjson::Document document;
    SchemaReferences references;
    std::unique_ptr<Model> model;
};

const char* const lookups[] = {"vol",
                               "Vol",
                               "VOL",
                               "vol/snap",
                               "vol/log",
                               "group",
                               "group/inner",
                               "group/inner/thing",
                               "GROUP/Inner/Thing",
                               "group/alone",
                               "hidden",
                               "empty",
                               "top",
                               "parted",
                               "parted/sub",
                               "odd",
                               "sys",
                               "sys/report",
                               "/vol",
                               "vol/",
                               "vol//",
                               "",
                               "nothing",
                               "id",
                               "{id}"};

TEST(TreeOnDemand, EveryLookupFindsWhatTheWholeTreeHas) {
    Tree whole(false);
    const std::vector<std::string> expected = whole.lines();
    // The whole tree is what the test means it to be: "sys" and "odd" list
    // no records, so have no command.
    ASSERT_EQ(expected.front().rfind("[] keep=1 show=|/api/rest/{id} children:Vol,group,parted,vol,", 0), 0u)
        << expected.front();
    for (const char* path : lookups) {
        SCOPED_TRACE(path);
        Tree lazy(true);
        CliObject* found = lazy.root.findObject(path);
        CliObject* wanted = whole.root.findObject(path);
        ASSERT_EQ(found == nullptr, wanted == nullptr);
        if (found != nullptr) {
            EXPECT_EQ(found->path_, wanted->path_);
            EXPECT_EQ(describeObject(*found), describeObject(*wanted));
        }
        // Whatever was built first, the finished tree is the whole one.
        lazy.root.expandAll();
        EXPECT_EQ(lazy.lines(), expected);
        EXPECT_EQ(lazy.builtPaths(), whole.builtPaths());
    }
}

TEST(TreeOnDemand, PathsOfOddShapesAreLaidOutAsTheWholeTreeLaysThemOut) {
    // Empty components, a trailing slash, parameters in a row, a name
    // without its leading slash, a path of slashes alone and one of a
    // parameter below the root's parameter.
    const std::string list = R"({"get":{"responses":{"200":{"description":"OK",
        "schema":{"type":"array","items":{"$ref":"#/definitions/other"}}}}}})";
    const std::string gone = R"({"delete":{"responses":{"204":{"description":"Gone"}}}})";
    const std::string text = R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest","paths":{)"
                             R"("/":)" +
                             list + R"(,"//a//b/":)" + list + R"(,"/a/b/{x}/{y}":)" + gone + R"(,"/a/{x}//c":)" + list +
                             R"(,"d/e":)" + list + R"(,"/d/":)" + list + R"(,"/{p}/{q}":)" + gone +
                             R"(,"/f/{id}/{id2}/g//":)" + list +
                             R"(},"definitions":{"other":{"type":"object","properties":{"id":{"type":"integer"}}}}})";
    Tree whole(false, text);
    const std::vector<std::string> expected = whole.lines();
    // The objects, what keeps them and the paths they show, as the
    // components give them: a parameter after an object keeps it, empty
    // components are no objects, a path of slashes alone is none. A listing
    // whose path holds a placeholder no parameter fills is not shown.
    const char* const objects[] = {
        "[] keep=1 show=- children:a,d,f,",
        "[a] keep=1 show=- children:b,c,",
        "[a/b] keep=1 show=/api/rest//a//b/| action:delete=/api/rest/a/b/{x}/{y}#2 children:",
        "[a/c] keep=0 show=- children:",
        "[d] keep=0 show=/api/rest/d/| children:e,",
        "[d/e] keep=0 show=/api/restd/e| children:",
        "[f] keep=1 show=- children:g,",
        "[f/g] keep=0 show=- children:"};
    ASSERT_EQ(expected.size(), std::size(objects));
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i].substr(0, std::strlen(objects[i])), objects[i]);
    for (const char* path : {"a", "a/b", "a/c", "a//b", "d", "d/e", "f", "f/g", "", "{p}", "b", "c", "g"}) {
        SCOPED_TRACE(path);
        Tree lazy(true, text);
        CliObject* found = lazy.root.findObject(path);
        CliObject* wanted = whole.root.findObject(path);
        ASSERT_EQ(found == nullptr, wanted == nullptr);
        if (found != nullptr) {
            EXPECT_EQ(describeObject(*found), describeObject(*wanted));
        }
        lazy.root.expandAll();
        EXPECT_EQ(lazy.lines(), expected);
    }
}

TEST(TreeOnDemand, ALookupBuildsOnlyThePathsOfTheObjectItFinds) {
    struct Case {
        const char* path;
        std::set<std::string> built;
    };
    const Case cases[] = {
        {"vol", {"/vol", "/vol/{id}", "/vol/{id}/log", "/vol/{id}/snap"}},
        {"group/inner/thing", {"/group/inner/thing"}},
        {"parted", {"/parted/{id}/sub"}},
        {"Vol", {"/Vol"}},
    };
    for (const Case& c : cases) {
        Tree lazy(true);
        EXPECT_TRUE(lazy.builtPaths().empty());
        ASSERT_NE(lazy.root.findObject(c.path), nullptr) << c.path;
        EXPECT_EQ(lazy.builtPaths(), c.built) << c.path;
        // The definitions built are those these paths reach.
        EXPECT_EQ(lazy.model->modelDefinitions_.definitions_.count("#/definitions/thing_instance"),
                  std::string(c.path) == "group/inner/thing" ? 1u : 0u)
            << c.path;
    }
    // A lookup of no object of the same case builds the whole tree.
    Tree lazy(true);
    ASSERT_NE(lazy.root.findObject("VOL"), nullptr);
    EXPECT_EQ(lazy.builtPaths().size(), lazy.model->pathNames().size());
}

TEST(TreeOnDemand, NameLookupsFindTheShowTheWholeTreeFinds) {
    Tree whole(false);
    for (const char* definition :
         {"#/definitions/vol_instance", "#/definitions/other", "#/definitions/thing_instance", "#/definitions/none"}) {
        SCOPED_TRACE(definition);
        Tree lazy(true);
        // One object built first, as a command's would be.
        ASSERT_NE(lazy.root.findObject("group/inner/thing"), nullptr);
        ModelFilterProvider::FilterByName* found = lazy.root.findFilterByName(definition);
        ModelFilterProvider::FilterByName* wanted = whole.root.findFilterByName(definition);
        lazy.root.expandAll();
        EXPECT_EQ(ownerOf(lazy.root, found), ownerOf(whole.root, wanted));
        EXPECT_EQ(lazy.lines(), whole.lines());
    }
    EXPECT_EQ(ownerOf(whole.root, whole.root.findFilterByName("#/definitions/vol_instance")), "vol");
    EXPECT_EQ(ownerOf(whole.root, whole.root.findFilterByName("#/definitions/thing_instance")), "group/inner/thing");
}

TEST(TreeOnDemand, APathThatCannotBeBuiltFailsWhenItsObjectIsNeeded) {
    // A path item that is no object fails the whole build; on demand it
    // fails the lookup of its object, again when asked again, and the
    // finished tree, while other objects are found.
    std::string text = schemaText;
    const std::string marker = R"("/odd":{)";
    text.replace(text.find(marker), marker.size(), R"("/odd":7,"/unused":{)");
    rapidjson::Document document;
    document.Parse(text.c_str());
    ASSERT_FALSE(document.HasParseError());
    std::string expected;
    try {
        Model model(document, nullptr, nullptr, nullptr, false);
    } catch (const SchemaException& e) {
        expected = e.what();
    }
    ASSERT_NE(expected.find("/odd"), std::string::npos) << expected;
    Tree lazy(true, text);
    ASSERT_NE(lazy.root.findObject("vol"), nullptr);
    for (int round = 0; round < 2; ++round) {
        std::string failure = "<no throw>";
        try {
            lazy.model->path("/odd");
        } catch (const SchemaException& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, expected) << round;
    }
    EXPECT_THROW(lazy.root.findObject("odd"), SchemaException);
    EXPECT_THROW(lazy.root.expandAll(), SchemaException);
    EXPECT_EQ(lazy.model->path("/absent"), nullptr);
}

TEST(TreeOnDemand, OfARepeatedPathTheFirstIsBuilt) {
    std::string text = schemaText;
    // A second "/sys/report", after the first, whose listing could be shown.
    const std::string marker = "\n  },\n  \"definitions\"";
    ASSERT_NE(text.find(marker), std::string::npos);
    text.replace(text.find(marker), 0,
                 R"(,"/sys/report":{"get":{"description":"second","responses":{"200":{"description":"OK",)"
                 R"("schema":{"$ref":"#/definitions/other"}}}}})");
    for (const bool onDemand : {false, true}) {
        Tree tree(onDemand, text);
        EXPECT_EQ(tree.model->pathNames().size(), 14u);
        // The first "/sys/report" lists texts, so there is no such object.
        EXPECT_EQ(tree.root.findObject("sys/report"), nullptr) << onDemand;
        const ModelPath* report = tree.model->path("/sys/report");
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->actions_.at("get").description_, "") << onDemand;
    }
}

// The schema with `members` put before its "definitions".
std::string withMembers(const std::string& members) {
    std::string text = schemaText;
    const std::string marker = "\n  \"definitions\"";
    text.replace(text.find(marker), 0, members + ",");
    return text;
}

std::string describeTagsAndCategories(Model& model) {
    std::string text;
    for (const auto& tag : model.tags()) text += "tag " + tag.first + "=" + tag.second + "\n";
    for (const auto& entry : model.categories()) {
        text += "category " + entry.first + "=" + entry.second.name + "|" + entry.second.description + ":";
        for (const std::string& tag : entry.second.tags) text += " " + tag;
        text += "\n";
    }
    return text;
}

TEST(TreeOnDemand, TagsAndCategoriesAreReadWhenFirstNeededAsTheWholeBuildReadsThem) {
    // A tag in no category (it goes to "misc"), a tag that names no object
    // (pruned), a category naming an unknown tag and one left empty.
    const std::string text = withMembers(
        R"("tags":[{"name":"/vol","description":"Volumes"},{"name":"/group/inner/thing","description":"Things"},)"
        R"({"name":"/top","description":"Top"},{"name":"/gone","description":"No object"}],)"
        R"("x-categories":{"Storage space":{"description":"Storage","tags":["/vol","/nope","/gone"]},)"
        R"("Empty":{"description":"None","tags":["/nope"]},"Things":{"description":"T","tags":["/group/inner/thing"]}})");
    Tree whole(false, text);
    const std::string unpruned = describeTagsAndCategories(*whole.model);
    EXPECT_NE(unpruned.find("category misc=misc|"), std::string::npos) << unpruned;
    EXPECT_NE(unpruned.find("category Storage_space=Storage space|Storage: /gone /vol\n"), std::string::npos)
        << unpruned;
    EXPECT_EQ(unpruned.find("Empty"), std::string::npos) << unpruned;
    std::set<std::string> names;
    whole.root.collectFullNames(std::string(), names);
    whole.model->prune(names);
    const std::string pruned = describeTagsAndCategories(*whole.model);
    EXPECT_EQ(pruned.find("/gone"), std::string::npos) << pruned;

    Tree lazy(true, text);
    // Nothing of them is read for one object.
    ASSERT_NE(lazy.root.findObject("vol"), nullptr);
    EXPECT_TRUE(lazy.model->tags_.empty());
    EXPECT_EQ(lazy.model->categories_.size(), 0u);
    EXPECT_EQ(describeTagsAndCategories(*lazy.model), unpruned);
    // Read by the pruning alone, as a finished tree prunes them.
    Tree finished(true, text);
    finished.root.expandAll();
    std::set<std::string> lazyNames;
    finished.root.collectFullNames(std::string(), lazyNames);
    EXPECT_EQ(lazyNames, names);
    finished.model->prune(lazyNames);
    EXPECT_EQ(describeTagsAndCategories(*finished.model), pruned);
}

TEST(TreeOnDemand, MalformedTagsOrCategoriesFailWhenFirstNeeded) {
    const char* const cases[] = {
        R"("tags":5)",
        R"("tags":[{"name":"/vol","description":"V"},7])",
        R"("tags":[{"description":"V"}])",
        R"("x-categories":[])",
        R"("tags":[{"name":"/vol","description":"V"}],"x-categories":{"S":{"description":"S"}})",
        R"("x-categories":{"S":{"tags":["/vol"]}})",
        R"("x-categories":{"S":"text"})",
    };
    for (const char* members : cases) {
        SCOPED_TRACE(members);
        const std::string text = withMembers(members);
        rapidjson::Document document;
        document.Parse(text.c_str());
        ASSERT_FALSE(document.HasParseError());
        std::string expected = "<no throw>";
        try {
            Model model(document, nullptr, nullptr, nullptr, false);
        } catch (const std::exception& e) {
            expected = e.what();
        }
        ASSERT_NE(expected, "<no throw>");
        // A command of one object does not need them.
        Tree lazy(true, text);
        ASSERT_NE(lazy.root.findObject("vol"), nullptr);
        const std::function<void()> uses[] = {
            [&] { lazy.model->tags(); },
            [&] { lazy.model->categories(); },
            [&] { lazy.model->prune({"/vol"}); },
            [&] { lazy.model->tags(); },
        };
        for (const auto& use : uses) {
            std::string failure = "<no throw>";
            try {
                use();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            EXPECT_EQ(failure, expected);
        }
    }
}

}  // namespace
}  // namespace cli
