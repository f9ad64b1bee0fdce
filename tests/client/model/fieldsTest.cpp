// Arrays and object arrays, files as multipart parts, passwords given or
// queried at a prompt, and fields given by the name of the object they refer to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cliInputStream.h"
#include "exceptions.h"
#include "globals.h"
#include "httpRequestBody.h"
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

// Sizes the buffer from size() and then cuts it to the count read() returned, so a part that
// delivers fewer bytes leaves no run of NULs at the end. It calls read() once, so what the callers
// search is the text of that single call.
std::string partBytes(HttpFormDataSourceBase& part) {
    std::string bytes(static_cast<std::size_t>(part.size()), '\0');
    bytes.resize(part.read(&bytes[0], bytes.size()));
    return bytes;
}

// One CommandLine serves all the cases, so each parse has to start from an empty set of values:
// the last case expects n alone, with no trace of the null that the clear flag gave just before.
TEST(Arrays, ListsOfScalarsAndTheirClearFlag) {
    CommandLine line(buildResolved(R"({"properties":{"tags":{"type":"array","x-nullable":true,
                                                              "items":{"type":"string"}},"n":{"type":"string"}}})"));
    struct Case {
        std::vector<std::string> words;
        const char* json;
    };
    // A comma at either edge of a word carries the list over to the next word: "a," then "b" and
    // "a" then ",b" both give ["a","b"]. Without such a comma the list has ended, and -n in the
    // fourth case is read as the next option.
    const Case cases[] = {
        {{"-tags", "a"}, R"({"tags":["a"]})"},
        {{"-tags", "a,b"}, R"({"tags":["a","b"]})"},
        {{"-tags", "a,", "b"}, R"({"tags":["a","b"]})"},
        {{"-tags", "a", ",b", "-n", "x"}, R"({"tags":["a","b"],"n":"x"})"},
        {{"-clear_tags"}, R"({"tags":null})"},
        {{"-n", "x"}, R"({"n":"x"})"},
    };
    for (const Case& c : cases) {
        // ASSERT stops here on a refused line, since comparing the JSON of values that were never
        // accepted would only add a misleading second failure.
        ASSERT_EQ(line.parse(c.words), "<parsed>") << c.json;
        EXPECT_EQ(line.json(), c.json);
    }
}

TEST(Arrays, ObjectArraysRepeatTheirOption) {
    DefinitionPtr body = buildResolved(R"({"properties":{"rule":{"type":"array","items":{
        "properties":{"port":{"type":"integer"},"host":{"type":"string"}}}}}})");
    auto* object = dynamic_cast<ObjectDefinition*>(body.get());
    DefinitionPtr rules = *object->properties_.find("rule");
    ASSERT_NE(dynamic_cast<ObjectArrayDefinition*>(rules.get()), nullptr);
    CommandLine line(body);
    // Each -rule opens a new item, and the options after it belong to that item until the next
    // -rule. The second item comes out as port, then host, although -host was typed first: members
    // follow the schema, not the command line.
    ASSERT_EQ(line.parse({"-rule", "-port", "1", "-rule", "-host", "h", "-port", "2"}), "<parsed>");
    EXPECT_EQ(line.json(), R"({"rule":[{"port":1},{"port":2,"host":"h"}]})");
    ASSERT_EQ(line.parse({"-rule", "-port", "1"}), "<parsed>");
    EXPECT_EQ(line.json(), R"({"rule":[{"port":1}]})");
    // As a form part the one item is the object itself.
    // The items live in the body's own scope.
    const value_context_t& bodyScope = *line.session.context.root->children.at(body->instanceNumber_).front();
    // The preceding parse left exactly one item, which is what lets the part hold {"port":1}
    // itself and not a list. The scope passed must be the one directly holding the items, reached
    // through the body's instance number, not the session's root.
    auto part = rules->getForm("rule", bodyScope);
    ASSERT_NE(part, nullptr);
    const std::string bytes = partBytes(*part);
    EXPECT_NE(bytes.find(R"({"port":1})"), std::string::npos) << bytes;
}

// The capture is created before the registry so that lines traced while the definitions are being
// built are caught too. A bad array costs only its own property: the object around it is still
// built.
TEST(Arrays, UnsupportedItemsDropTheArrayAndOthersChangeClass) {
    TraceCapture trace;
    Registry model(R"({"o":{"properties":{"x":{"type":"string"}}},
        "t":{"properties":{
            "nested":{"type":"array","items":{"type":"array","items":{"type":"string"}}},
            "secrets":{"type":"array","items":{"type":"string","format":"password"}},
            "files":{"type":"array","items":{"type":"file"}},
            "objects":{"type":"array","items":{"$ref":"#/definitions/o"}},
            "hosts":{"type":"array","items":{"type":"string","x-ref":"host","description":"Host id"}}}}})");
    auto* t = dynamic_cast<ObjectDefinition*>(model["t"].get());
    ASSERT_NE(t, nullptr);
    // Five properties are declared; nested, secrets and files are dropped, which leaves objects
    // and hosts.
    EXPECT_EQ(t->properties_.size(), 2u);
    EXPECT_NE(dynamic_cast<ObjectArrayDefinition*>(t->properties_.find("objects")->get()), nullptr);
    DefinitionPtr hosts = *t->properties_.find("hosts");
    ASSERT_NE(dynamic_cast<FilteredFieldArray*>(hosts.get()), nullptr);
    // The path and description come from the item schema, hence the trailing /items and the text
    // "Host id", which the array itself does not carry.
    EXPECT_EQ(*hosts->jsonPath_, "#/definitions/t/hosts/items");
    EXPECT_EQ(*hosts->description_, "Host id");
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Arrays of arrays will not be supported ever"), std::string::npos);
    EXPECT_NE(text.find("Array of passwords is not supported yet"), std::string::npos);
    EXPECT_NE(text.find("Array of files is not supported in swagger 2.0"), std::string::npos);
    rapidjson::Document schema;
    schema.Parse(R"({"type":"array"})");
    // An array schema without "items" is an error in the schema and throws, unlike the unsupported
    // item kinds above, which are traced and dropped.
    EXPECT_THROW(makeDefinition(nullptr, "#/definitions/a", schema), MemberMissingExceptionImpl);
}

TEST(Arrays, RepliesDescriptionsAndClones) {
    TraceCapture trace;
    DefinitionPtr array = buildResolved(R"({"type":"array","items":{"type":"integer"}})");
    struct Case {
        const char* reply;
        std::vector<std::string> events;
    };
    // A reply of the wrong kind gives a single "wrong" event with no brackets around it, so an
    // observer never sees an array opened for something that is not one.
    const Case cases[] = {
        {"[]", {"[", "]"}},
        {"[1,2]", {"[", "signed:1", "signed:2", "]"}},
        {R"({"a":1})", {"wrong"}},
    };
    for (const Case& c : cases) {
        rapidjson::Document reply;
        reply.Parse(c.reply);
        test::RecordingObserver observer;
        array->observe("#", reply, observer);
        EXPECT_EQ(observer.events, c.events) << c.reply;
    }
    EXPECT_EQ(array->formatDescription(false), "array of 32-bit signed integers");
    EXPECT_EQ(array->formatDescription(true), "arrays of 32-bit signed integers");
    EXPECT_EQ(test::messageOf<std::runtime_error>([&] { array->convertToServerFormat("1", false); }),
              "cli::ArrayDefinition::convertToServerFormat #/definitions/t");
    rapidjson::Document document;
    EXPECT_EQ(test::jsonText(array->metaDescription(document.GetAllocator())),
              R"({"type":"array","arrayOf":{"type":"32-bit signed integer"}})");
    DefinitionPtr copy = array->clone();
    auto* cloned = dynamic_cast<ArrayDefinition*>(copy.get());
    ASSERT_NE(cloned, nullptr);
    // The clone is deep: it owns a separate items_ object, so changing the items of one does not
    // touch the other. isTheSame compares content, not pointers, and therefore still holds.
    EXPECT_NE(cloned->items_, dynamic_cast<ArrayDefinition*>(array.get())->items_);
    EXPECT_TRUE(copy->isTheSame(array));
    // Element paths name the index.
    rapidjson::Document reply;
    // The second element does not fit the integer item type, so the complaint about it carries
    // index 1, counted from zero. finish() ends the capture, so it has to come after this walk.
    reply.Parse(R"([1,"x"])");
    test::RecordingObserver observer;
    array->observe("#/r", reply, observer);
    EXPECT_NE(trace.finish().find("#/r[1]"), std::string::npos);
}

// Owns one file on disk for as long as it lives. mkstemp creates the file under a unique name and
// the descriptor is closed at once; the text is then written through a temporary stream, which
// flushes and closes at the end of its statement, so readers see all of it. The destructor unlinks
// by path, so a copy of the object would remove the file while the first still needs it.
class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/halv_part_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path = name;
        std::ofstream(path) << "file bytes";
    }
    ~TempFile() { ::unlink(path.c_str()); }
    std::string path;
};

TEST(Files, TheFirstPathBecomesAFilePart) {
    DefinitionPtr file = buildResolved(R"({"type":"file"})");
    CommandLine line(file, "upload");
    TempFile temp;
    ASSERT_EQ(line.parse({"-upload", temp.path}), "<parsed>");
    // A body that is a single value keeps it in the root scope, unlike the object body above,
    // whose members sit in a child scope.
    auto part = file->getForm("upload", *line.session.context.root);
    ASSERT_NE(part, nullptr);
    EXPECT_TRUE(part->isFile());
    const std::string bytes = partBytes(*part);
    const std::string base = temp.path.substr(temp.path.rfind('/') + 1);
    // Only the last component of the path is sent: for /tmp/halv_part_abc123 the filename is
    // halv_part_abc123.
    EXPECT_NE(bytes.find("name=\"upload\"; filename=\"" + base + "\""), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("file bytes"), std::string::npos);

    // The second path does not exist, yet building the part succeeds, because values after the
    // first are neither returned nor opened.
    test::StoredValues two(*file, {temp.path, "/nonexistent"});
    EXPECT_EQ(test::valuesOf(*file, {temp.path, "/nonexistent"}), std::vector<std::string>{temp.path});
    EXPECT_NE(file->getForm("upload", two.scope()), nullptr);

    test::TestSession none;
    // No stored value means no part, signalled by a null pointer and not by an exception; a stored
    // path that cannot be read throws instead.
    EXPECT_EQ(file->getForm("upload", *none.context.root), nullptr);
    // /tmp exists but is a directory, so it must be refused just like a missing file, and the
    // message has to name the path in both cases.
    for (const char* bad : {"/nonexistent/file", "/tmp"}) {
        test::StoredValues stored(*file, {bad});
        const std::string message =
            test::messageOf<FailedToOpenFileForReadException>([&] { file->getForm("upload", stored.scope()); });
        EXPECT_NE(message.find(bad), std::string::npos) << message;
    }
    EXPECT_THROW(file->observe("#", rapidjson::Value(), *std::make_unique<test::RecordingObserver>()),
                 std::runtime_error);
    rapidjson::Document document;
    EXPECT_TRUE(file->metaDescription(document.GetAllocator()).IsNull());
    EXPECT_EQ(file->formatDescription(true), "files");
}

// A console whose password reads return the scripted secrets in turn.
class FakeConsole : public CliInputStream {
public:
    bool isConsole() override { return true; }
    std::string readLine() override { return std::string(); }
    // Takes the next secret off the front, and gives an empty one when the list has run out. Every
    // call is counted, even then, so an unexpected extra prompt shows up in reads.
    SensitiveString readPassword() override {
        std::string text = secrets.empty() ? std::string() : secrets.front();
        if (!secrets.empty()) secrets.erase(secrets.begin());
        ++reads;
        return SensitiveString(text);
    }
    std::vector<std::string> secrets;
    int reads = 0;
};

TEST(Passwords, TypedQueriedClearedAndAbsent) {
    FakeConsole console;
    test::RecordingStream out(false, 0);
    Registry model(R"({"login":{"properties":{"user":{"type":"string"},
        "password":{"type":"string","format":"password","x-nullable":true}}}})",
                   nullptr, &console, &out);
    CommandLine line(model["login"]);
    // The object is sensitive because one of its members is a password; the plain user field
    // beside it does not change that.
    EXPECT_TRUE(model["login"]->isSensitive());
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> secrets;
        const char* json;
        int prompts;
    };
    // The option is matched without regard to case, and a quote or backslash in a secret is
    // escaped in the JSON whether it was typed or queried. The last column is the number of
    // prompts: only the Secure form asks, while a value on the line, a clear flag or an absent
    // password does not.
    const Case cases[] = {
        {{"-passwordSecure"}, {"s3cr\"et\\"}, R"({"password":"s3cr\"et\\"})", 1},
        {{"-passwordsecure"}, {"x"}, R"({"password":"x"})", 1},
        {{"-PASSWORDSECURE", "-user", "u"}, {"x"}, R"({"user":"u","password":"x"})", 1},
        {{"-password", "a\"b\\c"}, {}, R"({"password":"a\"b\\c"})", 0},
        {{"-clear_password"}, {}, R"({"password":null})", 0},
        {{"-user", "u"}, {}, R"({"user":"u"})", 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(line.parse(c.words), "<parsed>") << c.json;
        // The secrets are loaded after the parse because the question is asked only when json()
        // builds the body. For the same reason the read count and the output are reset here and
        // checked after json().
        console.secrets = c.secrets;
        console.reads = 0;
        out.output.clear();
        EXPECT_EQ(line.json(), c.json);
        EXPECT_EQ(console.reads, c.prompts) << c.json;
        std::string prompts;
        for (int i = 0; i < c.prompts; ++i) prompts += "Password: \n";
        EXPECT_EQ(out.output, prompts) << c.json;
    }
    // A line that fails to parse asks nothing.
    console.reads = 0;
    EXPECT_NE(line.parse({"-passwordSecure", "-bogus"}), "<parsed>");
    EXPECT_EQ(line.json(), "<absent>");
    EXPECT_EQ(console.reads, 0);
}

// Enter alone at the prompt gives no secret: the body is not built, and the
// refusal names the option that asked.
TEST(Passwords, ASecretLeftBlankAtTheTerminalIsRefusedNamingItsOption) {
    FakeConsole console;
    test::RecordingStream out(false, 0);
    Registry model(R"({"login":{"properties":{"password":{"type":"string","format":"password"}}}})", nullptr,
                   &console, &out);
    CommandLine line(model["login"]);
    ASSERT_EQ(line.parse({"-passwordSecure"}), "<parsed>");
    console.secrets = {""};
    EXPECT_EQ(test::messageOf<ClientException>([&] { line.json(); }),
              "No value was given for -passwordSecure: the answer was left blank.");
    EXPECT_EQ(out.output, "Password: \n");
    // A blank answer is final: the prompt is shown once and not repeated.
    EXPECT_EQ(console.reads, 1);
}

TEST(Passwords, TwoQueriesGiveTwoPromptsAndAnArray) {
    FakeConsole console;
    console.secrets = {"one", "two"};
    test::RecordingStream out(false, 0);
    Registry model(R"({"p":{"type":"string","format":"password"}})", nullptr, &console, &out);
    DefinitionPtr password = model["p"];
    // Stored under the password's own number, "secure" is a request to ask and not the secret
    // itself. Two requests ask twice, in order, and two values turn the JSON into an array even
    // though the schema says string.
    test::StoredValues stored(*password, {"secure", "secure"});
    WipingDocument document;
    DefinitionJson json = password->getJson(stored.scope(), document.GetAllocator());
    EXPECT_EQ(test::jsonText(json.value), R"(["one","two"])");
    EXPECT_EQ(out.output, "Password: \nPassword: \n");
    EXPECT_EQ(test::messageOf<std::runtime_error>([&] { password->convertToServerFormat("x", false); }),
              "cli::PasswordDefinition::convertToServerFormat #/definitions/p");
    EXPECT_EQ(password->formatDescription(true), "passwords");
    // A form part holds the typed and the queried values, encoded.
    console.secrets = {"q&r"};
    test::StoredValues form(*password, {"secure"});
    // A password typed on the line is stored under the number of the inner definition_, not under
    // the password's own. The form lists typed values before queried ones and encodes each, so
    // "a=b" and "q&r" become pw=a%3db&pw=q%26r.
    form.session.context.setValue(dynamic_cast<PasswordDefinition*>(password.get())->definition_->instanceNumber_,
                                  "a=b");
    auto part = password->getForm("pw", form.scope());
    ASSERT_NE(part, nullptr);
    EXPECT_NE(partBytes(*part).find("pw=a%3db&pw=q%26r"), std::string::npos);
    test::TestSession none;
    EXPECT_EQ(password->getForm("pw", *none.context.root), nullptr);
    rapidjson::Document reply;
    reply.Parse(R"("shown")");
    test::RecordingObserver observer;
    password->observe("#", reply, observer);
    EXPECT_EQ(observer.events, std::vector<std::string>{"string:shown"});
}

// Name resolvers that answer from a table and count their calls.
class TableResolver : public ModelFilterProvider::FilterByName {
public:
    std::string resolveName(SessionContext&, const std::string& name) override {
        // Counted before the throw, so a failed lookup is a call too.
        ++calls;
        if (name == "missing") throw ServerException("Failed to locate object named \"missing\".");
        return "id-" + name;
    }
    std::list<std::string> resolveNames(SessionContext&, const std::list<std::string>& names) override {
        // A whole list counts as one call, however many names it holds.
        ++calls;
        std::list<std::string> ids;
        for (const std::string& name : names) ids.push_back("id-" + name);
        return ids;
    }
    int calls = 0;
};

class HostProvider : public ModelFilterProvider {
public:
    // An x-ref of "host" is asked for as "#/definitions/host_instance"; a null answer means the
    // field gets no name option. The pointer leads into this object, so the provider must outlive
    // the definitions that use it, and the tests declare it before the registry.
    FilterByName* findFilterByName(const std::string& path) override {
        asked.push_back(path);
        return path == "#/definitions/host_instance" ? &resolver : nullptr;
    }
    TableResolver resolver;
    std::vector<std::string> asked;
};

class FilteredFields : public ::testing::Test {
protected:
    // schemaVersion is a global, so it is cleared lest the version set by one test decide how
    // names are sent in the next.
    void TearDown() override { schemaVersion.clear(); }
};

const char* const filteredModel = R"({"volume":{"properties":{
    "host_id":{"type":"string","x-ref":"host","description":"Unique id of the host.","x-nullable":true},
    "host_ids":{"type":"array","items":{"type":"string","x-ref":"host","x-nullable":true}},
    "pool_id":{"type":"string","x-ref":"pool"}}}})";

TEST_F(FilteredFields, NamesBecomePrefixedTextsFromSchemaThreeOn) {
    HostProvider provider;
    Registry model(filteredModel, &provider);
    CommandLine line(model["volume"]);
    // Set after the definitions are built and still in force: the version is consulted when a line
    // is handled, not fixed into the model.
    schemaVersion = "3.0";
    struct Case {
        std::vector<std::string> words;
        const char* json;
    };
    const Case cases[] = {
        {{"-host_id", "h7"}, R"({"host_id":"h7"})"},
        {{"-host_name", "h1"}, R"({"host_id":"name:h1"})"},
        {{"-clear_host_id"}, R"({"host_id":null})"},
        {{"-host_names", "a,b"}, R"({"host_ids":["name:a","name:b"]})"},
        {{"-host_names", "a"}, R"({"host_ids":["name:a"]})"},
        {{"-host_ids", "x,y"}, R"({"host_ids":["x","y"]})"},
        {{"-clear_host_ids"}, R"({"host_ids":null})"},
        {{"-pool_id", "p"}, R"({"pool_id":"p"})"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(line.parse(c.words), "<parsed>") << c.json;
        EXPECT_EQ(line.json(), c.json);
    }
    // From this version on the name travels as "name:h1" and the resolver is left alone.
    EXPECT_EQ(provider.resolver.calls, 0);
    // The provider has no filter for pool, so -pool_name does not exist, while -pool_id worked in
    // the table above.
    EXPECT_NE(line.parse({"-pool_name", "p"}), "<parsed>");
    const std::string text = line.usageText();
    EXPECT_NE(text.find("-host_id"), std::string::npos) << text;
    EXPECT_NE(text.find("-host_name"), std::string::npos) << text;
}

TEST_F(FilteredFields, OlderSchemasLookNamesUp) {
    HostProvider provider;
    TraceCapture trace;
    Registry model(filteredModel, &provider);
    CommandLine line(model["volume"]);
    schemaVersion = "2.9";
    ASSERT_EQ(line.parse({"-host_name", "h1"}), "<parsed>");
    EXPECT_EQ(line.json(), R"({"host_id":"id-h1"})");
    ASSERT_EQ(line.parse({"-host_names", "a,b"}), "<parsed>");
    EXPECT_EQ(line.json(), R"({"host_ids":["id-a","id-b"]})");
    // One call for the single name and one for the list of two.
    EXPECT_EQ(provider.resolver.calls, 2);
    // The parse accepts a name without looking it up; an unknown one fails only when the body is
    // built.
    ASSERT_EQ(line.parse({"-host_name", "missing"}), "<parsed>");
    EXPECT_THROW(line.json(), ServerException);
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Filter by name is not available for #/definitions/volume/pool_id "
                        "(object: #/definitions/pool_instance)"),
              std::string::npos)
        << text;
}

TEST_F(FilteredFields, NameOptionWordsAndDescriptions) {
    struct Word {
        const char* name;
        bool plural;
        const char* word;
    };
    // A trailing id is replaced by name in the case it was written in: host_id gives host_name,
    // HostID gives HostName. Without one, Name or Names is appended to the whole word, so volumes
    // gives volumesNames and keeps its s.
    const Word words[] = {
        {"host_id", false, "host_name"},
        {"hostId", false, "hostName"},
        {"HostID", false, "HostName"},
        {"id", false, "name"},
        {"volume", false, "volumeName"},
        {"x", false, "xName"},
        {"host_ids", true, "host_names"},
        {"hostIds", true, "hostNames"},
        {"volumes", true, "volumesNames"},
        {"xs", true, "xsNames"},
        {"IDS", true, "Names"},
    };
    for (const Word& w : words) EXPECT_EQ(FilteredField::nameOptionWord(w.name, w.plural), w.word) << w.name;
    struct Text {
        const char* description;
        const char* result;
    };
    // The replacement needs exactly one match that stands as a word of its own, where an
    // underscore counts as a boundary. "idea" and "ids" do not match, and "id and ID" matches
    // twice, so both texts fall back to the general sentence built from the object name. The
    // result starts with a capital, as host_id shows.
    const Text texts[] = {
        {"Unique id of the host.", "Unique name of the host."},
        {"host_id of the owner", "Host_name of the owner"},
        {"The Identifier.", "The name."},
        {"No such word: idea, ids.", "Unique name of the existing object (host)."},
        {"id and ID", "Unique name of the existing object (host)."},
    };
    for (const Text& t : texts) EXPECT_EQ(FilteredField::nameOptionDescription(t.description, "host"), t.result);
}

TEST_F(FilteredFields, EqualityAndDelegation) {
    HostProvider provider;
    Registry model(filteredModel, &provider);
    auto* volume = dynamic_cast<ObjectDefinition*>(model["volume"].get());
    DefinitionPtr field = *volume->properties_.find("host_id");
    auto array = std::make_shared<FilteredFieldArray>(*dynamic_cast<FilteredField*>(field.get()));
    EXPECT_TRUE(field->isTheSame(array));
    // The comparison is not symmetric: a plain field accepts an array of its kind as the same, but
    // the array does not accept a plain field. Which side makes the call therefore matters.
    EXPECT_FALSE(array->isTheSame(field));
    EXPECT_EQ(field->formatDescription(false), "string");
    const DefinitionPtr inner = dynamic_cast<FilteredField*>(field.get())->definition_;
    // The field adds nothing of its own to the conversion and gives what the inner definition
    // gives, quote included.
    EXPECT_EQ(field->convertToServerFormat("a\"b", true), inner->convertToServerFormat("a\"b", true));
    rapidjson::Document document;
    EXPECT_TRUE(field->metaDescription(document.GetAllocator()).IsNull());
}

}  // namespace
}  // namespace cli
