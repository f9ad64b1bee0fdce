// The bounded parses of what comes from outside: a text is JSON to its last
// byte (a NUL byte ends nothing), every number of JSON is taken whatever its
// magnitude, and a reply parsed in place keeps the server's text of the
// numbers RapidJSON's writer would write otherwise.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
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

// A text parsed each way a text from outside is: copied, in place (keeping
// the numbers' texts), and from a file read through a small buffer (as the
// settings are, comments allowed).
struct EachWay {
    explicit EachWay(const std::string& source) : text(source), inPlace(source) {
        outcomes.push_back(utils::parseJson<utils::parseUtf8Only>(copied, text.data(), text.size()));
        outcomes.push_back(
            utils::parseJsonInsitu<utils::parseUtf8Only>(inPlaceDocument, &inPlace[0], inPlace.size(), &numbers));
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return;
        EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file.get()), text.size());
        std::rewind(file.get());
        char buffer[4];
        rapidjson::FileReadStream stream(file.get(), buffer, sizeof buffer);
        outcomes.push_back(utils::parseJsonStream<rapidjson::kParseCommentsFlag>(fromFile, stream));
    }
    // The documents, in the order of the outcomes.
    std::vector<const rapidjson::Document*> documents() const { return {&copied, &inPlaceDocument, &fromFile}; }

    static constexpr const char* names[] = {"copied", "in place", "from a file"};
    std::string text;
    std::string inPlace;
    rapidjson::Document copied;
    rapidjson::Document inPlaceDocument;
    rapidjson::Document fromFile;
    utils::NumberTexts numbers;
    std::vector<utils::JsonParseResult> outcomes;
};

// The value, sign and all, a number of the document holds.
void expectNumber(const rapidjson::Value& value, double expected) {
    ASSERT_TRUE(value.IsNumber());
    EXPECT_EQ(value.GetDouble(), expected);
    EXPECT_EQ(std::signbit(value.GetDouble()), std::signbit(expected));
}

// JSON bounds no number: one beyond what a double holds is taken, with the
// value nearest to it (infinite beyond the range, zero below it), wherever
// it stands, and its text is printed as it came. A text that is no JSON
// number is refused as ever, and so is a number beyond a double where no
// value may stand, at its start.
TEST(JsonNumbers, EveryNumberOfJsonIsTakenWhateverItsMagnitude) {
    const double infinity = std::numeric_limits<double>::infinity();
    const std::string zeros(5000, '0');
    const struct {
        std::string text;
        double value;
    } numbers[] = {
        {"1E400", infinity},
        {"-1E400", -infinity},
        {"1e309", infinity},
        {"1e+0309", infinity},
        {"0e400", 0.0},
        {"-0.0e999", -0.0},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"1" + zeros.substr(0, 400), infinity},
        {"-" + std::string(5000, '9') + ".5", -infinity},
        // The largest double written whole, and a mantissa of thousands of
        // digits whose exponent brings it back into range.
        {"1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781715"
         "4045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586850845"
         "5133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368",
         DBL_MAX},
        {"1" + zeros + "e-4990", 1e10},
        {"0." + zeros.substr(0, 500) + "1e600", 1e99},
        {"1e" + std::string(40, '7'), infinity},
        {"-2.5e-" + std::string(40, '7'), -0.0},
        // Taken before already.
        {"123456789012345678901234567890.5e300", infinity},
    };
    for (const auto& number : numbers) {
        const std::string& n = number.text;
        SCOPED_TRACE(n.substr(0, 40));
        for (const std::string& text : {n, "[" + n + "]", R"({"a":{"b":[1,)" + n + R"(]},"c":)" + n + "}"}) {
            SCOPED_TRACE(text.substr(0, 60));
            const EachWay parses(text);
            for (std::size_t way = 0; way < parses.outcomes.size(); ++way) {
                SCOPED_TRACE(EachWay::names[way]);
                ASSERT_TRUE(parses.outcomes[way].ok()) << parses.outcomes[way].describe();
                const rapidjson::Value& document = *parses.documents()[way];
                expectNumber(document.IsNumber()  ? document
                             : document.IsArray() ? document[0]
                                                  : document["a"]["b"][1],
                             number.value);
                if (document.IsObject()) expectNumber(document["c"], number.value);
            }
            // Printed as the server sent it.
            EXPECT_EQ(utils::compactJson(parses.inPlaceDocument, &parses.numbers), text);
        }
    }

    const struct {
        const char* text;
        rapidjson::ParseErrorCode code;
        std::size_t offset;
    } refused[] = {
        {"1E", rapidjson::kParseErrorNumberMissExponent, 2},
        {"01", rapidjson::kParseErrorDocumentRootNotSingular, 1},
        {".5", rapidjson::kParseErrorValueInvalid, 0},
        {"+1", rapidjson::kParseErrorValueInvalid, 0},
        {"1.e5", rapidjson::kParseErrorNumberMissFraction, 2},
        {"-", rapidjson::kParseErrorValueInvalid, 1},
        {"[1e400.5]", rapidjson::kParseErrorNumberTooBig, 1},
        {"[1e400e5]", rapidjson::kParseErrorNumberTooBig, 1},
        {"[01e400]", rapidjson::kParseErrorArrayMissCommaOrSquareBracket, 2},
        {"[--1e400]", rapidjson::kParseErrorValueInvalid, 2},
        {"[1e400 2]", rapidjson::kParseErrorArrayMissCommaOrSquareBracket, 7},
        {"[1e400,]", rapidjson::kParseErrorValueInvalid, 7},
        {"{1e400:1}", rapidjson::kParseErrorObjectMissName, 1},
        {"{\"a\" 1e400}", rapidjson::kParseErrorObjectMissColon, 5},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        const EachWay parses(c.text);
        for (std::size_t way = 0; way < parses.outcomes.size(); ++way) {
            SCOPED_TRACE(EachWay::names[way]);
            EXPECT_FALSE(parses.outcomes[way].ok());
            EXPECT_EQ(parses.outcomes[way].result.Code(), c.code) << parses.outcomes[way].describe();
            EXPECT_EQ(parses.outcomes[way].result.Offset(), c.offset);
        }
    }
}

// Only numbers are read as numbers: the same bytes in a string, a key or a
// comment stay what they are, and a number after them is read.
TEST(JsonNumbers, OnlyNumbersAreReadAsNumbers) {
    const std::string text = R"({"1e400":"a 1e400 \"1e400\" \\ 1e400",)"
                             "\n /* 1e400 \" */ \"b\":[-1e400 , // 2e999 \" \n 3, \"\", 1e309]}";
    const EachWay parses(text);
    const double infinity = std::numeric_limits<double>::infinity();
    // Comments are the settings' alone.
    EXPECT_FALSE(parses.outcomes[0].ok());
    EXPECT_FALSE(parses.outcomes[1].ok());
    ASSERT_TRUE(parses.outcomes[2].ok()) << parses.outcomes[2].describe();
    const rapidjson::Document& document = parses.fromFile;
    EXPECT_STREQ(document["1e400"].GetString(), R"(a 1e400 "1e400" \ 1e400)");
    expectNumber(document["b"][0], -infinity);
    expectNumber(document["b"][1], 3);
    EXPECT_STREQ(document["b"][2].GetString(), "");
    expectNumber(document["b"][3], infinity);

    const std::string plain = R"({"1e400":"a 1e400 \"1e400\" \\ 1e400","b":[-1e400,3,"1e400",1e309]})";
    const EachWay each(plain);
    for (std::size_t way = 0; way < each.outcomes.size(); ++way) {
        SCOPED_TRACE(EachWay::names[way]);
        ASSERT_TRUE(each.outcomes[way].ok()) << each.outcomes[way].describe();
        const rapidjson::Value& parsed = *each.documents()[way];
        EXPECT_STREQ(parsed["1e400"].GetString(), R"(a 1e400 "1e400" \ 1e400)");
        expectNumber(parsed["b"][0], -infinity);
        expectNumber(parsed["b"][1], 3);
        EXPECT_STREQ(parsed["b"][2].GetString(), "1e400");
        expectNumber(parsed["b"][3], infinity);
    }
    EXPECT_EQ(utils::compactJson(each.inPlaceDocument, &each.numbers), plain);
}

// A number of a million digits, one whose exponent brings a million digits
// back into range, and a hundred thousand numbers beyond a double are taken,
// each kept as it came.
TEST(JsonNumbers, LongAndManyNumbersAreTaken) {
    std::string many = "[";
    for (int i = 0; i < 100000; ++i) many += i == 0 ? "1E400" : ",-1e309";
    many += "]";
    const std::string texts[] = {"[" + std::string(1000000, '7') + "]", "[0." + std::string(1000000, '0') + "1e999999]",
                                 many};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        const EachWay parses(text);
        for (std::size_t way = 0; way < parses.outcomes.size(); ++way) {
            SCOPED_TRACE(EachWay::names[way]);
            ASSERT_TRUE(parses.outcomes[way].ok()) << parses.outcomes[way].describe();
        }
        EXPECT_EQ(utils::compactJson(parses.inPlaceDocument, &parses.numbers), text);
    }
    expectNumber(EachWay(texts[0]).copied[0], std::numeric_limits<double>::infinity());
    expectNumber(EachWay(texts[1]).copied[0], 0.01);
}

}  // namespace
