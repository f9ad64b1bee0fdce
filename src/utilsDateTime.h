// UTC date-times and times of day, the local time zone, ISO 8601 reading and
// writing, and the display forms in the user's locale.
//
// Date-times are shown and read in local time with the zone offset in force at
// each value's own instant (summer and winter alike). A time of day has no date
// of its own, so it uses the offset in force when the zone was read.
#pragma once

#include <cstdint>
#include <string>

namespace cli {
namespace tz {

// A UTC date and time.
struct utc_datetime_t {
    std::int64_t seconds = 0;        // since 1970-01-01T00:00:00 UTC
    std::uint32_t microseconds = 0;  // 0 to 999999
};

// A time of day: the instant at which that clock time occurs on 2016-10-08.
struct utc_abbreviated_time_t {
    std::int64_t seconds = 0;
    std::uint32_t microseconds = 0;
};

// The local zone: its name (UTF-8, at most 255 bytes) and its offset east of UTC
// in seconds, both read once at start; "UTC" and 0 until then.
extern std::string zoneName;
extern std::int32_t zoneOffsetSeconds;
// True once the zone was read from the system: date-times then follow the
// system's rules for each instant. False: every value uses zoneOffsetSeconds.
extern bool zoneFromSystem;

// Flags of parseIso8601.
constexpr int isoLocal = 1;        // a text without zone designator is local time (else UTC)
constexpr int isoTimeOnly = 2;     // a time of day only, on 2016-10-08
constexpr int isoMinutesLast = 4;  // no seconds and no fraction
// A value as a server sent it: a day its month does not have, a zone
// designator past 23:59, or an instant whose local date needs a fifth year
// digit is refused instead of being carried over into another value.
constexpr int isoAsSent = 8;

// Reads the system's current zone into zoneName and zoneOffsetSeconds. A
// failing query (or an unusable name) changes nothing.
void initLocalTimeZone();

// The name alone at offset 0, else "name (UTC+hh:mm)" or "name (UTC-hh:mm)".
std::string zoneDisplayName();

// Throws cli::ConversionError for a text that does not match. A typed
// date-time (without isoAsSent) is also refused, as a year out of bounds,
// when withinTypedYears does not hold for it.
utc_datetime_t parseIso8601(const std::string& text, int flags);

// True when the instant falls within the years 1900 to 9999 both in UTC and
// in local time. A typed date-time outside them, moved there by its zone
// designator or the local zone, would be sent (in local time) or kept by the
// server (often in UTC) with a year the client does not read back.
bool withinTypedYears(std::int64_t seconds);

// "hh:mm", local unless a zone designator follows. Throws cli::SyntaxException
// "Time did not match any of the supported formats:\n" and the reader's text.
utc_abbreviated_time_t parseTimeOfDay(const std::string& text);

// "%x %X" of the local date and time in the current locale, as UTF-8 (in
// the form of formatIso8601 when the locale's text has no UTF-8 form).
std::string formatLocal(const utc_datetime_t& value);
// "%X" of the local time of day in the current locale, as UTF-8 (in the form
// of formatTimeOfDay when the locale's text has no UTF-8 form).
std::string formatLocalTime(const utc_abbreviated_time_t& value);
// utc: "YYYY-MM-DDThh:mm:ss" in UTC (plus ".ffffff" for a fraction); otherwise
// the local clock time followed by "Z" or "+hh:mm" / "-hh:mm".
std::string formatIso8601(const utc_datetime_t& value, bool utc);
// "hh:mm" local, followed by the zone designator.
std::string formatTimeOfDay(const utc_abbreviated_time_t& value);

}  // namespace tz
}  // namespace cli
