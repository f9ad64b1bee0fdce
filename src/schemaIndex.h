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
