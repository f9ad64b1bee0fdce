/*
 * Implements grammar nodes that pass matching, completion and JSON on to their successor and add
 * text of their own to help or usage, together with the column layout for name lists. The nodes
 * take a weak reference and lock it in the constructor, so the successor must be alive at that
 * moment; the later calls use it without a test for null. Printing works through shared state of
 * the stream, namely indent, style, pending text and wrapping, which the code puts back after
 * changing it.
 */
#include "operation.h"

#include <algorithm>

#include "cliPrintStream.h"
#include "messageCatalogue.h"
#include "utils.h"
#include "utilsUnicode.h"

namespace cli {

// ---- version notes ----------------------------------------------------------

VersionNotes VersionNotes::make(const std::string& added, const std::string& deprecated) {
    return VersionNotes(added.empty() ? nullptr : internString(added),
                        deprecated.empty() ? nullptr : internString(deprecated));
}

void writeVersionNotes(const VersionNotes& notes, rapidjson::Value& object, JsonAllocator& allocator) {
    // With no note at all the object stays without a "version" member, rather than getting an
    // empty one.
    if (notes.added == nullptr && notes.deprecated == nullptr) return;
    rapidjson::Value version(rapidjson::kObjectType);
    if (notes.added != nullptr) {
        version.AddMember("x-added", utils::jsonText(*notes.added, allocator), allocator);
    }
    if (notes.deprecated != nullptr) {
        version.AddMember("x-deprecated", utils::jsonText(*notes.deprecated, allocator), allocator);
    }
    // AddMember moves the value, so `version` is null afterwards; its members must be added before
    // this line.
    object.AddMember("version", version, allocator);
}

// ---- AbstractOperation ------------------------------------------------------

AbstractOperation::AbstractOperation(const std::string& prefix_, const std::string& rest_,
                                     const ParseNodeWeak& successor_, const std::string& description_)
    : fullName(internString(prefix_ + rest_)),
      prefix(internString(prefix_)),
      rest(internString(rest_)),
      description(internString(description_)),
      successor(successor_.lock()) {}

Operation* AbstractOperation::parse(const TokenIterator& begin, const TokenIterator& end) {
    return successor->parse(begin, end);
}

CompletionResult AbstractOperation::complete(const TokenIterator& begin, const TokenIterator& end,
                                             bool lastTokenEnded) {
    return successor->complete(begin, end, lastTokenEnded);
}

void AbstractOperation::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    successor->printUsage(stream, stopAtSuccessor);
}

// The description prints at `indent` and the parameters three further right: with indent 3, they
// start from 6. The last argument is ignored and the successor gets false for it.
void AbstractOperation::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool) {
    const std::string pad(indent, ' ');
    if (!description->empty()) {
        stream.setIndent(pad);
        stream << "\n" << *description << "\n";
        stream.setIndent(std::string());
    }
    // "Where:" shows only above parameter help that actually prints.
    stream.pending_ << "\n" << pad << catalogueText(msgWhere);
    stream.hasPending_ = true;
    successor->printHelp(stream, indent + 3, heading, false);
    // If the successor printed nothing, the "Where:" text is still waiting; dropping it here keeps
    // it from appearing above unrelated later output.
    stream.clearPending();
}

rapidjson::Value AbstractOperation::getJson(JsonAllocator& allocator) { return successor->getJson(allocator); }

// ---- ArgumentListing --------------------------------------------------------

ArgumentListing::ArgumentListing(const std::string& header_,
                                 const std::list<std::pair<std::string, std::list<std::string>>>& list,
                                 const ParseNodeWeak& successor_)
    : successor(successor_.lock()), header(header_) {
    for (const auto& entry : list) entries.insert(entry);  // the first pair of a name wins
}

ArgumentListing::ArgumentListing(const std::string& header_, const Entries& entries_, const ParseNodeWeak& successor_)
    : entries(entries_), successor(successor_.lock()), header(header_) {}

Operation* ArgumentListing::parse(const TokenIterator& begin, const TokenIterator& end) {
    return successor->parse(begin, end);
}

CompletionResult ArgumentListing::complete(const TokenIterator& begin, const TokenIterator& end, bool lastTokenEnded) {
    return successor->complete(begin, end, lastTokenEnded);
}

// Names without sub-names are listed first, then the others as <name>, and after that one listing
// per <name> with its dotted sub-names. The entries {"id": [], "opts": ["a", "b"], "zone": []}
// give "id, zone, <opts>", followed by "opts.a, opts.b" under a line for <opts>. With no entries
// the node leaves no trace in the usage.
void ArgumentListing::printUsage(CliPrintStream& stream, bool stopAtSuccessor) {
    if (!entries.empty()) {
        const std::string saved = stream.indent_;
        StyledMessage(msgWhereOneOf).arg(header).print(stream);
        stream.setIndent(saved + "  ");
        std::size_t plain = 0;
        std::size_t grouped = 0;
        // Both counts are needed before writing, because the comma after a plain name depends on
        // what follows it.
        for (const auto& entry : entries) (entry.second.empty() ? plain : grouped) += 1;
        std::size_t written = 0;
        for (const auto& entry : entries) {
            if (!entry.second.empty()) continue;
            stream << entry.first;
            ++written;
            // The last plain name gets a comma only if bracketed names come after it.
            if (written < plain || grouped > 0) stream << ", ";
        }
        if (grouped > 0) {
            stream.setStyle(styleBright);
            std::size_t count = 0;
            for (const auto& entry : entries) {
                if (entry.second.empty()) continue;
                if (count++ > 0) stream << ", ";
                stream << "<" + entry.first + ">";
            }
            stream.setStyle(styleDefault);
            for (const auto& entry : entries) {
                if (entry.second.empty()) continue;
                // The introducing line goes back to the outer indent, and its names are then set
                // two blanks further in.
                stream.setIndent(saved);
                StyledMessage(msgWhereOneOf).arg("<" + entry.first + ">").print(stream);
                stream.setIndent(saved + "  ");
                std::size_t n = 0;
                for (const std::string& sub : entry.second) {
                    stream << entry.first + "." + sub;
                    if (++n < entry.second.size()) stream << ", ";
                }
            }
        }
        stream.setIndent(saved);
    }
    // When asked to stop, the listing itself has still been printed; the flag holds back only what
    // comes after this node.
    if (!stopAtSuccessor) successor->printUsage(stream, false);
}

void ArgumentListing::printHelp(CliPrintStream& stream, unsigned indent, bool heading, bool nested) {
    successor->printHelp(stream, indent, heading, nested);
}

rapidjson::Value ArgumentListing::getJson(JsonAllocator& allocator) { return successor->getJson(allocator); }

// ---- column layout ----------------------------------------------------------

namespace {

// Looks for the layout with the fewest rows that fits, filling columns from top to bottom. It
// starts from one column and moves to wider layouts until one is too wide or there would be more
// columns than names. A stream that is no console keeps the single column.
template <typename Iterator>
void printColumns(CliPrintStream& stream, Iterator first, Iterator last) {
    // The words are the schema's (names, keywords, completions): shown as
    // the server's texts, escaped before the columns are measured.
    std::vector<std::string> texts;
    for (Iterator word = first; word != last; ++word) texts.push_back(utils::visibleText(*word));
    const std::size_t n = texts.size();
    const std::string saved = stream.indent_;

    std::size_t columns = 1;
    std::vector<std::size_t> widths(1, 0);
    if (stream.isConsole()) {
        const std::uint64_t width = stream.getWidth();
        // One column of the console is kept free: width 80 and an indent of 4 leave 75. The test
        // keeps the unsigned subtraction from wrapping round on a very narrow console.
        const std::uint64_t available = width > saved.size() ? width - saved.size() - 1 : 0;
        while (n / columns != 0) {
            const std::size_t rows = (n + columns - 1) / columns;
            std::size_t k = columns + 1;
            if (n / k == 0) break;
            bool ended = false;
            // Skips column counts that would not save a row. With 10 names, 5 columns need 2 rows
            // and so do 6 to 9, so the next layout tried after 5 is 10 columns in 1 row.
            while ((n + k - 1) / k == rows) {
                ++k;
                if (n / k == 0) {
                    ended = true;
                    break;
                }
            }
            if (ended) break;
            const std::size_t r = (n + k - 1) / k;
            std::vector<std::size_t> candidate(k, 0);
            for (std::size_t i = 0; i < n; ++i) {
                // Names run down the columns: with 3 rows, names 0 to 2 are in column 0 and name 3
                // opens column 1. The printing loop below must use the same order, or the widths
                // would belong to other names.
                const std::size_t j = i / r;
                if (j < k) candidate[j] = std::max(candidate[j], utils::displayWidth(texts[i]));
            }
            std::uint64_t total = 0;
            // The two extra are the blanks written before each cell.
            for (std::size_t w : candidate) total += w + 2;
            // The search ends at the first layout that is too wide; `columns` and `widths` still
            // hold the last one that fitted.
            if (total > available) break;
            columns = k;
            widths.swap(candidate);
        }
    }

    if (columns == 1) {
        if (n == 0) {
            // An empty line, without the indent.
            stream << "\n";
            return;
        }
        stream.setIndent(saved + "  ");
        for (std::size_t i = 0; i < n; ++i) {
            stream.setStyle(styleDefault);
            stream << texts[i] << "\n";
        }
        stream.setIndent(saved);
        return;
    }

    // Text still waiting must go out before wrapping is turned off, so that it is laid out in the
    // stream's usual way.
    stream.flushPending();
    // The rows are already measured to fit and are padded by hand, including the indent, so the
    // stream must not break them itself.
    stream.wrap_ = false;
    const std::size_t rows = (n + columns - 1) / columns;
    for (std::size_t i = 0; i < rows; ++i) {
        stream << saved;
        for (std::size_t j = 0; j < columns; ++j) {
            const std::size_t index = i + j * rows;
            // The last column can be short: 10 names in 4 columns and 3 rows leave row 1 of column
            // 3 at index 10, which does not exist.
            if (index >= n) continue;
            stream << "  ";
            stream.setStyle(styleDefault);
            stream << texts[index];
            stream.setStyle(styleDefault);
            // Padding goes by width on the screen, not by bytes, to match how the column widths
            // were measured.
            const std::size_t shown = utils::displayWidth(texts[index]);
            if (shown < widths[j]) stream << std::string(widths[j] - shown, ' ');
        }
        stream << "\n";
    }
    stream.wrap_ = true;
    // Every row ended with a line break.
    stream.column_ = 0;
}

}  // namespace

void printCompletionCandidates(CliPrintStream& stream, std::list<std::string>::const_iterator first,
                               std::list<std::string>::const_iterator last) {
    printColumns(stream, first, last);
}

void printInColumns(CliPrintStream& stream, std::vector<std::string>::const_iterator first,
                    std::vector<std::string>::const_iterator last) {
    printColumns(stream, first, last);
}

namespace utils {

// A text made up of nothing but these characters gives an empty string.
std::string trimRight(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        const char c = text[end - 1];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
        --end;
    }
    return text.substr(0, end);
}

// Without the marker the whole text comes back. Blanks before the marker stay: "a # b" cut at "#"
// gives "a ".
std::string truncateAt(const std::string& text, const std::string& marker) {
    const std::size_t at = text.find(marker);
    return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace utils

}  // namespace cli
