// The reference documentation of the command set: the description document
// built from the object tree, written as AsciiDoc by the documentation writer.
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "cliDocWriter.h"
#include "cliObject.h"
#include "exceptions.h"
#include "model.h"
#include "utils.h"
#include "utilsFilesystemCommon.h"
#include "utilsTracing.h"

namespace cli {

rapidjson::Value CliObject::describeObjects(const std::string& objectName, SessionContext* session,
                                            JsonAllocator& allocator) {
    if (!hasCommands()) return rapidjson::Value(rapidjson::kNullType);
    rapidjson::Value description(rapidjson::kObjectType);
    description.AddMember("name", utils::jsonText(objectName, allocator), allocator);
    rapidjson::Value actions(rapidjson::kObjectType);
    if (hasShow()) actions.AddMember("show", show_.describe(session, allocator), allocator);
    forEachCommand(
        objectName,
        [&](const CliAction& action) {
            rapidjson::Value described = action.describe(session, allocator);
            actions.AddMember(utils::jsonText(action.name_, allocator), described, allocator);
        },
        [&](const CliDownloadAction& download) {
            rapidjson::Value described = download.describe(session, allocator);
            actions.AddMember("download", described, allocator);
        });
    description.AddMember("actions", actions, allocator);
    return description;
}

void CliObject::describeDocumentation(Model& model, rapidjson::Document& document) {
    expandAll();
    document.SetObject();
    JsonAllocator& allocator = document.GetAllocator();
    // Each object is documented once, under the longest tag that names it
    // or an object above it (its own tag), in the first category that lists
    // that tag: a nested object with a tag of its own is documented there,
    // not also under its parent's tag. Every other category that takes the
    // object in lists it with a link to that page, so that each category
    // keeps its title, its description and the objects help shows in it.
    std::map<std::string, const Model::Category*> tagHomes;
    for (const auto& entry : model.categories()) {
        for (const std::string& tag : entry.second.tags) {
            if (model.tags().count(tag) != 0) tagHomes.emplace(tag, &entry.second);
        }
    }
    const auto ownTag = [&tagHomes](const std::string& fullName) {
        std::string name = fullName;
        while (!name.empty() && tagHomes.count(name) == 0) {
            const std::size_t slash = name.rfind('/');
            name.erase(slash == std::string::npos ? 0 : slash);
        }
        return name;
    };
    for (const auto& entry : model.categories()) {
        const Model::Category& category = entry.second;
        rapidjson::Value section(rapidjson::kObjectType);
        if (!category.description.empty()) {
            section.AddMember("description", utils::jsonText(category.description, allocator), allocator);
        }
        rapidjson::Value objects(rapidjson::kObjectType);
        bool empty = true;
        // Each object once in a category: where its own tag's walk meets it
        // when the category lists that tag, else where the first tag that
        // takes it in does.
        std::set<std::string> listed;
        for (const std::string& tag : category.tags) {
            if (model.tags().count(tag) == 0) continue;
            // The tag takes in its object and everything below it, breadth
            // first, children in name order. Tags name objects by their full
            // names ("/" and the path), as pruning does.
            const std::string prefix = tag + "/";
            std::deque<CliObject*> queue{this};
            while (!queue.empty()) {
                CliObject* object = queue.front();
                queue.pop_front();
                for (const auto& child : object->children_) queue.push_back(child.second.get());
                const std::string fullName = object->path_.empty() ? std::string() : "/" + object->path_;
                if (fullName != tag && fullName.compare(0, prefix.size(), prefix) != 0) continue;
                const std::string own = ownTag(fullName);
                const bool ownTagHere = category.tags.count(own) != 0;
                // An object without commands has no page anywhere.
                if ((ownTagHere && own != tag) || !object->hasCommands() || !listed.insert(fullName).second) {
                    continue;
                }
                rapidjson::Value described(rapidjson::kObjectType);
                const auto home = tagHomes.find(own);
                if (home != tagHomes.end() && home->second != &category) {
                    // Listed here, documented on its page in that category.
                    described.AddMember("name", utils::jsonText(fullName, allocator), allocator);
                    described.AddMember("documentedIn", utils::jsonText(home->second->name, allocator), allocator);
                } else {
                    NullOutputSessionContext context;
                    described = object->describeObjects(fullName, &context, allocator);
                }
                // An object that is a tag of the category has the tag's description.
                const auto tagged = model.tags().find(fullName);
                if (category.tags.count(fullName) != 0 && tagged != model.tags().end() && !tagged->second.empty()) {
                    described.AddMember("description", utils::jsonText(tagged->second, allocator), allocator);
                }
                objects.AddMember(utils::jsonText(fullName, allocator), described, allocator);
                empty = false;
            }
        }
        if (empty) continue;
        section.AddMember("objects", objects, allocator);
        document.AddMember(utils::jsonText(category.name, allocator), section, allocator);
    }

    // An empty document would pass for the documentation of nothing.
    if (document.ObjectEmpty()) {
        throw ServerException(
            "No document was written: the system's REST schema names no object in its tags, so "
            "there is nothing to document.");
    }
}

void CliObject::writeDocumentation(Model& model, const std::string& baseName) {
    rapidjson::Document document;
    describeDocumentation(model, document);
    // Opened only once the whole description exists: a failure before this
    // leaves no file behind.
    const std::string path = baseName + ".adoc";
    fs::FileHandle file = fs::openForReplacing(path);
    if (file == nullptr) throw FailedToOpenFileForWriteException(path);
    { CliDocWriter writer(path, document, file.get()); }
    // A document cut short by a full disk is an error, never a success.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0) throw FileFlushException(path);
}

}  // namespace cli
