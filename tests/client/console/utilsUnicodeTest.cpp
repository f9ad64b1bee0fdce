#include "utilsUnicode.h"

#include <wchar.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/values/threadLocale.h"

namespace cli {
namespace utils {
namespace {

// Restores the process-wide width function after a test changes it.
class WidthFunctionTest : public ::testing::Test {
protected:
    void TearDown() override { widthFunction = &charWidthNarrow; }
};

void expectRuntimeError(const std::function<void()>& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(text, e.what());
    }
}

TEST(Utf8Cursor, StepsOverCodePointsOfEachLength) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, U+00E9, U+4E2D, U+1F600
    Utf8Cursor cursor(text);
    const std::vector<std::uint32_t> expected = {0x61, 0xE9, 0x4E2D, 0x1F600};
    const std::vector<std::size_t> positions = {1, 3, 6, 10};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], cursor.current());
        ASSERT_TRUE(cursor.next());
        EXPECT_EQ(positions[i], cursor.position);
    }
    EXPECT_FALSE(cursor.next());
    EXPECT_EQ(text.size(), cursor.position);
    EXPECT_EQ(text, cursor.consumed());
    expectRuntimeError([&] { cursor.current(); }, "Malformed utf8 string: expected non-empty data");
}

TEST(Utf8Cursor, MalformedInputIsRejected) {
    struct Case {
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"\xC3", "Malformed utf8 string: expected 1 byte data after C0"},
        {"ab\xE4\xB8", "Malformed utf8 string: expected 2 byte data after E0"},
        {"\xF0\x9F\x98", "Malformed utf8 string: expected 3 byte data after F0"},
        {"\x80", "Malformed utf8 string: unknown byte met"},
        {"a\xBF", "Malformed utf8 string: unknown byte met"},
        {"\xF8\x80\x80\x80\x80", "Malformed utf8 string: unknown byte met"},
        {"\xFF", "Malformed utf8 string: unknown byte met"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expectRuntimeError([&] { utf8Length(c.bytes); }, c.message);
        expectRuntimeError([&] { displayWidth(c.bytes); }, c.message);
        expectRuntimeError([&] { utf8Prefix(c.bytes, 10); }, c.message);
    }
}

TEST(Utf8Cursor, ContinuationBytesAreNotCheckedBeyondTheirCount) {
    // Only the lead byte decides; following bytes are taken as they are.
    EXPECT_EQ(2u, utf8Length(std::string("\xC3"
                                         "a"
                                         "b")));
    EXPECT_EQ(1u, utf8Length(std::string("\xED\xA0\x80")));  // an encoded surrogate
}

// Well-formed UTF-8 as isValidUtf8 judges it, and where it ends: the first
// byte that starts no well-formed sequence, whole or fed in two pieces cut
// anywhere; ASCII runs longer than a word lead up to some of them.
TEST(Utf8Check, TheFirstByteThatStartsNoCharacterIsFound) {
    const std::string ascii = "0123456789abcdef0123";  // longer than two words
    struct Case {
        const char* name;
        std::string text;
        std::size_t offset;  // the text's size when it is all UTF-8
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"ASCII", ascii, 20},
        {"every length", ascii + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", 33},
        {"a continuation byte alone", ascii + "\x80", 20},
        {"a byte that starts nothing", "a\xFF\xFE", 1},
        {"an overlong form of two bytes", ascii + "\xC0\xAF", 20},
        {"an overlong form of three bytes", "ab\xE0\x80\xAF", 2},
        {"an overlong form of four bytes", "ab\xF0\x8F\xBF\xBF", 2},
        {"an encoded surrogate", ascii + "x\xED\xA0\x80", 21},
        {"the last one before the surrogates", "\xED\x9F\xBF", 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"a lead byte above F4", "\xF5\x80\x80\x80", 0},
        {"a continuation missing in the middle",
         "\xE2\x82"
         "a",
         0},
        {"a sequence cut short at the end", ascii + "\xF0\x9F\x98", 20},
        {"text after the first fault", "\xC3\xA9\x80\xC3\xA9", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8ErrorOffset(c.text.data(), c.text.size()), c.offset);
        EXPECT_EQ(isValidUtf8(c.text), c.offset == c.text.size());
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            Utf8Checker checker;
            checker.feed(c.text.data(), cut);
            checker.feed(c.text.data() + cut, c.text.size() - cut);
            EXPECT_EQ(checker.errorOffset(), c.offset) << "cut at " << cut;
            EXPECT_EQ(checker.valid(), c.offset == c.text.size()) << "cut at " << cut;
        }
    }
}

TEST_F(WidthFunctionTest, CountsAndWidths) {
    struct Case {
        std::string text;
        std::size_t length;
        std::size_t narrow;
        std::size_t eastAsian;
    };
    const Case cases[] = {
        {"", 0, 0, 0},
        {"abc", 3, 3, 3},
        {"e\xCC\x81", 2, 1, 1},                         // e + combining acute accent
        {"\xE4\xB8\xAD\xE6\x96\x87", 2, 4, 4},          // two CJK ideographs
        {"\xC2\xB1", 1, 1, 2},                          // U+00B1, ambiguous
        {"\t", 1, 0, 0},                                // control
        {"\xC2\x85", 1, 0, 0},                          // U+0085, C1 control
        {"\xC2\xAD", 1, 1, 1},                          // soft hyphen is shown
        {"\xE2\x80\x8B", 1, 0, 0},                      // U+200B zero width space
        {"\xE1\x85\xA0", 1, 0, 0},                      // U+1160 Hangul medial vowel
        {"\xEA\xB0\x80", 1, 2, 2},                      // U+AC00 Hangul syllable
        {"\xEF\xBC\xA1", 1, 2, 2},                      // U+FF21 fullwidth A
        {"\xF0\xA0\x80\x80", 1, 2, 2},                  // U+20000
        {"\xE3\x80\xBF", 1, 1, 1},                      // U+303F half fill space
        {"\xF0\x9F\x98\x80", 1, 2, 2},                  // U+1F600 emoji presentation: wide
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2, 4, 4},  // emoji + skin tone modifier, both wide
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2, 2, 2},  // a flag: two regional indicators of one column
        {"\xE2\x9D\xA4\xEF\xB8\x8F", 2, 1, 1},          // U+2764 + variation selector 16 (zero)
        {"a\xE2\x80\x8D"
         "b",
         3, 2, 2},                      // zero width joiner
        {"\xEE\x80\x80", 1, 1, 2},      // U+E000 private use, ambiguous
        {"\xF3\xA0\x84\x80", 1, 0, 0},  // U+E0100 variation selector 17
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(c.length, utf8Length(c.text));
        widthFunction = &charWidthNarrow;
        EXPECT_EQ(c.narrow, displayWidth(c.text));
        widthFunction = &charWidth;
        EXPECT_EQ(c.eastAsian, displayWidth(c.text));
    }
}

TEST(WidthFunctions, BoundariesOfTheRules) {
    struct Case {
        std::uint32_t codePoint;
        int width;
        const char* what;
    };
    const Case cases[] = {
        {0x00, 0, "NUL"},
        {0x1F, 0, "last C0 control"},
        {0x20, 1, "space"},
        {0x7E, 1, "tilde"},
        {0x7F, 0, "DEL"},
        {0x9F, 0, "last C1 control"},
        {0xA0, 1, "no-break space"},
        {0x0300, 0, "first combining mark"},
        {0x036F, 0, "last of the combining diacritical marks"},
        {0x0370, 1, "Greek"},
        {0x0600, 1, "Arabic number sign: a prepended concatenation mark, drawn in a column"},
        {0x06DD, 1, "Arabic end of ayah: a prepended concatenation mark"},
        {0x10FF, 1, "Georgian, before the Hangul Jamo"},
        {0x1100, 2, "first Hangul initial consonant"},
        {0x115F, 2, "last Hangul initial consonant"},
        {0x1160, 0, "first Hangul medial vowel"},
        {0x2329, 2, "left-pointing angle bracket"},
        {0x232B, 1, "erase to the left"},
        {0x231A, 2, "watch, an emoji presented as such"},
        {0x26A1, 2, "high voltage sign"},
        {0x2705, 2, "white heavy check mark"},
        {0x2764, 1, "heavy black heart: text presentation unless a selector follows"},
        {0x2E80, 2, "first CJK radical"},
        {0x2E9A, 1, "unassigned between the CJK radicals"},
        {0x303E, 2, "ideographic variation indicator"},
        {0x303F, 1, "ideographic half fill space"},
        {0x3247, 2, "circled ideograph koto"},
        {0x3248, 2, "circled number on a black square: ambiguous, drawn wide"},
        {0x4DBF, 2, "last of CJK extension A"},
        {0x4DC0, 2, "Yijing hexagram symbol, drawn wide"},
        {0x4DFF, 2, "last Yijing hexagram symbol"},
        {0xA4C6, 2, "last Yi radical"},
        {0xA4C7, 1, "unassigned after the Yi radicals"},
        {0xD7A3, 2, "last Hangul syllable"},
        {0xD7A4, 1, "unassigned after the Hangul syllables"},
        {0xD7B0, 0, "first Hangul medial vowel of Jamo Extended-B"},
        {0xD7FB, 0, "last Hangul final consonant of Jamo Extended-B"},
        {0xFA6E, 2, "unassigned CJK compatibility ideograph: wide by default"},
        {0xFF00, 1, "unassigned before the fullwidth forms"},
        {0xFF01, 2, "fullwidth exclamation mark"},
        {0xFFE6, 2, "fullwidth won sign"},
        {0xFFE7, 1, "unassigned after the fullwidth signs"},
        {0x110BD, 1, "Kaithi number sign: a prepended concatenation mark"},
        {0x1F1E6, 1, "regional indicator A, half of a flag"},
        {0x1F3FD, 2, "emoji skin tone modifier"},
        {0x1F468, 2, "man"},
        {0x1F600, 2, "grinning face"},
        {0x1F9FF, 2, "nazar amulet"},
        {0x2A6E0, 2, "unassigned in plane 2: wide by default"},
        {0x3FFFD, 2, "last of plane 3"},
        {0x3FFFE, 1, "plane 3's noncharacter"},
        {0xE0001, 0, "language tag"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(charWidthNarrow(c.codePoint), c.width) << std::hex << c.codePoint << " " << c.what;
    // The East Asian variant only widens ambiguous characters above U+00A0.
    EXPECT_EQ(2, charWidth(0x00A1));
    EXPECT_EQ(1, charWidth(0x00A2));
    EXPECT_EQ(2, charWidth(0x10FFFD));
    EXPECT_EQ(2, charWidth(0xFFFD));
    EXPECT_EQ(0, charWidth(0x0300));  // ambiguous but a mark
    EXPECT_EQ(2, charWidth(0x4E2D));
    EXPECT_EQ(2, charWidth(0x3248));
    EXPECT_EQ(2, charWidth(0x1F600));
}

// The widths are those of the C library in a UTF-8 locale, by which
// terminals such as tmux and screen lay text out, for every code point the
// library knows (it gives -1 for unassigned ones, for those assigned after its
// own Unicode version and for controls).
TEST(WidthFunctions, AgreeWithTheCLibraryInAUtf8Locale) {
    const test::ThreadLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok()) << "no C.UTF-8 locale";
    // The locale is in force: a wide and a narrow character are known.
    EXPECT_EQ(wcwidth(static_cast<wchar_t>(0x4E2D)), 2);
    EXPECT_EQ(wcwidth(static_cast<wchar_t>(0xE9)), 1);
    constexpr std::uint32_t lastCodePoint = 0x10FFFF;
    std::size_t mismatches = 0;
    constexpr std::size_t shownMismatches = 20;
    for (std::uint32_t cp = 0; cp <= lastCodePoint; ++cp) {
        const int library = wcwidth(static_cast<wchar_t>(cp));
        if (library < 0) continue;
        const int ours = charWidthNarrow(cp);
        if (ours != library && ++mismatches <= shownMismatches) {
            ADD_FAILURE() << "U+" << std::hex << cp << ": " << ours << " columns, the library's " << library;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(WidthFunctionTest, PrefixesByCountAndByWidth) {
    const std::string two = "a\xE4\xB8\xAD";  // a, U+4E2D
    EXPECT_EQ(two, utf8Prefix(two, 5));
    EXPECT_EQ("", utf8Prefix(two, 0));
    EXPECT_EQ("a", utf8Prefix(two, 1));
    EXPECT_EQ("", utf8Prefix(std::string(), 3));

    const std::string abWide = "ab\xE4\xB8\xAD";
    EXPECT_EQ("ab", utf8PrefixByWidth(abWide, 3));
    EXPECT_EQ(abWide, utf8PrefixByWidth(abWide, 4));
    EXPECT_EQ("", utf8PrefixByWidth(abWide, 0));
    // Zero-width code points are always taken, even with no columns left.
    EXPECT_EQ("e\xCC\x81", utf8PrefixByWidth(std::string("e\xCC\x81"
                                                         "f"),
                                             1));
    EXPECT_EQ("\xCC\x81", utf8PrefixByWidth(std::string("\xCC\x81"
                                                        "f"),
                                            0));
    // Taking stops at the first code point that does not fit.
    EXPECT_EQ("", utf8PrefixByWidth(std::string("\xE4\xB8\xAD"
                                                "a"),
                                    1));
    // The width function in force decides.
    widthFunction = &charWidth;
    EXPECT_EQ("a", utf8PrefixByWidth(std::string("a\xC2\xB1"), 2));
}

TEST(Conversions, RoundTripsThroughUtf16) {
    const std::string texts[] = {
        "",
        "plain ASCII",
        "\xC3\xA9t\xC3\xA9",                  // 2-byte sequences
        "\xE4\xB8\xAD\xE6\x96\x87",           // 3-byte sequences
        "\xF0\x9F\x98\x80 \xF0\x90\x80\x80",  // 4-byte sequences (surrogate pairs)
        "\xEF\xBF\xBF\xF4\x8F\xBF\xBF",       // U+FFFF and U+10FFFF
        std::string("nul\0inside", 10),
    };
    for (const std::string& text : texts) {
        const std::u16string wide = toWide(text);
        EXPECT_EQ(text, toUtf8(wide));
    }
    EXPECT_EQ(u"\xD83D\xDE00", toWide(std::string("\xF0\x9F\x98\x80")));
    EXPECT_EQ(u"\xD800\xDC00", toWide(std::string("\xF0\x90\x80\x80")));
    EXPECT_EQ(u"\xDBFF\xDFFF", toWide(std::string("\xF4\x8F\xBF\xBF")));
    EXPECT_EQ(std::string("\xF0\x9F\x98\x80"), toUtf8(u"\xD83D\xDE00"));
    EXPECT_EQ(std::string(), toUtf8(u"", 0));
    EXPECT_EQ(std::u16string(), toWide("", 0));
}

TEST(Conversions, MalformedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::u16string wide;
    };
    const Case cases[] = {
        {"\x80", u"\xFFFD"},
        {"a\xC3", u"a\xFFFD"},  // cut off at the end
        {"\xC3"
         "a",
         u"\xFFFD"
         "a"},                                              // broken by a non-continuation byte
        {"\xC0\xAF", u"\xFFFD\xFFFD"},                      // overlong
        {"\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},            // overlong
        {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
        {"\xE4\xB8"
         "x",
         u"\xFFFD"
         "x"},  // one U+FFFD for the valid start
        {"\xF0\x9F\x98", u"\xFFFD"},
        {"\xFE\xFF", u"\xFFFD\xFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(c.wide, toWide(c.bytes));
        const std::size_t count = toWide(c.bytes.data(), c.bytes.size(), nullptr);
        std::u16string into(count, u'\0');
        EXPECT_EQ(count, toWide(c.bytes.data(), c.bytes.size(), &into[0]));
        EXPECT_EQ(c.wide, into);
    }
}

TEST(Conversions, UnpairedSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ("\xEF\xBF\xBD", toUtf8(u"\xD800"));
    EXPECT_EQ(
        "\xEF\xBF\xBD"
        "a",
        toUtf8(u"\xDC00"
               "a"));
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b",
        toUtf8(u"a\xD83D"
               "b"));
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", toUtf8(u"\xDE00\xD83D"));  // reversed pair
}

TEST(Conversions, IntoExistingTargetResizesIt) {
    std::string target = "previous content that is longer";
    const char16_t text[] = u"\x00E9t\x00E9";
    toUtf8(text, target, 3);
    EXPECT_EQ("\xC3\xA9t\xC3\xA9", target);
    toUtf8(text, target, 0);
    EXPECT_EQ("", target);
}

// Each invisible code point is shown as its escape; what shows itself, and
// bytes that are no UTF-8, stay as they are.
TEST(VisibleText, InvisibleCodePointsAreShownEscaped) {
    struct Case {
        const char* name;
        std::string text;
        const char* kept;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "vol01 h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "",
         "vol01 h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
        {"a screen clear", "a\x1b[2Jb", "", "a\\u001B[2Jb"},
        {"a window title ended by BEL", "\x1b]0;title\x07", "", "\\u001B]0;title\\u0007"},
        {"NUL, DEL and a C1 control", std::string("a\0b\x7F\xC2\x9B", 6), "", "a\\u0000b\\u007F\\u009B"},
        {"a right-to-left override",
         "report\xE2\x80\xAE"
         "fdp.exe",
         "", "report\\u202Efdp.exe"},
        {"isolates and marks", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "", "\\u2066x\\u2069\\u200F\\u061C"},
        {"above the first plane", "\xF3\xA0\x80\x81", "", "\\U000E0001"},
        {"line feed and tab escaped", "a\nb\tc\rd", "", "a\\u000Ab\\u0009c\\u000Dd"},
        {"line feed and tab kept", "a\nb\tc\rd", "\n\t", "a\nb\tc\\u000Dd"},
        {"NUL never kept", std::string("a\0", 2), "\n\t", "a\\u0000"},
        {"no UTF-8", "a\xFF\xC3(b\xE2\x80", "", "a\xFF\xC3(b\xE2\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(visibleText(c.text, c.kept), c.shown) << c.name;
}

// A code point assigned nothing (an unassigned one, a noncharacter), which
// the C library cannot print and terminals draw in no column, is shown
// escaped in the columns of its escape; the assigned ones beside it, private
// use ones included, are shown as themselves.
TEST(VisibleText, CodePointsTheLibraryCannotPrintAreShownEscaped) {
    const test::ThreadLocale utf8("C.UTF-8");
    ASSERT_TRUE(utf8.ok()) << "no C.UTF-8 locale";
    struct Case {
        std::uint32_t codePoint;
        const char* escaped;  // nullptr: shown as itself
        const char* what;
    };
    const Case cases[] = {
        {0x50000, "\\U00050000", "unassigned in plane 5"},
        {0xD7A4, "\\uD7A4", "first unassigned after the Hangul syllables"},
        {0xD7AF, "\\uD7AF", "last unassigned before Jamo Extended-B"},
        {0xD7C7, "\\uD7C7", "unassigned between the Jamo Extended-B vowels and finals"},
        {0x2A6E0, "\\U0002A6E0", "unassigned in plane 2, wide by default"},
        {0x0378, "\\u0378", "unassigned in the Greek block"},
        {0xFDD0, "\\uFDD0", "a noncharacter"},
        {0xFFFF, "\\uFFFF", "the last noncharacter of the first plane"},
        {0x10FFFF, "\\U0010FFFF", "the last code point"},
        {0x0377, nullptr, "Greek, before the unassigned ones"},
        {0xD7A3, nullptr, "the last Hangul syllable"},
        {0xD7B0, nullptr, "the first Hangul vowel of Jamo Extended-B"},
        {0x20000, nullptr, "the first ideograph of plane 2"},
        {0xE000, nullptr, "private use"},
        {0x10FFFD, nullptr, "private use in plane 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char bytes[4];
        const std::string text(bytes, encodeUtf8(c.codePoint, bytes));
        const int library = wcwidth(static_cast<wchar_t>(c.codePoint));
        if (c.escaped == nullptr) {
            EXPECT_EQ(visibleText("a" + text + "b"), "a" + text + "b");
            EXPECT_GE(library, 0);
            EXPECT_EQ(shownWidth(c.codePoint), static_cast<std::size_t>(library));
        } else {
            EXPECT_EQ(visibleText("a" + text + "b"), std::string("a") + c.escaped + "b");
            EXPECT_EQ(library, -1);
            EXPECT_EQ(shownWidth(c.codePoint), std::string(c.escaped).size());
        }
    }
}

// A character is a code point with the combining marks after it; the same
// boundaries are found forwards and backwards, in UTF-16 and in UTF-8.
TEST(Characters, ACodePointWithItsMarksIsOneCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::size_t> ends;  // the UTF-16 index after each character
    };
    const Case cases[] = {
        {"letters", "ab", {1, 2}},
        {"beyond U+FFFF", "a\U0001F600b", {1, 3, 4}},
        {"a letter and two marks", "e\u0301\u0302x", {3, 4}},
        {"a wide character and a mark", "\u65e5\u0301", {2}},
        {"a mark at the start", "\u0301a", {1, 2}},
        {"conjoining Hangul", "\u1100\u1161\u11a8", {3}},
        {"conjoining Hangul of Jamo Extended-B", "\u1100\ud7b0\ud7cb", {3}},
        {"a prepended concatenation mark is a character", "\u0661\u0600\u0661", {1, 2, 3}},
        {"an invisible mark is a character", "a\u200b\u034f", {1, 2, 3}},
        {"a mark after a code point beyond U+FFFF", "\U0001F600\u0301z", {3, 4}},
    };
    for (const Case& c : cases) {
        const std::u16string wide = toWide(c.text);
        std::vector<std::size_t> ends;
        for (std::size_t at = 0; at < wide.size(); at = characterEnd(wide, at)) ends.push_back(characterEnd(wide, at));
        EXPECT_EQ(ends, c.ends) << c.name;
        std::vector<std::size_t> starts;
        for (std::size_t at = wide.size(); at > 0; at = characterStart(wide, at)) starts.insert(starts.begin(), at);
        EXPECT_EQ(starts, c.ends) << c.name;
        // The same characters in UTF-8.
        std::size_t characters = 0;
        for (std::size_t at = 0; at < c.text.size(); at = characterEnd(c.text, at)) ++characters;
        EXPECT_EQ(characters, c.ends.size()) << c.name;
    }
    // A lone surrogate is a character; the ends stay within the text.
    const std::u16string lone = {u'a', 0xD83D, u'b', 0xDE00};
    EXPECT_EQ(characterEnd(lone, 1), 2u);
    EXPECT_EQ(characterStart(lone, 4), 3u);
    EXPECT_EQ(characterEnd(lone, 9), 4u);
    EXPECT_EQ(characterStart(lone, 9), 3u);
    EXPECT_EQ(characterEnd(std::string("a\xE9\x80x"), 1), 3u);  // a cut sequence is one character
}

// The columns of a code point are those of what visibleText shows of it.
TEST_F(WidthFunctionTest, ShownWidthIsTheWidthOfTheShownText) {
    const std::uint32_t codePoints[] = {0x41,   0x1B,   0x7F, 0x9B,    0xE9,    0x301,   0x200B,  0x202E, 0x4E2D,
                                        0xFF21, 0xFFFD, 0xB1, 0x1F600, 0xE0001, 0x20000, 0x50000, 0xD7A4};
    for (WidthFunction width : {&charWidthNarrow, &charWidth}) {
        widthFunction = width;
        for (std::uint32_t cp : codePoints) {
            char bytes[4];
            const std::string text(bytes, encodeUtf8(cp, bytes));
            EXPECT_EQ(shownWidth(cp), displayWidth(visibleText(text))) << std::hex << cp;
        }
    }
    widthFunction = &charWidthNarrow;
    EXPECT_EQ(shownWidth(0x4E2D), 2u);
    EXPECT_EQ(shownWidth(0x301), 0u);
    EXPECT_EQ(shownWidth(0x1B), 6u);
    EXPECT_EQ(shownWidth(0xE0001), 10u);
}

TEST(HexText, FormatsBytes) {
    const std::uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
    EXPECT_EQ("01 ab 00 ff", toHex(bytes, 4));
    EXPECT_EQ("01", toHex(bytes, 1));
    EXPECT_EQ("", toHex(bytes, 0));
}

TEST(HexText, ParsesPairsSeparatedByOneBlank) {
    struct Good {
        std::string text;
        std::vector<std::uint8_t> bytes;
    };
    const Good good[] = {
        {"01 ab", {0x01, 0xAB}},
        {"01 AB Ff", {0x01, 0xAB, 0xFF}},
        {"01 ", {0x01}},
        {"", {}},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.text);
        EXPECT_EQ(g.bytes, fromHex(g.text));
    }
    struct Bad {
        std::string text;
        std::string message;
    };
    const Bad bad[] = {
        {"01ab", "Unexpected char: a"}, {"01  ab", "Unexpected char:  "}, {"0", "Unexpected char: 0"},
        {"0g", "Unexpected char: g"},   {"x1", "Unexpected char: x"},     {"01 a", "Unexpected char: a"},
        {" 01", "Unexpected char:  "},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        expectRuntimeError([&] { fromHex(b.text); }, b.message);
    }
    const std::uint8_t all[] = {0x00, 0x7F, 0x80, 0xC3, 0xFF};
    EXPECT_EQ(std::vector<std::uint8_t>(all, all + 5), fromHex(toHex(all, 5)));
}

}  // namespace
}  // namespace utils
}  // namespace cli
