/*
 * Turns the parsed REST schema into a model that can be built piece by piece. Construction reads
 * the base path and versions, sets up the registry of named definitions and lists the path names;
 * the paths, tags and categories follow at once or on first request. A path goes from a slot in
 * unbuilt_ to an entry in paths_, and the slot is cleared only when that is settled, so a failure
 * that is thrown can be met again by the next caller. Tags are read before categories, because the
 * categories are checked against them. The names and slots point into the document, which
 * therefore has to outlive the model.
 */
#include "model.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "exceptionJson.h"
#include "exceptions.h"
#include "utilsJson.h"
#include "utilsJsonParse.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// Key and display name of the group that takes tags no category claims; readCategories adds it
// after the schema's own categories.
const char* const miscKey = "misc";
const char* const miscDescription = "Miscellaneous commands";

// Makes a key without spaces, so "Remote Systems" becomes "Remote_Systems". The parameter is taken
// by value since it is edited in place; the category keeps its original name for display.
std::string categoryKey(std::string name) {
    for (char& c : name) {
        if (c == ' ') c = '_';
    }
    return name;
}

// Two lookups, one inside the other. Each is given its own place, so a missing "info" is reported
// at "#" and a missing "version" at "#/info".
const rapidjson::Value& versionMember(const rapidjson::Value& document) {
    return utils::findMemberOrThrow(utils::findMemberOrThrow(document, "info", "#"), "version", "#/info");
}

}  // namespace

// ---- tags and categories ----------------------------------------------------------

Model::Tag::Tag(const rapidjson::Value& tag, const std::string& path) {
    // Has to come before the member lookups, which make sense on a JSON object only. The path
    // names the element, for example "#/tags/3".
    if (!tag.IsObject()) throw WrongTypeExceptionImpl(path, jsonObject, tag, "", CLI_SOURCE_FILE, __LINE__);
    // A tag's description is optional in the document format: none is an empty one.
    description = utils::getMemberAsTextOr(tag, "description", path, "");
    name = utils::getMemberAsText(tag, "name", path);
}

// Unlike a tag, a category has to bring a description. Its name comes from the caller because in
// the schema it is the member's key, not a member of the value.
Model::Category::Category(const std::string& name_, const rapidjson::Value& category, const std::string& path)
    : name(name_),
      description(utils::getMemberAsText(category, "description", path)),
      tags(utils::getMemberStringSet(category, "tags", path)) {}

bool Model::Categories::insert(const std::string& key, Category category) {
    if (index_.count(key) != 0) return false;
    // The list gives the iteration order and the index gives the lookup. Storing list iterators in
    // the index works because std::list keeps them valid while other entries come and go; a vector
    // would not.
    order_.emplace_back(key, std::move(category));
    index_.emplace(key, std::prev(order_.end()));
    return true;
}

Model::Category* Model::Categories::find(const std::string& key) {
    const auto found = index_.find(key);
    // The index entry's second is a list iterator, and the second of the pair it points to is the
    // category.
    return found == index_.end() ? nullptr : &found->second->second;
}

void Model::Categories::erase(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return;
    // The list entry goes first, since its iterator is stored in the index entry that the next
    // line destroys.
    order_.erase(found->second);
    index_.erase(found);
}

std::string Model::readDescription(const rapidjson::Value& object, const std::string& path) {
    return utils::getMemberAsText(object, "description", path);
}

// ---- the model ----------------------------------------------------------------------

std::string Model::readBasePath(const rapidjson::Value& document) {
    // Every request is made below it: a schema without it cannot be served
    // from, and the fault is the server's.
    const rapidjson::Value::ConstMemberIterator found =
        document.IsObject() ? document.FindMember("basePath") : rapidjson::Value::ConstMemberIterator();
    // The object test is repeated in front because MemberEnd() may be called on an object only;
    // for other values `found` is a default iterator that must not be compared.
    if (!document.IsObject() || found == document.MemberEnd() || !found->value.IsString()) {
        throw ServerException(
            "The server's REST schema has no \"basePath\" text, so the client cannot tell where "
            "its API is served. Ask the system's administrator to check the server.");
    }
    // The length is passed along so that a text containing a null character is not cut short.
    return std::string(found->value.GetString(), found->value.GetStringLength());
}

Model::Model(const rapidjson::Value& document, ModelFilterProvider* rootObject, CliInputStream* inputStream,
             CliPrintStream* outputStream, bool keepUnresolved, PathBuilding paths)
    : Model(document, nullptr, rootObject, inputStream, outputStream, keepUnresolved, paths) {}

Model::Model(const DeferredSchema& schema, ModelFilterProvider* rootObject, CliInputStream* inputStream,
             CliPrintStream* outputStream, bool keepUnresolved, PathBuilding paths)
    : Model(schema.document, &schema.references, rootObject, inputStream, outputStream, keepUnresolved, paths) {}

// The try in front of the initializer list also covers the members' construction, so a missing
// "swagger" or "definitions" is reported in the same way as a fault found in the body. A try
// inside the body would miss those. No model exists after the handler: an exception leaves the
// constructor in either case.
Model::Model(const rapidjson::Value& document, const SchemaReferences* bodiesAsText, ModelFilterProvider* rootObject,
             CliInputStream* inputStream, CliPrintStream* outputStream, bool keepUnresolved, PathBuilding paths) try
    : basePath_(readBasePath(document)),
      swagger_(utils::getMemberAsText(document, "swagger", "#")),
      version_(utils::jsonToString(versionMember(document), "version", "#/info")),
      modelDefinitions_("#/definitions", utils::findMemberOrThrow(document, "definitions", "#"), rootObject,
                        inputStream, outputStream, keepUnresolved, true, bodiesAsText),
      keepUnresolved_(keepUnresolved),
      pathsAsText_(bodiesAsText != nullptr) {
    CLI_TRACE_SCOPE();
    // Both are optional and may be null. They are set before any path is built, because paths are
    // built against this registry.
    modelDefinitions_.sharedParameters_ = utils::findMember(document, "parameters", "#");
    modelDefinitions_.sharedResponses_ = utils::findMember(document, "responses", "#");
    // Only lists the names and their items; no path is built here, even for PathBuilding::all.
    readPaths(document);
    // A command that names one object needs neither: for 10,000 objects the
    // tags and categories cost as much as the rest of the model.
    unreadTags_ = &document;
    // Tags and categories come first, so when both they and a path are malformed, the tags'
    // failure is the one reported.
    if (paths == PathBuilding::all) {
        readTagsAndCategories();
        buildAllPaths();
    }
} catch (...) {
    rethrowAsSchemaFault();
}

void Model::readTagsAndCategories() {
    // Null means an earlier call succeeded. This also preserves what prune() removed, since
    // nothing is read a second time.
    if (unreadTags_ == nullptr) return;
    // What failed is thrown again to the next caller.
    tags_.clear();
    // An earlier attempt may have failed halfway, and its leftovers would otherwise mix with the
    // new reading.
    categories_ = Categories();
    // Both documents live only for this call. That suffices because the tags and categories copy
    // their texts into strings.
    rapidjson::Document tagsText;
    rapidjson::Document categoriesText;
    try {
        // The order matters: readCategories strips tags that are missing from tags_, so with the
        // calls swapped each category would lose its tags and be skipped.
        readTags(member(*unreadTags_, "tags", tagsText));
        readCategories(member(*unreadTags_, "x-categories", categoriesText));
    } catch (...) {
        rethrowAsSchemaFault();
    }
    // Reached on success only. After a failure the pointer stays set, which makes the next caller
    // read again.
    unreadTags_ = nullptr;
}

const rapidjson::Value* Model::member(const rapidjson::Value& document, const char* name,
                                      rapidjson::Document& parsed) const {
    const rapidjson::Value* value = utils::findMember(document, name, "#");
    // An ordinary document already holds the value as JSON, so the pointer into it is returned and
    // `parsed` stays unused.
    if (value == nullptr || !pathsAsText_) return value;
    // The parse that left the value as text checked it in full.
    if (!value->IsString()) throw std::logic_error(std::string("A member left as text that is no text: ") + name);
    const utils::JsonParseResult result = utils::parseJson(parsed, value->GetString(), value->GetStringLength());
    if (!result.ok()) throw ParseExceptionImpl(result.result, result.describe(), CLI_SOURCE_FILE, __LINE__);
    // The result points to the caller's document, so it is valid no longer than `parsed` is.
    return &parsed;
}

const std::map<std::string, std::string>& Model::tags() {
    readTagsAndCategories();
    return tags_;
}

Model::Categories& Model::categories() {
    readTagsAndCategories();
    return categories_;
}

void Model::readPaths(const rapidjson::Value& document) {
    const rapidjson::Value* paths = utils::findMember(document, "paths", "#");
    if (paths == nullptr) return;
    if (!paths->IsObject()) throw WrongTypeExceptionImpl("paths", jsonObject, *paths, "#", CLI_SOURCE_FILE, __LINE__);
    // The names are sorted, and kept, as views into the document.
    std::vector<std::pair<std::string_view, const rapidjson::Value*>> items;
    items.reserve(paths->MemberCount());
    for (const auto& member : paths->GetObject())
        items.emplace_back(std::string_view(member.name.GetString(), member.name.GetStringLength()), &member.value);
    // By name; of a repeated name the first stays.
    const auto byName = [](const auto& a, const auto& b) { return a.first < b.first; };
    // The stable sort keeps repeated names in document order, which lets unique() below retain the
    // first. For "/b", "/a", "/b" the order becomes "/a", "/b" (first), "/b" (second), and the
    // last is dropped. A schema already in order skips the sort.
    if (!std::is_sorted(items.begin(), items.end(), byName)) std::stable_sort(items.begin(), items.end(), byName);
    items.erase(
        std::unique(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        items.end());
    // Two vectors in step: index i of pathNames_ and of unbuilt_ is the same path. Adding to or
    // sorting one alone would pair names with the wrong items.
    pathNames_.reserve(items.size());
    unbuilt_.reserve(items.size());
    for (const auto& item : items) {
        pathNames_.emplace_back(item.first);
        unbuilt_.push_back(item.second);
    }
}

const ModelPath* Model::path(const std::string& name) {
    const auto built = paths_.find(name);
    if (built != paths_.end()) return &built->second;
    // The binary search relies on the order that readPaths established. It gives the first name
    // not less than the one sought, so equality still has to be tested.
    const auto found = std::lower_bound(pathNames_.begin(), pathNames_.end(), name);
    if (found == pathNames_.end() || *found != name) return nullptr;
    // A reference to the slot itself, so that setting `item` to null at the end marks the path as
    // settled.
    const rapidjson::Value*& item = unbuilt_[static_cast<std::size_t>(found - pathNames_.begin())];
    // Built paths were returned above, so an empty slot here means the path was left out earlier.
    if (item == nullptr) return nullptr;
    // A path that cannot be built stays unbuilt: the next caller gets the
    // same failure.
    const rapidjson::Value* pathItem = item;
    // Declared outside the block below because pathItem may point to it until the path is
    // constructed.
    rapidjson::Document parsed;
    if (pathsAsText_) {
        // The item was checked when the schema was parsed; it is parsed again
        // here and dropped once its path is made, which keeps nothing of it.
        if (!pathItem->IsString()) throw std::logic_error("A path item that is no text: " + name);
        const utils::JsonParseResult result =
            utils::parseJson(parsed, pathItem->GetString(), pathItem->GetStringLength());
        if (!result.ok()) throw ParseExceptionImpl(result.result, result.describe(), CLI_SOURCE_FILE, __LINE__);
        pathItem = &parsed;
    }
    const ModelPath* placed = nullptr;
    // Two levels are needed: the inner handler turns a failure into a schema fault, and a handler
    // cannot catch what another handler of the same try throws. Only the outer one sees the
    // converted exception.
    try {
        try {
            ModelPath path(&modelDefinitions_, &basePath_, name, *pathItem, keepUnresolved_);
            // Map entries do not move when others are added, so the pointer handed out stays valid
            // while more paths are built.
            placed = &paths_.emplace(name, std::move(path)).first->second;
        } catch (...) {
            rethrowAsSchemaFault();
        }
    } catch (const SchemaException& failure) {
        // Leaves before the slot is cleared, so asking for this path again repeats the attempt.
        if (!leaveOutBroken_) throw;
        CLI_TRACE_WARN("Leaving out the path " + name + ": " + failure.what());
        brokenPaths_.push_back(BrokenPath{name, failure.what()});
    }
    // Reached for a built path and for one left out; in the second case `placed` is still null and
    // is what the caller gets.
    item = nullptr;
    return placed;
}

// Knows only paths that were already tried: one that has not been asked for gives false even if it
// would fail.
bool Model::leftOut(const std::string& name) const {
    return std::any_of(brokenPaths_.begin(), brokenPaths_.end(),
                       [&name](const BrokenPath& broken) { return broken.name == name; });
}

void Model::buildAllPaths() {
    for (std::size_t index = 0; index < pathNames_.size(); ++index) {
        // Settled paths are skipped, so this can follow single path() calls. If one path throws,
        // those before it stay built and a later call resumes at the failing one.
        if (unbuilt_[index] != nullptr) path(std::string(pathNames_[index]));
    }
}

void Model::readTags(const rapidjson::Value* tags) {
    if (tags == nullptr) return;
    if (!tags->IsArray()) throw WrongTypeExceptionImpl("tags", jsonArray, *tags, "#", CLI_SOURCE_FILE, __LINE__);
    std::size_t index = 0;
    for (const rapidjson::Value& element : tags->GetArray()) {
        Tag tag(element, "#/tags/" + std::to_string(index++));
        // emplace does not replace an entry, so of two tags with the same name the first one's
        // description stays.
        tags_.emplace(std::move(tag.name), std::move(tag.description));
    }
}

// Shapes the groups so that they refer to known tags only. With the tags a, b and c and one
// category "Net Ops" listing a and x, the result is "Net_Ops" with a, then "misc" with b and c.
// Without "x-categories" each tag ends up in "misc".
void Model::readCategories(const rapidjson::Value* categories) {
    if (categories != nullptr) {
        if (!categories->IsObject())
            throw WrongTypeExceptionImpl("x-categories", jsonObject, *categories, "#", CLI_SOURCE_FILE, __LINE__);
        for (const auto& member : categories->GetObject()) {
            const std::string name(member.name.GetString(), member.name.GetStringLength());
            if (!member.value.IsObject()) {
                throw WrongTypeExceptionImpl("#/x-categories", jsonObject, member.value, name, CLI_SOURCE_FILE,
                                             __LINE__);
            }
            Category category(name, member.value, "#/x-categories");
            const std::string key = categoryKey(name);
            // The iterator advances only when the tag is kept; erase() already returns the next
            // one, and a further step would skip an element.
            for (auto tag = category.tags.begin(); tag != category.tags.end();) {
                if (tags_.count(*tag) != 0) {
                    ++tag;
                    continue;
                }
                CLI_TRACE_WARN("Stripping unknown tag \"" + *tag + "\" in #/x-categories/" + key + "/tags");
                tag = category.tags.erase(tag);
            }
            if (category.tags.empty()) {
                CLI_TRACE_WARN("Skipping empty category #/x-categories/" + key);
                continue;
            }
            // When two names give the same key, such as "A B" and "A_B", the first category stays
            // and the second is not added.
            categories_.insert(key, std::move(category));
        }
    }
    Category misc(miscKey, miscDescription);
    for (const auto& tag : tags_) {
        bool placed = false;
        // Looks at the categories as stored, after stripping and skipping, so a tag listed only in
        // a category that was not added still counts as unplaced.
        for (const auto& entry : categories_) placed = placed || entry.second.tags.count(tag.first) != 0;
        if (placed) continue;
        CLI_TRACE_WARN("Tag \"" + tag.first + "\" was defined but not put in any category");
        misc.tags.insert(tag.first);
    }
    // Added last, so it comes after the schema's categories in iteration order, and only when it
    // has something to hold.
    if (!misc.tags.empty()) categories_.insert(miscKey, std::move(misc));
}

void Model::prune(const std::set<std::string>& objectFullNames) {
    // Has to happen first: on a model with unread tags there would be nothing to delete, and a
    // later reading would bring the dropped tags back.
    readTagsAndCategories();
    for (auto tag = tags_.begin(); tag != tags_.end();) {
        if (objectFullNames.count(tag->first) != 0) {
            ++tag;
            continue;
        }
        CLI_TRACE_WARN("Deleting tag \"" + tag->first + "\" as there's no object in model");
        // Keys are collected as copies and erased after the loop, because erasing a category
        // during the loop would destroy the entry being visited.
        std::list<std::string> emptied;
        for (auto& entry : categories_) {
            // Only a category that just lost this tag can qualify, so each emptied category is
            // collected once.
            if (entry.second.tags.erase(tag->first) != 0 && entry.second.tags.empty()) emptied.push_back(entry.first);
        }
        for (const std::string& key : emptied) {
            CLI_TRACE_WARN("Deleting category \"" + key + "\" as there are no tags in it");
            categories_.erase(key);
        }
        tag = tags_.erase(tag);
    }
    for (const std::string& name : objectFullNames) {
        // An empty name is passed over; other names without a tag are traced and nothing is
        // changed for them.
        if (!name.empty() && tags_.count(name) == 0) CLI_TRACE_WARN("Endpoint without tag entry: " + name);
    }
}

}  // namespace cli
