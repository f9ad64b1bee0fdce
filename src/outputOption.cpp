/*
 * Builds the grammar of the output format option and later creates the formatter that the chosen
 * words ask for. The two halves meet in the session: the grammar nodes carry a value and a
 * parameter id, and createFormatter looks those ids up in session.current. The format values
 * written in the grammar must therefore match the names compared in createFormatter.
 */
#include "outputOption.h"

#include <stdexcept>
#include <vector>

#include "csvFormatter.h"
#include "jsonFormatter.h"
#include "messageCatalogue.h"
#include "nvpFormatter.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "sessionContext.h"
#include "tableFormatter.h"

namespace cli {

namespace {

// The word serves as its own value, so "table" typed as a format is also the name that
// createFormatter compares.
ParseNodePtr formatKeyword(const std::string& word, const ParseNodeWeak& successor, SessionContext* session) {
    return std::make_shared<AbstractPropertyKeyword>(word, "", successor, false, "", VersionNotes(), word,
                                                     outputFormatParameterId, session);
}

// Here value and word differ: the flag "table" after csv carries "csv_table", which keeps it apart
// from the format "table".
ParseNodePtr propertyFlag(const std::string& word, const ParseNodeWeak& successor, const std::string& value,
                          std::int32_t id, SessionContext* session) {
    return std::make_shared<AbstractPropertyFlag>(word, "", successor, false, "", false, VersionNotes(), value, id,
                                                  session);
}

// An optional member of an argument set: `inner` is the member's path.
MaybeParseNodePtr optionalMember(const ParseNodePtr& inner, const ParseNodeWeak& successor) {
    const ParseNodePtr optional = std::make_shared<AbstractArgSetOptional>(inner, successor);
    return std::make_shared<MaybeParseNode>(optional, false);
}

// csv, then -table and -noformat in any order, each at most once.
ParseNodePtr csvAlternative(const ParseNodeWeak& successor, SessionContext* session) {
    // The flags need a successor before the set exists, and the set needs the flags. The CycleBack
    // nodes stand in for the set and must get their targets before the grammar is used; through
    // them, -noformat can follow -table or come before it.
    const auto backFromTable = std::make_shared<CycleBack>();
    const auto backFromNoFormat = std::make_shared<CycleBack>();
    const ParseNodePtr table = propertyFlag("table", backFromTable, "csv_table", outputFormatParameterId, session);
    const ParseNodePtr noFormat = propertyFlag("noformat", backFromNoFormat, "true", csvNoFormatParameterId, session);
    const auto set = std::make_shared<AbstractArgSet>(
        std::vector<MaybeParseNodePtr>{optionalMember(table, successor), optionalMember(noFormat, successor)},
        successor);
    backFromTable->target = set;
    backFromNoFormat->target = set;
    return formatKeyword("csv", ParseNodePtr(set), session);
}

ParseNodePtr jsonAlternative(const ParseNodeWeak& successor, SessionContext* session) {
    const ParseNodePtr raw = propertyFlag("raw", successor, "json_raw", outputFormatParameterId, session);
    // With the optional in between, json may be followed by -raw or go straight on to the
    // successor.
    const ParseNodePtr optional = std::make_shared<AbstractOptional>(raw, successor);
    return formatKeyword("json", optional, session);
}

}  // namespace

MaybeParseNodePtr buildCommonActionOptions(SessionContext* session, const ParseNodeWeak& successor) {
    const std::vector<ParseNodePtr> alternatives{
        formatKeyword("nvp", successor, session),
        csvAlternative(successor, session),
        formatKeyword("table", successor, session),
        jsonAlternative(successor, session),
    };
    const ParseNodePtr choice = std::make_shared<AbstractChoice>(alternatives, successor, true);
    const ParseNodePtr flag =
        std::make_shared<AbstractFlag>("o", "utput", choice, false, catalogueText(msgOutputFormatHelp), false);
    // The whole option can be left out, in which case createFormatter falls back to its default
    // format.
    return optionalMember(flag, successor);
}

std::unique_ptr<ModelDefinitionObserver> createFormatter(SessionContext& session, CliPrintStream& stream,
                                                         const std::string& defaultFormat, bool nvpSingleRecord,
                                                         bool tableFitToConsole) {
    std::string format = defaultFormat;
    if (const value_list_t* stored = session.current->findValues(outputFormatParameterId)) {
        // The last value wins, because a flag refines the keyword before it under the same id:
        // "csv" followed by "csv_table" selects the table form.
        if (!stored->empty()) format = stored->back();
    }
    const value_list_t* noFormat = session.current->findValues(csvNoFormatParameterId);
    // Presence alone counts; the "true" carried by the flag is not read.
    const bool csvFormatted = noFormat == nullptr || noFormat->empty();

    // NvpFormatter keeps a reference to the stream, so the stream must outlive the returned
    // object.
    if (format == "nvp") return std::make_unique<NvpFormatter>(stream, nvpSingleRecord);
    if (format == "csv_table") return std::make_unique<CsvTableFormatter>(stream, csvFormatted);
    if (format == "csv") return std::make_unique<CsvFormatter>(stream, csvFormatted);
    if (format == "table") return std::make_unique<TableFormatter>(stream, tableFitToConsole);
    if (format == "json") return std::make_unique<JsonFormatter>(stream);
    if (format == "json_raw") return std::make_unique<JsonUglyFormatter>(stream);
    // Reached when the format, including a default passed in by the caller, is none of the six
    // names above.
    throw std::runtime_error("What is this format?");
}

}  // namespace cli
