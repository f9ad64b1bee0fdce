// The schema parse that leaves the named definitions as text.
#include "schemaDocument.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>

namespace cli {
namespace utils {

namespace {

const char definitionsName[] = "definitions";
const char pathsName[] = "paths";
const char referenceName[] = "$ref";

bool isName(const char* text, rapidjson::SizeType length, const char* name) {
    return length == std::strlen(name) && std::memcmp(text, name, length) == 0;
}

// Builds the document from the reader's events, except inside the value of
// each member of the top-level "definitions" and "paths": those events only
// track the nesting (under the same limit) and, in definitions, the "$ref"
// texts, and the member gets the text of its value when the value ends.
template <class Stream>
class DeferringHandler {
public:
    DeferringHandler(rapidjson::Document& target, const Stream& stream, const char* text, SchemaReferences& references)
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
        if (referenceKey_ && section_ == Section::definitions)
            references_.emplace_back(member_, std::string(text, length));
        return scalar();
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        if (skipping_) {
            referenceKey_ = isName(text, length, referenceName);
            return true;
        }
        if (nesting_.depth() == 1) {
            sectionKey_ = isName(text, length, definitionsName) ? Section::definitions
                          : isName(text, length, pathsName)     ? Section::paths
                                                                : Section::none;
        }
        if (sectionDepth_ != 0 && nesting_.depth() == sectionDepth_) {
            // The value starts after this key, the blanks and the colon.
            skipping_ = true;
            valueStart_ = stream_.Tell();
            if (section_ == Section::definitions) ++member_;
        }
        return target_.Key(text, length, copy);
    }
    bool StartObject() {
        // Only the first "definitions" and "paths" are the ones the model reads.
        const Section section =
            !skipping_ && nesting_.depth() == 1 && !seen_[static_cast<int>(sectionKey_)] ? sectionKey_ : Section::none;
        sectionKey_ = Section::none;
        if (!nesting_.enter()) return false;
        if (skipping_) {
            referenceKey_ = false;
            return true;
        }
        if (section != Section::none) {
            section_ = section;
            sectionDepth_ = nesting_.depth();
            seen_[static_cast<int>(section)] = true;
        }
        return target_.StartObject();
    }
    bool EndObject(rapidjson::SizeType count) {
        nesting_.leave();
        if (skipping_) return closed();
        if (sectionDepth_ != 0 && nesting_.depth() + 1 == sectionDepth_) {
            sectionDepth_ = 0;
            section_ = Section::none;
        }
        return target_.EndObject(count);
    }
    bool StartArray() {
        sectionKey_ = Section::none;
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
    // The top-level members whose member values stay text.
    enum class Section { none = 0, definitions = 1, paths = 2 };
    static constexpr int sectionCount = 3;

    // A scalar ends right where the reader stands.
    bool scalar() {
        referenceKey_ = false;
        return nesting_.depth() == sectionDepth_ ? finish(stream_.Tell()) : true;
    }
    // The reader reports the closing bracket before taking it.
    bool closed() {
        referenceKey_ = false;
        return nesting_.depth() == sectionDepth_ ? finish(stream_.Tell() + 1) : true;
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
    const Stream& stream_;
    const char* text_;
    SchemaReferences& references_;
    detail::NestingDepth nesting_;
    // The section the last key of the root object names.
    Section sectionKey_ = Section::none;
    // The section being read and the depth inside its object (0 outside).
    Section section_ = Section::none;
    unsigned sectionDepth_ = 0;
    bool seen_[sectionCount] = {};
    // Inside the value of a member of a section, which starts at valueStart_
    // (before blanks and the colon); in "definitions" it is member number
    // member_.
    bool skipping_ = false;
    std::size_t valueStart_ = 0;
    rapidjson::SizeType member_ = memberNone;
    bool referenceKey_ = false;
};

// A rapidjson input stream over a GrowingText: it reads what is in place and
// waits for more where it runs out; past the end it reads '\0' as
// rapidjson::MemoryStream does.
class GrowingStream {
public:
    typedef char Ch;
    explicit GrowingStream(GrowingText& text) : text_(text), base_(text.base()) {}

    Ch Peek() const { return position_ < available_ || more() ? base_[position_] : '\0'; }
    Ch Take() { return position_ < available_ || more() ? base_[position_++] : '\0'; }
    std::size_t Tell() const { return position_; }
    // Only reading is supported.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    bool more() const {
        if (ended_) return false;
        const std::size_t now = text_.await(available_);
        if (now == available_) {
            ended_ = true;
            return false;
        }
        available_ = now;
        return true;
    }

    GrowingText& text_;
    const char* const base_;
    std::size_t position_ = 0;
    mutable std::size_t available_ = 0;
    mutable bool ended_ = false;
};

template <class Stream>
class DeferringGenerator {
public:
    DeferringGenerator(Stream& stream, const char* text, SchemaReferences& references, JsonParseResult& outcome)
        : stream_(stream), text_(text), references_(references), outcome_(outcome) {}
    bool operator()(rapidjson::Document& document) {
        DeferringHandler<Stream> handler(document, stream_, text_, references_);
        rapidjson::Reader reader;
        outcome_.result = reader.Parse<rapidjson::kParseIterativeFlag>(stream_, handler);
        outcome_.tooDeep = handler.tooDeep();
        return !outcome_.result.IsError();
    }

private:
    Stream& stream_;
    const char* text_;
    SchemaReferences& references_;
    JsonParseResult& outcome_;
};

template <class Stream>
JsonParseResult parseDeferred(rapidjson::Document& document, SchemaReferences& references, Stream& stream,
                              const char* text) {
    JsonParseResult outcome;
    SchemaReferences found;
    DeferringGenerator<Stream> generator(stream, text, found, outcome);
    rapidjson::Document parsed;
    parsed.Populate(generator);
    if (!outcome.ok()) return outcome;
    document.Swap(parsed);
    references.swap(found);
    return outcome;
}

}  // namespace

JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, const char* text,
                                    std::size_t length) {
    rapidjson::MemoryStream stream(text, length);
    return parseDeferred(document, references, stream, text);
}

void GrowingText::grow(std::size_t available) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (ended_ || available <= available_) return;
        available_ = available;
    }
    changed_.notify_one();
}

void GrowingText::end(bool complete) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (ended_) return;
        ended_ = true;
        complete_ = complete;
    }
    changed_.notify_one();
}

std::size_t GrowingText::await(std::size_t known) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return ended_ || available_ > known; });
    // A text cut short ends where the reader stands.
    return ended_ && !complete_ ? known : available_;
}

bool GrowingText::cut() {
    std::lock_guard<std::mutex> hold(lock_);
    return ended_ && !complete_;
}

JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, GrowingText& text) {
    GrowingStream stream(text);
    rapidjson::Document parsed;
    SchemaReferences found;
    JsonParseResult outcome = parseDeferred(parsed, found, stream, text.base());
    // What was read of a text cut short may parse; it is not the text.
    if (outcome.ok() && text.cut()) outcome.result.Set(rapidjson::kParseErrorTermination, stream.Tell());
    if (!outcome.ok()) return outcome;
    document.Swap(parsed);
    references.swap(found);
    return outcome;
}

}  // namespace utils
}  // namespace cli
