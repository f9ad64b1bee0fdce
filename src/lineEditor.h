// The interactive session's line editor on the raw terminal: editing keys, a
// history of 32 lines, Tab completion through the session and a reverse
// incremental search of the history.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace cli {

class SessionHandler;
class WinUtf8PrintStream;

class LineEditor {
public:
    static constexpr std::size_t historySize = 32;

    // `history` belongs to the input stream and outlives the editor.
    LineEditor(int inputFd, std::list<std::u16string>& history);

    // Edits one line and returns it in UTF-8; Ctrl+D returns `endText`. The
    // terminal mode is restored whichever way this ends.
    std::string run(const std::string& endText, WinUtf8PrintStream& out, int outputFd, SessionHandler& handler);

    // The longest common prefix of the candidates, byte by byte.
    static std::string commonPrefix(const std::list<std::string>& candidates);
    // The search match for `text` (see the reverse search); `matches` is the
    // caller's match list, rebuilt or filtered here.
    static std::u16string searchHistory(const std::list<std::u16string>& history, std::list<std::u16string>& matches,
                                        const std::u16string& text, bool rebuild, std::size_t index);
    // Enter's history rule: an equal entry moves to the newest place; the
    // oldest goes when the history is full.
    static void addToHistory(std::list<std::u16string>& history, const std::u16string& line);

private:
    struct Position {
        long row = 0;
        long column = 0;
    };

    Position after(Position base, long columns) const;
    void setCursor(Position target);
    void write(const std::u16string& text);
    void writeRaw(const std::string& bytes);
    void rebaseAfterPrompt();
    void moveToIndex();
    void moveBelowShown();
    // Rewrites the line from `index` on, then `blanks` columns of blanks.
    void redrawFrom(std::size_t index, std::size_t blanks);
    void showEntry(const std::u16string& entry);
    void complete();
    void enterSearch();
    void leaveSearch();
    void showMatch(bool rebuild, std::size_t index);
    void acceptSearch();
    void insert(const std::u16string& text);

    int inputFd_;
    std::list<std::u16string>& history_;
    WinUtf8PrintStream* out_ = nullptr;
    int outputFd_ = -1;
    SessionHandler* handler_ = nullptr;
    long width_ = 80;

    std::u16string line_;
    std::size_t cursor_ = 0;
    std::list<std::u16string>::iterator historyPosition_;
    bool searching_ = false;
    std::u16string match_;
    std::list<std::u16string> matches_;
    std::size_t matchIndex_ = 0;
    Position promptEnd_;
    Position tracked_;
};

}  // namespace cli
