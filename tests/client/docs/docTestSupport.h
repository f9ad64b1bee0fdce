// Reading the AsciiDoc that -gendocs writes: where an attribute links to,
// what a section holds, and every link a text makes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli {
namespace test {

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

}  // namespace test
}  // namespace cli
