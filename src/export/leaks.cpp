#include "export/leaks.h"

#include "export/exportconfig.h"
#include "export/localdays.h"
#include "export/meters.h"
#include "export/store.h"
#include "state/state.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

ExportConfig settings;

// The last time a meter's total rose, and the flow and draw under way.
struct Meter {
    double lastUse = 0; // s since the epoch; 0: not since the start
    LeakFlag flags[leakRuleCount];
    bool resumed = false; // restored: the next reading's use spans the time the companion was stopped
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

// The start of the latest night hours that began at or before now, inside them or not.
double lastNightStart(double now)
{
    if (settings.nightStartHour < 0)
        return 0;
    const std::tm local = localTime(static_cast<std::int64_t>(std::floor(now)));
    for (int back = 0; back < 3; ++back) {
        std::tm day = local;
        day.tm_mday -= back;
        day.tm_hour = settings.nightStartHour;
        day.tm_min = day.tm_sec = 0;
        day.tm_isdst = -1;
        const double start = static_cast<double>(std::mktime(&day));
        if (start <= now)
            return start;
    }
    return 0;
}

double nightStart(double now)
{
    const int from = settings.nightStartHour, to = settings.nightEndHour;
    if (from < 0)
        return 0;
    std::tm local = localTime(static_cast<std::int64_t>(std::floor(now)));
    const int hour = local.tm_hour;
    const bool inside = from < to ? hour >= from && hour < to : hour >= from || hour < to;
    if (!inside)
        return 0;
    // Across midnight, the hours after it began the day before.
    if (hour < from)
        local.tm_mday -= 1;
    local.tm_hour = from;
    local.tm_min = local.tm_sec = 0;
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
        // The first use after a restore came while the companion was stopped, at times
        // unknown: a run takes it when no pause longer than its own fits in the time since
        // the last use (the run went on), the night when it is the night that was saved
        // (the time since the saved reading is inside it). Else nobody can tell.
        double flowUsed = used, drawUsed = used, nightUsed = used;
        if (m.resumed) {
            m.resumed = false;
            if (now - m.lastUse > settings.continuousFlowPauseSeconds)
                flowUsed = 0;
            if (now - m.lastUse > settings.largeDrawPauseSeconds)
                drawUsed = 0;
            if (m.flags[nightUseRule].from == 0 || nightStart(now) != m.flags[nightUseRule].from)
                nightUsed = 0;
        }

        LeakFlag& flow = m.flags[continuousFlowRule];
        followRun(flow, flowUsed, m.lastUse, now, settings.continuousFlowPauseSeconds);
        setFlag(flow, leakRuleOn(continuousFlowRule) && flow.from > 0 && now - flow.from >= settings.continuousFlowSeconds,
              now);

        LeakFlag& draw = m.flags[largeDrawRule];
        followRun(draw, drawUsed, m.lastUse, now, settings.largeDrawPauseSeconds);
        setFlag(draw, leakRuleOn(largeDrawRule) && draw.from > 0 && draw.litres > settings.largeDrawLitres, now);

        LeakFlag& night = m.flags[nightUseRule];
        if (const double start = nightStart(now); start > 0) {
            if (start != night.from) { // a new night counts afresh
                night.from = start;
                night.litres = 0;
            }
            night.litres += nightUsed;
            // Held outside the hours, until the next night begins.
            setFlag(night, night.litres > settings.nightLitres, now);
        } else if (!leakRuleOn(nightUseRule))
            night = LeakFlag(); // turned off by a reload: nothing holds it

        if (used > 0)
            m.lastUse = now;
        for (int k = 0; k < leakRuleCount; ++k)
            r.leaks[static_cast<std::size_t>(k)] = m.flags[k];
    }
}

std::vector<LeakStateRecord> leakStates()
{
    std::vector<LeakStateRecord> states;
    for (int i = 0; i < meterCapacity; ++i)
        for (int k = 0; k < leakRuleCount; ++k) {
            const LeakFlag& f = meters[i].flags[k];
            if (f.on || f.from > 0 || f.litres > 0)
                states.push_back({i, k, f.on, f.since, f.from, f.litres, meters[i].lastUse});
        }
    return states;
}

void restoreLeaks(const std::vector<LeakStateRecord>& states, double now)
{
    for (Meter& m : meters)
        m = Meter();
    for (const LeakStateRecord& s : states) {
        if (s.meter < 0 || s.meter >= meterCapacity || s.rule < 0 || s.rule >= leakRuleCount)
            continue;
        Meter& m = meters[s.meter];
        m.flags[s.rule] = {s.on, s.on ? s.since : 0, s.from, s.litres};
        m.lastUse = std::max(m.lastUse, s.lastUse);
    }
    const double night = lastNightStart(now);
    for (Meter& m : meters) {
        m.resumed = true;
        // A flow or draw ended if a longer pause than its own has passed since its last
        // use; so it would have at the first reading (or a clock set back past it).
        const int pauses[] = {settings.continuousFlowPauseSeconds, settings.largeDrawPauseSeconds};
        for (int k : {continuousFlowRule, largeDrawRule})
            if (m.flags[k].from > 0 && (now - m.lastUse > pauses[k] || now < m.flags[k].from))
                m.flags[k] = LeakFlag();
        // The night's flag holds until the next night begins; one that began meanwhile,
        // unseen, counts afresh from the first reading in it, and with the rule off
        // nothing holds.
        LeakFlag& n = m.flags[nightUseRule];
        if (!leakRuleOn(nightUseRule) || night > n.from || now < n.from)
            n = LeakFlag();
    }
}
