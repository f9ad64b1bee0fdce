// Program entry of halvcmd: the tracer, the arguments, the console streams and
// the run function.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cliInputStream.h"
#include "cliPrintStream.h"
#include "cliRun.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/signals.h"
#include "utilsTracing.h"

namespace {

// Where questions and prompts go: the terminal the user sits at, or the error
// stream when the process has none; never the output, which a pipe may carry
// into another program.
class PromptStream {
public:
    PromptStream() : fd_(cli::platform::openTerminalForPrompts()) {
        if (fd_ >= 0) terminal_.reset(new cli::WinUtf8PrintStream(fd_));
    }
    ~PromptStream() {
        terminal_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    PromptStream(const PromptStream&) = delete;
    PromptStream& operator=(const PromptStream&) = delete;

    // Null without a terminal.
    cli::CliPrintStream* get() { return terminal_.get(); }

private:
    int fd_;
    std::unique_ptr<cli::WinUtf8PrintStream> terminal_;
};

}  // namespace

int main(int argc, char** argv) {
    // Before any secret is read: no core file of a quit or a crash, and no
    // reader of this process's memory, may see what the run holds.
    const bool outOfDumps = cli::platform::keepOutOfCoreDumps();
    // Before any file is opened: a closed standard stream must not lend its
    // number to the trace file (which would then receive the output).
    if (!cli::platform::ensureStandardDescriptors()) return 1;
    int result = 1;
    try {
        // The tracer exists before anything else so that every later step can trace.
        cli::Tracer tracer;
        cli::Tracer* none = nullptr;
        if (cli::globalTracer.compare_exchange_strong(none, &tracer)) tracer.openLogFile();
        if (!outOfDumps) CLI_TRACE_WARN("The process could not be kept out of core dumps");

        // The arguments arrive as UTF-8 already; keep owned copies for the run.
        std::vector<std::string> arguments(argv, argv + argc);
        std::vector<const char*> pointers;
        pointers.reserve(arguments.size());
        for (const std::string& argument : arguments) pointers.push_back(argument.c_str());

        {
            cli::WinUtf8InputStream input(0);
            cli::WinUtf8StdOut output(1);
            cli::WinUtf8StdErr error(2);
            PromptStream prompts;
            result = cli::runClient(input, output, error, argc, pointers.data(), prompts.get());
        }

        cli::Tracer* self = &tracer;
        cli::globalTracer.compare_exchange_strong(self, nullptr);
    } catch (const std::exception& e) {
        // Only the streams' own start-up can fail here.
        std::fprintf(stderr, "halvcmd: %s\n", e.what());
        result = 1;
    }
    // A signal that ends the run (a terminal's hang-up, say) ends it, not
    // the error its cut made on the way.
    cli::platform::awaitEndingSignal();
    return result;
}
