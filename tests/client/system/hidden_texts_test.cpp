// The trace's hidden texts: a secret spelled one character at a time in any
// form a writer gives each, masking on the text as it stands, and a body
// masked as one text while it comes in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "traceHiddenTexts.h"

namespace {

const std::string mark = "nah ah!";

cli::HiddenTexts secretsOf(const std::vector<std::string>& secrets) {
    cli::HiddenTexts hidden;
    for (const std::string& secret : secrets) hidden.addSecret(secret);
    return hidden;
}

cli::HiddenTexts textsOf(const std::vector<std::string>& texts) {
    cli::HiddenTexts hidden;
    for (const std::string& text : texts) hidden.addText(text);
    return hidden;
}

// `text` through a stream in the pieces that `cuts` (offsets, in order) make.
std::string streamed(const cli::HiddenTexts& hidden, const std::string& text, const std::vector<std::size_t>& cuts,
                     bool urls = false) {
    cli::HiddenTextStream stream;
    std::string shown;
    std::size_t from = 0;
    std::size_t released = 0;
    for (std::size_t cut : cuts) {
        released += stream.write(hidden, text.substr(from, cut - from), urls, shown);
        from = cut;
    }
    released += stream.write(hidden, text.substr(from), urls, shown);
    released += stream.finish(shown);
    EXPECT_EQ(released, text.size());
    return shown;
}

// The ways a writer may give one character, written out here by hand from
// what percent-encoders and JSON writers do, apart from the code under test.
std::vector<std::string> writerForms(const std::string& character) {
    static const char* const hex[] = {"0123456789abcdef", "0123456789ABCDEF"};
    std::vector<std::string> forms{character};
    for (const char* digits : hex) {
        std::string percent;
        for (unsigned char byte : character) {
            percent += '%';
            percent += digits[byte >> 4];
            percent += digits[byte & 15];
        }
        forms.push_back(percent);
    }
    if (character == " ") forms.push_back("+");
    // The code point, and its escapes once and written once more.
    std::uint32_t point = static_cast<unsigned char>(character[0]);
    if (character.size() > 1) {
        point &= 0xFFu >> (character.size() + 1);
        for (std::size_t i = 1; i < character.size(); ++i) point = (point << 6) | (character[i] & 0x3F);
    }
    std::vector<std::string> escapes;
    const std::string shortOnes = "\"\\/\b\f\n\r\t";
    const std::string shortLetters = "\"\\/bfnrt";
    if (point < 0x80 && shortOnes.find(static_cast<char>(point)) != std::string::npos) {
        escapes.push_back(std::string("\\") + shortLetters[shortOnes.find(static_cast<char>(point))]);
    }
    for (const char* digits : hex) {
        const auto unit = [&](std::uint32_t value) {
            std::string escape = "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) escape += digits[(value >> shift) & 15];
            return escape;
        };
        if (point < 0x10000) {
            escapes.push_back(unit(point));
        } else {
            escapes.push_back(unit(0xD800 + ((point - 0x10000) >> 10)) + unit(0xDC00 + ((point - 0x10000) & 0x3FF)));
        }
    }
    for (const std::string& escape : escapes) {
        forms.push_back(escape);
        std::string again;
        std::string againSlash;
        for (char c : escape) {
            if (c == '\\' || c == '"') {
                again += '\\';
                againSlash += '\\';
            }
            if (c == '/') againSlash += '\\';
            again += c;
            againSlash += c;
        }
        forms.push_back(again);
        forms.push_back(againSlash);
    }
    return forms;
}

// The characters of a UTF-8 text.
std::vector<std::string> charactersOf(const std::string& text) {
    std::vector<std::string> characters;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        characters.push_back(text.substr(at, length));
        at += length;
    }
    return characters;
}

// The forms writers gave secrets in replies seen quoting them back, each with
// the text around it cut at every offset between two pieces.
TEST(HiddenTexts, ASecretIsHiddenWhateverFormEachOfItsCharactersTakes) {
    struct Case {
        const char* name;
        std::string secret;
        std::vector<std::string> quoted;
    };
    const Case cases[] = {
        {"a path quoter that keeps \"/\"", "a/b c+d", {"a/b%20c%2Bd", "a/b+c%2bd"}},
        {"a JSON writer that escapes \"+\"", "a/b c+d", {"a/b c\\u002Bd", "a\\/b c\\u002Bd", "a\\/b c\\u002bd"}},
        {"a login password",
         "Lg@ in/\xC3\xA9+1",
         {"Lg%40%20in/%C3%A9%2B1", "Lg@ in/\xC3\xA9\\u002B1", "Lg@ in/\\u00E9\\u002B1", "Lg%40 in%2f%c3%A9+1"}},
        {"encoders of \"*\", \"~\" and \"!'()\"", "k*~!'()z", {"k%2A%7E!'()z", "k*~%21%27%28%29z", "%6B*%7e!'()%7A"}},
        {"escaped twice", "q\"Zk9\\w", {"q\\\\\\\"Zk9\\\\\\\\w", "q\\\"Zk9\\\\w", "q\\u0022Zk9\\\\u005cw"}},
        {"a slash escaped twice", "s/t", {"s\\\\/t", "s\\\\\\/t", "s\\\\u002Ft"}},
        {"beyond U+FFFF",
         "x\xF0\x9F\x98\x80y",
         {"x\\ud83d\\ude00y", "x\\uD83D\\uDE00y", "x\\\\uD83D\\\\ude00y", "x%F0%9F%98%80y", "x\\uD83d\\uDe00y"}},
        {"control characters", std::string("a\x01\n\b", 4), {"a\\u0001\\n\\b", "a\\\\u0001\\\\n\\u0008", "a%01%0A%08"}},
        {"safe inside HTML", "<a&b>", {"\\u003ca\\u0026b\\u003E", "%3Ca%26b%3e"}},
        {"a byte that is no UTF-8", "m\xFFn", {"m%ffn", "m%FFn", "m\xFFn"}},
    };
    for (const Case& c : cases) {
        const cli::HiddenTexts hidden = secretsOf({c.secret});
        for (const std::string& quoted : c.quoted) {
            SCOPED_TRACE(std::string(c.name) + ": " + quoted);
            const std::string text = "Refused \"" + quoted + "\" here";
            const std::string expected = "Refused \"" + mark + "\" here";
            EXPECT_EQ(hidden.mask(text, false), expected);
            for (std::size_t cut = 0; cut <= text.size(); ++cut) {
                EXPECT_EQ(streamed(hidden, text, {cut}), expected) << "cut at " << cut;
            }
        }
    }
}

// Every character of a secret in every form a writer may give it, in every
// combination: each spelling is masked whole.
TEST(HiddenTexts, EverySpellingOfASecretIsMasked) {
    for (const std::string& secret : {std::string("/\" +"), std::string("\xC3\xA9\\\xF0\x9F\x98\x80")}) {
        const cli::HiddenTexts hidden = secretsOf({secret});
        std::vector<std::string> spellings{""};
        for (const std::string& character : charactersOf(secret)) {
            std::vector<std::string> longer;
            for (const std::string& begun : spellings) {
                for (const std::string& form : writerForms(character)) longer.push_back(begun + form);
            }
            spellings.swap(longer);
        }
        ASSERT_GT(spellings.size(), 500u);
        for (const std::string& spelling : spellings) {
            EXPECT_EQ(hidden.mask("<" + spelling + ">", false), "<" + mark + ">") << spelling;
        }
    }
}

// What spells no secret is left as it is: a character changed, missing or
// in a form no writer uses.
TEST(HiddenTexts, WhatSpellsNoSecretIsLeftAsItIs) {
    const cli::HiddenTexts hidden = secretsOf({"a/b c+d", "Lg\xC3\xA9x"});
    const std::string texts[] = {
        "a/b c+e",
        "a/b c%2",
        "a/b%2Gc+d",
        "a/b c\\u002d",
        "a/b c\\u002",
        "a/bc+d",
        "A/B C+D",
        "a/b%C+d",
        "Lg%C3\\u00A9x",
        "Lg%C3x",
        "Lg\\u00e9",
        "a/b c\\\\\\u002Bd" /* an escaped backslash, then "u002Bd" */,
        "Lg\\\\\\\\u00e9x" /* an escaped backslash twice, then "u00e9x" */,
    };
    for (const std::string& text : texts) EXPECT_EQ(hidden.mask(text, false), text) << text;
}

// Every place is found on the text as it stands, and places that overlap,
// nest or touch are replaced by one mark: hiding one text never leaves a
// piece of another.
TEST(HiddenTexts, MaskingFindsEveryPlaceOnTheTextAsItStands) {
    struct Case {
        const char* name;
        std::vector<std::string> hidden;
        bool urls;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"one inside another", {"Alpha", "AlphaBetaZ"}, false, "xAlphaBetaZy", "xnah ah!y"},
        {"two that overlap", {"AlphaBe", "BetaZ"}, false, "xAlphaBetaZy", "xnah ah!y"},
        {"two that touch", {"ab", "cd"}, false, "xabcdy", "xnah ah!y"},
        {"one that overlaps itself", {"aa"}, false, "xaaay", "xnah ah!y"},
        {"apart", {"ab"}, false, "ab-ab", "nah ah!-nah ah!"},
        {"a hidden text inside a URL's user information",
         {"ab@cdSecret99"},
         true,
         "to 'http://u:ab@cdSecret99/x'",
         "to 'http://nah ah!/x'"},
        {"user information alone",
         {},
         true,
         "http://u:p@ss@h:1/ and https://@h",
         "http://nah ah!@h:1/ and https://nah ah!@h"},
        {"URLs left as they are", {}, false, "http://u:p@h/", "http://u:p@h/"},
        {"nothing hidden", {}, true, "plain", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textsOf(c.hidden).mask(c.text, c.urls), c.masked);
        EXPECT_EQ(secretsOf(c.hidden).mask(c.text, c.urls), c.masked);
    }
    // A text added as it stands is found byte for byte only.
    EXPECT_EQ(textsOf({"a b"}).mask("a+b a%20b a b", false), "a+b a%20b " + mark);
}

// A body handed over in pieces, cut anywhere and one byte at a time, is
// shown as the whole text masked: what may begin a hidden text waits for the
// next piece, and nothing else does.
TEST(HiddenTexts, ABodyInPiecesIsMaskedAsOneText) {
    const cli::HiddenTexts hidden = secretsOf({"Bm\"Kq\\Vx/Jw 9", "XYZW", "WQ"});
    const std::string bodies[] = {
        "head Bm\\\"Kq\\\\Vx\\/Jw+9 tail",
        "head Bm%22Kq%5cVx/Jw%209 tail",
        "aaXYZWQbb and XYZ then WQ",
        "head Bm\"Kq\\Vx/Jw 8 tail",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        const std::string whole = hidden.mask(body, false);
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            for (std::size_t second = cut; second <= body.size(); second += 3) {
                EXPECT_EQ(streamed(hidden, body, {cut, second}), whole) << cut << ", " << second;
            }
        }
        std::vector<std::size_t> everyByte;
        for (std::size_t at = 1; at < body.size(); ++at) everyByte.push_back(at);
        EXPECT_EQ(streamed(hidden, body, everyByte), whole);
    }
    // Only what may begin a hidden text is held.
    cli::HiddenTextStream stream;
    std::string shown;
    EXPECT_EQ(stream.write(hidden, "abc Bm%22K", false, shown), 4u);
    EXPECT_EQ(shown, "abc ");
    EXPECT_EQ(stream.held(), 6u);
    EXPECT_EQ(stream.write(hidden, "x", false, shown), 7u);
    EXPECT_EQ(shown, "abc Bm%22Kx");
    EXPECT_EQ(stream.held(), 0u);
}

// Hidden texts that overlap one another for as long as a body goes on are one
// mark, shown as soon as it begins; no byte is read twice however the body
// is cut, and nothing more than a spelling of one hidden text is held.
TEST(HiddenTexts, ARunOfOverlappingTextsIsOneMarkAndEachByteIsReadOnce) {
    const cli::HiddenTexts hidden = secretsOf({"abab", "b%61"});
    std::string run;
    while (run.size() < 30000) run += "ab";
    const std::string body = "head " + run + "%61b tail";
    std::uint64_t wholeSteps = 0;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, body.size()}) {
        SCOPED_TRACE(piece);
        cli::HiddenTextStream stream;
        std::string shown;
        std::size_t mostHeld = 0;
        for (std::size_t at = 0; at < body.size(); at += piece) {
            stream.write(hidden, body.substr(at, piece), false, shown);
            mostHeld = std::max(mostHeld, stream.held());
        }
        const std::uint64_t steps = stream.steps();
        stream.finish(shown);
        EXPECT_EQ(shown, "head " + mark + " tail");
        EXPECT_LE(mostHeld, 12u);
        if (piece == 1) wholeSteps = steps;
        EXPECT_EQ(steps, wholeSteps);
    }
    // Each byte costs the forms it may go on; none is compared with more.
    EXPECT_LE(wholeSteps, 40 * body.size());
}

// A text added between two pieces is looked for in what is held too.
TEST(HiddenTexts, ATextAddedBetweenPiecesIsFoundInWhatIsHeld) {
    cli::HiddenTexts hidden = secretsOf({"abc"});
    cli::HiddenTextStream stream;
    std::string shown;
    stream.write(hidden, "xxab", false, shown);
    EXPECT_EQ(shown, "xx");
    const std::uint64_t before = hidden.generation();
    hidden.addSecret("bd");
    EXPECT_NE(hidden.generation(), before);
    stream.write(hidden, "dyy", false, shown);
    stream.finish(shown);
    EXPECT_EQ(shown, "xxa" + mark + "yy");
    // The same text again changes nothing.
    const std::uint64_t now = hidden.generation();
    hidden.addSecret("bd");
    EXPECT_EQ(hidden.generation(), now);
}

// The user information of a URL is masked in a body too, together with the
// hidden texts in it.
TEST(HiddenTexts, AStreamMasksUrlCredentials) {
    const cli::HiddenTexts hidden = secretsOf({"ab@cdSecret99"});
    const std::string body = "to 'http://u:ab@cdSecret99/x' and http://v:w@h/";
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        const std::string shown = streamed(hidden, body, {cut}, true);
        EXPECT_EQ(shown.find("Secret99"), std::string::npos) << cut;
        EXPECT_EQ(shown.find("ab@cd"), std::string::npos) << cut;
    }
    EXPECT_EQ(streamed(hidden, body, {}, true), "to 'http://" + mark + "/x' and http://" + mark + "@h/");
}

}  // namespace
