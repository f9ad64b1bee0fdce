// The definition factory, the registry of named definitions, links and the
// placeholders of references that lead back to a definition being resolved.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "exceptions.h"
#include "modelDefinitionArrays.h"
#include "modelDefinitionFields.h"
#include "modelDefinitionObjects.h"
#include "registrySupport.h"

namespace cli {
namespace {

using test::buildResolved;
using test::CommandLine;
using test::Registry;
using test::TraceCapture;

template <typename T>
bool isA(const DefinitionPtr& definition) {
    return dynamic_cast<const T*>(definition.get()) != nullptr;
}

DefinitionPtr build(const std::string& schemaText) {
    rapidjson::Document schema;
    schema.Parse(schemaText.c_str());
    EXPECT_FALSE(schema.HasParseError()) << schemaText;
    return makeDefinition(nullptr, "#/definitions/t", schema);
}

TEST(DefinitionFactory, ChoosesTheClassOfEverySchemaKind) {
    struct Case {
        const char* schema;
        const std::type_info& type;
    };
    const Case cases[] = {
        {R"({"properties":{}})", typeid(ObjectDefinition)},
        {R"({"type":"object","discriminator":"kind","properties":{}})", typeid(PolymorphicObjectDefinition)},
        {R"({"allOf":[{"properties":{}}]})", typeid(CompositeObjectDefinition)},
        {R"({"allOf":[{"properties":{}}],"$ref":"#/definitions/x"})", typeid(CompositeObjectDefinition)},
        {R"({"allOf":null,"$ref":"#/definitions/x"})", typeid(LinkDefinition)},
        {R"({"$ref":"","type":"boolean"})", typeid(SimpleTypeDefinition<bool>)},
        {R"({"type":"array","items":{"type":"string"}})", typeid(ArrayDefinition)},
        {R"({"type":"file"})", typeid(FileTypeDefinition)},
        {R"({"type":"string"})", typeid(SimpleTypeDefinition<std::string>)},
        {R"({"type":"string","format":"uuid"})", typeid(SimpleTypeDefinition<std::string>)},
        {R"({"type":"string","format":"date-time"})", typeid(SimpleTypeDefinition<tz::utc_datetime_t>)},
        {R"({"type":"string","format":"Datetime"})", typeid(SimpleTypeDefinition<tz::utc_datetime_t>)},
        {R"({"type":"string","format":"DATE-TIME"})", typeid(SimpleTypeDefinition<std::string>)},
        {R"({"type":"string","format":"timestamp"})", typeid(SimpleTypeDefinition<tz::utc_abbreviated_time_t>)},
        {R"({"type":"string","format":"password"})", typeid(PasswordDefinition)},
        {R"({"type":"string","x-ref":"host"})", typeid(FilteredField)},
        {R"({"type":"integer"})", typeid(SimpleTypeDefinition<int>)},
        {R"({"type":"integer","format":"int8"})", typeid(SimpleTypeDefinition<signed char>)},
        {R"({"type":"integer","format":"int16"})", typeid(SimpleTypeDefinition<short>)},
        {R"({"type":"integer","format":"bigint"})", typeid(SimpleTypeDefinition<long long>)},
        {R"({"type":"integer","format":"uint8"})", typeid(SimpleTypeDefinition<unsigned char>)},
        {R"({"type":"integer","format":"uint16"})", typeid(SimpleTypeDefinition<unsigned short>)},
        {R"({"type":"integer","format":"unint64"})", typeid(SimpleTypeDefinition<unsigned long long>)},
        {R"({"type":"integer","format":"float"})", typeid(SimpleTypeDefinition<int>)},
        {R"({"type":"integer","format":"uint32","x-units":"bytes"})",
         typeid(SimpleTypeDefinition<size::object_size_t<unsigned int>>)},
        {R"({"type":"integer","format":"uint32","x-units":"kb"})", typeid(SimpleTypeDefinition<unsigned int>)},
        {R"({"type":"number"})", typeid(SimpleTypeDefinition<double>)},
        {R"({"type":"number","format":"float"})", typeid(SimpleTypeDefinition<float>)},
        {R"({"type":"number","format":"double","x-units":"bytes"})",
         typeid(SimpleTypeDefinition<size::object_size_t<double>>)},
        // A number keeps its fraction when its format is unknown.
        {R"({"type":"number","format":"int64"})", typeid(SimpleTypeDefinition<double>)},
        {R"({"type":"number","format":7})", typeid(SimpleTypeDefinition<double>)},
        {R"({"type":"boolean","enum":[1],"minimum":"x"})", typeid(SimpleTypeDefinition<bool>)},
    };
    for (const Case& c : cases) {
        DefinitionPtr definition = build(c.schema);
        ASSERT_NE(definition, nullptr) << c.schema;
        const DefinitionBase& built = *definition;
        EXPECT_EQ(typeid(built), c.type) << c.schema;
    }
}

TEST(DefinitionFactory, FallbacksAreTraced) {
    TraceCapture trace;
    build(R"({"type":"integer","format":"float"})");
    build(R"({"type":"number","format":"int64"})");
    build(R"({"type":"integer","x-units":"kb"})");
    build(R"({"type":"string","format":"DATE-TIME"})");
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Format parsing failed with: \"Invalid value \"float\" for #/definitions/t\". "
                        "Defaulting to int32."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Defaulting to double."), std::string::npos) << text;
    EXPECT_NE(text.find("X-units parsing failed with: "), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown string format (DATE-TIME) in #/definitions/t"), std::string::npos) << text;
}

TEST(DefinitionFactory, AnUnknownTypeEndsTheBuild) {
    const std::string message = test::messageOf<UnmappedEnumException>([] { build(R"({"type":"Integer"})"); });
    EXPECT_NE(message.find("\"Integer\""), std::string::npos) << message;
    EXPECT_NE(message.find("#/definitions/t"), std::string::npos) << message;
    EXPECT_THROW(build(R"({"type":"string","format":5})"), WrongTypeExceptionImpl);
}

TEST(DefinitionFactory, APasswordWithXRefIsAFilteredFieldAroundThePassword) {
    DefinitionPtr definition = build(R"({"type":"string","format":"password","x-ref":"user"})");
    auto* field = dynamic_cast<FilteredField*>(definition.get());
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(isA<PasswordDefinition>(field->definition_));
    EXPECT_NE(field->instanceNumber_, field->definition_->instanceNumber_);
    EXPECT_TRUE(field->isSensitive());
}

TEST(DefinitionRegistry, ASelfReferenceBecomesAPlaceholderOfTheObject) {
    Registry model(R"({"node":{"properties":{"name":{"type":"string"},
                                            "parent":{"$ref":"#/definitions/node"}}}})");
    DefinitionPtr node = model["node"];
    auto* object = dynamic_cast<ObjectDefinition*>(node.get());
    ASSERT_NE(object, nullptr);
    DefinitionPtr* parent = object->properties_.find("parent");
    ASSERT_NE(parent, nullptr);
    auto* placeholder = dynamic_cast<IndirectRef*>(parent->get());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->target(), node);
    EXPECT_EQ(*placeholder->jsonPath_, "#/definitions/node");
    EXPECT_EQ(placeholder->instanceNumber_, node->instanceNumber_);

    // No "-parent" option; replies nest to any depth.
    CommandLine line(node);
    EXPECT_EQ(line.parse({"-name", "a"}), "<parsed>");
    EXPECT_NE(line.parse({"-name", "a", "-parent", "-name", "b"}), "<parsed>");
    rapidjson::Document reply;
    reply.Parse(R"({"name":"c","parent":{"name":"b","parent":{"name":"a"}}})");
    test::RecordingObserver observer;
    node->observe("#", reply, observer);
    const std::vector<std::string> expected{"{",          "member:name", "string:c",   "end member", "member:parent",
                                            "{",          "member:name", "string:b",   "end member", "member:parent",
                                            "{",          "member:name", "string:a",   "end member", "}",
                                            "end member", "}",           "end member", "}"};
    EXPECT_EQ(observer.events, expected);
}

TEST(DefinitionRegistry, LinksShareTheNamedDefinitionUnlessTheyAddTheirOwnTexts) {
    Registry model(R"({"b":{"properties":{"x":{"type":"string"}}},
                       "a":{"properties":{"plain":{"$ref":"#/definitions/b"},
                                          "described":{"$ref":"#/definitions/b","description":"Own text"},
                                          "nullable":{"$ref":"#/definitions/b","x-nullable":true}}}})");
    auto* a = dynamic_cast<ObjectDefinition*>(model["a"].get());
    ASSERT_NE(a, nullptr);
    const DefinitionPtr b = model["b"];
    EXPECT_EQ(*a->properties_.find("plain"), b);
    const DefinitionPtr described = *a->properties_.find("described");
    EXPECT_NE(described, b);
    EXPECT_EQ(*described->description_, "Own text");
    EXPECT_NE(described->instanceNumber_, b->instanceNumber_);
    EXPECT_EQ(*described->jsonPath_, "#/definitions/b");
    const DefinitionPtr nullable = *a->properties_.find("nullable");
    EXPECT_TRUE(nullable->nullable_);
    EXPECT_FALSE(b->nullable_);
}

// Members referring to one named definition share it, and what lies below
// it; a command giving several of them keeps each one's values its own.
TEST(DefinitionRegistry, MembersSharingADefinitionKeepTheirValuesApart) {
    Registry model(R"({"leaf":{"properties":{"x":{"type":"string"}}},
        "pair":{"properties":{"a":{"$ref":"#/definitions/leaf"},"b":{"$ref":"#/definitions/leaf"},
                              "l":{"type":"array","items":{"$ref":"#/definitions/leaf"}},
                              "m":{"type":"array","items":{"$ref":"#/definitions/leaf"}},
                              "d":{"$ref":"#/definitions/leaf","description":"Own text"}}}})");
    CommandLine line(model["pair"]);
    ASSERT_EQ(line.parse({"-a", "-x", "1", "-b", "-x", "2", "-l", "-x", "3", "-l", "-x", "4", "-m", "-x", "5", "-d",
                          "-x", "6"}),
              "<parsed>");
    EXPECT_EQ(line.json(), R"({"a":{"x":"1"},"b":{"x":"2"},"l":[{"x":"3"},{"x":"4"}],"m":[{"x":"5"}],"d":{"x":"6"}})");

    // The members' definitions differ in their numbers alone: what lies
    // below them is the named definition's.
    auto* pair = dynamic_cast<ObjectDefinition*>(model["pair"].get());
    ASSERT_NE(pair, nullptr);
    auto* leaf = dynamic_cast<ObjectDefinition*>(model["leaf"].get());
    ASSERT_NE(leaf, nullptr);
    for (const char* name : {"a", "b", "d"}) {
        SCOPED_TRACE(name);
        auto* member = dynamic_cast<ObjectDefinition*>(pair->properties_.find(name)->get());
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(*member->properties_.find("x"), *leaf->properties_.find("x"));
    }
    EXPECT_NE(*pair->properties_.find("a"), *pair->properties_.find("b"));
}

// A definition asked about secrets through every path that leads to it would
// be asked 2^levels times below definitions that share one another level
// upon level: it is asked once.
TEST(DefinitionRegistry, SharedDefinitionsAreAskedAboutSecretsOnce) {
    class CountingText : public UnconstraintedSimpleTypeDefinition<std::string> {
    public:
        using UnconstraintedSimpleTypeDefinition<std::string>::UnconstraintedSimpleTypeDefinition;
        bool isSensitive() const override {
            ++asked;
            return false;
        }
        mutable std::size_t asked = 0;
    };
    for (const int levels : {20, 40}) {
        SCOPED_TRACE(levels);
        std::string definitions = "{";
        for (int level = 0; level < levels; ++level) {
            const std::string next = R"({"$ref":"#/definitions/w)" + std::to_string(level + 1) + R"("})";
            definitions +=
                "\"w" + std::to_string(level) + R"(":{"properties":{"a":)" + next + R"(,"b":)" + next + "}},";
        }
        definitions += "\"w" + std::to_string(levels) + R"(":{"properties":{"leaf":{"type":"string"}}}})";
        Registry model(definitions);
        auto* last = dynamic_cast<ObjectDefinition*>(model["w" + std::to_string(levels)].get());
        ASSERT_NE(last, nullptr);
        auto counting = test::makeDefinition<CountingText>("{}");
        *last->properties_.find("leaf") = counting;
        EXPECT_FALSE(model["w0"]->isSensitive());
        ASSERT_EQ(counting->asked, 1u);
    }
}

TEST(DefinitionRegistry, MissingLinksDropTheOptionalPropertyOrTheObject) {
    TraceCapture trace;
    Registry model(R"({"a":{"required":["kept"],"properties":{"kept":{"type":"string"},
                                                           "gone":{"$ref":"#/definitions/none"}}},
                       "c":{"properties":{"y":{"type":"string"},
                                          "x":{"required":["n"],"properties":{"n":{"$ref":"#/definitions/none"}}}}}})");
    auto* a = dynamic_cast<ObjectDefinition*>(model["a"].get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->properties_.size(), 1u);
    EXPECT_NE(a->properties_.find("kept"), nullptr);
    // A required property that cannot be resolved drops its object, here the
    // optional property x of c.
    auto* c = dynamic_cast<ObjectDefinition*>(model["c"].get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->properties_.size(), 1u);
    EXPECT_EQ(c->properties_.find("x"), nullptr);
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Failed to resolve link to \"#/definitions/none\""), std::string::npos) << text;
}

TEST(DefinitionRegistry, ANamedDefinitionThatCannotResolveIsDroppedAlone) {
    TraceCapture trace;
    Registry model(R"({"b":{"required":["needed"],"properties":{"needed":{"$ref":"#/definitions/none"}}},
                       "c":{"properties":{"x":{"$ref":"#/definitions/b"},"y":{"type":"string"}}},
                       "d":{"$ref":"#/definitions/none"},
                       "e":{"properties":{"z":{"type":"string"}}}})");
    EXPECT_EQ(model["b"], nullptr);
    EXPECT_EQ(model["d"], nullptr);
    ASSERT_NE(model["e"], nullptr);
    auto* c = dynamic_cast<ObjectDefinition*>(model["c"].get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->properties_.find("x"), nullptr);
    EXPECT_NE(c->properties_.find("y"), nullptr);
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Attempt to eliminate required field needed"), std::string::npos) << text;
    EXPECT_NE(text.find("Dropping #/definitions/d due to"), std::string::npos) << text;
}

TEST(DefinitionRegistry, UnusableDefinitionsAreLeftOutAndTheRestStays) {
    TraceCapture trace;
    Registry model(R"({"hidden":{"description":"@novis","properties":{}},
                       "empty":{"type":"object"},
                       "ok":{"properties":{"x":{"type":"string"}}}})");
    EXPECT_EQ(model["hidden"], nullptr);
    EXPECT_EQ(model["empty"], nullptr);
    EXPECT_NE(model["ok"], nullptr);
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Dropping #/definitions/empty due to \"Empty object definition\""), std::string::npos) << text;
}

TEST(DefinitionRegistry, AReferenceIsAJsonPointerInAFragment) {
    struct Case {
        const char* reference;
        const char* key;
    };
    const Case cases[] = {
        {"#/definitions/a~1b", "#/definitions/a/b"},
        {"#/definitions/a~0b", "#/definitions/a~b"},
        // "~01" is "~" then "1", not "/".
        {"#/definitions/a~01", "#/definitions/a~1"},
        {"#/definitions/a%25b", "#/definitions/a%b"},
        // Percent-decoding comes first: an encoded "~1" is an escape too.
        {"#/definitions/a%7E1b", "#/definitions/a/b"},
        {"#/definitions/a%7e0b", "#/definitions/a~b"},
        {"#/definitions/a%20b", "#/definitions/a b"},
        // What starts no escape stands for itself.
        {"#/definitions/a%", "#/definitions/a%"},
        {"#/definitions/a%2", "#/definitions/a%2"},
        {"#/definitions/a%zz", "#/definitions/a%zz"},
        {"#/definitions/a~2", "#/definitions/a~2"},
        {"#/definitions/a~", "#/definitions/a~"},
        {"#/definitions/plain", "#/definitions/plain"},
        {"#", "#"},
        // Another document's reference names no key of this one.
        {"other.json#/definitions/a~1b", "other.json#/definitions/a~1b"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ModelDefinitions::referenceKey(c.reference), c.key) << c.reference;

    Registry model(R"({"a/b":{"properties":{"x":{"type":"string"}}},
                       "c~d":{"properties":{"y":{"type":"string"}}},
                       "e%f":{"properties":{"z":{"type":"string"}}},
                       "holder":{"required":["ab","cd","ef"],
                                 "properties":{"ab":{"$ref":"#/definitions/a~1b"},"cd":{"$ref":"#/definitions/c~0d"},
                                               "ef":{"$ref":"#/definitions/e%25f"}}}})");
    auto* holder = dynamic_cast<ObjectDefinition*>(model["holder"].get());
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(*holder->properties_.find("ab"), model["a/b"]);
    EXPECT_EQ(*holder->properties_.find("cd"), model["c~d"]);
    EXPECT_EQ(*holder->properties_.find("ef"), model["e%f"]);
}

// A link to a definition that the schema defines but the client leaves out
// names that definition and why it is left out; one link deep, so that a
// chain of such definitions costs a link each.
TEST(DefinitionRegistry, ALinkToADefinitionLeftOutSaysWhy) {
    Registry model(R"({"b":{"required":["needed"],"properties":{"needed":{"$ref":"#/definitions/none"}}},
                       "c":{"required":["x"],"properties":{"x":{"$ref":"#/definitions/b"}}},
                       "e":{"allOf":[]},
                       "p":{"discriminator":"kind","properties":{"name":{"type":"string"}}}})");
    struct Case {
        const char* reference;
        std::string plain;
    };
    const Case cases[] = {
        {"#/definitions/b",
         "refers to \"#/definitions/b\", which the client leaves out because its member \"needed\" refers to "
         "\"#/definitions/none\", which the schema does not define"},
        {"#/definitions/c",
         "refers to \"#/definitions/c\", which the client leaves out because its member \"x\" refers to "
         "\"#/definitions/b\", which the client leaves out"},
        {"#/definitions/e",
         "refers to \"#/definitions/e\", which the client leaves out because it is an object without properties"},
        {"#/definitions/p",
         "refers to \"#/definitions/p\", which the client leaves out because it names a \"discriminator\" (\"kind\") "
         "it has no property for"},
        {"#/definitions/none", "refers to \"#/definitions/none\", which the schema does not define"},
        {"#/parameters/b", "refers to \"#/parameters/b\", which names a parameter, not a definition"},
        {"#/responses/r", "refers to \"#/responses/r\", which names a response, not a definition"},
        {"other.json#/definitions/b",
         "refers to \"other.json#/definitions/b\", which is not a definition of the "
         "schema"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        try {
            buildResolved(std::string(R"({"$ref":")") + c.reference + "\"}", model.registry.get());
            ADD_FAILURE() << "resolved";
        } catch (const UnresolvedLinkExceptionImpl& e) {
            EXPECT_EQ(e.plain, c.plain);
            EXPECT_EQ(e.reference, c.reference);
        }
    }
}

TEST(DefinitionRegistry, KeepUnresolvedHoldsTheLinks) {
    Registry model(R"({"a":{"$ref":"#/definitions/none"},"b":{"properties":{"x":{"$ref":"#/definitions/a"}}}})",
                   nullptr, nullptr, nullptr, true);
    EXPECT_TRUE(isA<LinkDefinition>(model["a"]));
    auto* b = dynamic_cast<ObjectDefinition*>(model["b"].get());
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(isA<LinkDefinition>(*b->properties_.find("x")));
}

TEST(DefinitionRegistry, LinkOperationsOtherThanResolveAreProgramErrors) {
    Registry model(R"({"a":{"$ref":"#/definitions/none"}})", nullptr, nullptr, nullptr, true);
    DefinitionPtr link = model["a"];
    EXPECT_EQ(test::messageOf<std::runtime_error>([&] { link->formatDescription(false); }),
              "cli::LinkDefinition::formatDescription #/definitions/a");
    EXPECT_EQ(test::messageOf<std::runtime_error>([&] { link->clone(); }),
              "cli::LinkDefinition::clone #/definitions/a");
    EXPECT_FALSE(link->isSensitive());
}

TEST(DefinitionRegistry, DefinitionsResolveInByteOrderOfTheirKeys) {
    // "a" resolves first and so meets "ab" and "a_b" fully resolved; both refer
    // back to "a", which is in progress then, and get placeholders.
    Registry model(R"({"ab":{"properties":{"up":{"$ref":"#/definitions/a"}}},
                       "a_b":{"properties":{"up":{"$ref":"#/definitions/a"}}},
                       "a":{"properties":{"one":{"$ref":"#/definitions/a_b"},"two":{"$ref":"#/definitions/ab"}}}})");
    std::vector<std::string> keys;
    for (const auto& entry : model.registry->definitions_) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"#/definitions/a", "#/definitions/a_b", "#/definitions/ab"}));
    auto* a = dynamic_cast<ObjectDefinition*>(model["a"].get());
    ASSERT_NE(a, nullptr);
    auto* oneUp = dynamic_cast<ObjectDefinition*>(a->properties_.find("one")->get());
    ASSERT_NE(oneUp, nullptr);
    auto* placeholder = dynamic_cast<IndirectRef*>(oneUp->properties_.find("up")->get());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->target(), model["a"]);
}

// A chain of `length` named definitions "dNNNNNN" of one kind; with `forward`
// each names the next one (resolved from the first, the whole chain nests),
// else the one before (each resolved after what it names).
std::string chainOf(const std::string& kind, int length, bool forward) {
    const auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "d%06d", i);
        return std::string(text);
    };
    std::string out = "{";
    for (int i = 0; i < length; ++i) {
        const int next = forward ? i + 1 : i - 1;
        const std::string ref = R"({"$ref":"#/definitions/)" + name(next) + R"("})";
        std::string body;
        if (next < 0 || next >= length) {
            body = R"({"properties":{"leaf":{"type":"string"}}})";
        } else if (kind == "ref") {
            body = R"({"properties":{"p":)" + ref + "}}";
        } else if (kind == "alias") {
            body = ref;
        } else {
            body = R"({"allOf":[)" + ref + "]}";
        }
        out += (i == 0 ? "" : ",") + std::string("\"") + name(i) + "\":" + body;
    }
    return out + "}";
}

TEST(DefinitionRegistry, ChainsNestedPastTheLimitEndInAnErrorNamingIt) {
    for (const std::string kind : {"ref", "alias", "allOf"}) {
        const std::string chain = chainOf(kind, 50000, true);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The same on a second try: nothing of the first one is kept.
            try {
                Registry model(chain);
                model.registry->all();
                ADD_FAILURE() << kind << ": no exception";
            } catch (const SchemaTooDeepException& e) {
                EXPECT_EQ(e.code, serverErrorCode);
                EXPECT_NE(std::string(e.what()).find("more than 1000 levels deep"), std::string::npos) << e.what();
            }
        }
        // And the depth was given back: a short chain resolves.
        Registry shortChain(chainOf(kind, 300, true));
        EXPECT_NO_THROW(shortChain.registry->all()) << kind;
        EXPECT_NE(shortChain["d000000"], nullptr) << kind;
    }
}

// The bound counts definitions: a chain of maxResolveDepth of them resolves,
// whatever lies between them, and one more is refused naming the definition
// past the bound; lists and objects between them are bounded on their own.
TEST(DefinitionRegistry, TheDepthBoundCountsDefinitions) {
    for (const std::string kind : {"ref", "alias", "allOf"}) {
        Registry atTheBound(chainOf(kind, maxResolveDepth, true));
        EXPECT_NO_THROW(atTheBound.registry->all()) << kind;
        EXPECT_NE(atTheBound["d000000"], nullptr) << kind;
        try {
            Registry past(chainOf(kind, maxResolveDepth + 1, true));
            past.registry->all();
            ADD_FAILURE() << kind << ": no exception";
        } catch (const SchemaTooDeepException& e) {
            EXPECT_EQ(std::string(e.what()), "The schema's definitions refer to one another more than " +
                                                 std::to_string(maxResolveDepth) +
                                                 " levels deep (at \"#/definitions/d001000\"). The schema cannot be "
                                                 "used.")
                << kind;
        }
    }
    // Each definition a list of composites of an object holding the next:
    // five levels each, so the levels in all reach their bound first.
    std::string listed = "{";
    const int definitions = maxResolveNesting / 5 + 1;
    for (int i = 0; i < definitions; ++i) {
        const std::string next = i + 1 == definitions ? R"({"type":"string"})"
                                                      : R"({"$ref":"#/definitions/l)" + std::to_string(i + 1) + "\"}";
        listed += (i == 0 ? "\"l" : ",\"l") + std::to_string(i) +
                  R"(":{"properties":{"next":{"type":"array","items":{"allOf":[{"properties":{"x":)" + next + "}}]}}}}";
    }
    listed += "}";
    try {
        Registry model(listed);
        model.registry->all();
        ADD_FAILURE() << "no exception";
    } catch (const SchemaTooDeepException& e) {
        EXPECT_NE(std::string(e.what()).find("nest lists, objects and their parts more than " +
                                             std::to_string(maxResolveNesting) + " levels deep"),
                  std::string::npos)
            << e.what();
    }
}

TEST(DefinitionRegistry, LongChainsResolvedInOrderTakeLinearWork) {
    // 50,000 definitions, each named once: walking every chain again from
    // each link to it took minutes for a fifth of this.
    for (const std::string kind : {"ref", "alias"}) {
        Registry model(chainOf(kind, 50000, false));
        EXPECT_EQ(model.registry->all().size(), 50000u) << kind;
        // Each link once (walking the chain again from each link would make
        // it some 1.25 billion).
        EXPECT_LE(model.registry->linkResolutions_, 50000u) << kind;
        EXPECT_GE(model.registry->linkResolutions_, 49999u) << kind;
        // The last one reaches the leaf through the whole chain.
        DefinitionPtr at = model["d049999"];
        for (int step = 0; kind == "ref" && step < 49999; ++step) {
            auto* object = dynamic_cast<ObjectDefinition*>(at.get());
            ASSERT_NE(object, nullptr);
            ASSERT_NE(object->properties_.find("p"), nullptr);
            at = *object->properties_.find("p");
        }
        auto* leaf = dynamic_cast<ObjectDefinition*>(at.get());
        ASSERT_NE(leaf, nullptr) << kind;
        EXPECT_NE(leaf->properties_.find("leaf"), nullptr) << kind;
    }
}

// `length` composites "cNNNNNN", each made of the one before and a property of
// its own: the last holds `length` properties, all of them together about
// length * length / 2.
std::string compositeChain(int length) {
    const auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "c%06d", i);
        return std::string(text);
    };
    std::string out = "{";
    for (int i = 0; i < length; ++i) {
        const std::string own = R"({"properties":{"p)" + std::to_string(i) + R"(":{"type":"string"}}})";
        const std::string body =
            i == 0 ? own : R"({"allOf":[{"$ref":"#/definitions/)" + name(i - 1) + R"("},)" + own + "]}";
        out += (i == 0 ? "" : ",") + std::string("\"") + name(i) + "\":" + body;
    }
    return out + "}";
}

TEST(DefinitionRegistry, CompositesTakeInABoundedNumberOfPropertiesInAll) {
    // 900 composites take in some 400,000 properties: within the bound, each
    // with all the properties of the chain before it.
    {
        Registry model(compositeChain(900));
        EXPECT_EQ(model.registry->all().size(), 900u);
        auto* last = dynamic_cast<CompositeObjectDefinition*>(model["c000899"].get());
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->properties_.size(), 900u);
        EXPECT_NE(last->properties_.find("p0"), nullptr);
    }
    // 10,000 would take in 50 million (gigabytes): an error naming the bound,
    // the same on a second try, raised at the composite that reaches it
    // (about the 1,000th), so the rest of the chain is never merged.
    const std::string chain = compositeChain(10000);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Registry model(chain);
            model.registry->all();
            ADD_FAILURE() << "no exception";
        } catch (const SchemaTooDeepException& e) {
            const std::string text = e.what();
            EXPECT_EQ(e.code, serverErrorCode);
            EXPECT_NE(text.find("more than " + std::to_string(maxMergedProperties) + " properties"), std::string::npos)
                << text;
            const std::size_t at = text.find("#/definitions/c");
            ASSERT_NE(at, std::string::npos) << text;
            const int reached = std::atoi(text.c_str() + at + std::strlen("#/definitions/c"));
            EXPECT_GT(reached, 900) << text;
            EXPECT_LT(reached, 1100) << text;
        }
    }
}

// The definition a member path leads to from `from`: names of properties,
// "[]" for a list's items and "{}" for a map's entries, placeholders on the
// way followed to their targets; empty when a step is missing.
DefinitionPtr memberAt(DefinitionPtr from, const std::vector<std::string>& path) {
    for (const std::string& step : path) {
        if (auto* placeholder = dynamic_cast<IndirectRef*>(from.get())) from = placeholder->target();
        if (step == "[]") {
            auto* array = dynamic_cast<ArrayDefinition*>(from.get());
            if (array == nullptr) return DefinitionPtr();
            from = array->items_;
            continue;
        }
        auto* object = dynamic_cast<ObjectDefinitionBase*>(from.get());
        if (object == nullptr) return DefinitionPtr();
        if (step == "{}") {
            from = object->additional_;
        } else {
            const DefinitionPtr* member = object->properties_.find(step);
            from = member != nullptr ? *member : DefinitionPtr();
        }
        if (!from) return from;
    }
    return from;
}

// The placeholders reachable from `from` (not walked through) that have no
// target and do not know that their definition was left out, each walk
// visiting a definition once.
void collectUntargeted(const DefinitionPtr& from, std::set<const DefinitionBase*>& seen,
                       std::vector<std::string>& untargeted) {
    if (!from || !seen.insert(from.get()).second) return;
    if (auto* placeholder = dynamic_cast<IndirectRef*>(from.get())) {
        if (!placeholder->target() && !placeholder->dropped()) untargeted.push_back(*placeholder->jsonPath_);
        return;
    }
    if (auto* array = dynamic_cast<ArrayDefinition*>(from.get())) collectUntargeted(array->items_, seen, untargeted);
    if (auto* object = dynamic_cast<ObjectDefinitionBase*>(from.get())) {
        for (const PropertyMap::Entry& member : object->properties_) collectUntargeted(member.second, seen, untargeted);
        collectUntargeted(object->additional_, seen, untargeted);
    }
}

// The untargeted placeholders of every definition of `registry`.
std::vector<std::string> untargetedIn(ModelDefinitions& registry) {
    std::set<const DefinitionBase*> seen;
    std::vector<std::string> untargeted;
    for (const auto& entry : registry.all()) collectUntargeted(entry.second, seen, untargeted);
    return untargeted;
}

// Members that lead back to a definition they are part of, in every shape a
// schema gives them (directly, as a list's items, as a map's entries, through
// a composite of one part or of several, through another definition), each
// in both orders of resolution (the definition first, or the one that leads
// to it): the member stays, as a placeholder whose target is the definition
// it names, and no placeholder anywhere is left without its target.
TEST(IndirectReferences, EverySelfReferringShapeKeepsItsMemberPointingAtItsDefinition) {
    struct Case {
        const char* name;
        const char* definitions;
        const char* owner;                // the definition holding the member
        std::vector<std::string> member;  // the path to the placeholder
        const char* target;               // the definition it stands for
    };
    const char* const several = R"({
        "BASE":{"properties":{"name":{"type":"string"},"kids":{"type":"array","items":{"$ref":"#/definitions/vol"}}}},
        "vol":{"allOf":[{"$ref":"#/definitions/BASE"},{"properties":{"parent":{"$ref":"#/definitions/vol"}}}]}})";
    const std::string severalLast = std::regex_replace(several, std::regex("BASE"), "zbase");
    const std::string severalFirst = std::regex_replace(several, std::regex("BASE"), "abase");
    const std::string mapFirst = std::regex_replace(severalFirst, std::regex(R"("type":"array","items")"),
                                                    R"("type":"object","additionalProperties")");
    const std::string mapLast = std::regex_replace(severalLast, std::regex(R"("type":"array","items")"),
                                                   R"("type":"object","additionalProperties")");
    const Case cases[] = {
        {"direct", R"({"vol":{"properties":{"parent":{"$ref":"#/definitions/vol"}}}})", "vol", {"parent"}, "vol"},
        {"list",
         R"({"vol":{"properties":{"kids":{"type":"array","items":{"$ref":"#/definitions/vol"}}}}})",
         "vol",
         {"kids", "[]"},
         "vol"},
        {"map",
         R"({"vol":{"properties":{"kids":{"type":"object","additionalProperties":{"$ref":"#/definitions/vol"}}}}})",
         "vol",
         {"kids", "{}"},
         "vol"},
        {"composite of one part",
         R"({"vol":{"properties":{"name":{"type":"string"},
                                  "parent":{"allOf":[{"$ref":"#/definitions/vol"}],"description":"Up"}}}})",
         "vol",
         {"parent"},
         "vol"},
        {"list of composites of one part",
         R"({"vol":{"properties":{"kids":{"type":"array","items":{"allOf":[{"$ref":"#/definitions/vol"}]}}}}})",
         "vol",
         {"kids", "[]"},
         "vol"},
        {"several parts, base resolved first", severalFirst.c_str(), "vol", {"kids", "[]"}, "vol"},
        {"several parts, base resolved first: own member", severalFirst.c_str(), "vol", {"parent"}, "vol"},
        {"several parts, base resolved first: the base's member", severalFirst.c_str(), "abase", {"kids", "[]"}, "vol"},
        {"several parts, base resolved last", severalLast.c_str(), "vol", {"kids", "[]"}, "vol"},
        {"several parts, base resolved last: own member", severalLast.c_str(), "vol", {"parent"}, "vol"},
        {"several parts with a map, base first", mapFirst.c_str(), "abase", {"kids", "{}"}, "vol"},
        {"several parts with a map, base first: in the composite", mapFirst.c_str(), "vol", {"kids", "{}"}, "vol"},
        {"several parts with a map, base last", mapLast.c_str(), "vol", {"kids", "{}"}, "vol"},
        {"mutual",
         R"({"owner":{"properties":{"vols":{"type":"array","items":{"$ref":"#/definitions/vol"}}}},
             "vol":{"properties":{"owner":{"$ref":"#/definitions/owner"}}}})",
         "vol",
         {"owner", "vols", "[]"},
         "vol"},
        {"mutual through composites",
         R"({"a":{"allOf":[{"$ref":"#/definitions/b"},{"properties":{"x":{"type":"string"}}}]},
             "b":{"properties":{"y":{"type":"string"},"link":{"$ref":"#/definitions/c"}}},
             "c":{"allOf":[{"$ref":"#/definitions/a"},{"properties":{"z":{"type":"string"}}}]}})",
         "b",
         {"link"},
         "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry model(c.definitions);
        EXPECT_EQ(untargetedIn(*model.registry), std::vector<std::string>());
        const DefinitionPtr owner = model[c.owner];
        const DefinitionPtr member = memberAt(owner, c.member);
        if (member == nullptr) {
            ADD_FAILURE() << "the member is missing";
            continue;
        }
        const auto* placeholder = dynamic_cast<const IndirectRef*>(member.get());
        const DefinitionPtr target = placeholder != nullptr ? placeholder->target() : member;
        EXPECT_EQ(target, model[c.target]);
        EXPECT_EQ(member->formatDescription(false), "object");
    }
}

// A composite made of a definition whose member is a composite of the first
// again cannot take that member in (each would hold the other's properties
// without end): the member is left out, the definitions stay.
TEST(IndirectReferences, CompositesOfOneAnotherLeaveTheMemberOutAndKeepTheDefinitions) {
    Registry model(R"({"y":{"allOf":[{"$ref":"#/definitions/z"},{"properties":{"w":{"type":"string"}}}]},
                       "z":{"properties":{"v":{"type":"string"},
                                          "p":{"allOf":[{"$ref":"#/definitions/y"},
                                                        {"properties":{"q":{"type":"string"}}}]}}}})");
    for (const char* name : {"y", "z"}) {
        auto* object = dynamic_cast<ObjectDefinitionBase*>(model[name].get());
        ASSERT_NE(object, nullptr) << name;
        EXPECT_NE(object->properties_.find("v"), nullptr) << name;
        EXPECT_EQ(object->properties_.find("p"), nullptr) << name;
    }
}

// A definition left out after a member leading back to it was made (its
// required member names nothing): the member is printed as the server sent
// it and left out of descriptions, as a member whose definition could not be
// built is, instead of ending the run.
TEST(IndirectReferences, AMemberLeadingBackToADefinitionLeftOutLaterIsPrintedAsSent) {
    Registry model(R"({"a_dropped":{"required":["bad"],"properties":{"x":{"$ref":"#/definitions/vol"},
                                                                     "bad":{"$ref":"#/definitions/missing"}}},
                       "vol":{"properties":{"name":{"type":"string"},"up":{"$ref":"#/definitions/a_dropped"}}}})");
    EXPECT_EQ(model["a_dropped"], nullptr);
    const DefinitionPtr vol = model["vol"];
    ASSERT_NE(vol, nullptr);
    const DefinitionPtr up = memberAt(vol, {"up"});
    const auto* placeholder = dynamic_cast<const IndirectRef*>(up.get());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->dropped());
    EXPECT_EQ(placeholder->target(), nullptr);

    rapidjson::Document reply;
    reply.Parse(R"({"name":"n","up":{"x":{"name":"m"},"bad":1}})");
    test::RecordingObserver observer;
    vol->observe("#", reply, observer);
    const std::vector<std::string> expected{"{",          "member:name",
                                            "string:n",   "end member",
                                            "member:up",  R"(untyped:{"x":{"name":"m"},"bad":1})",
                                            "end member", "}"};
    EXPECT_EQ(observer.events, expected);
    rapidjson::Document document;
    EXPECT_EQ(test::jsonText(vol->metaDescription(document.GetAllocator())),
              R"({"type":"object","id":"#/definitions/vol","properties":{"name":{"type":"string"}}})");
}

// Lists reached back from within themselves and members leading to a
// definition left out later: every member that stays is described (its type
// named) without end or error, and every placeholder has its definition or
// knows that it was left out.
TEST(IndirectReferences, ListsAndDefinitionsLeftOutThatAreReachedBackAreDescribed) {
    struct Case {
        const char* name;
        const char* definitions;
        const char* owner;
        std::vector<std::string> member;
        const char* type;  // its type as described; empty: the member is left out
    };
    const Case cases[] = {
        // A list of itself is a list of lists, which the client leaves out.
        {"a list of itself",
         R"({"l":{"type":"array","items":{"$ref":"#/definitions/l"}},
             "vol":{"properties":{"s":{"type":"string"},"m":{"$ref":"#/definitions/l"}}}})",
         "vol",
         {"m"},
         ""},
        // The list "c" is resolved first through a link, then on its own turn.
        {"a list resolved twice",
         R"({"b":{"required":["m0"],"properties":{"m0":{"type":"array","items":{"$ref":"#/definitions/c"}}}},
             "c":{"type":"array","items":{"$ref":"#/definitions/d"}},
             "d":{"properties":{"m0":{"properties":{"m0":{"$ref":"#/definitions/c"}}},
                                "m1":{"$ref":"#/definitions/b"}}}})",
         "d",
         {"m0", "m0"},
         "array of objects"},
        // "e" is reached from "b" while it cannot merge yet, then left out on
        // its own turn (a required composite of itself).
        {"a list of a definition left out later",
         R"({"b":{"properties":{"s":{"type":"string"},"m0":{"type":"array","items":{"$ref":"#/definitions/e"}}}},
             "e":{"required":["m0"],"properties":{"m0":{"allOf":[{"$ref":"#/definitions/e"},
                                                                  {"$ref":"#/definitions/c"}]}}},
             "c":{"properties":{"m0":{"allOf":[{"$ref":"#/definitions/e"},{"$ref":"#/definitions/b"}]}}}})",
         "b",
         {"m0"},
         "array of objects"},
        // "d" is left out (a composite of a composite of itself) after the
        // list of it was made: the list is left out of the description.
        {"a list of a composite left out later",
         R"({"a":{"allOf":[{"$ref":"#/definitions/d"}]},
             "b":{"properties":{"m2":{"type":"array","items":{"$ref":"#/definitions/d"}}}},
             "d":{"allOf":[{"$ref":"#/definitions/a"},
                           {"properties":{"m2":{"properties":{"m0":{"type":"array",
                                                                     "items":{"$ref":"#/definitions/b"}}}}}}]},
             "vol":{"properties":{"x":{"allOf":[{"$ref":"#/definitions/b"}]}}}})",
         "b",
         {"m2"},
         "array of objects"},
        // "d" waits for "b" once, reached through the alias "a" and the
        // composite in "c": what stands for it keeps the definition the
        // registry holds, not the copy made for the first attempt.
        {"an alias of a composite that waited for its part",
         R"({"a":{"$ref":"#/definitions/d"},"b":{"properties":{"m2":{"allOf":[{"$ref":"#/definitions/c"}]}}},
             "c":{"properties":{"m1":{"allOf":[{"$ref":"#/definitions/d"},{"properties":{}}]}}},
             "d":{"allOf":[{"$ref":"#/definitions/b"}]},
             "vol":{"properties":{"m1":{"$ref":"#/definitions/a"}}}})",
         "vol",
         {"m1"},
         "object"},
        // "allOf" around the list itself is the list: a list of lists.
        {"a list of a composite of itself",
         R"({"l":{"type":"array","items":{"$ref":"#/definitions/m"}},"m":{"allOf":[{"$ref":"#/definitions/l"}]},
             "vol":{"properties":{"s":{"type":"string"},"x":{"allOf":[{"$ref":"#/definitions/l"}]}}}})",
         "vol",
         {"x"},
         ""},
        // The same reached first through another list of the composite:
        // found again on the list's own turn.
        {"a list of a composite of itself, reached through another list",
         R"({"k":{"type":"array","items":{"$ref":"#/definitions/m"}},
             "l":{"type":"array","items":{"$ref":"#/definitions/m"}},"m":{"allOf":[{"$ref":"#/definitions/l"}]},
             "vol":{"properties":{"s":{"type":"string"},"x":{"$ref":"#/definitions/l"}}}})",
         "vol",
         {"x"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registry model(c.definitions);
        EXPECT_EQ(untargetedIn(*model.registry), std::vector<std::string>());
        // Described whole: a member that stays names what it holds.
        rapidjson::Document document;
        const std::string described = test::jsonText(model[c.owner]->metaDescription(document.GetAllocator()));
        EXPECT_EQ(described.find(":null"), std::string::npos) << described;
        const DefinitionPtr member = memberAt(model[c.owner], c.member);
        if (*c.type == '\0') {
            EXPECT_EQ(member, nullptr);
            continue;
        }
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(member->formatDescription(false), c.type);
    }
}

// The definition "a/b" and the member "b" of the definition "a" have one
// path, and so have the members "r" below each: the description names the
// definition whose name holds "/" ("definition") on it, on what lies in it
// and on every reference to them, and on nothing else, so that the
// documents tell them apart; a schema without such names is described as
// it was.
TEST(DefinitionRegistry, TheDescriptionNamesADefinitionWhoseNameHoldsASlash) {
    Registry model(R"({
        "a":{"properties":{"b":{"properties":{"r":{"properties":{"s1":{"type":"string"}}}}},
                           "c":{"$ref":"#/definitions/a~1b"}}},
        "a/b":{"properties":{"r":{"properties":{"s2":{"type":"string"}}},
                             "l":{"type":"array","items":{"$ref":"#/definitions/a~1b","x-ref":"ab"}}}},
        "o":{"properties":{"x":{"$ref":"#/definitions/a"},"z":{"$ref":"#/definitions/a~1b"},
                           "plain":{"properties":{"n":{"type":"string"}}}}}})");
    rapidjson::Document document;
    const std::string in = R"("definition":"#/definitions/a/b")";
    EXPECT_EQ(test::jsonText(model["o"]->metaDescription(document.GetAllocator())),
              R"({"type":"object","id":"#/definitions/o","properties":{)"
              R"("x":{"type":"object","id":"#/definitions/a","properties":{)"
              R"("b":{"type":"object","id":"#/definitions/a/b","properties":{)"
              R"("r":{"type":"object","id":"#/definitions/a/b/r","properties":{"s1":{"type":"string"}}}}},)"
              R"("c":{"type":"object","id":"#/definitions/a/b",)" +
                  in +
                  R"(,"properties":{)"
                  R"("r":{"type":"object","id":"#/definitions/a/b/r",)" +
                  in +
                  R"(,"properties":{"s2":{"type":"string"}}},)"
                  R"("l":{"type":"array","arrayOf":{"type":"reference","ref":"#/definitions/a/b",)" +
                  in +
                  R"(,"x-ref":"ab"}}}}}},)"
                  R"("z":{"type":"reference","ref":"#/definitions/a/b",)" +
                  in +
                  R"(},)"
                  R"("plain":{"type":"object","id":"#/definitions/o/plain","properties":{"n":{"type":"string"}}}}})");
}

TEST(IndirectReferences, PlaceholdersForwardRepliesAndRefuseValues) {
    Registry model(R"({"node":{"description":"A node","properties":{"parent":{"$ref":"#/definitions/node"}}}})");
    auto* node = dynamic_cast<ObjectDefinition*>(model["node"].get());
    DefinitionPtr parent = *node->properties_.find("parent");
    EXPECT_EQ(parent->formatDescription(false), "object");
    test::TestSession session;
    EXPECT_THROW(parent->graph("parent", test::terminal(), &session.context), SilentlyDropExceptionImpl);
    EXPECT_THROW(parent->getValues(*session.context.root), std::runtime_error);
    rapidjson::Document document;
    // Described alone, it describes its definition, and refers to it where
    // the definition comes back.
    rapidjson::Value meta = parent->metaDescription(document.GetAllocator());
    EXPECT_EQ(test::jsonText(meta),
              R"({"type":"object","id":"#/definitions/node","description":"A node","properties":{)"
              R"("parent":{"type":"reference","ref":"#/definitions/node","description":"A node"}}})");

    // A clone of the placeholder made before its target was set receives it.
    auto fresh = std::make_shared<IndirectRef>();
    DefinitionPtr early = fresh->clone();
    fresh->setTarget(model["node"]);
    EXPECT_EQ(dynamic_cast<IndirectRef*>(early.get())->target(), model["node"]);
    EXPECT_TRUE(early->isTheSame(parent));
    EXPECT_FALSE(early->isTheSame(model["node"]));
}

}  // namespace
}  // namespace cli
