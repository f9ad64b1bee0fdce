// The message catalogue. Texts that are equal for several messages are stored once.
#include "messageCatalogue.h"

#include <cstddef>

#include "cliPrintStream.h"

namespace cli {

// Looks up message texts by id and fills in their placeholders. catalogueText reads one flat
// table, where this number picks the language's block and the id the entry within it; at 0 the id
// is itself the index. Message and StyledMessage take a format text, gather arguments through
// chained arg calls and then walk the text with scanFormat, which hands out literal runs and
// argument indexes in text order. Message joins them into a string, while StyledMessage writes
// them straight to a stream. Substitution happens only in format or print, so arguments must be
// added before.
int catalogueLanguage = 0;

namespace {

// The numbers in the name are the table entries that point here, 13 and 140. An edit to this text
// changes both messages, so if only one is to differ, that entry needs a literal of its own.
const char sharedText13_140[] = "speed";
// Entries 14, 21 and 76 hold this same pointer. Code that has only the returned pointer therefore
// cannot tell which of the three ids it came from; the id has to be kept where that matters.
const char sharedText14_21_76[] =
    "You do not have access to perform the requested operation. Please check your credentials.";
// Used by entries 163 and 224, which change together when this text is edited.
const char sharedText163_224[] = "date time";
// Used by entries 167 and 170. The array has to stand before the table, whose initializer names
// it.
const char sharedText167_170[] = "time of day";

}  // namespace

// clang-format off
const char* const messageCatalogue[messageCount * languageCount] = {
    /*   0 */ "is",
    /*   1 */ "Start record list starting from specific value.",
    /*   2 */ "Remote server is not available. Please contact server support.",
    /*   3 */ "Internal error on server side. Please contact server support.",
    /*   4 */ "Failed to open (read access) file \"%0\".",
    /*   5 */ "Nested objects:\n",
    /*   6 */ "not equal",
    /*   7 */ "%0\nPolicy for handling unknown SSL certificates downloaded from the storage system, where value is one of the following:\n%1 - prompt the user to take action %2\n%3 - automatically reject the certificates%4\n%5 - automatically accept the certificates%6\n%7 - automatically accept and store the certificates%8\n\n",
    /*   8 */ "Old thumbprint",
    /*   9 */ "Would you like to:\n  %0 Accept the certificate for this session\n  %1 Reject the certificate\n  %2 Accept and store\nPlease input your selection (The default selection is %3): ",
    /*  10 */ "double precision floating point numbers",
    /*  11 */ "The system was unable establish a secure connection to the storage server.",
    /*  12 */ "Show information about current connection details in header.",
    /*  13 */ sharedText13_140,
    /*  14 */ sharedText14_21_76,
    /*  15 */ "greater",
    /*  16 */ "TB/s",
    /*  17 */ "64-bit signed integers",
    /*  18 */ "8-bit signed integers",
    /*  19 */ "Required parameter \"%0\" is not set.",
    /*  20 */ "Only one active command is allowed",
    /*  21 */ sharedText14_21_76,
    /*  22 */ "<operator>",
    /*  23 */ "is not",
    /*  24 */ "Tallock token for logging in to the storage system.",
    /*  25 */ " <number>",
    /*  26 */ "KB/s",
    /*  27 */ "Unexpected error. See trace file for more details.\n",
    /*  28 */ "Username for logging in to the storage system.",
    /*  29 */ "bytes/s",
    /*  30 */ "Serial number",
    /*  31 */ "[Choice]",
    /*  32 */ "<action>",
    /*  33 */ "%0 (Day value is out of bounds).",
    /*  34 */ "The requested object does not exist.",
    /*  35 */ "Failed to rename file \"%0\" to \"%1\".",
    /*  36 */ "<command or category name>",
    /*  37 */ "16-bit unsigned integers",
    /*  38 */ "32-bit signed integers",
    /*  39 */ "Failed to open (write access) file \"%0\".",
    /*  40 */ "double precision floating point number",
    /*  41 */ "%0 (\"%1\" unexpected).",
    /*  42 */ "Failed to get size of file \"%0\".",
    /*  43 */ "User:              %0\n",
    /*  44 */ "arrays of %0",
    /*  45 */ "objects",
    /*  46 */ "Unterminated bracket expression.",
    /*  47 */ "Id",
    /*  48 */ "Expected variable name. Instead found \"%0\".",
    /*  49 */ "Operator is applicable to array fields only.",
    /*  50 */ "<certificate_id>",
    /*  51 */ "in",
    /*  52 */ "Expected value. Instead found \"%0\".",
    /*  53 */ "%0 (Year value is out of bounds).",
    /*  54 */ "Download complete.\n",
    /*  55 */ "<argument>",
    /*  56 */ "Unable to validate remote server certificate.",
    /*  57 */ "Password for logging in to the storage system.",
    /*  58 */ " <user_name>",
    /*  59 */ " (%0 to %1)",
    /*  60 */ "Required parameter \"%0\" cannot be empty.",
    /*  61 */ "Success\n",
    /*  62 */ "\nSyntax error.\n",
    /*  63 */ "End session and exit.",
    /*  64 */ "Delete an SSL certificate from this client.",
    /*  65 */ "Failed to read data from file \"%0\".",
    /*  66 */ "<qualifiers>",
    /*  67 */ " <address>",
    /*  68 */ "Valid from",
    /*  69 */ "boolean",
    /*  70 */ "Failed to locate object named \"%0\".",
    /*  71 */ "Failed to write data to file \"%0\".",
    /*  72 */ "64-bit unsigned integer",
    /*  73 */ "8-bit unsigned integer",
    /*  74 */ "Argument of \"%0\" must be of boolean type.",
    /*  75 */ "Failed to convert \"%0\" to %1",
    /*  76 */ sharedText14_21_76,
    /*  77 */ "%0\nOptions specific to actions.\n",
    /*  78 */ "Destination host is not specified. Please use \"%0\" option to provide target address.",
    /*  79 */ "file",
    /*  80 */ "%0\nPolicy for handling unknown SSL certificates downloaded from the storage system, where value is one of the following:\n%1 - prompt the user to take action %2\n%3 - automatically reject the certificates%4\n%5 - automatically accept the certificates%6\n\n",
    /*  81 */ "MB/s",
    /*  82 */ "Thumbprint algorithm",
    /*  83 */ "single precision floating point numbers",
    /*  84 */ "not in",
    /*  85 */ "size",
    /*  86 */ "password",
    /*  87 */ "Unknown object name %0.",
    /*  88 */ "Internal error. See trace file for more details.\n",
    /*  89 */ "\"%0\" doesn't match any supported command name.",
    /*  90 */ "Unterminated operator token.",
    /*  91 */ "not ilike",
    /*  92 */ " <password>",
    /*  93 */ "Display selected attributes in the output.",
    /*  94 */ "Subject",
    /*  95 */ "Removing credentials for Halvora system: %0\n",
    /*  96 */ "Expected operator. Instead found \"%0\".",
    /*  97 */ "%0 (Minute value is out of bounds).",
    /*  98 */ "not contains",
    /*  99 */ " <token>",
    /* 100 */ "Get detailed help on CLI client options.\n",
    /* 101 */ "files",
    /* 102 */ "Certificate id. Use %0  to view a list of stored certificates with their IDs.",
    /* 103 */ "Unterminated %0 token.",
    /* 104 */ "Open a session with the destination system to perform multiple actions.",
    /* 105 */ "sizes",
    /* 106 */ "passwords",
    /* 107 */ "Operator is applicable to string fields only.",
    /* 108 */ "Query records that fulfill the specified condition.",
    /* 109 */ "Password: ",
    /* 110 */ "Remote certificate:\n",
    /* 111 */ "Halvora system: %0\n",
    /* 112 */ "Mismatched opening bracket.",
    /* 113 */ "32-bit unsigned integers",
    /* 114 */ "16-bit signed integers",
    /* 115 */ "ilike",
    /* 116 */ "Display help for specified object/command/category.",
    /* 117 */ "array of %0",
    /* 118 */ "object",
    /* 119 */ "Expected comma or closing bracket. Instead found \"%0\".",
    /* 120 */ "Value \"%0\" is out of range %1",
    /* 121 */ "Command line parsing failed near \"%0\" token.",
    /* 122 */ "[Optional]",
    /* 123 */ "Remove all stored access credentials from this client.",
    /* 124 */ "not contained in",
    /* 125 */ "Display the version of this client.",
    /* 126 */ "%0\nType of object on which to apply an action.\n\n",
    /* 127 */ "Perform asynchronous operation.",
    /* 128 */ "%0 (fraction value is out of bounds).",
    /* 129 */ "Session commands:\n",
    /* 130 */ "Issuer",
    /* 131 */ "Limits the number of listed records.",
    /* 132 */ "Clear cached data.",
    /* 133 */ "List of command categories available on the target system:\n",
    /* 134 */ "Saving credentials for Halvora system: %0\n",
    /* 135 */ "Unexpected symbol \"%0\".",
    /* 136 */ "Invalid value \"%0\" for %1",
    /* 137 */ "Unique name of the existing object (%0).",
    /* 138 */ "Expected condition or opening bracket. Instead found: \"%0\".",
    /* 139 */ "booleans",
    /* 140 */ sharedText13_140,
    /* 141 */ "List SSL certificates saved for this client.",
    /* 142 */ "%0 (expected space before \"%1\").",
    /* 143 */ "less/equal",
    /* 144 */ "Filter: ",
    /* 145 */ "Timezone:          %0\n",
    /* 146 */ "Failed to locate certificate with id \"%0\".",
    /* 147 */ "Secure token (for host %0):",
    /* 148 */ "User name (for host %0): ",
    /* 149 */ "Additional help topics will be provided once you connect to the remote server. Please provide destination address to obtain remote server command help.",
    /* 150 */ "\"%0\" matches more than one option name.",
    /* 151 */ "Server returned malformed response.",
    /* 152 */ "Save the destination address as the default for this client.",
    /* 153 */ "Authentication failed. The system requires Tallock token for this user, please specify \"-u <user_name> -p <password> -t | -tokenSecure\".",
    /* 154 */ "Unexpected token \"%0\".",
    /* 155 */ "Password (for host %0): ",
    /* 156 */ "Display session status.",
    /* 157 */ "Object name was not specified.",
    /* 158 */ "less",
    /* 159 */ "GB/s",
    /* 160 */ "Failed to flush write buffer to file \"%0\".",
    /* 161 */ "Remove access credentials for the destination system from this client.",
    /* 162 */ "Change the output format.\n* nvp   - Display output as plain text.\n* csv   - Display output in CSV format.\n* table - Display output in a table.\n* json  - Display output in JSON format.",
    /* 163 */ sharedText163_224,
    /* 164 */ "contains",
    /* 165 */ "strings",
    /* 166 */ "Where:\n",
    /* 167 */ sharedText167_170,
    /* 168 */ "Action \"set\" requires at least one parameter.",
    /* 169 */ "Save access credentials for the destination system locally.",
    /* 170 */ sharedText167_170,
    /* 171 */ "Help topic \"%0\" does not exist.\n",
    /* 172 */ "\"%0\" is not a valid field name.",
    /* 173 */ "Examples:\n  id > 100 and not description = ''\n  (description <> '') or (state in (Ready, Error))\n\n",
    /* 174 */ "Valid to",
    /* 175 */ "Version:  %0\nRevision: %1\n",
    /* 176 */ "Type: %0\n",
    /* 177 */ "A list of names of existing objects (%0).",
    /* 178 */ "64-bit signed integer",
    /* 179 */ "8-bit signed integer",
    /* 180 */ "Remote certificate has changed:\n",
    /* 181 */ "32-bit unsigned integer",
    /* 182 */ "16-bit signed integer",
    /* 183 */ "%0 (Hour value is out of bounds).",
    /* 184 */ "single precision floating point number",
    /* 185 */ "\n\nWhere %0 is one of:\n",
    /* 186 */ "equal",
    /* 187 */ " (default)",
    /* 188 */ "%0 (Month value is out of bounds).",
    /* 189 */ "Login time:        %0\n",
    /* 190 */ "%0\nIP address or network name of the destination storage system. Default: %1\n\n%2\nPort number of the destination storage system. Default: %3\n\n",
    /* 191 */ "Request has failed on remote server.",
    /* 192 */ "<variable>",
    /* 193 */ "(wrong data)",
    /* 194 */ "64-bit unsigned integers",
    /* 195 */ "8-bit unsigned integers",
    /* 196 */ "\"%0\" expects <value>.",
    /* 197 */ "not like",
    /* 198 */ "greater/equal",
    /* 199 */ "%0 is used to filter records.\n\nSyntax definition:\n[%1] condition1 [ { %2 | %3 } [%1] condition2 ] ...\nConditions may be combined with %2, %3 and %1 operators\nThe %2 and %3 operators are used to filter records based on more than one condition:\n  * The %2 operator displays a record if all the conditions separated by %2 is true.\n  * The %3 operator displays a record if any of the conditions separated by %3 is true.\n  * The %1 operator displays a record if the condition(s) is not true.\n\nCondition syntax: %4 %5 %6\nFollowing %5 types may be used in conditions:\n   '=' or '=='    - Equal\n  '<>' or '!='    - Not equal\n  '>'             - Greater than\n  '<'             - Less than\n  '>='            - Greater than or equal\n  '<='            - Less than or equal\n  'in'            - Specifies multiple values for a field. Operator is not applicable to %7\n  'not in'        - Opposite of 'in'\n  'is'            - Checks for exact equality (%6 is one of: true, false or null)\n  'is not'        - Opposite of 'is' (%6 is one of: true, false, or null)\n  'like'          - Case sensitive search for a specified pattern in a column. Operator is applicable only to %8\n                      _ - underscore represents a single character\n                      * - asterisk represents zero or more characters\n  'not like'      - Opposite of 'like'\n  'ilike'         - Case insensitive search for a specified pattern in a column\n  'not ilike'     - Opposite of 'ilike'\n  'contains'      - Returns entry if %7 contains specified values\n  'not contains'  - Opposite of 'contains'\n  'contained'     - Returns entry if %7 values are contained in the specified value set\n  'not contained' - Opposite of 'contained'\n\nFollowing %4 names may be used in conditions:\n",
    /* 200 */ "%0 (Seconds value is out of bounds).",
    /* 201 */ "Unable to resolve the specified remote host address.",
    /* 202 */ "To get a full list of commands use \"%0\".\nTo get help on a specific command or category use \"%1\".\n",
    /* 203 */ "Failed to obtain help topics from remote storage system (%0). %1",
    /* 204 */ "Authentication failed. The specified Tallock token was invalid.",
    /* 205 */ "Delete all stored SSL certificates from this client.",
    /* 206 */ "Thumbprint",
    /* 207 */ "Operator \"%0\" may be used only with null, true, false keywords. Instead used with \"%1\".",
    /* 208 */ "Operation failed\n",
    /* 209 */ "contained in",
    /* 210 */ "Set %0 value to null.",
    /* 211 */ "Perform a single action on an object on the destination system.",
    /* 212 */ "PB/s",
    /* 213 */ "16-bit unsigned integer",
    /* 214 */ "32-bit signed integer",
    /* 215 */ "There are multiple objects named \"%0\".",
    /* 216 */ "like",
    /* 217 */ "Sorts output\n* field+ (or just field) - sort by field in ascending order.\n* field-                 - sort by field in descending order.",
    /* 218 */ "array",
    /* 219 */ "string",
    /* 220 */ "Mismatched closing bracket.",
    /* 221 */ "Query all records.",
    /* 222 */ "%0\nOperation to perform on a specified object.\n\n",
    /* 223 */ "<object>",
    /* 224 */ sharedText163_224,
    /* 225 */ "Operator is not applicable to object.",
    /* 226 */ "Unexpected operator \"%0\".",
    /* 227 */ "Expected one of the following mandatory keywords: %0.",
    /* 228 */ "Secure version of -%0. Value will be queried interactively.",
    /* 229 */ "Operator is not applicable to array.",
    /* 230 */ "Actions:\n",
    /* 231 */ "The REST schema of the storage system is not valid JSON. At byte %0 of %1: %2 The schema cannot be used.",
    /* 232 */ "The REST schema of the storage system is nested more than %0 levels deep (at byte %1 of %2). The schema cannot be used.",
    /* 233 */ "Help topics of the path %1 of remote storage system (%0) are left out. %2",
    /* 234 */ "The commands of \"%0\" are left out: the path %1 they take part in cannot be used (the note below says why).",
    /* 235 */ "The commands of \"%0\" are left out: the paths %1 they take part in cannot be used (the notes below say why).",
};

// clang-format on

const char* catalogueText(MessageId id) { return messageCatalogue[catalogueLanguage * messageCount + id]; }

namespace {

// Index of the argument a placeholder character selects, or -1 when the
// character does not make a placeholder.
int placeholderIndex(char c) {
    // Only one character is looked at, so a digit is never joined with the next one: "%10" is
    // argument 1 followed by a literal "0".
    if (c >= '0' && c <= '9') return c - '0';
    // Lower case letters carry on after the digits: 'a' is 10, 'b' is 11 and 'z' is 35, so one
    // text can name up to 36 arguments. The subtraction needs the letters to be contiguous, as
    // they are in ASCII. Upper case letters select nothing.
    if (c >= 'a' && c <= 'z') return 10 + (c - 'a');
    // This also covers the terminating null that follows a percent sign at the very end of a text.
    return -1;
}

// Walks a format text: text(begin, length) for literal text, argument(index)
// for a placeholder whose argument exists.
template <typename TextFn, typename ArgFn>
void scanFormat(const char* format, std::size_t argCount, TextFn text, ArgFn argument) {
    // Everything before p has already been handed to one of the two callbacks; each round moves p
    // forward by at least one character, so the walk ends.
    const char* p = format;
    // An empty format ends here at once and calls neither callback.
    while (*p != '\0') {
        // Looks for the next percent sign from p on. It stops at the terminator too, so afterwards
        // it marks either a percent sign or the end of the text.
        const char* percent = p;
        while (*percent != '\0' && *percent != '%') ++percent;
        // An empty run is not reported, as when a text starts with "%0" or two placeholders touch.
        // The run is not null-terminated, so the callback has to go by the length.
        if (percent != p) text(p, static_cast<std::size_t>(percent - p));
        // The tail after the last placeholder was handed over just above, so nothing is left to
        // do.
        if (*percent == '\0') return;
        // Reading one character further is within the text: a percent sign stands at this
        // position, so the next character is at worst the terminator.
        const int index = placeholderIndex(percent[1]);
        // The negative case has to be dealt with before the cast to std::size_t below, which would
        // turn -1 into a huge index.
        if (index < 0) {
            // A lone percent sign: copied, and what follows it is read as
            // ordinary text (a second percent sign starts a placeholder).
            text(percent, 1);
            // Moves past the percent sign only, so that the next character is looked at again.
            // With "5" as argument 0, "%%0" gives "%5": the first sign is copied and the second
            // starts the placeholder. After a percent sign at the end of the text, p is at the
            // terminator and the loop stops.
            p = percent + 1;
            // Skips the step at the end of the loop, which would also jump over the character
            // after the lone sign.
            continue;
        }
        // Indexes run from 0, so with two arguments "%0" and "%1" are filled and "%2" is not.
        if (static_cast<std::size_t>(index) < argCount) {
            // The callback gets the index and not a text, so each caller decides how an argument
            // is shown. The same index may come several times, and in any order: entry 233 shows
            // argument 1 before argument 0.
            argument(static_cast<std::size_t>(index));
        } else {
            // A placeholder without an argument stays visible instead of vanishing. Entry 35 with
            // the single argument "a" gives: Failed to rename file "a" to "%1".
            text(percent, 2);
        }
        // Passes the percent sign and its selecting character, whether they were replaced or
        // copied. What an argument inserted is not walked again, so a "%1" inside a file name is
        // shown as it is.
        p = percent + 2;
    }
}

}  // namespace

// The text is not examined here; its placeholders are first looked at in format().
Message::Message(const char* format) : format_(format) {}

// The order of the calls gives the numbers: the first argument fills "%0", the next "%1",
// whichever overload is used. Returning the object itself lets calls be chained.
Message& Message::arg(const std::string& value) {
    args_.push_back(value);
    return *this;
}

// Takes the next number just as the std::string overload does. The value must be a null-terminated
// string, not a null pointer.
Message& Message::arg(const char* value) {
    args_.emplace_back(value);
    return *this;
}

// Stores a string of length one: the 1 is the repeat count and the value the character to repeat.
// An error about a single unexpected symbol can thus pass the character directly.
Message& Message::arg(char value) {
    args_.emplace_back(1, value);
    return *this;
}

// Builds the result afresh and leaves the object unchanged, so it can be called again, also after
// further arguments were added. Surplus arguments that no placeholder names are ignored.
std::string Message::format() const {
    std::string out;
    // Both callbacks append to the same string, and scanFormat calls them in text order, which is
    // what puts the pieces in their right places.
    scanFormat(
        format_, args_.size(), [&](const char* text, std::size_t length) { out.append(text, length); },
        [&](std::size_t index) { out += args_[index]; });
    return out;
}

// As with Message, the placeholders are left alone until the text is printed.
StyledMessage::StyledMessage(const char* format) : format_(format) {}

// The style is kept beside its value and travels with the argument's number, so a placeholder that
// occurs twice is shown in the same style both times.
StyledMessage& StyledMessage::arg(const char* value, int style) {
    args_.emplace_back(value, style);
    return *this;
}

// Without a style from the caller the argument gets style 2. Both overloads add to one list, so
// they share one numbering.
StyledMessage& StyledMessage::arg(const std::string& value) {
    args_.emplace_back(value, 2);
    return *this;
}

// Writes piece by piece to the stream without building the whole text first. The object is not
// changed, so it can be printed more than once.
void StyledMessage::print(CliPrintStream& stream) const {
    scanFormat(
        format_, args_.size(), [&](const char* text, std::size_t length) { stream.write(text, length); },
        [&](std::size_t index) {
            // Set just before the argument, so that the literal text in front of it was still
            // written in the style that held until then.
            stream.setStyle(args_[index].second);
            stream << args_[index].first;
            // Goes back to style 0 after each argument, not to the style the stream had before.
            // Literal text after an argument, and whatever is written once print returns,
            // therefore starts from style 0; a text without a filled placeholder leaves the style
            // untouched.
            stream.setStyle(0);
        });
}

}  // namespace cli
