// The "show" command of one object: the single show (a GET of one record
// through a required path parameter) and the list show (a GET of a listing),
// what the reply schema lets the user select, sort and filter, the grammar of
// the command, its execution with paging through "Range" / "Content-Range",
// and the name lookups that turn object names into identifiers.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cliFilterExpression.h"
#include "cliOperationCommon.h"
#include "exceptions.h"
#include "modelDefinitionObserver.h"
#include "modelFilterProvider.h"
#include "modelParameters.h"
#include "parseNode.h"

namespace cli {

class ModelPathAction;
class ObjectDefinitionBase;
class SessionContext;

// Reserved value ids of the show grammar not declared elsewhere.
constexpr std::int32_t parameterIdSelect = -3;

// Field name -> sub-field names, iterated in insertion order.
class OrderedFieldMap {
public:
    using Entry = std::pair<std::string, std::list<std::string>>;
    // The entry of `name`, created at the end when missing.
    std::list<std::string>& get(const std::string& name);
    // Null when absent.
    const std::list<std::string>* find(const std::string& name) const;
    bool empty() const { return entries_.empty(); }
    // Room for `count` names, so that reading a schema's fields grows no table.
    void reserve(std::size_t count) {
        entries_.reserve(count);
        positions_.reserve(count);
    }
    void clear() {
        entries_.clear();
        positions_.clear();
    }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    // Where each name's entry is, so that a schema of many fields is read in
    // time that grows with their number alone.
    std::unordered_map<std::string, std::size_t> positions_;
};

class ShowAction : public ModelFilterProvider, public ModelFilterProvider::FilterByName {
public:
    struct ShowDefinition {
        DefinitionPtr definition;
        std::list<ModelParameters::ParameterPtr> parameters;
        std::string path;
        const ModelPathAction* action = nullptr;

        bool empty() const { return action == nullptr; }
        void reset();
    };

    // A parsed "Content-Range" value.
    struct ContentRange {
        bool isValid = false;
        bool hasRange = false;
        std::uint32_t rangeFirst = 0;
        std::uint32_t rangeLast = 0;
        bool totalKnown = false;
        std::uint32_t rangeTotal = 0xFFFFFFFFu;
        std::string rangeUnit;
    };

    // The default record limit cut the listing (exit code 6).
    class LimitReachedException : public WarningException {
    public:
        explicit LimitReachedException(const std::string& text) : WarningException(text) {}
        static std::string formatMessage(std::uint32_t offset, std::uint32_t last, bool totalKnown,
                                         std::uint32_t total);
    };

    // The offset lies beyond the records the server holds (exit code 4).
    class InvalidRangeException : public ServerException {
    public:
        explicit InvalidRangeException(const std::string& text) : ServerException(text) {}
        static std::string formatMessage(std::uint32_t offset, bool totalKnown, std::uint32_t total);
    };

    class Terminal;
    class ExecuteFilter;

    // The records of one listing fetched per request at most.
    static constexpr std::uint32_t pageSize = 500;
    // The most pages one listing asks for: a server that keeps saying there
    // are more records does not keep the client listing forever.
    static constexpr std::uint32_t maxPages = 20000;
    // Records listed when no limit is given.
    static constexpr std::uint32_t defaultLimit = 100;

    // `request` is the run's request holder (not owned).
    explicit ShowAction(HttpRequest** request);
    ~ShowAction() override;
    ShowAction(const ShowAction&) = delete;
    ShowAction& operator=(const ShowAction&) = delete;

    // Offers one GET action that answers JSON. A second single (or list)
    // show throws SilentlyDropExceptionImpl; a GET without "200" is ignored.
    void mergeShowDefinition(const std::string& objectName, const ModelPathAction& action,
                             const std::string& schemaVersion);
    // Keeps why the show of the path `pathTemplate` (one record when the
    // path has a place, the listing when it has none) cannot be had: the
    // first reason of each half.
    void noteUnavailable(const std::string& pathTemplate, const std::string& reason);
    // Derives the record type and the field sets from the merged shows.
    void readShowModel();
    // With a show to offer: why each half of it that the schema gives cannot
    // be had, each reason led by the half it is of (told in the object's help
    // and when a command asks for that half).
    std::vector<std::string> halvesUnavailable() const;
    // The grammar of "show" (std::runtime_error when no show is usable).
    ParseNodePtr buildGraph(SessionContext* session);
    // For the reference documentation: "name" ("show"), "syntax", "objectDef"
    // (the record type's meta description, the query fields' descriptions
    // headed by their type) and "capabilities" (attribute -> what select,
    // -query and -sort accept, in byte order of the attribute).
    rapidjson::Value describe(SessionContext* session, JsonAllocator& allocator);

    MaybeParseNodePtr buildSelectOption(SessionContext* session, const ParseNodeWeak& back);
    MaybeParseNodePtr buildSortOption(SessionContext* session, const ParseNodeWeak& back);
    ParseNodePtr buildQueryOption(SessionContext* session, const ParseNodeWeak& back);
    MaybeParseNodePtr buildLimitOption(SessionContext* session, const ParseNodeWeak& back);
    MaybeParseNodePtr buildOffsetOption(SessionContext* session, const ParseNodeWeak& back);

    // This show as the resolver of names of `definitionPath` records, or null.
    ModelFilterProvider::FilterByName* findFilterByName(const std::string& definitionPath) override;
    std::string resolveName(SessionContext& session, const std::string& name) override;
    std::list<std::string> resolveNames(SessionContext& session, const std::list<std::string>& names) override;

    // The fields -query may name, with their definitions.
    FilterExpression::FieldMap queryFieldMap() const;

    // A member's name, then the name of the member in it (when there is one).
    using Members = std::vector<std::string>;
    // What the -select word (or default selection entry) `word` names: a
    // member whose own name it is, else a member and its sub-member joined
    // with "."; a word the record type does not know is split at its first
    // dot.
    Members selectedMembers(const std::string& word) const;

    static ContentRange parseContentRange(const std::string& text);
    // Schema versions compared as dotted numbers ("3.10" after "3.5").
    static bool versionLess(const std::string& a, const std::string& b);

    HttpRequest** request_;
    std::shared_ptr<const ObjectDefinitionBase> objectDef_;
    ShowDefinition singleShow_;
    ShowDefinition listShow_;
    bool paging_ = false;
    // Why the object has no show although the schema gives it one ("" when
    // it has one or none was given): told in the object's help.
    std::string unavailable_;
    // Why the single record's show, and the listing, cannot be had ("" when
    // it can, or none was given).
    std::string singleUnavailable_;
    std::string listUnavailable_;
    std::vector<std::string> sortFields_;
    OrderedFieldMap selectFields_;
    // The select words, each with the members it names.
    std::unordered_map<std::string, Members> selectWords_;
    // The fields of one column, and the objects whose members are columns
    // (with the names of those members).
    std::set<Members> leafFields_;
    std::map<Members, std::list<std::string>> objectFields_;
    OrderedFieldMap defaultSelect_;
    std::set<std::string> queryFields_;
};

// The end of the show grammar and the command it runs.
class ShowAction::Terminal : public TerminalNode {
public:
    class Operation : public OperationCommon,
                      public virtual HttpRequestCompleteHandlerBase,
                      public virtual HttpResponseHeaderHandlerBase {
    public:
        Operation(ShowAction* showAction, SessionContext* session);

        void execute() override;
        // The paging loop over `url`.
        void requestPage(const std::string& url, const HttpHeaders& headers);
        void onResponseHeader(const char* nameBegin, const char* nameEnd, const char* valueBegin,
                              const char* valueEnd) override;
        // A page is judged whole before any of it is printed: one that cannot
        // be a part of the listing from the window asked for is
        // MalformedServerResponse, the pages before it staying printed.
        bool onRequestComplete(std::int32_t status) override;
        // A 416: the window lies past the listing's end.
        bool takesStatus(std::int32_t status) const override;
        // A page of the listing holding `held` records (a partial reply, or
        // a complete one whose Content-Range names its records): the records
        // its Content-Range names, a partial one from the first one asked
        // for, a complete one from there or before. Returns how many of its
        // records come before the first one asked for.
        std::uint32_t checkPartialPage(std::uint64_t held) const;
        // The reply under way tells the listing's total: a partial reply in
        // whatever unit, any other in a unit that counts records.
        bool replyTellsTotal() const;
        // A reply that holds no record of the window asked for (a 416 after
        // pages, an empty page): it ends the listing only when no total is
        // told (by it, else by the pages before it) or the total says the
        // listing ends before that window; else it is
        // MalformedServerResponse, `reply` naming it in the trace.
        void checkListingEnds(const char* reply) const;
        // A complete reply naming no records, holding `held` of them: after
        // pages of the listing it may only end it; as the listing's first
        // reply it is the whole listing, whose records before the offset are
        // dropped.
        void takeCompleteReply(std::uint64_t held);
        // Sets next_ and limitWarning_ after a page was walked.
        void decideAfterPage();

        // What the last page leaves the listing to do.
        enum class Next { end, more };

        ShowAction* showAction_;
        ContentRange range_;
        // A Content-Range header came with the last reply.
        bool rangeSeen_ = false;
        std::int32_t status_ = 0;
        std::uint32_t offset_ = 0;
        std::uint32_t remaining_ = 0;
        bool limitGiven_ = false;
        bool pageReceived_ = false;
        // A page of this listing has been walked.
        bool partialReceived_ = false;
        // The last reply was a page of the listing: a partial one, or a
        // complete one whose Content-Range names the records it holds.
        bool pageReply_ = false;
        // The pages of this listing told its total, the last one told.
        bool totalTold_ = false;
        std::uint32_t toldTotal_ = 0;
        // The first record of the window the page under way was asked for.
        std::uint32_t windowStart_ = 0;
        // Records in the last page's body, and shown in all.
        std::uint64_t pageRecords_ = 0;
        std::uint64_t shown_ = 0;
        Next next_ = Next::end;
        // The warning that ends a listing cut at the default limit ("" for none).
        std::string limitWarning_;
        const ShowDefinition* record_ = nullptr;
        std::unique_ptr<ModelDefinitionObserver> formatter_;
    };

    Terminal(ShowAction* showAction, SessionContext* session);
    cli::Operation* getOperation() override { return &operation_; }

private:
    Operation operation_;
};

// One name lookup request on the list show.
class ShowAction::ExecuteFilter : public OperationCommon, public virtual HttpRequestCompleteHandlerBase {
public:
    ExecuteFilter(SessionContext* session, ShowAction* showAction, const std::string& querySuffix);

    // Sends the GET; the parsed reply is then in document().
    void sendRequest();
    void execute() override { sendRequest(); }
    bool onRequestComplete(std::int32_t status) override;
    const rapidjson::Document& document() const { return document_; }

private:
    ShowAction* showAction_;
    std::string querySuffix_;
};

}  // namespace cli
