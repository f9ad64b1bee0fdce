#include "utilsJsonParse.h"

#include "exceptionJson.h"
#include "exceptions.h"
#include "utilsTracing.h"

namespace cli {
namespace utils {

std::string JsonParseResult::describe() const {
    if (!result.IsError()) return std::string();
    if (tooDeep) return "The document is nested deeper than " + std::to_string(jsonNestingLimit) + " levels.";
    const char* reason = jsonParseErrorText(static_cast<int>(result.Code()));
    return std::string(reason != nullptr ? reason : "Unspecified syntax error.") + " (" +
           std::to_string(static_cast<int>(result.Code())) + ")";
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
