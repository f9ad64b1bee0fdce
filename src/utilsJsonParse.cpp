#include "utilsJsonParse.h"

#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

#include "exceptionJson.h"
#include "exceptions.h"
#include "utilsTracing.h"

namespace cli {
namespace utils {

namespace detail {

bool holdsEncodedSurrogate(const char* text, std::size_t length) {
    const char* const end = text + length;
    const char* lead = text;
    while ((lead = static_cast<const char*>(std::memchr(lead, 0xED, static_cast<std::size_t>(end - lead)))) !=
           nullptr) {
        ++lead;
        if (lead != end && static_cast<unsigned char>(*lead) >= 0xA0) return true;
    }
    return false;
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Past this, a count of digits or an exponent is as good as any larger one:
// no sum of them nears the range of long long.
constexpr long long countLimit = 1LL << 50;

// The digits from `at` on, counted (at most countLimit); `value` gets
// their value, held at countLimit once it passes it.
std::size_t readDigits(std::string_view text, std::size_t& at, long long& value) {
    const std::size_t first = at;
    value = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        if (value < countLimit) value = value * 10 + (text[at] - '0');
    }
    return at - first;
}

// Whether `text` is one JSON number that the reader refuses (its exponent
// passes a double's or its integer part has more digits than a double's
// largest value); its value then goes to `value`.
bool readOutsizedNumber(std::string_view text, double& value) {
    // JSON's grammar: -? (0 | [1-9][0-9]*) (.[0-9]+)? ([eE][+-]?[0-9]+)?
    std::size_t at = 0;
    const bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    long long ignored = 0;
    const bool zeroInteger = at < text.size() && text[at] == '0';
    const std::size_t integerDigits = zeroInteger ? 1 : readDigits(text, at, ignored);
    if (integerDigits == 0) return false;
    if (zeroInteger) ++at;
    // Zeros of a fraction after a zero integer part, before its first other digit.
    std::size_t leadingZeros = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t fraction = at;
        if (readDigits(text, at, ignored) == 0) return false;
        while (zeroInteger && fraction + leadingZeros < at && text[fraction + leadingZeros] == '0') ++leadingZeros;
    }
    long long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool negativeExponent = at < text.size() && text[at] == '-';
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        if (readDigits(text, at, exponent) == 0) return false;
        if (negativeExponent) exponent = -exponent;
    }
    if (at != text.size()) return false;
    // The reader takes any other.
    const int largest = std::numeric_limits<double>::max_exponent10;
    if (exponent <= largest && integerDigits <= static_cast<std::size_t>(largest)) return false;
    const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), value);
    if (read.ptr != text.data() + text.size()) return false;
    if (read.ec == std::errc::result_out_of_range) {
        // Past a double's range one way or the other: the place of the first
        // digit that is not zero says which.
        const long long integerPlaces = zeroInteger
                                            ? -static_cast<long long>(std::min<std::size_t>(leadingZeros, countLimit))
                                            : static_cast<long long>(std::min<std::size_t>(integerDigits, countLimit));
        value = exponent + integerPlaces > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) value = -value;
    } else if (read.ec != std::errc()) {
        return false;
    }
    return true;
}

}  // namespace

void noteNumberAhead(std::string_view text, std::size_t offset, OutsizedNumbers& numbers) {
    numbers.numberStart = offset;
    numbers.readUntil = offset + text.size();
    // The reader takes any number with neither a long integer part nor an
    // exponent, most of them.
    const bool mayBeOutsized = text.size() > static_cast<std::size_t>(std::numeric_limits<double>::max_exponent10) ||
                               std::any_of(text.begin(), text.end(), [](char c) { return c == 'e' || c == 'E'; });
    numbers.pending = mayBeOutsized && readOutsizedNumber(text, numbers.value);
}

std::size_t readNumberAhead(const char* at, const char* end, std::size_t offset, OutsizedNumbers& numbers) {
    const char* past = at;
    while (past != end && isNumberByte(*past)) ++past;
    const std::size_t length = static_cast<std::size_t>(past - at);
    noteNumberAhead(std::string_view(at, length), offset, numbers);
    return length;
}

}  // namespace detail

std::string_view NumberTexts::find(const rapidjson::Value& value) const {
    if (entries_.empty() || !value.IsNumber()) return std::string_view();
    const std::less<const rapidjson::Value*> before;
    const auto entry = std::lower_bound(entries_.begin(), entries_.end(), &value,
                                        [&](const Entry& e, const rapidjson::Value* v) { return before(e.value, v); });
    if (entry == entries_.end() || entry->value != &value) return std::string_view();
    return std::string_view(text_ + entry->offset, entry->length);
}

void NumberTexts::clear() {
    std::vector<Entry>().swap(entries_);
    numbers_ = 0;
}

void NumberTexts::start(const char* text, std::size_t length) {
    clear();
    text_ = text;
    length_ = length;
}

// The texts RapidJSON's writer writes for the values, as Writer does.
void NumberTexts::note(std::size_t offset, std::int64_t value) {
    char written[24];
    keep(offset,
         std::string_view(written, static_cast<std::size_t>(rapidjson::internal::i64toa(value, written) - written)));
}

void NumberTexts::note(std::size_t offset, std::uint64_t value) {
    char written[24];
    keep(offset,
         std::string_view(written, static_cast<std::size_t>(rapidjson::internal::u64toa(value, written) - written)));
}

void NumberTexts::note(std::size_t offset, double value) {
    // The writer writes no number beyond a double's range, held as infinity.
    if (!std::isfinite(value)) {
        keep(offset, std::string_view());
        return;
    }
    char written[32];
    const char* end =
        rapidjson::internal::dtoa(value, written, rapidjson::Writer<rapidjson::StringBuffer>::kDefaultMaxDecimalPlaces);
    keep(offset, std::string_view(written, static_cast<std::size_t>(end - written)));
}

void NumberTexts::keep(std::size_t offset, std::string_view written) {
    const std::size_t ordinal = numbers_++;
    // A number ends where its bytes do: a JSON text has none of them right
    // after a number.
    std::size_t end = offset;
    while (end < length_ && detail::isNumberByte(text_[end])) ++end;
    const std::string_view sent(text_ + offset, end - offset);
    // Past the places kept the writer's text stands.
    if (sent == written || end > textLimit) return;
    Entry entry;
    entry.ordinal = ordinal;
    entry.offset = static_cast<std::uint32_t>(offset);
    entry.length = static_cast<std::uint32_t>(sent.size());
    entries_.push_back(entry);
}

void NumberTexts::bind(const rapidjson::Value& document) {
    if (entries_.empty()) return;
    std::size_t ordinal = 0;
    std::size_t next = 0;
    bindInOrder(document, ordinal, next);
    // Only the numbers kept are sorted: none where the writer gives every
    // number back as it came.
    const std::less<const rapidjson::Value*> before;
    std::sort(entries_.begin(), entries_.end(),
              [&](const Entry& a, const Entry& b) { return before(a.value, b.value); });
}

// The values in document order, the order in which the reader reported the
// numbers; the parse bounded the depth.
void NumberTexts::bindInOrder(const rapidjson::Value& value, std::size_t& ordinal, std::size_t& next) {
    if (next == entries_.size()) return;
    if (value.IsNumber()) {
        if (ordinal++ == entries_[next].ordinal) entries_[next++].value = &value;
    } else if (value.IsArray()) {
        for (const rapidjson::Value& element : value.GetArray()) bindInOrder(element, ordinal, next);
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject()) bindInOrder(member.value, ordinal, next);
    }
}

std::string JsonParseResult::reason() const {
    if (!result.IsError()) return std::string();
    if (tooDeep) return "The document is nested deeper than " + std::to_string(jsonNestingLimit) + " levels.";
    if (nulByte) return "The text goes on after a NUL byte here, which JSON has only escaped in a string.";
    if (loneSurrogate)
        return "The string before this byte holds a \\u escape of half a surrogate pair, which is no Unicode "
               "character.";
    // RapidJSON's own text does not say that it is the byte at the offset.
    if (result.Code() == rapidjson::kParseErrorStringInvalidEncoding) return "The text is not UTF-8 at this byte.";
    const char* text = jsonParseErrorText(static_cast<int>(result.Code()));
    return text != nullptr ? text : "Unspecified syntax error.";
}

std::string JsonParseResult::describe() const {
    if (!result.IsError()) return std::string();
    if (tooDeep || loneSurrogate || nulByte) return reason();
    return reason() + " (" + std::to_string(static_cast<int>(result.Code())) + ")";
}

void traceUnreadableReply(const JsonParseResult& outcome, std::size_t length) {
    CLI_TRACE_ERROR("The server's reply does not parse at byte " + std::to_string(outcome.result.Offset()) + " of " +
                    std::to_string(length) + ": " + outcome.describe());
}

void throwUnreadableReply(const JsonParseResult& outcome, std::size_t length) {
    traceUnreadableReply(outcome, length);
    throw MalformedServerResponse();
}

}  // namespace utils
}  // namespace cli
