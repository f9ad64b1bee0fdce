// How a server may write back a text it was given, written out apart from
// the code that reads such texts: percent-encoded, escaped in a JSON string or
// in XML/HTML character references, each writer free to write each character
// of its input in any of its forms, and chains of such writers applied one
// after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cli {
namespace test {

// Which of its forms a writer gives a character: the `at`-th character of its
// input, `point`, which has `count` forms, the first of them the plainest the
// writer may write.
using FormPick = std::function<std::size_t(std::size_t at, std::uint32_t point, std::size_t count)>;

// Every character in its plainest form.
inline std::size_t plainest(std::size_t, std::uint32_t, std::size_t) { return 0; }
// Every character in its last form: escaped, with lower-case hexadecimal digits.
inline std::size_t lastForm(std::size_t, std::uint32_t, std::size_t count) { return count - 1; }
// The forms in turn, one character after the other, the first character in
// its form `first`.
inline FormPick formsInTurn(std::size_t first) {
    return [first](std::size_t at, std::uint32_t, std::size_t count) { return (first + at) % count; };
}
// `point` in its form `form` (its last when it has fewer), every other
// character in its plainest.
inline FormPick formOf(std::uint32_t point, std::size_t form) {
    return [point, form](std::size_t, std::uint32_t c, std::size_t count) {
        return c == point ? (form < count ? form : count - 1) : 0;
    };
}

// A writer: a text written in the forms it has for its characters.
using TextWriter = std::function<std::string(const std::string&)>;

// `value` in `digits` hexadecimal digits (at least), of the case `upper` says.
inline std::string hexDigits(std::uint32_t value, int digits, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (; value != 0 || digits > 0; value >>= 4, --digits) text.insert(text.begin(), alphabet[value & 0x0Fu]);
    return text;
}

// The code points of the UTF-8 text `text` (well formed, as the tests write
// it), each with its bytes.
inline std::vector<std::pair<std::uint32_t, std::string>> codePoints(const std::string& text) {
    std::vector<std::pair<std::uint32_t, std::string>> points;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t point = length == 1 ? lead : lead & (0xFFu >> (length + 1));
        for (std::size_t i = 1; i < length; ++i)
            point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
        points.emplace_back(point, text.substr(at, length));
        at += length;
    }
    return points;
}

// Writes each character of `text` in the form `pick` chooses of those `forms` gives it.
inline std::string writeEach(const std::string& text, const FormPick& pick,
                             const std::function<std::vector<std::string>(std::uint32_t, const std::string&)>& forms) {
    std::string written;
    std::size_t at = 0;
    for (const auto& point : codePoints(text)) {
        const std::vector<std::string> all = forms(point.first, point.second);
        written += all[pick(at++, point.first, all.size()) % all.size()];
    }
    return written;
}

// Percent-encoding, byte by byte: an unreserved byte as itself or encoded, a
// blank as "+" or encoded, any other byte encoded; the hexadecimal digits in
// either case.
inline TextWriter percentWriter(FormPick pick = plainest) {
    return [pick](const std::string& text) {
        // Each byte on its own: every byte of a character beyond ASCII is encoded.
        std::string written;
        for (std::size_t at = 0; at < text.size(); ++at) {
            const unsigned char byte = static_cast<unsigned char>(text[at]);
            const std::string upper = "%" + hexDigits(byte, 2, true);
            const std::string lower = "%" + hexDigits(byte, 2, false);
            const bool unreserved = (byte >= '0' && byte <= '9') || ((byte | 0x20u) >= 'a' && (byte | 0x20u) <= 'z') ||
                                    byte == '-' || byte == '.' || byte == '_' || byte == '~';
            std::vector<std::string> forms;
            if (unreserved) forms.emplace_back(1, static_cast<char>(byte));
            if (byte == ' ') forms.emplace_back("+");
            forms.push_back(upper);
            forms.push_back(lower);
            written += forms[pick(at, byte, forms.size()) % forms.size()];
        }
        return written;
    };
}

// JSON string escaping: a quote and a backslash by their short escapes or as
// "\u" and four hexadecimal digits, "/" as itself or escaped either way, a
// control character by its short escape or "\u", any other character as
// itself or as "\u" (a surrogate pair beyond U+FFFF); the digits in either case.
inline TextWriter jsonWriter(FormPick pick = plainest) {
    return [pick](const std::string& text) {
        return writeEach(text, pick, [](std::uint32_t point, const std::string& itself) {
            const auto unicode = [point](bool upper) {
                if (point < 0x10000) return "\\u" + hexDigits(point, 4, upper);
                const std::uint32_t above = point - 0x10000;
                return "\\u" + hexDigits(0xD800 + (above >> 10), 4, upper) + "\\u" +
                       hexDigits(0xDC00 + (above & 0x3FF), 4, upper);
            };
            std::vector<std::string> forms;
            switch (point) {
            case '"': forms = {"\\\""}; break;
            case '\\': forms = {"\\\\"}; break;
            case '/': forms = {"/", "\\/"}; break;
            case '\b': forms = {"\\b"}; break;
            case '\f': forms = {"\\f"}; break;
            case '\n': forms = {"\\n"}; break;
            case '\r': forms = {"\\r"}; break;
            case '\t': forms = {"\\t"}; break;
            default:
                if (point >= 0x20) forms = {itself};
            }
            forms.push_back(unicode(true));
            forms.push_back(unicode(false));
            return forms;
        });
    };
}

// XML/HTML character references: a quote, "&", "<", ">" and an apostrophe by
// their names or their numbers, any other character as itself or by its
// number; a number in decimal or in hexadecimal digits of either case.
inline TextWriter htmlWriter(FormPick pick = plainest) {
    return [pick](const std::string& text) {
        return writeEach(text, pick, [](std::uint32_t point, const std::string& itself) {
            std::vector<std::string> forms;
            switch (point) {
            case '"': forms = {"&quot;"}; break;
            case '&': forms = {"&amp;"}; break;
            case '<': forms = {"&lt;"}; break;
            case '>': forms = {"&gt;"}; break;
            case '\'': forms = {"&apos;"}; break;
            default: forms = {itself};
            }
            forms.push_back("&#" + std::to_string(point) + ";");
            forms.push_back("&#x" + hexDigits(point, 1, true) + ";");
            forms.push_back("&#x" + hexDigits(point, 1, false) + ";");
            return forms;
        });
    };
}

// `text` and what each writer of `chain` in turn makes of it: the last is
// what the chain writes.
inline std::vector<std::string> writtenAlong(const std::string& text, const std::vector<TextWriter>& chain) {
    std::vector<std::string> made{text};
    for (const TextWriter& writer : chain) made.push_back(writer(made.back()));
    return made;
}

}  // namespace test
}  // namespace cli
