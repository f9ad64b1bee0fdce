// The tree of command objects and one command given on the command line.
#include "cliObject.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "exceptions.h"
#include "messageCatalogue.h"
#include "model.h"
#include "modelPath.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "rootHelpOperation.h"
#include "utilsTracing.h"

namespace cli {

namespace {

bool isPathParameter(const std::string& component) {
    return component.size() >= 2 && component.front() == '{' && component.back() == '}';
}

std::list<std::string> splitPath(const std::string& pathTemplate) {
    std::list<std::string> components;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = pathTemplate.find('/', start);
        components.push_back(
            pathTemplate.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    while (!components.empty() && components.front().empty()) components.pop_front();
    return components;
}

bool equalCaseInsensitive(const std::string& a, const std::string& b) {
    return a.size() == b.size() && equalPrefixCaseInsensitive(a, b, a.size());
}

}  // namespace

// An object of the layout costs a fraction of a CliObject: a tree of many
// objects is laid out whole, and only the objects a command needs are made.
struct CliObject::Layout {
    std::map<std::string, std::unique_ptr<Layout>> children;
    // The names of the paths that end here (in the model's list).
    std::vector<const std::string*> paths;
    // A path parameter follows the object.
    bool keep = false;
};

CliObject::CliObject(HttpRequest** request) : show_(request) {}

CliObject::CliObject(HttpRequest** request, const std::string& parentPath, const std::string& name)
    : name_(name), path_(parentPath.empty() ? name : parentPath + "/" + name), show_(request) {}

CliObject::~CliObject() = default;

void CliObject::buildObjects(signal::Broker* broker, HttpRequest** request, Model& model) {
    buildObjectsOnDemand(broker, request, model);
    expandAll();
}

void CliObject::buildObjectsOnDemand(signal::Broker* broker, HttpRequest** request, Model& model) {
    builder_ = std::make_shared<const Builder>(Builder{broker, request, &model});
    layout_ = std::make_unique<Layout>();
    ownPathsAdded_ = false;
    built_ = false;
    for (const std::string& name : model.pathNames()) layOutPath(name);
    if (layout_->keep) keepAsObject_ = true;
}

void CliObject::expandAll() {
    if (built_) return;
    build();
    // The root has no command of its own: a top-level path with only a POST
    // leaves no command behind.
    actions_.clear();
}

void CliObject::layOutPath(const std::string& name) {
    std::list<std::string> components = splitPath(name);
    if (components.empty()) return;
    Layout* current = layout_.get();
    for (;;) {
        while (!components.empty() && (components.front().empty() || isPathParameter(components.front()))) {
            if (!components.front().empty()) current->keep = true;
            components.pop_front();
        }
        if (components.empty()) break;
        std::unique_ptr<Layout>& next = current->children[components.front()];
        components.pop_front();
        if (!next) next = std::make_unique<Layout>();
        current = next.get();
    }
    current->paths.push_back(&name);
}

CliObject* CliObject::child(const std::string& name) {
    const auto made = children_.find(name);
    if (made != children_.end()) return made->second.get();
    if (!layout_) return nullptr;
    const auto laid = layout_->children.find(name);
    if (laid == layout_->children.end()) return nullptr;
    auto object = std::make_shared<CliObject>(builder_->request, path_, name);
    object->builder_ = builder_;
    object->layout_ = std::move(laid->second);
    object->keepAsObject_ = object->layout_->keep;
    object->ownPathsAdded_ = false;
    object->built_ = false;
    object->settled_ = false;
    CliObject* placed = object.get();
    children_.emplace(name, std::move(object));
    layout_->children.erase(laid);  // after the last use of `name`, which may be its key
    return placed;
}

void CliObject::addOwnPaths() {
    if (ownPathsAdded_) return;
    // Every path is built before any command is added: a path that fails
    // leaves the object as it was, to fail again when asked again.
    std::vector<const ModelPath*> paths;
    for (const std::string* name : layout_->paths) paths.push_back(builder_->model->path(*name));
    ownPathsAdded_ = true;
    for (const ModelPath* path : paths) {
        if (path != nullptr) addCommands(*path);
    }
    layout_->paths.clear();
    layout_->paths.shrink_to_fit();
    show_.readShowModel();
}

void CliObject::addCommands(const ModelPath& path) {
    HttpRequest** request = builder_->request;
    for (const auto& operation : path.actions_) {
        const ModelPathAction& action = operation.second;
        switch (action.method_) {
        case ModelPathAction::Method::post: addAction(request, "create", action); break;
        case ModelPathAction::Method::get:
            if (!action.produces_.empty() && *action.produces_.begin() != "application/json") {
                CliDownloadAction download;
                download.action_ = &action;
                download.request_ = request;
                download.broker_ = builder_->broker;
                downloads_.push_back(download);
            } else {
                try {
                    show_.mergeShowDefinition(name_, action, builder_->model->version_);
                } catch (const SilentlyDropExceptionImpl&) {
                    // A second show of the same kind is left out.
                }
            }
            break;
        case ModelPathAction::Method::del: addAction(request, "delete", action); break;
        case ModelPathAction::Method::patch: addAction(request, "set", action); break;
        }
    }
}

void CliObject::addAction(HttpRequest** request, const std::string& name, const ModelPathAction& action) {
    CliAction entry;
    entry.name_ = name;
    entry.action_ = &action;
    entry.request_ = request;
    actions_.push_back(entry);
}

void CliObject::build() {
    if (built_) return;
    // A failure part of the way leaves what is done in place: the children
    // settled and taken over are not taken again, the one that failed fails
    // again when asked again.
    addOwnPaths();
    while (!layout_->children.empty()) child(layout_->children.begin()->first);
    for (auto& entry : children_) {
        CliObject& child = *entry.second;
        child.settle();
        if (!child.foldedAction_.empty()) {
            addAction(builder_->request, child.name_, *child.foldedAction_.front().action_);
            child.foldedAction_.clear();
            keepAsObject_ = true;
        } else if (!child.foldedDownload_.empty()) {
            downloads_.push_back(child.foldedDownload_.front());
            downloads_.back().name_ = child.name_;
            child.foldedDownload_.clear();
            keepAsObject_ = true;
        }
    }
    for (auto child = children_.begin(); child != children_.end();) {
        if (!child->second->hasCommands() && child->second->children_.empty()) {
            child = children_.erase(child);
        } else {
            ++child;
        }
    }
    built_ = true;
    layout_.reset();
}

void CliObject::settle() {
    if (settled_) return;
    build();
    settled_ = true;
    if (keepAsObject_) return;
    if (actions_.size() == 1 && !hasShow() && downloads_.empty() &&
        actions_.front().action_->method_ == ModelPathAction::Method::post) {
        foldedAction_.splice(foldedAction_.end(), actions_);
    } else if (actions_.empty() && !hasShow() && downloads_.size() == 1) {
        foldedDownload_.splice(foldedDownload_.end(), downloads_);
    }
}

ModelFilterProvider::FilterByName* CliObject::findFilterByName(const std::string& definitionPath) {
    // Objects are searched in the order of the whole tree; an object that the
    // whole tree would drop has no show, nor has any object below it, so an
    // object not built yet needs only its own paths for the search.
    if (!ownPathsAdded_) {
        addOwnPaths();
        while (!layout_->children.empty()) child(layout_->children.begin()->first);
    }
    if (hasShow()) {
        if (FilterByName* found = show_.findFilterByName(definitionPath)) return found;
    }
    for (auto& entry : children_) {
        if (FilterByName* found = entry.second->findFilterByName(definitionPath)) return found;
    }
    return nullptr;
}

void CliObject::forEachCommand(const std::string& where, const std::function<void(const CliAction&)>& onAction,
                               const std::function<void(const CliDownloadAction&)>& onDownload) const {
    for (const CliAction& action : actions_) {
        try {
            onAction(action);
        } catch (const SilentlyDropExceptionImpl&) {
            CLI_TRACE_WARN("Action \"" + action.name_ + "\" was dropped from \"" + where + "\"");
        }
    }
    for (const CliDownloadAction& download : downloads_) {
        try {
            onDownload(download);
        } catch (const SilentlyDropExceptionImpl&) {
            CLI_TRACE_WARN("Download action was dropped from \"" + where + "\"");
        }
    }
}

ParseNodePtr CliObject::buildObjectGraph(SessionContext* session) {
    std::vector<ParseNodePtr> alternatives;
    if (hasShow()) alternatives.push_back(show_.buildGraph(session));
    forEachCommand(
        path_, [&](const CliAction& action) { alternatives.push_back(action.buildGraph(session)); },
        [&](const CliDownloadAction& download) { alternatives.push_back(download.buildGraph(session)); });

    // The paths of the nearest objects below that have commands.
    std::vector<std::string> nested;
    for (const auto& entry : children_) {
        std::deque<const CliObject*> queue{entry.second.get()};
        while (!queue.empty()) {
            const CliObject* object = queue.front();
            queue.pop_front();
            if (object->hasCommands()) {
                nested.push_back(object->path_);
                continue;
            }
            for (const auto& child : object->children_) queue.push_back(child.second.get());
        }
    }

    std::vector<AbstractOperationPtr> operations;
    for (const ParseNodePtr& alternative : alternatives) {
        if (auto operation = std::dynamic_pointer_cast<AbstractOperation>(alternative)) operations.push_back(operation);
    }
    auto root = std::make_shared<RootOperationChoice>(alternatives, NullParseNode::instance(), true);
    root->alternatives.push_back(std::make_shared<RootOperationHelp>(operations, nested, session));
    return root;
}

CliObject* CliObject::findObject(const std::string& path) {
    if (!built_ && path_.empty()) {
        // The object of this very path is built with what lies below it; it
        // is in the whole tree when it keeps a command or an object below it
        // after its parent took over what it would.
        CliObject* object = this;
        std::string::size_type start = 0;
        while (object != nullptr && start <= path.size()) {
            std::string::size_type slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            object = object->child(path.substr(start, slash - start));
            start = slash + 1;
        }
        if (object != nullptr && object != this) {
            object->settle();
            if (object->hasCommands() || !object->children_.empty()) return object;
        }
        expandAll();
    }
    // A path that differs only in case from another is found as typed; the
    // case-folded match is the fallback, taken depth first.
    CliObject* folded = nullptr;
    std::vector<CliObject*> stack{this};
    while (!stack.empty()) {
        CliObject* object = stack.back();
        stack.pop_back();
        if (object->path_ == path) return object;
        if (folded == nullptr && equalCaseInsensitive(object->path_, path)) folded = object;
        for (auto& child : object->children_) stack.push_back(child.second.get());
    }
    return folded;
}

void CliObject::collectFullNames(const std::string& parentFullName, std::set<std::string>& names) const {
    const std::string fullName = path_.empty() ? std::string() : parentFullName + "/" + name_;
    names.insert(fullName);
    for (const auto& child : children_) child.second->collectFullNames(fullName, names);
}

void CliObject::runCommand(CliInputStream& input, CliPrintStream& output, CliPrintStream& error,
                           const std::vector<std::string>& words) {
    if (words.empty()) throw SyntaxException(catalogueText(msgObjectNameNotSpecified));
    const std::string path = words.front().substr(std::min(words.front().find_first_not_of('/'), words.front().size()));
    if (path.empty()) throw SyntaxException(catalogueText(msgObjectNameNotSpecified));
    CliObject* target = findObject(path);
    if (target == nullptr || target == this) {
        throw SyntaxException(Message(msgUnknownObjectName).arg(words.front()).format());
    }
    StreamingOutputSessionContext context(words.front(), input, output, error);
    ParseNodePtr grammar = target->buildObjectGraph(&context);
    try {
        Operation* operation = grammar->parse(words.begin() + 1, words.end());
        operation->execute();
    } catch (const CommandLineParsingException& e) {
        throw SyntaxException(e.getMessage());
    }
}

}  // namespace cli
