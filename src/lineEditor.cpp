#include "lineEditor.h"

#include <cwctype>
#include <mutex>
#include <stdexcept>

#include "cliPrintStream.h"
#include "operation.h"
#include "platform/console.h"
#include "platform/terminalKeys.h"
#include "sessionContext.h"
#include "utilsSignal.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

const char16_t kSearchPrompt[] = u"(reverse-i-search):";
constexpr long kSearchPromptLength = 19;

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

// The columns the echo of the text takes: an escaped character takes its
// escape's.
std::size_t columnsOf(const std::u16string& text) { return shown(text).size(); }

// Ctrl-C ends the process once the broker's observers have run: the terminal
// gets its mode back first, as on every other way out of the editor.
class InterruptRestore : public signal::SigintObserver {
public:
    InterruptRestore() {
        {
            std::lock_guard<std::mutex> guard(signal::brokerLock);
            broker_ = signal::installedBroker;
        }
        if (broker_ != nullptr) id_ = broker_->registerObserver(*this);
    }
    ~InterruptRestore() override {
        if (broker_ != nullptr) broker_->unregisterObserver(id_);
    }
    InterruptRestore(const InterruptRestore&) = delete;
    InterruptRestore& operator=(const InterruptRestore&) = delete;

    void onSigint() override { platform::RawModeGuard::restoreNow(); }

private:
    signal::Broker* broker_ = nullptr;
    int id_ = 0;
};

}  // namespace

LineEditor::LineEditor(int inputFd, std::list<std::u16string>& history) : inputFd_(inputFd), history_(history) {}

// ---- helpers without state --------------------------------------------------

std::string LineEditor::commonPrefix(const std::list<std::string>& candidates) {
    if (candidates.empty()) return std::string();
    std::string prefix = candidates.front();
    for (const std::string& candidate : candidates) {
        std::size_t n = 0;
        while (n < prefix.size() && n < candidate.size() && prefix[n] == candidate[n]) ++n;
        prefix.resize(n);
    }
    return prefix;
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

// ---- cursor and echo --------------------------------------------------------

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

void LineEditor::writeRaw(const std::string& bytes) {
    out_->flush();
    if (!platform::writeAll(outputFd_, bytes.data(), bytes.size())) throw std::runtime_error("WriteConsole failed");
}

void LineEditor::setCursor(Position target) {
    writeRaw(platform::cursorMoveSequence(tracked_.row, tracked_.column, target.row, target.column));
    tracked_ = target;
}

void LineEditor::write(const std::u16string& text) {
    if (text.empty()) return;
    out_->flush();
    const std::u16string echo = shown(text);
    out_->writeConsole(echo.data(), echo.size());
    tracked_ = after(tracked_, static_cast<long>(echo.size()));
    // Text that ends at the right margin leaves a terminal's cursor on the last
    // column; one more character moves it to where the count says it is.
    if (tracked_.column == 0) writeRaw(" \r");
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
    const std::size_t columns = columnsOf(line_) + (searching_ ? 1 + columnsOf(match_) : 0);
    setCursor(after(promptEnd_, static_cast<long>(columns)));
}

void LineEditor::moveToIndex() { setCursor(after(promptEnd_, static_cast<long>(columnsOf(line_.substr(0, cursor_))))); }

void LineEditor::redrawFrom(std::size_t index, std::size_t blanks) {
    setCursor(after(promptEnd_, static_cast<long>(columnsOf(line_.substr(0, index)))));
    write(line_.substr(index) + std::u16string(blanks, u' '));
    moveToIndex();
}

void LineEditor::showEntry(const std::u16string& entry) {
    if (!line_.empty()) {
        setCursor(promptEnd_);
        write(std::u16string(columnsOf(line_), u' '));
    }
    line_ = entry;
    setCursor(promptEnd_);
    write(line_);
    cursor_ = line_.size();
    moveToIndex();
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
        const std::size_t oldColumns = columnsOf(line_);
        const std::u16string head = utils::toWide(completed);
        line_ = head + line_.substr(cursor_);
        cursor_ = head.size();
        setCursor(promptEnd_);
        // A shorter line leaves no stale characters behind.
        const std::size_t columns = columnsOf(line_);
        write(line_ + std::u16string(oldColumns > columns ? oldColumns - columns : 0, u' '));
        moveToIndex();
    }
    if (candidates.size() >= 2) {
        moveBelowShown();
        *out_ << "\n";
        printCompletionCandidates(*out_, candidates.begin(), candidates.end());
        out_->flush();
        handler_->printPrompt();
        rebaseAfterPrompt();
        write(line_);
        moveToIndex();
    }
}

// ---- reverse search ---------------------------------------------------------

void LineEditor::enterSearch() {
    searching_ = true;
    matchIndex_ = 0;
    setCursor(Position{tracked_.row, 0});
    write(kSearchPrompt);
    writeRaw(platform::eraseToEndOfRow());
    promptEnd_ = Position{tracked_.row, kSearchPromptLength};
    // Text already on the line stays the start of the search text.
    setCursor(promptEnd_);
    write(line_);
    moveToIndex();
}

void LineEditor::leaveSearch() {
    searching_ = false;
    match_.clear();
    matches_.clear();
}

void LineEditor::showMatch(bool rebuild, std::size_t index) {
    match_ = searchHistory(history_, matches_, line_, rebuild, index);
    setCursor(after(promptEnd_, static_cast<long>(columnsOf(line_))));
    write(u":" + match_);
    writeRaw(platform::eraseToEndOfRow());
    moveToIndex();
}

void LineEditor::acceptSearch() {
    setCursor(after(promptEnd_, -kSearchPromptLength));
    if (!match_.empty()) line_ = match_;
    leaveSearch();
    out_->column_ = 0;
    handler_->printPrompt();
    rebaseAfterPrompt();
    write(line_);
    writeRaw(platform::eraseToEndOfRow());
    cursor_ = line_.size();
    moveToIndex();
}

// ---- editing ----------------------------------------------------------------

void LineEditor::insert(const std::u16string& text) {
    const bool atEnd = cursor_ == line_.size();
    line_.insert(cursor_, text);
    write(text);
    cursor_ += text.size();
    if (atEnd) {
        moveToIndex();
    } else {
        redrawFrom(cursor_, 0);
    }
    if (searching_) showMatch(false, 0);
}

std::string LineEditor::run(const std::string& endText, WinUtf8PrintStream& out, int outputFd,
                            SessionHandler& handler) {
    out_ = &out;
    outputFd_ = outputFd;
    handler_ = &handler;
    std::uint64_t columns = 0;
    if (platform::consoleColumns(outputFd, columns) && columns > 0) width_ = static_cast<long>(columns);

    InterruptRestore interrupted;
    platform::RawModeGuard rawMode(inputFd_);
    line_.clear();
    cursor_ = 0;
    leaveSearch();
    historyPosition_ = history_.end();
    handler_->printPrompt();
    rebaseAfterPrompt();

    for (;;) {
        platform::KeyEvent key;
        try {
            key = platform::readKey(inputFd_);
        } catch (const platform::EndOfInput&) {
            // Nothing more can be typed: the session ends as with Ctrl+D, so
            // that it is closed on the server instead of failing.
            key.keyDown = true;
            key.ctrl = true;
            key.virtualKey = 'D';
            searching_ = false;
        }
        if (!key.keyDown) continue;
        const std::uint16_t vk = key.virtualKey;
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
                moveBelowShown();
                if (searching_) {
                    leaveSearch();
                    *out_ << "\n";
                    out_->flush();
                    handler_->printPrompt();
                    rebaseAfterPrompt();
                    // The search text stays the line and is shown again.
                    write(line_);
                    moveToIndex();
                    continue;
                }
                *out_ << endText << "\n";
                out_->flush();
                return endText;
            case 'R':
                if (!searching_) {
                    enterSearch();
                } else if (matches_.empty() || matchIndex_ < matches_.size()) {
                    showMatch(false, matchIndex_);
                    ++matchIndex_;
                }
                continue;
            case 'W': {
                if (cursor_ == 0) continue;
                std::size_t start = cursor_;
                while (start > 0 && line_[start - 1] == u' ') --start;
                while (start > 0 && line_[start - 1] != u' ') --start;
                const std::size_t removed = cursor_ - start;
                const std::size_t blanks = columnsOf(line_.substr(start, removed));
                line_.erase(start, removed);
                cursor_ = start;
                redrawFrom(cursor_, blanks);
                continue;
            }
            default: continue;  // other control keys do nothing
            }
        }
        switch (vk) {
        case platform::vkBack:
            if (cursor_ > 0) {
                const std::size_t blanks = columnsOf(line_.substr(cursor_ - 1, 1));
                line_.erase(cursor_ - 1, 1);
                --cursor_;
                redrawFrom(cursor_, blanks);
                if (searching_) showMatch(true, 0);
            }
            continue;
        case platform::vkTab: complete(); continue;
        case platform::vkReturn:
            moveBelowShown();
            if (searching_) {
                if (!match_.empty()) line_ = match_;
                leaveSearch();
            }
            *out_ << "\n";
            out_->flush();
            if (line_.empty()) {
                handler_->printPrompt();
                rebaseAfterPrompt();
                continue;
            }
            addToHistory(history_, line_);
            return utils::toUtf8(line_);
        case platform::vkEscape:
            if (!line_.empty()) {
                setCursor(promptEnd_);
                write(std::u16string(columnsOf(line_), u' '));
                line_.clear();
                cursor_ = 0;
                setCursor(promptEnd_);
            }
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
                --cursor_;
                moveToIndex();
            }
            continue;
        case platform::vkRight:
            if (cursor_ < line_.size()) {
                ++cursor_;
                moveToIndex();
            }
            if (searching_) acceptSearch();
            continue;
        case platform::vkUp:
            if (!history_.empty() && historyPosition_ != history_.begin()) {
                --historyPosition_;
                showEntry(*historyPosition_);
            }
            continue;
        case platform::vkDown:
            if (historyPosition_ != history_.end()) {
                ++historyPosition_;
                showEntry(historyPosition_ == history_.end() ? std::u16string() : *historyPosition_);
            }
            continue;
        case platform::vkDelete:
            if (cursor_ < line_.size()) {
                const std::size_t blanks = columnsOf(line_.substr(cursor_, 1));
                line_.erase(cursor_, 1);
                redrawFrom(cursor_, blanks);
            }
            continue;
        default:
            if (isPrintable(key.text)) insert(key.text);
            continue;
        }
    }
}

}  // namespace cli
