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
#include <string>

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
struct JsonParseResult {
    rapidjson::ParseResult result;
    bool tooDeep = false;
    bool loneSurrogate = false;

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

template <unsigned flags, class Stream>
class BoundedGenerator {
public:
    BoundedGenerator(Stream& stream, JsonParseResult& outcome) : stream_(stream), outcome_(outcome) {}
    bool operator()(rapidjson::Document& document) {
        DepthLimitedHandler handler(document, (flags & parseUtf8Only) != 0);
        rapidjson::Reader reader;
        if ((flags & parseSkippingByteOrderMark) != 0) skipByteOrderMark(stream_);
        outcome_.result =
            reader.Parse<(flags & ~parseSkippingByteOrderMark) | rapidjson::kParseIterativeFlag>(stream_, handler);
        outcome_.tooDeep = handler.tooDeep();
        outcome_.loneSurrogate = handler.loneSurrogate();
        return !outcome_.result.IsError();
    }

private:
    Stream& stream_;
    JsonParseResult& outcome_;
};

}  // namespace detail

// Parses the whole of `stream` into `document` (left as it was on failure).
template <unsigned flags = rapidjson::kParseDefaultFlags, class Stream>
JsonParseResult parseJsonStream(rapidjson::Document& document, Stream& stream) {
    JsonParseResult outcome;
    detail::BoundedGenerator<flags, Stream> generator(stream, outcome);
    rapidjson::Document parsed;
    parsed.Populate(generator);
    if (outcome.ok()) document.Swap(parsed);
    return outcome;
}

// Parses `length` bytes of text (strings are copied into the document).
template <unsigned flags = rapidjson::kParseDefaultFlags>
JsonParseResult parseJson(rapidjson::Document& document, const char* text, std::size_t length) {
    rapidjson::MemoryStream stream(text, length);
    return parseJsonStream<flags>(document, stream);
}

// Parses a NUL-terminated buffer in place: the document's strings point into
// it, so the buffer must outlive the document's use.
template <unsigned flags = rapidjson::kParseDefaultFlags>
JsonParseResult parseJsonInsitu(rapidjson::Document& document, char* text) {
    rapidjson::InsituStringStream stream(text);
    return parseJsonStream<flags | rapidjson::kParseInsituFlag>(document, stream);
}

}  // namespace utils
}  // namespace cli
