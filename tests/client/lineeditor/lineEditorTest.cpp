// The interactive line editor driven through a pseudo-terminal: keys are
// written to the master side, the editor reads and echoes on the slave side.
#include "lineEditor.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <wchar.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cliInputStream.h"
#include "cliPrintStream.h"
#include "client/console/countedInterrupts.h"
#include "client/console/terminalModeWait.h"
#include "client/values/threadLocale.h"
#include "exceptions.h"
#include "parseNodesChoice.h"
#include "parseNodesKeywords.h"
#include "parseNodesValues.h"
#include "platform/terminalKeys.h"
#include "sessionContext.h"
#include "utilsSignal.h"
#include "utilsUnicode.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

class TestInput : public WinUtf8InputStream {
public:
    using WinUtf8InputStream::WinUtf8InputStream;
    std::list<std::u16string>& history() { return history_; }
};

class Handler : public SessionHandler {
public:
    explicit Handler(CliPrintStream& out_) : out(out_) {}
    void printPrompt() override {
        out << "cli> ";
        out.flush();
    }
    CompletionResult complete(const std::string& line) override {
        asked.push_back(line);
        if (fail) throw std::runtime_error("completion failed");
        CompletionResult r;
        r.candidates = candidates;
        return r;
    }
    CliPrintStream& out;
    std::list<std::string> candidates;
    std::vector<std::string> asked;
    bool fail = false;
};

// A small terminal screen: enough of a terminal (auto-wrap with the pending
// wrap of the last column, line feeds, backspace, cursor up, down and column,
// erase to the end of the row and of the screen) to see what the user sees.
// It lays text out as terminals such as tmux do, by the C library's widths in
// a UTF-8 locale: a character of two columns goes to the next row rather than
// start in the last column, and writing over half of one blanks its other
// half; one of none goes onto the cell before the cursor, or onto the last
// column right after a character was written there; one the library cannot
// print (it gives -1) is drawn nowhere. A change of size
// keeps the rows as they are, cut or widened, as a terminal that does not
// rewrap them.
class Screen {
public:
    Screen(int rows, int columns) : width_(columns), height_(rows), cells_(rows, blankRow(columns)) {}

    void feed(const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size();) {
            const unsigned char b = static_cast<unsigned char>(bytes[i]);
            if (b == 0x1B && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                std::size_t j = i + 2;
                std::string parameters;
                while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) parameters += bytes[j++];
                const char final = j < bytes.size() ? bytes[j] : 0;
                const int n = parameters.empty() ? 1 : std::atoi(parameters.c_str());
                control(final, n);
                i = j + 1;
                continue;
            }
            if (b == '\r') {
                column_ = 0;
                pending_ = false;
                ++i;
                continue;
            }
            if (b == '\n') {
                lineFeed();
                pending_ = false;
                ++i;
                continue;
            }
            if (b == '\b') {
                column_ = std::max(0, column_ - 1);
                pending_ = false;
                ++i;
                continue;
            }
            std::size_t length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
            char32_t cp = length == 1 ? b : (b & (0x7F >> length));
            for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            }
            put(cp);
            i += length;
        }
    }

    void resize(int rows, int columns) {
        cells_.resize(static_cast<std::size_t>(rows), blankRow(columns));
        for (Row& row : cells_) row.resize(static_cast<std::size_t>(columns), U" ");
        width_ = columns;
        height_ = rows;
        row_ = std::min(row_, rows - 1);
        column_ = std::min(column_, columns - 1);
        pending_ = false;
    }

    // The row's text in UTF-8, without the blanks at its end.
    std::string row(int r) const {
        std::u32string text;
        for (const std::u32string& cell : cells_[static_cast<std::size_t>(r)]) text += cell;
        while (!text.empty() && text.back() == U' ') text.pop_back();
        std::u16string wide;
        for (char32_t c : text) {
            if (c >= 0x10000) {
                wide += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                wide += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                wide += static_cast<char16_t>(c);
            }
        }
        return utils::toUtf8(wide);
    }

    // The last row that starts with `prompt`.
    int lastPromptRow(const std::string& prompt = "cli> ") const {
        for (int r = height_ - 1; r >= 0; --r) {
            if (row(r).rfind(prompt, 0) == 0) return r;
        }
        return -1;
    }

    int cursorRow() const { return row_; }
    int cursorColumn() const { return column_; }
    int height() const { return height_; }

private:
    // A cell holds a character with its marks, or nothing when it is the
    // right half of a wide character.
    using Row = std::vector<std::u32string>;
    static Row blankRow(int columns) { return Row(static_cast<std::size_t>(columns), U" "); }

    // What the C library gives: -1 for a code point it cannot print.
    static int widthOf(char32_t c) {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        const locale_t previous = uselocale(utf8);
        const int width = wcwidth(static_cast<wchar_t>(c));
        uselocale(previous);
        return width;
    }

    std::u32string& cell(int r, int c) { return cells_[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]; }

    // Blanks the cell and the other half of a wide character it is part of.
    void clearCell(int c) {
        if (cell(row_, c).empty() && c > 0) blank(cell(row_, c - 1));
        if (c + 1 < width_ && cell(row_, c + 1).empty()) blank(cell(row_, c + 1));
        blank(cell(row_, c));
    }
    static void blank(std::u32string& cell) { cell.assign(1, U' '); }

    void control(char final, int n) {
        pending_ = false;
        switch (final) {
        case 'A': row_ = std::max(0, row_ - n); break;
        case 'B': row_ = std::min(height_ - 1, row_ + n); break;
        case 'G': column_ = std::min(width_ - 1, std::max(0, n - 1)); break;
        case 'K':
            for (int c = column_; c < width_; ++c) clearCell(c);
            break;
        case 'J': {
            for (int c = column_; c < width_; ++c) clearCell(c);
            for (int r = row_ + 1; r < height_; ++r) cells_[static_cast<std::size_t>(r)] = blankRow(width_);
            break;
        }
        default: break;  // styles
        }
    }
    void lineFeed() {
        if (row_ == height_ - 1) {
            cells_.erase(cells_.begin());
            cells_.push_back(blankRow(width_));
        } else {
            ++row_;
        }
    }
    void put(char32_t c) {
        const int width = widthOf(c);
        if (width < 0) return;
        if (width == 0) {
            // Onto the character before the cursor.
            int at = pending_ ? column_ : column_ - 1;
            if (at >= 0 && cell(row_, at).empty()) --at;
            if (at >= 0) cell(row_, at) += c;
            return;
        }
        if (pending_ || (width == 2 && column_ == width_ - 1 && width_ > 1)) {
            pending_ = false;
            column_ = 0;
            lineFeed();
        }
        clearCell(column_);
        if (width == 2 && column_ + 1 < width_) clearCell(column_ + 1);
        cell(row_, column_) = std::u32string(1, c);
        if (width == 2 && column_ + 1 < width_) cell(row_, ++column_).clear();
        if (column_ == width_ - 1) {
            pending_ = true;
        } else {
            ++column_;
        }
    }

    int width_;
    int height_;
    std::vector<Row> cells_;
    int row_ = 0;
    int column_ = 0;
    bool pending_ = false;
};

// A pseudo-terminal of 80 columns with the editor's streams on its slave side
// and a reader that collects everything the editor shows.
class PtyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        struct winsize size {};
        size.ws_col = 80;
        size.ws_row = 24;
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &size), 0);
        ASSERT_EQ(tcgetattr(slave_, &initial_), 0);
        in_.reset(new TestInput(slave_));
        out_.reset(new WinUtf8PrintStream(slave_));
        handler_.reset(new Handler(*out_));
        reader_ = std::thread([this] { collect(); });
    }

    void TearDown() override {
        stop_ = true;
        reader_.join();
        handler_.reset();
        out_.reset();
        in_.reset();
        close(slave_);
        close(master_);
    }

    void collect() {
        char buffer[4096];
        while (!stop_) {
            struct pollfd p {};
            p.fd = master_;
            p.events = POLLIN;
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                shown_.append(buffer, static_cast<std::size_t>(n));
            }
            grown_.notify_all();
        }
    }

    // Waits until all that was shown so far satisfies `holds`, looked at again
    // each time more arrives. No clock decides: an editor that never shows it
    // is ended by the test program's own time limit, which names the case.
    template <typename Holds>
    void waitUntil(Holds holds) {
        std::unique_lock<std::mutex> lock(mutex_);
        grown_.wait(lock, [&] { return holds(static_cast<const std::string&>(shown_)); });
    }

    // Waits until `text` has been shown.
    void awaitShown(const std::string& text) { waitFor(text); }

    std::string shown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

    static std::size_t countIn(const std::string& all, const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    std::size_t count(const std::string& text) { return countIn(shown(), text); }
    // The editor's answer to a question (in UTF-8, 64 units at most), read
    // on a thread of its own; returns once its prompt shows.
    std::future<std::string> startAnswer(LineEditor& editor, LineEditor::AnswerEnd& end,
                                         const char* codeSet = "C.UTF-8") {
        const std::size_t prompts = count("cli> ");
        auto result = std::async(std::launch::async, [&editor, &end, codeSet, this] {
            const test::ThreadLocale locale(codeSet);
            return editor.answer(*out_, slave_, *handler_, 64, end);
        });
        waitFor("cli> ", prompts + 1);
        return result;
    }

    // Waits until `text` has been shown `times` times in all.
    void waitFor(const std::string& text, std::size_t times = 1) {
        waitUntil([&](const std::string& all) { return countIn(all, text) >= times; });
    }

    void type(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    // Starts the editor and waits for its prompt, which it prints once the
    // terminal is raw.
    std::future<std::string> start() {
        const std::size_t prompts = count("cli> ");
        auto result =
            std::async(std::launch::async, [this] { return in_->readLineInteractive("\\exit", *out_, *handler_); });
        waitFor("cli> ", prompts + 1);
        return result;
    }

    // Edits one line from `keys` and returns it once all it showed is here.
    std::string edit(const std::string& keys) {
        auto result = start();
        type(keys);
        std::string line = result.get();
        shownWhole();
        return line;
    }

    static constexpr int kRows = 24;

    // Sets the terminal's window to `columns` columns.
    void setColumns(int columns) {
        struct winsize size {};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = kRows;
        ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
    }

    // All that was shown once the editor is waiting or has returned: a mark
    // written to the terminal then arrives after everything the editor wrote.
    // The mark is a style sequence, which the screen passes over.
    std::string shownWhole() {
        const std::string mark = "\x1b[" + std::to_string(++marks_) + "m";
        EXPECT_EQ(write(slave_, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
        awaitShown(mark);
        return shown();
    }

    // A screen of `columns` columns that shows what was written from `from` on.
    Screen screenSince(std::size_t from, int columns) {
        Screen screen(kRows, columns);
        screen.feed(shown().substr(from));
        return screen;
    }

    // Waits until a screen of `columns` columns fed what was written from
    // `from` on shows what `holds` looks for.
    template <typename Holds>
    void waitForScreen(std::size_t from, int columns, Holds holds) {
        waitUntil([&](const std::string& all) {
            Screen screen(kRows, columns);
            screen.feed(all.substr(from));
            return holds(static_cast<const Screen&>(screen));
        });
    }

    // Ends the line of an editor that still runs when the scope is left, as a
    // test that failed half way does, so that waiting for it ends: Ctrl-D
    // twice leaves a search and the line, and is the end of the input on a
    // terminal that got its line mode back.
    class LineEnder {
    public:
        LineEnder(PtyFixture& fixture, std::future<std::string>& result) : fixture_(fixture), result_(result) {}
        ~LineEnder() {
            if (!result_.valid() || result_.wait_for(0s) == std::future_status::ready) return;
            fixture_.type("\x04\x04");
            result_.wait();
        }
        LineEnder(const LineEnder&) = delete;
        LineEnder& operator=(const LineEnder&) = delete;

    private:
        PtyFixture& fixture_;
        std::future<std::string>& result_;
    };

    int marks_ = 1000;
    int master_ = -1;
    int slave_ = -1;
    struct termios initial_ {};
    std::unique_ptr<TestInput> in_;
    std::unique_ptr<WinUtf8PrintStream> out_;
    std::unique_ptr<Handler> handler_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable grown_;
    std::string shown_;
};

const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";
const std::string kRight = "\x1b[C";
const std::string kLeft = "\x1b[D";
const std::string kHome = "\x1b[H";
const std::string kDelete = "\x1b[3~";

TEST_F(PtyFixture, EditingKeys) {
    const std::string cases[][2] = {
        {"show\r", "show"},
        {"ac" + kLeft + "b\r", "abc"},
        {"xabc" + kHome + kDelete + "\r", "abc"},
        {"abcd\x7f\x08\r", "ab"},
        {"one two  \x17\r", "one "},
        {"one\x01>\x05<\r", ">one<"},
        {"q" + kLeft + kLeft + kRight + kRight + "r\r", "qr"},
    };
    for (const auto& c : cases) EXPECT_EQ(edit(c[0]), c[1]);
    EXPECT_NE(shown().find("\x1b["), std::string::npos);  // the cursor was moved
}

TEST_F(PtyFixture, TheScreenShowsTheEditedLine) {
    const std::string longText(100, 'x');
    const std::string cases[][3] = {
        {"ac" + kLeft + "b\r", "abc", "cli> abc"},
        {"abcd\x7f\x7f\r", "ab", "cli> ab"},
        {"one two\x17\r", "one ", "cli> one"},
        {"xabc" + kHome + kDelete + "\r", "abc", "cli> abc"},
        {"longer line\r", "longer line", "cli> longer line"},
        {"s\r", "s", "cli> s"},
        {kUp + kUp + kDown + "\r", "s", "cli> s"},  // no trace of the longer entry
        {"\x12lon" + kRight + "\r", "longer line", "cli> longer line"},
    };
    Screen screen(24, 80);
    for (const auto& c : cases) {
        EXPECT_EQ(edit(c[0]), c[1]);
        screen = Screen(24, 80);
        screen.feed(shown());
        const int r = screen.lastPromptRow();
        ASSERT_GE(r, 0);
        EXPECT_EQ(screen.row(r), c[2]) << c[1];
    }
    // A line longer than the row: the cursor crosses rows both ways.
    auto result = start();
    type(longText + kHome + "X" + "\x05" + "Y");
    waitForScreen(0, 80, [](const Screen& now) {
        const int last = now.lastPromptRow();
        return last >= 0 && now.row(last + 1) == std::string(26, 'x') + "Y";
    });
    screen = Screen(24, 80);
    screen.feed(shown());
    const int r = screen.lastPromptRow();
    ASSERT_GE(r, 0);
    EXPECT_EQ(screen.row(r), "cli> X" + std::string(74, 'x'));
    EXPECT_EQ(screen.row(r + 1), std::string(26, 'x') + "Y");
    EXPECT_EQ(screen.cursorRow(), r + 1);
    EXPECT_EQ(screen.cursorColumn(), 27);
    // Enter with the cursor on the first row: the line stays whole above the
    // next prompt.
    type(kHome + "\r");
    EXPECT_EQ(result.get(), "X" + longText + "Y");
    EXPECT_EQ(edit("z\r"), "z");
    screen = Screen(24, 80);
    screen.feed(shown());
    EXPECT_EQ(screen.lastPromptRow(), r + 2);
    EXPECT_EQ(screen.row(r + 1), std::string(26, 'x') + "Y");
}

TEST_F(PtyFixture, EscapeClearsTheLineAndEnterOnAnEmptyLinePromptsAgain) {
    const std::size_t from = shown().size();
    auto result = start();
    type("abc");
    waitForScreen(from, 80, [](const Screen& screen) { return screen.row(0) == "cli> abc"; });
    // The Enter goes only once the Esc was taken alone (the line is cleared),
    // so that it is not read as the rest of an escape sequence.
    type("\x1b");
    waitForScreen(from, 80, [](const Screen& screen) { return screen.row(0) == "cli>" && screen.cursorColumn() == 5; });
    type("\r");
    waitFor("cli> ", 2);
    type("d\r");
    EXPECT_EQ(result.get(), "d");
    EXPECT_TRUE(in_->history().size() == 1 && in_->history().back() == u"d");
}

TEST_F(PtyFixture, HistoryUpAndDown) {
    EXPECT_EQ(edit("one\r"), "one");
    EXPECT_EQ(edit("two\r"), "two");
    EXPECT_EQ(edit(kUp + "\r"), "two");
    EXPECT_EQ(edit(kUp + kUp + "\r"), "one");  // moves "one" to the newest place
    EXPECT_EQ(edit(kUp + kUp + kDown + "\r"), "one");
    EXPECT_EQ(edit(kUp + kDown + "x\r"), "x");  // past the newest: an empty line
    EXPECT_EQ(edit(kDown + "y\r"), "y");        // Down right after the start does nothing
    EXPECT_EQ(in_->history(), (std::list<std::u16string>{u"two", u"one", u"x", u"y"}));
}

TEST_F(PtyFixture, CtrlDReturnsTheEndTextWithoutHistory) {
    EXPECT_EQ(edit("partial\x04"), "\\exit");
    EXPECT_TRUE(in_->history().empty());
    waitFor("\\exit");
}

// The line editor's answer to a question is one line of its own: Enter gives
// it, also empty; Ctrl-D ends the input on an empty line only; Tab, Ctrl-R,
// Up and Down do nothing, whatever the handler would complete and the history
// holds, and the line joins no history; a line that would grow past its bound
// ends as too long.
TEST_F(PtyFixture, AnAnswerIsOneLineWithoutCompletionHistoryOrSearch) {
    handler_->candidates = {"completed"};
    std::list<std::u16string> history{u"admin-from-history"};
    struct Case {
        const char* name;
        std::string keys;
        std::size_t maxUnits;
        std::string line;
        LineEditor::AnswerEnd end;
    } const cases[] = {
        {"typed", "admin\r", 64, "admin", LineEditor::AnswerEnd::typed},
        {"Tab, Ctrl-R, Up and Down", "ad\t\x12" + kUp + kDown + "min\r", 64, "admin", LineEditor::AnswerEnd::typed},
        {"erased", "adminx\x7f\r", 64, "admin", LineEditor::AnswerEnd::typed},
        {"Enter alone", "\r", 64, "", LineEditor::AnswerEnd::typed},
        {"Ctrl-D after a word", "ad\x04min\r", 64, "admin", LineEditor::AnswerEnd::typed},
        {"Ctrl-D", "\x04", 64, "", LineEditor::AnswerEnd::ended},
        {"up to the bound", "abcde\r", 5, "abcde", LineEditor::AnswerEnd::typed},
        {"past the bound", "abcdefgh\r", 5, "", LineEditor::AnswerEnd::tooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineEditor editor(slave_, history);
        const std::size_t prompts = count("cli> ");
        LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
        auto result =
            std::async(std::launch::async, [&] { return editor.answer(*out_, slave_, *handler_, c.maxUnits, end); });
        waitFor("cli> ", prompts + 1);
        type(c.keys);
        EXPECT_EQ(result.get(), c.line);
        EXPECT_EQ(end, c.end);
    }
    EXPECT_TRUE(handler_->asked.empty());
    EXPECT_EQ(history, std::list<std::u16string>{u"admin-from-history"});
}

// A refused answer's line is read to its end, also when more of it comes
// after the answer was refused, and nothing of it is left for the next read
// of the terminal; what was typed after the line's end is. A signal key there
// sends its signal, and the terminal's line mode dropped the line with it;
// after the literal next it is a key of the line.
TEST_F(PtyFixture, ARefusedAnswerIsReadToTheEndOfItsLine) {
    std::list<std::u16string> history;
    struct Case {
        const char* name;
        std::string keys;
        int interrupts;
    } const cases[] = {
        {"to its end", "abcdefgh; echo LEFTOVER\rnext\r", 0},
        {"to the end of the input", "abcdefgh\x04\x04next\r", 0},
        {"to a signal key", "abcdefgh\x03next\r", 1},
        {"past a quoted signal key", "abcdefgh\x16\x03; echo LEFTOVER\rnext\r", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::CountedInterrupts counted;
        LineEditor editor(slave_, history);
        const std::size_t prompts = count("cli> ");
        LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
        auto result = std::async(std::launch::async, [&] { return editor.answer(*out_, slave_, *handler_, 5, end); });
        waitFor("cli> ", prompts + 1);
        type(c.keys);
        EXPECT_EQ(result.get(), "");
        EXPECT_EQ(end, LineEditor::AnswerEnd::tooLong);
        EXPECT_EQ(in_->readLine(), "next");
        EXPECT_EQ(counted.count(), c.interrupts);
    }
}

// At a question the keys of the terminal's line mode do what they do there,
// where its mode (as `stty` sets it) puts them, on whole characters: the
// erase, the kill, the word erase (what makes no word, then the word), the
// literal next (the next key goes into the answer as it is, a line end still
// ends it), the end key (on an empty line the end of the input, else it
// hands the line over, and again with nothing typed since it ends the
// input with that line) and the line end keys (the second only with
// IEXTEN), which end the answer as Enter does. Without IEXTEN there is no
// literal next, and Ctrl-W is the editor's own. The terminal keeps its line
// end mapping; its flow keys are the editor's once the prompt shows.
TEST_F(PtyFixture, AnAnswerTakesTheKeysOfTheTerminalsLineMode) {
    struct Keys {
        cc_t erase;
        cc_t kill;
        cc_t end;
        bool iexten;
        cc_t lineEnd = 0;
        cc_t lineEnd2 = 0;
    };
    const Keys defaults{0x7F, 0x15, 0x04, true};
    const Keys lineEnds{0x7F, 0x15, 0x04, true, '!', 0x0F};
    const Keys lineEndsNoExtensions{0x7F, 0x15, 0x04, false, '!', 0x0F};
    struct Case {
        const char* name;
        Keys keys;
        std::string typed;
        std::string line;
        LineEditor::AnswerEnd end;
    } const cases[] = {
        {"kill", defaults, "junk\x15root\r", "root", LineEditor::AnswerEnd::typed},
        {"kill of whole characters", defaults, "\u65e5\u672c\x15\u8a9e\r", "\u8a9e", LineEditor::AnswerEnd::typed},
        {"word erase", defaults, "foo bar.. \x17x\r", "foo x", LineEditor::AnswerEnd::typed},
        {"word erase of whole characters", defaults, "\u65e5 \u672c\u8a9e.\x17\r", "\u65e5 ",
         LineEditor::AnswerEnd::typed},
        {"literal next", defaults, "ab\x16\x7f\x16\x15\x16\x04\r", "ab\x7f\x15\x04", LineEditor::AnswerEnd::typed},
        {"literal next, then Enter", defaults, "ab\x16\r", "ab", LineEditor::AnswerEnd::typed},
        {"the end key after a word", defaults, "ad\x04min\r", "admin", LineEditor::AnswerEnd::typed},
        {"the end key", defaults, "\x04", "", LineEditor::AnswerEnd::ended},
        {"the end key twice after a word", defaults, "ad\x04\x04", "ad", LineEditor::AnswerEnd::typed},
        {"the end key, a key, the end key", defaults, "ad\x04m\x04in\r", "admin", LineEditor::AnswerEnd::typed},
        {"the line end key", lineEnds, "admin!", "admin", LineEditor::AnswerEnd::typed},
        {"the second line end key", lineEnds, "admin\x0f", "admin", LineEditor::AnswerEnd::typed},
        {"line end keys after the literal next", lineEnds, "a\x16!\x16\x0f\r", "a!\x0f", LineEditor::AnswerEnd::typed},
        {"without IEXTEN, the line end key", lineEndsNoExtensions, "ad\x0fmin!", "admin", LineEditor::AnswerEnd::typed},
        {"moved: erase # and kill @", {'#', '@', 0x04, true}, "junk@ab#c\r", "ac", LineEditor::AnswerEnd::typed},
        {"moved: Ctrl-V takes # as it is",
         {'#', '@', 0x04, true},
         "a\x16#\x16@\r",
         "a#@",
         LineEditor::AnswerEnd::typed},
        {"moved: the end key on Ctrl-B", {0x7F, 0x15, 0x02, true}, "\x02", "", LineEditor::AnswerEnd::ended},
        {"disabled: Backspace is the editor's", {0, 0, 0, true}, "abc\x7f\x15\r", "ab", LineEditor::AnswerEnd::typed},
        {"without IEXTEN", {0x7F, 0x15, 0x04, false}, "one t\x16wo\x17\r", "one ", LineEditor::AnswerEnd::typed},
    };
    std::list<std::u16string> history;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct termios mode = initial_;
        mode.c_iflag |= IXON | ICRNL;
        mode.c_cc[VERASE] = c.keys.erase;
        mode.c_cc[VKILL] = c.keys.kill;
        mode.c_cc[VEOF] = c.keys.end;
        mode.c_cc[VWERASE] = 0x17;
        mode.c_cc[VLNEXT] = 0x16;
        mode.c_cc[VEOL] = c.keys.lineEnd;
        mode.c_cc[VEOL2] = c.keys.lineEnd2;
        if (c.keys.iexten) {
            mode.c_lflag |= IEXTEN;
        } else {
            mode.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
        }
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
        LineEditor editor(slave_, history);
        LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
        auto result = startAnswer(editor, end);
        EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
        struct termios editing {};
        ASSERT_EQ(tcgetattr(slave_, &editing), 0);
        EXPECT_EQ(editing.c_iflag & ICRNL, static_cast<tcflag_t>(ICRNL));
        type(c.typed);
        EXPECT_EQ(result.get(), c.line);
        EXPECT_EQ(end, c.end);
    }
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &initial_), 0);
}

// The key after the literal next goes into the answer as it is, one the
// terminal takes for a signal or for its flow control too, typed in a write
// after the literal next's or in the same write, as its line mode took it:
// the editor, not the terminal, takes those keys while it reads. The
// terminal's mode comes back whole and its output runs.
TEST_F(PtyFixture, TheKeyAfterTheLiteralNextIsTakenAsItIsAtAnAnswer) {
    struct termios mode = initial_;
    mode.c_lflag |= ISIG | IEXTEN;
    mode.c_iflag |= IXON | ICRNL;
    mode.c_cc[VLNEXT] = 0x16;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
    std::list<std::u16string> history;
    for (const char key : {mode.c_cc[VINTR], mode.c_cc[VQUIT], mode.c_cc[VSUSP], mode.c_cc[VSTOP], mode.c_cc[VSTART]}) {
        SCOPED_TRACE(static_cast<int>(key));
        LineEditor editor(slave_, history);
        LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
        auto result = startAnswer(editor, end);
        // The signal and flow keys are the editor's while it reads.
        EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
        EXPECT_FALSE(test::signalKeysOn(slave_));
        type("a\x16");
        EXPECT_TRUE(test::waitForInputTaken(slave_));
        type(std::string(1, key) + "b\r");
        EXPECT_EQ(result.get(), std::string("a") + key + "b");
        EXPECT_EQ(end, LineEditor::AnswerEnd::typed);
        // In one write, as a paste gives them.
        auto pasted = startAnswer(editor, end);
        type(std::string("ad\x16") + key + "min\r");
        EXPECT_EQ(pasted.get(), std::string("ad") + key + "min");
        test::expectModeBackAndOutputRunning(master_, slave_, mode);
    }
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &initial_), 0);
}

// A signal key typed right after the literal next, in the same write (a
// paste), is taken as it is too, as the terminal's line mode took it; one
// typed alone sends its signal (here to the test itself, whose terminal the
// pseudo-terminal is not) and the answer goes on, its line kept.
TEST_F(PtyFixture, ASignalKeyAtAnAnswerIsTheEditorsToActOn) {
    struct termios mode = initial_;
    mode.c_lflag |= ISIG | IEXTEN;
    mode.c_cc[VLNEXT] = 0x16;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
    std::list<std::u16string> history;
    const auto answer = [&](const std::string& keys) {
        LineEditor editor(slave_, history);
        LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
        auto result = startAnswer(editor, end);
        type(keys);
        return result.get();
    };
    for (const char key : {mode.c_cc[VINTR], mode.c_cc[VQUIT], mode.c_cc[VSUSP]}) {
        SCOPED_TRACE(static_cast<int>(key));
        EXPECT_EQ(answer(std::string("a\x16") + key + "\x7f\x16" + key + "b\r"), std::string("a") + key + "b");
    }
    const test::CountedInterrupts counted;
    EXPECT_EQ(answer(std::string("ad") + static_cast<char>(mode.c_cc[VINTR]) + "min\r"), "admin");
    EXPECT_EQ(counted.count(), 1);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &initial_), 0);
}

// At a question the flow keys typed alone do what the terminal's flow
// control did, and are no characters of the answer: the stop key holds what
// the editor shows, and the keys typed then wait, nothing shown, until the
// start key, a signal key, or with IXANY any key, lets it go again (a start
// key after the literal next is a character), or until a key that may end
// the answer (a line end, the end key). The terminal's own output never
// stops for them: what is written to it comes at every step, so that no
// stop can outlive an editor killed meanwhile. Without IXON they are the
// editor's keys, which do nothing, as they were.
TEST_F(PtyFixture, AFlowKeyAloneAtAnAnswerHoldsWhatTheEditorShows) {
    struct Case {
        const char* name;
        tcflag_t flow;  // IXON, IXANY
        std::vector<test::FlowStep> steps;
        std::string shownOnceLetGo;  // what the keys held showed once let go
        std::string typedLast;
        std::string line;
        int interrupts;
    };
    const Case cases[] = {
        {"Ctrl-S, then Ctrl-Q", IXON, {{"ad\x13", true}, {"min", true}, {"\x11", false}}, "min", "\r", "admin", 0},
        {"Ctrl-S, Ctrl-V Ctrl-Q, then Ctrl-Q",
         IXON,
         {{"a\x13\x16\x11", true}, {"b\x11", false}},
         "b",
         "\r",
         "a\x11"
         "b",
         0},
        {"Ctrl-S, then Ctrl-C", IXON, {{"ad\x13", true}, {"\x03", false}}, "", "min\r", "admin", 1},
        {"Ctrl-S, then Ctrl-D twice", IXON, {{"ad\x13", true}, {"\x04", false}}, "", "\x04", "ad", 0},
        {"Ctrl-S, then Enter", IXON, {{"ad\x13", true}, {"min", true}}, "", "\r", "admin", 0},
        {"Ctrl-Q alone", IXON, {{"ad\x11", false}}, "", "min\r", "admin", 0},
        {"IXANY: Ctrl-S, then a key", IXON | IXANY, {{"ad\x13", true}, {"m", false}}, "m", "in\r", "admin", 0},
        {"-ixon", 0, {{"ad\x13", false}, {"min\x11", false}}, "", "\r", "admin", 0},
    };
    std::list<std::u16string> history;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const struct termios mode = test::withFlowKeys(initial_, c.flow);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
        const test::CountedInterrupts counted;
        LineEditor editor(slave_, history);
        LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
        auto result = startAnswer(editor, end);
        LineEnder ender(*this, result);
        if (c.flow != 0) {
            EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
        }
        // The keys typed while the output is held wait, and nothing of them
        // shows: a mark written after them comes (the output runs) with
        // nothing typed after the stop key before it.
        std::size_t since = shownWhole().size();
        test::typeFlowSteps(master_, slave_, c.steps, [&](const test::FlowStep& step) {
            EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
            const std::string now = shownWhole();
            // What was shown since, its control sequences (the marks) left out.
            std::string text;
            for (std::size_t at = since; at < now.size(); ++at) {
                if (now[at] != '\x1b') {
                    text += now[at];
                    continue;
                }
                while (at + 1 < now.size() && !(now[at + 1] >= '@' && now[at + 1] <= '~' && now[at + 1] != '[')) ++at;
                ++at;
            }
            const std::string typedHeld = step.typed.substr(step.typed.rfind('\x13') + 1);
            for (const char key : typedHeld) {
                if (key < 'a' || key > 'z') continue;
                EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
            }
            since = now.size();
        });
        if (!c.shownOnceLetGo.empty()) {
            waitForScreen(0, 80, [&c](const Screen& screen) {
                return screen.row(screen.cursorRow()).find(c.shownOnceLetGo) != std::string::npos;
            });
        }
        type(c.typedLast);
        EXPECT_EQ(result.get(), c.line);
        EXPECT_EQ(end, LineEditor::AnswerEnd::typed);
        EXPECT_EQ(counted.count(), c.interrupts);
        test::expectModeBackAndOutputRunning(master_, slave_, mode);
    }
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &initial_), 0);
}

// The keys typed while the editor holds its output reach the reader they
// were typed for, as keys typed ahead without a stop do: a key that may end
// the answer lets the output go, and what was typed after it is left unread
// for what reads the terminal next (here the hidden question that follows),
// typed in one write or each key in a write of its own.
TEST_F(PtyFixture, KeysTypedWhileTheOutputIsHeldAfterTheAnswerAreLeftToTheNextQuestion) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string line;
        std::string next;  // what the next question reads
    } const cases[] = {
        {"in one write", {"admin\x13\rsecret\r\x11"}, "admin", "secret"},
        {"each key its own write", {"admin", "\x13", "\r", "secret", "\r", "\x11"}, "admin", "secret"},
        {"Ctrl-V Enter ends the answer too", {"adm\x13in\x16\rsecret\r"}, "admin", "secret"},
        {"the end key on an empty line", {"\x13\x04secret\r"}, "", "secret"},
        // The normal case: typed ahead with no stop.
        {"typed ahead", {"admin\rsecret\r"}, "admin", "secret"},
    };
    const struct termios mode = test::withFlowKeys(initial_, IXON);
    std::list<std::u16string> history;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
        LineEditor editor(slave_, history);
        LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
        auto result = startAnswer(editor, end);
        EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
        for (const std::string& keys : c.writes) type(keys);
        EXPECT_EQ(result.get(), c.line);
        EXPECT_EQ(end, c.line.empty() ? LineEditor::AnswerEnd::ended : LineEditor::AnswerEnd::typed);
        SensitiveString next = in_->readPassword();
        next.unprotect();
        EXPECT_EQ(std::string(next.c_str()), c.next);
        next.protect();
        test::expectModeBackAndOutputRunning(master_, slave_, mode);
        // What is left of the keys (the start key typed last) is drained.
        ASSERT_EQ(tcflush(slave_, TCIFLUSH), 0);
    }
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &initial_), 0);
}

// A flow key typed amid the bytes of a character of the locale's code set
// (a slow link, a paste) is taken out of them before they are read as a
// character, as the terminal's flow control took it, and acts then: the
// character stays whole in every code set of several bytes a character,
// and with IXANY a byte after the stop key lets the output go again.
TEST_F(PtyFixture, AFlowKeyAmidACharacterOfAnAnswerSplitsNone) {
    struct Case {
        const char* locale;
        tcflag_t flow;
        std::string typed;
        std::string line;  // in UTF-8
    } const cases[] = {
        {"ja_JP.eucJP", IXON, "\xbb\x13\xb3\x11\xc5\x11\xc4\r", "\u5c71\u7530"},
        {"zh_CN.GBK", IXON, "\xc9\x13\xbd\x11\xcc\xef\r", "\u5c71\u7530"},
        {"zh_CN.GB18030", IXON, "\x81\x30\x13\x86\x38\x11\r", "\u00c0"},
        {"zh_TW.BIG5", IXON, "\xa4\x11\x73\r", "\u5c71"},
        {"ko_KR.EUC-KR", IXON, "\xc7\x13\xd1\x11\r", "\ud55c"},
        {"ja_JP.eucJP", IXON | IXANY, "\xbb\x13\xb3\xc5\xc4\r", "\u5c71\u7530"},
        // The normal case: the characters typed with no flow key amid them.
        {"ja_JP.eucJP", IXON, "\xbb\xb3\xc5\xc4\r", "\u5c71\u7530"},
    };
    std::list<std::u16string> history;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + testing::PrintToString(c.typed));
        const struct termios mode = test::withFlowKeys(initial_, c.flow);
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
        LineEditor editor(slave_, history);
        LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
        auto result = startAnswer(editor, end, c.locale);
        EXPECT_TRUE(test::waitForFlowKeysTaken(slave_));
        type(c.typed);
        EXPECT_EQ(result.get(), c.line);
        test::expectModeBackAndOutputRunning(master_, slave_, mode);
    }
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &initial_), 0);
}

// A terminal that hangs up while an answer is typed ends the input: the
// answer is what the end key (Ctrl-D) handed over before, unless it was
// taken back since, as the terminal's line mode handed it over, and what was
// typed with no line end is none; with nothing handed over the input ended.
TEST(LineEditorHangUp, AnAnswerIsWhatTheEndKeyHandedOver) {
    struct Case {
        const char* name;
        std::string typed;
        std::string line;
        LineEditor::AnswerEnd end;
    } const cases[] = {
        {"half a name", "adm", "", LineEditor::AnswerEnd::ended},
        {"nothing typed", "", "", LineEditor::AnswerEnd::ended},
        {"half a name, Ctrl-D", "adm\x04", "adm", LineEditor::AnswerEnd::typed},
        {"Ctrl-D amid the name", "ad\x04min", "ad", LineEditor::AnswerEnd::typed},
        {"Ctrl-D, then taken back", "ad\x04\x7f", "", LineEditor::AnswerEnd::ended},
        {"Enter", "admin\r", "admin", LineEditor::AnswerEnd::typed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int master = -1;
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // What the editor shows is read until the hang-up.
        std::atomic<bool> hangingUp{false};
        std::thread shown([master, &hangingUp] {
            char buffer[256];
            while (!hangingUp) {
                struct pollfd p {};
                p.fd = master;
                p.events = POLLIN;
                if (poll(&p, 1, 20) > 0 && read(master, buffer, sizeof buffer) <= 0) return;
            }
        });
        {
            WinUtf8PrintStream out(slave);
            Handler handler(out);
            std::list<std::u16string> history;
            LineEditor editor(slave, history);
            LineEditor::AnswerEnd end = LineEditor::AnswerEnd::typed;
            auto result = std::async(std::launch::async, [&] {
                const test::ThreadLocale locale("C.UTF-8");
                return editor.answer(out, slave, handler, 64, end);
            });
            EXPECT_TRUE(test::waitForFlowKeysTaken(slave));
            EXPECT_EQ(write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
            EXPECT_TRUE(test::waitForInputTaken(slave));
            // The hang-up: the editor reads on, the end of the input then.
            hangingUp = true;
            shown.join();
            close(master);
            EXPECT_EQ(result.get(), c.line);
            EXPECT_EQ(end, c.end);
        }
        close(slave);
    }
}

// The input stream has the line editor read an answer where the terminal's
// erase takes back bytes (this one's mode does not say its input is UTF-8),
// telling an ended input from an empty answer; with IUTF8 set the terminal's
// own line mode reads it, its keys as they are.
TEST_F(PtyFixture, AnAnswerIsEditedWhereTheTerminalsEraseTakesBackBytes) {
    const auto prompt = [this] {
        *out_ << "Name: ";
        out_->flush();
    };
    const auto answer = [&](const std::string& keys, bool& ended) {
        const std::size_t prompts = count("Name: ");
        auto result = std::async(std::launch::async, [&] { return in_->readAnswer(*out_, prompt); });
        waitFor("Name: ", prompts + 1);
        type(keys);
        std::string line = result.get();
        ended = in_->atEnd();
        return line;
    };
    bool ended = true;
    // A tab is a key the editor does not insert; line mode takes it as typed.
    EXPECT_EQ(answer("ad\tmin\r", ended), "admin");
    EXPECT_FALSE(ended);
    EXPECT_EQ(answer("\x04", ended), "");
    EXPECT_TRUE(ended);
    EXPECT_EQ(answer("\r", ended), "");
    EXPECT_FALSE(ended);
    EXPECT_TRUE(in_->history().empty());

    struct termios mode {};
    ASSERT_EQ(tcgetattr(slave_, &mode), 0);
    mode.c_iflag |= IUTF8;
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &mode), 0);
    EXPECT_EQ(answer("ad\tmin\r", ended), "ad\tmin");
    EXPECT_FALSE(ended);
}

TEST_F(PtyFixture, TabWithOneCandidateCompletesTheLastWord) {
    handler_->candidates = {"show "};
    EXPECT_EQ(edit("volume sh\t\r"), "volume show ");
    ASSERT_EQ(handler_->asked.size(), 1u);
    EXPECT_EQ(handler_->asked[0], "volume sh");
    EXPECT_EQ(count("cli> "), 1u);  // no listing, no new prompt
}

TEST_F(PtyFixture, TabWithSeveralCandidatesListsThemBelowANewPrompt) {
    handler_->candidates = {"create", "credit"};
    auto result = start();
    type("volume c\t");
    waitFor("cli> ", 2);
    EXPECT_NE(shown().find("  create  credit"), std::string::npos) << shown();
    type("\r");
    EXPECT_EQ(result.get(), "volume cre");
    shownWhole();
    Screen screen(24, 80);
    screen.feed(shown());
    const int r = screen.lastPromptRow();
    ASSERT_GE(r, 2);
    EXPECT_EQ(screen.row(r), "cli> volume cre");
    EXPECT_EQ(screen.row(r - 1), "  create  credit");
    EXPECT_EQ(screen.row(r - 2), "cli> volume cre");
    EXPECT_EQ(handler_->asked.back(), "volume c");
}

TEST_F(PtyFixture, TabCandidatesOfSeveralWordsAreListedByTheirLastWord) {
    handler_->candidates = {"vol create", "vol credit"};
    auto result = start();
    type("x v" + kLeft + kRight + "\t");
    waitFor("cli> ", 2);
    type("\r");
    EXPECT_EQ(result.get(), "x vol cre");
    shownWhole();
    Screen screen(24, 80);
    screen.feed(shown());
    const int r = screen.lastPromptRow();
    ASSERT_GE(r, 1);
    EXPECT_EQ(screen.row(r), "cli> x vol cre");
    EXPECT_EQ(screen.row(r - 1), "  create  credit");
    EXPECT_EQ(handler_->asked.back(), "x v");
}

TEST_F(PtyFixture, TabInTheMiddleKeepsTheRestOfTheLine) {
    handler_->candidates = {"show "};
    EXPECT_EQ(edit("volume sh -all" + kLeft + kLeft + kLeft + kLeft + kLeft + "\t\r"), "volume show  -all");
    EXPECT_EQ(handler_->asked.back(), "volume sh");
    handler_->candidates = {};
    EXPECT_EQ(edit("zz\t\r"), "zz");  // nothing to offer: the line stays
}

// A completion is the server's text: the editor echoes a backspace, ESC and
// BEL in it escaped, as every text of the server is shown, never the
// characters themselves nor U+FFFD for them, and counts each escape's columns
// when it moves the cursor, deletes and inserts; the line keeps what came.
TEST_F(PtyFixture, ACompletionsControlsAreEchoedEscaped) {
    handler_->candidates = {"x\by\x1bz\x07 "};
    auto result =
        std::async(std::launch::async, [this] { return in_->readLineInteractive("\\exit", *out_, *handler_); });
    awaitShown("cli> ");
    // Completed, the BEL deleted, "!" typed where it was, "-" typed before
    // the ESC.
    type("vol \t" + kLeft + "\x7f!" + kHome + kRight + kRight + kRight + kRight + kRight + kRight + kRight + "-\r");
    EXPECT_EQ(result.get(), "vol x\by-\x1bz! ");
    EXPECT_EQ(handler_->asked, std::vector<std::string>{"vol "});
    // Everything the editor wrote comes before this.
    const std::string end = "<the editor returned>";
    ASSERT_EQ(write(slave_, end.data(), end.size()), static_cast<ssize_t>(end.size()));
    awaitShown(end);
    const std::string all = shown();
    EXPECT_NE(all.find("x\\u0008y\\u001Bz\\u0007 "), std::string::npos) << all;
    for (const char* raw : {"\b", "\x07", "\xEF\xBF\xBD"}) EXPECT_EQ(all.find(raw), std::string::npos) << all;
    for (std::size_t at = all.find('\x1b'); at != std::string::npos; at = all.find('\x1b', at + 1))
        EXPECT_EQ(all.compare(at, 2, "\x1b["), 0) << "an ESC that is not the editor's own cursor move: " << all;
    Screen screen(24, 80);
    screen.feed(all);
    const int r = screen.lastPromptRow();
    ASSERT_GE(r, 0);
    EXPECT_EQ(screen.row(r), "cli> vol x\\u0008y-\\u001Bz!");
}

TEST_F(PtyFixture, ReverseSearch) {
    for (const char16_t* entry : {u"alpha", u"beta", u"gamma"}) LineEditor::addToHistory(in_->history(), entry);
    // Typing shows the newest match (gamma); each Ctrl+R shows the match at the
    // next index, from the newest.
    EXPECT_EQ(edit("\x12"
                   "a\x12\x12\r"),
              "beta");
    EXPECT_EQ(edit("\x12"
                   "al\r"),
              "alpha");
    EXPECT_NE(shown().find("(reverse-i-search):"), std::string::npos);
    EXPECT_NE(shown().find(":alpha"), std::string::npos);
    // A text that no line holds: Enter returns the text itself.
    EXPECT_EQ(edit("\x12zz\r"), "zz");
    // Right accepts the match into a line that can still be edited.
    EXPECT_EQ(edit("\x12"
                   "bet" +
                   kRight + "!\r"),
              "beta!");
}

TEST_F(PtyFixture, CtrlDLeavesTheSearch) {
    auto result = start();
    type(
        "\x12"
        "q\x04");
    waitFor("cli> ", 2);
    type("\r");
    EXPECT_EQ(result.get(), "q");
}

TEST_F(PtyFixture, TerminalModeIsRestoredAfterAnException) {
    handler_->fail = true;
    auto result = start();
    struct termios during {};
    ASSERT_EQ(tcgetattr(slave_, &during), 0);
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    type("x\t");
    EXPECT_THROW(result.get(), std::runtime_error);
    struct termios after {};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, initial_.c_lflag);
    EXPECT_EQ(after.c_iflag, initial_.c_iflag);
}

TEST_F(PtyFixture, RestoreFromAnotherThreadEndsRawMode) {
    auto result = start();
    platform::RawModeGuard::restoreNow();  // what a Ctrl-C observer does
    struct termios now {};
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag, initial_.c_lflag);
    // The editor still finishes its line; its own restore then changes nothing.
    type("ab\n");
    EXPECT_EQ(result.get(), "ab");
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag, initial_.c_lflag);
}

TEST_F(PtyFixture, UpWalksTheWholeHistoryOfThirtyTwoLines) {
    for (int i = 1; i <= 33; ++i) LineEditor::addToHistory(in_->history(), u"cmd" + utils::toWide(std::to_string(i)));
    ASSERT_EQ(in_->history().size(), 32u);
    std::string keys;
    for (int i = 0; i < 40; ++i) keys += kUp;  // Up stops at the oldest line
    EXPECT_EQ(edit(keys + "\r"), "cmd2");
    // Entering the oldest line again moves it to the newest place.
    EXPECT_EQ(in_->history().back(), u"cmd2");
    EXPECT_EQ(in_->history().front(), u"cmd3");
    EXPECT_EQ(in_->history().size(), 32u);
    EXPECT_EQ(edit(kUp + kUp + "\r"), "cmd33");
}

// The session's completion over a grammar: the words before the cursor and
// whether a new word has begun go to the grammar; duplicates go, and a single
// candidate is offered with a blank after it.
class GrammarHandler : public SessionHandler {
public:
    GrammarHandler(CliPrintStream& out_, ParseNodePtr grammar_) : out(out_), grammar(std::move(grammar_)) {}
    void printPrompt() override {
        out << "cli> ";
        out.flush();
    }
    CompletionResult complete(const std::string& line) override {
        std::vector<std::string> tokens;
        std::string word;
        for (char c : line) {
            if (c == ' ') {
                if (!word.empty()) tokens.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty()) tokens.push_back(word);
        const bool ended = !line.empty() && line.back() == ' ';
        CompletionResult r = grammar->complete(tokens.cbegin(), tokens.cend(), ended);
        std::list<std::string> unique;
        for (const std::string& c : r.candidates) {
            if (std::find(unique.begin(), unique.end(), c) == unique.end()) unique.push_back(c);
        }
        if (unique.size() == 1) unique.front() += " ";
        r.candidates = unique;
        return r;
    }
    CliPrintStream& out;
    ParseNodePtr grammar;
};

TEST_F(PtyFixture, TabCompletesFromTheGrammar) {
    // create -kind {thin | thick} | credit <amount>
    NullOutputSessionContext context;
    class Op : public Operation {
    public:
        void execute() override {}
    };
    class End : public TerminalNode {
    public:
        Operation* getOperation() override { return &op; }
        Op op;
    };
    using Entry = AbstractEnumeratedValue::Entry;
    auto kinds = std::make_shared<AbstractEnumeratedValue>(
        std::vector<Entry>{{"thin", "thin", 1}, {"thick", "thick", 1}}, std::make_shared<End>(), &context);
    auto create = std::make_shared<AbstractKeyword>(
        "create", "", std::make_shared<AbstractFlag>("kind", "", kinds, false, "", true), false, "");
    auto credit = std::make_shared<AbstractKeyword>(
        "credit", "", std::make_shared<AbstractBareArgument>("<amount>", std::make_shared<End>(), &context, 2), false,
        "");
    auto grammar =
        std::make_shared<AbstractChoice>(std::vector<ParseNodePtr>{create, credit}, NullParseNode::instance(), false);
    GrammarHandler handler(*out_, grammar);

    auto result = std::async(std::launch::async, [&] { return in_->readLineInteractive("\\exit", *out_, handler); });
    waitFor("cli> ", 1);
    // Two candidates: their common start, and both listed under a new prompt.
    type("cr\t");
    waitFor("cli> ", 2);
    waitFor("  create  credit");
    // One candidate: the word and a blank.
    type("a\t");
    waitFor("create ");
    type("-k\t");
    waitFor("-kind ");
    // The enumerated words after the flag.
    type("thi\t");
    waitFor("cli> ", 3);
    waitFor("  thin  thick");
    type("n\t");
    waitFor("thin ", 2);  // once in the listing
    type("\r");
    EXPECT_EQ(result.get(), "create -kind thin ");
    shownWhole();
    Screen screen(24, 80);
    screen.feed(shown());
    const int r = screen.lastPromptRow();
    ASSERT_GE(r, 4);
    EXPECT_EQ(screen.row(r), "cli> create -kind thin");
    EXPECT_EQ(screen.row(r - 1), "  thin  thick");
    EXPECT_EQ(screen.row(r - 2), "cli> create -kind thi");
    EXPECT_EQ(screen.row(r - 3), "  create  credit");
    EXPECT_EQ(screen.row(r - 4), "cli> cre");
    // The line parses as completed.
    const std::vector<std::string> tokens = {"create", "-kind", "thin"};
    EXPECT_NE(grammar->parse(tokens.cbegin(), tokens.cend()), nullptr);
}

TEST_F(PtyFixture, CtrlCGivesTheTerminalItsModeBeforeTheProcessEnds) {
    signal::Broker broker;
    auto result = start();
    struct termios now {};
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
    {
        // What the signal thread does on Ctrl-C before the default action.
        std::lock_guard<std::mutex> guard(signal::brokerLock);
        ASSERT_EQ(signal::installedBroker, &broker);
        signal::installedBroker->notifySigint();
    }
    ASSERT_EQ(tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag, initial_.c_lflag);
    EXPECT_EQ(now.c_iflag, initial_.c_iflag);
    type("ab\n");
    EXPECT_EQ(result.get(), "ab");
    // The editor no longer listens once it has returned.
    std::lock_guard<std::mutex> guard(signal::brokerLock);
    broker.notifySigint();
}

// The rows from the last prompt row on, and the cursor's place, of what an
// edit showed: the line's rows, then the cursor at the start of the row
// below them with nothing left after it.
void expectRowsOfLine(const Screen& screen, const std::vector<std::string>& rows, const std::string& what) {
    const int r = screen.lastPromptRow();
    ASSERT_GE(r, 0) << what;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string row = rows[i];
        while (!row.empty() && row.back() == ' ') row.pop_back();
        EXPECT_EQ(screen.row(r + static_cast<int>(i)), row) << what;
    }
    const int below = r + static_cast<int>(rows.size());
    for (int i = below; i < screen.height(); ++i) EXPECT_EQ(screen.row(i), "") << what << ", row " << i;
    EXPECT_EQ(screen.cursorRow(), below) << what;
    EXPECT_EQ(screen.cursorColumn(), 0) << what;
}

// Every editing key acts on a whole character, a code point beyond U+FFFF
// and a letter with its combining marks included, so that the line is what
// the screen shows.
TEST_F(PtyFixture, EditingKeysActOnWholeCharacters) {
    const std::string grin = "\U0001F600";
    const std::string acute = "\u0301";
    const std::string cases[][2] = {
        {"ab" + grin + "\x7f" + "c\r", "abc"},
        {"\"x" + grin + "\"" + kLeft + kLeft + "a\r", "\"xa" + grin + "\""},
        {grin + "z" + kLeft + kLeft + kDelete + "\r", "z"},
        {"cafe" + acute + "\x7f\r", "caf"},
        {"cafe" + acute + kLeft + "x\r", "cafxe" + acute},
        {"e" + acute + "\u0302" + kLeft + kRight + "!\r", "e" + acute + "\u0302!"},
        {"a" + grin + kHome + kRight + kRight + "b\r", "a" + grin + "b"},
        {"one \u65e5" + acute + "\u672c\x17\r", "one "},
        {"x " + grin + acute + "\x17\r", "x "},
    };
    for (const auto& c : cases) {
        const std::size_t from = shown().size();
        EXPECT_EQ(edit(c[0]), c[1]);
        expectRowsOfLine(screenSince(from, 80), {"cli> " + c[1]}, c[1]);
    }
}

// The completion's common start ends between characters.
TEST_F(PtyFixture, CompletionCompletesWholeCharacters) {
    handler_->candidates = {"caf\u00e9", "caf\u00e8"};
    const std::size_t from = shown().size();
    EXPECT_EQ(edit("ca\t\r"), "caf");
    EXPECT_EQ(handler_->asked.back(), "ca");
    const Screen screen = screenSince(from, 80);
    expectRowsOfLine(screen, {"cli> caf"}, "completed");
    EXPECT_EQ(screen.row(screen.lastPromptRow() - 1), "  caf\u00e9  caf\u00e8");
}

// The cursor is placed, the line wrapped and erased by the columns each
// character takes: two for an East Asian wide one or an emoji, which starts
// the next row rather than the last column of a row, none for a combining
// mark, the columns of its escape for a code point the C library cannot
// print; at any width, a line of several rows included.
TEST_F(PtyFixture, TheCursorFollowsTheColumnsOfTheCharacters) {
    const std::string cjk3 = "\u65e5\u672c\u8a9e";  // three wide characters
    const std::string grin = "\U0001F600";
    const std::string query = "volume show -query \"name=" + grin + grin + grin;
    const std::string check = "\u2705";
    const std::string bolt = "\u26A1";  // high voltage sign
    const std::string mixed = "a" + check + "b" + bolt + "c";
    const std::string hexagrams = "volume show -query \"name=\u4dc0\u4dc0";
    // After the prompt's 5 columns, a letter or a wide character then ends
    // on the row's last column.
    const std::string toRowEnd(74, 'x');
    const std::string toRowEndWide(73, 'x');
    struct Case {
        int columns;
        std::string keys;
        std::string line;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {40, cjk3 + "x" + kLeft + kLeft + "y\r", "\u65e5\u672cy\u8a9ex", {"cli> \u65e5\u672cy\u8a9ex"}},
        {40, "cafe\u0301!" + kLeft + kLeft + "\x7f\r", "cae\u0301!", {"cli> cae\u0301!"}},
        // Eight wide characters after the prompt's five columns: the eighth
        // would start in the last column.
        {20,
         cjk3 + cjk3 + "\u65e5\u672c\r",
         cjk3 + cjk3 + "\u65e5\u672c",
         {"cli> " + cjk3 + cjk3 + "\u65e5", "\u672c"}},
        {20,
         cjk3 + cjk3 + "\u65e5\u672c" + kHome + "X\r",
         "X" + cjk3 + cjk3 + "\u65e5\u672c",
         {"cli> X" + cjk3 + cjk3 + "\u65e5", "\u672c"}},
        {20,
         cjk3 + cjk3 + "\u65e5\u672c" + kLeft + "\x7f\r",
         cjk3 + cjk3 + "\u672c",
         {"cli> " + cjk3 + cjk3 + "\u672c"}},
        {20,
         "abcdefghijklmn" + cjk3 + "\x01\x05z\r",
         "abcdefghijklmn" + cjk3 + "z",
         {"cli> abcdefghijklmn", cjk3 + "z"}},
        // Narrow windows: a line of several rows is edited across them.
        {6, "abcdefghij" + kHome + kRight + kRight + kRight + "X\x05\x7f\r", "abcXdefghi", {"cli> a", "bcXdef", "ghi"}},
        {7, "abcdefghij" + kHome + kDelete + "\x05" + kLeft + "\x17\r", "j", {"cli> j"}},
        {10,
         "abcdefghij" + kLeft + kLeft + kLeft + kLeft + kLeft + kLeft + "\x7f\x7f\r",
         "abefghij",
         {"cli> abefg", "hij"}},
        {8, cjk3 + "\r", cjk3, {"cli> \u65e5", "\u672c\u8a9e"}},
        {7, cjk3 + kHome + "x\r", "x" + cjk3, {"cli> x", "\u65e5\u672c\u8a9e"}},
        {9,
         cjk3 + cjk3 + kLeft + kLeft + kLeft + "\x7f\r",
         "\u65e5\u672c\u65e5\u672c\u8a9e",
         {"cli> \u65e5\u672c", "\u65e5\u672c\u8a9e"}},
        // A history entry shown and taken back leaves nothing behind.
        {40, kUp + kDown + "z\r", "z", {"cli> z"}},
        {20, kUp + "\r", cjk3 + cjk3, {"cli> " + cjk3 + cjk3}},
        // Emoji: what is deleted or inserted after Left is what the screen
        // shows before the cursor, on one row and across rows.
        {80, query + "abc\"" + kLeft + kLeft + kLeft + "\x7f\r", query + "bc\"", {"cli> " + query + "bc\""}},
        {80,
         query + kLeft + "x\r",
         "volume show -query \"name=" + grin + grin + "x" + grin,
         {"cli> volume show -query \"name=" + grin + grin + "x" + grin}},
        // Seven columns: the check mark, which would start in the last
        // column, starts the second row. Eight: it ends the first.
        {7, mixed + "\r", mixed, {"cli> a", check + "b" + bolt + "c"}},
        {7, mixed + kLeft + "\x7f\r", "a" + check + "bc", {"cli> a", check + "bc"}},
        {7, mixed + kLeft + kLeft + "\x7f\r", "a" + check + bolt + "c", {"cli> a", check + bolt + "c"}},
        {7, mixed + kLeft + kLeft + kLeft + "\x7f\r", "ab" + bolt + "c", {"cli> ab", bolt + "c"}},
        {7,
         mixed + kLeft + kLeft + kLeft + kLeft + "\x7f\r",
         check + "b" + bolt + "c",
         {"cli> " + check, "b" + bolt + "c"}},
        {7,
         mixed + kLeft + kLeft + kLeft + kLeft + "X\r",
         "aX" + check + "b" + bolt + "c",
         {"cli> aX", check + "b" + bolt + "c"}},
        {7,
         mixed + kLeft + kLeft + kLeft + kLeft + kLeft + "X\r",
         "Xa" + check + "b" + bolt + "c",
         {"cli> Xa", check + "b" + bolt + "c"}},
        {7, mixed + kHome + kDelete + kDelete + "\r", "b" + bolt + "c", {"cli> b", bolt + "c"}},
        {8, mixed + kLeft + "X\r", "a" + check + "b" + bolt + "Xc", {"cli> a" + check, "b" + bolt + "Xc"}},
        {8, mixed + kLeft + kLeft + "X\r", "a" + check + "bX" + bolt + "c", {"cli> a" + check, "bX" + bolt + "c"}},
        {8,
         mixed + kLeft + kLeft + kLeft + "X\r",
         "a" + check + "Xb" + bolt + "c",
         {"cli> a" + check, "Xb" + bolt + "c"}},
        // Where the Unicode data leaves a choice, the columns the C library
        // gives: two for the Yijing hexagrams and the circled numbers on
        // black squares, none for the Hangul vowels and finals of Jamo
        // Extended-B, which join the syllable before them, one for a
        // prepended concatenation mark, a character of its own.
        {80,
         hexagrams + "abc\"" + kLeft + kLeft + kLeft + "\x7f\r",
         "volume show -query \"name=\u4dc0\u4dc0bc\"",
         {"cli> volume show -query \"name=\u4dc0\u4dc0bc\""}},
        {7, "\u3248\u3249\u324a" + kLeft + "x\r", "\u3248\u3249x\u324a", {"cli> \u3248", "\u3249x\u324a"}},
        {80, "\u1100\u1161\ud7b0x" + kLeft + "\x7f\r", "x", {"cli> x"}},
        {80, "\u1100\ud7cb" + kLeft + "y\r", "y\u1100\ud7cb", {"cli> y\u1100\ud7cb"}},
        {80, "a\u0600b" + kLeft + "\x7f\r", "ab", {"cli> ab"}},
        // A character with marks does not end a row it does not fill: it
        // starts the next one, so that a mark typed onto it lands on it
        // where it is drawn.
        {80, toRowEnd + "e\u0301\u0302z\r", toRowEnd + "e\u0301\u0302z", {"cli> " + toRowEnd, "e\u0301\u0302z"}},
        {80, toRowEnd + "ez" + kLeft + "\u0301\r", toRowEnd + "e\u0301z", {"cli> " + toRowEnd, "e\u0301z"}},
        {80, toRowEnd + "e\u0301" + kLeft + "y\r", toRowEnd + "ye\u0301", {"cli> " + toRowEnd + "y", "e\u0301"}},
        {80, toRowEnd + "e\u0301\x7f\r", toRowEnd, {"cli> " + toRowEnd}},
        {80, toRowEnd + "e" + kLeft + "\x7f\r", std::string(73, 'x') + "e", {"cli> " + std::string(73, 'x') + "e"}},
        {80,
         toRowEndWide + "\u65e5\u0301z\r",
         toRowEndWide + "\u65e5\u0301z",
         {"cli> " + toRowEndWide, "\u65e5\u0301z"}},
        {80,
         toRowEndWide + "\u1100\u1161\u11a8\r",
         toRowEndWide + "\u1100\u1161\u11a8",
         {"cli> " + toRowEndWide, "\u1100\u1161\u11a8"}},
        // Code points the C library cannot print, which terminals draw in no
        // column, are shown escaped as other invisible ones are.
        {80, "x\U00050000abc" + kLeft + kLeft + kLeft + "z\r", "x\U00050000zabc", {"cli> x\\U00050000zabc"}},
        {80, "\ud7a3\ud7a4\ud7afq" + kLeft + "\x7f\r", "\ud7a3\ud7a4q", {"cli> \ud7a3\\uD7A4q"}},
    };
    for (const Case& c : cases) {
        in_->history() = {utils::toWide(cjk3 + cjk3)};
        setColumns(c.columns);
        const std::size_t from = shown().size();
        EXPECT_EQ(edit(c.keys), c.line);
        expectRowsOfLine(screenSince(from, c.columns), c.rows, c.line);
    }
}

// A byte that starts no UTF-8 character is U+FFFD, and the byte after it is
// read as the key it is.
TEST_F(PtyFixture, InputThatIsNotUtf8KeepsTheKeysAfterIt) {
    const std::string replacement = "\uFFFD";
    const std::string cases[][2] = {
        {"\"caf\xe9 x\"\r", "\"caf" + replacement + " x\""},
        {"caf\xe9\r", "caf" + replacement},
        {"a\xe9" + kLeft + "b\r", "ab" + replacement},
        {"\xf0\x9f\x98"
         "a\r",
         replacement + "a"},
        {"\xe6\x97"
         "\x7f"
         "b\r",
         "b"},
    };
    for (const auto& c : cases) {
        const std::size_t from = shown().size();
        EXPECT_EQ(edit(c[0]), c[1]);
        expectRowsOfLine(screenSince(from, 80), {"cli> " + c[1]}, c[1]);
    }
}

// After the window changed, the line is shown again at the new width, on a
// row of its own, and the keys place the cursor by that width.
TEST_F(PtyFixture, TheWidthIsReadAgainWhenTheWindowChanges) {
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123";  // 35 columns with the prompt
    auto result = start();
    const LineEnder ender(*this, result);
    type(text);
    waitForScreen(0, 80,
                  [&](const Screen& screen) { return screen.row(0) == "cli> " + text && screen.cursorColumn() == 35; });
    const std::size_t before = shownWhole().size();
    setColumns(20);
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    waitFor("cli> ", 2);
    type(kHome + "X");
    // What the terminal shows: 80 columns until the resize, 20 after it.
    const auto screenOf = [&](const std::string& all) {
        Screen screen(kRows, 80);
        screen.feed(all.substr(0, before));
        screen.resize(kRows, 20);
        screen.feed(all.substr(before));
        return screen;
    };
    const auto screenNow = [&] { return screenOf(shown()); };
    // The row is drawn before the cursor goes back to its place: the wait is
    // for both.
    waitUntil([&](const std::string& all) {
        const Screen now = screenOf(all);
        const int row = now.lastPromptRow();
        return row >= 0 && now.row(row) == "cli> Xabcdefghijklmn" && now.cursorRow() == row && now.cursorColumn() == 6;
    });
    Screen screen = screenNow();
    const int r = screen.lastPromptRow();
    ASSERT_GE(r, 1);
    EXPECT_EQ(screen.row(r), "cli> Xabcdefghijklmn");
    EXPECT_EQ(screen.row(r + 1), "opqrstuvwxyz0123");
    EXPECT_EQ(screen.cursorRow(), r);
    EXPECT_EQ(screen.cursorColumn(), 6);
    type("\r");
    EXPECT_EQ(result.get(), "X" + text);
    shownWhole();
    screen = screenNow();
    EXPECT_EQ(screen.cursorRow(), r + 2);
    EXPECT_EQ(screen.cursorColumn(), 0);
}

// Up, Down, Tab, Enter and Right leave the search with the match as the line
// on the screen; the keys that edit the search text show the match of the
// new text. Whatever runs is what the screen shows last.
TEST_F(PtyFixture, AKeyThatLeavesTheSearchLeavesWhatRunsOnTheScreen) {
    handler_->candidates = {"show -all"};
    const std::string cases[][2] = {
        {"\x12vol\r", "volume -id 2 show"},
        {"\x12vol" + kUp + "\r", "alpha"},
        {"\x12vol" + kLeft + kLeft + kLeft + kRight + "!\r", "volume -id 2 show!"},
        {"\x12vol\t\r", "volume -id 2 show -all"},
        {"\x12vol\x17\r", "status"},
        {"\x12zz\x1b", "status"},
        {"\x12vol" + kHome + kDelete + kDelete + kDelete + "\r", "status"},
        {"\x12\u65e5\u672c\r", "\u65e5\u672c"},
    };
    for (const auto& c : cases) {
        in_->history() = {u"\u65e5\u672c", u"alpha", u"volume -id 2 show", u"status"};
        const std::size_t from = shown().size();
        std::string keys = c[0];
        // A lone Esc is told from a sequence by the pause after it.
        if (keys.back() == '\x1b') {
            auto result = start();
            const LineEnder ender(*this, result);
            type(keys);
            waitForScreen(from, 80, [](const Screen& screen) { return screen.row(0) == "(reverse-i-search)::status"; });
            type("\r");
            EXPECT_EQ(result.get(), c[1]);
            shownWhole();
        } else {
            EXPECT_EQ(edit(keys), c[1]);
        }
        const Screen screen = screenSince(from, 80);
        const int r = screen.lastPromptRow();
        if (r < 0) {
            ADD_FAILURE() << "no prompt shows " << c[1];
            continue;
        }
        EXPECT_EQ(screen.row(r), "cli> " + c[1]);
        EXPECT_EQ(screen.row(r + 1), "") << c[1];
        EXPECT_EQ(screen.lastPromptRow("(reverse-i-search)"), -1) << c[1];
    }
}

// The search takes the rows of a line that wraps from its first row on, and
// a shorter search text or match, or the match taken, leaves no stale rows.
TEST_F(PtyFixture, ReverseSearchOnWrappedLinesLeavesNoStaleRows) {
    setColumns(20);
    const std::string entry = "volume -id 2 show -select name";
    for (const std::string& text : {entry, std::string("status")})
        LineEditor::addToHistory(in_->history(), utils::toWide(text));
    const std::string typed = "abcdefghijklmnopqrstuvwxyz";

    std::size_t from = shown().size();
    auto result = start();
    const LineEnder ender(*this, result);
    type(typed + "\x12");
    // The search prompt on the line's first row, the search text after it.
    waitForScreen(from, 20, [&](const Screen& screen) {
        return screen.row(0) == "(reverse-i-search):a" && screen.row(1) == "bcdefghijklmnopqrstu" &&
               screen.row(2) == "vwxyz" && screen.row(3) == "" && screen.cursorRow() == 2 && screen.cursorColumn() == 5;
    });
    type(std::string(typed.size(), '\x7f') + "vol");
    waitForScreen(from, 20, [&](const Screen& screen) {
        return screen.row(0) == "(reverse-i-search):v" && screen.row(1) == "ol:volume -id 2 show" &&
               screen.row(2) == " -select name" && screen.row(3) == "";
    });
    type("\x7f\x7f\x7f");
    waitForScreen(from, 20, [&](const Screen& screen) {
        return screen.row(0) == "(reverse-i-search)::" && screen.row(1) == "status" && screen.row(2) == "";
    });
    type("\x12\x12");  // the older match, at the same search text
    waitForScreen(from, 20, [&](const Screen& screen) {
        return screen.row(0) == "(reverse-i-search)::" && screen.row(1) == entry.substr(0, 20) &&
               screen.row(2) == entry.substr(20) && screen.row(3) == "";
    });
    type(kRight + "\r");
    EXPECT_EQ(result.get(), entry);
    shownWhole();
    expectRowsOfLine(screenSince(from, 20), {"cli> " + entry.substr(0, 15), entry.substr(15)}, "taken");
}

// Marks typed in the reverse search: onto a letter that would end a row,
// which then starts the next row with its marks and the match after it, and
// onto a letter whose match they change, which is shown.
TEST_F(PtyFixture, MarksTypedInTheSearchAreShownOnTheirLetter) {
    const std::string search = "(reverse-i-search):";
    const std::string toRowEnd(60, 'x');  // after the search's 19 columns
    in_->history() = {u"e\u0301 one", u"e two"};
    std::size_t from = shown().size();
    auto result = start();
    const LineEnder ender(*this, result);
    type("\x12" + toRowEnd + "e\u0301\u0302");
    waitForScreen(from, 80, [&](const Screen& screen) {
        const int row = screen.lastPromptRow(search);
        return row >= 0 && screen.row(row) == search + toRowEnd && screen.row(row + 1) == "e\u0301\u0302:" &&
               screen.cursorRow() == row + 1 && screen.cursorColumn() == 1;
    });
    type("\r");
    EXPECT_EQ(result.get(), toRowEnd + "e\u0301\u0302");

    in_->history() = {u"e\u0301 one", u"e two"};
    from = shownWhole().size();
    auto matched = start();
    const LineEnder matchedEnder(*this, matched);
    type(
        "\x12"
        "e");
    waitForScreen(from, 80, [&](const Screen& screen) { return screen.row(0) == search + "e:e two"; });
    type("\u0301");
    waitForScreen(from, 80, [&](const Screen& screen) {
        return screen.row(0) == search + "e\u0301:e\u0301 one" && screen.cursorColumn() == 20;
    });
    type("\r");
    EXPECT_EQ(matched.get(), "e\u0301 one");
}

// What the signal thread does for a quit, a stop or a continuation.
void notifyTerminal(int signalNumber) {
    std::lock_guard<std::mutex> guard(signal::brokerLock);
    ASSERT_NE(signal::installedBroker, nullptr);
    signal::installedBroker->notifyTerminal(signalNumber);
}

void expectMode(const struct termios& now, const struct termios& wanted, const std::string& what) {
    EXPECT_EQ(now.c_iflag, wanted.c_iflag) << what;
    EXPECT_EQ(now.c_oflag, wanted.c_oflag) << what;
    EXPECT_EQ(now.c_cflag, wanted.c_cflag) << what;
    EXPECT_EQ(now.c_lflag, wanted.c_lflag) << what;
    EXPECT_EQ(std::vector<cc_t>(now.c_cc, now.c_cc + NCCS), std::vector<cc_t>(wanted.c_cc, wanted.c_cc + NCCS)) << what;
}

// Ctrl-C, and a quit alike, end the line before the process ends: the
// shell's prompt comes on a row of its own, not on the abandoned line, and
// the terminal has its mode back.
TEST_F(PtyFixture, CtrlCAndAQuitEndTheLineFirst) {
    setColumns(20);
    signal::Broker broker;
    struct Way {
        const char* name;
        void (*notify)();
    };
    const Way ways[] = {
        {"Ctrl-C",
         [] {
             // What the signal thread does on Ctrl-C before the default action.
             std::lock_guard<std::mutex> guard(signal::brokerLock);
             signal::installedBroker->notifySigint();
         }},
        {"a quit", [] { notifyTerminal(SIGQUIT); }},
    };
    for (const Way& way : ways) {
        const std::size_t from = shown().size();
        auto result = start();
        const LineEnder ender(*this, result);
        type("abcdefghijklmnopqrstuvwxyz" + kLeft + kLeft + kLeft + kLeft + kLeft + kLeft + kLeft + kLeft);
        waitForScreen(from, 20, [](const Screen& screen) {
            return screen.row(1) == "pqrstuvwxyz" && screen.cursorRow() == 1 && screen.cursorColumn() == 3;
        });
        way.notify();
        struct termios now {};
        ASSERT_EQ(tcgetattr(slave_, &now), 0);
        expectMode(now, initial_, way.name);
        shownWhole();
        const Screen screen = screenSince(from, 20);
        EXPECT_EQ(screen.row(0), "cli> abcdefghijklmno") << way.name;
        EXPECT_EQ(screen.row(1), "pqrstuvwxyz") << way.name;
        EXPECT_EQ(screen.cursorRow(), 2) << way.name;
        EXPECT_EQ(screen.cursorColumn(), 0) << way.name;
        type("\n");
        EXPECT_EQ(result.get(), "abcdefghijklmnopqrstuvwxyz") << way.name;
        // The next way's screen starts after all this one showed.
        shownWhole();
    }
}

// A stop gives the terminal the mode it had, the cursor at the end of what is
// shown so that the shell writes below the line; once the process runs again
// the editor takes its mode back and shows the prompt and the line again from
// the row the shell left the cursor on, the cursor where it was in the line.
TEST_F(PtyFixture, AStopGivesTheTerminalBackAndTheLineIsShownAgainAfterIt) {
    setColumns(20);
    signal::Broker broker;
    struct Case {
        const char* name;
        std::string keys;
        // The rows of the line and of the search's match after it, the cursor's
        // row among them and its column, and the column where they end.
        std::vector<std::string> rows;
        int cursorRow;
        int cursorColumn;
        int endColumn;
        std::string line;  // what Enter then returns
    };
    const Case cases[] = {
        {"a line of two rows",
         "abcdefghijklmnopqrstuvwxyz" + kLeft + kLeft,
         {"cli> abcdefghijklmno", "pqrstuvwxyz"},
         1,
         9,
         11,
         "abcdefghijklmnopqrstuvwxyz"},
        {"wide characters", "\u65e5\u672c\u8a9e" + kLeft, {"cli> \u65e5\u672c\u8a9e"}, 0, 9, 11, "\u65e5\u672c\u8a9e"},
        {"the search", "\x12vol", {"(reverse-i-search):v", "ol:volume show"}, 1, 2, 14, "volume show"},
    };
    for (const Case& c : cases) {
        in_->history() = {u"volume show"};
        const std::size_t from = shown().size();
        auto result = start();
        const LineEnder ender(*this, result);
        type(c.keys);
        const int last = static_cast<int>(c.rows.size()) - 1;
        waitForScreen(from, 20, [&](const Screen& screen) {
            return screen.row(last) == c.rows.back() && screen.cursorRow() == c.cursorRow &&
                   screen.cursorColumn() == c.cursorColumn;
        });
        notifyTerminal(SIGTSTP);
        struct termios now {};
        ASSERT_EQ(tcgetattr(slave_, &now), 0);
        expectMode(now, initial_, std::string("stopped in ") + c.name);
        shownWhole();
        Screen screen = screenSince(from, 20);
        EXPECT_EQ(screen.cursorRow(), last) << c.name;
        EXPECT_EQ(screen.cursorColumn(), c.endColumn) << c.name;
        // What a shell writes meanwhile: its report of the stop, and the
        // command that continues the process.
        const std::string report = "\r\n[1]+  Stopped\r\nfg\r\n";
        ASSERT_EQ(write(slave_, report.data(), report.size()), static_cast<ssize_t>(report.size()));
        notifyTerminal(SIGCONT);
        ASSERT_EQ(tcgetattr(slave_, &now), 0);
        EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u) << c.name;
        const int shownAt = last + 3;
        waitForScreen(from, 20, [&](const Screen& shownAgain) {
            for (std::size_t i = 0; i < c.rows.size(); ++i) {
                if (shownAgain.row(shownAt + static_cast<int>(i)) != c.rows[i]) return false;
            }
            return shownAgain.cursorRow() == shownAt + c.cursorRow && shownAgain.cursorColumn() == c.cursorColumn;
        });
        screen = screenSince(from, 20);
        EXPECT_EQ(screen.row(last + 1), "[1]+  Stopped") << c.name;
        EXPECT_EQ(screen.row(shownAt + last + 1), "") << c.name;
        type("\r");
        EXPECT_EQ(result.get(), c.line) << c.name;
        // The next case's screen starts after all this one showed.
        shownWhole();
    }
}

// The width computations of the keys, counted through the width function
// every column count goes through.
std::atomic<std::size_t> widthsMeasured{0};
utils::WidthFunction measuredWidth = nullptr;

int countedWidth(std::uint32_t codePoint) {
    ++widthsMeasured;
    return measuredWidth(codePoint);
}

// A key measures and writes what it changes on the screen, not the line from
// the prompt on, nor the character it changes from its start: the widths
// measured and the bytes shown for a line typed, walked and taken back, and
// for marks typed onto one character, in the middle of a row or at its end,
// in the line or in the reverse search, grow as the line does, not as its
// square.
TEST_F(PtyFixture, AKeysWorkDoesNotGrowWithTheLine) {
    constexpr int kShort = 1000;
    constexpr int kGrowth = 4;
    const auto times = [](const std::string& text, int count) {
        std::string all;
        for (int i = 0; i < count; ++i) all += text;
        return all;
    };
    // `first` (keys that type nothing into the line), `lead` and `after`,
    // the cursor put back before `after`, then `unit` typed n times, then
    // `back` and `forth` n times each, then "z".
    struct Case {
        const char* name;
        std::string first;
        std::string lead;
        std::string after;
        std::string unit;
        std::string back;
        std::string forth;
        bool kept;          // whether what was typed stays in the line
        bool measuresEach;  // whether each key measures a width
    };
    // The prompt takes 5 columns, the search's 19: `lead` ends on the last
    // of the 80.
    const std::string toRowEnd(74, 'x');
    const std::string toRowEndWide(73, 'x');
    const std::string toSearchRowEnd(60, 'x');
    const std::string search = "\x12";
    const Case cases[] = {
        {"typed", "", "", "", "x", "", "", true, true},
        {"wide characters typed", "", "", "", "\u65e5", "", "", true, true},
        {"letters with marks typed", "", "", "", "e\u0301", "", "", true, true},
        {"walked", "", "", "", "x", kLeft, kRight, true, true},
        {"to the start and the end", "", "", "", "x", kHome, "\x05", true, true},
        {"taken back", "", "", "", "x", "\x7f", "", false, true},
        // A mark joins the character before it without changing its columns.
        {"marks on one letter", "", "e", "", "\u0301", "", "", true, false},
        {"marks on one letter in the middle", "", "e", " after", "\u0301", "", "", true, false},
        {"Hangul vowels and finals on one syllable", "", "\u1100", "", "\u1161", "", "", true, false},
        {"marks on a letter that ends a row", "", toRowEnd + "e", "", "\u0301", "", "", true, false},
        {"marks on a wide character that ends a row", "", toRowEndWide + "\u65e5", "", "\u0301", "", "", true, false},
        {"Hangul vowels on a syllable that ends a row", "", toRowEndWide + "\u1100", "", "\u1161", "", "", true, false},
        {"marks typed in the search", search, "e", "", "\u0301", "", "", true, false},
        {"marks typed in the search onto a letter that ends a row", search, toSearchRowEnd + "e", "", "\u0301", "", "",
         true, false},
    };
    setColumns(80);
    measuredWidth = utils::widthFunction;
    struct Restore {
        ~Restore() { utils::widthFunction = measuredWidth; }
    } restore;
    utils::widthFunction = countedWidth;
    for (const Case& c : cases) {
        std::size_t measured[2] = {0, 0};
        std::size_t written[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int n = k == 0 ? kShort : kShort * kGrowth;
            const std::string keys = c.first + c.lead + c.after + times(kLeft, static_cast<int>(c.after.size())) +
                                     times(c.unit, n) + times(c.back, n) + times(c.forth, n) + "z\r";
            // No line of the history matches what the search is given.
            in_->history().clear();
            const std::size_t before = shownWhole().size();
            widthsMeasured = 0;
            EXPECT_EQ(edit(keys), c.lead + (c.kept ? times(c.unit, n) : std::string()) + "z" + c.after) << c.name;
            measured[k] = widthsMeasured;
            written[k] = shown().size() - before;
        }
        EXPECT_GE(measured[0], c.measuresEach ? static_cast<std::size_t>(kShort) : 1u) << c.name;
        EXPECT_LE(measured[1], kGrowth * measured[0]) << c.name << ": " << measured[0] << " then " << measured[1];
        EXPECT_LE(written[1], kGrowth * written[0]) << c.name << ": " << written[0] << " then " << written[1];
    }
}

TEST(LineEditorRules, NonConsoleInputCannotSession) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    WinUtf8InputStream in(fds[0]);
    WinUtf8PrintStream out(fds[1]);
    Handler handler(out);
    try {
        in.readLineInteractive("\\exit", out, handler);
        ADD_FAILURE() << "no error";
    } catch (const SyntaxException& e) {
        EXPECT_EQ(e.code, syntaxErrorCode);
        EXPECT_EQ(e.message.rfind("-session needs a terminal", 0), 0u) << e.message;
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(LineEditorRules, HistoryKeepsThirtyTwoDistinctLines) {
    std::list<std::u16string> history;
    LineEditor::addToHistory(history, u"a");
    LineEditor::addToHistory(history, u"a");
    EXPECT_EQ(history.size(), 1u);
    LineEditor::addToHistory(history, u"b");
    LineEditor::addToHistory(history, u"a");
    EXPECT_EQ(history, (std::list<std::u16string>{u"b", u"a"}));
    history.clear();
    for (int i = 0; i < 33; ++i) {
        std::u16string line = u"cmd";
        line += static_cast<char16_t>(u'A' + i);
        LineEditor::addToHistory(history, line);
    }
    EXPECT_EQ(history.size(), 32u);
    EXPECT_EQ(history.front(), u"cmdB");
    EXPECT_EQ(history.back(), std::u16string(u"cmd") + static_cast<char16_t>(u'A' + 32));
}

TEST(LineEditorRules, CommonPrefixAndSearch) {
    EXPECT_EQ(LineEditor::commonPrefix({}), "");
    EXPECT_EQ(LineEditor::commonPrefix({"create", "credit"}), "cre");
    EXPECT_EQ(LineEditor::commonPrefix({"show "}), "show ");
    EXPECT_EQ(LineEditor::commonPrefix({"abc", "xbc"}), "");
    EXPECT_EQ(WinUtf8InputStream::commonPrefix({"ab", "abc"}), "ab");
    // Whole characters: none is cut, nor parted from a mark that follows it
    // in one candidate.
    EXPECT_EQ(LineEditor::commonPrefix({"caf\u00e9", "caf\u00e8"}), "caf");
    EXPECT_EQ(LineEditor::commonPrefix({"cafe\u0301", "cafe\u0300"}), "caf");
    EXPECT_EQ(LineEditor::commonPrefix({"cafe", "cafe\u0301x"}), "caf");
    EXPECT_EQ(LineEditor::commonPrefix({"ab\U0001F600", "ab\U0001F601"}), "ab");
    EXPECT_EQ(LineEditor::commonPrefix({"\u65e5\u672c", "\u65e5\u672c\u8a9e"}), "\u65e5\u672c");
    EXPECT_EQ(LineEditor::commonPrefix({"cafe\u0301 ", "cafe\u0301s"}), "cafe\u0301");

    const std::list<std::u16string> history = {u"alpha", u"beta", u"alps"};
    std::list<std::u16string> matches;
    EXPECT_EQ(LineEditor::searchHistory(history, matches, u"", true, 0), u"alps");
    EXPECT_EQ(LineEditor::searchHistory(history, matches, u"al", false, 0), u"alps");
    EXPECT_EQ(matches.size(), 2u);
    EXPECT_EQ(LineEditor::searchHistory(history, matches, u"al", false, 1), u"alpha");
    EXPECT_EQ(LineEditor::searchHistory(history, matches, u"al", false, 2), u"alps");  // wraps around
    EXPECT_EQ(LineEditor::searchHistory(history, matches, u"zz", false, 0), u"");
    EXPECT_EQ(LineEditor::searchHistory(history, matches, u"b", true, 0), u"beta");
}

TEST(TerminalKeys, KeysAreDecodedIntoTheKeyTable) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string input = std::string("\x1b[A\x1b[B\x1b[C\x1b[D") + "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH\x1bOF" +
                              "\x1b[3~\x1b[1;5C" + "\x7f\x08\t\r\n" + "\x01\x04\x05\x12\x17" + "a" + "Z" + "\xc3\xa9" +
                              "\xe6\x97\xa5" + "\xf0\x9f\x98\x80" + "\x1b[Z" + "\x1bx";
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    struct Want {
        bool keyDown;
        std::uint16_t vk;
        bool ctrl;
        std::u16string text;
    };
    const Want wants[] = {
        {true, platform::vkUp, false, u""},
        {true, platform::vkDown, false, u""},
        {true, platform::vkRight, false, u""},
        {true, platform::vkLeft, false, u""},
        {true, platform::vkHome, false, u""},
        {true, platform::vkEnd, false, u""},
        {true, platform::vkHome, false, u""},
        {true, platform::vkEnd, false, u""},
        {true, platform::vkHome, false, u""},
        {true, platform::vkEnd, false, u""},
        {true, platform::vkDelete, false, u""},
        {true, platform::vkRight, false, u""},
        {true, platform::vkBack, false, u""},
        {true, platform::vkBack, false, u""},
        {true, platform::vkTab, false, u""},
        {true, platform::vkReturn, false, u""},
        {true, platform::vkReturn, false, u""},
        {true, 'A', true, u""},
        {true, 'D', true, u""},
        {true, 'E', true, u""},
        {true, 'R', true, u""},
        {true, 'W', true, u""},
        {true, 'A', false, u"a"},
        {true, 'Z', false, u"Z"},
        {true, 0, false, u"\u00e9"},
        {true, 0, false, u"\u65e5"},
        {true, 0, false, u"\U0001F600"},
        {false, 0, false, u""},
        {true, platform::vkEscape, false, u""},
        {true, 'X', false, u"x"},
    };
    for (std::size_t i = 0; i < sizeof wants / sizeof wants[0]; ++i) {
        const platform::KeyEvent key = platform::readKey(fds[0]);
        EXPECT_EQ(key.keyDown, wants[i].keyDown) << i;
        EXPECT_EQ(key.virtualKey, wants[i].vk) << i;
        EXPECT_EQ(key.ctrl, wants[i].ctrl) << i;
        EXPECT_EQ(key.text, wants[i].text) << i;
    }
    try {
        platform::readKey(fds[0]);
        ADD_FAILURE() << "a key after the end of the input";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ReadConsoleInput returned empty result");
    }
    close(fds[0]);
}

using Key = std::pair<std::uint16_t, std::u16string>;

// Reads the keys of `input`, written whole to a pipe: `keys` (each a key
// down, its virtual-key code and text), then the end of the input.
void expectKeysOf(const std::string& input, const std::vector<Key>& keys) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const platform::KeyEvent key = platform::readKey(fds[0]);
        EXPECT_TRUE(key.keyDown) << i;
        EXPECT_EQ(key.virtualKey, keys[i].first) << i;
        EXPECT_EQ(key.text, keys[i].second) << i;
    }
    EXPECT_THROW(platform::readKey(fds[0]), platform::EndOfInput);
    close(fds[0]);
}

// A byte that starts no character, or the start of one that another byte
// cuts short, is U+FFFD; the byte that cut it is read as the key it is.
TEST(TerminalKeys, BytesThatAreNoUtf8AreReplacedAndTheNextKeyIsKept) {
    const Key replaced{0, u"\uFFFD"};
    struct Case {
        std::string input;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"f\xe9 x", {{'F', u"f"}, replaced, {0, u" "}, {'X', u"x"}}},
        {"\xe9\r", {replaced, {platform::vkReturn, u""}}},
        {"\xe9\x1b[D", {replaced, {platform::vkLeft, u""}}},
        {"\xf0\x9f\x98"
         "a",
         {replaced, {'A', u"a"}}},
        {"\x80\xc3\xa9", {replaced, {0, u"\u00e9"}}},
        {"\xc0\xaf", {replaced, replaced}},                              // an overlong form
        {"\xed\xa0\x80", {replaced, replaced, replaced}},                // a surrogate
        {"\xf4\x90\x80\x80", {replaced, replaced, replaced, replaced}},  // beyond U+10FFFF
        {"\xe6\x97\xa5\xf0\x9f\x98\x80", {{0, u"\u65e5"}, {0, u"\U0001F600"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        expectKeysOf(c.input, c.keys);
    }
}

// Keys are read in the locale's code set, as the prompts read their lines: a
// byte is a character in a code set of one byte a character, taken as soon
// as it is typed; a character of several bytes is taken whole, and one that
// another byte cuts short is U+FFFD, that byte read as the key it is. The C
// library judges a sequence of GB18030 only once four bytes came: one that
// is no character is U+FFFD for its lead, and the bytes after the lead are
// the keys they are.
TEST(TerminalKeys, KeysAreReadInTheLocalesCodeSet) {
    struct Case {
        const char* locale;
        std::string input;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"en_US.ISO-8859-1", "caf\xe9", {{'C', u"c"}, {'A', u"a"}, {'F', u"f"}, {0, u"\u00e9"}}},
        {"en_US.ISO-8859-1", "\xa3\xe9\r", {{0, u"\u00a3"}, {0, u"\u00e9"}, {platform::vkReturn, u""}}},
        {"en_US.ISO-8859-15", "\xa4", {{0, u"\u20ac"}}},
        {"ja_JP.eucJP",
         "\xc6\xfc"
         "a",
         {{0, u"\u65e5"}, {'A', u"a"}}},
        {"ja_JP.eucJP",
         "\xc6"
         "a",
         {{0, u"\uFFFD"}, {'A', u"a"}}},
        {"C.UTF-8",
         "\xc3\xa9\xe9"
         "a",
         {{0, u"\u00e9"}, {0, u"\uFFFD"}, {'A', u"a"}}},
        {"zh_CN.GB18030",
         "x\x81\x30\x41"
         "y",
         {{'X', u"x"}, {0, u"\uFFFD"}, {0, u"0"}, {'A', u"A"}, {'Y', u"y"}}},
        {"zh_CN.GB18030",
         "\x81\x30"
         "y\r",
         {{0, u"\uFFFD"}, {0, u"0"}, {'Y', u"y"}, {platform::vkReturn, u""}}},
        {"zh_CN.GB18030",
         "\x81\x30\x81\x30\x95\x32\x82\x36\xc8\xd5"
         "a",
         {{0, u"\u0080"}, {0, u"\U00020000"}, {0, u"\u65e5"}, {'A', u"a"}}},
        {"zh_CN.GBK",
         "\xc8\xd5\x81\x30"
         "a",
         {{0, u"\u65e5"}, {0, u"\uFFFD"}, {0, u"0"}, {'A', u"a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const test::ThreadLocale locale(c.locale);
        ASSERT_TRUE(locale.ok()) << "no locale " << c.locale;
        // Nothing is waited for after the last character: the end comes next.
        expectKeysOf(c.input, c.keys);
    }
}

TEST(TerminalKeys, CursorMoves) {
    EXPECT_EQ(platform::cursorMoveSequence(0, 5, 0, 9), "\x1b[10G");
    EXPECT_EQ(platform::cursorMoveSequence(2, 5, 0, 0), "\x1b[2A\x1b[1G");
    EXPECT_EQ(platform::cursorMoveSequence(0, 79, 1, 0), "\x1b[1B\x1b[1G");
}

}  // namespace
}  // namespace cli
