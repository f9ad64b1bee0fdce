// How the replies libcurl reads are framed, as libcurl itself reads them: where
// a reply's header block ends, whether its body comes in chunks, and the body
// with the chunk framing taken off. The traffic trace masks a reply's body as
// it decodes, so that a hidden text a chunk boundary cuts is masked as the
// body holds it: every rule here is libcurl's, or the trace and libcurl would
// see two different bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// Takes the chunk framing ("Transfer-Encoding: chunked") off a body handed
// over raw and cut into reads anywhere. Read as libcurl reads it: at most 16
// hexadecimal digits of a size no larger than a signed 64-bit number, then
// anything up to the line feed (an extension, the carriage return); the data;
// any carriage returns, then a line feed; after the chunk of size 0 the
// trailer's header lines, then an empty line. A trailer line is stored as a
// header field: one of more than 4093 bytes, or one with a NUL byte, or
// without a colon unless it starts with white space (a continuation of the
// trailer's field before, if any), ends the transfer.
class ChunkedBodyDecoder {
public:
    // Appends the body bytes among the next `count` bytes of the reply to
    // `body`. Nothing more is taken once the framing is broken (libcurl fails
    // the transfer there) or has ended (libcurl stops reading).
    void decode(const char* bytes, std::size_t count, std::string& body);
    bool broken() const { return state_ == State::broken; }
    bool done() const { return state_ == State::done; }
    // For the next reply.
    void reset() { *this = ChunkedBodyDecoder(); }

private:
    enum class State {
        size,
        sizeLine,
        data,
        dataEnd,
        trailer,
        trailerLineFeed,
        trailerNext,
        lastLineFeed,
        done,
        broken,
    };
    // The most hexadecimal digits a chunk size may have.
    static constexpr unsigned maxSizeDigits = 16;
    // The largest chunk size (that of a signed 64-bit number).
    static constexpr std::uint64_t maxSize = 0x7FFFFFFFFFFFFFFFu;
    // Bytes that one trailer line, its line end and a closing zero may take.
    static constexpr std::size_t trailerLineRoom = 4096;

    State state_ = State::size;
    std::uint64_t remaining_ = 0;
    unsigned digits_ = 0;
    // The trailer line read so far: its length, first byte, and whether it
    // holds a colon or a NUL byte.
    std::size_t trailerLength_ = 0;
    char trailerStart_ = 0;
    bool trailerColon_ = false;
    bool trailerNul_ = false;
};

// The value of one header line as libcurl copies it (the Location it
// follows, say): what follows the first colon, without the white space
// before it (blanks, tabs, line ends, vertical tabs, form feeds), cut at the
// first carriage return (or else line feed) and at a NUL byte, without the
// white space at its end.
std::string libcurlHeaderValue(const char* line, std::size_t count);

// What a download reads of a "Content-Disposition" value: whether it is an
// attachment, and the file name it gives. The value is split at every ";"
// into parameters, each without the blanks at its start; one that begins with
// "attachment" (in any case) marks an attachment, one that begins with
// "filename=" (in any case) gives the file name, the rest of the parameter as
// it stands. Reading stops once both were seen.
struct DispositionName {
    bool attachment = false;
    bool named = false;
    std::string fileName;
};
DispositionName readDisposition(const std::string& value);

// Follows the replies of one transfer through the lines libcurl hands to its
// header callback, and decodes each reply's body as libcurl does.
class ReplyFraming {
public:
    // What a header line was to the reply it belongs to.
    enum class Line {
        status,      // a reply's status line
        field,       // a field of a reply's header block
        interimEnd,  // the end of a 1xx interim reply's block: another reply follows
        end,         // the end of the header block of the reply the body belongs to
        after,       // a line after that block (a chunked body's trailer)
    };

    // A request goes out: the next header line is its reply's status line.
    void startRequest();
    // One header line with its line end, as libcurl's header callback gets
    // it: a reply's status line, its fields and the empty line after them; a
    // 1xx interim reply's block is followed by the next reply's; lines after
    // the last block (a chunked body's trailer) change nothing.
    Line headerLine(const char* line, std::size_t count);
    // The current reply's status as libcurl reads it (0 before its line).
    int status() const { return status_; }
    // The header block of the reply the body belongs to has ended: a reply
    // cut before (or inside an interim reply) has none.
    bool headerEnded() const { return phase_ == Phase::body; }
    // The first Location of a 3xx reply whose value is not empty, as libcurl
    // takes it for the redirect; "" when none.
    const std::string& location() const { return location_; }
    // The "Content-Length" fields of the current reply, each read whole as
    // a list of lengths, give different lengths: the reply's framing is not
    // known.
    bool lengthsDisagree() const { return lengthsDisagree_; }
    // A "Content-Length" field of the current reply gives a length beyond
    // the range of a signed 64-bit number, which libcurl takes for no length
    // at all: the reply's framing is not known.
    bool lengthTooLarge() const { return lengthTooLarge_; }
    // The current reply gives both a "Content-Length" and chunks: which of
    // them frames the body is not known.
    bool lengthWithChunks() const { return chunked_ && lengthSeen_; }
    // The name of a field that places the current reply's body (its range,
    // its file name) given twice with different values; null when none.
    const char* fieldsDisagree() const;
    // A field line of the current reply's header block (a 1xx interim
    // reply's and a redirect's too) has white space between its field name
    // and the colon: a proxy on the way would take it for another field, or
    // refuse it, so what frames the body is not known. libcurl does not take
    // such a line for the field whose name it holds.
    bool blankBeforeColon() const { return blankBeforeColon_; }
    // A line of the current reply's header block (a 1xx interim reply's and
    // a redirect's too) starts with white space: it continues the field
    // before it (an obsolete folding) or follows the status line, which a
    // proxy on the way would join to that field or refuse, where libcurl
    // takes it for a line of no field. What frames the body is not known.
    bool lineStartsBlank() const { return lineStartsBlank_; }
    // Why the framing of the current reply is not known, as a "Cause: ..."
    // line; "" when it is.
    std::string fault() const;
    // A "Content-Length" field of the current reply holds something other
    // than lengths of decimal digits, separated by commas with blanks or tabs
    // around them: libcurl would read its first number, and the reply's
    // framing is not known.
    bool lengthMalformed() const { return lengthMalformed_; }
    // Whether the current reply's body comes in chunks: some coding of some
    // "Transfer-Encoding" field is "chunked", and the status allows a body.
    bool chunked() const { return chunked_; }
    // Appends the body bytes among the next `count` bytes of the reply's body
    // as received to `body`.
    void decode(const char* bytes, std::size_t count, std::string& body);
    bool broken() const { return chunked_ && chunks_.broken(); }

private:
    enum class Phase { statusLine, fields, body };
    // A "Content-Length" field's lengths.
    void takeLength(const char* line, std::size_t count);
    // A field whose value places the body: the same field given again must
    // give the same value.
    void takePlacing(const char* line, std::size_t count);
    // Notes the first field line whose name has white space before its
    // colon, or that starts with white space.
    void judgeFieldLine(const char* line, std::size_t count);

    Phase phase_ = Phase::statusLine;
    int status_ = 0;
    bool chunked_ = false;
    ChunkedBodyDecoder chunks_;
    std::string location_;
    // The first length a "Content-Length" field gave, and whether there was
    // one.
    std::int64_t length_ = 0;
    bool lengthGiven_ = false;
    bool lengthsDisagree_ = false;
    bool lengthMalformed_ = false;
    bool lengthTooLarge_ = false;
    // Some "Content-Length" field was given, whatever it held.
    bool lengthSeen_ = false;
    // The first value of each field that places the body ("" while none
    // came), in the order of placingFields.
    static constexpr std::size_t placingFieldCount = 2;
    std::string placing_[placingFieldCount];
    bool placingGiven_[placingFieldCount] = {};
    // The index of the first such field given twice differently (-1: none),
    // and whether its two values place the body differently (two ranges, two
    // file names) or differ only elsewhere.
    int disagreeing_ = -1;
    bool placesDiffer_ = false;
    // The first field line with white space before its colon, and its name
    // as a message shows it.
    bool blankBeforeColon_ = false;
    std::string blankFieldName_;
    // The first line that starts with white space, and the name of the field
    // line before it as a message shows it ("" after the status line).
    bool lineStartsBlank_ = false;
    std::string fieldBeforeBlank_;
    // The name of the last field line read, as a message shows it.
    std::string lastFieldName_;
};

}  // namespace cli
