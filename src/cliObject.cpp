// The tree of command objects and one command given on the command line.
#include "cliObject.h"

#include <algorithm>
#include <deque>
#include <string_view>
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

bool isPathParameter(std::string_view component) {
    return component.size() >= 2 && component.front() == '{' && component.back() == '}';
}

// The component of `name` that starts at `offset` (up to the next "/"), and
// where the one after it starts (past the end of `name` after the last).
std::string_view componentAt(std::string_view name, std::size_t offset, std::size_t& next) {
    std::size_t end = name.find('/', offset);
    if (end == std::string_view::npos) end = name.size();
    next = end + 1;
    return name.substr(offset, end - offset);
}

bool equalCaseInsensitive(const std::string& a, const std::string& b) {
    return a.size() == b.size() && equalPrefixCaseInsensitive(a, b, a.size());
}

// Why an action whose request the schema describes in a form the client
// cannot build is not available.
std::string requestUntakable(const SilentlyDropExceptionImpl& drop) {
    return "the server's schema describes its request in a form the command line cannot take (" + drop.userReason() +
           ")";
}

// Why an action whose reply the schema describes in a form the client cannot
// read is not available; `cause` names the reply's part at fault.
std::string replyUnreadable(const std::string& cause) {
    return "the server's schema describes its reply in a form the client cannot read (" + cause + ")";
}

// The command of an operation's method word ("" for none).
std::string actionNameOf(const std::string& methodWord) {
    static const std::pair<const char*, const char*> names[] = {
        {"post", "create"}, {"get", "show"}, {"delete", "delete"}, {"patch", "set"}};
    for (const auto& entry : names) {
        if (methodWord == entry.first) return entry.second;
    }
    return std::string();
}

}  // namespace

// An object of the layout costs a fraction of a CliObject, and it is laid out
// only when it is asked for: a path below an object waits in the object's
// list until the child it goes to is wanted, so that a command of one object
// of many lays out only the paths of that object.
struct CliObject::Layout {
    std::map<std::string, std::unique_ptr<Layout>> children;
    // The names of the paths that end here (in the model's list).
    std::vector<const std::string_view*> paths;
    // The paths that go on below this object, not yet placed in a child: the
    // name and where the component of the child starts in it (in the order
    // of the model's list).
    std::vector<std::pair<const std::string_view*, std::size_t>> pending;
    // A path parameter follows the object.
    bool keep = false;

    // Places the rest of the path `name` from `offset` on: past empty
    // components and path parameters (which keep the object), it ends here
    // or waits for its child.
    void place(const std::string_view* name, std::size_t offset) {
        while (offset <= name->size()) {
            std::size_t next = 0;
            const std::string_view component = componentAt(*name, offset, next);
            if (!component.empty() && !isPathParameter(component)) {
                pending.emplace_back(name, offset);
                return;
            }
            if (!component.empty()) keep = true;
            offset = next;
        }
        paths.push_back(name);
    }

    // Every waiting path placed in its child.
    void spread() {
        for (const auto& waiting : pending) {
            std::size_t next = 0;
            const std::string_view component = componentAt(*waiting.first, waiting.second, next);
            std::unique_ptr<Layout>& below = children[std::string(component)];
            if (!below) below = std::make_unique<Layout>();
            below->place(waiting.first, next);
        }
        pending.clear();
        pending.shrink_to_fit();
    }

    // The child `name` with its paths taken out of the waiting ones; null
    // when no path goes to it.
    std::unique_ptr<Layout> takeChild(const std::string& name) {
        const auto laid = children.find(name);
        if (laid != children.end()) {
            std::unique_ptr<Layout> taken = std::move(laid->second);
            children.erase(laid);
            return taken;
        }
        std::unique_ptr<Layout> taken;
        std::size_t kept = 0;
        for (const auto& waiting : pending) {
            std::size_t next = 0;
            if (componentAt(*waiting.first, waiting.second, next) != name) {
                pending[kept++] = waiting;
                continue;
            }
            if (!taken) taken = std::make_unique<Layout>();
            taken->place(waiting.first, next);
        }
        pending.resize(kept);
        return taken;
    }

    bool empty() const { return children.empty() && pending.empty(); }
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
    layout_->pending.reserve(model.pathNames().size());
    for (const std::string_view& name : model.pathNames()) {
        // Leading slashes aside; a path of nothing else is no object.
        const std::size_t first = name.find_first_not_of('/');
        if (first != std::string_view::npos) layout_->place(&name, first);
    }
    if (layout_->keep) keepAsObject_ = true;
}

void CliObject::expandAll() {
    if (built_) return;
    build();
    // The root has no command of its own: a top-level path with only a POST
    // leaves no command behind.
    actions_.clear();
}

CliObject* CliObject::child(const std::string& name) {
    const auto made = children_.find(name);
    if (made != children_.end()) return made->second.get();
    if (!layout_) return nullptr;
    std::unique_ptr<Layout> laid = layout_->takeChild(name);
    if (!laid) return nullptr;
    auto object = std::make_shared<CliObject>(builder_->request, path_, name);
    object->builder_ = builder_;
    object->layout_ = std::move(laid);
    object->keepAsObject_ = object->layout_->keep;
    object->ownPathsAdded_ = false;
    object->built_ = false;
    object->settled_ = false;
    CliObject* placed = object.get();
    children_.emplace(name, std::move(object));
    return placed;
}

void CliObject::addOwnPaths() {
    if (ownPathsAdded_) return;
    // Every path is built before any command is added: a path that fails
    // leaves the object as it was, to fail again when asked again.
    std::vector<std::pair<const ModelPath*, std::string>> paths;
    for (const std::string_view* name : layout_->paths) {
        std::string text(*name);
        const ModelPath* path = builder_->model->path(text);
        if (path == nullptr && builder_->model->leftOut(text)) {
            leftOut_ = true;
            leftOutPaths_.push_back(text);
        }
        paths.emplace_back(path, std::move(text));
    }
    ownPathsAdded_ = true;
    for (const auto& path : paths) {
        if (path.first != nullptr && !leftOut_) addCommands(*path.first, path.second);
    }
    layout_->paths.clear();
    layout_->paths.shrink_to_fit();
    show_.readShowModel();
    if (!hasShow() && show_.unavailable_.empty()) show_.unavailable_ = showUnavailable_;
}

void CliObject::addCommands(const ModelPath& path, const std::string& pathTemplate) {
    HttpRequest** request = builder_->request;
    for (const auto& dropped : path.unavailable_) {
        const std::string reason = replyUnreadable(dropped.second);
        const std::string name = actionNameOf(dropped.first);
        if (name == "show") {
            if (showUnavailable_.empty()) showUnavailable_ = reason;
            show_.noteUnavailable(pathTemplate, reason);
        } else if (!name.empty()) {
            unavailable_.push_back({name, reason});
        }
    }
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
                    action.throwIfUnbuildable();
                } catch (const SilentlyDropExceptionImpl& e) {
                    // A show whose request cannot be built is not sent.
                    CLI_TRACE_WARN("Show of \"" + action.fullPath() + "\" was dropped from \"" + path_ + "\"");
                    if (showUnavailable_.empty()) showUnavailable_ = requestUntakable(e);
                    show_.noteUnavailable(pathTemplate, requestUntakable(e));
                    break;
                }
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
    layout_->spread();
    while (!layout_->children.empty()) {
        // A copy: the key goes when the child is taken.
        const std::string name = layout_->children.begin()->first;
        child(name);
    }
    for (auto& entry : children_) {
        CliObject& child = *entry.second;
        child.settle();
        leftOut_ = leftOut_ || child.leftOut_;
        leftOutPaths_.insert(leftOutPaths_.end(), child.leftOutPaths_.begin(), child.leftOutPaths_.end());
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
        // An object kept only to tell why its show is not available, or that
        // its commands are left out, stays.
        if (!child->second->hasCommands() && child->second->children_.empty() && !child->second->hasUnavailable() &&
            !child->second->leftOut_) {
            child = children_.erase(child);
        } else {
            ++child;
        }
    }
    if (leftOut_) {
        // Where the model left out a path of this object or below it, none
        // of its commands is offered: running one builds that path, and fails.
        actions_.clear();
        downloads_.clear();
        show_.objectDef_.reset();
        show_.unavailable_.clear();
        unavailable_.clear();
    }
    built_ = true;
    layout_.reset();
}

void CliObject::settle() {
    if (settled_) return;
    build();
    settled_ = true;
    if (keepAsObject_) return;
    // An object that tells of an action it cannot have stays, to tell it.
    if (!unavailable_.empty()) return;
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
        layout_->spread();
        while (!layout_->children.empty()) {
            // A copy: the key goes when the child is taken.
            const std::string name = layout_->children.begin()->first;
            child(name);
        }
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
                               const std::function<void(const CliDownloadAction&)>& onDownload,
                               std::vector<UnavailableAction>* dropped) const {
    for (const CliAction& action : actions_) {
        try {
            onAction(action);
        } catch (const SilentlyDropExceptionImpl& e) {
            CLI_TRACE_WARN("Action \"" + action.name_ + "\" was dropped from \"" + where + "\"");
            if (dropped != nullptr) dropped->push_back({action.name_, requestUntakable(e)});
        }
    }
    for (const CliDownloadAction& download : downloads_) {
        try {
            onDownload(download);
        } catch (const SilentlyDropExceptionImpl& e) {
            CLI_TRACE_WARN("Download action was dropped from \"" + where + "\"");
            if (dropped != nullptr) dropped->push_back({download.name_, requestUntakable(e)});
        }
    }
}

ParseNodePtr CliObject::buildObjectGraph(SessionContext* session) {
    std::vector<ParseNodePtr> alternatives;
    ParseNodePtr show;
    if (hasShow()) {
        show = show_.buildGraph(session);
        alternatives.push_back(show);
    }
    std::vector<UnavailableAction> unavailable;
    if (!hasShow() && !show_.unavailable_.empty()) unavailable.push_back({"show", show_.unavailable_});
    // A half of show that cannot be had is told as the show is when none
    // can; a command is refused as asking for it unless the half there is
    // reads it past the word "show".
    const std::size_t firstHalf = unavailable.size();
    const std::vector<std::string> halves = show_.halvesUnavailable();
    for (const std::string& reason : halves) unavailable.push_back({"show", reason});
    unavailable.insert(unavailable.end(), unavailable_.begin(), unavailable_.end());
    forEachCommand(
        path_, [&](const CliAction& action) { alternatives.push_back(action.buildGraph(session)); },
        [&](const CliDownloadAction& download) { alternatives.push_back(download.buildGraph(session)); }, &unavailable);

    // The paths of the nearest objects below that have commands (or tell of
    // those they cannot have).
    std::vector<std::string> nested;
    for (const auto& entry : children_) {
        std::deque<const CliObject*> queue{entry.second.get()};
        while (!queue.empty()) {
            const CliObject* object = queue.front();
            queue.pop_front();
            if (object->hasCommands() || object->hasUnavailable()) {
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
    root->alternatives.push_back(std::make_shared<RootOperationHelp>(operations, nested, session, unavailable));
    // Last: only a line nothing else takes is read as asking for one of them.
    for (std::size_t i = 0; i < unavailable.size(); ++i) {
        const bool half = i >= firstHalf && i < firstHalf + halves.size();
        root->alternatives.push_back(
            std::make_shared<UnavailableActionRequest>(session, unavailable[i], half ? show : nullptr));
    }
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

bool CliObject::offersNothing() const {
    return leftOut_ && std::all_of(children_.begin(), children_.end(),
                                   [](const auto& child) { return child.second->offersNothing(); });
}

void CliObject::collectFullNames(const std::string& parentFullName, std::set<std::string>& names) const {
    const std::string fullName = path_.empty() ? std::string() : parentFullName + "/" + name_;
    names.insert(fullName);
    for (const auto& child : children_) {
        if (!child.second->offersNothing()) child.second->collectFullNames(fullName, names);
    }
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
