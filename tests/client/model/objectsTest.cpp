// Objects: their grammar of nested options in any order, the request JSON of
// what it collected, reply walks, descriptions and deep clones; polymorphic and
// composite objects.
#include <gtest/gtest.h>

#include "exceptions.h"
#include "httpRequestBody.h"
#include "modelDefinitionArrays.h"
#include "modelDefinitionObjects.h"
#include "registrySupport.h"
#include "utilsJsonParse.h"

namespace cli {
namespace {

using test::buildResolved;
using test::CommandLine;
using test::Registry;
using test::TraceCapture;

const char* const bodySchema = R"({"required":["name"],"properties":{
    "name":{"type":"string"},
    "size":{"type":"integer","format":"int64"},
    "address":{"properties":{"city":{"type":"string"},"zip":{"type":"integer"}}},
    "owner":{"x-nullable":true,"properties":{"id":{"type":"integer"}}}}})";

TEST(ObjectGrammar, PropertiesInAnyOrderBuildTheSameBody) {
    CommandLine line(buildResolved(bodySchema));
    struct Case {
        std::vector<std::string> words;
        const char* json;
    };
    const Case cases[] = {
        {{"-name", "x"}, R"({"name":"x"})"},
        {{"-name", "x", "-address", "-city", "y"}, R"({"name":"x","address":{"city":"y"}})"},
        {{"-address", "-city", "y", "-name", "x"}, R"({"name":"x","address":{"city":"y"}})"},
        {{"-address", "-zip", "7", "-city", "y", "-size", "5", "-name", "x"},
         R"({"name":"x","size":5,"address":{"city":"y","zip":7}})"},
        {{"-name", "x", "-address"}, R"({"name":"x","address":{}})"},
        {{"-NAME", "x", "-Owner", "-ID", "3"}, R"({"name":"x","owner":{"id":3}})"},
        {{"-clear_owner", "-name", "x"}, R"({"name":"x","owner":null})"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(line.parse(c.words), "<parsed>") << c.words.front();
        EXPECT_EQ(line.json(), c.json) << c.words.front();
    }
    // The required property must be given; each property at most once.
    EXPECT_NE(line.parse({"-size", "5"}), "<parsed>");
    EXPECT_NE(line.parse({"-name", "x", "-name", "y"}), "<parsed>");
    // A failed line leaves no values behind.
    EXPECT_EQ(line.json(), "<absent>");
}

TEST(ObjectGrammar, RequiredPropertiesComeFirstInUsage) {
    CommandLine line(buildResolved(R"({"required":["b"],"properties":{"a":{"type":"string"},"b":{"type":"string"}}})"));
    const std::string text = line.usageText();
    EXPECT_LT(text.find("-b"), text.find("-a")) << text;
}

TEST(ObjectGrammar, NamedAndNullableObjectsAndEmptyOnes) {
    DefinitionPtr empty = buildResolved(R"({"properties":{}})");
    CommandLine named(empty, "limits");
    EXPECT_EQ(named.parse({"-limits"}), "<parsed>");
    EXPECT_EQ(named.json(), "{}");
    EXPECT_NE(named.parse({}), "<parsed>");

    // A nullable body offers "-clear_" alone; described with an empty name.
    DefinitionPtr nullableBody = buildResolved(R"({"x-nullable":true,"properties":{"a":{"type":"string"}}})");
    CommandLine body(nullableBody);
    EXPECT_EQ(body.parse({"-clear_"}), "<parsed>");
    EXPECT_EQ(body.json(), "null");
}

TEST(ObjectGrammar, OptionalPropertiesWithoutGrammarAreLeftOutRequiredOnesFail) {
    TraceCapture trace;
    Registry model(R"({"base":{"discriminator":"kind","properties":{"kind":{"type":"string"}}},
                       "opt":{"properties":{"a":{"type":"string"},"p":{"$ref":"#/definitions/base"}}},
                       "req":{"required":["p"],"properties":{"p":{"$ref":"#/definitions/base"}}}})");
    CommandLine line(model["opt"]);
    EXPECT_EQ(line.parse({"-a", "1"}), "<parsed>");
    EXPECT_NE(trace.finish().find("Dropping parameter \"p\" in #/definitions/opt due to: "), std::string::npos);
    test::TestSession session;
    EXPECT_THROW(model["req"]->graph("", test::terminal(), &session.context), SilentlyDropExceptionImpl);
}

TEST(ObjectValues, ScopesBecomeObjectsNullOrArrays) {
    DefinitionPtr object = buildResolved(R"({"properties":{"a":{"type":"string"}}})");
    auto* definition = dynamic_cast<ObjectDefinition*>(object.get());
    const DefinitionPtr a = *definition->properties_.find("a");
    struct Case {
        std::vector<std::vector<std::string>> scopes;  // per occurrence: values of a, or the null marker
        const char* json;
    };
    const Case cases[] = {
        {{}, "<absent>"},
        {{{"x"}}, R"({"a":"x"})"},
        {{{}}, "{}"},
        {{{"null-marker"}}, "null"},
        {{{"x"}, {"y"}}, R"([{"a":"x"},{"a":"y"}])"},
    };
    for (const Case& c : cases) {
        test::TestSession session;
        for (const std::vector<std::string>& values : c.scopes) {
            value_context_t* scope = session.context.openScope(object->instanceNumber_);
            for (const std::string& value : values) {
                if (value == "null-marker") {
                    session.context.setValue(object->instanceNumber_, nullValueMarker);
                } else {
                    session.context.setValue(a->instanceNumber_, value);
                }
            }
            session.context.current = scope->parent;
        }
        WipingDocument document;
        DefinitionJson json = object->getJson(*session.context.root, document.GetAllocator());
        EXPECT_EQ(json.present ? test::jsonText(json.value) : std::string("<absent>"), c.json);
    }
}

TEST(ObjectValues, FormPartHoldsTheObjectAsJson) {
    CommandLine line(buildResolved(R"({"properties":{"a":{"type":"string"}}})"), "cfg");
    ASSERT_EQ(line.parse({"-cfg", "-a", "q\"x"}), "<parsed>");
    std::shared_ptr<HttpFormDataSourceBase> part = line.definition->getForm("cfg", *line.session.context.root);
    ASSERT_NE(part, nullptr);
    std::string bytes(static_cast<std::size_t>(part->size()), '\0');
    bytes.resize(part->read(&bytes[0], bytes.size()));
    EXPECT_NE(bytes.find("name=\"cfg\""), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"({"a":"q\"x"})"), std::string::npos) << bytes;
}

// A member without a property (the schema does not name it, or the client
// could not build its definition) is reported as the server's JSON text, so
// that no output form loses it; a null one is a null.
TEST(ObjectReplies, MembersInReplyOrderNullsAndUnknownFields) {
    DefinitionPtr object = buildResolved(R"({"properties":{"a":{"type":"string"},"b":{"type":"integer"},
        "lost":{"type":"array","items":{"type":"array","items":{"type":"string"}}}}})");
    TraceCapture trace;
    rapidjson::Document reply;
    reply.Parse(R"({"b":1,"a":null,"zz":true,"lost":[["x", "y"],[]],"gone":null})");
    test::RecordingObserver observer;
    object->observe("#", reply, observer);
    EXPECT_EQ(observer.events, (std::vector<std::string>{"{", "member:b", "signed:1", "end member", "member:a", "null",
                                                         "end member", "member:zz", "untyped:true", "end member",
                                                         "member:lost", R"(untyped:[["x","y"],[]])", "end member",
                                                         "member:gone", "null", "end member", "}"}));
    reply.Parse("[1]");
    test::RecordingObserver wrong;
    object->observe("#", reply, wrong);
    EXPECT_EQ(wrong.events, (std::vector<std::string>{"wrong"}));
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Unknown field \"zz\" in #. See definition #/definitions/t"), std::string::npos) << text;
    EXPECT_NE(text.find("expected object found Array"), std::string::npos) << text;
}

// Maps (only "additionalProperties"): every entry is walked under its own
// name, through the entries' definition or as the JSON value it is (a
// number as the server's JSON text); beside
// named properties the extra members are entries too; an empty map stays an
// (empty) object.
TEST(ObjectReplies, MapEntriesAreWalkedByTheirNames) {
    const struct {
        const char* schema;
        const char* reply;
        std::vector<std::string> events;
    } cases[] = {
        {R"({"type":"object","additionalProperties":{"type":"string"}})",
         R"({"zone":"eu","tier":"gold"})",
         {"{", "member:zone", "string:eu", "end member", "member:tier", "string:gold", "end member", "}"}},
        {R"({"additionalProperties":{"type":"integer","format":"int64"}})",
         R"({"cpu":2})",
         {"{", "member:cpu", "signed:2", "end member", "}"}},
        {R"({"additionalProperties":true})",
         R"({"a":[1,"x"],"b":{"c":false},"d":null})",
         {"{", "member:a", "[", "untyped:1", "string:x", "]", "end member", "member:b", "{", "member:c", "bool:false",
          "end member", "}", "end member", "member:d", "null", "end member", "}"}},
        {R"({"additionalProperties":{}})", "{}", {"{", "}"}},
        {R"({"properties":{"n":{"type":"string"}},"additionalProperties":{"type":"boolean"}})",
         R"({"n":"x","extra":true})",
         {"{", "member:n", "string:x", "end member", "member:extra", "bool:true", "end member", "}"}},
    };
    for (const auto& c : cases) {
        DefinitionPtr map = buildResolved(c.schema);
        ASSERT_NE(map, nullptr) << c.schema;
        rapidjson::Document reply;
        reply.Parse(c.reply);
        test::RecordingObserver observer;
        map->observe("#", reply, observer);
        EXPECT_EQ(observer.events, c.events) << c.schema;
    }
    // Without either member an object is still no definition.
    TraceCapture trace;
    EXPECT_THROW(buildResolved(R"({"type":"object","additionalProperties":false})"), SilentlyDropExceptionImpl);
}

// What is walked as the server sent it (a member the schema does not name, a
// map entry of any value) keeps the text of its numbers that the reply's
// parse kept; typed members read their numbers as ever, a value of a
// number type too large for it included.
TEST(ObjectReplies, NumbersWalkedAsSentKeepTheServersText) {
    DefinitionPtr object = buildResolved(R"({"properties":{"size":{"type":"integer","format":"int64"},
        "ratio":{"type":"number","format":"double"},"count":{"type":"integer","format":"int64"},
        "map":{"additionalProperties":true}}})");
    TraceCapture trace;
    std::string reply = R"({"size":9223372036854775807,"ratio":1E2,"count":18446744073709551617,)"
                        R"("map":{"m":12345678901234567890123},"extra":[-9223372036854775809,{"x":-0}],"more":1E2})";
    rapidjson::Document document;
    utils::NumberTexts numbers;
    ASSERT_TRUE(utils::parseJsonInsitu(document, &reply[0], reply.size(), &numbers).ok());
    test::RecordingObserver observer;
    observer.setNumberTexts(&numbers);
    object->observe("#", document, observer);
    std::string walked;
    for (const std::string& event : observer.events) walked += event + "|";
    EXPECT_EQ(walked,
              "{|member:size|signed:9223372036854775807|end member|member:ratio|double:100|end member|"
              "member:count|wrong|end member|member:map|{|member:m|untyped:12345678901234567890123|end member|}|"
              "end member|member:extra|untyped:[-9223372036854775809,{\"x\":-0}]|end member|"
              "member:more|untyped:1E2|end member|}|");
}

TEST(ObjectDescriptions, ConversionTypeWordsAndMeta) {
    DefinitionPtr object = buildResolved(R"({"description":"Cfg","properties":{
        "a":{"type":"string","description":"A"},"f":{"type":"file"},"h":{"type":"integer","x-ref":"host"}}})");
    EXPECT_EQ(object->convertToServerFormat("null", false), "null");
    EXPECT_THROW(object->convertToServerFormat("Null", false), ConversionError);
    EXPECT_EQ(object->formatDescription(false), "object");
    EXPECT_EQ(object->formatDescription(true), "objects");
    EXPECT_THROW(object->getValues(value_context_t(nullptr, 0, nullptr)), std::runtime_error);
    rapidjson::Document document;
    EXPECT_EQ(test::jsonText(object->metaDescription(document.GetAllocator())),
              R"({"type":"object","id":"#/definitions/t","description":"Cfg","properties":{)"
              R"("a":{"type":"string","description":"A"},)"
              R"("h":{"type":"reference","ref":"#/definitions/t/h","x-ref":"host"}}})");
}

TEST(ObjectClones, ACycleClonesIntoACycleAndSlotsEmptyAgain) {
    TraceCapture trace;
    DefinitionPtr object = buildResolved(R"({"properties":{"a":{"type":"string"}}})");
    auto* source = dynamic_cast<ObjectDefinition*>(object.get());
    // A property that leads back to the object itself, without a placeholder.
    source->properties_.insert("self", object);
    DefinitionPtr copy = object->clone();
    auto* cloned = dynamic_cast<ObjectDefinition*>(copy.get());
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(*cloned->properties_.find("self"), copy);
    EXPECT_NE(copy, object);
    EXPECT_NE(copy->instanceNumber_, object->instanceNumber_);
    EXPECT_NE((*cloned->properties_.find("a"))->instanceNumber_, (*source->properties_.find("a"))->instanceNumber_);
    EXPECT_EQ(source->cloneSlot_, nullptr);
    EXPECT_EQ(cloned->cloneSlot_, nullptr);
    DefinitionPtr second = object->clone();
    EXPECT_NE(second, copy);
    // Break the cycles so the definitions are freed.
    source->properties_.erase("self");
    cloned->properties_.erase("self");
    dynamic_cast<ObjectDefinition*>(second.get())->properties_.erase("self");
}

// Objects o0 ... o<levels>, each holding the next under two names (2^levels
// paths lead to the last): a clone makes one copy of each, shaped as its
// source, with each copy shared by both names, as the source is.
TEST(ObjectClones, ADefinitionSharedByManyOwnersClonesIntoOneCopy) {
    for (const int levels : {16, 40}) {
        SCOPED_TRACE(levels);
        DefinitionPtr top = buildResolved(R"({"properties":{"leaf":{"type":"string"}}})");
        const DefinitionPtr last = top;
        for (int level = 0; level < levels; ++level) {
            DefinitionPtr owner = buildResolved(R"({"properties":{}})");
            auto* object = dynamic_cast<ObjectDefinition*>(owner.get());
            ASSERT_NE(object, nullptr);
            object->properties_.insert("a", top);
            object->properties_.insert("b", top);
            top = owner;
        }
        const std::int32_t before = definitionCounter.load();
        const DefinitionPtr copy = top->clone();
        // One copy of each object and of the leaf's text.
        ASSERT_LE(definitionCounter.load() - before, levels + 2);
        DefinitionPtr source = top;
        DefinitionPtr made = copy;
        for (int level = 0; level < levels; ++level) {
            auto* from = dynamic_cast<ObjectDefinition*>(source.get());
            auto* to = dynamic_cast<ObjectDefinition*>(made.get());
            ASSERT_TRUE(from != nullptr && to != nullptr);
            EXPECT_EQ(from->cloneSlot_, nullptr);
            EXPECT_EQ(*to->properties_.find("a"), *to->properties_.find("b"));
            EXPECT_NE(*to->properties_.find("a"), *from->properties_.find("a"));
            source = *from->properties_.find("a");
            made = *to->properties_.find("a");
        }
        EXPECT_EQ(source, last);
        EXPECT_NE(made, last);
    }
}

// A separate copy of an object shares its properties, and what the object
// holds besides, until one of the two is changed: each then keeps its own,
// in the same order.
TEST(ObjectClones, ASeparateCopySharesThePropertiesUntilOneOfThemChanges) {
    DefinitionPtr object = buildResolved(
        R"({"required":["a"],"x-select_cli":["b"],"properties":{"a":{"type":"string"},"b":{"type":"string"}}})");
    DefinitionPtr copy = object->separateCopy();
    auto* source = dynamic_cast<ObjectDefinition*>(object.get());
    auto* made = dynamic_cast<ObjectDefinition*>(copy.get());
    ASSERT_TRUE(source != nullptr && made != nullptr);
    EXPECT_NE(made->instanceNumber_, source->instanceNumber_);
    const PropertyMap& shared = made->properties_;
    const PropertyMap& original = source->properties_;
    // The very entries, not copies of them.
    EXPECT_EQ(&*shared.begin(), &*original.begin());
    EXPECT_EQ(shared.find("a"), original.find("a"));
    EXPECT_EQ(*made->required_, *source->required_);
    EXPECT_EQ(*made->selectFields_, *source->selectFields_);

    made->properties_.erase("a");
    made->properties_.insert("c", *shared.find("b"));
    source->properties_.insert("d", *shared.find("b"));
    const auto names = [](const ObjectDefinition& definition) {
        std::string out;
        const PropertyMap& properties = definition.properties_;
        for (const PropertyMap::Entry& entry : properties) out += entry.first;
        return out;
    };
    EXPECT_EQ(names(*source), "abd");
    EXPECT_EQ(names(*made), "bc");
    made->selectFields_.edit().push_back("c");
    EXPECT_EQ(source->selectFields_->size(), 1u);
    EXPECT_EQ(made->selectFields_->size(), 2u);
}

const char* const polymorphicModel = R"({
    "device":{"discriminator":"kind","properties":{"kind":{"type":"string","enum":["Disk","Port"]},
                                                   "name":{"type":"string"}}},
    "Disk":{"allOf":[{"$ref":"#/definitions/device"},
                     {"properties":{"size":{"type":"integer"},"name":{"type":"integer"}}}],
            "properties":{"ignored":{"type":"string"}}},
    "Loop":{"discriminator":"kind","properties":{"kind":{"type":"string"}}},
    "holder":{"properties":{"dev":{"$ref":"#/definitions/device"},"x":{"type":"string"}}}})";

TEST(PolymorphicObjects, TheDiscriminatorChoosesTheWalk) {
    TraceCapture trace;
    Registry model(polymorphicModel);
    DefinitionPtr device = model["device"];
    ASSERT_NE(dynamic_cast<PolymorphicObjectDefinition*>(device.get()), nullptr);
    struct Case {
        const char* reply;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {R"({"kind":"Disk","name":"d1","size":5})",
         {"{", "member:name", "string:d1", "end member", "member:size", "signed:5", "end member", "}"}},
        // A record that does not say its kind is one of the base definition.
        {R"({"name":"d1"})", {"{", "member:name", "string:d1", "end member", "}"}},
        {R"({"kind":null,"name":"d1"})",
         {"{", "member:kind", "null", "end member", "member:name", "string:d1", "end member", "}"}},
        {R"({"kind":""})", {"wrong"}},
        {R"({"kind":3})", {"wrong"}},
        {R"({"kind":"Tape"})", {"wrong"}},
        {R"([])", {"wrong"}},
        // A value naming a polymorphic definition would dispatch without end.
        {R"({"kind":"device"})", {"wrong"}},
        {R"({"kind":"Loop"})", {"wrong"}},
    };
    for (const Case& c : cases) {
        rapidjson::Document reply;
        reply.Parse(c.reply);
        test::RecordingObserver observer;
        device->observe("#", reply, observer);
        EXPECT_EQ(observer.events, c.events) << c.reply;
    }
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Failed to locate kind property in #/definitions/device"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to locate definition for: #/definitions/Tape"), std::string::npos) << text;
}

TEST(PolymorphicObjects, CompositesMergePartsEarliestFirst) {
    TraceCapture trace;
    Registry model(polymorphicModel);
    auto* disk = dynamic_cast<CompositeObjectDefinition*>(model["Disk"].get());
    ASSERT_NE(disk, nullptr);
    EXPECT_TRUE(disk->allOf_.empty());
    EXPECT_EQ(disk->discriminators_, (std::set<std::string>{"kind"}));
    std::vector<std::string> names;
    for (const auto& property : disk->properties_) names.push_back(property.first);
    EXPECT_EQ(names, (std::vector<std::string>{"kind", "name", "size"}));
    // "name" comes from the first part: a string.
    EXPECT_NE(dynamic_cast<UnconstraintedSimpleTypeDefinition<std::string>*>(disk->properties_.find("name")->get()),
              nullptr);
    rapidjson::Document document;
    const std::string meta = test::jsonText(model["device"]->metaDescription(document.GetAllocator()));
    EXPECT_EQ(meta.find(R"({"type":"object","polymorphic":true,"id":"#/definitions/device","descendants":[)"
                        R"({"type":"object","id":"#/definitions/Disk","properties":{"name")"),
              0u)
        << meta;
    // The polymorphic property has no option; the rest of its object has.
    CommandLine holder(model["holder"]);
    EXPECT_EQ(holder.parse({"-x", "1"}), "<parsed>");
    EXPECT_NE(holder.parse({"-dev"}), "<parsed>");
}

TEST(PolymorphicObjects, BadDiscriminatorsAndPartsDropTheDefinition) {
    TraceCapture trace;
    Registry model(R"({
        "noKind":{"discriminator":"kind","properties":{"name":{"type":"string"}}},
        "intKind":{"discriminator":"kind","properties":{"kind":{"type":"integer"}}},
        "notArray":{"allOf":{"properties":{}}},
        "scalarPart":{"allOf":[{"type":"string"},{"properties":{"a":{"type":"string"}}}]}})");
    EXPECT_EQ(model["notArray"], nullptr);
    EXPECT_EQ(model["noKind"], nullptr);
    EXPECT_EQ(model["intKind"], nullptr);
    EXPECT_EQ(model["scalarPart"], nullptr);
    const std::string text = trace.finish();
    EXPECT_NE(text.find("discriminator field (kind) was not defined in properties"), std::string::npos) << text;
    EXPECT_NE(text.find("discriminator field (kind) was not defined as string in properties"), std::string::npos)
        << text;
    EXPECT_NE(text.find("allNode is not array"), std::string::npos) << text;
    EXPECT_NE(text.find("Does not resolve to object"), std::string::npos) << text;
}

// "allOf" parts that only annotate (a description, an example) add nothing;
// a composite of one part is that part, with the composite's own
// description; a polymorphic part keeps the merge that hides its
// discriminator.
TEST(PolymorphicObjects, PartsThatAddNothingAndCompositesOfOnePart) {
    TraceCapture trace;
    Registry model(R"({
        "MountType":{"type":"string","enum":["bind","volume"]},
        "SecretDraft":{"type":"object","required":["Name"],"properties":{"Name":{"type":"string"},
                                                                        "Data":{"type":"string"}}},
        "device":{"discriminator":"kind","properties":{"kind":{"type":"string"}}},
        "mount":{"properties":{"Type":{"allOf":[{"$ref":"#/definitions/MountType"}],"description":"The type."}}},
        "secretBody":{"allOf":[{"$ref":"#/definitions/SecretDraft"},
                               {"type":"object","example":{"Name":"k"},"description":"An example."}]},
        "annotationsOnly":{"allOf":[{"type":"object","example":{}},{"title":"Nothing"}]},
        "hiddenPart":{"allOf":[{"$ref":"#/definitions/SecretDraft"},{"description":"x @novis"}]},
        "derived":{"allOf":[{"$ref":"#/definitions/device"}]}})");
    // A string enumeration with the composite's description: typed, given by its words.
    auto* mount = dynamic_cast<ObjectDefinitionBase*>(model["mount"].get());
    ASSERT_NE(mount, nullptr);
    const DefinitionPtr* type = mount->properties_.find("Type");
    ASSERT_NE(type, nullptr);
    EXPECT_NE(dynamic_cast<SimpleTypeDefinition<std::string>*>(type->get()), nullptr);
    EXPECT_EQ(*(*type)->description_, "The type.");
    EXPECT_EQ(*model["MountType"]->description_, "");
    CommandLine mountLine(model["mount"]);
    EXPECT_EQ(mountLine.parse({"-Type", "bind"}), "<parsed>");
    EXPECT_EQ(mountLine.json(), R"({"Type":"bind"})");
    EXPECT_NE(mountLine.parse({"-Type", "tape"}), "<parsed>");
    // The example part adds nothing: the body is SecretDraft's, with its grammar.
    EXPECT_EQ(model["secretBody"], model["SecretDraft"]);
    CommandLine secret(model["secretBody"]);
    EXPECT_EQ(secret.parse({"-Data", "d", "-Name", "n"}), "<parsed>");
    EXPECT_EQ(secret.json(), R"({"Name":"n","Data":"d"})");
    // Nothing but annotations is no object; a hidden part hides the composite.
    EXPECT_EQ(model["annotationsOnly"], nullptr);
    EXPECT_EQ(model["hiddenPart"], nullptr);
    // A polymorphic part keeps the composite.
    auto* derived = dynamic_cast<CompositeObjectDefinition*>(model["derived"].get());
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(derived->discriminators_, (std::set<std::string>{"kind"}));
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Dropping #/definitions/annotationsOnly due to \"Empty object definition\""), std::string::npos)
        << text;
    EXPECT_NE(text.find("@novis"), std::string::npos) << text;
}

}  // namespace
}  // namespace cli
