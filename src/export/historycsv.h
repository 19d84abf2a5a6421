// The history as CSV, for /api/history.csv: "start,meter,name,litres" and one line per
// meter and local hour, day or month, from the history module's record (history.h).
#pragma once

#include <cstdint>
#include <string>

// The CSV of the history: "start,meter,name,litres" and one line per meter and hour,
// day or month (step "hour", "day", "month") that has records, starts in local ISO
// 8601 with the UTC offset; from and to: local dates YYYY-MM-DD (inclusive), empty for
// no bound. Empty with error set for a step or date it refuses.
std::string historyCsv(int meters, const std::string& step, const std::string& from, const std::string& to,
                       std::string& error);

// Local time of t as 2026-03-29T03:00:00+02:00.
std::string localIso(std::int64_t t);
