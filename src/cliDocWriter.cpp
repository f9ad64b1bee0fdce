/*
 * Turns a JSON description of a command line (categories, their objects, the actions on them) into
 * one AsciiDoc document, written piece by piece to an open file. Constructing the writer does all
 * the work: a first walk over the objects hands out page anchors, then a second one writes
 * category after category, so that a link can point at a page that comes later. The attributes of
 * a record are walked twice per page, first silently to learn which definitions the page describes
 * and under which anchors, then for real. Both passes must hand out the same anchors, which is why
 * those of the current page are kept apart until they are committed. Text from the schema is
 * escaped once where it is put into markup, and all output goes through one function that counts
 * trailing newlines for the spacing of titles.
 */
#include "cliDocWriter.h"

#include <cctype>
#include <optional>
#include <stdexcept>

#include "exceptionJson.h"
#include "exceptions.h"
#include "utils.h"
#include "utilsJson.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

// The version every element is measured against when nothing encloses it.
ChangelogVersion firstVersion() {
    ChangelogVersion version;
    // An element added in this version or before it gets no note, since formatVersionNotes asks
    // for a strictly later one.
    version.major = 1;
    return version;
}

// Characters that open inline markup, macros, attribute references or
// passthroughs wherever they stand.
bool isInlineSpecial(unsigned char c) {
    switch (c) {
    case '&':
    case '<':
    case '>':
    case '\\':
    case '`':
    case '*':
    case '_':
    case '#':
    case '^':
    case '~':
    case '+':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case ':':
    case ';':
    case '$': return true;
    default: return false;
    }
}

// Writes a character by its decimal code: "*" becomes "&#42;". The result itself holds "&", "#"
// and ";", which are special too, so a text must pass through escape only once.
void appendReference(std::string& out, unsigned char c) { out += "&#" + std::to_string(c) + ";"; }

// Fixes four columns, so each row that writeCapabilities adds has to bring four cells in this
// order.
const char capabilityTableHead[] =
    "\n[caption=\"\" options=\"header\", cols=\".^~a,.^10a,.^10a,.^10a\"]\n.Property capabilities\n|===\n"
    "|Attribute|Select|Sort|Search\n";

}  // namespace

// Writes the whole document before it returns. The root must stay unchanged and in place
// meanwhile, because anchors are looked up by the address of an object's value and queued
// definitions point into the tree. The file is neither opened nor closed here.
CliDocWriter::CliDocWriter(const std::string& path, const rapidjson::Value& root, std::FILE* file)
    : null_(rapidjson::kNullType), baseVersion_(firstVersion()), file_(file), path_(path) {
    if (!root.IsObject()) throw WrongTypeExceptionImpl("", jsonObject, root, "", CLI_SOURCE_FILE, __LINE__);
    // Has to run before anything is written: a link may name a page of a later category, and its
    // anchor must be known by then.
    findPages(root);
    for (const auto& category : root.GetObject()) {
        writeCategorySection(std::string(category.name.GetString(), category.name.GetStringLength()), category.value);
    }
}

// ---- texts ----------------------------------------------------------------------------------

std::string CliDocWriter::toAnchor(const std::string& text) {
    // Works byte by byte and keeps the length: "#/definitions/volume" becomes
    // "__definitions_volume". Different texts can end up alike, as "a/b" and "a_b" do, so callers
    // pass the result on to uniqueAnchor wherever it has to be unique.
    std::string anchor = text;
    for (char& c : anchor) {
        // std::isalnum is undefined for negative values, which a plain char can hold for bytes
        // above 127.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && c != '_' && c != '-' && c != '.') c = '_';
    }
    return anchor;
}

// Puts a backslash before each c and leaves everything else alone, backslashes already in the text
// included.
std::string CliDocWriter::escapeChar(const std::string& text, char c) {
    std::string out;
    out.reserve(text.size());
    for (char byte : text) {
        if (byte == c) out += '\\';
        out += byte;
    }
    return out;
}

std::string CliDocWriter::escapeText(const std::string& text) { return escape(text, true); }

std::string CliDocWriter::escapeInline(const std::string& text) { return escape(text, false); }

// The parameter lineStart doubles as state: it is true while nothing but blanks has been seen on
// the current line. Callers choose it only for the first line, since after a newline every text is
// at a line start, even one that began in the middle of a line.
std::string CliDocWriter::escape(const std::string& text, bool lineStart) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += '\n';
            lineStart = true;
            continue;
        }
        // Indentation does not end the line start: AsciiDoc still reads " * item" as a list entry,
        // so the "*" behind the blank must be caught as well.
        if (lineStart && (c == ' ' || c == '\t')) {
            out += static_cast<char>(c);
            continue;
        }
        if (lineStart) {
            lineStart = false;
            // A title, list, delimiter, directive or block attribute starts
            // with punctuation; a numbered list with digits and "." or ")".
            if (c < 0x80 && std::ispunct(c)) {
                appendReference(out, c);
                continue;
            }
            if (std::isdigit(c)) {
                // Looks ahead over the whole number. "10) x" gives "10&#41; x", and i is left on
                // the ")" so that the loop goes on behind it. "10 GB" has no such mark, so only
                // its first digit is handled in this round, as a plain character below.
                std::size_t end = i;
                while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
                if (end < text.size() && (text[end] == '.' || text[end] == ')')) {
                    out.append(text, i, end - i);
                    appendReference(out, static_cast<unsigned char>(text[end]));
                    i = end;
                    continue;
                }
            }
        }
        if (isInlineSpecial(c)) {
            appendReference(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns a superscript such as "^[Added{sp}in{sp}9.1]^", or an empty text when there is nothing
// to note. The caller gets in out the version to measure enclosed elements against: the element's
// own if that is later than base, otherwise base itself. This way a flag that came together with
// its action does not repeat the action's version.
std::string CliDocWriter::formatVersionNotes(const rapidjson::Value& element, const std::string& where,
                                             const ChangelogVersion& base, ChangelogVersion& out) const {
    out = base;
    const rapidjson::Value& version = optional(element, "version");
    if (version.IsNull()) return std::string();
    // Present and empty (a value table's version named "") is no version either.
    const bool hasAdded = !optional(version, "x-added").IsNull();
    std::string added = textOr(version, "x-added");
    const std::string deprecated = escapeInline(textOr(version, "x-deprecated"));
    const std::string removed = escapeInline(textOr(version, "x-removed"));
    if (hasAdded) {
        // A first pass over a page writes nothing and traces nothing either.
        const std::optional<ChangelogVersion> parsed =
            dryRun_ ? readVersion(added) : readVersionNote(added, "x-added", where);
        if (!parsed) {
            // Left out: the element is noted as if the schema did not say
            // when it was added, and not at all when it says nothing else.
            added.clear();
            if (deprecated.empty() && removed.empty()) return std::string();
        } else {
            // With base 9.1, an element added in 9.1 or 9.0 ends here without a note and out stays
            // 9.1, while one added in 9.2 goes on and sets out to 9.2.
            if (!(base < *parsed)) return std::string();
            out = *parsed;
        }
    }
    std::string body;
    if (!added.empty()) body = "Added in " + added;
    if (!deprecated.empty()) {
        if (!body.empty()) body += "; ";
        body += "Deprecated in " + deprecated;
        if (!removed.empty()) body += "; Will be removed in " + removed;
    }
    std::string notes;
    // AsciiDoc reads superscript only up to the first blank, so each blank is written as the
    // attribute {sp}.
    for (char c : "^[" + body + "]^") {
        if (c == ' ') {
            notes += "{sp}";
        } else {
            notes += c;
        }
    }
    return notes;
}

// ---- grammar walks ----------------------------------------------------------------------------

std::string CliDocWriter::collectUsage(const rapidjson::Value& node, VersionStack& stack, bool popAfter) const {
    const std::string type = text(node, "type");
    bool pushed = false;
    bool pops = true;
    std::string usage;
    if (type == "argset") {
        for (const rapidjson::Value& member : requiredArray(node, "members").GetArray()) {
            // Each member starts from the same stack. The copy lets it pop for itself without
            // taking the entry from its siblings; the shared stack is popped once below, for the
            // set as a whole.
            VersionStack copy = stack;
            usage += collectUsage(member, copy, popAfter);
        }
    } else if (type == "choice") {
        if (flag(node, "obfuscated")) {
            usage += " " + escapeInline(text(node, "name"));
        } else {
            usage += " {";
            bool first = true;
            for (const rapidjson::Value& alternative : requiredArray(node, "oneOf").GetArray()) {
                if (!first) usage += " |";
                first = false;
                VersionStack copy = stack;
                usage += collectUsage(alternative, copy, popAfter);
            }
            usage += " }";
        }
    } else if (type == "array") {
        // The inner node takes popAfter over and removes for the array.
        pops = false;
        // A complex element is put in parentheses as a group before the dots; a simple one is
        // followed by its separator, so a "name" separated by "," reads " name,...".
        if (flag(node, "complex")) {
            usage += " (" + collectUsage(required(node, "arrayOf"), stack, popAfter) + " )...";
        } else {
            const std::string separator = text(node, "separator");
            usage += collectUsage(required(node, "arrayOf"), stack, popAfter) + escapeInline(separator) + "...";
        }
    } else if (type == "optional") {
        // Same as for an array: the inner node works on the same stack and pops for both, so
        // popping here too would remove an entry of something further out.
        pops = false;
        usage += " [" + collectUsage(required(node, "node"), stack, popAfter) + " ]";
    } else if (type == "argument" || type == "filterArgument" || type == "keyword" || type == "flag" ||
               type == "plusMinusFlag") {
        ChangelogVersion own;
        const std::string name = text(node, "name");
        const std::string notes =
            formatVersionNotes(node, name + " in " + place_, stack.empty() ? baseVersion_ : stack.back(), own);
        usage += " " + escapeInline(name) + notes;
        if (type == "flag" && flag(node, "hasValue")) {
            // The value that follows is measured against the flag's version
            // and takes it off again.
            if (popAfter && !stack.empty()) stack.pop_back();
            stack.push_back(own);
            pushed = true;
            pops = false;
        }
    } else {
        // An unknown node type stops the writing instead of silently leaving a gap in the format
        // line.
        throw std::runtime_error("collectUsage: Failed to handle \"" + type + "\"");
    }
    if (pops && popAfter && !stack.empty()) stack.pop_back();
    const rapidjson::Value& next = optional(node, "next");
    // Passing pushed on as popAfter makes the next node responsible for the entry pushed above.
    if (!next.IsNull()) usage += collectUsage(next, stack, pushed);
    return usage;
}

// Walks the same grammar as collectUsage but writes entries for flags alone. The "next" chain is
// followed in a loop and only nested nodes recurse. No version stack is needed: every flag,
// however deep, is compared with the version of the action.
void CliDocWriter::collectHelpPage(const rapidjson::Value& node, const ChangelogVersion& base) {
    for (const rapidjson::Value* current = &node; !current->IsNull(); current = &optional(*current, "next")) {
        const std::string type = text(*current, "type");
        if (type == "flag" || type == "plusMinusFlag") {
            writeFlagHelp(*current, base);
        } else if (type == "argset") {
            for (const rapidjson::Value& member : requiredArray(*current, "members").GetArray()) {
                collectHelpPage(member, base);
            }
        } else if (type == "optional") {
            collectHelpPage(required(*current, "node"), base);
        } else if (type == "choice") {
            // A choice marked helpHidden hides the help of all flags inside it, though they can
            // still appear in the format line.
            if (!flag(*current, "helpHidden")) {
                for (const rapidjson::Value& alternative : requiredArray(*current, "oneOf").GetArray()) {
                    collectHelpPage(alternative, base);
                }
            }
        } else if (type == "array") {
            // The element of a simple array is skipped, since only a complex one is searched for
            // flags.
            if (flag(*current, "complex")) collectHelpPage(required(*current, "arrayOf"), base);
        } else if (type != "keyword" && type != "argument" && type != "filterArgument") {
            throw std::runtime_error("collectHelpPage: Failed to handle \"" + type + "\"");
        }
    }
}

// A flag without any help text is left out altogether, so the list has no entries with an empty
// body.
void CliDocWriter::writeFlagHelp(const rapidjson::Value& flagNode, const ChangelogVersion& base) {
    const std::string help = flagHelpText(flagNode);
    if (help.empty()) return;
    ChangelogVersion scratch;
    const std::string name = text(flagNode, "name");
    // The help goes into an open block between two "--" lines, attached by "+", which keeps all
    // its paragraphs inside the entry of this flag.
    writeText(escapeText(name) + formatVersionNotes(flagNode, name + " in " + place_, base, scratch) + "::\n+\n--\n" +
              help + "\n--\n\n");
}

// Joins the flag's own description with the help of the node directly behind it. Either may be
// missing, and the AsciiDoc line break " +" is written only when both are there.
std::string CliDocWriter::flagHelpText(const rapidjson::Value& flagNode) const {
    std::string help = escapeText(textOr(flagNode, "description"));
    const rapidjson::Value& next = optional(flagNode, "next");
    if (next.IsNull()) return help;
    const std::string following = nodeHelpText(next);
    if (following.empty()) return help;
    if (!help.empty()) help += " +\n";
    return help + following;
}

// Looks through optional and array nodes for a flag and takes its help, which in turn may draw in
// the node behind that flag. Other types, arguments and keywords among them, yield an empty text.
std::string CliDocWriter::nodeHelpText(const rapidjson::Value& node) const {
    const std::string type = text(node, "type");
    if (type == "optional") return nodeHelpText(required(node, "node"));
    if (type == "flag" || type == "plusMinusFlag") return flagHelpText(node);
    if (type == "array") return nodeHelpText(required(node, "arrayOf"));
    return std::string();
}

// ---- the document -------------------------------------------------------------------------------

void CliDocWriter::writeCategorySection(const std::string& name, const rapidjson::Value& category) {
    separateTitle();
    writeText("== " + escapeInline(name) + "\n");
    const std::string description = textOr(category, "description");
    if (!description.empty()) writeText(escapeText(description) + "\n");
    for (const auto& object : requiredObject(category, "objects").GetObject()) {
        const std::string objectName(object.name.GetString(), object.name.GetStringLength());
        if (isListing(object.value)) {
            writeListedObject(objectName, object.value);
        } else {
            writeObjectPage(objectName, object.value);
        }
    }
}

// An object with "documentedIn" has its full page under another category and gets only a short
// entry in this one.
bool CliDocWriter::isListing(const rapidjson::Value& object) {
    return object.IsObject() && object.HasMember("documentedIn");
}

void CliDocWriter::writeListedObject(const std::string& name, const rapidjson::Value& object) {
    separateTitle();
    writeText("=== " + escapeInline(name) + "\n");
    const std::string description = textOr(object, "description");
    if (!description.empty()) writeText(escapeText(description) + "\n");
    // The link is written only if findPages met a full page of that name; without one the entry
    // ends after its description.
    const auto page = objectPages_.find(name);
    if (page != objectPages_.end()) {
        writeText("\nSee <<" + page->second + ">> in " + escapeInline(text(object, "documentedIn")) +
                  " for more details\n");
    }
}

// Gives the null value both when the object has no actions and when it has no "show", so callers
// need a single IsNull check.
const rapidjson::Value& CliDocWriter::findShowAction(const rapidjson::Value& object) const {
    const rapidjson::Value& actions = optional(object, "actions");
    if (actions.IsNull()) return null_;
    return optional(actions, "show");
}

// Hands out the anchors of the object pages in two rounds. The first gives each record to the
// first object that shows it. The second serves objects that show a record already taken, and
// those without a show that another category lists. If two objects show "#/definitions/volume",
// the first gets "__definitions_volume" and the second "__definitions_volume_2". An object that
// fits neither round has no anchor.
void CliDocWriter::findPages(const rapidjson::Value& root) {
    // The record pages come first, so that their anchors are those of the
    // records alone, wherever another page of a record stands.
    std::set<std::string> listedElsewhere;
    for (const auto& category : root.GetObject()) {
        for (const auto& object : requiredObject(category.value, "objects").GetObject()) {
            if (isListing(object.value)) {
                listedElsewhere.emplace(object.name.GetString(), object.name.GetStringLength());
                continue;
            }
            const rapidjson::Value& show = findShowAction(object.value);
            if (show.IsNull()) continue;
            const rapidjson::Value& definition = required(show, "objectDef");
            const std::string id = text(definition, "id");
            const DescribedKey key(id, textOr(definition, "definition"));
            if (pages_.count(key) != 0) continue;
            const std::string anchor = uniqueAnchor(toAnchor(id));
            pages_.emplace(key, anchor);
            // The key is the address of the value, not the name, because the same object name may
            // stand in several categories.
            titleAnchors_.emplace(&object.value, anchor);
        }
    }
    for (const auto& category : root.GetObject()) {
        for (const auto& object : requiredObject(category.value, "objects").GetObject()) {
            if (isListing(object.value)) continue;
            const std::string name(object.name.GetString(), object.name.GetStringLength());
            if (titleAnchors_.count(&object.value) == 0) {
                const rapidjson::Value& show = findShowAction(object.value);
                std::string anchor;
                if (!show.IsNull()) {
                    anchor = toAnchor(text(required(show, "objectDef"), "id"));
                } else if (listedElsewhere.count(name) != 0) {
                    anchor = toAnchor(name);
                } else {
                    continue;
                }
                titleAnchors_.emplace(&object.value, uniqueAnchor(anchor));
            }
            // emplace keeps the first entry, so for a repeated name the links of listed objects
            // lead to the first full page.
            objectPages_.emplace(name, titleAnchors_.at(&object.value));
        }
    }
    // From here on these anchors count as used, so nothing nested in a page can take the anchor of
    // a page that is still to be written.
    commitAnchors();
}

// Prefers the definition with the suffix "_instance" and falls back to the plain one: for "volume"
// it tries "#/definitions/volume_instance", then "#/definitions/volume". An empty result means
// that no page shows such a record.
std::string CliDocWriter::recordPage(const std::string& kind) const {
    for (const std::string& id : {"#/definitions/" + kind + "_instance", "#/definitions/" + kind}) {
        // A name holding "/" is the definition it lies in.
        for (const DescribedKey& key : {DescribedKey(id, std::string()), DescribedKey(id, id)}) {
            const auto page = pages_.find(key);
            if (page != pages_.end()) return page->second;
        }
    }
    return std::string();
}

// Writes the title, then the attributes of the record that "show" prints, if there is one, then
// every action with its format and flags. Anchors taken on the way stay provisional until the
// commit at the end.
void CliDocWriter::writeObjectPage(const std::string& name, const rapidjson::Value& object) {
    place_ = name;
    const rapidjson::Value& show = findShowAction(object);
    const auto titled = titleAnchors_.find(&object);
    if (titled != titleAnchors_.end()) {
        writeText("\n[[" + titled->second + "]]\n");
    } else {
        separateTitle();
    }
    writeText("=== " + escapeInline(name) + "\n");
    const std::string description = textOr(object, "description");
    if (!description.empty()) writeText(escapeText(description) + "\n");

    if (!show.IsNull()) {
        // Every page that prints a record describes it as its show prints it
        // there, under anchors of its own; other pages link to the first.
        const rapidjson::Value& definition = required(show, "objectDef");
        const std::string definitionText = textOr(definition, "description");
        if (!definitionText.empty()) writeText(escapeText(definitionText) + "\n");
        // findPages gives an anchor to every object with a show that is not a listing, so reaching
        // this means the two have drifted apart.
        if (titled == titleAnchors_.end()) throw std::logic_error("The page of " + name + " has no anchor");
        const std::string& anchor = titled->second;
        writeText("\n[none]\n.Attributes\n* {empty}\n");
        // Both maps hold for one page only. Left filled, they would send references on this page
        // to descriptions on an earlier one.
        describedAt_.clear();
        kindsAt_.clear();
        // The record itself counts as described at the top of the page, so a reference back to it
        // from one of its attributes links there.
        noteDescribed(definition, anchor);
        pageAnchor_ = anchor;
        // Both passes give the same anchors: each starts from those of the
        // pages before.
        dryRun_ = true;
        // The silent pass fills describedAt_ and kindsAt_. Without it, a reference written before
        // the definition it names would find no anchor and come out as a plain value.
        try {
            writeAttributes(anchor, definition);
        } catch (...) {
            dryRun_ = false;
            dropPageAnchors();
            throw;
        }
        dryRun_ = false;
        // Without this the second pass would find its own anchors taken and would write "_2" names
        // that the collected links do not know.
        dropPageAnchors();
        writeAttributes(anchor, definition);
    }

    unsigned number = 0;
    for (const auto& member : requiredObject(object, "actions").GetObject()) {
        const rapidjson::Value& action = member.value;
        const std::string actionName = text(action, "name");
        ChangelogVersion actionVersion;
        place_ = name + " " + actionName;
        const std::string notes = formatVersionNotes(action, "the action " + place_, baseVersion_, actionVersion);
        // The running number keeps actions apart whose names become equal as anchors: the first
        // two actions of "volume" give "volume_0_create" and "volume_1_show".
        writeText("\n[[" + uniqueAnchor(toAnchor(name + "_" + std::to_string(number) + "_" + actionName)) +
                  "]]\n==== " + escapeInline(actionName) + notes + "\n");
        ++number;
        const std::string actionText = textOr(action, "description");
        if (!actionText.empty()) writeText(escapeText(actionText) + "\n");
        const rapidjson::Value& capabilities = optional(action, "capabilities");
        if (!capabilities.IsNull()) writeCapabilities(capabilities);
        const rapidjson::Value& syntax = required(action, "syntax");
        // The action's version is the outermost base, so its parameters are noted only if they
        // came later than the action.
        VersionStack stack{actionVersion};
        writeText("\n\n===== Format\n`" + escapeInline(name) + escapeChar(collectUsage(syntax, stack, false), '`') +
                  "`\n\n[none]\n.Action qualifiers\n* {empty}\n");
        collectHelpPage(syntax, actionVersion);
    }
    commitAnchors();
}

std::string CliDocWriter::nestedAnchor(const std::string& prefix, const std::string& ownerId, const std::string& name,
                                       const rapidjson::Value& definition) {
    // A named definition is anchored by its name under the page's anchor,
    // not by the way that led to it: a chain of definitions gives anchors
    // of one name each, and the document grows with the schema alone. A
    // name may hold "/" (its reference writes "~1"): what tells a member's
    // own object apart is that its "id" goes on from its owner's.
    // The model says which definition such a path lies in: the definition
    // itself is anchored by its name wherever it is met, so that "a/b" met
    // as a member of "a" is not taken for a's own member "b".
    static const std::string named = "#/definitions/";
    const std::string id = textOr(definition, "id");
    const std::string namedIn = textOr(definition, "definition");
    const bool itself = !namedIn.empty() && id == namedIn;
    // The "/" right behind the owner's id matters: "#/definitions/volume/space" is a member of
    // "#/definitions/volume", whereas "#/definitions/volume_move" merely begins with the same
    // letters.
    const bool member = !itself && !ownerId.empty() && id.size() > ownerId.size() &&
                        id.compare(0, ownerId.size(), ownerId) == 0 && id[ownerId.size()] == '/';
    std::string anchor;
    if (id.compare(0, named.size(), named) == 0 && !member) {
        // With the page anchor "p", the definition "#/definitions/space" gives "p_space" no matter
        // how deep it was met. A member's own object takes the longer form from its prefix and
        // name instead.
        anchor = pageAnchor_ + "_" + toAnchor(id.substr(named.size()));
    } else {
        anchor = prefix + "_" + toAnchor(name);
    }
    // Names that read alike once made anchors stay apart.
    return uniqueAnchor(anchor);
}

// Returns the anchor itself if it is free, otherwise the first free one of "x_2", "x_3" and so on,
// and reserves it for the current page.
std::string CliDocWriter::uniqueAnchor(const std::string& anchor) {
    // Asking also reserves: a free candidate is inserted into pageAnchors_ by the test itself, so
    // it must be tested exactly once.
    const auto taken = [this](const std::string& candidate) {
        return anchorsUsed_.count(candidate) != 0 || !pageAnchors_.insert(candidate).second;
    };
    if (!taken(anchor)) return anchor;
    auto repeats = pageRepeats_.find(anchor);
    if (repeats == pageRepeats_.end()) {
        const auto committed = anchorRepeats_.find(anchor);
        // The page works on its own copy of the counter, started from the committed one. Dropping
        // the copy rewinds the numbering for the second pass, and carrying the count on avoids
        // trying all lower numbers again.
        repeats = pageRepeats_.emplace(anchor, committed == anchorRepeats_.end() ? 0u : committed->second).first;
    }
    // The loop is needed because a schema name may already read "x_2"; the search then moves on to
    // "x_3".
    for (;;) {
        const std::string other = anchor + "_" + std::to_string(++repeats->second + 1);
        if (!taken(other)) return other;
    }
}

void CliDocWriter::commitAnchors() {
    anchorsUsed_.insert(pageAnchors_.begin(), pageAnchors_.end());
    // Overwriting is right here, as each page counter started from the committed value and only
    // grew.
    for (const auto& repeats : pageRepeats_) anchorRepeats_[repeats.first] = repeats.second;
    dropPageAnchors();
}

// Forgets what the current page reserved since the last commit; anchors already committed stay
// taken.
void CliDocWriter::dropPageAnchors() {
    pageAnchors_.clear();
    pageRepeats_.clear();
}

// The first description of a definition on the page wins, since emplace does not replace. A
// definition without an id cannot be named by a reference and is not recorded.
void CliDocWriter::noteDescribed(const rapidjson::Value& definition, const std::string& anchor) {
    const std::string id = textOr(definition, "id");
    if (!id.empty()) describedAt_.emplace(DescribedKey(id, textOr(definition, "definition")), anchor);
}

// An "x-ref" is looked up among the record pages alone. Any other reference prefers the
// description on the current page and then the page of a record. An empty result tells the caller
// that there is nothing to link to.
std::string CliDocWriter::referenceAnchor(const rapidjson::Value& reference) const {
    // The value's own place describes nothing: what it names is a record of
    // that kind.
    const std::string kind = textOr(reference, "x-ref");
    if (!kind.empty()) return recordPage(kind);
    const DescribedKey key(text(reference, "ref"), textOr(reference, "definition"));
    const auto described = describedAt_.find(key);
    if (described != describedAt_.end()) return described->second;
    const auto page = pages_.find(key);
    return page != pages_.end() ? page->second : std::string();
}

// A kind without an anchor is listed by its title only, and an empty list writes nothing, not even
// the heading line.
void CliDocWriter::writeKinds(const KindLinks& kinds) {
    for (std::size_t index = 0; index < kinds.size(); ++index) {
        if (index == 0) writeText("May be one of the following types:\n");
        const KindLink& kind = kinds[index];
        writeText(kind.anchor.empty() ? "* " + kind.title + "\n" : "* <<" + kind.anchor + "," + kind.title + ">>\n");
    }
}

void CliDocWriter::writeAttributes(const std::string& anchor, const rapidjson::Value& definition) {
    PendingQueue queue;
    if (flag(definition, "polymorphic")) {
        // The empty name makes writeDefinition leave out the entry title and use the page's anchor
        // as the key, so the kinds are anchored as "<anchor>_0", "<anchor>_1" and on.
        writeDefinition(queue, anchor, std::string(), std::string(), definition);
    } else {
        queue = writeProperties(anchor, textOr(definition, "id"), requiredObject(definition, "properties"));
    }
    // Nested definitions breadth first, each after those found before it.
    while (!queue.empty()) {
        const PendingDefinition& pending = queue.front();
        writeText("\n[[" + pending.key + "]]\n\n[none]\n.Attributes of " + pending.title + "\n* {empty}\n");
        // Splicing into a list leaves the reference to its front valid, and the front is removed
        // only after its properties are written. The loop ends because each entry points deeper
        // into a finite tree and references are never queued.
        queue.splice(queue.end(), writeProperties(pending.key, pending.id, *pending.properties));
        queue.pop_front();
    }
}

void CliDocWriter::writeCapabilities(const rapidjson::Value& capabilities) {
    if (!capabilities.IsObject()) {
        throw WrongTypeExceptionImpl("capabilities", jsonObject, capabilities, "", CLI_SOURCE_FILE, __LINE__);
    }
    writeText(capabilityTableHead);
    for (const auto& member : capabilities.GetObject()) {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        // Select shows "filter"; the columns are Select, Sort, Search.
        writeText("|**" + escapeInline(name) + "**\n^|" + (flag(member.value, "filter") ? "X" : "") + "\n^|" +
                  (flag(member.value, "sort") ? "X" : "") + "\n^|" + (flag(member.value, "search") ? "X" : "") + "\n");
    }
    writeText("|===\n");
}

// Writes every property at once but only collects the nested objects, which the caller describes
// after the whole list.
CliDocWriter::PendingQueue CliDocWriter::writeProperties(const std::string& prefix, const std::string& ownerId,
                                                         const rapidjson::Value& properties) {
    PendingQueue queue;
    if (!properties.IsObject()) {
        throw WrongTypeExceptionImpl("properties", jsonObject, properties, "", CLI_SOURCE_FILE, __LINE__);
    }
    for (const auto& member : properties.GetObject()) {
        writeDefinition(queue, prefix, ownerId, std::string(member.name.GetString(), member.name.GetStringLength()),
                        member.value);
    }
    return queue;
}

// Writes one attribute entry and queues whatever needs a section of its own. The entry is either
// plain, with its text complete, or it holds an open block that ends with a link or a list of
// kinds. The version note and the description come from the attribute itself, its kind from the
// element when it is an array or a map.
void CliDocWriter::writeDefinition(PendingQueue& queue, const std::string& prefix, const std::string& ownerId,
                                   const std::string& name, const rapidjson::Value& definition) {
    ChangelogVersion scratch;
    const std::string where = "the attribute " + name + " of " + place_;
    if (!name.empty())
        writeText(escapeText(name) + formatVersionNotes(definition, where, baseVersion_, scratch) + "::\n");
    // An array attribute is written like its element, a map (an object of
    // entries alone) like its entries.
    const rapidjson::Value& shown = text(definition, "type") == "array" ? required(definition, "arrayOf")
                                    : isMap(definition)                 ? required(definition, "additionalProperties")
                                                                        : definition;
    const std::string description = textOr(definition, "description");
    const std::string kind = text(shown, "type");
    // A reference links to where the document describes what it names, or
    // lists again the kinds of a polymorphic definition described before;
    // one that names what the document does not describe is a plain value.
    std::string target;
    const KindLinks* kinds = nullptr;
    if (kind == "reference") {
        target = referenceAnchor(shown);
        if (target.empty()) {
            const auto found = kindsAt_.find(DescribedKey(text(shown, "ref"), textOr(shown, "definition")));
            if (found != kindsAt_.end() && textOr(shown, "x-ref").empty()) kinds = &found->second;
        }
    }
    // Decides who closes the block: a plain entry is finished right below, and for every other one
    // exactly one of the branches further down must write the closing "--".
    const bool plain = kind == "reference" ? target.empty() && kinds == nullptr : kind != "object";
    if (!description.empty()) {
        writeText("+\n--\n" + escapeText(description) + "\n");
        if (plain) writeText("--\n");
    } else {
        // A list entry needs some content, so a plain attribute without a description gets
        // {empty}.
        writeText(plain ? "{empty}\n" : "+\n--\n");
    }
    // Only what the page describes below takes an anchor.
    const std::string key = name.empty() || kind != "object" ? prefix : nestedAnchor(prefix, ownerId, name, shown);
    if (!target.empty()) {
        writeText("See <<" + target + ">> for more details\n--\n");
    } else if (kinds != nullptr) {
        writeKinds(*kinds);
        writeText("--\n");
    } else if (kind == "object" && flag(shown, "polymorphic")) {
        KindLinks links;
        std::size_t index = 0;
        // The index also counts kinds that are mere references, so a suffix follows the position
        // in the schema: an object, a reference and an object give "_0" and "_2".
        for (const rapidjson::Value& descendant : requiredArray(shown, "descendants").GetArray()) {
            if (textOr(descendant, "type") == "reference") {
                // Described before on the page.
                links.push_back(
                    {referenceAnchor(descendant), escapeInline(changelogDefinitionName(text(descendant, "ref")))});
                ++index;
                continue;
            }
            const std::string descendantKey = uniqueAnchor(key + "_" + std::to_string(index));
            const std::string kindName = changelogDefinitionName(text(descendant, "id"));
            const std::string title =
                escapeInline(kindName) +
                formatVersionNotes(descendant, "the kind " + kindName + " of " + where, baseVersion_, scratch);
            noteDescribed(descendant, descendantKey);
            queue.push_back(
                {descendantKey, title, &requiredObject(descendant, "properties"), textOr(descendant, "id")});
            links.push_back({descendantKey, title});
            ++index;
        }
        writeKinds(links);
        const std::string id = textOr(shown, "id");
        // Kept so that a later reference to this definition can list the same kinds again. The
        // silent pass has already stored them when the real one arrives, and emplace then keeps
        // the stored list; links is not used after the move.
        if (!id.empty()) kindsAt_.emplace(DescribedKey(id, textOr(shown, "definition")), std::move(links));
        writeText("--\n");
    } else if (kind == "object") {
        // The title carries the version note of the object shown, which for an array is that of
        // its element and not of the attribute.
        const std::string title = escapeInline(name) + formatVersionNotes(shown, where, baseVersion_, scratch);
        noteDescribed(shown, key);
        queue.push_back({key, title, &requiredObject(shown, "properties"), textOr(shown, "id")});
        writeText("See <<" + key + "," + title + ">> for more details\n--\n");
    }
    writeText("\n");
}

// "properties" must be present and empty. An object that has both named properties and additional
// ones is described by its properties.
bool CliDocWriter::isMap(const rapidjson::Value& definition) const {
    if (textOr(definition, "type") != "object" || optional(definition, "additionalProperties").IsNull()) return false;
    const rapidjson::Value& properties = optional(definition, "properties");
    return properties.IsObject() && properties.ObjectEmpty();
}

// ---- output and member reads ----------------------------------------------------------------------

void CliDocWriter::separateTitle() {
    constexpr std::size_t blankLine = 2;
    if (written_ && lineEnds_ < blankLine) writeText(std::string(blankLine - lineEnds_, '\n'));
}

void CliDocWriter::writeText(const std::string& text) {
    // A write of nothing reports no item: empty texts are not written.
    if (text.empty() || dryRun_) return;
    // The texts come from the server's schema: what would drive the terminal
    // that later shows the document, or reorder its text, is shown escaped.
    const std::string shown = utils::visibleText(text, "\n\t");
    if (std::fwrite(shown.data(), shown.size(), 1, file_) != 1) throw FileWriteException(path_);
    const std::size_t last = shown.find_last_not_of('\n');
    // Counts the newlines at the end of the output: "a\n\n" has length 3 and its last other
    // character at 0, which gives 2. A text of newlines alone adds to the count of the write
    // before.
    lineEnds_ = last == std::string::npos ? lineEnds_ + shown.size() : shown.size() - 1 - last;
    written_ = true;
}

std::string CliDocWriter::text(const rapidjson::Value& value, const char* name) {
    return utils::getMemberAsText(value, name, std::string());
}

// Callers take an empty result as "the schema says nothing here" and leave the matching part out.
std::string CliDocWriter::textOr(const rapidjson::Value& value, const char* name) {
    return utils::getMemberAsTextOr(value, name, std::string(), std::string());
}

const rapidjson::Value& CliDocWriter::required(const rapidjson::Value& value, const char* name) {
    return utils::findMemberOrThrow(value, name, std::string());
}

const rapidjson::Value& CliDocWriter::requiredArray(const rapidjson::Value& value, const char* name) {
    const rapidjson::Value& member = required(value, name);
    // Checked here because GetArray on a value of another type only trips an assertion in
    // RapidJSON, whereas this reports the member by name. requiredObject does the same for
    // GetObject.
    if (!member.IsArray()) throw WrongTypeExceptionImpl(name, jsonArray, member, "", CLI_SOURCE_FILE, __LINE__);
    return member;
}

const rapidjson::Value& CliDocWriter::requiredObject(const rapidjson::Value& value, const char* name) {
    const rapidjson::Value& member = required(value, name);
    if (!member.IsObject()) throw WrongTypeExceptionImpl(name, jsonObject, member, "", CLI_SOURCE_FILE, __LINE__);
    return member;
}

// A missing member counts as false, so the schema needs to name only the flags that are set.
bool CliDocWriter::flag(const rapidjson::Value& value, const char* name) {
    const rapidjson::Value* member = utils::findMember(value, name, std::string());
    return member != nullptr && utils::fromJson<bool>(*member, name, std::string());
}

// Returns a reference to the member null_ if the name is absent, so an absent member and an
// explicit JSON null look the same to callers. The reference is valid only as long as both the
// writer and the schema live.
const rapidjson::Value& CliDocWriter::optional(const rapidjson::Value& value, const char* name) const {
    const rapidjson::Value* member = utils::findMember(value, name, std::string());
    return member == nullptr ? null_ : *member;
}

}  // namespace cli
