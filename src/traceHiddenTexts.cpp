#include "traceHiddenTexts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "utils.h"

namespace cli {

const char hiddenTextMark[] = "nah ah!";

namespace {

using Text = HiddenTexts::Text;
// [first, second) of a traced text.
using Span = std::pair<std::size_t, std::size_t>;

std::string_view viewOf(const Text& text) { return std::string_view(text.data(), text.size()); }

void append(Text& text, std::string_view more) { text.insert(text.end(), more.begin(), more.end()); }

// Adds `form` to `forms` unless it is there already.
void addOnce(std::vector<Text>& forms, Text&& form) {
    if (form.empty()) return;
    for (const Text& known : forms) {
        if (known == form) return;
    }
    forms.push_back(std::move(form));
}

const char lowerHexDigits[] = "0123456789abcdef";
const char upperHexDigits[] = "0123456789ABCDEF";

// ---- percent-encoding ----------------------------------------------------------

struct PercentStyle {
    bool upperHex;
    bool plusForBlank;
};

// This client's own encoding first (lower-case digits, "%20"), then the ways a
// server writes a value it decoded back into a URL or a form.
const PercentStyle percentStyles[] = {{false, false}, {true, false}, {false, true}, {true, true}};

Text percentEncoded(std::string_view secret, const PercentStyle& style) {
    const char* digits = style.upperHex ? upperHexDigits : lowerHexDigits;
    Text out;
    out.reserve(secret.size() * 3);
    for (const char c : secret) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (utils::keptByUrlEncode(byte)) {
            out.push_back(c);
        } else if (byte == ' ' && style.plusForBlank) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    return out;
}

// ---- JSON escapes --------------------------------------------------------------

struct JsonStyle {
    bool escapeSlash;
    bool upperHex;
    bool escapeNonAscii;
    // "<", ">", "&", U+2028 and U+2029 escaped; backspace and form feed as
    // "\u" escapes rather than "\b" and "\f".
    bool htmlSafe;
};

// The writers' habits a server's reply may show.
const JsonStyle jsonStyles[] = {
    // only what JSON requires, with upper-case digits (as this client writes) or lower-case ones
    {false, true, false, false},
    {false, false, false, false},
    // everything outside ASCII escaped
    {false, false, true, false},
    {false, true, true, false},
    // "/" escaped too, with and without the characters outside ASCII
    {true, false, true, false},
    {true, false, false, false},
    // safe inside HTML
    {false, false, false, true},
};

// Written straight into the wiped text: no copy of a secret's escape is left
// elsewhere.
void appendUnicodeEscape(Text& out, std::uint32_t unit, const char* digits) {
    out.push_back('\\');
    out.push_back('u');
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(unit >> shift) & 0x0F]);
}

// The code point of the UTF-8 sequence at `at` and its length; a length of 0
// when no well-formed sequence starts there.
std::pair<std::uint32_t, std::size_t> decodeUtf8(std::string_view text, std::size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
        least = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() - at < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {0, 0};
        point = (point << 6) | (next & 0x3Fu);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {0, 0};
    return {point, length};
}

Text jsonEscaped(std::string_view secret, const JsonStyle& style) {
    const char* digits = style.upperHex ? upperHexDigits : lowerHexDigits;
    Text out;
    out.reserve(secret.size() * 2);
    for (std::size_t at = 0; at < secret.size();) {
        const char c = secret[at];
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const std::pair<std::uint32_t, std::size_t> point = decodeUtf8(secret, at);
            const bool lineBreak = point.first == 0x2028 || point.first == 0x2029;
            if (point.second == 0 || !(style.escapeNonAscii || (style.htmlSafe && lineBreak))) {
                // Kept; a byte that is no UTF-8 has no escape a writer agrees on.
                const std::size_t taken = std::max<std::size_t>(point.second, 1);
                append(out, secret.substr(at, taken));
                at += taken;
                continue;
            }
            if (point.first < 0x10000) {
                appendUnicodeEscape(out, point.first, digits);
            } else {
                const std::uint32_t above = point.first - 0x10000;
                appendUnicodeEscape(out, 0xD800 + (above >> 10), digits);
                appendUnicodeEscape(out, 0xDC00 + (above & 0x3FF), digits);
            }
            at += point.second;
            continue;
        }
        ++at;
        const char* shortEscape = nullptr;
        switch (c) {
        case '"': shortEscape = "\\\""; break;
        case '\\': shortEscape = "\\\\"; break;
        case '/': shortEscape = style.escapeSlash ? "\\/" : nullptr; break;
        case '\n': shortEscape = "\\n"; break;
        case '\r': shortEscape = "\\r"; break;
        case '\t': shortEscape = "\\t"; break;
        case '\b': shortEscape = style.htmlSafe ? nullptr : "\\b"; break;
        case '\f': shortEscape = style.htmlSafe ? nullptr : "\\f"; break;
        default: break;
        }
        if (shortEscape != nullptr) {
            append(out, shortEscape);
        } else if (byte < 0x20 || (style.htmlSafe && (c == '<' || c == '>' || c == '&'))) {
            appendUnicodeEscape(out, byte, digits);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// ---- finding ---------------------------------------------------------------------

// border[i]: the length of the longest proper prefix of pattern[0..i] that
// also ends it (the failure function of a linear-time search).
void makeBorders(std::string_view pattern, std::vector<std::size_t>& border) {
    border.assign(pattern.size(), 0);
    for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
        if (pattern[i] == pattern[k]) ++k;
        border[i] = k;
    }
}

// Adds every place of `pattern` in `text`, overlapping ones too, in time linear
// in both lengths: a server's reply chooses `text`.
void findAll(std::string_view text, std::string_view pattern, std::vector<std::size_t>& border,
             std::vector<Span>& spans) {
    if (pattern.empty() || pattern.size() > text.size()) return;
    makeBorders(pattern, border);
    std::size_t matched = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (matched > 0 && text[i] != pattern[matched]) matched = border[matched - 1];
        if (text[i] == pattern[matched]) ++matched;
        if (matched == pattern.size()) {
            spans.emplace_back(i + 1 - matched, i + 1);
            matched = border[matched - 1];
        }
    }
}

// Adds the user information of every URL in `text`: from the authority's
// start up to (not including) its last "@". A password may hold "@" itself;
// one in the path is no user information. The authority ends at the path,
// query or fragment, or where the URL itself ends in running text.
void findUrlCredentials(std::string_view text, std::vector<Span>& spans) {
    static const char schemeEnd[] = "://";
    static const char authorityEnds[] = "/?#'\"<> \t\r\n";
    for (std::size_t found = text.find(schemeEnd); found != std::string_view::npos;) {
        const std::size_t authority = found + std::strlen(schemeEnd);
        std::size_t end = authority;
        while (end < text.size() && std::strchr(authorityEnds, text[end]) == nullptr) ++end;
        const std::size_t at = text.substr(authority, end - authority).rfind('@');
        if (at != std::string_view::npos) spans.emplace_back(authority, authority + at);
        found = text.find(schemeEnd, end);
    }
}

}  // namespace

std::vector<HiddenTexts::Text> secretForms(std::string_view secret) {
    std::vector<Text> forms;
    if (secret.empty()) return forms;
    Text asGiven;
    append(asGiven, secret);
    addOnce(forms, std::move(asGiven));
    for (const PercentStyle& style : percentStyles) addOnce(forms, percentEncoded(secret, style));
    for (const JsonStyle& style : jsonStyles) addOnce(forms, jsonEscaped(secret, style));
    return forms;
}

void HiddenTexts::addSecret(std::string_view secret) {
    for (Text& form : secretForms(secret)) addOnce(texts_, std::move(form));
}

void HiddenTexts::addText(std::string_view text) {
    Text copy;
    append(copy, text);
    addOnce(texts_, std::move(copy));
}

std::string HiddenTexts::mask(std::string_view text, bool urlCredentials) const {
    std::vector<Span> spans;
    std::vector<std::size_t> border;
    for (const Text& hidden : texts_) findAll(text, viewOf(hidden), border, spans);
    if (urlCredentials) findUrlCredentials(text, spans);
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        const std::size_t begin = spans[i].first;
        std::size_t end = spans[i].second;
        for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
        masked.append(text.substr(copied, begin - copied)).append(hiddenTextMark);
        copied = end;
    }
    masked.append(text.substr(copied));
    return masked;
}

HiddenTexts::Held HiddenTexts::heldEnd(std::string_view text, std::size_t run) const {
    std::size_t held = 0;
    std::vector<std::size_t> border;
    for (const Text& hidden : texts_) {
        const std::string_view pattern = viewOf(hidden);
        if (pattern.size() < 2) continue;
        // The longest end of `text` that this text starts with, shorter than it.
        makeBorders(pattern, border);
        std::size_t matched = 0;
        for (std::size_t i = text.size() - std::min(text.size(), pattern.size() - 1); i < text.size(); ++i) {
            while (matched > 0 && text[i] != pattern[matched]) matched = border[matched - 1];
            if (text[i] == pattern[matched]) ++matched;
            if (matched == pattern.size()) matched = border[matched - 1];
        }
        held = std::max(held, matched);
    }
    // A whole hidden text that crosses the cut is held with what follows it,
    // so that it is masked whole when traced; every place between the cut
    // where the walk began and the one where it ends lies inside one.
    const std::size_t begun = text.size() - held;
    std::size_t cut = begun;
    for (bool grown = held != 0; grown && cut > 0;) {
        if (cut < run) {
            cut = 0;
            break;
        }
        grown = false;
        for (const Text& hidden : texts_) {
            const std::string_view pattern = viewOf(hidden);
            if (pattern.size() < 2 || pattern.size() > text.size()) continue;
            // A place that crosses the cut starts in the last size - 1 bytes
            // before it.
            const std::size_t earliest = cut >= pattern.size() - 1 ? cut - (pattern.size() - 1) : 0;
            const std::size_t at = text.substr(earliest, cut - earliest + pattern.size() - 1).find(pattern);
            if (at != std::string_view::npos && earliest + at < cut) {
                cut = earliest + at;
                grown = true;
                break;
            }
        }
    }
    return Held{text.size() - cut, begun - cut};
}

}  // namespace cli
