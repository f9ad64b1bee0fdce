/*
 * Finds the local zone's present offset and names, and converts between UTC instants and local
 * calendar fields, all by the C library's zone rules. The query calls tzset first because
 * localtime_r need not load them.
 */
#include "platform/timezone.h"

#include <time.h>

namespace cli {
namespace platform {

int getTimeZoneInformation(TimeZoneInformation& information) {
    ::tzset();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return timeZoneFailed;
    const std::int32_t biasNow = static_cast<std::int32_t>(-local.tm_gmtoff / 60);
    const std::string nameNow = local.tm_zone != nullptr ? local.tm_zone : "";
    // Reset only once the conversion has succeeded, so a failed query leaves the caller's
    // structure as it was.
    information = TimeZoneInformation();
    if (::daylight == 0) {
        information.bias = biasNow;
        information.standardName = nameNow;
        return timeZoneUnknown;
    }
    information.bias = static_cast<std::int32_t>(::timezone / 60);
    information.standardName = ::tzname[0] != nullptr ? ::tzname[0] : "";
    information.daylightName = ::tzname[1] != nullptr ? ::tzname[1] : "";
    if (local.tm_isdst > 0) {
        information.daylightName = nameNow;
        // One hour east of UTC with an hour of summer time, biasNow is -120 and bias -60, which
        // leaves -60 here.
        information.daylightBias = biasNow - information.bias;
        return timeZoneDaylight;
    }
    information.standardName = nameNow;
    information.standardBias = biasNow - information.bias;
    return timeZoneStandard;
}

bool utcToLocal(std::int64_t seconds, std::tm& local) {
    std::time_t t = static_cast<std::time_t>(seconds);
    return ::localtime_r(&t, &local) != nullptr;
}

bool localToUtc(const std::tm& fields, std::int64_t& seconds) {
    // mktime normalises the fields it is given, so the caller's stay untouched.
    std::tm copy = fields;
    copy.tm_isdst = -1;  // let the zone's rules decide
    copy.tm_wday = -1;   // mktime sets it on success; -1 is also a valid result
    std::time_t t = std::mktime(&copy);
    if (copy.tm_wday == -1) return false;
    seconds = static_cast<std::int64_t>(t);
    return true;
}

}  // namespace platform
}  // namespace cli
