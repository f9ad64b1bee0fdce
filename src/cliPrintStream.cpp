#include "cliPrintStream.h"

#include <cerrno>
#include <limits>
#include <stdexcept>

#include "exceptions.h"
#include "platform/console.h"
#include "utilsUnicode.h"

namespace cli {

int colorMode = colorModeUnset;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Position of the first blank at or after `from`, or `length`.
std::size_t nextBlank(const char* text, std::size_t length, std::size_t from) {
    while (from < length && !isBlank(text[from])) ++from;
    return from;
}

// Text shown on a terminal may come from a server: control characters other
// than line feed, tab and backspace (which the progress line uses to redraw
// itself) would let it drive the terminal, so they are shown as U+FFFD. So
// are the directional formatting characters, which would let it reorder what
// is shown (a file name that reads backwards): the Arabic letter mark, the
// left-to-right and right-to-left marks, embeddings, overrides and isolates.
bool isNeutralisedControl(char16_t unit) {
    if (unit == u'\n' || unit == u'\t' || unit == u'\b') return false;
    if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return true;
    return unit == 0x061C || unit == 0x200E || unit == 0x200F || (unit >= 0x202A && unit <= 0x202E) ||
           (unit >= 0x2066 && unit <= 0x2069);
}

}  // namespace

// ---- CliPrintStream ----

CliPrintStream::CliPrintStream() = default;

CliPrintStream::~CliPrintStream() = default;

CliPrintStream& CliPrintStream::operator<<(char c) { return write(&c, 1); }

CliPrintStream& CliPrintStream::operator<<(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    return write(text, length);
}

CliPrintStream& CliPrintStream::operator<<(const std::string& text) { return write(text.data(), text.size()); }

CliPrintStream& CliPrintStream::operator<<(const ServerText& text) {
    // The pending text is the client's own.
    flushPending();
    const InvisibleShown shown(*this);
    return writeWrapped(text.raw().data(), text.raw().size());
}

CliPrintStream& CliPrintStream::write(const char* bytes, std::size_t length) {
    flushPending();
    return writeWrapped(bytes, length);
}

CliPrintStream& CliPrintStream::flush() {
    flushPending();
    flushBuffer();
    return *this;
}

CliPrintStream& CliPrintStream::flushPending() {
    if (!hasPending_) return *this;
    const std::string text = pending_.str();
    clearPending();
    return writeWrapped(text.data(), text.size());
}

CliPrintStream& CliPrintStream::clearPending() {
    if (!hasPending_) return *this;
    pending_.str(std::string());
    pending_.clear();
    hasPending_ = false;
    return *this;
}

CliPrintStream& CliPrintStream::setIndent(const std::string& indent) {
    flushPending();
    indent_ = indent;
    return *this;
}

std::uint64_t CliPrintStream::measure(const char* text, std::size_t length) const {
    // A terminal draws a wide character in two columns and a combining mark
    // in none: the lines are laid out by the columns the text takes.
    return utils::displayWidth(text, length);
}

void CliPrintStream::writeIndent() {
    if (column_ == 0 && !indent_.empty()) writeBytes(indent_.data(), indent_.size());
}

CliPrintStream& CliPrintStream::writeWrapped(const char* bytes, std::size_t length) {
    if (invisibleShown_ > 0) {
        const std::string shown = utils::visibleText(std::string(bytes, length), "\n\t");
        // An escape is longer than what it stands for, and has nothing to
        // escape itself.
        if (shown.size() != length) return writeWrapped(shown.data(), shown.size());
    }
    if (!wrap_) return writeBytes(bytes, length);
    if (length == 0) return *this;
    const std::uint64_t width = getWidth();
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = start;
        while (end < length && bytes[end] != '\r' && bytes[end] != '\n') ++end;
        const bool lineEnd = end < length;
        writeSegment(bytes + start, end - start, lineEnd, width);
        start = lineEnd ? end + 1 : end;
    }
    return *this;
}

void CliPrintStream::writeSegment(const char* seg, std::size_t length, bool lineEnd, std::uint64_t width) {
    const std::uint64_t indentLength = indent_.size();
    // Measuring the whole segment first rejects malformed text before any of
    // it is written.
    const std::uint64_t segmentMeasure = measure(seg, length);
    const std::uint64_t lead = column_ == 0 ? indentLength : 0;
    if (column_ + segmentMeasure + lead <= width) {
        writeIndent();
        writeBytes(seg, length);
        if (lineEnd) {
            writeBytes("\n", 1);
            column_ = 0;
        } else {
            column_ += segmentMeasure + lead;
        }
        return;
    }

    // Break into lines on blanks: p is where unwritten text starts, q the end of
    // the run being tried, b the start of the word after the last blank found
    // to fit.
    std::size_t p = 0;
    std::size_t b = 0;
    std::size_t q = nextBlank(seg, length, 0);
    for (;;) {
        const std::uint64_t room = column_ != 0 ? column_ : indentLength;
        if (room + measure(seg + p, q - p) <= width) {
            if (q == length) break;
            b = q + 1;
            q = nextBlank(seg, length, b);
            continue;
        }
        if (b > p) {
            const bool indentWritten = column_ == 0 && !indent_.empty();
            writeIndent();
            // The blank just before b is dropped at the line break.
            writeBytes(seg + p, b - 1 - p);
            column_ += measure(seg + p, b - 1 - p) + (indentWritten ? indentLength : 0);
            p = b;
        }
        if (indentLength + measure(seg + p, q - p) > width) break;  // too long even for a fresh line
        writeBytes("\n", 1);
        column_ = 0;
    }
    hardBreak(seg + p, length - p, width);
    if (lineEnd) {
        writeBytes("\n", 1);
        column_ = 0;
    }
}

void CliPrintStream::hardBreak(const char* text, std::size_t length, std::uint64_t width) {
    std::size_t p = 0;
    while (p < length) {
        const std::uint64_t lead = column_ == 0 ? indent_.size() : 0;
        const std::uint64_t restMeasure = measure(text + p, length - p);
        if (column_ + lead + restMeasure <= width) {
            writeIndent();
            writeBytes(text + p, length - p);
            column_ += lead + restMeasure;
            return;
        }
        const std::uint64_t used = column_ + lead;
        const std::uint64_t available = used < width ? width - used : 0;
        std::string piece = utils::utf8PrefixByWidth(text + p, length - p, available);
        if (piece.empty()) {
            if (column_ != 0) {
                writeBytes("\n", 1);
                column_ = 0;
                continue;
            }
            // A fresh line takes at least one character, so every step moves on.
            piece = utils::utf8Prefix(text + p, length - p, 1);
        }
        writeIndent();
        writeBytes(piece.data(), piece.size());
        writeBytes("\n", 1);
        column_ = 0;
        p += piece.size();
    }
}

// ---- WinUtf8PrintStream ----

namespace {

// A console call that failed (errno tells why): a terminal that hung up is
// told apart, which a question takes for the end of its input.
[[noreturn]] void consoleCallFailed(const char* call) {
    if (platform::terminalHungUp(errno)) throw platform::TerminalHungUp(call);
    throw std::runtime_error(call);
}

}  // namespace

WinUtf8PrintStream::WinUtf8PrintStream(int handle) : handle_(handle), console_(platform::isConsole(handle)) {
    if (console_) {
        std::uint64_t columns = 0;
        if (!platform::consoleColumns(handle_, columns)) consoleCallFailed("GetConsoleScreenBufferInfo call failed");
    }
    // Redirected output is plain UTF-8 without a byte order mark: the native
    // text of this platform, so that pipes, grep and JSON readers take it as
    // it is.
}

WinUtf8PrintStream::~WinUtf8PrintStream() = default;

bool WinUtf8PrintStream::isConsole() { return console_; }

std::uint64_t WinUtf8PrintStream::getWidth() {
    if (!console_) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t columns = 0;
    if (!platform::consoleColumns(handle_, columns)) consoleCallFailed("GetConsoleScreenBufferInfo call failed");
    // A terminal that reports no size (0 columns) sets no limit.
    if (columns == 0) return std::numeric_limits<std::uint64_t>::max();
    return columns - 1;
}

CliPrintStream& WinUtf8PrintStream::setStyle(int style) {
    if (!console_ || style == style_ || colorMode == colorModeNone) return *this;
    flushPending();
    flushBuffer();
    style_ = style;
    if (const char* sequence = platform::styleSequence(style)) {
        // A failed attribute change is not an error.
        std::size_t length = 0;
        while (sequence[length] != '\0') ++length;
        (void)platform::writeAll(handle_, sequence, length);
    }
    return *this;
}

CliPrintStream& WinUtf8PrintStream::writeBytes(const char* bytes, std::size_t length) {
    buffer_.append(bytes, length);
    if (buffer_.size() >= flushThreshold) flushBuffer();
    return *this;
}

void WinUtf8PrintStream::flushBuffer() {
    if (buffer_.empty()) return;
    std::string text;
    text.swap(buffer_);
    if (!console_) {
        // Malformed sequences leave as U+FFFD, so a reader always gets UTF-8.
        writeFile(utils::toUtf8(utils::toWide(text)));
        return;
    }
    const std::u16string wide = utils::toWide(text);
    writeConsole(wide.data(), wide.size());
}

void WinUtf8PrintStream::writeFile(const std::string& bytes) {
    if (!platform::writeAll(handle_, bytes.data(), bytes.size())) {
        if (errno == EPIPE) throw OutputClosedException();
        throw std::runtime_error("WriteFile failed");
    }
}

void WinUtf8PrintStream::writeConsole(const char16_t* text, std::size_t count) {
    if (count == 0) return;
    if (console_) {
        std::u16string shown(text, count);
        for (char16_t& unit : shown) {
            if (isNeutralisedControl(unit)) unit = 0xFFFD;
        }
        const std::string bytes = utils::toUtf8(shown);
        if (!platform::writeAll(handle_, bytes.data(), bytes.size())) {
            if (errno == EPIPE) throw OutputClosedException();
            consoleCallFailed("WriteConsole failed");
        }
        return;
    }
    writeFile(utils::toUtf8(text, count));
}

}  // namespace cli
