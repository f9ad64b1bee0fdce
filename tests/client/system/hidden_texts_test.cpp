// The trace's hidden texts: the forms in which a secret is hidden, masking
// on the text as it stands, and what a piece of a body holds back for the
// next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "traceHiddenTexts.h"

namespace {

std::vector<std::string> formsOf(const std::string& secret) {
    std::vector<std::string> forms;
    for (const cli::HiddenTexts::Text& form : cli::secretForms(secret)) forms.emplace_back(form.begin(), form.end());
    return forms;
}

bool holds(const std::vector<std::string>& forms, const std::string& form) {
    for (const std::string& known : forms) {
        if (known == form) return true;
    }
    return false;
}

cli::HiddenTexts textsOf(const std::vector<std::string>& texts) {
    cli::HiddenTexts hidden;
    for (const std::string& text : texts) hidden.addText(text);
    return hidden;
}

TEST(HiddenTexts, ASecretIsHiddenInEveryFormAServerMayQuoteItIn) {
    struct Case {
        const char* name;
        std::string secret;
        std::vector<std::string> forms;  // among them
        std::size_t count;               // how many there are
    };
    const Case cases[] = {
        {"nothing to encode", "Plain-7.x_~*", {"Plain-7.x_~*"}, 1},
        {"a blank and an at sign", "a b@c", {"a b@c", "a%20b%40c", "a+b%40c"}, 3},
        {"quote, slash, backslash",
         "Q\"s/\\z",
         {"Q\"s/\\z", R"(Q\"s/\\z)", R"(Q\"s\/\\z)", "Q%22s%2f%5cz", "Q%22s%2F%5Cz"},
         5},
        {"control characters",
         std::string("a\x01\n\b\x1f", 5),
         {R"(a\u0001\n\b\u001F)", R"(a\u0001\n\b\u001f)", R"(a\u0001\n\u0008\u001f)", "a%01%0a%08%1f", "a%01%0A%08%1F"},
         6},
        {"outside ASCII",
         "\xC3\xA9\xF0\x9F\x98\x80",
         {"\xC3\xA9\xF0\x9F\x98\x80", R"(\u00e9\ud83d\ude00)", R"(\u00E9\uD83D\uDE00)", "%c3%a9%f0%9f%98%80"},
         5},
        {"safe inside HTML",
         "<a&b>\xE2\x80\xA8",
         {"<a&b>\xE2\x80\xA8", R"(\u003ca\u0026b\u003e\u2028)", "<a&b>\\u2028"},
         5},
        {"no UTF-8", "\xFF", {"\xFF", "%ff", "%FF"}, 3},
        {"empty", "", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> forms = formsOf(c.secret);
        for (const std::string& form : c.forms) EXPECT_TRUE(holds(forms, form)) << form;
        EXPECT_EQ(forms.size(), c.count);
        for (std::size_t i = 0; i < forms.size(); ++i) {
            for (std::size_t j = i + 1; j < forms.size(); ++j) EXPECT_NE(forms[i], forms[j]);
        }
    }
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
    }
}

// A body handed over in two pieces, cut anywhere: the first piece holds back
// what may begin a hidden text, so that each form is masked whole.
TEST(HiddenTexts, AFormCutBetweenTwoPiecesIsMaskedWhole) {
    const std::string secret = "Bm\"Kq\\Vx/Jw 9";
    cli::HiddenTexts hidden;
    hidden.addSecret(secret);
    for (const std::string& form : formsOf(secret)) {
        const std::string body = "head " + form + " tail";
        for (std::size_t cut = 0; cut <= body.size(); ++cut) {
            const std::string first = body.substr(0, cut);
            const std::size_t held = hidden.heldEnd(first, 0).length;
            const std::string shown = hidden.mask(first.substr(0, first.size() - held), false) +
                                      hidden.mask(first.substr(first.size() - held) + body.substr(cut), false);
            EXPECT_EQ(shown, "head nah ah! tail") << form << " cut at " << cut;
        }
    }
    // Only what may begin a hidden text is held.
    EXPECT_EQ(hidden.heldEnd("abc Bm\"K", 0).length, 4u);
    EXPECT_EQ(hidden.heldEnd("abc Bm\"X", 0).length, 0u);
}

// Hidden texts that overlap one another are held as one run, which the next
// piece does not walk again: a walk that reaches into the run the piece
// before held holds it all.
TEST(HiddenTexts, ARunOfOverlappingTextsIsHeldOnce) {
    const cli::HiddenTexts hidden = textsOf({"abab", "XYZW", "WQ"});
    struct Case {
        const char* name;
        std::string text;
        std::size_t run;     // held by the piece before
        std::size_t length;  // held now
        std::size_t runNow;  // of it, in a run
    };
    const Case cases[] = {
        {"a start alone", "xxaba", 0, 3, 0},
        {"a run of one text", "xxababababa", 0, 9, 6},
        {"one text crossing into another's start", "aaXYZW", 0, 4, 3},
        {"a run that ends before the end", "ababab-ab", 0, 2, 0},
        {"nothing to hold", "xxabababx", 0, 0, 0},
        // The first 6 bytes are the run the piece before held: not read
        // again, they are held with what crosses into them.
        {"a walk that reaches into the run before", "....abababa", 6, 11, 8},
        {"the same text with no run before", "....abababa", 0, 7, 4},
        {"a walk that ends where the run before ends", "......ababa", 6, 5, 2},
        {"a walk that stops short of it", "......-ababa", 6, 5, 2},
        {"a run before and nothing crossing", "......xx", 6, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cli::HiddenTexts::Held held = hidden.heldEnd(c.text, c.run);
        EXPECT_EQ(held.length, c.length);
        EXPECT_EQ(held.run, c.runNow);
    }
}

}  // namespace
