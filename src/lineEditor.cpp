#include "lineEditor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cwctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "cliPrintStream.h"
#include "operation.h"
#include "platform/console.h"
#include "platform/signals.h"
#include "platform/terminalKeys.h"
#include "sessionContext.h"
#include "utilsSignal.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

const char16_t kSearchPrompt[] = u"(reverse-i-search):";
// What the search shows between its text and the match.
const char16_t kMatchSeparator[] = u":";
// The columns of an East Asian wide character.
constexpr long kWideColumns = 2;

bool isPrintable(const std::u16string& text) {
    if (text.empty()) return false;
    for (char16_t unit : text) {
        if (unit < 0x20 || unit == 0x7F || (unit >= 0x80 && unit < 0xA0)) return false;
    }
    return text.size() > 1 || text[0] >= 0xA0 || std::iswprint(static_cast<wint_t>(text[0])) != 0;
}

// What the echo shows of the line's text. A completion is the server's text:
// a character of it that would drive the terminal or hide itself (a
// backspace, ESC, BEL, a directional override) is shown escaped, as every
// text of the server is (utils::visibleText), line feed and tab too, since
// the echo is one row of counted columns. The line keeps the characters.
std::u16string shown(const std::u16string& text) { return utils::toWide(utils::visibleText(utils::toUtf8(text))); }

// Ctrl-C and a quit end the process once the broker's observers have run:
// the line is ended and the terminal gets its mode back first, as on every
// other way out of the editor. A stop gives the shell the terminal as it was,
// with the cursor below the line; once the process runs again the editor
// takes its mode back and shows the prompt and the line again.
class SignalRestore : public signal::SigintObserver, public signal::TerminalObserver {
public:
    SignalRestore(std::function<void()> endLine, std::function<void()> leaveLine)
        : endLine_(std::move(endLine)), leaveLine_(std::move(leaveLine)) {
        {
            std::lock_guard<std::mutex> guard(signal::brokerLock);
            broker_ = signal::installedBroker;
        }
        if (broker_ != nullptr) id_ = broker_->registerObserver(*this);
    }
    ~SignalRestore() override {
        if (broker_ != nullptr) broker_->unregisterObserver(id_);
    }
    SignalRestore(const SignalRestore&) = delete;
    SignalRestore& operator=(const SignalRestore&) = delete;

    void onSigint() override {
        endLine_();
        platform::RawModeGuard::restoreNow();
    }
    void onQuit() override { onSigint(); }
    void onStop() override {
        leaveLine_();
        platform::RawModeGuard::giveBack();
    }
    void onContinue() override {
        platform::RawModeGuard::takeBack();
        platform::WindowSizeWatch::noteContinued();
    }

private:
    std::function<void()> endLine_;
    std::function<void()> leaveLine_;
    signal::Broker* broker_ = nullptr;
    int id_ = 0;
};

}  // namespace

LineEditor::LineEditor(int inputFd, std::list<std::u16string>& history) : inputFd_(inputFd), history_(history) {}

// ---- helpers without state --------------------------------------------------

std::string LineEditor::commonPrefix(const std::list<std::string>& candidates) {
    if (candidates.empty()) return std::string();
    const std::string& first = candidates.front();
    std::size_t same = first.size();
    for (const std::string& candidate : candidates) {
        std::size_t n = 0;
        while (n < same && n < candidate.size() && first[n] == candidate[n]) ++n;
        same = n;
    }
    // A character ends the prefix only where it ends in every candidate: a
    // combining mark that follows it in one makes it another character there.
    std::size_t end = 0;
    while (end < same) {
        const std::size_t next = utils::characterEnd(first, end);
        if (next > same) break;
        bool whole = true;
        for (const std::string& candidate : candidates) whole = whole && utils::characterEnd(candidate, end) == next;
        if (!whole) break;
        end = next;
    }
    return first.substr(0, end);
}

std::u16string LineEditor::searchHistory(const std::list<std::u16string>& history, std::list<std::u16string>& matches,
                                         const std::u16string& text, bool rebuild, std::size_t index) {
    if (rebuild || matches.empty()) {
        matches.clear();
        for (const std::u16string& entry : history) {
            if (entry.find(text) != std::u16string::npos) matches.push_back(entry);
        }
    } else {
        matches.remove_if([&](const std::u16string& entry) { return entry.find(text) == std::u16string::npos; });
    }
    if (matches.empty()) return std::u16string();
    // Index 0 is the newest match.
    auto it = matches.rbegin();
    for (std::size_t i = index % matches.size(); i > 0; --i) ++it;
    return *it;
}

void LineEditor::addToHistory(std::list<std::u16string>& history, const std::u16string& line) {
    for (auto it = history.begin(); it != history.end(); ++it) {
        if (*it != line) continue;
        if (std::next(it) == history.end()) return;  // already the newest
        history.erase(it);
        history.push_back(line);
        return;
    }
    if (history.size() >= historySize) history.pop_front();
    history.push_back(line);
}

// ---- the screen ------------------------------------------------------------

LineEditor::Position LineEditor::after(Position base, long columns) const {
    base.column += columns;
    while (base.column >= width_) {
        base.column -= width_;
        ++base.row;
    }
    while (base.column < 0) {
        base.column += width_;
        --base.row;
    }
    return base;
}

LineEditor::Position LineEditor::place(Position at, const std::u16string& text, std::size_t from, std::size_t to,
                                       std::u16string* echo) const {
    for (std::size_t i = from; i < to;) {
        const std::size_t end = std::min(utils::characterEnd(text, i), to);
        long columns = 0;
        std::size_t firstEnd = i;
        for (std::size_t k = i; k < end;) {
            std::size_t next = k;
            columns += static_cast<long>(utils::shownWidth(utils::codePointAt(text, k, next)));
            if (k == i) firstEnd = next;
            k = next;
        }
        // A wide character that would start in the row's last column starts
        // the next row, as terminals draw it. So does a character with marks
        // that would end in the last column: a terminal puts a mark onto the
        // cell before the cursor on its row, or onto the last column only
        // right after writing there, so that each mark typed onto such a
        // character would have to draw it again with all its marks.
        const bool wideCut = columns == kWideColumns && at.column + columns > width_;
        const bool markedAtRowEnd = end > firstEnd && (at.column + columns) % width_ == 0;
        if (at.column > 0 && (wideCut || markedAtRowEnd)) {
            // Blanks fill the row, so that nothing stale stays where the
            // terminal skips it.
            if (echo != nullptr) echo->append(static_cast<std::size_t>(width_ - at.column), u' ');
            at.column = 0;
            ++at.row;
        }
        if (echo != nullptr) echo->append(shown(text.substr(i, end - i)));
        at = after(at, columns);
        i = end;
    }
    return at;
}

LineEditor::Position LineEditor::positionOf(std::size_t index) {
    if (placed_.empty() || placedWidth_ != width_ || placedFrom_.row != promptEnd_.row ||
        placedFrom_.column != promptEnd_.column) {
        placed_.assign(1, Placed{0, promptEnd_});
        placedFrom_ = promptEnd_;
        placedWidth_ = width_;
    }
    index = std::min(index, line_.size());
    while (placed_.back().index < index) {
        const Placed last = placed_.back();
        const std::size_t end = utils::characterEnd(line_, last.index);
        placed_.push_back(Placed{end, place(last.at, line_, last.index, end, nullptr)});
    }
    // The last start at or before `index`: a character's own start, or the
    // start of the character `index` is in.
    const auto known = std::prev(std::upper_bound(placed_.begin(), placed_.end(), index,
                                                  [](std::size_t i, const Placed& p) { return i < p.index; }));
    return known->index == index ? known->at : place(known->at, line_, known->index, index, nullptr);
}

void LineEditor::forgetPlacesFrom(std::size_t from) {
    if (placed_.empty()) return;
    from = std::min(from, line_.size());
    // A character still starts at `from`, drawn where it was, unless a mark
    // there joins it to the character before.
    std::size_t next = from;
    const bool starts =
        from == 0 || from == line_.size() || !utils::isCombiningMark(utils::codePointAt(line_, from, next));
    const auto kept = std::upper_bound(placed_.begin(), placed_.end(), from, [starts](std::size_t i, const Placed& p) {
        return starts ? i < p.index : i <= p.index;
    });
    // The start of the line is always known.
    placed_.erase(std::max(kept, placed_.begin() + 1), placed_.end());
}

void LineEditor::insertMarks(std::size_t start, const std::u16string& marks) {
    // The character's start is the place kept before the one after it, not
    // looked for back over the marks it holds.
    const Position endWas = positionOf(start);
    const auto following = std::lower_bound(placed_.begin(), placed_.end(), start,
                                            [](const Placed& p, std::size_t i) { return p.index < i; });
    const Placed character = *std::prev(following);
    const std::size_t characterStart = character.index;
    std::size_t firstEnd = characterStart;
    utils::codePointAt(line_, characterStart, firstEnd);
    // A character with marks does not end a row that it does not fill (see
    // place): one that gets its first marks there moves to the next row.
    const bool moves = firstEnd == start && endWas.column == 0 && character.at.column > 0;
    line_.insert(start, marks);
    cursor_ = start + marks.size();
    // The search shows the newest match of its new text.
    const std::u16string matchWas = matchShown_;
    if (searching_) findMatch(false, 0);
    if (moves) {
        forgetPlacesFrom(characterStart);
        redrawFrom(characterStart);
        return;
    }
    // The starts after the character move along in the line, not on the
    // screen.
    const auto moved = std::lower_bound(placed_.begin(), placed_.end(), start,
                                        [](const Placed& p, std::size_t i) { return p.index < i; });
    for (auto it = moved; it != placed_.end(); ++it) it->index += marks.size();
    const Position end = positionOf(cursor_);
    if (end.column == 0) {
        // A character that fills a whole row: a terminal puts a mark onto
        // the cell before the cursor on its row only, so the character is
        // drawn again, with its marks.
        redrawFrom(characterStart);
        return;
    }
    // The mark goes onto the character's last cell, whatever the character
    // holds already: what a key writes does not grow with its marks.
    setCursor(end);
    const std::u16string echo = shown(marks);
    out_->flush();
    out_->writeConsole(echo.data(), echo.size());
    // Nothing after the line moves: a match is drawn again only once it
    // changed.
    if (matchShown_ != matchWas) redrawFrom(line_.size());
}

LineEditor::Position LineEditor::shownEnd() {
    return place(positionOf(line_.size()), matchShown_, 0, matchShown_.size(), nullptr);
}

void LineEditor::writeRaw(const std::string& bytes) {
    out_->flush();
    if (platform::writeAll(outputFd_, bytes.data(), bytes.size())) return;
    if (platform::terminalHungUp(errno)) throw platform::TerminalHungUp("WriteConsole failed");
    throw std::runtime_error("WriteConsole failed");
}

void LineEditor::setCursor(Position target) {
    if (target.row == tracked_.row && target.column == tracked_.column) return;
    writeRaw(platform::cursorMoveSequence(tracked_.row, tracked_.column, target.row, target.column));
    tracked_ = target;
}

void LineEditor::draw(const std::u16string& text, std::size_t from, const std::u16string& after) {
    if (from >= text.size() && after.empty()) return;
    std::u16string echo;
    const Position start = tracked_;
    Position end = from < text.size() ? place(tracked_, text, from, text.size(), &echo) : tracked_;
    end = place(end, after, 0, after.size(), &echo);
    out_->flush();
    out_->writeConsole(echo.data(), echo.size());
    tracked_ = end;
    // Text that ends at the right margin leaves a terminal's cursor on the last
    // column; one more character moves it to where the count says it is.
    if (end.column == 0 && end.row > start.row) writeRaw(" \r");
}

void LineEditor::rebaseAfterPrompt() {
    out_->flush();
    // Positions are relative to the prompt's row; its column is what the
    // stream wrote on its current line.
    const long column = static_cast<long>(out_->column_ % static_cast<std::uint64_t>(width_));
    tracked_ = Position{0, column};
    promptEnd_ = tracked_;
}

void LineEditor::moveBelowShown() {
    // A line break from inside a line that fills more than one row would land
    // on the line's own next row.
    setCursor(shownEnd());
}

void LineEditor::moveToIndex() { setCursor(positionOf(cursor_)); }

void LineEditor::redrawFrom(std::size_t index) {
    setCursor(positionOf(index));
    draw(line_, index, matchShown_);
    // Whatever a longer line or match left on this row and the rows below.
    writeRaw(platform::eraseToEndOfScreen());
    moveToIndex();
}

void LineEditor::showPromptAndLine() {
    if (searching_) {
        tracked_ = Position{};
        draw(kSearchPrompt, 0);
        promptEnd_ = tracked_;
    } else {
        handler_->printPrompt();
        rebaseAfterPrompt();
    }
    redrawFrom(0);
}

void LineEditor::replace(std::size_t start, std::size_t end, const std::u16string& text) {
    if (start == end && start > 0 && !text.empty()) {
        bool marks = true;
        for (std::size_t i = 0, next = 0; marks && i < text.size(); i = next) {
            marks = utils::isCombiningMark(utils::codePointAt(text, i, next));
        }
        if (marks) {
            insertMarks(start, text);
            return;
        }
    }
    line_.replace(start, end - start, text);
    forgetPlacesFrom(start);
    cursor_ = start + text.size();
    // Marks at the start of the line join the character typed before them:
    // the cursor stays between characters.
    for (std::size_t next = cursor_;
         cursor_ < line_.size() && utils::isCombiningMark(utils::codePointAt(line_, cursor_, next));)
        cursor_ = next;
    // The search shows the newest match of its new text: a longer text keeps
    // a part of the matches, a shorter one looks at the whole history again.
    if (searching_) findMatch(text.empty(), 0);
    // A mark drawn alone would land on whatever cell the terminal chose: the
    // character it joins is drawn again with it.
    std::size_t next = start;
    const bool joins = start < line_.size() && utils::isCombiningMark(utils::codePointAt(line_, start, next));
    redrawFrom(joins ? utils::characterStart(line_, start) : start);
}

void LineEditor::showEntry(const std::u16string& entry) {
    line_ = entry;
    forgetPlacesFrom(0);
    cursor_ = line_.size();
    redrawFrom(0);
}

void LineEditor::windowChanged() {
    std::uint64_t columns = 0;
    if (!platform::consoleColumns(outputFd_, columns) || columns == 0) return;
    const long width = static_cast<long>(columns);
    if (width == width_) return;
    const Position end = shownEnd();
    if (end.row == 0 && end.column < width) {
        // One row, and one row still: nothing moves.
        width_ = width;
        return;
    }
    // Terminals keep or rewrap the rows already drawn as they like: the line
    // is shown again on a row of its own, below what was shown.
    setCursor(end);
    *out_ << "\n";
    out_->flush();
    width_ = width;
    showPromptAndLine();
}

void LineEditor::endLineOnInterrupt() {
    std::lock_guard<std::mutex> guard(screenLock_);
    if (!lineShown_) return;
    lineShown_ = false;
    const Position end = shownEnd();
    const std::string bytes = platform::cursorMoveSequence(tracked_.row, tracked_.column, end.row, end.column) + "\r\n";
    // The process is ending: a terminal that takes nothing more changes nothing.
    if (platform::writeAll(outputFd_, bytes.data(), bytes.size())) tracked_ = Position{end.row + 1, 0};
}

void LineEditor::leaveLineForStop() {
    std::lock_guard<std::mutex> guard(screenLock_);
    if (!lineShown_) return;
    // What the shell writes about the stop goes below the line, not over it.
    const Position end = shownEnd();
    const std::string bytes = platform::cursorMoveSequence(tracked_.row, tracked_.column, end.row, end.column);
    if (platform::writeAll(outputFd_, bytes.data(), bytes.size())) tracked_ = end;
}

void LineEditor::showAgainAfterStop() {
    std::uint64_t columns = 0;
    if (platform::consoleColumns(outputFd_, columns) && columns > 0) width_ = static_cast<long>(columns);
    // The shell wrote below the line meanwhile and left the cursor on a row of
    // its own: the prompt and the line are shown again from its start.
    writeRaw("\r");
    out_->column_ = 0;
    tracked_ = Position{};
    showPromptAndLine();
}

// ---- completion -------------------------------------------------------------

void LineEditor::complete() {
    const std::string typed = utils::toUtf8(line_.substr(0, cursor_));
    CompletionResult result = handler_->complete(typed);
    std::list<std::string> candidates = result.candidates;
    const std::string prefix = commonPrefix(candidates);
    if (!prefix.empty()) {
        const std::size_t blank = typed.rfind(' ');
        const std::string completed =
            (blank == std::string::npos ? std::string() : typed.substr(0, blank + 1)) + prefix;
        const std::size_t prefixBlank = prefix.rfind(' ');
        if (prefixBlank != std::string::npos) {
            for (std::string& candidate : candidates) {
                candidate = candidate.size() > prefixBlank ? candidate.substr(prefixBlank + 1) : std::string();
            }
        }
        const std::u16string head = utils::toWide(completed);
        line_ = head + line_.substr(cursor_);
        forgetPlacesFrom(0);
        cursor_ = head.size();
        redrawFrom(0);
    }
    if (candidates.size() >= 2) {
        moveBelowShown();
        *out_ << "\n";
        printCompletionCandidates(*out_, candidates.begin(), candidates.end());
        out_->flush();
        showPromptAndLine();
    }
}

// ---- reverse search ---------------------------------------------------------

void LineEditor::enterSearch() {
    searching_ = true;
    matchIndex_ = 0;
    // The search prompt takes the place of the prompt, on its first row.
    setCursor(Position{});
    showPromptAndLine();
}

void LineEditor::leaveSearch() {
    searching_ = false;
    match_.clear();
    matchShown_.clear();
    matches_.clear();
}

void LineEditor::findMatch(bool rebuild, std::size_t index) {
    match_ = searchHistory(history_, matches_, line_, rebuild, index);
    matchShown_ = kMatchSeparator + match_;
}

void LineEditor::acceptSearch() {
    setCursor(Position{});
    if (!match_.empty()) {
        line_ = match_;
        forgetPlacesFrom(0);
        // Up and Down go on from the entry taken.
        const auto taken = std::find(history_.begin(), history_.end(), match_);
        if (taken != history_.end()) historyPosition_ = taken;
    }
    leaveSearch();
    out_->column_ = 0;
    cursor_ = line_.size();
    showPromptAndLine();
}

// ---- editing ----------------------------------------------------------------

std::string LineEditor::run(const std::string& endText, WinUtf8PrintStream& out, int outputFd,
                            SessionHandler& handler) {
    question_ = false;
    return edit(endText, out, outputFd, handler);
}

std::string LineEditor::answer(WinUtf8PrintStream& out, int outputFd, SessionHandler& handler, std::size_t maxUnits,
                               AnswerEnd& end) {
    question_ = true;
    answerUnits_ = maxUnits;
    answerEnd_ = AnswerEnd::typed;
    // As the terminal's mode has them before the editor changes it.
    lineKeys_ = platform::lineKeysOf(inputFd_);
    literalNext_ = false;
    handedOver_.clear();
    answerGiven_ = false;
    std::string line;
    try {
        line = edit(std::string(), out, outputFd, handler);
    } catch (const platform::TerminalHungUp&) {
        // Nothing more can be typed or shown: as at the end of the input,
        // the answer is what Enter or the end key handed over before.
        if (answerGiven_) {
            line = utils::toUtf8(line_);
        } else if (!handedOver_.empty() && line_.compare(0, handedOver_.size(), handedOver_) == 0) {
            line = utils::toUtf8(handedOver_);
            answerEnd_ = AnswerEnd::typed;
        } else {
            answerEnd_ = AnswerEnd::ended;
        }
    }
    end = answerEnd_;
    return line;
}

std::string LineEditor::edit(const std::string& endText, WinUtf8PrintStream& out, int outputFd,
                             SessionHandler& handler) {
    out_ = &out;
    outputFd_ = outputFd;
    handler_ = &handler;
    platform::WindowSizeWatch windowSize;
    std::uint64_t columns = 0;
    if (platform::consoleColumns(outputFd, columns) && columns > 0) width_ = static_cast<long>(columns);

    SignalRestore signalled([this] { endLineOnInterrupt(); }, [this] { leaveLineForStop(); });
    // An answer keeps the terminal's line end mapping, as its line mode had
    // it, and takes its signal keys and its flow keys (at once where the
    // output runs, else once its prompt is shown), so that one typed right
    // after the literal next, in the same write, is taken as it is.
    platform::RawModeGuard rawMode(inputFd_, question_, question_);
    pendingSignal_ = 0;
    heldKeys_.clear();
    heldEnd_ = false;
    heldWindowChange_ = false;
    heldContinue_ = false;
    {
        std::lock_guard<std::mutex> screen(screenLock_);
        line_.clear();
        forgetPlacesFrom(0);
        cursor_ = 0;
        leaveSearch();
        historyPosition_ = history_.end();
        handler_->printPrompt();
        rebaseAfterPrompt();
        lineShown_ = true;
    }
    if (question_) platform::RawModeGuard::takeFlowKeys();

    for (;;) {
        if (answerEnd_ == AnswerEnd::tooLong) {
            readRestOfLine();
            return std::string();
        }
        if (pendingSignal_ != 0) {
            // The line is kept, as the editor kept it when the terminal
            // sent the signal.
            const int signal = pendingSignal_;
            pendingSignal_ = 0;
            platform::sendSignalOfKey(inputFd_, signal, lineKeys_.signalDrops);
        }
        platform::KeyEvent key;
        bool ended = false;
        try {
            key = nextKey(windowSize);
        } catch (const platform::EndOfInput&) {
            // Nothing more can be typed: the session ends as with Ctrl+D, so
            // that it is closed on the server instead of failing.
            key.keyDown = true;
            key.ctrl = true;
            key.virtualKey = 'D';
            ended = true;
        }
        std::lock_guard<std::mutex> screen(screenLock_);
        if (ended) searching_ = false;
        if (key.windowChanged) {
            const bool continued = windowSize.takeContinued() || heldContinue_;
            heldContinue_ = false;
            windowSize.takeChange();
            if (continued) {
                showAgainAfterStop();
                // The question is asked again: the flow keys are the
                // editor's again.
                if (question_) platform::RawModeGuard::takeFlowKeys();
            } else {
                windowChanged();
            }
            continue;
        }
        if (!key.keyDown) continue;
        if (question_ && !ended && lineModeKey(key)) {
            if (answerEnd_ == AnswerEnd::ended) return std::string();
            if (answerEnd_ == AnswerEnd::typed && !lineShown_) return utils::toUtf8(line_);
            continue;
        }
        const std::uint16_t vk = key.virtualKey;
        // Keys that act on the whole line, not on the search text, take the
        // match shown as the line first.
        if (searching_ && !key.ctrl &&
            (vk == platform::vkUp || vk == platform::vkDown || vk == platform::vkTab || vk == platform::vkReturn)) {
            acceptSearch();
        }
        if (key.ctrl) {
            switch (vk) {
            case 'A':
                cursor_ = 0;
                moveToIndex();
                continue;
            case 'E':
                cursor_ = line_.size();
                moveToIndex();
                continue;
            case 'D':
                if (question_) {
                    // As a terminal's own end of input: on an empty line
                    // only. The end of the input gives what the end key
                    // handed over before it, unless it was taken back, and
                    // what was typed since goes.
                    if (!line_.empty() && !ended) continue;
                    moveBelowShown();
                    lineShown_ = false;
                    if (ended && !handedOver_.empty() && line_.compare(0, handedOver_.size(), handedOver_) == 0) {
                        return utils::toUtf8(handedOver_);
                    }
                    answerEnd_ = AnswerEnd::ended;
                    return std::string();
                }
                moveBelowShown();
                if (searching_) {
                    leaveSearch();
                    *out_ << "\n";
                    out_->flush();
                    // The search text stays the line and is shown again.
                    showPromptAndLine();
                    continue;
                }
                *out_ << endText << "\n";
                out_->flush();
                lineShown_ = false;
                return endText;
            case 'R':
                if (question_) continue;
                if (!searching_) {
                    enterSearch();
                } else if (matches_.empty() || matchIndex_ < matches_.size()) {
                    findMatch(false, matchIndex_);
                    ++matchIndex_;
                    redrawFrom(line_.size());
                }
                continue;
            case 'W': {
                // Back over blanks, then over the word before them, a
                // character at a time.
                const auto blankBefore = [this](std::size_t index, std::size_t& start) {
                    start = utils::characterStart(line_, index);
                    return line_.compare(start, index - start, u" ") == 0;
                };
                std::size_t start = cursor_;
                std::size_t previous = 0;
                while (start > 0 && blankBefore(start, previous)) start = previous;
                while (start > 0 && !blankBefore(start, previous)) start = previous;
                if (start < cursor_) replace(start, cursor_, std::u16string());
                continue;
            }
            default: continue;  // other control keys do nothing
            }
        }
        switch (vk) {
        case platform::vkBack:
            if (cursor_ > 0) replace(utils::characterStart(line_, cursor_), cursor_, std::u16string());
            continue;
        case platform::vkTab:
            if (!question_) complete();
            continue;
        case platform::vkReturn:
            if (question_) return giveAnswer();
            moveBelowShown();
            *out_ << "\n";
            out_->flush();
            if (line_.empty()) {
                handler_->printPrompt();
                rebaseAfterPrompt();
                continue;
            }
            lineShown_ = false;
            addToHistory(history_, line_);
            return utils::toUtf8(line_);
        case platform::vkEscape:
            if (!line_.empty()) replace(0, line_.size(), std::u16string());
            continue;
        case platform::vkEnd:
            cursor_ = line_.size();
            moveToIndex();
            continue;
        case platform::vkHome:
            cursor_ = 0;
            moveToIndex();
            continue;
        case platform::vkLeft:
            if (cursor_ > 0) {
                cursor_ = utils::characterStart(line_, cursor_);
                moveToIndex();
            }
            continue;
        case platform::vkRight:
            if (searching_) {
                acceptSearch();
            } else if (cursor_ < line_.size()) {
                cursor_ = utils::characterEnd(line_, cursor_);
                moveToIndex();
            }
            continue;
        case platform::vkUp:
            if (!question_ && !history_.empty() && historyPosition_ != history_.begin()) {
                --historyPosition_;
                showEntry(*historyPosition_);
            }
            continue;
        case platform::vkDown:
            if (!question_ && historyPosition_ != history_.end()) {
                ++historyPosition_;
                showEntry(historyPosition_ == history_.end() ? std::u16string() : *historyPosition_);
            }
            continue;
        case platform::vkDelete:
            if (cursor_ < line_.size()) replace(cursor_, utils::characterEnd(line_, cursor_), std::u16string());
            continue;
        default:
            if (!isPrintable(key.text)) continue;
            if (question_) {
                insertAnswer(key.text);
            } else {
                replace(cursor_, cursor_, key.text);
            }
            continue;
        }
    }
}

std::string LineEditor::giveAnswer() {
    answerGiven_ = true;
    moveBelowShown();
    *out_ << "\n";
    out_->flush();
    lineShown_ = false;
    return utils::toUtf8(line_);
}

platform::KeyEvent LineEditor::nextKey(platform::WindowSizeWatch& windowSize) {
    for (;;) {
        if (heldWindowChange_) {
            heldWindowChange_ = false;
            platform::KeyEvent changed;
            changed.windowChanged = true;
            return changed;
        }
        if (!heldKeys_.empty()) {
            platform::KeyEvent held = std::move(heldKeys_.front());
            heldKeys_.pop_front();
            return held;
        }
        if (heldEnd_) {
            heldEnd_ = false;
            throw platform::EndOfInput();
        }
        platform::KeyEvent key = readAnswerKey(windowSize);
        if (!question_ || !key.keyDown) return key;
        if (!literalNext_) {
            // The start key first, where one key is both.
            if (isKey(key.byte, lineKeys_.start)) {
                platform::RawModeGuard::holdOutput(false);
                continue;
            }
            if (isKey(key.byte, lineKeys_.stop)) {
                platform::RawModeGuard::holdOutput(true);
                holdKeysWhileStopped(windowSize);
                continue;
            }
        }
        if (!platform::RawModeGuard::outputHeld()) return key;
        // A stop key amid the bytes of a character: the character waits
        // with the keys typed after it.
        heldKeys_.push_back(key);
        holdKeysWhileStopped(windowSize);
    }
}

platform::KeyEvent LineEditor::readAnswerKey(platform::WindowSizeWatch& windowSize) {
    if (!question_) return platform::readKey(inputFd_, windowSize.fd());
    // A flow key amid the bytes of a character is taken out of them, as the
    // terminal's flow control took it as it came, and acts then; with IXANY
    // a byte after a stop key lets the output go again.
    return platform::readKey(inputFd_, windowSize.fd(), [this](int byte) {
        if (isKey(byte, lineKeys_.start) || isKey(byte, lineKeys_.stop)) {
            platform::RawModeGuard::holdOutput(!isKey(byte, lineKeys_.start));
            return true;
        }
        if (lineKeys_.anyRestarts) platform::RawModeGuard::holdOutput(false);
        return false;
    });
}

bool LineEditor::endsAnswer(const platform::KeyEvent& key, bool quoted) const {
    // A line end ends the answer after the literal next too (lineModeKey).
    if (key.virtualKey == platform::vkReturn && !key.ctrl) return true;
    return !quoted && (isKey(key.byte, lineKeys_.lineEnd) || isKey(key.byte, lineKeys_.lineEnd2) ||
                       isKey(key.byte, lineKeys_.end));
}

void LineEditor::holdKeysWhileStopped(platform::WindowSizeWatch& windowSize) {
    // Whether the key held last was the literal next (the stop key was not
    // one after it).
    bool quoted = false;
    for (;;) {
        platform::KeyEvent key;
        try {
            key = readAnswerKey(windowSize);
        } catch (const platform::EndOfInput&) {
            heldEnd_ = true;
            platform::RawModeGuard::holdOutput(false);
            return;
        }
        if (key.windowChanged) {
            heldContinue_ = windowSize.takeContinued() || heldContinue_;
            windowSize.takeChange();
            heldWindowChange_ = true;
            // A stop of the process let the output go.
            if (!platform::RawModeGuard::outputHeld()) return;
            continue;
        }
        if (!key.keyDown) continue;
        if (!quoted && isKey(key.byte, lineKeys_.start)) {
            platform::RawModeGuard::holdOutput(false);
            return;
        }
        if (!quoted && isKey(key.byte, lineKeys_.stop)) continue;
        heldKeys_.push_back(key);
        // A start key amid the bytes of the key let the output go.
        if (!platform::RawModeGuard::outputHeld()) return;
        // A signal key lets the output go as its signal goes; with IXANY any
        // key does, one after the literal next too. A key that may end the
        // answer (a line end, the end key) does too: the keys typed after it
        // may be typed for what reads the terminal next (the next question,
        // the session, the shell), and are left to it unread, as keys typed
        // ahead of it without a stop are; the answer ends, and its output
        // with it.
        if (lineKeys_.anyRestarts || (!quoted && signalOfKey(key.byte) != 0) || endsAnswer(key, quoted)) {
            platform::RawModeGuard::holdOutput(false);
            return;
        }
        quoted = !quoted && isKey(key.byte, lineKeys_.literalNext);
    }
}

bool LineEditor::lineModeKey(const platform::KeyEvent& key) {
    if (literalNext_) {
        literalNext_ = false;
        // The key goes into the line as it is, as the terminal's line mode
        // takes it; but a line end still ends the line, as it ended the
        // line the terminal handed over, and a key of several bytes that is
        // no character (a cursor key) is the key it is.
        if (key.virtualKey == platform::vkReturn && !key.ctrl) return false;
        if (!key.text.empty()) {
            insertAnswer(key.text);
            return true;
        }
        if (key.byte < 0) return false;
        insertAnswer(std::u16string(1, static_cast<char16_t>(key.byte)));
        return true;
    }
    const int byte = key.byte;
    if (byte < 0) return false;
    const int signal = signalOfKey(byte);
    if (signal != 0) {
        pendingSignal_ = signal;
        return true;
    }
    if (byte == lineKeys_.erase) {
        if (cursor_ > 0) replace(utils::characterStart(line_, cursor_), cursor_, std::u16string());
        return true;
    }
    if (byte == lineKeys_.kill) {
        if (!line_.empty()) replace(0, line_.size(), std::u16string());
        return true;
    }
    if (byte == lineKeys_.wordErase) {
        // Back over what makes no word, then over the word, a character at
        // a time.
        std::size_t start = cursor_;
        bool word = false;
        while (start > 0) {
            const std::size_t previous = utils::characterStart(line_, start);
            std::size_t next = previous;
            const bool makesWord = platform::makesWord(utils::codePointAt(line_, previous, next));
            if (!makesWord && word) break;
            word = word || makesWord;
            start = previous;
        }
        if (start < cursor_) replace(start, cursor_, std::u16string());
        return true;
    }
    if (byte == lineKeys_.literalNext) {
        literalNext_ = true;
        return true;
    }
    if (byte == lineKeys_.end) {
        // On an empty line the end of the input. Else the terminal handed
        // the line over as it was, and the answer goes on: the end of the
        // input gives it, and so does the end key again with nothing typed
        // since, as the terminal's line mode ended the input on the empty
        // line after it.
        if (!line_.empty() && line_ != handedOver_) {
            handedOver_ = line_;
            return true;
        }
        moveBelowShown();
        lineShown_ = false;
        if (line_.empty()) answerEnd_ = AnswerEnd::ended;
        return true;
    }
    if (byte == lineKeys_.lineEnd || byte == lineKeys_.lineEnd2) {
        // Ends the line as Enter does, and is no character of it.
        giveAnswer();
        return true;
    }
    return false;
}

void LineEditor::insertAnswer(const std::u16string& text) {
    if (line_.size() + text.size() <= answerUnits_) {
        replace(cursor_, cursor_, text);
        return;
    }
    // An answer is a word: a longer one is refused before it is held.
    moveBelowShown();
    *out_ << "\n";
    out_->flush();
    lineShown_ = false;
    line_.clear();
    forgetPlacesFrom(0);
    cursor_ = 0;
    answerEnd_ = AnswerEnd::tooLong;
}

int LineEditor::signalOfKey(int byte) const {
    if (byte < 0) return 0;
    if (byte == lineKeys_.interrupt) return SIGINT;
    if (byte == lineKeys_.quit) return SIGQUIT;
    if (byte == lineKeys_.suspend) return SIGTSTP;
    return 0;
}

void LineEditor::readRestOfLine() {
    // Up to the line's end, or the end of the input: the end key where
    // nothing was typed since the line was last handed over.
    bool typed = true;
    bool quoted = false;
    for (;;) {
        // The keys held while the output was stopped come first.
        platform::KeyEvent key;
        if (!heldKeys_.empty()) {
            key = std::move(heldKeys_.front());
            heldKeys_.pop_front();
        } else if (heldEnd_) {
            return;
        } else {
            try {
                key = platform::readKey(inputFd_);
            } catch (const platform::EndOfInput&) {
                return;
            }
        }
        if (!key.keyDown) continue;
        if (key.virtualKey == platform::vkReturn && !key.ctrl) return;
        if (!quoted && isKey(key.byte, lineKeys_.lineEnd)) return;
        if (!quoted && isKey(key.byte, lineKeys_.lineEnd2)) return;
        // Nothing is shown here, which the flow keys would hold: they are no
        // keys of the line.
        if (!quoted && (isKey(key.byte, lineKeys_.start) || isKey(key.byte, lineKeys_.stop))) continue;
        if (quoted || isKey(key.byte, lineKeys_.literalNext)) {
            quoted = !quoted;
            typed = true;
            continue;
        }
        const int signal = signalOfKey(key.byte);
        if (signal != 0) {
            // The terminal's line mode dropped the line with the key, or
            // kept it.
            platform::sendSignalOfKey(inputFd_, signal, lineKeys_.signalDrops);
            if (lineKeys_.signalDrops) return;
            continue;
        }
        if (key.byte >= 0 && key.byte == lineKeys_.end) {
            if (!typed) return;
            typed = false;
            continue;
        }
        typed = true;
    }
}

}  // namespace cli
