// The reply written back as JSON from the walk's events, every value the
// model types in its model type and every other member as the server sent it:
// indented and coloured ("json"), or on one line without whitespace
// ("json_raw"). The pages of a listing become one array.
#pragma once

#include <string>
#include <vector>

#include "formatterCommon.h"

namespace cli {

class JsonFormatter : public ModelDefinitionObserver {
public:
    explicit JsonFormatter(CliPrintStream& stream);

    void setRecordIndex(int) override {}
    void setColumns(const std::vector<ColumnRequest>&) override {}
    void beginList() override;
    void endList() override;
    void beginArray() override;
    void endArray() override;
    void beginObject() override;
    void endObject() override;
    void beginMember(const std::string& name) override;
    void endMember() override;

    void onNull(NoData) override;
    void onWrongData(NoData) override;
    void onString(const std::string& text) override;
    void onBool(bool value) override;
    void onSigned(std::int64_t value) override;
    void onUnsigned(std::uint64_t value) override;
    void onDouble(double value) override;
    void onSignedSize(const size::object_size_t<long long>& value) override;
    void onUnsignedSize(const size::object_size_t<unsigned long long>& value) override;
    void onDoubleSize(const size::object_size_t<double>& value) override;
    void onDateTime(const tz::utc_datetime_t& value) override;
    void onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) override;
    // The server's JSON as it came.
    void onUntyped(const std::string& json) override;

private:
    void writeValue(const std::string& text, int style);
    void write(const std::string& text);
    void pushPrefix();

    CliPrintStream& stream_;
    std::string valuePrefix_;
    int depth_ = 0;
    // The back entry is the current line prefix: a line feed and two spaces per level.
    std::vector<std::string> linePrefixes_{"\n"};
    bool inList_ = false;
    bool arrayOpened_ = false;
};

class JsonUglyFormatter : public ModelDefinitionObserver {
public:
    explicit JsonUglyFormatter(CliPrintStream& stream);

    void setRecordIndex(int) override {}
    void setColumns(const std::vector<ColumnRequest>&) override {}
    void beginList() override;
    void endList() override;
    void beginArray() override;
    void endArray() override;
    void beginObject() override;
    void endObject() override;
    void beginMember(const std::string& name) override;
    void endMember() override;

    void onNull(NoData) override;
    void onWrongData(NoData) override;
    void onString(const std::string& text) override;
    void onBool(bool value) override;
    void onSigned(std::int64_t value) override;
    void onUnsigned(std::uint64_t value) override;
    void onDouble(double value) override;
    void onSignedSize(const size::object_size_t<long long>& value) override;
    void onUnsignedSize(const size::object_size_t<unsigned long long>& value) override;
    void onDoubleSize(const size::object_size_t<double>& value) override;
    void onDateTime(const tz::utc_datetime_t& value) override;
    void onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) override;
    // The server's JSON as it came.
    void onUntyped(const std::string& json) override;
    // The raw form is the server's JSON member for member: a value of a type
    // the model does not accept is printed as it came too.
    void onWrongValue(const rapidjson::Value& sent) override;

private:
    void writeValue(const std::string& text);
    void write(const std::string& text);

    CliPrintStream& stream_;
    int depth_ = 0;
    bool inList_ = false;
    bool arrayOpened_ = false;
};

}  // namespace cli
