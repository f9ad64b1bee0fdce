// The reply as a text table: a header of column names, a rule of dashes, and
// one or more lines per record with " | " between cells. Column "#" numbers
// the records, nested objects become dotted columns, array values go down
// successive lines. Widths follow the widest cell in display columns and can
// be narrowed to the console, cutting long cells with "~". A listing is
// printed page by page, as each page ends, so that its first rows are out
// before the last page comes: the rows of a page are measured together, and
// the header is printed again when a page needs other widths than the one
// before. Anything else is printed once, when the outermost array or object
// ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "formatterCommon.h"

namespace cli {

class TableFormatter : public ModelDefinitionObserver {
public:
    struct value_t : formatter_common::value_t {
        value_t() = default;
        value_t(std::string text_, int style_, bool leftAlign_)
            : formatter_common::value_t(std::move(text_), style_), leftAlign(leftAlign_) {}
        bool leftAlign = true;  // pad on the right
    };

    // `fitToConsole` narrows the table to the console width.
    TableFormatter(CliPrintStream& stream, bool fitToConsole);

    void setRecordIndex(int index) override { recordIndex_ = index; }
    void setColumns(const std::vector<ColumnRequest>& columns) override;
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
    void onUntyped(const std::string& json) override;

    // Line breaks become spaces.
    static std::string toSingleLine(const std::string& text);

private:
    using Record = formatter_common::ObjectRecord<value_t>;

    struct Column {
        std::string key;          // ColumnPath::key, or the record number's own
        std::string name;         // the header
        std::uint64_t width = 0;  // display columns
        bool fixed = false;       // never narrowed
        bool hidden = false;
    };

    void addCell(const std::string& text, int style, bool left);
    void leaveLevel();
    void writeRows(const Record& record);
    std::size_t columnFor(const formatter_common::ColumnPath& path);
    // The column of `path`, with its header and width, not yet in the table.
    static Column newColumn(const formatter_common::ColumnPath& path, bool hidden);
    // The column of the record numbers, always shown.
    static Column numberColumnEntry();
    // Prints the rows collected so far (with the header where needed) and drops them.
    void printTable();
    // The header line and the rule below it, for columns of these widths.
    void printHeader(const std::vector<std::uint64_t>& reduced);
    void printHeaderCell(const std::string& name, std::uint64_t width);
    void printCell(const value_t& cell, std::uint64_t width);
    void writeCut(const std::string& text, std::uint64_t width, int style);

    CliPrintStream& stream_;
    bool fitToConsole_;
    int nesting_ = 0;
    // Within a listing: each of its pages is printed when it ends.
    bool inList_ = false;
    // Whether a table was printed, and the widths its header was laid out
    // for (a hidden column as the largest value).
    bool printed_ = false;
    std::vector<std::uint64_t> printedWidths_;
    formatter_common::RecordCollector<value_t> records_;
    const Record* current_ = nullptr;
    int recordIndex_ = 0;
    std::vector<Column> columns_;
    formatter_common::ColumnNumbers columnNumbers_;
    using Cells = std::map<formatter_common::CellPlace, value_t>;
    Cells cells_;
    std::uint64_t rowCount_ = 0;
};

}  // namespace cli
