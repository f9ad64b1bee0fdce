// A traced text read as it stands and, at once, through every chain of up to
// three decoders (percent-encoding, JSON string escapes, XML and HTML
// character references), looking for the trace's hidden texts in each.
//
// A server quotes what it was sent after it passed through writers of its
// own: a percent-encoded query inside a JSON error text, a JSON request body
// inside a page that escapes for HTML. Undoing every chain of such writers
// gives one reading of the text per chain (40 in all); a hidden text found in
// any reading is found at the bytes of the text it was decoded from. Every
// decoder reads each character of its input in any form its writer may give
// it, and takes what is no escape as it stands.
//
// A reading differs from the one it decodes only where that one holds a byte
// that begins an escape of its decoder: until then it is that reading itself
// and costs nothing (it is attached to it). It goes its own way (is detached)
// at such a byte, and is attached again once it has decoded the escapes and
// stands where the other stands, with the same bytes behind it. Text without
// escapes therefore costs one reading's walk, and every reading's walk is
// linear in what it reads: the cost of a text never depends on the hidden
// texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "traceSecretAutomaton.h"

namespace cli {

class DecodedViews {
public:
    // [first, second): offsets of the traced text.
    using Span = std::pair<std::uint64_t, std::uint64_t>;
    using Automata = SecretAutomaton::Wiped<SecretAutomaton::Pointer>;

    // The most bytes of the text one escape of a reading may span: the
    // longest escape, each of its bytes written so by the writers before.
    static const std::size_t longestEscape;

    DecodedViews();
    ~DecodedViews();
    DecodedViews(const DecodedViews&) = delete;
    DecodedViews& operator=(const DecodedViews&) = delete;

    // Reads anew from offset `from`, looking for the secrets of `secrets` in
    // every reading and the texts of `texts` in the text as it stands; every
    // reading starts as the text as it stands. With `tails`, the bytes before
    // `from` are taken as unknown: what a reading holds from `from` on that is
    // a last part of one of its texts is a place too (from `from`), as those
    // bytes may have begun it.
    void reset(const Automata& secrets, const Automata& texts, std::uint64_t from,
               SecretTails::Pointer tails = nullptr);
    // Reads the text's next `count` bytes, from offset `at`.
    void read(const char* bytes, std::size_t count, std::uint64_t at);
    // The text has ended: what each decoder holds of an escape not finished
    // is read as it stands.
    void finish();
    // The offset from which the bytes read may still belong to a place not
    // yet found (what a reading has begun to match, or holds of an escape);
    // `end` when none may.
    std::uint64_t openFrom(std::uint64_t end) const;
    // Appends the places found since the last call (in no order, places of
    // one reading that overlap or touch joined) and the escapes decoded since
    // then (a reading cannot start again inside one).
    void take(std::vector<Span>& places, std::vector<Span>& escapes);
    // Whether some reading may still read a last part of a text of the
    // tails given to reset.
    bool tailsOpen() const;
    // Forgets where the bytes read long ago began in each reading, as far as
    // no place that may still be found needs it.
    void trim();
    // The steps taken so far (a byte read by a decoder, a step of a walk, a
    // failure step): what reading has cost.
    std::uint64_t work() const { return work_; }

    // The bytes of one reading: a byte of it and the text it was decoded from.
    struct Unit {
        std::uint64_t begin;
        std::uint64_t end;
        unsigned char byte;
    };
    class Decoder;
    struct View;

private:
    friend class Decoder;
    struct Emitter;

    void addDecodedReadings();
    // `unit` is the next byte of reading `view`; `same`: it is also the next
    // byte of the reading it decodes, read alike.
    void deliver(int view, const Unit& unit, bool same);
    // Hands `unit`, the next byte of reading `view`, to the readings that
    // decode it.
    void offer(int view, const Unit& unit);
    void receive(int view, const Unit& unit);
    void step(int view, const Unit& unit, bool same);
    // Walks the text as it stands over `count` bytes from offset `at`.
    void walkText(const char* bytes, std::size_t count, std::uint64_t at);
    // Walks reading `view` over the last parts of the tails with `byte`, which
    // ends at offset `end`.
    void walkTails(int view, unsigned char byte, std::uint64_t end);
    void detach(int view);
    bool mayAttach(int view) const;
    void attach(int view);
    void addPlace(View& view, std::uint64_t begin, std::uint64_t end);
    void closePlace(View& view);
    // The reading whose walk `view` shares: itself unless attached.
    int owner(int view) const;
    // Where byte `index` of reading `view` began in the text.
    std::uint64_t beginOf(int view, std::uint64_t index) const;
    // The most bytes a walk of reading `view` has begun to match.
    std::uint32_t openDepth(int view) const;
    std::uint32_t* states(int view) { return states_.data() + static_cast<std::size_t>(view) * automata_.size(); }
    const std::uint32_t* states(int view) const {
        return states_.data() + static_cast<std::size_t>(view) * automata_.size();
    }

    Automata automata_;
    Automata texts_;
    // Where the text's first byte read since the reset stands.
    std::uint64_t origin_ = 0;
    // The readings, each after the one it decodes (the text as it stands
    // first): they hold bytes of the text, so their storage is wiped.
    SecretAutomaton::Wiped<View> views_;
    // Per reading and automaton of secrets, the walk's state; per automaton
    // of texts, the walk's state in the text as it stands.
    std::vector<std::uint32_t> states_;
    std::vector<std::uint32_t> textStates_;
    // The last parts looked for from the origin on, and per reading the
    // walk's state in them (gone once what it read since the origin is no
    // part of any).
    SecretTails::Pointer tails_;
    std::vector<SecretTails::State> tailStates_;
    // How many walks of the text as it stands are past their start, and by
    // byte whether it begins a hidden text.
    std::size_t openWalks_ = 0;
    // The walks of the text as it stands (secrets, then texts), each with
    // its automaton's tables at hand.
    struct Walk {
        const SecretAutomaton* automaton;
        SecretAutomaton::Table table;
        const std::uint32_t* found;
    };
    std::vector<Walk> walks_;
    bool beginsText_[256] = {};
    // The readings that are detached, one bit each.
    std::uint64_t detached_ = 0;
    std::vector<Span> places_;
    std::vector<Span> escapes_;
    std::uint64_t work_ = 0;
};

}  // namespace cli
