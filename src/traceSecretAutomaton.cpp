#include "traceSecretAutomaton.h"

#include <algorithm>
#include <numeric>

namespace cli {

const std::size_t SecretAutomaton::tableLimit = std::size_t{1} << 18;

namespace {

template <class T>
using Wiped = SecretAutomaton::Wiped<T>;
using Pattern = SecretAutomaton::Pattern;

std::string_view textOf(const Wiped<char>& bytes, const Pattern& pattern) {
    return std::string_view(bytes.data() + pattern.begin, pattern.length);
}

}  // namespace

SecretAutomaton::Pointer SecretAutomaton::make(const Wiped<char>& bytes, const Wiped<Pattern>& patterns) {
    // The texts in order, each once: a trie is then made in one pass, each
    // text adding the states past what it shares with the one before, and the
    // edges of every state come in the order of their bytes.
    Wiped<std::uint32_t> order(patterns.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return textOf(bytes, patterns[a]) < textOf(bytes, patterns[b]);
    });
    auto made = std::allocate_shared<SecretAutomaton>(detail::WipingAllocator<SecretAutomaton>());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Pattern& given = patterns[order[i]];
        if (given.length == 0) continue;
        const std::string_view text = textOf(bytes, given);
        if (!made->patterns_.empty() && textOf(made->bytes_, made->patterns_.back()) == text) continue;
        made->patterns_.push_back(Pattern{static_cast<std::uint32_t>(made->bytes_.size()), given.length});
        made->bytes_.insert(made->bytes_.end(), text.begin(), text.end());
    }
    if (made->patterns_.empty()) return nullptr;

    // The trie. State k > 0 is reached from edgeFrom[k - 1] by byte
    // edgeOn[k - 1].
    Wiped<State> edgeFrom;
    Wiped<unsigned char> edgeOn;
    made->depth_.push_back(0);
    made->ends_.push_back(0);
    Wiped<State> path{start};
    std::string_view previous;
    for (const Pattern& pattern : made->patterns_) {
        const std::string_view text = textOf(made->bytes_, pattern);
        std::size_t shared = 0;
        while (shared < previous.size() && shared < text.size() && previous[shared] == text[shared]) ++shared;
        path.resize(shared + 1);
        for (std::size_t at = shared; at < text.size(); ++at) {
            const State state = static_cast<State>(made->depth_.size());
            made->depth_.push_back(static_cast<std::uint32_t>(at + 1));
            made->ends_.push_back(0);
            edgeFrom.push_back(path.back());
            edgeOn.push_back(static_cast<unsigned char>(text[at]));
            path.push_back(state);
        }
        made->ends_[path.back()] = 1;
        previous = text;
    }

    const std::size_t count = made->depth_.size();
    made->edgeBegin_.assign(count + 1, 0);
    for (const State from : edgeFrom) ++made->edgeBegin_[from + 1];
    for (std::size_t s = 0; s < count; ++s) made->edgeBegin_[s + 1] += made->edgeBegin_[s];
    made->edgeByte_.resize(edgeFrom.size());
    made->edgeTarget_.resize(edgeFrom.size());
    {
        Wiped<std::uint32_t> cursor(made->edgeBegin_.begin(), made->edgeBegin_.end() - 1);
        for (std::size_t e = 0; e < edgeFrom.size(); ++e) {
            const std::uint32_t at = cursor[edgeFrom[e]]++;
            made->edgeByte_[at] = edgeOn[e];
            made->edgeTarget_[at] = static_cast<State>(e + 1);
        }
    }
    made->rootNext_.assign(256, start);
    for (std::uint32_t e = made->edgeBegin_[start]; e < made->edgeBegin_[start + 1]; ++e) {
        made->rootNext_[made->edgeByte_[e]] = made->edgeTarget_[e];
    }

    // Failure states and what each state finds, breadth first: a state's
    // failure state is shallower, so it is complete before the state.
    made->fail_.assign(count, start);
    made->found_.assign(count, 0);
    Wiped<State> queue;
    queue.reserve(count);
    queue.push_back(start);
    std::uint64_t work = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const State from = queue[head];
        for (std::uint32_t e = made->edgeBegin_[from]; e < made->edgeBegin_[from + 1]; ++e) {
            const State to = made->edgeTarget_[e];
            made->fail_[to] = from == start ? start : made->next(made->fail_[from], made->edgeByte_[e], work);
            made->found_[to] = made->ends_[to] != 0 ? made->depth_[to] : made->found_[made->fail_[to]];
            queue.push_back(to);
        }
    }
    // The table of next states, where it is small: a state's next state for
    // a byte it has no edge for is its failure state's, complete before it.
    made->classOf_.assign(256, 0);
    Wiped<unsigned char> byteOf{0};
    for (const unsigned char byte : made->edgeByte_) {
        if (made->classOf_[byte] != 0) continue;
        made->classOf_[byte] = static_cast<std::uint16_t>(byteOf.size());
        byteOf.push_back(byte);
    }
    made->classes_ = byteOf.size();
    if (count * made->classes_ <= tableLimit) {
        made->table_.assign(count * made->classes_, start);
        for (const State from : queue) {
            // The failure state's row, then the state's own edges.
            State* row = made->table_.data() + static_cast<std::size_t>(from) * made->classes_;
            if (from != start) {
                const State* failed =
                    made->table_.data() + static_cast<std::size_t>(made->fail_[from]) * made->classes_;
                std::copy(failed, failed + made->classes_, row);
            }
            for (std::uint32_t e = made->edgeBegin_[from]; e < made->edgeBegin_[from + 1]; ++e) {
                row[made->classOf_[made->edgeByte_[e]]] = made->edgeTarget_[e];
            }
        }
    }
    return made;
}

SecretAutomaton::Pointer SecretAutomaton::merge(const SecretAutomaton& first, const SecretAutomaton& second) {
    Wiped<Pointer> both;
    both.push_back(Pointer(Pointer(), &first));
    both.push_back(Pointer(Pointer(), &second));
    return join(both);
}

SecretAutomaton::Pointer SecretAutomaton::join(const Wiped<Pointer>& automata) {
    Wiped<char> bytes;
    Wiped<Pattern> patterns;
    for (const Pointer& automaton : automata) {
        const std::uint32_t shift = static_cast<std::uint32_t>(bytes.size());
        bytes.insert(bytes.end(), automaton->bytes_.begin(), automaton->bytes_.end());
        for (Pattern pattern : automaton->patterns_) {
            pattern.begin += shift;
            patterns.push_back(pattern);
        }
    }
    return make(bytes, patterns);
}

SecretAutomaton::State SecretAutomaton::edge(std::uint32_t first, std::uint32_t last, unsigned char byte) const {
    // Most states have one edge or a few; the start state and the states
    // where many texts part have many.
    if (last - first <= 8) {
        for (std::uint32_t e = first; e < last; ++e) {
            if (edgeByte_[e] == byte) return edgeTarget_[e];
        }
        return start;
    }
    const auto begin = edgeByte_.begin() + first;
    const auto end = edgeByte_.begin() + last;
    const auto at = std::lower_bound(begin, end, byte);
    return at != end && *at == byte ? edgeTarget_[first + static_cast<std::uint32_t>(at - edgeByte_.begin() - first)]
                                    : start;
}

bool SecretAutomaton::holds(std::string_view text) const {
    State state = start;
    for (const char c : text) {
        state = edge(edgeBegin_[state], edgeBegin_[state + 1], static_cast<unsigned char>(c));
        if (state == start) return false;
    }
    return ends_[state] != 0;
}

// ---- the last parts --------------------------------------------------------------

SecretTails::Pointer SecretTails::make(const std::vector<std::string_view>& texts) {
    auto made = std::allocate_shared<SecretTails>(detail::WipingAllocator<SecretTails>());
    made->addState(0, gone);
    for (const std::string_view text : texts) {
        // Each text from the start state, so that its parts are kept apart
        // from what another text ends with.
        State last = start;
        for (const char byte : text) last = made->extend(last, static_cast<unsigned char>(byte));
        // The states of its last parts: the one it ends in and those its
        // suffix links lead to.
        for (State at = last; at != start && at != gone; at = made->link_[at]) made->ends_[at] = 1;
    }
    if (made->states() == 1) return nullptr;
    made->rootNext_.assign(256, gone);
    for (std::uint32_t e = made->firstEdge_[start]; e != noEdge; e = made->edges_[e].next) {
        made->rootNext_[made->edges_[e].byte] = made->edges_[e].target;
    }
    return made;
}

SecretTails::State SecretTails::next(State state, unsigned char byte) const {
    if (state == gone) return gone;
    if (state == start) return rootNext_[byte];
    const std::uint32_t e = findEdge(state, byte);
    return e == noEdge ? gone : edges_[e].target;
}

std::uint32_t SecretTails::findEdge(State from, unsigned char byte) const {
    for (std::uint32_t e = firstEdge_[from]; e != noEdge; e = edges_[e].next) {
        if (edges_[e].byte == byte) return e;
    }
    return noEdge;
}

void SecretTails::addEdge(State from, unsigned char byte, State to) {
    edges_.push_back(Edge{to, firstEdge_[from], byte});
    firstEdge_[from] = static_cast<std::uint32_t>(edges_.size() - 1);
}

SecretTails::State SecretTails::addState(std::uint32_t length, State link) {
    length_.push_back(length);
    link_.push_back(link);
    ends_.push_back(0);
    firstEdge_.push_back(noEdge);
    return static_cast<State>(length_.size() - 1);
}

SecretTails::State SecretTails::extend(State last, unsigned char byte) {
    // A copy of `q` that stands for its parts of `length` bytes at most, which
    // end at more places than its longer ones; the edges for `byte` that led
    // to `q` from `from` and its suffix links lead to the copy instead.
    const auto split = [&](State from, State q, std::uint32_t length) {
        const State copy = addState(length, link_[q]);
        for (std::uint32_t e = firstEdge_[q]; e != noEdge; e = edges_[e].next) {
            const Edge edge = edges_[e];
            addEdge(copy, edge.byte, edge.target);
        }
        link_[q] = copy;
        for (State p = from; p != gone; p = link_[p]) {
            const std::uint32_t e = findEdge(p, byte);
            if (e == noEdge || edges_[e].target != q) break;
            edges_[e].target = copy;
        }
        return copy;
    };
    const std::uint32_t existing = findEdge(last, byte);
    if (existing != noEdge) {
        // Another text holds this part already.
        const State q = edges_[existing].target;
        if (length_[q] == length_[last] + 1) return q;
        return split(last, q, length_[last] + 1);
    }
    const State added = addState(length_[last] + 1, start);
    State p = last;
    while (p != gone && findEdge(p, byte) == noEdge) {
        addEdge(p, byte, added);
        p = link_[p];
    }
    if (p == gone) return added;
    const State q = edges_[findEdge(p, byte)].target;
    link_[added] = length_[p] + 1 == length_[q] ? q : split(p, q, length_[p] + 1);
    return added;
}

}  // namespace cli
