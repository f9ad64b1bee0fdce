// A reply walked along a model built from a schema with members the client
// cannot type (tests/data/swagger-faults/untyped-members-and-bodies.json):
// every output form prints every member the server sent. The raw JSON form
// gives the server's record member for member; the table, list and CSV forms
// give a member without a type as its compact JSON text and an empty object
// as "{}".
#include <rapidjson/document.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "client/model/registrySupport.h"
#include "csvFormatter.h"
#include "jsonFormatter.h"
#include "nvpFormatter.h"
#include "outputTestSupport.h"
#include "tableFormatter.h"

namespace cli {
namespace test {
namespace {

// One record of the fixture's "volume", in the server's compact form.
const char* const untypedRecord =
    R"({"id":"v1","name":"one","input":{"payloads":[{"metadata":{"encoding":"anNvbg=="},"data":"eyJhIjoxfQ=="}]},)"
    R"("Type":"bind","DriverStatus":[["Pool","tank"],["Dirs","3"]],"Options":[{"k":"v"},3],)"
    R"("Mode":{"Replicated":null,"Global":{}},"Layout":{},"Extra":12.5})";

// The fixture's definitions, built and resolved as the model does.
class UntypedModel {
public:
    UntypedModel() {
        std::ifstream file(HALV_TESTDATA_DIR "/swagger-faults/untyped-members-and-bodies.json");
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        rapidjson::Document document;
        document.Parse(text.c_str());
        EXPECT_FALSE(document.HasParseError());
        registry_ = std::make_unique<Registry>(jsonText(document["definitions"]));
        volume_ = (*registry_)["volume"];
        EXPECT_NE(volume_, nullptr);
    }

    // The listing of the one record walked into `observer`, as the show
    // action walks a page.
    void walk(ModelDefinitionObserver& observer) const {
        rapidjson::Document record;
        record.Parse(untypedRecord);
        observer.beginList();
        observer.beginArray();
        volume_->observe("#", record, observer);
        observer.endArray();
        observer.endList();
    }

private:
    std::unique_ptr<Registry> registry_;
    DefinitionPtr volume_;
};

// The cells of the table's one row by column name.
std::map<std::string, std::string> tableCells(const std::string& output) {
    std::istringstream lines(output);
    std::string header;
    std::string rule;
    std::string row;
    std::getline(lines, header);
    std::getline(lines, rule);
    std::getline(lines, row);
    const auto split = [](const std::string& line) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (;;) {
            const std::size_t bar = line.find(" | ", start);
            std::string cell = line.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
            if (bar == std::string::npos) return cells;
            start = bar + 3;
        }
    };
    const std::vector<std::string> names = split(header);
    const std::vector<std::string> values = split(row);
    std::map<std::string, std::string> cells;
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) cells[names[i]] = values[i];
    return cells;
}

// The value of the list form's line "<name> = <value>" (the name's last
// dotted part, at any depth), or "<missing>".
std::string listValue(const std::string& output, const std::string& path) {
    const std::string name = path.substr(path.rfind('.') + 1);
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t at = line.find_first_not_of(' ');
        if (line.compare(0, 2, "1:") == 0) at = line.find_first_not_of(' ', 2);
        if (at == std::string::npos || line.compare(at, name.size(), name) != 0) continue;
        const std::size_t equals = line.find_first_not_of(' ', at + name.size());
        if (equals == std::string::npos || line.compare(equals, 2, "= ") != 0) continue;
        return line.substr(equals + 2);
    }
    return "<missing>";
}

TEST(UntypedMembers, RawJsonIsTheServersRecordMemberForMember) {
    TraceCapture trace;
    UntypedModel model;
    RecordingStream raw(false, 0);
    JsonUglyFormatter ugly(raw);
    model.walk(ugly);
    EXPECT_EQ(raw.output, "[" + std::string(untypedRecord) + "]\n");
    // The indented form holds the same document.
    RecordingStream indented(false, 0);
    JsonFormatter pretty(indented);
    model.walk(pretty);
    rapidjson::Document printed;
    printed.Parse(plain(indented.output).c_str());
    ASSERT_FALSE(printed.HasParseError()) << indented.output;
    rapidjson::Document sent;
    sent.Parse(("[" + std::string(untypedRecord) + "]").c_str());
    EXPECT_TRUE(printed == sent) << indented.output;
    // What the model could not type is still said in the trace.
    const std::string text = trace.finish();
    EXPECT_NE(text.find("Unknown field \"DriverStatus\""), std::string::npos) << text;
}

// Each shape of the fixture, by its column, and the text every text form
// prints for it.
TEST(UntypedMembers, TextFormsPrintEveryShape) {
    TraceCapture trace;
    UntypedModel model;
    const struct {
        const char* column;
        const char* text;
    } shapes[] = {
        // Typed values as ever.
        {"id", "v1"},
        // "allOf" around a string enumeration, with a description: the enumeration.
        {"Type", "bind"},
        // An array of items of a definition that cannot be built (one
        // without "type" whose required member names an object without
        // properties), an array of arrays, an array of items without a type,
        // a member the schema does not name: their compact JSON.
        {"input.payloads", R"([{"metadata":{"encoding":"anNvbg=="},"data":"eyJhIjoxfQ=="}])"},
        {"DriverStatus", R"([["Pool","tank"],["Dirs","3"]])"},
        {"Options", R"([{"k":"v"},3])"},
        {"Extra", "12.5"},
        // An object with no usable properties holding an empty object, and
        // an empty object of a typed object: "{}", never an empty line.
        {"Mode.Global", "{}"},
        {"Layout", "{}"},
    };

    RecordingStream tableStream(false, 0);
    TableFormatter table(tableStream, false);
    model.walk(table);
    const std::map<std::string, std::string> cells = tableCells(plain(tableStream.output));

    RecordingStream listStream(false, 0);
    NvpFormatter list(listStream, true);
    model.walk(list);

    RedirectedOutput csvOutput;
    CsvFormatter csv(*csvOutput.stream, true);
    model.walk(csv);
    rapidjson::Document csvRow;
    csvRow.Parse(csvOutput
                     .python("rows = list(csv.reader(io.StringIO(t)))\n"
                             "assert len(rows) == 2, rows\n"
                             "print(json.dumps(dict(zip(rows[0], rows[1]))))")
                     .c_str());
    ASSERT_TRUE(csvRow.IsObject());

    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.column);
        const auto cell = cells.find(shape.column);
        ASSERT_NE(cell, cells.end()) << tableStream.output;
        EXPECT_EQ(cell->second, shape.text) << tableStream.output;
        EXPECT_EQ(listValue(plain(listStream.output), shape.column), shape.text) << listStream.output;
        ASSERT_TRUE(csvRow.HasMember(shape.column));
        EXPECT_STREQ(csvRow[shape.column].GetString(), shape.text);
    }
    // The list form shows the nesting: the untyped member under its object.
    EXPECT_NE(plain(listStream.output).find("Mode:\n  Replicated = \n  Global     = {}\n"), std::string::npos)
        << listStream.output;
}

}  // namespace
}  // namespace test
}  // namespace cli
