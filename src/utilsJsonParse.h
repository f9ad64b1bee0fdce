// Parsing JSON that comes from outside (server replies, cached schemas,
// config.json): iteratively, so that the parse itself uses no stack per level,
// and with a bound on the nesting depth, so that nothing that walks the
// document afterwards (writers, copies, the model) can run out of stack.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cli {
namespace utils {

// The deepest nesting of arrays and objects accepted; real documents stay far
// below it.
constexpr unsigned jsonNestingLimit = 512;

// A flag of the parse functions below, beside RapidJSON's own: a UTF-8 byte
// order mark before the text (some servers and editors write one) is passed
// over.
constexpr unsigned parseSkippingByteOrderMark = 1u << 20;

// RapidJSON's flag that the text be UTF-8, named for the parses of what a
// server sends (JSON between systems is UTF-8): a byte sequence that is no
// UTF-8 character does not parse, and neither does a \u escape of half a
// surrogate pair, which names no Unicode character (RapidJSON refuses a lone
// high half itself; the handler below refuses a lone low half).
constexpr unsigned parseUtf8Only = rapidjson::kParseValidateEncodingFlag;

// Passes a UTF-8 byte order mark at the start of `stream`; offsets stay
// those of the whole text.
template <class Stream>
void skipByteOrderMark(Stream& stream) {
    static const char mark[] = "\xEF\xBB\xBF";
    for (const char* c = mark; *c != '\0' && stream.Peek() == *c; ++c) stream.Take();
}

// The outcome of a bounded parse. `tooDeep` is set when the text nests deeper
// than jsonNestingLimit; `result` then holds the termination code and the
// offset where the limit was passed. `loneSurrogate` is set when a parse
// with parseUtf8Only met a string holding an escaped lone low surrogate;
// `result` then holds the termination code and the offset after that string.
// `nulByte` is set when the text goes on past a NUL byte after its value (a
// NUL within the value stops the reader itself); `result` then holds the
// code of text after the value and the offset of that byte.
struct JsonParseResult {
    rapidjson::ParseResult result;
    bool tooDeep = false;
    bool loneSurrogate = false;
    bool nulByte = false;

    bool ok() const { return !result.IsError(); }
    // Why the parse failed, one sentence ("" when it did not).
    std::string reason() const;
    // The reason with RapidJSON's code when it is one of RapidJSON's ("" when none).
    std::string describe() const;
};

// Traces at which byte of the `length` bytes of a reply of the server's the
// parse stopped, and why.
void traceUnreadableReply(const JsonParseResult& outcome, std::size_t length);
// A reply of the server's that had to be JSON and does not parse: the
// server's fault (MalformedServerResponse, exit code 4), traced as above.
[[noreturn]] void throwUnreadableReply(const JsonParseResult& outcome, std::size_t length);

// A text of known length parsed in place. RapidJSON's own stream for that
// ends the text at its first NUL byte, which the text may go on after.
class InsituTextStream {
public:
    typedef char Ch;
    InsituTextStream(char* text, std::size_t length) : head_(text), src_(text), end_(text + length) {}

    Ch Peek() const { return src_ != end_ ? *src_ : '\0'; }
    Ch Take() { return src_ != end_ ? *src_++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(src_ - head_); }
    // Decoded strings are written over the text they were read from.
    Ch* PutBegin() { return dst_ = src_; }
    void Put(Ch c) { *dst_++ = c; }
    void Flush() {}
    std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }

private:
    char* head_;
    char* src_;
    char* end_;
    char* dst_ = nullptr;
};

}  // namespace utils
}  // namespace cli

namespace rapidjson {
// The reader may read from a copy of it, as from its own streams over memory.
template <>
struct StreamTraits<cli::utils::InsituTextStream> {
    enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace cli {
namespace utils {

// The server's text of each number of a reply parsed in place that
// RapidJSON's writer would write otherwise (an integer beyond 64 bits, an
// exponent, a fraction's trailing zeros, "-0"), so that what prints a value
// as the server sent it gives the number as it came. The texts stay in the
// reply's buffer, which must outlive the document; for a reply whose numbers
// the writer gives back as they came nothing is kept.
class NumberTexts {
public:
    // Places in the text are kept in 32 bits.
    static constexpr std::size_t textLimit = UINT32_MAX;

    // The server's text of `value`, a number of the document, where the
    // writer's text would differ; empty otherwise.
    std::string_view find(const rapidjson::Value& value) const;
    // Keeps nothing.
    void clear();

    // For the parse: the `length` bytes at `text` are parsed (a number past
    // textLimit keeps nothing).
    void start(const char* text, std::size_t length);
    // For the parse: the next number of the text (in document order) starts
    // at `offset` and has the value given.
    void note(std::size_t offset, std::int64_t value);
    void note(std::size_t offset, std::uint64_t value);
    void note(std::size_t offset, double value);
    // For the parse, once it succeeded: ties each number kept to its value in
    // `document`, which the parse built (and that is not changed afterwards).
    void bind(const rapidjson::Value& document);

private:
    // The number at `offset`, which the writer writes as `written`.
    void keep(std::size_t offset, std::string_view written);
    void bindInOrder(const rapidjson::Value& value, std::size_t& ordinal, std::size_t& next);

    struct Entry {
        union {
            // While parsing: the number's place among the numbers in document order.
            std::size_t ordinal;
            // Once bound.
            const rapidjson::Value* value;
        };
        std::uint32_t offset;
        std::uint32_t length;
    };

    const char* text_ = nullptr;
    std::size_t length_ = 0;
    // By the value's address once bound.
    std::vector<Entry> entries_;
    std::size_t numbers_ = 0;
};

namespace detail {

// The nesting depth of a parse, refusing to go deeper than the limit.
class NestingDepth {
public:
    // False (and tooDeep() from then on) when one more level passes the limit.
    bool enter() {
        if (depth_ >= jsonNestingLimit) {
            tooDeep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }
    void leave() { --depth_; }
    unsigned depth() const { return depth_; }
    bool tooDeep() const { return tooDeep_; }

private:
    unsigned depth_ = 0;
    bool tooDeep_ = false;
};

// Whether decoded text holds a surrogate encoded as UTF-8 (ED A0..BF): in a
// text whose bytes were checked to be UTF-8, only a \u escape of a lone low
// surrogate puts one there.
bool holdsEncodedSurrogate(const char* text, std::size_t length);

// Forwards the reader's events to a document and refuses to go deeper than
// the limit, and, when `utf8Only`, strings that hold an escaped lone
// surrogate.
class DepthLimitedHandler {
public:
    DepthLimitedHandler(rapidjson::Document& target, bool utf8Only) : target_(target), utf8Only_(utf8Only) {}
    bool Null() { return target_.Null(); }
    bool Bool(bool b) { return target_.Bool(b); }
    bool Int(int i) { return target_.Int(i); }
    bool Uint(unsigned i) { return target_.Uint(i); }
    bool Int64(int64_t i) { return target_.Int64(i); }
    bool Uint64(uint64_t i) { return target_.Uint64(i); }
    bool Double(double d) { return target_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return target_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return acceptText(text, length) && target_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return acceptText(text, length) && target_.Key(text, length, copy);
    }
    bool StartObject() { return depth_.enter() && target_.StartObject(); }
    bool EndObject(rapidjson::SizeType count) {
        depth_.leave();
        return target_.EndObject(count);
    }
    bool StartArray() { return depth_.enter() && target_.StartArray(); }
    bool EndArray(rapidjson::SizeType count) {
        depth_.leave();
        return target_.EndArray(count);
    }
    bool tooDeep() const { return depth_.tooDeep(); }
    bool loneSurrogate() const { return loneSurrogate_; }

private:
    bool acceptText(const char* text, rapidjson::SizeType length) {
        if (utf8Only_ && holdsEncodedSurrogate(text, length)) loneSurrogate_ = true;
        return !loneSurrogate_;
    }

    rapidjson::Document& target_;
    NestingDepth depth_;
    const bool utf8Only_;
    bool loneSurrogate_ = false;
};

// The same, and each number noted in `numbers`. The reader reports a number
// while `stream` still stands at its start: it reads the number from a copy
// of a stream whose traits allow one.
template <class Stream>
class NumberKeepingHandler : public DepthLimitedHandler {
    static_assert(rapidjson::StreamTraits<Stream>::copyOptimization != 0,
                  "the stream must stand at a number's start while the reader reports it");

public:
    NumberKeepingHandler(rapidjson::Document& target, bool utf8Only, const Stream& stream, NumberTexts& numbers)
        : DepthLimitedHandler(target, utf8Only), stream_(stream), numbers_(numbers) {}
    bool Int(int i) { return noted(static_cast<std::int64_t>(i)) && DepthLimitedHandler::Int(i); }
    bool Uint(unsigned i) { return noted(static_cast<std::uint64_t>(i)) && DepthLimitedHandler::Uint(i); }
    bool Int64(int64_t i) { return noted(static_cast<std::int64_t>(i)) && DepthLimitedHandler::Int64(i); }
    bool Uint64(uint64_t i) { return noted(static_cast<std::uint64_t>(i)) && DepthLimitedHandler::Uint64(i); }
    bool Double(double d) { return noted(d) && DepthLimitedHandler::Double(d); }

private:
    template <class Number>
    bool noted(Number value) {
        numbers_.note(stream_.Tell(), value);
        return true;
    }

    const Stream& stream_;
    NumberTexts& numbers_;
};

// RapidJSON's reader takes a '\0' of its stream for the end of the text, and
// the streams over memory and files give '\0' at their end and stay there: a
// '\0' that the stream moves past once the reader is done is a NUL byte of
// the text, which JSON has nowhere but escaped in a string, and the text goes
// on after it.
template <class Stream>
void refuseNulByte(Stream& stream, JsonParseResult& outcome) {
    if (outcome.result.IsError()) return;
    const std::size_t at = stream.Tell();
    stream.Take();
    if (stream.Tell() == at) return;
    outcome.result.Set(rapidjson::kParseErrorDocumentRootNotSingular, at);
    outcome.nulByte = true;
}

// With `numbers`, Stream is one that the number keeping handler reads from.
template <unsigned flags, class Stream>
class BoundedGenerator {
public:
    BoundedGenerator(Stream& stream, JsonParseResult& outcome, NumberTexts* numbers)
        : stream_(stream), outcome_(outcome), numbers_(numbers) {}
    bool operator()(rapidjson::Document& document) {
        if ((flags & parseSkippingByteOrderMark) != 0) skipByteOrderMark(stream_);
        if constexpr (rapidjson::StreamTraits<Stream>::copyOptimization != 0) {
            if (numbers_ != nullptr) {
                NumberKeepingHandler<Stream> handler(document, utf8Only, stream_, *numbers_);
                return parse(handler);
            }
        }
        DepthLimitedHandler handler(document, utf8Only);
        return parse(handler);
    }

private:
    static constexpr bool utf8Only = (flags & parseUtf8Only) != 0;

    template <class Handler>
    bool parse(Handler& handler) {
        rapidjson::Reader reader;
        outcome_.result =
            reader.Parse<(flags & ~parseSkippingByteOrderMark) | rapidjson::kParseIterativeFlag>(stream_, handler);
        outcome_.tooDeep = handler.tooDeep();
        outcome_.loneSurrogate = handler.loneSurrogate();
        // A reader told to stop after the value leaves the rest unread.
        if ((flags & rapidjson::kParseStopWhenDoneFlag) == 0) refuseNulByte(stream_, outcome_);
        return !outcome_.result.IsError();
    }

    Stream& stream_;
    JsonParseResult& outcome_;
    NumberTexts* const numbers_;
};

template <unsigned flags, class Stream>
JsonParseResult parseBounded(rapidjson::Document& document, Stream& stream, NumberTexts* numbers) {
    JsonParseResult outcome;
    BoundedGenerator<flags, Stream> generator(stream, outcome, numbers);
    rapidjson::Document parsed;
    parsed.Populate(generator);
    if (outcome.ok()) document.Swap(parsed);
    return outcome;
}

}  // namespace detail

// Parses the whole of `stream` into `document` (left as it was on failure).
// The stream gives '\0' at its end and stays there, as RapidJSON's streams
// over memory and files do (its StringStream does not).
template <unsigned flags = rapidjson::kParseDefaultFlags, class Stream>
JsonParseResult parseJsonStream(rapidjson::Document& document, Stream& stream) {
    return detail::parseBounded<flags>(document, stream, nullptr);
}

// Parses `length` bytes of text (strings are copied into the document).
template <unsigned flags = rapidjson::kParseDefaultFlags>
JsonParseResult parseJson(rapidjson::Document& document, const char* text, std::size_t length) {
    rapidjson::MemoryStream stream(text, length);
    return parseJsonStream<flags>(document, stream);
}

// Parses the `length` bytes at `text` in place: the document's strings point
// into them, so they must outlive the document's use. With `numbers` (and a
// text of at most NumberTexts::textLimit bytes), keeps there the server's
// text of the numbers the writer would write otherwise (nothing on failure).
template <unsigned flags = rapidjson::kParseDefaultFlags>
JsonParseResult parseJsonInsitu(rapidjson::Document& document, char* text, std::size_t length,
                                NumberTexts* numbers = nullptr) {
    InsituTextStream stream(text, length);
    if (numbers != nullptr) numbers->start(text, length);
    const JsonParseResult outcome =
        detail::parseBounded<flags | rapidjson::kParseInsituFlag>(document, stream, numbers);
    if (numbers != nullptr) {
        if (outcome.ok()) {
            numbers->bind(document);
        } else {
            numbers->clear();
        }
    }
    return outcome;
}

}  // namespace utils
}  // namespace cli
