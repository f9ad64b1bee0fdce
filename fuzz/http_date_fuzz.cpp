// Fuzz target for the reading of a schema reply's Last-Modified value (a
// server's, so outside input): only an HTTP date is kept, to be sent back
// as If-Modified-Since on every later run.
//
// Input: the header's value, any bytes.
//
// Invariants checked on every input:
// - a value taken is one of the three forms' lengths (24, 29, or 30 to 33
//   bytes), holds only printable ASCII and no line break;
// - a value taken stays taken with nothing after it changed, and is not
//   taken with a byte more at its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/invariant_check.h"
#include "src/httpSchemaRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const bool taken = cli::HttpSchemaRequest::isHttpDate(value);
    if (!taken) return 0;
    check(size == 24 || size == 29 || (size >= 30 && size <= 33));
    check(size <= cli::HttpSchemaRequest::maxHttpDateLength);
    for (const char c : value) check(c >= ' ' && c <= '~');
    check(cli::HttpSchemaRequest::isHttpDate(std::string(value)));
    check(!cli::HttpSchemaRequest::isHttpDate(value + " "));
    return 0;
}
