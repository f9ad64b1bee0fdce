#include "utilsJsonParse.h"

#include <cstring>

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

std::string JsonParseResult::reason() const {
    if (!result.IsError()) return std::string();
    if (tooDeep) return "The document is nested deeper than " + std::to_string(jsonNestingLimit) + " levels.";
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
    if (tooDeep || loneSurrogate) return reason();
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
