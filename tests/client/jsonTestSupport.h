// Editing JSON documents written in tests: one member set or removed.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

namespace cli {
namespace test {

// The JSON text `text` with the member at the JSON pointer `pointer` set to
// the JSON text `value`, or removed when `value` is null; empty when a text
// does not parse or the member to remove is not there.
inline std::string withMember(const std::string& text, const std::string& pointer, const char* value) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    if (document.HasParseError()) return std::string();
    if (value == nullptr) {
        if (!rapidjson::Pointer(pointer.c_str()).Erase(document)) return std::string();
    } else {
        rapidjson::Document parsed;
        parsed.Parse(value);
        if (parsed.HasParseError()) return std::string();
        rapidjson::Value copy(parsed, document.GetAllocator());
        rapidjson::Pointer(pointer.c_str()).Set(document, copy);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace test
}  // namespace cli
