// Console input: plain lines (answers to prompts) and password lines typed
// without echo, returned in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "sensitiveString.h"

namespace cli {

class CliPrintStream;
class SessionHandler;
namespace platform {
class TypedLine;
}

class CliInputStream {
public:
    virtual ~CliInputStream();

    virtual bool isConsole() = 0;
    // One line without its end.
    virtual std::string readLine() = 0;
    // True when the last line read found the end of the input and nothing
    // before it (the empty line it gave was not typed).
    virtual bool atEnd() const { return false; }
    // True when the last line read was a secret that is no text in the
    // locale's code set: it gave none, never one with U+FFFD in its place.
    virtual bool undecodable() const { return false; }
    // One line typed without echo.
    virtual SensitiveString readPassword() = 0;
    // The same, with `prompt` shown once echo is off, so that what is typed
    // ahead of the prompt is not echoed either.
    virtual SensitiveString readPassword(const std::function<void()>& prompt) {
        prompt();
        return readPassword();
    }
    // The visible answer to the question `prompt` asks on `prompts`, as a
    // line without its end. At a terminal whose own erase takes back bytes,
    // not characters (platform::eraseTakesBackBytes), the line editor reads
    // it, so that Backspace takes back whole characters as the terminal
    // shows them.
    virtual std::string readAnswer(CliPrintStream& /*prompts*/, const std::function<void()>& prompt) {
        prompt();
        return readLine();
    }
    // One line edited on the console with history, completion through the
    // handler and reverse search; `endText` is what Ctrl+D returns. An input
    // without a console cannot do this (the base throws).
    virtual std::string readLineInteractive(const std::string& endText, CliPrintStream& out, SessionHandler& handler);
    // Throws the syntax error that readLineInteractive would throw when it
    // cannot edit lines with this output, so that a session is refused before
    // it connects.
    virtual void requireInteractive(CliPrintStream& out);
};

// An answer read at a prompt gives no value when the input ended before it
// (no terminal, or Ctrl-D at one), when it is empty (`empty`): Enter alone
// at a terminal, or an empty line from a script (whose variable was not set,
// say), or when it is a secret that is no text in the locale's code set.
// One rule for all: a secret meant to be empty is given as such on the
// command line.
bool isUnanswered(CliInputStream& input, bool empty);

// Refuses a value asked for and not given: ends the prompt's line (unless
// the terminal showed its end: `echoed`, an answer typed with echo), then
// throws ClientException with `missing` (what was not given, naming its
// option) and why: the answer is no text in the locale's code set, no
// terminal to ask on (`several`: for more than one value), the input ended,
// or the answer was left blank (at a terminal) or read empty (through a
// pipe).
[[noreturn]] void refuseUnanswered(CliInputStream& input, CliPrintStream& prompts, const std::string& missing,
                                   bool several, bool echoed);

// The input stream over the standard input descriptor. Lines end at CR, LF or
// CR LF; the end of the input ends the last line (a read there gives an empty
// line). Bytes are read in the console's input character set. A line longer
// than maxLineBytes is refused (ClientException) with what was read of it
// wiped, so that no answer takes more memory than that.
class WinUtf8InputStream : public CliInputStream {
public:
    static constexpr std::size_t maxLineBytes = 64 * 1024;

    explicit WinUtf8InputStream(int handle = 0);
    ~WinUtf8InputStream() override;
    WinUtf8InputStream(const WinUtf8InputStream&) = delete;
    WinUtf8InputStream& operator=(const WinUtf8InputStream&) = delete;

    bool isConsole() override;
    std::string readLine() override;
    bool atEnd() const override { return atEnd_; }
    bool undecodable() const override { return undecodable_; }
    SensitiveString readPassword() override;
    SensitiveString readPassword(const std::function<void()>& prompt) override;
    std::string readAnswer(CliPrintStream& prompts, const std::function<void()>& prompt) override;
    // The output stream must be the print stream of a console.
    std::string readLineInteractive(const std::string& endText, CliPrintStream& out, SessionHandler& handler) override;
    void requireInteractive(CliPrintStream& out) override;

    // The longest common prefix of the candidates, byte by byte.
    static std::string commonPrefix(const std::list<std::string>& candidates);
    // The reverse search's match for `text` among the history.
    std::u16string searchHistory(std::list<std::u16string>& matches, const std::u16string& text, bool rebuild,
                                 std::size_t index) const;

protected:
    int handle_;
    bool console_;
    std::vector<char16_t> wideBuffer_;   // conversions
    std::vector<char> byteBuffer_;       // bytes read
    std::uint32_t held_ = 0;             // bytes read and not yet returned
    std::list<std::u16string> history_;  // lines of the line editor, oldest first
    std::uint32_t version_;              // major version in the low byte, minor in the next

private:
    // Reads until byteBuffer_ holds a whole line; returns its length and sets
    // `consumed` to the line's length with its end.
    std::size_t readLineBytes(std::size_t& consumed, bool secret);
    // The same at a terminal whose line mode `typed` does (the terminal's
    // own is off): byte by byte, so that nothing after the line's end is
    // taken from the terminal. A line that is too long is read to its end
    // before it is refused, wiped as it comes.
    std::size_t readTypedLineBytes(std::size_t& consumed, platform::TypedLine& typed);
    // Whether the held bytes from `searched` on hold a line's end: then
    // `length` and `consumed` are as readLineBytes says; else `searched`
    // moves on to the end of the held bytes.
    bool heldLineEnd(std::size_t& searched, std::size_t& length, std::size_t& consumed);
    // The end of the input ends the line with the held bytes.
    std::size_t heldUntilTheEnd(std::size_t& consumed);
    // Drops the first `consumed` held bytes.
    void dropHeld(std::size_t consumed);
    // Converts byteBuffer_[0, length) into `target` (UTF-8) through
    // wideBuffer_; false when some of the bytes are no text in the locale's
    // code set (U+FFFD stands for them).
    bool convertLine(std::size_t length, std::string& target);
    // A line into `target`, read as `typed` says when given. A secret that
    // is no text in the locale's code set gives none (and undecodable()).
    void readLineInto(std::string& target, bool secret, platform::TypedLine* typed = nullptr);
    // Runs `read`, a question at the terminal: a console call that fails
    // there because the terminal hung up ends its input (atEnd()), as the
    // end of the input does, wherever the run's errors go.
    void endedByHangUp(const std::function<void()>& read);
    // The hidden answer to the question `prompt` asks at the terminal.
    void readSecretAtConsole(std::string& plain, const std::function<void()>& prompt);
    // The answer to the question `prompt` asks at the terminal, read by the
    // line editor where the terminal's erase takes back bytes.
    std::string readAnswerAtConsole(CliPrintStream& prompts, const std::function<void()>& prompt);

    // A line ended by a CR that was the last byte read: an LF that arrives
    // first with the next read belongs to that line end.
    bool skipLf_ = false;
    bool atEnd_ = false;
    bool undecodable_ = false;
    // While a hidden answer is read at a terminal: the question, asked again
    // when the run goes on after a stop, which dropped what was typed.
    const std::function<void()>* askAgain_ = nullptr;
};

}  // namespace cli
