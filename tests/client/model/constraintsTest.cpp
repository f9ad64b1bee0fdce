// Constrained scalar definitions: enumerations with their words, order,
// hints and errors, interned ranges with their hints and range errors, the
// boolean definition, and structural equality of constraints.
#include <gtest/gtest.h>

#include <functional>

#include "exceptions.h"
#include "modelTestSupport.h"

namespace cli {
namespace {

using test::messageOf;

// Short name for the scalar definition template. The tests build one from JSON schema text and
// read its public range_ and enumeration_, where null stands for no such constraint.
template <typename T>
using Def = SimpleTypeDefinition<T>;
using SizeInt = size::object_size_t<int>;
using SizeLong = size::object_size_t<long long>;
using SizeUint = size::object_size_t<unsigned int>;
using SizeDouble = size::object_size_t<double>;

using Constraints = test::UtcCLocaleTest;

// The range hint of a schema, or "<no range>".
template <typename T>
std::string hintOf(const char* schema) {
    // The definition is held in a local because the range is read through it; the null check comes
    // first since describeValueRange takes a reference.
    auto definition = test::makeDefinition<Def<T>>(schema);
    return definition->range_ == nullptr ? std::string("<no range>") : describeValueRange(*definition->range_);
}

// The usage of a definition's grammar for an option named n.
std::string usageOf(DefinitionBase& definition) {
    // Declared before the graph is built, so the context whose address is passed stays alive until
    // the usage text has been made.
    test::TestSession s;
    return test::usage(*definition.graph("n", test::terminal(), &s.context));
}

// ---- ranges ------------------------------------------------------------------------------

TEST_F(Constraints, RangeHintsPerValueType) {
    // A bound equal to the type's own limit counts as absent: -2147483648..10 on int reads "<less
    // than 10>", and 0..4294967295 on unsigned int leaves no range at all. An unusable bound is
    // dropped by itself, so minimum 1 with maximum 2.5 keeps "<larger than 1>", while a minimum
    // above the maximum drops both. Sizes over a signed type have a range even for "{}", because
    // their lower limit is 0 and not the type's negative one.
    const struct {
        const char* name;
        // A callable with no arguments lets rows for different value types share one column; the
        // definition is built only when the loop calls it.
        std::function<std::string()> run;
        const char* hint;
    } cases[] = {
        {"int, no bounds", [] { return hintOf<int>("{}"); }, "<no range>"},
        {"int 1..10", [] { return hintOf<int>(R"({"minimum":1,"maximum":10})"); }, "<1..10>"},
        {"int from 0", [] { return hintOf<int>(R"({"minimum":0})"); }, "<larger than 0>"},
        {"uint up to 100", [] { return hintOf<unsigned int>(R"({"maximum":100})"); }, "<less than 100>"},
        {"float up to 5", [] { return hintOf<float>(R"({"maximum":5})"); }, "<less than 5.00>"},
        {"int default minimum", [] { return hintOf<int>(R"({"minimum":-2147483648,"maximum":10})"); },
         "<less than 10>"},
        {"uint default bounds", [] { return hintOf<unsigned int>(R"({"minimum":0,"maximum":4294967295})"); },
         "<no range>"},
        {"double 0.5..2", [] { return hintOf<double>(R"({"minimum":0.5,"maximum":2})"); }, "<0.50..2.00>"},
        {"int8 -5..5", [] { return hintOf<signed char>(R"({"minimum":-5,"maximum":5})"); }, "<-5..5>"},
        {"uint64 from 1", [] { return hintOf<unsigned long long>(R"({"minimum":1})"); }, "<larger than 1>"},
        {"size of long long", [] { return hintOf<SizeLong>("{}"); }, "<0 .. 9223372036854775807 (8192.00P)>"},
        {"size of int 1K..1M", [] { return hintOf<SizeInt>(R"({"minimum":1024,"maximum":1048576})"); },
         "<1024 (1.00K) .. 1048576 (1.00M)>"},
        {"size of unsigned int", [] { return hintOf<SizeUint>("{}"); }, "<no range>"},
        {"size of unsigned int up to 1K", [] { return hintOf<SizeUint>(R"({"maximum":1024})"); },
         "<0 .. 1024 (1.00K)>"},
        {"minimum above maximum", [] { return hintOf<int>(R"({"minimum":10,"maximum":5})"); }, "<no range>"},
        {"maximum as text", [] { return hintOf<int>(R"({"maximum":"10"})"); }, "<no range>"},
        {"maximum with fraction", [] { return hintOf<int>(R"({"minimum":1,"maximum":2.5})"); }, "<larger than 1>"},
        {"maximum with exponent", [] { return hintOf<int>(R"({"maximum":10.0})"); }, "<no range>"},
        {"int8 bound beyond the type", [] { return hintOf<signed char>(R"({"maximum":300})"); }, "<no range>"},
        // A bound beyond the double range is held as infinity: out of range of either.
        {"double bound beyond the type", [] { return hintOf<double>(R"({"minimum":0.5,"maximum":10e308})"); },
         "<larger than 0.50>"},
        {"float bound beyond a double", [] { return hintOf<float>(R"({"minimum":-10e308,"maximum":5})"); },
         "<less than 5.00>"},
        {"date times", [] { return hintOf<tz::utc_datetime_t>(R"({"minimum":"1970-01-02T00:00:00Z"})"); },
         "<larger than 01/02/70 00:00:00>"},
    };
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the name tells
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.hint) << c.name;
}

// A bad bound does not make building the definition fail: it costs a warning in the trace and the
// type's default takes its place.
TEST_F(Constraints, UnusableBoundsAreTracedAndLeftAtTheirDefaults) {
    // The capture has to start before the definitions are built, because the warnings are written
    // during that step.
    test::TraceCapture trace;
    EXPECT_EQ(hintOf<int>(R"({"minimum":10,"maximum":5})"), "<no range>");
    // Only the textual maximum is dropped here; the numeric minimum 3 next to it still counts.
    EXPECT_EQ(hintOf<int>(R"({"maximum":"10","minimum":3})"), "<larger than 3>");
    EXPECT_EQ(hintOf<double>(R"({"minimum":2.5,"maximum":0.5})"), "<no range>");
    const std::string traced = trace.finish();
    // The pieces are matched separately: the first stops after the colon and the second starts at
    // the closing bracket, so the source line number between them is free to change. The bounds
    // are printed in the value type's own format, 10 for int but 2.50 for double.
    for (const char* line :
         {"[ WARN] (modelDefinitionsConstraints.cpp:",
          ") Ignoring range due to minimum (10) is larger than maximum (5) value in #/definitions/volume/properties/"
          "size\n",
          ". Failing back to default value for type.\n",
          ") Ignoring range due to minimum (2.50) is larger than maximum (0.50) value in "}) {
        EXPECT_NE(traced.find(line), std::string::npos) << line << " in:\n" << traced;
    }
}

// Interning means that equal ranges of one value type share an address, so comparing range_
// pointers is enough to compare ranges.
TEST_F(Constraints, EqualRangesAreOneInternedEntry) {
    auto a = test::makeDefinition<Def<int>>(R"({"minimum":1,"maximum":10})");
    // Key order, description and schema location differ from the first definition, and none of
    // them may influence which range entry is used.
    auto b =
        test::makeDefinition<Def<int>>(R"({"maximum":10,"minimum":1,"description":"other"})", "#/definitions/other");
    auto c = test::makeDefinition<Def<int>>(R"({"minimum":1,"maximum":11})");
    auto wide = test::makeDefinition<Def<long long>>(R"({"minimum":1,"maximum":10})");
    // Needed before the pointer comparisons: two null ranges would compare equal and prove
    // nothing.
    ASSERT_NE(a->range_, nullptr);
    EXPECT_EQ(a->range_, b->range_);
    EXPECT_NE(a->range_, c->range_);
    // The two pointers have different types, hence the casts. The bounds are 1..10 in both, yet
    // int and long long do not share an entry.
    EXPECT_NE(static_cast<const void*>(a->range_), static_cast<const void*>(wide->range_));
    EXPECT_EQ(a->clone()->isTheSame(a), true);
    // clone() returns a base pointer, so it is cast back to reach range_. The copy points at the
    // same interned entry.
    EXPECT_EQ(std::static_pointer_cast<Def<int>>(a->clone())->range_, a->range_);
}

// The second argument of parseValue and convertToServerFormat marks a filter value. With false the
// range is enforced, both ends included; with true the value is converted but not held against the
// range.
TEST_F(Constraints, ValuesAreCheckedAgainstTheRangeWhenTheRequestIsBuilt) {
    auto ranged = test::makeDefinition<Def<int>>(R"({"minimum":1,"maximum":10})");
    EXPECT_EQ(ranged->parseValue("10", false), 10);
    EXPECT_EQ(ranged->parseValue("1", false), 1);
    EXPECT_EQ(messageOf<OutOfRangeError>([&] { ranged->parseValue("11", false); }),
              "Value \"11\" is out of range <1..10>");
    // The same check is reached when the JSON is produced from already collected words, not just
    // by a direct parseValue call.
    EXPECT_EQ(messageOf<OutOfRangeError>([&] { test::jsonOf(*ranged, {"0"}); }), "Value \"0\" is out of range <1..10>");
    // As a filter value 11 passes although the range ends at 10; the next two lines show the same
    // split for convertToServerFormat.
    EXPECT_EQ(ranged->parseValue("11", true), 11);
    EXPECT_EQ(ranged->convertToServerFormat("11", true), "11");
    EXPECT_THROW(ranged->convertToServerFormat("11", false), OutOfRangeError);
    // The converter's error comes before any range check.
    EXPECT_EQ(messageOf<ConversionError>([&] { ranged->parseValue("eleven", false); }),
              "Failed to convert \"eleven\" to 32-bit signed integer");
    // The description spells the range as "1 to 10" where the hint has "<1..10>"; the argument
    // chooses singular or plural.
    EXPECT_EQ(ranged->formatDescription(false), "32-bit signed integer (1 to 10)");
    EXPECT_EQ(ranged->formatDescription(true), "32-bit signed integers (1 to 10)");
    EXPECT_EQ(usageOf(*ranged), " -n <1..10>");
    // Null here, because a range is constraint enough; a definition with neither range nor
    // enumeration returns something else, as the enumeration test below shows.
    EXPECT_EQ(ranged->resolve(), nullptr);

    // With one bound given, the description fills in the type's limit for the other, -2147483648
    // here, whereas the hint leaves it out.
    auto capped = test::makeDefinition<Def<int>>(R"({"maximum":10})");
    EXPECT_EQ(capped->formatDescription(false), "32-bit signed integer (-2147483648 to 10)");
    EXPECT_EQ(usageOf(*capped), " -n <less than 10>");

    // The missing minimum must be the lowest float. std::numeric_limits<float>::min() is a small
    // positive number, and as a lower bound it would refuse both -1 and 0.
    auto floating = test::makeDefinition<Def<float>>(R"({"maximum":5})");
    EXPECT_EQ(floating->parseValue("-1", false), -1.0f);
    EXPECT_EQ(floating->parseValue("0", false), 0.0f);
    EXPECT_THROW(floating->parseValue("5.5", false), OutOfRangeError);

    // A size over a signed type refuses negative sizes by its default range.
    auto sized = test::makeDefinition<Def<SizeInt>>("{}");
    EXPECT_EQ(sized->resolve(), nullptr);
    // 2147483647 divided by 1024 three times is just under 2, and the expected text is 1.99G, so
    // the fraction is not rounded up to 2.00G.
    EXPECT_EQ(usageOf(*sized), " -n <0 .. 2147483647 (1.99G)>");
    EXPECT_EQ(messageOf<OutOfRangeError>([&] { sized->parseValue("-1", false); }),
              "Value \"-1\" is out of range <0 .. 2147483647 (1.99G)>");
    // The unit is resolved before sending: 2K is 2 * 1024, and the server gets the plain number
    // 2048.
    EXPECT_EQ(test::valuesOf(*sized, {"2K"}), test::words({"2048"}));
    EXPECT_EQ(sized->formatDescription(false), "size (0 to 2147483647 (1.99G))");
}

TEST_F(Constraints, DateTimeRangesCompareMicroseconds) {
    // The lower bound lies 500 microseconds into the second, so a comparison in whole seconds or
    // milliseconds could not tell the values below apart.
    auto ranged = test::makeDefinition<Def<tz::utc_datetime_t>>(
        R"({"minimum":"2024-01-01T00:00:00.000500Z","maximum":"2024-01-01T00:00:01Z"})");
    ASSERT_NE(ranged->range_, nullptr);
    // .0004 is 400 microseconds, below the minimum of 500, although both lie in the same
    // millisecond.
    EXPECT_THROW(ranged->parseValue("2024-01-01T00:00:00.0004Z", false), OutOfRangeError);
    // Exactly the minimum, which is still allowed; the fraction survives parsing as 500
    // microseconds.
    EXPECT_EQ(ranged->parseValue("2024-01-01T00:00:00.0005Z", false).microseconds, 500u);
    // One microsecond past the maximum is already refused.
    EXPECT_THROW(ranged->parseValue("2024-01-01T00:00:01.000001Z", false), OutOfRangeError);
    // Without a maximum the range has no calendar end: it is told by its hint.
    auto from = test::makeDefinition<Def<tz::utc_datetime_t>>(R"({"minimum":"1970-01-02T00:00:00Z"})");
    EXPECT_EQ(from->formatDescription(false), "date time <larger than 01/02/70 00:00:00>");
}

// ---- enumerations -------------------------------------------------------------------------

TEST_F(Constraints, EnumerationsKeepSchemaOrder) {
    // The list is deliberately unsorted, so that words, descriptions and usage can be seen to
    // follow the schema and not the numeric order.
    auto numbers = test::makeDefinition<Def<int>>(R"({"enum":[3,1,2]})");
    ASSERT_NE(numbers->enumeration_, nullptr);
    EXPECT_EQ(numbers->enumeration_->valueTexts_, (std::list<std::string>{"3", "1", "2"}));
    EXPECT_EQ(numbers->formatDescription(false), "enumerated value (3, 1, 2)");
    EXPECT_EQ(numbers->formatDescription(true), "enumerated values (3, 1, 2)");
    EXPECT_EQ(usageOf(*numbers), " -n { 3 | 1 | 2 }");
    EXPECT_EQ(numbers->parseValue("1", false), 1);
    // Several values become a JSON array in the order given by the caller, not in the order of the
    // enumeration.
    EXPECT_EQ(test::jsonOf(*numbers, {"2", "3"}), "[2,3]");
    // An unlisted number ends in a plain runtime error from the mapping; string enumerations
    // report a ConversionError naming the allowed values instead.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { numbers->parseValue("7", false); }), "Failed to map enumeration");

    // Repeated values are kept in the word list, they are not merged.
    auto duplicates = test::makeDefinition<Def<int>>(R"({"enum":[1,2,1]})");
    EXPECT_EQ(duplicates->enumeration_->valueTexts_, (std::list<std::string>{"1", "2", "1"}));
    // Compared by address, since both entries hold 1 and equal values would not show which one was
    // found. The lookup returns a reference to the first match.
    EXPECT_EQ(&duplicates->enumeration_->mapValue("1"), &duplicates->enumeration_->values_.front());

    // A missing and an empty enum are treated alike: no enumeration object, and without bounds
    // resolve() is not null.
    for (const char* none : {"{}", R"({"enum":[]})"}) {
        auto plain = test::makeDefinition<Def<int>>(none);
        EXPECT_EQ(plain->enumeration_, nullptr) << none;
        EXPECT_NE(plain->resolve(), nullptr) << none;
    }
    // An empty enumeration with bounds: ranged.
    auto ranged = test::makeDefinition<Def<int>>(R"({"enum":[],"minimum":0})");
    EXPECT_EQ(ranged->resolve(), nullptr);
    EXPECT_EQ(usageOf(*ranged), " -n <larger than 0>");

    // Three ways to be wrong for an 8-bit integer: a number that does not fit, text in place of a
    // number, and no array at all. A listed 300 throws, while a maximum of 300 on the same type is
    // just ignored.
    for (const char* bad : {R"({"enum":[300]})", R"({"enum":["1"]})", R"({"enum":1})"}) {
        EXPECT_THROW(test::makeDefinition<Def<signed char>>(bad), WrongTypeExceptionImpl) << bad;
    }
}

// A listed number beyond what a double holds (held as infinity) is a value
// of no type, as such a bound is no bound: it is left out, whatever the
// type, and the values left make the enumeration.
TEST_F(Constraints, ANumberBeyondADoubleListedIsLeftOut) {
    // 10e308 is above the largest double, about 1.8e308, so both outer entries are held as
    // infinities and only the 2 remains.
    const char* const listed = R"({"enum":[10e308,2,-10e308]})";
    // The remaining 2 takes the form of its type: two decimals for floating types, a bare number
    // for integers and sizes.
    EXPECT_EQ(test::makeDefinition<Def<double>>(listed)->enumeration_->valueTexts_, (std::list<std::string>{"2.00"}));
    EXPECT_EQ(test::makeDefinition<Def<float>>(listed)->enumeration_->valueTexts_, (std::list<std::string>{"2.00"}));
    EXPECT_EQ(test::makeDefinition<Def<int>>(listed)->enumeration_->valueTexts_, (std::list<std::string>{"2"}));
    EXPECT_EQ(test::makeDefinition<Def<SizeUint>>(listed)->enumeration_->valueTexts_, (std::list<std::string>{"2"}));
    // None left: no enumeration.
    auto none = test::makeDefinition<Def<double>>(R"({"enum":[10e308]})");
    // Once the list is empty, the result is the same as for a schema with an empty enum.
    EXPECT_EQ(none->enumeration_, nullptr);
    // A value of another type is still the schema's fault.
    EXPECT_THROW(test::makeDefinition<Def<double>>(R"({"enum":[10e308,"two"]})"), WrongTypeExceptionImpl);
}

// When both constraints are present, parsing, usage and description go by the enumeration alone: 1
// is accepted although the minimum is 2.
TEST_F(Constraints, AnEnumerationDecidesAloneWithoutRangeCheck) {
    auto both = test::makeDefinition<Def<int>>(R"({"enum":[1,2,3],"minimum":2})");
    EXPECT_EQ(both->parseValue("1", false), 1);
    EXPECT_EQ(usageOf(*both), " -n { 1 | 2 | 3 }");
    EXPECT_EQ(both->formatDescription(false), "enumerated value (1, 2, 3)");
    // The range is still stored, so a non-null range_ does not mean that it is applied.
    EXPECT_NE(both->range_, nullptr);
}

TEST_F(Constraints, SizeWordsCarryTheirUnit) {
    auto sizes = test::makeDefinition<Def<SizeUint>>(R"({"enum":[512,2048]})");
    // 512 is below 1024 and has no unit text; 2048 / 1024 gives the 2.00K.
    EXPECT_EQ(sizes->enumeration_->valueTexts_, (std::list<std::string>{"512", "2048 (2.00K)"}));
    test::TestSession s;
    // An empty name gives a grammar for the bare value, so the words below are parsed without a
    // leading option.
    ParseNodePtr node = sizes->graph("", test::terminal(), &s.context);
    EXPECT_EQ(test::parseName(*node, {"2048 (2.00k)"}), "done");
    // Typing is case-insensitive, but what is stored is the listed spelling: 2.00k went in and
    // 2.00K comes out. The exact word is what the later conversion to a server value needs.
    EXPECT_EQ(test::values(*s.context.root, sizes->instanceNumber_), test::words({"2048 (2.00K)"}));
    // The unit text is for the user only; the word maps back to the plain number.
    EXPECT_EQ(test::valuesOf(*sizes, {"2048 (2.00K)"}), test::words({"2048"}));
    // A filter value has to equal the word exactly.
    EXPECT_THROW(sizes->convertToServerFormat("2048 (2.00k)", true), std::runtime_error);
}

// With two decimals, 0.5 and 0.504 would both read 0.50 and a typed word could not pick one. In
// that case the words switch to a longer form, including 0.5 itself, which is no longer written
// 0.50.
TEST_F(Constraints, FloatingValuesWithOneTwoDecimalTextStayApart) {
    auto close = test::makeDefinition<Def<double>>(R"({"enum":[0.5,1.25,0.504]})");
    EXPECT_EQ(close->enumeration_->valueTexts_, (std::list<std::string>{"0.5", "1.25", "0.504"}));
    EXPECT_EQ(close->parseValue("0.504", false), 0.504);
    EXPECT_EQ(close->parseValue("0.5", false), 0.5);
    test::TestSession s;
    ParseNodePtr node = close->graph("", test::terminal(), &s.context);
    // Both words are parsed into the same session, so their values add up under one definition and
    // come out together in typing order.
    EXPECT_EQ(test::parseName(*node, {"0.504"}), "done");
    EXPECT_EQ(test::parseName(*node, {"0.5"}), "done");
    EXPECT_EQ(test::jsonOf(*close, test::values(*s.context.root, close->instanceNumber_)), "[0.504,0.5]");

    // Equal values keep one two-decimal word.
    auto equal = test::makeDefinition<Def<float>>(R"({"enum":[0.5,0.5,2]})");
    EXPECT_EQ(equal->enumeration_->valueTexts_, (std::list<std::string>{"0.50", "0.50", "2.00"}));
    // Floats that differ only far behind the point.
    auto fine = test::makeDefinition<Def<float>>(R"({"enum":[1.0000001,1.0000002]})");
    const std::list<std::string>& words = fine->enumeration_->valueTexts_;
    EXPECT_NE(words.front(), words.back());
    // Parsing the word must give back exactly the stored float, not merely something close to it.
    EXPECT_EQ(fine->parseValue(words.back(), false), fine->enumeration_->values_.back());
}

TEST_F(Constraints, StringEnumerations) {
    // Listed as b, a on purpose: usage keeps the schema order, while error and description texts
    // show the values quoted and sorted as "a", "b".
    auto texts = test::makeDefinition<Def<std::string>>(R"({"enum":["b","a"],"x-added_value":{"2.0":["a"]}})");
    EXPECT_EQ(texts->parseValue("a", false), "a");
    // parseValue matches strings by exact case, so A is not taken for a.
    EXPECT_EQ(messageOf<ConversionError>([&] { texts->parseValue("A", false); }),
              "Failed to convert \"A\" to enumerated value (\"a\", \"b\")");
    EXPECT_EQ(texts->parseValue("a", true), "a");
    EXPECT_EQ(texts->formatDescription(false), "enumerated value (\"a\", \"b\")");
    EXPECT_EQ(texts->formatDescription(true), "enumerated values (\"a\", \"b\")");
    EXPECT_EQ(usageOf(*texts), " -n { b | a }");
    EXPECT_EQ(texts->convertToServerFormat("b", false), "b");
    ASSERT_NE(texts->valueVersionData(), nullptr);
    // One version, 2.0, is noted as adding values.
    EXPECT_EQ(texts->valueVersionData()->added.size(), 1u);

    auto free = test::makeDefinition<Def<std::string>>("{}");
    // A string with no enumeration has no range to fall back on, so building its grammar throws
    // instead of giving a hint.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { usageOf(*free); }), "Range is not supported for strings (graph)");
    EXPECT_EQ(free->valueVersionData(), nullptr);
}

// The boolean definition uses its own fixed words and takes neither enum nor minimum from the
// schema: although the enum lists only true, false is accepted too.
TEST_F(Constraints, TheBooleanDefinition) {
    auto flag = test::makeDefinition<Def<bool>>(R"({"enum":[true],"minimum":1})");
    ASSERT_NE(flag->enumeration_, nullptr);
    EXPECT_EQ(flag->range_, nullptr);
    EXPECT_EQ(flag->resolve(), nullptr);
    // The accepted input is wider than the usage words: 1 is not shown there but converts to true,
    // while a shortened y is refused.
    EXPECT_TRUE(flag->parseValue("1", false));
    EXPECT_FALSE(flag->parseValue("false", true));
    EXPECT_THROW(flag->parseValue("y", false), ConversionError);
    EXPECT_EQ(flag->formatDescription(true), "booleans");
    EXPECT_EQ(flag->valueVersionData(), nullptr);
    EXPECT_EQ(usageOf(*flag), " -n { yes | true | no | false }");
    test::TestSession s;
    ParseNodePtr node = flag->graph("n", test::terminal(), &s.context);
    // The grammar accepts T for true, and the stored word must convert to a JSON boolean.
    EXPECT_EQ(test::parseName(*node, {"-n", "T"}), "done");
    // A single value is written bare, without the array that several values get.
    EXPECT_EQ(test::jsonOf(*flag, test::values(*s.context.root, flag->instanceNumber_)), "true");
}

TEST_F(Constraints, VersionNotesOfEnumerationValues) {
    // Without version notes in the schema the pointer is null, even though an enumeration exists.
    EXPECT_EQ(test::makeDefinition<Def<int>>(R"({"enum":[1,2]})")->valueVersionData(), nullptr);
    auto noted = test::makeDefinition<Def<int>>(R"({"enum":[1,2],"x-deprecated_value":{"3.0":["2"]}})");
    // Called through the base class, which does not know the value type, to show that the notes
    // can be reached without it.
    const SimpleTypeDefinitionWithConstraints& holder = *noted;
    ASSERT_NE(holder.valueVersionData(), nullptr);
    // Same address, so the notes are not copied: they belong to the enumeration, and the pointer
    // is good only as long as that lives.
    EXPECT_EQ(holder.valueVersionData(), &noted->enumeration_->valueVersionData_);
    // Only its allocator is used. It owns the memory behind the JSON, so the document has to
    // outlive the conversion to text.
    rapidjson::Document out;
    test::TestSession s;
    ParseNodePtr node = noted->graph("", test::terminal(), &s.context);
    // The schema lists values under a version; the grammar turns that round and puts the version
    // on the keyword. Only 2 is listed under 3.0, so the keyword 1 carries no version member.
    EXPECT_EQ(test::jsonText(node->getJson(out.GetAllocator())),
              R"({"type":"choice","helpHidden":true,"oneOf":[{"type":"keyword","name":"1","caseSensitive":false},)"
              R"({"type":"keyword","name":"2","caseSensitive":false,"version":{"x-deprecated":"3.0"}}]})");
}

// ---- structural equality -------------------------------------------------------------------

TEST_F(Constraints, EqualityComparesConstraints) {
    // Numeric enumerations are equal only with the same values in the same order. String
    // enumerations compare as sets: a, b equals b, a, a. Date times compare as instants, so 01:00
    // at offset +01:00 equals 00:00 UTC. A difference in value type or description alone is enough
    // to make two definitions unequal.
    const struct {
        const char* name;
        std::shared_ptr<DefinitionBase> a;
        std::shared_ptr<DefinitionBase> b;
        bool same;
    } cases[] = {
        {"numeric order matters", test::makeDefinition<Def<int>>(R"({"enum":[1,2]})"),
         test::makeDefinition<Def<int>>(R"({"enum":[2,1]})"), false},
        {"numeric same values", test::makeDefinition<Def<int>>(R"({"enum":[1,2]})"),
         test::makeDefinition<Def<int>>(R"({"enum":[1,2]})"), true},
        {"string order does not", test::makeDefinition<Def<std::string>>(R"({"enum":["a","b"]})"),
         test::makeDefinition<Def<std::string>>(R"({"enum":["b","a","a"]})"), true},
        {"one without enumeration", test::makeDefinition<Def<int>>(R"({"enum":[1],"minimum":0})"),
         test::makeDefinition<Def<int>>(R"({"minimum":0})"), false},
        {"ranges from two schemas", test::makeDefinition<Def<int>>(R"({"minimum":0,"maximum":9})"),
         test::makeDefinition<Def<int>>(R"({"maximum":9,"minimum":0})"), true},
        {"other range", test::makeDefinition<Def<int>>(R"({"minimum":0})"),
         test::makeDefinition<Def<int>>(R"({"minimum":1})"), false},
        {"other type", test::makeDefinition<Def<int>>(R"({"minimum":0})"),
         test::makeDefinition<Def<long long>>(R"({"minimum":0})"), false},
        {"other base", test::makeDefinition<Def<int>>(R"({"minimum":0})"),
         test::makeDefinition<Def<int>>(R"({"minimum":0,"description":"x"})"), false},
        {"booleans", test::makeDefinition<Def<bool>>("{}"), test::makeDefinition<Def<bool>>("{}"), true},
        {"date times by value", test::makeDefinition<Def<tz::utc_datetime_t>>(R"({"enum":["2024-01-01T00:00:00Z"]})"),
         test::makeDefinition<Def<tz::utc_datetime_t>>(R"({"enum":["2024-01-01T01:00:00+01:00"]})"), true},
    };
    for (const auto& c : cases) {
        // Checked in both directions, because a comparison that looks only at its own side's
        // constraints could pass one way and fail the other, as with an enumeration present on one
        // side only.
        EXPECT_EQ(c.a->isTheSame(c.b), c.same) << c.name;
        EXPECT_EQ(c.b->isTheSame(c.a), c.same) << c.name;
    }
    auto original = test::makeDefinition<Def<int>>(R"({"enum":[1,2]})");
    auto copy = std::static_pointer_cast<Def<int>>(original->clone());
    EXPECT_TRUE(copy->isTheSame(original));
    // Parsed values are looked up by instance number, so a clone needs its own to keep its values
    // apart from the original's; equality leaves that number out.
    EXPECT_NE(copy->instanceNumber_, original->instanceNumber_);
    // The enumeration is shared between the copies, so a change made through one would show in the
    // other.
    EXPECT_EQ(copy->enumeration_, original->enumeration_);
}

}  // namespace
}  // namespace cli
