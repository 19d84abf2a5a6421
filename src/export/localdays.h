// Local time, days and months, by the machine's time zone (mktime settles a daylight
// saving change): where the history and its CSV cut their sums, and the leak rules' night.
#pragma once

#include <cstdint>
#include <ctime>

// t (s since the epoch) in local time.
std::tm localTime(std::int64_t t);

// The local midnight days after t's day (days < 0: before), in s since the epoch.
std::int64_t midnight(std::int64_t t, int days);

// The 1st of the month, months after t's (months < 0: before), at local midnight, in s
// since the epoch.
std::int64_t monthStart(std::int64_t t, int months);
