// The reply as comma-separated values: one header line and all data lines,
// printed when the outermost list ends, or the lines of the pages that ended
// when a listing fails; a listing longer than
// rowsHeldBeforeWriting lines is written page by page from then on, under
// the header of the columns known when the first page was written. "csv" writes one line per top-level
// record with array values joined in one cell; "csv_table" writes the values
// of an array down successive lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "formatterCommon.h"

namespace cli {

class CsvFormatterCommon : public StringifyingObserver {
public:
    // `sizesWithUnits` false writes byte counts as bare numbers.
    CsvFormatterCommon(CliPrintStream& stream, bool sizesWithUnits);

    void setRecordIndex(int) override {}
    void setColumns(const std::vector<ColumnRequest>& columns) override;
    void beginList() override;
    void endList() override;
    void endFailedList() override;
    void beginArray() override;
    void endArray() override;
    void beginObject() override;
    void endObject() override;
    void beginMember(const std::string& name) override;
    void endMember() override;

    void onText(const std::string& text, int style) override;
    void onNull(NoData) override;
    void onSignedSize(const size::object_size_t<long long>& value) override;
    void onUnsignedSize(const size::object_size_t<unsigned long long>& value) override;
    void onDoubleSize(const size::object_size_t<double>& value) override;

    // Doubles the double quotes; encloses a text holding a comma, a line feed,
    // a carriage return or a double quote in double quotes.
    static std::string quote(const std::string& text);

    // Lines held before a listing's page is written out.
    static constexpr std::uint64_t rowsHeldBeforeWriting = 1000;
    // The most lines held at once so far.
    std::uint64_t rowsHeldAtMost() const { return rowsHeldAtMost_; }

protected:
    using Record = formatter_common::ObjectRecord<formatter_common::value_t>;

    // Lays one top-level record out into cells.
    virtual void writeRows(const Record& record) = 0;
    // The number of the column of `path`, shown from now on; appended when new.
    std::size_t columnFor(const formatter_common::ColumnPath& path);

    struct Column {
        std::string key;
        std::string name;
        bool hidden = false;
    };

    std::uint64_t rowCount_ = 0;
    std::vector<Column> columns_;
    formatter_common::ColumnNumbers columnNumbers_;
    using Cells = std::map<formatter_common::CellPlace, formatter_common::value_t>;
    Cells cells_;

private:
    void leaveLevel();
    void printRows();

    CliPrintStream& stream_;
    bool sizesWithUnits_;
    int nesting_ = 0;
    bool inList_ = false;
    bool headerWritten_ = false;
    bool dropNoted_ = false;
    // Whether each column (by number) was in the header when it was written.
    std::vector<bool> headerColumns_;
    std::uint64_t rowsHeldAtMost_ = 0;
    const Record* current_ = nullptr;
    formatter_common::RecordCollector<formatter_common::value_t> records_;
};

class CsvFormatter : public CsvFormatterCommon {
public:
    using CsvFormatterCommon::CsvFormatterCommon;

protected:
    void writeRows(const Record& record) override;

private:
    void visit(const Record& record, const formatter_common::ColumnPath& path, std::unordered_set<std::size_t>& joined);
};

class CsvTableFormatter : public CsvFormatterCommon {
public:
    using CsvFormatterCommon::CsvFormatterCommon;

protected:
    void writeRows(const Record& record) override;
};

}  // namespace cli
