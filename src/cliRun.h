// The run function of halvcmd: start-up, the local commands, help, and the
// mapping of every error to its message and exit code.
#pragma once

#include <exception>

namespace cli {

class CliInputStream;
class CliPrintStream;

// Exit codes: 0 success, 1 an unexpected error, otherwise the code of the
// client exception (2 internal, 3 syntax, 4 server, 5 client, 6 warning,
// 7 authentication). No exception leaves it. Questions and prompts go to
// `prompts` (null: the error stream), never to `output`.
int runClient(CliInputStream& input, CliPrintStream& output, CliPrintStream& error, int argc, const char* const* argv,
              CliPrintStream* prompts = nullptr);

// The error mapping of the run: traces and prints `failure` on the error
// stream as its family asks and returns its exit code.
int reportRunError(std::exception_ptr failure, CliPrintStream& error);

}  // namespace cli
