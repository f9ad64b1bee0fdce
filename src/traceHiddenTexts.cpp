#include "traceHiddenTexts.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "r_mem.h"
#include "traceDecodedViews.h"

namespace cli {

const char hiddenTextMark[] = "nah ah!";

const std::size_t HiddenTextStream::heldLimit = 256 * 1024;

namespace {

using Span = DecodedViews::Span;
using Pattern = SecretAutomaton::Pattern;

// Distinct sets made anywhere in the run have distinct generations.
std::atomic<std::uint64_t> lastGeneration{0};

// A body is read and shown in slices of this many bytes at most, so that what
// is kept of where its bytes began stays small however large a piece is.
constexpr std::size_t sliceBytes = 4096;
// Past the hold, the oldest bytes are shown hidden in steps of this part of
// it (a slice, for the hold of the trace).
constexpr std::size_t holdSteps = 64;

// The user information of the URLs in a text read in pieces: from
// the authority's start up to (not including) its last "@". A password may
// hold "@" itself; one in the path is no user information. The authority ends
// at the path, query or fragment, or where the URL itself ends in running
// text.
class UrlUserInformation {
public:
    // Reads the next `count` bytes, from offset `at`.
    void read(const char* bytes, std::size_t count, std::uint64_t at) {
        // The byte `back` places before bytes[i] (those before the block
        // were kept).
        const auto before = [&](std::size_t i, std::size_t back) {
            return i >= back ? static_cast<unsigned char>(bytes[i - back]) : before_[2 + i - back];
        };
        for (std::size_t i = 0; i < count;) {
            if (inAuthority_) {
                while (i < count && !endsAuthority(bytes[i]) && bytes[i] != '@') ++i;
                if (i == count) break;
                if (bytes[i] == '@') {
                    lastAt_ = at + i;
                    hasAt_ = true;
                    ++i;
                    continue;
                }
                close();
                // The byte that ends it may end a "://" too.
            }
            const void* slash = std::memchr(bytes + i, '/', count - i);
            if (slash == nullptr) break;
            i = static_cast<std::size_t>(static_cast<const char*>(slash) - bytes);
            if (before(i, 2) == ':' && before(i, 1) == '/') {
                inAuthority_ = true;
                hasAt_ = false;
                authority_ = at + i + 1;
            }
            ++i;
        }
        if (count >= 2) {
            before_[0] = static_cast<unsigned char>(bytes[count - 2]);
            before_[1] = static_cast<unsigned char>(bytes[count - 1]);
        } else if (count == 1) {
            before_[0] = before_[1];
            before_[1] = static_cast<unsigned char>(bytes[0]);
        }
    }
    // Where the authority being read began: its user information, if it has
    // any, is not known before it ends.
    std::uint64_t openFrom(std::uint64_t end) const { return inAuthority_ ? authority_ : end; }
    void finish() {
        if (inAuthority_) close();
    }
    void take(std::vector<Span>& found) {
        found.insert(found.end(), found_.begin(), found_.end());
        found_.clear();
    }
    void reset() { *this = UrlUserInformation(); }

private:
    static bool endsAuthority(char byte) {
        static const char ends[] = "/?#'\"<> \t\r\n";
        return byte == '\0' || std::strchr(ends, byte) != nullptr;
    }

    void close() {
        if (hasAt_) found_.emplace_back(authority_, lastAt_);
        inAuthority_ = false;
    }

    unsigned char before_[2] = {0, 0};
    bool inAuthority_ = false;
    bool hasAt_ = false;
    std::uint64_t authority_ = 0;
    std::uint64_t lastAt_ = 0;
    std::vector<Span> found_;
};

}  // namespace

// ---- the set ---------------------------------------------------------------------

void HiddenTexts::addSecret(std::string_view secret) { add(&secret, 1, false); }

void HiddenTexts::addSecrets(const std::vector<std::string_view>& secrets) {
    add(secrets.data(), secrets.size(), false);
}

void HiddenTexts::addText(std::string_view text) { add(&text, 1, true); }

void HiddenTexts::add(const std::string_view* texts, std::size_t count, bool asItStands) {
    Automata& automata = asItStands ? texts_ : secrets_;
    Text bytes;
    Wiped<Pattern> patterns;
    for (std::size_t i = 0; i < count; ++i) {
        if (texts[i].empty()) continue;
        const std::size_t begin = bytes.size();
        bytes.insert(bytes.end(), texts[i].begin(), texts[i].end());
        // A secret is found with "+" read as a blank.
        if (!asItStands) std::replace(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.end(), '+', ' ');
        const std::string_view text(bytes.data() + begin, bytes.size() - begin);
        bool held = false;
        for (const SecretAutomaton::Pointer& automaton : automata) held = held || automaton->holds(text);
        if (held) {
            R_MEM_cleanse(bytes.data() + begin, bytes.size() - begin);
            bytes.resize(begin);
            continue;
        }
        patterns.push_back(Pattern{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(text.size())});
    }
    if (patterns.empty()) return;
    automata.push_back(SecretAutomaton::make(bytes, patterns));
    buildWork_ += bytes.size();
    // Merged while the one before weighs at most twice the new one: the
    // weights at least double from one automaton to the one before it, so a
    // text is made again at most about log2 of all the texts' bytes times.
    while (automata.size() >= 2 && automata[automata.size() - 2]->weight() <= 2 * automata.back()->weight()) {
        SecretAutomaton::Pointer merged = SecretAutomaton::merge(*automata[automata.size() - 2], *automata.back());
        buildWork_ += merged->weight();
        automata.pop_back();
        automata.back() = std::move(merged);
    }
    generation_ = ++lastGeneration;
    joined_ = std::allocate_shared<Joined>(detail::WipingAllocator<Joined>());
}

struct HiddenTexts::Joined {
    std::mutex lock;
    SecretAutomaton::Pointer automaton;
};

std::size_t HiddenTexts::secretWeight() const {
    std::size_t weight = 0;
    for (const SecretAutomaton::Pointer& automaton : secrets_) weight += automaton->weight();
    return weight;
}

SecretAutomaton::Pointer HiddenTexts::secretsAsOne() const {
    if (secrets_.size() <= 1) return secrets_.empty() ? nullptr : secrets_.front();
    if (!joined_) return SecretAutomaton::join(secrets_);
    const std::lock_guard<std::mutex> guard(joined_->lock);
    if (!joined_->automaton) joined_->automaton = SecretAutomaton::join(secrets_);
    return joined_->automaton;
}

std::string HiddenTexts::mask(std::string_view text, bool urlCredentials) const {
    if (empty() && (!urlCredentials || text.find("://") == std::string_view::npos)) return std::string(text);
    std::string shown;
    shown.reserve(text.size());
    HiddenTextStream stream;
    stream.write(*this, text, urlCredentials, shown);
    stream.finish(shown);
    return shown;
}

// ---- the stream ------------------------------------------------------------------

struct HiddenTextStream::State {
    explicit State(std::size_t limit)
        : hold(std::max(limit, holdSteps)), step(std::min(sliceBytes, hold / holdSteps)) {}

    // What may be held, and the step in which bytes past it are shown
    // hidden. Slices end at the body's offsets that are multiples of the step,
    // so that the same bytes are shown hidden however the body is cut.
    const std::size_t hold;
    const std::size_t step;
    std::unique_ptr<DecodedViews> views{new DecodedViews};
    // Readings that held a place open from before the first byte held when
    // the set changed (or its secrets were made one automaton): reading again
    // from that byte cannot find it, so they read on beside the new ones to
    // the body's end.
    std::vector<std::unique_ptr<DecodedViews>> earlier;
    // The views read for the set of `generation` (none while the set is empty),
    // with its secrets as one automaton once `joined`, and how many bytes
    // they read since they started.
    bool reading = false;
    std::uint64_t generation = 0;
    bool joined = false;
    std::uint64_t readSinceStart = 0;
    // The secrets the views were last started with for a set: the ones a
    // set of another generation holds beside them are new to this body.
    HiddenTexts::Automata secretsRead;
    UrlUserInformation urls;
    HiddenTexts::Text held;
    // Per byte held: whether it lies inside an escape a reading decoded, so
    // that the readings cannot start again at it.
    std::vector<std::uint8_t> inside;
    // The body offset of held's first byte.
    std::uint64_t heldBegin = 0;
    // The places to mask among the held bytes, in order and apart.
    std::vector<Span> masked;
    // The last byte shown was masked: a place that goes on from it is part of
    // the same mark.
    bool markOpen = false;
    std::vector<Span> found;
    std::vector<Span> escapes;

    ~State() {
        if (!held.empty()) R_MEM_cleanse(held.data(), held.size());
    }

    std::uint64_t end() const { return heldBegin + held.size(); }
    // Reads anew with `secrets` and `texts`, the bytes held first, and with
    // `tails` looks for their last parts from the first byte held.
    void startReading(const HiddenTexts::Automata& secrets, const HiddenTexts::Automata& texts,
                      SecretTails::Pointer tails = nullptr) {
        if (reading && views->openFrom(end()) < heldBegin) {
            earlier.push_back(std::move(views));
            views.reset(new DecodedViews);
        }
        views->reset(secrets, texts, heldBegin, std::move(tails));
        views->read(held.data(), held.size(), heldBegin);
        readSinceStart = held.size();
    }
    // Where what may still be a place (or user information) begins; end()
    // when nothing may.
    std::uint64_t openFrom() const {
        std::uint64_t from = urls.openFrom(end());
        if (reading) from = std::min(from, views->openFrom(end()));
        for (const std::unique_ptr<DecodedViews>& other : earlier) from = std::min(from, other->openFrom(end()));
        return from;
    }
    // The first byte from `at` on where every reading may start again (no
    // escape a reading decoded goes on over it), `end()` at most. Escapes of
    // several readings may overlap one another without end (a run of
    // backslashes after "&#092;"): one is looked for as far as one escape
    // may span, and where there is none, `at` itself is taken (the readings
    // then read on over it, and those of a new set start in an escape).
    std::uint64_t restartFrom(std::uint64_t at) const {
        const std::uint64_t last = std::min(end(), at + DecodedViews::longestEscape);
        for (std::uint64_t next = at; next < last; ++next) {
            if (inside[static_cast<std::size_t>(next - heldBegin)] == 0) return next;
        }
        return last == end() ? end() : at;
    }
    // The last parts of the secrets of `secrets` that are new to this body.
    SecretTails::Pointer newTails(const HiddenTexts::Automata& secrets) const;
    void read(std::string_view slice, bool urlCredentials);
    // How a settlement ends the bytes held: not at all (what may begin a
    // place waits), as the body's end, or as a cut of it.
    enum class Until { more, end, cut };
    std::size_t settle(std::string& shown, Until until);
    void addMasked(std::vector<Span>& places);
    std::size_t release(std::uint64_t upTo, std::string& shown);
};

HiddenTextStream::HiddenTextStream(std::size_t hold) : hold_(hold) {}
HiddenTextStream::~HiddenTextStream() { clear(); }

std::size_t HiddenTextStream::write(const HiddenTexts& hidden, std::string_view piece, bool urlCredentials,
                                    std::string& shown) {
    if (!state_ && hidden.empty() && !urlCredentials) {
        // Nothing to hide and nothing held: the piece is shown as it is.
        shown.append(piece.data(), piece.size());
        return piece.size();
    }
    if (!state_) state_.reset(new State(hold_));
    State& state = *state_;
    if (hidden.empty()) {
        state.reading = false;
    } else if (!state.reading || state.generation != hidden.generation()) {
        // Another set: the bytes held are read again with it, from the first,
        // where every reading starts anew; the places found with the set
        // before stay hidden. When the bytes shown last were hidden, a new
        // secret may have begun among them: what is held from the first byte
        // on that could end it is hidden as part of their mark.
        state.startReading(hidden.secrets_, hidden.texts_, state.markOpen ? state.newTails(hidden.secrets_) : nullptr);
        state.secretsRead = hidden.secrets_;
        state.reading = true;
        state.generation = hidden.generation();
        state.joined = hidden.secrets_.size() <= 1;
    }
    if (!urlCredentials) state.urls.reset();
    std::size_t released = 0;
    for (std::size_t at = 0; at < piece.size();) {
        const std::string_view slice = piece.substr(at, state.step - state.end() % state.step);
        at += slice.size();
        state.read(slice, urlCredentials);
        released += state.settle(shown, State::Until::more);
        state.readSinceStart += slice.size();
        if (state.reading && !state.joined && state.readSinceStart > hidden.secretWeight() &&
            !state.views->tailsOpen()) {
            // A long text is read with all secrets in one automaton, which
            // costs no more to make than what was read so far (once no last
            // part of a new secret is looked for from the first byte held).
            HiddenTexts::Automata one;
            one.push_back(hidden.secretsAsOne());
            state.startReading(one, hidden.texts_);
            state.joined = true;
        }
    }
    return released;
}

std::size_t HiddenTextStream::finish(std::string& shown) {
    if (!state_) return 0;
    State& state = *state_;
    if (state.reading) state.views->finish();
    for (const std::unique_ptr<DecodedViews>& other : state.earlier) other->finish();
    state.urls.finish();
    const std::size_t count = state.settle(shown, State::Until::end);
    clear();
    return count;
}

std::size_t HiddenTextStream::cut(std::string& shown) {
    if (!state_) return 0;
    const std::size_t count = state_->settle(shown, State::Until::cut);
    clear();
    return count;
}

std::size_t HiddenTextStream::held() const { return state_ ? state_->held.size() : 0; }

void HiddenTextStream::clear() { state_.reset(); }

std::uint64_t HiddenTextStream::steps() const {
    if (!state_) return 0;
    std::uint64_t work = state_->views->work();
    for (const std::unique_ptr<DecodedViews>& other : state_->earlier) work += other->work();
    return work;
}

SecretTails::Pointer HiddenTextStream::State::newTails(const HiddenTexts::Automata& secrets) const {
    std::vector<std::string_view> added;
    for (const SecretAutomaton::Pointer& automaton : secrets) {
        // An automaton read before holds no new text; the others were made
        // since (merged ones included), at the cost of adding them.
        if (std::find(secretsRead.begin(), secretsRead.end(), automaton) != secretsRead.end()) continue;
        for (std::size_t i = 0; i < automaton->texts(); ++i) {
            const std::string_view text = automaton->text(i);
            bool known = false;
            for (const SecretAutomaton::Pointer& before : secretsRead) known = known || before->holds(text);
            if (!known) added.push_back(text);
        }
    }
    return SecretTails::make(added);
}

void HiddenTextStream::State::read(std::string_view slice, bool urlCredentials) {
    const std::uint64_t from = end();
    held.insert(held.end(), slice.begin(), slice.end());
    inside.resize(held.size(), 0);
    if (urlCredentials) urls.read(slice.data(), slice.size(), from);
    if (reading) views->read(slice.data(), slice.size(), from);
    for (const std::unique_ptr<DecodedViews>& other : earlier) other->read(slice.data(), slice.size(), from);
}

std::size_t HiddenTextStream::State::settle(std::string& shown, Until until) {
    found.clear();
    escapes.clear();
    if (reading) views->take(found, escapes);
    for (const std::unique_ptr<DecodedViews>& other : earlier) other->take(found, escapes);
    urls.take(found);
    for (const Span& escape : escapes) {
        for (std::uint64_t at = std::max(escape.first + 1, heldBegin); at < escape.second; ++at) {
            inside[static_cast<std::size_t>(at - heldBegin)] = 1;
        }
    }
    addMasked(found);
    std::uint64_t upTo = end();
    if (until == Until::cut) {
        // What may still be a place is hidden: the bytes that would end it
        // are not shown.
        std::vector<Span> open{Span(openFrom(), upTo)};
        if (open.front().first < upTo) addMasked(open);
    } else if (until == Until::more) {
        const std::uint64_t open = openFrom();
        upTo = open;
        // Only where no reading is inside an escape can every reading start
        // again, should the set change.
        while (upTo > heldBegin && upTo < end() && inside[static_cast<std::size_t>(upTo - heldBegin)] != 0) --upTo;
        // Whatever the oldest bytes begin, they are not held past the hold:
        // up to the last step that leaves less than the hold held, they are
        // shown hidden (and so is an escape that goes on over that step, so
        // that the readings may start again after it).
        const std::uint64_t stepEnd = end() - end() % step;
        // Only bytes past the hold are: what is held within it waits, also
        // where an escape found since goes on over its first byte.
        if (stepEnd > hold - step && stepEnd - (hold - step) > heldBegin) {
            const std::uint64_t forcedTo = restartFrom(stepEnd - (hold - step));
            if (forcedTo > open) {
                std::vector<Span> forced{Span(open, forcedTo)};
                addMasked(forced);
                upTo = forcedTo;
            } else {
                // Nothing may begin before it: what was held only for want of
                // a byte where the readings may start again is shown.
                upTo = std::max(upTo, forcedTo);
            }
        }
    }
    const std::size_t count = release(std::max(upTo, heldBegin), shown);
    if (reading) views->trim();
    for (const std::unique_ptr<DecodedViews>& other : earlier) other->trim();
    return count;
}

void HiddenTextStream::State::addMasked(std::vector<Span>& places) {
    // A place may begin before the first byte held: one that stayed open past
    // the hold, whose bytes shown already were shown hidden (what was shown
    // in clear could begin no place). Its rest goes on from that mark.
    const std::uint64_t from = heldBegin;
    places.erase(std::remove_if(places.begin(), places.end(),
                                [from](const Span& place) { return place.first < from && place.second <= from; }),
                 places.end());
    for (Span& place : places) place.first = std::max(place.first, from);
    if (places.empty()) return;
    std::sort(places.begin(), places.end());
    std::vector<Span> merged;
    merged.reserve(masked.size() + places.size());
    // Both in order: the next place of either, joined with the last one when
    // they overlap or touch.
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < masked.size() || b < places.size()) {
        const Span& next =
            b == places.size() || (a < masked.size() && masked[a].first <= places[b].first) ? masked[a++] : places[b++];
        if (!merged.empty() && next.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, next.second);
        } else {
            merged.push_back(next);
        }
    }
    masked.swap(merged);
}

std::size_t HiddenTextStream::State::release(std::uint64_t upTo, std::string& shown) {
    const std::size_t count = static_cast<std::size_t>(upTo - heldBegin);
    std::size_t shownTo = 0;
    const auto showClear = [&](std::size_t to) {
        if (to <= shownTo) return;
        shown.append(held.data() + shownTo, to - shownTo);
        markOpen = false;
        shownTo = to;
    };
    std::size_t done = 0;
    for (; done < masked.size() && masked[done].first < upTo; ++done) {
        Span& place = masked[done];
        showClear(static_cast<std::size_t>(place.first - heldBegin));
        if (!markOpen) shown += hiddenTextMark;
        markOpen = true;
        shownTo = std::max(shownTo, static_cast<std::size_t>(std::min(place.second, upTo) - heldBegin));
        if (place.second > upTo) {
            // The rest of the place is shown with the bytes after the cut.
            place.first = upTo;
            break;
        }
    }
    masked.erase(masked.begin(), masked.begin() + static_cast<std::ptrdiff_t>(done));
    showClear(count);
    if (count != 0) {
        R_MEM_cleanse(held.data(), count);
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count));
        inside.erase(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(count));
    }
    heldBegin = upTo;
    return count;
}

}  // namespace cli
