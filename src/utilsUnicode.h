// UTF-8 text inside the client: stepping over code points, counting, display
// widths on a terminal, cutting, UTF-8 <-> UTF-16 conversion and the hex text
// form of byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {
namespace utils {

// A view of UTF-8 bytes; owns nothing.
struct Utf8Cursor {
    Utf8Cursor(const char* data_, std::size_t size_) : data(data_), size(size_) {}
    explicit Utf8Cursor(const std::string& text) : data(text.data()), size(text.size()) {}

    // False, without moving, at the end; otherwise steps over the code point at
    // the position. Throws std::runtime_error on malformed UTF-8.
    bool next();
    // The code point at the position. Throws at the end.
    std::uint32_t current() const;
    // The bytes from the start up to the position.
    std::string consumed() const;

    const char* data;
    std::size_t size;
    std::size_t position = 0;
};

// A display-width function: columns (0, 1 or 2) of one code point.
using WidthFunction = int (*)(std::uint32_t codePoint);

// Width by the Unicode data the terminals follow: 2 for East Asian wide and
// fullwidth characters and for emoji presented as such, 0 for controls, marks
// and format characters, 1 for the rest (East Asian ambiguous ones included).
int charWidthNarrow(std::uint32_t codePoint);
// East Asian width: ambiguous characters count 2.
int charWidth(std::uint32_t codePoint);

// The display-width function every width computation goes through; starts as
// charWidthNarrow.
extern WidthFunction widthFunction;

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool isValidUtf8(const char* bytes, std::size_t length);
// The offset of the first byte that starts no well-formed UTF-8 sequence
// (as isValidUtf8 judges; a sequence cut short at the end included), or
// `length` when there is none.
std::size_t utf8ErrorOffset(const char* bytes, std::size_t length);

// The same judgement of a text that arrives in pieces, cut anywhere.
class Utf8Checker {
public:
    void feed(const char* bytes, std::size_t size);
    // The offset of the first byte that starts no well-formed sequence of
    // all that was fed, a sequence cut short at its end included; the count
    // of bytes fed when there is none.
    std::size_t errorOffset() const;
    // All that was fed is UTF-8.
    bool valid() const { return !failed_ && needed_ == 0; }
    // A byte fed starts or continues no well-formed sequence (one cut short at
    // the end of what was fed is not judged yet).
    bool failed() const { return failed_; }

private:
    std::size_t fed_ = 0;
    // Where the sequence being read (or the first bad one) starts, how many
    // of its bytes are still to come, and the range of the next one.
    std::size_t start_ = 0;
    unsigned needed_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
    bool failed_ = false;
};
bool isValidUtf8(const std::string& text);

// True when the text is empty or only ASCII white space: a name of blanks
// names nothing.
bool isBlank(const std::string& text);

std::size_t utf8Length(const char* bytes, std::size_t length);
std::size_t utf8Length(const std::string& text);

std::size_t displayWidth(const char* bytes, std::size_t length);
std::size_t displayWidth(const std::string& text);

// The first `count` code points (all of them when there are fewer).
std::string utf8Prefix(const char* bytes, std::size_t length, std::size_t count);
std::string utf8Prefix(const std::string& text, std::size_t count);

// The longest prefix whose display width is at most `columns`; code points of
// width 0 are always taken.
std::string utf8PrefixByWidth(const char* bytes, std::size_t length, std::size_t columns);
std::string utf8PrefixByWidth(const std::string& text, std::size_t columns);

// The UTF-8 bytes of one code point (up to U+10FFFF) into `bytes`, which has
// room for four; returns how many there are.
std::size_t encodeUtf8(std::uint32_t codePoint, char* bytes);

// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD.
std::string toUtf8(const char16_t* text, std::size_t count);
std::string toUtf8(const char16_t* text);  // NUL-terminated
std::string toUtf8(const std::u16string& text);
// Converts into `target` (resized to the result). Meant for secrets: the target
// is sized once, and on failure its bytes are zeroed before the error is thrown.
void toUtf8(const char16_t* text, std::string& target, std::size_t count);

// UTF-8 -> UTF-16. Malformed input is not an error: each maximal ill-formed
// subsequence becomes U+FFFD.
std::u16string toWide(const char* bytes, std::size_t length);
std::u16string toWide(const std::string& text);
// The same into a caller's buffer, in two calls: with a null target it returns
// the number of code units the conversion gives; otherwise it writes them.
std::size_t toWide(const char* bytes, std::size_t length, char16_t* target);

// A code point that a terminal draws on the cell of the character before it
// (a non-spacing or enclosing mark, a conjoining Hangul vowel or final
// consonant) and that is shown as itself (see isInvisible).
bool isCombiningMark(std::uint32_t codePoint);

// The unit a line is edited in, a character: one code point (a surrogate
// pair or a UTF-8 sequence whole, a byte that starts no sequence alone) with
// the combining marks after it. `characterEnd` is the end of the character
// that starts at `index`; `characterStart` the start of the one that ends
// there. Both stay within the text.
std::size_t characterEnd(const std::u16string& text, std::size_t index);
std::size_t characterStart(const std::u16string& text, std::size_t index);
std::size_t characterEnd(const std::string& text, std::size_t index);
// The code point of UTF-16 text at `index` (an unpaired surrogate gives
// U+FFFD, as toUtf8 writes it) and the index after it.
std::uint32_t codePointAt(const std::u16string& text, std::size_t index, std::size_t& next);

// The columns a code point takes as visibleText shows it: an invisible one
// its escape's, any other its display width.
std::size_t shownWidth(std::uint32_t codePoint);

// Code points that show nothing themselves but change what the text around
// them looks like or what a terminal does: controls (ESC starts the
// sequences that move, clear or retitle a terminal), the directional marks,
// embeddings, overrides and isolates, zero-width and other invisible
// formatting characters; and the code points assigned nothing (unassigned
// ones, such as U+50000 and U+D7A4..U+D7AF, and the noncharacters), which
// the C library cannot print (wcwidth gives -1) and terminals therefore draw
// in no column, whatever width the text around them is counted with.
bool isInvisible(std::uint32_t codePoint);

// A text from outside (a server, a certificate) as it is shown: every
// invisible code point written as \uXXXX (\UXXXXXXXX above the first plane),
// so that it can neither drive the terminal that shows it, now or when the
// text is read again from a file, nor pass for another text (a right-to-left
// override turning "cod.exe" around). The ASCII controls in `kept` stay as
// they are (line feed and tab in texts laid out in lines). Bytes that are no
// UTF-8 stay as they are.
std::string visibleText(const std::string& text, const char* kept = "");

// "01 ab": two lower-case digits per byte, pairs separated by one blank.
std::string toHex(const std::uint8_t* bytes, std::size_t length);
// The bytes of such a text (at most one trailing blank). Throws
// std::runtime_error "Unexpected char: <c>".
std::vector<std::uint8_t> fromHex(const std::string& text);

}  // namespace utils
}  // namespace cli
