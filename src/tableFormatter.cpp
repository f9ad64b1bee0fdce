/*
 * Collects the values a model walk reports and prints them as aligned text rows. The on...
 * callbacks turn each value into text and file it in records_. When a top-level object ends,
 * writeRows lays its record out into cells_, adding or showing columns and widening them as it
 * goes. Leaving the level that ends a page or the whole reply calls printTable, which settles the
 * widths, writes the rows and drops them. Columns, their widths and the record count outlive a
 * page, so later pages build on the earlier ones.
 */
#include "tableFormatter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utilsUnicode.h"

namespace cli {

namespace {

const char* const numberColumn = "#";
// The record number's column key: no member's key (a length first) is this.
const char* const numberKey = "#";

std::string spaces(std::uint64_t count) { return std::string(count, ' '); }

}  // namespace

TableFormatter::TableFormatter(CliPrintStream& stream, bool fitToConsole)
    : stream_(stream), fitToConsole_(fitToConsole) {}

// Fixes the column order before any value arrives. A column that is not requested as always starts
// hidden, and columnFor shows it once a value is placed in it. An empty request leaves the table
// without columns, and writeRows then adds them as they turn up.
void TableFormatter::setColumns(const std::vector<ColumnRequest>& columns) {
    columns_.clear();
    columnNumbers_.clear();
    for (const ColumnRequest& request : columns) {
        // True only in the first round, so the record number comes first, and only if a column was
        // requested at all.
        if (columns_.empty()) columnNumbers_.add(columns_, numberColumnEntry());
        columnNumbers_.add(columns_, newColumn(formatter_common::ColumnPath::of(request.members), !request.always));
    }
}

void TableFormatter::beginList() {
    ++nesting_;
    inList_ = true;
}
void TableFormatter::endList() {
    // Cleared first, so the drop to level 0 is what prints. After printed pages no rows are left
    // and printTable returns at once; a listing without pages gets its header here.
    inList_ = false;
    leaveLevel();
}
void TableFormatter::beginArray() { ++nesting_; }
void TableFormatter::endArray() { leaveLevel(); }

// In a listing beginList makes the level 1, its array 2 and a record 3. The record's end goes back
// to 2 and prints nothing; the array's end goes back to 1 and prints the page. Outside a listing
// only the return to 0 prints.
void TableFormatter::leaveLevel() {
    --nesting_;
    // A page of a listing (its array, or its one object) is printed as it ends.
    if (nesting_ == 0 || (inList_ && nesting_ == 1)) printTable();
}

void TableFormatter::beginObject() {
    ++nesting_;
    Record& record = records_.open();
    if (records_.isTopLevel()) {
        // Counted up before the record is written, so after setRecordIndex(20) the next record
        // shows 21.
        ++recordIndex_;
        current_ = &record;
    }
}

void TableFormatter::endObject() {
    const Record* innermost = records_.innermost();
    // Only the end of the top-level object matches current_; a nested object's end takes the other
    // branch. The rows are written before close and discard, because current_ points into what
    // records_ holds.
    if (innermost != nullptr && innermost == current_) {
        writeRows(*current_);
        current_ = nullptr;
        records_.close();
        records_.discard();
    } else if (records_.close()) {
        addCell(formatter_common::emptyObjectText, styleBright, true);
    }
    leaveLevel();
}

void TableFormatter::beginMember(const std::string& name) {
    // The name as sent: its column is told apart by it; the header shows it
    // as newColumn does.
    records_.beginMember(name);
}
void TableFormatter::endMember() { records_.endMember(); }

std::string TableFormatter::toSingleLine(const std::string& text) {
    std::string out = text;
    // A carriage return would end the table's line as a line feed does.
    std::replace(out.begin(), out.end(), '\n', ' ');
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

void TableFormatter::addCell(const std::string& text, int style, bool left) {
    // Line breaks turn into spaces first, since visibleText would show them escaped like other
    // control characters.
    records_.addValue(value_t(utils::visibleText(toSingleLine(text)), style, left), true);
}

void TableFormatter::onNull(NoData) { records_.addValue(value_t(std::string(), styleBright, true), false); }
void TableFormatter::onWrongData(NoData) { addCell(utils::displayWrongData(), styleRed, true); }
void TableFormatter::onString(const std::string& text) { addCell(text, styleBright, true); }
void TableFormatter::onBool(bool value) { addCell(utils::displayText(value), styleBright, true); }
// Numbers and times pass false for left, so printCell pads before the text and the digits end at
// the right edge. Strings, booleans and sizes are padded after it.
void TableFormatter::onSigned(std::int64_t value) {
    addCell(utils::displayText(static_cast<long long>(value)), styleBright, false);
}
void TableFormatter::onUnsigned(std::uint64_t value) {
    addCell(utils::displayText(static_cast<unsigned long long>(value)), styleBright, false);
}
void TableFormatter::onDouble(double value) { addCell(utils::displayText(value), styleBright, false); }
void TableFormatter::onSignedSize(const size::object_size_t<long long>& value) {
    addCell(size::displayText(value), styleBright, true);
}
void TableFormatter::onUnsignedSize(const size::object_size_t<unsigned long long>& value) {
    addCell(size::displayText(value), styleBright, true);
}
void TableFormatter::onDoubleSize(const size::object_size_t<double>& value) {
    addCell(size::displayText(value), styleBright, true);
}
void TableFormatter::onDateTime(const tz::utc_datetime_t& value) {
    addCell(utils::displayText(value), styleBright, false);
}
void TableFormatter::onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) {
    addCell(utils::displayText(value), styleBright, false);
}
void TableFormatter::onUntyped(const std::string& json) { addCell(json, styleBright, true); }

// ---- layout -------------------------------------------------------------------------

TableFormatter::Column TableFormatter::numberColumnEntry() { return Column{numberKey, numberColumn, 1, true, false}; }

TableFormatter::Column TableFormatter::newColumn(const formatter_common::ColumnPath& path, bool hidden) {
    static const std::string idKey = formatter_common::ColumnPath().child("id").key;
    // Names come from the server: their controls and invisible characters
    // are shown escaped, at a terminal or not (a table sent to a file is
    // shown later, by a pager).
    const std::string header = utils::visibleText(toSingleLine(path.text));
    // The width starts at that of the header, and cells can only widen it. The member id directly
    // under the record is marked fixed, so narrowing leaves it whole.
    return Column{path.key, header, utils::displayWidth(header), path.key == idKey, hidden};
}

std::size_t TableFormatter::columnFor(const formatter_common::ColumnPath& path) {
    bool added = false;
    const std::size_t number = columnNumbers_.find(columns_, path.key, added);
    if (added) {
        // The number that find returned is used as an index into columns_, so the new entry has to
        // be appended before another column is looked up.
        columns_.push_back(newColumn(path, false));
    } else {
        columns_[number].hidden = false;
    }
    return number;
}

void TableFormatter::writeRows(const Record& record) {
    auto put = [this](std::size_t column, std::uint64_t line, const value_t& value) {
        // The first value at a place stays: emplace refuses a second one, and a refused value does
        // not widen the column either.
        if (cells_.emplace(formatter_common::CellPlace(line, column), value).second) {
            columns_[column].width = std::max<std::uint64_t>(columns_[column].width, utils::displayWidth(value.text));
        }
    };
    // The record's number, in a column of its own: a member named "#" has another.
    const std::size_t numbers = columnNumbers_.add(columns_, numberColumnEntry());
    put(numbers, rowCount_, value_t(std::to_string(recordIndex_), styleBright, false));
    auto place = [this, &put](const formatter_common::ColumnPath& path, std::uint64_t line, const value_t& value) {
        put(columnFor(path), line, value);
    };
    rowCount_ = formatter_common::layoutDown(record, formatter_common::ColumnPath(), rowCount_, place) + 1;
}

// ---- printing -----------------------------------------------------------------------

void TableFormatter::printTable() {
    // A later page with no rows adds nothing; a listing with none shows its header.
    if (rowCount_ == 0 && printed_) return;
    // Every cell is printed 2 columns wider than its reduced width.
    std::vector<std::uint64_t> reduced(columns_.size(), 0);
    std::uint64_t fixedSum = 0;
    std::uint64_t otherSum = 0;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].hidden) continue;
        // Clamped at 0 because the subtraction is unsigned: a width of 10 gives 8 and prints as
        // 10, while a width of 1 gives 0 and prints as 2.
        reduced[i] = columns_[i].width > 2 ? columns_[i].width - 2 : 0;
        (columns_[i].fixed ? fixedSum : otherSum) += reduced[i];
    }

    if (fitToConsole_ && !columns_.empty()) {
        const std::uint64_t available = stream_.getWidth() - 1;
        // The rule of dashes is the longest line: 4 dashes per column beyond the reduced width and
        // a plus between columns, 4n + (n - 1). For 3 columns that is 14.
        const std::uint64_t overhead = 5 * columns_.size() - 1;
        // If the fixed columns alone do not fit, nothing is narrowed and the table keeps its full
        // width. The second test catches a sum that wrapped around.
        if (overhead + fixedSum <= available && overhead + fixedSum >= overhead) {
            std::uint64_t budget = available - overhead - fixedSum;
            if (otherSum > budget) {
                // Each column keeps the same share of its width, rounded down. Reduced widths 10
                // and 25 with a budget of 20 become 5 and 14, which leaves 1 to hand back.
                const double ratio = static_cast<double>(budget) / static_cast<double>(otherSum);
                // Narrowed columns by their width before narrowing, each with its cut.
                std::map<std::uint64_t, std::pair<std::uint64_t, std::vector<std::size_t>>> groups;
                for (std::size_t i = 0; i < columns_.size(); ++i) {
                    if (columns_[i].hidden || columns_[i].fixed) continue;
                    const std::uint64_t before = reduced[i];
                    const auto narrowed = static_cast<std::uint64_t>(std::floor(static_cast<double>(before) * ratio));
                    // A column that lost nothing joins no group, so it gets nothing back below.
                    if (before != narrowed) {
                        auto& group = groups[before];
                        group.first = before - narrowed;
                        group.second.push_back(i);
                    }
                    reduced[i] = narrowed;
                    budget -= narrowed;
                }
                // What is left goes back, narrowest group first.
                for (auto& entry : groups) {
                    auto& group = entry.second;
                    // Each round gives one column of width to every member of the group while the
                    // budget lasts, and the remaining cut bounds the rounds, so no column grows
                    // past its earlier width. In the example the 1 left over goes to the group of
                    // 10, giving 6 and 14.
                    while (group.first != 0 && budget != 0) {
                        for (const std::size_t i : group.second) {
                            if (budget == 0) break;
                            ++reduced[i];
                            --budget;
                        }
                        --group.first;
                    }
                }
            }
        }
    }

    // The header again only where the rows below it are laid out otherwise.
    std::vector<std::uint64_t> widths(columns_.size(), std::numeric_limits<std::uint64_t>::max());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!columns_[i].hidden) widths[i] = reduced[i];
    }
    // A column added since the last page makes the two vectors differ in length, which brings the
    // header back as well.
    if (!printed_ || widths != printedWidths_) printHeader(reduced);
    printed_ = true;
    printedWidths_ = widths;
    formatter_common::CellWalk<Cells> cells(cells_);
    for (std::uint64_t row = 0; row < rowCount_; ++row) {
        stream_ << " ";
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (columns_[i].hidden) continue;
            if (const value_t* cell = cells.at(row, i)) {
                printCell(*cell, reduced[i] + 2);
            } else {
                // A place without a value is still filled to the full width, or the cells after it
                // would shift left.
                stream_ << spaces(reduced[i] + 2);
            }
            // Left pending rather than written, so that clearPending after the loop can drop the
            // one behind the last shown column.
            formatter_common::setPending(stream_, " | ");
        }
        stream_.clearPending();
        stream_ << "\n";
    }
    // The columns keep their widths, so a later page is measured at least as wide as this one
    // before any narrowing.
    rowCount_ = 0;
    cells_.clear();
}

void TableFormatter::printHeader(const std::vector<std::uint64_t>& reduced) {
    bool first = true;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].hidden) continue;
        stream_ << (first ? " " : " | ");
        first = false;
        printHeaderCell(columns_[i].name, reduced[i] + 2);
    }
    stream_ << "\n";
    first = true;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].hidden) continue;
        if (!first) stream_ << "+";
        first = false;
        // The cell's reduced width plus 2, and the blank on either side of it. With a reduced
        // width of 3 that is 7 dashes, and the plus falls in the eighth place, right under the
        // bar.
        stream_ << std::string(reduced[i] + 4, '-');
    }
    stream_ << "\n";
}

// Fills exactly width columns, the last one with the mark. Callers pass at least 2, so width - 1
// leaves room for text.
void TableFormatter::writeCut(const std::string& text, std::uint64_t width, int style) {
    const std::string prefix = utils::utf8PrefixByWidth(text, width - 1);
    const std::uint64_t prefixWidth = utils::displayWidth(prefix);
    // A double-width character may not fit the last free column. With width 4 and such text, the
    // prefix takes 2 of 3 columns and one space in front makes up the rest.
    if (prefixWidth < width - 1) stream_ << spaces(width - 1 - prefixWidth);
    stream_.setStyle(style);
    stream_ << prefix;
    stream_.setStyle(styleGrey);
    stream_ << "~";
    stream_.setStyle(styleDefault);
}

void TableFormatter::printHeaderCell(const std::string& name, std::uint64_t width) {
    const std::uint64_t nameWidth = utils::displayWidth(name);
    if (name.empty()) {
        stream_ << spaces(width);
    } else if (nameWidth == width) {
        stream_.setStyle(styleGreen);
        stream_ << name;
        stream_.setStyle(styleDefault);
    } else if (nameWidth > width) {
        writeCut(name, width, styleGreen);
    } else {
        // The name is centred, and an odd column goes to the right: a name of 5 in a width of 8
        // gets 1 space before and 2 after.
        const std::uint64_t before = (width - nameWidth) / 2;
        stream_ << spaces(before);
        stream_.setStyle(styleGreen);
        stream_ << name;
        stream_.setStyle(styleDefault);
        stream_ << spaces(width - nameWidth - before);
    }
}

void TableFormatter::printCell(const value_t& cell, std::uint64_t width) {
    const std::uint64_t textWidth = utils::displayWidth(cell.text);
    if (textWidth > width) {
        writeCut(cell.text, width, cell.style);
        return;
    }
    // The padding is written outside the cell's style, so only the text itself carries it.
    if (!cell.leftAlign) stream_ << spaces(width - textWidth);
    stream_.setStyle(cell.style);
    stream_ << cell.text;
    stream_.setStyle(styleDefault);
    if (cell.leftAlign) stream_ << spaces(width - textWidth);
}

}  // namespace cli
