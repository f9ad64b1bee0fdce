// Fuzz target for the UTF-8 check that every reply the client reads passes
// (a server's bytes, so outside input; a reply arrives in reads cut anywhere).
//
// Input: the first two bytes pick where the text is cut into three pieces,
// the rest is the text.
//
// Invariants checked on every input:
// - the text fed in pieces gives the same first bad byte as the text whole;
// - that offset agrees with RapidJSON's own UTF-8 validation, an independent
//   judge: the text before it validates and, where it is not the end, no
//   well-formed character starts there.
#include <rapidjson/encodings.h>
#include <rapidjson/memorystream.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/utilsUnicode.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Where RapidJSON's validation copies the bytes it took: nowhere.
struct Discard {
    void Put(char) {}
};

// Whether RapidJSON takes every character of [text, text + size) as UTF-8.
bool rapidjsonValid(const char* text, std::size_t size) {
    rapidjson::MemoryStream stream(text, size);
    Discard sink;
    while (stream.Tell() < size) {
        if (!rapidjson::UTF8<>::Validate(stream, sink)) return false;
    }
    return true;
}

// Whether a well-formed character (one to four bytes) starts at `at`.
bool characterStartsAt(const char* text, std::size_t size, std::size_t at) {
    for (std::size_t length = 1; length <= 4 && at + length <= size; ++length) {
        rapidjson::MemoryStream stream(text + at, length);
        Discard sink;
        if (rapidjson::UTF8<>::Validate(stream, sink) && stream.Tell() == length) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const char* text = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;
    const std::size_t first = length == 0 ? 0 : data[0] % (length + 1);
    const std::size_t second = first + (length == first ? 0 : data[1] % (length - first + 1));

    const std::size_t whole = cli::utils::utf8ErrorOffset(text, length);
    cli::utils::Utf8Checker pieces;
    pieces.feed(text, first);
    pieces.feed(text + first, second - first);
    pieces.feed(text + second, length - second);
    check(pieces.errorOffset() == whole);
    check(pieces.valid() == (whole == length));

    check(whole <= length);
    check(rapidjsonValid(text, whole));
    if (whole != length) check(!characterStartsAt(text, length, whole));
    return 0;
}
