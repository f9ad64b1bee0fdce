#include "traceDecodedViews.h"

#include <algorithm>
#include <limits>

#include "r_mem.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

// The writers whose escapes a reading undoes.
enum class Coding : std::uint8_t { none, percent, json, markup };
constexpr Coding codings[] = {Coding::percent, Coding::json, Coding::markup};
// How many writers a quoted text may have passed through, one after another.
constexpr std::size_t chainLimit = 3;
// The longest escape any decoder reads: a JSON surrogate pair ("\uD83D\uDE00")
// or a character reference of eight digits ("&#x0001F600;").
constexpr std::size_t escapeLimit = 12;
constexpr std::size_t referenceDigitLimit = 8;
constexpr std::uint32_t unicodeLimit = 0x10FFFF;

constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether `byte` may begin an escape of some decoder.
struct EscapeBytes {
    bool table[256] = {};
    EscapeBytes() {
        for (const unsigned char byte : {'%', '\\', '&'}) table[byte] = true;
    }
};
const EscapeBytes escapeBytes;
bool mayBeginEscape(unsigned char byte) { return escapeBytes.table[byte]; }

// Secrets are looked for with "+" read as a blank, in every reading: a form
// encoder writes a blank as "+", while a path encoder keeps "+" itself.
unsigned char blankForPlus(unsigned char byte) { return byte == '+' ? ' ' : byte; }

bool isSurrogate(std::uint32_t point) { return point >= 0xD800 && point <= 0xDFFF; }

// The UTF-8 bytes of `point` into `bytes`; their count.
std::size_t utf8(std::uint32_t point, unsigned char* bytes) {
    return utils::encodeUtf8(point, reinterpret_cast<char*>(bytes));
}

// The character references of XML and HTML that name characters a writer
// escapes.
struct NamedReference {
    const char* name;
    unsigned char character;
};
constexpr NamedReference namedReferences[] = {
    {"quot", '"'}, {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''},
};

}  // namespace

// Undoes one writer's escapes in the bytes of a reading, one byte at a time:
// what may still become an escape is held, a finished escape gives the bytes
// it stands for, and what turns out to be none is given as it stands (its
// first byte; the rest is read again, as it may begin an escape itself).
class DecodedViews::Decoder {
public:
    explicit Decoder(Coding coding = Coding::none) : coding_(coding) {}

    // Whether `byte` begins an escape.
    bool begins(unsigned char byte) const {
        switch (coding_) {
        case Coding::percent: return byte == '%';
        case Coding::json: return byte == '\\';
        case Coding::markup: return byte == '&';
        case Coding::none: break;
        }
        return false;
    }
    Coding coding() const { return coding_; }
    bool holds() const { return count_ != 0; }
    std::uint64_t heldFrom() const { return pending_[0].begin; }

    // Reads `unit`; `out.literal(unit)` takes a byte as it stands,
    // `out.decoded(bytes, count, begin, end)` what an escape stands for.
    template <class Out>
    void feed(const Unit& unit, Out& out) {
        Unit queue[escapeLimit + 1];
        std::size_t queued = 0;
        std::size_t next = 0;
        queue[queued++] = unit;
        while (next < queued) {
            const Unit u = queue[next++];
            ++*work_;
            if (count_ == 0 && !begins(u.byte)) {
                out.literal(u);
                continue;
            }
            pending_[count_++] = u;
            unsigned char bytes[4];
            std::size_t length = 0;
            const Outcome outcome = advance(bytes, length);
            if (outcome == Outcome::more) continue;
            if (outcome == Outcome::done) {
                const std::uint64_t begin = pending_[0].begin;
                const std::uint64_t end = pending_[count_ - 1].end;
                clear();
                out.decoded(bytes, length, begin, end);
                continue;
            }
            // No escape: its first byte stands as it is, and the others are
            // read again before what waits.
            Unit again[escapeLimit + 1];
            std::size_t count = 0;
            for (std::size_t i = 1; i < count_; ++i) again[count++] = pending_[i];
            for (std::size_t i = next; i < queued; ++i) again[count++] = queue[i];
            const Unit first = pending_[0];
            clear();
            std::copy(again, again + count, queue);
            queued = count;
            next = 0;
            out.literal(first);
        }
    }

    // The text has ended: nothing held can become an escape.
    template <class Out>
    void finish(Out& out) {
        while (count_ != 0) {
            Unit rest[escapeLimit];
            const std::size_t count = count_ - 1;
            std::copy(pending_ + 1, pending_ + count_, rest);
            const Unit first = pending_[0];
            clear();
            out.literal(first);
            for (std::size_t i = 0; i < count; ++i) feed(rest[i], out);
        }
    }

    void clear() {
        R_MEM_cleanse(pending_, sizeof pending_);
        count_ = 0;
    }
    void countWorkIn(std::uint64_t* work) { work_ = work; }

private:
    enum class Outcome { more, done, none };

    // Judges the escape held with the byte just added.
    Outcome advance(unsigned char* bytes, std::size_t& length) {
        switch (coding_) {
        case Coding::percent: return percent(bytes, length);
        case Coding::json: return json(bytes, length);
        case Coding::markup: return markup(bytes, length);
        case Coding::none: break;
        }
        return Outcome::none;
    }

    // "%" and two hexadecimal digits of either case.
    Outcome percent(unsigned char* bytes, std::size_t& length) const {
        const std::size_t at = count_ - 1;
        if (at == 0) return Outcome::more;
        if (hexValue(pending_[at].byte) < 0) return Outcome::none;
        if (at == 1) return Outcome::more;
        bytes[0] = static_cast<unsigned char>(hexValue(pending_[1].byte) * 16 + hexValue(pending_[2].byte));
        length = 1;
        return Outcome::done;
    }

    std::uint32_t hexOf(std::size_t from) const {
        std::uint32_t value = 0;
        for (std::size_t i = from; i < from + 4; ++i)
            value = value * 16 + static_cast<std::uint32_t>(hexValue(pending_[i].byte));
        return value;
    }

    // A short escape, "\u" and four hexadecimal digits of either case, or a
    // surrogate pair of two such.
    Outcome json(unsigned char* bytes, std::size_t& length) const {
        const std::size_t at = count_ - 1;
        const unsigned char byte = pending_[at].byte;
        if (at == 0) return Outcome::more;
        if (at == 1) {
            static const char shortNames[] = "\"\\/bfnrt";
            static const char shortBytes[] = "\"\\/\b\f\n\r\t";
            for (std::size_t i = 0; shortNames[i] != '\0'; ++i) {
                if (byte == static_cast<unsigned char>(shortNames[i])) {
                    bytes[0] = static_cast<unsigned char>(shortBytes[i]);
                    length = 1;
                    return Outcome::done;
                }
            }
            return byte == 'u' ? Outcome::more : Outcome::none;
        }
        if (at == 6) return byte == '\\' ? Outcome::more : Outcome::none;
        if (at == 7) return byte == 'u' ? Outcome::more : Outcome::none;
        if (hexValue(byte) < 0) return Outcome::none;
        if (at < 5 || (at > 7 && at < 11)) return Outcome::more;
        const std::uint32_t high = hexOf(2);
        if (at == 5) {
            if (high >= 0xDC00 && high <= 0xDFFF) return Outcome::none;
            if (high >= 0xD800 && high <= 0xDBFF) return Outcome::more;
            length = utf8(high, bytes);
            return Outcome::done;
        }
        const std::uint32_t low = hexOf(8);
        if (low < 0xDC00 || low > 0xDFFF) return Outcome::none;
        length = utf8(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), bytes);
        return Outcome::done;
    }

    // "&quot;" and the other named references above, "&#" and decimal
    // digits, "&#x" (or "&#X") and hexadecimal digits of either case, each
    // ended by ";".
    Outcome markup(unsigned char* bytes, std::size_t& length) const {
        const std::size_t at = count_ - 1;
        const unsigned char byte = pending_[at].byte;
        if (at == 0) return Outcome::more;
        if (pending_[1].byte == '#') {
            if (at == 1) return Outcome::more;
            const bool hex = pending_[2].byte == 'x' || pending_[2].byte == 'X';
            const std::size_t first = hex ? 3 : 2;
            if (at == 2 && hex) return Outcome::more;
            if (byte != ';') {
                const bool digit = hex ? hexValue(byte) >= 0 : (byte >= '0' && byte <= '9');
                return digit && at - first < referenceDigitLimit ? Outcome::more : Outcome::none;
            }
            if (at == first) return Outcome::none;
            std::uint32_t point = 0;
            for (std::size_t i = first; i < at; ++i) {
                point = point * (hex ? 16 : 10) + static_cast<std::uint32_t>(hexValue(pending_[i].byte));
            }
            if (point > unicodeLimit || isSurrogate(point)) return Outcome::none;
            length = utf8(point, bytes);
            return Outcome::done;
        }
        // A name: the bytes after "&" so far, with ";" ending it.
        const std::size_t letters = byte == ';' ? at - 1 : at;
        for (const NamedReference& named : namedReferences) {
            std::size_t i = 0;
            while (i < letters && named.name[i] != '\0' &&
                   pending_[1 + i].byte == static_cast<unsigned char>(named.name[i]))
                ++i;
            if (i != letters) continue;
            if (byte != ';') return Outcome::more;
            if (named.name[i] != '\0') continue;
            bytes[0] = named.character;
            length = 1;
            return Outcome::done;
        }
        return Outcome::none;
    }

    Coding coding_;
    Unit pending_[escapeLimit] = {};
    std::size_t count_ = 0;
    std::uint64_t* work_ = nullptr;
};

struct DecodedViews::View {
    Decoder decoder;
    int parent = -1;
    int children[3] = {-1, -1, -1};
    int childCount = 0;
    // Whether its walks are its parent's (the text as it stands never is).
    bool attached = false;
    // How many readings below it are detached.
    std::uint32_t detachedBelow = 0;
    // Its bytes so far, the first of them it read itself (the ones before
    // are its parent's), and where each began in the text from `base` on
    // (the text's own bytes begin where their index says).
    std::uint64_t count = 0;
    std::uint64_t fork = 0;
    std::uint64_t base = 0;
    std::vector<std::uint64_t> begins;
    // How many of its last bytes are its parent's last bytes.
    std::uint64_t sameRun = 0;
    // The place being found, while places go on overlapping or touching it.
    bool placeOpen = false;
    std::uint64_t placeBegin = 0;
    std::uint64_t placeEnd = 0;
};

// Hands what a reading's decoder gives to that reading.
struct DecodedViews::Emitter {
    DecodedViews& views;
    int view;

    void literal(const Unit& unit) { views.deliver(view, unit, true); }
    void decoded(const unsigned char* bytes, std::size_t count, std::uint64_t begin, std::uint64_t end) {
        if (end - begin > 1) views.escapes_.emplace_back(begin, end);
        for (std::size_t i = 0; i < count; ++i) views.deliver(view, Unit{begin, end, bytes[i]}, false);
    }
};

namespace {

constexpr std::size_t chainedEscapeLength(std::size_t writers) {
    return writers == 0 ? 1 : escapeLimit * chainedEscapeLength(writers - 1);
}

}  // namespace

const std::size_t DecodedViews::longestEscape = chainedEscapeLength(chainLimit);

DecodedViews::DecodedViews() = default;
DecodedViews::~DecodedViews() = default;

void DecodedViews::reset(const Automata& secrets, const Automata& texts, std::uint64_t from,
                         SecretTails::Pointer tails) {
    automata_ = secrets;
    texts_ = texts;
    origin_ = from;
    views_.clear();
    views_.emplace_back();
    tails_ = std::move(tails);
    tailStates_.assign(1, tails_ ? SecretTails::start : SecretTails::gone);
    states_.assign(automata_.size(), SecretAutomaton::start);
    textStates_.assign(texts_.size(), SecretAutomaton::start);
    openWalks_ = 0;
    walks_.clear();
    for (const Automata* set : {&automata_, &texts_}) {
        for (const SecretAutomaton::Pointer& automaton : *set) {
            walks_.push_back(Walk{
                automaton.get(), automaton->tabled() ? automaton->table() : SecretAutomaton::Table{nullptr, nullptr, 0},
                automaton->foundTable()});
        }
    }
    for (unsigned byte = 0; byte < 256; ++byte) {
        bool begins = false;
        for (const SecretAutomaton::Pointer& automaton : automata_) {
            begins = begins ||
                     automaton->fromStart(blankForPlus(static_cast<unsigned char>(byte))) != SecretAutomaton::start;
        }
        for (const SecretAutomaton::Pointer& automaton : texts_) {
            begins = begins || automaton->fromStart(static_cast<unsigned char>(byte)) != SecretAutomaton::start;
        }
        beginsText_[byte] = begins;
    }
    detached_ = 0;
    places_.clear();
    escapes_.clear();
}

void DecodedViews::addDecodedReadings() {
    // Made at the first byte that may begin an escape: most traced lines
    // hold none, and read as they stand alone.
    views_.reserve(40);
    // Breadth first: every reading after the one it decodes, deeper ones
    // later.
    std::size_t depthStart = 0;
    std::size_t depthEnd = 1;
    for (std::size_t chain = 0; chain < chainLimit; ++chain) {
        for (std::size_t at = depthStart; at < depthEnd; ++at) {
            for (const Coding coding : codings) {
                View child;
                child.decoder = Decoder(coding);
                child.decoder.countWorkIn(&work_);
                child.parent = static_cast<int>(at);
                child.attached = true;
                views_[at].children[views_[at].childCount++] = static_cast<int>(views_.size());
                views_.push_back(std::move(child));
            }
        }
        depthStart = depthEnd;
        depthEnd = views_.size();
    }
    // A reading's state is its own once it is detached.
    states_.resize(views_.size() * automata_.size(), SecretAutomaton::start);
    tailStates_.resize(views_.size(), SecretTails::gone);
}

void DecodedViews::read(const char* bytes, std::size_t count, std::uint64_t at) {
    for (std::size_t i = 0; i < count;) {
        if (detached_ == 0) {
            // Every reading is the text as it stands until a byte that may
            // begin an escape: only the text's own walks move.
            std::size_t end = i;
            while (end < count && !mayBeginEscape(static_cast<unsigned char>(bytes[end]))) ++end;
            walkText(bytes + i, end - i, at + i);
            i = end;
            if (i == count) break;
        }
        if (views_.size() == 1) addDecodedReadings();
        deliver(0, Unit{at + i, at + i + 1, static_cast<unsigned char>(bytes[i])}, false);
        ++i;
        // Deeper readings first: a reading is attached only once the readings
        // that decode it are.
        for (std::uint64_t left = detached_; left != 0;) {
            const int view = 63 - __builtin_clzll(left);
            left &= ~(std::uint64_t{1} << view);
            if (mayAttach(view)) attach(view);
        }
    }
}

void DecodedViews::walkText(const char* bytes, std::size_t count, std::uint64_t at) {
    View& text = views_[0];
    for (std::size_t i = 0; i < count && tailStates_[0] != SecretTails::gone; ++i) {
        walkTails(0, static_cast<unsigned char>(bytes[i]), at + i + 1);
    }
    std::uint64_t work = 0;
    std::uint32_t* state = states(0);
    const std::size_t secrets = automata_.size();
    const std::size_t walks = secrets + texts_.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (openWalks_ == 0) {
            // Every walk stands at its start: the bytes that begin no hidden
            // text are passed over at once.
            while (i < count && !beginsText_[static_cast<unsigned char>(bytes[i])]) ++i;
            if (i == count) break;
        }
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        openWalks_ = 0;
        for (std::size_t k = 0; k < walks; ++k) {
            const Walk& walk = walks_[k];
            std::uint32_t& current = k < secrets ? state[k] : textStates_[k - secrets];
            const unsigned char read = k < secrets ? blankForPlus(byte) : byte;
            current =
                walk.table.next != nullptr
                    ? walk.table.next[static_cast<std::size_t>(current) * walk.table.classes + walk.table.classOf[read]]
                    : walk.automaton->next(current, read, work);
            const std::uint32_t length = walk.found[current];
            if (length != 0) addPlace(text, origin_ + text.count + i + 1 - length, at + i + 1);
            openWalks_ += current != SecretAutomaton::start;
        }
    }
    work_ += work + count * walks;
    text.count += count;
}

void DecodedViews::walkTails(int view, unsigned char byte, std::uint64_t end) {
    SecretTails::State& state = tailStates_[static_cast<std::size_t>(view)];
    ++work_;
    state = tails_->next(state, blankForPlus(byte));
    if (tails_->endsText(state)) addPlace(views_[view], origin_, end);
}

bool DecodedViews::tailsOpen() const {
    for (std::size_t v = 0; v < views_.size(); ++v) {
        if (!views_[v].attached && tailStates_[v] != SecretTails::gone) return true;
    }
    return false;
}

void DecodedViews::finish() {
    for (std::size_t v = 1; v < views_.size(); ++v) {
        View& view = views_[v];
        if (view.attached || !view.decoder.holds()) continue;
        Emitter emitter{*this, static_cast<int>(v)};
        view.decoder.finish(emitter);
    }
}

void DecodedViews::deliver(int view, const Unit& unit, bool same) {
    offer(view, unit);
    step(view, unit, same);
}

void DecodedViews::offer(int view, const Unit& unit) {
    const View& from = views_[view];
    for (int i = 0; i < from.childCount; ++i) {
        const int child = from.children[i];
        View& to = views_[child];
        if (to.attached) {
            if (!to.decoder.begins(unit.byte)) {
                // The same byte of its own, which the readings below it read
                // when they are detached or the byte may begin an escape of
                // theirs.
                if (to.detachedBelow != 0 || mayBeginEscape(unit.byte)) offer(child, unit);
                continue;
            }
            detach(child);
        }
        receive(child, unit);
    }
}

void DecodedViews::receive(int view, const Unit& unit) {
    Emitter emitter{*this, view};
    views_[view].decoder.feed(unit, emitter);
}

void DecodedViews::step(int view, const Unit& unit, bool same) {
    if (view == 0) {
        const char byte = static_cast<char>(unit.byte);
        walkText(&byte, 1, unit.begin);
        return;
    }
    View& reading = views_[view];
    const std::uint64_t index = reading.count++;
    reading.begins.push_back(unit.begin);
    reading.sameRun = same ? reading.sameRun + 1 : 0;
    if (tailStates_[static_cast<std::size_t>(view)] != SecretTails::gone) walkTails(view, unit.byte, unit.end);
    const unsigned char byte = blankForPlus(unit.byte);
    std::uint32_t* state = states(view);
    for (std::size_t k = 0; k < automata_.size(); ++k) {
        ++work_;
        state[k] = automata_[k]->next(state[k], byte, work_);
        const std::uint32_t length = automata_[k]->found(state[k]);
        if (length != 0) addPlace(reading, beginOf(view, index + 1 - length), unit.end);
    }
}

void DecodedViews::detach(int view) {
    View& reading = views_[view];
    const int from = owner(reading.parent);
    std::copy(states(from), states(from) + automata_.size(), states(view));
    tailStates_[static_cast<std::size_t>(view)] = tailStates_[static_cast<std::size_t>(from)];
    reading.count = views_[from].count;
    reading.fork = reading.count;
    reading.base = reading.count;
    reading.begins.clear();
    reading.sameRun = 0;
    reading.attached = false;
    detached_ |= std::uint64_t{1} << view;
    for (int above = reading.parent; above >= 0; above = views_[above].parent) ++views_[above].detachedBelow;
}

bool DecodedViews::mayAttach(int view) const {
    const View& reading = views_[view];
    if (reading.decoder.holds() || reading.detachedBelow != 0) return false;
    if (tailStates_[static_cast<std::size_t>(view)] != tailStates_[static_cast<std::size_t>(owner(reading.parent))])
        return false;
    const std::uint32_t* mine = states(view);
    const std::uint32_t* theirs = states(owner(reading.parent));
    for (std::size_t k = 0; k < automata_.size(); ++k) {
        if (mine[k] != theirs[k] || automata_[k]->depth(mine[k]) > reading.sameRun) return false;
    }
    return true;
}

void DecodedViews::attach(int view) {
    View& reading = views_[view];
    closePlace(reading);
    reading.attached = true;
    reading.begins.clear();
    detached_ &= ~(std::uint64_t{1} << view);
    for (int above = reading.parent; above >= 0; above = views_[above].parent) --views_[above].detachedBelow;
}

int DecodedViews::owner(int view) const {
    while (views_[view].attached) view = views_[view].parent;
    return view;
}

std::uint64_t DecodedViews::beginOf(int view, std::uint64_t index) const {
    for (;;) {
        if (view == 0) return origin_ + index;
        const View& reading = views_[view];
        if (!reading.attached && index >= reading.fork) return reading.begins[index - reading.base];
        view = reading.parent;
    }
}

std::uint32_t DecodedViews::openDepth(int view) const {
    std::uint32_t deepest = 0;
    const std::uint32_t* state = states(view);
    for (std::size_t k = 0; k < automata_.size(); ++k) deepest = std::max(deepest, automata_[k]->depth(state[k]));
    if (view == 0) {
        for (std::size_t k = 0; k < texts_.size(); ++k) deepest = std::max(deepest, texts_[k]->depth(textStates_[k]));
    }
    return deepest;
}

void DecodedViews::addPlace(View& view, std::uint64_t begin, std::uint64_t end) {
    // Places come in order of their ends within one walk, but the walks of
    // several automata take a run of bytes one after another.
    if (view.placeOpen && begin <= view.placeEnd && end >= view.placeBegin) {
        view.placeBegin = std::min(view.placeBegin, begin);
        view.placeEnd = std::max(view.placeEnd, end);
        return;
    }
    closePlace(view);
    view.placeOpen = true;
    view.placeBegin = begin;
    view.placeEnd = end;
}

void DecodedViews::closePlace(View& view) {
    if (!view.placeOpen) return;
    places_.emplace_back(view.placeBegin, view.placeEnd);
    view.placeOpen = false;
}

std::uint64_t DecodedViews::openFrom(std::uint64_t end) const {
    std::uint64_t from = end;
    for (std::size_t v = 0; v < views_.size(); ++v) {
        const View& reading = views_[v];
        if (reading.attached) continue;
        if (reading.decoder.holds()) from = std::min(from, reading.decoder.heldFrom());
        // A last part read since the origin began before it.
        if (tailStates_[v] != SecretTails::gone) from = std::min(from, origin_);
        const std::uint32_t depth = openDepth(static_cast<int>(v));
        if (depth != 0) from = std::min(from, beginOf(static_cast<int>(v), reading.count - depth));
    }
    return from;
}

void DecodedViews::take(std::vector<Span>& places, std::vector<Span>& escapes) {
    for (View& view : views_) closePlace(view);
    places.insert(places.end(), places_.begin(), places_.end());
    places_.clear();
    escapes.insert(escapes.end(), escapes_.begin(), escapes_.end());
    escapes_.clear();
}

void DecodedViews::trim() {
    // The first byte each reading may still be asked about: where its walks
    // have begun to match, and where the walks of detached readings below it
    // that began before they went their own way have.
    std::uint64_t needed[64];
    std::fill(needed, needed + views_.size(), none);
    for (std::size_t v = views_.size(); v-- > 0;) {
        View& reading = views_[v];
        std::uint64_t pass = needed[v];
        if (!reading.attached) {
            needed[v] = std::min(needed[v], reading.count - openDepth(static_cast<int>(v)));
            const std::uint64_t keepFrom = std::min(needed[v], reading.count);
            const std::uint64_t drop = keepFrom > reading.base ? keepFrom - reading.base : 0;
            // Dropped in batches, so that each position is moved a few times
            // at most.
            if (v != 0 && drop != 0 && drop * 2 >= reading.begins.size()) {
                reading.begins.erase(reading.begins.begin(),
                                     reading.begins.begin() + static_cast<std::ptrdiff_t>(drop));
                reading.base += drop;
            }
            pass = needed[v] < reading.fork ? needed[v] : none;
        }
        if (reading.parent >= 0) needed[reading.parent] = std::min(needed[reading.parent], pass);
    }
}

}  // namespace cli
