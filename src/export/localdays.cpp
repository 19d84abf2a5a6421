/*
 * Converts epoch seconds to local calendar fields and back; the two start functions shift the
 * fields and let mktime normalize days or months out of range.
 */
#include "export/localdays.h"

std::tm localTime(std::int64_t t)
{
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm local;
    ::localtime_r(&time, &local);
    return local;
}

std::int64_t midnight(std::int64_t t, int days)
{
    std::tm local = localTime(t);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday += days;
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}

std::int64_t monthStart(std::int64_t t, int months)
{
    std::tm local = localTime(t);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // Set before the month shifts: 31 March less one month would otherwise be 31 February, which
    // mktime turns into March.
    local.tm_mday = 1;
    local.tm_mon += months;
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}
