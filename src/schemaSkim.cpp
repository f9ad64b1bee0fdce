#include "schemaSkim.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define CLI_SKIM_AVX2 1
#endif

namespace cli {
namespace utils {
namespace skim {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isStructural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t bit(unsigned index) { return std::uint64_t{1} << index; }

// Bit i set when an odd number of bits at or below i are set: with the
// quotes, the bytes from an opening quote up to its closing one.
std::uint64_t prefixXor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

#ifdef CLI_SKIM_AVX2
__attribute__((target("avx2"))) std::uint64_t maskOf(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32);
}

__attribute__((target("avx2"))) std::uint64_t equalTo(__m256i low, __m256i high, char c) {
    const __m256i wanted = _mm256_set1_epi8(c);
    return maskOf(_mm256_cmpeq_epi8(low, wanted), _mm256_cmpeq_epi8(high, wanted));
}

__attribute__((target("avx2"))) void classifyAvx2Block(const char* block, BlockMasks& masks) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    // Bytes at or below 0x1F are those whose unsigned maximum with 0x1F is 0x1F.
    const __m256i controlTop = _mm256_set1_epi8(0x1F);
    masks.control = maskOf(_mm256_cmpeq_epi8(_mm256_max_epu8(low, controlTop), controlTop),
                           _mm256_cmpeq_epi8(_mm256_max_epu8(high, controlTop), controlTop));
    masks.quote = equalTo(low, high, '"');
    masks.backslash = equalTo(low, high, '\\');
    masks.blank =
        equalTo(low, high, ' ') | equalTo(low, high, '\n') | equalTo(low, high, '\r') | equalTo(low, high, '\t');
    masks.structural = equalTo(low, high, '{') | equalTo(low, high, '}') | equalTo(low, high, '[') |
                       equalTo(low, high, ']') | equalTo(low, high, ':') | equalTo(low, high, ',');
}

// With AVX-512 (byte compares: AVX512BW) each compare gives a block's mask
// at once.
__attribute__((target("avx512f,avx512bw"))) std::uint64_t equalTo512(__m512i bytes, char c) {
    return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(c));
}

__attribute__((target("avx512f,avx512bw"))) void classifyAvx512Block(const char* block, BlockMasks& masks) {
    const __m512i bytes = _mm512_loadu_si512(block);
    masks.control = _mm512_cmple_epu8_mask(bytes, _mm512_set1_epi8(0x1F));
    masks.quote = equalTo512(bytes, '"');
    masks.backslash = equalTo512(bytes, '\\');
    masks.blank = equalTo512(bytes, ' ') | equalTo512(bytes, '\n') | equalTo512(bytes, '\r') | equalTo512(bytes, '\t');
    masks.structural = equalTo512(bytes, '{') | equalTo512(bytes, '}') | equalTo512(bytes, '[') |
                       equalTo512(bytes, ']') | equalTo512(bytes, ':') | equalTo512(bytes, ',');
}
#endif

std::atomic<int> widestAllowed{static_cast<int>(Classification::avx512)};

// The escape after a backslash at `at` (the byte after the backslash) is one
// the reader takes as the skim does: surrogates are left to the reader.
bool validEscape(const char* at, const char* end) {
    if (at >= end) return false;
    switch (*at) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': break;
    default: return false;
    }
    if (end - at < 5) return false;
    unsigned code = 0;
    for (int i = 1; i <= 4; ++i) {
        const char h = at[i];
        unsigned digit = 0;
        if (isDigit(h)) {
            digit = static_cast<unsigned>(h - '0');
        } else if (h >= 'a' && h <= 'f') {
            digit = static_cast<unsigned>(h - 'a' + 10);
        } else if (h >= 'A' && h <= 'F') {
            digit = static_cast<unsigned>(h - 'A' + 10);
        } else {
            return false;
        }
        code = code * 16 + digit;
    }
    return code < 0xD800 || code > 0xDFFF;
}

// Digits of a number beyond which the skim leaves it to the reader (whose
// limits of magnitude it then need not know).
constexpr unsigned integerDigits = 200;
constexpr unsigned exponentDigits = 2;
constexpr unsigned fractionDigits = 1000;

// Moves past digits, at most `limit` of them and at least one; false
// otherwise.
bool digits(const char*& at, const char* end, unsigned limit) {
    const char* first = at;
    while (at != end && isDigit(*at)) {
        ++at;
        if (static_cast<unsigned>(at - first) > limit) return false;
    }
    return at != first;
}

// The end of the number or literal at `at`, or null when it is none.
const char* scalarEnd(const char* at, const char* end) {
    for (const char* word : {"true", "false", "null"}) {
        if (*at != *word) continue;
        const std::size_t length = std::strlen(word);
        if (static_cast<std::size_t>(end - at) < length || std::memcmp(at, word, length) != 0) return nullptr;
        return at + length;
    }
    if (*at == '-') ++at;
    if (at == end) return nullptr;
    if (*at == '0') {
        ++at;
    } else if (!digits(at, end, integerDigits)) {
        return nullptr;
    }
    if (at != end && *at == '.') {
        ++at;
        if (!digits(at, end, fractionDigits)) return nullptr;
    }
    if (at != end && (*at == 'e' || *at == 'E')) {
        ++at;
        if (at != end && (*at == '+' || *at == '-')) ++at;
        if (!digits(at, end, exponentDigits)) return nullptr;
    }
    return at;
}

bool hasBackslash(const char* begin, const char* end) {
    return std::memchr(begin, '\\', static_cast<std::size_t>(end - begin)) != nullptr;
}

}  // namespace

void classifyPortable(const char* block, BlockMasks& masks) {
    masks = BlockMasks();
    for (unsigned i = 0; i < blockSize; ++i) {
        const char c = block[i];
        if (c == '"') masks.quote |= bit(i);
        if (c == '\\') masks.backslash |= bit(i);
        if (static_cast<unsigned char>(c) < 0x20) masks.control |= bit(i);
        if (isBlank(c)) masks.blank |= bit(i);
        if (isStructural(c)) masks.structural |= bit(i);
    }
}

#ifdef CLI_SKIM_AVX2
const Classifier classifyAvx2 = classifyAvx2Block;
const Classifier classifyAvx512 = classifyAvx512Block;
#else
const Classifier classifyAvx2 = nullptr;
const Classifier classifyAvx512 = nullptr;
#endif

bool available(Classification kind) {
    if (kind == Classification::portable) return true;
#ifdef CLI_SKIM_AVX2
    if (kind == Classification::avx2) return __builtin_cpu_supports("avx2");
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}

Classifier chosen() {
    const int widest = widestAllowed.load(std::memory_order_relaxed);
    if (widest >= static_cast<int>(Classification::avx512) && available(Classification::avx512)) return classifyAvx512;
    if (widest >= static_cast<int>(Classification::avx2) && available(Classification::avx2)) return classifyAvx2;
    return classifyPortable;
}

void limitClassifiers(Classification widest) {
    widestAllowed.store(static_cast<int>(widest), std::memory_order_relaxed);
}

const char* skimValue(const char* at, const char* end, detail::NestingDepth& nesting,
                      std::vector<std::pair<const char*, const char*>>* references, Classifier classify) {
    // What the next token may be.
    enum class Expect { value, valueOrClose, keyOrClose, key, colon, commaOrClose, stringEnd };
    Expect expect = Expect::value;
    bool stringIsKey = false;
    const char* stringStart = nullptr;
    // The last key was "$ref" (where references are collected).
    bool referenceKey = false;
    // The containers open, '{' or '['.
    char open[jsonNestingLimit + 1];
    unsigned depth = 0;
    // Carried from block to block: the first byte is escaped, the first byte
    // is inside a string (all ones), the last byte was part of a scalar.
    bool escapeCarry = false;
    std::uint64_t inStringCarry = 0;
    std::uint64_t runCarry = 0;
    char padded[blockSize];

    for (const char* block = at; block < end; block += blockSize) {
        const char* bytes = block;
        if (static_cast<std::size_t>(end - block) < blockSize) {
            // The last bytes, followed by blanks that no value reads.
            std::memset(padded, ' ', blockSize);
            std::memcpy(padded, block, static_cast<std::size_t>(end - block));
            bytes = padded;
        }
        BlockMasks masks;
        classify(bytes, masks);

        // Which bytes a backslash escapes, in order, so that a backslash
        // escaped by the one before it escapes nothing.
        std::uint64_t escaped = escapeCarry ? 1 : 0;
        std::uint64_t backslashes = masks.backslash & ~escaped;
        std::uint64_t escaping = 0;
        escapeCarry = false;
        while (backslashes != 0) {
            const unsigned index = static_cast<unsigned>(__builtin_ctzll(backslashes));
            backslashes &= backslashes - 1;
            escaping |= bit(index);
            if (index == blockSize - 1) {
                escapeCarry = true;
            } else {
                escaped |= bit(index + 1);
                backslashes &= ~bit(index + 1);
            }
        }
        const std::uint64_t quotes = masks.quote & ~escaped;
        // From each opening quote up to (not including) its closing quote.
        const std::uint64_t inString = prefixXor(quotes) ^ inStringCarry;
        inStringCarry = (inString >> (blockSize - 1)) != 0 ? ~std::uint64_t{0} : 0;
        if ((masks.control & inString) != 0) return nullptr;
        const std::uint64_t stringEscapes = escaping & inString;
        for (std::uint64_t escapes = stringEscapes; escapes != 0; escapes &= escapes - 1) {
            if (!validEscape(block + __builtin_ctzll(escapes) + 1, end)) return nullptr;
        }
        const std::uint64_t outside = ~inString & ~quotes;
        // Runs of bytes outside strings that are neither blanks nor
        // structural: numbers, literals or faults, read from their starts.
        const std::uint64_t run = outside & ~masks.blank & ~masks.structural;
        const std::uint64_t starts = run & ~((run << 1) | runCarry);
        runCarry = run >> (blockSize - 1);

        for (std::uint64_t tokens = (masks.structural & outside) | quotes | starts; tokens != 0; tokens &= tokens - 1) {
            const char* token = block + __builtin_ctzll(tokens);
            const char c = *token;
            const char* valueEnd = nullptr;
            switch (expect) {
            case Expect::stringEnd:
                // Only a closing quote ends what an opening quote began.
                // A string that began in this block holds an escape only
                // when the block has one.
                if (stringIsKey) {
                    if (references != nullptr) {
                        if ((stringStart <= block || stringEscapes != 0) && hasBackslash(stringStart, token))
                            return nullptr;
                        referenceKey = token - stringStart == 4 && std::memcmp(stringStart, "$ref", 4) == 0;
                    }
                    expect = Expect::colon;
                    continue;
                }
                if (references != nullptr && referenceKey) {
                    if ((stringStart <= block || stringEscapes != 0) && hasBackslash(stringStart, token))
                        return nullptr;
                    references->emplace_back(stringStart, token);
                }
                referenceKey = false;
                valueEnd = token + 1;
                break;
            case Expect::valueOrClose:
            case Expect::value:
                if (c == ']' && expect == Expect::valueOrClose) {
                    nesting.leave();
                    --depth;
                    valueEnd = token + 1;
                    break;
                }
                if (c == '"') {
                    stringIsKey = false;
                    stringStart = token + 1;
                    expect = Expect::stringEnd;
                    continue;
                }
                referenceKey = false;
                if (c == '{' || c == '[') {
                    if (!nesting.enter()) return nullptr;
                    open[depth++] = c;
                    expect = c == '{' ? Expect::keyOrClose : Expect::valueOrClose;
                    continue;
                }
                if (c == '}' || c == ']' || c == ',' || c == ':') return nullptr;
                valueEnd = scalarEnd(token, end);
                if (valueEnd == nullptr) return nullptr;
                if (valueEnd != end && !isBlank(*valueEnd) && !isStructural(*valueEnd) && *valueEnd != '"')
                    return nullptr;
                break;
            case Expect::keyOrClose:
            case Expect::key:
                if (c == '}' && expect == Expect::keyOrClose) {
                    nesting.leave();
                    --depth;
                    valueEnd = token + 1;
                    break;
                }
                if (c != '"') return nullptr;
                stringIsKey = true;
                stringStart = token + 1;
                expect = Expect::stringEnd;
                continue;
            case Expect::colon:
                if (c != ':') return nullptr;
                expect = Expect::value;
                continue;
            case Expect::commaOrClose:
                if (c == ',') {
                    expect = open[depth - 1] == '{' ? Expect::key : Expect::value;
                    continue;
                }
                if (c != (open[depth - 1] == '{' ? '}' : ']')) return nullptr;
                nesting.leave();
                --depth;
                valueEnd = token + 1;
                break;
            }
            // A value ended at valueEnd.
            if (depth == 0) return valueEnd;
            expect = Expect::commaOrClose;
        }
    }
    return nullptr;
}

}  // namespace skim
}  // namespace utils
}  // namespace cli
