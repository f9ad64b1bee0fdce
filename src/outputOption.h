// The output option of the commands that print a reply ("-o nvp", "-o csv
// [-table] [-noformat]", "-o table", "-o json [-raw]") and the factory that
// makes the formatter it chose.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modelDefinitionObserver.h"
#include "parseNode.h"

namespace cli {

class CliPrintStream;
class SessionContext;

// Value ids under which the option stores its choice in the current scope.
constexpr std::int32_t outputFormatParameterId = -1;
constexpr std::int32_t csvNoFormatParameterId = -10;

// One optional member of the caller's argument set, leading to `successor`.
MaybeParseNodePtr buildCommonActionOptions(SessionContext* session, const ParseNodeWeak& successor);

// The formatter of the format stored in the session's current scope (or of
// `defaultFormat` when none is), writing to `stream`; the caller owns it.
// An unknown name throws std::runtime_error.
std::unique_ptr<ModelDefinitionObserver> createFormatter(SessionContext& session, CliPrintStream& stream,
                                                         const std::string& defaultFormat, bool nvpSingleRecord,
                                                         bool tableFitToConsole);

}  // namespace cli
