/*
 * Turns the typed values of a server's reply into text and checks the reply's events before a
 * formatter gets them. ReplyGuard passes begin, end and value events on to its target and throws
 * MalformedServerResponse for the misplaced ones. Its decisions rest on the names met in each open
 * object, the depth within a left-out member and the arrays open outside objects, so each begin
 * call needs its matching end call. A target derived from StringifyingObserver then gets the value
 * events and reduces them to onText with a text and a style. The free functions serve the
 * formatters directly: number and null texts, control characters on a terminal, pending output and
 * column paths.
 */
#include "formatterCommon.h"

#include <charconv>
#include <stdexcept>

#include "exceptions.h"
#include "utilsTracing.h"

namespace cli {

namespace utils {

std::string displayNull() { return std::string(); }
std::string displayWrongData() { return wrongDataText(); }

template <>
std::string serverText<std::string>(const std::string& value) {
    return escapeJson(value);
}

template <>
std::string serverText<double>(const double& value) {
    // Two decimals with a point whatever the user's locale.
    char buffer[400];
    // The longest finite double has 309 digits before the point; with sign, point and two decimals
    // that is 313 characters, so 400 hold it. 2.5 gives "2.50".
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
    if (result.ec != std::errc()) throw std::runtime_error("Failed to format a floating point number");
    // to_chars writes no terminating zero, so the string is cut at the end pointer it returns.
    return std::string(buffer, result.ptr);
}

std::string serverNull() { return nullText(); }
std::string serverWrongData() { return wrongDataTextQuoted(); }

}  // namespace utils

namespace formatter_common {

std::string terminalSafe(CliPrintStream& stream, const std::string& text) {
    if (!stream.isConsole()) return text;
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The unsigned byte matters: where char is signed, the bytes of a multi-byte UTF-8
        // character would be negative and pass for control characters below 0x20.
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
            out += replacement;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: the C1 controls.
            out += replacement;
            // Both bytes of the character are used up, so C2 9B becomes one U+FFFD and not a
            // replacement followed by a stray 9B.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

void setPending(CliPrintStream& stream, const std::string& text) {
    stream.pending_ << text;
    stream.hasPending_ = true;
}

void throwMalformedResponse() { throw MalformedServerResponse(); }

ColumnPath ColumnPath::child(const std::string& name) const {
    ColumnPath path;
    // The length keeps paths apart that read alike: the single member "a.b" has the key "3:a.b",
    // "b" within "a" has "1:a1:b", and both are headed "a.b".
    path.key = key + std::to_string(name.size()) + ":" + name;
    // The key, not the text, tells whether this is the root: below a member with an empty name the
    // key is "0:" while the text is empty, and a child "x" is then headed ".x".
    path.text = key.empty() ? name : text + "." + name;
    return path;
}

ColumnPath ColumnPath::of(const std::vector<std::string>& members) {
    ColumnPath column;
    for (const std::string& name : members) column = column.child(name);
    return column;
}

}  // namespace formatter_common

// ---- ReplyGuard -----------------------------------------------------------------------

bool ReplyGuard::printable(const rapidjson::Value& reply) {
    if (reply.IsObject()) return true;
    if (!reply.IsArray()) return false;
    // An empty array has no element to refuse and is printable; [null] and [[]] are not.
    for (const rapidjson::Value& element : reply.GetArray()) {
        if (!element.IsObject()) return false;
    }
    return true;
}

void ReplyGuard::beginObject() {
    // Objects within a left-out member add no set of names, and endObject returns on the same
    // condition, so the two stay paired.
    if (skipped_ != 0) return;
    names_.emplace_back();
    target_.beginObject();
}

void ReplyGuard::endObject() {
    if (skipped_ != 0) return;
    if (names_.empty()) formatter_common::throwMalformedResponse();
    names_.pop_back();
    target_.endObject();
}

void ReplyGuard::beginMember(const std::string& name) {
    if (skipped_ != 0) {
        // Counts the members nested in the left-out one, so that its end is told from theirs. In
        // {"a":1,"a":{"b":2}} the second "a" sets 1, "b" makes it 2, and the two endMember calls
        // bring it back to 0.
        ++skipped_;
        return;
    }
    if (names_.empty()) formatter_common::throwMalformedResponse();
    // Names are compared within the innermost object only, so the records of an array may repeat
    // each other's members.
    if (!names_.back().insert(name).second) {
        CLI_TRACE_WARN("Member \"" + name + "\" is given again in one object of the reply: the first is shown");
        skipped_ = 1;
        return;
    }
    target_.beginMember(name);
}

void ReplyGuard::endMember() {
    if (skipped_ != 0) {
        // The end of the left-out member itself is swallowed here too, since the target never saw
        // its beginning.
        --skipped_;
        return;
    }
    target_.endMember();
}

void ReplyGuard::beginArray() {
    if (skipped_ != 0) return;
    // The count goes up only outside every object, as && stops before it otherwise. The array
    // around the records makes it 1; a second one directly within it makes it 2 and is refused.
    if (names_.empty() && ++arraysOutside_ > 1) {
        CLI_TRACE_ERROR("The reply holds an array where a record belongs, which no output form can print");
        formatter_common::throwMalformedResponse();
    }
    target_.beginArray();
}
void ReplyGuard::endArray() {
    if (skipped_ != 0) return;
    // Tests for an open object as beginArray does, so that the end of an array held by a member
    // does not lower the count.
    if (names_.empty() && arraysOutside_ != 0) --arraysOutside_;
    target_.endArray();
}

bool ReplyGuard::passValue() const {
    // Asked before anything is passed on: a value of a left-out member is dropped quietly, while
    // one with no object open ends the walk with an exception.
    if (skipped_ != 0) return false;
    if (names_.empty()) formatter_common::throwMalformedResponse();
    return true;
}

void ReplyGuard::onNull(NoData) {
    if (passValue()) target_.onNull(NoData());
}
void ReplyGuard::onWrongData(NoData) {
    if (passValue()) target_.onWrongData(NoData());
}
void ReplyGuard::onWrongValue(const rapidjson::Value& sent) {
    if (passValue()) target_.onWrongValue(sent);
}
void ReplyGuard::onString(const std::string& text) {
    if (passValue()) target_.onString(text);
}
void ReplyGuard::onBool(bool value) {
    if (passValue()) target_.onBool(value);
}
void ReplyGuard::onSigned(std::int64_t value) {
    if (passValue()) target_.onSigned(value);
}
void ReplyGuard::onUnsigned(std::uint64_t value) {
    if (passValue()) target_.onUnsigned(value);
}
void ReplyGuard::onDouble(double value) {
    if (passValue()) target_.onDouble(value);
}
void ReplyGuard::onSignedSize(const size::object_size_t<long long>& value) {
    if (passValue()) target_.onSignedSize(value);
}
void ReplyGuard::onUnsignedSize(const size::object_size_t<unsigned long long>& value) {
    if (passValue()) target_.onUnsignedSize(value);
}
void ReplyGuard::onDoubleSize(const size::object_size_t<double>& value) {
    if (passValue()) target_.onDoubleSize(value);
}
void ReplyGuard::onDateTime(const tz::utc_datetime_t& value) {
    if (passValue()) target_.onDateTime(value);
}
void ReplyGuard::onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) {
    if (passValue()) target_.onAbbreviatedTime(value);
}
void ReplyGuard::onUntyped(const std::string& json) {
    if (passValue()) target_.onUntyped(json);
}

// ---- StringifyingObserver -------------------------------------------------------------

void StringifyingObserver::onNull(NoData) { onText(utils::displayNull(), styleDefault); }
// The one value whose style differs: red sets it apart from a string that happens to read the
// same.
void StringifyingObserver::onWrongData(NoData) { onText(utils::displayWrongData(), styleRed); }
void StringifyingObserver::onString(const std::string& text) { onText(text, styleDefault); }
void StringifyingObserver::onBool(bool value) { onText(utils::displayText<bool>(value), styleDefault); }
void StringifyingObserver::onSigned(std::int64_t value) {
    // std::int64_t is long on some platforms; the cast fits the value to the long long form of
    // displayText, and the unsigned case does likewise.
    onText(utils::displayText<long long>(static_cast<long long>(value)), styleDefault);
}
void StringifyingObserver::onUnsigned(std::uint64_t value) {
    onText(utils::displayText<unsigned long long>(static_cast<unsigned long long>(value)), styleDefault);
}
void StringifyingObserver::onDouble(double value) { onText(utils::displayText<double>(value), styleDefault); }
void StringifyingObserver::onSignedSize(const size::object_size_t<long long>& value) {
    onText(size::displayText(value), styleDefault);
}
void StringifyingObserver::onUnsignedSize(const size::object_size_t<unsigned long long>& value) {
    onText(size::displayText(value), styleDefault);
}
void StringifyingObserver::onDoubleSize(const size::object_size_t<double>& value) {
    onText(size::displayText(value), styleDefault);
}
void StringifyingObserver::onDateTime(const tz::utc_datetime_t& value) {
    onText(utils::displayText<tz::utc_datetime_t>(value), styleDefault);
}
void StringifyingObserver::onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) {
    onText(utils::displayText<tz::utc_abbreviated_time_t>(value), styleDefault);
}
// The JSON text is shown as it came, without escaping or reformatting.
void StringifyingObserver::onUntyped(const std::string& json) { onText(json, styleDefault); }

}  // namespace cli
