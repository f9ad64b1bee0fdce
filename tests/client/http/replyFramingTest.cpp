// The framing of replies as libcurl reads it: the chunk framing of a body
// taken off wherever the reads cut it, and which replies come in chunks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "httpReplyFraming.h"

namespace cli {
namespace {

enum class Ends { open, done, broken };

struct Decoded {
    std::string body;
    Ends end = Ends::open;
};

// `framed` decoded in the reads `reads` cuts it into (each a length; the
// rest in one more read).
Decoded decodeIn(const std::string& framed, const std::vector<std::size_t>& reads) {
    ChunkedBodyDecoder decoder;
    Decoded decoded;
    std::size_t at = 0;
    for (const std::size_t length : reads) {
        decoder.decode(framed.data() + at, length, decoded.body);
        at += length;
    }
    decoder.decode(framed.data() + at, framed.size() - at, decoded.body);
    decoded.end = decoder.broken() ? Ends::broken : decoder.done() ? Ends::done : Ends::open;
    return decoded;
}

// A framing that read `lines`, each with a line end added.
ReplyFraming framed(const std::vector<std::string>& lines) {
    ReplyFraming framing;
    for (const std::string& line : lines) {
        const std::string withEnd = line + "\r\n";
        framing.headerLine(withEnd.data(), withEnd.size());
    }
    return framing;
}

TEST(ReplyFramingRules, ChunkFramingIsTakenOffAsLibcurlReadsIt) {
    const std::string longTrailer = "X-Long: " + std::string(4093 - 8, 't');
    struct Case {
        const char* name;
        std::string framed;
        std::string body;
        Ends end;
    };
    const Case cases[] = {
        {"sizes in either case, an extension", "a;name=value\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n",
         "0123456789abcdefghij", Ends::done},
        {"bare line feeds", "3\nabc\n0\n\n", "abc", Ends::done},
        {"carriage returns after the data", "3\r\nabc\r\r\r\n0\r\n\r\n", "abc", Ends::done},
        {"anything up to the line feed after the size", "3 \x01;x\r\r\nabc\r\n0;last\r\n\r\n", "abc", Ends::done},
        {"trailer lines", "3\r\nabc\r\n0\r\nA: 1\r\nB: 2\n\r\n", "abc", Ends::done},
        {"the final line feed alone", "0\r\n\n", "", Ends::done},
        {"sixteen digits", "0000000000000003\r\nabc\r\n0\r\n\r\n", "abc", Ends::done},
        {"seventeen digits", "00000000000000003\r\nabc\r\n0\r\n\r\n", "", Ends::broken},
        {"the largest size", "7fffffffffffffff\r\nab", "ab", Ends::open},
        {"a size beyond it", "8000000000000000\r\nab", "", Ends::broken},
        {"no size", "\r\nabc", "", Ends::broken},
        {"no hexadecimal digit", "g\r\nabc", "", Ends::broken},
        {"data not ended by a line end", "3\r\nabcX\r\n0\r\n\r\n", "abc", Ends::broken},
        {"what follows the end is not read", "1\r\na\r\n0\r\n\r\n5\r\nmore\r\n", "a", Ends::done},
        {"a trailer line of the most bytes", "0\r\n" + longTrailer + "\r\n\r\n", "", Ends::done},
        {"a trailer line one byte longer", "0\r\n" + longTrailer + "t\r\n\r\n", "", Ends::broken},
        {"a trailer line too long to end", "0\r\n" + longTrailer + "tt\r\n", "", Ends::broken},
        // A trailer line is stored as a header field.
        {"a trailer line that continues the one before", "0\r\nA: 1\r\n\t2\r\n\r\n", "", Ends::done},
        {"a first trailer line that starts with white space", "0\r\n\t2\r\nA: 1\r\n\r\n", "", Ends::done},
        {"a trailer line without a colon", "0\r\nA 1\r\n\r\n", "", Ends::broken},
        {"a trailer line with a NUL byte", std::string("0\r\nA: \0\r\n\r\n", 11), "", Ends::broken},
        {"a carriage return not before a line feed in the trailer", "0\r\nA: 1\rX\r\n\r\n", "", Ends::broken},
        {"a carriage return not before the final line feed", "0\r\n\rX", "", Ends::broken},
        {"cut short", "5\r\nab", "ab", Ends::open},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded whole = decodeIn(c.framed, {});
        EXPECT_EQ(whole.body, c.body);
        EXPECT_EQ(whole.end, c.end);
        // Wherever the reads cut it, the same body and the same end.
        std::vector<std::size_t> byByte(c.framed.size(), 1);
        const Decoded bytes = decodeIn(c.framed, byByte);
        EXPECT_EQ(bytes.body, c.body);
        EXPECT_EQ(bytes.end, c.end);
        for (std::size_t cut = 1; cut < c.framed.size() && cut < 64; ++cut) {
            const Decoded two = decodeIn(c.framed, {cut});
            EXPECT_EQ(two.body, c.body) << cut;
            EXPECT_EQ(two.end, c.end) << cut;
        }
    }
}

// Which replies come in chunks, from the header lines libcurl hands to its
// header callback: a coding "chunked" anywhere in any "Transfer-Encoding"
// line of the reply that carries the body, unless its status allows none.
TEST(ReplyFramingRules, ChunksAsLibcurlSeesThem) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // "" stands for the empty line that ends a block
        bool chunked;
    };
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string te = "Transfer-Encoding: ";
    const Case cases[] = {
        {"chunked", {ok, te + "chunked", ""}, true},
        {"in any case, among blanks", {ok, "transfer-encoding:\t Chunked \t", ""}, true},
        {"after another coding", {ok, te + "gzip, chunked", ""}, true},
        {"before another coding", {ok, te + "chunked, identity", ""}, true},
        {"before a comma", {ok, te + "chunked,", ""}, true},
        {"after a comma", {ok, te + ",chunked", ""}, true},
        {"on the first of two lines", {ok, te + "chunked", te + "identity", ""}, true},
        {"on the second of two lines", {ok, te + "identity", te + "chunked", ""}, true},
        {"before a line that starts like a status line", {ok, te + "chunked", "HTTP/1.1-Note: x", ""}, true},
        {"another coding", {ok, te + "identity", ""}, false},
        {"a longer name", {ok, te + "chunkedx", ""}, false},
        {"with a parameter", {ok, te + "chunked;q=1", ""}, false},
        {"a blank inside the name", {ok, te + "chun ked", ""}, false},
        {"a blank before the colon", {ok, "Transfer-Encoding : chunked", ""}, false},
        {"a folded line", {ok, te + "identity", " chunked", ""}, false},
        {"no content", {"HTTP/1.1 204 No Content", te + "chunked", ""}, false},
        {"not modified", {"HTTP/1.1 304 Not Modified", te + "chunked", ""}, false},
        {"an interim reply's", {"HTTP/1.1 100 Continue", te + "chunked", "", ok, ""}, false},
        {"after interim replies",
         {"HTTP/1.1 100 Continue", "", "HTTP/1.1 103 Early Hints", "Link: x", "", "HTTP/1.1 400 Bad Request",
          te + "chunked", ""},
         true},
        {"a version of one digit", {"HTTP/2 404", te + "chunked", ""}, true},
        // libcurl takes a status line it cannot read for one of status 200,
        // so what follows its block is the body's trailer.
        {"an interim status it cannot read", {"http/1.1 100 Continue", "", ok, te + "chunked", ""}, false},
        // The body follows a switch of protocols that was not asked for.
        {"switching protocols", {"HTTP/1.1 101 Switching Protocols", "", te + "chunked"}, false},
        {"a trailer after the block", {ok, "", te + "chunked"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(framed(c.lines).chunked(), c.chunked);
    }
    // Each request's reply starts anew; a line end alone ends a block too.
    ReplyFraming framing;
    for (const char* line : {"HTTP/1.1 200 OK\n", "Transfer-Encoding: chunked\n", "\n"}) {
        framing.headerLine(line, std::string(line).size());
    }
    EXPECT_TRUE(framing.chunked());
    framing.startRequest();
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "\r\n"}) framing.headerLine(line, std::string(line).size());
    EXPECT_FALSE(framing.chunked());
}

// The value of a header line as libcurl copies it for a Location: white
// space before it (vertical tabs and form feeds too) and at its end is none
// of it, nor what follows a carriage return, or else a line feed.
TEST(ReplyFramingRules, AHeaderValueIsCopiedAsLibcurlCopiesIt) {
    struct Case {
        std::string line;
        std::string value;
    } const cases[] = {
        {"Location: /x\r\n", "/x"},
        {"Location:/x\n", "/x"},
        {"Location: \v\f\t /x \t\f\v\r\n", "/x"},
        {"Location: /x\rjunk\r\n", "/x"},
        {"Location: /x \r junk\r\n", "/x"},
        {"Location: /x y\r\n", "/x y"},
        {"Location: \r\n", ""},
        {"Location:\r\n", ""},
        // Without a line end nothing is cut at its end.
        {"Location: /x ", "/x "},
        {std::string("Location: /x\0y\r\n", 16), "/x"},
        {"Location: a:b\r\n", "a:b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(libcurlHeaderValue(c.line.data(), c.line.size()), c.value);
    }
}

// What a header block tells of its reply: the Location libcurl takes (the
// first of a 3xx reply that is not empty), whether the block of the reply the
// body belongs to ended, and whether its lengths disagree as libcurl reads
// them or are beyond what libcurl takes for a length.
TEST(ReplyFramingRules, TheReplysLocationLengthsAndEnd) {
    // `blankName`: the lengths agree, but a field name is malformed.
    enum Length { agreed, disagree, malformed, tooLarge, blankName };
    struct Case {
        const char* name;
        std::vector<std::string> lines;  // "" stands for the empty line that ends a block
        std::string location;
        Length length;
        bool ended;
    };
    const std::string found = "HTTP/1.1 302 Found";
    const std::string ok = "HTTP/1.1 200 OK";
    const Case cases[] = {
        {"a redirect", {found, "Location: /a", ""}, "/a", agreed, true},
        {"the first that is not empty", {found, "Location:  ", "location: /b", "Location: /c", ""}, "/b", agreed, true},
        {"not a redirect's", {ok, "Location: /a", ""}, "", agreed, true},
        {"a blank before the colon", {found, "Location : /a", ""}, "", blankName, true},
        {"one length twice", {ok, "Content-Length: 5", "content-length:5", ""}, "", agreed, true},
        {"two lengths", {ok, "Content-Length: 5", "Content-Length: 6", ""}, "", disagree, true},
        {"one beyond the range",
         {ok, "Content-Length: 5", "Content-Length: 99999999999999999999", ""},
         "",
         tooLarge,
         true},
        {"twice beyond the range",
         {ok, "Content-Length: 99999999999999999999", "Content-Length: 88888888888888888888", ""},
         "",
         tooLarge,
         true},
        {"the same beyond the range twice",
         {ok, "Content-Length: 18446744073709551617", "Content-Length: 18446744073709551617", ""},
         "",
         tooLarge,
         true},
        {"one more than the largest", {ok, "Content-Length: 9223372036854775808", ""}, "", tooLarge, true},
        {"the largest", {ok, "Content-Length: 9223372036854775807", ""}, "", agreed, true},
        // The whole value counts, not its first number.
        {"a list of one length", {ok, "Content-Length: 5,5 ,\t5", ""}, "", agreed, true},
        {"a list of two lengths", {ok, "Content-Length: 10, 12", ""}, "", disagree, true},
        {"a list after a line", {ok, "Content-Length: 10", "Content-Length: 10, 12", ""}, "", disagree, true},
        {"the largest length and one more",
         {ok, "Content-Length: 9223372036854775807, 9223372036854775808", ""},
         "",
         tooLarge,
         true},
        {"two numbers without a comma", {ok, "Content-Length: 10 12", ""}, "", malformed, true},
        {"letters after the digits", {ok, "Content-Length: 10abc", ""}, "", malformed, true},
        {"a plus sign", {ok, "Content-Length: +5", ""}, "", malformed, true},
        {"a minus sign", {ok, "Content-Length: -5", ""}, "", malformed, true},
        {"an empty member", {ok, "Content-Length: 5,,5", ""}, "", malformed, true},
        {"an empty value", {ok, "Content-Length:  ", ""}, "", malformed, true},
        {"a NUL byte", {ok, std::string("Content-Length: 5\0", 18), ""}, "", malformed, true},
        {"an interim reply's length",
         {"HTTP/1.1 103 Early Hints", "Content-Length: 3", "", ok, "Content-Length: 5", ""},
         "",
         agreed,
         true},
        {"no content's length",
         {"HTTP/1.1 204 No Content", "Content-Length: 3", "Content-Length: x", ""},
         "",
         agreed,
         true},
        {"a trailer's length", {ok, "Content-Length: 5", "", "Content-Length: 6"}, "", agreed, true},
        {"a status line alone", {ok}, "", agreed, false},
        {"cut inside the fields", {ok, "Content-Type: x"}, "", agreed, false},
        {"an interim reply alone", {"HTTP/1.1 100 Continue", ""}, "", agreed, false},
        {"after an interim reply", {"HTTP/1.1 100 Continue", "", ok, ""}, "", agreed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReplyFraming framing = framed(c.lines);
        EXPECT_EQ(framing.location(), c.location);
        EXPECT_EQ(framing.lengthsDisagree(), c.length == disagree);
        EXPECT_EQ(framing.lengthMalformed(), c.length == malformed);
        EXPECT_EQ(framing.lengthTooLarge(), c.length == tooLarge);
        EXPECT_EQ(framing.fault().empty(), c.length == agreed);
        EXPECT_EQ(framing.headerEnded(), c.ended);
    }
    // What each line was to its reply.
    ReplyFraming framing;
    using Line = ReplyFraming::Line;
    const std::pair<std::string, Line> lines[] = {
        {"HTTP/1.1 100 Continue\r\n", Line::status},
        {"\r\n", Line::interimEnd},
        {"HTTP/1.1 200 OK\r\n", Line::status},
        {"A: 1\r\n", Line::field},
        {"\n", Line::end},
        {"Trailer: 2\r\n", Line::after},
    };
    for (const auto& line : lines) EXPECT_EQ(framing.headerLine(line.first.data(), line.first.size()), line.second);
    EXPECT_EQ(framing.status(), 200);
}

// A reply whose body is framed two ways, or placed by a field given twice
// with different values (in either order), is malformed, and its cause names
// the fields; the same value twice is that value.
TEST(ReplyFramingRules, AFieldThatFramesOrPlacesTheBodyIsGivenOnce) {
    const std::string partial = "HTTP/1.1 206 Partial Content";
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string bothFramings =
        "Cause: the server's reply gives both a length (Content-Length) and chunks (Transfer-Encoding).";
    const std::string twoRanges = "Cause: the server's reply gives two different ranges (Content-Range).";
    const std::string twoNames = "Cause: the server's reply gives two different file names (Content-Disposition).";
    const std::string twoDispositions = "Cause: the server's reply gives two different Content-Disposition fields.";
    const std::string disposition = "Content-Disposition: ";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string fault;
        const char* field;
    } const cases[] = {
        {"a length, then chunks", {ok, "Content-Length: 10", "Transfer-Encoding: chunked", ""}, bothFramings, nullptr},
        {"chunks, then a length",
         {ok, "Transfer-Encoding: gzip, chunked", "Content-Length: 10", ""},
         bothFramings,
         nullptr},
        {"chunks without a length", {ok, "Transfer-Encoding: chunked", ""}, "", nullptr},
        {"the whole range last",
         {partial, "Content-Range: bytes 0-9/20", "Content-Range: bytes 0-9/10", ""},
         twoRanges,
         "Content-Range"},
        {"the whole range first",
         {partial, "Content-Range: bytes 0-9/10", "content-range:bytes 0-9/20", ""},
         twoRanges,
         "Content-Range"},
        {"one range twice", {partial, "Content-Range: bytes 0-9/10", "Content-Range:  bytes 0-9/10 ", ""}, "", nullptr},
        {"two file names",
         {ok, "Content-Disposition: attachment; filename=a.txt", "Content-Disposition: attachment; filename=b.txt", ""},
         twoNames,
         "Content-Disposition"},
        {"a file name, then none",
         {ok, disposition + "attachment; filename=a.txt", disposition + "attachment", ""},
         twoNames,
         "Content-Disposition"},
        {"a file name after other parameters",
         {ok, disposition + "attachment; filename=a.txt", disposition + "attachment; size=3; filename=b.txt", ""},
         twoNames,
         "Content-Disposition"},
        // Fields that give the same file name, or none, differ elsewhere.
        {"inline, then an attachment",
         {ok, disposition + "inline", disposition + "attachment", ""},
         twoDispositions,
         "Content-Disposition"},
        {"one file name, inline, then an attachment",
         {ok, disposition + "inline; filename=a.txt", disposition + "attachment; filename=a.txt", ""},
         twoDispositions,
         "Content-Disposition"},
        {"one file name, another parameter",
         {ok, disposition + "attachment; filename=a.txt", disposition + "attachment; filename=a.txt; size=3", ""},
         twoDispositions,
         "Content-Disposition"},
        {"one file name twice",
         {ok, "Content-Disposition: attachment; filename=a.txt", "Content-Disposition: attachment; filename=a.txt", ""},
         "",
         nullptr},
        // Only the reply the body belongs to counts.
        {"an interim reply's range",
         {"HTTP/1.1 103 Early Hints", "Content-Range: bytes 0-9/20", "", partial, "Content-Range: bytes 0-9/10", ""},
         "",
         nullptr},
        {"no content's ranges", {"HTTP/1.1 204 No Content", "Content-Range: a", "Content-Range: b", ""}, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReplyFraming framing = framed(c.lines);
        EXPECT_EQ(framing.fault(), c.fault);
        EXPECT_EQ(framing.fieldsDisagree() == nullptr, c.field == nullptr);
        if (c.field != nullptr && framing.fieldsDisagree() != nullptr) {
            EXPECT_EQ(std::string(framing.fieldsDisagree()), c.field);
        }
    }
}

// A field name ends at its colon: a field line with white space (a blank or
// a tab) between its name and the colon makes the reply malformed, whatever
// the field and whichever reply of the transfer it is in, and its cause names
// the first such field. Only field lines of a header block are judged: not a
// status line nor a trailer line; white space after the colon is the value's.
TEST(ReplyFramingRules, AFieldNameEndsAtItsColon) {
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string blankBefore = "Cause: the server's reply gives a field name with white space before its colon (";
    const std::string longName = "X-" + std::string(70, 'n');
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string shownName;  // "" where the reply is not malformed
        bool chunked;
    } const cases[] = {
        {"a blank before the colon of chunks", {ok, "Transfer-Encoding : chunked", ""}, "Transfer-Encoding", false},
        {"a tab before the colon of chunks", {ok, "Transfer-Encoding\t: chunked", ""}, "Transfer-Encoding", false},
        {"blanks and tabs before the colon of a length", {ok, "Content-Length \t : 20", ""}, "Content-Length", false},
        {"any field", {ok, "X-Note :x", ""}, "X-Note", false},
        {"the first of two", {ok, "X-Note\t:x", "Transfer-Encoding : chunked", ""}, "X-Note", false},
        {"after a field that frames the body", {ok, "Transfer-Encoding: chunked", "X-Note : x", ""}, "X-Note", true},
        {"a name with a blank inside and before the colon", {ok, "X Note : x", ""}, "X Note", false},
        {"a name no message shows whole", {ok, longName + " : x", ""}, longName.substr(0, 64) + "...", false},
        {"a name with a control character", {ok, "X-\x1b[2J : x", ""}, "X-?[2J", false},
        {"a redirect's", {"HTTP/1.1 302 Found", "Location : /a", ""}, "Location", false},
        // The transfer ends at the line that makes a reply malformed.
        {"an interim reply's", {"HTTP/1.1 103 Early Hints", "Link : </a>"}, "Link", false},
        {"a reply without a body", {"HTTP/1.1 304 Not Modified", "ETag : \"1\"", ""}, "ETag", false},
        // The normal replies through the same lines.
        {"chunks", {ok, "Transfer-Encoding: chunked", ""}, "", true},
        {"blanks after the colon", {ok, "Transfer-Encoding: \t chunked", "Content-Type:\t \tx", ""}, "", true},
        {"a blank and a colon in the value", {ok, "X-Note: a : b", "X-Other:c\t:d", ""}, "", false},
        {"a name that only looks alike", {ok, "Transfer-Encoding-Note: chunked", ""}, "", false},
        {"a status line with a blank and a colon",
         {"HTTP/1.1 200 Reason : x", "Transfer-Encoding: chunked", ""},
         "",
         true},
        {"a trailer line", {ok, "Transfer-Encoding: chunked", "", "X-Sum : 1"}, "", true},
        {"a line without a colon", {ok, "X-Note ", ""}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReplyFraming framing = framed(c.lines);
        EXPECT_EQ(framing.blankBeforeColon(), !c.shownName.empty());
        EXPECT_EQ(framing.fault(), c.shownName.empty() ? std::string() : blankBefore + c.shownName + ").");
        EXPECT_EQ(framing.chunked(), c.chunked);
    }
    // The next request's reply starts anew.
    ReplyFraming framing = framed({ok, "X-Note : x", ""});
    framing.startRequest();
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "X-Note: x\r\n", "\r\n"}) {
        framing.headerLine(line, std::string(line).size());
    }
    EXPECT_EQ(framing.fault(), "");
}

// A header line that starts with white space (a blank or a tab) continues
// the field before it, which libcurl does not join to that field while a
// proxy on the way would, or follows the status line: it makes the reply
// malformed, whatever the field and whichever reply of the transfer it is in,
// and its cause names the field line before it. A trailer line is not
// judged; white space inside or at the end of a value is the value's.
TEST(ReplyFramingRules, AHeaderLineThatStartsWithWhiteSpaceMakesTheReplyMalformed) {
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string startsBlank = "Cause: the server's reply has a header line that starts with white space (after ";
    const std::string blankBefore = "Cause: the server's reply gives a field name with white space before its colon (";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string fault;  // "" where the reply is not malformed
        bool chunked;
    } const cases[] = {
        {"chunks on a folded line",
         {ok, "Transfer-Encoding:", " chunked", ""},
         startsBlank + "Transfer-Encoding).",
         false},
        {"a length folded with a tab", {ok, "Content-Length: 1", "\t0", ""}, startsBlank + "Content-Length).", false},
        {"any field", {ok, "Content-Type: text/plain", "X-Note: a", " b", ""}, startsBlank + "X-Note).", false},
        {"a line of blanks alone", {ok, "X-Note: a", " \t ", ""}, startsBlank + "X-Note).", false},
        {"right after the status line",
         {ok, " Transfer-Encoding: chunked", ""},
         startsBlank + "its status line).",
         false},
        {"right after the status line after an interim reply's field",
         {"HTTP/1.1 100 Continue", "X-Note: a", "", ok, "\tX-Note: b", ""},
         startsBlank + "its status line).",
         false},
        {"after a line without a colon", {ok, "X-Note", " b", ""}, startsBlank + "X-Note).", false},
        {"after a field with a chunked body",
         {ok, "Transfer-Encoding: chunked", " x", ""},
         startsBlank + "Transfer-Encoding).",
         true},
        {"a redirect's", {"HTTP/1.1 302 Found", "Location: /a", " b", ""}, startsBlank + "Location).", false},
        // The transfer ends at the line that makes a reply malformed.
        {"an interim reply's", {"HTTP/1.1 103 Early Hints", "Link: </a>", "\t; rel=x"}, startsBlank + "Link).", false},
        {"after a blank before a colon", {ok, "X-Note : a", " b", ""}, blankBefore + "X-Note).", false},
        {"before a blank before a colon", {ok, "X-Note: a", " b", "X-Other : c", ""}, startsBlank + "X-Note).", false},
        // The normal replies through the same lines.
        {"blanks inside and after values", {ok, "Transfer-Encoding: \t chunked \t", "X-Note: a  b", ""}, "", true},
        {"a trailer line", {ok, "Transfer-Encoding: chunked", "", " x"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReplyFraming framing = framed(c.lines);
        EXPECT_EQ(framing.lineStartsBlank(), c.fault.compare(0, startsBlank.size(), startsBlank) == 0);
        EXPECT_EQ(framing.fault(), c.fault);
        EXPECT_EQ(framing.chunked(), c.chunked);
    }
    // The next request's reply starts anew.
    ReplyFraming framing = framed({ok, "X-Note: a", " b", ""});
    framing.startRequest();
    for (const char* line : {"HTTP/1.1 200 OK\r\n", "X-Note: x\r\n", "\r\n"}) {
        framing.headerLine(line, std::string(line).size());
    }
    EXPECT_EQ(framing.fault(), "");
}

}  // namespace
}  // namespace cli
