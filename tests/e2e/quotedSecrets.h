// What the trace may show of a text a server writes back (support/
// text_writers.h gives the writers), and the server's error reply that quotes
// such a text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "e2e/testServer.h"
#include "support/text_writers.h"

namespace cli {
namespace test {

// The pieces of four bytes of `forms` that tell of a secret: all but those of
// hexadecimal digits alone or of lower-case letters and digits alone, which a
// time, a port, an address or a word of a trace line may hold by chance.
inline std::vector<std::string> tellingPieces(const std::vector<std::string>& forms) {
    std::vector<std::string> pieces;
    for (const std::string& form : forms) {
        for (std::size_t from = 0; from + 4 <= form.size(); ++from) {
            const std::string piece = form.substr(from, 4);
            if (piece.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos &&
                piece.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") != std::string::npos)
                pieces.push_back(piece);
        }
    }
    return pieces;
}

// The telling pieces of `forms` that `traced` holds, each after a blank:
// empty when it holds none.
inline std::string piecesIn(const std::string& traced, const std::vector<std::string>& forms) {
    std::string shown;
    for (const std::string& piece : tellingPieces(forms)) {
        if (traced.find(piece) != std::string::npos) shown += " " + piece;
    }
    return shown;
}

// The replies' text in `traced`, as the trace's records of it give it in turn.
inline std::string tracedReplies(const std::string& traced) {
    const std::string title = "[CURL] Response data:\n";
    std::string replies;
    for (std::size_t from = traced.find(title); from != std::string::npos; from = traced.find(title, from)) {
        from += title.size();
        replies += traced.substr(from, traced.find('\n', from) - from);
    }
    return replies;
}

// The server's control request that makes it answer `path` with `status` and
// `body` (wrapped in `nest` levels of brackets): whole, or in chunks cut at
// `cuts` and announced by `framing` (by "Transfer-Encoding: chunked" when
// empty), with the header lines `headers`, after an interim reply of status
// `interim` (none when 0).
inline std::string replyControl(const std::string& path, int status, const std::string& body,
                                const std::vector<std::size_t>& cuts, const HeaderLines& framing = {}, int interim = 0,
                                const HeaderLines& headers = {}, int nest = 0) {
    ReplyOverride reply;
    reply.status = status;
    reply.body = body;
    reply.nest = nest;
    reply.headers = headers;
    reply.chunkedAt = cuts;
    reply.framing = framing;
    reply.interim = interim;
    // The interim reply names chunks too: a reply without a body frames nothing.
    if (interim != 0) reply.interimHeaders = {{"Transfer-Encoding", "chunked"}};
    return overrideControl(path, reply);
}

// A server's error reply that quotes `quoted` in its message.
inline std::string refusalQuoting(const std::string& quoted) {
    return R"({"messages": [{"code": "0x7", "severity": "error", "message_l10n": "Refused )" + quoted + R"( here."}]})";
}

}  // namespace test
}  // namespace cli
