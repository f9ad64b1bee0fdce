// The REST schema of the storage system as the client uses it: base path,
// versions, the registry of named definitions, the paths with their actions,
// the tags that name the object types and the categories that group them.
#pragma once

#include <rapidjson/document.h>

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "modelDefinitionRegistry.h"
#include "modelPath.h"
#include "schemaDocument.h"

namespace cli {

class CliInputStream;
class CliPrintStream;
class ModelFilterProvider;

class Model {
public:
    struct Tag {
        // "description" (mandatory) and "name" (mandatory) of a "tags" element.
        Tag(const rapidjson::Value& tag, const std::string& path);
        std::string name;
        std::string description;
    };

    struct Category {
        // "description" and "tags" (both mandatory) of an "x-categories" member.
        Category(const std::string& name, const rapidjson::Value& category, const std::string& path);
        Category(const std::string& name_, const std::string& description_) : name(name_), description(description_) {}
        std::string name;
        std::string description;
        std::set<std::string> tags;
    };

    // Categories by key, iterated in insertion order.
    class Categories {
    public:
        using List = std::list<std::pair<std::string, Category>>;
        // False (and nothing changes) when the key is present.
        bool insert(const std::string& key, Category category);
        // Null when absent.
        Category* find(const std::string& key);
        void erase(const std::string& key);
        std::size_t size() const { return order_.size(); }
        List::iterator begin() { return order_.begin(); }
        List::iterator end() { return order_.end(); }
        List::const_iterator begin() const { return order_.begin(); }
        List::const_iterator end() const { return order_.end(); }

    private:
        List order_;
        std::unordered_map<std::string, List::iterator> index_;
    };

    // When the paths (with their actions, parameters and responses) are
    // built: all of them with the model, or each when it is first asked for
    // (path(), buildAllPaths()), which gives the same paths.
    enum class PathBuilding { all, onDemand };

    // Builds the model of `document`. A member of the wrong JSON type, or a
    // mandatory one missing ("basePath", "swagger", "info"/"version",
    // "definitions", a parameter's "in" ...), here or when a path, the tags
    // or the categories are built later, throws SchemaException naming its
    // place (the server's fault) and ends the building; parts that cannot be
    // represented are dropped with a trace line. The provider and streams are not owned; `keepUnresolved` leaves
    // every link unresolved (for the REST change log). Otherwise the named
    // definitions are built as the paths or later commands first ask for
    // them, so `document` must outlive the model.
    Model(const rapidjson::Value& document, ModelFilterProvider* rootObject, CliInputStream* inputStream,
          CliPrintStream* outputStream, bool keepUnresolved, PathBuilding paths = PathBuilding::all);
    // The model of a schema parsed by parseSchemaDeferred (which must outlive
    // the model): the named definitions are parsed and built as they are
    // first asked for, or all at once with `keepUnresolved`; each path item
    // is parsed when its path is built.
    Model(const DeferredSchema& schema, ModelFilterProvider* rootObject, CliInputStream* inputStream,
          CliPrintStream* outputStream, bool keepUnresolved, PathBuilding paths = PathBuilding::all);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Drops the tags that name no object of the object tree (given as the
    // full names of its objects: "/" and the name below the root), and the
    // categories left without tags; traces objects without a tag.
    void prune(const std::set<std::string>& objectFullNames);

    // The tags and the categories, read from the document when first asked
    // for in a model whose paths are built on demand (a malformed "tags" or
    // "x-categories" throws then, to each caller, as the model's building
    // would have); read with the model otherwise.
    const std::map<std::string, std::string>& tags();
    Categories& categories();

    // The path `name` of the schema, built now when it was not yet (its
    // failures are thrown to each caller); null when the schema has no such
    // path.
    const ModelPath* path(const std::string& name);
    // Builds every path not built yet, in key order.
    void buildAllPaths();
    // From now on a path whose part of the schema the model cannot be built
    // from (SchemaException) is left out instead: path() gives null for it,
    // and brokenPaths() names it with the failure, which names its place.
    // For what shows every other part of the schema (help).
    void leaveOutBrokenPaths() { leaveOutBroken_ = true; }
    struct BrokenPath {
        std::string name;
        std::string failure;
    };
    const std::vector<BrokenPath>& brokenPaths() const { return brokenPaths_; }
    // Whether the path `name` was left out so.
    bool leftOut(const std::string& name) const;
    // The names of all paths of the schema, built or not, in key order: the
    // texts of the document (which outlives the model), not copies.
    const std::vector<std::string_view>& pathNames() const { return pathNames_; }

    // The object's mandatory "description".
    // The document's "basePath"; a document without one (or with one that is
    // no text) is refused as the server's fault (ServerException).
    static std::string readBasePath(const rapidjson::Value& document);
    static std::string readDescription(const rapidjson::Value& object, const std::string& path);

    std::string basePath_;
    std::string swagger_;
    std::string version_;
    ModelDefinitions modelDefinitions_;
    // The paths built so far (all of them unless built on demand).
    std::map<std::string, ModelPath> paths_;
    // Filled by tags() and categories() (or with the model).
    std::map<std::string, std::string> tags_;
    Categories categories_;

private:
    Model(const rapidjson::Value& document, const SchemaReferences* bodiesAsText, ModelFilterProvider* rootObject,
          CliInputStream* inputStream, CliPrintStream* outputStream, bool keepUnresolved, PathBuilding paths);
    void readPaths(const rapidjson::Value& document);
    void readTags(const rapidjson::Value* tags);
    void readCategories(const rapidjson::Value* categories);
    // The top-level member `name` of `document`, null when absent; parsed
    // into `parsed` when the schema left it as text.
    const rapidjson::Value* member(const rapidjson::Value& document, const char* name,
                                   rapidjson::Document& parsed) const;
    // Reads the tags and categories once.
    void readTagsAndCategories();

    bool keepUnresolved_;
    // The document the tags and categories are read from, null once read.
    const rapidjson::Value* unreadTags_ = nullptr;
    // The path items, tags and categories are texts (a schema parsed by
    // parseSchemaDeferred).
    bool pathsAsText_;
    std::vector<std::string_view> pathNames_;
    // The path item of each name (the first of a repeated name); null once
    // its path is built (or left out).
    std::vector<const rapidjson::Value*> unbuilt_;
    bool leaveOutBroken_ = false;
    std::vector<BrokenPath> brokenPaths_;
};

}  // namespace cli
