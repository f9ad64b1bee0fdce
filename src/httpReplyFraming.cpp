#include "httpReplyFraming.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "utilsAscii.h"

namespace cli {

namespace {

bool startsWithNoCase(const char* text, std::size_t count, const char* prefix) {
    return utils::startsWithNoCase(std::string_view(text, count), prefix);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The status libcurl reads from a reply's first line, with its own patterns:
// "HTTP/" and a version of two digits, a blank and up to three digits; a
// version of one digit 2 or 3; and a line that begins with "HTTP/" in any
// case but matches neither, which it takes for a reply of status 200. 0 for
// a line libcurl refuses (the transfer fails there).
int statusOf(const char* line, std::size_t count) {
    const std::string text(line, count);
    int major = 0;
    int minor = 0;
    int status = 0;
    char separator = 0;
    char after = 0;
    const int read = std::sscanf(text.c_str(), " HTTP/%1d.%1d%c%3d%c", &major, &minor, &separator, &status, &after);
    if (read == 1 && major >= 2) {
        char version[2];
        return std::sscanf(text.c_str(), " HTTP/%1[23] %d", version, &status) == 2 ? status : 0;
    }
    if (read >= 4 && separator == ' ') return status;
    if (read != 0) return 0;
    return std::sscanf(text.c_str(), " HTTP %3d", &status) == 1 ? status : 200;
}

// Whether a "Transfer-Encoding" value names the coding "chunked": codings are
// separated by commas, blanks and tabs before a name and white space after it
// are not part of it.
bool namesChunked(const char* value, const char* end) {
    static const char chunkedName[] = "chunked";
    const std::size_t chunkedLength = sizeof chunkedName - 1;
    const char* at = value;
    while (at < end) {
        while (at < end && (*at == ' ' || *at == '\t' || *at == ',')) ++at;
        const char* name = at;
        std::size_t length = 0;
        for (; at < end && *at != ','; ++at) {
            if (!isSpace(*at)) length = static_cast<std::size_t>(at - name) + 1;
        }
        if (length == chunkedLength && startsWithNoCase(name, length, chunkedName)) return true;
    }
    return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The statuses whose replies have no body: their fields frame nothing.
bool bodyless(int status) { return (status >= 100 && status <= 199) || status == 204 || status == 304; }

// Whether two "Content-Disposition" values give the same file name (or both
// none) as a download reads them.
bool sameFileName(const std::string& first, const std::string& second) {
    const DispositionName one = readDisposition(first);
    const DispositionName other = readDisposition(second);
    return one.named == other.named && one.fileName == other.fileName;
}

// The fields whose values place a body (the part of a file it is, the file
// it goes to), how a message names two of their values, and whether two
// values place it alike (null: only the same value does).
struct PlacingField {
    const char* prefix;
    const char* name;
    const char* values;
    bool (*placeAlike)(const std::string& first, const std::string& second);
};
const PlacingField placingFields[] = {
    {"Content-Range:", "Content-Range", "ranges", nullptr},
    {"Content-Disposition:", "Content-Disposition", "file names", sameFileName},
};

// The most bytes of a field name a message shows.
const std::size_t shownNameBytes = 64;

// The field name from `begin` to `end` as a message shows it: without the
// white space at its end, a byte that is no printable ASCII character as "?",
// cut after shownNameBytes bytes.
std::string shownFieldName(const char* begin, const char* end) {
    while (end > begin && isBlank(end[-1])) --end;
    const std::size_t length = static_cast<std::size_t>(end - begin);
    std::string shown(begin, std::min(length, shownNameBytes));
    for (char& c : shown) {
        if (c < ' ' || c > '~') c = '?';
    }
    if (length > shownNameBytes) shown += "...";
    return shown;
}

// The largest length a reply may give (that of a signed 64-bit number).
const char largestLength[] = "9223372036854775807";

}  // namespace

std::string libcurlHeaderValue(const char* line, std::size_t count) {
    // libcurl reads the line as a C string.
    const char* end = static_cast<const char*>(std::memchr(line, '\0', count));
    if (end == nullptr) end = line + count;
    const char* at = std::find(line, end, ':');
    if (at != end) ++at;
    while (at != end && isSpace(*at)) ++at;
    const char* stop = std::find(at, end, '\r');
    if (stop == end) stop = std::find(at, end, '\n');
    // White space at the end goes only before a line end.
    if (stop != end) {
        while (stop != at && isSpace(stop[-1])) --stop;
    }
    return std::string(at, stop);
}

DispositionName readDisposition(const std::string& value) {
    static const char attachmentMark[] = "attachment";
    static const char fileNamePrefix[] = "filename=";
    DispositionName read;
    const std::string_view text(value);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find(';', start);
        std::string_view parameter = text.substr(start, end == std::string_view::npos ? end : end - start);
        const std::size_t first = parameter.find_first_not_of(' ');
        parameter = first == std::string_view::npos ? std::string_view() : parameter.substr(first);
        if (utils::startsWithNoCase(parameter, attachmentMark)) read.attachment = true;
        if (utils::startsWithNoCase(parameter, fileNamePrefix)) {
            read.fileName = std::string(parameter.substr(sizeof fileNamePrefix - 1));
            read.named = true;
        }
        if ((read.attachment && read.named) || end == std::string_view::npos) break;
        start = end + 1;
    }
    return read;
}

void ChunkedBodyDecoder::decode(const char* bytes, std::size_t count, std::string& body) {
    for (std::size_t i = 0; i < count && state_ != State::broken && state_ != State::done;) {
        const char c = bytes[i];
        switch (state_) {
        case State::size: {
            const int digit = hexDigit(c);
            if (digit >= 0) {
                if (digits_ == maxSizeDigits) {
                    state_ = State::broken;
                    continue;
                }
                remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(digit);
                ++digits_;
                break;
            }
            // The character after the size is the line's: it is read there.
            state_ = digits_ == 0 || remaining_ > maxSize ? State::broken : State::sizeLine;
            continue;
        }
        case State::sizeLine:
            // An extension and the carriage return, up to the line feed.
            if (c == '\n') state_ = remaining_ == 0 ? State::trailer : State::data;
            break;
        case State::data: {
            const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, count - i));
            body.append(bytes + i, taken);
            remaining_ -= taken;
            i += taken;
            if (remaining_ == 0) state_ = State::dataEnd;
            continue;
        }
        case State::dataEnd:
            if (c == '\n') {
                state_ = State::size;
                digits_ = 0;
            } else if (c != '\r') {
                state_ = State::broken;
                continue;
            }
            break;
        case State::trailer:
            if (c == '\r' || c == '\n') {
                if (trailerLength_ == 0) {
                    // No trailer line: this is the final line end, read there.
                    state_ = State::trailerNext;
                    continue;
                }
                // The line is kept with a carriage return and a line feed,
                // and stored as a field of its own or as the continuation of
                // the one before.
                const bool continuation = trailerStart_ == ' ' || trailerStart_ == '\t';
                if (trailerLength_ + 3 > trailerLineRoom || trailerNul_ || !(trailerColon_ || continuation)) {
                    state_ = State::broken;
                    continue;
                }
                trailerLength_ = 0;
                trailerColon_ = false;
                state_ = State::trailerLineFeed;
                // A line feed ends the line and is read again as its end.
                if (c == '\n') continue;
            } else {
                if (trailerLength_ + 2 > trailerLineRoom) {
                    state_ = State::broken;
                    continue;
                }
                if (trailerLength_++ == 0) trailerStart_ = c;
                trailerColon_ = trailerColon_ || c == ':';
                trailerNul_ = trailerNul_ || c == '\0';
            }
            break;
        case State::trailerLineFeed:
            if (c != '\n') {
                state_ = State::broken;
                continue;
            }
            state_ = State::trailerNext;
            break;
        case State::trailerNext:
            // Another trailer line, or the empty line that ends the body.
            if (c != '\r' && c != '\n') {
                state_ = State::trailer;
                continue;
            }
            state_ = State::lastLineFeed;
            if (c == '\n') continue;
            break;
        case State::lastLineFeed:
            state_ = c == '\n' ? State::done : State::broken;
            if (state_ == State::broken) continue;
            break;
        case State::done:
        case State::broken: break;
        }
        ++i;
    }
}

void ReplyFraming::startRequest() {
    phase_ = Phase::statusLine;
    status_ = 0;
    chunked_ = false;
    chunks_.reset();
    location_.clear();
    lengthGiven_ = false;
    lengthsDisagree_ = false;
    lengthMalformed_ = false;
    lengthTooLarge_ = false;
    lengthSeen_ = false;
    for (std::size_t i = 0; i < placingFieldCount; ++i) {
        placing_[i].clear();
        placingGiven_[i] = false;
    }
    disagreeing_ = -1;
    placesDiffer_ = false;
    blankBeforeColon_ = false;
    blankFieldName_.clear();
    lineStartsBlank_ = false;
    fieldBeforeBlank_.clear();
    lastFieldName_.clear();
}

const char* ReplyFraming::fieldsDisagree() const {
    return disagreeing_ < 0 ? nullptr : placingFields[disagreeing_].name;
}

std::string ReplyFraming::fault() const {
    if (blankBeforeColon_)
        return "Cause: the server's reply gives a field name with white space before its colon (" + blankFieldName_ +
               ").";
    if (lineStartsBlank_)
        return "Cause: the server's reply has a header line that starts with white space (after " +
               (fieldBeforeBlank_.empty() ? std::string("its status line") : fieldBeforeBlank_) + ").";
    // libcurl takes a length beyond its range for none and reads to the
    // close, and frames the body by the last of two lengths, or by chunks
    // when there is a length too.
    if (lengthTooLarge_)
        return std::string(
                   "Cause: the server's reply gives a length larger than the client can take "
                   "(Content-Length, at most ") +
               largestLength + " bytes).";
    if (lengthMalformed_) return "Cause: the server's reply gives a length that is not a number (Content-Length).";
    if (lengthsDisagree_) return "Cause: the server's reply gives two different lengths (Content-Length).";
    if (lengthWithChunks())
        return "Cause: the server's reply gives both a length (Content-Length) and chunks (Transfer-Encoding).";
    if (disagreeing_ >= 0) {
        const PlacingField& field = placingFields[disagreeing_];
        if (!placesDiffer_)
            return std::string("Cause: the server's reply gives two different ") + field.name + " fields.";
        return std::string("Cause: the server's reply gives two different ") + field.values + " (" + field.name + ").";
    }
    return std::string();
}

void ReplyFraming::takePlacing(const char* line, std::size_t count) {
    static_assert(sizeof placingFields / sizeof placingFields[0] == placingFieldCount, "one slot per field");
    for (std::size_t i = 0; i < placingFieldCount; ++i) {
        const PlacingField& field = placingFields[i];
        if (!startsWithNoCase(line, count, field.prefix)) continue;
        const char* begin = line + std::strlen(field.prefix);
        const char* end = line + count;
        while (begin < end && isSpace(*begin)) ++begin;
        while (end > begin && isSpace(end[-1])) --end;
        const std::string value(begin, end);
        if (!placingGiven_[i]) {
            placing_[i] = value;
            placingGiven_[i] = true;
        } else if (value != placing_[i] && disagreeing_ < 0) {
            disagreeing_ = static_cast<int>(i);
            placesDiffer_ = field.placeAlike == nullptr || !field.placeAlike(placing_[i], value);
        }
        return;
    }
}

void ReplyFraming::takeLength(const char* line, std::size_t count) {
    static const char contentLength[] = "Content-Length:";
    static const int decimalBase = 10;
    // The whole value is read: a list of lengths whose members must all be
    // the same (a field repeated by a proxy), never just its first number.
    const char* at = line + sizeof contentLength - 1;
    const char* end = line + count;
    while (end > at && (end[-1] == '\r' || end[-1] == '\n')) --end;
    for (;;) {
        const char* comma = std::find(at, end, ',');
        const char* begin = at;
        const char* stop = comma;
        while (begin < stop && isBlank(*begin)) ++begin;
        while (stop > begin && isBlank(stop[-1])) --stop;
        if (begin == stop || !std::all_of(begin, stop, [](char c) { return c >= '0' && c <= '9'; })) {
            lengthMalformed_ = true;
            return;
        }
        std::int64_t length = 0;
        for (const char* digit = begin; digit < stop && length >= 0; ++digit) {
            const int value = *digit - '0';
            length = length > (INT64_MAX - value) / decimalBase ? -1 : length * decimalBase + value;
        }
        if (length < 0) {
            lengthTooLarge_ = true;
            return;
        }
        if (lengthGiven_ && length != length_) lengthsDisagree_ = true;
        length_ = length;
        lengthGiven_ = true;
        if (comma == end) return;
        at = comma + 1;
    }
}

void ReplyFraming::judgeFieldLine(const char* line, std::size_t count) {
    if (blankBeforeColon_ || lineStartsBlank_) return;
    if (isBlank(line[0])) {
        lineStartsBlank_ = true;
        fieldBeforeBlank_ = lastFieldName_;
        return;
    }
    const char* end = line + count;
    while (end > line && (end[-1] == '\r' || end[-1] == '\n')) --end;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(end - line)));
    lastFieldName_ = shownFieldName(line, colon == nullptr || colon == line ? end : colon);
    if (colon == nullptr || colon == line || !isBlank(colon[-1])) return;
    blankBeforeColon_ = true;
    blankFieldName_ = lastFieldName_;
}

ReplyFraming::Line ReplyFraming::headerLine(const char* line, std::size_t count) {
    static const char transferEncoding[] = "Transfer-Encoding:";
    static const char contentLength[] = "Content-Length:";
    static const char locationField[] = "Location:";
    if (count == 0) return phase_ == Phase::body ? Line::after : Line::field;
    switch (phase_) {
    case Phase::statusLine: {
        // Only the current reply's fields speak for it.
        startRequest();
        status_ = statusOf(line, count);
        phase_ = Phase::fields;
        return Line::status;
    }
    case Phase::fields: {
        // libcurl ends the block at a line that begins with a line end.
        if (line[0] == '\r' || line[0] == '\n') {
            // An interim reply (but 101, which starts the body) is followed by
            // the reply to the same request.
            const bool interim = status_ >= 100 && status_ <= 199 && status_ != 101;
            phase_ = interim ? Phase::statusLine : Phase::body;
            return interim ? Line::interimEnd : Line::end;
        }
        judgeFieldLine(line, count);
        if (!bodyless(status_)) {
            if (startsWithNoCase(line, count, transferEncoding)) {
                chunked_ = chunked_ || namesChunked(line + sizeof transferEncoding - 1, line + count);
            } else if (startsWithNoCase(line, count, contentLength)) {
                lengthSeen_ = true;
                takeLength(line, count);
            } else {
                takePlacing(line, count);
            }
        }
        if (status_ >= 300 && status_ <= 399 && location_.empty() && startsWithNoCase(line, count, locationField))
            location_ = libcurlHeaderValue(line, count);
        return Line::field;
    }
    case Phase::body: return Line::after;
    }
    return Line::after;
}

void ReplyFraming::decode(const char* bytes, std::size_t count, std::string& body) {
    if (chunked_) {
        chunks_.decode(bytes, count, body);
    } else {
        body.append(bytes, count);
    }
}

}  // namespace cli
