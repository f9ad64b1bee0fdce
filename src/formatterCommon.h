// What the reply formatters share: the display texts (what a person reads)
// and the server texts (what JSON output carries) of every value type, the
// formatted cell, the observer base that turns typed values into display text,
// the collected records of the formatters that print whole records, and the
// guard that keeps server text from driving a terminal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cliPrintStream.h"
#include "modelDefinitionObserver.h"
#include "utils.h"
#include "utilsHashIndex.h"
#include "utilsSize.h"

namespace cli {

// ---- value texts --------------------------------------------------------------------

namespace utils {

// Display texts: strings unchanged, "yes"/"no", decimal integers, "%.2f" in the
// user's locale, local dates and times.
template <typename T>
std::string displayText(const T& value) {
    return toString<T>(value);
}
std::string displayNull();
std::string displayWrongData();

// Server texts: strings JSON-escaped without quotes, "true"/"false", decimal
// integers, "%.2f" in the "C" locale, ISO 8601 dates and "HH:MM" times.
template <typename T>
std::string serverText(const T& value) {
    return toServerString<T>(value);
}
template <>
std::string serverText<std::string>(const std::string& value);
template <>
std::string serverText<double>(const double& value);
std::string serverNull();
std::string serverWrongData();

}  // namespace utils

namespace size {

// The number and, from 1024 on, its amount in units; W is long long,
// unsigned long long or double.
template <typename W>
std::string displayText(const object_size_t<W>& value) {
    return format<W>(value.value);
}
// The plain number.
template <typename W>
std::string serverText(const object_size_t<W>& value) {
    return toServerText<W>(value.value);
}

}  // namespace size

// ---- the formatted cell and the stringifying base --------------------------------

namespace formatter_common {

struct value_t {
    value_t() = default;
    value_t(std::string text_, int style_) : text(std::move(text_)), style(style_) {}
    virtual ~value_t() = default;
    value_t(const value_t&) = default;
    value_t& operator=(const value_t&) = default;

    std::string text;  // UTF-8
    int style = 0;     // a TextStyle
};

// Text a server sent, made safe for `stream`: on a terminal every control
// character but line feed and tab (a backspace or carriage return would let
// the text overwrite what is shown) becomes U+FFFD; elsewhere it is unchanged.
std::string terminalSafe(CliPrintStream& stream, const std::string& text);

// What the formatters that print values as text show for an object without
// members.
constexpr const char* emptyObjectText = "{}";

// Throws MalformedServerResponse: an event came where the reply cannot have it.
[[noreturn]] void throwMalformedResponse();

// Leaves `text` as the stream's pending text, written only when more output
// follows.
void setPending(CliPrintStream& stream, const std::string& text);

// A record of an object of the reply, with its members in arrival order; a
// member holds its values (V derives from value_t) and the records of the
// objects it holds.
template <typename V>
struct ObjectRecord {
    struct Member {
        std::string name;
        bool hasValue = false;
        std::vector<V> values;
        std::vector<ObjectRecord*> nested;
    };
    int level = 0;
    std::vector<Member> members;
};

// The records of one reply and the stack of open objects, as the collecting
// formatters keep them. Misplaced events throw MalformedServerResponse.
template <typename V>
class RecordCollector {
public:
    using Record = ObjectRecord<V>;

    // Opens a record; it is attached to the last member of the enclosing one.
    Record& open() {
        Record* enclosing = innermost();
        if (enclosing != nullptr && enclosing->members.empty()) throwMalformed();
        records_.push_back(std::make_unique<Record>());
        Record* record = records_.back().get();
        if (enclosing != nullptr) {
            record->level = enclosing->level + 1;
            enclosing->members.back().nested.push_back(record);
        }
        open_.push_back(record);
        return *record;
    }
    // Closes the innermost record. A nested one that got no member is taken
    // off its member again and true returned: the caller gives that member
    // the text emptyObjectText, so that an empty object reads as one and not
    // as a missing value.
    bool close() {
        if (open_.empty()) throwMalformed();
        Record* record = open_.back();
        open_.pop_back();
        if (open_.empty() || !record->members.empty()) return false;
        auto& nested = open_.back()->members.back().nested;
        if (nested.empty() || nested.back() != record) return false;
        nested.pop_back();
        return true;
    }
    void beginMember(const std::string& name) {
        Record* record = innermost();
        if (record == nullptr) throwMalformed();
        record->members.emplace_back();
        record->members.back().name = name;
    }
    // Drops the last member when it got neither a value nor an object.
    void endMember() {
        Record* record = innermost();
        if (record == nullptr || record->members.empty()) throwMalformed();
        const auto& member = record->members.back();
        if (!member.hasValue && member.nested.empty()) record->members.pop_back();
    }
    // The member a value goes to.
    typename Record::Member& valueMember() {
        Record* record = innermost();
        if (record == nullptr || record->members.empty()) throwMalformed();
        return record->members.back();
    }
    void addValue(V value, bool hasValue) {
        auto& member = valueMember();
        if (hasValue) member.hasValue = true;
        member.values.push_back(std::move(value));
    }
    // The innermost open record, null outside every object.
    Record* innermost() const { return open_.empty() ? nullptr : open_.back(); }
    bool isTopLevel() const { return open_.size() == 1; }
    void discard() { records_.clear(); }

    [[noreturn]] static void throwMalformed() { throwMalformedResponse(); }

private:
    std::vector<std::unique_ptr<Record>> records_;
    std::vector<Record*> open_;
};

// Where a member's values go in a formatter that prints rows: the names of
// the members that lead to it, each kept whole, so that no two members share
// a column (a name may hold a "." or be "#"), and the names joined with "."
// as the column is headed.
struct ColumnPath {
    std::string key;   // each name as its length, ":" and the name
    std::string text;  // the names joined with "."

    ColumnPath child(const std::string& name) const;
    // The column of the member reached through `members`, the outermost first.
    static ColumnPath of(const std::vector<std::string>& members);
};

// The numbers of the columns of a formatter that prints rows, by key: a
// record's members find their columns at the same cost however many columns
// there are. The columns (each with its `key`) are the formatter's.
class ColumnNumbers {
public:
    // The number of the column of `key` in `columns`; a key not there yet
    // gets the next one, and `added` true: the caller appends its column.
    template <typename Column>
    std::size_t find(const std::vector<Column>& columns, const std::string& key, bool& added) {
        return index_.findOrAdd(std::hash<std::string>()(key), columns.size(), added, [&](std::size_t number) {
            // A number whose column could not be appended has none.
            return number < columns.size() && columns[number].key == key;
        });
    }
    // Appends `column` to `columns` unless its key is there; its number.
    template <typename Column>
    std::size_t add(std::vector<Column>& columns, const Column& column) {
        bool added = false;
        const std::size_t number = find(columns, column.key, added);
        if (added) columns.push_back(column);
        return number;
    }
    void clear() { index_.clear(); }

private:
    utils::HashIndex index_;
};

// Where a cell of the rows collected for printing stands: its line, then its
// column, so that the cells are kept in the order they are printed.
using CellPlace = std::pair<std::uint64_t, std::size_t>;

// Takes the cells of a page in the order the rows print them, each found
// where the walk stands instead of being looked up.
template <typename Cells>
class CellWalk {
public:
    explicit CellWalk(const Cells& cells) : at_(cells.begin()), end_(cells.end()) {}

    // The cell at `line` and `column`, or null; those before it (of columns
    // not printed) are passed over. Asked in increasing order.
    const typename Cells::mapped_type* at(std::uint64_t line, std::size_t column) {
        const CellPlace place(line, column);
        while (at_ != end_ && at_->first < place) ++at_;
        if (at_ == end_ || at_->first != place) return nullptr;
        ++taken_;
        return &(at_++)->second;
    }
    // How many cells were taken.
    std::size_t taken() const { return taken_; }

private:
    typename Cells::const_iterator at_;
    typename Cells::const_iterator end_;
    std::size_t taken_ = 0;
};

// Lays a record out on lines from `start`, arrays going down: a leaf member's
// values go to successive lines from the record's start line, nested records
// follow one another from it, each on the line after the previous one's last.
// `place` (ColumnPath, line, value) takes each value; returns the last line used.
template <typename V, typename Place>
std::uint64_t layoutDown(const ObjectRecord<V>& record, const ColumnPath& path, std::uint64_t start, Place& place) {
    std::uint64_t last = start;
    for (const auto& member : record.members) {
        const ColumnPath memberPath = path.child(member.name);
        std::uint64_t line = start;
        if (!member.nested.empty()) {
            for (const ObjectRecord<V>* nested : member.nested) {
                const std::uint64_t used = layoutDown(*nested, memberPath, line, place);
                last = std::max(last, used);
                line = used + 1;
            }
            continue;
        }
        for (const V& value : member.values) {
            place(memberPath, line, value);
            last = std::max(last, line);
            ++line;
        }
    }
    return last;
}

}  // namespace formatter_common

// Stands between the walk of a reply and the formatter that prints it, so
// that every output form shows, and refuses, one reply alike: of a member
// given twice in one object only the first is passed on (the one a lookup of
// the reply finds), and a value outside every object (an array of records
// holding null, say) or an array where a record belongs (in the array of
// records) is MalformedServerResponse, as the forms that lay out records
// find it. The command's own calls go to the formatter directly.
class ReplyGuard : public ModelDefinitionObserver {
public:
    explicit ReplyGuard(ModelDefinitionObserver& target) : target_(target) {}

    // Whether no form refuses `reply` for its shape: it is a record (an
    // object) or an array of records. The model has no list of lists outside
    // an object (such a member is printed as sent, within its record), so
    // what an array of the reply holds stands where a record belongs. Asked
    // before a reply is walked, so that no form prints a part of a reply that
    // it then refuses.
    static bool printable(const rapidjson::Value& reply);

    void setRecordIndex(int index) override { target_.setRecordIndex(index); }
    void setColumns(const std::vector<ColumnRequest>& columns) override { target_.setColumns(columns); }
    void beginList() override { target_.beginList(); }
    void endList() override { target_.endList(); }

    void beginObject() override;
    void endObject() override;
    void beginMember(const std::string& name) override;
    void endMember() override;
    void beginArray() override;
    void endArray() override;

    void onNull(NoData) override;
    void onWrongData(NoData) override;
    void onWrongValue(const rapidjson::Value& sent) override;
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

private:
    // Whether a value event goes on to the formatter: false within a member
    // left out; outside every object the reply is malformed.
    bool passValue() const;

    ModelDefinitionObserver& target_;
    // The member names met in each open object, the innermost last.
    std::vector<std::unordered_set<std::string>> names_;
    // Open members within the member left out (0: none is left out).
    std::size_t skipped_ = 0;
    // Arrays open outside every object.
    std::size_t arraysOutside_ = 0;
};

// Computes each typed value's display text and hands it to onText.
class StringifyingObserver : public ModelDefinitionObserver {
public:
    virtual void onText(const std::string& text, int style) = 0;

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
};

}  // namespace cli
