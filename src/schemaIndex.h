// The index kept beside a cached schema: what a schema parsed by
// parseSchemaDeferred holds, less the texts it leaves in the schema itself
// (each definition, path item, "tags" and "x-categories" is kept as its
// place in the cached body). A run whose cached schema is current takes the
// document from the index and the cached body's mapped pages instead of
// reading all of the body: a command then reads only the pages of the
// definitions and paths it builds.
//
// The index is a file in the user's folder and so outside input: it is used
// only when it holds the cached body's validator and length, its own
// checksum matches, and every place it gives lies inside the body; anything
// else makes it unusable, and the body is parsed in full instead.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "schemaDocument.h"
#include "utilsFilesystemCommon.h"

namespace cli {
namespace utils {

// The index of `document` and `references` as parseSchemaDeferred made them
// from the `length` bytes at `text`, for a body with the validator
// `validator`. Empty when the document cannot be given by an index (its root
// is no object, or one of its parsed members would not read back the same).
std::string encodeSchemaIndex(const rapidjson::Value& document, const SchemaReferences& references, const char* text,
                              std::size_t length, const std::string& validator);

// Fills `document` and `references` from the index `index` (of `size`
// bytes) as parseSchemaDeferred fills them from the body: the texts refer
// to the `length` bytes at `text`, which must outlive `document`. False,
// with both left empty, when the index is not one of this body's (another
// validator or length), is damaged or is not an index at all.
bool decodeSchemaIndex(const char* index, std::size_t size, const std::string& validator, const char* text,
                       std::size_t length, rapidjson::Document& document, SchemaReferences& references);

// The checksum that closes an index, of the `size` bytes before it (it finds
// damage, not forgery).
std::uint64_t schemaIndexChecksum(const char* bytes, std::size_t size);

// The checksum of bytes fed in pieces: a word-wise multiply-shift hash,
// started from `seed` (the index's checksum starts from its byte count, which
// it knows first).
class StreamChecksum {
public:
    explicit StreamChecksum(std::uint64_t seed) : hash_(0xCBF29CE484222325ull ^ seed) {}
    void feed(const char* bytes, std::size_t size);
    // The checksum of what was fed; the object is used up.
    std::uint64_t finish();

private:
    static constexpr std::uint64_t prime = 0x9E3779B97F4A7C15ull;
    void word(const char* bytes);
    std::uint64_t hash_;
    char pending_[8] = {};
    std::size_t pendingSize_ = 0;
};

// The checksum of a cached schema body, taken as its bytes arrive, whose
// count is not known before they end: their 64-bit XXH3 hash (xxHash), which
// takes the count in too. The cache index keeps it beside the body's
// "Last-Modified" text, so that a body changed on disk (a crash that left
// zeros, a byte flipped, a cut) is found before the run uses it; a warm run
// hashes all of its cached schema, which costs little beside the run. It
// finds damage, not forgery.
class SchemaBodyChecksum {
public:
    SchemaBodyChecksum();
    ~SchemaBodyChecksum();
    SchemaBodyChecksum(SchemaBodyChecksum&&) noexcept;
    SchemaBodyChecksum& operator=(SchemaBodyChecksum&&) noexcept;

    void feed(const char* bytes, std::size_t size);
    // The checksum of what was fed so far.
    std::uint64_t value() const;
    // The value as the cache index keeps it: "xxh3:" and 16 lower-case
    // hexadecimal digits.
    static std::string text(std::uint64_t value);
    // What a text of the cache index holds.
    enum class Kept {
        value,    // a checksum of this form, in `value`
        earlier,  // an earlier version's checksum (16 digits alone), which this one cannot check
        none,     // nothing that is a checksum
    };
    static Kept read(const char* text, std::size_t length, std::uint64_t& value);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The body checksum of the `size` bytes of `file` (read by position, in
// pieces, never through a mapping: a run whose command reads a few parts of
// its cached schema keeps no more of it in memory); false when the file
// cannot be read so far.
bool schemaBodyChecksumOfFile(std::FILE* file, std::uint64_t size, std::uint64_t& sum);

// The largest index read for a body of `length` bytes.
std::uint64_t schemaIndexLimit(std::uint64_t length);

// The index file `name` in `folder` (never read through a symbolic link,
// never more than schemaIndexLimit bytes) decoded as decodeSchemaIndex
// does; false when it is missing or unusable.
bool readSchemaIndexFile(const fs::NativePathPtr& folder, const std::string& name, const std::string& validator,
                         const char* text, std::size_t length, rapidjson::Document& document,
                         SchemaReferences& references);
// Writes the index of the body as encodeSchemaIndex gives it to the file
// `name` in `folder` through a new temporary file moved over it; without an
// index (or when it cannot be written) the file is removed, so that no
// index of an earlier body stays.
void writeSchemaIndexFile(const fs::NativePathPtr& folder, const std::string& name, const rapidjson::Value& document,
                          const SchemaReferences& references, const char* text, std::size_t length,
                          const std::string& validator);

}  // namespace utils
}  // namespace cli
