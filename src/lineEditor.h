// The interactive session's line editor on the raw terminal: editing keys, a
// history of 32 lines, Tab completion through the session and a reverse
// incremental search of the history.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/terminalKeys.h"

namespace cli {

class SessionHandler;
class WinUtf8PrintStream;
namespace platform {
class WindowSizeWatch;
}

class LineEditor {
public:
    static constexpr std::size_t historySize = 32;

    // `history` belongs to the input stream and outlives the editor.
    LineEditor(int inputFd, std::list<std::u16string>& history);

    // Edits one line and returns it in UTF-8; Ctrl+D returns `endText`. The
    // terminal mode is restored whichever way this ends.
    std::string run(const std::string& endText, WinUtf8PrintStream& out, int outputFd, SessionHandler& handler);
    // How an answer's editing ended.
    enum class AnswerEnd { typed, ended, tooLong };
    // Edits the answer to a question that the handler's printPrompt asks,
    // and returns it in UTF-8, without completion, history or search: Enter
    // or a line end key of the terminal's mode gives the line, also an empty
    // one; Ctrl+D on an empty line, or the end of the input, gives "" and
    // `ended`, unless the end key handed a line over before (see below); a
    // line that would grow past `maxUnits` UTF-16 units gives "" and
    // `tooLong` once it was read to its end, so that nothing of it is left
    // for what reads the terminal next.
    // The keys of the terminal's line mode (platform::LineKeys, as its mode
    // says them at the question) act as they would there, on whole
    // characters: erase, word erase (over what makes no word, then the
    // word), kill, literal next (the next key goes into the line as it is),
    // the end key (on an empty line the end of the input; else it hands the
    // line typed so far over, which the end of the input then gives, and
    // the end key again with nothing changed since), the signal keys and
    // the flow keys (the stop key holds what the editor shows, the keys
    // typed then waiting until the start key, or with IXANY any key, lets
    // it go again, or until one that may end the answer, after which the
    // keys typed are left to what reads the terminal next);
    // the editor's own keys act where the terminal's mode gives the key no
    // meaning.
    std::string answer(WinUtf8PrintStream& out, int outputFd, SessionHandler& handler, std::size_t maxUnits,
                       AnswerEnd& end);

    // The longest common prefix of the candidates, compared byte by byte and
    // cut back to whole characters (utils::characterEnd) of every candidate.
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

    // The line is edited in characters (utils::characterStart and
    // characterEnd) and drawn in columns: `place` is the one measure of the
    // screen. It is where text[from, to) ends when drawn from `at`, each
    // character taking the columns of what the echo shows of it, a wide one
    // that would start in a row's last column going to the next row as
    // terminals draw it, and so does one with marks that would end in the
    // last column of a row it does not fill, so that a mark typed onto it
    // is written alone; with `echo`, what to write for it is appended.
    Position place(Position at, const std::u16string& text, std::size_t from, std::size_t to,
                   std::u16string* echo) const;
    Position after(Position base, long columns) const;
    // Where line_[0, index) ends. The places of the line's characters are
    // kept as they are measured, so that a key measures only what it changed
    // and a line's cost grows with its length, not with its square.
    Position positionOf(std::size_t index);
    // The places kept after line_[from] are measured again (and the one at
    // `from` too when a mark there now joins the character before it).
    void forgetPlacesFrom(std::size_t from);
    // Marks typed at `start`, the end of a character: they join it, and
    // neither its columns nor where anything after it is drawn change,
    // unless they are its first and it ends a row it does not fill, which it
    // then leaves for the next one (see place). The search's match follows
    // its text.
    void insertMarks(std::size_t start, const std::u16string& marks);
    // Where what is shown ends: the line and, in the search, its match.
    Position shownEnd();
    void setCursor(Position target);
    // Draws text[from, end) and then `after` from the cursor on.
    void draw(const std::u16string& text, std::size_t from, const std::u16string& after = std::u16string());
    void writeRaw(const std::string& bytes);
    void rebaseAfterPrompt();
    void moveToIndex();
    void moveBelowShown();
    // Draws the line from `index` on (and the search's match after it),
    // erases what stood after it and puts the cursor back.
    void redrawFrom(std::size_t index);
    // The prompt, or the search's, and the line after it, from the start of
    // the row the cursor is on.
    void showPromptAndLine();
    // Replaces line_[start, end) by `text`, the cursor after it, and shows it.
    void replace(std::size_t start, std::size_t end, const std::u16string& text);
    void showEntry(const std::u16string& entry);
    void complete();
    void enterSearch();
    void leaveSearch();
    void findMatch(bool rebuild, std::size_t index);
    void acceptSearch();
    void windowChanged();
    // Ctrl-C: the cursor goes below the line and onto a row of its own.
    void endLineOnInterrupt();
    // Before a stop: the cursor goes to the end of what is shown.
    void leaveLineForStop();
    // After a stop: the prompt and the line again, at the window's width.
    void showAgainAfterStop();

    // Edits one line as run() and answer() say.
    std::string edit(const std::string& endText, WinUtf8PrintStream& out, int outputFd, SessionHandler& handler);
    // At a question: what a key of the terminal's line mode does (true when
    // `key` was one, or came after the literal next).
    bool lineModeKey(const platform::KeyEvent& key);
    // The next key: one held while the output was held, else one read.
    // At a question the flow keys typed are taken here (the stop key holds
    // the keys typed after it, see holdKeysWhileStopped) and never returned,
    // unless after the literal next.
    platform::KeyEvent nextKey(platform::WindowSizeWatch& windowSize);
    // One key read; at a question the flow keys amid the bytes of a
    // character are taken out of them first, and act as they come.
    platform::KeyEvent readAnswerKey(platform::WindowSizeWatch& windowSize);
    // Whether `key` may end the answer (`quoted`: it comes after the
    // literal next): a line end, or the end key.
    bool endsAnswer(const platform::KeyEvent& key, bool quoted) const;
    // Once the stop key held the output: reads the keys typed and holds
    // them, nothing shown, until one lets the output go again as the
    // terminal's flow control would (the start key, a signal key, with IXANY
    // any key, the end of the input), or a stop of the process did, or a key
    // that may end the answer came, after which nothing is read.
    void holdKeysWhileStopped(platform::WindowSizeWatch& windowSize);
    // Whether `byte` (-1 for none) is the terminal's flow key `key`.
    static bool isKey(int byte, int key) { return byte >= 0 && byte == key; }
    // At a question: the answer given with Enter or a line end key.
    std::string giveAnswer();
    // The signal of the terminal's signal key `byte` (a byte typed, or -1),
    // or 0 for no such key.
    int signalOfKey(int byte) const;
    // At a question: puts `text` into the answer at the cursor, or, when the
    // answer would grow past its bound, ends it as too long.
    void insertAnswer(const std::u16string& text);
    // The rest of a refused answer's line, read to its end (or until a
    // signal key drops it, as the terminal's line mode did).
    void readRestOfLine();

    int inputFd_;
    std::list<std::u16string>& history_;
    // Editing an answer (see answer()): its bound, how it ended, the keys of
    // the terminal's line mode and whether the literal next was typed.
    bool question_ = false;
    std::size_t answerUnits_ = 0;
    AnswerEnd answerEnd_ = AnswerEnd::typed;
    platform::LineKeys lineKeys_;
    bool literalNext_ = false;
    // What the end key handed over last, which the end of the input gives.
    std::u16string handedOver_;
    // Whether Enter or a line end key gave the answer (line_).
    bool answerGiven_ = false;
    // Keys typed while the output was held, the end of the input and a
    // change of the window (and whether the process ran again after a stop)
    // met then: taken in that order once the output goes again.
    std::deque<platform::KeyEvent> heldKeys_;
    bool heldEnd_ = false;
    bool heldWindowChange_ = false;
    bool heldContinue_ = false;
    // The signal of a signal key the answer took, sent once the screen is
    // let go.
    int pendingSignal_ = 0;
    WinUtf8PrintStream* out_ = nullptr;
    int outputFd_ = -1;
    SessionHandler* handler_ = nullptr;
    long width_ = 80;

    std::u16string line_;
    std::size_t cursor_ = 0;  // an index into line_ between characters
    std::list<std::u16string>::iterator historyPosition_;
    bool searching_ = false;
    std::u16string match_;
    // What the search shows after its text: ":" and the match, once shown.
    std::u16string matchShown_;
    std::list<std::u16string> matches_;
    std::size_t matchIndex_ = 0;
    Position promptEnd_;
    Position tracked_;
    // The starts of the line's first characters, in order, each with where
    // it is drawn from, measured from placedFrom_ at the width placedWidth_;
    // the character that starts at the last one is not measured yet.
    struct Placed {
        std::size_t index;
        Position at;
    };
    std::vector<Placed> placed_;
    Position placedFrom_;
    long placedWidth_ = 0;
    // Held while a key is handled and while Ctrl-C ends the line, so that the
    // two never write at once; never held while a key is awaited.
    std::mutex screenLock_;
    bool lineShown_ = false;
};

}  // namespace cli
