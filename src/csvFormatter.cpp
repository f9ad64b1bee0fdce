/*
 * Turns the observer events of a reply into CSV lines. The events of one top-level object gather
 * in records_; when that object ends, writeRows of the derived class lays it out as texts in
 * cells_, keyed by line and column number, and raises rowCount_. leaveLevel follows the nesting
 * and has printRows write the held lines when the outermost level ends or a page is full. Cells
 * refer to columns by their number in columns_, so setColumns, which renumbers them, has to come
 * before the first record.
 */
#include "csvFormatter.h"

#include <algorithm>

#include "utilsTracing.h"

namespace cli {

CsvFormatterCommon::CsvFormatterCommon(CliPrintStream& stream, bool sizesWithUnits)
    : stream_(stream), sizesWithUnits_(sizesWithUnits) {}

void CsvFormatterCommon::setColumns(const std::vector<ColumnRequest>& columns) {
    columns_.clear();
    columnNumbers_.clear();
    for (const ColumnRequest& request : columns) {
        const formatter_common::ColumnPath path = formatter_common::ColumnPath::of(request.members);
        // A column not marked always starts hidden and is shown once columnFor is asked for its
        // path; if that has not happened when the header is written, it stays out of all pages.
        columnNumbers_.add(columns_, Column{path.key, path.text, !request.always});
    }
}

void CsvFormatterCommon::beginList() {
    ++nesting_;
    inList_ = true;
}
void CsvFormatterCommon::endList() {
    inList_ = false;
    leaveLevel();
}
void CsvFormatterCommon::endFailedList() {
    // Between pages only: no form prints a part of a page, and a page whose
    // walk failed holds its lines with the others.
    if (inList_ && nesting_ == 1 && rowCount_ != 0) printRows();
    inList_ = false;
}
void CsvFormatterCommon::beginArray() { ++nesting_; }
void CsvFormatterCommon::endArray() { leaveLevel(); }

// Pages are cut only between records. The limit is tested with "at least" because one csv_table
// record can add several lines: 998 held lines and a record of 5 make one page of 1003.
void CsvFormatterCommon::leaveLevel() {
    --nesting_;
    // This prints even with no lines held, so an empty list still gets its header line.
    if (nesting_ == 0) {
        printRows();
    } else if (inList_ && nesting_ == 1 && rowCount_ >= rowsHeldBeforeWriting) {
        // A long listing is written page by page under the header of the
        // columns known by then, so that it never has to be held whole.
        printRows();
    }
}

void CsvFormatterCommon::beginObject() {
    ++nesting_;
    Record& record = records_.open();
    // Nested objects leave current_ alone, which is how endObject tells the end of the record from
    // the end of an object inside it.
    if (records_.isTopLevel()) current_ = &record;
}

void CsvFormatterCommon::endObject() {
    const Record* innermost = records_.innermost();
    if (innermost != nullptr && innermost == current_) {
        // The layout reads the record through current_, so it must run before the record is closed
        // and discarded. leaveLevel comes last, so that its page check counts the lines just
        // added.
        writeRows(*current_);
        current_ = nullptr;
        records_.close();
        records_.discard();
    } else if (records_.close()) {
        onText(formatter_common::emptyObjectText, styleDefault);
    }
    leaveLevel();
}

void CsvFormatterCommon::beginMember(const std::string& name) { records_.beginMember(name); }
void CsvFormatterCommon::endMember() { records_.endMember(); }

void CsvFormatterCommon::onText(const std::string& text, int style) {
    records_.addValue(formatter_common::value_t(formatter_common::terminalSafe(stream_, text), style), true);
}

// A null becomes an empty text, which quote leaves bare, and the false flag sets it apart from the
// values of onText.
void CsvFormatterCommon::onNull(NoData) {
    records_.addValue(formatter_common::value_t(std::string(), styleDefault), false);
}

void CsvFormatterCommon::onSignedSize(const size::object_size_t<long long>& value) {
    if (sizesWithUnits_) {
        onText(size::displayText(value), styleDefault);
    } else {
        onSigned(value.value);
    }
}

void CsvFormatterCommon::onUnsignedSize(const size::object_size_t<unsigned long long>& value) {
    if (sizesWithUnits_) {
        onText(size::displayText(value), styleDefault);
    } else {
        onUnsigned(value.value);
    }
}

void CsvFormatterCommon::onDoubleSize(const size::object_size_t<double>& value) {
    if (sizesWithUnits_) {
        onText(size::displayText(value), styleDefault);
    } else {
        onDouble(value.value);
    }
}

// The text say "hi" becomes "say ""hi""", while a text without special characters, the empty one
// included, comes back unchanged.
std::string CsvFormatterCommon::quote(const std::string& text) {
    std::string out;
    bool enclose = false;
    for (const char c : text) {
        if (c == '"') out += '"';
        // A lone carriage return is quoted too: readers end a record on it.
        if (c == ',' || c == '\n' || c == '\r' || c == '"') enclose = true;
        out += c;
    }
    return enclose ? "\"" + out + "\"" : out;
}

std::size_t CsvFormatterCommon::columnFor(const formatter_common::ColumnPath& path) {
    bool added = false;
    const std::size_t number = columnNumbers_.find(columns_, path.key, added);
    if (added) {
        columns_.push_back(Column{path.key, path.text, false});
    } else {
        // A value has arrived for this column, so one requested without always is shown from here
        // on, provided the header is not written yet.
        columns_[number].hidden = false;
    }
    return number;
}

void CsvFormatterCommon::printRows() {
    rowsHeldAtMost_ = std::max(rowsHeldAtMost_, rowCount_);
    // Written byte for byte: the wrapping writer would turn a carriage return
    // inside a quoted cell into a line break in a file.
    const bool wrap = stream_.wrap_;
    if (!stream_.isConsole()) {
        // Text still pending from earlier output is written under the old wrapping setting before
        // that is switched off.
        stream_.flushPending();
        stream_.wrap_ = false;
    }
    if (!headerWritten_) {
        std::string header;
        bool first = true;
        for (const Column& column : columns_) {
            // One flag per column known now, hidden ones too, so that the index stays the column
            // number. Later pages go by these flags, not by columns_, to keep their cells under
            // the right names.
            headerColumns_.push_back(!column.hidden);
            if (column.hidden) continue;
            if (!first) header += ',';
            header += quote(column.name);
            first = false;
        }
        stream_ << formatter_common::terminalSafe(stream_, header) << "\n";
        headerWritten_ = true;
    }
    formatter_common::CellWalk<Cells> cells(cells_);
    for (std::uint64_t line = 0; line < rowCount_; ++line) {
        for (std::size_t c = 0; c < headerColumns_.size(); ++c) {
            if (!headerColumns_[c]) continue;
            stream_.flushPending();
            // A missing cell prints nothing but still gets its comma, so each line has as many
            // cells as the header: x, nothing and z give x,,z. The comma stays pending until the
            // next cell, and the last one is dropped after the loop.
            if (const formatter_common::value_t* cell = cells.at(line, c)) stream_ << cell->text;
            formatter_common::setPending(stream_, ",");
        }
        stream_.clearPending();
        stream_ << "\n";
    }
    // Cells of columns first met after the header was written have no place.
    if (cells.taken() != cells_.size() && !dropNoted_) {
        dropNoted_ = true;
        CLI_TRACE_WARN("Values of columns met after the CSV header was written are left out");
    }
    cells_.clear();
    // Line numbers start again at 0 for each page, in step with the emptied cells_.
    rowCount_ = 0;
    if (!stream_.isConsole()) {
        stream_.wrap_ = wrap;
        stream_.column_ = 0;
    }
}

// ---- CsvFormatter ---------------------------------------------------------------------

void CsvFormatter::writeRows(const Record& record) {
    std::unordered_set<std::size_t> joined;
    visit(record, formatter_common::ColumnPath(), joined);
    // A joined cell is quoted a second time as a whole, once per column and only after all its
    // values are in. The values a and b,c first give a,"b,c" and then "a,""b,c""".
    for (const std::size_t column : joined) {
        auto& cell = cells_[formatter_common::CellPlace(rowCount_, column)];
        cell.text = quote(cell.text);
    }
    ++rowCount_;
}

void CsvFormatter::visit(const Record& record, const formatter_common::ColumnPath& path,
                         std::unordered_set<std::size_t>& joined) {
    for (const Record::Member& member : record.members) {
        const formatter_common::ColumnPath memberPath = path.child(member.name);
        if (!member.nested.empty()) {
            // Objects of an array share one path, so their values meet in the same cells: two
            // objects with the ids 1 and 2 give one cell "1,2".
            for (const Record* nested : member.nested) visit(*nested, memberPath, joined);
            continue;
        }
        // Asked for before the values are looked at, so a member without values still has its
        // column shown.
        const std::size_t column = columnFor(memberPath);
        for (const formatter_common::value_t& value : member.values) {
            const formatter_common::CellPlace key(rowCount_, column);
            const auto cell = cells_.find(key);
            if (cell == cells_.end()) {
                cells_.emplace(key, formatter_common::value_t(quote(value.text), value.style));
                continue;
            }
            cell->second.text += "," + quote(value.text);
            joined.insert(column);
        }
    }
}

// ---- CsvTableFormatter ----------------------------------------------------------------

void CsvTableFormatter::writeRows(const Record& record) {
    auto place = [this](const formatter_common::ColumnPath& path, std::uint64_t line,
                        const formatter_common::value_t& value) {
        // The first value put in a cell stays.
        cells_.emplace(formatter_common::CellPlace(line, columnFor(path)),
                       formatter_common::value_t(quote(value.text), value.style));
    };
    rowCount_ = formatter_common::layoutDown(record, formatter_common::ColumnPath(), rowCount_, place) + 1;
}

}  // namespace cli
