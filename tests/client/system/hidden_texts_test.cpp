// The trace's hidden texts: a secret spelled one character at a time in any
// form a writer gives each, masking on the text as it stands, and a body
// masked as one text while it comes in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/text_writers.h"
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

// The code point of one UTF-8 character.
std::uint32_t codePointOf(const std::string& character) {
    std::uint32_t point = static_cast<unsigned char>(character[0]);
    if (character.size() > 1) {
        point &= 0xFFu >> (character.size() + 1);
        for (std::size_t i = 1; i < character.size(); ++i) point = (point << 6) | (character[i] & 0x3F);
    }
    return point;
}

// One way writers give a character, and how many JSON writers wrote it.
struct WriterForm {
    std::string text;
    int jsonDepth;
};

// The ways a writer may give one character, written out here by hand from
// what percent-encoders and JSON writers do, apart from the code under test.
std::vector<WriterForm> writerForms(const std::string& character) {
    static const char* const hex[] = {"0123456789abcdef", "0123456789ABCDEF"};
    std::vector<WriterForm> forms{{character, 0}};
    for (const char* digits : hex) {
        std::string percent;
        for (unsigned char byte : character) {
            percent += '%';
            percent += digits[byte >> 4];
            percent += digits[byte & 15];
        }
        forms.push_back({percent, 0});
    }
    if (character == " ") forms.push_back({"+", 0});
    // The code point, and its escapes once and written once more.
    const std::uint32_t point = codePointOf(character);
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
        forms.push_back({escape, 1});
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
        forms.push_back({again, 2});
        forms.push_back({againSlash, 2});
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
        {"escaped three times", "Lg\xC3\xA9x", {"Lg\\\\\\\\u00e9x", "Lg\\\\\\\\u00E9x"}},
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
        // Each spelling, with the JSON depth of its last character when that
        // is a backslash that no writer percent-encoded (-1 otherwise).
        std::vector<std::pair<std::string, int>> spellings{{"", -1}};
        for (const std::string& character : charactersOf(secret)) {
            std::vector<std::pair<std::string, int>> longer;
            for (const auto& begun : spellings) {
                for (const WriterForm& form : writerForms(character)) {
                    // A backslash that fewer JSON writers wrote than the JSON
                    // escape after it would have escaped it: the two read as
                    // an escaped backslash and no escape at all, and no chain
                    // of writers writes them so.
                    if (begun.second >= 0 && form.jsonDepth > begun.second) continue;
                    const bool backslash = character == "\\" && form.text.find('%') == std::string::npos;
                    longer.emplace_back(begun.first + form.text, backslash ? form.jsonDepth : -1);
                }
            }
            spellings.swap(longer);
        }
        ASSERT_GT(spellings.size(), 500u);
        for (const auto& spelling : spellings) {
            EXPECT_EQ(hidden.mask("<" + spelling.first + ">", false), "<" + mark + ">") << spelling.first;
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
        "Lg\\\\\\\\\\\\\\\\u00e9x" /* JSON-escaped four times: a longer chain than any looked for */,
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

// A secret a server quotes after it passed through several writers: each
// chain of up to three, each writer with its forms, whole and cut at every
// offset between two pieces.
TEST(HiddenTexts, ASecretWrittenByAChainOfWritersIsHidden) {
    using Make = cli::test::TextWriter (*)(cli::test::FormPick);
    const std::string secrets[] = {"q\"Zk9", "a+b c/d", "x&<y>'\xC3\xA9", "s\\t\xF0\x9F\x98\x80"};
    const Make writers[] = {cli::test::percentWriter, cli::test::jsonWriter, cli::test::htmlWriter};
    const cli::test::FormPick picks[] = {cli::test::plainest, cli::test::lastForm, cli::test::formsInTurn(1)};
    for (const std::string& secret : secrets) {
        const cli::HiddenTexts hidden = secretsOf({secret});
        std::vector<std::string> quoted{secret};
        std::vector<std::string> level{secret};
        for (int depth = 0; depth < 3; ++depth) {
            std::vector<std::string> next;
            for (const std::string& text : level) {
                for (const Make writer : writers) {
                    for (const cli::test::FormPick& pick : picks) next.push_back(writer(pick)(text));
                }
            }
            quoted.insert(quoted.end(), next.begin(), next.end());
            // Of the third writer, only the first form of each: the chains
            // are many.
            level.clear();
            for (std::size_t i = 0; i < next.size(); i += depth == 1 ? 3 : 1) level.push_back(next[i]);
        }
        for (const std::string& text : quoted) {
            SCOPED_TRACE(text);
            const std::string body = "Refused [" + text + "] here";
            const std::string expected = "Refused [" + mark + "] here";
            ASSERT_EQ(hidden.mask(body, false), expected);
            EXPECT_EQ(streamed(hidden, body, {body.size() / 2}), expected);
        }
    }
    // The forms the review saw in clear, by hand, each cut at every offset.
    struct Case {
        std::string secret;
        std::string quoted;
    };
    const Case cases[] = {
        {"q\"Zk9", "q\\\\\\u0022Zk9"},
        {"q\"Zk9", "q%2522Zk9"},
        {"q+Zk9", "q%252BZk9"},
        {"q\"Zk9", "q%5C%22Zk9"},
        {"q\"Zk9", "q\\\\\\\\\\\\\\\"Zk9"},
        {"q\"Zk9", "q&quot;Zk9"},
        {"q\"Zk9", "q&#34;Zk9"},
        {"q\"Zk9", "q&#x22;Zk9"},
        {"q\"Zk9", "q&#X0022;Zk9"},
        {"q\"Zk9", "q&amp;quot;Zk9"},
        {"q\"Zk9", "q%26quot%3BZk9"},
        {"q\"Zk9", "q\\&quot;Zk9"},
        {"q\"Zk9", "q&#92;&quot;Zk9"},
        {"e\xF0\x9F\x98\x80", "e&#x1F600;"},
        {"e\xF0\x9F\x98\x80", "e&#128512;"},
        {"e\xF0\x9F\x98\x80", "e%5CuD83D%5CuDE00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        const cli::HiddenTexts hidden = secretsOf({c.secret});
        const std::string body = "{\"error\": \"" + c.quoted + "\"}";
        const std::string expected = "{\"error\": \"" + mark + "\"}";
        EXPECT_EQ(hidden.mask(body, false), expected);
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            EXPECT_EQ(streamed(hidden, body, {cut}), expected) << "cut at " << cut;
        }
        std::vector<std::size_t> everyByte;
        for (std::size_t at = 1; at < body.size(); ++at) everyByte.push_back(at);
        EXPECT_EQ(streamed(hidden, body, everyByte), expected);
    }
}

// What no chain of writers makes of a secret is left as it is: a reference
// misspelt, unended or out of range, an escape cut short, a fourth writer.
TEST(HiddenTexts, WhatNoChainOfWritersMakesIsLeftAsItIs) {
    const cli::HiddenTexts hidden = secretsOf({"q\"Zk9"});
    const std::string texts[] = {
        "q&quote;Zk9",
        "q&quot Zk9",
        "q&#x;Zk9",
        "q&#34Zk9",
        "q&#xD800;Zk9",
        "q&#1114112;Zk9",
        "q%252Zk9",
        "q%2G2Zk9",
        "q\\u002Zk9",
        "q&QUOT;Zk9",
        "q%25252522Zk9" /* percent-encoded four times */,
    };
    for (const std::string& text : texts) EXPECT_EQ(hidden.mask(text, false), text) << text;
}

// What masking costs depends on the bytes read, not on the secrets: a secret
// that repeats itself (299 "a" and one "b") against a text of "a" takes no
// more steps per byte than any other, and ten of them no more than ten others.
TEST(HiddenTexts, TheCostOfMaskingDoesNotDependOnTheSecrets) {
    const std::string run(200000, 'a');
    std::string json;
    while (json.size() < run.size()) json += "{\"n\": \"a\\/b\\u0041\", \"u\": \"h%20x&amp;y\"},";
    const auto stepsFor = [](const std::vector<std::string>& secrets, const std::string& text) {
        cli::HiddenTexts hidden;
        for (const std::string& secret : secrets) hidden.addSecret(secret);
        cli::HiddenTextStream stream;
        std::string shown;
        stream.write(hidden, text, false, shown);
        return std::make_pair(stream.steps(), hidden.automata());
    };
    for (const std::size_t length : {std::size_t{30}, std::size_t{300}}) {
        std::vector<std::string> repeating;
        std::vector<std::string> plain;
        for (char last = 'b'; last < 'b' + 10; ++last) {
            repeating.push_back(std::string(length - 1, 'a') + last);
            plain.push_back(std::string(length - 1, 'q') + last);
        }
        for (const std::string* text : {&run, static_cast<const std::string*>(&json)}) {
            const auto hostile = stepsFor(repeating, *text);
            const auto other = stepsFor(plain, *text);
            SCOPED_TRACE(std::to_string(length) + (text == &run ? " against a run" : " against JSON"));
            // Each automaton takes a step per byte and, over the whole text,
            // no more failure steps than steps.
            EXPECT_LE(hostile.first, 2 * other.first * hostile.second / other.second);
            if (text == &run) {
                EXPECT_LE(hostile.first, 2 * hostile.second * run.size());
            }
        }
    }
    // A text full of escapes costs a bounded number of steps per byte too.
    const auto escapes = stepsFor({"Zk9", std::string(299, '%') + "b"}, std::string(100000, '%') + "41");
    EXPECT_LE(escapes.first, 200 * 100002u);
}

// Secrets are added in time about linear in their size, one at a time or many
// at once: the set keeps them in a few automata, merged as they grow, and a
// copy shares them.
TEST(HiddenTexts, AddingSecretsCostsTimeAboutLinearInTheirSize) {
    std::vector<std::string> values;
    std::size_t bytes = 0;
    for (int i = 0; i < 4000; ++i) {
        values.push_back("cookie-value-" + std::to_string(i * 7919));
        bytes += values.back().size();
    }
    // One at a time, as the tracer takes them: a copy of the set, one more
    // secret, and a line masked with it.
    cli::HiddenTexts hidden;
    for (const std::string& value : values) {
        cli::HiddenTexts more = hidden;
        more.addSecret(value);
        hidden = more;
        EXPECT_EQ(hidden.mask("Set-Cookie: " + value + "; Path=/", false), "Set-Cookie: " + mark + "; Path=/");
    }
    EXPECT_LE(hidden.automata(), 18u);
    EXPECT_LE(hidden.buildWork(), 20 * bytes);
    // All at once: each made once.
    std::vector<std::string_view> all(values.begin(), values.end());
    cli::HiddenTexts once;
    once.addSecrets(all);
    EXPECT_EQ(once.automata(), 1u);
    EXPECT_EQ(once.buildWork(), bytes);
    EXPECT_EQ(once.mask(values[1234], false), mark);
    // Adding what the set holds changes nothing.
    const std::uint64_t generation = once.generation();
    once.addSecrets(all);
    EXPECT_EQ(once.generation(), generation);
    EXPECT_EQ(once.buildWork(), bytes);
}

// A secret added while a body is held finds its places in what is held, and a
// place found before stays hidden, also where a piece cut it.
TEST(HiddenTexts, APlaceFoundStaysHiddenWhenTheSetGrowsBetweenPieces) {
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> pieces;
        std::string added;
        std::string shown;
    };
    const Case cases[] = {
        {{"abab"}, {"ababa", "x"}, "zz", mark + "ax"},
        {{"abc", "bcdX"}, {"abcd", "Q"}, "zz", mark + "dQ"},
        {{"abc"}, {"xxab", "dyy"}, "bd", "xxa" + mark + "yy"},
        {{"Kq9"}, {"%4Bq9 and %4", "1Bc"}, "ABc", mark + " and " + mark},
        // Held from where no reading is inside an escape: the secret added
        // is found in the JSON reading from the escape's first byte.
        {{"0041BCD"}, {"\\u0041BC", "x"}, "ABCx", mark},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces[0] + "|" + c.pieces[1]);
        cli::HiddenTexts hidden = secretsOf(c.before);
        cli::HiddenTextStream stream;
        std::string shown;
        stream.write(hidden, c.pieces[0], false, shown);
        hidden.addSecret(c.added);
        stream.write(hidden, c.pieces[1], false, shown);
        stream.finish(shown);
        EXPECT_EQ(shown, c.shown);
    }
}

// A secret added right after bytes shown hidden may have begun among them:
// what is held from the first byte on that could end it (as it stands or
// written by writers, "+" as a blank) is hidden as part of their mark, and
// what follows bytes shown in clear, or does not go on from the mark, is not.
TEST(HiddenTexts, ASecretAddedAfterAMarkIsHiddenWhereItMayGoOnFromIt) {
    struct Case {
        std::string first;
        std::string added;
        std::string rest;
        std::string shown;
    };
    // "xKq9" is shown as "x" and a mark while "Z", which may begin "Zw", is
    // held.
    const Case cases[] = {
        {"xKq9Z", "9Z", "y", "x" + mark + "y"},
        // The bytes hidden are unknown by now: what could end the secret is
        // hidden, whether they began it or not.
        {"xKq9Z", "QZ", "y", "x" + mark + "y"},
        {"xKq9Z", "qZQ", "Qy", "x" + mark + "y"},
        {"xKq9Z", "9Zz", "%7a}", "x" + mark + "}"},
        {"xKq9Z", "9Z ", "+y", "x" + mark + "y"},
        {"xKq9Z", "9Z", "yZ", "x" + mark + "yZ"},
        // What could not end it, or follows bytes shown in clear, is shown.
        {"xKq9Z", "9Q", "y", "x" + mark + "Zy"},
        {"xKq9Z", "9Zq", "y", "x" + mark + "Zy"},
        {"xKq9,Z", "9Z", "y", "x" + mark + ",Zy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + "|" + c.rest + " with " + c.added);
        cli::HiddenTexts hidden = secretsOf({"Kq9", "Zw"});
        cli::HiddenTextStream stream;
        std::string shown;
        std::size_t released = stream.write(hidden, c.first, false, shown);
        EXPECT_EQ(stream.held(), 1u);
        hidden.addSecret(c.added);
        released += stream.write(hidden, c.rest, false, shown);
        released += stream.finish(shown);
        EXPECT_EQ(released, c.first.size() + c.rest.size());
        EXPECT_EQ(shown, c.shown);
    }
}

// The user information of a URL is hidden however the body is cut, as it is
// when a read holds the URL whole.
TEST(HiddenTexts, AUrlsUserInformationCutByAReadIsHidden) {
    const std::string body = R"({"target":"https://repl:TopSecret@backup.example/x"})";
    const std::string expected = R"({"target":"https://)" + mark + R"(@backup.example/x"})";
    const cli::HiddenTexts none;
    EXPECT_EQ(none.mask(body, true), expected);
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        for (std::size_t second = cut; second <= body.size(); second += 5) {
            EXPECT_EQ(streamed(none, body, {cut, second}, true), expected) << cut << ", " << second;
        }
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < body.size(); ++at) everyByte.push_back(at);
    EXPECT_EQ(streamed(none, body, everyByte, true), expected);
}

namespace {

// `text` in pieces `piece` bytes long (the last one shorter), through one
// stream; what it held never passed the hold.
std::string inPiecesOf(const cli::HiddenTexts& hidden, const std::string& text, std::size_t piece, bool urls) {
    cli::HiddenTextStream stream;
    std::string shown;
    std::size_t released = 0;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        released += stream.write(hidden, std::string_view(text).substr(at, piece), urls, shown);
        EXPECT_LE(stream.held(), cli::HiddenTextStream::heldLimit);
    }
    released += stream.finish(shown);
    EXPECT_EQ(released, text.size());
    return shown;
}

// Whether `shown` is `head`, one mark, `unit` repeated (at least once, and
// no more bytes than the hold keeps) and `rest`.
::testing::AssertionResult heldTailAfterMark(const std::string& shown, const std::string& head, const std::string& unit,
                                             const std::string& rest) {
    const std::string front = head + mark;
    if (shown.size() < front.size() + rest.size() || shown.compare(0, front.size(), front) != 0 ||
        shown.compare(shown.size() - rest.size(), rest.size(), rest) != 0)
        return ::testing::AssertionFailure() << "not " << head << mark << "..." << rest;
    const std::string tail = shown.substr(front.size(), shown.size() - front.size() - rest.size());
    if (tail.empty() || tail.size() > cli::HiddenTextStream::heldLimit || tail.size() % unit.size() != 0)
        return ::testing::AssertionFailure() << "a tail of " << tail.size() << " bytes";
    for (std::size_t at = 0; at < tail.size(); at += unit.size()) {
        if (tail.compare(at, unit.size(), unit) != 0) return ::testing::AssertionFailure() << "a tail of other bytes";
    }
    return ::testing::AssertionSuccess();
}

std::string repeated(const std::string& unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

}  // namespace

// What may begin a hidden text (or a URL's user information) is held for
// heldLimit bytes at most: past that, the oldest bytes are shown hidden, and
// a place found later that began among them joins their mark. Masked whole or
// in pieces, the text shows the same, and no piece holds more than the hold.
TEST(HiddenTexts, BytesPastTheHoldAreShownHiddenWholeAndInPieces) {
    const std::size_t hold = cli::HiddenTextStream::heldLimit;
    const std::string as300k(300000, 'a');
    const std::string as95k(95000, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> secrets;
        bool urls;
        std::string text;
        // Shown: `head`, a mark, then either `rest` alone or, where what was
        // open never became a place, the bytes still held (`unit` repeated)
        // and `rest`.
        std::string head;
        std::string unit;
        std::string rest;
    };
    const Case cases[] = {
        {"an authority longer than the hold", {}, true, "http://" + std::string(266240, 'a'), "http://", "a", ""},
        {"user information longer than the hold",
         {},
         true,
         "to http://" + std::string(270000, 'u') + "@host/x",
         "to http://",
         "",
         "@host/x"},
        {"a secret's beginning longer than the hold", {as300k}, false, std::string(270000, 'a'), "", "a", ""},
        {"a secret longer than the hold", {as300k}, false, "x" + as300k + "y", "x", "", "y"},
        {"a percent-encoded beginning longer than the hold",
         {as95k},
         false,
         "[\"" + repeated("%61", 94999) + "b\"]",
         "[\"",
         "%61",
         "b\"]"},
        {"a percent-encoded secret longer than the hold",
         {as95k},
         false,
         "[\"" + repeated("%61", 95000) + "b\"]",
         "[\"",
         "",
         "b\"]"},
        {"another secret after the hold",
         {as300k, "Zq9"},
         false,
         std::string(270000, 'a') + "-Zq9-",
         "",
         "a",
         "-" + mark + "-"},
        // The secrets are made one automaton while the first one's place is
        // open from before the bytes held: it is found all the same.
        {"a secret found after its automaton was joined with another",
         {std::string(270000, 'a'), "Zq9"},
         false,
         "[" + std::string(280000, 'a') + "]",
         "[",
         "",
         "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cli::HiddenTexts hidden = secretsOf(c.secrets);
        const std::string whole = hidden.mask(c.text, c.urls);
        if (c.unit.empty()) {
            EXPECT_EQ(whole, c.head + mark + c.rest);
        } else {
            EXPECT_TRUE(heldTailAfterMark(whole, c.head, c.unit, c.rest));
        }
        for (const std::size_t piece : {std::size_t{4109}, hold + 7}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(inPiecesOf(hidden, c.text, piece, c.urls), whole);
        }
        EXPECT_EQ(streamed(hidden, c.text, {hold + 1, hold + 4099}, c.urls), whole);
    }
}

// Escapes of two readings that overlap one another to the end of a text (a
// JSON reading of "&#092;" and backslashes, and one of the backslashes
// alone) leave no byte where every reading may start again: past the hold,
// what may begin no secret is shown as it stands all the same, and what may
// is shown hidden, the oldest bytes only.
TEST(HiddenTexts, EscapesThatOverlapWithoutEndAreHeldNoLongerThanTheHold) {
    const std::size_t hold = cli::HiddenTextStream::heldLimit;
    const std::string text = "&#092;" + std::string(270000, '\\') + ",";
    const cli::HiddenTexts none = secretsOf({"Kq9"});
    EXPECT_TRUE(none.mask(text, false) == text);
    const cli::HiddenTexts open = secretsOf({std::string(300000, '\\')});
    const std::string whole = open.mask(text, false);
    EXPECT_TRUE(heldTailAfterMark(whole, "", "\\", ",")) << whole.substr(0, 20) << "..." << whole.size();
    for (const std::size_t piece : {std::size_t{4109}, hold + 7}) {
        SCOPED_TRACE(piece);
        EXPECT_TRUE(inPiecesOf(none, text, piece, false) == text);
        EXPECT_TRUE(inPiecesOf(open, text, piece, false) == whole);
    }
}

// A secret added while a place of another stays open from before the bytes
// held: the other's place is found all the same, and the new one's too.
TEST(HiddenTexts, ASecretAddedPastTheHoldLeavesAnOpenPlaceToBeFound) {
    cli::HiddenTexts hidden = secretsOf({std::string(300000, 'a')});
    cli::HiddenTextStream stream;
    std::string shown;
    std::size_t released = stream.write(hidden, std::string(270000, 'a'), false, shown);
    EXPECT_EQ(shown, mark);
    hidden.addSecret("Zq9");
    released += stream.write(hidden, std::string(30000, 'a') + "-Zq9-", false, shown);
    released += stream.finish(shown);
    EXPECT_EQ(released, 300005u);
    EXPECT_EQ(shown, mark + "-" + mark + "-");
}

// A secret added when its place began more than the hold back, among the
// bytes the hold showed hidden for a longer secret's beginning: its rest is
// hidden as part of that mark, however many bytes were given before it was
// added and whatever the pieces.
TEST(HiddenTexts, ASecretThatBeganPastTheHoldIsHiddenToItsEndWhenAddedLater) {
    const std::string secret = std::string(280000, 'B') + "QxQ7QxQ7Q@@Q7";
    const std::string body = "ijk" + secret + "ijklm";
    for (const std::size_t given : {std::size_t{263000}, std::size_t{271000}, std::size_t{279000}}) {
        for (const std::size_t piece : {std::size_t{7}, std::size_t{4096}, std::size_t{65536}}) {
            SCOPED_TRACE(std::to_string(given) + " bytes given in pieces of " + std::to_string(piece));
            cli::HiddenTexts hidden = secretsOf({std::string(300000, 'B')});
            cli::HiddenTextStream stream;
            std::string shown;
            std::size_t released = 0;
            const auto give = [&](std::size_t from, std::size_t to) {
                for (std::size_t at = from; at < to; at += piece) {
                    released +=
                        stream.write(hidden, std::string_view(body).substr(at, std::min(piece, to - at)), false, shown);
                    EXPECT_LE(stream.held(), cli::HiddenTextStream::heldLimit);
                }
            };
            give(0, given);
            // The beginning was shown hidden, more than the hold before.
            EXPECT_EQ(shown, "ijk" + mark);
            EXPECT_GT(given - 3, cli::HiddenTextStream::heldLimit);
            hidden.addSecret(secret);
            give(given, body.size());
            released += stream.finish(shown);
            EXPECT_EQ(released, body.size());
            // Shown shortened where it fails: the bytes of the secret number
            // in the hundreds of thousands.
            const std::string expected = "ijk" + mark + "ijklm";
            EXPECT_TRUE(shown == expected) << shown.size() << " bytes shown, ending "
                                           << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 40));
        }
    }
}

// The last parts of a few texts against every short text of their bytes:
// a text ends one where it is a last part of one of them, and goes on (may
// still become one) where it is a part of one.
TEST(HiddenTexts, TheLastPartsOfTextsAreKnownByteByByte) {
    const std::vector<std::string> texts = {"abcab", "xbca", "aaa", "b"};
    std::vector<std::string_view> views(texts.begin(), texts.end());
    const cli::SecretTails::Pointer tails = cli::SecretTails::make(views);
    ASSERT_NE(tails, nullptr);
    const std::string bytes = "abcx";
    std::vector<std::string> queries{""};
    for (std::size_t from = 0; from < queries.size() && queries[from].size() < 5; ++from) {
        for (const char byte : bytes) queries.push_back(queries[from] + byte);
    }
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        bool part = query.empty();
        bool last = false;
        for (const std::string& text : texts) {
            part = part || text.find(query) != std::string::npos;
            last = last || (!query.empty() && query.size() <= text.size() &&
                            text.compare(text.size() - query.size(), query.size(), query) == 0);
        }
        cli::SecretTails::State state = cli::SecretTails::start;
        for (const char byte : query) state = tails->next(state, static_cast<unsigned char>(byte));
        EXPECT_EQ(state != cli::SecretTails::gone, part);
        EXPECT_EQ(tails->endsText(state), last);
    }
    EXPECT_EQ(cli::SecretTails::make({std::string_view()}), nullptr);
}
