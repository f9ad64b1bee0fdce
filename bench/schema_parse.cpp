// The client's schema parse alone, for schema_download.py, which compares
// the client's warm run (the cached schema taken on a 304) with it: the
// schema file given as the first argument parsed into a whole tree (strings
// copied, and in place over a copy of the text) and with the bodies of its
// named definitions and its path items left as text, as the client parses it
// ("definitions_as_text"). Each line reports
// the fastest repetition; there is no OpenSSL counterpart to a JSON parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "schemaDocument.h"
#include "utilsJsonParse.h"

namespace {

std::string schemaText;

void BM_WholeTree(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Document document;
        const cli::utils::JsonParseResult parsed =
            cli::utils::parseJson(document, schemaText.data(), schemaText.size());
        if (!parsed.ok()) state.SkipWithError("the schema does not parse");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(schemaText.size()));
}

void BM_WholeTreeInPlace(benchmark::State& state) {
    std::vector<char> text(schemaText.size() + 1);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(text.data(), schemaText.c_str(), text.size());
        state.ResumeTiming();
        rapidjson::Document document;
        const cli::utils::JsonParseResult parsed =
            cli::utils::parseJsonInsitu(document, text.data(), schemaText.size());
        if (!parsed.ok()) state.SkipWithError("the schema does not parse");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(schemaText.size()));
}

void BM_DefinitionsAsText(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Document document;
        cli::SchemaReferences references;
        const cli::utils::JsonParseResult parsed =
            cli::utils::parseSchemaDeferred(document, references, schemaText.data(), schemaText.size());
        if (!parsed.ok()) state.SkipWithError("the schema does not parse");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(schemaText.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s SCHEMA_FILE [benchmark options]\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    schemaText.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::RegisterBenchmark("schema_parse/whole_tree", BM_WholeTree)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("schema_parse/whole_tree_in_place", BM_WholeTreeInPlace)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("schema_parse/definitions_as_text", BM_DefinitionsAsText)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
