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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensitiveString.h"

namespace cli {

// What the trace shows in place of a hidden text.
extern const char hiddenTextMark[];

class HiddenTextStream;

// A set of hidden texts, made ready to be found in traced text.
//
// A secret is found where the text, read one character at a time, spells it
// with each character in any form a writer may give it:
// - as itself (a byte that is no UTF-8 stands for itself);
// - percent-encoded: each byte of its UTF-8 as "%" and two hexadecimal
//   digits of either case, and a blank also as "+";
// - JSON-escaped: its short escape ("\"", "\\", "\/", "\b", "\f", "\n",
//   "\r", "\t"), or "\u" and four hexadecimal digits of either case (a
//   surrogate pair beyond U+FFFF);
// - such a JSON escape written once more, as a JSON text held in a JSON
//   string holds it: its backslashes doubled, "\"" as "\\\"", and "\/" also
//   as "\\\/".
// A text added as it stands is found only byte for byte. The cost of a search
// is linear in the traced bytes, whatever they hold.
class HiddenTexts {
public:
    // Storage wiped when freed: everything made from a secret (its forms, and
    // what tells which byte begins which) tells of it.
    template <class T>
    using Wiped = std::vector<T, detail::WipingAllocator<T>>;
    // The bytes of hidden texts.
    using Text = Wiped<char>;
    // One way of writing one character, as it is made (defined with the code).
    struct FormBytes;

    // Hides `secret` in every form above. An empty secret hides nothing.
    void addSecret(std::string_view secret);
    // Hides `text` as it stands.
    void addText(std::string_view text);
    bool empty() const { return firstUnits_.empty(); }
    // Changes with every text added: sets of the same generation find the
    // same places the same way.
    std::uint64_t generation() const { return generation_; }

    // `text` with every place of every hidden text, and with `urlCredentials`
    // the user information of every URL in it (what stands between
    // "scheme://" and the last "@" of the authority), replaced by "nah ah!".
    // Every place is found in `text` as it stands, and places that overlap or
    // touch are replaced by one mark, so that hiding one text never breaks the
    // match of another.
    std::string mask(std::string_view text, bool urlCredentials) const;

private:
    friend class HiddenTextStream;
    friend class HiddenTextWalk;

    // One way of writing one character of a hidden text: bytes_[begin, begin +
    // length), of which those with a fold flag are hexadecimal letters kept
    // in lower case that match either case.
    struct Form {
        std::uint32_t begin;
        std::uint32_t length;
        std::uint32_t unit;
    };
    // One character of a hidden text and its forms forms_[first, first +
    // count); `last` ends its text.
    struct Unit {
        std::uint32_t firstForm;
        std::uint32_t formCount;
        bool last;
    };

    // Adds the hidden text `given` whose characters have the forms `units`,
    // unless the same text of the same kind is there already.
    void addUnits(std::string_view given, bool asItStands, const Wiped<Wiped<FormBytes>>& units);
    bool matches(std::uint32_t at, unsigned char byte) const {
        const unsigned char wanted = static_cast<unsigned char>(bytes_[at]);
        return byte == wanted || (fold_[at] != 0 && (byte | 0x20u) == wanted);
    }
    // The forms of first characters that begin with `byte`:
    // starts_[startsAt_[byte], startsAt_[byte + 1]).
    const std::uint32_t* startsBegin(unsigned char byte) const { return starts_.data() + startsAt_[byte]; }
    const std::uint32_t* startsEnd(unsigned char byte) const { return starts_.data() + startsAt_[byte + 1u]; }

    // Every hidden text as given, with its kind in front (to know it again).
    Wiped<Text> given_;
    Text bytes_;
    Wiped<std::uint8_t> fold_;
    Wiped<Form> forms_;
    Wiped<Unit> units_;
    // The first unit of each hidden text.
    Wiped<std::uint32_t> firstUnits_;
    // By byte, the forms of the first characters of hidden texts that begin
    // with it, one table for all bytes (held apart from the set, whose own
    // block is not wiped).
    Wiped<std::uint32_t> startsAt_ = Wiped<std::uint32_t>(257, 0);
    Wiped<std::uint32_t> starts_;
    std::uint64_t generation_ = 0;
};

// The search for hidden texts through a text handed over in pieces: which
// characters of which hidden texts the bytes read so far may be spelling.
class HiddenTextWalk {
public:
    // [first, second): offsets counted from the first byte the walk read.
    using Span = std::pair<std::uint64_t, std::uint64_t>;
    // Reads `count` more bytes and appends to `found` every place that ends
    // in them: for each way of spelling a hidden text to a byte, the one that
    // begins earliest.
    void read(const HiddenTexts& hidden, const char* bytes, std::size_t count, std::vector<Span>& found);
    // The offset of the next byte.
    std::uint64_t position() const { return position_; }
    // The offset where the earliest place that the bytes read so far may
    // begin starts; position() when there is none.
    std::uint64_t earliestOpen() const;
    // Forgets every place begun; the next byte read is at `position`.
    void restart(std::uint64_t position);
    // The steps taken so far, each a form's byte compared with a byte read:
    // what the walk costs.
    std::uint64_t steps() const { return steps_; }

private:
    // Inside a form: its next byte is bytes_[at].
    struct Inside {
        std::uint32_t form;
        std::uint32_t offset;
        std::uint64_t begin;
    };
    // Between characters: the next one is `unit`.
    struct Between {
        std::uint32_t unit;
        std::uint64_t begin;
    };
    // The form has matched up to `offset` with the byte just read.
    void advance(const HiddenTexts& hidden, std::uint32_t form, std::uint32_t offset, std::uint64_t begin,
                 std::vector<Span>& found);
    void step(const HiddenTexts& hidden, unsigned char byte, std::vector<Span>& found);

    std::uint64_t position_ = 0;
    std::uint64_t steps_ = 0;
    std::uint64_t tick_ = 0;
    std::vector<Inside> inside_;
    std::vector<Inside> nextInside_;
    std::vector<Between> between_;
    std::vector<Between> nextBetween_;
    // Per form byte and per unit: the tick at which the next state was made,
    // and its place there, so that each state is held once, with its earliest
    // beginning.
    std::vector<std::uint64_t> insideTick_;
    std::vector<std::uint32_t> insideSlot_;
    std::vector<std::uint64_t> betweenTick_;
    std::vector<std::uint32_t> betweenSlot_;
};

// One body of the traffic trace, masked as one text while it comes in pieces:
// a byte is shown once no place of a hidden text that began at or before it
// can still end, so that a text cut between pieces is masked whole; a run of
// places that overlap or touch is one mark however many pieces it spans. What
// is held is at most the longest spelling of a hidden text, and no byte is
// read twice while the set stays the same.
class HiddenTextStream {
public:
    HiddenTextStream() = default;
    ~HiddenTextStream() { clear(); }
    HiddenTextStream(const HiddenTextStream&) = delete;
    HiddenTextStream& operator=(const HiddenTextStream&) = delete;

    // Takes the next piece of the body and appends to `shown` what can be
    // shown now, masked with `hidden` and, with `urlCredentials`, with the
    // user information of the URLs that the bytes held and the piece hold.
    // Returns how many bytes of the body that was. A set of another
    // generation than the last piece's walks again over the bytes held.
    std::size_t write(const HiddenTexts& hidden, std::string_view piece, bool urlCredentials, std::string& shown);
    // The body has ended: appends what is held, masked, to `shown`, and
    // returns how many bytes of the body that was.
    std::size_t finish(std::string& shown);
    // How many bytes are held for the next piece.
    std::size_t held() const { return held_.size(); }
    // Drops (and wipes) what is held and starts a new body.
    void clear();
    // What the walk has cost.
    std::uint64_t steps() const { return walk_.steps(); }

private:
    using Span = HiddenTextWalk::Span;
    void addMasked(std::uint64_t begin, std::uint64_t end);
    // Shows the held bytes before `upTo`.
    std::size_t release(std::uint64_t upTo, std::string& shown);

    HiddenTextWalk walk_;
    std::uint64_t generation_ = 0;
    HiddenTexts::Text held_;
    // The body offset of held_'s first byte.
    std::uint64_t heldBegin_ = 0;
    // The places to mask among the held bytes, in order, apart.
    std::vector<Span> masked_;
    // The last byte shown was masked: a place that goes on from it is part of
    // the same mark.
    bool markOpen_ = false;
};

}  // namespace cli
