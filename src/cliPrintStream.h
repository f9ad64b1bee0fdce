// Print streams: all text the client shows goes through one. Text inside the
// client is UTF-8; the stream wraps lines at the console width on blanks, writes
// an optional indent at the start of every line, sets colour styles on a
// console and keeps a pending-text buffer that callers format into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

namespace cli {

// A text that came from a server (a reply, a header of one, the REST schema)
// or may quote one (an error's message). A print stream shows its control and
// directional formatting characters escaped (utils::visibleText; line feed
// and tab, which lay text out, stay), at a terminal and redirected alike, so
// that neither the terminal now nor one that later shows a file or pipe it
// went to runs any of them. A server's text printed on its own is printed as
// this type, never as its raw(), which is for what is no display (a
// comparison, a test of being empty); what lays many of them out (the
// formatters, help, columns of names) escapes them with the same function.
class ServerText {
public:
    explicit ServerText(std::string text) : text_(std::move(text)) {}
    const std::string& raw() const { return text_; }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

// Colour mode set by the run function: colorModeUnset at start, then
// colorModeDark or colorModeLight from the "theme" setting, or colorModeNone
// (every setStyle is ignored).
extern int colorMode;
constexpr int colorModeUnset = -1;
constexpr int colorModeDark = 0;
constexpr int colorModeLight = 1;
constexpr int colorModeNone = 2;

// Text styles.
enum TextStyle {
    styleDefault = 0,
    styleGreen = 1,
    styleBright = 2,
    styleYellow = 3,  // warnings
    styleRed = 4,     // errors
    styleGrey = 5,
    styleBlue = 6,
};

class CliPrintStream {
public:
    CliPrintStream();
    virtual ~CliPrintStream();
    CliPrintStream(const CliPrintStream&) = delete;
    CliPrintStream& operator=(const CliPrintStream&) = delete;

    // True when the stream writes to a console.
    virtual bool isConsole() = 0;
    // Columns available for text, or the largest value when there is no limit.
    virtual std::uint64_t getWidth() = 0;
    virtual CliPrintStream& setStyle(int style) = 0;
    // Writes what the device buffer holds.
    virtual void flushBuffer() = 0;
    // Appends UTF-8 bytes to the device buffer.
    virtual CliPrintStream& writeBytes(const char* bytes, std::size_t length) = 0;

    CliPrintStream& operator<<(char c);
    CliPrintStream& operator<<(const char* text);
    CliPrintStream& operator<<(const std::string& text);
    // The text with its invisible characters escaped, as while an
    // InvisibleShown lives.
    CliPrintStream& operator<<(const ServerText& text);
    CliPrintStream& write(const char* bytes, std::size_t length);

    // flushPending, then the device buffer.
    CliPrintStream& flush();
    // Moves pending text out through the wrapping writer.
    CliPrintStream& flushPending();
    // Drops pending text.
    CliPrintStream& clearPending();
    CliPrintStream& setIndent(const std::string& indent);
    // The wrapping writer.
    CliPrintStream& writeWrapped(const char* bytes, std::size_t length);

    // Callers format into pending_ and set hasPending_; every write operation
    // first moves the text out.
    bool hasPending_ = false;
    std::ostringstream pending_;
    // Columns written on the current line by the wrapping writer.
    std::uint64_t column_ = 0;
    // Written at the start of every output line.
    std::string indent_;
    // While false, writeWrapped hands text straight to writeBytes.
    bool wrap_ = true;

    // While one lives, the text written through the stream shows every
    // invisible character but line feed and tab escaped (utils::visibleText),
    // as a ServerText is shown: help, whose texts come from the server's
    // schema, can then drive no terminal, neither this one nor the one that
    // later shows a file or pipe it went to.
    class InvisibleShown {
    public:
        explicit InvisibleShown(CliPrintStream& stream) : stream_(stream) { ++stream_.invisibleShown_; }
        ~InvisibleShown() { --stream_.invisibleShown_; }
        InvisibleShown(const InvisibleShown&) = delete;
        InvisibleShown& operator=(const InvisibleShown&) = delete;

    private:
        CliPrintStream& stream_;
    };

private:
    int invisibleShown_ = 0;
    void writeSegment(const char* segment, std::size_t length, bool lineEnd, std::uint64_t width);
    void hardBreak(const char* text, std::size_t length, std::uint64_t width);
    std::uint64_t measure(const char* text, std::size_t length) const;
    void writeIndent();
};

// The print stream over a standard output or error descriptor. On a terminal
// it writes UTF-8 with control characters neutralised and sets styles with
// escape sequences; redirected, it writes UTF-8 without a byte order mark and
// keeps control characters as they are.
class WinUtf8PrintStream : public CliPrintStream {
public:
    explicit WinUtf8PrintStream(int handle);
    ~WinUtf8PrintStream() override;

    bool isConsole() override;
    std::uint64_t getWidth() override;
    CliPrintStream& setStyle(int style) override;
    void flushBuffer() override;
    CliPrintStream& writeBytes(const char* bytes, std::size_t length) override;

    // Writes UTF-16 text straight to the device (the line editor's echo).
    void writeConsole(const char16_t* text, std::size_t count);

    // Device buffer flush threshold in bytes.
    static constexpr std::size_t flushThreshold = 1024;

protected:
    // Writes bytes to a file or pipe; throws "WriteFile failed".
    void writeFile(const std::string& bytes);

    int handle_;
    bool console_;
    std::string buffer_;  // UTF-8 bytes not yet written
    int style_ = 0;
};

class WinUtf8StdOut : public WinUtf8PrintStream {
public:
    explicit WinUtf8StdOut(int handle = 1) : WinUtf8PrintStream(handle) {}
};

class WinUtf8StdErr : public WinUtf8PrintStream {
public:
    explicit WinUtf8StdErr(int handle = 2) : WinUtf8PrintStream(handle) {}
};

}  // namespace cli
