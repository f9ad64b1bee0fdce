/*
 * Two observers turn the walk's events into JSON text, one indented and coloured, one compact. A
 * comma is never written straight after a value but left pending on the stream, and a closing
 * bracket clears it first, so that none stands before the bracket. `depth_` counts the open
 * arrays, objects and members: above 0 a closed array or object is followed by a comma, at 0 by a
 * line feed. Between beginList and endList the outermost arrays are merged, with `arrayOpened_`
 * recording that the shared bracket is out.
 */
#include "jsonFormatter.h"

#include "utilsJson.h"

namespace cli {

namespace {

// Adds the quotes and escapes nothing: the text must already be fit for a JSON string.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A member name as JSON: the server's names are escaped like its strings, so
// that the output stays valid JSON whatever they hold.
std::string memberName(const std::string& name) { return "\"" + utils::escapeJson(name) + "\":"; }

}  // namespace

// ---- JsonFormatter ------------------------------------------------------------------

JsonFormatter::JsonFormatter(CliPrintStream& stream) : stream_(stream) {}

void JsonFormatter::write(const std::string& text) { stream_ << formatter_common::terminalSafe(stream_, text); }

// The deeper prefix becomes the value prefix too, so the elements of an array each start a line;
// beginMember replaces it for a member's value.
void JsonFormatter::pushPrefix() {
    linePrefixes_.push_back(linePrefixes_.back() + "  ");
    valuePrefix_ = linePrefixes_.back();
}

// Writes nothing yet: the bracket comes with the first beginArray, so a listing without an array
// prints none.
void JsonFormatter::beginList() {
    inList_ = true;
    arrayOpened_ = false;
}

void JsonFormatter::endList() {
    // Writes the bracket that endArray held back, after dropping the comma the last element of the
    // last page left.
    if (arrayOpened_) {
        stream_.clearPending();
        write(linePrefixes_.back());
        write("]\n");
    }
    inList_ = false;
    arrayOpened_ = false;
}

void JsonFormatter::beginArray() {
    // Only an outermost array is a page of the listing; one nested in an element is written as
    // usual.
    if (inList_ && depth_ == 0) {
        if (arrayOpened_) {
            // A later page continues the listing's array.
            depth_ = 1;
            // endArray took this prefix off when the page before ended. The comma still pending
            // from that page separates the two: pages [1,2] and [3] give one array of 1, 2 and 3.
            pushPrefix();
            return;
        }
        arrayOpened_ = true;
    }
    ++depth_;
    write(linePrefixes_.back());
    write("[");
    pushPrefix();
}

void JsonFormatter::endArray() {
    // The first entry stays, as back() needs one. The prefix is taken off before the bracket is
    // written, so that it lines up with the opening one.
    if (linePrefixes_.size() > 1) linePrefixes_.pop_back();
    --depth_;
    if (depth_ != 0) {
        stream_.clearPending();
        write(linePrefixes_.back());
        write("]");
        // A nested array is itself an element or a member's value, so another may follow it.
        formatter_common::setPending(stream_, ",");
    } else if (!arrayOpened_) {
        // An outermost array outside a listing ends here. In a listing nothing is written and the
        // comma stays pending for the next page.
        stream_.clearPending();
        write(linePrefixes_.back());
        write("]\n");
    }
}

void JsonFormatter::beginObject() {
    ++depth_;
    // The line prefix, not the value prefix: an object starts its own line even after a member
    // name.
    write(linePrefixes_.back());
    write("{");
    pushPrefix();
}

void JsonFormatter::endObject() {
    if (linePrefixes_.size() > 1) linePrefixes_.pop_back();
    stream_.clearPending();
    write(linePrefixes_.back());
    write("}");
    --depth_;
    if (depth_ != 0) {
        formatter_common::setPending(stream_, ",");
    } else {
        write("\n");
    }
}

void JsonFormatter::beginMember(const std::string& name) {
    // A member needs an open object around it; this is checked before anything is written.
    if (depth_ <= 0) formatter_common::throwMalformedResponse();
    // A member is a level of its own. In {"a":{}} the depth is 1 in the outer object, 2 in the
    // member and 3 in the inner object; closing that returns to 2, so a comma is left pending.
    ++depth_;
    write(linePrefixes_.back());
    write(memberName(name));
    // A plain value follows its name on the same line.
    valuePrefix_ = " ";
}

// The member's value has already left the comma, so only the level is taken back.
void JsonFormatter::endMember() { --depth_; }

// Takes finished JSON text. A value with nothing open around it is refused, so a reply that is a
// bare number or string is not printed.
void JsonFormatter::writeValue(const std::string& text, int style) {
    if (depth_ <= 0) formatter_common::throwMalformedResponse();
    write(valuePrefix_);
    // Set after the prefix and reset before the comma is queued, so that the style covers the
    // value alone.
    stream_.setStyle(style);
    write(text);
    stream_.setStyle(styleDefault);
    formatter_common::setPending(stream_, ",");
}

void JsonFormatter::onNull(NoData) { writeValue(utils::serverNull(), styleBlue); }
void JsonFormatter::onWrongData(NoData) { writeValue(utils::serverWrongData(), styleRed); }
void JsonFormatter::onString(const std::string& text) { writeValue(quoted(utils::serverText(text)), styleBright); }
void JsonFormatter::onBool(bool value) { writeValue(utils::serverText(value), styleGreen); }
void JsonFormatter::onSigned(std::int64_t value) {
    // The cast picks the same overload whichever type std::int64_t is on the platform.
    writeValue(utils::serverText(static_cast<long long>(value)), styleYellow);
}
void JsonFormatter::onUnsigned(std::uint64_t value) {
    writeValue(utils::serverText(static_cast<unsigned long long>(value)), styleYellow);
}
void JsonFormatter::onDouble(double value) { writeValue(utils::serverText(value), styleYellow); }
void JsonFormatter::onSignedSize(const size::object_size_t<long long>& value) {
    writeValue(size::serverText(value), styleYellow);
}
void JsonFormatter::onUnsignedSize(const size::object_size_t<unsigned long long>& value) {
    writeValue(size::serverText(value), styleYellow);
}
void JsonFormatter::onDoubleSize(const size::object_size_t<double>& value) {
    writeValue(size::serverText(value), styleYellow);
}
void JsonFormatter::onDateTime(const tz::utc_datetime_t& value) {
    // JSON has no date type, so times are written as strings.
    writeValue(quoted(utils::serverText(value)), styleBright);
}
void JsonFormatter::onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) {
    writeValue(quoted(utils::serverText(value)), styleBright);
}
// Already JSON: quotes here would turn an object or a number into a string.
void JsonFormatter::onUntyped(const std::string& json) { writeValue(json, styleDefault); }

// ---- JsonUglyFormatter --------------------------------------------------------------

JsonUglyFormatter::JsonUglyFormatter(CliPrintStream& stream) : stream_(stream) {}

void JsonUglyFormatter::write(const std::string& text) { stream_ << formatter_common::terminalSafe(stream_, text); }

void JsonUglyFormatter::beginList() {
    inList_ = true;
    arrayOpened_ = false;
}

void JsonUglyFormatter::endList() {
    // Without an array in the listing there is no bracket to close.
    if (arrayOpened_) {
        stream_.clearPending();
        write("]\n");
    }
    inList_ = false;
    arrayOpened_ = false;
}

void JsonUglyFormatter::beginArray() {
    if (inList_ && depth_ == 0) {
        if (arrayOpened_) {
            // No second bracket: the comma pending from the page before joins the elements, and
            // the depth is set as if one had been written.
            depth_ = 1;
            return;
        }
        arrayOpened_ = true;
    }
    ++depth_;
    write("[");
}

void JsonUglyFormatter::endArray() {
    --depth_;
    if (depth_ != 0) {
        stream_.clearPending();
        write("]");
        formatter_common::setPending(stream_, ",");
    } else if (!arrayOpened_) {
        // Reached only outside a listing; in one, endList writes the bracket.
        stream_.clearPending();
        write("]\n");
    }
}

void JsonUglyFormatter::beginObject() {
    ++depth_;
    write("{");
}

void JsonUglyFormatter::endObject() {
    stream_.clearPending();
    write("}");
    --depth_;
    if (depth_ != 0) {
        formatter_common::setPending(stream_, ",");
    } else {
        // The line feed comes only after the outermost object, which keeps a reply on one line.
        write("\n");
    }
}

void JsonUglyFormatter::beginMember(const std::string& name) {
    if (depth_ <= 0) formatter_common::throwMalformedResponse();
    // Counts the member as a level, so that an object or array closed as its value leaves a comma,
    // not a line feed.
    ++depth_;
    write(memberName(name));
}

void JsonUglyFormatter::endMember() { --depth_; }

void JsonUglyFormatter::writeValue(const std::string& text) {
    // As in the indented form, a value outside any array or object is refused before it is
    // written.
    if (depth_ <= 0) formatter_common::throwMalformedResponse();
    write(text);
    formatter_common::setPending(stream_, ",");
}

void JsonUglyFormatter::onNull(NoData) { writeValue(utils::serverNull()); }
void JsonUglyFormatter::onWrongData(NoData) { writeValue(utils::serverWrongData()); }
void JsonUglyFormatter::onString(const std::string& text) { writeValue(quoted(utils::serverText(text))); }
void JsonUglyFormatter::onBool(bool value) { writeValue(utils::serverText(value)); }
void JsonUglyFormatter::onSigned(std::int64_t value) { writeValue(utils::serverText(static_cast<long long>(value))); }
void JsonUglyFormatter::onUnsigned(std::uint64_t value) {
    writeValue(utils::serverText(static_cast<unsigned long long>(value)));
}
void JsonUglyFormatter::onDouble(double value) { writeValue(utils::serverText(value)); }
void JsonUglyFormatter::onSignedSize(const size::object_size_t<long long>& value) {
    writeValue(size::serverText(value));
}
void JsonUglyFormatter::onUnsignedSize(const size::object_size_t<unsigned long long>& value) {
    writeValue(size::serverText(value));
}
void JsonUglyFormatter::onDoubleSize(const size::object_size_t<double>& value) { writeValue(size::serverText(value)); }
void JsonUglyFormatter::onDateTime(const tz::utc_datetime_t& value) { writeValue(quoted(utils::serverText(value))); }
void JsonUglyFormatter::onAbbreviatedTime(const tz::utc_abbreviated_time_t& value) {
    writeValue(quoted(utils::serverText(value)));
}
void JsonUglyFormatter::onUntyped(const std::string& json) { writeValue(json); }
// Goes through writeValue like the accepted values, so the depth check and the comma hold for it
// too.
void JsonUglyFormatter::onWrongValue(const rapidjson::Value& sent) { writeValue(sentJson(sent)); }

}  // namespace cli
