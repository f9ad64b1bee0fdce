// A group of the trace's hidden texts made ready to be found in many decoded
// readings of a traced text at once: one Aho-Corasick automaton over their
// bytes. Each reading walks it one byte at a time, whatever the texts are:
// the walk's cost is linear in the bytes read (failure steps never undo more
// than the steps before them did), and a state tells at once the longest
// hidden text that ends at the byte just read.
//
// Everything here is made from the user's secrets (their bytes, and the
// trie's edges and states, which spell them), so it lives in storage that is
// wiped when freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sensitiveString.h"

namespace cli {

class SecretAutomaton {
public:
    template <class T>
    using Wiped = std::vector<T, detail::WipingAllocator<T>>;
    using State = std::uint32_t;
    // A hidden text: bytes [begin, begin + length) of the texts' bytes.
    struct Pattern {
        std::uint32_t begin;
        std::uint32_t length;
    };
    using Pointer = std::shared_ptr<const SecretAutomaton>;

    // The state before any byte.
    static constexpr State start = 0;

    // An automaton over `patterns` (into `bytes`), each text once. Null when
    // there is no pattern.
    static Pointer make(const Wiped<char>& bytes, const Wiped<Pattern>& patterns);
    // One automaton over the hidden texts of both.
    static Pointer merge(const SecretAutomaton& first, const SecretAutomaton& second);
    // One automaton over the hidden texts of all of `automata`.
    static Pointer join(const Wiped<Pointer>& automata);

    // The state after `byte` read in `state`; `work` counts the steps taken.
    State next(State state, unsigned char byte, std::uint64_t& work) const {
        if (!table_.empty()) return table_[static_cast<std::size_t>(state) * classes_ + classOf_[byte]];
        for (;;) {
            if (state == start) return rootNext_[byte];
            const std::uint32_t first = edgeBegin_[state];
            const std::uint32_t last = edgeBegin_[state + 1];
            const State found = edge(first, last, byte);
            if (found != start) return found;
            state = fail_[state];
            ++work;
        }
    }
    // The state after `byte` read in the start state.
    State fromStart(unsigned char byte) const { return rootNext_[byte]; }
    // How many bytes read last `state` stands for: the longest of them that
    // begin a hidden text.
    std::uint32_t depth(State state) const { return depth_[state]; }
    // The length of the longest hidden text that ends with the byte that led
    // to `state`; 0 when none does.
    std::uint32_t found(State state) const { return found_[state]; }
    // Whether `text` is one of its hidden texts.
    bool holds(std::string_view text) const;
    // The bytes of all its hidden texts: what making it again costs.
    std::size_t weight() const { return bytes_.size(); }
    std::size_t states() const { return depth_.size(); }
    // Whether every state's next state is kept for every byte.
    bool tabled() const { return !table_.empty(); }
    // The table of next states, when there is one: the next state of `state`
    // for `byte` is table[state * classes + classOf[byte]].
    struct Table {
        const State* next;
        const std::uint16_t* classOf;
        std::size_t classes;
    };
    Table table() const { return Table{table_.data(), classOf_.data(), classes_}; }
    const std::uint32_t* foundTable() const { return found_.data(); }

    // The most entries a table of next states may have (a quarter of a
    // million, 1 MiB): a larger set of texts takes failure steps instead.
    static const std::size_t tableLimit;

    // How many hidden texts it holds, and the bytes of the `index`th.
    std::size_t texts() const { return patterns_.size(); }
    std::string_view text(std::size_t index) const {
        return std::string_view(bytes_.data() + patterns_[index].begin, patterns_[index].length);
    }

private:
    State edge(std::uint32_t first, std::uint32_t last, unsigned char byte) const;

    // The hidden texts, kept to be merged into a larger automaton later.
    Wiped<char> bytes_;
    Wiped<Pattern> patterns_;
    // The trie: the edges of state s are [edgeBegin_[s], edgeBegin_[s + 1]),
    // ordered by byte; the start state's edges also as a table by byte (0
    // where there is none).
    Wiped<std::uint32_t> edgeBegin_;
    Wiped<unsigned char> edgeByte_;
    Wiped<State> edgeTarget_;
    Wiped<State> rootNext_;
    // Per state: its failure state (the longest proper suffix of what it
    // spells that is a state too), its depth, whether a hidden text ends at
    // it, and the longest hidden text that ends at it or at one of its
    // failure states.
    Wiped<State> fail_;
    Wiped<std::uint32_t> depth_;
    Wiped<std::uint8_t> ends_;
    Wiped<std::uint32_t> found_;
    // When the set is small enough: the next state of every state for every
    // class of bytes (a byte of the texts is a class of its own, every other
    // byte is class 0, which leads to the start state from any), so that a
    // step is one lookup whatever the texts repeat.
    Wiped<std::uint16_t> classOf_;
    std::size_t classes_ = 0;
    Wiped<State> table_;
};

// The last parts of a group of hidden texts, for a text read from a given
// byte on whose bytes before it are unknown: whether what was read since
// that byte is a last part of one of them (what stands before it may have
// begun it), and whether more bytes may still make it one (it is a part of
// one). A walk from the start costs one step per byte, and ends for good at
// the first byte that makes it no part of any text: its length is that of
// the longest text at most.
//
// It is the texts' suffix automaton (each state the set of their parts that
// end at the same places), kept in wiped storage as the texts themselves.
class SecretTails {
public:
    template <class T>
    using Wiped = SecretAutomaton::Wiped<T>;
    using State = std::uint32_t;
    using Pointer = std::shared_ptr<const SecretTails>;

    // The state before any byte, and the one after bytes that are no part
    // of any text.
    static constexpr State start = 0;
    static constexpr State gone = ~State{0};

    // The last parts of `texts`; null when all are empty.
    static Pointer make(const std::vector<std::string_view>& texts);

    // The state after `byte` read in `state` (gone stays gone).
    State next(State state, unsigned char byte) const;
    // Whether the bytes read to reach `state` are a last part of a text (the
    // whole text among them).
    bool endsText(State state) const { return state != gone && ends_[state] != 0; }
    std::size_t states() const { return length_.size(); }

private:
    struct Edge {
        State target;
        std::uint32_t next;
        unsigned char byte;
    };
    static constexpr std::uint32_t noEdge = ~std::uint32_t{0};

    std::uint32_t findEdge(State from, unsigned char byte) const;
    void addEdge(State from, unsigned char byte, State to);
    // Adds `byte` after the state `last` of the text being added; the state
    // that text stands in after it.
    State extend(State last, unsigned char byte);
    State addState(std::uint32_t length, State link);

    // Per state: the longest part it stands for, its suffix link (the state
    // of the longest shorter part that ends at more places; gone for the
    // start), whether a text ends at it, and its first edge; the edges of a
    // state are a list through `next`. The start state's edges are also
    // kept as a table by byte.
    Wiped<std::uint32_t> length_;
    Wiped<State> link_;
    Wiped<std::uint8_t> ends_;
    Wiped<std::uint32_t> firstEdge_;
    Wiped<Edge> edges_;
    Wiped<State> rootNext_;
};

}  // namespace cli
