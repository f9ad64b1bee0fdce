// A REST schema parsed with the bodies of its named definitions and its path
// items left as text: the document holds everything else, and each member of
// the top-level "definitions" and "paths" objects is a string that refers to
// the JSON text of that definition or path item in the schema buffer (a text
// that the parse checked in full). A command needs a few definitions and
// paths of thousands; the model parses each when it first needs it, so the
// schema never stands as a whole tree in memory. The values of the
// top-level "tags" and "x-categories" are left as text the same way: only
// help, completion and the documentation read them.
#pragma once

#include <rapidjson/document.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utilsJsonParse.h"

namespace cli {
namespace platform {
class FileReader;
}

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
// "definitions" and "paths" objects (the first of each), and the value of
// every top-level "tags" and "x-categories", as a string that
// refers to its text in `text` (which must outlive `document`) and lists the
// "$ref" texts found in the definitions. Other strings are copied. `document` and `references` are left as they were on
// failure.
JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, const char* text,
                                    std::size_t length);
// The same parse with every value read by the JSON reader's own events. The
// parse above reads the values it leaves as text faster, by itself, and
// falls back to this one wherever it is not sure, so that both give the
// same document, references and failures.
JsonParseResult parseSchemaDeferredByReader(rapidjson::Document& document, SchemaReferences& references,
                                            const char* text, std::size_t length);

// A text that arrives in pieces into one buffer that never moves (a body
// received into room reserved for all of it), so that it can be parsed while
// it arrives: one thread appends and calls grow(), another parses.
class GrowingText {
public:
    explicit GrowingText(const char* base) : base_(base) {}
    GrowingText(const GrowingText&) = delete;
    GrowingText& operator=(const GrowingText&) = delete;

    const char* base() const { return base_; }
    // The first `available` bytes at base() are in place.
    void grow(std::size_t available);
    // No more bytes come; with `complete` false the text is cut short and
    // its parse fails.
    void end(bool complete);
    // Waits until more than `known` bytes are in place or the text ended;
    // the bytes in place (`known` once the text ended or was cut short).
    std::size_t await(std::size_t known);
    // The text ended cut short.
    bool cut();

private:
    const char* const base_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t available_ = 0;
    bool ended_ = false;
    bool complete_ = false;
};

// parseSchemaDeferred over a text that is still arriving: it returns when
// the text has ended, with what the parse of the whole text at once returns
// (a text cut short fails).
JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, GrowingText& text);

// The same over a text that is still arriving into a file, which `file`
// reads back and `text` counts (`length` bytes when whole): the text is
// read through a small window of the parse's own, never at text.base(),
// which is only where the document's texts refer to (the file's mapping).
// `unreadable` tells a parse that failed because the file could not be read
// (or no memory was left to read it through); the text may then be parsed
// whole at text.base().
JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, GrowingText& text,
                                    const platform::FileReader& file, std::size_t length, bool& unreadable);

}  // namespace utils
}  // namespace cli
