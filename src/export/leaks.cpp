/*
 * Turns the litres each meter used since its last reading into the flags of three leak rules. The
 * state lives in a table here from one update to the next: checkLeaks advances it through
 * followRun, nightStart and setFlag, then copies the flags into the readings. startLeaks must come
 * first, as the functions judge by the settings it stores.
 */
#include "export/leaks.h"

#include "export/exportconfig.h"
#include "export/meters.h"
#include "state/state.h"

#include <cmath>
#include <ctime>

namespace {

ExportConfig settings;

// The last time a meter's total rose, and the flow and draw under way.
struct Meter {
    double lastUse = 0; // s since the epoch; 0: not since the start
    LeakFlag flags[leakRuleCount];
};

Meter meters[meterCapacity];

void setFlag(LeakFlag& flag, bool condition, double now)
{
    // Sets the time only when the flag goes from off to on, so since keeps the first moment while
    // the condition holds.
    if (condition && !flag.on)
        flag.since = now;
    flag.on = condition;
    if (!condition)
        flag.since = 0;
}

// A run of use that a pause longer than pause ends: the continuous flow and the draw.
void followRun(LeakFlag& run, double used, double lastUse, double now, int pause)
{
    // A run not yet begun counts as paused, so the first use opens one. The comparison is strict:
    // with a pause of 600 s and the last use at 1000, use at 1600 continues the run and use at
    // 1601 starts another.
    const bool paused = run.from == 0 || now - lastUse > pause;
    if (used > 0 && paused) {
        run.from = now;
        run.litres = 0;
    } else if (used <= 0 && run.from > 0 && now - lastUse > pause) {
        run.from = 0;
        run.litres = 0;
    }
    if (used > 0)
        run.litres += used;
}

} // namespace

const char* leakRuleId(int rule)
{
    // In the order of LeakRule, whose values index it; rule is not checked against the range.
    static const char* const ids[leakRuleCount] = {"continuous_flow", "large_draw", "night_use"};
    return ids[rule];
}

const char* leakRuleWords(int rule)
{
    static const char* const words[leakRuleCount] = {"continuous flow", "large draw", "night use"};
    return words[rule];
}

void startLeaks(const ExportConfig& config, bool keepState)
{
    settings = config;
    if (!keepState)
        for (Meter& m : meters)
            m = Meter();
}

bool leakSettingsDiffer(const ExportConfig& a, const ExportConfig& b)
{
    // A new rule setting must be compared here as well, or a change to it alone would pass for no
    // difference.
    return a.continuousFlowSeconds != b.continuousFlowSeconds || a.continuousFlowPauseSeconds != b.continuousFlowPauseSeconds
        || a.largeDrawLitres != b.largeDrawLitres || a.largeDrawPauseSeconds != b.largeDrawPauseSeconds
        || a.nightStartHour != b.nightStartHour || a.nightEndHour != b.nightEndHour || a.nightLitres != b.nightLitres;
}

const ExportConfig& leakSettings()
{
    return settings;
}

bool leakRuleOn(int rule)
{
    switch (rule) {
    case continuousFlowRule: return settings.continuousFlowSeconds > 0;
    case largeDrawRule: return settings.largeDrawLitres > 0;
    default: return settings.nightStartHour >= 0;
    }
}

double nightStart(double now)
{
    const int from = settings.nightStartHour, to = settings.nightEndHour;
    if (from < 0)
        return 0;
    const std::time_t t = static_cast<std::time_t>(std::floor(now));
    std::tm local;
    ::localtime_r(&t, &local);
    const int hour = local.tm_hour;
    // Hours 1 to 5 hold 1 up to 4; 22 to 6 runs across midnight and holds 22, 23 and 0 up to 5.
    // Equal hours hold the whole day.
    const bool inside = from < to ? hour >= from && hour < to : hour >= from || hour < to;
    if (!inside)
        return 0;
    // Across midnight, the hours after it began the day before.
    if (hour < from)
        local.tm_mday -= 1;
    local.tm_hour = from;
    local.tm_min = local.tm_sec = 0;
    // Lets mktime find whether summer time applied at the start. Keeping the present flag would
    // shift the result after a clock change, and checkLeaks would take that for a new night.
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local));
}

void checkLeaks(std::vector<MeterReading>& readings, double now)
{
    for (std::size_t i = 0; i < readings.size() && i < meterCapacity; ++i) {
        MeterReading& r = readings[i];
        if (!r.present)
            continue;
        Meter& m = meters[i];
        const double used = r.used > 0 ? r.used : 0;

        LeakFlag& flow = m.flags[continuousFlowRule];
        followRun(flow, used, m.lastUse, now, settings.continuousFlowPauseSeconds);
        setFlag(flow, leakRuleOn(continuousFlowRule) && flow.from > 0 && now - flow.from >= settings.continuousFlowSeconds,
              now);

        LeakFlag& draw = m.flags[largeDrawRule];
        followRun(draw, used, m.lastUse, now, settings.largeDrawPauseSeconds);
        setFlag(draw, leakRuleOn(largeDrawRule) && draw.from > 0 && draw.litres > settings.largeDrawLitres, now);

        LeakFlag& night = m.flags[nightUseRule];
        if (const double start = nightStart(now); start > 0) {
            if (start != night.from) { // a new night counts afresh
                night.from = start;
                night.litres = 0;
            }
            night.litres += used;
            // Held outside the hours, until the next night begins.
            setFlag(night, night.litres > settings.nightLitres, now);
        }

        // Only after both runs: set earlier, it would make every pause look like 0 s and no run
        // would end.
        if (used > 0)
            m.lastUse = now;
        for (int k = 0; k < leakRuleCount; ++k)
            r.leaks[static_cast<std::size_t>(k)] = m.flags[k];
    }
}
