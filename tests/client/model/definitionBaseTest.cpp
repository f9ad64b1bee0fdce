// Version marks, the definition base with its instance numbers, the value
// holders, the name option and the clone slot.
#include <gtest/gtest.h>

#include <cstring>

#include "exceptionJson.h"
#include "modelTestSupport.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"

namespace cli {
namespace {

using test::messageOf;

// A parse error marks the running test as failed but does not stop it, because EXPECT_FALSE is
// non-fatal; the caller still gets the document back. rapidjson documents cannot be copied, so the
// result is moved out.
rapidjson::Document parse(const char* text) {
    rapidjson::Document document;
    document.Parse(text);
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

// A plain definition of the base alone, so the base's own behaviour shows.
class BareDefinition : public DefinitionBase {
public:
    using DefinitionBase::DefinitionBase;
    std::shared_ptr<DefinitionBase> resolve() override { return nullptr; }
    // Copying goes through the implicit copy constructor and so through that of DefinitionBase,
    // which is where the copy gets a number of its own.
    std::shared_ptr<DefinitionBase> clone() override { return std::make_shared<BareDefinition>(*this); }
    ValueHolderList getValues(const value_context_t&) const override { return {}; }
    DefinitionJson getJson(const value_context_t&, WipingPoolAllocator&) const override { return {}; }
    ParseNodePtr graph(const std::string&, const ParseNodeWeak&, SessionContext*) override { return nullptr; }
    // Forwards to the base comparison alone and dereferences the argument first, so callers must
    // pass a non-null definition.
    bool isTheSame(const std::shared_ptr<DefinitionBase>& other) const override { return equalsBase(*other); }
    void observe(const std::string&, const rapidjson::Value&, ModelDefinitionObserver&) const override {}
    std::shared_ptr<HttpFormDataSourceBase> getForm(const std::string&, const value_context_t&) const override {
        return nullptr;
    }
    std::string convertToServerFormat(const std::string&, bool) const override {
        // There is no return after this call although the method yields a string, so
        // throwUnsupported has to leave by exception. The class name is passed without its
        // namespace; the message checked further down starts with "cli::".
        throwUnsupported("BareDefinition", "convertToServerFormat");
    }
    std::string formatDescription(bool) const override { return "bare"; }
    rapidjson::Value metaDescription(JsonAllocator&) const override { return rapidjson::Value(); }
};

// ---- version marks ----------------------------------------------------------------

TEST(VersionData, MarksAreInternedAndEmptyTextsAreNone) {
    auto schema = parse(R"({"x-added":"","x-deprecated":"3.1","x-removed":"4.0"})");
    const ModelVersionData data(schema, "#/definitions/volume");
    EXPECT_EQ(data.added_, nullptr);
    ASSERT_NE(data.deprecated_, nullptr);
    EXPECT_EQ(*data.deprecated_, "3.1");
    // The handles themselves are compared here, not the texts: equal version texts must lead to
    // the same interned object, so that later comparisons need no string compare.
    EXPECT_EQ(data.removed_, internString("4.0"));
    // The path given to the constructor takes no part in equality; the same schema read at another
    // path compares equal. The next check differs by the missing x-removed mark alone.
    EXPECT_TRUE(data == ModelVersionData(schema, "#/elsewhere"));
    EXPECT_FALSE(data == ModelVersionData(parse(R"({"x-deprecated":"3.1"})"), "#"));

    rapidjson::Document out;
    // The temporary ModelVersionData lives until the end of the full expression, long enough for
    // jsonText to read the value. The allocator belongs to out, which therefore has to outlive the
    // values built from it.
    EXPECT_EQ(test::jsonText(ModelVersionData(parse(R"({"x-deprecated":"3.0"})"), "#").toJson(out.GetAllocator())),
              R"({"x-deprecated":"3.0"})");
    EXPECT_EQ(test::jsonText(data.toJson(out.GetAllocator())), R"({"x-deprecated":"3.1","x-removed":"4.0"})");
    EXPECT_EQ(test::jsonText(ModelVersionData().toJson(out.GetAllocator())), "{}");
    EXPECT_EQ(data.notes().added, nullptr);
    // The notes hand on the same interned handle, so no second copy of the text is made.
    EXPECT_EQ(data.notes().deprecated, data.deprecated_);
}

// The rows cover a wrong type at three depths. At the top the message names the member and then
// the path "#/d"; deeper down the path moves into the member position and the version key or list
// index becomes the place. In ["a",7] the offending 7 is reported as [1], so indexes count from
// zero.
TEST(VersionData, WrongJsonTypesStopTheModel) {
    const struct {
        const char* schema;
        const char* message;
    } cases[] = {
        {R"({"x-removed":5})", "Failed to match member \"x-removed\" type in #/d expected string found Number"},
        {R"({"x-added_value":["a"]})",
         "Failed to match member \"x-added_value\" type in #/d expected object found Array"},
        {R"({"x-deprecated_value":{"1.0":"a"}})",
         "Failed to match member \"#/d/x-deprecated_value\" type in 1.0 expected array found String"},
        {R"({"x-added_value":{"2.0":["a",7]}})",
         "Failed to match member \"#/d/x-added_value/2.0\" type in [1] expected string found Number"},
    };
    for (const auto& c : cases) {
        auto schema = parse(c.schema);
        // Both constructors run in one lambda so that a row need not say which of them rejects its
        // schema; the first exception ends the lambda.
        const std::string message = messageOf<WrongTypeExceptionImpl>([&] {
            ModelVersionData data(schema, "#/d");
            ModelValueVersionData values(schema, "#/d");
        });
        // With a start position of 0, rfind can match at the front alone, which makes this a
        // prefix test; any text after the expected part is left open.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.schema << ": " << message;
    }
}

TEST(VersionData, ValueTablesKeepListsInSchemaOrder) {
    // rapidjson keeps both "2.0" members of the object, so the table has to settle the duplicate
    // itself. Three members therefore give two entries.
    auto schema = parse(R"({"x-added_value":{},
        "x-deprecated_value":{"2.0":["b","a"],"1.0":["c"],"2.0":["d"]}})");
    const ModelValueVersionData data(schema, "#/d");
    EXPECT_TRUE(data.added.empty());
    ASSERT_EQ(data.deprecated.size(), 2u);
    // A version named twice keeps the list of its last occurrence.
    EXPECT_EQ(data.deprecated.at(internString("2.0")), (std::list<std::string>{"d"}));
    EXPECT_EQ(data.deprecated.at(internString("1.0")), (std::list<std::string>{"c"}));
    // One filled table is enough to make the whole non-empty, even though added has no entries
    // here.
    EXPECT_FALSE(data.empty());
    EXPECT_TRUE(ModelValueVersionData(parse("{}"), "#").empty());
}

// ---- the definition base ------------------------------------------------------------

TEST(DefinitionBase, DescriptionIsTrimmedAndCutBeforeTheNameHint) {
    // Whitespace is removed at the end but kept at the front: "  Pool  \t\r\n" becomes "  Pool".
    // The cut at the name hint drops everything from "name:" on, including later sentences, and
    // leaves the space before it, so "Id name:{name} ... Trailing" becomes "Id ".
    const struct {
        const char* schema;
        const char* description;
    } cases[] = {
        {R"({"description":"Pool id. name:{name} can be used instead of {id}."})", "Pool id. "},
        {R"({"description":"  Pool  \t\r\n"})", "  Pool"},
        {R"({"description":"Id name:{name} can be used instead of {id}. Trailing"})", "Id "},
        {"{}", ""},
    };
    for (const auto& c : cases) {
        // A schema without a description still yields a non-null handle to an empty text, which is
        // why it can be dereferenced for every row.
        EXPECT_EQ(*test::makeDefinition<BareDefinition>(c.schema)->description_, c.description) << c.schema;
    }
}

TEST(DefinitionBase, MembersOfTheWrongJsonTypeThrow) {
    // An explicit null counts as a wrong type and not as an absent member, and the string "true"
    // is not converted to a boolean. The x-added row shows that errors from the version marks pass
    // out through the definition's constructor.
    for (const char* schema : {R"({"x-nullable":"true"})", R"({"x-nullable":null})", R"({"description":null})",
                               R"({"description":5})", R"({"x-ref":null})", R"({"x-added":1})"}) {
        EXPECT_THROW(test::makeDefinition<BareDefinition>(schema), WrongTypeExceptionImpl) << schema;
    }
    auto plain = test::makeDefinition<BareDefinition>(R"({"x-ref":"pool"})");
    EXPECT_FALSE(plain->nullable_);
    EXPECT_EQ(*plain->xRef_, "pool");
    EXPECT_EQ(*plain->jsonPath_, test::testPath);
    EXPECT_TRUE(test::makeDefinition<BareDefinition>(R"({"x-nullable":true})")->nullable_);
}

TEST(DefinitionBase, NovisDropsTheDefinitionAfterTakingItsNumber) {
    // The counter is read before construction because the dropped definition never reaches the
    // caller; the counter is the one trace it leaves. Numbers may thus have gaps, and code must
    // not take them as a count of live definitions.
    const std::int32_t before = definitionCounter.load();
    const std::string message = messageOf<SilentlyDropExceptionImpl>(
        [] { test::makeDefinition<BareDefinition>(R"({"description":"Internal @novis field"})"); });
    EXPECT_EQ(message.rfind("Dropping #/definitions/volume/properties/size due to \"@novis\" @ ", 0), 0u) << message;
    EXPECT_EQ(definitionCounter.load(), before + 1);
}

// A suite of its own: ctest runs each suite in a process of its own, so this
// case sees the process's first definition.
TEST(DefinitionBaseAlone, FirstDefinitionOfAProcessGetsTwo) {
    // The counter starts at 1 and is raised before its value is handed out, so the first
    // definition gets 2. The skip keeps the case valid when the whole binary runs in one process,
    // where earlier suites have already moved the counter.
    if (definitionCounter.load() != 1) GTEST_SKIP() << "other definitions were built in this process";
    EXPECT_EQ(test::makeDefinition<BareDefinition>("{}")->instanceNumber_, 2);
}

// With n as the first number, the second definition gets n + 1 and the clone n + 2: a copy does
// not inherit the number of its source. A default-constructed definition carries 0 instead.
TEST(DefinitionBase, EveryConstructionAndCopyTakesTheNextNumber) {
    auto first = test::makeDefinition<BareDefinition>("{}");
    auto second = test::makeDefinition<BareDefinition>("{}");
    EXPECT_EQ(second->instanceNumber_, first->instanceNumber_ + 1);
    auto copy = first->clone();
    EXPECT_EQ(copy->instanceNumber_, second->instanceNumber_ + 1);
    // Comparing handles shows that the clone shares the path object with its source.
    EXPECT_EQ(copy->jsonPath_, first->jsonPath_);
    EXPECT_EQ(BareDefinition().instanceNumber_, 0);
    EXPECT_EQ(*BareDefinition().description_, "");
}

TEST(DefinitionBase, EqualityOfTheBaseIgnoresInstanceNumbers) {
    const char* schema = R"({"description":"d","x-ref":"pool","x-nullable":true,"x-added":"2.0"})";
    auto a = test::makeDefinition<BareDefinition>(schema);
    auto b = test::makeDefinition<BareDefinition>(schema);
    EXPECT_NE(a->instanceNumber_, b->instanceNumber_);
    EXPECT_TRUE(a->equalsBase(*b));
    EXPECT_TRUE(a->equalsBase(*a));
    // Each row changes one member against the schema above: description, x-ref, x-nullable (left
    // out, which means false) and x-added. A comparison that forgot one of them would fail on
    // exactly that row.
    for (const char* other : {R"({"description":"e","x-ref":"pool","x-nullable":true,"x-added":"2.0"})",
                              R"({"description":"d","x-ref":"host","x-nullable":true,"x-added":"2.0"})",
                              R"({"description":"d","x-ref":"pool","x-added":"2.0"})",
                              R"({"description":"d","x-ref":"pool","x-nullable":true,"x-added":"2.1"})"}) {
        EXPECT_FALSE(a->equalsBase(*test::makeDefinition<BareDefinition>(other))) << other;
    }
    // Unlike the version marks, the definition base does include its path in equality.
    EXPECT_FALSE(a->equalsBase(*test::makeDefinition<BareDefinition>(schema, "#/definitions/other")));
}

// Without a version mark nothing is written, not even a true x-nullable. Once a mark exists,
// nullable is written in both states, after the version object; the exact text comparison also
// pins that order.
TEST(DefinitionBase, MetaDataOnlyWithVersionMarks) {
    const struct {
        const char* schema;
        const char* json;
    } cases[] = {
        {R"({"x-nullable":true})", "{}"},
        {R"({"x-removed":"5.0"})", R"({"version":{"x-removed":"5.0"},"nullable":false})"},
        {R"({"x-added":"1.0","x-nullable":true})", R"({"version":{"x-added":"1.0"},"nullable":true})"},
    };
    for (const auto& c : cases) {
        rapidjson::Document out;
        rapidjson::Value object(rapidjson::kObjectType);
        test::makeDefinition<BareDefinition>(c.schema)->addMetaData(object, out.GetAllocator());
        EXPECT_EQ(test::jsonText(object), c.json) << c.schema;
    }
}

TEST(DefinitionBase, UnsupportedOperationsNameClassOperationAndPath) {
    auto definition = test::makeDefinition<BareDefinition>("{}");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { definition->convertToServerFormat("x", false); }),
              "cli::BareDefinition::convertToServerFormat #/definitions/volume/properties/size");
    EXPECT_FALSE(definition->isSensitive());
}

// ---- value holders ------------------------------------------------------------------

std::vector<std::string> releasedBlocks;
// The hook is a plain function pointer and cannot carry state, hence the list at namespace scope.
// The bytes are copied because the block is about to be freed, and the explicit size keeps zero
// bytes that a C string would stop at.
void recordRelease(const void* data, std::size_t size) {
    releasedBlocks.emplace_back(static_cast<const char*>(data), size);
}

TEST(ValueHolders, PlainAndSecureHoldersGiveTheirText) {
    ValueHolderString plain("a b");
    EXPECT_STREQ(plain.value(), "a b");

    std::string text = "s3cret!";
    SensitiveString secret(text);  // protected from here on
    // Cleared before the hook is set, so the list holds blocks from this case alone, also when the
    // test is repeated in one process.
    releasedBlocks.clear();
    detail::sensitiveStorageReleased = recordRelease;
    {
        // The inner block ends the holder's life while the hook is still installed; without it the
        // holder would be released after the hook is gone and leave no record.
        ValueHolderSecureString holder(secret);
        EXPECT_STREQ(secret.c_str(), "");  // taken over
        EXPECT_STREQ(holder.value(), "s3cret!");
        EXPECT_STREQ(holder.value(), "s3cret!");  // opened once, stays readable
    }
    detail::sensitiveStorageReleased = nullptr;
    // The holder's storage was wiped before it was freed.
    ASSERT_FALSE(releasedBlocks.empty());
    for (const std::string& block : releasedBlocks) {
        // No byte other than zero may be found, which holds for a fully wiped block of any length.
        EXPECT_EQ(block.find_first_not_of('\0'), std::string::npos);
    }
}

// ---- name option --------------------------------------------------------------------

TEST(NameOption, AHyphenAndTheNameInAnyCaseThenTheValue) {
    test::TestSession s;
    // 77 is the key under which the parsed value is stored in the session's context and read back
    // at the end of the case.
    auto value = std::make_shared<AbstractBareArgument>("<value>", test::terminal(), &s.context, 77);
    ParseNodePtr flag = makePropertyFlag("limit", "How many.", VersionNotes::make("2.0", ""), value);
    auto* asFlag = dynamic_cast<AbstractFlag*>(flag.get());
    ASSERT_NE(asFlag, nullptr);
    EXPECT_EQ(*asFlag->fullName, "-limit");
    // Six is the full length of "-limit", so no abbreviation is accepted; "-lim" with its four
    // characters is refused below.
    EXPECT_EQ(asFlag->shortLength, 6u);
    EXPECT_TRUE(asFlag->hasValue);
    EXPECT_EQ(*asFlag->description, "How many.");
    EXPECT_EQ(*asFlag->versionNotes.added, "2.0");
    EXPECT_EQ(test::usage(*flag), " -limit <value>");
    for (const char* spelling : {"-limit", "-LIMIT", "-Limit"}) {
        EXPECT_EQ(test::parseName(*flag, {spelling, "5"}), "done") << spelling;
    }
    EXPECT_NE(test::parseError(*flag, {"-lim", "5"}), "<parsed>");
    // One "5" for each of the three accepted spellings; the refused "-lim" attempt adds no value
    // to the context.
    EXPECT_EQ(test::values(*s.context.root, 77), test::words({"5", "5", "5"}));

    // Without a name there is no option to match, so the value node itself comes back instead of
    // being wrapped in a flag.
    EXPECT_EQ(makePropertyFlag("", "How many.", VersionNotes(), value), value);
}

// ---- clone slot ---------------------------------------------------------------------

// A definition owning another, cloned through its clone slot.
class OwningDefinition : public BareDefinition {
public:
    using BareDefinition::BareDefinition;
    // Written out so that cloneSlot_ and failNestedClone are not copied: a copy starts with an
    // empty slot of its own. It shares owned with its source until clone() replaces it. A member
    // added to this class must be added here too if copies are to carry it.
    OwningDefinition(const OwningDefinition& other) : BareDefinition(other), owned(other.owned) {}

    // The outermost call creates the copy and parks it in the slot before going into owned. If the
    // path leads back here, created() is false and the parked copy is returned at once, which ends
    // the recursion. For an object owning itself, the copy first points to the original, the
    // nested call returns that same copy, and owned is then set to it.
    std::shared_ptr<DefinitionBase> clone() override {
        auto guard = copyOnWrite(cloneSlot_, *this);
        if (guard.created() && guard.copy()->owned) {
            // Thrown when the copy already exists and the slot is filled, so that clearing the
            // slot depends on the guard's destructor during unwinding.
            if (failNestedClone) throw std::runtime_error("nested clone failed");
            guard.copy()->owned = guard.copy()->owned->clone();
        }
        // The returned pointer is built before the guard is destroyed, so emptying the slot cannot
        // take the copy away from the caller.
        return guard.copy();
    }

    // A strong reference, so definitions that lead back to themselves keep each other alive until
    // someone resets a link; the tests below do this at their end.
    std::shared_ptr<DefinitionBase> owned;
    std::shared_ptr<OwningDefinition> cloneSlot_;
    bool failNestedClone = false;
};

TEST(CloneSlot, ARecursiveDefinitionClonesIntoARecursiveCopy) {
    auto object = test::makeDefinition<OwningDefinition>("{}");
    object->owned = object;  // a property leading back to the object itself
    auto copy = std::dynamic_pointer_cast<OwningDefinition>(object->clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, object);
    // The copy must point to itself and not to the original, or the two graphs would stay
    // entangled.
    EXPECT_EQ(copy->owned, copy);
    EXPECT_EQ(object->cloneSlot_, nullptr);
    EXPECT_EQ(copy->cloneSlot_, nullptr);

    // The emptied slot makes a second call build a fresh copy; a slot left filled would hand out
    // the first one again.
    auto again = object->clone();
    EXPECT_NE(again, copy);
    EXPECT_NE(again->instanceNumber_, copy->instanceNumber_);
    // Break the cycles so that the definitions are freed.
    object->owned.reset();
    copy->owned.reset();
    std::static_pointer_cast<OwningDefinition>(again)->owned.reset();
}

// Cloning a creates copyA, which goes on to b and creates copyB; b leads back to a, whose slot
// yields copyA. copyB->owned is set first, then copyA->owned, and two copies close the same ring
// as the originals.
TEST(CloneSlot, TwoDefinitionsLeadingToEachOtherCloneIntoTwoCopies) {
    auto a = test::makeDefinition<OwningDefinition>("{}");
    auto b = test::makeDefinition<OwningDefinition>("{}");
    a->owned = b;
    b->owned = a;
    auto copyA = std::dynamic_pointer_cast<OwningDefinition>(a->clone());
    auto copyB = std::dynamic_pointer_cast<OwningDefinition>(copyA->owned);
    ASSERT_NE(copyB, nullptr);
    EXPECT_NE(copyB, b);
    EXPECT_EQ(copyB->owned, copyA);
    EXPECT_EQ(a->cloneSlot_, nullptr);
    EXPECT_EQ(b->cloneSlot_, nullptr);
    // Cutting one link per ring is enough: the rest is freed as the local pointers go out of
    // scope.
    a->owned.reset();
    copyA->owned.reset();
}

TEST(CloneSlot, AFailedCloneLeavesTheSlotEmpty) {
    auto object = test::makeDefinition<OwningDefinition>("{}");
    // The nested definition has to be present, since clone() reaches the forced failure only when
    // owned is set.
    object->owned = test::makeDefinition<BareDefinition>("{}");
    object->failNestedClone = true;
    EXPECT_THROW(object->clone(), std::runtime_error);
    // A slot left filled here would make the next clone() return the half-finished copy, whose
    // owned still points to the original's nested definition.
    EXPECT_EQ(object->cloneSlot_, nullptr);
}

}  // namespace
}  // namespace cli
