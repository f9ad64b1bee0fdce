// The skim under the schema parse of the values it leaves as text: it finds
// where a JSON value ends without building anything of it, 64 bytes at a
// time, from bit masks of the bytes that matter (quotes, backslashes,
// control bytes, blanks, brackets, commas and colons). It checks the value
// as the JSON reader does where it can and gives up (the caller then lets
// the reader parse it) wherever it is not sure: escaped surrogates, escaped
// keys and references where references are collected, very long numbers,
// anything wrong, a value deeper than the nesting limit.
//
// The masks of a block come from a portable classifier or a vector one
// (AVX2, AVX-512) that gives the same masks; the fastest the processor runs
// is chosen for each parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "utilsJsonParse.h"

namespace cli {
namespace utils {
namespace skim {

constexpr std::size_t blockSize = 64;

// Bit i of each mask stands for byte i of a block.
struct BlockMasks {
    std::uint64_t quote = 0;
    std::uint64_t backslash = 0;
    std::uint64_t control = 0;     // below 0x20
    std::uint64_t blank = 0;       // space, tab, line feed, carriage return
    std::uint64_t structural = 0;  // { } [ ] : ,
};

using Classifier = void (*)(const char* block, BlockMasks& masks);

// The masks of the blockSize bytes at `block`.
void classifyPortable(const char* block, BlockMasks& masks);
// The same masks by AVX2 (null where the build has none); run only where
// available(Classification::avx2).
extern const Classifier classifyAvx2;
// The same masks by AVX-512 (AVX512F and AVX512BW; null where the build has
// none); run only where available(Classification::avx512).
extern const Classifier classifyAvx512;

enum class Classification { portable, avx2, avx512 };
bool available(Classification kind);
// The classifier of the skim: the fastest available unless limited.
Classifier chosen();
// Limits the choice to classifiers up to `widest` (tests run the skim on each).
void limitClassifiers(Classification widest);

// Where the value starting at `at` ends (one past its last byte), or null
// when the skim gives up; `end` is the end of the text. Containers enter
// `nesting` (a value too deep gives up with nesting.tooDeep()). With
// `references`, the string values of members named "$ref" are appended as
// [begin, end) of their texts.
const char* skimValue(const char* at, const char* end, detail::NestingDepth& nesting,
                      std::vector<std::pair<const char*, const char*>>* references, Classifier classify);

}  // namespace skim
}  // namespace utils
}  // namespace cli
