// Stand-in for the time zone query and the local calendar conversions: the
// C runtime's zone (TZ or /etc/localtime) with its rules for every instant.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace cli {
namespace platform {

// The zone as the original platform describes it: biases in minutes west of
// UTC; the bias in force is bias plus the bias of the current mode.
struct TimeZoneInformation {
    std::int32_t bias = 0;
    std::string standardName;
    std::int32_t standardBias = 0;
    std::string daylightName;
    std::int32_t daylightBias = 0;
};

constexpr int timeZoneUnknown = 0;   // the zone has no daylight saving time
constexpr int timeZoneStandard = 1;  // standard time is in force now
constexpr int timeZoneDaylight = 2;  // daylight saving time is in force now
constexpr int timeZoneFailed = -1;

// Reads the zone as it is now; returns one of the modes above.
int getTimeZoneInformation(TimeZoneInformation& information);

// Breaks a UTC instant down into the local calendar fields in force at that
// instant (tm_gmtoff holds the offset east of UTC). False when out of range.
bool utcToLocal(std::int64_t seconds, std::tm& local);

// The UTC instant of local calendar fields, with the offset in force at that
// local time; fields that overflow are normalised. False when out of range.
bool localToUtc(const std::tm& fields, std::int64_t& seconds);

}  // namespace platform
}  // namespace cli
