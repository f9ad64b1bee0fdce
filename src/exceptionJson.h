// Internal errors about JSON documents (the REST schema, replies, config.json).
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

#include <string>

#include "exceptions.h"

namespace cli {

// Names of the expected types that the typed JSON readers pass by index.
enum JsonExpectedType {
    jsonInt8 = 0,
    jsonInt16,
    jsonInt32,
    jsonInt64,
    jsonUint8,
    jsonUint16,
    jsonUint32,
    jsonUint64,
    jsonDouble,
    jsonBoolean,
    jsonString,
    jsonArray,
    jsonObject,
};

// "int8" ... "object"; "unknown" outside the table.
const char* jsonExpectedTypeName(int index);
// "Null", "False", "True", "Object", "Array", "String", "Number".
const char* jsonTypeName(const rapidjson::Value& value);
// RapidJSON's parse error text for codes 0 to 17, nullptr otherwise.
const char* jsonParseErrorText(int code);

class ParseExceptionImpl : public InternalException {
public:
    ParseExceptionImpl(const rapidjson::ParseResult& result, const char* file, int line);
    // Parse exception at <offset>: "<reason>"
    ParseExceptionImpl(const rapidjson::ParseResult& result, const std::string& reason, const char* file, int line);

    // Parse exception at <offset>: "<text> (<code>)"
    static std::string formatMessage(const rapidjson::ParseResult& result);
};

// Rethrows the exception being handled. A member of the server's schema of
// the wrong JSON type, a mandatory one missing, or a word no table of the
// client holds is the server's fault: SchemaException, named by its place in
// the schema, not an internal error or the command line's. For those who
// build the model from the schema.
[[noreturn]] void rethrowAsSchemaFault();

class MemberMissingExceptionImpl : public InternalException {
public:
    MemberMissingExceptionImpl(const rapidjson::Value& value, const std::string& member, const std::string& path,
                               const char* file, int line);

    // Returns 'Failed to locate member "<member>" in <path>'; traces the same
    // text with a pretty dump of the value at ERROR.
    static std::string formatMessage(const rapidjson::Value& value, const std::string& member, const std::string& path);
};

class WrongTypeExceptionImpl : public InternalException {
public:
    WrongTypeExceptionImpl(const std::string& member, int expectedType, const rapidjson::Value& value,
                           const std::string& path, const char* file, int line);
    // The show action's short form: empty path, located in the show action's source.
    WrongTypeExceptionImpl(const std::string& member, int expectedType, const rapidjson::Value& value, int line);

    static std::string formatMessage(const std::string& member, const std::string& path, int expectedType,
                                     const rapidjson::Value& value);
};

}  // namespace cli
