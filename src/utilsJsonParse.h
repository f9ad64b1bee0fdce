// Parsing JSON that comes from outside (server replies, cached schemas,
// config.json): iteratively, so that the parse itself uses no stack per level,
// and with a bound on the nesting depth, so that nothing that walks the
// document afterwards (writers, copies, the model) can run out of stack.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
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

namespace detail {

// The bytes a JSON number is written with.
inline bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The bytes a JSON number starts with.
inline bool startsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// JSON bounds no number, but RapidJSON's reader refuses one whose exponent
// passes a double's (1E400, even 0e999) or whose integer part has more
// digits than a double's largest value. The streams below read each number
// ahead where the reader starts on it and give the reader "0" in place of
// an outsized one; OutsizedNumberHandler gives the document that number's
// value instead: the nearest double, infinite beyond a double's range (as
// the reader makes 10e308 infinite), zero below it. This is what they share
// in a parse.
struct OutsizedNumbers {
    // Where the last number read ahead starts and ends.
    std::size_t numberStart = 0;
    std::size_t readUntil = 0;
    // That number is outsized, and the reader has not reported it yet.
    bool pending = false;
    double value = 0;
    // What the reader reads in its place.
    char zero[2] = "0";
};

// Notes `text`, the number bytes at `offset`, as the number read ahead:
// where it ends and whether it is outsized (with its value).
void noteNumberAhead(std::string_view text, std::size_t offset, OutsizedNumbers& numbers);
// Notes the number bytes at `at`, `offset` in a text that ends at `end`, as
// above; their count.
std::size_t readNumberAhead(const char* at, const char* end, std::size_t offset, OutsizedNumbers& numbers);

}  // namespace detail

// A text of known length parsed by the functions below, in place
// (`inPlace`: decoded strings are written over the text) or not. RapidJSON's
// own streams over memory end the text at its first NUL byte (which the
// text may go on after), and none gives the reader a number in place of
// another. The reader reads from a copy of its stream where a token starts
// (to pass the blanks before it, and to read a string or a number): a copy
// made where a number starts reads the number ahead and, for an outsized
// one, reads the "0" instead of the text; once the reader puts that copy
// back in place, the text goes on after the number. The reader's copies stay
// small: the rest is shared.
template <bool inPlace>
class TextStream {
public:
    typedef char Ch;
    using Byte = std::conditional_t<inPlace, char, const char>;
    // What the copies of a stream share.
    struct Shared : detail::OutsizedNumbers {
        Byte* start = nullptr;
        // Where the text goes on after an outsized number.
        Byte* resume = nullptr;
        Byte* end = nullptr;
    };

    TextStream(Byte* text, std::size_t length, Shared& shared) : src_(text), end_(text + length), shared_(&shared) {
        static_assert(rapidjson::StreamTraits<TextStream>::copyOptimization != 0,
                      "the reader's copies of the stream read numbers ahead");
        shared.start = text;
    }
    TextStream(const TextStream& other) : src_(other.src_), end_(other.end_), dst_(other.dst_), shared_(other.shared_) {
        if (src_ != end_ && detail::startsNumber(*src_) && Tell() >= shared_->readUntil) readAhead();
    }
    TextStream& operator=(const TextStream& other) {
        src_ = other.src_;
        end_ = other.end_;
        dst_ = other.dst_;
        shared_ = other.shared_;
        if (src_ == end_ && readingZero()) {
            src_ = shared_->resume;
            end_ = shared_->end;
        }
        return *this;
    }

    Ch Peek() const { return src_ != end_ ? *src_ : '\0'; }
    Ch Take() { return src_ != end_ ? *src_++ : '\0'; }
    std::size_t Tell() const {
        return readingZero() ? shared_->numberStart : static_cast<std::size_t>(src_ - shared_->start);
    }
    Ch* PutBegin() {
        if constexpr (inPlace) {
            return dst_ = src_;
        } else {
            return nullptr;
        }
    }
    void Put(Ch c) {
        if constexpr (inPlace) *dst_++ = c;
    }
    void Flush() {}
    std::size_t PutEnd(Ch* begin) {
        if constexpr (inPlace) {
            return static_cast<std::size_t>(dst_ - begin);
        } else {
            return 0;
        }
    }

private:
    bool readingZero() const { return end_ == shared_->zero + 1; }

    void readAhead() {
        Shared& shared = *shared_;
        const std::size_t length = detail::readNumberAhead(src_, end_, Tell(), shared);
        if (!shared.pending) return;
        shared.resume = src_ + length;
        shared.end = end_;
        src_ = shared.zero;
        end_ = shared.zero + 1;
    }

    Byte* src_;
    Byte* end_;
    Byte* dst_ = nullptr;
    Shared* shared_;
};

// A text of known length parsed in place.
using InsituTextStream = TextStream<true>;

}  // namespace utils
}  // namespace cli

namespace rapidjson {
// The reader reads from copies of it, as from its own streams over memory.
template <bool inPlace>
struct StreamTraits<cli::utils::TextStream<inPlace>> {
    enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace cli {
namespace utils {

// The server's text of each number of a reply parsed in place that
// RapidJSON's writer would write otherwise (an integer beyond 64 bits, an
// exponent, a fraction's trailing zeros, "-0", a number beyond a double's
// range, which it writes not at all), so that what prints a value as the
// server sent it gives the number as it came. The texts stay in the reply's
// buffer, which must outlive the document; for a reply whose numbers the
// writer gives back as they came nothing is kept.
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

// The same, and each number noted in `numbers` at the start the stream read
// it ahead from.
class NumberKeepingHandler : public DepthLimitedHandler {
public:
    NumberKeepingHandler(rapidjson::Document& target, bool utf8Only, const OutsizedNumbers& read, NumberTexts& numbers)
        : DepthLimitedHandler(target, utf8Only), read_(read), numbers_(numbers) {}
    bool Int(int i) { return noted(static_cast<std::int64_t>(i)) && DepthLimitedHandler::Int(i); }
    bool Uint(unsigned i) { return noted(static_cast<std::uint64_t>(i)) && DepthLimitedHandler::Uint(i); }
    bool Int64(int64_t i) { return noted(static_cast<std::int64_t>(i)) && DepthLimitedHandler::Int64(i); }
    bool Uint64(uint64_t i) { return noted(static_cast<std::uint64_t>(i)) && DepthLimitedHandler::Uint64(i); }
    bool Double(double d) { return noted(d) && DepthLimitedHandler::Double(d); }

private:
    template <class Number>
    bool noted(Number value) {
        numbers_.note(read_.numberStart, value);
        return true;
    }

    const OutsizedNumbers& read_;
    NumberTexts& numbers_;
};

// Forwards the reader's events to `Handler`, the value of an outsized number
// in place of the "0" the reader read for it (which it reports as Uint).
template <class Handler>
class OutsizedNumberHandler {
public:
    OutsizedNumberHandler(Handler& handler, OutsizedNumbers& numbers) : handler_(handler), numbers_(numbers) {}
    bool Null() { return handler_.Null(); }
    bool Bool(bool b) { return handler_.Bool(b); }
    bool Int(int i) { return handler_.Int(i); }
    bool Uint(unsigned i) {
        if (!numbers_.pending) return handler_.Uint(i);
        numbers_.pending = false;
        return handler_.Double(numbers_.value);
    }
    bool Int64(int64_t i) { return handler_.Int64(i); }
    bool Uint64(uint64_t i) { return handler_.Uint64(i); }
    bool Double(double d) { return handler_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return handler_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) { return handler_.String(text, length, copy); }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return handler_.Key(text, length, copy); }
    bool StartObject() { return handler_.StartObject(); }
    bool EndObject(rapidjson::SizeType count) { return handler_.EndObject(count); }
    bool StartArray() { return handler_.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return handler_.EndArray(count); }

private:
    Handler& handler_;
    OutsizedNumbers& numbers_;
};

// A stream over another, which the reader reads from in place of it, that
// does what TextStream does for any stream (a file, a text that is still
// arriving): a copy the reader makes where a number starts reads the
// number's bytes from the stream, and the reader reads them, or the "0" in
// place of an outsized number, before the rest.
template <class Stream>
class OutsizedNumberStream {
public:
    typedef char Ch;
    // What the copies of a stream share.
    struct Shared : OutsizedNumbers {
        std::string number;
    };

    OutsizedNumberStream(Stream& stream, Shared& shared) : stream_(&stream), shared_(&shared) {
        static_assert(rapidjson::StreamTraits<OutsizedNumberStream>::copyOptimization != 0,
                      "the reader's copies of the stream read numbers ahead");
    }
    RAPIDJSON_FORCEINLINE OutsizedNumberStream(const OutsizedNumberStream& other)
        : stream_(other.stream_), shared_(other.shared_), ahead_(other.ahead_), aheadEnd_(other.aheadEnd_) {
        if (ahead_ != aheadEnd_ || !startsNumber(stream_->Peek()) || stream_->Tell() < shared_->readUntil) return;
        const std::string_view read = readAhead(*stream_, *shared_);
        ahead_ = read.data();
        aheadEnd_ = read.data() + read.size();
    }
    OutsizedNumberStream& operator=(const OutsizedNumberStream&) = default;

    RAPIDJSON_FORCEINLINE Ch Peek() const { return ahead_ != aheadEnd_ ? *ahead_ : stream_->Peek(); }
    RAPIDJSON_FORCEINLINE Ch Take() { return ahead_ != aheadEnd_ ? *ahead_++ : stream_->Take(); }
    std::size_t Tell() const {
        if (ahead_ == shared_->zero) return shared_->numberStart;
        return stream_->Tell() - static_cast<std::size_t>(aheadEnd_ - ahead_);
    }
    // Only reading is supported.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

private:
    // Reads the number at the stream's position; what the reader reads in
    // its place. Out of line, and of nothing but the streams: the reader's
    // copy of this one stays in registers.
    [[gnu::noinline]] static std::string_view readAhead(Stream& stream, Shared& shared) {
        const std::size_t at = stream.Tell();
        shared.number.clear();
        while (isNumberByte(stream.Peek())) shared.number.push_back(stream.Take());
        noteNumberAhead(shared.number, at, shared);
        return shared.pending ? std::string_view(shared.zero, 1) : std::string_view(shared.number);
    }

    Stream* stream_;
    Shared* shared_;
    // The bytes the reader reads before the stream's own.
    const char* ahead_ = nullptr;
    const char* aheadEnd_ = nullptr;
};

}  // namespace detail
}  // namespace utils
}  // namespace cli

namespace rapidjson {
// The reader reads from copies of it (which read numbers ahead).
template <class Stream>
struct StreamTraits<cli::utils::detail::OutsizedNumberStream<Stream>> {
    enum { copyOptimization = 1 };
};
}  // namespace rapidjson

namespace cli {
namespace utils {
namespace detail {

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

// Reads `stream` (a TextStream or an OutsizedNumberStream) with the reader's
// number handling above; with `numbers`, keeps the numbers' texts there.
template <unsigned flags, class Stream>
class BoundedGenerator {
public:
    BoundedGenerator(Stream& stream, OutsizedNumbers& outsized, JsonParseResult& outcome, NumberTexts* numbers)
        : stream_(stream), outsized_(outsized), outcome_(outcome), numbers_(numbers) {}
    bool operator()(rapidjson::Document& document) {
        if ((flags & parseSkippingByteOrderMark) != 0) skipByteOrderMark(stream_);
        if (numbers_ != nullptr) {
            NumberKeepingHandler handler(document, utf8Only, outsized_, *numbers_);
            return parse(handler);
        }
        DepthLimitedHandler handler(document, utf8Only);
        return parse(handler);
    }

private:
    static constexpr bool utf8Only = (flags & parseUtf8Only) != 0;

    template <class Handler>
    bool parse(Handler& handler) {
        rapidjson::Reader reader;
        OutsizedNumberHandler<Handler> taking(handler, outsized_);
        outcome_.result =
            reader.Parse<(flags & ~parseSkippingByteOrderMark) | rapidjson::kParseIterativeFlag>(stream_, taking);
        outcome_.tooDeep = handler.tooDeep();
        outcome_.loneSurrogate = handler.loneSurrogate();
        // A reader told to stop after the value leaves the rest unread.
        if ((flags & rapidjson::kParseStopWhenDoneFlag) == 0) refuseNulByte(stream_, outcome_);
        return !outcome_.result.IsError();
    }

    Stream& stream_;
    OutsizedNumbers& outsized_;
    JsonParseResult& outcome_;
    NumberTexts* const numbers_;
};

template <unsigned flags, class Stream>
JsonParseResult parseBounded(rapidjson::Document& document, Stream& stream, OutsizedNumbers& outsized,
                             NumberTexts* numbers) {
    JsonParseResult outcome;
    BoundedGenerator<flags, Stream> generator(stream, outsized, outcome, numbers);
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
    typename detail::OutsizedNumberStream<Stream>::Shared shared;
    detail::OutsizedNumberStream<Stream> reading(stream, shared);
    return detail::parseBounded<flags>(document, reading, shared, nullptr);
}

// Parses `length` bytes of text (strings are copied into the document).
template <unsigned flags = rapidjson::kParseDefaultFlags>
JsonParseResult parseJson(rapidjson::Document& document, const char* text, std::size_t length) {
    TextStream<false>::Shared shared;
    TextStream<false> stream(text, length, shared);
    return detail::parseBounded<flags>(document, stream, shared, nullptr);
}

// Parses the `length` bytes at `text` in place: the document's strings point
// into them, so they must outlive the document's use. With `numbers` (and a
// text of at most NumberTexts::textLimit bytes), keeps there the server's
// text of the numbers the writer would write otherwise (nothing on failure).
template <unsigned flags = rapidjson::kParseDefaultFlags>
JsonParseResult parseJsonInsitu(rapidjson::Document& document, char* text, std::size_t length,
                                NumberTexts* numbers = nullptr) {
    InsituTextStream::Shared shared;
    InsituTextStream stream(text, length, shared);
    if (numbers != nullptr) numbers->start(text, length);
    const JsonParseResult outcome =
        detail::parseBounded<flags | rapidjson::kParseInsituFlag>(document, stream, shared, numbers);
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
