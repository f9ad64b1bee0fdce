// A REST schema parsed with the bodies of its named definitions left as
// text: the document holds everything else, and each member of the top-level
// "definitions" object is a string that refers to the JSON text of that
// definition in the schema buffer (a text that the parse checked in full).
// A command needs a few definitions of thousands; the model parses each body
// when it first needs it, so the schema never stands as a whole tree in
// memory.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "utilsJsonParse.h"

namespace cli {

// The "$ref" texts in the bodies of the named definitions: the index of the
// definition among the members of "definitions" and the text, in the order
// of the schema.
using SchemaReferences = std::vector<std::pair<rapidjson::SizeType, std::string>>;

// A schema parsed by parseSchemaDeferred; both refer to what the parse filled.
struct DeferredSchema {
    const rapidjson::Value& document;
    const SchemaReferences& references;
};

namespace utils {

// Parses the whole of `length` bytes of `text` under the nesting limit, as
// parseJson does, but leaves every member value of the top-level
// "definitions" object as a string that refers to its text in `text` (which
// must outlive `document`) and lists the "$ref" texts found in them. Other
// strings are copied. `document` and `references` are left as they were on
// failure.
JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, const char* text,
                                    std::size_t length);

}  // namespace utils
}  // namespace cli
