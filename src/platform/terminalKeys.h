// Raw terminal stand-ins for the line editor's console calls: raw key input
// decoded into key events with virtual-key codes, cursor moves as escape
// sequences, and the raw mode with its guaranteed restore.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace cli {
namespace platform {

// Virtual-key codes of the keys the line editor knows; letters are 'A'..'Z'.
enum VirtualKey : std::uint16_t {
    vkNone = 0,
    vkBack = 8,
    vkTab = 9,
    vkReturn = 13,
    vkEscape = 27,
    vkEnd = 35,
    vkHome = 36,
    vkLeft = 37,
    vkUp = 38,
    vkRight = 39,
    vkDown = 40,
    vkDelete = 46,
};

struct KeyEvent {
    bool keyDown = false;  // false for input that is no key (an unknown sequence)
    std::uint16_t virtualKey = vkNone;
    bool ctrl = false;           // a Ctrl key was held
    std::u16string text;         // the character typed (empty for control keys)
    bool windowChanged = false;  // no key: the window's size changed
    int byte = -1;               // the byte typed, for a key of one byte
};

// The end of the terminal's input (nothing more will come).
class EndOfInput : public std::runtime_error {
public:
    EndOfInput() : std::runtime_error("ReadConsoleInput returned empty result") {}
};

// Reads one key from a terminal in raw mode. Throws std::runtime_error
// "ReadConsoleInput failed" when the read fails and EndOfInput at the end of
// the input. Input is read in the console's input character set (the
// locale's, as the prompts read it), one key per character: a code point of
// UTF-8, a byte of a character set of one byte a character. A byte that
// starts no character (or a sequence cut short by one) is U+FFFD, and the
// bytes after it that the decoder does not take for its own are read again
// as the next keys (see TypedCharacterDecoder::decode). When `windowFd` (platform::WindowSizeWatch::fd)
// becomes readable while no key is waiting, the event returned says that the
// window changed. `amidCharacter`, when given, is shown each byte read after
// the first of a character, before the bytes are decoded: a byte it takes
// (true: a flow key, which the terminal's flow control took out of the
// bytes typed as they came) is no byte of the character.
KeyEvent readKey(int fd, int windowFd = -1, const std::function<bool(int)>& amidCharacter = nullptr);

// Escape sequence that moves the cursor from (fromRow, fromColumn) to
// (toRow, toColumn); rows are relative, columns absolute (0-based).
std::string cursorMoveSequence(long fromRow, long fromColumn, long toRow, long toColumn);

// Erases from the cursor to the end of the screen.
const char* eraseToEndOfScreen();

// Line mode and echo off for the duration of the line editor (signals kept, so
// Ctrl-C still reaches its handler); with `flowKept` the terminal's flow
// control and its mapping of line ends stay as they are, as its line mode has
// them, and with `keysRead` its signal keys and its flow keys come in as
// keys, for the reader to act on as the terminal did (sendSignalOfKey,
// holdOutput): the flow keys at once where the output runs, else once the
// prompt is shown (takeFlowKeys()). A flow key the reader takes holds the
// editor's own output (holdOutput()), never the terminal's: a stop that only
// the program could lift would outlive a program killed meanwhile. The mode
// found at the start is restored by the destructor, or earlier by
// restoreNow(), which a Ctrl-C observer may call from another thread; a hold
// ends with it. Throws std::runtime_error when the mode cannot be read or
// set.
class RawModeGuard {
public:
    explicit RawModeGuard(int fd, bool flowKept = false, bool keysRead = false);
    ~RawModeGuard();
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;

    // Restores the mode of the guard in force, if any; safe to call any number
    // of times and from any thread.
    static void restoreNow();
    // For a stop of the process: gives the terminal the mode found at the
    // start, and takes the guard's mode again once the process runs again
    // (a shell sets its own mode meanwhile), the flow keys as at the start,
    // before the editor is woken to show its line again; a hold ends with
    // the stop. Nothing without a guard in force; safe to call from any
    // thread.
    static void giveBack();
    static void takeBack();
    // Once the prompt is shown: the terminal's flow keys are the reader's
    // (IXON off), so that one typed after the literal next in the same write
    // is taken as it is, as the terminal's line mode took it. Where the
    // output was stopped as the guard began, they stayed the terminal's
    // until then, so that the prompt written meanwhile comes once the start
    // key is typed. Nothing without a guard in force that reads the keys.
    static void takeFlowKeys();
    // What the reader does for a flow key it took: holds the editor's
    // output (`held`: it shows nothing, the keys typed meanwhile waiting),
    // or lets it go again. Nothing without a guard in force.
    static void holdOutput(bool held);
    // Whether the reader holds its output, not let go since.
    static bool outputHeld();
};

}  // namespace platform
}  // namespace cli
