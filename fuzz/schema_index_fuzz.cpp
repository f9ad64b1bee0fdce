// Fuzz target for the index kept beside a cached schema (a file in the
// user's folder, so outside input).
//
// Input: a schema text, and at the same time an index and a pattern of
// damage.
//
// Invariants checked on every input:
// - when the input parses as a schema, the index made of it decodes against
//   the input into the very document and references the parse gave, and
//   only for the input's validator and length;
// - that index damaged by the input (bytes changed, cut short; its checksum
//   made right again so that the damage reaches the reader), and the input
//   itself taken as an index of a fixed schema, decode or fail without a
//   crash, a leak or undefined behaviour; what decodes refers to the body
//   only inside it, and encodes and decodes again into the same document.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/schemaDocument.h"
#include "src/schemaIndex.h"

namespace {

const char k_validator[] = "Sat, 12 Dec 2026 10:00:00 GMT";

const char k_fixed_schema[] =
    R"({"swagger":"2.0","info":{"version":"3.6.0","x-ratio":0.1},"basePath":"/api/rest",)"
    R"("tags":[{"name":"/a","description":"A"}],"x-categories":{"S":{"description":"s","tags":["/a"]}},)"
    R"("paths":{"/a":{"get":{"responses":{"200":{"description":"OK","schema":{"$ref":"#/definitions/d0"}}}}}},)"
    R"("definitions":{"d0":{"type":"object","properties":{"n":{"$ref":"#/definitions/d1"}}},"d1":{}}})";

void check(bool condition) {
    if (!condition) std::abort();
}

std::string describe(const rapidjson::Value& document, const cli::SchemaReferences& references) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    check(document.Accept(writer));
    std::string text(buffer.GetString(), buffer.GetSize());
    for (const auto& reference : references) text += "|" + std::to_string(reference.first) + reference.second;
    return text;
}

bool inside(const char* text, std::size_t length, const char* at, std::size_t size) {
    return at >= text && static_cast<std::size_t>(at - text) <= length &&
           size <= length - static_cast<std::size_t>(at - text);
}

// Every string of the document that refers to the body lies inside it.
void check_places(const rapidjson::Value& value, const char* text, std::size_t length, int depth) {
    check(depth < 600);
    if (value.IsString()) {
        const char* at = value.GetString();
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(text);
        const std::uintptr_t where = reinterpret_cast<std::uintptr_t>(at);
        if (where >= base && where <= base + length) check(inside(text, length, at, value.GetStringLength()));
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) check_places(member.value, text, length, depth + 1);
    } else if (value.IsArray()) {
        for (const auto& element : value.GetArray()) check_places(element, text, length, depth + 1);
    }
}

// Decodes `index` (its checksum made right) against the body; what decodes
// holds the invariants above.
void decode_any(std::string index, const char* text, std::size_t length) {
    const std::uint64_t sum = cli::utils::schemaIndexChecksum(index.data(), index.size());
    for (int i = 0; i < 8; ++i) index.push_back(static_cast<char>((sum >> (8 * i)) & 0xFF));
    rapidjson::Document document;
    cli::SchemaReferences references;
    if (!cli::utils::decodeSchemaIndex(index.data(), index.size(), k_validator, text, length, document, references)) {
        check(document.IsNull() && references.empty());
        return;
    }
    check(document.IsObject());
    check_places(document, text, length, 0);
    const std::string again = cli::utils::encodeSchemaIndex(document, references, text, length, k_validator);
    if (again.empty()) return;
    rapidjson::Document second;
    cli::SchemaReferences second_references;
    check(cli::utils::decodeSchemaIndex(again.data(), again.size(), k_validator, text, length, second,
                                        second_references));
    check(describe(second, second_references) == describe(document, references));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The input as a schema: its index gives back its parse.
    rapidjson::Document parsed;
    cli::SchemaReferences references;
    if (cli::utils::parseSchemaDeferred(parsed, references, input.data(), input.size()).ok()) {
        const std::string index =
            cli::utils::encodeSchemaIndex(parsed, references, input.data(), input.size(), k_validator);
        if (!index.empty()) {
            rapidjson::Document decoded;
            cli::SchemaReferences decoded_references;
            check(cli::utils::decodeSchemaIndex(index.data(), index.size(), k_validator, input.data(), input.size(),
                                                decoded, decoded_references));
            check(describe(decoded, decoded_references) == describe(parsed, references));
            // Another validator or length: not this body's index.
            rapidjson::Document other;
            check(!cli::utils::decodeSchemaIndex(index.data(), index.size(), "x", input.data(), input.size(), other,
                                                 decoded_references));
            check(!cli::utils::decodeSchemaIndex(index.data(), index.size(), k_validator, input.data(),
                                                 input.size() + 1, other, decoded_references));
            // Damaged by the input: bytes changed and cut short.
            std::string damaged = index.substr(0, index.size() - 8);
            if (!damaged.empty() && size >= 2) {
                for (std::size_t i = 1; i + 1 < size; i += 2)
                    damaged[(data[0] * 131u + i * 977u) % damaged.size()] ^= static_cast<char>(data[i + 1] | 1);
                damaged.resize(damaged.size() - data[size - 1] % (damaged.size() / 8 + 1));
                decode_any(damaged, input.data(), input.size());
            }
        }
    }

    // The input as an index of a fixed schema.
    decode_any(input, k_fixed_schema, sizeof k_fixed_schema - 1);
    return 0;
}
