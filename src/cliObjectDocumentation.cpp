// The reference documentation of the command set: the description document
// built from the object tree, written as AsciiDoc by the documentation writer.
#include <cstdio>
#include <deque>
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
    // or an object above it: a nested object with a tag of its own is
    // documented there, not also under its parent's tag; a tag listed by two
    // categories documents its objects in the first.
    std::set<std::string> tags;
    for (const auto& entry : model.categories()) {
        for (const std::string& tag : entry.second.tags) {
            if (model.tags().count(tag) != 0) tags.insert(tag);
        }
    }
    const auto ownTag = [&tags](const std::string& fullName) {
        std::string name = fullName;
        while (!name.empty() && tags.count(name) == 0) {
            const std::size_t slash = name.rfind('/');
            name.erase(slash == std::string::npos ? 0 : slash);
        }
        return name;
    };
    std::set<std::string> documented;
    for (const auto& entry : model.categories()) {
        const Model::Category& category = entry.second;
        rapidjson::Value section(rapidjson::kObjectType);
        if (!category.description.empty()) {
            section.AddMember("description", utils::jsonText(category.description, allocator), allocator);
        }
        rapidjson::Value objects(rapidjson::kObjectType);
        bool empty = true;
        for (const std::string& tag : category.tags) {
            const auto found = model.tags().find(tag);
            if (found == model.tags().end()) continue;
            // The tag documents its object and everything below it, breadth
            // first, children in name order. Tags name objects by their full
            // names ("/" and the path), as pruning does.
            const std::string prefix = tag + "/";
            std::deque<CliObject*> queue{this};
            while (!queue.empty()) {
                CliObject* object = queue.front();
                queue.pop_front();
                const std::string fullName = object->path_.empty() ? std::string() : "/" + object->path_;
                if ((fullName == tag || fullName.compare(0, prefix.size(), prefix) == 0) && ownTag(fullName) == tag &&
                    documented.insert(fullName).second) {
                    NullOutputSessionContext context;
                    rapidjson::Value described = object->describeObjects(fullName, &context, allocator);
                    if (!described.IsNull()) {
                        if (fullName == tag && !found->second.empty()) {
                            described.AddMember("description", utils::jsonText(found->second, allocator), allocator);
                        }
                        objects.AddMember(utils::jsonText(fullName, allocator), described, allocator);
                        empty = false;
                    }
                }
                for (const auto& child : object->children_) queue.push_back(child.second.get());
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
