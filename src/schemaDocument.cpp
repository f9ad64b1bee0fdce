// The schema parse that leaves the named definitions as text.
#include "schemaDocument.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/files.h"
#include "schemaSkim.h"

namespace cli {
namespace utils {

namespace {

const char definitionsName[] = "definitions";
const char pathsName[] = "paths";
const char referenceName[] = "$ref";
const char tagsName[] = "tags";
const char categoriesName[] = "x-categories";

bool isName(const char* text, rapidjson::SizeType length, const char* name) {
    return length == std::strlen(name) && std::memcmp(text, name, length) == 0;
}

// A stream over another that can put a short text in front of what is left
// of it; Tell() is the other stream's.
template <class Base>
class InjectingStream {
public:
    typedef char Ch;
    explicit InjectingStream(Base& base) : base_(base) {}

    Ch Peek() const { return *injected_ != '\0' ? *injected_ : base_.Peek(); }
    Ch Take() { return *injected_ != '\0' ? *injected_++ : base_.Take(); }
    std::size_t Tell() const { return base_.Tell(); }
    // Only reading is supported.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

    void inject(const char* text) { injected_ = text; }
    Base& base() { return base_; }

private:
    Base& base_;
    const char* injected_ = "";
};

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The bytes of a stream from `position` on (which it still holds).
inline const char* bytesAt(rapidjson::MemoryStream& in, std::size_t position) { return in.begin_ + position; }
template <class Stream>
const char* bytesAt(Stream& in, std::size_t position) {
    return in.at(position);
}
// Asks a stream to keep what lies from `position` on until released (a
// stream over memory holds all of it anyway).
inline void holdFrom(rapidjson::MemoryStream&, std::size_t) {}
template <class Stream>
void holdFrom(Stream& in, std::size_t position) {
    in.hold(position);
}
constexpr std::size_t holdNothing = static_cast<std::size_t>(-1);

// Builds the document from the reader's events, except inside the value of
// each member of the top-level "definitions" and "paths": those events only
// track the nesting (under the same limit) and, in definitions, the "$ref"
// texts, and the member gets the text of its value when the value ends.
//
// With `fast`, the handler skims such a value itself (schemaSkim.h), straight from the
// stream, checking it as the reader would, and puts ":null" in front of
// what follows for the reader, whose null it drops. What it is not sure the
// reader accepts as it does (escaped surrogates, escapes in the definitions'
// keys and references, very long numbers, anything wrong) stops the parse
// with given_up(): the caller then parses again without `fast`.
template <class Base>
class DeferringHandler {
public:
    DeferringHandler(rapidjson::Document& target, InjectingStream<Base>& stream, const char* text,
                     SchemaReferences& references, bool fast)
        : target_(target), stream_(stream), text_(text), references_(references), fast_(fast) {}

    bool Null() {
        if (dropNull_) {
            dropNull_ = false;
            return true;
        }
        return skipping_ ? scalar() : target_.Null();
    }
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
        bool textMember = false;
        if (nesting_.depth() == 1) {
            sectionKey_ = isName(text, length, definitionsName) ? Section::definitions
                          : isName(text, length, pathsName)     ? Section::paths
                                                                : Section::none;
            textMember = isName(text, length, tagsName) || isName(text, length, categoriesName);
        }
        if (textMember) {
            skipDepth_ = 1;
        } else {
            if (sectionDepth_ == 0 || nesting_.depth() != sectionDepth_) return target_.Key(text, length, copy);
            skipDepth_ = sectionDepth_;
            if (section_ == Section::definitions) ++member_;
        }
        if (!fast_) {
            // The value starts after this key, the blanks and the colon.
            skipping_ = true;
            valueStart_ = stream_.Tell();
            holdFrom(stream_.base(), valueStart_);
            return target_.Key(text, length, copy);
        }
        if (!target_.Key(text, length, copy)) return false;
        Base& in = stream_.base();
        skipBlanks(in);
        if (in.Take() != ':') return giveUp();
        skipBlanks(in);
        const std::size_t start = in.Tell();
        if (!readValueOf(in)) return giveUp();
        const std::size_t end = in.Tell();
        dropNull_ = true;
        stream_.inject(":null");
        return target_.String(text_ + start, static_cast<rapidjson::SizeType>(end - start), false);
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
    bool givenUp() const { return givenUp_; }

private:
    bool giveUp() {
        givenUp_ = true;
        return false;
    }

    // A text in memory is skimmed by blocks.
    bool readValueOf(rapidjson::MemoryStream& in) {
        found_.clear();
        const char* end = skim::skimValue(in.src_, in.end_, nesting_,
                                          section_ == Section::definitions ? &found_ : nullptr, classify_);
        if (end == nullptr) return false;
        in.src_ = end;
        for (const auto& reference : found_)
            references_.emplace_back(member_, std::string(reference.first, reference.second));
        return true;
    }
    // A text still arriving is skimmed over the bytes in place: a value that
    // ends before them is the value the whole text has (the skim reads no
    // byte past the value's end to end it), and one that does not is
    // skimmed again when more bytes are in place.
    template <class Stream>
    bool readValueOf(Stream& in) {
        for (;;) {
            const detail::NestingDepth before = nesting_;
            const std::size_t from = in.Tell();
            const std::size_t until = in.inPlace();
            const char* begin = bytesAt(in, from);
            const char* inPlace = begin + (until - from);
            const bool ended = in.ended();
            found_.clear();
            const char* end = skim::skimValue(begin, inPlace, nesting_,
                                              section_ == Section::definitions ? &found_ : nullptr, classify_);
            if (end != nullptr && (end < inPlace || ended)) {
                in.seek(from + static_cast<std::size_t>(end - begin));
                for (const auto& reference : found_)
                    references_.emplace_back(member_, std::string(reference.first, reference.second));
                return true;
            }
            if (ended) return false;
            nesting_ = before;
            // The value is skimmed again from its start only once at least
            // as many bytes again have come (or the text ended): a value
            // arriving in many small pieces is skimmed a bounded number of
            // times its length, not once per piece.
            in.awaitMore(until + std::max(until - from, reskimStep));
        }
    }

    static void skipBlanks(Base& in) {
        while (isBlank(in.Peek())) in.Take();
    }

    static constexpr rapidjson::SizeType memberNone = static_cast<rapidjson::SizeType>(-1);
    // The least number of bytes awaited before a value cut short by the
    // bytes in place is skimmed again.
    static constexpr std::size_t reskimStep = 64 * 1024;
    // The top-level members whose member values stay text.
    enum class Section { none = 0, definitions = 1, paths = 2 };
    static constexpr int sectionCount = 3;

    // A scalar ends right where the reader stands.
    bool scalar() {
        referenceKey_ = false;
        return nesting_.depth() == skipDepth_ ? finish(stream_.Tell()) : true;
    }
    // The reader reports the closing bracket before taking it.
    bool closed() {
        referenceKey_ = false;
        return nesting_.depth() == skipDepth_ ? finish(stream_.Tell() + 1) : true;
    }
    bool finish(std::size_t end) {
        std::size_t start = valueStart_;
        const char* value = bytesAt(stream_.base(), start);
        while (start < end && (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\r' || *value == ':')) {
            ++start;
            ++value;
        }
        holdFrom(stream_.base(), holdNothing);
        skipping_ = false;
        return target_.String(text_ + start, static_cast<rapidjson::SizeType>(end - start), false);
    }

    rapidjson::Document& target_;
    InjectingStream<Base>& stream_;
    const char* text_;
    SchemaReferences& references_;
    const bool fast_;
    const skim::Classifier classify_ = skim::chosen();
    std::vector<std::pair<const char*, const char*>> found_;
    bool givenUp_ = false;
    // The reader's null after a value read fast is not the document's.
    bool dropNull_ = false;
    detail::NestingDepth nesting_;
    // The section the last key of the root object names.
    Section sectionKey_ = Section::none;
    // The section being read and the depth inside its object (0 outside).
    Section section_ = Section::none;
    unsigned sectionDepth_ = 0;
    // The depth at which the value being skipped ends: a section's, or the
    // root object's for its members kept as text.
    unsigned skipDepth_ = 0;
    bool seen_[sectionCount] = {};
    // Inside the value of a member of a section, which starts at valueStart_
    // (before blanks and the colon); in "definitions" it is member number
    // member_.
    bool skipping_ = false;
    std::size_t valueStart_ = 0;
    rapidjson::SizeType member_ = memberNone;
    bool referenceKey_ = false;
};

// A stream over memory is always read whole.
template <class Stream>
bool unreadableOf(const Stream&) {
    return false;
}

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
    // The bytes from `position` on (all of the text stays in place).
    const char* at(std::size_t position) const { return base_ + position; }
    void hold(std::size_t) {}
    // The bytes in place so far; the text has ended (no more come).
    std::size_t inPlace() const { return available_; }
    bool ended() const { return ended_; }
    // Waits until `wanted` bytes are in place or the text ends.
    void awaitMore(std::size_t wanted) {
        while (available_ < wanted && more()) {}
    }
    // Moves to `position`, at most inPlace().
    void seek(std::size_t position) { position_ = position; }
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

// A rapidjson input stream over a GrowingText whose bytes are written to a
// file: it reads them back from the file into a window of its own, which
// keeps what lies from the reading position (or an earlier position held)
// on. The text is then read once, from the file's cached pages into the same
// few pages of memory, instead of through fresh pages of a mapping. Past the
// end, and once the file cannot be read, it reads '\0'.
class FileWindowStream {
public:
    typedef char Ch;
    FileWindowStream(GrowingText& text, const platform::FileReader& file, std::size_t length)
        : text_(text), file_(file), length_(length) {}

    Ch Peek() const { return position_ < filled_ || more() ? window_[position_ - start_] : '\0'; }
    Ch Take() { return position_ < filled_ || more() ? window_[position_++ - start_] : '\0'; }
    std::size_t Tell() const { return position_; }
    // The bytes from `position` on, up to inPlace(); valid until the stream
    // reads more. `position` is at least the reading position or the one held.
    const char* at(std::size_t position) const { return window_.data() + (position - start_); }
    // Keeps the bytes from `position` on (holdNothing: none before the
    // reading position).
    void hold(std::size_t position) { held_ = position; }
    // The bytes in the window so far; the text has ended (no more come).
    std::size_t inPlace() const { return filled_; }
    bool ended() const { return ended_; }
    // Reads until `wanted` bytes are in place or the text ends.
    void awaitMore(std::size_t wanted) {
        while (filled_ < wanted && more()) {}
    }
    // Moves to `position`, at most inPlace().
    void seek(std::size_t position) { position_ = position; }
    // The file could not be read.
    bool unreadable() const { return unreadable_; }
    // Only reading is supported.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    // The window's size while what it must keep fits in it.
    static constexpr std::size_t windowSize = 512 * 1024;

    bool more() const {
        if (ended_) return false;
        if (filled_ == available_) {
            const std::size_t now = text_.await(available_);
            if (now == available_) {
                ended_ = true;
                return false;
            }
            available_ = std::min(now, length_);
            if (filled_ == available_) {
                ended_ = true;
                return false;
            }
        }
        // What lies before the bytes kept goes; the window grows only for a
        // held value larger than it, never beyond the whole text.
        const std::size_t keep = std::min(position_, held_);
        if (keep > start_) {
            std::memmove(window_.data(), window_.data() + (keep - start_), filled_ - keep);
            start_ = keep;
        }
        const std::size_t used = filled_ - start_;
        if (used == window_.size()) {
            try {
                window_.resize(std::min(std::max(windowSize, window_.size() * 2), length_ - start_));
            } catch (const std::bad_alloc&) {
                // Read no further here: the text is read whole another way.
                unreadable_ = true;
                ended_ = true;
                return false;
            }
        }
        const std::size_t count = std::min(available_ - filled_, window_.size() - used);
        if (!file_.readAt(window_.data() + used, count, filled_)) {
            unreadable_ = true;
            ended_ = true;
            return false;
        }
        filled_ += count;
        return true;
    }

    GrowingText& text_;
    const platform::FileReader& file_;
    const std::size_t length_;
    mutable std::vector<char> window_;
    // The window holds the bytes [start_, filled_) of the text.
    mutable std::size_t start_ = 0;
    mutable std::size_t filled_ = 0;
    std::size_t position_ = 0;
    std::size_t held_ = holdNothing;
    mutable std::size_t available_ = 0;
    mutable bool ended_ = false;
    mutable bool unreadable_ = false;
};

bool unreadableOf(const FileWindowStream& stream) { return stream.unreadable(); }

template <class Base>
class DeferringGenerator {
public:
    DeferringGenerator(Base& stream, const char* text, SchemaReferences& references, JsonParseResult& outcome,
                       bool fast)
        : stream_(stream), text_(text), references_(references), outcome_(outcome), fast_(fast) {}
    bool operator()(rapidjson::Document& document) {
        InjectingStream<Base> stream(stream_);
        // A schema may start with a byte order mark.
        skipByteOrderMark(stream);
        DeferringHandler<Base> handler(document, stream, text_, references_, fast_);
        // The reader takes every number of JSON, whatever its magnitude.
        using Reading = detail::OutsizedNumberStream<InjectingStream<Base>>;
        typename Reading::Shared shared;
        Reading reading(stream, shared);
        detail::OutsizedNumberHandler<DeferringHandler<Base>> taking(handler, shared);
        rapidjson::Reader reader;
        outcome_.result = reader.Parse<rapidjson::kParseIterativeFlag>(reading, taking);
        outcome_.tooDeep = handler.tooDeep();
        detail::refuseNulByte(stream, outcome_);
        givenUp_ = handler.givenUp();
        return !outcome_.result.IsError();
    }
    bool givenUp() const { return givenUp_; }

private:
    Base& stream_;
    const char* text_;
    SchemaReferences& references_;
    JsonParseResult& outcome_;
    const bool fast_;
    const skim::Classifier classify_ = skim::chosen();
    std::vector<std::pair<const char*, const char*>> found_;
    bool givenUp_ = false;
};

template <class Base>
JsonParseResult parseDeferred(rapidjson::Document& document, SchemaReferences& references, Base& stream,
                              const char* text, bool fast) {
    JsonParseResult outcome;
    SchemaReferences found;
    DeferringGenerator<Base> generator(stream, text, found, outcome, fast);
    rapidjson::Document parsed;
    parsed.Populate(generator);
    if (!outcome.ok()) return outcome;
    document.Swap(parsed);
    references.swap(found);
    return outcome;
}

// The fast reading first; any failure is parsed again without it, so that
// what fails, and where, is the reader's own.
// A text that could not be read fails whichever way it is parsed.
template <class Base, class MakeStream>
JsonParseResult parseEitherWay(rapidjson::Document& document, SchemaReferences& references, MakeStream makeStream,
                               const char* text, bool fast, std::size_t& told, bool& unreadable) {
    if (fast) {
        Base stream = makeStream();
        const JsonParseResult outcome = parseDeferred(document, references, stream, text, true);
        told = stream.Tell();
        unreadable = unreadableOf(stream);
        if (outcome.ok() || unreadable) return outcome;
    }
    Base stream = makeStream();
    const JsonParseResult outcome = parseDeferred(document, references, stream, text, false);
    told = stream.Tell();
    unreadable = unreadableOf(stream);
    return outcome;
}

}  // namespace

namespace {

JsonParseResult parseMemory(rapidjson::Document& document, SchemaReferences& references, const char* text,
                            std::size_t length, bool fast) {
    std::size_t told = 0;
    bool unreadable = false;
    return parseEitherWay<rapidjson::MemoryStream>(
        document, references, [&] { return rapidjson::MemoryStream(text, length); }, text, fast, told, unreadable);
}

}  // namespace

JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, const char* text,
                                    std::size_t length) {
    return parseMemory(document, references, text, length, true);
}

JsonParseResult parseSchemaDeferredByReader(rapidjson::Document& document, SchemaReferences& references,
                                            const char* text, std::size_t length) {
    return parseMemory(document, references, text, length, false);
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

namespace {

// A text still arriving, read through streams of `makeStream`: what was read
// of a text cut short may parse, but it is not the text.
template <class Stream, class MakeStream>
JsonParseResult parseArriving(rapidjson::Document& document, SchemaReferences& references, GrowingText& text,
                              MakeStream makeStream, bool& unreadable) {
    rapidjson::Document parsed;
    SchemaReferences found;
    std::size_t told = 0;
    unreadable = false;
    JsonParseResult outcome = parseEitherWay<Stream>(parsed, found, makeStream, text.base(), true, told, unreadable);
    if (outcome.ok() && text.cut()) outcome.result.Set(rapidjson::kParseErrorTermination, told);
    if (!outcome.ok()) return outcome;
    document.Swap(parsed);
    references.swap(found);
    return outcome;
}

}  // namespace

JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, GrowingText& text) {
    bool unreadable = false;
    return parseArriving<GrowingStream>(
        document, references, text, [&] { return GrowingStream(text); }, unreadable);
}

JsonParseResult parseSchemaDeferred(rapidjson::Document& document, SchemaReferences& references, GrowingText& text,
                                    const platform::FileReader& file, std::size_t length, bool& unreadable) {
    return parseArriving<FileWindowStream>(
        document, references, text, [&] { return FileWindowStream(text, file, length); }, unreadable);
}

}  // namespace utils
}  // namespace cli
