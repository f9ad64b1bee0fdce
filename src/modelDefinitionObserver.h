// What a walk of a JSON reply along the model's definitions reports, value by
// value and in document order, to the code that prints the reply.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utilsDateTime.h"
#include "utilsSize.h"

namespace cli {

namespace utils {
class NumberTexts;
}

// A column a listing asks for: the name of a member, then of the member
// nested in it, and so on (each name whole, whatever it holds); `always`
// shows it even when no record fills it.
struct ColumnRequest {
    std::vector<std::string> members;
    bool always = true;
};

class ModelDefinitionObserver {
public:
    // The argument of onNull and onWrongData: it carries no data.
    struct NoData {};

    virtual ~ModelDefinitionObserver();

    // Called by the command that owns the observer, before beginList: the
    // number of records that precede the first one reported, and the columns
    // asked for.
    virtual void setRecordIndex(int index) = 0;
    virtual void setColumns(const std::vector<ColumnRequest>& columns) = 0;
    // Bracket every reply (every page of a listing) walked into the observer.
    virtual void beginList() = 0;
    virtual void endList() = 0;
    // Instead of endList when a listing fails between its pages: what the
    // observer holds of the pages walked is printed as a form that prints
    // each page at its end has printed it, without closing the list. By
    // default nothing is held.
    virtual void endFailedList() {}

    virtual void beginObject() = 0;
    virtual void endObject() = 0;
    virtual void beginMember(const std::string& name) = 0;
    virtual void endMember() = 0;
    virtual void beginArray() = 0;
    virtual void endArray() = 0;

    // A JSON null member.
    virtual void onNull(NoData) = 0;
    // The value here has a type the definition does not accept or cannot be read.
    virtual void onWrongData(NoData) = 0;
    // The same, with the value as the server sent it: by default reported as
    // onWrongData; the raw JSON output prints the value itself.
    virtual void onWrongValue(const rapidjson::Value& sent);

    virtual void onString(const std::string& text) = 0;
    virtual void onBool(bool value) = 0;
    virtual void onSigned(std::int64_t value) = 0;
    virtual void onUnsigned(std::uint64_t value) = 0;
    virtual void onDouble(double value) = 0;
    virtual void onSignedSize(const size::object_size_t<long long>& value) = 0;
    virtual void onUnsignedSize(const size::object_size_t<unsigned long long>& value) = 0;
    virtual void onDoubleSize(const size::object_size_t<double>& value) = 0;
    virtual void onDateTime(const tz::utc_datetime_t& value) = 0;
    virtual void onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) = 0;
    // A value the model has no type for (a member whose definition the
    // client could not build), as the server sent it: its compact JSON text.
    // What a reply holds is printed, typed or not.
    virtual void onUntyped(const std::string& json) = 0;

    // Traces `text` at ERROR (when tracing) and reports `sent` as a wrong value.
    void reportWrongValue(const std::string& text, const rapidjson::Value& sent);

    // Set by the command that walks a reply: the server's text of the
    // reply's numbers that RapidJSON's writer would write otherwise (none:
    // every number as the writer writes it).
    void setNumberTexts(const utils::NumberTexts* numbers) { numbers_ = numbers; }
    // `value`, of the reply walked, as the server sent it: its compact JSON
    // text, each number with the server's text.
    std::string sentJson(const rapidjson::Value& value) const;

private:
    const utils::NumberTexts* numbers_ = nullptr;
};

}  // namespace cli
