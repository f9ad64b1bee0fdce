// Fuzz target for the erase keys a hidden prompt applies itself in a code set
// of several bytes a character (what the user typed, so outside input: any
// bytes a terminal passes, broken sequences included).
//
// Input: the first byte picks the locale (EUC-JP, GB18030, GBK, EUC-KR or
// UTF-8), the rest is the line as the terminal handed it over, with 0x7F as
// the erase of a character and 0x17 as the erase of a word.
//
// Invariants checked on every input:
// - what is kept is the typed bytes in their order, less some, and no erase
//   key among them;
// - a line without an erase key is kept as it is;
// - what is kept holds no erase key, so taking the keys again keeps it all;
// - one erase key of a character per byte typed takes back the whole line;
// - a character erased right after it was typed whole (after a line that
//   decodes whole) leaves the line as it was before it.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/platform/console.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const char* const locales[] = {"ja_JP.eucjp", "zh_CN.gb18030", "zh_CN.gbk", "ko_KR.euckr", "C.utf8"};
const int eraseKey = 0x7F;
const int wordKey = 0x17;
// The longest line taken: the keys' work is linear in it, and the checks
// below apply them a few times over.
const std::size_t maxLine = 4096;

// The locale in force, set only when another is picked.
const char* current = nullptr;

bool useLocale(const char* name) {
    if (current == name) return true;
    if (std::setlocale(LC_ALL, name) == nullptr) return false;
    current = name;
    return true;
}

std::string applied(std::string line, const cli::platform::EraseKeys& keys) {
    const std::size_t kept = cli::platform::applyEraseKeys(&line[0], line.size(), keys);
    check(kept <= line.size());
    line.resize(kept);
    return line;
}

bool isSubsequence(const std::string& part, const std::string& whole) {
    std::size_t at = 0;
    for (const char c : whole) {
        if (at < part.size() && part[at] == c) ++at;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size - 1 > maxLine) return 0;
    if (!useLocale(locales[data[0] % (sizeof locales / sizeof locales[0])])) return 0;
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    cli::platform::EraseKeys keys;
    keys.character = eraseKey;
    keys.word = wordKey;

    std::string typed;
    for (const char c : line) {
        if (static_cast<unsigned char>(c) != eraseKey && static_cast<unsigned char>(c) != wordKey) typed += c;
    }
    const std::string kept = applied(line, keys);
    check(isSubsequence(kept, typed));
    check(kept.find(static_cast<char>(eraseKey)) == std::string::npos);
    check(kept.find(static_cast<char>(wordKey)) == std::string::npos);
    if (typed.size() == line.size()) check(kept == line);
    check(applied(kept, keys) == kept);
    check(applied(line + std::string(line.size(), static_cast<char>(eraseKey)), keys).empty());

    // The first character the locale makes of the typed bytes, typed again
    // after a line that decodes whole and erased at once.
    if (decodesWhole(kept) && !typed.empty()) {
        cli::platform::TypedCharacterDecoder decoder;
        std::u16string decoded;
        std::size_t broken = 1;
        for (std::size_t length = 1; length <= typed.size() && length <= 4; ++length) {
            const cli::platform::TypedCharacter kind = decoder.decode(typed.data(), length, decoded, broken);
            if (kind == cli::platform::TypedCharacter::incomplete) continue;
            if (kind == cli::platform::TypedCharacter::complete) {
                check(applied(kept + typed.substr(0, length) + static_cast<char>(eraseKey), keys) == kept);
            }
            break;
        }
    }
    return 0;
}
