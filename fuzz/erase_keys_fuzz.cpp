// Fuzz target for the keys of a terminal's line mode that a hidden prompt
// applies itself (TypedLine), by whole characters of the locale's code set:
// what the user typed, so outside input (any bytes a terminal passes, broken
// sequences included), under the keys a terminal's mode may set.
//
// Input: the first byte picks the locale (EUC-JP, GB18030, GBK, EUC-KR,
// UTF-8, ISO-8859-1 or Big5), the second the keys: its low bits the line
// mode's (those a terminal starts with, the same without IEXTEN, keys that
// `stty` moved to printable characters, none at all, keys on bytes that go
// on characters of several bytes), its high bits the signal keys (none,
// as a terminal starts, the same with NOFLSH) and the flow keys (none with
// -ixon, as a terminal starts, the same with IXANY, moved to printable
// characters, one key for both); the rest is what was typed.
//
// Invariants checked on every input:
// - each line handed over is typed bytes in their order, less some, its
//   line end key a line feed;
// - where no key but the line ends was typed, the lines are what was typed,
//   cut after each line end;
// - the kill key takes back all that was typed since the last line end;
// - one erase per byte typed takes back all of it too;
// - a character erased right after it was typed whole (after a line that
//   decodes whole) leaves the line as it was before it;
// - the end key hands over the line, and on an empty line ends the input;
// - a signal key drops the line typed before it, or with NOFLSH keeps it;
// - a flow key is no byte of a line, but is one after the literal next;
// - the stop key leaves the output stopped, and the start key, a signal key,
//   and with IXANY any other key, let it run again;
// - flow keys amid the bytes of a character split none of it: Backspace
//   takes it back whole.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/platform/console.h"

namespace {

using cli::platform::LineKeys;

void check(bool condition) {
    if (!condition) std::abort();
}

const char* const locales[] = {"ja_JP.eucjp", "zh_CN.gb18030",  "zh_CN.gbk", "ko_KR.euckr",
                               "C.utf8",      "en_US.iso88591", "zh_TW.big5"};

// The tables of keys: line mode keys, then signal keys, then flow keys.
constexpr int lineKeyTables = 5;
constexpr int signalKeyTables = 3;
constexpr int flowKeyTables = 5;

LineKeys keysOf(int choice) {
    LineKeys keys;
    switch (choice % lineKeyTables) {
    case 0:  // as a terminal starts
        keys = LineKeys{0x7F, 0x17, 0x15, 0x16, 0x04, -1, -1};
        break;
    case 1:  // the same without IEXTEN
        keys = LineKeys{0x7F, -1, 0x15, -1, 0x04, -1, -1};
        break;
    case 2:  // stty erase '#' kill '@' eol '!' eol2 ^O
        keys = LineKeys{'#', 0x17, '@', 0x16, 0x04, '!', 0x0F};
        break;
    case 3:  // every key disabled
        break;
    default:  // bytes that go on characters of several bytes
        keys = LineKeys{0xA1, '0', 0xB0, 'A', 0xFE, 0x81, -1};
        break;
    }
    switch (choice / lineKeyTables % signalKeyTables) {
    case 0:  // -isig
        break;
    default:  // as a terminal starts, and with NOFLSH
        keys.interrupt = 0x03;
        keys.quit = 0x1C;
        keys.suspend = 0x1A;
        keys.signalDrops = choice / lineKeyTables % signalKeyTables == 1;
        break;
    }
    switch (choice / (lineKeyTables * signalKeyTables) % flowKeyTables) {
    case 0:  // -ixon
        break;
    case 1:  // as a terminal starts
        keys.stop = 0x13;
        keys.start = 0x11;
        break;
    case 2:  // with IXANY
        keys.stop = 0x13;
        keys.start = 0x11;
        keys.anyRestarts = true;
        break;
    case 3:  // stty stop 's' start 'q', on bytes that go on characters of several bytes too
        keys.stop = 's';
        keys.start = 'q';
        break;
    default:  // stty start ^S: one key for both, which lets the output run
        keys.stop = 0x13;
        keys.start = 0x13;
        keys.anyRestarts = true;
        break;
    }
    return keys;
}

// The longest input taken: the keys' work is linear in it, and the checks
// below apply them a few times over.
const std::size_t maxTyped = 4096;

// The locale in force, set only when another is picked.
const char* current = nullptr;

bool useLocale(const char* name) {
    if (current == name) return true;
    if (std::setlocale(LC_ALL, name) == nullptr) return false;
    current = name;
    return true;
}

bool isKey(const LineKeys& keys, unsigned char byte) {
    for (const int key : {keys.erase, keys.wordErase, keys.kill, keys.literalNext, keys.end, keys.interrupt, keys.quit,
                          keys.suspend, keys.stop, keys.start}) {
        if (key == byte) return true;
    }
    return false;
}

bool isLineEndKey(const LineKeys& keys, unsigned char byte) { return byte == keys.lineEnd || byte == keys.lineEnd2; }

bool isLineEnd(const LineKeys& keys, unsigned char byte) {
    return byte == '\n' || byte == '\r' || isLineEndKey(keys, byte);
}

// `typed` with a line feed for each line end key, as the lines have it.
std::string withLineFeeds(const std::string& typed, const LineKeys& keys) {
    std::string fed = typed;
    for (char& c : fed) {
        if (isLineEndKey(keys, static_cast<unsigned char>(c))) c = '\n';
    }
    return fed;
}

// Whether `part` is bytes of `typed` in their order, less some, a line end
// key a line feed there or, after the literal next, itself.
bool isSubsequence(const std::string& part, const std::string& typed, const LineKeys& keys) {
    std::size_t at = 0;
    for (const char c : typed) {
        if (at < part.size() &&
            (part[at] == c || (part[at] == '\n' && isLineEndKey(keys, static_cast<unsigned char>(c)))))
            ++at;
    }
    return at == part.size();
}

// Whether the locale's conversion takes every byte of `text` as whole
// characters.
bool decodesWhole(const std::string& text) {
    cli::platform::TypedCharacterDecoder decoder;
    std::u16string decoded;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t size = 1;
        std::size_t broken = 1;
        cli::platform::TypedCharacter kind = cli::platform::TypedCharacter::incomplete;
        for (; start + size <= text.size(); ++size) {
            kind = decoder.decode(text.data() + start, size, decoded, broken);
            if (kind != cli::platform::TypedCharacter::incomplete) break;
        }
        if (kind != cli::platform::TypedCharacter::complete) return false;
        start += size;
    }
    return true;
}

// The last line handed over for `typed`, "" for none.
std::string lastLine(const std::string& typed, const LineKeys& keys) {
    const std::vector<std::string> lines = cli::platform::typedLines(typed, keys);
    return lines.empty() ? std::string() : lines.back();
}

// Whether the keys `typed` left the output stopped.
bool stoppedAfter(const std::string& typed, const LineKeys& keys) {
    bool stopped = false;
    cli::platform::typedLines(typed, keys, &stopped);
    return stopped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size - 2 > maxTyped) return 0;
    if (!useLocale(locales[data[0] % (sizeof locales / sizeof locales[0])])) return 0;
    const LineKeys keys = keysOf(data[1]);
    const std::string typed(reinterpret_cast<const char*>(data) + 2, size - 2);

    const std::vector<std::string> lines = cli::platform::typedLines(typed, keys);
    bool anyKey = false;
    std::size_t lastEnd = 0;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(typed[i]);
        anyKey = anyKey || isKey(keys, byte);
        if (isLineEnd(keys, byte)) lastEnd = i + 1;
    }
    const std::string fed = withLineFeeds(typed, keys);
    std::string handedOver;
    for (const std::string& line : lines) {
        check(isSubsequence(line, typed, keys));
        handedOver += line;
    }
    if (!anyKey) check(handedOver == fed.substr(0, lastEnd));

    // After "x" no literal next is pending (no key table has it on "x"),
    // and the line being typed ends in a character of every code set.
    const std::string settled = typed + "x";
    const std::string pending = lastLine(settled + "\n", keys);
    check(!pending.empty() && pending.back() == '\n');
    if (keys.kill >= 0) check(lastLine(settled + static_cast<char>(keys.kill) + "\n", keys) == "\n");
    if (keys.erase >= 0) {
        check(lastLine(settled + std::string(settled.size(), static_cast<char>(keys.erase)) + "\n", keys) == "\n");
    }
    if (keys.end >= 0) {
        const std::string end(1, static_cast<char>(keys.end));
        check(lastLine(settled + end, keys) + "\n" == pending);
        const std::vector<std::string> ended = cli::platform::typedLines(settled + end + end, keys);
        check(!ended.empty() && ended.back().empty());
    }
    if (keys.interrupt >= 0) {
        const std::string interrupt(1, static_cast<char>(keys.interrupt));
        check(lastLine(settled + interrupt + "\n", keys) == (keys.signalDrops ? "\n" : pending));
        check(!stoppedAfter(settled + interrupt, keys));
    }

    // The flow keys: none of the line, unless after the literal next; the
    // stop key stops the output, the start key lets it run again.
    if (keys.stop >= 0) {
        const std::string stop(1, static_cast<char>(keys.stop));
        const std::string start(1, static_cast<char>(keys.start));
        check(lastLine(settled + stop + start + stop + "\n", keys) == pending);
        check(stoppedAfter(settled + stop, keys) == (keys.stop != keys.start));
        check(!stoppedAfter(settled + stop + start, keys));
        // "x" is no key: with IXANY it lets the output run too.
        check(stoppedAfter(settled + stop + "x", keys) == (keys.stop != keys.start && !keys.anyRestarts));
        if (keys.literalNext >= 0) {
            const std::string quoted = std::string(1, static_cast<char>(keys.literalNext)) + stop;
            check(lastLine(settled + quoted + "\n", keys) == pending.substr(0, pending.size() - 1) + stop + "\n");
        }
    }

    // The first character the locale makes of the typed bytes, typed again
    // after a line that decodes whole and erased at once.
    const std::string before = pending.substr(0, pending.size() - 1);
    if (keys.erase >= 0 && decodesWhole(before) && !typed.empty()) {
        cli::platform::TypedCharacterDecoder decoder;
        std::u16string decoded;
        std::size_t broken = 1;
        for (std::size_t length = 1; length <= typed.size() && length <= 4; ++length) {
            const cli::platform::TypedCharacter kind = decoder.decode(typed.data(), length, decoded, broken);
            if (kind == cli::platform::TypedCharacter::incomplete) continue;
            const std::string character = typed.substr(0, length);
            bool plain = true;
            for (const char c : character) plain = plain && !isKey(keys, c) && !isLineEnd(keys, c);
            if (kind == cli::platform::TypedCharacter::complete && plain) {
                check(lastLine(settled + character + static_cast<char>(keys.erase) + "\n", keys) == pending);
                // A flow key amid its bytes is none of them, and splits none.
                if (keys.stop >= 0 && length > 1) {
                    const std::string split = character.substr(0, 1) + static_cast<char>(keys.stop) +
                                              static_cast<char>(keys.start) + character.substr(1);
                    check(lastLine(settled + split + "\n", keys) == lastLine(settled + character + "\n", keys));
                    check(lastLine(settled + split + static_cast<char>(keys.erase) + "\n", keys) == pending);
                }
            }
            break;
        }
    }
    return 0;
}
