// Terminal stand-ins for the console calls of the print and input streams:
// the console test, the width, colour sequences, raw writes and reads, echo
// control for passwords and the input code page.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// The bytes of a terminal's keys that take back what was typed of a line:
// the erase of the last character and of the last word; -1 for none.
struct EraseKeys {
    int character = -1;
    int word = -1;
};

// Takes back what the erase keys among bytes[0, length) erase, as a terminal
// does in line mode: `character` the character of the input character set
// before it (the bytes of one cut short whole, a byte that starts none
// alone), `word` the characters before it that are no letters or digits and
// then those that are. Returns the length of what is left; the bytes after
// it are overwritten with zeros. Throws std::runtime_error when the
// character set is unusable.
std::size_t applyEraseKeys(char* bytes, std::size_t length, const EraseKeys& keys);

// Echo off for the duration of a password read (line mode kept). Its erase
// keys take back whole characters: the terminal's erase does so for UTF-8
// when the input is read as UTF-8; in another character set the terminal
// erases nothing and the keys come in with the line, to be applied to it
// (erases(), applyEraseKeys). The mode found at the start is restored by the
// destructor, or earlier by restoreNow(), which a Ctrl-C observer may call
// from another thread.
class EchoOffGuard {
public:
    explicit EchoOffGuard(int fd);
    ~EchoOffGuard();
    EchoOffGuard(const EchoOffGuard&) = delete;
    EchoOffGuard& operator=(const EchoOffGuard&) = delete;

    // False when the terminal mode could not be read or set (nothing changed).
    bool active() const { return changed_; }
    // The erase keys that come in with the line, none when the terminal
    // takes them.
    const EraseKeys& erases() const { return erases_; }

    // Restores the terminal mode of the guard in force, if any; safe to call
    // any number of times and from any thread.
    static void restoreNow();
    // For a stop of the process: gives the terminal the mode found at the
    // start (its echo and erase as they were), and takes the guard's mode as
    // it was given back again once the process runs again. Nothing without a
    // guard in force; safe to call from any thread.
    static void giveBack();
    static void takeBack();

    // One read of the hidden answer, as readSome. A stop drops what was typed
    // of the line (the terminal discards it at the stop, and what it kept is
    // discarded as takeBack sets the guard's mode again): once the process
    // runs again after a stop in the guard's time, this returns 0 without
    // reading, `resumed` set, so that the question is asked again.
    static long readSome(int fd, void* data, std::size_t size, bool& resumed);

private:
    bool changed_ = false;
    EraseKeys erases_;
};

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
    // the fourth), the lead byte alone.
    TypedCharacter decode(const char* bytes, std::size_t length, std::u16string& text, std::size_t& broken);

private:
    bool utf8_;
    std::unique_ptr<InputConversion> conversion_;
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

// Major version in the low byte, minor version in the next byte.
std::uint32_t systemVersion();

}  // namespace platform
}  // namespace cli
