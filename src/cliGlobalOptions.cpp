// The global option table and its pre-parser.
#include "cliGlobalOptions.h"

#include <set>

#include "exceptions.h"
#include "messageCatalogue.h"
#include "utilsAscii.h"
#include "utilsUnicode.h"

namespace cli {

namespace {

// Recognises the options at the front of a command line and records them in a fixed table.
// buildGlobalOptions gives the entries their spellings and must run before
// GlobalOptionParser::parse, which only sets marks and values. parse tests a word against the
// whole table through matches(), settles a word that fits two entries with matchesFullNameWhole(),
// and stops at the first word that is neither an option nor a further help word.
// checkSingleCommand then reads the marks, turns an empty request into help, and throws when the
// commands found cannot be reduced to one. Results travel in the entries' present and values
// fields.
GlobalOption makeOption(bool takesValue, bool exactOnly, std::vector<std::string> exactNames,
                        std::vector<std::string> fullNames) {
    GlobalOption option;
    option.takesValue = takesValue;
    option.exactOnly = exactOnly;
    option.exactNames = std::move(exactNames);
    option.fullNames = std::move(fullNames);
    return option;
}

// A local command named by two spellings; both are exact and full names.
GlobalOption makeCommand(bool takesValue, const char* first, const char* second) {
    std::vector<std::string> names{std::string("-") + first, std::string("-") + second};
    return makeOption(takesValue, false, names, names);
}

// The leading dash counts: "-de" is long enough to be tried as a prefix, "-s" is not. Forms such
// as "-d" work only because they are exact names.
constexpr std::size_t minimumPrefix = 3;

}  // namespace

bool equalsIgnoreCase(const std::string& a, const std::string& b) { return utils::equalsNoCase(a, b); }

bool startsWithIgnoreCase(const std::string& text, const std::string& prefix) {
    return utils::startsWithNoCase(text, prefix);
}

// ---- GlobalOption ------------------------------------------------------------

std::string GlobalOption::primaryName() const { return exactNames.empty() ? std::string() : exactNames.front(); }

std::string GlobalOption::fullName() const { return fullNames.empty() ? std::string() : fullNames.front(); }

// Spellings are compared with their case, so "-save_cred" and "-saveCred" count as two and give "{
// -save_cred | -saveCred }". Help has five spellings and version three, so both give an empty
// string, as does an entry without names.
std::string GlobalOption::displayName() const {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto* list : {&exactNames, &fullNames}) {
        for (const std::string& name : *list) {
            if (seen.insert(name).second) distinct.push_back(name);
        }
    }
    if (distinct.size() == 1) return distinct.front();
    if (distinct.size() == 2) {
        const std::string first = primaryName().empty() ? distinct[0] : primaryName();
        const std::string& other = distinct[0] == first ? distinct[1] : distinct[0];
        return "{ " + first + " | " + other + " }";
    }
    return std::string();
}

// Clears what parsing stored and keeps the spellings. values keeps one empty element because parse
// assigns to values[0] without growing the list.
void GlobalOption::reset() {
    present = false;
    values.assign(1, std::string());
}

bool GlobalOption::matches(const std::string& word) const {
    for (const std::string& name : exactNames) {
        if (equalsIgnoreCase(word, name)) return true;
    }
    if (exactOnly || word.size() < minimumPrefix) return false;
    for (const std::string& name : fullNames) {
        if (startsWithIgnoreCase(name, word)) return true;
    }
    return false;
}

bool GlobalOption::matchesFullNameWhole(const std::string& word) const {
    if (exactOnly || word.size() < minimumPrefix) return false;
    for (const std::string& name : fullNames) {
        if (equalsIgnoreCase(word, name)) return true;
    }
    return false;
}

// ---- the table ---------------------------------------------------------------

void buildGlobalOptions(GlobalOptions& table) {
    // makeOption returns a fresh object, so filling the table again also clears earlier marks and
    // values. The first list holds exact names, the second those that may be shortened: "-d" is
    // accepted as it stands, "-dest" through "-destination".
    table[optDestination] = makeOption(true, false, {"-d"}, {"-destination"});
    table[optHelp] = makeOption(true, false, {"-?", "-h"}, {"help", "-help", "--help"});
    table[optUser] = makeOption(true, false, {"-u"}, {"-user"});
    table[optPassword] = makeOption(true, false, {"-p"}, {"-password"});
    table[optToken] = makeOption(true, false, {"-t"}, {"-token"});
    table[optTokenSecure] = makeOption(false, false, {"-tokenSecure"}, {"-tokenSecure"});
    table[optCertP12] = makeOption(true, false, {"-cert_p12"}, {"-cert_p12"});
    table[optPort] = makeOption(true, false, {"-port"}, {"-port"});
    table[optSaveCred] = makeCommand(false, "save_cred", "saveCred");
    table[optRemoveCred] = makeCommand(false, "remove_cred", "removeCred");
    table[optRemoveAllCreds] = makeCommand(false, "remove_all_creds", "removeAllCreds");
    table[optDefault] = makeOption(false, false, {"-default"}, {"-default"});
    table[optHeader] = makeOption(false, false, {"-header"}, {"-header"});
    table[optSslPolicy] = makeOption(true, false, {"-ssl"}, {"-ssl_policy"});
    table[optCertList] = makeCommand(false, "cert_list", "certList");
    table[optCertDel] = makeCommand(true, "cert_del", "certDel");
    table[optCertClear] = makeCommand(false, "cert_clear", "certClear");
    table[optVersion] = makeOption(false, false, {"-version", "-v", "--version"}, {"-version", "--version"});
    table[optSession] = makeOption(false, false, {"-session"}, {"-session"});
    table[optUtc] = makeOption(false, false, {"-utc"}, {"-utc"});
    // With exactOnly set the name cannot be shortened: "-noc" does not match this entry.
    table[optNoCache] = makeOption(false, true, {"-nocache"}, {"-nocache"});
    table[optClearCache] = makeCommand(false, "clear_cache", "clearCache");
    table[optService] = makeOption(false, true, {"-service"}, {"-service"});
    table[optGenDocs] = makeOption(false, true, {"-gendocs"}, {"-gendocs"});
    table[optGenRestDocs] = makeOption(false, true, {"-genrestdocs"}, {"-genrestdocs"});
    table[optNoColor] = makeOption(false, true, {"-no_color"}, {"-no_color"});
}

// ---- the pre-parser ----------------------------------------------------------

int GlobalOptionParser::parse(GlobalOptions& table, int argc, const char* const* argv) {
    int result = argc;
    // The option of the most recent word that matched one (none yet).
    std::size_t lastOption = globalOptionCount;
    // Text that is not UTF-8 would break every later use (and, saved, every
    // later run): it is refused before anything is done with it.
    for (int index = 1; index < argc; ++index) {
        if (!utils::isValidUtf8(argv[index])) {
            throw SyntaxException("Argument " + std::to_string(index) + " is not valid UTF-8 text.");
        }
    }
    for (int index = 1; index < argc; ++index) {
        const std::string word = argv[index];
        std::size_t option = globalOptionCount;
        for (std::size_t entry = 0; entry < globalOptionCount; ++entry) {
            if (!table[entry].matches(word)) continue;
            table[entry].present = true;
            // A word may fit several entries. "-token" fits entry 4 and, as the start of
            // "-tokenSecure", entry 5; it is the whole full name of entry 4, so entry 5 is reset
            // and entry 4 kept. "-de" starts both "-destination" and "-default" but is neither
            // name whole, so it is refused as ambiguous.
            if (option == globalOptionCount) {
                option = entry;
            } else if (table[option].matchesFullNameWhole(word)) {
                table[entry].reset();
            } else if (table[entry].matchesFullNameWhole(word)) {
                table[option].reset();
                option = entry;
            } else {
                throw SyntaxException(Message(msgAmbiguousOption).arg(word).format());
            }
        }
        if (option == globalOptionCount) {
            // takesValue covers only the first word after help; later ones arrive here. "help
            // volume show" leaves "volume" and "show" in values and result at argc, so they are
            // not taken for an object command.
            if (lastOption == optHelp) {
                table[optHelp].values.push_back(word);
                continue;
            }
            result = index;
            break;
        }
        lastOption = option;
        if (table[option].takesValue) {
            if (index + 1 >= argc) {
                // Help may stand last without a topic; another option that takes a value may not.
                if (option == optHelp) break;
                throw SyntaxException(Message(msgOptionExpectsValue).arg(word).format());
            }
            // The next word is consumed without being matched, so "-d -u" sets the destination to
            // "-u". A repeated option overwrites its first value.
            table[option].values[0] = argv[++index];
        }
    }
    checkSingleCommand(table, result < argc);
    return result;
}

void GlobalOptionParser::checkSingleCommand(GlobalOptions& table, bool hasCommandWords) {
    static const std::size_t commands[] = {optHelp,     optCertList,   optCertDel,        optCertClear, optVersion,
                                           optSaveCred, optRemoveCred, optRemoveAllCreds, optDefault,   optSession,
                                           optGenDocs,  optClearCache, optGenRestDocs};
    // Words left for the object grammar count as one command. Settings such as "-user" or "-utc"
    // are not in the list and do not count.
    int count = hasCommandWords ? 1 : 0;
    std::size_t remembered = globalOptionCount;
    for (std::size_t command : commands) {
        if (table[command].present) {
            ++count;
            remembered = command;
        }
    }
    if (count == 0) {
        table[optHelp].values.assign(1, std::string());
        table[optHelp].present = true;
        return;
    }
    if (count == 1) return;
    // optHelp comes first in the list, so another command that is present overwrites `remembered`.
    // For "-cert_list help" the topic becomes "-cert_list", that command's own mark is cleared and
    // help stays on.
    if (count == 2 && table[optHelp].present && remembered != globalOptionCount) {
        // A command together with help asks for that command's help topic.
        // When the other "command" is the object command, `remembered` is help
        // itself: help is then dropped and the object command runs.
        table[optHelp].values.assign(1, table[remembered].fullName());
        table[remembered].reset();
        if (remembered != optHelp) table[optHelp].present = true;
        return;
    }
    throw SyntaxException(Message(msgOneActiveCommand).format());
}

}  // namespace cli
