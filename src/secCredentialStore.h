// The credential store: user names and protected passwords saved per
// destination in config.json.
//
// This is the interface the run function uses. The store itself is not part
// of this build yet: each command reports that it is not available (a client
// error) rather than pretending to have done its work.
#pragma once

#include <cstdint>
#include <string>

#include "cliConfig.h"
#include "exceptions.h"
#include "sensitiveString.h"

namespace cli {
namespace sec {

class CredentialStore {
public:
    explicit CredentialStore(Config::TransactionSlot& slot) : slot_(slot) {}

    void saveCredentials(const std::string& /*address*/, std::uint16_t /*port*/, const std::string& /*user*/,
                         SensitiveString& /*password*/) {
        notAvailable();
    }
    bool removeCredentials(const std::string& /*address*/, std::uint16_t /*port*/) {
        notAvailable();
        return false;
    }
    void removeAllCredentials() { notAvailable(); }

    // False while the store is not built; saved credentials are then not read.
    static constexpr bool available = false;

private:
    [[noreturn]] static void notAvailable() {
        throw ClientException("Saved credentials are not available in this build of halvcmd.");
    }

    // held for the store that writes through it; unused while it is absent
    [[maybe_unused]] Config::TransactionSlot& slot_;
};

}  // namespace sec
}  // namespace cli
