// What the page shows beyond the latest readings: per meter the litres of each of the
// last 24 hours' minutes (in RAM alone), and the litres of every local hour, kept in
// the history store (store.h: a SQLite file, or memory) from which today, yesterday,
// this week, this month and the daily and monthly sums come. The volume of a reading is its total less the previous one's: none when
// the total went down (a reset), and a total set by hand (the daemon's totalSet_N.txt
// mark, newer than the previous reading) counts only what came after the set value;
// it is each reading's used litres, which the leak rules follow.
// Written by the main loop, read by the HTTP thread: each function takes the module's
// own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "export/exportconfig.h"
#include "export/meters.h"
#include "export/store.h"

inline constexpr int historyMinutes = 1440;
inline constexpr int historyDays = 30;   // daily sums on the page
inline constexpr int historyMonths = 12; // monthly sums on the page

// Now, in s since the epoch: the clock of every time the record and the page carry.
double wallClock();

// Clears the record, with the history in memory. now: the start, in s since the epoch.
void startHistory(double now);

// Opens the config's history_file (none: memory; faults as openStore says), takes each
// meter's last total from it as the baseline of its next reading, and today's litres;
// writes every history_interval s.
void startHistoryStore(const ExportConfig& config, double now);

// Writes what is not written yet and closes the store (at a clean stop, and before a
// reload opens it again).
void stopHistoryStore(double now);

// True while the history is not in a file (no history_file, or one the start could not
// open, or stopped): it is lost at a restart. Takes no lock.
bool historyInMemory();

// Records the meters' names in the store, for readers of the file (names[i]: meter i).
void nameHistoryMeters(const std::vector<std::string>& names);

// Opens the config's history_file again after stopHistoryStore, the record in memory
// kept as it is (it was all written at the stop).
void reopenHistoryStore(const ExportConfig& config, double now);

// Takes one update of the readings at now (s since the epoch): adds each present
// meter's litres since its last reading (see above; the set-total mark is the one the
// reading carries, readSetMark) to the current minute, hour and
// today, sets it as the reading's used litres, moves to a new hour or day by the local
// clock (writing the hour that ended), runs the leak rules (checkLeaks), and writes when
// history_interval has passed, the rules' state with the hours.
void recordReadings(std::vector<MeterReading>& readings, double now);

struct HistorySnapshot {
    std::int64_t minute = 0;                 // the current minute, in minutes since the epoch
    std::vector<std::vector<float>> minutes; // per meter, litres per minute, oldest first, the current one last; NaN: no reading
    double todaySince = 0;                   // s since the epoch: local midnight or the history's start
    bool sinceMidnight = false;              // false: since the history began (today)
    std::vector<double> todayLitres;         // per meter
    std::vector<double> yesterdayLitres;     // per meter
    std::vector<double> weekLitres;          // per meter, since Monday's local midnight
    std::vector<double> monthLitres;         // per meter, since the 1st's local midnight
    std::vector<float> thisMinute;           // per meter, litres in the current minute; NaN: no reading
    // With the minutes: the local days' and months' sums, oldest first, today and this
    // month last, and their starts (s since the epoch).
    std::vector<double> dayStarts, monthStarts;
    std::vector<std::vector<double>> days, months; // per meter, litres
};

// The record of meters 0 to meters-1 as of now; the per-minute table and the daily and
// monthly sums only when asked.
HistorySnapshot historySnapshot(int meters, double now, bool withMinutes);

// Runs read under the module's lock with the hours it holds that the store may lack (the
// hour under way and ended ones not yet written), so that what read takes from the store
// (store.h) and these are one state. read must be brief: the main loop waits meanwhile.
void readHistory(const std::function<void(const std::vector<HourRecord>& unwritten)>& read);
