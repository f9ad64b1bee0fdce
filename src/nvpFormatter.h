// The reply as name = value lines: one block per record, names of a block
// padded to a common width, nested objects as an indented block under
// "name:", array values joined with ", ".
#pragma once

#include <string>
#include <vector>

#include "formatterCommon.h"

namespace cli {

class NvpFormatter : public StringifyingObserver {
public:
    // In single-record mode a reply of one record is printed without a number.
    NvpFormatter(CliPrintStream& stream, bool singleRecord);

    void setRecordIndex(int index) override { recordIndex_ = index; }
    void setColumns(const std::vector<ColumnRequest>&) override {}
    void beginList() override {}
    void endList() override;
    void beginArray() override {}
    void endArray() override;
    void beginObject() override;
    void endObject() override;
    void beginMember(const std::string& name) override;
    void endMember() override {}
    void onText(const std::string& text, int style) override;

private:
    using Record = formatter_common::ObjectRecord<formatter_common::value_t>;

    void printRecord(const Record& record, int number);
    void printMembers(const Record& record, const std::string& indent);
    void printValues(const Record::Member& member);

    CliPrintStream& stream_;
    int recordIndex_ = 0;
    formatter_common::RecordCollector<formatter_common::value_t> records_;
    const Record* pending_ = nullptr;
    bool singleRecord_;
};

}  // namespace cli
