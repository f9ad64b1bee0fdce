// The interactive line editor driven through a pseudo-terminal: keys are
// written to the master side, the editor reads and echoes on the slave side.
#include "lineEditor.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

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
// erase to the end of the row) to see what the user sees.
class Screen {
public:
    Screen(int rows, int columns) : width_(columns), height_(rows), cells_(rows, std::u32string(columns, U' ')) {}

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

    std::string row(int r) const {
        std::u32string text = cells_[static_cast<std::size_t>(r)];
        while (!text.empty() && text.back() == U' ') text.pop_back();
        std::string out;
        for (char32_t c : text) out += static_cast<char>(c < 0x80 ? c : '?');
        return out;
    }

    // The last row that starts with the prompt.
    int lastPromptRow() const {
        for (int r = height_ - 1; r >= 0; --r) {
            if (row(r).rfind("cli> ", 0) == 0) return r;
        }
        return -1;
    }

    int cursorRow() const { return row_; }
    int cursorColumn() const { return column_; }

private:
    void control(char final, int n) {
        pending_ = false;
        switch (final) {
        case 'A': row_ = std::max(0, row_ - n); break;
        case 'B': row_ = std::min(height_ - 1, row_ + n); break;
        case 'G': column_ = std::min(width_ - 1, std::max(0, n - 1)); break;
        case 'K':
            for (int c = column_; c < width_; ++c)
                cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(c)] = U' ';
            break;
        default: break;  // styles
        }
    }
    void lineFeed() {
        if (row_ == height_ - 1) {
            cells_.erase(cells_.begin());
            cells_.push_back(std::u32string(static_cast<std::size_t>(width_), U' '));
        } else {
            ++row_;
        }
    }
    void put(char32_t c) {
        if (pending_) {
            pending_ = false;
            column_ = 0;
            lineFeed();
        }
        cells_[static_cast<std::size_t>(row_)][static_cast<std::size_t>(column_)] = c;
        if (column_ == width_ - 1) {
            pending_ = true;
        } else {
            ++column_;
        }
    }

    int width_;
    int height_;
    std::vector<std::u32string> cells_;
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

    // Waits until `text` has been shown: however long that takes, for an
    // editor that hangs is ended by the test program's own time limit.
    void awaitShown(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex_);
        grown_.wait(lock, [&] { return shown_.find(text) != std::string::npos; });
    }

    std::string shown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

    std::size_t count(const std::string& text) {
        const std::string all = shown();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    // Waits until `text` has been shown `times` times in all.
    void waitFor(const std::string& text, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (count(text) < times && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_GE(count(text), times) << "never shown: " << text << "\nshown: " << shown();
    }

    // Waits until everything the editor wrote has been collected.
    void settle() {
        std::size_t last = shown().size();
        for (int quiet = 0; quiet < 5;) {
            std::this_thread::sleep_for(10ms);
            const std::size_t now = shown().size();
            quiet = now == last ? quiet + 1 : 0;
            last = now;
        }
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

    std::string edit(const std::string& keys) {
        auto result = start();
        type(keys);
        if (result.wait_for(5s) != std::future_status::ready) {
            type("\r");
            ADD_FAILURE() << "the editor did not return; shown: " << shown();
        }
        std::string line = result.get();
        settle();
        return line;
    }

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
    settle();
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
    auto result = start();
    type("abc\x1b");
    std::this_thread::sleep_for(150ms);  // a lone Esc, not the start of a sequence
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
    settle();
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
    settle();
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
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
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
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "create -kind thin ");
    settle();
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
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "ab");
    // The editor no longer listens once it has returned.
    std::lock_guard<std::mutex> guard(signal::brokerLock);
    broker.notifySigint();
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

TEST(TerminalKeys, CursorMoves) {
    EXPECT_EQ(platform::cursorMoveSequence(0, 5, 0, 9), "\x1b[10G");
    EXPECT_EQ(platform::cursorMoveSequence(2, 5, 0, 0), "\x1b[2A\x1b[1G");
    EXPECT_EQ(platform::cursorMoveSequence(0, 79, 1, 0), "\x1b[1B\x1b[1G");
}

}  // namespace
}  // namespace cli
