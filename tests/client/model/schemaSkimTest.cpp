// The skim that finds where a value left as text ends: its classifiers give
// the same masks, and it ends each value where the JSON reader ends it,
// wherever the value falls across the blocks of its bytes, or gives up.
#include <gtest/gtest.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "schemaSkim.h"
#include "utilsJsonParse.h"

namespace cli {
namespace {

using References = std::vector<std::pair<const char*, const char*>>;

// The portable classifier is always in the list. The other two join only when available() reports
// them, so on a machine with neither the tests still run, with the portable one alone.
std::vector<utils::skim::Classifier> classifiers() {
    std::vector<utils::skim::Classifier> found{utils::skim::classifyPortable};
    if (utils::skim::available(utils::skim::Classification::avx2)) found.push_back(utils::skim::classifyAvx2);
    if (utils::skim::available(utils::skim::Classification::avx512)) found.push_back(utils::skim::classifyAvx512);
    return found;
}

// Where the reader ends the value at the start of `text`; 0 when it refuses it.
std::size_t readerEnd(const std::string& text) {
    // kParseStopWhenDoneFlag stops the reader after one complete root value instead of refusing
    // the text behind it, so Tell() is the offset just past that value. A value takes at least one
    // byte, so 0 cannot be mistaken for a real end.
    rapidjson::MemoryStream stream(text.data(), text.size());
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseStopWhenDoneFlag>(stream, handler);
    return result.IsError() ? 0 : stream.Tell();
}

TEST(SchemaSkim, ClassifiersGiveTheSameMasks) {
    // A block of known bytes, then random blocks of the bytes that matter.
    std::string known(utils::skim::blockSize, 'a');
    // A byte at index i sets bit i in the masks of its classes, so the quote at 0 gives 1, the
    // backslash at 1 gives 2 and the brace at 4 gives 16.
    known[0] = '"';
    known[1] = '\\';
    known[2] = '\x1f';
    known[3] = ' ';
    known[4] = '{';
    known[63] = ',';
    // A tab belongs to two classes, so bit 10 is expected in both the control and the blank mask,
    // while the space at 3 is blank only.
    known[10] = '\t';
    // Neither 0x7f nor 0x80 counts as control. The second is negative where char is signed, so a
    // signed "below 0x20" comparison would wrongly set bit 12.
    known[11] = '\x7f';
    known[12] = '\x80';
    utils::skim::BlockMasks expected;
    utils::skim::classifyPortable(known.data(), expected);
    EXPECT_EQ(expected.quote, 1u);
    EXPECT_EQ(expected.backslash, 2u);
    EXPECT_EQ(expected.control, 4u | (1u << 10));
    EXPECT_EQ(expected.blank, 8u | (1u << 10));
    // The comma sits at index 63 to reach the top bit of the mask. The 64-bit one is needed
    // because shifting a 32-bit one by 63 is undefined.
    EXPECT_EQ(expected.structural, 16u | (std::uint64_t{1} << 63));
    // The length is given because the literal holds a zero byte, where a plain conversion would
    // stop and lose the characters after it. The 26 covers the 25 written characters and the
    // closing zero, so it has to change together with the literal.
    const std::string alphabet = std::string("\"\\ \t\n\r{}[]:,\x01\x1f\x20\x7f\x80\xff\0az09.-", 26);
    // The fixed seed gives the same blocks on every run, so the round printed by a failure leads
    // back to its block.
    std::mt19937 random(63);
    for (int round = 0; round < 20000; ++round) {
        std::string block(utils::skim::blockSize, ' ');
        for (char& c : block) c = alphabet[random() % alphabet.size()];
        utils::skim::classifyPortable(block.data(), expected);
        for (const utils::skim::Classifier classify : classifiers()) {
            utils::skim::BlockMasks masks;
            classify(block.data(), masks);
            ASSERT_EQ(masks.quote, expected.quote) << round;
            ASSERT_EQ(masks.backslash, expected.backslash) << round;
            ASSERT_EQ(masks.control, expected.control) << round;
            ASSERT_EQ(masks.blank, expected.blank) << round;
            ASSERT_EQ(masks.structural, expected.structural) << round;
        }
    }
}

TEST(SchemaSkim, ValuesEndWhereTheReaderEndsThemAcrossBlocks) {
    struct Case {
        std::string value;
        bool taken;  // false: the skim gives up (the reader may take it or not)
    };
    const Case cases[] = {
        {R"({"a":"x","$ref":"#/r"})", true},
        {R"("a \"quoted\" \\ text\/ \u00e9\n")", true},
        {R"("backslashes \\\\\\\" still in")", true},
        {R"([1,-2.5e+3,0,-0,1E-9,true,false,null,{},[],"",{"k":[{}]}])", true},
        {R"( { "a" : [ 1 , 2 ] , "b" : { } } )", false},  // starts with a blank
        {R"({ "a" : [ 1 , 2 ] , "b" : { } } )", true},
        {"\"\xc3\xa9\xff bytes above 0x7F\"", true},
        {R"("surrogates \ud83d\ude00")", false},
        {R"("bad \x")", false},
        {R"("bad \u12G4")", false},
        {"\"control \x01\"", false},
        {R"([1,])", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({a:1})", false},
        {R"([1 2])", false},
        {R"([1"a"])", false},
        {R"({"a":[}])", false},
        {R"([tru])", false},
        {R"([truex])", false},
        {R"([01])", false},
        {R"([1.])", false},
        {R"([-])", false},
        {R"(["unended)", false},
        {R"([1,2)", false},
        {R"(\"x\")", false},
        {R"([1\"x\"])", false},
        {R"(})", false},
        {R"(:)", false},
    };
    for (const utils::skim::Classifier classify : classifiers()) {
        for (const Case& c : cases) {
            // The value shifted over every place across the first block
            // boundaries, inside an array after a filler string.
            for (std::size_t shift = 0; shift < 2 * utils::skim::blockSize + 2; ++shift) {
                // The value starts at offset shift + 4, after the bracket, the two quotes and the
                // comma. With 64-byte blocks, shift 60 puts its first byte on a block boundary,
                // and smaller shifts put the boundary inside longer values.
                const std::string value = "[\"" + std::string(shift, 'f') + "\"," + c.value + "]";
                // Text behind the closing bracket must not move the end: the skim has to stop by
                // the structure of the value, not by the end of the buffer.
                for (const std::string& after : {std::string(), std::string(",\"next\":[1]}")}) {
                    const std::string text = value + after;
                    SCOPED_TRACE(text);
                    // A new counter for each text, so the depth checked below comes from this skim
                    // alone.
                    utils::detail::NestingDepth nesting;
                    const char* end =
                        utils::skim::skimValue(text.data(), text.data() + text.size(), nesting, nullptr, classify);
                    const std::size_t expected = readerEnd(value);
                    // A taken case must be accepted by both sides. Without this check a skim that
                    // always gave up would pass the comparison below.
                    if (c.taken) {
                        ASSERT_NE(end, nullptr);
                        ASSERT_NE(expected, 0u);
                    }
                    // Giving up is allowed for the other cases, but an end that is returned must
                    // be exact, must agree with the reader and must leave the nesting balanced.
                    if (end != nullptr) {
                        EXPECT_EQ(static_cast<std::size_t>(end - text.data()), value.size());
                        EXPECT_EQ(expected, value.size());
                        EXPECT_EQ(nesting.depth(), 0u);
                    }
                }
            }
        }
    }
}

TEST(SchemaSkim, ReferencesAndTheirEscapes) {
    // Only a string under the exact key "$ref" counts. The text also holds a longer key "$ref2",
    // "$ref" as an array element and a "$ref" whose value is 7, and none of these may appear in
    // the result.
    const std::string text =
        R"({"$ref":"#/a","x":{"$ref":"#/b","$ref2":"#/no"},"l":["$ref","#/no"],"$ref":7,"y":[{"$ref":"#/c"}]})";
    for (const utils::skim::Classifier classify : classifiers()) {
        utils::detail::NestingDepth nesting;
        References found;
        const char* end = utils::skim::skimValue(text.data(), text.data() + text.size(), nesting, &found, classify);
        ASSERT_EQ(end, text.data() + text.size());
        std::vector<std::string> texts;
        // Each pair holds the begin and end of a reference without its quotes, so the range gives
        // the text directly.
        for (const auto& reference : found) texts.emplace_back(reference.first, reference.second);
        EXPECT_EQ(texts, (std::vector<std::string>{"#/a", "#/b", "#/c"}));
        // Escaped keys and references are left to the reader where
        // references are collected, and taken where they are not.
        for (const std::string& escaped :
             {std::string(R"({"\u0024ref":"#/a"})"), std::string(R"({"$ref":"#\/a"})"), std::string(R"({"k\"":1})")}) {
            found.clear();
            EXPECT_EQ(
                utils::skim::skimValue(escaped.data(), escaped.data() + escaped.size(), nesting, &found, classify),
                nullptr)
                << escaped;
            // A fresh counter, because the one above has been through a skim that gave up in the
            // middle of a value.
            utils::detail::NestingDepth fresh;
            EXPECT_EQ(utils::skim::skimValue(escaped.data(), escaped.data() + escaped.size(), fresh, nullptr, classify),
                      escaped.data() + escaped.size())
                << escaped;
        }
    }
}

TEST(SchemaSkim, NestingPastTheLimitGivesUp) {
    for (const utils::skim::Classifier classify : classifiers()) {
        // The limit itself is still allowed and one level more is not. If the limit were 3,
        // "[[[]]]" would be taken and "[[[[]]]]" would give null with tooDeep() set.
        for (const unsigned levels : {utils::jsonNestingLimit, utils::jsonNestingLimit + 1}) {
            const std::string text = std::string(levels, '[') + std::string(levels, ']');
            utils::detail::NestingDepth nesting;
            const char* end =
                utils::skim::skimValue(text.data(), text.data() + text.size(), nesting, nullptr, classify);
            EXPECT_EQ(end == nullptr, levels > utils::jsonNestingLimit) << levels;
            EXPECT_EQ(nesting.tooDeep(), levels > utils::jsonNestingLimit) << levels;
        }
    }
}

}  // namespace
}  // namespace cli
