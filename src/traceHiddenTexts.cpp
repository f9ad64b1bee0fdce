#include "traceHiddenTexts.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "r_mem.h"
#include "utilsUnicode.h"

namespace cli {

const char hiddenTextMark[] = "nah ah!";

namespace {

using Text = HiddenTexts::Text;
using FormBytes = HiddenTexts::FormBytes;
using Forms = HiddenTexts::Wiped<FormBytes>;

}  // namespace

// A form's bytes and, per byte, whether it is a hexadecimal letter that
// matches either case.
struct HiddenTexts::FormBytes {
    Text bytes;
    Wiped<std::uint8_t> fold;

    void add(char c) {
        bytes.push_back(c);
        fold.push_back(0);
    }
    void add(std::string_view text) {
        for (const char c : text) add(c);
    }
    void addHexDigit(unsigned value) {
        static const char digits[] = "0123456789abcdef";
        bytes.push_back(digits[value & 0x0Fu]);
        fold.push_back(value >= 10 ? 1 : 0);
    }
    bool operator==(const FormBytes& other) const { return bytes == other.bytes && fold == other.fold; }
};

namespace {

// Distinct sets made anywhere in the run have distinct generations.
std::atomic<std::uint64_t> lastGeneration{0};

// The code point of the UTF-8 sequence at `at` and its length; a length of 0
// when no well-formed sequence starts there.
std::pair<std::uint32_t, std::size_t> decodeUtf8(std::string_view text, std::size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    // The length the lead byte would give; the check refuses what is not one.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (text.size() - at < length || !utils::isValidUtf8(text.data() + at, length)) return {0, 0};
    return {utils::Utf8Cursor(text.data() + at, length).current(), length};
}

void addOnce(Forms& forms, FormBytes&& form) {
    for (const FormBytes& known : forms) {
        if (known == form) return;
    }
    forms.push_back(std::move(form));
}

void addUnicodeEscape(FormBytes& form, std::uint32_t unit) {
    form.add("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) form.addHexDigit((unit >> shift) & 0x0Fu);
}

// The short JSON escape of `point`, or null.
const char* shortEscape(std::uint32_t point) {
    switch (point) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '/': return "\\/";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
    }
}

// `escape` (a JSON escape) as a JSON string holds it when a JSON text that
// holds it is written into one: every backslash and quote escaped again;
// "/" kept or escaped too.
void addWrittenOnceMore(Forms& forms, const FormBytes& escape) {
    for (const bool slashEscaped : {false, true}) {
        FormBytes again;
        for (std::size_t i = 0; i < escape.bytes.size(); ++i) {
            const char c = escape.bytes[i];
            if (c == '\\' || c == '"' || (c == '/' && slashEscaped)) again.add('\\');
            again.bytes.push_back(c);
            again.fold.push_back(escape.fold[i]);
        }
        addOnce(forms, std::move(again));
    }
}

// The forms of the character of `secret` at `at`, which takes `taken` bytes.
Forms characterForms(std::string_view secret, std::size_t at, std::size_t& taken) {
    const std::pair<std::uint32_t, std::size_t> decoded = decodeUtf8(secret, at);
    const bool character = decoded.second != 0;
    taken = character ? decoded.second : 1;
    Forms forms;
    FormBytes itself;
    itself.add(secret.substr(at, taken));
    addOnce(forms, std::move(itself));
    FormBytes percent;
    for (std::size_t i = at; i < at + taken; ++i) {
        const unsigned byte = static_cast<unsigned char>(secret[i]);
        percent.add('%');
        percent.addHexDigit(byte >> 4);
        percent.addHexDigit(byte);
    }
    addOnce(forms, std::move(percent));
    if (secret[at] == ' ') {
        FormBytes plus;
        plus.add('+');
        addOnce(forms, std::move(plus));
    }
    // A byte that is no UTF-8 has no JSON escape writers agree on.
    if (!character) return forms;
    const std::uint32_t point = decoded.first;
    Forms escapes;
    if (const char* escape = shortEscape(point)) {
        FormBytes form;
        form.add(escape);
        escapes.push_back(std::move(form));
    }
    FormBytes unicode;
    if (point < 0x10000) {
        addUnicodeEscape(unicode, point);
    } else {
        const std::uint32_t above = point - 0x10000;
        addUnicodeEscape(unicode, 0xD800 + (above >> 10));
        addUnicodeEscape(unicode, 0xDC00 + (above & 0x3FF));
    }
    escapes.push_back(std::move(unicode));
    for (const FormBytes& escape : escapes) {
        addOnce(forms, FormBytes(escape));
        addWrittenOnceMore(forms, escape);
    }
    return forms;
}

// Adds the user information of every URL in `text`: from the authority's
// start up to (not including) its last "@". A password may hold "@" itself;
// one in the path is no user information. The authority ends at the path,
// query or fragment, or where the URL itself ends in running text.
void findUrlCredentials(std::string_view text, std::uint64_t offset, std::vector<HiddenTextWalk::Span>& spans) {
    static const char schemeEnd[] = "://";
    static const char authorityEnds[] = "/?#'\"<> \t\r\n";
    for (std::size_t found = text.find(schemeEnd); found != std::string_view::npos;) {
        const std::size_t authority = found + std::strlen(schemeEnd);
        std::size_t end = authority;
        while (end < text.size() && std::strchr(authorityEnds, text[end]) == nullptr) ++end;
        const std::size_t at = text.substr(authority, end - authority).rfind('@');
        if (at != std::string_view::npos) spans.emplace_back(offset + authority, offset + authority + at);
        found = text.find(schemeEnd, end);
    }
}

// Adds `state` to the next step's `states` as the one of `key`, unless that
// is there already: then it keeps the earlier beginning, for every way on
// from it ends where the other's does.
template <class State>
void holdOnce(std::vector<std::uint64_t>& ticks, std::vector<std::uint32_t>& slots, std::vector<State>& states,
              std::uint32_t key, std::uint64_t tick, const State& state) {
    if (ticks[key] == tick) {
        State& known = states[slots[key]];
        known.begin = std::min(known.begin, state.begin);
        return;
    }
    ticks[key] = tick;
    slots[key] = static_cast<std::uint32_t>(states.size());
    states.push_back(state);
}

}  // namespace

// ---- the set ---------------------------------------------------------------------

void HiddenTexts::addSecret(std::string_view secret) {
    if (secret.empty()) return;
    Wiped<Forms> units;
    for (std::size_t at = 0, taken = 0; at < secret.size(); at += taken) {
        units.push_back(characterForms(secret, at, taken));
    }
    addUnits(secret, false, units);
}

void HiddenTexts::addText(std::string_view text) {
    if (text.empty()) return;
    Wiped<Forms> units(1);
    units[0].emplace_back();
    units[0][0].add(text);
    addUnits(text, true, units);
}

void HiddenTexts::addUnits(std::string_view given, bool asItStands, const Wiped<Forms>& units) {
    Text known;
    known.reserve(given.size() + 1);
    known.push_back(asItStands ? 't' : 's');
    known.insert(known.end(), given.begin(), given.end());
    for (const Text& other : given_) {
        if (other == known) return;
    }
    given_.push_back(std::move(known));
    firstUnits_.push_back(static_cast<std::uint32_t>(units_.size()));
    for (std::size_t u = 0; u < units.size(); ++u) {
        const std::uint32_t unit = static_cast<std::uint32_t>(units_.size());
        units_.push_back(Unit{static_cast<std::uint32_t>(forms_.size()), static_cast<std::uint32_t>(units[u].size()),
                              u + 1 == units.size()});
        for (const FormBytes& form : units[u]) {
            forms_.push_back(
                Form{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(form.bytes.size()), unit});
            bytes_.insert(bytes_.end(), form.bytes.begin(), form.bytes.end());
            fold_.insert(fold_.end(), form.fold.begin(), form.fold.end());
        }
    }
    // The table of the forms that begin hidden texts, by their first byte,
    // made again with the new text's.
    Wiped<std::uint32_t> starts;
    for (unsigned byte = 0; byte + 1 < startsAt_.size(); ++byte) {
        startsAt_[byte] = static_cast<std::uint32_t>(starts.size());
        for (const std::uint32_t first : firstUnits_) {
            const Unit& unit = units_[first];
            for (std::uint32_t form = unit.firstForm; form < unit.firstForm + unit.formCount; ++form) {
                if (matches(forms_[form].begin, static_cast<unsigned char>(byte))) starts.push_back(form);
            }
        }
    }
    startsAt_.back() = static_cast<std::uint32_t>(starts.size());
    starts_.swap(starts);
    generation_ = ++lastGeneration;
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

// ---- the walk --------------------------------------------------------------------

void HiddenTextWalk::read(const HiddenTexts& hidden, const char* bytes, std::size_t count, std::vector<Span>& found) {
    for (std::size_t i = 0; i < count;) {
        if (inside_.empty() && between_.empty()) {
            // Nothing begun: the bytes that begin no hidden text are passed
            // over at once.
            std::size_t next = i;
            while (next < count && hidden.startsBegin(static_cast<unsigned char>(bytes[next])) ==
                                       hidden.startsEnd(static_cast<unsigned char>(bytes[next])))
                ++next;
            position_ += next - i;
            i = next;
            if (i == count) break;
        }
        step(hidden, static_cast<unsigned char>(bytes[i]), found);
        ++i;
    }
}

void HiddenTextWalk::step(const HiddenTexts& hidden, unsigned char byte, std::vector<Span>& found) {
    // Made when first needed: most traced lines begin no hidden text.
    if (insideTick_.size() < hidden.bytes_.size()) {
        insideTick_.resize(hidden.bytes_.size(), 0);
        insideSlot_.resize(hidden.bytes_.size(), 0);
    }
    if (betweenTick_.size() < hidden.units_.size()) {
        betweenTick_.resize(hidden.units_.size(), 0);
        betweenSlot_.resize(hidden.units_.size(), 0);
    }
    ++tick_;
    nextInside_.clear();
    nextBetween_.clear();
    for (const Inside& state : inside_) {
        ++steps_;
        if (hidden.matches(hidden.forms_[state.form].begin + state.offset, byte))
            advance(hidden, state.form, state.offset + 1, state.begin, found);
    }
    for (const Between& state : between_) {
        const HiddenTexts::Unit& unit = hidden.units_[state.unit];
        for (std::uint32_t form = unit.firstForm; form < unit.firstForm + unit.formCount; ++form) {
            ++steps_;
            if (hidden.matches(hidden.forms_[form].begin, byte)) advance(hidden, form, 1, state.begin, found);
        }
    }
    for (const std::uint32_t* form = hidden.startsBegin(byte); form != hidden.startsEnd(byte); ++form) {
        ++steps_;
        advance(hidden, *form, 1, position_, found);
    }
    inside_.swap(nextInside_);
    between_.swap(nextBetween_);
    ++position_;
}

void HiddenTextWalk::advance(const HiddenTexts& hidden, std::uint32_t form, std::uint32_t offset, std::uint64_t begin,
                             std::vector<Span>& found) {
    const HiddenTexts::Form& made = hidden.forms_[form];
    if (offset < made.length) {
        holdOnce(insideTick_, insideSlot_, nextInside_, made.begin + offset, tick_, Inside{form, offset, begin});
        return;
    }
    if (hidden.units_[made.unit].last) {
        found.emplace_back(begin, position_ + 1);
        return;
    }
    const std::uint32_t unit = made.unit + 1;
    holdOnce(betweenTick_, betweenSlot_, nextBetween_, unit, tick_, Between{unit, begin});
}

std::uint64_t HiddenTextWalk::earliestOpen() const {
    std::uint64_t earliest = position_;
    for (const Inside& state : inside_) earliest = std::min(earliest, state.begin);
    for (const Between& state : between_) earliest = std::min(earliest, state.begin);
    return earliest;
}

void HiddenTextWalk::restart(std::uint64_t position) {
    inside_.clear();
    between_.clear();
    position_ = position;
}

// ---- the stream ------------------------------------------------------------------

std::size_t HiddenTextStream::write(const HiddenTexts& hidden, std::string_view piece, bool urlCredentials,
                                    std::string& shown) {
    std::vector<Span> found;
    if (generation_ != hidden.generation()) {
        // The places begun were of another set: the bytes held are read
        // again with this one.
        generation_ = hidden.generation();
        walk_.restart(heldBegin_);
        masked_.clear();
        walk_.read(hidden, held_.data(), held_.size(), found);
    }
    held_.insert(held_.end(), piece.begin(), piece.end());
    walk_.read(hidden, piece.data(), piece.size(), found);
    if (urlCredentials) findUrlCredentials(std::string_view(held_.data(), held_.size()), heldBegin_, found);
    for (const Span& place : found) addMasked(place.first, place.second);
    return release(walk_.earliestOpen(), shown);
}

std::size_t HiddenTextStream::finish(std::string& shown) {
    const std::size_t count = release(heldBegin_ + held_.size(), shown);
    clear();
    return count;
}

void HiddenTextStream::clear() {
    if (!held_.empty()) R_MEM_cleanse(held_.data(), held_.size());
    held_.clear();
    heldBegin_ = 0;
    masked_.clear();
    markOpen_ = false;
    generation_ = 0;
    walk_.restart(0);
}

void HiddenTextStream::addMasked(std::uint64_t begin, std::uint64_t end) {
    // Kept in order and apart: places that overlap or touch are one.
    auto at = std::lower_bound(masked_.begin(), masked_.end(), Span(begin, end));
    if (at != masked_.begin() && std::prev(at)->second >= begin) --at;
    auto last = at;
    while (last != masked_.end() && last->first <= end) {
        begin = std::min(begin, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    at = masked_.erase(at, last);
    masked_.insert(at, Span(begin, end));
}

std::size_t HiddenTextStream::release(std::uint64_t upTo, std::string& shown) {
    const std::size_t count = static_cast<std::size_t>(upTo - heldBegin_);
    std::size_t shownTo = 0;
    const auto showClear = [&](std::size_t to) {
        if (to <= shownTo) return;
        shown.append(held_.data() + shownTo, to - shownTo);
        markOpen_ = false;
        shownTo = to;
    };
    std::size_t done = 0;
    for (; done < masked_.size() && masked_[done].first < upTo; ++done) {
        Span& place = masked_[done];
        showClear(static_cast<std::size_t>(place.first - heldBegin_));
        if (!markOpen_) shown += hiddenTextMark;
        markOpen_ = true;
        shownTo = static_cast<std::size_t>(std::min(place.second, upTo) - heldBegin_);
        if (place.second > upTo) {
            // The rest of the place is shown with the bytes after the cut.
            place.first = upTo;
            break;
        }
    }
    masked_.erase(masked_.begin(), masked_.begin() + static_cast<std::ptrdiff_t>(done));
    showClear(count);
    if (count != 0) {
        R_MEM_cleanse(held_.data(), count);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    heldBegin_ = upTo;
    return count;
}

}  // namespace cli
