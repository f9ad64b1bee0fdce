// Texts that no trace line shows: the secrets the user gives, in whatever form
// a server may quote them back in, and the masking of traced text with them.
//
// The run's hidden texts are kept by the tracer (hideSecretInTrace and
// traceHiddenTexts in utilsTracing.h); every line it writes is masked with
// them, and the traffic trace masks each body with them as one text, whatever
// pieces it comes in (HiddenTextStream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sensitiveString.h"
#include "traceSecretAutomaton.h"

namespace cli {

// What the trace shows in place of a hidden text.
extern const char hiddenTextMark[];

// A set of hidden texts, made ready to be found in traced text.
//
// A secret is found where the text holds it as written by a chain of up to
// three writers applied one after another, each writer one of:
// - percent-encoding: a byte as "%" and two hexadecimal digits of either
//   case, a blank also as "+";
// - JSON string escaping: a short escape ("\"", "\\", "\/", "\b", "\f",
//   "\n", "\r", "\t"), or "\u" and four hexadecimal digits of either case (a
//   surrogate pair beyond U+FFFF);
// - XML and HTML character references: "&quot;", "&amp;", "&lt;", "&gt;",
//   "&apos;", "&#" and decimal digits, "&#x" and hexadecimal digits of either
//   case, each ended by ";";
// each writer writing each character of what it is given in any of its forms,
// or as it stands. In a secret, "+" and a blank are one character (a form
// encoder writes a blank as "+", a path encoder keeps "+"). A text added as it
// stands is found only byte for byte.
// Looking costs time linear in the traced bytes, whatever the hidden texts
// are, and adding them time about linear in their size.
class HiddenTexts {
public:
    template <class T>
    using Wiped = SecretAutomaton::Wiped<T>;
    // The bytes of hidden texts.
    using Text = Wiped<char>;

    // Hides `secret` in every form above. An empty secret hides nothing.
    void addSecret(std::string_view secret);
    // Hides each of `secrets` so, at the cost of adding them at once.
    void addSecrets(const std::vector<std::string_view>& secrets);
    // Hides `text` as it stands.
    void addText(std::string_view text);
    bool empty() const { return secrets_.empty() && texts_.empty(); }
    // Changes with every text added: sets of the same generation find the
    // same places the same way.
    std::uint64_t generation() const { return generation_; }
    // The bytes of hidden texts that making the set has read so far (copies
    // included): what adding has cost.
    std::uint64_t buildWork() const { return buildWork_; }
    // How many automata the texts are kept in (they are merged as they grow,
    // so that there are few).
    std::size_t automata() const { return secrets_.size() + texts_.size(); }

    // `text` with every place of every hidden text, and with `urlCredentials`
    // the user information of every URL in it (what stands between
    // "scheme://" and the last "@" of the authority), replaced by "nah ah!".
    // Places that overlap or touch are replaced by one mark, so that hiding
    // one text never breaks the match of another.
    std::string mask(std::string_view text, bool urlCredentials) const;

private:
    friend class HiddenTextStream;

    using Automata = Wiped<SecretAutomaton::Pointer>;
    // Adds `texts` (secrets, or texts as they stand) as one more automaton,
    // leaving out what the set holds already.
    void add(const std::string_view* texts, std::size_t count, bool asItStands);
    // The bytes of all secrets: what making them one automaton costs.
    std::size_t secretWeight() const;
    // All secrets as one automaton, made when first asked for and kept for
    // this set's generation: a long text is read with one walk instead of
    // several.
    SecretAutomaton::Pointer secretsAsOne() const;
    struct Joined;

    // The secrets ("+" as a blank), looked for in every reading of a text,
    // and the texts as they stand, looked for in the text as it stands. Each
    // automaton weighs more than twice the next, so that there are few and
    // each text is made again a few times at most.
    Automata secrets_;
    Automata texts_;
    std::uint64_t generation_ = 0;
    std::uint64_t buildWork_ = 0;
    // Where secretsAsOne keeps what it made, shared by copies of the same
    // generation (under its own lock: sets are read from several threads).
    std::shared_ptr<Joined> joined_;
};

// One body of the traffic trace, masked as one text while it comes in pieces:
// a byte is shown once no place of a hidden text (nor user information of a
// URL) that began at or before it can still end, so that a text cut between
// pieces is masked whole; a run of places that overlap or touch is one mark
// however many pieces it spans. A place once found stays hidden whatever is
// added to the set later. What is held is at most the longest spelling of a
// hidden text or URL authority (and never more than the hold), and no byte
// is read twice while the set stays the same.
class HiddenTextStream {
public:
    // The hold: past this, the oldest bytes held are shown as hidden without
    // waiting for what they may begin, the same bytes however the body is
    // cut; a place found later that began among them joins their mark.
    static const std::size_t heldLimit;

    // `hold`: heldLimit but where a test reaches past the hold with a short
    // text (a multiple of 64 bytes, above the longest escape a chain of
    // writers makes).
    explicit HiddenTextStream(std::size_t hold = heldLimit);
    ~HiddenTextStream();
    HiddenTextStream(const HiddenTextStream&) = delete;
    HiddenTextStream& operator=(const HiddenTextStream&) = delete;

    // Takes the next piece of the body and appends to `shown` what can be
    // shown now, masked with `hidden` and, with `urlCredentials`, with the
    // user information of the URLs in it. Returns how many bytes of the body
    // that was. A set of another generation than the last piece's reads the
    // bytes held again; when the bytes shown last were hidden, a secret new to
    // the body may have begun among them (they are gone), so what is held
    // from the first byte on that could end it is hidden as part of their
    // mark.
    std::size_t write(const HiddenTexts& hidden, std::string_view piece, bool urlCredentials, std::string& shown);
    // The body has ended: appends what is held, masked, to `shown`, and
    // returns how many bytes of the body that was.
    std::size_t finish(std::string& shown);
    // The body's trace ends here (what follows is not shown): appends what is
    // held to `shown`, hiding what may begin a hidden text or user
    // information (bytes after the cut might have ended it), and returns how
    // many bytes of the body that was.
    std::size_t cut(std::string& shown);
    // How many bytes are held for the next piece.
    std::size_t held() const;
    // Drops (and wipes) what is held and starts a new body.
    void clear();
    // What reading has cost.
    std::uint64_t steps() const;

private:
    struct State;
    std::size_t hold_;
    std::unique_ptr<State> state_;
};

}  // namespace cli
