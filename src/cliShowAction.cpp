/*
 * Turns the GET actions of a server's schema into a "show" command and runs it. Actions are merged
 * into a listing half and a single-record half, and readShowModel then derives the field tables
 * that the grammar, the JSON description, the execution and the name lookups share, so it must run
 * after the merges. Parsing the grammar leaves option values in the session; executing the
 * operation turns them into a URL and fetches window after window, with the reply callbacks
 * deciding whether another follows. Name lookups reuse the listing's path to turn names into ids.
 */
#include "cliShowAction.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "cliPrintStream.h"
#include "exceptionJson.h"
#include "httpRequestBody.h"
#include "messageCatalogue.h"
#include "modelDefinitionArrays.h"
#include "modelDefinitionObjects.h"
#include "modelDefinitionRegistry.h"
#include "modelPath.h"
#include "operation.h"
#include "outputOption.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"
#include "sessionContext.h"
#include "utils.h"
#include "utilsTracing.h"

namespace cli {

namespace {

// Compared number by number in versionLess, not as text, so a schema version "3.10" counts as
// later than this one.
const char* const pagingVersion = "3.5";
// These two marks are written to the session after a show's parameters are parsed, and the
// operation's execute reads them back to choose between the two halves.
const char* const itemMark = "item";
const char* const listMark = "list";
// The -all flag stores this word under the same id as the operand of -limit, and execute turns it
// into noLimit.
const char* const allRecords = "all";
// As a count of records left it means that nothing is cut. It is also the highest record index a
// ContentRange can hold, which decideAfterPage checks before it adds one.
const std::uint32_t noLimit = std::numeric_limits<std::uint32_t>::max();

// The walk of a property: an array's item, an indirect reference's target.
struct PropertyShape {
    DefinitionPtr declared;  // D: the property, or its item for an array
    DefinitionPtr resolved;  // R: D, or the target it refers to
    // Read from the declared definition, not from the resolved target, so it tells how the
    // property itself was written.
    bool carriesReference = false;
};

PropertyShape shapeOf(const DefinitionPtr& property) {
    PropertyShape shape;
    shape.declared = property;
    // Just one level of array is unwrapped: for an array of arrays, declared is the inner array.
    // The property, and an array's item, must not be null, because declared is dereferenced below.
    if (const auto* array = dynamic_cast<const ArrayDefinition*>(property.get())) shape.declared = array->items_;
    shape.resolved = shape.declared;
    if (const auto* indirect = dynamic_cast<const IndirectRef*>(shape.declared.get())) {
        // A reference without a target leaves resolved equal to declared, so later code still has
        // a definition to look at.
        if (DefinitionPtr target = indirect->target()) shape.resolved = target;
    }
    shape.carriesReference = shape.declared->xRef_ != nullptr && !shape.declared->xRef_->empty();
    return shape;
}

const ObjectDefinitionBase* asObject(const DefinitionPtr& definition) {
    return dynamic_cast<const ObjectDefinitionBase*>(definition.get());
}

std::list<std::string> propertyNames(const ObjectDefinitionBase& object) {
    std::list<std::string> names;
    for (const auto& property : object.properties_) names.push_back(property.first);
    return names;
}

// The object a show's reply describes: the reply itself or its array's item.
std::shared_ptr<ObjectDefinitionBase> recordObject(const DefinitionPtr& definition) {
    // Anything that is neither an object nor an array of objects gives null, and readShowModel
    // drops the show half concerned.
    if (auto object = std::dynamic_pointer_cast<ObjectDefinitionBase>(definition)) return object;
    if (const auto* array = dynamic_cast<const ArrayDefinition*>(definition.get())) {
        return std::dynamic_pointer_cast<ObjectDefinitionBase>(array->items_);
    }
    return nullptr;
}

void appendQuery(std::string& url, const std::string& part) {
    // The path may already carry a query by the time the select part is added, so the separator
    // depends on the text built so far: "/a" gets "?x", while "/a?p=1" gets "&x".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += part;
}

const value_list_t* valuesOf(const SessionContext& session, std::int32_t id) {
    const value_list_t* values = session.current->findValues(id);
    // An empty list is reported as null, so that callers can take back() after a single null
    // check.
    return values == nullptr || values->empty() ? nullptr : values;
}

// Leading decimal digits without leading zeros ("" for none).
std::string numberPart(const std::string& component) {
    std::size_t end = 0;
    while (end < component.size() && component[end] >= '0' && component[end] <= '9') ++end;
    // The scan for zeros stops at the end of the digits, so "007rc" gives "7", while "0", "rc" and
    // "" all give "". A zero component therefore equals one that is absent.
    std::size_t start = 0;
    while (start < end && component[start] == '0') ++start;
    return component.substr(start, end - start);
}

std::vector<std::string> splitVersion(const std::string& version) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        // The text after the last dot is kept even when empty, so the result holds at least one
        // part: "3.5" gives "3" and "5", "3." gives "3" and "".
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

[[noreturn]] void throwMalformedRange(const std::string& why) {
    // The reason goes to the trace alone; the exception is built without it.
    CLI_TRACE_ERROR("Malformed content-range value" + (why.empty() ? std::string() : ": " + why));
    throw MalformedServerResponse();
}

// The unit words in which a listing's Content-Range counts records: none, as
// the client asks for its windows and the bundled server answers, and
// "items", which that server takes in a Range too (units compare without
// regard to case). A range in any other unit (bytes, say) counts something
// else and names no window of records.
bool countsRecords(const std::string& unit) {
    static const std::string items = "items";
    // The lengths are compared first because the prefix test alone would accept a longer unit:
    // "ITEMS" matches, "itemsets" does not.
    return unit.empty() || (unit.size() == items.size() && equalPrefixCaseInsensitive(unit, items, items.size()));
}

}  // namespace

// ---- OrderedFieldMap ------------------------------------------------------------------

std::list<std::string>& OrderedFieldMap::get(const std::string& name) {
    // The index the new entry will have is recorded before the entry exists, so one lookup serves
    // both the known and the new name. Indexes are stored instead of pointers, so the growth of
    // entries_ does not disturb them.
    const auto placed = positions_.try_emplace(name, entries_.size());
    if (!placed.second) return entries_[placed.first->second].second;
    try {
        entries_.emplace_back(name, std::list<std::string>());
    } catch (...) {
        // If the append fails, the recorded index would point past the end of entries_, and a
        // later find would read there. Taking it back leaves the map as it was.
        positions_.erase(placed.first);
        throw;
    }
    return entries_.back().second;
}

const std::list<std::string>* OrderedFieldMap::find(const std::string& name) const {
    // Unlike get, this adds nothing for an unknown name, so it can be used to test whether a field
    // exists.
    const auto known = positions_.find(name);
    return known == positions_.end() ? nullptr : &entries_[known->second].second;
}

// ---- definitions (the merge and the show model) ---------------------------------------

void ShowAction::ShowDefinition::reset() {
    definition.reset();
    parameters.clear();
    path.clear();
    action = nullptr;
}

// Keeps the address of the caller's pointer and reads through it when a request is made. The
// pointer may thus be filled in later, but it must outlive this object and be set before a show or
// a lookup runs.
ShowAction::ShowAction(HttpRequest** request) : request_(request) {}

ShowAction::~ShowAction() = default;

// Compares component by component, with a missing component counting as zero. For "3.10" and "3.5"
// the first parts tie, then "10" has more digits than "5", so "3.10" is not less; "3.5" and
// "3.5.0" are equal.
bool ShowAction::versionLess(const std::string& a, const std::string& b) {
    const std::vector<std::string> left = splitVersion(a);
    const std::vector<std::string> right = splitVersion(b);
    const std::size_t n = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string x = i < left.size() ? numberPart(left[i]) : std::string();
        const std::string y = i < right.size() ? numberPart(right[i]) : std::string();
        // With leading zeros gone, more digits means a larger number, and for equal lengths the
        // text order is the numeric order. No conversion is made, so a component of any length
        // cannot overflow.
        if (x.size() != y.size()) return x.size() < y.size();
        if (x != y) return x < y;
    }
    return false;
}

// Files one GET action as the single or the listing half. A required path parameter makes it the
// single one; required parameters elsewhere do not. The address of the action is kept for its
// error responses, so the action must outlive this object.
void ShowAction::mergeShowDefinition(const std::string& objectName, const ModelPathAction& action,
                                     const std::string& schemaVersion) {
    // Without a 200 response there is no definition of what would be printed, so the action is
    // passed over silently.
    const ModelResponses::Response* ok = action.responses_.find("200");
    if (ok == nullptr) return;
    std::list<ModelParameters::ParameterPtr> required;
    bool single = false;
    for (const ModelParameters::ParameterPtr& parameter : action.parameters_.parameters_) {
        // Optional parameters are left out of the show's grammar and of its request.
        if (!parameter->required) continue;
        required.push_back(parameter);
        if (parameter->location == ModelParameters::Location::path) single = true;
    }
    ShowDefinition& record = single ? singleShow_ : listShow_;
    // The first action merged into a half stays; a second one for the same half throws instead of
    // replacing it.
    if (!record.empty()) {
        throw SilentlyDropExceptionImpl("Single show already defined", objectName + ".show", CLI_SOURCE_FILE, __LINE__);
    }
    record.path = action.fullPath();
    record.definition = ok->definition;
    record.parameters = required;
    record.action = &action;
    // The listing alone decides on paging. A simple GET in schema 3.4 turns it off, while version
    // 3.5 or later, or an action that is not a simple GET, turns it on. A single show leaves the
    // flag as it was.
    if (!single) paging_ = !versionLess(schemaVersion, pagingVersion) || !action.simpleGet_;
}

void ShowAction::noteUnavailable(const std::string& pathTemplate, const std::string& reason) {
    // A "{" in the template marks a path parameter, the same sign that makes a merged show the
    // single one. Of several reasons for a half, the first is kept.
    std::string& kept = pathTemplate.find('{') != std::string::npos ? singleUnavailable_ : listUnavailable_;
    if (kept.empty()) kept = reason;
}

std::vector<std::string> ShowAction::halvesUnavailable() const {
    std::vector<std::string> reasons;
    // objectDef_ is set by readShowModel when at least one half is usable. Without it there is no
    // half to contrast the absent one with, so nothing is reported here.
    if (!objectDef_) return reasons;
    if (singleShow_.empty() && !singleUnavailable_.empty()) reasons.push_back("for one record, " + singleUnavailable_);
    if (listShow_.empty() && !listUnavailable_.empty()) reasons.push_back("for the listing, " + listUnavailable_);
    return reasons;
}

// Checks both halves, picks the object that describes a record and fills the tables derived from
// it. A half whose reply is not an object or an array of objects is dropped, and the other one can
// still stand.
void ShowAction::readShowModel() {
    std::shared_ptr<ObjectDefinitionBase> single;
    std::shared_ptr<ObjectDefinitionBase> list;
    if (!singleShow_.empty()) {
        single = singleShow_.definition ? recordObject(singleShow_.definition) : nullptr;
        if (!single) {
            CLI_TRACE_WARN("What is singleShow_ in " + singleShow_.path + "? Dropping show support.");
            singleShow_.reset();
        }
    }
    if (!listShow_.empty()) {
        list = listShow_.definition ? recordObject(listShow_.definition) : nullptr;
        if (!list) {
            CLI_TRACE_WARN("What is listShow_ in " + listShow_.path + "? Dropping show support.");
            listShow_.reset();
        }
    }
    // An "allOf" of one type is that type: a copy of the listing's record
    // made for its own description or place is the same record.
    if (single && list && single != list && !single->isTheSame(list) && !single->isTheSameType(*list)) {
        // Both halves go, because one objectDef_ supplies the fields for both. Keeping either
        // would mean choosing one definition for a command that prints two.
        CLI_TRACE_WARN("listShow_ (" + listShow_.path + ") cannot be merged with singleShow_ (" + singleShow_.path +
                       "). Dropping both.");
        unavailable_ = "the server's schema gives the listing (" + listShow_.path + ") and the single record (" +
                       singleShow_.path + ") different definitions, which one show cannot print";
        singleShow_.reset();
        listShow_.reset();
        paging_ = false;
        return;
    }
    if (!single && !list) {
        // With no listing left, paging must be off too, and objectDef_ stays unset, which the
        // other methods test.
        paging_ = false;
        return;
    }
    // When both halves exist their types have been found to agree, so either would do; the single
    // record's definition is taken.
    objectDef_ = single ? single : list;

    selectFields_.reserve(objectDef_->properties_.size());
    sortFields_.reserve(objectDef_->properties_.size());
    for (const auto& property : objectDef_->properties_) {
        const std::string& name = property.first;
        const PropertyShape shape = shapeOf(property.second);
        const ObjectDefinitionBase* object = asObject(shape.resolved);
        // Keyed by the path of members, here of length one. The operation's execute uses the list
        // to give an object one column for each of its properties.
        if (object != nullptr && !shape.carriesReference) objectFields_[{name}] = propertyNames(*object);
        if (object == nullptr) leafFields_.insert({name});
        // A plain value, or an object without a reference mark, is selected whole by its own name
        // and can be sorted and queried. An object with the mark is selected through its
        // sub-members instead: "owner" with "id" and "name" gives the words "owner.id" and
        // "owner.name", and no sort or query field.
        if (object == nullptr || !shape.carriesReference) {
            sortFields_.push_back(name);
            selectFields_.get(name);
            queryFields_.insert(name);
            continue;
        }
        std::list<std::string>& subs = selectFields_.get(name);
        for (const auto& sub : object->properties_) {
            const PropertyShape subShape = shapeOf(sub.second);
            // A sub-member that itself carries a reference is left out, so selection goes no
            // deeper than two levels.
            if (subShape.carriesReference) continue;
            if (const ObjectDefinitionBase* subObject = asObject(subShape.resolved)) {
                objectFields_[{name, sub.first}] = propertyNames(*subObject);
            } else {
                leafFields_.insert({name, sub.first});
            }
            subs.push_back(sub.first);
        }
    }

    // The words that name the fields: a member's own name first, then a
    // member and its sub-member joined with "." (of two that read alike,
    // the one split at the first dot).
    selectWords_.reserve(selectFields_.entries().size());
    // All plain names are entered before any joined word. As emplace does not overwrite, a member
    // whose own name contains a dot wins over a pair that reads the same.
    for (const OrderedFieldMap::Entry& field : selectFields_.entries())
        selectWords_.emplace(field.first, Members{field.first});
    for (const OrderedFieldMap::Entry& field : selectFields_.entries()) {
        for (const std::string& sub : field.second) {
            Members& members = selectWords_.emplace(field.first + "." + sub, Members{field.first, sub}).first->second;
            // Two pairs can join to one word: "a.b" with "c", and "a" with "b.c", both read
            // "a.b.c". The shorter first member wins, which is the split at the first dot. A
            // one-member entry is left alone by the size test.
            if (members.size() == 2 && field.first.size() < members.front().size()) members = Members{field.first, sub};
        }
    }
    for (const std::string& entry : *objectDef_->selectFields_) {
        const Members members = selectedMembers(entry);
        // Asking for the entry creates it even when no sub-member follows, so a plain name ends up
        // with an empty list.
        std::list<std::string>& subs = defaultSelect_.get(members.front());
        if (members.size() > 1) subs.push_back(members.back());
    }
    // A schema that names no default fields gets those of "id", "name" and "description" that the
    // record has, each with all its selectable sub-members.
    if (defaultSelect_.empty()) {
        for (const char* name : {"id", "name", "description"}) {
            if (const std::list<std::string>* subs = selectFields_.find(name)) defaultSelect_.get(name) = *subs;
        }
    }
    // A record with none of the three falls back to its first property, so the listing still
    // selects something.
    if (defaultSelect_.empty() && !selectFields_.empty()) {
        const OrderedFieldMap::Entry& first = selectFields_.entries().front();
        defaultSelect_.get(first.first) = first.second;
    }
    // The tables are emptied last, as they are filled without regard to paging. Empty tables keep
    // the sort and query options out of the grammar and their flags out of the description, and
    // make findFilterByName refuse.
    if (!paging_) {
        queryFields_.clear();
        sortFields_.clear();
    }
}

// Turns a word back into its one or two members. The table comes first because names may contain
// dots; a word it does not know is split at the first dot, so "x.y.z" gives "x" and "y.z".
ShowAction::Members ShowAction::selectedMembers(const std::string& word) const {
    const auto known = selectWords_.find(word);
    if (known != selectWords_.end()) return known->second;
    const std::size_t dot = word.find('.');
    if (dot == std::string::npos) return Members{word};
    return Members{word.substr(0, dot), word.substr(dot + 1)};
}

// Serves both the query option and the type notes in the description, so the two agree on which
// fields can be queried and with what type. It gives an empty map until readShowModel has set
// objectDef_.
FilterExpression::FieldMap ShowAction::queryFieldMap() const {
    FilterExpression::FieldMap fields;
    if (!objectDef_) return fields;
    for (const auto& property : objectDef_->properties_) {
        if (queryFields_.count(property.first) == 0) continue;
        // References are followed below, but an array stays an array here, unlike in shapeOf, so
        // the filter sees the property's own type.
        DefinitionPtr definition = property.second;
        if (const auto* indirect = dynamic_cast<const IndirectRef*>(definition.get())) {
            // One whose definition was left out has no type to query.
            if (indirect->dropped()) continue;
            if (DefinitionPtr target = indirect->target()) definition = target;
        }
        fields.emplace(property.first, definition);
    }
    return fields;
}

// ---- the grammar ------------------------------------------------------------------------

namespace {

// An option of the set: optional, used at most once, then back into the set.
MaybeParseNodePtr setMember(const ParseNodePtr& option, const ParseNodeWeak& back) {
    return std::make_shared<MaybeParseNode>(std::make_shared<AbstractArgSetOptional>(option, back), false);
}

// The parameters of a show, then the mark of the show chosen, then `next`.
ParseNodePtr showParameters(const ShowAction::ShowDefinition& show, const std::string& mark, const ParseNodePtr& next,
                            SessionContext* session) {
    // The mark is set after the parameters and just before `next`, whichever way through them was
    // taken.
    auto setter = std::make_shared<PropertySetter>(next, session, mark);
    // Called for shows with at least one parameter. A single one needs no set and leads straight
    // to the setter; several form a set, each member returning to it through the cycle node, so
    // their order is free.
    if (show.parameters.size() == 1) return show.parameters.front()->graph(setter, session)->target;
    auto back = std::make_shared<CycleBack>();
    std::vector<MaybeParseNodePtr> members;
    for (const ModelParameters::ParameterPtr& parameter : show.parameters) {
        members.push_back(parameter->graph(back, session));
    }
    auto set = std::make_shared<AbstractArgSet>(members, setter);
    back->target = set;
    return set;
}

}  // namespace

MaybeParseNodePtr ShowAction::buildSelectOption(SessionContext* session, const ParseNodeWeak& back) {
    std::vector<AbstractEnumeratedValue::Entry> entries;
    for (const OrderedFieldMap::Entry& field : selectFields_.entries()) {
        // A field with sub-members is offered by its joined words and not by its bare name. The
        // words are built as in readShowModel, so selectedMembers can find them again.
        if (field.second.empty()) entries.emplace_back(field.first, field.first, parameterIdSelect);
        for (const std::string& sub : field.second) {
            const std::string word = field.first + "." + sub;
            entries.emplace_back(word, word, parameterIdSelect);
        }
    }
    auto element = std::make_shared<AbstractObfuscatedEnumeratedValue>(entries, AbstractSimpleArrayTerminal::instance(),
                                                                       session, "<field>");
    auto list = std::make_shared<AbstractSimpleArray>(element, back);
    auto flag = std::make_shared<AbstractFlag>("select", "", list, false, catalogueText(msgSelectAttributesHelp), true);
    return setMember(flag, back);
}

MaybeParseNodePtr ShowAction::buildSortOption(SessionContext* session, const ParseNodeWeak& back) {
    std::vector<ParseNodePtr> fields;
    ParseNodePtr end = AbstractSimpleArrayTerminal::instance();
    // Each field brings two values, such as "name.desc" and "name.asc", which execute puts into
    // the order part of the URL without changing their meaning.
    for (const std::string& field : sortFields_) {
        fields.push_back(
            std::make_shared<AbstractPlusMinusFlag>(field, end, "", session, field + ".desc", field + ".asc"));
    }
    auto choice = std::make_shared<ObfuscatedChoice>(fields, end, false, "<sort field>[+|-]");
    auto list = std::make_shared<AbstractSimpleArray>(choice, back);
    auto flag = std::make_shared<AbstractFlag>("sort", "", list, false, catalogueText(msgSortHelp), true);
    return setMember(flag, back);
}

ParseNodePtr ShowAction::buildQueryOption(SessionContext* session, const ParseNodeWeak& back) {
    auto filter = std::make_shared<FilterExpression>(queryFieldMap(), "<value>", back, session);
    return std::make_shared<AbstractFlag>("q", "uery", filter, false, catalogueText(msgQueryConditionHelp), true);
}

MaybeParseNodePtr ShowAction::buildLimitOption(SessionContext* session, const ParseNodeWeak& back) {
    // The limit and the all flag below write to the same id and form one choice, which enters the
    // set as one member. A command therefore takes one of them, and execute has a single value to
    // read.
    auto limitValue = std::make_shared<AbstractBareArgument>("<value>", std::make_shared<BreakUsageAndHelp>(back),
                                                             session, parameterIdLimit);
    auto limit = std::make_shared<AbstractFlag>("l", "imit", limitValue, false, catalogueText(msgLimitHelp), true);
    auto all = std::make_shared<AbstractPropertyFlag>("all", "", std::make_shared<BreakUsageAndHelp>(back), false,
                                                      catalogueText(msgQueryAllHelp), false, VersionNotes(), allRecords,
                                                      parameterIdLimit, session);
    auto choice = std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{limit, all}, back, false);
    return setMember(choice, back);
}

MaybeParseNodePtr ShowAction::buildOffsetOption(SessionContext* session, const ParseNodeWeak& back) {
    auto value = std::make_shared<AbstractBareArgument>("<value>", back, session, parameterIdOffset);
    auto flag = std::make_shared<AbstractFlag>("off", "set", value, false, catalogueText(msgStartOptionHelp), true);
    return setMember(flag, back);
}

// Builds the parse graph from its end to its start, since each node is given its successor. In
// parsing order it runs through the show's parameters, the "show" keyword and the set of options
// to the terminal that executes.
ParseNodePtr ShowAction::buildGraph(SessionContext* session) {
    if (singleShow_.empty() && listShow_.empty()) throw std::runtime_error("Nothing is defined?.. Should never happen");
    // The options must lead back to the set, but the set is built from the options. This node
    // stands in for it until its target is filled in below.
    auto back = std::make_shared<CycleBack>();
    std::vector<MaybeParseNodePtr> options{buildSelectOption(session, back)};
    if (paging_) {
        if (!sortFields_.empty()) options.push_back(buildSortOption(session, back));
        options.push_back(buildOffsetOption(session, back));
        options.push_back(buildLimitOption(session, back));
        if (!queryFields_.empty()) options.push_back(setMember(buildQueryOption(session, back), back));
    }
    options.push_back(buildCommonActionOptions(session, back));

    // The terminal holds a plain pointer to this object, so the ShowAction must outlive any graph
    // built from it.
    ParseNodePtr tail = std::make_shared<Terminal>(this, session);
    if (paging_ && !sortFields_.empty()) {
        std::list<std::pair<std::string, std::list<std::string>>> sortable;
        for (const std::string& field : sortFields_) sortable.emplace_back(field, std::list<std::string>());
        tail = std::make_shared<ArgumentListing>("<sort field>", sortable, tail);
    }
    std::list<std::pair<std::string, std::list<std::string>>> selectable(selectFields_.entries().begin(),
                                                                         selectFields_.entries().end());
    // Wrapped last, so the listing of select fields comes before that of the sort fields.
    tail = std::make_shared<ArgumentListing>("<field>", selectable, tail);

    auto set = std::make_shared<AbstractArgSet>(options, tail);
    back->target = set;
    ParseNodePtr keyword = std::make_shared<AbstractKeyword>("show", "", set, false, "");

    ParseNodePtr start = keyword;
    const std::size_t singleCount = singleShow_.parameters.size();
    const std::size_t listCount = listShow_.parameters.size();
    if (!singleShow_.empty() && !listShow_.empty()) {
        auto breakNode = std::make_shared<BreakUsageAndHelp>(keyword);
        // When both shows take parameters, the ones given pick the show, and each branch sets its
        // own mark.
        if (singleCount > 0 && listCount > 0) {
            start = std::make_shared<AbstractChoice>(
                std::vector<ParseNodePtr>{showParameters(singleShow_, itemMark, breakNode, session),
                                          showParameters(listShow_, listMark, breakNode, session)},
                keyword, false);
        } else if (singleCount > 0) {
            // The listing needs no parameters here, so leaving out those of the single show
            // selects the listing: no mark is set, and execute takes the listing for that case.
            start =
                std::make_shared<AbstractOptional>(showParameters(singleShow_, itemMark, breakNode, session), keyword);
        } else if (listCount > 0) {
            start =
                std::make_shared<AbstractOptional>(showParameters(listShow_, listMark, breakNode, session), keyword);
        }
    } else if (!singleShow_.empty() && singleCount > 0) {
        start = showParameters(singleShow_, itemMark, keyword, session);
    } else if (!listShow_.empty() && listCount > 0) {
        start = showParameters(listShow_, listMark, keyword, session);
    }
    return std::make_shared<AbstractOperation>("show", "", start, "");
}

rapidjson::Value ShowAction::describe(SessionContext* session, JsonAllocator& allocator) {
    rapidjson::Value description(rapidjson::kObjectType);
    description.AddMember("name", "show", allocator);
    description.AddMember("syntax", buildGraph(session)->getJson(allocator), allocator);
    // readShowModel must have found a usable half, or there is no definition to describe.
    if (!objectDef_) throw std::runtime_error("Nothing is defined?.. Should never happen");
    rapidjson::Value definition = objectDef_->metaDescription(allocator);

    // A query field's description starts with its type, so that the reader
    // knows what a -query operand of it looks like.
    const FilterExpression::FieldMap fields = queryFieldMap();
    auto properties = definition.FindMember("properties");
    if (properties != definition.MemberEnd() && properties->value.IsObject()) {
        for (auto& property : properties->value.GetObject()) {
            const auto field = fields.find(std::string(property.name.GetString(), property.name.GetStringLength()));
            // Properties that cannot be queried, or whose definition is null, keep their
            // description unchanged.
            if (field == fields.end() || field->second == nullptr || !property.value.IsObject()) continue;
            std::string text = Message(msgTypeLine).arg("*" + field->second->formatDescription(false) + "*").format();
            const auto old = property.value.FindMember("description");
            if (old != property.value.MemberEnd()) {
                // The old text is copied into `text` before its member is removed, as removal
                // gives up the value. The removal is needed because rapidjson's AddMember does not
                // replace a member of the same name but adds a second one.
                if (old->value.IsString() && old->value.GetStringLength() > 0) {
                    text += "\n";
                    text.append(old->value.GetString(), old->value.GetStringLength());
                }
                property.value.RemoveMember(old);
            }
            // The text is made to end in a line break: "abc" becomes "abc.\n", "abc." becomes
            // "abc.\n", and one that already ends in a line break stays as it is.
            const char last = text.empty() ? '\0' : text.back();
            if (last == ' ' || last == '.') {
                text += "\n";
            } else if (last != '\n' && last != '\r') {
                text += ".\n";
            }
            property.value.AddMember("description", utils::jsonText(text, allocator), allocator);
        }
    }
    // AddMember moves the value, leaving `definition` null, so the descriptions had to be edited
    // before this point.
    description.AddMember("objectDef", definition, allocator);

    struct Capability {
        bool select = false;
        bool search = false;
        bool sort = false;
    };
    std::map<std::string, Capability> capabilities;
    // Three tables are folded into one row per name. A plain field can have all three flags, while
    // a joined word such as "owner.id" has select alone. The map also puts the rows in order of
    // name.
    for (const std::string& field : sortFields_) capabilities[field].sort = true;
    for (const auto& entry : selectFields_.entries()) {
        if (entry.second.empty()) {
            capabilities[entry.first].select = true;
        } else {
            for (const std::string& sub : entry.second) capabilities[entry.first + "." + sub].select = true;
        }
    }
    for (const std::string& field : queryFields_) capabilities[field].search = true;
    rapidjson::Value table(rapidjson::kObjectType);
    for (const auto& entry : capabilities) {
        rapidjson::Value flags(rapidjson::kObjectType);
        flags.AddMember("filter", entry.second.select, allocator);
        flags.AddMember("search", entry.second.search, allocator);
        flags.AddMember("sort", entry.second.sort, allocator);
        table.AddMember(utils::jsonText(entry.first, allocator), flags, allocator);
    }
    description.AddMember("capabilities", table, allocator);
    return description;
}

// ---- execution and paging ---------------------------------------------------------------

ShowAction::Terminal::Terminal(ShowAction* showAction, SessionContext* session) : operation_(showAction, session) {}

ShowAction::Terminal::Operation::Operation(ShowAction* showAction, SessionContext* session)
    : OperationCommon(session), showAction_(showAction) {}

// Chooses the half to show, builds its URL, columns and first window from the session's values,
// and hands over to requestPage. The state set here is what the reply callbacks read, so it must
// all be in place before the first request.
void ShowAction::Terminal::Operation::execute() {
    ShowAction& show = *showAction_;
    SessionContext& session = *session_;
    const value_list_t* marks = valuesOf(session, parameterIdShowPath);
    const std::string mark = marks != nullptr ? marks->back() : std::string();
    // The item mark chooses the single show if that has parameters. Otherwise a listing without
    // parameters is taken whenever it exists, and one with parameters needs its own mark. So with
    // both halves and no mark, a listing that takes no parameters is shown.
    bool itemShow = false;
    if (!show.singleShow_.parameters.empty() && mark == itemMark) {
        itemShow = true;
    } else if (show.listShow_.parameters.empty()) {
        itemShow = show.listShow_.empty();
    } else {
        itemShow = !(mark == listMark && !show.listShow_.empty());
    }
    record_ = itemShow ? &show.singleShow_ : &show.listShow_;

    std::string url = record_->path;
    HttpHeaders headers;
    std::shared_ptr<HttpBodyProviderBase> body;
    std::vector<std::string> hidden;
    ModelParameters parameters;
    parameters.parameters_ = record_->parameters;
    // Fills the session's values for the required parameters into the URL and headers, and
    // collects in `hidden` the strings that must stay out of the trace during the request.
    ModelPathAction::buildBody(parameters, *session.current, url, headers, body, &hidden);

    // Selection and columns.
    OrderedFieldMap selection;
    std::vector<ColumnRequest> columns;
    // A leaf becomes one column and an object one for each of its properties. A field known as
    // neither gets no column, though it is still requested.
    auto addColumns = [&show, &columns](const Members& members) {
        if (show.leafFields_.count(members) != 0) {
            columns.push_back(ColumnRequest{members, true});
        } else {
            const auto object = show.objectFields_.find(members);
            if (object == show.objectFields_.end()) return;
            for (const std::string& sub : object->second) {
                Members column = members;
                column.push_back(sub);
                columns.push_back(ColumnRequest{column, false});
            }
        }
    };
    // Columns keep the order typed, while the selection groups sub-members under their first
    // member: "owner.id", "name", "owner.name" give three columns in that order but the query
    // "owner(id,name),name".
    if (const value_list_t* selected = valuesOf(session, parameterIdSelect)) {
        for (const std::string& value : *selected) {
            const Members members = show.selectedMembers(value);
            addColumns(members);
            std::list<std::string>& subs = selection.get(members.front());
            if (members.size() > 1) subs.push_back(members.back());
        }
    } else {
        // Without -select, one record shows every selectable field, and a listing shows the
        // shorter default set.
        selection = itemShow ? show.selectFields_ : show.defaultSelect_;
        for (const OrderedFieldMap::Entry& entry : selection.entries()) {
            if (entry.second.empty()) addColumns(Members{entry.first});
            for (const std::string& sub : entry.second) addColumns(Members{entry.first, sub});
        }
    }

    // The query.
    std::string select = "select=";
    bool first = true;
    for (const OrderedFieldMap::Entry& entry : selection.entries()) {
        if (!first) select += ",";
        first = false;
        // Names are encoded one by one so that the commas and parentheses between them remain
        // syntax, as in "select=id,owner(id,name)".
        select += utils::urlEncode(entry.first);
        if (entry.second.empty()) continue;
        select += "(";
        bool firstSub = true;
        for (const std::string& sub : entry.second) {
            if (!firstSub) select += ",";
            firstSub = false;
            select += utils::urlEncode(sub);
        }
        select += ")";
    }
    appendQuery(url, select);
    if (const value_list_t* order = valuesOf(session, parameterIdSort)) {
        std::string text = "order=";
        bool firstOrder = true;
        for (const std::string& value : *order) {
            if (!firstOrder) text += ",";
            firstOrder = false;
            text += utils::urlEncode(value);
        }
        appendQuery(url, text);
    }
    // Unlike the parts above, the filter is appended without encoding, so it must arrive as a
    // finished query part.
    if (const value_list_t* filter = valuesOf(session, parameterIdFilter)) appendQuery(url, filter->back());

    // The window.
    const value_list_t* offset = valuesOf(session, parameterIdOffset);
    offset_ = offset != nullptr ? utils::fromString<unsigned int>(offset->back()) : 0;
    // Without paging there is no -limit option to lift a default limit, so none is applied.
    remaining_ = show.paging_ ? defaultLimit : noLimit;
    limitGiven_ = false;
    if (const value_list_t* limit = valuesOf(session, parameterIdLimit)) {
        limitGiven_ = true;
        if (limit->back() == allRecords) {
            remaining_ = noLimit;
        } else {
            remaining_ = utils::fromString<unsigned int>(limit->back());
            // Nothing is asked for, so nothing is sent or printed. It must end here, because
            // requestPage subtracts one from the size of the window to get its last record.
            if (remaining_ == 0) return;
        }
    }
    // The operation object belongs to the terminal and may run again, so whatever an earlier run
    // left behind is cleared.
    pageReceived_ = false;
    partialReceived_ = false;
    pageReply_ = false;
    totalTold_ = false;
    toldTotal_ = 0;
    pageRecords_ = 0;
    shown_ = 0;
    range_ = ContentRange();
    // Marked valid so that replies without a Content-Range pass the validity checks; a header that
    // cannot be parsed replaces this value. The rangeLast set below is no real range: requestPage
    // takes its first window's start from it.
    range_.isValid = true;
    range_.rangeLast = offset_;

    formatter_.reset();
    formatter_ = createFormatter(session, session.getOutputStream(), itemShow ? "nvp" : "table", itemShow, true);
    // The offset is unsigned and the index an int, so an offset above 2147483647 is held at that
    // value instead of turning negative.
    formatter_->setRecordIndex(static_cast<int>(std::min<std::uint32_t>(offset_, std::numeric_limits<int>::max())));
    formatter_->setColumns(columns);

    headers.push_back(makeAcceptJsonHeader());
    HttpRequest& request = **show.request_;
    // The request object is shared with later requests, so the hidden strings are cleared again on
    // both ways out, after a failure and after success.
    request.hideInTrace(hidden);
    try {
        requestPage(url, headers);
    } catch (...) {
        request.hideInTrace({});
        throw;
    }
    request.hideInTrace({});
}

// Fetches windows until a reply leaves next_ at its end value. The callbacks run inside get and do
// the checking and printing; this loop moves on, handles a 416 and closes the list in the
// formatter.
void ShowAction::Terminal::Operation::requestPage(const std::string& url, const HttpHeaders& headers) {
    formatter_->beginList();
    windowStart_ = range_.rangeLast;
    limitWarning_.clear();
    std::uint32_t pages = 0;
    try {
        for (;;) {
            HttpHeaders pageHeaders = headers;
            // Computed in 64 bits, since start plus size can exceed 32. Both ends are inclusive:
            // with a start of 20 and 10 records left, fewer than pageSize, the header asks for
            // 20-29.
            const std::uint64_t end = static_cast<std::uint64_t>(windowStart_) + std::min(remaining_, pageSize) - 1;
            pageHeaders.push_back(makeRangeHeader(std::to_string(windowStart_) + "-" + std::to_string(end)));
            OperationCommon::execute();
            // Cleared before each request, so that a header of the previous page is not taken for
            // this one's. Ending is the default, and decideAfterPage must ask for more.
            rangeSeen_ = false;
            next_ = Next::end;
            (*showAction_->request_)->get(url, pageHeaders, *this);

            // For a 416, onRequestComplete returns before it looks at the header, so its validity
            // is checked here, before its total is used.
            if (!range_.isValid) throwMalformedRange(std::string());
            if (status_ == 416) {
                // A 416 to the first window means that the offset lies past the end, which is the
                // user's error and is reported with the total if one was told.
                if (!pageReceived_) {
                    throw InvalidRangeException(
                        InvalidRangeException::formatMessage(offset_, range_.totalKnown, range_.rangeTotal));
                }
                // Past the pages the window asked for lies past the end:
                // the listing ends, unless a total told says it holds more.
                checkListingEnds("a 416");
            }
            if (next_ == Next::end) break;
            // Bounds the loop for a server that goes on announcing more. The count is taken only
            // when another page would follow, so a listing that ends on its last allowed page
            // gives no warning.
            if (++pages >= maxPages) {
                limitWarning_ = "Displayed " + std::to_string(shown_) + " records: the listing stopped after " +
                                std::to_string(maxPages) + " pages.";
                break;
            }
        }
    } catch (...) {
        // The pages printed before the failure stay printed, in a form that
        // holds its first rows too.
        formatter_->endFailedList();
        throw;
    }
    formatter_->endList();
    // Thrown after the list is closed, so the records shown are complete output and the warning
    // follows them. It stands outside the try block, so endFailedList is not called as well.
    if (!limitWarning_.empty()) throw LimitReachedException(limitWarning_);
}

void ShowAction::Terminal::Operation::onResponseHeader(const char* nameBegin, const char* nameEnd,
                                                       const char* valueBegin, const char* valueEnd) {
    const std::string name(nameBegin, nameEnd);
    static const std::string wanted = "Content-Range";
    // Header names compare without regard to case. The length is tested first because the
    // comparison covers a prefix alone.
    if (name.size() != wanted.size() || !equalPrefixCaseInsensitive(name, wanted, wanted.size())) return;
    range_ = parseContentRange(std::string(valueBegin, valueEnd));
    rangeSeen_ = true;
}

// A 416 is kept from the error handling because its meaning depends on the pages before it, which
// requestPage judges.
bool ShowAction::Terminal::Operation::takesStatus(std::int32_t status) const { return status == 416; }

bool ShowAction::Terminal::Operation::replyTellsTotal() const {
    // A total counts here only if it came with the current reply. Outside a 206 the unit must
    // count records too, since a total in bytes would say nothing about how long the listing is.
    return rangeSeen_ && range_.totalKnown && (status_ == 206 || countsRecords(range_.rangeUnit));
}

// Accepts the end of a listing unless a known total says otherwise. With the window starting at
// 40, a total of 100 makes the reply malformed, while a total of 40, or none, lets the listing
// end.
void ShowAction::Terminal::Operation::checkListingEnds(const char* reply) const {
    bool known = totalTold_;
    std::uint32_t total = toldTotal_;
    if (replyTellsTotal()) {
        // Its own total, smaller than the pages told when the listing
        // shrank since.
        known = true;
        total = range_.rangeTotal;
    }
    if (known && windowStart_ < total) {
        throwMalformedRange(std::string(reply) + " for the window from " + std::to_string(windowStart_) + " of " +
                            std::to_string(total));
    }
}

// Checks that the records a reply names match those it holds and cover the start of the window.
// Returns how many leading records lie before the window, for the caller to cut.
std::uint32_t ShowAction::Terminal::Operation::checkPartialPage(std::uint64_t held) const {
    // A partial reply must say which records it holds; asking again for the
    // same window would never end.
    if (!rangeSeen_) throwMalformedRange("missing in a partial reply");
    if (!range_.hasRange) {
        // It names no record, and so ends the listing: it cannot hold any,
        // nor end it short of the total the server told.
        if (held != 0) throwMalformedRange(std::to_string(held) + " records in a reply that names none");
        checkListingEnds("an empty page");
        return 0;
    }
    // The total is a count and the last index starts from zero, so 0-9 of 10 is accepted and 0-10
    // of 10 is refused.
    if (range_.rangeLast < range_.rangeFirst || (range_.totalKnown && range_.rangeLast >= range_.rangeTotal)) {
        throwMalformedRange("a range that contradicts itself");
    }
    // Widened first, because a range over all 32-bit indexes holds one more record than 32 bits
    // can count.
    const std::uint64_t named = static_cast<std::uint64_t>(range_.rangeLast) - range_.rangeFirst + 1;
    if (held != named) {
        throwMalformedRange(std::to_string(held) + " records for a range of " + std::to_string(named));
    }
    // A page that starts after the window asked for leaves records out. A
    // partial reply answers the window asked for, so one that starts before
    // it would print records twice; a complete one (from a server that keeps
    // windows of its own, or sends the whole listing naming it) is cut at
    // the window's start, as the whole listing is at the offset.
    if (range_.rangeFirst > windowStart_ || (status_ == 206 && range_.rangeFirst != windowStart_)) {
        throwMalformedRange("not the window asked for");
    }
    if (range_.rangeLast < windowStart_) {
        // None of its records was asked for. As the listing's first reply,
        // with a total that ends the listing before the offset, it is
        // refused as the whole listing is.
        if (!pageReceived_ && range_.totalKnown && range_.rangeTotal <= windowStart_) {
            throw InvalidRangeException(InvalidRangeException::formatMessage(offset_, true, range_.rangeTotal));
        }
        throwMalformedRange("a window that ends before the one asked for");
    }
    // For a window from 25 and a complete reply naming 20-29, this gives 5. For a 206 it is 0, as
    // its start must equal the window's.
    return windowStart_ - range_.rangeFirst;
}

void ShowAction::Terminal::Operation::takeCompleteReply(std::uint64_t held) {
    if (partialReceived_) {
        // A listing answered in pages is not answered again whole: its
        // records would be printed twice. One that holds no record, past the
        // pages, ends the listing as a 416 does: where no total told says
        // it holds more.
        if (held != 0) {
            CLI_TRACE_ERROR("A complete reply (" + std::to_string(status_) +
                            ") came after partial ones in one listing");
            throw MalformedServerResponse();
        }
        checkListingEnds("an empty complete reply");
        return;
    }
    // A listing from the start needs no cut, and a reply that is not an array is one record, to
    // which an offset does not apply.
    if (offset_ == 0 || !document_.IsArray()) return;
    // The whole listing, its Range ignored: it starts at the offset, as a
    // page of it would, and an offset past its end is refused as a server
    // that pages refuses it.
    const std::uint32_t total = static_cast<std::uint32_t>(std::min<std::uint64_t>(held, noLimit));
    // Must come before the cut below, which would otherwise run past the end. With 5 records,
    // offset 5 is refused, and offset 3 leaves two.
    if (offset_ >= held) throw InvalidRangeException(InvalidRangeException::formatMessage(offset_, true, total));
    document_.Erase(document_.Begin(), document_.Begin() + offset_);
}

// Takes a finished reply through its stages: checked, cut to the window, counted, printed, and
// then used to decide on the next page. The order matters, as each stage reads what the one before
// it has set.
bool ShowAction::Terminal::Operation::onRequestComplete(std::int32_t status) {
    // Set first, as replyTellsTotal, the page checks and requestPage all read it.
    status_ = status;
    if (takesStatus(status)) return true;
    if (status / 100 != 2) return handleErrorReply(record_->action->responses_, status);
    requireReply();
    if (!range_.isValid) throwMalformedRange(std::string());
    // Any reply that is not an array counts as one record.
    const std::uint64_t held = document_.IsArray() ? document_.Size() : 1;
    // A server may honour the Range and answer 200 all the same: a listing's
    // reply that names the records it holds is that page. One that names a
    // range in another unit, and one record's reply, are whole, whatever
    // their headers say.
    pageReply_ = status == 206 || (rangeSeen_ && range_.hasRange && countsRecords(range_.rangeUnit) &&
                                   record_ == &showAction_->listShow_);
    if (pageReply_) {
        const std::uint32_t before = checkPartialPage(held);
        if (before != 0 && document_.IsArray()) document_.Erase(document_.Begin(), document_.Begin() + before);
        partialReceived_ = true;
        // Kept beyond this reply, so that a later empty page or 416 without a total can still be
        // checked. A newer total replaces an older one.
        if (replyTellsTotal()) {
            totalTold_ = true;
            toldTotal_ = range_.rangeTotal;
        }
    } else {
        takeCompleteReply(held);
    }
    if (document_.IsArray()) {
        // Never more than the window asked for, whatever the server sent.
        pageRecords_ = document_.Size();
        while (remaining_ != noLimit && document_.Size() > remaining_) document_.PopBack();
        // Counted after the cut, whereas pageRecords_ holds the number before it. decideAfterPage
        // compares the two to see whether records were held back.
        shown_ += document_.Size();
    } else {
        pageRecords_ = 1;
        shown_ += 1;
    }
    observeReply(*record_->definition, *formatter_);
    pageReceived_ = true;
    // What the page printed goes out at once: a reader of a pipe (as
    // "| head -1") does not wait for the pages still to come.
    session_->getOutputStream().flushBuffer();
    // Comes last because it needs the counts of this page and may change remaining_ and
    // windowStart_, on which the checks and the cut above depend.
    decideAfterPage();
    return true;
}

// Decides whether to fetch another window, and whether to warn that the default limit cut the
// listing short. next_ is already at its end value, so a plain return finishes the listing.
void ShowAction::Terminal::Operation::decideAfterPage() {
    if (!pageReply_) {
        // A complete reply that held more than the default limit was cut there.
        if (pageRecords_ > shown_ && !partialReceived_ && !limitGiven_) {
            // The records before the offset were cut off earlier, so the offset is added back for
            // the total: a whole listing of 40 with offset 5 leaves 35 in pageRecords_ and gives
            // 40 here.
            limitWarning_ = LimitReachedException::formatMessage(
                offset_, static_cast<std::uint32_t>(offset_ + shown_ - 1), true,
                static_cast<std::uint32_t>(std::min<std::uint64_t>(offset_ + pageRecords_, noLimit)));
        }
        return;
    }
    if (!range_.hasRange) return;
    // Stops at zero instead of wrapping, since the count before the cut can exceed what was left:
    // 30 records received with 20 left gives 0.
    remaining_ = pageRecords_ < remaining_ ? remaining_ - static_cast<std::uint32_t>(pageRecords_) : 0;
    if (remaining_ != 0) {
        // With a total of 100, a page ending at record 99 is the last. The sum is made in 64 bits
        // so that it cannot wrap.
        if (range_.totalKnown && static_cast<std::uint64_t>(range_.rangeLast) + 1 >= range_.rangeTotal) return;
        // The next start would wrap round to zero and begin the listing again.
        if (range_.rangeLast == noLimit) return;
        // A server may page at a size of its own: the next page starts after
        // the records this one named, however short of the window asked for.
        windowStart_ = range_.rangeLast + 1;
        next_ = Next::more;
        return;
    }
    // An unknown total counts as more to come. With offset 10, 20 records shown and a total of 30
    // the listing is complete, so no warning is due; nor is one when the user set the limit.
    const bool moreOnServer = !range_.totalKnown || static_cast<std::uint64_t>(offset_) + shown_ < range_.rangeTotal;
    if (!limitGiven_ && moreOnServer) {
        limitWarning_ = LimitReachedException::formatMessage(offset_, static_cast<std::uint32_t>(offset_ + shown_ - 1),
                                                             range_.totalKnown, range_.rangeTotal);
    }
}

// Reads one character at a time and converts each number when the character after it arrives.
// isValid becomes true at the two accepting ends alone, so callers must test it before they use
// the other fields.
ShowAction::ContentRange ShowAction::parseContentRange(const std::string& text) {
    ContentRange range;
    // The states: 0 start, 1 in the unit, 2 after the unit's space, 3 first number, 4 after "-", 5
    // last number, 6 after "*" in place of a range, 7 after "/", 8 total, 9 after "*" as total.
    // "items 0-9/42" passes through 1, 2, 3, 4, 5, 7 and 8.
    int state = 0;
    std::size_t start = 0;
    // A number that cannot be converted is traced and ends the parse, so the caller's range comes
    // back without being accepted.
    auto number = [&text](std::size_t from, std::size_t to, const char* what, std::uint32_t& out) {
        const std::string digits = text.substr(from, to - from);
        try {
            out = utils::fromString<unsigned int>(digits);
            return true;
        } catch (const std::exception& e) {
            CLI_TRACE_WARN(std::string(what) + " (\"" + digits + "\") failed to convert with: " + e.what());
            return false;
        }
    };
    auto error = [&text, &range](const char* message, std::size_t at) {
        CLI_TRACE_WARN(std::string(message) + " at " + std::to_string(at) + " in \"" + text + "\" found '" + text[at] +
                       "'");
        range.isValid = false;
        return range;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        // The start of a range: its first number, or "*" for none.
        auto rangeStart = [&]() {
            if (digit) {
                range.hasRange = true;
                start = i;
                state = 3;
                return true;
            }
            if (c == '*') {
                state = 6;
                return true;
            }
            return false;
        };
        switch (state) {
        case 0:
            // The unit is optional: "0-9/42" goes straight to the first number and leaves
            // rangeUnit empty, while any other first character begins a unit that runs to the next
            // space.
            if (!rangeStart()) {
                start = i;
                state = 1;
            }
            break;
        case 1:
            if (c == ' ') {
                range.rangeUnit = text.substr(start, i - start);
                state = 2;
            }
            break;
        case 2:
            if (!rangeStart()) return error("Expected '0-9' or '*'", i);
            break;
        case 3:
            if (c == '-') {
                if (!number(start, i, "rangeStart", range.rangeFirst)) return range;
                state = 4;
            } else if (!digit) {
                return error("Expected '0-9' or '-'", i);
            }
            break;
        case 4:
            // At least one digit must follow the dash, so "5-/9" is refused here.
            if (!digit) return error("Expected '0-9'", i);
            start = i;
            state = 5;
            break;
        case 5:
            if (c == '/') {
                if (!number(start, i, "rangeEnd", range.rangeLast)) return range;
                state = 7;
            } else if (!digit) {
                return error("Expected '0-9' or '/'", i);
            }
            break;
        case 6:
            if (c != '/') return error("Expected '/'", i);
            state = 7;
            break;
        case 7:
            if (digit) {
                range.totalKnown = true;
                start = i;
                state = 8;
            } else if (c == '*') {
                state = 9;
            } else {
                return error("Expected '0-9' or '*'", i);
            }
            break;
        case 8:
            if (!digit) return error("Expected '0-9'", i);
            break;
        default: return error("Unexpected char", i);
        }
    }
    // The total has no character after it to trigger its conversion, so that happens here. A text
    // that stops earlier, such as "0-9", ends in another state and is not accepted.
    if (state == 8) {
        if (!number(start, text.size(), "limit", range.rangeTotal)) return range;
        range.isValid = true;
    } else if (state == 9) {
        range.isValid = true;
    } else {
        CLI_TRACE_WARN("content-range parser got stuck in " + std::to_string(state) + " state in \"" + text + "\".");
    }
    return range;
}

std::string ShowAction::LimitReachedException::formatMessage(std::uint32_t offset, std::uint32_t last, bool totalKnown,
                                                             std::uint32_t total) {
    // Both ends are inclusive, so offset 10 and last record 29 make 20. The widening keeps the
    // added one from wrapping.
    std::string text = "Displayed " + std::to_string(static_cast<std::uint64_t>(last) - offset + 1);
    if (totalKnown) text += " out of " + std::to_string(total);
    return text + " records. Use \"-limit\" or \"-all\" options to override the default limit of " +
           std::to_string(defaultLimit) + " records.";
}

std::string ShowAction::InvalidRangeException::formatMessage(std::uint32_t offset, bool totalKnown,
                                                             std::uint32_t total) {
    std::string text = "Requested offset " + std::to_string(offset) + " cannot be satisfied.";
    if (totalKnown) text += " Available number of records on the server is " + std::to_string(total) + ".";
    return text;
}

// ---- name lookups -----------------------------------------------------------------------

ModelFilterProvider::FilterByName* ShowAction::findFilterByName(const std::string& definitionPath) {
    // Offers this object for name lookups only if its listing can be filtered, describes records
    // of the definition asked for, and has an "id" to select and a "name" to query. These are the
    // fields the lookups below put into their URLs.
    if (!paging_ || listShow_.empty() || !objectDef_) return nullptr;
    if (objectDef_->jsonPath_ == nullptr || *objectDef_->jsonPath_ != definitionPath) return nullptr;
    if (selectFields_.find("id") == nullptr || queryFields_.count("name") == 0) return nullptr;
    return this;
}

ShowAction::ExecuteFilter::ExecuteFilter(SessionContext* session, ShowAction* showAction,
                                         const std::string& querySuffix)
    : OperationCommon(session), showAction_(showAction), querySuffix_(querySuffix) {}

// Sends the lookup to the listing's path with the given suffix. No Range header is added, so no
// window is asked for, and the show's own limits play no part.
void ShowAction::ExecuteFilter::sendRequest() {
    OperationCommon::execute();
    const HttpHeaders headers{makeAcceptJsonHeader()};
    (*showAction_->request_)->get(showAction_->listShow_.path + querySuffix_, headers, *this);
}

bool ShowAction::ExecuteFilter::onRequestComplete(std::int32_t status) {
    // Here a 416 has no special meaning: any status outside 2xx goes to the error handling, with
    // the responses the listing's action declares.
    if (status / 100 == 2) {
        requireReply();
        return true;
    }
    return handleErrorReply(showAction_->listShow_.action->responses_, status);
}

namespace {

// A lookup reply of another shape than a list of records: the server's
// fault, traced with what was found where.
void requireShape(bool fits, const std::string& where, int expected, const rapidjson::Value& found) {
    if (fits) return;
    CLI_TRACE_ERROR("Name lookup reply: " + WrongTypeExceptionImpl::formatMessage(where, "", expected, found));
    throw MalformedServerResponse();
}

// The member as a string, or the malformed-reply error.
std::string stringMember(const rapidjson::Value& object, const char* name) {
    const rapidjson::Value::ConstMemberIterator member = object.FindMember(name);
    // Both an absent member and one of another type count as a malformed reply, so callers can use
    // the result without checking it.
    if (member == object.MemberEnd() || !member->value.IsString()) throw MalformedServerResponse();
    return std::string(member->value.GetString(), member->value.GetStringLength());
}

}  // namespace

std::string ShowAction::resolveName(SessionContext& session, const std::string& name) {
    ExecuteFilter lookup(&session, this, "?select=id&name=eq." + encodeName(name));
    lookup.sendRequest();
    const rapidjson::Document& reply = lookup.document();
    requireShape(reply.IsArray(), "#", jsonArray, reply);
    // No match and several matches are different errors for the user. Both are ruled out before
    // the first element is read below, which must exist for that.
    if (reply.Empty()) throw ServerException(Message(msgObjectNotFound).arg(name).format());
    if (reply.Size() > 1) throw ServerException(Message(msgSeveralObjects).arg(name).format());
    requireShape(reply[0].IsObject(), "#/0", jsonObject, reply[0]);
    return stringMember(reply[0], "id");
}

// Looks up all names with one request and returns their ids in the order of `names`. A name given
// twice is found twice, as each is looked up in the map built from the reply.
std::list<std::string> ShowAction::resolveNames(SessionContext& session, const std::list<std::string>& names) {
    std::string suffix = "?select=id,name&name=in.(";
    bool first = true;
    for (const std::string& name : names) {
        if (!first) suffix += ",";
        first = false;
        // Each name is encoded by itself, so that the commas and parentheses around them remain
        // the syntax of the list.
        suffix += encodeName(name);
    }
    suffix += ")";
    ExecuteFilter lookup(&session, this, suffix);
    lookup.sendRequest();
    const rapidjson::Document& reply = lookup.document();
    requireShape(reply.IsArray(), "#", jsonArray, reply);
    std::map<std::string, std::string> ids;
    rapidjson::SizeType index = 0;
    for (const rapidjson::Value& element : reply.GetArray()) {
        requireShape(element.IsObject(), "#/" + std::to_string(index), jsonObject, element);
        const std::string id = stringMember(element, "id");
        const std::string elementName = stringMember(element, "name");
        // Two records with one name make that name ambiguous, so the lookup fails instead of
        // picking one of the ids.
        if (!ids.emplace(elementName, id).second) {
            throw ServerException(Message(msgSeveralObjects).arg(elementName).format());
        }
        ++index;
    }
    std::list<std::string> result;
    for (const std::string& name : names) {
        const auto found = ids.find(name);
        // A record missing from the reply shows up only here, when its name is looked up; the
        // error names the first such name in the caller's order.
        if (found == ids.end()) throw ServerException(Message(msgObjectNotFound).arg(name).format());
        result.push_back(found->second);
    }
    return result;
}

}  // namespace cli
