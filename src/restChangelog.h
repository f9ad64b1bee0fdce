// The REST change log: one AsciiDoc document that lists, version by version,
// what the REST interface added, deprecated and removed (actions, their
// parameters and responses, definitions, object members and enumeration
// values), read from the version annotations of a model built with its links
// left unresolved.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "modelPath.h"
#include "utilsFilesystemCommon.h"

namespace cli {

class Model;
class DefinitionBase;

// A version of up to four decimal parts; a missing part reads as 0.
struct ChangelogVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::uint32_t build = 0;
    bool hasBuild = false;
};

// Oldest first. A missing fourth part counts as 0, so 1.2.3 and 1.2.3.0 are
// the same version and both precede 1.2.3.4; the order is a strict weak one,
// as an ordered map needs.
bool operator<(const ChangelogVersion& a, const ChangelogVersion& b);

// "1", "1.2", "1.2.3" and "1.2.3.4" (missing parts 0), each part decimal
// digits (a "+" before them allowed) of at most 4294967295. Nothing for any
// other text (an empty part, a blank, a sign "-", a fifth part, a larger
// part): the texts are the server's, so one that is no version is the
// schema's fault, which the caller reports as such.
std::optional<ChangelogVersion> readVersion(const std::string& text);
// The version the note `note` ("x-added", ...) of what `where` names gives
// as `text`; nothing when the text is no version, with a trace line naming
// the note, its text and `where`, so that the note is left out of the
// documents and the rest of them is written.
std::optional<ChangelogVersion> readVersionNote(const std::string& text, const std::string& note,
                                                const std::string& where);
// The parts joined by ".": three, or four when the text had a fourth.
std::string versionToString(const ChangelogVersion& version);
// The same joined by "_".
std::string versionToAnchor(const ChangelogVersion& version);

// The action's path template and method ("_post", "_get", "_delete",
// "_patch") with "/", "{" and "}" as "_", runs of "_" folded to one, lower
// case: /volume/{id}/attach with post gives _volume_id_attach_post.
std::string changelogPathAnchor(const ModelPathAction& action);
// "_" and the lower-cased text after the key's last "/" (the whole key
// without one).
std::string changelogDefinitionAnchor(const std::string& key);
// The text after the key's last "/", case kept.
std::string changelogDefinitionName(const std::string& key);

// Added, deprecated and removed lines of one kind of item.
struct ChangelogSection {
    std::ostringstream added;
    std::ostringstream deprecated;
    std::ostringstream removed;
};

// Collects the whole log of `model` and writes it to `file` (named `path` in
// exceptions). Nothing is written when no version annotation is listed. A
// schema version that is no version throws ServerException before anything
// is written: without it no removal can be told to be news yet. Any other
// note that is no version is left out with a trace line: the item it notes
// gets no entry of that kind, and what the item holds is measured against
// what encloses the item. A short write throws FileWriteException, a failed
// flush FileFlushException.
class RestChangelogWriter {
public:
    RestChangelogWriter(const fs::FileHandle& file, const std::string& path, const Model& model);
    RestChangelogWriter(const RestChangelogWriter&) = delete;
    RestChangelogWriter& operator=(const RestChangelogWriter&) = delete;

    enum class Kind { added, deprecated, removed };

    struct VersionEntry {
        ChangelogVersion version;  // as first met
        ChangelogSection paths;
        ChangelogSection parameters;
        ChangelogSection responses;
        ChangelogSection definitions;
        ChangelogSection members;
        ChangelogSection values;
    };

private:
    // A version handed from an item to what it holds; unset for none.
    struct Parent {
        bool set = false;
        ChangelogVersion version;
    };

    bool lists(Kind kind, const ChangelogVersion& version, const Parent& parent) const;
    std::ostringstream& buffer(ChangelogSection VersionEntry::*section, Kind kind, const ChangelogVersion& version);

    void collectPath(const std::string& pathTemplate, const ModelPath& path, Kind kind);
    // `where` names the action in trace lines.
    void collectAction(const ModelPathAction& action, const std::string& where, Kind kind, const Parent& pathVersion);
    void collectDefinition(const DefinitionBase& definition, const std::string& anchor, const std::string& name,
                           Kind kind, const Parent& parent);
    void collectChildren(const DefinitionBase& definition, const std::string& anchor, const std::string& name,
                         Kind kind, const Parent& parent);

    void write(const std::string& text);
    void writeSection(const std::string& versionAnchor, const char* suffix, const char* title,
                      const ChangelogSection& section);

    fs::FileHandle file_;
    std::string path_;
    ChangelogVersion modelVersion_;
    std::map<ChangelogVersion, VersionEntry> versions_;
};

// Writes the change log of `model` to `baseName` + ".adoc" in the current
// folder (created or emptied, never written through a symbolic link).
// FailedToOpenFileForWriteException when it cannot be opened; the writer's
// exceptions otherwise.
void generateRestChangelog(const Model& model, const std::string& baseName);

}  // namespace cli
