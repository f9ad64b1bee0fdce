#include "cliInputStream.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cliPrintStream.h"
#include "client/console/consoleTestStreams.h"
#include "client/console/countedInterrupts.h"
#include "client/console/terminalModeWait.h"
#include "exceptions.h"
#include "platform/console.h"

namespace cli {
namespace {

// Gives the tests a look at the buffers a secret passed through.
class InspectableInput : public WinUtf8InputStream {
public:
    using WinUtf8InputStream::WinUtf8InputStream;
    bool buffersHold(const std::string& secret) const {
        const std::string bytes(byteBuffer_.begin(), byteBuffer_.end());
        if (bytes.find(secret) != std::string::npos) return true;
        for (char16_t u : wideBuffer_) {
            if (u != 0) return true;  // every code unit is wiped after a secret read
        }
        return false;
    }
    std::uint32_t held() const { return held_; }
    std::size_t bufferSize() const { return byteBuffer_.size(); }
};

std::string plainText(SensitiveString& secret) {
    secret.unprotect();
    std::string text = secret.c_str();
    secret.protect();
    return text;
}

class PipeInput : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        read_ = fds[0];
        write_ = fds[1];
    }
    void TearDown() override {
        closeWriter();
        close(read_);
    }
    void feed(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(write_, bytes.data(), bytes.size()));
    }
    void closeWriter() {
        if (write_ >= 0) close(write_);
        write_ = -1;
    }
    int read_ = -1;
    int write_ = -1;
};

TEST_F(PipeInput, LinesEndAtCrLfOrEitherAlone) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;  // read until an empty line at the end
    };
    const Case cases[] = {
        {"a\r\nb\n", {"a", "b", "", ""}},
        {"a\rb\r", {"a", "b", ""}},
        {"a\n\nb", {"a", "", "b", ""}},
        {"a\n\r\nb\r\r", {"a", "", "b", "", ""}},
        {"", {"", ""}},
        {"h\xC3\xA9 \xE4\xB8\xAD\n", {"h\xC3\xA9 \xE4\xB8\xAD", ""}},
        {"bad \xC3(\xFF\n", {"bad \xEF\xBF\xBD(\xEF\xBF\xBD", ""}},  // undecodable bytes become U+FFFD
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(static_cast<ssize_t>(c.input.size()), write(fds[1], c.input.data(), c.input.size()));
        close(fds[1]);
        WinUtf8InputStream input(fds[0]);
        EXPECT_FALSE(input.isConsole());
        for (const std::string& line : c.lines) EXPECT_EQ(line, input.readLine());
        close(fds[0]);
    }
}

TEST_F(PipeInput, CrLfSplitAcrossReadsIsOneLineEnd) {
    WinUtf8InputStream input(read_);
    feed("a\r");
    EXPECT_EQ("a", input.readLine());
    feed("\nb\n");
    closeWriter();
    EXPECT_EQ("b", input.readLine());
    EXPECT_EQ("", input.readLine());
}

TEST_F(PipeInput, LongLinesAndHeldBytes) {
    const std::string longLine(5000, 'x');
    feed(longLine + "\nshort\n" + longLine);
    closeWriter();
    InspectableInput input(read_);
    EXPECT_EQ(longLine, input.readLine());
    EXPECT_GT(input.held(), 0u);  // what was read after the line stays held for the next calls
    EXPECT_EQ("short", input.readLine());
    EXPECT_EQ(longLine, input.readLine());
    EXPECT_EQ("", input.readLine());
}

// An answer of many megabytes is refused once the limit is read, with the
// buffer never grown past it and what was held of the line wiped; a line
// just under the limit is still an answer.
TEST(LongAnswer, IsRefusedAtTheLimitWithoutHoldingTheRest) {
    const std::size_t limit = WinUtf8InputStream::maxLineBytes;
    struct Case {
        std::size_t length;
        bool secret;
        bool refused;
    } const cases[] = {
        {limit - 1, false, false},
        {limit - 1, true, false},
        {8 * limit, false, true},
        {8 * limit, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.secret ? " secret" : " plain"));
        char path[] = "/tmp/halv-answer-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::unlink(path);
        const std::string line(c.length, 'q');
        ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(fd, line.data(), line.size()));
        ASSERT_EQ(1, ::write(fd, "\n", 1));
        ASSERT_EQ(0, ::lseek(fd, 0, SEEK_SET));
        InspectableInput input(fd);
        try {
            if (c.secret) {
                SensitiveString secret = input.readPassword();
                EXPECT_EQ(line, plainText(secret));
            } else {
                EXPECT_EQ(line, input.readLine());
            }
            EXPECT_FALSE(c.refused);
        } catch (const ClientException& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::to_string(limit) + " bytes"), std::string::npos) << e.what();
            EXPECT_EQ(input.held(), 0u);
            EXPECT_FALSE(input.buffersHold(std::string(64, 'q')));
        }
        EXPECT_LE(input.bufferSize(), limit);
        ::close(fd);
    }
}

TEST_F(PipeInput, ReadFailureNamesTheErrorNumber) {
    WinUtf8InputStream input(write_);  // the write end cannot be read: EBADF
    try {
        input.readLine();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("ReadFile failed: " + std::to_string(EBADF), e.what());
    }
}

TEST_F(PipeInput, PasswordIsTakenAndItsBuffersWiped) {
    feed("s3cr\xC3\xA9t\r\nnext\n");
    closeWriter();
    InspectableInput input(read_);
    SensitiveString secret = input.readPassword();
    EXPECT_EQ("s3cr\xC3\xA9t", plainText(secret));
    EXPECT_FALSE(input.buffersHold("s3cr"));
    EXPECT_EQ("next", input.readLine());
    SensitiveString empty = input.readPassword();
    EXPECT_EQ("", plainText(empty));
}

// ---- on a pseudo-terminal ----

class TerminalInput : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, openpty(&master_, &slave_, nullptr, nullptr, nullptr)); }
    void TearDown() override {
        close(slave_);
        if (master_ >= 0) close(master_);
    }
    // Types `text` as a paste does, the last `kept` bytes of it meant for
    // after the question, and waits for `reader`. False when the reader
    // failed in a way that would leave the test waiting: it ended before
    // the terminal took all of `text`, or it read into those last bytes (it
    // missed the end of its answer and would wait for input that never
    // comes). The bound is what was typed, not a time.
    template <typename Reader>
    bool typeForReader(const std::string& text, std::size_t kept, Reader& reader) {
        const auto ended = [&reader](std::chrono::milliseconds wait) {
            return reader.wait_for(wait) == std::future_status::ready;
        };
        constexpr int pollMilliseconds = 100;
        const int flags = fcntl(master_, F_GETFL);
        EXPECT_EQ(0, fcntl(master_, F_SETFL, flags | O_NONBLOCK));
        std::size_t written = 0;
        while (written < text.size() && !ended(std::chrono::milliseconds(0))) {
            struct pollfd ready = {master_, POLLOUT, 0};
            if (poll(&ready, 1, pollMilliseconds) <= 0) continue;
            const ssize_t n = write(master_, text.data() + written, text.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(0, fcntl(master_, F_SETFL, flags));
        if (written < text.size()) return false;
        // The reader reads its answer a byte at a time, so what follows the
        // answer stays queued at the terminal until the reader has ended.
        while (!ended(std::chrono::milliseconds(pollMilliseconds))) {
            int queued = 0;
            EXPECT_EQ(0, ioctl(slave_, FIONREAD, &queued));
            if (static_cast<std::size_t>(queued) < kept) return false;
        }
        return true;
    }
    // Hangs the terminal up (its master side closed): a read waiting there
    // ends.
    void hangUp() {
        close(master_);
        master_ = -1;
    }
    bool echoOn() {
        struct termios mode;
        EXPECT_EQ(0, tcgetattr(slave_, &mode));
        return (mode.c_lflag & ECHO) != 0;
    }
    // Waits until the terminal's echo flag has the wanted state.
    bool waitForEcho(bool wanted) {
        for (int i = 0; i < 500; ++i) {
            if (echoOn() == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    void type(const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(master_, text.data(), text.size()));
    }
    // The hidden answer read for `typed`, typed once the question is asked.
    std::string hiddenAnswer(const std::string& typed) {
        WinUtf8InputStream input(slave_);
        auto reader = std::async(std::launch::async, [&] { return input.readPassword(); });
        EXPECT_TRUE(waitForEcho(false));
        type(typed);
        SensitiveString secret = reader.get();
        return plainText(secret);
    }
    // What the terminal showed (its echo).
    std::string shown() {
        std::string out;
        char buffer[1024];
        for (;;) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) break;
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(TerminalInput, PlainLineIsEchoedAndReturnedWhole) {
    WinUtf8InputStream input(slave_);
    EXPECT_TRUE(input.isConsole());
    const std::string longLine(300, 'q');
    type(longLine + "\n");
    EXPECT_EQ(longLine, input.readLine());
    EXPECT_NE(std::string::npos, shown().find(longLine));
}

TEST_F(TerminalInput, PasswordIsReadWithoutEchoAndEchoComesBack) {
    ASSERT_TRUE(echoOn());
    WinUtf8InputStream input(slave_);
    auto reader = std::async(std::launch::async, [&] { return input.readPassword(); });
    ASSERT_TRUE(waitForEcho(false));
    type("hunter2\n");
    SensitiveString secret = reader.get();
    EXPECT_EQ("hunter2", plainText(secret));
    EXPECT_EQ(std::string::npos, shown().find("hunter2"));
    EXPECT_TRUE(echoOn());
}

// Backspace at the hidden prompt takes back one whole character, whether or
// not the terminal was set to read UTF-8; the terminal's mode comes back.
TEST_F(TerminalInput, PasswordBackspaceErasesAWholeCharacter) {
    struct termios mode;
    ASSERT_EQ(0, tcgetattr(slave_, &mode));
    mode.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
    const std::string cases[][2] = {
        {"p\u00e4\x7fx\n", "px"},
        {"a\U0001F600\x7f\n", "a"},
        {"\u65e5\u672c\x7f\x7f\x7fz\n", "z"},
    };
    WinUtf8InputStream input(slave_);
    for (const auto& c : cases) {
        auto reader = std::async(std::launch::async, [&] { return input.readPassword(); });
        ASSERT_TRUE(waitForEcho(false));
        type(c[0]);
        SensitiveString secret = reader.get();
        EXPECT_EQ(c[1], plainText(secret));
        ASSERT_TRUE(waitForEcho(true));
        struct termios after;
        ASSERT_EQ(0, tcgetattr(slave_, &after));
        EXPECT_EQ(mode.c_iflag, after.c_iflag);
    }
}

// The process's character type locale, set for the scope; the prompt reads
// it on the thread that asks.
class ProcessCodeSet {
public:
    explicit ProcessCodeSet(const char* name) : previous_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~ProcessCodeSet() { std::setlocale(LC_CTYPE, previous_.c_str()); }
    ProcessCodeSet(const ProcessCodeSet&) = delete;
    ProcessCodeSet& operator=(const ProcessCodeSet&) = delete;
    bool ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_ = false;
};

// The keys of a terminal's line mode as `stty` sets them, 0 for one that is
// disabled.
struct SttyKeys {
    cc_t erase;
    cc_t wordErase;
    cc_t kill;
    cc_t literalNext;
    cc_t end;
    cc_t lineEnd;
    cc_t lineEnd2;
    bool iexten;
    // Flow control, its keys Ctrl-S and Ctrl-Q: IXON, and IXANY.
    bool ixon = false;
    bool ixany = false;
};

const SttyKeys sttyDefaults{0x7F, 0x17, 0x15, 0x16, 0x04, 0, 0, true};

// `mode` in line mode without echo, with `keys`.
void setKeys(struct termios& mode, const SttyKeys& keys) {
    mode.c_lflag |= ICANON;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    if (keys.iexten) mode.c_lflag |= IEXTEN;
    mode.c_cc[VERASE] = keys.erase;
    mode.c_cc[VWERASE] = keys.wordErase;
    mode.c_cc[VKILL] = keys.kill;
    mode.c_cc[VLNEXT] = keys.literalNext;
    mode.c_cc[VEOF] = keys.end;
    mode.c_cc[VEOL] = keys.lineEnd;
    mode.c_cc[VEOL2] = keys.lineEnd2;
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXANY);
    if (keys.ixon) mode.c_iflag |= IXON;
    if (keys.ixany) mode.c_iflag |= IXANY;
    mode.c_cc[VSTOP] = 0x13;
    mode.c_cc[VSTART] = 0x11;
}

platform::LineKeys lineKeys(const SttyKeys& keys) {
    struct termios mode {};
    setKeys(mode, keys);
    return platform::lineKeysOf(mode);
}

// What the reads of the terminal's own line mode give for `typed` on a
// pseudo-terminal with `keys` (IUTF8 with `utf8`): each line, the end of the
// input as an empty one; what is not handed over is not read. `stopped`
// tells whether the keys left its output stopped.
std::vector<std::string> kernelLines(const std::string& typed, const SttyKeys& keys, bool utf8, bool& stopped) {
    int master = -1;
    int slave = -1;
    std::vector<std::string> lines;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return lines;
    struct termios mode;
    tcgetattr(slave, &mode);
    setKeys(mode, keys);
    mode.c_iflag &= ~static_cast<tcflag_t>(IUTF8 | ICRNL);
    if (utf8) mode.c_iflag |= IUTF8;
    tcsetattr(slave, TCSANOW, &mode);
    fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // A read that finds nothing at once first waits for what the master
    // wrote to reach the line mode.
    char buffer[8192];
    for (ssize_t n; (n = read(slave, buffer, sizeof buffer)) >= 0;) lines.emplace_back(buffer, n);
    stopped = test::outputStopped(master);
    close(slave);
    close(master);
    return lines;
}

// A terminal's line mode done by the program takes the keys `stty` set,
// where its mode puts them, as the terminal's own does: the erase of a
// character, of a word (what makes no word, then the word), the kill of the
// line, the literal next for any key, the end key that hands over the line
// typed so far without itself (beyond which no key takes back anything) and
// on an empty line ends the input, the line ends; the word erase, the
// literal next and the second line end only with IEXTEN. It erases whole
// characters of the locale's code set where the terminal would erase a byte
// of one, a byte that starts no character alone (the bytes after a lead of
// GB18030 that no bytes can complete are characters of their own), and a
// carriage return that reaches it ends the line as the reader ends it. A
// line end key ends the line as a line feed does, in its place, where the
// terminal's own line mode keeps the key at the line's end (and the reader
// read on past it). The flow keys stop the output and let it run again,
// and are no bytes of the line unless after the literal next.
// Where the terminal's own line mode takes the same characters (one byte
// each, or UTF-8 with IUTF8), it gives what the program gives, and leaves
// the output stopped or running as the program does.
TEST(TypedLineKeys, AreTheTerminalsLineModeByWholeCharacters) {
    SttyKeys noExtensions = sttyDefaults;
    noExtensions.iexten = false;
    SttyKeys moved = sttyDefaults;  // stty erase ^H kill @ eol ! eol2 ^O
    moved.erase = 0x08;
    moved.kill = '@';
    moved.lineEnd = '!';
    moved.lineEnd2 = 0x0F;
    SttyKeys printable = sttyDefaults;  // stty erase '#' kill '@'
    printable.erase = '#';
    printable.kill = '@';
    const SttyKeys disabled{0, 0, 0, 0, 0, 0, 0, true};
    SttyKeys secondLineEnd = sttyDefaults;  // stty eol2 ^O
    secondLineEnd.lineEnd2 = 0x0F;
    SttyKeys secondLineEndNoExtensions = secondLineEnd;  // stty eol2 ^O -iexten
    secondLineEndNoExtensions.iexten = false;
    SttyKeys flow = sttyDefaults;  // stty ixon
    flow.ixon = true;
    SttyKeys anyKey = flow;  // stty ixon ixany
    anyKey.ixany = true;
    struct Case {
        const char* locale;
        SttyKeys keys;
        std::string typed;
        std::vector<std::string> lines;
        bool kernel;           // the terminal's own line mode gives the same
        bool stopped = false;  // the keys leave the output stopped
    };
    const Case cases[] = {
        // The keys a terminal starts with.
        {"C.UTF-8", sttyDefaults, "abcd\x7f\x7f\n", {"ab\n"}, true},
        {"C.UTF-8", sttyDefaults, "junk\x15root\n", {"root\n"}, true},
        {"C.UTF-8", sttyDefaults, "foo bar.. \x17x\n", {"foo x\n"}, true},
        {"C.UTF-8", sttyDefaults, "abc\x16\x7f\n", {"abc\x7f\n"}, true},
        {"C.UTF-8", sttyDefaults, "a\x16\x15\x16\x04\x16\x16\x16\x17\n", {"a\x15\x04\x16\x17\n"}, true},
        {"C.UTF-8", sttyDefaults, "ab\x16\nxy\n", {"ab\nxy\n"}, true},
        {"C.UTF-8", sttyDefaults, "\x7f\x15\x17z\n", {"z\n"}, true},
        {"C.UTF-8", sttyDefaults, "ab\x04\x7fz\n", {"ab", "z\n"}, true},
        {"C.UTF-8", sttyDefaults, "ab\x04xy\x15z\n", {"ab", "z\n"}, true},
        {"C.UTF-8", sttyDefaults, "ab\x04\x04", {"ab", ""}, true},
        {"C.UTF-8", sttyDefaults, "\x04", {""}, true},
        {"C.UTF-8", sttyDefaults, "one\ntwo\nthr", {"one\n", "two\n"}, true},
        {"C.UTF-8", sttyDefaults, "p\u00e4\x7fx\n", {"px\n"}, true},
        {"C.UTF-8", sttyDefaults, "\u65e5\u672c\x7f\n", {"\u65e5\n"}, true},
        {"C.UTF-8", sttyDefaults, "a\xe6\x97\x7f\n", {"a\n"}, true},
        {"C.UTF-8", sttyDefaults, "ab\rxy\n", {"ab\r", "xy\n"}, false},
        // Without IEXTEN the word erase and the literal next are keys no more.
        {"C.UTF-8", noExtensions, "foo bar\x17x\n", {"foo bar\x17x\n"}, true},
        {"C.UTF-8", noExtensions, "a\x16\x7f\n", {"a\n"}, true},
        // Keys `stty` moved elsewhere.
        {"C.UTF-8", moved, "abc\x08\x7f\n", {"ab\x7f\n"}, true},
        {"C.UTF-8", moved, "junk@root\n", {"root\n"}, true},
        {"C.UTF-8", moved, "ab!xy\x08\x08\x08\x08z\x0fw\n", {"ab\n", "z\n", "w\n"}, false},
        {"C.UTF-8", moved, "a\x16@\x16!\n", {"a@!\n"}, true},
        {"C.UTF-8",
         secondLineEnd,
         "a\x0f"
         "b\x16\x0f\n",
         {"a\n", "b\x0f\n"},
         false},
        {"C.UTF-8",
         secondLineEndNoExtensions,
         "a\x0f"
         "b\n",
         {"a\x0f"
          "b\n"},
         true},
        // The flow keys, with IXON.
        {"C.UTF-8",
         flow,
         "ab\x13"
         "c\x11"
         "d\n",
         {"abcd\n"},
         true},
        {"C.UTF-8",
         flow,
         "ab\x13"
         "cd\n",
         {"abcd\n"},
         true,
         true},
        {"C.UTF-8",
         flow,
         "a\x16\x13"
         "b\x16\x11"
         "c\n",
         {"a\x13"
          "b\x11"
          "c\n"},
         true},
        {"C.UTF-8",
         flow,
         "a\x13\x16\x11"
         "b\n",
         {"a\x11"
          "b\n"},
         true,
         true},
        {"C.UTF-8",
         anyKey,
         "ab\x13"
         "cd\n",
         {"abcd\n"},
         true},
        {"C.UTF-8", anyKey, "ab\n\x13", {"ab\n"}, true, true},
        {"C.UTF-8",
         sttyDefaults,
         "a\x13"
         "b\x11\n",
         {"a\x13"
          "b\x11\n"},
         true},
        {"en_US.ISO-8859-1", printable, "ab#c@xy#z\n", {"xz\n"}, true},
        {"en_US.ISO-8859-1", printable, "\xa3\x16#\n", {"\xa3#\n"}, true},
        {"en_US.ISO-8859-1", disabled, "ab\x7f\x15\x17\x16\x04\n", {"ab\x7f\x15\x17\x16\x04\n"}, true},
        // One byte a character.
        {"en_US.ISO-8859-1", sttyDefaults, "secret\xa3\x7f\n", {"secret\n"}, true},
        {"en_US.ISO-8859-1", sttyDefaults, "abc\x16\x7f\n", {"abc\x7f\n"}, true},
        {"en_US.ISO-8859-1", sttyDefaults, "caf\xe9 au\x17\x17x\n", {"x\n"}, false},
        // Several bytes a character, where the terminal's erase takes one.
        {"ja_JP.eucJP", sttyDefaults, "\xc6\xfc\xcb\xdc\x7f\n", {"\xc6\xfc\n"}, false},
        {"ja_JP.eucJP", sttyDefaults, "\xc6\xfc\xcb\x7f\n", {"\xc6\xfc\n"}, false},
        {"ja_JP.eucJP", sttyDefaults, "junk\xc6\xfc\x15root\n", {"root\n"}, false},
        {"ja_JP.eucJP", sttyDefaults, "ab\xc6\xfc \x17z\n", {"z\n"}, false},
        {"ja_JP.eucJP", printable, "\xc6\xfc#\xb8\xec\n", {"\xb8\xec\n"}, false},
        {"zh_CN.GBK", sttyDefaults, "\xc8\xd5\xb1\xbe\x7f\n", {"\xc8\xd5\n"}, false},
        {"zh_CN.GB18030", sttyDefaults, "\xc8\xd5\x95\x32\x82\x36\x7f\n", {"\xc8\xd5\n"}, false},
        {"zh_CN.GB18030", sttyDefaults, "x\x81\x30\x7f\n", {"x\n"}, false},
        {"zh_CN.GB18030", sttyDefaults, "xyz\x81\x30\x41\x7f\x7f\x7fw\n", {"xyzw\n"}, false},
        {"zh_CN.GB18030", sttyDefaults, "xyz\x81\x30\x41\x7fw\n", {"xyz\x81\x30w\n"}, false},
        {"ko_KR.EUC-KR", sttyDefaults, "\xc7\xd1\xb1\xb9\x7f\n", {"\xc7\xd1\n"}, false},
        {"zh_TW.BIG5", sttyDefaults, "\xa4\xe9\xbb\x79\x7f\n", {"\xa4\xe9\n"}, false},
        // A flow key amid the bytes of a character is taken out of them, as
        // the terminal takes it: the character stays whole, and Backspace
        // takes it back whole.
        {"ja_JP.eucJP", flow, "\xbb\x13\xb3\x11\xc5\xc4\n", {"\xbb\xb3\xc5\xc4\n"}, true},
        {"ja_JP.eucJP", flow, "\xbb\x13\xb3\x7f\n", {"\n"}, false, true},
        {"zh_CN.GBK", flow, "\xc9\x11\xbd\xcc\x13\xef\x7f\n", {"\xc9\xbd\n"}, false, true},
        {"zh_CN.GB18030", flow, "\x81\x30\x13\x86\x38\x11\n", {"\x81\x30\x86\x38\n"}, true},
        {"zh_CN.GB18030", anyKey, "\x81\x13\x30\x86\x38\x7f\n", {"\n"}, false},
        {"ko_KR.EUC-KR", flow, "\xc7\x13\xd1\x11\n", {"\xc7\xd1\n"}, true},
        {"zh_TW.BIG5", flow, "\xa4\x13\x73\x11\n", {"\xa4\x73\n"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + testing::PrintToString(c.typed));
        const ProcessCodeSet codeSet(c.locale);
        ASSERT_TRUE(codeSet.ok()) << "no locale " << c.locale;
        bool stopped = !c.stopped;
        EXPECT_EQ(platform::typedLines(c.typed, lineKeys(c.keys), &stopped), c.lines);
        EXPECT_EQ(stopped, c.stopped);
        if (c.kernel) {
            stopped = !c.stopped;
            EXPECT_EQ(kernelLines(c.typed, c.keys, std::string(c.locale) == "C.UTF-8", stopped), c.lines);
            EXPECT_EQ(stopped, c.stopped);
        }
    }
}

// The hidden prompt's Backspace takes back one character of the input's code
// set: a whole UTF-8 sequence when the input is read as UTF-8, one byte in a
// code set of one byte a character, where the pound sign (0xA3) would else be
// taken for the end of the character before it and go with it, the whole
// character in a code set of several bytes a character (EUC-JP, GBK,
// GB18030, EUC-KR, Big5), where the terminal would take back one byte, and
// the bytes of one cut short. Ctrl-W there takes back what is no word and
// then the word, whole characters too, and Ctrl-U the line; Ctrl-V takes the
// next key as it is. The terminal's line mode is off while the answer is
// read, and its own setting comes back afterwards, whichever it was.
TEST_F(TerminalInput, PasswordBackspaceErasesOneCharacterOfTheInputsCodeSet) {
    struct Case {
        const char* locale;
        std::string typed;
        std::string password;
    };
    const Case cases[] = {
        {"en_US.ISO-8859-1", "secret\xA3\x7f\n", "secret"},
        {"en_US.ISO-8859-1", "secr\xE9\x7ft\xA3\n", "secrt\u00a3"},
        {"en_US.ISO-8859-1", "abc\x16\x7f\n", "abc\x7f"},
        {"en_US.ISO-8859-1", "junk\x15s3cr3t\n", "s3cr3t"},
        {"C.UTF-8", "secret\u00a3\x7f\n", "secret"},
        {"C.UTF-8", "abc\x16\x7f\n", "abc\x7f"},
        {"C.UTF-8", "junk\u00e9\x15s3cr3t\n", "s3cr3t"},
        {"C", "p\u00e4\x7fx\n", "px"},
        {"ja_JP.eucJP", "\xc6\xfc\xcb\xdc\xb8\xec\n", "\u65e5\u672c\u8a9e"},
        {"ja_JP.eucJP", "\xc6\xfc\xcb\xdc\xb8\xec\x7f\n", "\u65e5\u672c"},
        {"ja_JP.eucJP", "\xc8\xeb\xcc\xa9\xb8\xec\x7f\x7fx\n", "\u79d8x"},
        {"ja_JP.eucJP", "\xc6\xfc\xcb\x7f\n", "\u65e5"},
        {"ja_JP.eucJP", "x \xa4\xdf\x17\n", "x "},
        {"ja_JP.eucJP", "ab\xc6\xfc \x17z\n", "z"},
        {"ja_JP.eucJP", "\xc6\xfc\x15\xb8\xec\n", "\u8a9e"},
        {"zh_CN.GBK", "\xc8\xd5\xb1\xbe\x7f\n", "\u65e5"},
        {"zh_CN.GB18030", "\xc8\xd5\x95\x32\x82\x36\x7f\n", "\u65e5"},
        {"zh_CN.GB18030",
         "\x95\x32\x82\x36"
         "a\x7f\n",
         "\U00020000"},
        // The bytes after a lead that no bytes complete are characters.
        {"zh_CN.GB18030", "xyz\x81\x30\x41\x7f\x7f\x7fw\n", "xyzw"},
        {"ko_KR.EUC-KR", "\xc7\xd1\xb1\xb9\x7f\n", "\ud55c"},
        // The second byte of U+8A9E is "y".
        {"zh_TW.BIG5", "\xa4\xe9\xbb\x79\x7f\n", "\u65e5"},
    };
    for (const bool terminalUtf8 : {false, true}) {
        struct termios mode;
        ASSERT_EQ(0, tcgetattr(slave_, &mode));
        if (terminalUtf8) {
            mode.c_iflag |= IUTF8;
        } else {
            mode.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
        }
        ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.locale) + (terminalUtf8 ? ", terminal set to UTF-8" : ""));
            const ProcessCodeSet codeSet(c.locale);
            ASSERT_TRUE(codeSet.ok()) << "no locale " << c.locale;
            WinUtf8InputStream input(slave_);
            auto reader = std::async(std::launch::async, [&] { return input.readPassword(); });
            ASSERT_TRUE(waitForEcho(false));
            // The terminal's line end mapping is kept, its flow keys the
            // reader's once it asks.
            EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
            struct termios hidden;
            ASSERT_EQ(0, tcgetattr(slave_, &hidden));
            EXPECT_EQ(hidden.c_lflag & ICANON, 0u);
            EXPECT_EQ(hidden.c_iflag, mode.c_iflag & ~static_cast<tcflag_t>(IXON));
            type(c.typed);
            SensitiveString secret = reader.get();
            EXPECT_EQ(c.password, plainText(secret));
            ASSERT_TRUE(waitForEcho(true));
            struct termios after;
            ASSERT_EQ(0, tcgetattr(slave_, &after));
            EXPECT_EQ(mode.c_iflag, after.c_iflag);
        }
    }
}

// The hidden prompt takes the keys where the terminal's mode puts them, as
// the terminal's line mode would: an erase and a kill that `stty` moved to
// printable characters, no literal next without IEXTEN, a line end key
// (the second only with IEXTEN) that ends the answer at once and is no
// character of it, unless after the literal next. The mode comes back
// whole.
TEST_F(TerminalInput, AHiddenPromptTakesTheKeysTheTerminalsModeSets) {
    struct termios initial;
    ASSERT_EQ(0, tcgetattr(slave_, &initial));
    struct Case {
        cc_t erase;
        cc_t kill;
        bool iexten;
        std::string typed;
        std::string password;
        cc_t lineEnd = 0;
        cc_t lineEnd2 = 0;
    } const cases[] = {
        {'#', '@', true, "junk@ab#c\n", "ac"},
        {0x08, 0x15, true, "abc\x08\x7f\n", "ab\x7f"},
        {0x7F, 0x15, false, "a\x16\x7fz\x17\n", "az\x17"},
        {0, 0, true, "a\x7f\x15\n", "a\x7f\x15"},
        // Nothing is typed after the line end key: the answer ends there.
        {0x7F, 0x15, true, "secret\x0f", "secret", 0x0F},
        {0x7F, 0x15, true, "secret\x0f", "secret", 0, 0x0F},
        {0x7F, 0x15, true,
         "se\x16\x0f\x7f"
         "cret\x16\x0f\x0f",
         "secret\x0f", 0x0F},
        {0x7F, 0x15, true, "ab!", "ab", '!', 0x0F},
        {0x7F, 0x15, false,
         "a\x0f"
         "b\n",
         "a\x0f"
         "b",
         0, 0x0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.typed));
        struct termios mode = initial;
        mode.c_cc[VERASE] = c.erase;
        mode.c_cc[VKILL] = c.kill;
        mode.c_cc[VEOL] = c.lineEnd;
        mode.c_cc[VEOL2] = c.lineEnd2;
        mode.c_cc[VLNEXT] = 0x16;
        if (!c.iexten) mode.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
        ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
        EXPECT_EQ(c.password, hiddenAnswer(c.typed));
        struct termios after;
        ASSERT_EQ(0, tcgetattr(slave_, &after));
        EXPECT_EQ(after.c_lflag, mode.c_lflag);
        EXPECT_TRUE(std::equal(after.c_cc, after.c_cc + NCCS, mode.c_cc));
    }
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &initial));
}

// The key after the literal next goes into the answer as it is, one the
// terminal takes for a signal or for its flow control too, typed in a write
// after the literal next's, as the terminal's line mode took it: the reader,
// not the terminal, takes those keys while it reads. The terminal's mode
// comes back whole.
TEST_F(TerminalInput, TheKeyAfterTheLiteralNextIsTakenAsItIsSignalAndFlowKeysToo) {
    struct termios mode;
    ASSERT_EQ(0, tcgetattr(slave_, &mode));
    mode.c_lflag |= ISIG | IEXTEN;
    mode.c_iflag |= IXON;
    mode.c_cc[VLNEXT] = 0x16;
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
    for (const char key : {mode.c_cc[VINTR], mode.c_cc[VQUIT], mode.c_cc[VSUSP], mode.c_cc[VSTOP], mode.c_cc[VSTART]}) {
        SCOPED_TRACE(static_cast<int>(key));
        WinUtf8InputStream input(slave_);
        auto reader = std::async(std::launch::async, [&] { return input.readPassword(); });
        ASSERT_TRUE(waitForEcho(false));
        // The signal and flow keys are the reader's once it asks.
        EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
        EXPECT_FALSE(test::signalKeysOn(slave_));
        type("a\x16");
        EXPECT_TRUE(test::waitForInputTaken(slave_));
        type(std::string(1, key) + "b\n");
        SensitiveString secret = reader.get();
        EXPECT_EQ(std::string("a") + key + "b", plainText(secret));
        struct termios after;
        ASSERT_EQ(0, tcgetattr(slave_, &after));
        EXPECT_EQ(after.c_lflag, mode.c_lflag);
        EXPECT_EQ(after.c_iflag, mode.c_iflag);
    }
}

// A signal or flow key typed in the same write as the literal next before
// it, as a paste gives them, is taken as it is too: the terminal's line mode
// took it so, and the reader, not the terminal, acts on the signal and flow
// keys at a hidden question (with IXANY too); the output runs after it.
TEST_F(TerminalInput, ASignalOrFlowKeyAfterTheLiteralNextInOneWriteIsTakenAsItIs) {
    struct termios mode;
    ASSERT_EQ(0, tcgetattr(slave_, &mode));
    const struct termios initial = mode;
    mode.c_lflag |= ISIG | IEXTEN;
    mode.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
    mode.c_iflag |= IXON;
    mode.c_cc[VLNEXT] = 0x16;
    for (const bool ixany : {false, true}) {
        if (ixany) mode.c_iflag |= IXANY;
        ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
        for (const char key :
             {mode.c_cc[VINTR], mode.c_cc[VQUIT], mode.c_cc[VSUSP], mode.c_cc[VSTOP], mode.c_cc[VSTART]}) {
            SCOPED_TRACE(std::to_string(key) + (ixany ? " ixany" : ""));
            EXPECT_EQ(std::string("a") + key + "b",
                      hiddenAnswer(std::string("a\x16") + key + "\x7f\x16" + key + "b\n"));
            EXPECT_FALSE(test::outputStopped(master_));
            struct termios after;
            ASSERT_EQ(0, tcgetattr(slave_, &after));
            EXPECT_EQ(after.c_iflag, mode.c_iflag);
        }
    }
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &initial));
}

// At a hidden question the flow keys typed alone are taken as the
// terminal's flow control took them, and are no part of the answer: the
// stop key holds the output, the start key lets it go again, and so does a
// signal key, and with IXANY any key. The question writes nothing while it
// reads, and the terminal's own output never stops for them: what another
// program writes to the terminal comes at every step, so that no stop can
// outlive a reader killed meanwhile. Without IXON both are keys of the
// answer, as they were. The terminal's mode comes back whole.
TEST_F(TerminalInput, AFlowKeyAloneAtAHiddenQuestionIsNoKeyOfTheAnswerAndStopsNoOutput) {
    struct termios initial;
    ASSERT_EQ(0, tcgetattr(slave_, &initial));
    struct Case {
        const char* name;
        tcflag_t flow;  // IXON, IXANY
        std::vector<test::FlowStep> steps;
        std::string typedLast;  // ends the question
        std::string password;   // "" for none: the input ended
        int interrupts;
    };
    const Case cases[] = {
        {"Ctrl-S, then Ctrl-Q", IXON, {{"a\x13", true}, {"b", true}, {"\x11", false}}, "c\n", "abc", 0},
        {"Ctrl-S twice, then Ctrl-Q", IXON, {{"\x13", true}, {"\x13", true}, {"\x11", false}}, "pw\n", "pw", 0},
        {"Ctrl-Q alone", IXON, {{"a\x11", false}}, "b\n", "ab", 0},
        {"Ctrl-S, then Enter", IXON, {{"ab\x13", true}}, "\n", "ab", 0},
        {"Ctrl-S, then Ctrl-D", IXON, {{"\x13", true}}, "\x04", "", 0},
        {"Ctrl-S, then Ctrl-V Ctrl-Q", IXON, {{"\x13\x16\x11", true}}, "\n", "\x11", 0},
        {"Ctrl-S, then Ctrl-C", IXON, {{"junk\x13", true}, {"\x03", false}}, "pw\n", "pw", 1},
        {"IXANY: Ctrl-S, then a key", IXON | IXANY, {{"a\x13", true}, {"b", false}}, "\n", "ab", 0},
        {"IXANY: Ctrl-S, then Ctrl-V", IXON | IXANY, {{"a\x13", true}, {"\x16", false}}, "\x13\n", "a\x13", 0},
        {"-ixon",
         0,
         {{"a\x13", false}, {"b\x11", false}},
         "\n",
         "a\x13"
         "b\x11",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const struct termios mode = test::withFlowKeys(initial, c.flow);
        ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
        test::CountedInterrupts counted;
        InspectableInput input(slave_);
        auto reader = std::async(std::launch::async, [&] { return input.readPassword(); });
        ASSERT_TRUE(waitForEcho(false));
        if (c.flow != 0) {
            EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
        }
        // The reader reads on while its output is held.
        test::typeFlowSteps(master_, slave_, c.steps, [&reader](const test::FlowStep&) {
            EXPECT_EQ(reader.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        });
        type(c.typedLast);
        SensitiveString secret = reader.get();
        EXPECT_EQ(c.password, plainText(secret));
        EXPECT_EQ(input.atEnd(), c.password.empty());
        EXPECT_EQ(counted.count(), c.interrupts);
        // No stop is left in force: what is written now reaches the master.
        test::expectModeBackAndOutputRunning(master_, slave_, mode);
        shown();
    }
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &initial));
}

// The interrupt key at a hidden question does what the terminal's line mode
// did: the signal is sent (here to the test itself, whose terminal the
// pseudo-terminal is not), and the line typed before it is dropped, or kept
// with NOFLSH, while what was typed after it stays; a process that lives on
// reads on. A disabled key, or one without
// ISIG, is a byte of the answer.
TEST_F(TerminalInput, TheInterruptKeyAtAHiddenQuestionSignalsAndDropsTheLineAsTheTerminalDid) {
    struct termios initial;
    ASSERT_EQ(0, tcgetattr(slave_, &initial));
    struct Case {
        tcflag_t on;
        tcflag_t off;
        cc_t interrupt;
        std::string typed;
        std::string password;
        int signals;
    } const cases[] = {
        {ISIG, NOFLSH, 0x03, "junk\x03pw\n", "pw", 1},
        {ISIG | NOFLSH, 0, 0x03, "pw\x03\x03!\n", "pw!", 2},
        {ISIG, NOFLSH, 'q', "aqb\x03\n", "b\x03", 1},
        {ISIG, NOFLSH, _POSIX_VDISABLE,
         "a\x03"
         "b\n",
         "a\x03"
         "b",
         0},
        {0, ISIG, 0x03,
         "a\x03"
         "b\n",
         "a\x03"
         "b",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.typed));
        struct termios mode = initial;
        mode.c_lflag |= c.on;
        mode.c_lflag &= ~c.off;
        mode.c_cc[VINTR] = c.interrupt;
        ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
        test::CountedInterrupts counted;
        EXPECT_EQ(c.password, hiddenAnswer(c.typed));
        EXPECT_EQ(c.signals, counted.count());
        struct termios after;
        ASSERT_EQ(0, tcgetattr(slave_, &after));
        EXPECT_EQ(after.c_lflag, mode.c_lflag);
    }
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &initial));
}

// A hidden answer is read whole however much longer than the terminal's own
// line (4095 bytes) it is, up to the bound; a longer one is refused once its
// line was read to its end, wiped, and what was typed after that line stays
// for the next read, as the lines typed ahead of the question after the
// first, which is the answer.
TEST_F(TerminalInput, AHiddenAnswerIsReadWholeUpToTheBoundAndALongerLineToItsEnd) {
    const std::size_t limit = WinUtf8InputStream::maxLineBytes;
    struct Case {
        std::size_t length;
        bool refused;
    } const cases[] = {
        {5000, false},
        {limit - 1, false},
        {limit + 1, true},
        // What is read of it after the bound is dropped as the buffer fills.
        {2 * limit + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string line(c.length, 'q');
        InspectableInput input(slave_);
        auto reader = std::async(std::launch::async, [&] {
            SensitiveString secret = input.readPassword();
            return plainText(secret);
        });
        ASSERT_TRUE(waitForEcho(false));
        const std::string after = "next\n";
        if (!typeForReader(line + "\n" + after, after.size(), reader)) {
            hangUp();
            reader.wait();
            FAIL() << "the reader ended before the line was typed or read past its end; the terminal hung up";
        }
        if (c.refused) {
            try {
                reader.get();
                ADD_FAILURE() << "not refused";
            } catch (const ClientException& e) {
                EXPECT_NE(std::string(e.what()).find(std::to_string(limit) + " bytes"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(reader.get(), line);
        }
        EXPECT_FALSE(input.buffersHold(std::string(64, 'q')));
        EXPECT_LE(input.bufferSize(), limit);
        ASSERT_TRUE(waitForEcho(true));
        EXPECT_EQ(input.readLine(), "next");
    }

    // Typed before the question was asked: the terminal's own line mode took
    // those keys, and the keys it kept as they are (after the literal next)
    // stay so, while an erase typed after the question takes back what was
    // typed ahead.
    struct termios mode;
    ASSERT_EQ(0, tcgetattr(slave_, &mode));
    mode.c_lflag |= ICANON | IEXTEN;
    mode.c_cc[VERASE] = 0x7F;
    mode.c_cc[VLNEXT] = 0x16;
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
    struct Ahead {
        std::string before;
        std::string after;
        std::string answer;
    } const aheads[] = {
        {"first\nsecond\n", "", "first"},
        {"ab\x16\x7f\x7f\x16\x16\nsecond\n", "", "ab\x16"},
        {"ab\x16\x7f", "\177\177c\nsecond\n", "ac"},
    };
    for (const Ahead& a : aheads) {
        SCOPED_TRACE(testing::PrintToString(a.before));
        type(a.before);
        // The terminal's line mode holds what was typed before the question
        // is asked, a line cut short too (the literal next taken): a poll of
        // the terminal brings it all there.
        struct pollfd typedAhead = {slave_, POLLIN, 0};
        poll(&typedAhead, 1, 0);
        WinUtf8InputStream input(slave_);
        auto reader = std::async(std::launch::async, [&] {
            SensitiveString secret = input.readPassword();
            return plainText(secret);
        });
        if (!a.after.empty()) {
            ASSERT_TRUE(waitForEcho(false));
            type(a.after);
        }
        EXPECT_EQ(reader.get(), a.answer);
        EXPECT_TRUE(echoOn());
        EXPECT_EQ(input.readLine(), "second");
        shown();
    }
}

// A question asked while the terminal's output is stopped (its stop key was
// typed before it) shows its prompt once the start key is typed, as in the
// terminal's line mode: the flow keys stay the terminal's until the prompt
// is written, and are the reader's then.
TEST_F(TerminalInput, AQuestionAskedWhileTheOutputIsStoppedComesWithTheStartKey) {
    type("\x13");
    ASSERT_TRUE(test::waitForOutput(master_, true));
    WinUtf8InputStream input(slave_);
    auto reader = std::async(std::launch::async, [&] {
        SensitiveString secret = input.readPassword([this] { platform::writeAll(slave_, "Secret: ", 8); });
        return plainText(secret);
    });
    ASSERT_TRUE(waitForEcho(false));
    EXPECT_TRUE(test::flowKeysOn(slave_));
    type("\x11");
    EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
    const std::string after = "next\n";
    if (!typeForReader("pw\n" + after, after.size(), reader)) {
        hangUp();
        reader.wait();
        FAIL() << "the reader ended before the line was typed or read past its end; the terminal hung up";
    }
    EXPECT_EQ(reader.get(), "pw");
    EXPECT_NE(shown().find("Secret: "), std::string::npos);
    EXPECT_FALSE(test::outputStopped(master_));
    EXPECT_EQ(input.readLine(), "next");
}

// A terminal that hangs up (the other end closed: an ssh link that drops, a
// window closed) while a hidden answer is typed ends the input: what the end
// key (Ctrl-D) handed over before is the answer, as the terminal's line mode
// handed it over, and what was typed since, with no line end, is no answer
// and is wiped. A line ended before the hang-up is the answer as always.
TEST(TerminalHangUp, HandsOverOnlyWhatTheEndKeyHandedOver) {
    struct Case {
        const char* name;
        std::string typed;
        std::string password;  // "": the input ended before an answer
    } const cases[] = {
        {"half an answer", "hunter2", ""},
        {"nothing typed", "", ""},
        {"half an answer, Ctrl-D", "hunter2\x04", "hunter2"},
        {"Ctrl-D amid the answer", "hun\x04ter2", "hun"},
        {"Ctrl-D, Backspace", "hunter2\x04\x7f\x7f", "hunter2"},
        {"Enter", "hunter2\n", "hunter2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1;
        int slave = -1;
        ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
        InspectableInput input(slave);
        auto reader = std::async(std::launch::async, [&] {
            SensitiveString secret = input.readPassword();
            return plainText(secret);
        });
        ASSERT_TRUE(test::waitForFlowKeysTaken(slave));
        ASSERT_EQ(static_cast<ssize_t>(c.typed.size()), write(master, c.typed.data(), c.typed.size()));
        EXPECT_TRUE(test::waitForInputTaken(slave));
        // The hang-up: the reader reads on, the end of the input then.
        close(master);
        EXPECT_EQ(reader.get(), c.password);
        EXPECT_EQ(input.atEnd(), c.password.empty());
        EXPECT_FALSE(input.buffersHold("ter2"));
        close(slave);
    }
}

// A flow key typed amid the bytes of a character of the locale's code set
// (a slow link, a paste) is taken out of them before they are read as
// characters, as the terminal's flow control took it: the character stays
// whole, in every code set of several bytes a character.
TEST_F(TerminalInput, AFlowKeyAmidACharacterOfAHiddenAnswerSplitsNone) {
    struct termios initial;
    ASSERT_EQ(0, tcgetattr(slave_, &initial));
    const struct termios mode = test::withFlowKeys(initial, IXON);
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &mode));
    struct Case {
        const char* locale;
        std::string typed;
        std::string password;  // in UTF-8
    } const cases[] = {
        {"ja_JP.eucJP", "\xbb\x13\xb3\x11\xc5\x11\xc4\n", "\u5c71\u7530"},
        {"zh_CN.GBK", "\xc9\x13\xbd\x11\xcc\xef\n", "\u5c71\u7530"},
        {"zh_CN.GB18030", "\x81\x30\x13\x86\x38\x11\n", "\u00c0"},
        {"zh_TW.BIG5", "\xa4\x11\x73\n", "\u5c71"},
        {"ko_KR.EUC-KR", "\xc7\x13\xd1\x11\n", "\ud55c"},
        // The normal case: the characters typed with no flow key amid them.
        {"ja_JP.eucJP", "\xbb\xb3\xc5\xc4\n", "\u5c71\u7530"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + testing::PrintToString(c.typed));
        const ProcessCodeSet codeSet(c.locale);
        ASSERT_TRUE(codeSet.ok()) << "no locale " << c.locale;
        EXPECT_EQ(hiddenAnswer(c.typed), c.password);
        EXPECT_FALSE(test::outputStopped(master_));
    }
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &initial));
}

// A question whose terminal hung up before or while it was asked (its prompt,
// the read of its window's size or of its input fails for the hang-up)
// ends as at the end of the input, hidden or not, read in the terminal's
// line mode or by the line editor, and is refused as one whose input ended
// before an answer was typed, whatever more the question then writes to
// that terminal fails; it is no unexpected error.
TEST(TerminalHangUp, AQuestionWhoseTerminalHungUpEndsItsInput) {
    enum class Asked { hidden, lineMode, lineEditor };
    struct Case {
        const char* name;
        Asked asked;
        const char* locale;
        bool promptThere;  // the prompt goes to that terminal, else elsewhere
    } const cases[] = {
        {"hidden", Asked::hidden, "C.UTF-8", true},
        {"hidden, the prompt elsewhere", Asked::hidden, "C.UTF-8", false},
        {"the terminal's line mode", Asked::lineMode, "C.UTF-8", true},
        {"the terminal's line mode, the prompt elsewhere", Asked::lineMode, "C.UTF-8", false},
        {"the line editor", Asked::lineEditor, "ja_JP.eucJP", true},
        {"the line editor, the prompt elsewhere", Asked::lineEditor, "ja_JP.eucJP", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessCodeSet codeSet(c.locale);
        ASSERT_TRUE(codeSet.ok()) << "no locale " << c.locale;
        int master = -1;
        int slave = -1;
        ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
        struct termios mode;
        ASSERT_EQ(0, tcgetattr(slave, &mode));
        mode.c_iflag |= IUTF8;
        ASSERT_EQ(0, tcsetattr(slave, TCSANOW, &mode));
        InspectableInput input(slave);
        WinUtf8PrintStream prompts(slave);
        close(master);
        const auto prompt = [&prompts, &c] {
            if (!c.promptThere) return;
            prompts << "Password: ";
            prompts.flush();
        };
        if (c.asked == Asked::hidden) {
            SensitiveString secret = input.readPassword(prompt);
            EXPECT_TRUE(secret.empty());
        } else {
            EXPECT_EQ(input.readAnswer(prompts, prompt), "");
        }
        EXPECT_TRUE(input.atEnd());
        try {
            refuseUnanswered(input, prompts, "No password was given (-p)", false, c.asked != Asked::hidden);
            ADD_FAILURE() << "not refused";
        } catch (const ClientException& e) {
            EXPECT_STREQ(e.what(), "No password was given (-p): the input ended before an answer was typed.");
        }
        close(slave);
    }
}

// A hidden answer that is no text in the locale's code set, typed or piped,
// gives none, never one with U+FFFD in its place, and is refused naming
// the option and the code set; an answer that is gives itself.
TEST_F(TerminalInput, AHiddenAnswerThatIsNoTextOfTheCodeSetGivesNone) {
    struct Case {
        const char* locale;
        std::string typed;
        std::string password;  // none: refused
        const char* codeSet;
    };
    const Case cases[] = {
        {"ja_JP.eucJP", "\xc6\n", "", "EUC-JP"},
        {"ja_JP.eucJP",
         "\xc6"
         "a\n",
         "", "EUC-JP"},
        {"ja_JP.eucJP", "\xc6\xfc\n", "\u65e5", "EUC-JP"},
        {"zh_CN.GB18030", "\x81\x30\x41\n", "", "GB18030"},
        {"zh_CN.GB18030", "\x81\x30\x81\x30\n", "\u0080", "GB18030"},
        {"C.UTF-8", "\xff\n", "", "UTF-8"},
        {"C.UTF-8", "\u00e9\n", "\u00e9", "UTF-8"},
    };
    for (const bool piped : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.locale) + " " + testing::PrintToString(c.typed) + (piped ? " piped" : ""));
            const ProcessCodeSet codeSet(c.locale);
            ASSERT_TRUE(codeSet.ok()) << "no locale " << c.locale;
            int fds[2];
            ASSERT_EQ(0, pipe(fds));
            WinUtf8InputStream input(piped ? fds[0] : slave_);
            auto reader = std::async(std::launch::async, [&] { return input.readPassword(); });
            if (piped) {
                ASSERT_EQ(static_cast<ssize_t>(c.typed.size()), write(fds[1], c.typed.data(), c.typed.size()));
            } else {
                ASSERT_TRUE(waitForEcho(false));
                type(c.typed);
            }
            SensitiveString secret = reader.get();
            close(fds[0]);
            close(fds[1]);
            EXPECT_EQ(c.password, plainText(secret));
            const bool refused = c.password.empty();
            EXPECT_EQ(input.undecodable(), refused);
            EXPECT_EQ(isUnanswered(input, secret.empty()), refused);
            if (!refused) continue;
            test::RecordingStream prompts(!piped, 0);
            try {
                refuseUnanswered(input, prompts, "No value was given for -secretSecure", false, false);
                ADD_FAILURE() << "not refused";
            } catch (const ClientException& e) {
                EXPECT_EQ(std::string(e.what()), std::string("No value was given for -secretSecure: the answer is "
                                                             "not text in the locale's code set (") +
                                                     c.codeSet + ").");
            }
            if (!piped) {
                ASSERT_TRUE(waitForEcho(true));
            }
        }
    }
}

// A stop in a hidden read drops what was typed of the line: once the run goes
// on, the terminal has the prompt's mode again, the question is asked again
// and the answer is what is typed after it, whatever the terminal kept.
// The question is asked again only once its mode is back (the echo off,
// what was typed before dropped): an answer typed as soon as the prompt
// shows is neither echoed nor dropped.
TEST_F(TerminalInput, AHiddenPromptAsksAgainAfterAStop) {
    WinUtf8InputStream input(slave_);
    std::atomic<int> asked{0};
    std::atomic<int> askedWithEcho{0};
    const auto prompt = [&] {
        if (echoOn()) ++askedWithEcho;
        // Typed at once, as a user who knows the question does.
        if (++asked == 2) type("whole\n");
    };
    auto reader = std::async(std::launch::async, [&] { return input.readPassword(prompt); });
    ASSERT_TRUE(waitForEcho(false));
    // What a stop does; half an answer typed meanwhile, which the terminal
    // (in the mode it had) keeps and shows.
    platform::EchoOffGuard::giveBack();
    EXPECT_TRUE(echoOn());
    type("half");
    for (std::string echoed; echoed.find("half") == std::string::npos;) echoed += shown();
    // What the continuation does.
    platform::EchoOffGuard::takeBack();
    EXPECT_FALSE(echoOn());
    SensitiveString secret = reader.get();
    EXPECT_EQ("whole", plainText(secret));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(askedWithEcho, 0);
    EXPECT_EQ(shown().find("whole"), std::string::npos);
    EXPECT_TRUE(echoOn());
}

TEST_F(TerminalInput, EchoIsRestoredWhenTheReadFails) {
    WinUtf8InputStream input(slave_);
    // Nothing typed and the terminal in non-blocking mode: the read fails.
    const int flags = fcntl(slave_, F_GETFL);
    ASSERT_EQ(0, fcntl(slave_, F_SETFL, flags | O_NONBLOCK));
    try {
        input.readPassword();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("ReadConsole failed", e.what());
    }
    EXPECT_TRUE(echoOn());
    ASSERT_EQ(0, fcntl(slave_, F_SETFL, flags));
}

TEST_F(TerminalInput, EchoCanBeRestoredEarlyFromAnotherThread) {
    WinUtf8InputStream input(slave_);
    auto reader = std::async(std::launch::async, [&] { return input.readPassword(); });
    ASSERT_TRUE(waitForEcho(false));
    // What a Ctrl-C observer does while the read still waits.
    platform::EchoOffGuard::restoreNow();
    EXPECT_TRUE(echoOn());
    platform::EchoOffGuard::restoreNow();  // a second call changes nothing
    type("x\n");
    SensitiveString secret = reader.get();
    EXPECT_EQ("x", plainText(secret));
    EXPECT_TRUE(echoOn());
}

}  // namespace
}  // namespace cli
