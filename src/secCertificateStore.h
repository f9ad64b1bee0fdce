// The certificate store: accepted server certificates in config.json and the
// accept / reject / store policy.
//
// This is the interface the run function uses. The store itself is not part
// of this build yet: each command reports that it is not available (a client
// error) rather than pretending to have done its work.
#pragma once

#include "cliConfig.h"
#include "exceptions.h"

typedef struct R_LIB_CTX R_LIB_CTX;

namespace cli {

class CliInputStream;
class CliPrintStream;

namespace sec {

class CertificateStore {
public:
    CertificateStore(R_LIB_CTX* /*libraryContext*/, Config::TransactionSlot& slot, CliInputStream& /*input*/,
                     CliPrintStream& /*output*/)
        : slot_(slot) {}

    void list() { notAvailable(); }
    void clear() { notAvailable(); }
    void remove(int /*id*/, bool /*keepHosts*/) { notAvailable(); }

private:
    [[noreturn]] static void notAvailable() {
        throw ClientException("The certificate store is not available in this build of halvcmd.");
    }

    // held for the store that writes through it; unused while it is absent
    [[maybe_unused]] Config::TransactionSlot& slot_;
};

}  // namespace sec
}  // namespace cli
