// Named definitions built when first asked for: the schema parse that leaves
// their bodies as text, the groups of linked definitions, and models that
// build only what their paths reach yet match a model built whole.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exceptionJson.h"
#include "exceptions.h"
#include "model.h"
#include "modelDefinitionBase.h"
#include "modelDefinitionObjects.h"
#include "platform/files.h"
#include "registrySupport.h"
#include "schemaDocument.h"
#include "schemaSkim.h"
#include "utilsJsonParse.h"

namespace cli {
namespace {

using test::jsonText;
using test::TraceCapture;

// A text parsed both ways: whole, and with the definitions left as text.
struct BothParses {
    // Both parses read the member `text` rather than `source`, because the bodies left as text
    // point into the buffer they were parsed from. An object of this type must therefore stay
    // alive, with `text` unchanged, while its deferred document is in use.
    explicit BothParses(const std::string& source) : text(source) {
        whole = utils::parseJson(wholeDocument, text.data(), text.size());
        deferred = utils::parseSchemaDeferred(deferredDocument, references, text.data(), text.size());
    }
    // Declared first so that it is destroyed last, after the documents whose strings may point
    // into it.
    std::string text;
    rapidjson::Document wholeDocument;
    rapidjson::Document deferredDocument;
    // Pairs of a definition's number, counted from 0 in the order of the text, and the target of a
    // reference found inside that definition.
    SchemaReferences references;
    utils::JsonParseResult whole;
    utils::JsonParseResult deferred;
};

// The definition bodies of the deferred parse, each parsed on its own.
std::map<std::string, std::string> reparsedBodies(const rapidjson::Value& definitions) {
    // Keyed by name, so of two members with the same name the later one wins. `wholeBodies`
    // collapses duplicates the same way, which keeps the two maps comparable.
    std::map<std::string, std::string> bodies;
    for (const auto& member : definitions.GetObject()) {
        EXPECT_TRUE(member.value.IsString());
        // The failed expectation above does not stop the loop, and GetString may not be called on
        // a value that is no string.
        if (!member.value.IsString()) continue;
        rapidjson::Document body;
        // The length has to be passed: a body is a slice of the larger text, with no terminator
        // after its last character.
        const utils::JsonParseResult parsed =
            utils::parseJson(body, member.value.GetString(), member.value.GetStringLength());
        EXPECT_TRUE(parsed.ok()) << member.value.GetString();
        bodies[member.name.GetString()] = jsonText(body);
    }
    return bodies;
}

// The counterpart of `reparsedBodies` for the whole parse. Both write their values through
// `jsonText`, so blanks and escapes in the source make no difference to the comparison.
std::map<std::string, std::string> wholeBodies(const rapidjson::Value& definitions) {
    std::map<std::string, std::string> bodies;
    for (const auto& member : definitions.GetObject()) bodies[member.name.GetString()] = jsonText(member.value);
    return bodies;
}

// Splits each document into three parts that are compared in their own way: the members of
// `definitions` and `paths`, the root's `tags` and `x-categories`, and whatever is left once those
// are removed.
TEST(DeferredSchemaParse, BodiesStayTextAndMatchTheWholeParse) {
    const char* const texts[] = {
        R"({"definitions":{"a":{"type":"object","properties":{"x":{"$ref":"#/definitions/b"}}},"b":{"type":"string"}}})",
        // Blanks around the colon and the value, escapes, numbers, literals.
        ("{ \"info\" : {\"v\":\"1\\u00e9\"},\n \"definitions\" :\n {\n \"s\" \t:\r\n \"just \\\"text\\\"\" ,"
         " \"n\" : -1.5e3 , \"t\":true,\"z\":null, \"l\" : [ 1, {\"k\":[]} ] , \"e\":{} } , \"tail\":[1,2]}"),
        // A definition named like the member that holds them.
        R"({"definitions":{"definitions":{"definitions":{"x":1}}},"paths":{"definitions":{"y":2}}})",
        R"({"definitions":{}})",
        R"({"paths":{}})",
        R"([{"definitions":{"a":1}}])",
        R"({"definitions":7})",
        // Path items, with and without definitions, and sections that are no objects.
        R"({"paths":{"/a":{"get":{"responses":{"200":{"description":"OK"}}}}, "/b" : [ 1 ] ,"/c":"x"}})",
        R"({"paths":{"/a":{"parameters":[]}},"definitions":{"d":{"type":"string"}},"tags":[{"name":"/a"}]})",
        R"({"paths":[{"/a":{}}],"definitions":{"d":{}}})",
        R"({"x":{"paths":{"/a":{}}},"paths":{"/b":{"paths":{"/c":1}}}})",
        // Tags and categories, of any kind; below the root they stay as they are.
        R"({"tags" : [{"name":"/a","description":"A \"b\""}],"x-categories":{"S":{"description":"S","tags":["/a"]}},)"
        R"("x":{"tags":[1],"x-categories":{}},"paths":{"/a":{"tags":["/a"]}}})",
        R"({"tags":"text","x-categories":7,"definitions":{"tags":{"x-categories":[]}}})",
        R"({"tags":[],"tags":{"k":[null]},"x-categories":null})",
    };
    // The members of these root objects become text one by one, and the object around them stays a
    // real object.
    const char* const sections[] = {"definitions", "paths"};
    // These root members become one text as a whole, whatever kind of value they hold, so they
    // need a comparison of their own.
    const char* const textMembers[] = {"tags", "x-categories"};
    for (const char* source : texts) {
        BothParses parses(source);
        ASSERT_TRUE(parses.whole.ok()) << source;
        ASSERT_TRUE(parses.deferred.ok()) << source << ": " << parses.deferred.describe();
        const rapidjson::Value& whole = parses.wholeDocument;
        const rapidjson::Value& deferred = parses.deferredDocument;
        // Everything but the members of the sections is the same.
        rapidjson::Document left;
        // Deep copies, because parts are removed from them below while the parsed documents are
        // still read.
        left.CopyFrom(whole, left.GetAllocator());
        rapidjson::Document right;
        right.CopyFrom(deferred, right.GetAllocator());
        for (const char* section : sections) {
            // A section that is missing or is no object, such as `"definitions":7`, gets no
            // special treatment from the deferred parse. It stays in the copies and is compared
            // with the rest at the end.
            if (!whole.IsObject() || !whole.HasMember(section) || !whole[section].IsObject()) continue;
            EXPECT_EQ(reparsedBodies(deferred[section]), wholeBodies(whole[section])) << source << " " << section;
            left.RemoveMember(section);
            right.RemoveMember(section);
        }
        // Every such member of the root is the text of its value.
        for (const char* name : textMembers) {
            // A root array has no members to walk or remove, and rapidjson's member calls require
            // an object.
            if (!whole.IsObject()) continue;
            // The two member lists are walked in step instead of looked up by name. With
            // `"tags":[],"tags":{"k":[null]}` a lookup would return the first `tags` both times,
            // while the walk pairs each one with its own counterpart. It relies on both parses
            // keeping the same members in the same order.
            auto wholeMember = whole.MemberBegin();
            for (auto member = deferred.MemberBegin(); member != deferred.MemberEnd(); ++member, ++wholeMember) {
                if (std::string(member->name.GetString()) != name) continue;
                ASSERT_TRUE(member->value.IsString()) << source;
                rapidjson::Document value;
                EXPECT_TRUE(utils::parseJson(value, member->value.GetString(), member->value.GetStringLength()).ok());
                EXPECT_EQ(jsonText(value), jsonText(wholeMember->value)) << source << " " << name;
            }
            // RemoveMember drops one member per call and returns false once none is left, so the
            // loop also clears repeated names.
            while (left.RemoveMember(name)) {}
            while (right.RemoveMember(name)) {}
        }
        // For a root such as `[{"definitions":{"a":1}}]` nothing was removed, so this compares the
        // whole document and shows that `definitions` below the root stays parsed.
        EXPECT_EQ(jsonText(right), jsonText(left)) << source;
    }
}

// Checks the bytes of a body and not just its meaning: blanks inside the value are kept, while
// those around it are left out.
TEST(DeferredSchemaParse, ABodyIsTheExactTextOfItsValue) {
    BothParses parses("{\"definitions\": {\"a\" :  {\"type\" : \"string\"}  ,\"b\":[1 , 2],\"c\":  \"x\\ty\" }}");
    ASSERT_TRUE(parses.deferred.ok());
    const rapidjson::Value& definitions = parses.deferredDocument["definitions"];
    // Builds the string from pointer and length, since reading up to a terminator would run on
    // into the rest of the schema.
    const auto body = [&](const char* name) {
        return std::string(definitions[name].GetString(), definitions[name].GetStringLength());
    };
    EXPECT_EQ(body("a"), "{\"type\" : \"string\"}");
    EXPECT_EQ(body("b"), "[1 , 2]");
    // A string value keeps its quotes and its escape undecoded, so the body is itself JSON that
    // can be parsed later.
    EXPECT_EQ(body("c"), "\"x\\ty\"");
    // The bodies point into the text instead of copies of it.
    EXPECT_GE(definitions["a"].GetString(), parses.text.data());
    // Together with the check above, this places the pointer inside the half-open range that
    // `text` occupies.
    EXPECT_LT(definitions["a"].GetString(), parses.text.data() + parses.text.size());
}

// Shows what counts as a reference: a member whose key reads `$ref` once decoded, whose value is a
// string, and which lies inside a member of the root's `definitions`.
TEST(DeferredSchemaParse, ReferencesAreListedByDefinitionNumber) {
    BothParses parses(R"({"paths":{"/p":{"$ref":"#/definitions/outside"}},
        "definitions":{
          "a":{"properties":{"x":{"$ref":"#/definitions/b"},"y":{"items":[{"$ref":"#/definitions/c"}]}}},
          "b":{"$ref":7,"other":{"$ref":{"$ref":"#/definitions/inner"}}},
          "c":{"\u0024ref":"#/definitions/escaped","note":"$ref","list":["$ref","#/definitions/no"]}},
        "more":{"definitions":{"d":{"$ref":"#/definitions/late"}}}})");
    ASSERT_TRUE(parses.deferred.ok()) << parses.deferred.describe();
    const SchemaReferences expected{
        {0, "#/definitions/b"}, {0, "#/definitions/c"}, {1, "#/definitions/inner"}, {2, "#/definitions/escaped"}};
    EXPECT_EQ(parses.references, expected);
}

// Compares code, offset, depth flag and message of the two parses. Nothing here states what the
// failure should be, only that leaving bodies as text does not change it.
TEST(DeferredSchemaParse, ErrorsAndLimitsAreThoseOfTheWholeParse) {
    // The brackets open and close `jsonNestingLimit` arrays. The texts below cut some off at both
    // ends to make room for the objects around them.
    const std::string deep = std::string(utils::jsonNestingLimit, '[') + std::string(utils::jsonNestingLimit, ']');
    const std::string tooDeep =
        std::string(utils::jsonNestingLimit + 1, '[') + std::string(utils::jsonNestingLimit + 1, ']');
    // The last two texts lie on either side of the limit. Two objects surround the value, so
    // cutting two brackets from each end gives 2 + (limit - 2) = limit levels, and cutting one
    // gives 2 + (limit - 1) = limit + 1.
    const std::string texts[] = {
        R"({"definitions":{"a":{"type":"string",}}})",
        R"({"definitions":{"a":{"type":"str)",
        R"({"definitions":{"a":tru}})",
        R"({"definitions":{"a":[1,2}})",
        R"({"definitions":{"a":"\uZZZZ"}})",
        R"({"definitions":{"a":{}}} trailing)",
        R"({"definitions":{"a":{}},})",
        R"({"definitions":{"a"}})",
        "",
        R"({"x":{"definitions":{"a":)" + deep.substr(3) + "}}}",
        R"({"definitions":{"a":)" + tooDeep + "}}",
        R"({"definitions":{"a":)" + deep.substr(2, deep.size() - 4) + "}}",
        R"({"definitions":{"a":)" + deep.substr(1, deep.size() - 2) + "}}",
    };
    // Messages show just the first 80 characters, as the nested texts are long runs of brackets.
    for (const std::string& source : texts) {
        BothParses parses(source);
        EXPECT_EQ(parses.deferred.ok(), parses.whole.ok()) << source.substr(0, 80);
        EXPECT_EQ(parses.deferred.result.Code(), parses.whole.result.Code()) << source.substr(0, 80);
        EXPECT_EQ(parses.deferred.result.Offset(), parses.whole.result.Offset()) << source.substr(0, 80);
        EXPECT_EQ(parses.deferred.tooDeep, parses.whole.tooDeep) << source.substr(0, 80);
        EXPECT_EQ(parses.deferred.describe(), parses.whole.describe()) << source.substr(0, 80);
    }
}

// A schema may start with a UTF-8 byte order mark: each schema parse passes
// over it, with the document and failures it gives without the mark, at
// offsets that count the mark; a reply's parse does not take it.
TEST(DeferredSchemaParse, AByteOrderMarkIsPassedOverAndCounted) {
    // Three bytes, so a failure in the marked text is expected three bytes further on than in the
    // plain one.
    const std::string mark = "\xEF\xBB\xBF";
    const std::string texts[] = {
        R"({"definitions":{"a":{"type":"string"},"b":{"$ref":"#/definitions/a"}},"paths":{"/x":{}}})",
        R"({"definitions":{"a":{"type":"str)",
        "",
    };
    for (const std::string& source : texts) {
        SCOPED_TRACE(source);
        const BothParses plain(source);
        const std::string marked = mark + source;
        for (const bool fast : {true, false}) {
            rapidjson::Document document;
            SchemaReferences references;
            // The same marked text goes through both implementations of the deferred parse, and
            // `fast` in a message tells which one differed.
            const utils::JsonParseResult parsed =
                fast ? utils::parseSchemaDeferred(document, references, marked.data(), marked.size())
                     : utils::parseSchemaDeferredByReader(document, references, marked.data(), marked.size());
            EXPECT_EQ(parsed.ok(), plain.deferred.ok()) << fast;
            EXPECT_EQ(parsed.result.Code(), plain.deferred.result.Code()) << fast;
            if (!parsed.ok()) {
                // The offset counts from the start of the marked text, so a caller can use it on
                // the bytes it holds. If the plain text fails at 20, this one must fail at 23.
                EXPECT_EQ(parsed.result.Offset(), plain.deferred.result.Offset() + mark.size()) << fast;
                // After a failure there is no document to compare.
                continue;
            }
            EXPECT_EQ(jsonText(document), jsonText(plain.deferredDocument)) << fast;
            EXPECT_EQ(references, plain.references) << fast;
        }
        // An in-situ parse writes decoded strings into its buffer, so it gets a copy of its own.
        // The copy is declared before the document that points into it and outlives it.
        std::string inPlace = marked;
        rapidjson::Document whole;
        const utils::JsonParseResult parsed =
            utils::parseJsonInsitu<utils::parseSkippingByteOrderMark>(whole, &inPlace[0], inPlace.size());
        EXPECT_EQ(parsed.ok(), plain.whole.ok());
        if (parsed.ok()) {
            EXPECT_EQ(jsonText(whole), jsonText(plain.wholeDocument));
        }
        // The default parse gets the same marked bytes and must refuse them, including the text
        // that is valid without the mark.
        rapidjson::Document reply;
        EXPECT_FALSE(utils::parseJson(reply, marked.data(), marked.size()).ok());
    }
}

// Runs two implementations over the same texts and requires the same outcome in every respect.
// `parseSchemaDeferredByReader` serves as the reference, so a text added to the table needs no
// expected result of its own.
TEST(DeferredSchemaParse, TheFastReadingOfTextsGivesWhatTheReaderGives) {
    // Values the fast reading takes, and values it leaves to the reader:
    // escapes in keys and references, surrogates, long numbers, and faults
    // of every kind inside and right after a value left as text.
    const std::string deep(utils::jsonNestingLimit - 2, '[');
    // Two levels short of the limit, because the root object and the section around the value
    // already take two. `deep + closing` thus reaches the limit exactly, and one or two more pairs
    // go past it.
    const std::string closing(utils::jsonNestingLimit - 2, ']');
    // With a 1 in front this is about 1.8e250, which a double can hold. Followed by `e99` it is
    // about 1.8e349, which one cannot, so the two entries fall on different sides of the range.
    const std::string longNumber(250, '7');
    // The entry with a NUL inside is built with its length of 14, since a plain literal would end
    // at that byte. An entry may also spill out of its value: `{}.5` is a complete object followed
    // by something that may not follow it.
    const std::string values[] = {
        R"({"type":"object","properties":{"x":{"$ref":"#/definitions/b"},"y":{"items":[{"$ref":"#/definitions/c"}]}}})",
        R"({"$ref":"#\/definitions\/escaped"})",
        R"({"\u0024ref":"#/definitions/spelled"})",
        R"({"$r\u0065f":"#/definitions/spelled2","k\"ey":1})",
        R"({"$ref":{"$ref":"#/definitions/inner"},"list":["$ref","#/definitions/no"],"$ref":7})",
        R"("plain text")",
        R"("tab\tquote\"slash\/back\\u\u00e9\uFFFF")",
        R"("pair \ud83d\ude00")",
        R"("lone \udc00")",
        R"("lone \ud800x")",
        R"("bad \x")",
        R"("bad \u12G4")",
        "\"control \x01\"",
        std::string("\"nul \0 inside\"", 14),
        R"(0)",
        R"(-0)",
        R"(-12.5e+3)",
        R"(1E-99)",
        R"(1e400)",
        R"(1e99)",
        "1" + longNumber,
        "0." + longNumber,
        "1" + longNumber + "e99",
        R"(01)",
        R"(1.)",
        R"(1e)",
        R"(-)",
        R"(.5)",
        R"(+1)",
        R"(true)",
        R"(tru)",
        R"(nul)",
        R"(falsey)",
        R"({}.5)",
        R"({} 5)",
        R"([]e1)",
        R"(1.5.5)",
        R"([1,])",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({a:1})",
        R"([1 2])",
        R"({"a":[}])",
        R"(  {  "a" : [ 1 , { } , [ ] , "x" ]  }  )",
        deep + closing,
        deep + "[" + "]" + closing,
        deep + "[[" + "]]" + closing,
        deep + closing.substr(1),
        R"()",
    };
    // Holds the texts built from the table and the cut ones together, so that each classifier
    // below runs over the same list.
    std::vector<std::string> texts;
    // Each value appears twice in the first text, once between two valid definitions and once as a
    // path item, so a reading that loses its place also damages what follows. The second text puts
    // it last, directly before the closing braces.
    for (const std::string& value : values) {
        texts.push_back(R"({"info":{"v":1},"definitions":{"first":{"type":"string"},"it":)" + value +
                        R"(,"last":{"$ref":"#/definitions/first"}},"paths":{"/p":)" + value + R"(,"/q":{}}})");
        texts.push_back(R"({"paths":{"/p":)" + value + "}}");
    }
    // Every cut of a text with all of it.
    const std::string whole =
        R"({"swagger":"2.0","paths":{"/a/{id}":{"get":{"parameters":[{"name":"id","in":"path","type":"integer"}],)"
        R"("responses":{"200":{"description":"OK \"1\"","schema":{"$ref":"#/definitions/a"}}}}},"/b":[1,-2.5e3,null]},)"
        R"("definitions":{"a":{"properties":{"n":{"type":"number","minimum":-1.25E+2},"m":{"$ref":"#/definitions/b"}}},)"
        R"("b":{"enum":[true,false,null,"\u00e9"]}},"tags":[{"name":"/a"}]})";
    // Starts with the empty text and ends with the complete one, giving `whole.size() + 1` texts.
    // The cuts fall inside keys, escapes, numbers and literals, which are hard to cover by hand.
    for (std::size_t length = 0; length <= whole.size(); ++length) texts.push_back(whole.substr(0, length));
    // Each classifier of the skim the processor runs, the widest last (it
    // stays the choice).
    for (const utils::skim::Classification kind :
         {utils::skim::Classification::portable, utils::skim::Classification::avx2,
          utils::skim::Classification::avx512}) {
        if (!utils::skim::available(kind)) continue;
        SCOPED_TRACE(static_cast<int>(kind));
        // The setting outlasts this test, which is why the order of the kinds above matters: the
        // last one applied remains in force for whatever runs afterwards.
        utils::skim::limitClassifiers(kind);
        for (const std::string& text : texts) {
            // Fresh targets for each text, because a failed parse leaves its targets unchanged and
            // would otherwise show the result of an earlier text.
            rapidjson::Document fast;
            SchemaReferences fastReferences;
            const utils::JsonParseResult fastResult =
                utils::parseSchemaDeferred(fast, fastReferences, text.data(), text.size());
            rapidjson::Document byReader;
            SchemaReferences readerReferences;
            const utils::JsonParseResult readerResult =
                utils::parseSchemaDeferredByReader(byReader, readerReferences, text.data(), text.size());
            const std::string shown = text.substr(0, 160);
            // Stops here on a difference, as the document comparison below assumes that both sides
            // succeeded or both failed.
            ASSERT_EQ(fastResult.ok(), readerResult.ok()) << shown;
            EXPECT_EQ(fastResult.result.Code(), readerResult.result.Code()) << shown;
            EXPECT_EQ(fastResult.result.Offset(), readerResult.result.Offset()) << shown;
            EXPECT_EQ(fastResult.tooDeep, readerResult.tooDeep) << shown;
            EXPECT_EQ(fastReferences, readerReferences) << shown;
            if (fastResult.ok()) {
                EXPECT_EQ(jsonText(fast), jsonText(byReader)) << shown;
            }
        }
    }
    // The reader's own parse of the whole, as a check of the table itself.
    BothParses parses(texts[0]);
    ASSERT_TRUE(parses.deferred.ok());
    // In `texts[0]` the definition `first` has number 0, `it` has 1 and `last` has 2. The same
    // value also stands under `paths`, yet its references are not listed a second time.
    EXPECT_EQ(parses.references,
              (SchemaReferences{{1, "#/definitions/b"}, {1, "#/definitions/c"}, {2, "#/definitions/first"}}));
}

// A caller can keep using what it had when a new parse fails. That requires the parse to hand over
// its results only after the whole text has been read.
TEST(DeferredSchemaParse, AFailedParseLeavesTheTargetsAsTheyWere) {
    rapidjson::Document document;
    document.Parse(R"({"kept":1})");
    SchemaReferences references{{3, "#/definitions/kept"}};
    // The text breaks off after the reference in `a` has been read, so there is a partial result
    // that could leak into `references`.
    const std::string text = R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":)";
    EXPECT_FALSE(utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok());
    EXPECT_EQ(jsonText(document), R"({"kept":1})");
    EXPECT_EQ(references, (SchemaReferences{{3, "#/definitions/kept"}}));
}

// How a text arriving in pieces is read by its parse: where it arrives, or
// back from the file it is written to.
enum class Arrival { inMemory, throughFile };

// A text parsed while another thread hands it over `piece` bytes at a time
// (all of it, or the first `cutAt` bytes and then the end of a text cut
// short). Through a file, the document refers to `text`, where the parse
// never reads it.
struct StreamedParse {
    // The parse runs on the calling thread while the producer announces the text. `text` holds all
    // bytes from the start, and `growing` tells the parse how far it may read. By the time the
    // constructor returns, the producer has been joined and the file closed.
    StreamedParse(const std::string& source, std::size_t piece, std::size_t cutAt = std::string::npos,
                  Arrival arrival = Arrival::inMemory)
        : text(source) {
        utils::GrowingText growing(text.data());
        // Without a cut, `cutAt` is the largest size there is, so the minimum is the length of the
        // text.
        const std::size_t last = std::min(cutAt, text.size());
        std::FILE* file = arrival == Arrival::throughFile ? std::tmpfile() : nullptr;
        // Returns before the thread is started. A joinable std::thread that is destroyed without
        // being joined ends the program.
        if (arrival == Arrival::throughFile && file == nullptr) {
            ADD_FAILURE() << "no temporary file";
            return;
        }
        // The lambda captures the constructor's locals by reference, so they must stay alive until
        // the join below.
        std::thread producer([&] {
            // A text of 10 bytes in pieces of 4 is announced at 4, 8 and 10, the minimum below
            // shortening the last step. With `last` at 0 the loop does not run, and the text ends
            // with nothing announced.
            for (std::size_t at = 0; at < last;) {
                const std::size_t from = at;
                at = std::min(last, at + piece);
                // The piece is written and flushed before it is announced. The other way round,
                // the parse could be told of bytes that are still in the stdio buffer and not yet
                // in the file.
                if (file != nullptr &&
                    (std::fwrite(text.data() + from, 1, at - from, file) != at - from || std::fflush(file) != 0)) {
                    // Leaves only the loop and not the lambda, so that the end of the text is
                    // still announced.
                    ADD_FAILURE() << "the text could not be written";
                    break;
                }
                // Takes the total number of bytes available so far, not the size of the newest
                // piece.
                growing.grow(at);
                // Lets the parse catch up now and then, so that it waits too.
                if (at % (7 * piece) == 0) std::this_thread::yield();
            }
            // Has to be reached on every way out of the loop, since a parse waiting for more text
            // relies on it. A cut text is reported as incomplete even if `cutAt` equals its full
            // length.
            growing.end(cutAt == std::string::npos);
        });
        if (file == nullptr) {
            result = utils::parseSchemaDeferred(document, references, growing);
        } else {
            const platform::FileReader reader(file);
            // The full size is passed even when the text will be cut, so the parse learns of the
            // cut from `growing` and not from this number.
            result = utils::parseSchemaDeferred(document, references, growing, reader, text.size(), unreadable);
        }
        // Must come before the file is closed and before `growing` goes out of scope, as the
        // producer uses both.
        producer.join();
        if (file != nullptr) std::fclose(file);
    }
    // Not to be changed after construction: the bodies in `document` point into it, even when the
    // bytes were read through the file.
    std::string text;
    rapidjson::Document document;
    // Starts with an entry that none of the texts contains. It must survive a failed parse and be
    // replaced by a successful one, so both cases can be told from a parse that merely left the
    // list empty.
    SchemaReferences references{{9, "#/definitions/before"}};
    utils::JsonParseResult result;
    bool unreadable = false;
};

// The result of parsing the finished text is the yardstick here. Neither the size of the pieces
// nor the way they arrive may show in the document, the references or the failure.
TEST(DeferredSchemaParse, ATextParsedAsItArrivesIsParsedAsTheWholeText) {
    const std::string deep = std::string(utils::jsonNestingLimit, '[') + std::string(utils::jsonNestingLimit, ']');
    const std::string tooDeep =
        std::string(utils::jsonNestingLimit + 1, '[') + std::string(utils::jsonNestingLimit + 1, ']');
    std::string large = R"({"info":{"version":"3.6.0"},"definitions":{)";
    // The strings have 0 to 36 letters in turn, so keys, escapes and references keep shifting
    // against the borders of the pieces. The references form a ring: `d0` points to `d1`, and
    // `d399` back to `d0`.
    for (int i = 0; i < 400; ++i) {
        if (i != 0) large += ",";
        large += "\"d" + std::to_string(i) + "\": {\"properties\": {\"x\": {\"$ref\": \"#/definitions/d" +
                 std::to_string((i + 1) % 400) + "\"}, \"s\": \"" + std::string(i % 37, 'y') + "\\u00e9\"}}";
    }
    large += R"(},"paths":{"/p":{"get":{"responses":{}}}}})";
    const std::string texts[] = {
        large,
        R"({"definitions":{"a":{"type":"object","properties":{"x":{"$ref":"#/definitions/b"}}},"b":{"type":"string"}}})",
        "{ \"definitions\" :\n {\n \"s\" \t:\r\n \"just \\\"text\\\"\" , \"n\" : -1.5e3 , \"l\" : [ 1, {\"k\":[]} ] } "
        "}  ",
        R"({"definitions":{}})",
        R"([{"definitions":{"a":1}}])",
        // Failures: where and why they fail is that of the whole text.
        R"({"definitions":{"a":{"type":"string",}}})",
        R"({"definitions":{"a":{"type":"str)",
        R"({"definitions":{"a":{}}} trailing)",
        "",
        R"({"definitions":{"a":)" + tooDeep + "}}",
        R"({"definitions":{"a":)" + deep.substr(1, deep.size() - 2) + "}}",
    };
    for (const std::string& source : texts) {
        BothParses whole(source);
        // From one byte at a time up to a piece longer than the text, which arrives in one go. The
        // `+ 1` also keeps the piece above zero for the empty text.
        for (const std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(4096), source.size() + 1}) {
            for (const Arrival arrival : {Arrival::inMemory, Arrival::throughFile}) {
                StreamedParse streamed(source, piece, std::string::npos, arrival);
                const std::string label = source.substr(0, 60) + " in pieces of " + std::to_string(piece) +
                                          (arrival == Arrival::throughFile ? " through a file" : "");
                // Also holds for texts that fail to parse: a fault in the JSON must not be
                // reported as a file that could not be read.
                EXPECT_FALSE(streamed.unreadable) << label;
                ASSERT_EQ(streamed.result.ok(), whole.deferred.ok()) << label;
                EXPECT_EQ(streamed.result.result.Code(), whole.deferred.result.Code()) << label;
                EXPECT_EQ(streamed.result.result.Offset(), whole.deferred.result.Offset()) << label;
                EXPECT_EQ(streamed.result.tooDeep, whole.deferred.tooDeep) << label;
                if (!whole.deferred.ok()) {
                    // A failed parse leaves the targets as they were.
                    EXPECT_TRUE(streamed.document.IsNull()) << label;
                    EXPECT_EQ(streamed.references, (SchemaReferences{{9, "#/definitions/before"}})) << label;
                    continue;
                }
                EXPECT_EQ(jsonText(streamed.document), jsonText(whole.deferredDocument)) << label;
                EXPECT_EQ(streamed.references, whole.references) << label;
                // An empty `definitions` object is excluded because its MemberBegin points at no
                // member, and a root that is an array has nothing to look up.
                if (streamed.document.IsObject() && streamed.document.HasMember("definitions") &&
                    streamed.document["definitions"].IsObject() && !streamed.document["definitions"].ObjectEmpty()) {
                    // The bodies point into the text that arrived, not into copies.
                    const char* body = streamed.document["definitions"].MemberBegin()->value.GetString();
                    EXPECT_GE(body, streamed.text.data()) << label;
                    EXPECT_LT(body, streamed.text.data() + streamed.text.size()) << label;
                }
            }
        }
    }
}

// A NUL byte ends no schema: a text that goes on after one fails at that
// byte, parsed whole, with its definitions as text (fast and by the reader's
// events) and as it arrives.
TEST(DeferredSchemaParse, ATextThatGoesOnAfterANulByteFailsThere) {
    using namespace std::string_literals;
    // Valid on its own, so a parse that took the NUL as the end of the text would succeed and be
    // caught below.
    const std::string value = R"({"definitions":{"a":{"type":"string"}},"paths":{"/p":{}}})";
    // The `s` suffix makes std::string literals that keep the NUL. Appended as plain literals,
    // they would add nothing at all. The second text ends with the NUL itself, and the third
    // continues with bytes that are not valid UTF-8.
    for (const std::string& text : {value + "\0{}"s, value + "\0"s, value + "\0\xff\xfe"s}) {
        SCOPED_TRACE(text.size() - value.size());
        BothParses both(text);
        rapidjson::Document document;
        SchemaReferences references;
        // Collects the results under a name, so the same three checks apply to each way of
        // parsing.
        std::vector<std::pair<std::string, utils::JsonParseResult>> outcomes{
            {"whole", both.whole},
            {"deferred", both.deferred},
            {"by the reader", utils::parseSchemaDeferredByReader(document, references, text.data(), text.size())}};
        for (const std::size_t piece : {std::size_t(1), std::size_t(4096)}) {
            for (const Arrival arrival : {Arrival::inMemory, Arrival::throughFile}) {
                // The temporary is gone after this statement. That is fine here because only its
                // result is copied, and not the document that points into its text.
                outcomes.emplace_back("in pieces of " + std::to_string(piece) +
                                          (arrival == Arrival::throughFile ? " through a file" : ""),
                                      StreamedParse(text, piece, std::string::npos, arrival).result);
            }
        }
        for (const auto& outcome : outcomes) {
            SCOPED_TRACE(outcome.first);
            EXPECT_FALSE(outcome.second.ok());
            EXPECT_TRUE(outcome.second.nulByte);
            // The offset of the NUL itself, which directly follows the valid document.
            EXPECT_EQ(outcome.second.result.Offset(), value.size());
        }
    }
}

// A schema's numbers beyond what a double holds (in a definition, a path
// item, the tags or anywhere else) are taken as the whole parse takes them,
// parsed with the definitions as text (fast and by the reader's events) and
// as the text arrives: every body parses again to the whole parse's value.
TEST(DeferredSchemaParse, NumbersBeyondADoubleAreTakenEveryWay) {
    // The largest double is about 1.8e308, so 1e309 and 1e400 are beyond it. The 1 followed by 400
    // zeros has the same size without an exponent, and `0e999` has a huge exponent but is still
    // zero.
    const std::string text = R"({"info":{"x":1E400},"definitions":{"a":{"type":"number","maximum":1e400,)"
                             R"("minimum":-1E400,"enum":[0e999,1)" +
                             std::string(400, '0') +
                             R"(]},"b":{"$ref":"#/definitions/a"}},)"
                             R"("paths":{"/p":{"x":[1e309]}},"tags":[{"n":-1e309}],"tail":-1e309})";
    BothParses both(text);
    ASSERT_TRUE(both.whole.ok()) << both.whole.describe();
    const rapidjson::Value& whole = both.wholeDocument;
    // Fixes what the whole parse makes of such numbers, as the checks further down only compare
    // against it. Too large becomes infinity, with the sign kept.
    EXPECT_EQ(whole["info"]["x"].GetDouble(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(whole["tail"].GetDouble(), -std::numeric_limits<double>::infinity());
    rapidjson::Document byReader;
    SchemaReferences byReaderReferences;
    std::vector<std::pair<std::string, utils::JsonParseResult>> outcomes{
        {"deferred", both.deferred},
        {"by the reader", utils::parseSchemaDeferredByReader(byReader, byReaderReferences, text.data(), text.size())}};
    // Runs parallel to `outcomes`: the entry at an index here is the document that belongs to the
    // result at the same index there. The two must be extended together.
    std::vector<const rapidjson::Document*> documents{&both.deferredDocument, &byReader};
    // Held by pointer so that each parse stays where it is when the vector grows, since
    // `documents` keeps addresses of members inside them.
    std::vector<std::unique_ptr<StreamedParse>> streamed;
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
        for (const Arrival arrival : {Arrival::inMemory, Arrival::throughFile}) {
            streamed.push_back(std::make_unique<StreamedParse>(text, piece, std::string::npos, arrival));
            outcomes.emplace_back(
                "in pieces of " + std::to_string(piece) + (arrival == Arrival::throughFile ? " through a file" : ""),
                streamed.back()->result);
            documents.push_back(&streamed.back()->document);
        }
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(outcomes[i].first);
        ASSERT_TRUE(outcomes[i].second.ok()) << outcomes[i].second.describe();
        const rapidjson::Value& deferred = *documents[i];
        // Compares values directly and not as written JSON, because rapidjson's writer does not
        // write infinity by default.
        EXPECT_TRUE(deferred["info"] == whole["info"]);
        EXPECT_TRUE(deferred["tail"] == whole["tail"]);
        // Covers a body with the large numbers, one with only a reference, and a path item.
        const struct {
            const char* section;
            const char* member;
        } texts[] = {{"definitions", "a"}, {"definitions", "b"}, {"paths", "/p"}};
        for (const auto& part : texts) {
            const rapidjson::Value& body = deferred[part.section][part.member];
            ASSERT_TRUE(body.IsString()) << part.member;
            rapidjson::Document parsed;
            // The large number must still be acceptable when its body is parsed on its own later,
            // not just when the schema is first read.
            ASSERT_TRUE(utils::parseJson(parsed, body.GetString(), body.GetStringLength()).ok()) << part.member;
            EXPECT_TRUE(parsed == whole[part.section][part.member]) << part.member;
        }
        rapidjson::Document tags;
        ASSERT_TRUE(utils::parseJson(tags, deferred["tags"].GetString(), deferred["tags"].GetStringLength()).ok());
        EXPECT_TRUE(tags == whole["tags"]);
    }
}

// Separates the end of the data from the end of the text: a parse succeeds only if the producer
// confirms that everything was handed over.
TEST(DeferredSchemaParse, ATextCutShortFailsAndLeavesTheTargets) {
    const std::string text = R"({"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"type":"string"}}})";
    // Cut inside the text, at its very start, and after a whole document:
    // what arrived is not the text, even where it parses.
    for (const std::size_t cutAt : {text.size() / 2, std::size_t(0), text.size()}) {
        // With `cutAt` equal to the full length, all the JSON arrives and is valid, but the
        // producer still ends the text as incomplete. That case fails only if the parse looks at
        // how the text ended.
        for (const std::size_t piece : {std::size_t(1), std::size_t(16)}) {
            for (const Arrival arrival : {Arrival::inMemory, Arrival::throughFile}) {
                StreamedParse streamed(text, piece, cutAt, arrival);
                EXPECT_FALSE(streamed.result.ok()) << cutAt << " " << piece;
                EXPECT_TRUE(streamed.document.IsNull()) << cutAt << " " << piece;
                EXPECT_EQ(streamed.references, (SchemaReferences{{9, "#/definitions/before"}})) << cutAt;
            }
        }
    }
}

// Values far larger than what the parse reading through a file keeps of the
// text at a time, read fast and (with an escaped surrogate, which the fast
// reading leaves to the reader) by the reader's events, arriving in pieces
// both smaller and larger than the window.
TEST(DeferredSchemaParse, ValuesLargerThanTheReadingWindowAreReadWhole) {
    // 1,572,864 bytes of one letter. A single string of this size cannot be complete after one
    // piece, whichever of the two sizes below is used.
    const std::string filler(1536 * 1024, 'w');
    const std::string texts[] = {
        R"({"definitions":{"small":{"type":"string"},"big":{"description":")" + filler +
            R"(","items":{"$ref":"#/definitions/small"}},"after":{"type":"integer"}},"paths":{"/p":{}}})",
        R"({"definitions":{"big":{"description":")" + filler +
            R"(\ud83d\ude00","x":{"$ref":"#/definitions/big"}}},)"
            R"("tags":[{"name":")" +
            filler + R"("}]})",
    };
    for (const std::string& source : texts) {
        BothParses whole(source);
        ASSERT_TRUE(whole.deferred.ok());
        for (const std::size_t piece : {std::size_t(4096), std::size_t(700 * 1024)}) {
            // Only the way through a file is tested, since in memory the whole text stays in reach
            // and no window is involved.
            StreamedParse streamed(source, piece, std::string::npos, Arrival::throughFile);
            ASSERT_TRUE(streamed.result.ok()) << piece;
            EXPECT_FALSE(streamed.unreadable);
            EXPECT_EQ(jsonText(streamed.document), jsonText(whole.deferredDocument)) << piece;
            EXPECT_EQ(streamed.references, whole.references) << piece;
        }
    }
}

// The text is counted as written but its file ends before it: the parse
// fails, tells why, and leaves the targets as they were.
TEST(DeferredSchemaParse, AFileThatCannotGiveTheTextBackFailsAsUnreadable) {
    const std::string text = R"({"definitions":{"a":{"type":"string"}}})";
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // The text has 39 bytes, of which 19 reach the file, while 39 are announced below.
    const std::size_t written = text.size() / 2;
    ASSERT_EQ(std::fwrite(text.data(), 1, written, file), written);
    ASSERT_EQ(std::fflush(file), 0);
    utils::GrowingText growing(text.data());
    growing.grow(text.size());
    // Everything is announced and ended before the parse starts, so no second thread is needed and
    // the parse has nothing to wait for.
    growing.end(true);
    rapidjson::Document document;
    SchemaReferences references{{9, "#/definitions/before"}};
    bool unreadable = false;
    {
        // The inner scope ends the reader before the file it reads from is closed.
        const platform::FileReader reader(file);
        EXPECT_TRUE(reader.valid());
        EXPECT_FALSE(utils::parseSchemaDeferred(document, references, growing, reader, text.size(), unreadable).ok());
    }
    std::fclose(file);
    // This flag is what distinguishes a file that gave too little from a schema that is faulty, as
    // the result alone only says that the parse failed.
    EXPECT_TRUE(unreadable);
    EXPECT_TRUE(document.IsNull());
    EXPECT_EQ(references, (SchemaReferences{{9, "#/definitions/before"}}));
}

// ---- the registry built on demand ----------------------------------------------------

// Definitions with cycles across keys, shared targets, drops, a polymorphic
// base with its descendants and a group of its own for each padding entry.
const char linkedDefinitions[] = R"({
    "ab":{"properties":{"up":{"$ref":"#/definitions/a"}}},
    "a_b":{"properties":{"up":{"$ref":"#/definitions/a"},"leaf":{"$ref":"#/definitions/leaf"}}},
    "a":{"properties":{"one":{"$ref":"#/definitions/a_b"},"two":{"$ref":"#/definitions/ab"}}},
    "leaf":{"type":"string","description":"A leaf","enum":["x","y"]},
    "node":{"description":"A node","properties":{"parent":{"$ref":"#/definitions/node"},
            "kids":{"type":"array","items":{"$ref":"#/definitions/node"}}}},
    "base":{"type":"object","discriminator":"kind","properties":{"kind":{"type":"string"}}},
    "disk":{"allOf":[{"$ref":"#/definitions/base"},{"properties":{"size":{"type":"integer"}}}]},
    "net":{"allOf":[{"$ref":"#/definitions/base"},{"properties":{"peer":{"$ref":"#/definitions/node"}}}]},
    "broken":{"properties":{"x":{"$ref":"#/definitions/missing"}},"required":["x"]},
    "usesBroken":{"properties":{"b":{"$ref":"#/definitions/broken"},"c":{"type":"boolean"}}},
    "pad1":{"properties":{"n":{"type":"integer","format":"int64"}}},
    "pad2":{"type":"array","items":{"type":"string"}},
    "pad2":{"type":"string"},
    "hidden":{"description":"@novis","properties":{}}
})";

// What the definition describes of itself, placeholders and all.
std::string describe(const DefinitionPtr& definition) {
    // A text of its own for a definition that does not exist, so that absence can be compared like
    // any other description.
    if (!definition) return "<none>";
    // Only lends its allocator. The description is turned into a string before the document, and
    // with it the memory, goes away.
    rapidjson::Document document;
    return jsonText(definition->metaDescription(document.GetAllocator()));
}

std::map<std::string, std::string> describeAll(const std::map<std::string, DefinitionPtr>& definitions) {
    std::map<std::string, std::string> described;
    for (const auto& entry : definitions) described[entry.first] = describe(entry.second);
    return described;
}

// The registry built on demand, from the tree or from the bodies as text.
struct OnDemand {
    // Wraps the bare definitions in a root object, because the deferred parse leaves as text only
    // what lies under a root member of that name.
    explicit OnDemand(const std::string& definitions, bool asText) : text(R"({"definitions":)" + definitions + "}") {
        if (asText) {
            EXPECT_TRUE(utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok());
        } else {
            document.Parse(text.c_str());
        }
        // The references are passed only along with bodies left as text, where the links between
        // definitions cannot be read from a tree. With a parsed tree the pointer is null.
        registry = std::make_unique<ModelDefinitions>("#/definitions", document["definitions"], nullptr, nullptr,
                                                      nullptr, false, true, asText ? &references : nullptr);
    }
    std::string text;
    rapidjson::Document document;
    SchemaReferences references;
    // Declared last and so destroyed first, while the document, references and text it was built
    // from still exist.
    std::unique_ptr<ModelDefinitions> registry;
};

// Building a group at a time must not leave traces of the order. Each description is compared with
// the one from a registry built whole, first for single requests and then for everything together.
TEST(DefinitionsOnDemand, AnyOrderOfAskingBuildsWhatTheWholeBuildHas) {
    TraceCapture trace;
    test::Registry whole(linkedDefinitions);
    const std::map<std::string, std::string> expected = describeAll(whole.registry->definitions_);
    // Two checks on the yardstick itself. `a_b` is present, and `broken` has been dropped because
    // its required member points to a definition that does not exist.
    ASSERT_EQ(expected.count("#/definitions/a_b"), 1u);
    ASSERT_EQ(expected.count("#/definitions/broken"), 0u);
    // Some names have no definition in the finished registry, such as `missing` and `broken`.
    // Asking for them must give null and must not disturb the requests that follow.
    const std::vector<std::vector<std::string>> orders = {
        {"ab", "a_b", "a", "node", "net", "disk", "base", "leaf"},
        {"a_b", "node", "a", "disk"},
        {"net", "leaf", "ab", "usesBroken", "broken", "pad2", "hidden"},
        {"pad1", "missing", "base"},
    };
    for (const bool asText : {false, true}) {
        for (const std::vector<std::string>& order : orders) {
            OnDemand built(linkedDefinitions, asText);
            // Constructing the registry builds nothing, which is the starting point the counts in
            // the next test rely on too.
            EXPECT_TRUE(built.registry->definitions_.empty());
            for (const std::string& name : order) {
                const std::string key = "#/definitions/" + name;
                const auto found = expected.find(key);
                EXPECT_EQ(describe(built.registry->find(key)), found == expected.end() ? "<none>" : found->second)
                    << name << (asText ? " (text)" : "");
            }
            // `all()` has to complete a registry of which some groups are already built, without
            // building those differently or losing them.
            EXPECT_EQ(describeAll(built.registry->all()), expected) << (asText ? "text" : "tree");
        }
    }
}

// Groups follow links in both directions. Asking for a definition also builds those that refer to
// it, not only those it refers to.
TEST(DefinitionsOnDemand, OnlyTheGroupOfWhatIsAskedForIsBuilt) {
    for (const bool asText : {false, true}) {
        OnDemand built(linkedDefinitions, asText);
        built.registry->find("#/definitions/leaf");
        // "leaf" is linked with "a_b", so with "a" and "ab" too.
        std::vector<std::string> keys;
        for (const auto& entry : built.registry->definitions_) keys.push_back(entry.first);
        // `leaf` refers to nothing, but `a_b` refers to it, `a` and `a_b` refer to each other, and
        // so do `a` and `ab`. The keys come in sorted order, in which `_` stands before `b`.
        EXPECT_EQ(keys, (std::vector<std::string>{"#/definitions/a", "#/definitions/a_b", "#/definitions/ab",
                                                  "#/definitions/leaf"}));
        built.registry->find("#/definitions/pad1");
        // The four from the first group plus `pad1`, which is linked with nothing and forms a
        // group alone.
        EXPECT_EQ(built.registry->definitions_.size(), 5u);
        // A polymorphic base's descendants are linked with it; the node they
        // point at comes along.
        built.registry->find("#/definitions/base");
        for (const char* name : {"disk", "net", "node", "base"})
            EXPECT_EQ(built.registry->definitions_.count(std::string("#/definitions/") + name), 1u) << name;
        // Still not built after three requests, as nothing asked for so far is linked with it.
        EXPECT_EQ(built.registry->definitions_.count("#/definitions/pad2"), 0u);
    }
}

// The description of a base lists its descendants, so it would come out incomplete if it were made
// from a registry that had not yet built them.
TEST(DefinitionsOnDemand, ADescriptionOfAPolymorphicBaseSeesEveryDefinition) {
    TraceCapture trace;
    test::Registry whole(linkedDefinitions);
    for (const bool asText : {false, true}) {
        OnDemand built(linkedDefinitions, asText);
        const DefinitionPtr base = built.registry->find("#/definitions/base");
        ASSERT_NE(base, nullptr);
        const std::string described = describe(base);
        // Requires a list with at least one entry. Comparing with the whole build alone would also
        // pass if both lists were empty.
        EXPECT_NE(described.find("\"descendants\":[{"), std::string::npos) << described;
        EXPECT_EQ(described, describe(whole["base"]));
    }
}

// `length` definitions "kN", each with a member naming the next, the last a
// text.
std::string memberChain(int length) {
    // For a length of 2 this gives `k0` with a member `next` that refers to `k1`, and `k1` with a
    // member `next` of type string. The names run from `k0` to `k` followed by length - 1.
    std::string out = "{";
    for (int i = 0; i < length; ++i) {
        const std::string member =
            i + 1 == length ? R"({"type":"string"})" : R"({"$ref":"#/definitions/k)" + std::to_string(i + 1) + "\"}";
        out += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + R"(":{"properties":{"next":)" + member + "}}";
    }
    return out + "}";
}

// The bounds count from a group's first definition, whoever asks for the
// group and however deep that asker is: a chain at the bound builds whether
// it is asked for directly or from deep inside a path's own schema, and one
// past it is refused with the same reason both ways.
TEST(DefinitionsOnDemand, TheBoundsCountFromTheGroupWhoeverAsksFirst) {
    // A path's schema with objects nested `levels` deep around a link to "k0".
    const auto deepAsker = [](int levels) {
        // Built from the inside out: the link comes first, and each round puts one more object
        // around it.
        std::string schema = R"({"$ref":"#/definitions/k0"})";
        for (int i = 0; i < levels; ++i) schema = R"({"properties":{"inner":)" + schema + "}}";
        return schema;
    };
    // Enough that the chain at the bound would exceed it if the levels of the asker were counted
    // as well.
    const int askerLevels = 200;
    for (const int length : {maxResolveDepth, maxResolveDepth + 1}) {
        std::vector<std::string> outcomes;
        for (const bool deep : {false, true}) {
            // A new registry for each way of asking, since the first request builds the group and
            // a second one would merely find it.
            OnDemand built(memberChain(length), false);
            try {
                if (deep) {
                    test::buildResolved(deepAsker(askerLevels), built.registry.get(), "#/paths/x");
                } else {
                    built.registry->find("#/definitions/k0");
                }
                outcomes.push_back("built");
            } catch (const SchemaTooDeepException& e) {
                outcomes.push_back(e.what());
            }
        }
        EXPECT_EQ(outcomes[0], outcomes[1]) << length;
        // One past the bound, the chain has `maxResolveDepth + 1` definitions, and the last of
        // them is named in the message. The literal `k1000` ties this text to a bound of 1000 and
        // has to change along with it.
        EXPECT_EQ(outcomes[0], length == maxResolveDepth
                                   ? "built"
                                   : "The schema's definitions refer to one another more than " +
                                         std::to_string(maxResolveDepth) +
                                         " levels deep (at \"#/definitions/k1000\"). The schema cannot be used.");
    }
}

// A definition that fails while it is built on demand must report the same place as the whole
// build does, and must leave nothing behind that a later request could mistake for a finished
// definition.
TEST(DefinitionsOnDemand, ABrokenDefinitionMetLateFailsAsTheWholeBuildDoes) {
    // The fault is a `format` that is a number. `usesBad` is linked to it and fails with it, while
    // `fine` is in a group of its own.
    const std::string definitions =
        R"({"fine":{"properties":{"x":{"type":"string"}}},
            "bad":{"properties":{"when":{"type":"string","format":5}}},
            "usesBad":{"properties":{"b":{"$ref":"#/definitions/bad"}}}})";
    TraceCapture trace;
    // The whole build throws a different type, whose message ends with a part starting at " @ ".
    // The expected text is made by cutting that part off and passing the rest through
    // SchemaException.
    const std::string located = test::messageOf<WrongTypeExceptionImpl>([&] { test::Registry whole(definitions); });
    ASSERT_NE(located, "<no throw>");
    // Met late, it is the server's fault naming the same place.
    const std::string expected = SchemaException(located.substr(0, located.rfind(" @ "))).what();
    for (const bool asText : {false, true}) {
        OnDemand built(definitions, asText);
        // The broken definition does not stand in the way of a group that is not linked with it.
        EXPECT_NE(built.registry->find("#/definitions/fine"), nullptr);
        EXPECT_EQ(test::messageOf<SchemaException>([&] { built.registry->find("#/definitions/usesBad"); }), expected);
        // Asked again, the group is not half there: the same failure.
        EXPECT_EQ(built.registry->definitions_.count("#/definitions/usesBad"), 0u);
        // Asked for directly this time, where the first request came through `usesBad`. The
        // message names the fault and not the way that led to it.
        EXPECT_EQ(test::messageOf<SchemaException>([&] { built.registry->find("#/definitions/bad"); }), expected);
        EXPECT_EQ(test::messageOf<SchemaException>([&] { built.registry->all(); }), expected);
    }
}

// ---- whole models ------------------------------------------------------------------

std::string schemaWith(const std::string& paths, const std::string& definitions) {
    // Both arguments are inserted as they are, so they must be complete JSON objects.
    return R"({"swagger":"2.0","info":{"version":"3.6.0"},"basePath":"/api/rest","paths":)" + paths +
           R"(,"definitions":)" + definitions + "}";
}

// The deep path is given without entries for the levels between it and `/top`, so what it needs is
// reached from that path alone.
const char deepPaths[] = R"({
    "/top/mid/low/{id}/deep":{"post":{"description":"Make a deep thing","parameters":[
        {"name":"id","in":"path","required":true,"type":"string"},
        {"name":"body","in":"body","schema":{"$ref":"#/definitions/deepThing"}}],
        "responses":{"201":{"description":"made"}}}},
    "/top":{"get":{"description":"List tops","responses":{"200":{"description":"OK",
        "schema":{"type":"array","items":{"$ref":"#/definitions/top"}}}}}}})";

// `unused` cannot be built, because its `format` is a number. As no path refers to it, it shows
// whether a model builds more than it needs.
const char deepDefinitions[] = R"({
    "top":{"properties":{"name":{"type":"string"}}},
    "deepThing":{"properties":{"size":{"$ref":"#/definitions/size"},"peer":{"$ref":"#/definitions/top"}}},
    "size":{"type":"integer","format":"uint64","x-units":"bytes","description":"Bytes"},
    "unused":{"properties":{"when":{"type":"string","format":5}}},
    "alsoUnused":{"properties":{"x":{"type":"boolean"}}}})";

// The model is constructed successfully even though the schema contains a definition that cannot
// be built. The fault surfaces at the moment that definition is asked for.
TEST(DeferredModel, PathsBuildWhatTheyReachAndTheRestWaits) {
    const std::string text = schemaWith(deepPaths, deepDefinitions);
    rapidjson::Document document;
    SchemaReferences references;
    ASSERT_TRUE(utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok());
    TraceCapture trace;
    Model model(DeferredSchema{document, references}, nullptr, nullptr, nullptr, false);
    // The definition reached only from the deep path is built, with what it links.
    std::vector<std::string> keys;
    for (const auto& entry : model.modelDefinitions_.definitions_) keys.push_back(entry.first);
    // `deepThing` comes from the body parameter of the deep path, `size` and `top` through its
    // members. `unused` and `alsoUnused` are absent.
    EXPECT_EQ(keys, (std::vector<std::string>{"#/definitions/deepThing", "#/definitions/size", "#/definitions/top"}));
    const ModelPathAction& make = model.paths_.at("/top/mid/low/{id}/deep").actions_.at("post");
    EXPECT_EQ(make.description_, "Make a deep thing");
    // The broken definition no path reaches fails only when asked for, as it
    // fails a model built whole.
    rapidjson::Document whole;
    whole.Parse(text.c_str());
    // Takes the expected message from a model built whole from the same text, which throws
    // although no path refers to the broken definition.
    const std::string expected = test::messageOf<SchemaException>([&] {
        Model built(whole, nullptr, nullptr, nullptr, true);
        (void)built;
    });
    ASSERT_NE(expected, "<no throw>");
    EXPECT_EQ(test::messageOf<SchemaException>([&] { model.modelDefinitions_.find("#/definitions/unused"); }),
              expected);
    // The failed request just before does not spoil the registry for other definitions, which can
    // still be built.
    EXPECT_NE(model.modelDefinitions_.find("#/definitions/alsoUnused"), nullptr);
}

// This form of the model takes the definitions as they are written. All bodies are read at once,
// even though the schema has no paths that could ask for them.
TEST(DeferredModel, TheChangeLogModelReadsEveryBodyUnresolved) {
    // `a` refers to a definition that does not exist, so following links would show in the
    // outcome.
    const std::string definitions = R"({"a":{"$ref":"#/definitions/none"},"b":{"properties":{"x":{"type":"string"}}}})";
    const std::string text = schemaWith("{}", definitions);
    rapidjson::Document document;
    SchemaReferences references;
    ASSERT_TRUE(utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok());
    Model model(DeferredSchema{document, references}, nullptr, nullptr, nullptr, true);
    // Both are present right after construction, without a request for either.
    ASSERT_EQ(model.modelDefinitions_.definitions_.size(), 2u);
    // `a` is still a link object and was neither replaced by its target nor dropped for lacking
    // one.
    EXPECT_NE(dynamic_cast<LinkDefinition*>(model.modelDefinitions_.definitions_.at("#/definitions/a").get()), nullptr);
    EXPECT_NE(dynamic_cast<ObjectDefinition*>(model.modelDefinitions_.definitions_.at("#/definitions/b").get()),
              nullptr);
}

}  // namespace
}  // namespace cli
