// Comparisons of protocol words, option names and header fields without
// regard to ASCII case: bytes outside A-Z compare as they are, whatever the
// locale, so that a UTF-8 text never matches by a folding of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace cli {
namespace utils {

// `c` in lower case when it is an ASCII capital letter, else `c`.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` starts with `prefix` without regard to ASCII case.
inline bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
    }
    return true;
}

// `a` equals `b` without regard to ASCII case.
inline bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithNoCase(a, b);
}

}  // namespace utils
}  // namespace cli
