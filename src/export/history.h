// What the page shows beyond the latest readings, kept in RAM alone: per meter the
// litres of each of the last 24 hours' minutes and the litres since local midnight (or
// since the companion started, on its first day).
// Bounded: a fixed table of 10 meters by 1440 minutes. Written by the main loop, read
// by the HTTP thread: each function takes the module's own lock.
#pragma once

#include <cstdint>
#include <vector>

#include "export/meters.h"

inline constexpr int historyMinutes = 1440;

// Now, in s since the epoch: the clock of every time the record and the page carry.
double wallClock();

// Clears the record. now: the start, in s since the epoch.
void startHistory(double now);

// Takes one update of the readings at now (s since the epoch): adds each present
// meter's litres since its last reading (none when its total went down: a reset) to the
// current minute and to today, sets it as the reading's used litres (for the leak
// rules), and starts a new day at local midnight.
void recordReadings(std::vector<MeterReading>& readings, double now);

struct HistorySnapshot {
    std::int64_t minute = 0;                 // the current minute, in minutes since the epoch
    std::vector<std::vector<float>> minutes; // per meter, litres per minute, oldest first, the current one last; NaN: no reading
    double todaySince = 0;                   // s since the epoch: local midnight or the start
    bool sinceMidnight = false;              // false: since the companion started
    std::vector<double> todayLitres;         // per meter
    std::vector<float> thisMinute;           // per meter, litres in the current minute; NaN: no reading
};

// The record of meters 0 to meters-1 as of now; the per-minute table only when asked.
HistorySnapshot historySnapshot(int meters, double now, bool withMinutes);
