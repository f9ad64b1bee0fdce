// Texts that no trace line shows: the secrets the user gives, in every form a
// server may quote them back in, and the masking of traced text with them.
//
// The run's hidden texts are kept by the tracer (hideSecretInTrace and
// traceHiddenTexts in utilsTracing.h); every line it writes is masked with
// them, and the traffic trace masks with them before it cuts a body into
// lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sensitiveString.h"

namespace cli {

// What the trace shows in place of a hidden text.
extern const char hiddenTextMark[];

class HiddenTexts {
public:
    // The bytes of one hidden text, wiped when freed.
    using Text = std::vector<char, detail::WipingAllocator<char>>;

    // Adds `secret` in every form of secretForms. An empty secret hides nothing.
    void addSecret(std::string_view secret);
    // Adds `text` as it stands.
    void addText(std::string_view text);
    bool empty() const { return texts_.empty(); }
    const std::vector<Text>& texts() const { return texts_; }

    // `text` with every occurrence of every hidden text, and with
    // `urlCredentials` the user information of every URL in it (what stands
    // between "scheme://" and the last "@" of the authority), replaced by
    // "nah ah!". Every place is found in `text` as it stands, and places that
    // overlap or touch are replaced by one mark, so that hiding one text never
    // breaks the match of another.
    std::string mask(std::string_view text, bool urlCredentials) const;

    // What the end of a piece of a body holds back for the next piece.
    struct Held {
        // The bytes held at the end of the piece.
        std::size_t length = 0;
        // Of them, how many at their start lie in a run of whole hidden texts
        // that overlap one another: a cut inside the run falls inside one.
        std::size_t run = 0;
    };
    // What at the end of `text` waits for the next piece of the same body: the
    // longest end that begins a hidden text, grown by every hidden text that
    // crosses into it, so that a text cut between two pieces is masked whole
    // when the next piece comes. `run` is the run the piece before held (the
    // first bytes of `text`): a walk that reaches into it holds it all without
    // reading it again, so that a body that repeats a hidden text costs time
    // in its length, not in its square.
    Held heldEnd(std::string_view text, std::size_t run) const;

private:
    std::vector<Text> texts_;
};

// Every form in which a server may quote `secret` back, each once:
// - as given;
// - percent-encoded as this client writes it into a URL, and as a server
//   writes it again: hexadecimal digits in either case, a blank as "%20" or
//   as "+";
// - as a JSON string holds it, in the escapes JSON writers use: "\"" and
//   "\\" always; control characters as "\b", "\f", "\n", "\r", "\t" or as
//   "\u" and four hexadecimal digits of either case; "/" as "\/" or kept;
//   characters outside ASCII kept or as "\u" escapes (pairs of them beyond
//   U+FFFF); "<", ">", "&" and U+2028, U+2029 escaped by writers that make
//   text safe inside HTML.
std::vector<HiddenTexts::Text> secretForms(std::string_view secret);

}  // namespace cli
