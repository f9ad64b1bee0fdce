// What a paste into the interactive line editor costs, per character, at
// 2,500 and at 20,000 characters: the editor on a pseudo-terminal of 80
// columns, the paste and its Enter written to the terminal's other side while
// everything the editor shows is read away. The pastes are of ASCII letters,
// of wide characters, and of combining marks onto one letter (an "e" and
// its acute accents), which all join the one character, in the middle of a
// row and on the row's last column. There is no outside counterpart:
// each line prints the time per character at both sizes and their ratio (1.0:
// linear). Each case reports its fastest repetition in the processor time of
// the editor's thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "cliPrintStream.h"
#include "lineEditor.h"
#include "sessionContext.h"

namespace {

const int fewCharacters = 2500;
const int manyCharacters = 20000;
const int iterations = 3;
const int repetitions = 3;
const unsigned short terminalColumns = 80;
const unsigned short terminalRows = 24;
// How long the reader waits for more before it looks whether it is to stop.
const int readerPollMilliseconds = 20;

class Prompt : public cli::SessionHandler {
public:
    explicit Prompt(cli::CliPrintStream& out) : out_(out) {}
    void printPrompt() override {
        out_ << "cli> ";
        out_.flush();
    }
    cli::CompletionResult complete(const std::string&) override { return cli::CompletionResult(); }

private:
    cli::CliPrintStream& out_;
};

// A pseudo-terminal whose output is read away for as long as it lives.
class Terminal {
public:
    Terminal() {
        struct winsize size {};
        size.ws_col = terminalColumns;
        size.ws_row = terminalRows;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) return;
        reader_ = std::thread([this] {
            char buffer[4096];
            while (!stop_) {
                struct pollfd ready {};
                ready.fd = master_;
                ready.events = POLLIN;
                if (::poll(&ready, 1, readerPollMilliseconds) > 0 && ::read(master_, buffer, sizeof buffer) <= 0) {
                    return;
                }
            }
        });
    }
    ~Terminal() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool open() const { return slave_ >= 0; }
    int master() const { return master_; }
    int slave() const { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The paste of `lead` and `count` copies of `character` typed into the
// editor and its Enter; the line edited is timed, the typing is done by
// another thread.
void paste(benchmark::State& state, const std::string& lead, const std::string& character) {
    const int count = static_cast<int>(state.range(0));
    std::string keys = lead;
    for (int i = 0; i < count; ++i) keys += character;
    keys += "\r";
    Terminal terminal;
    if (!terminal.open()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    cli::WinUtf8PrintStream out(terminal.slave());
    Prompt prompt(out);
    std::list<std::u16string> history;
    for (auto _ : state) {
        std::thread typist([&] {
            for (std::size_t done = 0; done < keys.size();) {
                const ssize_t n = ::write(terminal.master(), keys.data() + done, keys.size() - done);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        });
        cli::LineEditor editor(terminal.slave(), history);
        const std::string line = editor.run("\\exit", out, terminal.slave(), prompt);
        typist.join();
        if (line.size() + 1 != keys.size()) {
            state.SkipWithError("the line edited is not the paste");
            return;
        }
        history.clear();
    }
}

void BM_Ascii(benchmark::State& state) { paste(state, "", "x"); }
void BM_Wide(benchmark::State& state) { paste(state, "", "\u65e5"); }
void BM_Marks(benchmark::State& state) { paste(state, "e", "\u0301"); }
// The letter after the prompt and the letters before it ends on the row's
// last column.
void BM_MarksAtRowEnd(benchmark::State& state) {
    const std::size_t promptColumns = 5;
    paste(state, std::string(terminalColumns - promptColumns - 1, 'x') + "e", "\u0301");
}

struct Case {
    const char* name;
    void (*run)(benchmark::State&);
};

const Case cases[] = {{"ascii", BM_Ascii}, {"wide", BM_Wide}, {"marks", BM_Marks}, {"marks-row-end", BM_MarksAtRowEnd}};

std::string runName(const std::string& name, int count) {
    return "line_editor_paste/" + name + "/" + std::to_string(count) + "/iterations:" + std::to_string(iterations) +
           "/repeats:" + std::to_string(repetitions);
}

}  // namespace

int main(int argc, char** argv) {
    return bench_ratio::Main(
        argc, argv,
        [] {
            for (const Case& c : cases) {
                for (const int count : {fewCharacters, manyCharacters}) {
                    benchmark::RegisterBenchmark((std::string("line_editor_paste/") + c.name).c_str(), c.run)
                        ->Arg(count)
                        ->Repetitions(repetitions)
                        ->Unit(benchmark::kMillisecond)
                        ->Iterations(iterations);
                }
            }
        },
        [](const bench_ratio::RatioReporter& reporter) {
            const auto perCharacter = [&](const std::string& name, int count) {
                return reporter.Time(runName(name, count)) * 1000.0 / count;
            };
            std::printf("time per character of a paste (microseconds) at %d and %d characters, and their ratio:\n",
                        fewCharacters, manyCharacters);
            for (const Case& c : cases) {
                const double few = perCharacter(c.name, fewCharacters);
                const double many = perCharacter(c.name, manyCharacters);
                if (few <= 0 || many <= 0) continue;
                std::printf("  %-14s %8.3f %8.3f  %.2fx\n", c.name, few, many, many / few);
            }
        });
}
