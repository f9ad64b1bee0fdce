// Start-up of the toolkit: the one library context of a run.
#pragma once

#include "r_lib_ctx.h"

namespace cli {
namespace sec {

class LibraryContext {
public:
    // Installs the toolkit's default process state (an installed one counts as
    // success) and creates a library context over the built-in object and
    // crypto resources. The caller owns the context and releases it with
    // R_LIB_CTX_delete. Throws std::runtime_error, leaving `context` null.
    static void create(R_LIB_CTX*& context);
};

}  // namespace sec
}  // namespace cli
