#include "platform/terminalKeys.h"

#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

#include "platform/console.h"

namespace cli {
namespace platform {

namespace {

// What stands for the bytes of a character that is not one.
constexpr char16_t replacementCharacter = 0xFFFD;

// Bytes read that belong to the next keys, oldest first: one read after a
// lone Esc, those after the part of a sequence that is no character.
std::string heldBytes;

// One byte; throws on failure and at the end of the input.
unsigned char readByte(int fd) {
    if (!heldBytes.empty()) {
        const unsigned char held = static_cast<unsigned char>(heldBytes.front());
        heldBytes.erase(0, 1);
        return held;
    }
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return byte;
        // A terminal that hung up has no more input, as at its end.
        if (n == 0 || terminalHungUp(errno)) throw EndOfInput();
        if (errno == EINTR) continue;
        throw std::runtime_error("ReadConsoleInput failed");
    }
}

// One byte after the first of a character: those `amidCharacter` takes are
// passed over.
unsigned char readByteAmid(int fd, const std::function<bool(int)>& amidCharacter) {
    for (;;) {
        const unsigned char byte = readByte(fd);
        if (!amidCharacter || !amidCharacter(byte)) return byte;
    }
}

// Waits for a byte of `fd` or for `windowFd` to become readable; true for the
// latter. A byte already held, or the end or failure of the input, counts as a
// byte: the read that follows tells which.
bool windowChangesFirst(int fd, int windowFd) {
    if (!heldBytes.empty() || windowFd < 0) return false;
    struct pollfd waited[2];
    waited[0].fd = fd;
    waited[0].events = POLLIN;
    waited[1].fd = windowFd;
    waited[1].events = POLLIN;
    for (;;) {
        waited[0].revents = 0;
        waited[1].revents = 0;
        const int rc = ::poll(waited, 2, -1);
        if (rc < 0 && errno == EINTR) continue;  // the pipe tells whether the window changed
        if (rc < 0) return false;
        if (waited[1].revents != 0) return true;
        if (waited[0].revents != 0) return false;
    }
}

// True when a byte arrives within the time an escape sequence takes.
bool byteFollows(int fd) {
    if (!heldBytes.empty()) return true;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    for (;;) {
        const int rc = ::poll(&p, 1, 50);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

KeyEvent controlKey(std::uint16_t key, bool ctrl, int byte = -1) {
    KeyEvent e;
    e.keyDown = true;
    e.virtualKey = key;
    e.ctrl = ctrl;
    e.byte = byte;
    return e;
}

// The rest of an escape sequence after ESC.
KeyEvent readEscape(int fd) {
    if (!byteFollows(fd)) return controlKey(vkEscape, false, 0x1B);
    const unsigned char introducer = readByte(fd);
    if (introducer != '[' && introducer != 'O') {
        // Esc followed by another key: both count.
        heldBytes.insert(heldBytes.begin(), static_cast<char>(introducer));
        return controlKey(vkEscape, false, 0x1B);
    }
    std::string parameters;
    unsigned char final = 0;
    for (;;) {
        final = readByte(fd);
        if (final >= 0x40 && final <= 0x7E) break;
        parameters += static_cast<char>(final);
        if (parameters.size() > 16) return KeyEvent();
    }
    switch (final) {
    case 'A': return controlKey(vkUp, false);
    case 'B': return controlKey(vkDown, false);
    case 'C': return controlKey(vkRight, false);
    case 'D': return controlKey(vkLeft, false);
    case 'H': return controlKey(vkHome, false);
    case 'F': return controlKey(vkEnd, false);
    case '~': {
        const std::string number = parameters.substr(0, parameters.find(';'));
        if (number == "1" || number == "7") return controlKey(vkHome, false);
        if (number == "4" || number == "8") return controlKey(vkEnd, false);
        if (number == "3") return controlKey(vkDelete, false);
        return KeyEvent();
    }
    default: return KeyEvent();
    }
}

}  // namespace

KeyEvent readKey(int fd, int windowFd, const std::function<bool(int)>& amidCharacter) {
    if (windowChangesFirst(fd, windowFd)) {
        KeyEvent changed;
        changed.windowChanged = true;
        return changed;
    }
    const unsigned char lead = readByte(fd);
    switch (lead) {
    case 0x08:
    case 0x7F: return controlKey(vkBack, false, lead);
    case 0x09: return controlKey(vkTab, false, lead);
    case 0x0A:
    case 0x0D: return controlKey(vkReturn, false, lead);
    case 0x1B: return readEscape(fd);
    default: break;
    }
    if (lead < 0x20) {
        // Ctrl with a letter: Ctrl+A is 1 ... Ctrl+Z is 26.
        return controlKey(static_cast<std::uint16_t>('A' + lead - 1), true, lead);
    }
    // The bytes of one character of the input character set (the locale's,
    // as the prompts read it). Bytes that are no character are one U+FFFD,
    // and those after them, which the decoder does not take for theirs, are
    // the next keys (in UTF-8 the first byte that does not go on with the
    // sequence, as its check judges: no overlong forms, surrogates or code
    // points above U+10FFFF; in another character set the bytes after the
    // lead).
    std::string bytes(1, static_cast<char>(lead));
    std::u16string text;
    for (;;) {
        std::size_t broken = 0;
        const TypedCharacter decoded = decodeTypedCharacter(bytes.data(), bytes.size(), text, broken);
        if (decoded == TypedCharacter::complete) break;
        if (decoded == TypedCharacter::invalid) {
            heldBytes.insert(0, bytes, broken, std::string::npos);
            text.assign(1, replacementCharacter);
            break;
        }
        bytes += static_cast<char>(readByteAmid(fd, amidCharacter));
    }
    KeyEvent e;
    e.keyDown = true;
    e.text = text;
    if (bytes.size() == 1 && text[0] != replacementCharacter) e.byte = lead;
    if (e.text.size() == 1 && e.text[0] >= u'a' && e.text[0] <= u'z') {
        e.virtualKey = static_cast<std::uint16_t>(e.text[0] - u'a' + 'A');
    } else if (e.text.size() == 1 && e.text[0] >= u'A' && e.text[0] <= u'Z') {
        e.virtualKey = static_cast<std::uint16_t>(e.text[0]);
    }
    return e;
}

std::string cursorMoveSequence(long fromRow, long, long toRow, long toColumn) {
    std::string sequence;
    if (toRow < fromRow) sequence += "\x1b[" + std::to_string(fromRow - toRow) + "A";
    if (toRow > fromRow) sequence += "\x1b[" + std::to_string(toRow - fromRow) + "B";
    sequence += "\x1b[" + std::to_string(toColumn + 1) + "G";
    return sequence;
}

const char* eraseToEndOfScreen() { return "\x1b[J"; }

// ---- raw mode ---------------------------------------------------------------

namespace {

std::mutex rawMutex;
bool rawSaved = false;
int rawFd = -1;
struct termios rawMode;
// The mode the guard set, taken again after a stop, the terminal's flow
// keys in it as the guard found them.
struct termios rawTaken;
// Whether the reader takes the flow keys, and whether it holds its output
// (a flow key it took), which every way out ends.
bool rawFlowRead = false;
bool rawHeld = false;

// The guard's mode, with the flow keys the reader's where it reads them and
// `taken` (at once where the output runs); rawMutex is held.
void setRawMode(bool taken) {
    struct termios mode = rawTaken;
    if (rawFlowRead && taken) mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    tcsetattr(rawFd, TCSANOW, &mode);
}

}  // namespace

RawModeGuard::RawModeGuard(int fd, bool flowKept, bool keysRead) {
    std::lock_guard<std::mutex> lock(rawMutex);
    struct termios mode;
    if (tcgetattr(fd, &mode) != 0) {
        const char* call = "GetConsoleMode: failed to get current console mode";
        if (terminalHungUp(errno)) throw TerminalHungUp(call);
        throw std::runtime_error(call);
    }
    struct termios raw = mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
    if (!flowKept) raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    if (keysRead) raw.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    struct termios set = raw;
    if (keysRead && outputRuns(fd)) set.c_iflag &= ~static_cast<tcflag_t>(IXON);
    if (tcsetattr(fd, TCSANOW, &set) != 0) {
        throw std::runtime_error("GetConsoleMode: failed to set current console mode");
    }
    forgetKeysLeftUnread();
    rawFd = fd;
    rawMode = mode;
    rawTaken = raw;
    rawFlowRead = keysRead;
    rawHeld = false;
    rawSaved = true;
}

RawModeGuard::~RawModeGuard() { restoreNow(); }

void RawModeGuard::restoreNow() {
    std::lock_guard<std::mutex> lock(rawMutex);
    if (!rawSaved) return;
    rawSaved = false;
    rawHeld = false;
    // What was typed after the answer's end came in with the terminal's
    // line mode off: the next question takes it as keys.
    if (rawFlowRead) noteKeysLeftUnread(rawFd);
    tcsetattr(rawFd, TCSANOW, &rawMode);
}

void RawModeGuard::giveBack() {
    std::lock_guard<std::mutex> lock(rawMutex);
    if (!rawSaved) return;
    // The editor shows its line again once the process runs again.
    rawHeld = false;
    tcsetattr(rawFd, TCSANOW, &rawMode);
}

void RawModeGuard::takeBack() {
    std::lock_guard<std::mutex> lock(rawMutex);
    if (!rawSaved) return;
    setRawMode(outputRuns(rawFd));
}

void RawModeGuard::takeFlowKeys() {
    std::lock_guard<std::mutex> lock(rawMutex);
    if (!rawSaved || !rawFlowRead || (rawTaken.c_iflag & IXON) == 0) return;
    struct termios now;
    if (tcgetattr(rawFd, &now) == 0 && (now.c_iflag & IXON) == 0) return;
    setRawMode(true);
}

void RawModeGuard::holdOutput(bool held) {
    std::lock_guard<std::mutex> lock(rawMutex);
    if (rawSaved) rawHeld = held;
}

bool RawModeGuard::outputHeld() {
    std::lock_guard<std::mutex> lock(rawMutex);
    return rawSaved && rawHeld;
}

}  // namespace platform
}  // namespace cli
