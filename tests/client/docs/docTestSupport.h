// Reading the AsciiDoc that -gendocs writes: where an attribute links to,
// what a section holds, every link a text makes, whether every link of a
// document lands on exactly one anchor and every section title is read as
// one; and the versions the tests name.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "restChangelog.h"

namespace cli {
namespace test {

// The version a test's own text names; std::invalid_argument for a text
// that is none.
inline ChangelogVersion versionOf(const std::string& text) {
    const std::optional<ChangelogVersion> version = readVersion(text);
    if (!version) throw std::invalid_argument("no version: \"" + text + "\"");
    return *version;
}

// The anchor the first attribute `name` of `text` links to ("" for none).
inline std::string linkIn(const std::string& text, const std::string& name) {
    const std::size_t entry = text.find("\n" + name + "::\n");
    const std::size_t see = entry == std::string::npos ? entry : text.find("<<", entry);
    if (see == std::string::npos) return std::string();
    return text.substr(see + 2, text.find_first_of(",>", see) - see - 2);
}

// The part of `document` anchored `anchor`, up to the next anchor ("" when
// there is none).
inline std::string sectionAt(const std::string& document, const std::string& anchor) {
    const std::size_t start = document.find("\n[[" + anchor + "]]\n");
    if (start == std::string::npos) return std::string();
    return document.substr(start, document.find("\n[[", start + 1) - start);
}

// The anchors the links of `text` name, in order.
inline std::vector<std::string> linkTargets(const std::string& text) {
    std::vector<std::string> targets;
    for (std::size_t at = text.find("<<"); at != std::string::npos; at = text.find("<<", at + 2))
        targets.push_back(text.substr(at + 2, text.find_first_of(",>", at) - at - 2));
    return targets;
}

// Whether AsciiDoc reads `id` as an anchor's name: a letter, "_" or ":"
// first, then letters, digits, "_", ":", "." and "-" (bytes of UTF-8
// characters taken for letters).
inline bool isAnchorName(const std::string& id) {
    if (id.empty()) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '_' || c == ':';
        const bool more = (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!letter && (i == 0 || !more)) return false;
    }
    return true;
}

// What keeps the links of an AsciiDoc document from landing, in the order
// met; none for a sound document. The document is one file, so an anchor is
// the document's: each anchor it sets ("[[id]]", "[[id,text]]", a block's
// "[#id]" or "anchor:id[]") is set once and is a name AsciiDoc reads as an
// anchor, and each link ("<<id>>", "<<id,text>>" or "xref:id[]") names an
// anchor set exactly once.
inline std::vector<std::string> anchorFaults(const std::string& document) {
    std::vector<std::string> faults;
    std::map<std::string, unsigned> set;
    std::vector<std::string> links;
    // The name that starts at `from` and ends before the first of `ends`,
    // within the line; false (with a fault) when the line ends first.
    const auto nameAt = [&](std::size_t from, const char* ends, const char* form, std::string& name) {
        const std::size_t end = document.find_first_of(std::string(ends) + "\n", from);
        if (end == std::string::npos || document[end] == '\n') {
            faults.push_back(std::string("unended ") + form + " at byte " + std::to_string(from));
            return false;
        }
        name = document.substr(from, end - from);
        return true;
    };
    const auto anchor = [&](const std::string& name) {
        if (!isAnchorName(name)) faults.push_back("not an anchor name: \"" + name + "\"");
        ++set[name];
    };
    for (std::size_t at = 0; at < document.size(); ++at) {
        std::string name;
        const bool lineStart = at == 0 || document[at - 1] == '\n';
        const bool wordStart =
            at == 0 || !(std::isalnum(static_cast<unsigned char>(document[at - 1])) || document[at - 1] == '_');
        if (document.compare(at, 2, "[[") == 0) {
            if (nameAt(at + 2, ",]", "anchor", name)) anchor(name);
        } else if (lineStart && document.compare(at, 2, "[#") == 0) {
            if (nameAt(at + 2, ".%,]", "block anchor", name)) anchor(name);
        } else if (wordStart && document.compare(at, 7, "anchor:") == 0) {
            if (nameAt(at + 7, "[", "anchor macro", name)) anchor(name);
        } else if (document.compare(at, 2, "<<") == 0) {
            if (nameAt(at + 2, ",>", "link", name)) links.push_back(name);
        } else if (wordStart && document.compare(at, 5, "xref:") == 0) {
            if (nameAt(at + 5, "[", "link macro", name)) links.push_back(name.substr(name.find('#') + 1));
        }
    }
    for (const auto& entry : set) {
        if (entry.second > 1) faults.push_back("anchor set " + std::to_string(entry.second) + " times: " + entry.first);
    }
    for (const std::string& link : links) {
        const auto found = set.find(link);
        if (found == set.end()) {
            faults.push_back("link to no anchor: " + link);
        } else if (found->second > 1) {
            faults.push_back("link to an anchor set " + std::to_string(found->second) + " times: " + link);
        }
    }
    return faults;
}

// What keeps the section titles of an AsciiDoc document from being read as
// titles, in the order met; none for a sound document. AsciiDoc reads a line
// of one to six "=" and a blank before its text as a section title only
// after a blank line (or first in the document), the block attribute lines
// above it (its anchor) standing after that blank line: right after a
// paragraph or a list item it is text of that block. A title is at most one
// level below the one before it (the document being level 0), else it is
// out of sequence.
inline std::vector<std::string> titleFaults(const std::string& document) {
    constexpr std::size_t deepestLevel = 6;
    std::vector<std::string> faults;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < document.size();) {
        const std::size_t end = std::min(document.find('\n', at), document.size());
        lines.push_back(document.substr(at, end - at));
        at = end + 1;
    }
    const auto isAttributes = [](const std::string& line) {
        return line.size() >= 2 && line.front() == '[' && line.back() == ']';
    };
    std::size_t level = 0;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
        const std::size_t marks = line.find_first_not_of('=');
        if (marks == 0 || marks == std::string::npos || marks > deepestLevel || line[marks] != ' ' ||
            line.find_first_not_of(' ', marks) == std::string::npos) {
            continue;
        }
        std::size_t above = index;
        while (above > 0 && isAttributes(lines[above - 1])) --above;
        const std::string where = "line " + std::to_string(index + 1) + ": " + line;
        if (above > 0 && !lines[above - 1].empty()) {
            faults.push_back("section title with no blank line before it, " + where);
            continue;
        }
        if (marks - 1 > level + 1) {
            faults.push_back("section title out of sequence, level " + std::to_string(marks - 1) + " after " +
                             std::to_string(level) + ", " + where);
        }
        level = marks - 1;
    }
    return faults;
}

// Every fault of an AsciiDoc document that -gendocs writes: of its links and
// anchors, then of its section titles.
inline std::vector<std::string> documentFaults(const std::string& document) {
    std::vector<std::string> faults = anchorFaults(document);
    const std::vector<std::string> titles = titleFaults(document);
    faults.insert(faults.end(), titles.begin(), titles.end());
    return faults;
}

}  // namespace test
}  // namespace cli
