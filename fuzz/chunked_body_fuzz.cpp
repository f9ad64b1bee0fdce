// Fuzz target for the decoder that takes the chunk framing off a reply's body
// for the traffic trace, as libcurl reads it (the reply is a server's, so
// outside input; libcurl's reads cut it anywhere).
//
// Input: at the same time a framed body, and the choices of a body and of a
// framing of it (chunk sizes, the case and leading zeros of their digits,
// extensions, line ends, trailer fields and continuation lines, what follows
// the end) and of the reads that cut it.
//
// Invariants checked on every input:
// - any such framing of any body, cut into reads anywhere, decodes to that
//   body, and the decoder ends done; nothing after the end is taken;
// - the input itself taken as a framed body decodes whole and cut into the
//   reads it picks to the same bytes, with the same end (done, broken or
//   open), and to no more bytes than it holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/httpReplyFraming.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The longest body a framing is made of (the framing multiplies it).
const std::size_t maxBody = 4096;
// The most hexadecimal digits libcurl reads in a chunk size.
const std::size_t maxSizeDigits = 16;
// The longest extension and trailer line made (libcurl takes trailer lines
// of up to 4093 bytes; the decoder's tests cover that bound).
const std::size_t maxLine = 64;

enum class End { open, done, broken };

End endOf(const cli::ChunkedBodyDecoder& decoder) {
    return decoder.broken() ? End::broken : decoder.done() ? End::done : End::open;
}

// A chunk size line: the size in hexadecimal digits of either case after
// leading zeros, an optional extension, and its line end.
std::string sizeLine(std::size_t size, FuzzedDataProvider& choices) {
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    std::string digits;
    for (std::size_t rest = size; rest != 0; rest >>= 4) {
        digits.insert(digits.begin(), (choices.ConsumeBool() ? upper : lower)[rest & 0x0F]);
    }
    if (digits.empty()) digits = "0";
    digits.insert(0, choices.ConsumeIntegralInRange<std::size_t>(0, maxSizeDigits - digits.size()), '0');
    std::string line = digits;
    if (choices.ConsumeBool()) {
        // Anything up to the line feed.
        std::string extension = choices.ConsumeRandomLengthString(maxLine);
        extension.erase(std::remove(extension.begin(), extension.end(), '\n'), extension.end());
        line += ";" + extension;
    }
    return line + (choices.ConsumeBool() ? "\r\n" : "\n");
}

void decodeInReads(const std::string& framed, const std::string& body, FuzzedDataProvider& choices) {
    cli::ChunkedBodyDecoder decoder;
    std::string decoded;
    std::size_t at = 0;
    while (at < framed.size()) {
        const std::size_t read = choices.ConsumeIntegralInRange<std::size_t>(1, framed.size() - at);
        decoder.decode(framed.data() + at, read, decoded);
        at += read;
    }
    check(decoded == body);
    check(decoder.done());
}

void checkAFramingOfABody(FuzzedDataProvider& choices) {
    const std::string body = choices.ConsumeRandomLengthString(maxBody);
    std::string framed;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t size = choices.ConsumeIntegralInRange<std::size_t>(1, body.size() - at);
        framed += sizeLine(size, choices) + body.substr(at, size);
        // Carriage returns, then the line feed.
        framed += std::string(choices.ConsumeIntegralInRange<std::size_t>(0, 3), '\r') + "\n";
        at += size;
    }
    framed += sizeLine(0, choices);
    for (std::size_t lines = choices.ConsumeIntegralInRange<std::size_t>(0, 3); lines != 0; --lines) {
        // A header field, or the continuation of the one before.
        std::string value = choices.ConsumeRandomLengthString(maxLine);
        value.erase(
            std::remove_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
            value.end());
        framed += (choices.ConsumeBool() ? "X-Trailer: " : "\t") + value + (choices.ConsumeBool() ? "\r\n" : "\n");
    }
    framed += choices.ConsumeBool() ? "\r\n" : "\n";
    // What follows the end (the next reply, or bytes in excess) is not read.
    framed += choices.ConsumeRandomLengthString(maxLine);
    decodeInReads(framed, body, choices);
}

void checkTheInputAsAFramedBody(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    cli::ChunkedBodyDecoder whole;
    std::string once;
    whole.decode(text, size, once);
    check(once.size() <= size);
    // Reads of the lengths the input's own bytes give.
    cli::ChunkedBodyDecoder pieces;
    std::string inReads;
    for (std::size_t at = 0, i = 0; at < size; ++i) {
        const std::size_t read = std::min<std::size_t>(size - at, data[i % size] % 9 + 1);
        pieces.decode(text + at, read, inReads);
        at += read;
    }
    check(inReads == once);
    check(endOf(pieces) == endOf(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkTheInputAsAFramedBody(data, size);
    FuzzedDataProvider choices(data, size);
    checkAFramingOfABody(choices);
    return 0;
}
