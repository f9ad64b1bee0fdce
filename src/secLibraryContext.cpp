// Start-up of the toolkit's library context.
#include "secLibraryContext.h"

#include <stdexcept>
#include <string>

#include "r_error.h"
#include "r_res.h"
#include "r_state.h"
#include "utilsTracing.h"

namespace cli {
namespace sec {

namespace {
// The process state was installed by an earlier call.
constexpr int stateAlreadyInstalled = R_ERROR_SHOULD_NOT_HAVE_BEEN_CALLED;
}  // namespace

void LibraryContext::create(R_LIB_CTX*& context) {
    // Set before the first step that can throw, so the caller finds null even if the process state
    // cannot be installed.
    context = nullptr;
    CLI_TRACE_SCOPE();

    int status = R_STATE_init_defaults();
    // An already installed state is accepted, so a second call still goes on to create its own
    // context.
    if (status != 0 && status != stateAlreadyInstalled) {
        throw std::runtime_error("R_STATE_init_defaults failed: " + std::to_string(status));
    }

    status = R_LIB_CTX_new(R_RES_LIST_get_default(), 0, &context);
    if (status != 0) {
        R_LIB_CTX_delete(context);
        context = nullptr;
        throw std::runtime_error("Failed to initialize ORVEX library: " + std::to_string(status));
    }

    status = R_LIB_CTX_add_resources(context, R_RES_LIST_get_crypto());
    if (status != 0) {
        // The context exists by now but lacks its crypto resources. It is released here and
        // nulled, so the caller neither uses it nor releases it a second time.
        R_LIB_CTX_delete(context);
        context = nullptr;
        throw std::runtime_error("Failed to initialize ORVEX library resources: " + std::to_string(status));
    }
}

}  // namespace sec
}  // namespace cli
