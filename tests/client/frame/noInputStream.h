// An input stream for tests that has nothing to read and is no console.
#pragma once

#include <string>

#include "cliInputStream.h"

namespace cli {
namespace test {

class NoInput : public CliInputStream {
public:
    bool isConsole() override { return false; }
    std::string readLine() override { return std::string(); }
    SensitiveString readPassword() override { return SensitiveString(); }
};

}  // namespace test
}  // namespace cli
