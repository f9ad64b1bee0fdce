// Typed readers of JSON object members, the keyword tables and the schema
// version split.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <list>
#include <set>
#include <string>

#include "src/exceptionJson.h"
#include "src/exceptions.h"
#include "src/globals.h"
#include "src/utilsJson.h"

namespace {

using cli::MemberMissingExceptionImpl;
using cli::UnmappedEnumException;
using cli::WrongTypeExceptionImpl;
namespace utils = cli::utils;

// Parses one fixed document afresh for each test. Its members cover the cases a reader must tell
// apart: present, null, wrong type, out of range, repeated, and empty.
class MemberReaders : public ::testing::Test {
protected:
    void SetUp() override {
        // RapidJSON keeps both members called "twice" in their order, so a lookup can be seen to
        // take the first. 300 exceeds the 255 a uint8 can hold, and 1e300 fits a double but
        // exceeds a float's range of about 3.4e38.
        document_.Parse(R"({
            "count": 7, "nothing": null, "name": "disk", "ratio": 1.5, "huge": 1e300,
            "list": [1, 2, 3], "empty": [], "one": 5, "bytes": [1, 300], "words": ["b", "a", "b"],
            "mixed": ["a", 1], "twice": 1, "twice": 2, "Case": 9, "when": ["2020-01-01T00:00:00Z"],
            "floats": [0.5, 1e300]
        })");
        ASSERT_FALSE(document_.HasParseError());
    }

    // Turns a refusal into its message so that tests can compare text. "no error" contains none of
    // the expected fragments, so a reader that accepts the value fails the check. An exception of
    // another type passes through and fails the test.
    template <typename Call>
    std::string wrongType(Call call) {
        try {
            call();
        } catch (const WrongTypeExceptionImpl& e) {
            return e.message;
        }
        return "no error";
    }

    rapidjson::Document document_;
    // Passed to the readers as the place of the object; it reappears in messages after "type in".
    const std::string path_ = "#/definitions/volume";
};

TEST_F(MemberReaders, ScalarsTakeTheDefaultOnlyForAMissingMember) {
    EXPECT_EQ(utils::getMemberOr<int>(document_, "count", path_, 1), 7);
    EXPECT_EQ(utils::getMemberOr<int>(document_, "absent", path_, 42), 42);
    // A whole number is accepted where a double is asked for; 7 becomes 7.0.
    EXPECT_EQ(utils::getMemberOr<double>(document_, "count", path_, 0.0), 7.0);
    // 1.5 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(utils::getMemberOr<float>(document_, "ratio", path_, 0.0f), 1.5f);
    EXPECT_EQ(utils::getMemberOr<unsigned char>(document_, "absent", path_, 3), 3);
    // Present with null: the typed reader refuses it.
    EXPECT_EQ(wrongType([&] {
                  // A search limited to position 0 is a "starts with" test; whatever follows the
                  // two type names is left open.
                  utils::getMemberOr<int>(document_, "nothing", path_, 1);
              }).rfind("Failed to match member \"nothing\" type in #/definitions/volume expected int32 found Null", 0),
              0u);
    EXPECT_NE(wrongType([&] { utils::getMemberOr<bool>(document_, "count", path_, false); }).find("expected boolean"),
              std::string::npos);
    // A float cannot hold the member's value.
    EXPECT_NE(wrongType([&] { utils::getMemberOr<float>(document_, "huge", path_, 0.0f); }).find("expected double"),
              std::string::npos);
}

TEST_F(MemberReaders, FirstOfTwoMembersCountsAndNamesAreCaseSensitive) {
    EXPECT_EQ(utils::getMemberOr<int>(document_, "twice", path_, 0), 1);
    EXPECT_EQ(utils::getMemberOr<int>(document_, "case", path_, -1), -1);
    EXPECT_EQ(utils::getMemberOr<int>(document_, "Case", path_, -1), 9);
    // "coun" is a prefix of "count", so getting the default back shows that the whole name is
    // compared.
    EXPECT_EQ(utils::getMemberOr<int>(document_, "coun", path_, -1), -1);
}

TEST_F(MemberReaders, Lists) {
    // 9 is in none of the arrays read as int lists, so a result holding it can only be the
    // default.
    const std::list<int> fallback{9};
    EXPECT_EQ(utils::getMemberOr<std::list<int>>(document_, "list", path_, fallback), (std::list<int>{1, 2, 3}));
    EXPECT_EQ(utils::getMemberOr<std::list<int>>(document_, "absent", path_, fallback), fallback);
    // An empty array is a present member: it gives an empty list, not the fallback.
    EXPECT_TRUE(utils::getMemberOr<std::list<int>>(document_, "empty", path_, fallback).empty());
    EXPECT_EQ(wrongType([&] {
                  utils::getMemberOr<std::list<int>>(document_, "one", path_, fallback);
              }).rfind("Failed to match member \"one\" type in #/definitions/volume expected array found Number", 0),
              0u);
    // The second element is out of range; it is reported under the array's name.
    const std::string bytes =
        wrongType([&] { utils::readJsonArray<unsigned char>(document_["bytes"], "bytes", path_); });
    EXPECT_EQ(bytes.rfind("Failed to match member \"bytes\" type in #/definitions/volume expected uint8 found Number "
                          "[ uint \"300\"] @ utils.cpp:",
                          0),
              0u)
        << bytes;
    // A list keeps order and repeats, while the set read from the same member in SetsOfStrings
    // merges the two "b".
    EXPECT_EQ(utils::getMemberOr<std::list<std::string>>(document_, "words", path_, {}),
              (std::list<std::string>{"b", "a", "b"}));
    EXPECT_NE(wrongType([&] {
                  utils::getMemberOr<std::list<std::string>>(document_, "mixed", path_, {});
              }).find("expected string found Number"),
              std::string::npos);
    const std::list<cli::tz::utc_datetime_t> when =
        utils::getMemberOr<std::list<cli::tz::utc_datetime_t>>(document_, "when", path_, {});
    ASSERT_EQ(when.size(), 1u);
    // 2020-01-01 is 18262 days after the epoch (50 * 365 plus 12 leap days), and 18262 * 86400 =
    // 1577836800.
    EXPECT_EQ(when.front().seconds, 1577836800);
    // 0.5 is accepted and the second element stops the read, so the message shows 1e300 as it is
    // written out.
    EXPECT_NE(wrongType([&] { utils::readJsonArray<float>(document_["floats"], "floats", path_); }).find("1e+300"),
              std::string::npos);
}

TEST_F(MemberReaders, SetsOfStrings) {
    const std::set<std::string> fallback{"x"};
    EXPECT_EQ(utils::getMemberOr<std::set<std::string>>(document_, "words", path_, fallback),
              (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(utils::getMemberOr<std::set<std::string>>(document_, "absent", path_, fallback), fallback);
    EXPECT_NE(wrongType([&] {
                  utils::getMemberOr<std::set<std::string>>(document_, "name", path_, fallback);
              }).find("expected array found String"),
              std::string::npos);
    // One element that is not a string refuses the whole array, even though "a" before it was
    // good.
    EXPECT_THROW(utils::jsonToStringSet(document_["mixed"], "mixed", path_), WrongTypeExceptionImpl);
}

TEST_F(MemberReaders, TextAndMandatoryMembers) {
    EXPECT_EQ(utils::getMemberAsTextOr(document_, "name", path_, "d"), "disk");
    EXPECT_EQ(utils::getMemberAsTextOr(document_, "absent", path_, "d"), "d");
    // Only strings are text: a number is refused rather than replaced by the default.
    EXPECT_NE(wrongType([&] { utils::getMemberAsTextOr(document_, "count", path_, "d"); }).find("expected string"),
              std::string::npos);
    EXPECT_EQ(utils::getMemberAsText(document_, "name", "#"), "disk");
    EXPECT_EQ(utils::findMemberOrThrow(document_, "count", path_).GetInt(), 7);
    // The lookup checks presence and leaves the type to its caller, so a null member is returned
    // rather than refused.
    EXPECT_TRUE(utils::findMemberOrThrow(document_, "nothing", path_).IsNull());
    try {
        utils::findMemberOrThrow(document_, "info", "#");
        FAIL() << "no exception";
    } catch (const MemberMissingExceptionImpl& e) {
        EXPECT_EQ(e.code, 2);
        EXPECT_EQ(e.message.rfind("Failed to locate member \"info\" in # @ utilsJson.cpp:", 0), 0u) << e.message;
    }
    // An absent member and a null one fail with different types: the lookup reports the first, the
    // text check the second.
    EXPECT_THROW(utils::getMemberAsText(document_, "version", "#"), MemberMissingExceptionImpl);
    EXPECT_THROW(utils::getMemberAsText(document_, "nothing", "#"), WrongTypeExceptionImpl);
}

// A value that is not an object has no members to look at.
TEST_F(MemberReaders, NonObjectsAreRefused) {
    EXPECT_NE(wrongType([&] {
                  // The default does not cover a parent of the wrong type: an array is refused
                  // instead of being treated as lacking "count".
                  utils::getMemberOr<int>(document_["list"], "count", path_, 1);
              }).find("expected object found Array"),
              std::string::npos);
    EXPECT_THROW(utils::findMemberOrThrow(document_["name"], "x", path_), WrongTypeExceptionImpl);
}

TEST(KeywordTables, IntegerFormatsAndTwoRowTables) {
    // Several keywords share a value: "integer" maps like "int32" to 2, "bigint" like "int64" to
    // 3, and "unint64" like "uint64" to 7.
    const struct {
        const char* keyword;
        int value;
    } formats[] = {{"int8", 0},   {"int16", 1},  {"int32", 2},   {"int64", 3},   {"uint8", 4}, {"uint16", 5},
                   {"uint32", 6}, {"uint64", 7}, {"unint64", 7}, {"integer", 2}, {"bigint", 3}};
    for (const auto& f : formats) EXPECT_EQ(utils::mapIntegerFormat(f.keyword, "#/p"), f.value) << f.keyword;
    try {
        // Keywords are case-sensitive, and the path goes into the message unchanged.
        utils::mapIntegerFormat("Int32", "#/definitions/a/format");
        FAIL() << "no exception";
    } catch (const UnmappedEnumException& e) {
        EXPECT_EQ(e.code, 3);
        EXPECT_EQ(e.message, "Invalid value \"Int32\" for #/definitions/a/format");
    }
    EXPECT_THROW(utils::mapIntegerFormat("", "#"), UnmappedEnumException);
    // Each row pairs the value to return with its keyword; an unlisted spelling throws instead of
    // giving a default.
    const utils::KeywordRow units[2] = {{0, "none"}, {1, "bytes"}};
    EXPECT_EQ(utils::mapKeyword("bytes", "#", units), 1);
    EXPECT_EQ(utils::mapKeyword("none", "#", units), 0);
    EXPECT_THROW(utils::mapKeyword("Bytes", "#", units), UnmappedEnumException);
    // 2^32 - 1 is the largest 32-bit unsigned value; a detour through a signed int would print -1.
    EXPECT_EQ(utils::uintToText(4294967295u), "4294967295");
}

class SchemaVersion : public ::testing::Test {
protected:
    // schemaVersion is shared by the whole process, so it is emptied after each test to keep one
    // version from leaking into the next.
    void TearDown() override { cli::schemaVersion.clear(); }
};

TEST_F(SchemaVersion, SplitKeepsEmptyParts) {
    cli::schemaVersion = "3..5";
    EXPECT_EQ(cli::splitSchemaVersion("."), (std::list<std::string>{"3", "", "5"}));
    cli::schemaVersion = "35";
    EXPECT_EQ(cli::splitSchemaVersion("."), (std::list<std::string>{"35"}));
    cli::schemaVersion = "4.0-beta";
    // Each character of the argument is a separator of its own: "4.0-beta" is cut at the dot and
    // at the hyphen. Taken as one string, ".-" does not occur in it and nothing would be split.
    EXPECT_EQ(cli::splitSchemaVersion(".-"), (std::list<std::string>{"4", "0", "beta"}));
}

}  // namespace
