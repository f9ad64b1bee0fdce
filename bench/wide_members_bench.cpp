// What a record or a definition of many members costs, per member, at 10,000
// and at 100,000 members: a record of that many members its schema does not
// name, walked into the table, CSV and CSV table forms (what `volume -id 1
// show` prints in each), the start of a command on a schema whose "volume"
// has that many properties (the schema read as the client reads it, the model,
// the object tree and the grammar of the volume's commands), and -gendocs on
// that schema. There is no outside counterpart: the JSON form of the same
// record, which was linear before, is the reference of the record's forms, and
// each line prints the time per member at both sizes and their ratio (1.0:
// linear; the wanted bound is 2). Each case reports its fastest repetition in
// processor time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "cliObject.h"
#include "cliPrintStream.h"
#include "csvFormatter.h"
#include "jsonFormatter.h"
#include "model.h"
#include "modelDefinitionObjects.h"
#include "schemaDocument.h"
#include "sessionContext.h"
#include "tableFormatter.h"
#include "utilsJsonParse.h"

namespace {

const int fewMembers = 10000;
const int manyMembers = 100000;
// Each case thrice a repetition, the fastest of three repetitions kept.
const int iterations = 3;
const int repetitions = 3;

// Keeps nothing: what is measured is the walk and the formatting.
class DiscardingStream : public cli::CliPrintStream {
public:
    bool isConsole() override { return false; }
    std::uint64_t getWidth() override { return std::numeric_limits<std::uint64_t>::max(); }
    cli::CliPrintStream& setStyle(int) override { return *this; }
    void flushBuffer() override {}
    cli::CliPrintStream& writeBytes(const char*, std::size_t) override { return *this; }
};

// A volume with `count` properties of its own ("p0" ...) or, with none, the
// two a record of many unnamed members is walked by.
std::string volumeDefinition(int count) {
    std::string properties = R"("id":{"type":"integer","format":"int64"},"name":{"type":"string"})";
    for (int i = 0; i < count; ++i) properties += ",\"p" + std::to_string(i) + "\":{\"type\":\"string\"}";
    return R"({"type":"object","properties":{)" + properties + "}}";
}

// A schema whose one object, "volume", lists, shows, creates and sets
// volumes of `count` properties.
std::string schemaText(int count) {
    return R"({"swagger":"2.0","info":{"title":"wide","version":"3.6.0"},"basePath":"/api/rest",)"
           R"("consumes":["application/json"],"produces":["application/json"],)"
           R"("tags":[{"name":"/volume","description":"Volumes"}],"paths":{)"
           R"("/volume":{"get":{"responses":{"200":{"description":"OK","schema":{"type":"array",)"
           R"("items":{"$ref":"#/definitions/volume"}}}}},"post":{"parameters":[{"name":"body","in":"body",)"
           R"("required":true,"schema":{"$ref":"#/definitions/volume"}}],"responses":{"201":{)"
           R"("description":"Created"}}}},"/volume/{id}":{"get":{"parameters":[{"name":"id","in":"path",)"
           R"("required":true,"type":"integer"}],"responses":{"200":{"description":"OK","schema":{)"
           R"("$ref":"#/definitions/volume"}}}},"patch":{"parameters":[{"name":"id","in":"path",)"
           R"("required":true,"type":"integer"},{"name":"body","in":"body","required":true,"schema":{)"
           R"("$ref":"#/definitions/volume"}}],"responses":{"204":{"description":"Done"}}}}},)"
           R"("definitions":{"volume":)" +
           volumeDefinition(count) + "}}";
}

// A record with `count` members besides the two its definition names.
std::string recordText(int count) {
    std::string record = R"({"id":1,"name":"v")";
    for (int i = 0; i < count; ++i) record += ",\"x" + std::to_string(i) + "\":" + std::to_string(i);
    return record + "}";
}

// The record of each size and the definition it is walked by.
struct Records {
    Records() {
        definitionText = volumeDefinition(0);
        definitionDocument.Parse(definitionText.c_str());
        definition = cli::makeDefinition(nullptr, "#/definitions/volume", definitionDocument);
        for (const int count : {fewMembers, manyMembers}) documents[count].Parse(recordText(count).c_str());
    }
    std::string definitionText;
    rapidjson::Document definitionDocument;
    cli::DefinitionPtr definition;
    std::map<int, rapidjson::Document> documents;
};

Records* records = nullptr;
std::map<int, std::string>* schemas = nullptr;
// The document -gendocs writes, without its ".adoc", in a folder of its own.
std::string documentBase;

// One record walked into `formatter` as a record show prints it.
void walkRecord(benchmark::State& state,
                const std::function<std::unique_ptr<cli::ModelDefinitionObserver>(cli::CliPrintStream&)>& make) {
    const int count = static_cast<int>(state.range(0));
    DiscardingStream stream;
    for (auto _ : state) {
        std::unique_ptr<cli::ModelDefinitionObserver> formatter = make(stream);
        formatter->beginList();
        records->definition->observe("#", records->documents.at(count), *formatter);
        formatter->endList();
    }
}

void BM_Table(benchmark::State& state) {
    walkRecord(state, [](cli::CliPrintStream& stream) { return std::make_unique<cli::TableFormatter>(stream, false); });
}

void BM_Csv(benchmark::State& state) {
    walkRecord(state, [](cli::CliPrintStream& stream) { return std::make_unique<cli::CsvFormatter>(stream, true); });
}

void BM_CsvTable(benchmark::State& state) {
    walkRecord(state,
               [](cli::CliPrintStream& stream) { return std::make_unique<cli::CsvTableFormatter>(stream, true); });
}

void BM_Json(benchmark::State& state) {
    walkRecord(state, [](cli::CliPrintStream& stream) { return std::make_unique<cli::JsonFormatter>(stream); });
}

// The schema read, the model, the object tree and the volume's grammar: what
// every command on such a schema does before it sends its request.
struct Started {
    explicit Started(const std::string& text) : root(&request) {
        if (!cli::utils::parseSchemaDeferred(document, references, text.data(), text.size()).ok())
            throw std::runtime_error("the schema does not parse");
        model = std::make_unique<cli::Model>(cli::DeferredSchema{document, references}, &root, nullptr, nullptr, false,
                                             cli::Model::PathBuilding::onDemand);
        root.buildObjectsOnDemand(nullptr, &request, *model);
    }
    cli::HttpRequest* request = nullptr;
    cli::CliObject root;
    rapidjson::Document document;
    cli::SchemaReferences references;
    std::unique_ptr<cli::Model> model;
};

void BM_CommandStart(benchmark::State& state) {
    const std::string& text = schemas->at(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Started started(text);
        cli::CliObject* volume = started.root.findObject("volume");
        if (volume == nullptr) {
            state.SkipWithError("no volume object");
            return;
        }
        cli::NullOutputSessionContext context;
        benchmark::DoNotOptimize(volume->buildObjectGraph(&context));
    }
}

void BM_GenDocs(benchmark::State& state) {
    const std::string& text = schemas->at(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Started started(text);
        started.root.expandAll();
        started.root.writeDocumentation(*started.model, documentBase);
    }
    ::unlink((documentBase + ".adoc").c_str());
}

struct Case {
    const char* name;
    void (*run)(benchmark::State&);
};

const Case cases[] = {{"table", BM_Table},
                      {"csv", BM_Csv},
                      {"csv_table", BM_CsvTable},
                      {"json", BM_Json},
                      {"command_start", BM_CommandStart},
                      {"gendocs", BM_GenDocs}};

// The name under which the reporter keeps a case of `count` members.
std::string runName(const std::string& name, int count) {
    return "wide_members/" + name + "/" + std::to_string(count) + "/iterations:" + std::to_string(iterations) +
           "/repeats:" + std::to_string(repetitions);
}

}  // namespace

int main(int argc, char** argv) {
    char folder[] = "/tmp/wide_members_bench.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("wide_members_bench: no folder for the document");
        return 1;
    }
    documentBase = std::string(folder) + "/clidoc";
    Records made;
    records = &made;
    std::map<int, std::string> texts{{fewMembers, schemaText(fewMembers)}, {manyMembers, schemaText(manyMembers)}};
    schemas = &texts;
    const int status = bench_ratio::Main(
        argc, argv,
        [] {
            for (const Case& c : cases) {
                for (const int count : {fewMembers, manyMembers}) {
                    benchmark::RegisterBenchmark((std::string("wide_members/") + c.name).c_str(), c.run)
                        ->Arg(count)
                        ->Repetitions(repetitions)
                        ->Unit(benchmark::kMillisecond)
                        ->Iterations(iterations);
                }
            }
        },
        [](const bench_ratio::RatioReporter& reporter) {
            const auto perMember = [&](const std::string& name, int count) {
                return reporter.Time(runName(name, count)) * 1000.0 / count;
            };
            std::printf("time per member (microseconds) at %d and %d members, and their ratio (wanted: within 2x):\n",
                        fewMembers, manyMembers);
            for (const Case& c : cases) {
                const double few = perMember(c.name, fewMembers);
                const double many = perMember(c.name, manyMembers);
                if (few <= 0 || many <= 0) continue;
                std::printf("  %-14s %8.3f %8.3f  %.2fx\n", c.name, few, many, many / few);
            }
            const double json = perMember("json", manyMembers);
            if (json <= 0) return;
            std::printf("the record's forms against its JSON form at %d members:", manyMembers);
            for (const char* name : {"table", "csv", "csv_table"}) {
                const double form = perMember(name, manyMembers);
                if (form > 0) std::printf(" %s %.2fx", name, form / json);
            }
            std::printf("\n");
        });
    ::rmdir(folder);
    return status;
}
