// Fuzz target for the trace's masking of hidden texts (the traced text is a
// server's reply, so outside input; libcurl's reads cut it anywhere).
//
// Input: the choices of up to three secrets, of a body that holds them, each
// written by a chain of up to three writers (percent-encoding, JSON string
// escaping, XML/HTML character references) that write each character of what
// they are given in a form of theirs they pick, of the filler around them, of
// the pieces that cut the body, and of a secret added between two pieces. The
// writers are written out here from what real ones do, apart from the code
// under test, and so is a plain search: it decodes the whole body through
// every chain of decoders at once and looks for every secret at every offset
// of every decoding.
//
// Invariants checked on every input:
// - every secret a chain of writers wrote into the body is masked;
// - the body masked whole is the plain search's masking of it;
// - the body masked whole and masked in the pieces chosen show the same;
// - a secret added between two pieces hides what it finds from the first byte
//   not shown yet on, and every place found before stays hidden; where the
//   bytes shown last were hidden, it also hides what from that first byte on
//   reads as a last part of it (it may have begun among them);
// - filler that holds no secret passes unchanged, whole and in pieces;
// - every byte of the body is shown or masked once, what is held between
//   pieces stays within the longest spelling of a secret, and the work done
//   is linear in the body's size.
//
// Past the hold: the input's last choice may go on with secrets that repeat
// the ones hundreds of times and a body of two holds' length that spells them
// (whole, or only their beginning), through streams whose hold is 2 KiB
// (writers chained by two at most) or, in one such input of 32, 4 KiB (by three),
// on one input in eight, so that each input stays cheap; the secret added
// between pieces may begin with units of one the set holds, as the place of
// a secret added late begins among bytes the hold showed hidden for
// another's. Checked there:
// - the body masked whole and in the pieces chosen show the same;
// - every place of a secret is masked, and every byte masked is of a place or
//   lies so far before the body's end that the hold may have shown it hidden;
// - a body short of the hold is the plain search's masking of it;
// - filler longer than the hold passes unchanged;
// - a secret added between two pieces hides what it finds from the first
//   byte not shown yet on, and the last parts of it that go on from bytes
//   shown hidden (a secret added when its place began more than the hold
//   back), and the places found before stay hidden;
// - every byte is shown or masked once, what is held stays within the hold,
//   and the work done is linear in the body's size.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/invariant_check.h"
#include "src/traceHiddenTexts.h"

namespace {

// The characters secrets are made of: none of the mark's ("nah ah!") but
// its blank, so that a mark never helps to spell one.
const char* const secretCharacters[] = {
    "B",
    "Q",
    "x",
    "7",
    "\"",
    "\\",
    "/",
    " ",
    "+",
    "%",
    "*",
    "~",
    "'",
    "(",
    "<",
    ">",
    "&",
    "@",
    "#",
    ";",
    "\n",
    "\t",
    "\x01",
    "\x7F",
    "\xC3\xA9",
    "\xE2\x80\xA8",
    "\xF0\x9F\x98\x80",
    "\xFF",
};
// Filler that spells no secret: no secret's character, no byte that begins
// an escape.
const char fillerBytes[] = "bcdefgijklmoprstuvwyz,:{}[]=0123456\r";
// A part of the body is followed by one of these, which are no part of any
// escape, so that what a writer wrote last never joins what the next part
// begins with into an escape, whatever decodings undo.
const char separatorBytes[] = ",:{}[]=";

const std::size_t maxSecrets = 3;
const std::size_t maxSecretLength = 6;
const std::size_t maxFiller = 16;
const std::size_t maxParts = 12;
const std::size_t maxChain = 3;
// The streams past the hold, which one input in pastTheHoldOdds goes on to: a
// hold must be above the longest escape the readings decode (longestPerByte
// bytes), and the bytes the hold shows hidden may end that far past the
// oldest bytes it keeps. Most of those inputs take the short hold with
// chains of two writers at most in the body; one in longHoldOdds takes the
// long one with chains of three, so that each input stays cheap.
// Each secret there repeats a short one this often at most, and the body
// stops growing past this many holds.
const int pastTheHoldOdds = 8;
const std::size_t shortHold = 2048;
const std::size_t shortHoldChain = 2;
const std::size_t longHold = 4096;
const int longHoldOdds = 32;
const std::size_t maxRepeats = 2048;
const std::size_t bodyHolds = 2;
// The longest any writer writes one byte of what it is given (a character
// reference of eight digits), to the power of the chain's length.
const std::size_t longestPerByte = 12 * 12 * 12;
// The streams show bytes past the hold hidden in steps of this part of it.
const std::size_t holdSteps = 64;

enum class Writer { percent, json, markup };

std::string hexDigits(std::uint32_t value, int digits, FuzzedDataProvider& choices) {
    std::string text;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        text += (choices.ConsumeBool() ? "0123456789ABCDEF" : "0123456789abcdef")[(value >> shift) & 15];
    }
    return text;
}

// The characters of a text: UTF-8 sequences, and any other byte alone.
std::vector<std::string> charactersOf(const std::string& text) {
    std::vector<std::string> characters;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80                   ? 1
                             : lead >= 0xC2 && lead < 0xE0 ? 2
                             : lead >= 0xE0 && lead < 0xF0 ? 3
                             : lead >= 0xF0 && lead < 0xF5 ? 4
                                                           : 1;
        if (at + length > text.size()) length = 1;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) length = 1;
        }
        characters.push_back(text.substr(at, length));
        at += length;
    }
    return characters;
}

std::uint32_t codePoint(const std::string& character) {
    std::uint32_t point = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return point;
    point &= 0xFFu >> (character.size() + 1);
    for (std::size_t i = 1; i < character.size(); ++i) point = (point << 6) | (character[i] & 0x3F);
    return point;
}

// One character as `writer` may write it, in a form the choices pick.
std::string written(Writer writer, const std::string& character, FuzzedDataProvider& choices) {
    const bool utf8 = character.size() > 1 || static_cast<unsigned char>(character[0]) < 0x80;
    const std::uint32_t point = codePoint(character);
    switch (writer) {
    case Writer::percent: {
        // "%" is always encoded; a blank may be "+".
        const int form = choices.ConsumeIntegralInRange<int>(0, 2);
        if (form == 1 && character == " ") return "+";
        if (form == 0 && character != "%") return character;
        std::string percent;
        for (unsigned char byte : character) percent += "%" + hexDigits(byte, 2, choices);
        return percent;
    }
    case Writer::json: {
        static const std::string shortOnes = "\"\\/\b\f\n\r\t";
        static const std::string letters = "\"\\/bfnrt";
        // A byte that is no UTF-8 has no escape; a quote and a backslash
        // always have one.
        if (!utf8) return character;
        const bool mustEscape = character == "\"" || character == "\\";
        const int form = choices.ConsumeIntegralInRange<int>(mustEscape ? 1 : 0, 2);
        if (form == 0) return character;
        const std::size_t shortAt = point < 0x80 ? shortOnes.find(static_cast<char>(point)) : std::string::npos;
        if (form == 1 && shortAt != std::string::npos) return std::string("\\") + letters[shortAt];
        if (point < 0x10000) return "\\u" + hexDigits(point, 4, choices);
        return "\\u" + hexDigits(0xD800 + ((point - 0x10000) >> 10), 4, choices) + "\\u" +
               hexDigits(0xDC00 + ((point - 0x10000) & 0x3FF), 4, choices);
    }
    case Writer::markup: {
        // "&" is always escaped.
        if (!utf8) return character;
        const int form = choices.ConsumeIntegralInRange<int>(character == "&" ? 1 : 0, 3);
        if (form == 0) return character;
        static const char* const named[][2] = {{"\"", "quot"}, {"&", "amp"}, {"<", "lt"}, {">", "gt"}, {"'", "apos"}};
        if (form == 1) {
            for (const auto& name : named) {
                if (character == name[0]) return std::string("&") + name[1] + ";";
            }
        }
        const std::string zeros(choices.ConsumeIntegralInRange<std::size_t>(0, 2), '0');
        if (form == 3) {
            int digits = 1;
            while (digits < 6 && (point >> (4 * digits)) != 0) ++digits;
            return "&#" + std::string(choices.ConsumeBool() ? "x" : "X") + zeros + hexDigits(point, digits, choices) +
                   ";";
        }
        return "&#" + zeros + std::to_string(point) + ";";
    }
    }
    return character;
}

// `text` written by `writer`, each character in a form the choices pick.
std::string writtenBy(Writer writer, const std::string& text, FuzzedDataProvider& choices) {
    std::string out;
    for (const std::string& character : charactersOf(text)) out += written(writer, character, choices);
    return out;
}

// ---- the plain search ----------------------------------------------------------

// A decoding of the body: its bytes and where each came from.
struct Decoded {
    std::string bytes;
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::uint32_t point, std::string& out) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// The escape of `writer` that begins at `at` in `text`: its length and the
// bytes it stands for, or 0 when none begins there.
std::size_t escapeAt(Writer writer, const std::string& text, std::size_t at, std::string& bytes) {
    const auto hexRun = [&](std::size_t from, std::size_t count, std::uint32_t& value) {
        value = 0;
        if (from + count > text.size()) return false;
        for (std::size_t i = from; i < from + count; ++i) {
            if (hexValue(text[i]) < 0) return false;
            value = value * 16 + static_cast<std::uint32_t>(hexValue(text[i]));
        }
        return true;
    };
    std::uint32_t value = 0;
    switch (writer) {
    case Writer::percent:
        if (text[at] != '%' || !hexRun(at + 1, 2, value)) return 0;
        bytes = std::string(1, static_cast<char>(value));
        return 3;
    case Writer::json: {
        if (text[at] != '\\' || at + 1 >= text.size()) return 0;
        const std::string shortNames = "\"\\/bfnrt";
        const std::string shortBytes = "\"\\/\b\f\n\r\t";
        const std::size_t shortAt = shortNames.find(text[at + 1]);
        if (shortAt != std::string::npos) {
            bytes = std::string(1, shortBytes[shortAt]);
            return 2;
        }
        if (text[at + 1] != 'u' || !hexRun(at + 2, 4, value)) return 0;
        if (value >= 0xDC00 && value <= 0xDFFF) return 0;
        bytes.clear();
        if (value < 0xD800 || value > 0xDBFF) {
            appendUtf8(value, bytes);
            return 6;
        }
        std::uint32_t low = 0;
        if (at + 7 >= text.size() || text[at + 6] != '\\' || text[at + 7] != 'u' || !hexRun(at + 8, 4, low) ||
            low < 0xDC00 || low > 0xDFFF)
            return 0;
        appendUtf8(0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00), bytes);
        return 12;
    }
    case Writer::markup: {
        if (text[at] != '&') return 0;
        static const char* const named[][2] = {{"quot", "\""}, {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"apos", "'"}};
        for (const auto& name : named) {
            const std::string whole = std::string("&") + name[0] + ";";
            if (text.compare(at, whole.size(), whole) == 0) {
                bytes = name[1];
                return whole.size();
            }
        }
        if (at + 1 >= text.size() || text[at + 1] != '#') return 0;
        std::size_t i = at + 2;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) ++i;
        const std::size_t first = i;
        std::uint64_t point = 0;
        while (i < text.size() && i - first < 8 && (hex ? hexValue(text[i]) >= 0 : text[i] >= '0' && text[i] <= '9')) {
            point = point * (hex ? 16 : 10) + static_cast<std::uint64_t>(hexValue(text[i]));
            ++i;
        }
        if (i == first || i >= text.size() || text[i] != ';' || point > 0x10FFFF ||
            (point >= 0xD800 && point <= 0xDFFF))
            return 0;
        bytes.clear();
        appendUtf8(static_cast<std::uint32_t>(point), bytes);
        return i + 1 - at;
    }
    }
    return 0;
}

Decoded decode(Writer writer, const Decoded& from) {
    Decoded to;
    std::string bytes;
    for (std::size_t at = 0; at < from.bytes.size();) {
        const std::size_t length = escapeAt(writer, from.bytes, at, bytes);
        if (length == 0) {
            to.bytes += from.bytes[at];
            to.begin.push_back(from.begin[at]);
            to.end.push_back(from.end[at]);
            ++at;
            continue;
        }
        for (const char c : bytes) {
            to.bytes += c;
            to.begin.push_back(from.begin[at]);
            to.end.push_back(from.end[at + length - 1]);
        }
        at += length;
    }
    return to;
}

using Span = std::pair<std::size_t, std::size_t>;

// The borders of `pattern`'s beginnings: border[k] is the length of the
// longest proper beginning of its first k bytes that also ends them.
std::vector<std::size_t> bordersOf(const std::string& pattern) {
    std::vector<std::size_t> border(pattern.size() + 1, 0);
    for (std::size_t i = 1, k = 0; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[k]) k = border[k];
        if (pattern[i] == pattern[k]) ++k;
        border[i + 1] = k;
    }
    return border;
}

// Where `pattern` (of borders `border`) begins in `text`, every place, in time
// linear in the text (a secret past the hold repeats itself, and so may the
// text).
std::vector<std::size_t> occurrences(const std::string& text, const std::string& pattern,
                                     const std::vector<std::size_t>& border) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && (k == pattern.size() || text[i] != pattern[k])) k = border[k];
        if (text[i] == pattern[k]) ++k;
        if (k == pattern.size()) found.push_back(i + 1 - k);
    }
    return found;
}

std::vector<std::size_t> occurrences(const std::string& text, const std::string& pattern) {
    return occurrences(text, pattern, bordersOf(pattern));
}

// The body as it stands and every decoding of it through a chain of
// decoders, with "+" read as a blank in each (as in a secret).
std::vector<Decoded> everyDecoding(const std::string& body) {
    Decoded asItStands;
    asItStands.bytes = body;
    for (std::size_t i = 0; i < body.size(); ++i) {
        asItStands.begin.push_back(i);
        asItStands.end.push_back(i + 1);
    }
    std::vector<Decoded> all;
    std::vector<Decoded> level{asItStands};
    for (std::size_t depth = 0; depth <= maxChain; ++depth) {
        std::vector<Decoded> next;
        for (const Decoded& decoding : level) {
            if (depth == maxChain) continue;
            for (const Writer writer : {Writer::percent, Writer::json, Writer::markup}) {
                next.push_back(decode(writer, decoding));
            }
        }
        all.insert(all.end(), level.begin(), level.end());
        level.swap(next);
    }
    for (Decoded& decoding : all) std::replace(decoding.bytes.begin(), decoding.bytes.end(), '+', ' ');
    return all;
}

std::string folded(std::string secret) {
    std::replace(secret.begin(), secret.end(), '+', ' ');
    return secret;
}

// Every place of every secret in every decoding of a body (`decodings`, its
// everyDecoding).
std::vector<Span> plainPlaces(const std::vector<Decoded>& decodings, const std::vector<std::string>& secrets) {
    std::vector<Span> places;
    for (const std::string& secret : secrets) {
        const std::string text = folded(secret);
        const std::vector<std::size_t> border = bordersOf(text);
        for (const Decoded& decoding : decodings) {
            for (const std::size_t at : occurrences(decoding.bytes, text, border)) {
                places.emplace_back(decoding.begin[at], decoding.end[at + text.size() - 1]);
            }
        }
    }
    return places;
}

// The places from `from` on that a decoding of the body from there (read
// anew at `from`) begins with a last part of `secret`: the secret may have
// begun before `from`. Each length is found with the borders of the
// decoding's beginning, matched against the secret: linear in both.
std::vector<Span> lastPartPlaces(const std::string& body, std::size_t from, const std::string& secret) {
    const std::string text = folded(secret);
    std::vector<Span> places;
    for (const Decoded& decoding : everyDecoding(body.substr(from))) {
        const std::string front = decoding.bytes.substr(0, text.size());
        const std::vector<std::size_t> border = bordersOf(front);
        std::size_t k = 0;
        for (const char c : text) {
            while (k > 0 && (k == front.size() || c != front[k])) k = border[k];
            if (k < front.size() && c == front[k]) ++k;
        }
        // k: the longest beginning that ends the secret; the shorter ones are
        // its borders.
        for (; k > 0; k = border[k]) places.emplace_back(from, from + decoding.end[k - 1]);
    }
    return places;
}

// The places of `more` (`morePlaces`, all of them), added between pieces when
// `shownBefore` bytes were shown, that its adding hides: the ones from there
// on, and where the bytes shown last were hidden, the last parts of it from
// there on (unless the set held it already).
std::vector<Span> placesOfAdded(const std::string& body, const std::vector<Span>& morePlaces,
                                const std::vector<std::string>& secrets, const std::string& more,
                                std::size_t shownBefore, bool markBefore) {
    std::vector<Span> places;
    for (const Span& place : morePlaces) {
        if (place.first >= shownBefore) places.push_back(place);
    }
    bool known = false;
    for (const std::string& secret : secrets) known = known || folded(secret) == folded(more);
    if (markBefore && !known && shownBefore < body.size()) {
        for (const Span& place : lastPartPlaces(body, shownBefore, more)) places.push_back(place);
    }
    return places;
}

// Which bytes of the body `places` cover.
std::vector<bool> coverOf(std::size_t size, const std::vector<Span>& places) {
    // Places of a secret that repeats itself overlap by thousands: counted
    // where each begins and ends, not byte by byte.
    std::vector<long> opened(size + 1, 0);
    for (const Span& place : places) {
        ++opened[place.first];
        --opened[place.second];
    }
    std::vector<bool> covered(size, false);
    long open = 0;
    for (std::size_t i = 0; i < size; ++i) {
        open += opened[i];
        covered[i] = open > 0;
    }
    return covered;
}

// Which bytes of the body `places` cover, every byte of a place where a writer
// wrote a secret (`written`) among them.
std::vector<bool> writtenCovered(const std::string& body, const std::vector<Span>& places,
                                 const std::vector<Span>& written) {
    const std::vector<bool> covered = coverOf(body.size(), places);
    for (const Span& place : written) {
        for (std::size_t i = place.first; i < place.second; ++i) check(covered[i]);
    }
    return covered;
}

// The body with each run of covered bytes replaced by the mark.
std::string shownWith(const std::string& body, const std::vector<bool>& covered) {
    std::string shown;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (!covered[i]) {
            shown += body[i];
        } else if (i == 0 || !covered[i - 1]) {
            shown += "nah ah!";
        }
    }
    return shown;
}

// ---- the stream -----------------------------------------------------------------

struct Streamed {
    std::string shown;
    // Bytes of the body shown when `more` was added, and whether the last of
    // them were hidden.
    std::size_t shownBeforeMore = 0;
    bool markBeforeMore = false;
};

// The body through a stream (of hold `hold`) in pieces the choices pick; with
// `more`, that secret is added to a copy of the set before the piece the
// choices pick.
Streamed inPieces(const cli::HiddenTexts& hidden, const std::string& body, FuzzedDataProvider& choices,
                  std::size_t longest, const std::string* more, std::size_t hold = cli::HiddenTextStream::heldLimit) {
    cli::HiddenTexts set = hidden;
    cli::HiddenTextStream stream(hold);
    Streamed result;
    std::size_t released = 0;
    const std::size_t pieces = choices.ConsumeIntegralInRange<std::size_t>(1, 8);
    const std::size_t addAt = more != nullptr ? choices.ConsumeIntegralInRange<std::size_t>(0, pieces - 1) : pieces;
    // Never added (the body ended first): it finds nothing.
    result.shownBeforeMore = body.size();
    for (std::size_t at = 0, piece = 0; at < body.size(); ++piece) {
        if (piece == addAt) {
            set.addSecret(*more);
            result.shownBeforeMore = released;
            const std::string mark = "nah ah!";
            result.markBeforeMore = result.shown.size() >= mark.size() &&
                                    result.shown.compare(result.shown.size() - mark.size(), mark.size(), mark) == 0;
        }
        const std::size_t length =
            piece + 1 >= pieces ? body.size() - at : choices.ConsumeIntegralInRange<std::size_t>(1, body.size() - at);
        released += stream.write(set, std::string_view(body).substr(at, length), false, result.shown);
        at += length;
        check(stream.held() <= std::min(longest, hold));
    }
    // Past the hold, the readings of the set before it grew (or before its
    // secrets were made one automaton) may read on beside the new ones.
    const std::size_t readings = hold < body.size() ? 3 : 1;
    check(stream.steps() <= readings * 40 * 12 * 8 * (body.size() + 1));
    released += stream.finish(result.shown);
    check(released == body.size());
    return result;
}

// `body` through one stream of hold `hold`, whole.
std::string wholeWithHold(const cli::HiddenTexts& hidden, const std::string& body, std::size_t hold) {
    cli::HiddenTextStream stream(hold);
    std::string shown;
    std::size_t released = stream.write(hidden, body, false, shown);
    check(stream.held() <= hold);
    released += stream.finish(shown);
    check(released == body.size());
    return shown;
}

// Whether `shown` is `body` with runs of its bytes each replaced by one mark,
// where every byte `mustHide` names is in such a run and every byte in one is
// one `mayHide` names. The body holds no "!", so the marks are found by the
// one that ends each; which bytes each hides is searched for.
bool hidesAsAllowed(const std::string& body, const std::string& shown, const std::vector<bool>& mustHide,
                    const std::vector<bool>& mayHide) {
    const std::string mark = "nah ah!";
    std::vector<std::string> runs{std::string()};
    for (std::size_t at = 0; at < shown.size(); ++at) {
        if (shown[at] != '!') {
            runs.back() += shown[at];
            continue;
        }
        std::string& run = runs.back();
        if (run.size() < mark.size() - 1 ||
            run.compare(run.size() - mark.size() + 1, mark.size() - 1, mark, 0, mark.size() - 1) != 0)
            return false;
        run.resize(run.size() - mark.size() + 1);
        // Two marks side by side would be one run hidden twice.
        if (runs.size() > 1 && run.empty()) return false;
        runs.emplace_back();
    }
    // Prefix counts: shown bytes that must be hidden, hidden ones that may not.
    std::vector<std::size_t> must(body.size() + 1, 0);
    std::vector<std::size_t> mayNot(body.size() + 1, 0);
    for (std::size_t i = 0; i < body.size(); ++i) {
        must[i + 1] = must[i] + (mustHide[i] ? 1 : 0);
        mayNot[i + 1] = mayNot[i] + (mayHide[i] ? 0 : 1);
    }
    const auto shownClear = [&](std::size_t from, std::size_t to) { return must[to] == must[from]; };
    const auto hiddenAllowed = [&](std::size_t from, std::size_t to) { return mayNot[to] == mayNot[from]; };
    // The ends each run of clear bytes may have in the body.
    std::vector<bool> ends(body.size() + 1, false);
    if (body.compare(0, runs[0].size(), runs[0]) != 0 || !shownClear(0, runs[0].size())) return false;
    ends[runs[0].size()] = true;
    for (std::size_t r = 1; r < runs.size(); ++r) {
        const std::string& run = runs[r];
        // A run may begin after an end of the one before, past at least one
        // hidden byte, as far as the bytes between may be hidden: `at` may
        // begin it when some end e < at has every byte of [e, at) allowed
        // hidden.
        std::vector<bool> begins(body.size() + 1, false);
        bool open = false;
        for (std::size_t at = 0; at <= body.size(); ++at) {
            if (at > 0) {
                open = open && hiddenAllowed(at - 1, at);
                begins[at] = open;
            }
            if (ends[at]) open = true;
        }
        std::vector<bool> next(body.size() + 1, false);
        const bool last = r + 1 == runs.size();
        if (run.empty()) {
            // Only the last run may be empty: the body ends hidden.
            if (!last || !begins[body.size()]) return false;
            return true;
        }
        for (const std::size_t at : occurrences(body, run)) {
            if (begins[at] && shownClear(at, at + run.size())) next[at + run.size()] = true;
        }
        ends.swap(next);
    }
    return ends[body.size()];
}

// Secrets that repeat the short ones, a body of some holds' length that
// spells them, and filler longer than the hold, through streams whose hold is
// short or, rarely, long.
void pastTheHold(const std::vector<std::string>& shortSecrets, const std::string& shortMore,
                 FuzzedDataProvider& choices) {
    const bool longHoldTaken = choices.ConsumeIntegralInRange<int>(1, longHoldOdds) == 1;
    const std::size_t testHold = longHoldTaken ? longHold : shortHold;
    const std::size_t chainLimit = longHoldTaken ? maxChain : shortHoldChain;
    const auto repeated = [](const std::string& unit, std::size_t times) {
        std::string text;
        for (std::size_t i = 0; i < times; ++i) text += unit;
        return text;
    };
    std::vector<std::string> units = shortSecrets;
    units.push_back(shortMore);
    std::vector<std::string> secrets;
    std::vector<std::size_t> repeats;
    cli::HiddenTexts hidden;
    const std::size_t bodyLimit = bodyHolds * testHold;
    for (std::size_t s = 0; s < units.size(); ++s) {
        // No longer than the body may grow (its units as they stand).
        repeats.push_back(
            choices.ConsumeIntegralInRange<std::size_t>(1, std::min(maxRepeats, bodyLimit / units[s].size() + 1)));
        secrets.push_back(repeated(units[s], repeats.back()));
        if (s + 1 < units.size()) hidden.addSecret(secrets.back());
    }
    // The added secret may begin with the first units of one the set holds
    // (`lead` of them), as one whose place began while the other's was open
    // past the hold would.
    const std::size_t added = units.size() - 1;
    const std::size_t leadOf = choices.ConsumeIntegralInRange<std::size_t>(0, added);
    const std::size_t lead = leadOf < added ? choices.ConsumeIntegralInRange<std::size_t>(1, repeats[leadOf]) : 0;
    const std::string more = repeated(units[leadOf], lead) + secrets.back();
    secrets.pop_back();

    std::string filler;
    std::string body;
    std::vector<Span> written;
    while (body.size() < bodyLimit && choices.remaining_bytes() != 0) {
        const int part = choices.ConsumeIntegralInRange<int>(0, 3);
        if (part == 0) {
            // Filler, up to a hold of it.
            const std::size_t length = choices.ConsumeIntegralInRange<std::size_t>(0, testHold);
            const char byte = fillerBytes[choices.ConsumeIntegralInRange<std::size_t>(0, sizeof fillerBytes - 2)];
            filler += std::string(length, byte);
            body += std::string(length, byte);
        } else {
            // A secret, whole or its first units, each unit written by the
            // same chain in forms of its own, as long as the body may grow.
            const std::size_t s = choices.ConsumeIntegralInRange<std::size_t>(0, added);
            std::vector<Writer> chain(choices.ConsumeIntegralInRange<std::size_t>(0, chainLimit));
            for (Writer& writer : chain) writer = static_cast<Writer>(choices.ConsumeIntegralInRange<int>(0, 2));
            // The added secret's units: its lead, then its own.
            const std::size_t unitCount = s == added ? lead + repeats[s] : repeats[s];
            const std::size_t wanted =
                part == 1 ? unitCount : choices.ConsumeIntegralInRange<std::size_t>(1, unitCount);
            std::string text;
            std::size_t count = 0;
            for (; count < wanted && body.size() + text.size() < bodyLimit; ++count) {
                std::string unit = s == added && count < lead ? units[leadOf] : units[s];
                for (const Writer writer : chain) unit = writtenBy(writer, unit, choices);
                text += unit;
            }
            if (s != added && count == repeats[s]) written.emplace_back(body.size(), body.size() + text.size());
            body += text;
        }
        body += separatorBytes[choices.ConsumeIntegralInRange<std::size_t>(0, sizeof separatorBytes - 2)];
    }

    const std::vector<Decoded> decodings = everyDecoding(body);
    const std::vector<Span> places = plainPlaces(decodings, secrets);
    const std::vector<bool> covered = writtenCovered(body, places, written);
    // What the hold may have shown hidden: bytes that half a hold of the body
    // follows, or what the hold keeps less the longest escape.
    const std::size_t shownHiddenBefore = std::min(testHold / 2, testHold - testHold / holdSteps - longestPerByte);
    const auto mayHideWith = [&](const std::vector<bool>& cover) {
        std::vector<bool> may = cover;
        for (std::size_t i = 0; i + shownHiddenBefore < body.size(); ++i) may[i] = true;
        return may;
    };
    const std::string whole = wholeWithHold(hidden, body, testHold);
    check(hidesAsAllowed(body, whole, covered, mayHideWith(covered)));
    if (body.size() <= shownHiddenBefore) check(whole == shownWith(body, covered));
    check(inPieces(hidden, body, choices, testHold, nullptr, testHold).shown == whole);
    check(wholeWithHold(hidden, filler, testHold) == filler);

    // The set grows between two pieces.
    const Streamed grown = inPieces(hidden, body, choices, testHold, &more, testHold);
    const std::vector<Span> morePlaces = plainPlaces(decodings, {more});
    std::vector<Span> expected = places;
    std::vector<Span> all = places;
    for (const Span& place :
         placesOfAdded(body, morePlaces, secrets, more, grown.shownBeforeMore, grown.markBeforeMore)) {
        expected.push_back(place);
        all.push_back(place);
    }
    all.insert(all.end(), morePlaces.begin(), morePlaces.end());
    check(hidesAsAllowed(body, grown.shown, coverOf(body.size(), expected), mayHideWith(coverOf(body.size(), all))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider choices(data, size);
    const std::size_t count = choices.ConsumeIntegralInRange<std::size_t>(1, maxSecrets);
    std::vector<std::string> secrets;
    cli::HiddenTexts hidden;
    std::size_t longestSecret = 0;
    for (std::size_t s = 0; s < count + 1; ++s) {
        // One character alone would be masked wherever it stands.
        const std::size_t length = choices.ConsumeIntegralInRange<std::size_t>(2, maxSecretLength);
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += secretCharacters[choices.ConsumeIntegralInRange<std::size_t>(
                0, sizeof secretCharacters / sizeof *secretCharacters - 1)];
        }
        longestSecret = std::max(longestSecret, text.size());
        secrets.push_back(text);
        // The last one is the secret added between pieces.
        if (s < count) hidden.addSecret(text);
    }
    const std::string more = secrets.back();
    secrets.pop_back();
    const std::size_t longest = longestSecret * longestPerByte;

    std::string filler;
    std::string body;
    // The places where a writer wrote a secret.
    std::vector<Span> written;
    for (std::size_t parts = choices.ConsumeIntegralInRange<std::size_t>(0, maxParts); parts != 0; --parts) {
        if (choices.ConsumeBool()) {
            const std::size_t length = choices.ConsumeIntegralInRange<std::size_t>(0, maxFiller);
            for (std::size_t i = 0; i < length; ++i)
                filler += fillerBytes[choices.ConsumeIntegralInRange<std::size_t>(0, sizeof fillerBytes - 2)];
            body += filler.substr(filler.size() - length);
        } else {
            const bool added = choices.ConsumeIntegralInRange<int>(0, 3) == 0;
            std::string text =
                added ? more : secrets[choices.ConsumeIntegralInRange<std::size_t>(0, secrets.size() - 1)];
            for (std::size_t chain = choices.ConsumeIntegralInRange<std::size_t>(0, maxChain); chain != 0; --chain) {
                text = writtenBy(static_cast<Writer>(choices.ConsumeIntegralInRange<int>(0, 2)), text, choices);
            }
            if (!added) written.emplace_back(body.size(), body.size() + text.size());
            body += text;
        }
        body += separatorBytes[choices.ConsumeIntegralInRange<std::size_t>(0, sizeof separatorBytes - 2)];
    }

    const std::vector<Decoded> decodings = everyDecoding(body);
    const std::vector<Span> places = plainPlaces(decodings, secrets);
    const std::vector<bool> covered = writtenCovered(body, places, written);
    const std::string whole = hidden.mask(body, false);
    check(whole == shownWith(body, covered));
    check(inPieces(hidden, body, choices, longest, nullptr).shown == whole);
    check(hidden.mask(filler, false) == filler);
    check(inPieces(hidden, filler, choices, longest, nullptr).shown == filler);

    // The set grows between two pieces: the places of the secrets it held
    // stay hidden, and the new secret's places that begin at or after the
    // first byte not shown yet are hidden too, and so are its last parts
    // that go on from a mark.
    const Streamed grown = inPieces(hidden, body, choices, longest, &more);
    std::vector<Span> expected = places;
    for (const Span& place : placesOfAdded(body, plainPlaces(decodings, {more}), secrets, more, grown.shownBeforeMore,
                                           grown.markBeforeMore)) {
        expected.push_back(place);
    }
    check(grown.shown == shownWith(body, coverOf(body.size(), expected)));

    if (choices.ConsumeIntegralInRange<int>(1, pastTheHoldOdds) == 1) pastTheHold(secrets, more, choices);
    return 0;
}
