// The schema parse that leaves the named definitions as text.
#include "schemaDocument.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>

namespace cli {
namespace utils {

namespace {

const char definitionsName[] = "definitions";
const char referenceName[] = "$ref";

bool isName(const char* text, rapidjson::SizeType length, const char* name) {
    return length == std::strlen(name) && std::memcmp(text, name, length) == 0;
}

// Builds the document from the reader's events, except inside the value of
// each member of the top-level "definitions": those events only track the
// nesting (under the same limit) and the "$ref" texts, and the member gets
// the text of its value when the value ends.
class DeferringHandler {
public:
    DeferringHandler(rapidjson::Document& target, const rapidjson::MemoryStream& stream, const char* text,
                     SchemaReferences& references)
        : target_(target), stream_(stream), text_(text), references_(references) {}

    bool Null() { return skipping_ ? scalar() : target_.Null(); }
    bool Bool(bool b) { return skipping_ ? scalar() : target_.Bool(b); }
    bool Int(int i) { return skipping_ ? scalar() : target_.Int(i); }
    bool Uint(unsigned i) { return skipping_ ? scalar() : target_.Uint(i); }
    bool Int64(int64_t i) { return skipping_ ? scalar() : target_.Int64(i); }
    bool Uint64(uint64_t i) { return skipping_ ? scalar() : target_.Uint64(i); }
    bool Double(double d) { return skipping_ ? scalar() : target_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return skipping_ ? scalar() : target_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        if (!skipping_) return target_.String(text, length, copy);
        if (referenceKey_) references_.emplace_back(member_, std::string(text, length));
        return scalar();
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        if (skipping_) {
            referenceKey_ = isName(text, length, referenceName);
            return true;
        }
        if (nesting_.depth() == 1) definitionsKey_ = isName(text, length, definitionsName);
        if (definitionsDepth_ != 0 && nesting_.depth() == definitionsDepth_) {
            // The value starts after this key, the blanks and the colon.
            skipping_ = true;
            valueStart_ = stream_.Tell();
            ++member_;
        }
        return target_.Key(text, length, copy);
    }
    bool StartObject() {
        // Only the first "definitions" is the one the model reads.
        const bool definitions = !skipping_ && definitionsKey_ && nesting_.depth() == 1 && !definitionsSeen_;
        definitionsKey_ = false;
        if (!nesting_.enter()) return false;
        if (skipping_) {
            referenceKey_ = false;
            return true;
        }
        if (definitions) {
            definitionsDepth_ = nesting_.depth();
            definitionsSeen_ = true;
        }
        return target_.StartObject();
    }
    bool EndObject(rapidjson::SizeType count) {
        nesting_.leave();
        if (skipping_) return closed();
        if (definitionsDepth_ != 0 && nesting_.depth() + 1 == definitionsDepth_) definitionsDepth_ = 0;
        return target_.EndObject(count);
    }
    bool StartArray() {
        definitionsKey_ = false;
        if (!nesting_.enter()) return false;
        if (skipping_) {
            referenceKey_ = false;
            return true;
        }
        return target_.StartArray();
    }
    bool EndArray(rapidjson::SizeType count) {
        nesting_.leave();
        if (skipping_) return closed();
        return target_.EndArray(count);
    }
    bool tooDeep() const { return nesting_.tooDeep(); }

private:
    static constexpr rapidjson::SizeType memberNone = static_cast<rapidjson::SizeType>(-1);

    // A scalar ends right where the reader stands.
    bool scalar() {
        referenceKey_ = false;
        return nesting_.depth() == definitionsDepth_ ? finish(stream_.Tell()) : true;
    }
    // The reader reports the closing bracket before taking it.
    bool closed() {
        referenceKey_ = false;
        return nesting_.depth() == definitionsDepth_ ? finish(stream_.Tell() + 1) : true;
    }
    bool finish(std::size_t end) {
        std::size_t start = valueStart_;
        while (start < end && (text_[start] == ' ' || text_[start] == '\t' || text_[start] == '\n' ||
                               text_[start] == '\r' || text_[start] == ':'))
            ++start;
        skipping_ = false;
        return target_.String(text_ + start, static_cast<rapidjson::SizeType>(end - start), false);
    }

    rapidjson::Document& target_;
    const rapidjson::MemoryStream& stream_;
    const char* text_;
    SchemaReferences& references_;
    detail::NestingDepth nesting_;
    // The last key of the root object was "definitions".
    bool definitionsKey_ = false;
    // The depth inside the "definitions" object (0 outside it).
    unsigned definitionsDepth_ = 0;
    bool definitionsSeen_ = false;
    // Inside the value of a member of "definitions", which starts at
    // valueStart_ (before blanks and the colon) and is member number member_.
    bool skipping_ = false;
    std::size_t valueStart_ = 0;
    rapidjson::SizeType member_ = memberNone;
    bool referenceKey_ = false;
};

class DeferringGenerator {
public:
    DeferringGenerator(const char* text, std::size_t length, SchemaReferences& references, JsonParseResult& outcome)
        : text_(text), length_(length), references_(references), outcome_(outcome) {}
    bool operator()(rapidjson::Document& document) {
        rapidjson::MemoryStream stream(text_, length_);
        DeferringHandler handler(document, stream, text_, references_);
        rapidjson::Reader reader;
        outcome_.result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
        outcome_.tooDeep = handler.tooDeep();
        return !outcome_.result.IsError();
    }

private:
    const char* text_;
    std::size_t length_;
    SchemaReferences& references_;
    JsonParseResult& outcome_;
};

}  // namespace

JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, const char* text,
                                    std::size_t length) {
    JsonParseResult outcome;
    SchemaReferences found;
    DeferringGenerator generator(text, length, found, outcome);
    rapidjson::Document parsed;
    parsed.Populate(generator);
    if (!outcome.ok()) return outcome;
    document.Swap(parsed);
    references.swap(found);
    return outcome;
}

}  // namespace utils
}  // namespace cli
