// Fuzz target for the trace's masking of hidden texts (the traced text is a
// server's reply, so outside input; libcurl's reads cut it anywhere).
//
// Input: the choices of up to three secrets, of a body that holds them with
// each of their characters in a form a writer may give it (chosen per
// character), of the filler around them, and of the pieces that cut the body.
// The forms are written out here from what percent-encoders and JSON writers
// do, apart from the code under test, and so is a plain search that tries
// every spelling at every offset.
//
// Invariants checked on every input:
// - the body masked whole is the plain search's masking of it;
// - the body masked whole and masked in the pieces chosen show the same;
// - no secret survives in any form: masking what was shown changes nothing;
// - filler that holds no secret passes unchanged, whole and in pieces;
// - every byte of the body is shown or masked once, and what is held between
//   pieces stays within the longest spelling of a secret.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/traceHiddenTexts.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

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
    "&",
    "@",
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
// a form of one.
const char fillerBytes[] = "bcdefgijklmoprstuvwyz,:{}[]=0123456\r";

const std::size_t maxSecrets = 3;
const std::size_t maxSecretLength = 8;
const std::size_t maxFiller = 16;
const std::size_t maxParts = 24;

std::string hexByte(unsigned byte, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return {digits[byte >> 4], digits[byte & 15]};
}

std::uint32_t codePoint(const std::string& character) {
    std::uint32_t point = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return point;
    point &= 0xFFu >> (character.size() + 1);
    for (std::size_t i = 1; i < character.size(); ++i) point = (point << 6) | (character[i] & 0x3F);
    return point;
}

std::string unicodeEscape(std::uint32_t unit, FuzzedDataProvider& choices) {
    std::string escape = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (unit >> shift) & 15;
        escape += (choices.ConsumeBool() ? "0123456789ABCDEF" : "0123456789abcdef")[digit];
    }
    return escape;
}

// One character written in a form the choices pick.
std::string spelled(const std::string& character, FuzzedDataProvider& choices) {
    const bool utf8 = character != "\xFF";
    const std::uint32_t point = codePoint(character);
    std::string escape;
    switch (choices.ConsumeIntegralInRange<int>(0, utf8 ? 5 : 1)) {
    case 0: return character;
    case 1: {
        std::string percent;
        for (unsigned char byte : character) percent += "%" + hexByte(byte, choices.ConsumeBool());
        return percent;
    }
    case 2:
        if (character == " ") return "+";
        return character;
    default: {
        static const std::string shortOnes = "\"\\/\b\f\n\r\t";
        static const std::string letters = "\"\\/bfnrt";
        const std::size_t shortAt = point < 0x80 ? shortOnes.find(static_cast<char>(point)) : std::string::npos;
        if (shortAt != std::string::npos && choices.ConsumeBool()) {
            escape = std::string("\\") + letters[shortAt];
        } else if (point < 0x10000) {
            escape = unicodeEscape(point, choices);
        } else {
            escape = unicodeEscape(0xD800 + ((point - 0x10000) >> 10), choices) +
                     unicodeEscape(0xDC00 + ((point - 0x10000) & 0x3FF), choices);
        }
        break;
    }
    }
    if (choices.ConsumeBool()) return escape;
    // Written once more into a JSON string.
    const bool slash = choices.ConsumeBool();
    std::string again;
    for (char c : escape) {
        if (c == '\\' || c == '"' || (c == '/' && slash)) again += '\\';
        again += c;
    }
    return again;
}

// ---- the plain search ----------------------------------------------------------

// A form of a character: its bytes and, per byte, whether it is a
// hexadecimal digit, of either case.
struct Form {
    std::string bytes;
    std::string hex;
};

Form plain(const std::string& text) { return Form{text, std::string(text.size(), 0)}; }

Form escaped(std::uint32_t unit) {
    return Form{"\\u" + hexByte(unit >> 8, false) + hexByte(unit & 0xFF, false), std::string("\0\0\1\1\1\1", 6)};
}

std::vector<Form> formsOf(const std::string& character) {
    std::vector<Form> forms{plain(character)};
    Form percent;
    for (unsigned char byte : character) {
        percent.bytes += "%" + hexByte(byte, false);
        percent.hex += std::string("\0\1\1", 3);
    }
    forms.push_back(percent);
    if (character == " ") forms.push_back(plain("+"));
    if (character == "\xFF") return forms;
    const std::uint32_t point = codePoint(character);
    std::vector<Form> escapes;
    static const std::string shortOnes = "\"\\/\b\f\n\r\t";
    static const std::string letters = "\"\\/bfnrt";
    const std::size_t shortAt = point < 0x80 ? shortOnes.find(static_cast<char>(point)) : std::string::npos;
    if (shortAt != std::string::npos) escapes.push_back(plain(std::string("\\") + letters[shortAt]));
    if (point < 0x10000) {
        escapes.push_back(escaped(point));
    } else {
        Form high = escaped(0xD800 + ((point - 0x10000) >> 10));
        const Form low = escaped(0xDC00 + ((point - 0x10000) & 0x3FF));
        high.bytes += low.bytes;
        high.hex += low.hex;
        escapes.push_back(high);
    }
    for (const Form& escape : escapes) {
        forms.push_back(escape);
        for (const bool slash : {false, true}) {
            Form again;
            for (std::size_t i = 0; i < escape.bytes.size(); ++i) {
                const char c = escape.bytes[i];
                if (c == '\\' || c == '"' || (c == '/' && slash)) {
                    again.bytes += '\\';
                    again.hex += '\0';
                }
                again.bytes += c;
                again.hex += escape.hex[i];
            }
            forms.push_back(again);
        }
    }
    return forms;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool formAt(const std::string& body, std::size_t at, const Form& form) {
    if (body.size() - at < form.bytes.size()) return false;
    for (std::size_t i = 0; i < form.bytes.size(); ++i) {
        const char c = body[at + i];
        if (form.hex[i] ? lower(c) != lower(form.bytes[i]) : c != form.bytes[i]) return false;
    }
    return true;
}

// The body with every place where a secret is spelled, found by trying every
// spelling at every offset, replaced by the mark; places that overlap or
// touch are one.
std::string plainlyMasked(const std::string& body, const std::vector<std::vector<std::string>>& secrets) {
    std::vector<char> masked(body.size(), 0);
    std::vector<std::pair<std::size_t, std::size_t>> places;
    for (const std::vector<std::string>& secret : secrets) {
        std::vector<std::vector<Form>> forms;
        for (const std::string& character : secret) forms.push_back(formsOf(character));
        for (std::size_t begin = 0; begin < body.size(); ++begin) {
            // The offsets the spelling of the first k characters may reach.
            std::vector<std::size_t> reached{begin};
            for (std::size_t k = 0; k < secret.size() && !reached.empty(); ++k) {
                std::vector<std::size_t> next;
                for (const std::size_t at : reached) {
                    for (const Form& form : forms[k]) {
                        if (!formAt(body, at, form)) continue;
                        const std::size_t end = at + form.bytes.size();
                        if (std::find(next.begin(), next.end(), end) == next.end()) next.push_back(end);
                    }
                }
                reached.swap(next);
            }
            for (const std::size_t end : reached) places.emplace_back(begin, end);
        }
    }
    std::sort(places.begin(), places.end());
    std::string shown;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < places.size();) {
        const std::size_t begin = places[i].first;
        std::size_t end = places[i].second;
        for (++i; i < places.size() && places[i].first <= end; ++i) end = std::max(end, places[i].second);
        shown += body.substr(copied, begin - copied) + "nah ah!";
        copied = end;
    }
    return shown + body.substr(copied);
}

// ---- the stream -----------------------------------------------------------------

std::string inPieces(const cli::HiddenTexts& hidden, const std::string& body, FuzzedDataProvider& choices,
                     std::size_t longest) {
    cli::HiddenTextStream stream;
    std::string shown;
    std::size_t released = 0;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t piece = choices.ConsumeIntegralInRange<std::size_t>(1, body.size() - at);
        released += stream.write(hidden, std::string_view(body).substr(at, piece), false, shown);
        at += piece;
        check(stream.held() <= longest);
    }
    released += stream.finish(shown);
    check(released == body.size());
    return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider choices(data, size);
    const std::size_t count = choices.ConsumeIntegralInRange<std::size_t>(1, maxSecrets);
    std::vector<std::vector<std::string>> secrets(count);
    cli::HiddenTexts hidden;
    for (std::vector<std::string>& secret : secrets) {
        // One character alone would be masked wherever it stands.
        const std::size_t length = choices.ConsumeIntegralInRange<std::size_t>(2, maxSecretLength);
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            secret.push_back(secretCharacters[choices.ConsumeIntegralInRange<std::size_t>(
                0, sizeof secretCharacters / sizeof *secretCharacters - 1)]);
            text += secret.back();
        }
        hidden.addSecret(text);
    }
    // The longest spelling: every character in its longest form (a surrogate
    // pair written twice).
    const std::size_t longest = maxSecretLength * 14;

    std::string filler;
    std::string body;
    for (std::size_t parts = choices.ConsumeIntegralInRange<std::size_t>(0, maxParts); parts != 0; --parts) {
        if (choices.ConsumeBool()) {
            const std::size_t length = choices.ConsumeIntegralInRange<std::size_t>(0, maxFiller);
            for (std::size_t i = 0; i < length; ++i)
                filler += fillerBytes[choices.ConsumeIntegralInRange<std::size_t>(0, sizeof fillerBytes - 2)];
            body += filler.substr(filler.size() - length);
        } else {
            const std::vector<std::string>& secret =
                secrets[choices.ConsumeIntegralInRange<std::size_t>(0, secrets.size() - 1)];
            for (const std::string& character : secret) body += spelled(character, choices);
        }
    }

    const std::string whole = hidden.mask(body, false);
    check(whole == plainlyMasked(body, secrets));
    check(inPieces(hidden, body, choices, longest) == whole);
    check(hidden.mask(whole, false) == whole);
    check(hidden.mask(filler, false) == filler);
    check(inPieces(hidden, filler, choices, longest) == filler);
    return 0;
}
