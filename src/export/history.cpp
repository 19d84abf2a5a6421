#include "export/history.h"

#include "export/leaks.h"

#include "export/output.h"
#include "state/state.h"

#include <cmath>
#include <ctime>
#include <mutex>

namespace {

std::mutex lock;
float minutes[meterCapacity][historyMinutes]; // litres; NaN: no reading in that minute
std::int64_t newestMinute = 0;                // minutes since the epoch of the newest slot
double previousLitres[meterCapacity];
bool known[meterCapacity];
double todayLitres[meterCapacity];
double todaySince = 0;
bool sinceMidnight = false;
int today = 0; // local year * 1000 + day of the year

// The slot of minute, minutes before 1970 (a clock set back) included: % keeps the
// sign of a negative minute.
std::size_t slotOf(std::int64_t minute)
{
    const std::int64_t r = minute % historyMinutes;
    return static_cast<std::size_t>(r < 0 ? r + historyMinutes : r);
}

float& slot(int meter, std::int64_t minute)
{
    return minutes[meter][slotOf(minute)];
}

int localDay(double now, std::tm& local)
{
    const std::time_t t = static_cast<std::time_t>(std::floor(now));
    ::localtime_r(&t, &local);
    return local.tm_year * 1000 + local.tm_yday;
}

// Moves the newest slot on to minute, clearing the slots passed over.
void advanceTo(std::int64_t minute)
{
    if (minute <= newestMinute)
        return;
    const std::int64_t from = std::max(newestMinute + 1, minute - historyMinutes + 1);
    for (std::int64_t m = from; m <= minute; ++m)
        for (int i = 0; i < meterCapacity; ++i)
            slot(i, m) = NAN;
    newestMinute = minute;
}

} // namespace

double wallClock()
{
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

void startHistory(double now)
{
    std::lock_guard guard(lock);
    for (int i = 0; i < meterCapacity; ++i) {
        for (float& litres : minutes[i])
            litres = NAN;
        known[i] = false;
        todayLitres[i] = 0;
    }
    newestMinute = static_cast<std::int64_t>(std::floor(now / 60));
    std::tm local;
    today = localDay(now, local);
    todaySince = now;
    sinceMidnight = false;
}

void recordReadings(std::vector<MeterReading>& readings, double now)
{
    std::lock_guard guard(lock);
    const std::int64_t minute = static_cast<std::int64_t>(std::floor(now / 60));
    advanceTo(minute);
    std::tm local;
    const int day = localDay(now, local);
    if (day != today) {
        today = day;
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        local.tm_isdst = -1;
        todaySince = static_cast<double>(std::mktime(&local));
        sinceMidnight = true;
        for (double& litres : todayLitres)
            litres = 0;
    }
    for (std::size_t i = 0; i < readings.size() && i < meterCapacity; ++i) {
        MeterReading& r = readings[i];
        if (!r.present)
            continue;
        const double litres = known[i] && r.litres > previousLitres[i] ? r.litres - previousLitres[i] : 0;
        known[i] = true;
        previousLitres[i] = r.litres;
        float& current = slot(static_cast<int>(i), minute);
        current = (std::isnan(current) ? 0.0f : current) + static_cast<float>(litres);
        todayLitres[i] += litres;
        r.used = litres;
    }
}

HistorySnapshot historySnapshot(int meters, double now, bool withMinutes)
{
    std::lock_guard guard(lock);
    advanceTo(static_cast<std::int64_t>(std::floor(now / 60)));
    HistorySnapshot s;
    s.minute = newestMinute;
    s.todaySince = todaySince;
    s.sinceMidnight = sinceMidnight;
    for (int i = 0; i < meters && i < meterCapacity; ++i) {
        s.todayLitres.push_back(todayLitres[i]);
        s.thisMinute.push_back(slot(i, newestMinute));
        if (!withMinutes)
            continue;
        std::vector<float> row;
        row.reserve(historyMinutes);
        for (std::int64_t m = newestMinute - historyMinutes + 1; m <= newestMinute; ++m)
            row.push_back(slot(i, m));
        s.minutes.push_back(std::move(row));
    }
    return s;
}

namespace {

bool historyStarted = false; // the record outlives a reload

// The leak rules ride on the history, which sets the litres of use they follow; a
// reload that changes them applies them to the flows under way.
bool startHistoryOutput(const OutputSetup& setup)
{
    if (!historyStarted)
        startHistory(wallClock());
    startLeaks(setup.config, historyStarted);
    historyStarted = true;
    return true;
}

void offerHistory(std::vector<MeterReading>& readings, double now)
{
    recordReadings(readings, now);
    checkLeaks(readings, now);
}

OutputClock::time_point tickHistory(OutputClock::time_point)
{
    return OutputClock::time_point::max();
}

bool stopHistory()
{
    return true;
}

bool historyDiffers(const OutputSetup& before, const OutputSetup& after)
{
    return leakSettingsDiffer(before.config, after.config);
}

} // namespace

const Output historyOutput = {"history", startHistoryOutput, offerHistory, tickHistory, stopHistory, historyDiffers};
