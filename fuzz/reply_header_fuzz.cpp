// Fuzz target for the reading of a reply's header lines as libcurl hands them
// over (the reply is a server's, so outside input): its status, its Location,
// and what makes its framing unknown (lengths, chunks, the fields that place
// its body).
//
// Input: header lines, each up to its line feed.
//
// Invariants checked on every input:
// - the framing is faulty exactly when one of its faults is named;
// - every field line given twice in a row, with its own value, changes
//   nothing the lines tell: the same status, Location, end and fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/httpReplyFraming.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The most lines read of one input: libcurl bounds a header block, and a
// longer one tells nothing more.
const std::size_t maxLines = 256;

struct Told {
    int status = 0;
    std::string location;
    bool ended = false;
    std::string fault;
};

Told read(const std::vector<std::string>& lines, bool fieldsTwice) {
    cli::ReplyFraming framing;
    for (const std::string& line : lines) {
        const cli::ReplyFraming::Line kind = framing.headerLine(line.data(), line.size());
        if (fieldsTwice && kind == cli::ReplyFraming::Line::field && !line.empty() && line[0] != '\r' &&
            line[0] != '\n')
            check(framing.headerLine(line.data(), line.size()) == cli::ReplyFraming::Line::field);
        const bool faulty = framing.lengthTooLarge() || framing.lengthMalformed() || framing.lengthsDisagree() ||
                            framing.lengthWithChunks() || framing.fieldsDisagree() != nullptr ||
                            framing.blankBeforeColon() || framing.lineStartsBlank();
        check(framing.fault().empty() == !faulty);
    }
    Told told;
    told.status = framing.status();
    told.location = framing.location();
    told.ended = framing.headerEnded();
    told.fault = framing.fault();
    return told;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < input.size() && lines.size() < maxLines;) {
        std::size_t end = input.find('\n', at);
        end = end == std::string::npos ? input.size() : end + 1;
        lines.push_back(input.substr(at, end - at));
        at = end;
    }
    const Told once = read(lines, false);
    const Told twice = read(lines, true);
    check(once.status == twice.status);
    check(once.location == twice.location);
    check(once.ended == twice.ended);
    check(once.fault == twice.fault);
    return 0;
}
