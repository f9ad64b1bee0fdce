/*
 * Turns texts into UTC instants and back, with one process-wide zone between them. IsoReader walks
 * a text from left to right, collects its fields, checks their bounds and only then computes
 * seconds since 1970; the formatting functions go the other way through breakDownUtc or
 * breakDownLocal. Both directions depend on zoneName, zoneOffsetSeconds and zoneFromSystem, plain
 * variables that initLocalTimeZone sets, so it has to run before other threads read or format
 * times. With a system zone, date-times ask the platform for their own offset, while times of day
 * keep to the fixed one.
 */
#include "utilsDateTime.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "exceptions.h"
#include "messageCatalogue.h"
#include "platform/localeFormats.h"
#include "platform/timezone.h"
#include "utilsTracing.h"

namespace cli {
namespace tz {

// These three belong together: initLocalTimeZone sets them all or leaves them all as they are.
std::string zoneName = "UTC";
std::int32_t zoneOffsetSeconds = 0;
bool zoneFromSystem = false;

namespace {

// Catalogue messages of the reader.

// The date of a time of day.
const int timeOfDayYear = 2016;
const int timeOfDayMonth = 10;
const int timeOfDayDay = 8;

// Appends formatted text to a fixed buffer; text that does not fit is an error,
// never a silently cut value.
void appendFormatted(char* buffer, std::size_t size, std::size_t& used, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rv = std::vsnprintf(buffer + used, size - used, format, args);
    va_end(args);
    // vsnprintf returns the length of the whole text without its NUL, so a result equal to the
    // space left already means a cut. With 64 bytes and 60 used, three characters fit and four
    // throw.
    if (rv < 0 || static_cast<std::size_t>(rv) >= size - used) {
        throw std::runtime_error("(rv < 0) || (rv > size)");
    }
    // The NUL is not counted, so the next call writes over it and the pieces join up.
    used += static_cast<std::size_t>(rv);
}

// gmtime_r fills the caller's own fields, so threads do not share a buffer. It gives null when the
// year does not fit the tm structure.
std::tm breakDownUtc(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (::gmtime_r(&t, &fields) == nullptr) throw std::runtime_error("Time value is out of range");
    return fields;
}

// The local calendar fields of a date-time and the offset in force at it.
std::tm breakDownLocal(std::int64_t seconds, long& offset) {
    if (zoneFromSystem) {
        std::tm fields{};
        if (!platform::utcToLocal(seconds, fields)) throw std::runtime_error("Time value is out of range");
        offset = fields.tm_gmtoff;
        return fields;
    }
    offset = zoneOffsetSeconds;
    // Moving the instant by the offset and reading it as UTC gives the local clock: with 3600,
    // second 0 shows as 01:00. The offset is returned apart because tm_gmtoff of these fields does
    // not carry it.
    return breakDownUtc(seconds + zoneOffsetSeconds);
}

// The sign is taken off first, or the division would give negative hours and minutes. -19800
// becomes 19800, which is 5 hours and 1800 seconds, written "-05:30".
void appendDesignator(char* buffer, std::size_t size, std::size_t& used, long offset) {
    if (offset == 0) {
        appendFormatted(buffer, size, used, "Z");
        return;
    }
    long magnitude = offset < 0 ? -offset : offset;
    appendFormatted(buffer, size, used, "%c%.2li:%.2li", offset > 0 ? '+' : '-', magnitude / 3600,
                    (magnitude % 3600) / 60);
}

// The C library writes the locale's forms in the locale's code set (EUC-JP,
// GB18030, Big5 ...), while every text the client prints is UTF-8. False
// when the text has no UTF-8 form; the caller then shows the value in a form
// of its own.
bool formatWithLocale(const char* pattern, const std::tm& fields, std::string& utf8) {
    char buffer[256];
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &fields);
    if (platform::localeTextToUtf8(std::string(buffer, length), utf8)) return true;
    CLI_TRACE_WARN(std::string("The locale's text of \"") + pattern + "\" has no UTF-8 form");
    return false;
}

// The forms named in error messages. isoLocal and isoAsSent do not change them, as they affect the
// meaning and the bounds of a text and not its layout.
std::string expectedForms(int flags) {
    const bool timeOnly = (flags & isoTimeOnly) != 0;
    const bool minutesLast = (flags & isoMinutesLast) != 0;
    if (timeOnly && minutesLast) return "hh:mm";
    if (timeOnly) return "hh:mm:ss | hh:mm:ss.frac";
    if (minutesLast) return "YYYY-MM-DD | YYYY-MM-DDThh:mm";
    return "YYYY-MM-DD | YYYY-MM-DDThh:mm | YYYY-MM-DDThh:mm:ss | YYYY-MM-DDThh:mm:ss.frac";
}

// Takes ASCII digits only and accepts a negative char, for which the C library's isdigit is
// undefined.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The years a date-time is read and written with: four digits, from 1900.
const int firstYear = 1900;
const int lastYear = 9999;
// Bounds of a zone designator in a server's value; "+23:59" is the furthest one accepted.
const int hoursPerDay = 24;
const int minutesPerHour = 60;

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must already be known to be 1 to 12; checkBounds tests it
// first.
int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Reads the fixed-position ISO 8601 forms.
class IsoReader {
public:
    // The text is kept by reference and must outlive the reader.
    IsoReader(const std::string& text, int flags) : text_(text), flags_(flags), expected_(expectedForms(flags)) {}

    // Good for one call per reader: pos_ only moves forward and the fields are not reset. Layout
    // errors are found while reading, bounds afterwards, and the year limits last, since they need
    // the finished instant.
    utc_datetime_t read() {
        const bool timeOnly = (flags_ & isoTimeOnly) != 0;
        const bool minutesLast = (flags_ & isoMinutesLast) != 0;
        bool done = false;
        if (!timeOnly) {
            year_ = digits(4);
            expect('-');
            month_ = digits(2);
            expect('-');
            day_ = digits(2);
            dateRead_ = true;
            if (atEnd()) {
                // A date alone means its midnight, as the clock fields keep their zeros.
                done = true;
            } else if (atZone()) {
                // A zone may follow the date directly, as in "2024-05-01+02:00".
                readZone();
                done = true;
            } else if (text_[pos_] == 'T') {
                ++pos_;
            } else {
                throw mismatch();
            }
        }
        if (!done) {
            hour_ = digits(2);
            expect(':');
            minute_ = digits(2);
            if (atEnd()) {
            } else if (atZone()) {
                readZone();
            } else if (text_[pos_] == ':' && !minutesLast) {
                ++pos_;
                second_ = digits(2);
                if (atEnd()) {
                } else if (atZone()) {
                    readZone();
                } else if (text_[pos_] == '.' || text_[pos_] == ',') {
                    ++pos_;
                    readFraction();
                } else {
                    throw mismatch();
                }
            } else {
                throw mismatch();
            }
        }
        // This must come before value(), because timegm carries excess fields over: month 13 would
        // silently turn into January of the next year.
        checkBounds();
        const utc_datetime_t read = value();
        if (!timeOnly) {
            long offset = 0;
            // A server's value is shown in local time, with four year digits.
            if (asSent() && breakDownLocal(read.seconds, offset).tm_year + 1900 > lastYear)
                throw outOfBounds(msgYearOutOfBounds);
            // A typed one must not be moved out of the years by its zone
            // designator, at either end.
            if (!asSent() && !withinTypedYears(read.seconds)) throw outOfBounds(msgYearOutOfBounds);
        }
        return read;
    }

private:
    ConversionError mismatch() const { return ConversionError(text_, expected_); }

    bool asSent() const { return (flags_ & isoAsSent) != 0; }

    ConversionError outOfBounds(MessageId message) const {
        return ConversionError(text_, Message(message).arg(expected_).format());
    }

    bool atEnd() const { return pos_ >= text_.size(); }

    // A '-' counts as a zone only where read() asks after a complete field; the hyphens inside the
    // date are consumed by expect.
    bool atZone() const { return !atEnd() && (text_[pos_] == '+' || text_[pos_] == '-' || text_[pos_] == 'Z'); }

    // Takes exactly `count` digits, so "9:30" fails for an hour of two. Signs and spaces are
    // refused, and with at most four digits the value cannot overflow.
    int digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (atEnd() || !isDigit(text_[pos_])) throw mismatch();
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        return value;
    }

    void expect(char c) {
        if (atEnd() || text_[pos_] != c) throw mismatch();
        ++pos_;
    }

    // Accepts one to nine digits and keeps the first six, cutting the others without rounding:
    // ".1234567" gives 123456. A tenth digit ends in a mismatch.
    void readFraction() {
        int count = 0;
        std::uint32_t value = 0;
        while (count < 9 && !atEnd() && isDigit(text_[pos_])) {
            if (count < 6) value = value * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
            ++count;
            ++pos_;
        }
        if (count == 0) throw mismatch();
        // Fewer digits are scaled up to microseconds: ".5" is read as 5 and becomes 500000.
        for (int i = count; i < 6; ++i) value *= 10;
        microseconds_ = value;
        if (atEnd()) return;
        if (atZone()) {
            readZone();
            return;
        }
        throw mismatch();
    }

    // Call only when atZone() holds, since the first character is taken unchecked. "+02" and
    // "+02:00" are both read; the zone must end the text, so "+0200" is refused with "00" as the
    // unexpected part.
    void readZone() {
        zone_ = text_[pos_++];
        if (zone_ != 'Z') {
            zoneHours_ = digits(2);
            if (!atEnd() && text_[pos_] == ':') {
                ++pos_;
                zoneMinutes_ = digits(2);
            }
        }
        if (!atEnd()) {
            throw ConversionError(text_, Message(msgUnexpectedText).arg(expected_).arg(text_.substr(pos_)).format());
        }
    }

    // digits() never returns a negative number, so the clock fields need only an upper bound, and
    // four digits cannot pass year 9999. The date is skipped when it is the fixed one of a time of
    // day.
    void checkBounds() const {
        if (dateRead_) {
            if (year_ < firstYear) throw outOfBounds(msgYearOutOfBounds);
            if (month_ < 1 || month_ > 12) throw outOfBounds(msgMonthOutOfBounds);
            if (day_ < 1 || day_ > 31) throw outOfBounds(msgDayOutOfBounds);
            if (asSent() && day_ > daysInMonth(year_, month_)) throw outOfBounds(msgDayOutOfBounds);
        }
        if (hour_ > 23) throw outOfBounds(msgHourOutOfBounds);
        if (minute_ > 59) throw outOfBounds(msgMinuteOutOfBounds);
        if (second_ > 59) throw outOfBounds(msgSecondsOutOfBounds);
        if (asSent()) {
            if (zoneHours_ >= hoursPerDay) throw outOfBounds(msgHourOutOfBounds);
            if (zoneMinutes_ >= minutesPerHour) throw outOfBounds(msgMinuteOutOfBounds);
        }
    }

    utc_datetime_t value() const {
        std::tm fields{};
        fields.tm_year = year_ - 1900;
        fields.tm_mon = month_ - 1;
        fields.tm_mday = day_;
        fields.tm_hour = hour_;
        fields.tm_min = minute_;
        fields.tm_sec = second_;
        utc_datetime_t result;
        result.microseconds = microseconds_;
        // A zone_ of 0 means that the text had no designator; one that is present wins over
        // isoLocal.
        if (zone_ == 0 && (flags_ & isoLocal) != 0) {
            // A date-time takes the offset in force at its own local time; a
            // time of day the offset read at start.
            if (zoneFromSystem && (flags_ & isoTimeOnly) == 0) {
                // A local time the platform cannot convert is reported like a text of the wrong
                // form.
                if (!platform::localToUtc(fields, result.seconds)) throw mismatch();
                return result;
            }
            // timegm reads the fields as UTC, so the offset is taken off: 10:00 at 7200 is 08:00
            // UTC.
            result.seconds = static_cast<std::int64_t>(::timegm(&fields)) - zoneOffsetSeconds;
            return result;
        }
        result.seconds = static_cast<std::int64_t>(::timegm(&fields));
        const std::int64_t shift = zoneHours_ * 3600 + zoneMinutes_ * 60;
        // A clock east of UTC runs ahead, hence the reversed signs: "10:00+02:00" is 08:00 UTC and
        // "10:00-02:00" is 12:00 UTC.
        if (zone_ == '+') result.seconds -= shift;
        if (zone_ == '-') result.seconds += shift;
        return result;
    }

    const std::string& text_;
    const int flags_;
    const std::string expected_;
    std::size_t pos_ = 0;
    // Set once the three date fields come from the text and no longer from their time-of-day
    // defaults.
    bool dateRead_ = false;
    int year_ = timeOfDayYear;
    int month_ = timeOfDayMonth;
    int day_ = timeOfDayDay;
    int hour_ = 0;
    int minute_ = 0;
    int second_ = 0;
    std::uint32_t microseconds_ = 0;
    // Either 0, 'Z', '+' or '-'.
    char zone_ = 0;
    int zoneHours_ = 0;
    int zoneMinutes_ = 0;
};

}  // namespace

void initLocalTimeZone() {
    platform::TimeZoneInformation information;
    std::int32_t bias = 0;
    std::string name;
    switch (platform::getTimeZoneInformation(information)) {
    case platform::timeZoneUnknown:
        bias = information.bias;
        name = information.standardName;
        break;
    case platform::timeZoneStandard:
        bias = information.bias + information.standardBias;
        name = information.standardName;
        break;
    case platform::timeZoneDaylight:
        bias = information.bias + information.daylightBias;
        name = information.daylightName;
        break;
    default: return;
    }
    // Tested before the first assignment, so an unusable name leaves the previous zone whole.
    if (name.empty() || name.size() >= 256) return;
    zoneName = name;
    // The bias is in minutes and grows westward: -120 gives 7200, two hours east of UTC.
    zoneOffsetSeconds = -60 * bias;
    zoneFromSystem = true;
}

std::string zoneDisplayName() {
    if (zoneOffsetSeconds == 0) return zoneName;
    const std::int32_t magnitude = zoneOffsetSeconds < 0 ? -zoneOffsetSeconds : zoneOffsetSeconds;
    char offset[32];
    std::snprintf(offset, sizeof offset, " (UTC%c%.2i:%.2i)", zoneOffsetSeconds > 0 ? '+' : '-',
                  static_cast<int>(magnitude / 3600), static_cast<int>((magnitude % 3600) / 60));
    return zoneName + offset;
}

// Both calendars matter: 1900-01-01T00:30 at +01:00 is still 1899 in UTC and gives false. An
// instant that cannot be broken down at all throws instead.
bool withinTypedYears(std::int64_t seconds) {
    long offset = 0;
    const int local = breakDownLocal(seconds, offset).tm_year + 1900;
    const int utc = breakDownUtc(seconds).tm_year + 1900;
    return local >= firstYear && local <= lastYear && utc >= firstYear && utc <= lastYear;
}

utc_datetime_t parseIso8601(const std::string& text, int flags) { return IsoReader(text, flags).read(); }

// The instant may fall on a neighbouring UTC day: 01:00 at +02:00 is 23:00 on 7 October.
// Formatting adds the offset back, so the clock time comes out right.
utc_abbreviated_time_t parseTimeOfDay(const std::string& text) {
    try {
        utc_datetime_t value = parseIso8601(text, isoLocal | isoTimeOnly | isoMinutesLast);
        return utc_abbreviated_time_t{value.seconds, value.microseconds};
    } catch (const ConversionError& error) {
        throw SyntaxException(std::string("Time did not match any of the supported formats:\n") + error.what());
    }
}

std::string formatLocal(const utc_datetime_t& value) {
    long offset = 0;
    std::string text;
    if (formatWithLocale("%x %X", breakDownLocal(value.seconds, offset), text)) return text;
    return formatIso8601(value, false);
}

std::string formatLocalTime(const utc_abbreviated_time_t& value) {
    std::string text;
    if (formatWithLocale("%X", breakDownUtc(value.seconds + zoneOffsetSeconds), text)) return text;
    return formatTimeOfDay(value);
}

std::string formatIso8601(const utc_datetime_t& value, bool utc) {
    long offset = 0;
    const std::tm fields = utc ? breakDownUtc(value.seconds) : breakDownLocal(value.seconds, offset);
    char buffer[64];
    std::size_t used = 0;
    appendFormatted(buffer, sizeof buffer, used, "%.4i-%.2i-%.2iT%.2i:%.2i:%.2i", fields.tm_year + 1900,
                    fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    // Padded to six digits, since 500 microseconds must read ".000500" and not ".500".
    if (value.microseconds != 0) appendFormatted(buffer, sizeof buffer, used, ".%06u", value.microseconds);
    if (!utc) appendDesignator(buffer, sizeof buffer, used, offset);
    return std::string(buffer, used);
}

std::string formatTimeOfDay(const utc_abbreviated_time_t& value) {
    // Adds the same fixed offset that value() took off, so 10:00 typed at 7200 is stored as 08:00
    // UTC and printed as "10:00+02:00".
    const std::tm fields = breakDownUtc(value.seconds + zoneOffsetSeconds);
    char buffer[64];
    std::size_t used = 0;
    appendFormatted(buffer, sizeof buffer, used, "%.2i:%.2i", fields.tm_hour, fields.tm_min);
    appendDesignator(buffer, sizeof buffer, used, zoneOffsetSeconds);
    return std::string(buffer, used);
}

}  // namespace tz
}  // namespace cli
