/*
 * Checks the exception types against literal expected results: the number each carries as its
 * code, its exact text and the base type it can be caught as. Most tests fill a table of cases,
 * each with a callable that throws, and pass every entry to one checking template whose parameter
 * is the expected base. Message builders that can be called without a throw are compared directly.
 * The JSON tests also parse small documents, so that error offsets and value types come from
 * RapidJSON itself. No test depends on another or on their order.
 */
#include "exceptions.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "exceptionJson.h"
#include "messageCatalogue.h"

namespace cli {
namespace {

// Expected for three types in the server table: both 401 exceptions and the 403 one carry the same
// text, so a caller can tell them apart by type but not by message.
const std::string noAccess =
    "You do not have access to perform the requested operation. Please check your credentials.";

// One row of a table. The exception is built inside the callable, at the moment of the throw, so
// rows can hold unrelated types side by side.
struct ExceptionCase {
    const char* name;
    // Must throw. Rows that capture by reference need the captured object to outlive the check,
    // which holds here because each is a local of the same test.
    std::function<void()> raise;
    int code;
    // The whole text, compared for equality and not as a part, so an added blank or full stop
    // fails the row.
    std::string message;
};

// Throws, catches as the family base and as cli::Exception, and checks the
// code, the text and the family.
template <typename Family>
void check(const ExceptionCase& c) {
    // All rows fail at the same lines of this template, so the trace is what tells which one did.
    SCOPED_TRACE(c.name);
    // Stays false both when nothing is thrown and when the type is outside the family; only the
    // second case also reports "caught as another type".
    bool caught = false;
    try {
        c.raise();
    } catch (const Family& e) {
        caught = true;
        // Binding to the base needs no cast, so this line stops compiling if a family no longer
        // derives publicly from Exception.
        const Exception& base = e;
        EXPECT_EQ(c.code, base.code);
        EXPECT_EQ(c.message, base.message);
        // The text is reachable in two ways, the message field and what(); both must give the
        // same.
        EXPECT_STREQ(c.message.c_str(), e.what());
        // Copies keep text and code (exceptions travel by value).
        const Exception copy = base;
        // The copy is a plain Exception, with the derived part cut off, so the code and text have
        // to live in the base to survive.
        EXPECT_EQ(c.code, copy.code);
        EXPECT_EQ(c.message, copy.what());
    } catch (...) {
        ADD_FAILURE() << "caught as another type";
    }
    EXPECT_TRUE(caught);
}

TEST(Exceptions, ServerErrors) {
    const ExceptionCase cases[] = {
        {"ServerException", [] { throw ServerException("any text"); }, 4, "any text"},
        {"SilentServerException", [] { throw SilentServerException(); }, 4, ""},
        {"MalformedServerResponse", [] { throw MalformedServerResponse(); }, 4, "Server returned malformed response."},
        {"Http401Exception", [] { throw Http401Exception(); }, 4, noAccess},
        {"Http401SessionExpiredException", [] { throw Http401SessionExpiredException(); }, 4, noAccess},
        {"Http403Exception", [] { throw Http403Exception(); }, 4, noAccess},
        {"Http404Exception", [] { throw Http404Exception(); }, 4, "The requested object does not exist."},
        {"Http500Exception", [] { throw Http500Exception(); }, 4,
         "Internal error on server side. Please contact server support."},
        {"Http503Exception", [] { throw Http503Exception(); }, 4,
         "Remote server is not available. Please contact server support."},
        // A status with no error of its own is the server's failure, with the status as its cause.
        {"HttpStatusException", [] { throw HttpStatusException(418); }, 4,
         "Request has failed on remote server.\nCause: the server answered with HTTP status 418."},
    };
    // The template argument is the family under test: each row must be catchable as
    // ServerException, whatever its own type.
    for (const ExceptionCase& c : cases) check<ServerException>(c);
}

TEST(Exceptions, ClientErrors) {
    // The two escaped bytes are one UTF-8 character (U+00E9), so the rows using this path also
    // show that a non-ASCII name reaches the message unchanged.
    const std::string path = "C:/dir/f\xC3\xA9.json";
    const ExceptionCase cases[] = {
        {"ClientException", [] { throw ClientException("local"); }, 5, "local"},
        {"FailedToOpenFileForReadException", [&] { throw FailedToOpenFileForReadException(path); }, 5,
         "Failed to open (read access) file \"" + path + "\"."},
        {"FailedToOpenFileForWriteException", [&] { throw FailedToOpenFileForWriteException(path); }, 5,
         "Failed to open (write access) file \"" + path + "\"."},
        {"FileGetSizeException", [&] { throw FileGetSizeException(path); }, 5,
         "Failed to get size of file \"" + path + "\"."},
        {"FileReadException", [&] { throw FileReadException(path); }, 5,
         "Failed to read data from file \"" + path + "\"."},
        {"FileWriteException", [&] { throw FileWriteException(path); }, 5,
         "Failed to write data to file \"" + path + "\"."},
        {"FileMoveException", [] { throw FileMoveException("a.tmp", "a"); }, 5,
         "Failed to rename file \"a.tmp\" to \"a\"."},
        {"FileFlushException", [&] { throw FileFlushException(path); }, 5,
         "Failed to flush write buffer to file \"" + path + "\"."},
        {"SslCertificateRejectedException", [] { throw SslCertificateRejectedException(); }, 5,
         "Unable to validate remote server certificate."},
        {"SslConnectivityProblemExcpetion", [] { throw SslConnectivityProblemExcpetion(); }, 5,
         "The system was unable establish a secure connection to the storage server."},
        {"UnresolvedHostException", [] { throw UnresolvedHostException(); }, 5,
         "Unable to resolve the specified remote host address."},
    };
    for (const ExceptionCase& c : cases) check<ClientException>(c);
}

TEST(Exceptions, SyntaxWarningAndAuthenticationErrors) {
    // Three families share this test, each with its own code: 3 for syntax, 6 for warnings, 7 for
    // authentication. The types derived from a family keep its code.
    check<SyntaxException>({"SyntaxException", [] { throw SyntaxException("bad"); }, 3, "bad"});
    check<SyntaxException>({"UnmappedEnumException", [] { throw UnmappedEnumException("blue", "colour"); }, 3,
                            "Invalid value \"blue\" for colour"});
    check<SyntaxException>({"ConversionError", [] { throw ConversionError("x1", "32-bit signed integer"); }, 3,
                            "Failed to convert \"x1\" to 32-bit signed integer"});
    // The two blanks in the expected text are intended: the range argument begins with one, and
    // the message has another before it.
    check<SyntaxException>({"OutOfRangeError", [] { throw OutOfRangeError("300", " (0 to 255)"); }, 3,
                            "Value \"300\" is out of range  (0 to 255)"});
    check<WarningException>({"WarningException", [] { throw WarningException("cut"); }, 6, "cut"});
    check<AuthenticateException>(
        {"AuthenticateException", [] { throw AuthenticateException("server says no"); }, 7, "server says no"});
    // The flag selects the text: false asks the user to supply a token, true says that the one
    // supplied was invalid.
    check<AuthenticateException>({"SecureTokenException(no passcode)", [] { throw SecureTokenException(false); }, 7,
                                  "Authentication failed. The system requires Tallock token for this user, please "
                                  "specify \"-u <user_name> -p <password> -t | -tokenSecure\"."});
    check<AuthenticateException>({"SecureTokenException(passcode)", [] { throw SecureTokenException(true); }, 7,
                                  "Authentication failed. The specified Tallock token was invalid."});
}

TEST(Exceptions, ArgumentsAreNotExpandedAgain) {
    // A value holding a placeholder is shown as typed.
    EXPECT_EQ("Failed to convert \"%1\" to boolean", std::string(ConversionError("%1", "boolean").what()));
}

TEST(Exceptions, CatalogueTextOfTheCurrentLanguageAtConstruction) {
    EXPECT_EQ(std::string(catalogueText(msgObjectDoesNotExist)), Http404Exception().message);
    // The expected literals in the other tests are English; this pins the language number in force
    // while they are compared. Nothing in these tests changes it.
    EXPECT_EQ(0, catalogueLanguage);
}

TEST(InternalExceptions, LocatedTexts) {
    // Each text ends in " @ file:line". In the link row the link's own message becomes the quoted
    // reason of the drop, and its inner quotes are not escaped, hence the two quotes in a row.
    const ExceptionCase cases[] = {
        {"InternalException", [] { throw InternalException("broken", "model.cpp", 42); }, 2, "broken @ model.cpp:42"},
        {"InternalException ending in a quote", [] { throw InternalException("x \"y\"", "a.cpp", 7); }, 2,
         "x \"y\" @ a.cpp:7"},
        {"SilentlyDropExceptionImpl", [] { throw SilentlyDropExceptionImpl("no type", "property x", "m.cpp", 3); }, 2,
         "Dropping property x due to \"no type\" @ m.cpp:3"},
        {"UnresolvedLinkExceptionImpl",
         [] { throw UnresolvedLinkExceptionImpl("#/definitions/a", "definition b", "m.cpp", 4); }, 2,
         "Dropping definition b due to \"Failed to resolve link to \"#/definitions/a\"\" @ m.cpp:4"},
    };
    for (const ExceptionCase& c : cases) check<InternalException>(c);
    // The line is printed as a signed number, so -1 shows as such and does not wrap to a large
    // value.
    EXPECT_EQ("t @ f:-1", InternalException::formatLocation("t", "f", -1));
    // The silent drops are catchable as their own family.
    EXPECT_THROW(throw UnresolvedLinkExceptionImpl("r", "w", "f", 1), SilentlyDropExceptionImpl);
}

TEST(JsonExceptions, ParseErrors) {
    struct ParseCase {
        rapidjson::ParseErrorCode code;
        size_t offset;
        const char* text;
    };
    // The number in parentheses is the parser's error code. Code 18 lies past the last known one,
    // 17: it has no text, and the message then holds the number alone.
    const ParseCase cases[] = {
        {rapidjson::kParseErrorDocumentEmpty, 0, "Parse exception at 0: \"The document is empty. (1)\""},
        {rapidjson::kParseErrorNone, 5, "Parse exception at 5: \"No error. (0)\""},
        {rapidjson::kParseErrorStringUnicodeEscapeInvalidHex, 12,
         "Parse exception at 12: \"Incorrect hex digit after \\u escape in string. (8)\""},
        {rapidjson::kParseErrorUnspecificSyntaxError, 3, "Parse exception at 3: \"Unspecified syntax error. (17)\""},
        {static_cast<rapidjson::ParseErrorCode>(18), 1, "Parse exception at 1: \"(18)\""},
    };
    for (const ParseCase& c : cases) {
        EXPECT_EQ(c.text, ParseExceptionImpl::formatMessage(rapidjson::ParseResult(c.code, c.offset)));
    }
    // A real parse failure, located.
    rapidjson::Document doc;
    // The colon is missing. Counting from 0, the brace is at 0, the quoted name at 1 to 3, the
    // blank at 4 and the digit at 5, so the parser reports offset 5.
    doc.Parse("{\"a\" 1}");
    ASSERT_TRUE(doc.HasParseError());
    check<InternalException>({"ParseExceptionImpl",
                              [&] {
                                  throw ParseExceptionImpl(
                                      rapidjson::ParseResult(doc.GetParseError(), doc.GetErrorOffset()), "schema.cpp",
                                      10);
                              },
                              2,
                              "Parse exception at 5: \"Missing a colon after a name of object member. (5)\" @ "
                              "schema.cpp:10"});
    // The texts agree with RapidJSON's own English texts, except three that
    // this client words in its own (older) form.
    for (int code = 0; code < 18; ++code) {
        SCOPED_TRACE(code);
        // Every code from 0 to 17 needs a text; the first one without ends the test.
        ASSERT_NE(nullptr, jsonParseErrorText(code));
        // The texts for 2 and 16 are compared after the loop, and the one for 17 is in the table
        // above.
        if (code == 2 || code == 16 || code == 17) continue;
        EXPECT_STREQ(rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(code)),
                     jsonParseErrorText(code));
    }
    EXPECT_STREQ("The document root must not follow by other values.", jsonParseErrorText(2));
    EXPECT_STREQ("Parsing was terminated.", jsonParseErrorText(16));
    // Null marks a code without text, which the message for code 18 above relies on.
    EXPECT_EQ(nullptr, jsonParseErrorText(18));
}

TEST(JsonExceptions, MemberMissingShowsNoDumpInItsText) {
    rapidjson::Document doc;
    doc.Parse("{\"name\": \"x\", \"size\": 3}");
    // The document is handed to the exception, but the expected text names only the member, the
    // place and the location. As the whole text is compared, any of the document's content in it
    // would fail.
    check<InternalException>(
        {"MemberMissingExceptionImpl",
         [&] { throw MemberMissingExceptionImpl(doc, "id", "#/definitions/vol", "model.cpp", 77); }, 2,
         "Failed to locate member \"id\" in #/definitions/vol @ model.cpp:77"});
}

TEST(JsonExceptions, WrongTypeTexts) {
    rapidjson::Document doc;
    // The numbers are picked by the type they are reported as: 7 is uint and -7 int, while
    // 4294967296 is one more than 32 unsigned bits hold and becomes uint64, and its negative
    // int64. 1.5 and 1e300 are doubles.
    doc.Parse("[7, -7, 1.5, 4294967296, -4294967296, \"s\", null, true, false, {}, [], 1e300]");
    ASSERT_FALSE(doc.HasParseError());
    const auto& v = doc.GetArray();
    struct WrongCase {
        // A reference into the parsed document, which therefore has to stay alive and unchanged
        // while the table is used.
        const rapidjson::Value& value;
        int expected;
        // When empty, the text reads "type: expected"; otherwise the path is put in, as in "type
        // in p expected".
        const char* path;
        const char* text;
    };
    const WrongCase cases[] = {
        {v[0], jsonString, "p", "Failed to match member \"m\" type in p expected string found Number [ uint \"7\"]"},
        {v[1], jsonString, "p", "Failed to match member \"m\" type in p expected string found Number [ int \"-7\"]"},
        {v[2], jsonInt32, "", "Failed to match member \"m\" type: expected int32 found Number [ double \"1.5\"]"},
        {v[3], jsonBoolean, "",
         "Failed to match member \"m\" type: expected boolean found Number [ uint64 \"4294967296\"]"},
        {v[4], jsonUint8, "",
         "Failed to match member \"m\" type: expected uint8 found Number [ int64 \"-4294967296\"]"},
        {v[5], jsonInt8, "a.b", "Failed to match member \"m\" type in a.b expected int8 found String [ \"s\" ]"},
        {v[6], jsonObject, "", "Failed to match member \"m\" type: expected object found Null"},
        {v[7], jsonArray, "", "Failed to match member \"m\" type: expected array found True"},
        {v[8], jsonUint64, "", "Failed to match member \"m\" type: expected uint64 found False"},
        {v[9], jsonDouble, "", "Failed to match member \"m\" type: expected double found Object"},
        {v[10], jsonUint16, "", "Failed to match member \"m\" type: expected uint16 found Array"},
        {v[11], jsonInt16, "", "Failed to match member \"m\" type: expected int16 found Number [ double \"1e+300\"]"},
        {v[0], jsonUint32, "", "Failed to match member \"m\" type: expected uint32 found Number [ uint \"7\"]"},
        {v[0], jsonInt64, "", "Failed to match member \"m\" type: expected int64 found Number [ uint \"7\"]"},
    };
    for (const WrongCase& c : cases) {
        EXPECT_EQ(c.text, WrongTypeExceptionImpl::formatMessage("m", c.path, c.expected, c.value));
    }
    // A string is expected and a string is found: the exception only words what it is given and
    // does not check that the types differ.
    check<InternalException>(
        {"WrongTypeExceptionImpl", [&] { throw WrongTypeExceptionImpl("m", jsonString, v[5], "p", "f.cpp", 5); }, 2,
         "Failed to match member \"m\" type in p expected string found String [ \"s\" ] @ f.cpp:5"});
    // This constructor takes neither path nor file: the text has the form for an empty path, and
    // the location names cliShowAction.cpp with the line passed in.
    check<InternalException>({"WrongTypeExceptionImpl short form",
                              [&] { throw WrongTypeExceptionImpl("m", jsonString, v[0], 321); }, 2,
                              "Failed to match member \"m\" type: expected string found Number [ uint \"7\"] @ "
                              "cliShowAction.cpp:321"});
}

}  // namespace
}  // namespace cli
