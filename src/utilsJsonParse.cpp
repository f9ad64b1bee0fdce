#include "utilsJsonParse.h"

#include "exceptionJson.h"

namespace cli {
namespace utils {

std::string JsonParseResult::describe() const {
    if (!result.IsError()) return std::string();
    if (tooDeep) return "The document is nested deeper than " + std::to_string(jsonNestingLimit) + " levels.";
    const char* reason = jsonParseErrorText(static_cast<int>(result.Code()));
    return std::string(reason != nullptr ? reason : "Unspecified syntax error.") + " (" +
           std::to_string(static_cast<int>(result.Code())) + ")";
}

}  // namespace utils
}  // namespace cli
