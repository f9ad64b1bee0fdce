// The scalar definitions without constraints over the 24 value types: request
// JSON and server texts, the walk of reply values, form parts, grammars with
// the clear option, descriptions, and the twin that resolving gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "exceptions.h"
#include "modelTestSupport.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"

namespace cli {
namespace {

using test::jsonOf;
using test::makeTwin;
using test::messageOf;
using test::valuesOf;

using SimpleTypes = test::UtcCLocaleTest;

using TextRun = std::function<std::string()>;

// ---- resolving to the unconstrained twin ---------------------------------------------

TEST_F(SimpleTypes, ADefinitionWithoutConstraintsResolvesToItsTwin) {
    // resolve() returns a replacement, or null when the definition stays as it is. The schema here
    // sets a description and nullability, which describe the value without limiting it, so a
    // replacement is expected.
    auto constrained = test::makeDefinition<SimpleTypeDefinition<int>>(R"({"description":"Count","x-nullable":true})");
    auto twin = constrained->resolve();
    ASSERT_NE(twin, nullptr);
    EXPECT_NE(dynamic_cast<UnconstraintedSimpleTypeDefinition<int>*>(twin.get()), nullptr);
    // The twin must not pass for a SimpleTypeDefinition, or the casts could not tell the two kinds
    // apart.
    EXPECT_EQ(dynamic_cast<SimpleTypeDefinition<int>*>(twin.get()), nullptr);
    // Parsed values are looked up by instance number, so the twin needs one of its own to keep its
    // values apart from those of the definition it came from.
    EXPECT_NE(twin->instanceNumber_, constrained->instanceNumber_);
    EXPECT_EQ(*twin->description_, "Count");
    EXPECT_TRUE(twin->nullable_);
    // A twin has nothing further to resolve to, so resolving ends after one step.
    EXPECT_EQ(twin->resolve(), nullptr);
    // The twin takes a constrained definition of its type with the same base
    // for its equal; the constrained one never takes the twin.
    EXPECT_TRUE(twin->isTheSame(constrained));
    EXPECT_FALSE(constrained->isTheSame(twin));
    // The same schema over another value type is not equal, even though both are signed integers.
    EXPECT_FALSE(twin->isTheSame(makeTwin<long long>(R"({"description":"Count","x-nullable":true})")));

    const struct {
        const char* schema;
        bool replaced;
    } strings[] = {{"{}", true},
                   {R"({"enum":[]})", true},
                   {R"({"enum":["a"]})", false},
                   {R"({"minimum":1})", true}};  // a text has no range
    // An empty enum constrains nothing and still gives a twin, while a single allowed word keeps
    // the constrained definition.
    for (const auto& c : strings) {
        EXPECT_EQ(test::makeDefinition<SimpleTypeDefinition<std::string>>(c.schema)->resolve() != nullptr, c.replaced)
            << c.schema;
    }
    // Boolean definitions have no twin even for an empty schema, which is why the boolean cases in
    // these tests use SimpleTypeDefinition<bool> directly.
    EXPECT_EQ(test::makeDefinition<SimpleTypeDefinition<bool>>("{}")->resolve(), nullptr);
}

TEST_F(SimpleTypes, ClonesHaveTheirOwnNumbersAndValues) {
    auto twin = makeTwin<int>();
    auto first = twin->clone();
    auto second = twin->clone();
    EXPECT_NE(first->instanceNumber_, second->instanceNumber_);
    EXPECT_NE(dynamic_cast<UnconstraintedSimpleTypeDefinition<int>*>(first.get()), nullptr);
    // Equality looks past the instance number: the clones differ in it and are still the same
    // definition.
    EXPECT_TRUE(first->isTheSame(second));
    // The value is stored under the number of the first clone. The second one reads the same scope
    // and must find nothing.
    test::StoredValues stored(*first, {"5"});
    EXPECT_EQ(first->getValues(stored.scope()).size(), 1u);
    EXPECT_TRUE(second->getValues(stored.scope()).empty());
}

// ---- request JSON ----------------------------------------------------------------------

TEST_F(SimpleTypes, RequestJsonOfEveryValueType) {
    const std::string null = nullValueMarker;
    // The value type is a template argument, so it cannot be a column of the table. Each case
    // wraps its call in a callable that returns text, and the loop below runs them and names the
    // one that fails.
    const struct {
        const char* name;
        TextRun run;
        const char* json;
    } cases[] = {
        {"nothing", [] { return jsonOf(*makeTwin<int>(), {}); }, "<absent>"},
        {"int", [] { return jsonOf(*makeTwin<int>(), {"42"}); }, "42"},
        {"two ints",
         [] {
             // One value is written bare and several become an array, without the schema saying
             // so.
             return jsonOf(*makeTwin<int>(), {"1", "2"});
         },
         "[1,2]"},
        {"cleared", [&] { return jsonOf(*makeTwin<int>(), {null}); }, "null"},
        {"cleared among",
         [&] {
             // A cleared value among others keeps its place as a null element. It neither drops
             // out nor clears the whole list.
             return jsonOf(*makeTwin<int>(), {"1", null, "3"});
         },
         "[1,null,3]"},
        {"string", [] { return jsonOf(*makeTwin<std::string>(), {"a \"b\"\\c"}); }, R"("a \"b\"\\c")"},
        {"cleared string", [&] { return jsonOf(*makeTwin<std::string>(), {null}); }, "null"},
        {"boolean",
         [] {
             // The words of the command line become JSON booleans, not strings.
             return jsonOf(*test::makeDefinition<SimpleTypeDefinition<bool>>("{}"), {"yes", "no"});
         },
         "[true,false]"},
        {"int8", [] { return jsonOf(*makeTwin<signed char>(), {"-128"}); }, "-128"},
        {"int16", [] { return jsonOf(*makeTwin<short>(), {"-32768"}); }, "-32768"},
        {"int64", [] { return jsonOf(*makeTwin<long long>(), {"-9223372036854775808"}); }, "-9223372036854775808"},
        {"uint8", [] { return jsonOf(*makeTwin<unsigned char>(), {"255"}); }, "255"},
        {"uint16", [] { return jsonOf(*makeTwin<unsigned short>(), {"65535"}); }, "65535"},
        {"uint32", [] { return jsonOf(*makeTwin<unsigned int>(), {"4294967295"}); }, "4294967295"},
        {"uint64", [] { return jsonOf(*makeTwin<unsigned long long>(), {"18446744073709551615"}); },
         "18446744073709551615"},
        {"float", [] { return jsonOf(*makeTwin<float>(), {"0.1"}); }, "0.10000000149011612"},
        {"double", [] { return jsonOf(*makeTwin<double>(), {"2.5"}); }, "2.5"},
        {"size of uint32",
         [] {
             // The suffixes count in powers of 1024 and in either case: 1K is 1024 and 2m is 2 *
             // 1024 * 1024 = 2097152.
             return jsonOf(*makeTwin<size::object_size_t<unsigned int>>(), {"1K", "2m"});
         },
         "[1024,2097152]"},
        {"size of uint8", [] { return jsonOf(*makeTwin<size::object_size_t<unsigned char>>(), {"255B"}); }, "255"},
        {"size of double", [] { return jsonOf(*makeTwin<size::object_size_t<double>>(), {"1.5K"}); }, "1536.0"},
        {"size of float",
         [] {
             // The size is built from a float directly, with no text to read. Widening 0.1f to
             // double shows the float's real value, 0.10000000149011612, the same digits that the
             // plain float case gives.
             rapidjson::Document out;
             return test::jsonText(toJsonValue(size::object_size_t<float>{0.1f}, out.GetAllocator()));
         },
         "0.10000000149011612"},
        {"date time", [] { return jsonOf(*makeTwin<tz::utc_datetime_t>(), {"2024-02-03T04:05:06Z"}); },
         R"("2024-02-03T04:05:06Z")"},
        {"time of day", [] { return jsonOf(*makeTwin<tz::utc_abbreviated_time_t>(), {"10:30"}); }, R"("10:30Z")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.json) << c.name;
}

TEST_F(SimpleTypes, UnreadableValuesAreSyntaxErrorsOfTheCommand) {
    // The type of the exception tells two failures apart: text that is no number gives
    // ConversionError, and a number that does not fit gives OutOfRangeError with the bounds, as
    // for 256 against <0..255>. For sizes the message names "size" and not the number type beneath
    // it.
    const struct {
        const char* name;
        TextRun run;
        const char* message;
    } cases[] = {
        {"int", [] { return messageOf<ConversionError>([] { jsonOf(*makeTwin<int>(), {"ten"}); }); },
         "Failed to convert \"ten\" to 32-bit signed integer"},
        {"uint8", [] { return messageOf<OutOfRangeError>([] { jsonOf(*makeTwin<unsigned char>(), {"256"}); }); },
         "Value \"256\" is out of range <0..255>"},
        {"size",
         [] { return messageOf<ConversionError>([] { valuesOf(*makeTwin<size::object_size_t<int>>(), {"1X"}); }); },
         "Failed to convert \"1X\" to size"},
        {"boolean",
         [] {
             return messageOf<ConversionError>(
                 [] { jsonOf(*test::makeDefinition<SimpleTypeDefinition<bool>>("{}"), {"maybe"}); });
         },
         "Failed to convert \"maybe\" to boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.message) << c.name;
}

// ---- server texts ------------------------------------------------------------------------

TEST_F(SimpleTypes, ServerTextsForPathsAndQueries) {
    // These texts are rebuilt from the value read, not copied from the input: "007" becomes 7,
    // "1K" becomes 1024 and "yes" becomes true. A float keeps its short form here, 0.1, where
    // request JSON writes the widened digits.
    const struct {
        const char* name;
        TextRun run;
        const char* text;
    } cases[] = {
        {"int", [] { return valuesOf(*makeTwin<int>(), {"007"}).at(0); }, "7"},
        {"size", [] { return valuesOf(*makeTwin<size::object_size_t<long long>>(), {"1K"}).at(0); }, "1024"},
        // The raw text: a URL or query is no JSON string.
        {"string", [] { return valuesOf(*makeTwin<std::string>(), {"a\\b \"c\""}).at(0); }, "a\\b \"c\""},
        {"boolean", [] { return valuesOf(*test::makeDefinition<SimpleTypeDefinition<bool>>("{}"), {"yes"}).at(0); },
         "true"},
        {"double", [] { return makeTwin<double>()->convertToServerFormat("2.5", false); }, "2.5"},
        {"float", [] { return makeTwin<float>()->convertToServerFormat("0.1", false); }, "0.1"},
        {"date time",
         [] { return makeTwin<tz::utc_datetime_t>()->convertToServerFormat("2024-02-03T04:05:06Z", false); },
         "2024-02-03T04:05:06Z"},
        {"uint64", [] { return makeTwin<unsigned long long>()->convertToServerFormat("18446744073709551615", false); },
         "18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.text) << c.name;
    // No values give an empty list, not an entry with empty text.
    EXPECT_TRUE(valuesOf(*makeTwin<int>(), {}).empty());
    // Repeated values are kept, each in its place.
    EXPECT_EQ(valuesOf(*makeTwin<int>(), {"1", "1"}), test::words({"1", "1"}));
}

TEST_F(SimpleTypes, AClearedValueIsRefusedInPathsQueriesAndForms) {
    // The marker stands for a JSON null, which paths, queries and forms have no way to write.
    // Passing it on would send its raw bytes to the server, so it has to end in an exception.
    const std::string null = nullValueMarker;
    // One marker behind an ordinary value is enough to refuse the whole list, and the message
    // shows it as "null" without the bytes that follow the word.
    EXPECT_EQ(messageOf<SyntaxException>([&] {
                  valuesOf(*makeTwin<std::string>(), {"a", null});
              }),
              "Invalid value \"null\" for string");
    EXPECT_EQ(messageOf<SyntaxException>([&] { valuesOf(*makeTwin<int>(), {null}); }),
              "Invalid value \"null\" for 32-bit signed integer");
    auto twin = makeTwin<std::string>();
    test::StoredValues stored(*twin, {null});
    // The refusal comes from getForm itself, before there is a part to read.
    EXPECT_THROW(twin->getForm("name", stored.scope()), SyntaxException);
}

// ---- form parts --------------------------------------------------------------------------

std::string readPart(HttpFormDataSourceBase& part) {
    std::string out;
    // The buffer is far smaller than a part, so the content comes in several pieces and the part
    // has to keep its position between calls.
    char buffer[7];
    for (;;) {
        const std::size_t got = part.read(buffer, sizeof(buffer));
        out.append(buffer, got);
        // A short read marks the end. Content whose length is a multiple of 7 needs one more call
        // that returns 0: 14 bytes are read as 7, 7 and 0.
        if (got < sizeof(buffer)) break;
    }
    return out;
}

TEST_F(SimpleTypes, FormPartsJoinTheValuesPercentEncoded) {
    // The name is repeated for each value and the pairs are joined by "&". Inside a value "&" and
    // "=" have to be encoded, or "a&n=b" would read as two values of n. Encoding works byte by
    // byte with lowercase hex digits, so the two UTF-8 bytes of "é" give %c3%a9.
    const struct {
        std::vector<std::string> values;
        const char* body;
    } cases[] = {
        {{"5"}, "n=5"},
        {{"5", "7"}, "n=5&n=7"},
        {{"a&n=b", "c d/é"}, "n=a%26n%3db&n=c%20d%2f%c3%a9"},
    };
    auto twin = makeTwin<std::string>();
    for (const auto& c : cases) {
        test::StoredValues stored(*twin, c.values);
        auto part = twin->getForm("n", stored.scope());
        ASSERT_NE(part, nullptr);
        EXPECT_FALSE(part->isFile());
        const std::string content = readPart(*part);
        // size() must count everything that read() delivers, including the text around the name
        // that stands before the body.
        EXPECT_EQ(static_cast<std::int64_t>(content.size()), part->size());
        EXPECT_NE(content.find("name=\"n\""), std::string::npos) << content;
        // The body is compared at the end of the content, so nothing may follow it.
        EXPECT_EQ(content.substr(content.size() - std::strlen(c.body)), c.body) << content;
    }
    // Without values there is no part at all: a null pointer, which callers have to check before
    // they read.
    test::StoredValues none(*twin, {});
    EXPECT_EQ(twin->getForm("n", none.scope()), nullptr);
    auto sizeTwin = makeTwin<size::object_size_t<int>>();
    test::StoredValues k(*sizeTwin, {"2K"});
    const std::string content = readPart(*sizeTwin->getForm("s", k.scope()));
    // Form values go through the same conversion as the other server texts, so 2K arrives as 2 *
    // 1024.
    EXPECT_EQ(content.substr(content.size() - 6), "s=2048");
}

// ---- reply walks ---------------------------------------------------------------------------

template <typename T>
std::vector<std::string> observed(const char* json) {
    rapidjson::Document reply;
    reply.Parse(json);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only
    // in functions that return void.
    EXPECT_FALSE(reply.HasParseError()) << json;
    test::RecordingObserver observer;
    // The observer gets this path along with the value. The trace test below looks for the same
    // path in its message.
    makeTwin<T>()->observe("#/volume/size", reply, observer);
    return observer.events;
}

TEST_F(SimpleTypes, ReplyValuesReachTheObserverTyped) {
    using V = std::vector<std::string>;
    // An event is the kind of callback and its value. Integers of every width arrive as signed or
    // unsigned, and floats widened to double. Date times count seconds from 1970: one day and 1.5
    // seconds are 86400 + 1.5 = 86401.5. A time of day is placed on a fixed day, so 00:01:00Z
    // gives that day's midnight, 1475884800, plus 60. A value of the wrong JSON type or out of
    // range, such as 2147483648 for an int, gives just "wrong".
    const struct {
        const char* name;
        std::function<V()> run;
        V events;
    } cases[] = {
        {"int", [] { return observed<int>("-5"); }, {"signed:-5"}},
        {"int8", [] { return observed<signed char>("-128"); }, {"signed:-128"}},
        {"int64", [] { return observed<long long>("-9223372036854775808"); }, {"signed:-9223372036854775808"}},
        {"uint8", [] { return observed<unsigned char>("255"); }, {"unsigned:255"}},
        {"uint64",
         [] { return observed<unsigned long long>("18446744073709551615"); },
         {"unsigned:18446744073709551615"}},
        {"float", [] { return observed<float>("0.1"); }, {"double:0.10000000149011612"}},
        {"double", [] { return observed<double>("0.1"); }, {"double:0.10000000000000001"}},
        {"string", [] { return observed<std::string>(R"("x y")"); }, {"string:x y"}},
        {"size of int", [] { return observed<size::object_size_t<int>>("2048"); }, {"signed size:2048"}},
        {"size of uint8", [] { return observed<size::object_size_t<unsigned char>>("200"); }, {"unsigned size:200"}},
        {"size of float",
         [] { return observed<size::object_size_t<float>>("0.1"); },
         {"double size:0.10000000149011612"}},
        {"size of double", [] { return observed<size::object_size_t<double>>("1.5"); }, {"double size:1.5"}},
        {"date time",
         [] { return observed<tz::utc_datetime_t>(R"("1970-01-02T00:00:01.5Z")"); },
         {"date time:86401.500000"}},
        {"time of day",
         [] { return observed<tz::utc_abbreviated_time_t>(R"("00:01:00Z")"); },
         {"time of day:1475884860"}},
        // Wrong data is reported, never the value.
        {"int fraction", [] { return observed<int>("1.5"); }, {"wrong"}},
        {"int as text", [] { return observed<int>(R"("7")"); }, {"wrong"}},
        {"int null", [] { return observed<int>("null"); }, {"wrong"}},
        {"int beyond", [] { return observed<int>("2147483648"); }, {"wrong"}},
        {"uint8 beyond", [] { return observed<unsigned char>("256"); }, {"wrong"}},
        {"uint negative", [] { return observed<unsigned int>("-1"); }, {"wrong"}},
        {"string number", [] { return observed<std::string>("5"); }, {"wrong"}},
        {"string boolean", [] { return observed<std::string>("true"); }, {"wrong"}},
        {"size of uint8 beyond", [] { return observed<size::object_size_t<unsigned char>>("256"); }, {"wrong"}},
        {"date time garbage", [] { return observed<tz::utc_datetime_t>(R"("yesterday")"); }, {"wrong"}},
        {"date time number", [] { return observed<tz::utc_datetime_t>("5"); }, {"wrong"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.events) << c.name;

    rapidjson::Document reply;
    // Booleans are walked through the constrained class, as they have no twin, and so cannot use
    // the helper above.
    reply.Parse("true");
    test::RecordingObserver observer;
    test::makeDefinition<SimpleTypeDefinition<bool>>("{}")->observe("#/b", reply, observer);
    EXPECT_EQ(observer.events, std::vector<std::string>{"bool:true"});
}

TEST_F(SimpleTypes, WrongReplyDataIsTracedAtError) {
    // The capture has to start before the walk, since the error is traced while the value is
    // observed.
    test::TraceCapture trace;
    EXPECT_EQ(observed<int>(R"("7")"), std::vector<std::string>{"wrong"});
    const std::string traced = trace.finish();
    // The source file is matched but the line number after the colon is not, so code there can
    // move without breaking this test.
    EXPECT_NE(traced.find("[ERROR] (modelDefinitionBase.cpp:"), std::string::npos) << traced;
    // The message has to name the path of the member, the expected type and the type found, which
    // is what a user needs to locate bad data in a reply.
    EXPECT_NE(traced.find("Failed to match member \"#/volume/size\" type in " + std::string(test::testPath) +
                          " expected int32 found String"),
              std::string::npos)
        << traced;
}

// ---- grammars ------------------------------------------------------------------------------

TEST_F(SimpleTypes, ANullablePropertyOffersTheClearOption) {
    test::TestSession s;
    // Nullability adds the second option. The description and the version note are there to show
    // which of the two options receives them.
    auto twin = makeTwin<int>(R"({"x-nullable":true,"description":"Limit.","x-added":"2.0"})");
    ParseNodePtr node = twin->graph("limit", test::terminal(), &s.context);
    EXPECT_EQ(test::usage(*node), " { -limit <value> | -clear_limit }");
    EXPECT_EQ(test::parseName(*node, {"-limit", "5"}), "done");
    // Option names match in any case, so the upper case form has to reach the same node.
    EXPECT_EQ(test::parseName(*node, {"-CLEAR_LIMIT"}), "done");
    // Both parses store under the instance number of the twin and in the order of the calls, so
    // the marker follows the 5. Passing it through c_str() loses nothing only because the marker
    // holds no zero byte, which the last test checks.
    EXPECT_EQ(test::values(*s.context.root, twin->instanceNumber_), test::words({"5", nullValueMarker.c_str()}));
    // The stored values go straight into the request: the marker left by the clear option comes
    // out as a JSON null.
    EXPECT_EQ(test::jsonOf(*twin, test::values(*s.context.root, twin->instanceNumber_)), "[5,null]");

    auto* choice = dynamic_cast<AbstractChoice*>(node.get());
    ASSERT_NE(choice, nullptr);
    // The count is asserted before the alternatives are indexed. The value option comes first and
    // the clear option second.
    ASSERT_EQ(choice->alternatives.size(), 2u);
    auto* value = dynamic_cast<AbstractFlag*>(choice->alternatives[0].get());
    auto* clear = dynamic_cast<AbstractPropertyFlag*>(choice->alternatives[1].get());
    ASSERT_TRUE(value != nullptr && clear != nullptr);
    EXPECT_EQ(*value->description, "Limit.");
    EXPECT_TRUE(value->hasValue);
    // The clear option takes no argument of its own; naming it is enough to store the marker.
    EXPECT_FALSE(clear->hasValue);
    // The clear option describes itself by the property name and does not repeat the schema's
    // description, but it does carry the version note.
    EXPECT_EQ(*clear->description, "Set limit value to null.");
    EXPECT_EQ(*clear->versionNotes.added, "2.0");

    // graphValueOnly leaves out the clear option even for a nullable definition.
    EXPECT_EQ(test::usage(*twin->graphValueOnly("limit", test::terminal(), &s.context)), " -limit <value>");
    // With an empty name the value loses its flag and becomes a bare argument. The clear option
    // still needs a flag and is left with the prefix alone, "-clear_", and its description has two
    // spaces where the name would stand.
    ParseNodePtr bare = twin->graph("", test::terminal(), &s.context);
    EXPECT_EQ(test::usage(*bare), " { <value> | -clear_ }");
    auto* bareChoice = dynamic_cast<AbstractChoice*>(bare.get());
    ASSERT_NE(bareChoice, nullptr);
    // Casting to a reference throws std::bad_cast on a mismatch, so no null check is needed before
    // the description is read.
    EXPECT_EQ(*dynamic_cast<AbstractFlag&>(*bareChoice->alternatives[1]).description, "Set  value to null.");
}

TEST_F(SimpleTypes, MetaWordsOfTheValueArgument) {
    // Declared before the table, so the context outlives the nodes that were built with its
    // address.
    test::TestSession s;
    // The word in angle brackets follows the value type: plain text and numbers share <value>,
    // while sizes, dates and times of day have words that hint at their format. A false x-nullable
    // gives the same grammar as leaving it out, with no clear option.
    const struct {
        const char* name;
        ParseNodePtr node;
        const char* usage;
    } cases[] = {
        {"string", makeTwin<std::string>()->graph("name", test::terminal(), &s.context), " -name <value>"},
        {"double", makeTwin<double>()->graph("ratio", test::terminal(), &s.context), " -ratio <value>"},
        {"size", makeTwin<size::object_size_t<unsigned int>>()->graph("cap", test::terminal(), &s.context),
         " -cap <size>"},
        {"date time", makeTwin<tz::utc_datetime_t>()->graph("at", test::terminal(), &s.context), " -at <date>"},
        {"time of day", makeTwin<tz::utc_abbreviated_time_t>()->graph("at", test::terminal(), &s.context),
         " -at <HH:mm>"},
        {"not nullable, graph", makeTwin<int>(R"({"x-nullable":false})")->graph("n", test::terminal(), &s.context),
         " -n <value>"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::usage(*c.node), c.usage) << c.name;
}

// ---- descriptions ----------------------------------------------------------------------------

TEST_F(SimpleTypes, TypeNamesAndMetaDescriptions) {
    // The definitions are held by their common base, so twins and the boolean definition fit in
    // one table. A size is called just "size" whatever number type it holds, and the two time
    // types use one text for singular and plural.
    const struct {
        std::shared_ptr<DefinitionBase> definition;
        const char* singular;
        const char* plural;
    } cases[] = {
        {makeTwin<std::string>(), "string", "strings"},
        {test::makeDefinition<SimpleTypeDefinition<bool>>("{}"), "boolean", "booleans"},
        {makeTwin<signed char>(), "8-bit signed integer", "8-bit signed integers"},
        {makeTwin<unsigned long long>(), "64-bit unsigned integer", "64-bit unsigned integers"},
        {makeTwin<float>(), "single precision floating point number", "single precision floating point numbers"},
        {makeTwin<double>(), "double precision floating point number", "double precision floating point numbers"},
        {makeTwin<size::object_size_t<unsigned short>>(), "size", "sizes"},
        {makeTwin<tz::utc_datetime_t>(), "date time", "date time"},
        {makeTwin<tz::utc_abbreviated_time_t>(), "time of day", "time of day"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.definition->formatDescription(false), c.singular);
        EXPECT_EQ(c.definition->formatDescription(true), c.plural);
        EXPECT_FALSE(c.definition->isSensitive());
    }

    // This document only lends its allocator. The descriptions below take their memory from it, so
    // it has to live until they have been turned into text.
    rapidjson::Document out;
    // An empty schema gives the type alone; members for the description, version and nullability
    // are left out, not written empty.
    EXPECT_EQ(test::jsonText(makeTwin<int>()->metaDescription(out.GetAllocator())),
              R"({"type":"32-bit signed integer"})");
    // The x-deprecated note is grouped under "version" with its schema name kept, while x-nullable
    // comes out as a plain "nullable".
    EXPECT_EQ(test::jsonText(makeTwin<int>(R"({"description":"How many.","x-deprecated":"3.0","x-nullable":true})")
                                 ->metaDescription(out.GetAllocator())),
              R"({"type":"32-bit signed integer","description":"How many.","version":{"x-deprecated":"3.0"},)"
              R"("nullable":true})");
}

TEST_F(SimpleTypes, NullMarkerIsNoTextAndHoldsNoZero) {
    // The word "null" takes 4 of the 20 bytes, so the loop below checks the other 16.
    ASSERT_EQ(nullValueMarker.size(), 20u);
    EXPECT_EQ(nullValueMarker.compare(0, 4, "null"), 0);
    for (std::size_t i = 4; i < nullValueMarker.size(); ++i) {
        // Where char is signed these bytes are negative and the comparisons with 0xC0 and 0xF5
        // would fail, hence the cast.
        const unsigned char byte = static_cast<unsigned char>(nullValueMarker[i]);
        // A zero byte would cut the marker short wherever it passes through a C string, and what
        // is left would no longer equal it.
        EXPECT_NE(byte, 0u);
        // None of these bytes occurs anywhere in UTF-8 text.
        EXPECT_TRUE(byte == 0xC0 || byte == 0xC1 || byte >= 0xF5) << i;
    }
}

}  // namespace
}  // namespace cli
