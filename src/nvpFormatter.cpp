/*
 * Collects the parts of a reply into records and prints a top-level record when its object ends.
 * Nested objects stay in the collector until then, because the name padding needs the names of the
 * whole block. In single-record mode the first record is held in pending_: a second record makes
 * both print with numbers, while the end of the array or list prints a lone one without.
 */
#include "nvpFormatter.h"

#include <algorithm>

#include "utilsUnicode.h"

namespace cli {

namespace {

// Names are padded by code points.
std::size_t nameWidth(const formatter_common::ObjectRecord<formatter_common::value_t>& record) {
    std::size_t width = 0;
    for (const auto& member : record.members) width = std::max(width, utils::utf8Length(member.name));
    return width;
}

// Width of the number column: "1:" gets four blanks after it, "12:" gets three, and a number of
// six digits or more gets none.
constexpr std::size_t headerWidth = 6;

}  // namespace

NvpFormatter::NvpFormatter(CliPrintStream& stream, bool singleRecord) : stream_(stream), singleRecord_(singleRecord) {}

void NvpFormatter::beginObject() { records_.open(); }

// Names and values come from the server: their controls and invisible
// characters (line feed and tab aside, which lay the text out) are shown
// escaped, at a terminal or not (the lines sent to a file are shown later,
// by a pager).
void NvpFormatter::beginMember(const std::string& name) { records_.beginMember(utils::visibleText(name, "\n\t")); }

void NvpFormatter::onText(const std::string& text, int style) {
    records_.addValue(formatter_common::value_t(utils::visibleText(text, "\n\t"), style), true);
}

void NvpFormatter::endObject() {
    const Record* record = records_.innermost();
    if (record == nullptr) formatter_common::throwMalformedResponse();
    // A nested object is not printed here; it waits for its top-level record. When close() returns
    // true, the empty-object text is added as a value in its place.
    if (record->level > 0) {
        if (records_.close()) onText(formatter_common::emptyObjectText, styleDefault);
        return;
    }
    if (!singleRecord_) {
        printRecord(*record, ++recordIndex_);
    } else if (pending_ == nullptr) {
        pending_ = record;
    } else {
        printRecord(*pending_, ++recordIndex_);
        printRecord(*record, ++recordIndex_);
        // From the third record on, records print as they end, since it is now known that there
        // are several.
        singleRecord_ = false;
        pending_ = nullptr;
    }
    records_.close();
    // The held record lives in the collector, so nothing may be discarded while pending_ points to
    // it.
    if (pending_ == nullptr) records_.discard();
}

void NvpFormatter::endList() { endArray(); }

void NvpFormatter::endArray() {
    // An array that ends inside an open record belongs to that record and must not release the
    // held one. endList also comes through here; whichever call is first clears pending_, so the
    // record prints once.
    if (pending_ == nullptr || records_.innermost() != nullptr) return;
    printMembers(*pending_, std::string());
    pending_ = nullptr;
    records_.discard();
}

void NvpFormatter::printValues(const Record::Member& member) {
    for (std::size_t i = 0; i < member.values.size(); ++i) {
        if (i != 0) stream_ << ", ";
        stream_.setStyle(member.values[i].style);
        stream_ << member.values[i].text;
        stream_.setStyle(styleDefault);
    }
}

void NvpFormatter::printRecord(const Record& record, int number) {
    const std::size_t width = nameWidth(record);
    std::string header = std::to_string(number) + ":";
    if (header.size() < headerWidth) header.append(headerWidth - header.size(), ' ');
    const std::string remembered = stream_.indent_;
    // Eight is the six of the number column plus two, which sets nested members two blanks right
    // of their "name:" line.
    const std::string nestedIndent(remembered.size() + 8, ' ');
    stream_.setStyle(styleBright);
    stream_ << header;
    stream_.setStyle(styleDefault);
    stream_.setIndent(std::string(headerWidth, ' '));
    for (const Record::Member& member : record.members) {
        stream_.clearPending();
        stream_ << member.name;
        if (!member.nested.empty()) {
            stream_ << ":\n";
            for (const Record* nested : member.nested) printMembers(*nested, nestedIndent);
            stream_.clearPending();
            continue;
        }
        // Pads to the longest name plus one blank: with width 10, "id" gets nine blanks before "=
        // ".
        stream_ << std::string(width - utils::utf8Length(member.name) + 1, ' ') << "= ";
        printValues(member);
        stream_ << "\n";
    }
    stream_.setIndent(remembered);
    // Left pending, so the blank line appears between records but not after the last one.
    formatter_common::setPending(stream_, "\n");
}

void NvpFormatter::printMembers(const Record& record, const std::string& indent) {
    const std::size_t width = nameWidth(record);
    const std::string remembered = stream_.indent_;
    const std::string deeper(indent.size() + 2, ' ');
    stream_.setIndent(indent);
    for (const Record::Member& member : record.members) {
        stream_ << member.name;
        if (!member.nested.empty()) {
            stream_ << ":\n";
            for (const Record* nested : member.nested) printMembers(*nested, deeper);
            // The nested block left a blank line pending; dropping it keeps the next member
            // directly below.
            stream_.clearPending();
            continue;
        }
        stream_ << std::string(width - utils::utf8Length(member.name) + 1, ' ') << "= ";
        // The three added to the wrap indent are the blank, the "=" and the blank after the name:
        // indent 8 and width 10 give column 21.
        if (!member.values.empty()) {
            // A value that wraps continues under its first character.
            stream_.setIndent(std::string(indent.size() + width + 3, ' '));
            printValues(member);
            stream_.setIndent(indent);
        }
        stream_ << "\n";
    }
    stream_.clearPending();
    stream_.setIndent(remembered);
    formatter_common::setPending(stream_, "\n");
}

}  // namespace cli
