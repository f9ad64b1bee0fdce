// The documentation writer: turns the description document of the command
// set (categories, objects, their actions with the self-description of their
// grammar, attribute definitions and capabilities) into one AsciiDoc file.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "restChangelog.h"

namespace cli {

class CliDocWriter {
public:
    // An object definition met inside an attribute list, written later under
    // its own heading. `properties` points into the description document;
    // `id` is the definition's ("" for none).
    struct PendingDefinition {
        std::string key;
        std::string title;
        const rapidjson::Value* properties;
        std::string id;
    };
    using PendingQueue = std::list<PendingDefinition>;
    using VersionStack = std::vector<ChangelogVersion>;

    // Writes the whole document `root` to `file` (borrowed, never closed;
    // `path` names it in exceptions). A short write throws
    // FileWriteException; a missing member MemberMissingExceptionImpl; a
    // mistyped one WrongTypeExceptionImpl; an unknown grammar node a
    // std::runtime_error. A version note that is no version is left out
    // (see formatVersionNotes).
    CliDocWriter(const std::string& path, const rapidjson::Value& root, std::FILE* file);
    CliDocWriter(const CliDocWriter&) = delete;
    CliDocWriter& operator=(const CliDocWriter&) = delete;

    // The text with every byte that is not a letter, digit, "_", "-" or "."
    // as "_" (so "#/definitions/x" gives "__definitions_x"): an anchor made
    // from server texts cannot end the anchor's brackets.
    static std::string toAnchor(const std::string& text);
    // The text with a backslash before every `c`.
    static std::string escapeChar(const std::string& text, char c);
    // A text of the server made inert for AsciiDoc: every character that can
    // open inline markup, a macro, an attribute reference or a passthrough,
    // and whatever could open a block at the start of a line (a directive, a
    // title, a list, a delimiter), is written as a character reference, which
    // renders as the character itself.
    static std::string escapeText(const std::string& text);
    // The same for a text inside a line: only what follows a line break in it
    // counts as the start of a line.
    static std::string escapeInline(const std::string& text);
    // "^[Added in ...; Deprecated in ...; Will be removed in ...]^" (blanks as
    // "{sp}") for an element whose "x-added" is newer than `base`; empty, with
    // `out` = `base`, when it is not or the element has no "version". `out`
    // becomes the element's added version otherwise. An "x-added" that is no
    // version is left out with a trace line naming it and `where` (the
    // element): the notes are those of the element without it.
    std::string formatVersionNotes(const rapidjson::Value& element, const std::string& where,
                                   const ChangelogVersion& base, ChangelogVersion& out) const;
    // The usage text of a grammar description and everything after it.
    std::string collectUsage(const rapidjson::Value& node, VersionStack& stack, bool popAfter) const;
    // Writes one qualifier entry per flag with help text.
    void collectHelpPage(const rapidjson::Value& node, const ChangelogVersion& base);
    void writeFlagHelp(const rapidjson::Value& flag, const ChangelogVersion& base);
    std::string flagHelpText(const rapidjson::Value& flag) const;
    std::string nodeHelpText(const rapidjson::Value& node) const;

    void writeCategorySection(const std::string& name, const rapidjson::Value& category);
    void writeObjectPage(const std::string& name, const rapidjson::Value& object);
    // An object documented in another category ("documentedIn" names it):
    // its title, its description and a link to its page.
    void writeListedObject(const std::string& name, const rapidjson::Value& object);
    const rapidjson::Value& findShowAction(const rapidjson::Value& object) const;
    // The attributes of an object page's definition, nested definitions
    // breadth first after it.
    void writeAttributes(const std::string& anchor, const rapidjson::Value& definition);
    // The attributes `properties` of the definition whose "id" is `ownerId`.
    PendingQueue writeProperties(const std::string& prefix, const std::string& ownerId,
                                 const rapidjson::Value& properties);
    // The anchor a reference ({"type": "reference", "ref": ...}) links to:
    // where the page describes that definition, else the page of the
    // document whose record it is; for a value that names an object of
    // another kind ("x-ref"), the page of that kind's records. Empty when
    // the document describes none of them.
    std::string referenceAnchor(const rapidjson::Value& reference) const;
    // The first place of the page that describes `definition` (by its "id"
    // and "definition").
    void noteDescribed(const rapidjson::Value& definition, const std::string& anchor);
    // `anchor` when no anchor of the document has it yet, else it with the
    // first free "_<n>" (n from 2) behind it; taken from then on.
    std::string uniqueAnchor(const std::string& anchor);
    void writeDefinition(PendingQueue& queue, const std::string& prefix, const std::string& ownerId,
                         const std::string& name, const rapidjson::Value& definition);
    // The anchor of the attribute `name` (an object described on the page)
    // of the definition `ownerId`, below the anchor `prefix`: a named
    // definition ("#/definitions/x", whatever its name holds) by its name
    // under the page's anchor, a member's own object (whose "id" is the
    // owner's, "/" and more, and not the named definition its "definition"
    // names) and anything else by `name` under `prefix`; made unique in the
    // document.
    std::string nestedAnchor(const std::string& prefix, const std::string& ownerId, const std::string& name,
                             const rapidjson::Value& definition);
    // An object described by its entries alone ("additionalProperties"
    // without properties).
    bool isMap(const rapidjson::Value& definition) const;

private:
    // A link to a kind of a polymorphic definition: where it is described
    // ("" for nowhere) and its title.
    struct KindLink {
        std::string anchor;
        std::string title;
    };
    using KindLinks = std::vector<KindLink>;

    static std::string escape(const std::string& text, bool lineStart);
    // The anchors of the pages before any is written, as a link may lead to
    // a page further down: first the page of each record (the definition a
    // show prints), then the other pages that print a record and those of
    // objects another category links to.
    void findPages(const rapidjson::Value& root);
    // An object of a category that is documented in another one.
    static bool isListing(const rapidjson::Value& object);
    // The anchor of the page of the record "#/definitions/<kind>_instance"
    // (whose objects name lookups find) or else "#/definitions/<kind>"; empty
    // when the document has neither.
    std::string recordPage(const std::string& kind) const;
    // "May be one of the following types:" and a link to each kind.
    void writeKinds(const KindLinks& kinds);
    // Anchors taken by a pass over a page become the document's; the next
    // pass starts from those alone.
    void commitAnchors();
    void dropPageAnchors();
    // AsciiDoc reads a section title only after a blank line (or first in
    // the document): right after a paragraph or a list item it is text of
    // that block. Writes the line ends that make one.
    void separateTitle();
    void writeText(const std::string& text);
    void writeCapabilities(const rapidjson::Value& capabilities);

    // Member reads: a required text or value throws when absent; an optional
    // one reads as empty or as the null value; a flag absent is false.
    static std::string text(const rapidjson::Value& value, const char* name);
    static std::string textOr(const rapidjson::Value& value, const char* name);
    static const rapidjson::Value& required(const rapidjson::Value& value, const char* name);
    static const rapidjson::Value& requiredArray(const rapidjson::Value& value, const char* name);
    static const rapidjson::Value& requiredObject(const rapidjson::Value& value, const char* name);
    static bool flag(const rapidjson::Value& value, const char* name);
    const rapidjson::Value& optional(const rapidjson::Value& value, const char* name) const;

    rapidjson::Value null_;
    // A described definition: its "id" (a reference's "ref") and the named
    // definition it is or lies in, which the model gives where the path
    // cannot tell it (a name holding "/"): "#/definitions/a/b" as the
    // definition "a/b" and as the member "b" of "a" are two keys.
    using DescribedKey = std::pair<std::string, std::string>;
    // Where each object definition of the page being written is described
    // (its anchor, by its key): a definition the page meets again is
    // described as a reference, linked to that place.
    std::map<DescribedKey, std::string> describedAt_;
    // The kinds of each polymorphic definition the page describes, linked
    // again wherever the definition comes again.
    std::map<DescribedKey, KindLinks> kindsAt_;
    // The anchor of the page of each record: that of the first object whose
    // show prints it, which the links to the record from other pages lead
    // to. Each page that prints a record describes it whole, as its show
    // prints it there (its query fields with their types); the anchors of
    // the other pages are their own.
    std::map<DescribedKey, std::string> pages_;
    // The anchor before the title of each object page that has one (by the
    // object's description): every page that prints a record, and every
    // page another category links to.
    std::map<const rapidjson::Value*, std::string> titleAnchors_;
    // The anchor of the page of each object, by its name.
    std::map<std::string, std::string> objectPages_;
    // Nothing is written: a first pass that finds where each object is
    // described.
    bool dryRun_ = false;
    // The anchor of the page being written. Anchors are set once in the
    // whole document: those of the pages written (and of every record's page)
    // and how many times each was asked for again, then those the pass over
    // the page being written has taken.
    std::string pageAnchor_;
    std::set<std::string> anchorsUsed_;
    std::map<std::string, unsigned> anchorRepeats_;
    std::set<std::string> pageAnchors_;
    std::map<std::string, unsigned> pageRepeats_;
    ChangelogVersion baseVersion_;
    // The object, or the object and action, being written: where a version
    // note left out stands, for the trace.
    std::string place_;
    // The line ends the output written so far ends with, and whether any
    // was written.
    std::size_t lineEnds_ = 0;
    bool written_ = false;
    std::FILE* file_;
    std::string path_;
};

}  // namespace cli
