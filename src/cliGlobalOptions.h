// The global options of halvcmd and the pre-parser that takes them off the
// front of the command line before the object grammar sees the rest.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace cli {

struct GlobalOption {
    bool takesValue = false;
    bool exactOnly = true;
    std::vector<std::string> exactNames;
    std::vector<std::string> fullNames;
    bool present = false;
    std::vector<std::string> values{std::string()};

    // The first exact name ("" when none).
    std::string primaryName() const;
    // The first full name ("" when none).
    std::string fullName() const;
    // The only name; "{ a | b }" for two distinct names; "" for three or more.
    std::string displayName() const;
    void reset();

    // True when `word` equals an exact name, or (not exactOnly, at least three
    // characters) is a prefix of a full name; ASCII case is ignored.
    bool matches(const std::string& word) const;
    // True when `word` equals a full name whole under the prefix rules.
    bool matchesFullNameWhole(const std::string& word) const;
};

// Positions in the table.
enum GlobalOptionIndex : std::size_t {
    optDestination = 0,
    optHelp = 1,
    optUser = 2,
    optPassword = 3,
    optToken = 4,
    optTokenSecure = 5,
    optCertP12 = 6,
    optPort = 7,
    optSaveCred = 8,
    optRemoveCred = 9,
    optRemoveAllCreds = 10,
    optDefault = 11,
    optHeader = 12,
    optSslPolicy = 13,
    optCertList = 14,
    optCertDel = 15,
    optCertClear = 16,
    optVersion = 17,
    optSession = 18,
    optUtc = 19,
    optNoCache = 20,
    optClearCache = 21,
    optService = 22,
    optGenDocs = 23,
    optGenRestDocs = 24,
    optNoColor = 25,
    globalOptionCount = 26,
};

using GlobalOptions = std::array<GlobalOption, globalOptionCount>;

// Fills the 26 entries in table order.
void buildGlobalOptions(GlobalOptions& table);

class GlobalOptionParser {
public:
    // Marks the options found at the front of argv (argv[0] is skipped) and
    // returns the index of the first word of the object command, or argc.
    // Throws SyntaxException for an ambiguous word, a missing value or more
    // than one command.
    static int parse(GlobalOptions& table, int argc, const char* const* argv);
    static void checkSingleCommand(GlobalOptions& table, bool hasCommandWords);
};

// ASCII case-insensitive comparisons (bytes).
bool equalsIgnoreCase(const std::string& a, const std::string& b);
bool startsWithIgnoreCase(const std::string& text, const std::string& prefix);

}  // namespace cli
