/*
 * Decodes, checks, measures, cuts and converts UTF-8 and UTF-16 text, escapes its invisible
 * characters, and turns bytes into hex text and back. Ill-formed UTF-8 is met in different ways:
 * the cursor and the counting and cutting built on sequence lengths throw, the conversion to
 * UTF-16 puts U+FFFD in its place, Utf8Checker reports where it starts, and visibleText copies it
 * byte by byte. Column counts go through the shared pointer widthFunction, so changing it changes
 * measuring and cutting together. The width and character classes rest on range tables that
 * inTable searches.
 */
#include "utilsUnicode.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace cli {
namespace utils {

namespace {

// Both ends belong to the range. A table of these must be sorted and free of overlaps, or the
// binary search in inTable misses entries.
struct WidthRange {
    std::uint32_t first;
    std::uint32_t last;
};

#include "unicodeWidthTable.inc"

template <std::size_t N>
bool inTable(const WidthRange (&table)[N], std::uint32_t cp) {
    // Most texts lie outside a table's span, so this settles them without a search.
    if (cp < table[0].first || cp > table[N - 1].last) return false;
    std::size_t low = 0;
    std::size_t high = N - 1;
    while (low <= high) {
        const std::size_t mid = low + (high - low) / 2;
        if (cp > table[mid].last) {
            low = mid + 1;
        } else if (cp < table[mid].first) {
            // The indexes are unsigned: taking one from zero would wrap round to a huge value and
            // send the search outside the table.
            if (mid == 0) return false;
            high = mid - 1;
        } else {
            return true;
        }
    }
    return false;
}

// Length of the sequence that a lead byte starts; throws for a byte that cannot
// start one.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // The bits above the payload give the length: 110 for two bytes, 1110 for three, 11110 for
    // four. A continuation byte (10xxxxxx) matches none of them and ends in the throw.
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    throw std::runtime_error("Malformed utf8 string: unknown byte met");
}

// Length of the sequence at `position`, checked to lie within `size` bytes.
std::size_t checkedSequenceLength(const char* data, std::size_t size, std::size_t position) {
    const std::size_t length = sequenceLength(static_cast<unsigned char>(data[position]));
    // Written as a subtraction so that nothing can overflow; it needs `position` to be below
    // `size`, which callers test first.
    if (size - position < length) {
        switch (length) {
        case 2: throw std::runtime_error("Malformed utf8 string: expected 1 byte data after C0");
        case 3: throw std::runtime_error("Malformed utf8 string: expected 2 byte data after E0");
        default: throw std::runtime_error("Malformed utf8 string: expected 3 byte data after F0");
        }
    }
    return length;
}

std::uint32_t decodeAt(const char* data, std::size_t size, std::size_t position) {
    const std::size_t length = checkedSequenceLength(data, size, position);
    const auto* p = reinterpret_cast<const unsigned char*>(data + position);
    // Indexed by sequence length, so entry 0 is a filler. For E2 82 AC the length is 3: E2 & 0F
    // gives 2, then 82 makes it 0x82, then AC makes it 0x20AC.
    static const unsigned char payloadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t cp = p[0] & payloadMask[length];
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3F);
    return cp;
}

constexpr std::uint32_t replacementCharacter = 0xFFFD;

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point of UTF-16 text at `i` and the index after it; an unpaired
// surrogate is U+FFFD by itself.
std::size_t decodeUtf16Step(const char16_t* text, std::size_t count, std::size_t i, std::uint32_t& cp) {
    const char16_t u = text[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end counts
    // as unpaired. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (isHighSurrogate(u) && i + 1 < count && isLowSurrogate(text[i + 1])) {
        cp = 0x10000u + ((static_cast<std::uint32_t>(u) - 0xD800u) << 10) +
             (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00u);
        return i + 2;
    }
    cp = isHighSurrogate(u) || isLowSurrogate(u) ? replacementCharacter : u;
    return i + 1;
}

// Walks UTF-16 text and calls emit(code point) for each character; unpaired
// surrogates become U+FFFD.
template <typename Emit>
void decodeUtf16(const char16_t* text, std::size_t count, Emit emit) {
    for (std::size_t i = 0; i < count;) {
        std::uint32_t cp = 0;
        i = decodeUtf16Step(text, count, i, cp);
        emit(cp);
    }
}

// The limits are what 7, 11 and 16 payload bits can hold. toUtf8 sizes its target with this and
// encodeUtf8 writes by it, so the two cannot disagree.
std::size_t utf8Size(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// The value of a hex digit in either case, or -1, which fromHex turns into an exception.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void unexpectedChar(char c) { throw std::runtime_error(std::string("Unexpected char: ") + c); }

}  // namespace

// ---- cursor ----

bool Utf8Cursor::next() {
    // At the end the cursor stays where it is. When the sequence is malformed the exception comes
    // before `position` is changed, so it still points at the bad sequence.
    if (position >= size) return false;
    position += checkedSequenceLength(data, size, position);
    return true;
}

// Reads without moving, and throws at the end of the data; loops therefore compare `position` with
// `size` before they call it.
std::uint32_t Utf8Cursor::current() const {
    if (position >= size) throw std::runtime_error("Malformed utf8 string: expected non-empty data");
    return decodeAt(data, size, position);
}

// The bytes before `position`. As next() moves by whole sequences, a prefix taken this way never
// ends inside one.
std::string Utf8Cursor::consumed() const { return std::string(data, position); }

// ---- widths ----

int charWidthNarrow(std::uint32_t cp) {
    // Control characters (C0, DEL and C1) take no column here, whatever the tables say.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return 0;
    // The comparison with the bounds spares plain text the search. Zero width is decided before
    // wide, so a code point in both tables gets 0.
    if (cp >= 0x0300 && cp <= 0xE01EF && inTable(zeroWidthTable, cp)) return 0;
    return inTable(wideWidthTable, cp) ? 2 : 1;
}

int charWidth(std::uint32_t cp) {
    // Counts characters of ambiguous width as two columns, as East Asian terminals often do. This
    // table is asked first and so wins over the zero-width one; the rest falls to charWidthNarrow.
    if (cp > 0xA0 && cp <= 0x10FFFD && inTable(ambiguousWidthTable, cp)) return 2;
    return charWidthNarrow(cp);
}

// Ambiguous characters are narrow until this is pointed at charWidth. displayWidth,
// utf8PrefixByWidth and shownWidth call through it, so widths measured before a change don't match
// those measured after.
WidthFunction widthFunction = &charWidthNarrow;

// ---- counting and cutting ----

void Utf8Checker::feed(const char* bytes, std::size_t size) {
    // Runs of ASCII, the bulk of JSON texts, are passed a word at a time.
    constexpr std::uint64_t highBits = 0x8080808080808080u;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < size && !failed_) {
        // A sequence may be split between two calls: the bytes still needed and the range of the
        // next one are kept in members, and the next call goes on from here.
        if (needed_ != 0) {
            if (p[i] < low_ || p[i] > high_) {
                failed_ = true;
                break;
            }
            // Only the second byte has a narrowed range; later ones may be anything from 80 to BF.
            low_ = 0x80;
            high_ = 0xBF;
            --needed_;
            ++i;
            continue;
        }
        std::uint64_t word = 0;
        if (size - i >= sizeof word) {
            // Copied rather than read through a cast pointer, since the bytes may not be aligned
            // for a 64-bit read. No high bit set means eight ASCII bytes.
            std::memcpy(&word, p + i, sizeof word);
            if ((word & highBits) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Counted from the first byte ever fed, not from this call, and set before the lead is
        // judged, so that a bad lead is reported at its own place.
        start_ = fed_ + i;
        // The second byte's range leaves out overlong forms, the surrogates
        // (ED A0..BF) and code points above U+10FFFF (F4 90..).
        low_ = 0x80;
        high_ = 0xBF;
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed_ = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed_ = 2;
            if (lead == 0xE0) low_ = 0xA0;
            if (lead == 0xED) high_ = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed_ = 3;
            if (lead == 0xF0) low_ = 0x90;
            if (lead == 0xF4) high_ = 0x8F;
        } else {
            failed_ = true;
            break;
        }
        ++i;
    }
    // Added after the loop, because `start_` needs the total of the earlier calls while it runs.
    fed_ += size;
}

// A sequence still open counts as an error at its lead byte: after 61 E2 82 the result is 1. With
// no error it is the number of bytes fed.
std::size_t Utf8Checker::errorOffset() const { return failed_ || needed_ != 0 ? start_ : fed_; }

std::size_t utf8ErrorOffset(const char* bytes, std::size_t length) {
    Utf8Checker checker;
    checker.feed(bytes, length);
    return checker.errorOffset();
}

// An error offset is always below `length`, so equality can only mean that nothing was wrong.
bool isValidUtf8(const char* bytes, std::size_t length) { return utf8ErrorOffset(bytes, length) == length; }

bool isValidUtf8(const std::string& text) { return isValidUtf8(text.data(), text.size()); }

// Only ASCII white space counts; an empty text is blank.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// Counts code points, not characters as seen: a letter and its combining mark are two. Throws for
// a malformed lead byte or a sequence cut off at the end.
std::size_t utf8Length(const char* bytes, std::size_t length) {
    std::size_t count = 0;
    for (std::size_t position = 0; position < length; ++count) {
        position += checkedSequenceLength(bytes, length, position);
    }
    return count;
}

std::size_t utf8Length(const std::string& text) { return utf8Length(text.data(), text.size()); }

// The sum of the code points' columns under the current widthFunction. Throws where the cursor
// does.
std::size_t displayWidth(const char* bytes, std::size_t length) {
    std::size_t width = 0;
    Utf8Cursor cursor(bytes, length);
    while (cursor.position < cursor.size) {
        width += static_cast<std::size_t>(widthFunction(cursor.current()));
        cursor.next();
    }
    return width;
}

std::size_t displayWidth(const std::string& text) { return displayWidth(text.data(), text.size()); }

// Takes at most `count` code points; a shorter text comes back whole. A cut may separate a letter
// from its combining marks.
std::string utf8Prefix(const char* bytes, std::size_t length, std::size_t count) {
    Utf8Cursor cursor(bytes, length);
    for (std::size_t i = 0; i < count && cursor.next(); ++i) {}
    return cursor.consumed();
}

std::string utf8Prefix(const std::string& text, std::size_t count) {
    return utf8Prefix(text.data(), text.size(), count);
}

std::string utf8PrefixByWidth(const char* bytes, std::size_t length, std::size_t columns) {
    Utf8Cursor cursor(bytes, length);
    std::size_t left = columns;
    while (cursor.position < cursor.size) {
        const auto width = static_cast<std::size_t>(widthFunction(cursor.current()));
        // A wide character that would overrun is left out whole: two of them in 3 columns give
        // one, filling 2. With no columns left, characters of width 0 are still taken, so marks
        // stay with their letter.
        if (width > left) break;
        left -= width;
        cursor.next();
    }
    return cursor.consumed();
}

std::string utf8PrefixByWidth(const std::string& text, std::size_t columns) {
    return utf8PrefixByWidth(text.data(), text.size(), columns);
}

// ---- conversions ----

std::size_t encodeUtf8(std::uint32_t codePoint, char* bytes) {
    // `bytes` needs room for the sequence, up to 4 bytes; no terminator is written.
    const std::size_t n = utf8Size(codePoint);
    std::uint32_t v = codePoint;
    // Filled from the last byte back, six bits at a time, leaving the lead's bits in `v`. For
    // U+00E9 the last byte is 80 | 29 = A9, `v` becomes 3, and the lead is C0 | 3 = C3.
    for (std::size_t i = n; i-- > 1;) {
        bytes[i] = static_cast<char>(0x80 | (v & 0x3F));
        v >>= 6;
    }
    static const unsigned char leadMark[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    bytes[0] = static_cast<char>(leadMark[n] | v);
    return n;
}

std::string toUtf8(const char16_t* text, std::size_t count) {
    std::string out;
    if (count == 0) return out;
    toUtf8(text, out, count);
    return out;
}

// The text must end with a zero unit, as its length is found by looking for one.
std::string toUtf8(const char16_t* text) {
    std::size_t count = 0;
    while (text[count] != 0) ++count;
    return toUtf8(text, count);
}

std::string toUtf8(const std::u16string& text) { return toUtf8(text.data(), text.size()); }

void toUtf8(const char16_t* text, std::string& target, std::size_t count) {
    // Measure first so that the target is allocated once: no copy of a secret
    // is left behind in a buffer given back by a reallocation.
    std::size_t size = 0;
    // Both passes decode the same way, so an unpaired surrogate is measured as the three bytes of
    // U+FFFD that the second pass writes.
    decodeUtf16(text, count, [&](std::uint32_t cp) { size += utf8Size(cp); });
    target.assign(size, '\0');
    std::size_t at = 0;
    decodeUtf16(text, count, [&](std::uint32_t cp) {
        char bytes[4];
        const std::size_t n = encodeUtf8(cp, bytes);
        for (std::size_t i = 0; i < n; ++i) target[at++] = bytes[i];
    });
    // The size measured and the size written must agree; if they don't, the target is cleared
    // before the throw so that no partial text stays in it.
    if (at != size) {
        for (char& c : target) c = '\0';
        throw std::runtime_error("Failed to convert to utf-8");
    }
}

namespace {

// The code point of the UTF-8 sequence at `i` and the offset after it. A
// broken sequence is one U+FFFD for the bytes that were valid so far, so that
// the byte that broke it is looked at again; a byte that starts no sequence
// is one U+FFFD by itself.
std::size_t decodeUtf8Step(const unsigned char* p, std::size_t length, std::size_t i, std::uint32_t& cp) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
        cp = lead;
        return i + 1;
    }
    std::size_t need;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        cp = replacementCharacter;
        return i + 1;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        // Returning `j` leaves the offending byte for the next step: in E2 28 the E2 becomes
        // U+FFFD and 28 is then read as "(". The result is always past `i`, so callers' loops
        // advance.
        if (j >= length || p[j] < lo || p[j] > hi) {
            cp = replacementCharacter;
            return j;
        }
        cp = (cp << 6) | (p[j] & 0x3F);
    }
    return j;
}

// Decodes UTF-8 and calls emit(code unit) for each UTF-16 code unit; each
// maximal ill-formed subsequence becomes one U+FFFD.
template <typename Emit>
void decodeUtf8Replacing(const char* bytes, std::size_t length, Emit emitUnit) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < length;) {
        std::uint32_t cp = 0;
        i = decodeUtf8Step(p, length, i, cp);
        // Code points above U+FFFF need two units: 0x1F600 less 0x10000 is 0xF600, whose upper ten
        // bits give D83D and lower ten DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            emitUnit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            emitUnit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            emitUnit(static_cast<char16_t>(cp));
        }
    }
}

}  // namespace

std::u16string toWide(const char* bytes, std::size_t length) {
    std::u16string out;
    decodeUtf8Replacing(bytes, length, [&out](char16_t unit) { out += unit; });
    return out;
}

// With a null target this only counts the units, so a caller can measure, allocate and call again.
// The target must hold that many; no terminator is added.
std::size_t toWide(const char* bytes, std::size_t length, char16_t* target) {
    std::size_t count = 0;
    if (target == nullptr) {
        decodeUtf8Replacing(bytes, length, [&count](char16_t) { ++count; });
    } else {
        decodeUtf8Replacing(bytes, length, [&count, target](char16_t unit) { target[count++] = unit; });
    }
    return count;
}

std::u16string toWide(const std::string& text) { return toWide(text.data(), text.size()); }

// ---- characters ----

bool isCombiningMark(std::uint32_t codePoint) { return inTable(zeroWidthTable, codePoint) && !isInvisible(codePoint); }

// `index` must be below the text's size; `next` becomes the index after the code point, two
// further for a surrogate pair.
std::uint32_t codePointAt(const std::u16string& text, std::size_t index, std::size_t& next) {
    std::uint32_t cp = 0;
    next = decodeUtf16Step(text.data(), text.size(), index, cp);
    return cp;
}

std::size_t characterEnd(const std::u16string& text, std::size_t index) {
    if (index >= text.size()) return text.size();
    std::size_t end = index;
    // The first code point is taken whatever it is, even a combining mark, so the end lies beyond
    // `index`.
    codePointAt(text, index, end);
    while (end < text.size()) {
        std::size_t after = end;
        if (!isCombiningMark(codePointAt(text, end, after))) break;
        end = after;
    }
    return end;
}

// Finds the start of the character before `index`, so from a character's own start it goes to the
// previous one. Marks are stepped over until their base is found, or the start of the text.
std::size_t characterStart(const std::u16string& text, std::size_t index) {
    std::size_t start = index < text.size() ? index : text.size();
    while (start > 0) {
        // Back over one code point: a low surrogate with its high one.
        --start;
        if (start > 0 && isLowSurrogate(text[start]) && isHighSurrogate(text[start - 1])) --start;
        std::size_t after = start;
        if (!isCombiningMark(codePointAt(text, start, after))) break;
    }
    return start;
}

std::size_t characterEnd(const std::string& text, std::size_t index) {
    if (index >= text.size()) return text.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::uint32_t cp = 0;
    std::size_t end = decodeUtf8Step(p, text.size(), index, cp);
    while (end < text.size()) {
        // Kept apart from `end` until the code point proves to be a mark, so the one that stops
        // the loop is not included.
        const std::size_t after = decodeUtf8Step(p, text.size(), end, cp);
        if (!isCombiningMark(cp)) break;
        end = after;
    }
    return end;
}

// ---- shown text ----

namespace {

// The escape visibleText writes for an invisible code point.
std::string escapeOf(std::uint32_t codePoint) {
    // The longest escape is ten characters and the terminator, which fits.
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, codePoint > 0xFFFF ? "\\U%08X" : "\\u%04X",
                  static_cast<unsigned>(codePoint));
    return escaped;
}

// These must match what escapeOf prints, or shownWidth would miscount the columns of visibleText's
// output.
constexpr std::size_t kEscapeColumns = 6;       // \uXXXX
constexpr std::size_t kLongEscapeColumns = 10;  // \UXXXXXXXX

}  // namespace

// The columns a code point takes once visibleText has escaped it. It knows nothing of the `kept`
// characters: a line feed counts as six columns here.
std::size_t shownWidth(std::uint32_t codePoint) {
    if (isInvisible(codePoint)) return codePoint > 0xFFFF ? kLongEscapeColumns : kEscapeColumns;
    return static_cast<std::size_t>(widthFunction(codePoint));
}

// Covers controls, direction marks, joiners, variation selectors and other code points that would
// leave no trace or reorder the text around them. The table search comes last, so it runs only
// when the fixed ranges don't match. isCombiningMark excludes whatever is listed here.
bool isInvisible(std::uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F ||
           c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF) || inTable(unassignedTable, c);
}

// `kept` is a zero-terminated list of the ASCII control characters to let through as they are.
std::string visibleText(const std::string& text, const char* kept) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        std::uint32_t c = length == 1   ? lead
                          : length == 2 ? (lead & 0x1Fu)
                          : length == 3 ? (lead & 0x0Fu)
                                        : (lead & 0x07u);
        // From here on a length of 0 marks a malformed sequence, whether by its lead, by being cut
        // off, or by a wrong continuation byte below.
        if (length == 0 || i + length > text.size()) length = 0;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            c = (c << 6) | (next & 0x3Fu);
        }
        if (length == 0) {
            // Only one byte is passed on, unchanged, so the bytes after it are looked at afresh
            // and a valid sequence among them is still recognised.
            out += text[i++];
            continue;
        }
        // strchr would find the terminator for 0 and so take NUL as kept. It also compares only
        // the low byte: U+FE0A would pass for a line feed (0A), hence the test for 0x80.
        if (isInvisible(c) && (c == 0 || c >= 0x80 || std::strchr(kept, static_cast<int>(c)) == nullptr)) {
            out += escapeOf(c);
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

// ---- hex text ----

std::string toHex(const std::uint8_t* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Without this the reservation below would wrap round for length 0. Otherwise it is exact: two
    // digits a byte and a space between, so 0A FF gives the five characters "0a ff".
    if (length == 0) return out;
    out.reserve(length * 3 - 1);
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// Reads what toHex writes, in either case: pairs of digits with exactly one space between them. An
// empty text gives no bytes, and a single space after the last pair is accepted.
std::vector<std::uint8_t> fromHex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (text.size() - i >= 2) {
        const int high = hexValue(text[i]);
        if (high < 0) unexpectedChar(text[i]);
        const int low = hexValue(text[i + 1]);
        if (low < 0) unexpectedChar(text[i + 1]);
        out.push_back(static_cast<std::uint8_t>((high << 4) | low));
        i += 2;
        if (i == text.size()) return out;
        if (text[i] != ' ') unexpectedChar(text[i]);
        ++i;
    }
    // One character is left over, which cannot make a pair: "ab c" throws for the "c".
    if (i < text.size()) unexpectedChar(text[i]);
    return out;
}

}  // namespace utils
}  // namespace cli
