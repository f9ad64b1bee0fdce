// Per-type conversions: typed text, JSON values, display and server texts.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <locale.h>
#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "src/exceptionJson.h"
#include "src/exceptions.h"
#include "src/utils.h"

#include "client/values/threadLocale.h"

namespace {

using cli::ConversionError;
using cli::OutOfRangeError;
using cli::WrongTypeExceptionImpl;

using cli::test::ThreadLocale;

// Pins down how texts, JSON values and typed values convert into one another, and which exception
// each refusal raises. The text cases run as tables: outcome turns one conversion into a string,
// either the server text of the value or the exception's class and message, and runTable compares
// it with a string built by hand or by conv and range. The JSON cases parse into a document held
// by the fixture and mostly compare the start of the error message. Tests that depend on a locale
// set it through a local ThreadLocale and assert its ok() before relying on it.
std::string conversionText(const std::string& value, const std::string& type) {
    return "Failed to convert \"" + value + "\" to " + type;
}

// The bounds come with their angle brackets, as in <0..255>, so none are added here.
std::string rangeText(const std::string& value, const std::string& range) {
    return "Value \"" + value + "\" is out of range " + range;
}

// Runs fromString<T> and describes the outcome: "= <display>", or the
// exception's class and message.
template <typename T>
std::string outcome(const std::string& text) {
    // Two separate handlers put the exception's class into the result, so the right message under
    // the wrong class still fails a row. Any other exception leaves the function and fails the
    // test.
    try {
        const T value = cli::utils::fromString<T>(text);
        // Showing the value as server text makes a row cover reading and writing together: "1.5e3"
        // has to come back as "1500". The display text would not do, since it rounds floating
        // values to two decimals.
        return "= " + cli::utils::toServerString<T>(value);
    } catch (const OutOfRangeError& e) {
        // Both classes carry code 3, so callers can tell them apart only by class and message.
        EXPECT_EQ(e.code, 3);
        return "range: " + e.message;
    } catch (const ConversionError& e) {
        EXPECT_EQ(e.code, 3);
        return "conversion: " + e.message;
    }
}

struct TextCase {
    // A C string ends at its first NUL byte, so a text with an embedded NUL cannot be a row here.
    const char* text;
    std::string expected;  // "= value" or the exception
};

// T cannot be deduced from the table, so each caller names it. EXPECT lets the rows after a
// mismatch still run, and the brackets around the text make blanks at its ends visible.
template <typename T>
void runTable(const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) EXPECT_EQ(outcome<T>(c.text), c.expected) << "text [" << c.text << "]";
}

// The prefix here and in range has to match the one outcome writes for the same exception class.
std::string conv(const char* text, const char* type) { return "conversion: " + conversionText(text, type); }
std::string range(const char* text, const char* bounds) { return "range: " + rangeText(text, bounds); }

TEST(FromString, BooleansAcceptOnlyTheSixWordsExactly) {
    // Case counts and blanks are not trimmed. "2" is refused too, so a boolean is not read as a
    // number that is true when nonzero.
    runTable<bool>({
        {"yes", "= true"},
        {"true", "= true"},
        {"1", "= true"},
        {"no", "= false"},
        {"false", "= false"},
        {"0", "= false"},
        {"Yes", conv("Yes", "boolean")},
        {"TRUE", conv("TRUE", "boolean")},
        {"", conv("", "boolean")},
        {" yes", conv(" yes", "boolean")},
        {"yes ", conv("yes ", "boolean")},
        {"2", conv("2", "boolean")},
    });
}

// The reader's accept rules: one optional sign, decimal digits only, nothing
// around them.
TEST(FromString, Int32FollowsTheStrictNumberRules) {
    const char* t = "32-bit signed integer";
    // Each limit is tested from both sides: 2147483647 is accepted and 2147483648 is refused, as a
    // conversion error and not as a range error. "-0" reads as 0 here, while the unsigned types
    // refuse it.
    runTable<int>({
        {"5", "= 5"},
        {"+5", "= 5"},
        {"-5", "= -5"},
        {"05", "= 5"},
        {"-0", "= 0"},
        {"2147483647", "= 2147483647"},
        {"-2147483648", "= -2147483648"},
        {" 5", conv(" 5", t)},
        {"5 ", conv("5 ", t)},
        {"\t5", conv("\t5", t)},
        {"0x10", conv("0x10", t)},
        {"1e3", conv("1e3", t)},
        {"1,000", conv("1,000", t)},
        {"1.0", conv("1.0", t)},
        {"", conv("", t)},
        {"+", conv("+", t)},
        {"-", conv("-", t)},
        {"+-5", conv("+-5", t)},
        {"--5", conv("--5", t)},
        {"2147483648", conv("2147483648", t)},
        {"-2147483649", conv("-2147483649", t)},
    });
}

// The same rules hold for every integer type, each error naming its own type.
template <typename T>
class IntegerRules : public ::testing::Test {};
using IntegerTypes = ::testing::Types<signed char, short, int, long long, unsigned char, unsigned short, unsigned int,
                                      unsigned long long>;
// The test below runs once for each listed type. Signed and unsigned types share its texts, so a
// plain negative number is missing there: "-5" is a value for the one kind and a range error for
// the other.
TYPED_TEST_SUITE(IntegerRules, IntegerTypes);

TYPED_TEST(IntegerRules, SignDigitsAndNothingElse) {
    const std::string type = cli::utils::typeName<TypeParam>(false);
    // The values stay small enough for the 8-bit types.
    runTable<TypeParam>({{"5", "= 5"}, {"+5", "= 5"}, {"007", "= 7"}});
    // Texts such as "-" and "5-" must be conversion errors for the unsigned types as well; a minus
    // sign alone does not make a range error.
    for (const char* refused : {" 5", "5 ", "\t5", "5\n", "0x10", "1e3", "1,000", "1.0", "", "+", "-", "+-5", "5-",
                                "five", "\xef\xbc\x95" /* fullwidth five */}) {
        EXPECT_EQ(outcome<TypeParam>(refused), conv(refused, type.c_str())) << "text [" << refused << "]";
    }
}

TEST(FromString, NarrowSignedTypesRefuseValuesOutsideTheirRangeAsConversionErrors) {
    // Cut down to eight bits, 200 would become -56 and 40000 would become 64. These rows show that
    // the range is checked on the full value before it is narrowed.
    runTable<signed char>({
        {"5", "= 5"},
        {"-128", "= -128"},
        {"127", "= 127"},
        {"+7", "= 7"},
        {"128", conv("128", "8-bit signed integer")},
        {"200", conv("200", "8-bit signed integer")},
        {"-129", conv("-129", "8-bit signed integer")},
        {"40000", conv("40000", "8-bit signed integer")},
    });
    // "0x7f" would fit as 127; it is refused for its form, not for its size.
    runTable<short>({
        {"+7", "= 7"},
        {"-32768", "= -32768"},
        {"32767", "= 32767"},
        {"32768", conv("32768", "16-bit signed integer")},
        {"0x7f", conv("0x7f", "16-bit signed integer")},
    });
    runTable<long long>({
        {"9223372036854775807", "= 9223372036854775807"},
        {"-9223372036854775808", "= -9223372036854775808"},
        {"9223372036854775808", conv("9223372036854775808", "64-bit signed integer")},
    });
}

TEST(FromString, UnsignedTypesRefuseNegativeValuesAsOutOfRange) {
    // 256 and 2147483648 mark the border between the two errors: the first still fits a 32-bit
    // signed integer and is out of range, the second is one above the largest such integer and is
    // a conversion error. "-0" is refused for its sign, although its value would fit.
    runTable<unsigned char>({
        {"0", "= 0"},
        {"255", "= 255"},
        {"+1", "= 1"},
        {"-0", range("-0", "<0..255>")},
        {"256", range("256", "<0..255>")},
        {"-1", range("-1", "<0..255>")},
        {"2147483648", conv("2147483648", "8-bit unsigned integer")},
        {"1.0", conv("1.0", "8-bit unsigned integer")},
    });
    runTable<unsigned short>({
        {"65535", "= 65535"},
        {"65536", range("65536", "<0..65535>")},
        {"-1", range("-1", "<0..65535>")},
        {"-0", range("-0", "<0..65535>")},
    });
    // For this type the border lies at 64 bits: 4294967296 is out of range, and
    // 9223372036854775808, one above the largest 64-bit signed integer, is a conversion error.
    // "-abc" shows that the text must be a number before its sign counts.
    runTable<unsigned int>({
        {"4294967295", "= 4294967295"},
        {"4294967296", range("4294967296", "<0..4294967295>")},
        {"-1", range("-1", "<0..4294967295>")},
        {"-0", range("-0", "<0..4294967295>")},
        {"-abc", conv("-abc", "32-bit unsigned integer")},
        {"9223372036854775808", conv("9223372036854775808", "32-bit unsigned integer")},
    });
    // The reader alone would wrap "-1" to 18446744073709551615.
    runTable<unsigned long long>({
        {"18446744073709551615", "= 18446744073709551615"},
        {"+1", "= 1"},
        {"-0", range("-0", "<0..18446744073709551615>")},
        {"-1", range("-1", "<0..18446744073709551615>")},
        {"-18446744073709551615", range("-18446744073709551615", "<0..18446744073709551615>")},
        {"18446744073709551616", conv("18446744073709551616", "64-bit unsigned integer")},
        {" 1", conv(" 1", "64-bit unsigned integer")},
    });
}

TEST(FromString, FloatingTypesTakeTheClassicFormsAndTheSpecialWords) {
    const char* d = "double precision floating point number";
    // Infinity is taken only as a word: "1e400" is refused instead of becoming infinite, while
    // 1.7976931348623157e308, the largest double, is still read. Hexadecimal forms are refused,
    // although strtod would take them.
    runTable<double>({
        {"1.5e3", "= 1500"},
        {"1.5E+3", "= 1500"},
        {"+1.5", "= 1.5"},
        {".5", "= 0.5"},
        {"5.", "= 5"},
        {"-2.25", "= -2.25"},
        {"1.7976931348623157e308", "= 1.7976931348623157e+308"},
        {"inf", "= inf"},
        {"-INF", "= -inf"},
        {"Infinity", "= inf"},
        {"nan", "= nan"},
        {"NaN", "= nan"},
        {"nan(123)", "= nan"},
        {"1e", conv("1e", d)},
        {"1e+", conv("1e+", d)},
        {"1,5", conv("1,5", d)},
        {" 1.5", conv(" 1.5", d)},
        {"1.5 ", conv("1.5 ", d)},
        {"0x1p3", conv("0x1p3", d)},
        {"1e400", conv("1e400", d)},
        {"", conv("", d)},
        {"1.000,5", conv("1.000,5", d)},
    });
    const char* f = "single precision floating point number";
    // The largest float is about 3.4e38, so 1e39 is an ordinary double but no float. It has to be
    // refused, not narrowed to infinity.
    runTable<float>({
        {"1.5", "= 1.5"},
        {"1e38", "= 1e+38"},
        {"-inf", "= -inf"},
        {"1e39", conv("1e39", f)},
        {"-1e39", conv("-1e39", f)},
        {"1e", conv("1e", f)},
    });
}

TEST(FromString, ReadsWithAPointUnderALocaleWithADecimalComma) {
    ThreadLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok());
    EXPECT_EQ(cli::utils::fromString<double>("2.5"), 2.5);
    // In this locale the comma is the decimal sign, so a reader that followed the locale would
    // take this as 2.5.
    EXPECT_THROW(cli::utils::fromString<double>("2,5"), ConversionError);
    // German grouping would make this one thousand; an integer takes no separators.
    EXPECT_THROW(cli::utils::fromString<int>("1.000"), ConversionError);
}

TEST(Texts, BooleansAndIntegers) {
    EXPECT_EQ(cli::utils::toString<bool>(true), "yes");
    EXPECT_EQ(cli::utils::toString<bool>(false), "no");
    // Booleans have two spellings: yes and no for display, true and false for the server.
    EXPECT_EQ(cli::utils::toServerString<bool>(true), "true");
    EXPECT_EQ(cli::utils::toServerString<bool>(false), "false");
    // The 8-bit types are character types in C++, and a stream would write them as characters, so
    // their digits are checked explicitly.
    EXPECT_EQ(cli::utils::toString<signed char>(-5), "-5");
    EXPECT_EQ(cli::utils::toString<unsigned char>(255), "255");
    EXPECT_EQ(cli::utils::toString<short>(-32768), "-32768");
    // The smallest value has no positive counterpart in its type, so a writer that simply negates
    // it would overflow.
    EXPECT_EQ(cli::utils::toString<long long>(std::numeric_limits<long long>::min()), "-9223372036854775808");
    EXPECT_EQ(cli::utils::toServerString<unsigned long long>(std::numeric_limits<unsigned long long>::max()),
              "18446744073709551615");
    // No grouping, whatever the locale.
    ThreadLocale american("en_US.UTF-8");
    // Without this stop, a locale that is not installed would let the grouping checks pass without
    // testing anything.
    ASSERT_TRUE(american.ok());
    EXPECT_EQ(cli::utils::toString<int>(1234567), "1234567");
    EXPECT_EQ(cli::utils::toServerString<unsigned int>(4294967295u), "4294967295");
}

TEST(Texts, DisplayOfFloatingValuesHasTwoDecimalsInTheUsersLocale) {
    EXPECT_EQ(cli::utils::toString<double>(2.5), "2.50");
    // 0.125 is exact in binary and lies halfway between 0.12 and 0.13; the tie goes to the even
    // digit. The double nearest to -1.005 is slightly smaller in magnitude, so the next case gives
    // -1.00.
    EXPECT_EQ(cli::utils::toString<float>(0.125f), "0.12");
    EXPECT_EQ(cli::utils::toString<double>(-1.005), "-1.00");
    ThreadLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok());
    EXPECT_EQ(cli::utils::toString<double>(2.5), "2,50");
    // The decimal sign follows the locale but the grouping does not: the text is not "1.536,50".
    EXPECT_EQ(cli::utils::toString<float>(1536.5f), "1536,50");
}

TEST(Texts, DisplayOfLargeMagnitudesKeepsEveryDigit) {
    const std::string shown = cli::utils::toString<double>(1e300);
    // 1e300 has 301 digits before the point, and ".00" adds three characters. The test stops on a
    // mismatch because the substr calls below rely on the length.
    ASSERT_EQ(shown.size(), 301u + 3u);
    EXPECT_EQ(shown.substr(0, 3), "100");
    EXPECT_EQ(shown.substr(shown.size() - 3), ".00");
    EXPECT_EQ(std::strtod(shown.c_str(), nullptr), 1e300);
    const std::string largest = cli::utils::toString<double>(-DBL_MAX);
    // One character for the sign, 309 digits before the point and three for ".00".
    EXPECT_EQ(largest.size(), 1u + 309u + 3u);
    EXPECT_EQ(std::strtod(largest.c_str(), nullptr), -DBL_MAX);
}

// The server receives the shortest text that reads back to the very same value,
// with a point under every locale.
TEST(Texts, ServerTextOfFloatingValuesRoundTripsExactly) {
    ThreadLocale german("de_DE.UTF-8");
    ASSERT_TRUE(german.ok());
    EXPECT_EQ(cli::utils::toServerString<double>(2.5), "2.5");
    EXPECT_EQ(cli::utils::toServerString<double>(0.1), "0.1");
    // Sixteen digits are enough here to read back the same double.
    EXPECT_EQ(cli::utils::toServerString<double>(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(cli::utils::toServerString<double>(1536.125), "1536.125");
    EXPECT_EQ(cli::utils::toServerString<double>(100.0), "100");
    EXPECT_EQ(cli::utils::toServerString<double>(1e300), "1e+300");
    // Widened to double, 0.1f would need 0.10000000149011612, so the shortest text has to be found
    // for the float itself.
    EXPECT_EQ(cli::utils::toServerString<float>(0.1f), "0.1");
    EXPECT_EQ(cli::utils::toServerString<float>(1.5e-3f), "0.0015");

    // Under the German locale strtod would stop at the point, so the texts are read back through a
    // separate C locale object. It belongs to this test and is released at the end.
    locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(classic, static_cast<locale_t>(0));
    // The list covers values where digits are easily lost: 1e-310 and 5e-324 are subnormal, -0.0
    // differs from zero only in its sign, and 9007199254740993 is 2^53 + 1, which is stored as
    // 9007199254740992.
    const double values[] = {0.1,
                             1.0 / 3.0,
                             2.0 / 3.0,
                             1e-310,
                             5e-324,
                             DBL_MAX,
                             -DBL_MAX,
                             123456789.0123456,
                             -0.0,
                             0.30000000000000004,
                             9007199254740993.0,
                             1.2345678901234567e-200};
    for (const double value : values) {
        const std::string text = cli::utils::toServerString<double>(value);
        EXPECT_EQ(text.find(','), std::string::npos) << text;
        const double back = strtod_l(text.c_str(), nullptr, classic);
        // The bytes are compared because == treats -0.0 and 0.0 as equal and would miss a lost
        // sign.
        EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    }
    // 16777217 is 2^24 + 1, which a float stores as 16777216. No zero is listed, so == is enough
    // below.
    const float floats[] = {0.1f, 1.0f / 3.0f, FLT_MAX, FLT_MIN, 16777217.0f};
    for (const float value : floats) {
        const std::string text = cli::utils::toServerString<float>(value);
        EXPECT_EQ(strtof_l(text.c_str(), nullptr, classic), value) << text;
    }
    freelocale(classic);
}

TEST(Texts, EscapeJson) {
    // The literal is split because "e" is a hexadecimal digit and would otherwise become part of
    // the \x01 escape.
    EXPECT_EQ(cli::utils::escapeJson("a\"b\\c\nd\x01"
                                     "e"),
              "a\\\"b\\\\c\\nd\\u0001e");
    // 0x1F is the last control character that gets an escape, with upper-case digits; 0x7F passes
    // through unchanged.
    EXPECT_EQ(cli::utils::escapeJson("\b\t\f\r\x1f\x7f"), "\\b\\t\\f\\r\\u001F\x7f");
    // The length is given explicitly, since a string built from the literal alone would be empty.
    EXPECT_EQ(cli::utils::escapeJson(std::string("\0", 1)), "\\u0000");
    EXPECT_EQ(cli::utils::escapeJson("\xc3\xa9/"), "\xc3\xa9/");  // UTF-8 and the slash stay
    EXPECT_EQ(cli::utils::nullText(), "null");
    EXPECT_EQ(cli::utils::wrongDataText(), "(wrong data)");
    EXPECT_EQ(cli::utils::wrongDataTextQuoted(), "\"(wrong data)\"");
}

TEST(TypeNames, PluralAndSingular) {
    EXPECT_EQ(cli::utils::typeName<bool>(true), "booleans");
    EXPECT_EQ(cli::utils::typeName<signed char>(false), "8-bit signed integer");
    EXPECT_EQ(cli::utils::typeName<unsigned short>(true), "16-bit unsigned integers");
    EXPECT_EQ(cli::utils::typeName<float>(false), "single precision floating point number");
    EXPECT_EQ(cli::utils::typeName<double>(true), "double precision floating point numbers");
    EXPECT_EQ(cli::utils::typeName<std::string>(false), "string");
    // The plural flag leaves this name unchanged.
    EXPECT_EQ(cli::utils::typeName<cli::tz::utc_datetime_t>(true), "date time");
    EXPECT_EQ(cli::utils::typeName<cli::tz::utc_abbreviated_time_t>(false), "time of day");
    // The traits have to give the same texts as the free functions.
    EXPECT_EQ(cli::ValueTraits<unsigned int>::typeName(false), "32-bit unsigned integer");
    EXPECT_EQ(cli::ValueTraits<double>::toServerString(0.5), "0.5");
}

// ---- JSON ----------------------------------------------------------------------

class FromJson : public ::testing::Test {
protected:
    // The elements of a JSON array text.
    const rapidjson::Value& parse(const char* json) {
        // The returned reference is the fixture's own document, so another call changes what
        // earlier references show. Finish with the values of one text before parsing the next.
        document_.Parse(json);
        // ASSERT cannot be used in a function that returns a value, so a parse error is recorded
        // and the test goes on.
        EXPECT_FALSE(document_.HasParseError()) << json;
        return document_;
    }

    // Gives the message of the refusal. "no error" matches none of the expected prefixes, so a
    // value accepted by mistake fails the comparison, and an exception of another class escapes
    // and fails the test.
    template <typename T>
    std::string error(const rapidjson::Value& value) {
        try {
            cli::utils::fromJson<T>(value, "member", "#/definitions/x");
        } catch (const WrongTypeExceptionImpl& e) {
            // A wrong JSON type has code 2, while the text conversions above use 3.
            EXPECT_EQ(e.code, 2);
            return e.message;
        }
        return "no error";
    }

    rapidjson::Document document_;
};

TEST_F(FromJson, IntegersMustBeIntegerNumbersOfTheirRange) {
    const rapidjson::Value& v = parse("[5, -1, 256, 5.0, null, \"5\", true, 4294967296, 18446744073709551615, -129]");
    EXPECT_EQ(cli::utils::fromJson<int>(v[0], "m", "p"), 5);
    EXPECT_EQ(cli::utils::fromJson<unsigned char>(v[0], "m", "p"), 5);
    EXPECT_EQ(cli::utils::fromJson<long long>(v[7], "m", "p"), 4294967296LL);
    EXPECT_EQ(cli::utils::fromJson<unsigned long long>(v[8], "m", "p"), 18446744073709551615ULL);
    EXPECT_EQ(cli::utils::fromJson<short>(v[1], "m", "p"), -1);

    const std::string prefix = "Failed to match member \"member\" type in #/definitions/x expected ";
    // rfind with position 0 tests whether the message starts with the text. What follows is a
    // place in the source, which may move, so it is left open.
    EXPECT_EQ(error<int>(v[4]).rfind(prefix + "int32 found Null @ utils.cpp:", 0), 0u) << error<int>(v[4]);
    // 5.0 is refused although it is whole: the parser holds it as a double, and an integer has to
    // be written as one.
    EXPECT_EQ(error<int>(v[3]).rfind(prefix + "int32 found Number [ double \"5\"] @ ", 0), 0u) << error<int>(v[3]);
    EXPECT_EQ(error<int>(v[5]).rfind(prefix + "int32 found String [ \"5\" ] @ ", 0), 0u);
    EXPECT_EQ(error<bool>(v[0]).rfind(prefix + "boolean found Number [ uint \"5\"] @ ", 0), 0u);
    EXPECT_EQ(error<unsigned int>(v[7]).rfind(prefix + "uint32 found Number [ uint64 \"4294967296\"] @ ", 0), 0u);
    EXPECT_EQ(error<long long>(v[8]).rfind(prefix + "int64 found Number", 0), 0u);
    EXPECT_EQ(error<signed char>(v[9]).rfind(prefix + "int8 found Number [ int \"-129\"] @ ", 0), 0u);

    // A negative number is of the wrong type for an unsigned type; one above the
    // narrower bound is out of range, reported at another place.
    const std::string negative = error<unsigned char>(v[1]);
    const std::string tooLarge = error<unsigned char>(v[2]);
    EXPECT_EQ(negative.rfind(prefix + "uint8 found Number [ int \"-1\"] @ utils.cpp:", 0), 0u) << negative;
    EXPECT_EQ(tooLarge.rfind(prefix + "uint8 found Number [ uint \"256\"] @ utils.cpp:", 0), 0u) << tooLarge;
    // The part from "@" on names the place of the throw, and it must differ, since two separate
    // checks refuse these values.
    EXPECT_NE(negative.substr(negative.find('@')), tooLarge.substr(tooLarge.find('@')));
    // Cut down to sixteen bits, 65536 would become 0. This parse replaces the array behind v, so
    // it comes last.
    EXPECT_NE(error<unsigned short>(parse("[65536]")[0]).find("uint16 found"), std::string::npos);
}

TEST_F(FromJson, FloatingAndText) {
    const rapidjson::Value& v = parse("[1.5, 18446744073709551615, -7, 1e300, \"a\\u0000b\", true, null]");
    EXPECT_EQ(cli::utils::fromJson<double>(v[0], "m", "p"), 1.5);
    // 2^64 - 1 is no double; the value and the expected literal both round to 2^64.
    EXPECT_EQ(cli::utils::fromJson<double>(v[1], "m", "p"), 18446744073709551615.0);
    EXPECT_EQ(cli::utils::fromJson<double>(v[2], "m", "p"), -7.0);
    EXPECT_EQ(cli::utils::fromJson<float>(v[0], "m", "p"), 1.5f);
    // A float cannot hold 1e300: refused, not turned into infinity.
    EXPECT_NE(error<float>(v[3]).find("expected double found Number [ double \"1e+300\"]"), std::string::npos)
        << error<float>(v[3]);
    EXPECT_NE(error<double>(v[4]).find("expected double found String"), std::string::npos);

    EXPECT_EQ(cli::utils::jsonToString(v[4], "m", "p"), std::string("a\0b", 3));  // whole, the NUL kept
    EXPECT_EQ(cli::utils::fromJson<std::string>(v[4], "m", "p"), std::string("a\0b", 3));
    try {
        // With an empty path the message drops "in <path>" and puts a colon after "type".
        cli::utils::jsonToString(v[5], "flag", "");
        // Without this line the test would pass if nothing were thrown.
        FAIL() << "no exception";
    } catch (const WrongTypeExceptionImpl& e) {
        EXPECT_EQ(
            std::string(e.message).rfind("Failed to match member \"flag\" type: expected string found True @ ", 0), 0u)
            << e.message;
    }
    EXPECT_THROW(cli::utils::jsonToString(v[6], "m", "p"), WrongTypeExceptionImpl);
    EXPECT_THROW(cli::utils::fromJson<bool>(v[6], "m", "p"), WrongTypeExceptionImpl);
    EXPECT_TRUE(cli::utils::fromJson<bool>(v[5], "m", "p"));
}

// A number beyond the double range, which the parse holds as infinity, is
// no value of a double or a float: refused as a float refuses 1e300.
TEST_F(FromJson, NumbersBeyondTheDoubleRangeAreRefused) {
    // 10e308 is 1e309, above the largest double of about 1.8e308.
    const rapidjson::Value& v = parse("[10e308, -10e308]");
    for (const rapidjson::Value& number : v.GetArray()) {
        // Confirms the premise: the refusals below mean something only if the parser really
        // delivered infinity.
        ASSERT_TRUE(std::isinf(number.GetDouble()));
        const std::string found =
            std::string("expected double found Number [ double \"") + (number.GetDouble() > 0 ? "inf" : "-inf") + "\"]";
        EXPECT_NE(error<double>(number).find(found), std::string::npos) << error<double>(number);
        EXPECT_NE(error<float>(number).find(found), std::string::npos) << error<float>(number);
    }
}

TEST_F(FromJson, DateTimesAndTimesOfDay) {
    const rapidjson::Value& v = parse("[\"2020-01-01T00:00:00Z\", \"10:30:15\", \"2020-13-01\", 5]");
    const cli::tz::utc_datetime_t when = cli::utils::fromJson<cli::tz::utc_datetime_t>(v[0], "m", "p");
    // 18262 days of 86400 seconds lie between the start of 1970 and that of 2020.
    EXPECT_EQ(when.seconds, 1577836800);
    EXPECT_EQ(when.microseconds, 0u);
    const cli::tz::utc_abbreviated_time_t time = cli::utils::fromJson<cli::tz::utc_abbreviated_time_t>(v[1], "m", "p");
    // The remainder drops whole days, so only the time of day is checked: 36000 + 1800 + 15 =
    // 37815.
    EXPECT_EQ(time.seconds % 86400, 10 * 3600 + 30 * 60 + 15);
    // A month of 13 is still a JSON string, so it gets past the type check and fails as a
    // conversion; the number 5 already fails on its type.
    EXPECT_THROW(cli::utils::fromJson<cli::tz::utc_datetime_t>(v[2], "m", "p"), ConversionError);
    EXPECT_THROW(cli::utils::fromJson<cli::tz::utc_datetime_t>(v[3], "m", "p"), WrongTypeExceptionImpl);
}

TEST(UrlEncode, UnreservedBytesStayEverythingElseIsEncoded) {
    const struct {
        const char* text;
        const char* encoded;
    } cases[] = {
        {"A-z_0.9~*", "A-z_0.9~*"}, {"a b&c=d", "a%20b%26c%3dd"},    {"/", "%2f"},
        {"\xc3\xa9", "%c3%a9"},     {"%+?#\x7f", "%25%2b%3f%23%7f"}, {"", ""},
    };
    // Encoding works byte by byte with lower-case digits, so a two-byte UTF-8 character gives two
    // groups. A blank becomes %20, not a plus sign, and a percent sign is encoded itself.
    for (const auto& c : cases) EXPECT_EQ(cli::utils::urlEncode(c.text), c.encoded) << c.text;
}

}  // namespace
