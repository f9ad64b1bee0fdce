#include "globals.h"

namespace cli {

std::string schemaVersion;

}  // namespace cli
