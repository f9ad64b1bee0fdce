/*
 * Builds the texts of the errors raised about JSON documents and turns some of them into schema
 * faults of the server. Three tables give names for expected types, found types and parse errors,
 * and the formatMessage functions combine them with the member, path or offset concerned. They run
 * inside the constructors' initializers, and InternalException then appends the source location to
 * their result. rethrowAsSchemaFault takes that location off again before the text goes into a
 * SchemaException.
 */
#include "exceptionJson.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <sstream>

#include "utilsTracing.h"

namespace cli {

namespace {

// Indexed by JsonExpectedType, so the order must stay that of the enum: jsonUint8 is 4 and gives
// "uint8".
const char* const expectedTypeNames[] = {"int8",   "int16",  "int32",   "int64",  "uint8", "uint16", "uint32",
                                         "uint64", "double", "boolean", "string", "array", "object"};

// Indexed by RapidJSON's Type, which has separate values for false and true. A boolean found in
// the wrong place is therefore reported as "True" or "False", not as a boolean.
const char* const jsonTypeNames[] = {"Null", "False", "True", "Object", "Array", "String", "Number"};

// Indexed by RapidJSON's ParseErrorCode, so entries may not be reordered or left out.
const char* const parseErrorTexts[] = {
    "No error.",
    "The document is empty.",
    "The document root must not follow by other values.",
    "Invalid value.",
    "Missing a name for object member.",
    "Missing a colon after a name of object member.",
    "Missing a comma or '}' after an object member.",
    "Missing a comma or ']' after an array element.",
    "Incorrect hex digit after \\u escape in string.",
    "The surrogate pair in string is invalid.",
    "Invalid escape character in string.",
    "Missing a closing quotation mark in string.",
    "Invalid encoding in string.",
    "Number too big to be stored in double.",
    "Miss fraction part in number.",
    "Miss exponent in number.",
    "Parsing was terminated.",
    "Unspecified syntax error.",
};

constexpr int parseErrorTextCount = static_cast<int>(sizeof(parseErrorTexts) / sizeof(parseErrorTexts[0]));

// The show action's source file, in the form the trace and located texts use.
const char showActionSourceFile[] = "cliShowAction.cpp";

std::string prettyDump(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// The index is a plain int, so both ends are checked; the size comes from the table and follows it
// when a name is added.
const char* jsonExpectedTypeName(int index) {
    if (index < 0 || index >= static_cast<int>(sizeof(expectedTypeNames) / sizeof(expectedTypeNames[0]))) {
        return "unknown";
    }
    return expectedTypeNames[index];
}

const char* jsonTypeName(const rapidjson::Value& value) {
    const int type = static_cast<int>(value.GetType());
    if (type < 0 || type >= static_cast<int>(sizeof(jsonTypeNames) / sizeof(jsonTypeNames[0]))) return "Unknown";
    return jsonTypeNames[type];
}

const char* jsonParseErrorText(int code) {
    if (code < 0 || code >= parseErrorTextCount) return nullptr;
    return parseErrorTexts[code];
}

// ---- ParseExceptionImpl ----

ParseExceptionImpl::ParseExceptionImpl(const rapidjson::ParseResult& result, const char* file, int line)
    : InternalException(formatMessage(result), file, line) {}

ParseExceptionImpl::ParseExceptionImpl(const rapidjson::ParseResult& result, const std::string& reason,
                                       const char* file, int line)
    : InternalException("Parse exception at " + std::to_string(result.Offset()) + ": \"" + reason + "\"", file, line) {}

// Code 5 at offset 17 gives: Parse exception at 17: "Missing a colon after a name of object
// member. (5)". A code outside the table leaves only the number, as in "(18)".
std::string ParseExceptionImpl::formatMessage(const rapidjson::ParseResult& result) {
    const int code = static_cast<int>(result.Code());
    std::string out = "Parse exception at " + std::to_string(result.Offset()) + ": \"";
    if (const char* text = jsonParseErrorText(code)) {
        out += text;
        out += ' ';
    }
    out += "(" + std::to_string(code) + ")\"";
    return out;
}

// Call it only from within a catch block: the bare throw needs an exception being handled, and
// without one the program terminates. An exception of a type not caught below passes through
// unchanged, with its own code.
void rethrowAsSchemaFault() {
    try {
        throw;
    } catch (const WrongTypeExceptionImpl& e) {
        // userText cuts off the " @ file:line" ending, which names a place in the client's source
        // and means nothing in a message about the server's schema.
        throw SchemaException(InternalException::userText(e));
    } catch (const MemberMissingExceptionImpl& e) {
        throw SchemaException(InternalException::userText(e));
    } catch (const SchemaWordException& e) {
        throw SchemaException(e.what());
    }
}

// ---- MemberMissingExceptionImpl ----

MemberMissingExceptionImpl::MemberMissingExceptionImpl(const rapidjson::Value& value, const std::string& member,
                                                       const std::string& path, const char* file, int line)
    : InternalException(formatMessage(value, member, path), file, line) {}

// Called while the exception is being built, so the trace is made even when a handler later
// swallows the exception.
std::string MemberMissingExceptionImpl::formatMessage(const rapidjson::Value& value, const std::string& member,
                                                      const std::string& path) {
    std::string text = "Failed to locate member \"" + member + "\" in " + path;
    // The dump can be large: it goes only to the trace, never into the message.
    CLI_TRACE_ERROR(text + ". ObjDump:\n" + prettyDump(value));
    return text;
}

// ---- WrongTypeExceptionImpl ----

WrongTypeExceptionImpl::WrongTypeExceptionImpl(const std::string& member, int expectedType,
                                               const rapidjson::Value& value, const std::string& path, const char* file,
                                               int line)
    : InternalException(formatMessage(member, path, expectedType, value), file, line) {}

WrongTypeExceptionImpl::WrongTypeExceptionImpl(const std::string& member, int expectedType,
                                               const rapidjson::Value& value, int line)
    : InternalException(formatMessage(member, std::string(), expectedType, value), showActionSourceFile, line) {}

// With a path the text reads: Failed to match member "size" type in <path> expected uint64 found
// String [ "big" ]. With an empty path the middle part becomes: type: expected uint64.
std::string WrongTypeExceptionImpl::formatMessage(const std::string& member, const std::string& path, int expectedType,
                                                  const rapidjson::Value& value) {
    std::ostringstream out;
    out << "Failed to match member \"" << member;
    if (!path.empty()) {
        out << "\" type in " << path << " expected ";
    } else {
        out << "\" type: expected ";
    }
    out << jsonExpectedTypeName(expectedType) << " found " << jsonTypeName(value);
    // The first test that fits names the number, and the unsigned ones come before the signed
    // ones. So 5 is shown as uint, 5000000000 as uint64, -5 as int and -3000000000 as int64; the
    // int branches are reached by negative numbers only.
    if (value.IsNumber()) {
        out << " [ ";
        if (value.IsDouble()) {
            out << "double \"" << value.GetDouble() << '"';
        } else if (value.IsUint()) {
            out << "uint \"" << value.GetUint() << '"';
        } else if (value.IsUint64()) {
            out << "uint64 \"" << value.GetUint64() << '"';
        } else if (value.IsInt()) {
            out << "int \"" << value.GetInt() << '"';
        } else if (value.IsInt64()) {
            out << "int64 \"" << value.GetInt64() << '"';
        }
        out << "]";
    } else if (value.IsString()) {
        out << " [ \"";
        // Written by length, because a JSON string may hold a NUL character, at which a plain C
        // string would end.
        out.write(value.GetString(), static_cast<std::streamsize>(value.GetStringLength()));
        out << "\" ]";
    }
    return out.str();
}

}  // namespace cli
