// The bounded parses of what comes from outside: a text is JSON to its last
// byte (a NUL byte ends nothing), and a reply parsed in place keeps the
// server's text of the numbers RapidJSON's writer would write otherwise.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "src/utilsJson.h"
#include "src/utilsJsonParse.h"

namespace {

namespace utils = cli::utils;

// Each parse of a text that goes on after its value's NUL byte fails at that
// byte, whatever follows it; a NUL escaped in a string is text.
TEST(JsonTextEnd, ATextThatGoesOnAfterANulByteDoesNotParse) {
    using namespace std::string_literals;
    const std::string value = R"({"id":1,"name":"x"})";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"bytes that are not UTF-8", value + "\0\xff\xfe"s},
        {"another JSON text", value + "\0{\"id\":2}"s},
        {"blanks", value + "\0 \n"s},
        {"nothing", value + "\0"s},
        {"blanks before it", value + " \0 "s},
        {"a number before it", "5\0"s "5"},
    };
    const auto parses = [](const std::string& text) {
        std::vector<std::pair<std::string, utils::JsonParseResult>> outcomes;
        rapidjson::Document document;
        outcomes.emplace_back("copied", utils::parseJson<utils::parseUtf8Only>(document, text.data(), text.size()));
        std::string inPlace = text;
        utils::NumberTexts numbers;
        outcomes.emplace_back("in place", utils::parseJsonInsitu<utils::parseUtf8Only>(document, &inPlace[0],
                                                                                       inPlace.size(), &numbers));
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
            std::rewind(file.get());
            char buffer[4];
            rapidjson::FileReadStream stream(file.get(), buffer, sizeof buffer);
            outcomes.emplace_back("from a file", utils::parseJsonStream(document, stream));
        }
        return outcomes;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t nul = c.text.find('\0');
        for (const auto& outcome : parses(c.text)) {
            SCOPED_TRACE(outcome.first);
            EXPECT_FALSE(outcome.second.ok());
            EXPECT_TRUE(outcome.second.nulByte);
            EXPECT_EQ(outcome.second.result.Offset(), nul);
            EXPECT_EQ(outcome.second.reason(),
                      "The text goes on after a NUL byte here, which JSON has only escaped in a string.");
        }
    }
    // The text itself, and with a NUL escaped in a string, parses.
    for (const std::string& text : {value, std::string(R"({"name":"a\u0000b"})") + " "}) {
        SCOPED_TRACE(text);
        for (const auto& outcome : parses(text)) {
            SCOPED_TRACE(outcome.first);
            EXPECT_TRUE(outcome.second.ok()) << outcome.second.describe();
        }
    }
}

// A reply parsed in place keeps the text of each number the writer would
// write otherwise, where the document holds it (at the root, in arrays, in
// objects): written back as the server sent them, the reply is the text it
// was. Numbers the writer gives back as they came keep nothing.
TEST(JsonNumberTexts, TheNumbersTheWriterWouldChangeKeepTheirText) {
    const struct {
        const char* text;
        bool kept;
    } numbers[] = {
        {"18446744073709551617", true},
        {"-9223372036854775809", true},
        {"12345678901234567890123", true},
        {"1E2", true},
        {"1e2", true},
        {"1.50", true},
        {"-0", true},
        {"1e-05", true},
        {"100.0", false},
        {"0.1", false},
        {"-2.5", false},
        {"0", false},
        {"-7", false},
        {"4294967296", false},
        {"9223372036854775807", false},
        {"-9223372036854775808", false},
        {"18446744073709551615", false},
    };
    for (const auto& number : numbers) {
        SCOPED_TRACE(number.text);
        const std::string n = number.text;
        for (const std::string& text : {n, "[" + n + ",[1," + n + "]]", R"({"a":{"b":)" + n + R"(},"c":[)" + n + "]}"}) {
            SCOPED_TRACE(text);
            std::string inPlace = text;
            rapidjson::Document document;
            utils::NumberTexts texts;
            ASSERT_TRUE(utils::parseJsonInsitu(document, &inPlace[0], inPlace.size(), &texts).ok());
            EXPECT_EQ(utils::compactJson(document, &texts), text);
            const rapidjson::Value& first =
                document.IsNumber() ? document : document.IsArray() ? document[0] : document["a"]["b"];
            EXPECT_EQ(texts.find(first), number.kept ? number.text : "");
            // Without the texts the writer writes its own.
            EXPECT_EQ(utils::compactJson(document) == text, !number.kept);
        }
    }
}

// Only numbers of the document have texts, and a parse that fails keeps none.
TEST(JsonNumberTexts, OnlyTheNumbersOfTheLastParseThatSucceeded) {
    std::string text = R"({"a":1E2,"b":"1E2"})";
    rapidjson::Document document;
    utils::NumberTexts texts;
    ASSERT_TRUE(utils::parseJsonInsitu(document, &text[0], text.size(), &texts).ok());
    EXPECT_EQ(texts.find(document["a"]), "1E2");
    EXPECT_EQ(texts.find(document["b"]), "");
    rapidjson::Value number(100.0);
    EXPECT_EQ(texts.find(number), "");
    std::string broken = "[1E2,";
    rapidjson::Document other;
    EXPECT_FALSE(utils::parseJsonInsitu(other, &broken[0], broken.size(), &texts).ok());
    EXPECT_EQ(texts.find(document["a"]), "");
    EXPECT_EQ(utils::compactJson(document, &texts), R"({"a":100.0,"b":"1E2"})");
}

}  // namespace
