#include "cliPrintStream.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "consoleTestStreams.h"
#include "messageCatalogue.h"

namespace cli {
namespace {

using test::RecordingStream;

// ---- the wrapping writer at fixed widths ----

struct WrapCase {
    const char* name;
    bool console;
    std::uint64_t width;
    const char* indent;
    std::string before;  // written first
    std::string text;
    std::string expected;
    std::uint64_t column;  // column_ afterwards
};

TEST(WrappingWriter, Cases) {
    const std::string wide5 = "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD";  // five U+4E2D
    const WrapCase cases[] = {
        {"fits", true, 10, "", "", "aaa bbb", "aaa bbb", 7},
        {"fits exactly", true, 7, "", "", "aaa bbb", "aaa bbb", 7},
        {"breaks on the last blank that fits", true, 10, "", "", "aaa bbb ccc ddd", "aaa bbb\nccc ddd", 7},
        {"indent on every line", true, 12, "    ", "", "aaa bbb ccc ddd", "    aaa bbb\n    ccc ddd", 11},
        {"continues the line it is on", true, 12, "    ", "aaa bbb ccc ddd", "x", "    aaa bbb\n    ccc dddx", 12},
        {"word moved to the next line", true, 5, "", "abc", "def", "abc\ndef", 3},
        {"word too long for any line is cut", true, 10, "  ", "", "abcdefghijklmnopqrstuvwxyz",
         "  abcdefgh\n  ijklmnop\n  qrstuvwx\n  yz", 4},
        {"word cut at the column it starts in", true, 10, "", "ab ", "cdefghijklmnop", "ab cdefghi\njklmnop", 7},
        {"only the blank at the break is dropped", true, 8, "", "", "a  b  c  d", "a  b  c \nd", 1},
        {"line ends reset the column", true, 6, "", "", "abcd\nabcd", "abcd\nabcd", 4},
        {"CR LF gives two breaks, indent before the empty line", true, 20, "> ", "", "a\r\nb", "> a\n> \n> b", 3},
        {"CR alone is a line end and never written", true, 20, "", "", "a\rb", "a\nb", 1},
        {"empty text writes nothing", true, 5, "  ", "", "", "", 0},
        // A terminal draws each of them in two columns.
        {"a console counts the columns a wide character takes", true, 4, "", "", wide5,
         "\xE4\xB8\xAD\xE4\xB8\xAD\n\xE4\xB8\xAD\xE4\xB8\xAD\n\xE4\xB8\xAD", 2},
        {"a console breaks between words by their columns", true, 9, "", "",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 \xF0\x9F\x98\x80\xF0\x9F\x98\x80 ab",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 \xF0\x9F\x98\x80\xF0\x9F\x98\x80\nab", 2},
        {"a combining mark takes no column at a console", true, 3, "", "",
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81 x",
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81\nx",
         1},
        {"redirected counts display width", false, 4, "", "", wide5,
         "\xE4\xB8\xAD\xE4\xB8\xAD\n\xE4\xB8\xAD\xE4\xB8\xAD\n\xE4\xB8\xAD", 2},
        {"a wide character that cannot fit ends the line first", false, 3, "", "ab", "\xE4\xB8\xAD\xE4\xB8\xAD",
         "ab\n\xE4\xB8\xAD\n\xE4\xB8\xAD", 2},
        {"no limit wraps nothing", false, 0, "", "", std::string(5000, 'x') + " y", std::string(5000, 'x') + " y",
         5002},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingStream stream(c.console, c.width);
        stream.setIndent(c.indent);
        stream << c.before;
        stream << c.text;
        EXPECT_EQ(c.expected, stream.output);
        EXPECT_EQ(c.column, stream.column_);
    }
}

TEST(WrappingWriter, PartExampleIndentFourAtWidth39) {
    RecordingStream stream(true, 39);
    stream.setIndent("    ");
    stream << "Policy for handling unknown SSL certificates downloaded from the storage system.";
    EXPECT_EQ(
        "    Policy for handling unknown SSL\n"
        "    certificates downloaded from the\n"
        "    storage system.",
        stream.output);
}

TEST(WrappingWriter, WrapOffPassesBytesThrough) {
    RecordingStream stream(true, 3);
    stream.setIndent("  ");
    stream.wrap_ = false;
    stream << "abcdef\r\b";
    EXPECT_EQ("abcdef\r\b", stream.output);
    EXPECT_EQ(0u, stream.column_);
}

TEST(WrappingWriter, MalformedTextThrowsBeforeItsSegmentIsWritten) {
    RecordingStream stream(true, 100);
    EXPECT_THROW(stream << std::string("ok\nbad \xC3"), std::runtime_error);
    EXPECT_EQ("ok\n", stream.output);
    RecordingStream redirected(false, 0);
    EXPECT_THROW(redirected << std::string("\x80"), std::runtime_error);
    EXPECT_EQ("", redirected.output);
}

TEST(PendingText, FlushedByWritesDroppedByClear) {
    RecordingStream stream(false, 0);
    stream.pending_ << 42 << ", ";
    stream.hasPending_ = true;
    stream.clearPending();
    EXPECT_FALSE(stream.hasPending_);
    stream << "a";
    EXPECT_EQ("a", stream.output);

    stream.pending_ << 7;
    stream.hasPending_ = true;
    stream << 'b';
    EXPECT_EQ("a7b", stream.output);
    EXPECT_FALSE(stream.hasPending_);

    stream.pending_ << "c";
    stream.hasPending_ = true;
    stream.setIndent("  ");  // the pending text goes out before the indent changes
    EXPECT_EQ("a7bc", stream.output);

    stream.pending_ << "d";
    stream.hasPending_ = true;
    stream.flush();
    EXPECT_EQ("a7bcd", stream.output);
    EXPECT_EQ(1, stream.flushes);
}

// ---- the device stream, redirected ----

class Pipe {
public:
    Pipe() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        read_ = fds[0];
        write_ = fds[1];
        fcntl(read_, F_SETFL, fcntl(read_, F_GETFL) | O_NONBLOCK);
    }
    ~Pipe() {
        close(read_);
        if (write_ >= 0) close(write_);
    }
    std::string drain() {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(read_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    int read_;
    int write_;
};

TEST(RedirectedStream, Utf8WithoutByteOrderMark) {
    Pipe pipe;
    {
        WinUtf8StdOut stream(pipe.write_);
        EXPECT_FALSE(stream.isConsole());
        EXPECT_EQ(UINT64_MAX, stream.getWidth());
        stream.flush();
        EXPECT_EQ("", pipe.drain());  // an empty run writes nothing at all
        stream << "h\xC3\xA9\n\xF0\x9F\x98\x80\x1B[1m";
        stream.flush();
    }
    // Controls are kept as they are in a file; text stays UTF-8 byte for byte.
    EXPECT_EQ("h\xC3\xA9\n\xF0\x9F\x98\x80\x1B[1m", pipe.drain());
}

TEST(RedirectedStream, MalformedTextLeavesAsReplacementCharacters) {
    Pipe pipe;
    WinUtf8PrintStream stream(pipe.write_);
    stream.wrap_ = false;  // straight to the device buffer, as the line editor writes
    stream << "a\xFF"
           << "b\xC3";
    stream.flush();
    EXPECT_EQ(
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD",
        pipe.drain());
    const char16_t echo[] = u"\x4E2D!";
    stream.writeConsole(echo, 2);
    EXPECT_EQ("\xE4\xB8\xAD!", pipe.drain());
}

TEST(RedirectedStream, StylesWriteNothingAndBufferFlushesAt1024Bytes) {
    Pipe pipe;
    WinUtf8PrintStream stream(pipe.write_);
    stream.setStyle(4);
    stream << std::string(1023, 'a');
    stream.setStyle(0);
    EXPECT_EQ("", pipe.drain());
    stream << "b";
    const std::string out = pipe.drain();
    EXPECT_EQ(std::string(1023, 'a') + "b", out);
}

TEST(RedirectedStream, WriteFailureIsReported) {
    // A character device that is no terminal counts as redirected.
    const int devFull = open("/dev/full", O_WRONLY);
    ASSERT_GE(devFull, 0);
    {
        WinUtf8PrintStream stream(devFull);
        EXPECT_FALSE(stream.isConsole());
        stream << "x";
        try {
            stream.flush();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("WriteFile failed", e.what());
        }
        stream.flush();  // the failed text is gone: nothing left to write
    }
    close(devFull);
}

// ---- the device stream on a pseudo-terminal ----

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        struct winsize ws = {};
        ws.ws_col = 40;
        ws.ws_row = 25;
        ASSERT_EQ(0, openpty(&master_, &slave_, nullptr, nullptr, &ws));
        struct termios mode;
        ASSERT_EQ(0, tcgetattr(slave_, &mode));
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no LF -> CR LF translation
        ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
        savedColorMode_ = colorMode;
    }
    void TearDown() override {
        colorMode = savedColorMode_;
        close(slave_);
        close(master_);
    }
    // What the terminal received so far.
    std::string received() {
        std::string out;
        char buffer[4096];
        while (true) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) break;
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    void setColumns(unsigned short columns) {
        struct winsize ws = {};
        ws.ws_col = columns;
        ASSERT_EQ(0, ioctl(slave_, TIOCSWINSZ, &ws));
    }

    int master_ = -1;
    int slave_ = -1;
    int savedColorMode_ = colorModeUnset;
};

TEST_F(Terminal, WidthIsReadAtEveryCall) {
    WinUtf8StdOut stream(slave_);
    EXPECT_TRUE(stream.isConsole());
    EXPECT_EQ(39u, stream.getWidth());
    setColumns(100);
    EXPECT_EQ(99u, stream.getWidth());
    setColumns(0);  // a terminal without a size sets no limit
    EXPECT_EQ(UINT64_MAX, stream.getWidth());
}

TEST_F(Terminal, WrapsAtTheConsoleWidthWithoutByteOrderMark) {
    {
        WinUtf8StdOut stream(slave_);
        stream.setIndent("    ");
        stream << "Policy for handling unknown SSL certificates downloaded from the storage system.\n";
        stream.flush();
    }
    EXPECT_EQ(
        "    Policy for handling unknown SSL\n"
        "    certificates downloaded from the\n"
        "    storage system.\n",
        received());
}

TEST_F(Terminal, StylesAsEscapeSequences) {
    WinUtf8StdErr stream(slave_);
    stream << "a";
    stream.setStyle(4);  // flushes "a" first so it keeps its colour
    stream << "err";
    stream.setStyle(4);  // the current style: nothing
    stream.setStyle(0);
    stream.setStyle(1);
    stream.setStyle(2);
    stream.setStyle(3);
    stream.setStyle(5);
    stream.setStyle(6);
    stream.setStyle(9);  // no style: no sequence
    stream.setStyle(0);
    stream.flush();
    EXPECT_EQ(
        "a\x1b[0;91m"
        "err\x1b[0m\x1b[0;92m\x1b[0;1m\x1b[0;93m\x1b[0;90m\x1b[0;94m\x1b[0m",
        received());
}

TEST_F(Terminal, NoColourModeIgnoresStyles) {
    colorMode = colorModeNone;
    WinUtf8PrintStream stream(slave_);
    stream << "a";
    stream.setStyle(4);
    stream << "b";
    StyledMessage("%0").arg(std::string("c")).print(stream);
    stream.flush();
    EXPECT_EQ("abc", received());
}

TEST_F(Terminal, StyledMessageEndsInDefaultStyle) {
    colorMode = colorModeDark;
    WinUtf8PrintStream stream(slave_);
    stream.setStyle(3);
    StyledMessage(catalogueText(msgStatusSystem)).arg(std::string("host")).print(stream);  // "Halvora system: %0\n"
    stream.flush();
    EXPECT_EQ("\x1b[0;93mHalvora system: \x1b[0;1mhost\x1b[0m\n", received());
}

TEST_F(Terminal, ControlCharactersAreNeutralised) {
    WinUtf8PrintStream stream(slave_);
    const std::string replacement = "\xEF\xBF\xBD";
    // ESC, BEL, DEL, C1 CSI (U+009B); tab and line feed stay.
    stream << std::string(
        "a\x1b]0;title\x07"
        "b\x7f\xC2\x9B"
        "2J"
        "c\td\n");
    stream.wrap_ = false;
    // Handed on unchecked while wrapping is off: CR and a lone 0x9B byte are
    // neutralised, the backspace the progress line needs is kept.
    stream << "x\ry\x9B\b";
    stream.wrap_ = true;
    stream.flush();
    EXPECT_EQ("a" + replacement + "]0;title" + replacement + "b" + replacement + replacement + "2J" + "c\td\nx" +
                  replacement + "y" + replacement + "\b",
              received());
}

TEST_F(Terminal, DirectionalFormattingCharactersAreNeutralised) {
    WinUtf8PrintStream stream(slave_);
    const std::string replacement = "\xEF\xBF\xBD";
    // Each directional formatting character, in UTF-8, between two letters;
    // the characters around them (Hebrew alef, zero-width joiner) stay.
    const char* const directional[] = {
        "\xD8\x9C",      // U+061C arabic letter mark
        "\xE2\x80\x8E",  // U+200E left-to-right mark
        "\xE2\x80\x8F",  // U+200F right-to-left mark
        "\xE2\x80\xAA",  // U+202A left-to-right embedding
        "\xE2\x80\xAB",  // U+202B
        "\xE2\x80\xAC",  // U+202C pop directional formatting
        "\xE2\x80\xAD",  // U+202D
        "\xE2\x80\xAE",  // U+202E right-to-left override
        "\xE2\x81\xA6",  // U+2066 left-to-right isolate
        "\xE2\x81\xA7",  // U+2067
        "\xE2\x81\xA8",  // U+2068
        "\xE2\x81\xA9",  // U+2069 pop directional isolate
    };
    std::string expected;
    for (const char* character : directional) {
        stream << std::string("a") + character + "b\n";
        expected += "a" + replacement + "b\n";
    }
    const std::string kept = "\xD7\x90\xE2\x80\x8D\xE2\x80\xAF.txt\n";  // U+05D0, U+200D, U+202F
    stream << kept;
    stream.flush();
    EXPECT_EQ(expected + kept, received());
}

// While the guard lives, what is written shows its controls and directional
// characters escaped, wrapped or not, at a terminal and redirected alike;
// line feed and tab lay the text out. Afterwards text goes as before.
TEST(InvisibleShown, EscapesWhatIsWrittenWhileItLives) {
    for (const bool atTerminal : {true, false}) {
        RecordingStream stream(atTerminal, 0);
        {
            const CliPrintStream::InvisibleShown shown(stream);
            stream << "a\x1b[2Jb\n\tc\xE2\x80\xAE\n";
            {
                const CliPrintStream::InvisibleShown nested(stream);
                stream.wrap_ = false;
                stream << "d\x07";
                stream.wrap_ = true;
            }
            stream.pending_ << "e\x1b";
            stream.hasPending_ = true;
            stream.flushPending();
        }
        stream << "f\x1b";
        EXPECT_EQ(stream.output, "a\\u001B[2Jb\n\tc\\u202E\nd\\u0007e\\u001Bf\x1b") << atTerminal;
    }
}

// A server's text is shown escaped as while the guard lives, and only it:
// the client's pending text before it and what follows it go as they are.
TEST(ServerText, IsShownEscapedAndOnlyIt) {
    for (const bool atTerminal : {true, false}) {
        RecordingStream stream(atTerminal, 0);
        stream.pending_ << "\x1b[1m";
        stream.hasPending_ = true;
        stream << ServerText("a\x1b]0;t\x07\n\tb\xC2\x9B\xE2\x80\xAE") << "c\x1b";
        EXPECT_EQ(stream.output, "\x1b[1ma\\u001B]0;t\\u0007\n\tb\\u009B\\u202Ec\x1b") << atTerminal;
    }
}

TEST_F(Terminal, WriteConsoleWritesUtf16Text) {
    WinUtf8PrintStream stream(slave_);
    const char16_t text[] = u"\x4E2D\xD83D\xDE00!";
    stream.writeConsole(text, 4);
    stream.writeConsole(text, 0);
    EXPECT_EQ("\xE4\xB8\xAD\xF0\x9F\x98\x80!", received());
    EXPECT_EQ(0u, stream.column_);
}

}  // namespace
}  // namespace cli
