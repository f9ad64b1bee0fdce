/*
 * Builds an AsciiDoc change log from the version notes in a REST schema. Constructing a
 * RestChangelogWriter does the whole job: it walks the paths and definitions once for each kind of
 * note, gathers bullet lines per version in versions_, and only then writes them out. Collecting
 * runs from the outside in, each level handing a Parent version down so that a note its container
 * already implies is not repeated. generateRestChangelog wraps this in a temporary file that
 * replaces the target once complete. An unreadable schema version stops the run, while an
 * unreadable note is only traced and skipped.
 */
#include "restChangelog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>

#include "exceptions.h"
#include "model.h"
#include "modelDefinitionObjects.h"
#include "modelDefinitions.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

// Also the size of the `parts` array in readVersion; the fourth part is the build, which alone
// sets hasBuild.
constexpr std::size_t maxVersionParts = 4;
// The largest 32-bit unsigned value, so the narrowing cast at the end of readVersionPart loses
// nothing.
constexpr std::uint64_t maxVersionPart = 4294967295u;
constexpr unsigned decimalBase = 10;

// The part of `text` from `begin` to `end`: decimal digits, a "+" before
// them allowed, at most maxVersionPart.
bool readVersionPart(const std::string& text, std::size_t begin, std::size_t end, std::uint32_t& part) {
    // One plus is skipped, so "+7" reads as 7, while "+" alone and an empty part both fail on the
    // next line.
    if (begin < end && text[begin] == '+') ++begin;
    if (begin == end) return false;
    std::uint64_t value = 0;
    for (std::size_t at = begin; at < end; ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < '0' || c > '9') return false;
        value = value * decimalBase + (c - '0');
        // Checked after every digit: `value` is at most maxVersionPart before the next
        // multiplication, so the 64-bit sum cannot wrap however long the text is.
        if (value > maxVersionPart) return false;
    }
    part = static_cast<std::uint32_t>(value);
    return true;
}

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Text without a slash comes back whole; text ending in one gives an empty string.
std::string afterLastSlash(const std::string& text) {
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string joinVersion(const ChangelogVersion& version, char separator) {
    std::string text = std::to_string(version.major) + separator + std::to_string(version.minor) + separator +
                       std::to_string(version.patch);
    if (version.hasBuild) text += separator + std::to_string(version.build);
    return text;
}

// Null means there is no note of this kind; callers keep that apart from a note that is present
// but unreadable.
const std::string* versionOf(const ModelVersionData& data, RestChangelogWriter::Kind kind) {
    switch (kind) {
    case RestChangelogWriter::Kind::added: return data.added_;
    case RestChangelogWriter::Kind::deprecated: return data.deprecated_;
    case RestChangelogWriter::Kind::removed: return data.removed_;
    }
    return nullptr;
}

const ModelValueVersionData::VersionMap& valuesOf(const ModelValueVersionData& data, RestChangelogWriter::Kind kind) {
    switch (kind) {
    case RestChangelogWriter::Kind::added: return data.added;
    case RestChangelogWriter::Kind::deprecated: return data.deprecated;
    case RestChangelogWriter::Kind::removed: break;
    }
    return data.removed;
}

// The value notes of an enumeration, or null for any other definition.
const ModelValueVersionData* enumerationNotes(const DefinitionBase& definition) {
    const auto* simple = dynamic_cast<const SimpleTypeDefinitionWithConstraints*>(&definition);
    return simple == nullptr ? nullptr : simple->valueVersionData();
}

// Members that get a section of their own in the log: inline objects and
// enumerations with value notes.
bool isNestedDefinition(const DefinitionBase& definition) {
    return dynamic_cast<const ObjectDefinitionBase*>(&definition) != nullptr || enumerationNotes(definition) != nullptr;
}

const RestChangelogWriter::Kind allKinds[] = {RestChangelogWriter::Kind::added, RestChangelogWriter::Kind::deprecated,
                                              RestChangelogWriter::Kind::removed};

// The schema's member that gives the note of `kind`.
std::string noteName(RestChangelogWriter::Kind kind) {
    switch (kind) {
    case RestChangelogWriter::Kind::added: return "x-added";
    case RestChangelogWriter::Kind::deprecated: return "x-deprecated";
    case RestChangelogWriter::Kind::removed: break;
    }
    return "x-removed";
}

// The schema's own version: removals announced for a later one are not
// news yet, so without it the log cannot be told, as without the member.
ChangelogVersion schemaVersion(const Model& model) {
    const std::optional<ChangelogVersion> version = readVersion(model.version_);
    if (!version) {
        throw ServerException("The server's REST schema gives its version as \"" + model.version_ +
                              "\", which is no version number; the change log cannot be written.");
    }
    return *version;
}

}  // namespace

bool operator<(const ChangelogVersion& a, const ChangelogVersion& b) {
    const std::uint32_t aBuild = a.hasBuild ? a.build : 0;
    const std::uint32_t bBuild = b.hasBuild ? b.build : 0;
    return std::tie(a.major, a.minor, a.patch, aBuild) < std::tie(b.major, b.minor, b.patch, bBuild);
}

std::optional<ChangelogVersion> readVersion(const std::string& text) {
    ChangelogVersion version;
    std::uint32_t* const parts[maxVersionParts] = {&version.major, &version.minor, &version.patch, &version.build};
    std::size_t begin = 0;
    for (std::size_t index = 0; index < maxVersionParts; ++index) {
        const std::size_t dot = text.find('.', begin);
        const std::size_t end = dot == std::string::npos ? text.size() : dot;
        if (!readVersionPart(text, begin, end, *parts[index])) return std::nullopt;
        // True only in the fourth round, so it is settled before the return on the next line.
        version.hasBuild = index + 1 == maxVersionParts;
        if (dot == std::string::npos) return version;
        begin = dot + 1;
    }
    // A fifth part.
    return std::nullopt;
}

// Unlike schemaVersion, a bad text here costs only the one note: it is traced with `where` for
// context and the caller gets no version.
std::optional<ChangelogVersion> readVersionNote(const std::string& text, const std::string& note,
                                                const std::string& where) {
    std::optional<ChangelogVersion> version = readVersion(text);
    if (!version) {
        // The texts are the server's: shown escaped, as in the documents.
        CLI_TRACE_WARN(utils::visibleText("Leaving out the version note " + note + " \"" + text + "\" of " + where +
                                          ": it is no version number"));
    }
    return version;
}

std::string versionToString(const ChangelogVersion& version) { return joinVersion(version, '.'); }

std::string versionToAnchor(const ChangelogVersion& version) { return joinVersion(version, '_'); }

std::string changelogPathAnchor(const ModelPathAction& action) {
    // Indexed by the numeric value of method_, so the order must match that enumeration and a new
    // method needs a suffix here.
    static const char* const methodSuffixes[] = {"_post", "_get", "_delete", "_patch"};
    std::string anchor = action.pathTemplate_ + methodSuffixes[static_cast<int>(action.method_)];
    std::replace_if(
        anchor.begin(), anchor.end(), [](char c) { return c == '/' || c == '{' || c == '}'; }, '_');
    // Runs of underscores shrink to one, the search starting afresh after each erase so that
    // longer runs collapse too. A GET on "/_db/{name}" first becomes "__db__name__get" and ends as
    // "_db_name_get".
    for (std::size_t pair = anchor.find("__"); pair != std::string::npos; pair = anchor.find("__")) {
        anchor.erase(pair, 1);
    }
    return lowerCase(anchor);
}

// "#/definitions/IndexInfo" gives "_indexinfo", while changelogDefinitionName keeps the case and
// gives "IndexInfo". Keys that differ only in case or in what precedes the last slash share an
// anchor.
std::string changelogDefinitionAnchor(const std::string& key) { return "_" + lowerCase(afterLastSlash(key)); }

std::string changelogDefinitionName(const std::string& key) { return afterLastSlash(key); }

// modelVersion_ has to be set before collecting starts, since `lists` compares removals with it.
// Collecting must be finished before the first write, because notes for one version can come from
// anywhere in the schema.
RestChangelogWriter::RestChangelogWriter(const fs::FileHandle& file, const std::string& path, const Model& model)
    : file_(file), path_(path), modelVersion_(schemaVersion(model)) {
    for (const auto& entry : model.paths_) {
        // Each kind gets a separate walk, because the Parent version handed down holds for one
        // kind only.
        for (Kind kind : allKinds) collectPath(entry.first, entry.second, kind);
    }
    for (const auto& entry : model.modelDefinitions_.definitions_) {
        if (entry.second == nullptr) continue;
        const std::string anchor = changelogDefinitionAnchor(entry.first);
        const std::string name = changelogDefinitionName(entry.first);
        for (Kind kind : allKinds) collectDefinition(*entry.second, anchor, name, kind, Parent());
    }
    // With nothing to list, not even the changelog heading is written and the file stays empty.
    if (versions_.empty()) return;

    write("[[_changelog]]\n== Changelog\n\n");
    for (const auto& entry : versions_) {
        const VersionEntry& version = entry.second;
        // Section anchors extend this one: for 7.0.2 the removed paths end up under
        // "_changelog_7_0_2_paths_removed".
        const std::string anchor = "_changelog_" + versionToAnchor(version.version);
        write("[[" + anchor + "]]\n=== Version " + versionToString(version.version) + "\n\n");
        writeSection(anchor, "_paths", "==== Paths", version.paths);
        writeSection(anchor, "_parameters", "==== Parameters", version.parameters);
        writeSection(anchor, "_responses", "==== Responses", version.responses);
        writeSection(anchor, "_definitions_values", "==== Enumeration values", version.values);
        writeSection(anchor, "_definitions", "==== Definitions", version.definitions);
        writeSection(anchor, "_definition_members", "==== Definition members", version.members);
        write("\n");
    }
    if (std::fflush(file_.get()) != 0) throw FileFlushException(path_);
}

// Decides whether a note says more than its container's. With a parent added in 7.0.0, a member
// added in 7.0.0 is implied and one added in 7.0.1 is listed. For deprecations and removals it is
// the other way round: only a version before the parent's is news. Without a parent version, only
// the check against the schema's version remains, and that applies to removals alone. A removal in
// exactly the schema's version is listed.
bool RestChangelogWriter::lists(Kind kind, const ChangelogVersion& version, const Parent& parent) const {
    switch (kind) {
    case Kind::added: return !parent.set || parent.version < version;
    case Kind::deprecated: return !parent.set || version < parent.version;
    case Kind::removed:
        // A removal announced for a later schema than this one is not news yet.
        return (!parent.set || version < parent.version) && !(modelVersion_ < version);
    }
    return false;
}

// Creates the version's entry on first use, and the constructor prints a heading for each entry.
// Call it only once a line is certain to follow, as the callers do after `lists` or an equal
// check; otherwise a version with no content would appear in the log.
std::ostringstream& RestChangelogWriter::buffer(ChangelogSection VersionEntry::*section, Kind kind,
                                                const ChangelogVersion& version) {
    auto found = versions_.find(version);
    if (found == versions_.end()) {
        found =
            versions_.emplace(std::piecewise_construct, std::forward_as_tuple(version), std::forward_as_tuple()).first;
        // The heading and anchor use the spelling of the version that created the entry; later
        // equivalent ones do not change it.
        found->second.version = version;
    }
    ChangelogSection& lists = found->second.*section;
    switch (kind) {
    case Kind::added: return lists.added;
    case Kind::deprecated: return lists.deprecated;
    case Kind::removed: break;
    }
    return lists.removed;
}

// The path's version is not buffered here but only handed to the actions, so a path without
// actions leaves no trace in the log.
void RestChangelogWriter::collectPath(const std::string& pathTemplate, const ModelPath& path, Kind kind) {
    // A path's note that is no version stands for none of its actions.
    Parent pathVersion;
    if (const std::string* text = versionOf(path.versionData_, kind)) {
        if (const auto version = readVersionNote(*text, noteName(kind), "the path " + pathTemplate)) {
            pathVersion.set = true;
            pathVersion.version = *version;
        }
    }
    for (const auto& action : path.actions_) {
        collectAction(action.second, action.first + " " + pathTemplate, kind, pathVersion);
    }
}

void RestChangelogWriter::collectAction(const ModelPathAction& action, const std::string& where, Kind kind,
                                        const Parent& pathVersion) {
    const std::string anchor = changelogPathAnchor(action);
    // The version the parameters and responses are measured against: the path's, unless the action
    // is listed under its own below. An action added in 7.0.1 therefore hides its parameters added
    // in 7.0.1.
    Parent handed = pathVersion;
    const std::string* own = versionOf(action.versionData_, kind);
    // An own note that is no version lists the action nowhere: the path's
    // version would be a guess.
    const std::optional<ChangelogVersion> ownVersion =
        own == nullptr ? std::nullopt : readVersionNote(*own, noteName(kind), "the action " + where);
    // With a path added in 7.0.0, an action added in 7.0.1 is listed here under 7.0.1; one noted
    // as added in 6.9.0 falls to the next branch and is listed under 7.0.0.
    if (ownVersion && lists(kind, *ownVersion, pathVersion)) {
        buffer(&VersionEntry::paths, kind, *ownVersion) << "* <<" << anchor << ">>\n";
        handed.set = true;
        handed.version = *ownVersion;
    } else if ((own == nullptr || ownVersion) && pathVersion.set &&
               (kind != Kind::removed || !(modelVersion_ < pathVersion.version))) {
        // A path has no entry of its own, so each of its actions is listed:
        // one without a note, or whose note is the path's (or would have it
        // added before its path, or deprecated or removed after it), comes
        // and goes with its path, under the path's note.
        buffer(&VersionEntry::paths, kind, pathVersion.version) << "* <<" << anchor << ">>\n";
    }

    for (const auto& parameter : action.parameters_.parameters_) {
        if (parameter == nullptr) continue;
        const ModelVersionData* data = &parameter->value.versionData;
        // The fallback to the notes of the parameter's definition is all or nothing: a parameter
        // with any note of its own, even of another kind, does not use the definition's.
        if (data->empty() && parameter->value.definition != nullptr) data = &parameter->value.definition->versionData_;
        const std::string* text = versionOf(*data, kind);
        if (text == nullptr) continue;
        const auto version =
            readVersionNote(*text, noteName(kind), "the parameter " + parameter->value.name + " of " + where);
        if (!version || !lists(kind, *version, handed)) continue;
        buffer(&VersionEntry::parameters, kind, *version)
            << "* `" << parameter->value.name << "` in <<" << anchor << ">>\n";
    }
    for (const auto& response : action.responses_.responses_) {
        const std::string* text = versionOf(response.second.versionData, kind);
        if (text == nullptr) continue;
        const auto version = readVersionNote(*text, noteName(kind), "the response " + response.first + " of " + where);
        if (!version || !lists(kind, *version, handed)) continue;
        buffer(&VersionEntry::responses, kind, *version) << "* `" << response.first << "` in <<" << anchor << ">>\n";
    }
}

// Works in mutual recursion with collectChildren, which calls back for nested members with a
// longer anchor and name.
void RestChangelogWriter::collectDefinition(const DefinitionBase& definition, const std::string& anchor,
                                            const std::string& name, Kind kind, const Parent& parent) {
    // Added and deprecated notes are news whatever the enclosing definition
    // says; only a listed removal is handed down, so that members removed
    // with their definition are not listed again.
    Parent children = parent;
    if (const std::string* text = versionOf(definition.versionData_, kind)) {
        const auto version = readVersionNote(*text, noteName(kind), "the definition " + name);
        if (version && lists(kind, *version, parent)) {
            buffer(&VersionEntry::definitions, kind, *version) << "* <<" << anchor << "," << name << ">>\n";
            // If a definition was removed in 7.1.0, a member removed in 7.1.0 is then skipped,
            // while one removed in 7.0.0 is still listed.
            if (kind == Kind::removed) {
                children.set = true;
                children.version = *version;
            }
        }
    }
    collectChildren(definition, anchor, name, kind, children);
}

// Object definitions yield their properties, enumerations their value notes; other definitions
// yield nothing.
void RestChangelogWriter::collectChildren(const DefinitionBase& definition, const std::string& anchor,
                                          const std::string& name, Kind kind, const Parent& parent) {
    if (const auto* object = dynamic_cast<const ObjectDefinitionBase*>(&definition)) {
        for (const auto& property : object->properties_) {
            if (property.second == nullptr) continue;
            const DefinitionBase& member = *property.second;
            if (isNestedDefinition(member)) {
                // A member "status" of "IndexInfo" gets the anchor "_indexinfo_status" and the
                // name "IndexInfo::status".
                collectDefinition(member, anchor + "_" + lowerCase(afterLastSlash(property.first)),
                                  name + "::" + property.first, kind, parent);
            }
            // A nested member goes on to this point as well, so its own note can appear both among
            // the definitions and among the members.
            const std::string* text = versionOf(member.versionData_, kind);
            if (text == nullptr) continue;
            const auto version = readVersionNote(*text, noteName(kind), "the member " + property.first + " of " + name);
            if (!version || !lists(kind, *version, parent)) continue;
            buffer(&VersionEntry::members, kind, *version)
                << "* `" << property.first << "` in <<" << anchor << "," << name << ">>\n";
        }
        return;
    }
    const ModelValueVersionData* notes = enumerationNotes(definition);
    if (notes == nullptr) return;
    // The keys are pointers to the version texts, and each entry holds the values noted under that
    // text, which share one bullet line.
    for (const auto& entry : valuesOf(*notes, kind)) {
        const auto version = readVersionNote(*entry.first, noteName(kind) + "_value", "the values of " + name);
        if (!version || !lists(kind, *version, parent)) continue;
        std::ostringstream& out = buffer(&VersionEntry::values, kind, *version);
        out << "* ";
        const char* separator = "";
        for (const std::string& value : entry.second) {
            out << separator << '`' << value << '`';
            separator = ", ";
        }
        out << " in <<" << anchor << "," << name << ">>\n";
    }
}

void RestChangelogWriter::write(const std::string& text) {
    if (text.empty()) return;
    // Names come from the server's schema: what would drive the terminal
    // that later shows the log, or reorder its text, is shown escaped.
    const std::string shown = utils::visibleText(text, "\n\t");
    // path_ is used only for error messages and names the final log, although
    // generateRestChangelog passes a handle to the temporary file.
    if (std::fwrite(shown.data(), 1, shown.size(), file_.get()) != shown.size()) throw FileWriteException(path_);
}

void RestChangelogWriter::writeSection(const std::string& versionAnchor, const char* suffix, const char* title,
                                       const ChangelogSection& section) {
    const std::string removed = section.removed.str();
    const std::string deprecated = section.deprecated.str();
    const std::string added = section.added.str();
    // A section with no lines gets no heading or anchor, so the constructor can call this for
    // every section.
    if (removed.empty() && deprecated.empty() && added.empty()) return;
    const std::string anchor = versionAnchor + suffix;
    write("[[" + anchor + "]]\n" + title + "\n\n");
    if (!removed.empty()) write("[[" + anchor + "_removed]]\n===== Removed\n\n" + removed + "\n");
    if (!deprecated.empty()) write("[[" + anchor + "_deprecated]]\n===== Deprecated\n\n" + deprecated + "\n");
    if (!added.empty()) write("[[" + anchor + "_added]]\n===== Added\n\n" + added + "\n");
}

void generateRestChangelog(const Model& model, const std::string& baseName) {
    const std::string path = baseName + ".adoc";
    // A schema whose version cannot be read fails before any file is touched;
    // the log is written aside and takes the name only once it is complete.
    schemaVersion(model);
    std::string temporary;
    // This comes before the try block: if no file could be created, there is nothing to clean up.
    fs::FileHandle file = fs::createTemporaryBeside(path, temporary);
    if (file == nullptr) throw FailedToOpenFileForWriteException(temporary);
    try {
        { RestChangelogWriter writer(file, path, model); }
        // The stream state must be read before the reset closes the file. The writer lives in its
        // own scope above, so it is gone before the handle it worked through is closed.
        const bool written = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
        file.reset();
        if (!written) throw FileWriteException(temporary);
        // Only a regular file of that name is replaced (not a link, a device or a folder).
        const fs::PathKind kind = fs::pathKind(path);
        if (kind != fs::PathKind::missing && kind != fs::PathKind::regular) {
            throw FailedToOpenFileForWriteException(path);
        }
        // The file is already closed here and its contents have been flushed without error, so the
        // old log stays in place until a complete one can take its name.
        if (!fs::replaceFile(temporary, path)) throw FileMoveException(temporary, path);
    } catch (...) {
        // Needed for exceptions thrown before the reset above; after it, this has no effect. The
        // temporary file is then removed and the caller gets the original exception.
        file.reset();
        fs::removeFile(temporary);
        throw;
    }
}

}  // namespace cli
