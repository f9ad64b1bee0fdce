// Terminal stand-ins for the console calls of the print and input streams:
// the console test, the width, colour sequences, raw writes and reads, echo
// control for passwords and the input code page.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "r_mem.h"

namespace cli {
namespace platform {

// True when the descriptor is a terminal (a character device that answers the
// terminal calls).
bool isConsole(int fd);

// Makes sure the standard descriptors 0, 1 and 2 are open, so that no file
// the program opens later takes one of their numbers. A closed one is opened
// on /dev/null for reading only: reading finds the end, and writing fails as
// it would on the closed stream. False when that cannot be done.
bool ensureStandardDescriptors();

// The controlling terminal of the process opened for writing (questions and
// prompts go there), or -1 when the process has none.
int openTerminalForPrompts();

// Columns of the terminal on `fd`; false when the width cannot be read.
bool consoleColumns(int fd, std::uint64_t& columns);

// The escape sequence that selects a text style (0 default ... 6 blue), or
// nullptr for a value that is no style.
const char* styleSequence(int style);

// Writes all bytes, repeating partial and interrupted writes. False on failure
// (errno tells why).
bool writeAll(int fd, const void* data, std::size_t size);

// One read; repeats an interrupted one. Returns the byte count, 0 at the end of
// the input, -1 on failure (errno tells why).
long readSome(int fd, void* data, std::size_t size);

// Whether the erase of the terminal `fd` in line mode takes back bytes where
// the input's characters take several: in a code set other than UTF-8 with
// characters of more than one byte (one byte of a character of EUC-JP, say),
// and in UTF-8 when the terminal's mode does not say its input is UTF-8
// (IUTF8).
bool eraseTakesBackBytes(int fd);

// The keys of a terminal's line mode as its mode sets them (what `stty`
// shows), -1 for one that is disabled: the word erase, the literal next and
// the second line end count only with IEXTEN, as the terminal's own line
// mode takes them.
struct LineKeys {
    int erase = -1;        // VERASE: takes back the last character
    int wordErase = -1;    // VWERASE: takes back the last word
    int kill = -1;         // VKILL: takes back the whole line
    int literalNext = -1;  // VLNEXT: the next byte is taken as it is
    int end = -1;          // VEOF: hands the line over without itself; on an empty line the input ends
    int lineEnd = -1;      // VEOL: ends the line, as a line feed does, and is no byte of it
    int lineEnd2 = -1;     // VEOL2
    // With ISIG: the keys that send the foreground a signal, and whether the
    // terminal drops what waits to be read as it does (not with NOFLSH).
    int interrupt = -1;  // VINTR: SIGINT
    int quit = -1;       // VQUIT: SIGQUIT
    int suspend = -1;    // VSUSP: SIGTSTP
    bool signalDrops = false;
    // With IXON: the keys of the terminal's flow control, no bytes of the
    // line, and whether any other key lets a stopped output run again
    // (IXANY). A signal key lets it run again too.
    int stop = -1;   // VSTOP: stops the output
    int start = -1;  // VSTART: lets it run again
    bool anyRestarts = false;
};

// The keys of the terminal mode `mode`.
LineKeys lineKeysOf(const struct termios& mode);
// The keys of the terminal `fd` now; none when its mode cannot be read.
LineKeys lineKeysOf(int fd);

// Whether the word erase of a terminal's line mode goes over the code point:
// letters and digits of any script and the underscore make words.
bool makesWord(std::uint32_t codePoint);

class TypedCharacterDecoder;

// A terminal's line mode done by the program, for a line read with the
// terminal's own line mode off (EchoOffGuard): the bytes typed come one at a
// time, and the keys act on them as the terminal's line mode has them act
// (in its order: the literal next's key taken as it is, the flow keys, the
// signal keys, erase, kill and word erase, literal next, then the ends),
// but by whole characters of the input's character set (the bytes of one
// cut short go whole, a byte that starts none alone, see
// TypedCharacterDecoder), and with no bound of its own on the line's length.
// A line feed or a carriage return (which a terminal in line mode passes to
// the program as a line end when its mode does not turn it into a line feed)
// ends the line, and so does a line end key, which a line feed takes the
// place of, so that the line ends there for the reader too and the key is
// no byte of it; the end key hands the line over without itself. The flow
// keys hold the output and let it go again (outputStopped()), as the
// terminal's flow control stops and restarts it, and are no bytes of the
// line; they are taken before the bytes of the line are split into
// characters, so that one typed amid the bytes of a character never splits
// it.
// The bytes of the line that is being typed are the caller's: `line` with
// `length` bytes in each call, as the last call left them.
class TypedLine {
public:
    // Throws std::runtime_error when the input's character set is unusable.
    explicit TypedLine(const LineKeys& keys);
    ~TypedLine();
    TypedLine(const TypedLine&) = delete;
    TypedLine& operator=(const TypedLine&) = delete;

    enum class Took {
        typing,      // the line is being typed
        handedOver,  // the line is handed over: the `length` bytes, as a read of the terminal gives them
        inputEnded,  // the end key on an empty line: the end of the input
        signalKey,   // a key of a signal (signalOfKey()); the line is dropped when the keys say the terminal drops it
        flowKey,     // a key of flow control: outputStopped() says whether the output is to be held or go
    };
    // Whether taking `byte` makes the line one byte longer; the caller makes
    // room for it first.
    bool lengthens(char byte) const;
    // The signal of the key last taken as Took::signalKey.
    int signalOfKey() const { return signal_; }
    // Whether a signal key drops what waits to be read (LineKeys::signalDrops).
    bool keysDropOnSignal() const { return keys_.signalDrops; }
    // Whether the keys typed so far hold the output, as the terminal's flow
    // control would have it stopped: the stop key holds it; the start key, a
    // signal key, and with IXANY any other key, let it go again.
    bool outputStopped() const { return stopped_; }
    // The `count` bytes after the next `keysFirst` came through the
    // terminal's own line mode (they were typed ahead of the question): its
    // keys acted on them already, so they are taken as they are, line ends
    // excepted. The `keysFirst` bytes before them did not (a reader with
    // the line mode off left them), and are taken as keys.
    void takeAsTyped(std::size_t count, std::size_t keysFirst = 0) {
        asTyped_ = count;
        keysFirst_ = keysFirst;
    }
    // Takes `byte`, typed after the `length` bytes of `line`. What a key
    // takes back is overwritten with zeros, and so is what the line's
    // characters were kept as. After a line was handed over, the caller
    // starts the next one with `length` 0.
    Took take(char byte, char* line, std::size_t& length);
    // Says that the caller dropped the bytes of the line (overwritten, and
    // `length` now 0): no key takes them back any more, yet the line is no
    // empty one, which the end key would end the input on.
    void dropped();
    // An empty line with no key pending and the output running, as after a
    // stop of the process.
    void reset();

private:
    struct Kept {
        std::size_t start;
        bool word;
    };
    // Splits line[split_, length) into characters.
    void split(const char* line, std::size_t length);
    // Forgets the characters kept, overwriting them with zeros: where they
    // start and whether they make words tells of the secret typed.
    void forgetCharacters();

    LineKeys keys_;
    std::unique_ptr<TypedCharacterDecoder> decoder_;
    std::vector<Kept> characters_;  // of line[0, split_)
    std::size_t split_ = 0;
    bool literal_ = false;
    int signal_ = 0;
    bool dropped_ = false;
    bool stopped_ = false;
    std::size_t asTyped_ = 0;
    std::size_t keysFirst_ = 0;
};

// What a terminal's line mode with `keys` (done by TypedLine) gives the reads
// of a program for `typed`: each line handed over, the end of the input as
// an empty one. What is typed after the last line end is not handed over.
// `stopped`, when given, tells whether the keys left the output stopped.
std::vector<std::string> typedLines(const std::string& typed, const LineKeys& keys, bool* stopped = nullptr);

// Does what the terminal `fd` does for a signal key `signal` that a reader
// took in its place (with ISIG off), once the reader dropped the line typed
// before it or kept it as the terminal's mode says: drops what waits to be
// written when `drops`, then sends the signal to the terminal's foreground.
void sendSignalOfKey(int fd, int signal, bool drops);

// Whether the terminal `fd` takes output now: no stop of its flow control
// is in force (one its stop key made, say).
bool outputRuns(int fd);

// Whether a failed call on a terminal (`error`, its errno) says that the
// terminal hung up: its other end closed, so that nothing more can be read
// from it or written to it. That is the end of its input, not a fault.
bool terminalHungUp(int error);

// A call on a terminal (named by `call`) that failed because the terminal
// hung up (terminalHungUp): a question takes it for the end of its input.
class TerminalHungUp : public std::runtime_error {
public:
    explicit TerminalHungUp(const std::string& call) : std::runtime_error(call + ": the terminal hung up") {}
};

// Echo and the terminal's line mode off for the duration of a hidden read,
// the terminal's line end mapping kept: the line mode's keys, its signal
// keys and its flow keys (at once where the output runs, else once the
// question is asked: takeFlowKeys()) (keys(), as the terminal's mode says
// them at the start) are applied by the reader (TypedLine,
// sendSignalOfKey), by whole characters and with no bound of the
// terminal's on the line. The signal and flow keys are the reader's so that
// one typed after the literal next, in the same write as it, is taken as it
// is, as the terminal's line mode took it. A flow key the reader took never
// stops the terminal's output: a stop that only the program could lift
// would outlive a program killed meanwhile, where the terminal's start key
// lifts none but its own stop; a hidden question writes nothing while it
// reads, so that there is nothing of its own to hold. The mode found at the
// start is restored by the destructor, or earlier by restoreNow(), which a
// Ctrl-C observer may call from another thread.
class EchoOffGuard {
public:
    explicit EchoOffGuard(int fd);
    ~EchoOffGuard();
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

    // False when the terminal mode could not be read or set (nothing changed).
    bool active() const { return changed_; }
    // The keys of the terminal's line mode, which the reader applies.
    const LineKeys& keys() const { return keys_; }
    // The bytes typed ahead of the guard, which the terminal's own line mode
    // took as the guard began (TypedLine::takeAsTyped).
    std::size_t typedAhead() const { return typedAhead_; }
    // The bytes before those that the line editor left unread at its
    // question (noteKeysLeftUnread): its mode took no key of them, which
    // are keys to take (TypedLine::takeAsTyped).
    std::size_t keysAhead() const { return keysAhead_; }

    // Restores the terminal mode of the guard in force, if any; safe to call
    // any number of times and from any thread.
    static void restoreNow();
    // For a stop of the process: gives the terminal the mode found at the
    // start (its echo and line mode as they were), and takes the guard's
    // mode as it was given back again once the process runs again, what was
    // typed meanwhile dropped, before the reader is woken to ask the
    // question again, so that nothing typed at the new prompt is echoed or
    // dropped; the flow keys stay the terminal's until the question is
    // asked again (takeFlowKeys()) where its output was stopped meanwhile.
    // Nothing without a guard in force; safe to call from any thread.
    static void giveBack();
    static void takeBack();
    // Once the question is asked: the terminal's flow keys are the reader's
    // (with IXON off), so that one typed after the literal next in the same
    // write is taken as it is. Where the output was stopped as the guard
    // began, they stayed the terminal's until then, so that the prompt
    // written meanwhile comes once the start key is typed, as in the
    // terminal's line mode. Nothing where the terminal's mode has no flow
    // control, or without a guard in force.
    static void takeFlowKeys();

    // One read of the hidden answer, as readSome. A stop drops what was typed
    // of the line (the terminal discards it at the stop, and what it kept is
    // discarded as takeBack sets the guard's mode again): once the process
    // runs again after a stop in the guard's time, this returns 0 without
    // reading, `resumed` set, so that the question is asked again.
    static long readSome(int fd, void* data, std::size_t size, bool& resumed);
    // The same in the guard's mode, where a read gives at once what has come
    // (VMIN 0): after the wait for input a read that finds none (what was
    // typed went with a stop) waits again, and only a terminal that hung up
    // ends the input (a read that fails for the hang-up included).
    static long readTyped(int fd, void* data, std::size_t size, bool& resumed);

private:
    bool changed_ = false;
    LineKeys keys_;
    std::size_t typedAhead_ = 0;
    std::size_t keysAhead_ = 0;
};

// Notes, as a reader that took the keys of the terminal `fd` with its line
// mode off (the line editor at a question) gives the terminal its mode back,
// how many bytes typed after the answer's end wait there unread: no key of
// the terminal's line mode acted on them, so that the hidden question that
// reads them next takes them as keys (EchoOffGuard::keysAhead), a flow key
// among them too. Any other reader of `fd` that starts forgets the note.
void noteKeysLeftUnread(int fd);
void forgetKeysLeftUnread();

// The code page of console input, in the numbering the rest of the client
// knows: 65001 for UTF-8, 932 (Japanese), 936 (simplified Chinese), 949
// (Korean), 950 (traditional Chinese), 874 (Thai), 20127 for plain ASCII, or
// 0 for any other character set of the locale.
int consoleInputCodePage();

// Converts bytes in the console's input character set (the locale's) to UTF-16
// code units appended to `out` starting at `*count`; `out` grows by doubling,
// and the storage it leaves is overwritten with zeros. Undecodable bytes become
// U+FFFD, and `undecodable` (when given) tells whether there were any. Throws
// std::runtime_error when the character set is unusable.
void inputBytesToUtf16(const char* bytes, std::size_t length, std::vector<char16_t>& out, std::size_t& count,
                       bool* undecodable = nullptr);

// The name of the console's input character set (the locale's), as the C
// library gives it.
std::string consoleInputCodeSet();

// How the bytes of one character typed at a terminal, as far as they have
// arrived, decode in the console's input character set (the locale's): a
// byte is a character in a character set of one byte a character.
enum class TypedCharacter { incomplete, complete, invalid };
// The longest character of an input character set, in bytes: longer input is
// no character.
constexpr std::size_t maxTypedCharacterBytes = 8;

class InputConversion;

// Decodes typed characters in the console's input character set as it was
// when the decoder was made. Throws std::runtime_error when the character set
// is unusable.
class TypedCharacterDecoder {
public:
    TypedCharacterDecoder();
    ~TypedCharacterDecoder();
    TypedCharacterDecoder(const TypedCharacterDecoder&) = delete;
    TypedCharacterDecoder& operator=(const TypedCharacterDecoder&) = delete;

    // `text` takes the UTF-16 code units of a complete character. Of bytes
    // that are no character, `broken` is how many the one U+FFFD for them
    // stands for; the bytes after them are read again as what they are. In
    // UTF-8, whose check finds the byte that breaks a sequence, that is the
    // bytes before it; in a character set the C library decodes, which
    // judges a sequence only whole (GB18030's third byte of four only with
    // the fourth), the lead byte alone. Bytes are incomplete only when more
    // bytes can make them a character: where the C library holds a sequence
    // for cut short that no byte after it can complete (GB18030's 81 30 41),
    // it is no character.
    TypedCharacter decode(const char* bytes, std::size_t length, std::u16string& text, std::size_t& broken);

private:
    // The C library's judgement of the bytes alone; `text` as decode's.
    TypedCharacter convert(const char* bytes, std::size_t length, std::u16string* text);
    // Whether bytes after the `length` bytes of `probe` (which has room for
    // maxTypedCharacterBytes) make them a character, at most `budget`
    // conversions spent looking.
    bool completes(char* probe, std::size_t length, std::size_t& budget);

    bool utf8_;
    std::unique_ptr<InputConversion> conversion_;
    // The sequences cut short that were looked at, with what was found, so
    // that one typed again is not looked at again; overwritten with zeros
    // when the decoder goes.
    struct Completion {
        char bytes[maxTypedCharacterBytes];
        std::size_t length;
        bool completes;
    };
    std::vector<Completion> completions_;
};

// The same with a decoder made for the call.
TypedCharacter decodeTypedCharacter(const char* bytes, std::size_t length, std::u16string& text, std::size_t& broken);

// Replaces `buffer` by one of twice its size (at least `minimum` elements)
// holding the same elements, overwriting the old storage with zeros first.
template <typename T>
void growWiping(std::vector<T>& buffer, std::size_t minimum = 0) {
    std::size_t size = buffer.empty() ? 256 : buffer.size() * 2;
    while (size < minimum) size *= 2;
    std::vector<T> bigger(size, T());
    for (std::size_t i = 0; i < buffer.size(); ++i) bigger[i] = buffer[i];
    if (!buffer.empty()) R_MEM_cleanse(buffer.data(), buffer.size() * sizeof(T));
    buffer.swap(bigger);
}

// Overwrites elements with zeros through the toolkit's one cleanse, which the
// compiler keeps.
template <typename T>
void wipe(T* data, std::size_t count) {
    static_assert(std::is_trivially_copyable<T>::value, "wiped as bytes");
    R_MEM_cleanse(data, count * sizeof(T));
}

// The room a buffer that appendWiping fills starts with.
constexpr std::size_t firstWipingCapacity = 16;

// Appends `value` to `buffer`, all of whose storage past its elements holds
// nothing of worth (its elements were overwritten before they went): when it
// is full the elements move to a buffer of twice its room, and the storage
// they leave is overwritten with zeros first, so that no copy of them is
// freed unwiped.
template <typename T>
void appendWiping(std::vector<T>& buffer, const T& value) {
    if (buffer.size() == buffer.capacity()) {
        std::vector<T> bigger;
        bigger.reserve(buffer.empty() ? firstWipingCapacity : buffer.capacity() * 2);
        bigger.assign(buffer.begin(), buffer.end());
        if (!buffer.empty()) wipe(buffer.data(), buffer.size());
        buffer.swap(bigger);
    }
    buffer.push_back(value);
}

// Major version in the low byte, minor version in the next byte.
std::uint32_t systemVersion();

}  // namespace platform
}  // namespace cli
