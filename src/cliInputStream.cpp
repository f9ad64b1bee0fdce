#include "cliInputStream.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "cliPrintStream.h"
#include "exceptions.h"
#include "lineEditor.h"
#include "parseNode.h"
#include "platform/console.h"
#include "sessionContext.h"
#include "utilsTracing.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

constexpr std::size_t initialBufferSize = 256;

// Runs `action` when it goes out of scope, whichever way.
template <typename Action>
class OnExit {
public:
    explicit OnExit(Action action) : action_(action) {}
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    Action action_;
};

template <typename Action>
OnExit<Action> onExit(Action action) {
    return OnExit<Action>(action);
}

}  // namespace

CliInputStream::~CliInputStream() = default;

namespace {

// A session reads its lines with the line editor; a script gets a syntax
// error that says so instead of a failure that only the trace explains.
[[noreturn]] void sessionNeedsTerminal() {
    throw SyntaxException(
        "-session needs a terminal for its input and output; to run commands from a script, run halvcmd once per "
        "command.");
}

}  // namespace

std::string CliInputStream::readLineInteractive(const std::string&, CliPrintStream&, SessionHandler&) {
    sessionNeedsTerminal();
}

void CliInputStream::requireInteractive(CliPrintStream&) { sessionNeedsTerminal(); }

bool isUnanswered(CliInputStream& input, bool empty) { return input.atEnd() || empty || input.undecodable(); }

void refuseUnanswered(CliInputStream& input, CliPrintStream& prompts, const std::string& missing, bool several,
                      bool echoed) {
    const bool console = input.isConsole();
    if (!(echoed && console && !input.atEnd())) {
        try {
            prompts << "\n";
            prompts.flush();
        } catch (const platform::TerminalHungUp&) {
            // The terminal the question was asked on is gone: the input
            // ended there, which the error says where it can.
        }
    }
    std::string cause;
    if (input.undecodable()) {
        cause = ": the answer is not text in the locale's code set (" + platform::consoleInputCodeSet() + ").";
    } else if (!console && input.atEnd()) {
        cause = std::string(", and there is no terminal to ask for ") + (several ? "them" : "it") + " on.";
    } else if (!console) {
        // A line was read, and held nothing.
        cause = ": the answer read from the input was empty.";
    } else if (input.atEnd()) {
        cause = ": the input ended before an answer was typed.";
    } else {
        cause = ": the answer was left blank.";
    }
    throw ClientException(missing + cause);
}

namespace {

// The descriptor a console print stream writes to; the line editor moves the
// cursor on it.
struct PrintStreamDescriptor : WinUtf8PrintStream {
    static int of(WinUtf8PrintStream& stream) { return stream.*(&PrintStreamDescriptor::handle_); }
};

ClientException answerTooLong() {
    return ClientException("The answer typed is longer than " + std::to_string(WinUtf8InputStream::maxLineBytes) +
                           " bytes.");
}

// A question for the line editor: its prompt, and nothing to complete.
class QuestionHandler : public SessionHandler {
public:
    explicit QuestionHandler(const std::function<void()>& prompt) : prompt_(prompt) {}
    void printPrompt() override { prompt_(); }
    CompletionResult complete(const std::string&) override { return CompletionResult::makeNoMatch(); }

private:
    const std::function<void()>& prompt_;
};

}  // namespace

WinUtf8InputStream::WinUtf8InputStream(int handle)
    : handle_(handle),
      console_(platform::isConsole(handle)),
      wideBuffer_(initialBufferSize, 0),
      byteBuffer_(initialBufferSize, 0),
      version_(platform::systemVersion()) {}

WinUtf8InputStream::~WinUtf8InputStream() {
    platform::wipe(byteBuffer_.data(), byteBuffer_.size());
    platform::wipe(wideBuffer_.data(), wideBuffer_.size());
}

bool WinUtf8InputStream::isConsole() { return console_; }

bool WinUtf8InputStream::heldLineEnd(std::size_t& searched, std::size_t& length, std::size_t& consumed) {
    if (skipLf_ && held_ > 0) {
        skipLf_ = false;
        if (byteBuffer_[0] == '\n') {
            dropHeld(1);
        }
    }
    for (std::size_t i = searched; i < held_; ++i) {
        const char c = byteBuffer_[i];
        if (c == '\r' || c == '\n') {
            consumed = i + 1;
            if (c == '\r') {
                if (i + 1 < held_) {
                    if (byteBuffer_[i + 1] == '\n') consumed = i + 2;
                } else {
                    skipLf_ = true;
                }
            }
            length = i;
            return true;
        }
    }
    searched = held_;
    return false;
}

std::size_t WinUtf8InputStream::heldUntilTheEnd(std::size_t& consumed) {
    atEnd_ = held_ == 0;
    skipLf_ = false;
    consumed = held_;
    return held_;
}

std::size_t WinUtf8InputStream::readLineBytes(std::size_t& consumed, bool secret) {
    std::size_t searched = 0;
    std::size_t length = 0;
    atEnd_ = false;
    // What the line editor left unread is read here, as a line.
    if (console_) platform::forgetKeysLeftUnread();
    for (;;) {
        if (heldLineEnd(searched, length, consumed)) return length;
        if (held_ >= maxLineBytes) {
            // An answer is a word or a password: a longer line is refused
            // before it is held, however much more of it there is.
            platform::wipe(byteBuffer_.data(), held_);
            held_ = 0;
            skipLf_ = false;
            throw answerTooLong();
        }
        if (held_ == byteBuffer_.size()) platform::growWiping(byteBuffer_);
        bool resumed = false;
        const long n = askAgain_ == nullptr
                           ? platform::readSome(handle_, byteBuffer_.data() + held_, byteBuffer_.size() - held_)
                           : platform::EchoOffGuard::readSome(handle_, byteBuffer_.data() + held_,
                                                              byteBuffer_.size() - held_, resumed);
        if (resumed) {
            // The terminal dropped the line typed before the stop: what was
            // held of it goes too, and the question is asked again.
            platform::wipe(byteBuffer_.data(), held_);
            held_ = 0;
            searched = 0;
            skipLf_ = false;
            (*askAgain_)();
            continue;
        }
        // A terminal that hung up ends the input, as its end does.
        if (n < 0 && errno != EPIPE && !(console_ && platform::terminalHungUp(errno))) {
            const int error = errno;
            if (secret) {
                platform::wipe(byteBuffer_.data(), held_);
                held_ = 0;
            }
            if (console_) throw std::runtime_error("ReadConsole failed");
            throw std::runtime_error("ReadFile failed: " + std::to_string(error));
        }
        // The end of the input ends the line with what is held.
        if (n <= 0) return heldUntilTheEnd(consumed);
        held_ += static_cast<std::uint32_t>(n);
    }
}

std::size_t WinUtf8InputStream::readTypedLineBytes(std::size_t& consumed, platform::TypedLine& typed) {
    std::size_t searched = 0;
    std::size_t length = 0;
    // The bytes of the line being typed follow the held ones; they are held
    // once the line is handed over.
    std::size_t typing = 0;
    // A line that grew past the bound: it is read to its end, wiped as it
    // comes, and then refused, so that nothing of it is left for what reads
    // the terminal next (the shell).
    bool refused = false;
    const auto wipeLine = [&] {
        platform::wipe(byteBuffer_.data(), held_ + typing);
        held_ = 0;
        typing = 0;
        searched = 0;
    };
    atEnd_ = false;
    for (;;) {
        if (heldLineEnd(searched, length, consumed)) {
            if (!refused) return length;
            wipeLine();
            throw answerTooLong();
        }
        // What a refused line handed over without its end goes at once.
        if (refused && typing == 0) wipeLine();
        char byte = 0;
        bool resumed = false;
        const long n = platform::EchoOffGuard::readTyped(handle_, &byte, 1, resumed);
        if (resumed) {
            // The terminal dropped the line typed before the stop, and the
            // question is asked again; the stop let the output run.
            wipeLine();
            skipLf_ = false;
            refused = false;
            typed.reset();
            if (askAgain_ != nullptr) (*askAgain_)();
            platform::EchoOffGuard::takeFlowKeys();
            continue;
        }
        if (n < 0 && !platform::terminalHungUp(errno)) {
            wipeLine();
            throw std::runtime_error("ReadConsole failed");
        }
        if (n <= 0) {
            // The input ended (the terminal hung up) with no end key typed:
            // the terminal's line mode never handed over what was typed of
            // the line since it last did, which goes; the answer is what it
            // handed over, if anything.
            platform::wipe(byteBuffer_.data() + held_, typing);
            typing = 0;
            if (refused) {
                wipeLine();
                throw answerTooLong();
            }
            return heldUntilTheEnd(consumed);
        }
        const bool lengthens = typed.lengthens(byte);
        if (lengthens && !refused && held_ + typing >= maxLineBytes) {
            // An answer is a word or a password: a longer line is refused,
            // however much more of it there is.
            refused = true;
            wipeLine();
            typed.dropped();
        }
        if (lengthens && refused && typing == byteBuffer_.size()) {
            wipeLine();
            typed.dropped();
        }
        if (lengthens && held_ + typing == byteBuffer_.size()) platform::growWiping(byteBuffer_);
        const platform::TypedLine::Took took = typed.take(byte, byteBuffer_.data() + held_, typing);
        byte = 0;
        if (took == platform::TypedLine::Took::signalKey) {
            // As the terminal's line mode: the line typed is dropped (by
            // `typed`) unless its mode keeps it, and the foreground gets the
            // signal; a stop then asks again, an end ends the run, and an
            // ignored signal leaves the question waiting.
            if (typed.keysDropOnSignal()) refused = false;
            platform::sendSignalOfKey(handle_, typed.signalOfKey(), typed.keysDropOnSignal());
        }
        // A flow key is no byte of the answer; the question writes nothing
        // while it reads, which it would hold.
        if (took == platform::TypedLine::Took::signalKey) continue;
        if (took == platform::TypedLine::Took::typing || took == platform::TypedLine::Took::flowKey) continue;
        if (took == platform::TypedLine::Took::inputEnded && refused) {
            wipeLine();
            throw answerTooLong();
        }
        // A line handed over is held; the end key on an empty line ends the
        // line with what was handed over before it.
        held_ += static_cast<std::uint32_t>(typing);
        typing = 0;
        if (took == platform::TypedLine::Took::inputEnded) return heldUntilTheEnd(consumed);
    }
}

void WinUtf8InputStream::dropHeld(std::size_t consumed) {
    const std::size_t rest = held_ - consumed;
    if (rest > 0) std::memmove(byteBuffer_.data(), byteBuffer_.data() + consumed, rest);
    platform::wipe(byteBuffer_.data() + rest, held_ - rest);
    held_ = static_cast<std::uint32_t>(rest);
}

bool WinUtf8InputStream::convertLine(std::size_t length, std::string& target) {
    std::size_t count = 0;
    bool undecodable = false;
    platform::inputBytesToUtf16(byteBuffer_.data(), length, wideBuffer_, count, &undecodable);
    utils::toUtf8(wideBuffer_.data(), target, count);
    return !undecodable;
}

void WinUtf8InputStream::readLineInto(std::string& target, bool secret, platform::TypedLine* typed) {
    undecodable_ = false;
    std::size_t consumed = 0;
    const std::size_t length =
        typed == nullptr ? readLineBytes(consumed, secret) : readTypedLineBytes(consumed, *typed);
    // The line is used up whichever way this ends; a secret's bytes and code
    // units are wiped first.
    auto finish = onExit([&] {
        if (secret) {
            platform::wipe(wideBuffer_.data(), wideBuffer_.size());
            platform::wipe(byteBuffer_.data(), length);
        }
        dropHeld(consumed);
    });
    if (convertLine(length, target) || !secret) return;
    // A secret is sent or saved as typed or not at all: U+FFFD in place of
    // what was typed would be another secret.
    platform::wipe(&target[0], target.size());
    target.clear();
    undecodable_ = true;
}

std::string WinUtf8InputStream::readLine() {
    std::string line;
    readLineInto(line, false);
    return line;
}

SensitiveString WinUtf8InputStream::readPassword() {
    return readPassword([] {});
}

void WinUtf8InputStream::endedByHangUp(const std::function<void()>& read) {
    try {
        read();
    } catch (const platform::TerminalHungUp& e) {
        // A prompt or a read that the terminal's hang-up failed: nothing
        // more can be typed there, which ends the input.
        CLI_TRACE_INFO(e.what());
        atEnd_ = true;
        undecodable_ = false;
    }
}

SensitiveString WinUtf8InputStream::readPassword(const std::function<void()>& prompt) {
    auto wipeWide = onExit([this] { platform::wipe(wideBuffer_.data(), wideBuffer_.size()); });
    std::string plain;
    try {
        if (console_) {
            endedByHangUp([&] { readSecretAtConsole(plain, prompt); });
        } else {
            prompt();
            readLineInto(plain, true);
        }
    } catch (...) {
        platform::wipe(&plain[0], plain.size());
        throw;
    }
    // Taking the text wipes it.
    return SensitiveString(plain);
}

void WinUtf8InputStream::readSecretAtConsole(std::string& plain, const std::function<void()>& prompt) {
    platform::EchoOffGuard echoOff(handle_);
    // The terminal's line mode is off while the guard is in force: its keys
    // are applied here.
    std::unique_ptr<platform::TypedLine> typed;
    if (echoOff.active()) {
        typed.reset(new platform::TypedLine(echoOff.keys()));
        typed->takeAsTyped(echoOff.typedAhead(), echoOff.keysAhead());
    }
    prompt();
    // The flow keys are the reader's once the question is asked.
    if (echoOff.active()) platform::EchoOffGuard::takeFlowKeys();
    askAgain_ = &prompt;
    auto asked = onExit([this] { askAgain_ = nullptr; });
    readLineInto(plain, true, typed.get());
}

std::string WinUtf8InputStream::readAnswer(CliPrintStream& prompts, const std::function<void()>& prompt) {
    if (!console_) return CliInputStream::readAnswer(prompts, prompt);
    std::string line;
    endedByHangUp([&] { line = readAnswerAtConsole(prompts, prompt); });
    return line;
}

std::string WinUtf8InputStream::readAnswerAtConsole(CliPrintStream& prompts, const std::function<void()>& prompt) {
    auto* console = dynamic_cast<WinUtf8PrintStream*>(&prompts);
    if (console == nullptr || !console->isConsole() || !platform::eraseTakesBackBytes(handle_))
        return CliInputStream::readAnswer(prompts, prompt);
    QuestionHandler question(prompt);
    std::list<std::u16string> noHistory;
    LineEditor editor(handle_, noHistory);
    LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
    // A UTF-16 unit takes one byte of UTF-8 or more.
    std::string line = editor.answer(*console, PrintStreamDescriptor::of(*console), question, maxLineBytes, end);
    if (end == LineEditor::AnswerEnd::tooLong || line.size() >= maxLineBytes) throw answerTooLong();
    atEnd_ = end == LineEditor::AnswerEnd::ended;
    undecodable_ = false;
    return line;
}

void WinUtf8InputStream::requireInteractive(CliPrintStream& out) {
    auto* console = dynamic_cast<WinUtf8PrintStream*>(&out);
    if (!console_ || console == nullptr || !console->isConsole()) sessionNeedsTerminal();
}

std::string WinUtf8InputStream::readLineInteractive(const std::string& endText, CliPrintStream& out,
                                                    SessionHandler& handler) {
    requireInteractive(out);
    auto* console = static_cast<WinUtf8PrintStream*>(&out);
    LineEditor editor(handle_, history_);
    return editor.run(endText, *console, PrintStreamDescriptor::of(*console), handler);
}

std::string WinUtf8InputStream::commonPrefix(const std::list<std::string>& candidates) {
    return LineEditor::commonPrefix(candidates);
}

std::u16string WinUtf8InputStream::searchHistory(std::list<std::u16string>& matches, const std::u16string& text,
                                                 bool rebuild, std::size_t index) const {
    return LineEditor::searchHistory(history_, matches, text, rebuild, index);
}

}  // namespace cli
