#include "utilsJsonParse.h"

#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <functional>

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

}  // namespace detail

namespace {

// The bytes a JSON number is written with.
bool isNumberByte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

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
    while (end < length_ && isNumberByte(text_[end])) ++end;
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
